#include "packages/mpv_engine/subtitle_box.h"

#include <QLabel>
#include <algorithm>

namespace cdl::media {

QRect subtitleBoxGeometry(QLabel* box, QSize area, double scale, int lift) {
  const int maxWidth = std::max(10, area.width() - 32);
  box->setMaximumWidth(maxWidth);
  box->ensurePolished();
  // A word-wrapped label picks a narrow box for a few lines of text by itself: the natural
  // width of the lines comes first, and only what does not fit the view wraps.
  box->setWordWrap(false);
  QSize size = box->sizeHint();
  box->setWordWrap(true);
  if (size.width() > maxWidth) {
    const int wrapped = box->heightForWidth(maxWidth);
    size = QSize(maxWidth, wrapped > 0 ? wrapped : size.height());
  }
  size = size.boundedTo(QSize(maxWidth, area.height()));
  const int lineHeight = int(32 * scale * 1.4);
  const int h =
      std::max(size.height(), lineHeight * int(box->text().count(QLatin1String("<br>")) + 1));
  // Above the controls while they cover the bottom of the view, never above the top.
  const int top = std::max(0, area.height() - int(24 * scale) - h - lift);
  return QRect((area.width() - size.width()) / 2, top, size.width(), h);
}

}  // namespace cdl::media
