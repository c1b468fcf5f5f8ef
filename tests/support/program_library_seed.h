#pragma once

// Header only: it needs the library scanner, which the support library does not link.

#include <QString>
#include <functional>
#include <memory>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// The library the program finds at start: a local folder added as a source and scanned by the
// real library service. `then` runs on the scanned library before it closes.
inline void seedProgramLibrary(const QString& sourceId, const QString& name, const QString& folder,
                               const std::function<void(LibraryService&)>& then = {}) {
  auto library = run(LibraryService::open(LibraryService::OpenOptions{}));
  // The service's child: it goes with the service.
  auto* scanner = new LibraryScanner(*library);
  SourceManagerOptions options;
  options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  auto sources = std::make_unique<SourceManager>(options);
  run(sources->load());
  scanner->followSources(*sources);
  SourceConfig config;
  config.id = sourceId;
  config.kind = SourceKind::local;
  config.name = name;
  config.address = folder;
  run(sources->save(config, QString()));
  const QString fileSource = run(scanner->addFileSourceAsync(config.id, config.name, std::nullopt));
  run(scanner->scan(fileSource, sources.get()));
  if (then) then(*library);
  run(sources->dispose());
  library->close();
}

}  // namespace cdl::test
