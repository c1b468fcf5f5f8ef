#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

namespace cdl::platform {
class BinaryMessenger;
}

namespace cdl {

// Invokes "setEnabled" on "cinderlux/screen_awake" of the engine's messenger.
class ScreenAwakePlatform {
 public:
  // The current engine's messenger when null.
  explicit ScreenAwakePlatform(platform::BinaryMessenger* messenger = nullptr);
  QCoro::Task<void> setEnabled(bool enabled);

 private:
  platform::BinaryMessenger* messenger_;
};

class ScreenAwakeSession;

// Keeps the display awake while any player of this application instance plays: one platform
// call per change of "some player plays", in order; after a failed call the next report of any
// player tries again. Main thread only.
class ScreenAwakeCoordinator {
 public:
  using SetEnabled = std::function<QCoro::Task<void>(bool)>;
  explicit ScreenAwakeCoordinator(SetEnabled setEnabled);

  // The instance's coordinator over a ScreenAwakePlatform, made on first use.
  static ScreenAwakeCoordinator& shared();

  std::unique_ptr<ScreenAwakeSession> session();
  std::optional<bool> applied() const { return state_->applied; }
  // Completes when every queued platform call has run (tests).
  QFuture<void> idle() const { return state_->tail; }

 private:
  friend class ScreenAwakeSession;
  struct State {
    SetEnabled setEnabled;
    QSet<const ScreenAwakeSession*> sessions;
    std::optional<bool> applied;
    QFuture<void> tail;
  };
  void update(const ScreenAwakeSession* session, bool playing);
  static QCoro::Task<void> step(std::shared_ptr<State> state, QFuture<void> previous, bool wanted,
                                std::shared_ptr<QPromise<void>> done);

  std::shared_ptr<State> state_;
};

// One player's vote.
class ScreenAwakeSession {
 public:
  explicit ScreenAwakeSession(ScreenAwakeCoordinator& coordinator) : coordinator_(coordinator) {}
  ~ScreenAwakeSession() { dispose(); }
  ScreenAwakeSession(const ScreenAwakeSession&) = delete;
  ScreenAwakeSession& operator=(const ScreenAwakeSession&) = delete;

  void setPlaying(bool playing);
  void dispose();

 private:
  ScreenAwakeCoordinator& coordinator_;
  std::optional<bool> playing_;
  bool disposed_ = false;
};

}  // namespace cdl
