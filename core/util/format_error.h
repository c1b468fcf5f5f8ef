#pragma once

#include <QString>
#include <stdexcept>

namespace cdl {

// A configuration or document that cannot be read or is not acceptable. The message is already
// localised and is shown to the user unchanged.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(QString message)
      : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace cdl
