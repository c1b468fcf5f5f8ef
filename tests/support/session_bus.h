#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace cdl::test {

// A private D-Bus session bus (dbus-daemon --session) started with `environment`; it ends with
// the object.
class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Starts the daemon and returns once it printed its address; false with error() otherwise.
  bool start(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
             int timeoutMs = 60000);
  void stop();
  QString address() const { return address_; }
  QString error() const { return error_; }

 private:
  QProcess daemon_;
  QString address_;
  QString error_;
};

}  // namespace cdl::test
