#pragma once

#include <QProcess>
#include <QString>

namespace cdl::test {

// A virtual X server for tests that need a real one. Xvfb picks a free display number itself and
// reports it once it accepts clients, so start() returns when the display is usable.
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
};

}  // namespace cdl::test
