/*
 * Carries JSON requests to the platform and turns its answers into Json or exceptions. A call
 * passes from authenticated, which first obtains a token, through request, which shapes the body,
 * and requestVia, which logs failures, to exchange, which talks HTTP. RelayEngine lines up callers
 * in turns and announces identity changes to listeners. There are two HTTP clients: http_ belongs
 * to the instance, while refreshHttp_ is shared, so an exchange that holds it can finish after the
 * instance is gone.
 */
#include "data/remote_access/relay_subscription.h"

#include "core/async/await_future.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/diagnostics/diagnostics.h"
#include "data/net/http_client.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace cdl {

namespace {

// Stays below the cap so that the cap, not Qt's buffer, decides; the reader paces the rest.
constexpr qint64 kRelayReadBuffer = 256 * 1024;

// Error codes the platform may send; anything else reads as "request_failed".
bool isPlatformCode(const QString& code) {
  // "login_required" passes; "Login required" does not, because of the capital and the space. Free
  // text from an answer thus does not end up as a code in exceptions and logs.
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{1,80}$"));
  return pattern.match(code).hasMatch();
}

// Milliseconds times 1000, a dash and a random 32-bit number, so two instances made in the same
// millisecond still get different ids.
QString relayOwnerId() {
  return QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + QLatin1Char('-') +
         QString::number(QRandomGenerator::system()->generate());
}

}  // namespace

// Engine ---------------------------------------------------------------------------------

std::shared_ptr<RelayEngine> RelayEngine::instance() {
  // Instances that are given no engine share this one, and with it one queue of turns and one
  // identityChanged signal.
  static std::shared_ptr<RelayEngine> engine = std::make_shared<RelayEngine>();
  return engine;
}

// Ends the turn and lets the next waiter go on. The tail is cleared only if it is still this
// turn's promise; if somebody has queued since, it belongs to them and must stay.
RelayEngine::Turn::~Turn() {
  done_->finish();
  if (auto engine = engine_.lock())
    if (engine->tail_ == done_) engine->tail_.reset();
}

// Each caller waits for the promise that was the tail and puts its own in its place before
// suspending, so turns follow the order of the calls: with A inside, B waits for A and C for B.
// The turn lasts as long as the returned object, so the caller must keep it until its work is
// done.
QCoro::Task<std::unique_ptr<RelayEngine::Turn>> RelayEngine::enter(
    std::shared_ptr<RelayEngine> engine) {
  std::shared_ptr<QPromise<void>> previous = engine->tail_;
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  engine->tail_ = done;
  // Made before the wait, so that the promise is finished even if this coroutine ends early and
  // those behind it do not hang.
  auto turn = std::make_unique<Turn>(engine, done);
  if (previous) {
    QFuture<void> before = previous->future();
    FutureSettled settled(before);  // g++ 12: see docs/ARCHITECTURE.md
    co_await settled;
  }
  co_return turn;
}

// Queued, so listeners run from the event loop and not in the middle of the caller's step. If the
// engine is destroyed first, the call is dropped.
void RelayEngine::announceIdentityChange() {
  QMetaObject::invokeMethod(
      this, [this] { emit identityChanged(); }, Qt::QueuedConnection);
}

// Instance ---------------------------------------------------------------------------------

RelaySubscription::RelaySubscription(sql::Database& database, RelayOptions options)
    : db_(database),
      options_(std::move(options)),
      engine_(options_.engine ? options_.engine : RelayEngine::instance()),
      secure_(options_.secureStorage ? options_.secureStorage : platform::systemSecureStorage()),
      http_(new net::HttpClient({}, this)),
      // Deleted from the event loop: its last owner may be a coroutine resumed by its own reply.
      refreshHttp_(new net::HttpClient(), [](net::HttpClient* http) { http->deleteLater(); }),
      owner_(relayOwnerId()) {
  if (options_.spaceAccessPrefix.isEmpty())
    options_.spaceAccessPrefix = ServerEnvironment::spaceAccessTokenPrefix();
  if (options_.spaceRefreshPrefix.isEmpty())
    options_.spaceRefreshPrefix = ServerEnvironment::spaceRefreshTokenPrefix();
}

// http_ goes with its parent; refreshHttp_ stays until its last owner lets go.
RelaySubscription::~RelaySubscription() = default;

// Goes further than destruction: a refresh that still shares refreshHttp_ has its client closed
// too.
void RelaySubscription::close() {
  http_->close();
  refreshHttp_->close();
}

// For the namespace "sync_space" in the test environment this gives
// "environment.test.sync_space.session".
QString RelaySubscription::secureKey() const {
  return ServerEnvironment::secureKey(options_.ns + QStringLiteral(".session"));
}

// Returns the stored id if it has 16 to 128 permitted characters. A missing, malformed or
// unreadable one is replaced and written back, so later calls give the same id.
QString RelaySubscription::installId() {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{16,128}$"));
  const QString key = QStringLiteral("install_id");
  Json stored;
  try {
    stored = ConfigurationDatabase::readSetting(db_, options_.ns, key);
  } catch (const nlohmann::json::exception&) {
    stored = nullptr;  // an unreadable value is replaced like a malformed one
  }
  if (stored.is_string()) {
    const QString text = fromStd(stored.get<std::string>());
    if (pattern.match(text).hasMatch()) return text;
  }
  const QString made = relayRandomId();
  ConfigurationDatabase::writeSetting(db_, options_.ns, key, toStd(made));
  return made;
}

// The contract for the path is applied before the text is made. dump() throws if a string is not
// valid UTF-8.
QByteArray RelaySubscription::wireBody(const Json& body, const QString& path) {
  return QByteArray::fromStdString(ApiContract::request(body, path).dump());
}

QCoro::Task<Json> RelaySubscription::request(QString path, QByteArray method,
                                             std::optional<Json> body,
                                             std::optional<QString> token) {
  std::optional<QByteArray> wire;
  if (body) wire = wireBody(*body, path);
  // The empty first argument selects http_, so this exchange does not outlive the instance.
  QCoro::Task<Json> sending = requestVia({}, path, method, std::move(wire), std::move(token));
  Json answer = co_await std::move(sending);
  co_return answer;
}

// Logs a failure and passes it on unchanged. The path and method are parameters held by value in
// the coroutine, so they can still be logged when the instance is gone.
QCoro::Task<Json> RelaySubscription::requestVia(std::shared_ptr<net::HttpClient> outliving,
                                                QString path, QByteArray method,
                                                std::optional<QByteArray> body,
                                                std::optional<QString> token) {
  // Nothing of `this` is used after the exchange: with `outliving` the client may be gone.
  QCoro::Task<Json> sending =
      exchange(std::move(outliving), path, method, std::move(body), std::move(token));
  std::exception_ptr failure;
  Json answer;
  try {
    answer = co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const RelayApiException& e) {
      CDL_INFO("platform") << method.constData() << path.section(QLatin1Char('?'), 0, 0)
                           << "failed:" << e.code() << e.status();
    } catch (const std::exception& e) {
      CDL_INFO("platform") << method.constData() << path.section(QLatin1Char('?'), 0, 0)
                           << "failed:" << e.what();
    }
    // Rethrows the same exception, so callers can still tell a platform refusal from a transport
    // or format error.
    std::rethrow_exception(failure);
  }
  co_return answer;
}

// Sends one request, gathers the body piece by piece and judges it: a 2xx object is returned
// through the contract, anything else throws.
QCoro::Task<Json> RelaySubscription::exchange(std::shared_ptr<net::HttpClient> outliving,
                                              QString path, QByteArray method,
                                              std::optional<QByteArray> bytes,
                                              std::optional<QString> token) {
  // Turns null when the instance is destroyed during the wait, which is how the code after it can
  // tell.
  QPointer<RelaySubscription> self(this);
  net::HttpClient* http = outliving ? outliving.get() : http_;
  const QUrl origin = options_.origin.value_or(ServerEnvironment::origin());
  // Strict mode does not repair a badly encoded path but gives an invalid URL.
  const QUrl url = origin.resolved(QUrl::fromEncoded(path.toUtf8(), QUrl::StrictMode));
  // Only the method and the path (never a query, a body or a header) reach logs and reports.
  const QString logged =
      QString::fromLatin1(method) + QLatin1Char(' ') + path.section(QLatin1Char('?'), 0, 0);
  recordDiagnosticBreadcrumb(QStringLiteral("platform"), logged);
  net::HttpHeaders headers{{"Accept", "application/json"}};
  if (token) headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token->toUtf8()));
  if (bytes)
    headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
  const std::chrono::milliseconds chunkTimeout = options_.chunkTimeout;  // `this` may go meanwhile
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      http->send(method, url, headers, bytes, options_.headTimeout, QStringLiteral("Platform"), {},
                 0, {}, kRelayReadBuffer);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  // Without a shared client, http_ went with the instance, so the reply is not read any further.
  if (!self && !outliving) throw net::HttpTransportError("The platform client was closed.");
  reply->limitBody(kMaxResponseBytes);
  QByteArray received;
  while (true) {
    std::optional<QByteArray> piece;
    // The time limit starts anew for each piece, so a long body may take longer than chunkTimeout
    // in total.
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(chunkTimeout);
    try {
      piece = co_await std::move(reading);
    } catch (const net::HttpBodyTooLarge&) {
      throw FormatError(QStringLiteral("Relay response too large"));
    }
    if (!piece) break;
    received += *piece;
    // A body of exactly kMaxResponseBytes is still accepted; one byte more ends the transfer.
    if (received.size() > kMaxResponseBytes) {
      reply->abort();
      throw FormatError(QStringLiteral("Relay response too large"));
    }
  }
  const int status = reply->status();
  CDL_DEBUG("platform") << logged << status;
  const std::optional<Json> json = tryParseJson(received);
  // Comes before the status is judged, so an HTML page sent with a 502 reads as "invalid_response"
  // with status 502.
  if (!json) throw RelayApiException(QStringLiteral("invalid_response"), status);
  // A 2xx answer that is JSON but no object, such as a list, falls through and ends as
  // "request_failed" with its 2xx status.
  if (status >= 200 && status <= 299 && json->is_object()) {
    Json answer = ApiContract::response(*json, path);
    co_return answer;
  }
  // The code is replaced only by a well-formed error.code: {"error": {"code": "down"}} with status
  // 500 gives "down" and 500.
  QString code = QStringLiteral("request_failed");
  if (json->is_object()) {
    auto error = json->find("error");
    if (error != json->end() && error->is_object()) {
      auto text = error->find("code");
      if (text != error->end() && text->is_string()) {
        const QString candidate = fromStd(text->get<std::string>());
        if (isPlatformCode(candidate)) code = candidate;
      }
    }
  }
  throw RelayApiException(code, status);
}

// Takes the token first, which may refresh the session. If that throws, the request is not sent. A
// refusal of the request itself goes to the caller without a second try.
QCoro::Task<Json> RelaySubscription::authenticated(QString path, QByteArray method,
                                                   std::optional<Json> body,
                                                   std::optional<QString> expectedAccount) {
  QCoro::Task<QString> taking = accountToken(expectedAccount);
  const QString token = co_await std::move(taking);
  QCoro::Task<Json> sending = request(path, method, std::move(body), token);
  Json answer = co_await std::move(sending);
  co_return answer;
}

// Converting to UTC first gives the text its closing Z: 10:00:00.250 at eight hours ahead becomes
// 02:00:00.250Z.
QString relayExpiryText(const QDateTime& when) { return when.toUTC().toString(Qt::ISODateWithMs); }

// Text that is no time, such as "soon", gives an invalid QDateTime and no exception, so callers
// have to allow for that.
QDateTime relayExpiryTime(const QString& text) {
  // Without a zone designator Qt reads local time, which is what earlier versions stored.
  return QDateTime::fromString(text, Qt::ISODateWithMs);
}

}  // namespace cdl
