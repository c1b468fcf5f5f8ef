#pragma once

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

#include <QCoroTask>
#include <QString>
#include <optional>
#include <stdexcept>

namespace cdl {

// The configuration file cannot be used by this build (it was written by a newer one).
class ConfigurationStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal text in English ("en", the default), Simplified ("zh-Hans") or Traditional
// ("zh-Hant") Chinese.
QString configurationNewerVersionMessage(const QString& languageCode = QStringLiteral("en"));

// "configuration.sqlite3" in the support directory of the active server environment: source
// instance configurations, the shared settings table and a few registries. Several owners
// (and several windows) open their own connections to it; every one runs initialize, which is
// idempotent.
struct ConfigurationDatabase {
  static constexpr const char* kFileName = "configuration.sqlite3";
  static constexpr int kSchemaVersion = 5;

  // Creates the support directory when missing, opens the file there and initialises it (off
  // the calling thread); a connection whose set-up failed is closed and the error passed on.
  static QCoro::Task<sql::Database> open();
  // The same in a given directory, synchronously (workers that were handed the directory).
  static sql::Database openAt(const QString& directory);

  // Connection settings, the version gate, legacy clean-up, tables and the owner column.
  // Throws ConfigurationStateError for a file of a newer version, leaving it untouched.
  static void initialize(sql::Database& db);

  // The device setting (namespace, "device", "local", key): its decoded value, or null when
  // there is no row. A value that is not valid JSON throws the decoder's error.
  static Json readSetting(sql::Database& db, const QString& ns, const QString& key);
  // Inserts the setting with revision 1 or replaces its value and raises the revision.
  static void writeSetting(sql::Database& db, const QString& ns, const QString& key,
                           const Json& value);

  // The id of the signed-in data account (sync-space session first, then the e-mail account
  // session), or nullopt.
  static std::optional<QString> dataAccount(sql::Database& db);
  // dataAccount, or "local".
  static QString dataOwner(sql::Database& db);
  // The owner alone for the group "default", else owner + ":watch:" + group.
  static QString progressPartition(const QString& owner, const QString& group);
  // progressPartition of the data owner and this device's watch group.
  static QString progressOwner(sql::Database& db);
  // The sync space that remote access works in (an id beginning "space_"), or nullopt.
  static std::optional<QString> remoteSpaceId(sql::Database& db);

  // A stored platform session counts when it is an object with a string "refreshDigest", or
  // with both a string "accessToken" and a string "refreshToken" (the older plain form).
  static bool isCompleteSession(const Json& session);
};

}  // namespace cdl
