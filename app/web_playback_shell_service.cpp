/*
 * Wraps the web playback service for the shell, passing shutdown and disposal straight on to it.
 * The catalog it reads from is built here over the library and the sources.
 */
#include "app/web_playback_shell_service.h"

#include "capabilities/web_playback/web_playback_catalog.h"
#include "capabilities/web_playback/web_playback_service.h"

namespace cdl {

WebPlaybackShellService::WebPlaybackShellService(LibraryService* library, SourceManager* sources)
    : service_(std::make_unique<WebPlaybackService>(
          std::make_shared<LibraryWebPlaybackCatalog>(library, sources))) {}

WebPlaybackShellService::~WebPlaybackShellService() = default;

QCoro::Task<void> WebPlaybackShellService::shutdown() { return service_->shutdown(); }

void WebPlaybackShellService::dispose() { service_->dispose(); }

AppShellFactories::Service WebPlaybackShellService::factory() {
  return [](const ShellContext& context) -> std::unique_ptr<ShellService> {
    // The catalog needs both, so without either there is no web playback.
    if (!context.library || !context.sources) return nullptr;
    return std::make_unique<WebPlaybackShellService>(context.library, context.sources);
  };
}

WebPlaybackService* WebPlaybackShellService::of(ShellService* slot) {
  // A null slot also casts to null, so callers need one check only.
  auto* shell = dynamic_cast<WebPlaybackShellService*>(slot);
  return shell ? shell->service() : nullptr;
}

}  // namespace cdl
