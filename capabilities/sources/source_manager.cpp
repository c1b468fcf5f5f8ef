#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/async/timeout_error.h"
#include "data/sources/common/source_connection.h"

#include "capabilities/sources/source_manager_call.h"
#include "data/sources/config/source_schemas.h"
#include "core/util/ids.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/smb/smb_connection.h"

#include <QCoroTimer>
#include <QDateTime>

namespace cdl {

using manager_detail::awaitFuture;
using manager_detail::fail;
using manager_detail::isCloud;
using manager_detail::routeText;
using manager_detail::startedPromise;

namespace manager_detail {

PluginException mapFailure(std::exception_ptr error, ManagerText fallback, bool retryable) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    return e;
  } catch (const TimeoutError&) {
    // A source's own wait ran out (no answer from its server): the call timed out.
    if (fallback == ManagerText::CannotReach)
      return PluginException(ErrorCode::timeout, managerText(ManagerText::ConnectionTimedOut), true);
  } catch (const sources::SmbError& e) {
    // The server turned the credentials down: the user has to change them, retrying will not help.
    if (e.error() == EACCES || e.error() == EPERM)
      return PluginException(ErrorCode::authRequired, managerText(ManagerText::SignInRefused), false);
  } catch (...) {
    CDL_DEBUG("sources") << "Call failed, reported as networkUnavailable:" << currentExceptionText();
  }
  return PluginException(ErrorCode::networkUnavailable, managerText(fallback), retryable);
}

}  // namespace manager_detail

namespace {


}  // namespace

SourceManager::SourceManager(SourceManagerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  qRegisterMetaType<SourceChange>();
  if (!options_.factory) options_.factory = createSourceProvider;
  state_ = options_.stateStore;
  SystemSourceSecureStore store = options_.secureStorage ? SystemSourceSecureStore(options_.secureStorage)
                                                         : SystemSourceSecureStore::instance();
  QPointer<SourceManager> self(this);
  credentials_ = std::make_unique<SourceCredentialBroker>(
      store, [self]() -> SourceConfigurationService* { return self ? self->configuration_.get() : nullptr; });
}

SourceManager::~SourceManager() {
  if (networkSubscription_) networkSubscription_();
  for (auto& runtime : runtimes_) runtime->retired = true;
  if (configuration_) configuration_->close();
  state_.reset();
  if (libraryDatabase_) libraryDatabase_->close();
}

CapabilitySwitches& SourceManager::switches() {
  if (!switches_) {
    QPointer<SourceManager> self(this);
    switches_ = std::make_unique<CapabilitySwitches>(configurationSwitchStoreFactory(
        [self]() -> SourceConfigurationService* { return self ? self->configuration_.get() : nullptr; }));
  }
  return *switches_;
}

void SourceManager::setLibraryWriter(std::shared_ptr<LibraryWriter> writer) {
  libraryWriter_ = std::move(writer);
  if (state_) state_->setWriter(libraryWriter_);
}

void SourceManager::captureEvent(const QString& event, OrderedJson properties) {
  if (options_.capture) {
    options_.capture(event, std::move(properties));
    return;
  }
  detach(AnalyticsService::instance().capture(event, std::move(properties)), QStringLiteral("analytics capture"));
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

QCoro::Task<void> SourceManager::openStateStore() {
  if (state_) co_return;
  QPointer self(this);
  sql::Database db;
  if (options_.openLibrary) {
    db = options_.openLibrary();
  } else {
    db = co_await LibraryDatabase::open();
    if (!self) co_return;
  }
  if (state_) co_return;
  libraryDatabase_ = std::make_unique<sql::Database>(std::move(db));
  state_ = std::make_shared<SourceStateStore>(libraryDatabase_.get(), libraryWriter_);
}

SourceConfig SourceManager::attach(const SourceConfig& config) const {
  std::optional<RemoteAccessConfig> route;
  if (config.remote && remote_) route = remote_->routeFor(*config.remote);
  SourceConfigChanges changes;
  changes.remoteRuntimePolicy = remoteNetworkPolicy();
  if (route) changes.remoteAccess = *route;
  else changes.clearRemoteAccess = true;
  return config.copyWith(changes);
}

QList<SourceConfig> SourceManager::readConfigs() {
  QList<SourceConfig> out;
  for (const SourceConfig& config : configuration_->load()) out.append(attach(config));
  dataVersion_ = configuration_->database().dataVersion();
  return out;
}

QCoro::Task<void> SourceManager::doLoad() {
  QPointer self(this);
  co_await openConfiguration();
  if (!self) co_return;
  co_await openStateStore();
  if (!self) co_return;
  co_await remoteSettings();
  if (!self) co_return;
  co_await migrateDiscoveredSources();
  if (!self) co_return;
  configList_ = readConfigs();
  QList<SourceConfig> withSecrets;
  for (const SourceConfig& config : configList_)
    if (config.hasSecret) withSecrets.append(config);
  co_await credentials_->moveLegacySecrets(withSecrets);
  if (!self) co_return;
  if (remote_) {
    remote_->setChangedCallback([self]() {
      if (self) detach(self->reattach(), QStringLiteral("re-attaching remote routes"));
    });
  }
  if (options_.transport && !networkSubscription_) {
    networkSubscription_ = options_.transport->subscribeNetworkChanges([self]() {
      if (self) self->networkChanged();
    });
  }
  if (remote_) remote_->startSubscription();
}

QCoro::Task<void> SourceManager::load() {
  QPointer self(this);
  // A failed load is dropped, so that the next call tries again.
  const std::function<QCoro::Task<void>()> body = [this]() { return doLoad(); };
  auto loading = loadFlight_.run(0, body);
  co_await std::move(loading);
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
  if (!loadFlight_.has(0)) {
    co_await load();
    co_return;
  }
  QFuture<void> loaded = *loadFlight_.current(0);
  co_await awaitFuture(loaded);
  if (!self || !configuration_) co_return;
  co_await remoteSettings();
  if (!self) co_return;
  co_await migrateDiscoveredSources();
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
  if (networkSubscription_) {
    networkSubscription_();
    networkSubscription_ = {};
  }
  if (remote_) remote_->dispose();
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
  if (libraryDatabase_) {
    state_.reset();
    libraryDatabase_->close();
    libraryDatabase_.reset();
  }
}

// ---- lookups and visibility ---------------------------------------------------------------------

bool SourceManager::visibleToAccount(const SourceConfig& config) const {
  if (configuration_) {
    const auto owner = configuration_->owners().find(config.id);
    if (owner != configuration_->owners().end() && partition() && *owner != *partition()) return false;
  }
  if (remote_) return remote_->ownsSource(config.remote);
  return !config.remote || !config.remote->accountId;
}

QList<SourceConfig> SourceManager::configs() const {
  QList<SourceConfig> out;
  for (const SourceConfig& config : configList_)
    if (visibleToAccount(config)) out.append(config);
  return out;
}

QList<ConfigurationIssue> SourceManager::configurationIssues() const {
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
  fail(ErrorCode::notFound, ManagerText::NotFound);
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

// ---- runtimes -----------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<SourceRuntime>> SourceManager::runtime(QString instanceId) {
  QPointer self(this);
  co_await load();
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  SourceConfig config = configFor(instanceId);
  const bool managed = config.remote && config.remote->accountId.has_value();
  if (managed && (!remote_ || !remote_->sourceAuthorized(*config.remote)))
    fail(ErrorCode::remoteUnavailable, ManagerText::AccountVerification);
  if (!config.enabled) fail(ErrorCode::disabled, ManagerText::Disabled);
  if (!switches().enabled(config.providerId())) fail(ErrorCode::disabled, ManagerText::PluginDisabled);
  if (!isCloud(config.kind) && config.credentialExpiresAt && *config.credentialExpiresAt <= QDateTime::currentDateTime())
    fail(ErrorCode::authRequired, ManagerText::TokenExpired);
  if (managed) config = withRemoteRoute(config);
  if (auto live = runtimes_.value(instanceId)) co_return live;
  const std::function<QCoro::Task<std::shared_ptr<SourceRuntime>>()> start = [this, config]() { return create(config); };
  auto creating = runtimeFlights_.run(instanceId, start);
  co_return co_await std::move(creating);
}

QCoro::Task<std::shared_ptr<SourceRuntime>> SourceManager::create(SourceConfig config) {
  QPointer self(this);
  const SourceCredentialStatus status = credentials_->status(config);
  if (status.authorization == SourceAuthorization::expired || status.authorization == SourceAuthorization::missing)
    throw PluginException(ErrorCode::authRequired, status.label(), false);
  Json json = config.toJson();
  json["bookmark"] = nullptr;
  SourceConfig handed = withRemoteRoute(SourceConfig::fromJson(json).copyWith({.hasSecret = config.hasSecret}));
  const std::optional<QString> read = co_await credentials_->readForHost(config);
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const QString secret = read.value_or(QString());
  if ((config.hasSecret && !read) || (source_kind::requiresSecret(config.kind) && secret.isEmpty()))
    fail(ErrorCode::authRequired, ManagerText::CredentialsUnavailable);
  std::shared_ptr<CloudTokenSession> session;
  if (isCloud(config.kind)) {
    session = co_await cloudTokenSession(config);
    if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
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
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
}

void SourceManager::retire(const QString& instanceId) {
  if (tokenSessions_.contains(instanceId)) {
    auto session = tokenSessions_.take(instanceId).second;
    if (session && !session->closed()) session->close();
  }
  if (auto runtime = runtimes_.take(instanceId)) {
    retired_.insert(runtime);
    // A cloud source stops its work in flight at once; its disposal is idempotent.
    if (isCloud(runtime->config.kind)) detach(runtime->object->dispose(), QStringLiteral("disposing a cloud source"));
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

// ---- operations ---------------------------------------------------------------------------------

namespace {

QCoro::Task<BrowseResult> browseBody(std::shared_ptr<SourceRuntime> runtime, BrowseRequest request) {
  if (request.offset < 0 || request.limit < 1 || request.limit > 200) fail(ErrorCode::invalidInput, ManagerText::InvalidPaging);
  co_return co_await runtime->object->browse(request, CallContext::forInstance(runtime->config.id));
}

QCoro::Task<QByteArray> attachmentBody(std::shared_ptr<SourceRuntime> runtime, ResourceRef ref, qint64 maxBytes) {
  auto* attachments = dynamic_cast<SourceAttachmentCapability*>(runtime->object.get());
  if (!attachments) fail(ErrorCode::unsupported, ManagerText::NoAttachments);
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
  if (existing && existing->kind != config.kind) fail(ErrorCode::invalidInput, ManagerText::KindChanged);
  co_await remoteSettings();
  if (!self) co_return;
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
    if (!use || use->isEmpty()) fail(ErrorCode::authRequired, ManagerText::EnterToken);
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
  if (state_) state_->reset(saved.id, saved.revision, saved.enabled ? QStringLiteral("pending") : QStringLiteral("disabled"));
  const SourceConfig attached = attach(saved);
  bool replaced = false;
  for (SourceConfig& c : configList_)
    if (c.id == saved.id) {
      c = attached;
      replaced = true;
      break;
    }
  if (!replaced) configList_.append(attached);
  dataVersion_ = configuration_->database().dataVersion();
  recordEditClock(saved.id);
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

void SourceManager::recordEditClock(const QString& instanceId) {
  const QString editId = newUuid();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  ConfigurationDatabase::writeSetting(configuration_->database(), QStringLiteral("source_edit_clocks"), instanceId,
                                      Json{{"id", editId.toStdString()}, {"time", now}});
  if (editClock_) editClock_(editId, now);
}

// ---- cloud token sessions -----------------------------------------------------------------------

namespace {

QCoro::Task<std::shared_ptr<CloudTokenSession>> createSession(
    QPointer<SourceManager> manager, SourceCredentialBroker* broker, SourceConfig config,
    std::function<bool()> stillCurrent,
    std::function<CloudTokenSession::Persist(std::weak_ptr<CloudTokenSession>)> persistFor) {
  auto reading = broker->readForHost(config);
  const std::optional<QString> secret = co_await std::move(reading);
  if (!manager || !secret || secret->isEmpty() || !stillCurrent())
    fail(ErrorCode::authRequired, ManagerText::AuthorizationExpired);
  const CloudTokens tokens = CloudTokens::decode(*secret);
  // The session's persistence needs the session itself (it must not store once it is closed).
  auto holder = std::make_shared<std::weak_ptr<CloudTokenSession>>();
  CloudTokenSession::Persist persist = [holder, persistFor](CloudTokens refreshed) {
    return persistFor(*holder)(std::move(refreshed));
  };
  auto session = std::make_shared<CloudTokenSession>(config.kind, tokens, persist);
  *holder = session;
  co_return session;
}

QCoro::Task<void> refusedPersist() {
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  co_return;
}

}  // namespace

QCoro::Task<void> SourceManager::persistTokens(SourceConfig config, std::weak_ptr<CloudTokenSession> session,
                                               CloudTokens tokens) {
  QPointer self(this);
  if (disposed_ || !configuration_) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const std::optional<QString> current = configuration_->readSecret(config.id);
  if (!current) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const QString staged = co_await credentials_->stage(config.id, tokens.encode());
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const auto live = session.lock();
  const bool swapped = live && !live->closed() && configuration_ &&
                       configuration_->replaceSecret(config.id, current, staged, config.revision);
  if (swapped) {
    co_await credentials_->discard(current, config.id);
    co_return;
  }
  co_await credentials_->discard(staged, config.id);
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
}

QCoro::Task<std::shared_ptr<CloudTokenSession>> SourceManager::cloudTokenSession(SourceConfig config) {
  QPointer self(this);
  if (!sameRevisionLoaded(config.id, config.revision)) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  if (tokenSessions_.contains(config.id)) {
    const auto& entry = tokenSessions_[config.id];
    if (entry.first == config.revision && !entry.second->closed()) co_return entry.second;
  }
  const QString key = config.id + QLatin1Char(':') + QString::number(config.revision);
  std::function<bool()> current = [self, config]() {
    return self && !self->disposed_ && self->sameRevisionLoaded(config.id, config.revision);
  };
  std::function<CloudTokenSession::Persist(std::weak_ptr<CloudTokenSession>)> persistFor =
      [self, config](std::weak_ptr<CloudTokenSession> session) -> CloudTokenSession::Persist {
    return [self, config, session](CloudTokens tokens) -> QCoro::Task<void> {
      if (!self) return refusedPersist();
      return self->persistTokens(config, session, std::move(tokens));
    };
  };
  SourceCredentialBroker* broker = credentials_.get();
  const std::function<QCoro::Task<std::shared_ptr<CloudTokenSession>>()> start = [self, broker, config, current,
                                                                                 persistFor]() {
    return createSession(self, broker, config, current, persistFor);
  };
  // Made once per revision however many ask meanwhile; the flight is dropped when it lands.
  auto creating = tokenSessionFlights_.run(key, start);
  std::shared_ptr<CloudTokenSession> session = co_await std::move(creating);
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
