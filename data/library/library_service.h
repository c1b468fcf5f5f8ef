#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>

#include "data/library/library_repository.h"
#include "data/library/library_sync.h"
#include "data/library/library_write_worker.h"
#include "data/library/library_writer.h"
#include "data/library/media_models.h"

class QLockFile;

namespace cdl {

class LibraryIngest;

// The library of one window: its connections, its writer, its repository and the change
// stream every library screen reloads on.
class LibraryService : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::shared_ptr<LibraryWriteWorker> executor;
    bool ownWriter = false;
    bool startSync = true;
    bool watchExternalChanges = false;
    // Builds the space sync engine; none means the process default (setDefaultSyncFactory).
    // A writer thread's own service (ownWriter) builds none.
    LibrarySyncFactory syncFactory;
  };

  struct OpenOptions {
    QString directory;  // empty: the application support directory
    bool recoverInterrupted = true;
    bool watchExternalChanges = true;
    LibrarySyncFactory syncFactory;
    // The metadata states and queue items are brought up to date by the writer's first write
    // after the open instead of inside it: a start-up does not wait for those walks of every
    // media, and every later write still follows them.
    bool queueItemsAfterOpen = false;
  };

  // The factory of services that are given none; the application sets the sync engine's.
  static void setDefaultSyncFactory(LibrarySyncFactory factory);

  // Opens "library.sqlite3" and "configuration.sqlite3", has the window's writer thread set up
  // both schemas and builds the service. Fails with the version gate's error, leaving nothing open.
  static QCoro::Task<std::unique_ptr<LibraryService>> open(OpenOptions options);
  static QCoro::Task<std::unique_ptr<LibraryService>> open() { return open(OpenOptions{}); }

  LibraryService(sql::Database library, sql::Database configuration, Options options);
  ~LibraryService() override;

  LibraryRepository& repository() { return *repository_; }
  LibraryWriter& writer() { return *writer_; }
  // The writer to hand to other services (source managers), or none when writes run inline.
  std::shared_ptr<LibraryWriteWorker> workerWriter() const { return executor_; }
  LibraryWriteScope& writeScope() { return *writeScope_; }
  InlineLibraryWriter& localWriter() { return *localWriter_; }
  // The space sync engine, or null without one (and after close).
  LibrarySync* sync() const { return sync_.get(); }

  // Asks for a change event: at once, then at most one per 300 ms while work runs.
  void notifyChanged();
  // Notifies when another connection committed since the last look.
  void checkExternalChanges();

  void beginMetadataWork(const QString& owner);
  void endMetadataWork(const QString& owner);
  // A scan of a file source keeps the databases open and holds that source's scan lock.
  void beginScanWork(const QString& fileSourceId);
  void endScanWork(const QString& fileSourceId);

  // The ingest that scan batches on this service's connection share: its statements stay
  // prepared from one batch to the next. Only for writes on the thread that owns the service.
  LibraryIngest& scanIngest();

  // Runs fn on the writer; a change event follows a success.
  template <typename F>
  auto write(F fn) -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>>;
  // write whose commit reaches the disk with the writer's next durable one
  // (LibraryWriter::writeAnyDeferred).
  template <typename F>
  auto writeDeferred(F fn) -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>>;

  // Runs fn inside a transaction of this service's own connection; one change event after it.
  template <typename F>
  auto transaction(F&& fn) -> decltype(fn());

  // Ranks media first in the metadata queue; returns at once, failures ignored.
  void prioritizeMetadata(const QStringList& mediaIds);
  // Deletes what metadata providers other than media servers stored, rebuilds every projection
  // in batches (one write each), raises one change event, then compacts the database.
  QCoro::Task<void> clearScrapedMetadata();

  // --- Listings (the paging check fails with "Invalid paging" before any read) ---
  // One page with its total; search, watched and year filters allowed.
  LibraryRows query(const LibraryListingRequest& request);
  // One page on the query thread: no search, watched or year filter.
  QCoro::Task<LibraryRows> queryAsync(LibraryListingRequest request);
  LibraryRows continueWatching(int limit);
  QCoro::Task<LibraryRows> continueWatchingAsync(int limit = 200, int offset = 0);
  LibraryRows children(const QString& mediaId, int limit);
  QList<MediaItem> childItems(const QString& mediaId, int limit);
  // The members of the item's collection (itself among them), or none.
  LibraryRows collection(const QString& mediaId);
  QList<MediaItem> collectionItems(const QString& mediaId);
  // Files playable under the item, its children and grandchildren, depth first.
  QStringList playableResources(const QString& mediaId);
  bool isWatched(const QString& mediaId);
  std::optional<QString> mediaTitle(const QString& mediaId);
  LibraryRows versions(const QString& mediaId);
  // versions() of each id on the query thread, as rows {"media_id", "versions"}.
  QCoro::Task<LibraryRows> versionsAsync(QStringList mediaIds);
  // The playable files of the item's version group, largest first.
  QList<MediaVersion> versionList(const QString& mediaId);

  // --- Playback progress and subtitle choices (written through the writer, no change event) ---
  // Registers the entry being played (one change event) and gives its media id.
  QCoro::Task<QString> registerAsync(SourceEntry entry,
                                     std::optional<QString> localPath = std::nullopt);
  QCoro::Task<QString> beginSessionAsync(QString resourceId);
  QString beginSession(const QString& resourceId);
  // Ignored for a negative position or a duration that is not positive.
  QCoro::Task<void> saveProgressAsync(QString resourceId, QString sessionId,
                                      std::chrono::microseconds position,
                                      std::chrono::microseconds duration, bool completed);
  void saveProgress(const QString& resourceId, const QString& sessionId,
                    std::chrono::microseconds position, std::chrono::microseconds duration,
                    bool completed);
  std::optional<LibraryRow> checkpoint(const QString& resourceId);
  std::optional<WatchProgress> progressOf(const QString& resourceId);
  QCoro::Task<void> saveSubtitleChoiceAsync(QString resourceId, QString choice);
  void saveSubtitleChoice(const QString& resourceId, const QString& choice);
  std::optional<QString> subtitleChoice(const QString& resourceId);
  // True when every file source that saw the file now misses it.
  bool observedMissing(const QString& resourceId);

  void close();
  bool isClosing() const { return closing_; }
  // A change notice held back while work runs is still to be sent.
  bool changeNoticePending() const { return coalesceTimer_ != nullptr; }
  bool databasesClosed() const { return databaseClosed_; }
  const QSet<QString>& activeWork() const { return activeWork_; }

  // A new library identifier: microseconds since the epoch, "-", a random 32-bit number.
  static QString newId();

 signals:
  void changed();
  // Emitted once by close(), before anything is closed: followers let go of the library.
  void closing();
  void priorityRequested();

 private:
  template <typename F>
  auto writeThrough(F fn, bool durable)
      -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>>;
  static int commitHook(void* service);
  void guardCommit();
  void closeDatabases();
  void stopTimers();
  QCoro::Task<void> sendPriority(QStringList ids);

  std::unique_ptr<LibraryRepository> repository_;
  std::shared_ptr<LibraryWriteWorker> executor_;
  std::unique_ptr<LibraryWriteScope> writeScope_;
  std::unique_ptr<InlineLibraryWriter> localWriter_;
  std::unique_ptr<LibraryIngest> scanIngest_;
  LibraryWriter* writer_ = nullptr;
  QTimer* externalTimer_ = nullptr;
  QTimer* coalesceTimer_ = nullptr;
  int64_t lastDataVersion_ = 0;
  bool inTransaction_ = false;
  bool databaseClosed_ = false;
  bool notifyPending_ = false;
  bool closing_ = false;
  bool guarded_ = false;
  QSet<QString> activeWork_;
  std::map<QString, std::unique_ptr<QLockFile>> scanLocks_;
  std::unique_ptr<LibrarySync> sync_;
};

template <typename F>
auto LibraryService::write(F fn) -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
  return writeThrough(std::move(fn), true);
}

template <typename F>
auto LibraryService::writeDeferred(F fn)
    -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
  return writeThrough(std::move(fn), false);
}

template <typename F>
auto LibraryService::writeThrough(F fn, bool durable)
    -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
  using R = std::invoke_result_t<F&, LibraryWriteScope&>;
  QPointer<LibraryService> self(this);
  auto keep = executor_;  // the worker outlives this write even if the service goes
  LibraryWriter* target = writer_;
  if constexpr (std::is_void_v<R>) {
    QCoro::Task<void> writing =
        durable ? target->write(std::move(fn)) : target->writeDeferred(std::move(fn));
    co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    if (self) self->notifyChanged();
    co_return;
  } else {
    QCoro::Task<R> writing =
        durable ? target->write(std::move(fn)) : target->writeDeferred(std::move(fn));
    R result = co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    if (self) self->notifyChanged();
    co_return result;
  }
}

template <typename F>
auto LibraryService::transaction(F&& fn) -> decltype(fn()) {
  if (inTransaction_) return fn();
  inTransaction_ = true;
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      repository_->transaction(std::forward<F>(fn));
      inTransaction_ = false;
      notifyChanged();
    } else {
      auto result = repository_->transaction(std::forward<F>(fn));
      inTransaction_ = false;
      notifyChanged();
      return result;
    }
  } catch (...) {
    inTransaction_ = false;
    throw;
  }
}

}  // namespace cdl
