/*
 * Paints and wires the dictation row from small custom widgets that read the voice input whenever
 * they need a value and keep no copy of it. Its `changed` signal runs `refresh`, which sets the
 * buttons and swaps the waveform for the busy row, while `levelsChanged` only repaints the
 * waveform. Elapsed time has no signal and is polled by a timer. Cancel goes straight to the voice
 * input; stop and send go to callbacks from the owner. The voice input is held by reference and
 * must outlive the widgets.
 */
#include "features/assistant/voice/voice_recording_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>
#include <cmath>

#include "core/async/detach.h"
#include "features/assistant/chat/ai_chat_voice.h"
#include "l10n/ai_chat_texts.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_motion.h"

namespace cdl::assistant {

namespace {

constexpr char32_t kVoiceBarX = 0xE1B2;
constexpr char32_t kVoiceBarSquare = 0xE167;
constexpr char32_t kVoiceBarArrowUp = 0xE04A;
// The comparison is strict: a level of exactly 0.08 is already a bar.
constexpr double kVoiceDotLevel = 0.08;

// A small turning arc beside the status text; still while animations are off.
class VoiceSpinner : public QWidget {
 public:
  explicit VoiceSpinner(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

 protected:
  void showEvent(QShowEvent*) override {
    // A timer id of 0 means none is running, so a repeated show starts no second one. The
    // animation setting is read only here and takes effect at the next show.
    if (!AppMotion::animationsDisabled() && !timer_) timer_ = startTimer(50);
  }
  void hideEvent(QHideEvent*) override {
    if (timer_) killTimer(timer_);
    timer_ = 0;
  }
  void timerEvent(QTimerEvent*) override {
    // 30 degrees every 50 ms make a full turn in 600 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  }
  void paintEvent(QPaintEvent*) override {
    const AppTheme& theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.colors.mutedForeground, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise, so the negated angle turns
    // clockwise. The span of 270 degrees leaves a quarter open, and the inset keeps the 2 px pen
    // inside the widget.
    painter.drawArc(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), -angle_ * 16, 270 * 16);
  }

 private:
  int timer_ = 0;
  int angle_ = 0;
};

}  // namespace

VoiceWaveform::VoiceWaveform(ChatVoiceInput& voice, QWidget* parent)
    : QWidget(parent), voice_(voice) {
  setObjectName(QStringLiteral("voice-waveform"));
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // `update` is overloaded; the empty `qOverload` picks the one without arguments.
  connect(&voice_, &ChatVoiceInput::levelsChanged, this, qOverload<>(&QWidget::update));
}

QList<VoiceWaveSlot> VoiceWaveform::slotsFor(const QList<double>& levels, double width,
                                             double height) {
  // Whole slots only, but at least one: 60 px give 10, and 4 px give 1 instead of 0.
  const int n = std::max(1, int(std::floor(width / kSlot)));
  const qsizetype count = levels.size();
  QList<VoiceWaveSlot> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Aligns the end of the list with the last slot. With 3 levels in 10 slots, slot 7 reads level
    // 0 and the slots before it get negative indexes, which count as silence. With 4 levels in 2
    // slots, slot 0 reads level 2, so the oldest are left out.
    const qsizetype at = i + count - n;
    const double level = at < 0 ? 0.0 : std::clamp(levels[at], 0.0, 1.0);
    VoiceWaveSlot slot;
    // Measured from the right edge, plus half a slot. A width of 64 gives 10 slots with centres
    // from 7 to 61, so the spare 4 px stay on the left.
    slot.centerX = width - (n - i) * kSlot + 3;
    slot.dot = level < kVoiceDotLevel;
    // Keeps quiet bars visible: 0.08 of 28 px would be 2.24 px and is raised to 6.
    slot.height = slot.dot ? 0 : std::max(6.0, level * height);
    out.append(slot);
  }
  return out;
}

void VoiceWaveform::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor faint = theme.colors.foreground;
  faint.setAlphaF(0.45);
  const double middle = height() / 2.0;
  for (const VoiceWaveSlot& slot : slotsFor(voice_.levels(), width(), height())) {
    if (slot.dot) {
      painter.setBrush(faint);
      painter.drawEllipse(QPointF(slot.centerX, middle), 1.6, 1.6);
    } else {
      painter.setBrush(theme.colors.foreground);
      // A radius of half the 3 px width rounds the ends fully.
      painter.drawRoundedRect(QRectF(slot.centerX - 1.5, middle - slot.height / 2, 3, slot.height),
                              1.5, 1.5);
    }
  }
}

VoiceElapsed::VoiceElapsed(ChatVoiceInput& voice, QWidget* parent)
    : QWidget(parent), voice_(voice) {
  setObjectName(QStringLiteral("voice-elapsed"));
  setFixedWidth(44);
  timer_.setInterval(250);
  // The accessible name is renewed with the picture, so both tell the same time. Ticks of 250 ms
  // keep a new second from showing more than about a quarter of a second late.
  connect(&timer_, &QTimer::timeout, this, [this] {
    setAccessibleName(text());
    update();
  });
  setAccessibleName(text());
}

QString VoiceElapsed::textFor(qint64 elapsedMs) {
  // Negative times count as 0 and fractions are cut off. Minutes do not roll over into hours:
  // 3,725,000 ms are 3725 seconds and show as 62:05.
  const qint64 seconds = std::max<qint64>(0, elapsedMs) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

qint64 VoiceElapsed::shownMs() const { return voice_.elapsedMs(); }

void VoiceElapsed::showEvent(QShowEvent*) { timer_.start(); }
void VoiceElapsed::hideEvent(QHideEvent*) { timer_.stop(); }

void VoiceElapsed::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  const QFont font = theme.small.font();
  painter.setFont(font);
  painter.setPen(theme.colors.mutedForeground);
  // Tabular figures: every character in a cell as wide as the widest digit.
  const QFontMetricsF metrics(font);
  double cell = 0;
  for (char d = '0'; d <= '9'; ++d)
    cell = std::max(cell, metrics.horizontalAdvance(QLatin1Char(d)));
  const QString shown = text();
  // The colon takes a full cell as well, so the width depends only on the number of characters and
  // the text does not shift as digits change.
  double x = (width() - cell * shown.size()) / 2;
  for (QChar c : shown) {
    painter.drawText(QRectF(x, 0, cell, height()), Qt::AlignCenter, QString(c));
    x += cell;
  }
}

VoiceBarButton::VoiceBarButton(char32_t icon, int iconSize, Look look, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconSize_(iconSize), look_(look) {
  setFixedSize(36, 36);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void VoiceBarButton::setLabel(const QString& label) {
  // The button paints only an icon, so the label reaches the user as tooltip and accessible name.
  setToolTip(label);
  setAccessibleName(label);
}

void VoiceBarButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void VoiceBarButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void VoiceBarButton::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = Qt::transparent;
  QColor glyph = theme.colors.foreground;
  // Being disabled overrides the look, so all three looks are the same then.
  if (!isEnabled()) {
    fill = theme.colors.muted;
    glyph = theme.colors.mutedForeground;
  } else if (look_ == Look::muted) {
    fill = theme.colors.muted;
  } else if (look_ == Look::filled) {
    fill = theme.colors.foreground;
    glyph = theme.colors.background;
  }
  // A plain button has a transparent fill, which is black with alpha 0; without the alpha test,
  // hovering would turn it nearly opaque black. It gets the accent colour below instead.
  if (isEnabled() && (hovered_ || isDown()) && fill.alpha() > 0) fill.setAlphaF(0.85);
  if (isEnabled() && look_ == Look::plain && (hovered_ || isDown())) {
    fill = theme.colors.accent;
    fill.setAlphaF(0.85);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  if (hasFocus()) {
    // Without clearing the brush, the ring's ellipse would be filled again over the button.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(theme.colors.ring, 2));
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
  const double side = iconSize_;
  paintIconGlyph(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                 glyph);
}

VoiceRecordingBar::VoiceRecordingBar(ChatVoiceInput& voice, std::function<void()> onStop,
                                     std::function<void()> onSend, QWidget* parent)
    : QWidget(parent), voice_(voice), onStop_(std::move(onStop)), onSend_(std::move(onSend)) {
  setObjectName(QStringLiteral("ai-composer-recording"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(8);
  cancel_ = new VoiceBarButton(kVoiceBarX, 18, VoiceBarButton::Look::plain, this);
  cancel_->setObjectName(QStringLiteral("ai-composer-voice-cancel"));
  // A slot cannot await the cancel, so the task is handed to `detach`.
  connect(cancel_, &QAbstractButton::clicked, this,
          [this] { detach(voice_.cancel(), QStringLiteral("Cancelling voice input")); });
  row->addWidget(cancel_);
  elapsed_ = new VoiceElapsed(voice_, this);
  row->addWidget(elapsed_);
  waveform_ = new VoiceWaveform(voice_, this);
  // Waveform and busy row both have stretch 1, but `refresh` shows just one of them, and that one
  // takes the free width.
  row->addWidget(waveform_, 1);
  busy_ = new QWidget(this);
  busy_->setObjectName(QStringLiteral("ai-composer-voice-busy"));
  auto* busyRow = new QHBoxLayout(busy_);
  busyRow->setContentsMargins(0, 0, 0, 0);
  busyRow->setSpacing(8);
  spinner_ = new VoiceSpinner(busy_);
  busyRow->addWidget(spinner_);
  status_ = new AppText(QString(), AppTextRole::Muted, busy_);
  status_->setObjectName(QStringLiteral("ai-composer-voice-status"));
  // The text's own width is ignored, so a long translation cannot widen the bar.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  busyRow->addWidget(status_, 1);
  row->addWidget(busy_, 1);
  stop_ = new VoiceBarButton(kVoiceBarSquare, 20, VoiceBarButton::Look::muted, this);
  stop_->setObjectName(QStringLiteral("ai-composer-voice-stop"));
  connect(stop_, &QAbstractButton::clicked, this, [this] {
    // Either callback may be empty, and calling an empty `std::function` throws.
    if (onStop_) onStop_();
  });
  row->addWidget(stop_);
  send_ = new VoiceBarButton(kVoiceBarArrowUp, 18, VoiceBarButton::Look::filled, this);
  send_->setObjectName(QStringLiteral("ai-composer-voice-send"));
  connect(send_, &QAbstractButton::clicked, this, [this] {
    if (onSend_) onSend_();
  });
  row->addWidget(send_);
  connect(&voice_, &ChatVoiceInput::changed, this, &VoiceRecordingBar::refresh);
  // Comes last because it touches the children made above. It ends in `refresh`, so a bar built in
  // the middle of a dictation shows the right state at once.
  retranslate();
}

void VoiceRecordingBar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void VoiceRecordingBar::retranslate() {
  cancel_->setLabel(aiChatText(this, AiChatText::Cancel));
  stop_->setLabel(aiChatText(this, AiChatText::StopAndTranscribe));
  send_->setLabel(aiChatText(this, AiChatText::TranscribeAndSend));
  waveform_->setAccessibleName(aiChatText(this, AiChatText::VoiceWaveform));
  // The status text depends on the language too and is set only there.
  refresh();
}

void VoiceRecordingBar::refresh() {
  const VoiceInputState state = voice_.state();
  const bool recording = state == VoiceInputState::recording;
  // Cancel stays usable while starting and transcribing; it is off only when a cancel is already
  // under way.
  cancel_->setEnabled(state != VoiceInputState::cancelling);
  stop_->setEnabled(recording);
  send_->setEnabled(recording);
  waveform_->setVisible(recording);
  busy_->setVisible(!recording);
  // Transcribing has its own text and the other states share the second one, which is blanked
  // below while recording.
  const QString status = state == VoiceInputState::transcribing
                             ? aiChatText(this, AiChatText::Transcribing)
                             : aiChatText(this, AiChatText::PreparingMicrophone);
  status_->setText(recording ? QString() : status);
  status_->setAccessibleName(status_->text());
  // Repaints the time now, so a change of state does not wait for the next timer tick.
  elapsed_->update();
}

}  // namespace cdl::assistant
