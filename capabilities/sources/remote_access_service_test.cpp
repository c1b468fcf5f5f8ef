/*
 * Runs RemoteAccessService against a fixture platform, database and secure store, and checks what
 * each of them holds afterwards. Most tests first join a sync space, because its session is what
 * the profile is fetched for, then shape the platform's next answer or plant a fault, refresh, and
 * compare the service's state with what was stored. The services of one test share the fixture, so
 * a second one starts from whatever the first left behind. A recording transport takes the place
 * of the process-wide one, which lets a test read back the policy it was given. The node tests at
 * the end make TLS handshakes with servers on loopback.
 */
#include "capabilities/sources/remote_access_service.h"

#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/storage/server_environment.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "tests/support/loopback_port.h"
#include "tests/support/openssl_tls_server.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QCoroTimer>
#include <QElapsedTimer>

namespace cdl {
namespace {

using namespace std::chrono_literals;
using test::PlatformFault;
using test::RelayFixture;
using test::run;

// Faults and request counts are both keyed by this path. If it differed from the one the service
// requests, planted faults would never apply and a check for zero requests would pass without
// proving anything.
const QByteArray kConfigPath = "/v1/remote-access/app/config";

// Records what the service hands the process-wide transport.
class PolicyRecorder : public RemoteTransport {
 public:
  QCoro::Task<std::shared_ptr<RemotePathLease>> acquire(SourceConfig) override {
    // The co_return below is never reached, but it makes this function a coroutine, so the
    // exception is kept in the returned task and surfaces where that is awaited, not at the call.
    throw std::logic_error("not used");
    co_return std::shared_ptr<RemotePathLease>();
  }
  void configurePolicy(const RemoteRuntimePolicy& policy) override { policies.append(policy); }
  void setManagedSessionOpener(ManagedSessionOpener o) override { opener = std::move(o); }
  // Kept in call order, so last() is the policy most recently handed over.
  QList<RemoteRuntimePolicy> policies;
  ManagedSessionOpener opener;
};

// A probe connects to host and port but checks the certificate against tlsServerName. The two are
// separate so that a loopback server can be reached by address and still present a certificate for
// localhost.
Json serviceNode(const std::string& id, int sortOrder, const std::string& host = "127.0.0.1",
                 int port = 443) {
  return {{"nodeId", id},
          {"name", "Node " + id},
          {"status", "enabled"},
          {"sortOrder", sortOrder},
          {"host", host},
          {"port", port},
          {"tlsServerName", "localhost"}};
}

// The probes below reach real TLS peers on this machine: a handshake that takes longer than the
// product's 4 s on a loaded machine says nothing about the probe, so they are given longer.
constexpr std::chrono::milliseconds kPatientProbe = std::chrono::minutes(1);

// Probes through probeRelayNodeWithin, noting how many probes ran when each one started.
struct ProbeLog {
  // Raised when a probe starts and lowered when its coroutine ends, so between batches it is back
  // at 0.
  int running = 0;
  // Holds the count before the probe adds itself: the first of a batch logs 0 and the fourth logs
  // 3.
  QList<int> startedWith;
  QStringList order;
};

// The node is taken by value because the coroutine suspends and must own it until the probe runs.
// The log is only borrowed and has to outlive every probe that was started.
QCoro::Task<std::chrono::microseconds> countedProbe(ProbeLog* log, Json node) {
  log->startedWith.append(log->running++);
  log->order.append(fromStd(node["nodeId"].get<std::string>()));
  // A destructor lowers the count on both ways out. The probe of a closed port ends in an
  // exception, and without this it would leave running one too high for whatever starts next.
  struct Done {
    ProbeLog* log;
    ~Done() { --log->running; }
  } done{log};
  // Every probe of a batch starts before any ends.
  QCoro::Task<> pausing = QCoro::sleepFor(20ms);
  // The pause lies outside the measured probe, so it lengthens the run but not the reported
  // latency.
  co_await std::move(pausing);
  QCoro::Task<std::chrono::microseconds> probing =
      probeRelayNodeWithin(std::move(node), kPatientProbe);
  const auto elapsed = co_await std::move(probing);
  co_return elapsed;
}

// Each test gets a fresh fixture and recorder. The recorder is installed before the test body, so
// it is already in place when a service loads and hands over its policy.
class RemoteAccessServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { setRemoteTransport(recorder); }
  // The transport is process-wide, so without this reset the recorder would still be installed
  // when the next test begins.
  void TearDown() override { setRemoteTransport(nullptr); }

  // The service comes back already loaded, so a profile held in the database and secure store is
  // restored without a refresh. It works on the fixture's own stores, which therefore have to
  // outlive it; as a local of the test body it is destroyed first.
  std::unique_ptr<RemoteAccessService> service() {
    RemoteAccessServiceOptions options;
    options.origin = fixture.platform.origin();
    options.secureStorage = fixture.secure;
    options.engine = fixture.engine;
    options.refreshInterval = 1h;  // ticks are not under test; the timer's existence is
    auto made = std::make_unique<RemoteAccessService>(fixture.db, options);
    run(made->load());
    return made;
  }
  // A sync-space device session, as the sync engine leaves it; gives the space id.
  QString joinSpace() {
    // A second call within a test creates another space through the same engine, which switches
    // the identity the service runs under.
    auto client = fixture.client(QStringLiteral("sync_space"));
    return fixture.createSpace(*client);
  }
  // Reads the setting straight from the database, not through the service: an object while a
  // profile is kept, null once it has been cleared.
  Json storedProfile() { return fixture.setting("remote_access", "profile"); }
  // Looks in the secure store under the service's own key; nullopt means that the uuid is gone
  // from there.
  std::optional<QString> storedCredential() {
    return run(fixture.secure->read(
        ServerEnvironment::secureKey(QStringLiteral("remote_access.credential"))));
  }
  // Turns the two expected kinds of failure into one comparable text: a malformed or refused
  // profile gives its message, a platform error its code, and success gives nullopt. A planted 409
  // thus reads as profile_conflict. Other exceptions pass through and fail the test.
  std::optional<QString> refreshFailure(RemoteAccessService& s) {
    try {
      run(s.refreshPlatform());
      return std::nullopt;
    } catch (const FormatError& e) {
      return e.message();
    } catch (const RelayApiException& e) {
      return e.code();
    }
  }

  RelayFixture fixture;
  std::shared_ptr<PolicyRecorder> recorder = std::make_shared<PolicyRecorder>();
};

// The service holds revision 5 throughout. The cases run in turn on that one service, so each
// refusal also has to leave the profile intact for the next case.
TEST_F(RemoteAccessServiceTest, RefreshKeepsTheProfileOfOneDeviceAndNeverStoresItsUuid) {
  const QString space = joinSpace();
  fixture.platform.setProfileExtra(space, {{"revision", "5"}});
  auto s = service();
  run(s->refreshPlatform());
  ASSERT_TRUE(s->profile());
  const QString uuid = s->profile()->uuid();
  const QString device = s->profile()->deviceId();
  EXPECT_FALSE(uuid.isEmpty());
  // Stored: the object without the uuid, which sits in the secure store.
  const Json stored = storedProfile();
  ASSERT_TRUE(stored.is_object());
  EXPECT_FALSE(stored["credential"].contains("uuid"));
  EXPECT_EQ(stored["credential"]["type"], "vless");
  // Searching the whole serialized object also catches a uuid stored outside the credential; -1
  // means not found.
  EXPECT_EQ(fromStd(stored.dump()).indexOf(uuid), -1);
  EXPECT_EQ(storedCredential(), uuid);

  struct Case {
    const char* name;
    Json extra;
    std::optional<QString> failure;
  };
  // Shared by two cases: revision 4 is below the held 5, while revision 6 is high enough but names
  // another device.
  const QString refused = QStringLiteral("Invalid Relay profile revision or lease");
  const QList<Case> cases = {
      {"an equal revision", {{"revision", "5"}, {"schemaVersion", 1}}, std::nullopt},
      {"a lower revision", {{"revision", "4"}}, refused},
      {"another device", {{"revision", "6"}, {"deviceId", "dev_other"}}, refused},
      // The platform client itself refuses a profile of another space.
      {"another user",
       {{"revision", "7"}, {"accountId", "space_other"}},
       QStringLiteral("Relay account mismatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.platform.setProfileExtra(space, c.extra);
    EXPECT_EQ(refreshFailure(*s), c.failure);
    ASSERT_TRUE(s->profile());
    // Still 5 after every case, including the refused answers that carried 6 and 7.
    EXPECT_EQ(s->profile()->revision().digits(), "5");
    EXPECT_EQ(s->profile()->deviceId(), device);
    // lastError() keeps a code, not the message: the three refusals all read as
    // profile_unavailable here, although refreshFailure() returned their own texts.
    EXPECT_EQ(s->lastError(),
              c.failure ? std::optional<QString>("profile_unavailable") : std::nullopt);
  }

  // A second service on the same database restores the held profile with its credential.
  auto again = service();
  ASSERT_TRUE(again->profile());
  EXPECT_EQ(again->profile()->uuid(), s->profile()->uuid());
  EXPECT_EQ(again->profile()->revision().digits(), "5");
}

// Goes through three outcomes on one service: an ordinary platform error, a revoked device and a
// signed-out space. Only the last two may clear the profile, its stored copies and the timer.
TEST_F(RemoteAccessServiceTest, PlatformErrorsClearOnlyForRevokedDevicesAndSignOut) {
  const QString space = joinSpace();
  auto s = service();
  s->startSubscription();
  EXPECT_TRUE(s->refreshScheduled());
  // The subscription starts its first refresh by itself, so the test waits for the profile instead
  // of requesting it.
  ASSERT_TRUE(test::waitUntil([&] { return s->profile() != nullptr; }));

  // Another platform error keeps the profile and the timer, and records its code.
  fixture.platform.fault("GET", kConfigPath, PlatformFault::error(409, "profile_conflict"));
  EXPECT_EQ(refreshFailure(*s), "profile_conflict");
  EXPECT_TRUE(s->profile());
  EXPECT_EQ(s->lastError(), "profile_conflict");
  EXPECT_TRUE(s->refreshScheduled());
  EXPECT_TRUE(storedProfile().is_object());

  // A revoked device loses it all.
  fixture.platform.fault("GET", kConfigPath, PlatformFault::error(403, "relay_device_revoked"));
  EXPECT_EQ(refreshFailure(*s), "relay_device_revoked");
  EXPECT_FALSE(s->profile());
  EXPECT_EQ(s->lastError(), "relay_device_revoked");
  EXPECT_FALSE(s->refreshScheduled());
  EXPECT_TRUE(storedProfile().is_null());
  EXPECT_EQ(storedCredential(), std::nullopt);

  // Signed out: cleared without a request.
  run(s->refreshPlatform());
  ASSERT_TRUE(s->profile());
  // The revocation ended the scheduled refresh, so the subscription is started again to give the
  // sign-out below a timer to stop.
  s->startSubscription();
  // Finishing this refresh first keeps a late request from landing after the log is cleared, which
  // would spoil the count of 0.
  run(s->refreshPlatform());  // the one the subscription started
  EXPECT_TRUE(s->refreshScheduled());
  auto spaceClient = fixture.client(QStringLiteral("sync_space"));
  spaceClient->load();
  // Saving no session is what signs the space out.
  run(spaceClient->save(std::nullopt));
  fixture.platform.clearLog();
  // Planted as a tripwire: if the refresh still sent a request, the 409 would throw out of run()
  // and the count would be 1. The signed-out path returns normally and leaves no error.
  fixture.platform.fault("GET", kConfigPath, PlatformFault::error(409, "profile_conflict"));
  run(s->refreshPlatform());
  EXPECT_EQ(fixture.platform.count("GET", kConfigPath), 0);
  EXPECT_FALSE(s->profile());
  EXPECT_EQ(s->lastError(), std::nullopt);
  EXPECT_FALSE(s->refreshScheduled());
  EXPECT_TRUE(storedProfile().is_null());
  (void)space;
}

TEST_F(RemoteAccessServiceTest, ARefreshOvertakenByAnotherSpaceStoresNothing) {
  joinSpace();
  auto s = service();
  // Holds back the platform's answer, so the refresh stays open while the space changes underneath
  // it.
  fixture.platform.fault("GET", kConfigPath,
                         PlatformFault::held(PlatformFault::Delivery::stallHead));
  QCoro::Task<void> refreshing = s->refreshPlatform();
  // The switch may only begin once the request has reached the platform; otherwise the refresh
  // could start under the second space and nothing would be overtaken.
  ASSERT_TRUE(test::waitUntil([&] { return fixture.platform.count("GET", kConfigPath) == 1; }));
  // Another window's engine adopts another space meanwhile (no broadcast reaches this one).
  RelayOptions other = fixture.options(QStringLiteral("sync_space"));
  // Must be replaced before the subscription is built from these options. With the service's own
  // engine the switch would be broadcast, which is the case the next test covers.
  other.engine = std::make_shared<RelayEngine>();
  RelaySubscription elsewhere(fixture.db, other);
  const QString second = fixture.createSpace(elsewhere);
  // Only now does the answer for the first space arrive, when the second is already the stored
  // one.
  fixture.platform.releaseHeld();
  try {
    run(std::move(refreshing));
  } catch (const std::exception&) {
    // Whether the client notices the switch or the service does, nothing may be kept.
  }
  // Memory, database and secure store are checked separately, since a late answer could leave a
  // trace in just one of them.
  EXPECT_FALSE(s->profile());
  EXPECT_TRUE(storedProfile().is_null());
  EXPECT_EQ(storedCredential(), std::nullopt);
  // The next refresh takes the new space's profile.
  run(s->refreshPlatform());
  ASSERT_TRUE(s->profile());
  EXPECT_EQ(s->profile()->userId(), second);
}

// Unlike the overtaken refresh above, the switch is announced here, so the service has to drop the
// old profile and fetch the new one without being asked.
TEST_F(RemoteAccessServiceTest, AnotherIdentityDropsTheProfileAndFetchesItsOwn) {
  const QString first = joinSpace();
  auto s = service();
  int changes = 0;
  s->setChangedCallback([&changes] { ++changes; });
  s->startSubscription();
  ASSERT_TRUE(test::waitUntil([&] { return s->profile() != nullptr; }));
  EXPECT_EQ(s->profile()->userId(), first);
  // Another space adopted in this engine: its broadcast reaches the service.
  const QString second = joinSpace();
  // Between the drop and the new answer the profile is null, so the pointer is tested before its
  // user id is read.
  ASSERT_TRUE(test::waitUntil([&] { return s->profile() && s->profile()->userId() == second; }));
  EXPECT_EQ(s->currentIdentity(), "sync_space:" + second);
  // A lower bound, because the callback was set before the first profile arrived and may have
  // counted that as well.
  EXPECT_GE(changes, 2);  // the drop, then the new profile
  EXPECT_TRUE(s->refreshScheduled());
  EXPECT_EQ(fromStd(storedProfile()["userId"].get<std::string>()), second);
  EXPECT_EQ(storedCredential(), s->profile()->uuid());
}

// Stores a profile with its uuid in clear text and a complete network setting, then checks which
// parts of each survive a load. No refresh runs, so every value seen comes from storage.
TEST_F(RemoteAccessServiceTest, LoadMovesAPlainUuidAndKeepsOnlyPolicyNumbers) {
  const QString space = joinSpace();
  Json legacy = {
      {"schemaVersion", 1},
      {"validUntil", toStd(QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate))},
      {"revision", "3"},
      {"userId", toStd(space)},
      {"deviceId", "dev_1"},
      {"nodes", {serviceNode("east", 1)}},
      {"services", {{{"serviceId", "svc_jf"}, {"remotePort", 8096}}}},
      {"credential", {{"type", "vless"}, {"uuid", "7f1c2d3e-0000-4000-8000-00000000abcd"}}}};
  // The lease written above ends ten minutes from now, so it is still running when the service
  // loads.
  ConfigurationDatabase::writeSetting(fixture.db, "remote_access", "profile", legacy);
  Json outbound = {{"type", "vless"},
                   {"server", "relay.example.org"},
                   {"server_port", 443},
                   {"tls", {{"enabled", true}, {"server_name", "relay.example.org"}}}};
  // Outbound, uuid and proxy name all differ from the profile's, so the checks below can tell
  // which source won.
  ConfigurationDatabase::writeSetting(
      fixture.db, "remote_access", "network",
      {{"schemaVersion", 3},
       {"outbound", outbound},
       {"credential", {{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}}},
       {"proxies", {{{"name", "jf"}, {"remotePort", 8096}}}},
       {"policy",
        {{"probeTimeoutMs", 700},
         {"stabilitySeconds", 12},
         {"reconnectAttempts", 3},
         {"reconnectDelayMs", 250},
         {"allowCellular", false}}}});

  auto s = service();
  ASSERT_TRUE(s->profile());
  EXPECT_EQ(s->profile()->uuid(), "7f1c2d3e-0000-4000-8000-00000000abcd");
  EXPECT_FALSE(storedProfile()["credential"].contains("uuid"));
  EXPECT_EQ(storedCredential(), "7f1c2d3e-0000-4000-8000-00000000abcd");

  // The platform network: the active node's outbound, the profile's uuid and services, and
  // the stored policy numbers with cellular allowed.
  const RemoteNetwork network = s->network();
  ASSERT_TRUE(network.outbound);
  // This is the address of node east; relay.example.org here would mean that the stored outbound
  // had been used.
  EXPECT_EQ((*network.outbound)["server"], "127.0.0.1");
  EXPECT_EQ((*network.credential)["uuid"], "7f1c2d3e-0000-4000-8000-00000000abcd");
  ASSERT_EQ(network.proxies.size(), 1);
  EXPECT_EQ(network.proxies[0].name, "svc_jf");
  EXPECT_EQ(network.probeTimeoutMs, 700);
  EXPECT_EQ(network.reconnectAttempts, 3);
  // The stored policy says false, so true shows that the cellular refusal was not taken over with
  // the numbers.
  EXPECT_TRUE(network.allowCellular);
  ASSERT_FALSE(recorder->policies.isEmpty());
  EXPECT_EQ(recorder->policies.last().probeTimeoutMs, 700);
  EXPECT_EQ(recorder->policies.last().stabilitySeconds, 12);
  EXPECT_EQ(recorder->policies.last().reconnectDelayMs, 250);
  EXPECT_TRUE(recorder->opener);

  // Without the profile, the stored network alone: its outbound, credential and proxies and
  // its cellular refusal never apply.
  ConfigurationDatabase::writeSetting(fixture.db, "remote_access", "profile", nullptr);
  // A new service is needed, because the first one already holds the profile in memory.
  auto plain = service();
  const RemoteNetwork fallback = plain->network();
  EXPECT_FALSE(fallback.outbound);
  EXPECT_FALSE(fallback.credential);
  EXPECT_TRUE(fallback.proxies.isEmpty());
  EXPECT_TRUE(fallback.allowCellular);
  EXPECT_EQ(fallback.probeTimeoutMs, 700);
}

TEST_F(RemoteAccessServiceTest, ACatalogueOfAnOlderFormListsNothingAndSaysWhy) {
  const QString space = joinSpace();
  auto s = service();
  run(s->refreshPlatform());
  EXPECT_EQ(s->catalogError(), std::nullopt);
  // An older Connector's service names its state in words this version does not know.
  fixture.platform.setProfileExtra(space, {{"services", Json::array({{{"serviceId", "svc_1"},
                                                                      {"remotePort", 8096},
                                                                      {"connectorId", "conn_1"},
                                                                      {"name", "Files"},
                                                                      {"type", "webdav"},
                                                                      {"status", "active"}}})}});
  // This refresh must not throw: a catalogue that cannot be read costs the offers, and the reason
  // is left in catalogError().
  run(s->refreshPlatform());
  EXPECT_TRUE(s->discoveredSources().isEmpty());
  EXPECT_EQ(s->catalogError(), QStringLiteral("Invalid source lifecycle"));
}

TEST_F(RemoteAccessServiceTest, OfferedSecretsOpenWithTheSpacesStoredKeys) {
  const QString space = joinSpace();
  // The sync engine's store: a current key, and the key it replaced kept under its id.
  SyncSpaceIdentity identity(fixture.db, nullptr, SystemSourceSecureStore(fixture.secure));
  const SpaceKey replaced = SpaceKey::generate();
  const SpaceKey current = SpaceKey::generate();
  // The order matters: the key saved second becomes the current one, and the first becomes the
  // replaced key that must still open older secrets.
  run(identity._saveSpaceKey(space, replaced));
  run(identity._saveSpaceKey(space, current));

  struct Case {
    const char* uid;
    Json sealed;
    std::optional<QString> secret;
  };
  // Used only as the source the fourth seal is bound to; that offer is published under its own
  // uid, so the binding does not match although the key does.
  const char* const otherUid = "6f1c2d3e-aaaa-4bbb-8ccc-000000000009";
  const QList<Case> cases = {
      {"6f1c2d3e-aaaa-4bbb-8ccc-000000000001",
       SpaceCrypto::sealSecret(current, "pw-current", space,
                               "6f1c2d3e-aaaa-4bbb-8ccc-000000000001"),
       QStringLiteral("pw-current")},
      {"6f1c2d3e-aaaa-4bbb-8ccc-000000000002",
       SpaceCrypto::sealSecret(replaced, "pw-old", space, "6f1c2d3e-aaaa-4bbb-8ccc-000000000002"),
       QStringLiteral("pw-old")},
      // A key this device never held, a seal bound to another source, another space.
      {"6f1c2d3e-aaaa-4bbb-8ccc-000000000003",
       SpaceCrypto::sealSecret(SpaceKey::generate(), "x", space,
                               "6f1c2d3e-aaaa-4bbb-8ccc-000000000003"),
       std::nullopt},
      {"6f1c2d3e-aaaa-4bbb-8ccc-000000000004",
       SpaceCrypto::sealSecret(current, "x", space, otherUid), std::nullopt},
      {"6f1c2d3e-aaaa-4bbb-8ccc-000000000005",
       SpaceCrypto::sealSecret(current, "x", "space_other", "6f1c2d3e-aaaa-4bbb-8ccc-000000000005"),
       std::nullopt},
  };
  // Turns each case into an offer. The serviceId is the only place where the uid appears, so the
  // match with the seal depends on it, and the ports run from 8001 to 8005 so that no two offers
  // share one.
  Json services = Json::array();
  int port = 8000;
  for (const Case& c : cases)
    services.push_back({{"serviceId", std::string("service_") + c.uid},
                        {"remotePort", ++port},
                        {"connectorId", "conn_1"},
                        {"name", "Files"},
                        {"type", "webdav"},
                        {"sourceDescriptor",
                         {{"schemaVersion", 1},
                          {"kind", "webdav"},
                          {"application", {{"scheme", "http"}}},
                          {"connection", {{"username", "ann"}, {"secret", c.sealed}}}}}});
  fixture.platform.setProfileExtra(space, {{"services", services}});
  auto s = service();
  run(s->refreshPlatform());
  const QList<DiscoveredSource> offered = s->discoveredSources();
  // Guards the loop, which pairs offers and cases by index and relies on the offers keeping the
  // order they were published in.
  ASSERT_EQ(offered.size(), cases.size());
  for (int i = 0; i < cases.size(); ++i)
    EXPECT_EQ(run(s->openConnectorSecret(offered[i])), cases[i].secret) << cases[i].uid;

  // The space forgotten, nothing opens.
  run(identity._forgetSpaceKey(space));
  // This offer opened a moment ago, so nullopt now shows that the key is looked up for each call
  // and not remembered.
  EXPECT_EQ(run(s->openConnectorSecret(offered[0])), std::nullopt);
}

TEST_F(RemoteAccessServiceTest, NodesAreProbedFourAtATimeOverRealTls) {
  test::OpenSslTlsServer tls;
  ASSERT_TRUE(tls.start(fixture.ca)) << tls.error().toStdString();
  const QString space = joinSpace();
  Json nodes = Json::array();
  for (int i = 0; i < 5; ++i)
    nodes.push_back(serviceNode("n" + std::to_string(i), i, "127.0.0.1", tls.port()));
  // The sixth node points at a port without a listener, so one probe of the second batch fails.
  nodes.push_back(serviceNode("n5", 5, "127.0.0.1", test::freeLoopbackPort()));
  fixture.platform.setProfileExtra(space, {{"nodes", nodes}});
  auto s = service();
  run(s->refreshPlatform());
  ASSERT_EQ(s->profile()->nodes().size(), 6);

  ProbeLog log;
  RelayNodeProbe counting = [&log](Json node) { return countedProbe(&log, std::move(node)); };
  QElapsedTimer wall;
  wall.start();
  run(s->testPlatformNodes(counting));
  const qint64 wallMs = wall.elapsed();
  EXPECT_EQ(log.order, QStringList({"n0", "n1", "n2", "n3", "n4", "n5"}));
  // Four probes start together and log 0, 1, 2, 3. The next batch waits for all of them, so n4 and
  // n5 log 0 and 1. Had a new probe started as soon as one ended, n4 would have logged 3.
  EXPECT_EQ(log.startedWith, QList<int>({0, 1, 2, 3, 0, 1}));
  const auto& latency = s->nodeLatency();
  // The failed node has an entry too. value() also gives nullopt for a key that is absent, so only
  // the size tells the two apart.
  ASSERT_EQ(latency.size(), 6);
  for (int i = 0; i < 5; ++i) {
    const auto value = latency.value(QStringLiteral("n%1").arg(i));
    ASSERT_TRUE(value) << i;
    EXPECT_GE(*value, 0);
    // Catches a mix-up of units: the probe returns microseconds, and a 2 ms handshake stored
    // unconverted would read as 2000.
    EXPECT_LE(*value, wallMs);  // milliseconds, measured inside the run
  }
  EXPECT_EQ(latency.value("n5"), std::nullopt);  // nothing listens there
}

TEST_F(RemoteAccessServiceTest, ProbingRefusesACertificateTheSystemDoesNotTrust) {
  // A peer whose certificate does not name the server name fails the handshake.
  test::OpenSslTlsServer tls;
  ASSERT_TRUE(tls.start(fixture.ca));
  Json node = serviceNode("x", 1, "127.0.0.1", tls.port());
  // The control: server, port and certificate stay the same for both probes, so the failure below
  // can only come from the changed name.
  EXPECT_NO_THROW(run(probeRelayNodeWithin(node, kPatientProbe)));
  node["tlsServerName"] = "relay.other.example";
  EXPECT_THROW(run(probeRelayNodeWithin(node, kPatientProbe)), std::runtime_error);
}

}  // namespace
}  // namespace cdl
