/*
 * Fetches one file from an external service over HTTP in chunks, resuming after broken
 * connections. fileUri builds the address, a HEAD request yields the length, etag and name, and
 * the stream from read issues GET requests, each starting at the byte position reached so far. The
 * caller carries the length and etag from metadata to read, where each answer is checked against
 * them. The download object, its streams and running coroutines share one state holding the
 * client, the cancel flag and the current pause, so cancelling or destroying the object stops them
 * all.
 */
#include "capabilities/assistant/external/external_file_download.h"

#include <QPromise>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <exception>
#include <stdexcept>

#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/assistant/tool_registry.h"
#include "core/async/await_future.h"
#include "core/capabilities/plugin_exception.h"
#include "data/net/http_client.h"
#include "data/sources/common/source_writes.h"

namespace cdl::assistant {

namespace {

constexpr qint64 kDownloadReadAhead = 2 * 1024 * 1024;  // what Qt may hold ahead of the consumer

[[noreturn]] void downloadFails(const char* code) { throw ToolFailure(QString::fromLatin1(code)); }

// A tool or source-model failure ends a read at once; anything else is a failed attempt.
bool downloadFailureIsFinal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ToolFailure&) {
    return true;
  } catch (const PluginException&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A header the response repeats where one value is expected (Qt joins repeats with ", ").
bool downloadHeaderRepeated(const net::HttpReply& reply, const QByteArray& name) {
  int seen = 0;
  for (const auto& [key, value] : reply.reply()->rawHeaderPairs())
    if (key.compare(name, Qt::CaseInsensitive) == 0) ++seen;
  return seen > 1 || (name != "etag" && reply.header(name).contains(','));
}

}  // namespace

// Held by shared_ptr in the download object, each stream and each running coroutine, so it stays
// valid when the download object is destroyed during a request.
struct ExternalFileDownload::State {
  QUrl file;
  QString token;
  TaskCheck check;
  Options options;
  std::unique_ptr<net::HttpClient> client;
  bool cancelled = false;
  std::shared_ptr<QPromise<void>> pause;

  void stopIfCancelled() const {
    if (cancelled) downloadFails("cancelled");
    if (check) check();
  }
  void cancel() {
    if (cancelled) return;
    // The flag is set before the client closes, so code woken by the broken request already sees
    // the cancellation. The pause is emptied before finish, because finish can resume the waiting
    // stream.
    cancelled = true;
    client->close();
    if (pause) {
      std::shared_ptr<QPromise<void>> waiting = std::exchange(pause, nullptr);
      waiting->finish();
    }
  }
};

namespace {

using DownloadState = ExternalFileDownload::State;

QCoro::Task<std::unique_ptr<net::HttpReply>> openDownloadRequest(std::shared_ptr<DownloadState> state,
                                                                 QByteArray method, qint64 offset,
                                                                 QString etag) {
  state->stopIfCancelled();
  // Offsets and lengths count bytes of the file itself, so the request asks for an uncompressed
  // body.
  net::HttpHeaders headers{{"authorization", "Bearer " + state->token.toUtf8()},
                           {"accept-encoding", "identity"}};
  // With offset 400 this asks for "bytes=400-". If-Range makes a server whose etag has changed
  // send the whole file with status 200, which checkAnswer then refuses.
  if (offset > 0) {
    headers.append({"range", "bytes=" + QByteArray::number(offset) + "-"});
    headers.append({"if-range", etag.toUtf8()});
  }
  const std::optional<QByteArray> noBody;
  const QString service = QStringLiteral("External file");
  // Headers are timed by send (an HttpTimeout, which a read retries); bodies by each chunk.
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      state->client->send(method, state->file, headers, noBody, state->options.headerTimeout, service,
                          {}, 0, {}, method == "GET" ? kDownloadReadAhead : 0);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  const int status = reply->status();
  if (status >= 300 && status < 400) {
    reply->abort();
    downloadFails("external_redirect_rejected");
  }
  if (status == 401 || status == 403) {
    reply->abort();
    downloadFails("external_read_permission_required");
  }
  // A ToolFailure is final, so a 503 ends the read as "external_file_http_503" without another
  // attempt.
  if (status != 200 && status != 206) {
    reply->abort();
    throw ToolFailure(QStringLiteral("external_file_http_") + QString::number(status));
  }
  co_return reply;
}

// The pause between attempts, ended early by cancel.
QCoro::Task<void> pauseDownload(std::shared_ptr<DownloadState> state) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  state->pause = promise;
  std::weak_ptr<QPromise<void>> weak = promise;
  std::weak_ptr<DownloadState> owner = state;
  // The timer holds weak pointers, so it keeps neither the state nor the promise alive. The
  // comparison stops a timer left over from a pause that cancel ended from finishing its promise
  // twice.
  QTimer::singleShot(state->options.retryPause, [weak, owner] {
    std::shared_ptr<QPromise<void>> waiting = weak.lock();
    std::shared_ptr<DownloadState> live = owner.lock();
    if (!waiting || !live || live->pause != waiting) return;
    live->pause.reset();
    waiting->finish();
  });
  QFuture<void> ended = promise->future();
  FutureSettled settled(ended);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
}

// Delivers the bytes from offset up to length in order. position_ moves only when a chunk is
// accepted, so a retry after a fault neither repeats nor drops bytes.
class DownloadByteStream : public SourceByteStream {
 public:
  DownloadByteStream(std::shared_ptr<DownloadState> state, qint64 length, QString etag,
                     qint64 offset)
      : state_(std::move(state)), length_(length), etag_(std::move(etag)), position_(offset) {}

  QCoro::Task<std::optional<QByteArray>> next() override {
    while (true) {
      // The expected length decides the end, not the server. An empty file, or an offset equal to
      // the length, ends without a request.
      if (position_ >= length_) {
        reply_.reset();
        co_return std::nullopt;
      }
      QCoro::Task<QByteArray> attempting = attempt();
      // The failure is stored because co_await is not allowed in a catch block, and the pause
      // below has to be awaited.
      std::exception_ptr failure;
      QByteArray chunk;
      try {
        chunk = co_await std::move(attempting);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) co_return chunk;
      reply_.reset();
      if (downloadFailureIsFinal(failure)) std::rethrow_exception(failure);
      // Closing the client can look like a network fault, so cancellation is tested before the
      // failure is counted.
      state_->stopIfCancelled();
      // Counts failures in a row, since each accepted chunk resets the count: with maxFailures 3,
      // the fourth gives up.
      if (++failures_ > state_->options.maxFailures) downloadFails("external_network_unavailable");
      QCoro::Task<void> pausing = pauseDownload(state_);
      co_await std::move(pausing);
    }
  }

  void cancel() override { reply_.reset(); }

 private:
  // One non-empty chunk from the open answer, opening and checking one first when needed.
  QCoro::Task<QByteArray> attempt() {
    state_->stopIfCancelled();
    if (!reply_) {
      QCoro::Task<std::unique_ptr<net::HttpReply>> opening =
          openDownloadRequest(state_, "GET", position_, etag_);
      reply_ = co_await std::move(opening);
      checkAnswer();
    }
    while (true) {
      QCoro::Task<std::optional<QByteArray>> reading = reply_->next(state_->options.chunkTimeout);
      std::optional<QByteArray> chunk = co_await std::move(reading);
      // attempt runs only while bytes are still due, so an end of body here is early; the plain
      // exception makes next reopen at position_.
      if (!chunk) throw std::runtime_error("Incomplete download");
      if (chunk->isEmpty()) continue;
      state_->stopIfCancelled();
      if (position_ + chunk->size() > length_) downloadFails("external_file_length_mismatch");
      position_ += chunk->size();
      failures_ = 0;
      QByteArray piece = std::move(*chunk);
      co_return piece;
    }
  }

  // Accepts an answer only if it continues exactly the file that was described. With length 1000
  // and position 400 it must be a 206 with content-length 600 and content-range "bytes
  // 400-999/1000"; at position 0 it must be a plain 200.
  void checkAnswer() {
    for (const QByteArray& name : {QByteArray("etag"), QByteArray("content-length"),
                                  QByteArray("content-range")})
      if (downloadHeaderRepeated(*reply_, name))
        throw std::runtime_error("A response header was repeated");
    const QByteArray expectedRange = "bytes " + QByteArray::number(position_) + "-" +
                                     QByteArray::number(length_ - 1) + "/" +
                                     QByteArray::number(length_);
    bool lengthKnown = false;
    const qint64 bodyLength = reply_->header("content-length").trimmed().toLongLong(&lengthKnown);
    const bool matches =
        reply_->header("content-encoding").isEmpty() &&
        QString::fromUtf8(reply_->header("etag")) == etag_ && lengthKnown &&
        bodyLength == length_ - position_ &&
        (position_ == 0 ? reply_->status() == 200
                        : reply_->status() == 206 && reply_->header("content-range") == expectedRange);
    if (!matches) {
      // Chunks already delivered may belong to another version of the file, so the shared state is
      // cancelled and later reads through it fail too.
      reply_.reset();
      state_->cancel();
      downloadFails("external_file_changed_or_range_unsupported");
    }
  }

  std::shared_ptr<DownloadState> state_;
  qint64 length_;
  QString etag_;
  qint64 position_;
  int failures_ = 0;
  std::unique_ptr<net::HttpReply> reply_;
};

QString decodedDownloadName(const QString& encoded) {
  const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toLatin1());
  // fromPercentEncoding does not report malformed escapes, so the text is matched separately:
  // "a%20b" passes, "100%" is rejected.
  if (encoded.contains(QLatin1Char('%')) &&
      !QRegularExpression(QStringLiteral("^([^%]|%[0-9A-Fa-f]{2})*$")).match(encoded).hasMatch())
    throw std::runtime_error("Malformed percent-encoding in the file name");
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString name = utf8.decode(bytes);
  if (utf8.hasError()) throw std::runtime_error("The file name is not UTF-8");
  return name;
}

}  // namespace

ExternalFileDownload::ExternalFileDownload(QUrl file, QString token, TaskCheck check,
                                           Options options)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->token = std::move(token);
  state_->check = std::move(check);
  state_->options = options;
  net::HttpClientOptions http;
  http.connectTimeout = options.connectTimeout;
  state_->client = std::make_unique<net::HttpClient>(http);
}

ExternalFileDownload::~ExternalFileDownload() { state_->cancel(); }

QUrl ExternalFileDownload::fileUri(const ExternalService& service, const QString& jobId,
                                   qint64 fileIndex) {
  static const QRegularExpression job(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  const QUrl base(service.baseUrl, QUrl::StrictMode);
  const QUrl endpoint(service.endpoint, QUrl::StrictMode);
  const QString scheme = base.scheme().toLower();
  // The base must share the endpoint's scheme, host and port. A missing port compares as -1, so an
  // address that writes out :443 does not match one that leaves it off.
  const bool safe = base.isValid() && endpoint.isValid() &&
                    (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
                    !base.host().isEmpty() && base.userInfo().isEmpty() && !base.hasQuery() &&
                    !base.hasFragment() && endpoint.scheme().toLower() == scheme &&
                    endpoint.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
                    endpoint.port(-1) == base.port(-1) && job.match(jobId).hasMatch() &&
                    fileIndex >= 0;
  if (!safe) downloadFails("external_address_rejected");
  // Trailing slashes go first, so a base path of "/api/" or "/api" gives "/api/files/job1/0"
  // alike.
  QString path = base.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  QUrl file = base;
  file.setPath(path + QStringLiteral("/files/") + jobId + QLatin1Char('/') +
               QString::number(fileIndex));
  return file;
}

// Sends a single HEAD without the retries that next has, so a timeout or lost connection goes
// straight to the caller.
QCoro::Task<ExternalFileMetadata> ExternalFileDownload::metadata() {
  std::shared_ptr<State> state = state_;
  const QString noTag;
  QCoro::Task<std::unique_ptr<net::HttpReply>> opening = openDownloadRequest(state, "HEAD", 0, noTag);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(opening);
  static const QRegularExpression filename(QStringLiteral("filename\\*=UTF-8''([^;]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
  bool lengthKnown = false;
  const QByteArray lengthText = reply->header("content-length").trimmed();
  const qint64 length = lengthText.toLongLong(&lengthKnown);
  const QString etag = QString::fromUtf8(reply->header("etag"));
  const QRegularExpressionMatch name =
      filename.match(QString::fromUtf8(reply->header("content-disposition")));
  const bool encoded = !reply->header("content-encoding").isEmpty();
  // A HEAD answer has no body to drain.
  reply->abort();
  // An etag starting with W/ is weak and cannot be used with If-Range, so resuming would not work.
  // A length of zero is accepted.
  if (encoded || !lengthKnown || length < 0 || etag.isEmpty() ||
      etag.startsWith(QLatin1String("W/")) || !name.hasMatch())
    downloadFails("external_file_metadata_invalid");
  ExternalFileMetadata found;
  found.etag = etag;
  found.length = length;
  found.name = decodedDownloadName(name.captured(1));
  // The check comes after decoding because an escape such as %2F becomes a slash only then.
  sources::validateWriteName(found.name);
  co_return found;
}

// Sends nothing until the first next; an offset above 0 resumes a partly read file.
std::shared_ptr<SourceByteStream> ExternalFileDownload::read(qint64 length, QString etag,
                                                             qint64 offset) {
  return std::make_shared<DownloadByteStream>(state_, length, std::move(etag), offset);
}

void ExternalFileDownload::cancel() { state_->cancel(); }

bool ExternalFileDownload::cancelled() const { return state_->cancelled; }

}  // namespace cdl::assistant
