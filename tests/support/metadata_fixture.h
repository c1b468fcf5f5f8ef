/*
 * Gives metadata tests a library and a configuration database on disk, with a repository and a
 * queue built over them that share one hand-moved clock. The constructor opens everything; close()
 * followed by open() acts out a restart on the same files, as the directory lives as long as the
 * struct. The row helpers write SQL straight to the library and so bypass the repository, while
 * the free functions build values to feed it.
 */
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "core/capabilities/metadata_types.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/metadata/metadata_queue.h"
#include "data/metadata/metadata_repository.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// A library file with the whole schema and a configuration file in a temporary directory, a
// clock the test moves, and a metadata store and queue over them.
struct MetadataLibrary {
  QTemporaryDir dir = makeTempDir();
  sql::Database db;
  sql::Database configuration;
  int64_t nowMs = 1'700'000'000'000;
  int changes = 0;
  std::unique_ptr<MetadataRepository> store;
  std::unique_ptr<MetadataQueue> queue;

  // The struct has to stay in place after this: the clock and the change callback hold its
  // address.
  MetadataLibrary() { open(); }

  QString path() const { return QDir(dir.path()).filePath(QStringLiteral("library.sqlite3")); }

  void open(bool recover = false) {
    // Store and queue are built over the two connections, so they go before the connections are
    // replaced. Pointers a test took from them earlier are dead after this; nowMs and changes
    // carry over.
    store.reset();
    queue.reset();
    db = LibraryDatabase::openPath(path());
    LibraryDatabase::initialize(db, recover);
    db.exec("PRAGMA foreign_keys=ON");
    configuration = ConfigurationDatabase::openAt(dir.path());
    ConfigurationDatabase::initialize(configuration);
    store = std::make_unique<MetadataRepository>(
        db, &configuration, [this] { ++changes; }, clock());
    queue = std::make_unique<MetadataQueue>(db, clock());
  }
  void close() {
    store.reset();
    queue.reset();
    db.close();
    configuration.close();
  }

  MetadataClock clock() {
    // Reads nowMs at each call, so a test that moves the time needs no new store or queue.
    return [this] { return nowMs; };
  }

  // A media row; with member, a library membership and its queue item.
  void media(const QString& id, const QString& title = QStringLiteral("file name"),
             bool member = true) {
    db.execute("INSERT INTO media(id,title) VALUES (?,?)", id, title);
    if (member) {
      db.execute("INSERT INTO memberships(media_id,added_at) VALUES (?,?)", id,
                 static_cast<long long>(nowMs));
      // Without this step queueState() reports "none" for the media.
      MetadataQueue::observe(db, id);
    }
  }
  void resource(const QString& mediaId, const QString& id, const QString& name,
                const QString& source = QStringLiteral("src"), const QString& item = {}) {
    // Without an item the resource id stands in for it: resource("m1", "r1", "a.mkv") stores
    // source "src" and item "r1" in both tables, so the locator matches the resource.
    const QString itemId = item.isEmpty() ? id : item;
    db.execute("INSERT INTO resources(id,media_id,source,item,name) VALUES (?,?,?,?,?)", id,
               mediaId, source, itemId, name);
    db.execute("INSERT INTO resource_locators(source,item,resource_id) VALUES (?,?,?)", source,
               itemId, id);
  }
  QString queueState(const QString& id) {
    return db.queryText("SELECT state FROM metadata_queue WHERE media_id=?", id).value_or("none");
  }
};

inline MetadataRef ref(const QString& provider, const QString& id,
                       MediaKind kind = MediaKind::movie) {
  MetadataRef value;
  value.provider = provider;
  value.kind = kind;
  value.id = id;
  return value;
}

inline ArtworkDescriptor artwork(const QString& id, const QString& type) {
  ArtworkDescriptor value;
  value.id = id;
  value.type = type;
  value.remote = QUrl(QStringLiteral("https://images.example/") + id);
  return value;
}

// A record of a work with the given fields.
inline MetadataRecord record(const MetadataRef& of, OrderedJson fields,
                             QList<ArtworkDescriptor> art = {}) {
  MetadataRecord value;
  value.ref = of;
  // A null value becomes an empty object, so callers can pass {} for a record without fields.
  value.fields = fields.is_null() ? OrderedJson::object() : std::move(fields);
  value.artwork = std::move(art);
  return value;
}

}  // namespace cdl::test
