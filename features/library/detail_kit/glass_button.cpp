/*
 * Draws translucent buttons whose background is a blurred copy of what the window shows beneath
 * them. Show, move and, for the pill, resize events queue one grab for the next event loop turn;
 * it renders the window without the control, blurs the result and stores it. Painting then only
 * lays that pixmap under a tint. Hover, focus and action changes arrive through activeStateChanged
 * and fade the tint without a new blur.
 */
#include "features/library/detail_kit/glass_button.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cmath>

#include "features/library/detail_kit/detail_backdrops.h"

namespace cdl {

namespace {

constexpr int kGlassAnimationMs = 150;
const QColor kGlassBorder(255, 255, 255, 0x14);

void glassAnimation(QVariantAnimation& animation, QWidget* owner, QColor* target) {
  animation.setDuration(kGlassAnimationMs);
  QObject::connect(&animation, &QVariantAnimation::valueChanged, owner,
                   [owner, target](const QVariant& value) {
                     *target = value.value<QColor>();
                     owner->update();
                   });
}

// Starts from the colour now shown, so a fade reversed halfway turns back without a jump. Stopping
// first keeps a running fade from overwriting a colour set directly; that direct path repaints
// nothing, so the caller must.
void glassAnimateTo(QVariantAnimation& animation, QColor& current, const QColor& to, bool animate) {
  animation.stop();
  if (!animate || !current.isValid()) {
    current = to;
    return;
  }
  animation.setStartValue(current);
  animation.setEndValue(to);
  animation.start();
}

}  // namespace

// Several events in one turn, such as a show and a move, give one blur. The widget is the timer's
// context, so its destruction cancels the call, which would use this member of it.
void BackdropBlur::schedule(QWidget* widget) {
  if (due_) return;
  due_ = true;
  QPointer<QWidget> target(widget);
  QTimer::singleShot(0, widget, [this, target] {
    due_ = false;
    if (!target) return;
    if (auto* glass = qobject_cast<GlassButton*>(target)) {
      glass->refreshBackdrop();
    } else if (auto* circle = qobject_cast<CircleButton*>(target)) {
      circle->refreshBackdrop();
    }
  });
}

void BackdropBlur::refresh(QWidget* widget, QGraphicsOpacityEffect* hidden) {
  if (!widget->isVisible() || widget->size().isEmpty()) return;
  QWidget* window = widget->window();
  const QRect place(widget->mapTo(window, QPoint(0, 0)), widget->size());
  // Pixels beyond the edges reach into the blur; two sigmas of them are enough.
  const int margin = int(std::ceil(2 * sigma_));
  // With sigma 16 the margin is 32, so a 36 px circle grabs 100 by 100, less where the window
  // ends.
  const QRect source = place.adjusted(-margin, -margin, margin, margin) & window->rect();
  if (source.isEmpty()) return;
  const qreal ratio = widget->devicePixelRatioF();
  QImage shot(source.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  shot.setDevicePixelRatio(ratio);
  shot.fill(Qt::transparent);
  const qreal before = hidden ? hidden->opacity() : 1;
  // While set, the control's paintEvent returns at once, which keeps its own picture out of the
  // grab. Child widgets paint themselves and need the zero opacity instead; other glass controls
  // are still drawn.
  grabbing_ = true;
  if (hidden) hidden->setOpacity(0);
  window->render(&shot, QPoint(), QRegion(source),
                 QWidget::DrawWindowBackground | QWidget::DrawChildren);
  // Back to the earlier value, which is 0.45 rather than 1 for a button without an action.
  if (hidden) hidden->setOpacity(before);
  grabbing_ = false;
  const QImage blurred = blurredImage(shot, shot.size(), sigma_ * ratio);
  // The offset is smaller than the margin where the window cut the source: a control at x = 10 has
  // its source at 0 and is copied from 10, times the pixel ratio.
  const QRect inner(QPoint(place.x() - source.x(), place.y() - source.y()) * ratio,
                    place.size() * ratio);
  pixmap_ = QPixmap::fromImage(blurred.copy(inner));
  pixmap_.setDevicePixelRatio(ratio);
  ++blurs_;
  widget->update();
}

void BackdropBlur::refreshWindow(QWidget* window) {
  if (!window) return;
  for (auto* glass : window->findChildren<GlassButton*>()) glass->refreshBackdrop();
  for (auto* circle : window->findChildren<CircleButton*>()) circle->refreshBackdrop();
}

GlassButton::GlassButton(Action action, QWidget* child, int height, int width, QString tooltip,
                         QString semanticLabel, QWidget* parent)
    : Pressable(std::move(action), parent),
      child_(child ? child : new QWidget),
      height_(height),
      width_(width) {
  child_->setParent(this);
  // Presses over the child must reach the button, which handles the click.
  child_->setAttribute(Qt::WA_TransparentForMouseEvents);
  childOpacity_ = new QGraphicsOpacityEffect(child_);
  child_->setGraphicsEffect(childOpacity_);
  if (!tooltip.isEmpty()) setToolTip(tooltip);
  setSemanticLabel(semanticLabel.isEmpty() ? tooltip : semanticLabel);
  glassAnimation(fillAnimation_, this, &fill_);
  restyle(false);
  setSizePolicy(width_ > 0 ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(std::max(height_, child_->sizeHint().height()));
  if (width_ > 0) setFixedWidth(width_);
}

qreal GlassButton::childOpacity() const { return childOpacity_->opacity(); }

void GlassButton::restyle(bool animate) {
  const DetailColors colors = DetailColors::of(this);
  glassAnimateTo(fillAnimation_, fill_, active() ? colors.glassHover : colors.glass, animate);
  childOpacity_->setOpacity(hasAction() ? 1.0 : 0.45);
  update();
}

// setAction calls this even when the active flag stays the same, which is how the child's opacity
// follows an action being added or removed.
void GlassButton::activeStateChanged(bool) { restyle(true); }

QSize GlassButton::sizeHint() const {
  // A plain widget without a layout has an invalid hint, so its current size counts. With height
  // 40 and width 0, a child 25 wide gives 40 and one 120 wide gives 120.
  const QSize content = child_->sizeHint().isValid() ? child_->sizeHint() : child_->size();
  const int w = width_ > 0 ? width_ : std::max(height_, content.width());
  return {w, std::max(height_, content.height())};
}

void GlassButton::refreshBackdrop() { blur_.refresh(this, childOpacity_); }

void GlassButton::moveEvent(QMoveEvent* event) {
  Pressable::moveEvent(event);
  blur_.schedule(this);
}

void GlassButton::resizeEvent(QResizeEvent* event) {
  Pressable::resizeEvent(event);
  const QSize hint = child_->sizeHint().isValid() ? child_->sizeHint() : child_->size();
  const QSize content = hint.boundedTo(size());
  child_->setGeometry(
      QRect(QPoint((width() - content.width()) / 2, (height() - content.height()) / 2), content));
  blur_.schedule(this);
}

bool GlassButton::event(QEvent* event) {
  if (event->type() == QEvent::Show) blur_.schedule(this);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish) restyle(false);
  return Pressable::event(event);
}

void GlassButton::paintEvent(QPaintEvent*) {
  if (blur_.grabbing()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A child taller than height_ makes the button taller but its corners no rounder: with 40 and 60
  // the radius is 20.
  const qreal radius = std::min<qreal>(height_, height()) / 2.0;
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius, radius);
  painter.setClipPath(shape);
  if (!blur_.pixmap().isNull()) painter.drawPixmap(rect(), blur_.pixmap());
  painter.fillRect(rect(), fill_);
  painter.setClipping(false);
  painter.setPen(QPen(kGlassBorder, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5,
                          radius - 0.5);
}

CircleButton::CircleButton(DetailIcon icon, QString tooltip, Action action, int iconSize,
                           QWidget* parent)
    : Pressable(std::move(action), parent), icon_(icon), iconSize_(iconSize) {
  setFixedSize(kDiameter, kDiameter);
  if (!tooltip.isEmpty()) setToolTip(tooltip);
  setSemanticLabel(tooltip);
  glassAnimation(fillAnimation_, this, &fill_);
  // Valid from the start, so the first change fades; 0.32 gives alpha 81, the same resting value
  // as in activeStateChanged.
  fill_ = QColor(0, 0, 0, int(0.32 * 255));
}

void CircleButton::activeStateChanged(bool active) {
  glassAnimateTo(fillAnimation_, fill_, QColor(0, 0, 0, int((active ? 0.5 : 0.32) * 255)), true);
  update();
}

// No effect to pass: the icon is drawn by paintEvent, which draws nothing during the grab.
void CircleButton::refreshBackdrop() { blur_.refresh(this); }

void CircleButton::moveEvent(QMoveEvent* event) {
  Pressable::moveEvent(event);
  blur_.schedule(this);
}

bool CircleButton::event(QEvent* event) {
  if (event->type() == QEvent::Show) blur_.schedule(this);
  return Pressable::event(event);
}

void CircleButton::paintEvent(QPaintEvent*) {
  if (blur_.grabbing()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath circle;
  circle.addEllipse(QRectF(rect()));
  painter.setClipPath(circle);
  if (!blur_.pixmap().isNull()) painter.drawPixmap(rect(), blur_.pixmap());
  painter.fillRect(rect(), fill_);
  const qreal s = iconSize_;
  paintDetailIcon(painter, icon_, QRectF((width() - s) / 2, (height() - s) / 2, s, s),
                  DetailColors::of(this).text);
}

}  // namespace cdl
