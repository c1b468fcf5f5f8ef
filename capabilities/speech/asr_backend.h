#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/speech_binding/raw_transcript.h"

namespace cdl {

// The stages of a subtitle run, as reported to its progress callback.
enum class AsrStage { preparing, extracting, uploading, queued, transcribing, formatting };
// "AsrStage." and the value's name.
QString asrStageText(AsrStage stage);

// The error of every speech backend: a snake_case code and whether the same request may succeed
// later.
class AsrBackendException : public std::exception {
 public:
  AsrBackendException(QString code, bool retryable);
  const QString& code() const { return code_; }
  bool retryable() const { return retryable_; }
  // "AsrBackendException(" + code + ")".
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString code_;
  bool retryable_;
  std::string text_;
};

struct AsrBackendStatus {
  bool available = false;
  std::optional<QString> reason;  // when not available
  QString modelId;
  std::optional<QString> modelRevision;
  std::optional<QString> engine;
};

struct TranscriptResult {
  RawTranscript transcript;
  QString backend;
  QString modelId;
  QString modelRevision;
  QString engine;
  std::optional<QString> remoteJobId;
};

// A 16 kHz mono WAV file to transcribe.
struct TranscriptionRequest {
  QString wavPath;
  int64_t durationMs = 0;
  QString sha256;  // lower-case hexadecimal of the file's bytes
  QString language = "auto";
};

// A run's cancellation: functions registered with onCancel run once each, in order, when it is
// cancelled (at once when it already is). Main-thread use.
class AsrCancelToken {
 public:
  bool isCancelled() const { return cancelled_; }
  void onCancel(std::function<void()> fn);
  void cancel();

 private:
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

struct AsrTaskContext {
  std::shared_ptr<AsrCancelToken> cancel = std::make_shared<AsrCancelToken>();
  std::function<void(AsrStage, std::optional<int64_t> processedMs, std::optional<int64_t> totalMs)>
      progress;
  std::function<void(const QString&)> remoteJobId;
};

// What every speech backend offers.
class SpeechRecognitionModelCapability {
 public:
  virtual ~SpeechRecognitionModelCapability() = default;
  // Never fails with AsrBackendException.
  virtual QCoro::Task<AsrBackendStatus> status() = 0;
  virtual QCoro::Task<TranscriptResult> transcribe(TranscriptionRequest request,
                                                   AsrTaskContext context) = 0;
};

}  // namespace cdl
