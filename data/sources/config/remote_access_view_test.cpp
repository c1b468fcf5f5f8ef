/*
 * Checks which sources a view owns, authorises, migrates and routes, and what a route contains.
 * Each test starts from one valid profile with two nodes and two services, alters the JSON or the
 * view's session fields, and asks the view again. Plain remotes carry no account and are routed
 * without the catalogue, while Connector remotes have to be found in it, so comparing the two
 * shows which check refused a route.
 */
#include "data/sources/config/remote_access_view.h"

#include "core/util/format_error.h"

#include <gtest/gtest.h>
#include <functional>

namespace cdl {
namespace {

// 64 hex digits, as the descriptor's identity check demands.
const char* const kViewPin = "cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34";

// The id is also the first label of the host, which lets nodeOf read the chosen node back from a
// route.
Json viewNode(const char* id, int sortOrder) {
  return {{"nodeId", id},
          {"name", id},
          {"status", "enabled"},
          {"sortOrder", sortOrder},
          {"host", std::string(id) + ".relay.example.org"},
          {"port", 443},
          {"tlsServerName", std::string(id) + ".relay.example.org"}};
}

// Tests address the lists by position: svc_jf comes first and svc_dav second, in the services and
// in the catalogue. Only svc_dav has a descriptor with local access and a former account.
Json viewProfile() {
  const Json localAccess = {
      {"mode", "direct_https"},
      {"endpoint", "https://192.168.1.20:8443/dav"},
      {"identity", {{"kind", "tls_certificate_sha256"}, {"value", kViewPin}}}};
  // The scheme http needs no TLS server name, and the base path /dav equals the path of the LAN
  // endpoint, as the descriptor check requires.
  const Json descriptor = {{"schemaVersion", 1},
                           {"kind", "webdav"},
                           {"application", {{"scheme", "http"}, {"basePath", "/dav"}}},
                           {"localAccess", localAccess}};
  // The validity is taken from the clock at each call, 900 seconds ahead, so the profile stays
  // valid while a test runs.
  return {{"schemaVersion", 1},
          {"validUntil", toStd(QDateTime::currentDateTimeUtc().addSecs(900).toString(Qt::ISODate))},
          {"revision", "2"},
          {"userId", "space_1"},
          {"deviceId", "dev_1"},
          {"nodes", {viewNode("east", 1), viewNode("west", 2)}},
          {"services",
           {{{"serviceId", "svc_jf"}, {"remotePort", 8096}, {"type", "jellyfin"}},
            {{"serviceId", "svc_dav"}, {"remotePort", 8080}, {"type", "webdav"}}}},
          {"credential", {{"type", "vless"}, {"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}}},
          {"sourceCatalog",
           {{"schemaVersion", 1},
            {"spaceId", "space_1"},
            {"revision", "2"},
            {"items",
             {{{"serviceId", "svc_jf"},
               {"connectorId", "conn_1"},
               {"name", "Jellyfin"},
               {"type", "jellyfin"}},
              {{"serviceId", "svc_dav"},
               {"connectorId", "conn_1"},
               {"name", "Files"},
               {"type", "webdav"},
               {"migratedFromAccountId", "acct_old"},
               {"sourceDescriptor", descriptor}}}}}}};
}

// clientUserId stays unset, so ownership rests on the profile's user id alone until a test sets
// one. A profile that does not parse throws here, before the view is asked.
RemoteAccessView viewOf(const Json& profile) {
  RemoteAccessView view;
  view.signedIn = true;
  view.syncSpaceId = "space_1";
  view.profile = std::make_shared<const RelayDeviceProfile>(RelayDeviceProfile::parse(profile));
  return view;
}

// Leaves the account unset, which makes routeFor skip the authorisation step. LAN address and pin
// are filled in only for modes that may use the local network.
SourceRemote plainRemote(const char* proxy, RemoteConnectionMode mode) {
  SourceRemote remote;
  remote.proxy = proxy;
  remote.mode = mode;
  if (mode != RemoteConnectionMode::remoteOnly) {
    remote.localAddress = "https://10.0.0.9:8920";
    remote.localTlsSha256 = QString(kViewPin);
  }
  return remote;
}

// Clears the LAN address and pin that plainRemote may have set, so any that show up in a route
// must come from the catalogue.
SourceRemote connectorRemote(const char* proxy, RemoteConnectionMode mode) {
  SourceRemote remote = plainRemote(proxy, mode);
  remote.accountId = "space_1";
  remote.connectorId = "conn_1";
  remote.managedLocal = true;
  remote.localAddress.reset();
  remote.localTlsSha256.reset();
  return remote;
}

QString nodeOf(const std::optional<RemoteAccessConfig>& route) {
  // Looking up a missing key on a const Json object is undefined, so "server" is tested first; a
  // route without a node has an empty outbound.
  if (!route || !route->outbound.contains("server")) return {};
  // Takes the first label of the host: west.relay.example.org gives west.
  return fromStd(route->outbound["server"].get<std::string>()).section('.', 0, 0);
}

TEST(RemoteAccessView, RoutesFollowTheReadyNodeAndTheMeteringFlag) {
  using Mode = RemoteConnectionMode;
  // Gives svc_jf the node west, while the profile without a status would yield east, so the two
  // ways of choosing a node give different results.
  const Json readyWest = Json::array({{{"serviceId", "svc_jf"}, {"readyNodeIds", {"west"}}},
                                      {{"serviceId", "svc_dav"}, {"readyNodeIds", {"east"}}}});
  // svc_jf is listed but without "readyNodeIds", which must count as no ready node and not fall
  // back to the active one.
  const Json jfUnreported = Json::array(
      {{{"serviceId", "svc_jf"}}, {{"serviceId", "svc_dav"}, {"readyNodeIds", {"east"}}}});
  struct Case {
    const char* name;
    Json serviceStatus;  // null: none in the profile
    bool metering;
    SourceRemote remote;
    bool routed;
    QString node;  // empty: not remote-ready
    // Whether a managed session is expected, which takes both the metering flag and a node.
    bool managed;
  };
  const std::vector<Case> cases = {
      {"its own ready node", readyWest, false, plainRemote("svc_jf", Mode::remoteOnly), true,
       "west", false},
      {"no status: the first node", Json(), false, plainRemote("svc_jf", Mode::remoteOnly), true,
       "east", false},
      {"unreported remote-only", jfUnreported, false, plainRemote("svc_jf", Mode::remoteOnly),
       false, "", false},
      {"unreported automatic", jfUnreported, false, plainRemote("svc_jf", Mode::automatic), true,
       "", false},
      {"metered with a node", readyWest, true, plainRemote("svc_jf", Mode::remoteOnly), true,
       "west", true},
      {"metered without a node", jfUnreported, true, plainRemote("svc_jf", Mode::automatic), true,
       "", false},
      {"unknown service", readyWest, false, plainRemote("svc_x", Mode::remoteOnly), false, "",
       false},
  };
  for (const Case& c : cases) {
    Json profile = viewProfile();
    // A null status leaves the key out entirely, the one condition here under which the active
    // node is used.
    if (!c.serviceStatus.is_null()) profile["serviceStatus"] = c.serviceStatus;
    if (c.metering) profile["meteringRequired"] = true;
    const auto route = viewOf(profile).routeFor(c.remote);
    ASSERT_EQ(route.has_value(), c.routed) << c.name;
    // A case that expects no route ends here, since the checks below dereference it.
    if (!route) continue;
    EXPECT_EQ(nodeOf(route), c.node) << c.name;
    EXPECT_EQ(route->remoteReady, !c.node.isEmpty()) << c.name;
    // Without a node the outbound is an empty object, not one with null fields.
    if (c.node.isEmpty()) {
      EXPECT_EQ(route->outbound, OrderedJson::object()) << c.name;
    }
    EXPECT_EQ(route->credential["uuid"], "7f1c2d3e-0000-4000-8000-000000000001") << c.name;
    EXPECT_EQ(route->remotePort, 8096) << c.name;
    EXPECT_EQ(route->managedSession.has_value(), c.managed) << c.name;
    if (c.managed) {
      // The session names the same node as the outbound, so metering and traffic refer to one
      // relay.
      EXPECT_EQ(*route->managedSession,
                (QMap<QString, QString>{
                    {"spaceId", "space_1"}, {"nodeId", c.node}, {"serviceId", "svc_jf"}}));
    }
    // Also holds for the automatic routes without a node, which rest on the LAN address and pin
    // alone.
    EXPECT_NO_THROW(route->validate()) << c.name;
    // The relay user id travels only in the credential.
    EXPECT_FALSE(route->outbound.contains("uuid")) << c.name;
  }
}

TEST(RemoteAccessView, ManagedLanSettingsComeFromTheConnectorsDescriptor) {
  using Mode = RemoteConnectionMode;
  // The remote arrives without LAN settings, so the address and pin expected below can only be the
  // descriptor's.
  const auto route = viewOf(viewProfile()).routeFor(connectorRemote("svc_dav", Mode::automatic));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->mode, Mode::automatic);
  EXPECT_EQ(route->localAddress, QString("https://192.168.1.20:8443/dav"));
  EXPECT_EQ(route->localTlsSha256, QString(kViewPin));
  EXPECT_NO_THROW(route->validate());

  // The descriptor lost its local access: remote-only without LAN settings, or no route at all
  // for a local-only source.
  Json lost = viewProfile();
  // Item 1 is svc_dav; the entry itself stays offered and enabled, so authorisation still passes.
  lost["sourceCatalog"]["items"][1]["sourceDescriptor"].erase("localAccess");
  const auto remoteOnly = viewOf(lost).routeFor(connectorRemote("svc_dav", Mode::automatic));
  ASSERT_TRUE(remoteOnly);
  EXPECT_EQ(remoteOnly->mode, Mode::remoteOnly);
  EXPECT_FALSE(remoteOnly->localAddress);
  EXPECT_FALSE(remoteOnly->localTlsSha256);
  EXPECT_FALSE(viewOf(lost).routeFor(connectorRemote("svc_dav", Mode::localOnly)));

  // A Connector source the catalogue no longer offers enabled is not routed.
  Json disabled = viewProfile();
  disabled["sourceCatalog"]["items"][1]["status"] = "disabled";
  EXPECT_FALSE(viewOf(disabled).routeFor(connectorRemote("svc_dav", Mode::automatic)));
  SourceRemote otherConnector = connectorRemote("svc_dav", Mode::automatic);
  // The account is still space_1 and the service exists, so the connector id alone makes the
  // lookup fail.
  otherConnector.connectorId = "conn_2";
  EXPECT_FALSE(viewOf(viewProfile()).routeFor(otherConnector));
}

TEST(RemoteAccessView, SessionSpaceAndValidityGateEverything) {
  // One remote without an account and one Connector remote for the same service, so a differing
  // answer comes from ownership or the catalogue.
  const SourceRemote remote = plainRemote("svc_jf", RemoteConnectionMode::remoteOnly);
  const SourceRemote owned = connectorRemote("svc_jf", RemoteConnectionMode::remoteOnly);
  RemoteAccessView view = viewOf(viewProfile());
  EXPECT_TRUE(view.routeFor(remote));
  EXPECT_TRUE(view.sourceAuthorized(owned));
  EXPECT_EQ(view.discoveredSources().size(), 2);

  // The copies share the one immutable profile; only their session fields differ.
  RemoteAccessView signedOut = view;
  signedOut.signedIn = false;
  EXPECT_FALSE(signedOut.routeFor(remote));
  EXPECT_TRUE(signedOut.discoveredSources().isEmpty());
  EXPECT_TRUE(signedOut.ownsSource(remote));  // no remote owner: always owned
  EXPECT_TRUE(signedOut.ownsSource(std::nullopt));
  EXPECT_FALSE(signedOut.ownsSource(owned));

  RemoteAccessView otherSpace = view;
  // The profile still belongs to space_1, so a session in another space may not use it even for a
  // plain remote.
  otherSpace.syncSpaceId = "space_2";
  EXPECT_FALSE(otherSpace.routeFor(remote));
  EXPECT_TRUE(otherSpace.discoveredSources().isEmpty());

  Json expired = viewProfile();
  // One second in the past: the profile still parses, and only valid() turns it down.
  expired["validUntil"] = toStd(QDateTime::currentDateTimeUtc().addSecs(-1).toString(Qt::ISODate));
  EXPECT_FALSE(viewOf(expired).routeFor(remote));
  EXPECT_FALSE(viewOf(expired).sourceAuthorized(owned));

  // An e-mail account's client: its user id is the account, its sync space the owner.
  RemoteAccessView account = view;
  // The user id now differs from the source's account space_1, so the decision moves to the sync
  // space, which still matches.
  account.clientUserId = "acct_1";
  EXPECT_TRUE(account.ownsSource(owned));
  // The profile still names space_1, yet with neither user id nor sync space equal to the account
  // the source is no longer owned.
  account.syncSpaceId = "space_9";
  EXPECT_FALSE(account.ownsSource(owned));

  SourceRemote former = connectorRemote("svc_dav", RemoteConnectionMode::automatic);
  // Equals the former account in the catalogue entry of svc_dav. The source may therefore be
  // migrated, but until its account changes it is neither owned nor routed.
  former.accountId = "acct_old";
  EXPECT_TRUE(view.canMigrateSource(former));
  EXPECT_FALSE(view.canMigrateSource(owned));
  EXPECT_FALSE(view.ownsSource(former));
  EXPECT_FALSE(view.routeFor(former));

  // A broken older-form catalogue routes no Connector source, and says why when listed.
  Json older = viewProfile();
  older.erase("sourceCatalog");
  // With a connector and a name, beside the type it already has, the service becomes a catalogue
  // entry, so the unknown status below is an error and not a reason to skip it.
  older["services"][0]["connectorId"] = "conn_1";
  older["services"][0]["name"] = "Jellyfin";
  older["services"][0]["status"] = "paused";
  // The parse error arises while the source is being authorised, and routeFor turns it into no
  // route.
  EXPECT_FALSE(viewOf(older).routeFor(owned));
  EXPECT_THROW(viewOf(older).discoveredSources(), FormatError);
  // A plain remote is routed without reading the catalogue, so the same broken profile still
  // serves it.
  EXPECT_TRUE(viewOf(older).routeFor(remote));
}

}  // namespace
}  // namespace cdl
