// The listing, home, version and progress operations of the library service.
#include <QDateTime>
#include <QSet>

#include "data/library/library_errors.h"
#include "data/library/library_ingest.h"
#include "data/library/library_service.h"
#include "data/library/library_texts.h"

namespace cdl {

namespace {

// Throws unless limit is 1 to 200 and offset is 0 or more: 200 passes, 0 and 201 do not. An offset
// past the last row passes, as nothing here knows how many rows there are.
void checkPaging(int limit, int offset) {
  if (offset < 0 || limit < 1 || limit > 200)
    throw LibraryArgumentError(libraryText(LibraryText::invalidPaging));
}

int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// Works on a copy because the request is const and the total is forced on, whatever the caller
// set.
LibraryRows LibraryService::query(const LibraryListingRequest& request) {
  checkPaging(request.limit, request.offset);
  LibraryListingRequest withTotal = request;
  withTotal.includeTotal = true;
  return repository_->query(withTotal);
}

// Not a coroutine itself: it hands back the repository's task, so a paging error is thrown at the
// call and not when the task is awaited. The caller's includeTotal goes through unchanged, unlike
// in query().
QCoro::Task<LibraryRows> LibraryService::queryAsync(LibraryListingRequest request) {
  checkPaging(request.limit, request.offset);
  return repository_->queryAsync(std::move(request));
}

// The limit is handed on without checkPaging, so its 1 to 200 range is not enforced at this level.
LibraryRows LibraryService::continueWatching(int limit) {
  return repository_->continueWatching(limit, 0);
}

QCoro::Task<LibraryRows> LibraryService::continueWatchingAsync(int limit, int offset) {
  return repository_->homeDataAsync(QStringLiteral("resume"), limit, offset);
}

LibraryRows LibraryService::children(const QString& mediaId, int limit) {
  return repository_->children(mediaId, limit);
}

QList<MediaItem> LibraryService::childItems(const QString& mediaId, int limit) {
  QList<MediaItem> items;
  for (const LibraryRow& row : children(mediaId, limit)) items << MediaItem::fromRow(row);
  return items;
}

QList<MediaItem> LibraryService::collectionItems(const QString& mediaId) {
  QList<MediaItem> items;
  for (const LibraryRow& row : collection(mediaId)) items << MediaItem::fromRow(row);
  return items;
}

LibraryRows LibraryService::collection(const QString& mediaId) {
  return repository_->collectionOf(mediaId);
}

QStringList LibraryService::playableResources(const QString& mediaId) {
  return repository_->playableResources(mediaId);
}

bool LibraryService::isWatched(const QString& mediaId) { return repository_->isWatched(mediaId); }

// Empty when no media row has this id.
std::optional<QString> LibraryService::mediaTitle(const QString& mediaId) {
  return repository_->library().queryText("SELECT title FROM media WHERE id=?", mediaId);
}

LibraryRows LibraryService::versions(const QString& mediaId) {
  return repository_->versions(mediaId);
}

QCoro::Task<LibraryRows> LibraryService::versionsAsync(QStringList mediaIds) {
  return repository_->versionsAsync(std::move(mediaIds));
}

QList<MediaVersion> LibraryService::versionList(const QString& mediaId) {
  QList<MediaVersion> list;
  for (const LibraryRow& row : versions(mediaId)) list << MediaVersion::fromRow(row);
  return list;
}

// Goes through write() rather than straight to the writer, which is what raises the change event
// after a success.
QCoro::Task<QString> LibraryService::registerAsync(SourceEntry entry,
                                                   std::optional<QString> localPath) {
  const SourceEntry registered = entry;
  const std::optional<QString> path = localPath;
  // Captures by value, since the lambda can run later and on the writer's thread. There it must
  // use the service found in the scope, not this one, so that the ingest works on the connection
  // of the thread it runs on.
  auto record = [registered, path](LibraryWriteScope& scope) {
    LibraryIngest ingest(scope.get<LibraryService>().repository());
    return ingest.registerEntry(registered, path);
  };
  QCoro::Task<QString> writing = write(std::move(record));
  co_return co_await std::move(writing);
}

// Makes a fresh id the file's current session. From then on progress reported under an earlier id
// no longer moves the row, while the stored position stays.
QString LibraryService::beginSession(const QString& resourceId) {
  const QString session = newId();
  repository_->beginSession(resourceId, session, nowMs());
  return session;
}

QCoro::Task<QString> LibraryService::beginSessionAsync(QString resourceId) {
  // Keeps the worker alive until the write is done, even if the service is destroyed meanwhile.
  // Nothing after the await touches a member, so no QPointer is needed here.
  auto keep = executor_;
  LibraryWriter* target = writer_;
  const QString resource = resourceId;
  auto begin = [resource](LibraryWriteScope& scope) {
    return scope.get<LibraryService>().beginSession(resource);
  };
  // Calls the writer directly instead of write(), so no change event follows.
  QCoro::Task<QString> writing = target->write(std::move(begin));
  co_return co_await std::move(writing);
}

void LibraryService::saveProgress(const QString& resourceId, const QString& sessionId,
                                  std::chrono::microseconds position,
                                  std::chrono::microseconds duration, bool completed) {
  if (position.count() < 0 || duration.count() <= 0) return;
  const int64_t durationMs = duration.count() / 1000;
  // Both values are cut to whole milliseconds, then the position is held within the file: 125 s of
  // a 100 s file becomes 100000, and 1999 µs becomes 1. The check above keeps durationMs from
  // being negative, as clamp requires a lower bound no greater than the upper one.
  const int64_t positionMs = std::clamp<int64_t>(position.count() / 1000, 0, durationMs);
  repository_->saveProgress(positionMs, durationMs, nowMs(), completed, resourceId, sessionId);
}

QCoro::Task<void> LibraryService::saveProgressAsync(QString resourceId, QString sessionId,
                                                    std::chrono::microseconds position,
                                                    std::chrono::microseconds duration,
                                                    bool completed) {
  // The same test as in saveProgress(), made early so that an ignored report queues no write and
  // tells the sync engine nothing.
  if (position.count() < 0 || duration.count() <= 0) co_return;
  auto keep = executor_;
  LibraryWriter* target = writer_;
  const QString resource = resourceId;
  const QString session = sessionId;
  auto save = [resource, session, position, duration, completed](LibraryWriteScope& scope) {
    scope.get<LibraryService>().saveProgress(resource, session, position, duration, completed);
  };
  QPointer<LibraryService> self(this);
  QCoro::Task<void> writing = target->write(std::move(save));
  co_await std::move(writing);
  // Reached only when the write succeeded, as a failure is rethrown by the await. The service may
  // have been destroyed or closed during the wait, so self is tested before any member is read.
  if (self && self->sync_ && !self->closing_) self->sync_->recordLocalCheckpoint(resource, session);
}

std::optional<LibraryRow> LibraryService::checkpoint(const QString& resourceId) {
  return repository_->checkpoint(resourceId);
}

// Empty when the file has no stored progress, which callers must tell apart from a position of 0.
std::optional<WatchProgress> LibraryService::progressOf(const QString& resourceId) {
  const auto row = checkpoint(resourceId);
  if (!row) return std::nullopt;
  return WatchProgress::fromRow(*row);
}

void LibraryService::saveSubtitleChoice(const QString& resourceId, const QString& choice) {
  repository_->saveSubtitleChoice(resourceId, choice, nowMs());
}

QCoro::Task<void> LibraryService::saveSubtitleChoiceAsync(QString resourceId, QString choice) {
  auto keep = executor_;
  LibraryWriter* target = writer_;
  const QString resource = resourceId;
  const QString text = choice;
  // Calls the synchronous version on the scope's service, so both paths store the choice and its
  // time in the same way.
  auto save = [resource, text](LibraryWriteScope& scope) {
    scope.get<LibraryService>().saveSubtitleChoice(resource, text);
  };
  QCoro::Task<void> writing = target->write(std::move(save));
  co_await std::move(writing);
}

std::optional<QString> LibraryService::subtitleChoice(const QString& resourceId) {
  return repository_->subtitleChoice(resourceId);
}

bool LibraryService::observedMissing(const QString& resourceId) {
  const QList<int64_t> observations = repository_->resourceObservations(resourceId);
  // A file that no source has reported on is not missing. Without this test the loop would run
  // zero times and the answer would be true.
  if (observations.isEmpty()) return false;
  for (int64_t available : observations) {
    // One source that still has the file settles it, whatever the others say.
    if (available != 0) return false;
  }
  return true;
}

}  // namespace cdl
