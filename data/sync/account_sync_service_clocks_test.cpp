/*
 * Runs the clock code against a simulated platform and real stores, checking which time a write
 * ends up with and which clocks survive clean-up. The tests capture a clock, stamp a body through
 * clockedBody, which waits for any request in flight, and compare the body with the stored record.
 * Faults set on the platform before the capture decide whether the request is answered, refused or
 * held. Clean-up is checked by planting references to clocks in each place, collecting, then
 * dropping some references and collecting again.
 */
#include <gtest/gtest.h>

#include "data/configuration/configuration_database.h"
#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

struct Clocks : ::testing::Test, test::SyncFlushFixture {
  // Null when there is no record, which is how the clean-up test sees that a clock was removed.
  OrderedJson clockOf(const QString& id) {
    return store().get(account, QStringLiteral("operation_clock"), id).value_or(OrderedJson());
  }
  OrderedJson stamped(OrderedJson body, std::optional<qint64> created = std::nullopt) {
    return test::run(sync->clockedBody(account, std::move(body), created));
  }
};

// How the platform answers the clock request, and the clock a body sent afterwards carries.
TEST_F(Clocks, TheServerTimeWhenThePlatformAnswersInTimeElseTheDeviceTime) {
  // source and serverTime are separate because a 503 changes the source while the time stays the
  // device's.
  struct Case {
    const char* name;
    std::optional<test::PlatformFault> fault;
    const char* source;
    bool serverTime;
  };
  const std::vector<Case> cases{
      {"in time", std::nullopt, "server", true},
      {"stalled past 2 s", test::PlatformFault::held(test::PlatformFault::Delivery::stallHead),
       "local", false},
      {"503", test::PlatformFault::error(503, "unavailable"), "prefer_server", false},
  };
  // Far from the device time of 1,000 used below, so the two cannot be confused.
  platform.setClockTime(1'700'000'123'456);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) platform.fault("POST", "/v1/data/clock", *c.fault);
    // A new id for each case, as a second capture under the same id would be ignored.
    const QString operation = SyncStore::newId();
    sync->captureClock(account, operation, 1'000);
    EXPECT_EQ(clockOf(operation)["source"], "local");  // at once, before any answer
    // The body waits for the capture in flight.
    const OrderedJson body = stamped({{"mutation_id", toStd(operation)}, {"seq", 1}});
    const qint64 time = c.serverTime ? 1'700'000'123'456 : 1'000;
    EXPECT_EQ(body["write_clock"],
              (OrderedJson{{"id", toStd(operation)}, {"time", time}, {"source", c.source}}));
    EXPECT_EQ(clockOf(operation)["local_time"], 1'000);
    EXPECT_FALSE(sync->clockCapturePending(account, operation));
    platform.releaseHeld();
  }
  // One request per case: neither the time-out nor the 503 leads to a second try.
  EXPECT_EQ(platform.count("POST", "/v1/data/clock"), 3);
}

TEST_F(Clocks, TheFirstCaptureWinsAndAStampedBodyKeepsItsClock) {
  sync->captureClock(account, QStringLiteral("op-1"), 1'000, false);
  // This call may go online, yet the count below stays 0 because the existing record ends it
  // before any request.
  sync->captureClock(account, QStringLiteral("op-1"), 2'000);
  EXPECT_EQ(
      clockOf("op-1"),
      (OrderedJson{{"id", "op-1"}, {"time", 1'000}, {"source", "local"}, {"local_time", 1'000}}));
  EXPECT_FALSE(sync->clockCapturePending(account, QStringLiteral("op-1")));
  EXPECT_EQ(platform.count("POST", "/v1/data/clock"), 0);

  const OrderedJson own{{"mutation_id", "op-1"},
                        {"write_clock", {{"id", "elsewhere"}, {"time", 5}, {"source", "server"}}}};
  // The body keeps its foreign clock although op-1 has a record of its own.
  EXPECT_EQ(stamped(own), own);

  // Without a clock record: the created time in ms, truncated; 0 without one.
  EXPECT_EQ(stamped({{"mutation_id", "none"}}, 1'900)["write_clock"],
            (OrderedJson{{"id", "none"}, {"time", 1}, {"source", "local"}}));
  EXPECT_EQ(stamped({{"mutation_id", "none"}})["write_clock"]["time"], 0);

  // A request borrowing another operation's clock.
  store().put(account, QStringLiteral("operation_clock_alias"), QStringLiteral("m-9"),
              OrderedJson{{"id", "op-1"}});
  EXPECT_EQ(stamped({{"mutation_id", "m-9"}})["write_clock"]["time"], 1'000);
}

TEST_F(Clocks, AChangedAccountStoresNothingAndFailsTheBody) {
  // Holding the answer keeps the capture in flight while the account changes.
  platform.fault("POST", "/v1/data/clock",
                 test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  sync->captureClock(account, QStringLiteral("op-2"), 1'000);
  // A QCoro task starts running when called, so this one is already waiting on the capture when
  // the account changes.
  QCoro::Task<OrderedJson> waiting = sync->clockedBody(account, {{"mutation_id", "op-2"}});
  // The account may change only once the request has arrived; sooner, the test would not cover an
  // answer that comes after the change.
  ASSERT_TRUE(test::waitUntil([&] { return platform.count("POST", "/v1/data/clock") == 1; }));
  test::run(sync->emailClient().save(std::nullopt));
  platform.releaseHeld();
  EXPECT_THROW(test::run(std::move(waiting)), RelayStateError);
  EXPECT_FALSE(sync->clockCapturePending(account, QStringLiteral("op-2")));
  // Read under the old account, whose record still holds what captureClock first wrote.
  EXPECT_EQ(clockOf("op-2")["source"], "local");
}

TEST_F(Clocks, CleanUpKeepsTheClocksSomethingStillNames) {
  // Captured offline, so no request is sent and no pending capture protects a clock. Each name but
  // orphan gets a reference below.
  for (const char* id : {"queued", "written", "proposed", "scanned", "edited", "orphan"})
    sync->captureClock(account, QString::fromLatin1(id), 10, false);
  const QString row = enqueue("R1", "report", {{"session_id", "s"}});
  sync->captureClock(account, row, 10, false);
  // A row whose body was stamped with another operation's clock names both.
  store().enqueue(
      account, SyncRoutes::playback("R1", "report"),
      OrderedJson{{"mutation_id", "queued"},
                  {"session_id", "s"},
                  {"write_clock", {{"id", "written"}, {"time", 10}, {"source", "local"}}}});
  // The clock is named by clock_id alone; the body's mutation id x has no clock and so shows that
  // such a name does no harm.
  store().put(account, QStringLiteral("proposal"), QStringLiteral("p1"),
              OrderedJson{{"clock_id", "proposed"}, {"body", {{"mutation_id", "x"}}}});
  library.execute("INSERT INTO scan_clocks(file_source_id,operation_id,completed) VALUES(?,?,?)",
                  QStringLiteral("fs1"), QStringLiteral("scanned"), 10);
  ConfigurationDatabase::writeSetting(db, QStringLiteral("source_edit_clocks"),
                                      QStringLiteral("src1"), Json{{"id", "edited"}, {"time", 10}});
  // Scan completion and a source configuration edit record their clocks.
  library.execute("INSERT INTO scan_clocks(file_source_id,operation_id,completed) VALUES(?,?,?)",
                  QStringLiteral("fs2"), QStringLiteral("scan-2"), 77);
  // The scan's completed time, 77, becomes the clock's time, and its scan_clocks row then protects
  // the clock.
  sync->captureScanClock(QStringLiteral("fs2"));
  EXPECT_EQ(clockOf("scan-2")["time"], 77);
  sync->captureSourceConfigurationEdit(QStringLiteral("src2"));
  const Json edit =
      ConfigurationDatabase::readSetting(db, QStringLiteral("source_edit_clocks"), "src2");
  const QString editId = fromStd(edit["id"].get<std::string>());
  // The setting and the clock must agree, as both come from a single reading of the time.
  EXPECT_EQ(clockOf(editId)["time"], edit["time"]);

  sync->collectOperationClocks(account);
  for (const QString& id :
       {QStringLiteral("queued"), QStringLiteral("written"), QStringLiteral("proposed"),
        QStringLiteral("scanned"), QStringLiteral("edited"), QStringLiteral("scan-2"), editId, row})
    EXPECT_TRUE(clockOf(id).is_object()) << id.toStdString();
  // Nothing names it, so the first collection removes it.
  EXPECT_TRUE(clockOf("orphan").is_null());

  // Once the row and the proposal are gone, so are their clocks.
  store().ack(account, row);
  // Only these two references are dropped. The scan row and the source setting remain, so their
  // clocks must outlast the second collection.
  store().remove(account, QStringLiteral("proposal"), QStringLiteral("p1"));
  sync->collectOperationClocks(account);
  EXPECT_TRUE(clockOf(row).is_null());
  EXPECT_TRUE(clockOf("proposed").is_null());
  EXPECT_TRUE(clockOf("scanned").is_object());
  EXPECT_TRUE(clockOf("edited").is_object());
}

}  // namespace
}  // namespace cdl
