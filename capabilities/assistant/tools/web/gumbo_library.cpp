/*
 * Opens libgumbo on first use and finds its symbols by name, so the program can start without it.
 */
#include "capabilities/assistant/tools/web/gumbo_library.h"

namespace cdl {

namespace {

void* gumboLibraryHandle() {
  // Initialised once, so a failed open is remembered and not retried.
  static void* const handle = openLazyLibrary("libgumbo.so.1");
  return handle;
}

}  // namespace

void* gumboLibrarySymbol(const char* name) { return lazyLibrarySymbol(gumboLibraryHandle(), name); }

bool gumboLibraryLoaded() { return gumboLibraryHandle() != nullptr; }

const GumboOptions& gumboDefaultOptions() {
  static const GumboOptions* const options =
      static_cast<const GumboOptions*>(gumboLibrarySymbol("kGumboDefaultOptions"));
  return *options;
}

}  // namespace cdl
