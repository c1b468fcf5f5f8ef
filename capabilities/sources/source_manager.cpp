/*
 * Keeps the list of configured sources in step with the configuration database and runs browse,
 * attachment, parent and resolve requests against live source objects. load() opens the databases
 * and fills the list through one shared flight, then rereads it when the database version has
 * moved. An operation wraps its work in a body taking a runtime and hands it to call<>. Saves go
 * through store(), which stages the secret, writes the row, updates the list and retires the old
 * runtime. Coroutines that touch members after a suspension first check a QPointer, because the
 * manager may be destroyed while they wait.
 */
#include "capabilities/sources/source_manager.h"
#include "core/async/timeout_error.h"
#include "data/sources/common/source_connection.h"

#include "capabilities/sources/source_manager_call.h"
#include "core/async/detach.h"
#include "core/util/ids.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/config/source_schemas.h"
#include "data/sources/smb/smb_connection.h"

#include <QCoroTimer>
#include <QDateTime>

namespace cdl {

using manager_detail::fail;
using manager_detail::isCloud;

namespace manager_detail {

// Turns a thrown error into the exception type callers handle. The handlers are tried from
// specific to general, so std::exception must stay last. error must not be null, and something
// thrown that does not derive from std::exception passes straight through.
PluginException mapFailure(std::exception_ptr error, ManagerText fallback, bool retryable) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    return e;
  } catch (const TimeoutError&) {
    // A source's own wait ran out (no answer from its server): the call timed out.
    if (fallback == ManagerText::CannotReach)
      return PluginException(ErrorCode::timeout, managerText(ManagerText::ConnectionTimedOut),
                             true);
  } catch (const sources::SmbError& e) {
    // The server turned the credentials down: the user has to change them, retrying will not help.
    if (e.error() == EACCES || e.error() == EPERM)
      return PluginException(ErrorCode::authRequired, managerText(ManagerText::SignInRefused),
                             false);
  } catch (const std::exception&) {
  }
  // Reached by handlers that end without returning. A TimeoutError whose fallback is not
  // CannotReach lands here, as does an SmbError other than EACCES or EPERM, and both take the
  // caller's text and retryable flag.
  return PluginException(ErrorCode::networkUnavailable, managerText(fallback), retryable);
}

}  // namespace manager_detail

// Builds the parts in dependency order: sessions_ takes a raw pointer to credentials_, and
// runtimes_ takes raw pointers to both. No database is opened here; that waits for load().
SourceManager::SourceManager(SourceManagerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Lets a SourceChange travel through queued signal connections, which need the type registered.
  qRegisterMetaType<SourceChange>();
  if (!options_.factory) options_.factory = createSourceProvider;
  // A store supplied in the options makes openStateStore() return at once, so no library database
  // is opened.
  state_ = options_.stateStore;
  SystemSourceSecureStore store = options_.secureStorage
                                      ? SystemSourceSecureStore(options_.secureStorage)
                                      : SystemSourceSecureStore::instance();
  QPointer<SourceManager> self(this);
  credentials_ =
      std::make_unique<SourceCredentialBroker>(store, [self]() -> SourceConfigurationService* {
        // Null while no configuration is open, so the broker has to cope with having no service.
        return self ? self->configuration_.get() : nullptr;
      });
  // The parts live no longer than the manager, so their hooks may use it directly.
  std::function<SourceConfigurationService*()> configuration = [this]() {
    // Looked up at each call rather than captured, because configuration_ is still empty now and
    // dropConfiguration() may later make way for a new one.
    return configuration_.get();
  };
  sessions_ = std::make_unique<CloudTokenSessions>(
      CloudTokenSessionsHooks{.credentials = credentials_.get(),
                              .configuration = configuration,
                              .loaded = [this](const SourceConfig& config) {
                                return sameRevisionLoaded(config.id, config.revision);
                              }});
  runtimes_ = std::make_unique<SourceRuntimes>(SourceRuntimesHooks{
      .factory = options_.factory,
      .credentials = credentials_.get(),
      .sessions = sessions_.get(),
      .route = [this](const SourceConfig& config) { return withRemoteRoute(config); },
      .current =
          [this](const SourceConfig& config) {
            // A config stops being current when its source leaves the list, is disabled or gets a
            // new revision, or when the manager is disposed. One built at revision 3 fails this
            // test once the list holds revision 4.
            const SourceConfig* current = loaded(config.id);
            return !disposed_ && current && current->revision == config.revision &&
                   current->enabled;
          },
      .initialized =
          [this](const SourceConfig& config) {
            markApplication(config, QStringLiteral("initialized"));
          }});
  settings_ = std::make_unique<SourceDeviceSettings>(SourceDeviceSettingsHooks{
      .configuration = configuration,
      .load = [this]() { return load(); },
      .remote = [this]() { return remoteService(); },
      .ready =
          [this](const QString& instanceId) {
            try {
              return applicationStatus(instanceId) == SourceApplicationStatus::ready;
            } catch (const PluginException&) {
              // A status lookup that fails with a PluginException counts as not ready instead of
              // reaching the settings code.
              return false;
            }
          },
      .transport = options_.transport});
}

// The network callback goes first so that it cannot fire into a half-destroyed manager. Runtimes
// end before the configuration closes, and state_ is let go before the library database it points
// into. After dispose() some of these members are already empty, hence the checks.
SourceManager::~SourceManager() {
  if (networkSubscription_) networkSubscription_();
  runtimes_.reset();  // queued calls end as cancelled
  if (configuration_) configuration_->close();
  state_.reset();
  if (libraryDatabase_) libraryDatabase_->close();
}

// Created on first use. The store asks for configuration_ at each access, so the same switches
// object keeps working after the configuration is dropped and opened again.
CapabilitySwitches& SourceManager::switches() {
  if (!switches_) {
    QPointer<SourceManager> self(this);
    switches_ = std::make_unique<CapabilitySwitches>(
        configurationSwitchStoreFactory([self]() -> SourceConfigurationService* {
          return self ? self->configuration_.get() : nullptr;
        }));
  }
  return *switches_;
}

void SourceManager::setLibraryWriter(std::shared_ptr<LibraryWriter> writer) {
  // Kept as well as passed on: a state store that opens later receives it in its constructor, one
  // that is already open receives it now.
  libraryWriter_ = std::move(writer);
  if (state_) state_->setWriter(libraryWriter_);
}

void SourceManager::captureEvent(const QString& event, OrderedJson properties) {
  if (options_.capture) {
    // A capture hook replaces the analytics service completely; the event does not go to both.
    options_.capture(event, std::move(properties));
    return;
  }
  detach(AnalyticsService::instance().capture(event, std::move(properties)),
         QStringLiteral("analytics capture"));
}

// ---- loading ------------------------------------------------------------------------------------

namespace {

// A database that cannot be opened or read reaches callers as the one error type, in their
// language; the raw error (a path, SQLite's wording) goes to the log only. The next load tries
// again.
[[noreturn]] void throwUnopened(const std::exception_ptr& failure, ManagerText text) {
  try {
    std::rethrow_exception(failure);
  } catch (const PluginException&) {
    // Already has a code and text meant for callers, so it passes unchanged and is not logged
    // here.
    throw;
  } catch (const std::exception&) {
    CDL_WARN("sources") << "Opening or reading a database failed:" << currentExceptionText();
  }
  throw PluginException(ErrorCode::writeFailed, managerText(text), true);
}

}  // namespace

// Fills configuration_ from the injected opener, which runs synchronously, or by awaiting the
// service's own open(). On failure the member stays null, so the next load tries the opening
// again.
QCoro::Task<void> SourceManager::openConfiguration() {
  if (configuration_) co_return;
  if (options_.openConfiguration) {
    try {
      configuration_ = options_.openConfiguration();
    } catch (...) {
      throwUnopened(std::current_exception(), ManagerText::ConfigurationUnavailable);
    }
    co_return;
  }
  QPointer self(this);
  QCoro::Task<std::unique_ptr<SourceConfigurationService>> opening =
      SourceConfigurationService::open();
  std::unique_ptr<SourceConfigurationService> service;
  std::exception_ptr failure;
  try {
    service = co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  // throwUnopened() uses no member, so it may run before the check that the manager still exists.
  if (failure) throwUnopened(failure, ManagerText::ConfigurationUnavailable);
  if (!self) co_return;
  // Another caller may have set the member during the wait. The first service stays and this one
  // is destroyed with the coroutine.
  if (!configuration_) configuration_ = std::move(service);
}

QCoro::Task<void> SourceManager::openStateStore() {
  if (state_) co_return;
  QPointer self(this);
  sql::Database db;
  std::exception_ptr failure;
  if (options_.openLibrary) {
    try {
      db = options_.openLibrary();
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    QCoro::Task<sql::Database> opening = LibraryDatabase::open();
    try {
      db = co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
  }
  if (failure) throwUnopened(failure, ManagerText::LibraryUnavailable);
  // Checked again after the wait: replacing the database now would leave an existing store
  // pointing at a destroyed one.
  if (state_) co_return;
  // The store keeps working through this raw pointer, so the database needs a fixed address on the
  // heap and must outlive the store.
  libraryDatabase_ = std::make_unique<sql::Database>(std::move(db));
  try {
    state_ = std::make_shared<SourceStateStore>(libraryDatabase_.get(), libraryWriter_);
  } catch (...) {
    // Without a store the open database has no user. Dropping it lets the next load start from a
    // fresh open.
    libraryDatabase_.reset();
    throwUnopened(std::current_exception(), ManagerText::LibraryUnavailable);
  }
}

// Completes a stored config with the remote route and runtime policy that apply now. remote_
// decides the route once it exists; before that the plain network settings do.
SourceConfig SourceManager::attach(const SourceConfig& config) const {
  const RemoteNetwork network = remoteNetwork();
  std::optional<RemoteAccessConfig> route;
  if (config.remote)
    route = remote_ ? remote_->routeFor(*config.remote) : network.routeFor(config.remote);
  SourceConfigChanges changes;
  changes.remoteRuntimePolicy = network.runtimePolicy();
  if (route)
    changes.remoteAccess = *route;
  else
    changes.clearRemoteAccess = true;
  return config.copyWith(changes);
}

QList<SourceConfig> SourceManager::readConfigs() {
  QList<SourceConfig> out;
  for (const SourceConfig& config : configuration_->load()) out.append(attach(config));
  // ensureFresh() compares against this value to see whether the rows just read are out of date.
  // It is read past any held version, which could be older than these rows.
  dataVersion_ = freshConfigurationVersion();
  return out;
}

// Order matters: attach() takes its routes from the remote settings, and the migration has to
// finish before the rows are read so that they show its result. The first failure skips the
// remaining steps. An empty result means that the manager has gone or no configuration is open,
// not that there are no sources.
QCoro::Task<std::optional<QList<SourceConfig>>> SourceManager::readStored() {
  QPointer self(this);
  std::optional<QList<SourceConfig>> stored;
  std::exception_ptr failure;
  QCoro::Task<SourceRemoteAccess*> settings = remoteSettings();
  try {
    co_await std::move(settings);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return stored;
  if (!failure) {
    QCoro::Task<void> migrating = migrateDiscoveredSources();
    try {
      co_await std::move(migrating);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return stored;
  }
  if (!failure && configuration_) {
    try {
      stored = readConfigs();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) throwUnopened(failure, ManagerText::ConfigurationUnavailable);
  co_return stored;
}

void SourceManager::dropConfiguration() {
  if (remote_) remote_->dispose();
  remote_.reset();
  // Without this the next load would be answered from the finished flight and never build a new
  // remote_.
  remoteLoading_.forget(kOnce);
  if (configuration_) configuration_->close();
  configuration_.reset();
  // The cache is keyed by database handle, and a newly opened database could get the same handle
  // value.
  partition_.reset();
}

// Runs as the body of the single flight in load(). Its order is configuration, state store, rows,
// old secrets, then subscriptions, so a change callback finds the list already filled.
QCoro::Task<void> SourceManager::doLoad() {
  QPointer self(this);
  co_await openConfiguration();
  if (!self) co_return;
  co_await openStateStore();
  if (!self) co_return;
  QCoro::Task<std::optional<QList<SourceConfig>>> reading = readStored();
  std::optional<QList<SourceConfig>> stored;
  std::exception_ptr failure;
  try {
    stored = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    // A damaged file may open and fail at a later read: keeping its service would fail every
    // load after this one too.
    dropConfiguration();
    // Rethrown so that the flight fails as well. The state store stays open, so the next attempt
    // has to reopen just the configuration.
    std::rethrow_exception(failure);
  }
  if (!stored) co_return;
  configList_ = *stored;
  QList<SourceConfig> withSecrets;
  for (const SourceConfig& config : configList_)
    if (config.hasSecret) withSecrets.append(config);
  co_await credentials_->moveLegacySecrets(withSecrets);
  if (!self) co_return;
  if (remote_) {
    // Set before startSubscription() below, so that a change reported right after subscribing
    // already has a receiver. The callback holds a QPointer because it may be called after the
    // manager has gone.
    remote_->setChangedCallback([self]() {
      if (self) detach(self->reattach(), QStringLiteral("re-attaching remote routes"));
    });
  }
  // The check on networkSubscription_ keeps a repeated load from subscribing twice.
  if (options_.transport && !networkSubscription_) {
    networkSubscription_ = options_.transport->subscribeNetworkChanges([self]() {
      if (self) self->networkChanged();
    });
  }
  if (remote_) remote_->startSubscription();
}

// Concurrent callers share one doLoad() run, and later callers find it finished. ensureFresh()
// still runs for each of them, which is how a call notices changes written elsewhere.
QCoro::Task<void> SourceManager::load() {
  QPointer self(this);
  const SingleFlight<int, void>::Start body = [this]() { return doLoad(); };
  auto loading = loading_.run(kOnce, body);
  co_await std::move(loading);
  if (!self) co_return;
  co_await ensureFresh();
}

// Another window's manager may have written the database: its next call here uses what it wrote.
QCoro::Task<void> SourceManager::ensureFresh() {
  if (!configuration_ || disposed_) co_return;
  // With equal versions the list is not read again. Inside a VersionHold this may compare the held
  // value, so several loads in that span can share one version query.
  if (configurationVersion() == dataVersion_) co_return;
  co_await reload();
}

QCoro::Task<void> SourceManager::reload() {
  QPointer self(this);
  const std::optional<QFuture<void>> memo = loading_.current(kOnce);
  // With no flight on record nothing has been loaded yet, so a normal load does the whole job.
  // Otherwise the reread waits for that flight, so that doLoad() cannot overwrite the list with
  // older rows afterwards.
  if (!memo) {
    co_await load();
    co_return;
  }
  co_await awaitFuture(*memo);
  if (!self || !configuration_) co_return;
  QCoro::Task<std::optional<QList<SourceConfig>>> reading = readStored();
  // A failure here passes to the caller with the old list and the running sources left as they
  // were; unlike doLoad(), this path does not drop the configuration.
  const std::optional<QList<SourceConfig>> stored = co_await std::move(reading);
  if (!self || !stored) co_return;
  const QList<SourceConfig>& fresh = *stored;
  // Runtimes and sessions are checked separately because a source may have one without the other.
  for (const QString& id : runtimes_->staleFor(fresh)) retire(id);
  for (const QString& id : sessions_->staleFor(fresh)) retire(id);
  configList_ = fresh;
}

QCoro::Task<void> SourceManager::dispose() {
  if (disposed_) co_return;
  // Set before the first wait, so a second call returns at once, even while the first is still
  // waiting for disposals.
  disposed_ = true;
  if (networkSubscription_) {
    networkSubscription_();
    networkSubscription_ = {};
  }
  if (remote_) remote_->dispose();
  // From here on announce() emits nothing, so retiring the sources below cannot reach listeners.
  closed_ = true;
  for (const QString& id : runtimes_->liveIds()) retire(id);
  runtimes_->cleanupRetired();
  sessions_->dispose();
  // Source objects that are disposing now finish before the manager closes.
  QPointer self(this);
  const auto pending = runtimes_->pendingDisposals();
  // Polls every 10 ms with no upper limit. If the last disposal ends after 25 ms, the loop sees
  // zero on the wake-up at about 30 ms.
  while (*pending > 0) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    if (!self) co_return;
  }
  if (configuration_) configuration_->close();
  // Applies to a library database opened here. A state store supplied through the options has
  // none, so it is left in place until the destructor.
  if (libraryDatabase_) {
    state_.reset();
    libraryDatabase_->close();
    libraryDatabase_.reset();
  }
}

// ---- lookups and visibility ---------------------------------------------------------------------

bool SourceManager::visibleToAccount(const SourceConfig& config) const {
  // Hides a source whose recorded owner differs from the current data owner. With no owner on
  // record, or no current owner known, this test does not hide it and the remote check below
  // decides.
  if (configuration_) {
    const auto owner = configuration_->owners().find(config.id);
    if (owner != configuration_->owners().end() && partition() && *owner != *partition())
      return false;
  }
  if (remote_) return remote_->ownsSource(config.remote);
  // Without remote settings nothing can confirm an account, so a source bound to one stays hidden.
  return !config.remote || !config.remote->accountId;
}

// The filtered view of configList_, which itself also holds sources of other accounts. loaded()
// searches the full list, while configFor() applies this filter.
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
  // Asked for every call into an instance: the two settings it comes from are read again only
  // after a commit.
  sql::Database& database = configuration_->database();
  const void* handle = database.handle();
  const int64_t version = configurationVersion();
  const int64_t changes = database.totalChanges();
  // All three keys are needed. SQLite's data version moves when another connection commits, the
  // change count moves with this connection's own writes, and the handle tells a reopened database
  // from the old one.
  if (!partition_ || partition_->handle != handle || partition_->dataVersion != version ||
      partition_->changes != changes) {
    partition_ =
        CachedPartition{handle, version, changes, ConfigurationDatabase::dataOwner(database)};
  }
  return partition_->owner;
}

// While at least one hold exists, the first version read is kept and reused. Holds may nest, since
// they are counted.
SourceManager::VersionHold::VersionHold(const SourceManager& manager) : manager_(manager) {
  ++manager_.versionHolds_;
}

SourceManager::VersionHold::~VersionHold() {
  // The last hold to end clears the value, so the next span starts with a real query.
  if (--manager_.versionHolds_ == 0) manager_.heldVersion_.reset();
}

int64_t SourceManager::configurationVersion() const {
  // The handle is compared so that a version read from a closed database is not used for its
  // successor. configuration_ must be set before calling.
  if (versionHolds_ > 0 && heldVersion_ && heldVersion_->handle == configuration_->database().handle())
    return heldVersion_->version;
  return freshConfigurationVersion();
}

int64_t SourceManager::freshConfigurationVersion() const {
  sql::Database& database = configuration_->database();
  const int64_t version = database.dataVersion();
  // Also replaces the held value, so later reads in the same span agree with this newer one.
  if (versionHolds_ > 0) heldVersion_ = HeldVersion{database.handle(), version};
  return version;
}

bool SourceManager::sourceVisibleToAccount(const QString& instanceId) const {
  const SourceConfig* config = loaded(instanceId);
  // An unknown id counts as visible; callers that need the source to exist use configFor().
  return !config || visibleToAccount(*config);
}

// Points into configList_, so the result must not be kept across a co_await or a change to the
// list.
const SourceConfig* SourceManager::loaded(const QString& instanceId) const {
  for (const SourceConfig& config : configList_)
    if (config.id == instanceId) return &config;
  return nullptr;
}

// A source hidden from this account gives the same notFound as one that does not exist. The
// reference points into configList_, so copy it before suspending.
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
  // A late report from an older revision is dropped. Otherwise a source started at revision 3
  // could mark revision 4 as initialized without its settings ever being applied.
  if (!sameRevisionLoaded(config.id, config.revision)) return;
  recordState(
      [&](SourceStateStore& state) { state.mark(config.id, config.revision, status, errorCode); });
}

void SourceManager::recordState(const std::function<void(SourceStateStore&)>& write) {
  if (!state_) return;
  try {
    write(*state_);
  } catch (const std::exception& error) {
    // The state row is a record of what happened; the call itself stands.
    CDL_WARN("sources") << "Source state not recorded:" << error.what();
  }
}

std::optional<SourceStateRow> SourceManager::stateRow(const QString& instanceId) {
  if (!state_) return std::nullopt;
  try {
    return state_->get(instanceId);
  } catch (const std::exception& error) {
    CDL_WARN("sources") << "Source state unreadable:" << error.what();
    // An unreadable row looks to the caller like a missing one.
    return std::nullopt;
  }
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
  // A copy, because the list may change while the runtime is being obtained. The checks that
  // follow run before any source object is requested, so a refused call starts nothing.
  SourceConfig config = configFor(instanceId);
  const bool managed = config.remote && config.remote->accountId.has_value();
  if (managed && (!remote_ || !remote_->sourceAuthorized(*config.remote)))
    fail(ErrorCode::remoteUnavailable, ManagerText::AccountVerification);
  if (!config.enabled) fail(ErrorCode::disabled, ManagerText::Disabled);
  if (!switches().enabled(config.providerId()))
    fail(ErrorCode::disabled, ManagerText::PluginDisabled);
  // A token that expires at this very moment is already refused. Cloud kinds skip the check, since
  // their tokens are handled by the sessions.
  if (!isCloud(config.kind) && config.credentialExpiresAt &&
      *config.credentialExpiresAt <= QDateTime::currentDateTime())
    fail(ErrorCode::authRequired, ManagerText::TokenExpired);
  if (managed) config = withRemoteRoute(config);
  auto obtaining = runtimes_->obtain(config);
  co_return co_await std::move(obtaining);
}

void SourceManager::retire(const QString& instanceId) {
  // Streams of a retired cloud instance keep its session until they are released.
  runtimes_->retire(instanceId, sessions_->detach(instanceId));
}

// ---- operations ---------------------------------------------------------------------------------

namespace {

QCoro::Task<BrowseResult> browseBody(std::shared_ptr<SourceRuntime> runtime,
                                     BrowseRequest request) {
  // Offsets start at 0 and limits run from 1 to 200 inclusive, so 200 is accepted and 201 refused.
  // browseAheadBody() must keep the same bounds.
  if (request.offset < 0 || request.limit < 1 || request.limit > 200)
    fail(ErrorCode::invalidInput, ManagerText::InvalidPaging);
  co_return co_await runtime->object->browse(request, CallContext::forInstance(runtime->config.id));
}

QCoro::Task<QByteArray> attachmentBody(std::shared_ptr<SourceRuntime> runtime, ResourceRef ref,
                                       qint64 maxBytes) {
  // The cast pointer belongs to runtime->object; the runtime parameter in the coroutine frame
  // keeps it alive during the read.
  auto* attachments = dynamic_cast<SourceAttachmentCapability*>(runtime->object.get());
  if (!attachments) fail(ErrorCode::unsupported, ManagerText::NoAttachments);
  co_return co_await attachments->readAttachment(ref, CallContext::forInstance(ref.instance),
                                                 maxBytes);
}

QCoro::Task<std::optional<ResourceRef>> parentBody(std::shared_ptr<SourceRuntime> runtime,
                                                   ResourceRef ref) {
  if (auto* hierarchy = dynamic_cast<SourceHierarchyCapability*>(runtime->object.get()))
    co_return co_await hierarchy->parent(ref, CallContext::forInstance(ref.instance));
  // Sources without the hierarchy capability get the parent from the path text. "music/albums/"
  // becomes "music/albums" and yields "music"; "/music" yields "/". Both "music" and "/" yield no
  // parent, because no slash remains after trimming.
  QString id = ref.id;
  while (id.endsWith(QLatin1Char('/'))) id.chop(1);
  const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) co_return std::nullopt;
  const QString parent = id.left(slash);
  co_return ResourceRef{ref.instance, parent.isEmpty() ? QStringLiteral("/") : parent};
}

}  // namespace

QCoro::Task<BrowseResult> SourceManager::browse(QString instanceId, BrowseRequest request) {
  // The lambda is not a coroutine itself: it calls a free one that copies its arguments into its
  // own frame. The work therefore does not depend on the lambda's captures staying alive. The
  // other operations follow the same pattern.
  Body<BrowseResult> body = [request](std::shared_ptr<SourceRuntime> runtime) {
    return browseBody(runtime, request);
  };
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

namespace {

QCoro::Task<QList<std::optional<BrowseResult>>> browseAheadBody(
    std::shared_ptr<SourceRuntime> runtime, QList<BrowseRequest> requests) {
  // One slot for each request, in request order. An empty slot means that the page was not listed
  // ahead.
  QList<std::optional<BrowseResult>> pages(requests.size());
  auto* ahead = dynamic_cast<SourceListAheadCapability*>(runtime->object.get());
  if (!ahead) co_return pages;
  // What browse() would refuse is left to it.
  QList<BrowseRequest> valid;
  // Remembers the original position of each accepted request, since refused ones leave gaps.
  QList<qsizetype> at;
  for (qsizetype i = 0; i < requests.size(); ++i) {
    const BrowseRequest& request = requests[i];
    if (request.offset < 0 || request.limit < 1 || request.limit > 200) continue;
    valid.append(request);
    at.append(i);
  }
  if (valid.isEmpty()) co_return pages;
  QCoro::Task<QList<std::optional<BrowseResult>>> listing =
      ahead->browseAhead(std::move(valid), CallContext::forInstance(runtime->config.id));
  QList<std::optional<BrowseResult>> listed = co_await std::move(listing);
  // With three requests and a limit of 0 in the second, at holds 0 and 2, so the second listing
  // goes to pages[2] and pages[1] stays empty. The bound on listed.size() covers a source that
  // answers fewer pages than asked.
  for (qsizetype i = 0; i < at.size() && i < listed.size(); ++i)
    pages[at[i]] = std::move(listed[i]);
  co_return pages;
}

}  // namespace

QCoro::Task<QList<std::optional<BrowseResult>>> SourceManager::browseAhead(
    QString instanceId, QList<BrowseRequest> requests) {
  Body<QList<std::optional<BrowseResult>>> body =
      [requests](std::shared_ptr<SourceRuntime> runtime) {
        return browseAheadBody(runtime, requests);
      };
  auto task = call<QList<std::optional<BrowseResult>>>(instanceId, body);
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

QCoro::Task<std::shared_ptr<PlayableStream>> resolveBody(
    std::shared_ptr<SourceRuntime> runtime, ResourceRef ref,
    std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<SourceRuntime>,
                                                  std::shared_ptr<PlayableStream>)>
        wrap) {
  auto task = runtime->object->resolve(ResolveRequest{ref}, CallContext::forInstance(ref.instance));
  auto stream = co_await std::move(task);
  co_return wrap(runtime, stream);
}

// Takes the stream by value, so it stays alive until the release ends. Nobody waits for the
// outcome, so a failure is logged and goes no further.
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
  QPointer<SourceRuntimes> runtimes(runtimes_.get());
  std::function<std::shared_ptr<PlayableStream>(std::shared_ptr<SourceRuntime>,
                                                std::shared_ptr<PlayableStream>)>
      wrap = [runtimes](std::shared_ptr<SourceRuntime> runtime,
                        std::shared_ptr<PlayableStream> stream) {
        // The runtimes may be destroyed while the source is still resolving. The stream is then
        // returned unwrapped instead of calling into a dead object.
        if (!runtimes) return stream;
        return runtimes->wrapStream(runtime, stream);
      };
  Body<std::shared_ptr<PlayableStream>> body = [ref, wrap](std::shared_ptr<SourceRuntime> runtime) {
    return resolveBody(runtime, ref, wrap);
  };
  std::function<void(std::shared_ptr<PlayableStream>&)> late =
      [](std::shared_ptr<PlayableStream>& stream) {
        // The task is not awaited: a QCoro task starts at once and runs to its end even when its
        // Task object is discarded.
        if (stream) releaseLateStream(stream);
      };
  auto task = call<std::shared_ptr<PlayableStream>>(ref.instance, body, late);
  co_return co_await std::move(task);
}

// ---- configuration changes ----------------------------------------------------------------------

namespace {
// Kinds for which a username with an empty password is a credential worth storing, rather than a
// sign that none was entered.
bool storesEmptyPassword(SourceKind kind) {
  return kind == SourceKind::smb || kind == SourceKind::webdav || kind == SourceKind::ftp ||
         kind == SourceKind::s3 || kind == SourceKind::sftp;
}
}  // namespace

QCoro::Task<SourceSaveResult> SourceManager::save(SourceConfig config, QString secret) {
  auto saving = store(std::move(config), std::move(secret), true);
  SourceSaveResult result = co_await std::move(saving);
  co_return result;  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<SourceSaveResult> SourceManager::saveWithoutSecret(SourceConfig config) {
  auto saving = store(std::move(config), QString(), false, true);
  SourceSaveResult result = co_await std::move(saving);
  co_return result;  // g++ 12: see docs/ARCHITECTURE.md
}

// Common path of both saves and of setEnabled(). It settles what happens to the secret, stages a
// new one, writes the row, then discards whichever secret lost. needSecret refuses a source that
// lacks a required secret; clearSecret removes the stored one when no new one is given.
QCoro::Task<SourceSaveResult> SourceManager::store(SourceConfig config, QString secret,
                                                   bool needSecret, bool clearSecret) {
  QPointer self(this);
  SourceSaveResult result;
  // Runs before anything is loaded or retired, so an invalid config changes nothing.
  SourceSchemas::validate(config);
  co_await load();
  if (!self) co_return result;
  const SourceConfig* existingPtr = loaded(config.id);
  // Copied out of the list, because the pointer may not survive the waits below.
  const std::optional<SourceConfig> existing =
      existingPtr ? std::optional<SourceConfig>(*existingPtr) : std::nullopt;
  if (existing && existing->kind != config.kind)
    fail(ErrorCode::invalidInput, ManagerText::KindChanged);
  co_await remoteSettings();
  if (!self) co_return result;
  // Whether a secret exists is taken from the stored row, not from the caller's config.
  SourceConfig toStore = config.copyWith({.hasSecret = existing ? existing->hasSecret : false,
                                          .pluginVersion = QStringLiteral("1.0.0")});
  // No value keeps what is stored, an empty string stores an empty password, and other text is a
  // new secret. drop is separate and means that the stored one must go.
  std::optional<QString> settled;
  bool drop = false;
  if (config.kind != SourceKind::local && config.kind != SourceKind::dlna) {
    if (!secret.isEmpty())
      settled = secret;
    else if (!existing && storesEmptyPassword(config.kind) && !config.username.isEmpty())
      settled = QString();
    // A stored password never follows the address to another server or user: it is dropped, and
    // the caller is told so. A source without one stays without one.
    else if (existing && existing->hasSecret && !sameCredentialTarget(*existing, config))
      drop = true;
  }
  if (clearSecret && secret.isEmpty() && existing && existing->hasSecret) drop = true;
  if (needSecret && source_kind::requiresSecret(config.kind)) {
    std::optional<QString> use = settled;
    // A dropped secret cannot satisfy the requirement. Pointing a token source at another server
    // without entering a token therefore fails here with EnterToken, before anything is written.
    if (!use && existing && !drop) {
      use = co_await credentials_->readForHost(*existing);
      if (!self) co_return result;
    }
    if (!use || use->isEmpty()) fail(ErrorCode::authRequired, ManagerText::EnterToken);
  }
  // A cloud source is stopped before its secret and row change; other kinds are retired after the
  // save, below.
  if (isCloud(config.kind)) retire(config.id);
  // Must be read before the save, which may replace it; it is needed afterwards to discard the old
  // secret.
  const std::optional<QString> previous = configuration_->readSecret(config.id);
  std::optional<QString> staged;
  if (settled) {
    staged = co_await credentials_->stage(config.id, *settled);
    if (!self) co_return result;
  }
  SourceConfig saved;
  std::exception_ptr error;
  try {
    saved = configuration_->save(toStore, config.revision, staged, drop);
  } catch (...) {
    // C++ does not allow co_await inside a catch block, so the error is kept and the staged secret
    // is discarded after it.
    error = std::current_exception();
  }
  if (error) {
    if (staged) co_await credentials_->discard(staged, config.id);
    std::rethrow_exception(error);
  }
  // The old secret goes only after the new row is written, so a failed save leaves the source with
  // the secret it had.
  if (staged || drop) co_await credentials_->discard(previous, config.id);
  if (!self) co_return result;
  recordState([&saved](SourceStateStore& state) {
    // The new revision has not been applied yet. It stays pending until a runtime built from it
    // reports in through markApplication().
    state.reset(saved.id, saved.revision,
                saved.enabled ? QStringLiteral("pending") : QStringLiteral("disabled"));
  });
  const SourceConfig attached = attach(saved);
  bool replaced = false;
  for (SourceConfig& c : configList_)
    if (c.id == saved.id) {
      c = attached;
      replaced = true;
      break;
    }
  if (!replaced) configList_.append(attached);
  dataVersion_ = freshConfigurationVersion();
  recordEditClock(saved.id);
  // Comes after the list is updated, so that the next call builds its runtime from the new config.
  retire(saved.id);
  if (drop) {
    result.secretDropped = true;
    result.notice = managerText(ManagerText::SecretDropped);
  }
  co_return result;
}

QCoro::Task<void> SourceManager::setEnabled(QString instanceId, bool enabled) {
  QPointer self(this);
  co_await load();
  if (!self) co_return;
  const SourceConfig config = configFor(instanceId);
  // Switching off keeps whatever secret is stored, and needs none: a source that never signed
  // in can be disabled. Switching on checks it as a save does.
  auto task = store(config.copyWith({.enabled = enabled}), QString(), enabled);
  co_await std::move(task);
  if (!self) co_return;
  // Not reached when store() throws, so listeners hear only of changes that were written.
  announce({SourceChange::Type::enabledChanged, instanceId});
}

QCoro::Task<std::optional<QString>> SourceManager::storedSecret(QString instanceId) {
  QPointer self(this);
  co_await load();
  if (!self) co_return std::nullopt;
  // Going through configs() means that a source hidden from this account gives no secret. The
  // returned list lives in the coroutine frame for the whole loop, so config stays valid during
  // the wait.
  for (const SourceConfig& config : configs())
    if (config.id == instanceId) {
      auto task = credentials_->readForHost(config);
      co_return co_await std::move(task);
    }
  co_return std::nullopt;
}

void SourceManager::recordEditClock(const QString& instanceId) {
  // A fresh id for each edit tells apart two edits that fall in the same millisecond.
  const QString editId = newUuid();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  ConfigurationDatabase::writeSetting(configuration_->database(),
                                      QStringLiteral("source_edit_clocks"), instanceId,
                                      Json{{"id", editId.toStdString()}, {"time", now}});
  // Called after the setting is written, so the receiver can already find the same id and time in
  // the database.
  if (editClock_) editClock_(editId, now);
}

// ---- cloud token sessions -----------------------------------------------------------------------

QCoro::Task<std::shared_ptr<CloudTokenSession>> SourceManager::cloudTokenSession(
    SourceConfig config) {
  auto getting = sessions_->session(std::move(config));
  co_return co_await std::move(getting);
}

// ---- device settings ----------------------------------------------------------------------------

QCoro::Task<void> SourceManager::setScanExtensions(QStringList extensions) {
  // No load() is needed here; settings_ was given hooks for loading and for reaching the
  // configuration.
  auto saving = settings_->setScanExtensions(std::move(extensions));
  co_await std::move(saving);
}

QCoro::Task<void> SourceManager::setArtworkCacheQuotaMb(int megabytes) {
  auto saving = settings_->setArtworkCacheQuotaMb(megabytes);
  co_await std::move(saving);
}

}  // namespace cdl
