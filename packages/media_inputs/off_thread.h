#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/async/await_future.h"

namespace cdl::media {

// Runs blocking file work on the thread pool and resumes on the caller's thread with the result
// or the exception the work threw. Pass a named lambda (g++ 12: see docs/ARCHITECTURE.md).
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
  if constexpr (std::is_void_v<R>) {
    co_await awaitFuture(future);
  } else {
    co_return co_await awaitFuture(future);
  }
}

}  // namespace cdl::media
