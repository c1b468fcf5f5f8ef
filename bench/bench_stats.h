#pragma once

#include <QElapsedTimer>
#include <optional>
#include <QTimer>
#include <algorithm>
#include <numeric>
#include <vector>

namespace cdl::bench {

// The middle of the runs (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// The longest time the UI thread went without coming back to its loop: tick() once per pass of
// a waiting loop (each pass processes the pending events), longestMs() is the widest gap seen.
class StallMeter {
 public:
  void start() {
    clock_.start();
    running_ = true;
  }
  void tick() {
    if (!running_) return start();
    longest_ = std::max(longest_, double(clock_.nsecsElapsed()) / 1e6);
    clock_.restart();
  }
  void stop() { running_ = false; }
  double longestMs() const { return longest_; }

 private:
  QElapsedTimer clock_;
  bool running_ = false;
  double longest_ = 0;
};

// The same for waits that run an event loop (QEventLoop, QCoro::waitFor): a 4 ms timer fires in
// whichever loop runs on this thread while the probe lives (a zero timer would spin the thread
// and slow what is measured).
class LoopStallProbe {
 public:
  explicit LoopStallProbe(StallMeter* meter) : meter_(meter) {
    meter_->start();
    QObject::connect(&timer_, &QTimer::timeout, [meter] { meter->tick(); });
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.start(4);
  }
  ~LoopStallProbe() { meter_->stop(); }

 private:
  StallMeter* meter_;
  QTimer timer_;
};

// A stall meter of its own for benchmarks that just run the loop between start() and stop().
class UiStallMeter {
 public:
  void start() { probe_.emplace(&meter_); }
  void stop() {
    meter_.tick();
    probe_.reset();
  }
  double longestMs() const { return meter_.longestMs(); }

 private:
  StallMeter meter_;
  std::optional<LoopStallProbe> probe_;
};

}  // namespace cdl::bench
