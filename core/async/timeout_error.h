#pragma once

#include <QString>
#include <stdexcept>

namespace cdl {

// A wait that ran past its time limit (no answer from a server, no data on a stream). The text
// names what was waited for; the source manager reports it as its own time-out.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const QString& what)
      : std::runtime_error(what.toStdString()), what_(what) {}
  const QString& subject() const { return what_; }

 private:
  QString what_;
};

}  // namespace cdl
