/*
 * Checks how playback samples are numbered, clamped and queued, and how progress saved in the
 * library becomes a sample. A test opens a session through the fixture and then either calls
 * sample directly or saves a progress row, records it as a checkpoint and queues the checkpoints.
 * It reads the results back from the outbox, the active record and the unmapped samples. The order
 * matters: sampling needs an open session, and recording a checkpoint needs a progress row.
 */
#include <gtest/gtest.h>

#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

// Joins the test framework with the shared sync fixture, which supplies the account, the store,
// the library and the engine used below.
struct Samples : ::testing::Test, test::SyncFlushFixture {
  std::vector<SyncOutboxRow> rows() { return store().pending(account); }
  OrderedJson active(const QString& localId) {
    return store().get(account, QStringLiteral("active"), localId).value_or(OrderedJson());
  }
  void saveProgress(const QString& localId, const QString& session, qint64 position,
                    qint64 duration, bool completed) {
    // Writes under the owner that progressOwner names, which is where recordLocalCheckpoint looks.
    // Replacing lets a test save a later position for the same session.
    library.execute(
        "INSERT OR REPLACE INTO account_progress(account_id,resource_id,session,position,"
        "duration,updated_at,completed) VALUES(?,?,?,?,?,?,?)",
        sync->progressOwner(account), localId, session, position, duration, 1, completed ? 1 : 0);
  }
};

TEST_F(Samples, APositionIsClampedToTheDurationAndNoDurationRecordsNothing) {
  struct Case {
    qint64 position;
    qint64 duration;
    // Empty when the call must not add a row.
    std::optional<qint64> reported;
  };
  const std::vector<Case> cases{
      {-5'000, 60'000, 0}, {75'000, 60'000, 60'000}, {30'000, 60'000, 30'000}, {10, 0, {}}};
  openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // The cases share one session and its rows pile up, so each case compares with the count just
    // before it.
    const size_t before = rows().size();
    sync->sample(QStringLiteral("L1"), QStringLiteral("ls-1"), c.position, c.duration, false);
    ASSERT_EQ(rows().size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(rows().back().body["position_ms"], *c.reported);
    }
  }
}

TEST_F(Samples, SamplesOfASessionAreNumberedAndQueuedInOrder) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R/1"));
  OrderedJson opened = active(QStringLiteral("L1"));
  // Starting from a stored 4 shows that numbering continues from the record: the two accepted
  // samples get 5 and 6.
  opened["seq"] = 4;
  store().put(account, QStringLiteral("active"), QStringLiteral("L1"), opened);
  sync->sample(QStringLiteral("L1"), QStringLiteral("ls-1"), 1'000, 60'000, false);
  sync->sample(QStringLiteral("L1"), QStringLiteral("ls-1"), 2'000, 60'000, true, false,
               QStringLiteral("ended"));
  // Another local session of the resource, and no session at all, record nothing.
  sync->sample(QStringLiteral("L1"), QStringLiteral("ls-other"), 3'000, 60'000, false);
  sync->sample(QStringLiteral("L9"), QStringLiteral("ls-1"), 3'000, 60'000, false);
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 2u);
  // The slash inside the uid is escaped, so the uid remains a single path segment.
  EXPECT_EQ(queued[0].path, "/playback/R%2F1/report");
  EXPECT_EQ(queued[0].body["seq"], 5);
  EXPECT_EQ(queued[1].body["seq"], 6);
  // sample puts mutation_id first in the body, yet the stored body begins with the next key. The
  // id serves as the row's id instead, which the clock lookup below relies on.
  EXPECT_EQ(queued[0].body.begin().key(), "watch_group_id");
  EXPECT_EQ(queued[0].body["session_id"], toStd(session));
  EXPECT_FALSE(queued[0].body.contains("event"));
  EXPECT_EQ(queued[1].body["event"], "ended");
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(fromStd(queued[1].body["checkpoint_id"].get<std::string>()).size(), 36);
  EXPECT_EQ(queued[1].body["completed"], true);
  // The refused sample of the other local session did not use up a number.
  EXPECT_EQ(active(QStringLiteral("L1"))["seq"], 6);
  // Each sample's clock was captured under its mutation id.
  for (const auto& row : queued)
    EXPECT_TRUE(store().get(account, QStringLiteral("operation_clock"), row.id).has_value());
}

TEST_F(Samples, AnUnboundResourceKeepsItsSamplesAsUnmapped) {
  // Without a resource uid there is no report path to queue for, so the sample must go to the
  // unmapped records.
  const QString session = openSession(QStringLiteral("L2"), std::nullopt);
  sync->sample(QStringLiteral("L2"), QStringLiteral("ls-1"), 1'000, 60'000, false);
  EXPECT_TRUE(rows().empty());
  const auto unmapped = store().all(account, QStringLiteral("unmapped_sample"));
  ASSERT_EQ(unmapped.size(), 1u);
  // The session was opened with seq 0, so its first sample is number 1.
  EXPECT_EQ(unmapped[0].id, session + ":1");
  EXPECT_EQ(unmapped[0].data["local_id"], "L2");
  EXPECT_EQ(unmapped[0].data["position_ms"], 1'000);
  EXPECT_TRUE(unmapped[0].data["created"].is_number_integer());
}

TEST_F(Samples, ACheckpointIsSampledOnceWhileItsReportWaits) {
  openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  saveProgress(QStringLiteral("L1"), QStringLiteral("ls-1"), 12'000, 60'000, false);
  sync->recordLocalCheckpoint(QStringLiteral("L1"), QStringLiteral("ls-1"));
  const OrderedJson checkpoint =
      store().get(account, QStringLiteral("local_checkpoint"), QStringLiteral("L1")).value();
  EXPECT_EQ(checkpoint["position_ms"], 12'000);
  EXPECT_EQ(checkpoint["completed"], false);
  // No library row: nothing.
  sync->recordLocalCheckpoint(QStringLiteral("L3"), QStringLiteral("ls-3"));
  EXPECT_FALSE(store().get(account, QStringLiteral("local_checkpoint"), QStringLiteral("L3")));

  // The first call queues a report at 12000. The second finds that report still pending and adds
  // nothing.
  sync->queueLocalCheckpoints(account);
  sync->queueLocalCheckpoints(account);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].body["position_ms"], 12'000);

  // A closed session's checkpoint is still sampled; one of an unbound resource waits unmapped,
  // and is not sampled again either.
  OrderedJson closed = active(QStringLiteral("L1"));
  closed["closed"] = true;
  store().put(account, QStringLiteral("active"), QStringLiteral("L1"), closed);
  // The new position and flag no longer match the pending report at 12000, so the checkpoint needs
  // a sample of its own.
  saveProgress(QStringLiteral("L1"), QStringLiteral("ls-1"), 20'000, 60'000, true);
  sync->recordLocalCheckpoint(QStringLiteral("L1"), QStringLiteral("ls-1"));
  openSession(QStringLiteral("L2"), std::nullopt, QStringLiteral("ls-2"));
  saveProgress(QStringLiteral("L2"), QStringLiteral("ls-2"), 5'000, 60'000, false);
  sync->recordLocalCheckpoint(QStringLiteral("L2"), QStringLiteral("ls-2"));
  // This call queues 20000 for L1 and keeps one unmapped sample for L2. The repeat finds both
  // waiting.
  sync->queueLocalCheckpoints(account);
  sync->queueLocalCheckpoints(account);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].body["position_ms"], 20'000);
  EXPECT_EQ(rows()[1].body["completed"], true);
  EXPECT_EQ(store().all(account, QStringLiteral("unmapped_sample")).size(), 1u);
}

TEST_F(Samples, SyncOffRecordsNothing) {
  openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  saveProgress(QStringLiteral("L1"), QStringLiteral("ls-1"), 12'000, 60'000, false);
  // The session and the progress row already exist, so the consent switch alone accounts for the
  // empty results.
  store().put(account, QStringLiteral("meta"), QStringLiteral("consent"),
              OrderedJson{{"enabled", false}});
  sync->sample(QStringLiteral("L1"), QStringLiteral("ls-1"), 1'000, 60'000, false);
  sync->recordLocalCheckpoint(QStringLiteral("L1"), QStringLiteral("ls-1"));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(store().get(account, QStringLiteral("local_checkpoint"), QStringLiteral("L1")));
}

}  // namespace
}  // namespace cdl
