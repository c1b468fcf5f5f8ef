#include <gtest/gtest.h>

#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// A player window's engine over the same files as the main window's: it runs no cycle of its
// own, and what it queues is sent by the main window's engine.
struct PlayerWindowSync : ::testing::Test, test::SpaceEngineFixture {
  sql::Database playerConfiguration = ConfigurationDatabase::openAt(relay.dir.path());
  sql::Database playerLibrary = LibraryDatabase::openIn(relay.dir.path());
  std::unique_ptr<AccountSyncService> player;

  PlayerWindowSync() {
    AccountSyncOptions options;
    options.origin = relay.platform.origin();
    options.secureStorage = relay.secure;
    options.relayEngine = relay.engine;
    options.runsCycles = false;
    player = std::make_unique<AccountSyncService>(playerConfiguration, playerLibrary,
                                                  AccountSyncService::ExecutorProvider{},
                                                  AccountSyncService::WriterProvider{}, options);
  }
  ~PlayerWindowSync() { player->dispose(); }
  int playbackPosts() {
    int count = 0;
    for (const test::PlatformRequest& request : platform().log())
      count += request.method == "POST" && request.path.startsWith("/v1/data/playback/");
    return count;
  }
};

TEST_F(PlayerWindowSync, ThePlayerWindowQueuesAndTheMainWindowSends) {
  addResource("L1", "L1.mkv", "L1.mkv");
  store().put(space, "resource_binding", "L1",
              {{"local_id", "L1"}, {"media_id", "m-L1"}, {"resource_uid", "U-L1"}});
  platform().setCatalogResource(space, "U-L1",
                                {{"resourceId", "U-L1"},
                                 {"sourceId", "S1"},
                                 {"itemId", "L1.mkv"},
                                 {"generation", "initial"},
                                 {"version", 1}});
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

}  // namespace
}  // namespace cdl
