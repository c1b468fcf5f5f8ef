#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>

#include "core/util/json.h"
#include "features/assistant/chat/ai_chat_part.h"
#include "ui/theme/app_theme.h"

class QVBoxLayout;

namespace cdl {
class AppButton;
}

namespace cdl::assistant {

class AiDisclosure;
class ExternalFileTransferPort;

struct AiToolCardInputs {
  ConversationCoordinator* coordinator = nullptr;  // decisions and the tool registry
  // The background file transfers; none: every task shows its stored data.
  ExternalFileTransferPort* transfers = nullptr;
  // Opens one media row; completes when it opened or the user backed out, throws when it cannot
  // be opened. None: every Play fails as an action no longer available.
  std::function<QCoro::Task<void>(OrderedJson row)> openMedia;
  // The title of a tool the labels do not know, as its owner names it (an external service's
  // tool under the service's name); none or nothing: the tool's own name made readable.
  std::function<std::optional<QString>(const QString& tool)> toolTitle;
  // Keeps the output of the media task a card shows from eviction; returns the release, called
  // when the card goes. None: nothing is held.
  std::function<std::function<void()>(const QString& taskId)> holdTaskOutput;
};

// The chat's view of one tool call: a collapsible header with the call's phase, a summary of
// what it produced, its masked input and output, and Approve and Cancel while it waits.
class AiToolExecutionCard : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  static constexpr int kMaxRows = 20;
  static constexpr qsizetype kOutputCut = 10000;

  AiToolExecutionCard(AiChatPart part, AiToolCardInputs inputs, QWidget* parent = nullptr);
  ~AiToolExecutionCard() override;
  // A new revision of the same call; busy and show-all stay as they are.
  void setPart(AiChatPart part);
  const AiChatPart& part() const { return part_; }
  bool busy() const { return busy_; }
  bool showFullOutput() const { return showFullOutput_; }
  AiDisclosure* disclosure() const { return disclosure_; }
  void applyTheme(const AppTheme& theme) override;

  // The card's title: the tool's readable title, "Tool result" without a name.
  static QString title(const QWidget* context, const AiChatPart& part);
  // The media rows of a result, at most kMaxRows.
  static QList<OrderedJson> rows(const OrderedJson& data);
  // A value as a summary line shows it: addresses as "…", absolute paths as their last segment,
  // at most 200 characters.
  static QString safe(const OrderedJson& value);
  // Texts parsed as JSON again and again, so doubly encoded JSON opens fully.
  static OrderedJson decode(OrderedJson value);
  // Sensitive values replaced by six bullets: entries under secret-like keys, the user
  // information and secret query values of addresses, and bearer or basic credentials.
  static OrderedJson redact(const OrderedJson& value);
  static QString redactText(const QString& text);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void updateMark();
  void rebuildConfirmation();
  void refreshDecisionButtons();
  bool decisionOpen() const;
  void decide(bool approved);
  bool hasSummary() const;
  bool hasDetails() const;
  OrderedJson input() const;
  static bool inputPresent(const OrderedJson& input);
  QWidget* buildBody();
  QWidget* buildSummary();
  QWidget* buildDetails();
  QCoro::Task<void> runAction(OrderedJson row);
  void refreshPlayButtons();
  void holdShownOutput();

  AiChatPart part_;
  // The shown task outputs held, by task id, with their releases.
  std::map<QString, std::function<void()>> heldOutputs_;
  AiToolCardInputs inputs_;
  bool busy_ = false;
  std::optional<AiToolPhase> markPhase_;
  bool showFullOutput_ = false;
  QVBoxLayout* column_;
  AiDisclosure* disclosure_;
  QWidget* confirmation_ = nullptr;
  QWidget* progress_ = nullptr;
  QPointer<AppButton> approve_;
  QPointer<AppButton> cancel_;
  QList<QPointer<AppButton>> playButtons_;
  QMetaObject::Connection coordinatorChanges_;
};

}  // namespace cdl::assistant
