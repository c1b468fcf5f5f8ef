/*
 * Draws labels whose font and colour come from the theme, with variants that cut a line short or
 * swap a symbol for an icon. A label stores its role and optional colour function, and applyTheme
 * turns both into a font and a palette entry. The painting code of the variants reads only that
 * font and palette, so theme changes reach them without further work.
 */
#include "ui/components/app_text.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

namespace cdl {

// The label has no parent yet, so the caller has to place it in a layout or own it.
AppText* AppText::plain(const QString& text, AppTextRole role, const QString& objectName) {
  auto* label = new AppText(text, role);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(objectName);
  label->setAccessibleName(text);
  return label;
}

AppText::AppText(const QString& text, AppTextRole role, QWidget* parent)
    : QLabel(text, parent), role_(role) {
  setTextFormat(Qt::PlainText);
  // Inside a button a label would take the button's text role, which the theme does not set.
  setForegroundRole(QPalette::WindowText);
}

void AppText::setRole(AppTextRole role) {
  role_ = role;
  applyTheme(AppTheme::of(this));
}

// An empty function brings back the style's own colour, since applyTheme tests color_ before
// calling it.
void AppText::setColorOverride(std::function<QColor(const AppTheme&)> color) {
  color_ = std::move(color);
  applyTheme(AppTheme::of(this));
}

const AppTextStyle& AppText::styleOf(const AppTheme& theme, AppTextRole role) {
  switch (role) {
    case AppTextRole::H3:
      return theme.h3;
    case AppTextRole::H4:
      return theme.h4;
    case AppTextRole::P:
      return theme.p;
    case AppTextRole::Small:
      return theme.small;
    case AppTextRole::Muted:
      return theme.muted;
  }
  return theme.p;
}

void AppText::applyTheme(const AppTheme& theme) {
  const AppTextStyle& style = styleOf(theme, role_);
  setFont(style.font());
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, color_ ? color_(theme) : style.color);
  setPalette(pal);
}

bool AppText::event(QEvent* e) {
  // Polish arrives before the label is first shown, when it normally sits in its final parent
  // chain, so the theme is looked up here and not in the constructor.
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QLabel::event(e);
}

// Only the drawn string is cut; text() keeps the full wording, and a wider label shows more of it
// on the next paint.
void ElidedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  const QRect box = contentsRect();
  painter.drawText(box, int(alignment()) | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
}

MarkedText::MarkedText(const QString& text, AppTextRole role, QString mark, AppIcon icon,
                       QWidget* parent)
    : AppText(text, role, parent), mark_(std::move(mark)), icon_(icon) {
  setAccessibleName(text);
}

QRectF MarkedText::markBox() const {
  // indexOf finds an empty string at 0, so an empty mark is turned into "not found" first. Only
  // the first occurrence counts.
  const qsizetype at = mark_.isEmpty() ? -1 : text().indexOf(mark_);
  if (at < 0) return {};
  const QFontMetricsF metrics(font());
  const QRectF box = contentsRect();
  // With an ascent of 14.6 in a box 20 high, the glyph is 14 square and starts 3 below the top.
  const qreal side = std::floor(metrics.ascent());
  const qreal x = box.left() + metrics.horizontalAdvance(text().left(at));
  return {x, box.top() + (box.height() - side) / 2, side, side};
}

QSize MarkedText::sizeHint() const {
  const QFontMetricsF metrics(font());
  const qsizetype at = mark_.isEmpty() ? -1 : text().indexOf(mark_);
  qreal width = metrics.horizontalAdvance(text());
  // The mark's own width is replaced by the glyph's side, the same value markBox uses.
  if (at >= 0)
    width = metrics.horizontalAdvance(text().left(at)) + std::floor(metrics.ascent()) +
            metrics.horizontalAdvance(text().mid(at + mark_.size()));
  const QMargins m = contentsMargins();
  return {int(std::ceil(width)) + m.left() + m.right(),
          int(std::ceil(metrics.height())) + m.top() + m.bottom()};
}

void MarkedText::paintEvent(QPaintEvent* event) {
  const qsizetype at = mark_.isEmpty() ? -1 : text().indexOf(mark_);
  if (at < 0) {
    AppText::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setFont(font());
  const QColor ink = palette().color(foregroundRole());
  painter.setPen(ink);
  const QRectF box = contentsRect();
  const QRectF glyph = markBox();
  const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  painter.drawText(QRectF(box.left(), box.top(), glyph.left() - box.left(), box.height()), flags,
                   text().left(at));
  paintIconGlyph(painter, char32_t(icon_), glyph, ink);
  // Set again so that the rest of the text does not depend on the state paintIconGlyph leaves in
  // the painter.
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(QRectF(glyph.right(), box.top(), box.right() - glyph.right(), box.height()),
                   flags, text().mid(at + mark_.size()));
}

}  // namespace cdl
