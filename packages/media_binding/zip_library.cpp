/*
 * Looks up libzip functions by name in a handle opened once, on first use.
 */
#include "packages/media_binding/zip_library.h"

namespace cdl {

void* zipLibrarySymbol(const char* name) {
  static void* const handle = openLazyLibrary("libzip.so.4");
  return lazyLibrarySymbol(handle, name);
}

}  // namespace cdl
