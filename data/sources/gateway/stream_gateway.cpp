/*
 * Publishes one source as a loopback HTTP address that a player can open, then turns each accepted
 * request into a response body. Requests enter through `dispatch`, which checks token, name and
 * method before the handler of the chosen kind runs: byte ranges over a reader, a local file or an
 * upstream proxy. The ranged, local and proxy kinds wrap the stream made by `serveNow` in a second
 * one with the same address, whose release does the kind's own work around closing the server.
 * Each handler shares a state object with that release callback or with its bodies, so state
 * outlives single requests.
 */
#include "data/sources/gateway/stream_gateway.h"

#include <QCoroFuture>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QTimer>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/net/http_file_body.h"

namespace cdl::sources {
namespace {

using net::HttpRequest;
using net::HttpResponse;

QByteArray newToken() {
  // 32 random bytes are filled as 8 values of 4 bytes each; the hex form is 64 digits, which need
  // no escaping in a URL path.
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
  return bytes.toHex();
}

// Takes as long for a near miss as for a wrong first character, so that a local program cannot
// find the token by timing its guesses.
bool sameToken(const QString& given, const QString& token) {
  const QByteArray a = given.toUtf8();
  const QByteArray b = token.toUtf8();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // With unequal lengths the token is compared with itself, so indexing stays in bounds and the
  // loop still runs over the whole token; `diff` already holds 1, so the result remains false.
  const QByteArray& probe = a.size() == b.size() ? a : b;
  for (qsizetype i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>(probe[i] ^ b[i]);
  return diff == 0;
}

// --- serve --------------------------------------------------------------------------------------

struct ServeState {
  QString token;
  QString name;
  StreamGateway::Handler handler;
};

// Gate in front of every handler. The path must have exactly two segments, the token and the name;
// the name is compared with the plain text and not with the percent-encoded form in the address.
// All refusals give the same 404, so a caller can't tell which check failed.
QCoro::Task<HttpResponse> dispatch(std::shared_ptr<ServeState> state, HttpRequest request) {
  const QStringList segments = request.pathSegments();
  const bool admitted = segments.size() == 2 && sameToken(segments[0], state->token) &&
                        segments[1] == state->name &&
                        (request.method == "GET" || request.method == "HEAD");
  if (!admitted) co_return HttpResponse::empty(404);
  co_return co_await state->handler(std::move(request));
}

// Release callback of the served stream. The deleter in `makeServer` calls `close()` again when
// the last reference goes, so closing has to work twice on one server.
QCoro::Task<void> closeServer(std::shared_ptr<net::HttpServer> server) {
  server->close();
  co_return;
}

// The server lives until the stream is released or dropped; deleteLater keeps a handler that is
// between two waits from resuming into a freed object.
std::shared_ptr<net::HttpServer> makeServer(net::HttpServer::Handler handler) {
  return std::shared_ptr<net::HttpServer>(new net::HttpServer(std::move(handler)),
                                          [](net::HttpServer* server) {
                                            server->close();
                                            server->deleteLater();
                                          });
}

// Decided by the extension alone, in any letter case: "A.MP4" gives video/mp4, every other name
// the generic binary type.
QByteArray gatewayMime(const QString& name) {
  return name.toLower().endsWith(QLatin1String(".mp4")) ? QByteArray("video/mp4")
                                                        : QByteArray("application/octet-stream");
}

// --- ranged -------------------------------------------------------------------------------------

struct RangedState {
  QString name;
  qint64 size = 0;
  StreamGateway::CancellableReader reader;
  bool released = false;
  // Tokens of the bodies that have not finished. A `RangeBody` inserts its own on construction and
  // takes it out in `finish()`; a release walks the set to reach every running read.
  std::set<std::shared_ptr<ReadCancellation>> active;
};

[[noreturn]] void unexpectedEof() {
  throw std::system_error(std::make_error_code(std::errc::io_error), "Unexpected EOF");
}

// One response body of a range: cuts the reader's chunks to the range, fails when the reader ends
// early, and sets its token once the response is over however it ended.
class RangeBody : public net::HttpBody {
 public:
  RangeBody(std::shared_ptr<RangedState> state, std::shared_ptr<ReadCancellation> token,
            qint64 first, qint64 last)
      : state_(std::move(state)),
        token_(std::move(token)),
        first_(first),
        last_(last),
        remaining_(last - first + 1) {
    state_->active.insert(token_);
  }
  ~RangeBody() override { finish(); }

  // Gives the next chunk, with an empty array meaning the end of the body. The size asked for is
  // ignored: the reader chooses its chunk sizes, and only the rest of the range limits them.
  QCoro::Task<QByteArray> read(qint64) override {
    if (token_->cancelled() || remaining_ <= 0) co_return QByteArray();
    // The reader is started by the first read, so a body that is never read opens nothing at the
    // source.
    if (!stream_) {
      stream_ = state_->reader(first_, last_, token_);
      if (!stream_) throw std::logic_error("the reader gave no stream");
    }
    std::optional<QByteArray> chunk;
    try {
      chunk = co_await stream_->next();
    } catch (...) {
      // Has to be taken before `finish()`, which sets the same token. Taken afterwards, a genuine
      // read failure would look like a hang-up and end the body quietly.
      const bool quiet = token_->cancelled();
      finish();
      if (quiet) co_return QByteArray();
      throw;
    }
    // The response may have ended during the wait; the chunk that arrived is dropped.
    if (token_->cancelled()) co_return QByteArray();
    // The reader ended while bytes of the range are still owed. Returning an empty array here
    // would pass a short body off as a complete one.
    if (!chunk) {
      finish();
      unexpectedEof();
    }
    // An empty chunk from the reader is not its end, but an empty result from here would be, so
    // the next chunk is fetched instead.
    if (chunk->isEmpty()) co_return co_await read(0);
    // With 10 bytes left and a 64-byte chunk, the first 10 are kept.
    if (chunk->size() > remaining_) chunk->truncate(qsizetype(remaining_));
    remaining_ -= chunk->size();
    // The source is let go with the last byte and not at the following read, which then returns
    // empty because nothing remains.
    if (remaining_ == 0) finish();
    co_return std::move(*chunk);
  }

  void cancel() override { finish(); }

 private:
  // Reached from the end of the range, a failure, `cancel()` and the destructor; `done_` makes all
  // calls after the first do nothing. The token is set before the stream is cancelled, so a read
  // that fails because of the cancel is taken as a quiet end.
  void finish() {
    if (done_) return;
    done_ = true;
    token_->cancel();
    state_->active.erase(token_);
    if (stream_) stream_->cancel();
  }

  std::shared_ptr<RangedState> state_;
  std::shared_ptr<ReadCancellation> token_;
  qint64 first_;
  qint64 last_;
  qint64 remaining_;
  std::unique_ptr<SourceByteStream> stream_;
  bool done_ = false;
};

QCoro::Task<HttpResponse> serveRange(std::shared_ptr<RangedState> state, HttpRequest request) {
  if (state->released) co_return HttpResponse::empty(404);
  co_return net::rangedResponse(request, state->size, gatewayMime(state->name),
                                [&state](HttpResponse& response, net::ByteRange range) {
                                  response.body = std::make_shared<RangeBody>(
                                      state, std::make_shared<ReadCancellation>(), range.first,
                                      range.last);
                                });
}

QCoro::Task<void> releaseRanged(std::shared_ptr<RangedState> state,
                                std::shared_ptr<PlayableStream> inner) {
  // Set first, so that requests arriving from now on get 404. The loop only sets flags and leaves
  // `active` unchanged, which keeps the iteration valid; each body removes its own token later.
  // The tokens are set before the server closes, so reads broken off by the closing count as
  // cancelled.
  state->released = true;
  for (const auto& token : state->active) token->cancel();
  co_await inner->release();
}

// --- local files ------------------------------------------------------------------------------

struct LocalFileState {
  QString name;
  QString path;
  // Shared with each open file body, which can go on sending after the request handler has
  // returned. It is atomic because the flag is also read outside the main thread.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
};

QCoro::Task<HttpResponse> serveLocalFile(std::shared_ptr<LocalFileState> state,
                                         HttpRequest request) {
  if (!state->live->load()) co_return HttpResponse::empty(404);
  const std::shared_ptr<net::HttpFileBody> file = net::HttpFileBody::open(state->path);
  file->stopWhenCleared(state->live);
  co_return net::rangedResponse(request, file->size(), gatewayMime(state->name),
                                [&file](HttpResponse& response, net::ByteRange range) {
                                  // `setRange` takes a start and a length, so the inclusive range
                                  // 0 to 99 becomes 0 and 100.
                                  file->setRange(range.first, range.last - range.first + 1);
                                  response.fileBody = file;
                                });
}

QCoro::Task<void> releaseLocalFile(std::shared_ptr<LocalFileState> state,
                                   std::shared_ptr<PlayableStream> inner) {
  // Cleared before the server is closed: new requests get 404 and bodies already sending see the
  // same flag.
  state->live->store(false);
  co_await inner->release();
}

// --- progressive reads of a random-access file ---------------------------------------------------

QCoro::Task<void> closeQuietly(std::unique_ptr<RandomAccessFile> file) {
  if (file) co_await file->close();
}

// Reads one range of a random-access file in chunks sized by the ramp of its cursor. The file is
// opened by the first `next()` and closed as soon as the range is done or cancelled; the token is
// checked again after the waits, because the response can end during any of them.
class ProgressiveStream : public SourceByteStream {
 public:
  ProgressiveStream(std::shared_ptr<ProgressiveReadSession> session,
                    StreamGateway::RandomAccessOpener opener, qint64 first, qint64 last,
                    std::shared_ptr<const ReadCancellation> token)
      : session_(std::move(session)),
        opener_(std::move(opener)),
        first_(first),
        last_(last),
        token_(std::move(token)) {}
  ~ProgressiveStream() override {
    if (file_) closeQuietly(std::move(file_));
  }

  // A failure leaves the file to the destructor, which runs as soon as the body is dropped.
  QCoro::Task<std::optional<QByteArray>> next() override {
    if (!started_) {
      // Set before the first wait, so a failed open is not tried again: a later call finds no file
      // and reports the end.
      started_ = true;
      if (token_->cancelled()) co_return std::nullopt;
      CDL_DEBUG("gateway").noquote().nospace()
          << StreamGateway::kDiagPrefix << first_ << '-' << last_;
      // The cursor comes before the file because the opener attaches the file to this cursor's
      // ramp.
      cursor_ = session_->begin(first_);
      file_ = co_await opener_(cursor_->ramp);
      if (token_->cancelled()) {
        co_await closeFile();
        co_return std::nullopt;
      }
      co_await file_->setPosition(first_);
      // Stays 0 until the seek has succeeded, so a call after a failed seek closes the file
      // instead of reading from a wrong position.
      remaining_ = last_ - first_ + 1;
    }
    if (!file_ || remaining_ < 1 || token_->cancelled()) {
      co_await closeFile();
      co_return std::nullopt;
    }
    // The ramp proposes a size and the rest of the range caps it: with 10 bytes left, 10 are asked
    // for.
    const qint64 want = std::min(remaining_, progressiveChunkSize(*cursor_->ramp));
    QByteArray data = co_await file_->read(want);
    if (token_->cancelled()) {
      co_await closeFile();
      co_return std::nullopt;
    }
    // Bytes are still owed at this point, so an empty read means the file is shorter than the size
    // promised to the player.
    if (data.isEmpty()) unexpectedEof();
    // Both counters move by what was received, not by `want`, so a short read just leads to
    // another one.
    cursor_->position += data.size();
    remaining_ -= data.size();
    if (remaining_ < 1) co_await closeFile();
    co_return data;
  }

 private:
  QCoro::Task<void> closeFile() {
    // Moved out before the wait: `file_` is null from here on, and neither the destructor nor a
    // second call closes the file again.
    if (auto file = std::move(file_)) co_await file->close();
  }

  std::shared_ptr<ProgressiveReadSession> session_;
  StreamGateway::RandomAccessOpener opener_;
  qint64 first_;
  qint64 last_;
  std::shared_ptr<const ReadCancellation> token_;
  std::shared_ptr<ProgressiveReadCursor> cursor_;
  std::unique_ptr<RandomAccessFile> file_;
  qint64 remaining_ = 0;
  bool started_ = false;
};

// --- HTTP proxy ---------------------------------------------------------------------------------

constexpr int kUpstreamConnectMs = 15'000;
// 524288 bytes. Once the reply's buffer holds this much, Qt stops reading from the socket, so a
// slow player slows the upstream instead of filling memory.
constexpr qint64 kUpstreamBuffer = 512 * 1024;

struct ProxyState {
  QUrl upstream;
  net::HttpHeaders headers;
  // Not owned. It turns null when the manager is destroyed, and `proxy` then answers 502.
  QPointer<QNetworkAccessManager> client;
  std::shared_ptr<const net::HttpRequestGate> gate;
};

// The upstream request, moved to the gate's target (a relay's loopback port) when there is one.
QNetworkRequest upstreamRequest(const ProxyState& state) {
  if (!state.gate || !state.gate->target) return QNetworkRequest(state.upstream);
  QUrl moved = state.upstream;
  moved.setHost(state.gate->target->first);
  moved.setPort(state.gate->target->second);
  QNetworkRequest request(moved);
  // The connection goes to the gate's target, but the upstream must still see its own name. Port
  // 8443 in the URL gives "name:8443"; without an explicit port QUrl returns -1 and none is added.
  // QUrl returns an IPv6 host without brackets, which the header needs, hence the test for a
  // colon.
  QByteArray host = state.upstream.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = '[' + host + ']';
  if (state.upstream.port() != -1) host += ':' + QByteArray::number(state.upstream.port());
  request.setRawHeader("Host", host);
  // The TLS certificate is matched against the upstream's name; without this it would be matched
  // against the host connected to.
  request.setPeerVerifyName(state.upstream.host());
  return request;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Transport failures, as opposed to an HTTP status the upstream answered with.
bool transportFailed(QNetworkReply* reply) {
  const int code = int(reply->error());
  // Qt numbers network and proxy errors below 200 and protocol errors from 301 to 399. An upstream
  // 404 is reported as 203 and a 500 as 401, so both return false and reach the player as ordinary
  // answers, while a refused connection (1) or an abort (5) returns true.
  return (code >= 1 && code < 200) || (code >= 301 && code < 400);
}

// Waits until the reply has its headers, more data, or has finished.
QCoro::Task<void> waitForReply(QNetworkReply* reply, bool headersOnly) {
  // The state is tested before connecting, since a signal that has already been emitted would not
  // come again and the wait would never end.
  if (reply->isFinished() || (!headersOnly && reply->bytesAvailable() > 0)) co_return;
  if (headersOnly && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
    co_return;
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  // Receiver of all connections below. It dies with this coroutine's frame, which disconnects
  // them.
  auto context = std::make_unique<QObject>();
  auto done = [promise] {
    // Several of the signals can fire for one wait; the first ends it and the others are ignored.
    if (!promise->future().isFinished()) promise->finish();
  };
  QObject::connect(reply, &QNetworkReply::finished, context.get(), done);
  // A reply can be deleted together with its manager without finishing; this wakes the waiter,
  // which must then check its guarded pointer before touching the reply.
  QObject::connect(reply, &QObject::destroyed, context.get(), done);
  if (headersOnly) {
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context.get(), done);
  } else {
    QObject::connect(reply, &QNetworkReply::readyRead, context.get(), done);
  }
  FutureSettled futureSettled(future);  // g++ 12: see docs/ARCHITECTURE.md
  co_await futureSettled;
}

// Streams an upstream reply to the player and owns it: cancelling or dropping the body aborts the
// request and schedules the reply's deletion.
class ReplyBody : public net::HttpBody {
 public:
  explicit ReplyBody(QNetworkReply* reply) : reply_(reply) {}
  ~ReplyBody() override { cancel(); }

  QCoro::Task<QByteArray> read(qint64 maxBytes) override {
    for (;;) {
      // Checked on each round, because the reply may have been deleted during the wait below.
      if (!reply_) throw std::runtime_error("upstream closed");
      // Buffered bytes go out before the finished state is looked at, so the tail of a completed
      // reply is not lost and a failure shows only after the data received before it. `maxBytes`
      // can raise the limit above 64 KiB but not lower it: asking for 1000 may return up to 65536
      // bytes.
      if (reply_->bytesAvailable() > 0)
        co_return reply_->read(std::max<qint64>(maxBytes, 64 * 1024));
      if (reply_->isFinished()) {
        // An upstream error status with a complete body ends normally; only a broken transfer
        // throws.
        if (transportFailed(reply_)) throw std::runtime_error("upstream body failed");
        co_return QByteArray();
      }
      co_await waitForReply(reply_, false);
    }
  }

  void cancel() override {
    if (reply_) {
      reply_->abort();
      reply_->deleteLater();
    }
    // Cleared so that the destructor's call after an explicit cancel does nothing.
    reply_ = nullptr;
  }

 private:
  QPointer<QNetworkReply> reply_;
};

// Sends one player request upstream, waits for the headers only, and hands the reply to a
// `ReplyBody` that streams the rest. A missing client, a transport failure, a time-out or a
// redirect becomes 502; other upstream statuses are passed on as they are.
QCoro::Task<HttpResponse> proxy(std::shared_ptr<ProxyState> state, HttpRequest request) {
  if (!state->client) co_return HttpResponse::empty(502);
  QNetworkRequest upstream = upstreamRequest(*state);
  // Qt would otherwise follow redirects on its own; with the manual policy they arrive here as a
  // status and are refused below.
  upstream.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::ManualRedirectPolicy);
  // The player's bytes must be the upstream's bytes (lengths and ranges stay valid).
  upstream.setRawHeader("Accept-Encoding", "identity");
  // `setRawHeader` replaces an earlier value, so the order decides: configured headers override
  // the Accept-Encoding above, and the player's Range overrides a configured one.
  for (const auto& [name, value] : state->headers) upstream.setRawHeader(name, value);
  if (const auto range = request.header("range")) upstream.setRawHeader("Range", *range);
  QNetworkReply* reply =
      request.method == "HEAD" ? state->client->head(upstream) : state->client->get(upstream);
  reply->setReadBufferSize(kUpstreamBuffer);
  // A pinned service (the LAN path of a home service) is checked by its pin alone, as the
  // source's own requests are; another certificate fails the transport, so the player gets 502.
  if (state->gate && state->gate->pinSha256)
    net::pinCertificate(reply, *state->gate->pinSha256, std::make_shared<bool>(false));
  // The reply belongs to its manager and can vanish while this coroutine waits, so it is tested
  // through this pointer before it is used again.
  QPointer<QNetworkReply> guard(reply);
  QTimer connectLimit;
  connectLimit.setSingleShot(true);
  QObject::connect(&connectLimit, &QTimer::timeout, reply, [guard] {
    // The abort makes the reply finish, which ends the wait below; the reply then counts as a
    // failed transport and gives 502.
    if (guard) guard->abort();
  });
  connectLimit.start(kUpstreamConnectMs);
  co_await waitForReply(reply, true);
  // The limit covers everything up to the headers, not just the connection. It must not run on
  // into the body, where it would cut off a long playback.
  connectLimit.stop();
  if (!guard) co_return HttpResponse::empty(502);
  const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!statusValue.isValid() || transportFailed(reply)) {
    reply->abort();
    reply->deleteLater();
    co_return HttpResponse::empty(502);
  }
  const int status = statusValue.toInt();
  if (isRedirect(status)) {
    reply->abort();
    reply->deleteLater();
    co_return HttpResponse::empty(502);
  }
  HttpResponse response;
  response.status = status;
  // Only these headers, and the length below, reach the player; cookies and other upstream headers
  // are dropped. Content-Range has to go along for a 206 to be usable.
  for (const char* name : {"content-type", "content-range", "accept-ranges"}) {
    if (reply->hasRawHeader(name)) response.setHeader(name, reply->rawHeader(name));
  }
  if (reply->hasRawHeader("content-length")) {
    // A length that is not a number or is negative leaves `contentLength` unset.
    bool ok = false;
    const qint64 length = reply->rawHeader("content-length").trimmed().toLongLong(&ok);
    if (ok && length >= 0) response.contentLength = length;
  }
  if (request.method == "HEAD") {
    reply->deleteLater();
    if (!response.contentLength) response.contentLength = 0;
    co_return response;
  }
  // From here the body owns the reply, so this function must not delete it.
  response.body = std::make_shared<ReplyBody>(reply);
  co_return response;
}

QCoro::Task<void> releaseProxy(std::shared_ptr<PlayableStream> inner,
                               std::shared_ptr<QNetworkAccessManager> owned) {
  // The server is closed before the gateway's own manager is let go. `owned` is null when the
  // caller gave a client, which therefore stays open.
  co_await inner->release();
  owned.reset();  // aborts what is still in flight
}

QCoro::Task<std::shared_ptr<PlayableStream>> ready(std::shared_ptr<PlayableStream> stream) {
  co_return stream;
}

// Common base of all kinds: makes the token, starts a server and builds the address. The server's
// handler captures just the state; if it captured the server too, the two would keep each other
// alive.
std::shared_ptr<PlayableStream> serveNow(StreamGateway::Handler handler, const QString& name) {
  auto state = std::make_shared<ServeState>();
  state->token = QString::fromLatin1(newToken());
  state->name = name;
  state->handler = std::move(handler);
  auto server =
      makeServer([state](HttpRequest request) { return dispatch(state, std::move(request)); });
  server->setFailureStatus(502);
  // Port 0 lets the system pick a free port, which `listen` returns for the address.
  const quint16 port = server->listen(0);
  const QUrl address(QStringLiteral("http://127.0.0.1:%1/").arg(port) + state->token +
                         QLatin1Char('/') + QString::fromLatin1(StreamGateway::encodeName(name)),
                     QUrl::StrictMode);
  // The release callback holds the server, so the server lives as long as the stream does.
  return PlayableStream::create(address, {}, [server] { return closeServer(server); });
}

}  // namespace

QByteArray StreamGateway::encodeName(const QString& name) {
  // Qt already leaves letters, digits and - . _ ~ alone; the second argument adds five more
  // characters to keep. "a b(1).mp4" becomes "a%20b(1).mp4".
  return QUrl::toPercentEncoding(name, "!*'()");
}

// The operations below are plain functions that finish their work before they return a ready
// task: capturing lambdas made inside a coroutine frame are miscompiled by this compiler.
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::serve(Handler handler, QString name) {
  return ready(serveNow(std::move(handler), name));
}

QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::rangedCancellable(
    QString name, qint64 size, CancellableReader reader) {
  // Thrown by the call itself and not at the await, because this is no coroutine. A size of 0 is
  // accepted.
  if (size < 0) throw std::invalid_argument("size must not be negative");
  auto state = std::make_shared<RangedState>();
  state->name = name;
  state->size = size;
  state->reader = std::move(reader);
  // `inner` owns the server; the stream returned has the same address, but its release first marks
  // the shared state and cancels running reads. The state doesn't refer to `inner`, which keeps
  // the ownership free of cycles.
  std::shared_ptr<PlayableStream> inner = serveNow(
      [state](HttpRequest request) { return serveRange(state, std::move(request)); }, name);
  return ready(PlayableStream::create(inner->uri(), {},
                                      [state, inner] { return releaseRanged(state, inner); }));
}

QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::localFile(QString name, QString path) {
  auto state = std::make_shared<LocalFileState>();
  state->name = name;
  state->path = std::move(path);
  std::shared_ptr<PlayableStream> inner = serveNow(
      [state](HttpRequest request) { return serveLocalFile(state, std::move(request)); }, name);
  return ready(PlayableStream::create(inner->uri(), {},
                                      [state, inner] { return releaseLocalFile(state, inner); }));
}

// Not coroutines: the readers are built here and handed on whole.
QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::ranged(QString name, qint64 size,
                                                                   Reader reader) {
  // The token is dropped here, yet such a reader can still be stopped: `RangeBody::finish` also
  // calls `cancel()` on the stream itself.
  CancellableReader cancellable = [reader = std::move(reader)](
                                      qint64 first, qint64 last,
                                      std::shared_ptr<const ReadCancellation>) {
    return reader(first, last);
  };
  return rangedCancellable(std::move(name), size, std::move(cancellable));
}

QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::randomAccess(
    QString name, qint64 size, RandomAccessOpener opener) {
  // One session serves all ranges of this stream, while every request gets its own
  // `ProgressiveStream` and file.
  auto session = std::make_shared<ProgressiveReadSession>();
  CancellableReader reader = [session, opener = std::move(opener)](
                                 qint64 first, qint64 last,
                                 std::shared_ptr<const ReadCancellation> token) {
    return std::make_unique<ProgressiveStream>(session, opener, first, last, std::move(token));
  };
  return rangedCancellable(std::move(name), size, std::move(reader));
}

QCoro::Task<std::shared_ptr<PlayableStream>> StreamGateway::http(
    QUrl upstream, net::HttpHeaders headers, std::optional<QString> name,
    QNetworkAccessManager* client, std::shared_ptr<const net::HttpRequestGate> gate) {
  std::shared_ptr<QNetworkAccessManager> owned;
  if (!client) {
    owned = std::shared_ptr<QNetworkAccessManager>(
        new QNetworkAccessManager, [](QNetworkAccessManager* manager) { manager->deleteLater(); });
    // The proxy state keeps only a guarded pointer; the release callback below is what keeps a
    // manager made here alive.
    client = owned.get();
  }
  auto state = std::make_shared<ProxyState>();
  state->upstream = upstream;
  state->headers = std::move(headers);
  state->client = client;
  state->gate = std::move(gate);
  QString shown = name.value_or(QString());
  if (!name) {
    const QStringList segments =
        upstream.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    shown = segments.isEmpty() ? QString() : segments.last();
  }
  std::shared_ptr<PlayableStream> inner =
      serveNow([state](HttpRequest request) { return proxy(state, std::move(request)); }, shown);
  return ready(PlayableStream::create(inner->uri(), {},
                                      [inner, owned] { return releaseProxy(inner, owned); }));
}

}  // namespace cdl::sources
