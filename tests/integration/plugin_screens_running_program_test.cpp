// A new user sets up an external MCP service and a write grant in the running program: Settings
// → External capabilities → "Set up external capability" with the address and token of
// server-everything behind nginx → "Connect and detect" → "Save", and the new row reads
// "Available" with its tool count; Built-in capabilities → SMB → "Write new files" on for the
// share the test added.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "capabilities/sources/source_manager.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/own_display_run.h"
#include "tests/support/running_program.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

// An outer test checks that the tools are there, then runs the inner test on a display of its own
// and judges it by the error text, exit code and log that come back. This variable links the two:
// the inner test reads its display from it and skips when it is empty. Inside, the order matters:
// the share is saved and the bus and keyring are ready before the program starts. From then on
// each step looks up a node in the accessibility tree, stops the test if it is null, and acts on
// it.
constexpr char kPluginE2eDisplay[] = "CDL_PLUGIN_E2E_DISPLAY";

// The first control of that role family and name, looked up afresh (the pages rebuild).
test::Accessible pluginE2eControl(const test::Accessible& app, const QString& name,
                                  const QStringList& roles) {
  // Stays null when the wait ends without a match, since the wait's own result is dropped; callers
  // have to check isNull() before they use the node.
  test::Accessible found;
  test::waitUntil([&] {
    for (const test::Accessible& node : test::findAccessibles(app, {.name = name})) {
      // Roles match by substring, so "button" also takes a "push button" and "text" a "password
      // text". The order of the nodes decides, not the order of the roles: the first node that
      // fits any role wins.
      for (const QString& role : roles)
        if (node.role().contains(role)) {
          found = node;
          return true;
        }
    }
    return false;
  });
  return found;
}

TEST(PluginScreensRunningProgram, ANewUserAddsAServiceAndAWriteGrant) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  // An empty reason means the tool can be used; the first one with text skips the test and becomes
  // its message.
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason(), test::McpEverythingServer::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("PluginScreensRunningProgramInner.*"), QString::fromLatin1(kPluginE2eDisplay),
      {});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  // The exit code alone is not enough: an inner test that skips itself also exits with 0, but
  // GoogleTest then counts 0 passed tests and this text is absent.
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

TEST(PluginScreensRunningProgramInner, ANewUserAddsAServiceAndAWriteGrant) {
  const QString display = qEnvironmentVariable(kPluginE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::McpEverythingServer everything;
  ASSERT_TRUE(everything.start()) << everything.error().toStdString();
  ASSERT_TRUE(everything.startFront()) << everything.error().toStdString();
  QUrl root = everything.frontUrl();
  root.setPath(QString());

  // The share the program finds at start (its grant needs no connection).
  {
    SourceManagerOptions options;
    options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    SourceManager sources(options);
    test::run(sources.load());
    test::run(sources.save(test::loopbackSambaConfig(), QString()));
    // The manager is disposed of and leaves scope before the program starts, so the two do not
    // work on the stored sources at the same time.
    test::run(sources.dispose());
  }

  // Declared before the program, so that it is destroyed after it: locals go in reverse order, and
  // the program ends while its bus still exists.
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  const QString keyring = test::unlockSessionKeyring(bus);
  ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
  test::RunningProgram program(display);
  program.useAccessibility(bus);
  ASSERT_TRUE(program.start()) << program.log();
  // Found by process id, so another application on the same bus is not taken for it; all later
  // searches start from this node.
  const test::Accessible app = test::accessibleApplication(bus, program.processId());
  ASSERT_FALSE(app.isNull()) << program.log();

  const test::Accessible settings =
      test::waitForAccessible(app, {.role = "page tab", .name = "Settings"});
  ASSERT_FALSE(settings.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, settings));
  // The "Ask" group lies below the fold of the settings list: scrolled to its end first.
  const test::Accessible bar = test::waitForAccessible(app, {.role = "scroll bar"});
  ASSERT_FALSE(bar.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(bar.setCurrentValue(bar.maximumValue()));
  const test::Accessible external = pluginE2eControl(app, "External capabilities", {"button"});
  ASSERT_FALSE(external.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, external));

  const test::Accessible setUp =
      pluginE2eControl(app, "Set up external capability", {"button"});
  ASSERT_FALSE(setUp.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, setUp));
  const test::Accessible address = pluginE2eControl(app, "Service address", {"text", "entry"});
  ASSERT_FALSE(address.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, address));
  // The typing call gets a display and no field, so the text goes to whatever has the focus; the
  // click on the field has to come first.
  ASSERT_TRUE(test::typeText(display, root.toString()));
  const test::Accessible token = pluginE2eControl(app, "Access token", {"text", "entry"});
  ASSERT_FALSE(token.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, token));
  ASSERT_TRUE(test::typeText(display, QString::fromLatin1(test::McpEverythingServer::kToken)));
  const test::Accessible connect = pluginE2eControl(app, "Connect and detect", {"button"});
  ASSERT_FALSE(connect.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, connect));
  const test::Accessible save = pluginE2eControl(app, "Save", {"button"});
  ASSERT_FALSE(save.isNull()) << test::accessibleTreeText(app) << program.log();
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, save));

  // Back on the list: the new row with "Available" and its tool count.
  QString row;
  // Matches "12 tools" within a longer text, but not "12 toolsets" or the singular "1 tool".
  const QRegularExpression toolCount(QStringLiteral("\\b[0-9]+ tools\\b"));
  const bool listed = test::waitUntil([&] {
    // Reset on each pass, so both texts must be present in the same look at the tree. They may sit
    // on different nodes, and the count may be in a name or a description.
    bool available = false, counted = false;
    for (const test::Accessible& node : test::findAccessibles(app, {})) {
      if (node.name() == QLatin1String("Available")) available = true;
      if (toolCount.match(node.name()).hasMatch() || toolCount.match(node.description()).hasMatch()) {
        counted = true;
        row = node.name();
      }
    }
    return available && counted;
  });
  // Not fatal, so the grant part below still runs and reports when the row is missing.
  EXPECT_TRUE(listed) << row.toStdString() << "\n" << test::accessibleTreeText(app);
  // Read once and used again for the last screenshot; with no window found only the pictures are
  // left out, and the checks go on.
  const QList<quint64> windows = test::xWindowsNamed(display, QStringLiteral("Cinderlux"));
  if (!windows.isEmpty())
    test::saveProgramShot(test::grabProgramWindow(windows.front()),
                          QStringLiteral("plugin-screens-running-program-external-en"));

  // Built-in capabilities → SMB → "Write new files" on.
  const test::Accessible back = pluginE2eControl(app, "Back", {"button"});
  ASSERT_FALSE(back.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessible(display, back));
  // Looked up again because the earlier scroll bar node may belong to a page that has since been
  // rebuilt.
  const test::Accessible again = test::waitForAccessible(app, {.role = "scroll bar"});
  ASSERT_FALSE(again.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(again.setCurrentValue(again.maximumValue()));
  const test::Accessible builtIn = pluginE2eControl(app, "Built-in capabilities", {"button"});
  ASSERT_FALSE(builtIn.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, builtIn));
  const test::Accessible smb = pluginE2eControl(app, "SMB", {"button"});
  ASSERT_FALSE(smb.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, smb));
  // Takes the name from the same configuration that was saved before the start, so the label
  // follows the fixture: a share named "Media" would give "Write new files: Media".
  const QString switchName = QStringLiteral("Write new files: ") + test::loopbackSambaConfig().name;
  // This lookup only waits until the detail pane is there, so that its scroll bar can be among
  // those compared next; the node itself is not kept.
  ASSERT_FALSE(pluginE2eControl(app, switchName, {"check", "switch", "toggle"}).isNull())
      << test::accessibleTreeText(app);
  // The detail pane scrolls on its own, right of the list: its bar is the right-most one.
  test::Accessible detailBar;
  // With bars at x 400 and x 1200 the second is kept; on equal x the earlier one stays.
  for (const test::Accessible& node : test::findAccessibles(app, {.role = "scroll bar"}))
    if (detailBar.isNull() || node.extents().x() > detailBar.extents().x()) detailBar = node;
  ASSERT_FALSE(detailBar.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(detailBar.setCurrentValue(detailBar.maximumValue()));
  const test::Accessible grant = pluginE2eControl(app, switchName, {"check", "switch", "toggle"});
  ASSERT_FALSE(grant.isNull()) << test::accessibleTreeText(app);
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, grant));
  // The switch is looked up anew on each pass, so the check still sees the new state if the click
  // makes the page rebuild it.
  EXPECT_TRUE(test::waitUntil([&] {
    return pluginE2eControl(app, switchName, {"check", "switch", "toggle"})
        .has(test::AccessibleState::checked);
  })) << test::accessibleTreeText(app);
  if (!windows.isEmpty())
    test::saveProgramShot(test::grabProgramWindow(windows.front()),
                          QStringLiteral("plugin-screens-running-program-grant-en"));
}

}  // namespace
}  // namespace cdl
