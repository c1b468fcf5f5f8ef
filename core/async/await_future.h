#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <stdexcept>
#include <type_traits>

namespace cdl {

// The awaited future was cancelled without a result (its promise went away unfinished).
class FutureCancelled : public std::runtime_error {
 public:
  FutureCancelled() : std::runtime_error("The awaited work was cancelled") {}
};

// Awaits a future on the caller's thread and gives its result or rethrows its exception; a
// future cancelled without a result throws FutureCancelled. Awaiting it as QFuture<void> keeps
// QCoro from reading a result that is not there.
template <typename T>
QCoro::Task<T> awaitFuture(QFuture<T> future) {
  QFuture<void> settled(future);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
  future.waitForFinished();  // rethrows what the promise was given
  if constexpr (std::is_void_v<T>) {
    if (future.isCanceled()) throw FutureCancelled();
  } else {
    if (future.resultCount() == 0) throw FutureCancelled();
    // A move-only result has one taker; a copyable one stays for other waiters of the future.
    if constexpr (std::is_copy_constructible_v<T>) {
      co_return future.result();
    } else {
      co_return future.takeResult();
    }
  }
}

}  // namespace cdl
