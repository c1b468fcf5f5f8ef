#include "features/player/widgets/player_timer.h"

#include <QTimer>

namespace cdl::player {

namespace {

class QtPlayerTimer : public PlayerTimer {
 public:
  QtPlayerTimer() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The callback may start the timer again or destroy it; take it out first.
      auto run = std::move(onFire_);
      onFire_ = nullptr;
      if (run) run();
    });
  }
  void start(int milliseconds, std::function<void()> onFire) override {
    onFire_ = std::move(onFire);
    timer_.start(milliseconds);
  }
  void cancel() override {
    timer_.stop();
    onFire_ = nullptr;
  }
  bool isActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> onFire_;
};

}  // namespace

PlayerTimerFactory qtPlayerTimers() {
  return [] { return std::unique_ptr<PlayerTimer>(new QtPlayerTimer()); };
}

}  // namespace cdl::player
