#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "data/library/media_models.h"

namespace cdl {

// The geometry rules of the detail page, apart from any widget so that they can be checked as
// a table.
struct MediaDetailLayout {
  static constexpr int kWideMinWidth = 640;
  static constexpr int kHeaderNoHeroWide = 420;
  static constexpr int kHeaderNoHeroNarrow = 300;
  static constexpr int kHeaderMin = 260;

  // Wide from 640 available pixels on.
  static bool isWide(int availableWidth) { return availableWidth >= kWideMinWidth; }
  // 420 (wide) or 300 (narrow) without a header image; with one width × 9 / 16, at least 260
  // and at most 85 % of the available height. Where 85 % of the height is below 260 the lower
  // bound wins, so a short window still shows a usable header.
  static int headerHeight(int availableWidth, int availableHeight, bool hasHeaderImage);
};

// The second line of a version row: the size as formatBytes writes it, " · " and the resource
// label; either part alone when the other is missing.
QString mediaVersionLabel(const MediaVersion& version, const QString& resourceLabel);

}  // namespace cdl
