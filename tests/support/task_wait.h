/*
 * Waits for a coroutine task by polling a flag through waitUntil, which checks it before handling
 * any event, so an already finished task returns at once. The settling coroutine turns a result or
 * an exception into plain locals of await and then sets the flag; await rethrows or returns from
 * those.
 */
#pragma once

#include <QCoroTask>
#include <exception>
#include <optional>

#include "tests/support/test_support.h"

namespace cdl::test {

// Like run(), but also for a task that already finished with an exception before anyone waited
// (QCoro's waitFor never returns for those).
namespace detail {
template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done) {
  try {
    value->emplace(co_await std::move(task));
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}
// Separate from settle because std::optional<void> cannot exist: normal completion leaves error
// null.
inline QCoro::Task<void> settleVoid(QCoro::Task<void> task, std::exception_ptr* error, bool* done) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}
}  // namespace detail

template <typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = 120000) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto settling = detail::settle(std::move(task), &value, &error, &done);
  if (!waitUntil([&done] { return done; }, timeoutMs)) throw std::runtime_error("task did not finish");
  // Once done is set, a null error means value was filled, so dereferencing it is valid.
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void await(QCoro::Task<void>&& task, int timeoutMs = 120000) {
  std::exception_ptr error;
  bool done = false;
  auto settling = detail::settleVoid(std::move(task), &error, &done);
  if (!waitUntil([&done] { return done; }, timeoutMs)) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
}

}  // namespace cdl::test
