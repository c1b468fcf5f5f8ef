/*
 * Signs a user in to a cloud drive with the OAuth authorization code flow and PKCE, and renews
 * tokens later. signIn() starts a listener on the loopback address, opens the consent page in the
 * browser and waits for a SignInWait to be settled by the redirect, the time limit or a browser
 * that fails to open. The code that comes back goes to exchange(), which refresh() uses as well,
 * so both share one reading of the token endpoint's answer. The listener must be running before
 * the consent address is built, because that address contains its port.
 */
#include "data/sources/cloud/cloud_oauth.h"

#include <QDesktopServices>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>
#include <QUrlQuery>
#include <cmath>
#include <mutex>

#include "core/async/await_future.h"
#include "core/util/json.h"
#include "data/net/http_client.h"
#include "data/net/http_server.h"
#include "data/net/openssl_library.h"
#include "data/sources/cloud/cloud_services.h"
#include "data/sources/cloud/cloud_texts.h"
#include "data/sources/cloud/cloud_transfer.h"

namespace cdl::sources {
namespace {

constexpr std::chrono::milliseconds kExchangeTimeout{30'000};
const QByteArray kOAuthPost = "POST";
const QString kOAuthService = QStringLiteral("OAuth");

// Returned by reference so that setBrowser() can replace the opener for the whole process. It is
// created on first use, which avoids any dependence on the order of static initialisation.
CloudOAuth::Browser& browser() {
  static CloudOAuth::Browser opener = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
  };
  return opener;
}

// The name becomes part of the redirect path, so changing one changes the address sent to the
// provider. Any kind without its own case counts as baidu.
QString kindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::onedrive:
      return QStringLiteral("onedrive");
    case SourceKind::dropbox:
      return QStringLiteral("dropbox");
    default:
      return QStringLiteral("baidu");
  }
}

// Without padding, 32 bytes become 43 characters and 24 bytes become 32. The alphabet needs no
// escaping in a query.
QByteArray base64url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray randomBytes(int count) {
  QByteArray out(count, '\0');
  // Any result but 1 means that the buffer cannot be relied on. Throwing keeps a sign-in from
  // going on with the zeros it was filled with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
    throw std::runtime_error("no secure random bytes");
  return out;
}

[[noreturn]] void unavailable() { cloudFail(ErrorCode::unsupported, CloudText::SignInUnavailable); }

// What the browser brought back to the loopback listener.
struct Redirect {
  QUrlQuery query;
  // Also set when the browser could not be opened; signIn() ends both cases without tokens.
  bool timedOut = false;
};

// Shared by the listener's handler, the timer and the waiting signIn(), each holding it through a
// shared pointer, so a late request never touches a freed object.
struct SignInWait {
  QString path;
  QString state;
  std::shared_ptr<QPromise<Redirect>> promise = std::make_shared<QPromise<Redirect>>();
  std::mutex mutex;  // the listener's thread and the time limit's both finish
  bool done = false;

  // The first result wins and later ones are dropped. If the user reloads the final page, the
  // redirect arrives twice but the promise is still finished only once.
  void finish(Redirect redirect) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    promise->addResult(std::move(redirect));
    promise->finish();
  }
};

// The text goes into the page as markup without escaping, so pass fixed strings only and nothing
// taken from the request. The no-store header keeps the browser from caching the answer to an
// address that carries the code.
net::HttpResponse redirectPage(int status, const QByteArray& text) {
  net::HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  response.content = "<!doctype html><title>Cinderlux</title><p>" + text + "</p>";
  response.contentLength = response.content.size();
  return response;
}

net::HttpResponse answerRedirect(const std::shared_ptr<SignInWait>& wait,
                                 const net::HttpRequest& request) {
  // Browsers also ask for other things, such as an icon; those get a 404 and do not end the wait.
  if (request.method != "GET" || QString::fromUtf8(request.rawPath()) != wait->path)
    return net::HttpResponse::empty(404);
  // The request target has no scheme or host, so one is put in front to make it parse as a URL.
  // Only the query is used.
  const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromUtf8(request.target));
  const QUrlQuery query(url);
  // Any local program can reach the listener; only the browser coming back from this sign-in's
  // consent page carries its state. Others are answered and the wait goes on.
  if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != wait->state)
    return redirectPage(400, "This sign-in link is not valid. Return to Cinderlux and try again.");
  wait->finish(Redirect{query, false});
  return redirectPage(200, "You can close this window.");
}

// The server's handler has to return a task, and this wraps an answer that is already complete.
QCoro::Task<net::HttpResponse> ready(net::HttpResponse response) { co_return response; }

}  // namespace

CloudOAuthApp::CloudOAuthApp(SourceKind kind) : kind(kind) {
  const CloudOAuthSettings& settings = cloudServices().oauth(kind);
  clientId = settings.clientId;
  // In strict mode a malformed address gives an invalid URL instead of a repaired one, and
  // signIn() refuses that before it opens a browser.
  authorizationEndpoint = QUrl(settings.authorizationEndpoint, QUrl::StrictMode);
}

QString CloudOAuthApp::redirectUri() const {
  return QStringLiteral("com.cinderlux.app://oauth/") + kindName(kind);
}

QUrl CloudOAuthApp::token() const {
  const CloudServices& services = cloudServices();
  switch (kind) {
    case SourceKind::onedrive:
      return QUrl(QStringLiteral("https://") + services.microsoftIdentityHost +
                  QStringLiteral("/consumers/oauth2/v2.0/token"));
    case SourceKind::dropbox:
      return QUrl(QStringLiteral("https://") + services.dropboxApiHost +
                  QStringLiteral("/oauth2/token"));
    // The token address is derived from the authorization endpoint: a path of /a/b or /a/b// both
    // give /a/b/token. Without an endpoint the result is an empty URL, which configured() rejects.
    default: {
      if (authorizationEndpoint.isEmpty()) return {};
      QString path = authorizationEndpoint.path();
      while (path.endsWith(QLatin1Char('/'))) path.chop(1);
      QUrl relative;
      relative.setPath(path + QStringLiteral("/token"));
      // Resolving keeps the scheme and host but takes the path and query from the relative part,
      // so a query on the authorization endpoint does not carry over.
      return authorizationEndpoint.resolved(relative);
    }
  }
}

// Covers what exchange() needs, a client id and an https token address. signIn() tests the
// authorization endpoint in addition.
bool CloudOAuthApp::configured() const {
  const QUrl endpoint = token();
  return !clientId.isEmpty() && endpoint.isValid() && endpoint.scheme() == QLatin1String("https") &&
         !endpoint.host().isEmpty();
}

// The hash is taken over the verifier's text as it is sent later, not over the 32 random bytes
// behind it. The provider repeats the same sum on the text it receives, so the two must agree byte
// for byte.
QByteArray CloudPkce::challengeOf(const QByteArray& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.constData()), size_t(verifier.size()),
         digest);
  return base64url(QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH));
}

CloudPkce CloudPkce::generate() {
  CloudPkce pkce;
  // 32 bytes give 43 characters, the shortest verifier that PKCE allows, so this count must not be
  // lowered.
  pkce.verifier = base64url(randomBytes(32));
  pkce.challenge = challengeOf(pkce.verifier);
  pkce.state = base64url(randomBytes(24));
  return pkce;
}

// Spaces are left out of the escaping and then turned into plus signs. A real plus is already %2B
// by that time, so the two stay distinct: "a b+c" becomes "a+b%2Bc".
QByteArray encodeCloudForm(const CloudForm& form) {
  QByteArray out;
  for (const auto& [key, value] : form) {
    if (!out.isEmpty()) out += '&';
    out += QUrl::toPercentEncoding(key, " ").replace(' ', '+');
    out += '=';
    out += QUrl::toPercentEncoding(value, " ").replace(' ', '+');
  }
  // toPercentEncoding keeps "~", which the form encoding escapes.
  return out.replace("~", "%7E");
}

void CloudOAuth::setBrowser(Browser opener) { browser() = std::move(opener); }

QCoro::Task<CloudTokens> CloudOAuth::refresh(SourceKind kind, CloudTokens current) {
  CloudForm fields{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                   {QStringLiteral("refresh_token"), current.refreshToken}};
  // The current tokens go along because a provider may answer a refresh without a new refresh
  // token, and the old one then stays in use.
  return exchange(CloudOAuthApp(kind), std::move(fields), std::move(current));
}

// Posts the form to the token endpoint and turns the answer into tokens with an expiry time.
// Fields common to both grants are added here, so callers pass only what belongs to their own
// grant.
QCoro::Task<CloudTokens> CloudOAuth::exchange(CloudOAuthApp app, CloudForm fields,
                                              CloudTokens previous) {
  net::HttpClientOptions options;
  options.connectTimeout = kExchangeTimeout;
  auto client = std::make_unique<net::HttpClient>(std::move(options));
  if (!app.configured()) unavailable();
  CloudForm form{{QStringLiteral("client_id"), app.clientId}};
  form.append(fields);
  if (app.kind == SourceKind::onedrive)
    form.append({QStringLiteral("scope"), QStringLiteral("Files.Read offline_access")});
  const QByteArray body = encodeCloudForm(form);
  const net::HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"Accept", "application/json"}};
  // Only transport failures are translated here; the classification below is about the answer.
  net::HttpClient* requests = client.get();
  // The raw pointer stays valid because the client is a local of this coroutine and lives in its
  // frame across each wait.
  auto closeClient = [requests] { requests->close(); };
  auto sending = awaitCloudTransfer(
      client->send(kOAuthPost, app.token(), headers, body, kExchangeTimeout, kOAuthService),
      closeClient);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  const int status = reply->status();
  if (status != 200) {
    reply->abort();
    client->close();
    if (status == 503 && app.kind == SourceKind::baidu)
      // An overloaded token endpoint is not an unconfigured build: the user may try again.
      cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
    // 429 and 5xx are about the server's condition and leave the tokens alone. Other statuses,
    // such as 400 for a code or refresh token that is no longer accepted, ask for a new sign-in.
    if (status == 429 || status >= 500)
      cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
    cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
  }
  // The body is capped at 1 MiB (1 << 20 bytes), far above what a token answer needs.
  auto reading = awaitCloudTransfer(reply->readAll(kExchangeTimeout, qint64(1) << 20), closeClient);
  const QByteArray answer = co_await std::move(reading);
  client->close();
  QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = strict.decode(answer);
  if (strict.hasError()) cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
  const std::optional<Json> json = tryParseJson(decoded.toUtf8());
  if (!json || !json->is_object())
    cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
  // A key that is absent and one whose value is not a string both give no value, so get() is never
  // called on the wrong type.
  auto text = [&](const char* key) -> std::optional<QString> {
    const auto found = json->find(key);
    if (found == json->end() || !found->is_string()) return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
  };
  CloudTokens tokens;
  tokens.accessToken = text("access_token").value_or(QString());
  // The fallback applies only when the answer has no such string. An empty string that was sent
  // stays empty and is refused below.
  tokens.refreshToken = text("refresh_token").value_or(previous.refreshToken);
  const auto expires = json->find("expires_in");
  // Stays 0 when the lifetime is missing or not a number, and that is refused below. 3599.9 is cut
  // to 3599, and 0.5 to 0, which is refused as well.
  double seconds = 0;
  if (expires != json->end() && expires->is_number()) seconds = std::floor(expires->get<double>());
  if (tokens.accessToken.isEmpty() || tokens.refreshToken.isEmpty() || !(seconds > 0))
    cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
  // The expiry is kept in microseconds: a lifetime of 3600 seconds adds 3,600,000,000 to the
  // present time.
  tokens.expiresAt = CloudTokens::nowMicros() + qint64(seconds) * 1'000'000;
  co_return tokens;
}

// Returns no tokens when the user declines, the time runs out or the browser does not open; other
// failures throw. The verifier stays in this coroutine until the exchange, and only its hash goes
// through the browser.
QCoro::Task<std::optional<CloudTokens>> CloudOAuth::signIn(SourceKind kind) {
  const CloudOAuthApp app(kind);
  if (!app.configured() || !app.authorizationEndpoint.isValid() ||
      app.authorizationEndpoint.scheme() != QLatin1String("https"))
    unavailable();
  const CloudPkce pkce = CloudPkce::generate();
  auto wait = std::make_shared<SignInWait>();
  wait->path = QStringLiteral("/oauth/") + kindName(kind);
  wait->state = QString::fromLatin1(pkce.state);
  // The promise is started before the listener exists, so a redirect cannot arrive on a promise
  // that is not yet running.
  wait->promise->start();
  QFuture<Redirect> arrival = wait->promise->future();
  net::HttpServer::Handler handler = [wait](net::HttpRequest request) {
    return ready(answerRedirect(wait, request));
  };
  auto server = std::make_unique<net::HttpServer>(std::move(handler));
  // Port 0 lets the system choose a free port, so the real number is known only after this call.
  const quint16 port = server->listen(0);
  // The exchange below sends this same string again, since the provider compares it with the one
  // from the consent request.
  const QString redirect = QStringLiteral("http://127.0.0.1:%1").arg(port) + wait->path;

  QUrl consent = app.authorizationEndpoint;
  // Built from the endpoint itself, so parameters already in its configured address are kept.
  QUrlQuery query(consent);
  query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
  query.addQueryItem(QStringLiteral("client_id"), app.clientId);
  query.addQueryItem(QStringLiteral("redirect_uri"), redirect);
  query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(pkce.state));
  query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(pkce.challenge));
  query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
  // offline_access and token_access_type=offline ask for a refresh token. exchange() refuses a
  // first answer that has none.
  if (kind == SourceKind::onedrive)
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("Files.Read offline_access"));
  else if (kind == SourceKind::dropbox)
    query.addQueryItem(QStringLiteral("token_access_type"), QStringLiteral("offline"));
  else
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("basic,netdisk"));
  consent.setQuery(query);

  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [wait] { wait->finish(Redirect{{}, true}); });
  limit.start(kSignInWaitMs);
  // If no browser opens, the wait is settled at once and does not run until the time limit.
  if (!browser()(consent)) wait->finish(Redirect{{}, true});
  QCoro::Task<Redirect> arriving = awaitFuture(arrival);  // g++ 12: see docs/ARCHITECTURE.md
  Redirect back = co_await std::move(arriving);
  limit.stop();
  server->close();
  // The listener let through only the answer to this very request (its state).
  if (back.timedOut || back.query.hasQueryItem(QStringLiteral("error"))) co_return std::nullopt;
  const QString code = back.query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  // A redirect with the right state but neither an error nor a code leaves nothing to exchange.
  if (code.isEmpty()) cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
  CloudForm fields{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                   {QStringLiteral("code"), code},
                   {QStringLiteral("redirect_uri"), redirect},
                   {QStringLiteral("code_verifier"), QString::fromLatin1(pkce.verifier)}};
  // Empty tokens mean that there is no older refresh token to fall back on, so this answer has to
  // bring its own.
  auto exchanging = exchange(app, std::move(fields), CloudTokens{});
  CloudTokens tokens = co_await std::move(exchanging);
  co_return tokens;
}

}  // namespace cdl::sources
