#include "data/sources/config/discovered_source.h"

#include <QRegularExpression>
#include <QUrl>

namespace cdl {

namespace {

std::optional<Json> member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  const auto it = object->find(key);
  if (it == object->end() || !it->is_object()) return std::nullopt;
  return *it;
}

QString textOf(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

}  // namespace

QString DiscoveredSource::identity() const {
  return spaceId + QLatin1Char('/') + connectorId + QLatin1Char('/') + serviceId;
}

std::optional<SourceKind> DiscoveredSource::kind() const {
  static const QStringList known{QStringLiteral("smb"),  QStringLiteral("jellyfin"),
                                 QStringLiteral("emby"), QStringLiteral("webdav"),
                                 QStringLiteral("plex"), QStringLiteral("sftp")};
  if (!known.contains(type)) return std::nullopt;
  return source_kind::fromName(type);
}

std::optional<Json> DiscoveredSource::localAccess() const {
  return member(sourceDescriptor, "localAccess");
}

bool DiscoveredSource::supportsLocal() const {
  const auto k = kind();
  return k && *k != SourceKind::smb && *k != SourceKind::sftp && localAccess().has_value();
}

std::optional<Json> DiscoveredSource::connection() const {
  return member(sourceDescriptor, "connection");
}

QString DiscoveredSource::username() const {
  const auto c = connection();
  return c ? textOf(*c, "username") : QString();
}

QString DiscoveredSource::domain() const {
  const auto c = connection();
  return c ? textOf(*c, "domain") : QString();
}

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
  const SourceKind k = kind().value_or(SourceKind::webdav);
  const std::optional<Json> application = member(sourceDescriptor, "application");
  QString scheme = application ? textOf(*application, "scheme") : QString();
  if (scheme.isEmpty())
    scheme = (k == SourceKind::smb || k == SourceKind::sftp) ? source_kind::scheme(k)
                                                             : QStringLiteral("http");
  QString host = application ? textOf(*application, "tlsServerName") : QString();
  if (host.isEmpty()) {
    QString safe = serviceId;
    static const QRegularExpression outside(QStringLiteral("[^a-zA-Z0-9-]"));
    safe.replace(outside, QStringLiteral("-"));
    host = QStringLiteral("source-") + safe + QStringLiteral(".cdl.invalid");
  }
  QUrl url;
  url.setScheme(scheme);
  url.setHost(host);
  if (application) url.setPath(textOf(*application, "basePath"));

  SourceConfig config;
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
  remote.mode =
      supportsLocal() ? RemoteConnectionMode::automatic : RemoteConnectionMode::remoteOnly;
  if (const auto local = localAccess()) {
    const QString endpoint = textOf(*local, "endpoint");
    if (!endpoint.isEmpty()) remote.localAddress = endpoint;
    const auto identityObject = member(local, "identity");
    const QString value = identityObject ? textOf(*identityObject, "value") : QString();
    if (!value.isEmpty()) remote.localTlsSha256 = value;
  }
  config.remote = remote;
  return config;
}

}  // namespace cdl
