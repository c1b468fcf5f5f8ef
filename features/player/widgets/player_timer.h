#pragma once

#include <functional>
#include <memory>

namespace cdl::player {

// A single-shot timer behind an interface, so tests fire it instead of waiting.
class PlayerTimer {
 public:
  virtual ~PlayerTimer() = default;
  // Replaces any pending run.
  virtual void start(int milliseconds, std::function<void()> onFire) = 0;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

using PlayerTimerFactory = std::function<std::unique_ptr<PlayerTimer>()>;

// QTimer-based timers on the calling thread.
PlayerTimerFactory qtPlayerTimers();

}  // namespace cdl::player
