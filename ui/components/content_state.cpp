/*
 * Shows a centred icon and message for loading or empty content, with a moving bar while loading.
 * The bar runs on its own timer between its show and hide events and reads the theme on each
 * paint. The block recolours its icon through applyTheme, and its message can be fetched again
 * when the language changes.
 */
#include "ui/components/content_state.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "l10n/ui_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_motion.h"

namespace cdl {

AppProgressBar::AppProgressBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(8);
  setMinimumWidth(120);
  setAccessibleName(uiText(this, UiText::Progress));
  followLanguage(this, [this] { setAccessibleName(uiText(this, UiText::Progress)); });
}

void AppProgressBar::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor track = theme.colors.primary;
  track.setAlphaF(0.2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(track);
  const double r = height() / 2.0;
  painter.drawRoundedRect(QRectF(rect()), r, r);
  const double w = width() * 0.35;
  // The segment travels from just outside the left edge to the right edge. At width 200 it is 70
  // wide: phase 0 puts it at -70, phase 50 at 65. The clip hides what sticks out.
  const double x = (width() + w) * (phase_ % 100) / 100.0 - w;
  painter.setClipRect(rect());
  painter.setBrush(theme.colors.primary);
  painter.drawRoundedRect(QRectF(x, 0, w, height()), r, r);
}

void AppProgressBar::timerEvent(QTimerEvent*) {
  // Steps of 2 every 16 ms make one sweep about 800 ms long.
  phase_ = (phase_ + 2) % 100;
  update();
}

void AppProgressBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // With animations off no timer starts, so the bar stays at this phase; 30 puts the segment in
  // view, at 11 for a width of 200.
  phase_ = 30;
  if (!timer_ && !AppMotion::animationsDisabled()) timer_ = startTimer(16);
}

void AppProgressBar::hideEvent(QHideEvent* event) {
  // Stops the repaints while hidden; the zero lets showEvent start a timer again.
  if (timer_) killTimer(timer_);
  timer_ = 0;
  QWidget::hideEvent(event);
}

ContentState::ContentState(const QString& message, bool loading, QWidget* parent)
    : QScrollArea(parent), loading_(loading) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  viewport()->setAutoFillBackground(false);
  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(content);
  column_ = column;
  column->setMaximumWidth(480);
  column->setAccessibleName(message);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  icon_ = new IconView(loading ? AppIcon::Loader : AppIcon::Inbox, 32, column);
  layout->addWidget(icon_, 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  message_ = new AppText(message, AppTextRole::Muted, column);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  layout->addWidget(message_);
  if (loading) {
    layout->addSpacing(16);
    progress_ = new AppProgressBar(column);
    layout->addWidget(progress_);
    layout->addSpacing(16);
  }
  outer->addWidget(column, 0, Qt::AlignCenter);
  setWidget(content);
  content->setAutoFillBackground(false);  // setWidget turned it on
}

// The first text is resolved against the parent because this object is not built yet. An empty
// function gives an empty message and nothing to follow.
ContentState::ContentState(LocalizedText message, bool loading, QWidget* parent)
    : ContentState(message ? message(parent) : QString(), loading, parent) {
  if (!message) return;
  followLanguage(this, [this, message] { showMessage(message(this)); });
}

// Keeps the visible text and the accessible name the same.
void ContentState::showMessage(const QString& message) {
  message_->setText(message);
  column_->setAccessibleName(message);
}

void ContentState::applyTheme(const AppTheme& theme) {
  icon_->setColor(theme.colors.mutedForeground);
}

bool ContentState::event(QEvent* e) {
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QScrollArea::event(e);
}

}  // namespace cdl
