#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "app/app_entry.h"
#include "app/cinderlux_app.h"
#include "data/diagnostics/diagnostics.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "runner/engine_window.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The runner's window with the real application entry: title, place and size, and the root view
// embedded once start-up has run.
TEST(MainWindowTest, EngineWindowShowsTheRootViewAtItsPlace) {
  auto support = test::makeTempDir();
  auto cache = test::makeTempDir();
  qputenv("CDL_CRASH_REPORT_DSN", "");
  diagnostics::resetForTesting();
  ServerEnvironment::resetForTesting();
  setPlatformDirectoriesForTesting(support.path(), cache.path());
  {
    runner::EngineProject project;
    project.entrypoint = [](platform::Engine* engine) { startApplication(engine->arguments()); };
    runner::EngineWindow window(std::move(project));
    ASSERT_TRUE(window.openWindow(QStringLiteral("Cinderlux"), QPoint(10, 10), QSize(1280, 720)));
    ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<CinderluxApp*>(window.content()); }));
    EXPECT_EQ(window.windowTitle(), "Cinderlux");
    EXPECT_EQ(window.size(), QSize(1280, 720));
    EXPECT_EQ(window.pos(), QPoint(10, 10));
    EXPECT_EQ(window.content()->size(), QSize(1280, 720));
    EXPECT_EQ(engineDiagnosticRole(), DiagnosticRole::main);
  }
  clearPlatformDirectoriesForTesting();
  ServerEnvironment::resetForTesting();
  diagnostics::resetForTesting();
  qunsetenv("CDL_CRASH_REPORT_DSN");
}

// The built program starts and keeps running on the offscreen platform, in both roles; bad
// player-window arguments end the start-up with a logged failure.
TEST(MainWindowTest, ProgramStartsOffscreen) {
  const QString program = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux");
  if (!QFileInfo::exists(program)) GTEST_SKIP() << "cinderlux is not built";
  auto home = test::makeTempDir();
  struct Case {
    QStringList arguments;
    bool startUpFails;
  };
  const Case cases[] = {
      {{}, false},
      {{"multi_window", "1", R"({"serverEnvironment":"test"})"}, false},
      {{"multi_window", "1", "{broken"}, true},
  };
  for (const auto& [arguments, startUpFails] : cases) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("CDL_CRASH_REPORT_DSN", "");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForStarted(10000));
    // Still running after start-up: no crash, no early exit.
    EXPECT_FALSE(process.waitForFinished(3000)) << process.readAll().toStdString();
    QByteArray output = process.readAll();
    // A failing start-up is awaited by its line (a loaded machine logs it late), not by a time.
    QDeadlineTimer deadline(60000);
    while (startUpFails && !output.contains("Start-up failed") && !deadline.hasExpired() &&
           process.state() == QProcess::Running) {
      process.waitForReadyRead(500);
      output += process.readAll();
    }
    EXPECT_EQ(output.contains("Start-up failed"), startUpFails) << output.toStdString();
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace cdl
