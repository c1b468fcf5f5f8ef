/*
 * Builds the session's subtitle generation and takes it down again. The constructor makes only the
 * registry; factory() adds the generation service, which start() and dispose() use unchecked, so a
 * shell needs to come from factory() before either is called. The service holds a plain pointer to
 * the registry, which sets the order of destruction.
 */
#include "app/subtitles_shell_service.h"

#include <QFileInfo>

#include "app/media_processing_shell_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"

namespace cdl {

SubtitlesShellService::SubtitlesShellService(sql::Database configuration,
                                             std::unique_ptr<AsrModelStore> models)
    : configuration_(std::move(configuration)), models_(std::move(models)) {
  // Built from the members, since both parameters have already been moved from.
  registry_ = std::make_unique<AsrBackendRegistry>(configuration_, models_.get());
}

// The service goes before the registry it uses, the registry before its connection.
SubtitlesShellService::~SubtitlesShellService() {
  service_.reset();
  registry_.reset();
}

QCoro::Task<void> SubtitlesShellService::start() {
  QCoro::Task<void> recovering = service_->recover();
  co_await std::move(recovering);
}

void SubtitlesShellService::dispose() { service_->dispose(); }

SubtitlesShellService* SubtitlesShellService::active() {
  // The cast gives null both when nothing is active and when the active service is of another
  // class.
  return dynamic_cast<SubtitlesShellService*>(activeSubtitleGeneration());
}

AppShellFactories::Service SubtitlesShellService::factory() {
  return [](const ShellContext& context) -> std::unique_ptr<ShellService> {
    if (!context.library) return nullptr;
    const QString libraryPath = context.library->repository().databasePath();
    // The configuration is opened in the library's own folder: a library at /data/library.db opens
    // it in /data.
    sql::Database configuration =
        ConfigurationDatabase::openAt(QFileInfo(libraryPath).absolutePath());
    auto shell = std::make_unique<SubtitlesShellService>(std::move(configuration),
                                                         std::make_unique<AsrModelStore>());
    auto* processing = dynamic_cast<MediaProcessingShellService*>(context.mediaProcessing);
    CapabilitySwitches* switches = context.sources ? &context.sources->switches() : nullptr;
    shell->service_ = std::make_unique<SubtitleGenerationService>(
        shell->registry_.get(), LibraryDatabase::openPath(libraryPath),
        processing ? processing->service() : nullptr, &SubtitleGenerationService::defaultRoot,
        switches, &context.library->writer());
    return shell;
  };
}

}  // namespace cdl
