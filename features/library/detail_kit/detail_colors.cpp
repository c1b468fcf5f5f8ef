/*
 * Turns the theme into the detail screens' colours and fonts and draws their icon glyphs. Colours
 * and fonts are looked up from a widget's theme on each call and nothing is cached here, so a
 * repaint picks up the theme in force.
 */
#include "features/library/detail_kit/detail_colors.h"

#include <QPainter>

#include <algorithm>

#include "ui/components/app_icons.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

namespace {

// Multiplies the alpha already there, so a foreground at 0.5 faded by 0.12 ends at 0.06.
QColor detailFaded(QColor color, qreal opacity) {
  color.setAlphaF(color.alphaF() * opacity);
  return color;
}

}  // namespace

DetailColors DetailColors::from(const AppTheme& theme) {
  const QColor fg = theme.colors.foreground;
  DetailColors c;
  c.text = fg;
  c.base = theme.colors.background;
  c.secondary = detailFaded(fg, 0.85);
  c.muted = theme.colors.mutedForeground;
  c.body = detailFaded(fg, 0.92);
  c.chip = detailFaded(fg, 0.12);
  c.chipHover = detailFaded(fg, 0.2);
  c.glass = detailFaded(fg, 0.22);
  c.glassHover = detailFaded(fg, 0.3);
  c.card = theme.colors.card;
  c.border = theme.colors.border;
  return c;
}

DetailColors DetailColors::of(const QWidget* context) { return from(AppTheme::of(context)); }

QFont detailFont(const QWidget* context, qreal pixelSize, int weight) {
  QFont font;
  const AppTheme& theme = AppTheme::of(context);
  // Without theme families the application's default font stays in use.
  if (!theme.fontFamilies.isEmpty()) font.setFamilies(theme.fontFamilies);
  // Point sizes keep fractions of a pixel; Qt's logical DPI is 96.
  font.setPointSizeF(AppTextScale::scale(pixelSize) * 72.0 / 96.0);
  font.setWeight(QFont::Weight(std::clamp(weight, 100, 900)));
  return font;
}

void paintDetailIcon(QPainter& painter, DetailIcon icon, const QRectF& box, const QColor& color) {
  paintIconGlyph(painter, char32_t(icon), box, color);
}

DetailIconView::DetailIconView(DetailIcon icon, int size, QWidget* parent)
    : QWidget(parent), icon_(icon) {
  setFixedSize(size, size);
  // Clicks pass through to the widget beneath, so an icon inside a button does not swallow them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DetailIconView::setIcon(DetailIcon icon) {
  icon_ = icon;
  update();
}

void DetailIconView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void DetailIconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The fallback is resolved at paint time, so an uncoloured icon follows a theme change.
  paintDetailIcon(painter, icon_, QRectF(rect()),
                  color_.isValid() ? color_ : DetailColors::of(this).text);
}

}  // namespace cdl
