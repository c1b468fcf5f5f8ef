// Two running programs under Xvfb, each in a home of its own, reach one sync space through the
// sharing screens alone: A creates the space and shows its recovery key, links an e-mail account
// it registers on the way, adds the test samba share through the source form and scans it; B,
// with no source of its own, joins from a new device with the code A approves into A's watch
// group after both show the same safety code; B then gets the shared source and lists A's films
// without scanning, and a film played to 1:00 on A resumes at 1:00 on B.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <algorithm>
#include <vector>

#include "data/sources/config/source_kind.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_platform.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_home.h"
#include "tests/support/running_program.h"
#include "tests/support/samba_server.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/sync_program_window.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kScreensDisplay[] = "CDL_SYNC_SCREENS_DISPLAY";
constexpr char kScreensSeed[] = "CDL_SYNC_SCREENS_SEED";
constexpr char kScreensFilm[] = "Lantern Bay";
constexpr char kScreensOther[] = "Copper Field";
constexpr char kScreensEmail[] = "owner@example.test";
constexpr char kScreensPassword[] = "lantern-bay-2020";

TEST(SpaceSyncScreens, ASpaceMadeAndJoinedOnTheScreensSharesFilmsAndProgress) {
  test::runTwoProgramsOverFilms(QStringLiteral("SpaceSyncScreensInner.*"),
                                QString::fromLatin1(kScreensDisplay), QLatin1String(kScreensFilm),
                                150, QLatin1String(kScreensOther));
}

// Run in a program's home before its first start: the home talks to the test's servers. It has
// no source and no space yet.
TEST(SpaceSyncScreensSeed, SelectsTheTestServers) {
  if (qEnvironmentVariable(kScreensSeed).isEmpty()) GTEST_SKIP() << "seeds a program's home only";
  test::selectTestServers();
}

// What follows "Safety code " in a name, up to the end of its line.
QString safetyCodeIn(const QString& text) {
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("Safety code ([^\\n]+)")).match(text);
  return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

// The button `name` inside the dialog `title` that lies over the program's window, or null.
test::Accessible dialogButton(test::SyncProgramWindow& program, const QString& title,
                              const QString& name) {
  for (const test::Accessible& dialog :
       test::findAccessibles(program.tree().root(), {.role = "filler", .name = title})) {
    const test::Accessible button =
        test::findAccessible(dialog, {.role = "push button", .name = name});
    if (!button.isNull()) return button;
  }
  return {};
}

// The share as a person adds it on the sources page: "Add media source", Type SMB, the address,
// user and password, the share's name under Advanced, and the name it is listed by ("NAS").
std::string addShare(test::SyncProgramWindow& program) {
  auto failed = [&](const char* step) {
    return std::string(step) + "\n" + program.treeText() + program.log();
  };
  if (!program.click({.role = "page tab", .name = "Sources"})) return failed("no Sources tab");
  if (!program.click({.role = "push button", .name = "Add media source"}))
    return failed("no Add media source");
  // The types open in a popup menu, which the accessibility tree does not list: the keys
  // walk down its entries, in the program's order of the kinds, to SMB. A menu that did not
  // open (the click swallowed by a redraw) is opened again.
  const std::vector<SourceKind> kinds = source_kind::available();
  const auto smb = std::find(kinds.begin(), kinds.end(), SourceKind::smb);
  if (smb == kinds.end()) return failed("SMB is not offered");
  const QStringList toSmb = QStringList(int(smb - kinds.begin()) + 1, QStringLiteral("Down")) +
                            QStringList{QStringLiteral("Return")};
  const test::AccessibleQuery address{.role = "text", .name = "Address"};
  for (int attempt = 0; attempt < 3 && program.tree().find(address).isNull(); ++attempt) {
    if (!program.click({.role = "push button", .name = "Type"})) return failed("no Type");
    if (!test::pressKeys(program.display(), toSmb)) return failed("no keys");
    program.waitFor(address, 15000);
  }
  if (program.tree().find(address).isNull()) return failed("SMB was not chosen");
  if (!program.type({.role = "text", .name = "Address"}, QStringLiteral("127.0.0.1")))
    return failed("no Address");
  if (!program.type({.role = "text", .name = "Username"},
                    QString::fromLatin1(test::SambaServer::kUser)))
    return failed("no Username");
  if (!program.type({.role = "password text", .name = "Password"},
                    QString::fromLatin1(test::SambaServer::kPassword)))
    return failed("no Password");
  if (!program.click({.name = "Advanced"})) return failed("no Advanced");
  if (!program.type({.role = "text", .name = "Path (optional)"}, QStringLiteral("media")))
    return failed("no Path");
  if (!program.type({.role = "text", .name = "Name (optional)"}, QStringLiteral("NAS")))
    return failed("no Name");
  // The form's own action, "Add" (or "Add and show on Home" where the page asks for it), once
  // the form is complete; saved, the page lists the connection with its next step.
  test::Accessible add;
  test::waitUntil(
      [&] {
        for (const char* label : {"Add", "Add and show on Home"}) {
          add = program.tree().find({.role = "push button", .name = QString::fromLatin1(label)});
          if (!add.isNull() && add.has(test::AccessibleState::enabled)) return true;
        }
        return !program.running();
      },
      30000);
  if (add.isNull() || !add.has(test::AccessibleState::enabled) ||
      !program.click({.role = "push button", .name = add.name()}))
    return failed("the form cannot be added");
  if (program.waitFor({.role = "push button", .name = "Add a folder to NAS"}, 120000).isNull())
    return failed("the connection was not added");
  return {};
}

// The settings' sharing page, and "Enable space sync" with its confirmation: the setup page.
std::string openSetup(test::SyncProgramWindow& program) {
  if (!program.click({.role = "page tab", .name = "Settings"}))
    return "no Settings tab\n" + program.treeText() + program.log();
  if (!program.click({.name = "Sharing & Sync"}))
    return "no Sharing & Sync\n" + program.treeText() + program.log();
  if (!program.click({.role = "push button", .name = "Enable space sync"}))
    return "no Enable space sync\n" + program.treeText() + program.log();
  // The confirmation holds a button of the page's name: the one inside it. A click while the
  // dialog still comes in can go astray: it is made again until the setup page shows.
  const test::AccessibleQuery create{.role = "push button", .name = "Create a sync space"};
  for (int attempt = 0; attempt < 3 && program.running(); ++attempt) {
    test::Accessible confirm;
    test::waitUntil(
        [&] {
          confirm = dialogButton(program, QStringLiteral("Enable space sync"),
                                 QStringLiteral("Enable space sync"));
          return !confirm.isNull() || !program.tree().find(create).isNull() || !program.running();
        },
        30000);
    if (confirm.isNull()) break;
    // Not raised: the main window would cover its dialog.
    test::clickAccessibleWhenStill(qEnvironmentVariable(kScreensDisplay), confirm);
    if (!program.waitFor(create, 20000).isNull()) break;
  }
  if (program.waitFor(create, 60000).isNull())
    return "no setup page\n" + program.treeText() + program.log();
  return {};
}

TEST(SpaceSyncScreensInner, ASpaceMadeAndJoinedOnTheScreensSharesFilmsAndProgress) {
  const QString display = qEnvironmentVariable(kScreensDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::selectTestServers();
  test::ProgramPlatform platform;
  ASSERT_TRUE(platform.start()) << platform.error().toStdString();
  platform->setPublishWrites(true);

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::ProgramHome homeA(QStringLiteral("a")), homeB(QStringLiteral("b"));
  for (test::ProgramHome* home : {&homeA, &homeB}) {
    ASSERT_TRUE(home->start(bus.accessibilityBusAddress())) << home->error().toStdString();
    QProcessEnvironment env = home->processEnvironment();
    env.insert(kScreensSeed, QStringLiteral("1"));
    const test::InnerTestRun seeded =
        test::runInnerTests(QStringLiteral("SpaceSyncScreensSeed.*"), env, 120000);
    ASSERT_TRUE(seeded.passedOne()) << seeded.log.toStdString();
  }

  // A creates the space and shows its recovery key.
  test::SyncProgramWindow a(QStringLiteral("A"), display, bus, homeA);
  std::string done = a.start();
  ASSERT_TRUE(done.empty()) << done;
  done = openSetup(a);
  ASSERT_TRUE(done.empty()) << done;
  ASSERT_TRUE(a.click({.role = "push button", .name = "Create a sync space"}));
  ASSERT_FALSE(a.waitFor({.role = "push button", .name = "I have saved the key"}, 120000).isNull())
      << a.treeText() << a.log();
  QString key;
  for (const test::Accessible& shown :
       test::findAccessibles(a.tree().root(), {.name = "Recovery key"}))
    if (shown.text().trimmed().size() > 20) key = shown.text().trimmed();
  EXPECT_FALSE(key.isEmpty()) << "no recovery key is shown\n" << a.treeText();
  test::saveProgramShot(test::grabProgramWindow(a.window()),
                        QStringLiteral("space-sync-screens-a-recovery-key"));
  QString space;
  for (const test::FakePlatform::Session& session : platform->sessions())
    if (session.space) space = session.subject;
  ASSERT_FALSE(space.isEmpty()) << "A holds no space session";
  ASSERT_TRUE(test::clickAccessibleWhenStill(
      display, a.waitFor({.role = "push button", .name = "I have saved the key"}, 10000)));

  // A links an e-mail account from its account section, registering it from the sign-in page.
  ASSERT_TRUE(a.clickFor({.role = "push button", .name = "Account and recovery"},
                         {.role = "push button", .name = "Link an email account"}))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.clickFor({.role = "push button", .name = "Link an email account"},
                         {.role = "push button", .name = "Register platform account"}))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.clickFor({.role = "push button", .name = "Register platform account"},
                         {.role = "push button", .name = "Send verification code"}))
      << a.treeText() << a.log();
  const QString email = QString::fromLatin1(kScreensEmail);
  const QString password = QString::fromLatin1(kScreensPassword);
  ASSERT_TRUE(a.type({.role = "text", .name = "Account email"}, email)) << a.treeText();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Send verification code"}));
  ASSERT_TRUE(test::waitUntil(
      [&] { return !a.running() || platform->registrationCode(email).has_value(); }, 60000))
      << "no code was sent\n"
      << a.treeText() << a.log();
  ASSERT_TRUE(a.type({.role = "text", .name = "Verification code"},
                     platform->registrationCode(email).value_or(QString())))
      << a.treeText();
  ASSERT_TRUE(
      a.type({.role = "password text", .name = "Password (at least 12 characters)"}, password))
      << a.treeText();
  ASSERT_TRUE(a.type({.role = "password text", .name = "Confirm password"}, password))
      << a.treeText();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Create account"}));
  // Back on the sign-in page with the address filled in.
  ASSERT_TRUE(a.type({.role = "password text", .name = "Password"}, password)) << a.treeText();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Sign in"}));
  ASSERT_FALSE(a.waitFor({.name = "Email account linked"}, 120000).isNull())
      << a.treeText() << a.log();
  EXPECT_EQ(platform->count("POST", "/v1/spaces/accounts/link"), 1);
  test::saveProgramShot(test::grabProgramWindow(a.window()),
                        QStringLiteral("space-sync-screens-a-linked"));

  // A adds the share as a source, which shares it with the space, and scans a folder of it.
  done = addShare(a);
  ASSERT_TRUE(done.empty()) << done;
  QString shared;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto sources = platform->registeredSources(space);
        if (sources.size() == 1) shared = sources.keys().first();
        return !a.running() || !shared.isEmpty();
      },
      180000))
      << "the share was not shared\n"
      << a.log();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Add a folder to NAS"}))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Scan this scope"}, 120000))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Save"})) << a.treeText() << a.log();
  const QStringList titles{QString::fromLatin1(kScreensFilm), QString::fromLatin1(kScreensOther)};
  auto catalogued = [&] { return test::cataloguedTitles(*platform, space, titles); };
  ASSERT_TRUE(test::waitUntil([&] { return !a.running() || catalogued() == 2; }, 240000))
      << "catalogued " << catalogued() << "\n"
      << a.treeText() << a.log();

  // B joins from a new device: its code shows on its join page.
  test::SyncProgramWindow b(QStringLiteral("B"), display, bus, homeB);
  done = b.start();
  ASSERT_TRUE(done.empty()) << done;
  done = openSetup(b);
  ASSERT_TRUE(done.empty()) << done;
  ASSERT_TRUE(b.click({.role = "push button", .name = "Join from a new device"}));
  const QRegularExpression shownCode(QStringLiteral("^[0-9A-Z]{5} [0-9A-Z]{5}$"));
  QString code;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (const test::Accessible& shown :
             test::findAccessibles(b.tree().root(), {.role = "label"}))
          if (shownCode.match(shown.name()).hasMatch()) code = shown.name();
        return !b.running() || !code.isEmpty();
      },
      60000))
      << "no pairing code on B\n"
      << b.treeText() << b.log();
  ASSERT_FALSE(code.isEmpty()) << b.log();
  test::saveProgramShot(test::grabProgramWindow(b.window()),
                        QStringLiteral("space-sync-screens-b-join"));

  // A connects the device by that code; both show one safety code before A approves.
  ASSERT_TRUE(a.click({.role = "page tab", .name = "Settings"})) << a.treeText();
  // Settings shows the page it was left on: back from there to the sharing page's home.
  const test::AccessibleQuery devices{.role = "push button", .name = "Devices and pairing"};
  const test::AccessibleQuery sharing{.name = "Sharing & Sync"};
  const test::AccessibleQuery back{.role = "push button", .name = "Back"};
  for (int step = 0; step < 4 && a.tree().find(devices).isNull(); ++step) {
    test::waitUntil(
        [&] {
          return !a.tree().find(devices).isNull() || !a.tree().find(back).isNull() ||
                 !a.tree().find(sharing).isNull() || !a.running();
        },
        60000);
    if (!a.tree().find(devices).isNull()) break;
    // A sub-page goes back; the settings list itself has no Back and opens the entry.
    ASSERT_TRUE(a.tree().find(back).isNull() ? a.click(sharing) : a.click(back)) << a.treeText();
  }
  ASSERT_TRUE(a.clickFor(devices, {.name = "Connect a device"})) << a.treeText() << a.log();
  ASSERT_TRUE(a.clickFor({.name = "Connect a device"}, {.role = "text", .name = "Pairing code"}))
      << a.treeText() << a.log();
  ASSERT_TRUE(a.type({.role = "text", .name = "Pairing code"}, code)) << a.treeText();
  ASSERT_TRUE(a.click({.role = "push button", .name = "Connect a device"})) << a.treeText();
  const test::Accessible details = a.waitFor({.name = "Safety code ", .nameContains = true}, 60000);
  ASSERT_FALSE(details.isNull()) << a.treeText() << a.log();
  const QString safetyA = safetyCodeIn(details.name());
  const test::Accessible safetyShownB =
      b.waitFor({.role = "label", .name = "Safety code ", .nameContains = true}, 60000);
  ASSERT_FALSE(safetyShownB.isNull()) << b.treeText() << b.log();
  const QString safetyB = safetyCodeIn(safetyShownB.name());
  EXPECT_FALSE(safetyA.isEmpty());
  ASSERT_EQ(safetyA, safetyB) << "A shows " << details.name().toStdString();
  const QImage approving = test::grabProgramWindow(a.window());
  test::saveProgramShot(approving, QStringLiteral("space-sync-screens-a-approve"));
  // The windows lie on the same place: B's is shown above A's for its picture (once it has
  // drawn itself there), then A's again.
  b.raise();
  QImage safetyShot;
  test::waitUntil(
      [&] {
        safetyShot = test::grabProgramWindow(b.window());
        return safetyShot != approving;
      },
      10000);
  test::saveProgramShot(safetyShot, QStringLiteral("space-sync-screens-b-safety-code"));
  a.raise();
  // B is to watch with A: in A's group, "Default watch group", the choice after the dialog's
  // "Watch independently (new group)". The choices open in a popup, which the tree does not
  // list: a key moves to the next one. The box is named by its current choice. With a group
  // chosen, no new group is named.
  ASSERT_TRUE(a.click({.role = "combo box", .name = "Watch independently (new group)"}))
      << a.treeText();
  ASSERT_TRUE(test::pressKeys(display, {QStringLiteral("Down"), QStringLiteral("Return")}));
  ASSERT_TRUE(test::waitUntil(
      [&] { return a.tree().find({.role = "text", .name = "Group name"}).isNull(); }, 30000))
      << "still naming a new group\n"
      << a.treeText();
  // The dialog's button, not the page's of the same name.
  const test::Accessible connect =
      dialogButton(a, QStringLiteral("Connect a device"), QStringLiteral("Connect a device"));
  ASSERT_FALSE(connect.isNull()) << a.treeText();
  ASSERT_TRUE(test::clickAccessibleWhenStill(display, connect));

  // B joins, turns sync on, binds its source to the shared one and lists both films with no
  // scan of its own: every library entry it has comes from the space.
  // B had no source of its own: the shared one is set up there with its password.
  ASSERT_TRUE(test::waitUntil(
      [&] { return !b.running() || !test::sourceBoundTo(b, shared).isEmpty(); }, 180000))
      << b.treeText() << b.log();
  EXPECT_EQ(platform->registeredSources(space).size(), 1) << "B shared the share again";
  done = test::listsWithoutScanning(b, titles, QStringLiteral("space-sync-screens-b-home"));
  ASSERT_TRUE(done.empty()) << done;

  // A plays the film to 1:00; B resumes it there.
  const std::string resumed =
      test::playedOnOneResumesOnTheOther(*platform, space, a, b, QString::fromLatin1(kScreensFilm),
                                         QStringLiteral("space-sync-screens-b-resumed"));
  EXPECT_TRUE(resumed.empty()) << resumed;
  EXPECT_TRUE(platform->routeFailures().isEmpty())
      << platform->routeFailures().join('\n').toStdString();
}

}  // namespace
}  // namespace cdl
