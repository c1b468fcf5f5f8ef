#pragma once

#include "core/util/json.h"
#include "data/sources/config/source_config.h"

#include <QString>
#include <optional>

namespace cdl {

// One media service that a remote-access connector offers in the device profile's catalogue.
struct DiscoveredSource {
  QString spaceId;
  QString connectorId;
  QString serviceId;
  QString name;
  QString connectorName;
  QString type;
  QString status = QStringLiteral("enabled");  // "enabled", "disabled", "removed"
  std::optional<Json> sourceDescriptor;
  std::optional<QString> migratedFromAccountId;

  // spaceId + "/" + connectorId + "/" + serviceId
  QString identity() const;
  bool enabled() const { return status == QLatin1String("enabled"); }
  // smb, jellyfin, emby, webdav, plex and sftp; nullopt for any other type.
  std::optional<SourceKind> kind() const;
  // The descriptor's "localAccess" object ("endpoint", "identity" with "value"), or nullopt.
  std::optional<Json> localAccess() const;
  // LAN access of an HTTP kind.
  bool supportsLocal() const;
  // The descriptor's "connection" object (username, domain, sealed secret), or nullopt.
  std::optional<Json> connection() const;
  QString username() const;
  QString domain() const;
  // The lower-cased UUID of a service id "service_<uuid>", else nullopt.
  std::optional<QString> sourceUid() const;
  // A new configuration for the offered service; the kind must be known.
  SourceConfig draft() const;
};

}  // namespace cdl
