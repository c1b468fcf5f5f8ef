#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "capabilities/sources/source_manager.h"
#include "platform/channels/multi_window.h"

namespace cdl {

class AppThemeController;

// Window methods between the main window and its player windows.
inline const QString kAssistantSnapshotMethod = QStringLiteral("assistant_snapshot");
inline const QString kAssistantControlMethod = QStringLiteral("assistant_control");
inline const QString kAnalyticsEventMethod = QStringLiteral("analytics_event");
// Main window to player window: {"language": the interface language preference}.
inline const QString kUiLanguageMethod = QStringLiteral("ui_language");
// Main window to player window: {"remote": whether the window's stream now goes over the relay}.
inline const QString kStreamPathMethod = QStringLiteral("stream_path");

// A failed assistant relay, by code: "staleSession" (no window, or the window changed while it
// answered), "playbackNotReady" (no usable answer), "playbackRejected", or the window's own code
// when that is 1 to 40 ASCII letters.
class PlayerWindowError : public std::runtime_error {
 public:
  explicit PlayerWindowError(QString code)
      : std::runtime_error(code.toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

// The main window's player windows: opens one per selection, keeps the selection's stream until
// that window has gone, and relays the assistant's requests to the most recently opened window.
// Main thread only.
class PlayerWindows : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // The process's facility when unset.
    platform::MultiWindow* facility = nullptr;
    // The pause between snapshot attempts; a timer when unset.
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> pause;
    // How long a player window may take to close when all are closed; 15 s when unset.
    std::optional<std::chrono::milliseconds> closeAllLimit;
    // Whose interface language the windows speak; the window's controller when unset.
    AppThemeController* appearance = nullptr;
    // A window that ended before it showed hands its selection back here, stream included, for
    // the caller to play elsewhere; unset, the stream is released as for any window gone.
    std::function<void(SourceSelection)> onStartFailed;
    // Whose path choices the windows hear of (their streams are this process's); the process's
    // relay transport when unset.
    std::shared_ptr<SourceRemoteTransport> transport;
  };

  static constexpr int kSnapshotAttempts = 100;
  static constexpr std::chrono::milliseconds kSnapshotPause{100};
  static constexpr std::chrono::milliseconds kSnapshotTimeout{2000};

  explicit PlayerWindows(QObject* parent = nullptr);
  explicit PlayerWindows(Options options, QObject* parent = nullptr);
  ~PlayerWindows() override;

  // True when a window was created: it then owns the selection's stream, released once the
  // window has gone. False on any failure: the caller still owns the stream.
  QCoro::Task<bool> open(SourceSelection selection);
  // Whether a player window is open (the most recently opened one is still there).
  bool isOpen() const { return current_.has_value(); }
  std::optional<qint64> currentWindowId() const;
  // The current window's assistant snapshot; {"status": "idle", "session_id": null} without a
  // window. With `waitForSession` it polls until the window has a session. Throws
  // PlayerWindowError.
  QCoro::Task<QVariantMap> snapshot(bool waitForSession);
  // Runs an assistant command in the current window and answers the snapshot after it. Throws
  // PlayerWindowError.
  QCoro::Task<QVariantMap> control(QString command, QVariantMap arguments);
  const std::optional<QVariantMap>& lastSnapshot() const { return lastSnapshot_; }
  // Windows still watched (their streams not yet released).
  int watchedCount() const { return static_cast<int>(watchers_.size()); }
  // Asks every player window to run its close sequence (stop, save progress, close) and completes
  // once they have gone and their streams are released, or when the limit has passed.
  QCoro::Task<void> closeAll();

 Q_SIGNALS:
  // The current window came or went.
  void openChanged(bool open);
  // A watched window's stream was released.
  void streamReleased(qint64 windowId);
  // Every watched window has gone and its stream was released.
  void allGone();

 private:
  struct Watch;
  QCoro::Task<void> checkWindow(qint64 id);
  void windowGone(qint64 id);
  void windowFailedToStart(qint64 id);
  QCoro::Task<void> releaseWindowStream(std::shared_ptr<PlayableStream> stream, qint64 id);
  QCoro::Task<void> pauseFor(std::chrono::milliseconds delay);
  // Tells every watched window a new interface language.
  void followLanguage();
  // Tells the windows that play the instance's streams the path those now take.
  void followPath(const QString& instance);

  Options options_;
  std::function<void()> pathSubscription_;
  std::optional<platform::WindowInfo> current_;
  std::optional<QVariantMap> lastSnapshot_;
  std::map<qint64, std::shared_ptr<Watch>> watchers_;
  int releasing_ = 0;
  QPointer<AppThemeController> appearance_;
  QString toldLanguage_;
};

// Turns a window's error code into the one the assistant sees: itself when 1 to 40 ASCII
// letters, else "playbackRejected".
QString playerWindowControlCode(const QString& code);

// Keeps the entries of an analytics event's properties whose value is text, a boolean or a
// number.
QVariantMap analyticsWindowProperties(const QVariantMap& properties);

// In the main window, once, after analytics has loaded: takes "analytics_event" from the player
// windows it started and passes them to the analytics service. Never fails; without a facility
// (or when it fails) player windows are opened without an analytics owner.
QCoro::Task<void> initializeAnalyticsWindowBridge();

// The main window's id for the player windows' analytics; nullopt before the bridge or when it
// failed.
std::optional<qint64> analyticsOwnerWindowId();

// In the main window once it is shown: lets the facility start a player window ahead of time, so
// that the next open shows sooner. Nothing without a facility or a playback engine.
void preparePlayerWindow();
void resetAnalyticsOwnerForTesting();

}  // namespace cdl
