#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "data/net/http_client.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/sources/config/source_config.h"

namespace cdl::sources {

// One pending Plex sign-in.
struct PlexPin {
  qint64 id = 0;
  QDateTime expiresAt;
  QUrl signInUri;  // the web sign-in page for this PIN
};

// One server of a Plex account; uris best first, never empty.
struct PlexServer {
  QString clientIdentifier;
  QString name;
  QString accessToken;
  QList<QUrl> uris;
};

struct JellyfinSession {
  QString userId;
  QString accessToken;
};

// Where the Plex account service and its web sign-in page live.
struct PlexAccountAddresses {
  QUrl api{QStringLiteral("https://plex.tv/api/v2/")};
  QUrl resources{QStringLiteral("https://clients.plex.tv/api/v2/resources")};
  QUrl signInPage{QStringLiteral("https://app.plex.tv/auth")};
};

// Media-server sign-in for the source form: a Plex PIN in the browser, the account's servers and a
// reachable address of one, and a Jellyfin or Emby sign-in by user name and password. Stores
// nothing. Hold it by shared_ptr. Main thread only.
class SourceSignIn : public std::enable_shared_from_this<SourceSignIn> {
 public:
  static constexpr std::chrono::milliseconds kTimeout{15'000};
  static constexpr std::chrono::milliseconds kProbeTimeout{3'000};
  static constexpr int kMaxProbes = 8;

  explicit SourceSignIn(PlexAccountAddresses addresses = {},
                        std::shared_ptr<RemoteTransport> transport = remoteTransport());
  ~SourceSignIn();

  QCoro::Task<PlexPin> startPlex(QString clientId);
  // The account token, or nullopt while the user has not finished; an expired PIN fails
  // authRequired without a request.
  QCoro::Task<std::optional<QString>> pollPlex(QString clientId, PlexPin pin);
  QCoro::Task<QList<PlexServer>> plexServers(QString clientId, QString accountToken);
  // The first of the server's first eight addresses whose /identity names this server. The probe
  // carries no token, so an address that is not the server never sees it.
  QCoro::Task<QUrl> connectPlex(QString clientId, PlexServer server);
  QCoro::Task<JellyfinSession> jellyfin(SourceConfig config, QString password);
  void close();

  static net::HttpHeaders plexHeaders(const QString& clientId);

 private:
  QCoro::Task<std::optional<Json>> requestJson(QUrl address, net::HttpHeaders headers,
                                               QByteArray method = "GET",
                                               std::optional<OrderedJson> body = std::nullopt,
                                               std::shared_ptr<net::HttpClient> client = nullptr);
  QCoro::Task<std::optional<Json>> requestRaw(QUrl address, net::HttpHeaders headers,
                                              QByteArray method, std::optional<OrderedJson> body,
                                              std::shared_ptr<net::HttpClient> client);
  QCoro::Task<JellyfinSession> authenticate(SourceConfig config, QString password, QUrl address,
                                            std::shared_ptr<net::HttpClient> client);
  QCoro::Task<bool> probe(QUrl address, QString clientId, QString machineId);

  PlexAccountAddresses addresses_;
  std::shared_ptr<RemoteTransport> transport_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace cdl::sources
