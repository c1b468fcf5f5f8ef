#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "capabilities/assistant/conversation_coordinator.h"
#include "capabilities/assistant/tools/media/media_tools.h"
#include "capabilities/assistant/tools/web/web_tools.h"
#include "capabilities/sources/source_manager.h"

namespace cdl {
class LibraryService;
class MediaProcessingService;
class SubtitleGenerationService;
class PlaybackLauncher;
namespace net {
class HttpClient;
}
namespace platform {
class SecureStorage;
}
}  // namespace cdl

namespace cdl::assistant {

class AssistantStore;
class ExternalServiceRegistry;
class ExternalServiceSetup;
class ExternalTools;
class MediaProcessingToolPort;
class MediaProcessingTools;
class SubtitleToolPort;
class SubtitleTools;

// The player refused a command in its current state; the message is a short reason
// ("staleSession").
class PlaybackStateError : public std::runtime_error {
 public:
  explicit PlaybackStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The shell's player as the assistant drives it. Present only when the shell has a player.
class AssistantPlaybackPort {
 public:
  virtual ~AssistantPlaybackPort() = default;
  virtual bool ready() const = 0;
  virtual QCoro::Task<void> play(SourceSelection selection) = 0;
  // {"status", "session_id", …}; waits for the session to start when asked.
  virtual QCoro::Task<OrderedJson> snapshot(bool waitForSession) = 0;
  // Throws PlaybackStateError for a command the player refuses in its state.
  virtual QCoro::Task<OrderedJson> control(QString command, OrderedJson arguments) = 0;
};

// Downloads of external services saved to sources, as the tools see them. This one is the
// missing service: it lists nothing and refuses every save as "external_service_removed".
class ExternalFileTransferPort {
 public:
  virtual ~ExternalFileTransferPort() = default;
  virtual QCoro::Task<OrderedJson> submit(OrderedJson arguments);
  virtual std::optional<OrderedJson> task(const QString& id);
  // Newest first.
  virtual QList<OrderedJson> tasks();
  // ToolFailure "notFound" for an unknown id.
  virtual QCoro::Task<OrderedJson> cancel(QString id);
  virtual QCoro::Task<OrderedJson> retry(QString id);
  // Ids of tasks that changed go to the listener until the returned function is called.
  virtual std::function<void()> subscribe(std::function<void(const QString&)> listener);
  virtual void registerFallbackTaskTools(ToolRegistry& /*registry*/,
                                         std::function<bool()> /*accepting*/) {}
  virtual void dispose() {}
};

struct AssistantModuleInputs {
  std::function<OrderedJson()> pageSnapshot;           // always
  LibraryService* library = nullptr;                    // always
  SourceManager* sources = nullptr;                     // always
  platform::SecureStorage* secure = nullptr;            // always: the store's key entry
  AssistantPlaybackPort* playback = nullptr;            // optional
  AssistantPluginAccess* plugins = nullptr;             // optional
  // Whether what owns these pointers still stands; the module is built across waits, and its
  // owner may close meanwhile. Unset: always.
  std::function<bool()> alive;                          // optional
  // The processing and subtitle services behind their tool ports; each pack exists only with
  // its service (the subtitle pack needs both).
  MediaProcessingToolPort* processing = nullptr;        // optional
  // The real service: the module puts a port over it when no port is given.
  MediaProcessingService* processingService = nullptr;  // optional
  SubtitleToolPort* subtitles = nullptr;                // optional
  // The real service: the module puts a port over it when no port is given.
  SubtitleGenerationService* subtitleService = nullptr;  // optional
  // Tests only: the transfers in place of the real ones over the library and the services.
  std::function<std::unique_ptr<ExternalFileTransferPort>()> transfers;
  // The free bytes of the temporary storage; absent: the platform's channel.
  std::function<QCoro::Task<std::optional<qint64>>()> transferSpace;
  SafeHttpSettings web;  // tests shorten it
  // The external services' probe clients; absent: each MCP client makes its own.
  std::function<std::unique_ptr<net::HttpClient>()> externalHttp;
  // Tests only: the model in place of the stored configuration's.
  ConversationCoordinator::ResolveModel resolveModel;
};

// Wires the assistant: store, tool packs on one registry, gateway and coordinator, in a fixed
// order; disposed by the shell on exit.
class AssistantModule {
 public:
  static constexpr const char* kDefaultSaveFolder = "Cinderlux/Downloads";

  static QCoro::Task<std::unique_ptr<AssistantModule>> create(AssistantModuleInputs inputs);
  ~AssistantModule();

  AssistantStore& store() { return *store_; }
  MediaTools& mediaTools() { return *mediaTools_; }
  WebTools& webTools() { return *webTools_; }
  ExternalFileTransferPort& transfers() { return *transfers_; }
  ConversationCoordinator& coordinator() { return *coordinator_; }
  MediaProcessingTools* processingTools() { return processingTools_.get(); }
  // Keeps a media task's output from eviction until the returned function is called (nothing
  // to hold without the processing pack).
  std::function<void()> holdTaskOutput(const QString& taskId);
  ExternalServiceRegistry& externalServices() { return *externalServices_; }
  ExternalServiceSetup& externalSetup() { return *externalSetup_; }
  ExternalTools& externalTools() { return *externalTools_; }
  // The external services for the plugin status: one map per service, in registry order, with
  // the aliases of its tools that were not rejected (empty after dispose).
  OrderedJson externalCapabilities() const;
  ToolRegistry& registry() { return mediaTools_->registry(); }

  // The coordinator's check, false until the coordinator exists.
  bool accepting() const;
  // The detail of a pending confirmation, or none.
  std::optional<ActionDescription> describe(const QString& tool,
                                            const OrderedJson& arguments) const;
  void dispose();

 private:
  explicit AssistantModule(AssistantModuleInputs inputs);
  void build(std::unique_ptr<AssistantStore> store);
  // Seeds the built-in services, then starts the external tools whatever came of it.
  QCoro::Task<void> startExternalTools();
  QCoro::Task<OrderedJson> saveToSource(OrderedJson arguments, ToolExecution execution);

  AssistantModuleInputs inputs_;
  std::unique_ptr<AssistantStore> store_;
  std::unique_ptr<PlaybackLauncher> launcher_;
  std::unique_ptr<MediaTools> mediaTools_;
  std::unique_ptr<ExternalFileTransferPort> transfers_;
  std::unique_ptr<MediaProcessingToolPort> processingPort_;  // over processingService
  std::unique_ptr<MediaProcessingTools> processingTools_;
  std::unique_ptr<SubtitleToolPort> subtitlePort_;  // over subtitleService
  std::unique_ptr<SubtitleTools> subtitleTools_;
  std::unique_ptr<WebTools> webTools_;
  std::shared_ptr<ExternalServiceRegistry> externalServices_;
  std::shared_ptr<ExternalServiceSetup> externalSetup_;
  std::unique_ptr<ExternalTools> externalTools_;
  std::unique_ptr<PluginTools> pluginTools_;
  std::unique_ptr<ToolGateway> gateway_;
  std::unique_ptr<ConversationCoordinator> coordinator_;
  QPointer<ConversationCoordinator> acceptingFrom_;
  bool disposed_ = false;
};

// The playback actions of the media tools over a port: open plays an entry, control sends a
// command. Exposed for the module's tests.
QCoro::Task<OrderedJson> assistantOpenEntry(AssistantPlaybackPort* port, PlaybackLauncher* launcher,
                                            SourceEntry entry, std::function<bool()> accepting,
                                            ToolExecution execution);
QCoro::Task<OrderedJson> assistantControl(AssistantPlaybackPort* port, QString command,
                                          OrderedJson arguments);

}  // namespace cdl::assistant
