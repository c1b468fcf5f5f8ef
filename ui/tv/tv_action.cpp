/*
 * Gives the television layouts directional focus and activation by key. TvAction wraps a child
 * widget in a focusable button surface: focus events set its focused flag, which drives the
 * colours, the zoom and the scrolling into view, while key presses and clicks both end in the
 * onPressed callback. TvTextInput is an event filter that turns a field's arrow keys into
 * moveFocusInDirection calls and Select or Enter into a request for the on-screen keyboard. An
 * action counts as enabled while onPressed is set, so its focus policy and mouse transparency have
 * to change together with the callback.
 */
#include "ui/tv/tv_action.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVariantAnimation>
#include <limits>

#include "ui/adaptive/app_experience.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_motion.h"

namespace cdl {

namespace {

// The zoom test compares with 1.035 literally, so the two change together.
constexpr double kTvFocusZoom = 1.035;
constexpr int kTvFocusMs = 150;

bool isActivationKey(int key) {
  return key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter ||
         key == Qt::Key_Space;
}


}  // namespace

// Scores the widgets lying beyond the edge of the starting one by the offset between centres, and
// the lowest score wins. Going down, a widget 100 below and 10 to the side scores 100 + 2 * 10 =
// 120 and beats one 60 below and 40 to the side, at 60 + 2 * 40 = 140. On a tie the first one
// found stays. When nothing qualifies, focus is left where it was.
bool moveFocusInDirection(QWidget* from, FocusDirection direction) {
  if (!from) return false;
  QWidget* window = from->window();
  // Window coordinates make widgets with different parents comparable.
  const QRect origin(from->mapTo(window, QPoint(0, 0)), from->size());
  const QPoint c = origin.center();
  QWidget* best = nullptr;
  double bestDistance = std::numeric_limits<double>::max();
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Tab focus decides who is a candidate, so a TvAction without a callback, which has NoFocus,
    // is passed over.
    if (w == from || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
      continue;
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    const QPoint d = r.center() - c;
    bool ahead = false;
    switch (direction) {
      case FocusDirection::Up:
        // QRect's bottom() is the last row inside the rectangle, so <= still accepts neighbours
        // that share one row of pixels.
        ahead = r.bottom() <= origin.top();
        break;
      case FocusDirection::Down:
        ahead = r.top() >= origin.bottom();
        break;
      case FocusDirection::Left:
        ahead = r.right() <= origin.left();
        break;
      case FocusDirection::Right:
        ahead = r.left() >= origin.right();
        break;
    }
    if (!ahead) continue;
    const bool vertical = direction == FocusDirection::Up || direction == FocusDirection::Down;
    // Distance along the direction counts less than the sideways offset.
    const double along = vertical ? std::abs(d.y()) : std::abs(d.x());
    const double across = vertical ? std::abs(d.x()) : std::abs(d.y());
    const double distance = along + 2 * across;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = w;
    }
  }
  if (!best) return false;
  best->setFocus(Qt::OtherFocusReason);
  return true;
}

// --- TvAction ----------------------------------------------------------------------------------

TvAction::TvAction(QWidget* child, Options options, QWidget* parent)
    : QAbstractButton(parent), child_(child), options_(std::move(options)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(options_.insets);
  if (child_) {
    layout->addWidget(child_);
    // The action must be the single focus stop; otherwise a button inside the child would be a
    // target of moveFocusInDirection itself. This pass runs once, so descendants added to the
    // child later keep their own policy.
    child_->setFocusPolicy(Qt::NoFocus);
    for (QWidget* w : child_->findChildren<QWidget*>()) w->setFocusPolicy(Qt::NoFocus);
    // Clicks on the child fall through to the button, which then emits clicked().
    child_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Qt's own enabled flag is not touched: without a callback, the focus policy and mouse
  // transparency alone take the action out of use.
  const bool enabled = bool(options_.onPressed);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setAccessibleName(options_.semanticLabel);
  setCheckable(false);
  // Serves clicks only, as keyPressEvent calls the callback itself. The callback is read at click
  // time, so setOnPressed needs no new connection.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (options_.onPressed) options_.onPressed();
  });
  if (!enabled) setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TvAction::setOnPressed(std::function<void()> onPressed) {
  const bool was = bool(options_.onPressed);
  options_.onPressed = std::move(onPressed);
  const bool enabled = bool(options_.onPressed);
  // Replacing one callback with another changes neither focus nor looks.
  if (was == enabled) return;
  // Changing the policy does not take away focus already held, so it is given up here;
  // focusOutEvent then starts the zoom back to 1.
  if (!enabled && hasFocus()) clearFocus();
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
  update();
}

void TvAction::setSelected(bool selected) {
  if (options_.selected == selected) return;
  options_.selected = selected;
  update();
}

QSize TvAction::sizeHint() const {
  // Without a child the hint is the insets alone, 24 by 24 by default.
  const QSize inner = child_ ? child_->sizeHint() : QSize(0, 0);
  return inner.grownBy(options_.insets);
}

// The first match wins: a missing callback overrides everything, and focus hides the selected
// tint. A primary action keeps its fill when focused, so only the ring and the zoom show its
// focus.
QColor TvAction::backgroundColor() const {
  const AppColorScheme& c = AppTheme::of(this).colors;
  if (!options_.onPressed) return c.muted;
  if (options_.primary) return c.primary;
  if (focused_) return withAlpha(c.foreground, 0.18);
  if (options_.selected) return withAlpha(c.foreground, 0.08);
  return Qt::transparent;
}

QColor TvAction::borderColor() const {
  return focused_ ? AppTheme::of(this).colors.foreground : QColor(Qt::transparent);
}

// The surface is shrunk at rest rather than enlarged on focus, because painting is clipped to the
// widget. For a width of 300 the full surface is 297 wide and the resting one 297 / 1.035, about
// 287, which leaves about 5 pixels on each side to grow into.
QRectF TvAction::surfaceRect() const {
  // The ring's half width stays inside the widget at full zoom.
  const QRectF full = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  const double scale = zoom_ / kTvFocusZoom;
  const QSizeF size(full.width() * scale, full.height() * scale);
  return QRectF(full.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void TvAction::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(surfaceRect(), 16, 16);
  p.fillPath(path, backgroundColor());
  if (focused_) {
    p.setPen(QPen(borderColor(), 3));
    p.drawPath(path);
  }
}

// The base class is not called, because its own handling of Space would click the button and run
// the callback a second time. Other keys are ignored so that they go on to the parent.
void TvAction::keyPressEvent(QKeyEvent* event) {
  if (isActivationKey(event->key())) {
    // Every kind of event of these keys is taken; only the first press acts.
    event->accept();
    if (!event->isAutoRepeat() && options_.onPressed) options_.onPressed();
    return;
  }
  event->ignore();
}

// Accepted so that no parent sees the release of a press it never got.
void TvAction::keyReleaseEvent(QKeyEvent* event) {
  if (isActivationKey(event->key())) {
    event->accept();
    return;
  }
  event->ignore();
}

void TvAction::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  focusChanged(true);
}

void TvAction::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  focusChanged(false);
}

void TvAction::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  // Applies each time the action is shown, not just the first time.
  if (options_.autofocus && options_.onPressed) setFocus(Qt::OtherFocusReason);
}

// Starts from the current zoom, so focus lost halfway, say at 1.02, runs back from there without a
// jump. The animation is created on first use and then reused.
void TvAction::focusChanged(bool focused) {
  focused_ = focused;
  const double target = focused ? kTvFocusZoom : 1.0;
  const int duration = AppMotion::duration(kTvFocusMs);
  if (!zoomAnimation_) {
    zoomAnimation_ = new QVariantAnimation(this);
    zoomAnimation_->setEasingCurve(QEasingCurve::Linear);
    connect(zoomAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      zoom_ = v.toDouble();
      update();
    });
  }
  // Stopped first, so that an earlier run cannot overwrite the zoom set below.
  zoomAnimation_->stop();
  if (duration <= 0) {
    zoom_ = target;
  } else {
    zoomAnimation_->setDuration(duration);
    zoomAnimation_->setStartValue(zoom_);
    zoomAnimation_->setEndValue(target);
    zoomAnimation_->start();
  }
  update();
  if (!focused) return;
  QPointer<TvAction> self(this);
  // Scrolling waits for the event loop; if focus has moved on by then, nothing scrolls.
  QTimer::singleShot(0, this, [self] {
    if (self && self->focused_) self->reveal();
  });
}

// Goes through all ancestors, so with nested scroll areas each one brings the action into view.
void TvAction::reveal() {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
      area->ensureWidgetVisible(this, 0, 0);
    }
  }
}

// --- TvTextInput -------------------------------------------------------------------------------

const QHash<int, FocusDirection>& TvTextInput::directions() {
  static const QHash<int, FocusDirection> map = {{Qt::Key_Up, FocusDirection::Up},
                                                 {Qt::Key_Down, FocusDirection::Down},
                                                 {Qt::Key_Left, FocusDirection::Left},
                                                 {Qt::Key_Right, FocusDirection::Right}};
  return map;
}

QWidget* TvTextInput::wrap(QWidget* field) {
  // The field owns the filter and deletes it with itself.
  if (field) field->installEventFilter(new TvTextInput(field));
  return field;
}

// Returning true keeps the event from the field. The television check is made for each event, so a
// change of experience takes effect without wrapping the field again.
bool TvTextInput::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
    return false;
  auto* field = qobject_cast<QWidget*>(watched);
  if (!field || !AppExperience::isTelevision(field) || !field->hasFocus()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const auto direction = directions().find(key->key());
  if (direction != directions().end()) {
    // Accepting the override stops a shortcut on the same key from firing; Qt then delivers the
    // key as a normal press, handled below.
    if (type == QEvent::ShortcutOverride) {
      event->accept();
      return true;
    }
    // The arrow is consumed even when no widget lies that way, so the cursor stays put. Releases
    // are swallowed without moving focus.
    if (type == QEvent::KeyPress) moveFocusInDirection(field, *direction);
    return true;
  }
  // Space is left out, unlike in isActivationKey, so that it can still be typed.
  const int k = key->key();
  if (k == Qt::Key_Select || k == Qt::Key_Return || k == Qt::Key_Enter) {
    if (type == QEvent::ShortcutOverride) {
      event->accept();
      return true;
    }
    if (type == QEvent::KeyPress && !key->isAutoRepeat()) QGuiApplication::inputMethod()->show();
    return true;
  }
  return false;
}

}  // namespace cdl
