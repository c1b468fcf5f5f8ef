#pragma once

#include <QTemporaryDir>
#include <memory>

#include "data/configuration/configuration_database.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_platform.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// A configuration database in a temporary folder, the test server environment, an in-memory
// secure store (keys mapped by the environment), and the fake platform trusted through the test CA.
struct RelayFixture {
  TestCa ca;
  FakePlatform platform{ca};
  QTemporaryDir dir = makeTempDir();
  sql::Database db;
  std::shared_ptr<platform::MemorySecureStorage> memory =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<platform::SecureStorage> secure;
  std::shared_ptr<RelayEngine> engine = std::make_shared<RelayEngine>();

  explicit RelayFixture(std::shared_ptr<platform::SecureStorage> storage = {}) {
    ServerEnvironment::resetForTesting();
    ServerEnvironment::initializeSync(dir.path(), ServerTarget::test);
    ca.trustInThisProcess();
    platform.listen();
    db = ConfigurationDatabase::openAt(dir.path());
    secure = storage ? storage : std::shared_ptr<platform::SecureStorage>(memory);
  }
  ~RelayFixture() { ServerEnvironment::resetForTesting(); }

  RelayOptions options(const QString& ns = QStringLiteral("relay_account")) const {
    RelayOptions options;
    options.ns = ns;
    options.origin = platform.origin();
    options.secureStorage = secure;
    options.engine = engine;
    return options;
  }
  std::unique_ptr<RelaySubscription> client(const QString& ns = QStringLiteral("relay_account")) {
    return std::make_unique<RelaySubscription>(db, options(ns));
  }
  Json setting(const char* ns, const char* key) {
    return ConfigurationDatabase::readSetting(db, QString::fromLatin1(ns),
                                              QString::fromLatin1(key));
  }
  // An account of the fake, signed in on the client; gives the account id.
  QString signIn(RelaySubscription& client,
                 const QString& email = QStringLiteral("ann@example.org"),
                 const QString& password = QStringLiteral("pw-1")) {
    const QString id = platform.addAccount(email, password);
    run(client.login(email, password));
    return id;
  }
  // A new space of the fake with this client's device session in it; gives the space id.
  QString createSpace(RelaySubscription& spaceClient) {
    const Json answer = run(spaceClient.requestSpacePublic(
        QStringLiteral("/create"), {{"request_id", toStd(relayRandomId())}}));
    run(spaceClient.adoptSpaceSession(answer));
    return fromStd(answer["spaceId"].get<std::string>());
  }
  // Moves the stored session's expiry to `text`.
  void setExpiry(const char* ns, const QString& text) {
    Json record = setting(ns, "session");
    record["expiresAt"] = toStd(text);
    ConfigurationDatabase::writeSetting(db, QString::fromLatin1(ns), QStringLiteral("session"),
                                        record);
  }
};

}  // namespace cdl::test
