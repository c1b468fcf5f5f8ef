/*
 * Drives the outbox flush against a fake platform: a test queues rows, runs a flush to its end,
 * then compares the requests the platform received, the rows still queued and the records the
 * success steps left in the store. Injected faults give one request a chosen refusal, and the
 * playback write hook changes the store while a row is on its way, which is how the read-ahead of
 * the next row's turn is put to the test. The playback tests share one fixture with short helpers
 * for queueing rows. The log test for rejected requests stands apart, since it needs whole sync
 * cycles rather than a bare flush.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>

#include "tests/support/log_capture.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

struct Flush : ::testing::Test, test::SyncFlushFixture {
  std::vector<SyncOutboxRow> rows() { return store().pending(account); }
  // A record that is not in the store comes back as null JSON, so tests ask is_null() or
  // is_object() to tell gone from kept.
  OrderedJson record(const char* kind, const QString& id) {
    return store().get(account, QString::fromLatin1(kind), id).value_or(OrderedJson());
  }
  // The epoch is null on purpose: turnOf fills it from the session's report_epoch only when the
  // body has none and the session is confirmed. The id returned is also the mutation id the
  // platform sees.
  QString report(const QString& uid, const QString& session, int seq, qint64 position = 1'000) {
    return enqueue(uid, "report",
                   {{"session_id", toStd(session)},
                    {"playback_epoch", nullptr},
                    {"seq", seq},
                    {"position_ms", position},
                    {"duration_ms", 60'000},
                    {"completed", false}});
  }
  // The base version 0 goes out as it is unless a playback_dependency record of this row names an
  // operation with a stored data_ack, whose version then takes its place.
  QString start(const QString& uid, const QString& session) {
    return enqueue(uid, "start",
                   {{"session_id", toStd(session)}, {"base_version", 0}, {"offline", true}});
  }
  // What the flush throws comes out of here, so a test can wrap the call in EXPECT_THROW.
  void flush(bool playbackOnly = false) { test::run(sync->flush(account, playbackOnly)); }
};

// The report's turn is read while the start is still on its way. The start's success then writes
// the session record, which puts the session among the touched ones, so that turn no longer holds
// and is read again with the epoch in place.
TEST_F(Flush, AStartConfirmsItsSessionAndReportsFollowWithItsEpoch) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  const QString startId = start("R1", session);
  const QString reportId = report("R1", session, 1);
  flush();
  EXPECT_TRUE(rows().empty());
  const QList<Json> starts = received(playbackPath("R1", "start"));
  const QList<Json> reports = received(playbackPath("R1", "report"));
  ASSERT_EQ(starts.size(), 1);
  ASSERT_EQ(reports.size(), 1);
  EXPECT_EQ(starts[0]["mutationId"], toStd(startId));
  EXPECT_EQ(starts[0]["watchGroupId"], "default");
  EXPECT_EQ(starts[0]["writeClock"]["id"], toStd(startId));
  // The record is still there after the last row because its live record is open;
  // forgetFinishedSession keeps such a session.
  const OrderedJson confirmed = record("session", session);
  EXPECT_EQ(confirmed["pending_online"], false);
  EXPECT_EQ(confirmed["report_epoch"], 1);
  EXPECT_EQ(record("active", "L1")["report_epoch"], 1);
  // The report was enqueued before the confirmation and is sent after it with its epoch.
  EXPECT_EQ(reports[0]["playbackEpoch"], 1);
  // The acknowledged version is the one in the platform's answer to that very row: the start made
  // R1 version 1, the report behind it version 2.
  EXPECT_EQ(record("data_ack", reportId)["version"], 2);
  EXPECT_EQ(record("data_ack", startId)["version"], 1);
}

TEST_F(Flush, AReportSentRightAfterItsSampleCarriesTheServerTime) {
  platform.setClockTime(1'700'000'000'000);
  openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  sync->sample(QStringLiteral("L1"), QStringLiteral("ls-1"), 1'000, 60'000, false);
  // No wait between sample and flush: if the clock is not captured yet, turnOf answers awaitsClock
  // and the flush waits for clockedBody before it sends, instead of sending the row without the
  // server's time.
  flush();
  const QList<Json> reports = received(playbackPath("R1", "report"));
  ASSERT_EQ(reports.size(), 1);
  EXPECT_EQ(reports[0]["writeClock"]["source"], "server");
  EXPECT_EQ(reports[0]["writeClock"]["time"], 1'700'000'000'000);
}

TEST_F(Flush, AReportWaitsForAnEarlierLocalActionOfItsResource) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  // Created ten microseconds back, so that it is strictly older than the report queued next;
  // waitsForLocalAction does not hold a row for an action of the same or a later time.
  store().put(account, QStringLiteral("data_operation"), QStringLiteral("op-1"),
              OrderedJson{{"id", "op-1"},
                          {"kind", "mark_watched"},
                          {"resource_uid", "R1"},
                          {"local_id", "L1"},
                          {"created", SyncStore::nowMicros() - 10}});
  const QString waiting = report("R1", session, 1);
  openSession(QStringLiteral("L2"), QStringLiteral("R2"), QStringLiteral("ls-2"));
  // This row names the first session but has R2 in its path. The wait goes by the resource in the
  // path, so the action on R1 does not hold it.
  const QString other = report("R2", session, 1);
  flush();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, waiting);
  EXPECT_TRUE(received(playbackPath("R1", "report")).isEmpty());
  EXPECT_EQ(received(playbackPath("R2", "report")).size(), 1);
  EXPECT_TRUE(record("data_ack", other).is_object());

  // A row that stays is left as it was, with no mark of its wait: the next flush asks again, and
  // with the action gone the row goes.
  store().remove(account, QStringLiteral("data_operation"), QStringLiteral("op-1"));
  flush();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(received(playbackPath("R1", "report")).size(), 1);
}

// The next row's reads are made while a row is on its way; they are read again when that row's
// success or anything written meanwhile changed them.
TEST_F(Flush, ARowGoesWithWhatTheRowBeforeItAndWritesMeanwhileLeft) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  const qint64 now = SyncStore::nowMicros();
  // The three rows get created times now, now + 1 and now + 2, because the outbox is sent by
  // created time and then by id; equal times would leave the order to the ids.
  const QString first = enqueue("R2", "report", {{"session_id", toStd(session)}, {"seq", 1}}, now);
  const QString rebased =
      enqueue("R2", "start", {{"session_id", toStd(session)}, {"offline", true}}, now + 1);
  // The acknowledgement this asks for does not exist until the first row is answered. The start's
  // turn, read ahead before that, finds none and remembers the id it looked for; the first row's
  // success touches that id, which forces a second read.
  store().put(account, QStringLiteral("playback_dependency"), rebased,
              OrderedJson{{"operation_id", toStd(first)}});
  const QString other =
      openSession(QStringLiteral("L2"), QStringLiteral("R1"), QStringLiteral("ls-2"));
  const QString held = enqueue("R1", "report", {{"session_id", toStd(other)}, {"seq", 1}}, now + 2);
  // While the start is on its way, a local action on R1 older than the report behind it.
  platform.onPlaybackWrite = [&](const test::FakePlatform::PlaybackWrite& write) {
    // The hook runs for the other playback writes too, and the action must not be there before the
    // start is on its way. It is written through the flush's own connection, so the change count
    // differs from the one the report's turn was read at, and the turn is read again.
    if (write.mutationId != rebased) return;
    store().put(account, QStringLiteral("data_operation"), QStringLiteral("op-1"),
                OrderedJson{{"id", "op-1"},
                            {"kind", "mark_watched"},
                            {"resource_uid", "R1"},
                            {"local_id", "L1"},
                            {"created", now - 10}});
  };
  flush();
  const QList<Json> starts = received(playbackPath("R2", "start"));
  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts[0]["baseVersion"], record("data_ack", first)["version"]);
  // The first row was the first write to R2, so its version is 1; the start was queued without any
  // base version and can only have it from that acknowledgement.
  EXPECT_EQ(starts[0]["baseVersion"], 1);
  EXPECT_TRUE(received(playbackPath("R1", "report")).isEmpty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, held);
}

TEST_F(Flush, AStartIsRebasedOnItsAcknowledgedDependencyAndKeepsItWhenTheSendFails) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  const QString startId = start("R1", session);
  store().put(account, QStringLiteral("playback_dependency"), startId,
              OrderedJson{{"operation_id", "op-7"}});
  store().put(account, QStringLiteral("data_ack"), QStringLiteral("op-7"),
              OrderedJson{{"id", "op-7"}, {"version", 7}});
  // A 503 is a passing refusal, so the flush throws and the row stays. What writeTurn stored
  // before the request is already committed: base version 7 instead of 0, the write clock, and the
  // dependency marked prepared.
  platform.fault("POST", playbackPath("R1", "start"), test::PlatformFault::error(503, "busy"));
  EXPECT_THROW(flush(), RelayApiException);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].body["base_version"], 7);
  EXPECT_TRUE(rows()[0].body["write_clock"].is_object());
  EXPECT_EQ(record("playback_dependency", startId)["prepared"], true);
  EXPECT_EQ(received(playbackPath("R1", "start"))[0]["baseVersion"], 7);

  // The next attempt sends the same body again and clears the dependency.
  const OrderedJson sent = rows()[0].body;
  flush();
  EXPECT_TRUE(rows().empty());
  // Index 1 is the second attempt, as the refused one was received too. The clock comes from the
  // stored body, so both attempts carry the same one.
  EXPECT_EQ(received(playbackPath("R1", "start"))[1]["writeClock"], Json(sent["write_clock"]));
  EXPECT_TRUE(record("playback_dependency", startId).is_null());
}

// What a finished playback leaves once its last row is sent: nothing, unless its live record is
// still open or a local checkpoint still waits for it.
TEST_F(Flush, AFinishedSessionGoesWithItsLastRow) {
  struct Case {
    const char* name;
    bool closed;
    bool checkpoint;
    bool keepsSession;
    bool keepsActive;
  };
  // The live record decides about the session, the checkpoint only about the live record: a closed
  // playback loses its session even with a checkpoint waiting, while an open one keeps both.
  const std::vector<Case> cases{{"closed", true, false, false, false},
                                {"closed with a checkpoint", true, true, false, true},
                                {"still playing", false, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
    start("R1", session);
    report("R1", session, 1);
    if (c.closed) sync->end(QStringLiteral("L1"), QStringLiteral("ls-1"));
    // The checkpoint is of another local session than ls-1, so the sent report does not
    // acknowledge it and it is still there when the flush decides about the live record.
    if (c.checkpoint)
      store().put(account, QStringLiteral("local_checkpoint"), QStringLiteral("L1"),
                  OrderedJson{{"local_id", "L1"}, {"local_session", "other"}});
    // Sent, but its session has a row still queued behind: it stays until that one goes.
    platform.fault("POST", playbackPath("R1", "report"),
                   test::PlatformFault::error(503, "unavailable"));
    EXPECT_THROW(flush(), RelayApiException);
    EXPECT_TRUE(record("session", session).is_object());
    flush();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(record("session", session).is_object(), c.keepsSession);
    EXPECT_EQ(record("active", "L1").is_object(), c.keepsActive);
    // The cases share the local id L1; a checkpoint left over would keep the live record of the
    // next case.
    store().remove(account, QStringLiteral("local_checkpoint"), QStringLiteral("L1"));
  }
}

TEST_F(Flush, AConflictingStartIsSentOnceMoreAsAnOfflineStartOfItsOwn) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  const QString startId = start("R1", session);
  // The fault is met once, so the second attempt succeeds. A second conflict would not be retried:
  // a 409 then counts as refused for good, and the row would be set aside.
  platform.fault("POST", playbackPath("R1", "start"),
                 test::PlatformFault::error(409, "version_conflict"));
  flush();
  EXPECT_TRUE(rows().empty());
  const QList<Json> starts = received(playbackPath("R1", "start"));
  ASSERT_EQ(starts.size(), 2);
  EXPECT_EQ(starts[0]["mutationId"], toStd(startId));
  // Only the body's mutation id changes. The row keeps its own id in the outbox, and under that id
  // it is acknowledged and removed.
  EXPECT_NE(starts[1]["mutationId"], toStd(startId));
  EXPECT_EQ(starts[1]["offline"], true);
  EXPECT_EQ(starts[1]["writeClock"], starts[0]["writeClock"]);
  EXPECT_TRUE(store().all(account, QStringLiteral("rejected")).empty());
}

// Which refusals set the row aside (and the flush goes on) and which stop the flush with the
// row first in line.
TEST_F(Flush, APermanentRefusalIsSetAsideAndAPassingOneStopsTheFlush) {
  struct Case {
    int status;
    const char* code;
    bool setAside;
  };
  // The code is looked at before the status: a 403 sets the row aside as sync_device_revoked but
  // stops the flush as forbidden. A version_conflict is final here because the rows are reports;
  // only a start is sent again after one.
  const std::vector<Case> cases{
      {404, "resource_not_found", true}, {403, "sync_device_revoked", true},
      {400, "invalid_request", true},    {409, "version_conflict", true},
      {503, "unavailable", false},       {500, "internal", false},
      {429, "rate_limited", false},      {408, "timeout", false},
      {401, "invalid_token", false},     {403, "forbidden", false},
  };
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const QString refused = report("R1", session, 1);
    const QString next = report("R2", session, 2);
    platform.fault("POST", playbackPath("R1", "report"),
                   test::PlatformFault::error(c.status, c.code));
    platform.clearLog();
    if (c.setAside) {
      flush();
      EXPECT_TRUE(rows().empty());
      const OrderedJson rejected = record("rejected", refused);
      EXPECT_EQ(rejected["code"], c.code);
      // The rejected record keeps the body as it was sent, with the clock added for the send, not
      // as it was queued.
      EXPECT_EQ(rejected["body"]["mutation_id"], toStd(refused));
      EXPECT_TRUE(rejected["body"]["write_clock"].is_object());
      EXPECT_EQ(received(playbackPath("R2", "report")).size(), 1);
    } else {
      EXPECT_THROW(flush(), RelayApiException);
      ASSERT_EQ(rows().size(), 2u);
      // The refused row is still first and the one behind it was not tried, so the order of
      // sending survives the failure.
      EXPECT_EQ(rows()[0].id, refused);
      EXPECT_TRUE(record("rejected", refused).is_null());
      EXPECT_TRUE(received(playbackPath("R2", "report")).isEmpty());
      flush();  // the fault is spent: both go now
      EXPECT_TRUE(rows().empty());
    }
    EXPECT_TRUE(record("data_ack", next).is_object());
  }
}

// A request the platform refused for good is said once in the log by the next cycle, without
// its body, and its record goes.
struct RejectedReport : ::testing::Test, test::SpaceEngineFixture {};

TEST_F(RejectedReport, ACycleLogsEachRejectedRequestOnceAndForgetsIt) {
  // A first cycle without an error shows that the later ones run through, so a missing log line
  // cannot come from a cycle that failed.
  cycle();
  ASSERT_FALSE(engine->syncError()) << engine->syncError()->toStdString();
  store().put(space, QStringLiteral("rejected"), QStringLiteral("m-1"),
              OrderedJson{{"code", "resource_not_found"},
                          {"body", {{"mutation_id", "m-1"}, {"position_ms", 5'000}}}});
  const QString said = QStringLiteral("The platform refused a queued request for good");
  test::startLogCapture({said});
  // A failed ASSERT leaves the test early; the guard ends the capture on that way out too.
  auto stop = qScopeGuard([] { test::stopLogCapture(); });
  cycle();
  const QStringList lines = test::takeLogLines();
  ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral("resource_not_found")));
  EXPECT_TRUE(lines[0].contains(QStringLiteral("m-1")));
  // The position stands only in the stored body, so finding it in the line would mean that the
  // body was logged.
  EXPECT_FALSE(lines[0].contains(QStringLiteral("position_ms")));
  EXPECT_FALSE(store().get(space, QStringLiteral("rejected"), QStringLiteral("m-1")));
  cycle();
  EXPECT_TRUE(test::takeLogLines().isEmpty());
}

TEST_F(Flush, PlaybackOnlyLeavesOtherRowsAndASentReportAcknowledgesItsCheckpoint) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  // Queued before the report, so it is first in line: a playback-only flush must pass over it
  // without stopping there.
  store().enqueue(account, QStringLiteral("/other/thing"),
                  OrderedJson{{"mutation_id", "other-1"}, {"session_id", toStd(session)}});
  store().put(account, QStringLiteral("local_checkpoint"), QStringLiteral("L1"),
              OrderedJson{{"local_id", "L1"},
                          {"local_session", "ls-1"},
                          {"position_ms", 1'000},
                          {"duration_ms", 60'000},
                          {"completed", false}});
  // Same position, duration and completed flag as the checkpoint, and a session opened for the
  // same playback: the checkpoint has nothing left that was not sent, and it goes.
  report("R1", session, 1, 1'000);
  flush(true);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, "other-1");
  EXPECT_EQ(platform.count("POST", "/v1/data/other/thing"), 0);
  EXPECT_TRUE(record("local_checkpoint", "L1").is_null());

  // A checkpoint saved anew while its report was on the way stays.
  store().put(account, QStringLiteral("local_checkpoint"), QStringLiteral("L1"),
              OrderedJson{{"local_id", "L1"},
                          {"local_session", "ls-1"},
                          {"position_ms", 9'000},
                          {"duration_ms", 60'000},
                          {"completed", false}});
  // The report says 2'000 while the checkpoint says 9'000, so its success must not clear the newer
  // position.
  report("R1", session, 2, 2'000);
  flush(true);
  EXPECT_EQ(record("local_checkpoint", "L1")["position_ms"], 9'000);
}

// Another window writes the session while a row is on its way: the next row's checks read it.
TEST_F(Flush, ASessionStoredByAnotherConnectionMeanwhileIsReadForTheNextRow) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  const QString first = report("R1", session, 1);
  const QString second = report("R1", session, 2);
  // A connection of its own: its writes show as a new data version on the flush's connection, not
  // in that connection's change count, so this covers the other half of FlushTurn::holds.
  sql::Database other = ConfigurationDatabase::openAt(dir.path());
  const QByteArray reportPath = playbackPath("R1", "report");
  auto bearers = [&] {
    QStringList tokens;
    for (const test::PlatformRequest& request : platform.log())
      if (request.path == reportPath) tokens << request.bearer;
    return tokens;
  };
  const QByteArray refreshPath("/v1/auth/sessions/refresh");

  // Its expiry moved into the past: the next row refreshes the token first.
  platform.onPlaybackWrite = [&](const test::FakePlatform::PlaybackWrite& write) {
    // Only during the first row, so that one refresh is expected and the two reports carry
    // different tokens.
    if (write.mutationId != first) return;
    Json stored = setting("relay_account", "session");
    stored["expiresAt"] = toStd(relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(-60)));
    ConfigurationDatabase::writeSetting(other, QStringLiteral("relay_account"),
                                        QStringLiteral("session"), stored);
  };
  flush();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(platform.count("POST", refreshPath), 1);
  const QStringList tokens = bearers();
  ASSERT_EQ(tokens.size(), 2);
  EXPECT_NE(tokens[0], tokens[1]);

  // Signed out: the row on its way stays queued and nothing more goes.
  const QString third = report("R1", session, 3);
  const QString fourth = report("R1", session, 4);
  platform.onPlaybackWrite = [&](const test::FakePlatform::PlaybackWrite& write) {
    if (write.mutationId != third) return;
    ConfigurationDatabase::writeSetting(other, QStringLiteral("relay_account"),
                                        QStringLiteral("session"), nullptr);
  };
  EXPECT_THROW(flush(), RelayStateError);
  std::vector<SyncOutboxRow> left = rows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, third);
  EXPECT_EQ(left[1].id, fourth);
  // The log still holds the two reports of the first part; the third row adds one request and the
  // fourth none.
  EXPECT_EQ(bearers().size(), 3);
  EXPECT_FALSE(record("data_ack", third).is_object());
}

TEST_F(Flush, BackToBackFlushesRunOneAfterTheOther) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  QStringList ids;
  for (int seq = 1; seq <= 3; ++seq) ids << report("R1", session, seq);
  // Keeps the first flush busy long enough for the late row and the second flush to come in while
  // it runs.
  platform.setPlaybackDelay(30);
  QCoro::Task<void> first = sync->flush(account);
  // Queued while the first one runs: only the second flush sees it.
  const QString late = report("R1", session, 4);
  QCoro::Task<void> second = sync->flush(account);
  // The second flush holds the first one's future and touches no row before that is finished, so
  // waiting for it first cannot hang: the first goes on by itself.
  test::run(std::move(second));
  test::run(std::move(first));
  EXPECT_TRUE(rows().empty());
  QStringList sent;
  for (const Json& body : received(playbackPath("R1", "report")))
    sent << fromStd(body["mutationId"].get<std::string>());
  // Each id once: the second flush lists the outbox only after the first has ended, and so finds
  // just the late row.
  EXPECT_EQ(sent, ids + QStringList{late});
}

TEST_F(Flush, ALongFlushSendsInOrderAndLeavesTheConnectionsLogSettingsAsTheyWere) {
  // The flush copies the log on the side; the connection's own automatic copy is back after.
  sql::Database& configuration = store().database();
  // Not SQLite's usual 1000, which is also the flush's fallback, so putting back a default instead
  // of the value found would show.
  configuration.queryInt("PRAGMA wal_autocheckpoint=777");
  const auto synchronous = configuration.queryInt("PRAGMA synchronous");
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  QStringList ids;
  // Seventy rows go past the 64 that are read in one window and past the 32 commits after which a
  // log copy is due, but stay below the 512 that make the flush wait for a copy.
  for (int seq = 1; seq <= 70; ++seq) ids << report("R1", session, seq, seq * 1'000);
  flush();
  EXPECT_TRUE(rows().empty());
  QStringList sent;
  for (const Json& body : received(playbackPath("R1", "report")))
    sent << fromStd(body["mutationId"].get<std::string>());
  EXPECT_EQ(sent, ids);
  EXPECT_EQ(configuration.queryInt("PRAGMA wal_autocheckpoint"), 777);
  EXPECT_EQ(configuration.queryInt("PRAGMA synchronous"), synchronous);
}

TEST_F(Flush, ALongFlushWritesItsLogAgainFromTheStartInsteadOfGrowingIt) {
  // Each sent row adds about ten pages: left to grow, 1600 rows leave a log of about 60 MB.
  constexpr int kRows = 1600;
  // The flush waits for a whole copy after about 512 commits, three times in 1600 rows. Between
  // two waits the log gains about 512 of those rows, roughly 20 MB, which is under the bound,
  // while a log that only grew would pass it.
  constexpr qint64 kBound = 32 * 1024 * 1024;
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  for (int seq = 1; seq <= kRows; ++seq) report("R1", session, seq, seq * 1'000);
  qint64 largest = 0;
  // Measured while a row is on its way, and the largest size is kept, because the size after the
  // flush would not show how far the log had grown in between.
  platform.onPlaybackWrite = [&](const test::FakePlatform::PlaybackWrite&) {
    largest = std::max(largest, QFileInfo(db.path() + QStringLiteral("-wal")).size());
  };
  flush();
  // The hook refers to a local of this test, so it is taken off once the flush is done.
  platform.onPlaybackWrite = nullptr;
  EXPECT_TRUE(rows().empty());
  // A file that does not exist has size 0 and would meet the upper bound without anything having
  // been measured.
  EXPECT_GT(largest, 0);
  EXPECT_LT(largest, kBound);
}

}  // namespace
}  // namespace cdl
