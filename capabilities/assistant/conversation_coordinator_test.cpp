/*
 * Runs whole assistant turns against a local chat server with queued answers, then checks the turn
 * in memory, the requests the server received and the rows in the library database. The fixture
 * owns the library, server and tool registry; make() builds a store, gateway and coordinator on
 * top of them, so a test can reload the same data or change the limits. Answers are queued before
 * the send that consumes them. Tool handlers and the model resolver are free functions, so their
 * state sits at namespace scope and the fixture resets it for each test.
 */
#include "capabilities/assistant/conversation_coordinator.h"

#include <gtest/gtest.h>

#include <QCoroTimer>

#include "core/assistant/json_size.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/hostile_script.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using test::ChatAnswer;
using test::ChatEvent;
namespace chunk = test::chat_chunk;

// The handlers capture nothing, so the tests count runs here. The fixture constructor zeroes both
// counters; a test that loops over several cases has to reset them itself between cases.
int coordinatorFinds = 0;
int coordinatorWrites = 0;

// Ignores its arguments and returns {"n":1}, which shows up as the data field of the stored tool
// message. The counter tells a call that ran from one that was only requested.
QCoro::Task<OrderedJson> coordinatorFindHandler(OrderedJson, ToolExecution) {
  ++coordinatorFinds;
  OrderedJson result = {{"n", 1}};
  co_return result;
}

QCoro::Task<OrderedJson> coordinatorWriteHandler(OrderedJson, ToolExecution) {
  ++coordinatorWrites;
  OrderedJson result = {{"ok", true}};
  co_return result;
}

// Fails every write after the first `allowed` ones, as a closed writer would.
class FailingWriter : public LibraryWriter {
 public:
  explicit FailingWriter(LibraryWriter& inner) : inner_(inner) {}
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool transaction) override {
    // The post-decrement lets exactly `allowed` writes through: with 2, the calls see 2 and 1 and
    // pass, the third sees 0 and throws. The count then goes negative, so later writes fail too.
    // Since this is a coroutine, the exception reaches the caller when it awaits the task.
    if (allowed-- <= 0) throw LibraryStateError(QStringLiteral("The library is closing"));
    QCoro::Task<std::any> writing = inner_.writeAny(std::move(fn), transaction);
    std::any value = co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    co_return value;
  }

  // High enough that the writer is transparent at first. Tests lower it after make(), so that any
  // write done while the store opens is not taken from the count being tested.
  int allowed = 1000;

 private:
  // Not owned: the wrapped writer must outlive this one. The tests pass the fixture service's
  // writer.
  LibraryWriter& inner_;
};

// One complete streamed answer: the text, a "stop" finish, the token usage if given, then the end
// marker. Without `tokens` no usage event is sent at all, which is different from reporting zero.
ChatAnswer textAnswer(const std::string& text, std::optional<qint64> tokens = std::nullopt) {
  QList<ChatEvent> events{ChatEvent::data(chunk::text(text)), ChatEvent::data(chunk::finish("stop"))};
  if (tokens) events.push_back(ChatEvent::data(chunk::usage(*tokens)));
  events.push_back(ChatEvent::done());
  return ChatAnswer::sse(events);
}

ChatAnswer callAnswer(const QList<std::pair<std::string, std::string>>& calls,
                      std::optional<qint64> tokens = std::nullopt) {
  QList<ChatEvent> events;
  int index = 0;
  // Every call gets its own index, counted from 0, next to its id, so two calls in one answer stay
  // separate. The arguments are an empty JSON object.
  for (const auto& [id, name] : calls) events.push_back(ChatEvent::data(chunk::call(index++, id, name, "{}")));
  events.push_back(ChatEvent::data(chunk::finish("tool_calls")));
  if (tokens) events.push_back(ChatEvent::data(chunk::usage(*tokens)));
  events.push_back(ChatEvent::done());
  return ChatAnswer::sse(events);
}

// Each run of the resolver reads this pointer afresh, so a test can replace the model by assigning
// here before it sends.
std::shared_ptr<TextModelCapability> coordinatorModel;
QCoro::Task<std::shared_ptr<TextModelCapability>> resolveTestModel() {
  // The copy gives the caller its own share of the model, which stays alive even if the global
  // pointer is reset.
  std::shared_ptr<TextModelCapability> model = coordinatorModel;
  co_return model;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // Opens a fresh library in the temporary directory and registers two tools: "find" with default
  // options, and "delete_all", which writes and has to be confirmed. "find" goes in first; a test
  // below expects it at index 0 of the request's tools.
  CoordinatorTest() {
    coordinatorFinds = coordinatorWrites = 0;
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    service = test::run(LibraryService::open(options));
    registry.add(RegisteredTool(QStringLiteral("find"), QStringLiteral("Finds."), {}, coordinatorFindHandler));
    ToolOptions confirmed;
    confirmed.readOnly = false;
    confirmed.confirmation = true;
    registry.add(RegisteredTool(QStringLiteral("delete_all"), QStringLiteral("Deletes."), {},
                                coordinatorWriteHandler, confirmed));
    coordinatorModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), server.endpoint(),
                                                     QStringLiteral("m"), 512, true);
  }
  // Without the reset the model would carry over into the next test. The body runs before the
  // members are destroyed, so this reference to the client is dropped while the server is still
  // up.
  ~CoordinatorTest() override { coordinatorModel.reset(); }

  // Can be called more than once in a test. Each call opens a new store over the same library, so
  // the new coordinator sees the rows saved earlier. It also replaces the previous objects, so
  // references obtained from an earlier make() or last() must not be used afterwards. A null
  // writer selects the service's own.
  ConversationCoordinator& make(CoordinatorLimits limits = {}, LibraryWriter* writer = nullptr) {
    store = test::run(AssistantStore::open(service->repository().library(),
                                           service->repository().configuration(),
                                           writer ? *writer : service->writer(), secure));
    gateway = std::make_unique<ToolGateway>(*store, registry);
    coordinator = std::make_unique<ConversationCoordinator>(
        [](const QString& tool, const OrderedJson&) { return std::optional<QString>("Run " + tool); },
        [] { return OrderedJson{{"page", "home"}}; }, *gateway, registry, resolveTestModel, *store,
        [this](const QString& name, const OrderedJson& properties) {
          // Keeps each analytics event for the assertions, and the time of the latest one, by
          // which the stop test measures how fast a turn ends.
          events.push_back({name, properties});
          lastEventAt = std::chrono::steady_clock::now();
        },
        limits);
    return *coordinator;
  }
  // Needs at least one turn. The list holds shared pointers, so the reference stays valid when
  // further turns are appended.
  const ConversationTurn& last() { return *coordinator->turns().last(); }
  // Counts from the first request of the test, not of the current coordinator: the server and its
  // request list survive make().
  OrderedJson request(int i) { return server.requests().at(i).json(); }

  // Members are destroyed in reverse order: coordinator, gateway and store go before the registry,
  // server, secure storage and service they use, and the directory goes last. Keep new members in
  // that order of dependence.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<LibraryService> service;
  platform::MemorySecureStorage secure;
  test::FakeChatServer server;
  ToolRegistry registry;
  std::unique_ptr<AssistantStore> store;
  std::unique_ptr<ToolGateway> gateway;
  std::unique_ptr<ConversationCoordinator> coordinator;
  QList<std::pair<QString, OrderedJson>> events;
  std::chrono::steady_clock::time_point lastEventAt;
};

TEST_F(CoordinatorTest, ACallAndItsResultAreStoredUnderTheirStepIds) {
  server.enqueue(callAnswer({{"c1", "find"}}, 10));
  server.enqueue(textAnswer("Found one.", 5));
  auto& c = make();
  // No stored configuration: the platform model, which needs the build's key.
  EXPECT_EQ(c.configured(), !AssistantConfig::platformKey().isEmpty());
  test::run(c.send(QStringLiteral("  find it  "), true));
  const auto& turn = last();
  EXPECT_EQ(turn.status, QStringLiteral("completed"));
  // The usage of both steps adds up: 10 for the call and 5 for the answer.
  EXPECT_EQ(turn.tokens, 15);
  // The user's text, the response holding the call, the tool's result and the final response. The
  // steps are numbered from 0, and the result's id extends that of the response that asked for it.
  ASSERT_EQ(turn.messages.size(), 4);
  EXPECT_EQ(turn.messages[0].text, QStringLiteral("find it"));
  EXPECT_EQ(turn.messages[1].id, turn.id + ":response:0");
  EXPECT_EQ(turn.messages[2].id, turn.id + ":response:0:tool:c1");
  EXPECT_EQ(turn.messages[2].text,
            QStringLiteral(R"({"call_id":"c1","status":"success","data":{"n":1},"retryable":false})"));
  EXPECT_EQ(turn.messages[3].id, turn.id + ":response:1");
  EXPECT_EQ(coordinatorFinds, 1);
  EXPECT_FALSE(c.activeTurn());
  ASSERT_EQ(events.size(), 1);
  EXPECT_EQ(events[0].first, QStringLiteral("ai_task_completed"));
  EXPECT_EQ(events[0].second["task_type"], "agent");
  EXPECT_EQ(events[0].second["status"], "success");
  // The system prompt carries the page snapshot; the second request the tool message.
  EXPECT_TRUE(request(0)["messages"][0]["content"].get<std::string>().ends_with(R"({"page":"home"})"));
  // Index 3 follows the system prompt, the user's text and the assistant message with the call.
  EXPECT_EQ(request(1)["messages"][3]["tool_call_id"], "c1");
  EXPECT_EQ(request(0)["tools"][0]["function"]["name"], "find");
  // The stored row reads back the same.
  test::run(store->flush());
  const auto rows = store->turns();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(AssistantStore::readTurn(rows[0])->messages, turn.messages);

  // The next turn sends this one as history.
  server.enqueue(textAnswer("Again."));
  test::run(c.send(QStringLiteral("and again"), true));
  EXPECT_EQ(request(2)["messages"][1]["content"], "find it");
}

// The input limit is inclusive: 8001 characters throw before a turn exists, 8000 go through. Input
// that is only white space ends quietly and adds no turn.
TEST_F(CoordinatorTest, InputLimitsAndSaveFailures) {
  auto& c = make();
  EXPECT_THROW(test::run(c.send(QString(8001, QLatin1Char('x')), true)), ModelFailure);
  test::run(c.send(QStringLiteral(" \n "), true));
  EXPECT_TRUE(c.turns().isEmpty());
  server.enqueue(textAnswer("ok"));
  test::run(c.send(QString(8000, QLatin1Char('x')), false));
  EXPECT_EQ(last().status, QStringLiteral("completed"));
  EXPECT_FALSE(request(0).contains("tools"));

  // A writer that fails: the first save withdraws the turn and fails send.
  FailingWriter closed(service->writer());
  auto& failing = make({}, &closed);
  closed.allowed = 0;
  // The second coordinator works on the same library and may start with loaded turns, so the count
  // is compared with its own starting value rather than with zero.
  const int before = int(failing.turns().size());
  EXPECT_THROW(test::run(failing.send(QStringLiteral("hi"), false)), LibraryStateError);
  EXPECT_EQ(failing.turns().size(), before);
  EXPECT_FALSE(failing.activeTurn());
}

// Once the first save has succeeded, a later save failure no longer makes send throw: it
// completes, and the turn carries the error even though the model's answer was fine.
TEST_F(CoordinatorTest, AFailedFinalSaveIsRecorded) {
  FailingWriter late(service->writer());
  auto& c = make({}, &late);
  server.enqueue(textAnswer("ok"));
  late.allowed = 2;  // the first save and the step's save; the final one fails
  test::run(c.send(QStringLiteral("hi"), false));
  EXPECT_EQ(last().error, QStringLiteral("historySaveFailed"));
  EXPECT_EQ(last().status, QStringLiteral("failed"));
}

// Each row queues its answers, runs one turn under its own limits and names the expected status
// and error; a null error means that none is recorded. The assertions print the row's name, as all
// rows share one test body.
TEST_F(CoordinatorTest, EndsTurnsAsTheirEdgeCasesSay) {
  struct Case {
    const char* name;
    QList<ChatAnswer> answers;
    CoordinatorLimits limits;
    const char* status;
    const char* error;
  };
  // The first answer asks for 2 calls and the second for 3. As 2 + 3 = 5 exceeds 4, the second
  // batch is refused whole, instead of running the two calls that would still fit; hence the later
  // check for exactly 2 finds.
  CoordinatorLimits fourCalls;
  fourCalls.maxToolCalls = 4;
  CoordinatorLimits tokens;
  tokens.tokenBudget = 1000;
  // The limit covers the whole step: events that keep arriving do not extend it, which is what the
  // steady stream checks.
  CoordinatorLimits quickStep;
  quickStep.stepTimeout = std::chrono::milliseconds(300);
  // The step limit keeps its default of 120 seconds here, so on a stalled stream the turn's limit
  // is reached first.
  CoordinatorLimits quickTurn;
  quickTurn.turnTimeout = std::chrono::milliseconds(300);
  QList<ChatEvent> steady;
  for (int i = 0; i < 20; ++i) steady.push_back(ChatEvent::data(chunk::text("x"), 50));
  // The same markup is sent bare and inside a fence. Bare, it earns one correction and fails the
  // turn when repeated; fenced, it counts as ordinary text.
  const std::string markup = "<tool_calls>\n<INVOKE name=\"find\">";
  const Case cases[] = {
      {"printed call twice", {textAnswer(markup), textAnswer(markup)}, {}, "failed", "textToolCall"},
      {"printed call in a fence", {textAnswer("```\n" + markup + "\n```")}, {}, "completed", nullptr},
      {"no completion",
       {ChatAnswer::sse({ChatEvent::data(chunk::text("partial")), ChatEvent::done()})}, {}, "failed",
       "incompleteResponse"},
      {"calls past the budget",
       {callAnswer({{"a", "find"}, {"b", "find"}}), callAnswer({{"c", "find"}, {"d", "find"}, {"e", "find"}})},
       fourCalls, "failed", "toolBudget"},
      {"token budget", {callAnswer({{"a", "find"}}, 900), textAnswer("final", 500)}, tokens, "completed",
       nullptr},
      {"steady events", {ChatAnswer::sse(steady)}, quickStep, "failed", "requestTimeout"},
      {"turn time", {ChatAnswer::sse({ChatEvent::stall()})}, quickTurn, "failed", "turnTimeout"},
  };
  for (const auto& c : cases) {
    // The fixture constructor runs once for the whole table, so the count has to start over for
    // each row.
    coordinatorFinds = 0;
    // Requests of earlier rows stay in the server's list. With this offset, `sent` is the row's
    // first request and `sent + 1` its second.
    const int sent = int(server.requests().size());
    for (const auto& a : c.answers) server.enqueue(a);
    auto& coordinator = make(c.limits);
    test::run(coordinator.send(QStringLiteral("go"), true));
    const auto& turn = last();
    EXPECT_EQ(turn.status, QString::fromLatin1(c.status)) << c.name;
    EXPECT_EQ(turn.error, c.error ? std::optional<QString>(QString::fromLatin1(c.error)) : std::nullopt)
        << c.name;
    if (QLatin1String(c.name) == QLatin1String("printed call twice")) {
      const auto second = request(sent + 1)["messages"];
      EXPECT_EQ(second[second.size() - 1]["content"], ConversationCoordinator::kCorrectionNote.toStdString());
    }
    if (QLatin1String(c.name) == QLatin1String("no completion")) {
      EXPECT_EQ(turn.messages.last().text, QStringLiteral("partial"));
    }
    if (QLatin1String(c.name) == QLatin1String("calls past the budget")) {
      EXPECT_EQ(coordinatorFinds, 2);
    }
    if (QLatin1String(c.name) == QLatin1String("token budget")) {
      // 900 of 1000 reached 0.9 of the budget: the next step offers no tools and notes the budget.
      const auto final = request(sent + 1);
      EXPECT_FALSE(final.contains("tools"));
      EXPECT_EQ(final["messages"][final["messages"].size() - 1]["content"],
                ConversationCoordinator::kBudgetNote.toStdString());
      EXPECT_EQ(turn.tokens, 1400);  // above the budget, yet a final answer without calls
    }
  }
}

// Takes the vector by value, so the coroutine frame owns the events and the generator does not
// depend on the model's own list while it is being read.
QCoro::AsyncGenerator<ModelDelta> scriptedEvents(std::vector<ModelDelta> events) {
  for (const auto& event : events) {
    ModelDelta next = event;
    co_yield next;
  }
}

// A model that answers with fixed events: the chat client merges fragments of one id, so
// repeated ids only come from other models.
class ScriptedModel : public TextModelCapability {
 public:
  // Ignores the request and replays the same events from the start on every call.
  QCoro::AsyncGenerator<ModelDelta> infer(ModelInferenceRequest) override {
    return scriptedEvents(events);
  }
  std::vector<ModelDelta> events;
};

TEST_F(CoordinatorTest, RepeatedCallIdsFailBeforeAnyCallRuns) {
  auto scripted = std::make_shared<ScriptedModel>();
  const ModelToolCall call{QStringLiteral("a"), QStringLiteral("find"), QStringLiteral("{}")};
  // Both entries are valid calls on their own; only the shared id "a" is wrong. The zero count
  // below shows that the ids are checked before the first call runs, not as each one is reached.
  scripted->events = {ModelToolDelta{call}, ModelToolDelta{call}, ModelCompleted{}};
  coordinatorModel = scripted;
  auto& c = make();
  test::run(c.send(QStringLiteral("go"), true));
  EXPECT_EQ(last().error, QStringLiteral("invalidCallIds"));
  EXPECT_EQ(coordinatorFinds, 0);
}

TEST_F(CoordinatorTest, ConfirmationsWaitForTheRightAnswer) {
  server.enqueue(callAnswer({{"w1", "delete_all"}}));
  server.enqueue(textAnswer("Deleted."));
  auto& c = make();
  // The task is kept instead of run to its end, because the turn cannot finish before decide() is
  // called. Waiting below keeps the event loop going meanwhile.
  auto sending = c.send(QStringLiteral("delete everything"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  const QString executionId = c.pendingConfirmation()->executionId;
  // The execution id is built from the turn id, the step number and the call id, so an answer can
  // be matched to this one call.
  EXPECT_TRUE(executionId.endsWith(QStringLiteral(":response:0:execution:w1")));
  EXPECT_EQ(c.pendingConfirmation()->detail, QStringLiteral("Run delete_all"));
  EXPECT_EQ(c.activeTurn()->status, QStringLiteral("waiting"));
  // An answer that names another confirmation must leave the pending one untouched. Processing
  // events afterwards gives a wrongly accepted answer the chance to take effect before the check.
  c.decide(true, QStringLiteral("another"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(c.pendingConfirmation());
  c.decide(true, executionId);
  test::run(std::move(sending));
  EXPECT_EQ(coordinatorWrites, 1);
  EXPECT_EQ(last().status, QStringLiteral("completed"));

  // Stopped while waiting: cancelled, nothing left pending, the write never ran.
  server.enqueue(callAnswer({{"w2", "delete_all"}}));
  auto stopped = c.send(QStringLiteral("delete again"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  c.stop();
  test::run(std::move(stopped));
  EXPECT_EQ(last().status, QStringLiteral("cancelled"));
  EXPECT_EQ(last().error, QStringLiteral("cancelled"));
  EXPECT_FALSE(c.pendingConfirmation());
  EXPECT_EQ(coordinatorWrites, 1);
  EXPECT_FALSE(ConversationCoordinator::canRetry(last()));  // it holds a call
}

TEST_F(CoordinatorTest, RetryRepeatsOnlyAToolLessFailedTurn) {
  server.enqueue(ChatAnswer::error(500));
  auto& c = make();
  test::run(c.send(QStringLiteral("hello"), true));
  const QString failedId = last().id;
  EXPECT_EQ(last().error, QStringLiteral("providerUnavailable"));
  ASSERT_TRUE(ConversationCoordinator::canRetry(last()));
  server.enqueue(textAnswer("hi"));
  // Retry adds a second turn and leaves the failed one in place. It sends no tools, although the
  // first attempt allowed them.
  test::run(c.retry(failedId));
  EXPECT_EQ(c.turns().size(), 2);
  EXPECT_EQ(last().status, QStringLiteral("completed"));
  EXPECT_FALSE(request(1).contains("tools"));
  // The failed turn went into the retry's history with the unfinished-turn note.
  const auto history = request(1)["messages"];
  // Index 0 is the system prompt and 1 the failed turn's "hello", so 2 is the note standing in for
  // the answer that never came.
  EXPECT_TRUE(history[2]["content"].get<std::string>().starts_with("[Previous turn ended with status failed"));
}

TEST_F(CoordinatorTest, LoadsAroundUndecodableRowsAndMarksADisposedTurnInterrupted) {
  auto& first = make();
  const QString conversation = store->conversationId();
  // Writes the rows directly, under the conversation id the first store reported, so the next
  // make() loads them as existing history. One holds broken JSON, the other a message without an
  // id.
  test::run(service->write([conversation](LibraryWriteScope& scope) {
    scope.database().execute(
        "INSERT INTO assistant_turns (id,status,messages,created,conversation_id) VALUES "
        "('bad','completed','{not json',1,?),('good','completed',?,2,?)",
        conversation,
        QStringLiteral(R"([{"role":"user","text":"kept"}])"), conversation);
  }));
  (void)first;
  auto& c = make();
  ASSERT_EQ(c.turns().size(), 1);
  EXPECT_EQ(c.turns()[0]->id, QStringLiteral("good"));
  // Waits for the store's outstanding saves, as the queries below read the database directly.
  test::run(store->flush());
  EXPECT_EQ(service->repository().library().queryText("SELECT messages FROM assistant_turns WHERE id='bad'"),
            QStringLiteral("{not json"));  // never saved again
  // The message without an id got one, stored with the load's save.
  EXPECT_TRUE(service->repository()
                  .library()
                  .queryText("SELECT messages FROM assistant_turns WHERE id='good'")
                  ->contains(QStringLiteral("\"id\"")));

  // Disposed mid-turn: the row reads "interrupted", the loop ends without saving again.
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("thinking")), ChatEvent::stall()}));
  int notifications = 0;
  QObject::connect(&c, &ConversationCoordinator::changed, [&] { ++notifications; });
  auto sending = c.send(QStringLiteral("long task"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.activeTurn() && !c.activeTurn()->partialText.isEmpty(); }, 10000));
  const QString id = c.activeTurn()->id;
  c.dispose();
  // Lets the loop finish before the flush. If it still saved its own ending, the row would read
  // "cancelled" instead of "interrupted".
  test::run(std::move(sending));
  test::run(store->flush());
  EXPECT_EQ(service->repository().library().queryText("SELECT status FROM assistant_turns WHERE id=?", id),
            QStringLiteral("interrupted"));
  // Memory and database differ on purpose here: the turn object ends as "cancelled" while its row
  // says "interrupted".
  EXPECT_EQ(last().status, QStringLiteral("cancelled"));
  EXPECT_GT(notifications, 0);
}

TEST_F(CoordinatorTest, StreamedTextNotifiesCoalesced) {
  QList<ChatEvent> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(ChatEvent::data(chunk::text("w")));
  // The stall keeps the turn active after the last chunk, so the full partial text can be seen
  // until stop() is called.
  burst.push_back(ChatEvent::stall());
  server.enqueue(ChatAnswer::sse(burst));
  auto& c = make();
  int streamed = 0;
  QString lastSeen;
  QObject::connect(&c, &ConversationCoordinator::changed, [&] {
    // Counts only notifications that carry streamed text; those for the start and end of the turn
    // would blur the coalescing check.
    if (c.activeTurn() && !c.activeTurn()->partialText.isEmpty()) {
      ++streamed;
      lastSeen = c.activeTurn()->partialText;
    }
  });
  auto sending = c.send(QStringLiteral("talk"), true);
  ASSERT_TRUE(test::waitUntil([&] { return lastSeen.size() == 50; }, 10000));
  c.stop();
  test::run(std::move(sending));
  EXPECT_GE(streamed, 1);
  EXPECT_LT(streamed, 10);  // 50 chunks in a burst, one notification per 40 ms
  EXPECT_EQ(last().messages.last().text, QString(50, QLatin1Char('w')));  // the partial answer kept
}

QCoro::Task<OrderedJson> slowWriteHandler(OrderedJson, ToolExecution) {
  QCoro::Task<> sleeping = QCoro::sleepFor(std::chrono::milliseconds(200));
  co_await std::move(sleeping);
  // Counted only after the sleep, so a zero means that the write has not finished, even if the
  // handler has already been entered.
  ++coordinatorWrites;
  OrderedJson result = {{"ok", true}};
  co_return result;
}

TEST_F(CoordinatorTest, AStopLeavesARunningWriteToFinishAndBeRecorded) {
  ToolOptions write;
  write.readOnly = false;
  registry.add(RegisteredTool(QStringLiteral("slow_write"), QStringLiteral("Writes slowly."), {},
                              slowWriteHandler, write));
  server.enqueue(callAnswer({{"w", "slow_write"}}));
  auto& c = make();
  auto sending = c.send(QStringLiteral("write"), true);
  // A set toolName shows that the call is under way, so the stop arrives during the write and not
  // before it.
  ASSERT_TRUE(test::waitUntil([&] { return c.activeTurn() && c.activeTurn()->toolName; }, 10000));
  const QString turnId = c.activeTurn()->id;
  c.stop();
  test::run(std::move(sending));
  EXPECT_EQ(last().status, QStringLiteral("cancelled"));
  // The turn ends without waiting for the 200 ms write. The checks below then wait for the write
  // itself and for its successful result in the operations table.
  EXPECT_EQ(coordinatorWrites, 0);
  EXPECT_TRUE(test::waitUntil([&] { return coordinatorWrites == 1; }, 10000));
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return service->repository().library().queryInt(
                   "SELECT COUNT(*) FROM assistant_operations WHERE result LIKE '%\"success\"%'") == 1;
      },
      10000));
}

TEST_F(CoordinatorTest, AStopDuringARateLimitWaitEndsTheTurnAtOnce) {
  server.enqueue(ChatAnswer::error(429, "{}", "100"));
  coordinatorModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), server.endpoint(),
                                                       QStringLiteral("m"), 512, false);
  auto& c = make();
  std::chrono::steady_clock::time_point stoppedAt;
  // Stops 200 ms after the server has received the request, which leaves time for the 429 to
  // arrive and the wait to begin. With the coordinator as context object, neither callback runs
  // once it is destroyed.
  QObject::connect(&server, &test::FakeChatServer::received, &c, [&] {
    QTimer::singleShot(200, &c, [&] {
      stoppedAt = std::chrono::steady_clock::now();
      c.stop();
    });
  });
  test::run(c.send(QStringLiteral("hello"), true));
  EXPECT_EQ(last().status, QStringLiteral("cancelled"));
  EXPECT_EQ(last().error, QStringLiteral("cancelled"));
  ASSERT_EQ(events.size(), 1);
  EXPECT_EQ(events[0].second["status"], "cancelled");
  // The turn's end is announced (before its last save) within 100 ms of the stop.
  EXPECT_LT(lastEventAt - stoppedAt, std::chrono::milliseconds(100));
  // The stop ends the wait for good: no second attempt is sent.
  EXPECT_EQ(server.requests().size(), 1);
}

// A model that reasons for ever: what the turn keeps of it is cut at its limit, marked, and the
// step ends at its time limit.
TEST_F(CoordinatorTest, EndlessReasoningIsCutAndTheStepTimesOut) {
  test::HostileScript hostile("hostile_assistant", {"endless-reasoning"});
  ASSERT_NE(hostile.port(), 0) << hostile.errors().toStdString();
  coordinatorModel = std::make_shared<ChatModelClient>(
      QStringLiteral("k"), QStringLiteral("http://127.0.0.1:%1/v1").arg(hostile.port()),
      QStringLiteral("m"), 512, true);
  CoordinatorLimits limits;
  // Has to be long enough for more than 32000 characters of reasoning to arrive, or nothing would
  // be cut, yet short enough to end the endless stream quickly.
  limits.stepTimeout = std::chrono::milliseconds(1500);
  auto& c = make(limits);
  test::run(c.send(QStringLiteral("think"), true));
  const ConversationTurn& turn = last();
  EXPECT_EQ(turn.error, QStringLiteral("requestTimeout"));
  // The user's text and the unfinished response: what was received before the timeout is kept
  // although the step failed.
  ASSERT_EQ(turn.messages.size(), 2);
  const QString& reasoning = turn.messages[1].reasoning;
  // The mark comes on top of the limit: 32000 characters are kept and the mark's length is added.
  // The start of the reasoning survives and its tail is dropped.
  EXPECT_EQ(reasoning.size(), limits.maxReasoning + QString::fromUtf16(kCutMark).size());
  EXPECT_TRUE(reasoning.endsWith(QString::fromUtf16(kCutMark)));
  EXPECT_TRUE(reasoning.startsWith(QStringLiteral("thinking thinking")));
  ASSERT_TRUE(hostile.line("CLOSED "));
  // The stored row holds no more than that.
  EXPECT_LT(service->repository().library().queryInt(
                    "SELECT MAX(LENGTH(messages)) FROM assistant_turns")
                .value_or(0),
            40'000);
}

}  // namespace
}  // namespace cdl::assistant
