/*
 * Sends a media server source's requests over HTTP and returns JSON, image bytes or a playable
 * stream. decode, attachment and stream each get a Connection from connect and build the address
 * with uri; the first two close it on the way out, while a stream keeps it until it is released.
 * json and request are thin layers over decode for GET and POST. Without remote access the
 * connections share one client, with it each has a client and possibly a lease of its own. open_
 * lists the live connections so that close can end them, after which connect refuses new ones.
 */
#include "data/sources/media/source_http.h"

#include <QStringDecoder>

#include "core/async/pool_call.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/gateway/stream_gateway.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl::sources {
namespace {

// Atomic because the decode jobs count up on pool threads while workerDecodes may read from
// another.
std::atomic<int> gWorkerDecodes{0};

PluginException unsafeAddress() {
  return PluginException(ErrorCode::permissionDenied, mediaText(MediaText::UnsafeAddress), false);
}

PluginException closedError() {
  return PluginException(ErrorCode::cancelled, mediaText(MediaText::ConnectionClosed), false);
}

QString mediaBrowser(const QString& sourceId, const std::optional<QString>& token) {
  QString text = QStringLiteral(
                     "MediaBrowser Client=\"Cinderlux\", Device=\"Cinderlux\", DeviceId=\"%1\", "
                     "Version=\"1\"")
                     .arg(sourceId);
  // The token has a template of its own, so a percent sign in the source id cannot disturb where
  // it is put.
  if (token) text += QStringLiteral(", Token=\"%1\"").arg(*token);
  return text;
}

// Checked in slices: the answer is never held as text beside its bytes.
void checkUtf8(const QByteArray& bytes) {
  constexpr qsizetype kSlice = 1 << 20;
  // One decoder serves all slices: it remembers a character cut at a slice border and finishes it
  // with the next slice, where a new decoder would report an error.
  QStringDecoder decoder(QStringDecoder::Utf8);
  for (qsizetype at = 0; at < bytes.size(); at += kSlice) {
    // The last slice takes what is left: 2.5 MiB are checked as 1, 1 and 0.5 MiB. Each decoded
    // text is dropped before the next one is made.
    const QString slice =
        decoder(QByteArrayView(bytes.constData() + at, std::min(kSlice, bytes.size() - at)));
    if (decoder.hasError()) throw FormatError("The media server's answer is not UTF-8 text.");
  }
}

// Drops parameters and case so that attachment can compare whole names: "Image/PNG; q=1" becomes
// "image/png".
QByteArray mediaType(const QByteArray& contentType) {
  const qsizetype semicolon = contentType.indexOf(';');
  return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

// Releases the gateway's stream, then closes the connection whether that worked or not.
QCoro::Task<void> releaseThenClose(std::shared_ptr<PlayableStream> inner,
                                   std::function<void()> closeConnection) {
  QCoro::Task<void> releasing = inner->release();
  std::exception_ptr failure;
  try {
    co_await std::move(releasing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  closeConnection();
  // The caller still learns of a failed release, but only after the connection is closed.
  if (failure) std::rethrow_exception(failure);
}

// Deep nesting fails here like any other text that is no JSON.
Json parseAnswer(const QByteArray& bytes, const std::optional<JsonShape>& shape) {
  try {
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    // Without a shape the whole value is kept, as for the answers to request.
    return shape ? parseJson(begin, end, *shape) : parseJson(begin, end);
  } catch (const Json::parse_error& e) {
    throw FormatError(QStringLiteral("The media server's answer is not valid JSON: %1")
                          .arg(QString::fromUtf8(e.what())));
  }
}

}  // namespace

// One use of the server, from connect until close. closeAction holds what has to be undone, which
// differs between direct and remote access.
struct SourceHttp::Connection {
  std::shared_ptr<net::HttpClient> client;
  QUrl base;
  std::function<void()> closeAction;
  bool closed = false;

  void close() {
    // Both the user of a connection and SourceHttp::close may close it; the second call does
    // nothing. The flag is set before the action runs, so a call from within the action ends here
    // too.
    if (closed) return;
    closed = true;
    if (closeAction) {
      // Moved to a local so that the client and lease it captured are let go when this block ends,
      // even if the Connection itself lives on.
      auto action = std::move(closeAction);
      action();
    }
  }
};

SourceHttp::SourceHttp(SourceConfig config, QString secret,
                       std::shared_ptr<RemoteTransport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {
  // The headers are built once and go out with every request, so the secret does not have to be
  // passed along again.
  auto add = [this](const char* name, const QString& value) {
    headers_.emplaceBack(QByteArray(name), value.toUtf8());
  };
  if (config_.kind == SourceKind::plex) {
    add("X-Plex-Token", secret);
    add("X-Plex-Client-Identifier", QStringLiteral("cinderlux-") + config_.id);
    add("Accept", QStringLiteral("application/json"));
  } else {
    const QString auth = mediaBrowser(config_.id, secret);
    add("Authorization", auth);
    if (config_.kind == SourceKind::emby) {
      add("X-Emby-Authorization", auth);
      add("X-Emby-Token", secret);
    }
    add("Accept", QStringLiteral("application/json"));
  }
}

// By now the weak pointers in the close actions no longer lock, so they skip their erase and close
// clears the list itself.
SourceHttp::~SourceHttp() { close(); }

int SourceHttp::workerDecodes() { return gWorkerDecodes.load(); }

std::chrono::milliseconds SourceHttp::timeout() const {
  // Zero or a negative setting counts as one second; 30 gives 30000 ms.
  return std::chrono::milliseconds(std::max<qint64>(1, config_.requestTimeoutSeconds) * 1000);
}

net::HttpClientOptions SourceHttp::clientOptions() const {
  net::HttpClientOptions options;
  options.connectTimeout = timeout();
  options.maxConnectionsPerHost = int(std::max<qint64>(1, config_.maxConcurrentRequests));
  return options;
}

std::shared_ptr<net::HttpClient> SourceHttp::sharedClient() {
  // Made on first use. Remote connections never come here, as they need a client set up for their
  // own lease.
  if (!client_) client_ = std::make_shared<net::HttpClient>(clientOptions());
  return client_;
}

// Names and values are both escaped, so an "&" or "=" inside them cannot start a new pair: "a&b"
// is sent as "a%26b". The order of the items is kept.
QString SourceHttp::encodeQuery(const QueryItems& query) {
  QStringList pairs;
  for (const auto& [name, value] : query)
    pairs << QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=') +
                 QString::fromLatin1(QUrl::toPercentEncoding(value));
  return pairs.join(QLatin1Char('&'));
}

// Joins a path to the base address and keeps the base's own path: "/library/all" under "/plex/"
// becomes "/plex/library/all". The path may hold escapes, but no query or fragment; query items
// are passed separately.
QUrl SourceHttp::uri(const QString& path, const QueryItems& query, const QUrl& base) {
  // Decoded parts first: "a/%2e%2e/b" must not climb out of the base.
  for (const QString& part : path.split(QLatin1Char('/'))) {
    const QString decoded = QUrl::fromPercentEncoding(part.toUtf8());
    if (decoded == QLatin1String(".") || decoded == QLatin1String("..") ||
        decoded.contains(QLatin1Char('\\')))
      throw unsafeAddress();
  }
  if (path.contains(QLatin1Char('\\'))) throw unsafeAddress();
  const QUrl reference(path, QUrl::StrictMode);
  // The path must not name a scheme or host: the headers carry the token, and such a path would
  // send it to another server.
  if (!reference.isValid() || !reference.scheme().isEmpty() ||
      reference.authority().isEmpty() == false || !reference.host().isEmpty() ||
      reference.hasQuery() || reference.hasFragment() || path.startsWith(QLatin1String("//")))
    throw unsafeAddress();
  // Trailing slashes of the base and leading ones of the path go, so that exactly one slash joins
  // them, whichever form the caller used.
  QString basePath = base.path(QUrl::FullyEncoded);
  while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  QString own = reference.path(QUrl::FullyEncoded);
  while (own.startsWith(QLatin1Char('/'))) own.remove(0, 1);
  QUrl result = base;
  result.setFragment(QString());
  // Both halves are already escaped. Tolerant mode keeps those escapes, so an id sent as "a%2Fb"
  // stays one segment.
  result.setPath(basePath + QLatin1Char('/') + own, QUrl::TolerantMode);
  // With no query items, a query in the configured address stays; otherwise the items replace it.
  if (!query.isEmpty()) result.setQuery(encodeQuery(query), QUrl::TolerantMode);
  return result;
}

// The playback flag matters only for remote access with a managed session, where a stream gets the
// playback form of the settings.
QCoro::Task<std::shared_ptr<SourceHttp::Connection>> SourceHttp::connect(bool playback) {
  auto self = shared_from_this();
  if (closed_) throw closedError();
  auto connection = std::make_shared<Connection>();
  std::weak_ptr<SourceHttp> weak = self;
  if (!config_.remoteAccess) {
    connection->client = sharedClient();
    connection->base = QUrl(config_.address);
    // The action is stored in the connection itself, so a strong pointer here would keep it alive
    // in a circle. The shared client stays open, since other requests may be using it.
    connection->closeAction = [weak, connection = std::weak_ptr<Connection>(connection)] {
      if (auto http = weak.lock(); http) {
        if (auto c = connection.lock()) http->open_.erase(c);
      }
    };
  } else {
    SourceConfig used = config_;
    if (playback && config_.remoteAccess->managedSession)
      used.remoteAccess = config_.remoteAccess->forPlaybackSession();
    auto transport = transport_;
    QCoro::Task<std::shared_ptr<RemotePathLease>> acquiring = transport->acquire(used);
    std::shared_ptr<RemotePathLease> lease = co_await std::move(acquiring);
    auto client = std::make_shared<net::HttpClient>(clientOptions());
    // acquire may give no lease; the configured address is then used directly, still with a client
    // of its own.
    if (lease) lease->configure(*client);
    connection->client = client;
    connection->base = lease ? lease->endpoint() : QUrl(config_.address);
    // Client and lease are captured by strong pointers and live until the action has run. The
    // client is closed first because its traffic runs over the lease.
    connection->closeAction = [weak, client, lease,
                               connection = std::weak_ptr<Connection>(connection)] {
      client->close();
      if (lease) lease->close();
      if (auto http = weak.lock(); http) {
        if (auto c = connection.lock()) http->open_.erase(c);
      }
    };
    // close may have run while the lease was awaited. This connection was not yet in open_, so
    // close could not reach it and it has to be ended here.
    if (closed_) {
      connection->close();
      throw closedError();
    }
  }
  open_.insert(connection);
  co_return connection;
}

// Gives nullopt for an empty body and throws on a bad status, an answer that is too large, or
// invalid text. What an empty answer means is left to json and request.
QCoro::Task<std::optional<Json>> SourceHttp::decode(QString path, QueryItems query,
                                                    QByteArray method,
                                                    std::optional<OrderedJson> body,
                                                    std::optional<JsonShape> shape) {
  auto self = shared_from_this();
  QCoro::Task<std::shared_ptr<Connection>> connecting = connect(false);
  std::shared_ptr<Connection> connection = co_await std::move(connecting);
  // Closes the connection on each way out, exceptions included.
  struct Closer {
    std::shared_ptr<Connection> c;
    ~Closer() { c->close(); }
  } closer{connection};
  const QUrl address = uri(path, query, connection->base);
  net::HttpHeaders headers = headers_;
  std::optional<QByteArray> payload;
  if (body) {
    headers.emplaceBack(QByteArrayLiteral("Content-Type"),
                        QByteArrayLiteral("application/json; charset=utf-8"));
    payload = QByteArray::fromStdString(body->dump());
  }
  auto client = connection->client;
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending = client->send(
      method, address, headers, payload, timeout(), mediaText(MediaText::RequestTimedOut));
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  const int status = reply->status();
  if (status < 200 || status >= 300) {
    QCoro::Task<void> draining = reply->drain();
    co_await std::move(draining);
    // 401 and 403 ask for a new sign-in; other statuses outside 200 to 299, such as 404 or 500,
    // count as a network failure.
    throw PluginException(
        status == 401 || status == 403 ? ErrorCode::authRequired : ErrorCode::networkUnavailable,
        mediaText(MediaText::RequestFailed).arg(status), true);
  }
  QByteArray bytes;
  bool declared = false;
  // The declared flag stays false for a missing or unreadable length; the count in the loop below
  // then sets the limit alone.
  const qint64 length = reply->header(QByteArrayLiteral("Content-Length")).toLongLong(&declared);
  if (declared && length > kMaxJsonBytes) {
    reply->abort();
    throw PluginException(ErrorCode::quotaExceeded, mediaText(MediaText::AnswerTooLarge), false);
  }
  // Reserved only after the limit check, so a huge announced length cannot claim memory.
  if (declared && length > 0) bytes.reserve(length);
  while (true) {
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(timeout());
    std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) break;
    // Checked before the piece is added, so the bytes held never exceed the limit, even if the
    // announced length was too small.
    if (bytes.size() + piece->size() > kMaxJsonBytes) {
      reply->abort();
      throw PluginException(ErrorCode::quotaExceeded, mediaText(MediaText::AnswerTooLarge), false);
    }
    bytes += *piece;
  }
  checkUtf8(bytes);
  if (bytes.isEmpty()) co_return std::nullopt;
  // This frame lives until the caller is done with the value: the bytes go before it returns.
  if (config_.kind != SourceKind::plex && bytes.size() >= kWorkerDecodeChars) {
    auto job = [answer = std::move(bytes), shape]() mutable {
      ++gWorkerDecodes;
      // Moved out of the job into a local, so the bytes are freed when parsing ends and not when
      // the job object goes.
      const QByteArray held = std::move(answer);
      return parseAnswer(held, shape);
    };
    QCoro::Task<Json> parsing = runOnPool(std::move(job));
    Json value = co_await std::move(parsing);
    co_return value;
  }
  Json value = parseAnswer(bytes, shape);
  bytes = QByteArray();
  co_return value;
}

QCoro::Task<Json> SourceHttp::json(QString path, QueryItems query, std::optional<JsonShape> shape) {
  auto self = shared_from_this();
  QCoro::Task<std::optional<Json>> decoding = decode(
      std::move(path), std::move(query), QByteArrayLiteral("GET"), std::nullopt, std::move(shape));
  std::optional<Json> value = co_await std::move(decoding);
  // An empty body, an array or a plain value fails here, so callers can read members at once.
  if (!value || !value->is_object())
    throw FormatError("The media server's answer is not a JSON object.");
  co_return std::move(*value);
}

// Unlike json, passes an empty answer on as nullopt and accepts any JSON value.
QCoro::Task<std::optional<Json>> SourceHttp::request(QString path, OrderedJson body) {
  auto self = shared_from_this();
  QCoro::Task<std::optional<Json>> decoding =
      decode(std::move(path), {}, QByteArrayLiteral("POST"), std::move(body), std::nullopt);
  co_return co_await std::move(decoding);
}

QCoro::Task<QByteArray> SourceHttp::attachment(QString path, qint64 limit, QueryItems query) {
  auto self = shared_from_this();
  QCoro::Task<std::shared_ptr<Connection>> connecting = connect(false);
  std::shared_ptr<Connection> connection = co_await std::move(connecting);
  struct Closer {
    std::shared_ptr<Connection> c;
    ~Closer() { c->close(); }
  } closer{connection};
  const QUrl address = uri(path, query, connection->base);
  auto client = connection->client;
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client->send(QByteArrayLiteral("GET"), address, headers_, std::nullopt, timeout(),
                   mediaText(MediaText::ArtworkTimedOut));
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  const QByteArray type = mediaType(reply->header(QByteArrayLiteral("Content-Type")));
  // Stricter than decode: only 200 counts, so a partial 206 is refused, and the type must be one
  // of three image formats before any byte is read.
  if (reply->status() != 200 ||
      (type != "image/jpeg" && type != "image/png" && type != "image/webp")) {
    reply->abort();
    throw PluginException(ErrorCode::invalidArtwork, mediaText(MediaText::ArtworkUnavailable),
                          false);
  }
  // Ends the reply and returns the exception, leaving the throw visible at both places that use
  // it.
  const auto tooLarge = [&reply] {
    reply->abort();
    return PluginException(ErrorCode::quotaExceeded, mediaText(MediaText::ImageTooLarge), false);
  };
  bool declared = false;
  const qint64 length = reply->header(QByteArrayLiteral("Content-Length")).toLongLong(&declared);
  if (declared && length > limit) throw tooLarge();
  QByteArray bytes;
  while (true) {
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(timeout());
    std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) break;
    // The limit is inclusive: an image of exactly that many bytes passes.
    if (bytes.size() + piece->size() > limit) throw tooLarge();
    bytes += *piece;
  }
  co_return bytes;
}

// The connection has to outlive this call, so no guard closes it here. It is closed below on
// failure, or later by the stream's release.
QCoro::Task<std::shared_ptr<PlayableStream>> SourceHttp::stream(QString path,
                                                                std::optional<QString> filename,
                                                                QueryItems query) {
  auto self = shared_from_this();
  QCoro::Task<std::shared_ptr<Connection>> connecting = connect(true);
  std::shared_ptr<Connection> connection = co_await std::move(connecting);
  QUrl address;
  std::exception_ptr failure;
  try {
    address = uri(path, query, connection->base);
  } catch (...) {
    // Kept and not thrown at once, so a bad path and a failed gateway both close the connection at
    // the one place below.
    failure = std::current_exception();
  }
  std::shared_ptr<PlayableStream> inner;
  if (!failure) {
    QCoro::Task<std::shared_ptr<PlayableStream>> serving =
        StreamGateway::http(address, headers_, filename, connection->client->manager(),
                            connection->client->requestGate());
    try {
      inner = co_await std::move(serving);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    connection->close();
    std::rethrow_exception(failure);
  }
  std::function<void()> closeConnection = [connection] { connection->close(); };
  // The returned stream shows the gateway's address but has its own release, which ends the
  // gateway's stream and then the connection. If nobody releases it, the connection stays open
  // until SourceHttp::close.
  auto release = [inner, closeConnection]() { return releaseThenClose(inner, closeConnection); };
  co_return PlayableStream::create(inner->uri(), {}, release);
}

void SourceHttp::close() {
  // Set first, so that a connect still waiting for its lease sees it when it resumes.
  closed_ = true;
  // Iterates over a copy, because each close action erases its connection from open_ and would
  // invalidate the loop.
  const auto open = open_;
  for (const auto& connection : open) connection->close();
  open_.clear();
  // Direct connections leave the shared client open when they close, so it is ended here.
  if (client_) client_->close();
}

}  // namespace cdl::sources
