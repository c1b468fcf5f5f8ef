#pragma once

// A library service with its scanner and a source manager over one temporary folder: the real
// parts the file-source screens run on. Local folders are the media; a source object factory
// may be given for fakes.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "data/sources/config/source_configuration_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl::test {

class FileSourceLibrary {
 public:
  explicit FileSourceLibrary(SourceProviderFactory factory = {}) {
    QDir().mkpath(media());
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.recoverInterrupted = false;
    options.watchExternalChanges = false;
    library = run(LibraryService::open(options));
    scanner = new LibraryScanner(*library);
    SourceManagerOptions managerOptions;
    const QString path = dir.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    managerOptions.capture = [](QString, OrderedJson) {};
    if (factory) managerOptions.factory = std::move(factory);
    sources = std::make_unique<SourceManager>(managerOptions);
    run(sources->load());
    scanner->followSources(*sources);
  }
  ~FileSourceLibrary() {
    run(sources->dispose());
    sources.reset();
    library->close();
    library.reset();
    // The writer thread closes its connections after the service; the last one removes the log.
    waitUntil([this] {
      return QDir(dir.path()).entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden).isEmpty();
    });
  }

  QString media() const { return dir.path() + "/media"; }
  QString libraryFile() const { return dir.path() + "/library.sqlite3"; }

  // A file of some bytes under the media folder.
  void file(const QString& relative, int bytes = 1) const {
    const QString path = media() + "/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (out.open(QIODevice::WriteOnly)) out.write(QByteArray(bytes, 'x'));
  }

  // Saves a local-folder connection at the media folder (or a folder under it).
  SourceConfig local(const QString& id, const QString& name = {}, const QString& folder = {}) {
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::local;
    config.name = name;
    config.address = folder.isEmpty() ? media() : media() + "/" + folder;
    config.enabled = true;
    run(sources->save(config, {}));
    for (const SourceConfig& saved : sources->configs())
      if (saved.id == id) return saved;
    return config;
  }

  QTemporaryDir dir = makeTempDir();
  std::unique_ptr<LibraryService> library;
  LibraryScanner* scanner = nullptr;  // a child of the library
  std::unique_ptr<SourceManager> sources;
};

}  // namespace cdl::test
