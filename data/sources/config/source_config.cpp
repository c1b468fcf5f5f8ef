/*
 * Turns one source's stored JSON record into a SourceConfig value and back, checks such a value
 * against the rules of its kind, and derives titles, root paths and scan decisions from it.
 * Reading judges key names, value types and known names; ranges, addresses and scopes are left to
 * validate(), which the caller must run separately. Both report a refusal by throwing FormatError.
 * Scope and exclusion paths are relative to the source root and use "/" as separator. The code
 * keeps no changing state: apart from constant tables, results follow from the config and the
 * arguments.
 */
#include "data/sources/config/source_config.h"

#include "core/l10n/text_language.h"
#include "core/util/format_error.h"
#include "data/sources/common/source_texts.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <set>

namespace cdl {

namespace {

// Marked noreturn so that callers can dereference a pointer or optional straight after a failed
// check.
[[noreturn]] void fail(SourceText text) { throw FormatError(sourceText(text)); }

// A key holding null counts as absent, so the nulls toJson() writes for an unset bookmark or
// expiry read back as unset. The pointer refers into `json` and lives no longer than that object.
const Json* recordMember(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

// Null counts as missing here, but an empty string passes: an empty id or address is refused only
// by validate(), and an empty name is legal.
QString requiredRecordText(const Json& json, const char* key) {
  const Json* value = recordMember(json, key);
  if (!value || !value->is_string()) fail(SourceText::MalformedRecord);
  return QString::fromStdString(value->get<std::string>());
}

// Only an absent or null value gives nullopt. A value of the wrong type throws, so a damaged
// record is not silently read as a default.
std::optional<QString> optionalRecordText(const Json& json, const char* key) {
  const Json* value = recordMember(json, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(SourceText::MalformedRecord);
  return QString::fromStdString(value->get<std::string>());
}

// The fallback replaces an absent or null value; a stored empty string stays empty.
QString recordText(const Json& json, const char* key, const QString& fallback = {}) {
  return optionalRecordText(json, key).value_or(fallback);
}

bool recordBool(const Json& json, const char* key, bool fallback) {
  const Json* value = recordMember(json, key);
  if (!value) return fallback;
  if (!value->is_boolean()) fail(SourceText::MalformedRecord);
  return value->get<bool>();
}

// Accepts JSON integers only, so the text "2" and the number 2.0 are both refused. Limits such as
// 1 to 120 seconds are not checked here.
qint64 recordInt(const Json& json, const char* key, qint64 fallback) {
  const Json* value = recordMember(json, key);
  if (!value) return fallback;
  if (!value->is_number_integer()) fail(SourceText::MalformedRecord);
  return value->get<qint64>();
}

// An absent list takes the fallback, but a stored [] stays empty. For allowedPaths this matters:
// absent means the whole root, while [] reads without error and then fails validate(). One item
// that is not text refuses the whole record.
QStringList recordTextList(const Json& json, const char* key, const QStringList& fallback) {
  const Json* value = recordMember(json, key);
  if (!value) return fallback;
  if (!value->is_array()) fail(SourceText::MalformedRecord);
  QStringList out;
  for (const auto& item : *value) {
    if (!item.is_string()) fail(SourceText::MalformedRecord);
    out << QString::fromStdString(item.get<std::string>());
  }
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
OrderedJson textArray(const QStringList& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(item.toStdString());
  return out;
}

OrderedJson orderedTextOrNull(const std::optional<QString>& value) {
  return value ? OrderedJson(value->toStdString()) : OrderedJson(nullptr);
}

bool isCloud(SourceKind kind) { return source_kind::oauth(kind); }

// Compares whole segments, so "a/../b" is caught while "a..b" is an ordinary name. With `decode`,
// each segment is percent-decoded first, which turns "%2E%2E" into "..".
bool hasDotSegment(const QString& path, bool decode) {
  const auto segments = path.split(QLatin1Char('/'));
  for (const auto& raw : segments) {
    const QString segment = decode ? QUrl::fromPercentEncoding(raw.toUtf8()) : raw;
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return true;
  }
  return false;
}

// The empty string passes and stands for the root itself. Refusing ":" and "\" keeps out drive
// paths such as "C:\x" and leaves "/" as the one separator, which allows() and the exclusion
// patterns rely on.
bool relativeInsideRoot(const QString& path) {
  return !path.startsWith(QLatin1Char('/')) && !path.contains(QLatin1Char('\\')) &&
         !path.contains(QLatin1Char(':')) && !hasDotSegment(path, false);
}

// Each key that toJson() writes must be listed here, or a stored config could not be read back.
// "credentialRef" and "scanExtensions" are accepted but neither read nor written.
const std::set<std::string>& knownKeys() {
  static const std::set<std::string> keys = {"id",
                                             "kind",
                                             "name",
                                             "address",
                                             "presetId",
                                             "cloudDriveId",
                                             "cloudRootId",
                                             "username",
                                             "domain",
                                             "userId",
                                             "bookmark",
                                             "logicalSourceId",
                                             "enabled",
                                             "pluginVersion",
                                             "configVersion",
                                             "revision",
                                             "credentialRef",
                                             "credentialExpiresAt",
                                             "includeInSearch",
                                             "browseMode",
                                             "requestTimeoutSeconds",
                                             "maxConcurrentRequests",
                                             "allowedPaths",
                                             "scanExclusions",
                                             "scanExtensions",
                                             "scanMode",
                                             "backgroundIndexing",
                                             "remote"};
  return keys;
}

QRegularExpression exclusionExpression(const QString& pattern) {
  QString expression = QStringLiteral("^");
  // Plain characters gather here until a wildcard or the end, then are escaped together, so "a.b"
  // does not match "axb".
  QString literal;
  auto flush = [&] {
    expression += QRegularExpression::escape(literal);
    literal.clear();
  };
  for (qsizetype i = 0; i < pattern.size();) {
    if (pattern.mid(i, 3) == QLatin1String("**/")) {
      flush();
      expression += QStringLiteral("(?:.*/)?");
      i += 3;
    } else if (pattern.mid(i, 2) == QLatin1String("**")) {
      flush();
      expression += QStringLiteral(".*");
      i += 2;
    } else if (pattern[i] == QLatin1Char('*')) {
      flush();
      expression += QStringLiteral("[^/]*");
      i += 1;
    } else {
      literal += pattern[i];
      i += 1;
    }
  }
  // Adds the plain text after the last wildcard, which no later token would flush.
  flush();
  // The optional tail makes a pattern that names a folder cover everything below it, while
  // "Samples" still does not match "SamplesX".
  expression += QStringLiteral("(?:/.*)?$");
  return QRegularExpression(expression);
}

}  // namespace

SourceConfig SourceConfig::fromJson(const Json& json) {
  // Must come before the loop, since iterator keys exist only for JSON objects.
  if (!json.is_object()) fail(SourceText::MalformedRecord);
  // Refusing an unknown key keeps its data from being dropped when the config is next written by
  // toJson().
  for (auto it = json.begin(); it != json.end(); ++it)
    if (!knownKeys().count(it.key())) fail(SourceText::UnknownFields);

  SourceConfig config;
  config.id = requiredRecordText(json, "id");
  auto kind = source_kind::fromName(requiredRecordText(json, "kind"));
  if (!kind) fail(SourceText::MalformedRecord);
  config.kind = *kind;
  config.name = requiredRecordText(json, "name");
  config.address = requiredRecordText(json, "address");
  config.presetId = optionalRecordText(json, "presetId");
  config.cloudDriveId = recordText(json, "cloudDriveId");
  config.cloudRootId = recordText(json, "cloudRootId");
  config.username = recordText(json, "username");
  config.domain = recordText(json, "domain");
  config.userId = recordText(json, "userId");
  config.bookmark = optionalRecordText(json, "bookmark");
  config.logicalSourceId = recordText(json, "logicalSourceId");
  // From here on the fallbacks repeat the member initialisers of the struct, so a record without
  // these keys reads like a freshly built config. Change both places together.
  config.enabled = recordBool(json, "enabled", true);
  config.pluginVersion = recordText(json, "pluginVersion", QStringLiteral("1.0.0"));
  // Another version number is read without complaint; validate() is what refuses anything but 2.
  config.configVersion = recordInt(json, "configVersion", 2);
  config.revision = recordInt(json, "revision", 0);
  if (auto expiry = optionalRecordText(json, "credentialExpiresAt")) {
    QDateTime parsed = QDateTime::fromString(*expiry, Qt::ISODateWithMs);
    if (!parsed.isValid()) fail(SourceText::MalformedRecord);
    config.credentialExpiresAt = parsed;
  }
  config.includeInSearch = recordBool(json, "includeInSearch", false);
  config.browseMode = optionalRecordText(json, "browseMode");
  config.requestTimeoutSeconds = recordInt(json, "requestTimeoutSeconds", 30);
  config.maxConcurrentRequests = recordInt(json, "maxConcurrentRequests", 2);
  config.allowedPaths = recordTextList(json, "allowedPaths", QStringList{QString()});
  config.scanExclusions = recordTextList(json, "scanExclusions", {});
  // Without the key the struct's default scan mode stays. An unknown name is an error and does not
  // fall back to that default.
  if (auto mode = optionalRecordText(json, "scanMode")) {
    auto parsed = scan_mode::fromName(*mode);
    if (!parsed) fail(SourceText::MalformedRecord);
    config.scanMode = *parsed;
  }
  config.backgroundIndexing = recordBool(json, "backgroundIndexing", false);
  if (const Json* remote = recordMember(json, "remote"))
    config.remote = SourceRemote::fromJson(*remote);
  return config;
}

// Keys are kept in insertion order, so the order of these assignments is the order of the stored
// text. Moving a line changes the text of configs whose values are the same.
OrderedJson SourceConfig::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["id"] = id.toStdString();
  json["kind"] = source_kind::name(kind).toStdString();
  json["name"] = name.toStdString();
  json["address"] = address.toStdString();
  // An unset preset leaves its key out, whereas an unset bookmark below is written as null.
  if (presetId) json["presetId"] = presetId->toStdString();
  // Other kinds never write these two keys, even if the fields hold text.
  if (isCloud(kind)) {
    json["cloudDriveId"] = cloudDriveId.toStdString();
    json["cloudRootId"] = cloudRootId.toStdString();
  }
  json["username"] = username.toStdString();
  json["domain"] = domain.toStdString();
  json["userId"] = userId.toStdString();
  json["bookmark"] = orderedTextOrNull(bookmark);
  json["logicalSourceId"] = logicalSourceId.toStdString();
  json["enabled"] = enabled;
  json["pluginVersion"] = pluginVersion.toStdString();
  json["configVersion"] = configVersion;
  json["revision"] = revision;
  // Written in UTC with milliseconds, so one instant gives one text whatever its offset: 08:00 at
  // +08:00 becomes 00:00:00.000Z.
  json["credentialExpiresAt"] =
      credentialExpiresAt
          ? OrderedJson(credentialExpiresAt->toUTC().toString(Qt::ISODateWithMs).toStdString())
          : OrderedJson(nullptr);
  json["includeInSearch"] = includeInSearch;
  // Stores the mode in effect, so an unset browseMode reads back as a set one. The text of a
  // second write is still the same.
  json["browseMode"] = effectiveBrowseMode().toStdString();
  json["requestTimeoutSeconds"] = requestTimeoutSeconds;
  json["maxConcurrentRequests"] = maxConcurrentRequests;
  json["allowedPaths"] = textArray(allowedPaths);
  json["scanExclusions"] = textArray(scanExclusions);
  json["scanMode"] = scan_mode::name(scanMode).toStdString();
  json["backgroundIndexing"] = backgroundIndexing;
  if (remote) json["remote"] = remote->toJson();
  return json;
}

QString SourceConfig::toJsonText() const { return dumpJson(toJson()); }

// Values are applied first and the clear flags last, so a flag wins over a value given in the same
// change. Fields without an entry in SourceConfigChanges, such as id, kind and presetId, are
// carried over unchanged.
SourceConfig SourceConfig::copyWith(const SourceConfigChanges& c) const {
  SourceConfig copy = *this;
  if (c.address) copy.address = *c.address;
  // The outer optional says whether to change the field, the inner one is the new value. An inner
  // nullopt returns the source to its kind's own mode.
  if (c.browseMode) copy.browseMode = *c.browseMode;
  if (c.cloudDriveId) copy.cloudDriveId = *c.cloudDriveId;
  if (c.cloudRootId) copy.cloudRootId = *c.cloudRootId;
  if (c.domain) copy.domain = *c.domain;
  if (c.enabled) copy.enabled = *c.enabled;
  if (c.hasSecret) copy.hasSecret = *c.hasSecret;
  if (c.name) copy.name = *c.name;
  if (c.pluginVersion) copy.pluginVersion = *c.pluginVersion;
  if (c.remote) copy.remote = *c.remote;
  if (c.remoteAccess) copy.remoteAccess = *c.remoteAccess;
  if (c.remoteRuntimePolicy) copy.remoteRuntimePolicy = *c.remoteRuntimePolicy;
  if (c.revision) copy.revision = *c.revision;
  if (c.userId) copy.userId = *c.userId;
  if (c.username) copy.username = *c.username;
  if (c.clearExpiry) copy.credentialExpiresAt.reset();
  // The attached route goes together with the remote settings; clearRemoteAccess alone detaches
  // the route and keeps those settings.
  if (c.clearRemote) {
    copy.remote.reset();
    copy.remoteAccess.reset();
  }
  if (c.clearRemoteAccess) copy.remoteAccess.reset();
  return copy;
}

// The order of the rules decides which message the user sees when several fail. Rules 1 to 11 run
// for every kind; cloud and local sources then return early, so only server addresses reach the
// URL rules of step 14.
void SourceConfig::validate() const {
  // 1. presets
  if (presetId && (kind != SourceKind::webdav || !source_preset::byId(presetId)))
    fail(SourceText::InvalidAddress);
  // 2. remote settings
  if (remote) {
    if (!source_kind::remoteCapable(kind)) fail(SourceText::RemoteKindUnsupported);
    remote->validate();
    QUrl url = RemoteAccessConfig::endpoint(address);
    // These two kinds accept no mode but remoteOnly. An SMB source set to automatic is refused
    // here even when its remote settings are valid in themselves.
    bool pathOnlyRemote = kind == SourceKind::smb || kind == SourceKind::sftp;
    if (!source_kind::schemes(kind).contains(url.scheme()) ||
        (pathOnlyRemote && remote->mode != RemoteConnectionMode::remoteOnly))
      fail(SourceText::RemoteProtocolMismatch);
  }
  // 3. the attached route
  if (remoteAccess) remoteAccess->validate();
  // 4.
  if (configVersion != 2) fail(SourceText::IncompatibleVersion);
  // 5.
  if (id.isEmpty() || address.trimmed().isEmpty()) fail(SourceText::EnterAddress);
  // 6.
  if (requestTimeoutSeconds < 1 || requestTimeoutSeconds > 120 || maxConcurrentRequests < 1 ||
      maxConcurrentRequests > 8)
    fail(SourceText::TimeoutConcurrencyRange);
  // 7.
  if (allowedPaths.isEmpty() || allowedPaths.size() > 100 || scanExclusions.size() > 100)
    fail(SourceText::ScopeCount);
  // 8.
  for (const auto& path : allowedPaths + scanExclusions)
    if (!relativeInsideRoot(path)) fail(SourceText::ScopeRelative);
  // 9.
  if (effectiveBrowseMode() != source_kind::ownBrowseMode(kind))
    fail(SourceText::BrowseModeUnsupported);
  // 10.
  if (includeInSearch || backgroundIndexing) fail(SourceText::SearchIndexingUnsupported);
  // True for the default scopes, a single "", without exclusions. all_of is also true for an empty
  // list, but rule 7 has already refused that.
  bool noPolicies = std::all_of(allowedPaths.begin(), allowedPaths.end(),
                                [](const QString& p) { return p.isEmpty(); }) &&
                    scanExclusions.isEmpty();
  // 11.
  if (!source_kind::browsesFiles(kind) && !noPolicies) fail(SourceText::LibraryFolderPolicies);
  // 12.
  if (isCloud(kind)) {
    if (address != source_kind::name(kind) + QStringLiteral("://account") || !noPolicies)
      fail(SourceText::InvalidAddress);
    return;
  }
  // 13.
  if (kind == SourceKind::local) {
    // The separator after the colon is required: "C:\Videos" and "d:/media" pass, while "C:" and
    // "C:Videos" fail because they depend on the drive's current folder.
    static const QRegularExpression drive(QStringLiteral("^[a-zA-Z]:[\\\\/]"));
    if (!address.startsWith(QLatin1Char('/')) && !drive.match(address).hasMatch())
      fail(SourceText::ChooseLocalFolder);
    return;
  }
  // 14.1
  if (hasDotSegment(address, true)) fail(SourceText::RelativeSegments);
  // 14.2
  QUrl url(address, QUrl::StrictMode);
  // User info is refused because the address is stored and shown as it stands, so a password in it
  // would appear in both places. Only DLNA addresses may carry a query.
  if (!url.isValid() || !source_kind::schemes(kind).contains(url.scheme()) ||
      url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment() ||
      (url.hasQuery() && kind != SourceKind::dlna) ||
      hasDotSegment(url.path(QUrl::FullyEncoded), true))
    fail(SourceText::InvalidAddress);
  // 14.3
  if (kind == SourceKind::smb && url.port() != -1 && url.port() != 445) fail(SourceText::SmbPort);
  // 14.4
  if ((kind == SourceKind::jellyfin || kind == SourceKind::emby) && userId.trimmed().isEmpty())
    throw FormatError(sourceText(SourceText::EnterUserIdPrefix) + source_kind::label(kind) +
                      sourceText(SourceText::EnterUserIdSuffix));
  // 14.5
  if (kind == SourceKind::sftp && username.trimmed().isEmpty()) fail(SourceText::EnterSftpUsername);
}

QString SourceConfig::providerId() const {
  return QStringLiteral("source.") + source_kind::name(kind);
}

// An unset mode follows the kind, so it always satisfies rule 9 of validate().
QString SourceConfig::effectiveBrowseMode() const {
  return browseMode ? *browseMode : source_kind::ownBrowseMode(kind);
}

// A known preset takes precedence over the kind, and an unknown preset id falls back to the kind's
// label.
QString SourceConfig::typeLabel() const {
  if (auto preset = source_preset::byId(presetId)) return source_preset::label(*preset);
  return source_kind::label(kind);
}

QString SourceConfig::displayName() const {
  const QString trimmed = name.trimmed();
  return typeLabel() + QStringLiteral(" · ") + (trimmed.isEmpty() ? address : trimmed);
}

// Unlike displayName(), this leaves out the type label when the source has a name.
QString SourceConfig::titleName() const {
  const QString trimmed = name.trimmed();
  return trimmed.isEmpty() ? displayName() : trimmed;
}

// Rebuilds the nameless form of displayName() for each language and compares it with `shown`. Keep
// the separator and the precedence of preset over kind in step with displayName() and typeLabel(),
// or old titles are no longer recognised.
bool SourceConfig::isDefaultTitle(const QString& shown) const {
  if (!name.trimmed().isEmpty() || shown.isEmpty()) return false;
  const auto preset = source_preset::byId(presetId);
  for (TextLanguage language :
       {TextLanguage::English, TextLanguage::SimplifiedChinese, TextLanguage::TraditionalChinese}) {
    const QString code = textLanguageCode(language);
    // Only presets and the local folder are looked up per language; other kinds use this label in
    // each round.
    QString label = source_kind::label(kind);
    if (preset)
      label = sourceText(*preset == SourcePreset::jianguoyun ? SourceText::JianguoyunLabel
                                                             : SourceText::Cloud123Label,
                         code);
    else if (kind == SourceKind::local)
      label = sourceText(SourceText::LocalFolderLabel, code);
    if (shown == label + QStringLiteral(" · ") + address) return true;
  }
  return false;
}

QString SourceConfig::rootPath() const {
  if (kind == SourceKind::local) return address;
  if (isCloud(kind)) return QStringLiteral("/");
  const QStringList segments =
      QUrl(address).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return QStringLiteral("/") + segments.join(QLatin1Char('/'));
}

bool SourceConfig::allows(const QString& path, bool directory) const {
  for (const auto& scope : allowedPaths) {
    // The added slash makes the prefix end at a segment border: scope "TV/Kids" covers
    // "TV/Kids/S01" but not "TV/KidsX". An empty scope covers everything.
    if (scope.isEmpty() || path == scope || path.startsWith(scope + QLatin1Char('/'))) return true;
    // Folders above a scope are allowed so that browsing can get down to it. With scope "TV/Kids"
    // the folder "TV" passes, but a file named "TV" does not.
    if (directory && (path.isEmpty() || scope.startsWith(path + QLatin1Char('/')))) return true;
  }
  return false;
}

// Independent of allows(): an excluded path can still lie within the scopes.
bool SourceConfig::excludedFromScan(const QString& path) const {
  for (const auto& pattern : scanExclusions)
    if (scanExclusionMatches(pattern, path)) return true;
  return false;
}

bool scanExclusionMatches(const QString& pattern, const QString& path) {
  if (pattern.endsWith(QLatin1String("/**")) && path == pattern.chopped(3)) return true;
  return exclusionExpression(pattern).match(path).hasMatch();
}

bool matchesScanExtension(const QString& fileName, const QStringList& extensions) {
  // Tested before the empty list, so names with a leading dot are refused even when no extensions
  // are set.
  if (fileName.startsWith(QLatin1Char('.'))) return false;
  if (extensions.isEmpty()) return true;
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  // Only the text after the last dot counts: "a.mkv.part" has the extension "part". The file's
  // extension is lowered but the list is not.
  return extensions.contains(fileName.mid(dot + 1).toLower());
}

}  // namespace cdl
