#pragma once

#include "core/util/json.h"
#include "data/remote_access/remote_config.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <compare>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

// A device-profile revision: a decimal integer of any size, not negative, compared by value.
class RelayRevision {
 public:
  // None for anything but an optionally signed run of decimal digits, and for a negative value.
  static std::optional<RelayRevision> parse(const QString& text);
  // The value's digits without leading zeros ("0" for zero).
  const QString& digits() const { return digits_; }
  std::strong_ordering operator<=>(const RelayRevision& other) const;
  bool operator==(const RelayRevision& other) const { return digits_ == other.digits_; }

 private:
  QString digits_ = QStringLiteral("0");
};

// Checks the Connector source catalogue of a profile object; throws FormatError. The source
// layer's DiscoveredSource::checkCatalog is the one the application passes.
using RelayCatalogCheck = std::function<void(const Json& profile)>;

// A device profile the platform issued to this device: its relay nodes, the services at home it
// may reach, the relay credential and the Connector catalogue. Immutable; copies share the raw
// object.
class RelayDeviceProfile {
 public:
  // Validates the profile object; throws FormatError with the platform-document messages
  // ("Invalid Relay profile", ...) or a node's outbound message. `checkCatalog` runs when the
  // profile carries a "sourceCatalog"; none leaves the catalogue to whoever reads it.
  static RelayDeviceProfile parse(const Json& profile, const RelayCatalogCheck& checkCatalog = {});

  // The profile exactly as parsed. Holds the relay user id: never logged or stored as it is.
  const Json& raw() const { return *raw_; }
  const QDateTime& validUntil() const { return validUntil_; }
  const RelayRevision& revision() const { return revision_; }
  // All nodes as given, sorted by sortOrder, then by nodeId.
  const QList<Json>& nodes() const { return nodes_; }
  const QList<RemoteProxy>& services() const { return services_; }
  const QString& uuid() const { return uuid_; }
  QString userId() const;
  QString deviceId() const;
  // The raw "spaceId" when it is text.
  std::optional<QString> spaceId() const;

  // validUntil lies after `now`.
  bool valid(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // The node most services report their Connector reaches (ties to the earlier node); none
  // without a "serviceStatus" list or when no service reports a node.
  std::optional<QString> activeNodeId() const;
  // The node of activeNodeId, else the first node; none without nodes.
  std::optional<Json> activeNode() const;
  // The node whose nodeId is `id`.
  std::optional<Json> node(const QString& id) const;

 private:
  std::shared_ptr<const Json> raw_;
  QDateTime validUntil_;
  RelayRevision revision_;
  QList<Json> nodes_;
  QList<RemoteProxy> services_;
  QString uuid_;
};

}  // namespace cdl
