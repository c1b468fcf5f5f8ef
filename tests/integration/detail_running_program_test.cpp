// The running program under Xvfb with openbox, on a library scanned from a local folder of a
// series (tvshow.nfo and a poster in its folder, an episode thumbnail beside every clip): Home
// opens the series, the season menu switches to season 2, its episode 3 plays in a player window,
// and once that window has closed the episode's card on the detail page shows its progress, and
// back on Home continue watching holds it.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>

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

constexpr char kDetailE2eDisplay[] = "CDL_DETAIL_E2E_DISPLAY";
constexpr char kDetailE2eMedia[] = "CDL_DETAIL_E2E_MEDIA";
constexpr char kDetailE2eShow[] = "Night Shift";
const QRgb kDetailE2ePoster = qRgb(0xa0, 0x40, 0xc0);

// The clips, each with its thumbnail colour.
struct DetailE2eEpisode {
  int season;
  int episode;
  QRgb colour;
};
const DetailE2eEpisode kDetailE2eEpisodes[] = {
    {1, 1, qRgb(0xd0, 0x70, 0x20)}, {1, 2, qRgb(0x20, 0xa0, 0xa0)}, {2, 1, qRgb(0xc0, 0x30, 0x60)},
    {2, 2, qRgb(0x40, 0xb0, 0x40)}, {2, 3, qRgb(0x30, 0x70, 0xe0)},
};

QString detailE2eStem(const DetailE2eEpisode& e) {
  return QStringLiteral("%1 S%2E%3")
      .arg(QString::fromLatin1(kDetailE2eShow))
      .arg(e.season, 2, 10, QLatin1Char('0'))
      .arg(e.episode, 2, 10, QLatin1Char('0'));
}

// The box of the first solid region of a colour, from the top: rows with at least 20 sampled
// pixels of it, up to the first gap.
QRect detailE2eRegion(const QImage& shot, QRgb colour) {
  int top = -1, bottom = -1, left = shot.width(), right = -1;
  for (int y = 0; y < shot.height(); y += 2) {
    int count = 0;
    int rowLeft = shot.width(), rowRight = -1;
    for (int x = 0; x < shot.width(); x += 2) {
      if (!test::nearColour(shot.pixel(x, y), colour)) continue;
      ++count;
      rowLeft = std::min(rowLeft, x);
      rowRight = std::max(rowRight, x);
    }
    if (count >= 20) {
      if (top < 0) top = y;
      bottom = y;
      left = std::min(left, rowLeft);
      right = std::max(right, rowRight);
    } else if (top >= 0) {
      break;
    }
  }
  if (top < 0 || bottom - top < 40) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Pixels clearly lighter than the card's own colour in the band where its progress bar lies (3
// high, 7 above the picture's bottom edge, 8 in from its sides).
int detailE2eBarPixels(const QImage& shot, const QRect& card, QRgb colour) {
  int lighter = 0;
  for (int y = card.bottom() - 12; y <= card.bottom() - 4; ++y) {
    for (int x = card.left() + 10; x <= card.right() - 10; ++x) {
      if (y < 0 || x < 0 || y >= shot.height() || x >= shot.width()) continue;
      const QRgb p = shot.pixel(x, y);
      if (qGray(p) > qGray(colour) + 40) ++lighter;
    }
  }
  return lighter;
}

bool detailE2eWriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TEST(DetailRunningProgram, SeasonTwoFromTheMenuPlaysItsThirdEpisodeAndItsCardShowsProgress) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::AccessibilityBus::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-detail-media");
  const QString show = media.path() + "/Shows/" + QString::fromLatin1(kDetailE2eShow);
  ASSERT_TRUE(QDir().mkpath(show));
  ASSERT_TRUE(detailE2eWriteFile(show + "/tvshow.nfo",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tvshow>\n"
                                 "  <title>Night Shift</title>\n"
                                 "  <plot>Doctors of a city hospital between midnight and "
                                 "dawn.</plot>\n</tvshow>\n"));
  QImage poster(200, 300, QImage::Format_RGB32);
  poster.fill(kDetailE2ePoster);
  ASSERT_TRUE(poster.save(show + "/poster.png"));
  for (const DetailE2eEpisode& e : kDetailE2eEpisodes) {
    const QString folder = show + QStringLiteral("/Season %1").arg(e.season);
    ASSERT_TRUE(QDir().mkpath(folder));
    QByteArray out;
    ASSERT_TRUE(test::makeMinuteClip(folder + "/" + detailE2eStem(e) + ".mkv", &out))
        << out.toStdString();
    QImage thumb(320, 180, QImage::Format_RGB32);
    thumb.fill(e.colour);
    ASSERT_TRUE(thumb.save(folder + "/" + detailE2eStem(e) + "-thumb.png"));
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("DetailRunningProgramInner.*"), QString::fromLatin1(kDetailE2eDisplay),
      {{QString::fromLatin1(kDetailE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// The library the program finds at start: the folder scanned by the real library service. Gives
// the resource of season 2's third episode.
QString detailE2eSeed(const QString& mediaRoot) {
  QString resource;
  test::seedProgramLibrary(QStringLiteral("shows"), QStringLiteral("Shows"), mediaRoot + "/Shows",
                           [&](LibraryService& library) {
                             resource =
                                 library.repository()
                                     .library()
                                     .queryText("SELECT id FROM resources WHERE name=?",
                                                detailE2eStem(kDetailE2eEpisodes[4]) + ".mkv")
                                     .value_or(QString());
                           });
  return resource;
}

TEST(DetailRunningProgramInner, OpensSeasonTwoPlaysEpisodeThreeAndShowsItsProgress) {
  const QString display = qEnvironmentVariable(kDetailE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString resource = detailE2eSeed(qEnvironmentVariable(kDetailE2eMedia));
  ASSERT_FALSE(resource.isEmpty());

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::RunningProgram app(display);
  app.useAccessibility(bus);
  ASSERT_TRUE(app.start()) << app.log();
  const test::Accessible tree = test::accessibleApplication(bus, app.processId());
  ASSERT_FALSE(tree.isNull()) << app.log();
  auto log = [&] { return app.log(); };
  auto running = [&] { return app.running(); };
  const quint64 window = app.window();
  auto click = [&](QPoint at) {
    return test::xdotool(display, {"mousemove", "--window", QString::number(window),
                                   QString::number(at.x()), QString::number(at.y())}) &&
           test::xdotool(display, {"click", "1"});
  };

  // Home shows the series' poster once the metadata runtime has imported the folder's files.
  QImage shot;
  QRect series;
  const bool onHome = test::waitUntil(
      [&] {
        shot = test::grabProgramWindow(window);
        series = detailE2eRegion(shot, kDetailE2ePoster);
        return !running() || series.isValid();
      },
      180000);
  test::saveProgramShot(shot, "detail-running-program-home-en");
  ASSERT_TRUE(running()) << log();
  ASSERT_TRUE(onHome) << log();
  // The series tile opens the detail page on season 1: its episodes' thumbnails. While the
  // runtime still places episodes under their seasons the shelf moves, so a click that found no
  // page is tried again on the tile where it is now.
  QRect first;
  bool seasonOne = false;
  for (int attempt = 0; attempt < 12 && !seasonOne && running(); ++attempt) {
    shot = test::grabProgramWindow(window);
    series = detailE2eRegion(shot, kDetailE2ePoster);
    if (series.isValid()) click(series.center());
    seasonOne = test::waitUntil(
        [&] {
          shot = test::grabProgramWindow(window);
          first = detailE2eRegion(shot, kDetailE2eEpisodes[0].colour);
          return !running() || first.isValid();
        },
        15000);
  }
  test::saveProgramShot(shot, "detail-running-program-season1-en");
  ASSERT_TRUE(running()) << log();
  ASSERT_TRUE(seasonOne) << log();

  // The section title above the shelf opens the season menu; its second entry is season 2.
  ASSERT_TRUE(click({first.left() + 30, first.top() - 28}));
  for (int attempt = 0; attempt < 3; ++attempt) {
    test::xdotool(display, {"key", "Down", "Down", "Return"});
    if (test::waitUntil(
            [&] {
              shot = test::grabProgramWindow(window);
              return detailE2eRegion(shot, kDetailE2eEpisodes[4].colour).isValid();
            },
            10000))
      break;
    test::saveProgramShot(shot, QStringLiteral("detail-running-program-menu-%1").arg(attempt));
    click({first.left() + 30, first.top() - 28});
  }
  QRect third = detailE2eRegion(shot, kDetailE2eEpisodes[4].colour);
  test::saveProgramShot(shot, "detail-running-program-season2-en");
  ASSERT_TRUE(third.isValid()) << log();
  EXPECT_FALSE(detailE2eRegion(shot, kDetailE2eEpisodes[0].colour).isValid());
  const QRect card = third;
  EXPECT_LT(detailE2eBarPixels(shot, card, kDetailE2eEpisodes[4].colour), 20)
      << "no progress before it played";

  // Its card plays it in a player window, which saves progress as it goes.
  const qsizetype before = test::xWindowsNamed(display, "Cinderlux").size();
  ASSERT_TRUE(click(card.center()));
  QStringList progress;
  const bool played = test::waitUntil(
      [&] {
        progress = test::programProgress(resource);
        return !running() || (progress.size() == 2 && progress[0].toLongLong() >= 2000);
      },
      180000);
  QList<quint64> all = test::xWindowsNamed(display, "Cinderlux");
  for (quint64 id : all)
    test::saveProgramShot(test::grabProgramWindow(id),
                          QStringLiteral("detail-running-program-playing-%1").arg(id));
  ASSERT_TRUE(running()) << log();
  ASSERT_TRUE(played) << log();
  ASSERT_GT(all.size(), before) << "played in a window of its own";

  // The player window's close box: it stops, saves, and goes; the page is in front again.
  for (quint64 id : all) {
    if (id == window) continue;
    test::xdotool(display, {"windowactivate", "--sync", QString::number(id)});
    test::xdotool(display, {"key", "alt+F4"});
  }
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::xWindowsNamed(display, "Cinderlux").size() == before; }, 60000))
      << log();
  test::xdotool(display, {"windowactivate", "--sync", QString::number(window)});
  const bool shown = test::waitUntil(
      [&] {
        shot = test::grabProgramWindow(window);
        return !running() || detailE2eBarPixels(shot, card, kDetailE2eEpisodes[4].colour) >= 100;
      },
      30000);
  test::saveProgramShot(shot, "detail-running-program-progress-en");
  ASSERT_TRUE(running()) << log();
  EXPECT_TRUE(shown) << "the card of episode 3 shows its progress";

  // Back on Home, continue watching holds episode 3 (its thumbnail) beside the series' poster:
  // Home read its shelves again when the detail page closed.
  const test::Accessible back = test::waitForAccessible(tree, {.name = "Back"});
  ASSERT_FALSE(back.isNull()) << test::accessibleTreeText(tree);
  ASSERT_TRUE(test::clickAccessible(display, back)) << back.describe().toStdString();
  const test::Accessible shelf =
      test::waitForAccessible(tree, {.role = "label", .name = "Continue watching"}, 30000);
  EXPECT_FALSE(shelf.isNull()) << test::accessibleTreeText(tree);
  QRect resumed;
  const bool home = test::waitUntil(
      [&] {
        shot = test::grabProgramWindow(window);
        resumed = detailE2eRegion(shot, kDetailE2eEpisodes[4].colour);
        return !running() || (detailE2eRegion(shot, kDetailE2ePoster).isValid() &&
                              resumed.isValid() && resumed.width() > resumed.height());
      },
      30000);
  test::saveProgramShot(shot, "detail-running-program-home-after-en");
  ASSERT_TRUE(running()) << log();
  EXPECT_TRUE(home) << "continue watching shows episode 3 once the detail page closed";
}

}  // namespace
}  // namespace cdl
