#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>
#include <optional>
#include <set>

#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "data/net/http_client.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/sources/config/source_config.h"

namespace cdl::sources {

// Query parameters in the order they are sent.
using QueryItems = QList<QPair<QString, QString>>;

// The HTTP layer of the Plex, Jellyfin and Emby sources: the kind's authorization headers on every
// request, server-relative paths checked before anything is sent, JSON answers (capped at
// kMaxJsonBytes, read into one buffer that goes once the answer is parsed; large ones decoded on a
// pool thread), small images with a byte limit, and media
// files through the loopback stream gateway. Redirects are never followed. Hold it by shared_ptr:
// each call keeps it alive until it ends. Main thread only.
class SourceHttp : public std::enable_shared_from_this<SourceHttp> {
 public:
  static constexpr qint64 kMaxJsonBytes = 64LL * 1024 * 1024;
  static constexpr qsizetype kWorkerDecodeChars = 65'536;

  SourceHttp(SourceConfig config, QString secret,
             std::shared_ptr<RemoteTransport> transport = remoteTransport());
  ~SourceHttp();
  SourceHttp(const SourceHttp&) = delete;
  SourceHttp& operator=(const SourceHttp&) = delete;

  const SourceConfig& config() const { return config_; }
  const net::HttpHeaders& headers() const { return headers_; }

  // The address of a server-relative path below base; an unsafe path throws permissionDenied
  // "The media service returned an unsafe resource address.". An empty query keeps base's.
  static QUrl uri(const QString& path, const QueryItems& query, const QUrl& base);
  // Every value percent-encoded except unreserved characters.
  static QString encodeQuery(const QueryItems& query);

  // A GET whose answer must be a JSON object (anything else throws FormatError). With a shape,
  // only what it names is built (see JsonShape).
  QCoro::Task<Json> json(QString path, QueryItems query = {},
                         std::optional<JsonShape> shape = std::nullopt);
  // A POST of a JSON body; nullopt for an empty answer.
  QCoro::Task<std::optional<Json>> request(QString path, OrderedJson body);
  // One image of at most limit bytes (jpeg, png, webp).
  QCoro::Task<QByteArray> attachment(QString path, qint64 limit, QueryItems query = {});
  // A media file for the players; the stream's release closes its connection.
  QCoro::Task<std::shared_ptr<PlayableStream>> stream(QString path,
                                                      std::optional<QString> filename = {},
                                                      QueryItems query = {});
  // Closes every open connection and the shared client; later calls fail with cancelled.
  void close();
  bool closed() const { return closed_; }

  // Connections open now (requests in flight and streams not yet released).
  int openConnections() const { return int(open_.size()); }
  // How many JSON answers were decoded off the main thread, process-wide.
  static int workerDecodes();

 private:
  struct Connection;
  QCoro::Task<std::shared_ptr<Connection>> connect(bool playback);
  QCoro::Task<std::optional<Json>> decode(QString path, QueryItems query, QByteArray method,
                                          std::optional<OrderedJson> body,
                                          std::optional<JsonShape> shape);
  std::shared_ptr<net::HttpClient> sharedClient();
  net::HttpClientOptions clientOptions() const;
  std::chrono::milliseconds timeout() const;

  SourceConfig config_;
  net::HttpHeaders headers_;
  std::shared_ptr<RemoteTransport> transport_;
  bool closed_ = false;
  std::set<std::shared_ptr<Connection>> open_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace cdl::sources
