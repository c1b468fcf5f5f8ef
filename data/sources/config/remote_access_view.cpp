/*
 * Decides, from one snapshot of session and device profile, which sources belong to the signed-in
 * space, which of them the catalogue authorises and by which route a source is reached. routeFor
 * draws on the rest: it checks session and profile, then authorisation, finds the service, settles
 * the LAN settings, picks a node and fills in the route. The catalogue is parsed anew on each
 * request, and its FormatError passes through the other methods; only routeFor turns it into no
 * route.
 */
#include "data/sources/config/remote_access_view.h"

#include "core/util/format_error.h"

namespace cdl {

namespace {

// Missing, not a string and empty all give an empty text; viewOptionalText keeps an empty string
// apart from the other two.
QString viewText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

std::optional<QString> viewOptionalText(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// The node a service's route goes over: from the service's own status when the profile reports
// one per service, else the active node.
std::optional<Json> readyNodeFor(const RelayDeviceProfile& profile, const QString& serviceId) {
  const auto status = profile.raw().find("serviceStatus");
  if (status == profile.raw().end() || !status->is_array()) return profile.activeNode();
  for (const Json& entry : *status) {
    if (!entry.is_object() || viewText(entry, "serviceId") != serviceId) continue;
    const auto ready = entry.find("readyNodeIds");
    // A service that is listed without its ready nodes has none; there is no fallback to the
    // active node here.
    if (ready == entry.end() || !ready->is_array()) return std::nullopt;
    // The order of the profile's nodes decides, not that of the ids: with nodes east, west and
    // ready ids west, east the result is east.
    for (const Json& node : profile.nodes())
      for (const Json& id : *ready)
        if (id.is_string() && fromStd(id.get<std::string>()) == viewText(node, "nodeId"))
          return node;
    return std::nullopt;
  }
  // The profile reports per service but leaves this one out, which counts as not ready.
  return std::nullopt;
}

// An absent host, port or server name becomes a JSON null, not an exception. The relay user id is
// left out here, as routeFor hands it over in the credential.
OrderedJson relayNodeOutbound(const Json& node) {
  OrderedJson tls = OrderedJson::object();
  tls["enabled"] = true;
  tls["server_name"] = OrderedJson(node.value("tlsServerName", Json()));
  OrderedJson outbound = OrderedJson::object();
  outbound["type"] = "vless";
  outbound["server"] = OrderedJson(node.value("host", Json()));
  outbound["server_port"] = OrderedJson(node.value("port", Json()));
  outbound["tls"] = tls;
  return outbound;
}

}  // namespace

QList<DiscoveredSource> RemoteAccessView::discoveredSources() const {
  // An unset syncSpaceId compares unequal to any user id, so a client without a sync space gets an
  // empty list.
  if (!signedIn || !profile || syncSpaceId != profile->userId()) return {};
  return DiscoveredSource::parseCatalog(profile->raw());
}

bool RemoteAccessView::ownsSource(const std::optional<SourceRemote>& remote) const {
  if (!remote || !remote->accountId) return true;
  const QString& account = *remote->accountId;
  if (!signedIn || !profile || profile->userId() != account) return false;
  // A client whose user id is not the account may still own the source through its sync space:
  // user acct_1 with sync space space_1 owns the sources of space_1.
  if (clientUserId && *clientUserId != account) return syncSpaceId == account;
  return true;
}

bool RemoteAccessView::sourceAuthorized(const SourceRemote& remote) const {
  // ownsSource accepts a remote without an account even when there is no profile, so the pointer
  // needs its own test before valid() is called.
  if (!ownsSource(remote) || !profile || !profile->valid()) return false;
  for (const DiscoveredSource& source : discoveredSources())
    if (source.serviceId == remote.proxy && remote.connectorId &&
        source.connectorId == *remote.connectorId && source.enabled())
      return true;
  return false;
}

bool RemoteAccessView::canMigrateSource(const SourceRemote& remote) const {
  // Two empty optionals compare equal, so without this test a remote with no account would match
  // each entry that was never migrated. Ownership is not asked, because the former account is not
  // the signed-in one.
  if (!remote.accountId) return false;
  for (const DiscoveredSource& source : discoveredSources())
    if (source.serviceId == remote.proxy && remote.connectorId &&
        source.connectorId == *remote.connectorId &&
        source.migratedFromAccountId == remote.accountId)
      return true;
  return false;
}

std::optional<RemoteAccessConfig> RemoteAccessView::routeFor(
    const std::optional<SourceRemote>& remote) const {
  if (!remote || !signedIn || !profile || syncSpaceId != profile->userId() || !profile->valid())
    return std::nullopt;
  try {
    // A remote without an account skips the catalogue at this point, so a broken catalogue does
    // not stop it here.
    if (remote->accountId && !sourceAuthorized(*remote)) return std::nullopt;
    std::optional<RemoteProxy> service;
    for (const RemoteProxy& candidate : profile->services())
      if (candidate.name == remote->proxy) {
        service = candidate;
        break;
      }
    if (!service) return std::nullopt;

    RemoteConnectionMode mode = remote->mode;
    std::optional<QString> localAddress = remote->localAddress;
    std::optional<QString> localPin = remote->localTlsSha256;
    // For managed sources the catalogue's current LAN settings replace the stored ones.
    if (remote->managedLocal) {
      std::optional<DiscoveredSource> offered;
      for (const DiscoveredSource& source : discoveredSources())
        if (source.serviceId == remote->proxy && remote->connectorId &&
            source.connectorId == *remote->connectorId) {
          offered = source;
          break;
        }
      // Losing the LAN offer turns automatic into remote-only and drops the stored address and
      // pin; a local-only source has no way left.
      if (!offered || !offered->supportsLocal()) {
        if (mode == RemoteConnectionMode::localOnly) return std::nullopt;
        localAddress.reset();
        localPin.reset();
        mode = RemoteConnectionMode::remoteOnly;
      } else {
        const Json local = offered->localAccess().value_or(Json::object());
        localAddress = viewOptionalText(local, "endpoint");
        localPin = viewOptionalText(local.value("identity", Json::object()), "value");
      }
    }

    const std::optional<Json> node = readyNodeFor(*profile, remote->proxy);
    // Must follow the step above, which may just have changed the mode to remote-only. Other modes
    // go on without a node, with an empty outbound and remoteReady false.
    if (!node && mode == RemoteConnectionMode::remoteOnly) return std::nullopt;

    RemoteAccessConfig route;
    route.proxy = service->name;
    route.remotePort = service->remotePort;
    route.credential = OrderedJson{{"uuid", toStd(profile->uuid())}};
    route.outbound = node ? relayNodeOutbound(*node) : OrderedJson::object();
    route.remoteReady = node.has_value();
    route.mode = mode;
    route.localAddress = localAddress;
    route.localTlsSha256 = localPin;
    const auto metering = profile->raw().find("meteringRequired");
    // Only the JSON boolean true counts, not 1 or "true". Without a node there is no node id to
    // name, so no session is set.
    if (node && metering != profile->raw().end() && *metering == true)
      route.managedSession =
          QMap<QString, QString>{{QStringLiteral("spaceId"), profile->userId()},
                                 {QStringLiteral("nodeId"), viewText(*node, "nodeId")},
                                 {QStringLiteral("serviceId"), service->name}};
    return route;
  } catch (const FormatError&) {
    // A broken older-form catalogue authorises nothing; the source manager words the refusal.
    return std::nullopt;
  }
}

}  // namespace cdl
