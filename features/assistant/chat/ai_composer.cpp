/*
 * Builds the chat composer: a growing text field with its buttons, a recording bar that takes
 * their place while voice input is not idle, and notices around them. Text and selection exist
 * both in the field and in the controller's input; each side's change signal updates the other,
 * and syncing_ stops the echo. Signals from the controller or its input end in refresh(), which
 * derives visibility, icons and enabled states anew. When the body's layout changes, followBody()
 * measures it and moves shownHeight_ towards the new height, which sizeHint() reports to the
 * parent layout.
 */
#include "features/assistant/chat/ai_composer.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "capabilities/assistant/conversation_coordinator.h"
#include "core/async/detach.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/voice/voice_recording_bar.h"
#include "l10n/ai_chat_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_motion.h"

namespace cdl::assistant {

namespace {

constexpr int kComposerMaxWidth = 760;
constexpr int kComposerMaxLines = 6;
constexpr auto kComposerMic = AppIcon(0xE118);
constexpr auto kComposerArrowUp = AppIcon(0xE04A);
constexpr auto kComposerSquare = AppIcon(0xE167);

// The text starts empty: retranslate() fills the send notice, while refresh() fills the voice
// notice, whose wording depends on the failure code.
AppText* composerNotice(const QString& name, QWidget* parent) {
  auto* text = new AppText(QString(), AppTextRole::Small, parent);
  text->setObjectName(name);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setColorOverride([](const AppTheme& theme) { return theme.colors.destructive; });
  return text;
}

// The rounded box around the text field and its buttons.
class ComposerBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppTheme& theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.colors.input, 1));
    painter.setBrush(theme.colors.card);
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole stroke inside the
    // widget: at width 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
  }
};

}  // namespace

AiComposerField::AiComposerField(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("ai-composer-input"));
  setTabChangesFocus(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  // The box draws the outline: the window's field style (a border and padding) would clip the
  // fitted height.
  setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: transparent; border: none; padding: 0; }"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Cutting comes first, so the height is measured on the text that is kept. This slot is
  // connected before the composer's own textChanged slot, which therefore reads text already cut.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    cutToLimit();
    fitHeight();
  });
  fitHeight();
}

void AiComposerField::applyTheme(const AppTheme& theme) {
  QPalette colors = palette();
  colors.setColor(QPalette::Text, theme.colors.foreground);
  colors.setColor(QPalette::PlaceholderText, theme.colors.mutedForeground);
  setPalette(colors);
}

// With a line spacing of 16, a document margin of 4 and no frame, one line gives 16 + 8 + 0 + 2 =
// 26; nine lines count as six and give 106.
QSize AiComposerField::sizeHint() const {
  const int lines = std::clamp(int(document()->lineCount()), 1, kComposerMaxLines);
  const int height = lines * fontMetrics().lineSpacing() +
                     int(std::ceil(document()->documentMargin() * 2)) + frameWidth() * 2 + 2;
  return {200, height};
}

void AiComposerField::fitHeight() {
  // Past six lines the field scrolls.
  setVerticalScrollBarPolicy(document()->lineCount() > kComposerMaxLines ? Qt::ScrollBarAsNeeded
                                                                         : Qt::ScrollBarAlwaysOff);
  const int height = sizeHint().height();
  // A new fixed height asks the surrounding layouts to recompute, which in the end reaches body_
  // and followBody(); an unchanged height skips that work.
  if (height != this->height()) setFixedHeight(height);
}

// Shortens the text from its end, wherever the insertion took place, and leaves the cursor at the
// new end.
void AiComposerField::cutToLimit() {
  if (cutting_) return;
  const QString text = toPlainText();
  if (text.size() <= kMaxLength) return;
  // With a limit of 10 and a surrogate pair at indices 9 and 10, at(9) is the high half, so keep
  // drops to 9 and both halves go.
  qsizetype keep = kMaxLength;
  // A surrogate pair is kept whole or not at all.
  if (text.at(keep - 1).isHighSurrogate()) --keep;
  // Removing text emits textChanged at once and re-enters this method; the flag makes that inner
  // call return before it copies the text again.
  cutting_ = true;
  QTextCursor cursor(document());
  // A block break takes one position in the document just as its newline takes one unit in
  // toPlainText(), so keep serves as a cursor position.
  cursor.setPosition(int(keep));
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  cutting_ = false;
  moveCursor(QTextCursor::End);
}

// Plain Return goes to the callback and inserts no line break. With Shift, or while an input
// method is composing and needs the key itself, the base class handles it.
void AiComposerField::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return;
  if (!enter || (event->modifiers() & Qt::ShiftModifier) || composing_) {
    QPlainTextEdit::keyPressEvent(event);
    return;
  }
  event->accept();
  if (onEnter_) onEnter_();
}

void AiComposerField::inputMethodEvent(QInputMethodEvent* event) {
  const bool composing = !event->preeditString().isEmpty();
  // The base class applies the event first, so listeners to composingChanged read the cursor as it
  // stands afterwards. An empty preedit string marks the end of a composition, whether committed
  // or dropped.
  QPlainTextEdit::inputMethodEvent(event);
  if (composing != composing_) {
    composing_ = composing;
    Q_EMIT composingChanged(composing_);
  }
}

AiComposer::AiComposer(AiChatController& controller, std::function<bool()> toolsEnabled,
                       std::function<void()> onModelSettings, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      toolsEnabled_(std::move(toolsEnabled)),
      onModelSettings_(std::move(onModelSettings)) {
  setObjectName(QStringLiteral("ai-composer"));
  // The body is placed by hand at the bottom, so the composer can grow or shrink towards it.
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("ai-composer-body"));
  // No layout of the composer manages body_, so its changed size needs would go unnoticed; the
  // filter picks them up from its LayoutRequest events.
  body_->installEventFilter(this);
  // The fixed vertical policy makes the parent layout follow sizeHint() exactly, which is what
  // lets heightMotion_ drive the height.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  heightMotion_ = new QVariantAnimation(this);
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.22, 1.0), QPointF(0.36, 1.0), QPointF(1.0, 1.0));
  heightMotion_->setEasingCurve(curve);
  // shownHeight_ must be set before updateGeometry(), because the parent layout then asks
  // sizeHint() for it. The body is placed at once as well, for the height the composer still has.
  connect(heightMotion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shownHeight_ = value.toInt();
    updateGeometry();
    placeBody();
  });
  auto* outer = new QHBoxLayout(body_);
  outer->setContentsMargins(16, 8, 16, 12);
  auto* column = new QWidget(body_);
  column->setMaximumWidth(kComposerMaxWidth);
  outer->addWidget(column);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  configureNotice_ = new QWidget(column);
  configureNotice_->setObjectName(QStringLiteral("ai-composer-configure"));
  auto* configureRow = new QHBoxLayout(configureNotice_);
  configureRow->setContentsMargins(0, 0, 0, 0);
  configureRow->addStretch(1);
  configureText_ = new AppText(QString(), AppTextRole::Small, configureNotice_);
  configureText_->setObjectName(QStringLiteral("ai-composer-configure-text"));
  configureText_->setColorOverride(
      [](const AppTheme& theme) { return theme.colors.mutedForeground; });
  configureRow->addWidget(configureText_);
  configureLink_ = new AppButton(QString(), AppButtonVariant::Link, configureNotice_);
  configureLink_->setObjectName(QStringLiteral("ai-composer-model-settings"));
  configureLink_->setButtonHeight(28);
  connect(configureLink_, &QAbstractButton::clicked, this, [this] {
    if (onModelSettings_) onModelSettings_();
  });
  configureRow->addWidget(configureLink_);
  configureRow->addStretch(1);
  layout->addWidget(configureNotice_);

  sendNotice_ = composerNotice(QStringLiteral("ai-composer-send-error"), column);
  layout->addWidget(sendNotice_);
  voiceNotice_ = composerNotice(QStringLiteral("ai-composer-voice-error"), column);
  layout->addWidget(voiceNotice_);

  box_ = new QStackedWidget(column);
  box_->setObjectName(QStringLiteral("ai-composer-box"));
  auto* typing = new ComposerBox(box_);
  typing->setObjectName(QStringLiteral("ai-composer-typing"));
  auto* typingRow = new QHBoxLayout(typing);
  typingRow->setContentsMargins(14, 6, 6, 6);
  field_ = new AiComposerField(typing);
  field_->setOnEnter([this] { onEnter(); });
  typingRow->addWidget(field_, 1, Qt::AlignVCenter);
  voiceButton_ = new AppButton(kComposerMic, QString(), AppButtonVariant::Ghost, typing);
  voiceButton_->setObjectName(QStringLiteral("ai-composer-voice"));
  voiceButton_->setButtonHeight(36);
  connect(voiceButton_, &QAbstractButton::clicked, this,
          [this] { detach(controller_.voice().toggle(), QStringLiteral("Starting voice input")); });
  typingRow->addWidget(voiceButton_, 0, Qt::AlignBottom);
  action_ = new AppButton(kComposerArrowUp, QString(), AppButtonVariant::Primary, typing);
  action_->setObjectName(QStringLiteral("ai-composer-action"));
  action_->setButtonHeight(36);
  // The click follows running_, the state last shown by refresh(), so it does what the visible
  // icon promises.
  connect(action_, &QAbstractButton::clicked, this, [this] {
    if (running_)
      controller_.coordinator().stop();
    else
      send();
  });
  typingRow->addWidget(action_, 0, Qt::AlignBottom);
  box_->addWidget(typing);

  // The first callback only ends the dictation and leaves the transcript in the input; the second
  // also sends it.
  voiceBar_ = new VoiceRecordingBar(
      controller_.voice(), [this] { detach(stopVoice(), QStringLiteral("Stopping voice input")); },
      [this] { detach(sendVoice(), QStringLiteral("Sending a dictation")); }, box_);
  box_->addWidget(voiceBar_);
  // The box is as tall as what it shows.
  connect(box_, &QStackedWidget::currentChanged, box_, [this](int shown) {
    // A stacked widget takes the size of its largest page. An Ignored vertical policy leaves the
    // hidden page out of that, so the visible one alone sets the height.
    for (int i = 0; i < box_->count(); ++i)
      box_->widget(i)->setSizePolicy(QSizePolicy::Preferred,
                                     i == shown ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    box_->adjustSize();
  });
  // The first page became current before the slot above was connected, so the hidden bar's policy
  // is set by hand.
  voiceBar_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  layout->addWidget(box_);

  hint_ = new AppText(QString(), AppTextRole::Small, column);
  hint_->setObjectName(QStringLiteral("ai-composer-hint"));
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setColorOverride([](const AppTheme& theme) { return theme.colors.mutedForeground; });
  layout->addWidget(hint_);

  // Both signals are needed: moving the cursor or selecting changes the controller's selection
  // without changing the text.
  connect(field_, &QPlainTextEdit::textChanged, this, &AiComposer::fieldEdited);
  connect(field_, &QPlainTextEdit::cursorPositionChanged, this, &AiComposer::fieldEdited);
  connect(field_, &AiComposerField::composingChanged, this, [this](bool composing) {
    // The preedit text is not part of the document, so a one-unit range at the cursor stands for
    // it: position 5 is reported as 5 to 6, and the end of composing as -1, -1.
    const int at = field_->textCursor().position();
    controller_.input().setComposing(composing ? at : -1, composing ? at + 1 : -1);
  });
  connect(&controller_.input(), &AiChatInput::changed, this, &AiComposer::inputChanged);
  connect(&controller_, &AiChatController::changed, this, &AiComposer::refresh);
  // The signals only report later changes, so the current input, texts and state are pulled in
  // once here.
  inputChanged();
  retranslate();
  refresh();
}

// Word-wrapped notices make the height depend on the width. Before the composer has a width, the
// body's preferred width is used; heightForWidth() is negative when the layout has no such
// dependency, and the plain size hint then applies.
int AiComposer::naturalHeight() const {
  const int width = this->width() > 0 ? this->width() : body_->sizeHint().width();
  const int forWidth = body_->heightForWidth(width);
  return forWidth >= 0 ? forWidth : body_->sizeHint().height();
}

QSize AiComposer::sizeHint() const {
  // A negative shownHeight_ means that followBody() has not settled a height yet.
  return {body_->sizeHint().width(), shownHeight_ >= 0 ? shownHeight_ : naturalHeight()};
}

QSize AiComposer::minimumSizeHint() const {
  return {body_->minimumSizeHint().width(), sizeHint().height()};
}

void AiComposer::placeBody() {
  const int natural = naturalHeight();
  // Keeps the bottom edge fixed while the heights differ: a composer of 80 with a body of 110 puts
  // the body at y = -30, so its top 30 pixels are clipped until the composer has grown.
  body_->setGeometry(0, height() - natural, width(), natural);
}

// A change of the body's height runs over 220 ms; the first one, before the composer is shown,
// takes effect at once.
void AiComposer::followBody() {
  const int natural = naturalHeight();
  // The target is unchanged, so a running animation goes on and only the position is renewed.
  if (natural == targetHeight_) {
    placeBody();
    return;
  }
  // A change in mid-motion starts from the height now shown: if growth from 80 to 110 has reached
  // 95 and the target returns to 80, the new run goes from 95 to 80 without a jump.
  const int from = shownHeight_ >= 0 ? shownHeight_ : natural;
  targetHeight_ = natural;
  heightMotion_->stop();
  const int duration = isVisible() ? AppMotion::duration(220) : 0;
  if (duration == 0 || from == natural) {
    shownHeight_ = natural;
    updateGeometry();
    placeBody();
    return;
  }
  heightMotion_->setDuration(duration);
  heightMotion_->setStartValue(from);
  heightMotion_->setEndValue(natural);
  heightMotion_->start();
  placeBody();
}

bool AiComposer::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the request before body_'s own layout has handled it, so measuring waits for
  // the event loop. The event is passed on, since body_ still needs it.
  if (watched == body_ && event->type() == QEvent::LayoutRequest)
    QMetaObject::invokeMethod(
        this, [this] { followBody(); }, Qt::QueuedConnection);
  return QWidget::eventFilter(watched, event);
}

void AiComposer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only a new width can rewrap the text and change the natural height. Height changes, such as
  // the animation's own steps, need just the placement below.
  if (event->oldSize().width() != width()) followBody();
  placeBody();
}

void AiComposer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followBody();
}

void AiComposer::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void AiComposer::retranslate() {
  field_->setPlaceholderText(aiChatText(this, AiChatText::Placeholder));
  field_->setAccessibleName(aiChatText(this, AiChatText::Placeholder));
  configureText_->setText(aiChatText(this, AiChatText::NotConfigured));
  configureLink_->setText(aiChatText(this, AiChatText::ModelSettings));
  sendNotice_->setText(aiChatText(this, AiChatText::SendFailed));
  hint_->setText(aiChatText(this, AiChatText::Replying));
  const QString voice = aiChatText(this, AiChatText::StartVoice);
  voiceButton_->setToolTip(voice);
  voiceButton_->setAccessibleName(voice);
  // refresh() rewrites this label only when the running state changes or the label is empty, so a
  // language change has to set it here.
  const QString action = aiChatText(this, running_ ? AiChatText::StopGenerating : AiChatText::Send);
  action_->setToolTip(action);
  action_->setAccessibleName(action);
  // The voice failure text is set in refresh(), so this call translates it too.
  refresh();
}

void AiComposer::fieldEdited() {
  if (syncing_) return;
  syncing_ = true;
  const QTextCursor cursor = field_->textCursor();
  // Anchor and position are passed unsorted, so a selection made backwards keeps its direction. If
  // the input emits changed here, syncing_ keeps inputChanged() from writing back into the field.
  controller_.input().setValue(field_->toPlainText(), cursor.anchor(), cursor.position());
  syncing_ = false;
}

void AiComposer::inputChanged() {
  if (!syncing_) {
    const AiChatInput& input = controller_.input();
    syncing_ = true;
    // setPlainText() resets the cursor and the undo history, so it runs only when the texts
    // differ.
    if (field_->toPlainText() != input.text()) field_->setPlainText(input.text());
    QTextCursor cursor = field_->textCursor();
    if (cursor.anchor() != input.selectionStart() || cursor.position() != input.selectionEnd()) {
      // The first call moves anchor and position together; the second moves the position alone and
      // so spans the selection.
      cursor.setPosition(input.selectionStart());
      cursor.setPosition(input.selectionEnd(), QTextCursor::KeepAnchor);
      field_->setTextCursor(cursor);
    }
    syncing_ = false;
  }
  // Runs for the user's own edits as well, because the action button's state depends on the text.
  refresh();
}

void AiComposer::refresh() {
  if (controller_.disposed()) return;
  ConversationCoordinator& coordinator = controller_.coordinator();
  const bool running = coordinator.activeTurn() != nullptr;
  const VoiceInputState voice = controller_.voice().state();
  const bool idle = voice == VoiceInputState::idle;
  // Text of nothing but whitespace does not count, and an unfinished dictation blocks sending.
  const bool canSend = !controller_.input().text().trimmed().isEmpty() && idle;
  configureNotice_->setVisible(!coordinator.configured());
  sendNotice_->setVisible(controller_.sendError().has_value());
  const auto voiceError = controller_.voice().error();
  voiceNotice_->setVisible(idle && voiceError.has_value());
  if (voiceError) voiceNotice_->setText(aiVoiceFailureText(this, *voiceError));
  // The indices follow the order in which the constructor added the pages: 0 is the typing box, 1
  // the recording bar.
  box_->setCurrentIndex(idle ? 0 : 1);
  voiceBar_->refresh();
  hint_->setVisible(running);
  // The empty name catches the first pass, when running_ may already match but icon and label are
  // still unset. That pass is animated only if the running state differs too.
  if (running != running_ || action_->accessibleName().isEmpty()) {
    const bool changed = running != running_;
    running_ = running;
    const QString label = aiChatText(this, running ? AiChatText::StopGenerating : AiChatText::Send);
    action_->setIcon(running ? kComposerSquare : kComposerArrowUp);
    action_->setToolTip(label);
    action_->setAccessibleName(label);
    const int duration = AppMotion::duration(120);
    if (changed && duration > 0) {
      auto* fade = new QGraphicsOpacityEffect(action_);
      // The button owns its effect and deletes the previous one here. The animation is a child of
      // the effect, so a quick second change also ends the earlier fade.
      action_->setGraphicsEffect(fade);
      // The new icon fades in while it grows from 85 % to its size.
      auto* animation = new QVariantAnimation(fade);
      animation->setDuration(duration);
      animation->setStartValue(0.0);
      animation->setEndValue(1.0);
      QPointer<AppButton> button(action_);
      connect(animation, &QVariantAnimation::valueChanged, fade, [fade, button](const QVariant& v) {
        // Half way, t = 0.5 gives an opacity of 0.5 and an icon scale of 0.85 + 0.075 = 0.925.
        const double t = v.toDouble();
        fade->setOpacity(t);
        if (button) button->setIconScale(0.85 + 0.15 * t);
      });
      action_->setIconScale(0.85);
      fade->setOpacity(0.0);
      connect(animation, &QVariantAnimation::finished, action_, [button] {
        if (!button) return;
        button->setIconScale(1.0);
        button->setGraphicsEffect(nullptr);
      });
      animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
  }
  // While a turn runs the button stops it, so it stays enabled even with an empty field.
  action_->setEnabled(running || canSend);
}

void AiComposer::send() {
  // The tools setting is asked for at each send, so a change applies from the next message;
  // without a callback tools are off.
  const bool tools = toolsEnabled_ ? toolsEnabled_() : false;
  detach(controller_.send(tools), QStringLiteral("Sending a chat message"));
}

void AiComposer::onEnter() {
  // During a running turn Return does nothing, neither sending nor stopping, and the typed text
  // stays.
  if (controller_.coordinator().activeTurn()) return;
  send();
}

QCoro::Task<void> AiComposer::stopVoice() {
  // The result is not needed, and no member is touched after the wait, so this needs no guard like
  // the one in sendVoice().
  QCoro::Task<bool> stopping = controller_.voice().stop();
  co_await std::move(stopping);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> AiComposer::sendVoice() {
  // The composer may be destroyed while the transcription is awaited, so self has to be tested
  // before any member is used again.
  QPointer<AiComposer> self(this);
  QCoro::Task<bool> stopping = controller_.voice().stop();
  const bool inserted = co_await std::move(stopping);  // g++ 12: see docs/ARCHITECTURE.md
  // Without an inserted transcript, older text in the field must not be sent by itself. If a turn
  // has started meanwhile, the transcript stays in the input.
  if (!self || !inserted || controller_.coordinator().activeTurn()) co_return;
  send();
}

}  // namespace cdl::assistant
