#pragma once

// The live source objects of one manager: one runtime per instance with its request queue, the
// streams it has handed out, and its disposal once nothing holds it any more.

#include "capabilities/sources/source_manager_texts.h"
#include "capabilities/sources/source_provider_factory.h"
#include "core/async/single_flight.h"
#include "core/capabilities/plugin_exception.h"
#include "data/sources/config/source_credential_broker.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <set>

namespace cdl {

class CloudTokenSessions;

// What disabling or removing an instance would interrupt (live and draining runtimes together).
struct SourceInstanceImpact {
  int openStreams = 0;
  int runningCalls = 0;
  bool operator==(const SourceInstanceImpact&) const = default;
};

// One live instance: its source object and its request queue.
struct SourceRuntime {
  SourceConfig config;
  SourceObject object;
  int running = 0;
  int openStreams = 0;
  bool retired = false;
  bool disposed = false;
  // A retired cloud instance's token session, closed once the object is disposed.
  std::shared_ptr<CloudTokenSession> retiredSession;
  std::deque<std::shared_ptr<QPromise<void>>> waiters;

  static constexpr int kMaxWaiting = 64;
};

// A body of a call: runs with the instance's runtime inside its queue.
template <typename T>
using RuntimeBody = std::function<QCoro::Task<T>(std::shared_ptr<SourceRuntime>)>;

// What the runtimes need from their manager. Every hook is called on the main thread while the
// manager lives.
struct SourceRuntimesHooks {
  SourceProviderFactory factory;
  SourceCredentialBroker* credentials = nullptr;
  CloudTokenSessions* sessions = nullptr;
  // The configuration a source object is made from, with its remote route; throws
  // remoteUnavailable when it has none.
  std::function<SourceConfig(const SourceConfig&)> route;
  // Whether this revision is still the loaded, enabled one of a manager not disposed.
  std::function<bool(const SourceConfig&)> current;
  // Records that this revision has a source object now.
  std::function<void(const SourceConfig&)> initialized;
};

// Main thread only. Retiring takes a runtime out of use at once; its object is disposed when its
// last running call and its last open stream have ended.
class SourceRuntimes : public QObject {
 public:
  explicit SourceRuntimes(SourceRuntimesHooks hooks);
  // Marks every live runtime retired, so that queued calls end as cancelled.
  ~SourceRuntimes() override;

  // The live runtime of an instance, or null.
  std::shared_ptr<SourceRuntime> live(const QString& instanceId) const {
    return runtimes_.value(instanceId);
  }
  // Retired runtimes still held by a call or a stream.
  int retiredCount() const { return static_cast<int>(retired_.size()); }
  // The live runtime for this (checked, routed) configuration, or a new one. Concurrent first
  // calls share one creation; authRequired without usable credentials, cancelled when the
  // revision changed meanwhile (the object made for it is then disposed).
  QCoro::Task<std::shared_ptr<SourceRuntime>> obtain(SourceConfig config);

  // Waits for a slot of the runtime's FIFO queue (at most maxConcurrentRequests run, at most
  // kMaxWaiting wait: quotaExceeded beyond), then runs the body. cancelled once the runtime is
  // retired before its turn. Static so that a call outliving the runtimes still finishes.
  template <typename T>
  static QCoro::Task<T> run(QPointer<SourceRuntimes> owner, std::shared_ptr<SourceRuntime> runtime,
                            RuntimeBody<T> body);

  // Counts the stream as open on the runtime until it is released (once, however often the
  // holder calls release); a retried stream is counted the same way.
  std::shared_ptr<PlayableStream> wrapStream(std::shared_ptr<SourceRuntime> runtime,
                                             std::shared_ptr<PlayableStream> stream);

  // Takes the instance's runtime out of use. A cloud instance's session (when given) stays open
  // for its running calls and open streams and is closed when the object is disposed.
  void retire(const QString& instanceId, std::shared_ptr<CloudTokenSession> session = nullptr);
  // Disposes a retired runtime's object once no call and no stream holds it.
  void cleanup(std::shared_ptr<SourceRuntime> runtime);
  // Disposes every retired runtime that is free now (used when the manager is disposed).
  void cleanupRetired();
  // Source objects whose disposal has not finished; draft tests count theirs here too.
  const std::shared_ptr<int>& pendingDisposals() const { return pendingDisposals_; }

  // Instances with a live runtime.
  QStringList liveIds() const { return runtimes_.keys(); }
  // Live instances whose runtime does not match the fresh list: another revision, another route,
  // disabled or gone.
  QStringList staleFor(const QList<SourceConfig>& fresh) const;
  // Instances of the fresh list whose route differs from their runtime's ("null" without one);
  // includes instances without a runtime that now have a route.
  QStringList reroutedIn(const QList<SourceConfig>& fresh) const;
  // Live instances that run over a remote route (a network change breaks those).
  QStringList routedIds() const;
  SourceInstanceImpact impact(const QString& instanceId) const;

 private:
  using Creations = SingleFlight<QString, std::shared_ptr<SourceRuntime>>;

  QCoro::Task<std::shared_ptr<SourceRuntime>> create(SourceConfig config);

  SourceRuntimesHooks hooks_;
  QHash<QString, std::shared_ptr<SourceRuntime>> runtimes_;
  std::set<std::shared_ptr<SourceRuntime>> retired_;
  Creations creations_;  // by instance id, while an object is being made
  std::shared_ptr<int> pendingDisposals_ = std::make_shared<int>(0);
};

template <typename T>
QCoro::Task<T> SourceRuntimes::run(QPointer<SourceRuntimes> owner,
                                   std::shared_ptr<SourceRuntime> runtime, RuntimeBody<T> body) {
  while (runtime->running >= runtime->config.maxConcurrentRequests && !runtime->retired) {
    if (static_cast<int>(runtime->waiters.size()) >= SourceRuntime::kMaxWaiting)
      throw PluginException(ErrorCode::quotaExceeded, managerText(ManagerText::QueueFull), false);
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    runtime->waiters.push_back(waiter);
    co_await waiter->future();
  }
  if (runtime->retired)
    throw PluginException(ErrorCode::cancelled, managerText(ManagerText::SettingsChanged), false);
  ++runtime->running;
  std::exception_ptr error;
  std::optional<T> result;
  try {
    auto task = body(runtime);
    result = co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  --runtime->running;
  if (!runtime->waiters.empty()) {
    auto next = runtime->waiters.front();
    runtime->waiters.pop_front();
    next->finish();
  }
  if (owner) owner->cleanup(runtime);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace cdl
