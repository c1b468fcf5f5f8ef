#include "app/program_sources.h"

#include "capabilities/sources/relay_transport_bridge.h"
#include "data/sources/common/relay_transport.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

namespace cdl {
namespace {

using test::run;

const char* const kOfferedUid = "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab";

// The program's source manager over a signed-in space whose profile offers a Connector's WebDAV
// folder (its password sealed with the space key) on a ready relay node.
TEST(ProgramSources, ManagersRouteOfferedSourcesOpenTheirSecretsAndHearNetworkNotices) {
  platform::Engine engine{QStringList()};
  test::RelayFixture fixture;
  auto spaceClient = fixture.client(QStringLiteral("sync_space"));
  const QString space = fixture.createSpace(*spaceClient);
  const SpaceKey key = SpaceKey::generate();
  SyncSpaceIdentity identity(fixture.db, nullptr, SystemSourceSecureStore(fixture.secure));
  run(identity._saveSpaceKey(space, key));

  const std::string serviceId = std::string("service_") + kOfferedUid;
  const Json descriptor = {
      {"schemaVersion", 1},
      {"kind", "webdav"},
      {"application", {{"scheme", "http"}, {"basePath", "/media"}}},
      {"connection",
       {{"username", "ann"},
        {"secret", SpaceCrypto::sealSecret(key, QStringLiteral("dav-pw"), space, kOfferedUid)}}}};
  fixture.platform.setProfileExtra(
      space, {{"nodes",
               {{{"nodeId", "east"},
                 {"name", "East"},
                 {"status", "enabled"},
                 {"sortOrder", 1},
                 {"host", "127.0.0.1"},
                 {"port", 443},
                 {"tlsServerName", "localhost"}}}},
              {"services",
               {{{"serviceId", serviceId},
                 {"remotePort", 8080},
                 {"connectorId", "conn_1"},
                 {"name", "Home files"},
                 {"type", "webdav"},
                 {"sourceDescriptor", descriptor}}}},
              {"serviceStatus", {{{"serviceId", serviceId}, {"readyNodeIds", {"east"}}}}}});

  SourceManagerOptions options;
  const QString dir = fixture.dir.path();
  options.openConfiguration = [dir] {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir));
  };
  options.openLibrary = [dir] { return sql::Database::open(dir + "/library.sqlite3"); };
  options.secureStorage = fixture.secure;
  options.capture = [](QString, OrderedJson) {};
  RemoteAccessServiceOptions remote;
  remote.origin = fixture.platform.origin();
  remote.engine = fixture.engine;
  std::unique_ptr<SourceManager> manager = makeProgramSourceManager(options, remote);
  run(manager->load());
  // The first profile refresh starts with the manager's load.
  ASSERT_TRUE(test::waitUntil([&] { return !manager->discoveredSources().isEmpty(); }, 20000));
  EXPECT_TRUE(manager->platformSignedIn());
  const DiscoveredSource offered = manager->discoveredSources().first();

  // The offered source routes over the ready node, with the profile's credential.
  const SourceConfig routed = manager->withRemoteRoute(offered.draft());
  ASSERT_TRUE(routed.remoteAccess);
  EXPECT_TRUE(routed.remoteAccess->remoteReady);
  EXPECT_EQ(routed.remoteAccess->remotePort, 8080);
  EXPECT_EQ(routed.remoteAccess->outbound.value("server", ""), "127.0.0.1");
  EXPECT_FALSE(routed.remoteAccess->credential.value("uuid", "").empty());
  // Its password opens with the space key.
  EXPECT_EQ(run(manager->connectorSecret(offered)), QStringLiteral("dav-pw"));

  // Sources lease their paths from the process's relay transport, which hears the platform.
  const std::shared_ptr<RelayTransport> transport = RelayTransportBridge::process()->transport();
  EXPECT_EQ(std::static_pointer_cast<RemoteTransport>(transport), remoteTransport());
  QSignalSpy notices(transport.get(), &RelayTransport::networkChangeNoticed);
  const int generation = transport->selector().generation();
  platform::MethodChannel channel(RelayTransportBridge::kNetworkPolicyChannel,
                                  engine.hostMessenger());
  run(channel.invokeMethod(QStringLiteral("networkChanged")));
  EXPECT_EQ(notices.count(), 1);
  // The manager answered the notice: the probes start over in a new generation.
  EXPECT_GT(transport->selector().generation(), generation);

  run(manager->dispose());
  setRemoteTransport(nullptr);
}

}  // namespace
}  // namespace cdl
