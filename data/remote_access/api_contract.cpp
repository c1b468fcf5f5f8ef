/*
 * Translates JSON keys between the application's names and the platform's, and builds the paths
 * and ids that go with requests. Both directions run the same recursive copy, which looks up each
 * object key in the account table or the space table, chosen once from the path. Answers then get
 * two adjustments on their top-level object, and these look for the names as they stand after the
 * renaming. The route, id and digest functions at the end share no state with the renaming.
 */
#include "data/remote_access/api_contract.h"

#include "data/remote_access/remote_texts.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <array>
#include <string_view>
#include <utility>

namespace cdl {

namespace {

using ContractKeyPair = std::pair<std::string_view, std::string_view>;

// Each pair holds the application's name first and the wire name second. The lookup stops at the
// first match in either direction, so a name repeated on one side would hide the later pair.
constexpr std::array<ContractKeyPair, 2> kAccountKeys = {{
    {"userId", "accountId"},
    {"userPolicies", "accountPolicies"},
}};

constexpr std::array<ContractKeyPair, 51> kSpaceKeys = {{
    {"watch_group_id", "watchGroupId"},
    {"watch_group_name", "watchGroupName"},
    {"watch_group_history", "watchGroupHistory"},
    {"availability_clock", "availabilityClock"},
    {"write_clock", "writeClock"},
    {"field_clocks", "fieldClocks"},
    {"operation_id", "operationId"},
    {"source_uid", "sourceId"},
    {"media_uid", "mediaId"},
    {"resource_uid", "resourceId"},
    {"timeline_uid", "timelineId"},
    {"saved_subtitle_uid", "savedSubtitleId"},
    {"source_session_id", "sourceSessionId"},
    {"source_seq", "sourceSeq"},
    {"space_id", "spaceId"},
    {"session_id", "sessionId"},
    {"device_id", "deviceId"},
    {"checkpoint_id", "checkpointId"},
    {"pairing_id", "pairingId"},
    {"request_id", "requestId"},
    {"recovery_secret", "recoverySecret"},
    {"join_secret", "joinSecret"},
    {"mutation_id", "mutationId"},
    {"install_id", "installId"},
    {"item_id", "itemId"},
    {"base_version", "baseVersion"},
    {"base_locator_version", "baseLocatorVersion"},
    {"confirmed_replacement", "confirmedReplacement"},
    {"metadata_key", "metadataKey"},
    {"duration_ms", "durationMs"},
    {"position_ms", "positionMs"},
    {"playback_epoch", "playbackEpoch"},
    {"report_epoch", "reportEpoch"},
    {"last_seq", "lastSeq"},
    {"created_at", "createdAt"},
    {"updated_at", "updatedAt"},
    {"deleted_at", "deletedAt"},
    {"received_at", "receivedAt"},
    {"locator_version", "locatorVersion"},
    {"account_access_token", "accountAccessToken"},
    {"has_more", "hasMore"},
    {"next_cursor", "nextCursor"},
    {"scan_roots", "scanRoots"},
    {"scan_exclusions", "scanExclusions"},
    {"scan_enabled", "scanEnabled"},
    {"key_id", "keyId"},
    {"key_backup", "keyBackup"},
    {"public_key", "publicKey"},
    {"key_envelope", "keyEnvelope"},
    {"browse_mode", "browseMode"},
    {"has_key_backup", "hasKeyBackup"},
}};

// The result points into the caller's scratch string, so it holds only until the next lookup with
// the same scratch. Null means that the key keeps its name.
template <std::size_t N>
const std::string* contractKey(const std::array<ContractKeyPair, N>& table, const std::string& key,
                               bool toWire, std::string& scratch) {
  for (const auto& [app, wire] : table) {
    const std::string_view from = toWire ? app : wire;
    if (from != key) continue;
    // A wire spaceId keeps its name in the application.
    if (!toWire && wire == "spaceId") return nullptr;
    scratch = std::string(toWire ? wire : app);
    return &scratch;
  }
  return nullptr;
}

// Parsed answers are at most kMaxJsonDepth deep, which bounds the recursion.
Json contractRenamed(const Json& value, bool account, bool toWire) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(contractRenamed(item, account, toWire));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  std::string scratch;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string* key = account ? contractKey(kAccountKeys, it.key(), toWire, scratch)
                                     : contractKey(kSpaceKeys, it.key(), toWire, scratch);
    // Each recursion level has its own scratch, so the nested call cannot change this key. If two
    // keys end up with one name, such as space_id beside spaceId in a request, the one visited
    // later wins.
    out[key ? *key : it.key()] = contractRenamed(it.value(), account, toWire);
  }
  return out;
}

}  // namespace

// The base class is initialised before code_, so the message is built from code before the move
// empties it.
RelayApiException::RelayApiException(QString code, int status)
    : std::runtime_error(remoteText(RemoteText::PlatformRequestFailed).arg(code).toStdString()),
      code_(std::move(code)),
      status_(status) {}

QString RelayApiException::text() const {
  return remoteText(RemoteText::PlatformRequestFailed).arg(code_);
}

bool ApiContract::isAccountPath(const QString& path) {
  // The closing slash is part of the test: "/v1/auth" alone counts as a space path.
  return path.startsWith(QLatin1String("/v1/auth/")) ||
         path.startsWith(QLatin1String("/v1/remote-access/"));
}

Json ApiContract::request(const Json& body, const QString& path) {
  return contractRenamed(body, isAccountPath(path), true);
}

Json ApiContract::response(const Json& json, const QString& path) {
  Json out = contractRenamed(json, isAccountPath(path), false);
  if (!out.is_object()) return out;
  auto space = out.find("spaceId");
  if (space != out.end() && space->is_string()) {
    // On an account path the wire accountId has already become userId here, so a real account id
    // wins over the space id.
    auto user = out.find("userId");
    if (user == out.end() || user->is_null()) out["userId"] = *space;
  }
  auto type = out.find("identityType");
  if (type != out.end() && type->is_string() && type->get<std::string>() == "space")
    *type = "sync-space";
  return out;
}

QString spaceRoutePath(const QString& route) {
  // The whole route is kept as the tail: "/pairings/abc" becomes
  // "/v1/spaces/devices/pairings/abc".
  if (route.startsWith(QLatin1String("/pairings/")))
    return QStringLiteral("/v1/spaces/devices") + route;
  static const std::array<std::pair<const char*, const char*>, 7> kSpaceRoutes = {{
      {"/create", "/create"},
      {"/recover", "/recover"},
      {"/refresh", "/sessions/refresh"},
      {"/me", "/sessions/current"},
      {"/logout", "/sessions/logout"},
      {"/recovery/rotate", "/recovery/rotate"},
      {"/keys/establish", "/keys/establish"},
  }};
  // These routes must match exactly, so "/me/" is refused while "/me" gives
  // "/v1/spaces/sessions/current".
  for (const auto& [logical, tail] : kSpaceRoutes)
    if (route == QLatin1String(logical)) return QStringLiteral("/v1/spaces") + QLatin1String(tail);
  throw RelayArgumentError(QStringLiteral("Unsupported space route"));
}

QString relayRandomId() {
  // Four 32-bit words make the 16 bytes, and two digits for each byte give 32 characters.
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  const QByteArray bytes(reinterpret_cast<const char*>(words.data()), 16);
  return QString::fromLatin1(bytes.toHex());
}

QString relayDigest(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace cdl
