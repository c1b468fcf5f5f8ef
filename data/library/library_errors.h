#pragma once

#include <QString>
#include <stdexcept>

namespace cdl {

// The library is in a state that refuses the request (closed writer, refused schema version,
// a scan whose source went away, ...). The message is meant for the user where it is raised.
class LibraryStateError : public std::runtime_error {
 public:
  explicit LibraryStateError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A request the library cannot understand (unknown operation, bad database name).
class LibraryArgumentError : public std::invalid_argument {
 public:
  explicit LibraryArgumentError(const QString& message)
      : std::invalid_argument(message.toStdString()) {}
};

// A library row whose value has the wrong type for the model it is read into.
class LibraryTypeError : public std::invalid_argument {
 public:
  explicit LibraryTypeError(const QString& message)
      : std::invalid_argument(message.toStdString()) {}
};

}  // namespace cdl
