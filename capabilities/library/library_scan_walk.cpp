#include "capabilities/library/library_scanner.h"

#include <sqlite3.h>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>
#include <map>

#include "capabilities/library/library_scanner_parts.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/sources/source_space_sync.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_errors.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_ingest.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "data/library/library_texts.h"
#include "data/library/library_write_worker.h"
#include "data/library/source_visibility.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sync/account_sync_service.h"

namespace cdl {

namespace {

Json finishArguments(const QString& fileSourceId, const QString& batch,
                     const std::optional<QStringList>& orphans,
                     const std::optional<QStringList>& candidates) {
  Json arguments = Json::object();
  arguments["scope"] = fileSourceId.toStdString();
  arguments["batch"] = batch.toStdString();
  const auto put = [&arguments](const char* key, const std::optional<QStringList>& list) {
    if (!list) return;
    Json ids = Json::array();
    for (const QString& id : *list) ids.push_back(id.toStdString());
    arguments[key] = std::move(ids);
  };
  put("orphans", orphans);
  put("candidates", candidates);
  return arguments;
}

}  // namespace

namespace {

// A page listed ahead of the walk: its answer or failure once done is finished.
struct ListedAhead {
  qint64 offset = 0;
  std::optional<BrowseResult> page;
  std::exception_ptr error;
  std::shared_ptr<QPromise<void>> done = std::make_shared<QPromise<void>>();
};

QCoro::Task<void> listPageAhead(QPointer<SourceManager> manager, QString instanceId,
                                BrowseRequest request, std::shared_ptr<ListedAhead> into) {
  if (manager) {
    QCoro::Task<BrowseResult> browsing = manager->browse(instanceId, request);
    try {
      into->page = co_await std::move(browsing);
    } catch (...) {
      into->error = std::current_exception();
    }
  } else {
    into->error = std::make_exception_ptr(LibraryStateError(libraryText(LibraryText::closing)));
  }
  into->done->finish();
}

// Pages listed ahead in one call of the source; a folder it did not list (it failed, or the source
// lists one folder per call) is listed ahead alone, as listPageAhead does, which keeps its failure.
QCoro::Task<void> listPagesAhead(QPointer<SourceManager> manager, QString instanceId,
                                 QList<BrowseRequest> requests,
                                 QList<std::shared_ptr<ListedAhead>> into) {
  std::optional<QList<std::optional<BrowseResult>>> pages;
  if (manager) {
    QCoro::Task<QList<std::optional<BrowseResult>>> browsing =
        manager->browseAhead(instanceId, requests);
    try {
      pages = co_await std::move(browsing);
    } catch (const std::exception& error) {
      CDL_DEBUG("library") << "The scan's next folders were not listed ahead:" << error.what();
    }
  }
  for (qsizetype i = 0; i < into.size(); ++i) {
    if (pages && i < pages->size() && (*pages)[i]) {
      into[i]->page = std::move(*(*pages)[i]);
      into[i]->done->finish();
    } else {
      detach(listPageAhead(manager, instanceId, requests[i], into[i]),
             QStringLiteral("Listing ahead of a scan"));
    }
  }
}

// What the end of a scan reads ahead (see Walk::readAhead).
struct ScanReadAhead {
  QStringList orphans;
  QStringList unpaged;
};

}  // namespace

// The state of one scan's walk. Listed pages are gathered into batches of about kBatchFiles
// files (kBulkBatchFiles while they are all new), each written (with the advance of its nodes
// and the folders its pages queued) in one transaction while the next pages are listed.
struct LibraryScanner::Walk {
  ScanSlice pending;
  QList<ScanPageWrite> pages;
  QString context;  // what else decides how a page is taken in
  Json rules;       // the space's rules folders are queued by
  std::optional<QCoro::Task<ScanBatchWritten>> inflight;
  // Read on a connection of their own while the walk lists: the source's media without an
  // available file, and its available files that no stored page lists. The end of the scan
  // looks at those media and at those of the files it marks, not at every media of the source;
  // and for files gone, at those files, the files this run's pages no longer hold (dropped) and
  // those of the pages the batch did not list, not at every file.
  std::optional<QCoro::Task<ScanReadAhead>> readAhead;
  QStringList dropped;
  std::optional<ScanNode> continuation;  // the next page of the node just listed
  // The folders still to list, in the order of their ids' UTF-8 bytes (the order SQLite gives
  // the stored queue), and every folder queued so far. The stored queue gets the same folders
  // with each batch; listing never waits for it to be read back.
  std::map<QByteArray, ScanNode> queue;
  QSet<QString> queued;
  // First pages of the folders next in the queue, listed while the walk works on the current
  // one; the walk takes each when it reaches its folder, so pages come to it in the same order.
  std::map<QByteArray, std::shared_ptr<ListedAhead>> ahead;
  // The pages as the last scans took them in, read once as the walk starts.
  LibraryScanStore::StoredScanPages stored;
  // Listings of pages confirmed unchanged, freed off this thread with the next batch.
  QList<QList<SourceEntry>> confirmedListings;
  // The library file (empty for one that is not a file) and the copy of its log into it that a
  // pool thread makes after each batch, while the writer goes on with the next: the writer's
  // own checkpoint at the bound then finds little left to copy before the log starts over.
  QString checkpointPath;
  QFuture<void> checkpoint;
  int passes = 0;
  bool indexesDecided = false;
  // Batches are tried as files new to the library (see writeBatch) until one is not.
  bool newFilesOnly = true;
  // The files a batch gathers before it is written: kBulkBatchFiles after a batch of new files.
  int batchFiles = kBatchFiles;
  int batchPages = kBatchPages;
  std::pair<int64_t, int64_t> configurationKey{-1, -1};
  // The folder being listed in this run: its pages and entries so far, since when.
  std::optional<QString> listing;
  int listingPages = 0;
  qint64 listingEntries = 0;
  QElapsedTimer listingClock;
};

namespace {

// Changes when any connection commits to the configuration database, this one included.
std::pair<int64_t, int64_t> configurationKey(sql::Database& configuration) {
  return {configuration.dataVersion(), sqlite3_total_changes64(configuration.handle())};
}

// Equal for two listings of a page that the ingest would take in the same way.
// An entry's line of its page's signature, which stored pages are compared by. Joined directly
// (a rescan signs every page it lists), it is what the arg() chain below gives for any text
// without a '%', which arg() would take for a placeholder of its own.
QString signatureLine(const SourceEntry& entry) {
  const QString size = entry.size ? QString::number(*entry.size) : QStringLiteral("-");
  const QChar percent = QLatin1Char('%');
  if (entry.ref.instance.contains(percent) || entry.ref.id.contains(percent) ||
      entry.name.contains(percent)) {
    return QStringLiteral("\n%1\t%2\t%3\t%4\t%5\t%6")
        .arg(entry.ref.instance, entry.ref.id, entry.name)
        .arg(entry.isFolder ? 1 : 0)
        .arg(entry.isDisc ? 1 : 0)
        .arg(size);
  }
  return QLatin1Char('\n') + entry.ref.instance + QLatin1Char('\t') + entry.ref.id +
         QLatin1Char('\t') + entry.name + QLatin1Char('\t') +
         QLatin1Char(entry.isFolder ? '1' : '0') + QLatin1Char('\t') +
         QLatin1Char(entry.isDisc ? '1' : '0') + QLatin1Char('\t') + size;
}

// Appends the UTF-8 form of a field of a signature line; false, with nothing appended, for a text
// holding a '%' (its line goes the arg() way). Fields lie between ASCII separators, so their
// forms joined are the form of the joined line.
bool appendSignatureField(QByteArray& line, QStringView text) {
  bool ascii = true;
  for (const QChar c : text) {
    if (c == QLatin1Char('%')) return false;
    ascii = ascii && c.unicode() < 0x80;
  }
  if (!ascii) {
    line += text.toUtf8();
    return true;
  }
  const qsizetype at = line.size();
  line.resize(at + text.size());
  char* out = line.data() + at;
  for (const QChar c : text) *out++ = char(c.unicode());
  return true;
}

// The UTF-8 form of signatureLine(entry), appended to lines.
void appendSignatureLine(QByteArray& lines, const SourceEntry& entry) {
  const qsizetype start = lines.size();
  lines += '\n';
  bool plain = appendSignatureField(lines, entry.ref.instance);
  if (plain) {
    lines += '\t';
    plain = appendSignatureField(lines, entry.ref.id);
  }
  if (plain) {
    lines += '\t';
    plain = appendSignatureField(lines, entry.name);
  }
  if (!plain) {
    lines.truncate(start);
    lines += signatureLine(entry).toUtf8();
    return;
  }
  lines += '\t';
  lines += entry.isFolder ? '1' : '0';
  lines += '\t';
  lines += entry.isDisc ? '1' : '0';
  lines += '\t';
  if (entry.size) {
    lines += QByteArray::number(*entry.size);
  } else {
    lines += '-';
  }
}

QString pageSignature(const QString& context, const QList<SourceEntry>& entries) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  QByteArray lines = context.toUtf8();
  lines.reserve(lines.size() + entries.size() * 128);
  for (const SourceEntry& entry : entries) appendSignatureLine(lines, entry);
  hash.addData(lines);
  return QString::fromLatin1(hash.result().toHex());
}

// What else decides how a page is taken in.
QString scanContext(const ScanSlice& slice, const Json& rules) {
  Json context = Json::object();
  context["id"] = slice.config.id.toStdString();
  context["kind"] = static_cast<int>(slice.config.kind);
  context["exclusions"] = slice.config.scanExclusions.join(QLatin1Char('\n')).toStdString();
  context["root"] = slice.root.toStdString();
  context["extensions"] = slice.extensions.join(QLatin1Char(',')).toStdString();
  context["rules"] = rules;
  return QString::fromStdString(context.dump());
}

}  // namespace

Json LibraryScanner::scanRules() {
  // The space's shared-source rules apply only with a signed-in account.
  LibraryRepository& repository = service_.repository();
  if (!ConfigurationDatabase::dataAccount(repository.configuration())) return Json::array();
  return SourceVisibility::rules(repository.configuration(), repository.activeAccount());
}

QCoro::Task<ScanBatchWritten> LibraryScanner::writeBatch(ScanSlice slice,
                                                         QList<ScanPageWrite> pages,
                                                         bool deferIndexes, bool newFilesOnly) {
  // Outside a transaction: the write opens its own, with the foreign-key checks off while the
  // batch holds only files new to the library.
  auto write = [slice, pages, deferIndexes, newFilesOnly](LibraryWriteScope& scope) {
    LibraryService& service = scope.get<LibraryService>();
    sql::Database& library = scope.database();
    const QString& id = slice.fileSourceId;
    ScanBatchWritten written;
    auto attempt = [&](bool uncheckedKeys) {
      written = ScanBatchWritten{};
      checkScanMayWrite(service.repository(), id, slice.config.id, slice.config.revision);
      if (deferIndexes) LibraryScanStore::deferScanIndexes(library);
      QStringList taken;
      written.changed = !slice.entries.isEmpty();
      if (written.changed)
        written.files = service.scanIngest().ingestScanBatch(slice, &taken, uncheckedKeys);
      // The queue's rows refer to the scan's task.
      if (uncheckedKeys && !LibraryScanStore::scanTask(library, id)) throw ScanNeedsCheckedWrites();
      // The pages taken in, the folders queued and the nodes' advances go in one statement
      // each: one per page cost a first scan of one-film folders more than its files' rows.
      qsizetype at = 0;
      QList<LibraryScanStore::ScanPageRecord> records;
      QStringList folders;
      QList<LibraryScanStore::ScanNodeAdvance> advances;
      advances.reserve(pages.size());
      for (const ScanPageWrite& page : pages) {
        if (page.confirmed) {
          if (!LibraryScanStore::confirmScanPage(library, id, page.node, page.offset,
                                                 page.signature, slice.batch)) {
            throw LibraryStateError(libraryText(LibraryText::sourceChanged));
          }
          written.files += page.files;
        } else if (page.entries > 0) {
          QStringList resources;
          for (qsizetype i = at; i < at + page.entries; ++i) {
            if (!taken[i].isEmpty()) resources << taken[i];
          }
          at += page.entries;
          records.append({page.node, page.offset, page.signature, std::move(resources)});
        }
        folders += page.folders;
        advances.append({page.node, page.nextOffset, page.done});
      }
      written.dropped += LibraryScanStore::recordScanPages(library, id, slice.batch, records);
      LibraryScanStore::queueScanNodes(library, id, folders);
      LibraryScanStore::advanceScanNodes(library, id, advances);
    };
    if (newFilesOnly && !library.inTransaction()) {
      try {
        LibraryScanStore::runScanTransaction(library, false, [&] { attempt(true); });
        written.checked = false;
        return written;
      } catch (const ScanNeedsCheckedWrites&) {
        // Rolled back: taken in again below with every check.
      }
    }
    LibraryScanStore::runScanTransaction(library, true, [&] { attempt(false); });
    return written;
  };
  co_return co_await service_.writer().write(std::move(write), false);
}

QCoro::Task<void> LibraryScanner::settle(std::shared_ptr<Walk> walk, QString fileSourceId,
                                         std::shared_ptr<int> count) {
  QPointer<LibraryScanner> self(this);
  if (!walk->inflight) co_return;
  QCoro::Task<ScanBatchWritten> writing = std::move(*walk->inflight);
  walk->inflight.reset();
  const ScanBatchWritten taken = co_await std::move(writing);
  if (!self) throw LibraryStateError(libraryText(LibraryText::closing));
  *count += taken.files;
  walk->dropped += taken.dropped;
  if (taken.checked) walk->newFilesOnly = false;
  walk->batchFiles = taken.checked ? kBatchFiles : kBulkBatchFiles;
  walk->batchPages = taken.checked ? kBatchPages : kBulkBatchPages;
  checkpointAhead(walk);
  // Pages confirmed unchanged wake no reader; the scan's end notifies once anyway.
  if (taken.changed || !taken.dropped.isEmpty()) service_.notifyChanged();
  progress_.remove(fileSourceId);
  if (auto known = known_.find(fileSourceId); known != known_.end()) known->revision = -1;
  emit scanProgress(fileSourceId, *count);
}

void LibraryScanner::checkpointAhead(const std::shared_ptr<Walk>& walk) {
  if (walk->checkpointPath.isEmpty()) return;
  if (walk->checkpoint.isValid() && !walk->checkpoint.isFinished()) return;
  walk->checkpoint = QtConcurrent::run([path = walk->checkpointPath]() {
    try {
      LibraryScanStore::checkpointLog(path);
    } catch (const std::exception& error) {
      // The writer's own checkpoints then copy the log.
      CDL_DEBUG("library") << "The scan's log was not copied ahead:" << error.what();
    }
  });
}

QCoro::Task<void> LibraryScanner::flush(std::shared_ptr<Walk> walk, QString fileSourceId,
                                        std::shared_ptr<int> count, bool wait) {
  co_await settle(walk, fileSourceId, count);
  if (walk->pending.entries.isEmpty() && walk->pages.isEmpty()) co_return;
  ScanSlice slice = walk->pending;
  walk->pending.entries.clear();
  QList<ScanPageWrite> pages = std::move(walk->pages);
  walk->pages.clear();
  if (!walk->confirmedListings.isEmpty()) {
    auto release = [listings = std::move(walk->confirmedListings)]() mutable { listings.clear(); };
    walk->confirmedListings.clear();
    QThreadPool::globalInstance()->start(std::move(release));
  }
  // The first full batch of a run decides whether its rows are bulk-loaded.
  const bool deferIndexes = !walk->indexesDecided && slice.entries.size() >= kBatchFiles;
  if (slice.entries.size() >= kBatchFiles) walk->indexesDecided = true;
  walk->inflight = writeBatch(std::move(slice), std::move(pages), deferIndexes, walk->newFilesOnly);
  if (wait) co_await settle(walk, fileSourceId, count);
}

QCoro::Task<void> LibraryScanner::runScan(QString fileSourceId, QPointer<SourceManager> manager,
                                          QString newBatch, std::shared_ptr<int> count) {
  QPointer<LibraryScanner> self(this);
  auto keep = service_.workerWriter();
  const std::optional<Json> row =
      LibraryFileSourceStore::fileSource(service_.repository(), fileSourceId);
  if (!row) throw LibraryStateError(libraryText(LibraryText::fileSourceMissing));
  const FileSource source = FileSource::fromRow(*row);
  if (!source.enabled) throw LibraryStateError(libraryText(LibraryText::fileSourceDisabled));
  if (!manager) throw LibraryStateError(libraryText(LibraryText::scanIncomplete));
  co_await manager->load();
  if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
  std::optional<SourceConfig> found;
  const QList<SourceConfig> loaded = manager->configs();
  if (const SourceConfig* config = configOf(loaded, source.source)) found = *config;
  if (!found) throw LibraryStateError(libraryText(LibraryText::scanIncomplete));
  const SourceConfig config = *found;
  if (!config.enabled || config.scanMode == ScanMode::disabled) {
    throw LibraryStateError(libraryText(LibraryText::scanningNotEnabled));
  }
  QString rootPath = config.rootPath();
  if (config.kind == SourceKind::local) {
    const QString resolved = QFileInfo(rootPath).canonicalFilePath();
    if (!resolved.isEmpty()) rootPath = resolved;
  }
  const qint64 revision = config.revision;
  const QStringList extensions = manager->scanExtensions();

  const QString fsRoot = source.root.value_or(QString());
  auto begin = [fileSourceId, newBatch, revision, fsRoot](LibraryWriteScope& scope) {
    return LibraryScanStore::beginScan(scope.database(), fileSourceId, newBatch, revision, fsRoot);
  };
  const QString batch = co_await service_.writer().write(std::move(begin));
  if (!self) throw LibraryStateError(libraryText(LibraryText::closing));
  auto bulk = [](LibraryWriteScope& scope) { LibraryScanStore::beginBulkWrites(scope.database()); };
  co_await service_.writer().write(std::move(bulk), false);
  if (!self) throw LibraryStateError(libraryText(LibraryText::closing));

  auto walk = std::make_shared<Walk>();
  walk->pending.config = config;
  walk->pending.root = rootPath;
  walk->pending.fileSourceId = fileSourceId;
  walk->pending.batch = batch;
  walk->pending.extensions = extensions;
  walk->pending.rowTriggers = rowTriggers_;
  walk->pending.queueFolders = false;
  walk->configurationKey = configurationKey(service_.repository().configuration());
  walk->rules = scanRules();
  walk->context = scanContext(walk->pending, walk->rules);
  const QString libraryPath = service_.repository().library().path();
  if (QFileInfo(libraryPath).isFile()) {
    auto reading = [libraryPath, fileSourceId]() {
      sql::Database reader = sql::Database::open(libraryPath, sql::OpenMode::ReadOnly);
      LibraryDatabase::configureConnection(reader);
      ScanReadAhead read;
      read.orphans = LibraryScanStore::orphanedMedia(reader, fileSourceId);
      read.unpaged = LibraryScanStore::unpagedResources(reader, fileSourceId);
      return read;
    };
    walk->readAhead = runOnPool(std::move(reading));
    walk->checkpointPath = libraryPath;
  }
  std::exception_ptr failure;
  QCoro::Task<void> walking = walkPages(walk, fileSourceId, manager, count);
  try {
    co_await std::move(walking);
  } catch (...) {
    failure = std::current_exception();
  }
  // A batch still being written is waited for: its files count, and its error is the scan's.
  QCoro::Task<void> settling = settle(walk, fileSourceId, count);
  bool written = true;
  try {
    co_await std::move(settling);
  } catch (...) {
    written = false;
    if (!failure) failure = std::current_exception();
  }
  // The last copy of the log runs beside the end of the run. Awaited on every path, as the read
  // ahead is: their connections close before the scan ends.
  std::exception_ptr ended;
  QCoro::Task<void> finishing =
      finishRun(self, walk, keep, fileSourceId, batch, count, failure, written);
  try {
    co_await std::move(finishing);
  } catch (...) {
    ended = std::current_exception();
  }
  // A row per folder of the tree each: freeing them here held the window at a large tree's end.
  auto release = [stored = std::move(walk->stored), queued = std::move(walk->queued)]() mutable {
    stored.clear();
    queued.clear();
  };
  walk->stored.clear();
  walk->queued.clear();
  QThreadPool::globalInstance()->start(std::move(release));
  if (walk->checkpoint.isValid()) {
    FutureSettled copied(walk->checkpoint);  // g++ 12: see docs/ARCHITECTURE.md
    co_await copied;
  }
  if (ended) std::rethrow_exception(ended);
  if (!self) co_return;
  // The scan's clock row is written now: the engine reads it for the scan's operation time.
  if (LibrarySync* sync = service_.sync()) sync->captureScanClock(fileSourceId);
}

QCoro::Task<void> LibraryScanner::finishRun(QPointer<LibraryScanner> self,
                                            std::shared_ptr<Walk> walk,
                                            std::shared_ptr<LibraryWriteWorker> keep,
                                            QString fileSourceId, QString batch,
                                            std::shared_ptr<int> count, std::exception_ptr failure,
                                            bool written) {
  std::optional<QStringList> orphansBefore;
  std::optional<QStringList> candidates;
  if (walk->readAhead) {
    QCoro::Task<ScanReadAhead> reading = std::move(*walk->readAhead);
    walk->readAhead.reset();
    std::optional<ScanReadAhead> read;
    try {
      read = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& error) {
      // The end of the scan then looks at every media and file of the source.
      CDL_DEBUG("library") << "The scan's end was not read ahead:" << error.what();
    }
    if (read) {
      orphansBefore = std::move(read->orphans);
      candidates = std::move(read->unpaged);
    }
  }
  if (failure && written && self) {
    // Pages listed before the failure keep their progress, as if written one by one.
    QCoro::Task<void> saving = self->flush(walk, fileSourceId, count, true);
    try {
      co_await std::move(saving);
    } catch (const std::exception& error) {
      CDL_DEBUG("library") << "Pages listed before the scan failed were not kept:" << error.what();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!self) throw LibraryStateError(libraryText(LibraryText::closing));

  if (candidates) *candidates += walk->dropped;
  if (keep) {
    const Json arguments = finishArguments(fileSourceId, batch, orphansBefore, candidates);
    co_await keep->request(QStringLiteral("finishScan"), arguments);
  } else {
    // g++ 12: see docs/ARCHITECTURE.md
    const QString id = fileSourceId;
    const QString scanBatch = batch;
    auto finish = [id, scanBatch, orphansBefore, candidates](LibraryWriteScope& scope) {
      LibraryScanStore::finishScan(scope.get<LibraryService>().repository(), id, scanBatch,
                                   orphansBefore, candidates);
    };
    co_await self->service_.writer().write(std::move(finish));
  }
}

QCoro::Task<void> LibraryScanner::endBulkWrites() {
  // Scans of other file sources share the connection: the last one to end restores it.
  for (const QString& work : service_.activeWork()) {
    if (!work.startsWith(QLatin1String("metadata:"))) co_return;
  }
  if (service_.isClosing()) co_return;
  auto keep = service_.workerWriter();
  // Outside a transaction: the checkpoint cannot run inside one.
  auto end = [](LibraryWriteScope& scope) { LibraryScanStore::endBulkWrites(scope.database()); };
  QCoro::Task<void> ending = service_.writer().write(std::move(end), false);
  try {
    co_await std::move(ending);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& error) {
    // A closed writer took its connection, and its setting, along.
    CDL_DEBUG("library") << "The scan's log checkpoint did not run:" << error.what();
  }
}

QCoro::Task<void> LibraryScanner::walkPages(std::shared_ptr<Walk> walk, QString fileSourceId,
                                            QPointer<SourceManager> manager,
                                            std::shared_ptr<int> count) {
  QPointer<LibraryScanner> self(this);
  const SourceConfig config = walk->pending.config;
  // Read on the writer, after the scan's own writes: a rescan's pages are a row per folder, and
  // reading a large tree's on this thread held the window for tens of milliseconds.
  auto readStored = [fileSourceId](LibraryWriteScope& scope) {
    return std::make_pair(LibraryScanStore::scanPages(scope.database(), fileSourceId),
                          LibraryScanStore::scanQueue(scope.database(), fileSourceId));
  };
  auto storedRead = co_await service_.writer().write(std::move(readStored), false);
  if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
  walk->stored = std::move(storedRead.first);
  for (const auto& [stored, done] : storedRead.second) {
    walk->queued.insert(stored.node);
    if (!done) walk->queue.emplace(stored.node.toUtf8(), stored);
  }
  for (;;) {
    std::optional<ScanNode> node;
    if (walk->continuation) {
      node = walk->continuation;
    } else if (!walk->queue.empty()) {
      node = walk->queue.begin()->second;
    }
    walk->continuation.reset();
    if (!node) break;
    BrowseRequest request;
    if (!node->node.isEmpty()) request.parent = ResourceRef{config.id, node->node};
    request.offset = node->offset;
    request.limit = kPageSize;
    ++walk->passes;
    if (service_.isClosing()) throw LibraryStateError(libraryText(LibraryText::closing));
    if (walk->passes % 100 == 0) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    }
    if (walk->listing != node->node) {
      walk->listing = node->node;
      walk->listingPages = 0;
      walk->listingEntries = 0;
      walk->listingClock.start();
    }
    emit scanPass(fileSourceId, node->node, node->offset);
    std::shared_ptr<ListedAhead> listed;
    if (const auto found = walk->ahead.find(node->node.toUtf8()); found != walk->ahead.end()) {
      if (found->second->offset == node->offset) listed = found->second;
      walk->ahead.erase(found);
    }
    BrowseResult page;
    if (listed) {
      FutureSettled listedSettled(listed->done->future());  // g++ 12: see docs/ARCHITECTURE.md
      co_await listedSettled;
      if (listed->error) std::rethrow_exception(listed->error);
    }
    if (listed && listed->page) {
      page = std::move(*listed->page);
    } else {
      QCoro::Task<BrowseResult> browsing = manager->browse(config.id, request);
      page = co_await std::move(browsing);
    }
    if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    if (service_.isClosing()) throw LibraryStateError(libraryText(LibraryText::closing));
    // Looked at every few pages and before each batch is written (the writer checks the source
    // again itself): a look is a read transaction, too dear for every folder.
    if (walk->passes % kRecheckPages == 0 ||
        walk->pending.entries.size() + page.entries.size() >= walk->batchFiles ||
        walk->pages.size() + 1 >= walk->batchPages) {
      co_await recheckConfiguration(walk, fileSourceId, manager);
      if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    }
    bool described = false;
    QStringList added;
    for (const SourceEntry& entry : page.entries) {
      described = described || entry.media.has_value();
      // The ingest refuses the whole batch for a foreign entry; it queues nothing.
      if (entry.isFolder && entry.ref.instance == config.id &&
          !walk->queued.contains(entry.ref.id) &&
          scanTakesEntry(config, walk->pending.root, walk->rules, entry)) {
        walk->queued.insert(entry.ref.id);
        walk->queue.emplace(entry.ref.id.toUtf8(), ScanNode{entry.ref.id, 0});
        added << entry.ref.id;
      }
    }
    // A page listed as the last scan took it in is only confirmed; its folders still go to the
    // queue. Entries the source describes are always taken in: the signature leaves that out.
    ScanPageWrite write;
    write.node = node->node;
    write.offset = request.offset;
    write.signature = pageSignature(walk->context, page.entries);
    write.folders = std::move(added);
    if (!described && !page.entries.isEmpty()) {
      const auto stored = walk->stored.constFind({node->node, request.offset});
      if (stored != walk->stored.cend() && stored->signature == write.signature) {
        write.confirmed = true;
        write.files = stored->files;
      }
    }
    if (!write.confirmed) {
      walk->pending.entries.append(page.entries);
      write.entries = page.entries.size();
    } else {
      walk->confirmedListings.append(std::move(page.entries));
    }
    if (page.nextOffset && *page.nextOffset <= request.offset) {
      co_await flush(walk, fileSourceId, count, true);
      throw LibraryStateError(libraryText(LibraryText::cursorStuck));
    }
    const bool done = !page.nextOffset.has_value();
    write.nextOffset = page.nextOffset.value_or(request.offset);
    write.done = done;
    walk->pages.append(write);
    if (done) {
      walk->queue.erase(node->node.toUtf8());
      // The next folders are listed while this page is taken in. Not amid a folder's pages: a
      // listing of another folder would take the place of this one in the source's cache.
      listAhead(walk, manager);
    } else {
      walk->continuation = ScanNode{node->node, *page.nextOffset};
    }
    // A folder that pages on without end: what was listed stays, and a later scan continues.
    ++walk->listingPages;
    walk->listingEntries += page.entries.size();
    if (!done) {
      if (walk->listingEntries >= maxListingEntries_) {
        throw PluginException(
            ErrorCode::quotaExceeded,
            sources::fileText(sources::FileText::ListingTooManyEntries).arg(maxListingEntries_),
            false);
      }
      if (walk->listingPages >= maxListingPages_ ||
          std::chrono::milliseconds(walk->listingClock.elapsed()) >= maxListingTime_) {
        throw PluginException(ErrorCode::quotaExceeded,
                              sources::fileText(sources::FileText::ListingTooLong)
                                  .arg(maxListingPages_)
                                  .arg(maxListingTime_.count() / 1000.0),
                              false);
      }
    }
    // A full batch goes to the writer while the next pages are listed.
    if (walk->pending.entries.size() >= walk->batchFiles ||
        walk->pages.size() >= walk->batchPages) {
      co_await flush(walk, fileSourceId, count, false);
      if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    }
  }
  co_await recheckConfiguration(walk, fileSourceId, manager);
  if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
  co_await flush(walk, fileSourceId, count, true);
}

QCoro::Task<void> LibraryScanner::recheckConfiguration(std::shared_ptr<Walk> walk,
                                                       QString fileSourceId,
                                                       QPointer<SourceManager> manager) {
  QPointer<LibraryScanner> self(this);
  // Configurations and file sources are read again only when someone wrote to them.
  if (!manager || configurationKey(service_.repository().configuration()) == walk->configurationKey)
    co_return;
  co_await manager->reload();
  if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
  const SourceConfig& config = walk->pending.config;
  if (!scanStillValid(fileSourceId, config.id, config.revision, *manager)) {
    throw LibraryStateError(libraryText(LibraryText::sourceChanged));
  }
  walk->configurationKey = configurationKey(service_.repository().configuration());
  walk->rules = scanRules();
  walk->context = scanContext(walk->pending, walk->rules);
}

void LibraryScanner::listAhead(const std::shared_ptr<Walk>& walk, QPointer<SourceManager> manager) {
  if (!manager) return;
  // A local folder's listing costs little beside its call: the next folders go to the source
  // together, up to kListAheadTogether, once fewer than half of those or not the next one are
  // listed ahead.
  const bool together = walk->pending.config.kind == SourceKind::local;
  const int keepAhead = together ? 2 * kListAheadTogether : kKeepAhead;
  const QString instanceId = walk->pending.config.id;
  auto pageOf = [&instanceId](const auto& queued) {
    BrowseRequest request;
    if (!queued.node.isEmpty()) request.parent = ResourceRef{instanceId, queued.node};
    request.offset = queued.offset;
    request.limit = kPageSize;
    return request;
  };
  auto started = [](qint64 offset) {
    auto ahead = std::make_shared<ListedAhead>();
    ahead->offset = offset;
    ahead->done->start();
    return ahead;
  };
  QSet<QByteArray> kept;
  QList<QByteArray> keys;
  QList<BrowseRequest> requests;
  QList<std::shared_ptr<ListedAhead>> into;
  int listed = 0;
  int position = 0;
  for (auto it = walk->queue.begin(); it != walk->queue.end() && position < keepAhead;
       ++it, ++position) {
    kept.insert(it->first);
    if (!together) {
      if (position >= kListAhead || walk->ahead.count(it->first)) continue;
      std::shared_ptr<ListedAhead> one = started(it->second.offset);
      walk->ahead.emplace(it->first, one);
      detach(listPageAhead(manager, instanceId, pageOf(it->second), one),
             QStringLiteral("Listing ahead of a scan"));
      continue;
    }
    if (position >= kListAheadTogether) continue;
    if (walk->ahead.count(it->first)) {
      ++listed;
      continue;
    }
    keys.append(it->first);
    requests.append(pageOf(it->second));
    into.append(started(it->second.offset));
  }
  // Listings kept for folders pushed further back (their subfolders come first) are dropped.
  for (auto it = walk->ahead.begin(); it != walk->ahead.end();) {
    it = kept.contains(it->first) ? std::next(it) : walk->ahead.erase(it);
  }
  if (!together) return;
  // The next folder itself is always listed ahead (a folder's subfolders come right after it).
  const bool nextListed = walk->queue.empty() || walk->ahead.count(walk->queue.begin()->first);
  if ((listed >= kListAheadTogether / 2 && nextListed) || requests.isEmpty()) return;
  for (qsizetype i = 0; i < keys.size(); ++i) walk->ahead.emplace(keys[i], into[i]);
  detach(listPagesAhead(manager, instanceId, std::move(requests), std::move(into)),
         QStringLiteral("Listing ahead of a scan"));
}

}  // namespace cdl
