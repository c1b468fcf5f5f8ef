#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "capabilities/assistant/tool_registry.h"
#include "core/assistant/tool_result.h"

namespace cdl::assistant {

class AssistantStore;

using ToolConfirm = std::function<QCoro::Task<bool>(QString tool, OrderedJson arguments)>;
using ToolProgress = std::function<void(const OrderedJson&)>;

// The one way from a model's tool call to a handler: checks, confirmation, a time limit, a size
// cap, and for tools that change something, one run per identical call in a row of a turn, with
// every such run recorded in the store. Never throws: every outcome is a ToolResult.
class ToolGateway : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kMaxResultCharacters = 24000;

  ToolGateway(AssistantStore& store, ToolRegistry& registry,
              std::chrono::milliseconds defaultTimeout = std::chrono::seconds(20),
              QObject* parent = nullptr);
  ~ToolGateway() override;

  QCoro::Task<ToolResult> invoke(std::function<bool()> isCurrent, QSet<QString> offered,
                                 ModelToolCall call, ToolConfirm confirm, ToolProgress progress,
                                 QString turnId);
  // Forgets the turn's in-flight runs, unknown outcomes and write sequence.
  void finishTurn(const QString& turnId);
  // "<tool>:<sha-256 hex of the arguments' compact JSON, top-level keys sorted>".
  static QString idempotencyKey(const QString& tool, const OrderedJson& arguments);

 private:
  QCoro::Task<ToolResult> execute(RegisteredTool tool, OrderedJson arguments, QString callId,
                                  std::function<bool()> isCurrent, ToolConfirm confirm,
                                  ToolProgress progress);
  static QCoro::Task<void> runWrite(QPointer<ToolGateway> self, RegisteredTool tool,
                                    OrderedJson arguments, QString callId,
                                    std::function<bool()> isCurrent, ToolConfirm confirm,
                                    ToolProgress progress, QString executionKey, QString unknownKey,
                                    std::shared_ptr<QPromise<ToolResult>> done);

  AssistantStore& store_;
  ToolRegistry& registry_;
  std::chrono::milliseconds defaultTimeout_;
  QHash<QString, std::shared_ptr<QPromise<ToolResult>>> inFlight_;
  QHash<QString, QString> lastWriteKey_;
  QHash<QString, int> writeSequence_;
  QHash<QString, ToolResult> unknown_;
};

// The bounded wait for a background task inside a tool call.
struct TaskWait {
  // Ids of tasks that changed go to the listener until the returned function is called.
  using Subscribe = std::function<std::function<void()>(std::function<void(const QString&)>)>;
  // The task's current map, or null for an unknown task.
  using Read = std::function<OrderedJson(const QString&)>;

  static constexpr int kMaxSeconds = 120;
  static bool terminal(const OrderedJson& task);
  // Waits until the task ends, the call is no longer wanted or `seconds` (clamped to 0..120)
  // pass, reporting progress; a wait that ends early is marked with the wait keys and the note.
  // ToolFailure "notFound" for an unknown task. `second` is the length of one second (tests
  // shorten it).
  static QCoro::Task<OrderedJson> until(Subscribe changes, Read read, double seconds,
                                        QString taskId, ToolExecution execution,
                                        std::chrono::milliseconds second = std::chrono::seconds(1));
};

}  // namespace cdl::assistant
