#pragma once

#include "core/util/json.h"
#include "data/sources/config/source_config.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace cdl {

namespace sql {
class Database;
}

// Opens a sealed Connector secret ({"v": 1, "kid", "n", "c"}) bound to the space id and the
// source uid with one space key: the secret, or none when it belongs to another key. The sync
// engine's SpaceCrypto::openSecret with the space's stored key, bound by whoever holds the key.
using SealedSecretOpener = std::function<std::optional<QString>(
    const Json& sealed, const QString& spaceId, const QString& sourceUid)>;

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
  // The connection's sealed secret opened with the space key behind `open` (none: no key).
  // None when anything is missing or opening fails in any way; never throws.
  std::optional<QString> openSecret(const SealedSecretOpener& open) const;

  // The catalogue of a device-profile object in catalogue order: its "sourceCatalog", else the
  // older form read from "services". Throws FormatError with the catalogue's messages.
  static QList<DiscoveredSource> parseCatalog(const Json& profile);
  // parseCatalog for its checks alone (the device profile's catalogue check).
  static void checkCatalog(const Json& profile);
};

// The hidden offered sources of this device (settings "source_discovery", "hidden:<space>").
// Hidden when the space's list holds the identity, or, for a migrated entry, when the former
// account's list holds it under that account.
bool isDiscoveredSourceHidden(sql::Database& db, const DiscoveredSource& source);
// Adds or removes the identity; showing a migrated entry also clears it from the former
// account's list. The caller re-attaches routes afterwards.
void setDiscoveredSourceHidden(sql::Database& db, const DiscoveredSource& source, bool hidden);

}  // namespace cdl
