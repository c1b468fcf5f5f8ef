/*
 * Keeps a single process-wide factory in a function-local static built on first use; a later
 * setFactory() replaces it, and make() returns null while it is empty.
 */
#include "features/sources/view/file_sources_port.h"

namespace cdl {

namespace FileSourcesPorts {

namespace {
Factory& fileSourcesPortFactory() {
  static Factory factory;
  return factory;
}
}  // namespace

void setFactory(Factory factory) { fileSourcesPortFactory() = std::move(factory); }

std::unique_ptr<FileSourcesPort> make(LibraryScanner& library, SourceManager& sources) {
  const Factory& factory = fileSourcesPortFactory();
  return factory ? factory(library, sources) : nullptr;
}

}  // namespace FileSourcesPorts

}  // namespace cdl
