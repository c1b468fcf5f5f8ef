#include "features/assistant/chat/ai_chat_voice.h"

namespace cdl::assistant {

QCoro::Task<void> UnsupportedVoiceInput::toggle() {
  if (disposed_ || state_ != VoiceInputState::idle) co_return;
  // The start clears the last failure before it meets the recorder's refusal.
  state_ = VoiceInputState::starting;
  error_.reset();
  Q_EMIT changed();
  error_ = QStringLiteral("unsupported");
  state_ = VoiceInputState::idle;
  Q_EMIT changed();
}

QCoro::Task<bool> UnsupportedVoiceInput::stop() { co_return false; }

QCoro::Task<void> UnsupportedVoiceInput::cancel() { co_return; }

}  // namespace cdl::assistant
