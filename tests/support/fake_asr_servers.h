#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/util/json.h"
#include "tests/support/fake_https_server.h"

namespace cdl::test {

// One part of a multipart/form-data body as it arrived.
struct MultipartPart {
  QByteArray name;
  std::optional<QByteArray> filename;
  QByteArray contentType;  // empty when the part has none
  QByteArray body;
};
// The parts of `body` for the Content-Type header `contentType`; none when either is malformed.
std::optional<QList<MultipartPart>> parseMultipart(const QByteArray& body,
                                                   const QByteArray& contentType);

// One segment of a scripted transcription, in seconds.
struct FakeAsrSegment {
  double start = 0;
  double end = 0;
  QString text;
  std::optional<double> noSpeechProb;
};

// One scripted answer of the OpenAI-form fake.
struct OpenAiAsrAnswer {
  int status = 200;
  QByteArray body;
  std::optional<QByteArray> retryAfter;  // sent as "Retry-After" when set
  FakeResponse::Delivery delivery = FakeResponse::Delivery::whole;

  // A "verbose_json" answer with these segments.
  static OpenAiAsrAnswer segments(const QList<FakeAsrSegment>& segments,
                                  const QString& language = QStringLiteral("en"));
  static OpenAiAsrAnswer rateLimited(std::optional<QByteArray> retryAfter);
  static OpenAiAsrAnswer raw(QByteArray body, int status = 200);
};

// One upload as the OpenAI-form fake saw it.
struct OpenAiAsrUpload {
  FakeRequest http;
  bool multipart = false;  // the body parsed as multipart/form-data with the header's boundary
  QByteArray boundary;
  QList<QPair<QByteArray, QByteArray>> fields;  // the parts without a file name, in order
  QByteArray fileField;                         // name of the part with a file name
  QByteArray fileName;
  QByteArray fileContentType;
  QByteArray file;

  std::optional<QByteArray> field(const QByteArray& name) const;
  QByteArray authorization() const { return http.header("authorization"); }
};

// An OpenAI-compatible transcription endpoint over HTTPS on 127.0.0.1 (no such service runs
// here): POST at "/v1/audio/transcriptions" (user-added backends with the base "<url>/v1") or
// "/v1/subtitles/transcriptions" (the platform's route); other routes give 404. Answers come
// from a queue, then the scripted segments; a request that is not a proper multipart upload
// ("model", "response_format" "verbose_json", a "file" part) gets 400. Every request is recorded.
class FakeOpenAiAsrServer : public QObject {
  Q_OBJECT
 public:
  explicit FakeOpenAiAsrServer(const TestCa& ca, QObject* parent = nullptr);
  bool listen(quint16 port = 0);
  // "https://127.0.0.1:<port>" + path.
  QString url(const QString& path = QStringLiteral("/v1")) const;
  quint16 port() const { return http_.port(); }

  // The answer once the queue is empty.
  void setSegments(const QList<FakeAsrSegment>& segments,
                   const QString& language = QStringLiteral("en"));
  void enqueue(OpenAiAsrAnswer answer) { queue_.append(std::move(answer)); }
  // When set, a request without "Bearer <token>" gets 401.
  void requireToken(const QString& token) { token_ = token; }

  const QList<OpenAiAsrUpload>& requests() const { return requests_; }
  // Requests that were well-formed uploads.
  int uploads() const;
  // Handles events until `count` requests arrived; false after the time.
  bool waitForRequests(int count, int timeoutMs = 30000) const;
  FakeHttpsServer& http() { return http_; }

 Q_SIGNALS:
  void received();

 private:
  FakeResponse answer(const FakeRequest& request);

  FakeHttpsServer http_;
  QList<OpenAiAsrAnswer> queue_;
  OpenAiAsrAnswer standing_;
  QString token_;
  QList<OpenAiAsrUpload> requests_;
};

// How a job of the job-protocol fake looks at one poll.
struct FakeAsrJobStep {
  QString status;  // "queued", "running", "succeeded", "failed", ...
  qint64 processedMs = 0;
  std::optional<QString> errorCode;  // of a failed job
};

// A self-hosted transcription-job service over HTTPS on 127.0.0.1 under a base path ("/asr"):
// "/v1/capabilities", "/v1/transcription-jobs" (find by "idempotency_key", newest first, 404
// when none; create from a WAV upload, checked against "X-Content-SHA256"), ".../{id}" (each
// poll takes the job one step further along the script, the last step repeats), ".../{id}/result",
// ".../{id}/cancel", DELETE ".../{id}". Scripted failures and a lost create reply come first.
// Job ids are "job-1", "job-2", ...
class FakeAsrJobServer : public QObject {
  Q_OBJECT
 public:
  struct Job {
    QString id;
    QString key;
    QString model;
    QString language;
    QString status;
    qint64 processedMs = 0;
    qint64 audioMs = 0;
    std::optional<QString> errorCode;
    int polls = 0;
    qsizetype audioBytes = 0;
  };

  explicit FakeAsrJobServer(const TestCa& ca, QObject* parent = nullptr);
  bool listen(quint16 port = 0);
  // "https://127.0.0.1:<port>/asr".
  QString url() const;
  static QString basePath() { return QStringLiteral("/asr"); }

  // Default: model "whisper-large-v3" (revision "r1"), engine "fake-whisper" "1.0", no limits.
  void setCapabilities(const OrderedJson& document) { capabilities_ = document; }
  // What successive polls of a new job show; default running, then succeeded.
  void setSteps(const QList<FakeAsrJobStep>& steps) { steps_ = steps; }
  // The result document of succeeded jobs; default one window of one segment, "audio_ms".
  void setResult(const OrderedJson& document) { result_ = document; }
  // A job already known under `key`.
  Job& seedJob(const QString& key, const QString& status);
  // The next `times` requests of `method` to `path` (below the base, without the query) get
  // `response` instead of the protocol's answer.
  void override(const QByteArray& method, const QString& path, FakeResponse response,
                int times = 1);
  // The next creation is accepted, but its answer breaks off inside the body.
  void loseNextCreateReply() { loseCreate_ = true; }
  // When set, a request without "Bearer <token>" gets 401.
  void requireToken(const QString& token) { token_ = token; }

  const QList<FakeRequest>& requests() const { return http_.requests(); }
  // Requests of `method` to `path` below the base.
  int count(const QByteArray& method, const QString& path) const;
  // Uploads the service accepted as new jobs.
  int uploads() const { return uploads_; }
  const QList<Job>& jobs() const { return jobs_; }
  FakeHttpsServer& http() { return http_; }

 private:
  struct Override {
    QByteArray method;
    QString path;
    FakeResponse response;
    int times;
  };
  FakeResponse answer(const FakeRequest& request);
  FakeResponse route(const FakeRequest& request, const QString& path);
  OrderedJson jobJson(const Job& job) const;
  Job* find(const QString& id);

  FakeHttpsServer http_;
  OrderedJson capabilities_;
  QList<FakeAsrJobStep> steps_;
  OrderedJson result_;
  QList<Job> jobs_;
  QList<Override> overrides_;
  QString token_;
  bool loseCreate_ = false;
  int uploads_ = 0;
  int nextId_ = 1;
};

}  // namespace cdl::test
