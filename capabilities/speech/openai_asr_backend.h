#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <variant>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/remote_asr_transport.h"

namespace cdl {

// Sends one WAV file to an OpenAI-compatible transcription endpoint (multipart upload,
// "verbose_json" with segments) and reads the timed segments back as one window. Serves
// user-added "openai" backends and the built-in platform backend, which sends no token and posts
// to its URL as it stands. A 429 is waited out twice at most. Main thread only.
class OpenAiAsrBackend : public SpeechRecognitionModelCapability {
 public:
  static constexpr int64_t kMaxAudioMs = 304000;
  static constexpr qint64 kMaxUploadBytes = 25165824;
  static constexpr qint64 kMaxAnswerBytes = 4194304;

  OpenAiAsrBackend(AsrBackendConfig config, AsrTokenProvider token, RemoteAsrOptions options = {});

  // Always available; asks nothing of the service.
  QCoro::Task<AsrBackendStatus> status() override;
  QCoro::Task<TranscriptResult> transcribe(TranscriptionRequest request,
                                           AsrTaskContext context) override;
  // Where the upload goes.
  QUrl endpoint() const;

 private:
  struct Shared {
    AsrBackendConfig config;
    AsrTokenProvider token;
    RemoteAsrOptions options;
  };
  // The service asked to wait this long before the next attempt.
  struct RateLimited {
    std::chrono::seconds wait;
  };
  using Attempt = std::variant<TranscriptResult, RateLimited>;
  static QCoro::Task<Attempt> sendIn(std::shared_ptr<Shared> shared, TranscriptionRequest request,
                                     AsrTaskContext context);
  static QCoro::Task<Attempt> attempt(std::shared_ptr<Shared> shared, TranscriptionRequest request,
                                      AsrTaskContext context);
  static QCoro::Task<TranscriptResult> transcribeIn(std::shared_ptr<Shared> shared,
                                                    TranscriptionRequest request,
                                                    AsrTaskContext context);
  static QUrl endpointOf(const AsrBackendConfig& config);

  std::shared_ptr<Shared> shared_;
};

}  // namespace cdl
