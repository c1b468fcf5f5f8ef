#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "data/library/library_file_sources.h"
#include "data/metadata/metadata_queue.h"
#include "data/sources/config/source_config.h"

namespace cdl {

class LibraryService;
class LibraryWriteWorker;
class SourceManager;
struct SourceChange;
struct ScanSlice;
struct ScanNode;

// One listed page of a batch: where its node stands after it, and whether it is taken in
// (its entries are the next `entries` of the batch's slice) or confirmed unchanged.
struct ScanPageWrite {
  QString node;
  qint64 offset = 0;
  qint64 nextOffset = 0;
  bool done = false;
  QString signature;
  qsizetype entries = 0;
  bool confirmed = false;
  int files = 0;        // of a confirmed page: the files it holds
  QStringList folders;  // folders the page adds to the queue
};

// What a batch wrote: the files it took in or confirmed, and the files its pages no longer hold.
struct ScanBatchWritten {
  int files = 0;
  QStringList dropped;
  // Written with the connection's foreign-key checks, the batch's files not all new.
  bool checked = true;
  // Entries were taken in or files dropped: readers of the library have something to see.
  bool changed = false;
};

// The file sources of a library and their scans: listing, adding, enabling, renaming and
// removing file sources; the resumable scan that walks one through its source manager; the
// recovery of scans cut short and the reaction to source changes. Lives on the service's
// thread (a window's main thread); every library write goes through the service's writer.
class LibraryScanner : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPageSize = 100;
  static constexpr int kSliceSize = 200;
  // Files written in one transaction.
  static constexpr int kBatchFiles = 1000;
  // Files written in one transaction once a batch of the walk held only files new to the
  // library: fewer, larger commits, each writing its share of the title index at once.
  static constexpr int kBulkBatchFiles = 4000;
  // Pages in one transaction, most of them confirmed unchanged in a rescan.
  static constexpr int kBatchPages = 200;
  // Pages in one transaction alongside kBulkBatchFiles: a tree of one file per folder then still
  // fills its batches (the first full one decides the bulk load) instead of committing every 200.
  static constexpr int kBulkBatchPages = kBulkBatchFiles;
  // The walk looks for changed configurations every this many pages (and before each batch).
  static constexpr int kRecheckPages = 16;
  // Folders listed ahead of the walk, and how far back in the queue their listings are kept.
  static constexpr int kListAhead = 4;
  static constexpr int kKeepAhead = 16;
  // A local source's next folders, listed together in one call: each call costs the walk's
  // thread far more than a folder's listing, so many go at once. Listed again once fewer than
  // half of them are listed ahead; their listings are kept twice as far back.
  static constexpr int kListAheadTogether = 32;
  // One folder listed in one run stops past these, failing the scan with quotaExceeded: the
  // entries of a folder listing (kMaxListingEntries of the sources), and the pages those
  // take at kPageSize.
  static constexpr qint64 kMaxListingEntries = 100'000;
  static constexpr int kMaxListingPages = int(kMaxListingEntries / kPageSize);
  static constexpr std::chrono::milliseconds kMaxListingTime{600'000};

  // Owned by the service (a child of it).
  explicit LibraryScanner(LibraryService& service);

  // The map forms (and records) of the file sources the current account may see.
  QList<Json> fileSources();
  QList<FileSource> fileSourceList();
  QCoro::Task<QString> addFileSourceAsync(QString connectionId, QString name,
                                          std::optional<QString> root,
                                          std::optional<SourceEntry> entry = std::nullopt);
  QCoro::Task<QString> addToHomeAsync(QString connectionId, std::optional<SourceEntry> entry,
                                      QString name, std::optional<QString> root);
  void setFileSourceEnabled(const QString& id, bool enabled);
  // LibraryArgumentError "Please enter a name" for a blank name.
  void renameFileSource(const QString& id, const QString& name);
  // Removes in batches of 2000 resources; calling it again after an error continues.
  QCoro::Task<void> removeFileSourceAsync(QString id);
  qint64 fileSourceImpact(const QString& id);
  qint64 fileSourceMediaCount(const QString& id);
  QStringList fileSourcesOf(const QString& connectionId);
  QCoro::Task<void> removeFileSourcesOf(QString connectionId);

  // Starts a scan in the background (no-op while one runs). Throws "The library is closing",
  // or a state error for a file source or connection that is not visible.
  void startScan(const QString& fileSourceId, SourceManager& manager);
  // One scan to its end; fails with the scan's error after storing it.
  QCoro::Task<void> scan(QString fileSourceId, SourceManager* manager);
  // Files of the running batch seen so far (the progress of a running scan).
  qint64 scannedMediaCount(const QString& fileSourceId);
  // The metadata-queue items of the media this file source found, cancelled ones left out:
  // (done, total), done being those no longer queued, running or waiting for configuration.
  // Answered again from the queue only after a write that may change it.
  std::pair<qint64, qint64> metadataProgressFor(const QString& fileSourceId);
  // The same, with the unfinished items that wait for the network; from the same cache.
  MetadataProgress metadataProgress(const QString& fileSourceId);

  // What a screen shows without reading on its thread: the last metadata progress (and, for a
  // scanning source, scannedMediaCount) the library's query thread gave, none before the first
  // answer. A library change since the last answer asks the query thread again (one request at
  // a time, for every source asked meanwhile); fileSourceCountsChanged follows each answer.
  std::optional<MetadataProgress> knownMetadataProgress(const QString& fileSourceId);
  std::optional<qint64> knownScannedMediaCount(const QString& fileSourceId);
  // While a shown screen watches a file source, each library change asks again for its counts
  // (as the known ones would); a hidden screen stops watching and costs nothing.
  void watchCounts(const QString& fileSourceId, bool watching);

  // Lets the per-row triggers keep the derived tables instead of the set-based batch upkeep:
  // the reference the batch path is checked against.
  void setRowTriggers(bool rowTriggers) { rowTriggers_ = rowTriggers; }
  // Smaller listing limits for tests.
  void setListingLimits(int pages, qint64 entries, std::chrono::milliseconds time) {
    maxListingPages_ = pages;
    maxListingEntries_ = entries;
    maxListingTime_ = time;
  }

  // Binds the library to a manager: its account visibility, and reactions to source changes.
  void followSources(SourceManager& manager);
  // Restarts the scans that were running when the application last stopped.
  QCoro::Task<void> recoverScans(SourceManager* manager);

 signals:
  // Before each page is listed.
  void scanPass(const QString& fileSourceId, const QString& node, qint64 offset);
  // After each slice: files taken in by this run so far.
  void scanProgress(const QString& fileSourceId, int itemCount);
  void scanFinished(const QString& fileSourceId, bool success);
  // New counts for these file sources arrived from the query thread.
  void fileSourceCountsChanged(const QStringList& fileSourceIds);

 private:
  QCoro::Task<void> runScan(QString fileSourceId, QPointer<SourceManager> manager, QString newBatch,
                            std::shared_ptr<int> count);
  struct Walk;
  // A run's end once its walk stopped: the failure's pages kept and the failure given back, or
  // the scan finished in the library. Static: the scanner may be gone by then.
  static QCoro::Task<void> finishRun(QPointer<LibraryScanner> self, std::shared_ptr<Walk> walk,
                                     std::shared_ptr<LibraryWriteWorker> keep, QString fileSourceId,
                                     QString batch, std::shared_ptr<int> count,
                                     std::exception_ptr failure, bool written);
  QCoro::Task<void> walkPages(std::shared_ptr<Walk> walk, QString fileSourceId,
                              QPointer<SourceManager> manager, std::shared_ptr<int> count);
  void listAhead(const std::shared_ptr<Walk>& walk, QPointer<SourceManager> manager);
  // Reads the configurations again when someone wrote to them since the walk last looked, and
  // fails the scan when its source or file source changed.
  QCoro::Task<void> recheckConfiguration(std::shared_ptr<Walk> walk, QString fileSourceId,
                                         QPointer<SourceManager> manager);
  QCoro::Task<ScanBatchWritten> writeBatch(ScanSlice slice, QList<ScanPageWrite> pages,
                                           bool deferIndexes, bool newFilesOnly);
  Json scanRules();
  QCoro::Task<void> flush(std::shared_ptr<Walk> walk, QString fileSourceId,
                          std::shared_ptr<int> count, bool wait);
  QCoro::Task<void> endBulkWrites();
  void checkpointAhead(const std::shared_ptr<Walk>& walk);
  QCoro::Task<void> settle(std::shared_ptr<Walk> walk, QString fileSourceId,
                           std::shared_ptr<int> count);
  QCoro::Task<void> prepareAndScan(QString fileSourceId, QString root, qint64 revision,
                                   QPointer<SourceManager> manager);
  QCoro::Task<void> reportScan(bool success, qint64 durationMs, int itemCount);
  void onSourceChange(const SourceChange& change);
  QCoro::Task<void> removeQuietly(QString connectionId);
  bool scanStillValid(const QString& fileSourceId, const QString& connectionId, qint64 revision,
                      SourceManager& manager);

  // At close: the followed managers keep neither this library's writer nor a subscription.
  void unfollowSources();

  struct Followed {
    QMetaObject::Connection changes;
    QMetaObject::Connection destroyed;
  };
  LibraryService& service_;
  QHash<SourceManager*, Followed> followed_;
  bool rowTriggers_ = false;
  int maxListingPages_ = kMaxListingPages;
  qint64 maxListingEntries_ = kMaxListingEntries;
  std::chrono::milliseconds maxListingTime_ = kMaxListingTime;
  // The last metadata progress of each file source with the revision it was read at; a scan
  // batch (its writes bypass the revision's triggers) drops its file source's entry.
  struct CachedProgress {
    qint64 revision = -1;
    MetadataProgress progress;
  };
  QHash<QString, CachedProgress> progress_;

  // The counts of knownMetadataProgress, filled from the query thread.
  struct KnownCounts {
    qint64 revision = -1;
    std::optional<MetadataProgress> progress;
    std::optional<qint64> scanned;
    bool stale = true;
    bool scanning = false;  // the last ask was for the files found
    int watchers = 0;
  };
  void askCounts(const QString& fileSourceId);
  QCoro::Task<void> readCounts();
  QHash<QString, KnownCounts> known_;
  bool countsAsked_ = false;
  bool countsReading_ = false;
};

}  // namespace cdl
