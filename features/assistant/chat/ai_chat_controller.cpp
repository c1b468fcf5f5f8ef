/*
 * Keeps the state of the chat page between the composer, the voice input and the conversation
 * coordinator. Edits flow from the input into the stored draft; coordinator changes flow back as
 * changed(), but only when the presentation tuple differs. savedDraft_ breaks the loop between the
 * two, as a text equal to it is not saved again. send() can outlive the controller, and dispose()
 * cuts all three signal sources.
 */
#include "features/assistant/chat/ai_chat_controller.h"

#include <QPointer>
#include <algorithm>

#include "capabilities/assistant/conversation_coordinator.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/assistant/assistant_store.h"

namespace cdl::assistant {

void AiChatInput::setText(const QString& text) {
  setValue(text, int(text.size()), int(text.size()));
}

void AiChatInput::setSelection(int start, int end) { setValue(text_, start, end); }

void AiChatInput::setComposing(int start, int end) {
  if (start == composingStart_ && end == composingEnd_) return;
  composingStart_ = start;
  composingEnd_ = end;
  Q_EMIT changed();
}

// Both ends are clamped to the text, so position 5 in "abc" becomes 3. The signal goes out only on
// a real change, after all fields are set.
void AiChatInput::setValue(const QString& text, int selectionStart, int selectionEnd) {
  const int size = int(text.size());
  selectionStart = std::clamp(selectionStart, 0, size);
  selectionEnd = std::clamp(selectionEnd, 0, size);
  if (text == text_ && selectionStart == selectionStart_ && selectionEnd == selectionEnd_) return;
  // A composing range belongs to the text it was set for; -1 marks that there is none. The
  // comparison needs the old text, so it precedes the assignment.
  if (text != text_) composingStart_ = composingEnd_ = -1;
  text_ = text;
  selectionStart_ = selectionStart;
  selectionEnd_ = selectionEnd;
  Q_EMIT changed();
}

AiChatController::AiChatController(ConversationCoordinator& coordinator, VoiceFactory voice,
                                   QObject* parent)
    : QObject(parent), coordinator_(coordinator), input_(std::make_unique<AiChatInput>()) {
  // The voice input gets a function instead of an id, so it can ask for the conversation that is
  // active at that moment.
  auto scope = [this] { return activeConversation(); };
  voice_ = voice ? voice(scope, *input_) : std::make_unique<UnsupportedVoiceInput>();
  connect(voice_.get(), &ChatVoiceInput::changed, this, &AiChatController::changed);
  conversationId_ = activeConversation();
  presentation_ = presentation();
  // The draft goes in before the input is listened to, so loading it writes nothing back.
  savedDraft_ = coordinator_.store().draft();
  input_->setText(savedDraft_);
  connect(input_.get(), &AiChatInput::changed, this, &AiChatController::inputChanged);
  connect(&coordinator_, &ConversationCoordinator::changed, this,
          &AiChatController::coordinatorChanged);
}

AiChatController::~AiChatController() { dispose(); }

QString AiChatController::activeConversation() const {
  return coordinator_.store().conversationId();
}

AiChatController::Presentation AiChatController::presentation() const {
  return {activeConversation(), coordinator_.activeTurn() != nullptr, coordinator_.configured(),
          coordinator_.turns().size()};
}

void AiChatController::inputChanged() {
  // Only the text is stored; a moved caret leaves the draft as it was.
  if (input_->text() == savedDraft_) return;
  savedDraft_ = input_->text();
  coordinator_.saveDraft(savedDraft_);
}

void AiChatController::coordinatorChanged() {
  if (disposed_) return;
  const Presentation next = presentation();
  if (next == presentation_) return;
  presentation_ = next;
  const QString conversation = std::get<0>(next);
  // The tuple also changes with the active turn, the configuration or the number of turns; only a
  // new conversation may replace the composer's text.
  if (conversation != conversationId_) {
    detach(voice_->cancel(), QStringLiteral("Cancelling the dictation of another conversation"));
    conversationId_ = conversation;
    const QString draft = coordinator_.store().draft();
    // The new conversation's draft is already stored: nothing to write back.
    savedDraft_ = draft;
    input_->setText(draft);
    sendError_.reset();
  }
  Q_EMIT changed();
}

QCoro::Task<void> AiChatController::send(bool tools) {
  // The controller may be destroyed while the send is awaited. The guard and the text are locals,
  // so they survive in the coroutine.
  QPointer<AiChatController> self(this);
  const QString text = input_->text();
  if (disposed_ || text.trimmed().isEmpty()) co_return;
  if (coordinator_.activeTurn() || voice_->state() != VoiceInputState::idle) co_return;
  // A QCoro task runs at once up to its first suspension, so activeTurn() below already tells
  // whether a turn began. Awaiting here instead would leave the composer filled until the end.
  QCoro::Task<void> sending = coordinator_.send(text, tools);
  const bool started = coordinator_.activeTurn() != nullptr;
  if (started) {
    // This also stores an empty draft, through inputChanged().
    input_->setText(QString());
    sendError_.reset();
    Q_EMIT changed();
  }
  QString failure;
  try {
    co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  // self is tested first, because reading disposed_ of a destroyed controller would be invalid.
  if (!self || failure.isEmpty() || disposed_) co_return;
  qCInfo(logCategory("assistant")) << "The message was not sent:" << failure;
  // A text typed since the send stays; an empty composer gets the sent text back.
  if (input_->text().isEmpty()) input_->setText(text);
  sendError_ = QStringLiteral("sendFailed");
  Q_EMIT changed();
}

void AiChatController::suggest(const QString& text) {
  input_->setText(text);
  Q_EMIT changed();
}

// For conversation "c1" the anchor is kept under "c1:home" and "c1:latest". Those entries stay
// until overwritten, while the handoff can be taken once.
void AiChatController::saveAnchor(const AiChatAnchor& anchor) {
  const QString home = conversationId_ + QStringLiteral(":home");
  anchors_.insert(home, anchor);
  anchors_.insert(conversationId_ + QStringLiteral(":latest"), anchor);
  // The next page that shows this conversation opens where this one was.
  handoffs_.insert(home, anchor);
}

std::optional<AiChatAnchor> AiChatController::takeHandoff() {
  const QString home = conversationId_ + QStringLiteral(":home");
  auto found = handoffs_.find(home);
  if (found == handoffs_.end()) return std::nullopt;
  // Copied before erase() makes the iterator invalid.
  AiChatAnchor anchor = *found;
  handoffs_.erase(found);
  return anchor;
}

std::optional<AiChatAnchor> AiChatController::anchor(const QString& key) const {
  auto found = anchors_.find(key);
  if (found == anchors_.end()) return std::nullopt;
  return *found;
}

void AiChatController::notify() {
  if (!disposed_) Q_EMIT changed();
}

// The destructor calls this too, so a second call must do nothing. Signals are cut before the
// voice input is disposed, so what it emits while closing is not passed on.
void AiChatController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(&coordinator_, nullptr, this, nullptr);
  disconnect(input_.get(), nullptr, this, nullptr);
  disconnect(voice_.get(), nullptr, this, nullptr);
  voice_->dispose();
}

}  // namespace cdl::assistant
