#pragma once

#include "core/util/json.h"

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
};

}  // namespace cdl
