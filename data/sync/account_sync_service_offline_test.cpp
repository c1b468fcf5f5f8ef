/*
 * Checks how sessions and imports recorded before their resource had a uid turn into outbox rows.
 * The fixture opens a space session, records the consent and makes the playback routes answer 503,
 * so queued rows remain readable. Each test writes its records straight into the store, runs one
 * cycle and then compares the outbox and the store with what it expects. Bindings and samples
 * therefore have to be in place before the cycle runs.
 */
#include <gtest/gtest.h>

#include "core/async/await_future.h"
#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

// The cycle materialises local history and then fails to send it (the playback routes are
// down), so what it queued stays in the outbox to be looked at.
struct Offline : ::testing::Test, test::SyncFlushFixture {
  Offline() {
    // A cycle needs a space: a device session of a new one.
    auto spaceSession = client(QStringLiteral("sync_space"));
    createSpace(*spaceSession);
    account = sync->accountId().value_or(QString());
    store().put(account, QStringLiteral("meta"), QStringLiteral("consent"),
                OrderedJson{{"enabled", true}});
    // Faults are set for R1 and R2 alone; a test that binds another uid has to add its own, or its
    // rows may leave the outbox.
    for (const char* uid : {"R1", "R2"})
      for (const char* tail : {"start", "report"})
        platform.fault("POST", playbackPath(QString::fromLatin1(uid), tail),
                       test::PlatformFault::error(503, "busy", 1000));
  }
  // Waits for the cycle to finish, so the outbox can be read on the next line.
  void cycle() { test::run(awaitFuture(sync->synchronize())); }
  // The default generation stands for the first content; any other value makes the binding one
  // that waits for confirmation.
  void bind(const QString& localId, const QString& uid, const char* generation = "initial") {
    store().put(account, QStringLiteral("resource_binding"), localId,
                OrderedJson{{"local_id", toStd(localId)},
                            {"resource_uid", toStd(uid)},
                            {"generation", generation}});
  }
  // An unmapped session of a local resource with its samples, in the order given.
  QString unmappedSession(const QString& localId, std::optional<qint64> created,
                          const std::vector<std::pair<int, qint64>>& samples) {
    // The session is opened without a uid, and its "created" is then overwritten or erased so that
    // the expected times are fixed numbers instead of the clock.
    const QString session = openSession(localId, std::nullopt);
    OrderedJson record = store().get(account, "session", session).value();
    if (created) {
      record["created"] = *created;
    } else {
      record.erase("created");
    }
    store().put(account, "session", session, record);
    // The position follows from the sequence number, so sample 3 is at 3000 ms of 60000. The
    // record id joins session and number, which keeps samples of one session apart.
    for (const auto& [seq, at] : samples)
      store().put(account, "unmapped_sample", session + ':' + QString::number(seq),
                  OrderedJson{{"local_id", toStd(localId)},
                              {"created", at},
                              {"mutation_id", toStd(SyncStore::newId())},
                              {"session_id", toStd(session)},
                              {"playback_epoch", nullptr},
                              {"seq", seq},
                              {"position_ms", seq * 1'000},
                              {"duration_ms", 60'000},
                              {"completed", false}});
    return session;
  }
  std::vector<SyncOutboxRow> rows() { return store().pending(account); }
};

// The samples are stored as 3, 1, 2, so the loop over the reports passes only if they were sorted
// by seq. One start and three reports make the four rows.
TEST_F(Offline, SamplesAreQueuedInSequenceBehindTheirStart) {
  bind("L1", "R1");
  const QString session = unmappedSession("L1", 1'000, {{3, 4'000}, {1, 2'000}, {2, 3'000}});
  cycle();
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].path, "/playback/R1/start");
  EXPECT_EQ(queued[0].created, 1'000);
  EXPECT_EQ(queued[0].body["offline"], true);
  EXPECT_EQ(queued[0].body["base_version"], 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(queued[i].path, "/playback/R1/report");
    EXPECT_EQ(queued[i].body["seq"], i);
    EXPECT_EQ(queued[i].body["session_id"], toStd(session));
    // Both fields belong to the stored sample; the request body must not carry them.
    EXPECT_FALSE(queued[i].body.contains("local_id"));
    EXPECT_FALSE(queued[i].body.contains("created"));
  }
  EXPECT_TRUE(store().all(account, "unmapped_sample").empty());
  const OrderedJson mapped = store().get(account, "session", session).value();
  EXPECT_EQ(mapped["resource_uid"], "R1");
  EXPECT_EQ(mapped["pending_online"], false);
  EXPECT_TRUE(mapped["report_epoch"].is_null());
  // The active record still names this session, so it receives the uid as well.
  EXPECT_EQ(store().get(account, "active", "L1").value()["resource_uid"], "R1");
}

TEST_F(Offline, ASessionWithoutCreatedStartsJustBeforeItsFirstSample) {
  bind("L1", "R1");
  unmappedSession("L1", std::nullopt, {{2, 5'000}, {1, 4'000}});
  cycle();
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].path, "/playback/R1/start");
  // The earliest sample is at 4000, though it was stored second, and the start is placed one
  // before it.
  EXPECT_EQ(queued[0].created, 3'999);
  EXPECT_EQ(queued[1].created, 4'000);
}

// With no binding for L1 the session is passed over: nothing is queued and its sample stays in the
// store.
TEST_F(Offline, AnUnboundSessionWaits) {
  unmappedSession("L1", 1'000, {{1, 2'000}});
  cycle();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store().all(account, "unmapped_sample").size(), 1u);
  EXPECT_EQ(sync->syncError(), "content_confirmation_required");
}

// The uid is known here, so it is the generation alone that holds the session back.
TEST_F(Offline, AReplacedResourceKeepsItsSamplesForConfirmation) {
  bind("L1", "R1", "3f6c-new-generation");
  unmappedSession("L1", 1'000, {{1, 2'000}});
  cycle();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store().all(account, "unmapped_sample").size(), 1u);
  EXPECT_EQ(sync->syncError(), "content_confirmation_required");
}

TEST_F(Offline, ImportsBecomeAStartAndAReportOnTheirClock) {
  bind("L1", "R1");
  bind("L2", "R2");
  store().put(account, "import_pending", "L1",
              OrderedJson{{"local_id", "L1"},
                          {"session_id", "imp-1"},
                          {"position_ms", 30'000},
                          {"duration_ms", 60'000},
                          {"completed", false},
                          {"created", 10'000},
                          {"clock_id", "clock-9"}});
  // This import has neither "created" nor a clock, which covers the other branch of both; the
  // first one has the two.
  store().put(account, "import_pending", "L2",
              OrderedJson{{"local_id", "L2"},
                          {"session_id", "imp-2"},
                          {"position_ms", 1'000},
                          {"duration_ms", 2'000},
                          {"completed", true}});
  const qint64 before = SyncStore::nowMicros();
  cycle();
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].path, "/playback/R1/start");
  EXPECT_EQ(queued[0].created, 10'000);
  EXPECT_EQ(queued[1].path, "/playback/R1/report");
  EXPECT_EQ(queued[1].created, 10'001);
  EXPECT_EQ(queued[1].body["event"], "exit");
  EXPECT_EQ(queued[1].body["seq"], 1);
  EXPECT_EQ(queued[1].body["position_ms"], 30'000);
  // The start and the report have different mutation ids, so the alias is looked up for each.
  for (int i : {0, 1}) {
    const auto alias = store().get(account, "operation_clock_alias",
                                   fromStd(queued[i].body["mutation_id"].get<std::string>()));
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ((*alias)["id"], "clock-9");
  }
  // Without "created": both now.
  EXPECT_GE(queued[2].created, before);
  EXPECT_GE(queued[3].created, before);
  EXPECT_EQ(queued[3].body["completed"], true);
  EXPECT_TRUE(store().all(account, "import_pending").empty());
  EXPECT_EQ(store().get(account, "imported", "L1").value()["session_id"], "imp-1");
}

}  // namespace
}  // namespace cdl
