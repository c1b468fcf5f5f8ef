#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

class LibraryRepository;

// Stored scan statuses of a file source; screens show them through scanStatusLabel.
namespace scan_status {
inline const QString waiting = QStringLiteral("待扫描");
inline const QString scanning = QStringLiteral("扫描中");
inline const QString complete = QStringLiteral("扫描完成");
inline const QString failed = QStringLiteral("扫描失败");
inline const QString interrupted = QStringLiteral("扫描中断");
// The error the library's recovery stores for an interrupted scan.
inline const QString scanAgain = QStringLiteral("请重新扫描");
}  // namespace scan_status

// The label of a stored status in the current text language; an unknown text is shown as it is.
QString scanStatusLabel(const QString& status);
// The shown form of a stored scan error: the recovery's marker becomes "Please scan again".
std::optional<QString> scanStatusError(const std::optional<QString>& error);

struct ScanTask {
  QString batch;
  qint64 revision = 0;
};

struct ScanNode {
  QString node;  // "" is the connection's own root
  qint64 offset = 0;
};

// The resumable state of file-source scans in the library database: the task with its batch,
// the queue of folders still to list, the status row and the end-of-scan reconciliation. All
// writes run on the writer's connection.
namespace LibraryScanStore {
std::optional<ScanTask> scanTask(sql::Database& library, const QString& fileSourceId);
// Every folder the task queued, listed to its end or not: a scan keeps the queue in memory and
// writes it back with each batch, so a resumed scan starts where the last written batch stood.
struct QueuedScanNode {
  ScanNode node;
  bool done = false;
};
QList<QueuedScanNode> scanQueue(sql::Database& library, const QString& fileSourceId);
// Queues folders to list, in one statement (a folder already queued keeps its place and state).
void queueScanNodes(sql::Database& library, const QString& fileSourceId, const QStringList& nodes);
// A page as the last scan took it in.
struct StoredScanPage {
  QString signature;
  int files = 0;
};
// Every stored page of the source, by node and offset.
using StoredScanPages = QHash<QPair<QString, qint64>, StoredScanPage>;
StoredScanPages scanPages(sql::Database& library, const QString& fileSourceId);
// A page the batch took in: its signature and the resources of its files. Gives the resources
// the page held before that it no longer holds.
QStringList recordScanPage(sql::Database& library, const QString& fileSourceId, const QString& node,
                           qint64 offset, const QString& signature, const QString& batch,
                           const QStringList& resources);
// The pages a batch took in, in the order listed, as recordScanPage one after another would leave
// them, in two statements: the resources they held before that they no longer hold.
struct ScanPageRecord {
  QString node;
  qint64 offset = 0;
  QString signature;
  QStringList resources;
};
QStringList recordScanPages(sql::Database& library, const QString& fileSourceId,
                            const QString& batch, const QList<ScanPageRecord>& pages);
// A page the batch listed unchanged: its files count as seen by the batch without being written.
// False when the stored page no longer has that signature.
bool confirmScanPage(sql::Database& library, const QString& fileSourceId, const QString& node,
                     qint64 offset, const QString& signature, const QString& batch);

// Entries of the current batch seen so far; 0 without a task.
qint64 scannedMediaCount(sql::Database& library, const QString& fileSourceId);

// Keeps a task of the same revision, else starts one with a new batch from the root.
void prepareScan(sql::Database& library, const QString& fileSourceId, const QString& root,
                 qint64 revision);
// The batch in force: the stored one for the same revision, else newBatch from the root.
QString beginScan(sql::Database& library, const QString& fileSourceId, const QString& newBatch,
                  qint64 revision, const QString& root);
// A scan's run of batches on the writer's connection: the write-ahead log is copied into the
// database rarely instead of every 1000 pages, so a page that several batches wrote is copied
// once, a larger page cache keeps the pages the batches share, and the log's file keeps its size
// when the log starts over. endBulkWrites gives the connection SQLite's defaults (and the
// library's log limit) back and checkpoints, emptying the log when no reader holds it; neither
// runs inside a transaction.
void beginBulkWrites(sql::Database& library);
void endBulkWrites(sql::Database& library);
// Runs fn in a transaction of its own that commits as a deferred write does (see
// LibraryWriter::writeAnyDeferred). With foreignKeys false the connection checks no foreign key
// meanwhile: only for writes whose every row refers to rows known to be there (a batch of files
// new to the library writes each parent before its children). In a transaction already open, fn
// joins it as it is. Not itself inside a transaction, then: the checks cannot switch there.
void runScanTransaction(sql::Database& library, bool foreignKeys, const std::function<void()>& fn);
// Copies what the log holds into the database file on a connection of its own, off the writer's
// thread, waiting for neither readers nor the writer (which goes on appending meanwhile). A
// scan runs it after each batch: the writer's checkpoint at the bound then finds little left to
// copy, and the log starts over instead of growing.
void checkpointLog(const QString& libraryPath);
// A first scan into a small library loads its rows as a bulk load does: the secondary indexes
// of the tables it fills are dropped before its first full batch and made again, each in one
// sort, when it ends. What was dropped is kept in scan_deferred_indexes, in the same
// transaction, so a scan cut short gets them back when the library next opens. Both run inside
// the writer's transaction; restoreScanIndexes makes only those still missing. The title search's
// automatic merges pause for the same span.
inline constexpr qint64 kDeferIndexesBelowResources = 20'000;
bool deferScanIndexes(sql::Database& library);
void restoreScanIndexes(sql::Database& library);
void advanceScanNode(sql::Database& library, qint64 offset, bool done, const QString& fileSourceId,
                     const QString& node);
// The advances of a batch's pages, in the order listed, in one statement: each queued node gets
// its last one.
struct ScanNodeAdvance {
  QString node;
  qint64 offset = 0;
  bool done = false;
};
void advanceScanNodes(sql::Database& library, const QString& fileSourceId,
                      const QList<ScanNodeAdvance>& advances);
void setScanState(sql::Database& library, const QString& fileSourceId, const QString& status,
                  const std::optional<QString>& error);
void markScanRunning(sql::Database& library, const QString& fileSourceId);
void markScanFailed(sql::Database& library, const QString& message, const QString& fileSourceId);
void markScanComplete(sql::Database& library, const QString& fileSourceId);
void removeScanTask(sql::Database& library, const QString& fileSourceId);

// Files of the source not seen by the batch become unavailable (unless the space's rules hide
// them); media left without an available file lose this source's evidence and, with no other
// evidence, their membership.
// With orphansBefore (orphanedMedia() of the source, read at any time during its scan), only
// those media and the media of the files marked now are looked at: a scan's own writes leave no
// other media without a file (resources never change media), so a rescan that finds nothing
// gone does no pass over the whole source here.
// With candidates as well (unpagedResources() read at any time during the scan's run, with all
// that recordScanPage dropped in that run), only those and the files of the pages the batch did
// not list are looked at for files gone: any other file is on a page the batch listed, so an
// unchanged rescan marks nothing without a pass over the source's files.
void markUnseenResourcesMissing(LibraryRepository& repository, const QString& fileSourceId,
                                const QString& batch,
                                const std::optional<QStringList>& orphansBefore = std::nullopt,
                                const std::optional<QStringList>& candidates = std::nullopt);
// Media with this source's evidence, resources, and no available file of the source.
QStringList orphanedMedia(sql::Database& library, const QString& fileSourceId);
// Available files of the source that no stored page of it lists.
QStringList unpagedResources(sql::Database& library, const QString& fileSourceId);
void pruneUnobservedMemberships(sql::Database& library, const QStringList& mediaIds);
// The end of a complete scan, in one transaction.
void finishScan(LibraryRepository& repository, const QString& fileSourceId, const QString& batch,
                const std::optional<QStringList>& orphansBefore = std::nullopt,
                const std::optional<QStringList>& candidates = std::nullopt);
}  // namespace LibraryScanStore

}  // namespace cdl
