#include "core/util/lazy_library.h"

#include <dlfcn.h>

#include "core/util/logging.h"

namespace cdl {

void* openLazyLibrary(const char* soname) {
  void* opened = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!opened) CDL_WARN("library") << soname << "could not be loaded:" << dlerror();
  return opened;
}

void* lazyLibrarySymbol(void* handle, const char* name) {
  return handle ? dlsym(handle, name) : nullptr;
}

}  // namespace cdl
