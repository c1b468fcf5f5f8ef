// The panels and the right-click menu of the player page, driven as a person uses them, on a
// scripted engine where a figure must be exact.
#include "features/player/page/player_panels.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "features/player/page/player_context_menu.h"
#include "features/player/page/player_page.h"
#include "features/player/page/player_page_views.h"
#include "features/player/page/player_panel_parts.h"
#include "features/player/widgets/player_chrome.h"
#include "platform/channels/binary_messenger.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::PlaybackStatus;
using test::run;
using test::waitUntil;

namespace {

// The scripted engine with audio tracks, statistics and a subtitle scale a test sets.
class PanelsEngine : public test::ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;
  // Empty unless a test fills it, which makes the player look like one with no audio tracks to
  // choose from.
  QList<playback::PlayerAudioTrack> audioTracks;
  std::optional<playback::PlayerStats> stats;
  playback::PlayerMediaInfo info;
  bool scale = true;
  // The getters return a local copy, so the field keeps what the test put there and a later call
  // gives the same answer.
  QCoro::Task<QList<playback::PlayerAudioTrack>> getAudioTracks() override {
    const auto tracks = audioTracks;
    co_return tracks;
  }
  QCoro::Task<std::optional<playback::PlayerStats>> getStats() override {
    const auto sample = stats;
    co_return sample;
  }
  QCoro::Task<playback::PlayerMediaInfo> getMediaInfo() override {
    const auto media = info;
    co_return media;
  }
  bool supportsSubtitleScale() const override { return scale; }
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> getSubtitleTracks() override {
    const auto tracks = subtitleTracks;  // g++ 12: see docs/ARCHITECTURE.md
    co_return tracks;
  }
  // An added file shows up as the next engine track, as the engines report it.
  QCoro::Task<void> addExternalSubtitle(QUrl uri) override {
    // The id is taken from the list size before the append: with the two tracks of the tracks test
    // the file gets 2 + 10 = 12, clear of their ids 3 and 4. The file name serves as the title.
    subtitleTracks << playback::PlayerSubtitleTrack{
        int(subtitleTracks.size()) + 10, uri.fileName(), {}, {}, {}};
    co_return;
  }
  // Accepts the scale and drops it, so a test can't read it back from the engine.
  QCoro::Task<void> setSubtitleScale(double) override { co_return; }
};

// Builds a real PlayerPage around a scripted engine and finds its widgets by object name. SetUp
// creates the page before the test body runs, play() then brings it to a playing state, and the
// helpers open panels, read rows and build the menu from whatever the page holds at that moment. A
// test that needs tracks or statistics assigns prepare before it calls play(), because the engine
// factory reads prepare when it runs.
class PlayerPanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a raw pointer to the engine before ownership moves to the backend. Tests use that
    // pointer to emit states, so it is valid just as long as the page's backend keeps that engine,
    // and null until the factory has run.
    auto make = [this] {
      auto made = std::make_unique<PanelsEngine>(&log);
      engine = made.get();
      if (prepare) prepare(*made);
      return std::unique_ptr<playback::PlayerBackend>(std::move(made));
    };
    PlayerPage::Options options;
    // The same factory is passed twice, so whichever engine the router picks is a PanelsEngine and
    // the engine pointer follows the latest one made.
    options.backend = std::make_unique<media::RoutedPlayerBackend>(
        media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), make, make);
    // The page gets plain pointers to fixture members here, so they have to outlive it.
    options.sources = &sources;
    options.toHost = &toHost;
    options.fromHost = &fromHost;
    options.tuneController = [this](PlayerController::Options& controller) {
      controller.screenAwake = &awake;
      // Analytics and error reports go nowhere. An exception handed to reportError therefore shows
      // up in a test through the state that fails to appear, not through a message.
      controller.analytics = [](const QString&, const OrderedJson&) {};
      controller.reportError = [](std::exception_ptr, QString) {};
    };
    page = std::make_unique<PlayerPage>(std::move(options));
    page->resize(1000, 640);
    page->show();
    QApplication::processEvents();
  }
  // Destroys the page while the log, the sources and the messengers it points to still exist, then
  // lets events already queued run before the members go. The engine pointer must not be used
  // after this.
  void TearDown() override {
    page.reset();
    QApplication::processEvents();
  }

  // Starts a selection and then emits the state by hand, since the scripted engine supplies the
  // position and length: 65 s into 300 s. The info tab's "05:00" comes from that 300 s. A failed
  // ASSERT in here leaves this helper but not the test that called it.
  void play() {
    SourceSelection chosen;
    chosen.name = QStringLiteral("film.mkv");
    chosen.stream = PlayableStream::create(QUrl(QStringLiteral("http://127.0.0.1:9/film.mkv")));
    run(page->playSelection(chosen));
    engine->emitState(PlaybackStatus::playing, 65s, 300s);
    ASSERT_TRUE(page->enabled());
  }

  template <typename T = QWidget>
  T* child(const QString& name) const {
    // Searches the whole widget tree by type and object name and gives null when nothing matches.
    // A panel that rebuilds may replace its widgets, so tests look a widget up again after a
    // change instead of keeping the pointer.
    return page->findChild<T*>(name);
  }
  PlayerMenuRow* row(const QString& name) const { return child<PlayerMenuRow>(name); }
  // The marker keeps a missing row apart from a row with an empty value, and lets waitUntil poll
  // for a row that isn't built yet.
  QString rowValue(const QString& name) const {
    auto* found = row(name);
    return found ? found->spec().value : QStringLiteral("<absent>");
  }
  // The panel's view after the page settled.
  QWidget* open(PlayerPanel panel) {
    // openPanel acts as a toggle: asking for the panel that is already showing closes it. Close
    // the panel or switch to another before calling this for the same one, or the result is a
    // closed panel.
    page->openPanel(panel);
    QApplication::processEvents();
    return page->findChild<QWidget*>(QStringLiteral("panel-scroll"));
  }
  // Builds the items anew from the page's present state, so a list taken earlier doesn't follow
  // later changes. Pointers from findPlayerMenuItem point into the list, so keep the list in a
  // variable if the pointer is used beyond one expression.
  QList<PlayerMenuItem> menu() { return page->contextMenu().items(*page); }
  QStringList labels(const QList<PlayerMenuItem>& items) {
    QStringList out;
    // A divider is written as three dashes so that its place in the order is compared too.
    for (const auto& item : items) out << (item.divider ? QStringLiteral("---") : item.label);
    return out;
  }

  QStringList log;
  PanelsEngine* engine = nullptr;
  // Runs on a fresh engine before the backend receives it. Left empty, it is skipped and the
  // engine keeps its defaults.
  std::function<void(PanelsEngine&)> prepare;
  SourceManager sources;
  // A coroutine that finishes at once, so the test never touches the real screen lock.
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  // Declared last so that it would be destroyed first, ahead of the members it points to, even
  // without the reset in TearDown.
  std::unique_ptr<PlayerPage> page;
};

}  // namespace

TEST(PlayerPanelFigures, BitratesSizesAndStreamsReadAsTheInfoTabAndCardShowThem) {
  struct Case {
    std::optional<double> kbits;
    QString info;
    QString card;
  };
  // The switch to megabits is decided on the unrounded figure: 999.6 is below 1000, so the info
  // tab keeps kilobits and rounds to "1000 kb/s", while exactly 1000 becomes "1.00 Mb/s". Zero,
  // negative and absent rates all read as two dashes.
  const Case cases[] = {
      {1000, "1.00 Mb/s", "1000 kb/s"},
      {999.6, "1000 kb/s", "1000 kb/s"},
      {2345.678, "2.35 Mb/s", "2346 kb/s"},
      {0, "--", "--"},
      {-3, "--", "--"},
      {std::nullopt, "--", "--"},
  };
  for (const Case& c : cases) {
    // The -99 is just a label in the failure message for the case that has no value.
    EXPECT_EQ(infoBitrateText(c.kbits, true), c.info) << c.kbits.value_or(-99);
    EXPECT_EQ(infoBitrateText(c.kbits, false), c.card) << c.kbits.value_or(-99);
  }
  // Both sides are rounded to the nearest whole pixel, 1919.6 up to 1920 and 1080.4 down to 1080.
  // The flag decides whether spaces surround the sign.
  EXPECT_EQ(videoSizeText(QSizeF(1919.6, 1080.4), true), QStringLiteral("1920 × 1080"));
  EXPECT_EQ(videoSizeText(QSizeF(1919.6, 1080.4), false), QStringLiteral("1920×1080"));

  test::ScopedLocale english(QStringLiteral("en"));
  EXPECT_EQ(trackTypeLabel(nullptr, QStringLiteral("text")), QStringLiteral("Subtitle"));
  // A type with no translation falls back to its own raw text.
  EXPECT_EQ(trackTypeLabel(nullptr, QStringLiteral("unknown")), QStringLiteral("unknown"));
  playback::PlayerTrackInfo video;
  video.type = QStringLiteral("video");
  video.width = 1920;
  video.height = 1080;
  // Parts that aren't set are left out together with their separator, so a video with just a size
  // shows no stray dot, and a track with nothing set gives an empty string.
  EXPECT_EQ(trackInfoValue(video), QStringLiteral("1920×1080"));
  playback::PlayerTrackInfo audio;
  audio.codec = QStringLiteral("aac");
  audio.channels = 2;
  audio.sampleRate = 48000;
  audio.language = QStringLiteral("eng");
  EXPECT_EQ(trackInfoValue(audio), QStringLiteral("aac · 2 ch · 48000 Hz · eng"));
  EXPECT_EQ(trackInfoValue(playback::PlayerTrackInfo{}), QString());
}

TEST_F(PlayerPanelsTest, InfoTabSwitchesToMegabitsAtAThousandWhileTheCardStaysInKilobits) {
  test::ScopedLocale english(QStringLiteral("en"));
  prepare = [](PanelsEngine& e) {
    // In the order the rows read them: input 1000 and demux 999.6 kilobits, then 250 / 3 for the
    // frames row and 40 / 1 for the audio row. The two rates sit on either side of the megabit
    // switch.
    e.stats = playback::PlayerStats{1000, 999.6, 250, 3, 40, 1};
    playback::PlayerTrackInfo text;
    text.type = QStringLiteral("text");
    text.language = QStringLiteral("eng");
    e.info.tracks = {text};
  };
  play();
  EXPECT_EQ(rowValue("info-duration"), "<absent>");  // no panel yet
  // The tab is chosen while the panel is closed; opening the settings panel then starts on it.
  page->setSettingsTab(SettingsTab::info);
  open(PlayerPanel::settings);
  // The statistics arrive through an asynchronous call, so the row has to be polled for. Once this
  // figure is there, the rows below are read without another wait.
  ASSERT_TRUE(waitUntil([&] { return rowValue("info-input-bitrate") == "1.00 Mb/s"; }))
      << rowValue("info-input-bitrate").toStdString();
  EXPECT_EQ(rowValue("info-demux-bitrate"), "1000 kb/s");
  EXPECT_EQ(rowValue("info-frames"), "250 / 3");
  EXPECT_EQ(rowValue("info-audio"), "40 / 1");
  EXPECT_EQ(rowValue("info-duration"), "05:00");
  ASSERT_NE(row("info-stream-0"), nullptr);
  EXPECT_EQ(row("info-stream-0")->spec().label, "Subtitle");
  EXPECT_TRUE(page->controller().info().polling());

  // The overlay from the tab's row: the card keeps kilobits.
  test::click(row("info-stats-overlay"));
  ASSERT_TRUE(waitUntil([&] { return child<QLabel>("stats-input-bitrate") != nullptr; }));
  // The same 1000 that the tab shows as "1.00 Mb/s".
  EXPECT_EQ(child<QLabel>("stats-input-bitrate")->text(), "Input bitrate  1000 kb/s");
  EXPECT_EQ(child<QLabel>("stats-resolution")->text(), "Resolution  320×240");
  EXPECT_TRUE(row("info-stats-overlay")->spec().selected);
  test::click(child<QWidget>("stats-overlay-close"));
  ASSERT_TRUE(waitUntil([&] { return child<QLabel>("stats-input-bitrate") == nullptr; }));
  EXPECT_FALSE(page->statsOverlay());
}

TEST_F(PlayerPanelsTest, TracksPanelMarksTheFirstTrackGroupsSubtitlesAndStacksBelow420) {
  test::ScopedLocale english(QStringLiteral("en"));
  prepare = [](PanelsEngine& e) {
    // The second track has no title, so its row must make up the label "Audio track 2" and keep
    // the language as the detail.
    e.audioTracks = {{1, QStringLiteral("English"), QStringLiteral("eng")},
                     {2, QString(), QStringLiteral("jpn")}};
    e.subtitleTracks = {{3, QStringLiteral("English"), QStringLiteral("eng"), {}, {}},
                        {4, QStringLiteral("Chinese"), QStringLiteral("chi"), {}, {}}};
  };
  play();
  open(PlayerPanel::tracks);
  // Audio and subtitle tracks come from separate engine calls, so both are waited for. The events
  // processed afterwards let the panel draw what the controller already holds.
  ASSERT_TRUE(waitUntil([&] {
    return row("audio-2") && page->controller().subtitles().state().embedded().size() == 2;
  }));
  QApplication::processEvents();
  int embeddedRows = 0;
  for (auto* r : page->findChildren<PlayerMenuRow*>()) {
    // The hyphen in the prefix matters: "subtitles-off" has an s in that place and so isn't
    // counted as a track.
    if (r->objectName().startsWith("subtitle-")) ++embeddedRows;
  }
  EXPECT_EQ(embeddedRows, 2);
  EXPECT_TRUE(row("audio-1")->spec().selected);  // none chosen: the first
  EXPECT_FALSE(row("audio-2")->spec().selected);
  EXPECT_EQ(row("audio-2")->spec().label, "Audio track 2");
  EXPECT_EQ(row("audio-2")->spec().detail, "jpn");
  // Only embedded subtitles: no headings; the default selection marks no row.
  EXPECT_EQ(child("embedded-subtitles"), nullptr);
  EXPECT_FALSE(row("subtitles-off")->spec().selected);
  for (auto* r : page->findChildren<PlayerMenuRow*>()) {
    if (r->objectName().startsWith("subtitle-")) {
      EXPECT_FALSE(r->spec().selected);
    }
  }
  EXPECT_NE(row("load-subtitle-file"), nullptr);
  EXPECT_NE(row("open-subtitle-alignment"), nullptr);
  EXPECT_NE(child("subtitle-size"), nullptr);
  EXPECT_EQ(child("subtitle-scope"), nullptr);  // no library resource
  // 1000 wide: the columns stand side by side.
  EXPECT_TRUE(child("tracks-content")->property("sideBySide").toBool());
  EXPECT_EQ(child<QWidget>("audio-delay-card")->accessibleName(), "Audio delay");

  // An added file brings the group headings.
  auto file = QUrl::fromLocalFile(QStringLiteral("/tmp/added.srt"));
  run(page->controller().subtitles().addFile(file));
  // The heading for embedded tracks was absent while they were the sole group; a second group
  // brings both headings. Nothing was recognized, so that group stays out.
  ASSERT_TRUE(waitUntil([&] { return child("external-subtitles") != nullptr; }));
  EXPECT_NE(child("embedded-subtitles"), nullptr);
  EXPECT_EQ(child("recognized-subtitles"), nullptr);

  // The host offers 419: stacked; 420: side by side.
  auto* narrow = playerTracksContent(*page, 419);
  auto* wide = playerTracksContent(*page, 420);
  EXPECT_FALSE(narrow->property("sideBySide").toBool());
  EXPECT_TRUE(wide->property("sideBySide").toBool());
  // These two were built directly and not through openPanel, so the test deletes them itself.
  delete narrow;
  delete wide;

  // Opening it again closes it.
  page->openPanel(PlayerPanel::tracks);
  EXPECT_FALSE(page->panel().has_value());
}

TEST_F(PlayerPanelsTest, DelayRowStepsBy50MsResetsAndIsDisabledWithoutMedia) {
  test::ScopedLocale english(QStringLiteral("en"));
  page->setSettingsTab(SettingsTab::sync);
  open(PlayerPanel::settings);
  // No media: the engine's flags are off, so the tab says so.
  ASSERT_NE(row("sync-unavailable"), nullptr);
  EXPECT_EQ(row("sync-unavailable")->spec().label, "Not available for this player");
  // Without this, the open() after play() would ask for the panel already showing and close it.
  page->closePanel();

  play();
  open(PlayerPanel::settings);
  ASSERT_NE(child("audio-delay-minus"), nullptr);
  // Zero is the resting state: reset has nothing to do and the value isn't accented. One step
  // either way turns both on.
  EXPECT_EQ(child<QLabel>("audio-delay-value")->text(), "0.00 s");
  EXPECT_FALSE(child<QPushButton>("audio-delay-reset")->isEnabled());
  EXPECT_FALSE(child<QLabel>("audio-delay-value")->property("accent").toBool());
  // The button label uses the true minus sign U+2212, whereas the value text below, "-0.05 s",
  // uses a plain hyphen.
  EXPECT_EQ(child<PlayerIconButton>("audio-delay-minus")->spec().label,
            QStringLiteral("Audio delay \u221250 ms"));
  test::click(child("audio-delay-minus"));
  // The label is fetched again on each poll and may be null, so a rebuild of the panel between
  // polls does no harm.
  ASSERT_TRUE(waitUntil([&] {
    auto* value = child<QLabel>("audio-delay-value");
    return value && value->text() == "-0.05 s";
  }));
  EXPECT_TRUE(child<QPushButton>("audio-delay-reset")->isEnabled());
  EXPECT_TRUE(child<QLabel>("audio-delay-value")->property("accent").toBool());
  test::click(child("audio-delay-plus"));
  // One step down and one up, -50 ms + 50 ms, lands on exactly zero.
  ASSERT_TRUE(waitUntil([&] { return page->controller().audio().state().delay == 0us; }));

  // Stopped: controls stay but step buttons are off.
  run(page->stopPlayback());
  page->setSettingsTab(SettingsTab::sync);
  open(PlayerPanel::settings);
  // Built by hand with a delay of -50 ms, which would enable reset during playback. Both buttons
  // are still off, so having no media outweighs the value. The last argument is the prefix of the
  // object names.
  auto* line = playerDelayRow(
      *page, "Audio delay", -50ms, [](playback::Micros) {}, "probe");
  EXPECT_FALSE(line->findChild<PlayerIconButton*>("probe-minus")->isEnabled());
  EXPECT_FALSE(line->findChild<QPushButton*>("probe-reset")->isEnabled());
  delete line;
}

TEST_F(PlayerPanelsTest, SpeedSleepAndPicturePanelsMarkTheirCurrentValues) {
  test::ScopedLocale english(QStringLiteral("en"));
  play();
  // 1.05 is not one of the presets, so the choice wrap has no current value and no pill is marked,
  // while the slider still takes the exact speed.
  run(page->setSpeed(1.05));
  open(PlayerPanel::speed);
  ASSERT_NE(child<QLabel>("speed-value"), nullptr);
  EXPECT_EQ(child<QLabel>("speed-value")->text(), "1.05×");
  EXPECT_NE(child<QSlider>("speed-slider-1.05"), nullptr);
  auto* presets = child<PlayerChoiceWrap>("speed-presets");
  EXPECT_FALSE(presets->spec().current.isValid());
  EXPECT_TRUE(row("speed-normal")->isEnabled());
  test::click(row("speed-normal"));
  ASSERT_TRUE(waitUntil([&] { return child<QLabel>("speed-value")->text() == "1×"; }));
  // At normal speed the row has nothing left to do, so it is disabled, and the preset 1.0 becomes
  // the current one.
  EXPECT_FALSE(row("speed-normal")->isEnabled());
  EXPECT_EQ(child<PlayerChoiceWrap>("speed-presets")->spec().current.toDouble(), 1.0);

  page->closePanel();
  open(PlayerPanel::sleep);
  EXPECT_TRUE(row("sleep-off")->spec().selected);
  test::click(row("sleep-15"));
  EXPECT_FALSE(page->panel().has_value());
  EXPECT_EQ(page->flash()->text, "15 minutes");
  open(PlayerPanel::sleep);
  ASSERT_NE(child<QLabel>("sleep-remaining"), nullptr);
  // Accepts 15:00 and 14:50 to 14:59, which leaves about ten seconds between the click and this
  // reading on a slow machine.
  EXPECT_TRUE(child<QLabel>("sleep-remaining")->text().startsWith("14:5") ||
              child<QLabel>("sleep-remaining")->text() == "15:00")
      << child<QLabel>("sleep-remaining")->text().toStdString();
  // A running countdown is shown by the remaining time; neither "off" nor the length that started
  // it is marked.
  EXPECT_FALSE(row("sleep-off")->spec().selected);
  EXPECT_FALSE(row("sleep-15")->spec().selected);
  test::click(row("sleep-end"));
  open(PlayerPanel::sleep);
  EXPECT_TRUE(row("sleep-end")->spec().selected);
  // Stopping at the end of the item has no fixed time to count down, so its own row is marked
  // instead.
  EXPECT_EQ(child("sleep-remaining"), nullptr);
  test::click(row("sleep-off"));
  open(PlayerPanel::sleep);
  EXPECT_TRUE(row("sleep-off")->spec().selected);
  EXPECT_FALSE(row("sleep-end")->spec().selected);
  page->closePanel();

  page->setSettingsTab(SettingsTab::picture);
  open(PlayerPanel::settings);
  // The reset control exists just while the frame differs from its default, so its absence here is
  // the starting state.
  EXPECT_EQ(child("frame-reset"), nullptr);
  auto* aspects = child<PlayerChoiceWrap>("aspect-choices");
  EXPECT_EQ(aspects->pills().size(), 9);
  EXPECT_EQ(aspects->pills().first()->text(), "Default");
  auto* rotations = child<PlayerChoiceWrap>("rotation-choices");
  EXPECT_EQ(rotations->pills().last()->text(), "270°");
  test::click(rotations->pills().at(1));
  // rotation() gives the position of the chosen pill, not degrees.
  EXPECT_EQ(page->rotation(), 1);
  test::click(child<PlayerChoiceWrap>("zoom-choices")->pills().last());
  EXPECT_EQ(page->frame().zoom, 2.0);
  ASSERT_NE(child("frame-reset"), nullptr);
  test::click(child("frame-reset"));
  EXPECT_TRUE(page->frame().isDefault());
  // Reset puts the zoom back but leaves the rotation, and the control disappears even though the
  // picture is still turned: rotation doesn't count as part of the frame.
  EXPECT_EQ(page->rotation(), 1);
  EXPECT_EQ(child("frame-reset"), nullptr);
}

TEST_F(PlayerPanelsTest, ContextMenuNamesDelaysChecksChoicesAndTogglesTheSettingsPanel) {
  test::ScopedLocale english(QStringLiteral("en"));
  play();
  run(page->setAudioDelay(250ms));
  // Kept in a variable because the pointers taken from it below must stay valid through the
  // checks.
  auto items = menu();
  EXPECT_EQ(labels(items), QStringList({"Pause", "Stop", "---", "Playback controls", "Audio",
                                        "Video", "Subtitles", "View", "---", "Snapshot",
                                        "Media info", "Settings & effects", "Open file"}));
  const PlayerMenuItem* audioDelay = findPlayerMenuItem(items, "menu-audio-delay");
  ASSERT_NE(audioDelay, nullptr);
  // A positive delay carries a plus sign, 250 ms reading "+0.25 s", while zero has no sign.
  EXPECT_EQ(audioDelay->label, QStringLiteral("Audio delay  +0.25 s"));
  EXPECT_EQ(findPlayerMenuItem(items, "menu-subtitle-delay")->label, "Subtitle delay  0.00 s");
  // No tracks: the notice stands in, disabled.
  const PlayerMenuItem* sound = findPlayerMenuItem(items, "menu-audio");
  EXPECT_EQ(labels(sound->items), QStringList({"No selectable audio tracks", "Next audio track",
                                               "Mute", "Audio delay  +0.25 s"}));
  EXPECT_FALSE(sound->items.first().enabled());
  EXPECT_TRUE(findPlayerMenuItem(items, "menu-normal-speed")->checked);
  EXPECT_TRUE(findPlayerMenuItem(items, "menu-aspect-0")->checked);
  EXPECT_EQ(findPlayerMenuItem(items, "menu-aspect")->items.size(), 9);
  // The number in the key is a position in the zoom list, not a factor: this entry is "Original",
  // the one checked while the zoom is untouched.
  EXPECT_EQ(findPlayerMenuItem(items, "menu-zoom-2")->label, "Original");
  EXPECT_TRUE(findPlayerMenuItem(items, "menu-zoom-2")->checked);
  EXPECT_EQ(labels(findPlayerMenuItem(items, "menu-rotation")->items),
            QStringList({"Original (0°)", "90°", "180°", "270°"}));
  EXPECT_EQ(labels(findPlayerMenuItem(items, "menu-subtitle-size")->items),
            QStringList({"75%", "100%", "125%", "150%", "200%"}));
  EXPECT_EQ(findPlayerMenuItem(items, "menu-shortcuts")->shortcut, "?");
  EXPECT_EQ(findPlayerMenuItem(items, "menu-back-minute")->shortcut, "Ctrl+←");

  run(page->setSpeed(1.05));
  // Needs a fresh menu: the items taken above still describe the speed before the change.
  EXPECT_FALSE(findPlayerMenuItem(menu(), "menu-normal-speed")->checked);

  // Picture tab open: "Media info" closes the panel, the next opening shows Info.
  page->setSettingsTab(SettingsTab::picture);
  page->openPanel(PlayerPanel::settings);
  // Calling the action stands in for a click on the entry; no QMenu is built.
  findPlayerMenuItem(menu(), "menu-media-info")->action();
  EXPECT_FALSE(page->panel().has_value());
  page->openPanel(PlayerPanel::settings);
  EXPECT_EQ(page->settingsTab(), SettingsTab::info);
  // "Audio delay" switches the open panel to Sync.
  findPlayerMenuItem(menu(), "menu-audio-delay")->action();
  EXPECT_EQ(page->panel(), PlayerPanel::settings);
  EXPECT_EQ(page->settingsTab(), SettingsTab::sync);

  // Repeat: the label names the mode now.
  findPlayerMenuItem(menu(), "menu-repeat")->action();
  // The action starts the change and returns before it is sure to have landed, so the state is
  // waited for before the label is read.
  ASSERT_TRUE(waitUntil([&] { return page->controller().tools().state().repeatOne; }));
  EXPECT_EQ(findPlayerMenuItem(menu(), "menu-repeat")->label, "Repeat this item");
  // The sleep entry toggles its popover.
  findPlayerMenuItem(menu(), "menu-sleep")->action();
  EXPECT_EQ(page->panel(), PlayerPanel::sleep);
  findPlayerMenuItem(menu(), "menu-sleep")->action();
  EXPECT_FALSE(page->panel().has_value());

  // Paused: "Play".
  engine->emitState(PlaybackStatus::paused, 65s, 300s);
  // The menu is built again from the state just emitted; its first entry swaps both label and
  // icon.
  EXPECT_EQ(menu().first().label, "Play");
  EXPECT_EQ(menu().first().icon, char32_t(57660));
}

TEST_F(PlayerPanelsTest, HelpListsFourGroupsWithTheirShortcutsAndTheMenuTogglesIt) {
  test::ScopedLocale chinese(QStringLiteral("zh_Hant"));
  // No play() before this: the shortcut help opens without media.
  findPlayerMenuItem(menu(), "menu-shortcuts")->action();
  ASSERT_EQ(page->panel(), PlayerPanel::help);
  QApplication::processEvents();
  EXPECT_EQ(row("help-togglePlay")->spec().label, QStringLiteral("播放 / 暫停"));
  // Compared with the shortcut function itself, so the test holds whatever key is bound to the
  // action.
  EXPECT_EQ(row("help-togglePlay")->spec().value, playerShortcutLabel(PlayerAction::togglePlay));
  EXPECT_EQ(row("help-volumeDown")->spec().label, QStringLiteral("音量 \u2212"));
  const char* groups[] = {"playback", "audio", "subtitles", "video"};
  // Rows per group in the same order as the names above, 29 together. A shortcut added to the help
  // changes one of these.
  const int sizes[] = {13, 6, 4, 6};
  for (int i = 0; i < 4; ++i) {
    auto* group = child(QStringLiteral("help-group-") + QLatin1String(groups[i]));
    ASSERT_NE(group, nullptr) << groups[i];
    EXPECT_EQ(group->findChildren<PlayerMenuRow*>().size(), sizes[i]) << groups[i];
  }
  // In the 560-wide popover two groups stand side by side.
  EXPECT_EQ(child("help-group-playback")->y(), child("help-group-audio")->y());
  EXPECT_GT(child("help-group-subtitles")->y(), child("help-group-playback")->y());
  test::screenshot(page.get(), QStringLiteral("player-help-panel-zh_Hant"));
  // The entry that opened the help closes it when chosen again.
  findPlayerMenuItem(menu(), "menu-shortcuts")->action();
  EXPECT_FALSE(page->panel().has_value());
}

TEST_F(PlayerPanelsTest, AFeatureAddsItsEntryAndAPanelThroughTheSeams) {
  test::ScopedLocale english(QStringLiteral("en"));
  // The extension gets the finished list by reference and may change it. Here it adds to the
  // subtitles submenu, and the lookup below finds the entry, so findPlayerMenuItem also searches
  // nested items.
  page->contextMenu().addExtension([](PlayerPage&, QList<PlayerMenuItem>& items) {
    for (auto& item : items) {
      if (item.key != QLatin1String("menu-subtitles")) continue;
      PlayerMenuItem extra;
      extra.key = QStringLiteral("menu-extra");
      extra.label = QStringLiteral("Extra");
      extra.action = [] {};
      item.items << extra;
    }
  });
  EXPECT_NE(findPlayerMenuItem(menu(), "menu-extra"), nullptr);
  int builds = 0;
  // The builder returns a new widget without a parent and hands it to the page. It counts into a
  // local of this test, so the alignment panel must be gone before the body ends.
  page->panels().set(PlayerPanel::alignment, {[&builds](PlayerPage&, int) {
                                                ++builds;
                                                auto* view = new QLabel("own");
                                                view->setObjectName("own-panel");
                                                return view;
                                              },
                                              false, true});
  open(PlayerPanel::alignment);
  ASSERT_NE(child("own-panel"), nullptr);
  // This view brings its own heading, so the frame's title is hidden. isVisibleTo asks about the
  // title within the frame, whether or not the window itself is on screen.
  EXPECT_FALSE(child("panel-settings-title")->isVisibleTo(child("panel-settings")));
  // The page may build a view more than once, so the exact count isn't fixed.
  EXPECT_GE(builds, 1);
  page->closePanel();
  open(PlayerPanel::settings);
  // The title must come back for a built-in panel: the frame is shared, and the hidden state must
  // not stick to it.
  EXPECT_TRUE(child("panel-settings-title")->isVisibleTo(child("panel-settings")));
  EXPECT_EQ(child("own-panel"), nullptr);
}

TEST_F(PlayerPanelsTest, ScreenshotsOfTheTracksPanelAndTheSubtitlesSubmenu) {
  prepare = [](PanelsEngine& e) {
    e.audioTracks = {{1, QStringLiteral("English"), QStringLiteral("eng")},
                     {2, QString(), QStringLiteral("jpn")}};
    e.subtitleTracks = {{3, QStringLiteral("English"), QStringLiteral("eng"), {}, {}},
                        {4, QStringLiteral("Chinese"), QStringLiteral("chi"), {}, {}}};
  };
  play();
  run(page->setAudioDelay(250ms));
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale language(locale);
      const QString suffix = locale + (brightness == Brightness::Light ? "-light" : "-dark");
      test::UiHost host(brightness, locale);
      host.resize(1000, 640);
      // Reparenting hides a widget in Qt, so the page has to be shown again after the host.
      page->setParent(&host);
      page->setGeometry(0, 0, 1000, 640);
      host.show();
      page->show();
      // From the second round on the panel is still open from the round before, and an
      // unconditional openPanel would close it.
      if (page->panel() != PlayerPanel::tracks) page->openPanel(PlayerPanel::tracks);
      // Rebuilds the open panel so that it takes on the language and brightness of this round.
      page->refreshPanels();
      ASSERT_TRUE(waitUntil([&] { return row("audio-1") != nullptr; }));
      test::screenshot(&host, "player-tracks-panel-" + suffix);
      QMenu* top = buildPlayerMenu(menu(), &host);
      // popup() returns at once, unlike exec(), so the submenu can be opened beside it and both
      // captured.
      top->popup(host.mapToGlobal(QPoint(200, 100)));
      QMenu* subs = top->findChild<QMenu*>("menu-subtitles-menu");
      ASSERT_NE(subs, nullptr);
      subs->popup(host.mapToGlobal(QPoint(460, 140)));
      QApplication::processEvents();
      test::screenshot(top, "player-context-menu-" + suffix);
      test::screenshot(subs, "player-subtitles-submenu-" + suffix);
      EXPECT_EQ(subs->actions().first()->text(),
                locale == "en" ? QStringLiteral("Subtitles off") : QStringLiteral("關閉字幕"));
      if (locale == "en") {
        // Qt reads a single & in an action's text as a shortcut marker, so the label's ampersand
        // has to be doubled to be displayed.
        for (QAction* action : top->actions()) {
          if (action->objectName() == "menu-settings") {
            EXPECT_EQ(action->text(), "Settings && effects");  // no mnemonic
          }
        }
      }
      // The submenu is a child of this menu and goes with it.
      delete top;
      // Takes the page back before the host leaves scope. A QWidget deletes its children, so the
      // host would otherwise destroy the page that the fixture's unique_ptr still owns.
      page->setParent(nullptr);
    }
  }
}
