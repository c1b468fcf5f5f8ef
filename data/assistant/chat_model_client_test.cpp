/*
 * Drives ChatModelClient against scripted peers and checks both the events a caller sees and the
 * requests that reach the server. Most tests queue answers on a FakeChatServer, build a client
 * from its endpoint with streaming() or oneShot(), drain one request through collect() and compare
 * the flattened strings. The server has to exist before the client, and an answer is queued before
 * the request that consumes it. Tests about cancelling, waiting or dropping hold the ModelStream
 * themselves and pull it by hand. No server or client is shared between tests.
 */
#include "data/assistant/chat_model_client.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>

#include "core/assistant/json_size.h"
#include "data/assistant/model_probe.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/hostile_script.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using test::ChatAnswer;
using test::ChatEvent;
using test::FakeChatServer;
namespace chunk = test::chat_chunk;

// Events stay filled when the request fails, so a test can check the partial output together with
// the failure code.
struct StreamRun {
  QStringList events;
  // Stays an empty QString when the stream ends by itself, which is what the success checks
  // compare with.
  QString failure;
};

// Flattens a delta to text so that a whole run compares as one QStringList. A fragment keeps only
// its name: a chunk that carries nothing but arguments reads "fragment:".
QString describe(const ModelDelta& delta) {
  if (auto* d = std::get_if<ModelTextDelta>(&delta)) return "text:" + d->text;
  if (auto* d = std::get_if<ModelReasoningDelta>(&delta)) return "reasoning:" + d->text;
  if (auto* d = std::get_if<ModelToolFragment>(&delta)) return "fragment:" + d->name;
  if (auto* d = std::get_if<ModelToolDelta>(&delta))
    return "call:" + d->call.id + "|" + d->call.name + "|" + d->call.arguments;
  // Reached only when no branch above matched; std::get throws std::bad_variant_access for any
  // other alternative, so a new kind of delta needs a branch of its own.
  const auto& done = std::get<ModelCompleted>(delta);
  // A missing token count reads "-", which keeps it apart from a reported count of 0.
  return "completed:" + (done.tokens ? QString::number(*done.tokens) : QStringLiteral("-"));
}

// Pulls one request to its end, either an empty optional or a ModelFailure, and keeps what came
// before it. A request without messages gets a single user message "hi", so tests that don't care
// about the input can leave it out.
StreamRun collect(TextModelCapability& model, ModelInferenceRequest request = {}) {
  if (request.messages.isEmpty()) {
    ModelMessage user;
    user.role = QStringLiteral("user");
    user.text = QStringLiteral("hi");
    request.messages = {user};
  }
  ModelStream stream(model.infer(std::move(request)));
  StreamRun run;
  for (;;) {
    std::optional<ModelDelta> event;
    // Only ModelFailure becomes a result. Any other exception leaves collect() and fails the test,
    // which holds the client to reporting its failures as that one type.
    try {
      event = test::run(stream.next());
    } catch (const ModelFailure& f) {
      run.failure = f.code();
      break;
    }
    if (!event) break;
    run.events.push_back(describe(*event));
  }
  return run;
}

// Shortens only the first backoff, so a retry without Retry-After waits 10 ms instead of 1 s. The
// other limits keep their defaults, and tests below count on that: 64000 units of output and 256
// units of a tool-call name.
ChatClientLimits quickLimits() {
  ChatClientLimits limits;
  limits.firstBackoff = std::chrono::milliseconds(10);
  return limits;
}

ChatModelClient streaming(const FakeChatServer& server, QString key = QStringLiteral("k")) {
  return ChatModelClient(std::move(key), server.endpoint(), QStringLiteral("m"), 512, true,
                         quickLimits());
}

ChatModelClient oneShot(const FakeChatServer& server) {
  return ChatModelClient(QStringLiteral("k"), server.endpoint(), QStringLiteral("m"), 512, false,
                         quickLimits());
}

// Sets role and text only; a test adds ids, calls or the call id a tool message needs.
ModelMessage msg(const char* role, const char* text) {
  ModelMessage m;
  m.role = QString::fromLatin1(role);
  m.text = QString::fromUtf8(text);
  return m;
}

// Compares the request body as exact text, so the order of the keys counts as well as their
// values. A change in what is sent, or in its order, has to be made here too.
TEST(ChatModelClient, SendsTheGoldenBodyWithItsHeaders) {
  FakeChatServer server;
  // A finish chunk without any text is still a complete answer; only a stream with no chunk at all
  // counts as empty, as the failure table below shows.
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}));
  // The endpoint ends in a slash on purpose: the path checked below must come out as
  // /v1/chat/completions, with no doubled slash.
  ChatModelClient client(QStringLiteral("k"), server.endpoint(QStringLiteral("/v1/")),
                         QStringLiteral("m"), 512, true);
  ModelMessage user = msg("user", "find Heat");
  // Message ids are local: neither this one nor the assistant's appears in the expected body.
  user.id = QStringLiteral("u1");
  ModelMessage assistant = msg("assistant", "");
  assistant.id = QStringLiteral("t:response:0");
  // Stored reasoning must not go back to the provider, so the expected assistant entry has no
  // trace of it. Its empty text leaves out the content key as well.
  assistant.reasoning = QStringLiteral("secret thoughts");
  // Two edge cases of stored arguments: an empty text is sent as "{}", while the unparsable "{bad"
  // goes out unchanged.
  assistant.calls = {{QStringLiteral("c1"), QStringLiteral("find"), QString()},
                     {QStringLiteral("c2"), QStringLiteral("find"), QStringLiteral("{bad")}};
  ModelMessage tool = msg("tool", "{\"ok\":true}");
  tool.callId = QStringLiteral("c1");
  ModelTool find{QStringLiteral("find"), QStringLiteral("Finds."),
                 OrderedJson::parse(R"({"type":"object","properties":{}})")};
  const StreamRun run = collect(client, {{msg("system", "be brief"), user, assistant, tool}, {find}});
  EXPECT_EQ(run.failure, QString());
  ASSERT_EQ(server.requests().size(), 1);
  const auto& request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.headers.value("authorization"), "Bearer k");
  EXPECT_EQ(request.headers.value("accept"), "text/event-stream");
  EXPECT_EQ(request.body.toStdString(),
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"find Heat"},)"
            R"({"role":"assistant","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"find","arguments":"{}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"find","arguments":"{bad"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"}],)"
            R"("max_completion_tokens":512,"tools":[{"type":"function","function":)"
            R"({"name":"find","description":"Finds.","parameters":{"type":"object","properties":{}}}}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  // One-shot, no tools, no key: no stream keys, no tools key, no Authorization header.
  server.enqueue(ChatAnswer::json(chunk::completion("ok", nullptr, "stop")));
  ChatModelClient plain(QString(), server.endpoint(), QStringLiteral("m"), 128, false);
  EXPECT_EQ(collect(plain).failure, QString());
  ASSERT_EQ(server.requests().size(), 2);
  EXPECT_FALSE(server.requests()[1].headers.contains("authorization"));
  EXPECT_EQ(server.requests()[1].body.toStdString(),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":128})");

  // A tool message without a call id fails before anything is sent.
  const StreamRun orphan = collect(client, {{user, msg("tool", "{}")}, {}});
  EXPECT_EQ(orphan.failure, QStringLiteral("providerRequestFailed"));
  // Still the two earlier requests, which proves the orphaned tool message never reached the
  // server.
  EXPECT_EQ(server.requests().size(), 2);
}

// Checks how chunks map to events: reasoning, text and fragments pass through as they come, while
// the joined calls wait for the finish and come just before the completion.
TEST(ChatModelClient, TurnsChunksIntoEventsInOrder) {
  struct Case {
    const char* name;
    ChatAnswer answer;
    QStringList events;
  };
  // Each row pairs a scripted stream with its full event list. In the first, the usage of 20 sent
  // midway gives way to the later 42. In the reasoning row, the details entry with empty text
  // yields no event. In the last row, the pieces of call 0, {"q": and 1}, join to {"q":1} although
  // a piece of call 1 arrives between them.
  const Case cases[] = {
      {"text in three chunks, usage last",
       ChatAnswer::sse({ChatEvent::data(chunk::text("He")), ChatEvent::data(chunk::text("at"), 20),
                        ChatEvent::data(chunk::text("!")), ChatEvent::data(chunk::finish("stop")),
                        ChatEvent::data(chunk::usage(42)), ChatEvent::done()}),
       {"text:He", "text:at", "text:!", "completed:42"}},
      {"no usage",
       ChatAnswer::sse({ChatEvent::data(chunk::text("a")), ChatEvent::data(chunk::finish("stop")),
                        ChatEvent::done()}),
       {"text:a", "completed:-"}},
      {"reasoning fields",
       ChatAnswer::sse({ChatEvent::data(chunk::reasoning("reasoning_content", "r1")),
                        ChatEvent::data(chunk::reasoning("reasoning", "r2")),
                        ChatEvent::data(chunk::reasoning(
                            "reasoning_details",
                            OrderedJson::parse(R"([{"text":"r3"},{"summary":"r4"},{"text":""}])"))),
                        ChatEvent::data(chunk::text("x")), ChatEvent::data(chunk::finish("stop")),
                        ChatEvent::done()}),
       {"reasoning:r1", "reasoning:r2", "reasoning:r3", "reasoning:r4", "text:x", "completed:-"}},
      {"one call over four chunks",
       ChatAnswer::sse({ChatEvent::data(chunk::call(0, "c1", "find", "")),
                        ChatEvent::data(chunk::call(0, "", "", "{\"q")),
                        ChatEvent::data(chunk::call(0, "", "", "uery\":\"x\"")),
                        ChatEvent::data(chunk::call(0, "", "", "}")),
                        ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()}),
       {"fragment:find", "fragment:", "fragment:", "fragment:",
        "call:c1|find|{\"query\":\"x\"}", "completed:-"}},
      {"two calls merged by index",
       ChatAnswer::sse({ChatEvent::data(chunk::call(0, "a", "find", "{\"q\":")),
                        ChatEvent::data(chunk::call(1, "b", "play", "{")),
                        ChatEvent::data(chunk::call(0, "", "", "1}")),
                        ChatEvent::data(chunk::call(1, "", "", "}")),
                        ChatEvent::data(chunk::finish("tool_calls")),
                        ChatEvent::data(chunk::usage(7)), ChatEvent::done()}),
       {"fragment:find", "fragment:play", "fragment:", "fragment:", "call:a|find|{\"q\":1}",
        "call:b|play|{}", "completed:7"}},
  };
  for (const auto& c : cases) {
    FakeChatServer server;
    server.enqueue(c.answer);
    auto client = streaming(server);
    const StreamRun run = collect(client);
    EXPECT_EQ(run.failure, QString()) << c.name;
    EXPECT_EQ(run.events, c.events) << c.name;
  }

  FakeChatServer server;
  // The same kinds of output in one JSON body: the client must turn it into the events a stream
  // would give, fragments included, so callers need not know which mode is in use.
  server.enqueue(ChatAnswer::json(chunk::completion(
      "Playing", OrderedJson::parse(R"([{"id":"a","name":"find","arguments":"{}"},
                                         {"id":"b","name":"play","arguments":"{\"x\":1}"}])"),
      "tool_calls", 30, "thinking")));
  auto client = oneShot(server);
  const StreamRun run = collect(client);
  EXPECT_EQ(run.failure, QString());
  // Within one answer the order is reasoning, fragments, text, then the finished calls and the
  // completion, although the text and the calls sit in the same message.
  EXPECT_EQ(run.events,
            QStringList({"reasoning:thinking", "fragment:find", "fragment:play", "text:Playing",
                         "call:a|find|{}", "call:b|play|{\"x\":1}", "completed:30"}));
}

// Maps each way a request can go wrong to its failure code, and checks that events delivered
// before the failure are kept.
TEST(ChatModelClient, ClassifiesEveryFailure) {
  const OrderedJson call = chunk::call(0, "c", "find", "{}");
  struct Case {
    const char* name;
    // Queued in order; their number is also the number of requests expected, so a row with one
    // answer proves that the client did not retry.
    QList<ChatAnswer> answers;
    bool streamed;
    const char* failure;
    QStringList events;
  };
  // The mode matters in some rows. A streamed 429 fails after one request, while a one-shot one is
  // sent four times, the first try plus rateRetries = 3. An error object gives
  // providerRequestFailed inside a stream but protocolMismatch as a one-shot body with status 200.
  // Calls that end under "stop" show their fragment but never a finished call.
  const Case cases[] = {
      {"400", {ChatAnswer::error(400)}, true, "protocolMismatch", {}},
      {"404", {ChatAnswer::error(404)}, false, "protocolMismatch", {}},
      {"422", {ChatAnswer::error(422)}, true, "protocolMismatch", {}},
      {"401", {ChatAnswer::error(401)}, true, "authenticationFailed", {}},
      {"403", {ChatAnswer::error(403)}, false, "permissionDenied", {}},
      {"429 streamed", {ChatAnswer::error(429, "{}", "0")}, true, "rateLimited", {}},
      {"409", {ChatAnswer::error(409)}, true, "providerUnavailable", {}},
      {"500", {ChatAnswer::error(500)}, false, "providerUnavailable", {}},
      {"error event",
       {ChatAnswer::sse({ChatEvent::data(chunk::text("a")),
                         ChatEvent::raw("event: error\ndata: {\"message\":\"down\"}\n\n")})},
       true, "providerRequestFailed", {"text:a"}},
      {"error object in the stream",
       {ChatAnswer::sse({ChatEvent::data(OrderedJson::parse(R"({"error":{"message":"x"}})"))})},
       true, "providerRequestFailed", {}},
      {"error object with status 200",
       {ChatAnswer::json(OrderedJson::parse(R"({"error":{"message":"x"}})"))}, false,
       "protocolMismatch", {}},
      {"garbled chunk",
       {ChatAnswer::sse({ChatEvent::data(chunk::text("a")), ChatEvent::raw("data: {\"cho\n\n")})},
       true, "protocolMismatch", {"text:a"}},
      {"garbled body", {ChatAnswer::error(200, "not json")}, false, "protocolMismatch", {}},
      {"calls under stop",
       {ChatAnswer::sse({ChatEvent::data(call), ChatEvent::data(chunk::finish("stop")),
                         ChatEvent::done()})},
       true, "incompleteToolCall", {"fragment:find"}},
      {"length",
       {ChatAnswer::sse({ChatEvent::data(chunk::text("a")), ChatEvent::data(chunk::finish("length")),
                         ChatEvent::done()})},
       true, "incompleteResponse", {"text:a"}},
      {"length without text",
       {ChatAnswer::json(chunk::completion("", nullptr, "length"))}, false, "incompleteResponse",
       {}},
      {"clean end without finish",
       {ChatAnswer::sse({ChatEvent::data(chunk::text("a")), ChatEvent::done()})}, true,
       "incompleteResponse", {"text:a"}},
      {"no chunk", {ChatAnswer::sse({ChatEvent::done()})}, true, "emptyResponse", {}},
      {"cut inside a chunk",
       {ChatAnswer::sse({ChatEvent::data(chunk::text("a")), ChatEvent::cutInside(chunk::text("b"))})},
       true, "providerRequestFailed", {"text:a"}},
      {"four 429 one-shot",
       {ChatAnswer::error(429, "{}", "0"), ChatAnswer::error(429, "{}", "0"),
        ChatAnswer::error(429, "{}", "0"), ChatAnswer::error(429, "{}", "0")},
       false, "rateLimited", {}},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps leftover answers and request counts from reaching the next
    // one.
    FakeChatServer server;
    for (const auto& a : c.answers) server.enqueue(a);
    auto client = c.streamed ? streaming(server) : oneShot(server);
    const StreamRun run = collect(client);
    EXPECT_EQ(run.failure, QString::fromLatin1(c.failure)) << c.name;
    EXPECT_EQ(run.events, c.events) << c.name;
    EXPECT_EQ(server.requests().size(), c.answers.size()) << c.name;
  }

  // No server is started for this port, so the connection itself fails and no HTTP status exists
  // to classify.
  ChatModelClient refused(QStringLiteral("k"),
                          QStringLiteral("http://127.0.0.1:%1/v1").arg(test::freeLoopbackPort()),
                          QStringLiteral("m"), 512, true);
  EXPECT_EQ(collect(refused).failure, QStringLiteral("providerRequestFailed"));
}

// The retry happens inside a single infer: the caller sees only the events of the second answer
// and no sign of the 429.
TEST(ChatModelClient, OneShotRetriesARateLimitAfterRetryAfter) {
  FakeChatServer server;
  server.enqueue(ChatAnswer::error(429, "{}", "1"));
  server.enqueue(ChatAnswer::json(chunk::completion("ok", nullptr, "stop", 3)));
  auto client = oneShot(server);
  QElapsedTimer waited;
  waited.start();
  const StreamRun run = collect(client);
  EXPECT_EQ(run.failure, QString());
  EXPECT_EQ(run.events, QStringList({"text:ok", "completed:3"}));
  EXPECT_EQ(server.requests().size(), 2);
  // The server's Retry-After of 1 s, not the 10 ms backoff (timers may fire a little early).
  EXPECT_GE(waited.elapsed(), 900);
}

// Text and tool-call arguments count against one shared limit. 32000 units of text plus 31998 of
// arguments leave room for two more: "yy" lands on 64000 exactly and passes, "yyy" makes 64001 and
// fails.
TEST(ChatModelClient, OutputLimitStopsAtTheChunkThatPassesIt) {
  const std::string half(32000, 'x');
  for (bool over : {false, true}) {
    FakeChatServer server;
    server.enqueue(ChatAnswer::sse(
        {ChatEvent::data(chunk::text(half)),
         ChatEvent::data(chunk::call(0, "c", "find", std::string(32000 - 2, 'y'))),
         ChatEvent::data(chunk::call(0, "", "", over ? "yyy" : "yy")),
         ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()}));
    auto client = streaming(server);
    const StreamRun run = collect(client);
    if (over) {
      EXPECT_EQ(run.failure, QStringLiteral("outputLimit"));
      // The chunk that crosses the limit is not delivered, not even in part.
      EXPECT_EQ(run.events.size(), 2);  // the text and the first fragment
    } else {
      EXPECT_EQ(run.failure, QString());
      EXPECT_EQ(run.events.last(), QStringLiteral("completed:-"));
    }
  }
}

TEST(ChatModelClient, NothingIsSentBeforeThePullAndDroppingTheStreamClosesTheConnection) {
  FakeChatServer server;
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("first")), ChatEvent::stall()}));
  auto client = streaming(server);
  ModelMessage user = msg("user", "hi");
  // Held by pointer so that the test can destroy the stream halfway through an answer.
  auto stream = std::make_unique<ModelStream>(client.infer({{user}, {}}));
  // Gives the event loop a turn, so a request started too early would have a chance to show up.
  QCoreApplication::processEvents();
  EXPECT_TRUE(server.requests().isEmpty());
  const auto first = test::run(stream->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), QStringLiteral("text:first"));
  // The connection must still be open here, or the close seen after the reset would prove nothing
  // about dropping the stream.
  EXPECT_EQ(server.clientClosed(), 0);
  stream.reset();
  EXPECT_TRUE(server.waitForClientClosed(1));

  // A cancel from outside ends a pull that waits for a stalled stream.
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("first")), ChatEvent::stall()}));
  auto cancel = std::make_shared<StreamCancel>();
  ModelStream stalled(client.infer({{user}, {}, cancel}));
  ASSERT_TRUE(test::run(stalled.next()));
  // Fires from the event loop while the second pull is waiting, since the stalled server sends
  // nothing after the first chunk.
  QTimer::singleShot(50, [cancel] { cancel->cancel(); });
  EXPECT_THROW(test::run(stalled.next()), ModelFailure);
  // The count runs on from the first stream's close, hence 2.
  EXPECT_TRUE(server.waitForClientClosed(2));
}

TEST(ChatModelClient, AStopEndsTheWaitForARateLimitAtOnce) {
  // A Retry-After of 100 s, then the backoff of its own after a 429 without one.
  for (const QByteArray& retryAfter : {QByteArray("100"), QByteArray()}) {
    SCOPED_TRACE(retryAfter.toStdString());
    FakeChatServer server;
    server.enqueue(ChatAnswer::error(429, "{}", retryAfter));
    // Built from the defaults because quickLimits() would retry after 10 ms, before the stop
    // arrives. maxRetryAfter stays at 120 s, so the 100 s Retry-After is not shortened.
    ChatClientLimits limits;
    limits.firstBackoff = std::chrono::milliseconds(100'000);
    ChatModelClient client(QStringLiteral("k"), server.endpoint(), QStringLiteral("m"), 512,
                           false, limits);
    auto cancel = std::make_shared<StreamCancel>();
    ModelStream stream(client.infer({{msg("user", "hi")}, {}, cancel}));
    QElapsedTimer stopped;
    // The stop is timed from the arrival of the request; the 200 ms let the 429 reach the client,
    // so the cancel falls into the wait and not into the request itself.
    QObject::connect(&server, &FakeChatServer::received, [&] {
      QTimer::singleShot(200, [&] {
        stopped.start();
        cancel->cancel();
      });
    });
    QString code;
    try {
      test::run(stream.next());
    } catch (const ModelFailure& f) {
      code = f.code();
    }
    EXPECT_EQ(code, QStringLiteral("cancelled"));
    // An unstarted timer means the pull ended before the cancel, and the elapsed time below would
    // have no meaning.
    ASSERT_TRUE(stopped.isValid());
    EXPECT_LT(stopped.elapsed(), 100);
    // A second request would mean that the stop cut the wait short but let the retry go ahead.
    EXPECT_EQ(server.requests().size(), 1);
  }
}

// A peer that never ends an event: the request fails once the event passes its limit, the
// connection is closed, and what was buffered stays within that limit whatever was sent.
TEST(ChatModelClient, AnEventWithoutEndFailsAtItsLimitAndClosesTheConnection) {
  test::HostileScript server("hostile_assistant", {"endless-event"});
  ASSERT_NE(server.port(), 0) << server.errors().toStdString();
  const QString endpoint = QStringLiteral("http://127.0.0.1:%1/v1").arg(server.port());
  // Baseline for the memory check at the end, taken before the client receives anything.
  const qint64 before = test::residentBytes();
  ChatClientLimits limits;
  ChatModelClient client(QStringLiteral("k"), endpoint, QStringLiteral("m"), 512, true, limits);
  EXPECT_EQ(collect(client).failure, QStringLiteral("protocolMismatch"));
  const std::optional<QByteArray> closed = server.line("CLOSED ");
  ASSERT_TRUE(closed);
  // Skips the 7 characters of "CLOSED " to read the number after it. It must exceed eventBytes,
  // 1048576 by default, so the client gave up because of the limit and not earlier.
  EXPECT_GT(closed->mid(7).toLongLong(), limits.eventBytes);
  // The settings' connection test reads through the same client, with its own idle limit.
  QElapsedTimer probing;
  probing.start();
  QString code;
  try {
    // The idle limit of 30 s is far above the 10 s allowed below, so a pass shows that the event
    // limit ended the probe and not the idle timer.
    test::run(ModelProbe::replies(client, std::chrono::milliseconds(30'000)));
  } catch (const ModelFailure& f) {
    code = f.code();
  }
  EXPECT_EQ(code, QStringLiteral("protocolMismatch"));
  EXPECT_LT(probing.elapsed(), 10'000);
  // The probe opened a connection of its own, which must be closed as well.
  ASSERT_TRUE(server.line("CLOSED "));
  // Sanitizers add memory of their own, so the resident size says nothing about the client's
  // buffers in such a build.
  if (test::sanitizedBuild()) return;
  // Peak growth over both requests must stay under 32 MiB.
  EXPECT_LT(test::peakResidentBytes() - before, qint64(32) << 20);
}

// A tool-call name past its limit is cut, marked, instead of kept whole.
TEST(ChatModelClient, ToolCallNamesAreCutWithAMark) {
  FakeChatServer server;
  const std::string longName(100'000, 'n');
  // The second chunk repeats the long name for the same call, to check that a name already cut
  // does not grow again.
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::call(0, "c1", longName, "{}")),
                                  ChatEvent::data(chunk::call(0, "", longName, "")),
                                  ChatEvent::data(chunk::finish("tool_calls")),
                                  ChatEvent::done()}));
  auto client = streaming(server);
  const StreamRun run = collect(client);
  EXPECT_EQ(run.failure, QString());
  // The mark comes on top of the 256 units kept, not out of them.
  const QString cut = QString(256, QLatin1Char('n')) + QString::fromUtf16(kCutMark);
  ASSERT_EQ(run.events.size(), 4);
  EXPECT_EQ(run.events[0], "fragment:" + cut);
  // Still one cut and one mark after the second piece of the name, and the arguments are untouched
  // by the cut.
  EXPECT_EQ(run.events[2], "call:c1|" + cut + "|{}");
}

TEST(ChatModelClient, StoredArgumentsReadAsAnObjectOrEmpty) {
  EXPECT_EQ(ChatModelClient::arguments(QStringLiteral("{\"a\":1}")), OrderedJson({{"a", 1}}));
  // Covers empty text, valid JSON that is not an object, and broken JSON; each gives an empty
  // object and none throws.
  for (const char* other : {"", "[1]", "{bad", "3"})
    EXPECT_EQ(ChatModelClient::arguments(QString::fromLatin1(other)), OrderedJson::object());
}

}  // namespace
}  // namespace cdl::assistant
