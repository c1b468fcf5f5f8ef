// The running program under Xvfb, in a space whose device profile publishes a Connector's samba
// share and WebDAV folder behind a real v2ray relay node on loopback: both offered sources are
// added from the sources page with their sealed passwords opened by the space key, their folders
// list, a poster of the share reaches the artwork cache byte for byte, and the two-minute clip
// plays and seeks over the relay with the player's "Remote" badge on; the connection details in
// Settings then show the node with its measured latency, the relay server and both services'
// ports. The services' host names resolve nowhere, so every byte went through the relay.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>
#include <memory>

#include "data/configuration/configuration_database.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "features/settings/appearance_settings_store.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_platform.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_home.h"
#include "tests/support/program_session.h"
#include "tests/support/running_program.h"
#include "tests/support/samba_server.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/test_support.h"
#include "tests/support/v2ray_relay.h"
#include "tests/support/webdav_server.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kRelayE2eDisplay[] = "CDL_RELAY_E2E_DISPLAY";
constexpr char kRelayE2eDavPort[] = "CDL_RELAY_E2E_DAV_PORT";
constexpr char kRelayE2eMedia[] = "CDL_RELAY_E2E_MEDIA";
constexpr char kRelayE2eSpace[] = "CDL_RELAY_E2E_SPACE";
constexpr char kRelayE2eAccess[] = "CDL_RELAY_E2E_ACCESS";
constexpr char kRelayE2eRefresh[] = "CDL_RELAY_E2E_REFRESH";
constexpr char kRelayE2eKey[] = "CDL_RELAY_E2E_KEY";
constexpr char kRelayE2eLanguage[] = "CDL_RELAY_E2E_LANGUAGE";
// The share's film (two minutes, played and sought) and the WebDAV folder's.
constexpr char kRelayE2eFilm[] = "Harbour Lights";
constexpr char kRelayE2eOther[] = "Quiet Orchard";
constexpr char kRelayE2eShare[] = "Home share";
constexpr char kRelayE2eFolder[] = "Home files";
constexpr char kRelayE2eConnector[] = "Study Connector";
constexpr char kRelayE2eClock[] = "2:00";

// A poster of random pixels: a PNG that does not compress, so that it spans many relay reads.
QByteArray relayE2ePoster() {
  QImage image(360, 540, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, QRandomGenerator::global()->generate() | 0xFF000000u);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST(ConnectorSourcesRunningProgram, OfferedSharesAreAddedListedReadAndPlayedOverTheRelay) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason(), test::SambaServer::unavailableReason(),
        test::WebDavServer::unavailableReason(), test::V2rayRelay::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  test::SambaServer samba;
  ASSERT_TRUE(samba.start()) << samba.error().toStdString();
  test::WebDavServer dav;
  ASSERT_TRUE(dav.start()) << dav.error().toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-relay-media");
  QByteArray made;
  const QString film = QString::fromLatin1(kRelayE2eFilm) + " (2020)";
  ASSERT_TRUE(test::makeClip(media.filePath(film + ".mkv"), 120, &made)) << made.toStdString();
  const QString other = QString::fromLatin1(kRelayE2eOther) + " (2018).mkv";
  ASSERT_TRUE(test::makeClip(media.filePath(other), 10, &made)) << made.toStdString();
  const QByteArray poster = relayE2ePoster();
  {
    QFile file(media.filePath("poster.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(poster);
  }
  const QString films = samba.sharePath() + QStringLiteral("/Films/");
  ASSERT_TRUE(QDir().mkpath(films));
  ASSERT_TRUE(QFile::copy(media.filePath(film + ".mkv"), films + film + ".mkv"));
  ASSERT_TRUE(QFile::copy(media.filePath("poster.png"), films + film + "-poster.png"));
  QFile otherClip(media.filePath(other));
  ASSERT_TRUE(otherClip.open(QIODevice::ReadOnly));
  dav.putFile("basic/Films/" + other, otherClip.readAll());
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("ConnectorSourcesRunningProgramInner.*"),
      QString::fromLatin1(kRelayE2eDisplay),
      {{QString::fromLatin1(kRelayE2eDavPort), QString::number(dav.port())},
       {QString::fromLatin1(kRelayE2eMedia), media.path()}},
      840000);
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// Run in the program's home before it starts: the space session with sync on, and the space key
// in the home's keyring, as a device that joined the space holds them.
TEST(ConnectorSourcesRunningProgramSeed, SignsInWithTheSpaceKey) {
  const QString space = qEnvironmentVariable(kRelayE2eSpace);
  if (space.isEmpty()) GTEST_SKIP() << "seeds a program's home only";
  test::selectTestServers();
  test::seedSpaceSession(space, qEnvironmentVariable(kRelayE2eAccess),
                         qEnvironmentVariable(kRelayE2eRefresh));
  sql::Database db = test::run(ConfigurationDatabase::open());
  SyncSpaceIdentity identity(db, nullptr);
  test::run(identity._saveSpaceKey(
      space, SpaceKey::fromJson(Json::parse(qEnvironmentVariable(kRelayE2eKey).toStdString()))));
  db.close();
}

// Run in the program's home between two starts: the language it shows next.
TEST(ConnectorSourcesRunningProgramLanguage, ChoosesTheLanguage) {
  const QString language = qEnvironmentVariable(kRelayE2eLanguage);
  if (language.isEmpty()) GTEST_SKIP() << "seeds a program's home only";
  test::selectTestServers();
  SqliteAppearanceStore store(test::run(ConfigurationDatabase::open()));
  store.saveAppearance(QStringLiteral("language"), language);
}

// A catalogue entry of the Connector with its password sealed under the space key for the
// service's uid, and the profile's service that routes it.
struct RelayE2eService {
  Json entry;
  Json service;
};
RelayE2eService relayE2eService(const SpaceKey& key, const QString& space, const char* type,
                                const char* name, Json application, const char* user,
                                const char* password, int remotePort) {
  const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const std::string serviceId = "service_" + uid.toStdString();
  const Json descriptor = {
      {"schemaVersion", 1},
      {"kind", type},
      {"application", std::move(application)},
      {"connection",
       {{"username", user},
        {"secret", SpaceCrypto::sealSecret(key, QString::fromLatin1(password), space, uid)}}}};
  RelayE2eService out;
  out.entry = {{"serviceId", serviceId},
               {"connectorId", "conn_study"},
               {"name", name},
               {"type", type},
               {"status", "enabled"},
               {"connectorName", kRelayE2eConnector},
               {"sourceDescriptor", descriptor}};
  out.service = {{"serviceId", serviceId},
                 {"remotePort", remotePort},
                 {"connectorId", "conn_study"},
                 {"connectorName", kRelayE2eConnector},
                 {"name", name},
                 {"type", type}};
  return out;
}

// The program on the display in its home, driven through X input and its accessibility tree.
class RelayE2eProgram {
 public:
  RelayE2eProgram(QString display, const test::AccessibilityBus& bus, const test::ProgramHome& home)
      : display_(std::move(display)), bus_(bus), app_(display_) {
    app_.useAccessibility(bus);
    app_.useHome(home);
  }
  std::string start() {
    if (!app_.start()) return "the program did not start\n" + app_.log();
    tree_ = std::make_unique<test::ProgramTree>(bus_, app_.processId());
    if (tree_->isNull()) return "no accessible application\n" + log();
    return {};
  }
  bool running() const { return app_.running(); }
  std::string log() const { return app_.log(); }
  std::string treeText() const { return tree_ ? tree_->text() : std::string(); }
  const test::Accessible& player() const { return player_.tree; }
  quint64 playerWindow() const { return player_.window; }

  test::Accessible waitFor(const test::AccessibleQuery& query, int timeoutMs = 60000) {
    return tree_->waitFor(query, timeoutMs, [&] { return !running(); });
  }
  // The shown page's scroll bar moved to its end (1) or its start (0).
  bool scrollTo(double fraction) {
    const test::Accessible bar = waitFor({.role = "scroll bar"});
    return !bar.isNull() && bar.setCurrentValue(bar.maximumValue() * fraction);
  }
  bool click(const test::AccessibleQuery& query, int timeoutMs = 60000) {
    // The sources page rebuilds its offered rows when the catalogue refreshes, which replaces
    // the control found: it is looked up again until one holds still long enough to be clicked.
    QDeadlineTimer deadline(timeoutMs);
    do {
      const test::Accessible target =
          waitFor(query, int(std::max<qint64>(deadline.remainingTime(), 1)));
      if (target.isNull()) return false;
      test::xdotool(display_, {"windowactivate", "--sync", QString::number(app_.window())});
      if (test::clickAccessibleWhenStill(display_, target, 5000)) return true;
    } while (!deadline.hasExpired() && running());
    return false;
  }
  void shot(const QString& name) {
    test::saveProgramShot(test::grabProgramWindow(app_.window()), name);
  }

  // The film's tile on Home plays it: a tile of a film begun at once, another through its detail
  // page's Play (or Continue watching). Empty once the player window shows its clock, else why.
  std::string play(const QString& title, const QString& homeTab = QStringLiteral("Home"),
                   const QStringList& playLabels = {QStringLiteral("Play"),
                                                    QStringLiteral("Continue watching")}) {
    if (!click({.role = "page tab", .name = homeTab})) return "no Home tab\n" + treeText();
    const test::Accessible tile =
        waitFor({.role = "push button", .name = title, .nameContains = true}, 180000);
    if (tile.isNull()) return "no tile of " + title.toStdString() + "\n" + treeText() + log();
    const QList<quint64> before = test::xWindowsNamed(display_, "Cinderlux");
    if (!test::clickAccessibleWhenStill(display_, tile)) return "the tile was not clicked";
    test::Accessible button;
    bool window = false;
    test::waitUntil(
        [&] {
          window = test::xWindowsNamed(display_, "Cinderlux").size() > before.size();
          if (window) return true;
          for (const QString& name : playLabels) {
            button = tree_->find({.role = "push button", .name = name});
            if (!button.isNull() && button.extents().isValid()) return true;
          }
          return !running();
        },
        60000);
    if (!window) {
      if (button.isNull()) return "no Play\n" + treeText() + log();
      if (!test::clickAccessibleWhenStill(display_, button)) return "Play was not clicked";
    }
    const std::string opened = test::awaitPlayerWindow(
        display_, bus_, before, QString::fromLatin1(kRelayE2eClock), [&] { return running(); },
        player_);
    return opened.empty() ? opened : opened + "\n" + log();
  }
  std::string jumpTo(const QString& time, int target) {
    const std::string jumped =
        test::jumpPlayerTo(display_, player_, time, target, QString::fromLatin1(kRelayE2eClock),
                           [&] { return running(); });
    return jumped.empty() ? jumped : jumped + "\n" + log();
  }
  bool closePlayer() { return test::closePlayerWindow(display_, player_); }

  // The player's Remote badge where the controls show it (the pointer over the picture brings
  // them up); null when it does not show within the time.
  test::Accessible remoteBadge(const QString& label) {
    test::Accessible badge;
    int step = 0;
    test::waitUntil(
        [&] {
          // The pointer moves each time: the controls come up on motion, not on a resting pointer.
          const QString at = QString::number(200 + 40 * (++step % 2));
          test::xdotool(display_, {"windowactivate", "--sync", QString::number(player_.window)});
          test::xdotool(display_,
                        {"mousemove", "--window", QString::number(player_.window), at, at});
          badge = test::findAccessible(player_.tree, {.name = label});
          return (!badge.isNull() && badge.has(test::AccessibleState::visible)) || !running();
        },
        60000);
    return badge.isNull() || !badge.has(test::AccessibleState::visible) ? test::Accessible()
                                                                        : badge;
  }

 private:
  QString display_;
  const test::AccessibilityBus& bus_;
  test::RunningProgram app_;
  std::unique_ptr<test::ProgramTree> tree_;
  test::ProgramPlayerWindow player_;
};

// The offered source's row on the sources page opens its form filled in from the Connector, with
// the password opened; "Sign in and connect" tests it over the relay and leads to the folder
// picker, whose root lists `folder`, which is chosen and added to Home.
std::string relayE2eAdd(RelayE2eProgram& app, const QString& name, const QString& folder,
                        const QString& shotName) {
  if (!app.click({.role = "page tab", .name = "Sources"}))
    return "no Sources tab\n" + app.treeText();
  if (app.waitFor({.name = name}, 120000).isNull())
    return "no offered " + name.toStdString() + "\n" + app.treeText() + app.log();
  app.shot(shotName + "-offered");
  if (!app.click({.name = name})) return "the offered row was not clicked";
  // Nothing is typed: the Connector's password, sealed under the space key, is opened for the
  // save and never shown, so only a sign-in with it lists the folders below.
  const test::Accessible password =
      app.waitFor({.role = "password text", .name = QStringLiteral("Password")});
  if (password.isNull()) return "no password field\n" + app.treeText();
  app.shot(shotName + "-form");
  if (!app.click({.role = "push button", .name = "Sign in and connect"}))
    return "no Sign in and connect on the form\n" + app.treeText();
  // The picker lists the folders at the source's root, read over the relay.
  if (app.waitFor({.name = folder}, 120000).isNull())
    return folder.toStdString() + " is not listed\n" + app.treeText() + app.log();
  app.shot(shotName + "-folders");
  // The folder is chosen, and its scan starts once it is added to Home.
  if (!app.click({.role = "push button", .name = folder}))
    return "the folder was not chosen\n" + app.treeText();
  const test::AccessibleQuery add{.role = "push button", .name = "Add and show on Home"};
  test::Accessible adding;
  test::waitUntil(
      [&] {
        adding = app.waitFor(add, 1000);
        return (!adding.isNull() && adding.has(test::AccessibleState::enabled)) || !app.running();
      },
      60000);
  if (adding.isNull() || !adding.has(test::AccessibleState::enabled))
    return "Add and show on Home stayed off\n" + app.treeText() + app.log();
  app.shot(shotName + "-chosen");
  if (!app.click(add)) return "Add and show on Home was not clicked";
  if (!test::waitUntil([&] { return app.waitFor(add, 1000).isNull(); }, 60000))
    return "the folder picker stayed open\n" + app.treeText() + app.log();
  return {};
}

// The connection details in one language: the way there (Settings → Sharing & Sync → Connectors
// and remote access → Connection details and diagnostics) and the texts the view shows.
struct RelayE2eDetailsTexts {
  QString settings;
  QString sharing;
  QString connections;
  QString diagnostics;
  QString details;
  QString testNodes;
  QString milliseconds;
  QString follows;
  QString port;
  QString view;  // the details view's accessible name
};

// What the profile published: the node's name and address, and each service's row title with
// its port.
struct RelayE2eDetailsWanted {
  QString node;
  QString server;
  QList<QPair<QString, int>> services;
};

// Opens the details through X input, tests the nodes, and checks the node with a measured
// latency, the relay server and the services' ports. Empty when all show, else what is wrong.
std::string relayE2eDetails(RelayE2eProgram& app, const RelayE2eDetailsTexts& t,
                            const RelayE2eDetailsWanted& wanted, const QString& shotName) {
  if (!app.click({.role = "page tab", .name = t.settings}))
    return "no Settings tab\n" + app.treeText();
  // Each entry is clicked until the next page shows: a list rebuilt under the pointer (a sync
  // state arriving) retires the row that was aimed at.
  const QList<test::AccessibleQuery> steps{{.role = "push button", .name = t.sharing},
                                           {.role = "push button", .name = t.connections},
                                           {.role = "push button", .name = t.diagnostics},
                                           {.name = t.view}};
  for (qsizetype i = 0; i + 1 < steps.size(); ++i) {
    const bool opened = test::waitUntil(
        [&] {
          if (!app.waitFor(steps[i + 1], 2000).isNull() || !app.running()) return true;
          app.click(steps[i], 5000);
          return false;
        },
        120000);
    if (!opened || !app.running())
      return "no way past " + steps[i].name.toStdString() + "\n" + app.treeText() + app.log();
  }
  const test::Accessible view = app.waitFor(steps.back());
  if (view.isNull()) return "no connection details view\n" + app.treeText();
  // Loaded once the collapsed details row shows; it opens the server and service rows.
  if (!app.click({.role = "push button", .name = t.details}, 120000))
    return "no " + t.details.toStdString() + " row\n" + app.treeText() + app.log();
  // Test nodes sits below the window's edge.
  if (!app.scrollTo(1)) return "no scroll bar\n" + app.treeText();
  if (!app.click({.role = "push button", .name = t.testNodes}))
    return "no " + t.testNodes.toStdString() + "\n" + app.treeText() + app.log();
  // The node's row reads "<name> · <n> ms · <followed>" once the test measured it.
  const QRegularExpression measured(QStringLiteral("^%1 · (\\d+)%2 · %3$")
                                        .arg(QRegularExpression::escape(wanted.node),
                                             QRegularExpression::escape(t.milliseconds),
                                             QRegularExpression::escape(t.follows)));
  QString nodeText;
  const bool tested = test::waitUntil(
      [&] {
        const test::Accessible node = test::findAccessible(
            view, {.role = "label", .name = wanted.node + " · ", .nameContains = true});
        nodeText = node.isNull() ? QString() : node.name();
        return measured.match(nodeText).hasMatch() || !app.running();
      },
      60000);
  if (!tested || !measured.match(nodeText).hasMatch())
    return "the node row reads \"" + nodeText.toStdString() + "\"\n" +
           test::accessibleTreeText(view, 400, false);
  if (test::findAccessible(view, {.role = "label", .name = wanted.server}).isNull())
    return "no server " + wanted.server.toStdString() + "\n" +
           test::accessibleTreeText(view, 400, false);
  for (const auto& [title, port] : wanted.services) {
    const test::Accessible row = test::findAccessible(view, {.name = title});
    const QString portText = t.port + QString::number(port);
    if (row.isNull() || test::findAccessible(row, {.role = "label", .name = portText}).isNull())
      return "no row " + title.toStdString() + " with " + portText.toStdString() + "\n" +
             test::accessibleTreeText(view, 400, false);
  }
  app.scrollTo(0);
  app.shot(shotName);
  return {};
}

// The files below `root` whose bytes are `wanted`.
QStringList relayE2eCopies(const QString& root, const QByteArray& wanted) {
  QStringList found;
  QDirIterator files(root, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (QFileInfo(path).size() != wanted.size()) continue;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.readAll() == wanted) found << path;
  }
  return found;
}

TEST(ConnectorSourcesRunningProgramInner, OfferedSharesAreAddedListedReadAndPlayedOverTheRelay) {
  const QString display = qEnvironmentVariable(kRelayE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::selectTestServers();
  test::ProgramPlatform platform;
  ASSERT_TRUE(platform.start()) << platform.error().toStdString();
  // The relay node, with a certificate of the CA the program trusts; its tunnel library finds
  // that CA in OpenSSL's default file.
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  test::V2rayRelay relay;
  ASSERT_TRUE(relay.start(platform.ca(), uuid)) << relay.error().toStdString();
  QTemporaryDir trust = test::makeTempDir();
  {
    QFile bundle(trust.filePath("ca-bundle.pem"));
    ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
    for (const QString& part :
         {QStringLiteral("/etc/ssl/certs/ca-certificates.crt"), platform.ca().caFile()}) {
      QFile file(part);
      if (file.open(QIODevice::ReadOnly)) bundle.write(file.readAll() + "\n");
    }
    qputenv("SSL_CERT_FILE", bundle.fileName().toUtf8());
  }

  const QString space = platform->addSpace();
  const SpaceKey key = SpaceKey::generate();
  platform->spaceKeys(space).keyId = key.kid;
  const int davPort = qEnvironmentVariable(kRelayE2eDavPort).toInt();
  const RelayE2eService share = relayE2eService(
      key, space, "smb", kRelayE2eShare, {{"scheme", "smb"}, {"basePath", "/media"}},
      test::SambaServer::kUser, test::SambaServer::kPassword, 445);
  const RelayE2eService folder = relayE2eService(
      key, space, "webdav", kRelayE2eFolder, {{"scheme", "http"}, {"basePath", "/basic"}},
      test::WebDavServer::kUser, test::WebDavServer::kPassword, davPort);
  const Json ready = {"relay"};
  platform->setProfileExtra(
      space, {{"nodes",
               {{{"nodeId", "relay"},
                 {"name", "Loopback relay"},
                 {"status", "enabled"},
                 {"sortOrder", 1},
                 {"host", "127.0.0.1"},
                 {"port", relay.tlsPort()},
                 {"tlsServerName", "localhost"}}}},
              {"services", {share.service, folder.service}},
              {"serviceStatus",
               {{{"serviceId", share.service["serviceId"]}, {"readyNodeIds", ready}},
                {{"serviceId", folder.service["serviceId"]}, {"readyNodeIds", ready}}}},
              {"credential", {{"type", "vless"}, {"uuid", toStd(uuid)}}}});
  platform->setSourceCatalog(space, {share.entry, folder.entry});

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::ProgramHome home(QStringLiteral("relay"));
  ASSERT_TRUE(home.start(bus.accessibilityBusAddress())) << home.error().toStdString();
  {
    const test::FakePlatform::Session& session = platform->issue(space, true);
    QProcessEnvironment env = home.processEnvironment();
    env.insert(kRelayE2eSpace, space);
    env.insert(kRelayE2eAccess, session.access);
    env.insert(kRelayE2eRefresh, session.refresh);
    env.insert(kRelayE2eKey, fromStd(key.toJson().dump()));
    const test::InnerTestRun seeded =
        test::runInnerTests(QStringLiteral("ConnectorSourcesRunningProgramSeed.*"), env, 120000);
    ASSERT_TRUE(seeded.passedOne()) << seeded.log.toStdString();
  }

  auto program = std::make_unique<RelayE2eProgram>(display, bus, home);
  RelayE2eProgram& app = *program;
  const std::string started = app.start();
  ASSERT_TRUE(started.empty()) << started;

  // Both offered sources are added from the sources page; their folders list over the relay.
  std::string done = relayE2eAdd(app, QString::fromLatin1(kRelayE2eShare), QStringLiteral("Films"),
                                 QStringLiteral("relay-e2e-smb"));
  ASSERT_TRUE(done.empty()) << done;
  done = relayE2eAdd(app, QString::fromLatin1(kRelayE2eFolder), QStringLiteral("Films"),
                     QStringLiteral("relay-e2e-webdav"));
  ASSERT_TRUE(done.empty()) << done;
  ASSERT_TRUE(app.click({.role = "page tab", .name = "Sources"})) << app.treeText();
  app.shot(QStringLiteral("relay-e2e-sources"));

  // Both scans list their film on Home.
  ASSERT_TRUE(app.click({.role = "page tab", .name = "Home"})) << app.treeText();
  for (const char* title : {kRelayE2eFilm, kRelayE2eOther})
    ASSERT_FALSE(
        app.waitFor(
               {.role = "push button", .name = QString::fromLatin1(title), .nameContains = true},
               240000)
            .isNull())
        << title << " is not listed\n"
        << app.treeText() << app.log();
  app.shot(QStringLiteral("relay-e2e-home"));

  // The share's poster was read through the relay into the artwork cache, byte for byte.
  const QString mediaDir = qEnvironmentVariable(kRelayE2eMedia);
  QFile posterFile(mediaDir + "/poster.png");
  ASSERT_TRUE(posterFile.open(QIODevice::ReadOnly));
  const QByteArray poster = posterFile.readAll();
  QStringList copies;
  const bool cached = test::waitUntil(
      [&] {
        copies = relayE2eCopies(home.path(), poster);
        return !copies.isEmpty() || !app.running();
      },
      120000);
  EXPECT_TRUE(cached && !copies.isEmpty()) << "no byte-exact copy of the poster\n" << app.log();

  // The two-minute clip plays over the relay with the Remote badge, and seeks.
  done = app.play(QString::fromLatin1(kRelayE2eFilm));
  ASSERT_TRUE(done.empty()) << done;
  const test::Accessible badge = app.remoteBadge(QStringLiteral("Remote"));
  ASSERT_FALSE(badge.isNull()) << test::accessibleTreeText(app.player(), 800, false);
  EXPECT_EQ(badge.description(),
            QStringLiteral("Streaming through remote access. Uses server traffic."));
  test::saveProgramShot(test::grabProgramWindow(app.playerWindow()),
                        QStringLiteral("relay-e2e-remote-badge"));
  done = app.jumpTo(QStringLiteral("1:30"), 90);
  ASSERT_TRUE(done.empty()) << done;
  // It plays on from there.
  int now = -1;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        now = test::playerClockSeconds(app.player(), QString::fromLatin1(kRelayE2eClock));
        return now >= 93;
      },
      60000))
      << "the clock read " << now << " s";
  test::saveProgramShot(test::grabProgramWindow(app.playerWindow()),
                        QStringLiteral("relay-e2e-playing"));
  ASSERT_TRUE(app.closePlayer()) << app.log();

  // The connection details show the node with its measured latency, the server and both ports.
  const QString connector = QString::fromLatin1(kRelayE2eConnector) + QStringLiteral(" · ");
  const RelayE2eDetailsWanted wanted{
      QStringLiteral("Loopback relay"),
      QStringLiteral("127.0.0.1:") + QString::number(relay.tlsPort()),
      {{connector + QString::fromLatin1(kRelayE2eShare), 445},
       {connector + QString::fromLatin1(kRelayE2eFolder), davPort}}};
  done = relayE2eDetails(
      app,
      {QStringLiteral("Settings"), QStringLiteral("Sharing & Sync"),
       QStringLiteral("Connectors and remote access"),
       QStringLiteral("Connection details and diagnostics"), QStringLiteral("Connection details"),
       QStringLiteral("Test nodes"), QStringLiteral(" ms"),
       QStringLiteral("Chosen automatically by your Connector"), QStringLiteral("Port "),
       QStringLiteral("Connector connection details")},
      wanted, QStringLiteral("relay-e2e-details"));
  EXPECT_TRUE(done.empty()) << done;
  program.reset();

  // In Traditional Chinese: the two connections on the sources page, the clip with its badge.
  {
    QProcessEnvironment env = home.processEnvironment();
    env.insert(kRelayE2eLanguage, QStringLiteral("zh-Hant"));
    const test::InnerTestRun seeded = test::runInnerTests(
        QStringLiteral("ConnectorSourcesRunningProgramLanguage.*"), env, 120000);
    ASSERT_TRUE(seeded.passedOne()) << seeded.log.toStdString();
  }
  program = std::make_unique<RelayE2eProgram>(display, bus, home);
  const std::string restarted = program->start();
  ASSERT_TRUE(restarted.empty()) << restarted;
  ASSERT_TRUE(program->click({.role = "page tab", .name = QStringLiteral("媒體來源")}))
      << program->treeText();
  for (const char* name : {kRelayE2eShare, kRelayE2eFolder})
    ASSERT_FALSE(program->waitFor({.name = QString::fromLatin1(name)}).isNull())
        << name << "\n"
        << program->treeText();
  program->shot(QStringLiteral("relay-e2e-sources-zh-Hant"));
  done = program->play(QString::fromLatin1(kRelayE2eFilm), QStringLiteral("首頁"),
                       {QStringLiteral("播放"), QStringLiteral("繼續觀看")});
  ASSERT_TRUE(done.empty()) << done;
  const test::Accessible chineseBadge = program->remoteBadge(QStringLiteral("遠端"));
  ASSERT_FALSE(chineseBadge.isNull()) << test::accessibleTreeText(program->player(), 800, false);
  EXPECT_EQ(chineseBadge.description(), QStringLiteral("經遠端存取中轉，會消耗伺服器流量"));
  test::saveProgramShot(test::grabProgramWindow(program->playerWindow()),
                        QStringLiteral("relay-e2e-remote-badge-zh-Hant"));
  EXPECT_TRUE(program->closePlayer()) << program->log();
  done =
      relayE2eDetails(*program,
                      {QStringLiteral("設定"), QStringLiteral("共享與同步"),
                       QStringLiteral("Connector 與遠端存取"), QStringLiteral("連線詳細資料與診斷"),
                       QStringLiteral("連線詳細資料"), QStringLiteral("測試節點"),
                       QStringLiteral(" 毫秒"), QStringLiteral("由你的 Connector 自動選擇"),
                       QStringLiteral("連接埠 "), QStringLiteral("Connector 連線詳細資料")},
                      wanted, QStringLiteral("relay-e2e-details-zh-Hant"));
  EXPECT_TRUE(done.empty()) << done;
  EXPECT_TRUE(platform->routeFailures().isEmpty())
      << platform->routeFailures().join('\n').toStdString();
}

}  // namespace
}  // namespace cdl
