/*
 * Reads the sources that a profile document lists, turns them into draft configurations and
 * remembers which ones the user has hidden. parseCatalog() checks the whole document and throws
 * FormatError at the first fault, so callers get either a complete list or nothing. The accessors
 * then read the stored descriptor leniently, giving nothing for missing parts, and draft() builds
 * a SourceConfig from them. Hidden sources are kept as a list of identities per space in the
 * settings, and a source that moved from another account is also looked up under its former
 * identity.
 */
#include "data/sources/config/discovered_source.h"

#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace cdl {

namespace {

// Takes an optional so that lookups can be chained, as draft() does with the result of
// localAccess(). A missing key, a null and a value of another type all give nullopt. The result is
// a copy and does not depend on the descriptor's lifetime.
std::optional<Json> descriptorObject(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  const auto it = object->find(key);
  if (it == object->end() || !it->is_object()) return std::nullopt;
  return *it;
}

// A missing member, one of another type and an empty text all come out as an empty string. Where
// the difference matters, catalogHasText() is asked first.
QString descriptorText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

// Platform documents fail with short English messages that are not localised.
[[noreturn]] void refuseCatalog(const char* message) {
  // This does not return, so code after a refusal may rely on the condition that was checked.
  throw FormatError(QString::fromLatin1(message));
}

bool catalogHasText(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// A member that is present and not null.
const Json* catalogMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // The pointer leads into object and is good only while that stays alive and unchanged.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Up to 256 UTF-16 units pass, as does an empty text; characters below 0x20, such as tab and
// newline, do not.
bool plainConnectionText(const Json& value) {
  if (!value.is_string()) return false;
  const QString text = fromStd(value.get<std::string>());
  if (text.size() > 256) return false;
  for (const QChar c : text)
    if (c.unicode() < 0x20) return false;
  return true;
}

// Removes one slash at most: /dav/ becomes /dav, and / becomes empty, so a root path compares
// equal to no path.
QString withoutTrailingSlash(QString path) {
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

// Checks a descriptor part by part and throws at the first that does not fit. Members that are
// null count as absent, because the lookups go through catalogMember(). The kind must repeat the
// type of the catalog entry around it.
void validateDescriptor(const Json& d, const QString& type) {
  const Json* application = catalogMember(d, "application");
  const Json* schema = catalogMember(d, "schemaVersion");
  // The integer test comes before the comparison because JSON numbers compare by value: 1.0 equals
  // 1 but is refused here.
  if (!d.is_object() || !schema || !schema->is_number_integer() || *schema != 1 ||
      !catalogHasText(d, "kind") || descriptorText(d, "kind") != type || !application ||
      !application->is_object())
    refuseCatalog("Invalid source descriptor");

  // The file protocols use their own name as scheme; the other types go over http or https.
  const bool fileProtocol = type == QLatin1String("smb") || type == QLatin1String("sftp");
  const QString scheme = descriptorText(*application, "scheme");
  const bool schemeFits =
      fileProtocol ? scheme == type
                   : (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
  if (!schemeFits) refuseCatalog("Invalid source scheme");

  const Json* basePathValue = catalogMember(*application, "basePath");
  if (basePathValue && !basePathValue->is_string()) refuseCatalog("Invalid source base path");
  const QString basePath = basePathValue ? fromStd(basePathValue->get<std::string>()) : QString();
  // An absent or empty base path is fine. Otherwise it must start with a single slash, since a URL
  // reads what follows a double one as a host: /dav passes, while dav, //dav and /a b do not.
  static const QRegularExpression unsafePath(QStringLiteral("[?#\\\\\\s]"));
  if (!basePath.isEmpty() &&
      (!basePath.startsWith(QLatin1Char('/')) || basePath.startsWith(QLatin1String("//")) ||
       unsafePath.match(basePath).hasMatch()))
    refuseCatalog("Invalid source base path");

  // With https a server name is required, and draft() later uses it as the host of the address.
  if (scheme == QLatin1String("https")) {
    static const QRegularExpression serverName(QStringLiteral("^[a-zA-Z0-9][a-zA-Z0-9.-]*$"));
    if (!catalogHasText(*application, "tlsServerName") ||
        !serverName.match(descriptorText(*application, "tlsServerName")).hasMatch())
      refuseCatalog("Invalid source TLS identity");
  }

  if (const Json* connection = catalogMember(d, "connection")) {
    // contains() must come first: indexing a const Json with a missing key is undefined. Once fine
    // is false the later checks are skipped, so it cannot turn true again.
    bool fine = connection->is_object() && connection->contains("username") &&
                plainConnectionText((*connection)["username"]);
    if (fine)
      if (const Json* domain = catalogMember(*connection, "domain"))
        fine = plainConnectionText(*domain);
    if (fine)
      if (const Json* secret = catalogMember(*connection, "secret")) {
        // Looking up v before the type test does no harm, as catalogMember() gives null for a
        // non-object. Only the outer form of the secret is checked here; whether it opens shows in
        // openSecret().
        const Json* version = catalogMember(*secret, "v");
        fine = secret->is_object() && version && version->is_number_integer() && *version == 1 &&
               catalogHasText(*secret, "kid") && catalogHasText(*secret, "n") &&
               catalogHasText(*secret, "c");
      }
    if (!fine) refuseCatalog("Invalid source connection");
  }

  const Json* local = catalogMember(d, "localAccess");
  // Local access is optional, so a descriptor without it is complete at this point.
  if (!local) return;
  // The catalogMember() test for identity also guards the const indexing after it, which needs the
  // key to exist.
  if (fileProtocol || !local->is_object() || descriptorText(*local, "mode") != "direct_https" ||
      !catalogHasText(*local, "endpoint") || !catalogMember(*local, "identity") ||
      !(*local)["identity"].is_object())
    refuseCatalog("Unsupported local access");
  const QUrl endpoint(descriptorText(*local, "endpoint"), QUrl::StrictMode);
  const Json& identity = (*local)["identity"];
  static const QRegularExpression pin(QStringLiteral("^[a-fA-F0-9]{64}$"));
  const QString wanted = withoutTrailingSlash(basePath);
  // The base path may be written in either form: an endpoint path of /caf%C3%A9 fits both
  // /caf%C3%A9 and /café. A trailing slash on one side makes no difference.
  const bool pathFits = withoutTrailingSlash(endpoint.path(QUrl::FullyEncoded)) == wanted ||
                        withoutTrailingSlash(endpoint.path(QUrl::FullyDecoded)) == wanted;
  // The endpoint must be an https URL with a host and without user info, query or fragment. Its
  // certificate is named by a SHA-256 value, 32 bytes written as 64 hexadecimal digits in either
  // case.
  const bool identified = endpoint.isValid() && endpoint.scheme() == QLatin1String("https") &&
                          !endpoint.host().isEmpty() && endpoint.userInfo().isEmpty() &&
                          !endpoint.hasQuery() && !endpoint.hasFragment() && pathFits &&
                          descriptorText(identity, "kind") == "tls_certificate_sha256" &&
                          pin.match(descriptorText(identity, "value")).hasMatch();
  if (!identified) refuseCatalog("Invalid local identity");
}

QString hiddenKey(const QString& space) { return QStringLiteral("hidden:") + space; }

QStringList hiddenIdentities(sql::Database& db, const QString& space) {
  const Json list =
      ConfigurationDatabase::readSetting(db, QStringLiteral("source_discovery"), hiddenKey(space));
  QStringList out;
  // A space for which no list was stored gives an empty list here.
  if (!list.is_array()) return out;
  for (const Json& item : list)
    if (item.is_string()) out.append(fromStd(item.get<std::string>()));
  return out;
}

// Replaces the whole list of the space, so callers read it first and pass back the entries to
// keep.
void writeHiddenIdentities(sql::Database& db, const QString& space, const QStringList& ids) {
  Json list = Json::array();
  for (const QString& id : ids) list.push_back(toStd(id));
  ConfigurationDatabase::writeSetting(db, QStringLiteral("source_discovery"), hiddenKey(space),
                                      list);
}

}  // namespace

// Stored hidden lists and the id of a draft are built from this text. With another order or
// separator, entries already saved would no longer match.
QString DiscoveredSource::identity() const {
  return spaceId + QLatin1Char('/') + connectorId + QLatin1Char('/') + serviceId;
}

// The list is asked before fromName(), so a type outside these six gives nullopt whatever
// fromName() would make of it.
std::optional<SourceKind> DiscoveredSource::kind() const {
  static const QStringList known{QStringLiteral("smb"),  QStringLiteral("jellyfin"),
                                 QStringLiteral("emby"), QStringLiteral("webdav"),
                                 QStringLiteral("plex"), QStringLiteral("sftp")};
  if (!known.contains(type)) return std::nullopt;
  return source_kind::fromName(type);
}

std::optional<Json> DiscoveredSource::localAccess() const {
  return descriptorObject(sourceDescriptor, "localAccess");
}

// False for an unknown type as well, even when its descriptor has a localAccess object.
bool DiscoveredSource::supportsLocal() const {
  const auto k = kind();
  return k && *k != SourceKind::smb && *k != SourceKind::sftp && localAccess().has_value();
}

std::optional<Json> DiscoveredSource::connection() const {
  return descriptorObject(sourceDescriptor, "connection");
}

QString DiscoveredSource::username() const {
  const auto c = connection();
  return c ? descriptorText(*c, "username") : QString();
}

QString DiscoveredSource::domain() const {
  const auto c = connection();
  return c ? descriptorText(*c, "domain") : QString();
}

// Accepts service_ followed by a version 4 UUID: the third group starts with 4 and the fourth with
// 8, 9, a or b. Case is ignored on input and lowered on output, so
// service_0A1B2C3D-0000-4000-8000-0000000000FF gives 0a1b2c3d-0000-4000-8000-0000000000ff.
std::optional<QString> DiscoveredSource::sourceUid() const {
  static const QRegularExpression pattern(
      QStringLiteral(
          "^service_([a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12})$"),
      QRegularExpression::CaseInsensitiveOption);
  const auto match = pattern.match(serviceId);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1).toLower();
}

SourceConfig DiscoveredSource::draft() const {
  // An unknown type is drafted as WebDAV, so a caller that must tell them apart has to ask kind()
  // itself.
  const SourceKind k = kind().value_or(SourceKind::webdav);
  const std::optional<Json> application = descriptorObject(sourceDescriptor, "application");
  QString scheme = application ? descriptorText(*application, "scheme") : QString();
  if (scheme.isEmpty())
    scheme = (k == SourceKind::smb || k == SourceKind::sftp) ? source_kind::scheme(k)
                                                             : QStringLiteral("http");
  QString host = application ? descriptorText(*application, "tlsServerName") : QString();
  // Without a server name the host is made from the service id, with characters that do not fit a
  // host label turned into hyphens: nas_1.a gives source-nas-1-a.cdl.invalid. The top-level domain
  // invalid is reserved and does not resolve, so this host only fills the address.
  if (host.isEmpty()) {
    QString safe = serviceId;
    static const QRegularExpression outside(QStringLiteral("[^a-zA-Z0-9-]"));
    safe.replace(outside, QStringLiteral("-"));
    host = QStringLiteral("source-") + safe + QStringLiteral(".cdl.invalid");
  }
  QUrl url;
  url.setScheme(scheme);
  url.setHost(host);
  if (application) url.setPath(descriptorText(*application, "basePath"));

  SourceConfig config;
  // Built from ids alone, so renaming the source leaves the id of its configuration unchanged.
  config.id = QStringLiteral("connector:") + identity();
  config.kind = k;
  config.name = name;
  config.address = url.toString();
  config.username = username();
  config.domain = k == SourceKind::smb ? domain() : QString();
  SourceRemote remote;
  remote.proxy = serviceId;
  remote.accountId = spaceId;
  remote.connectorId = connectorId;
  remote.serviceName = name;
  remote.managedLocal = supportsLocal();
  // The automatic mode needs a local way in; without one the source is remote only.
  remote.mode =
      supportsLocal() ? RemoteConnectionMode::automatic : RemoteConnectionMode::remoteOnly;
  // Empty texts leave the two fields unset instead of storing an empty address or pin.
  if (const auto local = localAccess()) {
    const QString endpoint = descriptorText(*local, "endpoint");
    if (!endpoint.isEmpty()) remote.localAddress = endpoint;
    const auto identityObject = descriptorObject(local, "identity");
    const QString value = identityObject ? descriptorText(*identityObject, "value") : QString();
    if (!value.isEmpty()) remote.localTlsSha256 = value;
  }
  config.remote = remote;
  return config;
}

// Needs an opener, a connection and a service id with a UUID in it; if one is missing the answer
// is nullopt, the same as for a secret that fails to open. The space and the UUID go to the opener
// along with the sealed object.
std::optional<QString> DiscoveredSource::openSecret(const SealedSecretOpener& open) const {
  const auto c = connection();
  const auto uid = sourceUid();
  if (!open || !c || !uid) return std::nullopt;
  const auto sealed = c->find("secret");
  if (sealed == c->end() || !sealed->is_object()) return std::nullopt;
  try {
    const Json copy = *sealed;
    return open(copy, spaceId, *uid);
  } catch (const std::exception&) {
    // A secret that does not open (another key, a broken seal) is simply not there.
    return std::nullopt;
  }
}

QList<DiscoveredSource> DiscoveredSource::parseCatalog(const Json& profile) {
  // spaceId wins when both are texts. The result is stamped on every source below and so becomes
  // the first part of its identity.
  const QString space = catalogHasText(profile, "spaceId")  ? descriptorText(profile, "spaceId")
                        : catalogHasText(profile, "userId") ? descriptorText(profile, "userId")
                                                            : QString();
  if (space.isEmpty() && !catalogHasText(profile, "spaceId") && !catalogHasText(profile, "userId"))
    refuseCatalog("Invalid source catalog");

  Json entries = Json::array();
  if (const Json* catalog = catalogMember(profile, "sourceCatalog")) {
    const Json* schema = catalogMember(*catalog, "schemaVersion");
    const QString catalogSpace = catalogHasText(*catalog, "spaceId")
                                     ? descriptorText(*catalog, "spaceId")
                                     : descriptorText(*catalog, "userId");
    const bool spaceNamed =
        catalogHasText(*catalog, "spaceId") || catalogHasText(*catalog, "userId");
    const Json* revision = catalogMember(*catalog, "revision");
    const Json* profileRevision = catalogMember(profile, "revision");
    const Json* items = catalogMember(*catalog, "items");
    // The catalog must name the same space and carry the same revision as the profile around it,
    // so a list belonging to another space or state of the profile is not mixed in.
    if (!catalog->is_object() || !schema || !schema->is_number_integer() || *schema != 1 ||
        !spaceNamed || catalogSpace != space || !revision || !profileRevision ||
        *revision != *profileRevision || !items || !items->is_array())
      refuseCatalog("Invalid source catalog");
    entries = *items;
  } else if (const Json* services = catalogMember(profile, "services");
             services && services->is_array()) {
    // Here incomplete services are passed over silently, whereas an incomplete catalog item is
    // refused below. serviceId is not tested at this point, so a service that has the other three
    // texts but lacks it still fails the whole profile.
    for (const Json& item : *services)
      if (catalogHasText(item, "connectorId") && catalogHasText(item, "name") &&
          catalogHasText(item, "type"))
        entries.push_back(item);
  }

  QList<DiscoveredSource> out;
  // Service ids must be unique across the whole list: the same one under two connectors is
  // refused.
  QSet<QString> seen;
  for (const Json& entry : entries) {
    if (!catalogHasText(entry, "serviceId") || !catalogHasText(entry, "connectorId") ||
        !catalogHasText(entry, "name") || !catalogHasText(entry, "type") ||
        seen.contains(descriptorText(entry, "serviceId")))
      refuseCatalog("Invalid source catalog entry");
    DiscoveredSource source;
    source.spaceId = space;
    source.serviceId = descriptorText(entry, "serviceId");
    source.connectorId = descriptorText(entry, "connectorId");
    source.name = descriptorText(entry, "name");
    source.type = descriptorText(entry, "type");
    seen.insert(source.serviceId);
    const Json* status = catalogMember(entry, "status");
    // An absent or null status means enabled. One that is not a text becomes empty, which the next
    // check refuses.
    source.status = status && status->is_string() ? fromStd(status->get<std::string>())
                    : status                      ? QString()
                                                  : QStringLiteral("enabled");
    if (source.status != QLatin1String("enabled") && source.status != QLatin1String("disabled") &&
        source.status != QLatin1String("removed"))
      refuseCatalog("Invalid source lifecycle");
    source.connectorName = descriptorText(entry, "connectorName");
    // The descriptor is checked before it is stored, so for parsed sources draft() and the
    // accessors work on a form that has passed.
    if (const Json* descriptor = catalogMember(entry, "sourceDescriptor")) {
      validateDescriptor(*descriptor, source.type);
      source.sourceDescriptor = *descriptor;
    }
    if (catalogHasText(entry, "migratedFromAccountId"))
      source.migratedFromAccountId = descriptorText(entry, "migratedFromAccountId");
    out.append(source);
  }
  return out;
}

// Runs the full parse for its exceptions and drops the list.
void DiscoveredSource::checkCatalog(const Json& profile) { (void)parseCatalog(profile); }

// A source counts as hidden under its present identity or its former one. If it moved from account
// a to space b, hiding b/c/s in the list of b or a/c/s in the list of a is enough.
bool isDiscoveredSourceHidden(sql::Database& db, const DiscoveredSource& source) {
  if (hiddenIdentities(db, source.spaceId).contains(source.identity())) return true;
  if (!source.migratedFromAccountId) return false;
  const QString former = *source.migratedFromAccountId + QLatin1Char('/') + source.connectorId +
                         QLatin1Char('/') + source.serviceId;
  return hiddenIdentities(db, *source.migratedFromAccountId).contains(former);
}

void setDiscoveredSourceHidden(sql::Database& db, const DiscoveredSource& source, bool hidden) {
  QStringList ids = hiddenIdentities(db, source.spaceId);
  ids.removeDuplicates();
  if (!hidden)
    ids.removeAll(source.identity());
  else if (!ids.contains(source.identity()))
    ids.append(source.identity());
  writeHiddenIdentities(db, source.spaceId, ids);
  // Hiding needs only the present list. Showing must also clear the former identity, or
  // isDiscoveredSourceHidden() would still find it there.
  if (hidden || !source.migratedFromAccountId) return;
  const QString formerSpace = *source.migratedFromAccountId;
  const Json stored = ConfigurationDatabase::readSetting(db, QStringLiteral("source_discovery"),
                                                         hiddenKey(formerSpace));
  // With no list stored for the former account there is nothing to clear, and none is created.
  if (!stored.is_array()) return;
  const QString former =
      formerSpace + QLatin1Char('/') + source.connectorId + QLatin1Char('/') + source.serviceId;
  // Works on the raw items instead of going through hiddenIdentities(), so entries that are not
  // texts survive the rewrite.
  Json kept = Json::array();
  for (const Json& item : stored)
    if (!(item.is_string() && fromStd(item.get<std::string>()) == former)) kept.push_back(item);
  ConfigurationDatabase::writeSetting(db, QStringLiteral("source_discovery"),
                                      hiddenKey(formerSpace), kept);
}

}  // namespace cdl
