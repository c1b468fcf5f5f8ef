/*
 * Builds the assistant around one tool registry and takes it apart again. `create` opens the
 * store, checks that the owner still stands, then runs `build` and `startExternalTools`, so the
 * caller receives a module whose external tools have already been given their start. The tool
 * packs share the registry inside `mediaTools_` and one accepting check, which stays false until
 * `build` has made the coordinator. A tool call that needs a question gets its wording from
 * `describe`. `dispose` detaches the plugin manager, stops the coordinator and closes the store;
 * the destructor calls it too.
 */
#include "capabilities/assistant/tools/assistant_module.h"

#include <QPointer>
#include <QRegularExpression>
#include <exception>

#include "capabilities/assistant/external/external_file_transfers.h"
#include "capabilities/assistant/external/external_presets.h"
#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/assistant/external/external_service_setup.h"
#include "capabilities/assistant/external/external_tools.h"
#include "capabilities/assistant/tools/media_processing/media_processing_service_port.h"
#include "capabilities/assistant/tools/media_processing/media_processing_tools.h"
#include "capabilities/assistant/tools/speech/subtitle_service_port.h"
#include "capabilities/assistant/tools/speech/subtitle_tools.h"
#include "capabilities/playback/playback_launcher.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/capabilities/contract_types.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/model_probe.h"
#include "data/library/library_service.h"
#include "data/sources/config/source_kind.h"
#include "data/sources/config/source_schemas.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"

namespace cdl::assistant {

namespace {

// Registered through `QString::fromLatin1`, so the text has to stay within Latin-1. It repeats
// values held elsewhere: the default folder is also `kDefaultSaveFolder`, and the modes "stream"
// and "cache" are also in the tool's field list, so a change to one needs the others.
constexpr const char* kSaveToSourceDescription =
    "Save a completed external download to a writable source after user confirmation. Use "
    "service_id from the external tool result, job_id and zero-based file_index. Target needs "
    "source.write enabled in plugin management. folder is relative to the source root (empty "
    "string means root; default Cinderlux/Downloads). Never overwrites. transfer_mode stream "
    "(default) writes directly without local disk space; cache downloads to temporary App "
    "storage first and checks space. Returns a background task immediately. Use task_get to wait "
    "and task_cancel to cancel. Data passes through this device; do not claim success until "
    "status succeeded.";

// The pointer is copied into this coroutine's frame, so a running resolve does not depend on the
// lambda that started it. The store itself must outlive the task.
QCoro::Task<std::shared_ptr<TextModelCapability>> moduleConfiguredModel(AssistantStore* store) {
  QCoro::Task<std::shared_ptr<TextModelCapability>> resolving = configuredModel(*store);
  std::shared_ptr<TextModelCapability> model = co_await std::move(resolving);
  co_return model;
}

// The plugin manager's decisions as the registry's policy.
class PluginToolPolicy : public ToolPolicy {
 public:
  // Holds a reference, so the plugin manager has to outlive this policy. Nothing is cached here:
  // each decision and revision is asked of the manager at the moment of the call.
  explicit PluginToolPolicy(AssistantPluginAccess& plugins) : plugins_(plugins) {}
  ToolDecision decide(const QString& tool) override { return plugins_.decide(tool); }
  qint64 registryRevision() const override { return plugins_.registryRevision(); }

 private:
  AssistantPluginAccess& plugins_;
};

// A coroutine of its own for the same reason as `moduleConfiguredModel`: port and flag live in its
// frame while the snapshot is awaited.
QCoro::Task<OrderedJson> waitedSnapshot(AssistantPlaybackPort* port, bool waitForSession) {
  QCoro::Task<OrderedJson> reading = port->snapshot(waitForSession);
  OrderedJson snapshot = co_await std::move(reading);
  co_return snapshot;
}

}  // namespace

// The `co_return` after the throw is unreachable but makes this a coroutine. The failure is
// therefore stored in the task and raised where the caller awaits it, as with an overriding
// implementation that is a coroutine.
QCoro::Task<OrderedJson> ExternalFileTransferPort::submit(OrderedJson) {
  throw ToolFailure(QStringLiteral("external_service_removed"));
  co_return OrderedJson::object();
}

std::optional<OrderedJson> ExternalFileTransferPort::task(const QString&) { return std::nullopt; }

QList<OrderedJson> ExternalFileTransferPort::tasks() { return {}; }

// This base knows no tasks, so every id is an unknown one. `retry` answers the same way.
QCoro::Task<OrderedJson> ExternalFileTransferPort::cancel(QString) {
  throw ToolFailure(QStringLiteral("notFound"));
  co_return OrderedJson::object();
}

QCoro::Task<OrderedJson> ExternalFileTransferPort::retry(QString) {
  throw ToolFailure(QStringLiteral("notFound"));
  co_return OrderedJson::object();
}

// Hands back a callable that does nothing rather than an empty `std::function`, which would throw
// when the caller unsubscribes.
std::function<void()> ExternalFileTransferPort::subscribe(std::function<void(const QString&)>) {
  return [] {};
}

// Selects a playable form of the entry, plays it and answers with the resulting player state. Each
// way it can stop has its own code: "playerBusy" before the start, "notFound" for unavailable
// media, "cancelled" for an empty selection, "playbackFailed" for an error status.
QCoro::Task<OrderedJson> assistantOpenEntry(AssistantPlaybackPort* port, PlaybackLauncher* launcher,
                                            SourceEntry entry, std::function<bool()> accepting,
                                            ToolExecution execution) {
  if (!execution.active() || !port->ready()) throw ToolFailure(QStringLiteral("playerBusy"));
  // Handed to the launcher so the selection can be given up midway. It looks at three things
  // afresh on each call: the execution, the assistant's accepting check and the player. The
  // captures are copies, except that the port is a raw pointer and must outlive the selection.
  std::function<bool()> stillWanted = [execution, accepting, port] {
    return execution.active() && accepting() && port->ready();
  };
  const ResourceRef ref = entry.ref;
  const QString name = entry.name;
  QCoro::Task<std::optional<SourceSelection>> selecting =
      launcher->select(ref, name, stillWanted, entry);
  std::optional<SourceSelection> selection;
  bool unavailable = false;
  try {
    // Only `MediaUnavailable` is translated here; other exceptions from the selection reach the
    // caller unchanged.
    selection = co_await std::move(selecting);
  } catch (const MediaUnavailable&) {
    unavailable = true;
  }
  if (unavailable) throw ToolFailure(QStringLiteral("notFound"));
  if (!selection) throw ToolFailure(QStringLiteral("cancelled"));
  QCoro::Task<void> playing = port->play(std::move(*selection));
  co_await std::move(playing);
  // Asks the port to wait for the session. Without the wait, the status read below could describe
  // the player before this entry had started, and a failed start would be missed.
  const bool wait = true;
  QCoro::Task<OrderedJson> reading = port->snapshot(wait);
  OrderedJson snapshot = co_await std::move(reading);
  // A snapshot with no "status" reads as an empty string and so does not count as an error.
  if (snapshot.value("status", std::string()) == "error")
    throw ToolFailure(QStringLiteral("playbackFailed"));
  OrderedJson result = OrderedJson::object();
  result["command_status"] = "submitted";
  result["playback"] = std::move(snapshot);
  co_return result;
}

// Forwards a command to the player and reduces its failures to short codes, so free-form exception
// text does not reach the tool's answer.
QCoro::Task<OrderedJson> assistantControl(AssistantPlaybackPort* port, QString command,
                                          OrderedJson arguments) {
  // Accepts 1 to 40 ASCII letters. "staleSession" has 12 letters and is passed on as the code;
  // "session is stale" contains spaces and becomes "playbackRejected".
  static const QRegularExpression shortCode(QStringLiteral("^[a-zA-Z]{1,40}$"));
  QCoro::Task<OrderedJson> controlling = port->control(command, arguments);
  std::optional<OrderedJson> result;
  QString refused;
  bool rejected = false;
  try {
    result = co_await std::move(controlling);
  } catch (const PlaybackStateError& e) {
    refused = QString::fromStdString(e.what());
    rejected = true;
  } catch (const ToolFailure&) {
    // Keeps a tool failure's own code. The specific handlers stand before the `std::exception` one
    // because the first matching handler wins.
    throw;
  } catch (const std::exception&) {
    // `refused` stays empty here, and the pattern needs at least one letter, so an unexpected
    // exception ends as "playbackRejected".
    rejected = true;
  }
  if (rejected)
    throw ToolFailure(shortCode.match(refused).hasMatch() ? refused
                                                          : QStringLiteral("playbackRejected"));
  // `result` holds a value at this point: every path that left it empty has already thrown.
  OrderedJson answer = std::move(*result);
  co_return answer;
}

AssistantModule::AssistantModule(AssistantModuleInputs inputs) : inputs_(std::move(inputs)) {}

// Runs before the members are destroyed, so the services are shut down while they all still exist.
// After an explicit `dispose` it does nothing.
AssistantModule::~AssistantModule() { dispose(); }

// `inputs` is taken by value and lives in the coroutine frame across the wait, but the pointers in
// it are borrowed, which is why their owner is checked again after the store opens.
QCoro::Task<std::unique_ptr<AssistantModule>> AssistantModule::create(AssistantModuleInputs inputs) {
  LibraryService* library = inputs.library;
  // Becomes null if the library is deleted during the wait. The raw `library` pointer would give
  // no sign of that.
  QPointer<LibraryService> libraryAlive(library);
  platform::SecureStorage* secure = inputs.secure;
  QCoro::Task<std::unique_ptr<AssistantStore>> opening =
      AssistantStore::open(library->repository().library(), library->repository().configuration(),
                           library->writer(), *secure);
  std::unique_ptr<AssistantStore> store = co_await std::move(opening);
  // The window may have closed while the store opened: nothing may touch its services then.
  if (!libraryAlive || (inputs.alive && !inputs.alive()))
    throw std::runtime_error("The assistant's window closed while it was being built.");
  // The constructor is private, so `std::make_unique` could not call it. The module stays at one
  // heap address from here on, which the lambdas capturing `this` in `build` rely on.
  std::unique_ptr<AssistantModule> module(new AssistantModule(std::move(inputs)));
  module->build(std::move(store));
  QCoro::Task<void> starting = module->startExternalTools();
  co_await std::move(starting);
  co_return module;
}

// Picks the port as `build` does: a given one first, otherwise the one built over the service.
// With neither, the caller still gets a function it can call.
std::function<void()> AssistantModule::holdTaskOutput(const QString& taskId) {
  MediaProcessingToolPort* port = inputs_.processing ? inputs_.processing : processingPort_.get();
  if (!port) return [] {};
  return port->holdOutput(taskId);
}

bool AssistantModule::accepting() const { return acceptingFrom_ && acceptingFrom_->acceptingActions(); }

// Runs once, without suspending, and the order matters: each step hands pointers from earlier
// steps to later ones. Members are destroyed in reverse order of declaration, so the coordinator
// goes before the gateway, and the gateway before the registry and store it was given.
void AssistantModule::build(std::unique_ptr<AssistantStore> store) {
  // 1. The store.
  store_ = std::move(store);
  // 2. The accepting check, false until the coordinator exists.
  const std::function<bool()> accepting = [this] { return this->accepting(); };
  // 3. The launcher.
  launcher_ = std::make_unique<PlaybackLauncher>(*inputs_.sources);
  // 4. The playback actions, only with a port.
  MediaPlaybackActions playback;
  // Without a player, the three functions in `playback` stay empty.
  if (AssistantPlaybackPort* port = inputs_.playback) {
    PlaybackLauncher* launcher = launcher_.get();
    playback.snapshot = [port](bool wait) { return waitedSnapshot(port, wait); };
    playback.open = [port, launcher, accepting](SourceEntry entry, ToolExecution execution) {
      return assistantOpenEntry(port, launcher, std::move(entry), accepting, std::move(execution));
    };
    playback.control = [port](QString command, OrderedJson arguments) {
      return assistantControl(port, std::move(command), std::move(arguments));
    };
  }
  // 5. The media tools and the registry every later pack uses.
  MediaToolsInputs media;
  media.library = inputs_.library;
  media.sources = inputs_.sources;
  media.plugins = inputs_.plugins;
  media.pageContext = inputs_.pageSnapshot;
  media.accepting = accepting;
  media.playback = std::move(playback);
  mediaTools_ = std::make_unique<MediaTools>(std::move(media));
  // The registry belongs to `mediaTools_`, so this reference and the copies handed to later packs
  // are good for as long as that object lives.
  ToolRegistry& registry = mediaTools_->registry();
  // 6. The external services' registry on the configuration database (tokens in the module's
  // secure store).
  std::shared_ptr<platform::SecureStorage> secure(inputs_.secure, [](platform::SecureStorage*) {});
  // The shared pointer above has a deleter that does nothing, because the storage belongs to the
  // module's caller. It must therefore outlive the registry and whatever else keeps a copy.
  externalServices_ = ExternalServiceRegistry::forDb(
      inputs_.library->repository().configuration(),
      SystemSourceSecureStore(std::move(secure), &ServerEnvironment::secureKey));
  // 7. The file transfers of external services.
  if (inputs_.transfers) {
    transfers_ = inputs_.transfers();
  } else {
    // A raw pointer is enough for the callback below: `mediaTools_` is declared before
    // `transfers_` and so is destroyed after it.
    MediaTools* issuer = mediaTools_.get();
    ExternalFileTransfersInputs transfers;
    transfers.library = &inputs_.library->repository().library();
    transfers.writer = &inputs_.library->writer();
    transfers.services = externalServices_;
    transfers.sources = inputs_.sources;
    transfers.plugins = inputs_.plugins;
    transfers.issue = [issuer](const SourceEntry& entry) { return issuer->issueReference(entry); };
    transfers.availableSpace = inputs_.transferSpace;
    transfers_ = std::make_unique<ExternalFileTransfers>(std::move(transfers));
  }
  // 8. Saving a finished external download.
  ToolOptions saving;
  saving.readOnly = false;
  saving.confirmation = true;
  // The target's refusals come before the question: a yes could not change them.
  saving.precheck = [sources = inputs_.sources, plugins = inputs_.plugins](
                        const OrderedJson& arguments) -> std::optional<QString> {
    // A missing id reads as an empty string. The search skips disabled sources, so the id of a
    // disabled source ends at "target_source_unavailable", just as an unknown one does.
    const QString target =
        QString::fromStdString(arguments.value("target_instance_id", std::string()));
    for (const SourceConfig& config : sources->configs()) {
      if (config.id != target || !config.enabled) continue;
      if (!SourceSchemas::forKind(config.kind)
               .capabilities.contains(QString::fromLatin1(capability::kSourceWrite)))
        return QStringLiteral("sourceNotWritable");
      // Asks the plugin manager about this kind of source, writing, and this one instance. Without
      // a plugin manager the question is skipped and the kind's own capability decides.
      if (plugins && !plugins->aiAllows(QStringLiteral("source.") + source_kind::name(config.kind),
                                        QString::fromLatin1(capability::kSourceWrite), target))
        return QStringLiteral("permissionDenied:source.write");
      // No refusal, so the call goes on to the confirmation.
      return std::nullopt;
    }
    return QStringLiteral("target_source_unavailable");
  };
  // `folder` may have length 0 because an empty string means the source's root, while leaving it
  // out means the default folder. `file_index` starts at 0.
  registry.add(RegisteredTool(
      QStringLiteral("external_file_save_to_source"), QString::fromLatin1(kSaveToSourceDescription),
      {{QStringLiteral("service_id"), ToolField::string(true, 1, 128)},
       {QStringLiteral("job_id"), ToolField::string(true, 1, 64)},
       {QStringLiteral("file_index"), ToolField::integer(true, 0)},
       {QStringLiteral("target_instance_id"), ToolField::string(true, 1, 128)},
       {QStringLiteral("folder"), ToolField::string(false, 0, 1024)},
       {QStringLiteral("transfer_mode"),
        ToolField::string(false, 1, 200, QStringList{QStringLiteral("stream"),
                                                     QStringLiteral("cache")})}},
      [this](OrderedJson arguments, ToolExecution execution) {
        return saveToSource(std::move(arguments), std::move(execution));
      },
      saving));
  // 9. The media processing pack with its service, the subtitle pack with both services.
  MediaProcessingToolPort* processingPort = inputs_.processing;
  // A port given by the caller wins over the service. One made here is owned by `processingPort_`,
  // while the local raw pointer serves both cases.
  if (!processingPort && inputs_.processingService) {
    processingPort_ = std::make_unique<MediaProcessingServicePort>(*inputs_.processingService);
    processingPort = processingPort_.get();
  }
  // The subtitle pack sits inside this branch because it is built on `processingTools_`. With a
  // subtitle service but no processing service, neither pack exists.
  if (processingPort) {
    MediaTools* media = mediaTools_.get();
    MediaProcessingToolsInputs processing;
    processing.plugins = inputs_.plugins;
    processing.accepting = accepting;
    processing.entryFor = [media](const QString& ref) { return media->entryForReference(ref); };
    processing.issue = [media](const SourceEntry& entry) { return media->issueReference(entry); };
    processing.library = inputs_.library;
    processing.registry = &registry;
    processing.service = processingPort;
    processing.sources = inputs_.sources;
    // Needs `transfers_` from step 7, one of the reasons this step comes after it.
    processing.transfers = transfers_.get();
    processingTools_ = std::make_unique<MediaProcessingTools>(std::move(processing));
    SubtitleToolPort* subtitlePort = inputs_.subtitles;
    if (!subtitlePort && inputs_.subtitleService) {
      subtitlePort_ = std::make_unique<SubtitleServicePort>(*inputs_.subtitleService);
      subtitlePort = subtitlePort_.get();
    }
    if (subtitlePort)
      subtitleTools_ = std::make_unique<SubtitleTools>(registry, *subtitlePort, *processingTools_,
                                                       accepting, inputs_.plugins);
  }
  // 10. The transfers' task tools, only where the processing pack left their names free.
  transfers_->registerFallbackTaskTools(registry, accepting);
  // 11. The web tool.
  webTools_ = std::make_unique<WebTools>(accepting, registry, inputs_.web);
  // 12–13. The external services' setup with its 10 s probes, and their tools; started by create.
  externalSetup_ = std::make_shared<ExternalServiceSetup>(
      externalServices_, inputs_.externalHttp, ExternalServiceSetup::kProbeTimeout);
  externalTools_ = std::make_unique<ExternalTools>(accepting, registry, externalSetup_);
  // 14. With a plugin manager: its decisions and "plugin_status".
  if (AssistantPluginAccess* plugins = inputs_.plugins) {
    registry.setPolicy(std::make_shared<PluginToolPolicy>(*plugins));
    // This callback captures the module, and the manager may keep it longer than the module lives.
    // `dispose` replaces it with an empty one.
    pluginTools_ = std::make_unique<PluginTools>(*plugins, registry);
    // The status lists the external services with their tools' aliases.
    plugins->setExternalCapabilities([this] { return externalCapabilities(); });
  }
  // 15. The gateway.
  gateway_ = std::make_unique<ToolGateway>(*store_, registry);
  // 16. The coordinator.
  AssistantStore* storePointer = store_.get();
  // Comes last because it takes the gateway, registry and store by reference. The model is
  // resolved through a callback, so the stored configuration is read when a model is asked for,
  // not while the module is built.
  coordinator_ = std::make_unique<ConversationCoordinator>(
      [this](const QString& tool, const OrderedJson& arguments) { return describe(tool, arguments); },
      inputs_.pageSnapshot, *gateway_, registry,
      inputs_.resolveModel ? inputs_.resolveModel
                           : ConversationCoordinator::ResolveModel(
                                 [storePointer] { return moduleConfiguredModel(storePointer); }),
      *store_, [](const QString& event, const OrderedJson& properties) {
        // Detached: nothing here waits for the event to be recorded.
        detach(AnalyticsService::instance().capture(event, properties),
               QStringLiteral("assistant analytics"));
      });
  // From here on `accepting()` gives the coordinator's own answer.
  acceptingFrom_ = coordinator_.get();
}

// Neither failure below leaves this coroutine, so trouble with external services does not stop
// `create` from returning a module.
QCoro::Task<void> AssistantModule::startExternalTools() {
  // The module stays alive meanwhile: create holds it until this ends.
  InstallId installId(inputs_.library->repository().configuration());
  QCoro::Task<QStringList> seeding = ExternalPresets::ensure(*externalServices_, installId);
  try {
    co_await std::move(seeding);
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "The built-in external services were not seeded:" << e.what();
  }
  // The module may have been disposed during the seeding. Going on would start tools that
  // `dispose` has already shut down.
  if (disposed_) co_return;
  try {
    externalTools_->start();
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "The external tools did not start:" << e.what();
  }
}

OrderedJson AssistantModule::externalCapabilities() const {
  if (disposed_ || !externalTools_) return OrderedJson::array();
  return externalTools_->capabilities();
}

// Tries the tool's name first and falls back to the title behind "media_id". An empty result means
// there is no detail to show, not that the call is refused.
std::optional<ActionDescription> AssistantModule::describe(const QString& tool,
                                                           const OrderedJson& arguments) const {
  // Returns whatever the external tools say, even nothing, so these tools do not reach the
  // "media_id" lookup below.
  if (tool.startsWith(QLatin1String("mcp_")) && externalTools_) return externalTools_->describe(tool);
  if (tool == QLatin1String("media_save_to_source") && processingTools_) {
    try {
      const MediaProcessingTools::ClipSaveTarget target = processingTools_->saveTarget(arguments);
      ActionDescription described;
      described.save =
          SaveDestination{MediaTools::safeText(target.name), QStringLiteral("Cinderlux"),
                          MediaTools::safeText(target.config.name)};
      return described;
    } catch (const ToolFailure&) {
      return std::nullopt;  // the call fails before anyone is asked
    }
  }
  if ((tool == QLatin1String("subtitle_generate") ||
       tool == QLatin1String("transcript_generate")) &&
      subtitleTools_) {
    // When no upload has to be asked about, the call falls through and is described by its media
    // title, if it has one.
    if (std::optional<UploadQuestion> upload = subtitleTools_->uploadQuestion(arguments)) {
      ActionDescription described;
      described.upload = std::move(upload);
      return described;
    }
  }
  if (tool == QLatin1String("external_file_save_to_source")) {
    const QString target =
        QString::fromStdString(arguments.value("target_instance_id", std::string()));
    // The raw id stands in until a configured source matches, so the question still names a target
    // if the source is gone.
    QString name = target;
    for (const SourceConfig& config : inputs_.sources->configs())
      if (config.id == target) {
        name = MediaTools::safeText(config.name);
        break;
      }
    // Stays in force when "folder" is absent or not a string. No folder gives
    // "Cinderlux/Downloads", "" gives "/", and "Films" gives "Films".
    QString folder = QString::fromLatin1(kDefaultSaveFolder);
    if (const auto it = arguments.find("folder"); it != arguments.end() && it->is_string()) {
      folder = QString::fromStdString(it->get<std::string>());
      // An empty folder is the source's root, not the default folder.
      if (folder.isEmpty()) folder = QStringLiteral("/");
    }
    // For a source named "Archive" and no folder, the text reads "Archive · Cinderlux/Downloads".
    ActionDescription described(name + QStringLiteral(" · ") + folder);
    // The file name is left empty: the arguments carry a job id and an index, not a name.
    described.save = SaveDestination{QString(), folder, name};
    return described;
  }
  if (const auto it = arguments.find("media_id"); it != arguments.end() && it->is_string()) {
    // An id the library has no title for ends at the empty result below.
    if (const std::optional<QString> title =
            inputs_.library->mediaTitle(QString::fromStdString(it->get<std::string>())))
      return MediaTools::safeText(*title);
  }
  return std::nullopt;
}

QCoro::Task<OrderedJson> AssistantModule::saveToSource(OrderedJson arguments,
                                                       ToolExecution execution) {
  // Checked when the tool runs, because the call may have been stopped, or the assistant may have
  // ceased accepting, while the user was being asked.
  if (!execution.active() || !accepting()) throw ToolFailure(QStringLiteral("cancelled"));
  QCoro::Task<OrderedJson> submitting = transfers_->submit(std::move(arguments));
  // Waits for the submission, not for the transfer. The answer describes a background task, and
  // failures from `submit` pass through unchanged.
  OrderedJson task = co_await std::move(submitting);
  co_return task;
}

void AssistantModule::dispose() {
  // The coordinator is the last thing `build` makes, so if it exists, the store and the transfers
  // used below exist too. A module that was never fully built has nothing to shut down here.
  if (disposed_ || !coordinator_) return;
  // Set before the teardown, so a call coming back in during it returns at once, and
  // `externalCapabilities` already answers with an empty list.
  disposed_ = true;
  // The manager outlives the module: its status must not reach the module's services.
  if (inputs_.plugins) inputs_.plugins->setExternalCapabilities(ExternalCapabilitiesLister());
  // The coordinator uses the store, so it is stopped before the store is closed.
  coordinator_->dispose();
  store_->close();
  if (externalTools_) externalTools_->dispose();
  transfers_->dispose();
}

}  // namespace cdl::assistant
