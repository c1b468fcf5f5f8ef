/*
 * Checks the configuration database from two sides: the class under test opens and changes the
 * file, while sqlite3 helpers seed it and read it back. The tests cover schema creation, upgrades
 * from versions 3 and 4, refusal of version 6, settings, and the owner, progress and space values
 * derived from stored session documents. The fixture supplies a temporary directory, and its
 * helpers work on whatever file `path` names at the time of the call. The table-driven tests
 * delete that file before each case, so rows left by one case cannot decide the next.
 */
#include "data/configuration/configuration_database.h"

#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QFileInfo>

namespace cdl {
namespace {

using test::sqlite3Cli;
using test::sqlite3CliQuery;

// The same wording as the English DatabaseTooNew entry in the text table. The refusal test
// compares it with the thrown error and with the message asked for without a language, so it
// expects English to be current.
constexpr auto kNewerMessage =
    "The local configuration database is from a newer version. Please update the App.";

// Builds an SQL string literal by doubling inner single quotes: it's becomes 'it''s'. The copy is
// needed because QString::replace works in place and text is const.
QString quoted(const QString& text) { return "'" + QString(text).replace("'", "''") + "'"; }

class ConfigurationDatabaseTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. path only names the file; it comes into
  // being when a test opens the database or seeds it.
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    dir = temp.path();
    path = dir + "/configuration.sqlite3";
  }

  // Reads path on each call, so a test that reassigns path redirects tables(), columns() and
  // snapshot() too.
  QString query(const QString& sql) { return sqlite3CliQuery(path, sql); }
  // The inner query sorts the names, which lets a test compare the joined result with one literal.
  QString tables() {
    return query(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
        "ORDER BY name);");
  }
  QString columns(const QString& table) {
    return query("SELECT group_concat(name, ',') FROM pragma_table_info(" + quoted(table) + ");");
  }
  // A device setting written by the command line, as another program would.
  void putSetting(const QString& ns, const QString& key, const QString& json,
                  const QString& scope = "device") {
    // The values are positional: namespace, scope, owner_id, key, value_json, revision. The
    // settings table must exist already. The JSON goes in as plain text without a check, which
    // lets tests store damaged documents, and the revision is 1 even when a row is replaced.
    sqlite3Cli(path, "INSERT OR REPLACE INTO settings VALUES (" + quoted(ns) + "," + quoted(scope) +
                         ",'local'," + quoted(key) + "," + quoted(json) + ",1);");
  }
  // Everything a test may compare: schema, rows and version.
  QString snapshot() { return query(".dump") + "\nversion=" + query("PRAGMA user_version;"); }

  // The directory lives as long as the fixture, so it outlasts the database objects local to a
  // test body.
  QTemporaryDir temp = test::makeTempDir();
  QString dir;
  QString path;
};

TEST_F(ConfigurationDatabaseTest, NewFileGetsTheFullSchemaAtVersionFive) {
  // None of these nested directories exist yet, so openAt has to create them as well as the file.
  auto db = ConfigurationDatabase::openAt(dir + "/created/on/open");
  path = dir + "/created/on/open/configuration.sqlite3";
  ASSERT_TRUE(QFileInfo::exists(path));
  EXPECT_EQ(db.userVersion(), 5);
  EXPECT_EQ(db.journalMode(), "wal");
  // Foreign key enforcement belongs to a connection and is not stored in the file, so it has to be
  // asked of db itself and not through query().
  EXPECT_EQ(db.queryInt("PRAGMA foreign_keys"), 1);
  db.close();
  EXPECT_EQ(query("PRAGMA user_version;"), "5");
  // An exact list: a leftover table would fail here, and so would sqlite_sequence, which SQLite
  // adds once a table uses AUTOINCREMENT.
  EXPECT_EQ(tables(), "external_services,file_sources,plugin_instance_configs,settings");
  EXPECT_EQ(
      columns("plugin_instance_configs"),
      "instance_id,plugin_id,config_json,config_version,revision,enabled_desired,secret,owner");
  EXPECT_EQ(columns("settings"), "namespace,scope,owner_id,key,value_json,revision");
  EXPECT_EQ(columns("external_services"),
            "id,name,base_url,endpoint,server_name,server_title,version,tools_json,tool_defs_json,"
            "available,"
            "checked_at,created,token");
  EXPECT_EQ(columns("file_sources"), "id,source_id,root,name,enabled,created");
  // dflt_value is the default's SQL text, so the quotes are part of the expected value.
  EXPECT_EQ(query("SELECT dflt_value FROM pragma_table_info('plugin_instance_configs') WHERE name "
                  "= 'owner';"),
            "'local'");
  // This is the index SQLite makes by itself for the primary key. An additional index on settings
  // would lengthen the joined string and fail the test.
  EXPECT_EQ(query("SELECT group_concat(name) FROM pragma_index_list('settings');"),
            "sqlite_autoindex_settings_1");
}

TEST_F(ConfigurationDatabaseTest, NewerFileIsRefusedAndLeftUntouched) {
  // Version 6 is one above the supported 5. The tables reuse current names with other columns, and
  // source_secrets is one that the upgrade from version 3 drops, so any migration step run before
  // the version check would show in the snapshot.
  sqlite3Cli(path,
             "PRAGMA journal_mode = WAL;"
             "CREATE TABLE settings (namespace TEXT, scope TEXT, owner_id TEXT, key TEXT, "
             "value_json TEXT, revision INTEGER);"
             "INSERT INTO settings VALUES ('a', 'device', 'local', 'k', '1', 7);"
             "CREATE TABLE plugin_instance_configs (instance_id TEXT PRIMARY KEY, future TEXT);"
             "INSERT INTO plugin_instance_configs VALUES ('x', 'y');"
             "CREATE TABLE source_secrets (id TEXT);"
             "PRAGMA user_version = 6;");
  const QString before = snapshot();
  try {
    ConfigurationDatabase::openAt(dir);
    // FAIL returns from the test at once. The try block is used in place of EXPECT_THROW because
    // the error's text is compared too.
    FAIL() << "a version 6 file was accepted";
  } catch (const ConfigurationStateError& e) {
    EXPECT_STREQ(e.what(), kNewerMessage);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(configurationNewerVersionMessage(), kNewerMessage);
  EXPECT_EQ(configurationNewerVersionMessage("zh-Hans"),
            "本地配置数据库来自更新的版本。请更新应用。");
  EXPECT_EQ(configurationNewerVersionMessage("zh-Hant"),
            "本機設定資料庫來自較新的版本。請更新 App。");
}

TEST_F(ConfigurationDatabaseTest, VersionThreeLosesLegacyTablesAndGetsThemBackEmpty) {
  // Only the settings table has its present shape here. The other tables are either legacy ones
  // that must vanish or old forms of current ones, each of those with a row that must not survive.
  sqlite3Cli(
      path,
      "CREATE TABLE source_secrets (id TEXT);"
      "CREATE TABLE asr_backends (id TEXT);"
      "CREATE TABLE secrets (id TEXT, value TEXT);"
      "INSERT INTO secrets VALUES ('s', 'plain');"
      "CREATE TABLE plugin_instance_configs (instance_id TEXT PRIMARY KEY, plugin_id TEXT, "
      "config_json TEXT);"
      "INSERT INTO plugin_instance_configs VALUES ('old', 'source.smb', '{}');"
      "CREATE TABLE config_applications (id TEXT);"
      "CREATE TABLE external_services (id TEXT PRIMARY KEY, name TEXT);"
      "INSERT INTO external_services VALUES ('svc', 'Old');"
      "CREATE TABLE settings (namespace TEXT NOT NULL, scope TEXT NOT NULL, owner_id TEXT NOT NULL,"
      " key TEXT NOT NULL, value_json TEXT NOT NULL, revision INTEGER NOT NULL,"
      " PRIMARY KEY (namespace, scope, owner_id, key));"
      "INSERT INTO settings VALUES ('appearance', 'user', 'local', 'theme', '\"dark\"', 3);"
      "PRAGMA user_version = 3;");
  auto db = ConfigurationDatabase::openAt(dir);
  db.close();
  // The four legacy tables are gone, and file_sources, which the seed lacks, has been added.
  EXPECT_EQ(tables(), "external_services,file_sources,plugin_instance_configs,settings");
  EXPECT_EQ(query("SELECT count(*) FROM plugin_instance_configs;"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM external_services;"), "0");
  // The seeded tables ended in config_json and name, so these endings show that they were built
  // anew and not merely emptied.
  EXPECT_TRUE(columns("plugin_instance_configs").endsWith(",owner"));
  EXPECT_TRUE(columns("external_services").endsWith(",token"));
  // The stored text keeps its JSON quotes and the revision is still 3, so the upgrade carried the
  // row over without rewriting it.
  EXPECT_EQ(query("SELECT value_json || '|' || revision FROM settings;"), "\"dark\"|3");
  EXPECT_EQ(query("PRAGMA user_version;"), "5");
}

TEST_F(ConfigurationDatabaseTest, VersionFourGetsTheOwnerColumnFilledWithTheDataOwner) {
  struct Case {
    const char* name;
    QString session;  // sync-space session document, empty for none
    QString owner;
  };
  const Case cases[] = {
      {"nobody signed in", "", "local"},
      {"signed in", R"({"userId":"acct-7","refreshDigest":"ab12"})", "acct-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    // The version 4 table ends at secret and has no owner column, hence seven values in each row.
    // The two rows differ in revision so that a change to either would show.
    sqlite3Cli(
        path,
        "CREATE TABLE plugin_instance_configs (instance_id TEXT PRIMARY KEY, plugin_id TEXT NOT "
        "NULL,"
        " config_json TEXT NOT NULL, config_version INTEGER NOT NULL, revision INTEGER NOT NULL,"
        " enabled_desired INTEGER NOT NULL, secret TEXT);"
        "INSERT INTO plugin_instance_configs VALUES ('a', 'source.local', '{}', 2, 3, 1, NULL);"
        "INSERT INTO plugin_instance_configs VALUES ('b', 'source.smb', '{}', 2, 1, 0, 'ref:b');"
        "CREATE TABLE settings (namespace TEXT NOT NULL, scope TEXT NOT NULL, owner_id TEXT NOT "
        "NULL,"
        " key TEXT NOT NULL, value_json TEXT NOT NULL, revision INTEGER NOT NULL,"
        " PRIMARY KEY (namespace, scope, owner_id, key));"
        "PRAGMA user_version = 4;");
    // Must come before openAt, because the upgrade picks the owner from the session it finds while
    // opening. Stored later, it would leave the rows with "local".
    if (!c.session.isEmpty()) putSetting("sync_space", "session", c.session);
    auto db = ConfigurationDatabase::openAt(dir);
    db.close();
    // For the signed-in case this gives "a=acct-7/3 b=acct-7/1": both rows get the same owner, and
    // filling it in does not count as an edit, so the revisions stay.
    EXPECT_EQ(query("SELECT group_concat(instance_id || '=' || owner || '/' || revision, ' ') FROM "
                    "(SELECT * FROM plugin_instance_configs ORDER BY instance_id);"),
              "a=" + c.owner + "/3 b=" + c.owner + "/1");
    EXPECT_EQ(query("PRAGMA user_version;"), "5");
  }
}

TEST_F(ConfigurationDatabaseTest, InitializeAgainChangesNothing) {
  auto db = ConfigurationDatabase::openAt(dir);
  ConfigurationDatabase::writeSetting(db, "ns", "k", Json{{"a", 1}});
  // The owner 'acct' differs from the "local" that a database without a session would give, so a
  // repeated owner fill would change the snapshot.
  db.execute(
      "INSERT INTO plugin_instance_configs (instance_id, plugin_id, config_json, config_version, "
      "revision,"
      " enabled_desired, owner) VALUES ('i', 'source.local', '{}', 2, 1, 1, 'acct')");
  const QString before = snapshot();
  const int64_t dataVersion = db.dataVersion();
  ConfigurationDatabase::initialize(db);
  EXPECT_EQ(snapshot(), before);
  // A second connection, and a set-up inside a caller's own transaction, change nothing either.
  auto other = ConfigurationDatabase::openAt(dir);
  // SQLite rejects a BEGIN inside an open transaction, so this would fail if initialize began one
  // unconditionally.
  other.immediateTransaction([&other] { ConfigurationDatabase::initialize(other); });
  EXPECT_EQ(snapshot(), before);
  // Meant to catch what equal snapshots cannot show: a commit by the second connection that writes
  // the same values again.
  EXPECT_EQ(db.dataVersion(), dataVersion);
}

TEST_F(ConfigurationDatabaseTest, SettingsReadAndWrite) {
  auto db = ConfigurationDatabase::openAt(dir);
  EXPECT_TRUE(ConfigurationDatabase::readSetting(db, "ns", "missing").is_null());

  // readSetting gives null both for a missing row and for a stored null, so only the direct query
  // below proves that a row was written.
  ConfigurationDatabase::writeSetting(db, "ns", "nothing", nullptr);
  EXPECT_TRUE(ConfigurationDatabase::readSetting(db, "ns", "nothing").is_null());
  EXPECT_EQ(query("SELECT value_json || '|' || revision FROM settings WHERE key = 'nothing';"),
            "null|1");

  ConfigurationDatabase::writeSetting(db, "ns", "doc", Json{{"a", 1}});
  // The second write replaces the whole document, with no merging, and raises the revision from 1
  // to 2.
  ConfigurationDatabase::writeSetting(db, "ns", "doc", Json{{"a", 2}, {"b", "x"}});
  EXPECT_EQ(ConfigurationDatabase::readSetting(db, "ns", "doc"), (Json{{"a", 2}, {"b", "x"}}));
  EXPECT_EQ(
      query("SELECT scope || '|' || owner_id || '|' || revision FROM settings WHERE key = 'doc';"),
      "device|local|2");
  // Another namespace and the user scope are different rows.
  EXPECT_TRUE(ConfigurationDatabase::readSetting(db, "other", "doc").is_null());
  // The namespace matches and only the scope differs, so a read that ignored the scope would find
  // 1 here.
  putSetting("ns", "user-only", "1", "user");
  EXPECT_TRUE(ConfigurationDatabase::readSetting(db, "ns", "user-only").is_null());

  putSetting("ns", "broken", "{not json");
  // Damaged text throws instead of reading as null, which keeps it apart from a missing setting.
  // dataAccount, tested next, treats a damaged session as absent.
  EXPECT_THROW(ConfigurationDatabase::readSetting(db, "ns", "broken"), Json::parse_error);
}

TEST_F(ConfigurationDatabaseTest, DataOwnerFollowsCompleteSessions) {
  struct Case {
    const char* name;
    QString syncSpace;
    QString relay;
    // nullopt means that no complete session was found.
    std::optional<QString> account;
  };
  // In these cases a session counts when userId is a string and it has a refreshDigest, or an
  // accessToken together with a refreshToken. The space session is asked first; an incomplete,
  // null or unparsable one gives way to the relay session.
  const Case cases[] = {
      {"no sessions", "", "", std::nullopt},
      {"space session, secure form", R"({"userId":"space_1","refreshDigest":"d"})",
       R"({"userId":"r","refreshDigest":"d"})", "space_1"},
      {"space session lacks its refresh token", R"({"userId":"s","accessToken":"a"})",
       R"({"userId":"r","accessToken":"a","refreshToken":"b"})", "r"},
      {"signed out space session", "null", R"({"userId":"r","refreshDigest":"d"})", "r"},
      {"user id not a string", R"({"userId":5,"refreshDigest":"d"})", "", std::nullopt},
      {"damaged space session", "{oops", R"({"userId":"r","refreshDigest":"d"})", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    auto db = ConfigurationDatabase::openAt(dir);
    // Comes after openAt, which creates the settings table these rows go into. The open connection
    // must then see rows written from outside.
    if (!c.syncSpace.isEmpty()) putSetting("sync_space", "session", c.syncSpace);
    if (!c.relay.isEmpty()) putSetting("relay_account", "session", c.relay);
    EXPECT_EQ(ConfigurationDatabase::dataAccount(db), c.account);
    // dataOwner is dataAccount with "local" in place of no account: "space_1" stays "space_1",
    // nullopt becomes "local".
    EXPECT_EQ(ConfigurationDatabase::dataOwner(db), c.account.value_or("local"));
  }
}

TEST_F(ConfigurationDatabaseTest, ProgressPartitionAndOwner) {
  // The group "default" adds nothing, so its progress stays under the bare account; any other
  // group is appended after ":watch:".
  EXPECT_EQ(ConfigurationDatabase::progressPartition("acct", "default"), "acct");
  EXPECT_EQ(ConfigurationDatabase::progressPartition("acct", "kids"), "acct:watch:kids");

  auto db = ConfigurationDatabase::openAt(dir);
  EXPECT_EQ(ConfigurationDatabase::progressOwner(db), "local");  // no account_sync table
  // The 'local' row holds the number 7 as its group, while the 'acct' row holds a usable string.
  // Which one counts depends on the data owner at the time of the call.
  sqlite3Cli(
      path,
      "CREATE TABLE account_sync (account TEXT, kind TEXT, id TEXT, data TEXT);"
      "INSERT INTO account_sync VALUES ('acct', 'meta', 'device', '{\"watch_group_id\":\"kids\"}');"
      "INSERT INTO account_sync VALUES ('local', 'meta', 'device', '{\"watch_group_id\":7}');");
  EXPECT_EQ(ConfigurationDatabase::progressOwner(db), "local");  // not a string
  putSetting("sync_space", "session", R"({"userId":"acct","refreshDigest":"d"})");
  EXPECT_EQ(ConfigurationDatabase::progressOwner(db), "acct:watch:kids");
  // The group is taken from the 'meta' row only. Once its kind changes the row no longer matches,
  // and the owner falls back to the bare account.
  sqlite3Cli(path, "UPDATE account_sync SET kind = 'source' WHERE account = 'acct';");
  EXPECT_EQ(ConfigurationDatabase::progressOwner(db), "acct");
}

TEST_F(ConfigurationDatabaseTest, RemoteSpaceId) {
  // Spliced into a document to make its session complete; cases without it test the incomplete
  // path.
  const QString complete = R"("refreshDigest":"d")";
  struct Case {
    const char* name;
    QString syncSpace, relay, identity, migration;  // migration stored under the key "u1"
    std::optional<QString> expected;
  };
  // A complete space session decides alone, by its spaceId or, lacking one, its userId, even when
  // the result is no space. Otherwise a complete relay account is used, unless the stored identity
  // is "space". A null syncSpaceId leads on to the migration entry, but an unusable one such as
  // "other" does not.
  const Case cases[] = {
      {"nothing stored", "", "", "", "", std::nullopt},
      {"space session", "{\"userId\":\"u\",\"spaceId\":\"space_a\"," + complete + "}", "", "", "",
       "space_a"},
      {"space session without space id", "{\"userId\":\"space_u\"," + complete + "}", "", "", "",
       "space_u"},
      {"space session names no space: relay not consulted",
       "{\"userId\":\"u\",\"spaceId\":\"abc\"," + complete + "}",
       "{\"userId\":\"u1\",\"syncSpaceId\":\"space_r\"," + complete + "}", "", "", std::nullopt},
      {"incomplete space session, relay account", "{\"userId\":\"u\",\"spaceId\":\"space_a\"}",
       "{\"userId\":\"u1\",\"syncSpaceId\":\"space_r\"," + complete + "}", "", "", "space_r"},
      {"identity is space", "", "{\"userId\":\"u1\",\"syncSpaceId\":\"space_r\"," + complete + "}",
       "\"space\"", "", std::nullopt},
      {"relay account migrated", "", "{\"userId\":\"u1\",\"syncSpaceId\":null," + complete + "}",
       "", "\"space_m\"", "space_m"},
      {"relay account names no space", "",
       "{\"userId\":\"u1\",\"syncSpaceId\":\"other\"," + complete + "}", "", "\"space_m\"",
       std::nullopt},
      {"incomplete relay account", "",
       "{\"userId\":\"u1\",\"syncSpaceId\":\"space_r\",\"accessToken\":\"a\"}", "", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    auto db = ConfigurationDatabase::openAt(dir);
    if (!c.syncSpace.isEmpty()) putSetting("sync_space", "session", c.syncSpace);
    if (!c.relay.isEmpty()) putSetting("relay_account", "session", c.relay);
    if (!c.identity.isEmpty()) putSetting("remote_access", "identity", c.identity);
    // The key matches the relay account's userId "u1", which is how the migrated space is found.
    if (!c.migration.isEmpty()) putSetting("sync_space_migrations", "u1", c.migration);
    EXPECT_EQ(ConfigurationDatabase::remoteSpaceId(db), c.expected);
  }
}

TEST_F(ConfigurationDatabaseTest, OpenUsesTheEnvironmentsSupportDirectory) {
  // The environment and the platform directories are process-wide, so they are reset here and
  // again at the end to keep tests from affecting each other.
  ServerEnvironment::resetForTesting();
  const QString support = dir + "/support";
  setPlatformDirectoriesForTesting(support, dir + "/cache");
  ServerEnvironment::initializeSync(support, ServerTarget::test);
  auto db = test::run(ConfigurationDatabase::open());
  // The test target adds environments/test below the support directory, so the file does not sit
  // directly in it.
  EXPECT_EQ(db.path(), support + "/environments/test/configuration.sqlite3");
  EXPECT_EQ(db.userVersion(), 5);
  clearPlatformDirectoriesForTesting();
  ServerEnvironment::resetForTesting();
}

}  // namespace
}  // namespace cdl
