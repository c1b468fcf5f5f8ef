// The projection of turns into chat parts and the text smoother, on a real coordinator against
// the fake chat server, with a frame clock and a message store that the test drives and reads.
#include "features/assistant/chat/chat_list_adapter.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "tests/support/ai_chat_fixture.h"

namespace cdl::assistant {
namespace {

namespace script = test::chat_script;

// Frames when the test says so.
class ManualTicker : public FrameTicker {
 public:
  void start(OnFrame onFrame) override {
    onFrame_ = std::move(onFrame);
    running_ = true;
    // Restarting counts from zero again, as the interface asks, so a test that starts a second
    // reveal does not hand it the time of the first.
    elapsed_ = std::chrono::microseconds(0);
  }
  void stop() override { running_ = false; }
  bool running() const override { return running_; }
  // Passes on the total time since start, not the length of this frame: two calls with 0.5 report
  // 500,000 and then 1,000,000 microseconds. Once stopped, time still adds up but nothing is
  // called.
  void frame(double seconds) {
    elapsed_ += std::chrono::microseconds(qint64(seconds * 1'000'000));
    if (running_ && onFrame_) onFrame_(elapsed_);
  }

 private:
  OnFrame onFrame_;
  bool running_ = false;
  std::chrono::microseconds elapsed_{0};
};

// Notes each change before handing it to the real store, so the contents stay true while a test
// checks which operations were used and in what order. An insert is noted with its index, as in
// "insert 0 u0"; a replace or remove with the id alone.
class RecordingStore : public ChatMessageStore {
 public:
  void replaceAll(const QList<ChatMessage>& messages) override {
    calls << QStringLiteral("replaceAll");
    ChatMessageStore::replaceAll(messages);
  }
  void insert(int index, const ChatMessage& message) override {
    calls << QStringLiteral("insert %1 %2").arg(index).arg(message.id);
    ChatMessageStore::insert(index, message);
  }
  void replace(const ChatMessage& old, const ChatMessage& message) override {
    calls << QStringLiteral("replace ") + message.id;
    ChatMessageStore::replace(old, message);
  }
  void remove(const QString& id) override {
    calls << QStringLiteral("remove ") + id;
    ChatMessageStore::remove(id);
  }
  QStringList calls;
};

// Runs one adapter on the fixture's coordinator. The adapter is built by the first call that needs
// it, so a test chooses whether it meets turns already loaded or watches them arrive.
class ChatListAdapterTest : public test::AiChatFixture {
 protected:
  // The raw pointers recorded_ and ticker_ look into objects the adapter owns. Each is null until
  // its object has been made, and neither may be used after adapter_ is gone.
  ChatListAdapter& adapter() {
    if (!adapter_) {
      ChatListOptions options;
      auto recording = std::make_unique<RecordingStore>();
      recorded_ = recording.get();
      options.store = std::move(recording);
      // Called when the smoother wants a ticker, which can be long after this function has
      // returned. Capturing this is sound because adapter_ is a member and so does not outlive the
      // fixture.
      options.ticker = [this] {
        auto ticker = std::make_unique<ManualTicker>();
        ticker_ = ticker.get();
        return ticker;
      };
      adapter_ = std::make_unique<ChatListAdapter>(*coordinator, std::move(options));
    }
    return *adapter_;
  }
  // A missing id fails the test without ending it: the empty part stands in, so the checks that
  // follow do not read through null. Look the part up again after each step, since the reference
  // is to whatever the adapter held at the time.
  const AiChatPart& part(const QString& id) {
    const AiChatPart* found = adapter().part(id);
    // Static because the function returns a reference, which would dangle if it named a local.
    static const AiChatPart none;
    EXPECT_NE(found, nullptr) << id.toStdString();
    return found ? *found : none;
  }
  QStringList ids() {
    QStringList out;
    for (const AiChatPart& p : adapter().parts()) out << p.id;
    return out;
  }
  void TearDown() override {
    if (adapter_) adapter_->dispose();
  }

  std::unique_ptr<ChatListAdapter> adapter_;
  RecordingStore* recorded_ = nullptr;
  ManualTicker* ticker_ = nullptr;
};

const char* kFoundResult =
    R"({"call_id":"c1","status":"success","data":{"media":[{"title":"Film A"}]},"retryable":false})";

TEST_F(ChatListAdapterTest, AStoredExchangeShowsItsPartsInOrderAndWhole) {
  const QString answer = QString(400, QLatin1Char('y'));
  storeTurn(QStringLiteral("t1"), QStringLiteral("completed"),
            {message("u1", "user", "find Film A"),
             message("a1", "assistant", "", {{"c1", "find", "{}"}}, "Let me look"),
             result("r1", "c1", kFoundResult), message("a2", "assistant", answer)});
  reload();
  // Four messages give four parts, but not one for one: a1 has no text of its own and yields its
  // reasoning and its call, while r1 gets no part and is folded into that call as its outcome.
  EXPECT_EQ(ids(), (QStringList{"u1", "a1:reasoning", "a1:execution:c1", "a2"}));
  EXPECT_TRUE(part("u1").mine);
  EXPECT_EQ(part("a1:reasoning").kind, AiPartKind::reasoning);
  EXPECT_EQ(part("a1:reasoning").text, QStringLiteral("Let me look"));
  EXPECT_FALSE(part("a1:reasoning").duration);  // not watched live
  const AiChatPart& call = part("a1:execution:c1");
  EXPECT_EQ(call.phase, AiToolPhase::success);
  EXPECT_EQ(call.toolName, QStringLiteral("find"));
  EXPECT_EQ(call.data["media"][0]["title"], "Film A");
  EXPECT_EQ(call.output, QString::fromUtf8(kFoundResult));
  EXPECT_EQ(part("a2").text, answer);
  EXPECT_FALSE(part("a2").live);
  EXPECT_FALSE(adapter().smoother().ticking());
  // The adapter was first built by ids(), after the reload, so the stored turn arrives as one
  // replacement and not as a row of inserts.
  EXPECT_EQ(recorded_->calls, QStringList{"replaceAll"});
}

TEST_F(ChatListAdapterTest, ToolPhasesAndFailuresOfFinishedTurns) {
  storeTurn(QStringLiteral("t1"), QStringLiteral("completed"),
            {message("u1", "user", "go"),
             message("a1", "assistant", "",
                     {{"c1", "find", "{}"},
                      {"c2", "find", "{}"},
                      {"c3", "find", "{}"},
                      {"c4", "find", "{}"},
                      {"c5", "find", "{}"}}),
             result("r1", "c1", R"({"status":"success","error_code":"partial","data":{"n":1}})"),
             result("r2", "c2", R"({"status":"cancelled"})"), result("r3", "c3", "not json"),
             result("r4", "c4", R"({"status":"failed","error_code":5,"data":[1]})"),
             message("a2", "assistant", "", {{"c6", "find", "{}"}}),
             message("a3", "assistant", "between"),
             // Not directly after its call: it answers nothing.
             result("r6", "c6", R"({"status":"success"})")});
  storeTurn(QStringLiteral("t2"), QStringLiteral("interrupted"), {message("u2", "user", "again")});
  storeTurn(QStringLiteral("t3"), QStringLiteral("failed"), {message("u3", "user", "more")},
            QStringLiteral("rateLimited"));
  reload();
  struct Case {
    const char* id;
    AiToolPhase phase;
    const char* text;
  };
  // c1 shows that an error code is kept as text even on success. c3 is not JSON, so it fails, with
  // the raw string still in output. c4 has a number for its code and an array for its data;
  // neither is of the expected type, so the text is empty and the data an empty object. c5 has no
  // result, and c6 has one that comes after a3, so both count as cancelled now that the turn is
  // over.
  const Case cases[] = {
      {"a1:execution:c1", AiToolPhase::success, "partial"},
      {"a1:execution:c2", AiToolPhase::cancelled, ""},
      {"a1:execution:c3", AiToolPhase::failed, ""},
      {"a1:execution:c4", AiToolPhase::failed, ""},
      {"a1:execution:c5", AiToolPhase::cancelled, ""},
      {"a2:execution:c6", AiToolPhase::cancelled, ""},
  };
  for (const Case& c : cases) {
    const AiChatPart& p = part(QString::fromLatin1(c.id));
    EXPECT_EQ(p.phase, c.phase) << c.id;
    EXPECT_EQ(p.text, QString::fromLatin1(c.text)) << c.id;
  }
  EXPECT_EQ(part("a1:execution:c1").data, (OrderedJson{{"n", 1}}));
  EXPECT_EQ(part("a1:execution:c3").output, QStringLiteral("not json"));
  EXPECT_EQ(part("a1:execution:c4").data, OrderedJson::object());
  // A turn that did not complete gets a part of its own for the reason: the plain status here, and
  // for t3 the error code stored with the turn.
  EXPECT_EQ(part("t2:error").text, QStringLiteral("interrupted"));
  EXPECT_EQ(part("t3:error").text, QStringLiteral("rateLimited"));
  EXPECT_EQ(part("t3:error").kind, AiPartKind::error);
  EXPECT_EQ(adapter().part("t1:activity"), nullptr);
}

TEST_F(ChatListAdapterTest, CallsOfTheRunningTurnArePreparingRunningOrWaiting) {
  server.enqueue(script::calls({{"c1", "slow"}, {"c2", "find"}}));
  server.enqueue(script::calls({{"c3", "delete_all"}}));
  server.enqueue(script::text("Done."));
  // Built before sending, so that the adapter follows the turn while it runs.
  ChatListAdapter& a = adapter();
  QCoro::Task<void> sending = coordinator->send(QStringLiteral("work"), true);
  // Waits until the first call is the one being executed. It stays there until its gate is opened
  // below, which gives the checks a steady state to read.
  ASSERT_TRUE(test::waitUntil([&] {
    const ConversationTurn* t = coordinator->activeTurn();
    return t && t->executionId && t->executionId->endsWith(QStringLiteral(":c1"));
  }));
  const QString turn = coordinator->activeTurn()->id;
  // Part ids are built from the turn, the response counted from 0 and the call, so the call in the
  // second reply ends in ":response:1:execution:c3".
  const QString step0 = turn + QStringLiteral(":response:0");
  EXPECT_EQ(part(step0 + ":execution:c1").phase, AiToolPhase::running);
  // Calls of one response run one after another: c2 has not started while c1 holds the gate.
  EXPECT_EQ(part(step0 + ":execution:c2").phase, AiToolPhase::preparing);
  EXPECT_EQ(part(turn + ":activity").text, QStringLiteral("tool"));
  EXPECT_EQ(part(turn + ":activity").toolName, QStringLiteral("slow"));
  test::chatSlowGate()->finish();

  ASSERT_TRUE(test::waitUntil([&] { return coordinator->pendingConfirmation() != nullptr; }));
  const QString waiting = turn + QStringLiteral(":response:1:execution:c3");
  EXPECT_EQ(part(waiting).phase, AiToolPhase::waiting);
  ASSERT_TRUE(part(waiting).confirmation);
  EXPECT_EQ(part(waiting).confirmation->executionId, waiting);
  EXPECT_EQ(part(step0 + ":execution:c1").phase, AiToolPhase::success);
  // The decision names the execution it is for, which is the same id as the part's.
  coordinator->decide(true, waiting);
  test::run(std::move(sending));
  EXPECT_EQ(a.part(turn + ":activity"), nullptr);
  EXPECT_EQ(part(waiting).phase, AiToolPhase::success);
}

TEST(StreamTextSmoother, RevealsAtACatchingUpRateOnTheFrameClock) {
  ManualTicker* ticker = nullptr;
  int reveals = 0;
  StreamTextSmoother smoother([&] { ++reveals; },
                              [&] {
                                auto made = std::make_unique<ManualTicker>();
                                ticker = made.get();
                                return made;
                              });
  struct Case {
    int length;
    double afterOneFrame;
  };
  // 22 behind: 100 characters a second; 5 behind: the floor of 45.
  for (const Case& c : {Case{22, 22 / 0.22 / 60}, Case{5, 45.0 / 60}}) {
    smoother.reset();
    const QString key = QStringLiteral("k%1").arg(c.length);
    // A new live text starts at position 0, so nothing shows until a frame has passed.
    EXPECT_EQ(smoother.view(key, QString(c.length, QLatin1Char('a')), true), QString());
    ASSERT_TRUE(ticker && ticker->running());
    ticker->frame(1.0 / 60);
    // One frame moves the first case to 100 / 60 = 1.67 characters and the second to 45 / 60 =
    // 0.75. The tolerance covers the frame being cut to whole microseconds.
    EXPECT_NEAR(*smoother.position(key), c.afterOneFrame, 0.01) << c.length;
  }
  EXPECT_GT(reveals, 0);

  // First seen at 201 characters: whole at once; at 200: from the start.
  smoother.reset();
  EXPECT_EQ(smoother.view(QStringLiteral("long"), QString(201, QLatin1Char('b')), true).size(),
            201);
  EXPECT_FALSE(smoother.revealing(QStringLiteral("long")));
  EXPECT_EQ(smoother.view(QStringLiteral("edge"), QString(200, QLatin1Char('b')), true), QString());
  // Caught up, the ticker stops; a view that is not live forgets the key.
  for (int i = 0; i < 120 && ticker->running(); ++i) ticker->frame(1.0 / 60);
  // The loop allows 120 frames, or two seconds. At the floor of 45 a second, 200 characters would
  // need 4.4 s, so stopping in time depends on the faster rate for a large backlog.
  EXPECT_FALSE(ticker->running());
  EXPECT_EQ(smoother.view(QStringLiteral("edge"), QString(200, QLatin1Char('b')), false).size(),
            200);
  EXPECT_FALSE(smoother.tracks(QStringLiteral("edge")));
  // Never seen live: whole, untracked.
  EXPECT_EQ(smoother.view(QStringLiteral("stored"), QStringLiteral("abc"), false), "abc");
  EXPECT_FALSE(smoother.tracks(QStringLiteral("stored")));
}

TEST(StreamTextSmoother, NeverSplitsASurrogatePair) {
  ManualTicker* ticker = nullptr;
  // The reveal callback is empty here, and frames must still run without one.
  StreamTextSmoother smoother({}, [&] {
    auto made = std::make_unique<ManualTicker>();
    ticker = made.get();
    return made;
  });
  // In UTF-16 the emoji takes two units, at indexes 2 and 3, which makes five in total.
  const QString text =
      QStringLiteral("ab") + QString::fromUcs4(U"\U0001F3AC") + QStringLiteral("c");
  ASSERT_EQ(text.size(), 5);
  smoother.view(QStringLiteral("k"), text, true);
  // 5 / 0.22 is about 23 a second, so the floor of 45 applies and 3.2 / 45 s gives exactly 3.2.
  ticker->frame(3.2 / 45);  // position 3.2: the cut would fall inside the pair
  ASSERT_EQ(int(*smoother.position(QStringLiteral("k"))), 3);
  // A cut at 3 would leave half of the pair, so the view takes in the other half and shows 4
  // units. The position itself stays at 3.2.
  EXPECT_EQ(smoother.view(QStringLiteral("k"), text, true), text.left(4));
}

TEST_F(ChatListAdapterTest, TheStoredAnswerTakesOverItsLivePartAndTheRevealGoesOn) {
  const std::string answer = "Film A is a quiet drama about a lighthouse keeper.";
  server.enqueue(script::streamed(answer, 6, 40));
  ChatListAdapter& a = adapter();
  QCoro::Task<void> sending = coordinator->send(QStringLiteral("tell me"), true);
  ASSERT_TRUE(coordinator->activeTurn());
  // The stored answer is shown under this same id, which is what lets the list keep its entry and
  // the reveal keep its place.
  const QString id = coordinator->activeTurn()->id + QStringLiteral(":response:0");
  ASSERT_TRUE(test::waitUntil([&] { return a.part(id) != nullptr; }));
  EXPECT_TRUE(part(id).live);
  const int pulseBefore = a.pulse();
  test::run(std::move(sending));
  EXPECT_GT(a.pulse(), pulseBefore);
  // One insert for the whole exchange: growth and the change from live to stored must reach the
  // list as replacements, not as a removal and a new entry.
  EXPECT_EQ(recorded_->calls
                .filter(QRegularExpression("^insert \\d+ " + QRegularExpression::escape(id) + "$"))
                .size(),
            1);
  EXPECT_TRUE(recorded_->calls.filter(QStringLiteral("remove ") + id).isEmpty());
  // Stored now, yet still being revealed.
  EXPECT_TRUE(part(id).live);
  // No frame has been run yet, so the reveal lags behind although the answer is complete.
  EXPECT_LT(part(id).text.size(), qsizetype(answer.size()));
  // The answer has 50 characters; even at 45 a second that is about 67 frames, well within the
  // limit of 120.
  for (int i = 0; i < 120 && ticker_->running(); ++i) ticker_->frame(1.0 / 60);
  EXPECT_EQ(part(id).text, QString::fromStdString(answer));
  EXPECT_FALSE(part(id).live);
  EXPECT_FALSE(recorded_->calls.filter(QStringLiteral("replace ") + id).isEmpty());
  EXPECT_TRUE(recorded_->calls.filter(QStringLiteral("remove ") + id).isEmpty());
  // The store must end on the revision of the finished part, or the list would be left with an
  // earlier state of the text.
  EXPECT_EQ(recorded_->messages().at(recorded_->indexOf(id)).revision, part(id).revision());

  // Another conversation: everything replaced, nothing tracked.
  recorded_->calls.clear();
  coordinator->newConversation();
  EXPECT_EQ(recorded_->calls, QStringList{"replaceAll"});
  EXPECT_FALSE(a.smoother().tracks(id));
  EXPECT_TRUE(a.parts().isEmpty());
}

TEST_F(ChatListAdapterTest, EarlierTurnsGoInAtTheTopAndEverySyncPulses) {
  for (int i = 0; i < 42; ++i)
    storeTurn(QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("completed"),
              {message(QStringLiteral("u%1").arg(i), "user", QStringLiteral("q%1").arg(i)),
               message(QStringLiteral("a%1").arg(i), "assistant", QStringLiteral("a%1").arg(i))});
  reload();
  ChatListAdapter& a = adapter();
  // 80 parts are the latest 40 of the 42 turns, two parts to a turn, which is why the first is u2.
  ASSERT_EQ(a.parts().size(), 80);
  EXPECT_EQ(a.parts().first().id, QStringLiteral("u2"));
  ASSERT_TRUE(coordinator->hasEarlier());
  recorded_->calls.clear();
  coordinator->loadEarlier();
  // The two older turns go in one part at a time at rising indexes, which keeps their order. The
  // 80 entries already there are neither replaced nor reloaded.
  EXPECT_EQ(recorded_->calls,
            (QStringList{"insert 0 u0", "insert 1 a0", "insert 2 u1", "insert 3 a1"}));
  EXPECT_EQ(recorded_->messages().size(), 84);

  recorded_->calls.clear();
  const int pulse = a.pulse();
  // Nothing has changed in the turns, so ids and revisions match and the store is left alone, yet
  // the pulse still goes up by one.
  Q_EMIT coordinator->changed();
  EXPECT_EQ(a.pulse(), pulse + 1);
  EXPECT_TRUE(recorded_->calls.isEmpty());
}

}  // namespace
}  // namespace cdl::assistant
