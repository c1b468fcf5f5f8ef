/*
 * Connects the analytics settings to the configuration database: opening wraps a database handle
 * for the directory, and reads and writes pass through it.
 */
#include "data/analytics/analytics_settings.h"

#include "data/configuration/configuration_database.h"

namespace cdl {

std::unique_ptr<SqliteAnalyticsSettings> SqliteAnalyticsSettings::openAt(const QString& directory) {
  return std::make_unique<SqliteAnalyticsSettings>(ConfigurationDatabase::openAt(directory));
}

std::optional<Json> SqliteAnalyticsSettings::readSetting(const QString& ns, const QString& key) {
  Json value = ConfigurationDatabase::readSetting(db_, ns, key);
  // Null becomes an empty optional, so callers have one case for no value.
  if (value.is_null()) return std::nullopt;
  return value;
}

void SqliteAnalyticsSettings::writeSetting(const QString& ns, const QString& key,
                                           const Json& value) {
  ConfigurationDatabase::writeSetting(db_, ns, key, value);
}

}  // namespace cdl
