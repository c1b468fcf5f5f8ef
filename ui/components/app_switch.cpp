/*
 * Paints a two-state switch and arranges layout items in wrapping lines. The switch draws itself
 * from its checked, enabled and focus state, looking up the theme's colours on each paint. The
 * layout measures and places in one shared pass, so the height it reports for a width matches what
 * it later lays out.
 */
#include "ui/components/app_switch.h"

#include <QPainter>
#include <QWidget>

#include "ui/theme/app_theme.h"

namespace cdl {

AppSwitch::AppSwitch(bool on, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setChecked(on);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void AppSwitch::paintEvent(QPaintEvent*) {
  const AppColorScheme& c = AppTheme::of(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor track = isChecked() ? c.primary : c.input;
  if (!isEnabled()) track.setAlphaF(0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(track);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  const double d = box.height() - 4;
  // In the 44 by 24 switch the box is 42 by 22, so the knob is 18 wide and starts at x 3 when off
  // and 23 when on.
  const double x = isChecked() ? box.right() - 2 - d : box.left() + 2;
  p.setBrush(isChecked() ? c.primaryForeground : c.background);
  p.drawEllipse(QRectF(x, box.top() + 2, d, d));
  if (hasFocus()) {
    p.setPen(QPen(c.ring, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  }
}

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

// takeAt returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size.grownBy(contentsMargins());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int x = area.x(), y = area.y(), lineHeight = 0;
  for (QLayoutItem* item : items_) {
    if (item->widget() && item->widget()->isHidden()) continue;
    const QSize hint = item->sizeHint();
    // QRect::right() is x + width - 1, hence the + 1: in a width of 100, two items of 46 with a
    // gap of 8 end at exactly 100 and share a line. The lineHeight test lets an item wider than
    // the area stay on a still empty line.
    if (x + hint.width() > area.right() + 1 && lineHeight > 0) {
      x = area.x();
      y += lineHeight + vSpacing_;
      lineHeight = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + hSpacing_;
    lineHeight = std::max(lineHeight, hint.height());
  }
  return y + lineHeight - rect.y() + contentsMargins().bottom();
}

}  // namespace cdl
