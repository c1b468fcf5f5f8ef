#pragma once

#include "core/util/json.h"
#include "data/remote_access/remote_config.h"
#include "data/sources/config/source_kind.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace cdl {

// Changes for SourceConfig::copyWith; an unset member keeps the field.
struct SourceConfigChanges {
  std::optional<QString> address;
  std::optional<std::optional<QString>> browseMode;
  std::optional<QString> cloudDriveId;
  std::optional<QString> cloudRootId;
  std::optional<QString> domain;
  std::optional<bool> enabled;
  std::optional<bool> hasSecret;
  std::optional<QString> name;
  std::optional<QString> pluginVersion;
  std::optional<SourceRemote> remote;
  std::optional<RemoteAccessConfig> remoteAccess;
  std::optional<RemoteRuntimePolicy> remoteRuntimePolicy;
  std::optional<qint64> revision;
  std::optional<QString> userId;
  std::optional<QString> username;
  bool clearExpiry = false;
  bool clearRemote = false;
  bool clearRemoteAccess = false;
};

// One configured source instance. A value: holders replace whole configs, never edit one in place.
struct SourceConfig {
  QString id;
  SourceKind kind = SourceKind::local;
  QString name;
  QString address;
  std::optional<QString> presetId;
  QString cloudDriveId;
  QString cloudRootId;
  QString username;
  QString domain;
  QString userId;
  std::optional<QString> bookmark;
  QString logicalSourceId;
  bool enabled = true;
  QString pluginVersion = QStringLiteral("1.0.0");
  qint64 configVersion = 2;
  qint64 revision = 0;
  bool hasSecret = false;  // not stored: set by the configuration service
  std::optional<QDateTime> credentialExpiresAt;
  bool includeInSearch = false;
  std::optional<QString> browseMode;
  qint64 requestTimeoutSeconds = 30;
  qint64 maxConcurrentRequests = 2;
  QStringList allowedPaths = QStringList{QString()};
  QStringList scanExclusions;
  ScanMode scanMode = ScanMode::manual;
  bool backgroundIndexing = false;
  std::optional<SourceRemote> remote;
  std::optional<RemoteAccessConfig> remoteAccess;          // not stored
  std::optional<RemoteRuntimePolicy> remoteRuntimePolicy;  // not stored

  // Throws FormatError: unknown keys, wrong value types, unknown names, a bad date.
  static SourceConfig fromJson(const Json& json);
  // The stored form; its key order is part of the contract (configs are compared by this text).
  OrderedJson toJson() const;
  QString toJsonText() const;
  SourceConfig copyWith(const SourceConfigChanges& changes) const;
  // Throws FormatError with the message of the first failing rule.
  void validate() const;

  QString providerId() const;
  QString effectiveBrowseMode() const;
  QString typeLabel() const;
  QString displayName() const;
  QString titleName() const;
  // Whether `name` is the title a nameless connection has in one of the languages: a file source
  // named so at one time is shown with the title of the language of now.
  bool isDefaultTitle(const QString& name) const;
  QString rootPath() const;

  // Whether a root-relative path ("/" separators, no leading "/", "" the root) lies in the scopes.
  bool allows(const QString& path, bool directory) const;
  bool excludedFromScan(const QString& path) const;
};

// Whether a file name is a scan candidate for a list of lower-case extensions without dots.
bool matchesScanExtension(const QString& fileName, const QStringList& extensions);

// Whether one exclusion pattern matches a root-relative path.
bool scanExclusionMatches(const QString& pattern, const QString& path);

}  // namespace cdl
