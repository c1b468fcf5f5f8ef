#include "data/sync/sync_space_identity.h"

#include "data/configuration/configuration_database.h"
#include "tests/support/keyring_session.h"
#include "tests/support/relay_fixture.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

namespace cdl {
namespace {

using test::PlatformFault;
using test::run;

// Runs the current test again inside a private D-Bus session with a freshly unlocked
// gnome-keyring and checks that it passed there; true when the caller is outside and returns.
bool reranInKeyring() { return test::reranInKeyringSession(); }

// A device session of a new space on the fake platform, its identity over the real keyring (or
// the given store), and the keyring as the application names its entries.
struct SpaceKeyRig {
  std::shared_ptr<platform::SecureStorage> storage;
  test::RelayFixture fixture;
  std::unique_ptr<RelaySubscription> client;
  QString space;
  SyncSpaceIdentity identity;

  explicit SpaceKeyRig(std::shared_ptr<platform::SecureStorage> store = {})
      : storage(store ? store
                      : std::make_shared<platform::KeychainSecureStorage>(
                            QStringLiteral("CinderluxTest"))),
        fixture(storage),
        client(fixture.client(QStringLiteral("sync_space"))),
        space(fixture.createSpace(*client)),
        identity(fixture.db, client.get(), SystemSourceSecureStore(storage)) {}

  std::optional<QString> entry(const QString& name) {
    return run(SystemSourceSecureStore(storage).read(name));
  }
  std::optional<SpaceKey> current() {
    const std::optional<QString> text = entry(SyncSpaceIdentity::spaceKeyEntry(space));
    if (!text) return std::nullopt;
    return SpaceKey::fromJson(parseJson(*text));
  }
  test::FakePlatform::SpaceKeys& platformKeys() { return fixture.platform.spaceKeys(space); }
  Json op(const QString& key) {
    return ConfigurationDatabase::readSetting(fixture.db, "sync_space_ops", key);
  }
  QList<test::PlatformRequest> sent(const QByteArray& path) const {
    QList<test::PlatformRequest> out;
    for (const test::PlatformRequest& r : fixture.platform.log())
      if (r.path == path) out.append(r);
    return out;
  }
  // Whether the configuration database's files (the log included) hold any 12 bytes of the
  // text in a row: a smaller value written over a freed one hides only part of it.
  bool filesHold(const QByteArray& text) const {
    const QString file = fixture.dir.path() + QLatin1Char('/') + ConfigurationDatabase::kFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      QFile f(file + QString::fromLatin1(suffix));
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QByteArray bytes = f.readAll();
      for (qsizetype at = 0; at + 12 <= text.size(); at += 12)
        if (bytes.contains(text.mid(at, 12))) return true;
    }
    return false;
  }
};

TEST(SpaceKey, AKeylessSpaceGetsAKeySavedAndEstablished) {
  if (reranInKeyring()) return;
  SpaceKeyRig rig;
  // The engine's seam carries every call; here it forwards to the space client.
  QList<QString> seen;
  rig.identity.setRequest(
      [&](QString path, QString account, QByteArray method, std::optional<Json> body) {
        seen.append(QString::fromLatin1(method) + QLatin1Char(' ') + path);
        return rig.client->requestAccount(path, account, method, body);
      });

  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  const std::optional<SpaceKey> key = rig.current();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kid.size(), 22);
  EXPECT_EQ(run(rig.identity.spaceKey()), key);
  EXPECT_EQ(rig.platformKeys().keyId, key->kid);
  const QList<test::PlatformRequest> establish = rig.sent("/v1/spaces/keys/establish");
  ASSERT_EQ(establish.size(), 1);
  EXPECT_EQ(establish[0].method, "POST");
  EXPECT_EQ(establish[0].body, Json({{"keyId", toStd(key->kid)}}));
  EXPECT_EQ(seen,
            QList<QString>({"GET /v1/spaces/sessions/current", "POST /v1/spaces/keys/establish"}));
  // The key never reaches the settings.
  EXPECT_FALSE(rig.filesHold(SpaceCrypto::encode(key->k).toUtf8()));

  // With the key in place the next check only reads the profile.
  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.current(), key);
  EXPECT_EQ(rig.sent("/v1/spaces/keys/establish").size(), 1);
  // No recovery secret on this device: no rotation.
  EXPECT_TRUE(rig.sent("/v1/spaces/recovery/rotate").isEmpty());
}

TEST(SpaceKey, AReplacedKeyIsKeptUnderItsIdAndOnlyAFreshUnestablishedOneIsDropped) {
  if (reranInKeyring()) return;
  SpaceKeyRig rig;
  // Another device established first: the key made in this check goes.
  rig.platformKeys().keyId = QStringLiteral("other-device-key");
  rig.fixture.platform.fault(
      "GET", "/v1/spaces/sessions/current",
      PlatformFault::answer(
          200, {{"spaceId", toStd(rig.space)}, {"identityType", "space"}, {"keyId", nullptr}}));
  EXPECT_FALSE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.sent("/v1/spaces/keys/establish").size(), 1);
  EXPECT_EQ(rig.current(), std::nullopt);
  EXPECT_EQ(rig.op("replaced-keys:" + rig.space), Json());

  // A key this device held before the check (it may have sealed values) is kept instead.
  const SpaceKey older = SpaceKey::generate();
  run(rig.identity._saveSpaceKey(rig.space, older));
  rig.fixture.platform.fault(
      "GET", "/v1/spaces/sessions/current",
      PlatformFault::answer(
          200, {{"spaceId", toStd(rig.space)}, {"identityType", "space"}, {"keyId", nullptr}}));
  EXPECT_FALSE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.current(), std::nullopt);
  EXPECT_EQ(run(rig.identity.spaceKeyById(rig.space, older.kid)), older);
  const Json sealed = SpaceCrypto::sealSecret(older, "pw", rig.space, "src");
  const std::optional<SpaceKey> opener =
      run(rig.identity.spaceKeyById(rig.space, fromStd(sealed["kid"])));
  ASSERT_TRUE(opener);
  EXPECT_EQ(SpaceCrypto::openSecret(*opener, sealed, rig.space, "src"), QStringLiteral("pw"));

  // The space names another key than the one held: it is kept too, and the check says no.
  const SpaceKey held = SpaceKey::generate();
  run(rig.identity._saveSpaceKey(rig.space, held));
  EXPECT_FALSE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.current(), std::nullopt);
  EXPECT_EQ(run(rig.identity.spaceKeyById(rig.space, held.kid)), held);
  EXPECT_EQ(rig.sent("/v1/spaces/keys/establish").size(), 2);
  // Named again by the space, a kept key is the current one once more.
  rig.platformKeys().keyId = held.kid;
  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.current(), held);
  rig.platformKeys().keyId = QStringLiteral("other-device-key");
  EXPECT_FALSE(run(rig.identity.ensureSpaceKey()));

  // Saving the space's real key (as pairing does) keeps a different current key as well.
  const SpaceKey shared{QStringLiteral("other-device-key"), SpaceCrypto::randomBytes(32)};
  run(rig.identity._saveSpaceKey(rig.space, older));
  run(rig.identity._saveSpaceKey(rig.space, shared));
  EXPECT_EQ(rig.current(), shared);
  EXPECT_EQ(run(rig.identity.spaceKeyById(rig.space, older.kid)), older);
  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));

  // Forgetting the space forgets every key of it.
  run(rig.identity._forgetSpaceKey(rig.space));
  EXPECT_EQ(rig.current(), std::nullopt);
  for (const QString& kid : {older.kid, held.kid})
    EXPECT_EQ(rig.entry(SyncSpaceIdentity::replacedKeyEntry(rig.space, kid)), std::nullopt);
  EXPECT_EQ(run(rig.identity.spaceKeyById(rig.space, older.kid)), std::nullopt);
}

TEST(SpaceKey, AMissingBackupIsUploadedByOneRotationRetriedWithTheSameRequest) {
  if (reranInKeyring()) return;
  SpaceKeyRig rig;
  const SpaceKey key = SpaceKey::generate();
  run(rig.identity._saveSpaceKey(rig.space, key));
  rig.platformKeys().keyId = key.kid;
  // This device holds the secret of the current recovery version; the platform has no backup.
  const QString secret = SpaceCrypto::encode(SpaceCrypto::randomBytes(32));
  const QString ref = SyncSpaceIdentity::secretReference("create", "req-1");
  run(SystemSourceSecureStore(rig.storage).write(ref, secret));
  rig.identity._write("recovery:" + rig.space, Json{{"ref", toStd(ref)}, {"version", 1}});
  rig.platformKeys().recoveryProof = SpaceCrypto::recoveryProof(secret);

  // A secret of an older recovery version uploads nothing.
  rig.platformKeys().recoveryVersion = 2;
  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  EXPECT_TRUE(rig.sent("/v1/spaces/recovery/rotate").isEmpty());
  rig.platformKeys().recoveryVersion = 1;

  rig.fixture.platform.fault("POST", "/v1/spaces/recovery/rotate",
                             PlatformFault::error(503, "unavailable"));
  EXPECT_THROW(run(rig.identity.ensureSpaceKey()), RelayApiException);
  const Json pending = rig.op("rotate");
  ASSERT_TRUE(pending.is_object());
  EXPECT_EQ(pending["space"], toStd(rig.space));
  EXPECT_FALSE(pending.contains("secret"));
  EXPECT_FALSE(rig.filesHold(secret.toUtf8()));

  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  const QList<test::PlatformRequest> rotations = rig.sent("/v1/spaces/recovery/rotate");
  ASSERT_EQ(rotations.size(), 2);
  for (const test::PlatformRequest& r : rotations) {
    EXPECT_EQ(r.body["requestId"], pending["request_id"]);
    // The proof of the secret travels, never the secret.
    EXPECT_EQ(r.body["recoverySecret"], toStd(SpaceCrypto::recoveryProof(secret)));
    EXPECT_FALSE(r.rawBody.contains(secret.toUtf8()));
    EXPECT_EQ(SpaceCrypto::openBackup(r.body["keyBackup"], secret, rig.space), key);
  }
  EXPECT_EQ(rig.op("rotate"), Json());
  EXPECT_EQ(rig.op("recovery:" + rig.space), Json({{"ref", pending["ref"]}, {"version", 1}}));
  EXPECT_TRUE(rig.platformKeys().keyBackup.is_object());

  // The backup is there now: the next check rotates nothing.
  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.sent("/v1/spaces/recovery/rotate").size(), 2);
}

TEST(SpaceKey, ASupersededRotationIsAbandonedAndAProofIsReusedOnlyForItsOwnSecret) {
  if (reranInKeyring()) return;
  SpaceKeyRig rig;
  const Json first = run(rig.identity._proof("rotate", rig.space));
  EXPECT_EQ(fromStd(first["ref"]),
            SyncSpaceIdentity::secretReference("rotate", fromStd(first["request_id"])));
  EXPECT_EQ(fromStd(first["secret"]).size(), 43);
  EXPECT_EQ(rig.entry(fromStd(first["ref"])), fromStd(first["secret"]));
  // Retried: the same request and secret; another space or another secret starts anew.
  EXPECT_EQ(run(rig.identity._proof("rotate", rig.space)), first);
  EXPECT_EQ(run(rig.identity._proof("rotate", rig.space, fromStd(first["secret"]))), first);
  const Json supplied = run(rig.identity._proof("rotate", rig.space, QStringLiteral("mine")));
  EXPECT_NE(supplied["request_id"], first["request_id"]);
  EXPECT_EQ(supplied["secret"], "mine");
  EXPECT_EQ(rig.op("rotate")["request_id"], supplied["request_id"]);

  rig.fixture.platform.fault("POST", "/v1/spaces/recovery/rotate",
                             PlatformFault::error(409, "recovery_key_superseded"));
  try {
    run(rig.identity._rotate(rig.space, supplied));
    ADD_FAILURE() << "the rotation went through";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "recovery_key_superseded");
  }
  EXPECT_EQ(rig.op("rotate"), Json());
  // Without a stored key the rotation carries no backup.
  EXPECT_FALSE(rig.sent("/v1/spaces/recovery/rotate").last().body.contains("keyBackup"));
  EXPECT_TRUE(rig.op("recovery:" + rig.space).is_null());
}

TEST(SpaceKey, PlainValuesOfAnOlderInstallationMoveIntoTheKeyringAndLeaveNoBytes) {
  if (reranInKeyring()) return;
  SpaceKeyRig rig;
  sql::Database& db = rig.fixture.db;
  const QString ref = SyncSpaceIdentity::secretReference("create", "old-request");
  const QString secret =
      QStringLiteral("legacy-secret-") + SpaceCrypto::encode(SpaceCrypto::randomBytes(45));
  const SpaceKey key = SpaceKey::generate();
  const QByteArray plainKey = SpaceCrypto::encode(key.k).toUtf8();
  ConfigurationDatabase::writeSetting(db, "sync_space_recovery_keys", ref, toStd(secret));
  ConfigurationDatabase::writeSetting(db, "sync_space_keys", rig.space, key.toJson());
  ConfigurationDatabase::writeSetting(db, "sync_space_key_cleanup", ref, true);
  ASSERT_TRUE(rig.filesHold(secret.toUtf8()));
  ASSERT_TRUE(rig.filesHold(plainKey));
  // Debian's SQLite zeroes freed bytes by default; other builds of it do not.
  db.exec("PRAGMA secure_delete=OFF");

  EXPECT_EQ(run(rig.identity._recoverySecret(ref)), secret);
  EXPECT_EQ(rig.entry(ref), secret);
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, "sync_space_recovery_keys", ref), Json());
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, "sync_space_key_cleanup", ref), Json());
  EXPECT_FALSE(rig.filesHold(secret.toUtf8()));
  // Read again, it comes from the keyring alone.
  EXPECT_EQ(run(rig.identity._recoverySecret(ref)), secret);

  EXPECT_EQ(run(rig.identity.spaceKey(rig.space)), key);
  EXPECT_EQ(rig.current(), key);
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, "sync_space_keys", rig.space), Json());
  EXPECT_FALSE(rig.filesHold(plainKey));
  EXPECT_EQ(db.queryInt("PRAGMA secure_delete"), 0);
  // A plain copy left beside one already in the keyring (a move cut short) goes at the next read.
  ConfigurationDatabase::writeSetting(db, "sync_space_recovery_keys", ref, toStd(secret));
  ConfigurationDatabase::writeSetting(db, "sync_space_keys", rig.space, key.toJson());
  EXPECT_EQ(run(rig.identity._recoverySecret(ref)), secret);
  EXPECT_EQ(run(rig.identity.spaceKey(rig.space)), key);
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, "sync_space_recovery_keys", ref), Json());
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, "sync_space_keys", rig.space), Json());
  EXPECT_FALSE(rig.filesHold(secret.toUtf8()));
  EXPECT_FALSE(rig.filesHold(plainKey));
  EXPECT_EQ(run(rig.identity._recoverySecret("cdl.sync-space.join.none")), std::nullopt);
}

// The recovery and pairing secrets a store holds: 43 base64url characters each.
QSet<QString> heldSecrets(const platform::MemorySecureStorage& memory) {
  static const QRegularExpression secretForm(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
  QSet<QString> held;
  for (const QString& value : memory.entries())
    if (secretForm.match(value).hasMatch()) held.insert(value);
  return held;
}

TEST(SpaceRecoverySecret, ARotationARefusedRecoveryAndALeftSpaceLeaveNoSecretBehind) {
  auto memory = std::make_shared<platform::MemorySecureStorage>();
  SpaceKeyRig rig(memory);
  // This device holds the secret of the space's current recovery version.
  const QString first = SpaceCrypto::encode(SpaceCrypto::randomBytes(32));
  const QString ref = SyncSpaceIdentity::secretReference("create", "req-1");
  run(SystemSourceSecureStore(memory).write(ref, first));
  rig.identity._write("recovery:" + rig.space, Json{{"ref", toStd(ref)}, {"version", 1}});
  rig.platformKeys().recoveryProof = SpaceCrypto::recoveryProof(first);
  ASSERT_EQ(heldSecrets(*memory), QSet<QString>{first});

  // A completed rotation keeps the new secret alone.
  const QString rotated = run(rig.identity.rotateRecovery());
  const QString second = rotated.mid(rotated.lastIndexOf(QLatin1Char('.')) + 1);
  EXPECT_NE(second, first);
  EXPECT_EQ(heldSecrets(*memory), QSet<QString>{second});

  // A superseded one drops its own secret and keeps the current.
  rig.fixture.platform.fault("POST", "/v1/spaces/recovery/rotate",
                             PlatformFault::error(409, "recovery_key_superseded"));
  EXPECT_THROW(run(rig.identity.rotateRecovery()), RelayApiException);
  EXPECT_EQ(heldSecrets(*memory), QSet<QString>{second});

  // A refused recovery keeps nothing of the key typed in.
  const QString typed = SpaceCrypto::encode(SpaceCrypto::randomBytes(32));
  const QString unknown =
      QStringLiteral("space_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  try {
    run(rig.identity.recover(SyncSpaceIdentity::recoveryKeyText(unknown, typed)));
    ADD_FAILURE() << "a wrong key recovered the space";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.code(), "invalid_recovery_key");
  }
  EXPECT_EQ(rig.op("recover"), Json());
  EXPECT_EQ(heldSecrets(*memory), QSet<QString>{second});

  // Leaving the space takes its secret and that of an operation on it left pending.
  run(rig.identity._proof("rotate", rig.space));
  ASSERT_EQ(heldSecrets(*memory).size(), 2);
  run(rig.identity._forgetSpaceKey(rig.space));
  EXPECT_TRUE(heldSecrets(*memory).isEmpty());
  EXPECT_EQ(rig.op("recovery:" + rig.space), Json());
  EXPECT_EQ(rig.op("rotate"), Json());
}

// A store that refuses to read space keys (as a locked keyring does) but would take writes.
class SpaceKeyRefusingStorage : public platform::MemorySecureStorage {
 public:
  bool refusing = false;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    if (refusing && key.contains(QLatin1String("sync-space-key:")))
      throw platform::SecureStorageError(QStringLiteral("locked"));
    return MemorySecureStorage::read(std::move(key));
  }
};

// A refusing store is never taken for an empty one by the key check.
TEST(SpaceKeyRefusal, ARefusingStoreEndsTheCheckWithoutMakingAKey) {
  auto memory = std::make_shared<SpaceKeyRefusingStorage>();
  SpaceKeyRig rig(memory);
  memory->refusing = true;
  EXPECT_THROW(run(rig.identity.ensureSpaceKey()), platform::SecureStorageError);
  EXPECT_TRUE(rig.sent("/v1/spaces/keys/establish").isEmpty());
  EXPECT_FALSE(memory->entries().contains(
      SystemSourceSecureStore(memory).storedKey(SyncSpaceIdentity::spaceKeyEntry(rig.space))));
  // Readers count the refusal as no key.
  EXPECT_EQ(run(rig.identity.spaceKey()), std::nullopt);
  memory->refusing = false;
  EXPECT_TRUE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(rig.sent("/v1/spaces/keys/establish").size(), 1);

  // An unreadable entry reads as no key.
  run(SystemSourceSecureStore(memory).write(SyncSpaceIdentity::spaceKeyEntry(rig.space), "{"));
  EXPECT_EQ(run(rig.identity.spaceKey()), std::nullopt);
  // Signed out, there is nothing to check.
  run(rig.client->save(std::nullopt));
  EXPECT_FALSE(run(rig.identity.ensureSpaceKey()));
  EXPECT_EQ(run(rig.identity.spaceKey()), std::nullopt);
}

}  // namespace
}  // namespace cdl
