/*
 * Opens libcurl once, at the first lookup, and finds its functions by name.
 */
#include "data/net/curl_library.h"

namespace cdl {

void* curlLibrarySymbol(const char* name) {
  static void* const handle = openLazyLibrary("libcurl.so.4");
  return lazyLibrarySymbol(handle, name);
}

}  // namespace cdl
