#pragma once

#include <QString>
#include <optional>

#include "packages/playback/player_backend.h"

namespace cdl::player {

// Whole seconds, truncated; "07:05" below an hour, "1:02:03" from an hour on; negative is
// "00:00" and the seconds are capped at 999,999,999.
QString formatTime(playback::Micros duration);
// A position in the shape every position of the media shares: formatTime below an hour of
// total, else hours in at least two digits ("00:05:12").
QString formatClock(playback::Micros position, playback::Micros total);
// "45", "12:30", "1:23:45" (parts unbounded, "+" allowed) as that many seconds; none for
// anything else.
std::optional<playback::Micros> parseClock(const QString& text);
// Milliseconds as "01:05" below an hour, "1:02:05" from an hour on (recognised-subtitle details).
QString clockLabel(qint64 milliseconds);

}  // namespace cdl::player
