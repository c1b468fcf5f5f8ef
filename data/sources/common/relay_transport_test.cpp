#include "data/sources/common/relay_transport.h"

#include "core/capabilities/plugin_exception.h"
#include "data/net/http_client.h"
#include "data/remote_access/remote_native.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/common/remote_transport_texts.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/v2ray_relay.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

namespace cdl {
namespace {

using namespace std::chrono_literals;
using test::run;

struct Refusal {
  ErrorCode code = ErrorCode::unknown;
  QString message;
};

template <typename T>
Refusal refusalOf(QCoro::Task<T>&& task) {
  try {
    run(std::move(task));
  } catch (const PluginException& e) {
    return {e.errorCode(), e.message()};
  }
  return {};
}

QString pinOf(const QString& pemFile) {
  const auto certificates = QSslCertificate::fromPath(pemFile);
  return certificates.isEmpty()
             ? QString()
             : QString::fromLatin1(certificates.first().digest(QCryptographicHash::Sha256).toHex());
}

int headsIn(const test::NginxServer& nginx) {
  int heads = 0;
  for (const QString& line : nginx.accessLog())
    if (line.startsWith(QLatin1String("HEAD "))) ++heads;
  return heads;
}

// A source whose route names a LAN service (and a relay that is not ready).
SourceConfig lanSource(const QString& address, const QString& pin, RemoteConnectionMode mode) {
  SourceConfig config;
  config.id = QStringLiteral("jf-home");
  config.kind = SourceKind::jellyfin;
  config.address = QStringLiteral("https://jf.home.example:8920");
  RemoteAccessConfig route;
  route.proxy = QStringLiteral("svc_jf");
  route.remotePort = 8920;
  route.credential = OrderedJson{{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}};
  route.remoteReady = false;
  route.mode = mode;
  route.localAddress = address;
  route.localTlsSha256 = pin;
  config.remoteAccess = route;
  return config;
}

class LanPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const QString why = test::NginxServer::unavailableReason(); !why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(nginx.startTls(root.path())) << nginx.error().toStdString();
    pin = pinOf(nginx.filePath(QStringLiteral("server.pem")));
    ASSERT_EQ(pin.size(), 64);
    lan = QStringLiteral("https://127.0.0.1:%1/").arg(nginx.port());
    transport.selector().clock = [this] { return now; };
  }

  QTemporaryDir root;
  test::NginxServer nginx;
  QString pin;
  QString lan;
  QDateTime now = QDateTime::currentDateTimeUtc();
  RelayTransport transport;
};

TEST_F(LanPathTest, APinnedSelfSignedServiceIsTheLanPathWhateverItsStatus) {
  // nginx's certificate comes from a CA nobody trusts: the pin alone admits it, and the 404 of
  // an empty folder still counts as an answer. Pins compare in any case.
  SourceConfig config = lanSource(lan, pin.toUpper(), RemoteConnectionMode::automatic);
  auto lease = run(transport.acquire(config));
  EXPECT_EQ(lease->endpoint(), QUrl(lan));
  EXPECT_EQ(lease->localPort(), std::nullopt);
  ASSERT_TRUE(transport.selectedPath("jf-home"));
  EXPECT_TRUE(transport.selectedPath("jf-home")->local);
  EXPECT_EQ(transport.openHolds("jf-home"), 1);
  // A second acquisition in the window shares the probe: one HEAD in all.
  auto second = run(transport.acquire(config));
  // nginx logs a request once it has answered it, so maybe a moment after the client read it.
  EXPECT_TRUE(test::waitUntil([&] { return headsIn(nginx) >= 1; }));
  EXPECT_EQ(headsIn(nginx), 1);

  // A client bound to the lease reaches the endpoint, and nothing else.
  net::HttpClient client;
  lease->configure(client);
  auto reply = run(client.send("GET", QUrl(lan + "missing"), {}));
  EXPECT_EQ(reply->status(), 404);
  ASSERT_TRUE(test::waitUntil([&] {
    const QStringList log = nginx.accessLog();
    return !log.isEmpty() && log.last().contains(QLatin1String("/missing"));
  }));
  const int served = nginx.accessLog().size();
  const QString outside = sources::netText(sources::NetText::OutsideEndpoint);
  for (const QString& url : {QStringLiteral("https://127.0.0.1:%1/").arg(nginx.port() + 1),
                             QStringLiteral("http://127.0.0.1:%1/").arg(nginx.port()),
                             QStringLiteral("https://localhost:%1/").arg(nginx.port())}) {
    SCOPED_TRACE(url.toStdString());
    const Refusal refused = refusalOf(client.send("GET", QUrl(url), {}));
    EXPECT_EQ(refused.code, ErrorCode::permissionDenied);
    EXPECT_EQ(refused.message, outside);
  }
  EXPECT_EQ(nginx.accessLog().size(), served);

  // After network changes, a source with an open lease keeps its path, one without loses it.
  lease->close();
  lease->close();
  EXPECT_EQ(transport.openHolds("jf-home"), 1);
  transport.networkChanged();
  EXPECT_TRUE(transport.selectedPath("jf-home"));
  second->close();
  EXPECT_EQ(transport.openHolds("jf-home"), 0);
  transport.networkChanged();
  EXPECT_FALSE(transport.selectedPath("jf-home"));
}

TEST_F(LanPathTest, AnotherCertificateIsRefusedOnBothPaths) {
  const QString wrong = QString(64, QLatin1Char('a'));
  // Local only: the probe fails and the route has nowhere else to go.
  const Refusal local =
      refusalOf(transport.acquire(lanSource(lan, wrong, RemoteConnectionMode::localOnly)));
  EXPECT_EQ(local.code, ErrorCode::localIdentityUnavailable);
  EXPECT_EQ(local.message, "The LAN service is unreachable or failed identity verification.");
  EXPECT_FALSE(run(RemotePathSelector::verifyLocalTls(QUrl(lan), wrong, 2s)));
  EXPECT_TRUE(run(RemotePathSelector::verifyLocalTls(QUrl(lan), pin, 2s)));
  // nginx logs the probe's HEAD after answering it.
  ASSERT_TRUE(test::waitUntil([&] { return headsIn(nginx) >= 1; }));

  // A lease whose pin is not the server's refuses the connection when the handshake ends.
  auto shared = std::make_shared<RelayPathLease>(
      RelayPathLease::Path{QUrl(lan), std::nullopt, 0, 1000, {}, wrong, {}});
  net::HttpClient client;
  shared->configure(client);
  const int served = nginx.accessLog().size();
  const Refusal mismatch = refusalOf(client.send("GET", QUrl(lan), {}));
  EXPECT_EQ(mismatch.code, ErrorCode::serviceIdentityMismatch);
  EXPECT_EQ(mismatch.message, "The service certificate does not match the paired identity.");
  EXPECT_EQ(nginx.accessLog().size(), served);  // no request reached the server
}

// A LAN address that takes connections and drops them at once: every probe fails, and each
// probe is one connection.
struct DroppingService {
  QTcpServer server;
  int connections = 0;
  DroppingService() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        socket->abort();
        socket->deleteLater();
      }
    });
  }
  QString url() const { return QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort()); }
};

TEST(RemotePathSelector, AFailedProbeIsReusedUntilItsWindowEndsOrTheNetworkChanges) {
  DroppingService lan;
  RelayTransport transport;
  QDateTime now = QDateTime::currentDateTimeUtc();
  transport.selector().clock = [&now] { return now; };
  // The relay is not ready either, so each acquisition fails; what counts is the probing.
  SourceConfig config =
      lanSource(lan.url(), QString(64, QLatin1Char('b')), RemoteConnectionMode::automatic);
  const auto acquireAndCount = [&] {
    EXPECT_EQ(refusalOf(transport.acquire(config)).code, ErrorCode::remoteUnavailable);
    return lan.connections;
  };
  EXPECT_EQ(acquireAndCount(), 1);
  now = now.addSecs(29);
  EXPECT_EQ(acquireAndCount(), 1);
  now = now.addSecs(2);
  EXPECT_EQ(acquireAndCount(), 2);
  transport.networkChanged();
  EXPECT_EQ(acquireAndCount(), 3);
  // A new policy starts over too.
  transport.configurePolicy({2000, 30, 2, 1000, true});
  EXPECT_EQ(acquireAndCount(), 4);

  // Remote only never probes.
  config.remoteAccess->mode = RemoteConnectionMode::remoteOnly;
  EXPECT_EQ(acquireAndCount(), 4);
}

TEST(RemotePathSelector, APolicyTimeOutBoundsTheWholeProbe) {
  // A peer that accepts and never speaks TLS.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  RelayTransport transport;
  transport.configurePolicy({500, 30, 2, 1000, true});
  SourceConfig config = lanSource(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()),
                                  QString(64, QLatin1Char('c')), RemoteConnectionMode::automatic);
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(
      run(transport.selector().localAvailable(config.id, *config.remoteAccess, std::nullopt)));
  EXPECT_GE(clock.elapsed(), 400);
  EXPECT_LT(clock.elapsed(), 1900);
}

}  // namespace
}  // namespace cdl
