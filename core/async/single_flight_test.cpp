/*
 * Checks how requests for one key share a running task, and what stays behind once it lands. Gates
 * stands in for the work: each started flight waits on a promise that the test settles by hand, so
 * a test decides when and how a flight ends, and the count of starts tells a shared or cached
 * answer from a new flight.
 */
#include "core/async/single_flight.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <memory>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace {

using cdl::FlightCache;
using cdl::SingleFlight;

// Flights whose outcomes the test gives by hand; counts how many were started.
struct Gates {
  int started = 0;
  // Holds the promise of the latest flight only; a test with two flights in the air must copy the
  // earlier one before starting the next.
  std::shared_ptr<QPromise<int>> open;

  SingleFlight<QString, int>::Start start() {
    // Captures this, so the Gates object has to outlive every flight started from it.
    return [this]() { return begin(); };
  }
  QCoro::Task<int> begin() {
    ++started;
    open = std::make_shared<QPromise<int>>();
    open->start();
    QFuture<int> future = open->future();
    co_return co_await cdl::awaitFuture(future);
  }
  void succeed(int value) {
    open->addResult(value);
    open->finish();
  }
  void fail() {
    open->setException(std::make_exception_ptr(std::runtime_error("refused")));
    open->finish();
  }
};

// The outcome of a finished future as text: its value or "refused".
QString outcome(QFuture<int> future) {
  // Runs the event loop until the future is done, which also gives the flight its turn to settle
  // its entry and reach its waiters.
  try {
    return QString::number(cdl::test::run(cdl::awaitFuture(future)));
  } catch (const std::runtime_error& e) {
    return QString::fromUtf8(e.what());
  }
}

TEST(SingleFlight, EachKeyHasAFlightOfItsOwn) {
  Gates gates;
  SingleFlight<QString, int> flights;
  QFuture<int> a = flights.flight(QStringLiteral("a"), gates.start());
  // Starting b replaces gates.open, so a's promise is kept here to be settled later.
  auto gateA = gates.open;
  QFuture<int> b = flights.flight(QStringLiteral("b"), gates.start());
  EXPECT_EQ(gates.started, 2);
  gates.succeed(9);
  EXPECT_EQ(outcome(b), QStringLiteral("9"));
  // With the default policy a landed flight leaves no entry, while a, still in the air, keeps its
  // own.
  EXPECT_FALSE(flights.has(QStringLiteral("b")));
  EXPECT_TRUE(flights.has(QStringLiteral("a")));
  EXPECT_FALSE(a.isFinished());
  gateA->addResult(3);
  gateA->finish();
  EXPECT_EQ(outcome(a), QStringLiteral("3"));
}

TEST(SingleFlight, WaitersOfOneFlightAllSeeItsResultOrItsException) {
  const struct {
    bool fails;
    const char* expected;
  } cases[] = {{false, "5"}, {true, "refused"}};
  for (const auto& c : cases) {
    Gates gates;
    SingleFlight<QString, int> flights;
    QFuture<int> first = flights.flight(QStringLiteral("a"), gates.start());
    QFuture<int> second = flights.flight(QStringLiteral("a"), gates.start());
    // The second request found the entry of the first and never called its start function.
    EXPECT_EQ(gates.started, 1);
    if (c.fails) {
      gates.fail();
    } else {
      gates.succeed(5);
    }
    EXPECT_EQ(outcome(first), QString::fromLatin1(c.expected));
    EXPECT_EQ(outcome(second), QString::fromLatin1(c.expected));
  }
}

// What a request after a landed flight gets, by cache policy and outcome.
TEST(SingleFlight, CachesOnlySuccessesAndOnlyWhenAskedTo) {
  const struct {
    FlightCache cache;
    bool fails;
    int startedAfterSecondRequest;
  } cases[] = {
      {FlightCache::none, false, 2},
      {FlightCache::none, true, 2},
      {FlightCache::successes, false, 1},
      {FlightCache::successes, true, 2},  // a failure is retried
  };
  for (const auto& c : cases) {
    Gates gates;
    SingleFlight<QString, int> flights(c.cache);
    QFuture<int> first = flights.flight(QStringLiteral("a"), gates.start());
    if (c.fails) {
      gates.fail();
    } else {
      gates.succeed(5);
    }
    // Lets the first flight land before the next request; otherwise that request would join the
    // running flight and the count would stay at 1 whatever the policy.
    outcome(first);
    // One start after two requests means the second was served from the cache, so a cached value
    // must exist in just that case.
    EXPECT_EQ(flights.cached(QStringLiteral("a")).has_value(), c.startedAfterSecondRequest == 1);
    flights.flight(QStringLiteral("a"), gates.start());
    EXPECT_EQ(gates.started, c.startedAfterSecondRequest) << int(c.cache) << c.fails;
  }
}

TEST(SingleFlight, AForgottenOrOrphanedFlightStillReachesItsWaiters) {
  Gates gates;
  auto flights = std::make_unique<SingleFlight<QString, int>>(FlightCache::successes);
  QFuture<int> old = flights->flight(QStringLiteral("a"), gates.start());
  auto oldGate = gates.open;
  // Drops the entry but not the flight, so the next request for the same key starts a second one
  // beside it.
  flights->forget(QStringLiteral("a"));
  QFuture<int> fresh = flights->flight(QStringLiteral("a"), gates.start());
  EXPECT_EQ(gates.started, 2);
  // A flight holds the shared state only weakly: it finds the state gone, skips the entry and
  // still finishes its promise.
  flights.reset();  // the owner goes while both fly
  oldGate->addResult(1);
  oldGate->finish();
  // gates.open belongs to the second flight by now, so 2 goes to fresh and 1 to old.
  gates.succeed(2);
  EXPECT_EQ(outcome(old), QStringLiteral("1"));
  EXPECT_EQ(outcome(fresh), QStringLiteral("2"));
}

QCoro::Task<void> refusedAtOnce() {
  throw std::runtime_error("refused");
  // Never reached, but it makes this function a coroutine, so the exception is stored in the task
  // instead of leaving the call itself.
  co_return;
}

TEST(SingleFlight, AStartThatFailsBeforeSuspendingIsAFailedFlight) {
  SingleFlight<int, void> flights(FlightCache::successes);
  const SingleFlight<int, void>::Start start = []() { return refusedAtOnce(); };
  // The flight has failed before run() begins to await it. Its entry is gone even though successes
  // are cached, and the waiter still gets the exception.
  EXPECT_THROW(cdl::test::run(flights.run(0, start)), std::runtime_error);
  EXPECT_FALSE(flights.has(0));
}

}  // namespace
