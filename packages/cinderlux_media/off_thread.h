#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace cdl::media {

// Runs blocking file work on the thread pool and resumes on the caller's thread with the result
// or the exception the work threw (QtConcurrent alone would wrap it).
template <typename F>
auto offThread(F fn) -> QCoro::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    QFuture<std::exception_ptr> future = QtConcurrent::run([fn = std::move(fn)]() mutable -> std::exception_ptr {
      try {
        fn();
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    });
    const std::exception_ptr error = co_await future;
    if (error) std::rethrow_exception(error);
  } else {
    using Out = std::pair<std::optional<R>, std::exception_ptr>;
    QFuture<Out> future = QtConcurrent::run([fn = std::move(fn)]() mutable -> Out {
      try {
        return Out{fn(), nullptr};
      } catch (...) {
        return Out{std::nullopt, std::current_exception()};
      }
    });
    Out out = co_await future;
    if (out.second) std::rethrow_exception(out.second);
    co_return std::move(*out.first);
  }
}

}  // namespace cdl::media
