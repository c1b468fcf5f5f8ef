#pragma once

#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "tests/support/session_bus.h"

namespace cdl::test {

// A private D-Bus session bus with the AT-SPI bus on it (at-spi-bus-launcher, the registry
// activated on the accessibility bus), for one X display. A program started with its
// `programEnvironment` exposes its accessibility tree there, where accessibility_tree.h reads it.
// Everything it started ends with it.
class AccessibilityBus {
 public:
  explicit AccessibilityBus(QString display);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Why the buses cannot run here (a missing program), or empty.
  static QString unavailableReason();
  // Starts both buses and returns once the registry answers on the accessibility bus.
  bool start(int timeoutMs = 60000);
  QString error() const { return error_; }
  QString display() const { return display_; }
  QString sessionBusAddress() const { return sessionBus_.address(); }
  QString accessibilityBusAddress() const { return a11yAddress_; }
  // What a Qt program needs in its environment to put its tree on this bus.
  QList<QPair<QString, QString>> programEnvironment() const;

 private:
  bool fail(const QString& why);
  QString display_;
  QTemporaryDir runtime_;
  SessionBus sessionBus_;
  QProcess launcher_;
  QString a11yAddress_;
  QString error_;
};

}  // namespace cdl::test
