/*
 * Drives McpClient against real HTTP peers and checks both what goes over the wire and which
 * failure reaches the caller. The first group talks to an MCP server behind a front that records
 * requests; its fixture skips itself outside a private network namespace, so a launcher test
 * starts the same tests inside one and inspects their output. The second group scripts a fault
 * server: a test sets an answer function, builds a fresh client, runs its coroutine to the end,
 * then compares the exception's code with the requests the server saw. An answer function that
 * returns nothing leaves that request to the server's normal behaviour, which lets a test break
 * one step and keep the rest of the exchange working. Recorded requests pile up over a test, so
 * counts cover the clients it has created so far.
 */
#include "capabilities/assistant/external/mcp_client.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "tests/support/loopback_port.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/mcp_fault_server.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using test::McpFaultAnswer;
using test::McpFaultRequest;
using namespace std::chrono_literals;

// Runs the task to its end and turns the outcome into a string that can be compared. Only
// McpException is caught: McpSessionExpired and other exceptions pass through and fail the calling
// test.
template <typename T>
QString mcpFailure(QCoro::Task<T>&& task) {
  try {
    test::run(std::move(task));
  } catch (const McpException& e) {
    return e.code();
  }
  // The brackets and spaces keep this apart from the codes McpException uses, so an unexpected
  // success shows up as a readable mismatch.
  return QStringLiteral("(no failure)");
}

// Reads the text of the first content item. A result of the wrong shape gives a marker string
// instead of throwing, so the comparison in the test reports it.
std::string echoText(const OrderedJson& result) {
  if (!result.contains("content") || !result["content"].is_array() || result["content"].empty())
    return "(no content)";
  return result["content"][0].value("text", std::string("(no text)"));
}

OrderedJson echoArguments(const char* message) { return {{"message", message}}; }

// ---- Against server-everything behind nginx, inside a network namespace of the test's own.

class McpEverythingInside : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first so that an ordinary run of the whole binary starts no server. Inside
    // the namespace a missing server is a failure, not a skip, because the launcher must not take
    // an untested run for a good one.
    if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside McpEverythingNetwork.*";
    ASSERT_TRUE(test::McpEverythingServer::unavailableReason().isEmpty())
        << test::McpEverythingServer::unavailableReason().toStdString();
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
    ASSERT_TRUE(server_.startFront()) << server_.error().toStdString();
  }
  // Waits until the front has recorded more than `index` requests, then returns that one, counting
  // from 0. If the wait runs out, the expectation fails and a default value is returned instead of
  // reading past the end.
  OrderedJson waitForRequest(int index) {
    EXPECT_TRUE(test::waitUntil([&] { return server_.frontRequests().size() > index; }));
    return server_.frontRequests().value(index);
  }

  test::McpEverythingServer server_;
};

TEST_F(McpEverythingInside, SpeaksTheStreamableHttpWire) {
  McpClient client(server_.frontUrl(), QString::fromLatin1(test::McpEverythingServer::kToken));
  const OrderedJson info = test::run(client.initialize());
  EXPECT_EQ(info.value("name", std::string()), "mcp-servers/everything");

  const OrderedJson initialize = waitForRequest(0);
  EXPECT_EQ(initialize["method"], "POST");
  // The body is compared as text, so this also pins the key order, which OrderedJson keeps as
  // inserted. The id is 1 because the client's counter starts at 0 and is raised before use.
  EXPECT_EQ(initialize["body"],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-11-25","capabilities":{},"clientInfo":{"name":"cinderlux","version":"1"}}})");
  // Nothing has been agreed at the first request, so it has no session or version to carry.
  EXPECT_EQ(initialize["session"], "");
  EXPECT_EQ(initialize["version"], "");
  EXPECT_EQ(initialize["authorization"],
            std::string("Bearer ") + test::McpEverythingServer::kToken);
  EXPECT_EQ(initialize["accept"], "application/json, text/event-stream");
  EXPECT_EQ(initialize["content_type"], "application/json; charset=utf-8");
  ASSERT_TRUE(client.sessionId());
  ASSERT_TRUE(client.protocolVersion());
  EXPECT_EQ(*client.protocolVersion(), QStringLiteral("2025-11-25"));

  const OrderedJson initialized = waitForRequest(1);
  // A notification has no id, so it expects no reply and uses up no number of the client's
  // counter.
  EXPECT_EQ(initialized["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(initialized["session"], client.sessionId()->toStdString());
  EXPECT_EQ(initialized["version"], "2025-11-25");

  const std::vector<OrderedJson> tools = test::run(client.listTools());
  bool echo = false;
  // Asking with a default keeps a tool without a name from throwing here.
  for (const OrderedJson& tool : tools) echo = echo || tool.value("name", std::string()) == "echo";
  EXPECT_TRUE(echo) << OrderedJson(tools).dump();

  const OrderedJson result =
      test::run(client.callTool(QStringLiteral("echo"), echoArguments("hi")));
  EXPECT_EQ(echoText(result), "Echo: hi");

  // Both answers came as event streams (the server leads with an event of no data) and carried
  // the request's session and version.
  for (int index : {2, 3}) {
    const OrderedJson request = waitForRequest(index);
    EXPECT_EQ(request["session"], client.sessionId()->toStdString());
    EXPECT_EQ(request["version"], "2025-11-25");
    EXPECT_EQ(request["answer_type"], "text/event-stream");
    const OrderedJson body = OrderedJson::parse(request["body"].get<std::string>());
    // Position and id happen to agree: initialize is request 0 with id 1, the notification is
    // request 1 without an id, so tools/list is request 2 with id 2 and tools/call is request 3
    // with id 3.
    EXPECT_EQ(body["id"], index) << body.dump();
  }
  // Four requests in all means that the list took one page, that the later calls reused the
  // session, and that the client opened no extra stream of its own.
  EXPECT_EQ(server_.frontRequests().size(), 4);
}

TEST_F(McpEverythingInside, ARefusedTokenIsUnauthorized) {
  McpClient client(server_.frontUrl(), QStringLiteral("wrong"));
  EXPECT_EQ(mcpFailure(client.listTools()), QStringLiteral("unauthorized"));
  // The refused initialize is request 0. No notification follows a failed set-up, so the second
  // attempt is request 1.
  EXPECT_EQ(waitForRequest(0)["status"], "401");
  // A failed set-up is not kept: the next request tries again from the start.
  EXPECT_EQ(mcpFailure(client.initialize()), QStringLiteral("unauthorized"));
  EXPECT_EQ(waitForRequest(1)["status"], "401");
  EXPECT_FALSE(client.sessionId());
}

TEST(McpEverythingNetwork, RunsInAPrivateNetwork) {
  // Keeps the launcher from starting another namespace when it is itself run inside one.
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code = test::runInNetworkNamespace(QStringLiteral("McpEverythingInside.*"), &out);
  EXPECT_EQ(code, 0) << out.constData();
  // A run whose tests were skipped still exits with 0, so the exit code alone proves little. The
  // output must also show a pass and no skip, such as the one in SetUp.
  EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.constData();
  EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.constData();
}

// ---- Against the fault server.

class McpFaults : public ::testing::Test {
 protected:
  // Each call gives a new client with its own counter and no session. The null third argument
  // selects libcurl as the transport.
  std::unique_ptr<McpClient> client(
      std::chrono::milliseconds timeout = McpClient::kDefaultTimeout) {
    return std::make_unique<McpClient>(server_.url(), QStringLiteral("t0k"), nullptr, timeout);
  }
  // Answers every tools/call with what `make` gives for its id.
  void onCall(std::function<McpFaultAnswer(const OrderedJson& id)> make) {
    // `make` is captured by value because the server keeps the function after onCall has returned.
    // Setting it replaces the previous answer function.
    server_.answer = [make](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
      if (request.rpcMethod() != "tools/call") return std::nullopt;
      return make(request.id());
    };
  }

  test::McpFaultServer server_;
};

TEST_F(McpFaults, AnExpiredSessionIsRenewedOnceAndTheRequestRepeated) {
  server_.answer = [](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    // Only the first session is refused. The renewed one is \"fault-2\", so the repeated call
    // falls through to the normal answer.
    if (request.rpcMethod() == "tools/call" && request.session() == "fault-1")
      return McpFaultAnswer::plain(404, "gone");
    return std::nullopt;
  };
  auto mcp = client();
  const OrderedJson result = test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("x")));
  EXPECT_EQ(echoText(result), "Echo: x");

  const QList<McpFaultRequest>& seen = server_.requests();
  // Expiry costs exactly one more round: a second initialize, its notification and the repeated
  // call.
  ASSERT_EQ(seen.size(), 6);
  const std::vector<std::string> methods{"initialize", "notifications/initialized", "tools/call",
                                         "initialize", "notifications/initialized", "tools/call"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[i].rpcMethod(), methods[size_t(i)]) << i;
  EXPECT_FALSE(seen[0].headers.contains("mcp-session-id"));
  EXPECT_FALSE(seen[0].headers.contains("mcp-protocol-version"));
  EXPECT_EQ(seen[2].session(), "fault-1");
  // The fresh initialize goes without the old session but with the agreed version.
  EXPECT_FALSE(seen[3].headers.contains("mcp-session-id"));
  EXPECT_EQ(seen[3].headers.value("mcp-protocol-version"), "2025-11-25");
  EXPECT_EQ(seen[4].session(), "fault-2");
  EXPECT_EQ(seen[5].session(), "fault-2");
  // The counter runs on across sessions, and the repeated call gets a new id instead of its old
  // one: initialize 1, call 2, initialize 3, call 4. The notifications take none.
  EXPECT_EQ(seen[2].id(), 2);
  EXPECT_EQ(seen[3].id(), 3);
  EXPECT_EQ(seen[5].id(), 4);

  // Forgotten again at once: the second expiry reaches the caller as it is, not as an MCP code.
  server_.answer = [](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    if (request.rpcMethod() == "tools/call") return McpFaultAnswer::plain(404);
    return std::nullopt;
  };
  // The client still holds \"fault-2\" here. The call gets a 404, the session is renewed, the
  // repeat gets a 404 too, and the client gives up instead of renewing without end.
  EXPECT_THROW(test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("y"))),
               McpSessionExpired);
  // Two set-ups came from the first half and one from the renewal just made. A fourth would mean
  // that the client had tried again after the second 404.
  EXPECT_EQ(server_.requests("initialize").size(), 3);
}

TEST_F(McpFaults, WithoutSessionsA404IsAnOrdinaryStatus) {
  server_.giveSessions = false;
  // A 404 means an expired session only when the request carried one. Here the server gives none,
  // so there is nothing to renew and the status goes straight to the caller.
  onCall([](const OrderedJson&) { return McpFaultAnswer::plain(404); });
  auto mcp = client();
  EXPECT_EQ(mcpFailure(mcp->callTool(QStringLiteral("echo"), echoArguments("x"))),
            QStringLiteral("http_404"));
  EXPECT_EQ(server_.requests("initialize").size(), 1);
  EXPECT_FALSE(server_.requests().last().headers.contains("mcp-session-id"));
  // A 404 to initialize itself is ordinary too.
  server_.answer = [](const McpFaultRequest&) { return McpFaultAnswer::plain(404); };
  auto fresh = client();
  EXPECT_EQ(mcpFailure(fresh->initialize()), QStringLiteral("http_404"));
}

// A JSON object of exactly `size` bytes answering `id`.
QByteArray paddedReply(const OrderedJson& id, qsizetype size) {
  // The filler is whatever the fixed parts leave over, so `size` must be at least their length.
  // For id 2 the head has 41 bytes and the tail 3, so a reply of 4,194,304 bytes holds 4,194,260
  // letters.
  const QByteArray head =
      R"({"jsonrpc":"2.0","id":)" + QByteArray::fromStdString(id.dump()) + R"(,"result":{"pad":")";
  const QByteArray tail = "\"}}";
  return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(McpFaults, RepliesBecomeResultsOrCodes) {
  struct Case {
    const char* name;
    std::function<McpFaultAnswer(const OrderedJson& id)> make;
    QString code;  // empty: success
    // The expected toString(); when empty, the text is not checked.
    QString text = {};
  };
  const std::vector<Case> cases{
      {"405", [](const OrderedJson&) { return McpFaultAnswer::plain(405); }, "http_405",
       "McpException(http_405)"},
      {"302 not followed",
       [](const OrderedJson&) {
         // A client that followed the redirect would send one more request, which the count at the
         // end of the loop would catch.
         return McpFaultAnswer::plain(302, {}, {{"Location", "/elsewhere"}});
       },
       "http_302"},
      {"500", [](const OrderedJson&) { return McpFaultAnswer::plain(500, "oops"); }, "http_500"},
      {"401", [](const OrderedJson&) { return McpFaultAnswer::plain(401); }, "unauthorized"},
      {"403", [](const OrderedJson&) { return McpFaultAnswer::plain(403); }, "unauthorized"},
      {"JSON array",
       [](const OrderedJson& id) {
         // The object inside has the right id, but the reply as a whole must be an object, so the
         // array is refused.
         return McpFaultAnswer::json(OrderedJson::array({{{"jsonrpc", "2.0"}, {"id", id}}}));
       },
       "invalid_response"},
      {"not JSON",
       [](const OrderedJson&) {
         // The JSON stops after a colon. Its type is set to JSON so that the parser is what
         // refuses it, not the content type.
         McpFaultAnswer answer = McpFaultAnswer::plain(200, "{\"jsonrpc\":");
         answer.contentType = "application/json";
         return answer;
       },
       "invalid_response"},
      {"neither result nor error",
       [](const OrderedJson& id) {
         return McpFaultAnswer::json({{"jsonrpc", "2.0"}, {"id", id}});
       },
       "invalid_response"},
      {"result not an object",
       [](const OrderedJson& id) { return McpFaultAnswer::result(id, OrderedJson::array()); },
       "invalid_response"},
      {"error without code",
       [](const OrderedJson& id) {
         // Without a code there is no number to append, so the fixed \"rpc_error\" is used while
         // the server's message is still kept.
         return McpFaultAnswer::error(id, {{"message", "bad"}});
       },
       "rpc_error", "McpException(rpc_error: bad)"},
      {"error -32601",
       [](const OrderedJson& id) {
         // The number is appended with its sign, which gives the dash after the underscore.
         return McpFaultAnswer::error(id, {{"code", -32601}, {"message", "Method not found"}});
       },
       "rpc_-32601", "McpException(rpc_-32601: Method not found)"},
      {"plain reply of another id",
       [](const OrderedJson&) {
         // The call's own id is 2, yet a reply with id 99 is accepted: a plain JSON body is the
         // single answer to its POST, so its id is not compared. Event streams differ, since they
         // can carry several messages.
         return McpFaultAnswer::result(99, {{"ok", true}});
       },
       ""},
      {"malformed UTF-8 replaced",
       [](const OrderedJson& id) {
         // The byte 0xFF can never occur in UTF-8. It has to be replaced before parsing, as a
         // strict JSON parser would refuse the whole reply.
         QByteArray body = R"({"jsonrpc":"2.0","id":)" + QByteArray::fromStdString(id.dump()) +
                           R"(,"result":{"content":[{"type":"text","text":"a)" + "\xff" +
                           R"("}]}})";
         McpFaultAnswer answer = McpFaultAnswer::plain(200, body);
         // The unusual case and the charset parameter check that the media type is recognised
         // without regard to either.
         answer.contentType = "Application/JSON; charset=utf-8";
         return answer;
       },
       ""},
      {"4 MiB",
       [](const OrderedJson& id) {
         // Exactly kMcpMaxReplyBytes, 4 * 1024 * 1024. The limit is inclusive, so this passes and
         // the next case, one byte longer, fails.
         McpFaultAnswer answer = McpFaultAnswer::plain(200, paddedReply(id, 4'194'304));
         answer.contentType = "application/json";
         return answer;
       },
       ""},
      {"4 MiB + 1",
       [](const OrderedJson& id) {
         McpFaultAnswer answer = McpFaultAnswer::plain(200, paddedReply(id, 4'194'305));
         answer.contentType = "application/json";
         return answer;
       },
       "response_too_large"},
  };
  for (const Case& c : cases) {
    onCall(c.make);
    auto mcp = client();
    // The server is shared by all the cases, so only the growth from here on belongs to this one.
    const qsizetype before = server_.requests().size();
    QString code;
    try {
      test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("x")));
    } catch (const McpException& e) {
      code = e.code();
      if (!c.text.isEmpty()) {
        EXPECT_EQ(e.toString(), c.text) << c.name;
      }
    }
    EXPECT_EQ(code, c.code) << c.name;
    // Set-up, notification and the call: nothing else (no redirect followed, no retry).
    EXPECT_EQ(server_.requests().size() - before, 3) << c.name;
  }
}

QByteArray sseReplyJson(qint64 id, const char* text) {
  // The extra braces around the content item make it an array holding one object; with one pair
  // fewer, \"content\" would be an object. dump() writes no line breaks, so the reply fits on one
  // data line.
  const OrderedJson reply = {{"jsonrpc", "2.0"},
                             {"id", id},
                             {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  return QByteArray::fromStdString(reply.dump());
}

TEST_F(McpFaults, EventStreamsArePickedById) {
  struct Case {
    const char* name;
    // Builds the whole stream body from the id of the call being answered, so a case can place
    // replies with matching and other ids.
    std::function<QByteArray(qint64 id)> events;
    QString code;  // empty: the reply with text "match"
  };
  const std::vector<Case> cases{
      {"notification, another id, the match",
       [](qint64 id) {
         // With call id 2, the stream holds a message without an id, a reply with id 9 and then
         // the match. The \"id: 3\" line is a field of the event stream and has nothing to do with
         // the JSON-RPC id. The extra blanks after \"data:\" are harmless white space to the JSON
         // parser.
         return "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
                "\"params\":{}}\n\n"
                "data: " +
                sseReplyJson(id + 7, "other") + "\n\n" +
                "id: 3\ndata:   " + sseReplyJson(id, "match") + "\n\n";
       },
       ""},
      {"empty and broken events skipped, CRLF lines",
       [](qint64 id) {
         // An event with empty data, one with broken JSON and a comment line come before the
         // match. None of them may end the search, and the line ends are CRLF throughout.
         return "data: \r\n\r\ndata: {nope\r\n\r\n: comment\r\ndata: " + sseReplyJson(id, "match") +
                "\r\n\r\n";
       },
       ""},
      {"data over two lines",
       [](qint64 id) {
         const QByteArray whole = sseReplyJson(id, "match");
         // Cuts just after the comma before \"result\", between two JSON tokens, where the line
         // feed that joins data lines is plain white space. For id 2 the comma is at index 23, so
         // the cut is at 24.
         const qsizetype cut = whole.indexOf(",\"result\"") + 1;
         return "data: " + whole.left(cut) + "\ndata: " + whole.mid(cut) + "\n\n";
       },
       ""},
      {"two lines joined by a line feed, not run together",
       [](qint64 id) {
         // Joined by a line feed the value reads 1, line feed, 2, which is not JSON, so the event
         // is skipped and no match remains. Run together it would read 12 and the call would
         // wrongly succeed.
         return "data: {\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(id) +
                ",\"result\":{\"n\":1\ndata: 2}}\n\n";
       },
       "invalid_response"},
      {"no match", [](qint64 id) { return "data: " + sseReplyJson(id + 1, "other") + "\n\n"; },
       "invalid_response"},
      {"malformed UTF-8 replaced",
       [](qint64 id) {
         QByteArray reply = sseReplyJson(id, "match");
         // Inserts a member before the last closing brace, beside \"result\" and not within it, so
         // the bad byte leaves the expected text alone.
         reply.insert(reply.size() - 1, ",\"odd\":\"a\xff\"");
         return "data: " + reply + "\n\n";
       },
       ""},
      {"a byte order mark before the event dropped",
       [](qint64 id) { return "\xEF\xBB\xBF" "data: " + sseReplyJson(id, "match") + "\n\n"; },
       ""},
      {"a matching error",
       [](qint64 id) {
         // An error with the call's id ends the search just as a result does, and its code reaches
         // the caller.
         return "data: {\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(id) +
                ",\"error\":{\"code\":-32602,\"message\":\"bad\"}}\n\n";
       },
       "rpc_-32602"},
  };
  for (const Case& c : cases) {
    auto events = c.events;
    onCall([events](const OrderedJson& id) {
      McpFaultAnswer answer = McpFaultAnswer::sse(events(id.get<qint64>()));
      answer.contentType = "Text/Event-Stream; charset=utf-8";
      return answer;
    });
    auto mcp = client();
    QString code;
    std::string text;
    try {
      text = echoText(test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("x"))));
    } catch (const McpException& e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.code) << c.name;
    // A call that failed leaves `text` empty, so it is compared only where success is expected.
    if (c.code.isEmpty()) {
      EXPECT_EQ(text, "match") << c.name;
    }
  }
}

// A server may keep its event stream open after the reply: the call ends with the reply's event,
// and so does the set-up, whose notification's stream is not waited for either.
TEST_F(McpFaults, AStreamKeptOpenAfterTheReplyEndsTheCallAtOnce) {
  server_.answer = [this](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    // Only the notification has no id. Its stream never brings a reply, so a set-up that waited
    // for one would hold up the first call.
    if (request.id().is_null()) return McpFaultAnswer::openSse(": open\n\n");
    // The normal answer is wrapped in an open stream, so the calls below still get real results.
    const McpFaultAnswer plain = server_.defaultAnswer(request);
    McpFaultAnswer open = McpFaultAnswer::openSse(
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
        "data: " + plain.body + "\n\n");
    // The session id travels in a response header, so the check of sessionId() below depends on
    // this copy.
    open.headers = plain.headers;
    return open;
  };
  // Through libcurl, and through an HttpClient its owner hands it.
  for (const bool qt : {false, true}) {
    SCOPED_TRACE(qt ? "HttpClient" : "libcurl");
    auto mcp = std::make_unique<McpClient>(server_.url(), QStringLiteral("t0k"),
                                           qt ? std::make_unique<net::HttpClient>() : nullptr, 5s);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(echoText(test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("a")))),
              "Echo: a");
    EXPECT_EQ(echoText(test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("b")))),
              "Echo: b");
    EXPECT_EQ(test::run(mcp->listTools()).size(), 1u);
    // Covers a set-up, two calls and a listing. Waiting for even one stream to close would run
    // into the 5 s time-out, so 1 s tells the two behaviours apart.
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_TRUE(mcp->sessionId());
  }
}

// A server listing more tools than a service may have is refused after the first page that
// passes the limit, without reading the rest.
TEST_F(McpFaults, AToolListPastItsLimitsIsRefused) {
  struct Case {
    const char* name;
    int perPage;
    std::size_t descriptionBytes;
  };
  // Both cases pass their limit on the third page: 300 tools against 256, or about 6,000,000 bytes
  // against 4,194,304. A \"bytes\" page holds about 2,000,000 bytes, so it stays under the limit
  // for a single reply, and its 30 tools stay under the count.
  for (const Case& c : {Case{"count", 100, 10}, Case{"bytes", 10, 200'000}}) {
    SCOPED_TRACE(c.name);
    server_.answer = [c](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
      if (request.rpcMethod() != "tools/list") return std::nullopt;
      // The first request has no cursor and counts as page 0.
      const int page = std::stoi(request.json["params"].value("cursor", std::string("0")));
      OrderedJson tools = OrderedJson::array();
      for (int i = 0; i < c.perPage; ++i)
        tools.push_back({{"name", "t" + std::to_string(page * c.perPage + i)},
                         {"description", std::string(c.descriptionBytes, 'd')}});
      // There is always a next cursor, so only a limit of the client can end the listing.
      return McpFaultAnswer::result(request.id(),
                                    {{"tools", tools}, {"nextCursor", std::to_string(page + 1)}});
    };
    auto mcp = client();
    EXPECT_EQ(mcpFailure(mcp->listTools()), QStringLiteral("response_too_large"));
    // Staying below the page cap shows that the size limits stopped the listing. The count
    // includes both cases, three pages each, because the server's record is not cleared between
    // them.
    EXPECT_LT(server_.requests("tools/list").size(), kMcpMaxToolPages);
    server_.answer = nullptr;
  }
}

TEST_F(McpFaults, ToolListingStopsAfterTwentyPages) {
  server_.answer = [](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    if (request.rpcMethod() != "tools/list") return std::nullopt;
    const OrderedJson& params = request.json["params"];
    const std::string cursor = params.value("cursor", std::string("c0"));
    // Drops the leading letter, so \"c7\" is page 7. The letter makes a cursor that is no bare
    // number, which the client must hand back unchanged.
    const int page = std::stoi(cursor.substr(1));
    // Each page holds one tool object and a string. The string is dropped, so 20 pages give 20
    // tools.
    OrderedJson tools = OrderedJson::array({{{"name", "t" + std::to_string(page)}}, "not a tool"});
    return McpFaultAnswer::result(
        request.id(), {{"tools", tools}, {"nextCursor", "c" + std::to_string(page + 1)}});
  };
  auto mcp = client();
  // Reaching the page cap is not an error: what was read so far is returned, although the server
  // offered more.
  const std::vector<OrderedJson> tools = test::run(mcp->listTools());
  ASSERT_EQ(tools.size(), 20u);
  EXPECT_EQ(tools.front()["name"], "t0");
  EXPECT_EQ(tools.back()["name"], "t19");
  const QList<McpFaultRequest> pages = server_.requests("tools/list");
  ASSERT_EQ(pages.size(), 20);
  // The first page is asked for with an empty params object, not with an empty cursor.
  EXPECT_EQ(pages[0].json["params"], OrderedJson::object());
  EXPECT_EQ(pages[1].json["params"], OrderedJson({{"cursor", "c1"}}));

  // A last page without a cursor ends the listing; a page without tools counts as empty.
  server_.answer = [](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    if (request.rpcMethod() != "tools/list") return std::nullopt;
    if (!request.json["params"].contains("cursor"))
      return McpFaultAnswer::result(request.id(), {{"nextCursor", "more"}});
    return McpFaultAnswer::result(request.id(), {{"tools", {{{"name", "last"}}}}});
  };
  const std::vector<OrderedJson> two = test::run(mcp->listTools());
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["name"], "last");
}

TEST_F(McpFaults, AResultWithoutAVersionMeansTheClientsOwn) {
  server_.initializeResult = OrderedJson::object();
  auto mcp = client();
  EXPECT_EQ(test::run(mcp->initialize()), OrderedJson::object());
  test::run(mcp->listTools());
  const QList<McpFaultRequest>& seen = server_.requests();
  // One initialize, one notification and one tools/list, so the indexes below stand for the last
  // two.
  ASSERT_EQ(seen.size(), 3);
  EXPECT_EQ(seen[1].headers.value("mcp-protocol-version"), "2025-11-25");
  EXPECT_EQ(seen[2].headers.value("mcp-protocol-version"), "2025-11-25");

  // A version the server names is the one later requests carry.
  test::McpFaultServer other;
  other.initializeResult = {{"protocolVersion", "2025-06-18"}, {"serverInfo", {{"name", "old"}}}};
  McpClient older(other.url(), QStringLiteral("t"));
  EXPECT_EQ(test::run(older.initialize()), OrderedJson({{"name", "old"}}));
  test::run(older.listTools());
  EXPECT_EQ(other.requests().last().headers.value("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(other.requests().last().headers.value("authorization"), "Bearer t");

  // A version of another type fails the set-up, which keeps no session and is tried again.
  test::McpFaultServer odd;
  // A number where a string is expected. Only a missing version falls back to the client's own.
  odd.initializeResult = {{"protocolVersion", 20251125}};
  McpClient confused(odd.url(), QStringLiteral("t"));
  EXPECT_EQ(mcpFailure(confused.listTools()), QStringLiteral("invalid_response"));
  EXPECT_FALSE(confused.sessionId());
  EXPECT_EQ(mcpFailure(confused.listTools()), QStringLiteral("invalid_response"));
  EXPECT_EQ(odd.requests("initialize").size(), 2);
  EXPECT_FALSE(odd.requests("initialize").last().headers.contains("mcp-session-id"));
}

TEST_F(McpFaults, ConcurrentRequestsShareOneSetUp) {
  auto mcp = client();
  // QCoro tasks start running when they are created, so both calls are under way before either is
  // waited for. The second finds the set-up pending and joins it.
  QCoro::Task<OrderedJson> first = mcp->callTool(QStringLiteral("echo"), echoArguments("a"));
  QCoro::Task<OrderedJson> second = mcp->callTool(QStringLiteral("echo"), echoArguments("b"));
  EXPECT_EQ(echoText(test::run(std::move(first))), "Echo: a");
  EXPECT_EQ(echoText(test::run(std::move(second))), "Echo: b");
  EXPECT_EQ(server_.requests("initialize").size(), 1);
  const QList<McpFaultRequest> calls = server_.requests("tools/call");
  ASSERT_EQ(calls.size(), 2);
  // Only that the ids differ is checked, not which call was sent first.
  EXPECT_NE(calls[0].id(), calls[1].id());
}

TEST_F(McpFaults, TheInitializedNotificationNeverFailsTheSetUp) {
  for (const McpFaultAnswer& refusal :
       {McpFaultAnswer::plain(500), McpFaultAnswer::stallHeaders()}) {
    server_.answer = [refusal](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
      if (request.rpcMethod() == "notifications/initialized") return refusal;
      return std::nullopt;
    };
    auto mcp = client(600ms);
    const OrderedJson result = test::run(mcp->callTool(QStringLiteral("echo"), echoArguments("n")));
    EXPECT_EQ(echoText(result), "Echo: n");
  }
  // One set-up for each of the two clients, so a failed notification caused no repeat.
  EXPECT_EQ(server_.requests("initialize").size(), 2);
}

// The whole exchange, body included, ends within the client's time-out.
TEST_F(McpFaults, StalledAndTrickledAnswersTimeOut) {
  // A stalled initialize is not kept either: the next call sets up again.
  bool stall = true;
  server_.answer = [&stall](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    if (stall && request.rpcMethod() == "initialize") return McpFaultAnswer::stallHeaders();
    return std::nullopt;
  };
  auto mcp = client(600ms);
  EXPECT_EQ(mcpFailure(mcp->listTools()), QStringLiteral("timeout"));
  stall = false;
  EXPECT_NO_THROW(test::run(mcp->listTools()));
  EXPECT_EQ(server_.requests("initialize").size(), 2);

  // Headers at once, then a valid reply a byte every 20 ms (about 2 s in all): the call must
  // not wait for it.
  const QByteArray slow = McpFaultAnswer::result(2, {{"content", OrderedJson::array()}}).body;
  onCall([slow](const OrderedJson&) {
    // The trailing blanks lengthen the answer and leave the JSON valid. At 20 ms a byte they alone
    // take 800 ms, more than the 600 ms allowed. Bytes keep arriving, so a limit on idle time
    // would not fire; only one on the whole exchange does.
    return McpFaultAnswer::trickle(slow + QByteArray(40, ' '), 20);
  });
  auto trickled = client(600ms);
  EXPECT_EQ(mcpFailure(trickled->callTool(QStringLiteral("echo"), echoArguments("x"))),
            QStringLiteral("timeout"));
  // Fewer bytes sent than the full answer shows that the call ended while the server was still
  // writing.
  EXPECT_LT(server_.trickled(), slow.size() + 40);
}

TEST_F(McpFaults, TransportFailuresHaveTheirCodes) {
  // Nothing listens on this port, so the connection is refused at once and no time-out is
  // involved.
  const int closed = test::freeLoopbackPort();
  McpClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(closed)),
                    QStringLiteral("t"));
  EXPECT_EQ(mcpFailure(refused.initialize()), QStringLiteral("unreachable"));

  // A certificate of a CA this machine does not trust.
  if (!test::NginxServer::unavailableReason().isEmpty()) GTEST_SKIP() << "nginx is missing";
  QTemporaryDir root = test::makeTempDir();
  test::NginxServer tls;
  ASSERT_TRUE(tls.startTls(root.path())) << tls.error().toStdString();
  McpClient untrusted(QUrl(tls.url(QStringLiteral("/mcp"))), QStringLiteral("t"));
  EXPECT_EQ(mcpFailure(untrusted.initialize()), QStringLiteral("tls_failed"));

  // Closing ends what is in flight.
  server_.answer = [](const McpFaultRequest&) { return McpFaultAnswer::stallHeaders(); };
  auto mcp = client();
  QCoro::Task<OrderedJson> pending = mcp->initialize();
  // Waits until the request has reached the server, so that close() meets an exchange in flight
  // and not one still to be sent.
  ASSERT_TRUE(test::waitUntil([&] { return !server_.requests().isEmpty(); }));
  mcp->close();
  // The kind of exception is left open here; what matters is that the wait ends with one.
  EXPECT_ANY_THROW(test::run(std::move(pending)));
  // So does destroying the client: the caller's wait still ends.
  mcp = client();
  QCoro::Task<OrderedJson> orphaned = mcp->initialize();
  // The record still holds the request of the closed client, so the new one shows as a second
  // entry.
  ASSERT_TRUE(test::waitUntil([&] { return server_.requests().size() > 1; }));
  mcp.reset();
  // The task outlives its client and must still finish, with an exception that is not an
  // McpException, since that type does not derive from std::runtime_error.
  EXPECT_THROW(test::run(std::move(orphaned)), std::runtime_error);
}

}  // namespace
}  // namespace cdl::assistant
