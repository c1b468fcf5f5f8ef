#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

namespace cdl {

// The error codes of media processing, in a fixed order; stored and shown by name.
enum class MediaErrorCode {
  invalidArgument,
  inputUnavailable,
  inputUnsupported,
  encoderUnavailable,
  presetIncompatible,
  noSpace,
  nativeFailure,
  timeout,
  cancelled,
  accessDenied,
  interrupted,
  unavailable,
};

QString mediaErrorName(MediaErrorCode code);
// Whether a new attempt may succeed.
bool mediaErrorRetryable(MediaErrorCode code);
std::optional<MediaErrorCode> mediaErrorFromName(const QString& name);
// The code of a native result or event error (1..10; anything else is nativeFailure).
MediaErrorCode mediaErrorFromNative(int nativeCode);

// The one error of everything that touches media processing: a code and an optional snake_case
// reason ("range_outside_media", "encoder_unavailable:aac").
class MediaException : public std::runtime_error {
 public:
  explicit MediaException(MediaErrorCode code, std::optional<QString> reason = std::nullopt);
  MediaErrorCode code() const { return code_; }
  const std::optional<QString>& reason() const { return reason_; }
  QString codeName() const { return mediaErrorName(code_); }

 private:
  MediaErrorCode code_;
  std::optional<QString> reason_;
};

}  // namespace cdl
