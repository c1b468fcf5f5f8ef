#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

namespace cdl::test {

// openbox on an X display, for tests that need a real window manager (stacking, decorations,
// maximised states). start() returns once the manager has announced itself on the root window.
class WindowManager {
 public:
  explicit WindowManager(QString display) : display_(std::move(display)) {}
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Why openbox, xprop or xwininfo cannot run here, or empty.
  static QString unavailableReason();
  bool start(int timeoutMs = 20000);
  QString error() const { return error_; }

 private:
  bool settleKeyBindings(const QDeadlineTimer& deadline);

  QString display_;
  QProcess process_;
  QString error_;
};

// What xwininfo says of a window: its absolute position and size; an invalid rect on failure.
QRect xWindowGeometry(const QString& display, quint64 window);
// The atoms of the window's _NET_WM_STATE as xprop prints them (e.g. "_NET_WM_STATE_ABOVE").
// The window is the client (the one the application made); the manager's frame has none.
QStringList xWindowStates(const QString& display, quint64 window);
// Ids of the mapped client windows whose name is exactly `name` (through xdotool).
QList<quint64> xWindowsNamed(const QString& display, const QString& name);
// Runs xdotool with the arguments on the display; true when it succeeded.
bool xdotool(const QString& display, const QStringList& arguments);
// The visible windows named "Cinderlux" that the process drew itself (not its player windows,
// which are processes of their own).
QList<quint64> xProgramWindows(const QString& display, qint64 pid);

}  // namespace cdl::test
