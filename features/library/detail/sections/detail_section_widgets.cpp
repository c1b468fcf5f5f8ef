/*
 * Provides the text widget, wrapping layout, progress bar and small helpers that the detail
 * sections are built from. The text widget gets its height, its painted lines and the lines it
 * reports from one line breaker, linesFor, so what is measured is also what is drawn. The flow
 * layout likewise measures and positions with a single routine, place, where a flag tells whether
 * items are really moved. Role colours and fonts are looked up when needed instead of being
 * stored, so a theme change only calls for a new layout and a repaint.
 */
#include "features/library/detail/sections/detail_section_widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/detail_section_layout.h"

namespace cdl {

namespace {

// Section texts are announced as static text with their whole text, whatever is cut off.
QAccessibleInterface* detailSectionTextAccessible(const QString& className, QObject* object) {
  // The factory is also asked about objects of other classes, and null leaves those to other
  // factories. The widget check has to come before the cast below.
  if (className != QLatin1String("cdl::DetailSectionText") || !object->isWidgetType()) {
    return nullptr;
  }
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
}

}  // namespace

// Call this after the shelf has been given its content: the flag is cleared on the current content
// widget only, and a shelf without one is left alone.
void detailSectionClearShelf(QScrollArea* shelf) {
  if (QWidget* content = shelf->widget()) content->setAutoFillBackground(false);
}

QWidget* detailSectionTitleText(const QString& text) {
  auto* title = new DetailSectionText(text, 15, 600, DetailTextRole::Text, 1, 1.3);
  title->setObjectName(QStringLiteral("detail-section-title"));
  return title;
}

QWidget* detailSectionIcon(int icon, int size) {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new DetailIconView(DetailIcon(icon), size));
  return box;
}

// At least one line is kept whatever maxLines says, because linesFor compares against maxLines_ -
// 1 and a limit of 0 would never be reached.
DetailSectionText::DetailSectionText(QString text, qreal pixelSize, int weight, DetailTextRole role,
                                     int maxLines, qreal lineHeight, QWidget* parent)
    : QWidget(parent),
      text_(std::move(text)),
      pixelSize_(pixelSize),
      weight_(weight),
      role_(role),
      maxLines_(std::max(1, maxLines)),
      lineHeight_(lineHeight) {
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(detailSectionTextAccessible);
    return true;
  }();
  (void)accessibleInstalled;
  setAccessibleName(text_);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void DetailSectionText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void DetailSectionText::setRole(DetailTextRole role) {
  if (role == role_) return;
  role_ = role;
  update();
}

void DetailSectionText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

// Slanted glyphs can have other widths and so move the line breaks, hence the new geometry that
// the colour, role and alignment setters do not ask for.
void DetailSectionText::setItalic(bool italic) {
  italic_ = italic;
  updateGeometry();
  update();
}

void DetailSectionText::setColor(const QColor& color) {
  color_ = color;
  update();
}

QColor DetailSectionText::shownColor() const {
  if (color_.isValid()) return color_;
  const DetailColors colors = DetailColors::of(this);
  switch (role_) {
    case DetailTextRole::Text:
      return colors.text;
    case DetailTextRole::Secondary:
      return colors.secondary;
    case DetailTextRole::Muted:
      return colors.muted;
    case DetailTextRole::Body:
      return colors.body;
  }
  return colors.text;
}

QFont DetailSectionText::textFont() const {
  QFont font = detailFont(this, pixelSize_, weight_);
  font.setItalic(italic_);
  return font;
}

int DetailSectionText::lineHeightPx() const {
  return static_cast<int>(std::ceil(detailLines(1, pixelSize_, lineHeight_)));
}

// Breaks the text at the given width into at most maxLines_ lines. Earlier lines hold what the
// wrapping put there, trimmed; the last allowed line takes everything still left and is elided to
// the width. With a limit of 2 and text that needs three lines, the second line therefore ends in
// an ellipsis. Empty text gives no lines, yet heightForWidth still counts one.
QStringList DetailSectionText::linesFor(int width) const {
  QStringList lines;
  if (text_.isEmpty()) return lines;
  const QFont font = textFont();
  const QFontMetricsF metrics(font);
  if (width <= 0) width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text_)));
  // Line breaks in a value count as spaces: a section text is never more than its lines.
  QString plain = text_;
  plain.replace(u'\n', u' ');
  QTextLayout layout(plain, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (lines.size() == maxLines_ - 1) {
      const QString rest = plain.mid(line.textStart());
      lines << metrics.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    lines << plain.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

QStringList DetailSectionText::shownLines() const { return linesFor(width()); }

int DetailSectionText::heightForWidth(int width) const {
  const int count = std::max<int>(1, static_cast<int>(linesFor(width).size()));
  return count * lineHeightPx();
}

QSize DetailSectionText::sizeHint() const {
  const QFontMetricsF metrics(textFont());
  // One pixel more than the rounded-up advance keeps the text on one line at its own hint, where a
  // tiny measuring difference could otherwise wrap or elide it.
  const int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 1;
  return {natural, heightForWidth(natural)};
}

QSize DetailSectionText::minimumSizeHint() const { return {0, lineHeightPx()}; }

void DetailSectionText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(textFont());
  painter.setPen(shownColor());
  const int step = lineHeightPx();
  int y = 0;
  for (const QString& line : linesFor(width())) {
    painter.drawText(QRect(0, y, width(), step), int(alignment_ | Qt::AlignVCenter), line);
    y += step;
  }
}

void DetailSectionText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
    updateGeometry();
    update();
  }
  QWidget::changeEvent(event);
}

DetailFlowLayout::DetailFlowLayout(qreal horizontalGap, qreal verticalGap, QWidget* parent)
    : QLayout(parent), horizontalGap_(horizontalGap), verticalGap_(verticalGap) {
  setContentsMargins(0, 0, 0, 0);
}

// The items belong to the layout and are deleted here; the widgets inside them belong to their
// parent widget and stay.
DetailFlowLayout::~DetailFlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void DetailFlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* DetailFlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* DetailFlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int DetailFlowLayout::heightForWidth(int width) const {
  return place(QRect(0, 0, width, 0), false);
}

QSize DetailFlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins margins = contentsMargins();
  return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

// The hint puts all non-empty items on one line. Each gap is rounded by itself, so widths 40 and
// 60 with a gap of 11.5 give 40 + 12 + 60 = 112 before margins.
QSize DetailFlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    if (width > 0) width += static_cast<int>(std::lround(horizontalGap_));
    width += item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void DetailFlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

// Fills lines from left to right and returns the height used, margins included. A line is
// collected before it is placed, because the vertical position of an item depends on the tallest
// one beside it. With a gap of 16 and a width of 180, items of 100 and 60 reach 176; a third of 50
// would end at 242, so it starts the next line.
int DetailFlowLayout::place(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  struct Placed {
    QLayoutItem* item;
    QSize size;
    qreal x;
  };
  QList<Placed> line;
  qreal y = area.top();
  qreal x = 0;
  int lineHeight = 0;
  bool firstLine = true;
  auto flush = [&] {
    if (line.isEmpty()) return;
    if (!firstLine) y += verticalGap_;
    if (apply) {
      for (const Placed& placed : line) {
        const int top = static_cast<int>(std::lround(y)) + (lineHeight - placed.size.height()) / 2;
        placed.item->setGeometry(
            QRect(QPoint(area.left() + static_cast<int>(std::lround(placed.x)), top), placed.size));
      }
    }
    y += lineHeight;
    firstLine = false;
    line.clear();
    x = 0;
    lineHeight = 0;
  };
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    QSize size = item->sizeHint();
    // An item wider than the area is cut to it before its height is asked for, so a long text can
    // wrap or elide instead of overflowing.
    size.setWidth(std::min(size.width(), std::max(0, area.width())));
    if (item->hasHeightForWidth()) size.setHeight(item->heightForWidth(size.width()));
    const qreal start = line.isEmpty() ? 0 : x + horizontalGap_;
    if (!line.isEmpty() && start + size.width() > area.width()) flush();
    // Computed again, since flush empties the line and the item then starts at 0.
    const qreal at = line.isEmpty() ? 0 : x + horizontalGap_;
    line.append({item, size, at});
    x = at + size.width();
    lineHeight = std::max(lineHeight, size.height());
  }
  flush();
  const QMargins margins = contentsMargins();
  return static_cast<int>(std::ceil(y - area.top())) + margins.top() + margins.bottom();
}

// The value is held within 0 to 1 so that the filled part stays inside the track; the announced
// percentage is rounded, 0.456 giving 46%.
DetailProgressBar::DetailProgressBar(double value, int height, Track track, QWidget* parent)
    : QWidget(parent), value_(std::clamp(value, 0.0, 1.0)), track_(track) {
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(QString::number(std::lround(value_ * 100)) + u'%');
}

void DetailProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF box = rect();
  painter.setBrush(track_ == Track::OnPage ? DetailColors::of(this).chip
                                           : QColor(255, 255, 255, 84));
  painter.drawRoundedRect(box, 2, 2);
  QRectF filled = box;
  filled.setWidth(box.width() * value_);
  painter.setBrush(DetailColors::of(this).text);
  painter.drawRoundedRect(filled, 2, 2);
}

}  // namespace cdl
