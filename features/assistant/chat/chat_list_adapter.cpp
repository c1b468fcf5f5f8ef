/*
 * Flattens the coordinator's turns into a list of chat parts and mirrors that list in a message
 * store, whose signals report each change. A change in the coordinator runs synchronise, which
 * projects all parts again and applies only the differences to the store. Between such changes the
 * smoother's frames run revealStep, which lengthens the texts still being revealed. The two paths
 * share parts_, index_, messages_ and reveals_, where reveals_ holds the full text of each
 * unfinished reveal. Disposing stops both paths.
 */
#include "features/assistant/chat/chat_list_adapter.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>

#include "capabilities/assistant/conversation_coordinator.h"
#include "data/assistant/assistant_store.h"

namespace cdl::assistant {

namespace {

// A text longer than this, first seen live, is shown whole: opening a page in the middle of a
// long answer does not replay it.
constexpr qsizetype kRevealWholeAbove = 200;
constexpr double kMinimumRate = 45;       // characters a second
constexpr double kCatchUpSeconds = 0.22;  // the backlog's catch-up time

// Counts from the first call, so only differences between two readings mean anything.
qint64 chatMonotonicMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return clock.elapsed();
}

// Parsing without exceptions marks bad input as discarded. Such input and any value that is not an
// object become an empty object, so callers can look up keys without a check, and a result without
// a status ends up as failed.
OrderedJson chatResultObject(const QString& text) {
  OrderedJson value = OrderedJson::parse(text.toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return OrderedJson::object();
  return value;
}

}  // namespace

TimerFrameTicker::TimerFrameTicker() {
  // 16 ms is about 60 frames a second.
  timer_.setInterval(16);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onFrame_) onFrame_(std::chrono::microseconds(clock_.nsecsElapsed() / 1000));
  });
}

void TimerFrameTicker::start(OnFrame onFrame) {
  onFrame_ = std::move(onFrame);
  // Restarting the clock makes the elapsed time begin at zero again, which matches ensureTicking
  // setting lastElapsed_ to zero.
  clock_.start();
  timer_.start();
}

StreamTextSmoother::StreamTextSmoother(std::function<void()> onReveal, MakeTicker makeTicker)
    : onReveal_(std::move(onReveal)), makeTicker_(std::move(makeTicker)) {}

StreamTextSmoother::~StreamTextSmoother() = default;

QString StreamTextSmoother::view(const QString& key, const QString& text, bool live) {
  auto position = positions_.find(key);
  if (position == positions_.end()) {
    // Text first seen after it was finished gets no position and is returned whole, so stored
    // history is not typed out again.
    if (!live || disposed_) return text;
    position = positions_.insert(key, text.size() > kRevealWholeAbove ? double(text.size()) : 0.0);
  }
  // The target follows the text on each call, so a reveal under way simply goes on towards the
  // longer end.
  targets_.insert(key, text.size());
  qsizetype shown = qsizetype(std::floor(*position));
  if (shown < text.size()) {
    // Asking for text that is not fully shown is what starts the frames; no caller has to start
    // them.
    ensureTicking();
    // A surrogate pair is shown whole or not at all.
    if (shown > 0 && text.at(shown - 1).isHighSurrogate()) ++shown;
    return text.left(shown);
  }
  // Finished text that is fully shown no longer needs an entry; later calls with live false return
  // it whole.
  if (!live) {
    positions_.remove(key);
    targets_.remove(key);
  }
  return text;
}

// Ask this after view for the same key, since view creates the position and sets the target that
// are compared here. An unknown key counts as finished.
bool StreamTextSmoother::revealing(const QString& key) const {
  auto position = positions_.find(key);
  auto target = targets_.find(key);
  if (position == positions_.end() || target == targets_.end()) return false;
  return qsizetype(std::floor(*position)) < *target;
}

std::optional<double> StreamTextSmoother::position(const QString& key) const {
  auto found = positions_.find(key);
  if (found == positions_.end()) return std::nullopt;
  return *found;
}

void StreamTextSmoother::ensureTicking() {
  if (disposed_) return;
  // The ticker is made on first need, with the timer as the default when no factory was given.
  if (!ticker_) ticker_ = makeTicker_ ? makeTicker_() : std::make_unique<TimerFrameTicker>();
  // A running ticker is left alone: a second start would set its clock back to zero in the middle
  // of a reveal.
  if (ticker_->running()) return;
  lastElapsed_ = std::chrono::microseconds(0);
  ticker_->start([this](std::chrono::microseconds elapsed) { tick(elapsed); });
}

void StreamTextSmoother::tick(std::chrono::microseconds elapsed) {
  const double dt = double((elapsed - lastElapsed_).count()) / 1'000'000.0;
  lastElapsed_ = elapsed;
  bool changed = false;
  bool active = false;
  for (auto it = positions_.begin(); it != positions_.end(); ++it) {
    auto target = targets_.find(it.key());
    if (target == targets_.end()) continue;
    const double behind = double(*target) - *it;
    if (behind <= 0) continue;
    // The speed grows with the backlog: 110 characters behind gives 110 / 0.22 = 500 a second.
    // Below 9.9 characters the minimum of 45 takes over, so the end is reached rather than
    // approached ever more slowly.
    const double rate = std::max(kMinimumRate, behind / kCatchUpSeconds);
    const double next = std::min(double(*target), *it + dt * rate);
    // At 45 characters a second a 16 ms frame moves 0.72 of a character, so a frame may cross no
    // whole character and then needs no update.
    if (std::floor(next) != std::floor(*it)) changed = true;
    if (next < double(*target)) active = true;
    *it = next;
  }
  // Stopping comes before the callback, because the callback may call view and start the ticker
  // again; a stop afterwards would undo that.
  if (!active && ticker_) ticker_->stop();
  // Runs after the loop, since view may remove entries from positions_ while the loop would still
  // be iterating over them.
  if (changed && onReveal_) onReveal_();
}

void StreamTextSmoother::reset() {
  positions_.clear();
  targets_.clear();
  if (ticker_) ticker_->stop();
}

void StreamTextSmoother::dispose() {
  // From here on ensureTicking does nothing, so a late call to view cannot create a new ticker.
  disposed_ = true;
  if (ticker_) ticker_->stop();
  ticker_.reset();
}

int ChatMessageStore::indexOf(const QString& id) const {
  for (int i = 0; i < messages_.size(); ++i)
    if (messages_[i].id == id) return i;
  return -1;
}

void ChatMessageStore::replaceAll(const QList<ChatMessage>& messages) {
  messages_ = messages;
  Q_EMIT reset();
}

void ChatMessageStore::insert(int index, const ChatMessage& message) {
  // An index outside the list is moved to the nearest end: 9 in a list of three appends at 3.
  index = std::clamp(index, 0, int(messages_.size()));
  messages_.insert(index, message);
  Q_EMIT inserted(index);
}

// Only the id of old is used for the lookup. An unknown id is ignored without a signal; otherwise
// the message keeps its place.
void ChatMessageStore::replace(const ChatMessage& old, const ChatMessage& message) {
  const int index = indexOf(old.id);
  if (index < 0) return;
  messages_[index] = message;
  Q_EMIT replaced(index);
}

void ChatMessageStore::remove(const QString& id) {
  const int index = indexOf(id);
  if (index < 0) return;
  messages_.removeAt(index);
  // The list has already changed when the signal goes out, so the id is sent along for receivers
  // that can no longer look it up.
  Q_EMIT removed(index, id);
}

ChatMessage chatMessageOf(const AiChatPart& part) {
  // synchronise compares these values to decide whether a message must be replaced, so the
  // revision has to change whenever the displayed part does.
  return {part.id, part.mine ? QStringLiteral("user") : QStringLiteral("assistant"),
          part.revision()};
}

ChatListAdapter::ChatListAdapter(ConversationCoordinator& coordinator, ChatListOptions options,
                                 QObject* parent)
    : QObject(parent),
      coordinator_(coordinator),
      chat_(options.store ? std::move(options.store) : std::make_unique<ChatMessageStore>()),
      nowMs_(options.nowMs ? std::move(options.nowMs) : chatMonotonicMs),
      smoother_([this] { revealStep(); }, std::move(options.ticker)) {
  // The first run fills the store at once instead of waiting for the coordinator's next change.
  synchronise();
  connect(&coordinator_, &ConversationCoordinator::changed, this, &ChatListAdapter::synchronise);
}

ChatListAdapter::~ChatListAdapter() { dispose(); }

const AiChatPart* ChatListAdapter::part(const QString& id) const {
  auto found = index_.find(id);
  // Points into parts_, so do not keep it past the next synchronise, which replaces that list.
  return found == index_.end() ? nullptr : &parts_[*found];
}

// Records each moment only once, so the duration stays fixed after the first call with ended set:
// a start at 1,000 and an end at 4,500 give 3,500 ms. The result is empty while the thought is
// running, and also for stored reasoning whose start was never seen.
std::optional<std::chrono::milliseconds> ChatListAdapter::thoughtFor(const QString& id, bool ended,
                                                                     bool start) {
  if (start && !thoughtStarted_.contains(id)) thoughtStarted_.insert(id, nowMs_());
  auto started = thoughtStarted_.find(id);
  if (started == thoughtStarted_.end()) return std::nullopt;
  if (ended && !thoughtEnded_.contains(id)) thoughtEnded_.insert(id, nowMs_());
  auto endedAt = thoughtEnded_.find(id);
  if (endedAt == thoughtEnded_.end()) return std::nullopt;
  return std::chrono::milliseconds(*endedAt - *started);
}

// Builds the parts turn by turn: stored messages first, then the partial reasoning and text of the
// current response, then the activity line and the error. The ids must stay the same from run to
// run, because the smoother, the thought times and the store all find their entries by them.
QList<AiChatPart> ChatListAdapter::project() {
  QList<AiChatPart> out;
  const ConversationTurn* active = coordinator_.activeTurn();
  const PendingConfirmation* pending = coordinator_.pendingConfirmation();
  for (const auto& held : coordinator_.turns()) {
    const ConversationTurn& turn = *held;
    const bool isActive = active == held.get();
    const auto& messages = turn.messages;
    for (qsizetype m = 0; m < messages.size(); ++m) {
      const ModelMessage& message = messages[m];
      QHash<QString, const ModelMessage*> results;
      // Results of a message's calls are the tool messages directly after it; the first message
      // with another role ends the search.
      for (qsizetype r = m + 1; r < messages.size() && messages[r].role == QLatin1String("tool");
           ++r)
        if (messages[r].callId) results.insert(*messages[r].callId, &messages[r]);
      const bool user = message.role == QLatin1String("user");
      // Tool messages get no part of their own, as their content is shown in the part of the call
      // they answer.
      if (!user && message.role != QLatin1String("assistant")) continue;
      // Without a message id, the turn id and the position make one, such as t1:message:0.
      const QString id =
          message.id.value_or(turn.id + QStringLiteral(":message:") + QString::number(m));
      if (!message.reasoning.isEmpty()) {
        AiChatPart part;
        part.id = id + QStringLiteral(":reasoning");
        part.turn = turn;
        part.kind = AiPartKind::reasoning;
        part.text = smoother_.view(part.id, message.reasoning, false);
        part.duration = thoughtFor(part.id, true, false);
        // A message may be stored before its text is fully shown. Keeping the full text lets
        // revealStep finish it without another change in the coordinator.
        if (smoother_.revealing(part.id)) reveals_.insert(part.id, {false, message.reasoning});
        out.push_back(std::move(part));
      }
      if (!message.text.isEmpty()) {
        AiChatPart part;
        part.id = id;
        part.turn = turn;
        part.kind = AiPartKind::text;
        part.mine = user;
        if (user) {
          part.text = message.text;
        } else {
          part.text = smoother_.view(id, message.text, false);
          part.live = smoother_.revealing(id);
          if (part.live) reveals_.insert(id, {false, message.text});
        }
        out.push_back(std::move(part));
      }
      for (const ModelToolCall& call : message.calls) {
        AiChatPart part;
        part.id = id + QStringLiteral(":execution:") + call.id;
        part.turn = turn;
        part.kind = AiPartKind::tool;
        part.toolName = call.name;
        part.arguments = call.arguments;
        const ModelMessage* result = results.value(call.id, nullptr);
        // The pending confirmation names a part by the id built above, so its format must match on
        // both sides.
        const bool waits = pending && pending->executionId == part.id && pending->turnId == turn.id;
        // A result outranks the other states, so an answered call is not shown as waiting or
        // running.
        if (result) {
          const OrderedJson object = chatResultObject(result->text);
          const auto status = object.find("status");
          const std::string statusText =
              status != object.end() && status->is_string() ? status->get<std::string>() : "";
          // A missing, unreadable or unknown status counts as failed.
          part.phase = statusText == "success"     ? AiToolPhase::success
                       : statusText == "cancelled" ? AiToolPhase::cancelled
                                                   : AiToolPhase::failed;
          const auto code = object.find("error_code");
          if (code != object.end() && code->is_string())
            part.text = QString::fromStdString(code->get<std::string>());
          const auto data = object.find("data");
          if (data != object.end() && data->is_object()) part.data = *data;
          part.output = result->text;
        } else if (waits) {
          part.phase = AiToolPhase::waiting;
        } else if (isActive) {
          part.phase = turn.executionId == part.id ? AiToolPhase::running : AiToolPhase::preparing;
        } else {
          // A call without a result in a turn that is no longer active cannot finish, so it shows
          // as cancelled.
          part.phase = AiToolPhase::cancelled;
        }
        if (part.phase == AiToolPhase::running) part.progress = turn.toolProgress;
        if (waits) part.confirmation = *pending;
        out.push_back(std::move(part));
      }
    }
    const QString response = turn.responseId.value_or(turn.id + QStringLiteral(":response:") +
                                                      QString::number(turn.step));
    if (!turn.partialReasoning.isEmpty()) {
      // Reasoning counts as over once answer text or a tool preview has arrived, which also fixes
      // its duration.
      const bool ended = !turn.partialText.isEmpty() || turn.toolPreview.has_value();
      AiChatPart part;
      part.id = response + QStringLiteral(":reasoning");
      part.turn = turn;
      part.kind = AiPartKind::reasoning;
      part.text = smoother_.view(part.id, turn.partialReasoning, !ended);
      part.live = !ended;
      part.duration = thoughtFor(part.id, ended, true);
      if (smoother_.revealing(part.id)) reveals_.insert(part.id, {!ended, turn.partialReasoning});
      out.push_back(std::move(part));
    }
    if (!turn.partialText.isEmpty()) {
      AiChatPart part;
      part.id = response;
      part.turn = turn;
      part.kind = AiPartKind::text;
      part.text = smoother_.view(response, turn.partialText, true);
      part.live = true;
      if (smoother_.revealing(response)) reveals_.insert(response, {true, turn.partialText});
      out.push_back(std::move(part));
    }
    if (isActive && turn.activity) {
      AiChatPart part;
      part.id = turn.id + QStringLiteral(":activity");
      part.turn = turn;
      part.kind = AiPartKind::activity;
      part.text = *turn.activity;
      const bool namesTool =
          *turn.activity == QLatin1String("tool") || *turn.activity == QLatin1String("confirm");
      // While a tool runs or waits for consent its own name is shown; otherwise the name comes
      // from the call still being prepared, if there is one.
      part.toolName = namesTool ? turn.toolName : turn.toolPreview;
      part.data = OrderedJson{{"step", turn.step}};
      out.push_back(std::move(part));
    }
    if (turn.error || turn.status == QLatin1String("interrupted")) {
      AiChatPart part;
      part.id = turn.id + QStringLiteral(":error");
      part.turn = turn;
      part.kind = AiPartKind::error;
      // An interrupted turn without an error text still gets a part, with the word "interrupted"
      // as its text.
      part.text = turn.error.value_or(QStringLiteral("interrupted"));
      out.push_back(std::move(part));
    }
  }
  return out;
}

void ChatListAdapter::synchronise() {
  if (disposed_) return;
  const QString conversation = coordinator_.store().conversationId();
  const bool same = conversationId_ && *conversationId_ == conversation;
  // Must come before project, so that reveal positions of the previous conversation are not
  // applied to the new one.
  if (!same) smoother_.reset();
  reveals_.clear();
  parts_ = project();
  index_.clear();
  QList<ChatMessage> messages;
  messages.reserve(parts_.size());
  for (int i = 0; i < parts_.size(); ++i) {
    index_.insert(parts_[i].id, i);
    messages.push_back(chatMessageOf(parts_[i]));
  }
  if (same) {
    // A copy is walked because remove changes the store's own list.
    const QList<ChatMessage> current = chat_->messages();
    for (const ChatMessage& old : current)
      if (!index_.contains(old.id)) chat_->remove(old.id);
    // Stale messages are gone by now, so the places before i are already filled and i is the right
    // insert position: with a and c in the store and a, b, c wanted, b goes in at 1.
    for (int i = 0; i < messages.size(); ++i) {
      auto found = messages_.find(messages[i].id);
      if (found == messages_.end())
        chat_->insert(i, messages[i]);
      else if (!(*found == messages[i]))
        chat_->replace(*found, messages[i]);
    }
  } else {
    conversationId_ = conversation;
    chat_->replaceAll(messages);
  }
  // Renewed only after the comparison above, which needs the values of the previous run.
  messages_.clear();
  for (const ChatMessage& message : messages) messages_.insert(message.id, message);
  bump();
}

void ChatListAdapter::revealStep() {
  if (disposed_) return;
  // A copy is walked because finished entries are removed from reveals_ inside the loop.
  const QHash<QString, Reveal> snapshot = reveals_;
  bool changed = false;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    auto at = index_.find(it.key());
    if (at == index_.end()) continue;
    const AiChatPart& part = parts_[*at];
    const QString shown = smoother_.view(it.key(), it->text, it->live);
    // Reasoning keeps the flag that project set, while text stays live until its reveal has caught
    // up, even if the message itself is finished.
    const bool live = part.kind == AiPartKind::reasoning
                          ? part.live
                          : (it->live || smoother_.revealing(it.key()));
    if (shown != part.text || live != part.live) {
      // Only these fields are carried over. A field that project later sets on text or reasoning
      // parts must be copied here too, or the next step of the reveal drops it.
      AiChatPart next;
      next.id = part.id;
      next.turn = part.turn;
      next.kind = part.kind;
      next.duration = part.duration;
      next.text = shown;
      next.live = live;
      parts_[*at] = next;
      const ChatMessage message = chatMessageOf(next);
      auto old = messages_.find(next.id);
      if (old != messages_.end()) chat_->replace(*old, message);
      // Kept in step with the store, so the next synchronise compares against what was really
      // written last.
      messages_.insert(next.id, message);
      changed = true;
    }
    if (!smoother_.revealing(it.key())) reveals_.remove(it.key());
  }
  if (changed) bump();
}

void ChatListAdapter::bump() {
  // The count goes up after every synchronise, even one without differences, but after a reveal
  // step only if a part changed.
  ++pulse_;
  Q_EMIT pulsed(pulse_);
}

void ChatListAdapter::dispose() {
  // May be called more than once: the destructor calls it again after an explicit dispose.
  if (disposed_) return;
  disposed_ = true;
  disconnect(&coordinator_, nullptr, this, nullptr);
  smoother_.dispose();
}

}  // namespace cdl::assistant
