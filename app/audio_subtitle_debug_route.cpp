#include "app/audio_subtitle_debug_route.h"

#include "app/subtitles_shell_service.h"
#include "capabilities/speech/subtitle_debug_host.h"
#include "features/library/detail/page/media_detail_page.h"
#include "features/settings/asr_settings_section.h"

namespace cdl {

void registerAudioSubtitleDebugPage() {
  MediaDetailPage::setAudioSubtitleDebugFactory([](AudioSubtitleTarget target) -> QWidget* {
    SubtitlesShellService* shell = SubtitlesShellService::active();
    std::shared_ptr<SubtitleDebugHost> host;
    if (shell && shell->service())
      host = std::make_shared<ServiceSubtitleDebugHost>(shell->service());
    return new AudioSubtitleDebugPage(std::move(host), std::move(target));
  });
  // "Install or choose a model": the settings' section over the shell's own registry and model
  // store, which live as long as the shell (the pointers do not own them).
  AudioSubtitleDebugPage::setModelSettingsFactory([](QWidget*) -> QWidget* {
    SubtitlesShellService* shell = SubtitlesShellService::active();
    if (!shell || !shell->registry() || !shell->models()) return nullptr;
    AsrSettingsServices services{
        std::shared_ptr<AsrBackendRegistry>(std::shared_ptr<void>(), shell->registry()),
        std::shared_ptr<AsrModelStore>(std::shared_ptr<void>(), shell->models())};
    return new AsrSettingsSection(services);
  });
}

}  // namespace cdl
