#include "app/player_window/player_window_page.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QMenu>
#include <QPromise>
#include <QPushButton>
#include <QTest>

#include "app/cinderlux_app.h"
#include "app/player_window/player_windows.h"
#include "capabilities/display/screen_awake_coordinator.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "core/async/await_future.h"
#include "data/library/library_service.h"
#include "data/storage/app_directories.h"
#include "features/player/widgets/player_skip_prompt.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/settings_fixture.h"
#include "tests/support/support_directories.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// The player window's facility as the page sees it: its own window 7, calls it can answer.
class PageWindowFacility : public platform::MultiWindow {
 public:
  platform::WindowMethodHandler handler;
  std::vector<qint64> shown;
  QCoro::Task<qint64> createWindow(QString, bool) override { co_return 0; }
  QCoro::Task<QList<platform::WindowInfo>> allWindows() override {
    QList<platform::WindowInfo> listed{{0, {}}, {7, {}}};
    co_return listed;
  }
  QCoro::Task<qint64> currentWindowId() override { co_return 7; }
  QCoro::Task<void> showWindow(qint64 id) override {
    shown.push_back(id);
    co_return;
  }
  QCoro::Task<void> closeWindow(qint64) override { co_return; }
  QCoro::Task<QVariant> invokeMethod(qint64, QString, QVariant,
                                     std::optional<std::chrono::milliseconds>) override {
    co_return QVariant();
  }
  void setMethodHandler(platform::WindowMethodHandler h) override { handler = std::move(h); }

  // What the page answers to a main-window call: its error code, "notImplemented" or "ok".
  QString answer(const QString& method, const QVariant& arguments = {}) {
    std::optional<QByteArray> reply;
    auto result = std::make_shared<platform::MethodResult>(
        [&reply](const QByteArray& bytes) { reply = bytes; });
    handler(0, {method, arguments}, std::move(result));
    if (!reply) return QStringLiteral("(no answer)");
    if (reply->isEmpty()) return QStringLiteral("notImplemented");
    try {
      platform::StandardMethodCodec::decodeEnvelope(*reply);
    } catch (const platform::PlatformException& e) {
      return e.code();
    }
    return QStringLiteral("ok");
  }
  // The decoded answer of a call (after its work completes); empty for an error.
  QVariant call(const QString& method, const QVariant& arguments = {}) {
    std::optional<QByteArray> reply;
    auto result = std::make_shared<platform::MethodResult>(
        [&reply](const QByteArray& bytes) { reply = bytes; });
    handler(0, {method, arguments}, std::move(result));
    if (!test::waitUntil([&] { return reply.has_value(); })) return {};
    try {
      return platform::StandardMethodCodec::decodeEnvelope(*reply);
    } catch (const platform::PlatformException& e) {
      lastError = e.code();
      return {};
    }
  }
  QString lastError;
};

class PlayerWindowPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MethodChannel window(QStringLiteral("cinderlux/player_window"), &toHost);
    window.setMethodCallHandler(
        [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
          runnerCalls << call.method;
          result->success();
        });
    page.reset(makePage(Json::parse(kWindowArguments), nullptr));
    page->resize(800, 450);
    page->show();
  }
  // A page over a new scripted backend, speaking through `appearance` (the window's when null).
  PlayerWindowPage* makePage(const Json& args, AppThemeController* appearance) {
    scripted = std::make_unique<test::ScriptedBackend>();
    PlayerWindowPage::Options options;
    options.appearance = appearance;
    options.facility = &facility;
    options.toHost = &toHost;
    options.fromHost = &fromHost;
    options.tunePage = [this](player::PlayerPage::Options& page) {
      page.backend = std::move(scripted->backend);
      page.sources = &sources;
      page.tuneController = [this](player::PlayerController::Options& controller) {
        // The window's own library, in the test's folder (or the window's own choice).
        const QString folder = libraryDir.path();
        if (!ownLibrary) controller.openLibrary = [folder]() {
          LibraryService::OpenOptions open;
          open.directory = folder;
          open.watchExternalChanges = false;
          return LibraryService::open(open);
        };
        controller.screenAwake = &awake;
        controller.analytics = [](const QString&, const OrderedJson&) {};
        controller.reportError = [](std::exception_ptr, QString) {};
      };
    };
    if (tuneOptions) tuneOptions(options);
    return new PlayerWindowPage(args, std::move(options));
  }
  static constexpr const char* kWindowArguments =
      R"({"uri":"http://127.0.0.1:9/stream/a.mkv","name":"A film","ref":{"instance":"nas","id":"/a.mkv"}})";
  void TearDown() override {
    page.reset();
    QApplication::processEvents();
  }
  void windowClosing() {
    platform::MethodChannel channel(QStringLiteral("cinderlux/player_window"), &fromHost);
    test::run(channel.invokeMethod(QStringLiteral("windowClosing")));
  }

  QTemporaryDir libraryDir = test::makeTempDir();
  // The window's skip store reads the support directory's files.
  test::TemporarySupportDirectories directories;
  PageWindowFacility facility;
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  QStringList runnerCalls;
  SourceManager sources;
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  std::unique_ptr<test::ScriptedBackend> scripted;
  std::unique_ptr<PlayerWindowPage> page;
  // Applied to the options of the pages made from then on.
  std::function<void(PlayerWindowPage::Options&)> tuneOptions;
  // Pages made from then on open the library as a player window does (the support directory's).
  bool ownLibrary = false;
};

TEST_F(PlayerWindowPageTest, PlaysTheAddressAloneAfterShowingItselfAndAnswersTheMainWindow) {
  QStringList& log = scripted->log;
  ASSERT_TRUE(
      test::waitUntil([&] { return log.contains("open http://127.0.0.1:9/stream/a.mkv"); }));
  EXPECT_EQ(facility.shown, std::vector<qint64>{7});
  ASSERT_TRUE(facility.handler);
  EXPECT_EQ(page->playerPage()->title(), QStringLiteral("A film"));
  EXPECT_EQ(facility.answer(QStringLiteral("assistant_snapshot")), QStringLiteral("ok"));
  EXPECT_EQ(facility.answer(QStringLiteral("something_else")), QStringLiteral("notImplemented"));
}

// A window started when asked for prepares while the engine's library still loads: it is on
// screen meanwhile, the engine is made once the library is open, not before (where it would hold
// the UI thread until then), the selection plays only after that, and neither happens when the
// window closed meanwhile.
TEST_F(PlayerWindowPageTest, PrepareMakesTheEngineAndPlaysOnceItsLibraryIsOpen) {
  for (const bool closedWhileLoading : {false, true}) {
    SCOPED_TRACE(closedWhileLoading ? "closed while loading" : "kept open");
    auto opened = std::make_shared<QPromise<void>>();
    opened->start();
    tuneOptions = [opened](PlayerWindowPage::Options& options) {
      options.enginesLoaded = [opened] { return awaitFuture(opened->future()); };
    };
    page.reset();  // before the next registers its channel, which the old one's end would clear
    page.reset(makePage(Json::parse(kWindowArguments), nullptr));
    facility.shown.clear();  // the set-up's page showed itself
    QCoro::Task<void> preparing = page->prepare();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // its first frame is drawn
    EXPECT_EQ(scripted->engine, nullptr);
    EXPECT_EQ(facility.shown, std::vector<qint64>{7});
    EXPECT_FALSE(scripted->log.contains(QStringLiteral("open http://127.0.0.1:9/stream/a.mkv")));
    if (closedWhileLoading) windowClosing();
    opened->finish();
    test::run(std::move(preparing));
    const QString open = QStringLiteral("open http://127.0.0.1:9/stream/a.mkv");
    if (closedWhileLoading) {
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      EXPECT_EQ(scripted->engine, nullptr);
      EXPECT_FALSE(scripted->log.contains(open));
    } else {
      EXPECT_NE(scripted->engine, nullptr);
      EXPECT_TRUE(test::waitUntil([&] { return scripted->log.contains(open); }));
    }
  }
}

// A player window opens the shared library without start-up recovery: metadata work the main
// window has queued stays queued, where recovery would mark it interrupted under the running
// main window.
TEST_F(PlayerWindowPageTest, TheWindowsLibraryLeavesTheMainWindowsQueuedWorkAlone) {
  page.reset();
  QString path;
  {
    // The library of the support directory, as the main window made it.
    LibraryService::OpenOptions open;
    open.watchExternalChanges = false;
    std::unique_ptr<LibraryService> library = test::run(LibraryService::open(open));
    sql::Database& db = library->repository().library();
    db.execute("INSERT INTO media(id,title) VALUES ('a','A')");
    db.execute("INSERT INTO metadata_jobs(id,media_id,stage,revision,input,updated_at) VALUES "
               "('main-job','a','queued',1,'{}',0)");
    library->close();
    QDirIterator found(directories.support.path(), {QStringLiteral("library.sqlite3")},
                       QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(found.hasNext());
    path = found.next();
  }
  ownLibrary = true;
  page.reset(makePage(Json::parse(kWindowArguments), nullptr));
  page->show();
  // Its history opens the library for the item it plays.
  ASSERT_TRUE(test::waitUntil(
      [&] { return page->playerPage()->controller().history().library() != nullptr; }));
  EXPECT_EQ(test::sqlite3CliQuery(path, "SELECT stage||' '||ifnull(error_code,'-') FROM "
                                        "metadata_jobs WHERE id='main-job'"),
            QStringLiteral("queued -"));
}

// The window plays the main window's stream and holds no lease of its own: the main window's
// "remotePath" alone tells whether the bytes come over the relay.
TEST_F(PlayerWindowPageTest, ShowsTheRemoteBadgeWhenTheMainWindowsStreamTookTheRelay) {
  const std::pair<Json, bool> cases[] = {{true, true}, {false, false}, {nullptr, false}};
  for (const auto& [reported, remote] : cases) {
    SCOPED_TRACE(reported.dump());
    page.reset();
    Json args = Json::parse(kWindowArguments);
    if (!reported.is_null()) args["remotePath"] = reported;
    page.reset(makePage(args, nullptr));
    page->resize(800, 450);
    page->show();
    QStringList& log = scripted->log;
    ASSERT_TRUE(
        test::waitUntil([&] { return log.contains("open http://127.0.0.1:9/stream/a.mkv"); }));
    ASSERT_TRUE(test::waitUntil([&] { return bool(facility.handler); }));
    player::PlayerController& controller = page->playerPage()->controller();
    ASSERT_TRUE(test::waitUntil([&] {
      return (controller.state().name && !controller.state().busy) || controller.state().remote;
    }));
    if (remote) {
      EXPECT_TRUE(test::waitUntil([&] { return controller.state().remote; }));
    }
    EXPECT_EQ(controller.state().remote, remote);
  }
}

TEST_F(PlayerWindowPageTest, TheRemoteBadgeFollowsThePathTheMainWindowReports) {
  page.reset();
  Json args = Json::parse(kWindowArguments);
  args["remotePath"] = true;
  page.reset(makePage(args, nullptr));
  page->show();
  ASSERT_TRUE(test::waitUntil([&] { return bool(facility.handler); }));
  player::PlayerController& controller = page->playerPage()->controller();
  ASSERT_TRUE(test::waitUntil([&] { return controller.state().remote; }));
  EXPECT_EQ(facility.answer(kStreamPathMethod, QVariantMap{{"remote", false}}),
            QStringLiteral("ok"));
  EXPECT_TRUE(test::waitUntil([&] { return !controller.state().remote; }));
  EXPECT_EQ(facility.answer(kStreamPathMethod, QVariantMap{{"remote", true}}),
            QStringLiteral("ok"));
  EXPECT_TRUE(test::waitUntil([&] { return controller.state().remote; }));
}

TEST_F(PlayerWindowPageTest, TheAssistantWaitsForTheWindowsSessionAndPausesIt) {
  QStringList& log = scripted->log;
  ASSERT_TRUE(
      test::waitUntil([&] { return log.contains("open http://127.0.0.1:9/stream/a.mkv"); }));
  scripted->engine->emitState(playback::PlaybackStatus::playing, 30s, 300s);
  // Asked until the window's history has its session, as the main window's waiting snapshot does.
  QVariantMap snapshot;
  ASSERT_TRUE(test::waitUntil([&] {
    snapshot = facility.call(QStringLiteral("assistant_snapshot")).toMap();
    return !snapshot.value("session_id").isNull();
  }));
  EXPECT_EQ(snapshot["status"], "playing");
  EXPECT_EQ(snapshot["position_ms"].toLongLong(), 30000);
  const QString session = snapshot["session_id"].toString();

  const QVariantMap pause{{"command", "pause"},
                          {"arguments", QVariantMap{{"session_id", session}}}};
  const QVariantMap after = facility.call(QStringLiteral("assistant_control"), pause).toMap();
  EXPECT_EQ(after["session_id"], session);
  EXPECT_TRUE(log.contains("pause")) << log.join(", ").toStdString();

  // Another session's command is refused by its code.
  const QVariantMap stale{{"command", "pause"}, {"arguments", QVariantMap{{"session_id", "old"}}}};
  EXPECT_FALSE(facility.call(QStringLiteral("assistant_control"), stale).isValid());
  EXPECT_EQ(facility.lastError, "staleSession");
  const QVariantMap far{
      {"command", "seek"},
      {"arguments", QVariantMap{{"session_id", session}, {"position_ms", 300001}}}};
  EXPECT_FALSE(facility.call(QStringLiteral("assistant_control"), far).isValid());
  EXPECT_EQ(facility.lastError, "invalidPosition");
}

TEST_F(PlayerWindowPageTest, TheKeyboardReachesThePlayerAsSoonAsTheWindowShows) {
  QStringList& log = scripted->log;
  ASSERT_TRUE(
      test::waitUntil([&] { return log.contains("open http://127.0.0.1:9/stream/a.mkv"); }));
  scripted->engine->emitState(playback::PlaybackStatus::playing, 30s, 300s);
  // Hosted as the runner hosts a window's content: the root view takes the focus while the
  // window is hidden, then the window shows and becomes active. No click anywhere.
  page->hide();
  QWidget host;
  host.resize(800, 450);
  auto* root = playerWindowRoot(page.release());
  root->setParent(&host);
  root->setGeometry(host.rect());
  root->show();
  root->setFocus();
  host.show();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  root->setFocus();  // what the runner's window does whenever it becomes active
  QTest::keyClick(host.windowHandle(), Qt::Key_Space);
  EXPECT_TRUE(test::waitUntil([&] { return log.contains("pause"); }))
      << log.join(", ").toStdString() << " focus: "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                      : std::string("none"));
}

TEST_F(PlayerWindowPageTest, TheCloseBoxStopsOnceThenLetsTheWindowClose) {
  QStringList& log = scripted->log;
  ASSERT_TRUE(
      test::waitUntil([&] { return log.contains("open http://127.0.0.1:9/stream/a.mkv"); }));
  scripted->engine->emitState(playback::PlaybackStatus::playing, 30s, 300s);
  windowClosing();
  ASSERT_TRUE(test::waitUntil([&] { return runnerCalls.contains("close"); }));
  EXPECT_TRUE(page->stopping());
  EXPECT_EQ(log.count("stop"), 1) << log.join(", ").toStdString();
  // Stopping: the main window's calls are stale now.
  EXPECT_EQ(facility.answer(QStringLiteral("assistant_snapshot")), QStringLiteral("staleSession"));

  // A close the runner did not carry out: asked again, the window closes without a second stop.
  ASSERT_TRUE(test::waitUntil([&] { return !page->closing(); }));
  windowClosing();
  ASSERT_TRUE(test::waitUntil([&] { return runnerCalls.count("close") == 2; }));
  EXPECT_EQ(log.count("stop"), 1);
  // The main window asking, or going, runs the same sequence.
  ASSERT_TRUE(test::waitUntil([&] { return !page->closing(); }));
  Q_EMIT facility.closeRequested();
  ASSERT_TRUE(test::waitUntil([&] { return runnerCalls.count("close") == 3; }));
  EXPECT_EQ(log.count("stop"), 1);
}

// The window is a process of its own: it speaks the language its main window sends, first in its
// arguments and then at every switch, down to the player's accessible names.
TEST_F(PlayerWindowPageTest, TheWindowSpeaksItsMainWindowsLanguageAndFollowsEverySwitch) {
  page.reset();
  CinderluxApp::setSystemLocalesProvider([] { return QStringList{"en-US"}; });
  test::ScopedAppearance appearance;
  Json args = Json::parse(kWindowArguments);
  args["language"] = "zh-Hant";
  PlayerWindowPage* windowPage = makePage(args, appearance.controller());
  CinderluxApp root(appearance.controller(), windowPage);
  root.resize(800, 450);
  root.show();
  ASSERT_TRUE(test::waitUntil([&] { return bool(facility.handler); }));
  player::PlayerPage* player = windowPage->playerPage();
  QWidget* controls = player->findChild<QWidget*>(QStringLiteral("player-control-bar"));
  QWidget* video = player->findChild<QWidget*>(QStringLiteral("video-gestures"));
  ASSERT_NE(controls, nullptr);
  ASSERT_NE(video, nullptr);
  struct Shown {
    QString language, player, controls, video;
  };
  const Shown shown[] = {{"zh-Hant", "播放器", "播放控制", "影片"},
                         {"en", "Player", "Playback controls", "Video"},
                         {"zh-Hans", "播放器", "播放控制", "视频"}};
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.language.toStdString());
    if (s.language != "zh-Hant") {
      EXPECT_EQ(facility.answer(kUiLanguageMethod, QVariantMap{{"language", s.language}}), "ok");
    }
    EXPECT_EQ(appearance.controller()->language(), s.language);
    EXPECT_EQ(player->accessibleName(), s.player);
    EXPECT_EQ(controls->accessibleName(), s.controls);
    EXPECT_EQ(video->accessibleName(), s.video);
  }
  // The player window stores nothing: its main window did.
  EXPECT_FALSE(appearance.rows().contains("language"));
  // The catalogue's language is the process's: the tests after this one read English.
  EXPECT_EQ(facility.answer(kUiLanguageMethod, QVariantMap{{"language", "en"}}), "ok");
  CinderluxApp::setSystemLocalesProvider([] { return QLocale::system().uiLanguages(); });
}

QCoro::Task<std::optional<QString>> mainWindowSkipRoot() {
  const QString support = co_await appSupportDirectory();
  std::optional<QString> root = support + QStringLiteral("/media_processing");
  co_return root;
}

// The window runs no media processing, yet offers what the main window's detection stored for
// its episode: an intro stored while it plays shows without reopening, and so does a later
// change of it; skipping seeks to the end; a start set from the menu is written where the main
// window reads it.
TEST_F(PlayerWindowPageTest, OffersTheSkipSegmentsTheMainWindowStoresWhileItPlays) {
  MediaProcessingService mainWindow(sql::Database(), &mainWindowSkipRoot, nullptr, nullptr,
                                    nullptr);
  SeasonSkipService* stored = SeasonSkipService::of(mainWindow);
  const ResourceRef ref{"nas", "/a.mkv"};
  QStringList& log = scripted->log;
  ASSERT_TRUE(
      test::waitUntil([&] { return log.contains("open http://127.0.0.1:9/stream/a.mkv"); }));
  auto* prompt = page->findChild<player::PlayerSkipPrompt*>("player-skip-prompt");
  ASSERT_NE(prompt, nullptr);
  scripted->engine->emitState(playback::PlaybackStatus::playing, 15s, 300s);
  EXPECT_FALSE(prompt->isVisible());

  test::run(stored->save(ref, {{"intro", 10'000, 40'000, 0.8, false}}));
  ASSERT_TRUE(test::waitUntil([&] { return prompt->isVisible(); }));
  EXPECT_EQ(prompt->skipButton()->text(), QStringLiteral("Skip intro"));
  // A later detection moves the intro past the position: the offer goes.
  test::run(stored->save(ref, {{"intro", 20'000, 50'000, 0.9, false}}));
  ASSERT_TRUE(test::waitUntil([&] { return !prompt->isVisible(); }));
  scripted->engine->emitState(playback::PlaybackStatus::playing, 20s, 300s);
  ASSERT_TRUE(prompt->isVisible());

  QTest::mouseClick(prompt->skipButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("seek 50000"); }))
      << log.join(", ").toStdString();
  EXPECT_FALSE(prompt->isVisible());

  scripted->engine->emitState(playback::PlaybackStatus::playing, 30s, 300s);
  auto* start = prompt->menu()->findChild<QAction*>(QStringLiteral("player-skip-start"));
  ASSERT_NE(start, nullptr);
  start->trigger();
  const QList<SkipSegment> corrected = {{"intro", 30'000, 50'000, 1.0, true}};
  EXPECT_TRUE(test::waitUntil([&] { return test::run(stored->segments(ref)) == corrected; }));
}

}  // namespace
}  // namespace cdl
