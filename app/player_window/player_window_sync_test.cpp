#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "app/player_window/player_window_entry.h"
#include "data/sync/sync_cycle_thread.h"
#include "platform/channels/window_processes.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// A player window's engine (it runs no cycles) with or without its main window's socket: its
// cycles run on a thread of their own only once nobody else sends what it queues.
struct PlayerWindowSyncChoice : ::testing::Test, test::SpaceEngineFixture {
  sql::Database playerConfiguration = ConfigurationDatabase::openAt(relay.dir.path());
  sql::Database playerLibrary = LibraryDatabase::openIn(relay.dir.path());
  std::unique_ptr<AccountSyncService> player =
      playerWindowEngine(playerConfiguration, playerLibrary);

  ~PlayerWindowSyncChoice() { player->dispose(); }
};

TEST_F(PlayerWindowSyncChoice, WithoutAMainWindowItsCyclesRunOnTheirOwnThread) {
  sendWithoutMainWindow(*player, nullptr);
  ASSERT_NE(player->offThreadCycles(), nullptr);
  EXPECT_TRUE(player->offThreadCycles()->running());
}

TEST_F(PlayerWindowSyncChoice, TheyRunOnTheirOwnThreadOnceTheMainWindowIsGone) {
  QLocalServer owner;
  ASSERT_TRUE(
      owner.listen(QStringLiteral("cdl-sync-choice-%1").arg(QCoreApplication::applicationPid())));
  std::unique_ptr<platform::ChildMultiWindow> window =
      platform::ChildMultiWindow::create(owner.serverName(), 1);
  ASSERT_TRUE(test::waitUntil([&] { return owner.hasPendingConnections(); }));
  QLocalSocket* accepted = owner.nextPendingConnection();
  ASSERT_TRUE(test::waitUntil([&] { return window->ownerConnected(); }));

  sendWithoutMainWindow(*player, window.get());
  EXPECT_EQ(player->offThreadCycles(), nullptr);
  accepted->abort();
  ASSERT_TRUE(test::waitUntil([&] { return player->offThreadCycles() != nullptr; }));
  EXPECT_TRUE(player->offThreadCycles()->running());
}

}  // namespace
}  // namespace cdl
