#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "data/storage/sqlite_database.h"

namespace cdl {

// The user-scoped "appearance" rows of the settings table, for the data owner of the moment.
// Reads and writes are single statements; a write raises the row's revision by one.
class AppearanceSettingsStore {
 public:
  virtual ~AppearanceSettingsStore() = default;
  // The stored text, or none when there is no row. Throws when the database fails or the stored
  // value is not a JSON string.
  virtual std::optional<QString> appearance(const QString& key) = 0;
  // Inserts the row with revision 1, or replaces its value and adds 1 to its revision, in one
  // transaction. Throws on failure.
  virtual void saveAppearance(const QString& key, const QString& value) = 0;
};

using AppearanceStoreOpener = std::function<std::unique_ptr<AppearanceSettingsStore>()>;

// The store over one connection to the configuration database. The owner is asked inside each
// write's transaction so that a sign-in between writes is honoured.
class SqliteAppearanceStore : public AppearanceSettingsStore {
 public:
  using OwnerFn = std::function<QString(sql::Database&)>;
  // The owner defaults to the configuration database's data owner (the signed-in account, or
  // "local").
  explicit SqliteAppearanceStore(sql::Database db, OwnerFn owner = {});
  // Opens and initialises the configuration database in a directory.
  static std::unique_ptr<SqliteAppearanceStore> openAt(const QString& directory,
                                                       OwnerFn owner = {});

  std::optional<QString> appearance(const QString& key) override;
  void saveAppearance(const QString& key, const QString& value) override;

 private:
  QString owner();
  sql::Database db_;
  OwnerFn owner_;
};

class SourceConfigurationService;

// The store through the window's own configuration service (its appearance rows), which the
// controller opened and therefore closes.
class ConfigurationServiceAppearanceStore : public AppearanceSettingsStore {
 public:
  explicit ConfigurationServiceAppearanceStore(std::unique_ptr<SourceConfigurationService> service);
  ~ConfigurationServiceAppearanceStore() override;
  std::optional<QString> appearance(const QString& key) override;
  void saveAppearance(const QString& key, const QString& value) override;

 private:
  std::unique_ptr<SourceConfigurationService> service_;
};

}  // namespace cdl
