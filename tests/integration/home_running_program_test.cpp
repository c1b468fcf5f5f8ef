// The running program under Xvfb with openbox, on a library scanned from a local folder of
// ffmpeg-made clips with poster files beside them: the Home tab shows the posters, "All · n"
// opens the grid, and a continue-watching tile resumes its clip where it was left.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <chrono>

#include "data/library/library_service.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kHomeE2eDisplay[] = "CDL_HOME_E2E_DISPLAY";
constexpr char kHomeE2eMedia[] = "CDL_HOME_E2E_MEDIA";

// The clips and their poster colours.
struct HomeE2eFilm {
  const char* name;
  QRgb colour;
};
const HomeE2eFilm kHomeE2eFilms[] = {
    {"Heat (1995)", qRgb(0xd0, 0x40, 0x30)},
    {"Alien (1979)", qRgb(0x30, 0xa0, 0x50)},
    {"Brazil (1985)", qRgb(0x30, 0x60, 0xd0)},
};

// The box of the first region of a colour, from the top: its rows up to the first gap.
QRect homeE2eTopRegion(const QImage& shot, QRgb colour) {
  int top = -1, bottom = -1, left = shot.width(), right = -1;
  for (int y = 0; y < shot.height(); y += 2) {
    int count = 0;
    for (int x = 0; x < shot.width(); x += 2) {
      if (!test::nearColour(shot.pixel(x, y), colour)) continue;
      ++count;
      if (top < 0 || bottom == y - 2 || bottom == y) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    if (count >= 20) {
      if (top < 0) top = y;
      if (bottom < 0 || bottom >= y - 2) bottom = y;
    } else if (top >= 0 && bottom < y - 2) {
      break;
    }
  }
  if (top < 0 || bottom - top < 40) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

// The rightmost pixel in a band of rows that is not the background of the band's left end: the
// chevron of a shelf header's "All" link.
QPoint homeE2eLinkIn(const QImage& shot, int top, int bottom) {
  const QRgb background = shot.pixel(2, std::max(0, top));
  for (int x = shot.width() - 24; x > shot.width() / 2; --x) {
    for (int y = std::max(0, top); y < std::min(shot.height(), bottom); ++y) {
      if (!test::nearColour(shot.pixel(x, y), background)) return {x, y};
    }
  }
  return {};
}

// The continue-watching tile's poster above the poster row: in the column through the tile, the
// lowest run of the poster's colour at least 30 px tall (text lines are short, the tile's lower
// part fades into the background).
QRect homeE2eResumePosterIn(const QImage& shot, int x, int below, QRgb colour) {
  int runBottom = -1;
  for (int y = below - 24; y >= -1; --y) {
    const bool inside = y >= 0 && test::nearColour(shot.pixel(x, y), colour);
    if (inside && runBottom < 0) runBottom = y;
    if (!inside && runBottom >= 0) {
      if (runBottom - y >= 30) return QRect(x, y + 1, 1, runBottom - y);
      runBottom = -1;
    }
  }
  return {};
}

// What the screen and the library held when a step failed, for the log.
std::string homeE2eState(const QString& display, qint64 pid, const QImage& shot,
                         const QPoint& probe) {
  QString text;
  if (shot.valid(probe)) {
    text += QStringLiteral("pixel at %1,%2: #%3\n")
                .arg(probe.x())
                .arg(probe.y())
                .arg(shot.pixel(probe) & 0xffffff, 6, 16, QLatin1Char('0'));
  }
  for (quint64 id : test::xProgramWindows(display, pid)) text += QStringLiteral("window %1\n").arg(id);
  QDirIterator files(QDir::homePath(), {"library.sqlite3"}, QDir::Files,
                     QDirIterator::Subdirectories);
  if (files.hasNext()) {
    const QString db = files.next();
    for (const char* sql :
         {"SELECT id,media_id,name FROM resources", "SELECT media_id,type FROM artwork_selections",
          "SELECT resource_id,position,duration,session FROM progress",
          "SELECT file_source_id,status FROM file_source_state"}) {
      text += QString::fromLatin1(sql) + QLatin1Char('\n') + test::sqlite3CliQuery(db, sql) +
              QLatin1Char('\n');
    }
  }
  return text.toStdString();
}

TEST(HomeRunningProgram, PostersAllAndContinueWatchingInTheProgram) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-home-media");
  for (const HomeE2eFilm& film : kHomeE2eFilms) {
    const QString folder = media.path() + "/Films/" + film.name;
    ASSERT_TRUE(QDir().mkpath(folder));
    QByteArray out;
    ASSERT_TRUE(test::makeMinuteClip(folder + "/" + film.name + ".mkv", &out)) << out.toStdString();
    QImage poster(200, 300, QImage::Format_RGB32);
    poster.fill(film.colour);
    ASSERT_TRUE(poster.save(folder + "/" + film.name + "-poster.png"));
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("HomeRunningProgramInner.*"), QString::fromLatin1(kHomeE2eDisplay),
      {{QString::fromLatin1(kHomeE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// The library the program finds at start: the folder scanned by the real library service, and
// Brazil watched to 20 s of its 60.
QString homeE2eSeed(const QString& mediaRoot) {
  QString resource;
  test::seedProgramLibrary(
      QStringLiteral("films"), QStringLiteral("Films"), mediaRoot + "/Films",
      [&](LibraryService& library) {
        resource = library.repository()
                       .library()
                       .queryText("SELECT id FROM resources WHERE name=?",
                                  QStringLiteral("Brazil (1985).mkv"))
                       .value_or(QString());
        if (resource.isEmpty()) return;
        const QString session = test::run(library.beginSessionAsync(resource));
        test::run(library.saveProgressAsync(resource, session, std::chrono::seconds(20),
                                            std::chrono::seconds(60), false));
      });
  return resource;
}

TEST(HomeRunningProgramInner, ShowsPostersOpensAllAndResumes) {
  const QString display = qEnvironmentVariable(kHomeE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString resource = homeE2eSeed(qEnvironmentVariable(kHomeE2eMedia));
  ASSERT_FALSE(resource.isEmpty());

  test::RunningProgram app(display);
  ASSERT_TRUE(app.start()) << app.log();
  auto log = [&] { return app.log(); };
  auto running = [&] { return app.running(); };
  const quint64 window = app.window();

  // The posters arrive once the program's metadata runtime has imported the files beside them.
  // A grab on a busy machine can catch the first poster half drawn; every place below is read
  // from this shot, so it waits for the whole upright poster.
  QImage shot;
  QRect heat;
  const bool posters = test::waitUntil(
      [&] {
        shot = test::grabProgramWindow(window);
        heat = homeE2eTopRegion(shot, kHomeE2eFilms[0].colour);
        return !running() || (heat.isValid() && heat.height() > heat.width());
      },
      180000);
  test::saveProgramShot(shot, "home-running-program-en");
  ASSERT_TRUE(running()) << log();
  ASSERT_TRUE(posters) << log();
  EXPECT_GT(heat.height(), heat.width());
  // The continue-watching tile (220 × 124) stands above the recently added posters, whose first
  // one starts at the shelves' left inset.
  // (Brazil's colour also fills the continue-watching tile above, so the row is read across.)
  int shelfLeft = heat.left();
  const int posterRow = heat.center().y();
  for (int x = 0; x < heat.left(); ++x) {
    const QRgb pixel = shot.pixel(x, posterRow);
    const bool poster =
        std::any_of(std::begin(kHomeE2eFilms), std::end(kHomeE2eFilms),
                    [&](const HomeE2eFilm& f) { return test::nearColour(pixel, f.colour); });
    if (poster) {
      shelfLeft = x;
      break;
    }
  }
  // Brazil's tile shows its poster too, and is found by it rather than by offsets, which
  // follow the fonts.
  QImage resumeShot = shot;
  QRect resumePosterRun;
  const bool resumePoster = test::waitUntil(
      [&] {
        resumeShot = test::grabProgramWindow(window);
        resumePosterRun =
            homeE2eResumePosterIn(resumeShot, shelfLeft + 110, heat.top(), kHomeE2eFilms[2].colour);
        return resumePosterRun.isValid();
      },
      60000);
  const QPoint resumeTile = resumePoster ? QPoint(resumePosterRun.x(), resumePosterRun.bottom())
                                         : QPoint(shelfLeft + 110, heat.top() - 184);
  const QPoint posterProbe(shelfLeft + 110, heat.top() - 214);
  if (!resumePoster) test::saveProgramShot(resumeShot, "home-running-program-resume-en");
  EXPECT_TRUE(resumePoster) << "the continue-watching tile shows no poster\n"
                            << homeE2eState(display, app.processId(), resumeShot, posterProbe)
                            << log();

  // "All · 3" at the right end of the recently added header, just above Heat's poster.
  const QPoint link = homeE2eLinkIn(shot, heat.top() - 48, heat.top() - 12);
  ASSERT_FALSE(link.isNull());
  ASSERT_TRUE(test::xdotool(display, {"mousemove", "--window", QString::number(window),
                                      QString::number(link.x() - 12), QString::number(link.y())}));
  ASSERT_TRUE(test::xdotool(display, {"click", "1"}));
  QRect gridHeat;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        shot = test::grabProgramWindow(window);
        gridHeat = homeE2eTopRegion(shot, kHomeE2eFilms[0].colour);
        // The grid has no continue-watching shelf above its posters.
        return !running() || (gridHeat.isValid() && gridHeat.top() < heat.top() - 100);
      },
      30000))
      << log();
  ASSERT_TRUE(running()) << log();
  test::saveProgramShot(shot, "home-running-program-grid-en");

  // Back home, then the continue-watching tile plays Brazil from where it was left.
  const int homeHeatTop = heat.top();
  auto backHome = [&] {
    shot = test::grabProgramWindow(window);
    heat = homeE2eTopRegion(shot, kHomeE2eFilms[0].colour);
    return heat.isValid() && std::abs(heat.top() - homeHeatTop) < 8;
  };
  test::xdotool(display, {"key", "XF86Back"});
  if (!test::waitUntil(backHome, 5000)) test::xdotool(display, {"click", "8"});
  ASSERT_TRUE(test::waitUntil(backHome, 30000)) << log();
  const QStringList before = test::programProgress(resource);
  ASSERT_EQ(before.size(), 2u) << log();
  ASSERT_TRUE(
      test::xdotool(display, {"mousemove", "--window", QString::number(window),
                              QString::number(resumeTile.x()), QString::number(resumeTile.y())}));
  const int windowsBefore = int(test::xWindowsNamed(display, "Cinderlux").size());
  ASSERT_TRUE(test::xdotool(display, {"click", "1"}));
  // The player opens its own window.
  const bool playerWindow = test::waitUntil(
      [&] {
        return !running() ||
               int(test::xWindowsNamed(display, "Cinderlux").size()) > windowsBefore;
      },
      60000);
  const QImage clicked = test::grabProgramWindow(window);
  test::saveProgramShot(clicked, "home-running-program-clicked-en");
  ASSERT_TRUE(playerWindow) << "no player window after the click\n"
                            << homeE2eState(display, app.processId(), clicked, resumeTile)
                            << log();
  QStringList now;
  const bool resumed = test::waitUntil(
      [&] {
        now = test::programProgress(resource);
        return !running() || (now.size() == 2 && now[1] != before[1]);
      },
      180000);
  for (quint64 id : test::xWindowsNamed(display, "Cinderlux"))
    test::saveProgramShot(test::grabProgramWindow(id),
                          QStringLiteral("home-running-program-playing-%1").arg(id));
  ASSERT_TRUE(resumed) << homeE2eState(display, app.processId(), clicked, resumeTile) << log();
  ASSERT_TRUE(running()) << log();
  // The new session starts at the saved 20 s, not at the beginning.
  EXPECT_GE(now[0].toLongLong(), 20000) << log();
}

}  // namespace
}  // namespace cdl
