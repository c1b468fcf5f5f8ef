/*
 * Waits for a future under a time limit: a timer and a watcher race to finish one gate promise,
 * and the coroutine resumes from that gate.
 */
#include "core/async/await_future.h"

#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <algorithm>

namespace cdl {

QCoro::Task<bool> finishedWithin(QFuture<void> done, std::chrono::milliseconds limit) {
  if (done.isFinished()) co_return true;
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  auto settle = [gate] {
    if (!gate->future().isFinished()) gate->finish();
  };
  auto* timer = new QTimer;
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [settle, timer] {
    settle();
    timer->deleteLater();
  });
  timer->start(std::max(limit, std::chrono::milliseconds(0)));
  auto* watcher = new QFutureWatcher<void>;
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [settle, watcher] {
    settle();
    watcher->deleteLater();
  });
  watcher->setFuture(done);
  QPointer<QTimer> pending(timer);
  QFuture<void> gated = gate->future();
  FutureSettled gatedSettled(gated);  // g++ 12: see docs/ARCHITECTURE.md
  co_await gatedSettled;
  // The timer deletes itself after firing, which turns the QPointer null, so a deleted timer is
  // not touched.
  if (pending) pending->deleteLater();
  // Asks the future itself, not which side won.
  co_return done.isFinished();
}

}  // namespace cdl
