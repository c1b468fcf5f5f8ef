#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QPromise>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/async/timeout_error.h"

namespace cdl::net {

// No answer (or no data) within a request's time limit; the message names the service.
class HttpTimeout : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
};

// A transport failure (refused connection, reset, TLS, closed client).
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The TLS handshake failed (a certificate that fails verification, no common protocol).
class HttpTlsError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// The body went past the limit its reader set (HttpReply::limitBody).
class HttpBodyTooLarge : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// A pull source of upload bytes: the next chunk, or nullopt at the end. Throwing aborts the upload.
using HttpBodySource = std::function<QCoro::Task<std::optional<QByteArray>>()>;

// One response whose headers have arrived; the body is read on demand.
class HttpReply {
 public:
  explicit HttpReply(QNetworkReply* reply, QString service);
  ~HttpReply();
  HttpReply(const HttpReply&) = delete;
  HttpReply& operator=(const HttpReply&) = delete;

  int status() const;
  QByteArray header(const QByteArray& name) const;
  // The next piece of the body (at most maxBytes when given), or nullopt at its end; a transport
  // failure throws.
  QCoro::Task<std::optional<QByteArray>> next(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt, qint64 maxBytes = 0);
  // Aborts the reply as soon as more than `limit` body bytes have arrived in all, read or not;
  // next() then throws HttpBodyTooLarge. Qt's read buffer does not hold for requests with an
  // upload, so a reader that must stay small cannot rely on it alone.
  void limitBody(qint64 limit);
  // The whole body; past `limit` bytes (when given) `tooLarge` is thrown; the whole read has
  // `timeout`.
  QCoro::Task<QByteArray> readAll(std::chrono::milliseconds timeout,
                                  std::optional<qint64> limit = std::nullopt,
                                  std::function<void()> tooLarge = {});
  // Reads the body to its end, ignoring failures.
  QCoro::Task<void> drain();
  void abort();
  QNetworkReply* reply() const { return reply_; }

 private:
  void checkBodyLimit();

  QPointer<QNetworkReply> reply_;
  QString service_;
  std::unique_ptr<QObject> limitContext_;
  qint64 bodyLimit_ = -1;
  qint64 bodyRead_ = 0;
  bool overLimit_ = false;
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{30'000};
  // Requests beyond this many open ones to one host:port wait for one of them to finish.
  int maxConnectionsPerHost = 6;
  // Asked for each authentication challenge: the user name and password to answer with, or
  // nullopt to leave it unanswered (the 401 then reaches the caller).
  std::function<std::optional<QPair<QString, QString>>(const QUrl& challenged,
                                                       const QString& realm)>
      authenticate;
};

// What a client bound to one service path (a remote path lease) does with each request: admit
// it first (throwing refuses it before any connection), send it to `target` instead of its own
// host with the Host header and the TLS peer name (SNI and verification) kept, and, with a pin,
// take the server certificate's DER SHA-256 as the TLS check, before any request byte leaves.
struct HttpRequestGate {
  std::function<QCoro::Task<void>(QUrl)> admit;
  std::optional<QPair<QString, int>> target;
  std::optional<QByteArray> pinSha256;  // lower-case hex
  // Throws the caller's error for a certificate that does not match the pin.
  std::function<void()> refuseIdentity;
};

// The DER SHA-256 of a certificate in lower-case hex; empty for a null one.
QByteArray certificateSha256(const QSslCertificate& certificate);
// Makes the pin (hex, any case) the reply's TLS check: a certificate of that digest passes
// whoever issued it; another sets *mismatch and aborts the reply before the request is written.
void pinCertificate(QNetworkReply* reply, QByteArray pin, std::shared_ptr<bool> mismatch);

// The application's HTTP client on the calling thread's event loop: redirects are never followed,
// every wait has a time limit, bodies stream in both directions. Main-thread use only.
class HttpClient : public QObject {
  Q_OBJECT
 public:
  explicit HttpClient(HttpClientOptions options = {}, QObject* parent = nullptr);
  ~HttpClient() override;

  // Sends the request and waits for its response headers at most `timeout` (then aborts and
  // throws HttpTimeout(service)). `body` streams an upload of `bodyLength` bytes. A reader that
  // must stay small gives `readBufferBytes`, the most of the body read ahead of it (0: no limit,
  // for streaming, where Qt's limit costs throughput); it is set here because Qt no longer honours
  // one set after the headers have arrived. Such a reader times its own body reads (next's
  // timeout): no transfer time-out ends a body it holds back.
  QCoro::Task<std::unique_ptr<HttpReply>> send(
      QByteArray method, QUrl url, HttpHeaders headers,
      std::optional<QByteArray> body = std::nullopt,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
      QString service = QStringLiteral("HTTP"), HttpBodySource source = {}, qint64 sourceLength = 0,
      std::function<void(std::function<void()>)> onAbortable = {}, qint64 readBufferBytes = 0);
  // The limit of later requests set by HttpClientOptions::connectTimeout.
  void setConnectTimeout(std::chrono::milliseconds timeout) { options_.connectTimeout = timeout; }
  // Aborts every open request; later sends fail.
  void close();
  bool closed() const { return closed_; }
  // The underlying manager, for callers that stream through it directly (the stream gateway);
  // the authentication answers stay attached to it.
  QNetworkAccessManager* manager() const { return manager_; }
  // Requests to one host:port that are open now (sent and not yet finished).
  int openRequests(const QUrl& url) const;
  // Binds later requests to a gate, and turns any system proxy off; none unbinds.
  void setRequestGate(std::shared_ptr<const HttpRequestGate> gate);
  const std::shared_ptr<const HttpRequestGate>& requestGate() const { return gate_; }

 private:
  void hold(QNetworkReply* reply, const QString& host);
  void wakeWaiters();

  HttpClientOptions options_;
  QHash<QString, int> open_;
  std::vector<std::shared_ptr<QPromise<void>>> waiters_;
  QNetworkAccessManager* manager_;
  std::shared_ptr<const HttpRequestGate> gate_;
  bool closed_ = false;
};

}  // namespace cdl::net
