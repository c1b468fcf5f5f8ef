/*
 * Keeps appearance settings as JSON strings, either directly in the settings table or by handing
 * each call on to a configuration service. In the table version, owner() resolves the account anew
 * for each read and write, so no owner is cached between calls. Reading turns the JSON back into
 * text; saving does the reverse and upserts the row.
 */
#include "features/settings/appearance_settings_store.h"

#include <stdexcept>

#include "core/util/json.h"
#include "data/configuration/configuration_database.h"
#include "data/sources/config/source_configuration_service.h"

namespace cdl {

SqliteAppearanceStore::SqliteAppearanceStore(sql::Database db, OwnerFn owner)
    : db_(std::move(db)), owner_(std::move(owner)) {}

std::unique_ptr<SqliteAppearanceStore> SqliteAppearanceStore::openAt(const QString& directory,
                                                                     OwnerFn owner) {
  return std::make_unique<SqliteAppearanceStore>(ConfigurationDatabase::openAt(directory),
                                                 std::move(owner));
}

QString SqliteAppearanceStore::owner() {
  return owner_ ? owner_(db_) : ConfigurationDatabase::dataOwner(db_);
}

std::optional<QString> SqliteAppearanceStore::appearance(const QString& key) {
  auto text = db_.queryText(
      "SELECT value_json FROM settings WHERE namespace = 'appearance' AND scope = 'user' "
      "AND owner_id = ? AND key = ?",
      owner(), key);
  if (!text) return std::nullopt;
  const Json value = parseJson(*text);
  if (!value.is_string()) throw std::runtime_error("appearance setting is not a JSON string");
  return fromStd(value.get<std::string>());
}

void SqliteAppearanceStore::saveAppearance(const QString& key, const QString& value) {
  // Encoding comes before the transaction, so a failure here leaves the database untouched. The
  // text dark is stored with its JSON quotes, the form that appearance() insists on.
  const QString encoded = dumpJson(Json(toStd(value)));
  db_.immediateTransaction([&] {
    // In the update, settings.revision is the number already in the row: a first save stores 1,
    // the next makes it 2, then 3.
    db_.execute(
        "INSERT INTO settings (namespace, scope, owner_id, key, value_json, revision) "
        "VALUES ('appearance', 'user', ?, ?, ?, 1) "
        "ON CONFLICT (namespace, scope, owner_id, key) DO UPDATE SET "
        "value_json = excluded.value_json, revision = settings.revision + 1",
        owner(), key, encoded);
  });
}

ConfigurationServiceAppearanceStore::ConfigurationServiceAppearanceStore(
    std::unique_ptr<SourceConfigurationService> service)
    : service_(std::move(service)) {}

ConfigurationServiceAppearanceStore::~ConfigurationServiceAppearanceStore() {
  // Only the destructor allows for a null service; the two methods below call through it
  // unchecked, so the constructor must be given one.
  if (service_) service_->close();
}

std::optional<QString> ConfigurationServiceAppearanceStore::appearance(const QString& key) {
  return service_->appearance(key);
}

void ConfigurationServiceAppearanceStore::saveAppearance(const QString& key, const QString& value) {
  service_->saveAppearance(key, value);
}

}  // namespace cdl
