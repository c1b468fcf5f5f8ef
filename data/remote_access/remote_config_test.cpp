#include "data/remote_access/remote_config.h"

#include "core/util/format_error.h"

#include <gtest/gtest.h>
#include <QRegularExpression>
#include <functional>

namespace cdl {
namespace {

QString remoteError(const char* json) {
  try {
    SourceRemote::fromJson(Json::parse(json));
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

TEST(SourceRemote, ParsesValidatesAndWritesItsForm) {
  const QString lan =
      "Automatic LAN access needs an HTTPS endpoint and a paired certificate SHA-256.";
  const QString pin(64, QLatin1Char('A'));
  EXPECT_EQ(remoteError(R"({"proxy":"p","mode":"remoteOnly","localAddress":"http://10.0.0.2"})"),
            "");
  EXPECT_EQ(remoteError(R"({"proxy":"p","mode":"automatic","localAddress":"http://10.0.0.2"})"),
            lan);
  EXPECT_EQ(
      remoteError(("{\"proxy\":\"p\",\"mode\":\"automatic\",\"localAddress\":\"https://10.0.0.2\","
                   "\"localTlsSha256\":\"" +
                   pin.toStdString() + "\"}")
                      .c_str()),
      "");
  EXPECT_EQ(
      remoteError(("{\"proxy\":\"p\",\"mode\":\"automatic\",\"localAddress\":\"https://10.0.0.2\","
                   "\"localTlsSha256\":\"" +
                   pin.chopped(1).toStdString() + "\"}")
                      .c_str()),
      lan);
  for (const QString& bad : {QString(65, QLatin1Char('a')), pin.chopped(1) + QLatin1Char('g')})
    EXPECT_EQ(remoteError(("{\"proxy\":\"p\",\"mode\":\"localOnly\",\"localAddress\":"
                           "\"https://10.0.0.2\",\"localTlsSha256\":\"" +
                           bad.toStdString() + "\"}")
                              .c_str()),
              lan)
        << bad.toStdString();
  EXPECT_EQ(remoteError(R"({"proxy":"p","mode":"localOnly","localAddress":"https://10.0.0.2:0"})"),
            "Remote access needs a valid HTTP(S) or SMB service endpoint.");
  EXPECT_EQ(remoteError(R"({"proxy":"p","accountId":"space_1"})"), "Invalid source owner");
  EXPECT_EQ(remoteError(R"({"proxy":"p","accountId":"","connectorId":"c"})"),
            "Invalid source owner");
  EXPECT_EQ(remoteError(R"({"proxy":" "})"), "Choose the proxy to use for remote access.");
  EXPECT_EQ(remoteError(R"({"proxy":"p","relay":"x"})"), "Unknown remote access field.");

  SourceRemote remote = SourceRemote::fromJson(
      Json::parse(R"({"proxy":"p","managedLocal":false,"localAddress":""})"));
  EXPECT_EQ(dumpJson(remote.toJson()), R"({"proxy":"p","mode":"remoteOnly"})");
  EXPECT_EQ(
      dumpJson(
          SourceRemote::fromJson(Json::parse(dumpJson(remote.toJson()).toStdString())).toJson()),
      dumpJson(remote.toJson()));
}

TEST(RemoteAccessConfig, EndpointCheck) {
  EXPECT_NO_THROW(RemoteAccessConfig::endpoint("smb://nas/share"));
  EXPECT_NO_THROW(RemoteAccessConfig::endpoint("https://jf:8920"));
  for (const char* bad : {"http://h:0", "ftp://h", "https://u@h", "https://h/a?x=1", "https://h/#f",
                          "https://h/a/../b", "smb://h/a%5Cb"})
    EXPECT_THROW(RemoteAccessConfig::endpoint(bad), FormatError) << bad;
}

// The message an outbound gets from validateOutbound; empty when it passes.
QString outboundError(const Json& outbound) {
  try {
    RemotePairing::validateOutbound(outbound);
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

Json verifiedOutbound() {
  return {{"type", "vless"},
          {"server", "relay.example.org"},
          {"server_port", 443},
          {"uuid", "7f1c2d3e-0000-4000-8000-000000000001"},
          {"tls", {{"enabled", true}, {"server_name", "relay.example.org"}}}};
}

TEST(RemotePairing, AcceptsOnlyVerifiedPlainVlessOutbounds) {
  const QString shape =
      "Pairing needs a VLESS TLS/REALITY outbound with certificate verification on.";
  const QString hostText = "Invalid proxy host or configuration length.";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    QString message;
  };
  const std::vector<Case> cases = {
      {"as built", [](Json&) {}, ""},
      {"insecure false", [](Json& o) { o["tls"]["insecure"] = false; }, ""},
      {"insecure true", [](Json& o) { o["tls"]["insecure"] = true; }, shape},
      {"verification off", [](Json& o) { o["tls"]["enabled"] = false; }, shape},
      {"no tls", [](Json& o) { o.erase("tls"); }, "Invalid proxy TLS server name."},
      {"type in capitals", [](Json& o) { o["type"] = "VLESS"; }, shape},
      {"port 0", [](Json& o) { o["server_port"] = 0; }, shape},
      {"port 65536", [](Json& o) { o["server_port"] = 65536; }, shape},
      {"port as real", [](Json& o) { o["server_port"] = 443.0; }, shape},
      {"uuid malformed", [](Json& o) { o["uuid"] = "7f1c2d3e"; }, shape},
      {"unknown member", [](Json& o) { o["password"] = "x"; }, shape},
      {"flow and utls",
       [](Json& o) {
         o["flow"] = "xtls-rprx-vision";
         o["tls"]["utls"] = {{"enabled", true}};
       },
       ""},
      {"host header",
       [](Json& o) {
         o["transport"] = {{"type", "ws"}, {"headers", {{"Host", "cdn.example.org"}}}};
       },
       ""},
      {"auth header",
       [](Json& o) {
         o["transport"] = {{"type", "ws"}, {"headers", {{"Authorization", "Bearer x"}}}};
       },
       "Transport auth headers cannot be written into the public route configuration."},
      {"private key",
       [](Json& o) {
         o["tls"]["certificate"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----";
       },
       "The CA configuration cannot contain a private key."},
      {"private key in a list",
       [](Json& o) {
         o["tls"]["certificate"] = {"-----BEGIN CERTIFICATE-----",
                                    "-----BEGIN RSA PRIVATE KEY-----"};
       },
       "The CA configuration cannot contain a private key."},
      {"reality secret",
       [](Json& o) {
         o["tls"]["reality"] = {{"enabled", true}, {"private_key", "k"}};
       },
       "The REALITY client stores only public parameters."},
      {"unknown tls member", [](Json& o) { o["tls"]["fingerprint"] = "x"; },
       "Unsupported TLS configuration field."},
      {"host 253", [](Json& o) { o["server"] = std::string(249, 'a') + ".org"; }, ""},
      {"host 254", [](Json& o) { o["server"] = std::string(250, 'a') + ".org"; }, hostText},
      {"host a", [](Json& o) { o["server"] = "a"; }, ""},
      {"host -a", [](Json& o) { o["server"] = "-a"; }, hostText},
      {"host a-", [](Json& o) { o["server"] = "a-"; }, hostText},
      {"host ::1", [](Json& o) { o["server"] = "::1"; }, ""},
      {"host not text", [](Json& o) { o["server"] = 7; }, hostText},
      {"server name -a", [](Json& o) { o["tls"]["server_name"] = "-a"; },
       "Invalid proxy TLS server name."},
  };
  for (const Case& c : cases) {
    Json outbound = verifiedOutbound();
    c.change(outbound);
    EXPECT_EQ(outboundError(outbound), c.message) << c.name;
  }
  // The whole JSON text counts: 65536 characters pass, 65537 do not.
  Json sized = verifiedOutbound();
  sized["tls"]["alpn"] = "";
  const int base = dumpJson(sized).size();
  sized["tls"]["alpn"] = std::string(65536 - base, 'h');
  EXPECT_EQ(dumpJson(sized).size(), 65536);
  EXPECT_EQ(outboundError(sized), "");
  sized["tls"]["alpn"] = std::string(65537 - base, 'h');
  EXPECT_EQ(outboundError(sized), hostText);
}

TEST(RemoteAccessConfig, ARouteIsCheckedWholeWithItsRelayUser) {
  RemoteAccessConfig route;
  route.proxy = "svc";
  route.remotePort = 8096;
  route.credential = OrderedJson{{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}};
  route.outbound = OrderedJson(verifiedOutbound());
  route.outbound.erase("uuid");
  EXPECT_NO_THROW(route.validate());
  route.outbound["tls"]["insecure"] = true;
  EXPECT_THROW(route.validate(), FormatError);
  // Not ready: the empty outbound is not checked.
  route.outbound = OrderedJson::object();
  route.remoteReady = false;
  EXPECT_NO_THROW(route.validate());
  route.outbound = OrderedJson{{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}};
  try {
    route.validate();
    ADD_FAILURE() << "an outbound with a uuid passed";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "The UUID may only be stored in the credential.");
  }
}

TEST(RemoteAccessConfig, RelayOutboundTakesOnlyTheSessionsRelayUserAndIsChecked) {
  RemoteAccessConfig route;
  route.proxy = "svc";
  route.remotePort = 8096;
  route.credential = OrderedJson{{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}};
  route.outbound = OrderedJson(verifiedOutbound());
  route.outbound.erase("uuid");
  const Json granted = {{"uuid", "7f1c2d3e-0000-4000-8000-0000000000ff"},
                        {"tls", {{"enabled", true}, {"insecure", true}}},
                        {"server", "evil.example"},
                        {"note", "x"}};
  const OrderedJson merged = route.relayOutbound(granted);
  EXPECT_EQ(merged["uuid"], "7f1c2d3e-0000-4000-8000-0000000000ff");
  EXPECT_EQ(merged["server"], "relay.example.org");
  EXPECT_FALSE(merged["tls"].contains("insecure"));
  EXPECT_FALSE(merged.contains("note"));
  // A session user id of the wrong form fails the merged check.
  EXPECT_THROW(route.relayOutbound(Json{{"uuid", "not-a-uuid"}}), FormatError);
  EXPECT_EQ(route.relayOutbound()["uuid"], "7f1c2d3e-0000-4000-8000-000000000001");

  // The key is the SHA-256 of the route's text, which holds the user id; the key does not.
  const QString key = route.key();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(key).hasMatch()) << key.toStdString();
  EXPECT_FALSE(key.contains("7f1c2d3e"));
  RemoteAccessConfig other = route;
  other.remotePort = 8097;
  EXPECT_NE(other.key(), key);
  route.managedSession =
      QMap<QString, QString>{{"spaceId", "s"}, {"nodeId", "n"}, {"serviceId", "svc"}};
  EXPECT_NE(route.forPlaybackSession().key(), route.forPlaybackSession().key());
}

QString networkError(const Json& document) {
  try {
    RemoteNetwork::fromJson(document);
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

Json networkDocument() {
  Json outbound = verifiedOutbound();
  outbound.erase("uuid");
  return {{"schemaVersion", 3},
          {"outbound", outbound},
          {"credential", {{"uuid", "7f1c2d3e-0000-4000-8000-000000000001"}}},
          {"proxies", {{{"name", "jf"}, {"remotePort", 8096}, {"kind", "jellyfin"}}}},
          {"policy",
           {{"probeTimeoutMs", 2000},
            {"stabilitySeconds", 30},
            {"reconnectAttempts", 2},
            {"reconnectDelayMs", 1000},
            {"allowCellular", false}}}};
}

TEST(RemoteNetwork, DocumentsPoliciesAndRoutes) {
  const QString version =
      "The remote access configuration has an incompatible version or unknown fields.";
  const QString policyText = "The remote connection policy is not supported.";
  const QString proxies =
      "Proxy names must be non-empty and unique, and remotePort must be a valid port.";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    QString message;
  };
  const std::vector<Case> cases = {
      {"as built", [](Json&) {}, ""},
      {"schema 2", [](Json& d) { d["schemaVersion"] = 2; }, version},
      {"extra key", [](Json& d) { d["relay"] = true; }, version},
      {"lowest bounds",
       [](Json& d) {
         d["policy"]["probeTimeoutMs"] = 200;
         d["policy"]["stabilitySeconds"] = 5;
         d["policy"]["reconnectAttempts"] = 0;
         d["policy"]["reconnectDelayMs"] = 100;
       },
       ""},
      {"highest bounds",
       [](Json& d) {
         d["policy"]["probeTimeoutMs"] = 10000;
         d["policy"]["stabilitySeconds"] = 300;
         d["policy"]["reconnectAttempts"] = 5;
         d["policy"]["reconnectDelayMs"] = 10000;
       },
       ""},
      {"probe 199", [](Json& d) { d["policy"]["probeTimeoutMs"] = 199; }, policyText},
      {"stability 301", [](Json& d) { d["policy"]["stabilitySeconds"] = 301; }, policyText},
      {"huge delay", [](Json& d) { d["policy"]["reconnectDelayMs"] = 1ULL << 40; }, policyText},
      {"uuid in outbound",
       [](Json& d) { d["outbound"]["uuid"] = "7f1c2d3e-0000-4000-8000-000000000001"; },
       "The UUID may only be stored in the credential."},
      {"outbound alone", [](Json& d) { d.erase("credential"); },
       "The outbound and its credential must both be present."},
      {"credential without uuid", [](Json& d) { d["credential"] = Json::object(); },
       "Invalid remote credential."},
      {"insecure outbound", [](Json& d) { d["outbound"]["tls"]["insecure"] = true; },
       "Pairing needs a VLESS TLS/REALITY outbound with certificate verification on."},
      {"blank name", [](Json& d) { d["proxies"][0]["name"] = " "; }, proxies},
      {"port 0", [](Json& d) { d["proxies"][0]["remotePort"] = 0; }, proxies},
      {"same name twice", [](Json& d) { d["proxies"].push_back(d["proxies"][0]); }, proxies},
      {"names apart by a blank",
       [](Json& d) {
         Json twin = d["proxies"][0];
         twin["name"] = "jf ";
         d["proxies"].push_back(twin);
       },
       ""},
  };
  for (const Case& c : cases) {
    Json document = networkDocument();
    c.change(document);
    EXPECT_EQ(networkError(document), c.message) << c.name;
  }

  const RemoteNetwork network = RemoteNetwork::fromJson(networkDocument());
  EXPECT_TRUE(network.allowCellular);
  const OrderedJson written = network.toJson();
  EXPECT_EQ(written["policy"]["allowCellular"], true);
  EXPECT_EQ(dumpJson(RemoteNetwork::fromJson(Json(written)).toJson()), dumpJson(written));

  SourceRemote remote;
  remote.proxy = "jf";
  const auto route = network.routeFor(remote);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->remotePort, 8096);
  EXPECT_TRUE(route->remoteReady);
  EXPECT_FALSE(route->managedSession);
  EXPECT_NO_THROW(route->validate());
  remote.proxy = "other";
  EXPECT_FALSE(network.routeFor(remote));
  EXPECT_FALSE(network.routeFor(std::nullopt));
  remote.proxy = "jf";
  EXPECT_FALSE(RemoteNetwork::builtIn().routeFor(remote));
  EXPECT_EQ(RemoteNetwork::builtIn().runtimePolicy().probeTimeoutMs, 2000);
}

TEST(RemoteProxy, DefaultFor) {
  const RemoteProxy smb{"nas", 445, std::nullopt, QString("smb")};
  const RemoteProxy dav{"files", 8080, std::nullopt, QString("webdav")};
  const RemoteProxy named{"jellyfin", 8096, std::nullopt, std::nullopt};
  EXPECT_FALSE(RemoteProxy::defaultFor({smb, dav}, "ftp"));
  EXPECT_EQ(RemoteProxy::defaultFor({dav}, "smb")->name, "files");
  EXPECT_EQ(RemoteProxy::defaultFor({smb, dav}, "webdav")->name, "files");
  EXPECT_EQ(RemoteProxy::defaultFor({smb, named}, "jellyfin")->name, "jellyfin");
  EXPECT_FALSE(RemoteProxy::defaultFor({}, "smb"));
}

}  // namespace
}  // namespace cdl
