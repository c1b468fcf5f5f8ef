/*
 * Opens a library with its configuration database, sends writes through one writer and signals
 * listeners when the content changes. open() has a worker initialize the files, then hands the
 * open connections to the constructor, which sets up the repository, writer, commit hook, poll
 * timer and optional sync engine. Repository changes and version differences found by polling meet
 * in notifyChanged(), which spaces out the signals while work is registered. Metadata and scan
 * work share one set that also delays closing: close() refuses new work, and the databases close
 * when the last registered work ends.
 */
#include "data/library/library_service.h"

#include <sqlite3.h>
#include <QDateTime>
#include <QLockFile>
#include <QRandomGenerator>

#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/util/ids.h"
#include "core/util/logging.h"
#include "core/util/stack_trace.h"
#include "data/library/library_environment.h"
#include "data/library/library_errors.h"
#include "data/library/library_ingest.h"
#include "data/library/library_scan_lock.h"
#include "data/library/library_texts.h"

namespace cdl {

namespace {

// The shortest gap, in milliseconds, between change signals while metadata or scan work is
// registered.
constexpr int kCoalesceMs = 300;
constexpr int kExternalPollMs = 2000;

// Sites already reported on this thread, so code that writes in a loop is reported once and not at
// each commit.
thread_local QSet<QString> reportedStrayWrites;

// The library markers match anywhere in a frame's text, while the Q, std:: and testing:: prefixes
// must stand at its start.
bool runtimeFrame(const QString& frame) {
  static const char* const kRuntime[] = {
      "libQt6",   "libstdc++", "libc.so",  "libsqlite3", "ld-linux", "libgcc_s", "libglib",
      "libQCoro", "libgtest",  "libgmock", "linux-vdso", "__libc_",  "_start"};
  for (const char* marker : kRuntime) {
    if (frame.contains(QLatin1String(marker))) return true;
  }
  return frame.startsWith(QLatin1String("Q")) || frame.startsWith(QLatin1String("std::")) ||
         frame.startsWith(QLatin1String("testing::"));
}

// Looks only at the text before the first parenthesis, so a cdl:: type among the arguments does
// not count: "foo(cdl::X)" is cut to "foo" and rejected.
bool applicationFrame(const QString& frame) {
  const int paren = frame.indexOf(QLatin1Char('('));
  return frame.left(paren < 0 ? frame.size() : paren).contains(QLatin1String("cdl::"));
}

// Frames that name the library's own storage plumbing rather than the code that wrote.
bool storageFrame(const QString& frame) {
  return frame.contains(QLatin1String("cdl::LibraryDatabase::")) ||
         frame.contains(QLatin1String("cdl::LibraryRepository::"));
}

// Picks the first application frame outside the storage classes. If the application frames are all
// storage ones, the first of those is returned, and an empty string when no application frame is
// left.
QString strayWriteSite(const QStringList& stack) {
  QStringList kept;
  for (const QString& frame : stack) {
    if (frame.trimmed().isEmpty() || runtimeFrame(frame)) continue;
    if (frame.contains(QLatin1String("cdl::sql::"))) continue;
    if (frame.contains(QLatin1String("cdl::LibraryService::commitHook")) ||
        frame.contains(QLatin1String("cdl::LibraryService::guardCommit")) ||
        frame.contains(QLatin1String("cdl::callStackFrames"))) {
      continue;
    }
    kept << frame;
  }
  QString firstApplication;
  for (const QString& frame : kept) {
    if (!applicationFrame(frame)) continue;
    if (!storageFrame(frame)) return frame;
    if (firstApplication.isEmpty()) firstApplication = frame;
  }
  if (!firstApplication.isEmpty()) return firstApplication;
  return QString();
}

// Takes over the request, waits for it and drops its Json, which gives detach a task without a
// result. An exception still passes through to whoever holds this task.
QCoro::Task<void> libraryDropAnswer(QCoro::Task<Json> request) { co_await std::move(request); }

// A function-local static is built at first use, so the factory can be set before other statics
// are ready. It stays empty until set, and a service made meanwhile without a factory of its own
// gets no sync engine.
LibrarySyncFactory& defaultSyncFactory() {
  static LibrarySyncFactory factory;
  return factory;
}

}  // namespace

void LibraryService::setDefaultSyncFactory(LibrarySyncFactory factory) {
  defaultSyncFactory() = std::move(factory);
}

QCoro::Task<std::unique_ptr<LibraryService>> LibraryService::open(OpenOptions options) {
  QString directory = options.directory;
  if (directory.isEmpty()) directory = co_await librarySupportDirectory();
  sql::Database library = LibraryDatabase::openIn(directory);
  sql::Database configuration;
  std::shared_ptr<LibraryWriteWorker> worker;
  // Keeps a failure until both tasks below have ended. Rethrowing at once would destroy the local
  // connection while the pool thread may still be reading through its pointer.
  std::exception_ptr failure;
  try {
    configuration = openConfigurationIn(directory);
    worker = LibraryWriteWorker::shared(LibraryRepository::fileOf(library),
                                        LibraryRepository::fileOf(configuration));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    Json arguments = Json::object();
    arguments[std::string("recover")] = options.recoverInterrupted;
    if (options.queueItemsAfterOpen) arguments[std::string("queueItems")] = "later";
    const QString operation = QStringLiteral("initialize");
    QCoro::Task<Json> initializing = worker->request(operation, arguments);
    // While the writer sets the file up, a pool thread reads its schema into this connection,
    // which nothing else uses until the service is made: the window's thread would otherwise
    // parse it at the service's first statement.
    sql::Database* connection = &library;
    auto readSchema = [connection] {
      connection->queryInt("SELECT count(*) FROM sqlite_master");
    };
    // QCoro tasks start when called, so this read runs alongside the initialize request and
    // neither waits for the other to begin.
    QCoro::Task<void> schemaRead = runOnPool(std::move(readSchema));
    // g++ 12: see docs/ARCHITECTURE.md
    try {
      co_await std::move(initializing);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      co_await std::move(schemaRead);
    } catch (const std::exception&) {
      // The service's own statements read the schema again and report what fails.
    }
  }
  if (failure) {
    // The worker is null here when opening the configuration, or making the worker itself, is what
    // failed.
    if (worker) worker->close();
    library.close();
    configuration.close();
    std::rethrow_exception(failure);
  }
  // Sent only after initialize succeeded, and not awaited, so the service is returned without
  // waiting for the repair.
  if (options.queueItemsAfterOpen) {
    QCoro::Task<Json> repairing = worker->request(QStringLiteral("repairMetadataQueue"), Json());
    detach(libraryDropAnswer(std::move(repairing)), QStringLiteral("metadata queue repair"));
  }
  Options serviceOptions;
  serviceOptions.executor = worker;
  serviceOptions.watchExternalChanges = options.watchExternalChanges;
  serviceOptions.syncFactory = options.syncFactory;
  co_return std::make_unique<LibraryService>(std::move(library), std::move(configuration),
                                             serviceOptions);
}

LibraryService::LibraryService(sql::Database library, sql::Database configuration, Options options)
    : QObject(nullptr) {
  repository_ = std::make_unique<LibraryRepository>(std::move(library), std::move(configuration),
                                                    [this]() { notifyChanged(); });
  executor_ = options.executor;
  // A worker is made here only when none was passed in, the service is not its own writer and the
  // repository allows background queries. Otherwise writes go through the inline writer.
  if (!executor_ && !options.ownWriter && repository_->backgroundQueries()) {
    executor_ = std::make_shared<LibraryWriteWorker>(
        repository_->databasePath(), LibraryRepository::fileOf(repository_->configuration()));
  }
  repository_->setExecutor(executor_);
  writeScope_ = std::make_unique<LibraryWriteScope>(&repository_->library());
  writeScope_->registerService(this);
  localWriter_ = std::make_unique<InlineLibraryWriter>(writeScope_.get());
  // A plain pointer into executor_ or localWriter_, which own the writers and must outlive its
  // use.
  writer_ = executor_ ? static_cast<LibraryWriter*>(executor_.get()) : localWriter_.get();
  if (!options.ownWriter) {
    // SQLite keeps the raw this pointer, so closeDatabases() has to remove the hook before the
    // connection or the service goes away.
    sqlite3_commit_hook(repository_->library().handle(), &LibraryService::commitHook, this);
    guarded_ = true;
  }
  // The starting point for the poll: only versions that differ from the one at construction cause
  // a signal.
  lastDataVersion_ = repository_->dataVersion();
  if (options.watchExternalChanges) {
    externalTimer_ = new QTimer(this);
    externalTimer_->setInterval(kExternalPollMs);
    connect(externalTimer_, &QTimer::timeout, this, &LibraryService::checkExternalChanges);
    externalTimer_->start();
  }
  const LibrarySyncFactory& factory =
      options.syncFactory ? options.syncFactory : defaultSyncFactory();
  if (factory && !options.ownWriter) {
    // Called after the repository, write scope and writer are set, so the engine can already use
    // them through the service. The callbacks below test sync_ on each call because
    // closeDatabases() resets it while the repository still holds them.
    sync_ = factory(*this);
    if (sync_) {
      // Listings leave out what the space hides; metadata reads lay its overrides on top.
      repository_->setHiddenMediaSource(
          [this] { return sync_ ? sync_->hiddenMedia() : QSet<QString>(); });
      repository_->metadata().bindSharedOverrides([this](const QString& mediaId) {
        return sync_ ? sync_->mediaOverrides(mediaId) : OrderedJson::object();
      });
    }
    // Projections are restored before the engine starts, and also when startSync is false.
    if (sync_) sync_->restoreLocalProjections();
    if (sync_ && options.startSync) sync_->start();
  }
}

LibraryIngest& LibraryService::scanIngest() {
  if (!scanIngest_) scanIngest_ = std::make_unique<LibraryIngest>(*repository_);
  return *scanIngest_;
}

// Unlike close(), this does not wait for registered work. After an earlier full close,
// closeDatabases() returns at once.
LibraryService::~LibraryService() {
  closing_ = true;
  closeDatabases();
}

// Without registered work each accepted change is signalled at once. With work, the first goes out
// and opens a 300 ms window: changes at 0, 100 and 200 ms give one signal at 0 and one at about
// 300, which opens the next window. Changes arriving inside a transaction or while closing are
// dropped, not kept for later.
void LibraryService::notifyChanged() {
  if (closing_ || databaseClosed_ || inTransaction_) return;
  if (coalesceTimer_) {
    notifyPending_ = true;
    return;
  }
  emit changed();
  if (activeWork_.isEmpty()) return;
  coalesceTimer_ = new QTimer(this);
  coalesceTimer_->setSingleShot(true);
  connect(coalesceTimer_, &QTimer::timeout, this, [this]() {
    // The timer is inside its own signal, so it is deleted later. The pointer must be cleared
    // before notifyChanged() runs again, or that call would see a window still open and only mark
    // itself pending.
    coalesceTimer_->deleteLater();
    coalesceTimer_ = nullptr;
    if (notifyPending_) {
      notifyPending_ = false;
      notifyChanged();
    }
  });
  coalesceTimer_->start(kCoalesceMs);
}

// A failed read leaves the last version as it was, so the next poll compares again and a change is
// not lost.
void LibraryService::checkExternalChanges() {
  if (closing_ || databaseClosed_) return;
  int64_t version = 0;
  try {
    version = repository_->dataVersion();
  } catch (const std::exception& error) {
    CDL_WARN("library") << "Could not read the library data version:" << error.what();
    return;
  }
  if (version == lastDataVersion_) return;
  lastDataVersion_ = version;
  notifyChanged();
}

void LibraryService::beginMetadataWork(const QString& owner) {
  if (closing_) throw LibraryStateError(libraryText(LibraryText::closing));
  // The prefix keeps an owner apart from a file source id with the same text, since both kinds of
  // work share this set. Being a set, it holds one entry per owner: a single end undoes repeated
  // begins.
  activeWork_.insert(QStringLiteral("metadata:") + owner);
}

void LibraryService::endMetadataWork(const QString& owner) {
  activeWork_.remove(QStringLiteral("metadata:") + owner);
  // When close() found work running, the last work to end closes the databases here.
  if (closing_ && activeWork_.isEmpty()) closeDatabases();
}

void LibraryService::beginScanWork(const QString& fileSourceId) {
  if (closing_) throw LibraryStateError(libraryText(LibraryText::closing));
  activeWork_.insert(fileSourceId);
  // A lock already held for this source is kept, so a repeated begin does not acquire it again.
  // endScanWork() releases it.
  if (!scanLocks_.count(fileSourceId)) {
    auto lock = LibraryScanLock::acquire(repository_->databasePath(), fileSourceId);
    if (lock) scanLocks_[fileSourceId] = std::move(lock);
  }
}

void LibraryService::endScanWork(const QString& fileSourceId) {
  activeWork_.remove(fileSourceId);
  scanLocks_.erase(fileSourceId);
  if (closing_ && activeWork_.isEmpty()) closeDatabases();
}

// Removes duplicates but keeps the order of first appearance: a, b, a becomes a, b. The write is
// not awaited, and its failure is only logged.
void LibraryService::prioritizeMetadata(const QStringList& mediaIds) {
  if (closing_ || databaseClosed_) return;
  QStringList unique;
  for (const QString& id : mediaIds) {
    if (!unique.contains(id)) unique << id;
  }
  if (unique.isEmpty()) return;
  sendPriority(unique);
}

QCoro::Task<void> LibraryService::sendPriority(QStringList ids) {
  // The service can be destroyed while the write is awaited: self then turns null, and keep holds
  // the worker alive until the coroutine ends. The write itself captures no this and takes the
  // service from the scope it runs in.
  QPointer<LibraryService> self(this);
  auto keep = executor_;
  LibraryWriter* target = writer_;
  const QStringList sent = ids;
  auto prioritize = [sent](LibraryWriteScope& scope) {
    return scope.get<LibraryService>().repository().prioritizeMetadata(sent);
  };
  QCoro::Task<int> writing = target->write(std::move(prioritize));
  int changed = 0;
  try {
    changed = co_await std::move(writing);
  } catch (const std::exception& error) {
    CDL_DEBUG("library") << "Metadata priority not recorded:" << error.what();
  }
  if (self && changed > 0 && !self->databaseClosed_) emit self->priorityRequested();
}

QCoro::Task<void> LibraryService::clearScrapedMetadata() {
  QPointer<LibraryService> self(this);
  auto keep = executor_;
  LibraryWriter* target = writer_;
  auto clear = [](LibraryWriteScope& scope) {
    scope.get<LibraryService>().repository().metadata().clearScrapedRows();
  };
  QCoro::Task<void> clearing = target->write(std::move(clear));
  co_await std::move(clearing);
  // The cursor starts out set, so at least one batch runs. Each batch returns where the next
  // begins, and nullopt ends the loop. Each is a write of its own, so other writes can run between
  // them.
  std::optional<QString> cursor = QString();
  while (cursor) {
    const QString from = *cursor;
    auto step = [from](LibraryWriteScope& scope) {
      return scope.get<LibraryService>().repository().metadata().rebuildBatch(from);
    };
    QCoro::Task<std::optional<QString>> rebuilding = target->write(std::move(step));
    cursor = co_await std::move(rebuilding);
  }
  // Sent before the compaction, so listeners see the rebuilt metadata without waiting for it.
  if (self) self->notifyChanged();
  // The library's own compaction: it also re-keys the title index that VACUUM may renumber.
  auto compact = [](LibraryWriteScope& scope) { LibraryDatabase::vacuum(scope.database()); };
  // SQLite refuses VACUUM inside an open transaction, so this is a separate write, passed with
  // false where the earlier ones take the default.
  QCoro::Task<void> compacting = target->write(std::move(compact), false);
  co_await std::move(compacting);
}

// Also drops a pending change signal. The pointers are cleared, so the second call made on the way
// through closeDatabases() finds nothing to stop.
void LibraryService::stopTimers() {
  if (externalTimer_) {
    externalTimer_->stop();
    delete externalTimer_;
    externalTimer_ = nullptr;
  }
  if (coalesceTimer_) {
    coalesceTimer_->stop();
    delete coalesceTimer_;
    coalesceTimer_ = nullptr;
  }
  notifyPending_ = false;
}

void LibraryService::close() {
  if (closing_) return;
  // Set before the signal, so a listener that tries to begin new work while handling closing()
  // gets an exception.
  closing_ = true;
  emit closing();
  stopTimers();
  if (sync_) sync_->dispose();
  if (activeWork_.isEmpty()) closeDatabases();
}

void LibraryService::closeDatabases() {
  if (databaseClosed_) return;
  // Set first, so a call that comes back here during the teardown returns at once.
  databaseClosed_ = true;
  stopTimers();
  // The engine works on these connections: it goes before they close.
  if (sync_) {
    // After close() this is the second dispose() on the same engine, so dispose() must accept
    // being repeated.
    sync_->dispose();
    sync_.reset();
  }
  scanLocks_.clear();
  if (guarded_ && repository_->library().isOpen()) {
    sqlite3_commit_hook(repository_->library().handle(), nullptr, nullptr);
    guarded_ = false;
  }
  // The ingest was built on a reference to the repository, so it goes before the repository
  // closes.
  scanIngest_.reset();
  repository_->close();
}

int LibraryService::commitHook(void* service) {
  // SQLite calls this on the committing thread; a nonzero return would turn the commit into a
  // rollback.
  static_cast<LibraryService*>(service)->guardCommit();
  return 0;  // a stray write is reported, never refused
}

void LibraryService::guardCommit() {
  try {
    // Commits made through the inline writer are expected, and testing for them first avoids
    // capturing a stack each time.
    if (InlineLibraryWriter::inlineWriteDepth() > 0) return;
    const QStringList stack = callStackFrames();
    bool ownCode = false;
    for (const QString& frame : stack) {
      if (applicationFrame(frame) && !frame.contains(QLatin1String("cdl::sql::")) &&
          !frame.contains(QLatin1String("cdl::LibraryService::commitHook")) &&
          !frame.contains(QLatin1String("cdl::LibraryService::guardCommit")) &&
          !frame.contains(QLatin1String("cdl::callStackFrames"))) {
        ownCode = true;
        break;
      }
    }
    // Without an application frame beyond the SQL wrapper and the hook itself, there is no code to
    // name, so nothing is reported.
    if (!ownCode) return;
    QString site = strayWriteSite(stack);
    if (site.isEmpty()) site = QStringLiteral("unknown");
    if (reportedStrayWrites.contains(site)) return;
    reportedStrayWrites.insert(site);
    // Taken now because the report runs later from the event loop, where the writing code is no
    // longer on the stack.
    const QString trace = currentStackTrace();
    const std::exception_ptr error = std::make_exception_ptr(
        LibraryStateError(QStringLiteral("Library write outside the writer at ") + site));
    // Reported after the commit: nothing may touch the connection from inside its hook.
    QTimer::singleShot(0, this, [error, trace]() { reportLibraryDiagnostic(error, trace); });
  } catch (...) {  // SQLite's commit hook (C): nothing may escape it
    // Runs inside SQLite's commit hook, where nothing may escape; the log touches no connection.
    CDL_DEBUG("library") << "Stray-write check failed:" << currentExceptionText();
  }
}

QString LibraryService::newId() { return newRowId(); }

}  // namespace cdl
