// The running program under Xvfb with openbox, on a local folder of a generated four-episode
// season whose intros a detection batch found beforehand through the real processing services:
// episode 3 plays in its player window, a jump to 0:38 offers "Skip intro" once the intro starts
// at 0:40, and the offer lands at the intro's end. Setting the intro's start from the offer's
// menu is kept: restarted in Traditional Chinese with the dark theme, the offer ("跳過片頭")
// waits for the new start.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_service.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "data/sources/config/source_configuration_service.h"
#include "packages/media_binding/media_processor.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/program_session.h"
#include "tests/support/running_program.h"
#include "tests/support/season_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kSkipE2eDisplay[] = "CDL_SKIP_E2E_DISPLAY";
constexpr char kSkipE2eMedia[] = "CDL_SKIP_E2E_MEDIA";
constexpr char kSkipE2eSeason[] = "Series/Lantern Bay/Season 1";
constexpr char kSkipE2eThird[] = "Lantern.Bay.S01E03.mkv";

TEST(SkipPromptRunningProgram, SkipsEpisodeThreesIntroAndKeepsItsCorrectedStart) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  QTemporaryDir media(test::makeTempDir().path() + "-skip-media");
  QString error;
  const QList<test::SeasonEpisode> season =
      test::writeSeason(media.path() + "/" + kSkipE2eSeason, test::fourEpisodeSeason(), &error);
  ASSERT_EQ(season.size(), 4) << error.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("SkipPromptRunningProgramInner.*"), QString::fromLatin1(kSkipE2eDisplay),
      {{QString::fromLatin1(kSkipE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// The library's reference of each episode, by file name, in name order.
QList<std::pair<ResourceRef, QString>> skipE2eEpisodes(LibraryService& library) {
  QList<std::pair<ResourceRef, QString>> episodes;
  sql::Database& db = library.repository().library();
  const QString rows = db.queryText(
                             "SELECT group_concat(source||char(9)||item||char(9)||name,char(10)) "
                             "FROM (SELECT * FROM resources ORDER BY name)")
                           .value_or(QString());
  for (const QString& row : rows.split('\n', Qt::SkipEmptyParts)) {
    const QStringList parts = row.split('\t');
    if (parts.size() == 3) episodes.append({ResourceRef{parts[0], parts[1]}, parts[2]});
  }
  return episodes;
}

// Finds the intro segments of the season with a detection batch over the library's episodes,
// through the processing service the program builds, on its library and support directory.
// Gives the batch's final status map.
OrderedJson skipE2eDetect(LibraryService& library,
                          const QList<std::pair<ResourceRef, QString>>& episodes) {
  SourceManagerOptions options;
  options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  auto sources = std::make_unique<SourceManager>(options);
  test::run(sources->load());
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  EXPECT_TRUE(processor.available());
  processor.setPollInterval(std::chrono::milliseconds(20));
  auto service = std::make_unique<MediaProcessingService>(
      LibraryDatabase::openPath(library.repository().databasePath()),
      &MediaProcessingService::defaultRoot, sources.get(), &sources->switches(), &library.writer(),
      &processor);
  SeasonSkipService* store = SeasonSkipService::of(*service);
  const OrderedJson started = test::run(store->start(episodes));
  const QString id = QString::fromStdString(started.value("task_id", std::string()));
  auto status = [&] {
    const std::optional<OrderedJson> now = store->task(id);
    return now ? now->value("status", std::string()) : std::string("none");
  };
  // Four 4-minute episodes, each heard in full (its first half for the intro, the rest for the
  // outro): seconds here.
  test::waitUntil([&] { return status() != "running"; }, 240000);
  const OrderedJson done = store->task(id).value_or(OrderedJson());
  service->dispose();
  service.reset();
  test::run(sources->dispose());
  return done;
}

// The stored segments of a resource, from the file the program reads.
QJsonArray skipE2eSegments(const QString& root, const ResourceRef& ref) {
  QFile file(root + "/skip_segments/" + SeasonSkipService::key(ref) + ".json");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object().value("segments").toArray();
}

QJsonObject skipE2eIntro(const QJsonArray& segments) {
  for (const QJsonValue& segment : segments)
    if (segment.toObject().value("kind").toString() == QLatin1String("intro"))
      return segment.toObject();
  return {};
}

// The program on the display, with episode 3 playing in its player window.
class SkipE2eSession : public test::ProgramSession {
 public:
  using ProgramSession::ProgramSession;

  const test::Accessible& player() const { return player_; }
  quint64 playerWindow() const { return playerWindow_; }

  // Starts the program and plays the episode from its tile on Home (the fake TMDB knows no such
  // series, so Home lists the episodes by their file names), through the detail page's Play
  // (named `play` in the program's language) when the tile opens it. Empty on success, else why.
  std::string open(const QString& tileName, const QString& play) {
    if (std::string why = start(); !why.empty()) return why;
    if (std::string why = playFromTile({.role = "push button", .name = tileName}, play,
                                       playerWindow_);
        !why.empty())
      return why;
    QProcess pidOf;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display());
    pidOf.setProcessEnvironment(env);
    pidOf.start("xdotool", {"getwindowpid", QString::number(playerWindow_)});
    pidOf.waitForFinished(10000);
    const qint64 pid = QString::fromLatin1(pidOf.readAllStandardOutput()).trimmed().toLongLong();
    if (pid <= 0) return "no process of the player window";
    player_ = test::accessibleApplication(bus(), pid);
    if (player_.isNull()) return "no accessible player window\n" + log();
    // Playing: the time label counts.
    const bool playing = test::waitUntil(
        [&] {
          return !running() || test::playerClockSeconds(player_, QStringLiteral("4:00")) >= 1;
        },
        120000);
    if (!playing)
      return "it does not play\n" + test::accessibleTreeText(player_, 800, false) + log();
    return {};
  }

  // Ctrl+T, the time, Enter: the jump-to-time box (its field named by its title) seeks there.
  // On a busy machine a key can go astray: the field must read the time before Enter, and the
  // clock must then read it, else the jump is made again. Empty when it landed, else what each
  // try saw.
  std::string jumpTo(const QString& time, const QString& title) {
    const QStringList parts = time.split(QLatin1Char(':'));
    const int target = parts.value(0).toInt() * 60 + parts.value(1).toInt();
    std::string tries;
    for (int attempt = 0; attempt < 3 && running(); ++attempt) {
      test::xdotool(display(), {"windowactivate", "--sync", QString::number(playerWindow_)});
      if (!test::pressKeys(display(), {"ctrl+t"})) return "no keys";
      test::Accessible input;
      test::waitUntil(
          [&] {
            input = test::findAccessible(player_, {.role = "text", .name = title});
            return !input.isNull() && input.has(test::AccessibleState::focused);
          },
          10000);
      if (input.isNull()) {
        tries += "no box; ";
        continue;
      }
      if (!test::pressKeys(display(), {"ctrl+a", "BackSpace"}) || !test::typeText(display(), time))
        return "no keys";
      if (!test::waitUntil([&] { return input.text() == time; }, 10000)) {
        tries += "the box read \"" + input.text().toStdString() + "\"; ";
        test::pressKeys(display(), {"Escape"});
        test::waitUntil(
            [&] { return test::findAccessible(player_, {.role = "text", .name = title}).isNull(); },
            10000);
        continue;
      }
      if (!test::pressKeys(display(), {"Return"})) return "no keys";
      // The box goes once it took the time.
      if (!test::waitUntil(
              [&] {
                return test::findAccessible(player_, {.role = "text", .name = title}).isNull();
              },
              10000)) {
        tries += "the box stayed; ";
        continue;
      }
      int now = -1;
      const bool there = test::waitUntil(
          [&] {
            now = test::playerClockSeconds(player_, QStringLiteral("4:00"));
            return !running() || (now >= target - 1 && now <= target + 4);
          },
          30000);
      if (there) return {};
      tries += "the clock read " + std::to_string(now) + " s; ";
    }
    return "no jump to " + time.toStdString() + ": " + tries + "\n" + log();
  }

  // Space in the player window, until its control bar offers `play` (named in the program's
  // language): paused, so that a position holds however slow the machine is. Empty when paused.
  std::string pause(const QString& play) {
    for (int attempt = 0; attempt < 3 && running(); ++attempt) {
      test::xdotool(display(), {"windowactivate", "--sync", QString::number(playerWindow_)});
      if (!test::pressKeys(display(), {"space"})) return "no keys";
      if (!test::waitForAccessible(
               player_, {.role = "push button", .name = play, .showingOnly = false}, 15000)
               .isNull())
        return {};
    }
    return "not paused\n" + test::accessibleTreeText(player_, 800, false) + log();
  }

  // Clicks a part of the skip offer as a user does: the pointer moving over the video shows the
  // controls, which lift the offer above the control bar, and the click goes where the part is
  // then. Tried again (the controls hide 2 s after the pointer stopped) until `done`.
  bool clickOffer(const test::AccessibleQuery& part, const std::function<bool()>& done) {
    const QRect frame = test::xWindowGeometry(display(), playerWindow_);
    for (int attempt = 0; attempt < 6 && running(); ++attempt) {
      test::xdotool(display(), {"mousemove", "--window", QString::number(playerWindow_),
                                QString::number(frame.width() / 2 + attempt),
                                QString::number(frame.height() / 3)});
      test::waitForAccessible(player_, {.name = "Playback controls"}, 5000);
      const test::Accessible target = test::findAccessible(player_, part);
      QRect last;
      const bool still = !target.isNull() && test::waitUntil(
                                                 [&] {
                                                   const QRect now = target.extents();
                                                   const bool same = now.isValid() && now == last;
                                                   last = now;
                                                   return same;
                                                 },
                                                 3000);
      if (!still) continue;
      test::xdotool(display(), {"mousemove", QString::number(last.center().x()),
                                QString::number(last.center().y()), "click", "1"});
      if (test::waitUntil(done, 8000)) return true;
    }
    return false;
  }

  // The skip offer's button with that name, once showing; null when it did not show in time.
  test::Accessible waitForOffer(const QString& name, int timeoutMs = 60000) {
    return test::waitForAccessible(player_, {.role = "push button", .name = name}, timeoutMs);
  }

 private:
  test::Accessible player_;
  quint64 playerWindow_ = 0;
};

// What is wrong with the offer's place in a grab of the player window: it must sit in the
// bottom right quarter, drawn dark behind its light text. Empty when it is right.
QString skipE2eDrawFaults(const QImage& shot, const QRect& window, const QRect& offer) {
  const QRect box = offer.translated(-window.topLeft());
  if (!shot.rect().contains(box))
    return QStringLiteral("the offer %1,%2 %3x%4 is outside the window")
        .arg(box.x())
        .arg(box.y())
        .arg(box.width())
        .arg(box.height());
  QString faults;
  if (box.center().x() < shot.width() / 2 || box.center().y() < shot.height() / 2)
    faults += QStringLiteral("the offer is not in the bottom right quarter; ");
  if (shot.width() - box.right() > shot.width() / 6)
    faults += QStringLiteral("the offer is far from the right edge; ");
  int dark = 0, light = 0, all = 0;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const int grey = qGray(shot.pixel(x, y));
      ++all;
      dark += grey < 48 ? 1 : 0;
      light += grey > 200 ? 1 : 0;
    }
  }
  if (dark < all / 2)
    faults += QStringLiteral("the offer's box is not dark (%1 of %2); ").arg(dark).arg(all);
  if (light < 20) faults += QStringLiteral("no light text on the offer; ");
  return faults;
}

TEST(SkipPromptRunningProgramInner, SkipsEpisodeThreesIntroAndKeepsItsCorrectedStart) {
  const QString display = qEnvironmentVariable(kSkipE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::TestCa ca;
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  test::FakeHttpsServer tmdb(ca);
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::fakeTmdbAnswer);
  qputenv("CDL_TEST_TMDB_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()).toUtf8());
  qputenv("CDL_TEST_EXTRA_CA_FILE", ca.caFile().toUtf8());

  // The season in a local folder source, scanned; then its intros found on the program's files,
  // before the program runs, so that one process at a time writes the library.
  test::seedProgramLibrary(QStringLiteral("series"), QStringLiteral("Series"),
                           qEnvironmentVariable(kSkipE2eMedia) + "/Series");
  QList<std::pair<ResourceRef, QString>> episodes;
  OrderedJson batch;
  {
    auto library = test::run(LibraryService::open(LibraryService::OpenOptions{}));
    episodes = skipE2eEpisodes(*library);
    if (episodes.size() == 4) batch = skipE2eDetect(*library, episodes);
    library->close();
  }
  ASSERT_EQ(episodes.size(), 4);
  EXPECT_EQ(batch.value("status", std::string()), "succeeded") << batch.dump();
  EXPECT_EQ(batch.value("completed_episodes", 0), 4) << batch.dump();
  const QString root = test::run(MediaProcessingService::defaultRoot()).value_or(QString());
  ASSERT_FALSE(root.isEmpty());
  for (const auto& [ref, name] : episodes) {
    EXPECT_TRUE(QFileInfo::exists(root + "/skip_segments/" + SeasonSkipService::key(ref) + ".json"))
        << name.toStdString() << " " << ref.instance.toStdString() << " " << ref.id.toStdString();
  }
  const ResourceRef third = episodes[2].first;
  ASSERT_EQ(episodes[2].second, QLatin1String(kSkipE2eThird));
  const QJsonObject detected = skipE2eIntro(skipE2eSegments(root, third));
  ASSERT_FALSE(detected.isEmpty())
      << QJsonDocument(skipE2eSegments(root, third)).toJson().toStdString();
  const qint64 introStart = detected.value("start_ms").toInteger();
  const qint64 introEnd = detected.value("end_ms").toInteger();
  EXPECT_NEAR(double(introStart), 40000, 1500);
  EXPECT_NEAR(double(introEnd), 60000, 4000);

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();

  qint64 correctedStart = 0;
  {
    // English, light: the offer at 0:40, its click at the intro's end; then the start is set
    // from its menu.
    SCOPED_TRACE("en-light");
    test::saveProgramAppearance("en", "light");
    SkipE2eSession session(display, bus);
    const std::string opened = session.open(QString::fromLatin1(kSkipE2eThird), "Play");
    ASSERT_TRUE(opened.empty()) << opened;
    {
      const std::string jumped = session.jumpTo("0:38", "Jump to time");
      ASSERT_TRUE(jumped.empty()) << jumped;
    }
    int position = -1;
    test::Accessible offer;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          offer =
              test::findAccessible(session.player(), {.role = "push button", .name = "Skip intro"});
          position = test::playerClockSeconds(session.player(), QStringLiteral("4:00"));
          return !session.running() || !offer.isNull();
        },
        90000))
        << test::accessibleTreeText(session.player()) << session.log();
    ASSERT_FALSE(offer.isNull()) << session.log();
    // Shown from the intro's start, not before.
    EXPECT_GE(position, introStart / 1000 - 1);
    EXPECT_LE(position, introStart / 1000 + 8);
    // Paused from here on: the skip's landing and the menu's start are then read where they are,
    // however slowly the machine answers.
    {
      const std::string paused = session.pause("Play");
      ASSERT_TRUE(paused.empty()) << paused;
    }
    offer = session.waitForOffer("Skip intro");
    ASSERT_FALSE(offer.isNull()) << test::accessibleTreeText(session.player(), 800, false);
    const QRect window = test::xWindowGeometry(display, session.playerWindow());
    QImage shot = test::grabProgramWindow(session.playerWindow());
    test::saveProgramShot(shot, "skip-prompt-en-light");
    EXPECT_TRUE(skipE2eDrawFaults(shot, window, offer.extents()).isEmpty())
        << skipE2eDrawFaults(shot, window, offer.extents()).toStdString();
    const test::Accessible menu = test::findAccessible(
        session.player(), {.role = "push button", .name = "Adjust skip interval"});
    EXPECT_FALSE(menu.isNull()) << test::accessibleTreeText(session.player());

    int landed = -1;
    EXPECT_TRUE(session.clickOffer({.role = "push button", .name = "Skip intro"}, [&] {
      landed = test::playerClockSeconds(session.player(), QStringLiteral("4:00"));
      return landed >= introEnd / 1000 - 1;
    })) << landed;
    EXPECT_LE(landed, introEnd / 1000 + 4) << "lands at the intro's end";
    test::saveProgramShot(test::grabProgramWindow(session.playerWindow()),
                          "skip-prompt-en-light-skipped");
    // Past the intro the offer goes.
    EXPECT_TRUE(test::waitUntil(
        [&] {
          return test::findAccessible(session.player(),
                                      {.role = "push button", .name = "Skip intro"})
              .isNull();
        },
        30000));

    // Still paused, back inside the intro: its start set there from the offer's menu.
    {
      const std::string jumped = session.jumpTo("0:48", "Jump to time");
      ASSERT_TRUE(jumped.empty()) << jumped;
    }
    const int paused = test::playerClockSeconds(session.player(), QStringLiteral("4:00"));
    ASSERT_GE(paused * 1000, introStart);
    ASSERT_LT(paused * 1000, introEnd - 1000);
    offer = session.waitForOffer("Skip intro");
    ASSERT_FALSE(offer.isNull()) << test::accessibleTreeText(session.player(), 800, false);
    // The menu is a popup, which Qt keeps out of the application's accessible children: it is
    // seen opened by its button being held down, and its first entry ("Set start to current
    // position") is taken with the keyboard.
    const test::AccessibleQuery adjust{.role = "push button", .name = "Adjust skip interval"};
    ASSERT_TRUE(session.clickOffer(adjust, [&] {
      const test::Accessible button = test::findAccessible(session.player(), adjust);
      return !button.isNull() && button.states().contains(QStringLiteral("pressed"));
    })) << test::accessibleTreeText(session.player(), 800, false);
    // The whole screen: the popup reaches past the player window.
    test::saveProgramShot(test::grabProgramWindow(0), "skip-prompt-en-light-menu");
    ASSERT_TRUE(test::pressKeys(display, {"Down"}));
    ASSERT_TRUE(test::pressKeys(display, {"Return"}));
    QJsonObject corrected;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          corrected = skipE2eIntro(skipE2eSegments(root, third));
          return corrected.value("corrected").toBool();
        },
        30000))
        << QJsonDocument(skipE2eSegments(root, third)).toJson().toStdString();
    correctedStart = corrected.value("start_ms").toInteger();
    // Where it was paused (the label and the offer may read the position a moment apart).
    EXPECT_NEAR(double(correctedStart), paused * 1000.0 + 500, 1500) << paused;
    EXPECT_EQ(corrected.value("end_ms").toInteger(), introEnd);
  }

  {
    // Restarted in Traditional Chinese, dark: the corrected start holds; played from six
    // seconds before it (past the detected start), the offer waits for it.
    SCOPED_TRACE("zh-Hant-dark");
    test::saveProgramAppearance("zh-Hant", "dark");
    SkipE2eSession session(display, bus);
    const std::string opened = session.open(QString::fromLatin1(kSkipE2eThird), "播放");
    ASSERT_TRUE(opened.empty()) << opened;
    const qint64 from = correctedStart / 1000 - 6;
    ASSERT_GT(from * 1000, introStart);
    // Paused there first: past the detected start and before the corrected one, no offer.
    {
      const std::string paused = session.pause(QStringLiteral("播放"));
      ASSERT_TRUE(paused.empty()) << paused;
      const std::string jumped = session.jumpTo(
          QStringLiteral("0:%1").arg(from, 2, 10, QLatin1Char('0')), QStringLiteral("跳到時間"));
      ASSERT_TRUE(jumped.empty()) << jumped;
    }
    const qint64 startSecond = correctedStart / 1000;
    // The offer follows a position at once; a moment paused where it must not be shows none.
    test::Accessible offer;
    test::waitUntil(
        [&] {
          offer =
              test::findAccessible(session.player(), {.role = "push button", .name = "跳過片頭"});
          return !offer.isNull();
        },
        1500);
    EXPECT_TRUE(offer.isNull()) << "offered while paused at "
                                << test::playerClockSeconds(session.player(),
                                                            QStringLiteral("4:00"))
                                << " s, before " << correctedStart << " ms";
    // Still paused, a second past the corrected start: offered there (positions hold however
    // slowly the machine answers).
    {
      const std::string jumped =
          session.jumpTo(QStringLiteral("0:%1").arg(startSecond + 1, 2, 10, QLatin1Char('0')),
                         QStringLiteral("跳到時間"));
      ASSERT_TRUE(jumped.empty()) << jumped;
    }
    offer = session.waitForOffer(QStringLiteral("跳過片頭"));
    const int position = test::playerClockSeconds(session.player(), QStringLiteral("4:00"));
    ASSERT_FALSE(offer.isNull()) << "at " << position << " s\n"
                                 << test::accessibleTreeText(session.player(), 800, false)
                                 << session.log();
    EXPECT_GE(position, startSecond);
    const QRect window = test::xWindowGeometry(display, session.playerWindow());
    const QImage shot = test::grabProgramWindow(session.playerWindow());
    test::saveProgramShot(shot, "skip-prompt-zh-Hant-dark");
    EXPECT_TRUE(skipE2eDrawFaults(shot, window, offer.extents()).isEmpty())
        << skipE2eDrawFaults(shot, window, offer.extents()).toStdString();
    EXPECT_FALSE(test::findAccessible(session.player(), {.name = "調整跳過區間"}).isNull())
        << test::accessibleTreeText(session.player());
  }
  const QJsonObject kept = skipE2eIntro(skipE2eSegments(root, third));
  EXPECT_TRUE(kept.value("corrected").toBool());
  EXPECT_EQ(kept.value("start_ms").toInteger(), correctedStart);
}

}  // namespace
}  // namespace cdl
