// On request (CDL_BIG_SYNC_LIBRARY, as it builds a library of 100 000 items first): the running
// program under Xvfb with that library bound in a space of the fake platform, signed in with sync
// on: one idle sync cycle, then a clip of the library plays for 20 s in a player window, whose
// samples reach the platform through the main window. The stall logs of both processes show no
// stall of their UI threads over 50 ms, each window's from the moment it showed.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "data/configuration/configuration_database.h"
#include "data/sync/sync_store.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/fake_platform.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_session.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kBigSyncVariable[] = "CDL_BIG_SYNC_LIBRARY";
constexpr char kBigSyncDisplay[] = "CDL_BIG_SYNC_DISPLAY";
constexpr char kBigSyncMedia[] = "CDL_BIG_SYNC_MEDIA";
constexpr char kBigSyncTitle[] = "Harbour Lights";
constexpr int kBigSyncItems = 100'000;

TEST(SyncPlayerWindowRunningProgram, ABigSignedInLibraryPlaysWithoutStalls) {
  if (qEnvironmentVariable(kBigSyncVariable).isEmpty())
    GTEST_SKIP() << "set " << kBigSyncVariable << "=1 for the run over 100 000 items";
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::AccessibilityBus::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-big-sync-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  QByteArray out;
  ASSERT_TRUE(test::makeClip(
      media.path() + "/Films/" + QString::fromLatin1(kBigSyncTitle) + " (2020).mkv", 120, &out))
      << out.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("SyncPlayerWindowRunningProgramInner.*"), QString::fromLatin1(kBigSyncDisplay),
      {{QString::fromLatin1(kBigSyncMedia), media.path()}}, 1200000);
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  for (const QString& line : run.log.split(QLatin1Char('\n')))
    if (line.contains(QLatin1String("UI-thread stall")) || line.startsWith(QLatin1String("big sync")))
      std::printf("%s\n", qPrintable(line));
  EXPECT_EQ(run.exitCode, 0) << run.log.right(20000).toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// Every resource of the seeded library bound in the space, its catalogue record and the
// availability already sent, as a finished first upload leaves them; the clip is known to the
// platform, so its samples are mapped.
void bindBigSyncLibrary(LibraryService& library, const QString& space,
                        test::FakePlatform& platform) {
  sql::Database& db = library.repository().library();
  const QString source =
      db.queryText("SELECT source FROM resources ORDER BY id LIMIT 1").value_or(QString());
  ASSERT_FALSE(source.isEmpty());
  sql::Database configuration = test::run(ConfigurationDatabase::open());
  SyncStore store(configuration);
  store.put(space, QStringLiteral("source"), QStringLiteral("S1"),
            OrderedJson{{"source_uid", "S1"}, {"protocol", "local"}});
  store.put(space, QStringLiteral("source_binding"), source,
            OrderedJson{{"local_id", toStd(source)}, {"source_uid", "S1"}, {"root", ""}});
  configuration.execute("ATTACH DATABASE ? AS lib", db.path().toStdString());
  configuration.immediateTransaction([&] {
    configuration.execute(
        "INSERT OR REPLACE INTO account_sync(account,kind,id,data) SELECT ?1,'resource_binding',"
        "id,json_object('local_id',id,'media_id',media_id,'resource_uid','U-'||id) FROM "
        "lib.resources",
        space);
    configuration.execute(
        "INSERT OR REPLACE INTO account_sync(account,kind,id,data) SELECT ?1,'resource',"
        "'U-'||id,json_object('resource_uid','U-'||id,'source_uid','S1','item_id',item,"
        "'generation','initial','name',name,'version',1) FROM lib.resources",
        space);
    configuration.execute(
        "INSERT OR REPLACE INTO account_sync(account,kind,id,data) SELECT ?1,"
        "'availability_observation',e.resource_id,json_object('value',json_array(json_array("
        "e.file_source_id,e.seen,e.available,c.operation_id))||'') FROM lib.evidence e JOIN "
        "lib.scan_clocks c ON c.file_source_id=e.file_source_id",
        space);
  });
  configuration.exec("DETACH DATABASE lib");
  const QString clip =
      db.queryText("SELECT id FROM resources WHERE name LIKE ? LIMIT 1",
                   QString::fromLatin1(kBigSyncTitle) + "%")
          .value_or(QString());
  ASSERT_FALSE(clip.isEmpty());
  const QString item =
      db.queryText("SELECT item FROM resources WHERE id=?", clip).value_or(QString());
  platform.setCatalogResource(space, "U-" + clip,
                              {{"resourceId", toStd("U-" + clip)},
                               {"sourceId", "S1"},
                               {"itemId", toStd(item)},
                               {"generation", "initial"},
                               {"version", 1}});
  configuration.close();
}

// The stall log's lines over 50 ms of a process since `since`, printed; those before it are only
// told.
int bigSyncStallsSince(const QString& output, const QString& role, const QDateTime& since) {
  static const QRegularExpression line(
      QStringLiteral("UI-thread stall of (\\S+) ms at (\\S+ \\S+) \\((\\S+) \\d+\\)"));
  int stalls = 0;
  double longest = 0;
  for (const QString& text : output.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch found = line.match(text);
    if (!found.hasMatch() || found.captured(3) != role) continue;
    const QDateTime began =
        QDateTime::fromString(found.captured(2), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const bool before = !since.isValid() || (began.isValid() && began < since);
    if (!before) {
      ++stalls;
      longest = std::max(longest, found.captured(1).toDouble());
    }
    std::printf("%s%s\n", before ? "(not measured) " : "", qPrintable(text));
  }
  std::printf("big sync: %s window, %d stalls over 50 ms, longest %.1f ms\n", qPrintable(role),
              stalls, longest);
  return stalls;
}

// The program, with what it printed so far (its stall log and its player windows').
class BigSyncSession : public test::ProgramSession {
 public:
  using ProgramSession::ProgramSession;
  QByteArray output() { return program().output(); }
};

TEST(SyncPlayerWindowRunningProgramInner, ABigSignedInLibraryPlaysWithoutStalls) {
  const QString display = qEnvironmentVariable(kBigSyncDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::selectTestServers();
  test::ProgramPlatform platform;
  ASSERT_TRUE(platform.start()) << platform.error().toStdString();
  // The fake answers on this thread while the test waits.
  test::ProgramSyncedSpace synced(*platform);
  const QString& space = synced.space;
  const QList<qint64>& cycles = synced.cycles;
  const QElapsedTimer& clock = synced.clock;
  auto playbackPosts = [&] {
    int count = 0;
    for (const test::PlatformRequest& request : platform->log())
      count += request.method == "POST" && request.path.startsWith("/v1/data/playback/");
    return count;
  };
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kBigSyncMedia) + "/Films",
                           [&](LibraryService& library) {
                             test::addBulkFilms(library, kBigSyncItems);
                             bindBigSyncLibrary(library, space, *platform);
                           });
  std::printf("big sync: library of %d items bound in %lld s\n", kBigSyncItems,
              static_cast<long long>(clock.elapsed() / 1000));

  qputenv("CDL_LOG_UI_STALL", "1");
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  const QString keyring = test::unlockSessionKeyring(bus);
  ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
  auto program = std::make_unique<BigSyncSession>(display, bus);
  BigSyncSession& app = *program;
  const std::string started = app.start();
  ASSERT_TRUE(started.empty()) << started;
  // Measured from when the window showed: the session's tokens moved into the keyring, the first
  // cycle and the first shelves are in it.
  const QDateTime mainMeasured = QDateTime::currentDateTime();
  auto running = [&] { return app.running(); };
  ASSERT_TRUE(test::waitUntil([&] { return !cycles.isEmpty() || !running(); }, 120000))
      << app.log();

  // One idle cycle: a periodic one, the period after the cycle before it, with nothing changed
  // meanwhile.
  auto idleCycle = [&] {
    for (qsizetype i = 1; i < cycles.size(); ++i)
      if (cycles[i] - cycles[i - 1] >= 25000) return true;
    return false;
  };
  ASSERT_TRUE(test::waitUntil([&] { return idleCycle() || !running(); }, 180000)) << app.log();
  ASSERT_TRUE(running()) << app.log();
  std::printf("big sync: idle cycle at %s\n",
              qPrintable(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"))));
  // The idle cycle's steps after the space's answer.
  test::waitUntil([] { return false; }, 5000);

  quint64 playerWindow = 0;
  const std::string playing = app.playFromTile(
      {.name = QString::fromLatin1(kBigSyncTitle), .nameContains = true}, "Play", playerWindow);
  ASSERT_TRUE(playing.empty()) << playing;
  const QDateTime playerShown = QDateTime::currentDateTime();

  // 20 s of playback, whose samples reach the platform.
  ASSERT_TRUE(test::waitUntil([&] { return playbackPosts() > 0 || !running(); }, 120000))
      << app.log();
  const qint64 began = clock.elapsed();
  const int postsAtStart = playbackPosts();
  ASSERT_TRUE(
      test::waitUntil([&] { return clock.elapsed() - began >= 20000 || !running(); }, 60000));
  ASSERT_TRUE(running()) << app.log();
  test::saveProgramShot(test::grabProgramWindow(playerWindow), "big-sync-playing");
  test::xdotool(display, {"windowclose", QString::number(playerWindow)});
  ASSERT_TRUE(test::waitUntil(
      [&] { return !test::xWindowsNamed(display, "Cinderlux").contains(playerWindow); }, 60000));
  // The window's last sample, queued as it closed, goes out through the main window.
  EXPECT_TRUE(test::waitUntil([&] { return playbackPosts() > postsAtStart; }, 30000))
      << "the closing sample did not reach the platform";
  const QString output = QString::fromLocal8Bit(app.output());
  program.reset();

  EXPECT_EQ(bigSyncStallsSince(output, QStringLiteral("main"), mainMeasured), 0)
      << "main window stalls over 50 ms";
  EXPECT_EQ(bigSyncStallsSince(output, QStringLiteral("player"), playerShown), 0)
      << "player window stalls over 50 ms";
}

}  // namespace
}  // namespace cdl
