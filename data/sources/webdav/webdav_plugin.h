#pragma once

#include <QUrl>
#include <functional>
#include <memory>

#include "core/async/single_flight.h"
#include "data/net/http_client.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/common/remote_file_plugin.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/sources/common/source_writes.h"

namespace cdl::sources {

// The entries directly inside `folder` of a PROPFIND multistatus answer (hrefs as full URLs or
// bare paths, percent-decoded). Malformed XML throws FormatError.
QList<RemoteFile> parseWebDavListing(const QByteArray& xml, const QString& folder);

// Where the stream gateway fetches a playable file from, after the open probe.
struct WebDavPlayTarget {
  QUrl address;
  net::HttpHeaders headers;  // authorization for the base origin only
  bool sameOrigin = true;    // false: served with no headers and not through the source's client
};

// A WebDAV share: listings by PROPFIND, side files by GET, playback through the gateway and new
// files by PUT to a temporary name and MOVE to a free one.
class WebDavPlugin : public RemoteFilePlugin, public RemoteWriteFiles {
 public:
  WebDavPlugin(SourceConfig config, QString secret);
  ~WebDavPlugin() override;

  QCoro::Task<void> dispose() override;
  QCoro::Task<SourceEntry> writeNewStream(
      std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName,
      CallContext context, std::shared_ptr<SourceWriteCancellation> cancellation = nullptr,
      std::optional<QString> folder = std::nullopt) override;

  // The probed address of a file: up to five GETs of its first byte, following redirects.
  QCoro::Task<WebDavPlayTarget> probe(QString path);
  QCoro::Task<std::shared_ptr<PlayableStream>> open(QString path, QString displayName) override;

  QUrl uri(const QString& path, bool folder = false) const;
  // Basic authorization for the base origin; only over https, so a password never crosses the
  // network in the clear before the server asked for it.
  net::HttpHeaders authHeaders() const;
  std::shared_ptr<net::HttpClient> client() const { return client_; }

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString path) override;
  QCoro::Task<QByteArray> read(QString path, qint64 limit) override;
  std::shared_ptr<RemoteFilePlugin> playbackObject(const SourceConfig& config) override;

 private:
  friend class WebDavWriteSteps;

  QCoro::Task<std::unique_ptr<net::HttpReply>> send(QByteArray method, QUrl target,
                                                    std::optional<QByteArray> body = std::nullopt,
                                                    net::HttpHeaders headers = {},
                                                    qint64 readBufferBytes = 0);
  // Closed plugins fail; a source with a remote route takes its path lease at the first request
  // (later ones share it) and binds the client to it.
  QCoro::Task<void> ensureTransport();
  QCoro::Task<void> remove(QUrl address);

  QString secret_;
  QUrl base_;
  // The origin credentials go to: the base's, or the lease's endpoint (read by the client's
  // challenge answers).
  std::shared_ptr<QUrl> origin_;
  bool closed_ = false;
  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<RemotePathLease> lease_;
  std::unique_ptr<SingleFlight<int, std::shared_ptr<RemotePathLease>>> leasing_;
  std::shared_ptr<bool> alive_;
};

bool sameOrigin(const QUrl& a, const QUrl& b);

}  // namespace cdl::sources
