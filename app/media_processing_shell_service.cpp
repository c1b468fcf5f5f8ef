/*
 * Runs the media processing service within a shell session, building it from the session's library
 * and sources and awaiting its recovery as the start.
 */
#include "app/media_processing_shell_service.h"

#include "data/library/library_database.h"
#include "data/library/library_service.h"

namespace cdl {

QCoro::Task<void> MediaProcessingShellService::start() {
  QCoro::Task<void> recovering = service_->recover();
  co_await std::move(recovering);
}

void MediaProcessingShellService::dispose() { service_->dispose(); }

AppShellFactories::Service MediaProcessingShellService::factory() {
  return [](const ShellContext& context) -> std::unique_ptr<ShellService> {
    if (!context.library || !context.sources) return nullptr;
    sql::Database reads = LibraryDatabase::openPath(context.library->repository().databasePath());
    // The service takes over the read connection but gets plain pointers to the switches and the
    // writer, so the sources and the library must outlive it.
    auto service = std::make_unique<MediaProcessingService>(
        std::move(reads), &MediaProcessingService::defaultRoot, context.sources,
        &context.sources->switches(), &context.library->writer());
    return std::make_unique<MediaProcessingShellService>(std::move(service));
  };
}

}  // namespace cdl
