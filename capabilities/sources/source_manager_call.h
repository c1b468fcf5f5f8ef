#pragma once

// The manager's call wrapper (time limits, failure mapping, application marks), shared by the
// implementation files of the manager and its parts only.

#include "capabilities/sources/source_manager.h"
#include "capabilities/sources/source_manager_texts.h"
#include "core/async/await_future.h"
#include "core/capabilities/plugin_exception.h"

#include <QCoroFuture>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace cdl {

namespace manager_detail {

[[noreturn]] inline void fail(ErrorCode code, ManagerText text, bool retryable = false) {
  throw PluginException(code, managerText(text), retryable);
}

inline bool isCloud(SourceKind kind) {
  return kind == SourceKind::onedrive || kind == SourceKind::dropbox || kind == SourceKind::baidu;
}

inline std::shared_ptr<QPromise<void>> startedPromise() {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  return promise;
}

// The text of a configuration's route JSON, "null" without one: routes are compared by it.
inline QString routeText(const SourceConfig& config) {
  return config.remoteAccess ? QString::fromStdString(config.remoteAccess->toJson().dump())
                             : QStringLiteral("null");
}

// A failure of a call as callers see it: PluginExceptions stay, a refused SMB sign-in becomes
// authRequired, anything else networkUnavailable with the given text.
PluginException mapFailure(std::exception_ptr error, ManagerText fallback, bool retryable);

// The outcome of work that may outlive its caller's time limit.
template <typename T>
struct CallState {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  bool timedOut = false;
  std::shared_ptr<QPromise<void>> signal = startedPromise();
  // Finished only when the work itself has ended, also after a time limit fired.
  std::shared_ptr<QPromise<void>> ended = startedPromise();

  void finish() {
    if (signal) signal->finish();
    signal.reset();
  }
};

// Waits for the state to finish or for the time limit; true when the limit fired first.
template <typename T>
QCoro::Task<bool> waitWithin(std::shared_ptr<CallState<T>> state, qint64 limitMs) {
  QFuture<void> finished = state->signal ? state->signal->future() : QFuture<void>();
  if (!state->signal) co_return state->timedOut;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);  // a limit never fires early
  QObject::connect(&timer, &QTimer::timeout, [state]() {
    if (state->done) return;
    state->timedOut = true;
    state->finish();
  });
  timer.start(static_cast<int>(std::min<qint64>(limitMs, std::numeric_limits<int>::max())));
  FutureSettled finishedSettled(finished);  // g++ 12: see docs/ARCHITECTURE.md
  co_await finishedSettled;
  timer.stop();
  co_return state->timedOut;
}

}  // namespace manager_detail

template <typename T>
struct CallRunner {
  using State = manager_detail::CallState<T>;

  // Runs the body in the runtime's queue and settles the state; nothing is marked.
  static QCoro::Task<void> queued(QPointer<SourceRuntimes> runtimes,
                                  std::shared_ptr<SourceRuntime> runtime, RuntimeBody<T> body,
                                  std::shared_ptr<State> state) {
    try {
      auto running = SourceRuntimes::run(runtimes, runtime, body);
      state->result = co_await std::move(running);
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    state->finish();
    state->ended->finish();
  }

  // A body that does nothing once the caller's time limit has fired.
  static RuntimeBody<T> guarded(std::shared_ptr<State> state, RuntimeBody<T> body) {
    return [state, body](std::shared_ptr<SourceRuntime> rt) -> QCoro::Task<T> {
      if (state->timedOut) manager_detail::fail(ErrorCode::cancelled, ManagerText::RequestTimedOut);
      return body(std::move(rt));
    };
  }

  // The work of one call, left running in the background when the call times out. With
  // markReady, success is recorded when the same revision is still loaded.
  static QCoro::Task<void> work(QPointer<SourceManager> manager, QString instanceId,
                                qint64 revision, RuntimeBody<T> body,
                                std::function<void(T&)> releaseLate, std::shared_ptr<State> state,
                                bool markReady = true) {
    try {
      if (!manager) manager_detail::fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
      auto getting = manager->runtime(instanceId);
      auto runtime = co_await std::move(getting);
      QPointer<SourceRuntimes> runtimes = manager ? manager->runtimes_.get() : nullptr;
      auto running = SourceRuntimes::run(runtimes, runtime, guarded(state, body));
      state->result = co_await std::move(running);
      if (state->timedOut) {
        if (releaseLate) releaseLate(*state->result);
      } else if (markReady && manager && !manager->disposed_) {
        if (const SourceConfig* config = manager->loaded(instanceId);
            config && config->revision == revision)
          manager->markApplication(*config, QStringLiteral("ready"));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    state->finish();
  }
};

template <typename T>
QCoro::Task<T> SourceManager::call(QString instanceId, Body<T> body,
                                   std::function<void(T&)> releaseLate) {
  using manager_detail::fail;
  QPointer self(this);
  // The call's checks share one read of the configuration's version up to the first wait.
  std::optional<VersionHold> hold(std::in_place, *this);
  QCoro::Task<void> loading = load();
  if (!loading.isReady()) {
    hold.reset();
    co_await std::move(loading);
    if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
    hold.emplace(*this);
  } else {
    co_await std::move(loading);  // finished: passes its failure on without waiting
  }
  const SourceConfig config = configFor(instanceId);
  auto state = std::make_shared<manager_detail::CallState<T>>();
  CallRunner<T>::work(self, instanceId, config.revision, body, releaseLate, state);
  hold.reset();
  const bool timedOut =
      co_await manager_detail::waitWithin(state, config.requestTimeoutSeconds * 1000);
  std::optional<PluginException> mapped;
  if (timedOut) {
    mapped.emplace(ErrorCode::timeout, managerText(ManagerText::ConnectionTimedOut), true);
  } else if (state->error) {
    mapped.emplace(manager_detail::mapFailure(state->error, ManagerText::CannotReach, true));
  } else {
    co_return std::move(*state->result);
  }
  const ErrorCode code = mapped->errorCode();
  const bool exempt = code == ErrorCode::invalidInput || code == ErrorCode::cancelled ||
                      code == ErrorCode::disabled || code == ErrorCode::quotaExceeded;
  if (self && !self->disposed_ && config.enabled && !exempt &&
      self->sameRevisionLoaded(instanceId, config.revision))
    self->markApplication(config, QStringLiteral("failed"), mapped->code());
  throw *mapped;
}

}  // namespace cdl
