/*
 * Gives each cloud test a fake HTTPS service on port 443 and points the process-wide cloud
 * settings at it. SetUp() saves the current settings, trusts a new CA, starts the server and
 * installs the replacement hosts; TearDown() stops the server and puts the saved settings back.
 * Requests to a token path go to tokenAnswer, others to route when a test has set it, and the rest
 * get 404.
 */
#include "tests/support/cloud_fixture.h"

namespace cdl::test {
namespace {

bool isTokenPath(const QByteArray& path) {
  return path == "/consumers/oauth2/v2.0/token" || path == "/oauth2/token" ||
         path == "/baidu/oauth/2.0/token";
}

}  // namespace

QString& privateNetworkError() {
  static QString error = QStringLiteral("the cloud tests' private network was not entered");
  return error;
}

void CloudFixture::SetUp() {
  // Without its own network the fake services cannot take 127.0.0.1:443: nothing would be
  // tested, so the test fails rather than passing as skipped.
  if (!privateNetworkError().isEmpty())
    FAIL() << "the cloud tests' network namespace: " << privateNetworkError().toStdString();
  saved_ = sources::cloudServices();
  ca = std::make_unique<TestCa>();
  ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();
  ca->trustInThisProcess();
  server = std::make_unique<FakeHttpsServer>(*ca);
  ASSERT_TRUE(server->listen(443));
  sources::CloudServices services;
  const QString here = QStringLiteral("127.0.0.1");
  services.oneDriveApiHost = here;
  services.microsoftIdentityHost = here;
  services.dropboxApiHost = here;
  services.baiduApiHost = here;
  services.baiduDownloadDomains = {here, QStringLiteral("baidupcs.test")};
  services.baiduUserAgentHost = QStringLiteral("pan.baidu.test");
  sources::setCloudServices(services);
  tokenAnswer = [](const FakeRequest&) {
    return FakeResponse::json(tokenJson(QStringLiteral("a2"), QStringLiteral("r2"), 3600));
  };
  server->setHandler([this](const FakeRequest& request) {
    // Both functions are looked up for each request, so a test can replace them while the server
    // runs.
    if (isTokenPath(request.path)) return tokenAnswer(request);
    if (route) return route(request);
    return FakeResponse::json("{}", 404);
  });
}

void CloudFixture::TearDown() {
  // TearDown() also runs after SetUp() has failed. In this case saved_ was not filled, and
  // restoring it would overwrite the real settings with defaults.
  if (!privateNetworkError().isEmpty()) return;
  server.reset();
  sources::setCloudServices(saved_);
}

void CloudFixture::configureOAuth() {
  // Starts from the settings in force, so the loopback hosts from SetUp() stay and only the OAuth
  // applications change.
  sources::CloudServices services = sources::cloudServices();
  services.oneDrive = {QStringLiteral("cid-onedrive"),
                       QStringLiteral("https://127.0.0.1/consumers/oauth2/v2.0/authorize")};
  services.dropbox = {QStringLiteral("cid-dropbox"),
                      QStringLiteral("https://127.0.0.1/oauth2/authorize")};
  services.baidu = {QStringLiteral("cid-baidu"),
                    QStringLiteral("https://127.0.0.1/baidu/oauth/2.0//")};
  sources::setCloudServices(services);
}

int CloudFixture::tokenRequests() const {
  int n = 0;
  for (const FakeRequest& request : server->requests()) n += isTokenPath(request.path) ? 1 : 0;
  return n;
}

CloudTokens CloudFixture::tokensFor(qint64 seconds, QString access, QString refresh) {
  // The expiry is in microseconds: 60 seconds adds 60,000,000. A negative value gives tokens that
  // have already expired.
  return CloudTokens{access, refresh, CloudTokens::nowMicros() + seconds * 1'000'000};
}

QByteArray CloudFixture::tokenJson(const QString& access, const QString& refresh,
                                   const Json& expires) {
  Json json = Json::object();
  // Only a null string leaves the field out; an empty one is written as "". expires is Json, so a
  // test can also send a value that is not a number.
  if (!access.isNull()) json["access_token"] = access.toStdString();
  if (!refresh.isNull()) json["refresh_token"] = refresh.toStdString();
  if (!expires.is_null()) json["expires_in"] = expires;
  json["token_type"] = "bearer";
  return QByteArray::fromStdString(json.dump());
}

}  // namespace cdl::test
