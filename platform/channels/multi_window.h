#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/channels/method_channel.h"

namespace cdl::platform {

// One window of the multi-window facility: its id and the argument text it was created with.
struct WindowInfo {
  qint64 id = 0;
  QString arguments;
};

// A window call that got no reply within its time limit.
class WindowCallTimeout : public std::runtime_error {
 public:
  WindowCallTimeout() : std::runtime_error("The window did not answer in time.") {}
};

// Handles window methods called on this engine's window. `fromWindow` is the id of the calling
// window; only windows of this facility can call.
using WindowMethodHandler = std::function<void(qint64 fromWindow, const MethodCall& call,
                                               std::shared_ptr<MethodResult> result)>;

// Error codes of window calls that reach no handler yet.
inline const QString kWindowChannelNotFound = QStringLiteral("CHANNEL_NOT_FOUND");
inline const QString kWindowChannelUnregistered = QStringLiteral("CHANNEL_UNREGISTERED");
inline const QString kWindowNoHandler = QStringLiteral("NO_HANDLER");

// The multi-window facility: separate windows, each its own engine, that talk only through
// window method calls. Main thread only. The process has at most one (instance()).
class MultiWindow : public QObject {
  Q_OBJECT
 public:
  explicit MultiWindow(QObject* parent = nullptr) : QObject(parent) {}
  ~MultiWindow() override;

  // The process's facility, or null when it has none.
  static MultiWindow* instance();
  // Installs the process's facility (null removes it); the caller keeps ownership.
  static void setInstance(MultiWindow* facility);

  // Starts a window with that argument text; hidden until showWindow when `hidden`. Answers its id.
  virtual QCoro::Task<qint64> createWindow(QString arguments, bool hidden) = 0;
  // Every window of the facility that is still running, this engine's own included.
  virtual QCoro::Task<QList<WindowInfo>> allWindows() = 0;
  // This engine's window id.
  virtual QCoro::Task<qint64> currentWindowId() = 0;
  virtual QCoro::Task<void> showWindow(qint64 id) = 0;
  // Asks another window to close as its user would: it runs its own close sequence first.
  // Completes once the request was delivered (not when the window has gone).
  virtual QCoro::Task<void> closeWindow(qint64 id) = 0;
  // Calls a method on another window's engine. Throws PlatformException for an error reply (or
  // one of the codes above while that window has no handler), MissingPluginException for "not
  // implemented" and WindowCallTimeout past `timeout`.
  virtual QCoro::Task<QVariant> invokeMethod(
      qint64 windowId, QString method, QVariant arguments,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // The handler of calls made on this engine's window; empty removes it.
  virtual void setMethodHandler(WindowMethodHandler handler) = 0;
  // A hint that windows with this argument text's public members will be asked for: a facility
  // may start one ahead of time, so that the next createWindow shows sooner. Nothing by default.
  virtual void prepareWindow(QString arguments) { Q_UNUSED(arguments); }
  // This engine's window has begun what it was opened for (a player window plays): an abnormal
  // end from now on is no failed start. Nothing by default.
  virtual void reportStarted() {}

 Q_SIGNALS:
  // The set of windows changed (one was created or has gone).
  void windowsChanged();
  // No more changes will be reported (the facility is going away).
  void windowsChangesEnded();
  // Another window asked this one to close (its main window is closing or has gone).
  void closeRequested();
  // A window ended unasked before it ever showed itself, or abnormally before it began its work:
  // it never played. Announced before the change of the set of windows.
  void windowFailedToStart(qint64 id);
};

}  // namespace cdl::platform
