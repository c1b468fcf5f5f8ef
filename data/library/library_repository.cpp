/*
 * Holds the library and configuration connections and works out which file sources count for the
 * current account. Stored sources are filtered by owner and remote space and cached until the
 * configuration database changes; the followed manager's check is applied on top at each call. The
 * resulting ids and the sharing rules travel as one JSON argument into the visibility tables that
 * listings put in front of their queries. Closing stops the helpers first and the connections
 * last.
 */
#include "data/library/library_repository.h"

#include <QDateTime>
#include <algorithm>

#include "core/util/ids.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_query_worker.h"
#include "data/library/library_write_worker.h"
#include "data/metadata/metadata_queue.h"

namespace cdl {

LibraryRepository::LibraryRepository(sql::Database library, sql::Database configuration,
                                     std::function<void()> changeCallback)
    : library_(std::move(library)),
      configuration_(std::move(configuration)),
      changeCallback_(std::move(changeCallback)) {}

std::unique_ptr<LibraryRepository> LibraryRepository::reader(sql::Database library,
                                                             sql::Database configuration) {
  return std::make_unique<LibraryRepository>(std::move(library), std::move(configuration), nullptr);
}

LibraryRepository::~LibraryRepository() { close(); }

// Built on first use. It is given the address of configuration_, so it depends on this repository
// staying in place.
MetadataRepository& LibraryRepository::metadata() {
  if (!metadata_) {
    metadata_ = std::make_unique<MetadataRepository>(library_, &configuration_, changeCallback_);
  }
  return *metadata_;
}

int64_t LibraryRepository::dataVersion() { return library_.dataVersion(); }

QString LibraryRepository::fileOf(sql::Database& db) {
  if (!db.isOpen()) return {};
  // The connection's own record of its file: asking SQLite through a statement would read the
  // whole schema first.
  const char* file = sqlite3_db_filename(db.handle(), "main");
  // SQLite gives null or an empty name for an in-memory or temporary database; both become an
  // empty string here.
  return file ? QString::fromUtf8(file) : QString();
}

QString LibraryRepository::databasePath() { return fileOf(library_); }

// The query thread opens its own connections by path, so both databases must have a file; one in
// memory rules it out.
bool LibraryRepository::backgroundQueries() {
  return !fileOf(library_).isEmpty() && !fileOf(configuration_).isEmpty();
}

int LibraryRepository::prioritizeMetadata(const QStringList& mediaIds) {
  return MetadataQueue(library_).boost(mediaIds);
}

QString LibraryRepository::activeAccount() {
  return ConfigurationDatabase::dataOwner(configuration_);
}

VisibilityPredicate LibraryRepository::sourceVisibility() {
  return SourceVisibility::predicate(configuration_, activeAccount());
}

QStringList LibraryRepository::enabledFileSourceIds() {
  // A list set from outside is returned as it is, without the account or manager checks below.
  if (enabledFileSources_) return *enabledFileSources_;
  QStringList ids;
  for (const EnabledSource& source : storedEnabledSources())
    if (sourceVisible(source.connection)) ids << source.id;
  return ids;
}

const QList<LibraryRepository::EnabledSource>& LibraryRepository::storedEnabledSources() {
  // Any commit of another connection moves data_version; this connection's own writes move its
  // change count. Either one reads the rows again.
  const void* handle = configuration_.handle();
  // Both counters are read before the rows. A commit that lands in between leaves the older
  // version in the cache, so the next call reads again.
  const int64_t version = configuration_.dataVersion();
  const int64_t changes = configuration_.totalChanges();
  if (enabledCache_ && enabledCache_->handle == handle && enabledCache_->dataVersion == version &&
      enabledCache_->changes == changes)
    return enabledCache_->sources;
  const QString owner = activeAccount();
  const QString ownPrefix = QStringLiteral("sync:") + owner + QLatin1Char(':');
  auto statement = configuration_.prepare(
      "SELECT f.id,f.source_id FROM file_sources f WHERE f.enabled=1 AND NOT EXISTS "
      "(SELECT 1 FROM plugin_instance_configs p WHERE p.instance_id=f.source_id AND "
      "p.enabled_desired=0)");
  QList<std::pair<QString, QString>> rows;
  while (statement.step()) rows.append({statement.textAt(0), statement.textAt(1)});
  // Ends this read before the loop runs further statements on the same connection.
  statement = sql::Statement();
  QList<EnabledSource> sources;
  for (const auto& [id, source] : rows) {
    if (!connectionStoredForAccount(source, owner)) continue;
    // The closing colon in the prefix matters: for owner "u1", "sync:u1:x" stays while
    // "sync:u10:x" is dropped. Ids without "sync:" are not tested here.
    if (id.startsWith(QLatin1String("sync:")) && !id.startsWith(ownPrefix)) continue;
    sources.append({id, source});
  }
  enabledCache_ = EnabledSourceCache{handle, version, changes, std::move(sources)};
  return enabledCache_->sources;
}

bool LibraryRepository::connectionVisibleToAccount(const QString& instanceId) {
  if (visible_ && !visible_(instanceId)) return false;
  return connectionStoredForAccount(instanceId, activeAccount());
}

bool LibraryRepository::connectionStoredForAccount(const QString& instanceId,
                                                   const QString& owner) {
  auto statement = configuration_.prepare(
      "SELECT config_json,owner FROM plugin_instance_configs WHERE instance_id=?");
  statement.bindAll(instanceId);
  // A source without a stored configuration counts for every account.
  if (!statement.step()) return true;
  const QString configText = statement.textAt(0);
  const QString stored = statement.textAt(1);
  statement = sql::Statement();
  if (stored != owner) return false;
  const auto config = tryParseJson(configText.toUtf8());
  // Unreadable configuration hides the source, whereas a readable one without a remote account is
  // shown to its owner.
  if (!config || !config->is_object()) return false;
  auto remote = config->find("remote");
  if (remote == config->end() || !remote->is_object()) return true;
  auto account = remote->find("accountId");
  if (account == remote->end() || account->is_null()) return true;
  // A source bound to a remote account needs a known space with the same id; with no space, or an
  // accountId that is not a string, it stays hidden.
  const auto space = ConfigurationDatabase::remoteSpaceId(configuration_);
  return space && account->is_string() &&
         *space == QString::fromStdString(account->get<std::string>());
}

QString LibraryRepository::enabledSourcesCteText() {
  return QStringLiteral(
             "visibility_args(doc) AS (SELECT ?), "
             "enabled_sources(id) AS (SELECT value FROM visibility_args, "
             "json_each(visibility_args.doc,'$.enabled')), "
             "excluded_resources(id) AS (SELECT r.id FROM resources r WHERE NOT (%1))")
      .arg(SourceVisibility::expression(
          QStringLiteral("(SELECT json_extract(doc,'$.rules') FROM visibility_args)")));
}

LibraryRepository::VisibilityCte LibraryRepository::enabledSourcesCte() {
  Json doc = Json::object();
  Json enabled = Json::array();
  for (const QString& id : enabledFileSourceIds()) enabled.push_back(id.toStdString());
  doc["enabled"] = std::move(enabled);
  doc["rules"] = SourceVisibility::rules(configuration_, activeAccount());
  // The text holds no account data, so one copy serves all calls; whatever varies is in the
  // argument, for example {"enabled":["done"],"rules":...}.
  static const QString text = enabledSourcesCteText();
  return VisibilityCte{text, QString::fromStdString(doc.dump())};
}

QString LibraryRepository::newBatchId() { return newRowId(); }

void LibraryRepository::closeQueries() {
  if (queryWorker_) {
    // Closed explicitly because the pointer is shared: a pending task may still hold the worker,
    // and dropping this reference alone would not stop it.
    queryWorker_->close();
    queryWorker_.reset();
  }
  if (queries_) {
    queries_->close();
    queries_.reset();
  }
}

void LibraryRepository::close() {
  if (closed_) return;
  // Set first, so that a second call, such as the destructor's after an explicit close, returns at
  // once.
  closed_ = true;
  *alive_ = false;
  enabledCache_.reset();
  closeQueries();
  if (executor_) {
    executor_->close();
    executor_.reset();
  }
  library_.close();
  configuration_.close();
}

}  // namespace cdl
