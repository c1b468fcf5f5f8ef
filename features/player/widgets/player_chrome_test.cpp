/*
 * Tests the player chrome: the pure text, position and geometry helpers, and the widgets that show
 * them. The helpers are checked by plain calls on literal inputs, while the widgets are put in a
 * real window and examined through object names, accessors and events. Time in the auto-hide and
 * flash tests comes from a hand-fired timer factory, so nothing there waits on a clock; only the
 * last fade check waits for a real animation. Tests that compare translated text first pin the
 * language with a scoped locale, which has to stay alive until the last comparison.
 */
#include "features/player/widgets/player_chrome.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>

#include "features/player/widgets/controls_auto_hide.h"
#include "l10n/player_kit_texts.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {

// Timers that run only when the test fires them.
struct ChromeFakeTimers {
  // Each timer enters itself in the owner's list on construction and leaves it on destruction, so
  // the list holds just the living timers. The owner must therefore outlive them, which the tests
  // ensure by declaring it before the object that takes the factory.
  struct Timer : PlayerTimer {
    ChromeFakeTimers* owner;
    std::function<void()> onFire;
    int delay = 0;
    explicit Timer(ChromeFakeTimers* o) : owner(o) { owner->timers << this; }
    ~Timer() override { owner->timers.removeAll(this); }
    void start(int ms, std::function<void()> fire) override {
      delay = ms;
      onFire = std::move(fire);
    }
    void cancel() override { onFire = nullptr; }
    // A stored callback is the whole notion of pending: start sets it, while cancel and firing
    // clear it. Starting again overwrites both delay and callback, which is how a re-arm replaces
    // the earlier run.
    bool isActive() const override { return bool(onFire); }
  };
  QList<Timer*> timers;
  PlayerTimerFactory factory() {
    return [this] { return std::unique_ptr<PlayerTimer>(new Timer(this)); };
  }
  // Fires the pending timer after `ms` have passed since it started; false when none is due.
  bool elapse(int ms) {
    // No time adds up between calls: `ms` is compared with the full delay each time, so
    // elapse(1999) followed by elapse(1) would not fire a 2000 ms timer. The loop returns after
    // one firing, because the callback may create or destroy timers and so change the list being
    // walked.
    for (Timer* t : timers) {
      if (t->onFire && ms >= t->delay) {
        // The callback is moved out and the slot cleared before the call, so a callback that
        // starts the same timer again keeps its new run. The explicit null is needed because a
        // moved-from std::function is left in an unspecified state.
        auto fire = std::move(t->onFire);
        t->onFire = nullptr;
        fire();
        return true;
      }
    }
    return false;
  }
};

// A fixed noon as the current time makes the sleep chip's countdown depend only on the offset a
// test adds to it.
StatusChipInputs kitChipInputs() {
  StatusChipInputs in;
  in.now = QDateTime(QDate(2026, 1, 1), QTime(12, 0));
  return in;
}

QStringList kitChipTexts(const QList<StatusChip>& chips) {
  QStringList out;
  for (const auto& chip : chips) out << chip.spec.label;
  return out;
}

}  // namespace

TEST(PlayerChrome, ControlsHideTwoSecondsAfterTheLastRearmOnlyWhenNothingHoldsThem) {
  ChromeFakeTimers timers;
  ControlsHideConditions conditions;
  conditions.playing = true;
  // The conditions are read through a reference, so changing the local variable later changes what
  // the next scheduleHide sees.
  ControlsAutoHide autoHide([&] { return conditions; }, nullptr, timers.factory());
  EXPECT_TRUE(autoHide.visible());
  autoHide.scheduleHide();
  // 1999 is below the 2000 ms delay, so the timer stays pending and the controls stay up.
  EXPECT_FALSE(timers.elapse(1999));
  autoHide.scheduleHide();  // a re-arm starts the 2 s again
  ASSERT_TRUE(autoHide.pending());
  EXPECT_EQ(timers.timers.first()->delay, 2000);
  EXPECT_TRUE(timers.elapse(2000));
  EXPECT_FALSE(autoHide.visible());

  // Each of these keeps the controls up.
  const std::pair<const char*, std::function<void(ControlsHideConditions&)>> holds[] = {
      {"paused", [](auto& c) { c.playing = false; }},
      {"error", [](auto& c) { c.error = true; }},
      {"panel", [](auto& c) { c.panelOpen = true; }},
      {"dialog", [](auto& c) { c.openDialogs = 1; }},
      {"drag", [](auto& c) { c.scrubbing = true; }},
      {"pressed pointer", [](auto& c) { c.pointerDown = true; }},
      {"hovered bar", [](auto& c) { c.barHovered = true; }},
      {"boost", [](auto& c) { c.boosting = true; }},
      {"busy", [](auto& c) { c.busy = true; }},
      {"unmounted", [](auto& c) { c.mounted = false; }},
  };
  // Each round starts from fresh conditions, so one hold is tested at a time. The timer must be
  // pending before the hold is applied; otherwise the later check could not show that scheduleHide
  // cancels a running countdown rather than merely declining to start one.
  for (const auto& [name, hold] : holds) {
    conditions = ControlsHideConditions{};
    conditions.playing = true;
    autoHide.showControls();
    ASSERT_TRUE(autoHide.pending()) << name;
    hold(conditions);
    autoHide.scheduleHide();
    EXPECT_FALSE(autoHide.pending()) << name;
    // With no callback stored, even a very long time fires nothing.
    EXPECT_FALSE(timers.elapse(100000)) << name;
    EXPECT_TRUE(autoHide.visible()) << name;
  }
  // A toggle hides at once with media and no error; with an error it shows instead.
  conditions = ControlsHideConditions{};
  autoHide.toggleControls(true, false);
  EXPECT_FALSE(autoHide.visible());
  autoHide.toggleControls(true, true);
  EXPECT_TRUE(autoHide.visible());
  // The controls are already visible here, so this shows that a toggle without media does not hide
  // them.
  autoHide.toggleControls(false, false);
  EXPECT_TRUE(autoHide.visible());
  // A handed-in notifier is the one that changes.
  ControlsVisibility shared;
  // The shared visibility is passed by pointer and declared first, so it outlives the controller
  // that writes to it.
  ControlsAutoHide second([&] { return conditions; }, &shared, timers.factory());
  second.hide();
  EXPECT_FALSE(shared.value());
}

TEST(PlayerChrome, ErrorLayerTexts) {
  test::ScopedLocale locale("en");
  const std::pair<std::optional<PlayerError>, const char*> cases[] = {
      {PlayerError::openFile, "Could not open the file. Choose again."},
      {PlayerError::playbackCommand, "Playback failed. Reopen the media file."},
      {PlayerError::audioDiscRequired,
       "CDA files point to an audio CD. Open the track from a Windows optical drive with the "
       "original disc inserted."},
      {PlayerError::protectedAudio,
       "This audio is encrypted. Protected Audible/AAX playback is not supported; choose an "
       "authorized unencrypted audio file."},
  };
  for (const auto& [error, text] : cases) {
    // Both values of the engine flag must give the same text, since a specific player error takes
    // precedence over the generic message.
    EXPECT_EQ(playbackErrorText(error, false), QString::fromUtf8(text));
    EXPECT_EQ(playbackErrorText(error, true), QString::fromUtf8(text));  // the player's wins
  }
  EXPECT_EQ(playbackErrorText(std::nullopt, true),
            "Playback failed. Check the file or choose another.");
  EXPECT_FALSE(playbackErrorText(std::nullopt, false));
  // The language is passed explicitly here, so the scoped English locale has no effect on these
  // two lookups.
  EXPECT_EQ(playerKitText(PlayerKitText::ErrorGeneric, "zh_Hant"),
            "播放失敗，請檢查檔案或重新選擇。");
  EXPECT_EQ(playerKitText(PlayerKitText::ErrorGeneric, "zh"), "播放失败，请检查文件或重新选择。");
}

TEST(PlayerChrome, ReadSpeedLabelAndRemoteBadge) {
  test::ScopedLocale locale("en");
  EXPECT_EQ(readSpeedText(12.3456), "12.35 MB/s");
  EXPECT_EQ(readSpeedText(std::nullopt), "-- MB/s");
  EXPECT_EQ(readSpeedText(0.0), "0.00 MB/s");
  QWidget window;
  auto* label = new PlayerReadSpeedLabel(&window);
  window.show();
  label->setReadSpeed(12.3456);
  EXPECT_EQ(label->findChild<QLabel*>("playback-read-speed")->text(), "12.35 MB/s");
  // The badge accessor gives null until the media is marked remote, so callers have to check it.
  EXPECT_EQ(label->badge(), nullptr);
  label->setRemote(true);
  auto* badge = qobject_cast<QLabel*>(label->badge());
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->objectName(), "playback-remote-badge");
  EXPECT_EQ(badge->text(), "Remote");
  EXPECT_EQ(badge->toolTip(), "Streaming through remote access. Uses server traffic.");
  label->setReadSpeed(std::nullopt);
  EXPECT_EQ(label->text(), "-- MB/s");
}

TEST(PlayerChrome, StatusChipsInOrderWithTheirTextsAndActions) {
  test::ScopedLocale locale("en");
  QStringList ran;
  StatusChipActions actions;
  actions.resetSpeed = [&] { ran << "resetSpeed"; };
  actions.resetFrame = [&] { ran << "resetFrame"; };
  actions.repeatOff = [&] { ran << "repeatOff"; };

  StatusChipInputs in = kitChipInputs();
  EXPECT_TRUE(statusChips(in, actions).isEmpty());  // speed 1.0, nothing set
  // The inputs are set in a different order from the expected chips: the audio delay comes last
  // here but third in the list. With only the A mark set, the loop chip reads "A-".
  in.tools.speed = 1.5;
  in.tools.ab.a = 5s;
  // A zoom of 2.0 is enough to bring up the picture chip, yet its text stays "Best fit": aspect
  // index 0 falls back to the fit label, and the zoom is not part of it.
  in.frame = {VideoFitMode::fit, 0, 2.0};
  in.tools.repeatOne = true;
  in.audioDelay = 50ms;
  QList<StatusChip> chips = statusChips(in, actions);
  EXPECT_EQ(kitChipTexts(chips),
            (QStringList{"1.5×", "A-", "+0.05 s", "Best fit", "Repeat this item"}));
  EXPECT_EQ(chips.first().key, "chip-speed");
  EXPECT_EQ(chips.last().spec.tooltip, "");  // the repeat chip has no tooltip
  chips.first().spec.onSecondary();
  EXPECT_EQ(ran, (QStringList{"resetSpeed"}));

  in = kitChipInputs();
  in.tools.ab = {5s, 9s};
  in.frame = {VideoFitMode::fill, 0, 1.0};
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"A-B", "Fill"}));
  // A nonzero aspect index takes over the label, so "2.21:1" appears instead of "Original size".
  in.frame = {VideoFitMode::original, 5, 1.0};
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"A-B", "2.21:1"}));

  // Sleep: past end time 00:00; end of item alone; both shows the time left.
  in = kitChipInputs();
  // The end time lies 3 s in the past, and the remaining time stops at zero instead of going
  // negative.
  in.tools.sleepAt = in.now.addSecs(-3);
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"00:00"}));
  in.tools.sleepAt.reset();
  in.tools.sleepAtEnd = true;
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"End of item"}));
  // The end-of-item flag is still set from the step above, so this covers both at once: 125 s left
  // gives 2 min 5 s.
  in.tools.sleepAt = in.now.addSecs(125);
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"02:05"}));

  in = kitChipInputs();
  in.alignmentPhase = AlignmentChipPhase::matching;
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)),
            (QStringList{"Matching dialogue and validating timing…"}));
  in.alignmentPhase = AlignmentChipPhase::done;
  // A finished alignment with a result that is not usable asks for more evidence; the usable flag
  // alone switches the text.
  in.alignmentHasResult = true;
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"More evidence needed"}));
  in.alignmentUsable = true;
  EXPECT_EQ(kitChipTexts(statusChips(in, actions)), (QStringList{"Alignment ready to preview"}));

  // In the row a long press (right click) runs the reset, and the chip is named by its tooltip.
  QWidget window;
  auto* row = new PlayerStatusChipRow(&window);
  in = kitChipInputs();
  in.tools.speed = 1.5;
  row->setChips(statusChips(in, actions));
  window.show();
  ASSERT_EQ(row->chips().size(), 1);
  PlayerChip* speed = row->chips().first();
  EXPECT_EQ(speed->objectName(), "chip-speed");
  // The visible label is only "1.5×", so the accessible name has to come from the tooltip to say
  // what the number means.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(speed)->text(QAccessible::Name),
            "Playback speed");
  QTest::mouseClick(speed, Qt::RightButton, {}, speed->rect().center());
  EXPECT_EQ(ran.last(), "resetSpeed");
  row->setChips(statusChips(kitChipInputs(), actions));
  EXPECT_TRUE(row->chips().isEmpty());
}

TEST(PlayerChrome, FlashLastsNineHundredMillisecondsAfterTheLastOne) {
  ChromeFakeTimers timers;
  PlayerFlash flash(timers.factory());
  flash.flash(PlayerGlyph::rewind, "-10 s", "00:55");
  ASSERT_TRUE(flash.current());
  EXPECT_EQ(*flash.current(), (FlashMessage{PlayerGlyph::rewind, "-10 s", "00:55"}));
  flash.flash(PlayerGlyph::fastForward, "+10 s", "01:15");  // replaces, restarts the time
  EXPECT_EQ(flash.current()->text, "+10 s");
  EXPECT_EQ(timers.timers.first()->delay, 900);
  // One firing is enough to clear the message although flash ran twice, because the second call
  // restarted the countdown instead of adding another.
  EXPECT_TRUE(timers.elapse(900));
  EXPECT_FALSE(flash.current());
  flash.flash(PlayerGlyph::clock, "x");
  flash.dispose();
  // Dispose leaves no countdown pending but keeps the message, so "x" is still current below and
  // the later flash is ignored.
  EXPECT_FALSE(timers.elapse(900));
  flash.flash(PlayerGlyph::clock, "after dispose");
  EXPECT_EQ(flash.current()->text, "x");
}

TEST(PlayerChrome, StatusLayersShowTogetherAndTheBoostHidesTheFlash) {
  test::ScopedLocale locale("en");
  QWidget window;
  window.resize(800, 450);
  auto* layers = new PlayerStatusLayers(&window);
  layers->setGeometry(window.rect());
  window.show();
  StatusLayerState state;
  state.noMedia = true;
  state.loading = true;
  layers->setState(state);
  // The layer accessors return null for a layer that is not shown, so a non-null result means
  // visible. Empty and loading are independent and can appear together.
  ASSERT_NE(layers->emptyLayer(), nullptr);
  ASSERT_NE(layers->loadingLayer(), nullptr);
  EXPECT_EQ(layers->findChild<QLabel*>("player-empty-text")->text(),
            "Open a video to start watching");
  EXPECT_EQ(layers->findChild<QProgressBar*>("player-loading-bar")->accessibleName(), "Loading…");
  EXPECT_EQ(layers->errorLayer(), nullptr);
  state = {};
  state.errorText = playbackErrorText(std::nullopt, true);
  state.flash = FlashMessage{PlayerGlyph::rewind, "-10 s", "00:55"};
  layers->setState(state);
  EXPECT_EQ(layers->errorLayer()->text(), "Playback failed. Check the file or choose another.");
  ASSERT_NE(layers->flashLayer(), nullptr);
  EXPECT_EQ(layers->flashLayer()->objectName(), "player-osd");
  EXPECT_LT(layers->flashLayer()->geometry().center().y(), 225);  // a little above the middle
  // The flash stays set in the state, so its disappearance below comes from the boost alone. The
  // text names the boosted speed: a current speed of 1.0 reads "2×".
  state.boostText = boostText(1.0);
  layers->setState(state);
  EXPECT_EQ(layers->flashLayer(), nullptr);
  ASSERT_NE(layers->boostLayer(), nullptr);
  EXPECT_EQ(layers->boostLayer()->text(), "2× fast forward · release to restore");
  EXPECT_TRUE(layers->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(PlayerChrome, TimeTextPositionAndMarks) {
  // Micros counts microseconds, so milliseconds are multiplied by 1000.
  const auto ms = [](qint64 v) { return playback::Micros(v * 1000); };
  EXPECT_EQ(timeText(ms(120000), 65000, false), "01:05 / 02:00");
  EXPECT_EQ(timeText(ms(120000), 65000, true), "01:05 / -00:55");
  EXPECT_EQ(timeText(ms(0), 65000, false), "01:05 / --:--");
  // 60 s minus 65 s would be -5 s; the remaining time is held at zero and keeps its minus sign.
  EXPECT_EQ(timeText(ms(60000), 65000, true), "01:05 / -00:00");  // past the end
  // A duration of two hours puts the position in hour format too, so both sides have the same
  // width.
  EXPECT_EQ(timeText(ms(7200000), 65000, false), "00:01:05 / 02:00:00");
  EXPECT_EQ(shownPositionMs(std::nullopt, ms(5000), ms(10000)), 5000);
  // A scrub position wins over the tools position and keeps its fraction, which is why exact
  // equality holds.
  EXPECT_EQ(shownPositionMs(61234.6, ms(5000), ms(100000)), 61234.6);
  EXPECT_EQ(shownPositionMs(std::nullopt, ms(5000), ms(0)), 1);  // clamped to 0..1
  EXPECT_EQ(shownPositionMs(-4.0, ms(5000), ms(10000)), 0);
  EXPECT_EQ(seekBarMaximumMs(ms(0)), 1);
  EXPECT_EQ(seekMarksFor({ms(2500), std::nullopt}, ms(10000)), (SeekMarks{0.25, std::nullopt}));
  // The B mark at 20 s of a 10 s duration would be 2.0 and is clamped to 1.0.
  EXPECT_EQ(seekMarksFor({ms(2500), ms(20000)}, ms(10000)), (SeekMarks{0.25, 1.0}));
  EXPECT_EQ(seekMarksFor({ms(2500), ms(5000)}, playback::Micros(999)), SeekMarks{});

  test::ScopedLocale locale("en");
  PlayerSeekBar bar;
  // The lane is left out, so its default of 20 applies and becomes the bar's height.
  applySeekBarInputs(bar, {65000, ms(120000), true, {0.25, std::nullopt}});
  EXPECT_EQ(bar.objectName(), "playback-progress");
  EXPECT_EQ(bar.maximum(), 120000);
  EXPECT_EQ(bar.value(), 65000);
  EXPECT_EQ(bar.accessibleName(), "Playback position");
  EXPECT_EQ(bar.height(), 20);
}

TEST(PlayerChrome, LabelHelpers) {
  test::ScopedLocale locale("en");
  const std::pair<double, const char*> zooms[] = {{0.25, "1/4"}, {0.5, "1/2"},  {1.0, "Original"},
                                                  {2.0, "2×"},   {0.75, "75%"}, {0.125, "13%"}};
  // 0.125 is 12.5 percent and is shown rounded up as "13%"; the named zooms are matched before the
  // percentage is used.
  for (const auto& [zoom, text] : zooms) EXPECT_EQ(zoomLabel(zoom), QString::fromUtf8(text));
  EXPECT_EQ(fitLabel(VideoFitMode::fit), "Best fit");
  EXPECT_EQ(fitLabel(VideoFitMode::fill), "Fill");
  EXPECT_EQ(fitLabel(VideoFitMode::original), "Original size");
  EXPECT_EQ(displayLabel(), "Video rotation");
  EXPECT_EQ(aspectLabel(0), "Default");
  EXPECT_EQ(aspectLabel(8), "5:4");
  EXPECT_EQ(playerTitle(std::nullopt, std::nullopt), "Cinderlux");
  EXPECT_EQ(playerTitle(std::nullopt, QString("clip.mkv")), "clip.mkv");
  EXPECT_EQ(playerTitle(QString("The Film"), QString("clip.mkv")), "The Film");
  const PlayerIconButtonSpec pip = pictureInPictureButtonSpec(true, true, false, [] {});
  EXPECT_EQ(pip.label, "Exit picture in picture");
  EXPECT_TRUE(pip.active);
  EXPECT_EQ(pip.size, 40);
  EXPECT_EQ(pictureInPictureButtonSpec(false, true, false, [] {}).label, "Picture in picture");
  // Entering needs controllable media; leaving works with an error shown or an open busy.
  EXPECT_FALSE(pictureInPictureButtonSpec(false, false, false, [] {}).onPressed);
  EXPECT_TRUE(pictureInPictureButtonSpec(true, false, false, [] {}).onPressed);
  // Switching removes the press action even when leaving, the one case here where the exit is not
  // offered.
  EXPECT_FALSE(pictureInPictureButtonSpec(true, true, true, [] {}).onPressed);
}

TEST(PlayerChrome, VideoLayerPlacesTheViewByFrameAndRotation) {
  const QSizeF hd(1920, 1080);
  // Default: the view gets the whole space.
  EXPECT_EQ(videoViewGeometry({800, 450}, hd, {}, 0), QRectF(0, 0, 800, 450));
  // 4:3 fit in a square, stretched to 1000 x 750 and centred.
  EXPECT_EQ(videoViewGeometry({1000, 1000}, hd, {VideoFitMode::fit, 2, 1.0}, 0),
            QRectF(0, 125, 1000, 750));
  // A quarter turn lays out in the transposed box and covers the transposed rectangle.
  const QRectF turned = videoViewGeometry({800, 400}, hd, {VideoFitMode::fit, 0, 2.0}, 1);
  // The 800 x 400 space becomes a 400 x 800 box for the quarter turn. 16:9 fits there as 400 x
  // 225, the zoom of 2 makes it 800 x 450, and turning it back gives 450 wide and 800 high. That
  // is taller than the space, but still centred at x = 400.
  EXPECT_NEAR(turned.width(), 450, 1e-9);
  EXPECT_NEAR(turned.height(), 800, 1e-9);
  EXPECT_NEAR(turned.center().x(), 400, 1e-9);

  QWidget window;
  window.resize(1000, 1000);
  auto* layer = new PlayerVideoLayer(&window);
  layer->setGeometry(window.rect());
  auto* view = new QWidget;
  // The view is created without a parent; this call reparents it into the layer, which then
  // deletes it with the window.
  layer->setVideoView(view);
  layer->setVideoSize(hd);
  // Filling a 1000 x 1000 layer at 4:3 takes the full height and a width of 1333.3, so the left
  // edge is (1000 - 1333.3) / 2 = -166.7, rounded to -167.
  layer->setFrame({VideoFitMode::fill, 2, 1.0});
  window.show();
  // Overflowing the layer, which clips it.
  EXPECT_EQ(view->geometry(), QRect(-167, 0, 1333, 1000));
  EXPECT_TRUE(layer->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Quarter turns wrap at four, so 5 is stored as 1.
  layer->setRotation(5);
  EXPECT_EQ(layer->rotation(), 1);
}

TEST(PlayerChrome, ChromeFrameFadesAndTracksTheHover) {
  QWidget window;
  auto* bar = new QWidget;
  bar->setMinimumSize(200, 40);
  auto* frame = new PlayerChromeFrame(bar, true, &window);
  // Without a fade the visibility change is complete when the setter returns, so the checks below
  // need no event loop.
  frame->setFadeDuration(0);
  QList<bool> hovers;
  frame->setOnHoverChanged([&](bool h) { hovers << h; });
  window.show();
  frame->setControlsVisible(false);
  EXPECT_EQ(frame->opacity(), 0.0);
  EXPECT_TRUE(bar->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(bar->isVisible());  // gone from assistive technology too
  // The hover area stays while the bar is hidden.
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  // Events are sent directly to the frame, so the test does not depend on where the real cursor
  // is.
  QApplication::sendEvent(frame, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(frame, &leave);
  EXPECT_EQ(hovers, (QList<bool>{true, false}));
  frame->setControlsVisible(true);
  EXPECT_EQ(frame->opacity(), 1.0);
  EXPECT_TRUE(bar->isVisible());
  // With a fade the opacity runs down to zero.
  frame->setFadeDuration(300);
  frame->setControlsVisible(false);
  // The fade runs on the event loop, and both conditions are awaited because the child must end up
  // hidden as well as fully transparent.
  EXPECT_TRUE(test::waitUntil([&] { return frame->opacity() == 0.0 && !bar->isVisible(); }));
}
