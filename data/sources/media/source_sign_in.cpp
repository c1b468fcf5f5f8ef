/*
 * Signs a user in to Plex by PIN and to Jellyfin-style servers by name and password. For Plex,
 * startPlex gets a PIN, pollPlex exchanges it for an account token, plexServers lists servers with
 * that token, and connectPlex probes one server's addresses in order. Password sign-in runs from
 * jellyfin into authenticate, over the shared client or one made for a remote lease. These
 * requests pass through requestJson, which wraps requestRaw and maps failures to sign-in errors,
 * while probe uses the client directly and reports failure as false. The coroutines call
 * shared_from_this, so a shared_ptr must own the object.
 */
#include "data/sources/media/source_sign_in.h"

#include <QStringDecoder>
#include <QUrlQuery>

#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/media/media_server_common.h"
#include "data/sources/media/media_server_texts.h"
#include "data/sources/media/source_http.h"

namespace cdl::sources {
namespace {

PluginException signInError(ErrorCode code, MediaText text) {
  return PluginException(code, mediaText(text), false);
}

QString withoutTrailingSlashes(QString path) {
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

// Local https first, then local http, remote https, remote http; relays last.
int connectionScore(const Json& connection) {
  // The weights rank relay over distance over protocol: a direct connection scores at most 2 + 1 =
  // 3 (remote http), while a relay starts at 4, so even a local https relay sorts behind it.
  int score = 0;
  if (isTrue(connection, "relay")) score += 4;
  if (!isTrue(connection, "local")) score += 2;
  if (jsonString(connection, "protocol") != QStringLiteral("https")) score += 1;
  return score;
}

}  // namespace

SourceSignIn::SourceSignIn(PlexAccountAddresses addresses,
                           std::shared_ptr<RemoteTransport> transport)
    : addresses_(std::move(addresses)), transport_(std::move(transport)) {
  net::HttpClientOptions options;
  options.connectTimeout = kTimeout;
  client_ = std::make_shared<net::HttpClient>(options);
}

// Requests started through requestJson or probe hold a shared_ptr to this object, so destruction
// cannot overtake them. After an explicit close() this closes the client a second time.
SourceSignIn::~SourceSignIn() { close(); }

void SourceSignIn::close() { client_->close(); }

// Holds no token, so these headers can go to an address whose identity is not yet known;
// plexServers adds the account token itself.
net::HttpHeaders SourceSignIn::plexHeaders(const QString& clientId) {
  return {{"Accept", "application/json"},
          {"X-Plex-Product", "Cinderlux"},
          {"X-Plex-Version", "1"},
          {"X-Plex-Client-Identifier", (QStringLiteral("cinderlux-") + clientId).toUtf8()}};
}

// Sends one request and returns its parsed JSON, or nullopt for an empty body. It touches no
// member, so the caller must pass the client and keep it alive through the shared_ptr.
QCoro::Task<std::optional<Json>> SourceSignIn::requestRaw(QUrl address, net::HttpHeaders headers,
                                                          QByteArray method,
                                                          std::optional<OrderedJson> body,
                                                          std::shared_ptr<net::HttpClient> client) {
  std::optional<QByteArray> payload;
  if (body) {
    payload = QByteArray::fromStdString(body->dump());
    headers.emplaceBack(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
  }
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client->send(method, address, headers, payload, kTimeout, QStringLiteral("Sign-in"));
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  const int status = reply->status();
  if (status < 200 || status >= 300) {
    QCoro::Task<void> draining = reply->drain();
    co_await std::move(draining);
    // Only picks the message; the error code stays networkUnavailable. A GET counts the five usual
    // redirect statuses, a POST just 303, so a 302 to a POST is reported as CannotConnect.
    const bool redirect = method == "POST" ? status == 303
                                           : (status == 301 || status == 302 || status == 303 ||
                                              status == 307 || status == 308);
    const ErrorCode code = status == 401 || status == 403 ? ErrorCode::authRequired
                           : status == 404                ? ErrorCode::notFound
                                                          : ErrorCode::networkUnavailable;
    const MediaText text = status == 401 || status == 403 ? MediaText::SignInFailed
                           : redirect                     ? MediaText::AddressRedirects
                                                          : MediaText::CannotConnect;
    throw signInError(code, text);
  }
  QByteArray bytes;
  while (true) {
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(kTimeout);
    std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) break;
    // Checked before appending, so the buffer never grows past the cap; an answer of exactly
    // kMaxJsonBytes still passes. The reply is aborted rather than drained, since the rest may be
    // of any length.
    if (bytes.size() + piece->size() > SourceHttp::kMaxJsonBytes) {
      reply->abort();
      throw signInError(ErrorCode::quotaExceeded, MediaText::AnswerTooLarge);
    }
    bytes += *piece;
  }
  // The decoded text serves only to reject bad UTF-8 and to detect an empty answer; parsing reads
  // the raw bytes. Stateless makes a sequence cut off at the end an error. Decoding happens on
  // conversion to QString, so hasError() has to come after it.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(bytes);
  if (decoder.hasError()) throw FormatError("The sign-in answer is not UTF-8 text.");
  if (text.isEmpty()) co_return std::nullopt;
  co_return parseJson(bytes.constData(), bytes.constData() + bytes.size());
}

// A null client means the shared client_. Failures leave here as PluginException, so callers need
// not know the network layer's exceptions.
QCoro::Task<std::optional<Json>> SourceSignIn::requestJson(
    QUrl address, net::HttpHeaders headers, QByteArray method, std::optional<OrderedJson> body,
    std::shared_ptr<net::HttpClient> client) {
  auto self = shared_from_this();
  QCoro::Task<std::optional<Json>> asking =
      requestRaw(address, headers, method, std::move(body), client ? client : client_);
  std::optional<Json> answer;
  try {
    answer = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const PluginException&) {
    throw;
  } catch (const TimeoutError&) {
    throw signInError(ErrorCode::timeout, MediaText::SignInTimedOut);
  } catch (const std::exception& e) {
    CDL_DEBUG("sign-in") << "Request failed:" << e.what();
    throw signInError(ErrorCode::networkUnavailable, MediaText::CannotConnect);
  }
  co_return answer;
}

QCoro::Task<PlexPin> SourceSignIn::startPlex(QString clientId) {
  auto self = shared_from_this();
  // A relative name replaces whatever follows the last slash of the base path, so addresses_.api
  // must end in a slash: /v2/ gives /v2/pins, while /v2 would give /pins.
  QUrl address = addresses_.api.resolved(QUrl(QStringLiteral("pins")));
  address.setQuery(QStringLiteral("strong=true"));
  QCoro::Task<std::optional<Json>> asking = requestJson(address, plexHeaders(clientId), "POST");
  const std::optional<Json> answer = co_await std::move(asking);
  if (!answer || !answer->is_object()) throw FormatError("The PIN answer is not a JSON object.");
  PlexPin pin;
  const auto expires = jsonString(*answer, "expiresAt");
  // An absent or unreadable expiresAt leaves an invalid date, and the expiry is then counted from
  // the local clock: expiresIn 900 gives now plus 15 minutes, and without expiresIn it is 300
  // seconds.
  QDateTime at = expires ? QDateTime::fromString(*expires, Qt::ISODateWithMs) : QDateTime();
  if (!at.isValid())
    at = QDateTime::currentDateTimeUtc().addSecs(intAt(*answer, "expiresIn").value_or(300));
  pin.expiresAt = at;
  const Json& id = member(*answer, "id");
  const Json& code = member(*answer, "code");
  // Types are checked before get(), which would otherwise throw the JSON library's own error for a
  // text code of the wrong type.
  if (!id.is_number_integer() || !code.is_string())
    throw FormatError("The PIN answer has no integer id or text code.");
  pin.id = id.get<qint64>();
  QUrlQuery fragment;
  // Encodes each name and value on its own, so that an "&" or "=" inside one cannot split the
  // fragment; the brackets become %5B and %5D.
  const auto part = [](const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
  };
  pin.signInUri = addresses_.signInPage;
  // All four values go into one arg() call because the encoded text itself contains sequences such
  // as %5B, which a chained arg() would take for placeholders. StrictMode takes the percent signs
  // as encoding that is already done.
  pin.signInUri.setFragment(
      QStringLiteral("?clientID=%1&code=%2&%3=%4")
          .arg(part(QStringLiteral("cinderlux-") + clientId),
               part(QString::fromStdString(code.get<std::string>())),
               part(QStringLiteral("context[device][product]")), part(QStringLiteral("Cinderlux"))),
      QUrl::StrictMode);
  co_return pin;
}

// Asks once per call and leaves repeating to the caller: nullopt means there is no token yet. A
// PIN whose time has come, to the very moment, fails before anything is sent.
QCoro::Task<std::optional<QString>> SourceSignIn::pollPlex(QString clientId, PlexPin pin) {
  auto self = shared_from_this();
  if (pin.expiresAt <= QDateTime::currentDateTimeUtc())
    throw signInError(ErrorCode::authRequired, MediaText::PlexSignInExpired);
  const QUrl address =
      addresses_.api.resolved(QUrl(QStringLiteral("pins/") + QString::number(pin.id)));
  QCoro::Task<std::optional<Json>> asking = requestJson(address, plexHeaders(clientId));
  const std::optional<Json> answer = co_await std::move(asking);
  const auto token = answer ? jsonString(*answer, "authToken") : std::nullopt;
  if (token && !token->isEmpty()) co_return *token;
  co_return std::nullopt;
}

QCoro::Task<QList<PlexServer>> SourceSignIn::plexServers(QString clientId, QString accountToken) {
  auto self = shared_from_this();
  QUrl address = addresses_.resources;
  address.setQuery(QStringLiteral("includeHttps=1&includeRelay=1&includeIPv6=1"));
  net::HttpHeaders headers = plexHeaders(clientId);
  headers.emplaceBack(QByteArrayLiteral("X-Plex-Token"), accountToken.toUtf8());
  QCoro::Task<std::optional<Json>> asking = requestJson(address, headers);
  const std::optional<Json> answer = co_await std::move(asking);
  if (!answer || !answer->is_array()) throw FormatError("The resources answer is not an array.");
  QList<PlexServer> servers;
  for (const Json& resource : *answer) {
    // Compares whole list entries: "client,server" qualifies, "client,server-x" does not. Entries
    // are not trimmed.
    const QStringList provides =
        textAt(resource, "provides").value_or(QString()).split(QLatin1Char(','));
    if (!provides.contains(QStringLiteral("server"))) continue;
    const Json& token = member(resource, "accessToken");
    if (!token.is_string()) continue;
    std::vector<const Json*> connections;
    for (const Json& connection : arrayAt(resource, "connections"))
      if (connection.is_object()) connections.push_back(&connection);
    // A stable sort keeps the account's own order among connections of equal score, and
    // connectPlex later tries the addresses in this order.
    std::stable_sort(connections.begin(), connections.end(), [](const Json* a, const Json* b) {
      return connectionScore(*a) < connectionScore(*b);
    });
    PlexServer server;
    for (const Json* connection : connections) {
      const QUrl uri(textAt(*connection, "uri").value_or(QString()), QUrl::StrictMode);
      const QString scheme = uri.scheme().toLower();
      // Besides malformed and non-http addresses, this drops those with credentials, a query or a
      // fragment. probe replaces only the path, so such parts would be carried into its request.
      if (!uri.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
          uri.host().isEmpty() || !uri.userInfo().isEmpty() || uri.hasQuery() || uri.hasFragment())
        continue;
      server.uris << uri;
    }
    // A server without a usable address is left out, so every entry in the result gives
    // connectPlex at least one address to try.
    if (server.uris.isEmpty()) continue;
    // A missing identifier becomes an empty string, which probe refuses to match, so such a server
    // is listed but cannot be connected.
    server.clientIdentifier = textAt(resource, "clientIdentifier").value_or(QString());
    server.name = jsonString(resource, "name").value_or(QStringLiteral("Plex"));
    server.accessToken = QString::fromStdString(token.get<std::string>());
    servers << server;
  }
  co_return servers;
}

// Tells whether the wanted server answers at this address. Any HTTP server could reply there, so
// the machineIdentifier must match. A network failure, another status or an unreadable body means
// false, and connectPlex moves on to the next address.
QCoro::Task<bool> SourceSignIn::probe(QUrl address, QString clientId, QString machineId) {
  auto self = shared_from_this();
  QUrl identity = address;
  // Slashes are removed first so that /plex and /plex/ both give /plex/identity, and an empty path
  // gives /identity.
  identity.setPath(withoutTrailingSlashes(address.path()) + QStringLiteral("/identity"));
  auto client = client_;
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending = client->send(
      "GET", identity, plexHeaders(clientId), std::nullopt, kProbeTimeout, QStringLiteral("Plex"));
  std::unique_ptr<net::HttpReply> reply;
  try {
    reply = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    co_return false;
  }
  if (reply->status() != 200) {
    reply->abort();
    co_return false;
  }
  // Reads at most 1 << 20 bytes, which is 1 MiB.
  QCoro::Task<QByteArray> reading = reply->readAll(kProbeTimeout, 1 << 20);
  QByteArray body;
  try {
    body = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    co_return false;
  }
  const auto answer = tryParseJson(body);
  const auto found =
      answer ? textAt(member(*answer, "MediaContainer"), "machineIdentifier") : std::nullopt;
  co_return found && !machineId.isEmpty() && *found == machineId;
}

QCoro::Task<QUrl> SourceSignIn::connectPlex(QString clientId, PlexServer server) {
  auto self = shared_from_this();
  // Probes run one after another and the first match wins, so the limit also bounds the waiting
  // when nothing answers. mid() returns the whole list when it is shorter than kMaxProbes.
  const QList<QUrl> candidates = server.uris.mid(0, kMaxProbes);
  for (const QUrl& address : candidates) {
    QCoro::Task<bool> probing = probe(address, clientId, server.clientIdentifier);
    if (co_await std::move(probing)) co_return address;
  }
  throw signInError(ErrorCode::networkUnavailable, MediaText::PlexUnreachable);
}

QCoro::Task<JellyfinSession> SourceSignIn::authenticate(SourceConfig config, QString password,
                                                        QUrl address,
                                                        std::shared_ptr<net::HttpClient> client) {
  auto self = shared_from_this();
  // Trimming is only for this test; the name is sent as it was typed.
  if (config.username.trimmed().isEmpty())
    throw PluginException(ErrorCode::invalidInput,
                          mediaText(MediaText::EnterUsername).arg(source_kind::label(config.kind)),
                          false);
  // An empty address means the configured one; a lease passes its endpoint here. The path is made
  // to end in exactly one slash so that resolved() appends: /jellyfin becomes
  // /jellyfin/Users/AuthenticateByName instead of losing its last segment.
  QUrl base = address.isEmpty() ? QUrl(config.address) : address;
  base.setPath(withoutTrailingSlashes(base.path()) + QLatin1Char('/'));
  const QUrl target = base.resolved(QUrl(QStringLiteral("Users/AuthenticateByName")));
  const QByteArray auth =
      QStringLiteral(
          "MediaBrowser Client=\"Cinderlux\", Device=\"Cinderlux\", DeviceId=\"%1\", "
          "Version=\"1\"")
          .arg(config.id)
          .toUtf8();
  OrderedJson body = OrderedJson::object();
  body["Username"] = config.username.toStdString();
  body["Pw"] = password.toStdString();
  // The same value goes out under both header names, without a Token part, since the token is what
  // this request obtains.
  QCoro::Task<std::optional<Json>> asking = requestJson(
      target, {{"Authorization", auth}, {"X-Emby-Authorization", auth}}, "POST", body, client);
  const std::optional<Json> answer = co_await std::move(asking);
  if (!answer || !answer->is_object()) throw FormatError("The sign-in answer is not an object.");
  const auto userId = jsonString(member(*answer, "User"), "Id");
  const auto token = jsonString(*answer, "AccessToken");
  // A successful status is not enough: without both a user id and a token there is no session to
  // return, so this counts as a refused sign-in.
  if (!userId || userId->isEmpty() || !token || token->isEmpty())
    throw signInError(ErrorCode::authRequired, MediaText::InvalidSignIn);
  co_return JellyfinSession{*userId, *token};
}

QCoro::Task<JellyfinSession> SourceSignIn::jellyfin(SourceConfig config, QString password) {
  auto self = shared_from_this();
  if (!config.remoteAccess) {
    QCoro::Task<JellyfinSession> signing = authenticate(config, password, QUrl(), client_);
    co_return co_await std::move(signing);
  }
  auto transport = transport_;
  QCoro::Task<std::shared_ptr<RemotePathLease>> acquiring = transport->acquire(config);
  std::shared_ptr<RemotePathLease> lease = co_await std::move(acquiring);
  net::HttpClientOptions options;
  options.connectTimeout = kTimeout;
  // The lease configures a client of its own, so its routing does not affect client_, which other
  // sign-in requests share. This must happen before authenticate sends anything.
  auto client = std::make_shared<net::HttpClient>(options);
  lease->configure(*client);
  QCoro::Task<JellyfinSession> signing = authenticate(config, password, lease->endpoint(), client);
  std::optional<JellyfinSession> session;
  // The failure is kept and thrown again later, so that a single pair of close calls serves both
  // outcomes: first the client that uses the route, then the lease that provides it.
  std::exception_ptr failure;
  try {
    session = co_await std::move(signing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  lease->close();
  if (failure) std::rethrow_exception(failure);
  // Reached only when nothing was thrown, so the session is set.
  co_return *session;
}

}  // namespace cdl::sources
