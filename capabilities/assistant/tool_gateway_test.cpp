/*
 * Drives the gateway against a real store in a temporary directory, with small tools whose
 * handlers count their runs in one global log. The fixture registers a tool for each behaviour
 * under test, such as writing, hanging, confirming or being unavailable, and the tests compare
 * results with the counts to show whether a handler really ran. Writes are remembered per turn, so
 * the tests use a new turn id wherever a call must not be taken for a repeat. The last test
 * exercises `TaskWait` by itself, with a task map, listener and reader made of local variables.
 */
#include "capabilities/assistant/tool_gateway.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include "core/assistant/json_size.h"
#include "core/async/await_future.h"
#include "data/assistant/assistant_store.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

// What the test tools saw; reset by the fixture.
struct ToolLog {
  // Counts the starts of `writeHandler` and `neverEnds` alike.
  int writes = 0;
  int reads = 0;
  std::shared_ptr<QPromise<void>> gate;  // set: writes wait for it
  // Length of the whole JSON answer of `readHandler`, not of its text; must be at least 8, or the
  // subtraction there goes negative and wraps to a huge size.
  qsizetype resultLength = 10;
};
// Global because the handlers are plain functions with no object to hold state.
ToolLog gatewayLog;

QCoro::Task<OrderedJson> writeHandler(OrderedJson arguments, ToolExecution) {
  // Counted before the gate, so a run that is still held up already shows.
  ++gatewayLog.writes;
  // The local copy keeps the promise alive while the handler is suspended, even if the test resets
  // the log's own pointer.
  if (auto gate = gatewayLog.gate) {
    QFuture<void> open = gate->future();
    FutureSettled opened(open);
    co_await opened;
  }
  OrderedJson result = {{"written", arguments}};
  co_return result;
}

QCoro::Task<OrderedJson> readHandler(OrderedJson, ToolExecution) {
  ++gatewayLog.reads;
  // {"t":"…"} is 8 characters around the text.
  OrderedJson result = {{"t", std::string(size_t(gatewayLog.resultLength - 8), 'r')}};
  co_return result;
}

// Ends only after the gateway's time limit, or a stale call, turns `active()` false. Its answer
// then comes after the race is settled and is dropped, so "late" must not show up in a result.
QCoro::Task<OrderedJson> neverEnds(OrderedJson, ToolExecution execution) {
  ++gatewayLog.writes;
  while (execution.active()) {
    QCoro::Task<> sleeping = QCoro::sleepFor(std::chrono::milliseconds(5));
    co_await std::move(sleeping);
  }
  OrderedJson late = {{"late", true}};
  co_return late;
}

QCoro::Task<bool> approve(QString, OrderedJson) { co_return true; }
QCoro::Task<bool> decline(QString, OrderedJson) { co_return false; }

// Overrides just the revision; the tests rely on the inherited decision to allow their tools.
class RevisionPolicy : public ToolPolicy {
 public:
  qint64 registryRevision() const override { return revision; }
  qint64 revision = 0;
};
std::shared_ptr<RevisionPolicy> gatewayPolicy;

// Stands for a policy change while the question is open: the revision `execute` saved is 0 and the
// one it finds after the yes is 1.
QCoro::Task<bool> approveAfterARevision(QString, OrderedJson) {
  ++gatewayPolicy->revision;
  co_return true;
}

class ToolGatewayTest : public ::testing::Test {
 protected:
  ToolGatewayTest() {
    // The log and the policy outlive a single test, so both are renewed before each one.
    gatewayLog = {};
    gatewayPolicy = std::make_shared<RevisionPolicy>();
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    service = test::run(LibraryService::open(options));
    store = test::run(AssistantStore::open(service->repository().library(),
                                           service->repository().configuration(),
                                           service->writer(), secure));
    ToolOptions write;
    write.readOnly = false;
    registry.add(RegisteredTool(QStringLiteral("save"), QStringLiteral("Saves."),
                                {{QStringLiteral("a"), ToolField::integer()},
                                 {QStringLiteral("b"), ToolField::integer()}},
                                writeHandler, write));
    registry.add(RegisteredTool(QStringLiteral("read"), QStringLiteral("Reads."), {}, readHandler));
    ToolOptions slow = write;
    // Short enough for a quick test and long enough for `neverEnds` to poll its flag several times
    // at 5 ms.
    slow.timeout = std::chrono::milliseconds(50);
    registry.add(RegisteredTool(QStringLiteral("slow"), QStringLiteral("Hangs."), {}, neverEnds, slow));
    ToolOptions confirmed = write;
    confirmed.confirmation = true;
    registry.add(RegisteredTool(QStringLiteral("delete_all"), QStringLiteral("Deletes."), {},
                                writeHandler, confirmed));
    ToolOptions refusing = confirmed;
    // Refuses a = 1 and lets other values pass; a missing "a" counts as 0 and passes too.
    refusing.precheck = [](const OrderedJson& arguments) -> std::optional<QString> {
      if (arguments.value("a", 0) == 1) return QStringLiteral("sourceNotWritable");
      return std::nullopt;
    };
    registry.add(RegisteredTool(QStringLiteral("save_here"), QStringLiteral("Saves here."),
                                {{QStringLiteral("a"), ToolField::integer()}}, writeHandler,
                                refusing));
    ToolOptions off;
    off.available = [] { return false; };
    registry.add(RegisteredTool(QStringLiteral("off"), QStringLiteral("Off."), {}, readHandler, off));
    registry.setPolicy(gatewayPolicy);
    gateway = std::make_unique<ToolGateway>(*store, registry);
  }

  // Returns the task without running the event loop, so a test can have two calls open at once.
  // The progress function is left empty.
  QCoro::Task<ToolResult> call(const QString& turn, const QString& id, const QString& name,
                               const QString& arguments, ToolConfirm confirm = approve) {
    return gateway->invoke([] { return true; }, offered, {id, name, arguments}, confirm, {}, turn);
  }
  // Waits for the call to end, for tests that take one call after another.
  ToolResult run(const QString& turn, const QString& id, const QString& name,
                 const QString& arguments = QStringLiteral("{}"), ToolConfirm confirm = approve) {
    return test::run(call(turn, id, name, arguments, confirm));
  }

  // Members go in reverse order: the gateway, which holds references to the registry and the
  // store, is destroyed before them, and the directory last of all.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<LibraryService> service;
  platform::MemorySecureStorage secure;
  std::unique_ptr<AssistantStore> store;
  ToolRegistry registry;
  std::unique_ptr<ToolGateway> gateway;
  // Lists each registered tool; a test that needs one not offered removes it for a moment.
  QSet<QString> offered{QStringLiteral("save"), QStringLiteral("read"),
                        QStringLiteral("slow"), QStringLiteral("delete_all"),
                        QStringLiteral("off"),  QStringLiteral("save_here")};
};

TEST_F(ToolGatewayTest, ARepeatedWriteRunsOnceUntilAnotherWriteOrTurn) {
  gatewayLog.gate = std::make_shared<QPromise<void>>();
  gatewayLog.gate->start();
  auto first = call(QStringLiteral("t1"), QStringLiteral("c1"), QStringLiteral("save"),
                    QStringLiteral(R"({"a":1,"b":2})"));
  // The same arguments in another key order, which must give the same key. The first run is still
  // held at the gate, so this call joins it.
  auto second = call(QStringLiteral("t1"), QStringLiteral("c2"), QStringLiteral("save"),
                     QStringLiteral(R"({"b":2,"a":1})"));
  // Opens the gate from the event loop, after both calls are already waiting.
  QTimer::singleShot(20, [gate = gatewayLog.gate] { gate->finish(); });
  const ToolResult one = test::run(std::move(first));
  const ToolResult two = test::run(std::move(second));
  // Later writes in this test have to run through without a gate.
  gatewayLog.gate.reset();
  EXPECT_EQ(gatewayLog.writes, 1);
  // One shared run, yet each answer bears the id of the call that asked for it.
  EXPECT_EQ(one.callId, QStringLiteral("c1"));
  EXPECT_EQ(two.callId, QStringLiteral("c2"));
  EXPECT_EQ(two.status, QStringLiteral("success"));
  EXPECT_EQ(two.data, one.data);
  // After the run it answers from the record, under the asking call.
  EXPECT_EQ(run(QStringLiteral("t1"), QStringLiteral("c3"), QStringLiteral("save"),
                QStringLiteral(R"({"a":1,"b":2})")).callId,
            QStringLiteral("c3"));
  EXPECT_EQ(gatewayLog.writes, 1);
  test::run(store->flush());
  // Built from the swapped order to show that the stored key does not depend on it. The 0 in
  // "t1:0:" is the number of the turn's first write.
  const QString key = ToolGateway::idempotencyKey(QStringLiteral("save"),
                                                  OrderedJson::parse(R"({"b":2,"a":1})"));
  EXPECT_EQ(store->previous(QStringLiteral("t1:0:") + key, QStringLiteral("x"))->status,
            QStringLiteral("success"));

  // Another write in between: the same call runs again; so it does in another turn.
  run(QStringLiteral("t1"), QStringLiteral("c4"), QStringLiteral("save"), QStringLiteral(R"({"a":5})"));
  run(QStringLiteral("t1"), QStringLiteral("c5"), QStringLiteral("save"),
      QStringLiteral(R"({"a":1,"b":2})"));
  // The writes of t1 are now a=1,b=2 as number 0, a=5 as number 1 and a=1,b=2 again as number 2:
  // three keys, three runs.
  EXPECT_EQ(gatewayLog.writes, 3);
  run(QStringLiteral("t2"), QStringLiteral("c6"), QStringLiteral("save"),
      QStringLiteral(R"({"a":1,"b":2})"));
  EXPECT_EQ(gatewayLog.writes, 4);

  // Read-only tools run every time and leave no record.
  run(QStringLiteral("t1"), QStringLiteral("r1"), QStringLiteral("read"));
  run(QStringLiteral("t1"), QStringLiteral("r2"), QStringLiteral("read"));
  EXPECT_EQ(gatewayLog.reads, 2);
  test::run(store->flush());
  // Four rows: numbers 0, 1 and 2 of t1 and number 0 of t2. The two reads added none.
  EXPECT_EQ(service->repository().library().queryInt("SELECT COUNT(*) FROM assistant_operations"),
            4);
}

TEST_F(ToolGatewayTest, ATimedOutWriteAndItsRepeatAreOfUnknownOutcome) {
  // The limit of 50 ms passes while the handler is still polling.
  const ToolResult timedOut = run(QStringLiteral("t"), QStringLiteral("c1"), QStringLiteral("slow"));
  EXPECT_EQ(compactJson(timedOut.toJson()),
            R"({"call_id":"c1","status":"failed","data":{},"error_code":"executionUnknown","retryable":false})");
  // Answered from the gateway's memory of unknown outcomes, without starting the handler; the
  // count of 1 below proves it.
  const ToolResult repeated = run(QStringLiteral("t"), QStringLiteral("c2"), QStringLiteral("slow"));
  EXPECT_EQ(repeated.errorCode, QStringLiteral("executionUnknown"));
  EXPECT_EQ(repeated.callId, QStringLiteral("c2"));
  EXPECT_EQ(gatewayLog.writes, 1);
  gateway->finishTurn(QStringLiteral("t"));
}

TEST_F(ToolGatewayTest, ChecksCallsAndCapsResults) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* code;
  };
  // One row for each check in the order `invoke` makes them: the name, the availability, then the
  // arguments. "{" is broken JSON, "[]" is valid JSON but no object, and "x" is text where an
  // integer belongs.
  const Case cases[] = {
      {"missing", "{}", "unknownTool"},
      {"off", "{}", "unavailable"},
      {"save", "{", "invalidJson"},
      {"save", "[]", "invalidArguments"},
      {"save", R"({"a":"x"})", "invalidArguments"},
  };
  // The rows can share a turn and a call id because each is refused before any write is noted for
  // the turn.
  for (const auto& c : cases) {
    const ToolResult r = run(QStringLiteral("t"), QStringLiteral("c"), QString::fromLatin1(c.name),
                             QString::fromLatin1(c.arguments));
    EXPECT_EQ(r.status, QStringLiteral("failed")) << c.name;
    EXPECT_EQ(r.errorCode, QString::fromLatin1(c.code)) << c.name;
  }
  offered.remove(QStringLiteral("read"));
  EXPECT_EQ(run(QStringLiteral("t"), QStringLiteral("c"), QStringLiteral("read")).errorCode,
            QStringLiteral("unknownTool"));  // registered but not offered
  offered.insert(QStringLiteral("read"));

  // The two lengths lie on either side of the cap. Repeating the call within one turn is fine
  // here, since read-only calls are not merged.
  gatewayLog.resultLength = 24000;
  EXPECT_EQ(run(QStringLiteral("t"), QStringLiteral("c"), QStringLiteral("read")).status,
            QStringLiteral("success"));
  gatewayLog.resultLength = 24001;
  EXPECT_EQ(run(QStringLiteral("t"), QStringLiteral("c"), QStringLiteral("read")).errorCode,
            QStringLiteral("resultTooLarge"));

  // Calls the gateway directly, as the fixture's helper passes a check that is always true. A
  // stale call ends before the tool is looked up.
  const ToolResult stale = test::run(gateway->invoke([] { return false; }, offered,
                                                    {QStringLiteral("c"), QStringLiteral("read"), QStringLiteral("{}")},
                                                    approve, {}, QStringLiteral("t")));
  EXPECT_EQ(compactJson(stale.toJson()), R"({"call_id":"c","status":"cancelled","data":{},"retryable":false})");
}

TEST_F(ToolGatewayTest, ConfirmationsGuardTheRun) {
  // Each part uses its own turn. In the same turn the second `delete_all` would be a repeat and
  // get the declined result back without a question.
  const ToolResult declined =
      run(QStringLiteral("t"), QStringLiteral("c1"), QStringLiteral("delete_all"), QStringLiteral("{}"), decline);
  EXPECT_EQ(declined.status, QStringLiteral("cancelled"));
  // The user's no is not an error, so there is no code.
  EXPECT_FALSE(declined.errorCode);
  EXPECT_EQ(gatewayLog.writes, 0);

  // The answer is yes, but it was given under a revision that no longer holds, so the handler must
  // not start.
  const ToolResult changed = run(QStringLiteral("u"), QStringLiteral("c2"), QStringLiteral("delete_all"),
                                 QStringLiteral("{}"), approveAfterARevision);
  EXPECT_EQ(changed.errorCode, QStringLiteral("policyChanged"));
  EXPECT_EQ(gatewayLog.writes, 0);

  EXPECT_EQ(run(QStringLiteral("v"), QStringLiteral("c3"), QStringLiteral("delete_all")).status,
            QStringLiteral("success"));
  EXPECT_EQ(gatewayLog.writes, 1);
}

TEST_F(ToolGatewayTest, ARefusalThatNoAnswerChangesComesBeforeTheQuestion) {
  int asked = 0;
  ToolConfirm counting = [&asked](QString, OrderedJson) -> QCoro::Task<bool> {
    ++asked;
    co_return true;
  };
  // With a = 1 the precheck refuses, so neither the question nor the handler is reached.
  const ToolResult refused =
      run(QStringLiteral("t"), QStringLiteral("c1"), QStringLiteral("save_here"),
          QStringLiteral("{\"a\":1}"), counting);
  EXPECT_EQ(refused.errorCode, QStringLiteral("sourceNotWritable"));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(gatewayLog.writes, 0);
  // With a = 2 the precheck passes and the usual single question follows.
  EXPECT_EQ(run(QStringLiteral("u"), QStringLiteral("c2"), QStringLiteral("save_here"),
                QStringLiteral("{\"a\":2}"), counting)
                .status,
            QStringLiteral("success"));
  EXPECT_EQ(asked, 1);
}

TEST(TaskWaitTest, WaitsBoundedAndMarksAWaitThatEndedEarly) {
  // The null stage is there to show that progress reports leave it out.
  OrderedJson task = {{"id", "job"}, {"status", "running"}, {"progress", 0.5}, {"stage", nullptr}};
  std::function<void(const QString&)> listener;
  bool unsubscribed = false;
  // Keeps the listener so that the test can announce a change itself.
  TaskWait::Subscribe changes = [&](std::function<void(const QString&)> l) {
    listener = std::move(l);
    return std::function<void()>([&] { unsubscribed = true; });
  };
  TaskWait::Read read = [&](const QString& id) {
    return id == QLatin1String("job") ? task : OrderedJson(nullptr);
  };
  QList<OrderedJson> reports;
  // No check for a current call is given, and the waits below rely on the execution then counting
  // as active.
  ToolExecution execution({}, [&](const OrderedJson& p) { reports.push_back(p); });
  const auto ms = std::chrono::milliseconds(1);

  // Zero seconds is a plain look at the task: no wait, hence no mark, but still one report and a
  // proper unsubscribe.
  const OrderedJson now = test::run(TaskWait::until(changes, read, 0, QStringLiteral("job"), execution, ms));
  EXPECT_FALSE(now.contains("wait_timed_out"));
  EXPECT_EQ(compactJson(reports.first()), R"({"status":"running","progress":0.5})");
  EXPECT_TRUE(unsubscribed);

  // 500 "seconds" wait at most 120 of them (here 1 ms each).
  const OrderedJson waited =
      test::run(TaskWait::until(changes, read, 500, QStringLiteral("job"), execution, ms));
  EXPECT_EQ(waited["wait_timed_out"], true);
  EXPECT_EQ(compactJson(waited["waited_seconds"]), "120");
  EXPECT_TRUE(waited["note"].get<std::string>().starts_with("Still running in the background"));

  // A task that ends during the wait answers as it ended; the change wakes the wait.
  QTimer::singleShot(30, [&] {
    // The status is set before the listener is called because the woken wait reads the task again
    // at once.
    task["status"] = "succeeded";
    listener(QStringLiteral("job"));
  });
  // Real seconds here, so the limit is far off and the result has to come from the task's end.
  const OrderedJson finished = test::run(TaskWait::until(changes, read, 100, QStringLiteral("job"),
                                                         execution, std::chrono::seconds(1)));
  EXPECT_EQ(finished["status"], "succeeded");
  EXPECT_FALSE(finished.contains("wait_timed_out"));

  // The reader returns null for this id, which is thrown as notFound before any waiting.
  EXPECT_THROW(test::run(TaskWait::until(changes, read, 1, QStringLiteral("other"), execution, ms)),
               ToolFailure);
}

}  // namespace
}  // namespace cdl::assistant
