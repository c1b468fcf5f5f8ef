/*
 * Exercises cloud tokens, PKCE, token refresh and the browser sign-in against the fixture's fake
 * server. Refresh tests put tokens with a chosen lifetime into a CloudTokenSession; its access()
 * goes through CloudOAuth::refresh to the server, where tokenAnswer decides the reply and
 * tokenRequests() counts the posts. Tests that need an OAuth application call configureOAuth()
 * first. Sign-in tests begin with consentAndRedirect(), which leaves the sign-in waiting on its
 * loopback listener; the test then sends the redirect itself and awaits the signing member last.
 */
#include "data/sources/cloud/cloud_oauth.h"

#include <gtest/gtest.h>

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include "data/net/http_client.h"
#include "data/sources/cloud/cloud_texts.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/hostile_script.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::CloudFixture;
using test::FakeRequest;
using test::FakeResponse;

// Spelled out here instead of being read through cloudText(), so a change to the English wording
// in the table shows up as a failing test.
const QString kUnavailable = QStringLiteral(
    "Cloud sign-in is unavailable in this build. The publisher must configure an OAuth "
    "application.");

class CloudOAuthTest : public CloudFixture {};

// Microsecond digits appear in the text only when they are not zero: 123'000 gives .123, 123'456
// gives .123456, and a whole second still gets .000. Decoding must return the same value, so
// nothing is lost on the way to storage and back.
TEST(CloudTokens, EncodesMillisecondsOrMicrosecondsAndDecodesAnyIsoForm) {
  // 2026-03-01T12:00:00Z
  const qint64 base = 1772366400LL * 1'000'000;
  struct Case {
    qint64 micros;
    const char* text;
  };
  for (const Case& c : {Case{base + 123'000, "2026-03-01T12:00:00.123Z"},
                        Case{base + 123'456, "2026-03-01T12:00:00.123456Z"},
                        Case{base, "2026-03-01T12:00:00.000Z"}}) {
    const CloudTokens tokens{"a", "r", c.micros};
    EXPECT_EQ(tokens.encode(), QStringLiteral("{\"accessToken\":\"a\",\"refreshToken\":\"r\","
                                              "\"expiresAt\":\"%1\"}")
                                   .arg(QLatin1String(c.text)));
    EXPECT_EQ(CloudTokens::decode(tokens.encode()), tokens);
  }
  // Other ISO spellings of the same instant, and the older integer milliseconds.
  for (const char* text :
       {"\"2026-03-01T20:00:00.123456+08:00\"", "\"2026-03-01T12:00:00.123456z\""})
    EXPECT_EQ(CloudTokens::decode(QStringLiteral("{\"accessToken\":\"a\",\"refreshToken\":\"r\","
                                                 "\"expiresAt\":%1}")
                                      .arg(QLatin1String(text)))
                  .expiresAt,
              base + 123'456);
  // An integer counts milliseconds, so 5 becomes 5000 microseconds.
  EXPECT_EQ(
      CloudTokens::decode(R"({"accessToken":"a","refreshToken":"r","expiresAt":5})").expiresAt,
      5000);
  // Text that is not JSON, is no object, lacks a field, has an unreadable date or has a number as
  // access token ends as authRequired, so damaged stored tokens lead to a new sign-in and not to a
  // parse error.
  for (const char* bad :
       {"not json", "[]", R"({"accessToken":"a","refreshToken":"r"})",
        R"({"accessToken":"a","refreshToken":"r","expiresAt":"soon"})",
        R"({"accessToken":1,"refreshToken":"r","expiresAt":"2026-03-01T12:00:00Z"})"}) {
    const auto failure =
        test::pluginFailureOf([&] { CloudTokens::decode(QString::fromUtf8(bad)); });
    ASSERT_TRUE(failure) << bad;
    EXPECT_EQ(failure->code, "authRequired") << bad;
    EXPECT_EQ(failure->message, "Authorization expired or was revoked. Please sign in again.");
  }
}

TEST(CloudPkce, MatchesTheRfc7636VectorAndDrawsFreshValues) {
  EXPECT_EQ(CloudPkce::challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  const CloudPkce one = CloudPkce::generate();
  const CloudPkce two = CloudPkce::generate();
  // 43 characters is what 32 bytes take in base64url without padding, and the shortest verifier
  // RFC 7636 allows.
  EXPECT_EQ(one.verifier.size(), 43);
  EXPECT_NE(one.verifier, two.verifier);
  EXPECT_NE(one.state, two.state);
  EXPECT_EQ(one.challenge, CloudPkce::challengeOf(one.verifier));
}

// needsRefresh() draws the line at 120 seconds. 121 is still outside it, with one second to spare
// for the test's own running time; 119 is already inside.
TEST_F(CloudOAuthTest, RefreshesAt119SecondsLeftButNotAt121WithThePublishedForm) {
  configureOAuth();
  CloudTokenSession fresh(SourceKind::onedrive, tokensFor(121));
  EXPECT_EQ(test::run(fresh.access()), "a1");
  EXPECT_EQ(tokenRequests(), 0);

  CloudTokenSession stale(SourceKind::onedrive, tokensFor(119, "a1", "r 1+~"));
  EXPECT_EQ(test::run(stale.access()), "a2");
  ASSERT_EQ(tokenRequests(), 1);
  const FakeRequest& sent = server->requests().last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
  // In the form the space of "r 1+~" becomes +, the plus itself %2B and the tilde %7E. A plus sent
  // as it is would be read back as a space and spoil the token.
  EXPECT_EQ(sent.body,
            "client_id=cid-onedrive&grant_type=refresh_token&refresh_token=r+1%2B%7E"
            "&scope=Files.Read+offline_access");
  EXPECT_EQ(stale.tokens().refreshToken, "r2");
  EXPECT_FALSE(stale.tokens().needsRefresh());
}

TEST_F(CloudOAuthTest, ConcurrentCallersShareOneRefreshAndForcedCallsNamingAStaleTokenSendNothing) {
  configureOAuth();
  CloudTokenSession session(SourceKind::dropbox, tokensFor(10));
  std::vector<QCoro::Task<QString>> callers;
  // Each access() runs as far as it can when it is called, so the first starts the refresh and the
  // other nine find it in flight and wait for the same result.
  for (int i = 0; i < 10; ++i) callers.push_back(session.access());
  for (auto& caller : callers) EXPECT_EQ(test::run(std::move(caller)), "a2");
  EXPECT_EQ(tokenRequests(), 1);
  EXPECT_EQ(server->requests().last().body,
            "client_id=cid-dropbox&grant_type=refresh_token&refresh_token=r1");

  // A burst of refusals of the old token: nothing more is sent.
  EXPECT_EQ(test::run(session.access(true, QStringLiteral("a1"))), "a2");
  EXPECT_EQ(tokenRequests(), 1);
  // The current token refused: one forced refresh.
  tokenAnswer = [](const FakeRequest&) {
    return FakeResponse::json(tokenJson("a3", QString(), 3600));
  };
  EXPECT_EQ(test::run(session.access(true, QStringLiteral("a2"))), "a3");
  EXPECT_EQ(tokenRequests(), 2);
  EXPECT_EQ(session.tokens().refreshToken, "r2");  // no new refresh token: the old one stays
}

// The store is called before the session takes over the new tokens, so a store that throws leaves
// a1 in place, still expiring. The next access() asks the endpoint again, which makes two requests
// but one stored entry.
TEST_F(CloudOAuthTest, AFailedPersistKeepsTheOldTokensAndTheNextCallTriesAgain) {
  configureOAuth();
  bool failStore = true;
  QList<CloudTokens> stored;
  // The lambda reaches failStore and stored by reference, so both are declared before the session
  // that holds it.
  CloudTokenSession::Persist persist = [&](CloudTokens tokens) -> QCoro::Task<void> {
    if (failStore) throw PluginException(ErrorCode::conflict, QStringLiteral("changed"), false);
    stored.append(tokens);
    co_return;
  };
  const CloudTokens old = tokensFor(5);
  CloudTokenSession session(SourceKind::onedrive, old, persist);
  const auto failure = test::pluginFailureOf([&] { test::run(session.access()); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "conflict");
  EXPECT_EQ(session.tokens(), old);
  failStore = false;
  EXPECT_EQ(test::run(session.access()), "a2");
  EXPECT_EQ(tokenRequests(), 2);
  ASSERT_EQ(stored.size(), 1);
  EXPECT_EQ(stored[0].accessToken, "a2");
}

// Each row is one answer of the token endpoint and the failure it must become. A 400, or a 200
// without a usable token or lifetime, means signing in again; 429, 502, 503 and a body that cannot
// be parsed may be retried. The lifetime has to be a JSON number above zero: 0 and the string
// "3600" fail, while 2592000.7 passes.
TEST_F(CloudOAuthTest, TokenEndpointAnswersAreClassified) {
  configureOAuth();
  struct Case {
    SourceKind kind;
    int status;
    QByteArray body;
    const char* code;  // "" = success
    const char* message;
    bool retryable;
  };
  const char* revoked = "Authorization expired or was revoked. Please sign in again.";
  const char* unreachable =
      "Cannot reach the media source. Check the address, permissions and credentials.";
  const QList<Case> cases = {
      {SourceKind::onedrive, 400, "{}", "authRequired", revoked, false},
      {SourceKind::onedrive, 429, "{}", "networkUnavailable", unreachable, true},
      {SourceKind::dropbox, 502, "{}", "networkUnavailable", unreachable, true},
      // An overloaded Baidu endpoint is not an unconfigured build.
      {SourceKind::baidu, 503, "{}", "networkUnavailable", unreachable, true},
      {SourceKind::onedrive, 200, tokenJson("a2", "r2", 0), "authRequired", revoked, false},
      {SourceKind::onedrive, 200, tokenJson("a2", "r2", "3600"), "authRequired", revoked, false},
      {SourceKind::onedrive, 200, tokenJson(QString(), "r2", 60), "authRequired", revoked, false},
      {SourceKind::onedrive, 200, "{not json", "networkUnavailable", unreachable, true},
      {SourceKind::onedrive, 200, "{\"access_token\":\"\xff\"}", "networkUnavailable", unreachable,
       true},
      {SourceKind::baidu, 200, tokenJson("b2", QString(), 2592000.7), "", "", false},
  };
  for (const Case& c : cases) {
    tokenAnswer = [&](const FakeRequest&) { return FakeResponse::json(c.body, c.status); };
    // Calling refresh() directly leaves out the session's lifetime check and its store, so the
    // endpoint's answer alone decides the outcome.
    const auto failure =
        test::pluginFailureOf([&] { test::run(CloudOAuth::refresh(c.kind, tokensFor(0))); });
    if (*c.code == '\0') {
      EXPECT_FALSE(failure) << c.status << " " << c.body.toStdString();
      continue;
    }
    ASSERT_TRUE(failure) << c.status << " " << c.body.toStdString();
    EXPECT_EQ(failure->code, c.code) << c.status << " " << c.body.toStdString();
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->retryable, c.retryable) << c.status;
  }
  // The Baidu token endpoint sits beside its authorization endpoint.
  EXPECT_EQ(server->requests().last().path, "/baidu/oauth/2.0/token");
}

TEST_F(CloudOAuthTest, UnconfiguredBuildRefusesSignInAndRefreshButValidTokensStillWork) {
  for (SourceKind kind : {SourceKind::onedrive, SourceKind::dropbox, SourceKind::baidu}) {
    const auto signIn = test::pluginFailureOf([&] { test::run(CloudOAuth::signIn(kind)); });
    ASSERT_TRUE(signIn);
    EXPECT_EQ(signIn->code, "unsupported");
    EXPECT_EQ(signIn->message, kUnavailable);
    EXPECT_FALSE(signIn->retryable);
    // With 600 seconds left no refresh is due and the missing application does not matter. The 60
    // seconds below are under the limit, so access() has to refresh and passes the refusal on.
    CloudTokenSession valid(kind, tokensFor(600));
    EXPECT_EQ(test::run(valid.access()), "a1");
    CloudTokenSession expiring(kind, tokensFor(60));
    const auto refresh = test::pluginFailureOf([&] { test::run(expiring.access()); });
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->code, "unsupported");
  }
  // The refusal has to come before any traffic, for sign-in and refresh alike.
  EXPECT_EQ(server->requests().size(), 0);
}

TEST_F(CloudOAuthTest, ClosingCallsEachListenerOnceAndLaterAccessIsCancelled) {
  CloudTokenSession session(SourceKind::onedrive, tokensFor(600));
  int first = 0;
  int second = 0;
  std::function<void()> removeFirst;
  // removeFirst is captured by reference because it gets its value only once onClose() has
  // returned, which is before close() runs the listener.
  removeFirst = session.onClose([&] {
    ++first;
    removeFirst();  // a listener may remove itself
  });
  session.onClose([&] { ++second; });
  session.close();
  session.close();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  const auto failure = test::pluginFailureOf([&] { test::run(session.access()); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "cancelled");
  EXPECT_EQ(failure->message, "The instance settings changed. Please try again.");
}

// What a local HTTP client got back: the status and any Location header.
struct LoopbackAnswer {
  int status = 0;
  QByteArray location;
};

// Redirects are not followed, so the caller sees the Location header and decides when it is
// fetched. The client must outlive the call; url and method are taken by value because the
// coroutine may still need them after it has suspended.
QCoro::Task<LoopbackAnswer> fetchOnce(QNetworkAccessManager* client, QUrl url, QByteArray method) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = client->sendCustomRequest(request, method);
  auto watching = qCoro(reply);
  QCoro::Task<bool> finishing = watching.waitForFinished();  // g++ 12: see docs/ARCHITECTURE.md
  co_await std::move(finishing);
  // Without an HTTP answer the attribute is an invalid QVariant and toInt() gives 0, which matches
  // no expected status.
  LoopbackAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                        reply->rawHeader("Location")};
  reply->deleteLater();
  co_return answer;
}

// Wraps signIn() so that a test can tell from done, without awaiting, whether the sign-in has
// returned. One that throws leaves done false. The flag has to outlive the task.
QCoro::Task<std::optional<CloudTokens>> signInInto(SourceKind kind, bool* done) {
  auto signing = CloudOAuth::signIn(kind);
  std::optional<CloudTokens> tokens = co_await std::move(signing);
  *done = true;
  co_return tokens;
}

// Plays the browser and the service's consent page, which sends the browser back with a code and
// the state it was given.
class CloudSignInTest : public CloudFixture {
 protected:
  // The browser callback is static state and captures this, so it is replaced before the test
  // object goes away; a later sign-in would otherwise call into a destroyed one.
  void TearDown() override {
    CloudOAuth::setBrowser([](const QUrl&) { return false; });
    CloudFixture::TearDown();
  }

  // Starts a sign-in and takes the browser through consent: the redirect it then carries back.
  QUrl consentAndRedirect() {
    configureOAuth();
    route = [this](const FakeRequest& request) {
      if (request.path != "/consumers/oauth2/v2.0/authorize") return FakeResponse::json("{}", 404);
      asked = request.query;
      // FullyDecoded undoes the percent encoding that redirect_uri carries as a query value; QUrl
      // needs the plain address to find its host, port and path.
      QUrl back(request.query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
      QUrlQuery answer;
      answer.addQueryItem("code", "code-1");
      answer.addQueryItem("state", request.query.queryItemValue("state"));
      back.setQuery(answer);
      return FakeResponse::redirect(back.toEncoded());
    };
    tokenAnswer = [this](const FakeRequest& request) {
      // Kept from the exchange so that a test can hash it and compare it with the challenge the
      // consent page got.
      verifier = QUrlQuery(QString::fromLatin1(request.body)).queryItemValue("code_verifier");
      return FakeResponse::json(tokenJson("s1", "sr1", 3600));
    };
    // Returns true without opening anything, so the sign-in takes the page as shown and goes on
    // waiting.
    CloudOAuth::setBrowser([this](const QUrl& url) {
      consent = url;
      return true;
    });
    // Tasks start at once: the listener waits while the test plays browser and stray clients.
    signing.emplace(signInInto(SourceKind::onedrive, &done));
    // If no consent address turns up in time the result is an empty QUrl, which the tests catch
    // with isValid().
    if (!test::waitUntil([&] { return consent.isValid(); })) return {};
    // Stops at the service's redirect: the loopback listener has not been called yet, so the
    // sign-in is still open when this function returns.
    const LoopbackAnswer consented = test::run(fetchOnce(&browser, consent, "GET"));
    return QUrl::fromEncoded(consented.location);
  }

  QUrlQuery asked;
  QString verifier;
  QUrl consent;
  bool done = false;
  QNetworkAccessManager browser;
  // Empty until consentAndRedirect() runs. A test moves the task out to await it, so that can be
  // done once.
  std::optional<QCoro::Task<std::optional<CloudTokens>>> signing;
};

TEST_F(CloudSignInTest, SignInWaitsForItsOwnRedirectAndAnswersEveryOtherLocalRequest) {
  const QUrl redirect = consentAndRedirect();
  ASSERT_TRUE(redirect.isValid());
  EXPECT_EQ(QUrlQuery(consent).queryItemValue("code_challenge_method"), "S256");
  EXPECT_EQ(QUrlQuery(consent).queryItemValue("client_id"), "cid-onedrive");
  EXPECT_EQ(redirect.host(), "127.0.0.1");
  EXPECT_EQ(redirect.path(), "/oauth/onedrive");
  const QString state = QUrlQuery(redirect).queryItemValue("state");

  // Other local programs reach the listener before the browser does: each gets an answer and
  // none ends the wait, a made-up "error" included.
  struct Stray {
    QByteArray method;
    QString path;
    QString query;
    int status;
  };
  // A wrong or absent state gives 400, another path or method 404. The state with an "x" added
  // begins with the right value, so comparing only the beginning would let it through; the POST
  // has the right state and is ruled out by its method alone.
  for (const Stray& stray : {Stray{"GET", "/oauth/onedrive", "code=evil&state=forged", 400},
                             Stray{"GET", "/oauth/onedrive", "code=evil", 400},
                             Stray{"GET", "/oauth/onedrive", "error=access_denied", 400},
                             Stray{"GET", "/oauth/onedrive", "code=evil&state=" + state + "x", 400},
                             Stray{"GET", "/favicon.ico", "", 404},
                             Stray{"POST", "/oauth/onedrive", "code=evil&state=" + state, 404}}) {
    // The copy keeps the listener's host and port; only path and query change.
    QUrl url = redirect;
    url.setPath(stray.path);
    url.setQuery(stray.query);
    // A manager has its own connections, so each stray arrives as a separate client and not over
    // the browser's connection.
    QNetworkAccessManager other;
    const LoopbackAnswer answer = test::run(fetchOnce(&other, url, stray.method));
    EXPECT_EQ(answer.status, stray.status)
        << stray.method.constData() << " " << stray.query.toStdString();
    // Gives a sign-in that was wrongly woken the chance to run on and set done before it is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(done) << stray.query.toStdString();
  }
  EXPECT_EQ(tokenRequests(), 0);

  // The browser comes back with the sign-in's own state: its code, and only it, is exchanged.
  const LoopbackAnswer back = test::run(fetchOnce(&browser, redirect, "GET"));
  EXPECT_EQ(back.status, 200);
  const std::optional<CloudTokens> tokens = test::run(std::move(*signing));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->accessToken, "s1");
  ASSERT_EQ(tokenRequests(), 1);
  // The exchange must carry the verifier whose hash went to the consent page; a service that
  // checks PKCE refuses any other.
  EXPECT_EQ(QString::fromLatin1(CloudPkce::challengeOf(verifier.toLatin1())),
            asked.queryItemValue("code_challenge"));
  const QUrlQuery form(QString::fromLatin1(server->requests().last().body));
  EXPECT_EQ(form.queryItemValue("grant_type"), "authorization_code");
  EXPECT_EQ(form.queryItemValue("code"), "code-1");
}

// Local programs holding hundreds of silent connections to the listener, more than it keeps
// open, never crowd out the browser coming back.
TEST_F(CloudSignInTest, HundredsOfSilentLocalConnectionsNeverCrowdOutTheBrowser) {
  const QUrl redirect = consentAndRedirect();
  ASSERT_TRUE(redirect.isValid());
  test::HostileScript hold("hostile_client", {"hold", QString::number(redirect.port()), "600"});
  // Waits for the script to report its 600 connections, so that the browser's request below meets
  // a listener already loaded with them.
  ASSERT_EQ(hold.line("HELD"), "HELD 600") << hold.errors().toStdString();
  const LoopbackAnswer back = test::run(fetchOnce(&browser, redirect, "GET"));
  EXPECT_EQ(back.status, 200);
  const std::optional<CloudTokens> tokens = test::run(std::move(*signing));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->accessToken, "s1");
}

}  // namespace
}  // namespace cdl::sources
