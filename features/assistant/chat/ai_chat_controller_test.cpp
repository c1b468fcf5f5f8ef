// The chat controller on a real coordinator against the fake chat server.
#include "features/assistant/chat/ai_chat_controller.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QSignalSpy>

#include "tests/support/ai_chat_fixture.h"

namespace cdl::assistant {
namespace {

namespace script = test::chat_script;

// A dictation held in one state; records its cancels. Dictation has no real recorder here.
class HeldVoiceInput : public ChatVoiceInput {
 public:
  // Reads the public field, so a test moves the dictation into any state by assigning held;
  // nothing else but cancel changes it.
  VoiceInputState state() const override { return held; }
  std::optional<QString> error() const override { return std::nullopt; }
  QCoro::Task<void> toggle() override { co_return; }
  QCoro::Task<bool> stop() override { co_return false; }
  // Counts every call, even one made while already idle, so a test that expects exactly one cancel
  // also catches a repeated one.
  QCoro::Task<void> cancel() override {
    ++cancels;
    held = VoiceInputState::idle;
    co_return;
  }
  void dispose() override {}
  VoiceInputState held = VoiceInputState::idle;
  int cancels = 0;
};

class AiChatControllerTest : public test::AiChatFixture {
 protected:
  // Builds the controller on the first call and returns the same one afterwards. A test that swaps
  // the coordinator has to do so before that call, because the controller keeps a reference to it.
  AiChatController& controller() {
    if (!controller_) {
      controller_ = std::make_unique<AiChatController>(
          *coordinator, [this](std::function<QString()>, AiChatInput&) {
            auto voice = std::make_unique<HeldVoiceInput>();
            // The controller owns the voice input; this plain pointer lets tests steer it and is
            // valid only while controller_ lives.
            voice_ = voice.get();
            return voice;
          });
    }
    return *controller_;
  }
  void TearDown() override {
    // Null when a test never asked for a controller or has already taken it down itself.
    if (controller_) controller_->dispose();
  }
  std::unique_ptr<AiChatController> controller_;
  HeldVoiceInput* voice_ = nullptr;
};

TEST_F(AiChatControllerTest, SendChecksTheInputBeforeAndThroughTheCoordinator) {
  struct Case {
    const char* name;
    QString text;
    bool refused;  // the coordinator refuses it: the error is set
  };
  const QString limit(8000, QLatin1Char('a'));
  // The last case is 1 + 7999 + 1 = 8001 characters. Trimmed it would be 7999 and pass, so its
  // refusal shows that blanks at the edges count. Blanks alone are dropped quietly, with no error
  // and no notification.
  const Case cases[] = {
      {"blanks", QStringLiteral(" \t\n  "), false},
      {"8001 characters", limit + QLatin1Char('a'), true},
      {"edge blanks count",
       QStringLiteral(" ") + QString(7999, QLatin1Char('a')) + QStringLiteral(" "), true},
  };
  AiChatController& c = controller();
  for (const Case& k : cases) {
    c.input().setText(k.text);
    // Made after setText, so only what send itself causes is counted.
    QSignalSpy notified(&c, &AiChatController::changed);
    test::run(c.send(true));
    // Text that was not sent stays in the input, where it can still be edited.
    EXPECT_EQ(c.input().text(), k.text) << k.name;
    EXPECT_EQ(c.sendError().has_value(), k.refused) << k.name;
    EXPECT_EQ(notified.size(), k.refused ? 1 : 0) << k.name;
    EXPECT_TRUE(coordinator->turns().isEmpty()) << k.name;
  }
  EXPECT_TRUE(server.requests().isEmpty());

  // Cut to 8000 it goes: the input clears at the start and the notice goes.
  server.enqueue(script::text("Here."));
  c.input().setText(limit);
  // A QCoro task starts running when it is called, so the checks below see the state at its first
  // suspension, before the turn has ended.
  QCoro::Task<void> sending = c.send(true);
  EXPECT_TRUE(c.input().text().isEmpty());
  EXPECT_FALSE(c.sendError());
  test::run(std::move(sending));
  ASSERT_EQ(coordinator->turns().size(), 1);
  EXPECT_EQ(coordinator->turns().last()->status, QStringLiteral("completed"));
  EXPECT_EQ(store->draft(), QString());
}

TEST_F(AiChatControllerTest, NothingIsSentDuringATurnOrABusyDictation) {
  AiChatController& c = controller();
  // The stalled reply keeps the first turn active while the second send is tried.
  server.enqueue(script::stalled());
  c.input().setText(QStringLiteral("first"));
  QCoro::Task<void> first = c.send(true);
  ASSERT_TRUE(coordinator->activeTurn());
  ASSERT_TRUE(server.waitForRequests(1));
  c.input().setText(QStringLiteral("second"));
  // Returns at once because nothing is started; had it begun a turn, the text would have been
  // cleared.
  test::run(c.send(true));
  EXPECT_EQ(c.input().text(), QStringLiteral("second"));
  // The first task completes only when its turn has ended, so the stop has to come before the wait
  // for it.
  coordinator->stop();
  test::run(std::move(first));
  EXPECT_EQ(coordinator->turns().size(), 1);

  // No turn is active any more and the input still holds text, so the dictation's state alone
  // holds these sends back.
  for (VoiceInputState busy : {VoiceInputState::starting, VoiceInputState::recording,
                               VoiceInputState::transcribing, VoiceInputState::cancelling}) {
    voice_->held = busy;
    test::run(c.send(true));
    EXPECT_EQ(c.input().text(), QStringLiteral("second")) << int(busy);
  }
  EXPECT_EQ(coordinator->turns().size(), 1);
  EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(AiChatControllerTest, EachConversationKeepsItsDraftAndASwitchCancelsTheDictation) {
  AiChatController& c = controller();
  const QString a = store->conversationId();
  c.input().setText(QStringLiteral("draft A"));
  // One save is read back three ways below: under the home key, under the latest key and as the
  // hand-off.
  c.saveAnchor({QStringLiteral("part-a"), 12.5, false});
  // Gives the switch a running dictation to cancel.
  voice_->held = VoiceInputState::recording;
  c.input().setText(QStringLiteral("draft A"));
  coordinator->newConversation();
  const QString b = store->conversationId();
  ASSERT_NE(a, b);
  EXPECT_EQ(voice_->cancels, 1);
  EXPECT_EQ(c.input().text(), QString());
  // The hand-off was saved for the first conversation, so the new one has none.
  EXPECT_FALSE(c.takeHandoff());
  c.input().setText(QStringLiteral("draft B"));
  coordinator->selectConversation(a);
  EXPECT_EQ(c.input().text(), QStringLiteral("draft A"));
  // A's anchors are untouched by B, and its hand-off is given once.
  EXPECT_EQ(c.anchor(a + ":home"), (AiChatAnchor{QStringLiteral("part-a"), 12.5, false}));
  EXPECT_EQ(c.anchor(a + ":latest"), c.anchor(a + ":home"));
  EXPECT_EQ(c.takeHandoff(), (AiChatAnchor{QStringLiteral("part-a"), 12.5, false}));
  EXPECT_FALSE(c.takeHandoff());
  coordinator->selectConversation(b);
  EXPECT_EQ(c.input().text(), QStringLiteral("draft B"));

  // A new controller reads the stored draft of the active conversation.
  test::run(store->flush());
  AiChatController second(*coordinator);
  EXPECT_EQ(second.input().text(), QStringLiteral("draft B"));
  // TearDown disposes only controller_, so this local controller is disposed by hand.
  second.dispose();
}

// Fails every write after the first `allowed`, as a closing library does.
class ClosingWriter : public LibraryWriter {
 public:
  // Keeps only a reference, so the inner writer must outlive this one.
  explicit ClosingWriter(LibraryWriter& inner) : inner_(inner) {}
  // While closed is false, the write goes to the inner writer and its value is handed back. While
  // it is true, fn never runs and the caller gets the error about 5 ms later. The flag is read
  // once on entry, so closing does not affect a write already passed on.
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool transaction) override {
    if (closed) {
      // The refusal comes back later, as from the writer's thread.
      QCoro::Task<> later = QCoro::sleepFor(std::chrono::milliseconds(5));
      co_await std::move(later);  // g++ 12: see docs/ARCHITECTURE.md
      throw LibraryStateError(QStringLiteral("The library is closing"));
    }
    QCoro::Task<std::any> writing = inner_.writeAny(std::move(fn), transaction);
    std::any value = co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    co_return value;
  }
  bool closed = false;

 private:
  LibraryWriter& inner_;
};

TEST_F(AiChatControllerTest, AFailedSendKeepsWhatWasTypedMeanwhileOrPutsTheTextBack) {
  ClosingWriter writer(service->writer());
  // The coordinator works on the gateway and the store, so it goes before they are replaced by
  // ones that write through the closing writer.
  coordinator.reset();
  store = test::run(AssistantStore::open(service->repository().library(),
                                         service->repository().configuration(), writer, secure));
  gateway = std::make_unique<ToolGateway>(*store, registry);
  coordinator = std::make_unique<ConversationCoordinator>(
      [](const QString&, const OrderedJson&) { return std::optional<QString>(); },
      [] { return OrderedJson::object(); }, *gateway, registry, test::chatFixtureResolve, *store,
      [](const QString&, const OrderedJson&) {});
  AiChatController& c = controller();
  // Closed only now, so that opening the store and building the objects above can still write.
  writer.closed = true;

  c.input().setText(QStringLiteral("sent"));
  QCoro::Task<void> sending = c.send(true);
  EXPECT_TRUE(c.input().text().isEmpty());
  // The refusal is still pending here, which leaves room to type. The failure must then report its
  // error without overwriting the newer text.
  c.input().setText(QStringLiteral("typed meanwhile"));
  test::run(std::move(sending));
  EXPECT_EQ(c.input().text(), QStringLiteral("typed meanwhile"));
  EXPECT_EQ(c.sendError(), QStringLiteral("sendFailed"));

  // This time the input is still empty when the failure arrives, so the sent text returns to it.
  c.input().setText(QStringLiteral("sent again"));
  QCoro::Task<void> again = c.send(true);
  test::run(std::move(again));
  EXPECT_EQ(c.input().text(), QStringLiteral("sent again"));
  EXPECT_TRUE(coordinator->turns().isEmpty());
  // The writer is local to this test and ends before TearDown, so everything built on it is taken
  // down here, users before what they use: controller, coordinator, gateway, store. It is reopened
  // first so that the flush can write.
  writer.closed = false;
  controller_->dispose();
  controller_.reset();
  coordinator->dispose();
  coordinator.reset();
  test::run(store->flush());
  gateway.reset();
  store.reset();
}

TEST_F(AiChatControllerTest, ASuggestionReplacesTheInputWithTheCaretAtItsEnd) {
  AiChatController& c = controller();
  // Only the first four characters are selected, so the check on the text shows that a suggestion
  // replaces everything, not just the selection.
  c.input().setValue(QStringLiteral("half typed"), 0, 4);
  QSignalSpy notified(&c, &AiChatController::changed);
  const QString tile = QStringLiteral("Recommend a movie for tonight");
  c.suggest(tile);
  EXPECT_EQ(c.input().text(), tile);
  EXPECT_EQ(c.input().selectionStart(), tile.size());
  EXPECT_EQ(c.input().selectionEnd(), tile.size());
  EXPECT_EQ(notified.size(), 1);
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(AiChatControllerTest, StreamedDeltasNeverNotifyATurnsStartAndEndOnceEach) {
  AiChatController& c = controller();
  server.enqueue(script::streamed(std::string(300, 'x'), 20, 60, "Thinking it over"));
  // In place before setText, so a notification caused by typing would also show up in the total.
  QSignalSpy notified(&c, &AiChatController::changed);
  QSignalSpy coordinatorChanges(coordinator.get(), &ConversationCoordinator::changed);
  c.input().setText(QStringLiteral("stream it"));
  test::run(c.send(true));
  ASSERT_EQ(coordinator->turns().last()->status, QStringLiteral("completed"));
  // Proves that the deltas did reach the coordinator's listeners, so the low count below is not
  // due to a quiet stream.
  EXPECT_GT(coordinatorChanges.size(), 8);
  // The cleared input, the turn's start, its end.
  EXPECT_EQ(notified.size(), 3);
}

}  // namespace
}  // namespace cdl::assistant
