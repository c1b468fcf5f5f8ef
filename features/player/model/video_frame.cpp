/*
 * Works out how large the video view is and how far it is stretched, from the area, the video's
 * size and the frame settings. layoutVideo first finds the size the picture should have on screen,
 * then expresses it as a view of the video's own ratio plus a horizontal scale. The preset lookups
 * supply the forced ratio, and nextZoomStep supplies the zoom values to cycle through.
 */
#include "features/player/model/video_frame.h"

#include <QHashFunctions>
#include <cmath>

namespace cdl::player {

namespace {

// Runs parallel to the labels below, so both must keep the same order. Entry 0 only fills the
// place of the video's own ratio; the lookups return before reading it.
constexpr std::array<double, kVideoAspectCount> kVideoAspectRatios{
    0.0, 16.0 / 9.0, 4.0 / 3.0, 1.0, 1.6, 2.21, 2.35, 2.39, 1.25};
constexpr std::array<const char*, kVideoAspectCount> kVideoAspectLabels{
    "", "16:9", "4:3", "1:1", "16:10", "2.21:1", "2.35:1", "2.39:1", "5:4"};

// A real number the way the page's texts print one: "750.0", "0.75", "1333.3".
QString videoNumberText(double value, int decimals = -1) {
  if (decimals >= 0) return QString::number(value, 'f', decimals);
  QString text = QString::number(value, 'g', 17);
  // Shortest form that reads back the same.
  for (int precision = 1; precision <= 17; ++precision) {
    const QString candidate = QString::number(value, 'g', precision);
    // For 0.75 one digit reads back as a different number, while two digits read back exactly and
    // end the search.
    if (candidate.toDouble() == value) {
      text = candidate;
      break;
    }
  }
  // A whole number such as 1 has neither a point nor an exponent and becomes "1.0".
  if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += ".0";
  return text;
}

}  // namespace

VideoFrameSettings VideoFrameSettings::copyWith(std::optional<VideoFitMode> newMode,
                                                std::optional<int> newAspectIndex,
                                                std::optional<double> newZoom) const {
  return {newMode.value_or(mode), newAspectIndex.value_or(aspectIndex), newZoom.value_or(zoom)};
}

size_t qHash(const VideoFrameSettings& settings, size_t seed) {
  // 0.0 and -0.0 compare equal, so they must hash alike.
  const double zoom = settings.zoom == 0.0 ? 0.0 : settings.zoom;
  return qHashMulti(seed, int(settings.mode), settings.aspectIndex, zoom);
}

std::optional<double> videoAspectRatio(int aspectIndex) {
  if (aspectIndex <= 0 || aspectIndex >= kVideoAspectCount) return std::nullopt;
  return kVideoAspectRatios[size_t(aspectIndex)];
}

QString videoAspectLabel(int aspectIndex) {
  if (aspectIndex <= 0 || aspectIndex >= kVideoAspectCount) return {};
  return QString::fromLatin1(kVideoAspectLabels[size_t(aspectIndex)]);
}

QString VideoLayout::toString() const {
  return QStringLiteral("VideoLayout(Size(%1, %2), ×%3, ×%4)")
      .arg(videoNumberText(size.width(), 1), videoNumberText(size.height(), 1),
           videoNumberText(scaleX), videoNumberText(scaleY));
}

double nextZoomStep(double zoom, bool reverse) {
  const int count = int(kVideoZoomSteps.size());
  int index = 2;  // 1.0
  for (int i = 0; i < count; ++i) {
    // The tolerance lets a zoom with a small rounding error still count as its step.
    if (std::abs(kVideoZoomSteps[size_t(i)] - zoom) < 0.000001) {
      index = i;
      break;
    }
  }
  // Going back adds count - 1 so the index never turns negative: from 0.25, (0 + 3) % 4 = 3 wraps
  // to 2.0.
  index = (index + (reverse ? count - 1 : 1)) % count;
  return kVideoZoomSteps[size_t(index)];
}

VideoLayout layoutVideo(QSizeF area, std::optional<QSizeF> videoSize,
                        const VideoFrameSettings& settings) {
  const VideoLayout whole{area, 1.0, 1.0};
  // `!(x > 0)` also catches NaN.
  if (!videoSize || !(videoSize->width() > 0) || !(videoSize->height() > 0) ||
      !(area.width() > 0) || !(area.height() > 0))
    return whole;
  // Untouched settings give the view the whole area, not a box of the video's ratio: a 4:3 video
  // in 1600 x 900 gets 1600 x 900, while forcing 4:3 gives 1200 x 900.
  if (settings.mode == VideoFitMode::fit && settings.aspectIndex == 0 && settings.zoom == 1.0)
    return whole;
  const double natural = videoSize->width() / videoSize->height();
  const double display = videoAspectRatio(settings.aspectIndex).value_or(natural);
  const double areaRatio = area.width() / area.height();
  double width = 0;
  double height = 0;
  switch (settings.mode) {
    case VideoFitMode::fit:
      // The tighter side limits the picture so that all of it fits: 16:9 in 1000 x 750 becomes
      // 1000 x 562.5.
      if (display >= areaRatio) {
        width = area.width();
        height = area.width() / display;
      } else {
        width = display * area.height();
        height = area.height();
      }
      break;
    case VideoFitMode::fill:
      // The comparison is reversed so that the picture covers the area and may extend past it:
      // 16:9 in 1000 x 750 becomes 1333.3 x 750.
      if (display <= areaRatio) {
        width = area.width();
        height = area.width() / display;
      } else {
        width = display * area.height();
        height = area.height();
      }
      break;
    case VideoFitMode::original:
      // The height stays the video's own and a forced ratio changes only the width: 1440 x 1080 at
      // 16:9 becomes 1920 x 1080.
      width = display * videoSize->height();
      height = videoSize->height();
      break;
  }
  width *= settings.zoom;
  height *= settings.zoom;
  // The view keeps the natural ratio and the scale makes up the difference. A 16:9 video forced to
  // 4:3 at 1000 x 750 is laid out 1333.3 wide and scaled by 1000 / 1333.3 = 0.75.
  const double laidOutWidth = natural * height;
  return {QSizeF(laidOutWidth, height), width / laidOutWidth, 1.0};
}

}  // namespace cdl::player
