// The running program shares a film with a browser on the local network: inside a private
// network namespace, Settings → "Web playback" shares the library's folder and starts the
// service on 192.168.77.2; chromium opens the address, pairs with the code on the screen and
// plays the film; "Now watching" and the library's progress follow, and "End session" stops
// the browser.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/own_display_run.h"
#include "tests/support/private_lan.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/web_driver.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

// Both names are set only for the child run that the outer test starts. The inner test skips
// itself when the display variable is empty, so running the whole test binary does not start it on
// the user's own display.
constexpr char kWebE2eDisplay[] = "CDL_WEB_E2E_DISPLAY";
constexpr char kWebE2eMedia[] = "CDL_WEB_E2E_MEDIA";

// The first button or switch of that name (not the row's title or frame, which share it). The
// page is rebuilt after every change, so a control is looked up again each time.
test::Accessible webE2eControl(const test::Accessible& app, const QString& name) {
  // Stays null when the wait runs out, so callers test isNull() before they click.
  test::Accessible found;
  test::waitUntil([&] {
    for (const test::Accessible& node : test::findAccessibles(app, {.name = name})) {
      const QString role = node.role();
      // Roles are matched by substring, so "push button", "toggle button" and "check box" all pass
      // while a label or panel of the same name does not.
      if (role.contains(QLatin1String("button")) || role.contains(QLatin1String("check")) ||
          role.contains(QLatin1String("switch"))) {
        found = node;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The first label whose name matches.
QString webE2eLabel(const test::Accessible& app, const QRegularExpression& pattern,
                    int timeoutMs = 30'000) {
  // Stays empty when no label matched in time, which callers take as the failure.
  QString text;
  test::waitUntil(
      [&] {
        // With showingOnly off, labels that are not showing count too.
        for (const test::Accessible& node :
             test::findAccessibles(app, {.role = "label", .showingOnly = false})) {
          // match() finds the pattern anywhere in the name, so a caller that means the whole label
          // has to anchor it with ^ and $.
          if (pattern.match(node.name()).hasMatch()) {
            text = node.name();
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return text;
}

// Does the preparation and judges the result; the steps on the screen are in the inner test, which
// runs in a child process on a display of its own. A missing program or tool skips the test before
// any media is made.
TEST(WebPlaybackRunningProgram, ABrowserOnTheLanWatchesASharedFilm) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  if (QStandardPaths::findExecutable("chromedriver").isEmpty())
    GTEST_SKIP() << "chromedriver (chromium-driver) is not installed";
  // Stands ahead of the inner run, which expects the service on this network's 192.168.77.2.
  CDL_RUN_IN_PRIVATE_LAN();
  // Lives until the end of this test, so the film's folder outlasts the child run that reads it.
  QTemporaryDir media(test::makeTempDir().path() + "-web-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  // The 40 s length is tied to the inner test, which pauses at 20 s and expects a total of 00:39
  // or 00:40. The inner test also finds the tile by the "Heat" of this file name.
  const int made = test::makeBrowserClip(media.path() + "/Films/Heat (1995).webm", 40);
  ASSERT_EQ(made, 0);
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("WebPlaybackRunningProgramInner.*"), QString::fromLatin1(kWebE2eDisplay),
      {{QString::fromLatin1(kWebE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  // A child whose test was skipped or matched no filter also exits with 0; only this line proves
  // that the inner test ran and passed.
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

TEST(WebPlaybackRunningProgramInner, ABrowserOnTheLanWatchesASharedFilm) {
  const QString display = qEnvironmentVariable(kWebE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  QString resource;
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kWebE2eMedia) + "/Films",
                           [&](LibraryService& library) {
                             // The id is read just to show that the scan found the film, so that
                             // an empty library fails here and not later at the browser's grid.
                             resource = library.repository()
                                            .library()
                                            .queryText("SELECT id FROM resources LIMIT 1")
                                            .value_or(QString());
                           });
  ASSERT_FALSE(resource.isEmpty()) << "the film was not scanned";

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::RunningProgram program(display);
  program.useAccessibility(bus);
  ASSERT_TRUE(program.start()) << program.log();
  // Looked up by process id, so another application on the bus cannot be taken for the program.
  const test::Accessible app = test::accessibleApplication(bus, program.processId());
  ASSERT_FALSE(app.isNull()) << program.log();

  const test::Accessible settings =
      test::waitForAccessible(app, {.role = "page tab", .name = "Settings"});
  ASSERT_FALSE(settings.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, settings));
  const test::Accessible entry = test::waitForAccessible(app, {.name = "Web playback"});
  ASSERT_FALSE(entry.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, entry));

  const test::Accessible folder = webE2eControl(app, "Films");
  ASSERT_FALSE(folder.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, folder));
  // The click returns before the page has changed, so the switch is looked up afresh until it
  // reads as checked; the handle in folder may belong to the page before the rebuild.
  ASSERT_TRUE(test::waitUntil([&] {
    return webE2eControl(app, "Films").has(test::AccessibleState::checked);
  })) << test::accessibleTreeText(app);
  const test::Accessible toggle = webE2eControl(app, "Enable Web playback");
  ASSERT_FALSE(toggle.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, toggle));
  const QString address =
      webE2eLabel(app, QRegularExpression(QStringLiteral("^http://192\\.168\\.77\\.2:8090$")));
  ASSERT_EQ(address, "http://192.168.77.2:8090") << test::accessibleTreeText(app) << program.log();
  // The code is shown in two groups, such as "123 456"; without the blank, "123456" is what the
  // browser types.
  QString code = webE2eLabel(app, QRegularExpression(QStringLiteral("^[0-9]{3} [0-9]{3}$")));
  ASSERT_FALSE(code.isEmpty()) << test::accessibleTreeText(app);
  code.remove(QLatin1Char(' '));

  test::WebDriverSession browser;
  ASSERT_TRUE(browser.startDriver());
  ASSERT_TRUE(browser.open("en-US"));
  browser.go(address + "/");
  ASSERT_TRUE(browser.waitFor("!document.getElementById('pair').hidden"));
  browser.type("#device", "Test browser");
  browser.type("#code", code);
  browser.click("#connect");
  // Exactly one card shows both that the pairing was accepted and that the shared folder holds
  // just this film.
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#grid .card').length == 1"));
  browser.click("#grid .card");
  // 90 s leaves room for a slow start on top of the 20 s of playback; on failure the page's own
  // status text is printed.
  ASSERT_TRUE(browser.waitFor("document.getElementById('video').currentTime >= 20", 90'000))
      << browser.script("return document.getElementById('play-status').textContent;").dump();
  // Pausing holds the position still for the checks below. The poll can notice 20 s a little late,
  // so they accept 19 to 24: a pause at 22.6 s, shown as 00:22, still passes, while 00:25 does
  // not.
  browser.script("document.getElementById('video').pause();");

  // "Now watching" shows the device near 00:00:20.
  const QString watching = webE2eLabel(
      app, QRegularExpression(QStringLiteral("Direct Play · Original quality · 00:00:(19|2[0-4])")),
      30'000);
  EXPECT_FALSE(watching.isEmpty()) << test::accessibleTreeText(app);
  // Taken once and used for both pictures; with no window found the pictures are left out and the
  // test goes on.
  const QList<quint64> windows = test::xWindowsNamed(display, QStringLiteral("Cinderlux"));
  if (!windows.isEmpty())
    test::saveProgramShot(test::grabProgramWindow(windows.front()),
                          QStringLiteral("web-playback-running-program-watching-en"));

  // Home's "Continue watching" holds the film near 0:20 of its 0:40 (the tile's description).
  const test::Accessible home = test::waitForAccessible(app, {.role = "page tab", .name = "Home"});
  ASSERT_FALSE(home.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, home));
  // Anchored at the end only, so the description may have other words before the times: "00:20 /
  // 00:40" matches, "00:25 / 00:40" does not. A total of 00:39 covers a clip that comes out just
  // under 40 s.
  const QRegularExpression resumedAt(QStringLiteral("\\b00:(19|2[0-4]) / 00:(39|40)$"));
  QString resumed;
  const bool shelved = test::waitUntil(
      [&] {
        // Tiles are searched inside the shelf, since the same film on another shelf would say
        // nothing about progress.
        for (const test::Accessible& shelf :
             test::findAccessibles(app, {.name = "Continue watching"})) {
          for (const test::Accessible& tile :
               test::findAccessibles(shelf, {.name = "Heat", .nameContains = true})) {
            // Keeps the last description seen, even one that did not match, for the failure
            // message.
            resumed = tile.description();
            if (resumedAt.match(resumed).hasMatch()) return true;
          }
        }
        return false;
      },
      60'000);
  EXPECT_TRUE(shelved) << resumed.toStdString() << "\n" << test::accessibleTreeText(app);
  if (!windows.isEmpty())
    test::saveProgramShot(test::grabProgramWindow(windows.front()),
                          QStringLiteral("web-playback-running-program-home-en"));
  // Back to the page that holds the session's button, as the Home tab replaced it.
  ASSERT_TRUE(test::clickAccessible(display, settings));
  ASSERT_TRUE(
      test::clickAccessible(display, test::waitForAccessible(app, {.name = "Web playback"})));

  // "End session" stops the browser's playback with its ended text.
  const test::Accessible end = webE2eControl(app, "End session · Test browser");
  ASSERT_FALSE(end.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, end));
  // Both conditions are needed: a hidden player alone could have other causes, while the message
  // ties it to the ended session.
  EXPECT_TRUE(
      browser.waitFor("document.getElementById('player').hidden && "
                      "document.getElementById('message').textContent == 'Playback "
                      "ended, or the item is no longer shared.'",
                      30'000));
  browser.stopDriver();
}

}  // namespace
}  // namespace cdl
