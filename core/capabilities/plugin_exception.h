#pragma once

#include <QString>
#include <stdexcept>

namespace cdl {

// The one error of every capability call: a code from a small vocabulary ("invalidInput",
// "notFound", "timeout", ...), a message already localised for the user, and whether the same call
// may succeed later.
class PluginException : public std::runtime_error {
 public:
  PluginException(QString code, QString message, bool retryable = false)
      : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
        code_(std::move(code)),
        message_(std::move(message)),
        retryable_(retryable) {}

  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  bool retryable() const { return retryable_; }

 private:
  QString code_;
  QString message_;
  bool retryable_;
};

}  // namespace cdl
