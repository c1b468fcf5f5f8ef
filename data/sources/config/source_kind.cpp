/*
 * Gives source kinds, scan modes and WebDAV presets their text names, labels and connection facts.
 * Most facts about a kind come from one constant table indexed by the enumerator's value; secret,
 * remote and OAuth traits are decided in code instead. Names go out through name() and come back
 * through fromName() or byId(), which give nullopt for text they don't know.
 */
#include "data/sources/config/source_kind.h"

#include "data/sources/common/source_texts.h"

// The provider's public WebDAV endpoint; a build setting.
#ifndef CDL_JIANGUOYUN_WEBDAV_ADDRESS
#define CDL_JIANGUOYUN_WEBDAV_ADDRESS "https://dav.jianguoyun.com/dav/"
#endif

namespace cdl {

namespace {

struct KindInfo {
  SourceKind kind;
  const char* name;
  // UTF-8, unlike the name and scheme, which are read as Latin-1.
  const char* label;
  bool browsesFiles;
  const char* scheme;
  int defaultPort;      // 0: none
  int httpDefaultPort;  // 0: none
};

// The rows must stand in the order of the enumerators, because info() picks them by position: smb
// has the value 1 and reads the second row. A kind added in only one of the two places would shift
// the facts of the kinds after it.
constexpr KindInfo kKinds[] = {
    {SourceKind::local, "local", "Local", true, "", 0, 0},
    {SourceKind::smb, "smb", "SMB", true, "smb", 445, 0},
    {SourceKind::webdav, "webdav", "WebDAV", true, "http", 0, 0},
    {SourceKind::onedrive, "onedrive", "OneDrive", true, "", 0, 0},
    {SourceKind::dropbox, "dropbox", "Dropbox", true, "", 0, 0},
    {SourceKind::baidu, "baidu", "百度网盘", true, "", 0, 0},
    {SourceKind::ftp, "ftp", "FTP", true, "ftp", 21, 0},
    {SourceKind::sftp, "sftp", "SFTP", true, "sftp", 22, 0},
    {SourceKind::s3, "s3", "S3", true, "http", 0, 0},
    {SourceKind::plex, "plex", "Plex", false, "http", 0, 32400},
    {SourceKind::jellyfin, "jellyfin", "Jellyfin", false, "http", 0, 8096},
    {SourceKind::emby, "emby", "Emby", false, "http", 0, 8096},
    {SourceKind::dlna, "dlna", "DLNA", false, "http", 0, 0},
};

const KindInfo& info(SourceKind kind) { return kKinds[static_cast<int>(kind)]; }

}  // namespace

namespace source_kind {

// Built once from the table on the first call; the returned reference stays valid for the rest of
// the program.
const std::vector<SourceKind>& all() {
  static const std::vector<SourceKind> kinds = [] {
    std::vector<SourceKind> out;
    for (const auto& k : kKinds) out.push_back(k.kind);
    return out;
  }();
  return kinds;
}

// Baidu is left out only here; all() and fromName() still know it, so its name continues to
// resolve.
std::vector<SourceKind> available() {
  std::vector<SourceKind> out;
  for (auto kind : all())
    if (kind != SourceKind::baidu) out.push_back(kind);
  return out;
}

QString name(SourceKind kind) { return QString::fromLatin1(info(kind).name); }

// The match is exact, case included: "smb" is found, "SMB" is not.
std::optional<SourceKind> fromName(const QString& name) {
  for (const auto& k : kKinds)
    if (name == QLatin1String(k.name)) return k.kind;
  return std::nullopt;
}

QString label(SourceKind kind) {
  if (kind == SourceKind::local) return sourceText(SourceText::LocalFolderLabel);
  return QString::fromUtf8(info(kind).label);
}

bool browsesFiles(SourceKind kind) { return info(kind).browsesFiles; }
QString scheme(SourceKind kind) { return QString::fromLatin1(info(kind).scheme); }

// A 0 in the table becomes nullopt, so smb gives 445 and webdav gives none.
std::optional<int> defaultPort(SourceKind kind) {
  int port = info(kind).defaultPort;
  return port ? std::optional<int>(port) : std::nullopt;
}

std::optional<int> httpDefaultPort(SourceKind kind) {
  int port = info(kind).httpDefaultPort;
  return port ? std::optional<int>(port) : std::nullopt;
}

// False doesn't mean that a secret is never needed: the credential broker reports an smb source
// with a user name and no secret as missing.
bool requiresSecret(SourceKind kind) {
  switch (kind) {
    case SourceKind::onedrive:
    case SourceKind::dropbox:
    case SourceKind::baidu:
    case SourceKind::plex:
    case SourceKind::jellyfin:
    case SourceKind::emby:
      return true;
    default:
      return false;
  }
}

// A newly added kind counts as not remote capable until it is listed here.
bool remoteCapable(SourceKind kind) {
  switch (kind) {
    case SourceKind::jellyfin:
    case SourceKind::emby:
    case SourceKind::plex:
    case SourceKind::smb:
    case SourceKind::webdav:
    case SourceKind::sftp:
      return true;
    default:
      return false;
  }
}

// The credential broker skips its expiry checks for these kinds.
bool oauth(SourceKind kind) {
  return kind == SourceKind::onedrive || kind == SourceKind::dropbox || kind == SourceKind::baidu;
}

// Rests on the scheme column, where "http" stands for https as well; schemes() widens it to both.
bool isHttp(SourceKind kind) { return scheme(kind) == QLatin1String("http"); }

QStringList schemes(SourceKind kind) {
  if (isHttp(kind)) return {QStringLiteral("http"), QStringLiteral("https")};
  // Local and the cloud drives give a list holding one empty string, not an empty list.
  return {scheme(kind)};
}

QString ownBrowseMode(SourceKind kind) {
  return browsesFiles(kind) ? QStringLiteral("files") : QStringLiteral("library");
}

}  // namespace source_kind

namespace scan_mode {

QString name(ScanMode mode) {
  return mode == ScanMode::manual ? QStringLiteral("manual") : QStringLiteral("disabled");
}

std::optional<ScanMode> fromName(const QString& name) {
  if (name == QLatin1String("manual")) return ScanMode::manual;
  if (name == QLatin1String("disabled")) return ScanMode::disabled;
  return std::nullopt;
}

}  // namespace scan_mode

namespace source_preset {

// The preset functions choose between two values, so a third preset would take the cloud123 branch
// until each of them is extended, byId() included.
QString name(SourcePreset preset) {
  return preset == SourcePreset::jianguoyun ? QStringLiteral("jianguoyun")
                                            : QStringLiteral("cloud123");
}

std::optional<SourcePreset> byId(const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  if (*id == QLatin1String("jianguoyun")) return SourcePreset::jianguoyun;
  if (*id == QLatin1String("cloud123")) return SourcePreset::cloud123;
  return std::nullopt;
}

QString label(SourcePreset preset) {
  return sourceText(preset == SourcePreset::jianguoyun ? SourceText::JianguoyunLabel
                                                       : SourceText::Cloud123Label);
}

QString help(SourcePreset preset) {
  return sourceText(preset == SourcePreset::jianguoyun ? SourceText::JianguoyunHelp
                                                       : SourceText::Cloud123Help);
}

QString address(SourcePreset preset) {
  // QStringLiteral needs a literal, so a build that overrides the macro must define it as quoted
  // text.
  return preset == SourcePreset::jianguoyun ? QStringLiteral(CDL_JIANGUOYUN_WEBDAV_ADDRESS)
                                            : QString();
}

}  // namespace source_preset

}  // namespace cdl
