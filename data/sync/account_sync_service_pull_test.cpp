/*
 * Checks the change pull, the progress cache, its replay and the start-up restore against a
 * simulated platform. Feed tests queue items with addChange(), run pull(), then read the sync
 * store and the request log. Progress tests mostly call cacheProgress() directly and compare two
 * results that can differ: the record in the store and the row in account_progress. A library row
 * needs a binding from bind(), so whether and when a test calls it decides what can appear there.
 */
#include <gtest/gtest.h>

#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

struct Pull : ::testing::Test, test::SyncFlushFixture {
  static constexpr const char* kChanges = "/v1/data/changes";

  // A feed item in the application's keys, sent on the wire as the platform would.
  void addChange(const char* kind, const QString& id, const Json& data) {
    platform.addChange(account,
                       ApiContract::request(Json{{"kind", kind}, {"id", toStd(id)}, {"data", data}},
                                            QString::fromLatin1(kChanges)));
  }
  // The link cacheProgress() follows from a uid to local resources; without it progress is stored
  // but no library row is written.
  void bind(const QString& localId, const QString& uid) {
    store().put(account, QStringLiteral("resource_binding"), localId,
                OrderedJson{{"local_id", toStd(localId)}, {"resource_uid", toStd(uid)}});
  }
  // Names no watch group on purpose, so the record falls into "default", which is this device's
  // group in these tests.
  static Json progress(const char* uid, qint64 version, qint64 position) {
    return Json{{"resource_uid", uid},
                {"version", version},
                {"session_id", "remote-s"},
                {"position_ms", position},
                {"duration_ms", 100'000},
                {"completed", false},
                {"updated_at", "2026-01-02T03:04:05.000Z"}};
  }
  // A missing record comes back as null JSON, so is_null() in the tests means that nothing was
  // stored.
  OrderedJson record(const char* kind, const QString& id,
                     std::optional<QString> group = std::nullopt) {
    return store().get(account, QString::fromLatin1(kind), id, group).value_or(OrderedJson());
  }
  // Library rows are kept per account and watch group; this is the partition of the default group.
  QString owner() { return ConfigurationDatabase::progressPartition(account, "default"); }
  // No row gives nullopt, which differs from a row at position 0.
  std::optional<int64_t> position(const QString& localId) {
    return library.queryInt(
        "SELECT position FROM account_progress WHERE account_id=? AND resource_id=?", owner(),
        localId);
  }
  // Returns the full targets, query included, in the order of the log, so the tests can check the
  // cursor and "until" of each request.
  QList<QByteArray> changeTargets() const {
    QList<QByteArray> targets;
    for (const test::PlatformRequest& request : platform.log())
      if (request.path == kChanges) targets << request.target;
    return targets;
  }
};

TEST_F(Pull, StoresOnlyTheKindsTheEngineReadsAndMovesTheCursor) {
  addChange("resource", "R1", {{"resource_uid", "R1"}, {"item_id", "a.mkv"}});
  addChange("locator", "LOC1", {{"resource_uid", "R1"}, {"source_uid", "S1"}, {"version", 1}});
  addChange("source", "S1", {{"name", "NAS"}});
  addChange("config", "media:M1", {{"id", "media:M1"}, {"values", {{"hidden", true}}}});
  // Records only this device writes, which the feed must not be able to plant.
  addChange("meta", "device", {{"device_id", "evil"}, {"role", "admin"}});
  addChange("meta", "consent", {{"enabled", false}});
  for (const char* kind :
       {"operation", "source_binding", "data_operation", "active", "local_checkpoint"})
    addChange(kind, "X1", {{"local_id", "L9"}});
  test::run(sync->pull(account));

  EXPECT_EQ(record("resource", "R1")["item_id"], "a.mkv");
  EXPECT_EQ(record("locator", "LOC1")["source_uid"], "S1");
  EXPECT_EQ(record("source", "S1")["name"], "NAS");
  EXPECT_EQ(record("config", "media:M1")["values"]["hidden"], true);
  EXPECT_TRUE(record("meta", "device").is_null());
  // Still true, the value from before the pull: the feed's false was dropped with the other "meta"
  // items.
  EXPECT_EQ(record("meta", "consent")["enabled"], true);
  for (const char* kind :
       {"operation", "source_binding", "data_operation", "active", "local_checkpoint"})
    EXPECT_TRUE(record(kind, "X1").is_null()) << kind;
  // Four stored items, two "meta" items and five other local kinds make 11, so the cursor also
  // moves past the items that were dropped.
  EXPECT_EQ(record("meta", "cursor")["value"], 11);
  ASSERT_EQ(changeTargets().size(), 1);
  EXPECT_EQ(changeTargets()[0], "/v1/data/changes?cursor=0&limit=100");
}

TEST_F(Pull, ManyPagesArriveOverTwoCyclesWithTheFirstUntilSentBack) {
  // 15,000 changes are 150 pages, more than the 100 requests one pull may make. The ids are padded
  // to five digits and count from 0, so c09999 is the 10,000th item.
  for (int i = 0; i < 150 * 100; ++i)
    platform.addChange(account, {{"kind", "checkpoint"},
                                 {"id", toStd(QStringLiteral("c%1").arg(i, 5, 10, QChar('0')))},
                                 {"data", {{"n", i}}}});
  test::run(sync->pull(account));
  EXPECT_EQ(changeTargets().size(), 100);
  EXPECT_EQ(record("meta", "cursor")["value"], 10'000);
  // The first request had no "until"; the 15000 comes from its answer and is repeated from the
  // second request on.
  EXPECT_EQ(changeTargets()[1], "/v1/data/changes?cursor=100&limit=100&until=15000");
  EXPECT_TRUE(record("checkpoint", "c09999").is_object());
  EXPECT_TRUE(record("checkpoint", "c10000").is_null());

  // Empties the log so that index 0 below is the first request of the second pull, which starts at
  // the stored cursor and again without an "until".
  platform.clearLog();
  test::run(sync->pull(account));
  EXPECT_EQ(changeTargets().size(), 50);
  EXPECT_EQ(changeTargets()[0], "/v1/data/changes?cursor=10000&limit=100");
  EXPECT_EQ(record("meta", "cursor")["value"], 15'000);
  EXPECT_TRUE(record("checkpoint", "c14999").is_object());
}

TEST_F(Pull, AFailedPageKeepsThePagesStoredBeforeIt) {
  for (int i = 0; i < 250; ++i)
    platform.addChange(
        account,
        {{"kind", "checkpoint"}, {"id", toStd(QString::number(i))}, {"data", Json::object()}});
  // The faults are used up in order, one per request, so the empty one stands for the page that
  // succeeds.
  platform.fault("GET", kChanges, test::PlatformFault{});  // the first page passes
  platform.fault("GET", kChanges, test::PlatformFault::error(503, "busy"));
  EXPECT_THROW(test::run(sync->pull(account)), RelayApiException);
  // The first page was committed with its cursor before the second request failed, so the next
  // pull resumes at 100 and not at 0.
  EXPECT_EQ(record("meta", "cursor")["value"], 100);
}

// Version 4 is refused after 5, so the position stays at 5,000. A second version 5 replaces it
// with 5,500, and version 7 moves it to 7,000. The library row must follow the stored record at
// each step.
TEST_F(Pull, VersionOrderDecidesWhichRemoteProgressIsKept) {
  bind("L1", "R1");
  struct Case {
    qint64 version;
    qint64 position;
    qint64 expected;
  };
  // Stored version 5 at 5000 first; then lower, equal, higher.
  for (const Case& c : {Case{5, 5'000, 5'000}, Case{4, 4'000, 5'000}, Case{5, 5'500, 5'500},
                        Case{7, 7'000, 7'000}}) {
    sync->cacheProgress(account, progress("R1", c.version, c.position));
    EXPECT_EQ(record("progress", "R1")["position_ms"], c.expected) << c.version;
    EXPECT_EQ(position("L1"), c.expected) << c.version;
  }
  // The given progress had no group; it was filled in before the record was stored.
  EXPECT_EQ(record("progress", "R1")["watch_group_id"], "default");
}

TEST_F(Pull, LivePlaybackHereKeepsItsLibraryRow) {
  bind("L1", "R1");
  bind("L2", "R2");
  openSession("L1", QStringLiteral("R1"));
  openSession("L2", QStringLiteral("R2"), "ls-2");
  // L2's playback stopped reporting a minute ago: no longer live.
  OrderedJson stale = record("active", "L2");
  // 60,000 ms is beyond the 45,000 ms for which playback counts as live.
  stale["active_at"] = SyncStore::nowMillis() - 60'000;
  store().put(account, "active", "L2", stale);
  sync->cacheProgress(account, progress("R1", 1, 9'000));
  sync->cacheProgress(account, progress("R2", 1, 9'000));
  // The remote progress of R1 is stored although its library row is held back; no row was ever
  // written, hence nullopt rather than an old position.
  EXPECT_EQ(record("progress", "R1")["position_ms"], 9'000);
  EXPECT_EQ(position("L1"), std::nullopt);
  EXPECT_EQ(position("L2"), 9'000);
  // A closed record is not live either.
  OrderedJson closed = record("active", "L1");
  closed["closed"] = true;
  store().put(account, "active", "L1", closed);
  // Version 2, since the closed session should be what lets the row through, not a repeat of the
  // same record.
  sync->cacheProgress(account, progress("R1", 2, 9'500));
  EXPECT_EQ(position("L1"), 9'500);
}

TEST_F(Pull, RemoteProgressWaitsWhileALocalActionIsPending) {
  bind("L1", "R1");
  // The row as the user's own action left it: watched to the end and completed.
  library.execute(
      "INSERT INTO account_progress(account_id,resource_id,session,position,duration,updated_at,"
      "completed) VALUES (?,?,'local',100000,100000,1,1)",
      owner(), QStringLiteral("L1"));
  // Pending for the same uid; there is no "progress_local" record, so this operation alone must
  // hold the remote progress back.
  store().put(account, "data_operation", "op-1",
              OrderedJson{{"id", "op-1"},
                          {"kind", "mark_watched"},
                          {"resource_uid", "R1"},
                          {"local_id", "L1"},
                          {"created", SyncStore::nowMicros()}});
  addChange("progress", "R1", progress("R1", 3, 2'000));
  test::run(sync->pull(account));
  // Version 3 is set aside under its own kind, so neither the current progress nor the library row
  // moves back to 2,000.
  EXPECT_EQ(record("progress_remote", "R1")["position_ms"], 2'000);
  EXPECT_TRUE(record("progress", "R1").is_null());
  EXPECT_EQ(position("L1"), 100'000);
  EXPECT_EQ(library.queryInt("SELECT completed FROM account_progress WHERE resource_id='L1'"), 1);
}

TEST_F(Pull, AnotherGroupsProgressNeverTouchesTheLibrary) {
  bind("L1", "R1");
  Json kids = progress("R1", 4, 3'000);
  kids["watch_group_id"] = "kids";
  // L1 is bound and nothing is playing, so the other watch group is the one thing that keeps the
  // library empty.
  sync->cacheProgress(account, kids);
  EXPECT_EQ(record("progress", "R1", QStringLiteral("kids"))["position_ms"], 3'000);
  EXPECT_TRUE(record("progress", "R1").is_null());
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM account_progress"), 0);
  // Lower than the stored 4: the version rule holds inside another group as well, and position 1
  // is dropped.
  kids["version"] = 3;
  kids["position_ms"] = 1;
  sync->cacheProgress(account, kids);
  EXPECT_EQ(record("progress", "R1", QStringLiteral("kids"))["position_ms"], 3'000);
}

TEST_F(Pull, UpdatedAtIsWrittenInMillisecondsOrZero) {
  bind("L1", "R1");
  bind("L2", "R2");
  sync->cacheProgress(account, progress("R1", 1, 1'000));
  Json bare = progress("R2", 1, 1'000);
  // Without a time the row is still written, with 0 in the column.
  bare.erase("updated_at");
  sync->cacheProgress(account, bare);
  EXPECT_EQ(
      library.queryInt("SELECT updated_at FROM account_progress WHERE resource_id='L1'"),
      QDateTime::fromString("2026-01-02T03:04:05.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch());
  EXPECT_EQ(library.queryInt("SELECT updated_at FROM account_progress WHERE resource_id='L2'"), 0);
}

TEST_F(Pull, ReplayWritesStoredProgressForResourcesBoundSince) {
  // Five more than the 200 records of one replay page, so the second page has to be read as well.
  for (int i = 0; i < 205; ++i) {
    const QString uid = QStringLiteral("R%1").arg(i, 3, 10, QChar('0'));
    // Cached before the binding exists, so no row can be written yet; the replay has to supply all
    // 205.
    sync->cacheProgress(account, progress(uid.toUtf8().constData(), 1, 1'000 + i));
    bind(QStringLiteral("L") + uid, uid);
  }
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM account_progress"), 0);
  test::run(sync->replayProgress(account));
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM account_progress"), 205);
  // The last record, on the second page: 1,000 + 204 = 1,204.
  EXPECT_EQ(position("LR204"), 1'204);
  // A second replay changes no row.
  const int64_t before = library.totalChanges();
  // The upsert skips rows whose columns are all equal, so the change counter must stand still.
  test::run(sync->replayProgress(account));
  EXPECT_EQ(library.totalChanges(), before);
}

TEST_F(Pull, LocalActionsAndTheirProjectionAtStartUp) {
  bind("L1", "R1");
  bind("L2", "R2");
  store().put(account, "local_checkpoint", "L1", OrderedJson{{"local_id", "L1"}});
  openSession("L1", QStringLiteral("R1"));
  // The device's own action: closes the live record, drops the checkpoint, writes the row.
  Json action = progress("R1", 2, 50'000);
  action["watch_group_id"] = "default";
  // Put straight into the store, as if left over from an earlier run; the library has no row for
  // it until the restore.
  store().put(account, "progress_local", "R1", OrderedJson::parse(action.dump()));
  // A pending action of a resource without a uid yet.
  store().put(account, "data_operation", "op-2",
              OrderedJson{{"id", "op-2"},
                          {"local_id", "L3"},
                          {"created", 1},
                          {"current",
                           {{"session_id", "s3"},
                            {"position_ms", 7'000},
                            {"duration_ms", 9'000},
                            {"completed", true}}}});
  // The session opened above is still fresh, so the row for L1 can be written only because the
  // restore closes that session first.
  sync->restoreLocalProjections();
  EXPECT_EQ(record("active", "L1")["closed"], true);
  EXPECT_TRUE(record("local_checkpoint", "L1").is_null());
  EXPECT_EQ(position("L1"), 50'000);
  // L3 has no binding and its operation has no uid, so this row can come only from the pass that
  // writes by local id.
  EXPECT_EQ(position("L3"), 7'000);
  EXPECT_EQ(library.queryInt("SELECT completed FROM account_progress WHERE resource_id='L3'"), 1);
}

}  // namespace
}  // namespace cdl
