#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/assistant/tool_registry.h"
#include "core/capabilities/contract_types.h"

namespace cdl {
class LibraryService;
class SourceManager;
}  // namespace cdl

namespace cdl::assistant {

// The external services for the plugin status: a JSON array of one map per service.
using ExternalCapabilitiesLister = std::function<OrderedJson()>;

// What the plugin manager answers for the assistant. Without one every decision is allowed and
// there is no "plugin_status" tool.
class AssistantPluginAccess {
 public:
  virtual ~AssistantPluginAccess() = default;
  virtual bool aiAllows(const QString& pluginId, const QString& capability,
                        const QString& instanceId) = 0;
  virtual QCoro::Task<void> refresh() = 0;
  virtual OrderedJson describeForAi() = 0;
  // Its tool decisions, and the revision of the capability registry behind them: the tool
  // registry's policy when a plugin manager exists.
  virtual ToolDecision decide(const QString& tool) = 0;
  virtual qint64 registryRevision() const = 0;
  // Set once by the assistant module; without it the status lists no external service.
  virtual void setExternalCapabilities(ExternalCapabilitiesLister /*lister*/) {}
};

// The playback actions the shell's player port supplies; all absent without a player.
struct MediaPlaybackActions {
  // The current playback map; waits for a session when asked.
  std::function<QCoro::Task<OrderedJson>(bool waitForSession)> snapshot;
  std::function<QCoro::Task<OrderedJson>(SourceEntry entry, ToolExecution execution)> open;
  std::function<QCoro::Task<OrderedJson>(QString command, OrderedJson arguments)> control;
};

struct MediaToolsInputs {
  LibraryService* library = nullptr;
  SourceManager* sources = nullptr;
  AssistantPluginAccess* plugins = nullptr;  // optional
  std::function<OrderedJson()> pageContext;
  std::function<bool()> accepting;
  MediaPlaybackActions playback;
};

// The built-in tools over the page, the sources, the library and playback. It creates the
// registry every later pack uses and keeps the table of opaque references: the model never
// sees a path or address of an entry, only "ref-…" texts that later calls turn back.
class MediaTools {
 public:
  static constexpr int kMaxReferences = 2000;

  explicit MediaTools(MediaToolsInputs inputs);
  ~MediaTools();

  ToolRegistry& registry() { return *registry_; }

  // {"ref", "source_id", "title", "is_folder"}; the oldest reference goes at 2000.
  OrderedJson issueReference(const SourceEntry& entry);
  std::optional<SourceEntry> entryForReference(const QString& reference) const;

  // Addresses of any scheme hidden, file, drive and UNC paths cut to their last segment, at
  // most 200 UTF-16 units.
  static QString safeText(const QString& text);

  // Whether the assistant may use `capability` of an enabled source now.
  bool enabled(const QString& sourceId, const ToolExecution& execution,
               const QString& capability = QStringLiteral("source.browse")) const;
  bool ai(const QString& pluginId, const QString& capability, const QString& instanceId) const;

 private:
  void add(const QString& name, const QString& description,
           std::vector<std::pair<QString, ToolField>> fields, ToolHandler handler,
           bool readOnly = true);
  QCoro::Task<OrderedJson> sourceList(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> sourceBrowse(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> libraryQuery(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> mediaGet(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> searchMedia(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> progressQuery(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> playbackGet(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> playbackOpen(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> searchOne(QString sourceId, QString query, int limit, int offset,
                                     ToolExecution execution);
  OrderedJson rows(const std::vector<Json>& rows) const;

  MediaToolsInputs inputs_;
  std::unique_ptr<ToolRegistry> registry_;
  std::deque<QString> order_;
  QHash<QString, SourceEntry> references_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "plugin_status": made only when a plugin manager exists.
class PluginTools {
 public:
  PluginTools(AssistantPluginAccess& plugins, ToolRegistry& registry);
};

}  // namespace cdl::assistant
