#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// The device-scoped settings rows (owner "local") that analytics reads and writes.
class AnalyticsSettings {
 public:
  virtual ~AnalyticsSettings() = default;
  // The decoded value, or none when there is no row. Throws on a database or JSON error.
  virtual std::optional<Json> readSetting(const QString& ns, const QString& key) = 0;
  virtual void writeSetting(const QString& ns, const QString& key, const Json& value) = 0;
};

using AnalyticsSettingsOpener = std::function<std::unique_ptr<AnalyticsSettings>()>;

// Over one connection to the configuration database file.
class SqliteAnalyticsSettings : public AnalyticsSettings {
 public:
  explicit SqliteAnalyticsSettings(sql::Database db) : db_(std::move(db)) {}
  // Opens and initialises the configuration database in a directory.
  static std::unique_ptr<SqliteAnalyticsSettings> openAt(const QString& directory);
  std::optional<Json> readSetting(const QString& ns, const QString& key) override;
  void writeSetting(const QString& ns, const QString& key, const Json& value) override;

 private:
  sql::Database db_;
};

}  // namespace cdl
