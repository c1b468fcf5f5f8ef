// The running program under Xvfb with openbox, read through its accessibility tree and driven by
// X input: with no player window to be had, a film opened from its detail page plays in the
// player embedded in the main window; the system's back action closes that player and leaves
// the detail page beneath as it was.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kShellBackDisplay[] = "CDL_SHELL_BACK_E2E_DISPLAY";
constexpr char kShellBackMedia[] = "CDL_SHELL_BACK_E2E_MEDIA";
constexpr char kShellBackFilm[] = "Heat (1995)";
// The detail page's heading: the file's name, no details having been fetched.
constexpr char kShellBackHeading[] = "Heat (1995).mkv";

TEST(ShellBackRunningProgram, BackClosesTheEmbeddedPlayerAndKeepsThePageBeneath) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::AccessibilityBus::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-shell-back-media");
  const QString folder = media.path() + "/Films/" + kShellBackFilm;
  ASSERT_TRUE(QDir().mkpath(folder));
  QByteArray out;
  ASSERT_TRUE(test::makeMinuteClip(folder + "/" + kShellBackFilm + ".mkv", &out))
      << out.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("ShellBackRunningProgramInner.*"), QString::fromLatin1(kShellBackDisplay),
      {{QString::fromLatin1(kShellBackMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// Sets an environment variable of this process until it goes (the program inherits it).
struct ShellBackEnvironment {
  QByteArray name, previous;
  bool had;
  ShellBackEnvironment(const char* variable, const QString& value)
      : name(variable), previous(qgetenv(variable)), had(qEnvironmentVariableIsSet(variable)) {
    qputenv(variable, value.toUtf8());
  }
  ~ShellBackEnvironment() {
    if (had)
      qputenv(name.constData(), previous);
    else
      qunsetenv(name.constData());
  }
};

TEST(ShellBackRunningProgramInner, BackClosesThePlayerOnly) {
  const QString display = qEnvironmentVariable(kShellBackDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kShellBackMedia) + "/Films");
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();

  // A player window needs the window socket, made in the temporary folder: a temporary "folder"
  // that is a file leaves the shell only its embedded player.
  QTemporaryDir scratch = test::makeTempDir();
  const QString notAFolder = scratch.path() + "/not-a-folder";
  {
    QFile file(notAFolder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  test::RunningProgram app(display);
  app.useAccessibility(bus);
  {
    ShellBackEnvironment tmp("TMPDIR", notAFolder);
    ASSERT_TRUE(app.start()) << app.log();
  }
  auto log = [&] { return app.log(); };
  // The program's application node, asked for afresh: the first one it registers may go.
  test::Accessible root;
  ASSERT_TRUE(test::waitUntil([&] {
    root = test::accessibleApplication(bus, app.processId());
    return root && !root.states().contains("defunct") && !root.children().isEmpty();
  })) << log();
  auto tree = [&] { return test::accessibleTreeText(root); };

  // Home → the film's detail page.
  const test::Accessible poster =
      test::waitForAccessible(root, {.name = kShellBackFilm, .nameContains = true}, 180000);
  ASSERT_TRUE(poster) << tree() << log();
  ASSERT_TRUE(test::clickAccessible(display, poster));
  const test::Accessible title =
      test::waitForAccessible(root, {.role = "label", .name = kShellBackHeading}, 60000);
  ASSERT_TRUE(title) << tree() << log();
  // The page may rebuild as its details arrive: the button is looked up afresh for the click.
  QRect headingAt;
  const bool pressed = test::waitUntil([&] {
    headingAt = test::findAccessible(root, {.role = "label", .name = kShellBackHeading}).extents();
    const test::Accessible play =
        test::findAccessible(root, {.role = "push button", .name = "Play"});
    return play && test::clickAccessible(display, play);
  });
  ASSERT_TRUE(pressed) << tree() << log();

  // Play: the embedded player covers the page (no other window of the program appears).
  const test::Accessible player = test::waitForAccessible(root, {.name = "Player"}, 60000);
  ASSERT_TRUE(player) << tree() << log();
  EXPECT_TRUE(test::waitUntil(
      [&] { return !test::findAccessible(root, {.role = "label", .name = kShellBackHeading}); },
      10000))
      << "the page shows through the player\n"
      << tree();
  EXPECT_EQ(test::xProgramWindows(display, app.processId()).size(), 1) << log();
  EXPECT_TRUE(app.output().contains("The window socket could not listen")) << log();
  test::saveProgramShot(test::grabProgramWindow(app.window()), "shell-back-playing-en");

  // The system's back action: the player goes, the detail page is still there as it was.
  ASSERT_TRUE(test::pressKeys(display, {"XF86Back"}));
  const bool closed = test::waitUntil(
      [&] { return !test::findAccessible(root, {.name = "Player"}); }, 30000);
  test::saveProgramShot(test::grabProgramWindow(app.window()), "shell-back-closed-en");
  ASSERT_TRUE(closed) << "the player is still shown\n" << tree() << log();
  const test::Accessible again =
      test::waitForAccessible(root, {.role = "label", .name = kShellBackHeading}, 10000);
  ASSERT_TRUE(again) << "the page beneath changed\n" << tree();
  EXPECT_EQ(again.extents(), headingAt);
  // Still the detail page, one page deep in Home (its own back button), now with the progress
  // the short playback left.
  EXPECT_TRUE(test::waitForAccessible(root, {.role = "label", .name = "Playback progress"}, 10000))
      << tree();
  const test::Accessible home = test::findAccessible(root, {.role = "page tab", .name = "Home"});
  ASSERT_TRUE(home) << tree();
  EXPECT_TRUE(home.has(test::AccessibleState::selected));
  EXPECT_TRUE(app.running()) << log();
}

}  // namespace
}  // namespace cdl
