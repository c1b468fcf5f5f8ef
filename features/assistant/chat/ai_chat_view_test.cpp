// The chat page and its composer as a person uses them: real widgets on a real coordinator
// against the fake chat server, found by object and accessible names.
#include "features/assistant/chat/ai_chat_view.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QRegularExpression>
#include <QScrollBar>

#include "features/assistant/chat/ai_chat_list.h"
#include "features/assistant/chat/ai_composer.h"
#include "features/assistant/chat/ai_message_views.h"
#include "tests/support/ai_chat_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_motion.h"

#include <QTimer>
#include <algorithm>

namespace cdl::assistant {
namespace {

namespace script = test::chat_script;

// Opens real pages in hosts of their own while one controller is shared among them, which is what
// lets a test hand a scroll position or a draft from one page to the next. Lookups go to the
// newest host.
class AiChatViewTest : public test::AiChatFixture {
 protected:
  // The hosts go before the controller is disposed of, so that no page on screen is still
  // listening to it.
  void TearDown() override {
    pages_.clear();
    hosts_.clear();
    if (controller_) controller_->dispose();
  }
  // Created on first use, from the coordinator the base fixture provides. Each page opened in a
  // test gets this same object.
  AiChatController& controller() {
    if (!controller_) controller_ = std::make_unique<AiChatController>(*coordinator);
    return *controller_;
  }
  // Opens a page in a new host, or on top of the current one when newHost is false, in which case
  // brightness and locale have no effect. A standalone page also gets a back action, and with it
  // the close button.
  AiChatView* open(bool standalone = false, Brightness brightness = Brightness::Light,
                   const QString& locale = QStringLiteral("en"), bool newHost = true) {
    if (newHost || hosts_.empty()) {
      hosts_.push_back(std::make_unique<test::UiHost>(brightness, locale));
      // The fixed size makes layout repeatable; tests that scroll rely on their turns being taller
      // than this window.
      hosts_.back()->resize(720, 640);
    }
    AiChatViewOptions options;
    options.coordinator = coordinator.get();
    options.controller = &controller();
    options.toolsEnabled = [] { return true; };
    options.onModelSettings = [this] { ++modelSettings_; };
    options.standalone = standalone;
    if (standalone) options.onBack = [this] { ++backs_; };
    auto* page = new AiChatView(std::move(options));
    pages_.push_back(page);
    hosts_.back()->showPage(page);
    return page;
  }
  test::UiHost* host() const { return hosts_.back().get(); }
  // Events are processed before the search, so work the page deferred to the next frame has had a
  // chance to run. The result is null when nothing has that name and type, which tests use to show
  // that something is absent.
  template <typename T = QWidget>
  T* w(const QString& name, QWidget* root = nullptr) {
    QApplication::processEvents();
    return (root ? root : static_cast<QWidget*>(host()))->findChild<T*>(name);
  }
  AiComposerField* field() { return w<AiComposerField>(QStringLiteral("ai-composer-input")); }
  AppButton* action() { return w<AppButton>(QStringLiteral("ai-composer-action")); }
  QScrollBar* bar(AiChatView* page) { return page->list()->verticalScrollBar(); }
  // Turns of the active conversation with answers tall enough to scroll.
  void storeTurns(int count) {
    for (int i = 0; i < count; ++i) {
      const QString n = QString::number(i);
      // Turn ids are padded to two digits and message ids are not: for i = 7 they are t07, u7 and
      // a7. Tests look entries up by the message ids, such as "a41" or "u0".
      storeTurn("t" + n.rightJustified(2, '0'), QStringLiteral("completed"),
                {message("u" + n, "user", "question " + n),
                 message("a" + n, "assistant",
                         "answer " + n + "\nwith a second line\nand a third line")});
    }
    reload();
  }
  // The range must be above zero, because a list that has not been laid out yet also has no
  // distance to its end.
  bool atEnd(AiChatView* page) {
    return bar(page)->maximum() > 0 && page->list()->distanceToEnd() == 0;
  }

  std::unique_ptr<AiChatController> controller_;
  std::vector<std::unique_ptr<test::UiHost>> hosts_;
  std::vector<QPointer<AiChatView>> pages_;
  int modelSettings_ = 0;
  int backs_ = 0;
};

// Covers both sides of the menu's condition with the same page: an empty sheet while a reply is
// held open, and two entries once it is stopped.
TEST_F(AiChatViewTest, DuringATurnNewConversationIsDisabledAndTheMenuOffersNothing) {
  open();
  // The stalled reply keeps the turn active until the test stops it, so the checks in between do
  // not race with its end.
  server.enqueue(script::stalled());
  field()->setFocus();
  QTest::keyClicks(field(), QStringLiteral("hello"));
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(coordinator->activeTurn());
  auto* fresh = w<AppButton>(QStringLiteral("ai-chat-new"));
  ASSERT_TRUE(test::waitUntil([&] { return !fresh->isEnabled(); }));
  EXPECT_EQ(fresh->accessibleName(), QStringLiteral("New conversation"));
  test::click(w(QStringLiteral("ai-chat-more")));
  QWidget* sheet = w(QStringLiteral("settings-sheet"));
  ASSERT_NE(sheet, nullptr);
  // The sheet itself opens during a turn but holds no actions, which is why its absence is not
  // what is checked.
  EXPECT_EQ(w(QStringLiteral("sheet-action-0"), sheet), nullptr);
  // The first sheet has to be gone before the menu is opened again, or the next lookup could find
  // the old one.
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return w(QStringLiteral("settings-sheet")) == nullptr; }));

  coordinator->stop();
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn() && fresh->isEnabled(); }));
  test::click(w(QStringLiteral("ai-chat-more")));
  auto* history = w<QAbstractButton>(QStringLiteral("sheet-action-0"));
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->text(), QStringLiteral("Conversations"));
  auto* settings = w<QAbstractButton>(QStringLiteral("sheet-action-1"));
  ASSERT_NE(settings, nullptr);
  test::click(settings);
  ASSERT_TRUE(test::waitUntil([&] { return modelSettings_ == 1; }));
}

// Two conversations are needed: one titled by its first question and a newer one without a title,
// which is active when the page opens.
TEST_F(AiChatViewTest, TheHistoryNamesUntitledConversationsAndChecksTheActiveOne) {
  storeTurn(QStringLiteral("t1"), QStringLiteral("completed"),
            {message("u1", "user", "Films with lighthouses"), message("a1", "assistant", "Two.")});
  const QString titled = store->conversationId();
  coordinator->newConversation();
  const QString untitled = store->conversationId();
  open();
  test::click(w(QStringLiteral("ai-chat-more")));
  test::click(w(QStringLiteral("sheet-action-0")));
  ASSERT_TRUE(
      test::waitUntil([&] { return w(QStringLiteral("settings-form-dialog")) != nullptr; }));
  // The history buttons carry the conversation id in their names, so the rows are found without
  // relying on their order.
  auto* fresh = w<QAbstractButton>("ai-chat-history-" + untitled);
  auto* old = w<QAbstractButton>("ai-chat-history-" + titled);
  ASSERT_TRUE(fresh && old);
  EXPECT_EQ(fresh->text(), QStringLiteral("New conversation"));
  EXPECT_TRUE(fresh->isChecked());
  EXPECT_EQ(old->text(), QStringLiteral("Films with lighthouses"));
  EXPECT_FALSE(old->isChecked());
  // Choosing the older row has three effects, checked in turn: the dialog closes, the store
  // changes its conversation and the open page shows that conversation's messages.
  test::click(old);
  ASSERT_TRUE(
      test::waitUntil([&] { return w(QStringLiteral("settings-form-dialog")) == nullptr; }));
  EXPECT_EQ(store->conversationId(), titled);
  ASSERT_TRUE(test::waitUntil([&] { return pages_.back()->list()->entry("a1") != nullptr; }));
}

// Walks through the life of the pin in one conversation: at the end after opening, released by
// scrolling up, taken back near the end, released again at the top and taken back by a new turn.
TEST_F(AiChatViewTest, ScrollingUpStopsFollowingAndANewTurnReturnsToTheEnd) {
  storeTurns(42);
  AiChatView* page = open();
  ASSERT_TRUE(test::waitUntil([&] { return atEnd(page); }));
  // A reopened conversation does not animate.
  EXPECT_EQ(page->entrances("a41"), 0);
  auto* back = w<AppButton>(QStringLiteral("ai-chat-back-to-latest"));
  EXPECT_FALSE(back->isVisible());

  // Dragging the list takes the focus from the composer, which keeps its text.
  field()->setFocus();
  QTest::keyClicks(field(), QStringLiteral("draft"));
  ASSERT_TRUE(field()->hasFocus());
  // Setting the slider down emits the same signal as a mouse press on the scroll bar, and that
  // signal is what the page listens to.
  bar(page)->setSliderDown(true);
  EXPECT_FALSE(field()->hasFocus());
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("draft"));
  bar(page)->setSliderDown(false);
  field()->clear();

  // These two positions lie on either side of the pin distance of 80: 100 pixels from the end
  // releases the pin, 40 takes it back. The pin is checked without waiting because it is updated
  // within the scroll signal.
  bar(page)->setValue(bar(page)->maximum() - 100);
  EXPECT_FALSE(page->pinned());
  ASSERT_TRUE(test::waitUntil([&] { return back->isVisible(); }));
  EXPECT_EQ(back->accessibleName(), QStringLiteral("Back to latest"));
  bar(page)->setValue(bar(page)->maximum() - 40);
  EXPECT_TRUE(page->pinned());
  EXPECT_FALSE(back->isVisible());

  // The top loads the earlier turns above, without moving what is in view or animating.
  bar(page)->setValue(0);
  ASSERT_TRUE(test::waitUntil([&] { return page->list()->entry("u0") != nullptr; }));
  EXPECT_FALSE(coordinator->hasEarlier());
  // The entry of u0 is created while the page is open, yet it belongs to an old turn, so it must
  // not count as an entrance.
  EXPECT_EQ(page->entrances("u0"), 0);
  // The bar was set to 0, and a larger value shows that the position moved down by the height of
  // what was added above.
  ASSERT_TRUE(test::waitUntil([&] { return bar(page)->value() > 0; }));
  EXPECT_FALSE(page->pinned());

  // The reply arrives in pieces, so the list keeps growing after the first jump and the page has
  // to follow it more than once.
  server.enqueue(script::streamed("A new answer arrives in a few pieces.", 6, 30));
  field()->setFocus();
  QTest::keyClicks(field(), QStringLiteral("and now?"));
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(coordinator->activeTurn());
  const QString turn = coordinator->activeTurn()->id;
  // Pin and position are awaited together, since the pin is set at once while the jumps follow
  // over later frames.
  ASSERT_TRUE(test::waitUntil([&] { return page->pinned() && atEnd(page); }));
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn(); }));
  ASSERT_TRUE(test::waitUntil([&] { return atEnd(page); }));
  // The running turn's parts came in once each, however often they changed.
  const QString answer = turn + ":response:0";
  EXPECT_EQ(page->entrances(answer), 1);
  // The question is checked as well as the answer: both parts of the new turn enter, each exactly
  // once.
  EXPECT_EQ(page->entrances(coordinator->turns().last()->messages.first().id.value()), 1);
}

// The unconfigured round comes first so that the server's request list is still empty when it is
// checked. The second round can then wait for exactly the first request.
TEST_F(AiChatViewTest, ASuggestionSendsOnlyWhenTheModelIsConfigured) {
  for (bool configured : {false, true}) {
    if (!configured)
      unconfigure();
    else
      configure();
    if (configured) server.enqueue(script::text("Try Film A."));
    open();
    EXPECT_EQ(w(QStringLiteral("ai-composer-configure"))->isVisible(), !configured);
    auto* tile = w<AppButton>(QStringLiteral("ai-chat-suggestion-movie"));
    ASSERT_NE(tile, nullptr);
    test::click(tile);
    if (!configured) {
      EXPECT_EQ(field()->toPlainText(), QStringLiteral("Recommend a movie for tonight"));
      EXPECT_FALSE(coordinator->activeTurn());
      EXPECT_TRUE(server.requests().isEmpty());
      // Both rounds share one controller and so one input. Without clearing it, the suggestion
      // left here would still be in the composer of the next page.
      field()->clear();
    } else {
      ASSERT_TRUE(server.waitForRequests(1));
      ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn(); }));
      EXPECT_EQ(coordinator->turns().last()->messages.first().text,
                QStringLiteral("Recommend a movie for tonight"));
      // Sending has to empty the input, or the suggestion would be left there as a draft after it
      // was answered.
      EXPECT_TRUE(field()->toPlainText().isEmpty());
    }
  }
}

// Follows the Return key through four states of the field: with Shift, during input method
// composition, ready to send and while a reply runs. The text left by one step is the starting
// point of the next.
TEST_F(AiChatViewTest, EnterSendsShiftEnterBreaksAndAComposingInputMethodKeepsIt) {
  open();
  AiComposerField* f = field();
  f->setFocus();
  QTest::keyClicks(f, QStringLiteral("first"));
  QTest::keyClick(f, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(f, QStringLiteral("line"));
  EXPECT_EQ(f->toPlainText(), QStringLiteral("first\nline"));
  EXPECT_EQ(controller().input().text(), QStringLiteral("first\nline"));

  // A preedit text is shown but not yet part of the document. Return then belongs to the input
  // method and must not send.
  QInputMethodEvent preedit(QStringLiteral("ni"), {});
  QApplication::sendEvent(f, &preedit);
  ASSERT_TRUE(f->composing());
  QTest::keyClick(f, Qt::Key_Return);
  EXPECT_FALSE(coordinator->activeTurn());
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你"));
  QApplication::sendEvent(f, &commit);
  EXPECT_FALSE(f->composing());

  server.enqueue(script::stalled());
  EXPECT_EQ(action()->accessibleName(), QStringLiteral("Send"));
  QTest::keyClick(f, Qt::Key_Return);
  ASSERT_TRUE(coordinator->activeTurn());
  // The committed character follows the two typed lines, so the message is compared by its
  // beginning.
  EXPECT_TRUE(
      coordinator->activeTurn()->messages.first().text.startsWith(QStringLiteral("first\nline")));
  EXPECT_TRUE(f->toPlainText().isEmpty());
  // Send became stop, enabled with an empty input; Enter now neither sends nor breaks the line.
  ASSERT_TRUE(test::waitUntil(
      [&] { return action()->accessibleName() == QStringLiteral("Stop generating"); }));
  EXPECT_TRUE(action()->isEnabled());
  EXPECT_TRUE(w(QStringLiteral("ai-composer-hint"))->isVisible());
  QTest::keyClicks(f, QStringLiteral("next"));
  QTest::keyClick(f, Qt::Key_Return);
  // The text has no line break and the turn count is still 1, so Return was swallowed and not
  // merely refused as a send.
  EXPECT_EQ(f->toPlainText(), QStringLiteral("next"));
  EXPECT_EQ(coordinator->turns().size(), 1);
  test::click(action());
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn(); }));
  ASSERT_TRUE(
      test::waitUntil([&] { return action()->accessibleName() == QStringLiteral("Send"); }));
  // The word typed during the reply is still in the field, so the button returns as an enabled
  // Send. Clearing the field then disables it, and spaces alone do not enable it again.
  EXPECT_TRUE(action()->isEnabled());
  f->clear();
  EXPECT_FALSE(action()->isEnabled());
  QTest::keyClicks(f, QStringLiteral("   "));
  EXPECT_FALSE(action()->isEnabled());
}

TEST_F(AiChatViewTest, APasteKeepsTheFirst8000CharactersAndTheMicrophoneSaysItIsUnsupported) {
  open();
  // The clipboard text is 1000 characters over the limit. Both the field and the controller's
  // input must end at 8000, as the message is sent from the latter.
  QGuiApplication::clipboard()->setText(QString(9000, QLatin1Char('x')));
  field()->setFocus();
  field()->paste();
  EXPECT_EQ(field()->toPlainText().size(), 8000);
  EXPECT_EQ(controller().input().text().size(), 8000);

  auto* voice = w<AppButton>(QStringLiteral("ai-composer-voice"));
  EXPECT_EQ(voice->accessibleName(), QStringLiteral("Start voice input"));
  test::click(voice);
  auto* notice = w<AppText>(QStringLiteral("ai-composer-voice-error"));
  ASSERT_TRUE(test::waitUntil([&] { return notice->isVisible(); }));
  EXPECT_EQ(notice->text(),
            QStringLiteral("Voice recording is not supported on this platform or device."));
}

// Runs through both kinds of handed-over position. An unpinned anchor from the first page must be
// restored by the second, and a pinned one from the second must open the third at its end.
TEST_F(AiChatViewTest, AnotherPageOpensWhereTheLastOneWasOrAtTheEndWhenItWasPinned) {
  storeTurns(30);
  AiChatView* embedded = open();
  EXPECT_EQ(w(QStringLiteral("ai-chat-close")), nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return atEnd(embedded); }));
  bar(embedded)->setValue(bar(embedded)->maximum() / 2);
  // Anchors are looked up by the conversation id followed by ":home". All three pages show the
  // same conversation and therefore read and write the same entry.
  const QString home = store->conversationId() + ":home";
  ASSERT_TRUE(test::waitUntil([&] {
    // Waits for an unpinned anchor in particular, because the page may already have saved a pinned
    // one while it stood at the end.
    const auto a = controller().anchor(home);
    return a && !a->pinned;
  }));
  // Copied before the next page opens, since that page saves its own position under the same key.
  const AiChatAnchor saved = *controller().anchor(home);

  AiChatView* full = open(true, Brightness::Light, QStringLiteral("en"), false);
  // Restoring may take several frames. Until it is over the scroll bar can stand at a position
  // between the start and the target.
  ASSERT_TRUE(test::waitUntil([&] { return !full->restoring(); }));
  QWidget* entry = full->list()->entry(saved.partId);
  ASSERT_NE(entry, nullptr);
  // The offset is how far the entry's top lies above the viewport's top, and the tolerance of one
  // pixel is the one the page itself accepts.
  EXPECT_NEAR(bar(full)->value() - entry->y(), saved.offset, 1.0);
  EXPECT_FALSE(full->pinned());
  // Searched within the second page, which shares its host with the first.
  test::click(w(QStringLiteral("ai-chat-close"), full));
  EXPECT_EQ(backs_, 1);

  // Pinned at the end: the next page starts at the end.
  bar(full)->setValue(bar(full)->maximum());
  ASSERT_TRUE(test::waitUntil([&] {
    const auto a = controller().anchor(home);
    return a && a->pinned;
  }));
  AiChatView* third = open(true);
  ASSERT_TRUE(test::waitUntil([&] { return atEnd(third); }));
  EXPECT_TRUE(third->pinned());
}

// One stored turn covers the message views with a tool call, its result and formatted text; the
// other failed and carries the card under test.
TEST_F(AiChatViewTest, AFailedTurnShowsItsFailureAndRetriesOnlyWhileNoTurnRuns) {
  storeTurn(QStringLiteral("t1"), QStringLiteral("completed"),
            {message("u1", "user", "find Film A"),
             message("a1", "assistant", "", {{"c1", "find", "{}"}}, "Looking in the library"),
             result("r1", "c1",
                    R"({"call_id":"c1","status":"success","data":{"media":[{"title":"Film A"}]}})"),
             message("a2", "assistant", "**Film A** is here:\n\n- 2019\n- 1h 52m")});
  storeTurn(QStringLiteral("t2"), QStringLiteral("failed"), {message("u2", "user", "and Film B?")},
            QStringLiteral("rateLimited"));
  reload();
  AiChatView* page = open();
  // The content may fit the window, in which case there is no scroll range and atEnd can never
  // hold. Either state means the page has settled enough for the screenshot.
  ASSERT_TRUE(test::waitUntil([&] { return atEnd(page) || bar(page)->maximum() == 0; }));
  auto* retry = w<QAbstractButton>(QStringLiteral("ai-chat-retry"));
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isEnabled());
  auto* alert = w<AppAlert>(QStringLiteral("ai-chat-error"));
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->titleView()->text(), aiFailureMessage(alert, QStringLiteral("rateLimited")));
  // Guards against a failure code without a message: if the code itself came back as the title,
  // the comparison above would still pass.
  EXPECT_NE(alert->titleView()->text(), QStringLiteral("rateLimited"));
  EXPECT_TRUE(test::screenshot(host(), QStringLiteral("ai-chat-conversation-en-light")));

  server.enqueue(script::stalled());
  test::click(retry);
  ASSERT_TRUE(server.waitForRequests(1));
  ASSERT_TRUE(coordinator->activeTurn());
  EXPECT_EQ(coordinator->activeTurn()->messages.first().text, QStringLiteral("and Film B?"));
  // The button is looked up again on each try, because the list may have replaced the card since
  // the first lookup. The stalled reply keeps the turn running long enough to see it disabled.
  ASSERT_TRUE(test::waitUntil([&] {
    auto* shown = w<QAbstractButton>(QStringLiteral("ai-chat-retry"));
    return shown && !shown->isEnabled();
  }));
}

// The cloud card needs two things at once: the platform model chosen in the settings and a failure
// code that concerns a connection field. With both, local import takes the place of retry.
TEST_F(AiChatViewTest, ACloudFailureSaysTheServiceIsOutOfReachAndOffersLocalImport) {
  assistant::AssistantConfig cloud;
  cloud.usePlatform = true;
  test::run(store->saveConfig(cloud, QString()));
  storeTurn(QStringLiteral("t1"), QStringLiteral("failed"), {message("u1", "user", "hello")},
            QStringLiteral("configurationRequired"));
  reload();
  open();
  ASSERT_TRUE(test::waitUntil([&] { return w(QStringLiteral("ai-chat-error")) != nullptr; }));
  auto* alert = w<AppAlert>(QStringLiteral("ai-chat-error"));
  EXPECT_EQ(alert->titleView()->text(),
            "The cloud AI service cannot be reached from this build. Use Local import in model "
            "settings to connect your own API service.");
  EXPECT_EQ(w(QStringLiteral("ai-chat-retry")), nullptr);
  auto* local = w<AppButton>(QStringLiteral("ai-chat-local-import"));
  ASSERT_NE(local, nullptr);
  test::click(local);
  EXPECT_EQ(modelSettings_, 1);
  test::ScopedLocale chinese("zh_Hant");
  host()->switchLanguage(QStringLiteral("zh_Hant"));
  QApplication::processEvents();
  // The same alert and button pointers are read after the switch, which shows that the existing
  // card was updated and not replaced.
  EXPECT_EQ(alert->titleView()->text(),
            "此版本無法連線雲端 AI 服務。請在模型設定中使用「本機匯入」連線你自己的 API 服務。");
  EXPECT_EQ(local->text(), "使用本機匯入");
}

// Checks the key in both states: during a reply it ends the turn, and afterwards it has no effect
// on the typed text.
TEST_F(AiChatViewTest, EscapeStopsAReplyAndTheStopIsShownAsStoppedNotFailed) {
  open();
  server.enqueue(script::stalled());
  field()->setFocus();
  QTest::keyClicks(field(), QStringLiteral("hello"));
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(server.waitForRequests(1));
  ASSERT_TRUE(coordinator->activeTurn());
  // From the list as from the field: the page holds the key, not the field alone.
  pages_.back()->list()->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn(); }));
  ASSERT_TRUE(test::waitUntil([&] { return w(QStringLiteral("ai-chat-stopped")) != nullptr; }));
  auto* stopped = w<AppAlert>(QStringLiteral("ai-chat-stopped"));
  // The user's own stop uses the same card as a failure, with a different object name and the info
  // style; the absence of an error card is checked below.
  EXPECT_EQ(stopped->kind(), FeedbackKind::Info);
  EXPECT_EQ(stopped->titleView()->text(), aiFailureMessage(stopped, QStringLiteral("cancelled")));
  EXPECT_EQ(w(QStringLiteral("ai-chat-error")), nullptr);
  // With no reply Escape is the window's again: the composer keeps what is typed.
  QTest::keyClicks(field(), QStringLiteral("next"));
  QTest::keyClick(field(), Qt::Key_Escape);
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("next"));
}

// The failure card exists before the language changes, since a card made afterwards would have the
// right text from the start and prove nothing.
TEST_F(AiChatViewTest, ALiveLanguageSwitchChangesEveryTextAtOnceOlderCardsToo) {
  storeTurn(QStringLiteral("t1"), QStringLiteral("failed"), {message("u1", "user", "Film B?")},
            QStringLiteral("rateLimited"));
  reload();
  open();
  ASSERT_TRUE(test::waitUntil([&] { return w(QStringLiteral("ai-chat-retry")) != nullptr; }));
  ASSERT_EQ(action()->accessibleName(), QStringLiteral("Send"));
  test::ScopedLocale chinese("zh_Hant");
  host()->switchLanguage(QStringLiteral("zh_Hant"));
  QApplication::processEvents();
  EXPECT_EQ(w<QLabel>(QStringLiteral("ai-chat-title"))->text(), QStringLiteral("問問"));
  EXPECT_EQ(action()->accessibleName(), QStringLiteral("傳送"));
  EXPECT_EQ(action()->toolTip(), QStringLiteral("傳送"));
  EXPECT_EQ(w<AppButton>(QStringLiteral("ai-chat-retry"))->text(), QStringLiteral("重試"));
  auto* alert = w<AppAlert>(QStringLiteral("ai-chat-error"));
  // The expected title is requested for the locale by name, so it does not depend on the language
  // the widget believes is current.
  EXPECT_EQ(alert->titleView()->text(),
            aiFailureMessage(QStringLiteral("rateLimited"), QStringLiteral("zh_Hant")));
  EXPECT_EQ(field()->placeholderText(), QStringLiteral("想看些什麼？"));
}

TEST_F(AiChatViewTest, TheSendStopSwapGrowsTheNewIconFrom85PercentAsItFades) {
  open();
  // The test needs animations, as without them the icon would have no starting scale to observe.
  ASSERT_FALSE(AppMotion::animationsDisabled());
  // What the button shows right as it turns into Stop (the composer hears the change first).
  std::optional<double> startScale;
  bool fading = false;
  // Connected after the page was opened. Qt calls slots in the order of connection, so the
  // composer has already changed the button when this one samples it.
  QMetaObject::Connection watch = QObject::connect(&controller(), &AiChatController::changed, [&] {
    // Just the first sample in the Stop state is kept; later signals would find the icon partly
    // grown.
    if (startScale || action()->accessibleName() != QStringLiteral("Stop generating")) return;
    startScale = action()->iconScale();
    fading = action()->graphicsEffect() != nullptr;
  });
  server.enqueue(script::stalled());
  field()->setFocus();
  QTest::keyClicks(field(), QStringLiteral("hello"));
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&] { return startScale.has_value(); }));
  // Ends the sampling once the value is there, as the slot refers to locals of this test.
  QObject::disconnect(watch);
  EXPECT_DOUBLE_EQ(*startScale, 0.85);
  EXPECT_TRUE(fading);
  // The end state matters too: full scale, and no effect left on the button once the fade is over.
  ASSERT_TRUE(test::waitUntil([&] { return action()->iconScale() == 1.0; }));
  EXPECT_EQ(action()->graphicsEffect(), nullptr);
  coordinator->stop();
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn(); }));
}

// Samples the composer's height during the change, because the heights before and after would be
// the same for a smooth move and for a jump.
TEST_F(AiChatViewTest, TheComposerMovesToItsNewHeightSmoothlyAnchoredAtTheBottom) {
  open();
  ASSERT_FALSE(AppMotion::animationsDisabled());
  auto* composer = w<AiComposer>(QStringLiteral("ai-composer"));
  ASSERT_NE(composer, nullptr);
  // Waits until the composer has the height of its body, so that an adjustment still running after
  // opening is not taken for the starting height.
  ASSERT_TRUE(test::waitUntil([&] { return composer->height() == composer->body()->height(); }));
  const int before = composer->height();
  // Every height drawn on the way, and whether the content stayed at the bottom edge.
  QList<int> heights;
  bool anchored = true;
  QTimer sampler;
  sampler.setInterval(4);
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    heights << composer->height();
    // One sample with a gap at the bottom makes this false for the rest of the test. Both bottoms
    // are in the composer's coordinates, so they can be compared directly.
    anchored = anchored && composer->body()->geometry().bottom() == composer->rect().bottom();
  });
  sampler.start();
  server.enqueue(script::stalled());
  field()->setFocus();
  QTest::keyClicks(field(), QStringLiteral("hello"));
  QTest::keyClick(field(), Qt::Key_Return);
  // The "Replying" hint joins the composer: it grows to hold it.
  ASSERT_TRUE(test::waitUntil([&] {
    // The height must have grown as well as match the body, because the two also match before the
    // animation begins.
    return w(QStringLiteral("ai-composer-hint"))->isVisible() && composer->height() > before &&
           composer->height() == composer->body()->height();
  }));
  sampler.stop();
  const int after = composer->height();
  // A height strictly between start and end proves movement. If the composer went from 100 to 124,
  // a sample of 110 would pass, while a series of nothing but 100 and 124 would fail.
  EXPECT_TRUE(
      std::any_of(heights.begin(), heights.end(), [&](int h) { return h > before && h < after; }))
      << before << " -> " << after;
  EXPECT_TRUE(anchored);
  coordinator->stop();
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator->activeTurn(); }));
}

// The close action goes the whole way round here: from the route to the builder, into the page's
// options and back through the button to the navigator.
TEST_F(AiChatViewTest, TheFullScreenPageIsARouteThatItsCloseButtonPops) {
  open();
  AppNavigator* navigator = host()->navigator();
  // The depth is taken beforehand, so the test does not depend on how many routes the host starts
  // with.
  const int depth = navigator->depth();
  QWidget* route = showAiChatPage(pages_.back(), [this](std::function<void()> close) {
    AiChatViewOptions options;
    options.coordinator = coordinator.get();
    options.controller = &controller();
    // The builder hands the route's action to the page as its back action, which is also what
    // gives the page its close button.
    options.onBack = std::move(close);
    options.standalone = true;
    return new AiChatView(std::move(options));
  });
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(navigator->top()->name, QStringLiteral("ai-chat"));
  EXPECT_EQ(navigator->depth(), depth + 1);
  auto* close = w<QAbstractButton>(QStringLiteral("ai-chat-close"), route);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->accessibleName(), QStringLiteral("Close"));
  test::click(close);
  EXPECT_EQ(navigator->depth(), depth);
}

// Produces four screenshots, two languages in two brightnesses, and checks the visible and
// accessible texts of each before taking it.
TEST_F(AiChatViewTest, ScreenshotsOfTheEmptyStateInEnglishAndTraditionalChineseLightAndDark) {
  struct Case {
    const char* locale;
    // In the order of the object names listed in the loop below: the headline first, then the
    // three suggestions from top to bottom.
    QStringList texts;
    const char* list;  // what a screen reader calls the list
  };
  const Case cases[] = {
      {"en",
       {"What would you like to watch tonight?", "Recommend a movie for tonight",
        "Continue what I was watching", "What sci-fi is in my library?"},
       "Chat"},
      {"zh_Hant",
       {"今晚想看什麼？", "推薦一部今晚看的電影", "繼續看上次沒看完的", "我的片庫裡有哪些科幻片？"},
       "對話"},
  };
  for (const Case& c : cases) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      // The language is set before the page opens and lasts for one round, so each page is built
      // in its language from the beginning.
      test::ScopedLocale language(QString::fromLatin1(c.locale));
      AiChatView* page = open(true, brightness, QString::fromLatin1(c.locale));
      EXPECT_EQ(page->list()->accessibleName(), QString::fromUtf8(c.list));
      const QStringList names{"ai-chat-empty-headline", "ai-chat-suggestion-movie",
                              "ai-chat-suggestion-continue", "ai-chat-suggestion-scifi"};
      for (int i = 0; i < names.size(); ++i) {
        QWidget* shown = w(names[i]);
        ASSERT_NE(shown, nullptr) << names[i].toStdString();
        EXPECT_TRUE(shown->isVisible()) << names[i].toStdString();
        // The headline is a label and the suggestions are buttons, and each type has its own way
        // to read the text.
        const QString text = qobject_cast<QLabel*>(shown)
                                 ? qobject_cast<QLabel*>(shown)->text()
                                 : qobject_cast<QAbstractButton*>(shown)->text();
        EXPECT_EQ(text, c.texts[i]);
      }
      EXPECT_TRUE(w(QStringLiteral("ai-chat-empty-icon"))->isVisible());
      // Looks at the whole host and not just the page; the names of the offending controls are
      // printed when it fails.
      ASSERT_TRUE(test::controlsWithoutNames(host()).isEmpty())
          << test::controlsWithoutNames(host()).join("\n").toStdString();
      // Gives names such as ai-chat-empty-zh_Hant-dark, so the four pictures do not overwrite each
      // other.
      const QString name = QStringLiteral("ai-chat-empty-%1-%2")
                               .arg(QLatin1String(c.locale))
                               .arg(brightness == Brightness::Light ? "light" : "dark");
      EXPECT_TRUE(test::screenshot(host(), name));
    }
  }
}

}  // namespace
}  // namespace cdl::assistant
