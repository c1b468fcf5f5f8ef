#pragma once

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/chat/chat_list_adapter.h"

namespace cdl {
class AppButton;
class AppText;
}  // namespace cdl

namespace cdl::assistant {

class AiActivityPulse;
class AiChatList;
class AiChatView;
class ExternalFileTransferPort;
class AiComposer;

struct AiChatViewOptions {
  ConversationCoordinator* coordinator = nullptr;  // required
  AiChatController* controller = nullptr;  // the shared one; the page makes its own when null
  std::function<bool()> toolsEnabled;
  std::function<void()> onModelSettings;
  // Opens media chosen on a tool card; throws when it cannot be opened.
  std::function<QCoro::Task<void>(OrderedJson row)> onOpenMedia;
  ExternalFileTransferPort* transfers =
      nullptr;  // the tool cards' transfer lines; none: stored data
  // The titles of tools the labels do not know (external services' tools); see AiToolCardInputs.
  std::function<std::optional<QString>(const QString& tool)> toolTitle;
  // Keeps the media task outputs that tool cards show from eviction; see AiToolCardInputs.
  std::function<std::function<void()>(const QString& taskId)> holdTaskOutput;
  std::function<void()> onBack;  // the full-screen page's close action; none when embedded
  bool standalone = false;       // shows the assistant icon in the empty state
  // The view of a text, reasoning, tool or activity part; existing is the entry's current widget
  // (update and return it, or return a new one). The chat's message views and tool cards when none.
  std::function<QWidget*(const AiChatPart&, QWidget* existing, AiChatView& page)> partView;
  // The title of an error part from its failure code; aiFailureMessage when none.
  std::function<QString(const QWidget* context, const QString& code)> failureText;
  ChatListOptions adapter;
};

// The assistant's chat page: header, chat list with its empty state, composer. Follows the newest
// content while the user is at the end, reports scroll anchors to the controller and opens where
// the last page that showed the conversation was.
class AiChatView : public QWidget {
  Q_OBJECT
 public:
  explicit AiChatView(AiChatViewOptions options, QWidget* parent = nullptr);
  ~AiChatView() override;

  AiChatController& controller() const { return *controller_; }
  ChatListAdapter& adapter() const { return *adapter_; }
  AiChatList* list() const { return list_; }
  AiComposer* composer() const { return composer_; }
  bool pinned() const { return pinned_; }
  bool restoring() const { return restoring_; }
  // How many times the entry of a part played its entrance.
  int entrances(const QString& id) const { return entrances_.value(id); }

  // Plain views: the part's text in a label.
  static QWidget* plainPartView(const AiChatPart& part, QWidget* existing);
  // The chat's own views of a part: message, reasoning block, tool card, activity row.
  QWidget* messagePartView(const AiChatPart& part, QWidget* existing);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void retranslate();
  void restoreStep();
  void restoreAttempt(AiChatAnchor anchor, int attempts);
  void scrollStep();
  void pinStep();
  void turnStep();
  void saveAnchor();
  void afterFrame(std::function<void()> work);
  QWidget* buildPart(const QString& id, QWidget* existing);
  QWidget* errorView(const AiChatPart& part);
  void entryCreated(const QString& id, QWidget* entry);
  QWidget* makeEmptyState();
  void suggestion(const QString& text);
  QCoro::Task<void> openMenu();
  QCoro::Task<void> openHistory();
  void updateRetries();

  AiChatViewOptions options_;
  ConversationCoordinator& coordinator_;
  std::unique_ptr<AiChatController> ownController_;
  QPointer<AiChatController> controller_;  // a shared one may go first at shutdown
  std::unique_ptr<ChatListAdapter> adapter_;
  AiActivityPulse* activityPulse_;
  AppText* title_;
  AppButton* newConversation_;
  AppButton* more_;
  AppButton* close_ = nullptr;
  AiChatList* list_;
  AiComposer* composer_;
  AppText* emptyHeadline_ = nullptr;
  QList<AppButton*> suggestions_;
  bool pinned_ = true;
  bool restoring_ = false;
  bool anchorPending_ = false;
  bool pinPending_ = false;
  bool emptyConfigured_ = false;
  std::optional<QString> restoredConversation_;
  std::optional<AiChatAnchor> handoff_;
  QSet<QString> seen_;
  QHash<QString, int> entrances_;
  QString lastTurn_;
};

// Pushes the full-screen chat page, route "ai-chat", onto the navigator above context. The
// builder gets the route's close action, which pops the route when it is on top. Returns the
// route's page, or null without a navigator.
QWidget* showAiChatPage(QWidget* context,
                        const std::function<QWidget*(std::function<void()> close)>& builder);

}  // namespace cdl::assistant
