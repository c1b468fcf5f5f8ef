/*
 * Drives two sessions against a callback that records each requested state, checking that calls
 * follow whether any session plays, not each session's own updates.
 */
#include "capabilities/display/screen_awake_coordinator.h"

#include <gtest/gtest.h>

#include "core/async/await_future.h"
#include "tests/support/test_support.h"

using namespace cdl;

TEST(ScreenAwakeCoordinator, OneCallPerChangeAndARetryAfterAFailure) {
  QList<bool> calls;
  bool fail = false;
  ScreenAwakeCoordinator coordinator([&](bool enabled) -> QCoro::Task<void> {
    // Recorded before the throw, so a failed attempt still appears in the list.
    calls << enabled;
    if (fail) throw std::runtime_error("wake_lock_failed");
    co_return;
  });
  auto settle = [&] { test::run(awaitFuture(coordinator.idle())); };
  auto first = coordinator.session();
  auto second = coordinator.session();
  first->setPlaying(false);  // nothing known yet: applied once
  settle();
  EXPECT_EQ(calls, QList<bool>{false});
  second->setPlaying(false);  // never played, nothing changes
  first->setPlaying(true);
  first->setPlaying(true);
  second->setPlaying(true);
  settle();
  EXPECT_EQ(calls, (QList<bool>{false, true}));
  // The second session still plays, so the combined state stays true and no call is made.
  first->setPlaying(false);
  settle();
  EXPECT_EQ(calls, (QList<bool>{false, true}));
  fail = true;
  // Disposing the last playing session requests false; that call fails, leaving the applied state
  // unknown.
  second->dispose();
  settle();
  EXPECT_EQ(coordinator.applied(), std::nullopt);
  fail = false;
  first->setPlaying(true);
  first->setPlaying(false);  // the set is back where it was, yet the failure is retried
  settle();
  EXPECT_EQ(calls, (QList<bool>{false, true, false, true, false}));
  EXPECT_EQ(coordinator.applied(), false);
}
