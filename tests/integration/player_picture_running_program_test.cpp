// The running program under Xvfb with openbox, its controls found through the accessibility tree
// and driven through X input: a 16:9 film of the library plays in its player window, and picking
// 4:3 in the player's picture settings narrows the drawn picture itself (window grabs).
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include "data/library/library_service.h"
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

constexpr char kPictureE2eDisplay[] = "CDL_PICTURE_E2E_DISPLAY";
constexpr char kPictureE2eMedia[] = "CDL_PICTURE_E2E_MEDIA";
constexpr char kPictureE2eTitle[] = "Wide Sky";
const QRgb kPictureE2eColour = qRgb(0x30, 0x80, 0xc0);

// The picture's box in a grab: the extent of the film's colour through the middle row and column.
QSize pictureE2eBox(const QImage& shot, QPoint centre) {
  int width = 0, height = 0;
  for (int x = 0; x < shot.width(); ++x)
    if (test::nearColour(shot.pixel(x, centre.y()), kPictureE2eColour)) ++width;
  for (int y = 0; y < shot.height(); ++y)
    if (test::nearColour(shot.pixel(centre.x(), y), kPictureE2eColour)) ++height;
  return QSize(width, height);
}

double pictureE2eRatio(QSize box) {
  return box.height() > 0 ? double(box.width()) / box.height() : 0;
}

TEST(PlayerPictureRunningProgram, PickingFourThreeNarrowsTheDrawnPicture) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::AccessibilityBus::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-picture-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  QByteArray out;
  const int made = test::runProgram(
      QStringLiteral("ffmpeg"),
      {"-nostdin",
       "-hide_banner",
       "-loglevel",
       "error",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "color=c=0x3080c0:s=320x180:r=5:d=90",
       "-f",
       "lavfi",
       "-i",
       "sine=f=440:d=90:sample_rate=22050",
       "-c:v",
       "mpeg4",
       "-q:v",
       "8",
       "-g",
       "5",
       "-c:a",
       "aac",
       "-b:a",
       "32k",
       "-shortest",
       media.path() + "/Films/" + QString::fromLatin1(kPictureE2eTitle) + " (2021).mkv"},
      &out);
  ASSERT_EQ(made, 0) << out.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("PlayerPictureRunningProgramInner.*"), QString::fromLatin1(kPictureE2eDisplay),
      {{QString::fromLatin1(kPictureE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

TEST(PlayerPictureRunningProgramInner, PlaysTheFilmAndPicksFourThree) {
  const QString display = qEnvironmentVariable(kPictureE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kPictureE2eMedia) + "/Films");

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::RunningProgram app(display);
  app.useAccessibility(bus);
  ASSERT_TRUE(app.start()) << app.log();
  auto running = [&] { return app.running(); };
  test::Accessible program = test::accessibleApplication(bus, app.processId());
  ASSERT_FALSE(program.isNull()) << app.log();
  // What a search from the program's application finds; the application is looked up again
  // when the one found at start went away (the program registers anew while it starts).
  auto findInProgram = [&](const test::AccessibleQuery& query) {
    test::Accessible found = test::findAccessible(program, query);
    if (found.isNull() && (program.role() == QLatin1String("invalid") ||
                           program.states().contains(QStringLiteral("defunct"))))
      program = test::accessibleApplication(bus, app.processId(), 5000);
    return found;
  };

  // Home: the film's tile opens its detail page, whose Play opens a player window.
  const test::AccessibleQuery tileQuery{.name = QString::fromLatin1(kPictureE2eTitle),
                                        .nameContains = true};
  test::Accessible tile;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        tile = findInProgram(tileQuery);
        return !running() || !tile.isNull();
      },
      180000))
      << test::accessibleTreeText(program) << app.log();
  ASSERT_FALSE(tile.isNull()) << app.log();
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, tile)) << tile.describe().toStdString();
  const test::AccessibleQuery playQuery{.role = "push button", .name = "Play"};
  test::Accessible play;
  // Found while the page still lays itself out, the button may have no place on screen yet.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        play = findInProgram(playQuery);
        return !running() || (!play.isNull() && play.extents().isValid());
      },
      60000))
      << test::accessibleTreeText(program) << app.log();
  const qsizetype before = test::xWindowsNamed(display, "Cinderlux").size();
  ASSERT_TRUE(test::clickAccessible(display, play)) << play.describe().toStdString();

  // The player window: a process of its own, with a tree of its own on the same bus.
  quint64 playerWindow = 0;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const QList<quint64> all = test::xWindowsNamed(display, "Cinderlux");
        if (all.size() <= before) return !running();
        for (quint64 id : all)
          if (id != app.window()) playerWindow = id;
        return true;
      },
      120000))
      << app.log();
  ASSERT_TRUE(running()) << app.log();
  ASSERT_NE(playerWindow, 0u);
  QProcess pidOf;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  pidOf.setProcessEnvironment(env);
  pidOf.start("xdotool", {"getwindowpid", QString::number(playerWindow)});
  ASSERT_TRUE(pidOf.waitForFinished(10000));
  const qint64 playerPid =
      QString::fromLatin1(pidOf.readAllStandardOutput()).trimmed().toLongLong();
  ASSERT_GT(playerPid, 0);
  const test::Accessible player = test::accessibleApplication(bus, playerPid);
  ASSERT_FALSE(player.isNull()) << app.log();

  // The picture once the controls have hidden over a playing film.
  const QRect frame = test::xWindowGeometry(display, playerWindow);
  ASSERT_TRUE(frame.isValid());
  const QPoint centre(frame.width() / 2, frame.height() / 2);
  QImage shot;
  auto settledRatio = [&](double want, const char* name) {
    QSize box;
    const bool seen = test::waitUntil(
        [&] {
          shot = test::grabProgramWindow(playerWindow);
          box = pictureE2eBox(shot, centre);
          return !running() || std::abs(pictureE2eRatio(box) - want) < 0.04;
        },
        90000);
    test::saveProgramShot(shot, QString::fromLatin1(name));
    EXPECT_TRUE(seen) << name << ": " << box.width() << " x " << box.height();
    return box;
  };
  const QSize wide = settledRatio(16.0 / 9, "player-picture-16-9");
  ASSERT_TRUE(running()) << app.log();

  // "Settings & effects" opens the picture settings; its 4:3 chip forces the aspect.
  // The pointer moving onto the control bar shows it and keeps it up.
  test::Accessible settings;
  for (int attempt = 0; attempt < 8 && settings.isNull() && running(); ++attempt) {
    for (int dy : {60, 30}) {
      test::xdotool(display,
                    {"mousemove", "--window", QString::number(playerWindow),
                     QString::number(centre.x() + attempt), QString::number(frame.height() - dy)});
    }
    settings = test::waitForAccessible(player, {.name = "Settings & effects"}, 5000);
  }
  ASSERT_FALSE(settings.isNull()) << test::accessibleTreeText(player);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, settings))
      << settings.describe().toStdString();
  const test::Accessible fourThree = test::waitForAccessible(player, {.name = "4:3"}, 30000);
  ASSERT_FALSE(fourThree.isNull()) << test::accessibleTreeText(player);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, fourThree))
      << fourThree.describe().toStdString();
  // The panel closes with Escape; the controls hide again over the playing film.
  ASSERT_TRUE(test::pressKeys(display, {"Escape"}));
  const QSize narrow = settledRatio(4.0 / 3, "player-picture-4-3");
  ASSERT_TRUE(running()) << app.log();
  // The same height (or width) of the window, drawn at 4:3: a different frame.
  EXPECT_NE(wide, narrow);
}

}  // namespace
}  // namespace cdl
