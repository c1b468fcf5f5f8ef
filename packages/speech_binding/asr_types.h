#pragma once

#include <QString>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "packages/speech_binding/raw_transcript.h"

namespace cdl {

enum class AsrJobState { queued, waiting, running, cancelling, succeeded, failed, cancelled };
bool isFinal(AsrJobState state);
// "AsrJobState." and the value's name.
QString asrJobStateText(AsrJobState state);
// The job state of a library event's state value.
AsrJobState asrJobStateFromLibrary(int32_t state);

enum class AsrErrorCode {
  invalidArgument,
  inputUnavailable,
  inputUnsupported,
  modelUnavailable,
  language,
  nativeFailure,
  cancelled,
  noMemory,
  badState,
  unavailable
};
bool isRetryable(AsrErrorCode code);
QString asrErrorCodeName(AsrErrorCode code);
// "AsrErrorCode." and the value's name.
QString asrErrorCodeText(AsrErrorCode code);
// The error of a library status or event error; unknown codes (7 included) are nativeFailure.
AsrErrorCode asrErrorFromLibrary(int32_t code);

struct AsrEngineInfo {
  bool available = false;
  QString engine = "whisper.cpp";
  QString engineVersion;
  // Why it is unavailable: the library's "reason" ("no_cpu_code", "cpu_code_unloadable",
  // "library_path_unknown"), or "library_missing" when the library itself does not load.
  QString reason;
};

struct AsrRequest {
  QString input;
  QString language = "auto";
  int threads = 4;
  int windowMs = 30000;
  int overlapMs = 1000;
  int silenceDbfs = -55;
  // The library's job request, "translate": false always.
  std::string toJson() const;
};

struct AsrProgress {
  AsrJobState state = AsrJobState::queued;
  int64_t processedMs = 0;
  std::optional<int64_t> totalMs;
};

struct AsrJobResult {
  AsrJobState state = AsrJobState::failed;
  std::optional<RawTranscript> transcript;  // on success only
  std::optional<AsrErrorCode> code;
};

class AsrException : public std::exception {
 public:
  explicit AsrException(AsrErrorCode code);
  AsrErrorCode code() const { return code_; }
  // "AsrException(" + code name + ")".
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  AsrErrorCode code_;
  std::string text_;
};

}  // namespace cdl
