/*
 * Declares the picture settings, whose defaults are the state a stop returns to, and the zoom and
 * clock-text helpers.
 */
#pragma once

#include <QString>
#include <optional>

#include "packages/playback/player_backend.h"

namespace cdl::player {

enum class VideoFitMode { fit, fill, original };

struct VideoFrameSettings {
  VideoFitMode mode = VideoFitMode::fit;
  int aspectIndex = 0;
  double zoom = 1.0;
  bool operator==(const VideoFrameSettings&) const = default;
};

double nextZoomStep(double zoom, bool reverse = false);
QString formatTime(playback::Micros duration);
// Empty unless the text is one to three non-negative whole numbers parted by colons.
std::optional<playback::Micros> parseClock(const QString& text);

}  // namespace cdl::player
