/*
 * Checks a Relay profile document and turns it into a RelayDeviceProfile, then answers questions
 * about its nodes. Parsing goes from the overall shape to the credential, the nodes and the
 * services, and one bad entry refuses the whole document, so the object is filled only after all
 * checks have passed. The sorted node list then decides both ties and the fallback when an active
 * node is chosen. Ids are read on demand from the shared raw document.
 */
#include "data/remote_access/relay_device_profile.h"

#include "core/util/format_error.h"
#include "data/remote_access/relay_subscription.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace cdl {

namespace {

// Platform documents fail with short English messages that are not localised.
[[noreturn]] void refuseProfile(const char* message) {
  throw FormatError(QString::fromLatin1(message));
}

// An optional text member: none when absent or null; a value of another type is refused.
std::optional<QString> profileOptionalText(const Json& profile, const char* key) {
  const auto it = profile.find(key);
  if (it == profile.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuseProfile("Invalid Relay profile");
  return fromStd(it->get<std::string>());
}

// A value of another type counts as absent here, while profileOptionalText refuses it.
bool profileHasText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The presence test comes first because reading a missing key of a const Json with [] is not
// allowed.
QString profileText(const Json& object, const char* key) {
  return profileHasText(object, key) ? fromStd(object[key].get<std::string>()) : QString();
}

// A missing member becomes a JSON null, so callers can compare it or test its type without a
// separate check.
Json profileMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The outbound a node forms with the relay user id, in the shape every outbound is checked in.
Json nodeOutbound(const Json& node, const QString& uuid) {
  // A missing host, port or server name goes in as null and is left to validateOutbound to judge.
  return {{"type", "vless"},
          {"server", profileMember(node, "host")},
          {"server_port", profileMember(node, "port")},
          {"uuid", toStd(uuid)},
          {"tls", {{"enabled", true}, {"server_name", profileMember(node, "tlsServerName")}}}};
}

}  // namespace

// Keeps the number as text, so its length has no integer limit. Leading zeros go, which the
// comparison relies on: "+007" becomes "7". "-0" is accepted as "0", other negative numbers are
// not.
std::optional<RelayRevision> RelayRevision::parse(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^([+-]?)([0-9]+)$"));
  const auto match = form.match(text);
  if (!match.hasMatch()) return std::nullopt;
  QString digits = match.captured(2);
  while (digits.size() > 1 && digits.front() == QLatin1Char('0')) digits.remove(0, 1);
  if (match.captured(1) == QLatin1String("-") && digits != QLatin1String("0")) return std::nullopt;
  RelayRevision revision;
  revision.digits_ = digits;
  return revision;
}

std::strong_ordering RelayRevision::operator<=>(const RelayRevision& other) const {
  // Without leading zeros the longer number is the greater: "10" beats "9" by length, though plain
  // text order would say the opposite. Equal lengths compare correctly digit by digit.
  if (digits_.size() != other.digits_.size()) return digits_.size() <=> other.digits_.size();
  const int order = digits_.compare(other.digits_);
  return order < 0 ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

RelayDeviceProfile RelayDeviceProfile::parse(const Json& p, const RelayCatalogCheck& checkCatalog) {
  if (!p.is_object()) refuseProfile("Invalid Relay profile");
  const std::optional<QString> untilText = profileOptionalText(p, "validUntil");
  const std::optional<QString> revisionText = profileOptionalText(p, "revision");
  const QDateTime until = untilText ? relayExpiryTime(*untilText) : QDateTime();
  const std::optional<RelayRevision> revision =
      revisionText ? RelayRevision::parse(*revisionText) : std::nullopt;
  // An expiry more than 1860 seconds (31 minutes) ahead is refused. One already past is not
  // refused by this comparison; valid() tests that later.
  const QDateTime latest = QDateTime::currentDateTimeUtc().addSecs(1860);
  const auto schema = p.find("schemaVersion");
  // The order matters: presence is tested before each member is read, since p is const. A missing
  // expiry leaves an invalid date and fails here too.
  const bool shaped = schema != p.end() && schema->is_number_integer() && *schema == 1 &&
                      until.isValid() && until <= latest && revision &&
                      profileHasText(p, "userId") && profileHasText(p, "deviceId") &&
                      p.contains("nodes") && p["nodes"].is_array() && p.contains("services") &&
                      p["services"].is_array();
  if (!shaped) refuseProfile("Invalid Relay profile");

  // Runs after the shape check and gets the whole profile. Its result is not used, so it can stop
  // the parsing only by throwing.
  if (p.contains("sourceCatalog") && checkCatalog) checkCatalog(p);

  const Json credential = profileMember(p, "credential");
  if (!credential.is_object() || profileMember(credential, "type") != "vless" ||
      !profileHasText(credential, "uuid"))
    refuseProfile("Invalid Relay credential");
  const QString uuid = profileText(credential, "uuid");

  QList<Json> nodes;
  for (const Json& node : p["nodes"]) {
    // A node that is not enabled refuses the profile; it is not skipped.
    if (!node.is_object() || profileMember(node, "status") != "enabled" ||
        !profileHasText(node, "nodeId") || !profileHasText(node, "name") ||
        !profileMember(node, "sortOrder").is_number_integer())
      refuseProfile("Invalid Relay node");
    RemotePairing::validateOutbound(nodeOutbound(node, uuid));
    nodes.append(node);
  }
  // The user id's own form counts also without nodes.
  RemotePairing::validateOutbound(nodeOutbound(
      {{"host", "relay.invalid"}, {"port", 443}, {"tlsServerName", "relay.invalid"}}, uuid));
  // Orders by sortOrder, then by nodeId: (2, b), (1, c), (1, a) becomes a, c, b. The integer check
  // above keeps the first comparison numeric.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Json& a, const Json& b) {
    const Json& left = a["sortOrder"];
    const Json& right = b["sortOrder"];
    if (left != right) return left < right;
    return profileText(a, "nodeId") < profileText(b, "nodeId");
  });
  // Ids must be unique because activeNodeId() counts by id and node() returns the first match.
  QSet<QString> nodeIds;
  for (const Json& node : nodes) {
    const QString id = profileText(node, "nodeId");
    if (nodeIds.contains(id)) refuseProfile("Duplicate Relay node");
    nodeIds.insert(id);
  }

  QList<RemoteProxy> services;
  QSet<QString> serviceIds;
  for (const Json& service : p["services"]) {
    const Json port = service.is_object() ? profileMember(service, "remotePort") : Json();
    // The range is tested on the JSON number before it is narrowed to int, so a huge value cannot
    // wrap into a valid port.
    if (!service.is_object() || !profileHasText(service, "serviceId") ||
        !port.is_number_integer() || port < 1 || port > 65535)
      refuseProfile("Invalid Relay service");
    RemoteProxy proxy;
    proxy.name = profileText(service, "serviceId");
    proxy.remotePort = port.get<int>();
    if (profileHasText(service, "name"))
      proxy.label = profileText(service, "connectorName") + QStringLiteral(" · ") +
                    profileText(service, "name");
    if (profileHasText(service, "type")) proxy.kind = profileText(service, "type");
    if (serviceIds.contains(proxy.name)) refuseProfile("Duplicate Relay service");
    serviceIds.insert(proxy.name);
    services.append(proxy);
  }

  RelayDeviceProfile profile;
  // Copies of the profile share this one immutable document.
  profile.raw_ = std::make_shared<const Json>(p);
  profile.validUntil_ = until;
  profile.revision_ = *revision;
  profile.nodes_ = nodes;
  profile.services_ = services;
  profile.uuid_ = uuid;
  return profile;
}

QString RelayDeviceProfile::userId() const { return profileText(*raw_, "userId"); }

QString RelayDeviceProfile::deviceId() const { return profileText(*raw_, "deviceId"); }

std::optional<QString> RelayDeviceProfile::spaceId() const {
  if (!profileHasText(*raw_, "spaceId")) return std::nullopt;
  return profileText(*raw_, "spaceId");
}

// At the exact moment of expiry the profile is no longer valid.
bool RelayDeviceProfile::valid(const QDateTime& now) const { return validUntil_ > now; }

// Picks the node that the most serviceStatus entries list as ready. With nodes A and B and the
// entries [A, B] and [B, B], A gets 1 and B gets 2, so B wins.
std::optional<QString> RelayDeviceProfile::activeNodeId() const {
  const Json status = profileMember(*raw_, "serviceStatus");
  if (!status.is_array()) return std::nullopt;
  QHash<QString, int> counts;
  for (const Json& node : nodes_) counts.insert(profileText(node, "nodeId"), 0);
  for (const Json& entry : status) {
    if (!entry.is_object() || !profileMember(entry, "readyNodeIds").is_array()) continue;
    // A node repeated within one entry counts once, and ids outside the profile's nodes are
    // ignored.
    QSet<QString> seen;
    for (const Json& id : entry["readyNodeIds"]) {
      if (!id.is_string()) continue;
      const QString text = fromStd(id.get<std::string>());
      if (seen.contains(text) || !counts.contains(text)) continue;
      seen.insert(text);
      ++counts[text];
    }
  }
  std::optional<QString> best;
  int bestCount = 0;
  for (const Json& node : nodes_) {
    const QString id = profileText(node, "nodeId");
    // The strict comparison gives a tie to the node earlier in the sort order, and leaves the
    // result empty when no node is ready.
    if (counts.value(id) > bestCount) {
      best = id;
      bestCount = counts.value(id);
    }
  }
  return best;
}

std::optional<Json> RelayDeviceProfile::node(const QString& id) const {
  for (const Json& candidate : nodes_)
    if (profileText(candidate, "nodeId") == id) return candidate;
  return std::nullopt;
}

std::optional<Json> RelayDeviceProfile::activeNode() const {
  if (const auto id = activeNodeId())
    if (auto found = node(*id)) return found;
  // With no ready node the first in sort order is used, so the result is empty only for a profile
  // without nodes.
  if (nodes_.isEmpty()) return std::nullopt;
  return nodes_.front();
}

}  // namespace cdl
