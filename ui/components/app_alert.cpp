/*
 * Builds an inline message frame from child widgets and paints its border and background itself.
 * The constructor lays out the icon, the title and, if needed, a description part, then calls
 * applyTheme to colour those children. The frame instead reads the theme afresh at each paint.
 * Both paths go through toneColor, so a kind's border and contents match, while Info uses the
 * theme's plain border colour and the description label's default colour.
 */
#include "ui/components/app_alert.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/components/app_text.h"

namespace cdl {

AppAlert::AppAlert(const QString& title, const QString& description, QWidget* action,
                   FeedbackKind kind, QWidget* parent)
    : QFrame(parent), kind_(kind) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(12);
  icon_ = new IconView(feedbackIcon(kind), 16, this);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(4);
  title_ = new AppText(title, AppTextRole::Small, this);
  title_->setWordWrap(true);
  texts->addWidget(title_);
  // With neither a description nor an action, descriptionPart_ stays null; with an action alone,
  // description_ stays null, so code using either must check.
  if (!description.isEmpty() || action) {
    descriptionPart_ = new QWidget(this);
    auto* column = new QVBoxLayout(descriptionPart_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(description.isEmpty() || !action ? 0 : 8);
    if (!description.isEmpty()) {
      description_ = new AppText(description, AppTextRole::Muted, descriptionPart_);
      description_->setWordWrap(true);
      column->addWidget(description_);
    }
    // Adding the action to this layout makes descriptionPart_ its parent, so it is destroyed with
    // the alert.
    if (action) column->addWidget(action, 0, Qt::AlignLeft);
    texts->addWidget(descriptionPart_);
  }
  row->addLayout(texts, 1);
  setAccessibleName(title);
  applyTheme(AppTheme::of(this));
}

void AppAlert::setTitle(const QString& title) {
  title_->setText(title);
  setAccessibleName(title);
  QAccessibleEvent ev(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&ev);
}

// Replaces the text only if the constructor was given a description; without one there is no
// label, and the call does nothing.
void AppAlert::setDescription(const QString& description) {
  if (description_) description_->setText(description);
}

QColor AppAlert::toneColor(const AppTheme& theme, FeedbackKind kind) {
  if (kind == FeedbackKind::Error) return theme.colors.destructive;
  if (auto accent = feedbackAccent(theme, kind)) return *accent;
  return theme.colors.foreground;
}

void AppAlert::applyTheme(const AppTheme& theme) {
  const QColor tone = toneColor(theme, kind_);
  icon_->setColor(tone);
  const FeedbackKind kind = kind_;
  // The callback captures a copy of the kind rather than the alert, and works out the tone from
  // the theme it is handed.
  title_->setColorOverride([kind](const AppTheme& t) { return toneColor(t, kind); });
  if (description_) {
    if (kind_ == FeedbackKind::Info)
      description_->setColorOverride({});
    else
      description_->setColorOverride([kind](const AppTheme& t) {
        QColor c = toneColor(t, kind);
        if (kind == FeedbackKind::Error) c.setAlphaF(0.9);
        return c;
      });
  }
  update();
}

bool AppAlert::event(QEvent* e) {
  // The theme found in the constructor may differ once the widget has its final place, so the
  // colours are applied again on polish, before the first showing.
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QFrame::event(e);
}

void AppAlert::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor border = kind_ == FeedbackKind::Info ? theme.colors.border : toneColor(theme, kind_);
  painter.setPen(QPen(border, 1));
  painter.setBrush(theme.colors.background);
  // The half-pixel inset keeps the 1-wide border inside the widget: at width 100 the path runs
  // from 0.5 to 99.5.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), theme.radius,
                          theme.radius);
}

void AppAlert::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Announced like a live region when it appears.
  QAccessibleEvent ev(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&ev);
}

}  // namespace cdl
