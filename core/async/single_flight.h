#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/async/await_future.h"

namespace cdl {

// What a flight leaves behind once it has landed.
enum class FlightCache {
  none,       // nothing: the next request for the key starts a new flight
  successes,  // a successful result, until forget(); a failure is dropped so the next one retries
};

// Concurrent requests for one key share one running task: the first request starts it, later ones
// await the same outcome (its result or its exception). Used on one thread, the owner's. The
// object may go away while a flight runs: the flight still ends and reaches its waiters.
template <typename Key, typename T>
class SingleFlight {
 public:
  using Start = std::function<QCoro::Task<T>()>;

  explicit SingleFlight(FlightCache cache = FlightCache::none) : state_(std::make_shared<State>()) {
    state_->cache = cache;
  }
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The flight for key: the cached or running one, else a new one of start(), which is called at
  // once (before this returns) when a flight starts.
  QFuture<T> flight(const Key& key, const Start& start) {
    auto found = state_->entries.find(key);
    if (found != state_->entries.end()) return found->second.future;
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    const quint64 serial = ++state_->serial;
    state_->entries.emplace(key, Entry{future, serial});
    fly(state_, key, serial, std::move(promise), start);
    return future;
  }

  // Awaits flight(key, start) on the caller's thread.
  QCoro::Task<T> run(const Key& key, const Start& start) { return awaitFuture(flight(key, start)); }

  // The running or cached flight of key, if any.
  std::optional<QFuture<T>> current(const Key& key) const {
    auto found = state_->entries.find(key);
    if (found == state_->entries.end()) return std::nullopt;
    return found->second.future;
  }
  bool has(const Key& key) const { return state_->entries.count(key) > 0; }

  // The cached result of key; nothing while its flight still runs.
  template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
  std::optional<U> cached(const Key& key) const {
    auto found = state_->entries.find(key);
    if (found == state_->entries.end() || !found->second.future.isFinished() ||
        found->second.future.resultCount() == 0) {
      return std::nullopt;
    }
    return found->second.future.result();
  }

  // The next request for key starts afresh; a running flight still reaches those awaiting it.
  void forget(const Key& key) { state_->entries.erase(key); }

 private:
  struct Entry {
    QFuture<T> future;
    quint64 serial;
  };
  struct State {
    FlightCache cache = FlightCache::none;
    std::map<Key, Entry> entries;
    quint64 serial = 0;
  };

  static QCoro::Task<void> fly(std::weak_ptr<State> weak, Key key, quint64 serial,
                               std::shared_ptr<QPromise<T>> promise, Start start) {
    bool succeeded = false;
    try {
      QCoro::Task<T> task = start();
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        T value = co_await std::move(task);
        promise->addResult(std::move(value));
      }
      succeeded = true;
    } catch (...) {
      promise->setException(std::current_exception());
    }
    // The entry goes before the waiters resume, so that one of them asking again starts anew.
    if (auto state = weak.lock()) {
      auto found = state->entries.find(key);
      const bool keep = succeeded && state->cache == FlightCache::successes;
      if (found != state->entries.end() && found->second.serial == serial && !keep)
        state->entries.erase(found);
    }
    promise->finish();
  }

  std::shared_ptr<State> state_;
};

}  // namespace cdl
