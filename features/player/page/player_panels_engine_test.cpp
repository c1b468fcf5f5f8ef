// The right-click menu on real engines: headless libmpv and libVLC on the generated 2-minute
// clip with two embedded subtitles and one recognised subtitle saved in a real library; and, in
// a real window under Xvfb, "Load subtitle file…" chosen from the menu with the pointer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include "data/library/library_service.h"
#include "features/player/page/player_context_menu.h"
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_controls.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "packages/vlc_engine/lib_vlc_backend.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "tests/support/xvfb_display.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::PlaybackStatus;
using test::run;
using test::waitUntil;

namespace {

// Puts a complete PlayerPage on one real engine through EnginePage, which answers the file pickers
// with prepared paths, and then checks what the context menu offers before and during playback.
// The parameterised test covers mpv and VLC with the same steps: read the idle menu, store a
// recognised subtitle, play the clip, read the menu again. The on-screen test has two halves. The
// outer one makes the media, starts Xvfb and runs the inner one with this variable set to the
// media directory; the inner one skips itself when the variable is empty.
const char kPanelsScreenVariable[] = "CDL_PLAYER_PANELS_ON_SCREEN";

// Returns an empty string when the script exits with 0 and the script's output otherwise, so
// callers assert on emptiness and print the text as the reason.
QString makePanelsMedia(const QString& dir) {
  QByteArray out;
  const int rc =
      test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"), dir,
                           {QStringLiteral("player")}, &out);
  return rc == 0 ? QString() : QString::fromUtf8(out);
}

// A page on one real engine, with a library, opening the clip through its file seam.
struct EnginePage {
  // Declared first and therefore destroyed last: the library and the subtitle file live in this
  // directory.
  QTemporaryDir dir = test::makeTempDir();
  platform::BinaryMessenger vlcChannel;
  std::unique_ptr<platform::VlcPlayerPlugin> plugin;
  std::unique_ptr<LibraryService> library;
  SourceManager sources;
  // The callback finishes at once without touching the system's screen lock.
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  std::unique_ptr<PlayerPage> page;
  QString clip;
  QUrl subtitleToLoad;

  // `onScreen`: mpv draws into its view (a real display); else it decodes without one.
  EnginePage(bool vlc, const QString& clipPath, bool onScreen = false) : clip(clipPath) {
    LibraryService::OpenOptions open;
    open.directory = dir.path();
    // The test writes through this same service, so there are no outside changes to watch for.
    open.watchExternalChanges = false;
    library = run(LibraryService::open(open));
    auto mpv = [onScreen]() -> std::unique_ptr<playback::PlayerBackend> {
      return std::make_unique<media::MpvBackend>(media::MpvBackend::Options{"null", !onScreen});
    };
    platform::BinaryMessenger* channel = &vlcChannel;
    auto libVlc = [channel]() -> std::unique_ptr<playback::PlayerBackend> {
      return std::make_unique<playback::LibVlcBackend>(QStringList{QStringLiteral("--aout=adummy")},
                                                       channel);
    };
    // Exists for VLC only and shares its channel with the backend made above. The other methods
    // also use a non-null `plugin` as the sign that this page runs on VLC.
    if (vlc) plugin = std::make_unique<platform::VlcPlayerPlugin>(&vlcChannel);
    PlayerPage::Options options;
    // Both factories are passed, but the router's list holds a single engine, so the test
    // parameter decides which one plays.
    options.backend = std::make_unique<media::RoutedPlayerBackend>(
        media::EngineRouter(QList<playback::MediaEngine>{vlc ? playback::MediaEngine::vlc
                                                             : playback::MediaEngine::mpv}),
        mpv, libVlc);
    options.sources = &sources;
    options.library = library.get();
    options.toHost = &toHost;
    options.fromHost = &fromHost;
    // Copied, because the clip is fixed at construction; the subtitle below is reached through a
    // pointer instead.
    const QString picked = clip;
    options.pickMedia = [picked](QWidget*) -> QCoro::Task<std::optional<cdl::LocalMedia>> {
      co_return cdl::LocalMedia{QUrl::fromLocalFile(picked), QFileInfo(picked).fileName()};
    };
    // The picker reads the member only when it is called, so a test can set `subtitleToLoad` after
    // the page has been built.
    QUrl* subtitle = &subtitleToLoad;
    options.pickSubtitleFile = [subtitle](QWidget*) -> QCoro::Task<std::optional<QUrl>> {
      const QUrl chosen = *subtitle;
      co_return chosen;
    };
    // Analytics and error reports are dropped, and the language list is fixed to English so that
    // the result does not depend on the machine's settings.
    options.tuneController = [this](PlayerController::Options& controller) {
      controller.screenAwake = &awake;
      controller.analytics = [](const QString&, const OrderedJson&) {};
      controller.reportError = [](std::exception_ptr, QString) {};
      controller.systemLanguages = [] { return QStringList{QStringLiteral("en")}; };
    };
    page = std::make_unique<PlayerPage>(std::move(options));
    page->resize(960, 540);
    // Offscreen, mpv's GL view cannot be flushed: the page stays hidden there; VLC's view can.
    if (onScreen || vlc) page->show();
  }
  ~EnginePage() {
    // The page goes first because it was given raw pointers to the library, the sources and the
    // channels, and its picker points at `subtitleToLoad`, a member that would otherwise be
    // destroyed before it. VLC views may still be closing afterwards, so the plugin gets up to 5
    // seconds to reach zero views before the library is closed.
    page.reset();
    if (plugin) waitUntil([&] { return plugin->viewCount() == 0; }, 5000);
    if (library) library->close();
  }

  // A recognised subtitle bound to the clip as a local resource.
  void saveRecognisedSubtitle() {
    const QString srt = dir.filePath(QStringLiteral("recognised.srt"));
    QFile file(srt);
    // A failed ASSERT leaves only this method; the calling test carries on with its next line.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1\n00:00:00,000 --> 00:02:00,000\nRecognised line\n");
    file.close();
    // The binding names the clip by its canonical path, with symbolic links resolved. A clip that
    // does not exist would give an empty string here.
    const QString item = QFileInfo(clip).canonicalFilePath();
    run(library->write([srt, item](LibraryWriteScope& scope) {
      // The values go in by position, so this statement depends on the table having exactly these
      // seven columns in this order.
      scope.database().execute("INSERT INTO media_artifacts VALUES (?,?,?,?,?,?,?)",
                               QStringLiteral("a-1"), QStringLiteral("t"),
                               QStringLiteral("subtitle"), srt, QStringLiteral("n"), 1, 1000LL);
      // The binding refers to artifact "a-1" from the insert above. Its range of 0 to 120000 ms
      // matches the single cue, which ends at 00:02:00,000, and partial is 0. Its id "b-1" comes
      // back in the panel as the row "recognized-b-1".
      scope.database().execute(
          "INSERT INTO subtitle_bindings(id,task_id,subtitle_artifact_id,resource_source,"
          "resource_item,range_start_ms,range_end_ms,partial,language,model_id,format,created) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
          QStringLiteral("b-1"), QStringLiteral("t"), QStringLiteral("a-1"),
          QStringLiteral("@local"), item, 0, 120000, 0, QStringLiteral("en"),
          QStringLiteral("base"), QStringLiteral("srt"), 1000LL);
    }));
  }

  void playClip() {
    if (plugin) {
      // VLC refuses commands until its view has attached, and the first open makes the view:
      // one open straight on the backend first, as the engine tests of the controller do.
      run(page->backend().open(QUrl::fromLocalFile(clip)));
      ASSERT_TRUE(waitUntil(
          [&] { return page->backend().snapshot()->status == PlaybackStatus::playing; }, 60000));
    }
    run(page->openFile());
    // Status alone is not enough: on VLC the direct open above has already reached `playing`. The
    // resource id in the history session shows that the page's own open has registered the clip,
    // which the subtitle scope row relies on later.
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto s = page->snapshot();
          return s->status == PlaybackStatus::playing && page->enabled() &&
                 page->controller().history().session().resourceId.has_value();
        },
        60000));
  }

  QList<PlayerMenuItem> menu() { return page->contextMenu().items(*page); }
};

// Writes dividers as "---", so that one list comparison checks labels, grouping and order
// together.
QStringList panelsMenuLabels(const QList<PlayerMenuItem>& items) {
  QStringList out;
  for (const auto& item : items) out << (item.divider ? QStringLiteral("---") : item.label);
  return out;
}

// The parameter is true for VLC and false for mpv. The clip is generated once for the suite and
// shared, so tests must leave it unchanged.
class PlayerMenuOnEngines : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // The temporary directory only lends its path as a template. QTemporaryDir adds random
    // characters to it, so the result is a sibling that is not removed along with the first one.
    media = new QTemporaryDir(test::makeTempDir().path() + "-panels-media");
    const QString failure = makePanelsMedia(media->path());
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. Only the mpv case is checked here.
    if (!GetParam() && !media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
  }
  static inline QTemporaryDir* media = nullptr;
};

}  // namespace

TEST_P(PlayerMenuOnEngines, CapabilityEntriesFollowTheEngineAndSubtitlesAreGrouped) {
  const bool vlc = GetParam();
  // Set before the page is built, since the labels are compared with English text.
  test::ScopedLocale english(QStringLiteral("en"));
  EnginePage engine(vlc, media->path() + QStringLiteral("/subtitled.mkv"));

  // No media: no engine in the backend, so every capability entry is absent.
  auto idle = engine.menu();
  for (const char* key :
       {"menu-snapshot", "menu-media-info", "menu-audio-delay", "menu-video-snapshot",
        "menu-load-subtitle", "menu-subtitle-delay", "menu-subtitle-size", "menu-stats-overlay"}) {
    EXPECT_EQ(findPlayerMenuItem(idle, QString::fromLatin1(key)), nullptr) << key;
  }
  // Entries that merely need media stay in the menu but are disabled, unlike the capability
  // entries above, which are missing altogether. The last three work without media.
  EXPECT_FALSE(findPlayerMenuItem(idle, "menu-play")->enabled());
  EXPECT_FALSE(findPlayerMenuItem(idle, "menu-faster")->enabled());
  EXPECT_FALSE(findPlayerMenuItem(idle, "menu-view-settings")->enabled());
  EXPECT_TRUE(findPlayerMenuItem(idle, "menu-open-file")->enabled());
  EXPECT_TRUE(findPlayerMenuItem(idle, "menu-shortcuts")->enabled());
  EXPECT_TRUE(findPlayerMenuItem(idle, "menu-advanced-tools")->enabled());

  engine.saveRecognisedSubtitle();
  engine.playClip();
  ASSERT_TRUE(waitUntil(
      [&] {
        // Tracks may become known only after playback has started, so each poll loads them again
        // until both embedded subtitles and the recognised one are present.
        run(engine.page->loadTracks());
        const auto& state = engine.page->controller().subtitles().state();
        return state.embedded().size() == 2 && state.recognized().size() == 1;
      },
      30000));
  // Kept in a variable because `subtitles` below points into this list.
  auto items = engine.menu();
  const auto& state = engine.page->controller().subtitles().state();
  const PlayerMenuItem* subtitles = findPlayerMenuItem(items, "menu-subtitles");
  ASSERT_NE(subtitles, nullptr);
  // Eight entries on VLC and nine on mpv. The divider and heading appear for the recognised group
  // only, as no external file has been loaded.
  QStringList expected{QStringLiteral("Subtitles off"),
                       engine.page->subtitleName(state.embedded().at(0)),
                       engine.page->subtitleName(state.embedded().at(1)),
                       QStringLiteral("---"),
                       QStringLiteral("Recognised subtitles"),
                       engine.page->subtitleName(state.recognized().at(0)),
                       QStringLiteral("Load subtitle file…"),
                       QStringLiteral("Subtitle delay  0.00 s")};
  // The subtitle scale exists on mpv only.
  if (!vlc) expected << QStringLiteral("Subtitle size");
  EXPECT_EQ(panelsMenuLabels(subtitles->items), expected);
  // A group heading is a disabled entry, so it cannot be chosen.
  EXPECT_FALSE(subtitles->find(QStringLiteral("Recognised subtitles"))->enabled());
  EXPECT_EQ(subtitles->find(QStringLiteral("External subtitles")), nullptr);
  EXPECT_NE(findPlayerMenuItem(items, "menu-snapshot"), nullptr);
  EXPECT_NE(findPlayerMenuItem(items, "menu-media-info"), nullptr);
  EXPECT_NE(findPlayerMenuItem(items, "menu-stats-overlay"), nullptr);

  // Registered in the library: the tracks panel shows the scope of the shared rule, and a tap
  // flips it without saving anything.
  engine.page->openPanel(PlayerPanel::tracks);
  QApplication::processEvents();
  auto* scope = engine.page->findChild<PlayerMenuRow*>(QStringLiteral("subtitle-scope"));
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->spec().label, QStringLiteral("Subtitle choice: whole series"));
  scope->spec().onTap();
  EXPECT_TRUE(engine.page->controller().history().onlyResource);
  // A rebuilt panel holds new widgets, and replacePanelView takes the old ones out of the tree at
  // once. The row must be looked up again, as the earlier pointer may belong to a retired view.
  scope = engine.page->findChild<PlayerMenuRow*>(QStringLiteral("subtitle-scope"));
  EXPECT_EQ(scope->spec().label, QStringLiteral("Subtitle choice: this resource only"));
  ASSERT_NE(engine.page->findChild<QWidget*>(QStringLiteral("recognized-b-1")), nullptr);
  EXPECT_NE(engine.page->findChild<QWidget*>(QStringLiteral("recognized-subtitles")), nullptr);
  engine.page->closePanel();

  run(engine.page->setAudioDelay(250ms));
  // 250 ms is shown in seconds with a sign, while a zero delay reads "0.00 s" without one. The
  // menu list is a temporary here, so the found item may be used only within this statement.
  EXPECT_EQ(findPlayerMenuItem(engine.menu(), "menu-audio-delay")->label,
            QStringLiteral("Audio delay  +0.25 s"));
  ASSERT_TRUE(run(engine.page->stopPlayback()));
}

INSTANTIATE_TEST_SUITE_P(Engines, PlayerMenuOnEngines, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Vlc") : std::string("Mpv");
                         });

TEST(PlayerMenuOnScreen, LoadsASubtitleFileFromTheRightClickMenuUnderXvfb) {
  if (!media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
  // Must outlive the inner run, which reads both the clip and external.srt from this directory.
  QTemporaryDir media(test::makeTempDir().path() + "-panels-screen");
  const QString failure = makePanelsMedia(media.path());
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  auto env = xvfb.childEnvironment();
  env.insert(QString::fromLatin1(kPanelsScreenVariable), media.path());
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), test::artifactsDir());
  // The filter names only the Inner suite, so the inner process does not start this test again.
  // The local `run` hides `test::run` for the rest of the body.
  const test::InnerTestRun run =
      test::runInnerTests(QStringLiteral("PlayerMenuOnScreenInner.*"), env, 240000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

TEST(PlayerMenuOnScreenInner, RightClickSubtitlesLoadSubtitleFileAddsTheFile) {
  const QString dir = qEnvironmentVariable(kPanelsScreenVariable);
  if (dir.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::ScopedLocale english(QStringLiteral("en"));
  // False selects mpv, and true makes it draw into its view, which needs the display provided by
  // the outer test.
  EnginePage engine(false, dir + QStringLiteral("/subtitled.mkv"), true);
  engine.subtitleToLoad = QUrl::fromLocalFile(dir + QStringLiteral("/external.srt"));
  PlayerPage& page = *engine.page;
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  engine.playClip();

  // A right click on the video, as a person does it: the menu opens at the pointer.
  QWidget* video = page.findChild<QWidget*>(QStringLiteral("video-gestures"));
  ASSERT_NE(video, nullptr);
  // The point is relative to the video widget and lies well inside the 960 by 540 page.
  QTest::mouseClick(video, Qt::RightButton, {}, QPoint(300, 200));
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    menu = page.contextMenu().openMenu();
    return menu && menu->isVisible();
  }));
  QAction* subtitles = menu->findChild<QAction*>(QStringLiteral("menu-subtitles"));
  if (!subtitles) {
    // findChild sees only the menu's own descendants, whereas `actions()` lists every entry
    // whoever owns it, so the name is tried there as well.
    for (QAction* action : menu->actions()) {
      if (action->objectName() == QLatin1String("menu-subtitles")) subtitles = action;
    }
  }
  ASSERT_NE(subtitles, nullptr);
  QTest::mouseMove(menu, menu->actionGeometry(subtitles).center());
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(subtitles).center());
  QMenu* submenu = subtitles->menu();
  ASSERT_TRUE(waitUntil([&] { return submenu->isVisible(); }));
  QAction* load = nullptr;
  for (QAction* action : submenu->actions()) {
    if (action->objectName() == QLatin1String("menu-load-subtitle")) load = action;
  }
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->text(), QStringLiteral("Load subtitle file…"));
  QApplication::processEvents();
  // Grabs the whole screen because the menus are windows of their own and would be missing from a
  // picture of the page. It has to happen before the click below, which closes them.
  const QPixmap shot = page.screen()->grabWindow(0);
  shot.save(test::artifactsDir() + QStringLiteral("/player-menu-load-subtitle-on-screen.png"));
  QTest::mouseMove(submenu, submenu->actionGeometry(load).center());
  QTest::mouseClick(submenu, Qt::LeftButton, {}, submenu->actionGeometry(load).center());

  // Waits until the file is both listed and selected, with the two embedded tracks still in place.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto& state = page.controller().subtitles().state();
        const auto* selected = state.selected();
        return state.embedded().size() == 2 && state.external().size() == 1 && selected &&
               selected->isExternal();
      },
      30000));
  EXPECT_EQ(page.controller().subtitles().state().external().first().name,
            QStringLiteral("external.srt"));
  // The message may arrive after the track list has changed, so it is polled rather than read
  // once.
  ASSERT_TRUE(waitUntil([&] { return page.flash() && page.flash()->text == "external.srt"; }));
  ASSERT_TRUE(run(page.stopPlayback()));
}
