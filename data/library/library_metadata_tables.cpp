/*
 * Creates the metadata tables, their indexes and the work queue in the library's SQLite file, and
 * settles jobs that were cut off while running. The two migrations can run again on an existing
 * file, since they create only what is absent and add rows only where none exist. They read media
 * and memberships, so those tables must be there first. recover() needs both migrations done,
 * because it checks jobs from the one against queue items from the other.
 */
#include "data/library/library_metadata_tables.h"

#include <QDateTime>

namespace cdl {

namespace {

// SQLite has no "ADD COLUMN IF NOT EXISTS", so the caller has to look before it alters a table.
// The comparison is case-sensitive.
bool tableHasColumn(sql::Database& db, const char* table, const char* column) {
  for (const auto& name : db.columnNames(QString::fromLatin1(table))) {
    if (name == QLatin1String(column)) return true;
  }
  return false;
}

}  // namespace

void LibraryMetadataTables::migrate(sql::Database& db) {
  // The seeding comes last because it fills a table made above. It copies the title as it is now;
  // a media that already has a state row keeps its old fallback title. In metadata_relations the
  // child is the primary key, so a media has at most one parent, and finding the children of a
  // parent needs the separate index.
  db.exec(
      "CREATE TABLE IF NOT EXISTS metadata_state(media_id TEXT PRIMARY KEY REFERENCES media(id),"
      "revision INTEGER NOT NULL DEFAULT 0,fallback_title TEXT NOT NULL,association TEXT,"
      "confirmed INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS metadata_observations(media_id TEXT NOT NULL REFERENCES "
      "media(id),"
      "source_key TEXT NOT NULL,authority INTEGER NOT NULL,record TEXT NOT NULL,"
      "fetched_at INTEGER NOT NULL,missing INTEGER NOT NULL DEFAULT 0,"
      "PRIMARY KEY(media_id,source_key));"
      "CREATE TABLE IF NOT EXISTS metadata_overrides(media_id TEXT NOT NULL REFERENCES media(id),"
      "field TEXT NOT NULL,value TEXT NOT NULL,updated_at INTEGER NOT NULL,"
      "PRIMARY KEY(media_id,field));"
      "CREATE TABLE IF NOT EXISTS metadata_projection(media_id TEXT PRIMARY KEY "
      "REFERENCES media(id),fields TEXT NOT NULL,provenance TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS metadata_jobs(id TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id),stage TEXT NOT NULL,revision INTEGER NOT NULL,"
      "input TEXT NOT NULL,candidates TEXT NOT NULL DEFAULT '[]',error_code TEXT,"
      "updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS metadata_history(operation_id TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id),previous TEXT,current TEXT,"
      "changed_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS artwork_selections(media_id TEXT NOT NULL REFERENCES media(id),"
      "type TEXT NOT NULL,descriptor TEXT NOT NULL,locked INTEGER NOT NULL,"
      "PRIMARY KEY(media_id,type));"
      "CREATE TABLE IF NOT EXISTS metadata_containers(scope TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id));"
      "CREATE TABLE IF NOT EXISTS metadata_relations(parent_id TEXT NOT NULL REFERENCES media(id),"
      "child_id TEXT PRIMARY KEY REFERENCES media(id),CHECK(parent_id<>child_id));"
      "CREATE INDEX IF NOT EXISTS metadata_relations_parent ON metadata_relations(parent_id);"
      "CREATE INDEX IF NOT EXISTS metadata_jobs_media ON metadata_jobs(media_id,updated_at);"
      "INSERT INTO metadata_state(media_id,fallback_title) SELECT m.id,m.title FROM media m "
      "WHERE NOT EXISTS(SELECT 1 FROM metadata_state s WHERE s.media_id=m.id);");
}

void LibraryMetadataTables::migrateQueue(sql::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS metadata_queue(media_id TEXT PRIMARY KEY REFERENCES media(id),"
      "input_key TEXT NOT NULL DEFAULT '',state TEXT NOT NULL DEFAULT 'queued',"
      "phase INTEGER NOT NULL DEFAULT 0,attempts INTEGER NOT NULL DEFAULT 0,"
      "next_at INTEGER NOT NULL DEFAULT 0,lease_owner TEXT,lease_until INTEGER,job_id TEXT,"
      "error_code TEXT,updated_at INTEGER NOT NULL DEFAULT 0,priority INTEGER NOT NULL DEFAULT 0)");
  // An existing table is left as it is by the statement above, even when it lacks this column. The
  // column must be there before the next step, whose claim indexes name it. Rows already queued
  // read as priority 0.
  if (!tableHasColumn(db, "metadata_queue", "priority")) {
    db.exec("ALTER TABLE metadata_queue ADD COLUMN priority INTEGER NOT NULL DEFAULT 0");
  }
  // The claim indexes hold queued rows only, highest priority first and then the least recently
  // updated. Members already in the queue keep their state and attempts; new ones start from the
  // column defaults, queued and due at 0.
  db.exec(
      "CREATE INDEX IF NOT EXISTS metadata_queue_due ON metadata_queue(state,next_at,phase);"
      "CREATE INDEX IF NOT EXISTS metadata_queue_claim ON "
      "metadata_queue(priority DESC,updated_at,media_id,next_at) WHERE state='queued';"
      "CREATE INDEX IF NOT EXISTS metadata_queue_claim_local ON "
      "metadata_queue(priority DESC,updated_at,media_id,next_at) WHERE state='queued' AND phase=0;"
      "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT media_id FROM memberships;");
}

void LibraryMetadataTables::recover(sql::Database& db) {
  // One reading serves as both the lease test and the new timestamp. With now at 1000, a lease
  // until 1001 keeps the job running, while one until 1000 does not. A null lease never compares
  // as later, so its job is cancelled too.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  db.execute(
      "UPDATE metadata_jobs SET stage='cancelled',error_code='interrupted',updated_at=? "
      "WHERE stage='running' AND NOT EXISTS(SELECT 1 FROM metadata_queue q "
      "WHERE q.media_id=metadata_jobs.media_id AND q.state='running' AND q.lease_until>?)",
      static_cast<long long>(now), static_cast<long long>(now));
}

}  // namespace cdl
