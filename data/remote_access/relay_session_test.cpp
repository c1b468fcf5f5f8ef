/*
 * Runs RelaySubscription through sign-in, token refresh, sign-out and migration of old records,
 * against a fake platform held by RelayFixture. A typical test signs in, moves the stored expiry
 * into the past and asks for a token, which forces a refresh; a fault queued on the platform
 * beforehand decides how that refresh is answered. What happened is read back from the "session"
 * record, the secure store, the "refresh_lease" setting and the platform's count of requests. Held
 * answers keep a refresh in flight while a second client, or in the last test a second process,
 * works on the same database.
 */
#include "data/remote_access/relay_subscription.h"

#include "core/util/format_error.h"
#include "tests/support/keyring_session.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <cstdio>
#include <ctime>
#include <functional>

namespace cdl {
namespace {

using FakePlatformSession = test::FakePlatform::Session;
using test::PlatformFault;
using test::RelayFixture;
using test::run;

// Gives the expiry in the form the session record stores. Negative seconds give a time already
// past, which makes the next accountToken refresh.
QString sessionExpiryIn(int seconds) {
  return relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(seconds));
}

// Counts requests at the platform, so 0 proves that a token came from storage and 1 that two
// clients shared a single refresh.
int sessionRefreshes(const RelayFixture& fixture) {
  return fixture.platform.count("POST", "/v1/auth/sessions/refresh");
}

// Keeps the raw tokens of a record written in the clear, so that a test can later compare them and
// search the files for them.
struct PlainSession {
  QString accountId;
  QString access;
  QString refresh;
};

// A session record as an earlier version stored it, its tokens in the clear.
PlainSession writePlainSession(RelayFixture& fixture) {
  const QString accountId = fixture.platform.addAccount("ann@example.org", "pw");
  // The reference points at a session the platform keeps, so the tokens are copied out before
  // anything else can be issued.
  auto& issued = fixture.platform.issue(accountId, false);
  const QString access = issued.access;
  const QString refresh = issued.refresh;
  // The record has no refreshDigest, which marks it as the old form. Its end lies 600 seconds
  // ahead, well past the 30 second margin, so accountToken can return this access token without a
  // refresh replacing it.
  ConfigurationDatabase::writeSetting(fixture.db, "relay_account", "session",
                                      {{"accessToken", toStd(access)},
                                       {"refreshToken", toStd(refresh)},
                                       {"expiresIn", 900},
                                       {"expiresAt", toStd(sessionExpiryIn(600))},
                                       {"userId", toStd(accountId)}});
  return {accountId, access, refresh};
}

// Searches the raw bytes rather than the settings, because SQLite can leave overwritten text in
// free pages or in the write-ahead log after the row itself has changed.
void expectNoTokenInFiles(RelayFixture& fixture, const QString& access, const QString& refresh) {
  for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
    QFile file(fixture.db.path() + suffix);
    // The "-wal" file need not exist, for instance once the log has been removed, so a file that
    // does not open is passed over.
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains(access.toUtf8())) << suffix.toStdString();
    EXPECT_FALSE(bytes.contains(refresh.toUtf8())) << suffix.toStdString();
  }
}

// Follows one sign-in into both places it is stored: the record with a digest in the database, and
// the token pair in the secure store. Then it breaks the link between the two and expects no
// token.
TEST(RelaySession, SignInKeepsTheTokensInTheSecureStoreOnly) {
  RelayFixture fixture;
  auto client = fixture.client();
  const QString id = fixture.platform.addAccount("ann@example.org", " pass word ");
  // The address is trimmed, but the password must reach the platform with its outer spaces, as
  // they may be part of it. The login body checked below shows both.
  run(client->login(QStringLiteral("  ann@example.org "), QStringLiteral(" pass word ")));
  const Json record = fixture.setting("relay_account", "session");
  EXPECT_FALSE(record.contains("accessToken"));
  EXPECT_FALSE(record.contains("refreshToken"));
  // 64 hex digits are 64 x 4 = 256 bits. The digest ties the record to its token pair without
  // revealing the refresh token.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$")
                  .match(fromStd(record.value("refreshDigest", "")))
                  .hasMatch());
  EXPECT_EQ(record["userId"], toStd(id));
  EXPECT_EQ(record["email"], "ann@example.org");
  // Stored in UTC, so a change of zone or daylight saving cannot move it.
  const QString expiresAt = fromStd(record["expiresAt"]);
  EXPECT_TRUE(expiresAt.endsWith(QLatin1Char('Z'))) << expiresAt.toStdString();
  // The lifetime is 900 seconds; the 10 seconds of slack cover the time between the sign-in and
  // this check.
  EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(relayExpiryTime(expiresAt)), 900, 10);
  // The key joins the environment, the instance's namespace and "session", so instances with other
  // namespaces keep separate entries.
  const QString stored = fixture.memory->entries().value("environment.test.relay_account.session");
  const Json tokens = Json::parse(stored.toStdString());
  const auto& session = fixture.platform.sessions().last();
  EXPECT_EQ(tokens, Json({{"accessToken", toStd(session.access)},
                          {"refreshToken", toStd(session.refresh)}}));
  // Compares against the refresh token the platform really issued, so a digest of some other value
  // would fail here.
  EXPECT_EQ(fromStd(record["refreshDigest"]), relayDigest(session.refresh));
  const auto& login = fixture.platform.log().front();
  EXPECT_EQ(
      login.body,
      Json({{"email", "ann@example.org"}, {"password", " pass word "}, {"clientType", "app"}}));
  // About 900 seconds remain, so this is the stored token and no refresh is due.
  EXPECT_EQ(run(client->accountToken(id)), session.access);

  // The sync space an account's data moved to is read with the session, not stored in it.
  ConfigurationDatabase::writeSetting(fixture.db, "sync_space_migrations", id, "space_moved");
  client->load();
  EXPECT_EQ(client->syncSpaceId(), "space_moved");
  EXPECT_FALSE(fixture.setting("relay_account", "session").contains("syncSpaceId"));

  // Tokens that do not fit the record, or none, are no session.
  const Json tampered = Json{{"accessToken", "x"}, {"refreshToken", "y"}};
  // The entry is well formed, but the digest of "y" is not the record's refreshDigest, so the pair
  // must be refused rather than used with this account.
  run(fixture.memory->write("environment.test.relay_account.session", fromStd(tampered.dump())));
  EXPECT_THROW(run(client->accountToken(std::nullopt)), RelayApiException);
  run(fixture.memory->remove("environment.test.relay_account.session"));
  try {
    run(client->accountToken(std::nullopt));
    ADD_FAILURE() << "a token without its secure entry";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "login_required");
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.text(), "Platform request failed: login_required");
    // The text is made when text() is called, not when the exception is thrown: the same object
    // reads in Chinese once the language has changed.
    test::ScopedTextLanguage chinese(TextLanguage::SimplifiedChinese);
    EXPECT_EQ(e.text(), QStringLiteral("平台请求失败：login_required"));
  }
  EXPECT_EQ(fixture.platform.log().size(), 2);  // nothing was sent for them
}

// Pins the margin on both sides: a token with less than 30 seconds left is renewed before it is
// handed out, so that it does not run out on its way to the platform.
TEST(RelaySession, ATokenEndingWithin30SecondsIsRefreshedFirst) {
  struct Case {
    const char* name;
    std::function<QString()> expiresAt;  // made just before use: fixtures take a while
    int refreshes;
  };
  // 29 and 31 seconds sit on either side of the limit. A text that is no time counts as expired.
  // The local time has 120 seconds left; read as UTC in a zone eight hours ahead it would seem to
  // end eight hours late, and in a zone behind UTC it would seem long past.
  const std::vector<Case> cases = {
      {"29 s", [] { return sessionExpiryIn(29); }, 1},
      {"31 s", [] { return sessionExpiryIn(31); }, 0},
      {"not a time", [] { return QStringLiteral("soon"); }, 1},
      {"local time of an earlier version",
       [] { return QDateTime::currentDateTime().addSecs(120).toString("yyyy-MM-ddTHH:mm:ss.zzz"); },
       0},
      {"long past", [] { return sessionExpiryIn(-3600); }, 1},
  };
  for (const Case& c : cases) {
    RelayFixture fixture;
    auto client = fixture.client();
    fixture.signIn(*client);
    // Signing in stores an expiry of its own, so the case's value has to be written after it.
    fixture.setExpiry("relay_account", c.expiresAt());
    const QString token = run(client->accountToken(std::nullopt));
    EXPECT_EQ(sessionRefreshes(fixture), c.refreshes) << c.name;
    // The last session is the refreshed one if there was a refresh, else the one from the sign-in,
    // so one check serves both outcomes.
    EXPECT_EQ(token, fixture.platform.sessions().last().access) << c.name;
  }
}

// Sets the zone of the whole process to make local time predictable, and must put it back at the
// end or later tests would run in it.
TEST(RelaySession, ATimeWithoutAZoneReadsAsLocalTime) {
  const QByteArray previous = qgetenv("TZ");
  qputenv("TZ", "Asia/Shanghai");
  // The C library keeps the zone it has read; tzset makes it take up the changed variable.
  tzset();
  // Shanghai is eight hours ahead of UTC, so 10:00:00.250 here is 02:00:00.250Z. The same instant
  // is expected from both spellings.
  const QDateTime local(QDate(2026, 3, 29), QTime(10, 0, 0, 250), Qt::LocalTime);
  EXPECT_EQ(relayExpiryTime("2026-03-29T10:00:00.250"), local);
  EXPECT_EQ(relayExpiryTime("2026-03-29T02:00:00.250Z"), local);
  EXPECT_EQ(relayExpiryText(local), "2026-03-29T02:00:00.250Z");
  // Six decimals are accepted too, cut to the milliseconds a QDateTime holds: .250123 reads as
  // .250.
  EXPECT_EQ(relayExpiryTime("2026-03-29T10:00:00.250123").toMSecsSinceEpoch(),
            local.toMSecsSinceEpoch());
  if (previous.isEmpty())
    qunsetenv("TZ");
  else
    qputenv("TZ", previous);
  tzset();
}

// A lease names the digest of a refresh token, its owner and its end in milliseconds. A client has
// to wait only if the token is the one it wants to spend, the end is still ahead and the owner is
// another; the cases change one of these conditions or the form of the record.
TEST(RelaySession, OnlyAFreshLeaseOfTheSameTokenByAnotherInstanceMakesARefreshWait) {
  struct Case {
    const char* name;
    bool sameToken;
    qint64 untilFromNow;
    bool busy;
    bool olderForm;  // the single-lease record of earlier versions
  };
  const std::vector<Case> cases = {
      {"another token", false, 45000, false, false},
      {"past its end", true, -1, false, false},
      {"held", true, 45000, true, false},
      {"held, older form", true, 45000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture fixture;
    RelayOptions options = fixture.options();
    // Waiting is counted in steps, so steps of 1 ms run through the whole wait quickly.
    options.leaseStep = std::chrono::milliseconds(1);
    int waits = 0;
    options.onLeaseBusy = [&waits] { ++waits; };
    RelaySubscription client(fixture.db, options);
    fixture.signIn(client);
    // Without an expired token accountToken would return at once and never look at the lease.
    fixture.setExpiry("relay_account", sessionExpiryIn(-1));
    const QString refresh = fixture.platform.sessions().last().refresh;
    const std::string digest = toStd(relayDigest(c.sameToken ? refresh : "other"));
    // -1 makes a lease that ended a millisecond ago; 45000 makes one that stays live through the
    // whole wait of this test.
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + c.untilFromNow;
    // The older form holds one lease with the digest in "session". The newer one is keyed by
    // digest, so leases of several tokens can stand side by side. Owner "1-2" is not the id of the
    // client under test.
    const Json lease = c.olderForm ? Json{{"owner", "1-2"}, {"session", digest}, {"until", until}}
                                   : Json{{digest, {{"owner", "1-2"}, {"until", until}}}};
    ConfigurationDatabase::writeSetting(fixture.db, "account_transport", "refresh_lease", lease);
    const Json before = fixture.setting("relay_account", "session");
    if (c.busy) {
      try {
        run(client.accountToken(std::nullopt));
        ADD_FAILURE();
      } catch (const RelayApiException& e) {
        EXPECT_EQ(e.code(), "account_refresh_busy");
        EXPECT_EQ(e.status(), 503);
      }
      // The client gives up after 225 busy steps, however short each one is. It must not take over
      // a live lease, so nothing is sent and both the session and the lease stay as they were.
      EXPECT_EQ(waits, 225);
      EXPECT_EQ(sessionRefreshes(fixture), 0);
      EXPECT_EQ(fixture.setting("relay_account", "session"), before);
      EXPECT_EQ(fixture.setting("account_transport", "refresh_lease"), lease);
    } else {
      // A lease past its end is taken over at once, without a single busy step, so an instance
      // that died while refreshing blocks nobody for good.
      run(client.accountToken(std::nullopt));
      EXPECT_EQ(waits, 0);
      EXPECT_EQ(sessionRefreshes(fixture), 1);
      // Released: no lease names this instance; another token's live lease stays as it was.
      EXPECT_EQ(fixture.setting("account_transport", "refresh_lease"),
                c.sameToken ? Json() : lease);
    }
  }
}

// Two tokens of one account can be in refresh at the same time. Taking and releasing one lease
// must rewrite the shared setting without losing the other entry.
TEST(RelaySession, ARefreshOfOneTokenLeavesTheLeaseOfAnotherInFlight) {
  RelayFixture fixture;
  RelayOptions options = fixture.options();
  options.leaseStep = std::chrono::milliseconds(1);
  int waits = 0;
  options.onLeaseBusy = [&waits] { ++waits; };
  // Another instance is spending the old token "A" of this account.
  const std::string spending = toStd(relayDigest("token-A"));
  const qint64 until = QDateTime::currentMSecsSinceEpoch() + 45000;
  ConfigurationDatabase::writeSetting(fixture.db, "account_transport", "refresh_lease",
                                      Json{{spending, {{"owner", "1-2"}, {"until", until}}}});
  // This instance refreshes its own token meanwhile.
  RelaySubscription client(fixture.db, options);
  fixture.signIn(client);
  // Forces the refresh, so the client adds its lease next to the foreign one and removes it again.
  fixture.setExpiry("relay_account", sessionExpiryIn(-1));
  run(client.accountToken(std::nullopt));
  EXPECT_EQ(sessionRefreshes(fixture), 1);
  // A third instance that still holds token A must wait for that lease, not spend A again.
  const Json leases = fixture.setting("account_transport", "refresh_lease");
  // These two must stop the test on failure: indexing a const Json with a key it does not hold is
  // undefined behaviour.
  ASSERT_TRUE(leases.is_object());
  ASSERT_TRUE(leases.contains(spending));
  EXPECT_EQ(leases[spending]["owner"], "1-2");
  // The end is compared exactly, so a lease that was rewritten with a new time would be noticed as
  // well.
  EXPECT_EQ(leases[spending]["until"], until);
  EXPECT_EQ(waits, 0);
}

// The platform's 401 means the refresh token is no longer good, so the session is dropped from
// both stores. In the second half another client has stored a newer session before the refusal
// arrives, and that one must survive.
TEST(RelaySession, ARefusedRefreshSignsOutUnlessANewerSessionWasStored) {
  {
    RelayFixture fixture;
    auto client = fixture.client();
    fixture.signIn(*client);
    fixture.setExpiry("relay_account", sessionExpiryIn(-1));
    fixture.platform.fault("POST", "/v1/auth/sessions/refresh",
                           PlatformFault::error(401, "invalid_refresh_token"));
    EXPECT_THROW(run(client->accountToken(std::nullopt)), RelayApiException);
    EXPECT_TRUE(fixture.setting("relay_account", "session").is_null());
    EXPECT_TRUE(fixture.memory->entries().isEmpty());
  }
  RelayFixture fixture;
  auto client = fixture.client();
  fixture.signIn(*client);
  fixture.setExpiry("relay_account", sessionExpiryIn(-1));
  PlatformFault refused = PlatformFault::error(401, "invalid_refresh_token");
  // Holds the answer back before its head, which leaves a gap between the request and its outcome
  // in which the test can act.
  refused.delivery = PlatformFault::Delivery::stallHead;
  fixture.platform.fault("POST", "/v1/auth/sessions/refresh", refused);
  // The task starts running on the call, not on run(), so the request goes out while the test
  // carries on.
  QCoro::Task<QString> refreshing = client->accountToken(std::nullopt);
  // A held answer proves that the request has reached the platform, so the sign-in below surely
  // falls in the middle of the refresh.
  ASSERT_TRUE(test::waitUntil([&] { return fixture.platform.server().heldAnswers() == 1; }));
  // Another window signs in meanwhile.
  RelayOptions other = fixture.options();
  // An engine of its own gives this client a separate queue of turns, as another process would
  // have, so it does not line up behind the held refresh.
  other.engine = std::make_shared<RelayEngine>();
  RelaySubscription window(fixture.db, other);
  run(window.login(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")));
  const Json newer = fixture.setting("relay_account", "session");
  fixture.platform.releaseHeld();
  // The waiting call still fails, since its own token was refused; only the stored session is
  // spared.
  EXPECT_THROW(run(std::move(refreshing)), RelayApiException);
  EXPECT_EQ(fixture.setting("relay_account", "session"), newer);
}

// The renewed token pair exists only in the answer still on its way. If it were lost with the
// client, the stored refresh token would be spent and the user signed out.
TEST(RelaySession, AClientDestroyedDuringItsRefreshStillStoresTheNewSessionAndFreesTheLease) {
  RelayFixture fixture;
  auto client = fixture.client();
  fixture.signIn(*client);
  fixture.setExpiry("relay_account", sessionExpiryIn(-5));
  fixture.platform.fault("POST", "/v1/auth/sessions/refresh",
                         PlatformFault::held(PlatformFault::Delivery::stallHead));
  QCoro::Task<QString> refreshing = client->accountToken(std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return fixture.platform.server().heldAnswers() == 1; }));
  // The platform has spent the old refresh token; the window closes before the answer comes.
  client.reset();
  fixture.platform.releaseHeld();
  // Both outcomes are accepted here; what counts is the state left behind, which is checked next.
  try {
    run(std::move(refreshing));
  } catch (const std::exception&) {
    // Its client is gone, so the call itself gives no token.
  }
  // With the last lease gone the setting reads as null, not as an empty object.
  EXPECT_TRUE(fixture.setting("account_transport", "refresh_lease").is_null());
  const FakePlatformSession renewed = fixture.platform.sessions().last();
  EXPECT_EQ(fromStd(fixture.setting("relay_account", "session").value("refreshDigest", "")),
            relayDigest(renewed.refresh));
  // Another window takes the new token at once: no wait on a lease, no second refresh.
  RelayOptions options = fixture.options();
  options.leaseStep = std::chrono::milliseconds(1);
  int waits = 0;
  options.onLeaseBusy = [&waits] { ++waits; };
  RelaySubscription window(fixture.db, options);
  // The token comes straight from the stored session, which shows that the record and the secure
  // entry were both written and match.
  EXPECT_EQ(run(window.accountToken(std::nullopt)), renewed.access);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(sessionRefreshes(fixture), 1);
}

// Without "expiresIn" no end can be worked out for the new tokens, so the answer is refused as a
// whole: the old record stays and the lease is given back.
TEST(RelaySession, ARefreshAnswerWithoutALifetimeStoresNothing) {
  RelayFixture fixture;
  auto client = fixture.client();
  fixture.signIn(*client);
  fixture.setExpiry("relay_account", sessionExpiryIn(-1));
  const Json before = fixture.setting("relay_account", "session");
  fixture.platform.fault("POST", "/v1/auth/sessions/refresh",
                         PlatformFault::answer(200, {{"accessToken", "a"}, {"refreshToken", "r"}}));
  EXPECT_THROW(run(client->accountToken(std::nullopt)), RelayApiException);
  EXPECT_EQ(fixture.setting("relay_account", "session"), before);
  EXPECT_TRUE(fixture.setting("account_transport", "refresh_lease").is_null());
}

// Signing out must work without the platform's consent: the local session goes even on a 500, and
// the caller still gets the error.
TEST(RelaySession, AFailedLogoutStillSignsOutHere) {
  RelayFixture fixture;
  auto client = fixture.client();
  fixture.signIn(*client);
  // Read before the logout, because installId() makes and stores an id if there is none. It has
  // its own setting outside the session, so signing out does not change it.
  const QString installId = client->installId();
  fixture.platform.fault("POST", "/v1/auth/sessions/logout", PlatformFault::error(500, "down"));
  try {
    run(client->logout());
    ADD_FAILURE() << "the failure was not reported";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "down");
  }
  EXPECT_TRUE(fixture.setting("relay_account", "session").is_null());
  EXPECT_TRUE(fixture.memory->entries().isEmpty());
  EXPECT_EQ(client->installId(), installId);
}

// An old record has to count as a session straight after load(), and once a token has been taken
// its tokens must be in the secure store, with the digest in their place and no trace left in the
// files.
TEST(RelaySession, APlainRecordOfAnEarlierVersionMovesToTheSecureStore) {
  RelayFixture fixture;
  const auto [accountId, access, refresh] = writePlainSession(fixture);
  auto client = fixture.client();
  client->load();
  EXPECT_EQ(client->userId(), accountId);  // still a session
  EXPECT_EQ(ConfigurationDatabase::dataOwner(fixture.db), accountId);
  EXPECT_EQ(run(client->accountToken(accountId)), access);
  const Json record = fixture.setting("relay_account", "session");
  EXPECT_EQ(fromStd(record["refreshDigest"]), relayDigest(refresh));
  EXPECT_EQ(record["userId"], toStd(accountId));
  expectNoTokenInFiles(fixture, access, refresh);
  // A fresh client has nothing in memory, so it must find the token through the moved record and
  // the secure store. The temporary client lives until run() has returned.
  EXPECT_EQ(run(fixture.client()->accountToken(accountId)), access);
}

// Emptying the log waits for a reader still on it (the sync's cycles read at start) off the
// caller's thread, and still empties it once that reader is done.
TEST(RelaySession, APlainRecordMovedWhileAReaderIsOnTheLogLeavesNoTokenInTheFiles) {
  RelayFixture fixture;
  const auto [accountId, access, refresh] = writePlainSession(fixture);
  sql::Database reader = sql::Database::open(fixture.db.path());
  // A plain BEGIN takes no snapshot yet; the transaction is on the log only after its first read,
  // which is why the query below is needed.
  reader.exec("BEGIN");
  ASSERT_TRUE(reader.queryInt("SELECT count(*) FROM sqlite_master").has_value());
  auto client = fixture.client();
  client->load();
  QCoro::Task<QString> token = client->accountToken(accountId);
  // The record is rewritten although the reader is still there. Only the emptying of the log
  // depends on it, and the COMMIT below lets that go ahead.
  ASSERT_TRUE(test::waitUntil(
      [&] { return fixture.setting("relay_account", "session").contains("refreshDigest"); }));
  reader.exec("COMMIT");
  // The files are searched only after the task has finished, as the old text may sit in the log
  // until then.
  EXPECT_EQ(run(std::move(token)), access);
  expectNoTokenInFiles(fixture, access, refresh);
}

TEST(RelaySession, ASpaceSignInAndSignOutEachAnnounceOneIdentityChange) {
  RelayFixture fixture;
  auto space = fixture.client(QStringLiteral("sync_space"));
  // The spy has to be connected before the space is created, or the first change would be missed.
  QSignalSpy changes(fixture.engine.get(), &RelayEngine::identityChanged);
  const QString spaceId = fixture.createSpace(*space);
  ASSERT_TRUE(test::waitUntil([&] { return changes.count() >= 1; }));
  // Announcements are posted to the event loop, so a surplus one could still be queued when the
  // first arrives. Processing events once more brings it out before the count is compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(fixture.setting("remote_access", "identity"), "space");
  EXPECT_EQ(ConfigurationDatabase::remoteSpaceId(fixture.db), spaceId);
  const Json record = fixture.setting("sync_space", "session");
  EXPECT_EQ(record["userId"], toStd(spaceId));
  EXPECT_EQ(record["identityType"], "sync-space");
  EXPECT_TRUE(fixture.memory->entries().contains("environment.test.sync_space.session"));
  run(space->logout());
  ASSERT_TRUE(test::waitUntil([&] { return changes.count() >= 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(fixture.platform.count("POST", "/v1/spaces/sessions/logout"), 1);
  EXPECT_TRUE(fixture.setting("sync_space", "session").is_null());
}

// Each case takes a map that would be accepted and breaks one condition, so a refusal can be laid
// to that condition alone.
TEST(RelaySession, OnlyAProperSyncSpaceSessionIsAdopted) {
  RelayFixture fixture;
  const QString access = ServerEnvironment::spaceAccessTokenPrefix() + "a";
  const QString refresh = ServerEnvironment::spaceRefreshTokenPrefix() + "r";
  // The user id and the space id are the same, and both tokens carry the prefixes of a space,
  // which is what separates them from account tokens.
  const Json good = {{"identityType", "sync-space"},   {"userId", "space_1"},
                     {"spaceId", "space_1"},           {"accessToken", toStd(access)},
                     {"refreshToken", toStd(refresh)}, {"expiresIn", 900}};
  struct Case {
    const char* name;
    const char* ns;
    const char* key;
    Json value;
  };
  // The last case changes no value, since "space_1" is already the user id; there the namespace
  // alone is wrong.
  const std::vector<Case> cases = {
      {"an account user", "sync_space", "userId", "acct_1"},
      {"an access token of another kind", "sync_space", "accessToken", "at_1"},
      {"a refresh token of another kind", "sync_space", "refreshToken", "rt_1"},
      {"another identity type", "sync_space", "identityType", "account"},
      {"the e-mail instance", "relay_account", "userId", "space_1"},
  };
  for (const Case& c : cases) {
    auto client = fixture.client(QString::fromLatin1(c.ns));
    Json map = good;
    map[c.key] = c.value;
    try {
      run(client->adoptSpaceSession(map));
      ADD_FAILURE() << c.name;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), "Invalid sync space session") << c.name;
    }
    EXPECT_TRUE(fixture.setting(c.ns, "session").is_null()) << c.name;
  }
  // The refused maps must have left nothing in the secure store either, so the check has to come
  // before a valid map is stored.
  EXPECT_TRUE(fixture.memory->entries().isEmpty());
  // The unchanged map is accepted, which shows that the cases above failed for the field they
  // changed.
  run(fixture.client(QStringLiteral("sync_space"))->adoptSpaceSession(good));
  EXPECT_EQ(fixture.setting("sync_space", "session")["userId"], "space_1");
}

// The other half of the two-process test: a process of its own on the same configuration file
// and keyring, which needs a token while the first process refreshes.
TEST(RelayTwoProcess, SecondProcessTakesAToken) {
  const QString dir = qEnvironmentVariable("CDL_RELAY_CHILD_DIR");
  // In an ordinary run of the whole suite the variable is not set, and this half has no partner to
  // wait for.
  if (dir.isEmpty()) GTEST_SKIP() << "started by RelayTwoProcess.OneRefreshServesBoth";
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(dir, ServerTarget::test);
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  // The fake platform's certificate is signed by the fixture's own authority, which this process
  // has to add before TLS to it can succeed.
  ssl.addCaCertificates(qEnvironmentVariable("CDL_RELAY_CHILD_CA"), QSsl::Pem);
  QSslConfiguration::setDefaultConfiguration(ssl);
  sql::Database db = ConfigurationDatabase::openAt(dir);
  RelayOptions options;
  options.origin = QUrl(qEnvironmentVariable("CDL_RELAY_CHILD_ORIGIN"));
  options.secureStorage =
      std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxTest"));
  bool told = false;
  // The first busy step prints the line the other process waits for; later steps stay silent. The
  // flush is needed because output to a pipe is buffered and would otherwise arrive too late.
  options.onLeaseBusy = [&told] {
    if (told) return;
    told = true;
    std::printf("lease busy\n");
    std::fflush(stdout);
  };
  RelaySubscription client(db, options);
  const QString token = run(client.accountToken(std::nullopt));
  std::printf("token %s\n", token.toUtf8().constData());
  std::fflush(stdout);
  // Without a wait the two processes did not overlap, and the test would have shown nothing about
  // the lease.
  EXPECT_TRUE(told);
}

// The first process holds the lease while its refresh is stalled; the second must wait for it and
// then take the renewed token from the shared keyring instead of spending the old one again.
TEST(RelayTwoProcess, OneRefreshServesBoth) {
  // Outside a keyring session the test runs itself again inside one and judges that run by its
  // exit code and output.
  if (!test::inKeyringSession()) {
    QByteArray output;
    const int code =
        test::runInKeyringSession(QStringLiteral("RelayTwoProcess.OneRefreshServesBoth"), &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    // The exit code alone is not enough: a filter that matches no test also ends with 0.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  // The real keyring replaces the store in memory, which a second process could not see.
  RelayFixture fixture(std::make_shared<platform::KeychainSecureStorage>("CinderluxTest"));
  auto client = fixture.client();
  fixture.signIn(*client);
  fixture.setExpiry("relay_account", sessionExpiryIn(-5));
  fixture.platform.fault("POST", "/v1/auth/sessions/refresh",
                         PlatformFault::held(PlatformFault::Delivery::stallHead));
  QCoro::Task<QString> mine = client->accountToken(std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return fixture.platform.server().heldAnswers() == 1; }));
  QProcess other;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("CDL_RELAY_CHILD_DIR", fixture.dir.path());
  env.insert("CDL_RELAY_CHILD_ORIGIN", fixture.platform.origin().toString());
  env.insert("CDL_RELAY_CHILD_CA", fixture.ca.caFile());
  other.setProcessEnvironment(env);
  other.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray said;
  QObject::connect(&other, &QProcess::readyRead, [&] { said += other.readAll(); });
  other.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=RelayTwoProcess.SecondProcessTakesAToken")});
  // Also stops when the child ends early, so a child that fails at the start is reported with its
  // output instead of after a minute.
  ASSERT_TRUE(test::waitUntil(
      [&] { return said.contains("lease busy") || other.state() == QProcess::NotRunning; }, 60000))
      << said.toStdString();
  ASSERT_TRUE(said.contains("lease busy")) << said.toStdString();
  // Released only after the child has met the lease. Sooner, the child could find the new session
  // already stored and never wait.
  fixture.platform.releaseHeld();
  const QString token = run(std::move(mine));
  ASSERT_TRUE(test::waitUntil([&] { return other.state() == QProcess::NotRunning; }, 60000));
  // Picks up output that was not yet read when the process ended.
  said += other.readAll();
  EXPECT_EQ(other.exitCode(), 0) << said.toStdString();
  EXPECT_TRUE(said.contains("token " + token.toUtf8())) << said.toStdString();
  // Both processes hold the same token, yet the platform saw one refresh.
  EXPECT_EQ(sessionRefreshes(fixture), 1);
  EXPECT_EQ(token, fixture.platform.sessions().last().access);
}

}  // namespace
}  // namespace cdl
