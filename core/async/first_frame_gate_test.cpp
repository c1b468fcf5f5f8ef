#include "core/async/first_frame_gate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/async/detach.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

QCoro::Task<void> firstFrameGatePass(bool* passed) {
  QCoro::Task<void> waiting = afterFirstFrame();
  co_await std::move(waiting);
  *passed = true;
}

TEST(FirstFrameGate, OpenWithoutAHoldAndHeldUntilTheFirstFrameOrTheTimeOut) {
  bool free = false;
  detach(firstFrameGatePass(&free), QStringLiteral("gate"));
  EXPECT_TRUE(free);  // nothing held it: it passed without a turn of the loop

  // Held: it waits through turns of the loop until the first frame opens the gate.
  holdUntilFirstFrame(1h);
  bool first = false, second = false;
  detach(firstFrameGatePass(&first), QStringLiteral("gate"));
  detach(firstFrameGatePass(&second), QStringLiteral("gate"));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(first);
  firstFrameShown();
  ASSERT_TRUE(test::waitUntil([&] { return first && second; }));

  // A hold without a first frame ends at its time-out.
  holdUntilFirstFrame(1ms);
  bool late = false;
  detach(firstFrameGatePass(&late), QStringLiteral("gate"));
  EXPECT_FALSE(late);
  ASSERT_TRUE(test::waitUntil([&] { return late; }));
}

}  // namespace
}  // namespace cdl
