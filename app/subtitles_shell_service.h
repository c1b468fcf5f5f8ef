#pragma once

#include <memory>

#include "app/app_shell.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/asr_model_store.h"
#include "capabilities/speech/subtitle_generation_service.h"

namespace cdl {

// Subtitle generation as a session service of the shell: the speech backend registry over a
// configuration connection of its own and the default model store, and the subtitle generation
// service over the library's writer, a read connection of its own and the shell's media
// processing; its start is the start-up recovery.
class SubtitlesShellService : public ShellService {
 public:
  SubtitlesShellService(sql::Database configuration, std::unique_ptr<AsrModelStore> models);
  ~SubtitlesShellService() override;

  QCoro::Task<void> start() override;
  void dispose() override;

  SubtitleGenerationService* service() const { return service_.get(); }
  AsrBackendRegistry* registry() const { return registry_.get(); }
  AsrModelStore* models() const { return models_.get(); }

  // The shell's factory: none without a library; built without media processing when the shell
  // has none (every run then ends "ffmpeg_unavailable").
  static AppShellFactories::Service factory();
  // The running shell's service, or none.
  static SubtitlesShellService* active();

 private:
  sql::Database configuration_;
  std::unique_ptr<AsrModelStore> models_;
  std::unique_ptr<AsrBackendRegistry> registry_;
  std::unique_ptr<SubtitleGenerationService> service_;
};

}  // namespace cdl
