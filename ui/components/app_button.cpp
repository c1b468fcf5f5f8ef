/*
 * Paints a button directly from the theme, leaving clicks and focus handling to QAbstractButton.
 * The event handlers record hover and keyboard focus, and paintEvent combines these flags with the
 * variant and the enabled state to choose the fill, text and border. sizeHint and paintEvent rely
 * on the same measures (16 of padding per side, a 16 icon, a gap of 8), so they must change
 * together.
 */
#include "ui/components/app_button.h"

#include <QFocusEvent>
#include <QPainter>

#include "ui/theme/app_theme.h"

namespace cdl {

AppButton::AppButton(const QString& text, AppButtonVariant variant, QWidget* parent)
    : QAbstractButton(parent), variant_(variant) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

AppButton::AppButton(AppIcon icon, const QString& label, AppButtonVariant variant, QWidget* parent)
    : QAbstractButton(parent), variant_(variant), icon_(icon) {
  setToolTip(label);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void AppButton::setButtonHeight(int height) {
  height_ = height;
  updateGeometry();
}

// Without a set height the theme is asked on each call, so the result follows a theme change.
int AppButton::buttonHeight() const { return height_.value_or(AppTheme::of(this).buttonHeight); }

QSize AppButton::sizeHint() const {
  const int h = buttonHeight();
  if (icon_ && text().isEmpty()) return {h, h};
  const QFontMetrics fm(AppTheme::of(this).small.font());
  const int iconPart = icon_ ? 16 + 8 : 0;
  // The 32 is the padding of both sides: a label 60 wide needs 92, or 116 with an icon.
  return {fm.horizontalAdvance(text()) + iconPart + 32, h};
}

void AppButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void AppButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void AppButton::focusInEvent(QFocusEvent* event) {
  // Focus from a mouse click or a plain setFocus() has another reason and so shows no ring. The
  // base handler requests the repaint.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason ||
                   event->reason() == Qt::BacktabFocusReason ||
                   event->reason() == Qt::ShortcutFocusReason;
  QAbstractButton::focusInEvent(event);
}

void AppButton::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  QAbstractButton::focusOutEvent(event);
}

void AppButton::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  const AppColorScheme& s = theme.colors;
  QColor fill = Qt::transparent, text = s.foreground, border = Qt::transparent;
  switch (variant_) {
    case AppButtonVariant::Primary:
      fill = s.primary;
      text = s.primaryForeground;
      break;
    case AppButtonVariant::Secondary:
      fill = s.secondary;
      text = s.secondaryForeground;
      break;
    case AppButtonVariant::Outline:
      border = s.input;
      if (hovered_) fill = s.accent;
      text = hovered_ ? s.accentForeground : s.foreground;
      break;
    case AppButtonVariant::Ghost:
      if (hovered_) fill = s.accent;
      text = hovered_ ? s.accentForeground : s.foreground;
      // A destructive form action: borderless, its text in the destructive colour.
      if (property("destructiveText").toBool()) text = s.destructive;
      break;
    case AppButtonVariant::Destructive:
      fill = s.destructive;
      text = s.destructiveForeground;
      break;
    case AppButtonVariant::Link:
      text = hovered_ ? s.accentForeground : s.foreground;
      break;
  }
  // Only filled variants fade on hover. setAlphaF replaces the alpha, so applying it to the
  // transparent fill of a Link would turn it nearly opaque black.
  if (hovered_ &&
      (variant_ == AppButtonVariant::Primary || variant_ == AppButtonVariant::Secondary ||
       variant_ == AppButtonVariant::Destructive))
    fill.setAlphaF(0.9);
  if (!isEnabled()) {
    // Multiplying keeps a transparent fill transparent and builds on the hover fade: 0.9 becomes
    // 0.45.
    fill.setAlphaF(fill.alphaF() * 0.5);
    text.setAlphaF(0.5);
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(box, theme.radius, theme.radius);
  if (hasFocus() && keyboardFocus_) {
    painter.setPen(QPen(s.ring, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), theme.radius, theme.radius);
  }
  if (icon_ && text.alpha() && this->text().isEmpty()) {
    // The scale shrinks only the drawn glyph, not the button: 0.5 gives an icon 8 wide. The
    // labelled layout below always draws its icon at 16.
    const qreal side = 16 * iconScale_;
    paintAppIcon(
        painter, *icon_,
        QRectF(0, 0, side, side)
            .translated(QPointF(rect().center()) + QPointF(0.5, 0.5) - QPointF(side / 2, side / 2)),
        text);
    return;
  }
  QFont f = theme.small.font();
  f.setUnderline(variant_ == AppButtonVariant::Link && hovered_);
  painter.setFont(f);
  painter.setPen(text);
  QRect textBox = rect().adjusted(16, 0, -16, 0);
  if (icon_) {
    paintAppIcon(painter, *icon_, QRectF(textBox.left(), (height() - 16) / 2.0, 16, 16), text);
    // Skips the icon and its gap, and the label is centred in what remains. At the hinted width of
    // 116 that runs from 40 to 100, exactly the 60 the label needs.
    textBox.setLeft(textBox.left() + 24);
  }
  painter.drawText(textBox, Qt::AlignCenter, this->text());
}

}  // namespace cdl
