/*
 * Seeds the account's sync records and a plugin instance, runs the catalog projection, then checks
 * which rows reach the configuration and library databases. A source binding ties a local instance
 * to an account source, resources and their locators hang on that source uid, and the optional
 * scan roots decide which folders get a scope. The seeding has to come before project(), because
 * the projection reads those records. Several tests change one record and project again to show
 * that stale rows go and unchanged ones stay. The last test repeats the work through a separate
 * writer worker.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "data/library/library_write_worker.h"
#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

// The helpers write to the configuration side (db and the sync store), while results are read from
// two places: scopes() looks at file_sources in db, and count() looks at the library database.
struct Projection : ::testing::Test, test::SyncFlushFixture {
  void addInstance(const QString& id, const char* plugin) {
    db.execute(
        "INSERT INTO plugin_instance_configs(instance_id,plugin_id,config_json,config_version,"
        "revision,enabled_desired) VALUES (?,?,'{}',1,1,1)",
        id, plugin);
  }
  // Writes both halves of a link: the binding from the local instance to the source uid, and the
  // source record with its namespace. In these tests "smb" yields one default scope, while
  // "connector:cloud" yields one scope for each root. A root is put in front of item paths, so
  // "/Share" and "a.mkv" end up as "/Share/a.mkv".
  void bindSource(const QString& localId, const QString& sourceUid, const char* ns,
                  const char* root = "") {
    store().put(
        account, "source_binding", localId,
        OrderedJson{
            {"local_id", toStd(localId)}, {"source_uid", toStd(sourceUid)}, {"root", root}});
    store().put(
        account, "source", sourceUid,
        OrderedJson{{"source_uid", toStd(sourceUid)}, {"namespace", ns}, {"name", "Drive"}});
  }
  // The put replaces the whole record under the same id, so a second call drops roots that its
  // list no longer names.
  void setRoots(const QString& sourceUid, const OrderedJson& roots) {
    store().put(account, "config", QStringLiteral("source:") + sourceUid,
                OrderedJson{{"id", toStd(QStringLiteral("source:") + sourceUid)},
                            {"values", {{"scan_roots", roots}}}});
  }
  // Uid R1 yields media uid M-R1 and locator loc-R1, and the projected library rows are then
  // sync-R1 and sync-M-R1. Calling it again with the same uid rewrites both records, which is how
  // a test flips availability. The name is the last path segment: "TV/Kids/b.mkv" gives "b.mkv".
  void addResource(const QString& uid, const QString& sourceUid, const QString& item,
                   bool available = true) {
    store().put(account, "resource", uid,
                OrderedJson{{"resource_uid", toStd(uid)},
                            {"media_uid", toStd(QStringLiteral("M-") + uid)},
                            {"item_id", toStd(item)},
                            {"name", toStd(item.section('/', -1))},
                            {"deleted", false},
                            {"available", available}});
    store().put(
        account, "locator", QStringLiteral("loc-") + uid,
        OrderedJson{
            {"resource_uid", toStd(uid)}, {"source_uid", toStd(sourceUid)}, {"version", 1}});
  }
  void project() { test::run(sync->projectCatalogBatched(account)); }
  // Sorted by id so that the expected lists do not depend on the order of insertion.
  QStringList scopes(const QString& localId) {
    QStringList ids;
    auto rows = db.prepare("SELECT id,name FROM file_sources WHERE source_id=? ORDER BY id");
    rows.bindAll(localId);
    while (rows.step()) ids << rows.textAt(0) + QLatin1Char('=') + rows.textAt(1);
    return ids;
  }
  // A query without a value gives -1, so a missing row cannot pass for a stored 0.
  int64_t count(const char* sql) { return library.queryInt(sql).value_or(-1); }
  // The caller passes the folder already percent-encoded, as in "TV%2FKids"; nothing is escaped
  // here.
  QString folderScope(const QString& sourceUid, const QString& localId, const QString& folder) {
    return QStringLiteral("sync-folder:") + account + ':' + sourceUid + ':' + localId + ':' +
           folder;
  }
};

TEST_F(Projection, WithoutLocatorsOnlyTheDefaultScopeIsWritten) {
  addInstance("src1", "source.smb");
  bindSource("src1", "S1", "smb");
  project();
  // The scope exists even though the source has no locator, and its id carries both the source uid
  // and the local instance id.
  EXPECT_EQ(scopes("src1"),
            QStringList{QStringLiteral("sync:") + account + ":S1:src1=Account sync"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence"), 0);
}

TEST_F(Projection, ConnectorRootsBecomeFolderScopesAndDroppedOnesGoWithTheirRows) {
  addInstance("drive", "source.onedrive");
  bindSource("drive", "S1", "connector:cloud");
  // The repeated "Movies" must give one scope, and the nested root keeps its slash encoded in the
  // id while its name is just "Kids".
  setRoots("S1", {"Movies", "TV/Kids", "Movies"});
  addResource("R1", "S1", "Movies/a.mkv");
  addResource("R2", "S1", "TV/Kids/b.mkv");
  // Lies under neither root, so it must not become a library resource at all.
  addResource("R3", "S1", "Other/c.mkv");
  project();
  const QString movies = folderScope("S1", "drive", "Movies");
  const QString kids = folderScope("S1", "drive", "TV%2FKids");
  EXPECT_EQ(scopes("drive"), (QStringList{movies + "=Movies", kids + "=Kids"}));
  EXPECT_EQ(library.queryText("SELECT resource_id FROM evidence WHERE file_source_id=?", movies),
            "sync-R1");
  EXPECT_EQ(library.queryText("SELECT resource_id FROM evidence WHERE file_source_id=?", kids),
            "sync-R2");
  EXPECT_EQ(library.queryText("SELECT item FROM resources WHERE id='sync-R2'"), "TV/Kids/b.mkv");
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE id='sync-R3'"), 0);

  // Removing one root must clear its evidence, media evidence and projection rows, while the row
  // of the root that stays is left in place.
  setRoots("S1", {"TV/Kids"});
  project();
  EXPECT_EQ(scopes("drive"), QStringList{kids + "=Kids"});
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM evidence WHERE file_source_id=?", movies), 0);
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM media_evidence WHERE file_source_id=?", movies),
            0);
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM sync_catalog_projection WHERE scope=?", movies),
            0);
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM sync_catalog_projection WHERE scope=?", kids),
            1);

  // An empty list is not the same as no list: all folder scopes go and no default scope takes
  // their place.
  setRoots("S1", OrderedJson::array());
  project();
  EXPECT_TRUE(scopes("drive").isEmpty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence"), 0);
}

TEST_F(Projection, StaleScopesAreMatchedByExactPrefixNotPattern) {
  addInstance("drive", "source.onedrive");
  // "_" would match any character in a LIKE pattern.
  bindSource("drive", "S_1", "connector:cloud");
  setRoots("S_1", {"Movies"});
  // Taken as a LIKE pattern, the prefix for S_1 would also match this SX1 scope and delete it.
  const QString foreign = folderScope("SX1", "drive", "Old");
  db.execute(
      "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
      "(?,'drive','/Old','Old',1,0)",
      foreign);
  // Shares the exact prefix of S_1 but names a folder that is not among the roots, so this row
  // does have to go.
  db.execute(
      "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
      "(?,'drive','/Gone','Gone',1,0)",
      folderScope("S_1", "drive", "Gone"));
  project();
  // SX1 is listed first because X (0x58) sorts before the underscore (0x5F).
  EXPECT_EQ(scopes("drive"),
            (QStringList{foreign + "=Old", folderScope("S_1", "drive", "Movies") + "=Movies"}));
}

TEST_F(Projection, LocalResourcesAtThePathAreAdoptedOrRetired) {
  addInstance("nas", "source.smb");
  bindSource("nas", "S1", "smb");
  // The two local items are spelled differently on purpose, one with a leading slash and one
  // without; both must be found for the projected path.
  library.exec(
      "INSERT INTO media(id,title) VALUES ('m-a','a'),('m-b','b');"
      "INSERT INTO resources(id,media_id,source,item,name) VALUES "
      "('local-a','m-a','nas','/Movies/a.mkv','a.mkv'),('local-b','m-b','nas','Movies/"
      "b.mkv','b.mkv');"
      "INSERT INTO resource_locators VALUES ('nas','/Movies/a.mkv','local-a'),"
      "('nas','Movies/b.mkv','local-b');");
  // Ties local-b to another uid before RB arrives at the same path, so it cannot simply be taken
  // over.
  store().put(account, "resource_binding", "local-b",
              OrderedJson{{"local_id", "local-b"}, {"resource_uid", "OTHER"}});
  addResource("RA", "S1", "Movies/a.mkv");
  addResource("RB", "S1", "Movies/b.mkv");
  project();
  // Unbound at the path: adopted with its own ids.
  const OrderedJson adopted = store().get(account, "resource_binding", "local-a").value();
  EXPECT_EQ(adopted["resource_uid"], "RA");
  EXPECT_EQ(adopted["media_id"], "m-a");
  EXPECT_EQ(adopted["locator_version"], 1);
  // Adoption reuses the local row; a second row for the same file would split it from the media
  // m-a it already belongs to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE id='sync-RA'"), 0);
  EXPECT_EQ(count("SELECT available FROM evidence WHERE resource_id='local-a'"), 1);
  // Bound to another uid (found without its leading slash): retired beside a new resource.
  EXPECT_EQ(library.queryText("SELECT source FROM resources WHERE id='local-b'"), "@retired:OTHER");
  // The path now leads to the new resource, written with the leading slash that this source uses.
  EXPECT_EQ(
      library.queryText("SELECT resource_id FROM resource_locators WHERE item='/Movies/b.mkv'"),
      "sync-RB");
  EXPECT_EQ(library.queryText("SELECT media_id FROM resources WHERE id='sync-RB'"), "sync-M-RB");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE media_id='sync-M-RB'"), 1);
  EXPECT_EQ(store().get(account, "resource_binding", "sync-RB").value()["resource_uid"], "RB");
}

TEST_F(Projection, AnUnavailableResourceOnlyLosesItsEvidence) {
  addInstance("nas", "source.smb");
  bindSource("nas", "S1", "smb");
  addResource("R1", "S1", "a.mkv");
  project();
  EXPECT_EQ(count("SELECT available FROM evidence WHERE resource_id='sync-R1'"), 1);
  addResource("R1", "S1", "a.mkv", false);
  project();
  // The evidence row is still there with available set to 0; had it been deleted, count() would
  // return -1.
  EXPECT_EQ(count("SELECT available FROM evidence WHERE resource_id='sync-R1'"), 0);
  // With the projection row gone, the resource is projected afresh when it comes back, as the next
  // steps check.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_catalog_projection"), 0);
  addResource("R1", "S1", "a.mkv", true);
  project();
  EXPECT_EQ(count("SELECT available FROM evidence WHERE resource_id='sync-R1'"), 1);
}

TEST_F(Projection, TheSamePageTwiceWritesNothing) {
  addInstance("nas", "source.smb");
  bindSource("nas", "S1", "smb", "/Share");
  addResource("R1", "S1", "a.mkv");
  addResource("R2", "S1", "b.mkv");
  // The page is projected directly, since project() may skip its work when nothing has changed and
  // would then prove nothing about the writes themselves.
  std::vector<OrderedJson> locators;
  for (const SyncRecord& record : store().all(account, "locator")) locators.push_back(record.data);
  sync->projectCatalogPage(account, locators);
  EXPECT_EQ(library.queryText("SELECT item FROM resources WHERE id='sync-R1'"), "/Share/a.mkv");
  // SQLite counts a row as changed even when an UPDATE sets equal values, so this also catches
  // needless rewrites.
  const int64_t libraryBefore = library.totalChanges();
  const int64_t configBefore = db.totalChanges();
  sync->projectCatalogPage(account, locators);
  EXPECT_EQ(library.totalChanges(), libraryBefore);
  EXPECT_EQ(db.totalChanges(), configBefore);
}

// Trace callback for SQLITE_TRACE_ROW, called for each row a statement yields. The context is the
// int pointer given at registration, so both connections add to one counter.
int countRow(unsigned, void* context, void*, void*) {
  ++*static_cast<int*>(context);
  return 0;
}

TEST_F(Projection, AnIdleCycleWithAnUnchangedStampReadsAHandfulOfRows) {
  addInstance("nas", "source.smb");
  bindSource("nas", "S1", "smb");
  // Enough resources that any walk over the whole catalog would go far beyond the limit of 20 rows
  // below.
  for (int i = 0; i < 300; ++i)
    addResource(QStringLiteral("R%1").arg(i), "S1", QStringLiteral("f%1.mkv").arg(i));
  project();
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 300);
  int rows = 0;
  // Installed after the first projection, so that the rows read by the initial work are not
  // counted.
  sqlite3_trace_v2(db.handle(), SQLITE_TRACE_ROW, countRow, &rows);
  sqlite3_trace_v2(library.handle(), SQLITE_TRACE_ROW, countRow, &rows);
  project();
  // The traces hold a pointer to a local variable and must be removed before it goes out of scope;
  // it also keeps the later projection out of the count.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  sqlite3_trace_v2(library.handle(), 0, nullptr, nullptr);
  EXPECT_LT(rows, 20);
  // A new locator moves the stamp: projected at once.
  addResource("R-new", "S1", "new.mkv");
  project();
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE id='sync-R-new'"), 1);
}

TEST_F(Projection, ItemPathsThatLeaveTheRootAreRefused) {
  struct Case {
    const char* item;
    bool projectable;
  };
  // Refused are empty paths, "." and ".." segments, empty segments from a double or trailing
  // slash, a leading slash, backslashes, drive prefixes with or without a slash, and control
  // characters such as 0x0A and 0x7F. Spaces and non-ASCII letters are fine.
  for (const Case& c :
       {Case{"Movies/a.mkv", true}, Case{"a b/ü.mkv", true}, Case{"..", false},
        Case{"Movies/../../etc/passwd", false}, Case{"./a.mkv", false},
        Case{"Movies//a.mkv", false}, Case{"Movies/", false}, Case{"", false},
        Case{"/etc/passwd", false}, Case{"Movies\\a.mkv", false}, Case{"C:/a.mkv", false},
        Case{"c:a.mkv", false}, Case{"a\nb.mkv", false}, Case{"a\x7f.mkv", false}})
    EXPECT_EQ(AccountSyncService::projectableItemId(QString::fromUtf8(c.item)), c.projectable)
        << c.item;

  addInstance("nas", "source.smb");
  bindSource("nas", "S1", "smb", "/Share");
  // The record itself can be stored; the refusal comes at projection, and it must not stop R2 on
  // the same page from being written.
  addResource("R1", "S1", "../../etc/passwd");
  addResource("R2", "S1", "fine.mkv");
  project();
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE id='sync-R1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resource_locators WHERE item LIKE '%passwd%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE id='sync-R2'"), 1);
}

TEST_F(Projection, TheWriterWorkerProjectsAndReplaysOnItsOwnConnections) {
  addInstance("nas", "source.smb");
  bindSource("nas", "S1", "smb", "/Share");
  addResource("R1", "S1", "a.mkv");
  // Stored without a library row: the replay below needs the binding for sync-R1, which the
  // projection creates, so the two calls cannot be swapped.
  store().put(account, "progress", "R1",
              OrderedJson{{"resource_uid", "R1"},
                          {"version", 1},
                          {"session_id", "s"},
                          {"position_ms", 4'000},
                          {"duration_ms", 9'000},
                          {"completed", false}});
  // Given paths instead of handles, so the checks below see its work through the fixture's own
  // connections.
  auto worker = std::make_shared<LibraryWriteWorker>(library.path(), db.path());
  test::run(worker->request(QStringLiteral("initialize"), Json{{"recover", false}}));
  // The first lambda shares ownership of the worker, while the second hands out a raw pointer that
  // is valid as long as the worker lives.
  AccountSyncService worked(
      db, library, [worker] { return worker; },
      [raw = worker.get()]() -> LibraryWriter* { return raw; }, engineOptions());
  test::run(worked.projectCatalogBatched(account));
  EXPECT_EQ(library.queryText("SELECT item FROM resources WHERE id='sync-R1'"), "/Share/a.mkv");
  EXPECT_EQ(store().get(account, "resource_binding", "sync-R1").value()["resource_uid"], "R1");
  test::run(worked.replayProgress(account));
  EXPECT_EQ(library.queryInt("SELECT position FROM account_progress WHERE resource_id='sync-R1'"),
            4'000);
  // The service goes first, while the worker it sends requests to is still open.
  worked.dispose();
  worker->close();
}

}  // namespace
}  // namespace cdl
