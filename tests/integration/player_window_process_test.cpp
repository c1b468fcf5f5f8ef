// Player windows as a person meets them: real child processes of the built program under a
// virtual X server with a window manager, playing a samba file through this process's gateway.

#include <gtest/gtest.h>
#include <sched.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "app/player_window/player_windows.h"
#include "capabilities/sources/source_manager.h"
#include "data/analytics/analytics_service.h"
#include "data/analytics/analytics_settings.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "platform/channels/window_processes.h"
#include "platform/secure_store/secure_storage.h"
#include "runner/engine_window.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// Child processes start, decode and play on a machine shared with other builds: a generous bound.
constexpr int kWindowEventLimitMs = 240000;
const QString kWindowsProgram = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux");

// Text of `program arguments...`, or empty when it fails.
QString windowsToolOutput(const QString& program, const QStringList& arguments,
                          const QString& display) {
  QProcess process;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display);
  process.setProcessEnvironment(env);
  process.start(program, arguments);
  if (!process.waitForFinished(20000) || process.exitCode() != 0) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

class PlayerWindowProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFileInfo::exists(kWindowsProgram)) GTEST_SKIP() << "cinderlux is not built";
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "ffmpeg"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
        GTEST_SKIP() << tool << " is not installed (scripts/bootstrap)";
    QString whyNot;
    samba = test::sharedSambaServer(&whyNot);
    if (!samba) GTEST_SKIP() << whyNot.toStdString();

    ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
    display = xvfb.display();
    // The shared start: on a busy machine openbox may find no display a moment after the server
    // gave its number, and is started again once the display answers.
    windowManager = std::make_unique<test::WindowManager>(display);
    ASSERT_TRUE(windowManager->start(120000)) << windowManager->error().toStdString();

    // A clip long enough to be still playing when the test closes its window.
    // A folder of its own: test programs run side by side on one share.
    shareFolder = QStringLiteral("windows-") + QFileInfo(dir.path()).fileName();
    folder = samba->sharePath() + QStringLiteral("/") + shareFolder;
    QDir().mkpath(folder);
    const QString clip = folder + QStringLiteral("/clip.mp4");
    if (!QFileInfo::exists(clip)) {
      ASSERT_EQ(test::runProgram(QStringLiteral("ffmpeg"),
                                 {"-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=duration=60:size=320x240:rate=25", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=60", "-c:v", "mpeg4", "-c:a", "aac",
                                  "-shortest", clip + ".part.mp4"}),
                0);
      ASSERT_TRUE(QFile::rename(clip + ".part.mp4", clip));
    }

    SourceManagerOptions managerOptions;
    const QString path = dir.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.openLibrary = [path]() { return LibraryDatabase::openIn(path); };
    managerOptions.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    managerOptions.capture = [](QString, OrderedJson) {};
    sources = std::make_unique<SourceManager>(managerOptions);
    test::run(sources->save(test::loopbackSambaConfig(), test::SambaServer::kPassword));

    // The main window's analytics, sending to a local capture server.
    test::sqlite3Cli(
        dir.path() + QStringLiteral("/configuration.sqlite3"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS settings (namespace TEXT NOT NULL, scope TEXT NOT "
            "NULL, owner_id TEXT NOT NULL, key TEXT NOT NULL, value_json TEXT NOT NULL, "
            "revision INTEGER NOT NULL, PRIMARY KEY (namespace, scope, owner_id, key));"
            "INSERT OR REPLACE INTO settings VALUES ('analytics','device','local','endpoint',"
            "json_quote('%1'),1);"
            "INSERT OR REPLACE INTO settings VALUES ('analytics','device','local',"
            "'project_key',json_quote('phc_%2'),1);")
            .arg(capture.url(QStringLiteral("/batch")).toString(), QString(44, QLatin1Char('a'))));
    auto& analytics = AnalyticsService::instance();
    analytics.setSettingsOpener([path] { return SqliteAnalyticsSettings::openAt(path); });
    test::run(analytics.load());
    ASSERT_TRUE(analytics.enabled());

    platform::ProcessMultiWindow::Options facilityOptions;
    facilityOptions.program = kWindowsProgram;
    auto childEnv = QProcessEnvironment::systemEnvironment();
    childEnv.insert(QStringLiteral("DISPLAY"), display);
    childEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    childEnv.insert(QStringLiteral("HOME"), home.path());
    childEnv.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    childEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    childEnv.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    childEnv.insert(QStringLiteral("CDL_CRASH_REPORT_DSN"), QString());
    facilityOptions.environment = childEnv;
    facility = std::make_unique<platform::ProcessMultiWindow>(facilityOptions);
    QObject::connect(facility.get(), &platform::ProcessMultiWindow::windowFinished,
                     [this](qint64 id, int code, bool crashed) {
                       if (crashed || code != 0)
                         windowDeaths << QStringLiteral("window %1 %2 %3")
                                             .arg(id)
                                             .arg(crashed ? "died of signal" : "exited with code")
                                             .arg(code);
                     });
    platform::MultiWindow::setInstance(facility.get());
    test::run(initializeAnalyticsWindowBridge());
    ASSERT_EQ(analyticsOwnerWindowId(), std::optional<qint64>(0));
    windows = std::make_unique<PlayerWindows>();
  }

  void TearDown() override {
    windows.reset();
    if (facility) {
      for (int i = 0; i < 8; ++i) facility->closeWindow(i + 1);
      test::run(facility->closeAllWindows(30s));
      if (!deathsReported) {
        EXPECT_TRUE(windowDeaths.isEmpty()) << deaths();
      }
    }
    platform::MultiWindow::setInstance(nullptr);
    facility.reset();
    resetAnalyticsOwnerForTesting();
    if (sources) test::run(sources->dispose());
    windowManager.reset();
  }

  // Waits for `done` while every player window lives: one that dies ends the wait at once and
  // fails the test with how it ended.
  bool whileWindowsLive(const std::function<bool()>& done, int limitMs = 30000) {
    if (test::waitUntil([&] { return !windowDeaths.isEmpty() || done(); }, limitMs) &&
        windowDeaths.isEmpty())
      return true;
    if (!windowDeaths.isEmpty() && !deathsReported) {
      deathsReported = true;
      ADD_FAILURE() << deaths();
    }
    return false;
  }
  // The window's snapshot once it has a session. One waiting snapshot gives up after some
  // seconds, which a loaded machine can outlast while the window opens its file.
  QVariantMap sessionSnapshot() {
    QVariantMap map;
    whileWindowsLive(
        [&] {
          try {
            map = test::run(windows->snapshot(true));
          } catch (const PlayerWindowError& e) {
            if (e.code() != QLatin1String("playbackNotReady")) throw;
          }
          return !map.value("session_id").toString().isEmpty();
        },
        kWindowEventLimitMs);
    return map;
  }
  std::string deaths() const {
    if (windowDeaths.isEmpty()) return {};
    return "A player window ended: " + windowDeaths.join(QStringLiteral("; ")).toStdString() +
           " (its log is above)";
  }

  SourceSelection selection() {
    SourceSelection chosen;
    chosen.ref =
        ResourceRef{QStringLiteral("nas"), QStringLiteral("/media/%1/clip.mp4").arg(shareFolder)};
    chosen.name = QStringLiteral("Clip");
    chosen.stream = test::run(sources->resolve(chosen.ref));
    return chosen;
  }
  int openStreams() const {
    auto runtime = sources->liveRuntime(QStringLiteral("nas"));
    return runtime ? runtime->openStreams : 0;
  }
  qint64 pidOf(qint64 window) const { return facility->processIdOf(window); }
  // The current window's playback status, or empty while it gives none (a busy child may take
  // longer than a snapshot waits).
  QString windowStatus() {
    try {
      return test::run(windows->snapshot(false)).value("status").toString();
    } catch (const std::exception&) {
      return {};
    }
  }
  // The mapped top-level window of a child process, or empty.
  QString mappedWindowOf(qint64 pid) const {
    return windowsToolOutput(QStringLiteral("xdotool"),
                             {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--pid"), QString::number(pid)},
                             display)
        .section(QLatin1Char('\n'), 0, 0);
  }
  // Events that reached the analytics server, as (event, playback_id) pairs in order.
  std::vector<std::pair<std::string, std::string>> sentEvents() {
    AnalyticsService::instance().client()->flush();
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& request : capture.requests()) {
      const OrderedJson body = OrderedJson::parse(request.body.toStdString(), nullptr, false);
      if (!body.is_object() || !body.contains("batch")) continue;
      for (const auto& e : body["batch"]) {
        const auto& props = e["properties"];
        events.emplace_back(e.value("event", ""), props.is_object() && props.contains("playback_id")
                                                      ? props["playback_id"].get<std::string>()
                                                      : std::string());
      }
    }
    return events;
  }
  std::string sentNames() {
    std::string out;
    for (const auto& [event, id] : sentEvents()) out += event + "(" + id + ") ";
    return out;
  }
  int sentCount(const std::string& name) {
    int n = 0;
    for (const auto& [event, id] : sentEvents()) n += event == name;
    return n;
  }

  QTemporaryDir dir = test::makeTempDir();
  QTemporaryDir home = test::makeTempDir();
  test::SambaServer* samba = nullptr;
  test::XvfbDisplay xvfb{QStringLiteral("1280x800x24")};
  QString display;
  std::unique_ptr<test::WindowManager> windowManager;
  QString folder;
  QString shareFolder;
  test::HttpCaptureServer capture;
  std::unique_ptr<SourceManager> sources;
  std::unique_ptr<platform::ProcessMultiWindow> facility;
  std::unique_ptr<PlayerWindows> windows;
  QStringList windowDeaths;
  bool deathsReported = false;
};

TEST_F(PlayerWindowProcessTest, AWindowPlaysTheSelectionAndItsCloseBoxStopsItAndFreesTheStream) {
  SourceSelection chosen = selection();
  const QString address = chosen.stream->uri().toString();
  ASSERT_TRUE(test::run(windows->open(chosen)));
  ASSERT_TRUE(windows->isOpen());
  const qint64 pid = pidOf(*windows->currentWindowId());
  ASSERT_GT(pid, 0);

  // Only what is not secret is on the command line.
  const QString cmdlinePath = QStringLiteral("/proc/%1/cmdline").arg(pid);
  QList<QByteArray> argv;
  // Read once the program has replaced the forked copy of this one.
  ASSERT_TRUE(whileWindowsLive([&] {
    QFile cmdline(cmdlinePath);
    argv = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().split('\0') : QList<QByteArray>();
    return argv.contains("multi_window");
  }));
  const QByteArray argText = argv.join(' ');
  ASSERT_GE(argv.size(), 4);
  EXPECT_EQ(argv[1], "multi_window");
  const Json shown = Json::parse(argv[3].toStdString());
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analyticsOwner", "serverEnvironment", "socket"}));
  EXPECT_FALSE(argText.contains(address.toUtf8())) << argText.toStdString();
  EXPECT_FALSE(argText.contains("127.0.0.1")) << argText.toStdString();
  EXPECT_FALSE(QRegularExpression(QStringLiteral("[0-9a-f]{64}"))
                   .match(QString::fromUtf8(argText))
                   .hasMatch());

  // Shown after its first frame, then playing: its analytics reach this window's service.
  QString window;
  ASSERT_TRUE(whileWindowsLive([&] { return !(window = mappedWindowOf(pid)).isEmpty(); },
                               kWindowEventLimitMs));
  ASSERT_TRUE(
      whileWindowsLive([&] { return sentCount("playback_started") == 1; }, kWindowEventLimitMs))
      << sentNames();
  EXPECT_EQ(openStreams(), 1);
  EXPECT_EQ(sentCount("playback_finished"), 0);

  // The close box (the window manager's close): the window stops, saving progress, then goes.
  // On a busy machine a press was seen to reach the window manager (its window active, the key
  // sent) and never become a close; it is pressed again, as a person would. Presses while the
  // window is already closing change nothing.
  const QDeadlineTimer closeLimit(kWindowEventLimitMs);
  bool closed = false;
  while (!closed && !closeLimit.hasExpired() && windowDeaths.isEmpty()) {
    windowsToolOutput(QStringLiteral("xdotool"),
                      {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}, display);
    windowsToolOutput(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")},
                      display);
    closed = whileWindowsLive([&] { return facility->windowCount() == 0; }, 10000);
  }
  ASSERT_TRUE(closed);
  ASSERT_TRUE(whileWindowsLive([&] { return openStreams() == 0; }));
  EXPECT_FALSE(windows->isOpen());
  EXPECT_TRUE(chosen.stream->released());
  EXPECT_TRUE(whileWindowsLive([&] { return sentCount("playback_finished") == 1; }));
}

TEST_F(PlayerWindowProcessTest, ClosingTheFirstOfTwoWindowsFreesOnlyItsStream) {
  SourceSelection first = selection();
  SourceSelection second = selection();
  ASSERT_TRUE(test::run(windows->open(first)));
  const qint64 firstId = *windows->currentWindowId();
  // The second opens once the first plays (the first made the databases of the test's home).
  ASSERT_TRUE(
      whileWindowsLive([&] { return sentCount("playback_started") == 1; }, kWindowEventLimitMs))
      << sentNames();
  ASSERT_TRUE(test::run(windows->open(second)));
  const qint64 secondId = *windows->currentWindowId();
  ASSERT_TRUE(
      whileWindowsLive([&] { return sentCount("playback_started") == 2; }, kWindowEventLimitMs))
      << sentNames();
  EXPECT_EQ(openStreams(), 2);

  test::run(facility->closeWindow(firstId));
  ASSERT_TRUE(whileWindowsLive([&] { return facility->windowCount() == 1; }, kWindowEventLimitMs));
  ASSERT_TRUE(whileWindowsLive([&] { return first.stream->released(); }));
  EXPECT_FALSE(second.stream->released());
  EXPECT_EQ(openStreams(), 1);
  EXPECT_EQ(windows->currentWindowId(), std::optional<qint64>(secondId));
}

// The main window closing: every player window stops and saves first, while the gateway still
// serves it; only then does the main window close.
TEST_F(PlayerWindowProcessTest, TheMainWindowClosesOnlyAfterItsPlayerWindowsStopped) {
  runner::EngineWindow mainWindow(runner::EngineProject{});
  ASSERT_TRUE(mainWindow.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(640, 360)));
  mainWindow.revealWindow();
  SourceSelection chosen = selection();
  ASSERT_TRUE(test::run(windows->open(chosen)));
  ASSERT_TRUE(
      whileWindowsLive([&] { return sentCount("playback_started") == 1; }, kWindowEventLimitMs))
      << sentNames();

  mainWindow.close();
  EXPECT_TRUE(mainWindow.nativeHandle()) << "the main window closed before its player window";
  ASSERT_TRUE(whileWindowsLive([&] { return !mainWindow.nativeHandle(); }, kWindowEventLimitMs));
  EXPECT_EQ(facility->windowCount(), 0);
  EXPECT_TRUE(whileWindowsLive([&] { return sentCount("playback_finished") == 1; }));
  EXPECT_TRUE(whileWindowsLive([&] { return openStreams() == 0; }));
}

// A player window whose main window is gone (it crashed or quit) stops and closes by itself.
TEST_F(PlayerWindowProcessTest, APlayerWindowWithoutItsMainWindowCloses) {
  SourceSelection chosen = selection();
  ASSERT_TRUE(test::run(windows->open(chosen)));
  const qint64 pid = pidOf(*windows->currentWindowId());
  ASSERT_TRUE(
      whileWindowsLive([&] { return !mappedWindowOf(pid).isEmpty(); }, kWindowEventLimitMs));
  windows.reset();
  platform::MultiWindow::setInstance(nullptr);
  test::startLogCapture({QString()});
  facility.reset();  // closes the socket, as a main window that has gone, and waits for the child
  const QStringList warnings = test::takeLogLines();
  test::stopLogCapture();
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)));
  EXPECT_FALSE(warnings.join(' ').contains(QStringLiteral("did not close")))
      << warnings.join('\n').toStdString();
}

// The main window keeps a spare started ahead of time: set up but not on screen, it is the next
// window, and another takes its place.
TEST_F(PlayerWindowProcessTest, TheNextWindowOpensInASpareThatWasNotOnScreen) {
  preparePlayerWindow();
  ASSERT_TRUE(test::waitUntil([&] { return facility->spareReady(); }, kWindowEventLimitMs));
  const qint64 spare = facility->spareProcessId();
  EXPECT_TRUE(mappedWindowOf(spare).isEmpty()) << "a spare window is on screen";
  EXPECT_EQ(facility->windowCount(), 0);

  SourceSelection chosen = selection();
  ASSERT_TRUE(test::run(windows->open(chosen)));
  EXPECT_EQ(pidOf(*windows->currentWindowId()), spare);
  ASSERT_TRUE(
      test::waitUntil([&] { return !mappedWindowOf(spare).isEmpty(); }, kWindowEventLimitMs));
  ASSERT_TRUE(
      test::waitUntil([&] { return sentCount("playback_started") == 1; }, kWindowEventLimitMs))
      << sentNames();
  EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(spare)), SCHED_OTHER);

  qint64 next = 0;
  ASSERT_TRUE(
      test::waitUntil([&] { return (next = facility->spareProcessId()) != 0 && next != spare; },
                      kWindowEventLimitMs));
  // The main window closing takes the spare with it.
  test::run(facility->closeAllWindows(60s));
  EXPECT_EQ(facility->spareProcessId(), 0);
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(next)));
  EXPECT_TRUE(test::waitUntil([&] { return openStreams() == 0; }));
  EXPECT_TRUE(test::waitUntil([&] { return sentCount("playback_finished") == 1; }));
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

// A new window takes the keyboard as soon as it is active: the space bar pauses without a click
// first (a click on the picture would itself toggle the pause).
TEST_F(PlayerWindowProcessTest, ANewWindowTakesTheKeyboardWithoutAClick) {
  SourceSelection chosen = selection();
  ASSERT_TRUE(test::run(windows->open(chosen)));
  const qint64 pid = pidOf(*windows->currentWindowId());
  ASSERT_FALSE(sessionSnapshot().value("session_id").toString().isEmpty());
  ASSERT_TRUE(whileWindowsLive([&] { return windowStatus() == "playing"; }, kWindowEventLimitMs));
  QString window;
  ASSERT_TRUE(whileWindowsLive([&] { return !(window = mappedWindowOf(pid)).isEmpty(); }));
  // As the window manager activates a new window: no pointer is involved.
  windowsToolOutput(QStringLiteral("xdotool"),
                    {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}, display);
  windowsToolOutput(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("space")},
                    display);
  EXPECT_TRUE(whileWindowsLive([&] { return windowStatus() == "paused"; }))
      << windowStatus().toStdString();
}

// A player window opens the shared library without start-up recovery: metadata work that the
// main window has queued stays queued.
TEST_F(PlayerWindowProcessTest, APlayerWindowLeavesTheMainWindowsQueuedWorkAlone) {
  // The first window makes the library of the test's home and registers the clip.
  SourceSelection first = selection();
  ASSERT_TRUE(test::run(windows->open(first)));
  ASSERT_FALSE(sessionSnapshot().value("session_id").toString().isEmpty());
  test::run(facility->closeWindow(*windows->currentWindowId()));
  ASSERT_TRUE(whileWindowsLive([&] { return facility->windowCount() == 0; }, kWindowEventLimitMs));
  QDirIterator found(home.path(), {QStringLiteral("library.sqlite3")}, QDir::Files,
                     QDirIterator::Subdirectories);
  ASSERT_TRUE(found.hasNext());
  const QString library = found.next();
  // The main window's job for that media, waiting in its queue.
  test::sqlite3Cli(library, QStringLiteral("INSERT INTO metadata_jobs(id,media_id,stage,revision,"
                                           "input,updated_at) SELECT 'main-job',id,'queued',1,"
                                           "'{}',0 FROM media LIMIT 1;"));
  ASSERT_EQ(test::sqlite3CliQuery(library, "SELECT stage FROM metadata_jobs WHERE id='main-job'"),
            QStringLiteral("queued"));

  SourceSelection second = selection();
  ASSERT_TRUE(test::run(windows->open(second)));
  ASSERT_FALSE(sessionSnapshot().value("session_id").toString().isEmpty());
  EXPECT_EQ(test::sqlite3CliQuery(library,
                                  "SELECT stage||' '||ifnull(error_code,'-') FROM "
                                  "metadata_jobs WHERE id='main-job'"),
            QStringLiteral("queued -"));
}

TEST_F(PlayerWindowProcessTest, TheAssistantWaitsForTheWindowsSessionAndPausesIt) {
  SourceSelection chosen = selection();
  ASSERT_TRUE(test::run(windows->open(chosen)));
  // The waiting snapshot polls the child until its history has a session.
  const QVariantMap snapshot = test::run(windows->snapshot(true));
  const QString session = snapshot.value("session_id").toString();
  ASSERT_FALSE(session.isEmpty()) << QVariant(snapshot).toString().toStdString();
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::run(windows->snapshot(false)).value("status") == "playing"; },
      kWindowEventLimitMs));
  const QVariantMap after = test::run(windows->control("pause", {{"session_id", session}}));
  EXPECT_EQ(after.value("session_id"), session);
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::run(windows->snapshot(false)).value("status") == "paused"; },
      kWindowEventLimitMs));
  try {
    test::run(windows->control("pause", {{"session_id", "another"}}));
    ADD_FAILURE() << "a stale session was obeyed";
  } catch (const PlayerWindowError& e) {
    EXPECT_EQ(e.code(), "staleSession");
  }
}

// The libraries of the parts a player window never uses are opened on their first use: the
// program, a window's process too, maps none of them when it starts.
TEST(PlayerWindowProgram, StartsWithoutTheLibrariesItOpensOnFirstUse) {
  if (!QFileInfo::exists(kWindowsProgram)) GTEST_SKIP() << "cinderlux is not built";
  QProcess process;
  auto env = QProcessEnvironment::systemEnvironment();
  // The loader lists what it maps for the program, and stops there.
  env.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
  process.setProcessEnvironment(env);
  process.start(kWindowsProgram, {QStringLiteral("multi_window"), QStringLiteral("1")});
  ASSERT_TRUE(process.waitForFinished(kWindowEventLimitMs));
  const QString mapped = QString::fromUtf8(process.readAllStandardOutput());
  ASSERT_TRUE(mapped.contains(QStringLiteral("libQt6Widgets.so"))) << mapped.toStdString();
  for (const char* lazy :
       {"libcurl.so", "libmpv.so", "libsmbclient.so", "libssh.so", "libzip.so", "libvlc.so",
        "libvlccore.so", "libQt6Multimedia.so", "libpulse.so", "libssl.so", "libcrypto.so",
        "libgumbo.so", "libqrencode.so", "libQCoro6Network.so"})
    EXPECT_FALSE(mapped.contains(QString::fromLatin1(lazy))) << lazy;
}

}  // namespace
}  // namespace cdl
