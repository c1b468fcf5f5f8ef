// The external service registry, its preset and the install id over a real configuration
// database; token handling against the real gnome-keyring of a private session.
#include "capabilities/assistant/external/external_service_registry.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include "capabilities/assistant/external/external_presets.h"
#include "data/configuration/configuration_database.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

// Maps a service id to its key in the store: "preset-tavily" becomes
// "environment.test.preset-tavily". The tests use the same mapping to read the keyring without
// going through the registry.
QString testKey(const QString& key) { return QStringLiteral("environment.test.") + key; }

// A file that cannot be opened reads as empty, so a missing "-wal" file counts as holding nothing.
QByteArray registryFileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Leaves serverTitle and version empty; the JSON comparison further down relies on that.
ExternalService sampleService(const QString& id, const QString& baseUrl) {
  ExternalService service;
  service.id = id;
  service.name = QStringLiteral("Sample ") + id;
  service.baseUrl = baseUrl;
  service.endpoint = baseUrl + QStringLiteral("/mcp");
  service.serverName = QStringLiteral("sample");
  service.tools = {QStringLiteral("echo")};
  service.toolDefs = {OrderedJson{{"name", "echo"}}};
  service.available = true;
  // A fixed time with milliseconds, so it can be compared as exact text after a trip through the
  // database.
  service.checkedAt =
      QDateTime::fromString(QStringLiteral("2026-12-17T09:30:00.000Z"), Qt::ISODateWithMs);
  return service;
}

// Each test gets its own directory and database. The web search address is shared by the process,
// so TearDown has to reset it or it would leak into later tests.
class ExternalServiceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    db = ConfigurationDatabase::openAt(dir.path());
    // Makes all() offer the preset whatever address the build was given.
    ExternalPresets::setWebSearchAddress(QStringLiteral("https://search.example.net"));
  }
  void TearDown() override { ExternalPresets::setWebSearchAddress(std::nullopt); }

  // Whether the configuration file or its log holds the text.
  bool filesHold(const QString& text) {
    const QString path = db.path();
    // In write-ahead mode recent commits can sit in the "-wal" file before they reach the main
    // one, so both are searched.
    for (const QString& file : {path, path + QStringLiteral("-wal")})
      if (registryFileBytes(file).contains(text.toUtf8())) return true;
    return false;
  }

  // Declared before db, so it is destroyed after it and the directory outlasts the database
  // object.
  QTemporaryDir dir = test::makeTempDir();
  sql::Database db;
  // Stands in for the keyring in tests that look only at rows, settings and signals, so they need
  // no keyring session.
  std::shared_ptr<platform::MemorySecureStorage> memory =
      std::make_shared<platform::MemorySecureStorage>();
};

// The keyring half of a test: true when the caller is the outer run (which then checks the inner
// one and returns).
bool ranInKeyring(const char* name) {
  // Inside the session this returns false and the test body runs. Outside, the same test is
  // started again in a session and the caller returns without running the body.
  if (test::inKeyringSession()) return false;
  QByteArray output;
  // `name` must repeat the test's own name exactly, because it becomes part of the filter for the
  // inner run.
  const int code = test::runInKeyringSession(
      QStringLiteral("ExternalServiceRegistryTest.") + QLatin1String(name), &output);
  EXPECT_EQ(code, 0) << output.toStdString();
  // The exit code alone is not enough, since a filter that matches no test can also end with code
  // 0.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  return true;
}

// Follows the preset through several starts, each played by a new registry over the same database
// and keyring: seeding, a second start, removal, and a start after the removal.
TEST_F(ExternalServiceRegistryTest, SeedsThePresetOnceWithTheInstallIdKeptOnlyInTheKeyring) {
  if (ranInKeyring("SeedsThePresetOnceWithTheInstallIdKeptOnlyInTheKeyring")) return;
  auto keyring =
      std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxExternalTest"));
  ExternalServiceRegistry registry(db, SystemSourceSecureStore(keyring, testKey));
  InstallId installId(db);
  EXPECT_EQ(test::run(ExternalPresets::ensure(registry, installId)),
            QStringList{QStringLiteral("preset-tavily")});
  const QString id = installId.value();
  // A made id is always 16 hex digits, which is narrower than what InstallId accepts from storage.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id).hasMatch())
      << id.toStdString();
  EXPECT_EQ(
      ConfigurationDatabase::readSetting(db, QStringLiteral("app"), QStringLiteral("install_id")),
      id.toStdString());
  const std::optional<ExternalService> preset = registry.get(QStringLiteral("preset-tavily"));
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->baseUrl, QStringLiteral("https://search.example.net"));
  EXPECT_EQ(preset->endpoint, QStringLiteral("https://search.example.net/mcp"));
  EXPECT_EQ(preset->serverName, QStringLiteral("mcp-tavily"));
  EXPECT_EQ(preset->tools, QStringList{QStringLiteral("web_search")});
  EXPECT_EQ(preset->toolDefs.at(0)["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(test::run(registry.token(QStringLiteral("preset-tavily"))), id);
  // Read straight from the keyring, so the match above cannot have come from the row's token
  // column.
  EXPECT_EQ(test::run(keyring->read(testKey(QStringLiteral("preset-tavily")))), id);
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, QStringLiteral("external_presets"),
                                               QStringLiteral("preset-tavily")),
            true);
  // The token entry is the keyring's alone (the id itself is the "app" setting).
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM external_services WHERE token IS NOT NULL"), 0);

  // The next start adds nothing; a removed preset stays removed.
  ExternalServiceRegistry again(db, SystemSourceSecureStore(keyring, testKey));
  // A new object has nothing cached, so it must find the id in the settings, as after a restart.
  InstallId sameId(db);
  EXPECT_EQ(test::run(ExternalPresets::ensure(again, sameId)), QStringList());
  EXPECT_EQ(sameId.value(), id);
  // ensure loads a registry that was not loaded yet even when it adds nothing, which is why the
  // service is listed here.
  EXPECT_EQ(again.services().size(), 1u);
  test::run(again.remove(QStringLiteral("preset-tavily")));
  EXPECT_EQ(test::run(keyring->read(testKey(QStringLiteral("preset-tavily")))), std::nullopt);
  ExternalServiceRegistry third(db, SystemSourceSecureStore(keyring, testKey));
  // The row is gone, so only the flag written at the first seeding keeps the preset out.
  EXPECT_EQ(test::run(ExternalPresets::ensure(third, sameId)), QStringList());
  EXPECT_TRUE(third.services().empty());
}

// Covers the move of a token from the row to the keyring, then the three ways of saving: with a
// token, without one and with blanks only. The files are searched as raw bytes, because cleared
// text could otherwise remain in free pages or in the log.
TEST_F(ExternalServiceRegistryTest, ALegacyTokenMovesToTheKeyringOnceAndNoFileKeepsAToken) {
  if (ranInKeyring("ALegacyTokenMovesToTheKeyringOnceAndNoFileKeepsAToken")) return;
  auto keyring =
      std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxExternalTest"));
  ExternalServiceRegistry registry(db, SystemSourceSecureStore(keyring, testKey));
  const QString legacy = QStringLiteral("legacy-bearer-7d41c0e95a");
  // Inserted with plain SQL because save never writes the token column.
  db.execute(
      "INSERT INTO external_services (id, name, base_url, endpoint, created, token) VALUES "
      "('ext-old', 'Old', 'https://old.example', 'https://old.example/mcp', 1, ?)",
      legacy);
  registry.load();
  EXPECT_EQ(test::run(registry.token(QStringLiteral("ext-old"))), legacy);
  EXPECT_EQ(db.queryText("SELECT token FROM external_services WHERE id = 'ext-old'"), std::nullopt);
  EXPECT_EQ(test::run(keyring->read(testKey(QStringLiteral("ext-old")))), legacy);
  // The column is null by now, so this second read can only be answered by the keyring.
  EXPECT_EQ(test::run(registry.token(QStringLiteral("ext-old"))), legacy);
  EXPECT_FALSE(filesHold(legacy));

  // A saved token goes to the keyring only; one of spaces is stored empty; none keeps it.
  const QString saved = QStringLiteral("saved-bearer-93be21f0");
  // Two spaces before and one after the token must be trimmed away.
  test::run(
      registry.save(sampleService(QStringLiteral("ext-new"), QStringLiteral("https://n.example")),
                    QStringLiteral("  ") + saved + QStringLiteral(" ")));
  EXPECT_EQ(test::run(registry.token(QStringLiteral("ext-new"))), saved);
  // The token argument is left at its default of nullopt, which must not touch the entry in the
  // keyring.
  test::run(
      registry.save(sampleService(QStringLiteral("ext-new"), QStringLiteral("https://n.example"))));
  EXPECT_EQ(test::run(registry.token(QStringLiteral("ext-new"))), saved);
  EXPECT_FALSE(filesHold(saved));
  test::run(
      registry.save(sampleService(QStringLiteral("ext-new"), QStringLiteral("https://n.example")),
                    QStringLiteral("   ")));
  // An empty string, not nullopt: the entry exists and its content is empty.
  EXPECT_EQ(test::run(registry.token(QStringLiteral("ext-new"))), QString());
  test::run(registry.remove(QStringLiteral("ext-new")));
  test::run(registry.remove(QStringLiteral("ext-old")));
  EXPECT_EQ(test::run(keyring->read(testKey(QStringLiteral("ext-old")))), std::nullopt);
  // Checked again after the removals, as deleting a row can also leave old bytes behind in the
  // file.
  EXPECT_FALSE(filesHold(legacy));
  EXPECT_FALSE(filesHold(saved));
}

// Saves two services and then the first one again with other values, to show that an update
// changes neither `created` nor the order. It then damages the JSON columns to see what load
// keeps.
TEST_F(ExternalServiceRegistryTest, SavingAgainKeepsCreatedAndPlaceAndSignalsOnce) {
  ExternalServiceRegistry registry(db, SystemSourceSecureStore(memory, testKey));
  QSignalSpy changes(&registry, &ExternalServiceRegistry::changes);
  test::run(
      registry.save(sampleService(QStringLiteral("ext-a"), QStringLiteral("https://a.example"))));
  test::run(
      registry.save(sampleService(QStringLiteral("ext-b"), QStringLiteral("https://b.example"))));
  const auto created = db.queryInt("SELECT created FROM external_services WHERE id = 'ext-a'");
  // Drops the signals of the two saves above, so the count that follows belongs to the update
  // alone.
  changes.clear();
  ExternalService renamed =
      sampleService(QStringLiteral("ext-a"), QStringLiteral("https://a.example"));
  renamed.name = QStringLiteral("Renamed");
  renamed.available = false;
  // The update has to overwrite the stored time with null instead of keeping the earlier one.
  renamed.checkedAt.reset();
  test::run(registry.save(renamed));
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(db.queryInt("SELECT created FROM external_services WHERE id = 'ext-a'"), created);
  ASSERT_EQ(registry.services().size(), 2u);
  EXPECT_EQ(registry.services()[0].id, QStringLiteral("ext-a"));
  EXPECT_EQ(registry.services()[0].name, QStringLiteral("Renamed"));
  EXPECT_FALSE(registry.services()[0].available);
  EXPECT_EQ(registry.services()[0].checkedAt, std::nullopt);
  EXPECT_EQ(registry.services()[1].checkedAt->toString(Qt::ISODateWithMs),
            QStringLiteral("2026-12-17T09:30:00.000Z"));
  EXPECT_EQ(registry.byBaseUrl(QStringLiteral("https://b.example"))->id, QStringLiteral("ext-b"));
  EXPECT_EQ(registry.get(QStringLiteral("ext-c")), std::nullopt);
  // Only strings of tools_json and objects of tool_defs_json are kept; a bad time reads as none.
  db.execute(
      "UPDATE external_services SET tools_json = '[\"a\", 1, null]', tool_defs_json = "
      "'[{\"name\": \"a\"}, 2]', checked_at = 'yesterday' WHERE id = 'ext-b'");
  registry.load();
  EXPECT_EQ(registry.services()[1].tools, QStringList{QStringLiteral("a")});
  EXPECT_EQ(registry.services()[1].toolDefs.size(), 1u);
  EXPECT_EQ(registry.services()[1].checkedAt, std::nullopt);
  EXPECT_EQ(changes.count(), 1);  // load signals nothing
  // Compares the whole text, so the order of the keys matters too. The unreadable time appears as
  // null, and only the valid tool and definition are left.
  EXPECT_EQ(registry.services()[1].toJson().dump(),
            "{\"id\":\"ext-b\",\"name\":\"Sample ext-b\",\"base_url\":\"https://b.example\","
            "\"endpoint\":\"https://b.example/mcp\",\"server_name\":\"sample\",\"server_title\":"
            "\"\",\"version\":\"\",\"tools\":[\"a\"],\"tool_defs\":[{\"name\":\"a\"}],"
            "\"available\":true,\"checked_at\":null}");
}

// Has two halves: a user's service at the preset's address, where seeding is skipped but flagged,
// and an empty address, where the loop in ensure has nothing to go through.
TEST_F(ExternalServiceRegistryTest, AServiceAtThePresetAddressBlocksSeedingButTheFlagIsWritten) {
  ExternalServiceRegistry registry(db, SystemSourceSecureStore(memory, testKey));
  // The id differs from the preset's, so the match has to come from byBaseUrl.
  test::run(registry.save(
      sampleService(QStringLiteral("ext-mine"), QStringLiteral("https://search.example.net"))));
  InstallId installId(db);
  EXPECT_EQ(test::run(ExternalPresets::ensure(registry, installId)), QStringList());
  EXPECT_EQ(registry.get(QStringLiteral("preset-tavily")), std::nullopt);
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, QStringLiteral("external_presets"),
                                               QStringLiteral("preset-tavily")),
            true);
  // Without the build's address nothing is seeded and nothing is flagged.
  ExternalPresets::setWebSearchAddress(QString());
  // A second database is needed because the first already carries the flag and could not show that
  // none is written.
  QTemporaryDir otherDir = test::makeTempDir();
  sql::Database other = ConfigurationDatabase::openAt(otherDir.path());
  ExternalServiceRegistry empty(other, SystemSourceSecureStore(memory, testKey));
  InstallId otherId(other);
  EXPECT_EQ(test::run(ExternalPresets::ensure(empty, otherId)), QStringList());
  EXPECT_TRUE(ConfigurationDatabase::readSetting(other, QStringLiteral("external_presets"),
                                                 QStringLiteral("preset-tavily"))
                  .is_null());
}

TEST_F(ExternalServiceRegistryTest, TheInstallIdKeepsOnlyWellFormedStoredValues) {
  struct Case {
    Json stored;
    bool kept;
  };
  // The second value has 25 characters. The refused ones fail for upper case, for 15 characters
  // (one too few), for 65 (one too many), and for being a number or null instead of a string.
  const Case cases[] = {
      {"0123456789abcdef", true}, {"install-0123456789-abcdef", true}, {"0123456789ABCDEF", false},
      {"0123456789abcde", false}, {std::string(65, 'a'), false},       {42, false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    ConfigurationDatabase::writeSetting(db, QStringLiteral("app"), QStringLiteral("install_id"),
                                        c.stored);
    // Made anew for each case, since an InstallId keeps its first value and would not read the
    // setting again.
    InstallId installId(db);
    const QString value = installId.value();
    const Json after =
        ConfigurationDatabase::readSetting(db, QStringLiteral("app"), QStringLiteral("install_id"));
    if (c.kept) {
      EXPECT_EQ(value.toStdString(), c.stored.get<std::string>());
    } else {
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(value).hasMatch())
          << c.stored.dump();
      // The replacement must also be in the database, or the next start would make yet another id.
      EXPECT_EQ(after, value.toStdString()) << c.stored.dump();
    }
    EXPECT_EQ(installId.value(), value);  // kept by the object
  }
}

TEST_F(ExternalServiceRegistryTest, NamesIdsAndTheSharedRegistry) {
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^ext-[0-9a-z]+$"))
                  .match(ExternalServiceRegistry::newId())
                  .hasMatch());
  // The preset's default names follow the language; any other name is the user's.
  ExternalService preset = ExternalPresets::tavily();
  // The preset's default name in each of the three languages; whichever is stored, the name shown
  // must follow the current language.
  for (const char* name : {"Web search", "联网搜索", "聯網搜尋"}) {
    preset.name = QString::fromUtf8(name);
    test::ScopedTextLanguage traditional(TextLanguage::TraditionalChinese);
    EXPECT_EQ(preset.displayName(), QString::fromUtf8("聯網搜尋"));
    // Both language guards last until the end of the loop body. The later one decides the second
    // check.
    test::ScopedTextLanguage english(TextLanguage::English);
    EXPECT_EQ(preset.displayName(), QStringLiteral("Web search"));
  }
  preset.name = QStringLiteral("My search");
  EXPECT_EQ(preset.displayName(), QStringLiteral("My search"));
  ExternalService other =
      sampleService(QStringLiteral("ext-x"), QStringLiteral("https://x.example"));
  // Equals a default name, but the id is not the preset's, so it must stay untranslated.
  other.name = QStringLiteral("Web search");
  {
    test::ScopedTextLanguage simplified(TextLanguage::SimplifiedChinese);
    EXPECT_EQ(other.displayName(), QStringLiteral("Web search"));
  }
  // One registry per database.
  const std::shared_ptr<ExternalServiceRegistry> first = ExternalServiceRegistry::forDb(db);
  // Same database object and same handle, so the kept registry itself is returned.
  EXPECT_EQ(ExternalServiceRegistry::forDb(db), first);
  QTemporaryDir secondDir = test::makeTempDir();
  sql::Database second = ConfigurationDatabase::openAt(secondDir.path());
  const std::shared_ptr<ExternalServiceRegistry> another = ExternalServiceRegistry::forDb(second);
  // `first` still holds the earlier registry, so the new one cannot have been given the same
  // memory address.
  EXPECT_NE(another, first);
  EXPECT_EQ(&another->database(), &second);
}

}  // namespace
}  // namespace cdl::assistant
