/*
 * Paints the two loading states of the detail page, a dark veil that takes pointer input and a
 * plain view that lets it through and can show an error instead. Both run the same cycle: being
 * shown refreshes the text and starts a 16 ms timer, each tick turns the ring and repaints its
 * square, and being hidden stops the timer. The ring and its text are drawn by one shared function
 * from the current phase.
 */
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
  // The text is looked up through this widget, so a new parent can change it as well as a new
  // language.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::LanguageChange) {
    text_ = mediaDetailPageText(this, MediaDetailPageText::Loading);
    setAccessibleName(text_);
  }
  QWidget::changeEvent(event);
}

void MediaOpeningVeil::showEvent(QShowEvent* event) {
  text_ = mediaDetailPageText(this, MediaDetailPageText::Loading);
  setAccessibleName(text_);
  // Zero means no timer. A show event can arrive twice without a hide between, and a second timer
  // would never be killed.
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
  // 6 degrees a tick makes a full turn in 60 ticks, about 0.96 s.
  phase_ = (phase_ + 6) % 360;
  // Only the ring's 32 px square with 4 px to spare on each side, so the text is not repainted at
  // every tick.
  update(QRect(width() / 2 - 20, height() / 2 - 36, 40, 40));
}

namespace {

// The 32 px ring above its text, centred in box; colour: the arc and the text.
void paintLoadingRing(QPainter& p, const QRectF& box, int phase, const QColor& colour,
                      const QFont& font, const QString& text) {
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF ring(box.center().x() - 16, box.center().y() - 32, 32, 32);
  QColor trackColour = colour;
  trackColour.setAlphaF(0.24f);
  p.setPen(QPen(trackColour, 3));
  // Inset by half the 3 px pen, which keeps the stroke inside the 32 px square.
  p.drawEllipse(ring.adjusted(1.5, 1.5, -1.5, -1.5));
  QPen arc(colour, 3);
  arc.setCapStyle(Qt::RoundCap);
  p.setPen(arc);
  // Qt counts arcs in sixteenths of a degree, anticlockwise. The negated start makes the 100
  // degree arc turn clockwise: phase 6 starts at -96.
  p.drawArc(ring.adjusted(1.5, 1.5, -1.5, -1.5), -phase * 16, 100 * 16);
  QFont f = font;
  f.setPixelSize(14);
  p.setFont(f);
  p.setPen(colour);
  p.drawText(QRectF(box.left(), ring.bottom() + 12, box.width(), 24),
             Qt::AlignHCenter | Qt::AlignTop, text);
}

}  // namespace

void MediaOpeningVeil::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.54)));
  paintLoadingRing(p, QRectF(rect()), phase_, Qt::white, t.p.font(), text_);
}

MediaDetailLoading::MediaDetailLoading(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("media-detail-loading"));
  text_ = mediaDetailPageText(parent ? parent : this, MediaDetailPageText::Loading);
  setAccessibleName(text_);
  // The opposite of the veil: clicks go through to what lies below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MediaDetailLoading::setError(const QString& error) {
  if (error == error_) return;
  error_ = error;
  setAccessibleName(error_.isEmpty() ? text_ : error_);
  update();
}

void MediaDetailLoading::showEvent(QShowEvent* event) {
  text_ = mediaDetailPageText(this, MediaDetailPageText::Loading);
  // A failure already set keeps its place as the accessible name when the widget is shown again.
  if (error_.isEmpty()) setAccessibleName(text_);
  if (!timer_) timer_ = startTimer(16);
  QWidget::showEvent(event);
}

void MediaDetailLoading::hideEvent(QHideEvent* event) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
  QWidget::hideEvent(event);
}

void MediaDetailLoading::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_) return QWidget::timerEvent(event);
  // The timer runs on during a failure, so clearing the error sets the ring turning again with no
  // restart.
  if (!error_.isEmpty()) return;
  phase_ = (phase_ + 6) % 360;
  update(QRect(width() / 2 - 20, height() / 2 - 36, 40, 40));
}

void MediaDetailLoading::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  if (error_.isEmpty()) {
    paintLoadingRing(p, QRectF(rect()), phase_, t.colors.foreground, t.p.font(), text_);
    return;
  }
  QFont f = t.p.font();
  f.setPixelSize(14);
  p.setFont(f);
  p.setPen(t.colors.mutedForeground);
  p.drawText(QRectF(rect()).adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextWordWrap, error_);
}

void MediaOpeningVeil::mousePressEvent(QMouseEvent* event) { event->accept(); }
void MediaOpeningVeil::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void MediaOpeningVeil::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void MediaOpeningVeil::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace cdl
