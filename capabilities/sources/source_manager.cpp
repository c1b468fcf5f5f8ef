#include "capabilities/sources/source_manager.h"
#include "data/sources/source_connection.h"

#include "capabilities/sources/source_manager_texts.h"
#include "capabilities/sources/source_schemas.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/ids.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace cdl {

namespace {

[[noreturn]] void fail(const char* code, ManagerText text, bool retryable = false) {
  throw PluginException(QString::fromLatin1(code), managerText(text), retryable);
}

bool isCloud(SourceKind kind) {
  return kind == SourceKind::onedrive || kind == SourceKind::dropbox || kind == SourceKind::baidu;
}

QString routeText(const SourceConfig& config) {
  return config.remoteAccess ? QString::fromStdString(config.remoteAccess->toJson().dump()) : QStringLiteral("null");
}

// Awaits a future and rethrows what it holds.
template <typename T>
QCoro::Task<T> awaitFuture(QFuture<T> future) {
  co_await QFuture<void>(future);
  future.waitForFinished();
  if constexpr (!std::is_void_v<T>) co_return future.result();
}

std::shared_ptr<QPromise<void>> startedPromise() {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  return promise;
}

}  // namespace

SourceManager::SourceManager(SourceManagerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  qRegisterMetaType<SourceChange>();
  state_ = options_.state ? options_.state : std::make_shared<MemorySourceStateRecorder>();
  if (!options_.factory) options_.factory = createSourceProvider;
  SystemSourceSecureStore store = options_.secureStorage ? SystemSourceSecureStore(options_.secureStorage)
                                                         : SystemSourceSecureStore::instance();
  QPointer<SourceManager> self(this);
  credentials_ = std::make_unique<SourceCredentialBroker>(
      store, [self]() -> SourceConfigurationService* { return self ? self->configuration_.get() : nullptr; });
}

SourceManager::~SourceManager() {
  for (auto& runtime : runtimes_) runtime->retired = true;
  if (configuration_) configuration_->close();
}

CapabilitySwitches& SourceManager::switches() {
  if (!switches_) {
    QPointer<SourceManager> self(this);
    switches_ = std::make_unique<CapabilitySwitches>(configurationSwitchStoreFactory(
        [self]() -> SourceConfigurationService* { return self ? self->configuration_.get() : nullptr; }));
  }
  return *switches_;
}

// ---- loading ------------------------------------------------------------------------------------

QCoro::Task<void> SourceManager::openConfiguration() {
  if (configuration_) co_return;
  if (options_.openConfiguration) {
    configuration_ = options_.openConfiguration();
    co_return;
  }
  QPointer self(this);
  auto service = co_await SourceConfigurationService::open();
  if (!self) co_return;
  if (!configuration_) configuration_ = std::move(service);
}

QList<SourceConfig> SourceManager::readConfigs() {
  QList<SourceConfig> out;
  for (const SourceConfig& config : configuration_->load()) {
    try {
      out.append(withRemoteRoute(config));
    } catch (const PluginException&) {
      // Not reachable now; kept so that it shows, and refused when called.
      out.append(config.copyWith({.clearRemoteAccess = true}));
    }
  }
  dataVersion_ = configuration_->database().dataVersion();
  return out;
}

QCoro::Task<void> SourceManager::doLoad() {
  QPointer self(this);
  co_await openConfiguration();
  if (!self) co_return;
  if (options_.remoteAccess) {
    co_await options_.remoteAccess->load();
    if (!self) co_return;
  }
  configList_ = readConfigs();
  QList<SourceConfig> withSecrets;
  for (const SourceConfig& config : configList_)
    if (config.hasSecret) withSecrets.append(config);
  co_await credentials_->moveLegacySecrets(withSecrets);
  if (!self) co_return;
  if (options_.remoteAccess) {
    options_.remoteAccess->setChangedCallback([self]() {
      if (!self) return;
      // Routes changed: re-read and retire runtimes whose route differs.
      const QList<SourceConfig> fresh = self->readConfigs();
      for (const SourceConfig& config : fresh) {
        auto runtime = self->runtimes_.value(config.id);
        if (runtime && routeText(runtime->config) != routeText(config)) self->retire(config.id);
      }
      self->configList_ = fresh;
      self->announce({SourceChange::Type::directoryChanged, QString()});
    });
  }
}

namespace {
QCoro::Task<void> runLoad(QPointer<SourceManager> self, std::shared_ptr<QPromise<void>> promise,
                          std::function<QCoro::Task<void>()> body) {
  try {
    auto task = body();
    co_await std::move(task);
  } catch (...) {
    promise->setException(std::current_exception());
  }
  promise->finish();
  Q_UNUSED(self);
}
}  // namespace

QCoro::Task<void> SourceManager::load() {
  QPointer self(this);
  if (!loadMemo_) {
    auto promise = startedPromise();
    loadMemo_ = promise->future();
    std::function<QCoro::Task<void>()> body = [this]() { return doLoad(); };
    runLoad(self, promise, body);
  }
  QFuture<void> memo = *loadMemo_;
  try {
    co_await awaitFuture(memo);
  } catch (...) {
    if (self && loadMemo_ && loadMemo_->isFinished()) loadMemo_.reset();
    throw;
  }
  if (!self) co_return;
  co_await ensureFresh();
}

// Another window's manager may have written the database: its next call here uses what it wrote.
QCoro::Task<void> SourceManager::ensureFresh() {
  if (!configuration_ || disposed_) co_return;
  if (configuration_->database().dataVersion() == dataVersion_) co_return;
  co_await reload();
}

QCoro::Task<void> SourceManager::reload() {
  QPointer self(this);
  if (!loadMemo_) {
    co_await load();
    co_return;
  }
  co_await awaitFuture(*loadMemo_);
  if (!self || !configuration_) co_return;
  const QList<SourceConfig> fresh = readConfigs();
  const QList<QString> ids = runtimes_.keys();
  for (const QString& id : ids) {
    const auto runtime = runtimes_.value(id);
    bool keep = false;
    for (const SourceConfig& config : fresh)
      if (config.id == id && config.revision == runtime->config.revision &&
          routeText(config) == routeText(runtime->config) && config.enabled)
        keep = true;
    if (!keep) retire(id);
  }
  const QList<QString> sessionIds = tokenSessions_.keys();
  for (const QString& id : sessionIds) {
    bool keep = false;
    for (const SourceConfig& config : fresh)
      if (config.id == id && config.revision == tokenSessions_.value(id).first) keep = true;
    if (!keep) retire(id);
  }
  configList_ = fresh;
}

QCoro::Task<void> SourceManager::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  if (options_.remoteAccess) options_.remoteAccess->dispose();
  closed_ = true;
  const QList<QString> ids = runtimes_.keys();
  for (const QString& id : ids) retire(id);
  const auto retired = retired_;
  for (const auto& runtime : retired) cleanup(runtime);
  for (auto& entry : tokenSessions_)
    if (!entry.second->closed()) entry.second->close();
  tokenSessions_.clear();
  // Source objects that are disposing now finish before the manager closes.
  QPointer self(this);
  const auto pending = pendingDisposals_;
  while (*pending > 0) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    if (!self) co_return;
  }
  if (configuration_) configuration_->close();
}

// ---- lookups and visibility ---------------------------------------------------------------------

bool SourceManager::visibleToAccount(const SourceConfig& config) const {
  if (configuration_) {
    const auto owner = configuration_->owners().find(config.id);
    if (owner != configuration_->owners().end() && partition() && *owner != *partition()) return false;
  }
  if (options_.remoteAccess) return options_.remoteAccess->ownsSource(config.remote);
  return !config.remote || !config.remote->accountId;
}

QList<SourceConfig> SourceManager::configs() const {
  QList<SourceConfig> out;
  for (const SourceConfig& config : configList_)
    if (visibleToAccount(config)) out.append(config);
  return out;
}

QList<ConfigurationIssue> SourceManager::issues() const {
  return configuration_ ? configuration_->issues() : QList<ConfigurationIssue>{};
}

std::optional<QString> SourceManager::partition() const {
  if (!configuration_ || !configuration_->database().isOpen()) return std::nullopt;
  return ConfigurationDatabase::dataOwner(configuration_->database());
}

bool SourceManager::sourceVisibleToAccount(const QString& instanceId) const {
  const SourceConfig* config = loaded(instanceId);
  return !config || visibleToAccount(*config);
}

const SourceConfig* SourceManager::loaded(const QString& instanceId) const {
  for (const SourceConfig& config : configList_)
    if (config.id == instanceId) return &config;
  return nullptr;
}

const SourceConfig& SourceManager::configFor(const QString& instanceId) const {
  for (const SourceConfig& config : configList_)
    if (config.id == instanceId && visibleToAccount(config)) return config;
  fail("notFound", ManagerText::NotFound);
}

bool SourceManager::sameRevisionLoaded(const QString& instanceId, qint64 revision) const {
  const SourceConfig* config = loaded(instanceId);
  return config && config->revision == revision;
}

void SourceManager::markApplication(const SourceConfig& config, const QString& status,
                                    const std::optional<QString>& errorCode) {
  if (!sameRevisionLoaded(config.id, config.revision) || !state_) return;
  state_->mark(config.id, config.revision, status, errorCode);
}

void SourceManager::announce(const SourceChange& change) {
  if (closed_) return;
  emit changed(change);
}

// ---- remote routes ------------------------------------------------------------------------------

SourceConfig SourceManager::withRemoteRoute(const SourceConfig& config) {
  const auto& remote = config.remote;
  const auto& access = options_.remoteAccess;
  const bool managed = remote && remote->accountId.has_value();
  if (managed) {
    const bool needsLocal = remote->managedLocal && remote->mode == RemoteConnectionMode::localOnly;
    if (!access || !access->offers(*remote, config.kind, needsLocal)) fail("remoteUnavailable", ManagerText::ServiceTypeChanged);
  }
  std::optional<RemoteAccessConfig> route;
  if (remote && access) route = access->routeFor(*remote);
  // Without a remote access service the built-in network has no outbound, so no remote route.
  const RemoteRuntimePolicy policy = access ? access->runtimePolicy() : RemoteRuntimePolicy{};
  if (!remote || route) {
    SourceConfigChanges changes;
    changes.remoteRuntimePolicy = policy;
    if (route) changes.remoteAccess = *route;
    else changes.clearRemoteAccess = true;
    return config.copyWith(changes);
  }
  if (!managed) fail("remoteUnavailable", ManagerText::RemoteUnavailableInSpace);
  if (!access || !access->sourceAuthorized(*remote)) fail("remoteUnavailable", ManagerText::AccountVerification);
  fail("remoteUnavailable", ManagerText::NoRouteYet);
}

void SourceManager::networkChanged() {
  if (options_.remoteAccess) options_.remoteAccess->networkChanged();
  const QList<QString> ids = runtimes_.keys();
  for (const QString& id : ids)
    if (runtimes_.value(id)->config.remote) retire(id);
}

// ---- runtimes -----------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<SourceRuntime>> SourceManager::runtime(QString instanceId) {
  QPointer self(this);
  co_await load();
  if (!self) fail("cancelled", ManagerText::SettingsChanged);
  SourceConfig config = configFor(instanceId);
  const bool managed = config.remote && config.remote->accountId.has_value();
  if (managed && (!options_.remoteAccess || !options_.remoteAccess->sourceAuthorized(*config.remote)))
    fail("remoteUnavailable", ManagerText::AccountVerification);
  if (!config.enabled) fail("disabled", ManagerText::Disabled);
  if (!switches().enabled(config.providerId())) fail("disabled", ManagerText::PluginDisabled);
  if (!isCloud(config.kind) && config.credentialExpiresAt && *config.credentialExpiresAt <= QDateTime::currentDateTime())
    fail("authRequired", ManagerText::TokenExpired);
  if (managed) config = withRemoteRoute(config);
  if (auto live = runtimes_.value(instanceId)) co_return live;
  QFuture<std::shared_ptr<SourceRuntime>> future;
  if (pending_.contains(instanceId)) {
    future = pending_.value(instanceId);
  } else {
    auto promise = std::make_shared<QPromise<std::shared_ptr<SourceRuntime>>>();
    promise->start();
    future = promise->future();
    pending_.insert(instanceId, future);
    createInto(config, promise);
  }
  co_return co_await awaitFuture(future);
}

QCoro::Task<void> SourceManager::createInto(SourceConfig config,
                                            std::shared_ptr<QPromise<std::shared_ptr<SourceRuntime>>> promise) {
  QPointer self(this);
  try {
    auto task = create(config);
    auto runtime = co_await std::move(task);
    promise->addResult(runtime);
  } catch (...) {
    promise->setException(std::current_exception());
  }
  if (self) self->pending_.remove(config.id);
  promise->finish();
}

QCoro::Task<std::shared_ptr<SourceRuntime>> SourceManager::create(SourceConfig config) {
  QPointer self(this);
  const SourceCredentialStatus status = credentials_->status(config);
  if (status.authorization == SourceAuthorization::expired || status.authorization == SourceAuthorization::missing)
    throw PluginException(QStringLiteral("authRequired"), status.label(), false);
  Json json = config.toJson();
  json["bookmark"] = nullptr;
  SourceConfig handed = withRemoteRoute(SourceConfig::fromJson(json).copyWith({.hasSecret = config.hasSecret}));
  const std::optional<QString> read = co_await credentials_->readForHost(config);
  if (!self) fail("cancelled", ManagerText::SettingsChanged);
  const QString secret = read.value_or(QString());
  if ((config.hasSecret && !read) || (source_kind::requiresSecret(config.kind) && secret.isEmpty()))
    fail("authRequired", ManagerText::CredentialsUnavailable);
  std::shared_ptr<CloudTokenSession> session;
  if (isCloud(config.kind)) {
    session = co_await cloudTokenSession(config);
    if (!self) fail("cancelled", ManagerText::SettingsChanged);
  }
  SourceObject object = options_.factory(handed, secret, session, session == nullptr);
  const SourceConfig* current = loaded(config.id);
  if (!disposed_ && current && current->revision == config.revision && current->enabled) {
    auto runtime = std::make_shared<SourceRuntime>();
    runtime->config = config;
    runtime->object = object;
    runtimes_.insert(config.id, runtime);
    markApplication(config, QStringLiteral("initialized"));
    co_return runtime;
  }
  auto disposing = object->dispose();
  co_await std::move(disposing);
  fail("cancelled", ManagerText::SettingsChanged);
}

void SourceManager::retire(const QString& instanceId) {
  if (tokenSessions_.contains(instanceId)) {
    auto session = tokenSessions_.take(instanceId).second;
    if (session && !session->closed()) session->close();
  }
  if (auto runtime = runtimes_.take(instanceId)) {
    retired_.insert(runtime);
    retireRuntime(runtime);
  }
}

void SourceManager::retireRuntime(std::shared_ptr<SourceRuntime> runtime) {
  runtime->retired = true;
  auto waiters = std::move(runtime->waiters);
  runtime->waiters.clear();
  for (auto& waiter : waiters) waiter->finish();
  cleanup(runtime);
}

namespace {
QCoro::Task<void> disposeObject(SourceObject object, std::shared_ptr<int> pending) {
  ++*pending;
  try {
    auto task = object->dispose();
    co_await std::move(task);
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "disposing a source failed:" << e.what();
  }
  --*pending;
}
}  // namespace

void SourceManager::cleanup(std::shared_ptr<SourceRuntime> runtime) {
  if (!runtime->retired || runtime->running > 0 || runtime->openStreams > 0 || runtime->disposed) return;
  runtime->disposed = true;
  retired_.erase(runtime);
  disposeObject(runtime->object, pendingDisposals_);
}

// ---- the queue and the call wrapper -------------------------------------------------------------

namespace {

template <typename T>
struct CallState {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  bool timedOut = false;
  std::shared_ptr<QPromise<void>> signal = startedPromise();

  void finish() {
    if (signal) signal->finish();
    signal.reset();
  }
};

}  // namespace

template <typename T>
struct CallRunner {
  // Waits for a slot of the runtime's queue, then runs the body.
  static QCoro::Task<T> run(QPointer<SourceManager> manager, std::shared_ptr<SourceRuntime> runtime,
                            SourceManager::Body<T> body) {
    while (runtime->running >= runtime->config.maxConcurrentRequests && !runtime->retired) {
      if (static_cast<int>(runtime->waiters.size()) >= SourceRuntime::kMaxWaiting) fail("quotaExceeded", ManagerText::QueueFull);
      auto waiter = startedPromise();
      runtime->waiters.push_back(waiter);
      co_await waiter->future();
    }
    if (runtime->retired) fail("cancelled", ManagerText::SettingsChanged);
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
    if (manager) manager->cleanup(runtime);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }

  // The work of one call, left running in the background when the call times out.
  static QCoro::Task<void> work(QPointer<SourceManager> manager, QString instanceId, qint64 revision,
                                SourceManager::Body<T> body, std::function<void(T&)> releaseLate,
                                std::shared_ptr<CallState<T>> state) {
    try {
      if (!manager) fail("cancelled", ManagerText::SettingsChanged);
      auto getting = manager->runtime(instanceId);
      auto runtime = co_await std::move(getting);
      SourceManager::Body<T> guarded = [state, body](std::shared_ptr<SourceRuntime> rt) -> QCoro::Task<T> {
        if (state->timedOut) fail("cancelled", ManagerText::RequestTimedOut);
        return body(std::move(rt));
      };
      auto running = run(manager, runtime, guarded);
      state->result = co_await std::move(running);
      if (state->timedOut) {
        if (releaseLate) releaseLate(*state->result);
      } else if (manager && !manager->disposed_) {
        if (const SourceConfig* config = manager->loaded(instanceId); config && config->revision == revision)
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
QCoro::Task<T> SourceManager::call(QString instanceId, Body<T> body, std::function<void(T&)> releaseLate) {
  QPointer self(this);
  co_await load();
  if (!self) fail("cancelled", ManagerText::SettingsChanged);
  const SourceConfig config = configFor(instanceId);
  auto state = std::make_shared<CallState<T>>();
  QFuture<void> finished = state->signal->future();
  CallRunner<T>::work(self, instanceId, config.revision, body, releaseLate, state);
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [state]() {
    if (state->done) return;
    state->timedOut = true;
    state->finish();
  });
  timer.start(static_cast<int>(config.requestTimeoutSeconds * 1000));
  co_await finished;
  timer.stop();
  std::optional<PluginException> mapped;
  if (state->timedOut) {
    mapped.emplace(QStringLiteral("timeout"), managerText(ManagerText::ConnectionTimedOut), true);
  } else if (state->error) {
    try {
      std::rethrow_exception(state->error);
    } catch (const PluginException& e) {
      mapped.emplace(e);
    } catch (...) {
      mapped.emplace(QStringLiteral("networkUnavailable"), managerText(ManagerText::CannotReach), true);
    }
  } else {
    co_return std::move(*state->result);
  }
  static const QSet<QString> exempt{QStringLiteral("invalidInput"), QStringLiteral("cancelled"),
                                    QStringLiteral("disabled"), QStringLiteral("quotaExceeded")};
  if (self && !self->disposed_ && config.enabled && !exempt.contains(mapped->code()) &&
      self->sameRevisionLoaded(instanceId, config.revision))
    self->markApplication(config, QStringLiteral("failed"), mapped->code());
  throw *mapped;
}

// ---- operations ---------------------------------------------------------------------------------

namespace {

QCoro::Task<BrowseResult> browseBody(std::shared_ptr<SourceRuntime> runtime, BrowseRequest request) {
  if (request.offset < 0 || request.limit < 1 || request.limit > 200) fail("invalidInput", ManagerText::InvalidPaging);
  co_return co_await runtime->object->browse(request, CallContext::forInstance(runtime->config.id));
}

QCoro::Task<QByteArray> attachmentBody(std::shared_ptr<SourceRuntime> runtime, ResourceRef ref, qint64 maxBytes) {
  auto* attachments = dynamic_cast<SourceAttachmentCapability*>(runtime->object.get());
  if (!attachments) fail("unsupported", ManagerText::NoAttachments);
  co_return co_await attachments->readAttachment(ref, CallContext::forInstance(ref.instance), maxBytes);
}

QCoro::Task<std::optional<ResourceRef>> parentBody(std::shared_ptr<SourceRuntime> runtime, ResourceRef ref) {
  if (auto* hierarchy = dynamic_cast<SourceHierarchyCapability*>(runtime->object.get()))
    co_return co_await hierarchy->parent(ref, CallContext::forInstance(ref.instance));
  QString id = ref.id;
  while (id.endsWith(QLatin1Char('/'))) id.chop(1);
  const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) co_return std::nullopt;
  const QString parent = id.left(slash);
  co_return ResourceRef{ref.instance, parent.isEmpty() ? QStringLiteral("/") : parent};
}

}  // namespace

QCoro::Task<BrowseResult> SourceManager::browse(QString instanceId, BrowseRequest request) {
  Body<BrowseResult> body = [request](std::shared_ptr<SourceRuntime> runtime) { return browseBody(runtime, request); };
  auto task = call<BrowseResult>(instanceId, body);
  co_return co_await std::move(task);
}

QCoro::Task<QByteArray> SourceManager::readAttachment(ResourceRef ref, qint64 maxBytes) {
  Body<QByteArray> body = [ref, maxBytes](std::shared_ptr<SourceRuntime> runtime) {
    return attachmentBody(runtime, ref, maxBytes);
  };
  auto task = call<QByteArray>(ref.instance, body);
  co_return co_await std::move(task);
}

QCoro::Task<std::optional<ResourceRef>> SourceManager::parentOf(ResourceRef ref) {
  Body<std::optional<ResourceRef>> body = [ref](std::shared_ptr<SourceRuntime> runtime) {
    return parentBody(runtime, ref);
  };
  auto task = call<std::optional<ResourceRef>>(ref.instance, body);
  co_return co_await std::move(task);
}

namespace {

QCoro::Task<void> releaseCounted(QPointer<SourceManager> manager, std::shared_ptr<SourceRuntime> runtime,
                                 std::shared_ptr<PlayableStream> inner, std::shared_ptr<bool> counted,
                                 std::function<void(std::shared_ptr<SourceRuntime>)> cleanup) {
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
    if (manager) cleanup(runtime);
  }
  if (error) std::rethrow_exception(error);
}

QCoro::Task<std::shared_ptr<PlayableStream>> retryInner(std::shared_ptr<PlayableStream> inner,
                                                        std::function<std::shared_ptr<PlayableStream>(
                                                            std::shared_ptr<PlayableStream>)> wrap) {
  auto task = inner->retry();
  auto replacement = co_await std::move(task);
  if (!replacement) co_return std::shared_ptr<PlayableStream>();
  co_return wrap(replacement);
}

}  // namespace

std::shared_ptr<PlayableStream> SourceManager::wrapStream(std::shared_ptr<SourceRuntime> runtime,
                                                          std::shared_ptr<PlayableStream> stream) {
  ++runtime->openStreams;
  QPointer<SourceManager> self(this);
  auto counted = std::make_shared<bool>(true);
  std::function<void(std::shared_ptr<SourceRuntime>)> cleanupFn = [self](std::shared_ptr<SourceRuntime> rt) {
    if (self) self->cleanup(rt);
  };
  PlayableStream::ReleaseCallback release = [self, runtime, stream, counted, cleanupFn]() {
    return releaseCounted(self, runtime, stream, counted, cleanupFn);
  };
  PlayableStream::RetryCallback retry;
  if (stream->canRetry()) {
    retry = [self, runtime, stream]() -> QCoro::Task<std::shared_ptr<PlayableStream>> {
      std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<PlayableStream>)> wrap =
          [self, runtime](std::shared_ptr<PlayableStream> replacement) -> std::shared_ptr<PlayableStream> {
        if (!self) return replacement;
        return self->wrapStream(runtime, replacement);
      };
      return retryInner(stream, wrap);
    };
  }
  return PlayableStream::create(stream->uri(), retry, release);
}

namespace {
QCoro::Task<std::shared_ptr<PlayableStream>> resolveBody(
    std::shared_ptr<SourceRuntime> runtime, ResourceRef ref,
    std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<SourceRuntime>, std::shared_ptr<PlayableStream>)>
        wrap) {
  auto task = runtime->object->resolve(ResolveRequest{ref}, CallContext::forInstance(ref.instance));
  auto stream = co_await std::move(task);
  co_return wrap(runtime, stream);
}

QCoro::Task<void> releaseLateStream(std::shared_ptr<PlayableStream> stream) {
  try {
    auto task = stream->release();
    co_await std::move(task);
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "releasing a late stream failed:" << e.what();
  }
}
}  // namespace

QCoro::Task<std::shared_ptr<PlayableStream>> SourceManager::resolve(ResourceRef ref) {
  QPointer self(this);
  std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<SourceRuntime>, std::shared_ptr<PlayableStream>)>
      wrap = [self](std::shared_ptr<SourceRuntime> runtime, std::shared_ptr<PlayableStream> stream) {
        if (!self) return stream;
        return self->wrapStream(runtime, stream);
      };
  Body<std::shared_ptr<PlayableStream>> body = [ref, wrap](std::shared_ptr<SourceRuntime> runtime) {
    return resolveBody(runtime, ref, wrap);
  };
  std::function<void(std::shared_ptr<PlayableStream>&)> late = [](std::shared_ptr<PlayableStream>& stream) {
    if (stream) releaseLateStream(stream);
  };
  auto task = call<std::shared_ptr<PlayableStream>>(ref.instance, body, late);
  co_return co_await std::move(task);
}

// ---- configuration changes ----------------------------------------------------------------------

namespace {
bool storesEmptyPassword(SourceKind kind) {
  return kind == SourceKind::smb || kind == SourceKind::webdav || kind == SourceKind::ftp || kind == SourceKind::s3 ||
         kind == SourceKind::sftp;
}
}  // namespace

QCoro::Task<void> SourceManager::save(SourceConfig config, QString secret) {
  QPointer self(this);
  SourceSchemas::validate(config);
  co_await load();
  if (!self) co_return;
  const SourceConfig* existingPtr = loaded(config.id);
  const std::optional<SourceConfig> existing = existingPtr ? std::optional<SourceConfig>(*existingPtr) : std::nullopt;
  if (existing && existing->kind != config.kind) fail("invalidInput", ManagerText::KindChanged);
  if (options_.remoteAccess) {
    co_await options_.remoteAccess->load();
    if (!self) co_return;
  }
  SourceConfig toStore = config.copyWith(
      {.hasSecret = existing ? existing->hasSecret : false, .pluginVersion = QStringLiteral("1.0.0")});
  std::optional<QString> settled;
  if (config.kind != SourceKind::local && config.kind != SourceKind::dlna) {
    if (!secret.isEmpty()) settled = secret;
    else if (!existing && storesEmptyPassword(config.kind) && !config.username.isEmpty()) settled = QString();
    // A stored password never follows the address to another server or user.
    else if (existing && !sameCredentialTarget(*existing, config)) settled = QString();
  }
  if (source_kind::requiresSecret(config.kind)) {
    std::optional<QString> use = settled;
    if (!use && existing) {
      use = co_await credentials_->readForHost(*existing);
      if (!self) co_return;
    }
    if (!use || use->isEmpty()) fail("authRequired", ManagerText::EnterToken);
  }
  if (isCloud(config.kind)) retire(config.id);
  const std::optional<QString> previous = configuration_->readSecret(config.id);
  std::optional<QString> staged;
  if (settled) {
    staged = co_await credentials_->stage(config.id, *settled);
    if (!self) co_return;
  }
  SourceConfig saved;
  std::exception_ptr error;
  try {
    saved = configuration_->save(toStore, config.revision, staged);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (staged) co_await credentials_->discard(staged, config.id);
    std::rethrow_exception(error);
  }
  if (staged) co_await credentials_->discard(previous, config.id);
  if (!self) co_return;
  state_->reset(saved.id, saved.revision, saved.enabled ? QStringLiteral("pending") : QStringLiteral("disabled"));
  SourceConfig attached = saved;
  try {
    attached = withRemoteRoute(saved);
  } catch (const PluginException&) {
  }
  bool replaced = false;
  for (SourceConfig& c : configList_)
    if (c.id == saved.id) {
      c = attached;
      replaced = true;
      break;
    }
  if (!replaced) configList_.append(attached);
  dataVersion_ = configuration_->database().dataVersion();
  const QString editId = newRowId();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  ConfigurationDatabase::writeSetting(configuration_->database(), QStringLiteral("source_edit_clocks"), saved.id,
                                      Json{{"id", editId.toStdString()}, {"time", now}});
  retire(saved.id);
}

QCoro::Task<void> SourceManager::setEnabled(QString instanceId, bool enabled) {
  QPointer self(this);
  co_await load();
  if (!self) co_return;
  const SourceConfig config = configFor(instanceId);
  auto task = save(config.copyWith({.enabled = enabled}), QString());
  co_await std::move(task);
  if (!self) co_return;
  announce({SourceChange::Type::enabledChanged, instanceId});
}

QCoro::Task<void> SourceManager::remove(QString instanceId) {
  QPointer self(this);
  co_await load();
  if (!self) co_return;
  const SourceConfig config = configFor(instanceId);
  const std::optional<QString> reference = configuration_->readSecret(instanceId);
  retire(instanceId);
  co_await credentials_->discard(reference, instanceId);
  if (!self) co_return;
  configuration_->remove(instanceId, config.revision);
  state_->remove(instanceId);
  configList_.removeIf([&](const SourceConfig& c) { return c.id == instanceId; });
  dataVersion_ = configuration_->database().dataVersion();
  announce({SourceChange::Type::removed, instanceId});
}

QCoro::Task<std::optional<QString>> SourceManager::storedSecret(QString instanceId) {
  QPointer self(this);
  co_await load();
  if (!self) co_return std::nullopt;
  for (const SourceConfig& config : configs())
    if (config.id == instanceId) {
      auto task = credentials_->readForHost(config);
      co_return co_await std::move(task);
    }
  co_return std::nullopt;
}

namespace {
QCoro::Task<void> createSession(QPointer<SourceManager> manager, SourceCredentialBroker* broker, SourceConfig config,
                                std::shared_ptr<QPromise<std::shared_ptr<CloudTokenSession>>> promise,
                                std::function<bool()> stillCurrent) {
  try {
    auto reading = broker->readForHost(config);
    const std::optional<QString> secret = co_await std::move(reading);
    if (!manager || !secret || secret->isEmpty() || !stillCurrent())
      fail("authRequired", ManagerText::AuthorizationExpired);
    promise->addResult(std::make_shared<CloudTokenSession>(config.kind, *secret));
  } catch (...) {
    promise->setException(std::current_exception());
  }
  promise->finish();
}
}  // namespace

QCoro::Task<std::shared_ptr<CloudTokenSession>> SourceManager::cloudTokenSession(SourceConfig config) {
  QPointer self(this);
  if (!sameRevisionLoaded(config.id, config.revision)) fail("cancelled", ManagerText::SettingsChanged);
  if (tokenSessions_.contains(config.id)) {
    const auto& entry = tokenSessions_[config.id];
    if (entry.first == config.revision && !entry.second->closed()) co_return entry.second;
  }
  static QHash<const SourceManager*, QHash<QString, QFuture<std::shared_ptr<CloudTokenSession>>>> pendingSessions;
  const QString key = config.id + QLatin1Char(':') + QString::number(config.revision);
  auto& pending = pendingSessions[this];
  if (!pending.contains(key)) {
    auto promise = std::make_shared<QPromise<std::shared_ptr<CloudTokenSession>>>();
    promise->start();
    pending.insert(key, promise->future());
    std::function<bool()> current = [self, config]() {
      return self && !self->disposed_ && self->sameRevisionLoaded(config.id, config.revision);
    };
    createSession(self, credentials_.get(), config, promise, current);
  }
  QFuture<std::shared_ptr<CloudTokenSession>> future = pending.value(key);
  std::shared_ptr<CloudTokenSession> session;
  std::exception_ptr error;
  try {
    session = co_await awaitFuture(future);
  } catch (...) {
    error = std::current_exception();
  }
  if (self) {
    auto& mine = pendingSessions[this];
    if (mine.contains(key) && mine.value(key).isFinished()) mine.remove(key);
    if (mine.isEmpty()) pendingSessions.remove(this);
  }
  if (error) std::rethrow_exception(error);
  if (!self) co_return session;
  auto& entry = tokenSessions_[config.id];
  if (entry.second != session) {
    if (entry.second && !entry.second->closed()) entry.second->close();
    entry = {config.revision, session};
  }
  co_return session;
}

int SourceManager::artworkCacheQuotaMb() {
  if (!configuration_) return 256;
  try {
    const std::optional<qint64> stored = configuration_->artworkCacheQuotaMb();
    if (stored && (*stored == 128 || *stored == 256 || *stored == 512 || *stored == 1024 || *stored == 2048))
      return static_cast<int>(*stored);
  } catch (const std::exception&) {
  }
  return 256;
}

}  // namespace cdl
