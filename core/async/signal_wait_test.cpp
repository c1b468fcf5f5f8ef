/*
 * Checks how a wait for a signal ends: by an emission, by its time limit, by the sender's
 * destruction, or at once for a null sender. Small coroutines wait on objectNameChanged, so a test
 * can emit just by setting a new object name, and then run the event loop to collect the answer.
 */
#include "core/async/signal_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

QCoro::Task<bool> signalWaitForName(QObject* sender, std::chrono::milliseconds limit,
                                    bool* resumed) {
  QCoro::Task<bool> waiting = cdl::waitForSignal(sender, &QObject::objectNameChanged, limit);
  const bool emitted = co_await std::move(waiting);
  *resumed = true;
  co_return emitted;
}

// Two emissions in one pass: the wait ends once, from the event loop, and the second emission
// finds nothing of the finished wait to touch.
TEST(SignalWaitTest, EmissionsInOnePassEndTheWaitOnceAndLaterOnesTouchNothing) {
  QObject sender;
  bool resumed = false;
  // The task starts running here and connects to the signal before it suspends, so the emissions
  // below are seen although nobody awaits it yet.
  QCoro::Task<bool> waiting = signalWaitForName(&sender, 60s, &resumed);
  sender.setObjectName(QStringLiteral("a"));
  sender.setObjectName(QStringLiteral("b"));
  // Both emissions have settled the wait by now, but the coroutine may go on only from the event
  // loop.
  EXPECT_FALSE(resumed) << "resumed inside the emission";
  EXPECT_TRUE(cdl::test::run(std::move(waiting)));
  // Extra passes give anything the second emission may have queued a chance to run while the wait
  // is already gone.
  for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();
  sender.setObjectName(QStringLiteral("c"));
  QCoreApplication::processEvents();
}

TEST(SignalWaitTest, TheLimitOrTheSendersEndGiveFalse) {
  QObject sender;
  bool resumed = false;
  // Nothing emits here, so only the 10 ms limit can end the wait.
  EXPECT_FALSE(cdl::test::run(signalWaitForName(&sender, 10ms, &resumed)));
  // The limit's timer ended with the wait: a later emission is no answer to anyone.
  sender.setObjectName(QStringLiteral("late"));
  QCoreApplication::processEvents();

  auto* doomed = new QObject;
  QCoro::Task<bool> waiting = signalWaitForName(doomed, 60s, &resumed);
  // Destruction settles the wait with false before the loop runs, long before the 60 s limit.
  delete doomed;
  EXPECT_FALSE(cdl::test::run(std::move(waiting)));
  EXPECT_FALSE(cdl::test::run(signalWaitForName(nullptr, 60s, &resumed)));
}

QCoro::Task<bool> signalWaitForNameUnlimited(QObject* sender) {
  QCoro::Task<bool> waiting = cdl::waitForSignal(sender, &QObject::objectNameChanged);
  const bool emitted = co_await std::move(waiting);
  co_return emitted;
}

TEST(SignalWaitTest, WithoutALimitTheWaitEndsOnceOnAnEmissionOrWithTheSender) {
  QObject sender;
  QCoro::Task<bool> waiting = signalWaitForNameUnlimited(&sender);
  sender.setObjectName(QStringLiteral("a"));
  sender.setObjectName(QStringLiteral("b"));
  EXPECT_TRUE(cdl::test::run(std::move(waiting)));
  sender.setObjectName(QStringLiteral("c"));
  QCoreApplication::processEvents();

  auto* doomed = new QObject;
  // Without a limit no timer exists, so the sender's destruction is the one thing left that can
  // end this wait.
  QCoro::Task<bool> orphaned = signalWaitForNameUnlimited(doomed);
  delete doomed;
  EXPECT_FALSE(cdl::test::run(std::move(orphaned)));
}

}  // namespace
