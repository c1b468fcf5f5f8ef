// Remote routes, connector-offered sources and network changes of the source manager.

#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_call.h"
#include "core/util/logging.h"
#include "data/sources/config/source_schemas.h"

namespace cdl {

using manager_detail::fail;

namespace {

// Ties the source manager to its remote access service: it creates and loads the service on
// demand, picks a route for a configuration and keeps stored configurations in step with what
// connectors offer. The shared state is remote_, which stays null until remoteSettings has created
// the service; until then the plain queries answer with empty lists, false or the built-in
// network. Network changes and rerouted configurations retire the runtimes concerned.
QString jsonText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

}  // namespace

// ---- the remote access service ------------------------------------------------------------------

QCoro::Task<void> SourceManager::doRemoteSettings() {
  QPointer self(this);
  if (!remote_) {
    co_await openConfiguration();
    if (!self || !configuration_) co_return;
    // Tested again because another path may have created the service while the configuration was
    // opening; replacing it would drop the state it holds.
    if (!remote_) remote_ = options_.remoteAccess(*configuration_);
  }
  if (!remote_) co_return;
  // This copy keeps the service alive during the load even if the manager goes away meanwhile.
  auto service = remote_;
  co_await service->load();
}

// Gives null when no remote access is configured or the manager is gone. The pointer is owned by
// remote_, so a caller that waits while using the service must hold a shared copy, as
// syncDiscoveredSources does.
QCoro::Task<SourceRemoteAccess*> SourceManager::remoteSettings() {
  if (!options_.remoteAccess) co_return nullptr;
  QPointer self(this);
  // A failed load keeps the service object; the next call loads it again.
  const SingleFlight<int, void>::Start body = [this]() { return doRemoteSettings(); };
  // Every call uses the same key, so overlapping calls share one load instead of creating two
  // services.
  auto loading = remoteLoading_.run(kOnce, body);
  co_await std::move(loading);
  if (!self) co_return nullptr;
  co_return remote_.get();
}

QCoro::Task<std::shared_ptr<SourceRemoteAccess>> SourceManager::remoteService() {
  QPointer self(this);
  SourceRemoteAccess* service = co_await remoteSettings();
  // A copy: QCoro's co_return moves from what it is given, and remote_ must stay.
  std::shared_ptr<SourceRemoteAccess> keep = self && service ? remote_ : nullptr;
  co_return keep;
}

// Falls back to the built-in network both without a service and when the service has no platform
// network to give.
RemoteNetwork SourceManager::remoteNetwork() const {
  if (remote_)
    if (auto network = remote_->platformNetwork()) return *network;
  return RemoteNetwork::builtIn();
}

// ---- routes -------------------------------------------------------------------------------------

std::optional<DiscoveredSource> SourceManager::discoveredFor(const SourceConfig& config) const {
  if (!config.remote) return std::nullopt;
  const SourceRemote& remote = *config.remote;
  // Service, space and connector must all match. A configuration that lacks its account or
  // connector id therefore never finds an offer.
  for (const DiscoveredSource& source : discoveredSources())
    if (source.serviceId == remote.proxy && remote.accountId &&
        source.spaceId == *remote.accountId && remote.connectorId &&
        source.connectorId == *remote.connectorId)
      return source;
  return std::nullopt;
}

// Returns a copy of the configuration carrying the route to use now, or throws remoteUnavailable.
// A configuration without remote settings never fails here: it gets the runtime policy and has any
// earlier route cleared.
SourceConfig SourceManager::withRemoteRoute(const SourceConfig& config) {
  const auto& remote = config.remote;
  // Managed means bound to an account id; only such configurations depend on a connector's current
  // offer.
  const bool managed = remote && remote->accountId.has_value();
  if (managed) {
    const std::optional<DiscoveredSource> offered = discoveredFor(config);
    // Example: an entry with managedLocal and mode localOnly whose offer no longer supports local
    // access has no way left to connect, so it fails even though the offer still exists.
    const bool lostLocal = remote->managedLocal &&
                           remote->mode == RemoteConnectionMode::localOnly && offered &&
                           !offered->supportsLocal();
    if (!offered || offered->kind() != config.kind || lostLocal)
      fail(ErrorCode::remoteUnavailable, ManagerText::ServiceTypeChanged);
  }
  const RemoteNetwork network = remoteNetwork();
  std::optional<RemoteAccessConfig> route;
  if (remote) route = remote_ ? remote_->routeFor(*remote) : network.routeFor(remote);
  if (!remote || route) {
    SourceConfigChanges changes;
    changes.remoteRuntimePolicy = network.runtimePolicy();
    if (route)
      changes.remoteAccess = *route;
    else
      changes.clearRemoteAccess = true;
    return config.copyWith(changes);
  }
  // No route was found. The order gives the most specific reason: not bound to an account, then
  // not authorised by the service, then simply no route yet.
  if (!managed) fail(ErrorCode::remoteUnavailable, ManagerText::RemoteUnavailableInSpace);
  if (!remote_ || !remote_->sourceAuthorized(*remote))
    fail(ErrorCode::remoteUnavailable, ManagerText::AccountVerification);
  fail(ErrorCode::remoteUnavailable, ManagerText::NoRouteYet);
}

QList<DiscoveredSource> SourceManager::discoveredSources() const {
  return remote_ ? remote_->discoveredSources() : QList<DiscoveredSource>{};
}

bool SourceManager::sourceHidden(const DiscoveredSource& source) const {
  return remote_ && remote_->isSourceHidden(source);
}

// The transport learns of the change before the runtimes are retired. Sources without a route keep
// their runtimes.
void SourceManager::networkChanged() {
  if (options_.transport) options_.transport->networkChanged();
  for (const QString& id : runtimes_->routedIds()) retire(id);
}

// ---- following the connectors' offers
// ------------------------------------------------------------

QCoro::Task<void> SourceManager::migrateDiscoveredSources() {
  if (!remote_ || !configuration_ || !remote_->profileValid()) co_return;
  const QList<DiscoveredSource> offered = remote_->discoveredSources();
  for (const SourceConfig& stored : configuration_->load()) {
    if (!stored.remote) continue;
    const SourceRemote& remote = *stored.remote;
    // An entry takes part when it has no account yet, when the service owns it, or when an offer
    // says it moved. Example: stored under account A, and the same connector now offers space B
    // with migratedFromAccountId A.
    bool takesPart = !remote.accountId || remote_->ownsSource(remote);
    for (const DiscoveredSource& source : offered)
      if (!takesPart && source.serviceId == remote.proxy && remote.connectorId &&
          source.connectorId == *remote.connectorId &&
          source.migratedFromAccountId == remote.accountId)
        takesPart = true;
    if (!takesPart) continue;

    // The first fitting offer in list order wins. An entry without an account id fits any offer of
    // the same service, whatever its connector.
    const DiscoveredSource* match = nullptr;
    for (const DiscoveredSource& source : offered) {
      if (source.serviceId != remote.proxy) continue;
      if (remote.accountId && !((source.spaceId == *remote.accountId ||
                                 source.migratedFromAccountId == remote.accountId) &&
                                remote.connectorId && source.connectorId == *remote.connectorId))
        continue;
      match = &source;
      break;
    }
    if (!match || match->kind() != stored.kind) continue;

    // Stays empty for SMB and SFTP, and for entries without managedLocal; the mode and address
    // steps below depend on that.
    std::optional<Json> lan;
    if (remote.managedLocal && match->kind() != SourceKind::smb &&
        match->kind() != SourceKind::sftp)
      lan = match->localAccess();
    SourceRemote next;
    next.proxy = remote.proxy;
    next.managedLocal = remote.managedLocal;
    next.accountId = match->spaceId;
    next.connectorId = match->connectorId;
    next.serviceName = match->name;
    // Automatic mode needs local access to choose from, so a managedLocal entry without it is
    // stored as remoteOnly. Other modes are kept.
    next.mode = remote.mode;
    if (remote.managedLocal && remote.mode == RemoteConnectionMode::automatic && !lan)
      next.mode = RemoteConnectionMode::remoteOnly;
    // The old address and fingerprint are the fallback: the offer replaces each one only with a
    // non-empty text.
    next.localAddress = remote.localAddress;
    next.localTlsSha256 = remote.localTlsSha256;
    if (lan) {
      const QString endpoint = jsonText(*lan, "endpoint");
      if (!endpoint.isEmpty()) next.localAddress = endpoint;
      const auto identity = lan->find("identity");
      if (identity != lan->end()) {
        const QString value = jsonText(*identity, "value");
        if (!value.isEmpty()) next.localTlsSha256 = value;
      }
    }
    SourceConfigChanges changes;
    changes.remote = next;
    // The name follows the connector only while it still equals the recorded service name. With
    // service name "NAS", an entry called "NAS" is renamed along with the offer, while one called
    // "Films" keeps its name.
    if (remote.serviceName && stored.name == *remote.serviceName) changes.name = match->name;
    if (remote.accountId && match->sourceDescriptor) changes.address = match->draft().address;
    const SourceConfig migrated = stored.copyWith(changes);
    // Unchanged entries are not saved, so repeated runs do not write the same configuration again.
    if (migrated.toJsonText() == stored.toJsonText()) continue;
    // Validation comes before saving. If it throws, this entry and the later ones stay as stored,
    // while entries already saved in this run remain migrated.
    SourceSchemas::validate(migrated);
    configuration_->save(migrated, stored.revision);
  }
}

QCoro::Task<void> SourceManager::reattach() {
  QPointer self(this);
  co_await load();
  if (!self) co_return;
  QCoro::Task<std::optional<QList<SourceConfig>>> reading = readStored();
  const std::optional<QList<SourceConfig>> stored = co_await std::move(reading);
  // Without a readable result the current list and its runtimes stay untouched.
  if (!self || !stored) co_return;
  const QList<SourceConfig>& fresh = *stored;
  // Retires just the runtimes whose route differs in the fresh list, then swaps the list, and
  // announces last so that listeners already find the new configurations.
  for (const QString& id : runtimes_->reroutedIn(fresh)) retire(id);
  configList_ = fresh;
  announce({SourceChange::Type::directoryChanged, QString()});
}

// ---- offered sources for the source screens
// -------------------------------------------------------

QList<SourceConfig> SourceManager::visibleConfigs() const {
  QList<SourceConfig> out;
  for (const SourceConfig& config : configs()) {
    const auto offered = discoveredFor(config);
    // A configuration is left out only when its matching offer is hidden. One without an offer,
    // such as a purely local source, stays visible.
    if (!offered || !sourceHidden(*offered)) out.append(config);
  }
  return out;
}

QList<DiscoveredSource> SourceManager::pendingDiscoveredSources() const {
  // The full list, including configurations whose offers are hidden, despite the variable's name.
  const QList<SourceConfig> visible = configs();
  QList<DiscoveredSource> out;
  for (const DiscoveredSource& source : discoveredSources()) {
    // Offers of no known kind cannot be added as a source, so they are skipped along with removed
    // and hidden ones.
    if (!source.kind() || source.status == QLatin1String("removed") || sourceHidden(source))
      continue;
    const bool added = std::any_of(visible.begin(), visible.end(), [&](const SourceConfig& config) {
      return config.remote && config.remote->proxy == source.serviceId &&
             config.remote->accountId == source.spaceId;
    });
    if (!added) out.append(source);
  }
  return out;
}

QCoro::Task<void> SourceManager::syncDiscoveredSources() {
  QPointer self(this);
  co_await load();
  if (!self) co_return;
  SourceRemoteAccess* service = co_await remoteSettings();
  if (!self || !service || !service->signedIn()) co_return;
  // Holds the service through the refresh, because the raw pointer would not keep it alive if the
  // manager were destroyed during the wait.
  auto keep = remote_;
  co_await keep->refreshPlatform();
}

bool SourceManager::platformSignedIn() const { return remote_ && remote_->signedIn(); }

std::optional<QString> SourceManager::directoryRefreshError() const {
  return remote_ ? remote_->refreshError() : std::nullopt;
}

std::optional<QString> SourceManager::catalogError() const {
  return remote_ ? remote_->catalogError() : std::nullopt;
}

QCoro::Task<void> SourceManager::hideDiscoveredSource(DiscoveredSource source, bool hidden) {
  auto hiding = settings_->hideDiscoveredSource(std::move(source), hidden);
  co_await std::move(hiding);
}

QCoro::Task<std::optional<QString>> SourceManager::connectorSecret(DiscoveredSource source) {
  auto opening = settings_->connectorSecret(std::move(source));
  co_return co_await std::move(opening);
}

}  // namespace cdl
