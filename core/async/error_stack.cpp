/*
 * Pairs exception objects with stack texts in one process-wide list, matched by the object's
 * address. Attaching and looking up take the same mutex, so the thread that raised an error and
 * the one that reports it can both use the list.
 */
#include "core/async/error_stack.h"

#include <QMutex>
#include <deque>

namespace cdl {

namespace {

struct Entry {
  std::exception_ptr error;  // keeps the object, and so its address, alive
  const void* address;
  QString stack;
};

// Past this size the oldest entry goes first: attaching a 65th error drops the first one with its
// text.
constexpr size_t kKept = 64;

QMutex& entriesMutex() {
  static QMutex mutex;
  return mutex;
}

std::deque<Entry>& entries() {
  static std::deque<Entry> list;
  return list;
}

const void* addressOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {  // an exception outside std::exception has no object to hand back
    return nullptr;
  }
}

}  // namespace

void attachErrorStack(const std::exception_ptr& error, const QString& stack) {
  if (!error) return;
  const void* address = addressOf(error);
  if (!address) return;
  QMutexLocker lock(&entriesMutex());
  auto& list = entries();
  for (auto& entry : list) {
    // Attaching again to the same object replaces its text but keeps its place in the queue, so it
    // is dropped no later than before.
    if (entry.address == address) {
      entry.stack = stack;
      return;
    }
  }
  list.push_back({error, address, stack});
  while (list.size() > kKept) list.pop_front();
}

std::optional<QString> errorStack(const std::exception& error) {
  QMutexLocker lock(&entriesMutex());
  for (const auto& entry : entries()) {
    if (entry.address == &error) return entry.stack;
  }
  return std::nullopt;
}

}  // namespace cdl
