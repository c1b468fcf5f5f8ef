#include "ui/components/app_text.h"

#include <QPainter>

#include <QEvent>

namespace cdl {

AppText::AppText(const QString& text, AppTextRole role, QWidget* parent)
    : QLabel(text, parent), role_(role) {
  setTextFormat(Qt::PlainText);
}

void AppText::setRole(AppTextRole role) {
  role_ = role;
  applyTheme(AppTheme::of(this));
}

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
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QLabel::event(e);
}

void ElidedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  const QRect box = contentsRect();
  painter.drawText(box, int(alignment()) | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
}

}  // namespace cdl
