#include "data/library/library_performance_schema.h"

#include <sqlite3.h>

#include <QStringList>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/logging.h"

namespace cdl {

namespace {

// The display rows of the members that `where` selects (every member when it is empty).
// `driver` replaces "media m" as the first table of the join.
std::string displayProjection(const std::string& where, const char* driver = "media m") {
  std::string sql =
      "INSERT OR REPLACE INTO library_display(media_id,title,added_at,version_group,kind,year,"
      "fields) SELECT m.id,m.title,mb.added_at,"
      "CASE WHEN json_extract(s.association,'$.kind') IN ('movie','episode') THEN "
      "json_extract(s.association,'$.provider')||':'||json_extract(s.association,'$.kind')||':'||"
      "json_extract(s.association,'$.id') ELSE m.id END,"
      "COALESCE(json_extract(p.fields,'$.kind'),"
      "(SELECT sm.kind FROM source_media sm WHERE sm.media_id=m.id LIMIT 1),'video'),"
      "COALESCE(json_extract(p.fields,'$.year'),"
      "(SELECT sm.year FROM source_media sm WHERE sm.media_id=m.id LIMIT 1)),"
      "COALESCE(p.fields,json_object('title',m.title)) "
      "FROM " +
      std::string(driver) +
      " JOIN memberships mb ON mb.media_id=m.id "
      "LEFT JOIN metadata_state s ON s.media_id=m.id "
      "LEFT JOIN metadata_projection p ON p.media_id=m.id";
  if (!where.empty()) sql += " WHERE " + where;
  return sql + ";";
}

const char* const kListingRevision =
    "(SELECT revision FROM library_revision WHERE domain='listing')";

enum class Event { insert, update, remove };

// The per-row triggers stand aside while the scan's batch ingest holds a row in
// library_write_gate; that ingest maintains the derived tables itself, set-based, in the same
// transaction, and removes the row before it commits, so no other connection sees it.
const char* const kUngated = "NOT EXISTS (SELECT 1 FROM library_write_gate)";

struct TableRules {
  const char* table;
  const char* when;  // UPDATE only; nullptr for none
  // Structural condition per event: "1", "0" or an expression.
  const char* structuralInsert;
  const char* structuralUpdate;
  const char* structuralDelete;
  std::vector<const char*> changedMedia;  // expressions with R for the row
  enum Display { none, refreshAll, refreshExceptDelete } display;
  const char* displayKey;
  const char* dirtyMedia;        // nullptr for none
  const char* catalogResources;  // a WHERE on resources with R, nullptr for none
  bool progressDomain;
};

const char* const kResourceMedia = "(SELECT media_id FROM resources WHERE id=R.resource_id)";

std::vector<TableRules> changeRules() {
  return {
      {"media",
       "OLD.title IS NOT NEW.title",
       "1",
       "0",
       "1",
       {"R.id"},
       TableRules::refreshExceptDelete,
       "R.id",
       nullptr,
       nullptr,
       false},
      {"memberships",
       nullptr,
       "1",
       "1",
       "1",
       {"R.media_id"},
       TableRules::refreshExceptDelete,
       "R.media_id",
       "R.media_id",
       nullptr,
       false},
      {"resources",
       "OLD.media_id IS NOT NEW.media_id OR OLD.source IS NOT NEW.source OR OLD.item IS NOT "
       "NEW.item OR OLD.name IS NOT NEW.name OR OLD.size IS NOT NEW.size",
       "1",
       "1",
       "1",
       {"R.media_id"},
       TableRules::none,
       nullptr,
       "R.media_id",
       "id=R.id",
       false},
      {"resource_locators",
       nullptr,
       "1",
       "1",
       "1",
       {kResourceMedia},
       TableRules::none,
       nullptr,
       kResourceMedia,
       "id=R.resource_id",
       false},
      {"evidence",
       "OLD.available IS NOT NEW.available OR OLD.file_source_id IS NOT NEW.file_source_id OR "
       "OLD.resource_id IS NOT NEW.resource_id",
       "1",
       "1",
       "1",
       {kResourceMedia},
       TableRules::none,
       nullptr,
       nullptr,
       nullptr,
       false},
      {"source_media",
       nullptr,
       "1",
       "1",
       "1",
       {"R.media_id"},
       TableRules::refreshAll,
       "R.media_id",
       nullptr,
       nullptr,
       false},
      {"metadata_state",
       "OLD.association IS NOT NEW.association",
       "1",
       "1",
       "1",
       {"R.media_id"},
       TableRules::refreshAll,
       "R.media_id",
       "R.media_id",
       "media_id=R.media_id",
       false},
      {"metadata_projection",
       "OLD.fields IS NOT NEW.fields",
       "1",
       "(json_extract(OLD.fields,'$.kind') IS NOT json_extract(NEW.fields,'$.kind') OR "
       "json_extract(OLD.fields,'$.year') IS NOT json_extract(NEW.fields,'$.year'))",
       "1",
       {"R.media_id"},
       TableRules::refreshAll,
       "R.media_id",
       nullptr,
       nullptr,
       false},
      {"metadata_relations",
       nullptr,
       "1",
       "1",
       "1",
       {"R.parent_id", "R.child_id"},
       TableRules::none,
       nullptr,
       nullptr,
       nullptr,
       false},
      {"artwork_selections",
       nullptr,
       "0",
       "0",
       "0",
       {"R.media_id"},
       TableRules::none,
       nullptr,
       nullptr,
       nullptr,
       false},
      {"progress",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {},
       TableRules::none,
       nullptr,
       nullptr,
       nullptr,
       true},
      {"account_progress",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {},
       TableRules::none,
       nullptr,
       nullptr,
       nullptr,
       true},
  };
}

std::string withRowReplaced(std::string text, const std::string& row) {
  for (size_t at = text.find("R."); at != std::string::npos; at = text.find("R.", at)) {
    // Only a bare "R." (not the end of another name such as "OLD.") is the row.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) {
      at += 2;
      continue;
    }
    text.replace(at, 1, row);
    at += row.size() + 1;
  }
  return text;
}

std::string changeTrigger(const TableRules& rules, Event event) {
  const char* eventName = event == Event::insert   ? "INSERT"
                          : event == Event::update ? "UPDATE"
                                                   : "DELETE";
  const std::string row = event == Event::remove ? "OLD" : "NEW";
  std::string sql = std::string("CREATE TRIGGER IF NOT EXISTS perf_") + rules.table + "_" +
                    eventName + " AFTER " + eventName + " ON " + rules.table + " FOR EACH ROW";
  std::string when = kUngated;
  if (event == Event::update && rules.when) when += std::string(" AND (") + rules.when + ")";
  sql += " WHEN " + when + " BEGIN ";
  if (rules.progressDomain) {
    sql += "UPDATE library_revision SET revision=revision+1 WHERE domain='progress'; END";
    return sql;
  }
  const std::string structural = event == Event::insert   ? rules.structuralInsert
                                 : event == Event::update ? rules.structuralUpdate
                                                          : rules.structuralDelete;
  sql += "UPDATE library_revision SET revision=revision+1 WHERE domain='listing';";
  sql += "UPDATE library_revision SET revision=revision+1 WHERE domain='listing_structure' AND (" +
         structural + ");";
  for (const char* media : rules.changedMedia) {
    const std::string id = withRowReplaced(media, row);
    sql += "INSERT INTO library_changes(media_id,revision,structural_revision) SELECT " + id + "," +
           kListingRevision + ",CASE WHEN (" + structural + ") THEN " + kListingRevision +
           " ELSE 0 END WHERE " + id +
           " IS NOT NULL ON CONFLICT(media_id) DO UPDATE SET revision=excluded.revision,"
           "structural_revision=MAX(structural_revision,excluded.structural_revision);";
  }
  if (rules.display != TableRules::none) {
    const std::string key = withRowReplaced(rules.displayKey, row);
    sql += "DELETE FROM library_display WHERE media_id=" + key + ";";
    if (rules.display == TableRules::refreshAll || event != Event::remove) {
      sql += displayProjection("m.id=" + key);
    }
  }
  if (rules.dirtyMedia) {
    const std::string id = withRowReplaced(rules.dirtyMedia, row);
    sql += "INSERT OR IGNORE INTO metadata_dirty(media_id) SELECT " + id + " WHERE " + id +
           " IS NOT NULL;";
  }
  if (rules.catalogResources) {
    sql += "UPDATE library_revision SET revision=revision+1 WHERE domain='catalog';";
    sql +=
        "INSERT OR REPLACE INTO sync_resource_changes(resource_id,revision) SELECT id,"
        "(SELECT revision FROM library_revision WHERE domain='catalog') FROM resources WHERE " +
        withRowReplaced(rules.catalogResources, row) + ";";
  }
  return sql + " END";
}

bool exists(sql::Database& db, const char* query) { return db.queryInt(query).has_value(); }

// Writes that change no listed evidence column (a new `seen` batch) must not invalidate the
// catalogue projection: the same condition as the evidence change trigger.
const char* const kEvidenceInvalidation =
    "CREATE TRIGGER IF NOT EXISTS invalidate_sync_evidence_UPDATE AFTER UPDATE ON evidence "
    "WHEN NOT EXISTS (SELECT 1 FROM library_write_gate) AND (OLD.available IS NOT NEW.available "
    "OR OLD.file_source_id IS NOT NEW.file_source_id OR OLD.resource_id IS NOT NEW.resource_id) "
    "BEGIN DELETE FROM sync_catalog_projection WHERE scope=OLD.file_source_id;"
    "UPDATE library_revision SET revision=revision+1 WHERE domain='projection'; END";

}  // namespace

LibraryBatchMaintenance::LibraryBatchMaintenance(sql::Database& db)
    : db_(db),
      mediaRows_(db, "INSERT INTO temp.scan_batch_media(id,flags)", 2),
      resourceRows_(db, "INSERT INTO temp.scan_batch_resources(id)", 1),
      bareChanges_(db, "INSERT INTO library_changes(media_id,revision,structural_revision)", 3,
                   "ON CONFLICT(media_id) DO UPDATE SET revision=excluded.revision,"
                   "structural_revision=MAX(structural_revision,excluded.structural_revision)"),
      // As the membership: a media the user ignored has neither.
      bareDisplay_(db,
                   "INSERT OR REPLACE INTO library_display(media_id,title,added_at,version_group,"
                   "kind,year,fields) SELECT column1,column2,column3,column1,'video',NULL,"
                   "json_object('title',column2) FROM (",
                   3, ") WHERE NOT EXISTS (SELECT 1 FROM ignored WHERE media_id=column1)"),
      bareDirty_(db, "INSERT OR IGNORE INTO metadata_dirty(media_id)", 1),
      bareQueue_(db, "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT column1 FROM (", 1,
                 ") WHERE NOT EXISTS (SELECT 1 FROM ignored WHERE media_id=column1)"),
      bareCatalog_(db, "INSERT OR REPLACE INTO sync_resource_changes(resource_id,revision)", 2) {
  createTables();
  // The batch's rows go in key order: the title index writes its pending terms out at every
  // rowid that does not ascend, and ordered keys keep the B-tree inserts on the same pages.
  const std::string display = displayProjection(
      "b.flags&4 ORDER BY b.id", "temp.scan_batch_media b CROSS JOIN media m ON m.id=b.id");
  const char* const sql[] = {
      "INSERT OR IGNORE INTO library_write_gate(id) VALUES (1)",
      "DELETE FROM library_write_gate",
      "UPDATE library_revision SET revision=revision+1 WHERE domain IN "
      "('listing','listing_structure')",
      // Every change a scan makes is structural: it adds files or moves availability.
      "INSERT INTO library_changes(media_id,revision,structural_revision) SELECT b.id,"
      "(SELECT revision FROM library_revision WHERE domain='listing'),"
      "(SELECT revision FROM library_revision WHERE domain='listing') "
      "FROM temp.scan_batch_media b WHERE b.flags&1 ORDER BY b.id ON CONFLICT(media_id) DO UPDATE "
      "SET "
      "revision=excluded.revision,"
      "structural_revision=MAX(structural_revision,excluded.structural_revision)",
      "INSERT INTO library_search(rowid,title) SELECT m.rowid,m.title FROM "
      "temp.scan_batch_media b CROSS JOIN media m ON m.id=b.id WHERE b.flags&2 ORDER BY m.rowid",
      // Media new in this batch have no display row yet.
      "DELETE FROM library_display WHERE media_id IN "
      "(SELECT id FROM temp.scan_batch_media WHERE flags&4 AND NOT flags&2)",
      display.c_str(),
      "INSERT OR IGNORE INTO metadata_dirty(media_id) SELECT id FROM temp.scan_batch_media "
      "WHERE flags&8 ORDER BY id",
      // MetadataQueue::kObserveSql for the whole batch, after its memberships.
      "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT b.id FROM temp.scan_batch_media b "
      "WHERE b.flags&16 AND EXISTS(SELECT 1 FROM memberships WHERE media_id=b.id) ORDER BY b.id",
      // What the queue's progress trigger does per row, once per file source of the batch: those
      // of the joined media, and the bare media's (?1, a JSON array).
      "INSERT INTO metadata_progress_revision(file_source_id,revision) SELECT file_source_id,1 "
      "FROM (SELECT me.file_source_id FROM temp.scan_batch_media b CROSS JOIN media_evidence me "
      "ON me.media_id=b.id WHERE b.flags&16 AND EXISTS(SELECT 1 FROM memberships WHERE "
      "media_id=b.id) UNION SELECT value FROM json_each(?1)) WHERE true "
      "ON CONFLICT(file_source_id) DO UPDATE SET revision=revision+1",
      "UPDATE library_revision SET revision=revision+1 WHERE domain='catalog'",
      "INSERT OR REPLACE INTO sync_resource_changes(resource_id,revision) SELECT r.id,"
      "(SELECT revision FROM library_revision WHERE domain='catalog') FROM "
      "temp.scan_batch_resources b CROSS JOIN resources r ON r.id=b.id ORDER BY r.id",
      "DELETE FROM sync_catalog_projection WHERE scope=?",
      "UPDATE library_revision SET revision=revision+1 WHERE domain='projection'",
      "DELETE FROM temp.scan_batch_media",
      "DELETE FROM temp.scan_batch_resources",
      "INSERT INTO library_search(rowid,title) SELECT rowid,title FROM media WHERE rowid "
      "BETWEEN ?1 AND ?2 ORDER BY rowid",
  };
  for (const char* text : sql) statements_.push_back(db.prepare(text));
}

void LibraryBatchMaintenance::setTriggers(bool on) {
  int now = -1;
  const int rc = sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now);
  if (rc != SQLITE_OK || now != (on ? 1 : 0))
    throw sql::SqliteError(rc, rc, "Could not switch the triggers of the batch");
}

void LibraryBatchMaintenance::createTables() {
  db_.exec(
      "CREATE TEMP TABLE IF NOT EXISTS scan_batch_media(id TEXT PRIMARY KEY,"
      "flags INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TEMP TABLE IF NOT EXISTS scan_batch_resources(id TEXT PRIMARY KEY) WITHOUT ROWID");
}

void LibraryBatchMaintenance::begin() {
  // Made in a batch's transaction, the tables went with it when that batch failed.
  createTables();
  forget();
  statements_[gateOn].reset();
  statements_[gateOn].execute();
  // Gated triggers would only test the gate and stand aside, yet every write that fires one
  // pays for the test and a statement journal. While the gate is on, this connection runs no
  // trigger at all: the batch writes no row that an ungated trigger watches (it deletes none
  // and renames no media).
  setTriggers(false);
}

void LibraryBatchMaintenance::forget() {
  media_.clear();
  bare_.clear();
  resources_.clear();
  createdResources_.clear();
  invalidatedScopes_.clear();
  for (LibraryRowPages* rows : {&mediaRows_, &resourceRows_, &bareChanges_, &bareDisplay_,
                                &bareDirty_, &bareQueue_, &bareCatalog_})
    rows->clear();
}

void LibraryBatchMaintenance::noteMedia(const QString& id, int flags) {
  if (id.isEmpty()) return;
  media_[id] |= flags;
}

void LibraryBatchMaintenance::noteBareMedia(const QString& id, long long rowid,
                                            const QByteArray& title, long long addedAt,
                                            const QByteArray& fileSourceId) {
  bare_.push_back(Bare{id, rowid, title, addedAt, fileSourceId});
}

void LibraryBatchMaintenance::noteResource(const QString& id) { resources_.insert(id); }

void LibraryBatchMaintenance::noteCreatedResource(const QByteArray& id) {
  createdResources_.push_back(id);
}

void LibraryBatchMaintenance::noteAvailabilityChange(const QString& fileSourceId) {
  invalidatedScopes_.insert(fileSourceId);
}

void LibraryBatchMaintenance::abandon() {
  try {
    setTriggers(true);
    statements_[gateOff].reset();
    statements_[gateOff].execute();
  } catch (const std::exception& error) {
    CDL_WARN("library") << "Could not lift the batch gate:" << error.what();
  }
  forget();
}

QSet<QByteArray> LibraryBatchMaintenance::writeBareMedia(const std::vector<const Bare*>& media) {
  // The rows the set-based statements would make for them, after the listing's step.
  const long long revision =
      db_.queryInt("SELECT revision FROM library_revision WHERE domain='listing'").value_or(0);
  QSet<QByteArray> sources;
  for (const Bare* item : media) {
    const QByteArray key = item->id.toUtf8();
    bareChanges_.add(key, revision, revision);
    bareDisplay_.add(key, item->title, item->addedAt);
    bareDirty_.add(key);
    bareQueue_.add(key);
    sources.insert(item->fileSource);
  }
  bareChanges_.write();
  // The title index writes its pending terms out as a segment of its own at the start of every
  // statement of the transaction (and at every rowid that does not ascend): one statement per
  // run of consecutive rowids, read back from the media rows the batch wrote with these titles,
  // instead of one per page of rows.
  for (size_t at = 0; at < media.size();) {
    size_t end = at + 1;
    while (end < media.size() && media[end]->rowid == media[end - 1]->rowid + 1) ++end;
    statements_[searchRange].reset();
    statements_[searchRange].bindAll(media[at]->rowid, media[end - 1]->rowid).execute();
    at = end;
  }
  bareDisplay_.write();
  bareDirty_.write();
  if (bareQueue_.write() == 0) sources.clear();
  return sources;
}

void LibraryBatchMaintenance::finish() {
  auto run = [this](Step step) -> sql::Statement& {
    sql::Statement& statement = statements_[step];
    statement.reset();
    return statement;
  };
  // A bare media that something else noted too takes the set-based statements with the rest.
  std::vector<const Bare*> bare;
  bare.reserve(bare_.size());
  for (const Bare& item : bare_) {
    const auto noted = media_.find(item.id);
    if (noted == media_.end()) {
      bare.push_back(&item);
    } else {
      *noted |= changed | inserted | display | dirty | observed;
    }
  }
  // The upkeep's own writes fire no trigger (the queue's progress trigger is done set-based):
  // the triggers come back when it is done.
  if (!media_.isEmpty() || !bare.empty()) {
    // In key order: the rows then append to the table's B-tree.
    QStringList ids = media_.keys();
    std::sort(ids.begin(), ids.end());
    for (const QString& id : ids) mediaRows_.add(id, media_.value(id));
    mediaRows_.write();
    run(bumpListing).execute();
    if (!ids.isEmpty()) {
      for (Step step : {changes, search, displayDelete, displayInsert, dirty_, queue})
        run(step).execute();
    }
    const QSet<QByteArray> queued = bare.empty() ? QSet<QByteArray>() : writeBareMedia(bare);
    if (!ids.isEmpty() || !queued.isEmpty()) {
      Json sources = Json::array();
      for (const QByteArray& source : queued) sources.push_back(source.toStdString());
      run(bumpProgress).bindAll(QString::fromStdString(sources.dump())).execute();
    }
  }
  if (!resources_.isEmpty() || !createdResources_.empty()) {
    QStringList ids(resources_.cbegin(), resources_.cend());
    std::sort(ids.begin(), ids.end());
    for (const QString& id : ids) resourceRows_.add(id);
    resourceRows_.write();
    run(bumpCatalog).execute();
    if (!ids.isEmpty()) run(catalog).execute();
    if (!createdResources_.empty()) {
      // Made by this batch, so present: no join needed to find them.
      const long long revision =
          db_.queryInt("SELECT revision FROM library_revision WHERE domain='catalog'").value_or(0);
      for (const QByteArray& id : createdResources_) bareCatalog_.add(id, revision);
      bareCatalog_.write();
    }
  }
  for (const QString& scope : invalidatedScopes_) {
    run(projectionDelete).bindAll(scope).execute();
    run(bumpProjection).execute();
  }
  run(clearMedia).execute();
  run(clearResources).execute();
  setTriggers(true);
  run(gateOff).execute();
  forget();
}

void LibraryPerformanceSchema::rebuildSearch(sql::Database& db) {
  db.exec("INSERT INTO library_search(library_search) VALUES ('rebuild')");
}

void LibraryPerformanceSchema::initialize(sql::Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS library_write_gate(id INTEGER PRIMARY KEY)");
  // Only a batch that was cut short leaves its gate closed; clearing an empty table would still
  // write (and sync) its page at every start.
  if (exists(db, "SELECT 1 FROM library_write_gate")) db.exec("DELETE FROM library_write_gate");
  // Triggers made before the batch gate existed keep their bodies under the same names: they
  // are made again below.
  const auto gated = db.queryText(
      "SELECT sql FROM sqlite_master WHERE type='trigger' AND name='perf_media_INSERT'");
  if (gated && !gated->contains(QLatin1String("library_write_gate"))) {
    std::vector<std::string> names;
    auto statement = db.prepare(
        "SELECT name FROM sqlite_master WHERE type='trigger' AND (name LIKE 'perf\\_%' ESCAPE "
        "'\\' OR name='library_search_insert')");
    while (statement.step()) names.push_back(statement.stringAt(0));
    for (const std::string& name : names) db.exec("DROP TRIGGER IF EXISTS \"" + name + "\"");
  }
  const bool legacySearchTrigger =
      exists(db, "SELECT 1 FROM sqlite_master WHERE type='trigger' AND name='library_search_add'");
  db.exec("DROP TRIGGER IF EXISTS library_search_add");
  const bool hadSearch = exists(db, "SELECT 1 FROM sqlite_master WHERE name='library_search'");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS library_search USING "
      "fts5(title,content='media',content_rowid='rowid',tokenize='trigram');"
      "CREATE TRIGGER IF NOT EXISTS library_search_insert AFTER INSERT ON media "
      "WHEN NOT EXISTS (SELECT 1 FROM library_write_gate) BEGIN "
      "INSERT INTO library_search(rowid,title) VALUES (NEW.rowid,NEW.title); END;"
      "CREATE TRIGGER IF NOT EXISTS library_search_delete AFTER DELETE ON media BEGIN "
      "INSERT INTO library_search(library_search,rowid,title) VALUES "
      "('delete',OLD.rowid,OLD.title);"
      " END;"
      "CREATE TRIGGER IF NOT EXISTS library_search_update AFTER UPDATE OF title ON media "
      "WHEN OLD.title IS NOT NEW.title BEGIN "
      "INSERT INTO library_search(library_search,rowid,title) VALUES "
      "('delete',OLD.rowid,OLD.title);"
      "INSERT INTO library_search(rowid,title) VALUES (NEW.rowid,NEW.title); END;");
  if (!hadSearch || legacySearchTrigger) rebuildSearch(db);

  db.exec(
      "CREATE TABLE IF NOT EXISTS library_instance(id INTEGER PRIMARY KEY CHECK(id=1),"
      "value TEXT NOT NULL);"
      "INSERT OR IGNORE INTO library_instance(id,value) VALUES (1,lower(hex(randomblob(16))));"
      "CREATE TABLE IF NOT EXISTS metadata_dirty(media_id TEXT PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS library_revision(domain TEXT PRIMARY KEY,"
      "revision INTEGER NOT NULL);");
  for (const char* domain : {"catalog", "listing", "listing_structure", "progress", "projection"}) {
    db.execute("INSERT OR IGNORE INTO library_revision VALUES (?,0)", domain);
  }
  // A file source's metadata progress is read by every row of the sources page on each redraw;
  // its revision here tells the reader when its last answer may be stale. Scan batches run
  // with triggers off: the scanner marks the file source of its own batches.
  db.exec(
      "CREATE TABLE IF NOT EXISTS metadata_progress_revision(file_source_id TEXT PRIMARY KEY,"
      "revision INTEGER NOT NULL) WITHOUT ROWID");
  const std::string bumpMedia =
      " INSERT INTO metadata_progress_revision(file_source_id,revision) SELECT file_source_id,1 "
      "FROM media_evidence WHERE media_id=R.media_id ON CONFLICT(file_source_id) DO UPDATE SET "
      "revision=revision+1;";
  const std::string bumpSource =
      " INSERT INTO metadata_progress_revision(file_source_id,revision) VALUES "
      "(R.file_source_id,1) ON CONFLICT(file_source_id) DO UPDATE SET revision=revision+1;";
  const struct {
    const char* head;
    const char* row;
    const std::string& body;
  } progressTriggers[] = {
      {"metadata_progress_queue_insert AFTER INSERT ON metadata_queue", "NEW", bumpMedia},
      {"metadata_progress_queue_update AFTER UPDATE OF state,error_code ON metadata_queue WHEN "
       "OLD.state IS NOT NEW.state OR OLD.error_code IS NOT NEW.error_code",
       "NEW", bumpMedia},
      {"metadata_progress_queue_delete AFTER DELETE ON metadata_queue", "OLD", bumpMedia},
      {"metadata_progress_evidence_insert AFTER INSERT ON media_evidence", "NEW", bumpSource},
      {"metadata_progress_evidence_delete AFTER DELETE ON media_evidence", "OLD", bumpSource},
  };
  // The progress line also tells items waiting for the network apart, which their error says:
  // an older trigger that followed the state alone is replaced.
  if (exists(db,
             "SELECT 1 FROM sqlite_master WHERE type='trigger' AND "
             "name='metadata_progress_queue_update' AND sql NOT LIKE '%error_code%'"))
    db.exec("DROP TRIGGER metadata_progress_queue_update");
  for (const auto& trigger : progressTriggers)
    db.exec(std::string("CREATE TRIGGER IF NOT EXISTS ") + trigger.head + " BEGIN" +
            withRowReplaced(trigger.body, trigger.row) + " END");
  db.exec(
      "CREATE TABLE IF NOT EXISTS sync_catalog_projection(account TEXT,scope TEXT,"
      "resource_uid TEXT,signature TEXT NOT NULL,PRIMARY KEY(account,scope,resource_uid));"
      "CREATE TABLE IF NOT EXISTS sync_resource_changes(resource_id TEXT PRIMARY KEY,"
      "revision INTEGER NOT NULL);");

  const bool hadDisplay = exists(db, "SELECT 1 FROM sqlite_master WHERE name='library_display'");
  db.exec(
      "CREATE TABLE IF NOT EXISTS library_display(media_id TEXT PRIMARY KEY,title TEXT NOT NULL,"
      "added_at INTEGER NOT NULL,version_group TEXT NOT NULL,kind TEXT NOT NULL,year INTEGER,"
      "fields TEXT)");
  if (!hadDisplay) {
    db.exec(displayProjection(std::string()));
    db.exec(
        "INSERT OR IGNORE INTO sync_resource_changes SELECT id,1 FROM resources;"
        "UPDATE library_revision SET revision=MAX(revision,1) WHERE domain='catalog';");
  }

  db.exec(
      "CREATE INDEX IF NOT EXISTS metadata_identity_group ON metadata_state("
      "json_extract(association,'$.provider')||':'||json_extract(association,'$.kind')||':'||"
      "json_extract(association,'$.id')) WHERE json_extract(association,'$.kind') IN "
      "('movie','episode');"
      "CREATE INDEX IF NOT EXISTS sync_resource_revision ON "
      "sync_resource_changes(revision,resource_id);");

  // A file made before the evidence trigger had its condition keeps the unconditional body
  // under the same name; replace it.
  const auto stored = db.queryText(
      "SELECT sql FROM sqlite_master WHERE type='trigger' AND "
      "name='invalidate_sync_evidence_UPDATE'");
  if (stored && !stored->contains(QLatin1String("library_write_gate"))) {
    db.exec("DROP TRIGGER invalidate_sync_evidence_UPDATE");
  }
  db.exec(kEvidenceInvalidation);
  db.exec(
      "CREATE TRIGGER IF NOT EXISTS invalidate_sync_evidence_DELETE AFTER DELETE ON evidence "
      "BEGIN DELETE FROM sync_catalog_projection WHERE scope=OLD.file_source_id;"
      "UPDATE library_revision SET revision=revision+1 WHERE domain='projection'; END;");
  for (const char* table : {"resources", "resource_locators", "memberships"}) {
    db.exec(std::string("CREATE TRIGGER IF NOT EXISTS invalidate_sync_") + table +
            "_DELETE AFTER DELETE ON " + table +
            " BEGIN DELETE FROM sync_catalog_projection;"
            "UPDATE library_revision SET revision=revision+1 WHERE domain='projection'; END;");
  }

  db.exec(
      "CREATE INDEX IF NOT EXISTS library_display_order ON library_display(added_at DESC,media_id);"
      "CREATE INDEX IF NOT EXISTS library_display_kind ON "
      "library_display(kind,added_at DESC,media_id);"
      "CREATE INDEX IF NOT EXISTS library_display_year ON "
      "library_display(year,added_at DESC,media_id);"
      "CREATE INDEX IF NOT EXISTS library_display_group ON "
      "library_display(version_group,added_at,media_id);"
      "CREATE TABLE IF NOT EXISTS library_changes(media_id TEXT PRIMARY KEY,"
      "revision INTEGER NOT NULL,structural_revision INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS library_changes_revision ON library_changes(revision);");

  for (const auto& rules : changeRules()) {
    for (Event event : {Event::insert, Event::update, Event::remove}) {
      db.exec(changeTrigger(rules, event));
    }
  }
}

}  // namespace cdl
