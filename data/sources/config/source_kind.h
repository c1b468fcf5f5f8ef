#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace cdl {

// The thirteen kinds of source, in declaration order (the order they are offered in).
enum class SourceKind {
  local,
  smb,
  webdav,
  onedrive,
  dropbox,
  baidu,
  ftp,
  sftp,
  s3,
  plex,
  jellyfin,
  emby,
  dlna
};

namespace source_kind {

const std::vector<SourceKind>& all();
// Every kind offered for a new source (all but baidu).
std::vector<SourceKind> available();

QString name(SourceKind kind);
std::optional<SourceKind> fromName(const QString& name);

// "Local folder" (localised) for local, else the kind's fixed label.
QString label(SourceKind kind);
// Whether the kind browses as a tree of files and folders rather than as a media library.
bool browsesFiles(SourceKind kind);
// The URL scheme of the kind's addresses; empty for local and the cloud drives.
QString scheme(SourceKind kind);
std::optional<int> defaultPort(SourceKind kind);
std::optional<int> httpDefaultPort(SourceKind kind);
bool requiresSecret(SourceKind kind);
bool remoteCapable(SourceKind kind);
bool oauth(SourceKind kind);
bool isHttp(SourceKind kind);
// "http" and "https" for HTTP kinds, else the kind's own scheme.
QStringList schemes(SourceKind kind);
// "files" or "library".
QString ownBrowseMode(SourceKind kind);

}  // namespace source_kind

enum class ScanMode { manual, disabled };

namespace scan_mode {
QString name(ScanMode mode);
std::optional<ScanMode> fromName(const QString& name);
}  // namespace scan_mode

// WebDAV provider presets.
enum class SourcePreset { jianguoyun, cloud123 };

namespace source_preset {
QString name(SourcePreset preset);
std::optional<SourcePreset> byId(const std::optional<QString>& id);
QString label(SourcePreset preset);
QString help(SourcePreset preset);
// The provider's WebDAV endpoint used to prefill the address (empty when none is known).
QString address(SourcePreset preset);
}  // namespace source_preset

}  // namespace cdl
