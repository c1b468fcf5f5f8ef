#include "features/library/detail/page/media_opening_veil.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QWheelEvent>

#include "l10n/media_detail_page_texts.h"
#include "ui/theme/app_theme.h"

namespace cdl {

MediaOpeningVeil::MediaOpeningVeil(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("media-opening"));
  text_ = mediaDetailPageText(this, MediaDetailPageText::Loading);
  setAccessibleName(text_);
  setAttribute(Qt::WA_NoMousePropagation);
}

void MediaOpeningVeil::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::LanguageChange) {
    text_ = mediaDetailPageText(this, MediaDetailPageText::Loading);
    setAccessibleName(text_);
  }
  QWidget::changeEvent(event);
}

void MediaOpeningVeil::showEvent(QShowEvent* event) {
  text_ = mediaDetailPageText(this, MediaDetailPageText::Loading);
  setAccessibleName(text_);
  if (!timer_) timer_ = startTimer(16);
  QWidget::showEvent(event);
}

void MediaOpeningVeil::hideEvent(QHideEvent* event) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
  QWidget::hideEvent(event);
}

void MediaOpeningVeil::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_) return QWidget::timerEvent(event);
  phase_ = (phase_ + 6) % 360;
  update(QRect(width() / 2 - 20, height() / 2 - 36, 40, 40));
}

void MediaOpeningVeil::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.54)));
  const QRectF ring(width() / 2.0 - 16, height() / 2.0 - 32, 32, 32);
  QPen track(QColor(255, 255, 255, 60), 3);
  p.setPen(track);
  p.drawEllipse(ring.adjusted(1.5, 1.5, -1.5, -1.5));
  QPen arc(Qt::white, 3);
  arc.setCapStyle(Qt::RoundCap);
  p.setPen(arc);
  p.drawArc(ring.adjusted(1.5, 1.5, -1.5, -1.5), -phase_ * 16, 100 * 16);
  QFont f = t.p.font();
  f.setPixelSize(14);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, ring.bottom() + 12, width(), 24), Qt::AlignHCenter | Qt::AlignTop, text_);
}

void MediaOpeningVeil::mousePressEvent(QMouseEvent* event) { event->accept(); }
void MediaOpeningVeil::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void MediaOpeningVeil::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void MediaOpeningVeil::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace cdl
