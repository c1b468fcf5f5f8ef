/*
 * Turns the plugin catalogue and the state of the sources, media, speech, metadata and model
 * services into one snapshot per plugin, and decides from it which tools the assistant may use. A
 * refresh loads the sources, opens the native libraries, gathers the instances plugin by plugin
 * and then replaces all snapshots together in rebuild. A change of the switches first rebuilds
 * from the last known instances and then starts a refresh. Gathering also records in unsupported_
 * why a plugin cannot run here, which both the snapshots and the tool decisions read.
 */
#include "capabilities/assistant/plugins/plugin_manager.h"

#include <QLibrary>
#include <exception>

#include "capabilities/assistant/plugins/plugin_texts.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "core/async/detach.h"
#include "core/async/first_frame_gate.h"
#include "core/async/pool_call.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "packages/media_binding/media_native.h"
#include "packages/speech_binding/asr_native.h"

namespace cdl::assistant {

namespace {

constexpr const char* kPluginStatusNote =
    "Read-only. Built-in capabilities are listed under plugins; services the user added under AI "
    "→ External capabilities are listed under external_capabilities, and their tools are offered "
    "directly (names start with mcp_). Credentials and servers can only be changed by the user on "
    "the AI page.";

// The media and speech libraries bring some 150 shared libraries with them. Opened once on a
// pool thread, the availability checks of the refresh find them loaded instead of loading them
// on the UI thread, which held up the window's first frame by some 100 ms.
QCoro::Task<void> managerOpenLibrariesOffThread(QStringList files) {
  // The flag is set before the first wait, so a refresh that starts meanwhile returns at once and
  // does not load a second time. An empty list returns without setting it, which leaves the
  // loading to a later call that has files.
  static bool opened = false;
  if (opened || files.isEmpty()) co_return;
  opened = true;
  // Not before the window shows its first content: the loading slows every thread meanwhile.
  QCoro::Task<void> settled = afterFirstFrame();
  co_await std::move(settled);
  const QStringList copy = files;
  auto open = [copy] {
    // The result of load is not looked at; the availability checks ask the libraries themselves
    // later. The QLibrary object ends here, but Qt keeps the library loaded until unload() is
    // called.
    for (const QString& file : copy) QLibrary(file).load();
  };
  QCoro::Task<void> opening = runOnPool(std::move(open));
  co_await std::move(opening);
}

// Validating and starting count as usable, so a plugin whose service has not been contacted yet is
// reported as available. Draining, blocked, disabled and error do not count.
bool managerUsableState(PluginRuntimeState state) {
  return state == PluginRuntimeState::ready || state == PluginRuntimeState::validating ||
         state == PluginRuntimeState::starting;
}

QString managerRunsOn(ExecutionLocation location) {
  switch (location) {
    case ExecutionLocation::device:
      return pluginText(PluginText::RunsOnDevice);
    case ExecutionLocation::network:
      return pluginText(PluginText::RunsOnNetwork);
    case ExecutionLocation::selfHosted:
      return pluginText(PluginText::RunsOnSelfHosted);
    case ExecutionLocation::cloudApi:
      return pluginText(PluginText::RunsOnCloudApi);
  }
  // Reached only for a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks a case.
  return {};
}

// Fills only id and label. The other fields keep the defaults of the struct, and callers overwrite
// state, health or detail where those do not fit.
PluginInstanceView managerBuiltInInstance(const QString& id, const QString& label) {
  PluginInstanceView view;
  view.id = id;
  view.label = label;
  return view;
}

QString managerModelDetail(const QString& model) {
  // A local copy, because QString::replace edits the string in place.
  QString text = pluginText(PluginText::BackendModel);
  return text.replace(QStringLiteral("{model}"), model);
}

std::string managerUtf8(const QString& text) { return text.toStdString(); }

}  // namespace

// These names are untranslated identifiers that go into the fingerprint and the diagnostics. Using
// translated text here would make the registry revision depend on the UI language.
QString pluginRuntimeStateName(PluginRuntimeState state) {
  switch (state) {
    case PluginRuntimeState::validating:
      return QStringLiteral("validating");
    case PluginRuntimeState::starting:
      return QStringLiteral("starting");
    case PluginRuntimeState::ready:
      return QStringLiteral("ready");
    case PluginRuntimeState::draining:
      return QStringLiteral("draining");
    case PluginRuntimeState::blocked:
      return QStringLiteral("blocked");
    case PluginRuntimeState::disabled:
      return QStringLiteral("disabled");
    case PluginRuntimeState::error:
      return QStringLiteral("error");
  }
  return {};
}

QString instanceHealthName(InstanceHealth health) {
  switch (health) {
    case InstanceHealth::local:
      return QStringLiteral("local");
    case InstanceHealth::lastOk:
      return QStringLiteral("lastOk");
    case InstanceHealth::failing:
      return QStringLiteral("failing");
    case InstanceHealth::unchecked:
      return QStringLiteral("unchecked");
  }
  return {};
}

// Disabled instances count too: a plugin whose only configured instance is turned off is still
// configured. A plugin without instances is not.
bool PluginSnapshot::configured() const {
  for (const PluginInstanceView& instance : instances)
    if (instance.configured) return true;
  return false;
}

// Building the manager gathers nothing. The snapshot list stays empty until the first refresh or
// switch change, and both indirectly end in rebuild.
PluginManager::PluginManager(SourceManager& sources, PluginManagerProviders providers,
                             QObject* parent)
    : QObject(parent),
      catalog_(PluginCatalog::builtIn()),
      sources_(&sources),
      providers_(std::move(providers)) {
  switchesConnection_ = connect(&sources.switches(), &CapabilitySwitches::changed, this,
                                &PluginManager::switchesChanged);
}

PluginManager::~PluginManager() { dispose(); }

// May be called more than once; the destructor calls it as well. A refresh already under way still
// replaces the snapshots of a disposed manager, but rebuild no longer emits changed().
void PluginManager::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(switchesConnection_);
}

// The pointer leads into snapshots_, which each rebuild replaces. Use it at once and do not keep
// it across a wait or a rebuild.
const PluginSnapshot* PluginManager::snapshot(const QString& pluginId) const {
  for (const PluginSnapshot& snapshot : snapshots_)
    if (snapshot.definition.id == pluginId) return &snapshot;
  return nullptr;
}

QCoro::Task<void> PluginManager::refresh() {
  return refreshing_.run(0, [this] { return runRefresh(); });
}

QCoro::Task<void> PluginManager::runRefresh() {
  // The manager can be destroyed while this coroutine waits. The pointer is tested after each
  // wait, before a member is touched again.
  QPointer<PluginManager> self(this);
  if (sources_) {
    QCoro::Task<void> loading = sources_->load();
    try {
      co_await std::move(loading);
    } catch (const std::exception& e) {
      // A failed load does not end the refresh. The other plugins are still gathered, and the
      // source plugins show whatever configurations the source manager holds.
      CDL_WARN("plugins") << "The sources did not load for the plugin list:" << e.what();
    }
    if (!self) co_return;
  }
  // Only libraries whose service is present are listed. With neither service the list stays empty
  // and the helper returns without waiting.
  QStringList natives;
  if (MediaProcessingService* media =
          providers_.mediaProcessing ? providers_.mediaProcessing() : nullptr)
    natives << MediaNative::libraryFileFor(media->mediaProcessor().libraryPath());
  if (providers_.speechRegistry && providers_.speechRegistry())
    natives << AsrNative::libraryPath().value_or(AsrNative::defaultLibraryFile());
  QCoro::Task<void> opening = managerOpenLibrariesOffThread(natives);
  co_await std::move(opening);
  if (!self) co_return;
  QHash<QString, QList<PluginInstanceView>> gathered;
  // The loop waits inside its body, so it runs over a copy held by the coroutine. Iterating the
  // catalogue itself would leave the loop on a dead list if the manager went away during a wait.
  const QList<PluginDefinition> definitions = catalog_.definitions();
  for (const PluginDefinition& definition : definitions) {
    QCoro::Task<QList<PluginInstanceView>> gathering = gather(definition);
    QList<PluginInstanceView> instances;
    // The failure is only noted in the handler and dealt with after the test of self, because the
    // manager may be gone by then. The log line uses the id from the local copy.
    bool failed = false;
    try {
      instances = co_await std::move(gathering);
    } catch (const std::exception& e) {
      CDL_WARN("plugins") << "Gathering the instances of" << definition.id << "failed:" << e.what();
      failed = true;
    }
    if (!self) co_return;
    if (failed) {
      // A failed plugin goes on as supported but without instances. makeSnapshot then shows it as
      // blocked for lack of an instance if it is instance based, otherwise as disabled. The
      // failure of one plugin does not stop the others.
      unsupported_.remove(definition.id);
      instances.clear();
    }
    gathered.insert(definition.id, instances);
  }
  // Runs once after the whole loop, so readers of the snapshots see either the old list or the new
  // one, never a mixture.
  rebuild(gathered);
}

// Takes the definition by value so that the coroutine owns it during its waits. Each known plugin
// either clears its entry in unsupported_ or stores a reason there, which keeps an old reason from
// outliving the condition behind it. An id without a branch gives an empty list.
QCoro::Task<QList<PluginInstanceView>> PluginManager::gather(PluginDefinition definition) {
  QPointer<PluginManager> self(this);
  const QString id = definition.id;
  QList<PluginInstanceView> instances;
  if (definition.sourceKind) {
    unsupported_.remove(id);
    instances = gatherSources(definition);
  } else if (id == QLatin1String("metadata.nfo")) {
    unsupported_.remove(id);
    instances.append(managerBuiltInInstance(QStringLiteral("metadata.nfo"),
                                            pluginText(PluginText::NfoInstance)));
  } else if (id == QLatin1String("metadata.tmdb")) {
    QCoro::Task<QList<PluginInstanceView>> asking = gatherTmdb();
    // gatherTmdb updates unsupported_ itself, and no member is used here after the wait, so this
    // branch needs no test of self.
    instances = co_await std::move(asking);
  } else if (id == QLatin1String("media.ffmpeg")) {
    MediaProcessingService* service =
        providers_.mediaProcessing ? providers_.mediaProcessing() : nullptr;
    if (service && service->nativeAvailable()) {
      unsupported_.remove(id);
      instances.append(managerBuiltInInstance(id, pluginText(PluginText::FfmpegInstance)));
    } else {
      unsupported_.insert(id, pluginText(PluginText::FfmpegUnsupported));
    }
  } else if (id == QLatin1String("asr.whisper")) {
    AsrBackendRegistry* registry =
        providers_.speechRegistry ? providers_.speechRegistry() : nullptr;
    if (!registry) {
      unsupported_.insert(id, pluginText(PluginText::SpeechUnsupported));
    } else {
      QCoro::Task<QList<PluginInstanceView>> asking = gatherSpeech(registry);
      instances = co_await std::move(asking);
      // This touches a member after a wait, hence the test. The instances are local and can be
      // returned either way.
      if (self) unsupported_.remove(id);
    }
  } else if (id == QLatin1String("model.llm")) {
    // An empty summary means no model service at all and makes the plugin unsupported. A summary
    // with configured false gives an instance that is blocked, with a hint to configure it.
    const std::optional<ChatModelSummary> summary =
        providers_.model ? providers_.model() : std::nullopt;
    if (!summary) {
      unsupported_.insert(id, pluginText(PluginText::ModelUnsupported));
    } else {
      unsupported_.remove(id);
      PluginInstanceView model = managerBuiltInInstance(id, summary->label);
      model.health = InstanceHealth::unchecked;
      model.configured = summary->configured;
      if (summary->configured) {
        // The model is not contacted here, so the state is validating and the health unchecked.
        // That is enough for the plugin to count as available.
        model.state = PluginRuntimeState::validating;
      } else {
        model.state = PluginRuntimeState::blocked;
        model.detail = pluginText(PluginText::ModelNotConfigured);
      }
      instances.append(model);
    }
  }
  co_return instances;
}

// The answer has three values: empty means unsupported, false means supported but blocked for lack
// of a token, and true means validating. A missing provider leaves the answer empty and ends as
// unsupported too.
QCoro::Task<QList<PluginInstanceView>> PluginManager::gatherTmdb() {
  QPointer<PluginManager> self(this);
  const QString id = QStringLiteral("metadata.tmdb");
  QList<PluginInstanceView> instances;
  std::optional<bool> configured;
  if (providers_.tmdb) {
    QCoro::Task<std::optional<bool>> asking = providers_.tmdb();
    configured = co_await std::move(asking);
    if (!self) co_return instances;
  }
  if (!configured) {
    unsupported_.insert(id, pluginText(PluginText::TmdbUnsupported));
    co_return instances;
  }
  unsupported_.remove(id);
  PluginInstanceView tmdb = managerBuiltInInstance(id, pluginText(PluginText::TmdbInstance));
  tmdb.health = InstanceHealth::unchecked;
  tmdb.configured = *configured;
  if (*configured) {
    tmdb.state = PluginRuntimeState::validating;
  } else {
    tmdb.state = PluginRuntimeState::blocked;
    tmdb.detail = pluginText(PluginText::TmdbNoToken);
  }
  instances.append(tmdb);
  co_return instances;
}

// Lists one instance per backend, in the order of the registry. The raw pointer is used again
// after each wait, so the registry has to live until the task ends.
QCoro::Task<QList<PluginInstanceView>> PluginManager::gatherSpeech(AsrBackendRegistry* registry) {
  QPointer<PluginManager> self(this);
  QList<PluginInstanceView> instances;
  const QList<AsrBackendConfig> backends = registry->list();
  for (const AsrBackendConfig& backend : backends) {
    PluginInstanceView view = managerBuiltInInstance(backend.id, backend.name);
    // Backends that are not embedded are listed without being contacted: validating and unchecked,
    // with the model as detail. Only an embedded backend is asked for its status.
    if (backend.kind != QLatin1String("embedded")) {
      view.state = PluginRuntimeState::validating;
      view.health = InstanceHealth::unchecked;
      view.detail = managerModelDetail(backend.modelId);
      instances.append(view);
      continue;
    }
    // Stays empty both when the engine cannot be created and when asking for its status throws.
    // The two cases end below as blocked with the same general text, while an engine that answers
    // gives its own reason.
    std::optional<AsrBackendStatus> status;
    // Declared outside the try block so that the engine stays alive while its status is awaited.
    std::unique_ptr<SpeechRecognitionModelCapability> engine;
    try {
      engine = registry->backend(backend.id);
    } catch (const std::exception& e) {
      CDL_WARN("plugins") << "No speech backend" << backend.id << ":" << e.what();
    }
    if (engine) {
      QCoro::Task<AsrBackendStatus> asking = engine->status();
      try {
        status = co_await std::move(asking);
      } catch (const std::exception& e) {
        CDL_WARN("plugins") << "No status of speech backend" << backend.id << ":" << e.what();
      }
      if (!self) co_return instances;
    }
    if (status && status->available) {
      view.state = PluginRuntimeState::ready;
      view.detail = managerModelDetail(backend.modelId);
    } else if (status) {
      view.state = PluginRuntimeState::blocked;
      view.detail = status->reason;
    } else {
      view.state = PluginRuntimeState::blocked;
      view.detail = pluginText(PluginText::EmbeddedUnavailable);
    }
    instances.append(view);
  }
  co_return instances;
}

// Needs a definition with a source kind, which gather checks before calling. Reads the
// configurations without waiting, so all the instances of a plugin come from the same moment.
QList<PluginInstanceView> PluginManager::gatherSources(const PluginDefinition& definition) {
  QList<PluginInstanceView> instances;
  if (!sources_) return instances;
  SourceManager& sources = *sources_;
  for (const SourceConfig& config : sources.configs()) {
    if (config.kind != *definition.sourceKind) continue;
    PluginInstanceView view;
    view.id = config.id;
    // A name of blanks only is replaced by the label of the kind; any other name is kept as
    // entered, with its outer spaces.
    view.label = config.name.trimmed().isEmpty() ? source_kind::label(config.kind) : config.name;
    view.enabled = config.enabled;
    const SourceApplicationStatus status = sources.applicationStatus(config.id);
    switch (status) {
      case SourceApplicationStatus::disabled:
        view.state = PluginRuntimeState::disabled;
        break;
      case SourceApplicationStatus::ready:
        view.state = PluginRuntimeState::ready;
        break;
      case SourceApplicationStatus::failed:
        view.state = PluginRuntimeState::error;
        break;
      case SourceApplicationStatus::initialized:
        view.state = PluginRuntimeState::starting;
        break;
      case SourceApplicationStatus::saved:
        view.state = PluginRuntimeState::validating;
        break;
    }
    view.detail = sources.applicationLabel(config.id);
    const SourceCredentialStatus credential = sources.credentialStatus(config.id);
    const SourceAuthorization authorization = credential.authorization;
    // A credential problem overrides the state and detail set above, but only for an enabled
    // source; a disabled one keeps its state. For example, a ready source with an expired sign-in
    // becomes blocked and shows the credential label.
    if (config.enabled && (authorization == SourceAuthorization::missing ||
                           authorization == SourceAuthorization::expired ||
                           authorization == SourceAuthorization::rejected)) {
      view.state = PluginRuntimeState::blocked;
      view.detail = credential.label();
    }
    // Health follows the application status and not the state that the credentials may have
    // changed. The ready source with the expired sign-in therefore keeps lastOk.
    if (config.kind == SourceKind::local)
      view.health = InstanceHealth::local;
    else if (status == SourceApplicationStatus::ready)
      view.health = InstanceHealth::lastOk;
    else if (status == SourceApplicationStatus::failed)
      view.health = InstanceHealth::failing;
    else
      view.health = InstanceHealth::unchecked;
    view.savedRevision = config.revision;
    if (const std::optional<SourceStateRow> row = sources.application(config.id)) {
      if (row->appliedRevision) view.appliedRevision = *row->appliedRevision;
      view.errorCode = row->errorCode;
    }
    const SourceInstanceImpact impact = sources.impact(config.id);
    view.playing = impact.openStreams;
    view.running = impact.runningCalls;
    // Only a missing credential makes a source unconfigured. With an expired or rejected one it
    // stays configured, although it is blocked while enabled.
    view.configured = authorization != SourceAuthorization::missing;
    instances.append(view);
  }
  return instances;
}

// A plugin is enabled when it is known, supported and switched on, and the same holds for its
// dependencies, followed recursively. For example, asr.whisper at depth 0 asks for media.ffmpeg at
// depth 1, so turning off the latter turns off both.
bool PluginManager::enabledAt(const QString& pluginId, int depth) const {
  const PluginDefinition* definition = catalog_[pluginId];
  if (!definition || unsupported_.contains(pluginId)) return false;
  // Ends the recursion should dependencies form a loop. The catalogue already rejects cycles, so
  // with 18 plugins a valid chain reaches depth 17 at most and never gets here.
  if (depth > catalog_.definitions().size()) return false;
  if (sources_ && !sources_->switches().isOn(pluginId)) return false;
  for (const QString& dependency : definition->dependencies)
    if (!enabledAt(dependency, depth + 1)) return false;
  return true;
}

bool PluginManager::pluginEnabled(const QString& pluginId) const { return enabledAt(pluginId, 0); }

// Grants are kept per source instance, not per plugin: allowing writes to one share says nothing
// about another share of the same kind.
bool PluginManager::sourceWriteGranted(const QString& instanceId) const {
  if (!sources_) return false;
  return sources_->switches().state().sourceWriteGrants.count(instanceId) > 0;
}

// Tells whether a capability can be used with the given instances. makeSnapshot passes the freshly
// gathered ones, decide those of the current snapshot, so both follow the same rule.
bool PluginManager::usable(const PluginDefinition& definition, const QString& capability,
                           const QList<PluginInstanceView>& instances) const {
  if (!pluginEnabled(definition.id)) return false;
  // Writing is decided first and apart: it needs one enabled instance with a grant, and the state
  // of the instance is not asked.
  if (capability == QLatin1String("source.write")) {
    for (const PluginInstanceView& instance : instances)
      if (instance.enabled && sourceWriteGranted(instance.id)) return true;
    return false;
  }
  // Without instances to choose from, an enabled plugin is enough. Otherwise one enabled instance
  // that is not blocked will do; an instance in error still counts, as the failure may pass by the
  // next call.
  if (!definition.instanceBased) return true;
  for (const PluginInstanceView& instance : instances)
    if (instance.enabled && instance.state != PluginRuntimeState::blocked) return true;
  return false;
}

// The first condition that applies decides the state: unsupported, a disabled dependency, no
// instance, the enabled instances, and last all instances disabled. Changing the order changes
// which reason the user reads.
PluginSnapshot PluginManager::makeSnapshot(const PluginDefinition& definition,
                                           const QList<PluginInstanceView>& instances) const {
  PluginSnapshot snapshot;
  snapshot.definition = definition;
  snapshot.instances = instances;
  snapshot.platformSupported = !unsupported_.contains(definition.id);
  auto set = [&snapshot](PluginRuntimeState state, std::optional<QString> reason) {
    snapshot.state = state;
    snapshot.reason = std::move(reason);
  };
  // Disabled instances are left out of the state, so a source that is turned off cannot make its
  // plugin look faulty.
  QList<PluginInstanceView> enabled;
  for (const PluginInstanceView& instance : instances)
    if (instance.enabled) enabled.append(instance);
  auto any = [&enabled](PluginRuntimeState state) {
    for (const PluginInstanceView& instance : enabled)
      if (instance.state == state) return true;
    return false;
  };
  // Only the first disabled dependency in declaration order is named in the reason.
  std::optional<QString> missingDependency;
  for (const QString& dependency : definition.dependencies)
    if (!pluginEnabled(dependency)) {
      missingDependency = dependency;
      break;
    }
  if (unsupported_.contains(definition.id)) {
    set(PluginRuntimeState::blocked, unsupported_.value(definition.id));
  } else if (missingDependency) {
    const PluginDefinition* dependency = catalog_[*missingDependency];
    QString reason = pluginText(PluginText::DependencyDisabled);
    // The id stands in for the name when the catalogue has no such plugin.
    reason.replace(QStringLiteral("{name}"), dependency ? dependency->name() : *missingDependency);
    set(PluginRuntimeState::blocked, reason);
  } else if (definition.instanceBased && instances.isEmpty()) {
    set(PluginRuntimeState::blocked, pluginText(PluginText::NoInstance));
  } else if (!enabled.isEmpty()) {
    // The list is not empty in this branch, so true really means that each enabled instance is
    // blocked.
    bool allBlocked = true;
    for (const PluginInstanceView& instance : enabled)
      if (instance.state != PluginRuntimeState::blocked) allBlocked = false;
    // An error wins over everything: one failed and one ready source give error. One ready and one
    // blocked source give ready with a note that something needs attention, and one blocked and
    // one validating source give validating without a reason. If all are blocked, the detail of
    // the first becomes the reason.
    if (any(PluginRuntimeState::error))
      set(PluginRuntimeState::error, pluginText(PluginText::InstanceFailed));
    else if (allBlocked)
      set(PluginRuntimeState::blocked, enabled.first().detail);
    else if (any(PluginRuntimeState::ready))
      set(PluginRuntimeState::ready,
          any(PluginRuntimeState::blocked)
              ? std::optional<QString>(pluginText(PluginText::NeedsAttention))
              : std::nullopt);
    else
      set(any(PluginRuntimeState::starting) ? PluginRuntimeState::starting
                                            : PluginRuntimeState::validating,
          std::nullopt);
  } else {
    set(PluginRuntimeState::disabled, pluginText(PluginText::AllDisabled));
  }
  for (const PluginCapabilityInfo& capability : definition.capabilities) {
    // A capability without a tool of any sort is not listed, even if it is usable. A plugin that
    // is switched off lists none, because usable refuses it first.
    const bool offersTools = !capability.tools.isEmpty() || !capability.routedTools.isEmpty() ||
                             !capability.taskTools.isEmpty();
    if (offersTools && usable(definition, capability.id, instances))
      snapshot.capabilities.append(capability.id);
  }
  return snapshot;
}

// Describes the snapshots as text so that rebuild can tell whether they changed. Health, error
// codes and instance details are left out; a detail counts only where it has become the reason of
// the plugin.
QString PluginManager::fingerprint() const {
  Json list = Json::array();
  // With the revision of the switches included, a policy change gives a new fingerprint even if
  // the snapshots look the same.
  list.push_back(sources_ ? sources_->switches().revision() : 0);
  for (const PluginSnapshot& snapshot : snapshots_) {
    Json entry = Json::array();
    entry.push_back(managerUtf8(snapshot.definition.id));
    entry.push_back(snapshot.enabled);
    entry.push_back(managerUtf8(pluginRuntimeStateName(snapshot.state)));
    entry.push_back(snapshot.reason ? Json(managerUtf8(*snapshot.reason)) : Json(nullptr));
    for (const PluginInstanceView& instance : snapshot.instances) {
      Json view = Json::array();
      view.push_back(managerUtf8(instance.id));
      view.push_back(managerUtf8(instance.label));
      view.push_back(instance.enabled);
      view.push_back(managerUtf8(pluginRuntimeStateName(instance.state)));
      view.push_back(instance.savedRevision ? Json(*instance.savedRevision) : Json(nullptr));
      // Only busy or idle counts. Going from one open stream to three leaves the fingerprint
      // alone; going from one to none changes it.
      view.push_back(instance.playing > 0 || instance.running > 0);
      entry.push_back(std::move(view));
    }
    list.push_back(std::move(entry));
  }
  return QString::fromStdString(list.dump());
}

// Plugins missing from the hash get an empty instance list, so there is one snapshot per catalogue
// entry, in catalogue order.
void PluginManager::rebuild(const QHash<QString, QList<PluginInstanceView>>& instances) {
  QList<PluginSnapshot> next;
  for (const PluginDefinition& definition : catalog_.definitions())
    next.append(makeSnapshot(definition, instances.value(definition.id)));
  // The new list has to be in place before the fingerprint is taken, since fingerprint() reads
  // snapshots_.
  snapshots_ = std::move(next);
  const QString print = fingerprint();
  if (print != lastFingerprint_) {
    lastFingerprint_ = print;
    // The revision moves only when the fingerprint differs, while changed() is emitted after each
    // rebuild. Listeners that care only about real changes can compare the revision.
    ++registryRevision_;
  }
  if (!disposed_) emit changed();
}

// Collects the instances in a hash of its own first, because rebuild replaces the snapshots they
// come from. Only what depends on switches, grants and unsupported_ is worked out anew.
void PluginManager::rebuildFromSnapshots() {
  QHash<QString, QList<PluginInstanceView>> instances;
  for (const PluginSnapshot& snapshot : snapshots_)
    instances.insert(snapshot.definition.id, snapshot.instances);
  rebuild(instances);
}

void PluginManager::switchesChanged() {
  if (disposed_) return;
  // Rebuilding at once makes the new switches show in the snapshots without waiting for the
  // services. The refresh that follows replaces the old instance data when it is done.
  rebuildFromSnapshots();
  detach(refresh(), QStringLiteral("plugin refresh after a policy change"));
}

ToolDecision PluginManager::decide(const QString& tool) {
  // Task tools stay allowed even when their plugin is off: subtitle_task_get still answers after
  // asr.whisper was disabled.
  if (catalog_.taskTools().contains(tool)) return ToolDecision::allowed;
  const auto owners = catalog_.exclusiveTools().constFind(tool);
  // A tool that no plugin owns is not the concern of this check and passes, as source_browse does.
  if (owners == catalog_.exclusiveTools().constEnd()) return ToolDecision::allowed;
  // Separates the two refusals. If all owners are disabled, as for media_probe with media.ffmpeg
  // off, the capability is unavailable; if an owner is enabled but its capability is not usable,
  // the policy has changed.
  bool anyEnabled = false;
  for (const PluginCapabilityOwner& owner : *owners) {
    if (!pluginEnabled(owner.pluginId)) continue;
    anyEnabled = true;
    const PluginDefinition* definition = catalog_[owner.pluginId];
    const PluginSnapshot* current = snapshot(owner.pluginId);
    // Before the first rebuild there is no snapshot. The empty list then refuses plugins based on
    // instances, while the others need none.
    const QList<PluginInstanceView> none;
    if (usable(*definition, owner.capabilityId, current ? current->instances : none))
      return ToolDecision::allowed;
  }
  return anyEnabled ? ToolDecision::policyChanged : ToolDecision::capabilityUnavailable;
}

// Checks one call on one instance: the plugin must be enabled, and writing also needs a plugin
// that declares source.write and a grant for this very instance. An instance found in the snapshot
// must be enabled as well.
bool PluginManager::aiAllows(const QString& pluginId, const QString& capability,
                             const QString& instanceId) {
  const PluginDefinition* definition = catalog_[pluginId];
  if (!definition || !pluginEnabled(pluginId)) return false;
  if (capability == QLatin1String("source.write") &&
      (!definition->capability(capability) || !sourceWriteGranted(instanceId)))
    return false;
  if (const PluginSnapshot* current = snapshot(pluginId))
    for (const PluginInstanceView& instance : current->instances)
      if (instance.id == instanceId) return instance.enabled;
  return true;
}

// Throws for an unknown instance and for a kind that cannot be written to, such as a local source,
// and does so for a withdrawal as well as for a grant.
void PluginManager::setSourceWrite(const QString& instanceId, bool granted) {
  const PluginDefinition* definition = nullptr;
  if (sources_)
    for (const SourceConfig& config : sources_->configs())
      if (config.id == instanceId) {
        // Builds the plugin id from the kind, so the name of a kind has to match the catalogue id
        // after the "source." prefix.
        definition = catalog_[QStringLiteral("source.") + source_kind::name(config.kind)];
        break;
      }
  if (!definition || !definition->capability(QStringLiteral("source.write")))
    throw PluginException(ErrorCode::sourceNotWritable, pluginText(PluginText::NotWritable), false);
  // The switches store the grant and notify; the manager rebuilds and refreshes from there.
  sources_->switches().setSourceWrite(instanceId, granted);
}

void PluginManager::reloadPolicy() {
  if (sources_) sources_->switches().reload();
}

// Gives an empty object for an unknown id and also before the first rebuild.
OrderedJson PluginManager::diagnostics(const QString& pluginId) const {
  const PluginSnapshot* current = snapshot(pluginId);
  if (!current) return OrderedJson::object();
  OrderedJson record = OrderedJson::object();
  record["plugin"] = managerUtf8(pluginId);
  record["version"] = managerUtf8(current->definition.version);
  record["enabled"] = current->enabled;
  record["state"] = managerUtf8(pluginRuntimeStateName(current->state));
  record["platformSupported"] = current->platformSupported;
  record["registryRevision"] = registryRevision_;
  record["policyRevision"] = sources_ ? sources_->switches().revision() : 0;
  record["configured"] = current->configured();
  record["available"] = current->platformSupported && managerUsableState(current->state);
  OrderedJson capabilities = OrderedJson::array();
  for (const QString& capability : current->capabilities)
    capabilities.push_back(managerUtf8(capability));
  record["capabilities"] = std::move(capabilities);
  OrderedJson instances = OrderedJson::array();
  int index = 0;
  for (const PluginInstanceView& instance : current->instances) {
    OrderedJson view = OrderedJson::object();
    // Instances are told apart by their position only. Ids, labels and details are left out of the
    // record, and details may hold free text from the services.
    view["index"] = index++;
    view["enabled"] = instance.enabled;
    view["state"] = managerUtf8(pluginRuntimeStateName(instance.state));
    view["health"] = managerUtf8(instanceHealthName(instance.health));
    // Optional values are left out when they are not set, so a reader has to test for the key and
    // not for null.
    if (instance.savedRevision) view["savedRevision"] = *instance.savedRevision;
    if (instance.appliedRevision) view["appliedRevision"] = *instance.appliedRevision;
    if (instance.errorCode) view["errorCode"] = managerUtf8(*instance.errorCode);
    view["playing"] = instance.playing;
    view["running"] = instance.running;
    instances.push_back(std::move(view));
  }
  record["instances"] = std::move(instances);
  return record;
}

// Works from the current snapshots and does not refresh them, so the answer is as old as the last
// rebuild.
OrderedJson PluginManager::describeForAi() {
  OrderedJson plugins = OrderedJson::array();
  for (const PluginSnapshot& current : snapshots_) {
    const PluginDefinition& definition = current.definition;
    OrderedJson entry = OrderedJson::object();
    entry["plugin_id"] = managerUtf8(definition.id);
    entry["name"] = managerUtf8(definition.name());
    entry["category"] = managerUtf8(pluginCategoryLabel(definition.category));
    entry["runs_on"] = managerUtf8(managerRunsOn(definition.location));
    entry["configured"] = current.configured();
    const bool available = current.platformSupported && managerUsableState(current.state);
    entry["available"] = available;
    // A reason is given only for plugins that are not available. A plugin that is ready but needs
    // attention is listed without its note.
    if (!available)
      entry["reason"] = managerUtf8(
          current.reason ? *current.reason : pluginText(PluginText::TemporarilyUnavailable));
    OrderedJson capabilities = OrderedJson::array();
    for (const QString& id : current.capabilities) {
      // Takes the label from the first plugin in the catalogue that declares the id, so a
      // capability shared by several plugins reads the same for each. The bare id remains if none
      // is found.
      QString label = id;
      for (const PluginDefinition& any : catalog_.definitions())
        if (const PluginCapabilityInfo* info = any.capability(id)) {
          label = info->label();
          break;
        }
      capabilities.push_back(managerUtf8(label));
    }
    entry["capabilities"] = std::move(capabilities);
    OrderedJson instances = OrderedJson::array();
    if (definition.instanceBased)
      for (const PluginInstanceView& instance : current.instances) {
        // Disabled instances are hidden here but still count for "configured" above, so a plugin
        // can be configured and list no instance.
        if (!instance.enabled) continue;
        OrderedJson view = OrderedJson::object();
        view["instance_id"] = managerUtf8(instance.id);
        view["name"] = managerUtf8(instance.label);
        instances.push_back(std::move(view));
      }
    entry["instances"] = std::move(instances);
    entry["settings_target"] = "plugins/" + managerUtf8(definition.id);
    entry["settings_path"] = "AI → " + managerUtf8(definition.name());
    plugins.push_back(std::move(entry));
  }
  OrderedJson external = OrderedJson::array();
  if (external_) {
    OrderedJson listed = external_();
    // Anything but an array is dropped, so the field is always an array, empty when no lister is
    // set.
    if (listed.is_array()) external = std::move(listed);
  }
  OrderedJson status = OrderedJson::object();
  status["plugins"] = std::move(plugins);
  status["external_capabilities"] = std::move(external);
  status["note"] = kPluginStatusNote;
  return status;
}

// Replaces the earlier lister. It is called anew for each description, so what it captures has to
// stay valid as long as it is set here.
void PluginManager::setExternalCapabilities(ExternalCapabilitiesLister lister) {
  external_ = std::move(lister);
}

}  // namespace cdl::assistant
