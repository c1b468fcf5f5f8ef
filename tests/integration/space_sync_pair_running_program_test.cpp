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
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason(), test::SambaServer::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  test::SambaServer samba;
  ASSERT_TRUE(samba.start()) << samba.error().toStdString();
  const QString films = samba.sharePath() + QStringLiteral("/Films/");
  ASSERT_TRUE(QDir().mkpath(films));
  QByteArray made;
  ASSERT_TRUE(test::makeClip(films + QLatin1String(kTwoSyncFilm) + " (2020).mkv",
                             kTwoSyncFilmSeconds, &made))
      << made.toStdString();
  ASSERT_TRUE(test::makeClip(films + QLatin1String(kTwoSyncOther) + " (2018).mkv", 20, &made))
      << made.toStdString();
  const test::DisplayTestRun run =
      test::runTestsOnOwnDisplay(QStringLiteral("SpaceSyncTwoProgramsInner.*"),
                                 QString::fromLatin1(kTwoSyncDisplay), {}, 840000);
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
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

// Rows of a query on a program's database, opened read-only; each row's columns joined by "|".
QStringList twoSyncRows(const QString& file, const std::string& sql) {
  QStringList rows;
  if (file.isEmpty() || !QFileInfo::exists(file)) return rows;
  sql::Database db = sql::Database::open(file, sql::OpenMode::ReadOnly);
  db.applyStandardPragmas(10000);
  auto statement = db.prepare(sql);
  while (statement.step()) {
    QStringList columns;
    for (int i = 0; i < statement.columnCount(); ++i) columns << statement.textAt(i);
    rows << columns.join(QLatin1Char('|'));
  }
  return rows;
}

// One of the two programs: started in its home on the display, driven through X input and its
// accessibility tree.
class TwoSyncProgram {
 public:
  TwoSyncProgram(QString name, QString display, const test::AccessibilityBus& bus,
                 const test::ProgramHome& home)
      : name_(std::move(name)),
        display_(std::move(display)),
        bus_(bus),
        home_(home),
        app_(display_) {
    app_.useAccessibility(bus);
    app_.useHome(home);
  }

  std::string start() {
    if (!app_.start()) return name_.toStdString() + " did not start\n" + app_.log();
    tree_ = std::make_unique<test::ProgramTree>(bus_, app_.processId());
    if (tree_->isNull()) return name_.toStdString() + " has no accessible application\n" + log();
    return {};
  }
  bool running() const { return app_.running(); }
  std::string log() const { return name_.toStdString() + " printed:\n" + app_.log(); }
  std::string treeText() const { return tree_ ? tree_->text() : std::string(); }
  test::ProgramTree& tree() { return *tree_; }
  QString configuration() const { return home_.file(QStringLiteral("configuration.sqlite3")); }
  QString library() const { return home_.file(QStringLiteral("library.sqlite3")); }
  const test::Accessible& player() const { return player_.tree; }
  quint64 playerWindow() const { return player_.window; }
  quint64 window() const { return app_.window(); }

  test::Accessible waitFor(const test::AccessibleQuery& query, int timeoutMs) {
    return tree_->waitFor(query, timeoutMs, [&] { return !running(); });
  }
  // Brings the main window to the front: both programs' windows lie on the same place.
  void raise() {
    test::xdotool(display_, {"windowactivate", "--sync", QString::number(app_.window())});
  }
  // Clicks the control once it shows and holds still; false when it never did.
  bool click(const test::AccessibleQuery& query, int timeoutMs = 60000) {
    const test::Accessible target = waitFor(query, timeoutMs);
    if (target.isNull()) return false;
    raise();
    return test::clickAccessibleWhenStill(display_, target);
  }

  // Opens the film from its tile on Home: a tile of continue watching plays at once, one of the
  // library opens the detail page, whose Play or Continue watching plays. Then the player
  // window is found and playing. Empty on success, else why.
  std::string play(const QString& title) {
    if (!click({.role = "page tab", .name = "Home"})) return "no Home tab\n" + treeText() + log();
    const test::Accessible tile =
        waitFor({.role = "push button", .name = title, .nameContains = true}, 120000);
    if (tile.isNull()) return "no tile of " + title.toStdString() + "\n" + treeText() + log();
    // The other program's windows are there too: the player window is the one that is new.
    const QList<quint64> before = test::xWindowsNamed(display_, "Cinderlux");
    auto newWindow = [&]() -> quint64 {
      for (quint64 id : test::xWindowsNamed(display_, "Cinderlux"))
        if (!before.contains(id)) return id;
      return 0;
    };
    raise();
    if (!test::clickAccessibleWhenStill(display_, tile))
      return "the tile was not clicked: " + tile.describe().toStdString();
    test::Accessible button;
    bool window = false;
    test::waitUntil(
        [&] {
          window = newWindow() != 0;
          if (window) return true;
          for (const char* name : {"Continue watching", "Play"}) {
            button = tree_->find({.role = "push button", .name = QString::fromLatin1(name)});
            if (!button.isNull() && button.extents().isValid()) return true;
          }
          return !running();
        },
        60000);
    if (!window) {
      if (button.isNull()) return "no Play\n" + treeText() + log();
      raise();
      if (!test::clickAccessibleWhenStill(display_, button))
        return "Play was not clicked: " + button.describe().toStdString();
    }
    const std::string opened = test::awaitPlayerWindow(
        display_, bus_, before, QStringLiteral("2:30"), [&] { return running(); }, player_);
    return opened.empty() ? opened : opened + "\n" + log();
  }

  // The jump-to-time box seeks there; empty when it landed, else what each try saw.
  std::string jumpTo(const QString& time, int target) {
    const std::string jumped = test::jumpPlayerTo(
        display_, player_, time, target, QStringLiteral("2:30"), [&] { return running(); });
    return jumped.empty() ? jumped : jumped + "\n" + log();
  }

  // Space until the control bar offers Play: paused, so the position holds on a slow machine.
  std::string pause() {
    for (int attempt = 0; attempt < 3 && running(); ++attempt) {
      test::xdotool(display_, {"windowactivate", "--sync", QString::number(player_.window)});
      if (!test::pressKeys(display_, {"space"})) return "no keys";
      if (!test::waitForAccessible(
               player_.tree, {.role = "push button", .name = "Play", .showingOnly = false}, 15000)
               .isNull())
        return {};
    }
    return "not paused\n" + test::accessibleTreeText(player_.tree, 800, false) + log();
  }

  bool closePlayer() { return test::closePlayerWindow(display_, player_); }

 private:
  QString name_;
  QString display_;
  const test::AccessibilityBus& bus_;
  const test::ProgramHome& home_;
  test::RunningProgram app_;
  std::unique_ptr<test::ProgramTree> tree_;
  test::ProgramPlayerWindow player_;
};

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
  TwoSyncProgram a(QStringLiteral("A"), display, bus, homeA);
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
  TwoSyncProgram b(QStringLiteral("B"), display, bus, homeB);
  started = b.start();
  ASSERT_TRUE(started.empty()) << started;
  auto bBinding = [&] {
    for (const test::ProgramSyncRecord& record :
         test::programSyncRecords(b.configuration(), QStringLiteral("source_binding")))
      if (record.id == QLatin1String("nas") && record.data.is_object())
        return fromStd(record.data.value("source_uid", ""));
    return QString();
  };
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
  auto catalogued = [&] {
    int found = 0;
    for (const Json& record : platform->catalogResources(space))
      for (const char* title : {kTwoSyncFilm, kTwoSyncOther})
        if (record.value("itemId", std::string()).find(title) != std::string::npos) ++found;
    return found;
  };
  ASSERT_TRUE(test::waitUntil([&] { return !a.running() || catalogued() == 2; }, 240000))
      << "catalogued " << catalogued() << "\n"
      << a.treeText() << a.log();
  const int pullsBefore = pulls("B");

  // B lists both films after its next cycle, with no scan of its own: every library entry it
  // has comes from the space.
  for (const char* title : {kTwoSyncFilm, kTwoSyncOther}) {
    ASSERT_TRUE(b.click({.role = "page tab", .name = "Home"})) << b.treeText() << b.log();
    const test::Accessible tile = b.waitFor(
        {.role = "push button", .name = QString::fromLatin1(title), .nameContains = true}, 120000);
    ASSERT_FALSE(tile.isNull()) << title << " is not listed on B\n" << b.treeText() << b.log();
  }
  EXPECT_LE(pulls("B") - pullsBefore, 2) << "B listed the films only after a later cycle";
  test::saveProgramShot(test::grabProgramWindow(b.window()),
                        QStringLiteral("space-sync-two-b-home"));
  const QStringList evidence =
      twoSyncRows(b.library(),
                  "SELECT e.file_source_id,e.seen,r.item FROM evidence e "
                  "JOIN resources r ON r.id=e.resource_id ORDER BY r.item");
  ASSERT_EQ(evidence.size(), 2) << evidence.join('\n').toStdString();
  for (const QString& row : evidence)
    EXPECT_TRUE(row.startsWith(QStringLiteral("sync:")) && row.section('|', 1, 1) == "cloud")
        << row.toStdString();

  // A plays the film to 1:00 and closes it there.
  std::string done = a.play(QString::fromLatin1(kTwoSyncFilm));
  ASSERT_TRUE(done.empty()) << done;
  done = a.jumpTo(QStringLiteral("1:00"), 60);
  ASSERT_TRUE(done.empty()) << done;
  done = a.pause();
  ASSERT_TRUE(done.empty()) << done;
  const int pausedAt = test::playerClockSeconds(a.player(), QStringLiteral("2:30"));
  ASSERT_GE(pausedAt, 60);
  ASSERT_TRUE(a.closePlayer()) << a.log();

  // The space holds A's position; B takes it in a cycle and resumes there.
  QString uid;
  for (auto it = platform->catalogResources(space).cbegin();
       it != platform->catalogResources(space).cend(); ++it)
    if (it->value("itemId", std::string()).find(kTwoSyncFilm) != std::string::npos) uid = it.key();
  ASSERT_FALSE(uid.isEmpty());
  auto sharedPosition = [&] {
    const Json current = platform->playbackCurrent(space, uid);
    return current.is_object() ? current.value("positionMs", qint64(-1)) : qint64(-1);
  };
  ASSERT_TRUE(test::waitUntil(
      [&] { return !a.running() || std::abs(sharedPosition() - pausedAt * 1000) < 2000; }, 120000))
      << "the space holds " << sharedPosition() << " ms\n"
      << a.log();
  auto bPosition = [&] {
    const QStringList rows =
        twoSyncRows(b.library(),
                    "SELECT p.position FROM account_progress p JOIN resources r ON "
                    "r.id=p.resource_id WHERE r.name LIKE '" +
                        std::string(kTwoSyncFilm) + "%'");
    return rows.isEmpty() ? qint64(-1) : rows.first().toLongLong();
  };
  ASSERT_TRUE(test::waitUntil(
      [&] { return !b.running() || std::abs(bPosition() - pausedAt * 1000) < 2000; }, 120000))
      << "B holds " << bPosition() << " ms\n"
      << b.log();
  done = b.play(QString::fromLatin1(kTwoSyncFilm));
  ASSERT_TRUE(done.empty()) << done;
  const int resumedAt = test::playerClockSeconds(b.player(), QStringLiteral("2:30"));
  // The clip's colour fills the middle of B's player window: the film plays there.
  const QImage shot = test::grabProgramWindow(b.playerWindow());
  test::saveProgramShot(shot, QStringLiteral("space-sync-two-b-resumed"));
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(
      test::nearColour(shot.pixel(shot.width() / 2, shot.height() / 2), qRgb(0x40, 0x50, 0x60)))
      << QColor(shot.pixel(shot.width() / 2, shot.height() / 2)).name().toStdString();
  EXPECT_GE(resumedAt, pausedAt - 1) << "B began at " << resumedAt << " s";
  EXPECT_LE(resumedAt, pausedAt + 10) << "B began at " << resumedAt << " s";
  EXPECT_TRUE(b.closePlayer()) << b.log();
  EXPECT_TRUE(platform->routeFailures().isEmpty())
      << platform->routeFailures().join('\n').toStdString();
}

}  // namespace
}  // namespace cdl
