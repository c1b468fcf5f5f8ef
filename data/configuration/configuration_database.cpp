/*
 * Opens and upgrades the configuration file, reads and writes its device settings, and works out
 * from stored sessions which account owns the data. Opening leads through initialize, which
 * applies the connection settings, refuses newer files and runs the schema work in one transaction
 * if anything is outdated. Settings are JSON texts in one table. The account rules read them
 * leniently, and the migration uses those rules itself to fill the owner column, so the settings
 * table has to exist by then.
 */
#include "data/configuration/configuration_database.h"

#include "core/async/pool_call.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_texts.h"
#include "data/storage/app_directories.h"

#include <QDir>
#include <algorithm>

namespace cdl {

namespace {

// Every setting read or written here carries this scope and kLocal as its owner_id, whoever is
// signed in. kLocal is also the data owner when no session names an account.
constexpr const char* kDevice = "device";
constexpr const char* kLocal = "local";

// IF NOT EXISTS leaves an existing table as it is, so a column added here reaches older files only
// through a step of its own in migrate, as `owner` does. The default must stay equal to kLocal.
constexpr const char* kCreatePluginInstanceConfigs = R"sql(
CREATE TABLE IF NOT EXISTS plugin_instance_configs (
  instance_id TEXT PRIMARY KEY,
  plugin_id TEXT NOT NULL,
  config_json TEXT NOT NULL,
  config_version INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  enabled_desired INTEGER NOT NULL,
  secret TEXT,
  owner TEXT NOT NULL DEFAULT 'local'
))sql";

// The upsert in writeSetting names these four key columns as its conflict target; SQLite rejects
// it if the two lists differ.
constexpr const char* kCreateSettings = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  namespace TEXT NOT NULL,
  scope TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value_json TEXT NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY (namespace, scope, owner_id, key)
))sql";

constexpr const char* kCreateExternalServices = R"sql(
CREATE TABLE IF NOT EXISTS external_services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  server_name TEXT NOT NULL DEFAULT '',
  server_title TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  tools_json TEXT NOT NULL DEFAULT '[]',
  tool_defs_json TEXT NOT NULL DEFAULT '[]',
  available INTEGER NOT NULL DEFAULT 0,
  checked_at TEXT,
  created INTEGER NOT NULL,
  token TEXT
))sql";

constexpr const char* kCreateFileSources = R"sql(
CREATE TABLE IF NOT EXISTS file_sources (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  root TEXT,
  name TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL
))sql";

// Tables of versions 1 to 3, whose configurations are discarded; dropped in this order.
constexpr const char* kLegacyDrops[] = {
    "DROP TABLE IF EXISTS source_secrets",
    "DROP TABLE IF EXISTS asr_backends",
    "DROP TABLE IF EXISTS secrets",
    "DROP TABLE IF EXISTS plugin_instance_configs",
    "DROP TABLE IF EXISTS config_applications",
    "DROP TABLE IF EXISTS external_services",
};

// Equal and older versions pass: with schema version 5, a file at 5 or 0 is accepted and one at 6
// throws.
void refuseNewer(int version) {
  if (version > ConfigurationDatabase::kSchemaVersion) {
    throw ConfigurationStateError(configurationNewerVersionMessage().toStdString());
  }
}

// Looks at the table itself, not the version number. Callers make sure first that the table
// exists.
bool hasOwnerColumn(sql::Database& db) {
  const auto columns = db.columnNames(QStringLiteral("plugin_instance_configs"));
  return std::find(columns.begin(), columns.end(), QStringLiteral("owner")) != columns.end();
}

// Schema work after the connection settings; runs inside one immediate transaction so that a
// second connection starting at the same time sees either nothing or all of it.
void migrate(sql::Database& db) {
  // Read again under the write lock, because another connection may have upgraded the file since
  // initialize looked.
  const int version = db.userVersion();
  refuseNewer(version);
  // Version 0 is SQLite's value for a new file, so there is nothing to drop, and version 4 keeps
  // its rows. The drops must precede the creates below, or IF NOT EXISTS would keep the old table
  // layouts.
  if (version >= 1 && version <= 3) {
    for (const char* drop : kLegacyDrops) db.exec(drop);
  }
  db.exec(kCreatePluginInstanceConfigs);
  db.exec(kCreateSettings);
  db.exec(kCreateExternalServices);
  db.exec(kCreateFileSources);
  // Taken by a kept table that lacks the column, not by one just created. Existing rows first get
  // 'local' from the default and are then assigned to the signed-in account. dataOwner reads the
  // settings table, so this has to follow its creation.
  if (!hasOwnerColumn(db)) {
    db.exec("ALTER TABLE plugin_instance_configs ADD COLUMN owner TEXT NOT NULL DEFAULT 'local'");
    db.execute("UPDATE plugin_instance_configs SET owner = ?",
               ConfigurationDatabase::dataOwner(db));
  }
  if (version != ConfigurationDatabase::kSchemaVersion)
    db.setUserVersion(ConfigurationDatabase::kSchemaVersion);
}

// A session or marker setting for the account rules: a value that does not decode counts as
// absent, so one damaged row cannot lock the user out of the configuration file.
Json readLenient(sql::Database& db, const QString& ns, const QString& key) {
  // Catches decoding errors alone; a database error still reaches the caller.
  try {
    return ConfigurationDatabase::readSetting(db, ns, key);
  } catch (const Json::exception& e) {
    CDL_WARN("configuration") << "Ignoring undecodable setting" << ns << key << e.what();
    return nullptr;
  }
}

// Anything but a string beginning "space_" counts as no space id, so an ordinary account id such
// as "u1" gives nullopt.
std::optional<QString> spaceIdIn(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const QString text = fromStd(value.get<std::string>());
  if (!text.startsWith(QLatin1String("space_"))) return std::nullopt;
  return text;
}

// The member, or the fallback when the member is absent or null.
Json memberOr(const Json& object, const char* key, const Json& fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return *it;
}

}  // namespace

// Matches parts of the code without regard to case: "zh-TW" and "zh-Hant-HK" give Traditional,
// "zh" and "zh-CN" Simplified, and everything else, such as "de", English.
QString configurationNewerVersionMessage(const QString& languageCode) {
  QString language = QStringLiteral("en");
  if (languageCode.startsWith(QLatin1String("zh"), Qt::CaseInsensitive)) {
    const bool traditional = languageCode.contains(QLatin1String("Hant"), Qt::CaseInsensitive) ||
                             languageCode.contains(QLatin1String("TW"), Qt::CaseInsensitive) ||
                             languageCode.contains(QLatin1String("HK"), Qt::CaseInsensitive) ||
                             languageCode.contains(QLatin1String("MO"), Qt::CaseInsensitive);
    language = traditional ? QStringLiteral("zh-Hant") : QStringLiteral("zh-Hans");
  }
  return configurationText(ConfigurationText::DatabaseTooNew, language);
}

sql::Database ConfigurationDatabase::openAt(const QString& directory) {
  if (!QDir().mkpath(directory)) {
    throw AppDirectoryError(
        ("Could not create the configuration directory " + directory).toStdString());
  }
  sql::Database db = sql::Database::open(QDir(directory).filePath(QString::fromLatin1(kFileName)));
  try {
    initialize(db);
  } catch (...) {
    // The caller gets no handle when set-up fails, so the connection is closed here before the
    // error goes on.
    db.close();
    throw;
  }
  return db;
}

QCoro::Task<sql::Database> ConfigurationDatabase::open() {
  const QString directory = co_await appSupportDirectory();
  // Captures the directory by value, since the job runs on another thread. The finished connection
  // is handed back from there.
  auto job = [directory]() { return openAt(directory); };
  auto pending = runOnPool(std::move(job));
  co_return co_await std::move(pending);
}

void ConfigurationDatabase::initialize(sql::Database& db) {
  if (db.inTransaction()) {
    // A caller's own transaction covers the work; the connection settings were applied by the
    // set-up that ran when the connection was opened.
    migrate(db);
    return;
  }
  db.applyStandardPragmas(5000);
  // Refuses a newer file before any schema work and without waiting for the write lock; migrate
  // repeats the check once it holds the lock.
  refuseNewer(db.userVersion());
  // Nothing to do on a file that is already current: keeps repeated set-ups from taking the
  // write lock.
  if (db.userVersion() == kSchemaVersion &&
      db.tableExists(QStringLiteral("plugin_instance_configs")) &&
      db.tableExists(QStringLiteral("settings")) &&
      db.tableExists(QStringLiteral("external_services")) &&
      db.tableExists(QStringLiteral("file_sources")) && hasOwnerColumn(db)) {
    return;
  }
  // An immediate transaction takes the write lock at its start. If two windows start together, the
  // second waits, then finds the tables and version in place and changes nothing.
  db.immediateTransaction([&db]() { migrate(db); });
}

Json ConfigurationDatabase::readSetting(sql::Database& db, const QString& ns, const QString& key) {
  const auto text = db.queryText(
      "SELECT value_json FROM settings WHERE namespace = ? AND scope = ? AND owner_id = ? AND key "
      "= ?",
      ns, kDevice, kLocal, key);
  // A missing row and a stored JSON null look the same to the caller.
  if (!text) return nullptr;
  return parseJson(*text);
}

void ConfigurationDatabase::writeSetting(sql::Database& db, const QString& ns, const QString& key,
                                         const Json& value) {
  // One statement covers insert and update, so no other connection can slip in between. The
  // revision counts writes, not changes: saving the same value twice gives 1, then 2.
  db.execute(
      "INSERT INTO settings (namespace, scope, owner_id, key, value_json, revision) VALUES (?, ?, "
      "?, ?, ?, 1) "
      "ON CONFLICT (namespace, scope, owner_id, key) DO UPDATE SET value_json = "
      "excluded.value_json, "
      "revision = settings.revision + 1",
      ns, kDevice, kLocal, key, dumpJson(value));
}

bool ConfigurationDatabase::isCompleteSession(const Json& session) {
  if (!session.is_object()) return false;
  auto isString = [&session](const char* key) {
    auto it = session.find(key);
    return it != session.end() && it->is_string();
  };
  return isString("refreshDigest") || (isString("accessToken") && isString("refreshToken"));
}

std::optional<QString> ConfigurationDatabase::dataAccount(sql::Database& db) {
  for (const char* ns : {"sync_space", "relay_account"}) {
    const Json session = readLenient(db, QString::fromLatin1(ns), QStringLiteral("session"));
    if (!isCompleteSession(session)) continue;
    // A complete session without a usable userId does not end the search; the next namespace is
    // tried.
    if (auto userId = jsonString(session, "userId")) return userId;
  }
  return std::nullopt;
}

QString ConfigurationDatabase::dataOwner(sql::Database& db) {
  return dataAccount(db).value_or(QString::fromLatin1(kLocal));
}

QString ConfigurationDatabase::progressPartition(const QString& owner, const QString& group) {
  if (group == QLatin1String("default")) return owner;
  return owner + QStringLiteral(":watch:") + group;
}

QString ConfigurationDatabase::progressOwner(sql::Database& db) {
  const QString owner = dataOwner(db);
  QString group = QStringLiteral("default");
  // The set-up here does not create account_sync, so it may be absent, and querying it would then
  // fail. A missing table, row or member leaves the group at "default", which yields the owner
  // alone. For owner "u1" and {"watch_group_id":"g7"} the result is "u1:watch:g7".
  if (db.tableExists(QStringLiteral("account_sync"))) {
    const auto data = db.queryText(
        "SELECT data FROM account_sync WHERE account = ? AND kind = 'meta' AND id = 'device'",
        owner);
    if (data) {
      const auto decoded = tryParseJson(data->toUtf8());
      if (decoded) {
        if (auto watchGroup = jsonString(*decoded, "watch_group_id")) group = *watchGroup;
      }
    }
  }
  return progressPartition(owner, group);
}

std::optional<QString> ConfigurationDatabase::remoteSpaceId(sql::Database& db) {
  const Json spaceSession =
      readLenient(db, QStringLiteral("sync_space"), QStringLiteral("session"));
  // A complete sync-space session settles the answer by itself, even when that is nullopt. With
  // spaceId "space_1" it gives that id; with no spaceId the userId is tried, and "u1" fails the
  // prefix test without a look at the relay account.
  if (isCompleteSession(spaceSession)) {
    const Json fallback = memberOr(spaceSession, "userId", nullptr);
    return spaceIdIn(memberOr(spaceSession, "spaceId", fallback));
  }
  const Json identity =
      readLenient(db, QStringLiteral("remote_access"), QStringLiteral("identity"));
  // The stored identity "space" rules out the relay account as a source, so its session is not
  // read.
  if (identity.is_string() && identity.get<std::string>() == "space") return std::nullopt;
  const Json relaySession =
      readLenient(db, QStringLiteral("relay_account"), QStringLiteral("session"));
  if (!isCompleteSession(relaySession)) return std::nullopt;
  Json candidate = memberOr(relaySession, "syncSpaceId", nullptr);
  // Falls back to the id recorded for this user under sync_space_migrations, but just for an
  // absent or null syncSpaceId. A member of the wrong form is not replaced and ends as nullopt in
  // spaceIdIn.
  if (candidate.is_null()) {
    const QString userId = jsonString(relaySession, "userId").value_or(QString());
    candidate = readLenient(db, QStringLiteral("sync_space_migrations"), userId);
  }
  return spaceIdIn(candidate);
}

}  // namespace cdl
