/*
 * Tests the TMDB transport against local servers: a fake HTTPS server that plays back prepared
 * answers, and plain TCP sockets that refuse connections or stay silent. A rig owns the fake
 * server and hands out transports whose origins point at it and whose sleep only records the
 * pause, so retries run without real waiting. Each test drives get to its end and compares the
 * failure, the recorded pauses and the requests that the server saw. Log capture serves the last
 * test, which looks for the token in messages and log lines.
 */
#include "data/metadata/tmdb/tmdb_transport.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QTcpServer>
#include <memory>
#include <vector>

#include "core/capabilities/plugin_exception.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// One CA per test program: making keys with openssl takes a while.
const test::TestCa& tmdbTestCa() {
  // Built on the first call and never deleted, so every rig can refer to it until the process
  // ends. The trust is installed once, along with it.
  static const test::TestCa* ca = [] {
    auto* made = new test::TestCa();
    made->trustInThisProcess();
    return made;
  }();
  return *ca;
}

// A fake TMDB on 127.0.0.1 that plays back a list of answers, one per request, and a transport
// aimed at it whose pauses are only recorded.
struct TmdbTransportRig {
  test::FakeHttpsServer server{tmdbTestCa()};
  std::vector<test::FakeResponse> answers;
  std::vector<std::chrono::milliseconds> sleeps;
  // Runs inside a recorded pause, which lets a test act exactly between two attempts.
  std::function<void()> duringSleep;

  TmdbTransportRig() {
    EXPECT_TRUE(tmdbTestCa().error().isEmpty()) << tmdbTestCa().error().toStdString();
    EXPECT_TRUE(server.listen(0));
    // The handler and the sleep function below both capture this, so a rig has to stay at one
    // address and outlive the requests of its transports.
    server.setHandler([this](const test::FakeRequest& request) {
      // Answered before the list is consulted, so a followed redirect would succeed and also show
      // up in the request count for this path.
      if (request.path.endsWith("/elsewhere")) return test::FakeResponse::json("{\"moved\":1}");
      // The current request is already in the server's list, hence the minus one. Past the end the
      // last answer repeats: with two answers, three requests get numbers 0, 1 and 1, and a single
      // 503 serves all three attempts.
      const auto index = std::size_t(server.requests().size() - 1);
      if (answers.empty()) return test::FakeResponse::json("{\"ok\":true}");
      return answers[std::min(index, answers.size() - 1)];
    });
  }

  QUrl origin() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.port())); }

  TmdbTransportOptions options() {
    TmdbTransportOptions options;
    options.apiOrigin = origin();
    options.cloudOrigin = origin();
    // The coroutine finishes without suspending, so a pause of 10 seconds costs no time and leaves
    // only its entry in sleeps.
    options.sleep = [this](std::chrono::milliseconds pause) -> QCoro::Task<void> {
      sleeps.push_back(pause);
      if (duringSleep) duringSleep();
      co_return;
    };
    return options;
  }

  // The second field of TmdbConfig is the cloud flag, the only difference between this helper and
  // the next apart from the default token.
  std::shared_ptr<TmdbTransport> local(const QString& token = QStringLiteral("tok-123")) {
    return TmdbTransport::create(TmdbConfig{token, false}, options());
  }
  std::shared_ptr<TmdbTransport> cloud(const QString& token = {}) {
    return TmdbTransport::create(TmdbConfig{token, true}, options());
  }
};

test::FakeResponse tmdbAnswer(int status, QByteArray body = "{}",
                              std::optional<QByteArray> retryAfter = std::nullopt) {
  test::FakeResponse response = test::FakeResponse::json(body, status);
  if (retryAfter) response.headers.append({QByteArray("Retry-After"), *retryAfter});
  return response;
}

// A JSON object of exactly `size` bytes.
QByteArray tmdbObjectOfSize(qsizetype size) {
  QByteArray body = "{\"pad\":\"";
  const QByteArray end = "\"}";
  // The opening takes 8 bytes and the end 2, so a size of 100 gets 90 fill characters. The size
  // must be at least 10 for the result to match it.
  body += QByteArray(size - body.size() - end.size(), 'x');
  return body + end;
}

TEST(TmdbTransport, MapsEveryAnswerToItsCodeTextRetriesAndPauses) {
  // For a case with an empty code, message and retryable are not compared. The pauses and the
  // number of requests are checked either way.
  struct Case {
    const char* name;
    std::vector<test::FakeResponse> answers;
    QString code;  // empty: the body comes back
    QString message;
    bool retryable;
    std::vector<int> pausesSeconds;
    int requests;
  };
  // The two bodies differ by one byte and sit on either side of the limit, which pins down that
  // the cap itself is still accepted.
  const QByteArray big = tmdbObjectOfSize(TmdbTransport::kMaxBodyBytes);
  const QByteArray tooBig = tmdbObjectOfSize(TmdbTransport::kMaxBodyBytes + 1);
  const QString tempUnavailable = "TMDB is temporarily unavailable";
  // A numeric Retry-After replaces both default pauses, giving {10, 10}, while a date leaves them
  // at {1, 2}. The oversized 404 and 500 answers show that the body is read before the status
  // counts. The nested arrays come to 4,000,011 bytes, below the cap of 4,194,304, so that case
  // reaches the parser instead of failing on size.
  const std::vector<Case> cases = {
      {"302 is not followed",
       {test::FakeResponse::redirect("/3/elsewhere")},
       "providerError",
       "The TMDB request failed",
       false,
       {},
       1},
      {"204 is no answer",
       {tmdbAnswer(204, "")},
       "providerError",
       "The TMDB request failed",
       false,
       {},
       1},
      {"401",
       {tmdbAnswer(401)},
       "authRequired",
       "TMDB authentication failed. Update the token",
       false,
       {},
       1},
      {"403",
       {tmdbAnswer(403)},
       "authRequired",
       "TMDB authentication failed. Update the token",
       false,
       {},
       1},
      {"404", {tmdbAnswer(404)}, "notFound", "The TMDB item does not exist", false, {}, 1},
      {"503 retry-after 0 waits 1 s",
       {tmdbAnswer(503, "{}", "0")},
       "networkUnavailable",
       tempUnavailable,
       true,
       {1, 1},
       3},
      {"503 retry-after 10 waits 10 s",
       {tmdbAnswer(503, "{}", "10")},
       "networkUnavailable",
       tempUnavailable,
       true,
       {10, 10},
       3},
      {"503 retry-after 11 fails at once",
       {tmdbAnswer(503, "{}", "11")},
       "networkUnavailable",
       tempUnavailable,
       true,
       {},
       1},
      {"503 retry-after a date waits 1 s then 2 s",
       {tmdbAnswer(503, "{}", "Wed, 21 Oct 2026 07:28:00 GMT")},
       "networkUnavailable",
       tempUnavailable,
       true,
       {1, 2},
       3},
      {"429, 429, 200 gives the body",
       {tmdbAnswer(429), tmdbAnswer(429), tmdbAnswer(200, "{\"page\":1}")},
       "",
       "",
       false,
       {1, 2},
       3},
      {"429 three times",
       {tmdbAnswer(429)},
       "rateLimited",
       "TMDB is rate limiting requests. Try again later",
       true,
       {1, 2},
       3},
      {"4 MiB is accepted", {tmdbAnswer(200, big)}, "", "", false, {}, 1},
      {"4 MiB and one byte",
       {tmdbAnswer(200, tooBig)},
       "quotaExceeded",
       "The TMDB response is too large",
       false,
       {},
       1},
      {"too large before the 404 counts",
       {tmdbAnswer(404, tooBig)},
       "quotaExceeded",
       "The TMDB response is too large",
       false,
       {},
       1},
      {"too large before the 500 counts",
       {tmdbAnswer(500, tooBig)},
       "quotaExceeded",
       "The TMDB response is too large",
       false,
       {},
       1},
      {"a JSON list is no object and fails at once",
       {tmdbAnswer(200, "[]")},
       "invalidMetadata",
       "Invalid TMDB response format",
       false,
       {},
       1},
      {"not JSON",
       {tmdbAnswer(200, "{\"a\":")},
       "invalidMetadata",
       "Invalid TMDB response format",
       false,
       {},
       1},
      {"not UTF-8",
       {tmdbAnswer(200, "{\"a\":\"\xff\xfe\"}")},
       "invalidMetadata",
       "Invalid TMDB response format",
       false,
       {},
       1},
      {"two million nested arrays (4 MB) fail as malformed",
       {tmdbAnswer(200, "{\"images\":" + QByteArray(2'000'000, '[') +
                            QByteArray(2'000'000, ']') + "}")},
       "invalidMetadata",
       "Invalid TMDB response format",
       false,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts the answer index, the pauses and the request list from
    // nothing.
    TmdbTransportRig rig;
    rig.answers = c.answers;
    auto transport = rig.local();
    std::optional<Json> body;
    const auto failure = test::pluginFailureOf(
        [&] { body = test::run(transport->get(QStringLiteral("/movie/603"), {})); });
    if (c.code.isEmpty()) {
      ASSERT_FALSE(failure) << failure->code.toStdString() << " " << failure->message.toStdString();
      EXPECT_TRUE(body && body->is_object());
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code, c.code);
      EXPECT_EQ(failure->message, c.message);
      EXPECT_EQ(failure->retryable, c.retryable);
    }
    std::vector<int> pauses;
    // Pauses are compared as a whole list in seconds, so a wrong number of waits or a wrong order
    // fails as well as a wrong length.
    for (auto pause : rig.sleeps) pauses.push_back(int(pause.count() / 1000));
    EXPECT_EQ(pauses, c.pausesSeconds);
    EXPECT_EQ(rig.server.requests().size(), c.requests);
    EXPECT_EQ(rig.server.count("/3/elsewhere"), 0);
  }
}

TEST(TmdbTransport, LocalModeSendsTheBearerTokenAndCloudModeNoCredential) {
  TmdbTransportRig rig;
  // The plus signs, the ampersand and the equals sign would change or split the parameter if they
  // went out unencoded.
  const TmdbQuery query{{"language", "zh-CN"}, {"query", "C++ & Co=1"}, {"page", "1"}};
  test::run(rig.local()->get(QStringLiteral("/search/movie"), query));
  test::run(rig.cloud()->get(QStringLiteral("/search/movie"), query));
  // A cloud configuration that still has a token keeps it to itself.
  test::run(rig.cloud(QStringLiteral("tok-123"))->get(QStringLiteral("/configuration"), {}));
  const auto& requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 3);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/3/search/movie");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].query.queryItemValue("query", QUrl::FullyDecoded), "C++ & Co=1");
  EXPECT_EQ(requests[0].query.queryItemValue("language"), "zh-CN");
  EXPECT_EQ(requests[1].path, "/v1/tmdb/search/movie");
  // Dropping the first two characters removes "/3" from the local target. What remains, query
  // included, must match the cloud target byte for byte after its own prefix.
  EXPECT_EQ(requests[1].target, requests[0].target.mid(2).prepend("/v1/tmdb"));
  EXPECT_FALSE(requests[1].headers.contains("authorization"));
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  // The target includes the query, so this also shows that an empty parameter list adds no
  // question mark.
  EXPECT_EQ(requests[2].target, "/v1/tmdb/configuration");
  EXPECT_FALSE(requests[2].headers.contains("authorization"));
}

TEST(TmdbTransport, LocalModeWithoutATokenSendsNothing) {
  TmdbTransportRig rig;
  // A token of blanks counts as none, because getIn trims it before the check.
  for (const QString& token : {QString(), QStringLiteral("   ")}) {
    const auto failure = test::pluginFailureOf(
        [&] { test::run(rig.local(token)->get(QStringLiteral("/configuration"), {})); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "authRequired");
    EXPECT_EQ(failure->message, "Configure a TMDB read access token");
    EXPECT_FALSE(failure->retryable);
  }
  // Counting connections rather than requests proves that the refusal comes before the client even
  // tries to connect.
  EXPECT_EQ(rig.server.connectionsAccepted(), 0);
  EXPECT_FALSE(TmdbConfig({QString(), false}).configured());
}

TEST(TmdbTransport, CloseDuringAWaitCancelsTheNextAttempt) {
  TmdbTransportRig rig;
  rig.answers = {tmdbAnswer(503)};
  auto transport = rig.local();
  // Assigned after the transport exists, which works because the sleep function looks at
  // duringSleep only when a pause begins. The 503 leads to the first pause, the close happens
  // there, and the check at the top of the second attempt throws.
  rig.duringSleep = [&] { transport->close(); };
  const auto failure =
      test::pluginFailureOf([&] { test::run(transport->get(QStringLiteral("/movie/1"), {})); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "cancelled");
  EXPECT_EQ(failure->message, "The query was cancelled");
  EXPECT_EQ(rig.server.requests().size(), 1);
  // Closed stays closed.
  transport->close();
  EXPECT_EQ(test::pluginFailureOf([&] {
              test::run(transport->get(QStringLiteral("/movie/1"), {}));
            })->code,
            "cancelled");
  // Still one request: a get on a closed transport fails before anything is sent.
  EXPECT_EQ(rig.server.requests().size(), 1);
}

TEST(TmdbTransport, UnreachableServerEndsAfterThreeAttempts) {
  TmdbTransportRig rig;
  // Listening and then closing again yields a port that was just free, so connections to it are
  // refused.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  TmdbTransportOptions options = rig.options();
  options.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort()));
  closed.close();
  auto transport = TmdbTransport::create(TmdbConfig{QStringLiteral("tok-123"), false}, options);
  const auto failure =
      test::pluginFailureOf([&] { test::run(transport->get(QStringLiteral("/movie/1"), {})); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "networkUnavailable");
  EXPECT_EQ(failure->message, "Cannot connect to TMDB. Check the network");
  EXPECT_TRUE(failure->retryable);
  // Three attempts have two pauses between them; the third failure throws without waiting.
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
}

TEST(TmdbTransport, ASilentServerEndsEachAttemptAtItsTimeLimit) {
  TmdbTransportRig rig;
  // Accepts connections and never says a word, not even the TLS greeting.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  TmdbTransportOptions options = rig.options();
  options.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
  // Three attempts at 300 ms each take about a second in all, since the pauses are only recorded.
  // With the default limit the test would need a minute.
  options.attemptTimeout = 300ms;
  auto transport = TmdbTransport::create(TmdbConfig{QStringLiteral("tok-123"), false}, options);
  const auto failure =
      test::pluginFailureOf([&] { test::run(transport->get(QStringLiteral("/movie/1"), {})); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "networkUnavailable");
  EXPECT_EQ(failure->message, "Cannot connect to TMDB. Check the network");
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
}

TEST(TmdbTransport, CloseAbortsRequestsInFlight) {
  TmdbTransportRig rig;
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  TmdbTransportOptions options = rig.options();
  options.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
  // The attempt limit stays at its default of 20 seconds, so the failures below come from the
  // close and not from a timeout.
  auto transport = TmdbTransport::create(TmdbConfig{QStringLiteral("tok-123"), false}, options);
  std::vector<QCoro::Task<Json>> gets;
  // Three gets are one more than the two connections allowed per host, so the close also has to
  // end a request beyond that limit.
  for (int i = 0; i < 3; ++i) gets.push_back(transport->get(QStringLiteral("/movie/1"), {}));
  // Closing only after a connection has arrived makes sure that something really is in flight.
  ASSERT_TRUE(test::waitUntil([&] { return silent.hasPendingConnections(); }));
  transport->close();
  for (auto& get : gets) {
    const auto failure = test::pluginFailureOf([&] { test::run(std::move(get)); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "cancelled");
  }
  // The closed check after a failed attempt comes before the pause, so no request waits for a
  // retry.
  EXPECT_TRUE(rig.sleeps.empty());
}

TEST(TmdbTransport, SixConcurrentGetsShareTwoConnections) {
  TmdbTransportRig rig;
  auto transport = rig.local();
  // Tasks run until their first wait when made, so all six requests are out at once.
  std::vector<QCoro::Task<Json>> gets;
  for (int i = 0; i < 6; ++i)
    gets.push_back(transport->get(QStringLiteral("/movie/%1").arg(i), {}));
  // Each task is moved into run and finished in turn, while the others progress on the same event
  // loop.
  for (auto& get : gets) EXPECT_TRUE(test::run(std::move(get)).is_object());
  EXPECT_EQ(rig.server.requests().size(), 6);
  // One connection may be enough if it is reused quickly, so the test accepts one or two.
  EXPECT_GE(rig.server.connectionsAccepted(), 1);
  EXPECT_LE(rig.server.connectionsAccepted(), 2);
}

TEST(TmdbTransport, TheTokenNeverReachesALogOrAnErrorText) {
  // The attempt failures are logged at debug level, so that level is switched on for the capture
  // and reset at the end.
  QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.*.debug=true"));
  test::startLogCapture({QString()});
  const QString token = QStringLiteral("sEcReT-tOkEn-42");
  QStringList texts;
  {
    TmdbTransportRig rig;
    for (int status : {401, 500, 302, 429}) {
      rig.server.clearRequests();
      // The server echoes the token in its body, so an error message that quoted the server's text
      // would be caught.
      rig.answers = {tmdbAnswer(status, "{\"status_message\":\"Bearer " + token.toUtf8() + "\"}")};
      auto failure = test::pluginFailureOf(
          [&] { test::run(rig.local(token)->get(QStringLiteral("/movie/1"), {})); });
      ASSERT_TRUE(failure);
      texts << failure->message;
    }
    // The answers above fail by status and write no attempt line. A refused connection takes the
    // path that does, so it supplies the log text to search.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    TmdbTransportOptions options = rig.options();
    options.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    try {
      test::run(TmdbTransport::create(TmdbConfig{token, false}, options)
                    ->get(QStringLiteral("/movie/1"), {}));
    } catch (const std::exception& e) {
      // Takes what() instead of the message field, so the exception's own text is searched too.
      texts << QString::fromUtf8(e.what());
    }
  }
  const QStringList lines = test::takeLogLines();
  test::stopLogCapture();
  QLoggingCategory::setFilterRules(QString());
  // Without this check the loop below would pass even if the capture had recorded nothing.
  EXPECT_FALSE(lines.filter(QStringLiteral("TMDB attempt")).isEmpty()) << "nothing was logged";
  for (const QString& text : texts + lines) {
    EXPECT_FALSE(text.contains(token)) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Bearer"))) << text.toStdString();
  }
}

}  // namespace
}  // namespace cdl
