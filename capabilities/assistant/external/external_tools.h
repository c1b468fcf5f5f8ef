#pragma once

#include <QCoroTask>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capabilities/assistant/external/external_service_setup.h"
#include "capabilities/assistant/tool_registry.h"

namespace cdl::assistant {

class McpClient;

// The tools of every registered external service as tools of the assistant's registry, under
// "mcp_<id part>_<slug>" aliases, rebuilt on every registry change; calls go through one cached
// MCP client per service. Main thread only.
class ExternalTools : public QObject {
  Q_OBJECT
 public:
  using ClientMaker = std::function<std::shared_ptr<McpClient>(QUrl endpoint, QString token)>;
  static constexpr std::chrono::milliseconds kToolTimeout{75'000};
  static constexpr int kMaxResultChars = 20'000;
  static constexpr int kFallbackChars = 19'800;
  static constexpr int kMaxShrinks = 500;
  static constexpr int kMaxDescriptionChars = 1000;

  ExternalTools(std::function<bool()> accepting, ToolRegistry& registry,
                std::shared_ptr<ExternalServiceSetup> setup, ClientMaker makeClient = {});
  ~ExternalTools() override;

  // Loads the registry when needed, rebuilds, follows its changes and re-checks every service in
  // the background (outcomes ignored).
  void start();
  // Withdraws the last aliases and registers the current services' tools again; never fails as a
  // whole: a refused tool is recorded in rejections().
  void sync();
  // Unsubscribes and closes every cached client. The aliases stay in the tool registry.
  void dispose();

  static QString alias(const QString& serviceId, const QString& remoteName);
  // "<service's display name> · <remote name>" of a registered service's alias.
  std::optional<QString> describe(const QString& alias) const;
  // The result bounded to kMaxResultChars of JSON: the longest list halved (at most kMaxShrinks
  // times, "_truncated" set), else {"text": the first kFallbackChars, "_truncated": true}.
  static OrderedJson fit(const OrderedJson& data);

  // Service id -> remote tool name -> reason, of the last rebuild.
  const QHash<QString, QHash<QString, QString>>& rejections() const { return rejections_; }
  // One map per registered service in registry order: "service_id", "name", "service", "available"
  // and "tools" (its aliases without the rejected ones). The plugin status lists it.
  OrderedJson capabilities() const;

 private:
  std::optional<QString> registerTool(const ExternalService& service, const QString& remoteName,
                                      const OrderedJson& definition);
  static QCoro::Task<OrderedJson> callThrough(QPointer<ExternalTools> tools, QString serviceId,
                                              QString remoteName, OrderedJson arguments,
                                              ToolExecution execution);
  QCoro::Task<OrderedJson> call(QString serviceId, QString remoteName, OrderedJson arguments,
                                ToolExecution execution);
  QCoro::Task<std::shared_ptr<McpClient>> clientFor(ExternalService service);
  void closeClient(const QString& serviceId);

  std::function<bool()> accepting_;
  ToolRegistry& registry_;
  std::shared_ptr<ExternalServiceSetup> setup_;
  ClientMaker makeClient_;
  QHash<QString, std::pair<QString, QString>> aliases_;  // alias -> (service id, remote name)
  QHash<QString, std::pair<QString, std::shared_ptr<McpClient>>> clients_;  // by service id
  QHash<QString, QHash<QString, QString>> rejections_;
  QMetaObject::Connection subscription_;
  // Cleared by dispose: background checks then save nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cdl::assistant
