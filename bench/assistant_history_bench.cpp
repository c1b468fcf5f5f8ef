// The request of a turn in a conversation of 200 stored turns (a user text, two calls and two
// results of 6000 characters each): from send to the body reaching the chat server, beside one
// dump of all 200 turns' messages. The history is read by pages only up to its budget, so the
// request should cost less than twice that dump and under 30 ms.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "capabilities/assistant/conversation_coordinator.h"
#include "core/assistant/json_size.h"
#include "core/util/ids.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/test_support.h"
#include "bench_stats.h"

namespace {

using namespace cdl;
using namespace cdl::assistant;
using Clock = std::chrono::steady_clock;

// Fills a temporary library with 200 turns, then in 15 rounds times two things: a send through the
// coordinator until the fake server has its request, and the turning of the same turns, kept in
// memory, into one JSON string. The coordinator gets its model through resolveBenchModel, which
// hands out the shared pointer held here, so main sets that pointer before the first send and
// clears it at the end. What is printed are the medians of both series and their quotient; a
// missed goal does not change the exit code.
std::shared_ptr<TextModelCapability> benchModel;
QCoro::Task<std::shared_ptr<TextModelCapability>> resolveBenchModel() {
  std::shared_ptr<TextModelCapability> model = benchModel;
  co_return model;
}

// Builds the five messages of a turn in conversation order: user, assistant with two calls, one
// result per call, closing assistant text. Apart from the user's, the ids set here derive from n:
// turn 7 has the response t7:response:0, the calls a7 and b7, and the results
// t7:response:0:tool:a7 and t7:response:0:tool:b7.
QList<ModelMessage> storedTurn(int n) {
  ModelMessage user;
  user.id = newRowId();
  user.role = QStringLiteral("user");
  user.text = QStringLiteral("Find the films of director %1 and their subtitles").arg(n);
  ModelMessage assistant = ModelMessage::assistant(QStringLiteral("Looking that up."));
  assistant.id = QStringLiteral("t%1:response:0").arg(n);
  assistant.calls = {{QStringLiteral("a%1").arg(n), QStringLiteral("library_search"),
                      QStringLiteral(R"({"query":"director"})")},
                     {QStringLiteral("b%1").arg(n), QStringLiteral("subtitle_list"),
                      QStringLiteral(R"({"media_id":"m1"})")}};
  QList<ModelMessage> out{user, assistant};
  for (const auto& call : assistant.calls) {
    ModelMessage tool;
    tool.id = assistant.id.value() + QStringLiteral(":tool:") + call.id;
    tool.role = QStringLiteral("tool");
    tool.callId = call.id;
    // The 5900 filler characters and the keys around them bring the serialized result close to
    // 6000.
    OrderedJson result = {{"call_id", call.id.toStdString()},
                          {"status", "success"},
                          {"data", {{"text", std::string(5900, 'r')}}},
                          {"retryable", false}};
    tool.text = compactJsonText(result);
    out.push_back(tool);
  }
  out.push_back(ModelMessage::assistant(QStringLiteral("Here they are.")));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir = test::makeTempDir();
  LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.watchExternalChanges = false;
  auto service = test::run(LibraryService::open(options));
  platform::MemorySecureStorage secure;
  auto store = test::run(AssistantStore::open(service->repository().library(),
                                              service->repository().configuration(),
                                              service->writer(), secure));
  std::vector<QList<ModelMessage>> all;
  for (int n = 0; n < 200; ++n) {
    all.push_back(storedTurn(n));
    // The number is padded to three digits, so turn 7 is saved as t007 and the ids sort as text in
    // the order of saving.
    test::run(store->saveTurn(QStringLiteral("t%1").arg(n, 3, 10, QLatin1Char('0')),
                              QStringLiteral("completed"), all.back(), std::nullopt, 100));
  }
  test::FakeChatServer server;
  benchModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), server.endpoint(),
                                                 QStringLiteral("m"), 512, true);
  ToolRegistry registry;
  ToolGateway gateway(*store, registry);
  ConversationCoordinator coordinator({}, [] { return OrderedJson{{"page", "home"}}; }, gateway,
                                      registry, resolveBenchModel, *store, {});
  std::vector<double> requests, dumps;
  for (int round = 0; round < 15; ++round) {
    // Queued ahead of the send, so that the server has an answer ready when the request arrives.
    server.enqueue(test::ChatAnswer::sse({test::ChatEvent::data(test::chat_chunk::text("ok")),
                                    test::ChatEvent::data(test::chat_chunk::finish("stop")),
                                    test::ChatEvent::done()}));
    // Requests of earlier rounds stay counted, so the wait below asks for one more than there are
    // now.
    const int before = int(server.requests().size());
    const auto start = Clock::now();
    auto sending = coordinator.send(QStringLiteral("and the next one?"), false);
    server.waitForRequests(before + 1, 30000);
    requests.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Runs the rest of the turn outside the measured time, so that it has ended before the next
    // round sends.
    test::run(std::move(sending));

    // Building the JSON counts as well as dumping it; freeing both does not, since they go out of
    // scope after the time is taken.
    const auto dumpStart = Clock::now();
    OrderedJson everything = OrderedJson::array();
    for (const auto& turn : all) everything.push_back(messagesToJson(turn));
    const std::string text = everything.dump();
    dumps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - dumpStart).count());
    if (text.empty()) return 1;
  }
  const double request = cdl::bench::median(requests), dump = cdl::bench::median(dumps);
  std::printf("send to request body: %.2f ms (median of %zu)\n", request, requests.size());
  std::printf("one dump of 200 turns: %.2f ms\n", dump);
  std::printf("ratio: %.2f (goal <= 2, and under 30 ms)\n", request / dump);
  // A global would otherwise live past main, longer than the application object and the server
  // whose endpoint the model was given.
  benchModel.reset();
  return 0;
}
