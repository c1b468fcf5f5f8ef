/*
 * Runs RemoteSessionLease::open against a scripted platform and checks which requests a lease
 * sends during its life. Faults queued on a path supply the platform's answers, and the fixture's
 * request log is what the assertions read. One test covers sessions that can't be used, the other
 * a session that is renewed, expires and is released. The second also captures the program's log
 * and searches it for ids that must not appear there. Millisecond intervals keep the polling and
 * renewal loops short.
 */
#include "data/remote_access/remote_session_lease.h"

#include "tests/support/log_capture.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QLoggingCategory>

namespace cdl {
namespace {

using namespace std::chrono_literals;
using test::PlatformFault;
using test::RelayFixture;
using test::run;

const QByteArray kSessionsPath = "/v1/remote-access/app/playback-sessions";

// The credential here ends in 0001 while the one granted in the second test ends in 00ff, so a
// test can tell which of them a lease hands out. Both start with 7f1c2d3e, which the log search
// relies on.
RemoteAccessConfig meteredRoute(const QString& spaceId) {
  RemoteAccessConfig route;
  route.proxy = "svc_jf";
  route.remotePort = 8096;
  route.credential = OrderedJson{{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}};
  route.managedSession =
      QMap<QString, QString>{{"spaceId", spaceId}, {"nodeId", "east"}, {"serviceId", "svc_jf"}};
  return route;
}

// value() throws on JSON that is not an object, so a request with another kind of body, or none,
// counts as having no action.
std::string actionOf(const test::PlatformRequest& request) {
  return request.body.is_object() ? request.body.value("action", "") : "";
}

// The path must match exactly: a request to the sessions path itself is not counted for one
// session below it. The count covers the log since it was last cleared.
int requestsTo(RelayFixture& fixture, const QByteArray& path, const char* action) {
  int count = 0;
  for (const auto& request : fixture.platform.log())
    if (request.path == path && actionOf(request) == action) ++count;
  return count;
}

TEST(RemoteSessionLease, ASessionNeverReadyIsClosedAndReportedPending) {
  RelayFixture fixture;
  auto space = fixture.client(QStringLiteral("sync_space"));
  const QString spaceId = fixture.createSpace(*space);
  PlatformFault pending = PlatformFault::answer(200, {{"sessionId", "ps_wait"}, {"ready", false}});
  // Has to agree with the 31 opens expected below, so that each poll gets the same not-ready
  // answer.
  pending.times = 31;
  fixture.platform.fault("POST", kSessionsPath, pending);
  // Drops the requests made while creating the space, so the log starts with the first open.
  fixture.platform.clearLog();
  ManagedSessionTiming timing;
  timing.pollInterval = 1ms;
  try {
    run(RemoteSessionLease::open(space.get(), meteredRoute(spaceId), timing));
    ADD_FAILURE() << "a session that never got ready was handed out";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "relay_policy_pending");
    EXPECT_EQ(e.status(), 503);
  }
  // The first open and 30 repeats, all with one request id, then one close.
  QSet<std::string> requestIds;
  int opens = 0;
  for (const auto& request : fixture.platform.log())
    if (request.path == kSessionsPath) {
      ++opens;
      requestIds.insert(request.body.value("requestId", ""));
      EXPECT_EQ(request.body.value("serviceId", ""), "svc_jf");
      EXPECT_EQ(request.body.value("nodeId", ""), "east");
    }
  EXPECT_EQ(opens, 31);
  EXPECT_EQ(requestIds.size(), 1);
  // The not-ready answer already names the session, which is how a session that never got ready
  // can still be closed.
  EXPECT_EQ(requestsTo(fixture, kSessionsPath + "/ps_wait", "close"), 1);

  // A ready answer without a credential is malformed: closed too, and the parse failure passes.
  fixture.platform.fault(
      "POST", kSessionsPath,
      PlatformFault::answer(
          200, {{"sessionId", "ps_bad"}, {"ready", true}, {"expiresAt", "2099-01-01T00:00:00Z"}}));
  EXPECT_THROW(run(RemoteSessionLease::open(space.get(), meteredRoute(spaceId), timing)),
               FormatError);
  EXPECT_EQ(requestsTo(fixture, kSessionsPath + "/ps_bad", "close"), 1);
}

TEST(RemoteSessionLease, RenewsUntilReleasedAndExpiresWithTheLastKnownTime) {
  QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.*=true"));
  test::startLogCapture({QString()});
  const std::string grantedUuid = "7f1c2d3e-0000-4000-8000-0000000000ff";
  QString profileUuid;
  {
    RelayFixture fixture;
    auto space = fixture.client(QStringLiteral("sync_space"));
    const QString spaceId = fixture.createSpace(*space);
    // The profile fetch carries the relay user id too.
    profileUuid = run(space->fetchProfile()).uuid();
    // Two minutes ahead, far longer than the test needs, so that expiry can come about only
    // through a renewal answer.
    const std::string soon = toStd(relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(120)));
    PlatformFault notYet = PlatformFault::answer(200, {{"sessionId", "ps_1"}, {"ready", false}});
    // The first open gets this answer and the poll after it the ready one, so open has to repeat
    // its request here as well.
    fixture.platform.fault("POST", kSessionsPath, notYet);
    fixture.platform.fault("POST", kSessionsPath,
                           PlatformFault::answer(200, {{"sessionId", "ps_1"},
                                                       {"ready", true},
                                                       {"expiresAt", soon},
                                                       {"credential", {{"uuid", grantedUuid}}}}));
    // The first renewal answers an expiry already past; later ones fail.
    fixture.platform.fault(
        "POST", kSessionsPath + "/ps_1",
        PlatformFault::answer(
            200,
            {{"expiresAt", toStd(relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(-1)))}}));
    PlatformFault down = PlatformFault::error(500, "internal_error", 1000);
    fixture.platform.fault("POST", kSessionsPath + "/ps_1", down);
    ManagedSessionTiming timing;
    timing.pollInterval = 1ms;
    timing.renewInterval = 20ms;
    const RemoteSessionLease lease =
        run(RemoteSessionLease::open(space.get(), meteredRoute(spaceId), timing));
    EXPECT_EQ(lease.credential()["uuid"], grantedUuid);
    EXPECT_NO_THROW(lease.check());
    // The first renewal brings the past expiry and the next one fails; a third shows that a
    // failure does not end the renewals.
    EXPECT_TRUE(test::waitUntil(
        [&] { return requestsTo(fixture, kSessionsPath + "/ps_1", "renew") >= 3; }));
    try {
      lease.check();
      ADD_FAILURE() << "an expired session passed its check";
    } catch (const RelayApiException& e) {
      // The error is about expiry, not the 500 of the failed renewals: those leave the last known
      // time, one second in the past, in force.
      EXPECT_EQ(e.code(), "session_expired");
      EXPECT_EQ(e.status(), 403);
    }
    lease.release();
    // A second release is allowed and must not send another close.
    lease.release();
    EXPECT_TRUE(test::waitUntil(
        [&] { return requestsTo(fixture, kSessionsPath + "/ps_1", "close") == 1; }));
    // The client's queue is first in, first out: a renewal begun before the release is logged
    // before the close, and none may follow it.
    EXPECT_FALSE(test::waitUntil(
        [&] {
          // Walks the log in order and reports a renewal found after the close. The outer check
          // expects this to stay false until the wait runs out.
          bool closed = false;
          for (const auto& request : fixture.platform.log()) {
            closed = closed || actionOf(request) == "close";
            if (closed && actionOf(request) == "renew") return true;
          }
          return false;
        },
        200));
    EXPECT_TRUE(lease.released());
  }
  test::stopLogCapture();
  // Filter rules apply to the whole process, so they are reset for the tests that run after this
  // one.
  QLoggingCategory::setFilterRules(QString());
  const QStringList lines = test::takeLogLines();
  // Proves that request lines were captured at all; with an empty capture the loop below would
  // pass without checking anything.
  EXPECT_TRUE(lines.join('\n').contains("/v1/remote-access/app/config"));
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(profileUuid)) << line.toStdString();
    EXPECT_FALSE(line.contains(QString::fromStdString(grantedUuid))) << line.toStdString();
    // The shared start of both credentials also catches the route's own uuid and a shortened form
    // of either.
    EXPECT_FALSE(line.contains("7f1c2d3e")) << line.toStdString();
  }
}

}  // namespace
}  // namespace cdl
