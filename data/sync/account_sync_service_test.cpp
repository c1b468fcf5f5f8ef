/*
 * Drives the sync engine against a fake platform and databases in a temporary folder, and checks
 * what it sends, stores and reports. Tests arrange store rows and platform faults, run a cycle or
 * a single call, then read the platform's request log, the store and the last error. Where timing
 * matters, an answer is held back, the state is changed while the engine waits, and the answer is
 * released. Sync is off until a test writes the consent row or calls enable, so tests of a cycle
 * begin by switching it on.
 */
#include "data/sync/account_sync_service.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/async/await_future.h"
#include "data/library/library_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"
#include "tests/support/qt_printers.h"
#include "tests/support/relay_fixture.h"

namespace cdl {
namespace {

// An engine over a configuration and a library database in a temporary folder, signed in to a
// space of the fake platform with a device session.
struct SyncEngineFixture : ::testing::Test {
  test::RelayFixture relay;
  sql::Database library;
  std::unique_ptr<RelaySubscription> spaceSession;
  QString space;
  // Declared last and so destroyed first, before the databases and the relay it was built from.
  std::unique_ptr<AccountSyncService> engine;

  // The space has to exist before the engine is made, because the tests use its id as the account
  // of their store rows. Consent is not given here, so the engine starts with sync off.
  void SetUp() override {
    library = LibraryDatabase::openIn(relay.dir.path());
    LibraryDatabase::initialize(library, false);
    spaceSession = relay.client(QStringLiteral("sync_space"));
    space = relay.createSpace(*spaceSession);
    engine = makeEngine();
  }
  void TearDown() override {
    // Stops the engine while the members it was built from still exist. The check covers a set-up
    // that ended before the engine was made.
    if (engine) engine->dispose();
  }

  // The engine shares the fixture's databases, secure storage and relay engine, so a change a test
  // makes there reaches it directly.
  std::unique_ptr<AccountSyncService> makeEngine() {
    AccountSyncOptions options;
    options.origin = relay.platform.origin();
    options.secureStorage = relay.secure;
    options.relayEngine = relay.engine;
    return std::make_unique<AccountSyncService>(relay.db, library,
                                                AccountSyncService::ExecutorProvider{},
                                                AccountSyncService::WriterProvider{}, options);
  }
  SyncStore& store() { return engine->store(); }
  // Writes the switch straight into the store. Unlike enable, this neither registers the device
  // nor starts the timer, so the request counts begin at zero.
  void consent(bool on) { store().put(space, "meta", "consent", {{"enabled", on}}); }
  // A cycle begins by asking for the current space once, so the number of these requests stands
  // for the number of cycles that got under way.
  int cycles() const { return relay.platform.count("GET", "/v1/spaces/current"); }
  void awaitSync(QFuture<void> running) { test::run(awaitFuture(running)); }
  void cycle() { awaitSync(engine->synchronize()); }
  // A data route of the fake answering {"ok": true}.
  void answerOk(const QByteArray& method, const QByteArray& path) {
    relay.platform.route(method, path, [](const test::PlatformRequest&) {
      test::PlatformAnswer answer;
      answer.body = {{"ok", true}};
      return answer;
    });
  }
  std::optional<QString> failure() const { return engine->syncError(); }
  // Runs the task and gives the code of a platform refusal or of a local state error, or "none" on
  // success. Other exceptions pass through and fail the test.
  QString failureCode(QCoro::Task<Json> task) {
    try {
      test::run(std::move(task));
    } catch (const RelayApiException& error) {
      return error.code();
    } catch (const RelayStateError& error) {
      return error.code();
    }
    return QStringLiteral("none");
  }
};

// ---- cycle ---------------------------------------------------------------------------------

TEST_F(SyncEngineFixture, ConcurrentSynchronizeCallsShareOneCycleAndOneNotification) {
  consent(true);
  // The spy is attached before the first call because the space resolution inside the cycle
  // already notifies.
  QSignalSpy notified(engine.get(), &AccountSyncService::changed);
  QFuture<void> first = engine->synchronize();
  // The first cycle is still running, so this call joins it instead of asking for the space again.
  QFuture<void> second = engine->synchronize();
  awaitSync(first);
  awaitSync(second);
  EXPECT_EQ(cycles(), 1);
  // One from the space resolution, one from the cycle's end.
  EXPECT_EQ(notified.count(), 2);
  EXPECT_EQ(failure(), std::nullopt);
}

TEST_F(SyncEngineFixture, StartTwiceMakesOneTimerAndOneImmediateCycle) {
  consent(true);
  engine->start();
  // With the timer running, the second call must add neither a timer nor a cycle, which the count
  // of 1 below confirms.
  engine->start();
  EXPECT_TRUE(engine->timerRunning());
  ASSERT_TRUE(test::waitUntil([&] { return !engine->syncing(); }));
  EXPECT_EQ(cycles(), 1);
  engine->disable();
  EXPECT_FALSE(engine->timerRunning());
  // disable also switched sync off, so consent has to be given again before start can run a cycle.
  consent(true);
  engine->start();
  ASSERT_TRUE(test::waitUntil([&] { return !engine->syncing(); }));
  EXPECT_EQ(cycles(), 2);
}

TEST_F(SyncEngineFixture, WithSyncOffACycleEndsAtOnceAndKeepsTheLastFailure) {
  consent(true);
  // The refusal leaves an error behind, which the cycle attempted with sync off must not clear.
  relay.platform.fault("GET", "/v1/spaces/current", test::PlatformFault::error(403, "space_gone"));
  cycle();
  ASSERT_EQ(failure(), QStringLiteral("space_gone"));
  consent(false);
  QSignalSpy notified(engine.get(), &AccountSyncService::changed);
  QFuture<void> off = engine->synchronize();
  // Checked without waiting: the future has to be finished when the call returns.
  EXPECT_TRUE(off.isFinished());
  EXPECT_EQ(failure(), QStringLiteral("space_gone"));
  EXPECT_EQ(notified.count(), 0);
  EXPECT_EQ(cycles(), 1);
}

TEST_F(SyncEngineFixture, ACycleResolvesRegistersLoadsChecksTheKeyAndFlushesInOrder) {
  consent(true);
  // The binding gives the playback a uid, so that beginLocalPlayback queues a start request for
  // the flush to send as the last step.
  store().put(space, "resource_binding", "L", {{"local_id", "L"}, {"resource_uid", "U"}});
  engine->beginLocalPlayback("L", "ls1");
  // Clears what was logged so far, so the order below comes from this cycle alone.
  relay.platform.clearLog();
  cycle();
  const QStringList steps = {
      "GET /v1/spaces/current",         "POST /v1/spaces/devices/register",
      "GET /v1/spaces/devices",         "GET /v1/spaces/watch-groups",
      "POST /v1/spaces/keys/establish", "POST /v1/data/playback/resources/U/start"};
  // Keeps the first occurrence of each listed step. Other requests of the cycle and repeats are
  // passed over, so the comparison is about order and not about the full traffic.
  QStringList order;
  for (const test::PlatformRequest& request : relay.platform.log()) {
    const QString step = QString::fromLatin1(request.method + ' ' + request.path);
    if (steps.contains(step) && !order.contains(step)) order << step;
  }
  EXPECT_EQ(order, steps);
  // What came back is cached; the creating device is the space's admin.
  EXPECT_TRUE(store().get(space, "meta", "space"));
  EXPECT_TRUE(store().get(space, "meta", "devices"));
  EXPECT_TRUE(store().get(space, "meta", "watch_groups"));
  EXPECT_TRUE(engine->spaceAdmin());
  EXPECT_TRUE(engine->localDeviceId().has_value());
  EXPECT_EQ(failure(), std::nullopt);
}

TEST_F(SyncEngineFixture, CycleFailureCodes) {
  struct Case {
    const char* name;
    // Run just before the case's cycle. The cases share one engine and one store, so what one
    // arranges can last into the next.
    std::function<void()> arrange;
    // Empty when the cycle must end without an error, which also requires that the error of the
    // case before it is cleared.
    std::optional<QString> code;
  };
  const std::vector<Case> cases = {
      {"resolution refused with a code",
       [&] {
         relay.platform.fault("GET", "/v1/spaces/current",
                              test::PlatformFault::error(403, "space_suspended"));
       },
       QStringLiteral("space_suspended")},
      {"a network failure",
       [&] {
         // A dropped connection brings no platform code, so the engine reports its own general
         // one.
         relay.platform.fault("GET", "/v1/spaces/current",
                              test::PlatformFault::held(test::PlatformFault::Delivery::drop));
       },
       QStringLiteral("sync_unavailable")},
      {"a step's platform error",
       [&] {
         relay.platform.fault("GET", "/v1/spaces/watch-groups",
                              test::PlatformFault::error(403, "sync_device_revoked"));
       },
       QStringLiteral("sync_device_revoked")},
      {"a failing key check",
       [&] {
         // A refused key check does not fail the cycle: the expected error is empty although the
         // platform answered 503.
         relay.platform.fault("POST", "/v1/spaces/keys/establish",
                              test::PlatformFault::error(503, "unavailable"));
       },
       std::nullopt},
      {"a clean cycle leaving an unmapped sample",
       [&] {
         // The requests succeed here. The waiting record alone makes the cycle report that content
         // needs confirming, and the last case removes it to show the code goes away.
         store().put(space, "unmapped_sample", "s1:1", {{"local_id", "L"}, {"seq", 1}});
       },
       QStringLiteral("content_confirmation_required")},
      {"a clean cycle", [&] { store().remove(space, "unmapped_sample", "s1:1"); }, std::nullopt},
  };
  consent(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    cycle();
    EXPECT_EQ(failure(), c.code);
  }
  // The failed key check ran, and ran again in the next cycle.
  EXPECT_EQ(relay.platform.count("POST", "/v1/spaces/keys/establish"), 2);
}

TEST_F(SyncEngineFixture, AnAccountSwitchedAfterResolutionEndsTheCycleAtItsNextCheck) {
  consent(true);
  // Holds back the answer to the registration, which leaves time to sign out after the space was
  // resolved but before the next step.
  relay.platform.fault("POST", "/v1/spaces/devices/register",
                       test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  QFuture<void> running = engine->synchronize();
  // Signing out before this request arrives could hit the resolution instead of the later check.
  ASSERT_TRUE(test::waitUntil(
      [&] { return relay.platform.count("POST", "/v1/spaces/devices/register") == 1; }));
  // Signed out elsewhere while the registration is on its way.
  test::run(spaceSession->save(std::nullopt));
  relay.platform.releaseHeld();
  awaitSync(running);
  EXPECT_EQ(failure(), QStringLiteral("account_changed"));
  // The step after the registration was not reached, so nothing more was asked on behalf of the
  // earlier account.
  EXPECT_EQ(relay.platform.count("GET", "/v1/spaces/devices"), 0);
}

TEST_F(SyncEngineFixture, ADisposedEngineEndsItsRunningCycleAsAccountChanged) {
  consent(true);
  // Holds the cycle at its device list, in the middle of its steps, so that dispose meets a
  // running cycle.
  relay.platform.fault("GET", "/v1/spaces/devices",
                       test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  QFuture<void> running = engine->synchronize();
  ASSERT_TRUE(
      test::waitUntil([&] { return relay.platform.count("GET", "/v1/spaces/devices") == 1; }));
  engine->dispose();
  relay.platform.releaseHeld();
  // The future still has to finish after dispose, or this wait would not end.
  awaitSync(running);
  EXPECT_EQ(failure(), QStringLiteral("account_changed"));
  // A disposed engine begins no new cycle, although consent is still on.
  EXPECT_TRUE(engine->synchronize().isFinished());
}

TEST_F(SyncEngineFixture, TouchingOpenRecordsKeepsItsDatabaseErrorsInsideTheCycle) {
  consent(true);
  // An open record carrying this engine's runtime id and a very old active_at is one the cycle has
  // to touch.
  store().put(space, "active", "L",
              {{"local_id", "L"},
               {"closed", false},
               {"runtime_id", toStd(engine->runtimeId())},
               {"active_at", 1}});
  // The trigger refuses updates of active records and nothing else, so the other writes of the
  // cycle go through and the failure comes from the touching step.
  relay.db.exec(
      "CREATE TRIGGER refuse_active BEFORE UPDATE ON account_sync WHEN old.kind='active' "
      "BEGIN SELECT RAISE(ABORT,'disk full'); END");
  // Ends normally in spite of the database error. The failure shows in the engine's error code and
  // not as an exception.
  cycle();
  EXPECT_EQ(failure(), QStringLiteral("sync_unavailable"));
  relay.db.exec("DROP TRIGGER refuse_active");
}

// ---- mutations and source registration -----------------------------------------------------

TEST_F(SyncEngineFixture, AMutationKeepsItsIdForARetryOnlyAfterARetryableRefusal) {
  consent(true);
  cycle();
  const QByteArray path = "/v1/data/sources/register";
  const OrderedJson body = {{"name", "Films"}};
  struct Case {
    int status;
    // Whether the next attempt under the same operation key must send the same mutation id.
    bool sameIdNext;
  };
  // Server trouble, a limit, a session to renew and a time-out may pass later; a bad request not.
  const Case cases[] = {{503, true}, {429, true}, {401, true}, {408, true}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The first attempt is refused with the status under test, which decides whether the
    // operation's id is kept.
    relay.platform.fault("POST", path, test::PlatformFault::error(c.status, "refused"));
    EXPECT_EQ(failureCode(engine->mutation(space, "/sources/register", "op-1", body)), "refused");
    const std::string first = relay.platform.log().last().body.value("mutationId", "");
    EXPECT_EQ(first.size(), 36u);
    // The second attempt shows which id was sent. Its 400 also ends the operation, so the next
    // case starts without a stored id.
    relay.platform.fault("POST", path, test::PlatformFault::error(400, "invalid_request"));
    failureCode(engine->mutation(space, "/sources/register", "op-1", body));
    const std::string next = relay.platform.log().last().body.value("mutationId", "");
    // After a 503 both attempts carry one id, so a write that did reach the platform can be
    // recognised as the same. After a 400 the second attempt gets a new id.
    EXPECT_EQ(next == first, c.sameIdNext);
    EXPECT_FALSE(store().get(space, "operation", "op-1"));
  }
}

TEST_F(SyncEngineFixture, RegisteringASourceNeedsSyncOnAndStoresItsBinding) {
  // Echoes the id it was sent, so the uid checked below is the one the engine made and put into
  // the request.
  relay.platform.route("POST", "/v1/data/sources/register", [](const test::PlatformRequest& r) {
    test::PlatformAnswer answer;
    answer.body = {{"sourceId", r.body.value("sourceId", "")}, {"name", r.body.value("name", "")}};
    return answer;
  });
  try {
    // With sync off the call must fail locally. The checks after it confirm that no request went
    // out and no binding was stored.
    test::run(engine->registerSource("local-1", "Films", "local", "file"));
    ADD_FAILURE() << "registered with sync off";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "sync_not_enabled");
  }
  EXPECT_EQ(relay.platform.count("POST", "/v1/data/sources/register"), 0);
  EXPECT_FALSE(store().get(space, "source_binding", "local-1"));

  consent(true);
  cycle();
  const QString uid = test::run(engine->registerSource("local-1", "Films", "local", "file"));
  EXPECT_EQ(uid.size(), 36);
  const auto binding = store().get(space, "source_binding", "local-1");
  ASSERT_TRUE(binding);
  EXPECT_EQ((*binding)["source_uid"], toStd(uid));
  // registerSource was given no root, and the binding records that as an empty text.
  EXPECT_EQ((*binding)["root"], "");
  EXPECT_TRUE(store().get(space, "source", uid));
  // The operation record holds the id for retries, so it has to be gone once the registration has
  // succeeded.
  EXPECT_FALSE(store().get(space, "operation", "bind:local-1"));
}

// ---- requests ------------------------------------------------------------------------------

TEST_F(SyncEngineFixture, PlaybackWritesCarryTheWatchGroupAndABodysOwnGroupWins) {
  consent(true);
  cycle();
  answerOk("POST", "/v1/data/playback/resources/R/report");
  // The body names no group, so the engine adds the device's own, "default". The platform sees the
  // key as watchGroupId although bodies here are written with underscores.
  test::run(engine->request(space, "/playback/R/report", OrderedJson{{"seq", 1}}));
  EXPECT_EQ(relay.platform.log().last().body.value("watchGroupId", ""), "default");
  test::run(engine->request(space, "/playback/R/report",
                            OrderedJson{{"watch_group_id", "kids"}, {"seq", 2}}));
  EXPECT_EQ(relay.platform.log().last().body.value("watchGroupId", ""), "kids");
  EXPECT_EQ(relay.platform.log().last().method, "POST");
}

TEST_F(SyncEngineFixture, APlaybackReadFailsWhenTheDeviceChangedGroupMeanwhile) {
  consent(true);
  cycle();
  answerOk("GET", "/v1/data/playback/resources/R");
  answerOk("POST", "/v1/data/playback/resources/R");
  // The same move is tried on a read and on a write. Read progress belongs to a group and must be
  // refused after the move, while a write still returns its result.
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "GET" : "POST");
    // Puts the device back into the default group, since the round before left it in "kids".
    store().put(space, "meta", "device", {{"device_id", "d1"}, {"watch_group_id", "default"}});
    const QByteArray method = read ? "GET" : "POST";
    relay.platform.fault(method, "/v1/data/playback/resources/R",
                         test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
    std::optional<OrderedJson> body;
    if (!read) body = OrderedJson{{"seq", 1}};
    // A QCoro task starts when it is called, so the request is under way before the result is
    // awaited.
    QCoro::Task<Json> asking = engine->request(space, "/playback/R", body);
    ASSERT_TRUE(test::waitUntil(
        [&] { return relay.platform.count(method, "/v1/data/playback/resources/R") >= 1; }));
    // Moves the device while the answer is held, so the group at the start of the request differs
    // from the group at its end.
    store().put(space, "meta", "device", {{"device_id", "d1"}, {"watch_group_id", "kids"}});
    relay.platform.releaseHeld();
    EXPECT_EQ(failureCode(std::move(asking)), read ? "watch_group_changed" : "none");
    relay.platform.clearLog();
  }
}

TEST_F(SyncEngineFixture, ADeviceRequiredRefusalRegistersOnceAndSendsOnceMore) {
  consent(true);
  cycle();
  // Removes the cycle's own registration from the log, so the count of 1 below belongs to the
  // retry.
  relay.platform.clearLog();
  // Both attempts are refused. The second refusal must reach the caller instead of leading to
  // another registration, which gives one registration and two reads.
  relay.platform.fault("GET", "/v1/data/clock",
                       test::PlatformFault::error(403, "sync_device_required", 2));
  EXPECT_EQ(failureCode(engine->request(space, "/clock")), "sync_device_required");
  EXPECT_EQ(relay.platform.count("POST", "/v1/spaces/devices/register"), 1);
  EXPECT_EQ(relay.platform.count("GET", "/v1/data/clock"), 2);
}

TEST_F(SyncEngineFixture, ARegistrationInANewGroupRestartsTheFeedAndNotifies) {
  consent(true);
  // The cycle's pull leaves the cursor after one change.
  relay.platform.addChange(space, {{"kind", "checkpoint"}, {"id", "c1"}, {"data", Json::object()}});
  cycle();
  QSignalSpy notified(engine.get(), &AccountSyncService::changed);
  // Registering again in the same group changes nothing: no notification, and the cursor stays at
  // 1.
  test::run(engine->registerDevice(space));
  EXPECT_EQ(notified.count(), 0);
  EXPECT_EQ(store().get(space, "meta", "cursor").value_or(OrderedJson()),
            OrderedJson({{"value", 1}}));
  // The platform now answers with another group. The cursor returns to 0 so that the feed is read
  // again from its start for that group.
  relay.platform.setDeviceGroup(space, *engine->localDeviceId(), "kids");
  test::run(engine->registerDevice(space));
  EXPECT_EQ(engine->watchGroupId(), "kids");
  EXPECT_EQ(store().get(space, "meta", "cursor").value_or(OrderedJson()),
            OrderedJson({{"value", 0}}));
  EXPECT_EQ(notified.count(), 1);
}

// ---- space resolution and its copy ---------------------------------------------------------

// An e-mail account whose local data predates the space it is linked to.
struct SpaceCopyFixture : SyncEngineFixture {
  // The session of the e-mail account, which takes the place of the space's device session from
  // the base fixture.
  std::unique_ptr<RelaySubscription> email;
  // The e-mail account's id, the owner of the rows that are copied.
  QString account;
  // The space the account is linked to, the owner the rows are copied to.
  QString linked;

  // Signs out the device session before signing in by e-mail, so that the engine finds the
  // account. The link to the space is set on the platform, and the engine learns of it when a test
  // calls resolve.
  void SetUp() override {
    SyncEngineFixture::SetUp();
    test::run(spaceSession->save(std::nullopt));
    email = relay.client();
    account = relay.signIn(*email);
    linked = relay.platform.addSpace();
    relay.platform.account(account)->space = linked;
    relay.platform.syncBook(linked);
  }
  // Inserts the text directly, past the store, so a test decides exactly which rows of the two
  // owners are identical and which differ.
  void row(const QString& owner, const char* kind, const char* id, const char* data) {
    relay.db.execute("INSERT INTO account_sync(account,kind,id,data) VALUES (?,?,?,?)", owner, kind,
                     id, data);
  }
  // Session, duration and time are fixed, so two rows of one resource differ in their position at
  // most, apart from the owner.
  void progress(const QString& owner, const char* resource, int position) {
    library.execute(
        "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
        "updated_at,completed) VALUES (?,?,'s',?,1000,1,0)",
        owner, resource, position);
  }
  // Gives the first number of the query, which may be a count or a position. -1 stands for no
  // result and so cannot pass for a count of 0.
  int rows(sql::Database& db, const char* sql, const QString& owner) {
    return int(db.queryInt(sql, owner).value_or(-1));
  }
  // Gives the code of a failed resolution, or "ok", so that a test can compare the outcome in one
  // line.
  QString resolve() {
    try {
      test::run(engine->resolveSpace());
    } catch (const RelayStateError& error) {
      return error.code();
    }
    return QStringLiteral("ok");
  }
};

TEST_F(SpaceCopyFixture, TheCopySkipsIdenticalRowsAndTakesOnlyTheAccountsOwnPartition) {
  // The consent row exists with the same content under both owners, so the copy has to pass over
  // it instead of reporting a conflict.
  row(account, "meta", "consent", R"({"enabled":true})");
  row(linked, "meta", "consent", R"({"enabled":true})");
  row(account, "progress", "U", R"({"watch_group_id":"default","position_ms":5})");
  relay.db.execute(
      "INSERT INTO account_sync_outbox(account,id,path,body,created) VALUES (?,'m1','/playback/"
      "U/report','{}',1)",
      account);
  progress(account, "r1", 10);
  // A partition of a watch group has its own owner name. It must not come along with the account's
  // plain partition.
  progress(account + ":watch:kids", "r1", 20);
  EXPECT_EQ(resolve(), "ok");
  EXPECT_EQ(engine->accountId(), linked);
  // Rows of kind meta are left out because the resolution itself writes some under the space. What
  // remains is the one progress row.
  EXPECT_EQ(
      rows(relay.db, "SELECT COUNT(*) FROM account_sync WHERE account=? AND kind<>'meta'", linked),
      1);
  EXPECT_EQ(rows(relay.db, "SELECT COUNT(*) FROM account_sync_outbox WHERE account=?", linked), 1);
  EXPECT_EQ(rows(library, "SELECT position FROM account_progress WHERE account_id=?", linked), 10);
  EXPECT_EQ(rows(library, "SELECT COUNT(*) FROM account_progress WHERE account_id=?",
                 linked + ":watch:kids"),
            0);
  // The source partition stays; the space's answer is stored under the space.
  EXPECT_EQ(rows(relay.db, "SELECT COUNT(*) FROM account_sync WHERE account=?", account), 2);
  EXPECT_TRUE(store().get(linked, "meta", "space"));
}

TEST_F(SpaceCopyFixture, ADifferingRowFailsTheWholeCopy) {
  row(account, "progress", "U", R"({"position_ms":5})");
  row(account, "progress", "V", R"({"position_ms":6})");
  // U holds 5 on one side and 9 on the other, which is the conflict. V has no counterpart and
  // could have been copied.
  row(linked, "progress", "U", R"({"position_ms":9})");
  EXPECT_EQ(resolve(), "space_cache_conflict");
  // Just the space's own U is there, so V was not left behind by the failed copy.
  EXPECT_EQ(rows(relay.db, "SELECT COUNT(*) FROM account_sync WHERE account=?", linked), 1);
}

TEST_F(SpaceCopyFixture, AFailedLibraryCopyDoesNotRedoTheConfigurationCopy) {
  row(account, "progress", "U", R"({"position_ms":5})");
  progress(account, "r1", 10);
  // The conflict lies in the library, 10 against 99, so the configuration rows are copied before
  // the resolution fails.
  progress(linked, "r1", 99);
  EXPECT_EQ(resolve(), "space_cache_conflict");
  // Synced meanwhile: the copied row changed in the space.
  relay.db.execute("UPDATE account_sync SET data='{\"position_ms\":7}' WHERE account=? AND id='U'",
                   linked);
  library.execute("DELETE FROM account_progress WHERE account_id=?", linked);
  // U is now 7 in the space and 5 in the account. A second configuration copy would stop at that
  // difference, so success shows it was not repeated.
  EXPECT_EQ(resolve(), "ok");
  EXPECT_EQ(rows(library, "SELECT position FROM account_progress WHERE account_id=?", linked), 10);
  // The setting records which space the account's rows went to.
  EXPECT_EQ(ConfigurationDatabase::readSetting(relay.db, "sync_space_migrations", account),
            Json(toStd(linked)));
}

// ---- local data and lifecycle --------------------------------------------------------------

TEST_F(SyncEngineFixture, BeginningAnUnboundPlaybackOpensASessionAndQueuesNothing) {
  consent(true);
  EXPECT_EQ(engine->beginLocalPlayback("L", "ls1"), std::nullopt);
  const auto active = store().get(space, "active", "L");
  ASSERT_TRUE(active);
  // Null marks the resource as unbound, which makes sample keep its reports as unmapped.
  EXPECT_EQ((*active)["resource_uid"], nullptr);
  EXPECT_EQ((*active)["seq"], 0);
  EXPECT_EQ((*active)["runtime_id"], toStd(engine->runtimeId()));
  EXPECT_TRUE(store().get(space, "session", fromStd((*active)["session_id"])));
  EXPECT_TRUE(store().pending(space).empty());
}

TEST_F(SyncEngineFixture, ABoundPlaybackResumesFromSyncedProgressOnlyWithoutALocalCheckpoint) {
  consent(true);
  store().put(space, "resource_binding", "L", {{"local_id", "L"}, {"resource_uid", "U"}});
  // The version becomes the base_version of the queued start, and the position is what the player
  // resumes from.
  store().put(space, "progress", "U", {{"version", 3}, {"position_ms", 5000}});
  const auto resumed = engine->beginLocalPlayback("L", "ls1");
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["position_ms"], 5000);
  const auto rows = store().pending(space);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, SyncRoutes::playback("U", "start"));
  EXPECT_EQ(rows[0].body["base_version"], 3);
  EXPECT_EQ(rows[0].body["offline"], true);

  // A local checkpoint has not reached the platform yet, so the synced position of 5000 must not
  // take its place and begin returns nothing.
  store().put(space, "local_checkpoint", "L", {{"local_id", "L"}, {"position_ms", 100}});
  EXPECT_EQ(engine->beginLocalPlayback("L", "ls2"), std::nullopt);
  // The second begin replaced the active record; the first session stays.
  EXPECT_EQ((*store().get(space, "active", "L"))["local_session"], "ls2");
  EXPECT_EQ(store().all(space, "session").size(), 2u);
  // The active record already belongs to ls2, so ending ls1 leaves it open. Ending ls2 closes it.
  engine->end("L", "ls1");
  EXPECT_EQ((*store().get(space, "active", "L"))["closed"], false);
  engine->end("L", "ls2");
  EXPECT_EQ((*store().get(space, "active", "L"))["closed"], true);
}

TEST_F(SyncEngineFixture, ABurstOfChangesGivesOneCycleAndAChangeDuringItOneMore) {
  consent(true);
  auto idle = [&] { return !engine->syncing() && !engine->dataSyncPending(); };
  // Holds the first cycle at its first request, so that a change can arrive while it runs.
  relay.platform.fault("GET", "/v1/spaces/current",
                       test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  // Three changes in a row must lead to a single cycle, which the wait for a count of 1 and the
  // check after it confirm.
  for (int i = 0; i < 3; ++i) engine->scheduleDataSync();
  ASSERT_TRUE(test::waitUntil([&] { return engine->syncing(); }));
  ASSERT_TRUE(test::waitUntil([&] { return cycles() == 1; }));
  engine->scheduleDataSync();
  // The change's own timer fires while the first cycle is still held, and joins it.
  ASSERT_TRUE(test::waitUntil([&] { return !engine->dataSyncPending(); }));
  EXPECT_EQ(cycles(), 1);
  relay.platform.releaseHeld();
  // Once the held cycle ends, the change made during it gets a cycle of its own. Waiting for idle
  // as well catches a third one that is already scheduled.
  ASSERT_TRUE(test::waitUntil([&] { return cycles() == 2 && idle(); }));
  EXPECT_TRUE(idle());
  EXPECT_EQ(cycles(), 2);
}

TEST_F(SyncEngineFixture, AChangeDuringAPeriodicCycleGetsACycleAfterIt) {
  consent(true);
  auto idle = [&] { return !engine->syncing() && !engine->dataSyncPending(); };
  relay.platform.fault("GET", "/v1/spaces/current",
                       test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  // Begun by the timer or on demand, not by a change: no generation of its own to compare.
  engine->synchronize();
  ASSERT_TRUE(test::waitUntil([&] { return cycles() == 1; }));
  engine->scheduleDataSync();
  ASSERT_TRUE(test::waitUntil([&] { return !engine->dataSyncPending(); }));
  EXPECT_EQ(cycles(), 1);
  relay.platform.releaseHeld();
  ASSERT_TRUE(test::waitUntil([&] { return cycles() == 2 && idle(); }));
  EXPECT_EQ(cycles(), 2);
}

TEST_F(SyncEngineFixture, ForgettingASpaceRemovesItsRowsAndNothingElse) {
  const QString other = QStringLiteral("space_other");
  // Four partitions are filled: the space, one of its watch groups, the local one and another
  // space. The first two have to go and the others have to stay.
  for (const QString& owner : {space, space + ":watch:kids", QStringLiteral("local"), other})
    library.execute(
        "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
        "updated_at,completed) VALUES (?,'r1','s',1,2,3,0)",
        owner);
  store().put(space, "meta", "consent", {{"enabled", true}});
  store().put(other, "meta", "consent", {{"enabled", true}});
  bool hooked = false;
  engine->setForgetHook([&hooked](QString) -> QCoro::Task<void> {
    hooked = true;
    co_return;
  });
  try {
    // An e-mail account is refused before the forget hook is reached.
    test::run(engine->forgetSpace("acct_1234"));
    ADD_FAILURE() << "forgot an e-mail account";
  } catch (const RelayStateError& error) {
    EXPECT_EQ(error.code(), "space_required");
  }
  EXPECT_FALSE(hooked);

  // A database error rolls the whole configuration part back.
  relay.db.exec(
      "CREATE TRIGGER refuse_outbox BEFORE DELETE ON account_sync_outbox BEGIN SELECT "
      "RAISE(ABORT,'disk full'); END");
  // A SQLite trigger runs for each affected row, so without a row in the outbox the delete would
  // pass and nothing would fail.
  relay.db.execute(
      "INSERT INTO account_sync_outbox(account,id,path,body,created) VALUES (?,'m1','/x','{}',1)",
      space);
  EXPECT_THROW(test::run(engine->forgetSpace(space)), std::exception);
  EXPECT_TRUE(store().get(space, "meta", "consent"));
  // The library is untouched as well: its four rows are still there after the failed attempt.
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM account_progress"), 4);
  relay.db.exec("DROP TRIGGER refuse_outbox");

  test::run(engine->forgetSpace(space));
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(store().get(space, "meta", "consent"));
  EXPECT_TRUE(store().get(other, "meta", "consent"));
  std::vector<QString> left;
  auto owners = library.prepare("SELECT account_id FROM account_progress ORDER BY account_id");
  while (owners.step()) left.push_back(owners.textAt(0));
  // The rows of the space and of its watch group are gone, while the local partition and the other
  // space remain.
  EXPECT_EQ(left, (std::vector<QString>{"local", other}));
}

TEST_F(SyncEngineFixture, ImportingLocalProgressSkipsEmptyRowsAndRunsOnce) {
  consent(true);
  store().put(space, "resource_binding", "L1", {{"local_id", "L1"}, {"resource_uid", "U1"}});
  store().put(space, "resource_binding", "L2", {{"local_id", "L2"}, {"resource_uid", "U2"}});
  // L1 has a duration and can be imported. L2 is bound as well, but its duration of 0 makes it an
  // empty row.
  for (const auto& [resource, duration] : {std::pair{"L1", 6000}, std::pair{"L2", 0}})
    library.execute(
        "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
        "updated_at,completed) VALUES (?,?,'s',1500,?,3,0)",
        space, resource, duration);
  // Counts start requests both in the outbox and in the platform's log, since an import may
  // already have been sent when the test looks.
  auto starts = [&] {
    int count = 0;
    for (const SyncOutboxRow& row : store().pending(space)) count += row.path.endsWith("/start");
    for (const test::PlatformRequest& request : relay.platform.log())
      count += request.path.endsWith("/start");
    return count;
  };
  test::run(engine->importLocalProgress());
  EXPECT_TRUE(store().get(space, "imported", "L1"));
  // The skipped row is not marked as imported.
  EXPECT_FALSE(store().get(space, "imported", "L2"));
  EXPECT_EQ(starts(), 1);
  // The mark on L1 stops a second start, so the count stays at 1.
  test::run(engine->importLocalProgress());
  EXPECT_EQ(starts(), 1);
}

TEST_F(SyncEngineFixture, EnablingRegistersSwitchesOnAndStarts) {
  EXPECT_FALSE(engine->enabled());
  // Consent is not written by the test here: enable has to register the device, switch sync on and
  // start the timer by itself.
  test::run(engine->enable());
  EXPECT_TRUE(engine->enabled());
  EXPECT_TRUE(engine->timerRunning());
  EXPECT_TRUE(engine->localDeviceId().has_value());
  engine->disable();
  EXPECT_FALSE(engine->enabled());
  EXPECT_FALSE(engine->timerRunning());
  EXPECT_EQ(engine->pendingCount(), 0);
}

}  // namespace
}  // namespace cdl
