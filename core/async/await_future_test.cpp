/*
 * Checks how awaitFuture reports each way a promise can end, and on which thread the caller
 * resumes. The outcome helper turns a result or an exception into a short text, so that one table
 * can cover all the endings.
 */
#include "core/async/await_future.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QThread>
#include <QTimer>
#include <memory>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace {

using cdl::awaitFuture;
using cdl::FutureCancelled;

// Shares its base class with FutureCancelled, so the two catch clauses below tell them apart by
// their exact type.
struct DiskFull : std::runtime_error {
  DiskFull() : std::runtime_error("disk full") {}
};

// How each way of settling a promise reaches the awaiting caller.
enum class Settle { value, exception, dropped, cancelled };

QString outcome(Settle how) {
  auto promise = std::make_shared<QPromise<int>>();
  promise->start();
  QFuture<int> future = promise->future();
  // Settled from the event loop, after the caller has suspended.
  QTimer::singleShot(0, [promise, how]() mutable {
    switch (how) {
      case Settle::value:
        promise->addResult(7);
        promise->finish();
        break;
      case Settle::exception:
        promise->setException(std::make_exception_ptr(DiskFull()));
        promise->finish();
        break;
      case Settle::dropped:
        // Destroys the last owner of an unfinished promise, which cancels its future without a
        // result.
        promise.reset();
        break;
      case Settle::cancelled:
        promise->future().cancel();
        promise->finish();
        break;
    }
  });
  // Leaves the timer's lambda as the only owner. With a second one here, the reset in the dropped
  // case would not destroy the promise and the future would never end.
  promise.reset();
  try {
    return QString::number(cdl::test::run(awaitFuture(future)));
  } catch (const DiskFull&) {
    return QStringLiteral("DiskFull");
  } catch (const FutureCancelled&) {
    return QStringLiteral("cancelled");
  }
}

TEST(AwaitFuture, GivesTheResultOrRethrowsTheExceptionItsPromiseHeld) {
  const struct {
    Settle how;
    const char* expected;
  } cases[] = {
      {Settle::value, "7"},
      {Settle::exception, "DiskFull"},  // the type survives, not a QUnhandledException
      {Settle::dropped, "cancelled"},
      {Settle::cancelled, "cancelled"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.how), QString::fromLatin1(c.expected)) << int(c.how);
}

QCoro::Task<QThread*> resumedOn(QFuture<void> future) {
  co_await awaitFuture(future);
  // Read after the await, so it names the thread that resumed the coroutine.
  co_return QThread::currentThread();
}

TEST(AwaitFuture, ResumesOnTheCallersThreadWhenAnotherThreadFinishes) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  std::unique_ptr<QThread> other(QThread::create([promise] { promise->finish(); }));
  other->start();
  promise.reset();
  EXPECT_EQ(cdl::test::run(resumedOn(future)), QThread::currentThread());
  // Joins the thread before its QThread object is destroyed.
  other->wait();
}

TEST(AwaitFuture, AVoidFutureCancelledWithoutAnExceptionThrows) {
  QFuture<void> future;
  {
    // The promise dies at the end of this block while the future lives on, so here the future has
    // already ended before it is awaited, unlike in outcome.
    QPromise<void> promise;
    promise.start();
    future = promise.future();
  }  // dropped unfinished
  EXPECT_THROW(cdl::test::run(awaitFuture(future)), FutureCancelled);
}

}  // namespace
