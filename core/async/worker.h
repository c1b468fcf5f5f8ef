#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "core/async/await_future.h"

namespace cdl {

// The worker was shut down before (or while) the call ran.
class WorkerClosed : public std::runtime_error {
 public:
  explicit WorkerClosed(const QString& name)
      : std::runtime_error(("Worker " + name + " is closed").toStdString()) {}
};

// A thread with its own event loop. Work is posted as self-contained functions; whatever the
// functions touch belongs to the worker's thread alone. Calls run one at a time, in order.
class Worker {
 public:
  explicit Worker(QString name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const QString& name() const { return name_; }
  bool isRunning() const;
  QThread* thread() { return &thread_; }

  // Runs fn on the worker and resumes the caller on its own thread with the result or the
  // exception fn threw. Throws WorkerClosed when the worker no longer takes work.
  template <typename F>
  auto call(F fn) -> QCoro::Task<std::invoke_result_t<F&>>;

  // Fire and forget; false when the worker no longer takes work.
  bool post(std::function<void()> fn);

  // Runs what is already queued, then stops the thread. Later calls fail with WorkerClosed.
  void shutdown();

 private:
  QString name_;
  QThread thread_;
  QObject* context_ = nullptr;  // lives on thread_
  mutable QMutex mutex_;
  bool closed_ = false;
};

template <typename F>
auto Worker::call(F fn) -> QCoro::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<QPromise<R>>();
  QFuture<R> future = promise->future();
  promise->start();
  auto job = std::make_shared<F>(std::move(fn));
  const bool posted = post([promise, job]() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
      } else {
        promise->addResult((*job)());
      }
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  if (!posted) throw WorkerClosed(name_);
  const QString name = name_;
  promise.reset();  // the posted job holds the only reference now
  // What fn threw comes through; a job dropped unrun cancels the future. No try around the
  // await and no awaited temporary: g++ 12: see docs/ARCHITECTURE.md
  FutureSettled settled(future);
  co_await settled;
  future.waitForFinished();  // rethrows what fn threw
  if constexpr (std::is_void_v<R>) {
    if (future.isCanceled()) throw WorkerClosed(name);
    co_return;
  } else {
    if (future.resultCount() == 0) throw WorkerClosed(name);
    R value = takeFutureResult(future);
    co_return value;
  }
}

}  // namespace cdl
