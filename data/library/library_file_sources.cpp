/*
 * Lists the file sources of the configuration database together with their scan state from the
 * library database, and removes a source's files and media from the library. The two databases are
 * joined in code, by file source id. Both removal calls gather resources and media in temporary
 * tables inside a transaction, then run the same deletion steps over those tables.
 * deleteFileSourceBatch removes a limited number of resources per call, while deleteFileSourceData
 * removes the rest together with the scan records and state. The configuration row is deleted
 * separately.
 */
#include "data/library/library_file_sources.h"

#include <QHash>

#include "core/util/logging.h"
#include "data/library/library_database.h"
#include "data/library/library_repository.h"
#include "data/library/library_scan_store.h"

namespace cdl {

namespace {

// A missing key and a null both give no value; any other value that is not text makes get throw.
std::optional<QString> optionalText(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

Json optionalJson(const std::optional<QString>& text) {
  return text ? Json(text->toStdString()) : Json();
}

struct StateRow {
  QString status;
  std::optional<QString> error;
};

// Reads the columns by position, so each SELECT passed in must yield id, source_id, root, name and
// enabled in this order. A source without a state row counts as waiting, with a null error.
Json mapForm(sql::Statement& row, const QHash<QString, StateRow>& states) {
  const QString id = row.textAt(0);
  const auto state = states.constFind(id);
  Json map = Json::object();
  map["id"] = id.toStdString();
  map["source"] = row.stringAt(1);
  map["root"] = optionalJson(row.optTextAt(2));
  map["name"] = optionalJson(row.optTextAt(3));
  map["enabled"] = row.int64At(4);
  map["status"] = (state == states.constEnd() ? scan_status::waiting : state->status).toStdString();
  map["error"] = state == states.constEnd() ? Json() : optionalJson(state->error);
  return map;
}

// Without an id all states are read in one query, which spares the listing a query per source. An
// id without a state gives an empty hash.
QHash<QString, StateRow> readStates(sql::Database& library, const std::optional<QString>& only) {
  QHash<QString, StateRow> states;
  auto statement = library.prepare(
      only ? "SELECT file_source_id,status,error FROM file_source_state WHERE file_source_id=?"
           : "SELECT file_source_id,status,error FROM file_source_state");
  if (only) statement.bindAll(*only);
  while (statement.step())
    states.insert(statement.textAt(0), {statement.textAt(1), statement.optTextAt(2)});
  return states;
}

// Temporary tables belong to the connection and may be left from an earlier run, so they are
// created only when missing and then emptied.
constexpr const char* kCreateRemovalTables =
    "CREATE TEMP TABLE IF NOT EXISTS removed_resources(id TEXT PRIMARY KEY);"
    "CREATE TEMP TABLE IF NOT EXISTS removed_media(id TEXT PRIMARY KEY);"
    "DELETE FROM removed_resources; DELETE FROM removed_media;";
constexpr const char* kDropRemovalTables =
    "DROP TABLE IF EXISTS temp.removed_resources; DROP TABLE IF EXISTS temp.removed_media;";

// Runs inside catch blocks that rethrow, so a failed drop is only logged; letting it escape would
// replace the error that caused the removal to fail.
void dropRemovalTables(sql::Database& library) {
  try {
    library.exec(kDropRemovalTables);
  } catch (const std::exception&) {
    CDL_DEBUG("library") << "Removal tables not dropped:" << currentExceptionText();
  }
}

// What hangs on removed resources: progress, choices, identities, locators, evidence; the local
// account's progress and choices (other accounts keep theirs); the resources; orphaned media.
void deleteRemovedResources(sql::Database& library);
void deleteMediaWithoutFiles(sql::Database& library);

void deleteRemovedResources(sql::Database& library) {
  for (const char* table :
       {"progress", "subtitle_choices", "local_identity", "resource_locators", "evidence"}) {
    library.exec(std::string("DELETE FROM ") + table +
                 " WHERE resource_id IN (SELECT id FROM removed_resources)");
  }
  for (const char* table : {"account_progress", "account_subtitle_choices"}) {
    library.exec(std::string("DELETE FROM ") + table +
                 " WHERE account_id='local' AND resource_id IN (SELECT id FROM removed_resources)");
  }
  library.exec("DELETE FROM resources WHERE id IN (SELECT id FROM removed_resources)");
  // Comes after the resources are gone, because a media that still has a resource row is kept.
  deleteMediaWithoutFiles(library);
}

// Expects the candidates in removed_media and first strikes out those that another file or
// observation still holds. The rest are deleted, followed by the parents this leaves empty.
void deleteMediaWithoutFiles(sql::Database& library) {
  library.exec(
      "DELETE FROM removed_media WHERE EXISTS (SELECT 1 FROM resources r WHERE "
      "r.media_id=removed_media.id) "
      "OR EXISTS (SELECT 1 FROM media_evidence e WHERE e.media_id=removed_media.id)");
  static const char* const kMediaTables[] = {
      "memberships",         "ignored",        "media_evidence",        "source_media",
      "metadata_containers", "metadata_queue", "metadata_observations", "metadata_overrides",
      "metadata_projection", "metadata_jobs",  "metadata_history",      "artwork_selections",
      "metadata_state"};
  // Each pass climbs one level of metadata_relations. If the last episode of a series goes, pass
  // one deletes the episode, pass two its season and pass three the series. An empty candidate
  // list ends the loop early.
  for (int pass = 0; pass < 3; ++pass) {
    if (library.queryInt("SELECT COUNT(*) FROM removed_media").value_or(0) == 0) break;
    // The parents must be noted before the relations are deleted, as nothing else here links a
    // removed child to them.
    library.exec(
        "CREATE TEMP TABLE IF NOT EXISTS removed_parents(id TEXT PRIMARY KEY); DELETE FROM "
        "removed_parents;"
        "INSERT OR IGNORE INTO removed_parents SELECT DISTINCT parent_id FROM metadata_relations "
        "WHERE child_id IN (SELECT id FROM removed_media);"
        "DELETE FROM metadata_relations WHERE child_id IN (SELECT id FROM removed_media) "
        "OR parent_id IN (SELECT id FROM removed_media);");
    for (const char* table : kMediaTables) {
      // metadata_containers is keyed by scope; its media column is media_id as in the others.
      library.exec(std::string("DELETE FROM ") + table +
                   " WHERE media_id IN (SELECT id FROM removed_media)");
    }
    // The emptied removed_media is refilled with the candidates of the next pass: parents that
    // still exist and have no remaining child, resource, media evidence or source_media row. A
    // season with one episode left therefore stays.
    library.exec(
        "DELETE FROM media WHERE id IN (SELECT id FROM removed_media); DELETE FROM removed_media;"
        "INSERT OR IGNORE INTO removed_media SELECT p.id FROM removed_parents p "
        "WHERE EXISTS (SELECT 1 FROM media m WHERE m.id=p.id) "
        "AND NOT EXISTS (SELECT 1 FROM metadata_relations x WHERE x.parent_id=p.id) "
        "AND NOT EXISTS (SELECT 1 FROM resources r WHERE r.media_id=p.id) "
        "AND NOT EXISTS (SELECT 1 FROM media_evidence e WHERE e.media_id=p.id) "
        "AND NOT EXISTS (SELECT 1 FROM source_media s WHERE s.media_id=p.id);"
        "DROP TABLE IF EXISTS temp.removed_parents;");
  }
}

}  // namespace

// The keys id, source and enabled must be present, or at throws; name, root, status and error may
// be missing or null.
FileSource FileSource::fromRow(const Json& row) {
  FileSource source;
  source.id = QString::fromStdString(row.at("id").get<std::string>());
  source.source = QString::fromStdString(row.at("source").get<std::string>());
  const Json& enabled = row.at("enabled");
  // Only the integer 1 means enabled, which is the form mapForm passes on from the database; a
  // JSON true would read as disabled.
  source.enabled = enabled.is_number_integer() && enabled.get<qint64>() == 1;
  source.name = optionalText(row, "name");
  source.root = optionalText(row, "root");
  source.status = optionalText(row, "status").value_or(scan_status::waiting);
  source.error = optionalText(row, "error");
  return source;
}

namespace LibraryFileSourceStore {

// Leaves out sources whose connection has a plugin configuration owned by another account. A
// connection without such a configuration passes the query.
QList<Json> fileSources(LibraryRepository& repository) {
  const QHash<QString, StateRow> states = readStates(repository.library(), std::nullopt);
  const QString owner = repository.activeAccount();
  // The closing colon keeps accounts with a common beginning apart: for account a1, "sync:a1:x" is
  // listed and "sync:a12:x" is not. Ids without the sync prefix are not tested.
  const QString ownPrefix = QStringLiteral("sync:") + owner + QLatin1Char(':');
  auto statement = repository.configuration().prepare(
      "SELECT f.id,f.source_id,f.root,f.name,f.enabled FROM file_sources f WHERE NOT EXISTS "
      "(SELECT 1 FROM plugin_instance_configs p WHERE p.instance_id=f.source_id AND p.owner<>?) "
      "ORDER BY f.created,f.id");
  statement.bindAll(owner);
  QList<Json> rows;
  while (statement.step()) {
    const QString id = statement.textAt(0);
    if (id.startsWith(QLatin1String("sync:")) && !id.startsWith(ownPrefix)) continue;
    rows.append(mapForm(statement, states));
  }
  return rows;
}

// Finds a source by id alone, without the account filter of fileSources.
std::optional<Json> fileSource(LibraryRepository& repository, const QString& id) {
  auto statement = repository.configuration().prepare(
      "SELECT id,source_id,root,name,enabled FROM file_sources WHERE id=?");
  statement.bindAll(id);
  if (!statement.step()) return std::nullopt;
  return mapForm(statement, readStates(repository.library(), id));
}

// The enabled column is not set here and takes its default from the schema. The created value
// decides the place in the listing, with the id breaking ties.
void insertFileSource(sql::Database& configuration, const QString& id, const QString& connectionId,
                      const std::optional<QString>& root, const std::optional<QString>& name,
                      qint64 createdUs) {
  configuration.execute(
      "INSERT INTO file_sources(id,source_id,root,name,created) VALUES (?,?,?,?,?)", id,
      connectionId, root, name, static_cast<long long>(createdUs));
}

void setFileSourceEnabled(sql::Database& configuration, const QString& id, bool enabled) {
  configuration.execute("UPDATE file_sources SET enabled=? WHERE id=?", enabled ? 1 : 0, id);
}

void renameFileSource(sql::Database& configuration, const QString& id, const QString& name) {
  configuration.execute("UPDATE file_sources SET name=? WHERE id=?", name, id);
}

// Removes the configuration row only; what the library holds for the source goes through
// deleteFileSourceData.
void deleteFileSource(sql::Database& configuration, const QString& id) {
  configuration.execute("DELETE FROM file_sources WHERE id=?", id);
}

bool fileSourceExists(sql::Database& configuration, const QString& id) {
  return configuration.queryInt("SELECT 1 FROM file_sources WHERE id=?", id).has_value();
}

QStringList fileSourceMedia(sql::Database& library, const QString& id) {
  auto statement = library.prepare("SELECT media_id FROM media_evidence WHERE file_source_id=?");
  statement.bindAll(id);
  QStringList ids;
  while (statement.step()) ids << statement.textAt(0);
  return ids;
}

// Counts the media this source has observed, whether or not their files are available now.
qint64 fileSourceImpact(sql::Database& library, const QString& id) {
  return library
      .queryInt("SELECT COUNT(DISTINCT media_id) FROM media_evidence WHERE file_source_id=?", id)
      .value_or(0);
}

// Counts media through their available files: two available files of one media count once, and a
// media whose files here are all unavailable does not count.
qint64 fileSourceMediaCount(sql::Database& library, const QString& id) {
  return library
      .queryInt(
          "SELECT COUNT(DISTINCT r.media_id) FROM evidence e JOIN resources r ON "
          "r.id=e.resource_id "
          "WHERE e.file_source_id=? AND e.available=1",
          id)
      .value_or(0);
}

// Returns true after removing up to kRemovalBatch resources and false when none is left that only
// this source holds, so a caller can repeat it until false. Resources also found by another source
// stay, along with this source's evidence of them.
bool deleteFileSourceBatch(sql::Database& library, const QString& id) {
  return LibraryDatabase::transaction(library, [&]() {
    try {
      library.exec(kCreateRemovalTables);
      library.execute(
          "INSERT INTO removed_resources SELECT e.resource_id FROM evidence e WHERE "
          "e.file_source_id=?1 "
          "AND NOT EXISTS (SELECT 1 FROM evidence o WHERE o.resource_id=e.resource_id AND "
          "o.file_source_id<>?1) "
          "LIMIT ?2",
          id, kRemovalBatch);
      if (library.queryInt("SELECT COUNT(*) FROM removed_resources").value_or(0) == 0) {
        library.exec(kDropRemovalTables);
        return false;
      }
      // Must run while the resources still exist, since their rows name the media.
      library.exec(
          "INSERT OR IGNORE INTO removed_media SELECT DISTINCT media_id FROM resources "
          "WHERE id IN (SELECT id FROM removed_resources)");
      // This source's own observation would otherwise keep the media alive in
      // deleteMediaWithoutFiles. A media with files left for a later batch survives through its
      // resource rows and is gathered again then.
      library.execute(
          "DELETE FROM media_evidence WHERE file_source_id=? AND media_id IN (SELECT id FROM "
          "removed_media)",
          id);
      deleteRemovedResources(library);
      library.exec(kDropRemovalTables);
      return true;
    } catch (...) {
      dropRemovalTables(library);
      throw;
    }
  });
}

void deleteFileSourceData(sql::Database& library, const QString& id) {
  // Read before the transaction deletes media_evidence, because the membership pruning at the end
  // needs the media this source had observed.
  const QStringList observed = fileSourceMedia(library, id);
  LibraryDatabase::transaction(library, [&]() {
    try {
      library.exec(kCreateRemovalTables);
      library.execute(
          "INSERT INTO removed_resources SELECT e.resource_id FROM evidence e WHERE "
          "e.file_source_id=?1 "
          "AND NOT EXISTS (SELECT 1 FROM evidence o WHERE o.resource_id=e.resource_id AND "
          "o.file_source_id<>?1)",
          id);
      // The second half adds media the source observed without being the only holder of a file.
      // Those still held elsewhere are struck out again before anything is deleted.
      library.execute(
          "INSERT OR IGNORE INTO removed_media SELECT media_id FROM resources "
          "WHERE id IN (SELECT id FROM removed_resources) "
          "UNION SELECT media_id FROM media_evidence WHERE file_source_id=?",
          id);
      // The evidence can go only now that removed_resources has been filled from it, and
      // media_evidence has to go before the check for media that are still held. For a resource
      // shared with another source, only this source's evidence row disappears.
      for (const char* table : {"scan_queue", "scan_tasks", "scan_pages", "evidence",
                                "media_evidence", "file_source_state"}) {
        library.execute(std::string("DELETE FROM ") + table + " WHERE file_source_id=?", id);
      }
      deleteRemovedResources(library);
      library.exec(kDropRemovalTables);
    } catch (...) {
      dropRemovalTables(library);
      throw;
    }
    LibraryScanStore::pruneUnobservedMemberships(library, observed);
  });
}

}  // namespace LibraryFileSourceStore

}  // namespace cdl
