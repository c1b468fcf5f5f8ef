/*
 * Runs the sign-in coroutines to their end against a fake media server and checks the results, the
 * errors and the requests that went out. A test sets canned answers by method and path, calls the
 * flow through test::run, then reads the recorded requests to see what was sent, or that nothing
 * was. Errors are compared as a pair of code and user text, so a changed wording fails a test as
 * well; the remote case compares the code alone. The Plex tests follow the order of use: PIN,
 * polling, server list, address probe.
 */
#include "data/sources/media/source_sign_in.h"

#include <gtest/gtest.h>

#include "tests/support/fake_media_server.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginFailure;

// GoogleTest builds a new fixture for each test, so canned answers and recorded requests don't
// carry over from one test to the next.
class SignInTest : public ::testing::Test {
 protected:
  // Points the three Plex addresses at the fake server, so these tests send nothing to the public
  // service. The result is a shared_ptr because SourceSignIn derives from enable_shared_from_this.
  std::shared_ptr<SourceSignIn> signIn(
      std::shared_ptr<RemoteTransport> transport = remoteTransport()) {
    PlexAccountAddresses addresses;
    addresses.api = server_.url("/api/v2/");
    addresses.resources = server_.url("/api/v2/resources");
    addresses.signInPage = server_.url("/auth");
    return std::make_shared<SourceSignIn>(addresses, transport);
  }
  test::FakeMediaServer server_;
};

TEST_F(SignInTest, APinWithoutExpiryLastsFiveMinutesThenPollingFailsWithoutARequest) {
  // "soon" is no date and there is no expiresIn, so the flow has to fall back to its own lifetime
  // of 300 seconds.
  server_.json("POST", "/api/v2/pins", R"({"id": 42, "code": "AB12", "expiresAt": "soon"})");
  auto flow = signIn();
  // The clock is read before and after the call. The fallback expiry must lie between the two
  // readings plus 300 seconds, which needs no fixed clock.
  const QDateTime before = QDateTime::currentDateTimeUtc();
  const PlexPin pin = test::run(flow->startPlex("src"));
  EXPECT_EQ(pin.id, 42);
  EXPECT_GE(pin.expiresAt, before.addSecs(300));
  EXPECT_LE(pin.expiresAt, QDateTime::currentDateTimeUtc().addSecs(300));
  // The brackets of context[device][product] have to arrive as %5B and %5D, and the client id
  // "src" gets the same prefix here as in the request header.
  EXPECT_EQ(pin.signInUri.fragment(QUrl::FullyEncoded),
            "?clientID=cinderlux-src&code=AB12&context%5Bdevice%5D%5Bproduct%5D=Cinderlux");
  const auto& request = server_.requests().first();
  EXPECT_EQ(request.target, "/api/v2/pins?strong=true");
  EXPECT_EQ(request.header("X-Plex-Client-Identifier"), QByteArray("cinderlux-src"));
  EXPECT_EQ(request.header("X-Plex-Product"), QByteArray("Cinderlux"));

  // A relative expiresIn counts too. The lower bound may use the older reading, since this request
  // starts later than that.
  server_.json("POST", "/api/v2/pins", R"({"id": 43, "code": "C", "expiresIn": 900})");
  EXPECT_GE(test::run(flow->startPlex("src")).expiresAt, before.addSecs(900));

  // A null token means the user has not finished, which is an empty result and no error. The pin
  // is the one with id 42 from above, still within its five minutes.
  server_.json("GET", "/api/v2/pins/42", R"({"authToken": null})");
  EXPECT_EQ(test::run(flow->pollPlex("src", pin)), std::nullopt);
  server_.json("GET", "/api/v2/pins/42", R"({"authToken": "acct"})");
  EXPECT_EQ(test::run(flow->pollPlex("src", pin)), QString("acct"));

  // The copy expired one second ago. Clearing the requests first lets the empty list below prove
  // that the poll failed before it sent anything.
  PlexPin expired = pin;
  expired.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
  server_.clearRequests();
  EXPECT_EQ(pluginFailure([&] { test::run(flow->pollPlex("src", expired)); }),
            (std::pair<QString, QString>{"authRequired",
                                         "Your sign-in expired. Please sign in to Plex again."}));
  EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(SignInTest, ServersListOnlyServersWithUsableAddressesBestFirst) {
  // The connections are out of order on purpose, and the last three must drop out: one has user
  // info, one a query, and one an rtsp address although its protocol field says http. Of the six
  // entries, the first and the fourth come through.
  server_.json("GET", "/api/v2/resources", R"([
    {"name": "Home", "provides": "client,server", "clientIdentifier": "m1", "accessToken": "t1",
     "connections": [
       {"uri": "http://relay.example:1", "protocol": "http", "local": false, "relay": true},
       {"uri": "http://remote.example:2", "protocol": "http", "local": false},
       {"uri": "https://remote.example:3", "protocol": "https", "local": false},
       {"uri": "http://local.example:4", "protocol": "http", "local": true},
       {"uri": "http://local.example:5", "protocol": "http", "local": true},
       {"uri": "https://local.example:6", "protocol": "https", "local": true},
       {"uri": "http://user:pw@local.example:7", "protocol": "http", "local": true},
       {"uri": "http://local.example:8/?q=1", "protocol": "http", "local": true},
       {"uri": "rtsp://local.example:9", "protocol": "http", "local": true}]},
    {"provides": "client,player", "accessToken": "t2",
     "connections": [{"uri": "http://a.example:1"}]},
    {"provides": " server", "accessToken": "t3", "connections": [{"uri": "http://b.example:1"}]},
    {"provides": "server", "clientIdentifier": 7, "accessToken": "t4",
     "connections": [{"uri": "http://c.example:1"}]},
    {"provides": "server", "accessToken": "t5", "connections": [{"uri": "ftp://d.example"}]},
    {"provides": "server", "accessToken": 5, "connections": [{"uri": "http://e.example:1"}]}
  ])");
  const auto servers = test::run(signIn()->plexServers("src", "acct"));
  ASSERT_EQ(servers.size(), 2);
  EXPECT_EQ(servers[0].name, "Home");
  // Local addresses come before remote ones and the relay is last; within a group https precedes
  // http. Equal ones keep the order of the answer, so port 4 stays ahead of port 5.
  EXPECT_EQ(servers[0].uris,
            (QList<QUrl>{QUrl("https://local.example:6"), QUrl("http://local.example:4"),
                         QUrl("http://local.example:5"), QUrl("https://remote.example:3"),
                         QUrl("http://remote.example:2"), QUrl("http://relay.example:1")}));
  // An entry without a name is shown as "Plex", and the numeric identifier 7 becomes the text "7".
  EXPECT_EQ(servers[1].name, "Plex");
  EXPECT_EQ(servers[1].clientIdentifier, "7");
  const auto& request = server_.requests().first();
  EXPECT_EQ(request.target, "/api/v2/resources?includeHttps=1&includeRelay=1&includeIPv6=1");
  EXPECT_EQ(request.header("X-Plex-Token"), QByteArray("acct"));
}

TEST_F(SignInTest, AnAddressIsTakenOnlyWhenItsIdentityIsTheServersAndTheTokenStaysHome) {
  // The first address, /s1/, has no answer set up, the second refuses, the third is another
  // machine, and the fourth matches "m1".
  server_.json("GET", "/s2/identity", "{}", 401);
  server_.json("GET", "/s3/identity", R"({"MediaContainer": {"machineIdentifier": "other"}})");
  server_.json("GET", "/s4/identity", R"({"MediaContainer": {"machineIdentifier": "m1"}})");
  PlexServer server{"m1", "Home", "secret-token", {}};
  for (int i = 1; i <= 4; ++i) server.uris << server_.url(QStringLiteral("/s%1/").arg(i));
  EXPECT_EQ(test::run(signIn()->connectPlex("src", server)), server_.url("/s4/"));
  // Four requests show that a failed probe moves on to the next address. The server object holds a
  // token, yet no probe may carry it.
  ASSERT_EQ(server_.requests().size(), 4);
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.header("X-Plex-Token").has_value());
    EXPECT_EQ(request.header("Accept"), QByteArray("application/json"));
  }

  // At most eight addresses are probed.
  server_.clearRequests();
  // Ten addresses are offered and none has an answer, so the probing runs into its limit and fails
  // after eight requests.
  PlexServer far{"m1", "Far", "t", {}};
  for (int i = 10; i < 20; ++i) far.uris << server_.url(QStringLiteral("/s%1").arg(i));
  EXPECT_EQ(
      pluginFailure([&] { test::run(signIn()->connectPlex("src", far)); }),
      (std::pair<QString, QString>{"networkUnavailable",
                                   "Cannot connect to this Plex server. Make sure it is online."}));
  EXPECT_EQ(server_.requests().size(), 8);
}

TEST_F(SignInTest, JellyfinSignInAndItsFailures) {
  // The base address ends in a slash, and the sign-in path must follow it without a second one.
  // The spaces around the name must reach the server unchanged.
  auto config = test::mediaSourceConfig(SourceKind::jellyfin, server_.url("/jf/"));
  config.username = " ann ";
  server_.json("POST", "/jf/Users/AuthenticateByName",
               R"({"User": {"Id": "u1"}, "AccessToken": "tok"})");
  const JellyfinSession session = test::run(signIn()->jellyfin(config, "pw"));
  EXPECT_EQ(session.userId, "u1");
  EXPECT_EQ(session.accessToken, "tok");
  const auto& request = server_.requests().first();
  const QByteArray auth =
      R"(MediaBrowser Client="Cinderlux", Device="Cinderlux", DeviceId="srv", Version="1")";
  EXPECT_EQ(request.header("Authorization"), auth);
  EXPECT_EQ(request.header("X-Emby-Authorization"), auth);
  EXPECT_FALSE(request.header("Accept").has_value());
  EXPECT_EQ(parseJson(request.body), parseJson(QByteArray(R"({"Username": " ann ", "Pw": "pw"})")));

  // A 303 gets the text about redirects while a 301 gets the general one. A 200 is not enough
  // either: an empty user id counts as a refused sign-in, and malformed JSON as an unreachable
  // service.
  const struct {
    int status;
    const char* body;
    std::pair<QString, QString> failure;
  } cases[] = {
      {401,
       "{}",
       {"authRequired", "Sign-in failed. Check the account and password, or authorize again."}},
      {303,
       "",
       {"networkUnavailable", "The address redirects. Enter the server's actual entry point."}},
      {301,
       "",
       {"networkUnavailable", "Cannot connect to the service. Check the address and network."}},
      {404, "", {"notFound", "Cannot connect to the service. Check the address and network."}},
      {200,
       R"({"User": {"Id": ""}, "AccessToken": "t"})",
       {"authRequired", "The server did not return a valid sign-in result."}},
      {200,
       "{not json",
       {"networkUnavailable", "Cannot connect to the service. Check the address and network."}},
  };
  for (const auto& c : cases) {
    // Setting the same route again replaces its answer, so each pass sees its own case.
    server_.json("POST", "/jf/Users/AuthenticateByName", c.body, c.status);
    EXPECT_EQ(pluginFailure([&] { test::run(signIn()->jellyfin(config, "pw")); }), c.failure)
        << c.status;
  }

  server_.clearRequests();
  // A name of nothing but spaces is refused before a request is sent, unlike the padded name
  // above.
  config.username = "   ";
  EXPECT_EQ(pluginFailure([&] { test::run(signIn()->jellyfin(config, "pw")); }),
            (std::pair<QString, QString>{"invalidInput", "Please enter the Jellyfin username."}));
  EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(SignInTest, ARemoteSignInGoesThroughALeaseAndReleasesIt) {
  server_.json("POST", "/home/Users/AuthenticateByName",
               R"({"User": {"Id": "u1"}, "AccessToken": "tok"})");
  auto transport = std::make_shared<test::FakeTransport>();
  transport->endpoint = server_.url("/home");
  auto config = test::mediaSourceConfig(SourceKind::emby, QUrl("http://192.0.2.1:8096"));
  config.username = "ann";
  config.remoteAccess = RemoteAccessConfig{};
  EXPECT_EQ(test::run(signIn(transport)->jellyfin(config, "pw")).userId, "u1");
  ASSERT_EQ(transport->leases.size(), 1);
  // The lease is closed exactly once, also after a successful sign-in.
  EXPECT_EQ(transport->leases.first()->closes, 1);

  // The same config fails with the default transport, so remote access doesn't fall back to the
  // plain address.
  EXPECT_EQ(pluginFailure([&] { test::run(signIn()->jellyfin(config, "pw")); }).first,
            "remoteUnavailable");
}

}  // namespace
}  // namespace cdl::sources
