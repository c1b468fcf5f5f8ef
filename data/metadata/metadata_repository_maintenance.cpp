/*
 * Measures and clears what was scraped, recomputes projections in batches and compacts the
 * database. Rows whose source, artwork id or provider starts with "server:" are treated as a media
 * server's own and survive the clearing. Clearing does not recompute the projections of the media
 * that remain; rebuildBatch walks all state rows and can do so afterwards.
 */
#include "data/metadata/metadata_repository.h"

namespace cdl {

namespace {

constexpr int kRebuildBatch = 500;

}  // namespace

// --- Maintenance ---

std::pair<int64_t, int64_t> MetadataRepository::scrapedStats() {
  // The first column sums text lengths, the second counts media. The prefix "server:" has seven
  // characters, hence substr(...,1,7). A sum over no rows is NULL, and a single NULL term would
  // make the whole addition NULL, so each part is coalesced to 0.
  auto row = db_.prepare(
      "SELECT (SELECT coalesce(sum(length(record)),0) FROM metadata_observations "
      "WHERE substr(source_key,1,7)<>'server:')"
      "+(SELECT coalesce(sum(length(input)+length(candidates)),0) FROM metadata_jobs)"
      "+(SELECT coalesce(sum(coalesce(length(previous),0)+coalesce(length(current),0)),0) "
      "FROM metadata_history)"
      "+(SELECT coalesce(sum(length(descriptor)),0) FROM artwork_selections "
      "WHERE substr(coalesce(json_extract(descriptor,'$.id'),''),1,7)<>'server:'),"
      "(SELECT count(DISTINCT media_id) FROM metadata_observations "
      "WHERE substr(source_key,1,7)<>'server:')");
  row.step();
  return {row.int64At(0), row.int64At(1)};
}

void MetadataRepository::clearScrapedRows() {
  auto clear = [this] {
    // The ids are collected before metadata_containers is emptied, because that table is what
    // identifies them. A container that also has a resource or a source entry is a real media and
    // is kept. OR IGNORE is needed since two scopes may name the same media.
    db_.exec(
        "DROP TABLE IF EXISTS temp.cleared_containers;"
        "CREATE TEMP TABLE cleared_containers(media_id TEXT PRIMARY KEY);"
        "INSERT OR IGNORE INTO cleared_containers SELECT c.media_id FROM metadata_containers c "
        "WHERE NOT EXISTS(SELECT 1 FROM resources r WHERE r.media_id=c.media_id) "
        "AND NOT EXISTS(SELECT 1 FROM source_media s WHERE s.media_id=c.media_id);"
        "DELETE FROM metadata_relations;"
        "DELETE FROM metadata_containers;");
    // Rows that reference media(id) go before the media rows themselves.
    for (const char* table :
         {"memberships", "ignored", "media_evidence", "metadata_queue", "metadata_observations",
          "metadata_overrides", "metadata_projection", "metadata_jobs", "metadata_history",
          "artwork_selections", "metadata_state"}) {
      db_.exec(std::string("DELETE FROM ") + table +
               " WHERE media_id IN (SELECT media_id FROM temp.cleared_containers)");
    }
    // Raising every revision makes revisions read before the clearing stale. Queue rows return to
    // their first phase without a lease, so every media is due again.
    db_.exec(
        "DELETE FROM media WHERE id IN (SELECT media_id FROM temp.cleared_containers);"
        "DROP TABLE temp.cleared_containers;"
        "DELETE FROM metadata_jobs;"
        "DELETE FROM metadata_history;"
        "DELETE FROM metadata_observations WHERE substr(source_key,1,7)<>'server:';"
        "DELETE FROM artwork_selections "
        "WHERE substr(coalesce(json_extract(descriptor,'$.id'),''),1,7)<>'server:';"
        "UPDATE metadata_state SET association=NULL,confirmed=0 WHERE association IS NOT NULL "
        "AND substr(coalesce(json_extract(association,'$.provider'),''),1,7)<>'server:';"
        "UPDATE metadata_state SET revision=revision+1;"
        "UPDATE metadata_queue SET state='queued',phase=0,attempts=0,next_at=0,error_code=NULL,"
        "job_id=NULL,lease_owner=NULL,lease_until=NULL,input_key='';");
  };
  // Joins a transaction the caller already opened; otherwise it opens one, so that the clearing
  // happens as a whole or not at all.
  if (db_.inTransaction()) {
    clear();
  } else {
    db_.immediateTransaction(clear);
  }
}

std::optional<QString> MetadataRepository::rebuildBatch(const QString& cursor) {
  QStringList ids;
  {
    // The ids are read out and the statement ended before rebuild touches the database.
    auto rows = db_.prepare(
        "SELECT media_id FROM metadata_state WHERE media_id>? ORDER BY media_id LIMIT ?");
    rows.bindAll(cursor, kRebuildBatch);
    while (rows.step()) ids << rows.textAt(0);
  }
  const bool wasQuiet = quiet_;
  // Holds back change notices during the batch. The earlier value is put back on both ways out, so
  // a caller that was already quiet stays so.
  quiet_ = true;
  try {
    for (const auto& id : ids) rebuild(id);
  } catch (...) {
    quiet_ = wasQuiet;
    throw;
  }
  quiet_ = wasQuiet;
  // A full batch may be the last one: with exactly 1000 rows the third call finds nothing and
  // returns nullopt.
  if (ids.size() == kRebuildBatch) return ids.last();
  return std::nullopt;
}

void MetadataRepository::vacuum() {
  try {
    // SQLite refuses VACUUM inside an open transaction, which is one way to reach the handler.
    db_.exec("VACUUM");
  } catch (const std::exception&) {
    // Compaction is best effort; the data is unchanged either way.
  }
}

}  // namespace cdl
