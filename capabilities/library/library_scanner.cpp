/*
 * Manages a library's file sources and the scans that fill it. Reads go straight to the
 * repository's databases, while longer library writes are closures awaited on the service's
 * writer, so coroutines hold that writer and check a guarded pointer to the scanner after each
 * wait. A scan passes from startScan through prepareAndScan to scan, which brackets the walk with
 * beginScanWork and endScanWork and stores a failure before passing it on. Following a source
 * manager binds its visibility, writer and sync hooks to the library until the service closes.
 * Changes are announced through the service's notifyChanged.
 */
#include "capabilities/library/library_scanner.h"

#include <sqlite3.h>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>
#include <map>
#include <mutex>

#include "capabilities/library/library_scanner_parts.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/sources/source_space_sync.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_errors.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_ingest.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "data/library/library_sql.h"
#include "data/library/library_texts.h"
#include "data/library/library_write_worker.h"
#include "data/library/source_visibility.h"
#include "data/metadata/metadata_queue.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/listing_answer.h"
#include "data/sync/account_sync_service.h"

namespace cdl {

// The scanner's header carries its own copy of the listing limit, from which the page limit is
// derived (100000 entries / 100 per page = 1000 pages). The build stops here if the two copies
// drift apart.
static_assert(LibraryScanner::kMaxListingEntries == sources::kMaxListingEntries);

namespace {

// Gives the write worker the scan operations by name, with their arguments as JSON. The registry
// is shared by the whole process while each library has its own scanner, so the once flag keeps a
// second scanner from registering them again.
void registerScanOperations() {
  static std::once_flag once;
  std::call_once(once, []() {
    LibraryWriteWorker::registerOperation(
        QStringLiteral("scanBatch"), [](LibraryService& service, const Json& args) {
          return Json(service.scanIngest().ingestScanBatch(ScanSlice::fromJson(args)));
        });
    LibraryWriteWorker::registerOperation(
        QStringLiteral("finishScan"), [](LibraryService& service, const Json& args) {
          // Keeps a missing key apart from an empty array: with {"orphans": []}, ids("orphans") is
          // an empty list, whereas ids("candidates") is nullopt. finishScan receives that
          // difference, so the two must not be merged.
          const auto ids = [&args](const char* key) {
            std::optional<QStringList> list;
            if (const auto found = args.find(key); found != args.end()) {
              list.emplace();
              for (const Json& id : *found) *list << QString::fromStdString(id.get<std::string>());
            }
            return list;
          };
          LibraryScanStore::finishScan(service.repository(),
                                       QString::fromStdString(args.at("scope").get<std::string>()),
                                       QString::fromStdString(args.at("batch").get<std::string>()),
                                       ids("orphans"), ids("candidates"));
          return Json();
        });
  });
}

// A source without a root and one whose root is the empty string both mean the same place here, so
// addToHomeAsync does not add a second entry for it.
bool sameRoot(const std::optional<QString>& a, const std::optional<QString>& b) {
  return a.value_or(QString()) == b.value_or(QString());
}

}  // namespace

LibraryScanner::LibraryScanner(LibraryService& service) : QObject(&service), service_(service) {
  registerScanOperations();
  // Unfollowing happens on the closing signal, while the service can still hand out its writer,
  // because unfollowSources compares each manager's writer with it.
  connect(&service_, &LibraryService::closing, this, &LibraryScanner::unfollowSources);
  connect(&service_, &LibraryService::changed, this, [this] {
    // Every entry is marked stale, watched or not, so an unwatched source is not taken as current
    // when it is next looked up. Only the watched ones are asked for again right away.
    for (KnownCounts& counts : known_) counts.stale = true;
    for (auto it = known_.cbegin(); it != known_.cend(); ++it)
      if (it->watchers > 0) askCounts(it.key());
  });
}

// --- file sources ---------------------------------------------------------------------------

QList<Json> LibraryScanner::fileSources() {
  // Rows of connections hidden from the current account are dropped here. Everything built on this
  // list, such as startScan, addToHomeAsync and fileSourcesOf, therefore sees only visible file
  // sources.
  QList<Json> visible;
  for (Json& row : LibraryFileSourceStore::fileSources(service_.repository())) {
    const QString connection = QString::fromStdString(row.at("source").get<std::string>());
    if (service_.repository().connectionVisibleToAccount(connection))
      visible.append(std::move(row));
  }
  return visible;
}

QList<FileSource> LibraryScanner::fileSourceList() {
  QList<FileSource> list;
  for (const Json& row : fileSources()) list.append(FileSource::fromRow(row));
  return list;
}

// Inserts the configuration row first and then, for an entry with media, records that entry in the
// library under the new id. The parameters are taken by value because the coroutine can outlast
// its caller's arguments.
QCoro::Task<QString> LibraryScanner::addFileSourceAsync(QString connectionId, QString name,
                                                        std::optional<QString> root,
                                                        std::optional<SourceEntry> entry) {
  QPointer<LibraryScanner> self(this);
  const QString id = LibraryService::newId();
  // A blank name is stored as no name at all; any other is stored as given, so " Films " keeps its
  // spaces, unlike in renameFileSource.
  const std::optional<QString> stored =
      name.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(name);
  // The time is stored in microseconds, though the clock is read in milliseconds: 5 ms becomes
  // 5000.
  LibraryFileSourceStore::insertFileSource(service_.repository().configuration(), id, connectionId,
                                           root, stored,
                                           QDateTime::currentMSecsSinceEpoch() * 1000);
  if (entry && entry->media) {
    const SourceEntry observed = *entry;
    auto observe = [id, observed](LibraryWriteScope& scope) {
      LibraryIngest(scope.get<LibraryService>().repository()).observeEntry(id, observed);
    };
    // Holds the writer for as long as the coroutine is suspended, even if the service lets go of
    // it meanwhile.
    auto keep = service_.workerWriter();
    co_await service_.writer().write(std::move(observe));
    // The scanner may have been destroyed during the wait. From here only locals may be used, and
    // the id is still a valid answer because the row was already inserted.
    if (!self) co_return id;
  }
  service_.notifyChanged();
  co_return id;
}

// Safe to repeat: a visible file source with the same connection and root is reused, and enabled
// again if it was off. In that case the given name and entry are ignored and the existing id comes
// back.
QCoro::Task<QString> LibraryScanner::addToHomeAsync(QString connectionId,
                                                    std::optional<SourceEntry> entry, QString name,
                                                    std::optional<QString> root) {
  for (const FileSource& source : fileSourceList()) {
    if (source.source == connectionId && sameRoot(source.root, root)) {
      if (!source.enabled) setFileSourceEnabled(source.id, true);
      co_return source.id;
    }
  }
  co_return co_await addFileSourceAsync(connectionId, name, root, entry);
}

void LibraryScanner::setFileSourceEnabled(const QString& id, bool enabled) {
  LibraryFileSourceStore::setFileSourceEnabled(service_.repository().configuration(), id, enabled);
  if (LibrarySync* sync = service_.sync()) {
    // The edit clock is the connection's: its file sources travel with its configuration.
    const std::optional<Json> row = LibraryFileSourceStore::fileSource(service_.repository(), id);
    // The row is read back only to learn its connection. If it is missing or names none, no edit
    // is captured, but the data sync is still scheduled.
    if (row && !rowText(*row, "source").isEmpty())
      sync->captureSourceConfigurationEdit(rowText(*row, "source"));
    sync->scheduleDataSync();
  }
  service_.notifyChanged();
}

void LibraryScanner::renameFileSource(const QString& id, const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) throw LibraryArgumentError(libraryText(LibraryText::enterName));
  LibraryFileSourceStore::renameFileSource(service_.repository().configuration(), id, trimmed);
  service_.notifyChanged();
}

// Deletes the library's side first and the configuration row last. If a write fails midway the
// file source is still listed, so the removal can be called again and picks up what is left.
QCoro::Task<void> LibraryScanner::removeFileSourceAsync(QString id) {
  QPointer<LibraryScanner> self(this);
  auto keep = service_.workerWriter();
  LibraryWriter& writer = service_.writer();
  // Each batch is a write of its own, so other writes can get in between and no single transaction
  // holds a large source. The loop ends when a batch reports nothing more to delete.
  for (;;) {
    auto batch = [id](LibraryWriteScope& scope) {
      return LibraryFileSourceStore::deleteFileSourceBatch(scope.database(), id);
    };
    const bool more = co_await writer.write(std::move(batch));
    if (!self) co_return;
    if (!more) break;
  }
  auto data = [id](LibraryWriteScope& scope) {
    LibraryFileSourceStore::deleteFileSourceData(scope.database(), id);
  };
  co_await writer.write(std::move(data));
  if (!self) co_return;
  LibraryFileSourceStore::deleteFileSource(service_.repository().configuration(), id);
  service_.notifyChanged();
}

qint64 LibraryScanner::fileSourceImpact(const QString& id) {
  return LibraryFileSourceStore::fileSourceImpact(service_.repository().library(), id);
}

qint64 LibraryScanner::fileSourceMediaCount(const QString& id) {
  return LibraryFileSourceStore::fileSourceMediaCount(service_.repository().library(), id);
}

QStringList LibraryScanner::fileSourcesOf(const QString& connectionId) {
  QStringList ids;
  for (const FileSource& source : fileSourceList()) {
    if (source.source == connectionId) ids << source.id;
  }
  return ids;
}

QCoro::Task<void> LibraryScanner::removeFileSourcesOf(QString connectionId) {
  QPointer<LibraryScanner> self(this);
  // The ids are collected before the first removal, since each removal changes the list they come
  // from. They are removed one after another, and an error leaves the remaining ones in place.
  const QStringList ids = fileSourcesOf(connectionId);
  for (const QString& id : ids) {
    co_await removeFileSourceAsync(id);
    if (!self) co_return;
  }
}

// --- scans ----------------------------------------------------------------------------------

qint64 LibraryScanner::scannedMediaCount(const QString& fileSourceId) {
  return LibraryScanStore::scannedMediaCount(service_.repository().library(), fileSourceId);
}

std::pair<qint64, qint64> LibraryScanner::metadataProgressFor(const QString& fileSourceId) {
  const MetadataProgress progress = metadataProgress(fileSourceId);
  return {progress.done, progress.total};
}

// Counting the queue is costly next to reading one revision number, so the count is reused while
// the revision stands. With a count cached at revision 7, a call that reads 7 returns it, and one
// that reads 8 counts again. A source without a revision row counts as revision 0.
MetadataProgress LibraryScanner::metadataProgress(const QString& fileSourceId) {
  sql::Database& library = service_.repository().library();
  const qint64 revision =
      library
          .queryInt("SELECT revision FROM metadata_progress_revision WHERE file_source_id=?",
                    fileSourceId)
          .value_or(0);
  auto cached = progress_.find(fileSourceId);
  if (cached != progress_.end() && cached->revision == revision) return cached->progress;
  const MetadataProgress progress = MetadataQueue(library).progressDetailFor(fileSourceId);
  progress_.insert(fileSourceId, CachedProgress{revision, progress});
  return progress;
}

// Checks everything that can be refused at once and throws to the caller. What goes wrong after
// these checks is not thrown from here: prepareAndScan runs detached and only logs it, and scan
// reports it through scanFinished.
void LibraryScanner::startScan(const QString& fileSourceId, SourceManager& manager) {
  if (service_.isClosing()) throw LibraryStateError(libraryText(LibraryText::closing));
  if (service_.activeWork().contains(fileSourceId)) return;
  std::optional<FileSource> source;
  for (const FileSource& candidate : fileSourceList()) {
    if (candidate.id == fileSourceId) source = candidate;
  }
  if (!source) throw LibraryStateError(libraryText(LibraryText::fileSourceMissing));
  // The list must stay in a local, because configOf returns a pointer to one of its elements.
  const QList<SourceConfig> configs = manager.configs();
  const SourceConfig* config = configOf(configs, source->source);
  if (!config) throw LibraryStateError(libraryText(LibraryText::sourceChanged));
  prepareAndScan(fileSourceId, source->root.value_or(QString()), config->revision,
                 QPointer<SourceManager>(&manager));
}

QCoro::Task<void> LibraryScanner::prepareAndScan(QString fileSourceId, QString root,
                                                 qint64 revision, QPointer<SourceManager> manager) {
  QPointer<LibraryScanner> self(this);
  try {
    auto keep = service_.workerWriter();
    // Records the root and the connection's revision in the library before the walk begins. This
    // is a write of its own, so the manager as well as the scanner may be gone once it is done.
    auto prepare = [fileSourceId, root, revision](LibraryWriteScope& scope) {
      LibraryScanStore::prepareScan(scope.database(), fileSourceId, root, revision);
    };
    co_await service_.writer().write(std::move(prepare));
    if (!self || !manager) co_return;
    co_await scan(fileSourceId, manager.data());
  } catch (const std::exception& error) {
    // The scan stores its own failure.
    CDL_DEBUG("library") << "Background scan ended:" << error.what();
  }
}

// Compares revisions for equality, so any edit of the connection ends the validity: a scan begun
// at revision 4 is no longer valid at 5, whatever the edit changed. A disabled or removed
// connection or a deleted file source has the same effect.
bool LibraryScanner::scanStillValid(const QString& fileSourceId, const QString& connectionId,
                                    qint64 revision, SourceManager& manager) {
  const QList<SourceConfig> configs = manager.configs();
  const SourceConfig* config = configOf(configs, connectionId);
  if (!config || !config->enabled || config->revision != revision) return false;
  return LibraryFileSourceStore::fileSourceExists(service_.repository().configuration(),
                                                  fileSourceId);
}

QCoro::Task<void> LibraryScanner::scan(QString fileSourceId, SourceManager* managerPointer) {
  QPointer<LibraryScanner> self(this);
  QPointer<SourceManager> manager(managerPointer);
  if (service_.activeWork().contains(fileSourceId))
    throw LibraryStateError(libraryText(LibraryText::scanRunning));
  // Marks the file source as active, which makes startScan return early and a second scan throw.
  // From here on, every path on which the scanner survives must reach endScanWork.
  service_.beginScanWork(fileSourceId);  // throws once the library is closing
  QElapsedTimer stopwatch;
  stopwatch.start();
  // Shared with the run, which counts into it; the total is read for the report at the end.
  auto count = std::make_shared<int>(0);
  // The failure is kept in a variable because C++ allows no co_await inside a catch handler, and
  // storing the failure needs one.
  std::exception_ptr failure;
  QCoro::Task<void> running = runScan(fileSourceId, manager, LibraryService::newId(), count);
  try {
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // Without the scanner there is no service to update and nobody to signal, so only the outcome is
  // handed on.
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (failure) {
    // A PluginException brings a message of its own that is stored for the user; other exceptions
    // are stored with the general text, and their details go to the debug log.
    QString message = libraryText(LibraryText::scanIncomplete);
    try {
      std::rethrow_exception(failure);
    } catch (const PluginException& error) {
      message = error.message();
    } catch (const std::exception&) {
      CDL_DEBUG("library") << "Scan failed; stored with the general text:"
                           << currentExceptionText();
    }
    auto keep = service_.workerWriter();
    auto markFailed = [message, fileSourceId](LibraryWriteScope& scope) {
      // Both steps share one write, so the scan indexes are put back along with the failed status.
      LibraryScanStore::restoreScanIndexes(scope.database());
      LibraryScanStore::markScanFailed(scope.database(), message, fileSourceId);
    };
    QCoro::Task<void> marking = service_.writer().write(std::move(markFailed));
    // An error while storing the failure is only logged, so that the scan's own error remains the
    // one rethrown below.
    try {
      co_await std::move(marking);
    } catch (const std::exception& error) {
      CDL_WARN("library") << "Could not store the scan failure:" << error.what();
    }
    if (!self) std::rethrow_exception(failure);
  }
  const bool success = !failure;
  // Work ends before the notifications, so a listener of changed or scanFinished no longer finds
  // this source active and can start it again.
  service_.endScanWork(fileSourceId);
  // The log is checkpointed after the scan's rows are in, without holding the scan up.
  endBulkWrites();
  service_.notifyChanged();
  // Scan batches do not move the revision that metadataProgress compares, so a cached count could
  // look current after the scan. It is dropped here, and the known counts get revision -1.
  progress_.remove(fileSourceId);
  if (auto known = known_.find(fileSourceId); known != known_.end()) known->revision = -1;
  emit scanFinished(fileSourceId, success);
  // Not awaited, so analytics neither delays the end of the scan nor changes its result.
  reportScan(success, stopwatch.elapsed(), *count);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> LibraryScanner::reportScan(bool success, qint64 durationMs, int itemCount) {
  OrderedJson properties = OrderedJson::object();
  properties["success"] = success;
  properties["duration_ms"] = durationMs;
  properties["item_count"] = itemCount;
  co_await AnalyticsService::instance().capture(QStringLiteral("library_scan_completed"),
                                                std::move(properties));
}

// --- following sources ----------------------------------------------------------------------

namespace {

// A forgotten space takes its source configurations with it, through the manager that owns them.
QCoro::Task<void> forgetSpaceSources(QPointer<SourceManager> manager, QString space) {
  if (!manager) co_return;
  // Works on a copy of the configurations, as each removal changes the manager's own. The manager
  // is checked again before each one because it may be destroyed during the previous wait.
  const QList<SourceConfig> owned = manager->configsOwnedBy(space);
  for (const SourceConfig& config : owned) {
    if (!manager) co_return;
    QCoro::Task<void> removing = manager->remove(config.id, config.revision);
    co_await std::move(removing);
  }
}

}  // namespace

void LibraryScanner::followSources(SourceManager& manager) {
  QPointer<SourceManager> watched(&manager);
  // Set on each call, even for a manager already followed, so the last one passed decides
  // visibility. Once that manager is destroyed, every connection counts as visible.
  service_.repository().setAccountVisibility(
      [watched](const QString& id) { return !watched || watched->sourceVisibleToAccount(id); });
  if (followed_.contains(&manager) || service_.isClosing()) return;
  // The manager's state rows then go through this library's writer, in order with its other writes.
  if (auto writer = service_.workerWriter()) manager.setLibraryWriter(writer);
  if (LibrarySync* sync = service_.sync()) {
    // The listener holds sync as a plain pointer, so the guarded pointer to its notifier serves as
    // the sign that it may still be called.
    QPointer<QObject> engine(sync->notifier());
    manager.setEditClockListener([engine, sync](QString operationId, qint64 timeMs) {
      if (engine) sync->captureSourceEditClock(operationId, timeMs);
    });
    sync->setForgetHook([watched](QString space) { return forgetSpaceSources(watched, space); });
    // The manager's network sources follow the space, through the engine's cycle.
    if (auto* engine = qobject_cast<AccountSyncService*>(sync->notifier()))
      SourceSpaceSync::install(*engine, manager);
  }
  Followed followed;
  followed.changes =
      connect(&manager, &SourceManager::changed, this, &LibraryScanner::onSourceChange);
  // The raw pointer serves only as the hash key and is never dereferenced, since the manager is
  // already being destroyed by then.
  followed.destroyed = connect(&manager, &QObject::destroyed, this,
                               [this, key = &manager]() { followed_.remove(key); });
  followed_.insert(&manager, followed);
}

void LibraryScanner::unfollowSources() {
  const std::shared_ptr<LibraryWriter> writer = service_.workerWriter();
  for (auto it = followed_.begin(); it != followed_.end(); ++it) {
    disconnect(it.value().changes);
    disconnect(it.value().destroyed);
    // The manager's state store writes on its own connection again, not into a closed writer.
    if (writer && it.key()->libraryWriter() == writer) it.key()->setLibraryWriter(nullptr);
  }
  followed_.clear();
}

// Enabling or moving a source only refreshes the readers; removing it also removes its file
// sources, in the background. Nothing is started once the library is closing.
void LibraryScanner::onSourceChange(const SourceChange& change) {
  if (service_.isClosing()) return;
  switch (change.type) {
    case SourceChange::Type::enabledChanged:
    case SourceChange::Type::directoryChanged:
      service_.notifyChanged();
      break;
    case SourceChange::Type::removed:
      removeQuietly(change.instanceId);
      break;
  }
}

// Runs detached from a signal handler, where nobody could receive an exception, so errors end here
// in the log.
QCoro::Task<void> LibraryScanner::removeQuietly(QString connectionId) {
  try {
    co_await removeFileSourcesOf(connectionId);
  } catch (const std::exception& error) {
    // The file sources stay and can be removed later.
    CDL_WARN("library") << "Could not remove the file sources of a removed source:" << error.what();
  }
}

QCoro::Task<void> LibraryScanner::recoverScans(SourceManager* managerPointer) {
  QPointer<LibraryScanner> self(this);
  QPointer<SourceManager> manager(managerPointer);
  if (!manager) co_return;
  // The configurations have to be loaded before they are compared below; otherwise the sources
  // could seem to have none and be skipped.
  co_await manager->load();
  if (!self || !manager || service_.isClosing()) co_return;
  const QList<SourceConfig> configs = manager->configs();
  for (const FileSource& source : fileSourceList()) {
    if (!source.enabled) continue;
    const SourceConfig* config = configOf(configs, source.source);
    if (!config || !config->enabled || config->scanMode == ScanMode::disabled) continue;
    // Only scans that were cut short qualify, whether marked interrupted or still marked as
    // scanning, and only if their stored task exists. Finished and failed ones are left alone.
    if (source.status != scan_status::interrupted && source.status != scan_status::scanning)
      continue;
    if (!LibraryScanStore::scanTask(service_.repository().library(), source.id)) continue;
    // Returns without waiting for the scan to finish, so several recovered scans can be under way
    // together.
    startScan(source.id, *manager);
  }
}

}  // namespace cdl
