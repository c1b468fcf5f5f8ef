/*
 * Connects a plugin manager to the shell and supplies the settings pages that show it. factory()
 * builds the manager over callbacks from providers(), which look up speech, media, TMDB and model
 * state when called instead of copying it. start() then awaits a refresh of that manager.
 * groupPages() returns a builder that makes one page per call, with the manager and external
 * service setup of the context's plugin service. The model and voice forms on those pages get a
 * callback that refreshes the same manager.
 */
#include "app/plugins_shell_service.h"

#include <QPointer>

#include "app/assistant_shell_service.h"
#include "app/media_processing_shell_service.h"
#include "app/subtitles_shell_service.h"
#include "capabilities/assistant/external/external_service_setup.h"
#include "core/util/logging.h"
#include "data/assistant/assistant_store.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "features/assistant/model_settings/assistant_model_settings.h"
#include "features/assistant/plugins/plugin_group_page.h"
#include "features/assistant/voice/voice_settings_section.h"
#include "features/settings/settings_page.h"

namespace cdl {

namespace {

// Whether the metadata settings count TMDB as configured; false when reading them fails.
// The settings are read again after the secure store answered, which may be after the library
// closed (the shell went meanwhile): a library that is gone reads as nothing stored.
QCoro::Task<std::optional<bool>> pluginsTmdbConfigured(LibraryService* library) {
  // The guard is made before the first suspension, and both callbacks hold a copy of it instead of
  // the raw pointer. Once the library is destroyed, a read gives the fallback and a write does
  // nothing.
  QPointer<LibraryService> guarded(library);
  TmdbSettingReader reader = [guarded](const QString& key, const QString& fallback) {
    return guarded ? guarded->repository().metadata().setting(key, fallback) : fallback;
  };
  TmdbSettingWriter writer = [guarded](const QString& key, const QString& value) {
    if (guarded) guarded->repository().metadata().setSetting(key, value);
  };
  QCoro::Task<TmdbConfig> reading = TmdbConfig::fromSettings(std::move(reader), std::move(writer));
  std::optional<TmdbConfig> config;
  try {
    config = co_await std::move(reading);
  } catch (const std::exception& e) {
    CDL_WARN("plugins") << "The TMDB settings did not read:" << e.what();
  }
  // An empty config, left by a failed read, gives an optional that holds false, not an empty
  // optional.
  std::optional<bool> configured = config && config->configured();
  co_return configured;
}

// The plugin list after a saved voice or model configuration; nothing without a manager.
QCoro::Task<void> pluginsRefresh(QPointer<assistant::PluginManager> manager) {
  if (!manager) co_return;
  QCoro::Task<void> refreshing = manager->refresh();
  co_await std::move(refreshing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

QCoro::Task<void> PluginsShellService::start() {
  QCoro::Task<void> refreshing = manager_->refresh();
  co_await std::move(refreshing);
}

void PluginsShellService::dispose() { manager_->dispose(); }

// The casts run once, here, so a service absent from the context stays absent for these callbacks,
// which then yield null. A present one is asked again at each call, through a raw pointer, so it
// must still exist then.
assistant::PluginManagerProviders PluginsShellService::providers(const ShellContext& context) {
  assistant::PluginManagerProviders providers;
  auto* subtitles = dynamic_cast<SubtitlesShellService*>(context.subtitles);
  providers.speechRegistry = [subtitles]() -> AsrBackendRegistry* {
    return subtitles ? subtitles->registry() : nullptr;
  };
  auto* processing = dynamic_cast<MediaProcessingShellService*>(context.mediaProcessing);
  providers.mediaProcessing = [processing]() -> MediaProcessingService* {
    return processing ? processing->service() : nullptr;
  };
  LibraryService* library = context.library;
  providers.tmdb = [library] { return pluginsTmdbConfigured(library); };
  providers.model = [library]() -> std::optional<assistant::ChatModelSummary> {
    assistant::AssistantConfig config;
    try {
      config = assistant::AssistantStore::loadConfig(library->repository().configuration());
    } catch (const std::exception& e) {
      CDL_WARN("plugins") << "The model configuration did not read:" << e.what();
    }
    // After a failed read the default configuration is summarised, so a value is returned in
    // either case. Platform use alone is enough for the second value: usePlatform true and hasKey
    // false give true.
    return assistant::ChatModelSummary{chatModelLabel(config.model, config.endpoint),
                                       config.usePlatform || config.hasKey};
  };
  return providers;
}

std::shared_ptr<assistant::ExternalServiceSetup> PluginsShellService::externalSetup(
    LibraryService* library) {
  // The first call with a library decides the setup; later calls return that same object whatever
  // library they pass. If opening the registry throws, the member stays null and the next call
  // tries again.
  if (!externalSetup_ && library) {
    std::shared_ptr<assistant::ExternalServiceRegistry> registry =
        assistant::ExternalServiceRegistry::forDb(library->repository().configuration());
    externalSetup_ = std::make_shared<assistant::ExternalServiceSetup>(
        std::move(registry), assistant::ExternalServiceSetup::HttpClientMaker(),
        assistant::ExternalServiceSetup::kProbeTimeout);
  }
  return externalSetup_;
}

std::function<QWidget*(const QString& group)> PluginsShellService::groupPages(
    const ShellContext& context) {
  auto* service = dynamic_cast<PluginsShellService*>(context.plugins);
  if (!service) return {};
  LibraryService* library = context.library;
  SourceManager* sources = context.sources;
  QPointer<assistant::PluginManager> manager(service->manager());
  PluginEditorOpener opener = pluginEditorOpener(library, {}, sources);
  auto* assistantService = dynamic_cast<AssistantShellService*>(context.assistant);
  const bool hasAssistant = assistantService != nullptr;
  QPointer<AssistantShellService> assistantGuard(assistantService);
  // The model form over the assistant's store, once the module is built; null: Unavailable.
  std::function<QWidget*()> modelSettings = [assistantGuard, manager]() -> QWidget* {
    assistant::AssistantModule* module = assistantGuard ? assistantGuard->module() : nullptr;
    if (!module) return nullptr;
    return new assistant::AssistantModelSettings(module->store(),
                                                 [manager] { return pluginsRefresh(manager); });
  };
  QPointer<AppShell> shell(qobject_cast<AppShell*>(context.shell));
  return [service, manager, library, sources, opener, hasAssistant, modelSettings,
          shell](const QString& group) -> QWidget* {
    assistant::PluginGroupPageInputs inputs;
    // A group name that is not recognised opens the built-in group.
    inputs.group = assistant::pluginGroupFromName(group).value_or(assistant::PluginGroup::builtIn);
    inputs.manager = manager;
    // The service owns the manager and keeps it for its whole life, so a live manager guard also
    // tells that the raw service pointer can be used. A setup that throws is logged and the page
    // is built without it.
    if (manager) {
      try {
        inputs.setup = service->externalSetup(library);
      } catch (const std::exception& e) {
        CDL_WARN("plugins") << "The external service setup did not open:" << e.what();
      }
    }
    inputs.sources = sources;
    inputs.editorOpener = opener;
    inputs.assistant = hasAssistant;
    inputs.modelSettings = modelSettings;
    inputs.whisperSettings = [shell, manager]() -> QWidget* {
      // The assistant service is looked up through the guarded shell on each request; without its
      // library or secure store there is no form.
      auto* assistant =
          shell ? dynamic_cast<AssistantShellService*>(shell->assistantModule()) : nullptr;
      if (!assistant || !assistant->library() || !assistant->secure()) return nullptr;
      assistant::VoiceSettings settings(assistant->library()->repository().configuration(),
                                        *assistant->secure());
      return new assistant::VoiceSettingsSection(settings,
                                                 [manager] { return pluginsRefresh(manager); });
    };
    return new assistant::PluginGroupPage(std::move(inputs));
  };
}

AppShellFactories::Service PluginsShellService::factory() {
  return [](const ShellContext& context) -> std::unique_ptr<ShellService> {
    // This check comes first because the next line dereferences the sources and the model provider
    // uses the library without testing it.
    if (!context.library || !context.sources) return nullptr;
    auto manager = std::make_unique<assistant::PluginManager>(*context.sources, providers(context));
    return std::make_unique<PluginsShellService>(std::move(manager));
  };
}

}  // namespace cdl
