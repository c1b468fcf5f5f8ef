#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace cdl::bench {

// The longest time the calling thread's event loop went without serving a timer, while running:
// what a person would feel as the window not answering. A timer ticks every few milliseconds; a
// tick that comes late by more than its interval shows a stall of the difference.
class UiStallMeter {
 public:
  static constexpr int kTickMs = 5;

  UiStallMeter() {
    timer_.setInterval(kTickMs);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }

  void start() {
    clock_.start();
    last_ = 0;
    timer_.start();
  }
  void stop() {
    tick();
    timer_.stop();
  }
  double longestMs() const { return longestNs_ / 1e6; }

 private:
  void tick() {
    if (!clock_.isValid()) return;
    const qint64 now = clock_.nsecsElapsed();
    longestNs_ = std::max(longestNs_, now - last_ - qint64(kTickMs) * 1000000);
    last_ = now;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longestNs_ = 0;
};

}  // namespace cdl::bench
