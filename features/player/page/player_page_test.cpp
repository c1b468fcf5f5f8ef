/*
 * Drives the page against a scripted engine whose log of short texts, such as "seek 55000", shows
 * what the page asked of it. The fixture builds a page for each test and hands it two fake
 * messengers, a hide timer fired by hand and a controller with harmless reporters. Most tests call
 * play() to open an item and report it as playing, then send keys, clicks or channel messages.
 * Effects that arrive through coroutines are polled with waitUntil, while those due at once are
 * checked directly. The page points into the fixture, so it must be destroyed before the fixture's
 * members.
 */
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_skip_prompt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPromise>
#include <QPushButton>
#include <QTest>

#include "core/async/detach.h"
#include "features/player/page/player_page_views.h"
#include "features/player/widgets/player_chrome.h"
#include "platform/channels/method_channel.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/settings_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::PlaybackStatus;
using test::run;
using test::waitUntil;

namespace {

// The runner's side of the page's channels: picture-in-picture always, the window channel only
// when a test asks for it.
struct PlayerPageRunner {
  // Carries the page's calls to the runner, while fromHost below carries what the runner tells the
  // page. Keeping them apart lets a test announce a change the page never asked for.
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  // Each entry is the channel's short word and the method, such as "pip exit", in order of
  // arrival. Tests clear it to count from a known point.
  QStringList calls;
  bool windowAnswers = false;
  bool fullscreen = false;

  PlayerPageRunner() {
    platform::MethodChannel pip(kPictureInPictureChannel, &toHost);
    // The handler keeps a pointer to this runner, so the runner must not move or die while its
    // messengers can still be called.
    pip.setMethodCallHandler(
        [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
          calls << QStringLiteral("pip ") + call.method;
          result->success(true);
        });
  }
  // Has to run before the page that should see the channel is built, which is why makePage calls
  // it first.
  void answerWindow() {
    windowAnswers = true;
    platform::MethodChannel window(QStringLiteral("cinderlux/window"), &toHost);
    window.setMethodCallHandler(
        [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
          calls << QStringLiteral("window ") + call.method;
          // The reply below returns this field for any method, so isFullScreen and setFullScreen
          // both answer with the state the fake window holds now.
          if (call.method == QLatin1String("setFullScreen")) fullscreen = call.arguments.toBool();
          result->success(fullscreen);
        });
  }
  // The reply to a pip call says only that it succeeded. A test that wants the mode to change
  // announces it here, and run() finishes the delivery before the test goes on.
  void tellPictureInPicture(bool on) {
    platform::MethodChannel channel(kPictureInPictureChannel, &fromHost);
    run(channel.invokeMethod(QStringLiteral("changed"), on));
  }
  int count(const QString& call) const { return int(calls.count(call)); }
};

// A hide timer the test fires by hand.
struct PageFakeTimer : PlayerTimer {
  // Both pointers lead to fields of the fixture, so a test can read the delay and fire the
  // callback although the page owns the timer.
  int* startedMs;
  std::function<void()>* fire;
  PageFakeTimer(int* started, std::function<void()>* onFire) : startedMs(started), fire(onFire) {}
  // Nothing is scheduled. A second start simply replaces the delay and the callback of the first,
  // as a rearmed timer would.
  void start(int milliseconds, std::function<void()> onFire) override {
    *startedMs = milliseconds;
    *fire = std::move(onFire);
  }
  void cancel() override {
    *startedMs = 0;
    *fire = nullptr;
  }
  // Active means a callback is stored. Calling that callback by hand does not clear it, so the
  // timer reads as active until cancel is called.
  bool isActive() const override { return *fire != nullptr; }
};

class PlayerPageTest : public ::testing::Test {
 protected:
  void SetUp() override { makePage(); }
  // The exit counter and the hide callback are declared after the page and would be destroyed
  // before it, though the page's closures point to them. Resetting the page here, then letting
  // queued events run, keeps them alive for long enough.
  void TearDown() override {
    page.reset();
    QApplication::processEvents();
  }

  void makePage(bool withWindow = false) {
    if (withWindow) runner.answerWindow();
    // This drops the previous script together with its log and engine, so a test that calls
    // makePage again resets its page first.
    scripted = std::make_unique<test::ScriptedBackend>();
    // Taken before the backend is moved into the options. The page owns it from then on, so this
    // pointer is good only while the page lives.
    backend = scripted->backend.get();
    PlayerPage::Options options;
    options.backend = std::move(scripted->backend);
    options.sources = &sources;
    options.toHost = &runner.toHost;
    options.fromHost = &runner.fromHost;
    options.onExit = [this] { ++exits; };
    // Any timer made here writes to the same two fields, so they show the latest start or cancel.
    options.timers = [this] { return std::make_unique<PageFakeTimer>(&hideStartedMs, &hideFire); };
    options.tuneController = [this](PlayerController::Options& controller) {
      controller.screenAwake = &awake;
      controller.analytics = [](const QString&, const OrderedJson&) {};
      controller.reportError = [this](std::exception_ptr, QString) {
        // A reporter that fails lets an engine failure escape the open sequence itself.
        if (reportingFails) throw std::runtime_error("diagnostics unavailable");
      };
    };
    page = std::make_unique<PlayerPage>(std::move(options));
    page->resize(1000, 640);
    page->show();
    page->activateWindow();
    // QApplication::focusWidget() is null while no window of the program is active, and key()
    // sends its events to that widget.
    EXPECT_TRUE(QTest::qWaitForWindowActive(page.get()));
    page->setFocus();
    QApplication::processEvents();
  }

  QStringList& log() { return scripted->log; }
  // For use once an open has made the engine; until then the pointer behind it can be null.
  test::ScriptedEngine& engine() { return *scripted->engine; }

  // A test passes its own stream when it needs to ask later whether the page released it.
  SourceSelection selection(const QString& name, std::shared_ptr<PlayableStream> stream = {}) {
    SourceSelection chosen;
    chosen.name = name;
    chosen.stream =
        stream ? stream
               : PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/") + name));
    return chosen;
  }

  // Opens a media and lets it play at a position.
  void play(std::chrono::seconds at = 65s, std::chrono::seconds duration = 300s) {
    run(page->playSelection(selection(QStringLiteral("film.mkv"))));
    engine().emitState(PlaybackStatus::playing, at, duration);
    ASSERT_TRUE(page->enabled());
  }

  // Sends a press without a release to the focused widget, so the event climbs to the page as a
  // real one would. Space carries its text because a text field inserts that text. The repeat flag
  // marks the presses a held key produces.
  void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text, repeat);
    QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : page.get(),
                            &press);
    QApplication::processEvents();
  }

  QString flashText() const { return page->flash() ? page->flash()->text : QString(); }
  QString flashDetail() const {
    return page->flash() ? page->flash()->detail.value_or(QString()) : QString();
  }
  QWidget* child(const QString& name) const { return page->findChild<QWidget*>(name); }

  // Declared before the page, like the coordinator, the runner and the script, so they are still
  // alive whenever the page is destroyed.
  SourceManager sources;
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  bool reportingFails = false;
  PlayerPageRunner runner;
  std::unique_ptr<test::ScriptedBackend> scripted;
  media::RoutedPlayerBackend* backend = nullptr;
  std::unique_ptr<PlayerPage> page;
  int exits = 0;
  // Zero means that no hide is pending: either none was started or the last one was cancelled.
  int hideStartedMs = 0;
  std::function<void()> hideFire;
};

}  // namespace

// Where the system reports no hidden application state (X11), minimising the window hides the
// player, whatever focus does meanwhile, and showing it again brings it back.
TEST_F(PlayerPageTest, AMinimisedWindowCountsAsHidden) {
  play();
  ASSERT_FALSE(page->appAway());
  page->showMinimized();
  ASSERT_TRUE(test::waitUntil([&] { return page->appAway(); }));
  // The signal is sent by hand while the window is still minimised. A page that judged by the
  // latest application state alone would take this for a return.
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(page->appAway());
  page->showNormal();
  EXPECT_TRUE(test::waitUntil([&] { return !page->appAway(); }));
}

// The skip offer stays where it is when the controls show or hide: a click aimed at it never
// lands on whatever moved under the pointer.
TEST_F(PlayerPageTest, TheSkipPromptStaysPutWhenTheControlsShowAndHide) {
  play();
  ASSERT_TRUE(page->controlsVisible());
  ASSERT_NE(page->skipPrompt(), nullptr);
  const QRect shown = page->skipPrompt()->geometry();
  // A hovered bar holds the controls open, so the hover is cleared or no timer would start.
  page->setBarHovered(false);
  page->scheduleHide();
  ASSERT_TRUE(hideFire);
  // Called through a copy, because hiding the controls may cancel or restart the timer, which
  // would overwrite the stored callback while it is running.
  auto fire = hideFire;
  fire();
  QApplication::processEvents();
  ASSERT_FALSE(page->controlsVisible());
  EXPECT_EQ(page->skipPrompt()->geometry(), shown);
  // Never under the bottom bar while it shows.
  EXPECT_LE(shown.bottom(), page->height() - child("player-control-bar")->height());
}

TEST_F(PlayerPageTest, HeldArrowJumpsOnEveryRepeatAndHeldFSwitchesOnce) {
  // The page from SetUp was built without a window channel, so it is replaced by one that can go
  // full screen.
  page.reset();
  makePage(true);
  play(60s);
  engine().seekMoves = false;  // the engine lags: the jumps add up on the pending target
  key(Qt::Key_Right);
  key(Qt::Key_Right, Qt::NoModifier, true);
  key(Qt::Key_Right, Qt::NoModifier, true);
  // From 60 s the three presses ask for 70, 80 and 90 s. Had each started from the engine's
  // lagging position, they would all have asked for 70.
  ASSERT_TRUE(waitUntil([&] { return log().count(QStringLiteral("seek 90000")) == 1; }));
  EXPECT_TRUE(log().contains(QStringLiteral("seek 70000")));
  EXPECT_TRUE(log().contains(QStringLiteral("seek 80000")));
  // The flash names the step of one press, not the 30 s the three add up to.
  EXPECT_EQ(flashText(), QStringLiteral("+10 s"));

  // Full screen support is known only after the runner has answered, so F waits for that answer.
  ASSERT_TRUE(waitUntil(
      [&] { return page->fullscreenSupported() && runner.count("window isFullScreen") == 1; }));
  key(Qt::Key_F);
  key(Qt::Key_F, Qt::NoModifier, true);
  key(Qt::Key_F, Qt::NoModifier, true);
  ASSERT_TRUE(waitUntil([&] { return page->fullscreen(); }));
  // Gives a wrongly repeated call the chance to arrive before the count. One switch is the rule,
  // since a second would turn full screen off again.
  QApplication::processEvents();
  EXPECT_EQ(runner.count(QStringLiteral("window setFullScreen")), 1);
}

TEST_F(PlayerPageTest, EscapeClosesAPanelThenPictureInPictureThenFullScreenThenThePlayer) {
  page.reset();
  makePage(true);
  play();
  page->openPanel(PlayerPanel::tracks);
  runner.tellPictureInPicture(true);
  ASSERT_TRUE(waitUntil([&] { return page->pictureInPicture().pictureInPicture(); }));
  run(page->setFullscreen(true));  // in picture-in-picture: leaves it, full screen unchanged
  EXPECT_FALSE(page->fullscreen());
  EXPECT_EQ(runner.count(QStringLiteral("pip exit")), 1);
  // The fake window is set to match the announcement below, so a later reply from it cannot
  // contradict what the page was told.
  runner.fullscreen = true;
  // Clears the exit recorded above, so the counts that follow belong to the Escape presses alone.
  runner.calls.clear();
  {
    platform::MethodChannel channel(QStringLiteral("cinderlux/window"), &runner.fromHost);
    run(channel.invokeMethod(QStringLiteral("fullScreenChanged"), true));
  }
  ASSERT_TRUE(page->fullscreen());

  // One press undoes one layer. The panel goes first, and the runner hears nothing of it.
  key(Qt::Key_Escape);
  EXPECT_FALSE(page->panel().has_value());
  EXPECT_TRUE(runner.calls.isEmpty());
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("pip exit")) == 1; }));
  // With the end of picture-in-picture announced, full screen is the next layer for Escape to
  // leave.
  runner.tellPictureInPicture(false);
  key(Qt::Key_Escape, Qt::NoModifier, true);  // a held Escape does nothing more
  EXPECT_EQ(runner.count(QStringLiteral("window setFullScreen")), 0);
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !page->fullscreen(); }));
  // Leaving full screen must not use up the exit as well; that takes one more press.
  EXPECT_EQ(exits, 0);
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return exits == 1; }));
}

TEST_F(PlayerPageTest, KeysDoNothingInATextFieldOrWhileAPanelIsOpen) {
  play();
  auto* field = new QLineEdit(page.get());
  field->show();
  field->setFocus();
  QApplication::processEvents();
  // Drops the entries of the opening, so an empty log below means that neither key reached the
  // player.
  log().clear();
  key(Qt::Key_Space);
  key(Qt::Key_Right);
  EXPECT_TRUE(log().isEmpty());
  // The space was typed into the field, while the arrow moved its cursor and left no text.
  EXPECT_EQ(field->text(), QStringLiteral(" "));

  page->setFocus();
  page->openPanel(PlayerPanel::speed);
  key(Qt::Key_Space);
  EXPECT_FALSE(log().contains(QStringLiteral("pause")));
  page->closePanel();
  // The same key works again once the panel is closed, which shows that the panel had blocked it
  // and the key was not simply dead.
  key(Qt::Key_Space);
  EXPECT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("pause")); }));
}

TEST_F(PlayerPageTest, AJumpBackFlashesTheStepOverTheTarget) {
  // Ten seconds back from 65 s is 55 s, which is 00:55 in the flash and 55000 ms in the engine's
  // log.
  play(65s);
  key(Qt::Key_Left);
  EXPECT_EQ(flashText(), QStringLiteral("-10 s"));
  EXPECT_EQ(flashDetail(), QStringLiteral("00:55"));
  ASSERT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("seek 55000")); }));
  // From 4 s the step would end at -6 s, so the target is held at zero and reads 00:00.
  engine().emitState(PlaybackStatus::playing, 4s);
  key(Qt::Key_Left);
  EXPECT_EQ(flashDetail(), QStringLiteral("00:00"));
  {
    test::ScopedLocale chinese(QStringLiteral("zh_Hant"));
    // Shift shortens the jump to three seconds. The page was built in English, so the Chinese unit
    // shows that the text is looked up when the flash is made.
    key(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(flashText(), QStringLiteral("+3 秒"));
  }
}

TEST_F(PlayerPageTest, ABadTimeKeepsTheDialogWithItsHintAndAGoodOneSeeks) {
  play(5s);
  key(Qt::Key_T, Qt::ControlModifier);
  QDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    dialog = page->findChild<QDialog*>(QStringLiteral("jump-to-time"));
    return dialog && dialog->isVisible();
  }));
  EXPECT_EQ(page->openDialogs(), 1);
  auto* input = dialog->findChild<QLineEdit*>(QStringLiteral("jump-to-time-input"));
  auto* hint = dialog->findChild<QLabel*>(QStringLiteral("jump-to-time-hint"));
  // The field starts from the current position, here 5 s.
  EXPECT_EQ(input->text(), QStringLiteral("00:05"));
  EXPECT_EQ(input->placeholderText(), QStringLiteral("1:23:45"));
  log().clear();
  key(Qt::Key_Space);  // the player's keys rest while the dialog is open
  EXPECT_FALSE(log().contains(QStringLiteral("pause")));
  // Four parts are one more than a clock time can have, and parseClock refuses them. The dialog
  // has to stay open and show its hint, not seek or close.
  input->setText(QStringLiteral("1:2:3:4"));
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(hint->isVisibleTo(dialog));
  EXPECT_EQ(hint->text(), QStringLiteral("Enter a time such as 1:23:45 or 12:30."));
  input->setText(QStringLiteral("1:00"));
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("seek 60000")); }));
  ASSERT_TRUE(waitUntil([&] { return page->openDialogs() == 0; }));
}

TEST_F(PlayerPageTest, TheSidePanelOverlaysBelowNineHundredAndDocksFromIt) {
  play();
  // One pixel below the docking width. The panel lies over the video, which keeps its full 899
  // pixels, and starts at 899 - 360 = 539.
  page->resize(899, 600);
  page->openPanel(PlayerPanel::settings);
  QApplication::processEvents();
  QWidget* side = child(QStringLiteral("panel-settings"));
  QWidget* barrier = child(QStringLiteral("panel-barrier"));
  EXPECT_TRUE(side->isVisible());
  EXPECT_EQ(side->geometry(), QRect(899 - 360, 0, 360, 600));
  EXPECT_TRUE(barrier->isVisible());
  EXPECT_EQ(child(QStringLiteral("video-gestures"))->width(), 899);

  // From 900 the panel takes its 360 pixels out of the video, leaving 540, and needs no barrier
  // because it covers nothing.
  page->resize(900, 600);
  ASSERT_TRUE(waitUntil([&] { return child(QStringLiteral("video-gestures"))->width() == 540; }));
  EXPECT_TRUE(page->sideDocked());
  EXPECT_FALSE(barrier->isVisible());
  EXPECT_EQ(side->geometry(), QRect(540, 0, 360, 600));

  // Narrower than the panel's usual 360, so the panel shrinks to the width of the window and does
  // not run off its edge.
  page->resize(300, 600);
  ASSERT_TRUE(waitUntil([&] { return child(QStringLiteral("video-gestures"))->width() == 300; }));
  EXPECT_EQ(side->width(), 300);
  EXPECT_TRUE(barrier->isVisible());
  // A click on the barrier only closes the panel.
  page->resize(899, 600);
  ASSERT_TRUE(waitUntil([&] { return child(QStringLiteral("video-gestures"))->width() == 899; }));
  log().clear();
  // The point lies left of the panel, over the video that the barrier covers. The empty check on
  // pause shows that the click does not pass through.
  QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
  QApplication::processEvents();
  EXPECT_FALSE(page->panel().has_value());
  EXPECT_FALSE(log().contains(QStringLiteral("pause")));
}

TEST_F(PlayerPageTest, TheSkipButtonsNeedATransportRowOfSevenHundredTwenty) {
  play();
  // The bar keeps a margin on each side, so adding both to the wanted row gives the page width at
  // which the row is exactly 719 or 720.
  const int margins = 2 * PlayerBottomBar::kMargin;
  for (const int row : {719, 720}) {
    SCOPED_TRACE(row);
    page->resize(row + margins, 600);
    QApplication::processEvents();
    ASSERT_EQ(child(QStringLiteral("player-transport"))->width(), row);
    const bool wide = row >= 720;
    EXPECT_EQ(child(QStringLiteral("player-skip-back"))->isVisible(), wide);
    EXPECT_EQ(child(QStringLiteral("player-skip-forward"))->isVisible(), wide);
    EXPECT_EQ(child(QStringLiteral("player-settings"))->isVisible(), wide);
  }
}

TEST_F(PlayerPageTest, TheTracksPopoverKeepsSixteenFromTheEdgesOfANarrowWindow) {
  play();
  page->resize(400, 600);
  QApplication::processEvents();
  test::click(child(QStringLiteral("player-tracks")));
  ASSERT_EQ(page->panel(), PlayerPanel::tracks);
  QWidget* popover = child(QStringLiteral("panel-tracks"));
  ASSERT_NE(popover, nullptr);
  EXPECT_TRUE(popover->isVisible());
  // A window of 400 less 16 on each side leaves 368.
  EXPECT_EQ(popover->findChild<QWidget*>(QStringLiteral("panel-content"))->width(), 368);
  EXPECT_EQ(popover->x(), 16);
  // QRect::bottom() is the last row inside the rectangle, one less than its edge, hence the added
  // 1. The popover ends 76 above the window's lower edge, at 524.
  EXPECT_EQ(popover->geometry().bottom() + 1, 600 - 76);
  EXPECT_TRUE(child(QStringLiteral("panel-barrier"))->isVisible());
  // A second press of the bar button closes it.
  page->openPanel(PlayerPanel::tracks);
  EXPECT_FALSE(page->panel().has_value());
}

TEST_F(PlayerPageTest, TheWheelStepsTheVolumeAndSeeksSideways) {
  play(60s);
  engine().emitVolume(98);
  QWidget* video = child(QStringLiteral("video-gestures"));
  // An angle delta of 120 is one notch of an ordinary wheel, positive when turned away from the
  // user. From 98 that notch has to end at 100%.
  QWheelEvent up(QPointF(10, 10), video->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                 Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(video, &up);
  ASSERT_TRUE(waitUntil([&] { return flashText() == QStringLiteral("100%"); }));
  EXPECT_TRUE(log().contains(QStringLiteral("volume 100")));
  // Shift makes the same wheel seek. A notch towards the user has a negative delta and jumps
  // forward, by the short step of three seconds.
  QWheelEvent towards(QPointF(10, 10), video->mapToGlobal(QPointF(10, 10)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::ShiftModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(video, &towards);
  EXPECT_EQ(flashText(), QStringLiteral("+3 s"));
}

TEST_F(PlayerPageTest, AClickOnTheVideoWithAPanelOpenOnlyClosesIt) {
  play();
  page->resize(1000, 600);
  page->openPanel(PlayerPanel::settings);  // docked: no barrier over the video
  ASSERT_TRUE(waitUntil([&] { return page->sideDocked(); }));
  log().clear();
  QWidget* video = child(QStringLiteral("video-gestures"));
  // The first click is used up by closing the panel. The second finds no panel and pauses, which
  // shows that the video itself takes clicks.
  test::click(video);
  EXPECT_FALSE(page->panel().has_value());
  EXPECT_FALSE(log().contains(QStringLiteral("pause")));
  test::click(video);
  EXPECT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("pause")); }));
}

TEST_F(PlayerPageTest, ASelectionWhileOpeningIsReleasedAtOnceAndASecondStopAnswersFalse) {
  // The open waits on this promise, so the test decides how long the page stays in the opening
  // state.
  QPromise<void> gate;
  gate.start();
  const QFuture<void> gated = gate.future();
  // Set before the open, since the hook is handed the engine as it is made and the gate has to be
  // in place by then.
  scripted->prepare = [gated](test::ScriptedEngine& made) { made.openGate = gated; };
  auto first = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/first.mkv")));
  auto second = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/second.mkv")));
  // The task runs as far as the closed gate and is kept, not waited for; waiting here would never
  // end, because the gate is opened further down.
  QCoro::Task<void> opening = page->playSelection(selection(QStringLiteral("first.mkv"), first));
  run(page->playSelection(selection(QStringLiteral("second.mkv"), second)));
  // The page takes charge of a selection even when it turns it down, so the second stream must be
  // released while the first stays in use.
  EXPECT_TRUE(second->released());
  EXPECT_FALSE(first->released());

  QCoro::Task<bool> stopping = page->stopPlayback();
  // One stop is already pending, so this one answers false at once and does not queue behind it.
  EXPECT_FALSE(run(page->stopPlayback()));
  EXPECT_FALSE(log().contains(QStringLiteral("stop")));  // the stop waits for the open
  gate.finish();
  run(std::move(opening));
  EXPECT_TRUE(run(std::move(stopping)));
  EXPECT_TRUE(first->released());
  // The refused item never got as far as the engine.
  EXPECT_EQ(log().filter(QStringLiteral("second")).size(), 0);
}

TEST_F(PlayerPageTest, AFailedOpenNeverBlocksALaterStop) {
  // A stop asked for while the open still runs waits for it, then stops, and the page takes the
  // next item.
  struct Case {
    const char* what;
    bool escapes;  // the failure leaves the open sequence itself, not only the engine's open
  } cases[] = {{"the engine refuses the file", false}, {"the open sequence fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared because the prepare hook and the waiting open keep copies of its future, and a new
    // gate is needed for each case.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    const QFuture<void> gated = gate->future();
    const auto refusal = std::make_exception_ptr(std::runtime_error("no such file"));
    scripted->prepare = [gated, refusal](test::ScriptedEngine& made) {
      made.openGate = gated;
      made.openFailures.push_back(refusal);
    };
    if (scripted->engine) {  // the engine of an earlier open, when the router keeps it
      engine().openGate = gated;
      engine().openFailures.push_back(refusal);
    }
    // In the second case the error reporter throws while the refusal is being handled, so the
    // exception comes out of playSelection itself.
    reportingFails = c.escapes;
    QCoro::Task<void> opening = page->playSelection(selection(QStringLiteral("slow.mkv")));
    std::optional<bool> stopped;
    // Writes the answer where the test can look without waiting. The coroutine captures nothing
    // and gets what it needs as parameters, which its frame keeps for as long as it runs.
    auto stopInto = [](QCoro::Task<bool> stopping, std::optional<bool>* out) -> QCoro::Task<void> {
      *out = co_await std::move(stopping);
    };
    detach(stopInto(page->stopPlayback(), &stopped), QStringLiteral("stop"));
    // Still empty, so the stop has not answered before the open is settled.
    EXPECT_FALSE(stopped.has_value());
    gate->finish();
    bool escaped = false;
    try {
      run(std::move(opening));
    } catch (const std::runtime_error&) {
      escaped = true;
    }
    EXPECT_EQ(escaped, c.escapes);
    // The stop must finish even when the open ended by throwing; a page that marked the end of
    // opening only on the normal path would leave it waiting here.
    ASSERT_TRUE(test::waitUntil([&] { return stopped.has_value(); }));
    EXPECT_TRUE(*stopped);
    reportingFails = false;
    // Nothing of the failed open stays behind: the next item opens.
    log().clear();
    run(page->playSelection(selection(QStringLiteral("next.mkv"))));
    EXPECT_TRUE(log().contains("open http://127.0.0.1:9/next.mkv"))
        << log().join(", ").toStdString();
    EXPECT_TRUE(run(page->stopPlayback()));
  }
}

TEST_F(PlayerPageTest, AFailingStopSaysSoAndCanBeTriedAgain) {
  test::UiHost host;
  // The page becomes part of the host for this test, so that its messages have somewhere to
  // appear.
  page->setParent(nullptr);
  host.showPage(page.get());
  play();
  engine().failStop = true;
  EXPECT_FALSE(run(page->stopPlayback()));
  EXPECT_EQ(host.toast(), QStringLiteral("Could not stop playback. Try going back again."));
  // The failed stop has to clear this mark, or the next attempt would be turned away as a second
  // stop.
  EXPECT_FALSE(page->controller().state().closing);
  engine().failStop = false;
  EXPECT_TRUE(run(page->stopPlayback()));
  // The fixture's unique_ptr owns the page. It leaves the host before the host is destroyed, as a
  // parent widget deletes its children.
  page->setParent(nullptr);
}

TEST_F(PlayerPageTest, AStopResetsFrameRotationAndOverlayAndShowsTheControls) {
  play();
  // The two keys move the frame away from its defaults of fit and zoom 1.0, so the comparison
  // after the stop has something to prove.
  key(Qt::Key_Z);
  key(Qt::Key_O);
  EXPECT_EQ(flashText(), QStringLiteral("Fill · Default · 2×"));
  page->toggleStatsOverlay();
  page->openPanel(PlayerPanel::help);
  // Hides the controls, so finding them visible afterwards is the work of the stop.
  page->toggleControls();
  EXPECT_TRUE(run(page->stopPlayback()));
  EXPECT_EQ(page->frame(), VideoFrameSettings{});
  EXPECT_EQ(page->rotation(), 0);
  EXPECT_FALSE(page->statsOverlay());
  EXPECT_FALSE(page->panel().has_value());
  EXPECT_TRUE(page->controlsVisible());
  EXPECT_FALSE(page->controller().state().name.has_value());
  EXPECT_TRUE(log().contains(QStringLiteral("stop")));
}

// The page's picture settings are the engine's to draw (the box alone keeps a 16:9 picture
// 16:9), and its subtitles rise above the control bar while that shows; a stop puts all back.
TEST_F(PlayerPageTest, PictureSettingsAndTheControlBarReachTheEngine) {
  play();
  QWidget* bar = child(QStringLiteral("player-control-bar"));
  ASSERT_TRUE(bar && bar->isVisible());
  // The subtitles are raised by exactly the height of the bar, and the next step expects 0 once
  // the bar is hidden.
  EXPECT_TRUE(waitUntil([&] { return log().contains("lift " + QString::number(bar->height())); }))
      << log().join(", ").toStdString();
  page->toggleControls();
  EXPECT_TRUE(waitUntil([&] { return log().last() == "lift 0"; })) << log().join(", ").toStdString();

  // Starts from an empty log, so the one aspect entry expected below cannot come from the opening.
  log().clear();
  // The empty first argument leaves the fit mode as it is and changes the aspect alone.
  page->setFrame(page->frame().copyWith(std::nullopt, 2));  // 4:3
  page->setRotation(1);
  page->setFrame(page->frame().copyWith(VideoFitMode::fill));  // the aspect is not sent again
  EXPECT_TRUE(waitUntil([&] { return log().contains("rotation 1"); }));
  EXPECT_EQ(log().filter("aspect"), QStringList{"aspect " + QString::number(4.0 / 3)});

  log().clear();
  EXPECT_TRUE(run(page->stopPlayback()));
  // The stop answers before its resets are certain to have reached the engine, so the rotation is
  // waited for.
  EXPECT_TRUE(waitUntil([&] { return log().contains("rotation 0"); }))
      << log().join(", ").toStdString();
  EXPECT_TRUE(log().contains("aspect video"));
}

// Settings → Subtitles: the default language and the size reach the player, at mount and at
// every later change; the player's own size menu stores the preference.
TEST_F(PlayerPageTest, SubtitleLanguageAndSizeFollowTheAppearancePreferences) {
  page.reset();
  // The page reads the preferences while it is built, so the scope and both values come first, and
  // the page from SetUp is dropped before that.
  test::ScopedAppearance appearance;
  appearance.controller()->setSubtitleLanguage(QStringLiteral("off"));
  appearance.controller()->setSubtitleScale(1.5);
  makePage();
  // Set after makePage, which replaces the script and any hook on it, and before play, which makes
  // the engine.
  scripted->prepare = [](test::ScriptedEngine& engine) { engine.scalesSubtitles = true; };
  EXPECT_EQ(page->controller().subtitles().preferredLanguage, QStringLiteral("off"));
  EXPECT_EQ(page->subtitleScale(), 1.5);
  play();
  EXPECT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("scale 1.5")); }))
      << log().join(", ").toStdString();

  appearance.controller()->setSubtitleLanguage(QStringLiteral("zh"));
  EXPECT_EQ(page->controller().subtitles().preferredLanguage, QStringLiteral("zh"));
  appearance.controller()->setSubtitleScale(2.0);
  // The same size a second time must not be sent again. The events processed below give a repeated
  // entry time to show before the count.
  appearance.controller()->setSubtitleScale(2.0);
  EXPECT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("scale 2")); }));
  QApplication::processEvents();
  EXPECT_EQ(log().count(QStringLiteral("scale 2")), 1);

  // This goes the other way: a size chosen in the player is stored as the preference, and then
  // reaches the engine like any other change.
  page->setSubtitleScale(0.75);
  EXPECT_EQ(appearance.controller()->subtitleScale(), 0.75);
  EXPECT_EQ(appearance.rows().value(QStringLiteral("subtitleScale")), QStringLiteral("0.75"));
  EXPECT_TRUE(waitUntil([&] { return log().contains(QStringLiteral("scale 0.75")); }));
  EXPECT_EQ(page->subtitleScale(), 0.75);
  page.reset();  // before the appearance scope ends
}

TEST_F(PlayerPageTest, TheHandedInBackendIsDisposedWithThePage) {
  play();
  // The pointer becomes null if the backend is deleted with the page. A backend that lives a
  // little longer has to be disposed already, so both outcomes pass.
  QPointer<media::RoutedPlayerBackend> handed(backend);
  // Keeps the stream alive past the page, so its release can still be asked about.
  auto stream = page->controller().stream();
  page.reset();
  EXPECT_TRUE(!handed || handed->isDisposed());
  ASSERT_TRUE(waitUntil([&] { return stream->released(); }));
}

TEST_F(PlayerPageTest, LeavingPictureInPictureIsAllowedWithAnErrorShown) {
  play();
  ASSERT_TRUE(waitUntil([&] { return page->pictureInPicture().supported(); }));
  runner.tellPictureInPicture(true);
  ASSERT_TRUE(waitUntil([&] { return page->pictureInPicture().pictureInPicture(); }));
  // The error state and the failed open together disable the page's controls, yet the way out of
  // picture-in-picture has to stay usable.
  engine().emitState(PlaybackStatus::error, 65s);
  page->controller().failOpen();
  ASSERT_FALSE(page->enabled());
  QWidget* button = child(QStringLiteral("player-pip-compact"));
  ASSERT_TRUE(button->isVisible());
  test::click(button);
  ASSERT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("pip exit")) == 1; }));
  // Entering still needs controllable media.
  runner.tellPictureInPicture(false);
  // The mode is off now, so the toggle would mean entering, which a failed item does not allow.
  run(page->togglePictureInPicture());
  EXPECT_EQ(runner.count(QStringLiteral("pip enter")), 0);
}

TEST_F(PlayerPageTest, ControlsCarryNamesAndRoles) {
  play();
  // Leaves a transport row of at least 720, so the skip and settings buttons are showing when they
  // are checked.
  page->resize(1000, 600);
  QApplication::processEvents();
  for (const char* name :
       {"player-back", "player-more", "player-play", "player-skip-back", "player-skip-forward",
        "player-mute", "player-tracks", "player-speed", "player-settings"}) {
    SCOPED_TRACE(name);
    QWidget* control = child(QString::fromLatin1(name));
    ASSERT_NE(control, nullptr);
    EXPECT_FALSE(control->accessibleName().isEmpty());
  }
  // The name tells what a press would do, so it reads Pause while the item plays.
  EXPECT_EQ(child(QStringLiteral("player-play"))->accessibleName(), QStringLiteral("Pause"));
  EXPECT_EQ(child(QStringLiteral("playback-time"))->accessibleName(),
            QStringLiteral("01:05 / 05:00"));
}

TEST_F(PlayerPageTest, ScreenshotsOfAnErrorAndTheDockedPanelStayDarkInBothLanguages) {
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    SCOPED_TRACE(locale.toStdString());
    test::ScopedLocale language(locale);
    for (const Brightness brightness : {Brightness::Dark, Brightness::Light}) {
      // A new page for each language and brightness, so neither texts nor colours are left over
      // from the round before.
      page.reset();
      makePage();
      test::UiHost host(brightness, locale);
      host.resize(1100, 640);
      host.showPage(page.get());
      const QString mode =
          brightness == Brightness::Dark ? QStringLiteral("dark") : QStringLiteral("light");
      // The page draws on its own dark theme whatever the application shows.
      EXPECT_EQ(AppTheme::of(child(QStringLiteral("player-play"))).brightness, Brightness::Dark);

      // The engine made for this item refuses it, which brings up the error layer.
      scripted->prepare = [](test::ScriptedEngine& made) {
        made.openFailures.push_back(std::make_exception_ptr(std::runtime_error("no such file")));
      };
      run(page->playSelection(selection(QStringLiteral("broken.mkv"))));
      ASSERT_TRUE(page->statusLayers()->errorLayer()->isVisible());
      EXPECT_FALSE(page->statusLayers()->errorLayer()->text().isEmpty());
      test::screenshot(&host, QStringLiteral("player-page-error-%1-%2").arg(locale, mode));

      run(page->stopPlayback());
      // Without this the next engine made would be given the same refusal, and play() would fail.
      scripted->prepare = nullptr;
      play();
      page->openPanel(PlayerPanel::settings);
      // Docking is finished when the video has given up the panel's 360 pixels; a shot taken
      // earlier could catch the old layout.
      ASSERT_TRUE(waitUntil(
          [&] { return child(QStringLiteral("video-gestures"))->width() == page->width() - 360; }));
      test::screenshot(&host, QStringLiteral("player-page-docked-panel-%1-%2").arg(locale, mode));
      // Back to the fixture before the host goes out of scope and deletes its children.
      page->setParent(nullptr);
    }
  }
}

TEST_F(PlayerPageTest, ControlsHideTwoSecondsAfterTheLastRearmOnlyWhilePlayingFreely) {
  play();
  page->setBarHovered(false);  // the pointer rests over the video, not a bar
  page->scheduleHide();
  // The delay is recorded in milliseconds by the fake timer, which never runs by itself, so the
  // test does not wait two seconds.
  ASSERT_EQ(hideStartedMs, 2000);
  auto fire = hideFire;
  fire();
  EXPECT_FALSE(page->controlsVisible());
  QWidget* video = child(QStringLiteral("video-gestures"));
  // Movement over the video brings the controls back after the hide.
  QTest::mouseMove(video, video->rect().center());
  QApplication::processEvents();
  EXPECT_TRUE(page->controlsVisible());

  // One reason to keep the controls up: on brings it about, and off takes it away again so the
  // next case starts from free playback.
  struct Hold {
    const char* what;
    std::function<void()> on, off;
  };
  const Hold holds[] = {
      {"paused", [&] { engine().emitState(PlaybackStatus::paused, 65s); },
       [&] { engine().emitState(PlaybackStatus::playing, 65s); }},
      {"panel", [&] { page->openPanel(PlayerPanel::speed); }, [&] { page->closePanel(); }},
      {"dialog", [&] { page->panelOpened(); }, [&] { page->panelClosed(); }},
      {"pointer", [&] { page->setPointerDown(true); }, [&] { page->setPointerDown(false); }},
      {"bar", [&] { page->setBarHovered(true); }, [&] { page->setBarHovered(false); }},
      {"drag", [&] { page->setScrubPosition(1000.0); },
       [&] { page->setScrubPosition(std::nullopt); }},
      {"boost", [&] { page->startBoost(); }, [&] { page->endBoost(); }},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.what);
    hold.on();
    page->scheduleHide();
    // From the second case on, the case before has left a timer running, so a hold has to end a
    // pending hide as well as refuse a new one.
    EXPECT_FALSE(page->hideTimerActive());
    hold.off();
    page->scheduleHide();
    // Shows that off really lifted the hold, so a later case cannot pass because of an earlier
    // one.
    EXPECT_TRUE(page->hideTimerActive());
  }
  // A failed open counts as not playing, and the controls stay up with the error.
  page->controller().failOpen();
  page->scheduleHide();
  EXPECT_FALSE(page->hideTimerActive());
}
