/*
 * Checks the library's SQLite file from the outside: what opening creates, upgrades, repairs or
 * refuses, how triggers keep derived tables and revision counters in step with the base tables,
 * and how the write-ahead log grows and shrinks. Tests start from a throwaway library, change it
 * through its own connection or a separate command-line access, then read rows, counters or file
 * sizes back. Opening always comes before initialize, since the version gate works on a live
 * connection. The scan store tests at the end compare batched writes with single ones and run bulk
 * writes between a begin call and an end call. Many expectations are exact counts, so a new
 * trigger or an extra write in a fixture can shift them.
 */
#include "data/library/library_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "data/library/library_errors.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_scan_lock.h"
#include "data/library/library_texts.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Collects the names of one kind of schema object from sqlite_master. Names starting with "sqlite"
// are left out, so the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE do not show up in
// the result.
QSet<QString> schemaObjects(sql::Database& db, const char* type) {
  QSet<QString> names;
  auto statement =
      db.prepare("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'");
  statement.bindAll(type);
  while (statement.step()) names.insert(statement.textAt(0));
  return names;
}

// Reads one change counter. A domain without a row gives -1, which differs from the 0 a counter
// has before its first change, so a missing domain cannot pass for an untouched one.
int64_t revision(sql::Database& db, const char* domain) {
  return db.queryInt("SELECT revision FROM library_revision WHERE domain=?", domain).value_or(-1);
}

// A library file in a temporary directory of its own. The order of the members matters: path is
// built from dir, and db, declared last, is destroyed first, before the directory goes.
struct Library {
  QTemporaryDir dir = test::makeTempDir();
  QString path = QDir(dir.path()).filePath(QStringLiteral("library.sqlite3"));
  sql::Database db;

  // May be called again after db.close() to play a new start of the program on the same file.
  // Foreign key enforcement is a setting of the connection and is not stored in the file, so it is
  // switched on at each open.
  void open(bool recover = false) {
    db = LibraryDatabase::openPath(path);
    LibraryDatabase::initialize(db, recover);
    db.exec("PRAGMA foreign_keys=ON");
  }
};

TEST(LibraryDatabase, NewFileHasTheWholeSchemaAtVersionFive) {
  Library library;
  library.open();
  auto& db = library.db;
  EXPECT_EQ(db.userVersion(), 5);
  EXPECT_EQ(db.journalMode(), QStringLiteral("wal"));

  const QSet<QString> tables{"media",
                             "resources",
                             "memberships",
                             "ignored",
                             "source_state",
                             "processing_tasks",
                             "media_artifacts",
                             "transcription_tasks",
                             "subtitle_bindings",
                             "assistant_operations",
                             "assistant_turns",
                             "assistant_conversations",
                             "assistant_chat_state",
                             "external_file_tasks",
                             "scan_clocks",
                             "file_source_state",
                             "evidence",
                             "media_evidence",
                             "scan_tasks",
                             "scan_queue",
                             "local_identity",
                             "progress",
                             "account_progress",
                             "account_subtitle_choices",
                             "subtitle_choices",
                             "resource_locators",
                             "source_media",
                             "metadata_state",
                             "metadata_observations",
                             "metadata_overrides",
                             "metadata_projection",
                             "metadata_jobs",
                             "metadata_history",
                             "artwork_selections",
                             "metadata_containers",
                             "metadata_relations",
                             "metadata_queue",
                             "library_search",
                             "library_instance",
                             "metadata_dirty",
                             "library_revision",
                             "sync_catalog_projection",
                             "sync_resource_changes",
                             "library_display",
                             "library_changes",
                             "metadata_progress_revision"};
  const QSet<QString> presentTables = schemaObjects(db, "table");
  // Only a subset check: further tables are allowed, as the full-text table library_search brings
  // shadow tables of its own. On failure the set difference prints just the names that are
  // missing.
  EXPECT_TRUE(presentTables.contains(tables))
      << (tables - presentTables).values().join(",").toStdString();

  const QSet<QString> indexes{
      "membership_order",        "locator_resource",          "resources_media",
      "evidence_resource",       "media_evidence_media",      "source_media_parent",
      "source_media_media",      "metadata_relations_parent", "metadata_jobs_media",
      "metadata_queue_due",      "metadata_queue_claim",      "metadata_queue_claim_local",
      "metadata_identity_group", "sync_resource_revision",    "library_display_order",
      "library_display_kind",    "library_display_year",      "library_display_group",
      "library_changes_revision"};
  const QSet<QString> presentIndexes = schemaObjects(db, "index");
  EXPECT_TRUE(presentIndexes.contains(indexes))
      << (indexes - presentIndexes).values().join(",").toStdString();

  QSet<QString> triggers{"library_search_insert",
                         "library_search_delete",
                         "library_search_update",
                         "invalidate_sync_evidence_UPDATE",
                         "invalidate_sync_evidence_DELETE",
                         "invalidate_sync_resources_DELETE",
                         "invalidate_sync_resource_locators_DELETE",
                         "invalidate_sync_memberships_DELETE",
                         "metadata_progress_queue_insert",
                         "metadata_progress_queue_update",
                         "metadata_progress_queue_delete",
                         "metadata_progress_evidence_insert",
                         "metadata_progress_evidence_delete"};
  // Each of these 12 tables has one trigger per event, which gives 36 names; with the 13 listed
  // above the schema holds 49 triggers.
  for (const char* table :
       {"media", "memberships", "resources", "resource_locators", "evidence", "source_media",
        "metadata_state", "metadata_projection", "metadata_relations", "artwork_selections",
        "progress", "account_progress"}) {
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      triggers.insert(QStringLiteral("perf_%1_%2").arg(table, event));
    }
  }
  // Equality here, unlike the tables and indexes: a leftover trigger would still run on writes and
  // change counters, so an extra name is as much a failure as a missing one.
  EXPECT_EQ(schemaObjects(db, "trigger"), triggers);

  EXPECT_EQ(db.queryText("SELECT value FROM library_instance")->size(), 32);
  // The five domains are the ones the tests below read: listing, listing_structure, catalog,
  // projection and progress. A new domain has to raise this count.
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM library_revision"), 5);

  // A second run changes nothing.
  const auto before =
      test::sqlite3CliQuery(library.path, "SELECT sql FROM sqlite_master ORDER BY name;");
  // Run with recovery on, so that neither the schema step nor the reset of interrupted work may
  // alter a stored definition. Comparing the SQL text also catches an object that was dropped and
  // made again differently.
  LibraryDatabase::initialize(db, true);
  EXPECT_EQ(test::sqlite3CliQuery(library.path, "SELECT sql FROM sqlite_master ORDER BY name;"),
            before);
}

TEST(LibraryDatabase, ALargeWriteLeavesNoLargeLogOnceTheNextWriteStartsItOver) {
  Library lib;
  lib.open();
  lib.db.exec("CREATE TABLE bulk(data BLOB)");
  // One transaction around all rows keeps the log from starting over halfway: it can only be
  // reused after a checkpoint has copied it, and uncommitted frames cannot be copied.
  lib.db.exec("BEGIN");
  // The limit divided by the row size is 128 rows; times 3, divided by 2, that is 192 rows of 256
  // KiB, or 48 MiB against a limit of 32 MiB. The rows follow the constant if it changes.
  const int64_t rows = LibraryDatabase::kJournalSizeLimit / (256 * 1024) * 3 / 2;
  for (int64_t i = 0; i < rows; ++i) lib.db.exec("INSERT INTO bulk VALUES (zeroblob(262144))");
  lib.db.exec("COMMIT");
  const QString log = lib.path + QStringLiteral("-wal");
  ASSERT_GT(QFileInfo(log).size(), LibraryDatabase::kJournalSizeLimit);
  // A passive checkpoint copies the frames into the database file but leaves the log at its size.
  // The cut happens only when the following write begins the log again from its start, which is
  // why the small DELETE is needed before the size is measured.
  lib.db.exec("PRAGMA wal_checkpoint(PASSIVE)");
  lib.db.exec("DELETE FROM bulk WHERE rowid=1");
  EXPECT_LE(QFileInfo(log).size(), LibraryDatabase::kJournalSizeLimit);
}

TEST(LibraryDatabase, RefusesOtherVersionsWithoutTouchingThem) {
  struct Case {
    int version;
    QString message;
    QString journalAfter;
  };
  // The two refusals leave different journal modes behind. The newer file keeps "delete", so it is
  // turned away before the switch to write-ahead logging; the older one is already in "wal", a
  // mode that SQLite records in the file itself. Its version and contents still have to be
  // unchanged.
  const Case cases[] = {
      {6, QStringLiteral("The library was created by a newer version. Please update the App."),
       QStringLiteral("delete")},
      {3,
       QStringLiteral("This older library requires an explicit migration. Its data has been "
                      "preserved; back it up before conversion."),
       QStringLiteral("wal")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Library library;
    test::sqlite3Cli(library.path,
                     QStringLiteral("CREATE TABLE media(id TEXT PRIMARY KEY,title TEXT NOT NULL);"
                                    "INSERT INTO media VALUES('m1','Old film');"
                                    "CREATE TABLE resources(id TEXT PRIMARY KEY,media_id "
                                    "TEXT,source TEXT,item TEXT,name TEXT);"
                                    "PRAGMA user_version=%1;")
                         .arg(c.version));
    auto db = LibraryDatabase::openPath(library.path);
    try {
      LibraryDatabase::initialize(db, true);
      // Reached only if nothing was thrown; without it, an accepted version would skip the message
      // check and go unnoticed.
      ADD_FAILURE() << "initialize accepted the version";
    } catch (const LibraryStateError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    // The connection is closed first, so the queries below see what a refusal leaves on disk and
    // not the state of an open connection.
    db.close();
    EXPECT_EQ(test::sqlite3CliQuery(library.path, "PRAGMA user_version;").trimmed(),
              QString::number(c.version));
    EXPECT_EQ(test::sqlite3CliQuery(library.path, "PRAGMA journal_mode;").trimmed(),
              c.journalAfter);
    // The exact list of names proves that no table, index or trigger was added before the refusal.
    // The two autoindexes come from the TEXT PRIMARY KEY columns of the fixture.
    EXPECT_EQ(
        test::sqlite3CliQuery(library.path,
                              "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                              "ORDER BY name);")
            .trimmed(),
        QStringLiteral("media,resources,sqlite_autoindex_media_1,sqlite_autoindex_resources_1"));
    EXPECT_EQ(test::sqlite3CliQuery(library.path, "SELECT title FROM media;").trimmed(),
              QStringLiteral("Old film"));
  }
}

TEST(LibraryDatabase, RefusalMessagesFollowTheTextLanguage) {
  Library library;
  // A file without a single table is enough here: the version number alone decides the refusal.
  test::sqlite3Cli(library.path, "PRAGMA user_version=9;");
  auto db = LibraryDatabase::openPath(library.path);
  // Set before initialize and still in force when the message is read in the handler, so the test
  // holds whether the text is chosen at the throw or on reading.
  test::ScopedTextLanguage chinese(TextLanguage::TraditionalChinese);
  try {
    LibraryDatabase::initialize(db, false);
    ADD_FAILURE();
  } catch (const LibraryStateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("媒體庫由較新版本的應用程式建立。請更新應用程式。"));
  }
}

TEST(LibraryDatabase, UpgradesAnUnversionedFileInPlace) {
  Library library;
  // No user_version is set, so the file reports 0, which is upgraded and not refused like version
  // 3. The fixture lacks resources.size and assistant_turns.conversation_id, has a table the
  // current schema drops, and makes only m1 a member of the library.
  test::sqlite3Cli(library.path,
                   "CREATE TABLE media(id TEXT PRIMARY KEY,title TEXT NOT NULL);"
                   "INSERT INTO media VALUES('m1','Arrival'),('m2','Heat');"
                   "CREATE TABLE resources(id TEXT PRIMARY KEY,media_id TEXT NOT NULL REFERENCES "
                   "media(id),source TEXT NOT NULL,item TEXT NOT NULL,name TEXT NOT NULL,"
                   "UNIQUE(source,item));"
                   "INSERT INTO resources VALUES('r1','m1','s','/a.mkv','a.mkv');"
                   "CREATE TABLE manual_memberships(media_id TEXT);"
                   "CREATE TABLE memberships(media_id TEXT PRIMARY KEY,added_at INTEGER NOT NULL);"
                   "INSERT INTO memberships VALUES('m1',10);"
                   "CREATE TABLE assistant_turns(id TEXT PRIMARY KEY,status TEXT NOT NULL,"
                   "messages TEXT NOT NULL,error TEXT,tokens INTEGER,created INTEGER NOT NULL);"
                   "INSERT INTO assistant_turns VALUES('t1','done','[]',NULL,NULL,1);");
  library.open();
  auto& db = library.db;
  EXPECT_EQ(db.userVersion(), 5);
  // queryInt gives an optional, so this asks whether a row came back, that is, whether the column
  // now exists.
  EXPECT_TRUE(db.queryInt("SELECT 1 FROM pragma_table_info('resources') WHERE name='size'"));
  EXPECT_FALSE(db.tableExists(QStringLiteral("manual_memberships")));
  // A turn stored before conversations existed has none to belong to; the upgrade places it in one
  // named "legacy".
  EXPECT_EQ(db.queryText("SELECT conversation_id FROM assistant_turns"), QStringLiteral("legacy"));
  // Existing data is indexed, projected and queued.
  EXPECT_EQ(db.queryText("SELECT group_concat(m.id) FROM library_search s JOIN media m ON "
                         "m.rowid=s.rowid WHERE library_search MATCH 'eat'"),
            QStringLiteral("m2"));
  EXPECT_EQ(db.queryText("SELECT title FROM library_display WHERE media_id='m1'"),
            QStringLiteral("Arrival"));
  // Both media get a state row, but only m1 is a member, so the queue below holds one row. State
  // follows the media table, the queue follows membership.
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM metadata_state"), 2);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM metadata_queue"), 1);
  // The resource carries the same number as the catalog counter checked next, so a reader that
  // remembers revision 0 would find r1 among the changes.
  EXPECT_EQ(db.queryInt("SELECT revision FROM sync_resource_changes WHERE resource_id='r1'"), 1);
  EXPECT_EQ(revision(db, "catalog"), 1);
}

// Every open gives media written behind the library's back (no state row, a member without a
// queue row) what they lack, and leaves the rows already there as they were.
TEST(LibraryDatabase, EveryOpenAddsTheStateAndQueueRowsMediaLack) {
  Library library;
  library.open();
  library.db.exec(
      "INSERT INTO media VALUES('m1','Arrival');"
      "INSERT INTO memberships VALUES('m1',10);");
  library.db.close();
  library.open();
  // A marker: a repair that replaced the existing state row, and did not merely add missing ones,
  // would lose the 7 that each case below checks.
  library.db.exec("UPDATE metadata_state SET revision=7 WHERE media_id='m1'");
  library.db.close();
  struct Case {
    const char* name;
    const char* behindItsBack;
    int64_t states, queued;
  };
  // The cases build on one another in the same file, so their order matters. m2 adds a state and a
  // queue row (2, 2); m3 is no member and adds only a state row (3, 2); deleting m1's queue row
  // leaves one, and the next open brings it back to 2.
  const Case cases[] = {
      {"nothing missing", "", 1, 1},
      {"a new member",
       "INSERT INTO media VALUES('m2','Heat');INSERT INTO memberships VALUES('m2',20);", 2, 2},
      {"a media outside the library", "INSERT INTO media VALUES('m3','Solaris');", 3, 2},
      {"a lost queue row", "DELETE FROM metadata_queue WHERE media_id='m1';", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.behindItsBack) test::sqlite3Cli(library.path, c.behindItsBack);
    library.open();
    EXPECT_EQ(library.db.queryInt("SELECT COUNT(*) FROM metadata_state"), c.states);
    EXPECT_EQ(library.db.queryInt("SELECT COUNT(*) FROM metadata_queue"), c.queued);
    // The total alone could hide a swap, such as a row for m3 standing in for the one m1 lost.
    // This counts members without a queue row, which has to be 0.
    EXPECT_EQ(library.db.queryInt("SELECT COUNT(*) FROM memberships b WHERE NOT EXISTS("
                                  "SELECT 1 FROM metadata_queue q WHERE q.media_id=b.media_id)"),
              0);
    EXPECT_EQ(library.db.queryInt("SELECT revision FROM metadata_state WHERE media_id='m1'"), 7);
    library.db.close();
  }
}

TEST(LibraryDatabase, RecoveryMarksOnlyScansNoWindowStillRuns) {
  Library library;
  library.open();
  // Two sources are marked as scanning and one as finished. The status text looks the same for a
  // crashed scan and a live one; only the lock taken below tells them apart.
  library.db.exec(
      "INSERT INTO file_source_state VALUES ('crashed','扫描中',NULL),('running','扫描中',NULL),"
      "('done','扫描完成',NULL)");
  // Another window is still scanning "running".
  auto lock = LibraryScanLock::acquire(library.path, QStringLiteral("running"));
  ASSERT_TRUE(lock);

  // Without recovery even the abandoned scan keeps its status, so both rows still count as
  // scanning.
  LibraryDatabase::initialize(library.db, false);
  EXPECT_EQ(library.db.queryInt("SELECT COUNT(*) FROM file_source_state WHERE status='扫描中'"), 2);

  LibraryDatabase::initialize(library.db, true);
  // ifnull turns a missing error into an empty text. Joining a NULL with || would make the whole
  // line NULL and lose the status along with it.
  auto statuses =
      test::sqlite3CliQuery(library.path,
                            "SELECT file_source_id||'='||status||'/'||ifnull(error,'') FROM "
                            "file_source_state ORDER BY file_source_id;");
  EXPECT_EQ(statuses.trimmed().split('\n'),
            QStringList({"crashed=扫描中断/请重新扫描", "done=扫描完成/", "running=扫描中/"}));

  lock.reset();  // that window has gone
  // The same call as before, with the lock as the only difference: "running" now has no holder and
  // is marked as interrupted too.
  LibraryDatabase::initialize(library.db, true);
  EXPECT_EQ(
      library.db.queryText("SELECT status FROM file_source_state WHERE file_source_id='running'"),
      QStringLiteral("扫描中断"));
}

TEST(LibraryDatabase, NestedTransactionsJoinAndRollBackAsAWhole) {
  Library library;
  library.open();
  auto& db = library.db;
  EXPECT_THROW(LibraryDatabase::transaction(db,
                                            [&] {
                                              db.exec("INSERT INTO media VALUES ('a','A')");
                                              // The inner call finds a transaction open and just
                                              // runs its function, with no BEGIN or COMMIT of its
                                              // own. Its exception travels to the outer
                                              // runAndCommit, which rolls back, so row 'a' from
                                              // before the inner call disappears along with 'b'.
                                              LibraryDatabase::transaction(db, [&] {
                                                db.exec("INSERT INTO media VALUES ('b','B')");
                                                throw std::runtime_error("inner");
                                              });
                                            }),
               std::runtime_error);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM media"), 0);
  EXPECT_FALSE(db.inTransaction());
  // The value 7 passes through both levels, and the COMMIT is issued by the outer call alone,
  // after its function has returned.
  EXPECT_EQ(LibraryDatabase::transaction(db,
                                         [&] {
                                           db.exec("INSERT INTO media VALUES ('a','A')");
                                           return LibraryDatabase::transaction(db,
                                                                               [&] { return 7; });
                                         }),
            7);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM media"), 1);
}

TEST(LibraryPerformanceSchema, TriggersFollowTheBaseTables) {
  Library library;
  library.open();
  auto& db = library.db;

  // A media that is not yet a member already moves both listing counters and gets a change record,
  // but no display row: that appears only with the membership inserted next.
  db.exec("INSERT INTO media VALUES ('m','Blade Runner')");
  EXPECT_EQ(revision(db, "listing"), 1);
  EXPECT_EQ(revision(db, "listing_structure"), 1);
  EXPECT_EQ(db.queryInt("SELECT structural_revision FROM library_changes WHERE media_id='m'"), 1);
  EXPECT_FALSE(db.queryInt("SELECT 1 FROM library_display WHERE media_id='m'"));

  db.exec("INSERT INTO memberships VALUES ('m',100)");
  EXPECT_EQ(db.queryText("SELECT kind FROM library_display WHERE media_id='m'"),
            QStringLiteral("video"));
  EXPECT_TRUE(db.queryInt("SELECT 1 FROM metadata_dirty WHERE media_id='m'"));

  const auto structure = revision(db, "listing_structure");
  // A new title changes what a row shows but not which rows are listed, so the structure counter
  // stays while the display row and the search index follow.
  db.exec("UPDATE media SET title='Blade Runner 2049' WHERE id='m'");
  EXPECT_EQ(revision(db, "listing_structure"), structure);
  EXPECT_EQ(db.queryText("SELECT title FROM library_display WHERE media_id='m'"),
            QStringLiteral("Blade Runner 2049"));
  EXPECT_EQ(db.queryText("SELECT m.id FROM library_search s JOIN media m ON m.rowid=s.rowid "
                         "WHERE library_search MATCH '2049'"),
            QStringLiteral("m"));
  // Set to 1 by the media insert and to 2 by the membership; the title change after them must not
  // raise it.
  EXPECT_EQ(db.queryInt("SELECT structural_revision FROM library_changes WHERE media_id='m'"), 2);

  // The version group is put together from the association as provider:kind:id, which gives
  // tmdb:movie:78 here.
  db.exec(
      "INSERT INTO metadata_state(media_id,fallback_title,association) VALUES "
      "('m','Blade Runner','{\"provider\":\"tmdb\",\"kind\":\"movie\",\"id\":\"78\"}')");
  EXPECT_EQ(db.queryText("SELECT version_group FROM library_display WHERE media_id='m'"),
            QStringLiteral("tmdb:movie:78"));
  db.exec("INSERT INTO metadata_projection VALUES ('m','{\"kind\":\"movie\",\"year\":2017}','{}')");
  EXPECT_EQ(db.queryInt("SELECT year FROM library_display WHERE media_id='m'"), 2017);
  const auto listing = revision(db, "listing");
  const auto structural = revision(db, "listing_structure");
  // Only an overview text is added, with kind and year as before: the listing counter goes up by
  // one and the structure counter stays. The next update changes the year from 2017 to 1982 and so
  // moves the structure as well.
  db.exec(
      "UPDATE metadata_projection SET "
      "fields='{\"kind\":\"movie\",\"year\":2017,\"overview\":\"x\"}'");
  EXPECT_EQ(revision(db, "listing"), listing + 1);
  EXPECT_EQ(revision(db, "listing_structure"), structural);
  db.exec("UPDATE metadata_projection SET fields='{\"kind\":\"movie\",\"year\":1982}'");
  EXPECT_EQ(revision(db, "listing_structure"), structural + 1);
  // structural_revision holds the value the listing counter had at the media's last structural
  // change; it is not a count of structural changes and differs from the listing_structure
  // counter.
  EXPECT_EQ(db.queryInt("SELECT structural_revision FROM library_changes WHERE media_id='m'"),
            revision(db, "listing"));

  // Progress touches only its own counter.
  db.exec("INSERT INTO resources VALUES ('r','m','s','/br.mkv','br.mkv',1)");
  // Read after the resource insert, so that anything this insert does to the listing counter is
  // already included and only the progress row is measured.
  const auto beforeProgress = revision(db, "listing");
  db.exec(
      "INSERT INTO account_progress(account_id,resource_id,session,updated_at) VALUES "
      "('local','r','s',1)");
  EXPECT_EQ(revision(db, "listing"), beforeProgress);
  EXPECT_EQ(revision(db, "progress"), 1);

  // A new association moves every resource of the media to the new catalogue revision.
  const auto catalog = revision(db, "catalog");
  db.exec(
      "UPDATE metadata_state SET "
      "association='{\"provider\":\"tmdb\",\"kind\":\"movie\",\"id\":\"79\"}'");
  EXPECT_EQ(revision(db, "catalog"), catalog + 1);
  EXPECT_EQ(db.queryInt("SELECT revision FROM sync_resource_changes WHERE resource_id='r'"),
            catalog + 1);
  // The confirmed flag is not part of the association, so the catalogue counter must stay where
  // the change from id 78 to 79 left it.
  db.exec("UPDATE metadata_state SET confirmed=1");
  EXPECT_EQ(revision(db, "catalog"), catalog + 1);

  // Leaving the library removes the display row at once, though the media row itself remains.
  db.exec("DELETE FROM memberships WHERE media_id='m'");
  EXPECT_FALSE(db.queryInt("SELECT 1 FROM library_display WHERE media_id='m'"));
}

TEST(LibraryPerformanceSchema, EvidenceUpdatesInvalidateTheCatalogueOnlyWhenListedColumnsChange) {
  Library library;
  library.open();
  auto& db = library.db;
  db.exec(
      "INSERT INTO media VALUES ('m','Heat');"
      "INSERT INTO resources VALUES ('r','m','s','/heat.mkv','heat.mkv',1);"
      "INSERT INTO evidence VALUES ('fs','r','batch1',1);"
      "INSERT INTO sync_catalog_projection VALUES ('acct','fs','uid','sig');");
  // Both counters are read after the fixture, whose own inserts may have moved them; the checks
  // below are relative to these values.
  const auto projection = revision(db, "projection");
  const auto listing = revision(db, "listing");

  db.exec("UPDATE evidence SET seen='batch2'");  // a rescan that found the file again
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM sync_catalog_projection"), 1);
  EXPECT_EQ(revision(db, "projection"), projection);
  EXPECT_EQ(revision(db, "listing"), listing);

  // Availability decides whether a file is listed, so the stored projection for the scope 'fs' is
  // thrown away and each of the two counters goes up by exactly one.
  db.exec("UPDATE evidence SET available=0");
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM sync_catalog_projection"), 0);
  EXPECT_EQ(revision(db, "projection"), projection + 1);
  EXPECT_EQ(revision(db, "listing"), listing + 1);
}

// Triggers stored by older files (without their condition, or without the scan batch's gate)
// are made again.
TEST(LibraryPerformanceSchema, AStoredUnconditionalEvidenceTriggerIsReplaced) {
  Library library;
  library.open();
  // Puts two triggers back in a simpler form under their current names. A schema step that only
  // looked for the name, as CREATE TRIGGER IF NOT EXISTS does, would keep them as they are.
  library.db.exec(
      "DROP TRIGGER invalidate_sync_evidence_UPDATE;"
      "CREATE TRIGGER invalidate_sync_evidence_UPDATE AFTER UPDATE ON evidence BEGIN "
      "DELETE FROM sync_catalog_projection WHERE scope=OLD.file_source_id; END;"
      "DROP TRIGGER perf_media_INSERT;"
      "CREATE TRIGGER perf_media_INSERT AFTER INSERT ON media BEGIN "
      "UPDATE library_revision SET revision=revision+1 WHERE domain='listing'; END;");
  LibraryDatabase::initialize(library.db, false);
  // The first two names were replaced above, the last two were not touched: all four must carry
  // the gate after initialize.
  for (const char* name : {"invalidate_sync_evidence_UPDATE", "perf_media_INSERT",
                           "perf_resources_UPDATE", "library_search_insert"}) {
    const QString sql = *library.db.queryText("SELECT sql FROM sqlite_master WHERE name=?", name);
    EXPECT_TRUE(sql.contains(QStringLiteral("library_write_gate"))) << name;
  }
  // IS NOT also gives a definite answer when one side is NULL, where <> would yield NULL and the
  // condition would not hold.
  EXPECT_TRUE(
      library.db
          .queryText("SELECT sql FROM sqlite_master WHERE name='invalidate_sync_evidence_UPDATE'")
          ->contains(QStringLiteral("OLD.available IS NOT NEW.available")));
}

TEST(LibraryDatabase, SearchFindsTheRightMediaAfterVacuum) {
  Library library;
  library.open();
  auto& db = library.db;
  LibraryDatabase::transaction(db, [&] {
    for (int i = 0; i < 300; ++i) {
      db.execute("INSERT INTO media VALUES (?,?)", QStringLiteral("m%1").arg(i),
                 QStringLiteral("Title number %1").arg(i, 3, 10, QLatin1Char('0')));
    }
    db.exec("INSERT INTO media VALUES ('target','Solaris')");
    // Removes m0 to m249 and leaves a gap at the low rowids. "target" needs its own exception: the
    // text after its first letter casts to 0, which is below 250.
    db.exec("DELETE FROM media WHERE CAST(substr(id,2) AS INTEGER) < 250 AND id<>'target'");
  });
  // The index yields only rowids, and the join turns them into ids. If media rowids move without
  // the index knowing, the result is a wrong id or none, not an error.
  auto search = [&](const char* text) {
    return db.queryText(
        "SELECT group_concat(m.id) FROM library_search s JOIN media m ON m.rowid=s.rowid "
        "WHERE library_search MATCH ?",
        text);
  };
  // VACUUM may renumber the rowids of a table without an INTEGER PRIMARY KEY (whether it does
  // depends on the SQLite build); renumber them here the same way, behind the index's back.
  db.exec("UPDATE media SET rowid=rowid+1000");
  // The 51 remaining rows sit at rowids 251 to 301, go to 1251 to 1301, and end at 200 to 250.
  // "target" moves from 301 to 250 while the index still has it at 301.
  db.exec("UPDATE media SET rowid=rowid-1000-(SELECT COUNT(*) FROM media)");
  // Proves that the renumbering really broke the search; otherwise the checks after vacuum would
  // pass even if the index were never rebuilt.
  ASSERT_NE(search("olari"), QStringLiteral("target"))
      << "the fixture no longer misleads the index";

  LibraryDatabase::vacuum(db);
  EXPECT_EQ(search("olari"), QStringLiteral("target"));
  EXPECT_EQ(search("number 299"), QStringLiteral("m299"));
  // Later title changes keep the index consistent.
  db.exec("UPDATE media SET title='Stalker' WHERE id='target'");
  EXPECT_EQ(search("talk"), QStringLiteral("target"));
  // The old title must leave the index as well. group_concat over no match yields NULL, which is
  // expected to come back as an empty optional.
  EXPECT_FALSE(search("olari"));
  // With rank 1, FTS5 compares the index with the content of the table it is built on and not only
  // with itself; a difference makes the statement fail.
  db.exec("INSERT INTO library_search(library_search,rank) VALUES ('integrity-check',1)");
}

TEST(LibraryScanStore, ALogCopiedOnAConnectionOfItsOwnStartsOverAtTheWritersNextCommit) {
  Library library;
  library.open();
  // The frames in the log after each commit; the hook also stands the writer's own checkpoints
  // aside, so only the copy under test moves the log.
  int frames = 0;
  // SQLite calls the hook after each commit with the number of frames in the log. It keeps the
  // address of frames, so the variable has to stay alive for as long as this connection commits.
  sqlite3_wal_hook(
      library.db.handle(),
      [](void* into, sqlite3*, const char*, int count) {
        *static_cast<int*>(into) = count;
        // Any other code would be reported as an error of the statement that committed, although
        // its data is already stored.
        return SQLITE_OK;
      },
      &frames);
  library.db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
      "INSERT INTO media(id,title) SELECT 'm'||i,'Title '||i FROM n");
  const int written = frames;
  const qint64 before = QFileInfo(library.path).size();

  LibraryScanStore::checkpointLog(library.path);
  EXPECT_GT(QFileInfo(library.path).size(), before);  // the rows reached the database file

  // A single small row: had the log gone on from its end, the hook would report more frames than
  // before. Starting over, it reports just the few this commit wrote.
  library.db.execute("INSERT INTO media(id,title) VALUES (?,?)", QStringLiteral("last"),
                     QStringLiteral("Last"));
  EXPECT_LT(frames, written);  // the last commit went to the log's beginning
  EXPECT_EQ(library.db.queryInt("SELECT COUNT(*) FROM media"), 2001);
}

// A bulk load's log is emptied at its end unless a reader is still on it, and that reader is not
// waited for: the writer's own wait is made endless here, so a wait would hang the test.
TEST(LibraryScanStore, BulkWritesEndWithAnEmptyLogUnlessAReaderIsStillOnIt) {
  Library library;
  library.open();
  const QString log = library.path + QStringLiteral("-wal");
  // One load of 3000 media between the begin and end calls. The prefix keeps the ids of the four
  // loads apart (a1, b1, ...), so the totals below are multiples of 3000.
  auto bulkLoad = [&](const QString& prefix) {
    LibraryScanStore::beginBulkWrites(library.db);
    library.db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
        "INSERT INTO media(id,title) SELECT ?||i,'Title '||i FROM n",
        prefix);
    LibraryScanStore::endBulkWrites(library.db);
  };
  // One hour in milliseconds. The value is read back after the loads, because ending one must
  // neither wait this long nor leave a different timeout on the connection.
  library.db.exec("PRAGMA busy_timeout=3600000");

  bulkLoad(QStringLiteral("a"));
  EXPECT_EQ(QFileInfo(log).size(), 0);
  EXPECT_EQ(library.db.queryInt("PRAGMA busy_timeout"), 3600000);

  auto reader = sql::Database::open(library.path, sql::OpenMode::ReadOnly);
  // A plain BEGIN takes no snapshot yet; the first SELECT does. Since that comes after load b, the
  // reader sees 6000 media, and its open snapshot then keeps the log in use while load c runs.
  reader.exec("BEGIN");
  bulkLoad(QStringLiteral("b"));
  ASSERT_EQ(reader.queryInt("SELECT COUNT(*) FROM media"), 6000);  // the reader is on the log now
  bulkLoad(QStringLiteral("c"));
  EXPECT_GT(QFileInfo(log).size(), 0);
  EXPECT_EQ(library.db.queryInt("PRAGMA busy_timeout"), 3600000);
  // The reader still counts 6000 although load c has been committed, which shows that its snapshot
  // was left intact.
  EXPECT_EQ(reader.queryInt("SELECT COUNT(*) FROM media"), 6000);
  reader.exec("COMMIT");
  reader.close();

  bulkLoad(QStringLiteral("d"));
  EXPECT_EQ(QFileInfo(log).size(), 0);
  EXPECT_EQ(library.db.queryInt("SELECT COUNT(*) FROM media"), 12000);
}

// While bulk writes run, a log that starts over keeps its file's size instead of being cut back
// to the library's limit (and extended again by the next batches); after them the limit holds.
TEST(LibraryScanStore, BulkWritesKeepTheLogsSizeWhenItStartsOver) {
  Library library;
  library.open();
  library.db.exec("CREATE TABLE bulk(data BLOB)");
  const QString log = library.path + QStringLiteral("-wal");
  const int64_t rows = LibraryDatabase::kJournalSizeLimit / (256 * 1024) * 3 / 2;
  auto largeWriteThenStartOver = [&] {
    library.db.exec("BEGIN");
    for (int64_t i = 0; i < rows; ++i)
      library.db.exec("INSERT INTO bulk VALUES (zeroblob(262144))");
    library.db.exec("COMMIT");
    EXPECT_GT(QFileInfo(log).size(), LibraryDatabase::kJournalSizeLimit);
    library.db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    // Takes the smallest rowid present and not a fixed 1: in the second round row 1 is already
    // gone, and a DELETE that matches nothing would write nothing and never start the log over.
    library.db.exec("DELETE FROM bulk WHERE rowid=(SELECT min(rowid) FROM bulk)");
  };

  LibraryScanStore::beginBulkWrites(library.db);
  largeWriteThenStartOver();
  // The log has started over but kept its size of more than 32 MiB; the same steps after
  // endBulkWrites must bring it down to the limit.
  EXPECT_GT(QFileInfo(log).size(), LibraryDatabase::kJournalSizeLimit);
  LibraryScanStore::endBulkWrites(library.db);

  largeWriteThenStartOver();
  EXPECT_LE(QFileInfo(log).size(), LibraryDatabase::kJournalSizeLimit);
}

// A batch's pages, queued folders and advances written together leave the queue and the pages as
// the same writes one page after another do, and drop the same files: a page stored before, a
// page listed twice in the batch, a folder queued and listed in the same batch, a node that
// advances twice, and one that is not queued.
TEST(LibraryScanStore, ABatchOfPagesIsStoredAsPageAfterPage) {
  const QString source = QStringLiteral("fs");
  const QString batch = QStringLiteral("b2");
  struct Page {
    QString node;
    qint64 offset;
    QStringList resources;
    QStringList folders;
    qint64 next;
    bool done;
  };
  // Two files drop out. The root's first page held r1 and r2 before and now lists r1 and r3, so r2
  // goes. The first page of /A lists r5 and r6, then only r6 later in the batch, so r5 goes.
  // Folder /A is also queued twice, and /gone never.
  const QList<Page> pages{
      {QString(), 0, {"r1", "r3"}, {"/A", "/B", "/\u00e9\"x"}, 2, false},
      {QString(), 2, {"r4"}, {"/A"}, 2, true},
      {"/A", 0, {"r5", "r6"}, {}, 1, false},
      {"/A", 1, {}, {"/A/C"}, 1, true},
      {"/B", 0, {"r7"}, {}, 0, true},
      {"/A", 0, {"r6"}, {}, 1, true},
      {"/gone", 0, {"r8"}, {}, 0, true},
  };
  // Runs the same pages through one of two ways and returns everything they left behind as text.
  // Each run has a fresh library, so row numbers start alike and can be compared.
  auto stored = [&](bool together) {
    Library library;
    library.open();
    LibraryScanStore::beginScan(library.db, source, QStringLiteral("b1"), 1, QString());
    // The last scan's pages: the root's first page held r1 and r2, its second nothing.
    LibraryScanStore::recordScanPage(library.db, source, QString(), 0, QStringLiteral("old"),
                                     QStringLiteral("b1"), {"r1", "r2"});
    LibraryScanStore::recordScanPage(library.db, source, QString(), 2, QStringLiteral("old"),
                                     QStringLiteral("b1"), {});
    QStringList dropped;
    if (together) {
      QList<LibraryScanStore::ScanPageRecord> records;
      QStringList folders;
      QList<LibraryScanStore::ScanNodeAdvance> advances;
      for (const Page& page : pages) {
        records.append({page.node, page.offset, QStringLiteral("s"), page.resources});
        folders += page.folders;
        advances.append({page.node, page.next, page.done});
      }
      dropped = LibraryScanStore::recordScanPages(library.db, source, batch, records);
      // Folders are queued before any node advances: /A and /B enter the queue through this very
      // batch, and an advance for a node not yet queued would have no row to work on.
      LibraryScanStore::queueScanNodes(library.db, source, folders);
      LibraryScanStore::advanceScanNodes(library.db, source, advances);
    } else {
      for (const Page& page : pages) {
        dropped += LibraryScanStore::recordScanPage(library.db, source, page.node, page.offset,
                                                    QStringLiteral("s"), batch, page.resources);
        LibraryScanStore::queueScanNodes(library.db, source, page.folders);
        LibraryScanStore::advanceScanNode(library.db, page.next, page.done, source, page.node);
      }
    }
    // The dropped files come first, where the check at the end picks them out with first().
    QStringList rows{dropped.join(',')};
    for (const char* sql :
         {"SELECT rowid,file_source_id,node,offset,done FROM scan_queue ORDER BY rowid",
          "SELECT rowid,file_source_id,node,offset,signature,batch,ingested,resources,files FROM "
          "scan_pages ORDER BY rowid"}) {
      auto statement = library.db.prepare(sql);
      while (statement.step()) {
        QStringList row;
        // The column type is added to each text, so that NULL and an empty string, or the number 1
        // and the text '1', count as different. With rowid selected too, the order of insertion
        // has to agree as well.
        for (int i = 0; i < statement.columnCount(); ++i)
          row << statement.textAt(i) + QLatin1Char(':') + QString::number(statement.columnType(i));
        rows << row.join('|');
      }
    }
    return rows;
  };
  const QStringList oneByOne = stored(false);
  // The page-by-page result is checked against a known answer first, as two ways that are wrong in
  // the same manner would still equal each other.
  EXPECT_EQ(oneByOne.first(), QStringLiteral("r2,r5"));
  EXPECT_EQ(stored(true), oneByOne);
}

TEST(LibraryScanStore, APageStoresItsFilesAsTheJsonArrayOfTheirIds) {
  Library library;
  library.open();
  const QString source = QStringLiteral("fs");
  const QString batch = QStringLiteral("b");
  const struct {
    QStringList ids;
  } cases[] = {
      {{}},
      {{QStringLiteral("1797729832650701-1921415813"), QStringLiteral("r2")}},
      // Each text a JSON string escapes, and text beyond ASCII, in a page of its own.
      {{QStringLiteral("x"), QStringLiteral("a\"b")}},
      {{QStringLiteral("c\\d")}},
      {{QStringLiteral("e\nf"), QStringLiteral("x")}},
      {{QStringLiteral("\u007f")}},
      {{QStringLiteral("\u00e9t\u00e9")}},
  };
  // Each case is stored at an offset of its own, so it becomes a separate page that the queries
  // below can find by offset alone.
  qint64 offset = 0;
  for (const auto& item : cases) {
    LibraryScanStore::recordScanPage(library.db, source, QStringLiteral("/"), offset,
                                     QStringLiteral("sig"), batch, item.ids);
    // Starting from an explicit array makes the case without ids expect [] and not null.
    Json expected = Json::array();
    for (const QString& id : item.ids) expected.push_back(id.toStdString());
    // Compares the exact text, not just the meaning: the stored array must use the same escapes
    // and spacing as dump().
    EXPECT_EQ(library.db.queryText("SELECT resources FROM scan_pages WHERE offset=?",
                                   static_cast<long long>(offset)),
              QString::fromStdString(expected.dump()));
    // Read back through SQLite's JSON, each id as it was.
    auto ids = library.db.prepare(
        "SELECT j.value FROM scan_pages p, json_each(p.resources) j WHERE p.offset=? "
        "ORDER BY j.key");
    ids.bindAll(static_cast<long long>(offset));
    QStringList read;
    while (ids.step()) read << ids.textAt(0);
    EXPECT_EQ(read, item.ids);
    ++offset;
  }
}

}  // namespace
}  // namespace cdl
