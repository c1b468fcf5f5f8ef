/*
 * Builds the chat page and decides where its list is scrolled. The chat adapter supplies parts by
 * id and the list asks buildPart for a widget for each, while changes in the controller lead to
 * rebuild and changes in the coordinator to turnStep. Scrolling is governed by two shared flags:
 * pinned_ means the view follows the end, and restoring_ means an earlier position is still being
 * reached and user scroll handling is suspended. Position work goes through afterFrame so that
 * layout can settle first. restoreStep must run before the list creates entries, because it
 * records which parts are old and must not animate.
 */
#include "features/assistant/chat/ai_chat_view.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "capabilities/assistant/conversation_coordinator.h"
#include "core/async/detach.h"
#include "data/assistant/assistant_store.h"
#include "features/assistant/chat/ai_chat_list.h"
#include "features/assistant/chat/ai_cloud_failure.h"
#include "features/assistant/chat/ai_composer.h"
#include "features/assistant/chat/ai_message_views.h"
#include "features/assistant/chat/ai_tool_execution_card.h"
#include "l10n/ai_chat_texts.h"
#include "l10n/ai_chat_view_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/tokens/app_motion.h"

namespace cdl::assistant {

namespace {

// The test against this distance is strict: 79 pixels from the end still follows new content, 80
// does not.
constexpr int kChatPinDistance = 80;
constexpr int kChatEntranceMs = 180;
constexpr int kChatEntranceRise = 6;
constexpr auto kChatNewConversation = AppIcon(0xE40C);
constexpr auto kChatMore = AppIcon(0xE0B6);
constexpr auto kChatClose = AppIcon(0xE1B2);
constexpr auto kChatCheck = AppIcon(0xE06C);

// The caller supplies tooltip and accessible name later, through retranslate. The height of 40 is
// also the width the header's balancing spacer assumes for each button, so change both together.
AppButton* chatHeaderButton(AppIcon icon, const QString& name, QWidget* parent) {
  auto* button = new AppButton(icon, QString(), AppButtonVariant::Ghost, parent);
  button->setObjectName(name);
  button->setButtonHeight(40);
  return button;
}

// An ease-out: both control points already sit at full progress, so most of the movement happens
// early and the end is approached slowly.
QEasingCurve chatEntranceCurve() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.22, 1.0), QPointF(0.36, 1.0), QPointF(1.0, 1.0));
  return curve;
}

// The names become the tail of the object names that plainPartView sets, such as
// "ai-part-reasoning". The switch has no default, so a compiler can warn when a new kind is added;
// a value outside the enum gives an empty string.
QString chatPartKindName(AiPartKind kind) {
  switch (kind) {
    case AiPartKind::text:
      return QStringLiteral("text");
    case AiPartKind::reasoning:
      return QStringLiteral("reasoning");
    case AiPartKind::tool:
      return QStringLiteral("tool");
    case AiPartKind::activity:
      return QStringLiteral("activity");
    case AiPartKind::error:
      return QStringLiteral("error");
  }
  return {};
}

// An icon in the theme's foreground colour.
class ChatThemedIcon : public IconView, public ThemeAware {
 public:
  ChatThemedIcon(AppIcon icon, int size, QWidget* parent) : IconView(icon, size, parent) {}
  void applyTheme(const AppTheme& theme) override { setColor(theme.colors.foreground); }
};

}  // namespace

// Updates the given label in place when it is an AppText and makes a new one otherwise. Object
// name and alignment are set just at creation, so a reused label keeps those of the part it was
// first made for.
QWidget* AiChatView::plainPartView(const AiChatPart& part, QWidget* existing) {
  QString text = part.text;
  // A tool part shows its name and phase instead of its text: a tool named "find" gives "find · "
  // followed by the phase name, or nothing after the separator when there is no phase.
  if (part.kind == AiPartKind::tool)
    text = part.toolName.value_or(QString()) + QStringLiteral(" · ") +
           (part.phase ? aiToolPhaseName(*part.phase) : QString());
  auto* label = qobject_cast<AppText*>(existing);
  if (!label) {
    label = new AppText(QString(), AppTextRole::P);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setObjectName(QStringLiteral("ai-part-") + chatPartKindName(part.kind));
    label->setAlignment(part.mine ? Qt::AlignRight : Qt::AlignLeft);
  }
  label->setText(text);
  label->setAccessibleName(text);
  return label;
}

// The steps are ordered by dependency. Controller and adapter exist before the widgets that use
// them, the list gets its callbacks before its store, and retranslate and rebuild come last
// because they touch widgets made throughout the constructor.
AiChatView::AiChatView(AiChatViewOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), coordinator_(*options_.coordinator) {
  setObjectName(QStringLiteral("ai-chat-page"));
  // A controller passed in stays the caller's. One made here is held by ownController_, and the
  // destructor disposes of it.
  if (options_.controller) {
    controller_ = options_.controller;
  } else {
    ownController_ = std::make_unique<AiChatController>(coordinator_);
    controller_ = ownController_.get();
  }
  // The adapter options are moved out here, so options_.adapter must not be read afterwards. The
  // other options stay in options_ and are used for the life of the page.
  adapter_ = std::make_unique<ChatListAdapter>(coordinator_, std::move(options_.adapter));
  activityPulse_ = new AiActivityPulse(this);
  connect(adapter_.get(), &ChatListAdapter::pulsed, activityPulse_, &AiActivityPulse::raise);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("ai-chat-header"));
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(16, 8, 8, 8);
  // A spacer as wide as the buttons keeps the title centred.
  auto* balance = new QWidget(header);
  headerRow->addWidget(balance);
  title_ = new ElidedText(QString(), AppTextRole::H4, header);
  title_->setObjectName(QStringLiteral("ai-chat-title"));
  title_->setAlignment(Qt::AlignCenter);
  headerRow->addWidget(title_, 1);
  newConversation_ = chatHeaderButton(kChatNewConversation, QStringLiteral("ai-chat-new"), header);
  // The notify call sends the controller's listeners, this page's rebuild among them, through an
  // update after the conversation has changed.
  connect(newConversation_, &QAbstractButton::clicked, this, [this] {
    coordinator_.newConversation();
    if (controller_) controller_->notify();
  });
  headerRow->addWidget(newConversation_);
  more_ = chatHeaderButton(kChatMore, QStringLiteral("ai-chat-more"), header);
  connect(more_, &QAbstractButton::clicked, this,
          [this] { detach(openMenu(), QStringLiteral("Opening the chat menu")); });
  headerRow->addWidget(more_);
  int buttons = 2;
  if (options_.onBack) {
    close_ = chatHeaderButton(kChatClose, QStringLiteral("ai-chat-close"), header);
    connect(close_, &QAbstractButton::clicked, this, [this] {
      if (options_.onBack) options_.onBack();
    });
    headerRow->addWidget(close_);
    ++buttons;
  }
  // Makes both sides of the title equally wide. The right side is the buttons, their gaps and a
  // margin of 8; the left is a margin of 16 plus this spacer, hence the 8 taken off. With two
  // buttons that is 80 plus one gap minus 8, and with the close button 120 plus two gaps minus 8.
  balance->setFixedWidth(buttons * 40 + (buttons - 1) * headerRow->spacing() - 8);
  column->addWidget(header);

  list_ = new AiChatList(this);
  // The empty state is built without texts; it fills emptyHeadline_ and suggestions_, which
  // retranslate reads at the end of the constructor.
  list_->setEmptyView(makeEmptyState());
  list_->setBuilder(
      [this](const QString& id, QWidget* existing) { return buildPart(id, existing); });
  list_->setOnEntryCreated([this](const QString& id, QWidget* entry) { entryCreated(id, entry); });
  list_->setEarlier([this] { return coordinator_.hasEarlier(); },
                    [this] { coordinator_.loadEarlier(); });
  column->addWidget(list_, 1);

  composer_ = new AiComposer(*controller_, options_.toolsEnabled, options_.onModelSettings, this);
  column->addWidget(composer_);

  // The restore step sees a new conversation's parts before the list builds their entries.
  connect(&adapter_->chat(), &ChatMessageStore::reset, this, &AiChatView::restoreStep);
  // Called directly for the conversation that is already loaded. It has to come before setStore,
  // since entries made while seen_ is empty could be taken for new ones and animated.
  restoreStep();
  list_->setStore(&adapter_->chat());

  // New content and a changed list size both move the end away from the view, so both lead to the
  // same pin step.
  connect(adapter_.get(), &ChatListAdapter::pulsed, this, &AiChatView::pinStep);
  connect(list_, &AiChatList::metricsChanged, this, &AiChatView::pinStep);
  connect(list_, &AiChatList::scrolled, this, &AiChatView::scrollStep);
  // Dragging the list ends text input: the input method goes, the composer keeps its text.
  connect(list_->verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
    QWidget* focused = QApplication::focusWidget();
    if (!focused || !composer_->isAncestorOf(focused)) return;
    QGuiApplication::inputMethod()->hide();
    focused->clearFocus();
  });
  // A turn already running when the page opens is not a new one. Without this, the first change
  // signal would make turnStep cancel a restored position and jump to the end.
  if (const ConversationTurn* turn = coordinator_.activeTurn()) lastTurn_ = turn->id;
  connect(&coordinator_, &ConversationCoordinator::changed, this, &AiChatView::turnStep);
  // Escape stops a reply as the stop button does; with no reply it is left to the window.
  auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  stop->setObjectName(QStringLiteral("ai-chat-stop-shortcut"));
  stop->setContext(Qt::WidgetWithChildrenShortcut);
  // A disabled shortcut does not consume its key, which is how Escape passes on to the window
  // between replies.
  const auto follow = [this, stop] { stop->setEnabled(coordinator_.activeTurn() != nullptr); };
  // The turn can end between the last change signal and the key press, so it is looked up again
  // before stopping.
  connect(stop, &QShortcut::activated, this, [this] {
    if (coordinator_.activeTurn()) coordinator_.stop();
  });
  connect(&coordinator_, &ConversationCoordinator::changed, stop, follow);
  follow();
  connect(controller_, &AiChatController::changed, this, &AiChatView::rebuild);
  retranslate();
  rebuild();
}

// Tears down from the outside in. Signals from objects that may outlive the page are cut first,
// then the list lets go of the store and is deleted while the adapter its callbacks read still
// exists. Moving the adapter's disposal ahead of the list would leave entries over a disposed
// source.
AiChatView::~AiChatView() {
  disconnect(&coordinator_, nullptr, this, nullptr);
  // The guarded pointer is null when a shared controller has already been destroyed.
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
  list_->setStore(nullptr);
  // Children go after the members: nothing of theirs may call back into this page then.
  delete list_;
  adapter_->dispose();
  // The composer listens to the controller; it goes before a controller of the page's own.
  delete composer_;
  if (ownController_) ownController_->dispose();
}

// Qt delivers this event when the application's translators change, which makes a running page
// switch language without being rebuilt.
void AiChatView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

// Writes every text the page itself sets on long-lived widgets, so the constructor uses it for the
// first fill as well. A text set elsewhere and left out here would stay in the old language after
// a switch.
void AiChatView::retranslate() {
  title_->setText(aiChatText(this, AiChatText::Ask));
  const auto label = [this](AppButton* button, AiChatText text) {
    // close_ is null when there is no back action.
    if (!button) return;
    button->setToolTip(aiChatText(this, text));
    button->setAccessibleName(aiChatText(this, text));
  };
  label(newConversation_, AiChatText::NewConversationButton);
  label(more_, AiChatText::More);
  label(close_, AiChatText::Close);
  list_->setAccessibleName(aiChatText(this, AiChatText::ChatList));
  list_->setBackToLatestLabel(aiChatText(this, AiChatText::BackToLatest));
  if (emptyHeadline_) emptyHeadline_->setText(aiChatText(this, AiChatText::EmptyHeadline));
  // The order must match the names in makeEmptyState, because texts and tiles are paired by index.
  // A tile's text is also what suggestion sends, so a mismatch would send the wrong request.
  const AiChatText tiles[] = {AiChatText::SuggestMovie, AiChatText::SuggestContinue,
                              AiChatText::SuggestSciFi};
  for (int i = 0; i < suggestions_.size(); ++i)
    suggestions_[i]->setText(aiChatText(this, tiles[i]));
  // Failure cards already shown are kept by the list: their texts follow here.
  for (AppAlert* alert : list_->findChildren<AppAlert*>()) {
    // errorView stamps its alerts with this property. Alerts without it belong to something else
    // in the list and keep their titles.
    const QVariant code = alert->property("failureCode");
    if (!code.isValid()) continue;
    if (alert->property("cloudFailure").toBool())
      alert->setTitle(aiChatViewText(this, AiChatViewText::FailureCloudUnreachable));
    else
      alert->setTitle(options_.failureText ? options_.failureText(this, code.toString())
                                           : aiFailureMessage(this, code.toString()));
  }
  for (AppButton* local : list_->findChildren<AppButton*>(QStringLiteral("ai-chat-local-import")))
    local->setText(aiChatViewText(this, AiChatViewText::UseLocalImport));
  for (AppButton* retry : list_->findChildren<AppButton*>(QStringLiteral("ai-chat-retry")))
    retry->setText(aiChatText(this, AiChatText::Retry));
}

// Runs on each controller change. restoreStep returns at once while the conversation is the same,
// so frequent calls leave the scroll position alone.
void AiChatView::rebuild() {
  restoreStep();
  const bool running = coordinator_.activeTurn() != nullptr;
  newConversation_->setEnabled(!running);
  // Cached for suggestion, which decides from this value whether a clicked tile is sent or just
  // placed in the input.
  emptyConfigured_ = coordinator_.configured();
  updateRetries();
}

// Does its work once per conversation. It marks the present parts as seen, takes the position
// handed over by an earlier page and chooses between following the end and restoring. Without a
// handed-over position the page starts pinned.
void AiChatView::restoreStep() {
  const QString conversation = adapter_->conversationId();
  // The optional separates "nothing restored yet" from an empty conversation id, so the first call
  // goes through whatever the id is.
  if (restoredConversation_ && *restoredConversation_ == conversation) return;
  restoredConversation_ = conversation;
  seen_.clear();
  for (const AiChatPart& part : adapter_->parts()) seen_.insert(part.id);
  handoff_ = controller_ ? controller_->takeHandoff() : std::nullopt;
  pinned_ = handoff_ ? handoff_->pinned : true;
  // An anchor saved while pinned needs no restoring: the end is the position, even if content has
  // grown since.
  restoring_ = handoff_ && !handoff_->pinned;
  if (!restoring_) return;
  restoreAttempt(*handoff_, 5);
}

// The list may need a few frames to reach its full extent; the position is tried again until it
// holds.
void AiChatView::restoreAttempt(AiChatAnchor anchor, int attempts) {
  // Each try scrolls and then compares the result with the target. For an entry at y 1200 and an
  // offset of 30 the scroll bar should read 1230, and 1229 to 1231 count as reached. A scroll bar
  // whose range is still too short stops below that, and the next frame tries again.
  afterFrame([this, anchor, attempts] {
    // A new turn clears restoring_, which also ends the tries still queued.
    if (!restoring_) return;
    QWidget* entry = list_->entry(anchor.partId);
    list_->scrollToMessage(anchor.partId, anchor.offset);
    const bool held =
        !entry || std::abs(list_->verticalScrollBar()->value() - entry->y() - anchor.offset) <= 1;
    // Restoring must end even if the position is never reached, because scrollStep, pinStep and
    // saveAnchor stay idle until it does. An anchor whose entry is missing counts as held for the
    // same reason.
    if (held || attempts <= 1)
      restoring_ = false;
    else
      restoreAttempt(anchor, attempts - 1);
  });
}

void AiChatView::scrollStep() {
  // Scrolling done by the restore itself must not change pinned_ or overwrite the saved anchor
  // with a halfway position.
  if (restoring_) return;
  // Decided at once and not in the deferred part, so that a pin step already waiting sees the
  // user's latest position.
  pinned_ = list_->distanceToEnd() < kChatPinDistance;
  // Many scroll signals in one frame lead to a single saved anchor.
  if (anchorPending_) return;
  anchorPending_ = true;
  afterFrame([this] {
    anchorPending_ = false;
    saveAnchor();
  });
}

// Saves the first entry, in list order, that overlaps the viewport, and how far its top lies above
// the viewport's top. With the bar at 1230 and the entry at y 1200, entryTop is -30 and the offset
// 30, which is what restoreAttempt adds back. An entry starting below the top edge gives a
// negative offset. A hidden list saves nothing, so a covered page does not replace the position of
// the visible one.
void AiChatView::saveAnchor() {
  if (restoring_ || !list_->isVisible()) return;
  const int top = list_->verticalScrollBar()->value();
  const int height = list_->viewport()->height();
  for (const QString& id : list_->ids()) {
    QWidget* entry = list_->entry(id);
    if (!entry || !entry->isVisible()) continue;
    const int entryTop = entry->y() - top;
    if (entryTop + entry->height() > 0 && entryTop < height) {
      if (controller_) controller_->saveAnchor({id, double(-entryTop), pinned_});
      return;
    }
  }
}

// Keeps the end in view as content grows. Requests are merged into one jump per frame, since a
// streaming reply can signal many times before the layout is updated.
void AiChatView::pinStep() {
  if (!pinned_ || pinPending_) return;
  pinPending_ = true;
  afterFrame([this] {
    pinPending_ = false;
    // The state is checked again because the user may have scrolled away, or begun to, after the
    // jump was queued.
    if (!pinned_ || restoring_ || list_->userScrolling()) return;
    if (list_->distanceToEnd() > 0) list_->jumpToEnd();
  });
}

// The coordinator's change signal also comes while a turn progresses, so the turn id is compared
// with the last one. Just a new id returns the view to the end; later changes of the same turn
// leave a user who scrolled up where they are.
void AiChatView::turnStep() {
  const ConversationTurn* turn = coordinator_.activeTurn();
  if (!turn || turn->id == lastTurn_) return;
  lastTurn_ = turn->id;
  // A new turn outranks a restore in progress. Clearing the flag also lets scrollStep and pinStep
  // work again.
  restoring_ = false;
  pinned_ = true;
  // The new turn's entries take a few frames to lay out.
  auto pinFrame = std::make_shared<std::function<void(int)>>();
  *pinFrame = [this, pinFrame](int left) {
    // Three passes in all, counting 3, 2, 1, each queued by the one before so that the event loop
    // can lay out entries between them. A pass that finds the list at its end does nothing.
    afterFrame([this, pinFrame, left] {
      if (list_->distanceToEnd() > 0) list_->jumpToEnd();
      if (left > 1) (*pinFrame)(left - 1);
    });
  };
  (*pinFrame)(3);
}

// A timer of zero runs the work when control returns to the event loop, after events already
// waiting. The page is the timer's context, so work still queued when the page is destroyed is
// dropped and may capture this.
void AiChatView::afterFrame(std::function<void()> work) {
  QTimer::singleShot(0, this, std::move(work));
}

// Plays the entrance for a part of the running turn the first time its entry appears. The id is
// marked as seen before the other checks, so an older part loaded from history is ruled out for
// good, and an entry built again later does not animate twice.
void AiChatView::entryCreated(const QString& id, QWidget* entry) {
  if (seen_.contains(id)) return;
  seen_.insert(id);
  const AiChatPart* part = adapter_->part(id);
  const ConversationTurn* active = coordinator_.activeTurn();
  if (!part || !active || part->turn.id != active->id) return;
  // Counted before the duration is looked at, so the count is the same when animations are turned
  // off.
  entrances_[id] += 1;
  const int duration = AppMotion::duration(kChatEntranceMs);
  if (duration <= 0) return;
  auto* fade = new QGraphicsOpacityEffect(entry);
  fade->setOpacity(0);
  entry->setGraphicsEffect(fade);
  // The entry's layout margins carry the movement, so an entry must have a layout by the time it
  // is announced here.
  auto* layout = entry->layout();
  layout->setContentsMargins(0, kChatEntranceRise, 0, 0);
  auto* animation = new QVariantAnimation(entry);
  animation->setDuration(duration);
  animation->setEasingCurve(chatEntranceCurve());
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QVariantAnimation::valueChanged, entry, [fade, layout](const QVariant& v) {
    const double t = v.toDouble();
    fade->setOpacity(t);
    // The top and bottom margins add up to 6 throughout, so the entry's height stays steady while
    // its content rises: 6 and 0 at the start, 3 and 3 halfway, 0 and 6 at the end.
    const int rise = int(std::lround(kChatEntranceRise * (1 - t)));
    layout->setContentsMargins(0, rise, 0, kChatEntranceRise - rise);
  });
  // Dropping the effect deletes it, which is right once fully opaque: an effect left in place
  // would have the entry drawn through an extra buffer on each repaint.
  connect(animation, &QVariantAnimation::finished, entry, [entry, layout] {
    layout->setContentsMargins(0, 0, 0, 0);
    entry->setGraphicsEffect(nullptr);
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Returning the existing widget keeps it, and another widget takes its place. Null means the id
// has no part any more. Error parts are handled before the custom partView, so the page's own
// failure cards are used whichever view the options supply.
QWidget* AiChatView::buildPart(const QString& id, QWidget* existing) {
  const AiChatPart* part = adapter_->part(id);
  if (!part) return nullptr;
  if (part->kind == AiPartKind::error) {
    // A card is kept while its failure code is the same. Its retry button is then brought up to
    // date by updateRetries, not here.
    if (existing && existing->property("failureCode").toString() == part->text) return existing;
    return errorView(*part);
  }
  if (options_.partView) return options_.partView(*part, existing, *this);
  return messagePartView(*part, existing);
}

// Each case updates the existing widget if it has the matching type and creates one otherwise; the
// cast gives null for a missing widget and for one of another kind. Updating in place preserves
// the widget's own state while a reply streams in.
QWidget* AiChatView::messagePartView(const AiChatPart& part, QWidget* existing) {
  switch (part.kind) {
    case AiPartKind::text:
      if (auto* message = qobject_cast<AiTextMessage*>(existing)) {
        message->setMessage(part.text, part.live);
        return message;
      }
      return new AiTextMessage(part.text, part.mine, part.live);
    case AiPartKind::reasoning:
      if (auto* block = qobject_cast<AiReasoningBlock*>(existing)) {
        block->setReasoning(part.text, part.live, part.duration);
        return block;
      }
      return new AiReasoningBlock(part.text, part.live, part.duration);
    case AiPartKind::tool: {
      if (auto* card = qobject_cast<AiToolExecutionCard*>(existing)) {
        card->setPart(part);
        return card;
      }
      // These inputs are given once, at creation. Later changes of the part reach the card through
      // setPart alone.
      AiToolCardInputs inputs;
      inputs.coordinator = &coordinator_;
      inputs.transfers = options_.transfers;
      inputs.toolTitle = options_.toolTitle;
      inputs.openMedia = options_.onOpenMedia;
      inputs.holdTaskOutput = options_.holdTaskOutput;
      return new AiToolExecutionCard(part, std::move(inputs));
    }
    case AiPartKind::activity: {
      AiActivityRow::Inputs inputs = AiActivityRow::inputsOf(part.turn, activityPulse_);
      inputs.activity = part.text;
      inputs.toolName = part.toolName;
      const auto step = part.data.find("step");
      // The step comes from loosely typed JSON, so a missing or non-integer value becomes 0
      // instead of raising an error.
      inputs.step = step != part.data.end() && step->is_number_integer() ? step->get<int>() : 0;
      if (auto* row = qobject_cast<AiActivityRow*>(existing)) {
        row->setInputs(std::move(inputs));
        return row;
      }
      return new AiActivityRow(std::move(inputs));
    }
    // Errors are built by errorView, so a direct caller that passes one gets null.
    case AiPartKind::error:
      break;
  }
  return nullptr;
}

// Builds the alert for a failed or stopped turn, with at most one action: model settings for a
// cloud failure, otherwise retry if the turn allows it. The code and the cloud decision are stored
// as properties, from which retranslate can renew the title without the part.
QWidget* AiChatView::errorView(const AiChatPart& part) {
  // The cloud model has no fields to fix: say it cannot be reached and offer Local import.
  const bool cloud = aiCloudFieldFailure(part.text) && coordinator_.usesPlatformModel();
  const QString title = cloud ? aiChatViewText(this, AiChatViewText::FailureCloudUnreachable)
                        : options_.failureText ? options_.failureText(this, part.text)
                                               : aiFailureMessage(this, part.text);
  AppButton* retry = nullptr;
  if (cloud) {
    retry = new AppButton(aiChatViewText(this, AiChatViewText::UseLocalImport),
                          AppButtonVariant::Outline);
    retry->setObjectName(QStringLiteral("ai-chat-local-import"));
    connect(retry, &QAbstractButton::clicked, this, [this] {
      if (options_.onModelSettings) options_.onModelSettings();
    });
  } else if (ConversationCoordinator::canRetry(part.turn)) {
    retry = new AppButton(aiChatText(this, AiChatText::Retry), AppButtonVariant::Outline);
    retry->setObjectName(QStringLiteral("ai-chat-retry"));
    retry->setProperty("turnId", part.turn.id);
    retry->setEnabled(!coordinator_.activeTurn());
    // The id is copied because the part is just a reference, and the click comes long after this
    // call.
    const QString turnId = part.turn.id;
    connect(retry, &QAbstractButton::clicked, this, [this, turnId] {
      // The button is disabled during a turn, but a turn may have started just before the click
      // was handled.
      if (coordinator_.activeTurn()) return;
      detach(coordinator_.retry(turnId), QStringLiteral("Retrying a turn"));
    });
  }
  // A stop the user asked for is no failure.
  const bool stopped = part.text == QLatin1String("cancelled");
  auto* alert =
      new AppAlert(title, QString(), retry, stopped ? FeedbackKind::Info : FeedbackKind::Error);
  alert->setObjectName(stopped ? QStringLiteral("ai-chat-stopped")
                               : QStringLiteral("ai-chat-error"));
  alert->setProperty("failureCode", part.text);
  alert->setProperty("cloudFailure", cloud);
  return alert;
}

// Finds the buttons by object name, so the local import button, which has its own name, stays
// usable while a reply runs.
void AiChatView::updateRetries() {
  const bool running = coordinator_.activeTurn() != nullptr;
  for (AppButton* retry : list_->findChildren<AppButton*>(QStringLiteral("ai-chat-retry")))
    retry->setEnabled(!running);
}

// The stretches above and below keep the content vertically centred. The tiles are appended to
// suggestions_ in the order retranslate expects.
QWidget* AiChatView::makeEmptyState() {
  auto* empty = new QWidget;
  empty->setObjectName(QStringLiteral("ai-chat-empty"));
  empty->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* column = new QVBoxLayout(empty);
  column->setSpacing(12);
  column->addStretch(1);
  if (options_.standalone) {
    auto* icon = new ChatThemedIcon(AppIcon::Sparkles, 40, empty);
    icon->setObjectName(QStringLiteral("ai-chat-empty-icon"));
    column->addWidget(icon, 0, Qt::AlignHCenter);
  }
  emptyHeadline_ = new AppText(QString(), AppTextRole::H3, empty);
  emptyHeadline_->setObjectName(QStringLiteral("ai-chat-empty-headline"));
  emptyHeadline_->setAlignment(Qt::AlignCenter);
  emptyHeadline_->setWordWrap(true);
  column->addWidget(emptyHeadline_);
  const char* names[] = {"ai-chat-suggestion-movie", "ai-chat-suggestion-continue",
                         "ai-chat-suggestion-scifi"};
  for (const char* name : names) {
    auto* tile = new AppButton(QString(), AppButtonVariant::Outline, empty);
    tile->setObjectName(QLatin1String(name));
    tile->setMinimumWidth(280);
    // The text is read at the click, so a tile sends its wording in the current language.
    connect(tile, &QAbstractButton::clicked, this, [this, tile] { suggestion(tile->text()); });
    suggestions_ << tile;
    column->addWidget(tile, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);
  return empty;
}

// Puts the text in the composer in every case where there is a controller, and sends it just when
// the model is configured and no turn runs. Otherwise the text waits in the input for the user.
void AiChatView::suggestion(const QString& text) {
  if (!controller_) return;
  controller_->suggest(text);
  if (!emptyConfigured_ || coordinator_.activeTurn()) return;
  const bool tools = options_.toolsEnabled ? options_.toolsEnabled() : false;
  detach(controller_->send(tools), QStringLiteral("Sending a suggestion"));
}

// The choices are fixed when the menu opens: during a turn the sheet is shown without entries. The
// actions hold a guarded pointer because the page can be destroyed while the sheet is open.
QCoro::Task<void> AiChatView::openMenu() {
  QList<SettingsSheetAction> actions;
  if (!coordinator_.activeTurn()) {
    QPointer<AiChatView> page(this);
    actions << SettingsSheetAction{aiChatText(this, AiChatText::Conversations), [page] {
                                     if (page)
                                       detach(page->openHistory(),
                                              QStringLiteral("Opening the history"));
                                   }};
    actions << SettingsSheetAction{aiChatText(this, AiChatText::ModelSettings), [page] {
                                     if (page && page->options_.onModelSettings)
                                       page->options_.onModelSettings();
                                   }};
  }
  QCoro::Task<void> sheet = showSettingsActionSheet(this, actions);
  co_await std::move(sheet);  // g++ 12: see docs/ARCHITECTURE.md
}

// Lists the stored conversations in a dialog, one row each, with the active one checked. Choosing
// a row switches the conversation and then closes the dialog.
QCoro::Task<void> AiChatView::openHistory() {
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("ai-chat-history"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const bool enabled = !coordinator_.activeTurn();
  const QString active = coordinator_.store().conversationId();
  for (const ConversationSummary& summary : coordinator_.conversations()) {
    auto* row = new QWidget(body);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* check = new ChatThemedIcon(kChatCheck, 16, row);
    check->setObjectName(QStringLiteral("ai-chat-history-check"));
    check->setVisible(summary.id == active);
    line->addWidget(check);
    const QString title = summary.title.isEmpty()
                              ? aiChatText(this, AiChatText::UntitledConversation)
                              : summary.title;
    auto* button = new AppButton(title, AppButtonVariant::Ghost, row);
    button->setObjectName(QStringLiteral("ai-chat-history-") + summary.id);
    button->setCheckable(true);
    button->setChecked(summary.id == active);
    button->setEnabled(enabled);
    // The id is copied for the handler, because summary refers to a loop item that is gone by the
    // time of the click.
    const QString id = summary.id;
    QPointer<AiChatView> page(this);
    connect(button, &QAbstractButton::clicked, button, [page, id, button] {
      if (page) page->coordinator_.selectConversation(id);
      // The button does not know its dialog, so the handler climbs the parents until it meets the
      // overlay and finishes that one. It does so even if the page is gone, which keeps the dialog
      // from staying open.
      for (QWidget* w = button; w; w = w->parentWidget())
        if (auto* overlay = qobject_cast<SettingsOverlay*>(w)) {
          overlay->finish(-1);
          break;
        }
    });
    line->addWidget(button, 1);
    column->addWidget(row);
  }
  QCoro::Task<int> dialog =
      showSettingsFormDialog(this, aiChatText(this, AiChatText::Conversations), body, {});
  co_await std::move(dialog);  // g++ 12: see docs/ARCHITECTURE.md
}

QWidget* showAiChatPage(QWidget* context,
                        const std::function<QWidget*(std::function<void()> close)>& builder) {
  AppNavigator* navigator = AppNavigator::of(context);
  if (!navigator) return nullptr;
  auto* frame = new QWidget;
  frame->setObjectName(QStringLiteral("ai-chat-route"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  QPointer<QWidget> route(frame);
  QPointer<AppNavigator> stack(navigator);
  // The action may be kept and called after the route or the navigator has gone, so both are
  // guarded. The check for the top page prevents a late or repeated call from popping some other
  // route.
  auto close = [route, stack] {
    if (route && stack && stack->top() && stack->top()->page == route) stack->maybePop();
  };
  // The builder runs before the push, so calling close inside it finds another page on top and
  // does nothing. A null result leaves the route with an empty frame.
  if (QWidget* content = builder(close)) layout->addWidget(content);
  navigator->push(frame, QStringLiteral("ai-chat"));
  return frame;
}

}  // namespace cdl::assistant
