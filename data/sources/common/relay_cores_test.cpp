/*
 * Tests the relay transport: leases taken from it, the tunnel core a route runs on, and the
 * managed session opened and closed with that core. The fixture starts a relay and an echo server
 * and gives the transport an opener for sessions on a fake platform; its tests acquire leases and
 * compare core counts, ports and the platform's request log. Two tests do without the relay: one
 * swaps in a counting tunnel library to see which thread starts and stops cores, the other builds
 * a lease by hand to time its attempts. The library base name is process-wide, so it is reset
 * after use.
 */
#include "data/sources/common/relay_transport.h"

#include "core/capabilities/plugin_exception.h"
#include "data/net/http_client.h"
#include "data/remote_access/remote_native.h"
#include "data/sources/common/remote_transport_texts.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/v2ray_relay.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

namespace cdl {
namespace {

using namespace std::chrono_literals;
using test::run;

const QByteArray kSessionsPath = "/v1/remote-access/app/playback-sessions";

// Runs the task to its end and gives back the code of the PluginException it threw. A task that
// succeeds yields `unknown` too, so a test expecting another code fails in that case; exceptions
// of other types pass through.
template <typename T>
ErrorCode coreFailureOf(QCoro::Task<T>&& task, QString* message = nullptr) {
  try {
    run(std::move(task));
  } catch (const PluginException& e) {
    if (message) *message = e.message();
    return e.errorCode();
  }
  return ErrorCode::unknown;
}

// Gathers the answer piece by piece, as TCP may split it. A wait of 30 seconds without data, or a
// closed socket, ends the loop early, and the caller sees a short result rather than a hang.
QByteArray echoOver(QTcpSocket& socket, const QByteArray& data) {
  socket.write(data);
  QByteArray got;
  while (got.size() < data.size() && socket.waitForReadyRead(30000)) got += socket.readAll();
  return got;
}

// Matches by prefix because actions go to a path below the sessions path, then reads the action
// from the JSON body.
int sessionActions(test::RelayFixture& fixture, const char* action) {
  int count = 0;
  for (const auto& request : fixture.platform.log())
    if (request.path.startsWith(kSessionsPath) && request.body.is_object() &&
        request.body.value("action", "") == action)
      ++count;
  return count;
}

// Counts the exact path alone, so requests addressed to one session are left out.
int sessionOpens(test::RelayFixture& fixture) {
  int count = 0;
  for (const auto& request : fixture.platform.log())
    if (request.path == kSessionsPath) ++count;
  return count;
}

// A metered source at home behind a real v2ray relay, its managed sessions opened on the fake
// platform, its service a socat echo (or any loopback port).
class RelayCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const QString why = test::V2rayRelay::unavailableReason(); !why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    RemoteNative::setLibraryBaseName(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_remote"));
    ASSERT_TRUE(ca.error().isEmpty());
    ASSERT_TRUE(relay.start(ca, uuid)) << relay.error().toStdString();
    ASSERT_TRUE(echo.start()) << echo.error().toStdString();
    space = fixture.client(QStringLiteral("sync_space"));
    spaceId = fixture.createSpace(*space);
    // The opener doesn't own the client: `space` does, and it is declared before `transport`, so
    // it is destroyed after it.
    QPointer<RelaySubscription> client(space.get());
    transport.setManagedSessionOpener([client](RemoteAccessConfig route) {
      ManagedSessionTiming timing;
      timing.pollInterval = 1ms;
      return RemoteSessionLease::open(client, std::move(route), timing);
    });
    // Drops the requests that creating the space caused, so the counts in the tests start from
    // zero.
    fixture.platform.clearLog();
  }
  void TearDown() override { RemoteNative::setLibraryBaseName({}); }

  // The address names the service as its users know it, while servicePort is the loopback port the
  // relay leads to. An unmetered source gets no managed session; the policy's third value, 0,
  // allows no further attempts.
  SourceConfig source(int servicePort, bool metered = true) {
    RemoteAccessConfig route = test::relayRoute(ca, relay, uuid, servicePort);
    if (metered)
      route.managedSession = QMap<QString, QString>{
          {"spaceId", spaceId}, {"nodeId", "east"}, {"serviceId", "svc_home"}};
    SourceConfig config;
    config.id = QStringLiteral("nas");
    config.kind = SourceKind::webdav;
    config.address = QStringLiteral("http://nas.home.example:8080/dav");
    config.remoteAccess = route;
    config.remoteRuntimePolicy = RemoteRuntimePolicy{2000, 30, 0, 100, true};
    return config;
  }

  test::TestCa ca{{QStringLiteral("relay.test")}};
  test::RelayFixture fixture;
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  test::V2rayRelay relay;
  test::SocatEcho echo;
  std::unique_ptr<RelaySubscription> space;
  QString spaceId;
  RelayTransport transport;
};

TEST_F(RelayCoreTest, LeasesOfOneRouteShareOneCoreAndItsManagedSession) {
  test::startLogCapture({QString()});
  const SourceConfig config = source(echo.port());
  auto first = run(transport.acquire(config));
  auto second = run(transport.acquire(config));
  ASSERT_TRUE(first->localPort());
  EXPECT_EQ(first->localPort(), second->localPort());
  EXPECT_EQ(transport.runningCores(), 1);
  EXPECT_EQ(sessionOpens(fixture), 1);
  EXPECT_EQ(first->endpoint(), QUrl(config.address));
  ASSERT_TRUE(transport.selectedPath("nas"));
  EXPECT_FALSE(transport.selectedPath("nas")->local);

  // An SMB-style client connects to the service's own host and port; the lease takes it to
  // the relay. Another port of the same body is refused.
  auto socket = run(first->connectTcp("nas.home.example", 8080, "nas.home.example", 8080, 10s));
  EXPECT_EQ(echoOver(*socket, "over the relay"), QByteArray("over the relay"));
  QString message;
  EXPECT_EQ(coreFailureOf(first->connectTcp("nas.home.example", 445, "nas.home.example", 8080, 10s),
                          &message),
            ErrorCode::permissionDenied);
  EXPECT_EQ(message, "The connection is outside the paired service.");

  // A playback copy has a core of its own.
  SourceConfig playback = config;
  playback.remoteAccess = config.remoteAccess->forPlaybackSession();
  auto playing = run(transport.acquire(playback));
  EXPECT_EQ(transport.runningCores(), 2);
  EXPECT_NE(playing->localPort(), first->localPort());
  playing->close();
  EXPECT_EQ(transport.runningCores(), 1);

  // The last lease stops the core and closes its session, once.
  const int port = *first->localPort();
  first->close();
  // Closing the same lease twice must count once: `second` still holds the core, so its port has
  // to keep accepting.
  first->close();
  EXPECT_TRUE(test::loopbackPortAccepts(port));
  ASSERT_TRUE(
      test::waitUntil([&] { return sessionActions(fixture, "close") == 1; }));  // the copy's
  second->close();
  EXPECT_EQ(transport.runningCores(), 0);
  EXPECT_TRUE(test::waitForLoopbackPortClosed(port));
  // Two closes in all: the playback copy's and the one of the shared core.
  ASSERT_TRUE(test::waitUntil([&] { return sessionActions(fixture, "close") == 2; }));
  EXPECT_EQ(transport.openHolds("nas"), 0);
  EXPECT_EQ(
      coreFailureOf(first->connectTcp("nas.home.example", 8080, "nas.home.example", 8080, 1s)),
      ErrorCode::permissionDenied);  // a closed lease connects nothing
  test::stopLogCapture();
  const QStringList lines = test::takeLogLines();
  EXPECT_FALSE(lines.isEmpty());  // the fake platform's request lines at least
  // The uuid is the credential the relay admits this client by, so it must not reach the log.
  EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(uuid));
}

TEST_F(RelayCoreTest, AClientBoundToARelayLeaseReachesTheServiceWithItsOwnHost) {
  if (const QString why = test::NginxServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir root;
  QFile page(root.filePath("hello.txt"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("hello from home");
  page.close();
  test::NginxServer nginx;
  // Logs the host each request carried, which shows whether the client kept the service's name
  // although it connected to loopback.
  nginx.setHttpDirectives(QStringLiteral("log_format hosts '$host $request';"));
  ASSERT_TRUE(nginx.start(root.path(),
                          QStringLiteral("access_log %1 hosts;").arg(nginx.filePath("hosts.log"))))
      << nginx.error().toStdString();
  auto lease = run(transport.acquire(source(nginx.port(), false)));
  net::HttpClient client;
  lease->configure(client);
  auto reply = run(client.send("GET", QUrl("http://nas.home.example:8080/hello.txt"), {}));
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(run(reply->readAll(10s)), QByteArray("hello from home"));
  QFile hosts(nginx.filePath("hosts.log"));
  // nginx writes the access log after answering, so the line may come later than the reply.
  ASSERT_TRUE(test::waitUntil([&] { return hosts.exists() && hosts.size() > 0; }));
  hosts.open(QIODevice::ReadOnly);
  EXPECT_TRUE(hosts.readAll().startsWith("nas.home.example GET /hello.txt"));

  // Another port of the endpoint's host, or https for its http: refused before any socket.
  for (const char* url :
       {"http://nas.home.example:8081/hello.txt", "https://nas.home.example:8080/hello.txt"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(coreFailureOf(client.send("GET", QUrl(url), {})), ErrorCode::permissionDenied);
  }
  lease->close();
}

TEST_F(RelayCoreTest, AMissingLibraryLeavesNoSessionOpenAndIsFoundOnceInstalled) {
  QTemporaryDir dir;
  RemoteNative::setLibraryBaseName(dir.filePath(QStringLiteral("cinderlux_remote")));
  const SourceConfig config = source(echo.port());
  EXPECT_EQ(coreFailureOf(transport.acquire(config)), ErrorCode::remoteCoreUnavailable);
  EXPECT_EQ(transport.runningCores(), 0);
  EXPECT_EQ(transport.openHolds("nas"), 0);
  // The session opened for the core is closed again.
  ASSERT_TRUE(test::waitUntil([&] { return sessionActions(fixture, "close") == 1; }));
  EXPECT_EQ(sessionOpens(fixture), 1);

  ASSERT_TRUE(QFile::copy(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_remote.so"),
                          dir.filePath(QStringLiteral("cinderlux_remote.so"))));
  // Same transport, same base name as in the failed attempt: that failure must not be remembered.
  auto lease = run(transport.acquire(config));
  auto socket = run(lease->connectTcp("nas.home.example", 8080, "nas.home.example", 8080, 10s));
  EXPECT_EQ(echoOver(*socket, "installed"), QByteArray("installed"));
  lease->close();
}

// The tests' own tunnel library (it dials nothing) and its counts of where it was called.
struct CountingTunnelLibrary {
  void (*watchThisThread)() = nullptr;
  int (*count)(int kind) = nullptr;  // 0: calls on the watched thread, 1: starts, 2: stops
  CountingTunnelLibrary() {
    // Opening a library that is already loaded gives the same instance, so these pointers read the
    // counters the transport's calls change. The handle is never closed, which keeps the pointers
    // valid; on failure they stay null and the test's first assertion stops it.
    void* handle = dlopen(CDL_BINARY_DIR "/tests/fake_cinderlux_remote.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    watchThisThread =
        reinterpret_cast<void (*)()>(dlsym(handle, "cdl_fake_remote_watch_this_thread"));
    count = reinterpret_cast<int (*)(int)>(dlsym(handle, "cdl_fake_remote_count"));
  }
};

TEST(RelayCoreThreads, ANetworkChangeRetiringEveryRouteStopsTheCoresOffTheUiThread) {
  CountingTunnelLibrary fake;
  ASSERT_TRUE(fake.watchThisThread && fake.count) << dlerror();
  RemoteNative::setLibraryBaseName(QStringLiteral(CDL_BINARY_DIR "/tests/fake_cinderlux_remote"));
  fake.watchThisThread();
  RelayTransport transport;
  RemoteAccessConfig route;
  route.proxy = QStringLiteral("svc_home");
  route.remotePort = 8096;
  route.credential =
      OrderedJson{{"uuid", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}};
  route.outbound = OrderedJson{{"type", "vless"},
                               {"server", "relay.example"},
                               {"server_port", 443},
                               {"tls", {{"enabled", true}, {"server_name", "relay.example"}}}};
  route.mode = RemoteConnectionMode::remoteOnly;
  std::vector<std::shared_ptr<RemotePathLease>> leases;
  // Six sources share one route but differ in id, and each gets a core of its own.
  for (int i = 0; i < 6; ++i) {
    SourceConfig config;
    config.id = QStringLiteral("nas-%1").arg(i);
    config.kind = SourceKind::webdav;
    config.address = QStringLiteral("http://nas.home.example:8080/dav");
    config.remoteAccess = route;
    leases.push_back(run(transport.acquire(config)));
  }
  EXPECT_EQ(transport.runningCores(), 6);
  // The source manager's answer to a network change: every routed source let go at once.
  transport.networkChanged();
  // Leases the network change has retired are closed as well; the stops must still add up to six,
  // one for each core.
  for (const auto& lease : leases) lease->close();
  // The transport stops counting the cores at once, while their stops run on other threads and are
  // waited for.
  EXPECT_EQ(transport.runningCores(), 0);
  ASSERT_TRUE(test::waitUntil([&] { return fake.count(2) == 6; }));
  EXPECT_EQ(fake.count(1), 6);
  EXPECT_EQ(fake.count(0), 0);  // no start and no stop on this, the UI thread
  RemoteNative::setLibraryBaseName({});
}

// Builds the lease without a transport: two further attempts, 1000 ms apart, to a port nothing
// listens on. Three attempts have two pauses between them, about 2000 ms; the lower bound leaves
// 100 ms for timer slack, the upper one no room for two more pauses.
TEST(RelayPathLease, ReconnectsAreSpacedByTheirDelay) {
  const int closed = test::freeLoopbackPort();
  int checks = 0;
  auto lease = std::make_shared<RelayPathLease>(
      RelayPathLease::Path{QUrl("http://nas.home.example:8080"),
                           closed,
                           2,
                           1000,
                           [&checks]() -> QCoro::Task<void> {
                             // Counts in a plain lambda and hands back a coroutine that captures
                             // nothing, so no coroutine depends on a closure that may be gone when
                             // it resumes.
                             ++checks;
                             return []() -> QCoro::Task<void> { co_return; }();
                           },
                           std::nullopt,
                           {}});
  QElapsedTimer clock;
  clock.start();
  EXPECT_THROW(run(lease->connectRaw("127.0.0.1", closed)), RemoteSocketError);
  EXPECT_GE(clock.elapsed(), 1900);
  EXPECT_LT(clock.elapsed(), 4000);
  EXPECT_EQ(checks, 3);  // every attempt is preceded by the session check
  lease->close();
  EXPECT_THROW(run(lease->connectRaw("127.0.0.1", closed)), RemoteSocketError);
  // A closed lease gives up before the session check, so the count stays at three.
  EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace cdl
