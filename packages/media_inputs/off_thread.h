#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace cdl::media {

// Runs blocking file work on the thread pool and resumes on the caller's thread with the result
// or the exception the work threw. Pass a named lambda: GCC 12 destroys a closure that is a
// temporary of the await expression twice.
template <typename F>
auto offThread(F fn) -> QCoro::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<QPromise<R>>();
  QFuture<R> future = promise->future();
  promise->start();
  auto job = std::make_shared<F>(std::move(fn));
  QThreadPool::globalInstance()->start([promise, job]() {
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
  promise.reset();
  co_await QFuture<void>(future);
  future.waitForFinished();  // rethrows what fn threw
  if constexpr (!std::is_void_v<R>) {
    R result = future.result();
    co_return result;
  }
}

}  // namespace cdl::media
