// The running program's accessibility tree, read through AT-SPI on a display of the test's own:
// the Settings destination is found there, clicked through X input, and the Settings page's
// title appears in the tree.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/own_display_run.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

// Two tests work as a pair: the outer one checks that the needed programs are there and runs the
// inner one on a display of its own, and the inner one drives the real program on it. The
// environment variable named here carries the display from one to the other; without it the inner
// test skips, so an ordinary run of all tests does not touch the user's screen.
constexpr char kA11yE2eDisplay[] = "CDL_A11Y_E2E_DISPLAY";

TEST(AccessibilityRunningProgram, SettingsDestinationOpensTheSettingsPage) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why : {test::XvfbDisplay::unavailableReason(),
                             test::WindowManager::unavailableReason(),
                             test::AccessibilityBus::unavailableReason()}) {
    // GTEST_SKIP returns from the test, so the first reason found ends it before a display is
    // started.
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("AccessibilityRunningProgramInner.*"), QString::fromLatin1(kA11yE2eDisplay),
      {});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  // A skipped test also leaves the exit code at 0, so the log must show that one test really
  // passed.
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

TEST(AccessibilityRunningProgramInner, SettingsDestinationOpensTheSettingsPage) {
  const QString display = qEnvironmentVariable(kA11yE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::AccessibilityBus bus(display);
  // The bus comes up before the program, which is handed it and is then looked up on it by process
  // id.
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::RunningProgram program(display);
  program.useAccessibility(bus);
  ASSERT_TRUE(program.start()) << program.log();

  const test::Accessible app = test::accessibleApplication(bus, program.processId());
  ASSERT_FALSE(app.isNull()) << "no application of process " << program.processId()
                             << " on the AT-SPI bus\n"
                             << program.log();
  // Both carry the name "Settings", so the role tells them apart: the destination is a check box,
  // the page's title a label.
  const test::AccessibleQuery destination{.role = "check box", .name = "Settings"};
  const test::AccessibleQuery title{.role = "label", .name = "Settings"};
  const test::Accessible settings = test::waitForAccessible(app, destination);
  ASSERT_FALSE(settings.isNull()) << test::accessibleTreeText(app);
  // The page is not shown yet: its title appearing below is the click's doing.
  ASSERT_TRUE(test::findAccessible(app, title).isNull()) << test::accessibleTreeText(app);
  EXPECT_FALSE(settings.has(test::AccessibleState::checked)) << settings.describe().toStdString();

  ASSERT_TRUE(test::clickAccessible(display, settings)) << settings.describe().toStdString();
  const test::Accessible heading = test::waitForAccessible(app, title);
  ASSERT_FALSE(heading.isNull()) << test::accessibleTreeText(app) << program.log();
  EXPECT_TRUE(heading.has(test::AccessibleState::visible));
  EXPECT_TRUE(heading.extents().isValid()) << heading.describe().toStdString();
  // Polled, since the checked state may follow the title; the same object read unchecked before
  // the click.
  EXPECT_TRUE(test::waitUntil([&] { return settings.has(test::AccessibleState::checked); }))
      << settings.describe().toStdString();
}

}  // namespace
}  // namespace cdl
