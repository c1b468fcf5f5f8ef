// The page's television layout, the flag forced on: the remote's keys on the real widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "features/player/page/player_page.h"
#include "features/player/page/player_tv_layer.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_experience.h"
#include "ui/tv/tv_action.h"

namespace cdl::player {
namespace {

using namespace std::chrono_literals;
using playback::PlaybackStatus;
using test::waitUntil;

// Runs the real page in a window over a scripted backend, with the television flag on. A test
// calls makePage(), then play(), then sends keys; play() needs the page, and the later checks need
// the position it reports.
class PlayerPageTvTest : public ::testing::Test {
 protected:
  void SetUp() override { AppExperience::setTelevisionForTesting(true); }
  void TearDown() override {
    // The plain pointer is cleared before the host goes, so nothing reaches the page through it
    // afterwards. Queued events are handled while the television flag is still on.
    page = nullptr;
    host.reset();
    QApplication::processEvents();
    AppExperience::setTelevisionForTesting(false);
  }
  void makePage(Brightness brightness = Brightness::Dark, const QString& locale = "en") {
    host = std::make_unique<test::UiHost>(brightness, locale);
    host->resize(1280, 720);
    scripted = std::make_unique<test::ScriptedBackend>();
    PlayerPage::Options options;
    // Only the backend moves into the page; the fixture keeps the engine and the log to drive
    // playback and read commands.
    options.backend = std::move(scripted->backend);
    options.sources = &sources;
    options.onExit = [this] { ++exits; };
    options.tuneController = [this](PlayerController::Options& controller) {
      controller.screenAwake = &awake;
      controller.analytics = [](const QString&, const OrderedJson&) {};
      controller.reportError = [](std::exception_ptr, QString) {};
    };
    page = new PlayerPage(std::move(options));
    host->showPage(page);
    host->activateWindow();
    // Focus needs an active window, and key() sends its events to the focused widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    page->setFocus();
    QApplication::processEvents();
  }
  void play(std::chrono::seconds at = 60s) {
    SourceSelection chosen;
    chosen.name = QStringLiteral("Night Train.mkv");
    chosen.stream = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/night.mkv")));
    test::run(page->playSelection(chosen));
    // The engine reports playing at the given position, which is where the preview steps start: 60
    // s makes the first step to the right land on 70000.
    scripted->engine->emitState(PlaybackStatus::playing, at, 300s);
    ASSERT_TRUE(page->enabled());
  }
  // A remote key, sent where Qt sends it: to the focused widget.
  void key(int key, bool repeat = false) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : page;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(target, &release);
    QApplication::processEvents();
  }
  TvAction* control(const char* name) { return page->tvControl(QString::fromLatin1(name)); }
  // -1 means no preview, which keeps it apart from 0, a preview at the very start.
  qint64 preview() const { return page->scrubPosition() ? qint64(*page->scrubPosition()) : -1; }

  // The page is given pointers to these two, so they are declared before the host and destroyed
  // after it.
  SourceManager sources;
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  std::unique_ptr<test::UiHost> host;
  std::unique_ptr<test::ScriptedBackend> scripted;
  PlayerPage* page = nullptr;
  int exits = 0;
};

TEST_F(PlayerPageTvTest, HeldRightPreviewsTenThenThirtySecondsSelectSeeksBackDrops) {
  makePage();
  ASSERT_TRUE(page->television());
  play(60s);
  ASSERT_TRUE(page->controlsVisible());
  TvAction* seek = control("seek");
  ASSERT_TRUE(seek);
  EXPECT_EQ(seek->accessibleName(), "Playback position");
  // Left and Right step the preview only while the seek control has the focus.
  seek->setFocus();

  key(Qt::Key_Right);
  EXPECT_EQ(preview(), 70000);
  // The first press adds 10 s and each repeat 30 s, so 60000 goes to 70000, 100000 and 130000.
  key(Qt::Key_Right, true);
  EXPECT_EQ(preview(), 100000);
  key(Qt::Key_Right, true);
  EXPECT_EQ(preview(), 130000);
  EXPECT_TRUE(scripted->log.filter("seek").isEmpty());  // only a preview so far
  // The controls must not hide while a preview is waiting.
  EXPECT_FALSE(page->hideTimerActive());
  key(Qt::Key_Select);
  ASSERT_TRUE(waitUntil([&] { return scripted->log.contains("seek 130000"); }));
  EXPECT_EQ(preview(), -1);

  // Back drops a preview without seeking; Left stops at the start.
  scripted->log.clear();
  key(Qt::Key_Left);
  // The new preview starts from the position just sought: 130000 minus 10000.
  EXPECT_EQ(preview(), 120000);
  key(Qt::Key_Escape);
  EXPECT_EQ(preview(), -1);
  // One press and five repeats would reach 130000 - 10000 - 150000 = -30000, which is held at 0.
  for (int i = 0; i < 6; ++i) key(Qt::Key_Left, i > 0);
  EXPECT_EQ(preview(), 0);
  // A preview at 0 still counts as a preview, so this Back drops it and leaves the controls shown.
  key(Qt::Key_Back);
  QApplication::processEvents();
  EXPECT_TRUE(scripted->log.filter("seek").isEmpty()) << scripted->log.join(", ").toStdString();
  EXPECT_TRUE(page->controlsVisible());
  EXPECT_EQ(exits, 0);

  // Back again hides the controls, then leaves.
  key(Qt::Key_Back);
  EXPECT_FALSE(page->controlsVisible());
  key(Qt::Key_Down);  // a key while hidden only brings them back, the play control focused
  EXPECT_TRUE(page->controlsVisible());
  ASSERT_TRUE(waitUntil([&] { return control("play")->hasFocus(); }));
  // The first of these two presses hides the controls and the second leaves the page.
  key(Qt::Key_Back);
  key(Qt::Key_Back);
  EXPECT_EQ(exits, 1);
}

TEST_F(PlayerPageTvTest, ControlsRunTheirCommandsAndTheSpeedListClosesBackToItsControl) {
  makePage();
  play(60s);
  // The test does not ask for this focus; the page puts it on the play control by itself.
  ASSERT_TRUE(waitUntil([&] { return control("play")->hasFocus(); }));
  // The name tells what a press will do, so it reads "Pause" during playback.
  EXPECT_EQ(control("play")->accessibleName(), "Pause");
  // The label uses the true minus sign, U+2212, and not a hyphen.
  EXPECT_EQ(control("rewind")->accessibleName(), QString::fromUtf8("\u221210 s"));
  key(Qt::Key_Select);
  EXPECT_TRUE(scripted->log.contains("pause"));
  key(Qt::Key_Right);  // to "+10 s"
  EXPECT_TRUE(control("forward")->hasFocus());
  key(Qt::Key_Return);
  // Ten seconds on from the 60 s that play() reported.
  ASSERT_TRUE(waitUntil([&] { return scripted->log.contains("seek 70000"); }));

  control("speed")->setFocus();
  key(Qt::Key_Space);
  ASSERT_EQ(page->panel(), PlayerPanel::speed);
  QWidget* scope = page->findChild<QWidget*>("tv-panel-scope-speed");
  ASSERT_TRUE(scope && scope->isVisible());
  EXPECT_TRUE(page->findChild<QWidget*>("tv-panel-close")->hasFocus());
  // With a panel open the controls behind it lose their tab focus, so traversal cannot land on
  // them.
  EXPECT_FALSE(control("play")->focusPolicy() & Qt::TabFocus);  // the controls are out of reach
  auto* normal = page->findChild<TvAction*>("tv-option-speed-1.0");
  ASSERT_TRUE(normal);
  EXPECT_TRUE(normal->selected());
  // Up from "Close" wraps to the last speed.
  key(Qt::Key_Up);
  EXPECT_TRUE(page->findChild<TvAction*>("tv-option-speed-4.0")->hasFocus());
  // One step further up from the last speed, 4.0, is 3.0.
  key(Qt::Key_Up);
  auto* triple = page->findChild<TvAction*>("tv-option-speed-3.0");
  EXPECT_TRUE(triple->hasFocus());
  key(Qt::Key_Select);
  ASSERT_TRUE(waitUntil([&] { return scripted->log.contains("speed 3"); }));
  key(Qt::Key_Back);
  EXPECT_FALSE(page->panel().has_value());
  // Closing gives the focus back to the control that opened the list. It may arrive a moment
  // later, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return control("speed")->hasFocus(); }));
}

TEST_F(PlayerPageTvTest, ScreenshotsInEnglishAndTraditionalChinese) {
  for (const QString locale : {"en", "zh_Hant"}) {
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale language(locale);
      makePage(brightness, locale);
      // 83 s plus one 10 s step puts the preview at 93 s in the picture.
      play(83s);
      control("seek")->setFocus();
      key(Qt::Key_Right);
      const QString shade = brightness == Brightness::Light ? "light" : "dark";
      if (locale == "en") {
        EXPECT_EQ(page->findChild<QWidget*>("tv-player-seek")->accessibleName(),
                  "Playback position");
      } else {
        EXPECT_EQ(control("audio")->accessibleName(), QString::fromUtf8("音軌"));
      }
      test::screenshot(host.get(), "player-tv-seek-" + locale + "-" + shade);
      // Drops the preview but keeps the controls up, so the subtitles control can take the focus.
      key(Qt::Key_Back);
      control("subtitles")->setFocus();
      key(Qt::Key_Select);
      ASSERT_EQ(page->panel(), PlayerPanel::subtitles);
      test::screenshot(host.get(), "player-tv-subtitles-" + locale + "-" + shade);
      // Each of the four rounds builds its own page, so the old one is taken down first, while the
      // round's language still applies.
      page = nullptr;
      host.reset();
      QApplication::processEvents();
    }
  }
}

}  // namespace
}  // namespace cdl::player
