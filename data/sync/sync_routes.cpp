/*
 * Turns the sync engine's logical routes into platform paths: callers build a logical path whose
 * data parts are encoded as single segments, then map it to its /v1 prefix.
 */
#include "data/sync/sync_routes.h"

#include <QUrl>

#include "data/remote_access/api_contract.h"

namespace cdl {

QString SyncRoutes::space(const QString& route) { return spaceRoutePath(route); }

QString SyncRoutes::data(const QString& path) {
  if (path.startsWith(QLatin1String("/devices")) || path.startsWith(QLatin1String("/watch-groups")))
    return QStringLiteral("/v1/spaces") + path;
  static const QLatin1String kPlayback("/playback/");
  // "/playback/R/start" loses its first 10 characters and gains the resources prefix; a path
  // already under resources, or a bare "/playback", falls through to the last line.
  if (path.startsWith(kPlayback) && !path.startsWith(QLatin1String("/playback/resources/")))
    return QStringLiteral("/v1/data/playback/resources/") + path.mid(kPlayback.size());
  return QStringLiteral("/v1/data") + path;
}

QString SyncRoutes::segment(const QString& value) {
  // Percent-encoding would leave "." and ".." as they are, so they are refused instead.
  if (value.isEmpty() || value == QLatin1String(".") || value == QLatin1String(".."))
    throw RelayArgumentError(QStringLiteral("Invalid route segment"));
  // Everything but the unreserved characters is encoded, "/", "?", "#" and "%" included.
  return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString SyncRoutes::playback(const QString& resourceUid, const QString& tail) {
  QString path = QStringLiteral("/playback/") + segment(resourceUid);
  if (!tail.isEmpty()) path += QLatin1Char('/') + tail;
  return path;
}

QString SyncRoutes::device(const QString& deviceId, const QString& tail) {
  return QStringLiteral("/devices/") + segment(deviceId) + QLatin1Char('/') + tail;
}

}  // namespace cdl
