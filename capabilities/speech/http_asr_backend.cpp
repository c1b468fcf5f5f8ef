/*
 * Has a remote HTTP service recognise the speech as a job. A transcription checks the service's
 * capabilities, resumes a job with the same key or uploads the audio, polls the job until it ends,
 * and converts its result. The requests go through one sending routine, and answers that are not a
 * success become exceptions whose retryable flag steers the retries of upload and polling.
 * Settings and the last capabilities document live in a shared state that the coroutines hold
 * themselves, so they can go on when the backend object is gone.
 */
#include "capabilities/speech/http_asr_backend.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include "core/async/detach.h"

namespace cdl {
namespace {

const QString kHttpAsrJobsPath = QStringLiteral("/v1/transcription-jobs");

// The id is percent-encoded so that it stays one path segment: "a/b" becomes "a%2Fb" and cannot
// address another resource.
QString httpAsrJobPath(const QString& id) {
  return kHttpAsrJobsPath + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString httpAsrText(const Json& object, const char* key) {
  return jsonString(object, key).value_or(QString());
}

// Trimming removes the joining space when the name or the version is missing; with neither the
// result is empty.
QString httpAsrEngine(const Json& document) {
  return (httpAsrText(document, "engine") + QLatin1Char(' ') +
          httpAsrText(document, "engine_version"))
      .trimmed();
}

// The pointer leads into the given document and is valid only as long as that document lives
// unchanged. Null means that the list is missing or does not have the model.
const Json* httpAsrModel(const Json& capabilities, const QString& modelId) {
  auto models = capabilities.find("models");
  if (models == capabilities.end() || !models->is_array()) return nullptr;
  for (const Json& model : *models)
    if (model.is_object() && jsonString(model, "id") == modelId) return &model;
  return nullptr;
}

// No value means the service states no such limit, and the callers then skip their check.
std::optional<qint64> httpAsrLimit(const Json& capabilities, const char* key) {
  auto limits = capabilities.find("limits");
  if (limits == capabilities.end() || !limits->is_object()) return std::nullopt;
  return jsonInt(*limits, key);
}

void httpAsrReport(const AsrTaskContext& context, AsrStage stage,
                   std::optional<int64_t> processed = std::nullopt,
                   std::optional<int64_t> total = std::nullopt) {
  if (context.progress) context.progress(stage, processed, total);
}

}  // namespace

HttpAsrBackend::HttpAsrBackend(AsrBackendConfig config, AsrTokenProvider token,
                               RemoteAsrOptions options)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(config), std::move(token), std::move(options), std::nullopt})) {}

QUrl HttpAsrBackend::uriOf(const AsrBackendConfig& config, const QString& path,
                           const std::optional<Query>& query) {
  QUrl url(config.url.value_or(QString()));
  QString base = url.path(QUrl::FullyEncoded);
  // A path in the configured address is kept as a prefix, with or without its final slash: "/asr/"
  // and "/v1/capabilities" give "/asr/v1/capabilities".
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  // The path may already hold encoded parts such as a job id. Tolerant mode keeps "%2F" as it is,
  // where decoded mode would encode the percent sign again.
  url.setPath(base + path, QUrl::TolerantMode);
  if (query) {
    QByteArray text;
    for (const auto& [name, value] : *query) {
      if (!text.isEmpty()) text += '&';
      // Names and values are encoded one by one, so a "&", "=" or "+" inside a value cannot be
      // read as part of the query's structure.
      text += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(text), QUrl::TolerantMode);
  }
  return url;
}

QUrl HttpAsrBackend::uri(const QString& path, const std::optional<Query>& query) const {
  return uriOf(shared_->config, path, query);
}

// Equal backend, audio checksum, model and language give an equal key, which is how a later run
// finds the job of an earlier one. The file's path and duration are left out, so a moved file
// still matches. Changing the parts or their order cuts the link to jobs already on the service.
QString HttpAsrBackend::keyOf(const AsrBackendConfig& config, const TranscriptionRequest& request) {
  const QString text = config.id + QLatin1Char('|') + request.sha256 + QLatin1Char('|') +
                       config.modelId + QLatin1Char('|') + request.language;
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString HttpAsrBackend::idempotencyKey(const TranscriptionRequest& request) const {
  return keyOf(shared_->config, request);
}

// Turns an answer into the exception to throw; the caller decides that it is a failure. The order
// matters: 503 must be met before the general test for 500 and above, or it would lose the
// service's own code. A 200 whose body is unusable also ends up here and gives "backend_rejected",
// not retryable.
AsrBackendException HttpAsrBackend::fail(int status, const std::optional<Json>& body) {
  std::optional<QString> code;
  if (body) {
    auto error = body->find("error");
    if (error != body->end() && error->is_object()) code = jsonString(*error, "code");
  }
  if (status == 401 || status == 403)
    return AsrBackendException(QStringLiteral("backend_unauthorized"), false);
  if (status == 404) return AsrBackendException(code.value_or(QStringLiteral("not_found")), false);
  if (status == 413) return AsrBackendException(QStringLiteral("upload_too_large"), false);
  if (status == 429 || status == 503)
    return AsrBackendException(code.value_or(QStringLiteral("backend_busy")), true);
  if (status >= 500) return AsrBackendException(QStringLiteral("backend_error"), true);
  return AsrBackendException(code.value_or(QStringLiteral("backend_rejected")), false);
}

QCoro::Task<HttpAsrBackend::Answer> HttpAsrBackend::send(QByteArray method, QString path,
                                                         SendOptions options) {
  QCoro::Task<Answer> sending = sendIn(shared_, method, path, options);
  Answer answer = co_await std::move(sending);
  co_return answer;
}

// Sends one request and reads its whole answer. An HTTP error status is returned and not thrown,
// so each caller judges for itself which statuses it accepts.
QCoro::Task<HttpAsrBackend::Answer> HttpAsrBackend::sendIn(std::shared_ptr<Shared> shared,
                                                           QByteArray method, QString path,
                                                           SendOptions options) {
  std::optional<QString> token;
  // The token is asked for again with every request, so a changed one takes effect within a
  // running job. An empty token sends no authorization header.
  if (shared->token) {
    QCoro::Task<std::optional<QString>> reading = shared->token();
    token = co_await std::move(reading);
  }
  RemoteAsrCall call;
  call.method = method;
  call.url = uriOf(shared->config, path, options.query);
  call.plainHttpAllowed = shared->config.allowInsecureHttp;
  call.cancel = options.abortOn;
  if (token && !token->isEmpty())
    call.headers.append({QByteArrayLiteral("authorization"), "Bearer " + token->toUtf8()});
  for (const QPair<QByteArray, QByteArray>& extra : options.headers) {
    // A header given by the caller replaces one of the same name, compared without regard to case,
    // so "Authorization" would take the place of "authorization" and not be sent beside it.
    call.headers.removeIf([&extra](const QPair<QByteArray, QByteArray>& header) {
      return header.first.compare(extra.first, Qt::CaseInsensitive) == 0;
    });
    call.headers.append(extra);
  }
  if (options.body) {
    call.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("audio/wav")});
    RemoteAsrUpload upload;
    upload.file = *options.body;
    upload.fileBytes = QFileInfo(*options.body).size();
    upload.onSent = options.onSent;
    call.upload = upload;
    // Uploads get ten minutes for sending and for the response; requests without a body keep the
    // call's own limits.
    call.uploadLimit = std::chrono::seconds(600);
    call.responseLimit = std::chrono::seconds(600);
  }
  RemoteAsrExchange exchange;
  QCoro::Task<void> opening = exchange.open(call);
  co_await std::move(opening);
  QCoro::Task<QByteArray> reading =
      exchange.readBody(kMaxAnswerBytes, std::chrono::seconds(20), std::chrono::seconds(20));
  const QByteArray text = co_await std::move(reading);
  Answer answer;
  answer.status = exchange.status();
  if (!text.isEmpty()) {
    std::optional<Json> parsed = tryParseJson(text);
    // A body that is not a JSON object is dropped while the status stays. Callers that need a
    // document therefore test both.
    if (parsed && parsed->is_object()) answer.body = std::move(*parsed);
  }
  co_return answer;
}

QCoro::Task<Json> HttpAsrBackend::capabilities() {
  QCoro::Task<Json> fetching = capabilitiesIn(shared_);
  Json document = co_await std::move(fetching);
  co_return document;
}

QCoro::Task<Json> HttpAsrBackend::capabilitiesIn(std::shared_ptr<Shared> shared) {
  QCoro::Task<Answer> sending = sendIn(shared, "GET", QStringLiteral("/v1/capabilities"), {});
  Answer answer = co_await std::move(sending);
  if (answer.status != 200 || !answer.body) throw fail(answer.status, answer.body);
  // Each successful fetch replaces the remembered document; a failed one throws before this and
  // leaves the earlier document in place.
  shared->capabilities = answer.body;
  Json document = *answer.body;
  co_return document;
}

// Asks the service anew each time, and so also refreshes the limits later transcriptions use. A
// backend failure becomes the reason in the status and is not thrown.
QCoro::Task<AsrBackendStatus> HttpAsrBackend::status() {
  std::shared_ptr<Shared> shared = shared_;
  AsrBackendStatus status;
  status.modelId = shared->config.modelId;
  QCoro::Task<Json> fetching = capabilitiesIn(shared);
  Json document;
  std::optional<QString> failure;
  try {
    document = co_await std::move(fetching);
  } catch (const AsrBackendException& e) {
    failure = e.code();
  }
  if (failure) {
    status.reason = failure;
    co_return status;
  }
  const Json* model = httpAsrModel(document, shared->config.modelId);
  status.available = model != nullptr;
  if (!model) status.reason = QStringLiteral("model_not_on_service");
  if (model) status.modelRevision = jsonString(*model, "revision");
  status.engine = httpAsrEngine(document);
  co_return status;
}

QCoro::Task<bool> HttpAsrBackend::cancelRemote(QString jobId) {
  QCoro::Task<bool> cancelling = cancelIn(shared_, jobId);
  const bool done = co_await std::move(cancelling);
  co_return done;
}

// A 404 counts as done, since a job the service no longer knows has nothing left to cancel. Other
// statuses give false, while a request that fails altogether throws.
QCoro::Task<bool> HttpAsrBackend::cancelIn(std::shared_ptr<Shared> shared, QString jobId) {
  QCoro::Task<Answer> sending = sendIn(shared, "POST", httpAsrJobPath(jobId) + "/cancel", {});
  const Answer answer = co_await std::move(sending);
  const bool done = answer.status == 200 || answer.status == 202 || answer.status == 404;
  co_return done;
}

// Drops the yes or no of the cancel request, for a caller that runs it detached and has no use for
// the answer.
QCoro::Task<void> HttpAsrBackend::cancelQuietly(std::shared_ptr<Shared> shared, QString jobId) {
  QCoro::Task<bool> cancelling = cancelIn(shared, jobId);
  co_await std::move(cancelling);
}

// Unlike cancelling, a service that cannot be reached gives false here and no exception. A job
// already gone counts as deleted.
QCoro::Task<bool> HttpAsrBackend::deleteRemote(QString jobId) {
  QCoro::Task<Answer> sending = sendIn(shared_, "DELETE", httpAsrJobPath(jobId), {});
  Answer answer;
  bool reached = true;
  try {
    answer = co_await std::move(sending);
  } catch (const AsrBackendException&) {
    reached = false;
  }
  const bool gone = reached && (answer.status == 204 || answer.status == 404);
  co_return gone;
}

// No job is a normal outcome: a 404, a missing list and an empty list all return nothing. If there
// are several jobs the first is taken.
QCoro::Task<std::optional<Json>> HttpAsrBackend::findByKey(std::shared_ptr<Shared> shared,
                                                           QString key) {
  SendOptions options;
  options.query = Query{{QStringLiteral("idempotency_key"), key}};
  QCoro::Task<Answer> sending = sendIn(shared, "GET", kHttpAsrJobsPath, options);
  const Answer answer = co_await std::move(sending);
  std::optional<Json> job;
  if (answer.status == 404) co_return job;
  if (answer.status != 200 || !answer.body) throw fail(answer.status, answer.body);
  auto jobs = answer.body->find("jobs");
  if (jobs != answer.body->end() && jobs->is_array() && !jobs->empty()) job = jobs->front();
  co_return job;
}

// Returns the job to follow, either one found by its key or a newly uploaded one. Failures of the
// lookup leave at once; failures of the upload are retried if their flag allows it.
QCoro::Task<Json> HttpAsrBackend::create(std::shared_ptr<Shared> shared,
                                         TranscriptionRequest request, QString key,
                                         AsrTaskContext context) {
  const qint64 size = QFileInfo(request.wavPath).size();
  if (shared->capabilities) {
    const std::optional<qint64> most = httpAsrLimit(*shared->capabilities, "max_upload_bytes");
    // The size is checked before any byte is sent. A file of exactly the limit passes, and without
    // a remembered document or a stated limit the service decides.
    if (most && size > *most) throw AsrBackendException(QStringLiteral("upload_too_large"), false);
  }
  std::chrono::milliseconds delay(1000);
  int failed = 0;
  while (!context.cancel->isCancelled()) {
    // The lookup is repeated before every attempt, because an upload that failed on this side may
    // still have created the job. Without it a retry could send the whole file again for nothing.
    QCoro::Task<std::optional<Json>> finding = findByKey(shared, key);
    std::optional<Json> found = co_await std::move(finding);
    if (found && found->is_object()) {
      const QString status = httpAsrText(*found, "status");
      // Jobs that are waiting, running or finished are resumed. A cancelled or failed one would
      // never give a result, so the audio is uploaded anew under the same key.
      if (status != QLatin1String("cancelled") && status != QLatin1String("failed")) {
        Json resumed = *found;
        co_return resumed;
      }
    }
    // Reported for each attempt, so the progress goes back to 0 when an upload is repeated.
    httpAsrReport(context, AsrStage::uploading, 0, size);
    SendOptions options;
    options.body = request.wavPath;
    options.query = Query{{QStringLiteral("model"), shared->config.modelId},
                          {QStringLiteral("language"), request.language}};
    options.headers = {{"Idempotency-Key", key.toUtf8()},
                       {"X-Content-SHA256", request.sha256.toUtf8()}};
    const auto progress = context.progress;
    options.onSent = [progress, size](qint64 sent) {
      if (progress) progress(AsrStage::uploading, sent, size);
    };
    // Cancelling ends the upload itself, so a large file does not have to be sent to its end
    // first.
    options.abortOn = context.cancel;
    QCoro::Task<Answer> sending = sendIn(shared, "POST", kHttpAsrJobsPath, options);
    std::optional<AsrBackendException> failure;
    Answer answer;
    try {
      answer = co_await std::move(sending);
    } catch (const AsrBackendException& e) {
      failure = e;
    }
    if (!failure) {
      if ((answer.status == 202 || answer.status == 200) && answer.body) {
        Json job = *answer.body;
        co_return job;
      }
      failure = fail(answer.status, answer.body);
    }
    // At most three uploads: the first failure waits 1 s, the second 2 s, and the third is thrown.
    // One that is not retryable is thrown straight away.
    if (!failure->retryable() || failed >= 2) throw *failure;
    QCoro::Task<void> waiting = remoteAsrWait(shared->options, delay, nullptr);
    co_await std::move(waiting);
    delay *= 2;
    ++failed;
  }
  // The loop ends without a return or another exception only when the token was cancelled.
  throw AsrBackendException(QStringLiteral("cancelled"), false);
}

QCoro::Task<TranscriptResult> HttpAsrBackend::transcribe(TranscriptionRequest request,
                                                         AsrTaskContext context) {
  QCoro::Task<TranscriptResult> running = transcribeIn(shared_, request, context);
  TranscriptResult result = co_await std::move(running);
  co_return result;
}

QCoro::Task<TranscriptResult> HttpAsrBackend::transcribeIn(std::shared_ptr<Shared> shared,
                                                           TranscriptionRequest request,
                                                           AsrTaskContext context) {
  // A missing token is replaced by one of our own, so the code below can use it without asking.
  if (!context.cancel) context.cancel = std::make_shared<AsrCancelToken>();
  // Must stay ahead of every request, so that nothing goes to the service before consent has been
  // checked.
  requireUploadConsent(shared->config);
  if (!shared->capabilities) {
    QCoro::Task<Json> fetching = capabilitiesIn(shared);
    co_await std::move(fetching);
  }
  // A copy, because a status call running at the same time may replace the shared document.
  const Json capabilities = *shared->capabilities;
  if (!httpAsrModel(capabilities, shared->config.modelId))
    throw AsrBackendException(QStringLiteral("model_not_on_service"), false);
  const std::optional<qint64> longest = httpAsrLimit(capabilities, "max_audio_ms");
  // Audio of exactly the longest duration is accepted, and no stated limit means no check.
  if (longest && *longest < request.durationMs)
    throw AsrBackendException(QStringLiteral("audio_too_long"), false);

  const QString key = keyOf(shared->config, request);
  QCoro::Task<Json> creating = create(shared, request, key, context);
  Json job = co_await std::move(creating);
  const std::optional<QString> jobId = jsonString(job, "id");
  // Without an id the job can be neither polled nor cancelled, so the answer is useless even if
  // its status was good.
  if (!jobId || jobId->isEmpty())
    throw AsrBackendException(QStringLiteral("result_invalid"), false);
  // The id is handed over before the first poll, so the caller has it even if this run ends early.
  if (context.remoteJobId) context.remoteJobId(*jobId);

  // The cancel request goes once, and only while this run follows the job.
  auto following = std::make_shared<bool>(true);
  {
    const std::shared_ptr<Shared> keep = shared;
    const QString id = *jobId;
    // The callback may outlive this coroutine, so it holds the shared state, the id and the flag
    // itself and nothing from the coroutine's frame.
    context.cancel->onCancel([keep, id, following] {
      if (!*following) return;
      *following = false;
      detach(cancelQuietly(keep, id), QStringLiteral("Cancelling a remote speech job"));
    });
  }
  // The destructor clears the flag on every way out, exceptions included. A token cancelled after
  // the result has arrived then sends no request for the finished job.
  struct StopFollowing {
    std::shared_ptr<bool> flag;
    ~StopFollowing() { *flag = false; }
  } stopFollowing{following};

  std::chrono::milliseconds delay(1000);
  int failures = 0;
  // Each round acts on the last known state and polls afterwards, so a resumed job that has
  // already succeeded goes straight to its result without a wait.
  while (!context.cancel->isCancelled()) {
    const QString state = httpAsrText(job, "status");
    if (state == QLatin1String("succeeded")) {
      QCoro::Task<Answer> fetching = sendIn(shared, "GET", httpAsrJobPath(*jobId) + "/result", {});
      const Answer answer = co_await std::move(fetching);
      // The token may have been cancelled while the result was on its way; the result is then
      // dropped and the run ends as cancelled.
      if (context.cancel->isCancelled()) break;
      if (answer.status != 200 || !answer.body) throw fail(answer.status, answer.body);
      const Json& document = *answer.body;
      // The transcript's times are taken over as they are, so a document that counts in anything
      // but the audio's milliseconds is refused.
      if (jsonString(document, "timebase") != QStringLiteral("audio_ms"))
        throw AsrBackendException(QStringLiteral("result_invalid"), false);
      TranscriptResult result;
      result.transcript = RawTranscript::fromJson(document);
      result.backend = QStringLiteral("http");
      result.modelId = jsonString(document, "model_id").value_or(shared->config.modelId);
      result.modelRevision = httpAsrText(document, "model_revision");
      result.engine = httpAsrEngine(document);
      result.remoteJobId = jobId;
      co_return result;
    }
    if (state == QLatin1String("failed")) {
      std::optional<QString> code;
      auto error = job.find("error");
      if (error != job.end() && error->is_object()) code = jsonString(*error, "code");
      // Retryable because a new run does not resume a failed job but uploads the audio for a fresh
      // one.
      throw AsrBackendException(code.value_or(QStringLiteral("recognition_failed")), true);
    }
    if (state == QLatin1String("cancelled")) break;
    if (state == QLatin1String("queued")) {
      httpAsrReport(context, AsrStage::queued);
    } else {
      // A status not named above is treated as running, so an unknown or missing one keeps the
      // polling going. Missing numbers read as 0 done out of the request's duration.
      httpAsrReport(context, AsrStage::transcribing, jsonInt(job, "processed_ms").value_or(0),
                    jsonInt(job, "audio_ms").value_or(request.durationMs));
    }
    QCoro::Task<void> waiting = remoteAsrWait(shared->options, delay, nullptr);
    co_await std::move(waiting);
    // The waits grow as 1, 2, 4 and 8 s and then stay at 8 s. A good answer does not shorten them
    // again.
    if (delay < std::chrono::seconds(8)) delay *= 2;

    QCoro::Task<Answer> polling = sendIn(shared, "GET", httpAsrJobPath(*jobId), {});
    std::optional<AsrBackendException> failure;
    Answer answer;
    try {
      answer = co_await std::move(polling);
    } catch (const AsrBackendException& e) {
      failure = e;
    }
    if (!failure && answer.status == 200 && answer.body) {
      // A good answer clears the count, so only failures in a row add up.
      job = *answer.body;
      failures = 0;
      continue;
    }
    if (!failure) failure = fail(answer.status, answer.body);
    // Five retryable failures in a row are tolerated and the sixth is thrown. In between, the loop
    // goes on with the last good job document and reports its state again. A failure that is not
    // retryable ends the run at once.
    if (!failure->retryable() || ++failures > 5) throw *failure;
  }
  // Reached when the token was cancelled or when the service itself reports the job as cancelled;
  // the caller sees the same code for both.
  throw AsrBackendException(QStringLiteral("cancelled"), false);
}

}  // namespace cdl
