#pragma once

#include <QProcess>
#include <QString>

namespace cdl::test {

// A virtual X server for tests that need a real one. The display number is chosen here under a
// machine-wide lock: Xvfb's own choice probes sockets, which a separate network namespace does not
// see, so two tests each in their own namespace would take the same number and race on the keymap
// file named after it. start() returns once the server accepts clients.
class XvfbDisplay {
 public:
  explicit XvfbDisplay(QString screen = QStringLiteral("1024x768x24"))
      : screen_(std::move(screen)) {}
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Why Xvfb cannot run here, or empty.
  static QString unavailableReason();
  bool start(int timeoutMs = 20000);
  // ":<number>" once started.
  QString display() const { return display_; }
  QString error() const { return error_; }
  // The environment of a child that draws on this display: the system's environment with
  // DISPLAY and the xcb platform. Under AddressSanitizer its leak check is off, because the
  // system GL driver leaks from a library it unloads before exit, which no suppression can
  // name; every other sanitizer error still fails the child.
  QProcessEnvironment childEnvironment() const;

 private:
  QString screen_;
  QProcess process_;
  QString display_;
  QString error_;
  int lockFd_ = -1;
};

}  // namespace cdl::test
