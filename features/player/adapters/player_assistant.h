#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <stdexcept>

namespace cdl::playback {
class PlayerBackend;
}

namespace cdl::player {

class PlayerController;

// A refused assistant command; what() and code() are the short camelCase code ("staleSession",
// "invalidPosition", ...).
class PlayerAssistantError : public std::runtime_error {
 public:
  explicit PlayerAssistantError(QString code)
      : std::runtime_error(code.toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

// The assistant's view of one player page: a snapshot map of what plays, and the playback
// commands, each refused unless it names the session that plays now. Main thread only.
class PlayerAssistant : public QObject {
 public:
  using Stop = std::function<QCoro::Task<bool>()>;
  // Waits between the checks of "set_subtitle" for active playback; 100 ms when unset.
  using Pause = std::function<QCoro::Task<void>()>;
  PlayerAssistant(PlayerController& controller, playback::PlayerBackend& backend, Stop stop,
                  Pause pause = {});

  // "session_id", "resource_id", "status", "position_ms", "duration_ms", "can_seek", "speed",
  // "volume", "subtitle"; never fails.
  QVariantMap snapshot() const;
  // Runs one command and answers the snapshot after it. Throws PlayerAssistantError with the
  // command's code, or std::invalid_argument (no code) for an argument of the wrong type.
  QCoro::Task<QVariantMap> control(QString command, QVariantMap arguments);

 private:
  std::optional<QString> liveSession() const;
  QCoro::Task<void> setSubtitle(QVariantMap arguments);

  QPointer<PlayerController> controller_;
  QPointer<playback::PlayerBackend> backend_;
  Stop stop_;
  Pause pause_;
};

}  // namespace cdl::player
