// The speech backend registry over a real configuration database in a temporary directory and an
// in-memory secure store.
#include "capabilities/speech/asr_backend_registry.h"

#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "capabilities/speech/embedded_whisper_backend.h"
#include "core/util/format_error.h"
#include "core/util/json.h"
#include "data/configuration/configuration_database.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Holds every write until released, so another registry can write in between.
class HeldRegistrySecureStorage : public platform::SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    std::optional<QString> value;
    if (entries.contains(key)) value = entries.value(key);
    co_return value;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    ++waiting;
    while (held) {
      auto releasing = qCoro(&gate, &QObject::objectNameChanged);
      co_await releasing;
    }
    --waiting;
    entries.insert(key, value);
  }
  QCoro::Task<void> remove(QString key) override {
    entries.remove(key);
    co_return;
  }
  void release() {
    held = false;
    gate.setObjectName(QStringLiteral("released"));
  }

  QHash<QString, QString> entries;
  QObject gate;
  bool held = true;
  int waiting = 0;
};

SystemSourceSecureStore registryTestStore(std::shared_ptr<platform::SecureStorage> storage) {
  return SystemSourceSecureStore(std::move(storage), [](const QString& key) { return key; });
}

AsrBackendConfig remoteBackendConfig(const QString& url) {
  AsrBackendConfig config;
  config.kind = QStringLiteral("http");
  config.protocol = QStringLiteral("openai");
  config.name = QStringLiteral("Office");
  config.url = url;
  config.modelId = QStringLiteral("whisper-1");
  return config;
}

class AsrBackendRegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<AsrBackendRegistry> open(sql::Database& db) {
    return std::make_unique<AsrBackendRegistry>(db, &models_, registryTestStore(memory_));
  }
  QString file() const { return dir_.filePath(ConfigurationDatabase::kFileName); }
  // The stored array, read on the test's own connection (another program closing the file
  // would fold the log into it).
  Json storedBackends() { return ConfigurationDatabase::readSetting(db_, "asr", "backends"); }
  QString backendsRevision() {
    return db_
        .queryText("SELECT revision FROM settings WHERE namespace = 'asr' AND key = 'backends'")
        .value_or(QString());
  }
  Json storedDocument(const QString& id) {
    for (const Json& document : storedBackends())
      if (jsonString(document, "id") == id) return document;
    return Json();
  }
  // Whether any of the database's files holds the text.
  bool filesHold(const QByteArray& text) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      QFile f(file() + suffix);
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) return true;
    }
    return false;
  }
  QString saveFailure(AsrBackendRegistry& registry, const AsrBackendConfig& config) {
    try {
      registry.save(config);
    } catch (const FormatError& e) {
      return e.message();
    }
    return QString();
  }

  QTemporaryDir dir_ = test::makeTempDir();
  sql::Database db_ = ConfigurationDatabase::openAt(dir_.path());
  std::shared_ptr<platform::MemorySecureStorage> memory_ =
      std::make_shared<platform::MemorySecureStorage>();
  AsrModelStore models_{std::optional<QString>(dir_.filePath("models"))};
};

TEST_F(AsrBackendRegistryTest,
       FreshDatabaseListsPlatformThenOnDeviceAndASecondRegistryWritesNothing) {
  auto registry = open(db_);
  const QList<AsrBackendConfig> listed = registry->list();
  ASSERT_EQ(listed.size(), 2);
  const AsrBackendConfig& platform = listed[0];
  EXPECT_EQ(platform.id, "platform");
  EXPECT_EQ(platform.kind, "platform");
  EXPECT_EQ(platform.protocol, "openai");
  EXPECT_EQ(platform.url, ServerEnvironment::origin().toString(QUrl::StripTrailingSlash) +
                              "/v1/subtitles/transcriptions");
  EXPECT_EQ(platform.modelId, "whisper-large-v3");
  EXPECT_FALSE(platform.uploadConsentAt);
  const AsrBackendConfig& onDevice = listed[1];
  EXPECT_EQ(onDevice.id, "embedded");
  EXPECT_EQ(onDevice.name, "On device");
  EXPECT_EQ(onDevice.modelId, "whisper-base-multilingual");
  EXPECT_EQ(onDevice.language, "auto");
  EXPECT_FALSE(onDevice.url);
  EXPECT_EQ(registry->defaultBackendId(), "platform");

  const Json first = storedBackends();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].contains("protocol"));
  EXPECT_TRUE(first[0]["created"].is_number_integer());
  EXPECT_EQ(backendsRevision(), "1");
  sql::Database other = ConfigurationDatabase::openAt(dir_.path());
  auto second = open(other);
  EXPECT_EQ(second->list(), listed);
  EXPECT_EQ(backendsRevision(), "1");
  EXPECT_EQ(storedBackends(), first);
}

TEST_F(AsrBackendRegistryTest, SaveRefusesEachInvalidFieldAndWritesNothing) {
  auto registry = open(db_);
  struct Case {
    const char* what;
    std::function<void(AsrBackendConfig&)> change;
    const char* failure;  // "" when the save succeeds
  };
  auto url = [](const char* text) {
    return [text](AsrBackendConfig& c) { c.url = QString::fromLatin1(text); };
  };
  auto language = [](const char* text) {
    return [text](AsrBackendConfig& c) { c.language = QString::fromLatin1(text); };
  };
  const AsrBackendConfig onDevice = *registry->get("embedded");
  const std::vector<Case> cases = {
      {"user info", url("https://user:secret@asr.example/v1"), "url"},
      {"a query", url("https://asr.example/v1?key=1"), "url"},
      {"ftp", url("ftp://asr.example/v1"), "url"},
      {"no authority", url("https:asr.example/v1"), "url"},
      {"no scheme", url("asr.example/v1"), "url"},
      {"no URL", [](AsrBackendConfig& c) { c.url.reset(); }, "url"},
      {"http without the switch", url("http://192.168.1.20:9000/v1"), "url"},
      {"http with the switch",
       [](AsrBackendConfig& c) {
         c.url = "http://192.168.1.20:9000/v1";
         c.allowInsecureHttp = true;
       },
       ""},
      {"https with a port and path", url("https://asr.example:8443/api/v1/"), ""},
      {"upper case", language("EN"), "language"},
      {"one letter", language("e"), "language"},
      {"four letters", language("engl"), "language"},
      {"empty language", language(""), "language"},
      {"two letters", language("en"), ""},
      {"three letters", language("yue"), ""},
      {"another protocol", [](AsrBackendConfig& c) { c.protocol = "grpc"; }, "protocol"},
      {"the self-hosted protocol", [](AsrBackendConfig& c) { c.protocol = "cinderlux"; }, ""},
      {"embedded with openai",
       [&onDevice](AsrBackendConfig& c) {
         c = onDevice;
         c.protocol = "openai";
       },
       "protocol"},
      {"embedded with an unknown model",
       [&onDevice](AsrBackendConfig& c) { c = onDevice.copyWith("whisper-huge"); }, "model"},
      {"an unknown kind", [](AsrBackendConfig& c) { c.kind = "cloud"; }, "model"},
      {"the platform's id", [](AsrBackendConfig& c) { c.id = "platform"; }, "backend"},
      {"the on-device id", [](AsrBackendConfig& c) { c.id = "embedded"; }, "backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AsrBackendConfig config = remoteBackendConfig("https://asr.example/v1");
    c.change(config);
    const Json before = storedBackends();
    const QString failure = saveFailure(*registry, config);
    EXPECT_EQ(failure, QString::fromLatin1(c.failure));
    if (failure.isEmpty()) {
      const Json saved = storedBackends();
      ASSERT_EQ(saved.size(), before.size() + (config.id.isEmpty() ? 1 : 0));
    } else {
      EXPECT_EQ(storedBackends(), before);
    }
  }
}

TEST_F(AsrBackendRegistryTest, SaveStoresNewBackendsInOrderAndKeepsWhatASaveMustNotChange) {
  auto registry = open(db_);
  EXPECT_EQ(registry->save(AsrBackendRegistry::platform()), AsrBackendRegistry::platform());
  EXPECT_EQ(storedBackends().size(), 1u);

  AsrBackendConfig blankName = remoteBackendConfig("https://asr.example:8443/v1");
  blankName.name = "   ";
  const AsrBackendConfig first = registry->save(blankName);
  EXPECT_TRUE(QRegularExpression("^asr-[0-9a-f]{10}$").match(first.id).hasMatch())
      << first.id.toStdString();
  EXPECT_EQ(first.name, "asr.example");
  EXPECT_EQ(first.protocol, "openai");
  // Creation times differ only once the clock has moved on.
  const int64_t firstCreated = storedDocument(first.id)["created"].get<int64_t>();
  ASSERT_TRUE(test::waitUntil(
      [firstCreated] { return QDateTime::currentMSecsSinceEpoch() > firstCreated; }));
  const AsrBackendConfig second = registry->save(remoteBackendConfig("https://second.example/v1"));
  EXPECT_NE(second.id, first.id);
  EXPECT_TRUE(registry->newId().startsWith("asr-"));

  // A later save of the first keeps its creation time, so it stays listed before the second,
  // though its document now comes last in the array.
  const Json created = storedDocument(first.id)["created"];
  AsrBackendConfig renamed = first;
  renamed.name = "  Office  ";
  EXPECT_EQ(registry->save(renamed).name, "Office");
  EXPECT_EQ(storedDocument(first.id)["created"], created);
  EXPECT_EQ(jsonString(storedBackends().back(), "id"), first.id);
  QStringList ids;
  for (const AsrBackendConfig& c : registry->list()) ids << c.id;
  EXPECT_EQ(ids, QStringList({"platform", "embedded", first.id, second.id}));

  // The on-device backend's model changes through a save of its copy.
  const AsrBackendConfig tiny =
      registry->save(registry->get("embedded")->copyWith("whisper-tiny-multilingual"));
  EXPECT_EQ(tiny.modelId, "whisper-tiny-multilingual");
  EXPECT_EQ(registry->list()[1], tiny);
}

TEST_F(AsrBackendRegistryTest, ANewUrlOrProtocolDropsTheUploadConsent) {
  auto registry = open(db_);
  AsrBackendConfig config = registry->save(remoteBackendConfig("https://asr.example/v1"));
  EXPECT_FALSE(config.uploadConsentAt);
  registry->grantUploadConsent(config.id);
  config = *registry->get(config.id);
  ASSERT_TRUE(config.uploadConsentAt);
  EXPECT_LE(std::abs(config.uploadConsentAt->msecsTo(QDateTime::currentDateTime())), 60000);

  config.name = "Renamed";
  config = registry->save(config);
  EXPECT_TRUE(config.uploadConsentAt) << "same URL and protocol";

  config.url = "https://elsewhere.example/v1";
  config = registry->save(config);
  EXPECT_FALSE(config.uploadConsentAt) << "new URL";
  EXPECT_TRUE(storedDocument(config.id)["upload_consent_at"].is_null());

  registry->grantUploadConsent(config.id);
  config = *registry->get(config.id);
  config.protocol = "cinderlux";
  config = registry->save(config);
  EXPECT_FALSE(config.uploadConsentAt) << "new protocol";
}

TEST_F(AsrBackendRegistryTest, TokensAreTrimmedAndNeverReachTheDatabaseFiles) {
  auto registry = open(db_);
  const AsrBackendConfig config = registry->save(remoteBackendConfig("https://asr.example/v1"));
  EXPECT_EQ(test::run(registry->token(config.id)), std::nullopt);

  test::run(registry->setToken(config.id, "  tok-5c1f9e2a7b  "));
  EXPECT_EQ(test::run(registry->token(config.id)), QString("tok-5c1f9e2a7b"));
  EXPECT_EQ(test::run(registry->credential(config)), QString("tok-5c1f9e2a7b"));
  EXPECT_EQ(memory_->entries().value("asr.backend." + config.id + ".token"), "tok-5c1f9e2a7b");
  EXPECT_EQ(storedDocument(config.id)["token_set"], true);
  EXPECT_FALSE(filesHold("tok-5c1f9e2a7b"));
  // Another registry over the same database reads it.
  sql::Database other = ConfigurationDatabase::openAt(dir_.path());
  EXPECT_EQ(test::run(open(other)->token(config.id)), QString("tok-5c1f9e2a7b"));

  // The platform backend has none; a failing store gives no credential instead of an error.
  EXPECT_EQ(test::run(registry->token("platform")), std::nullopt);
  memory_->setFailing(true);
  EXPECT_THROW(test::run(registry->token(config.id)), platform::SecureStorageError);
  EXPECT_EQ(test::run(registry->credential(config)), std::nullopt);
  EXPECT_THROW(test::run(registry->setToken(config.id, "other")), platform::SecureStorageError);
  memory_->setFailing(false);
  EXPECT_EQ(test::run(registry->token(config.id)), QString("tok-5c1f9e2a7b"));

  test::run(registry->setToken(config.id, "   "));
  EXPECT_EQ(test::run(registry->token(config.id)), std::nullopt);
  EXPECT_FALSE(storedDocument(config.id).contains("token_set"));
  EXPECT_TRUE(memory_->entries().isEmpty());

  // An id without a document stores nothing anywhere.
  test::run(registry->setToken("asr-0000000000", "orphan"));
  EXPECT_TRUE(memory_->entries().isEmpty());
}

TEST_F(AsrBackendRegistryTest, APlainTokenIsMovedAtConstructionAndScrubbedFromTheFiles) {
  const Json legacy = {{"id", "asr-1a2b3"},
                       {"kind", "http"},
                       {"name", "Legacy"},
                       {"url", "https://old.example"},
                       {"model_id", "whisper-1"},
                       {"created", 5},
                       {"token", " legacy-7d41c9e0b3 "}};
  ConfigurationDatabase::writeSetting(db_, "asr", "backends", Json::array({legacy}));
  ASSERT_TRUE(filesHold("legacy-7d41c9e0b3"));

  auto registry = open(db_);
  test::run(registry->moveLegacyTokens());  // done already; a second run changes nothing
  EXPECT_EQ(memory_->entries().value("asr.backend.asr-1a2b3.token"), "legacy-7d41c9e0b3");
  const Json stored = storedDocument("asr-1a2b3");
  EXPECT_FALSE(stored.contains("token"));
  EXPECT_EQ(stored["token_set"], true);
  EXPECT_EQ(test::run(registry->token("asr-1a2b3")), QString("legacy-7d41c9e0b3"));
  EXPECT_FALSE(filesHold("legacy-7d41c9e0b3"));
  // The legacy document is kept, after the on-device one.
  EXPECT_EQ(registry->list().size(), 3);
  EXPECT_EQ(registry->list()[2].id, "asr-1a2b3");
  EXPECT_EQ(registry->list()[2].protocol, "cinderlux");
}

TEST_F(AsrBackendRegistryTest, APlainTokenTheStoreRefusedAtConstructionMovesAtItsFirstRead) {
  const Json legacy = {{"id", "asr-00aa11bb22"},  {"kind", "http"},
                       {"name", "Legacy"},        {"url", "https://old.example"},
                       {"model_id", "whisper-1"}, {"token", "late-3e8f0a6d"}};
  ConfigurationDatabase::writeSetting(db_, "asr", "backends", Json::array({legacy}));
  memory_->setFailing(true);
  auto registry = open(db_);
  EXPECT_TRUE(storedDocument("asr-00aa11bb22").contains("token"));
  // A save in between keeps the token that is not moved yet.
  AsrBackendConfig config = *registry->get("asr-00aa11bb22");
  config.name = "Renamed";
  registry->save(config);
  memory_->setFailing(false);

  EXPECT_EQ(test::run(registry->credential(config)), QString("late-3e8f0a6d"));
  EXPECT_EQ(memory_->entries().value("asr.backend.asr-00aa11bb22.token"), "late-3e8f0a6d");
  EXPECT_FALSE(storedDocument("asr-00aa11bb22").contains("token"));
  EXPECT_EQ(test::run(registry->token("asr-00aa11bb22")), QString("late-3e8f0a6d"));
  EXPECT_FALSE(filesHold("late-3e8f0a6d"));
}

TEST_F(AsrBackendRegistryTest, TwoRegistriesWritingAtOnceBothLand) {
  // A token flag held up by the secure store while the other registry stamps a consent.
  auto held = std::make_shared<HeldRegistrySecureStorage>();
  AsrBackendRegistry first(db_, &models_, registryTestStore(held));
  sql::Database other = ConfigurationDatabase::openAt(dir_.path());
  AsrBackendRegistry second(other, &models_, registryTestStore(held));
  const QString id = first.save(remoteBackendConfig("https://asr.example/v1")).id;
  QCoro::Task<void> storing = first.setToken(id, "tok");
  ASSERT_EQ(held->waiting, 1);
  second.grantUploadConsent(id);
  held->release();
  test::run(std::move(storing));
  const Json document = storedDocument(id);
  EXPECT_EQ(document["token_set"], true);
  EXPECT_TRUE(document["upload_consent_at"].is_number_integer());

  // Writers on two threads, each with its own connection: every save lands.
  constexpr int kSaves = 25;
  std::atomic<int> failures = 0;
  auto saving = [this, &failures](const QString& host) {
    try {
      sql::Database own = ConfigurationDatabase::openAt(dir_.path());
      AsrBackendRegistry registry(own, nullptr, registryTestStore(memory_));
      for (int i = 0; i < kSaves; ++i)
        registry.save(
            remoteBackendConfig(QStringLiteral("https://%1.example/%2").arg(host).arg(i)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      ++failures;
    }
  };
  std::thread a(saving, QStringLiteral("a"));
  std::thread b(saving, QStringLiteral("b"));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(first.list().size(), 3 + 2 * kSaves);
}

TEST_F(AsrBackendRegistryTest, ListingOrderDefaultsAndRemoval) {
  const Json stored = Json::array({
      {{"id", "asr-bbbbbbbbbb"},
       {"kind", "http"},
       {"name", "Later"},
       {"url", "https://b.example"},
       {"model_id", "m"},
       {"created", 20},
       {"allow_insecure_http", "yes"},
       {"upload_consent_at", 1700000000000}},
      "not an object",
      {{"id", "asr-aaaaaaaaaa"},
       {"kind", "http"},
       {"name", "Earlier"},
       {"url", "https://a.example"},
       {"model_id", "m"},
       {"created", 10},
       {"token_set", true}},
      {{"id", "asr-cccccccccc"},
       {"kind", "http"},
       {"url", "https://c.example"},
       {"model_id", "m"}},  // no name: skipped
      {{"id", "embedded"},
       {"kind", "embedded"},
       {"name", "On device"},
       {"model_id", "whisper-base-multilingual"},
       {"created", 30}},
  });
  ConfigurationDatabase::writeSetting(db_, "asr", "backends", stored);
  auto registry = open(db_);
  EXPECT_EQ(storedBackends(), stored) << "a document with the id \"embedded\" is present";
  QStringList ids;
  for (const AsrBackendConfig& c : registry->list()) ids << c.id;
  EXPECT_EQ(ids, QStringList({"platform", "embedded", "asr-aaaaaaaaaa", "asr-bbbbbbbbbb"}));
  const AsrBackendConfig later = *registry->get("asr-bbbbbbbbbb");
  EXPECT_FALSE(later.allowInsecureHttp);
  EXPECT_EQ(later.uploadConsentAt, QDateTime::fromMSecsSinceEpoch(1700000000000));
  EXPECT_EQ(registry->get("asr-cccccccccc"), std::nullopt);

  EXPECT_THROW(registry->selectDefault("asr-cccccccccc"), FormatError);
  registry->selectDefault("asr-aaaaaaaaaa");
  EXPECT_EQ(registry->defaultBackendId(), "asr-aaaaaaaaaa");
  ConfigurationDatabase::writeSetting(db_, "asr", "default_backend", Json(7));
  EXPECT_EQ(registry->defaultBackendId(), "platform");
  registry->selectDefault("asr-aaaaaaaaaa");

  // Built-in backends stay; removing the default falls back to the platform backend.
  test::run(registry->remove("embedded"));
  test::run(registry->remove("platform"));
  test::run(registry->remove("asr-unknown"));
  EXPECT_EQ(registry->list().size(), 4);
  memory_->setFailing(true);  // the document goes all the same
  test::run(registry->remove("asr-aaaaaaaaaa"));
  EXPECT_EQ(registry->get("asr-aaaaaaaaaa"), std::nullopt);
  EXPECT_EQ(registry->defaultBackendId(), "platform");
  memory_->setFailing(false);
  test::run(registry->setToken("asr-bbbbbbbbbb", "tok"));
  test::run(registry->remove("asr-bbbbbbbbbb"));
  EXPECT_TRUE(memory_->entries().isEmpty());
  EXPECT_EQ(registry->list().size(), 2);
}

TEST_F(AsrBackendRegistryTest, BackendObjectsFollowTheStoredModel) {
  auto registry = open(db_);
  try {
    registry->backend("asr-missing00");
    ADD_FAILURE() << "no failure";
  } catch (const AsrBackendException& e) {
    EXPECT_EQ(e.code(), "backend_not_configured");
    EXPECT_FALSE(e.retryable());
  }
  std::unique_ptr<SpeechRecognitionModelCapability> onDevice = registry->backend("embedded");
  ASSERT_NE(dynamic_cast<EmbeddedWhisperBackend*>(onDevice.get()), nullptr);
  EXPECT_EQ(test::run(onDevice->status()).modelId, "whisper-base-multilingual");
  registry->save(registry->get("embedded")->copyWith("whisper-tiny-multilingual"));
  EXPECT_EQ(test::run(onDevice->status()).modelId, "whisper-tiny-multilingual");
  // Once the registry is gone the backend keeps the model it was made with.
  registry.reset();
  EXPECT_EQ(test::run(onDevice->status()).modelId, "whisper-base-multilingual");
}

}  // namespace
}  // namespace cdl
