// SMB, SFTP and WebDAV sources whose route goes through a real v2ray relay: their clients reach the
// real servers only through the relay core's loopback port, while paths, host keys and requests
// keep the service's own host name (which does not resolve here, so nothing can be dialled
// directly).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <sys/stat.h>

#include "core/async/pool_call.h"
#include "core/capabilities/plugin_exception.h"
#include "data/remote_access/remote_native.h"
#include "data/sources/common/relay_transport.h"
#include "data/sources/common/remote_tcp_route.h"
#include "data/sources/common/remote_transport_texts.h"
#include "data/sources/sftp/sftp_plugin.h"
#include "data/sources/smb/smb_plugin.h"
#include "data/sources/webdav/webdav_plugin.h"
#include "tests/support/gateway_playback.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/samba_server.h"
#include "tests/support/sshd_server.h"
#include "tests/support/test_support.h"
#include "tests/support/v2ray_relay.h"
#include "tests/support/webdav_server.h"

namespace cdl::sources {
namespace {

using test::pluginError;
using test::run;

// Random content makes a repeated, shifted or swapped block visible when a read is compared with
// the original; each byte is the low eight bits of one generated number.
QByteArray randomBytes(int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (char& c : bytes) c = char(QRandomGenerator::global()->generate());
  return bytes;
}

// Creates missing parent folders first; the file is flushed and closed when `f` goes out of scope.
// A failed ASSERT returns from this helper alone: the test is marked as failed but runs on.
void writeRelayFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Turns a listing into strings such as "Films/" and "poster.jpg:6", so one comparison covers
// names, kinds, sizes and order. A file entry must carry a size, since it is dereferenced here.
QStringList entryNames(const BrowseResult& result) {
  QStringList out;
  for (const SourceEntry& e : result.entries)
    out << e.name + (e.isFolder ? QStringLiteral("/") : QStringLiteral(":%1").arg(*e.size));
  return out;
}

// Asks for up to 100 entries, far more than the one or two these tests put in a folder, so a
// single page holds the whole listing.
BrowseRequest folderOf(const QString& instance, const QString& path) {
  BrowseRequest request;
  request.parent = ResourceRef{instance, path};
  request.limit = 100;
  return request;
}

// A relay node on loopback and the process's transport in front of it, for sources at a home whose
// host name ("nas.home.example") resolves nowhere.
class RelaySourceTest : public ::testing::Test {
 protected:
  // The plugins under test are given no transport and find it through setRemoteTransport, so it
  // must be set before one connects. A skip or failed assertion returns earlier, with the
  // transport not set.
  void SetUp() override {
    if (const QString why = test::V2rayRelay::unavailableReason(); !why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    RemoteNative::setLibraryBaseName(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_remote"));
    ASSERT_TRUE(ca.error().isEmpty());
    ASSERT_TRUE(relay.start(ca, uuid)) << relay.error().toStdString();
    setRemoteTransport(transport);
  }
  // Both settings are process-wide and would otherwise carry over into the next test; gtest calls
  // this after a skipped SetUp too.
  void TearDown() override {
    setRemoteTransport(nullptr);
    RemoteNative::setLibraryBaseName({});
  }

  RemoteAccessConfig route(int servicePort) {
    return test::relayRoute(ca, relay, uuid, servicePort);
  }
  // The address keeps the name and port the service goes by, while servicePort enters the route
  // and picks what the relay connects to. The policy allows no further attempts (third value 0),
  // so a connection that fails is reported without a retry.
  SourceConfig source(const QString& id, SourceKind kind, const QString& address, int servicePort) {
    SourceConfig config;
    config.id = id;
    config.kind = kind;
    config.address = address;
    config.requestTimeoutSeconds = 15;
    config.remoteAccess = route(servicePort);
    config.remoteRuntimePolicy = RemoteRuntimePolicy{2000, 30, 0, 100, true};
    return config;
  }
  bool coresEnd() {
    return test::waitUntil([this] { return transport->runningCores() == 0; });
  }

  test::TestCa ca{{QStringLiteral("relay.test")}};
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  test::V2rayRelay relay;
  std::shared_ptr<RelayTransport> transport = std::make_shared<RelayTransport>();
};

TEST_F(RelaySourceTest, AnSmbShareListsReadsAndPlaysOverTheRelay) {
  QString why = test::SambaServer::unavailableReason();
  if (!why.isEmpty()) GTEST_SKIP() << "samba: " << why.toStdString();
  test::SambaServer* samba = test::sharedSambaServer(&why);
  ASSERT_NE(samba, nullptr) << why.toStdString();
  // The Samba server is shared between tests, so a random folder name keeps this one's files
  // apart.
  const QString folder = QStringLiteral("relay-%1").arg(QRandomGenerator::global()->generate());
  const QByteArray poster = randomBytes(200 * 1024 + 3);
  writeRelayFile(samba->sharePath() + "/" + folder + "/poster.jpg", poster);
  QTemporaryDir clipDir;
  const QByteArray clip = test::makeTestClip(clipDir.path());
  ASSERT_FALSE(clip.isEmpty());
  writeRelayFile(samba->sharePath() + "/" + folder + "/Films/clip.mp4", clip);

  SourceConfig config = source("smb-home", SourceKind::smb, "smb://nas.home.example/media", 445);
  config.username = test::SambaServer::kUser;
  const CallContext context = CallContext::forInstance(config.id);
  {
    // As the source manager makes it: listings on a worker, playback on a thread of its own.
    SmbPlugin plugin(config, test::SambaServer::kPassword, true);
    // Paths of the source begin with the share's name, which stands for the folder on disk that
    // sharePath() gives.
    const QString base = "/media/" + folder;
    EXPECT_EQ(entryNames(run(plugin.browse(folderOf(config.id, base), context))),
              (QStringList{"Films/", "poster.jpg:" + QString::number(poster.size())}));
    EXPECT_EQ(transport->runningCores(), 1);
    ASSERT_TRUE(transport->selectedPath(config.id));
    EXPECT_FALSE(transport->selectedPath(config.id)->local);
    const QByteArray read =
        run(plugin.readAttachment(ResourceRef{config.id, base + "/poster.jpg"}, context, 1 << 20));
    EXPECT_TRUE(read == poster) << read.size();

    auto stream =
        run(plugin.resolve(ResolveRequest{{config.id, base + "/Films/clip.mp4"}}, context));
    EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString());
    run(stream->release());
    EXPECT_EQ(transport->runningCores(), 1);  // one lease for the source's threads
    run(plugin.dispose());
  }
  // The lease ends with the source object.
  EXPECT_TRUE(coresEnd());
  EXPECT_EQ(transport->openHolds(config.id), 0);
}

// Goes below the plugin to the route itself. target() maps the service's host and port to the
// relay's loopback port and throws for the other pairs tried; before admit() and after close() it
// throws even for the right pair.
TEST_F(RelaySourceTest, AnSmbRouteAdmitsOnlyTheServersOwnHostAndPort) {
  const SourceConfig config =
      source("smb-home", SourceKind::smb, "smb://nas.home.example/media", 445);
  auto route = std::make_shared<RemoteTcpRoute>(config, "nas.home.example", 445);
  const QString outside = transportText(TransportText::OutsideService);
  // Nothing is admitted before the lease is taken.
  auto early = pluginError([&] { route->target("nas.home.example", 445); });
  EXPECT_EQ(early.code(), "permissionDenied");
  EXPECT_EQ(early.message(), outside);

  const int port = run(route->admit());
  EXPECT_GE(port, 1);
  EXPECT_EQ(route->target("NAS.home.example", 445), port);
  // Each pair is wrong in one respect: another port, port 0, the loopback address in place of the
  // name, or another host of the same home.
  for (const auto& [host, other] :
       std::vector<std::pair<QString, int>>{{"nas.home.example", 139},
                                            {"nas.home.example", 0},
                                            {"127.0.0.1", 445},
                                            {"router.home.example", 445}}) {
    SCOPED_TRACE((host + ":" + QString::number(other)).toStdString());
    const auto refused = pluginError([&] { route->target(host, other); });
    EXPECT_EQ(refused.code(), "permissionDenied");
    EXPECT_EQ(refused.message(), outside);
  }
  // An SMB connection of the source itself is refused the same way when its route is closed.
  route->close();
  EXPECT_EQ(pluginError([&] { route->target("nas.home.example", 445); }).code(),
            "permissionDenied");
  // Closing is final: admit() doesn't take a new lease on a closed route.
  EXPECT_EQ(pluginError([&] { run(route->admit()); }).code(), "permissionDenied");
  EXPECT_TRUE(coresEnd());

  // The closed route is passed in through the options, so the access uses it rather than dialling
  // the address itself. The refusal carries the same text as target(), which shows it comes from
  // the route and not from a failed sign-in with the made-up password.
  SmbAccessOptions closedRoute;
  closedRoute.remote = route;
  SmbAccess access(config, "pw", closedRoute);
  const auto denied =
      pluginError([&] { access.run([](SmbConnection& conn) { return conn.listShares(); }); });
  EXPECT_EQ(denied.code(), "permissionDenied");
  EXPECT_EQ(denied.message(), outside);
}

TEST_F(RelaySourceTest, ARouteThatIsNotReadyConnectsNothing) {
  SourceConfig config = source("smb-home", SourceKind::smb, "smb://nas.home.example/media", 445);
  config.remoteAccess->remoteReady = false;
  SmbPlugin smb(config, "pw", true);
  const auto unavailable = pluginError(
      [&] { run(smb.browse(folderOf(config.id, "/media"), CallContext::forInstance(config.id))); });
  EXPECT_EQ(unavailable.code(), "remoteUnavailable");
  EXPECT_EQ(transport->runningCores(), 0);
  run(smb.dispose());
}

// Metered routes: their managed sessions opened on the fake platform, which the test can expire.
class ManagedRelaySourceTest : public RelaySourceTest {
 protected:
  void SetUp() override {
    RelaySourceTest::SetUp();
    // GTEST_SKIP and ASSERT in the base SetUp return from that function alone, so the outcome is
    // checked before going on with a fixture that may be half built.
    if (IsSkipped() || HasFatalFailure()) return;
    space = fixture.client(QStringLiteral("sync_space"));
    spaceId = fixture.createSpace(*space);
    // `transport` belongs to the base class and outlives `space`; the QPointer turns null when the
    // client is destroyed, where a plain pointer would dangle.
    QPointer<RelaySubscription> client(space.get());
    transport->setManagedSessionOpener([client](RemoteAccessConfig route) {
      ManagedSessionTiming timing;
      timing.pollInterval = std::chrono::milliseconds(1);
      timing.renewInterval = std::chrono::milliseconds(20);
      return RemoteSessionLease::open(client, std::move(route), timing);
    });
    // Sessions "ps_1" on: open once, renewed until the test expires them.
    fixture.platform.fault("POST", kSessions,
                           test::PlatformFault::answer(200, {{"sessionId", "ps_1"},
                                                             {"ready", true},
                                                             {"expiresAt", "2099-01-01T00:00:00Z"},
                                                             {"credential", Json::object()}}));
  }
  // Adds a managed session to the route and allows for a relay that goes away: four attempts 1000
  // ms apart span three seconds, ten times the 300 ms of dropRelayForAWhile().
  SourceConfig metered(const QString& id, SourceKind kind, const QString& address,
                       int servicePort) {
    SourceConfig config = source(id, kind, address, servicePort);
    config.remoteAccess->managedSession =
        QMap<QString, QString>{{"spaceId", spaceId}, {"nodeId", "east"}, {"serviceId", "svc_home"}};
    // Three further attempts a second apart.
    config.remoteRuntimePolicy = RemoteRuntimePolicy{2000, 30, 3, 1000, true};
    return config;
  }
  int renewals() {
    int count = 0;
    for (const auto& request : fixture.platform.log())
      if (request.path == kSessions + "/ps_1") ++count;
    return count;
  }
  // The next renewal answers an expiry already past.
  void expireSession() {
    // The count is taken before the new answer is set up, and two more requests are awaited
    // because one may be logged while its answer is still on the way back.
    const int before = renewals();
    fixture.platform.fault(
        "POST", kSessions + "/ps_1",
        test::PlatformFault::answer(
            200,
            {{"expiresAt", toStd(relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(-1)))}}));
    ASSERT_TRUE(test::waitUntil([&] { return renewals() >= before + 2; }));
  }
  // The relay drops every connection and comes back 300 ms later, on the same ports.
  void dropRelayForAWhile() {
    // The timer needs this thread's event loop, so the test has to be inside run() or waitUntil()
    // for the relay to come back; a call blocking this thread would keep it away.
    relay.stop();
    QTimer::singleShot(300, [this] { resumed = relay.resume(); });
  }
  // Takes the code from either exception type, as a session failure may surface as a
  // RelayApiException or as a PluginException; "none" means the call went through.
  static std::string failureCode(const std::function<void()>& call) {
    try {
      call();
    } catch (const RelayApiException& e) {
      return e.code().toStdString();
    } catch (const PluginException& e) {
      return e.code().toStdString();
    }
    return "none";
  }

  inline static const QByteArray kSessions = "/v1/remote-access/app/playback-sessions";
  test::RelayFixture fixture;
  std::unique_ptr<RelaySubscription> space;
  QString spaceId;
  bool resumed = false;
};

// A dropped relay is met by waiting and trying again, an expired session by giving up. The route
// is admitted once and shared by the connections made here, so its lease lives from admit() to
// route->close().
TEST_F(ManagedRelaySourceTest,
       SmbConnectionsReconnectThroughADroppedRelayAndStopAtAnExpiredSession) {
  QString why = test::SambaServer::unavailableReason();
  if (!why.isEmpty()) GTEST_SKIP() << "samba: " << why.toStdString();
  test::SambaServer* samba = test::sharedSambaServer(&why);
  ASSERT_NE(samba, nullptr) << why.toStdString();
  SourceConfig config = metered("smb-home", SourceKind::smb, "smb://nas.home.example/media", 445);
  config.username = test::SambaServer::kUser;
  auto route = std::make_shared<RemoteTcpRoute>(config, "nas.home.example", 445);
  run(route->admit());
  SmbAccessOptions options;
  options.remote = route;
  // A new connection on a worker thread, as the source's listing and playback threads make them.
  auto listShares = [config, options] {
    auto listing = [config, options] {
      SmbAccess access(config, test::SambaServer::kPassword, options);
      return access.run([](SmbConnection& conn) { return conn.listShares(); });
    };
    // The blocking SMB calls run on a pool thread while run() keeps this thread's event loop
    // turning; made here directly, they would hold back the timer that resumes the relay.
    return run(runOnPool(std::move(listing)));
  };
  EXPECT_FALSE(listShares().isEmpty());

  dropRelayForAWhile();
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(listShares().isEmpty());
  EXPECT_TRUE(resumed);
  // The first attempt fails at about 0 ms and the relay returns at 300 ms, so the next attempt, a
  // pause of 1000 ms later, succeeds. The bound of 900 leaves slack for the timers.
  EXPECT_GE(clock.elapsed(), 900);  // at least one pause of the lease before it came back

  expireSession();
  EXPECT_EQ(failureCode([&] { listShares(); }), "session_expired");
  route->close();
  EXPECT_TRUE(coresEnd());
}

TEST_F(ManagedRelaySourceTest,
       SftpConnectionsReconnectThroughADroppedRelayAndStopAtAnExpiredSession) {
  if (const QString why = test::SshdServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  test::SshdServer sshd;
  ASSERT_TRUE(sshd.start()) << sshd.error().toStdString();
  const QString root = sshd.dataPath() + "/relay";
  writeRelayFile(root + "/poster.jpg", "poster");
  ::chmod(QFile::encodeName(root).constData(), 0777);
  SourceConfig config =
      metered("sftp-home", SourceKind::sftp, "sftp://nas.home.example:2222" + root, sshd.port());
  config.username = test::SshdServer::kUser;
  const CallContext context = CallContext::forInstance(config.id);
  // One store for both objects, so the second checks the server against the key the first one
  // recorded.
  auto keys = std::make_shared<MemorySftpHostKeys>();
  // `first` stays alive through the whole test, so the core and its session remain while `second`
  // comes and goes.
  SftpPlugin first(config, test::SshdServer::kPassword, keys);
  EXPECT_EQ(entryNames(run(first.browse(folderOf(config.id, root), context))),
            QStringList{"poster.jpg:6"});

  // Another object of the source shares the relay core and its session: its connection is tried
  // again while the relay is away.
  dropRelayForAWhile();
  QElapsedTimer clock;
  clock.start();
  {
    SftpPlugin second(config, test::SshdServer::kPassword, keys);
    EXPECT_EQ(entryNames(run(second.browse(folderOf(config.id, root), context))),
              QStringList{"poster.jpg:6"});
    EXPECT_TRUE(resumed);
    EXPECT_GE(clock.elapsed(), 900);
    run(second.dispose());
  }

  // The session expires and the relay drops the first object's connection: its next connection
  // is refused (a call may first meet the connection that died).
  expireSession();
  dropRelayForAWhile();
  ASSERT_TRUE(test::waitUntil([&] { return resumed; }));
  const auto browseFirst = [&] { run(first.browse(folderOf(config.id, root), context)); };
  std::string code = failureCode(browseFirst);
  // One more call and no more: a dead connection may spoil the first, but a second failure with
  // another code fails the test.
  if (code != "session_expired") code = failureCode(browseFirst);
  EXPECT_EQ(code, "session_expired");
  run(first.dispose());
  EXPECT_TRUE(coresEnd());
}

// Same course as the SMB test, then a look at the host key, which SFTP uses to tell one server
// from another and which must not be tied to the relay's loopback port.
TEST_F(RelaySourceTest, AnSftpFolderListsAndReadsOverTheRelayWithTheHostKeyOfTheServersName) {
  if (const QString why = test::SshdServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  test::SshdServer sshd;
  ASSERT_TRUE(sshd.start()) << sshd.error().toStdString();
  const QString root = sshd.dataPath() + "/relay";
  const QByteArray poster = randomBytes(300 * 1024 + 11);
  writeRelayFile(root + "/poster.jpg", poster);
  QTemporaryDir clipDir;
  const QByteArray clip = test::makeTestClip(clipDir.path());
  ASSERT_FALSE(clip.isEmpty());
  writeRelayFile(root + "/Films/clip.mp4", clip);
  ::chmod(QFile::encodeName(root).constData(), 0777);

  SourceConfig config =
      source("sftp-home", SourceKind::sftp, "sftp://nas.home.example:2222" + root, sshd.port());
  config.username = test::SshdServer::kUser;
  const CallContext context = CallContext::forInstance(config.id);
  auto keys = std::make_shared<MemorySftpHostKeys>();
  {
    SftpPlugin plugin(config, test::SshdServer::kPassword, keys);
    EXPECT_EQ(entryNames(run(plugin.browse(folderOf(config.id, root), context))),
              (QStringList{"Films/", "poster.jpg:" + QString::number(poster.size())}));
    const QByteArray read =
        run(plugin.readAttachment(ResourceRef{config.id, root + "/poster.jpg"}, context, 1 << 20));
    EXPECT_TRUE(read == poster) << read.size();
    auto stream =
        run(plugin.resolve(ResolveRequest{{config.id, root + "/Films/clip.mp4"}}, context));
    EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString());
    run(stream->release());
    EXPECT_EQ(transport->runningCores(), 1);
    run(plugin.dispose());
  }
  EXPECT_TRUE(coresEnd());
  // The key is recorded for the server's own name and port, not for the loopback port.
  const QString recorded = run(keys->known(config.id, "nas.home.example:2222"));
  EXPECT_TRUE(recorded.startsWith("SHA256:")) << recorded.toStdString();
  // Listing, reading and streaming left a single entry, so no connection recorded the key under a
  // second name.
  EXPECT_EQ(keys->size(), 1);

  // Another server's key under that name is refused before signing in.
  ASSERT_TRUE(sshd.restartWithNewHostKey()) << sshd.error().toStdString();
  // A new object with the same store: it still expects the old key, so the restarted server is a
  // mismatch although the source's configuration is unchanged.
  SftpPlugin changed(config, test::SshdServer::kPassword, keys);
  const auto mismatch =
      pluginError([&] { run(changed.browse(folderOf(config.id, root), context)); });
  EXPECT_EQ(mismatch.code(), "serviceIdentityMismatch");
  run(changed.dispose());
  EXPECT_TRUE(coresEnd());
}

TEST_F(RelaySourceTest, AWebDavShareListsReadsAndPlaysOverTheRelay) {
  if (const QString why = test::WebDavServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  test::WebDavServer dav;
  ASSERT_TRUE(dav.start()) << dav.error().toStdString();
  const QByteArray poster = randomBytes(90 * 1024 + 5);
  QTemporaryDir clipDir;
  const QByteArray clip = test::makeTestClip(clipDir.path());
  ASSERT_FALSE(clip.isEmpty());
  // The server's files under basic/ appear below the address's /basic path, and the resource paths
  // keep that prefix.
  dav.putFile("basic/relay/poster.jpg", poster);
  dav.putFile("basic/relay/clip.mp4", clip);

  // Over http, so Basic credentials go only after the server's challenge.
  SourceConfig config =
      source("dav-home", SourceKind::webdav, "http://nas.home.example:8080/basic", dav.port());
  config.username = test::WebDavServer::kUser;
  const CallContext context = CallContext::forInstance(config.id);
  {
    WebDavPlugin plugin(config, test::WebDavServer::kPassword);
    // The poster was put on the server first, yet the clip is expected first: the list must come
    // in name order, not in order of creation.
    EXPECT_EQ(entryNames(run(plugin.browse(folderOf(config.id, "/basic/relay"), context))),
              (QStringList{"clip.mp4:" + QString::number(clip.size()),
                           "poster.jpg:" + QString::number(poster.size())}));
    // The poster's 92165 bytes (90 * 1024 + 5) stay below the limit of 1048576, so the read must
    // not be cut short.
    const QByteArray read = run(
        plugin.readAttachment(ResourceRef{config.id, "/basic/relay/poster.jpg"}, context, 1 << 20));
    EXPECT_TRUE(read == poster) << read.size();
    auto stream =
        run(plugin.resolve(ResolveRequest{{config.id, "/basic/relay/clip.mp4"}}, context));
    EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString());
    run(stream->release());
    run(plugin.dispose());
  }
  EXPECT_TRUE(coresEnd());
}

}  // namespace
}  // namespace cdl::sources
