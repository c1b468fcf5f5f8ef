#pragma once

namespace cdl {

// Makes the detail page's debug button open the audio and subtitle debug page over the running
// shell's subtitle generation service (the page without a service when the shell has none).
void registerAudioSubtitleDebugPage();

}  // namespace cdl
