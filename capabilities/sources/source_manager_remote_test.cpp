/*
 * Runs a SourceManager against a fake remote access service and a fake transport, both of which
 * the test keeps hold of. A test first stores configurations through a manager without remote
 * access, then sets up the fakes, and then builds a remote manager over the same database. From
 * there it changes the fakes and checks how the manager's configurations, runtimes, texts and
 * announcements follow. Managers built within one test share the same two fakes, so the counters
 * add up across them.
 */
#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_texts.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace cdl {
namespace {

using namespace cdl::test;

// The remote access service with a catalogue, routes and authorisations the test sets.
class FakeRemoteAccess : public SourceRemoteAccess {
 public:
  // The count goes up before the throw, so a failed attempt is counted as well. As this is a
  // coroutine, the exception reaches the caller when the task is awaited.
  QCoro::Task<void> load() override {
    ++loads;
    if (failLoad) throw std::runtime_error("profile unreadable");
    co_return;
  }
  // Routes are keyed by the proxy, which managed() sets to the service id. Without an entry the
  // service reports no route, which is different from being unauthorised.
  std::optional<RemoteAccessConfig> routeFor(const SourceRemote& remote) override {
    if (!routes.contains(remote.proxy)) return std::nullopt;
    return routes.value(remote.proxy);
  }
  // Carries four fields of the policy over to the network one by one. With no policy set there is
  // no network at all, rather than one full of defaults.
  std::optional<RemoteNetwork> platformNetwork() override {
    if (!policy) return std::nullopt;
    RemoteNetwork network;
    network.probeTimeoutMs = policy->probeTimeoutMs;
    network.stabilitySeconds = policy->stabilitySeconds;
    network.reconnectAttempts = policy->reconnectAttempts;
    network.reconnectDelayMs = policy->reconnectDelayMs;
    return network;
  }
  bool ownsSource(const std::optional<SourceRemote>&) override { return true; }
  bool sourceAuthorized(const SourceRemote& remote) override {
    return authorized.contains(remote.proxy);
  }
  QList<DiscoveredSource> discoveredSources() override { return offered; }
  // Hiding goes by identity(), so an offer built anew for the same service matches the one that
  // was hidden.
  bool isSourceHidden(const DiscoveredSource& source) override {
    return hidden.contains(source.identity());
  }
  QCoro::Task<void> setSourceHidden(DiscoveredSource source, bool hide) override {
    if (hide)
      hidden.insert(source.identity());
    else
      hidden.remove(source.identity());
    // Called after the set is updated, so a listener that reads back sees the new state. The
    // callback is empty until a manager has registered one.
    if (changed) changed();
    co_return;
  }
  bool profileValid() override { return valid; }
  bool signedIn() override { return session; }
  QCoro::Task<void> refreshPlatform() override {
    ++refreshes;
    co_return;
  }
  QCoro::Task<std::optional<QString>> openConnectorSecret(DiscoveredSource source) override {
    // The prefix and the service id let a test tell that the answer came from here and for which
    // source.
    co_return QStringLiteral("opened:") + source.serviceId;
  }
  void startSubscription() override { ++subscriptions; }
  void setChangedCallback(std::function<void()> callback) override {
    changed = std::move(callback);
  }
  void dispose() override { disposed = true; }

  int loads = 0;
  bool failLoad = false;
  QHash<QString, RemoteAccessConfig> routes;
  std::optional<RemoteRuntimePolicy> policy;
  QSet<QString> authorized;
  QList<DiscoveredSource> offered;
  QSet<QString> hidden;
  bool valid = true;
  bool session = true;
  int refreshes = 0;
  int subscriptions = 0;
  bool disposed = false;
  std::function<void()> changed;
};

class FakeTransport : public SourceRemoteTransport {
 public:
  std::function<void()> subscribeNetworkChanges(std::function<void()> listener) override {
    listeners.append(listener);
    const int index = listeners.size() - 1;
    // Cancelling empties the slot instead of removing it, because the other cancel functions hold
    // indexes into the same list.
    return [this, index]() { listeners[index] = {}; };
  }
  void networkChanged() override { ++resets; }
  std::optional<SelectedPath> selectedPath(const QString& instanceId) override {
    if (!paths.contains(instanceId)) return std::nullopt;
    return paths.value(instanceId);
  }
  void emitChange() {
    for (const auto& l : listeners)
      if (l) l();
  }
  QList<std::function<void()>> listeners;
  QHash<QString, SelectedPath> paths;
  int resets = 0;
};

// Space and connector are the same as in managed(), so an offer and a stored instance with equal
// service ids describe one service.
DiscoveredSource offer(const QString& service, const QString& name, const QString& type = "webdav",
                       const QString& status = "enabled") {
  DiscoveredSource source;
  source.spaceId = "space_a";
  source.connectorId = "c1";
  source.serviceId = service;
  source.name = name;
  source.type = type;
  source.status = status;
  return source;
}

SourceConfig managed(const QString& id, const QString& service, const QString& name,
                     const QString& serviceName) {
  SourceConfig config;
  config.id = id;
  config.kind = SourceKind::webdav;
  config.name = name;
  config.address = "http://source-" + service + ".cdl.invalid";
  SourceRemote remote;
  remote.proxy = service;
  remote.accountId = QStringLiteral("space_a");
  remote.connectorId = QStringLiteral("c1");
  remote.serviceName = serviceName;
  config.remote = remote;
  return config;
}

// Two routes made here differ in their port alone, which is enough for the manager to see a
// changed route.
RemoteAccessConfig route(int port) {
  RemoteAccessConfig r;
  r.proxy = "relay";
  r.remotePort = port;
  r.credential = OrderedJson{{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}};
  r.outbound = OrderedJson{{"type", "vless"},
                           {"server", "relay.example.org"},
                           {"server_port", 443},
                           {"tls", {{"enabled", true}, {"server_name", "relay.example.org"}}}};
  return r;
}

class RemoteTest : public SourceManagerTest {
 protected:
  std::unique_ptr<SourceManager> remoteManager() {
    SourceManagerOptions options;
    // The factory captures the shared pointer and ignores its argument, so a second manager in the
    // same test gets the same fake with its counters.
    auto access = access_;
    options.remoteAccess = [access](SourceConfigurationService&) { return access; };
    options.transport = transport_;
    return manager(true, options);
  }
  // Stores configurations the way an earlier session left them.
  void store(const QList<SourceConfig>& configs) {
    // A manager without remote access does the saving, so no offers are applied to the rows yet.
    // It is disposed before the test goes on to build a remote manager.
    auto plain = manager();
    for (const auto& c : configs) test::run(plain->save(c, QString()));
    test::run(plain->dispose());
  }
  // Reads the row with a separate SQLite client, so it shows what was really written and not what
  // a manager holds in memory. An empty answer converts to 0.
  qint64 revisionOf(const QString& id) {
    return test::sqlite3CliQuery(
               file(),
               "SELECT revision FROM plugin_instance_configs WHERE instance_id='" + id + "';")
        .trimmed()
        .toLongLong();
  }

  std::shared_ptr<FakeRemoteAccess> access_ = std::make_shared<FakeRemoteAccess>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(RemoteTest, InstancesFollowTheConnectorsOffers) {
  store({managed("x", "service_1", "Old", "Old"), managed("y", "service_2", "Mine", "Two")});
  // Taken before the remote manager loads, since that load is what writes the rows.
  const qint64 x = revisionOf("x"), y = revisionOf("y");
  DiscoveredSource renamed = offer("service_1", "New");
  // Only this offer carries a descriptor, so only "x" is expected to get a new address.
  renamed.sourceDescriptor = Json::parse(
      R"({"schemaVersion":1,"kind":"webdav","application":{"scheme":"https","tlsServerName":"nas.example","basePath":"/dav"}})");
  access_->offered = {renamed, offer("service_2", "Two renamed")};

  auto m = remoteManager();
  test::run(m->load());
  EXPECT_EQ(access_->subscriptions, 1);
  // Name and address of "x" change in one write, so its revision rises by one and not by two.
  EXPECT_EQ(revisionOf("x"), x + 1);
  EXPECT_EQ(revisionOf("y"), y + 1);
  QHash<QString, SourceConfig> byId;
  for (const auto& c : m->configs()) byId.insert(c.id, c);
  EXPECT_EQ(byId["x"].name, "New");  // it still had the service's name
  // Put together from the descriptor's scheme, server name and base path.
  EXPECT_EQ(byId["x"].address, "https://nas.example/dav");
  EXPECT_EQ(byId["y"].name, "Mine");  // a name of the user's own stays
  // The service's name is followed even when the shown name stays, which is why the revision of
  // "y" rose too.
  EXPECT_EQ(byId["y"].remote->serviceName, "Two renamed");

  // Nothing changed since: nothing is written.
  auto again = remoteManager();
  test::run(again->load());
  EXPECT_EQ(revisionOf("x"), x + 1);
  test::run(again->dispose());
  test::run(m->dispose());
  EXPECT_TRUE(access_->disposed);
}

// Walks through the refusals in turn and shows which check wins when several fail: first the offer
// and its type, then the authorisation, then the route.
TEST_F(RemoteTest, RoutesAreCheckedAgainstTheOffers) {
  store({managed("x", "service_1", "X", "X")});
  access_->offered = {offer("service_1", "X")};
  auto m = remoteManager();
  test::run(m->load());
  const SourceConfig config = m->configs().first();
  const auto textOf = [&](const SourceConfig& c) {
    return pluginFailure([&] { m->withRemoteRoute(c); }).second;
  };

  access_->authorized.insert("service_1");
  EXPECT_EQ(textOf(config), "Connector has not reported an available route yet.");
  // Now both authorisation and route are lacking, and the text is about the account, so
  // authorisation is checked before the route.
  access_->authorized.clear();
  EXPECT_EQ(textOf(config), "Account verification required");
  // A real call is refused with the same text as the direct check.
  EXPECT_EQ(pluginFailure([&] { test::run(m->browse("x", page())); }).second,
            "Account verification required");
  // The stored instance is webdav. The account is still not authorised, yet the type is what gets
  // reported. An offer that is gone altogether gives the same text below.
  access_->offered = {offer("service_1", "X", "smb")};
  EXPECT_EQ(textOf(config), "Service type changed. Set up the connection again.");
  access_->offered = {};
  EXPECT_EQ(textOf(config), "Service type changed. Set up the connection again.");

  access_->offered = {offer("service_1", "X")};
  access_->authorized.insert("service_1");
  access_->routes.insert("service_1", route(1000));
  // The 500 passes through platformNetwork() on its way to the attached policy.
  access_->policy = RemoteRuntimePolicy{500, 5, 1, 100, false};
  const SourceConfig attached = m->withRemoteRoute(config);
  ASSERT_TRUE(attached.remoteAccess.has_value());
  EXPECT_EQ(attached.remoteAccess->remotePort, 1000);
  EXPECT_EQ(attached.remoteRuntimePolicy->probeTimeoutMs, 500);
  // An instance without a remote part gets no route and the network's policy.
  const SourceConfig plain = m->withRemoteRoute(local("a"));
  EXPECT_FALSE(plain.remoteAccess.has_value());
  EXPECT_EQ(plain.remoteRuntimePolicy->probeTimeoutMs, 500);
  test::run(m->dispose());
}

TEST_F(RemoteTest, RouteAndNetworkChangesRetireOnlyRemoteRuntimes) {
  store({managed("x", "service_1", "X", "X"), local("a")});
  access_->offered = {offer("service_1", "X")};
  access_->authorized.insert("service_1");
  access_->routes.insert("service_1", route(1000));
  auto m = remoteManager();
  QList<SourceChange> events;
  QObject::connect(m.get(), &SourceManager::changed,
                   [&](const SourceChange& c) { events.append(c); });
  test::run(m->browse("x", page()));
  test::run(m->browse("a", page()));
  EXPECT_EQ(log_->created, 2);
  // Compared by identity below: the same object has to stay live, not an equal one made later.
  const auto localRuntime = m->liveRuntime("a");

  // The manager passes the change on to the transport, counted in resets, and drops the remote
  // runtime. The next browse then makes a third object.
  transport_->emitChange();
  EXPECT_EQ(transport_->resets, 1);
  EXPECT_EQ(m->liveRuntime("x"), nullptr);
  EXPECT_EQ(m->liveRuntime("a"), localRuntime);
  test::run(m->browse("x", page()));
  EXPECT_EQ(log_->created, 3);

  // Changed remote settings: the runtime whose route changed goes, and the list is announced.
  access_->routes.insert("service_1", route(2000));
  ASSERT_TRUE(access_->changed);
  access_->changed();
  // The announcement comes some time after the callback, so the test waits for it before looking
  // at the runtimes.
  ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }));
  EXPECT_EQ(events.first().type, SourceChange::Type::directoryChanged);
  EXPECT_EQ(m->liveRuntime("x"), nullptr);
  EXPECT_EQ(m->liveRuntime("a"), localRuntime);
  test::run(m->dispose());
  EXPECT_TRUE(transport_->listeners.first() == nullptr);  // the subscription was cancelled
}

TEST_F(RemoteTest, OfferedSourcesForTheSourceScreens) {
  store({managed("x", "service_1", "X", "X"), local("a")});
  DiscoveredSource hiddenOne = offer("service_6", "Hidden");
  // Four of the five must not be offered for set-up: one is already configured, one was removed,
  // one is of type ftp and one is hidden. A disabled service is still listed.
  access_->offered = {offer("service_1", "X"), offer("service_3", "Disabled", "smb", "disabled"),
                      offer("service_4", "Gone", "smb", "removed"),
                      offer("service_5", "Ftp", "ftp"), hiddenOne};
  access_->hidden.insert(hiddenOne.identity());
  access_->authorized.insert("service_1");
  access_->routes.insert("service_1", route(1000));
  {
    // The fake would answer that it is signed in, so false shows that a manager that has not
    // loaded does not consult it.
    auto fresh = remoteManager();
    EXPECT_FALSE(fresh->platformSignedIn());  // the service was never asked for
  }
  auto m = remoteManager();
  test::run(m->load());
  EXPECT_TRUE(m->platformSignedIn());
  QStringList pending;
  for (const auto& s : m->pendingDiscoveredSources()) pending << s.serviceId;
  EXPECT_EQ(pending, QStringList{"service_3"});

  EXPECT_EQ(m->visibleConfigs().size(), 2);
  // Hides the service behind "x". The instance leaves the visible list but stays configured, so
  // configs() still has both.
  test::run(m->hideDiscoveredSource(offer("service_1", "X"), true));
  EXPECT_EQ(m->visibleConfigs().size(), 1);
  EXPECT_EQ(m->configs().size(), 2);

  test::run(m->syncDiscoveredSources());
  EXPECT_EQ(access_->refreshes, 1);
  // Without a session the sync ends without a refresh, so the count stays at 1.
  access_->session = false;
  test::run(m->syncDiscoveredSources());
  EXPECT_EQ(access_->refreshes, 1);

  DiscoveredSource sealed = offer("service_3", "Disabled", "smb");
  // The fake would open a secret for whatever it is given, so no value here means the manager
  // found no sealed secret in the descriptor and did not ask.
  EXPECT_EQ(test::run(m->connectorSecret(sealed)), std::nullopt);
  sealed.sourceDescriptor =
      Json::parse(R"({"connection":{"username":"u","secret":{"v":1,"kid":"k","n":"n","c":"c"}}})");
  EXPECT_EQ(test::run(m->connectorSecret(sealed)), QStringLiteral("opened:service_3"));

  // The chosen path counts for 30 s, and only for a ready instance.
  EXPECT_EQ(m->connectionUsesLocal("x"), std::nullopt);
  test::run(m->browse("x", page()));
  // The path times are all taken from this one moment, 29 s and 31 s back, which leaves a second
  // of slack on either side of the limit.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  transport_->paths.insert("x", {true, now - 29000});
  EXPECT_EQ(m->connectionUsesLocal("x"), true);
  transport_->paths.insert("x", {false, now - 29000});
  EXPECT_EQ(m->connectionUsesLocal("x"), false);
  transport_->paths.insert("x", {true, now - 31000});
  EXPECT_EQ(m->connectionUsesLocal("x"), std::nullopt);

  // A disabled instance whose owner withdrew it reports a failure, not "disabled".
  test::run(m->setEnabled("x", false));
  EXPECT_EQ(m->applicationStatus("x"), SourceApplicationStatus::disabled);
  // Withdrawing the authorisation shows at once, with no reload in between.
  access_->authorized.clear();
  EXPECT_EQ(m->applicationStatus("x"), SourceApplicationStatus::failed);
  test::run(m->dispose());
}

// A failed load must not be remembered as the outcome. The second call has to ask the service
// again, which the count of 2 proves.
TEST_F(RemoteTest, AFailedRemoteLoadIsTriedAgain) {
  access_->failLoad = true;
  auto m = remoteManager();
  EXPECT_THROW(test::run(m->load()), std::runtime_error);
  access_->failLoad = false;
  test::run(m->load());
  EXPECT_EQ(access_->loads, 2);
  test::run(m->dispose());
}

}  // namespace
}  // namespace cdl
