#pragma once

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/remote_asr_transport.h"
#include "core/util/json.h"

namespace cdl {

// The client of a self-hosted recognition service speaking the job protocol under
// "/v1/transcription-jobs": one upload per audio under an idempotency key (a lost reply is found
// again by key, never uploaded twice), then polls until the job has a result. Main thread only;
// the object may go while a cancel request it sent is still in flight.
class HttpAsrBackend : public SpeechRecognitionModelCapability {
 public:
  using Query = QList<QPair<QString, QString>>;
  // A status and the answer's JSON object (none when the body is empty, not JSON or no object).
  struct Answer {
    int status = 0;
    std::optional<Json> body;
  };
  struct SendOptions {
    std::optional<QString> body;                   // a local audio file, streamed as "audio/wav"
    QList<QPair<QByteArray, QByteArray>> headers;  // replace a default of the same name
    std::function<void(qint64 sent)> onSent;       // bytes of the body sent so far
    std::optional<Query> query;                    // replaces the address's query
    std::shared_ptr<AsrCancelToken> abortOn;       // aborts the exchange ("cancelled")
  };

  HttpAsrBackend(AsrBackendConfig config, AsrTokenProvider token, RemoteAsrOptions options = {});

  // Never fails with AsrBackendException: the failure's code is the reason.
  QCoro::Task<AsrBackendStatus> status() override;
  QCoro::Task<TranscriptResult> transcribe(TranscriptionRequest request,
                                           AsrTaskContext context) override;
  // The service's capabilities document, fetched once and kept.
  QCoro::Task<Json> capabilities();
  // SHA-256 hex of "<backend id>|<file sha256>|<model id>|<language>".
  QString idempotencyKey(const TranscriptionRequest& request) const;
  // True when the job has stopped or never existed; transport failures reach the caller.
  QCoro::Task<bool> cancelRemote(QString jobId);
  // True when the job is gone; false also when the service cannot be reached.
  QCoro::Task<bool> deleteRemote(QString jobId);

  // The address of `path` under the backend's URL (one trailing "/" of its path dropped).
  QUrl uri(const QString& path, const std::optional<Query>& query = std::nullopt) const;
  // One request; answers are read up to 16 MiB ("result_invalid" beyond). HTTP statuses are
  // the caller's to judge.
  QCoro::Task<Answer> send(QByteArray method, QString path, SendOptions options = {});
  // The error of a failed answer.
  static AsrBackendException fail(int status, const std::optional<Json>& body);

  static constexpr qint64 kMaxAnswerBytes = 16 * 1024 * 1024;

 private:
  struct Shared {
    AsrBackendConfig config;
    AsrTokenProvider token;
    RemoteAsrOptions options;
    std::optional<Json> capabilities;
  };
  static QCoro::Task<Answer> sendIn(std::shared_ptr<Shared> shared, QByteArray method, QString path,
                                    SendOptions options);
  static QCoro::Task<Json> capabilitiesIn(std::shared_ptr<Shared> shared);
  static QCoro::Task<bool> cancelIn(std::shared_ptr<Shared> shared, QString jobId);
  static QCoro::Task<void> cancelQuietly(std::shared_ptr<Shared> shared, QString jobId);
  static QString keyOf(const AsrBackendConfig& config, const TranscriptionRequest& request);
  static QCoro::Task<std::optional<Json>> findByKey(std::shared_ptr<Shared> shared, QString key);
  static QCoro::Task<Json> create(std::shared_ptr<Shared> shared, TranscriptionRequest request,
                                  QString key, AsrTaskContext context);
  static QCoro::Task<TranscriptResult> transcribeIn(std::shared_ptr<Shared> shared,
                                                    TranscriptionRequest request,
                                                    AsrTaskContext context);
  static QUrl uriOf(const AsrBackendConfig& config, const QString& path,
                    const std::optional<Query>& query);

  std::shared_ptr<Shared> shared_;
};

}  // namespace cdl
