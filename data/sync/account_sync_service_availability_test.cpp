/*
 * Runs whole sync cycles and checks which availability reports a device sends for the resources of
 * its space. Each case seeds the library with evidence (which file source saw which resource) and
 * with scan states, then calls cycle() and reads the batches that went out. Setup has to come
 * before cycle(), and the platform's log is cleared between cycles so that batches() holds the
 * last one alone. The cases cover when a report is due, how a refused batch is repeated, and what
 * makes a later cycle send again.
 */
#include <gtest/gtest.h>

#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// Every case runs inline on the engine's connections and through the writer worker.
struct Availability : ::testing::TestWithParam<bool>, test::SpaceEngineFixture {
  // The parameter picks the form under test: true is the one named Worker below, false the one
  // named Inline.
  Availability() : test::SpaceEngineFixture(GetParam()) {}

  // A library resource registered in the space as uid "U-<id>", on the platform too.
  void registered(const QString& id, bool deleted = false) {
    addResource(id, id + ".mkv", id + ".mkv");
    const QString uid = QStringLiteral("U-") + id;
    store().put(
        space, "resource_binding", id,
        {{"local_id", toStd(id)}, {"media_id", toStd("m-" + id)}, {"resource_uid", toStd(uid)}});
    OrderedJson resource{{"resource_uid", toStd(uid)},    {"source_uid", "S1"},
                         {"item_id", toStd(id + ".mkv")}, {"generation", "initial"},
                         {"name", toStd(id + ".mkv")},    {"version", 1}};
    // Only the space's record carries the deletion; the platform's catalogue entry below is set up
    // without it.
    if (deleted) resource["deleted"] = true;
    store().put(space, "resource", uid, resource);
    platform().setCatalogResource(space, uid,
                                  {{"resourceId", toStd(uid)},
                                   {"sourceId", "S1"},
                                   {"itemId", toStd(id + ".mkv")},
                                   {"generation", "initial"},
                                   {"version", 1}});
  }
  // A second call for the same pair replaces the earlier evidence, which is how a case moves a
  // resource from available to missing.
  void seen(const QString& fileSource, const QString& id, bool available) {
    library.execute(
        "INSERT OR REPLACE INTO evidence(file_source_id,resource_id,seen,available) VALUES "
        "(?,?,'2026-01-01',?)",
        fileSource, id, available ? 1 : 0);
  }
  // Without a clock only the status is written, and a clock row stored by an earlier call stays as
  // it is.
  void scanState(const QString& fileSource, const QString& status,
                 const std::optional<QPair<QString, qint64>>& clock = std::nullopt) {
    library.execute("INSERT OR REPLACE INTO file_source_state(file_source_id,status) VALUES (?,?)",
                    fileSource, status);
    if (clock)
      library.execute(
          "INSERT OR REPLACE INTO scan_clocks(file_source_id,operation_id,completed) VALUES "
          "(?,?,?)",
          fileSource, clock->first, static_cast<long long>(clock->second));
  }
  static QString finished() { return QStringLiteral("扫描完成"); }
  // Gives "c.mkv-" for an item reported missing and "a.mkv+" for one reported available, in the
  // order sent, so comparisons check the order too.
  QStringList sentItems() {
    QStringList items;
    for (const Json& batch : batches())
      for (const Json& item : batch["items"])
        items << fromStd(item["itemId"].get<std::string>()) +
                     (item["available"] == true ? "+" : "-");
    return items;
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, Availability, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Worker" : "Inline"; });

// In the first cycle only c is due: a still waits for fs2, and b is deleted in the space.
TEST_P(Availability, SentOnceEverySourceOfTheResourceFinishedItsScan) {
  registered("a");
  registered("b", true);
  registered("c");
  seen("fs1", "a", true);
  seen("fs2", "a", false);
  seen("fs1", "b", true);
  seen("fs1", "c", false);
  // Devices' projections of the space are no evidence of this device.
  seen("sync:S1", "c", true);
  scanState("fs1", finished(), qMakePair(QStringLiteral("op-1"), qint64(1'000)));
  scanState("fs2", QStringLiteral("扫描中"), qMakePair(QStringLiteral("op-2"), qint64(2'000)));
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  QList<Json> sent = batches();
  ASSERT_EQ(sent.size(), 1);
  ASSERT_EQ(sent[0]["items"].size(), 1u);
  // The clock is the one stored for fs1's scan, id and time unchanged.
  EXPECT_EQ(sent[0]["items"][0], Json::parse(R"({"sourceId":"S1","itemId":"c.mkv",
      "generation":"initial","name":"c.mkv","available":false,
      "writeClock":{"id":"op-1","time":1000,"source":"local"}})"));
  // An accepted report shows up on both sides, in the platform's catalogue and in the space's own
  // record.
  EXPECT_EQ(platform().catalogResource(space, "U-c")["available"], false);
  EXPECT_EQ(record("resource", "U-c")["available"], false);

  // fs2 finishes: a goes, with the latest scan's clock; b, deleted in the space, never does.
  scanState("fs2", finished(), qMakePair(QStringLiteral("op-2"), qint64(2'000)));
  platform().clearLog();
  cycle();
  sent = batches();
  ASSERT_EQ(sent.size(), 1);
  ASSERT_EQ(sent[0]["items"].size(), 1u);
  EXPECT_EQ(sent[0]["items"][0]["itemId"], "a.mkv");
  // fs2 missed the file but fs1 saw it, and one source that has it is enough for available.
  EXPECT_EQ(sent[0]["items"][0]["available"], true);
  EXPECT_EQ(sent[0]["items"][0]["writeClock"]["id"], "op-2");

  // No new scan: nothing to send.
  platform().clearLog();
  cycle();
  EXPECT_TRUE(batches().isEmpty());
}

TEST_P(Availability, ARefusedBatchIsSentAgainWithTheSameClocksInBatchesOfTwentyFive) {
  // 26 resources are one more than a batch holds, so a full pass needs batches of 25 and 1.
  for (int i = 0; i < 26; ++i) {
    const QString id = QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0'));
    registered(id);
    seen("fs1", id, true);
  }
  // A finished scan without a clock of its own.
  scanState("fs1", finished());
  platform().fault("POST", "/v1/data/resources/batch", test::PlatformFault::error(503, "busy"));
  cycle();
  EXPECT_EQ(engine->syncError(), QStringLiteral("busy"));
  const QList<Json> refused = batches();
  // The refusal ends the sending for this cycle: the 26th item is not tried.
  ASSERT_EQ(refused.size(), 1);
  ASSERT_EQ(refused[0]["items"].size(), 25u);
  platform().clearLog();
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  const QList<Json> sent = batches();
  ASSERT_EQ(sent.size(), 2);
  ASSERT_EQ(sent[0]["items"].size(), 25u);
  EXPECT_EQ(sent[1]["items"].size(), 1u);
  // The clocks made for the refused batch must survive it, so that the repeat states the same
  // writes.
  for (size_t k = 0; k < 25; ++k)
    EXPECT_EQ(sent[0]["items"][k]["writeClock"], refused[0]["items"][k]["writeClock"]) << k;
  // With no scan clock to share, items get clocks with ids of their own.
  EXPECT_NE(sent[0]["items"][0]["writeClock"]["id"], sent[0]["items"][1]["writeClock"]["id"]);
  // The mutation id belongs to the attempt, not to the items, so the repeat has a new one.
  EXPECT_NE(sent[0]["mutationId"], refused[0]["mutationId"]);
}

TEST_P(Availability, ALaterCycleSendsWhatMovedInTheLibraryOrTheSpace) {
  registered("a");
  registered("b");
  registered("c", true);
  seen("fs1", "a", true);
  seen("fs2", "b", true);
  seen("fs2", "c", true);
  scanState("fs1", finished(), qMakePair(QStringLiteral("op-1"), qint64(1'000)));
  scanState("fs2", finished(), qMakePair(QStringLiteral("op-2"), qint64(2'000)));
  cycle();
  // c has evidence too but stays out while the space holds it as deleted.
  EXPECT_EQ(sentItems(), QStringList({"a.mkv+", "b.mkv+"}));

  // Evidence of one source moves.
  platform().clearLog();
  // Only the evidence changes here; fs2's status and clock stay the same, and that must be enough.
  seen("fs2", "b", false);
  cycle();
  EXPECT_EQ(sentItems(), QStringList({"b.mkv-"}));

  // The space brings back a resource whose evidence stayed as it was.
  platform().clearLog();
  OrderedJson back = record("resource", "U-c");
  back.erase("deleted");
  store().put(space, "resource", "U-c", back);
  cycle();
  EXPECT_EQ(sentItems(), QStringList({"c.mkv+"}));

  // A source's scan finishes again with a new clock: its resources go with it.
  platform().clearLog();
  // The evidence for a is untouched and it is still available; the newer clock alone makes it due,
  // while b and c of fs2 stay quiet.
  scanState("fs1", finished(), qMakePair(QStringLiteral("op-3"), qint64(3'000)));
  cycle();
  EXPECT_EQ(sentItems(), QStringList({"a.mkv+"}));

  // With nothing moved since the last cycle, no item may go out again.
  platform().clearLog();
  cycle();
  EXPECT_TRUE(sentItems().isEmpty());
}

}  // namespace
}  // namespace cdl
