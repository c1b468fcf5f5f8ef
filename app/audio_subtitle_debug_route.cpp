#include "app/audio_subtitle_debug_route.h"

#include "app/subtitles_shell_service.h"
#include "capabilities/speech/subtitle_debug_host.h"
#include "features/library/detail/page/media_detail_page.h"

namespace cdl {

void registerAudioSubtitleDebugPage() {
  MediaDetailPage::setAudioSubtitleDebugFactory([](AudioSubtitleTarget target) -> QWidget* {
    SubtitlesShellService* shell = SubtitlesShellService::active();
    std::shared_ptr<SubtitleDebugHost> host;
    if (shell && shell->service())
      host = std::make_shared<ServiceSubtitleDebugHost>(shell->service());
    return new AudioSubtitleDebugPage(std::move(host), std::move(target));
  });
}

}  // namespace cdl
