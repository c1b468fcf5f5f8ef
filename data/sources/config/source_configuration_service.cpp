/*
 * Keeps source instances and a few settings documents as rows of a SQLite database and turns them
 * back into checked objects. Part of each instance is stored twice, in its JSON and in separate
 * columns, and load() accepts a row only when both agree. save(), remove() and writeDocument()
 * compare the caller's expected revision with the stored one inside the transaction that writes,
 * so a caller has to pass the revision it last saw. Disabling or removing an instance also takes
 * it out of the bindings document in that same transaction. A write touches the in-memory owners
 * only after its commit; load() rebuilds them.
 */
#include "data/sources/config/source_configuration_service.h"

#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_database.h"
#include "data/configuration/configuration_texts.h"
#include "data/sources/config/source_schemas.h"

#include <algorithm>

namespace cdl {

namespace {

const QString kDeviceScope = QStringLiteral("device");
const QString kLocalAccount = QStringLiteral("local");

struct SettingRow {
  QString valueJson;
  qint64 revision = 0;
};

// The four columns together are the conflict key of upsert(), so at most one row can match and a
// single step is enough. A missing row gives nullopt, which callers treat as revision 0 or as an
// unset value.
std::optional<SettingRow> readRow(sql::Database& db, const QString& ns, const QString& scope,
                                  const QString& owner, const QString& key) {
  auto statement = db.prepare(
      "SELECT value_json, revision FROM settings WHERE namespace=? AND scope=? AND owner_id=? AND "
      "key=?");
  statement.bindAll(ns, scope, owner, key);
  if (!statement.step()) return std::nullopt;
  return SettingRow{statement.textAt(0), statement.int64At(1)};
}

// Inserts with revision 1, or replaces the value and raises the revision by one.
void upsert(sql::Database& db, const QString& ns, const QString& scope, const QString& owner,
            const QString& key, const QString& valueJson) {
  // No expected revision is checked here, so the last writer wins. The first save of a key stores
  // revision 1, the next one 2, whether or not the value differs.
  db.execute(
      "INSERT INTO settings (namespace, scope, owner_id, key, value_json, revision) VALUES (?, ?, "
      "?, ?, ?, 1) "
      "ON CONFLICT(namespace, scope, owner_id, key) DO UPDATE SET value_json=excluded.value_json, "
      "revision=settings.revision+1",
      ns, scope, owner, key, valueJson);
}

// Stores exactly the revision it is given, so the caller must have read the current one in the
// same transaction. The scope and owner in the SQL have to equal kDeviceScope and kLocalAccount,
// or readRow() would no longer find what is written here.
void replaceRow(sql::Database& db, const QString& ns, const QString& key, const QString& valueJson,
                qint64 revision) {
  db.execute(
      "INSERT OR REPLACE INTO settings (namespace, scope, owner_id, key, value_json, revision) "
      "VALUES (?, 'device', 'local', ?, ?, ?)",
      ns, key, valueJson, revision);
}

[[noreturn]] void raise(ErrorCode code, ConfigurationText text) {
  throw PluginException(code, configurationText(text), false);
}

// Reads leniently: a member or element of the wrong type is skipped instead of failing the whole
// document. For example, defaults of {"movies":"a","music":5} yield only movies -> a. A document
// that is not an object gives empty bindings but keeps its row's revision, which sets it apart
// from an absent one.
SourceBindings parseBindings(const Json& value, qint64 revision) {
  SourceBindings bindings;
  bindings.revision = revision;
  if (!value.is_object()) return bindings;
  if (auto defaults = value.find("defaults"); defaults != value.end() && defaults->is_object())
    for (auto it = defaults->begin(); it != defaults->end(); ++it)
      if (it->is_string())
        bindings.defaults.insert(QString::fromStdString(it.key()),
                                 QString::fromStdString(it->get<std::string>()));
  if (auto search = value.find("searchInstances"); search != value.end() && search->is_array())
    for (const auto& id : *search)
      if (id.is_string()) bindings.searchInstances << QString::fromStdString(id.get<std::string>());
  return bindings;
}

}  // namespace

QCoro::Task<std::unique_ptr<SourceConfigurationService>> SourceConfigurationService::open() {
  std::optional<sql::Database> db;
  bool newer = false;
  // Only the state error is translated; any other exception from opening passes through to the
  // awaiting caller.
  try {
    db = co_await ConfigurationDatabase::open();
  } catch (const ConfigurationStateError&) {
    newer = true;
  }
  // raise() does not return, so db is known to hold a value when it is dereferenced below.
  if (newer) raise(ErrorCode::unsupported, ConfigurationText::DatabaseTooNew);
  co_return std::make_unique<SourceConfigurationService>(std::move(*db));
}

SourceConfigurationService::SourceConfigurationService(sql::Database database)
    : db_(std::move(database)) {
  try {
    ConfigurationDatabase::initialize(db_);
  } catch (const ConfigurationStateError&) {
    // The handle was moved into db_ before this body ran, so it has to be closed here and not by
    // the caller.
    db_.close();
    raise(ErrorCode::unsupported, ConfigurationText::DatabaseTooNew);
  }
}

void SourceConfigurationService::close() { db_.close(); }

QList<SourceConfig> SourceConfigurationService::load() {
  // Both are emptied first, so a repeated load does not pile up old issues or keep owners of
  // deleted rows.
  issues_.clear();
  owners_.clear();
  QList<SourceConfig> configs;
  auto statement = db_.prepare(
      "SELECT instance_id, plugin_id, config_json, config_version, revision, enabled_desired, "
      "secret, owner "
      "FROM plugin_instance_configs ORDER BY rowid");
  while (statement.step()) {
    const QString instanceId = statement.textAt(0);
    // Recorded before the row is checked, so owners() also covers rows that end up isolated.
    owners_.insert(instanceId, statement.textAt(7));
    // The try block spans one row: a failure becomes an issue and the loop goes on with the next
    // row. Errors from step() itself lie outside it and end the load.
    try {
      // The version is tested before the JSON is parsed, because the parsing and validation below
      // apply to format 2 only.
      if (statement.isNull(3) || statement.int64At(3) != 2)
        throw std::runtime_error("config version");
      auto parsed = tryParseJson(statement.textAt(2).toUtf8());
      if (!parsed || !parsed->is_object()) throw std::runtime_error("config json");
      SourceConfig config = SourceConfig::fromJson(*parsed);
      SourceSchemas::validate(config);
      // The columns repeat facts from the JSON, and a row where they differ is isolated because
      // neither side can be preferred. A JSON revision of 1 beside a column value of 5 is
      // rejected, for example.
      if (config.id != instanceId || config.providerId() != statement.textAt(1) ||
          config.revision != statement.int64At(4) || config.enabled != (statement.int64At(5) == 1))
        throw std::runtime_error("columns differ");
      // Taken from the column and not from the JSON, since replaceSecret() changes the column
      // alone. The secret text itself is not put into the configuration.
      config.hasSecret = !statement.isNull(6);
      configs << config;
    } catch (const std::exception&) {
      issues_ << ConfigurationIssue{instanceId, configurationText(ConfigurationText::RowIsolated)};
    }
  }
  return configs;
}

SourceConfig SourceConfigurationService::save(const SourceConfig& config, qint64 expectedRevision,
                                              const std::optional<QString>& secret,
                                              bool clearSecret) {
  // Validation comes before the transaction, so an invalid configuration throws before the
  // database is touched.
  SourceSchemas::validate(config);
  QString owner;
  // An immediate transaction takes SQLite's write lock at its start, so no other connection can
  // change the row between the revision check and the write.
  SourceConfig stored = db_.immediateTransaction([&] {
    auto row = db_.prepare(
        "SELECT revision, config_version, secret, owner FROM plugin_instance_configs WHERE "
        "instance_id=?");
    row.bindAll(config.id);
    bool exists = row.step();
    // Checked ahead of the revision, so a row of another format is refused even when the caller's
    // revision matches.
    if (exists && (row.isNull(1) || row.int64At(1) != 2))
      raise(ErrorCode::unsupported, ConfigurationText::IncompatibleRowVersion);
    // A missing row counts as revision 0. Passing 0 therefore creates an instance and conflicts
    // with an existing row at revision 1 or higher, while passing 1 for an unknown id conflicts
    // too.
    const qint64 current = exists ? row.int64At(0) : 0;
    if (current != expectedRevision) raise(ErrorCode::conflict, ConfigurationText::SaveConflict);
    // A given secret wins even when clearSecret is set. Otherwise the stored one is kept unless
    // clearSecret asks to drop it, and a new row has none.
    const std::optional<QString> storedSecret =
        secret ? secret : (exists && !clearSecret ? row.optTextAt(2) : std::nullopt);
    // An existing row keeps its owner across saves; only a new row takes the current data owner.
    owner = exists ? row.textAt(3) : ConfigurationDatabase::dataOwner(db_);
    // Gives up the SELECT before the same row is replaced, so everything needed from it must be
    // read above this line.
    row = {};

    // The caller's own hasSecret and revision are overridden. The JSON and the columns below are
    // both written from this one object, which keeps them equal for the comparison in load().
    SourceConfig next =
        config.copyWith({.hasSecret = storedSecret.has_value(), .revision = current + 1});
    db_.execute(
        "INSERT OR REPLACE INTO plugin_instance_configs "
        "(instance_id, plugin_id, config_json, config_version, revision, enabled_desired, secret, "
        "owner) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        next.id, next.providerId(), next.toJsonText(), next.configVersion, next.revision,
        next.enabled ? 1 : 0, storedSecret, owner);
    // Runs inside the transaction, so the row and the bindings change together or not at all.
    if (!next.enabled) removeFromBindings(next.id);
    return next;
  });
  // Only once the transaction has committed.
  owners_.insert(stored.id, owner);
  return stored;
}

void SourceConfigurationService::remove(const QString& instanceId, qint64 expectedRevision) {
  bool removed = false;
  db_.immediateTransaction([&] {
    auto revision = db_.queryInt("SELECT revision FROM plugin_instance_configs WHERE instance_id=?",
                                 instanceId);
    // A missing row is not an error, whatever revision was expected; removed stays false and the
    // owners are left alone.
    if (!revision) return;
    if (*revision != expectedRevision)
      raise(ErrorCode::conflict, ConfigurationText::RemoveConflict);
    removeFromBindings(instanceId);
    db_.execute("DELETE FROM plugin_instance_configs WHERE instance_id=?", instanceId);
    removed = true;
  });
  if (removed) owners_.remove(instanceId);
}

std::optional<QString> SourceConfigurationService::readSecret(const QString& instanceId) {
  return db_.queryText("SELECT secret FROM plugin_instance_configs WHERE instance_id=?",
                       instanceId);
}

bool SourceConfigurationService::replaceSecret(const QString& instanceId,
                                               const std::optional<QString>& expected,
                                               const QString& replacement,
                                               qint64 expectedRevision) {
  // SQLite's IS also matches NULL with NULL, so an expected value of nullopt can match an empty
  // column, which = would not. The revision is only compared and not raised, so a revision the
  // caller holds stays valid afterwards.
  return db_.execute(
             "UPDATE plugin_instance_configs SET secret=? WHERE instance_id=? AND secret IS ? AND "
             "revision=?",
             replacement, instanceId, expected, expectedRevision) == 1;
}

SourceBindings SourceConfigurationService::bindings() {
  auto row = readRow(db_, QStringLiteral("sources"), kDeviceScope, kLocalAccount,
                     QStringLiteral("bindings"));
  if (!row) return {};
  return parseBindings(parseJson(row->valueJson), row->revision);
}

// Opens no transaction of its own: it reads, rebuilds and writes the document, so it has to be
// called within the caller's transaction.
void SourceConfigurationService::removeFromBindings(const QString& instanceId) {
  SourceBindings current = bindings();
  bool inDefaults = std::find(current.defaults.cbegin(), current.defaults.cend(), instanceId) !=
                    current.defaults.cend();
  // Returning early leaves the row untouched, so its revision rises only when the instance was
  // really named in it.
  if (!inDefaults && !current.searchInstances.contains(instanceId)) return;
  OrderedJson defaults = OrderedJson::object();
  for (auto it = current.defaults.cbegin(); it != current.defaults.cend(); ++it)
    if (it.value() != instanceId) defaults[it.key().toStdString()] = it.value().toStdString();
  OrderedJson search = OrderedJson::array();
  for (const auto& id : current.searchInstances)
    if (id != instanceId) search.push_back(id.toStdString());
  OrderedJson document = OrderedJson::object();
  document["defaults"] = defaults;
  document["searchInstances"] = search;
  auto stored = readRow(db_, QStringLiteral("sources"), kDeviceScope, kLocalAccount,
                        QStringLiteral("bindings"));
  // The revision goes up by one, so a document at 3 is stored as 4 and holders of the older
  // revision can notice the change.
  replaceRow(db_, QStringLiteral("sources"), QStringLiteral("bindings"), dumpJson(document),
             (stored ? stored->revision : 0) + 1);
}

std::optional<QStringList> SourceConfigurationService::scanExtensions() {
  auto row = readRow(db_, QStringLiteral("sources"), kDeviceScope, kLocalAccount,
                     QStringLiteral("scanExtensions"));
  if (!row) return std::nullopt;
  Json value = parseJson(row->valueJson);
  // A value that is not an array reads as unset. An empty array is different: it yields an empty
  // list, not nullopt.
  if (!value.is_array()) return std::nullopt;
  QStringList out;
  for (const auto& item : value)
    if (item.is_string()) out << QString::fromStdString(item.get<std::string>());
  return out;
}

void SourceConfigurationService::saveScanExtensions(const QStringList& extensions) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : extensions) list.push_back(e.toStdString());
  db_.immediateTransaction([&] {
    upsert(db_, QStringLiteral("sources"), kDeviceScope, kLocalAccount,
           QStringLiteral("scanExtensions"), dumpJson(list));
  });
}

std::optional<qint64> SourceConfigurationService::artworkCacheQuotaMb() {
  auto row = readRow(db_, QStringLiteral("artwork"), kDeviceScope, kLocalAccount,
                     QStringLiteral("cacheQuotaMb"));
  if (!row) return std::nullopt;
  Json value = parseJson(row->valueJson);
  // Only a JSON integer counts: 512 is returned, while 512.5 or "512" reads as unset.
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<qint64>();
}

void SourceConfigurationService::saveArtworkCacheQuotaMb(qint64 megabytes) {
  db_.immediateTransaction([&] {
    upsert(db_, QStringLiteral("artwork"), kDeviceScope, kLocalAccount,
           QStringLiteral("cacheQuotaMb"), dumpJson(Json(megabytes)));
  });
}

QString SourceConfigurationService::appearanceOwner() {
  // Reads and writes of appearance values both take their owner from here, so they address the
  // same row as long as the data account stays the same.
  return ConfigurationDatabase::dataAccount(db_).value_or(kLocalAccount);
}

std::optional<QString> SourceConfigurationService::appearance(const QString& key) {
  auto row =
      readRow(db_, QStringLiteral("appearance"), QStringLiteral("user"), appearanceOwner(), key);
  if (!row) return std::nullopt;
  Json value = parseJson(row->valueJson);
  if (!value.is_string()) return std::nullopt;
  return QString::fromStdString(value.get<std::string>());
}

void SourceConfigurationService::saveAppearance(const QString& key, const QString& value) {
  // The owner is looked up inside the transaction, so it cannot change between the lookup and the
  // write.
  db_.immediateTransaction([&] {
    upsert(db_, QStringLiteral("appearance"), QStringLiteral("user"), appearanceOwner(), key,
           dumpJson(Json(value.toStdString())));
  });
}

StoredDocument SourceConfigurationService::readDocument() {
  auto row = readRow(db_, QStringLiteral("plugins"), kDeviceScope, kLocalAccount,
                     QStringLiteral("policy"));
  // The revision of 0 returned here is what writeDocument() expects for the first write.
  if (!row) return {};
  return StoredDocument{parseJson(row->valueJson), row->revision};
}

qint64 SourceConfigurationService::writeDocument(const OrderedJson& document,
                                                 qint64 expectedRevision) {
  return db_.immediateTransaction([&] {
    auto row = readRow(db_, QStringLiteral("plugins"), kDeviceScope, kLocalAccount,
                       QStringLiteral("policy"));
    // The check and the write share one transaction, so of two writers that both expect revision
    // 1, one stores 2 and the other gets the conflict.
    const qint64 stored = row ? row->revision : 0;
    if (stored != expectedRevision) raise(ErrorCode::conflict, ConfigurationText::SettingsConflict);
    replaceRow(db_, QStringLiteral("plugins"), QStringLiteral("policy"), dumpJson(document),
               stored + 1);
    return stored + 1;
  });
}

}  // namespace cdl
