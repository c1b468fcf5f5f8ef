#pragma once

#include <chrono>
#include <optional>

namespace cdl::playback {

// Input read rate between two consecutive samples of a byte counter, in megabytes (10^6 bytes)
// per second; for engines that have no rate figure of their own.
class ReadSpeedMeter {
 public:
  void reset();
  // totalBytes read so far and the time since a fixed start on a monotonic clock.
  std::optional<double> sample(long long totalBytes, std::chrono::microseconds elapsed);

 private:
  std::optional<long long> lastBytes_;
  std::optional<std::chrono::microseconds> lastTime_;
};

}  // namespace cdl::playback
