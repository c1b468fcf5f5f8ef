#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace cdl::net {

class HttpFileBody;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One parsed request. Header names keep their spelling; lookups ignore case.
struct HttpRequest {
  QByteArray method;
  QByteArray target;  // as sent: path and query, still percent-encoded
  HttpHeaders headers;
  QByteArray body;  // small request bodies only (see HttpServerLimits::maxRequestBody)
  QHostAddress peer;
  // The thread whose event loop serves the request's connection (for HttpStreamBody); null once
  // the server has closed.
  QPointer<QThread> connectionThread;

  // The path without the query, still percent-encoded.
  QByteArray rawPath() const;
  // Path segments after the leading "/", each percent-decoded (UTF-8).
  QStringList pathSegments() const;
  std::optional<QByteArray> header(const QByteArray& name) const;
  int headerCount(const QByteArray& name) const;
  // The value of the first cookie of that name over every Cookie header, or none.
  std::optional<QByteArray> cookie(const QByteArray& name) const;
};

// One Set-Cookie header value: name=value; Path; Max-Age; HttpOnly; SameSite. Names and values
// are the caller's tokens (no quoting is done; anything outside cookie-octets is refused).
struct HttpCookie {
  QByteArray name;
  QByteArray value;
  QByteArray path = "/";
  std::optional<qint64> maxAge;
  bool httpOnly = true;
  QByteArray sameSite = "Strict";
  bool secure = false;
  QByteArray headerValue() const;
};

// A body produced on the thread that owns the server (sources whose reads are asynchronous there).
// read() gives the next bytes, at most maxBytes preferred (more is cut), empty at the end; it
// throws on failure. cancel() is called on that thread when the peer went away before the body
// ended.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  virtual QCoro::Task<QByteArray> read(qint64 maxBytes) = 0;
  virtual void cancel() {}
};

// A body whose reads are quick and blocking (local files): pulled on the server's own thread so
// that no byte passes through the owner's thread. Same contract as HttpBody::read.
class HttpSyncBody {
 public:
  virtual ~HttpSyncBody() = default;
  virtual QByteArray readChunk(qint64 maxBytes) = 0;
};

// A body produced on the connection's own thread without blocking (an upstream download relayed
// socket to socket, so that no byte crosses threads). Every call comes on that thread.
class HttpStreamBody {
 public:
  virtual ~HttpStreamBody() = default;
  // Once, before any read: `wake` is to be called (on that thread, never from inside read())
  // whenever read() may give more than it last did, or the body ended or failed.
  virtual void start(std::function<void()> wake) = 0;
  // The bytes here now, at most maxBytes; empty when none are (yet). Throws on failure.
  virtual QByteArray read(qint64 maxBytes) = 0;
  // All of the body has been read.
  virtual bool ended() const = 0;
  // The peer went away before the body ended.
  virtual void cancel() {}
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  // Length sent as Content-Length; without one a body goes chunked.
  std::optional<qint64> contentLength;
  // At most one of these five carries the body.
  QByteArray content;  // a small body held whole (JSON, error texts)
  std::shared_ptr<HttpBody> body;
  std::shared_ptr<HttpSyncBody> syncBody;
  // Made for the request's connectionThread; handed over there when the answer goes out.
  std::shared_ptr<HttpStreamBody> streamBody;
  // A range of a local file, sent from the page cache (its length is the Content-Length unless
  // one is set).
  std::shared_ptr<HttpFileBody> fileBody;

  void setHeader(const QByteArray& name, const QByteArray& value);
  // Adds a Set-Cookie header (several may be sent).
  void addCookie(const HttpCookie& cookie);
  static HttpResponse empty(int status);  // no body, Content-Length 0
};

// Builds the answer for a resource of `size` bytes under the strict single-range rules of the
// loopback servers: no Range → 200; "bytes=a-b", "bytes=a-", "bytes=-n" → 206 with Content-Range;
// an end or suffix past the resource (past 64 bits too) is clamped to it; a start past its end,
// anything else, several ranges, or an empty resource → 416 with "bytes */size". On 200/206 the
// body comes from makeBody(first, last) unless the request is HEAD or the length is 0.
struct ByteRange {
  qint64 first = 0;
  qint64 last = -1;  // inclusive
};
std::optional<ByteRange> parseStrictRange(const QByteArray& value, qint64 size, bool* malformed);
HttpResponse rangedResponse(const HttpRequest& request, qint64 size, const QByteArray& contentType,
                            const std::function<void(HttpResponse&, ByteRange)>& attachBody);

class HttpServerCore;

// What one server grants its peers. A client that holds a connection without sending a whole
// request in time, or that keeps sending while its answer is being produced, is dropped.
struct HttpServerLimits {
  // From a connection's first byte (or its opening) to the end of the request.
  std::chrono::milliseconds requestTimeout{10'000};
  // Between two requests on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{15'000};
  // Open connections. At the bound a new one takes the place of the connection that has waited
  // longest with no request being answered (silent since it opened, idle between requests, or
  // still sending its request; refused ones first); only when every one is being answered is the
  // new one answered 503 and closed.
  int maxConnections = 512;
  // Bytes held for a connection whose answer is still in flight (pipelined requests).
  qint64 maxPendingInput = (1 << 20) + 64 * 1024;
  // Bytes of one request body the handler takes; a longer one is answered 413 by the server and
  // never reaches the handler. A handler that takes larger bodies says so here.
  qint64 maxRequestBody = 64 * 1024;
};

// Whether a server may bind this address: loopback, or a private IPv4 address (10/8,
// 172.16/12, 192.168/16). Never the any-address, never another IPv6 one.
bool isBindableAddress(const QHostAddress& address);
// A private IPv4 address (10/8, 172.16/12, 192.168/16); loopback and IPv6 are not.
bool isPrivateIpv4(const QHostAddress& address);

// A small HTTP/1.1 server bound to 127.0.0.1, or to one private IPv4 interface. Sockets live on the
// server's own threads (a few, each connection on one of them); the handler runs on the thread that
// made the server and answers with a status, headers and a body that is streamed in chunks as the
// socket drains (never a whole file in memory). HEAD is answered without a body and without reading
// the body source.
class HttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<QCoro::Task<HttpResponse>(HttpRequest)>;
  // Asked first, on the connection's own thread, for the answer to a request it can give at once
  // (quick, non-blocking, safe on any of the server's threads; never an HttpBody); none sends the
  // request on to the handler. Requests answered here never wake the thread that owns the server.
  using DirectHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  static constexpr qint64 kChunkBytes = 256 * 1024;
  static constexpr int kMaxLoops = 4;

  explicit HttpServer(Handler handler, QObject* parent = nullptr);
  ~HttpServer() override;

  // Answer one request at a time, in arrival order, across all connections.
  void setSerialRequests(bool serial) { serial_ = serial; }
  // Status sent when the handler throws (before anything was sent).
  void setFailureStatus(int status) { failureStatus_ = status; }
  // Before listen().
  void setLimits(const HttpServerLimits& limits) { limits_ = limits; }
  // Before listen().
  void setDirectHandler(DirectHandler direct) { direct_ = std::move(direct); }
  // Headers of the answers the server makes itself (400, 408, 413, 431, 503; each with the JSON
  // body {"error": code}), so that they look like the handler's. Before listen().
  void setErrorHeaders(const HttpHeaders& headers) { errorHeaders_ = headers; }
  // The status and error code of the answer to a body past maxRequestBody (413
  // "body_too_large" unless a handler's own rules say otherwise). Before listen().
  void setBodyTooLargeAnswer(int status, const QByteArray& code) {
    bodyTooLargeStatus_ = status;
    bodyTooLargeCode_ = code;
  }
  const HttpServerLimits& limits() const { return limits_; }

  // Binds 127.0.0.1 on a port the system picks (0) or on the given one. Throws std::runtime_error.
  quint16 listen(quint16 port = 0);
  // The same on `address`, which must pass isBindableAddress (else std::invalid_argument).
  quint16 listen(const QHostAddress& address, quint16 port);
  quint16 port() const { return port_; }
  QHostAddress address() const { return address_; }
  bool isListening() const { return port_ != 0; }
  // Closes the listener and every open connection at once. Safe to call twice.
  void close();

 private:
  friend class HttpServerCore;
  struct Loop {
    QThread* thread;
    HttpServerCore* core;
  };
  // Request ids are unique across the connection threads (any of them may call this).
  quint64 nextRequestId() { return ++lastRequestId_; }
  bool serves(HttpServerCore* core) const;
  void dispatch(HttpServerCore* core, quint64 requestId, HttpRequest request);
  QCoro::Task<void> runHandler(HttpServerCore* core, quint64 requestId, HttpRequest request);
  QCoro::Task<void> pull(HttpServerCore* core, quint64 requestId, qint64 maxBytes);
  void releaseBody(quint64 requestId, bool cancelled);

  Handler handler_;
  DirectHandler direct_;
  bool serial_ = false;
  int failureStatus_ = 500;
  HttpServerLimits limits_;
  HttpHeaders errorHeaders_;
  int bodyTooLargeStatus_ = 413;
  QByteArray bodyTooLargeCode_ = "body_too_large";
  std::atomic<int> openConnections_{0};
  // Accepted and not yet taken up by their connection thread.
  std::atomic<int> adopting_{0};
  quint16 port_ = 0;
  QHostAddress address_{QHostAddress::LocalHost};
  std::vector<Loop> loops_;  // the first one listens
  std::atomic<quint64> lastRequestId_{0};
  struct BodyReads {
    std::shared_ptr<HttpBody> body;
    std::deque<qint64> wanted;  // reads asked for and not started, oldest first
    bool reading = false;
    bool failed = false;  // failed or ended: nothing more is read
  };
  std::map<quint64, std::shared_ptr<BodyReads>> bodies_;
};

}  // namespace cdl::net
