// The running program under Xvfb (1920×1080, openbox) with its window filling the screen, driven
// through X input and read through its accessibility tree: "All" of a 77-film library reaches
// the 77th film, tiles built or handed on while scrolling stay named push buttons, and scrolling
// a 20 000-film grid to its end and back leaves the program's resident memory about where it was.
// On request (CDL_BIG_LIBRARY, a folder made by tools/big-library.py; not run otherwise, as it
// scans the whole folder first): the program's stall log over Sources, Home and the grid crossed
// with End and Home.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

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

constexpr char kGridE2eDisplay[] = "CDL_GRID_E2E_DISPLAY";
constexpr char kGridE2eMedia[] = "CDL_GRID_E2E_MEDIA";
constexpr char kGridE2eScreen[] = "1920x1080x24";
constexpr char kGridE2eBigLibrary[] = "CDL_BIG_LIBRARY";

// Why the running-program tests cannot run here, or empty.
QString gridE2eUnavailable() {
  if (!QFileInfo::exists(test::programPath())) return QStringLiteral("cinderlux is not built");
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty()) return why;
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty()) return why;
  return test::AccessibilityBus::unavailableReason();
}

// Runs one inner test on its own display, on a folder holding the one file the seed scans.
void gridE2eRunInner(const QString& filter) {
  QTemporaryDir media(test::makeTempDir().path() + "-grid-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  QFile file(media.path() + "/Films/Film 00001.mkv");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("video");
  file.close();
  const test::DisplayTestRun run =
      test::runTestsOnOwnDisplay(filter, QString::fromLatin1(kGridE2eDisplay),
                                 {{QString::fromLatin1(kGridE2eMedia), media.path()}}, 540000,
                                 QString::fromLatin1(kGridE2eScreen));
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
  // The inner test's figures, for the run's log.
  for (const QString& line : run.log.split(QLatin1Char('\n')))
    if (line.startsWith(QLatin1String("VmRSS:"))) std::printf("%s\n", qPrintable(line));
}

TEST(GridRunningProgram, ABigLibraryIsCrossedWithoutStalls) {
  const QString folder = qEnvironmentVariable(kGridE2eBigLibrary);
  if (folder.isEmpty())
    GTEST_SKIP() << "set " << kGridE2eBigLibrary << " to a folder of tools/big-library.py";
  if (QString why = gridE2eUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("GridRunningProgramInner.ABigLibraryIsCrossedWithoutStalls"),
      QString::fromLatin1(kGridE2eDisplay), {{QString::fromLatin1(kGridE2eMedia), folder}}, 3600000,
      QString::fromLatin1(kGridE2eScreen));
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  for (const QString& line : run.log.split(QLatin1Char('\n')))
    if (line.contains(QLatin1String("UI-thread stall of")) ||
        line.startsWith(QLatin1String("VmRSS")) || line.startsWith(QLatin1String("big library")))
      std::printf("%s\n", qPrintable(line));
  EXPECT_EQ(run.exitCode, 0) << run.log.right(20000).toStdString();
}

TEST(GridRunningProgram, AllOf77FilmsReachesThe77th) {
  if (QString why = gridE2eUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  gridE2eRunInner(QStringLiteral("GridRunningProgramInner.AllOf77FilmsReachesThe77th"));
}

TEST(GridRunningProgram, TilesBuiltWhileScrollingArePushButtons) {
  if (QString why = gridE2eUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  gridE2eRunInner(QStringLiteral("GridRunningProgramInner.TilesBuiltWhileScrollingArePushButtons"));
}

TEST(GridRunningProgram, ScrollingTwentyThousandFilmsKeepsMemory) {
  if (QString why = gridE2eUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  gridE2eRunInner(
      QStringLiteral("GridRunningProgramInner.ScrollingTwentyThousandFilmsKeepsMemory"));
}

// The program's resident memory in KiB (VmRSS of /proc/PID/status), or -1.
qint64 gridE2eRssKib(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("VmRSS:")) continue;
    return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// The program on a library of `films` films, its window filling the screen, on the grid of the
// recently added shelf ("All · <films>"), whose 30th film (beyond the shelf's 20) shows.
struct GridE2eSession {
  test::AccessibilityBus bus;
  test::RunningProgram app;
  test::Accessible root;
  // The grid: the nearest node above a first-screen tile's button that holds a screen of tiles.
  // Searches for films go below it only, so that they do not keep the program busy answering.
  test::Accessible grid;
  QString display;

  explicit GridE2eSession(const QString& display) : bus(display), app(display), display(display) {}

  // With `screenReader`, the session listens to the program's object events as a screen reader
  // does, from the first screen on.
  void open(int films, bool screenReader = false) {
    test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                             qEnvironmentVariable(kGridE2eMedia) + "/Films",
                             [&](LibraryService& library) { test::addBulkFilms(library, films); });
    ASSERT_TRUE(bus.start()) << bus.error().toStdString();
    app.useAccessibility(bus);
    ASSERT_TRUE(app.start()) << app.log();
    // Nearly the whole screen, so that a first page of 60 tiles leaves room below it; the
    // window manager's title bar above it keeps the window's bottom (and the end of the grid's
    // scroll bar) on the screen.
    ASSERT_TRUE(test::xdotool(
        display, {"windowsize", "--sync", QString::number(app.window()), "100%", "1040"}));
    root = test::accessibleApplication(bus, app.processId());
    ASSERT_FALSE(root.isNull()) << app.log();
    if (screenReader) {
      ASSERT_TRUE(test::listenToObjectEvents());
    }
    const test::Accessible all =
        test::waitForAccessible(root, {.name = QStringLiteral("All · %1").arg(films)}, 120000);
    ASSERT_FALSE(all.isNull()) << "running: " << app.running() << "\n"
                               << test::accessibleTreeText(root) << app.log();
    ASSERT_TRUE(test::clickAccessible(display, all));
    const test::Accessible first =
        test::waitForAccessible(root, {.role = "push button", .name = "Film 00030"}, 60000);
    ASSERT_FALSE(first.isNull()) << test::accessibleTreeText(root) << app.log();
    grid = first;
    while (!grid.isNull() && grid.children().size() < 20) grid = grid.parent();
    ASSERT_FALSE(grid.isNull()) << test::accessibleTreeText(root);
    // The wheel turns over the grid.
    const QRect box = first.extents();
    ASSERT_TRUE(test::xdotool(display, {"mousemove", QString::number(box.center().x()),
                                        QString::number(box.center().y())}));
  }

  // Turns the wheel (button 4 up, 5 down) in bursts until the film shows; false when it did not
  // within the bursts.
  bool wheelUntilShown(const QString& film, const QString& button, int bursts, int clicks,
                       const QString& role = QStringLiteral("push button")) {
    const test::AccessibleQuery query{.role = role, .name = film};
    for (int burst = 0; burst < bursts; ++burst) {
      if (!test::findAccessible(grid, query).isNull()) return true;
      if (!app.running()) return false;
      test::xdotool(display,
                    {"click", "--repeat", QString::number(clicks), "--delay", "2", button});
    }
    return !test::waitForAccessible(grid, query, 10000).isNull();
  }

  // The grid's vertical scroll bar: the tallest one showing.
  test::Accessible scrollBar() const {
    test::Accessible tallest;
    for (const test::Accessible& bar : test::findAccessibles(root, {.role = "scroll bar"})) {
      const QRect box = bar.extents();
      if (box.height() > box.width() &&
          (tallest.isNull() || box.height() > tallest.extents().height())) {
        tallest = bar;
      }
    }
    return tallest;
  }

  // Takes the scroll bar's thumb at `grab` and drags it to `to`, holding it there and nudging
  // it by a pixel, so that the grid keeps scrolling to its end while pages of rows load, until
  // the film shows; false when it did not within the time.
  bool dragThumbUntilShown(const QPoint& grab, const QPoint& to, const QString& film,
                           int timeoutMs) {
    // By name: a tile that took another row's place may come under another role.
    const test::AccessibleQuery query{.name = film};
    auto move = [&](const QPoint& point) {
      return test::xdotool(display,
                           {"mousemove", QString::number(point.x()), QString::number(point.y())});
    };
    if (!move(grab) || !test::xdotool(display, {"mousedown", "1"})) return false;
    const QPoint nudged = to + QPoint(0, to.y() > grab.y() ? -1 : 1);
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer searched;
    bool shown = false;
    while (!shown && app.running() && clock.elapsed() < timeoutMs) {
      // A burst of moves, each setting the thumb to the end of the rows loaded so far.
      QStringList burst;
      for (int i = 0; i < 40; ++i) {
        const QPoint point = i % 2 ? nudged : to;
        burst << "mousemove" << QString::number(point.x()) << QString::number(point.y()) << "sleep"
              << "0.01";
      }
      test::xdotool(display, burst);
      // A search of the tree keeps the program busy answering, so not after every burst.
      if (searched.isValid() && searched.elapsed() < 3000) continue;
      shown = !test::findAccessible(grid, query).isNull();
      searched.start();
    }
    test::xdotool(display, {"mouseup", "1"});
    return shown;
  }
};

TEST(GridRunningProgramInner, AllOf77FilmsReachesThe77th) {
  const QString display = qEnvironmentVariable(kGridE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  GridE2eSession session(display);
  session.open(77);
  if (HasFatalFailure()) return;
  // The 77th comes after the first page of 60, though the first page left the view unfilled.
  ASSERT_TRUE(session.wheelUntilShown(QStringLiteral("Film 00077"), "5", 20, 5))
      << test::accessibleTreeText(session.root) << session.app.log();
  const test::AccessibleQuery lastFilm{.role = "push button", .name = QStringLiteral("Film 00077")};
  test::Accessible last = test::findAccessible(session.root, lastFilm);
  EXPECT_TRUE(last.has(test::AccessibleState::focusable)) << last.describe().toStdString();
  // It can be brought onto the screen, inside the program's window: a tile of the last row may
  // stand below the window's edge when it first shows.
  const QRect screen(0, 0, 1920, 1080);
  for (int turn = 0; turn < 10 && !screen.contains(last.extents().center()); ++turn) {
    const QRect before = last.extents();
    test::xdotool(display, {"click", "--repeat", "5", "--delay", "2", "5"});
    test::waitUntil(
        [&] {
          last = test::findAccessible(session.root, lastFilm);
          return !last.isNull() && last.extents() != before;
        },
        5000);
  }
  EXPECT_TRUE(screen.contains(last.extents().center())) << last.describe().toStdString();
}

// What is wrong with the showing tiles of a grid: each must name its film and hold a push button
// of that name. Empty when all are right.
std::string gridE2eTileFaults(const test::Accessible& grid) {
  std::string faults;
  int showing = 0;
  for (const test::Accessible& tile : grid.children()) {
    if (!tile.has(test::AccessibleState::showing)) continue;
    ++showing;
    const QString name = tile.name();
    const bool named = name.startsWith(QStringLiteral("Film "));
    if (!named || test::findAccessible(tile, {.role = "push button", .name = name}).isNull()) {
      faults += test::accessibleTreeText(tile, 20);
    }
  }
  if (showing == 0) faults += "no tile shows\n";
  return faults;
}

// The tile faults once the grid has settled: a read that meets a tile being handed on to another
// film (a defunct object) is read again, and what stays wrong for 30 s is the fault.
std::string gridE2eSettledTileFaults(const test::Accessible& grid) {
  std::string faults;
  test::waitUntil([&] { return (faults = gridE2eTileFaults(grid)).empty(); }, 30000);
  return faults;
}

TEST(GridRunningProgramInner, TilesBuiltWhileScrollingArePushButtons) {
  const QString display = qEnvironmentVariable(kGridE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  GridE2eSession session(display);
  session.open(400, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(gridE2eSettledTileFaults(session.grid), "") << "first screen";
  // Down past several screens to the last film: tiles made while scrolling and tiles handed on
  // to other films...
  ASSERT_TRUE(session.wheelUntilShown(QStringLiteral("Film 00400"), "5", 40, 15, QString()))
      << test::accessibleTreeText(session.root) << session.app.log();
  // The scroll range spans every film from the start, so the last one is built a little before
  // the end: the wheel goes on to it, where the thumb is at the bottom of its track.
  test::xdotool(display, {"click", "--repeat", "15", "--delay", "2", "5"});
  EXPECT_EQ(gridE2eSettledTileFaults(session.grid), "") << "at the end";
  // ...then by the scroll bar's thumb, now at the bottom of its track, to the top and back to the
  // end: jumps, where the tiles of a whole screen are handed on at once.
  test::Accessible bar;
  ASSERT_TRUE(test::waitUntil([&] { return !(bar = session.scrollBar()).isNull(); }, 60000));
  const QRect track = bar.extents();
  const int x = track.center().x();
  ASSERT_TRUE(session.dragThumbUntilShown(QPoint(x, track.bottom() - 6), QPoint(x, track.top() + 2),
                                          QStringLiteral("Film 00002"), 60000))
      << test::accessibleTreeText(session.root) << session.app.log();
  EXPECT_EQ(gridE2eSettledTileFaults(session.grid), "") << "dragged to the top";
  ASSERT_TRUE(session.dragThumbUntilShown(QPoint(x, track.top() + 6), QPoint(x, track.bottom() - 2),
                                          QStringLiteral("Film 00400"), 60000))
      << test::accessibleTreeText(session.root) << session.app.log();
  EXPECT_EQ(gridE2eSettledTileFaults(session.grid), "") << "dragged back to the end";
}

TEST(GridRunningProgramInner, ScrollingTwentyThousandFilmsKeepsMemory) {
  const QString display = qEnvironmentVariable(kGridE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  GridE2eSession session(display);
  session.open(20000);
  if (HasFatalFailure()) return;
  const qint64 pid = session.app.processId();
  // After the first page painted.
  const qint64 before = gridE2eRssKib(pid);
  ASSERT_GT(before, 0);
  // The bar shows once the loaded rows fill more than the view.
  test::Accessible bar;
  ASSERT_TRUE(test::waitUntil([&] { return !(bar = session.scrollBar()).isNull(); }, 60000))
      << test::accessibleTreeText(session.root);
  const QRect track = bar.extents();
  // The thumb is at the top of its track; dragged to the bottom it reaches the last film once
  // every page of rows has loaded.
  const int x = track.center().x();
  ASSERT_TRUE(session.dragThumbUntilShown(QPoint(x, track.top() + 6), QPoint(x, track.bottom() - 2),
                                          QStringLiteral("Film 20000"), 300000))
      << test::accessibleTreeText(session.root) << session.app.log();
  const qint64 atEnd = gridE2eRssKib(pid);
  // The tiles there were handed on from rows dragged past, many at a time.
  EXPECT_EQ(gridE2eSettledTileFaults(session.grid), "") << "at the end";
  // Then from the bottom back to the top.
  ASSERT_TRUE(session.dragThumbUntilShown(QPoint(x, track.bottom() - 6), QPoint(x, track.top() + 2),
                                          QStringLiteral("Film 00002"), 60000))
      << test::accessibleTreeText(session.root) << session.app.log();
  const qint64 after = gridE2eRssKib(pid);
  EXPECT_EQ(gridE2eSettledTileFaults(session.grid), "") << "back at the top";
  ASSERT_TRUE(session.app.running()) << session.app.log();
  std::printf("VmRSS: %lld KiB at the top, %lld KiB at the end, %lld KiB back at the top\n",
              static_cast<long long>(before), static_cast<long long>(atEnd),
              static_cast<long long>(after));
  EXPECT_LT(after - before, 100 * 1024) << "KiB more than at the start";
}

// Sources opened once, 30 s on Home and 30 s on the grid of every film, then the grid crossed to
// its end with End and back with Home: no stall of the UI thread over 50 ms, at most 300 MB.
TEST(GridRunningProgramInner, ABigLibraryIsCrossedWithoutStalls) {
  const QString display = qEnvironmentVariable(kGridE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  QElapsedTimer clock;
  clock.start();
  test::seedProgramLibrary(QStringLiteral("big"), QStringLiteral("Big"),
                           qEnvironmentVariable(kGridE2eMedia));
  std::printf("big library scanned in %lld s\n", static_cast<long long>(clock.elapsed() / 1000));
  qputenv("CDL_LOG_UI_STALL", "1");
  GridE2eSession session(display);
  ASSERT_TRUE(session.bus.start()) << session.bus.error().toStdString();
  session.app.useAccessibility(session.bus);
  ASSERT_TRUE(session.app.start()) << session.app.log();
  ASSERT_TRUE(test::xdotool(
      display, {"windowsize", "--sync", QString::number(session.app.window()), "100%", "1040"}));
  session.root = test::accessibleApplication(session.bus, session.app.processId());
  ASSERT_FALSE(session.root.isNull()) << session.app.log();
  const qint64 pid = session.app.processId();
  // When each step began, to place the stall log's lines.
  auto step = [](const char* what) {
    std::printf("big library: %s at %s\n", what,
                qPrintable(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"))));
  };
  step("the window showed");
  const QDateTime shown = QDateTime::currentDateTime();
  auto tab = [&](const char* name) {
    const test::Accessible found =
        test::waitForAccessible(session.root, {.role = "page tab", .name = name}, 120000);
    return !found.isNull() && test::clickAccessible(display, found);
  };
  step("Sources");
  ASSERT_TRUE(tab("Sources")) << test::accessibleTreeText(session.root) << session.app.log();
  test::waitUntil([] { return false; }, 5000);
  step("Home");
  ASSERT_TRUE(tab("Home")) << test::accessibleTreeText(session.root);
  test::waitUntil([] { return false; }, 30000);
  const test::Accessible all = test::waitForAccessible(
      session.root, {.name = QStringLiteral("All · "), .nameContains = true}, 120000);
  ASSERT_FALSE(all.isNull()) << test::accessibleTreeText(session.root);
  const qint64 resting = gridE2eRssKib(pid);
  step(qPrintable(QStringLiteral("the grid (%1)").arg(all.name())));
  ASSERT_TRUE(test::clickAccessible(display, all));
  test::Accessible tile;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        tile = test::findAccessible(session.root, {.role = "push button", .name = ""});
        for (const test::Accessible& button :
             test::findAccessibles(session.root, {.role = "push button"})) {
          const QRect box = button.extents();
          if (box.width() > 80 && box.height() > 120) {
            tile = button;
            return true;
          }
        }
        return false;
      },
      120000))
      << test::accessibleTreeText(session.root);
  test::waitUntil([] { return false; }, 30000);
  // End from a tile: the grid's last tile takes the focus; Home the first. Tab brings the focus
  // to the first tile.
  const QString firstName = tile.name();
  bool focused = false;
  for (int press = 0; press < 12 && !focused; ++press) {
    ASSERT_TRUE(test::pressKeys(display, {"Tab"}));
    focused = test::waitUntil(
        [&] {
          const test::Accessible button =
              test::findAccessible(session.root, {.role = "push button", .name = firstName});
          return !button.isNull() && button.has(test::AccessibleState::focused);
        },
        1000);
  }
  ASSERT_TRUE(focused) << test::accessibleTreeText(session.root);
  step("End");
  ASSERT_TRUE(test::pressKeys(display, {"End"}));
  test::waitUntil([] { return false; }, 15000);
  const qint64 atEnd = gridE2eRssKib(pid);
  step("Home key");
  ASSERT_TRUE(test::pressKeys(display, {"Home"}));
  const bool first = test::waitUntil(
      [&] { return !test::findAccessible(session.root, {.name = firstName}).isNull(); }, 30000);
  test::waitUntil([] { return false; }, 5000);
  const qint64 back = gridE2eRssKib(pid);
  // Leaving the grid gives its memory back, about to where Home was.
  step("back to Home");
  ASSERT_TRUE(test::pressKeys(display, {"XF86Back"}));
  EXPECT_TRUE(test::waitUntil(
      [&] { return !test::findAccessible(session.root, {.name = all.name()}).isNull(); }, 30000));
  test::waitUntil([] { return false; }, 5000);
  const qint64 left = gridE2eRssKib(pid);
  ASSERT_TRUE(session.app.running()) << session.app.log();
  std::printf(
      "VmRSS: %lld KiB on Home, %lld KiB at the grid's end, %lld KiB back at its top, "
      "%lld KiB after leaving it\n",
      static_cast<long long>(resting), static_cast<long long>(atEnd), static_cast<long long>(back),
      static_cast<long long>(left));
  EXPECT_LT(left - resting, 50 * 1024) << "KiB more than on Home before the grid";
  EXPECT_TRUE(first) << "the first tile showed again";
  const QString output = QString::fromLocal8Bit(session.app.output());
  // The stalls since the window showed; those of the start-up before it are only told.
  static const QRegularExpression when(QStringLiteral("UI-thread stall of .* ms at (\\S+ \\S+) "));
  int stalls = 0;
  for (const QString& line : output.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch found = when.match(line);
    if (!found.hasMatch()) continue;
    const QDateTime began =
        QDateTime::fromString(found.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const bool starting = began.isValid() && began < shown;
    stalls += starting ? 0 : 1;
    std::printf("%s%s\n", starting ? "(before the window showed) " : "", qPrintable(line));
  }
  EXPECT_EQ(stalls, 0) << "stalls over 50 ms";
  EXPECT_LE(std::max({resting, atEnd, back, left}), 300 * 1024) << "KiB";
}

}  // namespace
}  // namespace cdl
