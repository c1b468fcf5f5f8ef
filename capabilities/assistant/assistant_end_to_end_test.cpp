// A real coordinator, store and confirming write tool in a child process against the fake chat
// server: the approved write runs once and its turn reads back after the child has gone; a child
// killed mid-turn leaves a row that the next start reads "interrupted".
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include "capabilities/assistant/conversation_coordinator.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using test::ChatAnswer;
using test::ChatEvent;
namespace chunk = test::chat_chunk;

// The child appends to this file and the parent reads it under its own dir; both mean the same
// folder because startChild puts dir.path() into CDL_E2E_DIR.
QString endToEndRunsFile() {
  return QProcessEnvironment::systemEnvironment().value(QStringLiteral("CDL_E2E_DIR")) +
         QStringLiteral("/runs.txt");
}

// Appends one line for each execution, so a second run would show as "run\nrun\n" in the parent's
// comparison. The returned count of 3 comes back in the stored tool message.
QCoro::Task<OrderedJson> recordRun(OrderedJson, ToolExecution) {
  QFile file(endToEndRunsFile());
  file.open(QIODevice::Append);
  file.write("run\n");
  file.close();
  OrderedJson result = {{"deleted", 3}};
  co_return result;
}

// Kept outside the test body because the resolver is a plain function with no captures; the test
// fills it before send and empties it at the end.
std::shared_ptr<TextModelCapability> endToEndModel;
QCoro::Task<std::shared_ptr<TextModelCapability>> resolveEndToEndModel() {
  std::shared_ptr<TextModelCapability> model = endToEndModel;
  co_return model;
}

// External change watching is off: the parent opens the directory only after the child has ended,
// so no other process writes to it meanwhile.
std::unique_ptr<LibraryService> openLibrary(const QString& dir) {
  LibraryService::OpenOptions options;
  options.directory = dir;
  options.watchExternalChanges = false;
  return test::run(LibraryService::open(options));
}

// The child's side: one turn, approving the confirmation it asks for.
TEST(AssistantEndToEnd, ChildRunsOneTurn) {
  const auto env = QProcessEnvironment::systemEnvironment();
  // An ordinary run of the whole binary has no CDL_E2E_DIR and skips here; the parent's fixture
  // sets it for the child.
  if (!env.contains(QStringLiteral("CDL_E2E_DIR"))) GTEST_SKIP() << "runs as a child only";
  auto service = openLibrary(env.value(QStringLiteral("CDL_E2E_DIR")));
  platform::MemorySecureStorage secure;
  auto store = test::run(AssistantStore::open(service->repository().library(),
                                              service->repository().configuration(),
                                              service->writer(), secure));
  ToolRegistry registry;
  ToolOptions confirmed;
  // A write tool that demands confirmation, so the turn has to pass through the coordinator's
  // confirm before recordRun is reached.
  confirmed.readOnly = false;
  confirmed.confirmation = true;
  registry.add(RegisteredTool(QStringLiteral("delete_watched"), QStringLiteral("Deletes."), {},
                              recordRun, confirmed));
  ToolGateway gateway(*store, registry);
  endToEndModel = std::make_shared<ChatModelClient>(
      QStringLiteral("k"), env.value(QStringLiteral("CDL_E2E_ENDPOINT")), QStringLiteral("m"), 512,
      true);
  ConversationCoordinator coordinator({}, [] { return OrderedJson::object(); }, gateway, registry,
                                      resolveEndToEndModel, *store, {});
  // The signal fires inside confirm before it starts to wait, so the approval may come first; the
  // promise keeps it. Later signals while the same request is pending do nothing, as decide
  // ignores an answered one.
  QObject::connect(&coordinator, &ConversationCoordinator::changed, [&] {
    if (coordinator.pendingConfirmation()) coordinator.decide(true);
  });
  // Returns after the turn's final save; the flush then covers the saves that the coordinator
  // started without awaiting them.
  test::run(coordinator.send(QStringLiteral("delete what I watched"), true));
  test::run(store->flush());
  endToEndModel.reset();
  EXPECT_EQ(coordinator.turns().last()->status, QStringLiteral("completed"));
}

// Runs this same test binary a second time as the child process, with the fake server and the
// temporary directory owned by the parent so that both outlast the child.
class AssistantEndToEndTest : public ::testing::Test {
 protected:
  void startChild() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CDL_E2E_DIR"), dir.path());
    env.insert(QStringLiteral("CDL_E2E_ENDPOINT"), server.endpoint());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter picks the one test that plays the child's part, which keeps the child from
    // starting children of its own.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AssistantEndToEnd.ChildRunsOneTurn")});
    ASSERT_TRUE(child.waitForStarted(30000));
  }
  bool childEnded(int timeoutMs) {
    return test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, timeoutMs);
  }

  // Members are destroyed in reverse order, so the child process goes first, while its server and
  // its directory still exist.
  QTemporaryDir dir = test::makeTempDir();
  test::FakeChatServer server;
  QProcess child;
};

TEST_F(AssistantEndToEndTest, AnApprovedWriteRunsOnceAndItsTurnSurvivesTheProcess) {
  // The turn makes two model requests: the first is answered with the tool call w1, the second,
  // sent with the tool's result, with the closing text.
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::call(0, "w1", "delete_watched", "{}")),
                                  ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()}));
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("Deleted 3.")),
                                  ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}));
  startChild();
  ASSERT_TRUE(childEnded(120000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  QFile runs(dir.path() + QStringLiteral("/runs.txt"));
  ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
  EXPECT_EQ(runs.readAll(), "run\n");

  auto service = openLibrary(dir.path());
  platform::MemorySecureStorage secure;
  auto store = test::run(AssistantStore::open(service->repository().library(),
                                              service->repository().configuration(),
                                              service->writer(), secure));
  const auto rows = store->turns();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].status, QStringLiteral("completed"));
  const auto turn = AssistantStore::readTurn(rows[0]);
  ASSERT_TRUE(turn);
  // The four messages are the user's text, the reply holding call w1, the tool result and the
  // final reply, so index 2 is the tool result.
  ASSERT_EQ(turn->messages.size(), 4);
  EXPECT_EQ(turn->messages[2].text,
            QStringLiteral(R"({"call_id":"w1","status":"success","data":{"deleted":3},"retryable":false})"));
}

TEST_F(AssistantEndToEndTest, AChildKilledMidTurnLeavesAnInterruptedTurn) {
  // The stall leaves the answer without an end, so the turn is still running when the child is
  // killed.
  server.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("Working")), ChatEvent::stall()}));
  startChild();
  ASSERT_TRUE(server.waitForRequests(1, 120000));
  // The first save has landed before the request went out.
  child.kill();
  ASSERT_TRUE(childEnded(30000));
  auto service = openLibrary(dir.path());
  platform::MemorySecureStorage secure;
  auto store = test::run(AssistantStore::open(service->repository().library(),
                                              service->repository().configuration(),
                                              service->writer(), secure));
  const auto rows = store->turns();
  ASSERT_EQ(rows.size(), 1);
  // A killed process gets no chance to run dispose, and the child had saved "running"; the status
  // seen here therefore comes from reopening the store.
  EXPECT_EQ(rows[0].status, QStringLiteral("interrupted"));
}

}  // namespace
}  // namespace cdl::assistant
