/*
 * Turns a transcription request into a multipart POST and the JSON answer into a timed transcript.
 * transcribe passes the shared settings to transcribeIn, which checks consent and length and then
 * loops: sendIn runs one attempt and sorts its exceptions, while attempt builds the form, sends it
 * and yields either a result or a wait. Only a 429 with an acceptable wait leads to another round;
 * other failures leave as exceptions with a code and a retryable flag. The cancel token in the
 * context is shared by all steps, and transcribeIn fills it in first because the later steps
 * dereference it unchecked.
 */
#include "capabilities/speech/openai_asr_backend.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/util/json.h"

namespace cdl {
namespace {

const QString kOpenAiModelRevision = QStringLiteral("openai-segments-v1");
const QString kOpenAiEngine = QStringLiteral("OpenAI-compatible ASR");

AsrBackendException openAiInvalid() {
  return AsrBackendException(QStringLiteral("result_invalid"), false);
}

void openAiReport(const AsrTaskContext& context, AsrStage stage,
                  std::optional<int64_t> processed = std::nullopt,
                  std::optional<int64_t> total = std::nullopt) {
  if (context.progress) context.progress(stage, processed, total);
}

// Each part ends in CRLF, so when parts are joined the next "--boundary" starts on a line of its
// own.
QByteArray openAiField(const QByteArray& boundary, const char* name, const QByteArray& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

// Seconds to wait for a 429, or none when more than 120 were asked for.
std::optional<int> openAiRetryAfter(const QByteArray& header) {
  const QByteArray text = header.trimmed();
  bool numeric = !text.isEmpty();
  // A leading minus is let through so that "-5" counts as a number and becomes a one second wait,
  // while "soon" or an HTTP date falls back to 60.
  for (qsizetype i = 0; i < text.size(); ++i)
    if (!(std::isdigit(static_cast<unsigned char>(text[i])) || (i == 0 && text[i] == '-')))
      numeric = false;
  // A lone minus passes the loop above although it has no digits.
  if (text == "-") numeric = false;
  qint64 seconds = 60;
  if (numeric) {
    const bool negative = text.startsWith('-');
    const QByteArray digits = negative ? text.mid(1) : text;
    // Past six digits it is far over the limit either way.
    const qint64 magnitude = digits.size() > 6 ? 1'000'000 : digits.toLongLong();
    seconds = negative ? -magnitude : magnitude;
  }
  // 120 is still waited; 121 gives no value, which attempt reports as "platform_quota_exceeded".
  if (seconds > 120) return std::nullopt;
  // Zero and negative values are raised to 1, so a retry never follows without a pause.
  return int(std::max<qint64>(seconds, 1));
}

// The answer of status 200 as one window of segments; throws "result_invalid".
RawTranscript openAiTranscript(const QByteArray& body, const TranscriptionRequest& request) {
  std::optional<Json> parsed = tryParseJson(body);
  if (!parsed || !parsed->is_object()) throw openAiInvalid();
  const Json& answer = *parsed;
  // The top-level text must be present, but its content is not used: the transcript is built from
  // the segments alone.
  auto text = answer.find("text");
  auto segments = answer.find("segments");
  if (text == answer.end() || !text->is_string() || segments == answer.end() ||
      !segments->is_array())
    throw openAiInvalid();
  RawWindow window;
  window.offsetMs = 0;
  window.durationMs = request.durationMs;
  const double duration = double(request.durationMs);
  for (const Json& segment : *segments) {
    if (!segment.is_object()) throw openAiInvalid();
    auto start = segment.find("start");
    auto end = segment.find("end");
    auto words = segment.find("text");
    if (start == segment.end() || end == segment.end() || !start->is_number() ||
        !end->is_number() || words == segment.end() || !words->is_string())
      throw openAiInvalid();
    const double startS = start->get<double>();
    const double endS = end->get<double>();
    // The finite check has to be explicit because comparisons with NaN are false and would let it
    // pass. A start equal to its end is accepted.
    if (!std::isfinite(startS) || !std::isfinite(endS) || startS < 0 || startS > endS)
      throw openAiInvalid();
    // Allows one second of slack: with 10000 ms of audio a start of 11.0 passes and 11.001 is
    // refused.
    if (startS * 1000 > duration + 1000) throw openAiInvalid();
    RawSegment out;
    out.startMs = std::llround(startS * 1000);
    const double endMs = endS * 1000;
    // The comparison happens in floating point before rounding, so a huge end never reaches
    // llround, whose result is unspecified when out of range. With 10000 ms of audio, 12.0 becomes
    // 10000 and 1.2504 becomes 1250.
    out.endMs = endMs >= duration ? request.durationMs
                                  : std::clamp<int64_t>(std::llround(endMs), 0, request.durationMs);
    auto noSpeech = segment.find("no_speech_prob");
    // A missing or null probability leaves the field's default; a value of another type rejects
    // the whole answer.
    if (noSpeech != segment.end() && !noSpeech->is_null()) {
      if (!noSpeech->is_number()) throw openAiInvalid();
      out.noSpeechProb = noSpeech->get<double>();
    }
    out.text = QString::fromStdString(words->get<std::string>());
    window.segments.push_back(std::move(out));
  }
  RawTranscript transcript;
  // The language named by the service wins; without one the requested value is kept, which may be
  // "auto".
  transcript.language = jsonString(answer, "language").value_or(request.language);
  transcript.audioMs = request.durationMs;
  transcript.windowMs = request.durationMs;
  transcript.overlapMs = 0;
  transcript.windows.push_back(std::move(window));
  return transcript;
}

// Called for a status that is neither 200 nor 429. Retryable depends on the number alone, so 500
// and 503 may be tried again, while 302 or 202 ends as a final "backend_error".
AsrBackendException openAiStatusFailure(int status) {
  const bool retryable = status >= 500;
  if (status == 400 || status == 422)
    return AsrBackendException(QStringLiteral("backend_rejected"), retryable);
  if (status == 401 || status == 403)
    return AsrBackendException(QStringLiteral("backend_unauthorized"), retryable);
  if (status == 413) return AsrBackendException(QStringLiteral("upload_too_large"), retryable);
  if (status == 503) return AsrBackendException(QStringLiteral("backend_unavailable"), retryable);
  return AsrBackendException(QStringLiteral("backend_error"), retryable);
}

}  // namespace

OpenAiAsrBackend::OpenAiAsrBackend(AsrBackendConfig config, AsrTokenProvider token,
                                   RemoteAsrOptions options)
    : shared_(std::make_shared<Shared>()) {
  // The platform's own service takes no token of ours, whatever the maker passed.
  if (config.kind == QLatin1String("platform")) token = nullptr;
  // The move has to come after the kind check above, which still reads config.
  shared_->config = std::move(config);
  shared_->token = std::move(token);
  shared_->options = std::move(options);
}

// A platform URL is used unchanged. For the others trailing slashes are dropped before the path is
// added, so a base ending in "/v1/" and one ending in "/v1" give the same endpoint.
QUrl OpenAiAsrBackend::endpointOf(const AsrBackendConfig& config) {
  QString url = config.url.value_or(QString());
  if (config.kind == QLatin1String("platform")) return QUrl(url);
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return QUrl(url + QStringLiteral("/audio/transcriptions"));
}

QUrl OpenAiAsrBackend::endpoint() const { return endpointOf(shared_->config); }

QCoro::Task<AsrBackendStatus> OpenAiAsrBackend::status() {
  AsrBackendStatus status;
  status.available = true;
  status.modelId = shared_->config.modelId;
  status.modelRevision = kOpenAiModelRevision;
  status.engine = kOpenAiEngine;
  co_return status;
}

// Reads shared_ before its first suspension and gives transcribeIn its own reference, so the
// settings last as long as the running task even if this object goes away first.
QCoro::Task<TranscriptResult> OpenAiAsrBackend::transcribe(TranscriptionRequest request,
                                                           AsrTaskContext context) {
  QCoro::Task<TranscriptResult> running = transcribeIn(shared_, request, context);
  TranscriptResult result = co_await std::move(running);
  co_return result;
}

QCoro::Task<TranscriptResult> OpenAiAsrBackend::transcribeIn(std::shared_ptr<Shared> shared,
                                                             TranscriptionRequest request,
                                                             AsrTaskContext context) {
  // From here on cancel is non-null, which sendIn and attempt rely on.
  if (!context.cancel) context.cancel = std::make_shared<AsrCancelToken>();
  // Consent and length are checked before the loop, so a refused request reads no token and opens
  // no connection.
  requireUploadConsent(shared->config);
  if (request.durationMs > kMaxAudioMs)
    throw AsrBackendException(QStringLiteral("audio_too_long"), false);
  // Counts finished waits. With three 429s in a row there are two waits and three sends, and the
  // third 429 throws "backend_busy" without waiting again.
  int waits = 0;
  // Tested before each send, so a cancel that came during the wait does not start another upload.
  while (!context.cancel->isCancelled()) {
    QCoro::Task<Attempt> sending = sendIn(shared, request, context);
    Attempt outcome = co_await std::move(sending);
    if (auto* result = std::get_if<TranscriptResult>(&outcome)) {
      TranscriptResult done = std::move(*result);
      co_return done;
    }
    if (waits >= 2) throw AsrBackendException(QStringLiteral("backend_busy"), true);
    openAiReport(context, AsrStage::queued);
    // The variant has two alternatives and the result was handled above, so this get cannot throw.
    const std::chrono::milliseconds pause = std::get<RateLimited>(outcome).wait;
    QCoro::Task<void> waiting = remoteAsrWait(shared->options, pause, context.cancel);
    co_await std::move(waiting);
    ++waits;
  }
  throw AsrBackendException(QStringLiteral("cancelled"), false);
}

// Runs one attempt and settles which code a failure carries. An AsrBackendException passes
// unchanged; another std::exception becomes "cancelled" if the token is set and "result_invalid"
// otherwise.
QCoro::Task<OpenAiAsrBackend::Attempt> OpenAiAsrBackend::sendIn(std::shared_ptr<Shared> shared,
                                                                TranscriptionRequest request,
                                                                AsrTaskContext context) {
  QCoro::Task<Attempt> trying = attempt(shared, request, context);
  std::exception_ptr error;
  // Starts out holding an empty TranscriptResult, which is returned only after the assignment
  // below has replaced it.
  Attempt outcome;
  try {
    outcome = co_await std::move(trying);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (!error) co_return outcome;
  try {
    std::rethrow_exception(error);
  } catch (const AsrBackendException&) {
    throw;
  } catch (const std::exception&) {
    if (context.cancel->isCancelled())
      throw AsrBackendException(QStringLiteral("cancelled"), false);
    throw openAiInvalid();
  }
}

QCoro::Task<OpenAiAsrBackend::Attempt> OpenAiAsrBackend::attempt(std::shared_ptr<Shared> shared,
                                                                 TranscriptionRequest request,
                                                                 AsrTaskContext context) {
  std::optional<QString> token;
  // The token is read anew for each attempt, so a retry after a long wait uses what the provider
  // gives then.
  if (shared->token) {
    QCoro::Task<std::optional<QString>> reading = shared->token();
    token = co_await std::move(reading);
  }
  // Reading the token may suspend, so a cancel can have arrived meanwhile.
  if (context.cancel->isCancelled()) throw AsrBackendException(QStringLiteral("cancelled"), false);
  const qint64 now = shared->options.nowMicros
                         ? shared->options.nowMicros()
                         : QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
  const QByteArray boundary = "cdl-" + QByteArray::number(now);
  QByteArray head = openAiField(boundary, "model", shared->config.modelId.toUtf8()) +
                    openAiField(boundary, "response_format", "verbose_json") +
                    openAiField(boundary, "timestamp_granularities[]", "segment") +
                    openAiField(boundary, "temperature", "0");
  // "auto" is expressed by leaving the field out.
  if (request.language != QLatin1String("auto"))
    head += openAiField(boundary, "language", request.language.toUtf8());
  head += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
          "Content-Type: audio/wav\r\n\r\n";
  // The first CRLF ends the audio data, and the trailing "--" marks the last boundary of the form.
  const QByteArray tail = "\r\n--" + boundary + "--\r\n";

  const QFileInfo file(request.wavPath);
  // sendIn turns this into "result_invalid", or "cancelled" if the token is set.
  if (!file.isFile()) throw std::runtime_error("The audio file is missing.");
  const qint64 size = file.size();
  // Only the file counts towards the limit, not the form fields around it.
  if (size > kMaxUploadBytes) throw AsrBackendException(QStringLiteral("upload_too_large"), false);

  RemoteAsrCall call;
  call.method = "POST";
  call.url = endpointOf(shared->config);
  call.plainHttpAllowed =
      shared->config.allowInsecureHttp || shared->config.kind == QLatin1String("platform");
  call.cancel = context.cancel;
  if (token && !token->isEmpty())
    call.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8()});
  call.headers.append(
      {QByteArrayLiteral("Content-Type"), "multipart/form-data; boundary=" + boundary});
  RemoteAsrUpload upload;
  upload.file = request.wavPath;
  upload.fileBytes = size;
  upload.head = head;
  upload.tail = tail;
  // The callbacks capture copies, so they hold no reference into this coroutine's frame.
  const auto progress = context.progress;
  upload.onSent = [progress, size](qint64 sent) {
    if (progress) progress(AsrStage::uploading, sent, size);
  };
  upload.onDone = [progress] {
    if (progress) progress(AsrStage::transcribing, std::nullopt, std::nullopt);
  };
  call.upload = upload;
  call.connectLimit = std::chrono::seconds(20);
  call.uploadLimit = std::chrono::seconds(90);
  call.responseLimit = std::chrono::seconds(100);

  openAiReport(context, AsrStage::uploading, 0, size);
  RemoteAsrExchange exchange;
  QCoro::Task<void> opening = exchange.open(call);
  co_await std::move(opening);
  const int status = exchange.status();
  // A 429 with an acceptable wait is returned as a value, not thrown, because transcribeIn decides
  // whether another attempt is due.
  if (status == 429) {
    const std::optional<int> seconds = openAiRetryAfter(exchange.header("Retry-After"));
    if (!seconds) throw AsrBackendException(QStringLiteral("platform_quota_exceeded"), false);
    Attempt limited = RateLimited{std::chrono::seconds(*seconds)};
    co_return limited;
  }
  if (status != 200) throw openAiStatusFailure(status);
  QCoro::Task<QByteArray> reading =
      exchange.readBody(kMaxAnswerBytes, std::chrono::seconds(30), std::nullopt);
  const QByteArray body = co_await std::move(reading);
  RawTranscript transcript = openAiTranscript(body, request);
  // A cancel that arrives while the body is read wins over a finished transcript.
  if (context.cancel->isCancelled()) throw AsrBackendException(QStringLiteral("cancelled"), false);
  TranscriptResult result;
  result.transcript = std::move(transcript);
  // Holds the config's kind, "http" or "platform" in the tests, not its protocol.
  result.backend = shared->config.kind;
  result.modelId = shared->config.modelId;
  result.modelRevision = kOpenAiModelRevision;
  result.engine = kOpenAiEngine;
  Attempt done = std::move(result);
  co_return done;
}

}  // namespace cdl
