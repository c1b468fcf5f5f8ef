#include "data/remote_access/remote_config.h"

#include "core/util/format_error.h"
#include "data/remote_access/remote_texts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <climits>
#include <set>

namespace cdl {

namespace remote_mode {

QString name(RemoteConnectionMode mode) {
  switch (mode) {
    case RemoteConnectionMode::automatic:
      return QStringLiteral("automatic");
    case RemoteConnectionMode::localOnly:
      return QStringLiteral("localOnly");
    case RemoteConnectionMode::remoteOnly:
      return QStringLiteral("remoteOnly");
  }
  return {};
}

std::optional<RemoteConnectionMode> fromName(const QString& name) {
  for (auto mode : {RemoteConnectionMode::automatic, RemoteConnectionMode::localOnly,
                    RemoteConnectionMode::remoteOnly})
    if (remote_mode::name(mode) == name) return mode;
  return std::nullopt;
}

}  // namespace remote_mode

namespace {

[[noreturn]] void failRemoteSetting(RemoteText text) { throw FormatError(remoteText(text)); }

std::optional<QString> optionalRouteText(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) failRemoteSetting(RemoteText::MalformedRemote);
  return QString::fromStdString(it->get<std::string>());
}

// Stands in for the relay user id where an outbound's shape is checked without its credential.
constexpr const char* kPlaceholderRelayUuid = "11111111-1111-4111-8111-111111111111";

void validateLocal(RemoteConnectionMode mode, const std::optional<QString>& address,
                   const std::optional<QString>& pin) {
  if (mode == RemoteConnectionMode::remoteOnly) return;
  if (!address) failRemoteSetting(RemoteText::LanNeedsHttps);
  QUrl url = RemoteAccessConfig::endpoint(*address);
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  if (url.scheme() != QLatin1String("https") || !hex.match(pin.value_or(QString())).hasMatch())
    failRemoteSetting(RemoteText::LanNeedsHttps);
}

}  // namespace

SourceRemote SourceRemote::fromJson(const Json& json) {
  if (!json.is_object()) failRemoteSetting(RemoteText::MalformedRemote);
  static const std::set<std::string> known = {"proxy",        "accountId",     "connectorId",
                                              "serviceName",  "managedLocal",  "mode",
                                              "localAddress", "localTlsSha256"};
  for (auto it = json.begin(); it != json.end(); ++it)
    if (!known.count(it.key())) failRemoteSetting(RemoteText::UnknownField);
  SourceRemote remote;
  auto proxy = json.find("proxy");
  if (proxy == json.end() || !proxy->is_string()) failRemoteSetting(RemoteText::MalformedRemote);
  remote.proxy = QString::fromStdString(proxy->get<std::string>());
  remote.accountId = optionalRouteText(json, "accountId");
  remote.connectorId = optionalRouteText(json, "connectorId");
  remote.serviceName = optionalRouteText(json, "serviceName");
  remote.localAddress = optionalRouteText(json, "localAddress");
  remote.localTlsSha256 = optionalRouteText(json, "localTlsSha256");
  auto managed = json.find("managedLocal");
  remote.managedLocal = managed != json.end() && managed->is_boolean() && managed->get<bool>();
  if (auto mode = optionalRouteText(json, "mode")) {
    auto parsed = remote_mode::fromName(*mode);
    if (!parsed) failRemoteSetting(RemoteText::MalformedRemote);
    remote.mode = *parsed;
  }
  remote.validate();
  return remote;
}

OrderedJson SourceRemote::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["proxy"] = proxy.toStdString();
  if (accountId) json["accountId"] = accountId->toStdString();
  if (connectorId) json["connectorId"] = connectorId->toStdString();
  if (serviceName) json["serviceName"] = serviceName->toStdString();
  if (managedLocal) json["managedLocal"] = true;
  json["mode"] = remote_mode::name(mode).toStdString();
  if (localAddress && !localAddress->isEmpty()) json["localAddress"] = localAddress->toStdString();
  if (localTlsSha256 && !localTlsSha256->isEmpty())
    json["localTlsSha256"] = localTlsSha256->toStdString();
  return json;
}

void SourceRemote::validate() const {
  bool bothAbsent = !accountId && !connectorId;
  bool bothSet = accountId && connectorId && !accountId->isEmpty() && !connectorId->isEmpty();
  if (!bothAbsent && !bothSet) failRemoteSetting(RemoteText::InvalidOwner);
  if (proxy.trimmed().isEmpty()) failRemoteSetting(RemoteText::ChooseProxy);
  validateLocal(mode, localAddress, localTlsSha256);
}

RemoteAccessConfig RemoteAccessConfig::forPlaybackSession() const {
  RemoteAccessConfig copy = *this;
  if (copy.managedSession) {
    const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
    copy.managedSession->insert(
        QStringLiteral("playbackKey"),
        QStringLiteral("%1_%2").arg(micros).arg(QRandomGenerator::system()->generate()));
  }
  return copy;
}

QUrl RemoteAccessConfig::endpoint(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme();
  bool ok = url.isValid() &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
             scheme == QLatin1String("smb") || scheme == QLatin1String("sftp")) &&
            !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
            !url.hasFragment();
  if (ok) {
    int port = url.port();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
      int effective = port >= 0 ? port : (scheme == QLatin1String("https") ? 443 : 80);
      ok = effective >= 1;
    }
    ok = ok && port <= 65535;
  }
  if (ok) {
    const auto segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    for (const auto& segment : segments)
      if (segment == QLatin1String(".") || segment == QLatin1String("..") ||
          segment.contains(QLatin1Char('\\')))
        ok = false;
  }
  if (!ok) failRemoteSetting(RemoteText::InvalidEndpoint);
  return url;
}

void RemoteAccessConfig::validate() const {
  if (outbound.is_object() && outbound.contains("uuid"))
    failRemoteSetting(RemoteText::UuidOnlyInCredential);
  if (remoteReady) {
    Json shaped = Json(outbound);
    if (shaped.is_object()) shaped["uuid"] = kPlaceholderRelayUuid;
    RemotePairing::validateOutbound(shaped);
  }
  auto uuid = credential.is_object() ? credential.find("uuid") : credential.end();
  if (proxy.trimmed().isEmpty() || uuid == credential.end() || !uuid->is_string() ||
      remotePort < 1 || remotePort > 65535)
    failRemoteSetting(RemoteText::InvalidRoute);
  validateLocal(mode, localAddress, localTlsSha256);
}

OrderedJson RemoteAccessConfig::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["proxy"] = proxy.toStdString();
  json["remotePort"] = remotePort;
  json["credential"] = credential;
  json["outbound"] = outbound;
  if (managedSession) {
    OrderedJson session = OrderedJson::object();
    for (auto it = managedSession->begin(); it != managedSession->end(); ++it)
      session[it.key().toStdString()] = it.value().toStdString();
    json["managedSession"] = session;
  }
  if (!remoteReady) json["remoteReady"] = false;
  json["mode"] = remote_mode::name(mode).toStdString();
  if (localAddress && !localAddress->isEmpty()) json["localAddress"] = localAddress->toStdString();
  if (localTlsSha256 && !localTlsSha256->isEmpty())
    json["localTlsSha256"] = localTlsSha256->toStdString();
  return json;
}

QString RemoteAccessConfig::key() const {
  return QString::fromLatin1(
      QCryptographicHash::hash(dumpJson(toJson()).toUtf8(), QCryptographicHash::Sha256).toHex());
}

OrderedJson RemoteAccessConfig::relayOutbound(const std::optional<Json>& sessionCredential) const {
  OrderedJson merged = credential.is_object() ? credential : OrderedJson::object();
  // A session grants its own relay user; nothing else of the platform's answer reaches the core.
  if (sessionCredential && sessionCredential->is_object())
    for (const char* member : {"uuid", "flow"})
      if (auto it = sessionCredential->find(member); it != sessionCredential->end())
        merged[member] = OrderedJson(*it);
  if (outbound.is_object())
    for (auto it = outbound.begin(); it != outbound.end(); ++it) merged[it.key()] = it.value();
  RemotePairing::validateOutbound(merged);
  return merged;
}

// ---- proxies and the network
// ---------------------------------------------------------------------

OrderedJson RemoteProxy::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["name"] = toStd(name);
  json["remotePort"] = remotePort;
  if (label) json["label"] = toStd(*label);
  if (kind) json["kind"] = toStd(*kind);
  return json;
}

std::optional<RemoteProxy> RemoteProxy::defaultFor(const QList<RemoteProxy>& proxies,
                                                   const QString& wanted) {
  for (const RemoteProxy& proxy : proxies)
    if (proxy.kind.value_or(proxy.name) == wanted) return proxy;
  if (proxies.size() == 1) return proxies.front();
  return std::nullopt;
}

namespace {

[[noreturn]] void failNetwork() { failRemoteSetting(RemoteText::MalformedRemote); }

int networkInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) failNetwork();
  // Out of int range is out of every port and policy range; clamping keeps it refused.
  if (it->is_number_unsigned()) return int(std::min<quint64>(it->get<quint64>(), INT32_MAX));
  return int(std::clamp<qint64>(it->get<qint64>(), INT32_MIN, INT32_MAX));
}

std::optional<QString> networkText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) failNetwork();
  return fromStd(it->get<std::string>());
}

}  // namespace

RemoteNetwork RemoteNetwork::fromJson(const Json& json) {
  static const std::set<std::string> known = {"schemaVersion", "outbound", "credential", "proxies",
                                              "policy"};
  bool compatible = json.is_object() && json.contains("schemaVersion") &&
                    json["schemaVersion"].is_number_integer() && json["schemaVersion"] == 3;
  if (compatible)
    for (auto it = json.begin(); it != json.end(); ++it)
      if (!known.count(it.key())) compatible = false;
  if (!compatible) failRemoteSetting(RemoteText::IncompatibleNetwork);

  RemoteNetwork network;
  const auto policy = json.find("policy");
  if (policy == json.end() || !policy->is_object()) failNetwork();
  for (const char* key : {"outbound", "credential"}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_object()) failNetwork();
    (std::string(key) == "outbound" ? network.outbound : network.credential) = OrderedJson(*it);
  }
  const auto proxies = json.find("proxies");
  if (proxies == json.end() || !proxies->is_array()) failNetwork();
  for (const Json& item : *proxies) {
    if (!item.is_object()) failNetwork();
    RemoteProxy proxy;
    const auto name = networkText(item, "name");
    if (!name) failNetwork();
    proxy.name = *name;
    proxy.remotePort = networkInteger(item, "remotePort");
    proxy.label = networkText(item, "label");
    proxy.kind = networkText(item, "kind");
    network.proxies.append(proxy);
  }
  network.probeTimeoutMs = networkInteger(*policy, "probeTimeoutMs");
  network.stabilitySeconds = networkInteger(*policy, "stabilitySeconds");
  network.reconnectAttempts = networkInteger(*policy, "reconnectAttempts");
  network.reconnectDelayMs = networkInteger(*policy, "reconnectDelayMs");
  network.allowCellular = true;
  network.validate();
  return network;
}

OrderedJson RemoteNetwork::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["schemaVersion"] = 3;
  if (outbound) json["outbound"] = *outbound;
  if (credential) json["credential"] = *credential;
  OrderedJson list = OrderedJson::array();
  for (const RemoteProxy& proxy : proxies) list.push_back(proxy.toJson());
  json["proxies"] = list;
  OrderedJson policy = OrderedJson::object();
  policy["probeTimeoutMs"] = probeTimeoutMs;
  policy["stabilitySeconds"] = stabilitySeconds;
  policy["reconnectAttempts"] = reconnectAttempts;
  policy["reconnectDelayMs"] = reconnectDelayMs;
  policy["allowCellular"] = true;
  json["policy"] = policy;
  return json;
}

void RemoteNetwork::validate() const {
  if (outbound.has_value() != credential.has_value())
    failRemoteSetting(RemoteText::OutboundWithoutCredential);
  if (outbound) {
    if (outbound->is_object() && outbound->contains("uuid"))
      failRemoteSetting(RemoteText::UuidOnlyInCredential);
    Json shaped = Json(*outbound);
    if (shaped.is_object()) shaped["uuid"] = kPlaceholderRelayUuid;
    RemotePairing::validateOutbound(shaped);
    const auto uuid = credential->is_object() ? credential->find("uuid") : credential->end();
    if (uuid == credential->end() || !uuid->is_string())
      failRemoteSetting(RemoteText::InvalidCredential);
  }
  QSet<QString> names;
  for (const RemoteProxy& proxy : proxies) {
    if (proxy.name.trimmed().isEmpty() || proxy.remotePort < 1 || proxy.remotePort > 65535 ||
        names.contains(proxy.name))
      failRemoteSetting(RemoteText::InvalidProxies);
    names.insert(proxy.name);
  }
  const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
  if (!within(probeTimeoutMs, 200, 10000) || !within(stabilitySeconds, 5, 300) ||
      !within(reconnectAttempts, 0, 5) || !within(reconnectDelayMs, 100, 10000))
    failRemoteSetting(RemoteText::UnsupportedPolicy);
}

std::optional<RemoteProxy> RemoteNetwork::proxy(const QString& name) const {
  for (const RemoteProxy& candidate : proxies)
    if (candidate.name == name) return candidate;
  return std::nullopt;
}

std::optional<RemoteAccessConfig> RemoteNetwork::routeFor(
    const std::optional<SourceRemote>& remote) const {
  if (!remote || !outbound || !credential) return std::nullopt;
  const auto found = proxy(remote->proxy);
  if (!found) return std::nullopt;
  RemoteAccessConfig route;
  route.proxy = found->name;
  route.remotePort = found->remotePort;
  route.credential = *credential;
  route.outbound = *outbound;
  route.remoteReady = true;
  route.mode = remote->mode;
  route.localAddress = remote->localAddress;
  route.localTlsSha256 = remote->localTlsSha256;
  return route;
}

RemoteRuntimePolicy RemoteNetwork::runtimePolicy() const {
  return {probeTimeoutMs, stabilitySeconds, reconnectAttempts, reconnectDelayMs, true};
}

// ---- accepted relay outbounds
// --------------------------------------------------------------------

bool RemotePairing::validHost(const Json& host) {
  if (!host.is_string()) return false;
  const QString text = fromStd(host.get<std::string>());
  if (text.size() > 253 || text.isEmpty()) return false;
  static const QRegularExpression name(
      QStringLiteral("^(?:[a-zA-Z0-9][a-zA-Z0-9.-]*[a-zA-Z0-9]|[a-zA-Z0-9])$"));
  if (name.match(text).hasMatch()) return true;
  QHostAddress address;
  return !text.contains(QLatin1Char('%')) && address.setAddress(text);
}

void RemotePairing::validateOutbound(const Json& o) {
  const Json empty = Json::object();
  const Json& tls = o.is_object() && o.contains("tls") && o["tls"].is_object() ? o["tls"] : empty;
  const auto member = [](const Json& object, const char* key) -> const Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
  };
  const Json null;
  const Json* server = member(o, "server");
  if (!o.is_object() || dumpJson(o).size() > 65536 || !validHost(server ? *server : null))
    failRemoteSetting(RemoteText::InvalidProxyHost);
  const Json* serverName = member(tls, "server_name");
  if (!validHost(serverName ? *serverName : null))
    failRemoteSetting(RemoteText::InvalidTlsServerName);

  static const std::set<std::string> outboundKeys = {"type", "server", "server_port", "uuid",
                                                     "tls",  "flow",   "transport"};
  bool shaped = true;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!outboundKeys.count(it.key())) shaped = false;
  const Json* type = member(o, "type");
  const Json* port = member(o, "server_port");
  const Json* uuid = member(o, "uuid");
  const Json* enabled = member(tls, "enabled");
  const Json* insecure = member(tls, "insecure");
  static const QRegularExpression uuidForm(
      QStringLiteral("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$"));
  shaped = shaped && type && *type == "vless" && port && port->is_number_integer() && *port >= 1 &&
           *port <= 65535 && uuid && uuid->is_string() &&
           uuidForm.match(fromStd(uuid->get<std::string>())).hasMatch() && enabled &&
           *enabled == true && !(insecure && *insecure == true);
  if (!shaped) failRemoteSetting(RemoteText::PairingNeedsVerifiedTls);

  const auto holdsKey = [](const Json& pem) {
    return !pem.is_string() || pem.get<std::string>().find("PRIVATE KEY") != std::string::npos;
  };
  if (const Json* certificate = member(tls, "certificate")) {
    bool keyed = certificate->is_string() && holdsKey(*certificate);
    if (certificate->is_array())
      for (const Json& pem : *certificate) keyed = keyed || holdsKey(pem);
    if (keyed) failRemoteSetting(RemoteText::CaHoldsPrivateKey);
  }
  if (const Json* reality = member(tls, "reality")) {
    bool publicOnly = reality->is_object();
    if (publicOnly)
      for (auto it = reality->begin(); it != reality->end(); ++it)
        if (it.key() != "enabled" && it.key() != "public_key" && it.key() != "short_id")
          publicOnly = false;
    if (!publicOnly) failRemoteSetting(RemoteText::RealityPublicOnly);
  }
  if (const Json* transport = member(o, "transport"))
    if (const Json* headers = member(*transport, "headers"); headers && headers->is_object())
      for (auto it = headers->begin(); it != headers->end(); ++it)
        if (fromStd(it.key()).toLower() != QLatin1String("host"))
          failRemoteSetting(RemoteText::TransportAuthHeaders);
  // "insecure" may be present when it is not true (refused above).
  static const std::set<std::string> tlsKeys = {"enabled",     "server_name", "certificate",
                                                "reality",     "utls",        "alpn",
                                                "min_version", "max_version", "insecure"};
  for (auto it = tls.begin(); it != tls.end(); ++it)
    if (!tlsKeys.count(it.key())) failRemoteSetting(RemoteText::UnsupportedTlsField);
}

}  // namespace cdl
