#pragma once

#include <QString>
#include <stdexcept>

#include "core/capabilities/error_code.h"

namespace cdl {

// The one error of every capability call: a code from a small vocabulary (ErrorCode), a message
// already localised for the user, and whether the same call may succeed later.
class PluginException : public std::runtime_error {
 public:
  PluginException(ErrorCode code, QString message, bool retryable = false)
      : std::runtime_error((toString(code) + QStringLiteral(": ") + message).toStdString()),
        errorCode_(code),
        code_(toString(code)),
        message_(std::move(message)),
        retryable_(retryable) {}

  ErrorCode errorCode() const { return errorCode_; }
  // The code's string form, as stored and sent.
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  bool retryable() const { return retryable_; }

 private:
  ErrorCode errorCode_;
  QString code_;
  QString message_;
  bool retryable_;
};

}  // namespace cdl
