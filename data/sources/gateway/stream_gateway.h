#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "data/net/http_client.h"
#include "data/net/http_server.h"
#include "data/sources/common/progressive_read_session.h"

class QNetworkAccessManager;

namespace cdl::sources {

// Set when the response a read feeds is over (the player hung up, or the stream was released).
// Only ever goes from false to true. Main thread only.
class ReadCancellation {
 public:
  bool cancelled() const { return cancelled_; }
  void cancel() { cancelled_ = true; }

 private:
  bool cancelled_ = false;
};

// Serves one source file to a player over a private HTTP server on 127.0.0.1. Every call starts
// its own server with a fresh port and a fresh 64-digit token; the address is
// "http://127.0.0.1:<port>/<token>/<percent-encoded name>". Only GET and HEAD of exactly that path
// are answered (anything else is 404); a handler that fails before its headers went out answers
// 502. Releasing the returned stream closes the server and its connections at once.
// Hand players `uri().toEncoded()`: QUrl::toString() shows the name's escapes decoded.
// Main thread; nothing here blocks. Capturing lambdas given here are stored, never awaited.
class StreamGateway {
 public:
  // Answers one accepted request (status, headers, body). The body streams with backpressure.
  using Handler = std::function<QCoro::Task<net::HttpResponse>(net::HttpRequest)>;
  // Chunks of the file from byte `first` on (`last` inclusive). It may yield more than asked (the
  // excess is cut); it should stop soon after the cancellation is set.
  using CancellableReader = std::function<std::unique_ptr<SourceByteStream>(
      qint64 first, qint64 last, std::shared_ptr<const ReadCancellation> cancellation)>;
  using Reader = std::function<std::unique_ptr<SourceByteStream>(qint64 first, qint64 last)>;
  // Opens the item anew for one range request, attached to the ramp of that request's cursor.
  using RandomAccessOpener =
      std::function<QCoro::Task<std::unique_ptr<RandomAccessFile>>(std::shared_ptr<ReadRamp>)>;

  static QCoro::Task<std::shared_ptr<PlayableStream>> serve(Handler handler, QString name);

  // A file of `size` bytes with single byte ranges (200, 206, 416).
  static QCoro::Task<std::shared_ptr<PlayableStream>> rangedCancellable(QString name, qint64 size,
                                                                        CancellableReader reader);
  // The same for readers that never look at the cancellation (FTP, SFTP).
  static QCoro::Task<std::shared_ptr<PlayableStream>> ranged(QString name, qint64 size,
                                                             Reader reader);

  // A local file, sent from the page cache by the server's own thread (sendfile), with the same
  // single ranges; it is opened for each request, so a file gone or replaced since answers 502.
  // Releasing the stream stops the answers still being sent.
  static QCoro::Task<std::shared_ptr<PlayableStream>> localFile(QString name, QString path);

  // A random-access file (SMB) through progressive reads: 64 KiB reads after a seek, 256 KiB
  // once a reader goes on sequentially. Writes "DIAG gateway read <first>-<last>" per range.
  static QCoro::Task<std::shared_ptr<PlayableStream>> randomAccess(QString name, qint64 size,
                                                                   RandomAccessOpener opener);

  // Proxies an upstream HTTP resource (WebDAV, S3). `headers` go with every upstream request; the
  // player's Range is passed on unchanged; upstream redirects answer 502. Without a client the
  // gateway makes one (15 s connection time-out) and drops it on release; a given client must
  // outlive the stream and stays open. The name defaults to the upstream path's last segment.
  // With the gate of a remote path lease, upstream requests go to the gate's target with the
  // upstream's Host and TLS peer name kept.
  static QCoro::Task<std::shared_ptr<PlayableStream>> http(
      QUrl upstream, net::HttpHeaders headers = {}, std::optional<QString> name = std::nullopt,
      QNetworkAccessManager* client = nullptr,
      std::shared_ptr<const net::HttpRequestGate> gate = nullptr);

  // The name as one URI component: letters, digits and - _ . ! ~ * ' ( ) stay, the rest is %XX.
  static QByteArray encodeName(const QString& name);
  // "DIAG gateway read " lines go here (logging category "cinderlux.gateway").
  static constexpr const char* kDiagPrefix = "DIAG gateway read ";
};

}  // namespace cdl::sources
