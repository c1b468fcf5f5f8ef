/*
 * Drives the start-up of one engine with different argument lists and checks what it leaves
 * behind: the diagnostic role, the active server environment, the application version and the
 * engine's root view. The fixture points the platform directories at temporary ones and replaces
 * the main window's preparation with a counter, so a test can tell whether start-up got that far.
 * Role, environment and version are process-wide, so they are reset before a start whose result
 * depends on them.
 */
#include "app/app_entry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include "app/cinderlux_app.h"
#include "app/player_window/player_window_entry.h"
#include "data/storage/app_directories.h"
#include "data/updates/app_update_service.h"
#include "data/storage/server_environment.h"
#include "platform/engine/engine.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using test::run;

int gPreparations = 0;
// Takes the place of prepareMainWindow: startupBody awaits it after the player-window branch, so a
// count of 0 means start-up returned or threw before that point.
QCoro::Task<void> countPreparation() {
  ++gPreparations;
  co_return;
}

class AppEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::resetForTesting();
    ServerEnvironment::resetForTesting();
    qputenv("CDL_CRASH_REPORT_DSN", "");
    setPlatformDirectoriesForTesting(support_.path(), cache_.path());
    gPreparations = 0;
    setPrepareMainWindowForTesting(&countPreparation);
  }
  void TearDown() override {
    // An empty function is false in startupBody's check, which brings the real prepareMainWindow
    // back.
    setPrepareMainWindowForTesting({});
    clearPlatformDirectoriesForTesting();
    ServerEnvironment::resetForTesting();
    diagnostics::resetForTesting();
    qunsetenv("CDL_CRASH_REPORT_DSN");
  }
  // A failed ASSERT here leaves only this helper, and the calling test goes on. The file is closed
  // as it goes out of scope, so the text is written before start-up reads it.
  void writeEnvironmentFile(const char* text) {
    QFile file(support_.path() + "/server-environment.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  QTemporaryDir support_ = test::makeTempDir();
  QTemporaryDir cache_ = test::makeTempDir();
  // Declared after the directories, so it is destroyed before they are removed.
  platform::Engine engine_{QStringList()};
};

TEST_F(AppEntryTest, RoleComesFromAnExactFirstArgument) {
  struct Case {
    QStringList arguments;
    DiagnosticRole role;
  };
  // Case, punctuation and position all count: "--verbose" in first place gives main although
  // "multi_window" follows. The empty list checks that first() is not reached without arguments.
  const Case cases[] = {
      {{}, DiagnosticRole::main},
      {{"Multi_window", "1", "{}"}, DiagnosticRole::main},
      {{"multi-window", "1", "{}"}, DiagnosticRole::main},
      {{"--verbose", "multi_window"}, DiagnosticRole::main},
      {{"multi_window"}, DiagnosticRole::player},
      {{"multi_window", "7", "{}"}, DiagnosticRole::player},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    EXPECT_EQ(engineRoleFor(c.arguments), c.role);
  }
}

TEST_F(AppEntryTest, MainWindowPreparesAndShowsTheShell) {
  for (const QStringList& arguments : {QStringList{}, QStringList{"Multi_window", "1", "{}"}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    diagnostics::resetForTesting();
    ServerEnvironment::resetForTesting();
    gPreparations = 0;
    // Without this the second pass could find the first pass's view and succeed although nothing
    // new was shown.
    engine_.setRootView(nullptr);
    run(appMain(arguments));
    EXPECT_EQ(engineDiagnosticRole(), DiagnosticRole::main);
    EXPECT_EQ(gPreparations, 1);
    ASSERT_NE(qobject_cast<CinderluxApp*>(engine_.rootView()), nullptr);
    EXPECT_EQ(engine_.rootView()->findChild<QWidget*>("player-window-page"), nullptr);
    EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  }
}

// Nothing injects a version here: the start-up itself gives the build's version, which the update
// check can compare.
TEST_F(AppEntryTest, StartUpGivesTheApplicationTheBuildsVersion) {
  // An earlier test's appMain may have set the version already; clearing it proves that this start
  // sets it.
  QCoreApplication::setApplicationVersion(QString());
  run(appMain({}));
  const QString version = QCoreApplication::applicationVersion();
  EXPECT_EQ(version, QStringLiteral(CDL_PROJECT_VERSION));
  // Only that the version can be parsed is checked, as the answer depends on the build's number.
  EXPECT_NO_THROW(AppUpdateService::isNewerRelease(QStringLiteral("v1.0.0"), version));
  EXPECT_TRUE(AppUpdateService::isNewerRelease(QStringLiteral("v999.0.0"), version));
}

TEST_F(AppEntryTest, PlayerWindowTakesItsEnvironmentAndSkipsMainWindowSteps) {
  // The saved file and the argument disagree on purpose: ending in test shows that the window's
  // argument wins.
  writeEnvironmentFile("production");
  run(appMain({"multi_window", "3", R"({"serverEnvironment":"test","name":"Film"})"}));
  EXPECT_EQ(engineDiagnosticRole(), DiagnosticRole::player);
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::test);
  EXPECT_EQ(run(appSupportDirectory()), support_.path() + "/environments/test");
  EXPECT_EQ(run(appRootSupportDirectory()), support_.path());
  EXPECT_EQ(gPreparations, 0);
  ASSERT_NE(engine_.rootView(), nullptr);
  EXPECT_NE(engine_.rootView()->findChild<QWidget*>("player-window-page"), nullptr);
}

TEST_F(AppEntryTest, PlayerWindowArguments) {
  EXPECT_EQ(playerWindowServerTarget({}), std::nullopt);
  EXPECT_EQ(playerWindowServerTarget({"multi_window", "1"}), std::nullopt);
  EXPECT_EQ(playerWindowServerTarget({"multi_window", "1", "{}"}), std::nullopt);
  // The JSON names an environment, but the first argument is not "multi_window", so it is not
  // used.
  EXPECT_EQ(playerWindowServerTarget({"main", "1", R"({"serverEnvironment":"test"})"}),
            std::nullopt);
  EXPECT_EQ(playerWindowServerTarget({"multi_window", "1", R"({"serverEnvironment":"test"})"}),
            ServerTarget::test);
  EXPECT_EQ(run(runPlayerWindowIfRequested({"other"})), false);
  // Fewer than three arguments read as "{}".
  EXPECT_EQ(run(runPlayerWindowIfRequested({"multi_window"})), true);
  // The last two are valid JSON but not objects, and are refused like text that does not parse.
  for (const char* bad : {"not json", "[1]", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(playerWindowServerTarget({"multi_window", "1", bad}), std::invalid_argument);
    EXPECT_THROW(run(runPlayerWindowIfRequested({"multi_window", "1", bad})),
                 std::invalid_argument);
  }
}

TEST_F(AppEntryTest, EarlyFailuresEndTheStartUpWithoutARootView) {
  // Unreadable player-window arguments, and a platform without a support directory.
  EXPECT_THROW(run(appMain({"multi_window", "1", "{broken"})), std::invalid_argument);
  EXPECT_EQ(engine_.rootView(), nullptr);

  // The first start has already set the process-wide role, so the second case begins afresh.
  diagnostics::resetForTesting();
  ServerEnvironment::resetForTesting();
  // With no directory the root lookup in prepareEngineServices throws, ahead of the preparation
  // and the root view.
  setPlatformDirectoriesForTesting(QString(), QString());
  EXPECT_THROW(run(appMain({})), AppDirectoryError);
  EXPECT_EQ(engine_.rootView(), nullptr);
  EXPECT_EQ(gPreparations, 0);
}

}  // namespace
}  // namespace cdl
