/*
 * Checks how a device profile is parsed and read, without a network. The tests start from one
 * well-formed profile object, change a field or two and look at the refusal's message or at the
 * values read back. profileError turns a thrown FormatError into its message, so accepted and
 * refused profiles fit the same table. Further tests cover the comparison of revisions, the order
 * of nodes with the choice of the active one, and when the catalogue check is called. Times are
 * taken relative to the current clock, so the profiles do not run out.
 */
#include "data/remote_access/relay_device_profile.h"

#include "core/util/format_error.h"

#include <gtest/gtest.h>
#include <functional>

namespace cdl {
namespace {

const char* const kProfileUuid = "7f1c2d3e-0000-4000-8000-000000000001";

// A UTC time as ISO text, without fractions of a second; a negative count gives a time already
// past.
QString inMinutes(int minutes) {
  return QDateTime::currentDateTimeUtc().addSecs(minutes * 60).toString(Qt::ISODate);
}

// The id also makes up the host and the TLS server name, so nodes with different ids never share
// an address.
Json relayNode(const char* id, int sortOrder) {
  return {{"nodeId", id},
          {"name", std::string("Node ") + id},
          {"status", "enabled"},
          {"sortOrder", sortOrder},
          {"host", std::string(id) + ".relay.example.org"},
          {"port", 443},
          {"tlsServerName", std::string(id) + ".relay.example.org"}};
}

// The second service has only an id and a port, which keeps the optional name, connectorName and
// type covered by every test that parses this object.
Json deviceProfile() {
  return {{"schemaVersion", 1},
          {"validUntil", toStd(inMinutes(15))},
          {"revision", "4"},
          {"userId", "space_1"},
          {"deviceId", "dev_1"},
          {"nodes", {relayNode("east", 1), relayNode("west", 2)}},
          {"services",
           {{{"serviceId", "svc_jf"},
             {"remotePort", 8096},
             {"name", "Jellyfin"},
             {"connectorName", "Home"},
             {"type", "jellyfin"}},
            {{"serviceId", "svc_nas"}, {"remotePort", 445}}}},
          {"credential", {{"type", "vless"}, {"uuid", kProfileUuid}}}};
}

// An empty text means the profile was accepted. Exceptions other than FormatError pass through and
// fail the calling test.
QString profileError(const Json& profile, const RelayCatalogCheck& check = {}) {
  try {
    RelayDeviceProfile::parse(profile, check);
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

TEST(RelayDeviceProfile, ValidatesWhatThePlatformIssued) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    QString message;
  };
  const QString invalid = "Invalid Relay profile";
  const QString node = "Invalid Relay node";
  // The 30 and 32 minute cases lie on either side of the limit on how far ahead validUntil may be;
  // the gap leaves room for the time between stamping and parsing. An expired profile still
  // parses, since expiry is a question for valid().
  const std::vector<Case> cases = {
      {"as issued", [](Json&) {}, ""},
      {"valid 30 minutes ahead", [](Json& p) { p["validUntil"] = toStd(inMinutes(30)); }, ""},
      {"valid 32 minutes ahead", [](Json& p) { p["validUntil"] = toStd(inMinutes(32)); }, invalid},
      {"expired", [](Json& p) { p["validUntil"] = toStd(inMinutes(-5)); }, ""},
      {"validUntil not a time", [](Json& p) { p["validUntil"] = "soon"; }, invalid},
      {"validUntil a number", [](Json& p) { p["validUntil"] = 5; }, invalid},
      {"revision 0", [](Json& p) { p["revision"] = "0"; }, ""},
      {"revision beyond 64 bits", [](Json& p) { p["revision"] = "123456789012345678901234567890"; },
       ""},
      {"revision -1", [](Json& p) { p["revision"] = "-1"; }, invalid},
      {"revision 1.5", [](Json& p) { p["revision"] = "1.5"; }, invalid},
      {"revision a number", [](Json& p) { p["revision"] = 4; }, invalid},
      {"schema 2", [](Json& p) { p["schemaVersion"] = 2; }, invalid},
      {"no deviceId", [](Json& p) { p.erase("deviceId"); }, invalid},
      {"services not a list", [](Json& p) { p["services"] = Json::object(); }, invalid},
      {"credential of another type", [](Json& p) { p["credential"]["type"] = "trojan"; },
       "Invalid Relay credential"},
      {"malformed uuid without nodes",
       [](Json& p) {
         // With the node list emptied, the refusal cannot come from a node: the uuid is checked
         // even when no node would use it.
         p["nodes"] = Json::array();
         p["credential"]["uuid"] = "relay-user";
       },
       "Pairing needs a VLESS TLS/REALITY outbound with certificate verification on."},
      {"a disabled node", [](Json& p) { p["nodes"][1]["status"] = "disabled"; }, node},
      {"sortOrder as real", [](Json& p) { p["nodes"][0]["sortOrder"] = 5.0; }, node},
      {"node host -a", [](Json& p) { p["nodes"][0]["host"] = "-a"; },
       "Invalid proxy host or configuration length."},
      {"node twice", [](Json& p) { p["nodes"][1]["nodeId"] = "east"; }, "Duplicate Relay node"},
      {"service port 0", [](Json& p) { p["services"][1]["remotePort"] = 0; },
       "Invalid Relay service"},
      {"service twice", [](Json& p) { p["services"][1]["serviceId"] = "svc_jf"; },
       "Duplicate Relay service"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so that changes do not add up.
    Json profile = deviceProfile();
    c.change(profile);
    EXPECT_EQ(profileError(profile), c.message) << c.name;
  }

  Json expired = deviceProfile();
  expired["validUntil"] = toStd(inMinutes(-5));
  EXPECT_FALSE(RelayDeviceProfile::parse(expired).valid());
  const RelayDeviceProfile profile = RelayDeviceProfile::parse(deviceProfile());
  EXPECT_TRUE(profile.valid());
  EXPECT_EQ(profile.userId(), "space_1");
  EXPECT_EQ(profile.deviceId(), "dev_1");
  EXPECT_EQ(profile.uuid(), kProfileUuid);
  ASSERT_EQ(profile.services().size(), 2);
  // The label joins connectorName and name; the other service has neither and so gets no label.
  EXPECT_EQ(profile.services()[0].label, QString("Home · Jellyfin"));
  EXPECT_EQ(profile.services()[0].kind, QString("jellyfin"));
  EXPECT_FALSE(profile.services()[1].label);
  // Compares addresses, not contents: a copied profile has to point at the very same raw object.
  EXPECT_EQ(&profile.raw(), &RelayDeviceProfile(profile).raw());
}

// As text, "9" would sort after "10" and "007" would differ from "7". The two 30-digit values
// exceed 64 bits and differ only in their last digit, which a floating-point comparison would
// lose.
TEST(RelayDeviceProfile, RevisionsCompareAsNumbers) {
  // Dereferences the parsed value unchecked, so it may only be given text that parses.
  const auto rev = [](const char* text) { return *RelayRevision::parse(text); };
  EXPECT_LT(rev("9"), rev("10"));
  EXPECT_EQ(rev("007"), rev("7"));
  EXPECT_EQ(rev("-0"), rev("0"));
  EXPECT_GT(rev("123456789012345678901234567891"), rev("123456789012345678901234567890"));
  for (const char* bad : {"", "-1", "1.5", "0x10", "1e3"})
    EXPECT_FALSE(RelayRevision::parse(bad)) << bad;
}

TEST(RelayDeviceProfile, NodesSortAndTheConnectorsVoteNamesTheActiveOne) {
  Json p = deviceProfile();
  // Given as b, a, c: c comes first with sortOrder 1, then a before b, because their equal 5
  // leaves the decision to the id.
  p["nodes"] = {relayNode("b", 5), relayNode("a", 5), relayNode("c", 1)};
  RelayDeviceProfile sorted = RelayDeviceProfile::parse(p);
  QStringList order;
  for (const Json& node : sorted.nodes()) order << fromStd(node["nodeId"].get<std::string>());
  EXPECT_EQ(order, QStringList({"c", "a", "b"}));
  EXPECT_FALSE(sorted.activeNodeId());  // no serviceStatus
  EXPECT_EQ(sorted.activeNode()->value("nodeId", ""), "c");

  struct Vote {
    Json status;
    std::optional<QString> active;
  };
  // In the first list both services report west and only one reports east. In the second each node
  // has one vote, and the tie goes to east, the earlier node. In the third, north is no node of
  // this profile and s2 reports nothing, so no node is active.
  const std::vector<Vote> votes = {
      {Json::array({{{"serviceId", "s1"}, {"readyNodeIds", {"west", "west"}}},
                    {{"serviceId", "s2"}, {"readyNodeIds", {"west", "east"}}}}),
       QString("west")},
      {Json::array({{{"serviceId", "s1"}, {"readyNodeIds", {"east"}}},
                    {{"serviceId", "s2"}, {"readyNodeIds", {"west"}}}}),
       QString("east")},
      {Json::array({{{"serviceId", "s1"}, {"readyNodeIds", {"north"}}}, {{"serviceId", "s2"}}}),
       std::nullopt},
  };
  for (const Vote& vote : votes) {
    Json voted = deviceProfile();
    voted["serviceStatus"] = vote.status;
    const RelayDeviceProfile profile = RelayDeviceProfile::parse(voted);
    EXPECT_EQ(profile.activeNodeId(), vote.active) << vote.status.dump();
    // Without a ready node the first sorted node stands in.
    EXPECT_EQ(fromStd(profile.activeNode()->value("nodeId", "")), vote.active.value_or("east"));
  }
  Json bare = deviceProfile();
  // With no nodes there is no first one to fall back on either.
  bare["nodes"] = Json::array();
  EXPECT_FALSE(RelayDeviceProfile::parse(bare).activeNode());
}

TEST(RelayDeviceProfile, TheCatalogueCheckRunsOnlyForACatalogue) {
  int checks = 0;
  // Throws on any call, so an accepted profile already shows that the check did not run; the
  // counter shows that it ran once, not more.
  const RelayCatalogCheck refuse = [&checks](const Json&) {
    ++checks;
    throw FormatError(QStringLiteral("Invalid source catalog"));
  };
  EXPECT_EQ(profileError(deviceProfile(), refuse), "");
  EXPECT_EQ(checks, 0);
  Json withCatalog = deviceProfile();
  // An empty catalogue is enough: the presence of the key decides, not its content.
  withCatalog["sourceCatalog"] = Json::object();
  EXPECT_EQ(profileError(withCatalog, refuse), "Invalid source catalog");
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace cdl
