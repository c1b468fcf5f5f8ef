#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/assistant/tool_gateway.h"
#include "core/assistant/text_model.h"

namespace cdl::assistant {

class AssistantStore;

struct CoordinatorLimits {
  int maxSteps = 64;
  int maxToolCalls = 64;
  qint64 tokenBudget = 256000;
  qsizetype maxInput = 8000;
  qsizetype maxAnswer = 32000;
  // UTF-16 units of one step's reasoning kept; the rest is cut off, marked.
  qsizetype maxReasoning = 32000;
  std::chrono::milliseconds stepTimeout{120'000};
  std::chrono::milliseconds turnTimeout{1'800'000};
  std::chrono::milliseconds streamCoalescing{40};
};

// The single tool call waiting for the user's answer.
struct PendingConfirmation {
  QString executionId;
  std::optional<QString> detail;
  std::optional<SaveDestination> save;
  std::optional<UploadQuestion> upload;
  QString turnId;
  std::shared_ptr<QPromise<bool>> decision;
};

// The assistant's agent loop: one turn at a time, streamed from the model, tool calls through the
// gateway, every step stored. A change notifier for the chat screens, main thread only.
class ConversationCoordinator : public QObject {
  Q_OBJECT
 public:
  using DescribeAction =
      std::function<std::optional<ActionDescription>(const QString&, const OrderedJson&)>;
  using PageSnapshot = std::function<OrderedJson()>;
  using ResolveModel = std::function<QCoro::Task<std::shared_ptr<TextModelCapability>>()>;
  using Analytics = std::function<void(const QString&, const OrderedJson&)>;

  ConversationCoordinator(DescribeAction describeAction, PageSnapshot pageSnapshot,
                          ToolGateway& gateway, ToolRegistry& registry, ResolveModel resolveModel,
                          AssistantStore& store, Analytics analytics,
                          CoordinatorLimits limits = {}, QObject* parent = nullptr);
  ~ConversationCoordinator() override;

  // Completes when the turn has ended. Throws ModelFailure "inputTooLong" or the failure of the
  // first save; every other failure is recorded in the turn.
  QCoro::Task<void> send(QString text, bool tools);
  // True when the stored configuration selects the platform model or holds a key.
  bool configured();
  // True when the stored configuration selects the platform (cloud) model.
  bool usesPlatformModel();
  void stop();
  void decide(bool approved, std::optional<QString> confirmationId = std::nullopt);
  bool acceptingActions() const;
  static bool canRetry(const ConversationTurn& turn);
  QCoro::Task<void> retry(QString turnId);
  QList<ConversationSummary> conversations();
  void selectConversation(const QString& id);
  void newConversation();
  bool hasEarlier();
  void loadEarlier();
  void saveDraft(const QString& text);
  void dispose();

  const QList<std::shared_ptr<ConversationTurn>>& turns() const { return turns_; }
  const ConversationTurn* activeTurn() const { return active_.get(); }
  const PendingConfirmation* pendingConfirmation() const {
    return pending_ ? &*pending_ : nullptr;
  }
  // The chat state the screens read: the active conversation and its draft.
  AssistantStore& store() const { return store_; }
  // The tools the turns call (the chat's tool cards read their descriptions).
  const ToolRegistry& registry() const { return registry_; }

  static const QString kSystemPrompt;
  static const QString kBudgetNote;
  static const QString kCorrectionNote;
  // Tool-call markup printed as text, outside fenced blocks.
  static bool containsTextToolCall(const QString& text);

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<void> runTurn(std::shared_ptr<ConversationTurn> turn, bool tools);
  QCoro::Task<void> loop(std::shared_ptr<ConversationTurn> turn, bool tools);
  QCoro::Task<bool> confirm(QString tool, OrderedJson arguments);
  QList<ModelMessage> history(const QString& turnId);
  void readTurns();
  bool isActive(const ConversationTurn* turn) const;
  bool stoppedFor(const std::shared_ptr<ConversationTurn>& turn,
                  const std::shared_ptr<StreamCancel>& stop) const;
  void notify();
  void notifyStream();
  void saveDetached(const ConversationTurn& turn);
  QCoro::Task<void> save(std::shared_ptr<ConversationTurn> turn);

  DescribeAction describeAction_;
  PageSnapshot pageSnapshot_;
  ToolGateway& gateway_;
  ToolRegistry& registry_;
  ResolveModel resolveModel_;
  AssistantStore& store_;
  Analytics analytics_;
  CoordinatorLimits limits_;
  QList<std::shared_ptr<ConversationTurn>> turns_;
  std::shared_ptr<ConversationTurn> active_;
  std::optional<PendingConfirmation> pending_;
  std::shared_ptr<StreamCancel> stopSignal_;
  bool disposed_ = false;
  QTimer streamTimer_;
  QTimer turnTimer_;
};

}  // namespace cdl::assistant
