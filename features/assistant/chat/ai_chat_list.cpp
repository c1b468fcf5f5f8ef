/*
 * Shows a message store as a scrolling column of frames, each holding the widget the builder made
 * for one part. Store signals add, replace or remove single entries, and a reset rebuilds them
 * all. The scroll bar drives the rest: a value change may request earlier items and updates the
 * back-to-latest button, while a range change first restores a held entry and then announces the
 * new metrics. The builder has to be set before the store, or the first entries stay blank until
 * they are replaced or rebuilt.
 */
#include "features/assistant/chat/ai_chat_list.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "features/assistant/chat/chat_list_adapter.h"
#include "ui/components/app_button.h"
#include "ui/tokens/app_motion.h"

namespace cdl::assistant {

namespace {

constexpr int kChatListMaxWidth = 760;
constexpr int kBackToLatestDistance = 80;
// Serves both as the delay before the button appears and as the length of the scroll to the end.
constexpr int kBackToLatestMs = 250;
constexpr auto kChatArrowDown = AppIcon(0xE042);

// An entry: the part's widget centred at most 760 wide.
QWidget* chatListEntryFrame(const QString& id, QWidget* parent) {
  auto* frame = new QWidget(parent);
  frame->setObjectName(QStringLiteral("ai-chat-entry"));
  frame->setProperty("partId", id);
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  // The two stretches flank the slot at index 1. The widget goes there with stretch 1 and takes
  // the width up to its maximum; the stretches share the rest, so a row 1000 wide leaves 120 on
  // each side.
  row->addStretch(0);
  row->addStretch(0);
  return frame;
}

QWidget* chatListEntryWidget(QWidget* frame) {
  auto* row = static_cast<QHBoxLayout*>(frame->layout());
  // Three items mean stretch, widget, stretch; two mean that the builder rendered nothing.
  return row->count() == 3 ? row->itemAt(1)->widget() : nullptr;
}

void setChatListEntryWidget(QWidget* frame, QWidget* widget) {
  auto* row = static_cast<QHBoxLayout*>(frame->layout());
  if (QWidget* old = chatListEntryWidget(frame)) {
    if (old == widget) return;
    row->removeWidget(old);
    // Deletion waits for the event loop, so a widget can be replaced from within its own signal
    // handler; hiding it keeps it from being seen until then.
    old->hide();
    old->deleteLater();
  }
  if (!widget) return;
  widget->setParent(frame);
  widget->setMaximumWidth(kChatListMaxWidth);
  row->insertWidget(1, widget, 1);
  widget->show();
}

}  // namespace

AiChatList::AiChatList(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("ai-chat-list"));
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("ai-chat-list-content"));
  content_->setAutoFillBackground(false);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(16, 12, 16, 12);
  column_->setSpacing(12);
  column_->addStretch(1);  // entries gather at the bottom while they are few
  setWidget(content_);
  // Repeated because QScrollArea::setWidget turns the background fill on again.
  content_->setAutoFillBackground(false);

  backToLatest_ = new AppButton(kChatArrowDown, QStringLiteral("Back to latest"),
                                AppButtonVariant::Secondary, this);
  backToLatest_->setObjectName(QStringLiteral("ai-chat-back-to-latest"));
  backToLatest_->setButtonHeight(40);
  backToLatest_->hide();
  connect(backToLatest_, &QAbstractButton::clicked, this, &AiChatList::animateToEnd);
  showButton_.setSingleShot(true);
  connect(&showButton_, &QTimer::timeout, this, [this] {
    // Measured again when the delay is over, so the button appears only if the view is still far
    // from the end.
    if (distanceToEnd() > kBackToLatestDistance) {
      backToLatest_->show();
      backToLatest_->raise();
      placeButton();
    }
  });
  toEnd_ = new QVariantAnimation(this);
  toEnd_->setEasingCurve(QEasingCurve::OutCubic);
  connect(toEnd_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { verticalScrollBar()->setValue(value.toInt()); });

  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, &AiChatList::onValueChanged);
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (!heldId_.isEmpty()) {
      // Entries arrived above the one in view: put it back where it was.
      const QString id = heldId_;
      // Cleared before the bar moves, because setValue runs onValueChanged, which may load more
      // entries and then needs to hold a new position.
      heldId_.clear();
      if (QWidget* e = entries_.value(id)) verticalScrollBar()->setValue(e->y() + heldOffset_);
    }
    // Content that grows below the view changes the distance to the end without changing the bar's
    // value.
    updateBackToLatest();
    Q_EMIT metricsChanged();
  });
}

void AiChatList::setStore(ChatMessageStore* store) {
  if (store_) disconnect(store_, nullptr, this, nullptr);
  store_ = store;
  if (store_) {
    connect(store_, &ChatMessageStore::reset, this, &AiChatList::rebuild);
    connect(store_, &ChatMessageStore::inserted, this, &AiChatList::onInserted);
    connect(store_, &ChatMessageStore::replaced, this, &AiChatList::onReplaced);
    connect(store_, &ChatMessageStore::removed, this, &AiChatList::onRemoved);
  }
  rebuild();
}

void AiChatList::setEmptyView(QWidget* view) {
  // Destroying the old view also removes it from the column, which frees index 0.
  delete empty_;
  empty_ = view;
  if (empty_) {
    // Shown alone, it takes the height and centres itself in it.
    column_->insertWidget(0, empty_, 10);
  }
  updateEmpty();
}

void AiChatList::setEarlier(std::function<bool()> hasEarlier, std::function<void()> loadEarlier) {
  hasEarlier_ = std::move(hasEarlier);
  loadEarlier_ = std::move(loadEarlier);
}

void AiChatList::setBackToLatestLabel(const QString& label) {
  backToLatest_->setToolTip(label);
  backToLatest_->setAccessibleName(label);
}

QWidget* AiChatList::partWidget(const QString& id) const {
  QWidget* frame = entries_.value(id);
  return frame ? chatListEntryWidget(frame) : nullptr;
}

QStringList AiChatList::ids() const {
  QStringList out;
  if (store_)
    for (const ChatMessage& message : store_->messages()) out << message.id;
  return out;
}

// The frame is registered before the builder runs, so entry(id) already finds it. The created
// callback comes after the widget is in place but before the caller puts the frame into the
// column.
QWidget* AiChatList::makeEntry(const QString& id) {
  QWidget* frame = chatListEntryFrame(id, content_);
  entries_.insert(id, frame);
  if (builder_) setChatListEntryWidget(frame, builder_(id, nullptr));
  if (created_) created_(id, frame);
  return frame;
}

// The layout holds the empty view (when set) first and the stretch last; entries sit between.
void AiChatList::rebuild() {
  // The held frame is about to go, so its position means nothing for the new entries.
  heldId_.clear();
  for (QWidget* frame : std::as_const(entries_)) {
    column_->removeWidget(frame);
    frame->hide();
    frame->deleteLater();
  }
  entries_.clear();
  const int first = empty_ ? 1 : 0;
  if (store_) {
    int at = first;
    for (const ChatMessage& message : store_->messages())
      column_->insertWidget(at++, makeEntry(message.id));
  }
  updateEmpty();
}

void AiChatList::onInserted(int index) {
  // The store already contains the new message when this runs. An entry added last lies below the
  // view and needs no hold; for others the hold is taken before the new frame exists, so it can't
  // pick the newcomer.
  if (!store_) return;
  const QString id = store_->messages().at(index).id;
  // An entry that arrives above the view must not push the view down.
  if (index < store_->messages().size() - 1) holdFirstVisible();
  // The empty view stays in the column even while hidden and shifts entries by one: index 2 goes
  // to position 3 with it, to 2 without.
  column_->insertWidget((empty_ ? 1 : 0) + index, makeEntry(id));
  updateEmpty();
}

void AiChatList::onReplaced(int index) {
  if (!store_ || !builder_) return;
  const QString id = store_->messages().at(index).id;
  QWidget* frame = entries_.value(id);
  if (!frame) return;
  // The builder gets the current widget and may update it in place; returning the same one leaves
  // the layout alone.
  setChatListEntryWidget(frame, builder_(id, chatListEntryWidget(frame)));
}

void AiChatList::onRemoved(int, const QString& id) {
  QWidget* frame = entries_.take(id);
  if (frame) {
    column_->removeWidget(frame);
    frame->hide();
    frame->deleteLater();
  }
  updateEmpty();
}

void AiChatList::holdFirstVisible() {
  // The first hold wins when several entries arrive before the layout runs, since it has the
  // position the user last saw.
  if (!heldId_.isEmpty()) return;
  const int top = verticalScrollBar()->value();
  for (const ChatMessage& message : store_->messages()) {
    QWidget* frame = entries_.value(message.id);
    if (!frame || frame->y() + frame->height() <= top) continue;
    heldId_ = message.id;
    // With the view at 300 and the frame at 280 this is 20. If 200 pixels arrive above, the frame
    // moves to 480 and the range handler scrolls to 500, so the same content stays in view.
    heldOffset_ = top - frame->y();
    return;
  }
}

void AiChatList::updateEmpty() {
  if (empty_) empty_->setVisible(entries_.isEmpty());
}

bool AiChatList::scrollToMessage(const QString& id, double offset) {
  QWidget* frame = entries_.value(id);
  if (!frame) return false;
  // Lays out pending entries now; otherwise y() could be out of date for one just added. An offset
  // of 12.5 on a frame at 400 then scrolls to 413, within the bar's range.
  content_->layout()->activate();
  verticalScrollBar()->setValue(frame->y() + int(std::lround(offset)));
  return true;
}

int AiChatList::distanceToEnd() const {
  const QScrollBar* bar = verticalScrollBar();
  return bar->maximum() - bar->value();
}

void AiChatList::jumpToEnd() {
  toEnd_->stop();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void AiChatList::animateToEnd() {
  const int duration = AppMotion::duration(kBackToLatestMs);
  if (duration <= 0) {
    jumpToEnd();
    return;
  }
  toEnd_->stop();
  toEnd_->setDuration(duration);
  toEnd_->setStartValue(verticalScrollBar()->value());
  // The target is fixed at the start, so content that grows during the animation does not move it.
  toEnd_->setEndValue(verticalScrollBar()->maximum());
  toEnd_->start();
}

// True only while the bar's handle is held down; turning the wheel does not count.
bool AiChatList::userScrolling() const { return verticalScrollBar()->isSliderDown(); }

void AiChatList::onValueChanged() {
  const QScrollBar* bar = verticalScrollBar();
  // The check for a positive maximum avoids a division by zero when everything fits. With a
  // maximum of 5000, positions up to 50 ask for earlier items. The loading flag stops value
  // changes raised inside loadEarlier_ from asking again.
  if (!loading_ && bar->maximum() > 0 && double(bar->value()) / bar->maximum() <= 0.01 &&
      hasEarlier_ && loadEarlier_ && hasEarlier_()) {
    loading_ = true;
    loadEarlier_();
    loading_ = false;
  }
  updateBackToLatest();
  Q_EMIT scrolled();
}

void AiChatList::updateBackToLatest() {
  if (distanceToEnd() > kBackToLatestDistance) {
    // A running timer is not restarted, so continued scrolling does not postpone the button. At
    // exactly 80 pixels the other branch hides it.
    if (!backToLatest_->isVisible() && !showButton_.isActive())
      showButton_.start(AppMotion::duration(kBackToLatestMs));
  } else {
    showButton_.stop();
    backToLatest_->hide();
  }
}

void AiChatList::placeButton() {
  const QSize size = backToLatest_->sizeHint();
  // In a list 400 wide, a button 40 wide starts at 180.
  backToLatest_->setGeometry((width() - size.width()) / 2, height() - size.height() - 12,
                             size.width(), size.height());
}

void AiChatList::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  placeButton();
}

}  // namespace cdl::assistant
