#include "capabilities/library/library_scanner.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <mutex>

#include "capabilities/sources/source_manager.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/library/library_errors.h"
#include "data/library/library_ingest.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "data/library/library_texts.h"
#include "data/library/library_write_worker.h"

namespace cdl {

namespace {

void registerScanOperations() {
  static std::once_flag once;
  std::call_once(once, []() {
    LibraryWriteWorker::registerOperation(
        QStringLiteral("scanBatch"), [](LibraryService& service, const Json& args) {
          LibraryIngest ingest(service.repository());
          return Json(ingest.ingestScanBatch(ScanSlice::fromJson(args)));
        });
    LibraryWriteWorker::registerOperation(
        QStringLiteral("finishScan"), [](LibraryService& service, const Json& args) {
          LibraryScanStore::finishScan(service.repository(),
                                       QString::fromStdString(args.at("scope").get<std::string>()),
                                       QString::fromStdString(args.at("batch").get<std::string>()));
          return Json();
        });
  });
}

const SourceConfig* configOf(const QList<SourceConfig>& configs, const QString& id) {
  for (const SourceConfig& config : configs) {
    if (config.id == id) return &config;
  }
  return nullptr;
}

Json finishArguments(const QString& fileSourceId, const QString& batch) {
  Json arguments = Json::object();
  arguments["scope"] = fileSourceId.toStdString();
  arguments["batch"] = batch.toStdString();
  return arguments;
}

bool sameRoot(const std::optional<QString>& a, const std::optional<QString>& b) {
  return a.value_or(QString()) == b.value_or(QString());
}

}  // namespace

LibraryScanner::LibraryScanner(LibraryService& service) : QObject(&service), service_(service) {
  registerScanOperations();
  connect(&service_, &LibraryService::closing, this, &LibraryScanner::unfollowSources);
}

// --- file sources ---------------------------------------------------------------------------

QList<Json> LibraryScanner::fileSources() {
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

QCoro::Task<QString> LibraryScanner::addFileSourceAsync(QString connectionId, QString name,
                                                        std::optional<QString> root,
                                                        std::optional<SourceEntry> entry) {
  QPointer<LibraryScanner> self(this);
  const QString id = LibraryService::newId();
  const std::optional<QString> stored =
      name.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(name);
  LibraryFileSourceStore::insertFileSource(service_.repository().configuration(), id, connectionId,
                                           root, stored,
                                           QDateTime::currentMSecsSinceEpoch() * 1000);
  if (entry && entry->media) {
    const SourceEntry observed = *entry;
    auto observe = [id, observed](LibraryWriteScope& scope) {
      LibraryIngest(scope.get<LibraryService>().repository()).observeEntry(id, observed);
    };
    auto keep = service_.workerWriter();
    co_await service_.writer().write(std::move(observe));
    if (!self) co_return id;
  }
  service_.notifyChanged();
  co_return id;
}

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
  service_.notifyChanged();
}

void LibraryScanner::renameFileSource(const QString& id, const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) throw LibraryArgumentError(libraryText(LibraryText::enterName));
  LibraryFileSourceStore::renameFileSource(service_.repository().configuration(), id, trimmed);
  service_.notifyChanged();
}

QCoro::Task<void> LibraryScanner::removeFileSourceAsync(QString id) {
  QPointer<LibraryScanner> self(this);
  auto keep = service_.workerWriter();
  LibraryWriter& writer = service_.writer();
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

void LibraryScanner::startScan(const QString& fileSourceId, SourceManager& manager) {
  if (service_.isClosing()) throw LibraryStateError(libraryText(LibraryText::closing));
  if (service_.activeWork().contains(fileSourceId)) return;
  std::optional<FileSource> source;
  for (const FileSource& candidate : fileSourceList()) {
    if (candidate.id == fileSourceId) source = candidate;
  }
  if (!source) throw LibraryStateError(libraryText(LibraryText::fileSourceMissing));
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

QCoro::Task<int> LibraryScanner::ingest(ScanSlice slice) {
  if (auto worker = service_.workerWriter()) {
    const Json arguments = slice.toJson();
    const Json count = co_await worker->request(QStringLiteral("scanBatch"), arguments);
    co_return count.get<int>();
  }
  auto write = [slice](LibraryWriteScope& scope) {
    return LibraryIngest(scope.get<LibraryService>().repository()).ingestScanBatch(slice);
  };
  co_return co_await service_.writer().write(std::move(write));
}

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
  service_.beginScanWork(fileSourceId);  // throws once the library is closing
  QElapsedTimer stopwatch;
  stopwatch.start();
  auto count = std::make_shared<int>(0);
  std::exception_ptr failure;
  QCoro::Task<void> running = runScan(fileSourceId, manager, LibraryService::newId(), count);
  try {
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (failure) {
    QString message = libraryText(LibraryText::scanIncomplete);
    try {
      std::rethrow_exception(failure);
    } catch (const PluginException& error) {
      message = error.message();
    } catch (...) {
      CDL_DEBUG("library") << "Scan failed; stored with the general text:"
                           << currentExceptionText();
    }
    auto keep = service_.workerWriter();
    auto markFailed = [message, fileSourceId](LibraryWriteScope& scope) {
      LibraryScanStore::markScanFailed(scope.database(), message, fileSourceId);
    };
    QCoro::Task<void> marking = service_.writer().write(std::move(markFailed));
    try {
      co_await std::move(marking);
    } catch (const std::exception& error) {
      CDL_WARN("library") << "Could not store the scan failure:" << error.what();
    }
    if (!self) std::rethrow_exception(failure);
  }
  const bool success = !failure;
  service_.endScanWork(fileSourceId);
  service_.notifyChanged();
  emit scanFinished(fileSourceId, success);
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

  int passes = 0;
  for (;;) {
    const std::optional<ScanNode> node =
        LibraryScanStore::nextScanNode(service_.repository().library(), fileSourceId);
    if (!node) break;
    BrowseRequest request;
    if (!node->node.isEmpty()) request.parent = ResourceRef{config.id, node->node};
    request.offset = node->offset;
    request.limit = kPageSize;
    ++passes;
    if (service_.isClosing()) throw LibraryStateError(libraryText(LibraryText::closing));
    if (passes % 100 == 0) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    }
    emit scanPass(fileSourceId, node->node, node->offset);
    const BrowseResult page = co_await manager->browse(config.id, request);
    if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    co_await manager->reload();
    if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
    if (!scanStillValid(fileSourceId, config.id, revision, *manager)) {
      throw LibraryStateError(libraryText(LibraryText::sourceChanged));
    }
    for (qsizetype start = 0; start < page.entries.size(); start += kSliceSize) {
      if (service_.isClosing()) throw LibraryStateError(libraryText(LibraryText::closing));
      if (!scanStillValid(fileSourceId, config.id, revision, *manager)) {
        throw LibraryStateError(libraryText(LibraryText::sourceChanged));
      }
      ScanSlice slice;
      slice.entries = page.entries.mid(start, kSliceSize);
      slice.config = config;
      slice.root = rootPath;
      slice.fileSourceId = fileSourceId;
      slice.batch = batch;
      slice.extensions = extensions;
      const int taken = co_await ingest(std::move(slice));
      if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
      *count += taken;
      service_.notifyChanged();
      emit scanProgress(fileSourceId, *count);
      if (start + kSliceSize < page.entries.size()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self || !manager) throw LibraryStateError(libraryText(LibraryText::closing));
      }
    }
    if (page.nextOffset && *page.nextOffset <= request.offset) {
      throw LibraryStateError(libraryText(LibraryText::cursorStuck));
    }
    const qint64 nextOffset = page.nextOffset.value_or(request.offset);
    const bool done = !page.nextOffset.has_value();
    const QString nodeId = node->node;
    auto advance = [nextOffset, done, fileSourceId, nodeId](LibraryWriteScope& scope) {
      LibraryScanStore::advanceScanNode(scope.database(), nextOffset, done, fileSourceId, nodeId);
    };
    co_await service_.writer().write(std::move(advance));
    if (!self) throw LibraryStateError(libraryText(LibraryText::closing));
  }

  if (keep) {
    co_await keep->request(QStringLiteral("finishScan"), finishArguments(fileSourceId, batch));
  } else {
    auto finish = [fileSourceId, batch](LibraryWriteScope& scope) {
      LibraryScanStore::finishScan(scope.get<LibraryService>().repository(), fileSourceId, batch);
    };
    co_await service_.writer().write(std::move(finish));
  }
}

// --- following sources ----------------------------------------------------------------------

void LibraryScanner::followSources(SourceManager& manager) {
  QPointer<SourceManager> watched(&manager);
  service_.repository().setAccountVisibility(
      [watched](const QString& id) { return !watched || watched->sourceVisibleToAccount(id); });
  if (followed_.contains(&manager) || service_.isClosing()) return;
  // The manager's state rows then go through this library's writer, in order with its other writes.
  if (auto writer = service_.workerWriter()) manager.setLibraryWriter(writer);
  Followed followed;
  followed.changes =
      connect(&manager, &SourceManager::changed, this, &LibraryScanner::onSourceChange);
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
  co_await manager->load();
  if (!self || !manager || service_.isClosing()) co_return;
  const QList<SourceConfig> configs = manager->configs();
  for (const FileSource& source : fileSourceList()) {
    if (!source.enabled) continue;
    const SourceConfig* config = configOf(configs, source.source);
    if (!config || !config->enabled || config->scanMode == ScanMode::disabled) continue;
    if (source.status != scan_status::interrupted && source.status != scan_status::scanning)
      continue;
    if (!LibraryScanStore::scanTask(service_.repository().library(), source.id)) continue;
    startScan(source.id, *manager);
  }
}

}  // namespace cdl
