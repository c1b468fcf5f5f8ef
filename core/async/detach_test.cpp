/*
 * Sends a short coroutine through detach(), once to succeed and once to throw, and compares the
 * captured log lines with what each outcome should leave. With no task to await, the end shows
 * only through a flag that a polling event loop watches.
 */
#include "core/async/detach.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <stdexcept>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

QCoro::Task<void> afterATurn(bool fail, bool* ended) {
  // Suspends at least once, so detach() returns before the flag is set.
  co_await QCoro::sleepFor(1ms);
  *ended = true;
  // No suspension lies between the flag and the throw, so the failure is logged before the poll
  // timer can fire again.
  if (fail) throw std::runtime_error("share went away");
}

// Runs the event loop until *ended, which the detached task sets on its last step.
void spinUntil(const bool* ended) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (*ended) loop.quit();
  });
  poll.start(1);
  loop.exec();
}

TEST(Detach, RunsToItsEndAndLogsOnlyAFailureWithItsContext) {
  const struct {
    bool fail;
    QStringList expected;
  } cases[] = {
      {false, {}},
      {true, {QStringLiteral("closing an upload failed: share went away")}},
  };
  cdl::test::startLogCapture({QStringLiteral("closing an upload")});
  for (const auto& c : cases) {
    bool ended = false;
    cdl::detach(afterATurn(c.fail, &ended), QStringLiteral("closing an upload"));
    EXPECT_FALSE(ended);  // nobody holds the task, yet it goes on
    spinUntil(&ended);
    EXPECT_EQ(cdl::test::takeLogLines(), c.expected);
  }
  cdl::test::stopLogCapture();
}

}  // namespace
