// The running program under Xvfb with openbox, on a local folder of two ffmpeg-made films of one
// colour each and no images beside them, with the fake TMDB knowing neither: every tile of a film
// on Home and in the library grid shows a frame of the film as its cover, the artwork cache holds
// WebP files, and restarted in another language and theme the program shows the same covers from
// its cache without asking the media library for anything.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include "data/sources/config/source_configuration_service.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kCoverE2eDisplay[] = "CDL_COVER_E2E_DISPLAY";
constexpr char kCoverE2eMedia[] = "CDL_COVER_E2E_MEDIA";
// What the media library's processor logs, with its debug lines on, for each job it is given.
constexpr char kCoverE2eJobLine[] = "Media job queued for";

struct CoverE2eFilm {
  const char* file;   // without the extension
  const char* title;  // what the tile is named
  QRgb colour;
};
const CoverE2eFilm kCoverE2eFilms[] = {
    {"Quiet Harbour (2004)", "Quiet Harbour", qRgb(0xc8, 0x38, 0x28)},
    {"Lantern Field (2011)", "Lantern Field", qRgb(0x28, 0xa8, 0x48)},
};

TEST(FrameCoverRunningProgram, FilmsWithoutImagesShowFrameCoversAlsoAfterARestart) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why : {test::XvfbDisplay::unavailableReason(),
                             test::WindowManager::unavailableReason(),
                             test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  QTemporaryDir media(test::makeTempDir().path() + "-cover-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  for (const CoverE2eFilm& film : kCoverE2eFilms) {
    QByteArray errors;
    const QString colour = QStringLiteral("color=c=0x%1:s=320x180:r=5:d=10")
                               .arg(film.colour & 0xffffff, 6, 16, QLatin1Char('0'));
    ASSERT_EQ(test::runProgram("ffmpeg",
                               {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                "lavfi", "-i", colour, "-c:v", "mpeg4", "-q:v", "2",
                                media.path() + "/Films/" + film.file + ".mkv"},
                               &errors),
              0)
        << errors.toStdString();
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("FrameCoverRunningProgramInner.*"), QString::fromLatin1(kCoverE2eDisplay),
      {{QString::fromLatin1(kCoverE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// The share of a box's inner part (a tenth in from each side) that shows the colour.
double coverE2eShare(const QImage& shot, const QRect& box, QRgb colour) {
  const QRect inner = box.adjusted(box.width() / 10, box.height() / 10, -box.width() / 10,
                                   -box.height() / 10) &
                      shot.rect();
  int near = 0, all = 0;
  for (int y = inner.top(); y <= inner.bottom(); y += 2) {
    for (int x = inner.left(); x <= inner.right(); x += 2) {
      ++all;
      near += test::nearColour(shot.pixel(x, y), colour) ? 1 : 0;
    }
  }
  return all ? double(near) / all : 0;
}

// What is wrong with the film tiles showing now: each film needs at least one, and every one
// must show the film's colour over at least a third of its box. Empty when all are right.
QString coverE2eFaults(const test::Accessible& root, const QImage& shot) {
  QString faults;
  for (const CoverE2eFilm& film : kCoverE2eFilms) {
    const auto tiles = test::findAccessibles(
        root, {.role = "push button", .name = QString::fromLatin1(film.title), .nameContains = true});
    int seen = 0;
    for (const test::Accessible& tile : tiles) {
      const QRect box = tile.extents();
      if (!box.isValid() || !shot.rect().contains(box)) continue;
      ++seen;
      const double share = coverE2eShare(shot, box, film.colour);
      if (share < 1.0 / 3) {
        faults += QStringLiteral("%1 at %2,%3 %4x%5 shows its colour on %6 of it, centre #%7\n")
                      .arg(QString::fromLatin1(film.title))
                      .arg(box.x())
                      .arg(box.y())
                      .arg(box.width())
                      .arg(box.height())
                      .arg(share)
                      .arg(shot.pixel(box.center()) & 0xffffff, 6, 16, QLatin1Char('0'));
      }
    }
    if (seen == 0) faults += QString::fromLatin1(film.title) + QStringLiteral(": no tile shows\n");
  }
  return faults;
}

// The artwork cache's files under the home: path, size and change time, one a line, and
// how many of them are WebP.
QString coverE2eCache(int* webp) {
  QStringList rows;
  *webp = 0;
  QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (!path.contains(QLatin1String("/artwork/"))) continue;
    const QFileInfo info(path);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(12).mid(8, 4) == "WEBP") ++*webp;
    rows << QStringLiteral("%1 %2 %3")
                .arg(path)
                .arg(info.size())
                .arg(info.lastModified().toMSecsSinceEpoch());
  }
  rows.sort();
  return rows.join('\n');
}

// One run of the program: its language and theme, and the names of the grid's link.
struct CoverE2eRun {
  QString language, theme, all;
};

TEST(FrameCoverRunningProgramInner, FilmsWithoutImagesShowFrameCoversAlsoAfterARestart) {
  const QString display = qEnvironmentVariable(kCoverE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::TestCa ca;
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  test::FakeHttpsServer tmdb(ca);
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::fakeTmdbAnswer);
  qputenv("CDL_TEST_TMDB_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()).toUtf8());
  qputenv("CDL_TEST_EXTRA_CA_FILE", ca.caFile().toUtf8());
  qputenv("QT_LOGGING_RULES", "cinderlux.media.debug=true");
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kCoverE2eMedia) + "/Films");
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();

  const CoverE2eRun runs[] = {{"en", "light", "All · 2"}, {"zh-Hant", "dark", "全部 · 2"}};
  QString cacheBefore;
  for (const CoverE2eRun& run : runs) {
    const bool first = &run == &runs[0];
    const QString name = run.language + "-" + run.theme;
    SCOPED_TRACE(name.toStdString());
    test::saveProgramAppearance(run.language, run.theme);
    test::RunningProgram app(display);
    app.useAccessibility(bus);
    ASSERT_TRUE(app.start()) << app.log();
    const test::Accessible root = test::accessibleApplication(bus, app.processId());
    ASSERT_FALSE(root.isNull()) << app.log();
    auto state = [&] { return test::accessibleTreeText(root) + app.log(); };

    // Home: the first run's covers arrive once identification found no match and the frames
    // were made.
    QImage shot;
    QString faults;
    const bool home = test::waitUntil(
        [&] {
          shot = test::grabProgramWindow(0);
          faults = coverE2eFaults(root, shot);
          return !app.running() || faults.isEmpty();
        },
        120000);
    test::saveProgramShot(shot, "frame-cover-home-" + name);
    ASSERT_TRUE(app.running()) << app.log();
    ASSERT_TRUE(home) << faults.toStdString() << state();

    // The library grid, from the first shelf's link.
    const test::Accessible all = test::waitForAccessible(root, {.name = run.all});
    ASSERT_FALSE(all.isNull()) << state();
    ASSERT_TRUE(test::clickAccessible(display, all));
    const bool grid = test::waitUntil(
        [&] {
          // Home's shelves, and their links, are gone.
          if (!test::findAccessible(root, {.name = run.all}).isNull()) return false;
          shot = test::grabProgramWindow(0);
          faults = coverE2eFaults(root, shot);
          return faults.isEmpty();
        },
        60000);
    test::saveProgramShot(shot, "frame-cover-grid-" + name);
    ASSERT_TRUE(grid) << faults.toStdString() << state();

    const int jobs = int(app.output().count(kCoverE2eJobLine));
    int webp = 0;
    const QString cache = coverE2eCache(&webp);
    EXPECT_GE(webp, 2) << cache.toStdString();
    if (first) {
      // TMDB was asked and knew neither film; a frame each was made by the media library.
      int searches = 0;
      for (const test::FakeRequest& request : tmdb.requests())
        searches += test::fakeTmdbPath(request) == "/search/movie" ? 1 : 0;
      EXPECT_GE(searches, 2);
      EXPECT_GE(jobs, 2) << app.log();
      cacheBefore = cache;
    } else {
      // From the cache: no job, and no cached file written again.
      EXPECT_EQ(jobs, 0) << app.log();
      EXPECT_EQ(cache.toStdString(), cacheBefore.toStdString());
    }
  }
}

}  // namespace
}  // namespace cdl
