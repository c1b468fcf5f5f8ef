#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_model_store.h"
#include "packages/speech_binding/whisper_engine.h"

namespace cdl {

// The on-device speech backend: the configured model of the model store, opened once through the
// shared engine (one opened model for the whole process) and run as one speech job.
class EmbeddedWhisperBackend : public SpeechRecognitionModelCapability {
 public:
  EmbeddedWhisperBackend(AsrModelStore* store, std::function<QString()> modelId,
                         WhisperEngine* engine);

  // The process's one engine, made on first use.
  static WhisperEngine* sharedEngine();
  // Processors less one, at least 1 and at most 4.
  static int threads(int processors);
  static int threads();

  QCoro::Task<AsrBackendStatus> status() override;
  QCoro::Task<TranscriptResult> transcribe(TranscriptionRequest request,
                                           AsrTaskContext context) override;

  // The backend's code for a binding error.
  static QString errorCode(AsrErrorCode code);
  // Passes a job's progress on: running only, with the request's duration when it has no total.
  static void forwardProgress(const AsrProgress& progress, int64_t durationMs,
                              const decltype(AsrTaskContext::progress)& report);
  // Model openings started by this process's backends, and the open model (diagnostics).
  static int modelOpenings();
  static std::weak_ptr<WhisperModel> cachedModel();

 private:
  QCoro::Task<std::shared_ptr<WhisperModel>> model(QString path);

  AsrModelStore* store_;
  std::function<QString()> modelId_;
  WhisperEngine* engine_;
};

}  // namespace cdl
