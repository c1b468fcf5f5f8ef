/*
 * Checks the store's contract by writing through its methods and comparing both what they return
 * and the text SQLite really holds. Most tests share a fixture with one in-memory database, one
 * store on it and a listener that counts signalled changes. Rows the store would not write itself
 * are inserted with plain SQL, to show how reading treats them. The device's watch group is
 * ordinary data in the "meta" record "device", so tests move it with a put between steps, and the
 * order of those steps decides the expected group. The last test uses a database file, because its
 * subject is the write-ahead log and a second connection.
 */
#include "data/sync/sync_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <stdexcept>

#include "data/sync/sync_relaxed_commits.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The store keeps a reference to the database, so `db` is declared first: members are built in
// this order and destroyed in reverse. Each test gets a new fixture and starts from empty tables
// and counters at 0.
struct StoreFixture : ::testing::Test {
  sql::Database db = sql::Database::openInMemory();
  SyncStore store{db};
  int changes = 0;

  void SetUp() override {
    // Captures the fixture itself. That holds because the store is a member and goes away with it.
    store.setChangeListener(
        [this](const QString&, const QString&, const OrderedJson*) { ++changes; });
  }
  // Goes through put like any other record, so a move that alters the stored text also raises
  // `changes`; take the starting value after it when counting.
  void moveDevice(const QString& group) {
    store.put("a", "meta", "device", {{"device_id", "d1"}, {"watch_group_id", toStd(group)}});
  }
  // Reads the column directly, past decoding and scoping. The id is therefore the stored one,
  // "kids:U" and not "U", and the result shows the exact key order.
  std::optional<QString> rawData(const QString& kind, const QString& id) {
    return db.queryText("SELECT data FROM account_sync WHERE account='a' AND kind=? AND id=?", kind,
                        id);
  }
};

TEST_F(StoreFixture, GroupScopedRecordsAreKeptUnderTheirGroupWithTheGroupFirst) {
  // The group comes from the data, since the device is still in "default". It becomes the id's
  // prefix and moves to the front of the object although it was given last.
  EXPECT_TRUE(store.put("a", "progress", "U", {{"position_ms", 5}, {"watch_group_id", "kids"}}));
  EXPECT_EQ(rawData("progress", "kids:U"), R"({"watch_group_id":"kids","position_ms":5})");
  EXPECT_FALSE(rawData("progress", "U"));

  // Read in the device's group: plain in "default", prefixed in another.
  EXPECT_FALSE(store.get("a", "progress", "U"));
  // A group passed in takes the place of the device's for this one read.
  EXPECT_EQ(store.get("a", "progress", "U", QString("kids")).value()["position_ms"], 5);
  moveDevice("kids");
  EXPECT_EQ(store.get("a", "progress", "U").value()["position_ms"], 5);
  // Without a group in the data the device's is used, so V lands under "kids:V".
  store.put("a", "progress", "V", {{"position_ms", 1}});
  EXPECT_TRUE(rawData("progress", "kids:V"));

  // Carrying kinds keep their plain ids; a session keeps the group it was stored with.
  moveDevice("default");
  // The device is in "default" and the session says "kids". The second put names no group, so the
  // one in the existing row has to win over the device's.
  store.put("a", "session", "s1", {{"seq", 0}, {"watch_group_id", "kids"}});
  store.put("a", "session", "s1", {{"seq", 1}});
  EXPECT_EQ(rawData("session", "s1"), R"({"watch_group_id":"kids","seq":1})");
  // No row exists and no group is given, which leaves the device's "default".
  store.put("a", "active", "L", {{"seq", 1}});
  EXPECT_EQ(rawData("active", "L"), R"({"watch_group_id":"default","seq":1})");
  EXPECT_TRUE(store.inWatchGroup("a", *store.get("a", "active", "L")));
  EXPECT_FALSE(store.inWatchGroup("a", *store.get("a", "session", "s1")));
  // An object without the key counts as "default", where the device is now.
  EXPECT_TRUE(store.inWatchGroup("a", OrderedJson::object()));
}

TEST_F(StoreFixture, OnlyRealChangesSignalAndMoveTheCounters) {
  const OrderedJson config = {{"id", "movie:1"}, {"values", {{"hidden", true}}}};
  // Inserting a config record moves the media counter from 0 to 1. The identical put and the
  // removal of a missing record that follow must leave both counts alone.
  EXPECT_TRUE(store.put("a", "config", "movie:1", config));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(store.mediaRevision(), 1);
  EXPECT_FALSE(store.put("a", "config", "movie:1", config));
  EXPECT_FALSE(store.remove("a", "config", "missing"));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(store.mediaRevision(), 1);
  EXPECT_EQ(store.catalogRevision(), 0);  // not a "source:" document
  // A real removal counts as a change just like a write, so both counts go to 2.
  EXPECT_TRUE(store.remove("a", "config", "movie:1"));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(store.mediaRevision(), 2);
  EXPECT_FALSE(store.get("a", "config", "movie:1"));
}

TEST_F(StoreFixture, CatalogueChangesNameTheResourcesOrEverything) {
  store.put("a", "locator", "L", {{"resource_uid", "x"}});
  // With the locator above these make five catalogue changes, which gives the revisions below a
  // known base of 5.
  for (const char* uid : {"b", "c", "d", "e"})
    store.put("a", "resource", uid, {{"resource_uid", uid}});
  ASSERT_EQ(store.catalogRevision(), 5);

  store.put("a", "resource", "r", {{"resource_uid", "r"}});
  // The write of "r" took the counter from 5 to 6. Since 5 that names "r"; since 6 nothing has
  // changed, which is an empty set and not nullopt.
  EXPECT_EQ(store.catalogResourcesSince("a", 5), QSet<QString>{"r"});
  EXPECT_EQ(store.catalogResourcesSince("a", 6), QSet<QString>{});
  // Changes are tracked per account: one that changed nothing gets an empty set even from revision
  // 0, though the counter itself is shared.
  EXPECT_EQ(store.catalogResourcesSince("other", 0), QSet<QString>{});

  store.remove("a", "locator", "L");  // no data: may concern any resource
  EXPECT_EQ(store.catalogResourcesSince("a", 5), std::nullopt);
  // The removal was change 7, so a caller already at 7 is past it and gets a precise answer again.
  EXPECT_EQ(store.catalogResourcesSince("a", 7), QSet<QString>{});
  // A value from before the counter's start cannot be answered precisely, so anything may have
  // changed.
  EXPECT_EQ(store.catalogResourcesSince("a", -1), std::nullopt);

  // A config record moves the catalogue counter when its id begins with "source:", here from 7 to
  // 8. The "movie:1" record of the test before did not.
  store.put("a", "config", "source:s1", {{"id", "source:s1"}});
  EXPECT_EQ(store.catalogRevision(), 8);
}

TEST(SyncStoreIds, NewIdsAreRandomVersion4Uuids) {
  // The fixed 4 opening the third group is the UUID version; the fourth group opens with 8, 9, a
  // or b, the variant.
  static const QRegularExpression form(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  QSet<QString> seen;
  QSet<QChar> variants;
  for (int i = 0; i < 10000; ++i) {
    const QString id = SyncStore::newId();
    ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    // Position 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come
    // before it.
    variants.insert(id.at(19));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000);
  // With four equally likely digits, the chance that one is missing after 10000 ids is negligible,
  // so this does not fail at random.
  EXPECT_EQ(variants.size(), 4);  // every one of 8, 9, a, b turns up
}

TEST_F(StoreFixture, APlaybackReportIsStampedWithItsSessionsGroup) {
  // The session is in "g" and the device moves to "h", so the stamped value tells which of the two
  // was used.
  store.put("a", "session", "s1", {{"session_id", "s1"}, {"watch_group_id", "g"}});
  moveDevice("h");
  store.enqueue("a", "/playback/R/report",
                {{"mutation_id", "m1"}, {"session_id", "s1"}, {"seq", 1}}, 10);
  store.enqueue("a", "/playback/R/report", {{"mutation_id", "m2"}, {"session_id", "gone"}}, 10);
  store.enqueue("a", "/playback/R/report",
                {{"mutation_id", "m0"}, {"session_id", "s1"}, {"watch_group_id", "own"}}, 20);
  // Not a playback path, so its body is stored without a group.
  store.enqueue("a", "/clock", {{"mutation_id", "c1"}}, 5);

  const std::vector<SyncOutboxRow> rows = store.pending("a");
  // Created time orders the rows first: c1 at 5, m1 and m2 at 10, m0 at 20. The id only settles
  // the tie between m1 and m2, which is why m0 comes last.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "c1");
  EXPECT_EQ(dumpJson(rows[0].body), R"({"mutation_id":"c1"})");
  EXPECT_EQ(rows[1].id, "m1");
  EXPECT_EQ(dumpJson(rows[1].body),
            R"({"watch_group_id":"g","mutation_id":"m1","session_id":"s1","seq":1})");
  EXPECT_EQ(rows[2].body["watch_group_id"], "h");  // its session is unknown: the device's group
  EXPECT_EQ(rows[3].body["watch_group_id"], "own");
  EXPECT_EQ(rows[3].created, 20);

  // The id is taken by the row queued above. The refusal comes from the database, hence its error
  // type and not std::invalid_argument.
  EXPECT_THROW(store.enqueue("a", "/playback/R/report", {{"mutation_id", "m1"}}), sql::SqliteError);
  EXPECT_THROW(store.enqueue("a", "/playback/R/report", {{"seq", 1}}), std::invalid_argument);
  EXPECT_TRUE(store.ack("a", "m1"));
  EXPECT_FALSE(store.ack("a", "m1"));
  // Four rows less the acknowledged one: neither refused request left anything behind.
  EXPECT_EQ(store.pending("a").size(), 3u);
  EXPECT_TRUE(store.pending("b").empty());
}

TEST_F(StoreFixture, TheOutboxAnswersItsQuestionsWithoutBeingListed) {
  // Queued first but created later than m1, so the checks below can tell created order from
  // insertion order. Its "write_clock" is an object, while c1's is a plain text.
  store.enqueue("a", "/playback/R/report",
                {{"mutation_id", "m2"}, {"session_id", "s1"}, {"write_clock", {{"id", "k2"}}}}, 20);
  store.enqueue("a", "/playback/R/start", {{"mutation_id", "m1"}, {"session_id", "s1"}}, 10);
  store.enqueue("a", "/playback/Q/report", {{"mutation_id", "m3"}, {"session_id", "s2"}}, 30);
  store.enqueue("a", "/clock", {{"mutation_id", "c1"}, {"write_clock", "k9"}}, 5);
  store.enqueue("b", "/playback/R/report", {{"mutation_id", "b1"}, {"session_id", "s1"}}, 1);
  // Rows another writer left broken count for nothing, as in the listing.
  db.execute(
      "INSERT INTO account_sync_outbox VALUES('a','x1','/playback/R/report','[1]',0),"
      "('a','x2','/playback/R/report','not json',0),('c','x3','/clock','7',0)");
  // One array and one object under the same kind: only the object may be counted.
  db.execute(
      "INSERT INTO account_sync VALUES('a','proposal','p1','[]'),('a','proposal','p2','{}')");

  // Joins the ids in the order returned, so each comparison checks the order as well as the
  // content.
  auto ids = [](const std::vector<SyncOutboxRow>& rows) {
    QStringList out;
    for (const SyncOutboxRow& row : rows) out << row.id;
    return out.join(',').toStdString();
  };
  EXPECT_EQ(ids(store.pendingOnPath("a", "/playback/R/")), "m1,m2");
  EXPECT_EQ(ids(store.pendingOnPath("a", "", "/report")), "m2,m3");
  EXPECT_EQ(ids(store.pendingOnPath("a", "/playback/R/", "/report")), "m2");
  EXPECT_EQ(ids(store.pendingOnPath("a", "/playback/%")), "");  // a prefix, not a pattern
  EXPECT_EQ(ids(store.pendingOnPath("a", "")), ids(store.pending("a")));

  // m1 was created at 10 and m2 at 20. The row of account "b" has the same session and an earlier
  // time, 1, but must not be found.
  EXPECT_EQ(store.firstPendingWith("a", "session_id", "s1").value().id, "m1");
  EXPECT_EQ(store.firstPendingWith("a", "session_id", "s2").value().path, "/playback/Q/report");
  EXPECT_FALSE(store.firstPendingWith("a", "session_id", "s3"));
  EXPECT_FALSE(store.firstPendingWith("c", "session_id", "s1"));

  // m1, m2, m3 and c1; the two broken rows x1 and x2 are left out.
  EXPECT_EQ(store.pendingCount("a"), 4);
  EXPECT_EQ(store.pendingCount("b"), 1);
  EXPECT_EQ(store.pendingCount("c"), 0);
  EXPECT_TRUE(store.hasPending("a"));
  // No session record and no device record exist here, so the body was stamped "default" when
  // queued.
  EXPECT_TRUE(store.hasPendingInGroup("a", "/playback/R/report", "default"));
  EXPECT_FALSE(store.hasPendingInGroup("a", "/playback/R/report", "kids"));
  // The path is compared whole here, unlike the prefix of pendingOnPath.
  EXPECT_FALSE(store.hasPendingInGroup("a", "/playback/R/", "default"));
  EXPECT_FALSE(store.hasPending("c"));
  EXPECT_EQ(store.pendingTexts("a", "mutation_id"), (QSet<QString>{"m1", "m2", "m3", "c1"}));
  // c1 keeps the text "k9" where the parent object should be, so it has no member to give.
  EXPECT_EQ(store.pendingTexts("a", "id", "write_clock"), QSet<QString>{"k2"});

  EXPECT_EQ(store.count("a", "proposal"), 1);
  EXPECT_TRUE(store.hasAny("a", "proposal"));
  EXPECT_FALSE(store.hasAny("b", "proposal"));
}

TEST_F(StoreFixture, RecordsAreFoundByATopLevelText) {
  store.put("a", "session", "s1", {{"resource_uid", "U1"}});
  store.put("a", "session", "s2", {{"resource_uid", ""}});
  store.put("a", "session", "s3", {{"resource_uid", nullptr}});
  store.put("a", "session", "s4", {{"resource_uid", 7}});
  store.put("a", "session", "s5", {{"local_id", "L"}});
  store.put("a", "session", "s6", {{"resource_uid", "U1"}, {"nested", {{"resource_uid", "x"}}}});
  store.put("b", "session", "s7", {{"resource_uid", "U1"}});
  db.execute("INSERT INTO account_sync VALUES('a','session','s8','[1]')");
  auto ids = [](const std::vector<SyncRecord>& records) {
    QStringList out;
    for (const SyncRecord& record : records) out << record.id;
    return out.join(',').toStdString();
  };
  EXPECT_EQ(ids(store.allWith("a", "session", "resource_uid", QString("U1"))), "s1,s6");
  // Empty, null, number and missing all count as having no text. The array row s8 is in neither
  // answer, because it is no record at all.
  EXPECT_EQ(ids(store.allWith("a", "session", "resource_uid", std::nullopt)), "s2,s3,s4,s5");
  // "x" appears only inside the nested object of s6, and the search looks at top-level keys.
  EXPECT_EQ(ids(store.allWith("a", "session", "resource_uid", QString("x"))), "");
}

// Plain kinds go into the statement's text, any other is bound: both count only their own rows.
TEST_F(StoreFixture, KindsOfAnySpellingAreCountedApart) {
  // The quote in "it's" would end an SQL literal, and the last kind would match every row if it
  // were pasted into the statement. Counting 1 for it shows that it is treated as a value.
  const QString kinds[] = {"resource_binding", "config", "it's", "Kind-2", "kind' OR 1=1 --"};
  for (const QString& kind : kinds) store.put("a", kind, "x", {{"k", toStd(kind)}});
  store.put("a", "config", "y", {{"k", 1}});
  for (const QString& kind : kinds) {
    SCOPED_TRACE(kind.toStdString());
    EXPECT_EQ(store.count("a", kind), kind == "config" ? 2 : 1);
    EXPECT_TRUE(store.hasAny("a", kind));
    EXPECT_FALSE(store.hasAny("b", kind));
    EXPECT_EQ(store.all("a", kind).size(), size_t(kind == "config" ? 2 : 1));
  }
  // "resource" is the beginning of a stored kind and "Config" differs only in case: neither may
  // match.
  EXPECT_EQ(store.count("a", "resource"), 0);
  EXPECT_FALSE(store.hasAny("a", "Config"));
}

TEST_F(StoreFixture, AFailingTransactionLeavesNothing) {
  // Committed before the transaction, so this is the value the rollback has to bring back.
  store.put("a", "meta", "cursor", {{"value", 1}});
  // The action writes a changed record, a new one and an outbox row before it throws. All three
  // must vanish, and the error has to come out with its own type.
  EXPECT_THROW(store.transaction([&] {
    store.put("a", "meta", "cursor", {{"value", 2}});
    store.put("a", "source", "u1", {{"source_uid", "u1"}});
    store.enqueue("a", "/playback/R/start", {{"mutation_id", "m1"}});
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  // A transaction left open would make the next one join it instead of committing by itself.
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(store.get("a", "meta", "cursor").value()["value"], 1);
  EXPECT_FALSE(store.get("a", "source", "u1"));
  EXPECT_TRUE(store.pending("a").empty());

  store.transaction([&] { store.put("a", "source", "u1", {{"source_uid", "u1"}}); });
  EXPECT_TRUE(store.get("a", "source", "u1"));
}

TEST_F(StoreFixture, ARowThatIsNotAnObjectReadsAsAbsentAndIsLoggedOnce) {
  // Valid JSON that is not an object: an array for the device and a text for L1. L2 is a proper
  // record beside them.
  db.execute(
      "INSERT INTO account_sync VALUES('a','meta','device','[1]'),"
      "('a','active','L1','\"text\"'),('a','active','L2','{\"seq\":3}')");
  db.execute("INSERT INTO account_sync_outbox VALUES('a','m1','/clock','7',1)");
  test::startLogCapture({"Sync record"});
  EXPECT_FALSE(store.get("a", "active", "L1"));
  // Same row, same answer, but no second log line.
  EXPECT_FALSE(store.get("a", "active", "L1"));
  // An unreadable device record is treated like a missing one, so the group falls back to
  // "default".
  EXPECT_EQ(store.watchGroup("a"), "default");
  // Passes over L1 without logging it again and still returns the good record next to it.
  const std::vector<SyncRecord> active = store.all("a", "active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, "L2");
  EXPECT_TRUE(store.pending("a").empty());
  const QStringList lines = test::takeLogLines();
  test::stopLogCapture();
  EXPECT_EQ(lines.size(), 3) << lines.join('\n').toStdString();  // L1, the device, the outbox row
  EXPECT_THROW(store.put("a", "meta", "x", OrderedJson::array()), std::invalid_argument);
}

TEST_F(StoreFixture, ResourceQueriesFindRecordsByUid) {
  store.put("a", "resource_binding", "l1", {{"resource_uid", "r1"}, {"media_id", "m"}});
  store.put("a", "resource_binding", "l2", {{"resource_uid", "r2"}});
  store.put("a", "resource_binding", "l3", {{"resource_uid", "r1"}});
  store.put("b", "resource_binding", "l4", {{"resource_uid", "r1"}});
  store.put("a", "locator", "x", {{"resource_uid", "r2"}});

  // l4 has the same uid but belongs to another account.
  const std::vector<SyncRecord> bound = store.bindingsFor("a", "r1");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].id, "l1");
  EXPECT_EQ(bound[1].id, "l3");

  // The quotes in a uid must arrive as data and not break the statement, and a uid without records
  // adds nothing.
  const std::vector<SyncRecord> found =
      store.forResources("a", "resource_binding", {"r2", "it's \"odd\"", "r9"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "l2");
  EXPECT_TRUE(store.forResources("a", "resource_binding", {}).empty());
}

TEST(SyncStoreSchema, TheStoreAndTheLibrarySetUpTheSameTablesOnAnyConnection) {
  sql::Database db = sql::Database::openInMemory();
  SyncStore first(db);
  SyncStore second(db);  // every statement runs only when its table or index is missing
  EXPECT_TRUE(db.tableExists("account_sync"));
  EXPECT_TRUE(db.tableExists("account_sync_outbox"));
  // Index names are unique within a database, so a count of 4 means that each of these names
  // exists once.
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                        "('account_sync_catalog_uid','account_binding_media',"
                        "'account_binding_media_uid','account_hidden_config')"),
            4);
}

TEST_F(StoreFixture, TextsPutThroughAnotherConnectionChangeOnlyWhatDiffers) {
  store.put("a", "resource", "u1", {{"resource_uid", "u1"}, {"version", 1}});
  // Each element is an [id, text] pair, with the record already serialised as a string. u1 comes
  // twice: first with the stored text, then with a new version.
  const Json records = Json::parse(R"([["u1","{\"resource_uid\":\"u1\",\"version\":1}"],
      ["u2","{\"resource_uid\":\"u2\"}"],["u1","{\"resource_uid\":\"u1\",\"version\":2}"]])");
  std::vector<const Json*> pointers;
  // The pointers refer into `records`, which has to stay alive and unchanged until putTexts
  // returns.
  for (const Json& record : records) pointers.push_back(&record);
  const int before = changes;
  // The same text, a new row, then a changed one: the last text of an id wins.
  EXPECT_EQ(SyncStore::putTexts(db, "a", "resource", pointers), std::vector<char>({0, 1, 1}));
  EXPECT_EQ(rawData("resource", "u1"), R"({"resource_uid":"u1","version":2})");
  EXPECT_EQ(store.get("a", "resource", "u2").value(), OrderedJson({{"resource_uid", "u2"}}));
  EXPECT_EQ(changes, before) << "nothing is signalled";
  // The texts are put's own.
  EXPECT_EQ(SyncStore::recordText(*store.get("a", "resource", "u1")),
            rawData("resource", "u1")->toStdString());

  // The text parses but is an array, which the store could not read back as a record.
  const Json notObject = Json::array({"u3", "[1]"});
  EXPECT_THROW(SyncStore::putTexts(db, "a", "resource", {&notObject}), std::invalid_argument);
  // Here the text is a proper object and the kind is the problem: "progress" needs a group in its
  // id and data, and putTexts adds none.
  const Json grouped = Json::array({"U", "{}"});
  EXPECT_THROW(SyncStore::putTexts(db, "a", "progress", {&grouped}), std::invalid_argument);
  EXPECT_FALSE(rawData("resource", "u3"));
}

TEST(SyncBulkCommits, ThePoolCopiesTheLogSoThatItStartsOverAndTheSettingsComeBack) {
  QTemporaryDir dir = test::makeTempDir();
  // A file is needed, since an in-memory database has no write-ahead log and cannot be opened by a
  // second connection.
  const QString path = QDir(dir.path()).filePath("configuration.sqlite3");
  sql::Database db = sql::Database::open(path);
  db.applyStandardPragmas();
  SyncStore store(db);
  const long long synchronous = db.queryInt("PRAGMA synchronous").value_or(0);
  // Past SQLite's own bound of 1000 pages, which the commit copies nothing of itself.
  const std::string filler(3000, 'x');
  SyncBulkCommits::run(db, [&] {
    store.transaction([&] {
      // 2000 rows of 3000 characters are 6,000,000 bytes, at least 1,465 pages of 4096 bytes, all
      // in one commit.
      for (int n = 0; n < 2000; ++n)
        store.put("a", "resource", QString::number(n), {{"filler", filler}});
    });
  });
  EXPECT_EQ(db.queryInt("PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(db.queryInt("PRAGMA synchronous"), synchronous);
  // Must come before the next write: the log can start over only when all its frames have been
  // copied into the database.
  SyncBulkCommits::waitForCopies(path);
  // Copied whole, the log starts over with the next write instead of growing.
  store.put("a", "resource", "last", {{"filler", "y"}});
  sql::Database other = sql::Database::open(path);
  sql::Statement state = other.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(state.step());
  EXPECT_LT(state.int64At(1), 100) << "frames in the log";
  // The 2000 rows and "last", seen through the other connection.
  EXPECT_EQ(other.queryInt("SELECT COUNT(*) FROM account_sync"), 2001);
}

}  // namespace
}  // namespace cdl
