#pragma once

// Header only: it needs the library scanner, which the support library does not link.

#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_service.h"
#include "data/sources/config/source_configuration_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// The language ("en", "zh-Hant", …) and theme mode ("light", "dark") the program starts in.
inline void saveProgramAppearance(const QString& language, const QString& theme) {
  auto settings = run(SourceConfigurationService::open());
  settings->saveAppearance(QStringLiteral("language"), language);
  settings->saveAppearance(QStringLiteral("themeMode"), theme);
  settings->close();
}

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
  // The scan's end (its log checkpoint) is queued on the writer: a write behind it waits for it,
  // as a program that went on running after its scan would have.
  run(library->write([](LibraryWriteScope&) {}));
  if (then) then(*library);
  run(sources->dispose());
  library->close();
}

// Adds films "Film 00002" ... "Film <count>" to a seeded library as copies of its one scanned
// file, in one SQL transaction (20 000 take seconds, not a scan's minutes). They are listed
// after the scanned one, in number order, so the last one is the count-th of the listing; the
// metadata runtime finds nothing to do for them.
inline void addBulkFilms(LibraryService& library, int count) {
  run(library.write([count](LibraryWriteScope& scope) {
    sql::Database& db = scope.database();
    const QString resource =
        db.queryText("SELECT id FROM resources ORDER BY id LIMIT 1").value_or(QString());
    if (resource.isEmpty()) throw std::runtime_error("no scanned file to copy");
    const std::string numbers =
        "WITH RECURSIVE bulk(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM bulk WHERE i<" +
        std::to_string(count) + ") ";
    auto copy = [&] {
      db.execute(numbers +
                     "INSERT INTO media(id,title) SELECT printf('bulk-%05d',i),"
                     "printf('Film %05d',i) FROM bulk");
      db.execute(numbers +
                     "INSERT INTO resources(id,media_id,source,item,name,size) SELECT "
                     "printf('bulk-r-%05d',i),printf('bulk-%05d',i),r.source,"
                     "r.item||printf('#%05d',i),printf('Film %05d.mkv',i),r.size "
                     "FROM bulk,resources r WHERE r.id=?",
                 resource);
      db.execute(numbers +
                     "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT "
                     "e.file_source_id,printf('bulk-r-%05d',i),e.seen,1 FROM bulk,evidence e "
                     "WHERE e.resource_id=?",
                 resource);
      db.execute(numbers +
                     "INSERT INTO media_evidence(file_source_id,media_id) SELECT "
                     "me.file_source_id,printf('bulk-%05d',i) FROM bulk,media_evidence me "
                     "JOIN resources r ON r.media_id=me.media_id WHERE r.id=?",
                 resource);
      db.execute(numbers +
                     "INSERT INTO memberships(media_id,added_at) SELECT printf('bulk-%05d',i),"
                     "mb.added_at-i FROM bulk,memberships mb JOIN resources r ON "
                     "r.media_id=mb.media_id WHERE r.id=?",
                 resource);
      db.execute("DELETE FROM metadata_dirty WHERE media_id LIKE 'bulk-%'");
    };
    if (db.inTransaction()) {
      copy();
    } else {
      db.immediateTransaction(copy);
    }
  }));
}

}  // namespace cdl::test
