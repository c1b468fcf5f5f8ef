/*
 * Opens libssh once, at the first lookup, and resolves functions by name.
 */
#include "data/sources/sftp/ssh_library.h"

namespace cdl::sources {

void* sshLibrarySymbol(const char* name) {
  static void* const handle = openLazyLibrary("libssh.so.4");
  return lazyLibrarySymbol(handle, name);
}

}  // namespace cdl::sources
