#pragma once

#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QTimer>
#include <functional>

class QVBoxLayout;
class QVariantAnimation;

namespace cdl {
class AppButton;
}

namespace cdl::assistant {

class ChatMessageStore;

// The chat list: a scroll area of entry widgets keyed by part id, in the order of a message
// store that it follows (replace all, insert at, replace one, remove), with an empty view, a
// back-to-latest button past 80 pixels from the end and a request for earlier items when the
// view comes within 1 % of the extent's top.
class AiChatList : public QScrollArea {
  Q_OBJECT
 public:
  // Makes or updates the widget of a part: existing is the entry's current widget (null for a
  // new entry); returning it keeps it, another widget replaces it, null renders nothing.
  using Builder = std::function<QWidget*(const QString& id, QWidget* existing)>;

  explicit AiChatList(QWidget* parent = nullptr);
  void setBuilder(Builder builder) { builder_ = std::move(builder); }
  void setStore(ChatMessageStore* store);
  // Shown while the store is empty; owned by the list.
  void setEmptyView(QWidget* view);
  QWidget* emptyView() const { return empty_; }
  void setEarlier(std::function<bool()> hasEarlier, std::function<void()> loadEarlier);
  // Called for every entry the list creates.
  void setOnEntryCreated(std::function<void(const QString& id, QWidget* entry)> created) {
    created_ = std::move(created);
  }
  void setBackToLatestLabel(const QString& label);

  QWidget* entry(const QString& id) const { return entries_.value(id); }
  // The widget the builder made for the part, or null.
  QWidget* partWidget(const QString& id) const;
  QStringList ids() const;
  AppButton* backToLatest() const { return backToLatest_; }
  // Places the part so that its top lies offset pixels above the viewport's top.
  bool scrollToMessage(const QString& id, double offset);
  // The maximum extent minus the position.
  int distanceToEnd() const;
  void jumpToEnd();
  // The scroll-to-end animation of the back-to-latest button.
  void animateToEnd();
  bool userScrolling() const;

 Q_SIGNALS:
  void scrolled();
  void metricsChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* makeEntry(const QString& id);
  void rebuild();
  void onInserted(int index);
  void onReplaced(int index);
  void onRemoved(int index, const QString& id);
  void updateEmpty();
  void onValueChanged();
  void updateBackToLatest();
  void placeButton();
  // Keeps the first visible entry where it is while entries arrive above it.
  void holdFirstVisible();

  QPointer<ChatMessageStore> store_;
  Builder builder_;
  std::function<bool()> hasEarlier_;
  std::function<void()> loadEarlier_;
  std::function<void(const QString&, QWidget*)> created_;
  QWidget* content_;
  QVBoxLayout* column_;
  QWidget* empty_ = nullptr;
  QHash<QString, QWidget*> entries_;
  AppButton* backToLatest_;
  QTimer showButton_;
  QVariantAnimation* toEnd_;
  QString heldId_;
  int heldOffset_ = 0;
  bool loading_ = false;
};

}  // namespace cdl::assistant
