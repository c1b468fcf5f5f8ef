/*
 * Imitates two kinds of speech recognition service over HTTPS: one that answers an audio upload
 * directly, and one that creates a job to be polled. Both hand each request from their
 * FakeHttpsServer to answer(). The direct server records the request, checks it and replies with
 * the next queued answer or the standing one. The job server tries overrides first, then the
 * token, then route(), which works on the jobs_ list. Job progress is scripted by steps_ and moves
 * with each status poll, not with time.
 */
#include "tests/support/fake_asr_servers.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <algorithm>

#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

// asrFakeError("not_found") gives {"error":{"code":"not_found"}}.
QByteArray asrFakeError(const char* code) {
  OrderedJson body = {{"error", {{"code", code}}}};
  return QByteArray::fromStdString(body.dump());
}

// The value of `name`="..." (or unquoted) in a header's parameters.
std::optional<QByteArray> headerParameter(const QByteArray& header, const QByteArray& name) {
  // name must be given in lower case, since only the header's side is lowered. The value keeps its
  // case, because a multipart boundary is case-sensitive. A piece without '=', such as the leading
  // "multipart/form-data", is skipped.
  for (const QByteArray& raw : header.split(';')) {
    const QByteArray piece = raw.trimmed();
    const qsizetype eq = piece.indexOf('=');
    if (eq < 0 || piece.left(eq).trimmed().toLower() != name) continue;
    QByteArray value = piece.mid(eq + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
      value = value.mid(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

bool hasBearer(const FakeRequest& request, const QString& token) {
  // With no token configured, any request passes, with or without an authorization header.
  return token.isEmpty() || request.header("authorization") == "Bearer " + token.toUtf8();
}

}  // namespace

// A strict reader for form uploads: any departure from the expected layout gives nullopt, not a
// partial list, so a malformed client upload shows up in the test. Text before the first delimiter
// is refused as well.
std::optional<QList<MultipartPart>> parseMultipart(const QByteArray& body,
                                                   const QByteArray& contentType) {
  if (!contentType.trimmed().toLower().startsWith("multipart/form-data")) return std::nullopt;
  const std::optional<QByteArray> boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->isEmpty()) return std::nullopt;
  const QByteArray delimiter = "--" + *boundary;
  if (!body.startsWith(delimiter + "\r\n")) return std::nullopt;
  QList<MultipartPart> parts;
  // With boundary X the body starts with "--X" and a line break, so the first part's headers begin
  // at 3 + 2 = 5.
  qsizetype at = delimiter.size() + 2;
  for (;;) {
    const qsizetype headEnd = body.indexOf("\r\n\r\n", at);
    if (headEnd < 0) return std::nullopt;
    MultipartPart part;
    bool named = false;
    for (const QByteArray& line : body.mid(at, headEnd - at).split('\n')) {
      const QByteArray trimmed = line.trimmed();
      const qsizetype colon = trimmed.indexOf(':');
      // Splitting on the newline leaves a carriage return that trimmed() removes; a header line
      // without a colon rejects the whole body.
      if (colon < 0) return std::nullopt;
      const QByteArray name = trimmed.left(colon).trimmed().toLower();
      const QByteArray value = trimmed.mid(colon + 1).trimmed();
      if (name == "content-disposition") {
        if (!value.startsWith("form-data")) return std::nullopt;
        const std::optional<QByteArray> fieldName = headerParameter(value, "name");
        if (!fieldName) return std::nullopt;
        part.name = *fieldName;
        // The filename stays empty for a plain field, and this is how answer() tells a file from a
        // field.
        part.filename = headerParameter(value, "filename");
        named = true;
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    if (!named) return std::nullopt;
    const qsizetype bodyStart = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is not part of the body.
    // An empty part has next equal to bodyStart and gives an empty body.
    const qsizetype next = body.indexOf("\r\n" + delimiter, bodyStart);
    if (next < 0) return std::nullopt;
    part.body = body.mid(bodyStart, next - bodyStart);
    parts.append(part);
    at = next + 2 + delimiter.size();
    // The closing "--" must end the body, with at most one line break after it. Otherwise a line
    // break must lead into the next part.
    if (body.mid(at) == "--\r\n" || body.mid(at) == "--") return parts;
    if (body.mid(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
}

// Builds a verbose transcription whose top-level fields follow from the segments. One segment "
// Hello there." from 0.0 to 1.5 gives the duration 1.5 and the text "Hello there.", while the
// segment itself keeps its leading space. No segments give an empty text and a duration of 0.
OpenAiAsrAnswer OpenAiAsrAnswer::segments(const QList<FakeAsrSegment>& segments,
                                          const QString& language) {
  OrderedJson list = OrderedJson::array();
  QStringList words;
  double duration = 0;
  int id = 0;
  for (const FakeAsrSegment& segment : segments) {
    OrderedJson one = {{"id", id++},
                       {"start", segment.start},
                       {"end", segment.end},
                       {"text", segment.text.toStdString()}};
    // The key is left out when the probability is unset, which lets a test cover servers that do
    // not report it.
    if (segment.noSpeechProb) one["no_speech_prob"] = *segment.noSpeechProb;
    list.push_back(one);
    words << segment.text.trimmed();
    // Takes the largest end, so the segments need not be in order.
    duration = std::max(duration, segment.end);
  }
  OrderedJson body = {{"task", "transcribe"},
                      {"language", language.toStdString()},
                      {"duration", duration},
                      {"text", words.join(' ').toStdString()},
                      {"segments", list}};
  OpenAiAsrAnswer answer;
  answer.body = QByteArray::fromStdString(body.dump());
  return answer;
}

// The Retry-After value is sent as given, so it can be seconds, a date or nonsense; nullopt sends
// no such header.
OpenAiAsrAnswer OpenAiAsrAnswer::rateLimited(std::optional<QByteArray> retryAfter) {
  OpenAiAsrAnswer answer;
  answer.status = 429;
  answer.body = R"({"error":{"message":"Rate limit reached","type":"rate_limit"}})";
  answer.retryAfter = std::move(retryAfter);
  return answer;
}

OpenAiAsrAnswer OpenAiAsrAnswer::raw(QByteArray body, int status) {
  OpenAiAsrAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

std::optional<QByteArray> OpenAiAsrUpload::field(const QByteArray& name) const {
  // When a field name is repeated, the first value is returned.
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

FakeOpenAiAsrServer::FakeOpenAiAsrServer(const TestCa& ca, QObject* parent)
    : QObject(parent), http_(ca) {
  standing_ = OpenAiAsrAnswer::segments({{0.0, 1.5, QStringLiteral(" Hello there."), 0.01}});
  http_.setHandler([this](const FakeRequest& request) { return answer(request); });
}

bool FakeOpenAiAsrServer::listen(quint16 port) { return http_.listen(port); }

QString FakeOpenAiAsrServer::url(const QString& path) const {
  return QStringLiteral("https://127.0.0.1:") + QString::number(http_.port()) + path;
}

void FakeOpenAiAsrServer::setSegments(const QList<FakeAsrSegment>& segments,
                                      const QString& language) {
  standing_ = OpenAiAsrAnswer::segments(segments, language);
}

int FakeOpenAiAsrServer::uploads() const {
  // Counts requests that carried a named file part, including those that were then refused for a
  // bad token or a missing field.
  return int(std::count_if(requests_.begin(), requests_.end(), [](const OpenAiAsrUpload& u) {
    return u.multipart && !u.fileField.isEmpty();
  }));
}

bool FakeOpenAiAsrServer::waitForRequests(int count, int timeoutMs) const {
  return waitUntil([&] { return requests_.size() >= count; }, timeoutMs);
}

FakeResponse FakeOpenAiAsrServer::answer(const FakeRequest& request) {
  OpenAiAsrUpload upload;
  upload.http = request;
  const QByteArray contentType = request.header("content-type");
  if (const auto parts = parseMultipart(request.body, contentType)) {
    upload.multipart = true;
    upload.boundary = headerParameter(contentType, "boundary").value_or(QByteArray());
    for (const MultipartPart& part : *parts) {
      // The first file part becomes the upload's file. A further file part is not added to fields,
      // but remains visible in upload.http.
      if (part.filename && upload.fileField.isEmpty()) {
        upload.fileField = part.name;
        upload.fileName = *part.filename;
        upload.fileContentType = part.contentType;
        upload.file = part.body;
      } else if (!part.filename) {
        upload.fields.append({part.name, part.body});
      }
    }
  }
  // Recorded before any check, so tests can also inspect requests that are answered with an error.
  requests_.append(upload);
  emit received();

  // The checks run in a fixed order: path (404), method (405), token (401), form (400). A request
  // with several faults gets the first of these.
  const bool routed =
      request.path == "/v1/audio/transcriptions" || request.path == "/v1/subtitles/transcriptions";
  if (!routed) return FakeResponse::json(R"({"error":{"message":"no such route"}})", 404);
  if (request.method != "POST")
    return FakeResponse::json(R"({"error":{"message":"method not allowed"}})", 405);
  if (!hasBearer(request, token_))
    return FakeResponse::json(R"({"error":{"message":"invalid api key"}})", 401);
  // A missing response_format is an empty optional, which compares unequal to the expected value
  // and is refused too.
  if (!upload.multipart || upload.fileField != "file" || !upload.field("model") ||
      upload.field("response_format") != QByteArray("verbose_json"))
    return FakeResponse::json(R"({"error":{"message":"malformed upload"}})", 400);

  // Only a request that passed the checks uses up a queued answer. Once the queue is empty, the
  // standing answer is repeated without limit.
  const OpenAiAsrAnswer scripted = queue_.isEmpty() ? standing_ : queue_.takeFirst();
  FakeResponse response = FakeResponse::json(scripted.body, scripted.status);
  if (scripted.retryAfter) response.headers.append({"Retry-After", *scripted.retryAfter});
  response.delivery = scripted.delivery;
  return response;
}

FakeAsrJobServer::FakeAsrJobServer(const TestCa& ca, QObject* parent) : QObject(parent), http_(ca) {
  capabilities_ = {{"models", {{{"id", "whisper-large-v3"}, {"revision", "r1"}}}},
                   {"engine", "fake-whisper"},
                   {"engine_version", "1.0"}};
  // By default the first poll reports running at 500 ms and the second succeeded at 1000 ms, which
  // matches the audio_ms of the result below.
  steps_ = {{QStringLiteral("running"), 500}, {QStringLiteral("succeeded"), 1000}};
  result_ = {{"timebase", "audio_ms"},
             {"model_id", "whisper-large-v3"},
             {"model_revision", "r1"},
             {"engine", "fake-whisper"},
             {"engine_version", "1.0"},
             {"language", "en"},
             {"audio_ms", 1000},
             {"window_ms", 30000},
             {"overlap_ms", 0},
             {"windows",
              {{{"offset_ms", 0},
                {"duration_ms", 1000},
                {"skipped", false},
                {"segments",
                 {{{"start_ms", 0},
                   {"end_ms", 900},
                   {"text", " Hello there."},
                   {"no_speech_prob", 0.02}}}}}}}};
  http_.setHandler([this](const FakeRequest& request) { return answer(request); });
}

bool FakeAsrJobServer::listen(quint16 port) { return http_.listen(port); }

QString FakeAsrJobServer::url() const {
  return QStringLiteral("https://127.0.0.1:") + QString::number(http_.port()) + basePath();
}

// Adds a job without an upload, so uploads_ does not change. The status lasts until the first
// poll, which replaces it with the first step unless it is "cancelled" or there are no steps. The
// returned reference points into jobs_ and must not be kept once jobs are added or removed.
FakeAsrJobServer::Job& FakeAsrJobServer::seedJob(const QString& key, const QString& status) {
  Job job;
  job.id = QStringLiteral("job-") + QString::number(nextId_++);
  job.key = key;
  job.status = status;
  jobs_.append(job);
  return jobs_.last();
}

// The path is given without basePath(). With times at 2 the response is used for two matching
// requests and then removed; among several matches the earliest added is used up first.
void FakeAsrJobServer::override(const QByteArray& method, const QString& path,
                                FakeResponse response, int times) {
  overrides_.append({method, path, std::move(response), times});
}

// Reads the HTTP server's request list, so requests answered by an override or refused for their
// token count too. Paths are compared as received, without percent-decoding.
int FakeAsrJobServer::count(const QByteArray& method, const QString& path) const {
  const QByteArray full = (basePath() + path).toUtf8();
  const QList<FakeRequest>& all = http_.requests();
  return int(std::count_if(all.begin(), all.end(), [&](const FakeRequest& r) {
    return r.method == method && r.path == full;
  }));
}

// The pointer leads into jobs_ and is valid only until a job is added or removed.
FakeAsrJobServer::Job* FakeAsrJobServer::find(const QString& id) {
  for (Job& job : jobs_)
    if (job.id == id) return &job;
  return nullptr;
}

OrderedJson FakeAsrJobServer::jobJson(const Job& job) const {
  OrderedJson out = {{"id", job.id.toStdString()},
                     {"status", job.status.toStdString()},
                     {"processed_ms", job.processedMs},
                     {"audio_ms", job.audioMs}};
  if (job.errorCode) out["error"] = {{"code", job.errorCode->toStdString()}};
  return out;
}

FakeResponse FakeAsrJobServer::answer(const FakeRequest& request) {
  const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(request.path));
  // The slash keeps a longer name from matching: with a base of /a, the path /ab/v1 is refused.
  if (!path.startsWith(basePath() + QLatin1Char('/')))
    return FakeResponse::json(asrFakeError("not_found"), 404);
  const QString below = path.mid(basePath().size());
  // Overrides come before the token check, so they answer even when the token is wrong.
  for (qsizetype i = 0; i < overrides_.size(); ++i) {
    Override& o = overrides_[i];
    if (o.method != request.method || o.path != below) continue;
    // Copied first, because removeAt() destroys the entry that o refers to.
    FakeResponse response = o.response;
    if (--o.times <= 0) overrides_.removeAt(i);
    return response;
  }
  if (!hasBearer(request, token_)) return FakeResponse::json(asrFakeError("unauthorized"), 401);
  return route(request, below);
}

FakeResponse FakeAsrJobServer::route(const FakeRequest& request, const QString& path) {
  const QByteArray& method = request.method;
  if (path == QLatin1String("/v1/capabilities") && method == "GET")
    return FakeResponse::json(QByteArray::fromStdString(capabilities_.dump()));
  if (path == QLatin1String("/v1/transcription-jobs")) {
    if (method == "GET") {
      const QString key =
          request.query.queryItemValue(QStringLiteral("idempotency_key"), QUrl::FullyDecoded);
      OrderedJson list = OrderedJson::array();
      // Walks backwards so that the newest job with this key comes first. No match is a 404, not
      // an empty list.
      for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
        if (it->key == key) list.push_back(jobJson(*it));
      if (list.empty()) return FakeResponse::json(asrFakeError("not_found"), 404);
      return FakeResponse::json(QByteArray::fromStdString(OrderedJson{{"jobs", list}}.dump()));
    }
    if (method == "POST") {
      // The client must send the SHA-256 of the exact body as lower-case hex, so an upload damaged
      // or cut on the way is refused.
      const QByteArray digest =
          QCryptographicHash::hash(request.body, QCryptographicHash::Sha256).toHex();
      if (!request.header("content-type").startsWith("audio/wav") ||
          request.header("idempotency-key").isEmpty() ||
          request.header("x-content-sha256") != digest)
        return FakeResponse::json(asrFakeError("bad_upload"), 400);
      // Every accepted upload adds a job, even under a key that is already known, so a client that
      // uploads twice can be noticed.
      Job job;
      job.id = QStringLiteral("job-") + QString::number(nextId_++);
      job.key = QString::fromUtf8(request.header("idempotency-key"));
      job.model = request.query.queryItemValue(QStringLiteral("model"), QUrl::FullyDecoded);
      job.language = request.query.queryItemValue(QStringLiteral("language"), QUrl::FullyDecoded);
      job.status = QStringLiteral("queued");
      // The length comes from the scripted result, or is 0 if that has none; the WAV data is not
      // measured.
      job.audioMs = result_.value("audio_ms", qint64(0));
      job.audioBytes = request.body.size();
      jobs_.append(job);
      ++uploads_;
      FakeResponse response =
          FakeResponse::json(QByteArray::fromStdString(jobJson(job).dump()), 202);
      // Affects one response only. The job is already stored by now, so a client that loses the
      // answer can still find it by its idempotency key.
      if (loseCreate_) {
        loseCreate_ = false;
        response.delivery = FakeResponse::Delivery::drop;
        response.partBytes = 3;
      }
      return response;
    }
  }
  // For job-1/cancel the captures are "job-1" and "/cancel"; for the plain job path the second is
  // empty.
  static const QRegularExpression jobRoute(
      QStringLiteral("^/v1/transcription-jobs/([^/]+)(/result|/cancel)?$"));
  const auto match = jobRoute.match(path);
  if (!match.hasMatch()) return FakeResponse::json(asrFakeError("not_found"), 404);
  Job* job = find(match.captured(1));
  if (!job) return FakeResponse::json(asrFakeError("not_found"), 404);
  const QString tail = match.captured(2);
  if (tail.isEmpty() && method == "GET") {
    // With two steps, polls 0 and 1 select steps 0 and 1, and every later poll stays on step 1. A
    // cancelled job no longer moves, and without steps the job keeps its present status.
    if (job->status != QLatin1String("cancelled") && !steps_.isEmpty()) {
      const FakeAsrJobStep& step = steps_[std::min<qsizetype>(job->polls, steps_.size() - 1)];
      ++job->polls;
      job->status = step.status;
      job->processedMs = step.processedMs;
      job->errorCode = step.errorCode;
    }
    return FakeResponse::json(QByteArray::fromStdString(jobJson(*job).dump()));
  }
  if (tail.isEmpty() && method == "DELETE") {
    // job points to the removed entry from here on, so it must not be used again.
    jobs_.removeIf([&](const Job& j) { return j.id == match.captured(1); });
    FakeResponse response;
    response.status = 204;
    return response;
  }
  if (tail == QLatin1String("/result") && method == "GET") {
    // The status changes to succeeded only through a poll or seedJob(), so a client that asks for
    // the result without polling gets 409. All jobs share the one result_.
    if (job->status != QLatin1String("succeeded"))
      return FakeResponse::json(asrFakeError("not_finished"), 409);
    return FakeResponse::json(QByteArray::fromStdString(result_.dump()));
  }
  if (tail == QLatin1String("/cancel") && method == "POST") {
    // Cancelling works in any state, even after success, and the result then answers 409.
    job->status = QStringLiteral("cancelled");
    return FakeResponse::json(QByteArray::fromStdString(jobJson(*job).dump()));
  }
  // The job exists, but the method does not fit the path.
  return FakeResponse::json(asrFakeError("method_not_allowed"), 405);
}

}  // namespace cdl::test
