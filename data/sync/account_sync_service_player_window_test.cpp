#include <gtest/gtest.h>

#include <QThread>
#include <atomic>

#include "data/sync/sync_cycle_thread.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// A player window's engine over the same files as the main window's: it runs no cycle of its
// own, and what it queues is sent by the main window's engine.
struct PlayerWindowSync : ::testing::Test, test::SpaceEngineFixture {
  sql::Database playerConfiguration = ConfigurationDatabase::openAt(relay.dir.path());
  sql::Database playerLibrary = LibraryDatabase::openIn(relay.dir.path());
  std::unique_ptr<AccountSyncService> player =
      playerWindowEngine(playerConfiguration, playerLibrary);

  ~PlayerWindowSync() { player->dispose(); }
  // A resource bound to the space, as its catalogue knows it.
  void bindResource() {
    addResource("L1", "L1.mkv", "L1.mkv");
    store().put(space, "resource_binding", "L1",
                {{"local_id", "L1"}, {"media_id", "m-L1"}, {"resource_uid", "U-L1"}});
    platform().setCatalogResource(space, "U-L1",
                                  {{"resourceId", "U-L1"},
                                   {"sourceId", "S1"},
                                   {"itemId", "L1.mkv"},
                                   {"generation", "initial"},
                                   {"version", 1}});
  }
  int playbackPosts() {
    int count = 0;
    for (const test::PlatformRequest& request : platform().log())
      count += request.method == "POST" && request.path.startsWith("/v1/data/playback/");
    return count;
  }
};

TEST_F(PlayerWindowSync, ThePlayerWindowQueuesAndTheMainWindowSends) {
  bindResource();
  engine->start();
  ASSERT_TRUE(test::waitUntil([&] { return !engine->syncing(); }));
  platform().clearLog();

  player->start();
  player->beginLocalPlayback("L1", "ls-1");
  player->sampleLocalPlayback("L1", "ls-1", 5'000, 60'000, false, std::nullopt);
  EXPECT_FALSE(player->timerRunning());
  EXPECT_FALSE(player->dataSyncPending());
  EXPECT_FALSE(player->syncing());
  EXPECT_EQ(player->pendingProgressUploads(), 2);

  // Long before the main window's next periodic cycle.
  ASSERT_TRUE(test::waitUntil([&] { return playbackPosts() == 2; }, 10'000));
  ASSERT_TRUE(test::waitUntil([&] { return !engine->syncing(); }));
  EXPECT_EQ(player->pendingProgressUploads(), 0);
}

// No main window (its engine never starts): the player window's own cycles send what it queued,
// on a thread of their own, and stop with the engine.
TEST_F(PlayerWindowSync, WithNoMainWindowThePlayerWindowSendsOffItsUiThread) {
  bindResource();
  player->start();
  player->runCyclesOffThread();
  SyncCycleThread* cycles = player->offThreadCycles();
  ASSERT_NE(cycles, nullptr);
  QThread* ui = QThread::currentThread();
  std::atomic<int> offUi{0};
  std::atomic<int> onUi{0};
  QObject::connect(
      cycles, &SyncCycleThread::cycled, cycles,
      [&, ui] { (QThread::currentThread() == ui ? onUi : offUi) += 1; }, Qt::DirectConnection);
  player->beginLocalPlayback("L1", "ls-1");
  player->sampleLocalPlayback("L1", "ls-1", 5'000, 60'000, false, std::nullopt);
  // The UI engine itself still runs none.
  EXPECT_FALSE(player->timerRunning());
  EXPECT_FALSE(player->syncing());
  ASSERT_TRUE(test::waitUntil([&] { return playbackPosts() == 2; }, 10'000));
  ASSERT_TRUE(test::waitUntil([&] { return player->pendingProgressUploads() == 0; }, 10'000));
  EXPECT_GT(offUi.load(), 0);
  EXPECT_EQ(onUi.load(), 0);
  EXPECT_FALSE(engine->syncing());

  // A second call starts no second thread; dispose ends the one there is.
  player->runCyclesOffThread();
  EXPECT_EQ(player->offThreadCycles(), cycles);
  player->dispose();
  EXPECT_FALSE(cycles->running());
}

}  // namespace
}  // namespace cdl
