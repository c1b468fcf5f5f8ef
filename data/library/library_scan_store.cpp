#include "data/library/library_scan_store.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QSet>
#include <QUuid>
#include <string>
#include <utility>
#include <vector>

#include "core/util/logging.h"
#include "data/library/library_database.h"
#include "data/library/library_repository.h"
#include "data/library/library_row_pages.h"
#include "data/library/library_texts.h"

namespace cdl {

QString scanStatusLabel(const QString& status) {
  if (status == scan_status::waiting) return libraryText(LibraryText::statusNotScanned);
  if (status == scan_status::scanning) return libraryText(LibraryText::statusScanning);
  if (status == scan_status::complete) return libraryText(LibraryText::statusComplete);
  if (status == scan_status::failed) return libraryText(LibraryText::statusFailed);
  if (status == scan_status::interrupted) return libraryText(LibraryText::statusInterrupted);
  return status;
}

std::optional<QString> scanStatusError(const std::optional<QString>& error) {
  if (error && *error == scan_status::scanAgain) return libraryText(LibraryText::scanAgain);
  return error;
}

namespace LibraryScanStore {

std::optional<ScanTask> scanTask(sql::Database& library, const QString& fileSourceId) {
  auto statement = library.prepare("SELECT batch,revision FROM scan_tasks WHERE file_source_id=?");
  statement.bindAll(fileSourceId);
  if (!statement.step()) return std::nullopt;
  return ScanTask{statement.textAt(0), statement.int64At(1)};
}

QList<QueuedScanNode> scanQueue(sql::Database& library, const QString& fileSourceId) {
  auto statement =
      library.prepare("SELECT node,offset,done FROM scan_queue WHERE file_source_id=?");
  statement.bindAll(fileSourceId);
  QList<QueuedScanNode> nodes;
  while (statement.step()) {
    nodes.append(QueuedScanNode{ScanNode{statement.textAt(0), statement.int64At(1)},
                                statement.intAt(2) != 0});
  }
  return nodes;
}

void queueScanNodes(sql::Database& library, const QString& fileSourceId, const QStringList& nodes) {
  if (nodes.isEmpty()) return;
  LibraryRowPages queued(library, "INSERT OR IGNORE INTO scan_queue(file_source_id,node)", 2);
  const QByteArray source = fileSourceId.toUtf8();
  for (const QString& node : nodes) queued.add(source, node);
  queued.write();
}

qint64 scannedMediaCount(sql::Database& library, const QString& fileSourceId) {
  // Files written by the batch, and those of the pages it confirmed unchanged.
  return library
      .queryInt(
          "SELECT (SELECT COUNT(*) FROM evidence e JOIN scan_tasks t ON "
          "t.file_source_id=e.file_source_id AND t.batch=e.seen WHERE e.file_source_id=?1)+"
          "(SELECT ifnull(SUM(p.files),0) FROM scan_pages p JOIN scan_tasks t ON "
          "t.file_source_id=p.file_source_id AND t.batch=p.batch AND p.ingested<>p.batch "
          "WHERE p.file_source_id=?1)",
          fileSourceId)
      .value_or(0);
}

StoredScanPages scanPages(sql::Database& library, const QString& fileSourceId) {
  auto statement =
      library.prepare("SELECT node,offset,signature,files FROM scan_pages WHERE file_source_id=?");
  statement.bindAll(fileSourceId);
  StoredScanPages pages;
  while (statement.step()) {
    pages.insert({statement.textAt(0), statement.int64At(1)},
                 StoredScanPage{statement.textAt(2), statement.intAt(3)});
  }
  return pages;
}

namespace {

// The JSON array of the ids, as Json::dump() writes it: ids of printable ASCII other than a quote
// or a backslash (those newRowId makes) need no escape and are joined as they are.
QString idArray(const QStringList& ids) {
  qsizetype size = 2;
  for (const QString& id : ids) {
    for (const QChar c : id) {
      if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"') ||
          c == QLatin1Char('\\')) {
        Json array = Json::array();
        for (const QString& each : ids) array.push_back(each.toStdString());
        return QString::fromStdString(array.dump());
      }
    }
    size += id.size() + 3;
  }
  QString text;
  text.reserve(size);
  text += QLatin1Char('[');
  for (const QString& id : ids) {
    if (text.size() > 1) text += QLatin1Char(',');
    text += QLatin1Char('"');
    text += id;
    text += QLatin1Char('"');
  }
  text += QLatin1Char(']');
  return text;
}

}  // namespace

QStringList recordScanPages(sql::Database& library, const QString& fileSourceId,
                            const QString& batch, const QList<ScanPageRecord>& pages) {
  if (pages.isEmpty()) return {};
  const QByteArray source = fileSourceId.toUtf8();
  // What each page held before: its stored row, or what an earlier page of these with the same
  // node and offset recorded.
  std::vector<QStringList> before(size_t(pages.size()));
  {
    QHash<QPair<QString, qint64>, qsizetype> last;
    LibraryRowPages stored(library, "SELECT v.column1,j.value FROM (", 4,
                           ") v CROSS JOIN scan_pages p ON p.file_source_id=v.column2 AND "
                           "p.node=v.column3 AND p.offset=v.column4 CROSS JOIN "
                           "json_each(p.resources) j ORDER BY v.column1,j.key");
    for (qsizetype i = 0; i < pages.size(); ++i) {
      const ScanPageRecord& page = pages[i];
      const auto earlier = last.find({page.node, page.offset});
      if (earlier == last.end()) {
        last.insert({page.node, page.offset}, i);
        stored.add(static_cast<long long>(i), source, page.node,
                   static_cast<long long>(page.offset));
      } else {
        before[size_t(i)] = pages[*earlier].resources;
        *earlier = i;
      }
    }
    stored.read([&before](sql::Statement& row) {
      before[size_t(row.int64At(0))] << row.textAt(1);
    });
  }
  QStringList dropped;
  LibraryRowPages records(
      library,
      "INSERT OR REPLACE INTO scan_pages(file_source_id,node,offset,signature,batch,ingested,"
      "resources,files) SELECT column1,column2,column3,column4,column5,column5,column6,column7 "
      "FROM (",
      7, ")");
  const QByteArray scanBatch = batch.toUtf8();
  for (qsizetype i = 0; i < pages.size(); ++i) {
    const ScanPageRecord& page = pages[i];
    if (!before[size_t(i)].isEmpty()) {
      const QSet<QString> kept(page.resources.begin(), page.resources.end());
      for (QString& id : before[size_t(i)]) {
        if (!kept.contains(id)) dropped << std::move(id);
      }
    }
    records.add(source, page.node, static_cast<long long>(page.offset), page.signature, scanBatch,
                idArray(page.resources), static_cast<long long>(page.resources.size()));
  }
  records.write();
  return dropped;
}

QStringList recordScanPage(sql::Database& library, const QString& fileSourceId, const QString& node,
                           qint64 offset, const QString& signature, const QString& batch,
                           const QStringList& resources) {
  return recordScanPages(library, fileSourceId, batch, {{node, offset, signature, resources}});
}

bool confirmScanPage(sql::Database& library, const QString& fileSourceId, const QString& node,
                     qint64 offset, const QString& signature, const QString& batch) {
  auto statement = library.prepare(
      "UPDATE scan_pages SET batch=? WHERE file_source_id=? AND node=? AND offset=? AND "
      "signature=?");
  statement.bindAll(batch, fileSourceId, node, static_cast<long long>(offset), signature);
  statement.execute();
  return library
      .queryInt(
          "SELECT 1 FROM scan_pages WHERE file_source_id=? AND node=? AND "
          "offset=? AND signature=? AND batch=?",
          fileSourceId, node, static_cast<long long>(offset), signature, batch)
      .has_value();
}

namespace {

void restartTask(sql::Database& library, const QString& fileSourceId, const QString& batch,
                 qint64 revision, const QString& root) {
  removeScanTask(library, fileSourceId);
  library.execute("INSERT INTO scan_tasks(file_source_id,batch,revision) VALUES (?,?,?)",
                  fileSourceId, batch, static_cast<long long>(revision));
  library.execute("INSERT INTO scan_queue(file_source_id,node,offset,done) VALUES (?,?,0,0)",
                  fileSourceId, root);
}

}  // namespace

void prepareScan(sql::Database& library, const QString& fileSourceId, const QString& root,
                 qint64 revision) {
  LibraryDatabase::transaction(library, [&]() {
    const auto task = scanTask(library, fileSourceId);
    if (!task || task->revision != revision) {
      restartTask(library, fileSourceId, LibraryRepository::newBatchId(), revision, root);
    }
    markScanRunning(library, fileSourceId);
  });
}

QString beginScan(sql::Database& library, const QString& fileSourceId, const QString& newBatch,
                  qint64 revision, const QString& root) {
  return LibraryDatabase::transaction(library, [&]() {
    markScanRunning(library, fileSourceId);
    const auto task = scanTask(library, fileSourceId);
    if (task && task->revision == revision) return task->batch;
    restartTask(library, fileSourceId, newBatch, revision, root);
    return newBatch;
  });
}

namespace {
// SQLite's own defaults.
constexpr int kDefaultCheckpointPages = 1000;
constexpr int kDefaultCacheKib = 2000;
// Bounded, so a very large first scan still checkpoints now and then (4 KiB pages: 64 MiB).
constexpr int kBulkCheckpointPages = 16384;
// The pages of the indexes a batch inserts into stay cached from one batch to the next.
constexpr int kBulkCacheKib = 16384;
// The log is kept at the size it grew to when it starts over, up to twice the checkpoint bound:
// cut back to the usual limit each time, its file had to be extended again page by page, which
// cost the writer a tenth of a first scan.
constexpr long long kBulkLogLimitPages = 2LL * kBulkCheckpointPages;
}  // namespace

void beginBulkWrites(sql::Database& library) {
  sqlite3_wal_autocheckpoint(library.handle(), kBulkCheckpointPages);
  library.exec("PRAGMA cache_size=-" + std::to_string(kBulkCacheKib));
  const long long pageSize = library.queryInt("PRAGMA page_size").value_or(4096);
  library.exec("PRAGMA journal_size_limit=" + std::to_string(kBulkLogLimitPages * pageSize));
}

void endBulkWrites(sql::Database& library) {
  library.exec("PRAGMA cache_size=-" + std::to_string(kDefaultCacheKib));
  sqlite3_wal_autocheckpoint(library.handle(), kDefaultCheckpointPages);
  library.exec("PRAGMA journal_size_limit=" + std::to_string(LibraryDatabase::kJournalSizeLimit));
  // The log is also emptied when no reader still needs it. Otherwise a bulk load leaves tens of
  // MiB of it in place until a later write starts it over, and every first open of the file
  // meanwhile reads all of it to index it again (40 ms per 100 MiB, at each start). Readers are
  // never waited for: with one still on the log this copies what it can, as a passive checkpoint
  // does, and leaves the log.
  const int waitMs = int(library.queryInt("PRAGMA busy_timeout").value_or(0));
  sqlite3_busy_timeout(library.handle(), 0);
  sqlite3_wal_checkpoint_v2(library.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                            nullptr);
  sqlite3_busy_timeout(library.handle(), waitMs);
}

void runScanTransaction(sql::Database& library, bool foreignKeys, const std::function<void()>& fn) {
  if (library.inTransaction()) {
    fn();
    return;
  }
  const long long synchronous = library.queryInt("PRAGMA synchronous").value_or(2);
  const bool checked = library.queryInt("PRAGMA foreign_keys").value_or(0) != 0;
  // Given back on every path, the checks first: they are the connection's for every other write.
  struct Restore {
    sql::Database& db;
    long long synchronous;
    bool checks;
    bool relaxed;
    ~Restore() {
      try {
        if (checks) db.exec("PRAGMA foreign_keys=ON");
        if (relaxed) db.exec("PRAGMA synchronous=" + std::to_string(synchronous));
      } catch (const std::exception& error) {
        CDL_WARN("library") << "The scan's connection settings were not restored:" << error.what();
      }
    }
  } restore{library, synchronous, checked && !foreignKeys, synchronous > 1};
  if (restore.checks) library.exec("PRAGMA foreign_keys=OFF");
  if (restore.relaxed) library.exec("PRAGMA synchronous=NORMAL");
  LibraryDatabase::transactionAsync(library, fn);
}

void checkpointLog(const QString& libraryPath) { sql::copyLogBack(libraryPath); }

namespace {
// The tables a scan's batches fill row by row. media_evidence keeps its index: the metadata
// progress trigger looks media up in it for every queued item.
constexpr const char* kScanFilledTables =
    "'media','resources','resource_locators','local_identity','evidence',"
    "'memberships','metadata_queue','library_display','library_changes','metadata_dirty',"
    "'sync_resource_changes'";
// Indexes a first walk appends to: new rows take the batch's revision, which grows batch by
// batch, or join the metadata queue with the same state and order, ahead of the growing media
// id; or they lead with the id of a new media or file (a media's version group is its own id
// until it joins another), which starts with the clock's microseconds (newRowId). Kept, they cost
// less than their sort and the pass over their table at the end. Those leading with the time added,
// newest first, take each batch at their start: kept, they cost more than their sort.
constexpr const char* kAppendedIndexes =
    "'library_changes_revision','sync_resource_revision','metadata_queue_due',"
    "'metadata_queue_claim','metadata_queue_claim_local','resources_media','locator_resource',"
    "'evidence_resource','library_display_group'";
// The title search's automatic merges during a bulk load, and after it (the default).
constexpr const char* kPauseSearchMerges =
    "INSERT INTO library_search(library_search,rank) VALUES('automerge',0)";
constexpr const char* kResumeSearchMerges =
    "INSERT INTO library_search(library_search,rank) VALUES('automerge',4)";
}  // namespace

bool deferScanIndexes(sql::Database& library) {
  // Made again at the end in one sort each: worth it only while the rows already there are few.
  const qint64 present = library
                             .queryInt("SELECT COUNT(*) FROM (SELECT 1 FROM resources LIMIT ?)",
                                       static_cast<long long>(kDeferIndexesBelowResources))
                             .value_or(kDeferIndexesBelowResources);
  if (present >= kDeferIndexesBelowResources) return false;
  struct Index {
    std::string name;
    std::string sql;
  };
  std::vector<Index> indexes;
  {
    // Unique indexes stay: they are constraints, not only ways in.
    auto statement = library.prepare(
        std::string("SELECT name,sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                    "AND sql NOT LIKE 'CREATE UNIQUE%' AND tbl_name IN (") +
        kScanFilledTables + ") AND name NOT IN (" + kAppendedIndexes + ") ORDER BY name");
    while (statement.step()) indexes.push_back({statement.stringAt(0), statement.stringAt(1)});
  }
  if (indexes.empty()) return false;
  for (const Index& index : indexes) {
    library.execute("INSERT OR REPLACE INTO scan_deferred_indexes(name,sql) VALUES (?,?)",
                    QString::fromStdString(index.name), QString::fromStdString(index.sql));
    library.exec("DROP INDEX IF EXISTS \"" + index.name + "\"");
  }
  // The title search merges its segments after every commit; paused until the load ends, it
  // merges far less for the same index (a level full of segments still merges at once).
  library.exec(kPauseSearchMerges);
  return true;
}

void restoreScanIndexes(sql::Database& library) {
  std::vector<std::pair<std::string, std::string>> deferred;
  {
    auto statement = library.prepare("SELECT name,sql FROM scan_deferred_indexes ORDER BY name");
    while (statement.step()) deferred.emplace_back(statement.stringAt(0), statement.stringAt(1));
  }
  for (const auto& [name, sql] : deferred) {
    const bool present = library
                             .queryInt("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?",
                                       QString::fromStdString(name))
                             .has_value();
    if (!present) library.exec(sql);
    library.execute("DELETE FROM scan_deferred_indexes WHERE name=?", QString::fromStdString(name));
  }
  if (!deferred.empty()) library.exec(kResumeSearchMerges);
}

void advanceScanNode(sql::Database& library, qint64 offset, bool done, const QString& fileSourceId,
                     const QString& node) {
  library.execute("UPDATE scan_queue SET offset=?,done=? WHERE file_source_id=? AND node=?",
                  static_cast<long long>(offset), done ? 1 : 0, fileSourceId, node);
}

void advanceScanNodes(sql::Database& library, const QString& fileSourceId,
                      const QList<ScanNodeAdvance>& advances) {
  if (advances.isEmpty()) return;
  // One row per node, its last advance: the statement would take any of a node's rows.
  QHash<QString, qsizetype> last;
  for (qsizetype i = 0; i < advances.size(); ++i) last.insert(advances[i].node, i);
  LibraryRowPages advanced(library,
                           "UPDATE scan_queue SET offset=v.column3,done=v.column4 FROM (", 4,
                           ") v WHERE scan_queue.file_source_id=v.column1 AND "
                           "scan_queue.node=v.column2");
  const QByteArray source = fileSourceId.toUtf8();
  for (qsizetype i = 0; i < advances.size(); ++i) {
    const ScanNodeAdvance& advance = advances[i];
    if (last.value(advance.node) != i) continue;
    advanced.add(source, advance.node, static_cast<long long>(advance.offset),
                 advance.done ? 1 : 0);
  }
  advanced.write();
}

void setScanState(sql::Database& library, const QString& fileSourceId, const QString& status,
                  const std::optional<QString>& error) {
  library.execute(
      "INSERT INTO file_source_state(file_source_id,status,error) VALUES (?,?,?) "
      "ON CONFLICT(file_source_id) DO UPDATE SET status=excluded.status,error=excluded.error",
      fileSourceId, status, error);
}

void markScanRunning(sql::Database& library, const QString& fileSourceId) {
  setScanState(library, fileSourceId, scan_status::scanning, std::nullopt);
}

void markScanFailed(sql::Database& library, const QString& message, const QString& fileSourceId) {
  setScanState(library, fileSourceId, scan_status::failed, message);
}

void markScanComplete(sql::Database& library, const QString& fileSourceId) {
  setScanState(library, fileSourceId, scan_status::complete, std::nullopt);
  library.execute(
      "INSERT OR REPLACE INTO scan_clocks(file_source_id,operation_id,completed) VALUES (?,?,?)",
      fileSourceId, QUuid::createUuid().toString(QUuid::WithoutBraces),
      static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
}

void removeScanTask(sql::Database& library, const QString& fileSourceId) {
  // The queue goes with its task (foreign key); deleted explicitly too, for connections that
  // do not enforce foreign keys.
  library.execute("DELETE FROM scan_queue WHERE file_source_id=?", fileSourceId);
  library.execute("DELETE FROM scan_tasks WHERE file_source_id=?", fileSourceId);
}

namespace {

// The first column of a statement's rows, bound to the file source as ?1.
QStringList scanStoreIds(sql::Database& library, const char* sql, const QString& fileSourceId) {
  auto statement = library.prepare(sql);
  statement.bindAll(fileSourceId);
  QStringList ids;
  while (statement.step()) ids << statement.textAt(0);
  return ids;
}

}  // namespace

QStringList orphanedMedia(sql::Database& library, const QString& fileSourceId) {
  return scanStoreIds(
      library,
      // Media with a file here are taken away as one set (one pass over the source's evidence),
      // rather than looked for media by media.
      "SELECT m.media_id FROM (SELECT media_id FROM media_evidence WHERE file_source_id=?1 "
      "EXCEPT SELECT r.media_id FROM evidence e JOIN resources r ON r.id=e.resource_id "
      "WHERE e.file_source_id=?1 AND e.available=1) m "
      "WHERE EXISTS (SELECT 1 FROM resources r WHERE r.media_id=m.media_id)",
      fileSourceId);
}

QStringList unpagedResources(sql::Database& library, const QString& fileSourceId) {
  return scanStoreIds(
      library,
      "SELECT resource_id FROM evidence WHERE file_source_id=?1 AND available<>0 AND "
      "resource_id NOT IN (SELECT j.value FROM scan_pages p, json_each(p.resources) j WHERE "
      "p.file_source_id=?1)",
      fileSourceId);
}

namespace {

// orphanedMedia() for the given media only.
QStringList orphanedAmong(sql::Database& library, const QString& fileSourceId,
                          const QStringList& candidates) {
  auto orphaned = library.prepare(
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM media_evidence WHERE file_source_id=?1 AND "
      "media_id=?2) AND NOT EXISTS (SELECT 1 FROM resources r CROSS JOIN evidence e WHERE "
      "r.media_id=?2 AND e.resource_id=r.id AND e.file_source_id=?1 AND e.available=1) AND "
      "EXISTS (SELECT 1 FROM resources r WHERE r.media_id=?2)");
  QStringList ids;
  QSet<QString> looked;
  for (const QString& id : candidates) {
    if (looked.contains(id)) continue;
    looked.insert(id);
    orphaned.reset();
    orphaned.bindAll(fileSourceId, id);
    if (orphaned.step()) ids << id;
  }
  return ids;
}

}  // namespace

void markUnseenResourcesMissing(LibraryRepository& repository, const QString& fileSourceId,
                                const QString& batch,
                                const std::optional<QStringList>& orphansBefore,
                                const std::optional<QStringList>& candidates) {
  sql::Database& library = repository.library();
  const VisibilityPredicate visible = repository.sourceVisibility();
  QStringList gone;
  if (candidates) {
    gone = *candidates;
    // Pages this batch did not list take their files along.
    auto stale = library.prepare(
        "SELECT j.value FROM scan_pages p, json_each(p.resources) j WHERE p.file_source_id=? AND "
        "p.batch<>?");
    stale.bindAll(fileSourceId, batch);
    while (stale.step()) gone << stale.textAt(0);
  }
  QStringList marked = orphansBefore.value_or(QStringList());
  if (!candidates || !gone.isEmpty()) {
    // Only the candidates are looked at when they are known; a file a page of this batch still
    // lists (another folder may list the same item) stays available either way.
    const QString listed =
        QStringLiteral(
            "resource_id NOT IN (SELECT j.value FROM scan_pages p, json_each(p.resources) j WHERE "
            "p.file_source_id=?1 AND p.batch=?2") +
        (candidates ? QStringLiteral(" AND j.value IN (SELECT value FROM json_each(?4))")
                    : QString()) +
        QLatin1Char(')');
    const QString visibleHere =
        "EXISTS (SELECT 1 FROM resources r WHERE r.id=evidence.resource_id AND " + visible.sql +
        QLatin1Char(')');
    // The predicate's one "?" comes third, after ?1 and ?2.
    const QString where =
        candidates
            ? visibleHere +
                  QStringLiteral(" AND resource_id IN (SELECT value FROM json_each(?4)) AND ") +
                  listed
            : listed + QStringLiteral(" AND ") + visibleHere;
    auto missing = library.prepare(
        ("UPDATE evidence SET available=0 WHERE file_source_id=?1 AND seen<>?2 AND available<>0 "
         "AND " +
         where + " RETURNING (SELECT media_id FROM resources r WHERE r.id=evidence.resource_id)")
            .toStdString());
    missing.bind(1, fileSourceId);
    missing.bind(2, batch);
    missing.bind(3, visible.rules);
    if (candidates) {
      Json ids = Json::array();
      for (const QString& id : gone) ids.push_back(id.toStdString());
      missing.bind(4, QString::fromStdString(ids.dump()));
    }
    while (missing.step()) marked << missing.textAt(0);
  }
  // Pages this batch did not list are gone from the source.
  library.execute("DELETE FROM scan_pages WHERE file_source_id=? AND batch<>?", fileSourceId,
                  batch);

  const QStringList ids = orphansBefore ? orphanedAmong(library, fileSourceId, marked)
                                        : orphanedMedia(library, fileSourceId);
  auto drop = library.prepare("DELETE FROM media_evidence WHERE file_source_id=? AND media_id=?");
  for (const QString& id : ids) {
    drop.reset();
    drop.bindAll(fileSourceId, id);
    drop.execute();
  }
  pruneUnobservedMemberships(library, ids);
}

void pruneUnobservedMemberships(sql::Database& library, const QStringList& mediaIds) {
  if (mediaIds.isEmpty()) return;
  Json ids = Json::array();
  for (const QString& id : mediaIds) ids.push_back(id.toStdString());
  library.execute(
      "DELETE FROM memberships WHERE media_id IN (SELECT value FROM json_each(?)) "
      "AND NOT EXISTS (SELECT 1 FROM media_evidence me WHERE me.media_id=memberships.media_id)",
      QString::fromStdString(ids.dump()));
}

void finishScan(LibraryRepository& repository, const QString& fileSourceId, const QString& batch,
                const std::optional<QStringList>& orphansBefore,
                const std::optional<QStringList>& candidates) {
  LibraryDatabase::transaction(repository.library(), [&]() {
    restoreScanIndexes(repository.library());
    markUnseenResourcesMissing(repository, fileSourceId, batch, orphansBefore, candidates);
    removeScanTask(repository.library(), fileSourceId);
    markScanComplete(repository.library(), fileSourceId);
  });
}

}  // namespace LibraryScanStore

}  // namespace cdl
