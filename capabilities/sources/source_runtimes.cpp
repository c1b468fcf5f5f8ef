/*
 * Makes one source object per instance on demand, counts what holds it, and disposes it after
 * retirement. obtain() hands out the live runtime or joins a creation in progress; create() checks
 * credentials, awaits the secret and any cloud session, and keeps the object only if its
 * configuration is still current. Running calls and open streams are counted on the runtime, and
 * the end of either leads to cleanup(), which does nothing until the runtime is retired and both
 * counts are zero. Retired runtimes move from runtimes_ to retired_, so a new one for the same id
 * can exist while the old one drains.
 */
#include "capabilities/sources/source_runtimes.h"

#include "capabilities/sources/cloud_token_sessions.h"
#include "capabilities/sources/source_manager_call.h"
#include "core/async/detach.h"

namespace cdl {

using manager_detail::fail;
using manager_detail::isCloud;
using manager_detail::routeText;

namespace {

// Counted as pending until the disposal has ended, failed or not.
QCoro::Task<void> disposeCounted(SourceObject object, std::shared_ptr<int> pending) {
  ++*pending;
  // Kept until the count has dropped, so that a failed disposal does not stay pending and still
  // reaches whoever awaits the task.
  std::exception_ptr error;
  auto task = object->dispose();
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  --*pending;
  if (error) std::rethrow_exception(error);
}

// Releases the wrapped stream, then gives back its count on the runtime even when the release
// threw. `counted` is shared by the copies of the release callback, so a second release reaches
// the inner stream again but lowers openStreams only once. The owner is held weakly: a stream
// released after the SourceRuntimes is gone still corrects the count, without a cleanup.
QCoro::Task<void> releaseCounted(QPointer<SourceRuntimes> owner,
                                 std::shared_ptr<SourceRuntime> runtime,
                                 std::shared_ptr<PlayableStream> inner,
                                 std::shared_ptr<bool> counted) {
  std::exception_ptr error;
  try {
    auto task = inner->release();
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (*counted) {
    *counted = false;
    --runtime->openStreams;
    if (owner) owner->cleanup(runtime);
  }
  if (error) std::rethrow_exception(error);
}

QCoro::Task<std::shared_ptr<PlayableStream>> retryInner(
    std::shared_ptr<PlayableStream> inner,
    std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<PlayableStream>)> wrap) {
  auto task = inner->retry();
  auto replacement = co_await std::move(task);
  if (!replacement) co_return std::shared_ptr<PlayableStream>();
  co_return wrap(replacement);
}

}  // namespace

SourceRuntimes::SourceRuntimes(SourceRuntimesHooks hooks) : hooks_(std::move(hooks)) {}

SourceRuntimes::~SourceRuntimes() {
  for (auto& runtime : runtimes_) runtime->retired = true;
}

// ---- creation -----------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<SourceRuntime>> SourceRuntimes::obtain(SourceConfig config) {
  if (auto live = runtimes_.value(config.id)) co_return live;
  const Creations::Start start = [this, config]() { return create(config); };
  auto creating = creations_.run(config.id, start);
  co_return co_await std::move(creating);
}

QCoro::Task<std::shared_ptr<SourceRuntime>> SourceRuntimes::create(SourceConfig config) {
  // The awaits below may outlast this object, so `self` is tested before members are used again.
  QPointer self(this);
  const SourceCredentialStatus status = hooks_.credentials->status(config);
  if (status.authorization == SourceAuthorization::expired ||
      status.authorization == SourceAuthorization::missing)
    throw PluginException(ErrorCode::authRequired, status.label(), false);
  Json json = config.toJson();
  // The source object gets a copy without the bookmark and with the route applied, while the
  // runtime keeps `config` as passed in, which is what staleFor() and reroutedIn() compare later.
  json["bookmark"] = nullptr;
  SourceConfig handed =
      hooks_.route(SourceConfig::fromJson(json).copyWith({.hasSecret = config.hasSecret}));
  const std::optional<QString> read = co_await hooks_.credentials->readForHost(config);
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const QString secret = read.value_or(QString());
  // A recorded secret that cannot be read is an error even for a kind that works without one; a
  // kind that requires one also refuses an empty value.
  if ((config.hasSecret && !read) || (source_kind::requiresSecret(config.kind) && secret.isEmpty()))
    fail(ErrorCode::authRequired, ManagerText::CredentialsUnavailable);
  std::shared_ptr<CloudTokenSession> session;
  if (isCloud(config.kind)) {
    session = co_await hooks_.sessions->session(config);
    if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  }
  SourceObject object = hooks_.factory(handed, secret, session, session == nullptr);
  // The configuration may have been edited, disabled or removed during the awaits; an outdated
  // object must not enter runtimes_.
  if (hooks_.current(config)) {
    auto runtime = std::make_shared<SourceRuntime>();
    runtime->config = config;
    runtime->object = object;
    runtimes_.insert(config.id, runtime);
    hooks_.initialized(config);
    co_return runtime;
  }
  // This object never entered runtimes_, so no retirement would dispose it; that has to happen
  // here before the call ends as cancelled.
  auto disposing = object->dispose();
  co_await std::move(disposing);
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
}

// ---- streams ------------------------------------------------------------------------------------

std::shared_ptr<PlayableStream> SourceRuntimes::wrapStream(std::shared_ptr<SourceRuntime> runtime,
                                                           std::shared_ptr<PlayableStream> stream) {
  ++runtime->openStreams;
  QPointer<SourceRuntimes> self(this);
  auto counted = std::make_shared<bool>(true);
  PlayableStream::ReleaseCallback release = [self, runtime, stream, counted]() {
    return releaseCounted(self, runtime, stream, counted);
  };
  PlayableStream::RetryCallback retry;
  if (stream->canRetry()) {
    retry = [self, runtime, stream]() -> QCoro::Task<std::shared_ptr<PlayableStream>> {
      std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<PlayableStream>)> wrap =
          [self, runtime](
              std::shared_ptr<PlayableStream> replacement) -> std::shared_ptr<PlayableStream> {
        if (!self) return replacement;
        // The replacement adds a count of its own; the stream it replaces keeps its count until it
        // is released.
        return self->wrapStream(runtime, replacement);
      };
      return retryInner(stream, wrap);
    };
  }
  return PlayableStream::create(stream->uri(), retry, release);
}

// ---- retirement and disposal --------------------------------------------------------------------

void SourceRuntimes::retire(const QString& instanceId, std::shared_ptr<CloudTokenSession> session) {
  auto runtime = runtimes_.take(instanceId);
  if (!runtime) {
    // With no live runtime there is no later cleanup() to close the session, so it is closed at
    // once.
    if (session && !session->closed()) session->close();
    return;
  }
  retired_.insert(runtime);
  runtime->retiredSession = std::move(session);
  // Set before the waiters are finished: a resumed run() tests this flag, and without it would
  // queue again or start on a runtime that is out of use.
  runtime->retired = true;
  auto waiters = std::move(runtime->waiters);
  runtime->waiters.clear();
  for (auto& waiter : waiters) waiter->finish();
  cleanup(runtime);
}

void SourceRuntimes::cleanup(std::shared_ptr<SourceRuntime> runtime) {
  if (!runtime->retired || runtime->running > 0 || runtime->openStreams > 0 || runtime->disposed)
    return;
  // Set first, so that a later cleanup() of the same runtime returns early and the object is
  // disposed once.
  runtime->disposed = true;
  retired_.erase(runtime);
  // Closing the session disposes the sources built on it; the object's own disposal follows.
  if (auto session = std::exchange(runtime->retiredSession, nullptr); session && !session->closed())
    session->close();
  detach(disposeCounted(runtime->object, pendingDisposals_), QStringLiteral("disposing a source"));
}

void SourceRuntimes::cleanupRetired() {
  // Walks a copy, because cleanup() erases from retired_.
  const auto retired = retired_;
  for (const auto& runtime : retired) cleanup(runtime);
}

// ---- queries ------------------------------------------------------------------------------------

QStringList SourceRuntimes::staleFor(const QList<SourceConfig>& fresh) const {
  QStringList out;
  for (auto it = runtimes_.begin(); it != runtimes_.end(); ++it) {
    const SourceConfig& live = it.value()->config;
    // Revision and route are compared separately: an entry with the same revision but another
    // route still makes the runtime stale.
    const bool kept = std::any_of(fresh.begin(), fresh.end(), [&](const SourceConfig& config) {
      return config.id == it.key() && config.revision == live.revision &&
             routeText(config) == routeText(live) && config.enabled;
    });
    if (!kept) out.append(it.key());
  }
  return out;
}

QStringList SourceRuntimes::reroutedIn(const QList<SourceConfig>& fresh) const {
  QStringList out;
  for (const SourceConfig& config : fresh) {
    const auto runtime = runtimes_.value(config.id);
    const QString live = runtime ? routeText(runtime->config) : QStringLiteral("null");
    if (live != routeText(config)) out.append(config.id);
  }
  return out;
}

QStringList SourceRuntimes::routedIds() const {
  QStringList out;
  for (auto it = runtimes_.begin(); it != runtimes_.end(); ++it)
    if (it.value()->config.remote) out.append(it.key());
  return out;
}

SourceInstanceImpact SourceRuntimes::impact(const QString& instanceId) const {
  SourceInstanceImpact out;
  if (const auto live = runtimes_.value(instanceId)) {
    out.openStreams += live->openStreams;
    out.runningCalls += live->running;
  }
  // Several runtimes of one id can drain at once: a live one with two streams and a retired one
  // with one stream report three.
  for (const auto& retired : retired_) {
    if (retired->config.id != instanceId) continue;
    out.openStreams += retired->openStreams;
    out.runningCalls += retired->running;
  }
  return out;
}

}  // namespace cdl
