/*
 * Checks how a device profile's catalogue becomes DiscoveredSource values, how those turn into
 * draft configurations, how a sealed secret is opened and how hidden sources are stored. The
 * catalogue cases apply one change each to the parts of a valid WebDAV entry, join the parts,
 * parse the result and compare the FormatError text, with an empty text standing for success. The
 * hiding test works on a configuration database in a temporary directory, because the hidden lists
 * are settings kept there.
 */
#include "data/sources/config/discovered_source.h"

#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <functional>

namespace cdl {
namespace {

// 64 hex digits, the length of a SHA-256 in hex; the local identity check depends on that length.
const char* const kPin = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";

// The parts agree with each other on purpose: the endpoint's path /media matches the base path
// /media/, as one trailing slash makes no difference. Changing either of them alone breaks the
// local identity, which several cases below rely on.
Json webdavDescriptor() {
  return {{"schemaVersion", 1},
          {"kind", "webdav"},
          {"application",
           {{"scheme", "https"}, {"basePath", "/media/"}, {"tlsServerName", "nas.home"}}},
          {"connection", {{"username", "ann"}, {"domain", "HOME"}}},
          {"localAccess",
           {{"mode", "direct_https"},
            {"endpoint", "https://192.168.1.20:8443/media"},
            {"identity", {{"kind", "tls_certificate_sha256"}, {"value", kPin}}}}}};
}

// The space id and the revision stand both in the profile and in its catalogue and must be equal.
// The cases change only the inner copy to make them disagree.
Json catalogProfile(Json items) {
  return {{"userId", "space_1"},
          {"revision", "7"},
          {"sourceCatalog",
           {{"schemaVersion", 1}, {"spaceId", "space_1"}, {"revision", "7"}, {"items", items}}}};
}

Json davEntry() {
  return {{"serviceId", "svc_dav"},
          {"connectorId", "conn_1"},
          {"name", "Files"},
          {"type", "webdav"},
          {"sourceDescriptor", webdavDescriptor()}};
}

// Other exception types are not caught and fail the test, so a message in the result proves that a
// FormatError was thrown.
QString catalogError(const Json& profile) {
  try {
    DiscoveredSource::parseCatalog(profile);
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

TEST(DiscoveredSource, CatalogueAndDescriptorChecks) {
  struct Case {
    const char* name;
    // Gets the three parts while they are still separate. An edit of the descriptor must go
    // through the third argument, since the loop overwrites the entry's "sourceDescriptor"
    // afterwards; likewise it overwrites the catalogue's "items".
    std::function<void(Json& profile, Json& entry, Json& descriptor)> change;
    QString message;
  };
  const QString descriptorShape = "Invalid source descriptor";
  const QString basePath = "Invalid source base path";
  const QString localIdentity = "Invalid local identity";
  const QString local = "Unsupported local access";
  // A removed entry still parses, while an unknown status such as "paused" fails. The base path
  // /media// passes the path check itself and is refused only when compared with the endpoint's
  // path, hence the local identity message there.
  const std::vector<Case> cases = {
      {"as published", [](Json&, Json&, Json&) {}, ""},
      {"without status", [](Json&, Json& e, Json&) { e.erase("status"); }, ""},
      {"paused", [](Json&, Json& e, Json&) { e["status"] = "paused"; }, "Invalid source lifecycle"},
      {"removed", [](Json&, Json& e, Json&) { e["status"] = "removed"; }, ""},
      {"catalogue of another revision",
       [](Json& p, Json&, Json&) { p["sourceCatalog"]["revision"] = "8"; },
       "Invalid source catalog"},
      {"catalogue of another space",
       [](Json& p, Json&, Json&) { p["sourceCatalog"]["spaceId"] = "space_2"; },
       "Invalid source catalog"},
      {"entry without type", [](Json&, Json& e, Json&) { e.erase("type"); },
       "Invalid source catalog entry"},
      {"descriptor of another kind", [](Json&, Json&, Json& d) { d["kind"] = "smb"; },
       descriptorShape},
      {"scheme ftp", [](Json&, Json&, Json& d) { d["application"]["scheme"] = "ftp"; },
       "Invalid source scheme"},
      {"base //media", [](Json&, Json&, Json& d) { d["application"]["basePath"] = "//media"; },
       basePath},
      {"base with a query", [](Json&, Json&, Json& d) { d["application"]["basePath"] = "/m?x"; },
       basePath},
      {"base with a blank", [](Json&, Json&, Json& d) { d["application"]["basePath"] = "/m x"; },
       basePath},
      {"base ending in two slashes",
       [](Json&, Json&, Json& d) { d["application"]["basePath"] = "/media//"; }, localIdentity},
      {"https without a server name",
       [](Json&, Json&, Json& d) { d["application"].erase("tlsServerName"); },
       "Invalid source TLS identity"},
      {"user name with a newline",
       [](Json&, Json&, Json& d) { d["connection"]["username"] = "ann\nroot"; },
       "Invalid source connection"},
      {"sealed secret of version 2",
       [](Json&, Json&, Json& d) {
         // The other three fields are present, so the case turns on the version number.
         d["connection"]["secret"] = {{"v", 2}, {"kid", "k"}, {"n", "n"}, {"c", "c"}};
       },
       "Invalid source connection"},
      {"endpoint over http",
       [](Json&, Json&, Json& d) { d["localAccess"]["endpoint"] = "http://192.168.1.20/media"; },
       localIdentity},
      {"endpoint with user info",
       [](Json&, Json&, Json& d) {
         // Scheme, host, port and path stay those of the valid endpoint; only the user part is
         // added.
         d["localAccess"]["endpoint"] = "https://u@192.168.1.20:8443/media";
       },
       localIdentity},
      {"endpoint on another path",
       [](Json&, Json&, Json& d) {
         // The address is well formed, but its path /other does not match the base path /media/.
         d["localAccess"]["endpoint"] = "https://192.168.1.20:8443/other";
       },
       localIdentity},
      {"pin of 63 digits",
       [](Json&, Json&, Json& d) {
         // Drops the first digit, 64 - 1 = 63, and leaves the rest valid hex.
         d["localAccess"]["identity"]["value"] = std::string(kPin).substr(1);
       },
       localIdentity},
      {"local access of another mode",
       [](Json&, Json&, Json& d) { d["localAccess"]["mode"] = "relay"; }, local},
      {"local access on smb",
       [](Json&, Json& e, Json& d) {
         // Type, kind and scheme have to change together: with the type left at "webdav" the kind
         // mismatch would be reported as an invalid descriptor. The WebDAV entry's "localAccess"
         // stays in place and is what gets refused.
         e["type"] = "smb";
         d["kind"] = "smb";
         d["application"] = {{"scheme", "smb"}};
       },
       local},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no change leaks into the next one.
    Json entry = davEntry();
    Json descriptor = webdavDescriptor();
    Json profile = catalogProfile(Json::array());
    c.change(profile, entry, descriptor);
    // Json assignment copies, so the parts can be joined only after the change; a later edit of
    // the descriptor would not reach the profile.
    entry["sourceDescriptor"] = descriptor;
    profile["sourceCatalog"]["items"] = Json::array({entry});
    EXPECT_EQ(catalogError(profile), c.message) << c.name;
  }
  // Repeated service ids fail the whole catalogue.
  EXPECT_EQ(catalogError(catalogProfile(Json::array({davEntry(), davEntry()}))),
            "Invalid source catalog entry");

  const QList<DiscoveredSource> sources =
      DiscoveredSource::parseCatalog(catalogProfile(Json::array({davEntry()})));
  ASSERT_EQ(sources.size(), 1);
  const DiscoveredSource& dav = sources.front();
  EXPECT_EQ(dav.identity(), "space_1/conn_1/svc_dav");
  EXPECT_TRUE(dav.enabled());
  EXPECT_TRUE(dav.supportsLocal());
  const SourceConfig drafted = dav.draft();
  // The identity with the prefix "connector:" in front.
  EXPECT_EQ(drafted.id, "connector:space_1/conn_1/svc_dav");
  // The host is the descriptor's TLS server name, not the LAN address, and the base path keeps its
  // trailing slash.
  EXPECT_EQ(drafted.address, "https://nas.home/media/");
  EXPECT_EQ(drafted.domain, "");  // only smb takes the domain
  ASSERT_TRUE(drafted.remote);
  EXPECT_EQ(drafted.remote->mode, RemoteConnectionMode::automatic);
  // With managedLocal set, the endpoint and pin below are the descriptor's own values, and routing
  // reads them from the catalogue again each time.
  EXPECT_TRUE(drafted.remote->managedLocal);
  EXPECT_EQ(drafted.remote->localAddress, QString("https://192.168.1.20:8443/media"));
  EXPECT_EQ(drafted.remote->localTlsSha256, QString(kPin));
}

TEST(DiscoveredSource, OlderCatalogueDraftsAndSourceUids) {
  // The older form reads the services, skipping what cannot be an entry.
  const Json older = {
      {"userId", "space_1"},
      {"services",
       {{{"serviceId", "svc_1:a"}, {"connectorId", "c"}, {"name", "Dav"}, {"type", "webdav"}},
        {{"serviceId", "svc_nas"},
         {"connectorId", "c"},
         {"name", "NAS"},
         {"type", "smb"},
         {"sourceDescriptor",
          {{"schemaVersion", 1},
           {"kind", "smb"},
           {"application", {{"scheme", "smb"}, {"basePath", "/share"}}},
           {"connection", {{"username", "ann"}, {"domain", "HOME"}}}}}},
        {{"serviceId", "svc_port"}, {"remotePort", 8096}},
        "not an entry"}}};
  const QList<DiscoveredSource> sources = DiscoveredSource::parseCatalog(older);
  // Two of the four items remain: svc_port has no connector, name or type, and the last one is not
  // an object. The assertion also guards the indexing that follows.
  ASSERT_EQ(sources.size(), 2);
  const SourceConfig dav = sources[0].draft();
  // Without a descriptor there is no server name, so the host is built from the service id:
  // svc_1:a becomes svc-1-a, as "_" and ":" both turn into hyphens. Names under .invalid are
  // reserved and never resolve.
  EXPECT_EQ(dav.address, "http://source-svc-1-a.cdl.invalid");
  // With no local access offered, the relay is the only way left.
  EXPECT_EQ(dav.remote->mode, RemoteConnectionMode::remoteOnly);
  EXPECT_FALSE(sources[0].supportsLocal());
  const SourceConfig nas = sources[1].draft();
  EXPECT_EQ(nas.domain, "HOME");
  // A descriptor without a server name gets a built host too, yet its scheme and base path are
  // used.
  EXPECT_EQ(nas.address, "smb://source-svc-nas.cdl.invalid/share");

  struct Uid {
    const char* serviceId;
    std::optional<QString> uid;
  };
  // The third id differs from the first only in the version digit that opens the UUID's third
  // group: 4 is accepted, 1 is not. The prefix matches in either case.
  const std::vector<Uid> uids = {
      {"service_6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab",
       QString("6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab")},
      {"SERVICE_6F1C2D3E-AAAA-4BBB-8CCC-0123456789AB",
       QString("6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab")},
      {"service_6f1c2d3e-aaaa-1bbb-8ccc-0123456789ab", std::nullopt},  // version 1
      {"svc_1", std::nullopt},
  };
  for (const Uid& u : uids) {
    DiscoveredSource source;
    source.serviceId = u.serviceId;
    EXPECT_EQ(source.sourceUid(), u.uid) << u.serviceId;
  }
}

TEST(DiscoveredSource, OpenSecretAnswersNoneForEverythingButAnOpenedSeal) {
  DiscoveredSource source;
  source.spaceId = "space_1";
  source.serviceId = "service_6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab";
  Json descriptor = webdavDescriptor();
  descriptor["connection"]["secret"] = {{"v", 1}, {"kid", "k1"}, {"n", "n"}, {"c", "c"}};
  source.sourceDescriptor = descriptor;
  // Records the arguments of each opener call, space id first, to show what the secret is bound
  // to.
  QStringList seen;
  const SealedSecretOpener opener = [&seen](const Json& sealed, const QString& space,
                                            const QString& uid) -> std::optional<QString> {
    seen << space << uid;
    if (sealed.value("kid", "") != "k1") return std::nullopt;
    return QStringLiteral("pw");
  };
  EXPECT_EQ(source.openSecret(opener), QString("pw"));
  // Two items mean a single call so far, and the uid arrives without its "service_" prefix.
  EXPECT_EQ(seen, QStringList({"space_1", "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"}));
  // An empty std::function throws std::bad_function_call when called, so this must end in none
  // before or despite the call.
  EXPECT_FALSE(source.openSecret({}));  // no space key
  const SealedSecretOpener broken = [](const Json&, const QString&,
                                       const QString&) -> std::optional<QString> {
    // Not a FormatError, so openSecret has to absorb more than the catalogue's own exception type.
    throw std::runtime_error("authentication_failed");
  };
  EXPECT_FALSE(source.openSecret(broken));
  DiscoveredSource version1 = source;
  // This id yields no source uid, so there is nothing to bind the secret to, although the opener
  // would accept the key id.
  version1.serviceId = "service_6f1c2d3e-aaaa-1bbb-8ccc-0123456789ab";
  EXPECT_FALSE(version1.openSecret(opener));
}

TEST(DiscoveredSource, HidingKeepsOneIdentityAndShowingClearsTheFormerAccount) {
  // Declared before the database so that it is destroyed after it: the database closes before its
  // directory is removed.
  QTemporaryDir dir = test::makeTempDir();
  sql::Database db = ConfigurationDatabase::openAt(dir.path());
  DiscoveredSource source;
  source.spaceId = "space_1";
  source.connectorId = "conn_1";
  source.serviceId = "svc_dav";
  source.migratedFromAccountId = "acct_old";
  const auto hiddenList = [&db](const char* space) {
    return ConfigurationDatabase::readSetting(db, "source_discovery",
                                              QStringLiteral("hidden:") + space);
  };
  EXPECT_FALSE(isDiscoveredSourceHidden(db, source));
  setDiscoveredSourceHidden(db, source, true);
  // Hiding twice must not store the identity twice, as the list compared next shows.
  setDiscoveredSourceHidden(db, source, true);
  EXPECT_EQ(hiddenList("space_1"), Json::array({"space_1/conn_1/svc_dav"}));
  EXPECT_TRUE(isDiscoveredSourceHidden(db, source));

  // The number 5 and the other service's identity are there to survive: showing the source may
  // take out only its own identity under the former account.
  ConfigurationDatabase::writeSetting(db, "source_discovery", "hidden:acct_old",
                                      Json::array({"acct_old/conn_1/svc_dav", 5, "acct_old/x/y"}));
  setDiscoveredSourceHidden(db, source, false);
  EXPECT_EQ(hiddenList("space_1"), Json::array());
  EXPECT_EQ(hiddenList("acct_old"), Json::array({5, "acct_old/x/y"}));
  EXPECT_FALSE(isDiscoveredSourceHidden(db, source));
  // Hidden under the former account alone still counts.
  ConfigurationDatabase::writeSetting(db, "source_discovery", "hidden:acct_old",
                                      Json::array({"acct_old/conn_1/svc_dav"}));
  // The space's own list is empty by now, so the match can come only through
  // migratedFromAccountId.
  EXPECT_TRUE(isDiscoveredSourceHidden(db, source));
}

}  // namespace
}  // namespace cdl
