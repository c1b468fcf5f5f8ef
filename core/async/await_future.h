#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <chrono>
#include <coroutine>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace cdl {

// The awaited future was cancelled without a result (its promise went away unfinished).
class FutureCancelled : public std::runtime_error {
 public:
  FutureCancelled() : std::runtime_error("The awaited work was cancelled") {}
};

// Awaits a future's end (finished or cancelled) and resumes the awaiting coroutine exactly once,
// even if the watcher reports the end twice (seen under load with several futures ending at once).
// Await it as a named local: g++ 12: see docs/ARCHITECTURE.md
class FutureSettled {
 public:
  template <typename T>
  explicit FutureSettled(const QFuture<T>& future) : future_(future) {}
  bool await_ready() const { return future_.isFinished() || future_.isCanceled(); }
  void await_suspend(std::coroutine_handle<> awaiting) {
    auto* watcher = new QFutureWatcher<void>();
    auto pending = std::make_shared<std::coroutine_handle<>>(awaiting);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, pending] {
      watcher->disconnect();
      watcher->deleteLater();
      if (std::coroutine_handle<> handle = std::exchange(*pending, {})) handle.resume();
    });
    watcher->setFuture(future_);
  }
  // Rethrows what the promise was given, as awaiting the future itself does.
  void await_resume() const {
    if (future_.isFinished()) future_.waitForFinished();
  }

 private:
  mutable QFuture<void> future_;
};

// A move-only result has one taker; a copyable one stays for other waiters of the future.
template <typename T>
T takeFutureResult(QFuture<T>& future) {
  if constexpr (std::is_copy_constructible_v<T>) {
    return future.result();
  } else {
    return future.takeResult();
  }
}

// Awaits a future on the caller's thread and gives its result or rethrows its exception; a
// future cancelled without a result throws FutureCancelled. Awaiting it as QFuture<void> keeps
// QCoro from reading a result that is not there.
template <typename T>
QCoro::Task<T> awaitFuture(QFuture<T> future) {
  FutureSettled settled(future);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
  future.waitForFinished();  // rethrows what the promise was given
  if constexpr (std::is_void_v<T>) {
    if (future.isCanceled()) throw FutureCancelled();
  } else {
    if (future.resultCount() == 0) throw FutureCancelled();
    T value = takeFutureResult(future);
    co_return value;  // g++ 12: see docs/ARCHITECTURE.md
  }
}

// True when `done` finished within `limit`; false when the time ran out first. The work itself
// goes on; its late outcome is the caller's to ignore.
QCoro::Task<bool> finishedWithin(QFuture<void> done, std::chrono::milliseconds limit);

}  // namespace cdl
