// Two running programs under Xvfb, each in a home of its own as two computers are, signed in to
// one e-mail account's sync space with sync on and both with the test samba share as an SMB
// source: A scans the share, and after B's next sync cycle B lists its films without scanning;
// a film played to 1:00 on A resumes at 1:00 on B.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <memory>

#include "capabilities/sources/source_manager.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_platform.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_home.h"
#include "tests/support/program_session.h"
#include "tests/support/running_program.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/sync_program_window.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kTwoSyncDisplay[] = "CDL_TWO_SYNC_DISPLAY";
constexpr char kTwoSyncSpace[] = "CDL_TWO_SYNC_SPACE";
constexpr char kTwoSyncAccess[] = "CDL_TWO_SYNC_ACCESS";
constexpr char kTwoSyncRefresh[] = "CDL_TWO_SYNC_REFRESH";
// The film played to 1:00 (two and a half minutes long) and a short one beside it.
constexpr char kTwoSyncFilm[] = "Harbour Lights";
constexpr char kTwoSyncOther[] = "Quiet Orchard";
constexpr int kTwoSyncFilmSeconds = 150;

TEST(SpaceSyncTwoPrograms, AScanOnOneIsListedAndResumedOnTheOther) {
  test::runTwoProgramsOverFilms(QStringLiteral("SpaceSyncTwoProgramsInner.*"),
                                QString::fromLatin1(kTwoSyncDisplay), QLatin1String(kTwoSyncFilm),
                                kTwoSyncFilmSeconds, QLatin1String(kTwoSyncOther));
}

// Run in a program's home before its first start: the space session with sync on, and the
// share as an SMB source with its password in the home's keyring; no folder of it is scanned.
TEST(SpaceSyncTwoProgramsSeed, SignsInAndAddsTheShare) {
  const QString space = qEnvironmentVariable(kTwoSyncSpace);
  if (space.isEmpty()) GTEST_SKIP() << "seeds a program's home only";
  test::selectTestServers();
  test::seedSpaceSession(space, qEnvironmentVariable(kTwoSyncAccess),
                         qEnvironmentVariable(kTwoSyncRefresh));
  SourceManager sources;
  test::run(sources.load());
  test::run(
      sources.save(test::loopbackSambaConfig(), QString::fromLatin1(test::SambaServer::kPassword)));
  test::run(sources.dispose());
}

TEST(SpaceSyncTwoProgramsInner, AScanOnOneIsListedAndResumedOnTheOther) {
  const QString display = qEnvironmentVariable(kTwoSyncDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::selectTestServers();
  test::ProgramPlatform platform;
  ASSERT_TRUE(platform.start()) << platform.error().toStdString();
  // Each program reads what the other wrote from the space's change feed.
  platform->setPublishWrites(true);
  const QString space = platform->addSpace();
  const QString account = platform->addAccount("viewer@example.test", "harbour-7");
  platform->account(account)->space = space;

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::ProgramHome homeA(QStringLiteral("a")), homeB(QStringLiteral("b"));
  for (auto [home, name] : {std::pair{&homeA, "A"}, std::pair{&homeB, "B"}}) {
    ASSERT_TRUE(home->start(bus.accessibilityBusAddress())) << home->error().toStdString();
    test::FakePlatform::Session& session = platform->issue(space, true);
    session.client = QString::fromLatin1(name);
    QProcessEnvironment env = home->processEnvironment();
    env.insert(kTwoSyncSpace, space);
    env.insert(kTwoSyncAccess, session.access);
    env.insert(kTwoSyncRefresh, session.refresh);
    const test::InnerTestRun seeded =
        test::runInnerTests(QStringLiteral("SpaceSyncTwoProgramsSeed.*"), env, 120000);
    ASSERT_TRUE(seeded.passedOne()) << seeded.log.toStdString();
  }
  auto pulls = [&](const char* client) {
    return platform->count("GET", "/v1/data/changes", QString::fromLatin1(client));
  };

  // A registers the share with the space in its first cycle.
  test::SyncProgramWindow a(QStringLiteral("A"), display, bus, homeA);
  std::string started = a.start();
  ASSERT_TRUE(started.empty()) << started;
  QString shared;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto sources = platform->registeredSources(space);
        if (sources.size() == 1) shared = sources.keys().first();
        const Json document = platform->configDocument(space, "source:" + shared);
        return !a.running() || (!shared.isEmpty() && document.is_object() &&
                                document.value("values", Json()).contains("connection"));
      },
      180000))
      << "the share was not shared: " << platform->registeredSources(space).size() << " sources\n"
      << a.log();
  ASSERT_TRUE(a.running()) << a.log();

  // B, started after, finds the same share in the space and binds its own source to it.
  test::SyncProgramWindow b(QStringLiteral("B"), display, bus, homeB);
  started = b.start();
  ASSERT_TRUE(started.empty()) << started;
  auto bBinding = [&] { return test::boundSharedSource(b, QStringLiteral("nas")); };
  ASSERT_TRUE(test::waitUntil([&] { return !b.running() || !bBinding().isEmpty(); }, 180000))
      << b.log();
  EXPECT_EQ(bBinding(), shared);
  EXPECT_EQ(platform->registeredSources(space).size(), 1) << "B shared the share again";

  // A scans the share as a person adds it: a folder of the source, its whole scope.
  ASSERT_TRUE(a.click({.role = "page tab", .name = "Sources"})) << a.treeText() << a.log();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Add a folder to NAS"}))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Scan this scope"}, 120000))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Save"})) << a.treeText() << a.log();
  // Its next cycle uploads the two films to the space's catalogue.
  const QStringList titles{QString::fromLatin1(kTwoSyncFilm), QString::fromLatin1(kTwoSyncOther)};
  auto catalogued = [&] { return test::cataloguedTitles(*platform, space, titles); };
  ASSERT_TRUE(test::waitUntil([&] { return !a.running() || catalogued() == 2; }, 240000))
      << "catalogued " << catalogued() << "\n"
      << a.treeText() << a.log();
  const int pullsBefore = pulls("B");

  // B lists both films after its next cycle, with no scan of its own: every library entry it
  // has comes from the space.
  const std::string listed =
      test::listsWithoutScanning(b, titles, QStringLiteral("space-sync-two-b-home"));
  ASSERT_TRUE(listed.empty()) << listed;
  EXPECT_LE(pulls("B") - pullsBefore, 2) << "B listed the films only after a later cycle";

  // A plays the film to 1:00 and closes it there; B resumes it at 1:00.
  const std::string resumed =
      test::playedOnOneResumesOnTheOther(*platform, space, a, b, QString::fromLatin1(kTwoSyncFilm),
                                         QStringLiteral("space-sync-two-b-resumed"));
  EXPECT_TRUE(resumed.empty()) << resumed;
  EXPECT_TRUE(platform->routeFailures().isEmpty())
      << platform->routeFailures().join('\n').toStdString();
}

}  // namespace
}  // namespace cdl
