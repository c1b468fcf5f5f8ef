/*
 * Remembers the last accepted byte count and time and divides the differences; bytes per
 * microsecond equal megabytes per second, so no factor is needed.
 */
#include "packages/playback/read_speed_meter.h"

namespace cdl::playback {

void ReadSpeedMeter::reset() {
  lastBytes_.reset();
  lastTime_.reset();
}

std::optional<double> ReadSpeedMeter::sample(long long totalBytes,
                                             std::chrono::microseconds elapsed) {
  if (totalBytes < 0) {
    reset();
    return std::nullopt;
  }
  if (lastTime_ && elapsed <= *lastTime_) return std::nullopt;
  const auto previousBytes = lastBytes_;
  const auto previousTime = lastTime_;
  lastBytes_ = totalBytes;
  lastTime_ = elapsed;
  // The base has already moved, so a counter that went back costs one reading.
  if (previousBytes && previousTime && totalBytes >= *previousBytes) {
    return double(totalBytes - *previousBytes) / double((elapsed - *previousTime).count());
  }
  return std::nullopt;
}

}  // namespace cdl::playback
