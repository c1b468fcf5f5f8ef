#pragma once

#include <QString>
#include <stdexcept>

namespace cdl::assistant {

// A dictation failure; `code` picks the text the composer shows ("empty", "timeout", …).
class VoiceFailure : public std::runtime_error {
 public:
  explicit VoiceFailure(QString code)
      : std::runtime_error("voice failure: " + code.toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

}  // namespace cdl::assistant
