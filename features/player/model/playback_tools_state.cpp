/*
 * Holds the arithmetic behind speed steps and the A-B loop, and the texts for speeds and delays.
 * Nothing here keeps state: advance returns a new loop and leaves its own object unchanged.
 */
#include "features/player/model/playback_tools_state.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace cdl::player {

AbPhase AbLoop::phase() const {
  if (!a) return AbPhase::off;
  return b ? AbPhase::looping : AbPhase::aSet;
}

AbLoop AbLoop::advance(playback::Micros position) const {
  switch (phase()) {
    case AbPhase::off:
      return AbLoop{position, std::nullopt};
    case AbPhase::aSet:
      if (position > *a) return AbLoop{a, position};
      // An earlier position becomes the new A, which keeps a before b; an equal one changes
      // nothing, since that loop would have no length.
      if (position < *a) return AbLoop{position, a};
      return *this;
    case AbPhase::looping:
      break;
  }
  return AbLoop{};
}

std::optional<playback::Micros> AbLoop::jumpFor(playback::Micros position) const {
  if (a && b && position >= *b) return a;
  return std::nullopt;
}

double clampSpeed(double speed) {
  const double limited = std::clamp(speed, 0.25, 4.0);
  return std::round(limited * 100.0) / 100.0;
}

double nextSpeedPreset(bool up, double speed) {
  static constexpr std::array<double, 9> presets{0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0};
  if (up) {
    for (double preset : presets) {
      // The margin keeps a speed a hair below a preset from stepping onto that same preset.
      if (preset > speed + 0.000001) return preset;
    }
    return 4.0;
  }
  for (auto it = presets.rbegin(); it != presets.rend(); ++it) {
    if (*it < speed - 0.000001) return *it;
  }
  return 0.25;
}

double boostSpeed(double speed) {
  // NaN compares false with 2.0 and would slip through the clamp, so it is tested separately.
  if (std::isnan(speed) || speed < 2.0) return 2.0;
  return std::clamp(speed + 1.0, 2.0, 8.0);
}

QString formatSpeed(double speed) {
  // Two decimals guarantee a point that stops the stripping: 10.00 becomes 10, not 1.
  QString text = QString::number(speed, 'f', 2);
  while (text.endsWith(u'0')) text.chop(1);
  if (text.endsWith(u'.')) text.chop(1);
  return text + QStringLiteral("×");
}

QString formatDelay(playback::Micros delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  const QString digits = QString::number(static_cast<double>(ms) / 1000.0, 'f', 2);
  // The sign comes from whole milliseconds: 1999 µs is cut to 1 ms and gives "+0.00 s".
  return (ms > 0 ? QStringLiteral("+") : QString()) + digits + QStringLiteral(" s");
}

}  // namespace cdl::player
