#pragma once

#include <gtest/gtest.h>

#include <QMap>
#include <functional>
#include <memory>

#include "core/util/json.h"
#include "data/sources/cloud/cloud_services.h"
#include "data/sources/cloud/cloud_token_session.h"
#include "tests/support/fake_https_server.h"

namespace cdl::test {

// Why the process is not in a network namespace of its own, or empty. Only the cloud test program
// enters one, before main (data/sources/cloud/private_network_test.cpp).
QString& privateNetworkError();

// A fake drive service on https://127.0.0.1:443 with a test CA, and cloud settings that point
// every drive host there. Routes are answered by `route` (tests set it), token endpoints by
// `tokenAnswer`.
class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Tokens that still have `seconds` to live.
  static CloudTokens tokensFor(qint64 seconds, QString access = QStringLiteral("a1"),
                               QString refresh = QStringLiteral("r1"));
  static QByteArray tokenJson(const QString& access, const QString& refresh, const Json& expires);
  // The configured OAuth applications (client ids "cid-<kind>").
  void configureOAuth();
  int tokenRequests() const;

  std::unique_ptr<TestCa> ca;
  std::unique_ptr<FakeHttpsServer> server;
  // The answer of the token endpoints (every kind); counts its requests.
  std::function<FakeResponse(const FakeRequest&)> tokenAnswer;
  std::function<FakeResponse(const FakeRequest&)> route;

 private:
  sources::CloudServices saved_;
};

}  // namespace cdl::test
