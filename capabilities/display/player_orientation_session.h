#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <functional>
#include <memory>

namespace cdl {

enum class DeviceOrientation { portraitUp, portraitDown, landscapeLeft, landscapeRight };

enum class PlayerScreenOrientation { landscape, portrait, system };

// The device orientations a value allows; empty means no restriction.
QList<DeviceOrientation> allowedOrientations(PlayerScreenOrientation orientation);

// Forces a preferred screen orientation for one player page and releases it afterwards.
// Requests run one after another; a failed one fails its caller but not the next. Main thread.
class PlayerOrientationSession {
 public:
  using SetPreferred = std::function<QCoro::Task<void>(QList<DeviceOrientation>)>;
  // Desktop windows have no orientation to force: the default accepts every request.
  explicit PlayerOrientationSession(SetPreferred setPreferred = {});

  bool applied() const { return state_->applied; }
  bool active() const { return state_->active; }
  bool followSystem() const { return state_->followSystem; }

  // Completes when the request ran; fails when it failed.
  QCoro::Task<void> start(PlayerScreenOrientation orientation, bool followSystem);
  // Ends the session and releases a forced orientation; at once when none is applied. A failed
  // release keeps it applied so a later restore tries again.
  QCoro::Task<void> restore();

 private:
  struct State {
    SetPreferred setPreferred;
    QFuture<void> tail;
    bool applied = false;
    bool active = false;
    bool followSystem = true;
  };
  static QCoro::Task<void> request(std::shared_ptr<State> state, QList<DeviceOrientation> list);
  static QCoro::Task<void> step(std::shared_ptr<State> state, QFuture<void> previous,
                                QList<DeviceOrientation> list,
                                std::shared_ptr<QPromise<void>> done);

  std::shared_ptr<State> state_;
};

}  // namespace cdl
