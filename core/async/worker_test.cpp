/*
 * Checks that calls run on the worker's own thread while results and exceptions come back on the
 * caller's, and that a call meeting a closed worker fails instead of waiting. The worker is closed
 * in two ways, by shutdown(), which first runs what is queued, and by its thread's event loop
 * ending from within a call, which drops what is queued.
 */
#include "core/async/worker.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <atomic>

#include "tests/support/test_support.h"

namespace {

QCoro::Task<int> callTwice(cdl::Worker& worker, QThread** ranOn, QThread** resumedOn) {
  const int a = co_await worker.call([ranOn] {
    *ranOn = QThread::currentThread();
    return 20;
  });
  *resumedOn = QThread::currentThread();
  // Made after the first call has resumed here, so it shows that the caller can go on using the
  // worker: 20 + 22 gives the 42 the test expects.
  const int b = co_await worker.call([] { return 22; });
  co_return a + b;
}

TEST(Worker, RunsOnItsThreadAndResumesTheCaller) {
  cdl::Worker worker(QStringLiteral("test"));
  QThread* ranOn = nullptr;
  QThread* resumedOn = nullptr;
  EXPECT_EQ(cdl::test::run(callTwice(worker, &ranOn, &resumedOn)), 42);
  EXPECT_EQ(ranOn, worker.thread());
  EXPECT_EQ(resumedOn, QThread::currentThread());
}

QCoro::Task<QString> failing(cdl::Worker& worker) {
  try {
    // The body only throws, so the return type is spelled out to make this a call with a result.
    co_await worker.call([]() -> int { throw std::runtime_error("disk full"); });
  } catch (const std::runtime_error& e) {
    co_return QString::fromUtf8(e.what());
  }
  co_return QString();
}

TEST(Worker, ExceptionsReachTheCaller) {
  cdl::Worker worker(QStringLiteral("test"));
  EXPECT_EQ(cdl::test::run(failing(worker)), QStringLiteral("disk full"));
}

QCoro::Task<bool> afterShutdown(cdl::Worker& worker) {
  try {
    // A refused post() turns into WorkerClosed inside the call's coroutine, so it surfaces at this
    // await.
    co_await worker.call([] {});
  } catch (const cdl::WorkerClosed&) {
    co_return true;
  }
  co_return false;
}

TEST(Worker, ShutdownDrainsQueuedWorkThenRefuses) {
  cdl::Worker worker(QStringLiteral("test"));
  std::atomic<int> done{0};
  // The first call holds the thread until shutdown has begun, so the other 49 are still queued
  // when it does (the deadline only keeps a broken shutdown from hanging the test).
  worker.post([&worker, &done] {
    // shutdown() marks the worker closed before it waits for the thread, which is what lets this
    // loop end.
    QDeadlineTimer deadline(30000);
    while (worker.isRunning() && !deadline.hasExpired()) QThread::yieldCurrentThread();
    ++done;
  });
  for (int i = 1; i < 50; ++i) worker.post([&done] { ++done; });
  // Returns only once the thread has ended, so the count can be read right away: 1 holding call
  // and 49 queued ones make 50.
  worker.shutdown();
  EXPECT_EQ(done.load(), 50);
  EXPECT_FALSE(worker.isRunning());
  EXPECT_TRUE(cdl::test::run(afterShutdown(worker)));
}

TEST(Worker, MoveOnlyResults) {
  cdl::Worker worker(QStringLiteral("test"));
  // The worker is passed as a parameter because the coroutine keeps its parameters, while captures
  // would go with the temporary lambda.
  auto value = cdl::test::run([](cdl::Worker& w) -> QCoro::Task<std::unique_ptr<int>> {
    co_return co_await w.call([] { return std::make_unique<int>(7); });
  }(worker));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
}

QCoro::Task<bool> refusedAsClosed(QCoro::Task<int> task) {
  try {
    co_await std::move(task);
  } catch (const cdl::WorkerClosed&) {
    co_return true;
  }
  co_return false;
}

TEST(Worker, CallsQueuedWhenTheThreadEndsOnItsOwnFailInsteadOfWaiting) {
  // Before the worker, which waits for its thread as it goes: the call may still be using them.
  QSemaphore running;
  QSemaphore queued;
  cdl::Worker worker(QStringLiteral("test"));
  auto ending = worker.call([&] {
    running.release();
    // Keeps the thread busy until the second call is queued behind this one.
    queued.tryAcquire(1, 30000);
    // The event loop stops after this call returns, so the second call is never run.
    QThread::currentThread()->exit(1);
    return 1;
  });
  ASSERT_TRUE(running.tryAcquire(1, 30000));
  auto stranded = refusedAsClosed(worker.call([] { return 2; }));
  queued.release();
  // The call that ended the thread still finishes its own promise, so its result arrives as usual.
  EXPECT_EQ(cdl::test::run(std::move(ending)), 1);
  // The queued call was deleted with the worker's context object, which cancels its future and
  // gives WorkerClosed.
  EXPECT_TRUE(cdl::test::run(std::move(stranded)));
  EXPECT_FALSE(worker.isRunning());
  // This one is refused at post(), since the ending thread has marked the worker closed.
  EXPECT_TRUE(cdl::test::run(refusedAsClosed(worker.call([] { return 3; }))));
}

}  // namespace
