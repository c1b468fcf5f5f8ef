/*
 * Styles a plain-text label from the theme: a role change, a new colour override and the Polish
 * event each lead to applyTheme, which sets font and colour together.
 */
#include "ui/components/kit_text.h"

#include <QEvent>

namespace cdl {

KitText::KitText(const QString& text, KitTextRole role, QWidget* parent)
    : QLabel(text, parent), role_(role) {
  // Stops QLabel from detecting markup, so a text such as <b> shows as typed.
  setTextFormat(Qt::PlainText);
}

void KitText::setRole(KitTextRole role) {
  role_ = role;
  applyTheme(AppTheme::of(this));
}

void KitText::setColorOverride(std::function<QColor(const AppTheme&)> color) {
  color_ = std::move(color);
  applyTheme(AppTheme::of(this));
}

const KitTextStyle& KitText::styleOf(const AppTheme& theme, KitTextRole role) {
  switch (role) {
    case KitTextRole::H3: return theme.h3;
    case KitTextRole::H4: return theme.h4;
    case KitTextRole::P: return theme.p;
    case KitTextRole::Small: return theme.small;
    case KitTextRole::Muted: return theme.muted;
  }
  return theme.p;
}

void KitText::applyTheme(const AppTheme& theme) {
  const KitTextStyle& style = styleOf(theme, role_);
  setFont(style.font());
  QPalette pal = palette();
  // QLabel draws plain text in WindowText; the rest of the palette is kept.
  pal.setColor(QPalette::WindowText, color_ ? color_(theme) : style.color);
  setPalette(pal);
}

bool KitText::event(QEvent* e) {
  // By Polish the label normally has its final parent, which the constructor could not count on.
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QLabel::event(e);
}

}  // namespace cdl
