#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "data/sync/sync_space_identity.h"
#include "tests/support/keyring_session.h"
#include "tests/support/relay_fixture.h"

namespace cdl {
namespace {

using test::PlatformFault;
using test::run;

// One device: a configuration database of its own, its keyring entries under a service name of
// its own, its space client against the shared fake platform, and its space identity.
struct RecoveryHome {
  QTemporaryDir dir = test::makeTempDir();
  sql::Database db;
  std::shared_ptr<platform::SecureStorage> storage;
  std::unique_ptr<RelaySubscription> client;
  std::unique_ptr<SyncSpaceIdentity> identity;

  RecoveryHome(test::RelayFixture& fixture, const QString& service) {
    db = ConfigurationDatabase::openAt(dir.path());
    storage = std::make_shared<platform::KeychainSecureStorage>(service);
    RelayOptions options = fixture.options(QStringLiteral("sync_space"));
    options.secureStorage = storage;
    options.engine = std::make_shared<RelayEngine>();
    client = std::make_unique<RelaySubscription>(db, options);
    identity =
        std::make_unique<SyncSpaceIdentity>(db, client.get(), SystemSourceSecureStore(storage));
  }
  Json op(const QString& key) {
    return ConfigurationDatabase::readSetting(db, "sync_space_ops", key);
  }
  std::optional<SpaceKey> key(const QString& space) {
    return run(SyncSpaceIdentity::storedSpaceKey(db, SystemSourceSecureStore(storage), space));
  }
  std::optional<QString> user() {
    client->load();
    return client->userId();
  }
  // Whether the database's files (its log included) hold the text anywhere.
  bool filesHold(const QString& text) const {
    const QString file = dir.path() + QLatin1Char('/') + ConfigurationDatabase::kFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      QFile f(file + QString::fromLatin1(suffix));
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text.toUtf8())) return true;
    }
    return false;
  }
};

// Key texts, secrets and keys are compared with EXPECT_TRUE, so that a failure prints none.
QList<Json> sentBodies(const test::FakePlatform& platform, const QByteArray& path) {
  QList<Json> bodies;
  for (const test::PlatformRequest& r : platform.log())
    if (r.path == path) bodies << r.body;
  return bodies;
}

template <typename Error>
QString failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    if constexpr (std::is_same_v<Error, FormatError>)
      return e.message();
    else
      return e.code();
  }
  return QStringLiteral("no failure");
}

TEST(SpaceRecoveryKey, OnlyTheWholeKeyFormParses) {
  const QString uuid = QStringLiteral("0f8e2c1a-5b3d-4e6f-9a7b-1c2d3e4f5a6b");
  const QString secret = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");
  ASSERT_EQ(secret.size(), 43);
  const QString key = QStringLiteral("CDL1.") + uuid + QLatin1Char('.') + secret;
  for (const QString& text : {key, QStringLiteral("  \n") + key + QStringLiteral("\r\n\t ")}) {
    const auto [space, parsed] = SyncSpaceIdentity::parseRecovery(text);
    EXPECT_EQ(space, QStringLiteral("space_") + uuid);
    EXPECT_EQ(parsed, secret);
    EXPECT_EQ(SyncSpaceIdentity::recoveryKeyText(space, parsed), key);
  }
  const QStringList refused = {
      QStringLiteral("CDL1.") + uuid.toUpper() + QLatin1Char('.') + secret,
      QStringLiteral("cdl1.") + uuid + QLatin1Char('.') + secret,
      QStringLiteral("CDL1.") + uuid + QLatin1Char('.') + secret.left(42),
      QStringLiteral("CDL1.") + uuid + QLatin1Char('.') + secret + QLatin1Char('x'),
      QStringLiteral("CDL1.") + uuid + QLatin1Char('.') + secret.left(42) + QLatin1Char('='),
      QStringLiteral("CDL1.") + uuid.left(35) + QLatin1Char('.') + secret,
      key.left(40) + QLatin1Char(' ') + key.mid(40),
      QString(),
  };
  for (const QString& text : refused)
    EXPECT_EQ(failureOf<FormatError>([&] { SyncSpaceIdentity::parseRecovery(text); }),
              "invalid_recovery_key")
        << "case " << refused.indexOf(text);
}

TEST(SpaceRecovery, ACreatedSpaceIsRecoveredOnAFreshHomeWithTheSameKey) {
  if (test::reranInKeyringSession()) return;
  test::RelayFixture fixture;
  test::FakePlatform& platform = fixture.platform;
  RecoveryHome a(fixture, QStringLiteral("CinderluxTestA"));

  const QString text = run(a.identity->create());
  ASSERT_TRUE(QRegularExpression(QStringLiteral("^CDL1\\.[0-9a-f-]{36}\\.[A-Za-z0-9_-]{43}$"))
                  .match(text)
                  .hasMatch());
  const std::pair<QString, QString> parsed = SyncSpaceIdentity::parseRecovery(text);
  const QString space = parsed.first;
  const QString secret = parsed.second;
  const QList<Json> creates = sentBodies(platform, "/v1/spaces/create");
  ASSERT_EQ(creates.size(), 1);
  const Json& body = creates[0];
  EXPECT_EQ(QStringLiteral("space_") + fromStd(body["requestId"]), space);
  // The proof travels, never the secret.
  EXPECT_EQ(fromStd(body["recoverySecret"]), SpaceCrypto::recoveryProof(secret));
  EXPECT_EQ(fromStd(body["recoverySecret"]).size(), 43);
  for (const test::PlatformRequest& r : platform.log())
    EXPECT_FALSE(r.rawBody.contains(secret.toUtf8())) << r.path.toStdString();
  const std::optional<SpaceKey> key = a.key(space);
  ASSERT_TRUE(key);
  EXPECT_EQ(fromStd(body["keyId"]), key->kid);
  const Json backup = body["keyBackup"];
  EXPECT_EQ(backup["v"], 1);
  EXPECT_EQ(fromStd(backup["kid"]), key->kid);
  EXPECT_TRUE(backup["n"].is_string() && backup["c"].is_string());
  // A's session is the space's, its recovery record names the secret, the pending one is gone.
  EXPECT_EQ(a.user(), space);
  const Json record = a.op("recovery:" + space);
  EXPECT_EQ(record["version"], 1);
  EXPECT_TRUE(run(SystemSourceSecureStore(a.storage).read(fromStd(record["ref"]))) == secret);
  EXPECT_TRUE(a.op("create").is_null());
  EXPECT_FALSE(a.filesHold(secret));
  EXPECT_TRUE(run(a.identity->recoveryKey()) == text);

  // A fresh home recovers from the key text as a user pastes it.
  RecoveryHome b(fixture, QStringLiteral("CinderluxTestB"));
  run(b.identity->recover(QStringLiteral(" \n") + text + QStringLiteral("\n ")));
  const QList<Json> recovers = sentBodies(platform, "/v1/spaces/recover");
  ASSERT_EQ(recovers.size(), 1);
  EXPECT_EQ(fromStd(recovers[0]["spaceId"]), space);
  EXPECT_EQ(fromStd(recovers[0]["recoverySecret"]), SpaceCrypto::recoveryProof(secret));
  EXPECT_TRUE(b.key(space) == key);
  EXPECT_EQ(b.user(), space);
  EXPECT_TRUE(b.op("recover").is_null());
  EXPECT_TRUE(run(b.identity->recoveryKey()) == text);

  // A replaces the key: its new text shows on A; B's secret is of an older version now.
  const QString rotated = run(a.identity->rotateRecovery());
  EXPECT_TRUE(rotated != text);
  EXPECT_EQ(SyncSpaceIdentity::parseRecovery(rotated).first, space);
  EXPECT_EQ(platform.spaceKeys(space).recoveryVersion, 2);
  EXPECT_TRUE(run(a.identity->recoveryKey()) == rotated);
  EXPECT_FALSE(run(b.identity->recoveryKey()));
  // The old key no longer recovers, the new one does and opens the same key.
  RecoveryHome c(fixture, QStringLiteral("CinderluxTestC"));
  EXPECT_EQ(failureOf<RelayApiException>([&] { run(c.identity->recover(text)); }),
            "invalid_recovery_key");
  EXPECT_EQ(c.user(), std::nullopt);
  run(c.identity->recover(rotated));
  EXPECT_TRUE(c.key(space) == key);

  // A device that joined by pairing holds the session but no recovery record.
  RecoveryHome paired(fixture, QStringLiteral("CinderluxTestD"));
  const test::FakePlatform::Session& session = platform.issue(space, true);
  run(paired.client->adoptSpaceSession({{"identityType", "sync-space"},
                                        {"userId", toStd(space)},
                                        {"accessToken", toStd(session.access)},
                                        {"refreshToken", toStd(session.refresh)},
                                        {"expiresIn", 900}}));
  EXPECT_FALSE(run(paired.identity->recoveryKey()));
  // Creating needs a device without a space session.
  EXPECT_EQ(failureOf<RelayStateError>([&] { run(paired.identity->create()); }),
            "sync_space_already_connected");
  EXPECT_EQ(sentBodies(platform, "/v1/spaces/create").size(), 1);
}

TEST(SpaceRecovery, ACreateRetriedAfterALostAnswerSendsTheSameRequestProofAndKey) {
  if (test::reranInKeyringSession()) return;
  test::RelayFixture fixture;
  RecoveryHome home(fixture, QStringLiteral("CinderluxTestA"));
  fixture.platform.fault("POST", "/v1/spaces/create",
                         PlatformFault::held(PlatformFault::Delivery::drop));
  EXPECT_ANY_THROW(run(home.identity->create()));
  EXPECT_EQ(home.user(), std::nullopt);
  const Json pending = home.op("create");
  ASSERT_TRUE(pending.is_object());
  EXPECT_FALSE(pending.contains("secret"));

  const QString text = run(home.identity->create());
  const QList<Json> creates = sentBodies(fixture.platform, "/v1/spaces/create");
  ASSERT_EQ(creates.size(), 2);
  // The same request, proof, key id and backup bytes: the platform answers the same space.
  EXPECT_EQ(creates[1], creates[0]);
  EXPECT_EQ(fromStd(creates[0]["requestId"]), fromStd(pending["request_id"]));
  const QString space = SyncSpaceIdentity::parseRecovery(text).first;
  EXPECT_EQ(space, QStringLiteral("space_") + fromStd(pending["request_id"]));
  EXPECT_EQ(home.user(), space);
  EXPECT_EQ(fixture.platform.spaceKeys(space).keyId, home.key(space)->kid);
  EXPECT_TRUE(home.op("create").is_null());
}

TEST(SpaceRecovery, AnAnswerForAnotherSpaceOrNoSessionLeavesNoSessionAndNoRecoveryRecord) {
  if (test::reranInKeyringSession()) return;
  test::RelayFixture fixture;
  test::FakePlatform& platform = fixture.platform;
  RecoveryHome home(fixture, QStringLiteral("CinderluxTestA"));

  // The platform names the created space otherwise than "space_" + the request id.
  const QString other = QStringLiteral("space_00000000-0000-4000-8000-000000000000");
  platform.recoveryScript().createdSpace = other;
  EXPECT_EQ(failureOf<FormatError>([&] { run(home.identity->create()); }),
            "Invalid sync space session");
  const Json pending = home.op("create");
  ASSERT_TRUE(pending.is_object());
  const QString space = QStringLiteral("space_") + fromStd(pending["request_id"]);
  EXPECT_EQ(home.user(), std::nullopt);
  EXPECT_TRUE(home.op("recovery:" + other).is_null());
  EXPECT_TRUE(home.op("recovery:" + space).is_null());
  // The key stays for the retry, which seals the same one again.
  const std::optional<SpaceKey> key = home.key(space);
  ASSERT_TRUE(key);
  platform.recoveryScript().createdSpace.reset();
  platform.clearLog();
  EXPECT_EQ(SyncSpaceIdentity::parseRecovery(run(home.identity->create())).first, space);
  EXPECT_EQ(fromStd(sentBodies(platform, "/v1/spaces/create")[0]["requestId"]),
            fromStd(pending["request_id"]));
  EXPECT_TRUE(home.key(space) == key);
  const QString text = run(home.identity->recoveryKey()).value_or(QString());

  // An answer that is no space session: nothing written, the pending recovery kept.
  RecoveryHome fresh(fixture, QStringLiteral("CinderluxTestB"));
  platform.fault("POST", "/v1/spaces/recover",
                 PlatformFault::answer(200, {{"spaceId", toStd(space)},
                                             {"identityType", "space"},
                                             {"keyBackup", platform.spaceKeys(space).keyBackup}}));
  EXPECT_EQ(failureOf<FormatError>([&] { run(fresh.identity->recover(text)); }),
            "Invalid sync space session");
  EXPECT_TRUE(fresh.op("recovery:" + space).is_null());
  EXPECT_FALSE(fresh.key(space));
  EXPECT_EQ(fresh.user(), std::nullopt);
  const Json waiting = fresh.op("recover");
  ASSERT_TRUE(waiting.is_object());
  // So does _adopt handed such an answer directly.
  EXPECT_EQ(
      failureOf<FormatError>([&] {
        run(fresh.identity->_adopt({{"userId", toStd(space)}, {"recoveryVersion", 1}}, waiting));
      }),
      "Invalid sync space session");
  EXPECT_TRUE(fresh.op("recovery:" + space).is_null());

  // A recover answer naming another space is refused too; the retry reuses the request.
  platform.fault("POST", "/v1/spaces/recover",
                 PlatformFault::answer(200, {{"spaceId", toStd(other)}}));
  EXPECT_EQ(failureOf<FormatError>([&] { run(fresh.identity->recover(text)); }),
            "Invalid sync space session");
  EXPECT_TRUE(fresh.op("recovery:" + other).is_null());
  run(fresh.identity->recover(text));
  for (const Json& sent : sentBodies(platform, "/v1/spaces/recover"))
    EXPECT_EQ(sent["requestId"], waiting["request_id"]);
  EXPECT_EQ(fresh.user(), space);
  EXPECT_TRUE(fresh.key(space) == key);
}

TEST(SpaceRecovery, RecoverRefusalsBackupsAndVersions) {
  if (test::reranInKeyringSession()) return;
  test::RelayFixture fixture;
  test::FakePlatform& platform = fixture.platform;
  RecoveryHome a(fixture, QStringLiteral("CinderluxTestA"));
  const QString text = run(a.identity->create());
  const std::pair<QString, QString> parsed = SyncSpaceIdentity::parseRecovery(text);
  const QString space = parsed.first;
  RecoveryHome b(fixture, QStringLiteral("CinderluxTestB"));

  // Texts that do not parse send nothing.
  platform.clearLog();
  for (const QString& bad : {text.toUpper(), text.left(text.size() - 1)})
    EXPECT_EQ(failureOf<FormatError>([&] { run(b.identity->recover(bad)); }),
              "invalid_recovery_key");
  EXPECT_TRUE(platform.log().isEmpty());
  EXPECT_TRUE(b.op("recover").is_null());

  // A wrong secret: the platform's refusal, the pending record kept for that key.
  const QString wrong =
      SyncSpaceIdentity::recoveryKeyText(space, SpaceCrypto::encode(SpaceCrypto::randomBytes(32)));
  EXPECT_EQ(failureOf<RelayApiException>([&] { run(b.identity->recover(wrong)); }),
            "invalid_recovery_key");
  // A refusal is final: nothing of the key typed in is kept, and trying again asks again.
  EXPECT_TRUE(b.op("recover").is_null());
  EXPECT_EQ(failureOf<RelayApiException>([&] { run(b.identity->recover(wrong)); }),
            "invalid_recovery_key");
  EXPECT_TRUE(b.op("recover").is_null());

  // A backup that does not open: no key, no session.
  Json broken = platform.spaceKeys(space).keyBackup;
  broken["c"] = toStd(SpaceCrypto::encode(SpaceCrypto::randomBytes(48)));
  const test::FakePlatform::Session& issued = platform.issue(space, true);
  Json answer = {{"spaceId", toStd(space)},
                 {"identityType", "space"},
                 {"accessToken", toStd(issued.access)},
                 {"refreshToken", toStd(issued.refresh)},
                 {"expiresIn", 900},
                 {"keyBackup", broken}};
  platform.fault("POST", "/v1/spaces/recover", PlatformFault::answer(200, answer));
  EXPECT_THROW(run(b.identity->recover(text)), SpaceCryptoError);
  EXPECT_FALSE(b.key(space));
  EXPECT_EQ(b.user(), std::nullopt);
  EXPECT_TRUE(b.op("recovery:" + space).is_null());

  // An answer without a backup stores no key and still adopts the session.
  platform.recoveryScript().withholdKeyBackup = true;
  run(b.identity->recover(text));
  EXPECT_FALSE(b.key(space));
  EXPECT_EQ(b.user(), space);
  EXPECT_EQ(b.op("recovery:" + space)["version"], 1);

  // A recorded version and a platform version both absent count as equal.
  Json record = a.op("recovery:" + space);
  record.erase("version");
  a.identity->_write("recovery:" + space, record);
  Json profile = {{"spaceId", toStd(space)}, {"identityType", "space"}};
  platform.fault("GET", "/v1/spaces/sessions/current", PlatformFault::answer(200, profile));
  EXPECT_TRUE(run(a.identity->recoveryKey()) == text);
  profile["recoveryVersion"] = 2;
  platform.fault("GET", "/v1/spaces/sessions/current", PlatformFault::answer(200, profile));
  EXPECT_FALSE(run(a.identity->recoveryKey()));

  // Rotation needs a session; the fake asks a deviceless one to register first.
  RecoveryHome none(fixture, QStringLiteral("CinderluxTestC"));
  EXPECT_EQ(failureOf<RelayStateError>([&] { run(none.identity->rotateRecovery()); }),
            "login_required");
  EXPECT_EQ(failureOf<RelayApiException>([&] { run(b.identity->rotateRecovery()); }),
            "sync_device_required");
}

}  // namespace
}  // namespace cdl
