#pragma once

#include "core/util/json.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>

namespace cdl {

enum class RemoteConnectionMode { automatic, localOnly, remoteOnly };

namespace remote_mode {
QString name(RemoteConnectionMode mode);
std::optional<RemoteConnectionMode> fromName(const QString& name);
}  // namespace remote_mode

// Per-source remote settings, stored inside the source configuration under "remote".
struct SourceRemote {
  QString proxy;
  std::optional<QString> accountId;
  std::optional<QString> connectorId;
  std::optional<QString> serviceName;
  bool managedLocal = false;
  RemoteConnectionMode mode = RemoteConnectionMode::remoteOnly;
  std::optional<QString> localAddress;
  std::optional<QString> localTlsSha256;

  // Parses and validates; throws FormatError.
  static SourceRemote fromJson(const Json& json);
  OrderedJson toJson() const;
  void validate() const;
};

// Connection policy numbers carried with a route.
struct RemoteRuntimePolicy {
  int probeTimeoutMs = 2000;
  int stabilitySeconds = 30;
  int reconnectAttempts = 2;
  int reconnectDelayMs = 1000;
  bool allowCellular = true;
};

// A resolved route for one source; in memory only (its JSON text holds the relay credential).
struct RemoteAccessConfig {
  QString proxy;
  int remotePort = 0;
  OrderedJson credential = OrderedJson::object();
  OrderedJson outbound = OrderedJson::object();
  bool remoteReady = true;
  RemoteConnectionMode mode = RemoteConnectionMode::remoteOnly;
  std::optional<QString> localAddress;
  std::optional<QString> localTlsSha256;
  std::optional<QMap<QString, QString>> managedSession;

  // A copy for one playback: a managed session gets its own "playbackKey" (microseconds, "_" and a
  // secure random number below 2^32), so the copy leases a route of its own.
  RemoteAccessConfig forPlaybackSession() const;

  // Parses a service endpoint (http, https, smb, sftp); throws FormatError.
  static QUrl endpoint(const QString& text);
  void validate() const;
  OrderedJson toJson() const;
  // The route's identity where it keys a table or cache: the lower-case hex SHA-256 of its JSON
  // text, which holds the relay user id and so never serves as a key itself.
  QString key() const;
  // The outbound a relay core starts with: the credential, then of a managed session's
  // credential only its VLESS user members ("uuid", "flow"), then the outbound; the whole is
  // checked by RemotePairing::validateOutbound (throws FormatError).
  OrderedJson relayOutbound(const std::optional<Json>& sessionCredential = std::nullopt) const;
};

// A published service port of the relay network (a Connector's service).
struct RemoteProxy {
  QString name;  // the service id
  int remotePort = 0;
  std::optional<QString> label;
  std::optional<QString> kind;  // a source kind name such as "smb"

  OrderedJson toJson() const;
  // The first proxy of the wanted kind (one without a kind compared by its name), else the only
  // proxy of a one-element list, else none.
  static std::optional<RemoteProxy> defaultFor(const QList<RemoteProxy>& proxies,
                                               const QString& wanted);
};

// The relay network: one VLESS outbound (without its user id), the credential, the published
// service ports and the connection policy. The credential is a secret: whoever stores a network
// document keeps it in the secure store, not in the settings value.
struct RemoteNetwork {
  std::optional<OrderedJson> outbound;
  std::optional<OrderedJson> credential;
  QList<RemoteProxy> proxies;
  int probeTimeoutMs = 2000;
  int stabilitySeconds = 30;
  int reconnectAttempts = 2;
  int reconnectDelayMs = 1000;
  bool allowCellular = true;

  // The built-in network: no outbound, no credential, no proxies, default policy.
  static RemoteNetwork builtIn() { return {}; }
  // Parses and validates a document of schema version 3; throws FormatError.
  static RemoteNetwork fromJson(const Json& json);
  OrderedJson toJson() const;
  void validate() const;
  std::optional<RemoteProxy> proxy(const QString& name) const;
  // The route over this network's outbound; none without a remote, an outbound, a credential or
  // a proxy of the remote's name. The managed LAN settings are not applied here.
  std::optional<RemoteAccessConfig> routeFor(const std::optional<SourceRemote>& remote) const;
  RemoteRuntimePolicy runtimePolicy() const;
};

// The relay outbounds this application accepts at all.
struct RemotePairing {
  // Plain VLESS over verified TLS (or REALITY's public parameters), with no private key, no
  // auth header and no unknown member; throws FormatError with a user text.
  static void validateOutbound(const Json& outbound);
  static void validateOutbound(const OrderedJson& outbound) { validateOutbound(Json(outbound)); }
  // Whether the text is a host an outbound may name: an IP literal, or a host name of at most
  // 253 characters.
  static bool validHost(const Json& host);
};

}  // namespace cdl
