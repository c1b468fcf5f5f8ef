#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/async/await_future.h"

namespace cdl {

namespace detail {

template <typename R>
struct PoolCallState {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};

template <typename R>
QCoro::Task<R> awaitPoolCall(QFuture<void> done, std::shared_ptr<PoolCallState<R>> state) {
  FutureSettled doneSettled(done);  // g++ 12: see docs/ARCHITECTURE.md
  co_await doneSettled;
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

}  // namespace detail

// Runs a short blocking job (a file write, opening a database) on Qt's global thread pool and
// resumes the caller on its own thread with the result or the job's own exception. The result
// may be move-only; exceptions keep their type (QtConcurrent would wrap them). The job is
// started at once; only the waiting is a coroutine.
// Inside a coroutine, build the callable and the task as named locals and then co_await the
// task. g++ 12: see docs/ARCHITECTURE.md
template <typename F>
auto runOnPool(F fn) -> QCoro::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::PoolCallState<R>>();
  QFuture<void> done = QtConcurrent::run([state, job = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
      } else {
        state->value.emplace(job());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
  });
  return detail::awaitPoolCall<R>(std::move(done), std::move(state));
}

}  // namespace cdl
