#include "data/sources/smb/smb_library.h"

#include <dlfcn.h>

#include "core/util/logging.h"

namespace cdl::sources {

namespace {

void* smbLibraryHandle() {
  static void* const handle = [] {
    void* opened = dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!opened) CDL_WARN("smb") << "libsmbclient could not be loaded:" << dlerror();
    return opened;
  }();
  return handle;
}

}  // namespace

void* smbLibrarySymbol(const char* name) {
  void* handle = smbLibraryHandle();
  return handle ? dlsym(handle, name) : nullptr;
}

}  // namespace cdl::sources
