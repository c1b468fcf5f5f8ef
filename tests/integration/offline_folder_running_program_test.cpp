// The running program in a network namespace without network, on a display of the test's own,
// driven through X input and read through its accessibility tree: a local folder of 2 000 files
// added from Sources "+" in as many steps as from Home (the destination, "+", the folder, the one
// action) is scanned at once, its row says that it waits for the network to identify all 2 000,
// and once a TMDB server answers on loopback the queue goes on by itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/loopback_port.h"
#include "tests/support/own_display_run.h"
#include "tests/support/private_lan.h"
#include "tests/support/program_session.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kOfflineE2eNamespace[] = "CDL_OFFLINE_E2E_NETNS";
constexpr char kOfflineE2eDisplay[] = "CDL_OFFLINE_E2E_DISPLAY";
constexpr char kOfflineE2eMedia[] = "CDL_OFFLINE_E2E_MEDIA";
constexpr int kOfflineE2eFiles = 2000;

TEST(OfflineFolderRunningProgram, AFolderFromSourcesWaitsForTheNetworkThenGoesOnByItself) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  if (qEnvironmentVariable(kOfflineE2eNamespace).isEmpty()) {
    // The same test again, alone in a network namespace that has only its loopback.
    QByteArray out;
    const int exit =
        test::runTestInNamespace({"-n"}, "ip link set lo up", kOfflineE2eNamespace, &out);
    EXPECT_EQ(exit, 0) << out.toStdString();
    return;
  }
  QTemporaryDir media(test::makeTempDir().path() + "-offline-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  for (int i = 1; i <= kOfflineE2eFiles; ++i) {
    QFile file(media.path() +
               QStringLiteral("/Films/Film %1 (2001).mkv").arg(i, 4, 10, QChar('0')));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not really a film");
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("OfflineFolderRunningProgramInner.*"), QString::fromLatin1(kOfflineE2eDisplay),
      {{QString::fromLatin1(kOfflineE2eMedia), media.path() + "/Films"}}, 240000);
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// A control by its name, not a text that carries the same name.
test::Accessible offlineE2eControl(const test::Accessible& app, const QString& name,
                                   int timeoutMs = 60000) {
  test::Accessible found;
  test::waitUntil(
      [&] {
        for (const test::Accessible& a : test::findAccessibles(app, {.name = name}))
          if (a.role() != QLatin1String("label")) {
            found = a;
            return true;
          }
        return false;
      },
      timeoutMs);
  return found;
}

TEST(OfflineFolderRunningProgramInner, AddsScansWaitsAndResumes) {
  const QString display = qEnvironmentVariable(kOfflineE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString folder = qEnvironmentVariable(kOfflineE2eMedia);
  test::TestCa ca;
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  // TMDB's address is known from the start; nothing answers there until the network "returns".
  const int port = test::freeLoopbackPort();
  qputenv("CDL_TEST_TMDB_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(port).toUtf8());
  qputenv("CDL_TEST_EXTRA_CA_FILE", ca.caFile().toUtf8());
  qputenv("CDL_TEST_NETWORK_PROBE_MS", "2000");
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::ProgramSession program(display, bus);
  const std::string started = program.start();
  ASSERT_TRUE(started.empty()) << started;
  const test::Accessible app = program.tree();
  auto tree = [&] { return program.treeText(1500) + program.log(); };

  // Step 1: the Sources destination. Step 2: "+".
  const test::Accessible sources = offlineE2eControl(app, QStringLiteral("Sources"));
  ASSERT_FALSE(sources.isNull()) << tree();
  ASSERT_TRUE(test::clickAccessible(display, sources));
  const test::Accessible add = offlineE2eControl(app, QStringLiteral("Add connection"));
  ASSERT_FALSE(add.isNull()) << tree();
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, add));
  // Step 3: the form asks for the folder at once; its path is typed where the dialog's focus is.
  const test::Accessible dialog =
      test::waitForAccessible(app, {.role = "dialog", .name = QString()}, 30000);
  ASSERT_FALSE(dialog.isNull()) << tree();
  ASSERT_TRUE(test::waitUntil([&] {
    return !test::findAccessible(dialog, {.role = "text"}).isNull();
  })) << tree();
  ASSERT_TRUE(test::pressKeys(display, {"ctrl+a"}));
  ASSERT_TRUE(test::typeText(display, folder));
  ASSERT_TRUE(test::pressKeys(display, {"Return"}));
  ASSERT_FALSE(test::waitForAccessible(app, {.name = folder, .nameContains = true}, 30000).isNull())
      << "the form does not show the folder\n"
      << tree();
  // Step 4: the form's one action saves the connection, adds the folder to Home and scans it.
  const test::Accessible save = offlineE2eControl(app, QStringLiteral("Add and show on Home"));
  ASSERT_FALSE(save.isNull()) << tree();
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, save));
  test::saveProgramShot(test::grabProgramWindow(program.window()), "offline-folder-added");

  // Within a minute the folder's row says it waits for the network, for all of its files.
  const QString waiting =
      QStringLiteral("Waiting for the network to identify %1").arg(kOfflineE2eFiles);
  const auto status = [&] {
    return test::findAccessible(app, {.name = waiting, .nameContains = true});
  };
  const auto expandAndFind = [&] {
    if (!status().isNull()) return true;
    // The connection's group shows its file source once opened.
    const test::Accessible group =
        test::findAccessible(app, {.name = folder, .nameContains = true});
    if (!group.isNull() && group.role() != QLatin1String("label"))
      test::clickAccessible(display, group);
    return !status().isNull();
  };
  ASSERT_TRUE(test::waitUntil(expandAndFind, 60000)) << tree();
  test::saveProgramShot(test::grabProgramWindow(program.window()), "offline-folder-waiting");

  // The network returns: a TMDB server on loopback. The queue goes on without anyone asking.
  test::FakeHttpsServer tmdb(ca);
  ASSERT_TRUE(tmdb.listen(quint16(port)));
  tmdb.setHandler(test::fakeTmdbAnswer);
  // It asks TMDB again and counts its way through the folder: "Scraping n/2000" with n > 0.
  static const QRegularExpression scraping(
      QStringLiteral("Scraping (\\d+)/%1").arg(kOfflineE2eFiles));
  const auto scraped = [&] {
    for (const test::Accessible& a :
         test::findAccessibles(app, {.name = QStringLiteral("Scraping"), .nameContains = true}))
      if (const auto m = scraping.match(a.name()); m.hasMatch()) return m.captured(1).toInt();
    return 0;
  };
  ASSERT_TRUE(test::waitUntil([&] { return status().isNull() && scraped() > 0; }, 60000))
      << tmdb.requests().size() << " requests\n"
      << tree();
  EXPECT_FALSE(tmdb.requests().isEmpty());
  test::saveProgramShot(test::grabProgramWindow(program.window()), "offline-folder-resumed");
}

}  // namespace
}  // namespace cdl
