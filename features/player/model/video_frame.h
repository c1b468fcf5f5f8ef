#pragma once

#include <QSizeF>
#include <QString>
#include <array>
#include <cstddef>
#include <optional>

namespace cdl::player {

// How the picture fills the video area; the page cycles through it in this order.
enum class VideoFitMode { fit, fill, original };

// The picture's frame: fit mode, forced display aspect (an index into the presets) and zoom.
struct VideoFrameSettings {
  VideoFitMode mode = VideoFitMode::fit;
  int aspectIndex = 0;  // 0..kVideoAspectCount-1; 0 is the video's own ratio
  double zoom = 1.0;

  VideoFrameSettings copyWith(std::optional<VideoFitMode> mode = std::nullopt,
                              std::optional<int> aspectIndex = std::nullopt,
                              std::optional<double> zoom = std::nullopt) const;
  bool isDefault() const { return *this == VideoFrameSettings{}; }
  bool operator==(const VideoFrameSettings&) const = default;
};
size_t qHash(const VideoFrameSettings& settings, size_t seed = 0);

inline constexpr int kVideoAspectCount = 9;
// The display ratio (width / height) of an aspect preset; none for 0 and out-of-range indexes.
std::optional<double> videoAspectRatio(int aspectIndex);
// "16:9", "4:3", ... for indexes 1..8; empty for 0 (the page shows its localised "Default").
QString videoAspectLabel(int aspectIndex);

inline constexpr std::array<double, 4> kVideoZoomSteps{0.25, 0.5, 1.0, 2.0};

// The size of the video view and its stretch; the view is laid out at the video's own ratio
// and stretched horizontally to the display ratio.
struct VideoLayout {
  QSizeF size;
  double scaleX = 1.0;
  double scaleY = 1.0;  // always 1.0

  // Size and horizontal scale decide; the vertical scale is always 1.0.
  bool operator==(const VideoLayout& other) const {
    return size == other.size && scaleX == other.scaleX;
  }
  // "VideoLayout(Size(1333.3, 750.0), ×0.75, ×1.0)".
  QString toString() const;
};

// The next zoom step forward (or back), wrapping; a zoom that is no step counts as 1.0.
double nextZoomStep(double zoom, bool reverse = false);

// Where the video view goes in an area for the video's natural size (none before the engine
// reports it). Pure.
VideoLayout layoutVideo(QSizeF area, std::optional<QSizeF> videoSize,
                        const VideoFrameSettings& settings);

}  // namespace cdl::player
