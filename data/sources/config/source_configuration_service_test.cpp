/*
 * Exercises the source configuration service on a real SQLite file in a temporary directory. Many
 * checks go through the sqlite3 tool as well as the service, which lets a test plant rows the
 * service would refuse to write and compare the stored text itself. The cases cover revision
 * conflicts, secret replacement, isolation of unreadable rows, pruning of bindings, the settings
 * documents and the refusal of a newer database.
 */
#include "data/sources/config/source_configuration_service.h"

#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

using test::pluginFailure;
using test::smbConfig;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and database.
class SourceConfigurationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp() and keeps the test body from running, so no test meets a
    // null service_.
    ASSERT_TRUE(dir_.isValid());
    service_ =
        std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir_.path()));
  }
  QString file() const { return dir_.path() + QStringLiteral("/configuration.sqlite3"); }
  // The row as the sqlite3 tool sees it, so a test can tell that nothing changed.
  QString row(const QString& id) {
    // The id is pasted into the SQL text, so it must not contain a single quote. An id without a
    // row gives an empty string, which the tests use to check absence.
    return test::sqlite3CliQuery(
        file(), QStringLiteral("SELECT instance_id, plugin_id, config_json, config_version, "
                               "revision, enabled_desired, secret, owner FROM "
                               "plugin_instance_configs WHERE instance_id='%1';")
                    .arg(id));
  }

  // Declared before service_ and so destroyed after it: the database is closed before its
  // directory is deleted.
  QTemporaryDir dir_ = test::makeTempDir();
  std::unique_ptr<SourceConfigurationService> service_;
};

TEST_F(SourceConfigurationServiceTest, SavesAndRemovesUnderOptimisticRevisions) {
  SourceConfig first = service_->save(smbConfig(), 0, QStringLiteral("ref-1"));
  EXPECT_EQ(first.revision, 1);
  EXPECT_TRUE(first.hasSecret);
  EXPECT_EQ(service_->owners().value("nas"), "local");
  EXPECT_EQ(
      test::sqlite3CliQuery(file(), "SELECT owner, revision, secret FROM plugin_instance_configs;"),
      "local|1|ref-1");

  // The owner of an existing row is kept; a save without a secret keeps the stored reference.
  test::sqlite3Cli(file(), "UPDATE plugin_instance_configs SET owner='acct-7';");
  // The stored revision is 1 at this point, so expecting 1 succeeds and yields 2.
  SourceConfig second = service_->save(first.copyWith({.name = QStringLiteral("Renamed")}), 1);
  EXPECT_EQ(second.revision, 2);
  EXPECT_TRUE(second.hasSecret);
  EXPECT_EQ(
      test::sqlite3CliQuery(file(), "SELECT owner, revision, secret FROM plugin_instance_configs;"),
      "acct-7|2|ref-1");
  EXPECT_EQ(service_->readSecret("nas"), QStringLiteral("ref-1"));

  // Stale writes fail with the conflict code and leave the row as it was.
  const QString before = row("nas");
  // Pairs hold the error code first and the message second, as pluginFailure() returns them.
  const std::pair<QString, QString> saveConflict = {
      "conflict", "The configuration was changed in another window. Reload before editing."};
  // The row is at revision 2 by now, so 1 is stale.
  EXPECT_EQ(pluginFailure([&] { service_->save(second, 1); }), saveConflict);
  // No row named new exists, which counts as revision 0, so expecting 1 is a conflict as well.
  EXPECT_EQ(pluginFailure([&] { service_->save(smbConfig("new"), 1); }), saveConflict);
  EXPECT_EQ(pluginFailure([&] { service_->remove("nas", 1); }),
            (std::pair<QString, QString>{
                "conflict", "The configuration was updated. Reload before deleting."}));
  EXPECT_EQ(row("nas"), before);
  EXPECT_EQ(row("new"), "");

  // An invalid configuration fails with the model's message and writes nothing.
  SourceConfig invalid = second.copyWith({.address = QStringLiteral("smb://nas:139/media")});
  // Revision 2 is the current one, so only the validation can make this save fail.
  EXPECT_THROW(service_->save(invalid, 2), FormatError);
  EXPECT_EQ(row("nas"), before);

  service_->remove("missing", 4);  // no row: nothing happens
  service_->remove("nas", 2);
  EXPECT_EQ(row("nas"), "");
  EXPECT_FALSE(service_->owners().contains("nas"));
  // A re-created instance starts again at 1.
  EXPECT_EQ(service_->save(smbConfig(), 0).revision, 1);
  // The removal took the old reference with it, and the row created again was saved without one.
  EXPECT_FALSE(service_->load().first().hasSecret);
}

TEST_F(SourceConfigurationServiceTest, ReplacesTheSecretOnlyWhenEverythingMatches) {
  service_->save(smbConfig(), 0, QStringLiteral("old"));
  // Each of the three refused calls has exactly one wrong part: the expected secret, then the
  // revision, then the id.
  EXPECT_FALSE(service_->replaceSecret("nas", QStringLiteral("other"), "new", 1));
  EXPECT_FALSE(service_->replaceSecret("nas", QStringLiteral("old"), "new", 2));
  EXPECT_FALSE(service_->replaceSecret("missing", QStringLiteral("old"), "new", 1));
  EXPECT_EQ(service_->readSecret("nas"), QStringLiteral("old"));
  // Revision 1 still matches, because the refused attempts changed nothing.
  EXPECT_TRUE(service_->replaceSecret("nas", QStringLiteral("old"), "new", 1));
  EXPECT_EQ(service_->readSecret("nas"), QStringLiteral("new"));
  EXPECT_EQ(service_->readSecret("missing"), std::nullopt);
}

TEST_F(SourceConfigurationServiceTest, IsolatesRowsItCannotReadAndNeverOverwritesThem) {
  service_->save(smbConfig("good"), 0);
  // Builds JSON text that fits a row at revision 1. The extra text goes in right after the opening
  // brace, so it needs its own trailing comma, and single quotes are doubled because the result
  // ends up inside an SQL literal.
  auto json = [&](const QString& id, const QString& extra = {}) {
    QString text = smbConfig(id).copyWith({.revision = 1}).toJsonText();
    if (!extra.isEmpty()) text.insert(1, extra);
    return text.replace("'", "''");
  };
  struct Bad {
    const char* id;
    QString pluginId;
    QString configJson;
    int version;
    int revision;
    int enabled;
  };
  // Each entry breaks one rule of load() and otherwise fits, so it shows that this rule alone
  // isolates a row. other-revision, for example, has 1 in its JSON but 5 in the column.
  const QList<Bad> rows = {
      {"v3", "source.smb", json("v3"), 3, 1, 1},
      {"damaged", "source.smb", "{\"id\": \"damaged\", ", 2, 1, 1},
      {"array", "source.smb", "[1, 2]", 2, 1, 1},
      {"unknown-key", "source.smb", json("unknown-key", "\"color\":\"red\","), 2, 1, 1},
      {"unknown-kind", "source.nfs", json("unknown-kind").replace("\"smb\"", "\"nfs\""), 2, 1, 1},
      {"other-id", "source.smb", json("someone-else"), 2, 1, 1},
      {"other-kind", "source.webdav", json("other-kind"), 2, 1, 1},
      {"other-revision", "source.smb", json("other-revision"), 2, 5, 1},
      {"other-enabled", "source.smb", json("other-enabled"), 2, 1, 0},
      {"invalid", "source.smb", json("invalid").replace("smb://nas/media", "smb://nas:139/media"),
       2, 1, 1},
  };
  QString sql;
  for (const auto& r : rows)
    sql += QStringLiteral(
               "INSERT INTO plugin_instance_configs VALUES ('%1', '%2', '%3', %4, %5, %6, NULL, "
               "'local');\n")
               .arg(r.id, r.pluginId, r.configJson)
               .arg(r.version)
               .arg(r.revision)
               .arg(r.enabled);
  test::sqlite3Cli(file(), sql);
  // Snapshots taken before the first load, to prove at the end that neither loading nor a refused
  // save altered a row.
  QMap<QString, QString> before;
  for (const auto& r : rows) before.insert(r.id, row(r.id));

  const QList<SourceConfig> loaded = service_->load();
  // Fatal on purpose, since first() on an empty list is not allowed.
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded.first().id, "good");
  ASSERT_EQ(service_->issues().size(), rows.size());
  // Comparing by index works because load() goes by rowid and the rows were inserted in list
  // order.
  for (int i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(service_->issues()[i].instanceId, rows[i].id);
    EXPECT_EQ(service_->issues()[i].message,
              "The instance configuration is incompatible or damaged; it was isolated and the "
              "original data kept.");
  }
  // Isolated rows keep their owner too: ten bad rows and the good one make eleven.
  EXPECT_EQ(service_->owners().size(), rows.size() + 1);

  // A row of another format version is never overwritten.
  EXPECT_EQ(pluginFailure([&] { service_->save(smbConfig("v3"), 1); }),
            (std::pair<QString, QString>{
                "unsupported",
                "An instance configuration with an incompatible version cannot be overwritten."}));
  // A second load after the refused save, so the comparison below covers both operations.
  service_->load();
  for (const auto& r : rows) EXPECT_EQ(row(r.id), before.value(r.id)) << r.id;
}

TEST_F(SourceConfigurationServiceTest, PrunesBindingsWhenAnInstanceIsDisabledOrRemoved) {
  service_->save(smbConfig("a"), 0);
  service_->save(smbConfig("b"), 0);
  // Planted at revision 3 with both instances in both parts, so each pruning step shows up as the
  // next number.
  test::sqlite3Cli(
      file(),
      "INSERT INTO settings VALUES ('sources', 'device', 'local', 'bindings', "
      "'{\"defaults\":{\"movies\":\"a\",\"music\":\"b\"},\"searchInstances\":[\"a\",\"b\"]}', 3);");
  // Disabling a removes the movies entry and its search entry, and the document goes from 3 to 4.
  // The instance itself moves to revision 2, which the last removal in this test has to pass.
  service_->save(smbConfig("a").copyWith({.enabled = false, .revision = 1}), 1);
  SourceBindings afterDisable = service_->bindings();
  EXPECT_EQ(afterDisable.revision, 4);
  EXPECT_EQ(afterDisable.defaults, (QMap<QString, QString>{{"music", "b"}}));
  EXPECT_EQ(afterDisable.searchInstances, QStringList{"b"});

  // b was saved once and is still at revision 1. Emptied parts stay in the document as {} and []
  // and are not left out.
  service_->remove("b", 1);
  EXPECT_EQ(test::sqlite3CliQuery(
                file(), "SELECT value_json, revision FROM settings WHERE key='bindings';"),
            "{\"defaults\":{},\"searchInstances\":[]}|5");
  // An instance the document does not name leaves it alone.
  service_->remove("a", 2);
  EXPECT_EQ(service_->bindings().revision, 5);
}

TEST_F(SourceConfigurationServiceTest, PolicyDocumentAndDeviceSettings) {
  EXPECT_EQ(service_->readDocument().revision, 0);
  EXPECT_FALSE(service_->readDocument().value.has_value());
  // The exact text compared below relies on members keeping their insertion order, with version
  // ahead of sourceWriteGrants.
  OrderedJson document = OrderedJson::object();
  document["version"] = 1;
  document["sourceWriteGrants"] = OrderedJson::array();
  EXPECT_EQ(service_->writeDocument(document, 0), 1);
  EXPECT_EQ(pluginFailure([&] { service_->writeDocument(document, 0); }),
            (std::pair<QString, QString>{
                "conflict", "Settings were changed in another window. Please reload."}));
  // The content is the same as before, yet the revision still rises, because every accepted write
  // counts.
  EXPECT_EQ(service_->writeDocument(document, 1), 2);
  EXPECT_EQ(test::sqlite3CliQuery(file(),
                                  "SELECT value_json, revision FROM settings WHERE key='policy';"),
            "{\"version\":1,\"sourceWriteGrants\":[]}|2");

  EXPECT_EQ(service_->scanExtensions(), std::nullopt);
  service_->saveScanExtensions({"mkv", "mp4"});
  // The second save replaces the list instead of adding to it and raises the revision from 1 to 2.
  service_->saveScanExtensions({"mkv"});
  EXPECT_EQ(service_->scanExtensions(), QStringList{"mkv"});
  EXPECT_EQ(
      test::sqlite3CliQuery(file(), "SELECT revision FROM settings WHERE key='scanExtensions';"),
      "2");
  service_->saveArtworkCacheQuotaMb(512);
  EXPECT_EQ(service_->artworkCacheQuotaMb(), 512);
  service_->saveAppearance("theme", "dark");
  EXPECT_EQ(service_->appearance("theme"), QStringLiteral("dark"));
  // No account has been set up in this database, so the owner falls back to local while the scope
  // is user.
  EXPECT_EQ(test::sqlite3CliQuery(
                file(), "SELECT scope, owner_id FROM settings WHERE namespace='appearance';"),
            "user|local");
}

TEST(SourceConfigurationServiceOpen, RefusesADatabaseFromANewerVersion) {
  QTemporaryDir dir = test::makeTempDir();
  const QString file = dir.path() + QStringLiteral("/configuration.sqlite3");
  // The version is set before the service sees the file, and the file is then opened directly, so
  // the refusal has to come from the constructor.
  test::sqlite3Cli(file, "PRAGMA user_version=6;");
  auto db = sql::Database::open(file);
  EXPECT_EQ(
      pluginFailure([&] { SourceConfigurationService service(std::move(db)); }),
      (std::pair<QString, QString>{
          "unsupported",
          "The local configuration database is from a newer version. Please update the App."}));
}

}  // namespace
}  // namespace cdl
