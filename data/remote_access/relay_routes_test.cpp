/*
 * Runs the platform routes of RelaySubscription against the fixture's fake platform, which logs
 * the requests and can be told to fail. The tests compare three things: what a call returns or
 * throws, what was sent, and which session is left in the settings. Where a test counts requests
 * or picks one by its index, it clears the log after the setup, as the setup sends requests too.
 * linkRelayAccount prepares the linked state that the resource and profile tests need.
 */
#include "data/remote_access/relay_subscription.h"

#include "core/util/format_error.h"
#include "data/diagnostics/diagnostics.h"
#include "tests/support/log_capture.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <functional>

namespace cdl {
namespace {

using test::PlatformFault;
using test::RelayFixture;
using test::run;

// An e-mail account linked to a new space, remembered by the e-mail instance, whose device is
// not registered yet.
struct LinkedRelayAccount {
  QString accountId;
  QString spaceId;
};

// The order matters: linking needs the session of both instances, so the space is created and the
// account signed in first. The link request goes out through `space`; rememberSyncSpace then tells
// the e-mail instance about its space.
LinkedRelayAccount linkRelayAccount(RelayFixture& fixture, RelaySubscription& account,
                                    RelaySubscription& space) {
  LinkedRelayAccount linked;
  linked.spaceId = fixture.createSpace(space);
  linked.accountId = fixture.signIn(account);
  run(account.linkSpaceAccount(&space, linked.spaceId));
  run(account.rememberSyncSpace(linked.spaceId, linked.accountId, true));
  return linked;
}

// Refusals must happen locally, so besides the message the test checks that the platform's log has
// stayed empty.
TEST(RelayRoutes, RoutesOutsideTheirFamilySendNothing) {
  RelayFixture fixture;
  auto account = fixture.client();
  auto space = fixture.client(QStringLiteral("sync_space"));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a remote-access path",
       [&] { run(account->requestAccount("/v1/remote-access/app/config", std::nullopt)); },
       "Unsupported account route"},
      {"a sign-in path",
       [&] { run(account->requestAccount("/v1/auth/sessions/login", std::nullopt)); },
       "Unsupported account route"},
      {"the space refresh", [&] { run(space->requestSpacePublic("/refresh", Json::object())); },
       "Unsupported sync space route"},
      {"a space route that needs a session",
       [&] { run(space->requestSpacePublic("/recovery/rotate", Json::object())); },
       "Unsupported sync space route"},
      {"the e-mail instance", [&] { run(account->requestSpacePublic("/create", Json::object())); },
       "Unsupported sync space route"},
      {"another resource kind", [&] { run(account->spaceResources("devices", "acct_1")); },
       "Invalid resource kind: devices"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call did not throw. An exception of another type leaves the loop and
      // fails the test.
      ADD_FAILURE() << c.name;
    } catch (const RelayArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // Too short for a binding code; the parser refuses it before the session is even looked at.
  EXPECT_THROW(run(account->connectorBinding("ABC", std::nullopt)), FormatError);
  EXPECT_TRUE(fixture.platform.log().isEmpty());
  // Without a session nothing is sent either.
  EXPECT_THROW(run(account->requestAccount("/v1/data/devices", std::nullopt)), RelayApiException);
  EXPECT_TRUE(fixture.platform.log().isEmpty());
}

TEST(RelayRoutes, TheCurrentAccountOfASpaceIsItsSessionRoute) {
  RelayFixture fixture;
  auto space = fixture.client(QStringLiteral("sync_space"));
  const QString spaceId = fixture.createSpace(*space);
  // The space instance is asked for the account route but sends its own session route, so callers
  // can use one path for both kinds of account.
  const Json me = run(space->requestAccount("/v1/auth/accounts/current", spaceId));
  EXPECT_EQ(fixture.platform.log().last().path, "/v1/spaces/sessions/current");
  EXPECT_EQ(me["userId"], toStd(spaceId));
  EXPECT_EQ(me["identityType"], "sync-space");
  auto account = fixture.client();
  const QString accountId = fixture.signIn(*account);
  // The e-mail instance has an account of its own, and its answer names that one.
  EXPECT_EQ(run(account->requestAccount("/v1/auth/accounts/current", accountId))["userId"],
            toStd(accountId));
  // The expected account is a different one, here the space, so the call is refused although the
  // e-mail session itself is valid.
  EXPECT_THROW(run(account->requestAccount("/v1/auth/accounts/current", spaceId)), RelayStateError);
  // A token the platform ended early is refused as it comes; the stored session stays.
  fixture.platform.expireSession(spaceId);
  try {
    // Sent with a token that the stored session still takes for good; only the platform knows that
    // it has ended.
    run(space->requestAccount("/v1/spaces/devices/register", spaceId, "POST", Json::object()));
    ADD_FAILURE() << "an expired token was taken";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "token_expired");
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_FALSE(fixture.setting("sync_space", "session").is_null());
}

TEST(RelayRoutes, RegistrationThenSignIn) {
  RelayFixture fixture;
  auto account = fixture.client();
  // The blanks around the address must not reach the platform: the code is then found under the
  // trimmed address.
  run(account->requestRegistration(" new@example.org "));
  const auto code = fixture.platform.registrationCode("new@example.org");
  ASSERT_TRUE(code);
  // Address, code and password all carry blanks; the body checked next shows that only the
  // password keeps them.
  run(account->completeRegistration("new@example.org ", " " + *code + " ", " secret "));
  EXPECT_EQ(fixture.platform.log().last().body,
            Json({{"email", "new@example.org"}, {"code", toStd(*code)}, {"password", " secret "}}));
  // Registering alone leaves no session behind; only the login that follows creates one.
  EXPECT_TRUE(fixture.setting("relay_account", "session").is_null());
  run(account->login("new@example.org", " secret "));
  EXPECT_EQ(account->email(), "new@example.org");
  try {
    // The same password without its blanks is a different one, which shows that they were really
    // part of what was registered.
    run(account->login("new@example.org", "secret"));
    ADD_FAILURE() << "a wrong password signed in";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "invalid_credentials");
    EXPECT_EQ(e.status(), 401);
  }
  // A failed login leaves the session of the earlier one in place.
  EXPECT_EQ(fixture.setting("relay_account", "session")["email"], "new@example.org");
}

TEST(RelayRoutes, ResourceListsPageUntil1000ItemsAndEncodeTheirCursor) {
  // `firstPage` is the size set for the pages, `total` the number of items the platform holds, and
  // `requests` and `items` what the call should need and return.
  struct Case {
    int firstPage;
    int total;
    int requests;
    int items;
  };
  // The first two rows sit on either side of the limit: 999 plus the 11 remaining items make 1010,
  // while a full 1000 stops at once and leaves 10 items behind. The third row ends because the
  // cursor does: 10, 10 and 5 items.
  const std::vector<Case> cases = {
      {999, 1010, 2, 1010},   // 999 gathered and a cursor: one more page (appended whole)
      {1000, 1010, 1, 1000},  // 1000: no further page, whatever the cursor
      {10, 25, 3, 25},
  };
  for (const Case& c : cases) {
    RelayFixture fixture;
    auto account = fixture.client();
    auto space = fixture.client(QStringLiteral("sync_space"));
    const LinkedRelayAccount linked = linkRelayAccount(fixture, *account, *space);
    Json items = Json::array();
    for (int i = 0; i < c.total; ++i) items.push_back({{"id", i}, {"name", "c"}});
    fixture.platform.setResources(linked.spaceId, "connectors", items);
    fixture.platform.setPageSize(c.firstPage);
    // Drops the requests of the linking, so that index 1 below is the request for the second page.
    fixture.platform.clearLog();
    const Json list = run(account->spaceResources("connectors", linked.accountId));
    EXPECT_EQ(int(list.size()), c.items) << c.firstPage;
    EXPECT_EQ(fixture.platform.count("GET", "/v1/remote-access/account/connectors"), c.requests)
        << c.firstPage;
    if (c.requests > 1) {
      // With pages of 10, the cursor "at 10&k" has to arrive as "at+10%26k"; an unescaped "&"
      // would start another parameter.
      EXPECT_EQ(fixture.platform.log()[1].target,
                "/v1/remote-access/account/connectors?cursor=at+" +
                    QByteArray::number(c.firstPage) + "%26k");
    }
  }
}

TEST(RelayRoutes, AProfileFetchRegistersAnUnregisteredDeviceOnce) {
  // Both rounds must send the same requests: in the first the registration succeeds, in the second
  // the session is already bound and the fetch carries on all the same.
  for (const bool alreadyBound : {false, true}) {
    RelayFixture fixture;
    RelayOptions options = fixture.options();
    // Stands in for the default device fields; "Desk" in the request below shows that this
    // callback was the one used.
    options.registration = []() -> QCoro::Task<Json> {
      Json fields = {{"name", "Desk"}, {"platform", "windows"}, {"os_version", "10.0"}};
      co_return fields;
    };
    RelaySubscription account(fixture.db, options);
    auto space = fixture.client(QStringLiteral("sync_space"));
    const LinkedRelayAccount linked = linkRelayAccount(fixture, account, *space);
    if (alreadyBound) {
      // Bound meanwhile (by another window, say), though the config still asked for it.
      for (const auto& session : fixture.platform.sessions())
        if (session.subject == linked.accountId && !session.accessExpired)
          fixture.platform.sessionByAccess(session.access)->deviceId = "dev_other";
      // The session now has a device, so the platform would hand out the config straight away; the
      // planted refusal is what starts the registration.
      fixture.platform.fault("GET", "/v1/remote-access/app/config",
                             PlatformFault::error(403, "sync_device_required"));
    }
    fixture.platform.clearLog();
    const RelayDeviceProfile profile = run(account.fetchProfile());
    EXPECT_EQ(profile.userId(), linked.spaceId);
    // One registration between two config requests, whether or not the session was bound before.
    EXPECT_EQ(fixture.platform.count("POST", "/v1/spaces/devices/register"), 1);
    EXPECT_EQ(fixture.platform.count("GET", "/v1/remote-access/app/config"), 2);
    // The log holds the config request, the registration and the second config request, so index 1
    // is the registration.
    const Json sent = fixture.platform.log()[1].body;
    // The two ids are set as install_id and mutation_id but arrive as installId and mutationId,
    // whereas os_version keeps its spelling.
    EXPECT_EQ(sent["installId"], toStd(account.installId()));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$")
                    .match(fromStd(sent.value("mutationId", "")))
                    .hasMatch());
    EXPECT_EQ(sent["os_version"], "10.0");
    EXPECT_EQ(sent["name"], "Desk");
    // The e-mail session learns its space and stays the account's.
    const Json record = fixture.setting("relay_account", "session");
    // The answer named the space, so it was added as syncSpaceId and the account's own userId was
    // left alone.
    EXPECT_EQ(record["syncSpaceId"], toStd(linked.spaceId));
    EXPECT_EQ(record["userId"], toStd(linked.accountId));
    EXPECT_EQ(fixture.setting("remote_access", "identity"), "email_space");
  }
  // A config that still asks for the device after the registration fails the fetch: one
  // registration and one more fetch, no loop; the session stays.
  RelayFixture fixture;
  auto space = fixture.client(QStringLiteral("sync_space"));
  fixture.createSpace(*space);
  fixture.platform.clearLog();
  // The count of 2 makes both config requests fail, the one after the registration included.
  fixture.platform.fault("GET", "/v1/remote-access/app/config",
                         PlatformFault::error(403, "device_session_required", 2));
  try {
    run(space->fetchProfile());
    ADD_FAILURE() << "a profile was taken from a refusal";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "device_session_required");
    EXPECT_EQ(e.status(), 403);
  }
  EXPECT_EQ(fixture.platform.count("POST", "/v1/spaces/devices/register"), 1);
  EXPECT_EQ(fixture.platform.count("GET", "/v1/remote-access/app/config"), 2);
  // A refusal with 403 and this code is no reason to sign out.
  EXPECT_FALSE(fixture.setting("sync_space", "session").is_null());
}

TEST(RelayRoutes, ProfileRefusalsClearTheSessionUnlessTheDeviceWasRevoked) {
  struct Case {
    int status;
    const char* code;
    bool keeps;
  };
  // Neither the status nor the code decides alone: one 401 keeps the session and another clears
  // it, and a 403 clears it as well because of its code.
  const std::vector<Case> cases = {
      {401, "relay_device_revoked", true},
      {401, "invalid_token", false},
      {403, "account_inactive", false},
      {500, "internal_error", true},
  };
  for (const Case& c : cases) {
    RelayFixture fixture;
    auto space = fixture.client(QStringLiteral("sync_space"));
    fixture.createSpace(*space);
    if (QByteArray(c.code) == "invalid_token")  // the platform no longer knows the token
      fixture.platform.refuseToken(fixture.platform.sessions().last().access);
    else
      fixture.platform.fault("GET", "/v1/remote-access/app/config",
                             PlatformFault::error(c.status, c.code));
    // The refusal itself reaches the caller in every case; the rows differ only in whether the
    // session survives it.
    EXPECT_THROW(run(space->fetchProfile()), RelayApiException) << c.code;
    EXPECT_EQ(!fixture.setting("sync_space", "session").is_null(), c.keeps) << c.code;
  }
  RelayFixture fixture;
  auto space = fixture.client(QStringLiteral("sync_space"));
  const QString spaceId = fixture.createSpace(*space);
  // A well-formed profile of another space. It expires the moment it is issued, which parsing
  // allows, so the account is what it fails on.
  fixture.platform.fault(
      "GET", "/v1/remote-access/app/config",
      PlatformFault::answer(
          200,
          {{"schemaVersion", 1},
           {"validUntil", toStd(relayExpiryText(QDateTime::currentDateTimeUtc()))},
           {"revision", "3"},
           {"accountId", "space_other"},
           {"deviceId", "d"},
           {"nodes", Json::array()},
           {"services", Json::array()},
           {"credential", {{"type", "vless"}, {"uuid", "7f1c2d3e-0000-4000-8000-00000000000a"}}}}));
  try {
    run(space->fetchProfile());
    ADD_FAILURE() << "another space's profile was taken";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "Relay account mismatch");
  }
  // The fault answered only once. This fetch succeeds with the same session, so the mismatch has
  // not cleared it.
  EXPECT_EQ(run(space->fetchProfile()).userId(), spaceId);
  auto account = fixture.client();
  fixture.signIn(*account);
  try {
    // This account is signed in but linked to no space, which is refused before any config
    // request.
    run(account->fetchProfile());
    ADD_FAILURE() << "a profile without a space";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "space_required");
    EXPECT_EQ(e.status(), 403);
  }
}

TEST(RelayRoutes, ConnectorBindingAndPlaybackSessions) {
  RelayFixture fixture;
  auto space = fixture.client(QStringLiteral("sync_space"));
  const QString spaceId = fixture.createSpace(*space);
  fixture.platform.addConnectorCode("ABCDEFGHJK", {{"name", "Home"}, {"purpose", "space_key"}});
  // Lower case, the hyphen and the surrounding blanks are all accepted; the platform receives the
  // plain "ABCDEFGHJK".
  const Json lookup = run(space->connectorBinding(" abcde-fghjk ", spaceId));
  EXPECT_EQ(fixture.platform.log().last().body, Json({{"userCode", "ABCDEFGHJK"}}));
  EXPECT_EQ(lookup["purpose"], "space_key");
  // The fourth argument, the key envelope, travels only with an approval, so the call has to set
  // `approve` as well.
  run(space->connectorBinding("ABCDE-FGHJK", spaceId, true, Json{{"v", 1}}));
  EXPECT_EQ(fixture.platform.log().last().path,
            "/v1/remote-access/account/connector-bindings/approve");
  EXPECT_EQ(fixture.platform.log().last().body["keyEnvelope"], Json({{"v", 1}}));
  // Without a session id this opens a playback session; the id in the answer then becomes the last
  // part of the path for closing it.
  const Json opened = run(
      space->playbackSession(spaceId, {{"requestId", "r"}, {"serviceId", "s"}, {"nodeId", "n"}}));
  const QString sessionId = fromStd(opened["sessionId"]);
  run(space->playbackSession(spaceId, {{"action", "close"}}, sessionId));
  EXPECT_EQ(fixture.platform.log().last().path,
            "/v1/remote-access/app/playback-sessions/" + sessionId.toUtf8());
  // The space named is not the one signed in, so the account check refuses the call.
  EXPECT_THROW(run(space->playbackSession("space_other", {{"action", "renew"}}, sessionId)),
               RelayStateError);
}

TEST(RelayRoutes, NoPasswordOrTokenReachesTheLogOrACrashReport) {
  // Turns on all of the application's log output, debug level included, so that a secret written
  // at any level would be captured.
  QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.*=true"));
  test::startLogCapture({QString()});
  const QString password = QStringLiteral("hunter2-secret");
  // Starts with the password; the tokens are added once the platform has issued them.
  QStringList secrets{password};
  // Declared outside the block because the server's handler writes to it and the checks read it
  // after the server has gone.
  QByteArray report;
  {
    RelayFixture fixture;
    // A crash-report service that keeps what it is sent, to read the breadcrumbs.
    test::FakeHttpsServer reports(fixture.ca);
    ASSERT_TRUE(reports.listen(0));
    reports.setHandler([&report](const test::FakeRequest& request) {
      report = request.body;
      return test::FakeResponse::json("{}");
    });
    diagnostics::resetForTesting();
    diagnostics::startClientForTesting(
        QStringLiteral("https://0123456789abcdef0123456789abcdef@127.0.0.1:%1/42")
            .arg(reports.port()));
    auto account = fixture.client();
    run(account->requestRegistration("log@example.org"));
    run(account->completeRegistration(
        "log@example.org", *fixture.platform.registrationCode("log@example.org"), password));
    run(account->login("log@example.org", password));
    // An expiry in the past forces the next accountToken call to refresh, which puts the refresh
    // token on its way as well.
    fixture.setExpiry("relay_account",
                      relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(-5)));
    run(account->accountToken(std::nullopt));
    // The sign-out fails on purpose, so the path that handles its error is covered by the search
    // too.
    fixture.platform.fault("POST", "/v1/auth/sessions/logout", PlatformFault::error(500, "down"));
    EXPECT_THROW(run(account->logout()), RelayApiException);
    // The wrong password contains the real one, so a leak of it would be found by the same search.
    EXPECT_THROW(run(account->login("log@example.org", "wrong-" + password)), RelayApiException);
    // Both tokens of each session the platform lists are searched for, not just the pair stored
    // last.
    for (const auto& session : fixture.platform.sessions())
      secrets << session.access << session.refresh;
    // Sent last, so the breadcrumbs of the requests above can be part of the report.
    run(reportDiagnostic(std::make_exception_ptr(std::runtime_error("after sign-out")),
                         DiagnosticRole::main));
    // Ends the diagnostics client while the server that receives its report still exists; the
    // server goes at the end of this block.
    diagnostics::resetForTesting();
  }
  test::stopLogCapture();
  QLoggingCategory::setFilterRules(QString());
  const QStringList lines = test::takeLogLines();
  // The run was logged and reported.
  EXPECT_TRUE(lines.join('\n').contains("/v1/auth/sessions/refresh"));
  // Without this and the check before it, an empty log or a report that never arrived would pass
  // the search below.
  EXPECT_TRUE(report.contains("POST /v1/auth/sessions/refresh")) << report.toStdString();
  // Each secret is looked for in the report and in every captured log line.
  for (const QString& secret : secrets) {
    EXPECT_FALSE(report.contains(secret.toUtf8())) << secret.toStdString();
    for (const QString& line : lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
  }
}

}  // namespace
}  // namespace cdl
