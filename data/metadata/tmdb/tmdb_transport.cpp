/*
 * Sends JSON GET requests to TMDB, either directly with a bearer token or through the platform's
 * relay without one. A call to get enters getIn, which builds the URL once and runs attempt up to
 * three times; attempt sends the request and reads the capped body, and getIn then judges the
 * status. Final outcomes leave as PluginException, while transport failures, 429 and 5xx answers
 * lead to a pause and another attempt. The closed_ flag is shared by all running requests and
 * turns their failures into a cancellation.
 */
#include "data/metadata/tmdb/tmdb_transport.h"

#include <QCoroTimer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <optional>

#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/metadata/tmdb/tmdb_texts.h"
#include "data/net/http_client.h"
#include "data/storage/server_environment.h"

namespace cdl {

namespace {

// The retryable flag only travels to the caller inside the exception; it does not make getIn try
// again.
[[noreturn]] void tmdbFail(ErrorCode code, TmdbText text, bool retryable = false) {
  throw PluginException(code, tmdbText(text), retryable);
}

// The seconds of a "retry-after" that is a whole number; an HTTP date or anything else gives none.
std::optional<qint64> tmdbRetryAfterSeconds(const std::optional<QByteArray>& header) {
  if (!header) return std::nullopt;
  const QByteArray value = header->trimmed();
  if (value.isEmpty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  // Any number this long is far above the longest wait.
  return value.size() > 9 ? qint64(1'000'000'000) : value.toLongLong();
}

QCoro::Task<void> tmdbTimerSleep(std::chrono::milliseconds duration) {
  QCoro::Task<void> sleeping = QCoro::sleepFor(duration);
  co_await std::move(sleeping);
}

}  // namespace

struct TmdbTransport::Answer {
  int status = 0;
  std::optional<QByteArray> retryAfter;
  QByteArray body;
};

// The constructor is private, so std::make_shared cannot reach it. Creating instances only here
// keeps them owned by a shared_ptr, which shared_from_this in get relies on.
std::shared_ptr<TmdbTransport> TmdbTransport::create(const TmdbConfig& config,
                                                     TmdbTransportOptions options) {
  return std::shared_ptr<TmdbTransport>(new TmdbTransport(config, std::move(options)));
}

TmdbTransport::TmdbTransport(const TmdbConfig& config, TmdbTransportOptions options)
    : cloud_(config.cloud),
      token_(config.cloud ? QString() : config.token),
      options_(std::move(options)) {
  // The parameter has been moved from by now, so the body reads options_. Filling in the default
  // lets getIn call sleep without a check.
  if (!options_.sleep) options_.sleep = tmdbTimerSleep;
  net::HttpClientOptions http;
  http.connectTimeout = options_.attemptTimeout;
  http.maxConnectionsPerHost = 2;
  client_ = std::make_unique<net::HttpClient>(std::move(http));
}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
TmdbTransport::~TmdbTransport() = default;

void TmdbTransport::close() {
  // Set before the client closes, so a request that fails because of the close finds the flag and
  // reports a cancellation instead of retrying.
  closed_ = true;
  client_->close();
}

TmdbGet TmdbTransport::getter(std::shared_ptr<TmdbTransport> transport) {
  return [transport](QString path, TmdbQuery query) {
    return transport->get(std::move(path), std::move(query));
  };
}

TmdbClose TmdbTransport::closer(std::shared_ptr<TmdbTransport> transport) {
  return [transport] { transport->close(); };
}

QUrl TmdbTransport::urlFor(const QString& path, const TmdbQuery& query) const {
  QUrl url;
  if (cloud_) {
    url = options_.cloudOrigin.isEmpty() ? ServerEnvironment::origin() : options_.cloudOrigin;
    url.setPath(QStringLiteral("/v1/tmdb") + path);
  } else {
    url = options_.apiOrigin;
    url.setPath(QStringLiteral("/3") + path);
  }
  // Encoded by hand: QUrlQuery leaves "+" alone, which servers read as a space.
  QByteArray encoded;
  // The value "C++ & Co=1" becomes "C%2B%2B%20%26%20Co%3D1", while a comma in a value stays as it
  // is.
  for (const auto& [key, value] : query) {
    if (!encoded.isEmpty()) encoded += '&';
    encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value, ",");
  }
  if (!encoded.isEmpty()) url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
  return url;
}

QCoro::Task<Json> TmdbTransport::get(QString path, TmdbQuery query) {
  // The shared pointer is copied into the coroutine's frame, so the transport outlives the request
  // even if the caller drops its own pointer.
  return getIn(shared_from_this(), std::move(path), std::move(query));
}

QCoro::Task<TmdbTransport::Answer> TmdbTransport::attempt(std::shared_ptr<TmdbTransport> self,
                                                          QUrl url) {
  // One deadline spans the whole attempt: if the headers take 12 of 20 seconds, the body has 8
  // left.
  const auto deadline = std::chrono::steady_clock::now() + self->options_.attemptTimeout;
  net::HttpHeaders headers;
  headers.append({QByteArray("Accept"), QByteArray("application/json")});
  if (!self->cloud_)
    headers.append({QByteArray("Authorization"), "Bearer " + self->token_.toUtf8()});
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      self->client_->send(QByteArray("GET"), url, headers, std::nullopt,
                          self->options_.attemptTimeout, QStringLiteral("TMDB"));
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  Answer answer;
  answer.status = reply->status();
  const QByteArray retryAfter = reply->header(QByteArrayLiteral("retry-after"));
  if (!retryAfter.isNull()) answer.retryAfter = retryAfter;
  // The body is read whole before the status is judged, so the cap holds for every answer.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reply->abort();
      throw net::HttpTimeout(QStringLiteral("TMDB"));
    }
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(left);
    std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) break;
    // Checked before appending, so the buffer never grows past the cap; a body of exactly
    // kMaxBodyBytes still passes.
    if (answer.body.size() + piece->size() > kMaxBodyBytes) {
      reply->abort();
      tmdbFail(ErrorCode::quotaExceeded, TmdbText::TooLarge);
    }
    answer.body += *piece;
  }
  co_return answer;
}

QCoro::Task<Json> TmdbTransport::getIn(std::shared_ptr<TmdbTransport> self, QString path,
                                       TmdbQuery query) {
  if (!self->cloud_ && self->token_.trimmed().isEmpty())
    tmdbFail(ErrorCode::authRequired, TmdbText::NoToken);
  const QUrl url = self->urlFor(path, query);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (self->closed_) tmdbFail(ErrorCode::cancelled, TmdbText::Cancelled);
    std::optional<Answer> answer;
    bool failed = false;
    QCoro::Task<Answer> sending = TmdbTransport::attempt(self, url);
    try {
      answer = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const PluginException&) {
      throw;
    } catch (const std::exception&) {
      failed = true;
      // Transport errors name the address at most; the token is only ever in a header.
      CDL_DEBUG("tmdb") << "TMDB attempt" << attempt << "failed:" << currentExceptionText();
    }
    std::chrono::milliseconds pause{attempt == 1 ? 1000 : 2000};
    if (failed) {
      if (self->closed_) tmdbFail(ErrorCode::cancelled, TmdbText::Cancelled);
      if (attempt == 3) tmdbFail(ErrorCode::networkUnavailable, TmdbText::CannotConnect, true);
    } else {
      const int status = answer->status;
      if (status == 401 || status == 403)
        tmdbFail(ErrorCode::authRequired, TmdbText::AuthenticationFailed);
      if (status == 404) tmdbFail(ErrorCode::notFound, TmdbText::NotFound);
      if (status == 200) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // QStringDecoder decodes lazily: the conversion to QString does the work, and hasError is
        // meaningful only afterwards. Stateless makes a sequence cut off at the end count as an
        // error.
        const QString decoded = decoder.decode(answer->body);
        Q_UNUSED(decoded);
        Json json;
        bool parsed = !decoder.hasError();
        if (parsed) {
          std::optional<Json> decodedJson = tryParseJson(answer->body);
          parsed = decodedJson.has_value();
          if (parsed) json = std::move(*decodedJson);
        }
        // A JSON answer of another shape is no network hiccup: asking again gives the same.
        if (!parsed || !json.is_object())
          tmdbFail(ErrorCode::invalidMetadata, TmdbText::InvalidFormat);
        co_return json;
      }
      if (status < 500 && status != 429)
        tmdbFail(ErrorCode::providerError, TmdbText::RequestFailed);
      const bool limited = status == 429;
      const std::optional<qint64> seconds = tmdbRetryAfterSeconds(answer->retryAfter);
      // A Retry-After of 11 gives up on the first attempt, still marked retryable, while 10 is
      // waited out.
      if (attempt == 3 || (seconds && *seconds > 10)) {
        if (limited) tmdbFail(ErrorCode::rateLimited, TmdbText::RateLimited, true);
        tmdbFail(ErrorCode::networkUnavailable, TmdbText::TemporarilyUnavailable, true);
      }
      if (seconds) pause = std::chrono::seconds(std::max<qint64>(1, *seconds));
    }
    QCoro::Task<void> waiting = self->options_.sleep(pause);
    co_await std::move(waiting);
  }
  tmdbFail(ErrorCode::networkUnavailable, TmdbText::CannotConnect, true);
}

}  // namespace cdl
