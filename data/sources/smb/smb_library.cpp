/*
 * Looks up symbols in libsmbclient, opened once on the first call.
 */
#include "data/sources/smb/smb_library.h"

namespace cdl::sources {

void* smbLibrarySymbol(const char* name) {
  static void* const handle = openLazyLibrary("libsmbclient.so.0");
  return lazyLibrarySymbol(handle, name);
}

}  // namespace cdl::sources
