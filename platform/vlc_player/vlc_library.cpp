/*
 * Opens libVLC once and looks up its functions by name.
 */
#include "platform/vlc_player/vlc_library.h"

namespace cdl::platform {

void* vlcLibrarySymbol(const char* name) {
  // The result of the first attempt is kept, also a failed one.
  static void* const handle = openLazyLibrary("libvlc.so.5");
  return lazyLibrarySymbol(handle, name);
}

}  // namespace cdl::platform
