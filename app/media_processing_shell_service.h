#pragma once

#include <memory>

#include "app/app_shell.h"
#include "capabilities/media_processing/media_processing_service.h"

namespace cdl {

// The media processing service as a session service of the shell: built with the library's
// writer, a read connection of its own, the source manager and its capability switches; its
// start is the start-up recovery.
class MediaProcessingShellService : public ShellService {
 public:
  explicit MediaProcessingShellService(std::unique_ptr<MediaProcessingService> service)
      : service_(std::move(service)) {}

  QCoro::Task<void> start() override;
  void dispose() override;

  MediaProcessingService* service() const { return service_.get(); }

  // The shell's factory: none without a library or a source manager.
  static AppShellFactories::Service factory();

 private:
  std::unique_ptr<MediaProcessingService> service_;
};

}  // namespace cdl
