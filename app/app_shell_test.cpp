/*
 * Runs the shell in a real window and checks its loading and retry path, the order in which
 * services are made, started and disposed, navigation, the assistant, and playback in a separate
 * window or the embedded page. AppShellTest's factories() fills the slots with recording fakes; a
 * test replaces the ones it studies, passes the result to show() and calls waitLoaded(). The fakes
 * write to one shared log and a few counters, so order and number of calls compare as plain
 * values. ShellPlaybackTest adds scripted windows and a scripted player. Much of the shell's work
 * lands on later event loop turns, so the tests poll with test::waitUntil.
 */
#include "app/app_shell.h"
#include "app/assistant_shell_service.h"
#include "app/web_playback_shell_service.h"
#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/first_frame_gate.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/web_playback_settings_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <QMenu>
#include "app/cinderlux_app.h"
#include "app/media_processing_shell_service.h"
#include "app/metadata_shell_service.h"
#include "app/player_ask_button.h"
#include "app/plugins_shell_service.h"
#include "app/subtitles_shell_service.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_service.h"
#include "capabilities/playback/playback_launcher.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/util/json.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "data/sync/account_sync_service.h"
#include "data/updates/app_update_service.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/chat/ai_chat_view.h"
#include "features/assistant/model_settings/assistant_model_settings.h"
#include "features/assistant/voice/voice_input_controller.h"
#include "features/player/widgets/player_skip_prompt.h"
#include "features/settings/app_update_widgets.h"
#include "features/settings/settings_page.h"
#include "l10n/l10n.h"
#include "packages/media_binding/media_processor.h"
#include "packages/playback/player_backend.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/season_fixture.h"
#include "tests/support/support_directories.h"
#include "tests/support/test_support.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/adaptive/page_context.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {
namespace {

// Rows of a settings page that overlap the row above them or stick out of their group's card.
QStringList shellSettingsOverlaps(QWidget* page) {
  // Returns one line of text per bad row instead of a bool, so that comparing the joined result
  // with an empty string prints which row is wrong and where.
  QStringList faults;
  for (auto* section : page->findChildren<SettingsSection*>()) {
    if (!section->isVisibleTo(page)) continue;
    const QRect card = section->card()->rect();
    int bottom = 0;
    // bottom is the first free y below the rows seen so far. A row covering 0 to 47 sets it to 48,
    // so the next row may start at 48, while one starting at 47 is reported.
    for (QWidget* row : section->children()) {
      const QRect r = row->geometry();
      if (r.top() < bottom || !card.contains(r))
        faults << row->objectName() + QStringLiteral(" at ") + QString::number(r.top()) +
                      QStringLiteral("..") + QString::number(r.bottom()) +
                      QStringLiteral(" in a card of ") + QString::number(card.height());
      bottom = r.bottom() + 1;
    }
  }
  return faults;
}

// A transport without a network: it has no selected path, and unsubscribing does nothing. Its one
// useful part is the count of networkChanged calls, which the resume tests read as proof that the
// shell passed the event on to the source manager.
class CountingTransport : public SourceRemoteTransport {
 public:
  std::function<void()> subscribeNetworkChanges(std::function<void()>) override {
    return [] {};
  }
  void networkChanged() override { ++resets; }
  std::optional<SelectedPath> selectedPath(const QString&) override { return std::nullopt; }
  int resets = 0;
};

// A service that writes its creation, start and disposal into the shared log.
class FakeService : public ShellService {
 public:
  // The log is held by shared pointer because the last lines are written while the shell is being
  // destroyed, and the tests read them after app_.reset().
  FakeService(QString name, std::shared_ptr<QStringList> log)
      : name_(std::move(name)), log_(std::move(log)) {
    *log_ << "create " + name_;
  }
  QCoro::Task<void> start() override {
    *log_ << "start " + name_;
    co_return;
  }
  void dispose() override { *log_ << "dispose " + name_; }
  QCoro::Task<void> shutdown() override {
    *log_ << "shutdown " + name_;
    co_return;
  }

 private:
  QString name_;
  std::shared_ptr<QStringList> log_;
};

// A player backend whose commands complete at once and do nothing, enough for the shell to build
// its player page and for the log to show when the backend goes.
class FakeBackend : public playback::PlayerBackend {
 public:
  explicit FakeBackend(std::shared_ptr<QStringList> log) : log_(std::move(log)) {}
  void dispose() override {
    // Tested before the base class marks the backend as disposed, so a repeated dispose adds no
    // second line to the log.
    if (!isDisposed()) *log_ << "dispose backend";
    playback::PlayerBackend::dispose();
  }
  QCoro::Task<void> open(QUrl) override { co_return; }
  QCoro::Task<void> play() override { co_return; }
  QCoro::Task<void> pause() override { co_return; }
  QCoro::Task<void> stop() override { co_return; }
  QCoro::Task<void> seek(playback::Micros) override { co_return; }
  QCoro::Task<void> setVolume(int) override { co_return; }
  QCoro::Task<void> setSpeed(double) override { co_return; }
  QCoro::Task<QList<playback::PlayerAudioTrack>> getAudioTracks() override { co_return {}; }
  QCoro::Task<void> setAudioTrack(int) override { co_return; }
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> getSubtitleTracks() override { co_return {}; }
  QCoro::Task<void> setSubtitleTrack(int) override { co_return; }
  QCoro::Task<void> disableSubtitle() override { co_return; }
  QCoro::Task<void> addExternalSubtitle(QUrl) override { co_return; }
  QCoro::Task<void> setSubtitleDelay(playback::Micros) override { co_return; }
  QCoro::Task<void> setAudioDelay(playback::Micros) override { co_return; }
  QCoro::Task<playback::PlayerMediaInfo> getMediaInfo() override { co_return {}; }
  QCoro::Task<std::optional<playback::PlayerStats>> getStats() override { co_return std::nullopt; }
  QCoro::Task<QByteArray> takeSnapshot() override { co_return {}; }
  QWidget* buildVideo(QWidget* parent) override { return new QWidget(parent); }
  std::shared_ptr<QStringList> log_;
};

// The base of the window tests. It owns the temporary directory, the fakes' shared state and the
// application window; the shell itself belongs to the window.
class AppShellTest : public ::testing::Test {
 protected:
  // The television flag and the text scale are process-wide, so each test begins and ends with the
  // defaults. Otherwise a test that fails halfway would change the layout the next one sees.
  void SetUp() override {
    AppExperience::setTelevisionForTesting(false);
    AppTextScale::setFactor(1.0);
  }
  void TearDown() override {
    // The window goes first, since it holds the shell and with it the open databases. Their files
    // may still close after reset() returns, so the wait below gives that up to ten seconds before
    // the directory is removed.
    app_.reset();
    AppExperience::setTelevisionForTesting(false);
    AppTextScale::setFactor(1.0);
    // The last connection to each database removes its write-ahead log once closed.
    test::waitUntil(
        [&] {
          return QDir(dir_.path())
              .entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden)
              .isEmpty();
        },
        10000);
  }

  // An appearance controller over a store of the test's own, loaded.
  std::unique_ptr<AppThemeController> themeController() {
    // The store lives under the test's own directory, so the user's real appearance settings are
    // neither read nor changed.
    const QString cfg = dir_.path() + "/appearance";
    QDir().mkpath(cfg);
    auto controller =
        std::make_unique<AppThemeController>([cfg]() -> std::unique_ptr<AppearanceSettingsStore> {
          return SqliteAppearanceStore::openAt(cfg);
        });
    controller->loadNow();
    return controller;
  }

  // Fills the slots the tests rely on. The lambdas that open storage copy the path and the shared
  // pointers. Those that bump counters hold the fixture itself, which outlives the shell because
  // TearDown resets app_.
  AppShellFactories factories() {
    AppShellFactories f;
    const QString dir = dir_.path();
    f.openLibrary = [dir]() {
      LibraryService::OpenOptions options;
      options.directory = dir;
      options.watchExternalChanges = false;
      return LibraryService::open(options);
    };
    auto transport = transport_;
    auto storage = storage_;
    // The source manager gets its own connections to the databases in the test's directory. Rows a
    // test writes there before show() are therefore what the shell finds when it opens.
    f.sourceManager = [dir, transport, storage] {
      SourceManagerOptions options;
      options.openConfiguration = [dir] {
        return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir));
      };
      options.openLibrary = [dir] { return sql::Database::open(dir + "/library.sqlite3"); };
      // The same store is handed to the real assistant by useAssistant, so a key a test writes
      // through storage_ is visible to both.
      options.secureStorage = storage;
      options.transport = transport;
      options.capture = [](QString, OrderedJson) {};
      return std::make_unique<SourceManager>(options);
    };
    auto log = log_;
    // Turns a name into a service factory. The inner lambda keeps only the pointer to the name,
    // which is fine for the string literals passed below, as they last as long as the program.
    auto fake = [log](const char* name) {
      return [log, name](const ShellContext&) -> std::unique_ptr<ShellService> {
        return std::make_unique<FakeService>(QString::fromLatin1(name), log);
      };
    };
    f.webPlayback = fake("web");
    f.mediaProcessing = fake("media");
    f.subtitles = fake("subtitles");
    f.plugins = fake("plugins");
    f.artwork = fake("artwork");
    f.metadata = fake("metadata");
    f.assistant = fake("assistant");
    f.chat = fake("chat");
    // Logs when the shell asks for a backend, which fixes its place among the services in the
    // order test. The same maker is passed for both engine slots, so either one yields a
    // FakeBackend.
    f.playerBackend = [log]() -> std::unique_ptr<media::RoutedPlayerBackend> {
      *log << "create backend";
      auto make = [log] { return std::make_unique<FakeBackend>(log); };
      return std::make_unique<media::RoutedPlayerBackend>(
          media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), make,
          make);
    };
    // The player's analytics and error reports go nowhere, so a test that plays something sends
    // nothing out.
    f.tunePlayer = [](player::PlayerPage::Options& options) {
      options.tuneController = [](player::PlayerController::Options& controller) {
        controller.analytics = [](const QString&, const OrderedJson&) {};
        controller.reportError = [](std::exception_ptr, QString) {};
      };
    };
    f.followUiLanguage = [log](LibraryService&, const QString&) { *log << "ui language"; };
    f.updateCheck = [this] { ++updateChecks_; };
    f.refreshSpace = [this](LibraryService&) { ++spaceRefreshes_; };
    // The count tells a rebuilt Home from a kept one, and the object name lets a test find the
    // content wherever the shell has put it.
    f.homePage = [this](const ShellContext&) {
      ++homeBuilds_;
      auto* label = new AppText(QStringLiteral("Shelves"), AppTextRole::P);
      label->setObjectName(QStringLiteral("home-media"));
      return label;
    };
    f.chatView = [this](const ShellContext&) {
      ++chatBuilds_;
      auto* chat = new QWidget;
      chat->setObjectName(QStringLiteral("chat-view"));
      return chat;
    };
    // The button calls the shell's own done callback with true, the path a real page would take
    // after adding something. Popping the page without pressing it is the other way out.
    f.addVideoPage = [this](const ShellContext&, std::function<void(bool)> done) {
      auto* yes = new AppButton(QStringLiteral("Add"));
      yes->setObjectName(QStringLiteral("add-video-yes"));
      QObject::connect(yes, &QAbstractButton::clicked, [done] { done(true); });
      addVideoDone_ = done;
      return new AppPage(QStringLiteral("Add videos"), yes, {QStringLiteral("add_video")});
    };
    f.reportScreen = [this](const QString& name) { screens_ << name; };
    return f;
  }

  // The shell as the home of a root view of the given width.
  AppShell* show(AppShellFactories f, int width = 1000, int height = 700) {
    // The returned pointer is borrowed. The window owns the shell, so it must not be used after
    // app_.reset().
    auto* shell = new AppShell(std::move(f));
    // No appearance controller is given here. Tests that change language or palette build the
    // window themselves and pass one.
    app_ = std::make_unique<CinderluxApp>(static_cast<AppThemeController*>(nullptr), shell);
    app_->resize(width, height);
    app_->show();
    return shell;
  }
  // The services and then, turns later, the layouts shown (in a window or not).
  bool waitLoaded(AppShell* shell) {
    // isVisibleTo asks whether the layouts would show if the shell did. Plain isVisible would stay
    // false for a shell that was never put in a window, as in the test with two shells.
    auto shown = [shell] {
      QWidget* layouts = find(shell, "shell-layouts");
      return layouts && layouts->isVisibleTo(shell);
    };
    // A load error also ends the wait, so a broken set-up fails at once rather than after twenty
    // seconds. The library check behind it turns that case into false.
    return test::waitUntil([&] { return (shell->library() && shown()) || shell->loadError(); },
                           20000) &&
           shell->library();
  }
  // The real assistant over the test's library and secure store; tune sees the module's inputs.
  void useAssistant(AppShellFactories& f, AssistantShellService::Tune tune = {}) {
    // The chat service and the chat view come with the assistant: the default fakes in those slots
    // have no controller for the tests to reach.
    f.assistant = AssistantShellService::factory(storage_, std::move(tune));
    f.chat = ChatShellService::factory();
    f.chatView = assistantChatViewFactory();
  }
  static AssistantShellService* builtAssistant(AppShell* shell) {
    // Null when the slot holds a fake, when the service does not settle within twenty seconds, or
    // when it settled without a module. Callers assert on the result before using the module.
    auto* service = dynamic_cast<AssistantShellService*>(shell->assistantModule());
    if (!service || !test::waitUntil([&] { return service->settled(); }, 20000)) return nullptr;
    return service->module() ? service : nullptr;
  }
  // Names the page on top of the window's own navigator, the one around the shell. It reads
  // "ai-chat" while the assistant covers the shell, and is empty when there is no such navigator
  // or page.
  static QString rootRoute(AppShell* shell) {
    AppNavigator* root = AppNavigator::of(shell);
    return root && root->top() ? root->top()->name : QString();
  }
  static bool visible(QWidget* w) { return w && w->isVisible(); }
  static QWidget* find(QWidget* root, const char* name) {
    return root->findChild<QWidget*>(QString::fromLatin1(name));
  }
  // Sends one back press as a mouse button or a key and returns whether something accepted it.
  // False at the Home root means that the shell left the press to the system.
  static bool sendBack(QWidget* target, bool mouse) {
    if (mouse) {
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::BackButton,
                        Qt::BackButton, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
      return press.isAccepted();
    }
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Back, Qt::NoModifier);
    QApplication::sendEvent(target, &key);
    return key.isAccepted();
  }

  test::ScopedTextLanguage textLanguage_{currentTextLanguage()};
  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<QStringList> log_ = std::make_shared<QStringList>();
  std::shared_ptr<CountingTransport> transport_ = std::make_shared<CountingTransport>();
  std::shared_ptr<platform::SecureStorage> storage_ =
      std::make_shared<platform::MemorySecureStorage>();
  // Declared after the directory, the log, the transport and the store, so it would be destroyed
  // before them even without the reset in TearDown.
  std::unique_ptr<CinderluxApp> app_;
  int updateChecks_ = 0, spaceRefreshes_ = 0, homeBuilds_ = 0, chatBuilds_ = 0;
  QStringList screens_;
  std::function<void(bool)> addVideoDone_;
};

// Swaps the fake metadata slot for the real service and follows it from its first pass to its end
// with the shell.
TEST_F(AppShellTest, TheMetadataRuntimeRunsOnTheWindowsLibraryAndGoesFirst) {
  AppShellFactories f = factories();
  f.metadata = MetadataShellService::factory();
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  auto* service = dynamic_cast<MetadataShellService*>(shell->metadata());
  ASSERT_NE(service, nullptr);
  MetadataRuntime* runtime = service->runtime();
  // Started without waiting: its first pass reconciles the queue with the window's library.
  ASSERT_TRUE(test::waitUntil([&] { return runtime->passes() >= 1; }));
  EXPECT_TRUE(runtime->reconcileKey().has_value());
  // The value is read from the shell's library. Finding the rule there shows that the pass wrote
  // to that library and not to one of its own.
  EXPECT_EQ(shell->library()->repository().metadata().setting("nameRule"),
            "3/original-title-alias-year-v4/cover-one-fifth-v2");
  // Both objects are watched through guarded pointers because closing the window frees them. The
  // runner has to be stopped or gone the moment reset() returns, whereas the runtime may need more
  // turns, hence the wait at the end.
  QPointer<MetadataQueueRunner> runner(runtime->runner());
  ASSERT_FALSE(runner.isNull());
  QPointer<MetadataRuntime> alive(runtime);
  // The shell stops the runner before anything else goes, and the runtime ends soon after.
  app_.reset();
  EXPECT_TRUE(runner.isNull() || runner->stopped());
  EXPECT_TRUE(test::waitUntil([&] { return alive.isNull(); }));
}

// The shell's own media processing service, built by its real factory over the window's library
// and the support directory: its recovery interrupts a task an earlier run left running and
// deletes that run's part file.
TEST_F(AppShellTest, TheMediaProcessingServiceInterruptsWhatAnEarlierRunLeftRunning) {
  // A local object, so it goes at the end of this body and before TearDown. The test therefore has
  // to reset app_ itself while the support directories still exist.
  test::TemporarySupportDirectories directories;
  {
    // The block closes this connection again before the shell opens the same file. The row says
    // 'running' although no process is working on it, which is the state a run that was cut off
    // leaves behind.
    sql::Database db = LibraryDatabase::openPath(dir_.path() + "/library.sqlite3");
    LibraryDatabase::initialize(db, false);
    db.execute(
        "INSERT INTO processing_tasks(id,operation,preset_id,preset_revision,resource_source,"
        "resource_item,resource_name,params,state,created,updated) VALUES ('task-000000000001',"
        "'extractAudio','audio.speech.wav',1,'@local','/films/Film.mkv','Film.mkv','{}','running',"
        "1,1)");
  }
  // The file must lie where the service keeps its artifacts and carry the task's id plus ".part".
  // Its content does not matter here, only whether it is still there later.
  const QString artifacts = test::run(appSupportDirectory()) + "/media_processing/artifacts";
  ASSERT_TRUE(QDir().mkpath(artifacts));
  const QString part = artifacts + "/task-000000000001.wav.part";
  {
    QFile file(part);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("half");
  }
  AppShellFactories f = factories();
  f.mediaProcessing = MediaProcessingShellService::factory();
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  auto* built = dynamic_cast<MediaProcessingShellService*>(shell->mediaProcessing());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(activeMediaProcessing(), built);
  MediaProcessingService* service = built->service();
  // An unknown task gives an empty string rather than a failed access, so the polling below simply
  // goes on until recovery has dealt with the row.
  auto state = [&] {
    const std::optional<OrderedJson> task = service->task("task-000000000001");
    return task ? task->value("status", std::string()) : std::string();
  };
  ASSERT_TRUE(test::waitUntil([&] { return state() == "interrupted"; })) << state();
  EXPECT_EQ(service->task("task-000000000001")->value("error_code", std::string()), "interrupted");
  // Waited for separately, because the file may still be there when the task's state has already
  // changed.
  EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(part); }));
  app_.reset();  // before the directories go
}

// The subtitles slot builds the backend registry and the subtitle service over the shell's media
// processing: its recovery interrupts a run an earlier start left running, its change signal is
// the one the player waits on, until the shell goes.
TEST_F(AppShellTest, TheSubtitleServiceRecoversAndServesThePlayersChangeSignal) {
  // Real media processing is needed as well, because the subtitle service works through it. The
  // seeded row is a transcription left in 'running', stage 'extracting', over the range 0 to 5000
  // ms.
  test::TemporarySupportDirectories directories;
  {
    sql::Database db = LibraryDatabase::openPath(dir_.path() + "/library.sqlite3");
    LibraryDatabase::initialize(db, false);
    db.execute(
        "INSERT INTO transcription_tasks(id,caller,transcribe,resource_source,resource_item,"
        "resource_name,range_start_ms,range_end_ms,state,stage,created,updated) VALUES "
        "('subtitle-000000000001','ai',1,'@local','/films/Film.mkv','Film.mkv',0,5000,'running',"
        "'extracting',1,1)");
  }
  // This subtitle file carries a binding's name, but no row for such a binding was written.
  // Recovery should treat it as left over and delete it.
  const QString saved = test::run(appSupportDirectory()) + "/subtitles/saved";
  ASSERT_TRUE(QDir().mkpath(saved));
  const QString stray = saved + "/binding-000000000001.srt";
  {
    QFile file(stray);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1\n");
  }
  AppShellFactories f = factories();
  f.mediaProcessing = MediaProcessingShellService::factory();
  f.subtitles = SubtitlesShellService::factory();
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  auto* built = dynamic_cast<SubtitlesShellService*>(shell->subtitles());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(SubtitlesShellService::active(), built);
  SubtitleGenerationService* service = built->service();
  // Compares addresses: the subtitle service must share the shell's one media processing service,
  // not create a second.
  EXPECT_EQ(service->mediaProcessing(),
            dynamic_cast<MediaProcessingShellService*>(shell->mediaProcessing())->service());
  // The global signal has to be the very object inside this service, as the player waits on it
  // without knowing the service.
  EXPECT_EQ(processSubtitleChanges(), &service->changes());
  QStringList ids;
  for (const AsrBackendConfig& config : built->registry()->list()) ids << config.id;
  EXPECT_EQ(ids, QStringList({"platform", "embedded"}));
  auto state = [&] {
    const std::optional<OrderedJson> task = service->task("subtitle-000000000001");
    return task ? task->value("status", std::string()) : std::string();
  };
  ASSERT_TRUE(test::waitUntil([&] { return state() == "interrupted"; })) << state();
  EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(stray); }));
  // With the service gone both globals must read null. If either kept its value, it would point at
  // a destroyed object.
  app_.reset();
  EXPECT_EQ(processSubtitleChanges(), nullptr);
  EXPECT_EQ(activeSubtitleGeneration(), nullptr);
}

// The assistant's subtitle tools read the shell's own subtitle service: the task its recovery
// interrupted is the one the tool reports.
TEST_F(AppShellTest, TheAssistantsSubtitleToolsReachTheShellsSubtitleService) {
  // As in the test above, a row left in 'running' is seeded, here with an id of its own. The
  // assistant's tool can only know that task by going through the shell's subtitle service.
  test::TemporarySupportDirectories directories;
  {
    sql::Database db = LibraryDatabase::openPath(dir_.path() + "/library.sqlite3");
    LibraryDatabase::initialize(db, false);
    db.execute(
        "INSERT INTO transcription_tasks(id,caller,transcribe,resource_source,resource_item,"
        "resource_name,range_start_ms,range_end_ms,state,stage,created,updated) VALUES "
        "('subtitle-000000000002','ai',1,'@local','/films/Film.mkv','Film.mkv',0,5000,'running',"
        "'extracting',1,1)");
  }
  AppShellFactories f = factories();
  f.mediaProcessing = MediaProcessingShellService::factory();
  f.subtitles = SubtitlesShellService::factory();
  useAssistant(f);
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  AssistantShellService* assistant = builtAssistant(shell);
  ASSERT_NE(assistant, nullptr);
  SubtitleGenerationService* service =
      dynamic_cast<SubtitlesShellService*>(shell->subtitles())->service();
  // Recovery has to finish first, since the tool reports whatever the state is at that moment and
  // could otherwise answer "running".
  ASSERT_TRUE(test::waitUntil([&] {
    const std::optional<OrderedJson> task = service->task("subtitle-000000000002");
    return task && task->value("status", std::string()) == "interrupted";
  }));
  for (const char* tool : {"subtitle_generate", "transcript_generate", "subtitle_save"})
    EXPECT_NE(assistant->module()->registry().find(QString::fromLatin1(tool)), nullptr) << tool;
  const assistant::RegisteredTool* get =
      assistant->module()->registry().find(QStringLiteral("subtitle_task_get"));
  ASSERT_NE(get, nullptr);
  // The tool's handler is called directly, with no model or conversation involved, so a failure
  // here points at the wiring between tool and service. The three tools in the loop above are only
  // checked to be registered.
  const OrderedJson task = test::run(get->handler()(
      OrderedJson{{"task_id", "subtitle-000000000002"}}, assistant::ToolExecution()));
  EXPECT_EQ(task.value("status", std::string()), "interrupted") << task.dump();
  app_.reset();
}

// The plugins slot builds the manager over the subtitle service's registry and the stored model
// configuration, and its start is the first refresh.
TEST_F(AppShellTest, ThePluginsSlotBuildsTheManagerOverTheShellsServices) {
  // Three real services stand in the slots: plugins reads the speech backends from the subtitle
  // service and the native support from media processing. The assistant stays a fake, so the model
  // entry comes from the stored configuration alone.
  test::TemporarySupportDirectories directories;
  {
    sql::Database configuration = ConfigurationDatabase::openAt(dir_.path());
    // The endpoint carries a user, a password and a port on purpose, none of which may appear in
    // the label. hasKey is false, so the model must count as not configured.
    ConfigurationDatabase::writeSetting(configuration, "assistant", "config",
                                        Json{{"usePlatform", false},
                                             {"endpoint", "https://u:k@models.example:8443/v1"},
                                             {"model", "tiny"},
                                             {"hasKey", false},
                                             {"maxTokens", 2048}});
  }
  AppShellFactories f = factories();
  f.mediaProcessing = MediaProcessingShellService::factory();
  f.subtitles = SubtitlesShellService::factory();
  f.plugins = PluginsShellService::factory();
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  auto* built = dynamic_cast<PluginsShellService*>(shell->plugins());
  ASSERT_NE(built, nullptr);
  assistant::PluginManager* plugins = built->manager();
  ASSERT_TRUE(test::waitUntil([&] { return !plugins->snapshots().isEmpty(); }));
  const assistant::PluginSnapshot* model = plugins->snapshot("model.llm");
  ASSERT_EQ(model->instances.size(), 1);
  EXPECT_EQ(model->instances[0].label, "tiny · models.example");
  EXPECT_FALSE(model->instances[0].configured);
  EXPECT_EQ(assistant::pluginRuntimeStateName(model->state), "blocked");
  QStringList backends;
  // The same two ids, in the same order, that the subtitle test reads from the registry. This
  // shows that the plugin list is drawn from it.
  for (const auto& instance : plugins->snapshot("asr.whisper")->instances) backends << instance.id;
  EXPECT_EQ(backends, QStringList({"platform", "embedded"}));
  auto* processing = dynamic_cast<MediaProcessingShellService*>(shell->mediaProcessing());
  // Compared with the service's own answer instead of a fixed value, because native support
  // depends on the machine the test runs on.
  EXPECT_EQ(plugins->snapshot("media.ffmpeg")->platformSupported,
            processing->service()->nativeAvailable());
  EXPECT_EQ(plugins->snapshot("metadata.tmdb")->instances.size(), 1);
}

// The settings' capability entries open the plugin group pages over the shell's manager; the
// external group reaches the services of the shell's configuration database.
TEST_F(AppShellTest, TheCapabilityEntriesOpenThePluginGroupPages) {
  // Opens each group from its settings row and checks route, page and object name. The group's
  // name is part of both object names, so one loop covers the two entries.
  AppShellFactories f = factories();
  f.plugins = PluginsShellService::factory();
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  shell->select(AppDestination::settings);
  AppNavigator* nav = shell->navigator(AppDestination::settings);
  for (const char* group : {"builtIn", "external"}) {
    SCOPED_TRACE(group);
    auto* entry = nav->findChild<SettingsRow*>(QStringLiteral("plugin-group-") + group);
    ASSERT_NE(entry, nullptr);
    entry->activate();
    ASSERT_TRUE(test::waitUntil([&] { return nav->depth() == 2; }));
    EXPECT_EQ(nav->top()->name, "PluginGroupPage");
    EXPECT_EQ(nav->top()->page->objectName(), QStringLiteral("plugin-group-page-") + group);
    EXPECT_EQ(nav->top()->page->findChild<QWidget*>("settings-unavailable"), nullptr);
    // Back to the settings root, so that the next round again expects a depth of 2.
    nav->maybePop();
  }
  auto* builtIn = dynamic_cast<PluginsShellService*>(shell->plugins());
  ASSERT_NE(builtIn, nullptr);
  // One setup for every page, made on first use.
  EXPECT_EQ(builtIn->externalSetup(nullptr).get(), builtIn->externalSetup(nullptr).get());
  EXPECT_NE(builtIn->externalSetup(nullptr), nullptr);
}

// A user_version of 99 marks the file as written by a newer schema, which the library refuses to
// open. The test then removes the cause and checks that Retry recovers within the same shell,
// without a new window.
TEST_F(AppShellTest, NewerLibraryShowsTheErrorAndRetryShowsTheLayoutsOnceItIsGone) {
  const QString file = dir_.path() + "/library.sqlite3";
  test::sqlite3Cli(file, "PRAGMA user_version = 99;");
  AppShell* shell = show(factories());
  ASSERT_TRUE(test::waitUntil([&] { return shell->loadError().has_value(); }, 20000));
  auto* text = shell->findChild<AppText*>("shell-error-text");
  ASSERT_TRUE(visible(text));
  EXPECT_EQ(text->text(), "Could not open the library. Try again.");
  auto* retry = shell->findChild<AppButton*>("shell-retry");
  ASSERT_TRUE(visible(retry));
  EXPECT_EQ(retry->accessibleName(), "Retry");
  EXPECT_EQ(find(shell, "shell-layouts"), nullptr);
  // The failed open must stop the load before any service is built, since the services are made
  // over the library.
  EXPECT_FALSE(log_->contains("create media"));

  // With the file gone, the next open creates a fresh library. Only the click on Retry starts it;
  // removing the file by itself changes nothing on the screen.
  QFile::remove(file);
  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(waitLoaded(shell));
  EXPECT_TRUE(visible(find(shell, "shell-layouts")));
  EXPECT_TRUE(visible(shell->sidebar()));
}

// Here the library opens but the source manager's factory throws, so the attempt fails with a
// library already in hand. The shell has to close that one before Retry opens the next, or two
// writers would share one database.
TEST_F(AppShellTest, RetryAfterAFailedBindingRunsOneWriter) {
  AppShellFactories f = factories();
  auto makeSources = f.sourceManager;
  bool fail = true;
  // fail is captured by reference, so clearing it later lets the same factory succeed on the
  // second attempt.
  f.sourceManager = [&fail, makeSources]() -> std::unique_ptr<SourceManager> {
    if (fail) throw std::runtime_error("no configuration");
    return makeSources();
  };
  // Records each open and each close, so the order shows whether the failed attempt's library
  // let go of its writer before Retry opened the next one.
  auto order = std::make_shared<QStringList>();
  struct Recorded {
    // A static function with parameters by value, because a coroutine's frame keeps its own copies
    // of them. The captures of a lambda coroutine live in the lambda object and would be lost if
    // that went first.
    static QCoro::Task<std::unique_ptr<LibraryService>> run(
        std::function<QCoro::Task<std::unique_ptr<LibraryService>>()> open,
        std::shared_ptr<QStringList> order) {
      // The number is taken before "open" is added to the list. The first call finds none and gets
      // 1. The second finds one exact match, as "opened 1" does not count, and gets 2.
      const QString n = QString::number(order->count(QStringLiteral("open")) + 1);
      *order << QStringLiteral("open");
      // g++ 12: see docs/ARCHITECTURE.md
      QCoro::Task<std::unique_ptr<LibraryService>> opening = open();
      std::unique_ptr<LibraryService> service = co_await std::move(opening);
      *order << "opened " + n;
      QObject::connect(service.get(), &LibraryService::closing,
                       [order, n] { *order << "close " + n; });
      co_return service;
    }
  };
  auto open = f.openLibrary;
  f.openLibrary = [open, order] { return Recorded::run(open, order); };
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(test::waitUntil([&] { return shell->loadError().has_value(); }, 20000));
  EXPECT_EQ(shell->library(), nullptr);
  fail = false;
  QTest::mouseClick(shell->findChild<AppButton*>("shell-retry"), Qt::LeftButton);
  ASSERT_TRUE(waitLoaded(shell));
  // "close 1" before the second "open" is the point of the test. The other order would mean that
  // both libraries were open for a while.
  EXPECT_EQ(order->join(", "), "open, opened 1, close 1, open, opened 2");
  ASSERT_NE(shell->library()->workerWriter(), nullptr);
  // One reference means that only the new library uses the writer. A leftover from the failed
  // attempt would raise the count.
  EXPECT_EQ(shell->library()->workerWriter()->references(), 1);
}

// The gate holds the open until the shell is gone, so the library arrives with nobody left to use
// it. It still has to be closed, and no service may be built.
TEST_F(AppShellTest, ShellDeletedWhileTheLibraryOpensBuildsNothing) {
  AppShellFactories f = factories();
  auto open = f.openLibrary;
  // The shell closes and then frees a library that arrives too late: watch it through a guard.
  QPointer<LibraryService> arrived;
  bool opened = false;
  // A promise used as a gate: its future stays unfinished until finish() is called, and each
  // coroutine waiting on it then continues.
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  struct Slow {
    static QCoro::Task<std::unique_ptr<LibraryService>> run(
        std::function<QCoro::Task<std::unique_ptr<LibraryService>>()> open,
        std::shared_ptr<QPromise<void>> gate, QPointer<LibraryService>* arrived, bool* opened) {
      QFuture<void> gated = gate->future();  // g++ 12: see docs/ARCHITECTURE.md
      co_await gated;
      auto opening = open();
      auto service = co_await std::move(opening);
      *arrived = service.get();
      *opened = true;
      co_return service;
    }
  };
  f.openLibrary = [open, gate, &arrived, &opened] {
    return Slow::run(open, gate, &arrived, &opened);
  };
  auto* shell = new AppShell(std::move(f));
  delete shell;
  gate->finish();
  ASSERT_TRUE(test::waitUntil([&] { return opened; }, 20000));
  // Either outcome will do: the library is already freed, which the guarded pointer shows as null,
  // or its databases are closed. The empty log below shows that the late arrival built no service.
  ASSERT_TRUE(test::waitUntil([&] { return !arrived || arrived->databasesClosed(); }, 10000));
  EXPECT_TRUE(log_->isEmpty()) << log_->join(", ").toStdString();
}

// The library's open, held until the gate opens.
QCoro::Task<std::unique_ptr<LibraryService>> openBehind(
    std::function<QCoro::Task<std::unique_ptr<LibraryService>>()> open,
    std::shared_ptr<QPromise<void>> gate) {
  // The parameters are copies, so the wrapped factory and the gate stay alive in the coroutine's
  // frame however long the wait lasts.
  QFuture<void> gated = gate->future();  // g++ 12: see docs/ARCHITECTURE.md
  co_await gated;
  auto opening = open();
  co_return co_await std::move(opening);
}

// "Loading…" shows only while the library takes a moment to open; Retry shows it at once.
TEST_F(AppShellTest, OnlyASlowOpenShowsTheLoadingScreen) {
  // Runs three shells one after the other: a held open, an open that is ready at once, and a
  // failed open followed by Retry. Each window is closed before the next is shown, as they share
  // one directory.
  AppShellFactories f = factories();
  auto open = f.openLibrary;
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  f.openLibrary = [open, gate] { return openBehind(open, gate); };
  AppShell* shell = show(std::move(f));
  // Captures the shell variable by reference, so after each reassignment below it looks at the
  // current shell.
  auto loadingShown = [&] { return visible(shell->findChild<ContentState*>("shell-loading")); };
  ASSERT_TRUE(test::waitUntil(loadingShown));
  auto* loading = shell->findChild<ContentState*>("shell-loading");
  EXPECT_EQ(loading->messageView()->text(), "Loading…");
  EXPECT_TRUE(loading->loading());
  gate->finish();
  ASSERT_TRUE(waitLoaded(shell));
  EXPECT_FALSE(loadingShown());
  app_.reset();

  // A library already open when the shell asks for it: nothing but the layouts is built.
  LibraryService::OpenOptions options;
  options.directory = dir_.path();
  options.watchExternalChanges = false;
  // The library is opened before the shell exists and moved out on the first call, so the
  // coroutine below finishes without ever suspending. The factory can serve only one load.
  auto ready = std::make_shared<std::unique_ptr<LibraryService>>(
      test::run(LibraryService::open(options)));
  f = factories();
  f.openLibrary = [ready]() -> QCoro::Task<std::unique_ptr<LibraryService>> {
    co_return std::move(*ready);
  };
  shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  // These turns give a late loading screen the chance to appear. The check looks for the widget
  // itself and not its visibility: the screen must never have been created.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(shell->findChild<ContentState*>("shell-loading"), nullptr);
  app_.reset();

  // Retry answers on the error screen at once, however fast the next open is.
  f = factories();
  bool fail = true;
  auto good = f.openLibrary;
  f.openLibrary = [&fail, good]() -> QCoro::Task<std::unique_ptr<LibraryService>> {
    if (fail) throw std::runtime_error("locked");
    return good();
  };
  shell = show(std::move(f));
  ASSERT_TRUE(test::waitUntil([&] { return shell->loadError().has_value(); }, 20000));
  fail = false;
  QTest::mouseClick(shell->findChild<AppButton*>("shell-retry"), Qt::LeftButton);
  // Read straight after the click, with no event processing between, so the loading screen has to
  // appear within the click itself.
  EXPECT_TRUE(loadingShown());
  ASSERT_TRUE(waitLoaded(shell));
}

// Probes posted from inside the shell's own factories show what exists between its steps. Each
// result is optional, and an empty one means that the probe has not run yet, which is what the
// final wait looks for.
TEST_F(AppShellTest, TheServicesHomeAndTheShownLayoutsComeOnTurnsOfTheirOwn) {
  AppShellFactories f = factories();
  auto artwork = f.artwork;
  auto home = f.homePage;
  // What an event posted while the services (with Home's content), then the layouts, are
  // built finds when it runs.
  std::optional<bool> layoutsBuilt, barsWhenHomeMade, layoutsBuiltThen, layoutsShownThen;
  // Made ahead, Home's content waits hidden in the window, where it finds its theme.
  std::optional<bool> homeInWindow, homeShown;
  QPointer<QWidget> shell;
  // A call posted during a step runs before the turn the shell posts after that step.
  auto afterThisTurn = [](std::function<void()> check) {
    QMetaObject::invokeMethod(qApp, std::move(check), Qt::QueuedConnection);
  };
  // The artwork factory runs in the step that builds the services. That makes it a convenient
  // place to post the first probe, and the original factory is still called so that the slot is
  // filled as usual.
  f.artwork = [&, artwork](const ShellContext& context) {
    shell = context.shell;
    afterThisTurn([&] {
      layoutsBuilt = find(shell, "shell-layouts") != nullptr;
      QWidget* media = find(shell, "home-media");
      homeInWindow = media && CinderluxApp::of(media) != nullptr;
      homeShown = visible(media);
      // Posted now, it runs after the layouts' turn and before their showing's.
      afterThisTurn([&] {
        QWidget* layouts = find(shell, "shell-layouts");
        layoutsBuiltThen = layouts != nullptr;
        layoutsShownThen = layouts && layouts->isVisibleTo(shell);
      });
    });
    return artwork(context);
  };
  // Only the first call records whether the bars exist. Later rebuilds of Home would find them
  // there and overwrite the answer.
  f.homePage = [&, home](const ShellContext& context) {
    // Made with the services, its first reads run while the bars are built.
    if (!barsWhenHomeMade)
      barsWhenHomeMade = qobject_cast<AppShell*>(context.shell)->sidebar() != nullptr;
    return home(context);
  };
  AppShell* shown = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shown));
  ASSERT_TRUE(test::waitUntil([&] { return layoutsBuilt && layoutsShownThen; }));
  EXPECT_FALSE(*layoutsBuilt);
  EXPECT_FALSE(*barsWhenHomeMade);
  EXPECT_TRUE(*homeInWindow);
  EXPECT_FALSE(*homeShown);
  EXPECT_TRUE(*layoutsBuiltThen);
  EXPECT_FALSE(*layoutsShownThen);
  EXPECT_TRUE(visible(find(shown, "shell-layouts")));
  EXPECT_TRUE(visible(find(shown, "home-media")));
}

// Keeps the first-frame gate shut so that the order on both sides of it can be seen: the
// assistant's start before it, the other starts after it.
TEST_F(AppShellTest, ServicesStartOnceTheHomeScreenShowsItsFirstShelf) {
  holdUntilFirstFrame(std::chrono::hours(1));
  // Opens the gate on the way out too, even when an ASSERT leaves the body early. It is
  // process-wide, and left shut it would hold back the shells of later tests.
  struct OpenGate {
    ~OpenGate() { firstFrameShown(); }
  } open;
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_TRUE(log_->contains("create assistant"));
  auto starts = [&] {
    QStringList found;
    for (const QString& line : *log_)
      if (line.startsWith("start ")) found << line;
    return found;
  };
  // The assistant starts at once: its settings pages wait for it.
  ASSERT_TRUE(test::waitUntil([&] { return starts().contains("start assistant"); }));
  // Ten rounds give any service that does not wait for the gate the time to show itself. The list
  // must still hold the assistant alone.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(starts(), QStringList({"start assistant"}));
  firstFrameShown();
  ASSERT_TRUE(test::waitUntil([&] { return starts().size() == 5; }));
  // The order is part of the expectation, not only the names. The web, artwork and chat fakes
  // record no start here, so five lines are the full set.
  EXPECT_EQ(starts(), QStringList({"start assistant", "start media", "start subtitles",
                                   "start plugins", "start metadata"}));
}

// Follows one shell from creation to disposal beside a second one, to check the order within a
// shell and that neither clears the other's globals.
TEST_F(AppShellTest, ServicesAreBuiltAndDisposedInOrderAndTheGlobalsFollowTheShell) {
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  test::waitUntil([&] { return log_->contains("start metadata"); });
  QStringList created;
  // Starts run on later turns and can mix with the creations, so they are left out before the
  // order is compared.
  for (const QString& line : *log_)
    if (!line.startsWith("start ")) created << line;
  EXPECT_EQ(created,
            QStringList({"create web", "create media", "create subtitles", "create plugins",
                         "create artwork", "ui language", "create metadata", "create backend",
                         "create assistant", "create chat"}));
  EXPECT_EQ(activeMediaProcessing(), shell->mediaProcessing());
  EXPECT_EQ(activeSubtitleGeneration(), shell->subtitles());
  // The embedded player page took the backend.
  ASSERT_NE(shell->playerPage(), nullptr);
  EXPECT_EQ(shell->backend(), &shell->playerPage()->backend());

  // A second shell published its own services: the first one's disposal leaves them.
  auto secondLog = std::make_shared<QStringList>();
  AppShellFactories second = factories();
  second.mediaProcessing = [secondLog](const ShellContext&) {
    return std::make_unique<FakeService>("media2", secondLog);
  };
  second.subtitles = [secondLog](const ShellContext&) {
    return std::make_unique<FakeService>("subtitles2", secondLog);
  };
  // This shell is not put in a window, so the test deletes it by hand. Its media and subtitle
  // services carry their own names and log, which keeps their lines out of the first shell's
  // order.
  auto* other = new AppShell(second);
  ASSERT_TRUE(waitLoaded(other));
  log_->clear();
  app_.reset();
  // Services go before the ones they were built on: the assistant before plugins, plugins before
  // subtitles, subtitles before media. Only the first seven lines are fixed here, because the web
  // service ends later.
  EXPECT_EQ(log_->mid(0, 7),
            QStringList({"dispose metadata", "dispose artwork", "dispose chat", "dispose assistant",
                         "dispose plugins", "dispose subtitles", "dispose media"}));
  ASSERT_TRUE(test::waitUntil([&] { return log_->contains("dispose web"); }));
  // The web service is shut down asynchronously and disposed only after that, with no other line
  // between the two.
  EXPECT_EQ(log_->indexOf("shutdown web") + 1, log_->indexOf("dispose web"));
  EXPECT_EQ(activeMediaProcessing(), other->mediaProcessing());
  EXPECT_EQ(activeSubtitleGeneration(), other->subtitles());
  delete other;
  EXPECT_EQ(activeMediaProcessing(), nullptr);
  EXPECT_EQ(activeSubtitleGeneration(), nullptr);
}

// One service's factory throws while the rest are fakes that work. Each round gets a new shell,
// and the log is cleared so that the lines of the round before cannot satisfy a check.
TEST_F(AppShellTest, AFailingStepLeavesTheOthersBuilt) {
  for (const char* failing : {"subtitles", "assistant"}) {
    SCOPED_TRACE(failing);
    log_->clear();
    AppShellFactories f = factories();
    // Throws from the factory call itself, so the shell has no service object to keep and its
    // accessor must return null.
    auto boom = [](const ShellContext&) -> std::unique_ptr<ShellService> {
      throw std::runtime_error("set-up failed");
    };
    if (QString(failing) == "subtitles")
      f.subtitles = boom;
    else
      f.assistant = boom;
    AppShell* shell = show(std::move(f));
    ASSERT_TRUE(waitLoaded(shell));
    EXPECT_EQ(shell->subtitles() == nullptr, QString(failing) == "subtitles");
    EXPECT_EQ(shell->assistantModule() == nullptr, QString(failing) == "assistant");
    EXPECT_NE(shell->plugins(), nullptr);
    EXPECT_NE(shell->metadata(), nullptr);
    EXPECT_TRUE(log_->contains("create backend"));
    if (QString(failing) == "subtitles") {
      EXPECT_EQ(activeSubtitleGeneration(), nullptr);
      EXPECT_NE(shell->assistantModule(), nullptr);
    } else {
      // Without an assistant the Ask page is the plain unavailable state. It must not look as if
      // it were loading, since nothing more will come.
      shell->select(AppDestination::plugins);
      auto* ask = shell->navigator(AppDestination::plugins)->findChild<ContentState*>();
      ASSERT_TRUE(visible(ask));
      EXPECT_EQ(ask->messageView()->text(), "Unavailable");
      EXPECT_FALSE(ask->loading());
    }
    app_.reset();
  }
}

// The first half has no library and the second has one. Resuming must reach the sources in both,
// but the space can be refreshed only in the second.
TEST_F(AppShellTest, ResumeReachesTheSourcesAndRefreshesTheSpaceOnlyWithTheLibraryOpen) {
  AppShellFactories f = factories();
  // The co_return is never reached, but its presence makes the lambda a coroutine. The exception
  // therefore arrives through the returned task, as it would from a real open, and not from the
  // call.
  f.openLibrary = []() -> QCoro::Task<std::unique_ptr<LibraryService>> {
    throw std::runtime_error("locked");
    co_return std::unique_ptr<LibraryService>{};
  };
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(test::waitUntil([&] { return shell->loadError().has_value(); }, 20000));
  QApplication::processEvents();
  // Counts are taken after loading has settled, because starting up may already have moved them.
  // The checks then compare differences, such as resets + 1 for one resume.
  int resets = transport_->resets;
  const int checks = updateChecks_;
  shell->lifecycleChanged(AppLifecycleState::Paused);
  EXPECT_EQ(transport_->resets, resets);
  shell->lifecycleChanged(AppLifecycleState::Resumed);
  EXPECT_EQ(transport_->resets, resets + 1);
  EXPECT_EQ(updateChecks_, checks + 1);
  EXPECT_EQ(spaceRefreshes_, 0);
  app_.reset();

  shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  QApplication::processEvents();
  resets = transport_->resets;
  const int refreshes = spaceRefreshes_;
  shell->lifecycleChanged(AppLifecycleState::Resumed);
  EXPECT_EQ(transport_->resets, resets + 1);
  EXPECT_EQ(spaceRefreshes_, refreshes + 1);
}

// Once the library is open, the window's appearance follows the account of the library's own
// space model, and a return to the foreground synchronises that model.
TEST_F(AppShellTest, TheAppearanceFollowsTheLibrarysSpaceModel) {
  // The window is built by hand here, since show() passes no appearance controller and the binding
  // between controller and space is what is being tested.
  auto controller = themeController();
  AppShellFactories f = factories();
  // Without the stub the shell uses its own way of refreshing, over the sync service that the
  // options below give the library.
  f.refreshSpace = nullptr;
  const QString dir = dir_.path();
  f.openLibrary = [dir]() {
    LibraryService::OpenOptions options;
    options.directory = dir;
    options.watchExternalChanges = false;
    options.syncFactory = &AccountSyncService::forLibrary;
    return LibraryService::open(options);
  };
  auto* shell = new AppShell(std::move(f));
  app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
  app_->show();
  ASSERT_TRUE(waitLoaded(shell));
  auto bound = [&] { return qobject_cast<SpaceModel*>(controller->boundSpace()); };
  ASSERT_TRUE(test::waitUntil([&] { return bound() != nullptr; }));
  ASSERT_NE(shell->library()->sync(), nullptr);
  EXPECT_EQ(bound()->sync(), dynamic_cast<AccountSyncService*>(shell->library()->sync()));
  shell->lifecycleChanged(AppLifecycleState::Resumed);
  QApplication::processEvents();
  EXPECT_EQ(controller->boundSpace(), bound());
  // The controller is a local of this body and has to outlive the window that uses it. Once the
  // shell is gone, the controller must have let go of the space model, which went with the
  // library.
  app_.reset();
  EXPECT_TRUE(test::waitUntil([&] { return controller->boundSpace() == nullptr; }));
}

// A label takes at most the host from the address, so user, password, port and path never show,
// and text without a host leaves the bare model name. For TMDB only the "local" mode needs a token
// of its own, and a token of blanks counts as none.
TEST(ShellLookups, ModelLabelShowsTheHostAloneAndTmdbFollowsItsMode) {
  EXPECT_EQ(chatModelLabel("m", "https://u:k@h:8443/v1"), "m · h");
  EXPECT_EQ(chatModelLabel("m", "not a url"), "m");
  EXPECT_EQ(chatModelLabel("m", ""), "m");
  EXPECT_FALSE(tmdbConfigured("", "local"));
  EXPECT_TRUE(tmdbConfigured(" t ", "local"));
  EXPECT_TRUE(tmdbConfigured("", ""));
  EXPECT_FALSE(tmdbConfigured("  ", "local"));
  EXPECT_TRUE(tmdbConfigured("", "cloud"));
}

// The width is divided by the text scale, held between 1 and 2. Below 600 gives the bottom bar,
// 600 to 839 the collapsed side bar, 840 and up the full one. So 1000 / 1.5 is about 667 and
// collapses, 1000 / 2 is 500 and goes to the bottom, and 1250 at 2.5 counts as 625. Television
// ignores all of it.
TEST(ShellLayoutRule, WidthOverTextScaleChoosesTheLayout) {
  const struct {
    double width, scale;
    bool tv;
    ShellLayout layout;
  } cases[] = {
      {1000, 1, false, ShellLayout::SideBar},
      {1000, 1.5, false, ShellLayout::SideBarCollapsed},
      {1000, 2, false, ShellLayout::BottomBar},
      {1000, 2.5, false, ShellLayout::BottomBar},  // counts as 2
      {1250, 2.5, false, ShellLayout::SideBarCollapsed},
      {599, 0.5, false, ShellLayout::BottomBar},  // counts as 1
      {599, 1, false, ShellLayout::BottomBar},
      {600, 1, false, ShellLayout::SideBarCollapsed},
      {839, 1, false, ShellLayout::SideBarCollapsed},
      {840, 1, false, ShellLayout::SideBar},
      {300, 2, true, ShellLayout::TopBar},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chooseShellLayout(c.width, c.scale, c.tv), c.layout)
        << c.width << " at " << c.scale << (c.tv ? " tv" : "");
}

// The same rule as in the table test, but through a live window: at a width of 1000 the scales 1,
// 1.5 and 2 lead to the full side bar, the collapsed one and the bottom bar.
TEST_F(AppShellTest, SideBarFollowsTheTextScaleAndCarriesKeyedItems) {
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  const struct {
    double scale;
    bool side, collapsed;
  } cases[] = {{1, true, false}, {1.5, true, true}, {2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    AppTextScale::setFactor(c.scale);
    // Changing the scale alone does not make the shell lay out again here, and resizing to the
    // size it already has sends no event. Going to 1001 and back makes sure there is one.
    app_->resize(1001, 700);
    app_->resize(1000, 700);
    ASSERT_TRUE(test::waitUntil([&] { return shell->width() == 1000; }));
    EXPECT_EQ(visible(shell->sidebar()), c.side);
    EXPECT_EQ(visible(shell->bottomBar()), !c.side);
    if (c.side) {
      EXPECT_EQ(shell->sidebar()->width(), c.collapsed ? 80 : 208);
    }
  }
  AppTextScale::setFactor(1);
  // A resize once more, so the side bar returns to its full form before its items are read.
  app_->resize(999, 700);
  const char* keys[] = {"nav-home", "nav-sources", "nav-plugins", "nav-settings"};
  const char* labels[] = {"Home", "Sources", "Ask", "Settings"};
  for (int i = 0; i < 4; ++i) {
    auto* item = shell->sidebar()->findChild<QAbstractButton*>(keys[i]);
    ASSERT_NE(item, nullptr) << keys[i];
    EXPECT_EQ(item->accessibleName(), labels[i]);
    EXPECT_EQ(item->isChecked(), i == 0);
  }
}

// Every bar's destinations are tabs of a tab list: a screen reader hears which one is selected,
// never a check box to tick.
TEST_F(AppShellTest, DestinationsAreSelectableTabsOfEachBar) {
  AppExperience::setTelevisionForTesting(false);
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  // Returns the names of the selected tabs, so comparing with a list of one entry checks both
  // which tab is selected and that no other is.
  auto tabsOf = [](QWidget* bar) {
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(bar);
    EXPECT_EQ(list->role(), QAccessible::PageTabList);
    QStringList selected;
    for (NavigationItem* item : bar->findChildren<NavigationItem*>()) {
      QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(item);
      EXPECT_EQ(tab->role(), QAccessible::PageTab) << item->objectName().toStdString();
      EXPECT_TRUE(tab->state().selectable);
      EXPECT_FALSE(tab->state().checkable);
      EXPECT_FALSE(tab->text(QAccessible::Name).isEmpty());
      if (tab->state().selected) selected << tab->text(QAccessible::Name);
    }
    return selected;
  };
  // All three bars exist whatever the layout, so the hidden ones can be checked too. They must
  // already carry the right selection when a resize brings them up.
  for (QWidget* bar :
       {static_cast<QWidget*>(shell->sidebar()), static_cast<QWidget*>(shell->bottomBar()),
        static_cast<QWidget*>(shell->topBar())}) {
    SCOPED_TRACE(bar->objectName().toStdString());
    EXPECT_EQ(tabsOf(bar), QStringList{"Home"});
  }
  // Pressed through accessibility, a tab selects its destination and the mark moves.
  QAccessibleInterface* settings =
      QAccessible::queryAccessibleInterface(shell->sidebar()->item(AppDestination::settings));
  ASSERT_TRUE(settings->actionInterface());
  settings->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(shell->selected(), AppDestination::settings);
  EXPECT_EQ(tabsOf(shell->sidebar()), QStringList{"Settings"});
}

// Settings is chosen while its navigator has been made but not yet placed. The choice must take
// over that navigator, place it and show it, and the timer that continues the build must find
// nothing left to do.
TEST_F(AppShellTest, ADestinationChosenWhileItIsBuiltOverTurnsIsFinishedAtOnceAndBuiltOnce) {
  AppShellFactories f = factories();
  int built = 0;
  QPointer<AppShell> shell;
  QPointer<QWidget> page;
  std::optional<bool> shownWhenChosen;
  f.settingsPage = [&](const ShellContext& context) -> QWidget* {
    ++built;
    shell = qobject_cast<AppShell*>(context.shell);
    page = new QWidget;
    page->setObjectName(QStringLiteral("test-settings-root"));
    // Chosen before the turn that would give the page its place in the window.
    QTimer::singleShot(0, qApp, [&] {
      // Runs from a timer on the application object, which outlives the shell, so the shell may be
      // gone by then. Visibility is read directly after select(), because the page must show in
      // the same call.
      if (!shell) return;
      shell->select(AppDestination::settings);
      shownWhenChosen = page && page->isVisible();
    });
    return page;
  };
  AppShell* shown = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shown));
  ASSERT_TRUE(test::waitUntil([&] { return shownWhenChosen.has_value(); }));
  EXPECT_TRUE(*shownWhenChosen);
  EXPECT_EQ(shown->selected(), AppDestination::settings);
  ASSERT_TRUE(page);
  // The page sits in the navigator the shell returns, so the half-built one was used and not
  // replaced by a second.
  EXPECT_EQ(AppNavigator::of(page), shown->navigator(AppDestination::settings));
  EXPECT_TRUE(shown->isAncestorOf(page));
  // The step that was left does not build or place it again.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(page && page->isVisible());
  EXPECT_EQ(shown->findChildren<QWidget*>(QStringLiteral("test-settings-root")).size(), 1);
}

// The root plus two pushed pages make a depth of 3. Arriving from Sources leaves it at 3, and
// pressing Home again while it is shown brings it to 1.
TEST_F(AppShellTest, ChoosingHomeAgainGoesBackToItsRootAndOtherwiseKeepsItsPages) {
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  AppNavigator* home = shell->navigator(AppDestination::home);
  home->push(new QWidget, "one");
  home->push(new QWidget, "two");
  // Coming from another destination, Home shows the page it was left on.
  shell->select(AppDestination::sources);
  QTest::mouseClick(shell->sidebar()->item(AppDestination::home), Qt::LeftButton);
  EXPECT_EQ(home->depth(), 3);
  // Chosen while shown, it pops to its root.
  QTest::mouseClick(shell->sidebar()->item(AppDestination::home), Qt::LeftButton);
  EXPECT_EQ(home->depth(), 1);
  EXPECT_EQ(shell->selected(), AppDestination::home);
}

// The assistant's context is where it was opened from: a detail page's header hands over that
// page's context, the Ask tab its own, and the module reads the same map the shell computes.
TEST_F(AppShellTest, TheAssistantSeesThePageItWasOpenedFrom) {
  // Takes the context function out of the module's inputs, so the test reads what the assistant
  // would be given and can compare it with the shell's own answer.
  std::function<OrderedJson()> moduleContext;
  AppShellFactories f = factories();
  useAssistant(
      f, [&](assistant::AssistantModuleInputs& inputs) { moduleContext = inputs.pageSnapshot; });
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_NE(builtAssistant(shell), nullptr);
  ASSERT_TRUE(moduleContext);

  auto* detail = new AppPage(QStringLiteral("Film A"), new QWidget,
                             PageContextData{QStringLiteral("media_detail"), std::nullopt,
                                             OrderedJson{{"media_id", "m1"}}});
  shell->navigator(AppDestination::home)->push(detail, QStringLiteral("detail"));
  ASSERT_TRUE(test::waitUntil([&] { return visible(detail); }));
  auto* header = detail->findChild<AssistantButton*>();
  ASSERT_TRUE(header && header->button());
  // Clicking the header's button passes the detail page's context to the shell and opens the chat
  // on the window's navigator, above the whole shell. The selected destination stays Home.
  QTest::mouseClick(header->button(), Qt::LeftButton);
  ASSERT_EQ(rootRoute(shell), "ai-chat");
  auto* page = AppNavigator::of(shell)->top()->page.data();
  EXPECT_TRUE(test::waitUntil([&] { return visible(page->findChild<assistant::AiChatView*>()); }));

  OrderedJson context = moduleContext();
  EXPECT_EQ(context, shell->aiContext());
  EXPECT_EQ(context["page"], "home");
  EXPECT_EQ(context["pageContext"]["pageType"], "media_detail");
  EXPECT_EQ(context["pageContext"]["entity"]["media_id"], "m1");
  EXPECT_EQ(context["playback"]["status"], "idle");

  // Closing the chat page leaves the detail page beneath.
  shell->closeAssistant();
  EXPECT_NE(rootRoute(shell), "ai-chat");
  EXPECT_TRUE(test::waitUntil([&] { return visible(detail); }));

  shell->select(AppDestination::plugins);
  // Choosing Ask drops the context of the page opened earlier. The entity is then an empty object,
  // and media m1 is no longer mentioned.
  context = moduleContext();
  EXPECT_EQ(context["page"], "plugins");
  EXPECT_EQ(context["pageContext"]["pageType"], "plugins");
  EXPECT_EQ(context["pageContext"]["entity"], OrderedJson::object());
  // The Ask tab is the chat itself, on the shared controller.
  auto* tab = shell->navigator(AppDestination::plugins)->findChild<assistant::AiChatView*>();
  ASSERT_TRUE(test::waitUntil([&] { return visible(tab); }));
  // Compares addresses: the tab and the chat page must work on one controller, so a conversation
  // goes on when the user moves between them.
  EXPECT_EQ(&tab->controller(), dynamic_cast<ChatShellService*>(shell->chat())->controller());
}

// The header's Ask button was named once, at the shell's start: it follows a live switch.
TEST_F(AppShellTest, TheHeadersAskButtonFollowsALanguageSwitch) {
  // The language is set before the window is built, so the button starts with a known English
  // name.
  auto controller = themeController();
  controller->setLanguage("en");
  AppShellFactories f = factories();
  useAssistant(f);
  auto* shell = new AppShell(std::move(f));
  app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
  app_->show();
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_NE(builtAssistant(shell), nullptr);
  auto* detail = new AppPage(QStringLiteral("Film A"), new QWidget,
                             PageContextData{QStringLiteral("media_detail")});
  shell->navigator(AppDestination::home)->push(detail, QStringLiteral("detail"));
  ASSERT_TRUE(test::waitUntil([&] { return visible(detail); }));
  auto* header = detail->findChild<AssistantButton*>();
  ASSERT_TRUE(header && header->button());
  // Switches away and back again, so a button that follows only the first change fails too.
  // Accessible name and tooltip are both checked, since they are set separately.
  for (const auto& [language, ask] : {std::pair{"zh-Hant", "提問"}, std::pair{"en", "Ask"}}) {
    controller->setLanguage(language);
    EXPECT_TRUE(test::waitUntil([&] {
      return header->button() && header->button()->accessibleName() == QString::fromUtf8(ask) &&
             header->button()->toolTip() == QString::fromUtf8(ask);
    })) << language;
  }
  app_.reset();
}

// Chat media resolves to one version, asks which of several, and fails plainly otherwise.
TEST_F(AppShellTest, ChatMediaWithTwoVersionsAsksWhichAndDismissingDoesNothing) {
  {
    // The rows are written before the shell opens the files. Film A has two resources and Film B
    // one, which makes m1 the case where a choice between versions is needed.
    sql::Database library = LibraryDatabase::openPath(dir_.path() + "/library.sqlite3");
    LibraryDatabase::initialize(library, false);
    sql::Database configuration = ConfigurationDatabase::openAt(dir_.path());
    configuration.execute(
        "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
        "('fs','@local',NULL,'fs',1,1)");
    library.execute("INSERT INTO media(id,title) VALUES ('m1','Film A'),('m2','Film B')");
    library.execute("INSERT INTO memberships(media_id,added_at) VALUES ('m1',1),('m2',2)");
    for (auto [id, media, name] :
         {std::tuple{"r1", "m1", "Film A.mkv"}, std::tuple{"r2", "m1", "Film A (4K).mkv"},
          std::tuple{"r3", "m2", "Film B.mkv"}}) {
      const QString item = dir_.path() + QStringLiteral("/missing/") + name;
      // The path points into a directory that does not exist. That does not matter for listing the
      // versions, but starting one later must fail.
      library.execute(
          "INSERT INTO resources(id,media_id,source,item,name,size) VALUES "
          "(?,?,'@local',?,?,1)",
          QString(id), QString(media), item, QString(name));
      library.execute(
          "INSERT INTO resource_locators(source,item,resource_id) VALUES ('@local',?,?)", item,
          QString(id));
      // The evidence marks each resource as available in the file source inserted above, so both
      // versions of m1 are offered although their files are missing.
      library.execute(
          "INSERT INTO evidence(file_source_id,resource_id,seen,available) VALUES "
          "('fs',?,'batch',1)",
          QString(id));
    }
  }
  AppShellFactories f = factories();
  useAssistant(f);
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_NE(builtAssistant(shell), nullptr);
  ASSERT_EQ(shell->library()->versionList("m1").size(), 2);

  // Gives the exception's text, or "none" when the task ended normally, so an unexpected success
  // shows up as a readable difference.
  auto failure = [](QCoro::Task<void> task) -> QString {
    try {
      test::run(std::move(task));
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return QStringLiteral("none");
  };
  const QList<std::pair<OrderedJson, QString>> unresolved = {
      {OrderedJson{{"media_id", "missing"}}, "Resource unavailable"},
      {OrderedJson{{"resource_id", "missing"}}, "Resource unavailable"},
      {OrderedJson{{"ref", "never-handed-out"}}, "Resource unavailable"},
      {OrderedJson::object(), "Resource unavailable"},
  };
  for (const auto& [row, expected] : unresolved)
    EXPECT_EQ(failure(shell->openChatMedia(row)), expected) << row.dump();

  // Two versions: the dialog lists both, dismissing it ends the request quietly.
  bool ended = false;
  std::exception_ptr error;
  // A lambda without captures: everything it needs comes as a parameter and is kept in the
  // coroutine's frame. It catches the failure itself, so the detached task ends quietly, and sets
  // done last on either path.
  auto opening = [](AppShell* target, bool* done, std::exception_ptr* failed) -> QCoro::Task<void> {
    try {
      QCoro::Task<void> task = target->openChatMedia(OrderedJson{{"media_id", "m1"}});
      co_await std::move(task);
    } catch (...) {
      *failed = std::current_exception();
    }
    *done = true;
  };
  detach(opening(shell, &ended, &error), QStringLiteral("chat media"));
  QDialog* dialog = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    dialog = shell->findChild<QDialog*>(QStringLiteral("shell-version-dialog"));
    return visible(dialog);
  }));
  EXPECT_EQ(dialog->windowTitle(),
            "Choose a version. Each version keeps its own playback timeline.");
  // Sorted, because the comparison is about which versions are offered and not about the order of
  // the dialog's children.
  QStringList names;
  for (auto* button : dialog->findChildren<AppButton*>()) names << button->accessibleName();
  names.sort();
  EXPECT_EQ(names, QStringList({"Film A (4K).mkv", "Film A.mkv"}));
  dialog->reject();
  ASSERT_TRUE(test::waitUntil([&] { return ended; }));
  EXPECT_FALSE(error);
  EXPECT_FALSE(shell->playing());
  EXPECT_EQ(app_->toaster()->current(), nullptr);

  // A chosen version goes to the launcher, whose failure (the file is gone) reaches the caller.
  ended = false;
  detach(opening(shell, &ended, &error), QStringLiteral("chat media"));
  ASSERT_TRUE(test::waitUntil([&] {
    dialog = shell->findChild<QDialog*>(QStringLiteral("shell-version-dialog"));
    return visible(dialog);
  }));
  // The first version is chosen this time. The request goes past the dialog and fails at the
  // missing file, and that error has to reach the caller instead of ending quietly as the
  // dismissal did.
  QTest::mouseClick(dialog->findChild<AppButton*>(QStringLiteral("shell-version-0")),
                    Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return ended; }));
  EXPECT_TRUE(error);
  EXPECT_FALSE(shell->playing());
}

// The model settings open the model group's page in settings, but never during a turn.
TEST_F(AppShellTest, TheModelSettingsActionWaitsForTheTurnToEnd) {
  // The server sends one piece of text and then stalls, so the turn stays active until the test
  // stops it. With an answer that ended by itself, the check during the turn would depend on
  // timing.
  test::FakeChatServer server;
  server.enqueue(test::ChatAnswer::sse(
      {test::ChatEvent::data(test::chat_chunk::text("Thinking")), test::ChatEvent::stall()}));
  const QString endpoint = server.endpoint();
  AppShellFactories f = factories();
  f.plugins = PluginsShellService::factory();
  useAssistant(f, [endpoint](assistant::AssistantModuleInputs& inputs) {
    // Replaces the lookup of the configured model with a client for the fake server, so no stored
    // configuration or key is needed.
    inputs.resolveModel =
        [endpoint]() -> QCoro::Task<std::shared_ptr<assistant::TextModelCapability>> {
      std::shared_ptr<assistant::TextModelCapability> model =
          std::make_shared<assistant::ChatModelClient>(QStringLiteral("k"), endpoint,
                                                       QStringLiteral("m"), 512, true);
      co_return model;
    };
  });
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  AssistantShellService* assistant = builtAssistant(shell);
  ASSERT_NE(assistant, nullptr);
  assistant::AiChatController* chat = dynamic_cast<ChatShellService*>(shell->chat())->controller();
  ASSERT_NE(chat, nullptr);
  shell->openAssistant();
  ASSERT_EQ(rootRoute(shell), "ai-chat");

  chat->input().setText(QStringLiteral("Hello"));
  detach(chat->send(true), QStringLiteral("send"));
  assistant::ConversationCoordinator& coordinator = assistant->module()->coordinator();
  ASSERT_TRUE(test::waitUntil([&] { return coordinator.activeTurn() != nullptr; }));
  // While the turn runs the request must change nothing: Home stays selected and the chat page
  // stays on top.
  shell->modelSettings();
  EXPECT_EQ(shell->selected(), AppDestination::home);
  EXPECT_EQ(rootRoute(shell), "ai-chat");

  // After the turn has ended the same call goes through. It closes the chat page, selects Settings
  // and leaves the plugin group's page on top there.
  coordinator.stop();
  ASSERT_TRUE(test::waitUntil([&] { return coordinator.activeTurn() == nullptr; }, 10000));
  shell->modelSettings();
  EXPECT_EQ(shell->selected(), AppDestination::settings);
  EXPECT_NE(rootRoute(shell), "ai-chat");
  AppNavigator* settings = shell->navigator(AppDestination::settings);
  ASSERT_TRUE(settings && settings->top());
  EXPECT_EQ(settings->top()->name, "PluginGroupPage");
}

// The model group's page holds the model form over the assistant's store; after a save the
// plugin list shows the new model as configured.
TEST_F(AppShellTest, TheModelGroupPageSavesThroughTheAssistantStore) {
  // Drives the real form with clicks and key presses, then checks both sides of a save: the plugin
  // list, which must be told of it, and the store, read back through the assistant's module.
  AppShellFactories f = factories();
  f.plugins = PluginsShellService::factory();
  useAssistant(f);
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_NE(builtAssistant(shell), nullptr);
  assistant::PluginManager* plugins =
      dynamic_cast<PluginsShellService*>(shell->plugins())->manager();
  ASSERT_TRUE(test::waitUntil([&] { return plugins->snapshot("model.llm") != nullptr; }));
  shell->modelSettings();
  AppNavigator* settings = shell->navigator(AppDestination::settings);
  ASSERT_TRUE(settings && settings->top());
  QWidget* page = settings->top()->page;
  auto* form = qobject_cast<assistant::AssistantModelSettings*>(
      page->findChild<QWidget*>(QStringLiteral("plugin-model-settings")));
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return form->isVisible(); }));
  // Switches from the platform's model to an endpoint of the user's own, which is why usePlatform
  // is expected to be false after the save.
  QTest::mouseClick(form->findChild<QWidget*>(QStringLiteral("ai-tab-local")), Qt::LeftButton);
  const QList<std::pair<const char*, const char*>> typed{
      {"ai-endpoint", "https://models.example/v1/chat/completions/"},
      {"ai-model", "tiny"},
      {"ai-key-field", "sk-shell"}};
  for (const auto& [name, text] : typed) {
    auto* field = form->findChild<QLineEdit*>(QString::fromLatin1(name));
    ASSERT_NE(field, nullptr) << name;
    QTest::keyClicks(field, QString::fromUtf8(text));
  }
  QTest::mouseClick(form->findChild<QWidget*>(QStringLiteral("ai-save")), Qt::LeftButton);
  // The plugin list refreshes some time after the save, so the test waits for the new label. The
  // pointer is fetched again on each try and checked for null.
  ASSERT_TRUE(test::waitUntil([&] {
    const assistant::PluginSnapshot* model = plugins->snapshot("model.llm");
    return model && model->instances.size() == 1 &&
           model->instances[0].label == QStringLiteral("tiny · models.example");
  }));
  EXPECT_TRUE(plugins->snapshot("model.llm")->instances[0].configured);
  const assistant::AssistantConfig stored = builtAssistant(shell)->module()->store().loadConfig();
  EXPECT_FALSE(stored.usePlatform);
  EXPECT_EQ(stored.endpoint, "https://models.example/v1");
}

TEST_F(AppShellTest, TheChatDictatesThroughTheAssistantsSettingsAndSecureStore) {
  // Checks that dictation reads the same configuration database and the same secure store as the
  // rest of the shell, by changing one of them at a time.
  AppShellFactories f = factories();
  f.plugins = PluginsShellService::factory();
  useAssistant(f);
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_NE(builtAssistant(shell), nullptr);
  assistant::AiChatController* chat = dynamic_cast<ChatShellService*>(shell->chat())->controller();
  ASSERT_NE(chat, nullptr);
  ASSERT_NE(dynamic_cast<assistant::VoiceInputController*>(&chat->voice()), nullptr);
  // A local service without a key in the shell's secure store is refused before any recording.
  sql::Database& configuration = shell->library()->repository().configuration();
  // A service of the user's own is set up but no key is stored, so the voice controller must
  // refuse with the error "settings" and not go on to record.
  ConfigurationDatabase::writeSetting(
      configuration, "assistant", "voice",
      Json{{"usePlatform", false}, {"endpoint", "http://127.0.0.1:9/v1"}, {"model", "w"}});
  test::run(chat->voice().toggle());
  EXPECT_EQ(chat->voice().error().value_or(""), "settings");
  // With the key there the settings pass, and the start goes on to the microphone.
  test::run(
      storage_->write(ServerEnvironment::secureKey(assistant::VoiceSettings::kKeyEntry), "k"));
  // Only the error "settings" is ruled out here. Whether the machine has a microphone is unknown,
  // so other errors are accepted.
  test::run(chat->voice().toggle());
  EXPECT_NE(chat->voice().error().value_or(""), "settings");
  // If a recording did start, it is ended here so that it does not run on into the closing of the
  // window.
  test::run(chat->voice().cancel());
}

// Losing and regaining focus inside the desktop session is not a return from the background. If it
// counted as one, every switch to a player window would reset the sources and check for updates
// again.
TEST_F(AppShellTest, FocusComingBackFromAnotherWindowIsNoResume) {
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  QApplication::processEvents();
  const int resets = transport_->resets, checks = updateChecks_;
  // A player window's process takes the focus and gives it back.
  for (int i = 0; i < 3; ++i) {
    // The application's own signal is raised directly, so the test does not depend on a window
    // manager to move the focus.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  }
  EXPECT_EQ(transport_->resets, resets);
  EXPECT_EQ(updateChecks_, checks);
  EXPECT_EQ(spaceRefreshes_, 0);
  EXPECT_NE(shell->library(), nullptr);
}

// The fake in the web slot is a service but not the real web playback service. The settings
// therefore show the entry, and opening it gives the placeholder page, whose title must be in the
// window's language.
TEST_F(AppShellTest, TheWebPlaybackPlaceholderCarriesItsPagesTitle) {
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    SCOPED_TRACE(locale.toStdString());
    const QStringList system{locale == "en" ? QStringLiteral("en-US") : QStringLiteral("zh-TW")};
    // Set before the window is created, since the language is chosen from it. The provider is
    // process-wide, so it is replaced by an empty list at the end of each round.
    CinderluxApp::setSystemLocalesProvider([system] { return system; });
    AppShell* shell = show(factories());
    ASSERT_TRUE(waitLoaded(shell));
    shell->select(AppDestination::settings);
    AppNavigator* nav = shell->navigator(AppDestination::settings);
    // The row exists because a web service of some kind is present; without one the settings page
    // gets no page to open for it.
    auto* entry = nav->findChild<SettingsRow*>("settings-web-playback");
    ASSERT_NE(entry, nullptr);
    QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    ASSERT_TRUE(test::waitUntil([&] { return nav->depth() == 2; }));
    auto* page = qobject_cast<AppPage*>(nav->top()->page.data());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title(),
              locale == "en" ? QStringLiteral("Web playback") : QStringLiteral("網頁播放"));
    auto* body = page->findChild<ContentState*>();
    ASSERT_NE(body, nullptr);
    if (locale == "en") {
      EXPECT_EQ(body->messageView()->text(), "Unavailable");
    }
    app_.reset();
    CinderluxApp::setSystemLocalesProvider([] { return QStringList{}; });
  }
}

// The shell's own web playback service: built stopped over the library, its settings entry
// opens the real page, and closing the shell shuts it down.
TEST_F(AppShellTest, TheWebPlaybackEntryOpensItsSettingsPageOverTheShellsService) {
  // The counterpart of the placeholder test: with the real service in the slot, the same row must
  // open the real page. The service must not be running, as building the shell alone should not
  // start it, and the page has its notice about missing folders because the library is empty.
  AppShellFactories f = factories();
  f.webPlayback = WebPlaybackShellService::factory();
  AppShell* shell = show(std::move(f));
  ASSERT_TRUE(waitLoaded(shell));
  WebPlaybackService* service = WebPlaybackShellService::of(shell->webPlayback());
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->running());
  shell->select(AppDestination::settings);
  AppNavigator* nav = shell->navigator(AppDestination::settings);
  auto* entry = nav->findChild<SettingsRow*>("settings-web-playback");
  ASSERT_NE(entry, nullptr);
  QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
  ASSERT_TRUE(test::waitUntil([&] { return nav->depth() == 2; }));
  EXPECT_EQ(nav->top()->name, "WebPlaybackSettingsPage");
  auto* page = qobject_cast<WebPlaybackSettingsPage*>(nav->top()->page.data());
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->findChild<QWidget*>("web-playback-toggle"), nullptr);
  EXPECT_NE(page->findChild<QWidget*>("web-playback-no-folders"), nullptr);
  app_.reset();
}

TEST_F(AppShellTest, TheSharingEntryOpensTheSharingPageOnItsOverview) {
  // The entry gets a page only when the shell has a library, which waitLoaded has made sure of.
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  shell->select(AppDestination::settings);
  AppNavigator* nav = shell->navigator(AppDestination::settings);
  auto* entry = nav->findChild<SettingsRow*>("settings-space");
  ASSERT_NE(entry, nullptr);
  QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
  ASSERT_TRUE(test::waitUntil([&] { return nav->depth() == 2; }));
  auto* page = qobject_cast<AccountSyncPage*>(nav->top()->page.data());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->section(), SpaceSettingsSection::overview);
  // The page must have been given a play callback. It is what lets a shared resource be played in
  // this shell.
  EXPECT_TRUE(bool(page->onPlay()));
  EXPECT_EQ(page->findChild<QWidget*>("settings-unavailable"), nullptr);
  // Lets the page finish reading before the shell and its library are closed.
  ASSERT_TRUE(test::waitUntil([&] { return page->loaded(); }));
  app_.reset();
}

// Walks through one window with a bottom bar, which a width of 500 at scale 1 gives. Back is tried
// on a pushed page, on the root of another destination and on the Home root, with the key and the
// mouse button by turns.
TEST_F(AppShellTest, DestinationsKeepTheirStacksAndBackActsByWhereItIs) {
  AppShell* shell = show(factories(), 500, 800);
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_EQ(shell->layout(), ShellLayout::BottomBar);
  AppBottomBar* bar = shell->bottomBar();
  ASSERT_TRUE(visible(bar));

  // A page pushed in Sources hides the bottom bar; a dialog does not.
  QTest::mouseClick(bar->item(AppDestination::sources), Qt::LeftButton);
  EXPECT_EQ(shell->selected(), AppDestination::sources);
  // A dialog is a window of its own and not a page on a navigator, so the destination's depth
  // stays the same and the bar must remain.
  QDialog dialog(shell);
  dialog.show();
  QApplication::processEvents();
  EXPECT_TRUE(visible(bar));
  dialog.close();
  auto* detail = new QWidget;
  detail->setObjectName("sources-detail");
  shell->navigator(AppDestination::sources)->push(detail, "detail");
  // Not hidden within the push: the change of depth only schedules an update of the bars, which
  // runs on a later turn.
  ASSERT_TRUE(test::waitUntil([&] { return !bar->isVisible(); }));

  // Stacks are kept per destination.
  shell->select(AppDestination::settings);
  shell->select(AppDestination::sources);
  EXPECT_EQ(shell->navigator(AppDestination::sources)->depth(), 2);
  EXPECT_TRUE(visible(detail));

  // Back pops the Sources page, then on the Sources root selects Home, then is not consumed.
  EXPECT_TRUE(sendBack(shell, false));
  EXPECT_EQ(shell->navigator(AppDestination::sources)->depth(), 1);
  ASSERT_TRUE(test::waitUntil([&] { return bar->isVisible(); }));
  EXPECT_TRUE(sendBack(shell, true));
  EXPECT_EQ(shell->selected(), AppDestination::home);
  EXPECT_FALSE(sendBack(shell, true));
  EXPECT_FALSE(sendBack(shell, false));

  // A Settings sub-page is popped by back.
  shell->select(AppDestination::settings);
  shell->navigator(AppDestination::settings)->push(new QWidget, "sub");
  EXPECT_TRUE(sendBack(shell, true));
  EXPECT_EQ(shell->navigator(AppDestination::settings)->depth(), 1);
  EXPECT_EQ(shell->selected(), AppDestination::settings);
}

// Checks what a choice costs: Home is rebuilt each time, the chat is built once, and each choice
// reports one screen name.
TEST_F(AppShellTest, HomeReloadsAskIsBuiltOnFirstChoiceAndEachChoiceReportsItsScreen) {
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  // Loading has already built Home, so the test compares with this number. homeRefresh, in
  // contrast, counts only the reloads after loading and starts at 0.
  const int builds = homeBuilds_;
  QTest::mouseClick(shell->sidebar()->item(AppDestination::home), Qt::LeftButton);
  EXPECT_EQ(homeBuilds_, builds + 1);
  EXPECT_EQ(shell->homeRefresh(), 1);

  EXPECT_EQ(chatBuilds_, 0);
  EXPECT_EQ(shell->navigator(AppDestination::plugins), nullptr);
  // Opening the assistant from Home hands the shell the page's context.
  auto* homePage = shell->navigator(AppDestination::home)->findChild<AppPage*>();
  ASSERT_NE(homePage, nullptr);
  // Goes through the action that a page's header uses, so the shell receives the context just as
  // it would from a click. Choosing Ask afterwards must drop it again.
  AssistantAction::maybeOf(homePage)->open(homePage);
  ASSERT_NE(shell->pageContext(), nullptr);
  QTest::mouseClick(shell->sidebar()->item(AppDestination::plugins), Qt::LeftButton);
  EXPECT_EQ(chatBuilds_, 1);
  EXPECT_TRUE(visible(find(shell, "chat-view")));
  EXPECT_EQ(shell->pageContext(), nullptr);
  QTest::mouseClick(shell->sidebar()->item(AppDestination::settings), Qt::LeftButton);
  QTest::mouseClick(shell->sidebar()->item(AppDestination::plugins), Qt::LeftButton);
  EXPECT_EQ(chatBuilds_, 1);

  // A screen shown inside a destination is what choosing it reports.
  shell->navigator(AppDestination::sources)->push(new QWidget, "source_browser");
  screens_.clear();
  shell->select(AppDestination::sources);
  shell->select(AppDestination::settings);
  EXPECT_EQ(screens_, QStringList({"source_browser", "settings"}));
}

// Closes the page once by adding and once by going back. Home reloads both times, but only the
// first raises the count of added videos.
TEST_F(AppShellTest, AddVideosCoversTheShellAndEveryCloseReloadsHome) {
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  auto* add = shell->findChild<AppButton*>("home-add-video");
  ASSERT_TRUE(visible(add));
  EXPECT_EQ(add->accessibleName(), "Add videos");
  EXPECT_EQ(add->size(), QSize(40, 40));

  QTest::mouseClick(add, Qt::LeftButton);
  AppNavigator* root = app_->navigator();
  ASSERT_EQ(root->top()->name, "AddVideoPage");
  EXPECT_FALSE(shell->isVisible());
  QTest::mouseClick(root->findChild<AppButton*>("add-video-yes"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return root->depth() == 1; }));
  // Pressing the button calls done(true), and popping the page then runs the close callback with
  // false. Both reach the shell, yet each counter goes up by one only.
  EXPECT_EQ(shell->addedVideos(), 1);
  EXPECT_EQ(shell->homeRefresh(), 1);

  // Looked up again, because the reload of Home replaced its content and the earlier button with
  // it.
  QTest::mouseClick(shell->findChild<AppButton*>("home-add-video"), Qt::LeftButton);
  ASSERT_EQ(root->depth(), 2);
  ASSERT_TRUE(root->maybePop());  // closed without adding
  EXPECT_EQ(shell->addedVideos(), 1);
  EXPECT_EQ(shell->homeRefresh(), 2);
}

// On a television Escape works as the back key. The test follows it from two pushed pages to the
// Settings root, then to Home, where it is no longer taken.
TEST_F(AppShellTest, TelevisionShowsTheTopBarAtRootsAndEscapePopsOnePage) {
  AppExperience::setTelevisionForTesting(true);
  AppShell* shell = show(factories());
  ASSERT_TRUE(waitLoaded(shell));
  EXPECT_EQ(shell->layout(), ShellLayout::TopBar);
  ASSERT_TRUE(visible(shell->topBar()));
  EXPECT_FALSE(visible(shell->sidebar()));
  EXPECT_NE(shell->topBar()->findChild<QAbstractButton*>("tv-nav-settings"), nullptr);

  // Sends the key straight to the shell and returns whether it was accepted, which separates a
  // press that was used from one passed on.
  auto escape = [&] {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(shell, &key);
    return key.isAccepted();
  };
  EXPECT_FALSE(escape());  // Home at its root: left to the system
  shell->select(AppDestination::settings);
  AppNavigator* settings = shell->navigator(AppDestination::settings);
  settings->push(new QWidget, "one");
  settings->push(new QWidget, "two");
  // The depth is now 3, and the top bar shows only at a root. It hides on a later turn and comes
  // back once the depth is 1 again.
  ASSERT_TRUE(test::waitUntil([&] { return !shell->topBar()->isVisible(); }));
  EXPECT_TRUE(escape());
  EXPECT_EQ(settings->depth(), 2);
  EXPECT_TRUE(escape());
  EXPECT_EQ(settings->depth(), 1);
  ASSERT_TRUE(test::waitUntil([&] { return shell->topBar()->isVisible(); }));
  EXPECT_TRUE(escape());  // the Settings root falls back to Home
  EXPECT_EQ(shell->selected(), AppDestination::home);

  // Elsewhere Escape passes on.
  AppExperience::setTelevisionForTesting(false);
  // With the television mode off, the same page and the same key must have no effect: the event
  // stays unaccepted and the depth stays at 2.
  shell->select(AppDestination::settings);
  settings->push(new QWidget, "one");
  EXPECT_FALSE(escape());
  EXPECT_EQ(settings->depth(), 2);
}

// A light window, for the checks that need the palette's colours.
std::unique_ptr<AppThemeController> lightController(const QString& dir) {
  // Light is chosen explicitly, so the colour checks do not depend on the default or on the
  // system's setting. The store stays inside the given directory.
  const QString cfg = dir + "/appearance";
  QDir().mkpath(cfg);
  auto controller =
      std::make_unique<AppThemeController>([cfg]() -> std::unique_ptr<AppearanceSettingsStore> {
        return SqliteAppearanceStore::openAt(cfg);
      });
  controller->loadNow();
  controller->setPalette(AppPalette::Light);
  return controller;
}

// The sum of the differences in red, green and blue, from 0 for equal colours to 765 between black
// and white. Alpha is left out.
int colourDistance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// Looks at the theme from the top bar, deep inside the window, to show that the window's theme
// reaches the widgets there and follows a later change of palette.
TEST_F(AppShellTest, TelevisionPagesReadTheWindowsThemeAndPalette) {
  AppExperience::setTelevisionForTesting(true);
  auto controller = lightController(dir_.path());
  auto* shell = new AppShell(factories());
  app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
  app_->resize(1280, 720);
  app_->show();
  ASSERT_TRUE(waitLoaded(shell));
  EXPECT_EQ(CinderluxApp::of(shell), app_.get());
  const AppTheme& theme = AppTheme::of(shell->topBar());
  EXPECT_EQ(theme.brightness, Brightness::Light);
  EXPECT_EQ(theme.colors.background, paletteColors(AppPalette::Light)->background);
  // A distance above 400, more than half of the possible 765, means clearly readable text. A bar
  // left with the colours of the other brightness would fail it.
  const QPalette pal = shell->topBar()->palette();
  // The window colour is see-through: the page's text lies on the window's background.
  EXPECT_GT(colourDistance(pal.color(QPalette::WindowText), theme.colors.background), 400);
  EXPECT_GT(colourDistance(theme.colors.foreground, theme.colors.background), 400);

  // A change of palette reaches into the canvas.
  controller->setPalette(AppPalette::Dark);
  // Read directly after the switch: the theme must have reached the shell and its bar within the
  // call, without waiting for the event loop.
  EXPECT_EQ(AppTheme::of(shell).brightness, Brightness::Dark);
  EXPECT_EQ(AppTheme::of(shell->topBar()).colors.background,
            paletteColors(AppPalette::Dark)->background);
}

// Compares real pixels of the side bar, because a selection mark can be set correctly and still be
// too faint to see. Each palette gets a window of its own.
TEST_F(AppShellTest, TheSelectedSideBarItemStandsOutInBothThemes) {
  auto controller = lightController(dir_.path());
  for (AppPalette palette : {AppPalette::Light, AppPalette::Dark}) {
    SCOPED_TRACE(int(palette));
    controller->setPalette(palette);
    auto* shell = new AppShell(factories());
    app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
    app_->resize(1000, 700);
    app_->show();
    ASSERT_TRUE(waitLoaded(shell));
    AppSidebar* bar = shell->sidebar();
    const QImage image = bar->grab().toImage();
    // Right of the labels, inside each item's box.
    auto fillOf = [&](AppDestination d) {
      const QRect r = bar->item(d)->geometry();
      return image.pixelColor(r.right() - 8, r.center().y());
    };
    // A point in the bare lower end of the bar. It is checked against the theme's card colour
    // first, so the comparisons below start from a known background. Home must differ from it by
    // at least 60, while an item that is not selected must match it exactly.
    const QColor card = image.pixelColor(bar->width() / 2, bar->height() - 4);
    EXPECT_EQ(card, AppTheme::of(bar).colors.card);
    EXPECT_GE(colourDistance(fillOf(AppDestination::home), card), 60);
    EXPECT_EQ(fillOf(AppDestination::sources), card);
    app_.reset();
  }
}

// The four layouts in English and Traditional Chinese, light and dark, for people to look at.
TEST_F(AppShellTest, Screenshots) {
  // Two languages, two palettes and four layouts give sixteen images. The widths 1100, 700 and 420
  // at scale 1 fall on the three sides of the limits at 600 and 840. The test itself only requires
  // that each window loads and that its image can be saved.
  const QString dir = test::artifactsDir();
  const struct {
    const char* name;
    int width;
    double scale;
    bool tv;
  } layouts[] = {{"sidebar", 1100, 1, false},
                 {"sidebar-collapsed", 700, 1, false},
                 {"bottom-bar", 420, 1, false},
                 {"television", 1100, 1, true}};
  auto controller = themeController();
  for (const char* language : {"en", "zh-Hant"}) {
    for (AppPalette palette : {AppPalette::Light, AppPalette::Dark}) {
      controller->setLanguage(language);
      controller->setPalette(palette);
      for (const auto& l : layouts) {
        AppExperience::setTelevisionForTesting(l.tv);
        auto* shell = new AppShell(factories());
        app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
        app_->resize(l.width, 720);
        app_->show();
        ASSERT_TRUE(waitLoaded(shell));
        QApplication::processEvents();
        const QString file =
            QStringLiteral("%1/shell-%2-%3-%4.png")
                .arg(dir, l.name, language, palette == AppPalette::Light ? "light" : "dark");
        ASSERT_TRUE(app_->grab().save(file)) << file.toStdString();
        app_.reset();
      }
    }
  }
}

// One long walk: the reminder on Home, the settings list, the appearance page, a change of theme
// and a restart that reads it back.
TEST_F(AppShellTest, SettingsIsTheSettingsPageAndItsThemeChoiceReThemesAtOnceAndHolds) {
  // A release found three days ago is due: home shows the reminder.
  QDateTime now = QDateTime::fromString("2026-03-01T09:00:00Z", Qt::ISODate);
  AppUpdateService::Dependencies deps;
  // The answer offers v9.0.0 while 1.0.0 is installed, so the check finds an update without
  // touching the network.
  deps.get = [](QUrl) -> QCoro::Task<UpdateHttpResponse> {
    co_return UpdateHttpResponse{
        200, R"({"tag":"v9.0.0","url":"https://code.example/releases/tag/v9.0.0",
                 "assets":[{"platform":"linux"}]})"};
  };
  deps.installedVersion = [] { return QString("1.0.0"); };
  const QString state = dir_.path() + "/update-state.json";
  deps.stateFile = [state]() -> QCoro::Task<QString> { co_return state; };
  // The clock reads the local variable on each call, so moving now by three days makes the release
  // due without waiting.
  deps.clock = [&] { return now; };
  AppUpdateService updates(
      {QUrl("https://cinderlux.example/release.json"), QUrl("https://cinderlux.example/download/"),
       "https://code.example/releases/tag/"},
      deps);
  ASSERT_EQ(test::run(updates.check()), UpdateCheckResult::available);
  now = now.addDays(3);

  const QString cfg = dir_.path() + "/appearance";
  QDir().mkpath(cfg);
  auto opener = [cfg]() -> std::unique_ptr<AppearanceSettingsStore> {
    return SqliteAppearanceStore::openAt(cfg);
  };
  auto controller = std::make_unique<AppThemeController>(opener);
  controller->loadNow();
  AppShellFactories f = factories();
  f.updates = &updates;
  auto* shell = new AppShell(std::move(f));
  app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
  app_->resize(1000, 700);
  app_->show();
  ASSERT_TRUE(waitLoaded(shell));
  ASSERT_TRUE(test::waitUntil([&] { return visible(find(shell, "app-update-banner")); }));

  shell->select(AppDestination::settings);
  auto* settings =
      qobject_cast<SettingsPage*>(shell->navigator(AppDestination::settings)->top()->page.data());
  ASSERT_NE(settings, nullptr);
  // A fixed count, so an entry that disappears or is added by accident is noticed. It has to be
  // changed along with the page.
  EXPECT_EQ(settings->rows().size(), 13);
  // The first frame after the switch: every row of a group sits inside its card, one under the
  // other.
  QApplication::processEvents();
  EXPECT_EQ(shellSettingsOverlaps(settings).join("; ").toStdString(), "");
  ASSERT_TRUE(app_->grab().save(test::artifactsDir() + "/shell-settings-en-dark.png"));
  auto* appearance = settings->findChild<SettingsRow*>("settings-Appearance");
  QTest::mouseClick(appearance, Qt::LeftButton, {}, appearance->rect().center());
  AppNavigator* nav = shell->navigator(AppDestination::settings);
  ASSERT_TRUE(test::waitUntil([&] { return nav->depth() == 2; }));
  auto* theme = nav->top()->page->findChild<SettingsChoiceRow*>("settings-theme");
  ASSERT_NE(theme, nullptr);
  ASSERT_NE(theme->menuRow(), nullptr);
  theme->menuRow()->menu()->actions()[1]->trigger();  // "Light"
  // The provided theme changes within the trigger. Only the picture on the screen lags behind, as
  // the old look fades out over it, so the screenshot waits for the fade's widget to go.
  EXPECT_EQ(app_->providedTheme().brightness, Brightness::Light);
  // The old look fades out over the new one first.
  ASSERT_TRUE(test::waitUntil([&] { return !app_->findChild<QWidget*>("theme-fade"); }));
  QApplication::processEvents();
  ASSERT_TRUE(app_->grab().save(test::artifactsDir() + "/shell-settings-appearance-en-light.png"));

  // A restart reads the choice back.
  app_.reset();
  // A new controller over the same store takes the place of a restart. The bare widget given to
  // the second window is enough, since only the theme it provides is read.
  auto restarted = std::make_unique<AppThemeController>(opener);
  restarted->loadNow();
  EXPECT_EQ(restarted->palette(), AppPalette::Light);
  CinderluxApp again(restarted.get(), new QWidget);
  EXPECT_EQ(again.providedTheme().brightness, Brightness::Light);
}

// Separate windows that take, refuse or fail a play request, optionally after a gate opens.
class ShellTestWindows : public ShellPlayerWindows {
 public:
  // Take keeps the selection and reports success, refuse returns false so that the shell falls
  // back to its own page, and fail throws.
  enum class Answer { take, refuse, fail };
  // Each request is counted, whatever its outcome. The gate comes before the answer, so a test can
  // hold a request half open, and the answer is read only after that wait.
  QCoro::Task<bool> open(SourceSelection selection) override {
    ++opens;
    if (gate) {
      QFuture<void> waiting = gate->future();  // g++ 12: see docs/ARCHITECTURE.md
      co_await waiting;
    }
    if (answer == Answer::fail) throw std::runtime_error("the window facility refused");
    if (answer == Answer::take) {
      taken << selection;
      if (onOpenChanged) onOpenChanged();
    }
    co_return answer == Answer::take;
  }
  bool isOpen() const override { return !taken.isEmpty(); }
  void setStartFailedHandler(std::function<void(SourceSelection)> handler) override {
    startFailed = std::move(handler);
  }
  // The window of `taken[index]` ended before it showed: its selection comes back.
  void failStart(int index) {
    // The selection leaves the list before the shell hears of the failure, so isOpen() is already
    // false when the shell decides where to play it.
    SourceSelection selection = taken.takeAt(index);
    startFailed(std::move(selection));
    if (onOpenChanged) onOpenChanged();
  }
  // The open window closes.
  void closeAll() {
    taken.clear();
    if (onOpenChanged) onOpenChanged();
  }

  Answer answer = Answer::take;
  std::function<void(SourceSelection)> startFailed;
  int opens = 0;
  QList<SourceSelection> taken;
  std::shared_ptr<QPromise<void>> gate;
};

// A selection that counts how often its stream is released. 0 means that somebody still owns it, 1
// that it was given back properly, and more would be a double release.
struct CountedSelection {
  std::shared_ptr<int> releases = std::make_shared<int>(0);
  SourceSelection selection;
  explicit CountedSelection(const QString& name) {
    // The callback keeps the shared counter and not this object, because the selection is copied
    // and may be released after the struct has gone.
    auto count = releases;
    PlayableStream::ReleaseCallback release = [count]() -> QCoro::Task<void> {
      ++*count;
      co_return;
    };
    selection.ref = {QStringLiteral("nas"), "/media/" + name};
    selection.name = name;
    selection.stream = PlayableStream::create(QUrl("http://127.0.0.1:9/" + name), {}, release);
  }
};

class ShellPlaybackTest : public AppShellTest {
 protected:
  // EXPECT and not ASSERT, since a googletest ASSERT can only be used in a function that returns
  // void. A failed load is still reported before the caller goes on.
  AppShell* shellWith(ShellTestWindows::Answer answer, bool withBackend = true,
                      AppUpdateService* updates = nullptr,
                      const std::function<void(AppShellFactories&)>& tune = {}) {
    AppShell* shell = loadingShellWith(answer, withBackend, updates, tune);
    EXPECT_TRUE(waitLoaded(shell));
    return shell;
  }
  // The same, shown without waiting for its library.
  AppShell* loadingShellWith(ShellTestWindows::Answer answer, bool withBackend = true,
                             AppUpdateService* updates = nullptr,
                             const std::function<void(AppShellFactories&)>& tune = {}) {
    // The tune function runs before the window and backend factories are set. It can therefore
    // change any slot but those two, which the answer and withBackend decide.
    AppShellFactories f = factories();
    if (updates) f.updates = updates;
    if (tune) tune(f);
    auto* windows = new ShellTestWindows;
    windows->answer = answer;
    windows_ = windows;
    // The factory hands the raw pointer over on its first call, so it can serve one shell only.
    // windows_ is borrowed from then on and must not be used after the window is closed.
    f.playerWindows = [windows] { return std::unique_ptr<ShellPlayerWindows>(windows); };
    if (withBackend) {
      auto scripted = scripted_;
      // The backend is moved out and so can be given away once. scripted_ itself stays with the
      // test, which reads the log and drives the engine through it.
      f.playerBackend = [scripted] { return std::move(scripted->backend); };
    } else {
      f.playerBackend = [] { return nullptr; };
    }
    return show(std::move(f));
  }
  // An empty string stands for no message, so a test can compare the text directly.
  QString toastText() const {
    Toaster* toaster = app_->toaster();
    return toaster && toaster->current() ? toaster->current()->message() : QString();
  }
  // Returns the exception as a value, null when the task ended normally, so a test can check the
  // clean-up after a failure too.
  static std::exception_ptr failureOf(QCoro::Task<void> task) {
    try {
      test::run(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  std::shared_ptr<test::ScriptedBackend> scripted_ = std::make_shared<test::ScriptedBackend>();
  ShellTestWindows* windows_ = nullptr;
};

// Two requests follow both roads. The first goes to a window, which then owns the stream, so it is
// never released here. The second is refused and plays in the embedded page, which has to release
// it after stopping.
TEST_F(ShellPlaybackTest, AWindowTakesThePlayRequestFirstAndTheEmbeddedPageOnlyWhenItCannotOpen) {
  AppShell* shell = shellWith(ShellTestWindows::Answer::take);
  CountedSelection first(QStringLiteral("first.mkv"));
  test::run(shell->play(first.selection));
  EXPECT_EQ(windows_->opens, 1);
  ASSERT_EQ(windows_->taken.size(), 1);
  EXPECT_EQ(windows_->taken.first().stream, first.selection.stream);
  EXPECT_EQ(*first.releases, 0);  // the window owns it now
  EXPECT_FALSE(shell->playing());
  EXPECT_FALSE(scripted_->log.join(' ').contains("open "));

  // The window is still asked first, which makes opens 2, and only its refusal brings up the
  // embedded page. The layouts are hidden while it plays.
  windows_->answer = ShellTestWindows::Answer::refuse;
  CountedSelection second(QStringLiteral("second.mkv"));
  test::run(shell->play(second.selection));
  EXPECT_EQ(windows_->opens, 2);
  EXPECT_TRUE(shell->playing());
  EXPECT_TRUE(visible(shell->playerPage()));
  EXPECT_FALSE(visible(find(shell, "shell-layouts")));
  EXPECT_TRUE(scripted_->log.contains("open http://127.0.0.1:9/second.mkv"))
      << scripted_->log.join(", ").toStdString();
  EXPECT_EQ(screens_.last(), "player");

  const int refreshes = shell->homeRefresh();
  test::run(shell->exitPlayer());
  EXPECT_FALSE(shell->playing());
  EXPECT_TRUE(visible(find(shell, "shell-layouts")));
  EXPECT_EQ(shell->homeRefresh(), refreshes + 1);
  EXPECT_EQ(screens_.last(), "home");
  // Leaving the player returns before the stream is given back, so the release is waited for. Home
  // has by then been reloaded once and is the reported screen again.
  ASSERT_TRUE(test::waitUntil([&] { return *second.releases == 1; }));  // the page stopped it
  EXPECT_EQ(*first.releases, 0);
}

// The window accepts the item and then ends before showing. The shell gets the selection back and
// must play it itself, tell the user, and not ask for another window.
TEST_F(ShellPlaybackTest, AWindowThatDiesAtStartIsToldAndTheItemPlaysHereOnce) {
  AppShell* shell = shellWith(ShellTestWindows::Answer::take);
  CountedSelection chosen(QStringLiteral("clip.mkv"));
  test::run(shell->play(chosen.selection));
  ASSERT_EQ(windows_->taken.size(), 1);
  EXPECT_FALSE(shell->playing());

  // From here on the stream belongs to the shell again. The count stays 0 while it plays and
  // becomes 1 only after the player is left.
  windows_->failStart(0);
  ASSERT_TRUE(test::waitUntil([&] { return shell->playing(); }));
  EXPECT_EQ(toastText(),
            QStringLiteral("The player window could not start. Playing here instead."));
  ASSERT_TRUE(test::waitUntil([&] {
    return scripted_->log.contains("open http://127.0.0.1:9/clip.mkv");
  })) << scripted_->log.join(", ").toStdString();
  EXPECT_TRUE(visible(shell->playerPage()));
  // Played here, not in a second window, and not released while it plays.
  EXPECT_EQ(windows_->opens, 1);
  EXPECT_EQ(*chosen.releases, 0);
  test::run(shell->exitPlayer());
  ASSERT_TRUE(test::waitUntil([&] { return *chosen.releases == 1; }));
}

// The same failure at a worse moment: the library is still opening, so the shell has no player
// yet. The item has to wait for it.
TEST_F(ShellPlaybackTest, AWindowThatDiesBeforeTheLibraryOpenedPlaysItsItemHereOnceItHas) {
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  AppShell* shell =
      loadingShellWith(ShellTestWindows::Answer::take, true, nullptr, [gate](AppShellFactories& f) {
        // The capture copies the old factory before the assignment replaces it. Without the copy
        // the new factory would call itself.
        f.openLibrary = [open = f.openLibrary, gate] { return openBehind(open, gate); };
      });
  CountedSelection chosen(QStringLiteral("clip.mkv"));
  test::run(shell->play(chosen.selection));
  ASSERT_EQ(windows_->taken.size(), 1);
  // The window dies while the library is still opening: the item waits for the player's
  // backend instead of being called unplayable.
  windows_->failStart(0);
  // A turn in which the shell could wrongly give up. The item must be neither playing nor
  // released, while the user is told about the window at once.
  QApplication::processEvents();
  EXPECT_EQ(shell->library(), nullptr);
  EXPECT_FALSE(shell->playing());
  EXPECT_EQ(*chosen.releases, 0);
  EXPECT_EQ(toastText(),
            QStringLiteral("The player window could not start. Playing here instead."));
  gate->finish();
  ASSERT_TRUE(test::waitUntil([&] { return shell->playing(); }));
  ASSERT_TRUE(test::waitUntil([&] {
    return scripted_->log.contains("open http://127.0.0.1:9/clip.mkv");
  })) << scripted_->log.join(", ").toStdString();
  EXPECT_EQ(windows_->opens, 1);
  EXPECT_EQ(*chosen.releases, 0);
  test::run(shell->exitPlayer());
  ASSERT_TRUE(test::waitUntil([&] { return *chosen.releases == 1; }));
}

// The request fails with an exception, so nobody has taken the stream and the shell must release
// it before passing the error on.
TEST_F(ShellPlaybackTest, AWindowThatFailsToOpenLeavesNoStreamBehind) {
  AppShell* shell = shellWith(ShellTestWindows::Answer::fail);
  CountedSelection chosen(QStringLiteral("clip.mkv"));
  std::exception_ptr failure = failureOf(shell->play(chosen.selection));
  ASSERT_TRUE(failure);  // the failure is passed on
  // Released exactly once, and the busy mark is cleared as well. If it stayed set, the shell would
  // turn away the request that follows.
  EXPECT_EQ(*chosen.releases, 1);
  EXPECT_TRUE(chosen.selection.stream->released());
  EXPECT_FALSE(shell->playing());
  EXPECT_FALSE(shell->busy());
  // The shell takes the next request as usual.
  windows_->answer = ShellTestWindows::Answer::take;
  CountedSelection next(QStringLiteral("next.mkv"));
  test::run(shell->play(next.selection));
  EXPECT_EQ(windows_->taken.size(), 1);
}

// The shell handles one request at a time. The first is held at the gate, so the second meets a
// busy shell and must end with its stream released, without a window being asked.
TEST_F(ShellPlaybackTest, ARequestWhileAnotherOpensIsReleasedAndDoesNotPlay) {
  AppShell* shell = shellWith(ShellTestWindows::Answer::take);
  windows_->gate = std::make_shared<QPromise<void>>();
  windows_->gate->start();
  CountedSelection first(QStringLiteral("first.mkv"));
  CountedSelection second(QStringLiteral("second.mkv"));
  bool firstDone = false;
  // Sets the flag only after the task has finished, so the test can tell when the held request is
  // through. Both arguments are parameters and thus live in the coroutine's frame.
  auto trackFirst = [](QCoro::Task<void> task, bool* done) -> QCoro::Task<void> {
    co_await std::move(task);
    *done = true;
  };
  detach(trackFirst(shell->play(first.selection), &firstDone), QStringLiteral("first play"));
  ASSERT_TRUE(shell->busy());
  test::run(shell->play(second.selection));
  // The second stream is given back straight away and opens stays at 1. The first request goes on
  // undisturbed once the gate opens.
  EXPECT_EQ(*second.releases, 1);
  EXPECT_EQ(windows_->opens, 1);
  EXPECT_FALSE(shell->playing());
  windows_->gate->finish();
  ASSERT_TRUE(test::waitUntil([&] { return firstDone; }));
  EXPECT_EQ(*first.releases, 0);
  EXPECT_EQ(windows_->taken.size(), 1);
  EXPECT_FALSE(shell->busy());
}

// No window and no backend leave nowhere to play. The shell must still release the stream, and the
// message must come in the window's language, so the test runs in two.
TEST_F(ShellPlaybackTest, WithoutABackendTheStreamIsReleasedAndTheUserIsTold) {
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    SCOPED_TRACE(locale.toStdString());
    const QStringList system{locale == "en" ? QStringLiteral("en-US") : QStringLiteral("zh-TW")};
    CinderluxApp::setSystemLocalesProvider([system] { return system; });
    AppShell* shell = shellWith(ShellTestWindows::Answer::refuse, false);
    EXPECT_EQ(shell->backend(), nullptr);
    EXPECT_EQ(shell->playerPage(), nullptr);
    CountedSelection chosen(QStringLiteral("clip.mkv"));
    test::run(shell->play(chosen.selection));
    EXPECT_EQ(*chosen.releases, 1);
    EXPECT_FALSE(shell->playing());
    EXPECT_EQ(toastText(), locale == "en"
                               ? QStringLiteral("Playback is unavailable on this platform.")
                               : QStringLiteral("目前平台不支援播放。"));
    QApplication::processEvents();
    app_->grab().save(test::artifactsDir() + "/shell-playback-unavailable-" + locale + ".png");

    // Neither id is in the empty library. This gives a message of its own, different from the one
    // about the platform.
    test::run(shell->playHistory(QStringLiteral("no-media"), QStringLiteral("no-version")));
    EXPECT_EQ(toastText(), locale == "en"
                               ? QStringLiteral("This history item's resource is unavailable.")
                               : QStringLiteral("此歷史記錄對應的資源已無法使用。"));
    app_.reset();
    CinderluxApp::setSystemLocalesProvider([] { return QStringList{}; });
  }
}

// Plays the clip three times over the same page in Sources. Each time back arrives at a different
// widget, and the player has to close without the press also popping the page beneath.
TEST_F(ShellPlaybackTest, BackDuringEmbeddedPlaybackClosesThePlayerAndLeavesThePageBeneath) {
  AppShell* shell = shellWith(ShellTestWindows::Answer::refuse);
  shell->select(AppDestination::sources);
  auto* detail = new QWidget;
  detail->setObjectName("sources-detail");
  AppNavigator* sources = shell->navigator(AppDestination::sources);
  sources->push(detail, "detail");
  // Wherever the window system delivers it: the player's surface under the pointer, the shell,
  // or the window around it when the focus was left there.
  const struct {
    const char* what;
    bool mouse;
    // A function and not a pointer, so the widget is looked up when the press is sent.
    std::function<QWidget*()> target;
  } cases[] = {{"the back key to the shell", false, [&] { return shell; }},
               {"the mouse's back button over the player", true,
                [&]() -> QWidget* { return shell->playerPage(); }},
               {"the back key to the window", false, [&]() -> QWidget* { return app_.get(); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountedSelection chosen(QStringLiteral("clip.mkv"));
    test::run(shell->play(chosen.selection));
    ASSERT_TRUE(shell->playing());
    EXPECT_TRUE(sendBack(c.target(), c.mouse));
    ASSERT_TRUE(test::waitUntil([&] { return !shell->playing(); }));
    EXPECT_TRUE(visible(find(shell, "shell-layouts")));
    // Sources still has its two pages: one press closed the player and did nothing more. Only the
    // press after the loop, with nothing playing, pops the detail page.
    EXPECT_EQ(shell->selected(), AppDestination::sources);
    EXPECT_EQ(sources->depth(), 2);
    EXPECT_TRUE(visible(detail));
    ASSERT_TRUE(test::waitUntil([&] { return *chosen.releases == 1; }));
  }
  // Without playback, back acts on the destination again.
  EXPECT_TRUE(sendBack(shell, false));
  EXPECT_EQ(sources->depth(), 1);
}

// A release found now becomes due three days later; "remindedAt" in the state file is the
// mark of a shown reminder.
struct ShellDueRelease {
  // A test moves time by assigning to this member; nothing has to wait for real days to pass.
  QDateTime now = QDateTime::fromString("2026-03-01T09:00:00Z", Qt::ISODate);
  QString state;
  std::unique_ptr<AppUpdateService> service;
  explicit ShellDueRelease(const QString& dir) : state(dir + "/update-state.json") {
    AppUpdateService::Dependencies deps;
    deps.get = [](QUrl) -> QCoro::Task<UpdateHttpResponse> {
      co_return UpdateHttpResponse{
          200, R"({"tag":"v9.0.0","url":"https://code.example/releases/tag/v9.0.0",
                   "assets":[{"platform":"linux"}]})"};
    };
    deps.installedVersion = [] { return QString("1.0.0"); };
    const QString path = state;
    deps.stateFile = [path]() -> QCoro::Task<QString> { co_return path; };
    // The clock reads now through this object, so it must stay where it was created and outlive
    // the service's use of it.
    deps.clock = [this] { return now; };
    service = std::make_unique<AppUpdateService>(
        AppUpdateConfig{QUrl("https://cinderlux.example/release.json"),
                        QUrl("https://cinderlux.example/download/"),
                        "https://code.example/releases/tag/"},
        deps);
  }
  // A missing file, text that is not JSON, and a missing or null "remindedAt" all count as not
  // marked. The parser is told not to throw, because the file may be read before it is complete.
  bool marked() const {
    QFile file(state);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const Json saved = Json::parse(file.readAll().toStdString(), nullptr, false);
    return saved.is_object() && saved.contains("remindedAt") && !saved["remindedAt"].is_null();
  }
};

// Whatever road asks to play (here neither the chat's nor a history item's, which close it
// themselves), the chat page is closed before the embedded player shows.
TEST_F(ShellPlaybackTest, EmbeddedPlaybackClosesTheAssistantsChatPage) {
  // A window that refuses sends the item to the embedded page, and the real assistant provides the
  // chat page that would otherwise lie over it.
  AppShell* shell = shellWith(ShellTestWindows::Answer::refuse, true, nullptr,
                              [this](AppShellFactories& f) { useAssistant(f); });
  ASSERT_NE(builtAssistant(shell), nullptr);
  shell->openAssistant();
  ASSERT_EQ(rootRoute(shell), "ai-chat");
  CountedSelection chosen(QStringLiteral("clip.mkv"));
  test::run(shell->play(chosen.selection));
  ASSERT_TRUE(shell->playing());
  EXPECT_NE(rootRoute(shell), "ai-chat");
  test::run(shell->exitPlayer());
  app_.reset();
}

// Follows one release through four situations: not due yet, due under the embedded player, due on
// the Home root, and due while a player window is open. Only on the uncovered Home root may it
// show and be marked as shown.
TEST_F(ShellPlaybackTest, TheUpdateReminderWaitsForTheHomeRootWithNoPlayerShown) {
  ShellDueRelease release(dir_.path());
  ASSERT_EQ(test::run(release.service->check()), UpdateCheckResult::available);
  AppShell* shell = shellWith(ShellTestWindows::Answer::refuse, true, release.service.get());
  // Looked up on every use, because leaving the player reloads Home and creates a new reminder.
  auto reminder = [&] { return shell->findChild<AppUpdateReminder*>(); };
  ASSERT_NE(reminder(), nullptr);
  EXPECT_EQ(reminder()->banner(), nullptr);  // not due yet

  // It falls due while the embedded player covers home: not shown, not marked.
  CountedSelection chosen(QStringLiteral("clip.mkv"));
  test::run(shell->play(chosen.selection));
  ASSERT_TRUE(shell->playing());
  release.now = release.now.addDays(3);
  ASSERT_EQ(test::run(release.service->check(true)), UpdateCheckResult::available);
  ASSERT_TRUE(release.service->reminder().has_value());
  // Extra turns for a banner that might appear late. Marking it here would use up the reminder
  // although the user never saw it.
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_FALSE(reminder()->active());
  EXPECT_EQ(reminder()->banner(), nullptr);
  EXPECT_FALSE(release.marked());

  // Back on the home root it shows and is marked.
  test::run(shell->exitPlayer());
  ASSERT_TRUE(test::waitUntil([&] { return visible(find(shell, "app-update-banner")); }));
  EXPECT_TRUE(test::waitUntil([&] { return release.marked(); }));
  // It stands first in the content, above the home page and its title.
  QWidget* banner = find(shell, "app-update-banner");
  QWidget* header = shell->navigator(AppDestination::home)->findChild<QWidget*>("page-header");
  ASSERT_TRUE(header);
  // Both points are in the shell's coordinates: the banner's lower edge must not reach below the
  // top of the page's header.
  EXPECT_LE(banner->mapTo(shell, QPoint(0, banner->height())).y(), header->mapTo(shell, QPoint()).y());

  // A player window open: the home root hides it; closed, it is back.
  windows_->answer = ShellTestWindows::Answer::take;
  // The window accepts the item, so nothing is embedded and Home stays in front. The reminder
  // hides only because a player window is open, and closeAll() brings it back.
  CountedSelection inWindow(QStringLiteral("window.mkv"));
  test::run(shell->play(inWindow.selection));
  ASSERT_TRUE(windows_->isOpen());
  EXPECT_TRUE(test::waitUntil([&] { return !visible(find(shell, "app-update-banner")); }));
  windows_->closeAll();
  EXPECT_TRUE(test::waitUntil([&] { return visible(find(shell, "app-update-banner")); }));
}

// The main window's own page offers what a detection batch of the shell's media processing found:
// the batch ends while the episode plays and the intro is offered without reopening it, from its
// start up to before its end; skipping seeks to its end, and a start set from the menu is stored.
TEST_F(ShellPlaybackTest, TheEmbeddedPageOffersTheIntroABatchOfTheShellsMediaProcessingFound) {
  // Uses real files and real detection: a season of four generated episodes whose intro positions
  // are known, so the result can be compared with the truth.
  test::TemporarySupportDirectories directories;
  QTemporaryDir seasonDir = test::makeTempDir();
  QString error;
  const QList<test::SeasonEpisode> season =
      test::writeSeason(seasonDir.path(), test::fourEpisodeSeason(), &error);
  ASSERT_EQ(season.size(), 4) << error.toStdString();
  // Loaded from the build directory, so the processing code under test is the one just built. The
  // service below gets only a raw pointer, and the shared pointer in the test and its lambda keeps
  // the processor alive.
  auto processor =
      std::make_shared<MediaProcessor>(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  AppShell* shell =
      shellWith(ShellTestWindows::Answer::refuse, true, nullptr, [processor](AppShellFactories& f) {
        f.mediaProcessing =
            [processor](const ShellContext& context) -> std::unique_ptr<ShellService> {
          sql::Database reads =
              LibraryDatabase::openPath(context.library->repository().databasePath());
          // Assembled by hand rather than by the usual factory, to pass in this processor. It
          // reads through a connection of its own, but its writes go through the library's one
          // writer.
          return std::make_unique<MediaProcessingShellService>(
              std::make_unique<MediaProcessingService>(
                  std::move(reads), &MediaProcessingService::defaultRoot, context.sources,
                  &context.sources->switches(), &context.library->writer(), processor.get()));
        };
      });
  auto* built = dynamic_cast<MediaProcessingShellService*>(shell->mediaProcessing());
  ASSERT_NE(built, nullptr);
  SeasonSkipService* skips = SeasonSkipService::of(*built->service());

  const test::SeasonEpisode& third = season[2];
  SourceSelection selection;
  selection.ref = {kLocalMediaInstance, third.path};
  selection.name = QFileInfo(third.path).fileName();
  selection.stream = PlayableStream::create(QUrl::fromLocalFile(third.path));
  test::run(shell->play(selection));
  ASSERT_TRUE(shell->playing());
  auto* prompt = shell->playerPage()->findChild<player::PlayerSkipPrompt*>("player-skip-prompt");
  ASSERT_NE(prompt, nullptr);
  test::ScriptedEngine* engine = scripted_->engine;
  ASSERT_NE(engine, nullptr);
  // Reports a playing position as the engine would. The test counts in milliseconds and the engine
  // in microseconds, hence the factor of 1000.
  const auto at = [&](qint64 ms) {
    engine->emitState(playback::PlaybackStatus::playing, playback::Micros(ms * 1000),
                      playback::Micros(third.durationMs * 1000));
  };
  // Five seconds into the intro, but no batch has run yet. The prompt must stay hidden, which
  // shows that it appears later because of the batch.
  at(third.introStartMs + 5000);
  EXPECT_FALSE(prompt->isVisible());

  QList<std::pair<ResourceRef, QString>> episodes;
  for (const test::SeasonEpisode& episode : season)
    episodes.append(
        {ResourceRef{kLocalMediaInstance, episode.path}, QFileInfo(episode.path).fileName()});
  const OrderedJson started = test::run(skips->start(episodes));
  const QString batch = QString::fromStdString(started.value("task_id", std::string()));
  auto status = [&] {
    const std::optional<OrderedJson> task = skips->task(batch);
    return task ? task->value("status", std::string()) : std::string();
  };
  // Up to four minutes, since the batch works through four real files. The loop ends on any state
  // but "running", and the next line then requires success.
  ASSERT_TRUE(test::waitUntil([&] { return status() != "running"; }, 240000)) << status();
  ASSERT_EQ(status(), "succeeded") << skips->task(batch)->dump();
  ASSERT_TRUE(test::waitUntil([&] { return prompt->isVisible(); }));
  EXPECT_EQ(prompt->skipButton()->text(), QStringLiteral("Skip intro"));
  const SkipSegment intro = prompt->offered().value_or(SkipSegment{});
  EXPECT_EQ(intro.kind, "intro");
  // The detected start may be off by a second either way. The end may be late but not early, so
  // that skipping never lands inside the intro.
  EXPECT_LE(std::abs(intro.start - third.introStartMs), 1000);
  EXPECT_GE(intro.end, third.introEndMs);

  // The end itself no longer belongs to the intro, while the start does: the prompt is hidden at
  // intro.end and shown at intro.start.
  at(intro.end);
  EXPECT_FALSE(prompt->isVisible());
  at(intro.start);
  EXPECT_TRUE(prompt->isVisible());
  QTest::mouseClick(prompt->skipButton(), Qt::LeftButton);
  // The log entry is in milliseconds and must be the intro's end exactly, not the position plus a
  // fixed jump.
  const QString seek = "seek " + QString::number(intro.end);
  ASSERT_TRUE(test::waitUntil([&] { return scripted_->log.contains(seek); }))
      << scripted_->log.join(", ").toStdString();
  EXPECT_FALSE(prompt->isVisible());

  at(intro.start + 3000);
  ASSERT_TRUE(prompt->isVisible());
  auto* start = prompt->menu()->findChild<QAction*>(QStringLiteral("player-skip-start"));
  ASSERT_NE(start, nullptr);
  start->trigger();
  // Three seconds into the intro the menu sets a new start. The stored segment must begin at
  // intro.start + 3000, keep its end and be marked as corrected. Without an intro among the
  // segments the check is false and the wait goes on.
  auto corrected = [&] {
    for (const SkipSegment& now : test::run(skips->segments(selection.ref))) {
      if (now.kind == "intro")
        return now.corrected && now.start == intro.start + 3000 && now.end == intro.end;
    }
    return false;
  };
  EXPECT_TRUE(test::waitUntil(corrected));
  test::run(shell->exitPlayer());
  app_.reset();  // before the directories go
}

// While the embedded player plays, the assistant sees the player and its session, and a
// command for another session is refused as stale.
// The "Ask" button over the embedded player follows the player's controls: hidden, it fades out
// and a click where it was reaches the player, not the assistant; shown again, a click opens the
// chat page with the player as its context.
TEST_F(ShellPlaybackTest, TheAskButtonFadesWithThePlayersControlsAndTakesNoClickWhileHidden) {
  // Uses the real assistant, because the button belongs to it and a click on it has to open the
  // real chat page.
  AppShell* shell = shellWith(ShellTestWindows::Answer::refuse, true, nullptr,
                              [this](AppShellFactories& f) { useAssistant(f); });
  ASSERT_NE(builtAssistant(shell), nullptr);
  CountedSelection chosen(QStringLiteral("clip.mkv"));
  test::run(shell->play(chosen.selection));
  ASSERT_TRUE(shell->playing());
  player::PlayerPage* page = shell->playerPage();
  auto* ask = page->findChild<PlayerAskButton*>(QStringLiteral("player-ask"));
  ASSERT_NE(ask, nullptr);
  AppButton* button = ask->button();
  ASSERT_TRUE(test::waitUntil([&] { return button->isVisible() && page->controlsVisible(); }));
  EXPECT_EQ(button->objectName(), "player-ask-button");
  EXPECT_EQ(button->accessibleName(), "Ask");
  EXPECT_EQ(button->toolTip(), "Ask");
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Button);
  // Top right, 12 px down, its right edge at the page inset, clear of the top bar's buttons.
  EXPECT_EQ(ask->geometry(), QRect(page->width() - 24 - 40, 12, 40, 40));
  auto* more = page->findChild<QWidget*>(QStringLiteral("player-more"));
  ASSERT_TRUE(more && more->isVisible());
  EXPECT_LE(more->mapTo(page, QPoint(more->width(), 0)).x(), ask->x() - 8);

  // The pointer rests on the button; the controls hide under it.
  QWindow* window = app_->windowHandle();
  const QPoint center = ask->mapTo(app_.get(), ask->rect().center());
  // The pointer goes through the window and not to a widget, so the usual search for the widget
  // under it decides who receives the click.
  QTest::mouseMove(window, center);
  page->toggleControls();
  ASSERT_FALSE(page->controlsVisible());
  // Clicks pass through from the moment the controls hide, while the button is still partly
  // visible. Otherwise a click during the fade would open the assistant.
  EXPECT_TRUE(ask->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_GT(ask->opacity(), 0.0);  // still fading
  ASSERT_TRUE(test::waitUntil([&] { return !ask->isVisible(); }));
  EXPECT_EQ(ask->opacity(), 0.0);
  EXPECT_TRUE(accessible->state().invisible);
  // A click there reaches the player beneath, which shows its controls again.
  QTest::mouseClick(window, Qt::LeftButton, {}, center);
  ASSERT_TRUE(test::waitUntil([&] { return page->controlsVisible(); }));
  EXPECT_NE(rootRoute(shell), "ai-chat");
  // Waits for the full fade-in, because the button must take clicks again only when it is back.
  // The same spot then opens the chat.
  ASSERT_TRUE(test::waitUntil([&] { return ask->isVisible() && ask->opacity() == 1.0; }));
  EXPECT_FALSE(ask->testAttribute(Qt::WA_TransparentForMouseEvents));

  // Shown, the same click opens the assistant about the player.
  QTest::mouseClick(window, Qt::LeftButton, {}, center);
  ASSERT_EQ(rootRoute(shell), "ai-chat");
  EXPECT_EQ(shell->aiContext()["pageContext"]["pageType"], "player");
  shell->closeAssistant();
  EXPECT_NE(rootRoute(shell), "ai-chat");

  // Without animations it goes at once.
  AppMotion::setAnimationsDisabled(true);
  // Shown first, so the toggle starts from a known state and surely hides the controls. With
  // animations off, the button must be gone when the call returns, with no waiting. The switch is
  // process-wide and is turned back on below.
  page->showControls();
  if (page->controlsVisible()) page->toggleControls();
  EXPECT_FALSE(ask->isVisible());
  EXPECT_EQ(ask->opacity(), 0.0);
  AppMotion::setAnimationsDisabled(false);
  test::run(shell->exitPlayer());
  app_.reset();
}

// The button over a playing clip in both languages and palettes: drawn in the player's dark
// theme whatever the user's, its glyph standing out of the black video.
TEST_F(ShellPlaybackTest, AskButtonScreenshots) {
  // Builds each window by hand, since shellWith() passes no appearance controller and language and
  // palette are what varies here.
  auto controller = themeController();
  for (const char* language : {"en", "zh-Hant"}) {
    for (AppPalette palette : {AppPalette::Light, AppPalette::Dark}) {
      SCOPED_TRACE(std::string(language) + (palette == AppPalette::Light ? " light" : " dark"));
      controller->setLanguage(language);
      controller->setPalette(palette);
      AppShellFactories f = factories();
      useAssistant(f);
      // A new scripted backend for each round, because the backend is moved out of it when the
      // shell asks.
      auto scripted = std::make_shared<test::ScriptedBackend>();
      f.playerBackend = [scripted] { return std::move(scripted->backend); };
      auto* windows = new ShellTestWindows;
      windows->answer = ShellTestWindows::Answer::refuse;
      f.playerWindows = [windows] { return std::unique_ptr<ShellPlayerWindows>(windows); };
      auto* shell = new AppShell(std::move(f));
      app_ = std::make_unique<CinderluxApp>(controller.get(), shell);
      app_->resize(960, 540);
      app_->show();
      ASSERT_TRUE(waitLoaded(shell));
      ASSERT_NE(builtAssistant(shell), nullptr);
      CountedSelection chosen(QStringLiteral("clip.mkv"));
      test::run(shell->play(chosen.selection));
      auto* ask = shell->playerPage()->findChild<PlayerAskButton*>(QStringLiteral("player-ask"));
      ASSERT_NE(ask, nullptr);
      // Taken only at full opacity: a glyph still fading in would be darker and could miss the
      // brightness limit below.
      ASSERT_TRUE(test::waitUntil([&] { return ask->isVisible() && ask->opacity() == 1.0; }));
      EXPECT_EQ(ask->button()->accessibleName(),
                QLatin1String(language) == QLatin1String("en") ? "Ask" : "提問");
      QApplication::processEvents();
      const QImage shot = app_->grab().toImage();
      const QString file =
          QStringLiteral("%1/shell-player-ask-%2-%3.png")
              .arg(test::artifactsDir(), language, palette == AppPalette::Light ? "light" : "dark");
      ASSERT_TRUE(shot.save(file)) << file.toStdString();
      // The glyph is drawn light on the dark button wherever the user's palette is light.
      const QRect box(ask->mapTo(app_.get(), QPoint(0, 0)) * shot.devicePixelRatio(),
                      ask->size() * shot.devicePixelRatio());
      // The image is in device pixels, so the button's box was scaled by the pixel ratio above.
      // The brightest grey inside it, on a scale of 0 to 255, must exceed 160, which a dark glyph
      // on the dark button would not reach.
      int brightest = 0;
      for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
          brightest = std::max(brightest, qGray(shot.pixel(x, y)));
      EXPECT_GT(brightest, 160) << file.toStdString();
      test::run(shell->exitPlayer());
      app_.reset();
    }
  }
}

// The assistant controls playback through a port that names the session it means. Before anything
// plays the session is null; afterwards a command has to carry the current id.
TEST_F(ShellPlaybackTest, TheAssistantSeesTheEmbeddedPlayersSessionAndRefusesAStaleOne) {
  AppShell* shell = shellWith(ShellTestWindows::Answer::refuse, true, nullptr,
                              [this](AppShellFactories& f) { useAssistant(f); });
  AssistantShellService* assistant = builtAssistant(shell);
  ASSERT_NE(assistant, nullptr);
  ShellPlayback* port = assistant->playback();
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->ready());
  EXPECT_EQ(test::run(port->snapshot(false))["session_id"], nullptr);

  CountedSelection chosen(QStringLiteral("clip.mkv"));
  test::run(port->play(chosen.selection));
  ASSERT_TRUE(shell->playing());
  QString session;
  // The session id appears only once the player has one, so the test waits until it is a string.
  // The shell's context and the port's snapshot must then agree on it.
  ASSERT_TRUE(test::waitUntil([&] {
    const OrderedJson playback = shell->aiContext()["playback"];
    if (!playback["session_id"].is_string()) return false;
    session = QString::fromStdString(playback["session_id"].get<std::string>());
    return true;
  }));
  const OrderedJson context = shell->aiContext();
  EXPECT_EQ(context["page"], "player");
  EXPECT_EQ(context["pageContext"]["pageType"], "player");
  EXPECT_EQ(test::run(port->snapshot(true))["session_id"], session.toStdString());

  // A command with another session's id must be refused with "staleSession", so an order meant for
  // an earlier video cannot act on this one.
  QString code;
  try {
    test::run(port->control(QStringLiteral("pause"), OrderedJson{{"session_id", "another"}}));
  } catch (const assistant::PlaybackStateError& e) {
    code = QString::fromUtf8(e.what());
  }
  EXPECT_EQ(code, "staleSession");
  // The same command with the right id goes through and returns the player's state as an object,
  // which shows that only the id made the difference.
  const OrderedJson paused = test::run(
      port->control(QStringLiteral("pause"), OrderedJson{{"session_id", session.toStdString()}}));
  EXPECT_EQ(paused.is_object(), true);
  test::run(shell->exitPlayer());
  app_.reset();
}

}  // namespace
}  // namespace cdl
