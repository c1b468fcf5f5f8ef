/*
 * Runs the relay client against a fake platform and checks what goes over the wire, how answers
 * and failures come back, and how calls queue. A test that needs a platform makes a fixture,
 * scripts faults or routes first, then starts the client call and compares its result with the
 * platform's request log, the stored settings and the secure store. The queue tests keep a call as
 * an unfinished task while its answer is held, start others beside it, then release it and run the
 * rest. The rename and route tests call the pure mapping functions without a client. The last two
 * change the process environment, which a scope guard undoes.
 */
#include "data/remote_access/relay_subscription.h"

#include "core/util/format_error.h"
#include "data/net/http_client.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTemporaryDir>

namespace cdl {
namespace {

using test::PlatformFault;
using test::RelayFixture;
using test::run;

// What one request gave: the map, or the kind of failure with its code and status.
struct RelayWireOutcome {
  // Set only when the request returned. A caught failure leaves it empty and fills the text below
  // instead, so exactly one of the two carries the result.
  std::optional<Json> answer;
  QString failure;  // "relay <code> <status>", "format <message>", "timeout", "network"
};

// Turns the exceptions of request() into text, so that a table of cases can hold successes and
// failures side by side: a 400 with the code bad_code becomes "relay bad_code 400". An exception
// of another type is not caught here and fails the test that called.
RelayWireOutcome wireExchange(RelaySubscription& client, const QString& path) {
  RelayWireOutcome outcome;
  try {
    outcome.answer = run(client.request(path));
  } catch (const RelayApiException& e) {
    outcome.failure = QStringLiteral("relay %1 %2").arg(e.code()).arg(e.status());
  } catch (const FormatError& e) {
    outcome.failure = QStringLiteral("format ") + e.message();
  } catch (const net::HttpTimeout&) {
    outcome.failure = QStringLiteral("timeout");
  } catch (const net::HttpTransportError&) {
    outcome.failure = QStringLiteral("network");
  }
  return outcome;
}

// Makes a valid JSON object of exactly `size` bytes, so that a size limit can be tested to the
// byte. The opening takes 8 bytes and the closing 2, so 1048576 gives 1048566 letters of padding.
// `size` must be at least 10, the length with no padding at all.
QByteArray wireObjectOfSize(qsizetype size) {
  QByteArray body = "{\"pad\":\"";
  body += QByteArray(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

// Runs one table through request(), with the edges of its rules next to each other: a body of
// exactly the limit passes and one byte more fails, and an error code of 80 characters is kept
// while 81 become request_failed. An empty 204 is an error too, because the client wants a JSON
// object and not just a 2xx status.
TEST(RelayWire, AnswersBecomeMapsOrTheirErrors) {
  RelayFixture fixture;
  auto client = fixture.client();
  struct Case {
    const char* name;
    PlatformFault fault;
    QString failure;  // empty: a map
  };
  // Takes the body as bytes rather than as Json, which lets a case send text that does not parse,
  // an array, or nothing.
  auto raw = [](int status, QByteArray body) {
    PlatformFault fault;
    fault.status = status;
    fault.raw = std::move(body);
    return fault;
  };
  // The target is another path on the same platform, so a client that followed it would leave a
  // second entry in the log.
  PlatformFault redirect = PlatformFault::answer(302, Json::object());
  redirect.headers = {{"Location", "/v1/data/elsewhere"}};
  const std::vector<Case> cases = {
      {"exactly 1 MiB", raw(200, wireObjectOfSize(1048576)), ""},
      {"1 MiB and a byte", raw(200, wireObjectOfSize(1048577)), "format Relay response too large"},
      {"204 without a body", raw(204, ""), "relay invalid_response 204"},
      {"200 and not JSON", raw(200, "<html>"), "relay invalid_response 200"},
      {"200 with an array", raw(200, "[1,2]"), "relay request_failed 200"},
      {"a platform code", PlatformFault::error(400, "bad_code"), "relay bad_code 400"},
      {"an upper-case code", PlatformFault::error(400, "Bad_Code"), "relay request_failed 400"},
      {"a hyphen", PlatformFault::error(400, "bad-code"), "relay request_failed 400"},
      {"81 characters", PlatformFault::error(400, QByteArray(81, 'a')), "relay request_failed 400"},
      {"80 characters", PlatformFault::error(400, QByteArray(80, 'a')),
       "relay " + QString(80, QLatin1Char('a')) + " 400"},
      {"a redirect", redirect, "relay request_failed 302"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the count of 1 below speaks of this case's request alone.
    fixture.platform.clearLog();
    fixture.platform.fault("GET", "/v1/data/probe", c.fault);
    const RelayWireOutcome outcome = wireExchange(*client, QStringLiteral("/v1/data/probe"));
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    // A success must also have brought a map: an empty failure text with no answer would otherwise
    // pass for the 1 MiB case.
    EXPECT_EQ(outcome.failure.isEmpty(), outcome.answer.has_value()) << c.name;
    // Nothing is followed or retried.
    EXPECT_EQ(fixture.platform.log().size(), 1) << c.name;
  }
}

// The head limit covers the wait for the answer to begin and the chunk limit the wait between
// pieces. Neither bounds the whole transfer, so a slow but steady answer still arrives.
TEST(RelayWire, EveryWaitHasItsLimitButTheWholeBodyHasNone) {
  using namespace std::chrono_literals;
  RelayFixture fixture;
  // 4000 bytes, which the trickle case cuts into pieces of 200: 4000 / 200 gives its 20 pieces.
  const QByteArray body = wireObjectOfSize(4000);
  struct Case {
    const char* name;
    PlatformFault fault;
    std::chrono::milliseconds head;
    std::chrono::milliseconds chunk;
    QString failure;
  };
  auto shaped = [&body](PlatformFault::Delivery delivery, qsizetype part, int every) {
    PlatformFault fault = PlatformFault::held(delivery, part, every);
    fault.status = 200;
    fault.raw = body;
    return fault;
  };
  using Delivery = PlatformFault::Delivery;
  // Each stall has a short limit of its own and a long other one, which it must not wait for.
  const std::vector<Case> cases = {
      {"a stalled head", shaped(Delivery::stallHead, 0, 0), 300ms, 10s, "timeout"},
      {"a stalled body", shaped(Delivery::stallBody, 100, 0), 10s, 300ms, "timeout"},
      {"a dropped connection", shaped(Delivery::drop, 100, 0), 10s, 10s, "network"},
      // 20 pieces 250 ms apart: five seconds in all, past both limits.
      {"a trickle", shaped(Delivery::trickle, 200, 250), 2s, 2s, ""},
  };
  for (const Case& c : cases) {
    RelayOptions options = fixture.options();
    options.headTimeout = c.head;
    options.chunkTimeout = c.chunk;
    // A client of its own for each case, because the limits are part of the options given at
    // construction.
    RelaySubscription client(fixture.db, options);
    fixture.platform.fault("GET", "/v1/data/slow", c.fault);
    QElapsedTimer clock;
    clock.start();
    const RelayWireOutcome outcome = wireExchange(client, QStringLiteral("/v1/data/slow"));
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    // Ended by its own limit: the 10 s one would take twice this bound.
    if (c.failure == QLatin1String("timeout")) {
      EXPECT_LT(clock.elapsed(), 5000) << c.name;
    } else if (c.failure.isEmpty()) {
      // Shows that the trickle really outlasted its 2 s limits. Had the body come at once, the
      // case would pass without testing anything.
      EXPECT_GT(clock.elapsed(), 2000) << c.name;
    }
  }
}

TEST(RelayWire, ADroppedSignInIsANetworkFailureAndStoresNothing) {
  RelayFixture fixture;
  auto client = fixture.client();
  // The account and password are valid, so the sign-in would succeed but for the dropped
  // connection.
  fixture.platform.addAccount(QStringLiteral("ann@example.org"), QStringLiteral("pw"));
  fixture.platform.fault("POST", "/v1/auth/sessions/login",
                         PlatformFault::held(PlatformFault::Delivery::drop, 10));
  EXPECT_THROW(run(client->login(QStringLiteral("ann@example.org"), QStringLiteral("pw"))),
               net::HttpTransportError);
  // A session is split between two places, the settings and the secure store with its tokens, so
  // both have to be looked at.
  EXPECT_TRUE(fixture.setting("relay_account", "session").is_null());
  EXPECT_TRUE(fixture.memory->entries().isEmpty());
}

// request() does no session handling: the token goes out as given, and no sign-in is needed first.
// Field names change to the platform's on the way, also inside nested arrays, but not all of them
// do: os_version stays as it is.
TEST(RelayWire, RequestsCarryTheirHeadersAndRenamedBodies) {
  RelayFixture fixture;
  auto client = fixture.client(QStringLiteral("sync_space"));
  // The answer has to be a JSON object even though the test ignores it, since request() throws on
  // anything else.
  fixture.platform.fault("POST", "/v1/data/playback/report",
                         PlatformFault::answer(200, Json::object()));
  run(client->request(QStringLiteral("/v1/data/playback/report"), "POST",
                      Json{{"watch_group_id", "g1"},
                           {"items", {{{"media_uid", "m1"}, {"position_ms", 5}}}},
                           {"os_version", "13"}},
                      QStringLiteral("tok")));
  const auto& sent = fixture.platform.log().last();
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.body, Json::parse(R"({"watchGroupId":"g1","items":[{"mediaId":"m1",
      "positionMs":5}],"os_version":"13"})"));
  // With neither token nor body, the two headers that describe them must be absent.
  fixture.platform.fault("GET", "/v1/data/bare", PlatformFault::answer(200, Json::object()));
  run(client->request(QStringLiteral("/v1/data/bare")));
  EXPECT_TRUE(fixture.platform.log().last().header("authorization").isEmpty());
  EXPECT_TRUE(fixture.platform.log().last().header("content-type").isEmpty());
}

// The path decides which renames apply. A cursor becomes next_cursor under /v1/data but stays
// nextCursor in the app config, and accountId becomes userId on the account route. Values such as
// null and false must survive the renaming. In the first case the space's id is also copied to
// userId, while in the last a userId already there is kept.
TEST(RelayWire, AnswersAreRenamedByTheirPath) {
  struct Case {
    const char* path;
    Json wire;
    Json app;
  };
  const std::vector<Case> cases = {
      {"/v1/spaces/create",
       {{"spaceId", "space_1"}, {"identityType", "space"}},
       {{"spaceId", "space_1"}, {"identityType", "sync-space"}, {"userId", "space_1"}}},
      {"/v1/auth/accounts/current",
       {{"accountId", "a1"}, {"accountPolicies", {{"x", 1}}}, {"next_cursor", "c"}},
       {{"userId", "a1"}, {"userPolicies", {{"x", 1}}}, {"next_cursor", "c"}}},
      {"/v1/remote-access/app/config",
       {{"accountId", "space_2"}, {"nextCursor", "n"}},
       {{"userId", "space_2"}, {"nextCursor", "n"}}},
      {"/v1/data/list",
       {{"items", {{{"mediaId", "m"}, {"watchGroupId", "g"}}}},
        {"nextCursor", nullptr},
        {"hasMore", false}},
       {{"items", {{{"media_uid", "m"}, {"watch_group_id", "g"}}}},
        {"next_cursor", nullptr},
        {"has_more", false}}},
      {"/v1/spaces/x",
       {{"spaceId", "space_3"}, {"userId", "u"}},
       {{"spaceId", "space_3"}, {"userId", "u"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ApiContract::response(c.wire, QString::fromLatin1(c.path)), c.app) << c.path;
  // The opposite direction, for a body that is sent: userId goes out as accountId, and space_id is
  // left alone on this path.
  EXPECT_EQ(ApiContract::request({{"userId", "u"}, {"space_id", "s"}}, "/v1/auth/x"),
            Json({{"accountId", "u"}, {"space_id", "s"}}));
}

// Not a plain prefix: /me and /refresh move under sessions and /pairings under devices, while
// /keys/establish keeps its own path. A route the mapping does not know throws instead of being
// passed through.
TEST(RelayWire, SpaceRoutesMapToPlatformPaths) {
  EXPECT_EQ(spaceRoutePath("/pairings/start"), "/v1/spaces/devices/pairings/start");
  EXPECT_EQ(spaceRoutePath("/me"), "/v1/spaces/sessions/current");
  EXPECT_EQ(spaceRoutePath("/refresh"), "/v1/spaces/sessions/refresh");
  EXPECT_EQ(spaceRoutePath("/keys/establish"), "/v1/spaces/keys/establish");
  EXPECT_THROW(spaceRoutePath("/devices"), RelayArgumentError);
}

TEST(RelayWire, AMalformedInstallIdIsReplacedAndSurvivesSignOut) {
  RelayFixture fixture;
  auto client = fixture.client();
  // Written after the client was made, so the test also shows that the id is read from the
  // settings at the call. "abc" is malformed because it is not 32 hexadecimal digits.
  ConfigurationDatabase::writeSetting(fixture.db, "relay_account", "install_id", "abc");
  const QString made = client->installId();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(made).hasMatch()) << made.toStdString();
  // The replacement must be stored, not just returned, or the next call would make another one.
  EXPECT_EQ(fixture.setting("relay_account", "install_id"), toStd(made));
  fixture.signIn(*client);
  run(client->logout());
  EXPECT_EQ(client->installId(), made);
  // Each namespace has an install id of its own, even in the same database.
  EXPECT_NE(fixture.client(QStringLiteral("sync_space"))->installId(), made);
  EXPECT_NE(RelaySubscription::operationId(), RelaySubscription::operationId());
}

TEST(RelayWire, CallsOfOneEngineRunOneAtATimeInCallOrder) {
  RelayFixture fixture;
  auto account = fixture.client();
  auto space = fixture.client(QStringLiteral("sync_space"));
  // The fault is used up by the first request to this route. The later calls for c@ and b@ go to
  // the same route and are answered normally.
  fixture.platform.fault("POST", "/v1/auth/registrations/request",
                         PlatformFault::held(PlatformFault::Delivery::stallHead));
  fixture.platform.fault("POST", "/v1/spaces/create", PlatformFault::error(400, "invalid_request"));
  // A QCoro task starts running when it is called, not when it is awaited, so the order of these
  // three statements is their order in the queue.
  QCoro::Task<void> first = account->requestRegistration(QStringLiteral("a@example.org"));
  QCoro::Task<Json> second =
      space->requestSpacePublic(QStringLiteral("/create"), {{"request_id", "r1"}});
  QCoro::Task<void> third = account->requestRegistration(QStringLiteral("b@example.org"));
  // Waits until the first request has reached the platform, which fixes its place in the log
  // before the call on the other engine starts.
  ASSERT_TRUE(test::waitUntil([&] { return fixture.platform.server().heldAnswers() == 1; }));
  // A call of another engine, started after them, goes all the way; the later calls of this
  // engine still wait for the first, whichever namespace they are of.
  RelayOptions other = fixture.options();
  other.engine = std::make_shared<RelayEngine>();
  RelaySubscription elsewhere(fixture.db, other);
  run(elsewhere.requestRegistration(QStringLiteral("c@example.org")));
  // Requests are logged on arrival, so the held one already counts. A third entry here would mean
  // that a queued call had overtaken it.
  ASSERT_EQ(fixture.platform.log().size(), 2);
  EXPECT_EQ(fixture.platform.log()[0].body["email"], "a@example.org");
  EXPECT_EQ(fixture.platform.log()[1].body["email"], "c@example.org");
  fixture.platform.releaseHeld();
  run(std::move(first));
  EXPECT_THROW(run(std::move(second)), RelayApiException);  // and releases the queue
  run(std::move(third));
  ASSERT_EQ(fixture.platform.log().size(), 4);
  EXPECT_EQ(fixture.platform.log()[2].path, "/v1/spaces/create");
  EXPECT_EQ(fixture.platform.log()[3].body["email"], "b@example.org");
}

// Two requests meet an expired session at once. The first refreshes it while holding the queue;
// the second gets its turn afterwards, finds the new session and uses it. One refresh in total
// matters because the platform spends a refresh token when it is used.
TEST(RelayWire, RequestsOnAnExpiredSessionTakeTheirTokenInTheQueue) {
  RelayFixture fixture;
  auto account = fixture.client();
  const QString accountId = fixture.signIn(*account);
  // Five seconds in the past is well inside the 30 s before expiry in which the client refreshes
  // first.
  fixture.setExpiry("relay_account", relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(-5)));
  fixture.platform.expireSession(accountId);  // the old access token is refused from now on
  // Data routes answer a live access token with their path.
  test::FakePlatform& platform = fixture.platform;
  // One handler serves both paths below it. It refuses an expired access token, so an answer that
  // carries its path proves the request went out with the refreshed one.
  platform.route(
      "GET", "/v1/data/",
      [&platform](const test::PlatformRequest& r) {
        const auto* session = platform.sessionByAccess(r.bearer);
        if (!session || session->accessExpired)
          return test::PlatformAnswer::error(401, "token_expired");
        test::PlatformAnswer answer;
        answer.body = {{"path", r.path.toStdString()}};
        return answer;
      },
      true);
  platform.fault("POST", "/v1/auth/sessions/refresh",
                 PlatformFault::held(PlatformFault::Delivery::stallHead));
  QCoro::Task<Json> first = account->requestAccount(QStringLiteral("/v1/data/first"), accountId);
  QCoro::Task<Json> second = account->requestAccount(QStringLiteral("/v1/data/second"), accountId);
  ASSERT_TRUE(test::waitUntil([&] { return platform.server().heldAnswers() == 1; }));
  // While the refresh is held, a call of another engine goes all the way; the second call has
  // neither sent its request nor refreshed on its own.
  RelayOptions other = fixture.options();
  other.engine = std::make_shared<RelayEngine>();
  RelaySubscription elsewhere(fixture.db, other);
  run(elsewhere.requestRegistration(QStringLiteral("c@example.org")));
  // The call on the other engine has just made a full round trip, which gave a premature request
  // time to show up in these counts.
  EXPECT_EQ(platform.count("GET", "/v1/data/first"), 0);
  EXPECT_EQ(platform.count("GET", "/v1/data/second"), 0);
  EXPECT_EQ(platform.count("POST", "/v1/auth/sessions/refresh"), 1);
  platform.releaseHeld();
  EXPECT_EQ(run(std::move(first))["path"], "/v1/data/first");
  EXPECT_EQ(run(std::move(second))["path"], "/v1/data/second");
  EXPECT_EQ(platform.count("POST", "/v1/auth/sessions/refresh"), 1);
  EXPECT_EQ(platform.count("GET", "/v1/data/first"), 1);
  EXPECT_EQ(platform.count("GET", "/v1/data/second"), 1);
}

// The queue covers getting the token, not the exchange that follows, so one slow answer does not
// block other calls of the engine.
TEST(RelayWire, AccountRequestsSendOutsideTheQueue) {
  RelayFixture fixture;
  auto account = fixture.client();
  auto space = fixture.client(QStringLiteral("sync_space"));
  const QString spaceId = fixture.createSpace(*space);
  const QString accountId = fixture.signIn(*account);
  // The fault only delays: once released, the answer is the one from the route set below it.
  fixture.platform.fault("GET", "/v1/data/devices",
                         PlatformFault::held(PlatformFault::Delivery::stallHead));
  fixture.platform.route("GET", "/v1/data/devices", [](const test::PlatformRequest&) {
    test::PlatformAnswer answer;
    answer.body = {{"items", Json::array()}};
    return answer;
  });
  QCoro::Task<Json> stalled = space->requestAccount(QStringLiteral("/v1/data/devices"), spaceId);
  ASSERT_TRUE(test::waitUntil([&] { return fixture.platform.server().heldAnswers() == 1; }));
  // While that answer is held, queued calls go on, and linking (which queues its token and
  // then an account request of its own) does not wait on itself.
  const Json linked = run(account->linkSpaceAccount(space.get(), spaceId));
  EXPECT_EQ(linked["spaceId"], toStd(spaceId));
  EXPECT_EQ(fixture.platform.account(accountId)->space, spaceId);
  fixture.platform.releaseHeld();
  EXPECT_EQ(run(std::move(stalled))["items"], Json::array());
  // The link request is the last in the log although the stalled one was answered after it,
  // because the log follows arrival.
  const auto& link = fixture.platform.log().last();
  EXPECT_EQ(link.path, "/v1/spaces/accounts/link");
  EXPECT_TRUE(link.body.contains("accountAccessToken"));
  // The token in the body must belong to a session the platform knows.
  EXPECT_TRUE(fixture.platform.sessionByAccess(fromStd(link.body["accountAccessToken"])));
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

TEST(RelayWire, OnlyTheTestEnvironmentTakesTheOriginFromTheEnvironment) {
  test::RelayFixture fixture;
  qputenv("CDL_TEST_PLATFORM_ORIGIN", fixture.platform.origin().toString().toUtf8());
  // The variable belongs to the whole process, so it is removed on each way out, a failed ASSERT
  // included.
  const auto unset = qScopeGuard([] { qunsetenv("CDL_TEST_PLATFORM_ORIGIN"); });
  // Checked before anything is sent, so a regression cannot reach the build's origin.
  ASSERT_EQ(ServerEnvironment::origin(), fixture.platform.origin());
  RelayOptions options = fixture.options();
  // Without an origin in the options the client asks ServerEnvironment, which is the path under
  // test.
  options.origin.reset();
  RelaySubscription client(fixture.db, options);
  fixture.platform.fault("GET", "/v1/data/here",
                         test::PlatformFault::answer(200, {{"seen", true}}));
  EXPECT_EQ(test::run(client.request(QStringLiteral("/v1/data/here")))["seen"], true);
  // The variable is still set at this point: the production target must give its own origin in
  // spite of it.
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(fixture.dir.path(), ServerTarget::production);
  EXPECT_EQ(ServerEnvironment::origin(), ServerEnvironment::originFor(ServerTarget::production));
}

// The fake as the program that running-program tests start: it tells where it listens and which
// CA it uses, and a client in the test environment reaches it through CDL_TEST_PLATFORM_ORIGIN.
TEST(RelayWire, TheFakePlatformProgramServesAClient) {
  // Supplies the database and the options. Its own fake platform runs as well, but must receive
  // nothing.
  test::RelayFixture fixture;
  QTemporaryDir folder = test::makeTempDir();
  QProcess program;
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(CDL_BINARY_DIR "/bin/cdl_fake_platform"), {folder.path()});
  ASSERT_TRUE(program.waitForStarted(30000)) << program.errorString().toStdString();
  // Closing its standard input tells the program to end, and it is killed if it has not done so
  // after 30 s. The guard keeps a failed ASSERT from leaving it running.
  const auto stop = qScopeGuard([&program] {
    program.closeWriteChannel();
    if (!program.waitForFinished(30000)) program.kill();
  });
  const QString originFile = folder.filePath(QStringLiteral("origin"));
  // Also stops waiting when the program has ended, so a failed start shows at once in the next
  // check and not after the full minute.
  ASSERT_TRUE(test::waitUntil(
      [&] { return QFileInfo(originFile).size() > 0 || program.state() == QProcess::NotRunning; },
      60000));
  ASSERT_EQ(program.state(), QProcess::Running);
  QFile originText(originFile);
  ASSERT_TRUE(originText.open(QIODevice::ReadOnly));
  const QUrl origin(QString::fromUtf8(originText.readAll()));
  ASSERT_EQ(origin.host(), "127.0.0.1");
  // Two different ports make sure that the two fakes cannot be mistaken for each other.
  ASSERT_NE(origin.port(), fixture.platform.origin().port());
  // The client's options have no place for a CA, so the program's certificate is added to the
  // default configuration of the process, before the client is made.
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ASSERT_TRUE(ssl.addCaCertificates(folder.filePath(QStringLiteral("ca.pem")), QSsl::Pem));
  QSslConfiguration::setDefaultConfiguration(ssl);
  qputenv("CDL_TEST_PLATFORM_ORIGIN", origin.toString().toUtf8());
  const auto unset = qScopeGuard([] { qunsetenv("CDL_TEST_PLATFORM_ORIGIN"); });
  ASSERT_EQ(ServerEnvironment::origin(), origin);
  RelayOptions options = fixture.options(QStringLiteral("sync_space"));
  options.origin.reset();
  RelaySubscription space(fixture.db, options);
  const Json created = test::run(space.requestSpacePublic(
      QStringLiteral("/create"), {{"request_id", toStd(relayRandomId())}}));
  // The created space is answered as a session that can be adopted directly, after which the
  // client reports that space as its own.
  test::run(space.adoptSpaceSession(created));
  EXPECT_TRUE(fromStd(created["spaceId"]).startsWith(QLatin1String("space_")));
  EXPECT_EQ(space.syncSpaceId(), fromStd(created["spaceId"]));
  EXPECT_TRUE(fixture.platform.log().isEmpty());  // not the fake of this process
  // Ends the program here rather than in the guard, so that its exit status and code can be
  // checked.
  program.closeWriteChannel();
  ASSERT_TRUE(program.waitForFinished(30000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace cdl
