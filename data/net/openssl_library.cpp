#include "data/net/openssl_library.h"

namespace cdl {

void* opensslLibrarySymbol(const char* name) {
  // libssl's own needs include libcrypto, so one handle finds the functions of both.
  static void* const handle = openLazyLibrary("libssl.so.3");
  return lazyLibrarySymbol(handle, name);
}

}  // namespace cdl
