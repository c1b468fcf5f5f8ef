/*
 * Draws the live indicators of the assistant chat: a turning arc, a text with a light band passing
 * over it, three dots, a running time, and a row that joins dots, texts and time. The moving
 * widgets start their animation or timer in showEvent and stop it in hideEvent, so a hidden one
 * asks for no repaints. Ticks do little more than call update(), and paintEvent works out the
 * picture from the current state. AppMotion supplies the animation durations, where 0 means a
 * still picture. The row copies its inputs into its children and holds the dots back until its
 * pulse source has been quiet for a while.
 */
#include "features/assistant/chat/ai_message_views.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>

#include "features/assistant/chat/ai_tool_labels.h"
#include "features/assistant/chat/ai_view_motion.h"
#include "l10n/ai_chat_view_texts.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl::assistant {

namespace {

constexpr int kAiShimmerMs = 1500;
constexpr int kAiSpinnerTurnMs = 900;
constexpr int kAiDotsStepMs = 550;
// Quiet time after a pulse before the row shows its dots.
constexpr int kAiDotsDelayMs = 1000;

}  // namespace

// --- spinner -----------------------------------------------------------------------------------

AiSpinner::AiSpinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setObjectName(QStringLiteral("ai-spinner"));
  setFixedSize(size_, size_);
  turn_.setStartValue(0.0);
  // 0 and 360 degrees are the same position, so the endless loop has no visible jump.
  turn_.setEndValue(360.0);
  turn_.setLoopCount(-1);
  connect(&turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  static_ = AppMotion::animationsDisabled();
}

// A hidden spinner needs no restart here, because showEvent calls restart(), which reads the
// setting again.
void AiSpinner::applyTheme(const AppTheme&) {
  // The animation setting is part of the environment: follow it.
  if (isVisible()) restart();
  update();
}

// Stops first so that a changed duration applies from the start of a turn. A duration of 0
// switches paintEvent to the still icon, and the animation is then not started at all.
void AiSpinner::restart() {
  turn_.stop();
  const int duration = AppMotion::duration(kAiSpinnerTurnMs);
  static_ = duration == 0;
  if (!static_) {
    turn_.setDuration(duration);
    turn_.start();
  }
  update();
}

void AiSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  restart();
}

void AiSpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  turn_.stop();
}

void AiSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor color = AppTheme::of(this).colors.mutedForeground;
  if (static_) {
    paintAppIcon(painter, AppIcon::Loader, QRectF(rect()), color);
    return;
  }
  // The stroke is an eighth of the size but at least 1.5: size 16 gives 2, while size 8 would give
  // 1 and is raised.
  QPen pen(color, std::max(1.5, size_ / 8.0));
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // A stroke reaches half its width beyond its path. Insetting by the full width keeps the arc and
  // its round ends from being cut at the widget's edge.
  const double inset = pen.widthF();
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The minus sign makes the
  // arc turn clockwise: a value of 90 gives a start of -1440.
  const int start = -int(turn_.currentValue().toDouble() * 16);
  painter.drawArc(box, start, 270 * 16);
}

// --- shimmer -----------------------------------------------------------------------------------

AiShimmer::AiShimmer(QString text, bool active, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), active_(active) {
  setObjectName(QStringLiteral("ai-shimmer"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  sweep_.setStartValue(0.0);
  sweep_.setEndValue(1.0);
  sweep_.setLoopCount(-1);
  sweep_.setEasingCurve(aiBezier(0.7, 0.0, 1.0, 0.4));
  connect(&sweep_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // The size hint depends on the theme's font, so it has to be set before a layout first asks.
  applyTheme(AppTheme::of(this));
}

void AiShimmer::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void AiShimmer::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  restart();
}

void AiShimmer::setHighlighted(bool highlighted) {
  highlighted_ = highlighted;
  update();
}

void AiShimmer::applyTheme(const AppTheme& theme) {
  setFont(theme.small.font());
  muted_ = theme.colors.mutedForeground;
  normal_ = theme.colors.foreground;
  if (isVisible()) restart();
  updateGeometry();
  update();
}

void AiShimmer::restart() {
  sweep_.stop();
  const int duration = AppMotion::duration(kAiShimmerMs);
  // setActive() can arrive while the widget is hidden; showEvent then starts the sweep later. Qt
  // already reports the widget as visible inside showEvent, so this test passes there.
  if (active_ && duration > 0 && isVisible()) {
    sweep_.setDuration(duration);
    sweep_.start();
  }
  update();
}

void AiShimmer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  restart();
}

void AiShimmer::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  sweep_.stop();
}

QSize AiShimmer::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text_) + 2, metrics.height()};
}

// A minimum width of 0 lets a layout squeeze the text, which paintEvent then elides.
QSize AiShimmer::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void AiShimmer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
  const QColor base = highlighted_ ? normal_ : muted_;
  if (shimmering()) {
    // A lighter band sweeps from left to right across the muted text.
    const double band = std::max(40.0, width() * 0.35);
    // The band starts and ends just outside the text, so the loop restarts unseen. With width 200
    // the band is 70 and the centre runs from -70 to 270, putting the gradient at -140 to 0 first
    // and at 200 to 340 last.
    const double centre = -band + sweep_.currentValue().toDouble() * (width() + 2 * band);
    QLinearGradient gradient(centre - band, 0, centre + band, 0);
    gradient.setColorAt(0, base);
    gradient.setColorAt(0.5, normal_.lighter(130));
    gradient.setColorAt(1, base);
    // Text is drawn with the pen, so the gradient has to go in as the pen's brush. Beyond its two
    // ends the gradient continues in the base colour.
    painter.setPen(QPen(QBrush(gradient), 1));
  } else {
    painter.setPen(base);
  }
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// --- typing dots -------------------------------------------------------------------------------

AiTypingDots::AiTypingDots(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ai-typing-dots"));
  setFixedSize(sizeHint());
  timer_.setInterval(kAiDotsStepMs);
  // The highlight moves 0, 1, 2 and back to 0, one round in 1650 ms.
  connect(&timer_, &QTimer::timeout, this, [this] {
    highlighted_ = (highlighted_ + 1) % 3;
    update();
  });
}

void AiTypingDots::applyTheme(const AppTheme&) {
  if (isVisible()) restart();
  update();
}

// The duration only decides between moving and still; the interval stays as the constructor set
// it. The highlight goes on from its last dot, except in the still picture, which uses the first.
void AiTypingDots::restart() {
  timer_.stop();
  if (AppMotion::duration(kAiDotsStepMs) == 0) {
    highlighted_ = 0;
  } else {
    timer_.start();
  }
  update();
}

void AiTypingDots::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  restart();
}

void AiTypingDots::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

void AiTypingDots::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor color = AppTheme::of(this).colors.mutedForeground;
  const double radius = 2.5;
  for (int i = 0; i < 3; ++i) {
    color.setAlphaF(i == highlighted_ ? 0.65f : 0.22f);
    painter.setBrush(color);
    // The centres lie at 3, 11 and 19, so with the radius of 2.5 the dots span 0.5 to 21.5.
    painter.drawEllipse(QPointF(3 + i * 8, height() / 2.0), radius, radius);
  }
}

// --- elapsed -----------------------------------------------------------------------------------

AiElapsed::AiElapsed(std::optional<QDateTime> start, QWidget* parent)
    : QWidget(parent), start_(std::move(start)) {
  setObjectName(QStringLiteral("ai-elapsed"));
  timer_.setInterval(1000);
  // A tick only repaints. The time is worked out from the clock, so late ticks do not add up to an
  // error.
  connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  applyTheme(AppTheme::of(this));
}

void AiElapsed::setStart(std::optional<QDateTime> start) {
  start_ = std::move(start);
  updateGeometry();
  update();
}

QString AiElapsed::text() const {
  if (!start_) return {};
  // A start later than the system clock, for example after the clock was set back, counts as zero
  // instead of a negative time.
  return AiToolLabels::elapsed(std::chrono::milliseconds(
      std::max<qint64>(0, start_->msecsTo(QDateTime::currentDateTime()))));
}

void AiElapsed::applyTheme(const AppTheme& theme) {
  font_ = theme.small.font();
  updateGeometry();
  update();
}

QSize AiElapsed::sizeHint() const {
  const QFontMetrics metrics(font_);
  // The width comes from a sample text, not the current one, so neighbours do not shift as digits
  // change. Without a start the width is 0 but the height stays.
  return {start_ ? metrics.horizontalAdvance(QStringLiteral("00m00s")) + 2 : 0, metrics.height()};
}

void AiElapsed::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void AiElapsed::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

void AiElapsed::paintEvent(QPaintEvent*) {
  if (!start_) return;
  QPainter painter(this);
  painter.setFont(font_);
  painter.setPen(AppTheme::of(this).colors.mutedForeground);
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// --- activity row ------------------------------------------------------------------------------

AiActivityRow::AiActivityRow(Inputs inputs, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ai-activity-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(8);
  // The dots sit in a slot of fixed size, so showing and hiding them does not move the texts
  // beside them.
  slot_ = new QWidget(this);
  slot_->setObjectName(QStringLiteral("ai-typing-slot"));
  dots_ = new AiTypingDots(slot_);
  slot_->setFixedSize(dots_->size());
  // An explicit hide keeps the dots hidden when the row itself is shown.
  dots_->hide();
  row->addWidget(slot_, 0, Qt::AlignVCenter);
  activity_ = new AppText(QString(), AppTextRole::Muted, this);
  activity_->setObjectName(QStringLiteral("ai-activity-text"));
  row->addWidget(activity_);
  step_ = new AppText(QString(), AppTextRole::Muted, this);
  step_->setObjectName(QStringLiteral("ai-activity-step"));
  row->addWidget(step_);
  elapsed_ = new AiElapsed(std::nullopt, this);
  row->addWidget(elapsed_);
  row->addStretch(1);
  dotsTimer_.setSingleShot(true);
  dotsTimer_.setTimerType(Qt::PreciseTimer);
  dotsTimer_.setInterval(kAiDotsDelayMs);
  connect(&dotsTimer_, &QTimer::timeout, this, [this] {
    dotsShown_ = true;
    dots_->show();
  });
  // This comes after the children exist, because the calls below write to them.
  inputs_ = std::move(inputs);
  refreshTexts();
  listen();
  onPulse();
}

AiActivityRow::Inputs AiActivityRow::inputsOf(const ConversationTurn& turn,
                                              AiActivityPulse* pulse) {
  Inputs inputs;
  inputs.turnId = turn.id;
  inputs.activitySince = turn.activitySince;
  inputs.activity = turn.activity.value_or(QString());
  inputs.toolName = turn.toolName;
  inputs.step = turn.step;
  inputs.pulse = pulse;
  return inputs;
}

void AiActivityRow::setInputs(Inputs inputs) {
  // The comparisons must come before the move overwrites inputs_. A change of tool name or start
  // time alone refreshes the texts but does not restart the wait for the dots.
  const bool restart = inputs.turnId != inputs_.turnId || inputs.activity != inputs_.activity ||
                       inputs.step != inputs_.step || inputs.pulse != inputs_.pulse;
  const bool newSource = inputs.pulse != inputs_.pulse;
  inputs_ = std::move(inputs);
  refreshTexts();
  if (newSource) listen();
  if (restart) onPulse();
}

// Drops the old source first, so a replaced pulse no longer resets the dots. Without a pulse, only
// setInputs() restarts the wait.
void AiActivityRow::listen() {
  disconnect(pulseConnection_);
  if (inputs_.pulse)
    pulseConnection_ =
        connect(inputs_.pulse, &AiActivityPulse::changed, this, &AiActivityRow::onPulse);
}

// Each pulse hides the dots and starts the wait again: pulses at 0, 400 and 900 ms bring the dots
// at 1900 ms. During "confirm" they stay hidden.
void AiActivityRow::onPulse() {
  dotsShown_ = false;
  dots_->hide();
  dotsTimer_.stop();
  if (inputs_.activity != QLatin1String("confirm")) dotsTimer_.start();
}

QString AiActivityRow::activityText() const { return activity_->text(); }

QString AiActivityRow::stepText() const {
  // Asks about visibility relative to the row, so the step is also reported while the row itself
  // is hidden.
  return step_->isVisibleTo(this) ? step_->text() : QString();
}

void AiActivityRow::refreshTexts() {
  const QString text = AiToolLabels::activity(this, inputs_.activity, inputs_.toolName);
  activity_->setText(text);
  step_->setText(inputs_.step > 0 ? AiToolLabels::step(this, inputs_.step) : QString());
  step_->setVisible(inputs_.step > 0);
  elapsed_->setStart(inputs_.activitySince);
  // Refreshing with an unchanged text is not announced again.
  if (accessibleName() != text) {
    // A live region: each new activity is announced.
    setAccessibleName(text);
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
  }
}

void AiActivityRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The labels are stored as finished texts, so a new language needs them built again.
  if (event->type() == QEvent::LanguageChange) refreshTexts();
}

}  // namespace cdl::assistant
