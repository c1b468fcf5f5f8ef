#include "data/library/library_database.h"

#include <sqlite3.h>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include "data/library/library_environment.h"
#include "data/library/library_errors.h"
#include "data/library/library_performance_schema.h"
#include "data/library/library_scan_lock.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_task_tables.h"
#include "data/library/library_texts.h"
#include "data/library/source_state_store.h"
#include "data/metadata/metadata_queue.h"
#include "data/metadata/metadata_repository.h"

namespace cdl {

namespace {

const QString kFileName = QStringLiteral("library.sqlite3");

constexpr const char* kCoreTables[] = {
    "CREATE TABLE IF NOT EXISTS scan_clocks(file_source_id TEXT PRIMARY KEY,"
    "operation_id TEXT NOT NULL,completed INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS file_source_state(file_source_id TEXT PRIMARY KEY,"
    "status TEXT NOT NULL DEFAULT '待扫描',error TEXT)",
    "CREATE TABLE IF NOT EXISTS evidence(file_source_id TEXT NOT NULL,"
    "resource_id TEXT NOT NULL REFERENCES resources(id),seen TEXT NOT NULL,"
    "available INTEGER NOT NULL DEFAULT 1,PRIMARY KEY(file_source_id,resource_id))",
    "CREATE TABLE IF NOT EXISTS media_evidence(file_source_id TEXT NOT NULL,"
    "media_id TEXT NOT NULL REFERENCES media(id),PRIMARY KEY(file_source_id,media_id))",
    "CREATE TABLE IF NOT EXISTS scan_tasks(file_source_id TEXT PRIMARY KEY,batch TEXT NOT NULL,"
    "revision INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS scan_queue(file_source_id TEXT NOT NULL "
    "REFERENCES scan_tasks(file_source_id) ON DELETE CASCADE,node TEXT NOT NULL,"
    "offset INTEGER NOT NULL DEFAULT 0,done INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(file_source_id,node))",
    // Each listed page of a file source as its last scan took it in: a rescan that lists the same
    // page confirms it here instead of writing its files again.
    "CREATE TABLE IF NOT EXISTS scan_pages(file_source_id TEXT NOT NULL,node TEXT NOT NULL,"
    "offset INTEGER NOT NULL,signature TEXT NOT NULL,batch TEXT NOT NULL,ingested TEXT NOT NULL,"
    "resources TEXT NOT NULL,files INTEGER NOT NULL,PRIMARY KEY(file_source_id,node,offset))",
    // Indexes a bulk-loading scan dropped and has not made again yet.
    "CREATE TABLE IF NOT EXISTS scan_deferred_indexes(name TEXT PRIMARY KEY,sql TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS local_identity(path TEXT PRIMARY KEY,"
    "resource_id TEXT NOT NULL REFERENCES resources(id))",
    "CREATE TABLE IF NOT EXISTS progress(resource_id TEXT PRIMARY KEY REFERENCES resources(id),"
    "session TEXT NOT NULL,position INTEGER NOT NULL DEFAULT 0,duration INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL,completed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS account_progress(account_id TEXT NOT NULL,resource_id TEXT NOT "
    "NULL,"
    "session TEXT NOT NULL,position INTEGER NOT NULL DEFAULT 0,duration INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL,completed INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(account_id,resource_id))",
    "CREATE TABLE IF NOT EXISTS account_subtitle_choices(account_id TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,choice TEXT NOT NULL,updated_at INTEGER NOT NULL,"
    "PRIMARY KEY(account_id,resource_id))",
    "CREATE TABLE IF NOT EXISTS subtitle_choices(resource_id TEXT PRIMARY KEY "
    "REFERENCES resources(id),choice TEXT NOT NULL,updated_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS resource_locators(source TEXT NOT NULL,item TEXT NOT NULL,"
    "resource_id TEXT NOT NULL REFERENCES resources(id),PRIMARY KEY(source,item))",
    "CREATE TABLE IF NOT EXISTS source_media(source TEXT NOT NULL,source_key TEXT NOT NULL,"
    "media_id TEXT NOT NULL REFERENCES media(id),kind TEXT NOT NULL,parent_key TEXT,year INTEGER,"
    "season INTEGER,episode INTEGER,PRIMARY KEY(source,source_key))",
};

constexpr const char* kCoreIndexes[] = {
    "CREATE INDEX IF NOT EXISTS membership_order ON memberships(added_at DESC,media_id)",
    "CREATE INDEX IF NOT EXISTS locator_resource ON resource_locators(resource_id)",
    "CREATE INDEX IF NOT EXISTS resources_media ON resources(media_id)",
    // Web playback's pages walk the shared files in title order.
    "CREATE INDEX IF NOT EXISTS media_title ON media(title)",
    "CREATE INDEX IF NOT EXISTS evidence_resource ON "
    "evidence(resource_id,available,file_source_id)",
    "CREATE INDEX IF NOT EXISTS media_evidence_media ON media_evidence(media_id)",
    "CREATE INDEX IF NOT EXISTS source_media_parent ON source_media(source,parent_key)",
    "CREATE INDEX IF NOT EXISTS source_media_media ON source_media(media_id)",
};

bool hasColumn(sql::Database& db, const QString& table, const QString& column) {
  for (const auto& name : db.columnNames(table)) {
    if (name == column) return true;
  }
  return false;
}

// Marks scans that were running when their window stopped as interrupted. A scan whose lock
// is still held by a live window (this process included) is running and stays as it is.
void recoverInterruptedScans(sql::Database& db) {
  const QString path =
      db.queryText("SELECT file FROM pragma_database_list WHERE seq=0").value_or(QString());
  std::vector<QString> running;
  {
    auto statement = db.prepare("SELECT file_source_id FROM file_source_state WHERE status=?");
    statement.bindAll(QStringLiteral("扫描中"));
    while (statement.step()) running.push_back(statement.textAt(0));
  }
  for (const auto& id : running) {
    if (!path.isEmpty() && LibraryScanLock::held(path, id)) continue;
    db.execute("UPDATE file_source_state SET status=?, error=? WHERE status=? AND file_source_id=?",
               QStringLiteral("扫描中断"), QStringLiteral("请重新扫描"), QStringLiteral("扫描中"),
               id);
  }
}

}  // namespace

QCoro::Task<sql::Database> LibraryDatabase::open() {
  static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_-]+\\.sqlite3$"));
  if (!pattern.match(kFileName).hasMatch()) {
    throw LibraryArgumentError(QStringLiteral("Invalid library database name"));
  }
  const QString directory = co_await librarySupportDirectory();
  co_return openIn(directory);
}

sql::Database LibraryDatabase::openIn(const QString& directory) {
  QDir().mkpath(directory);
  return openPath(QDir(directory).filePath(kFileName));
}

sql::Database LibraryDatabase::openPath(const QString& path) {
  auto db = sql::Database::open(path, sql::OpenMode::ReadWriteCreate);
  configureConnection(db);
  return db;
}

void LibraryDatabase::configureConnection(sql::Database& db) {
  db.exec("PRAGMA busy_timeout=5000");
  // Statement journals of trigger-firing writes and the scan's batch tables stay in memory
  // instead of spilling to temporary files.
  db.exec("PRAGMA temp_store=MEMORY");
  db.exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit));
}

void LibraryDatabase::initialize(sql::Database& db, bool recover) {
  initialize(db, recover, QueueItems::repair);
}

void LibraryDatabase::repairMetadataQueue(sql::Database& db) {
  transaction(db, [&] {
    MetadataRepository(db).repairStates();
    MetadataQueue::repairItems(db);
  });
}

void LibraryDatabase::initialize(sql::Database& db, bool recover, QueueItems items) {
  const int stored = db.userVersion();
  if (stored > kSchemaVersion) throw LibraryStateError(libraryText(LibraryText::newerVersion));
  configureConnection(db);
  db.exec("PRAGMA journal_mode=WAL");
  if (stored >= 1 && stored <= 4) {
    throw LibraryStateError(libraryText(LibraryText::explicitMigration));
  }
  db.exec("PRAGMA foreign_keys=ON");
  db.exec("CREATE TABLE IF NOT EXISTS media(id TEXT PRIMARY KEY,title TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS resources(id TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id),source TEXT NOT NULL,item TEXT NOT NULL,"
      "name TEXT NOT NULL,size INTEGER,UNIQUE(source,item))");
  if (!hasColumn(db, QStringLiteral("resources"), QStringLiteral("size"))) {
    db.exec("ALTER TABLE resources ADD COLUMN size INTEGER");
  }
  db.exec(
      "CREATE TABLE IF NOT EXISTS memberships(media_id TEXT PRIMARY KEY REFERENCES media(id),"
      "added_at INTEGER NOT NULL)");
  db.exec("CREATE TABLE IF NOT EXISTS ignored(media_id TEXT PRIMARY KEY)");
  db.exec("DROP TABLE IF EXISTS manual_memberships");
  SourceStateStore::ensureTable(db);
  LibraryTaskTables::ensure(db);
  for (const char* statement : kCoreTables) db.exec(statement);
  for (const char* statement : kCoreIndexes) db.exec(statement);

  transaction(db, [&] {
    if (items == QueueItems::repair) {
      MetadataRepository(db).migrate();
      MetadataQueue::migrate(db);
    } else {
      MetadataRepository(db).migrateTables();
      MetadataQueue::migrateTable(db);
    }
    // Rewriting the same version would make every start's migration a write to commit.
    if (stored != kSchemaVersion) db.setUserVersion(kSchemaVersion);
  });
  transaction(db, [&] { LibraryPerformanceSchema::initialize(db); });
  // A bulk-loading scan that was cut short left its indexes dropped.
  transaction(db, [&] { LibraryScanStore::restoreScanIndexes(db); });

  if (recover) {
    MetadataRepository(db).recover();
    recoverInterruptedScans(db);
  }
}

void LibraryDatabase::vacuum(sql::Database& db) {
  try {
    db.exec("VACUUM");
  } catch (const sql::SqliteError&) {
    return;  // nothing was rewritten
  }
  // The title index is keyed on media rowids, which VACUUM may have renumbered.
  transaction(db, [&] { LibraryPerformanceSchema::rebuildSearch(db); });
}

void LibraryDatabase::beginImmediateRetrying(sql::Database& db) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    try {
      db.exec("BEGIN IMMEDIATE");
      return;
    } catch (const sql::SqliteError& error) {
      if (error.code() != SQLITE_BUSY || clock.nsecsElapsed() >= 5'000'000'000LL) throw;
    }
    QThread::msleep(10);
  }
}

}  // namespace cdl
