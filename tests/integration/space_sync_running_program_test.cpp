// The running program under Xvfb with a space session and sync on seeded into its home: a
// two-minute clip of the library plays for 20 s in its player window; the fake platform sees a
// sync cycle right after playback began and then every 30 s, and after the program quit its sync
// store holds the playback session's samples in seq order.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_platform.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kSyncE2eDisplay[] = "CDL_SYNC_E2E_DISPLAY";
constexpr char kSyncE2eMedia[] = "CDL_SYNC_E2E_MEDIA";
constexpr char kSyncE2eTitle[] = "Harbour Lights";

TEST(SpaceSyncRunningProgram, PlaybackIsSampledAndSyncedEveryThirtySeconds) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::AccessibilityBus::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-sync-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  QByteArray out;
  ASSERT_TRUE(test::makeClip(
      media.path() + "/Films/" + QString::fromLatin1(kSyncE2eTitle) + " (2020).mkv", 120, &out))
      << out.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("SpaceSyncRunningProgramInner.*"), QString::fromLatin1(kSyncE2eDisplay),
      {{QString::fromLatin1(kSyncE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// The samples the program's sync store holds, in the order they were taken.
std::vector<OrderedJson> syncE2eSamples() {
  QDirIterator files(QDir::homePath(), {"configuration.sqlite3"}, QDir::Files,
                     QDirIterator::Subdirectories);
  const QString file = files.hasNext() ? files.next() : QString();
  std::vector<OrderedJson> samples;
  for (test::ProgramSyncRecord& record :
       test::programSyncRecords(file, QStringLiteral("unmapped_sample")))
    samples.push_back(std::move(record.data));
  std::stable_sort(samples.begin(), samples.end(), [](const OrderedJson& a, const OrderedJson& b) {
    return a.value("created", OrderedJson()) < b.value("created", OrderedJson());
  });
  return samples;
}

TEST(SpaceSyncRunningProgramInner, PlaysTwentySecondsWithSyncOn) {
  const QString display = qEnvironmentVariable(kSyncE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  // The program and this test work in the test server environment, against the fake.
  test::selectTestServers();
  test::ProgramPlatform platform;
  ASSERT_TRUE(platform.start()) << platform.error().toStdString();
  test::ProgramSyncedSpace synced(*platform);
  const QList<qint64>& cycles = synced.cycles;
  const QElapsedTimer& clock = synced.clock;
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kSyncE2eMedia) + "/Films");

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  const QString keyring = test::unlockSessionKeyring(bus);
  ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
  auto program = std::make_unique<test::RunningProgram>(display);
  test::RunningProgram& app = *program;
  app.useAccessibility(bus);
  ASSERT_TRUE(app.start()) << app.log();
  auto running = [&] { return app.running(); };
  test::ProgramTree tree(bus, app.processId());
  ASSERT_FALSE(tree.isNull()) << app.log();

  // Home: the clip's tile opens its detail page, whose Play opens a player window.
  const test::AccessibleQuery tileQuery{.name = QString::fromLatin1(kSyncE2eTitle),
                                        .nameContains = true};
  test::Accessible tile;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        tile = tree.find(tileQuery);
        return !running() || !tile.isNull();
      },
      180000))
      << tree.text() << app.log();
  ASSERT_FALSE(tile.isNull()) << app.log();
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, tile)) << tile.describe().toStdString();
  const test::AccessibleQuery playQuery{.role = "push button", .name = "Play"};
  test::Accessible play;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        play = tree.find(playQuery);
        return !running() || (!play.isNull() && play.extents().isValid());
      },
      60000))
      << tree.text() << app.log();
  const qsizetype before = test::xWindowsNamed(display, "Cinderlux").size();
  ASSERT_TRUE(test::clickAccessible(display, play)) << play.describe().toStdString();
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
  ASSERT_NE(playerWindow, 0u) << app.log();

  // Playback began when the first sample was stored; 20 s of it follow.
  ASSERT_TRUE(test::waitUntil([&] { return !syncE2eSamples().empty() || !running(); }, 120000))
      << app.log();
  const qint64 began = clock.elapsed();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (qint64 at : cycles)
          if (at >= began - 1000) return true;
        return !running();
      },
      30000))
      << "no cycle after playback began " << app.log();
  for (qint64 at : cycles)
    if (at >= began - 1000) {
      EXPECT_LT(at - began, 5000) << "the first cycle after playback began came late";
      break;
    }
  ASSERT_TRUE(
      test::waitUntil([&] { return clock.elapsed() - began >= 20000 || !running(); }, 60000));
  test::saveProgramShot(test::grabProgramWindow(playerWindow), "space-sync-playing");
  // A periodic cycle 30 s after the first one, before quitting.
  ASSERT_TRUE(test::waitUntil(
      [&] { return (!cycles.isEmpty() && cycles.last() - cycles.first() >= 30000) || !running(); },
      90000))
      << app.log();
  ASSERT_TRUE(running()) << app.log();
  test::xdotool(display, {"windowclose", QString::number(playerWindow)});
  ASSERT_TRUE(test::waitUntil(
      [&] { return !test::xWindowsNamed(display, "Cinderlux").contains(playerWindow); }, 60000));
  program.reset();

  // Every 30 s: no gap between cycles longer than the period and a little.
  QStringList times;
  for (qint64 at : cycles) times << QString::number(at);
  for (qsizetype i = 1; i < cycles.size(); ++i)
    EXPECT_LE(cycles[i] - cycles[i - 1], 31500) << times.join(' ').toStdString();

  // The session's samples, seq 1, 2, ... in the order they were taken, all of one session.
  const std::vector<OrderedJson> samples = syncE2eSamples();
  ASSERT_GE(samples.size(), 2u);
  const auto session = samples.front().value("session_id", std::string());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].value("session_id", std::string()), session);
    EXPECT_EQ(samples[i].value("seq", 0), int(i) + 1) << samples[i].dump();
  }
}

}  // namespace
}  // namespace cdl
