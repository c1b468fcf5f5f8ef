/*
 * Computes the detail page's header height from plain numbers and joins a version's size with its
 * resource label.
 */
#include "features/library/detail/page/media_detail_layout.h"

#include <algorithm>

#include "core/format/format_bytes.h"

namespace cdl {

int MediaDetailLayout::headerHeight(int availableWidth, int availableHeight, bool hasHeaderImage) {
  if (!hasHeaderImage) return isWide(availableWidth) ? kHeaderNoHeroWide : kHeaderNoHeroNarrow;
  const double wanted = availableWidth * 9.0 / 16.0;
  // std::clamp needs an upper bound no lower than the lower one: at height 200, 85 % is 170, so
  // 260 is used.
  const double upper = std::max<double>(kHeaderMin, availableHeight * 0.85);
  return int(std::clamp<double>(wanted, kHeaderMin, upper));
}

QString mediaVersionLabel(const MediaVersion& version, const QString& resourceLabel) {
  if (!version.size) return resourceLabel;
  const QString size = formatBytes(*version.size);
  if (resourceLabel.isEmpty()) return size;
  return size + QStringLiteral(" · ") + resourceLabel;
}

}  // namespace cdl
