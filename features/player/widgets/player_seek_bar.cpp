/*
 * Draws and drives a seek slider whose values are milliseconds. Clicks, drags and accessibility
 * steps go through change(), which keeps a provisional value in dragged_, and commit(), which
 * clears it and reports the result through onSeek_. The owner's value_ is set by setValue(), not
 * by a drag. Changes of value, range, pointer or drag lead to updateActive(), which retargets the
 * two animations, refreshes the hover label and informs assistive technology, while paintEvent()
 * draws from the animated values. cancelDrag() ends a drag without seeking.
 */
#include "features/player/widgets/player_seek_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

#include "features/player/widgets/player_style.h"

namespace cdl::player {

namespace {

constexpr int kSeekAnimationMs = 120;
constexpr double kSeekHoverWidth = 120;

// Rounds to a whole percent: 5000 of 120000 is 4.17 and gives "4%". Callers pass maximum(), which
// is above 0, so the division is defined.
QString seekPercentText(double value, double maximum) {
  return QString::number(qint64(std::round(value / maximum * 100))) + QLatin1Char('%');
}

// The bar as assistive technology sees it: a slider that steps by 5 s.
class SeekBarAccessible : public QAccessibleWidget {
 public:
  explicit SeekBarAccessible(PlayerSeekBar* bar) : QAccessibleWidget(bar, QAccessible::Slider) {}
  PlayerSeekBar* bar() const { return static_cast<PlayerSeekBar*>(widget()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return bar()->accessibleValueText();
    if (t == QAccessible::Name) return bar()->accessibleName();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Follows seekable() instead of the widget's enabled flag, because a bar that cannot seek
    // remains an enabled QWidget.
    s.disabled = !bar()->seekable();
    return s;
  }
  QStringList actionNames() const override {
    if (!bar()->seekable()) return {};
    return {increaseAction(), decreaseAction()};
  }
  // An action runs through stepBy(), so it reaches both onChange_ and onSeek_, just as a click
  // does.
  void doAction(const QString& name) override {
    if (!bar()->seekable()) return;
    if (name == increaseAction()) bar()->stepBy(PlayerSeekBar::kStepMs);
    if (name == decreaseAction()) bar()->stepBy(-PlayerSeekBar::kStepMs);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Qt asks the installed factories in turn by class name; returning null for other classes leaves
// them to the next one. The key includes the namespace, so renaming either breaks the match
// without a compile error.
QAccessibleInterface* seekBarAccessibility(const QString& key, QObject* object) {
  if (key != QLatin1String("cdl::player::PlayerSeekBar")) return nullptr;
  auto* bar = qobject_cast<PlayerSeekBar*>(object);
  return bar ? new SeekBarAccessible(bar) : nullptr;
}

}  // namespace

PlayerSeekBar::PlayerSeekBar(QWidget* parent)
    : QWidget(parent),
      activeAnimation_(new QVariantAnimation(this)),
      fillAnimation_(new QVariantAnimation(this)) {
  // The factory is global to the process, so the static local installs it once, with the first
  // bar.
  static const bool installed = [] {
    QAccessible::installFactory(seekBarAccessibility);
    return true;
  }();
  (void)installed;
  setObjectName(QStringLiteral("playback-progress"));
  // Without tracking, moves would arrive only while a button is held and the hover label could not
  // follow the pointer.
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  for (QVariantAnimation* animation : {activeAnimation_, fillAnimation_}) {
    animation->setDuration(kSeekAnimationMs);
    // A tick only schedules a repaint; paintEvent() reads the current value of both animations
    // itself.
    connect(animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }
  activeAnimation_->setStartValue(0.0);
  activeAnimation_->setEndValue(0.0);
  fillAnimation_->setStartValue(0.0);
  fillAnimation_->setEndValue(0.0);
  setLaneHeight(20);
  applySeekable();
}

PlayerSeekBar::~PlayerSeekBar() {
  // The hover label is normally a child of the window, so it would outlive the bar if it were not
  // deleted here.
  if (hoverBox_) delete hoverBox_;
}

void PlayerSeekBar::setValue(double milliseconds) {
  // Repeated reports of the same position stop here and cause no repaint or accessibility event.
  if (value_ == milliseconds) return;
  value_ = milliseconds;
  updateActive();
}

void PlayerSeekBar::setMaximum(double milliseconds) {
  maximum_ = milliseconds;
  updateActive();
}

// An unknown or non-positive duration counts as 1, so dividing by it is always defined.
double PlayerSeekBar::maximum() const { return maximum_ > 0 ? maximum_ : 1.0; }

void PlayerSeekBar::setSeekable(bool seekable) {
  if (seekable_ == seekable) return;
  seekable_ = seekable;
  applySeekable();
}

void PlayerSeekBar::applySeekable() {
  setCursor(seekable_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // ClickFocus keeps the bar out of the Tab order even while it can seek.
  setFocusPolicy(seekable_ ? Qt::ClickFocus : Qt::NoFocus);
  if (!seekable_) {
    pointer_.reset();
    pressed_ = false;
    dragging_ = false;
  }
  updateActive();
}

void PlayerSeekBar::setSemanticLabel(const QString& label) {
  semanticLabel_ = label;
  setAccessibleName(label);
}

void PlayerSeekBar::setOnChange(std::function<void(double)> onChange) {
  onChange_ = std::move(onChange);
}

void PlayerSeekBar::setOnSeek(std::function<void(double)> onSeek) { onSeek_ = std::move(onSeek); }

void PlayerSeekBar::setMarks(SeekMarks marks) {
  marks_ = marks;
  update();
}

void PlayerSeekBar::setHoverLabel(std::function<QString(double)> hoverLabel) {
  hoverLabel_ = std::move(hoverLabel);
  updateHoverLabel();
}

void PlayerSeekBar::setLaneHeight(double pixels) {
  laneHeight_ = pixels;
  // A fractional lane is rounded up so that it is not cut off; drawing still centres on the exact
  // laneHeight_.
  setFixedHeight(int(std::ceil(pixels)));
  updateGeometry();
}

void PlayerSeekBar::setFullThumb(bool full) {
  fullThumb_ = full;
  update();
}

// During a drag the provisional value wins, so playback updates through setValue() do not pull the
// thumb away from the pointer.
double PlayerSeekBar::shownValue() const { return dragged_.value_or(value_); }

// The filled share from 0 to 1: 30000 of 120000 gives 0.25, and a value beyond the maximum gives
// 1.
double PlayerSeekBar::fraction() const {
  const double max = maximum();
  const double shown = shownValue();
  // NaN falls to 0.
  const double clamped = shown > 0 ? std::min(shown, max) : 0.0;
  return clamped / max;
}

bool PlayerSeekBar::active() const { return seekable_ && (pointer_ || dragged_); }

// Maps a horizontal position to milliseconds: on a 700 px bar with a maximum of 120000, x = 175
// gives 30000 and x = -20 gives 0. A bar without width returns 0 instead of dividing by it.
double PlayerSeekBar::positionAt(double x) const {
  const double w = width();
  if (w <= 0) return 0;
  return std::clamp(x, 0.0, w) / w * maximum();
}

// Sets the provisional value, clamped so that a step back past the start lands on 0. The callback
// comes last and so sees the bar already updated.
void PlayerSeekBar::change(double v) {
  dragged_ = std::clamp(v, 0.0, maximum());
  updateActive();
  if (onChange_) onChange_(*dragged_);
}

// Without a provisional value there is nothing to report, so a second call does nothing.
void PlayerSeekBar::commit() {
  if (!dragged_) return;
  const double v = *dragged_;
  // Cleared before onSeek_ runs, so a setValue() from that callback takes effect at once. Until
  // the owner sets the new position, the bar aims for the old value_ again.
  dragged_.reset();
  updateActive();
  if (onSeek_) onSeek_(v);
}

void PlayerSeekBar::stepBy(double deltaMs) {
  change(value_ + deltaMs);
  commit();
}

// Clearing pressed_ as well makes the later button release count for nothing, so no seek follows.
void PlayerSeekBar::cancelDrag() {
  pressed_ = false;
  dragging_ = false;
  if (!dragged_) return;
  dragged_.reset();
  updateActive();
}

QString PlayerSeekBar::accessibleValueText() const { return seekPercentText(value_, maximum()); }

// The value one step ahead, without moving: within a step of the end it is clamped and reads
// "100%".
QString PlayerSeekBar::increasedValueText() const {
  return seekPercentText(std::clamp(value_ + kStepMs, 0.0, maximum()), maximum());
}

QString PlayerSeekBar::decreasedValueText() const {
  return seekPercentText(std::clamp(value_ - kStepMs, 0.0, maximum()), maximum());
}

bool PlayerSeekBar::settled() const {
  return activeAnimation_->state() != QAbstractAnimation::Running &&
         fillAnimation_->state() != QAbstractAnimation::Running;
}

// Returns null while the label is hidden, even if it has been created before.
QWidget* PlayerSeekBar::hoverLabelWidget() const {
  return hoverBox_ && hoverBox_->isVisible() ? hoverBox_.data() : nullptr;
}

QSize PlayerSeekBar::sizeHint() const { return QSize(320, int(std::ceil(laneHeight_))); }
QSize PlayerSeekBar::minimumSizeHint() const { return QSize(40, int(std::ceil(laneHeight_))); }

void PlayerSeekBar::setPointer(std::optional<double> x) {
  pointer_ = x;
  updateActive();
}

// Compares with each animation's end value, so a call that changes nothing does not restart a
// running animation.
void PlayerSeekBar::updateActive() {
  const double target = active() ? 1.0 : 0.0;
  if (activeAnimation_->endValue().toDouble() != target) {
    // Starts from the value shown right now, so reversing halfway, say at 0.4, continues from
    // there without a jump.
    const double from = activeAnimation_->currentValue().toDouble();
    activeAnimation_->stop();
    activeAnimation_->setStartValue(from);
    activeAnimation_->setEndValue(target);
    activeAnimation_->start();
  }
  const double fill = fraction();
  if (fillAnimation_->endValue().toDouble() != fill) {
    const double from = fillAnimation_->currentValue().toDouble();
    fillAnimation_->stop();
    fillAnimation_->setStartValue(from);
    fillAnimation_->setEndValue(fill);
    fillAnimation_->start();
  }
  updateHoverLabel();
  update();
  // Builds the value text and event only if an assistive client is listening, since this runs on
  // every pointer move.
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(this, accessibleValueText());
    QAccessible::updateAccessibility(&event);
  }
}

// Needs a pointer position as well as an active bar: steps from assistive technology set dragged_
// but give no place for the label.
void PlayerSeekBar::updateHoverLabel() {
  const bool show = active() && hoverLabel_ && pointer_ && isVisible();
  if (!show) {
    if (hoverBox_) hoverBox_->hide();
    return;
  }
  // The label sits above the bar, outside its rectangle, and as a child of the bar it would be
  // clipped. A bar that is itself the window has to host it.
  QWidget* host = window() != this ? window() : this;
  // Created on first use, and again when the bar has moved to another window.
  if (!hoverBox_ || hoverBox_->parentWidget() != host) {
    delete hoverBox_;
    hoverBox_ = new QLabel(host);
    hoverBox_->setObjectName(QStringLiteral("seek-hover-label"));
    hoverBox_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hoverBox_->setAlignment(Qt::AlignCenter);
    hoverBox_->setFont(PlayerStyle::font(this, 12, QFont::Normal, true));
    hoverBox_->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(20, 20, 24, 224); color: #FAFAFA;"
        " border: 1px solid rgba(255, 255, 255, 31); border-radius: 6px; padding: 4px 8px; }"));
  }
  const double w = width();
  const double x = std::clamp(*pointer_, 0.0, w);
  hoverBox_->setText(hoverLabel_(positionAt(x)));
  // Centres the 120 px label on the pointer but keeps it within the bar: at 700 px wide, a pointer
  // at 300 gives 240, one at 30 gives 0 and one at 690 gives 580. Bars narrower than the label
  // start it at 0, where the clamp's bounds would be reversed.
  const double left =
      w < kSeekHoverWidth ? 0.0 : std::clamp(*pointer_ - 60, 0.0, w - kSeekHoverWidth);
  const int boxHeight = hoverBox_->sizeHint().height();
  // For a lane of 20 this is 20 - 22 = -2, so the label ends 2 px above the bar.
  const double bottom = height() - (laneHeight_ / 2 + 12);
  const QPoint topLeft =
      mapTo(host, QPoint(int(std::round(left)), int(std::round(bottom)) - boxHeight));
  hoverBox_->setGeometry(topLeft.x(), topLeft.y(), int(kSeekHoverWidth), boxHeight);
  hoverBox_->show();
  hoverBox_->raise();
}

void PlayerSeekBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const double cy = laneHeight_ / 2;
  const double a = activeAnimation_->currentValue().toDouble();
  // The track grows from 3 px at rest to 6 px when active, following the animation.
  const double track = 3 + 3 * a;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, 51));
  painter.drawRoundedRect(QRectF(0, cy - track / 2, w, track), 3, 3);
  const QColor accent = PlayerStyle::accent(this);
  if (marks_.a) {
    const double aMark = std::clamp(*marks_.a, 0.0, 1.0);
    // With only the first mark set, the second falls back to it and the added 2 px leave a thin
    // line. On 700 px, marks 0.1 and 0.25 give a band from 70 that is 107 wide.
    const double bMark = std::clamp(marks_.b.value_or(aMark), 0.0, 1.0);
    const double band = 9 + 3 * a;
    const QRectF box(aMark * w, cy - band / 2, (bMark - aMark) * w + 2, band);
    QColor fill = accent;
    fill.setAlphaF(0.25);
    painter.setBrush(fill);
    painter.drawRect(box);
    painter.setBrush(accent);
    painter.drawRect(QRectF(box.left(), box.top(), std::min(2.0, box.width()), band));
    painter.drawRect(QRectF(box.right() - std::min(2.0, box.width()), box.top(),
                            std::min(2.0, box.width()), band));
  }
  const double fill = fillAnimation_->currentValue().toDouble();
  painter.setBrush(seekable_ ? accent : QColor(181, 181, 190));
  painter.drawRoundedRect(QRectF(0, cy - track / 2, fill * w, track), 3, 3);
  if (seekable_) {
    // The thumb grows from 8.4 px to 14 px across with the hover, unless it is always shown full.
    const double scale = fullThumb_ ? 1.0 : 0.6 + 0.4 * a;
    const double d = 14 * scale;
    const QPointF centre(fill * w, cy);
    // Four translucent circles, from 2 px down to 0.5 px beyond the thumb, overlap towards the
    // middle and form a soft shadow.
    for (int i = 4; i >= 1; --i) {
      painter.setBrush(QColor(0, 0, 0, 32));
      painter.drawEllipse(centre, d / 2 + i * 0.5, d / 2 + i * 0.5);
    }
    painter.setBrush(QColor(250, 250, 250));
    painter.drawEllipse(centre, d / 2, d / 2);
  }
}

void PlayerSeekBar::mousePressEvent(QMouseEvent* event) {
  // An ignored press travels on to the parent widget, so right clicks still reach what lies behind
  // the bar.
  if (!seekable_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // Nothing seeks yet; the release decides between a click and a drag.
  pressed_ = true;
  dragging_ = false;
  pressX_ = event->position().x();
  event->accept();
}

void PlayerSeekBar::mouseMoveEvent(QMouseEvent* event) {
  if (!seekable_) return;
  const double x = event->position().x();
  if (pressed_) {
    // Small tremors below the platform's drag distance stay a click.
    if (!dragging_ && std::abs(x - pressX_) >= QApplication::startDragDistance()) {
      dragging_ = true;
      // Reports the pressed position first, so onChange_ sees where the drag began before the
      // current position follows.
      change(positionAt(pressX_));
    }
    if (dragging_) {
      // Qt keeps sending moves to the pressed widget outside its bounds, so x is clamped here.
      // change() refreshes the label, so setPointer() is not needed.
      pointer_ = std::clamp(x, 0.0, double(width()));
      change(positionAt(x));
      return;
    }
  }
  setPointer(x);
}

void PlayerSeekBar::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  // The leave event was skipped during the drag, so hovering ends here if the button comes up
  // outside. This precedes commit(), whose update then sees it.
  if (!rect().contains(event->position().toPoint())) pointer_.reset();
  if (dragging_) {
    dragging_ = false;
    commit();
    return;
  }
  if (!seekable_) return;
  // A plain click seeks to where the button was released, with onChange_ first and onSeek_ after
  // it.
  change(positionAt(event->position().x()));
  commit();
}

void PlayerSeekBar::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (seekable_) setPointer(event->position().x());
}

void PlayerSeekBar::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (dragging_) return;  // the drag keeps its pointer until it ends
  setPointer(std::nullopt);
}

void PlayerSeekBar::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  QWidget::focusInEvent(event);
}

void PlayerSeekBar::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  QWidget::focusOutEvent(event);
}

bool PlayerSeekBar::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::TouchCancel:
    case QEvent::WindowDeactivate:
    case QEvent::UngrabMouse:
      // The release may never arrive after these events, so the drag is dropped without a seek.
      // The event still goes on to QWidget.
      cancelDrag();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void PlayerSeekBar::hideEvent(QHideEvent* event) {
  cancelDrag();
  pointer_.reset();
  // As a child of the window, the label would stay on screen when only the bar is hidden.
  if (hoverBox_) hoverBox_->hide();
  QWidget::hideEvent(event);
}

}  // namespace cdl::player
