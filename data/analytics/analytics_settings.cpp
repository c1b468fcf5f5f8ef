#include "data/analytics/analytics_settings.h"

namespace cdl {

std::unique_ptr<SqliteAnalyticsSettings> SqliteAnalyticsSettings::openAt(const QString& path) {
  auto db = sql::Database::open(path);
  db.applyStandardPragmas();
  db.exec(
      "CREATE TABLE IF NOT EXISTS settings (namespace TEXT NOT NULL, scope TEXT NOT NULL, "
      "owner_id TEXT NOT NULL, key TEXT NOT NULL, value_json TEXT NOT NULL, "
      "revision INTEGER NOT NULL, PRIMARY KEY (namespace, scope, owner_id, key))");
  return std::make_unique<SqliteAnalyticsSettings>(std::move(db));
}

std::optional<Json> SqliteAnalyticsSettings::readSetting(const QString& ns, const QString& key) {
  auto text = db_.queryText(
      "SELECT value_json FROM settings WHERE namespace = ? AND scope = 'device' "
      "AND owner_id = 'local' AND key = ?",
      ns, key);
  if (!text) return std::nullopt;
  return parseJson(*text);
}

void SqliteAnalyticsSettings::writeSetting(const QString& ns, const QString& key, const Json& value) {
  db_.execute(
      "INSERT INTO settings (namespace, scope, owner_id, key, value_json, revision) "
      "VALUES (?, 'device', 'local', ?, ?, 1) "
      "ON CONFLICT (namespace, scope, owner_id, key) DO UPDATE SET "
      "value_json = excluded.value_json, revision = settings.revision + 1",
      ns, key, dumpJson(value));
}

}  // namespace cdl
