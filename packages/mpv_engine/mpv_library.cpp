#include "packages/mpv_engine/mpv_library.h"

#include <dlfcn.h>

#include <QThreadPool>

#include "core/util/logging.h"

namespace cdl::media {

namespace {

void* mpvLibraryHandle() {
  // The soname of the API major version the engine was compiled against.
  static void* const handle = [] {
    const QByteArray name = "libmpv.so." + QByteArray::number(MPV_CLIENT_API_VERSION >> 16);
    void* opened = dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!opened) CDL_WARN("playback") << "libmpv could not be loaded:" << dlerror();
    return opened;
  }();
  return handle;
}

}  // namespace

void* mpvLibrarySymbol(const char* name) {
  void* handle = mpvLibraryHandle();
  return handle ? dlsym(handle, name) : nullptr;
}

bool loadMpvLibrary() { return mpvLibraryHandle() != nullptr; }

void preloadMpvLibrary() {
  QThreadPool::globalInstance()->start([] { loadMpvLibrary(); });
}

}  // namespace cdl::media
