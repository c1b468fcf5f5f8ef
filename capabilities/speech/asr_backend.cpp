/*
 * Names the subtitle stages, carries a backend's error code and runs cancellation callbacks.
 */
#include "capabilities/speech/asr_backend.h"

namespace cdl {

QString asrStageText(AsrStage stage) {
  // Indexed by the enum's value, so the order must match AsrStage; transcribing, value 4, gives
  // "AsrStage.transcribing".
  static const char* const names[] = {"preparing", "extracting",   "uploading",
                                      "queued",    "transcribing", "formatting"};
  return QString("AsrStage.") + names[int(stage)];
}

AsrBackendException::AsrBackendException(QString code, bool retryable)
    : code_(std::move(code)),
      retryable_(retryable),
      text_(("AsrBackendException(" + code_ + ")").toStdString()) {}

void AsrCancelToken::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return;
  }
  callbacks_.push_back(std::move(fn));
}

void AsrCancelToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  std::vector<std::function<void()>> callbacks;
  // The local vector owns the callbacks, so their captures are released on return.
  callbacks.swap(callbacks_);
  for (auto& fn : callbacks) fn();
}

}  // namespace cdl
