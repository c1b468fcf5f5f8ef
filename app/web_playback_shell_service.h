#pragma once

#include <memory>

#include "app/app_shell.h"

namespace cdl {

class WebPlaybackService;

// The shell's web playback: the service over the library catalog, built but not started; on
// exit the shell awaits its shutdown, then disposes it.
class WebPlaybackShellService : public ShellService {
 public:
  WebPlaybackShellService(LibraryService* library, SourceManager* sources);
  ~WebPlaybackShellService() override;
  WebPlaybackService* service() const { return service_.get(); }
  QCoro::Task<void> shutdown() override;
  void dispose() override;

  static AppShellFactories::Service factory();
  // The service behind a shell slot, or null when the slot holds something else.
  static WebPlaybackService* of(ShellService* slot);

 private:
  std::unique_ptr<WebPlaybackService> service_;
};

}  // namespace cdl
