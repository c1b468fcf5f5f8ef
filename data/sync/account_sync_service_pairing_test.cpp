/*
 * Checks that starting sync in a joined space is refused without a registered device and leaves
 * nothing running, then that it stores consent, starts the timer and completes a cycle once
 * registered.
 */
#include <gtest/gtest.h>

#include "data/remote_access/api_contract.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

TEST(SpaceJoin, SyncStartsInAJoinedSpaceOnlyOnceThisDeviceIsRegistered) {
  test::SpaceEngineFixture f;
  // Consent is removed first, so that enabled() can turn true only through the start under test.
  f.store().remove(f.space, QStringLiteral("meta"), QStringLiteral("consent"));
  int notified = 0;
  QObject::connect(f.engine.get(), &AccountSyncService::changed, [&] { ++notified; });

  try {
    f.engine->startJoinedSpace();
    ADD_FAILURE() << "started unregistered";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "sync_device_required");
  }
  EXPECT_FALSE(f.engine->enabled());
  EXPECT_FALSE(f.engine->timerRunning());
  // The refusal comes before anything is stored, so listeners must hear nothing.
  EXPECT_EQ(notified, 0);

  test::run(f.engine->registerDevice(f.space));
  ASSERT_TRUE(f.engine->localDeviceId());
  f.engine->startJoinedSpace();
  EXPECT_EQ(f.record("meta", "consent"), OrderedJson({{"enabled", true}}));
  EXPECT_TRUE(f.engine->enabled());
  EXPECT_TRUE(f.engine->timerRunning());
  EXPECT_GE(notified, 1);
  // The first cycle runs at once and ends clean.
  ASSERT_TRUE(test::waitUntil([&] { return !f.engine->syncing(); }));
  EXPECT_EQ(f.engine->lastFailure(), std::nullopt);
  EXPECT_GE(f.platform().count("GET", "/v1/spaces/devices"), 1);
}

}  // namespace
}  // namespace cdl
