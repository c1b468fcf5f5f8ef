#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "packages/playback/player_backend.h"

namespace cdl::player {

enum class AbPhase { off, aSet, looping };

// The two points of an A-B loop; when both are set, a is before b.
struct AbLoop {
  std::optional<playback::Micros> a;
  std::optional<playback::Micros> b;

  AbPhase phase() const;
  // off -> A here; A set -> the loop between A and here; looping -> off.
  AbLoop advance(playback::Micros position) const;
  // Where to jump back to: A, when looping and at or after B.
  std::optional<playback::Micros> jumpFor(playback::Micros position) const;
  bool operator==(const AbLoop&) const = default;
};

struct PlaybackToolsState {
  double speed = 1.0;  // the chosen speed; the boost does not change it
  bool boosting = false;
  AbLoop ab;
  std::optional<QDateTime> sleepAt;
  bool sleepAtEnd = false;
  bool repeatOne = false;
  bool operator==(const PlaybackToolsState&) const = default;
};

// 0.25 .. 4.0, two decimals.
double clampSpeed(double speed);
double nextSpeedPreset(bool up, double speed);
double boostSpeed(double speed);
// "1×", "1.5×", "0.25×".
QString formatSpeed(double speed);
// "+0.05 s", "-0.05 s", "0.00 s".
QString formatDelay(playback::Micros delay);

}  // namespace cdl::player
