/*
 * Wires a conversation coordinator to an opened library in a temporary folder, a real assistant
 * store and a scripted chat server, so that tests can play whole conversations. The `chat_script`
 * helpers build the server's answers as event streams, which reach the coordinator through the
 * model client that `chatFixtureResolve` hands out. The model and the gate of the slow tool are
 * process-wide statics, because the plain functions that read them have no access to the fixture;
 * each fixture replaces them on construction. Teardown opens the gate and ends the running turn
 * before anything the turn uses is destroyed.
 */
#pragma once

// A real conversation coordinator over a library, its assistant store and the fake chat server,
// for the chat screens' tests (features and above). Header only.

#include <gtest/gtest.h>

#include <QPromise>

#include "capabilities/assistant/conversation_coordinator.h"
#include "core/async/await_future.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/test_support.h"

namespace cdl::test {

namespace chat_script {

inline ChatAnswer text(const std::string& text) {
  // The whole text travels in one chunk, followed by the finish reason and the end marker that
  // close a normal answer.
  return ChatAnswer::sse({ChatEvent::data(chat_chunk::text(text)),
                          ChatEvent::data(chat_chunk::finish("stop")), ChatEvent::done()});
}

// The answer in pieces of `size` characters, one every `delayMs`.
inline ChatAnswer streamed(const std::string& text, int size, int delayMs,
                           const std::string& reasoning = {}) {
  QList<ChatEvent> events;
  if (!reasoning.empty())
    events << ChatEvent::data(chat_chunk::reasoning("reasoning_content", reasoning), delayMs);
  // Cuts by position: "Hello world" with size 4 goes out as "Hell", "o wo" and "rld". `size` must
  // be positive, as 0 would never advance. It counts bytes of the std::string, so a character of
  // several UTF-8 bytes can be split across two events.
  for (size_t at = 0; at < text.size(); at += size)
    events << ChatEvent::data(chat_chunk::text(text.substr(at, size)), delayMs);
  events << ChatEvent::data(chat_chunk::finish("stop")) << ChatEvent::done();
  return ChatAnswer::sse(events);
}

// Tool calls {id, name} with empty arguments, after an optional reasoning.
inline ChatAnswer calls(const QList<std::pair<std::string, std::string>>& calls,
                        const std::string& reasoning = {}) {
  QList<ChatEvent> events;
  if (!reasoning.empty())
    events << ChatEvent::data(chat_chunk::reasoning("reasoning_content", reasoning));
  // Numbers the calls from 0 within the answer, so that each one is a separate call and not a
  // further piece of the one before.
  int index = 0;
  for (const auto& [id, name] : calls)
    events << ChatEvent::data(chat_chunk::call(index++, id, name, "{}"));
  // The finish reason is "tool_calls" and not "stop": the answer ends in order to have tools run.
  events << ChatEvent::data(chat_chunk::finish("tool_calls")) << ChatEvent::done();
  return ChatAnswer::sse(events);
}

// An answer that never ends (until the turn is stopped).
inline ChatAnswer stalled(const std::string& first = "Thinking") {
  // Sends no finish reason and no end marker, so the turn stays active until the test or the
  // fixture's destructor stops it.
  return ChatAnswer::sse({ChatEvent::data(chat_chunk::text(first)), ChatEvent::stall()});
}

}  // namespace chat_script

// Opens once per test; the tool "slow" waits until `slowGate` opens.
inline std::shared_ptr<QPromise<void>>& chatSlowGate() {
  // Returned by reference so that the fixture can put a new promise here for each test; a finished
  // one cannot be closed again.
  static std::shared_ptr<QPromise<void>> gate;
  return gate;
}

inline QCoro::Task<OrderedJson> chatFindTool(OrderedJson, assistant::ToolExecution) {
  // The same result whatever the arguments. The fixture also registers this function as
  // "delete_all", so confirming that tool deletes nothing.
  OrderedJson result = {{"media", OrderedJson::array({{{"title", "Film A"}}})}};
  co_return result;
}

inline QCoro::Task<OrderedJson> chatSlowTool(OrderedJson, assistant::ToolExecution) {
  // A copy of the pointer held in the coroutine keeps this promise alive while the tool is
  // suspended, even if the static is given another one. With no gate set the tool answers at once.
  std::shared_ptr<QPromise<void>> gate = chatSlowGate();
  if (gate) {
    FutureSettled settled(gate->future());
    co_await settled;
  }
  OrderedJson result = {{"ok", true}};
  co_return result;
}

inline std::shared_ptr<assistant::TextModelCapability>& chatFixtureModel() {
  // Set by the fixture's constructor and released by its destructor, so the client does not live
  // on past the server it points to.
  static std::shared_ptr<assistant::TextModelCapability> model;
  return model;
}

inline QCoro::Task<std::shared_ptr<assistant::TextModelCapability>> chatFixtureResolve() {
  std::shared_ptr<assistant::TextModelCapability> model = chatFixtureModel();
  co_return model;
}

class AiChatFixture : public ::testing::Test {
 protected:
  AiChatFixture() {
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    service = run(LibraryService::open(options));
    using assistant::RegisteredTool;
    registry.add(
        RegisteredTool(QStringLiteral("find"), QStringLiteral("Finds."), {}, chatFindTool));
    registry.add(
        RegisteredTool(QStringLiteral("slow"), QStringLiteral("Waits."), {}, chatSlowTool));
    // Marks "delete_all" as a tool that changes things and needs the user's consent; the two tools
    // above keep the default options.
    assistant::ToolOptions confirmed;
    confirmed.readOnly = false;
    confirmed.confirmation = true;
    registry.add(RegisteredTool(QStringLiteral("delete_all"), QStringLiteral("Deletes."), {},
                                chatFindTool, confirmed));
    chatFixtureModel() = std::make_shared<assistant::ChatModelClient>(
        QStringLiteral("k"), server.endpoint(), QStringLiteral("m"), 512, true);
    chatSlowGate() = std::make_shared<QPromise<void>>();
    // Started so that its future counts as running: "slow" then waits until `finish` is called on
    // the promise.
    chatSlowGate()->start();
    store = run(assistant::AssistantStore::open(service->repository().library(),
                                                service->repository().configuration(),
                                                service->writer(), secure));
    // Needs the open store, and comes before the coordinator is built so that the coordinator
    // finds a configured model from the beginning.
    configure();
    gateway = std::make_unique<assistant::ToolGateway>(*store, registry);
    coordinator = std::make_unique<assistant::ConversationCoordinator>(
        [](const QString& tool, const OrderedJson&) {
          // The text that describes a call, for example "Run delete_all", which tests can look for
          // on the screen.
          return std::optional<QString>("Run " + tool);
        },
        [] {
          return OrderedJson{{"page", "plugins"}};
        },
        *gateway, registry, chatFixtureResolve, *store, [](const QString&, const OrderedJson&) {});
  }
  ~AiChatFixture() override {
    // Opened first, because a turn waiting in "slow" may not be able to end while the gate is
    // closed. A test may have opened it already, hence the check.
    if (!chatSlowGate()->future().isFinished()) chatSlowGate()->finish();
    if (coordinator) {
      coordinator->stop();
      // Stopping need not end the turn at once, so this waits up to 10 seconds before `dispose`.
      waitUntil([this] { return !coordinator->activeTurn(); }, 10000);
      coordinator->dispose();
    }
    // Follows the end of the turn, so that what it left to write is stored while the library and
    // its folder still exist.
    if (store) run(store->flush());
    coordinator.reset();
    chatFixtureModel().reset();
  }

  // A stored turn of the active conversation, as a finished exchange leaves it.
  void storeTurn(const QString& id, const QString& status, QList<assistant::ModelMessage> messages,
                 std::optional<QString> error = std::nullopt) {
    // `run` returns when the save is complete, so a test can call `reload` right after to make the
    // coordinator show the turn.
    run(store->saveTurn(id, status, std::move(messages), std::move(error), std::nullopt));
  }
  static assistant::ModelMessage message(const QString& id, const QString& role,
                                         const QString& text,
                                         QList<assistant::ModelToolCall> calls = {},
                                         QString reasoning = {}) {
    assistant::ModelMessage m;
    m.id = id;
    m.role = role;
    m.text = text;
    m.calls = std::move(calls);
    m.reasoning = std::move(reasoning);
    return m;
  }
  static assistant::ModelMessage result(const QString& id, const QString& callId,
                                        const QString& text) {
    assistant::ModelMessage m = message(id, QStringLiteral("tool"), text);
    // Ties the result to the call it answers: use the id given to the ModelToolCall in the message
    // before it.
    m.callId = callId;
    return m;
  }
  // Reloads the active conversation's turns from the store.
  void reload() { coordinator->selectConversation(store->conversationId()); }
  // A model of the user's own with its key: configured (the test builds have no platform key).
  void configure() {
    assistant::AssistantConfig config;
    config.usePlatform = false;
    config.endpoint = server.endpoint();
    config.model = QStringLiteral("m");
    run(store->saveConfig(config, QStringLiteral("k")));
  }
  // A model configuration of the user's own without a key: not configured.
  void unconfigure() {
    assistant::AssistantConfig config;
    config.usePlatform = false;
    config.endpoint = QStringLiteral("https://model.example.com/v1");
    config.model = QStringLiteral("m");
    // The constructor has already run `configure` with a key, so that entry is removed before the
    // settings are saved without one.
    run(secure.remove(
        ServerEnvironment::secureKey(QString::fromLatin1(assistant::AssistantStore::kKeyEntry))));
    run(store->saveConfig(config, QString()));
  }

  // Members are destroyed from the bottom up: coordinator, gateway and store go before the
  // registry, server, secure storage, library service and folder they were built on. A new member
  // that uses others belongs below them.
  QTemporaryDir dir = makeTempDir();
  std::unique_ptr<LibraryService> service;
  platform::MemorySecureStorage secure;
  FakeChatServer server;
  assistant::ToolRegistry registry;
  std::unique_ptr<assistant::AssistantStore> store;
  std::unique_ptr<assistant::ToolGateway> gateway;
  std::unique_ptr<assistant::ConversationCoordinator> coordinator;
};

}  // namespace cdl::test
