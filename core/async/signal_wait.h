#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "core/async/await_future.h"

namespace cdl {

// Completes with true once `sender` emits `signal`, with false when `limit` passes or the sender
// is destroyed first. Resumes the caller from the event loop, never inside the emission. Use it
// instead of qCoro(sender, signal, limit): that one queues a call per emission into its own
// awaiter, so an emission that lands in the same pass of the event loop as the one that resumed
// the caller (two frames in one read, a reply that comes as the limit runs out) runs on an awaiter
// that has already gone. Objects of the caller's thread only.
namespace detail {
template <typename Sender, typename Signal>
QCoro::Task<bool> waitForSignalWithin(Sender* sender, Signal signal,
                                      std::optional<std::chrono::milliseconds> limit) {
  if (!sender) co_return false;
  auto promise = std::make_shared<QPromise<bool>>();
  promise->start();
  QFuture<bool> future = promise->future();
  auto settle = [promise](bool emitted) {
    if (promise->future().isFinished()) return;
    promise->addResult(emitted);
    promise->finish();
  };
  // The connections and the timer end with this object when the wait ends, however it ended.
  auto watch = std::make_unique<QObject>();
  QObject::connect(sender, signal, watch.get(), [settle] { settle(true); });
  QObject::connect(sender, &QObject::destroyed, watch.get(), [settle] { settle(false); });
  if (limit) QTimer::singleShot(*limit, watch.get(), [settle] { settle(false); });
  QCoro::Task<bool> waiting = awaitFuture(future);
  const bool emitted = co_await std::move(waiting);
  co_return emitted;
}
}  // namespace detail

template <typename Sender, typename Signal>
QCoro::Task<bool> waitForSignal(Sender* sender, Signal signal, std::chrono::milliseconds limit) {
  return detail::waitForSignalWithin(sender, signal, limit);
}

// The same without a time limit: false only when the sender is destroyed first.
template <typename Sender, typename Signal>
QCoro::Task<bool> waitForSignal(Sender* sender, Signal signal) {
  return detail::waitForSignalWithin(sender, signal, std::nullopt);
}

}  // namespace cdl
