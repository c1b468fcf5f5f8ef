/*
 * Hands out cache files for artwork, with one job per cache key whose future all askers share.
 * job() puts a new job in the table and starts prepare(), which ends it at once if the file exists
 * and otherwise queues it; drain() starts queued jobs while fewer than kActiveLoads run, and run()
 * ends each in finish() or fail(). Leases and pins tell whether a job is still wanted. Publishing,
 * trimming and clearing go through cacheOperation(), and dispose() ends the jobs in the table and
 * makes later ones fail.
 */
#include "capabilities/artwork/artwork_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <algorithm>

#include "capabilities/artwork/artwork_media.h"
#include "capabilities/artwork/artwork_service_parts.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "data/metadata/artwork_cache_index.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/net/http_client.h"
#include "data/storage/app_directories.h"

namespace cdl {

// The release function sits behind a shared pointer, so copies of a load share one lease and the
// first release among them uses it up.
ArtworkLoad::ArtworkLoad(QFuture<QString> file, std::function<void()> release)
    : file_(std::move(file)),
      release_(std::make_shared<std::function<void()>>(std::move(release))) {}

QCoro::Task<QString> ArtworkLoad::file() const {
  QFuture<QString> pending = file_;
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<QString> waiting = awaitFuture(pending);
  auto awaited = co_await std::move(waiting);
  co_return awaited;
}

void ArtworkLoad::release() {
  if (!release_ || !*release_) return;
  // Taken out and cleared before the call, so a second release, even one made from inside the
  // callback, does nothing.
  auto once = std::move(*release_);
  *release_ = {};
  once();
}

ArtworkService::ArtworkService(SourceManager* sources, ArtworkServiceOptions options,
                               QObject* parent)
    : QObject(parent),
      sources_(sources),
      options_(std::move(options)),
      media_(options_.media ? options_.media : libraryArtworkMedia()),
      client_(new net::HttpClient({}, this)) {
  // remoteAllowed compares hosts with this option, so it is filled in before a load can start.
  if (options_.imageHost.isEmpty()) options_.imageHost = QString::fromLatin1(kTmdbImageHostName);
  detach(warmRoot(), QStringLiteral("artwork cache directory"));
}

ArtworkService::~ArtworkService() { dispose(); }

// Resolving the directory early matters for the synchronous lookups: cachedFile finds nothing
// until root_ is set.
QCoro::Task<void> ArtworkService::warmRoot() {
  QCoro::Task<QString> resolving = root();
  try {
    co_await std::move(resolving);
  } catch (const std::exception&) {
    // A later load resolves it again and reports the failure to its caller.
  }
}

// Callers that arrive before the directory is known share one resolution through rootPending_;
// once root_ is set, it answers directly.
QCoro::Task<QString> ArtworkService::root() {
  if (root_) {
    // g++ 12: see docs/ARCHITECTURE.md (co_return *root_ yields an empty text)
    const QString known = *root_;
    co_return known;
  }
  if (!rootPending_) {
    auto resolved = std::make_shared<QPromise<QString>>();
    resolved->start();
    // Stored before resolveRoot starts, because that call may reset it on failure.
    rootPending_ = resolved->future();
    detach(resolveRoot(resolved), QStringLiteral("artwork cache directory"));
  }
  QFuture<QString> pending = *rootPending_;
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<QString> waiting = awaitFuture(pending);
  const QString resolvedPath = co_await std::move(waiting);
  co_return resolvedPath;
}

QCoro::Task<void> ArtworkService::resolveRoot(std::shared_ptr<QPromise<QString>> resolved) {
  QPointer<ArtworkService> self(this);
  auto promise = resolved;
  QCoro::Task<QString> parentDirectory =
      options_.cacheParent ? options_.cacheParent() : appCacheDirectory();
  QString parentPath;
  std::exception_ptr failure;
  try {
    parentPath = co_await std::move(parentDirectory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // A parent of "/var/cache/" gives "/var/cache/artwork". The directory itself is made later, in
    // prepare.
    const QString directory = QDir::cleanPath(QDir(parentPath).filePath(QStringLiteral("artwork")));
    // Set before the promise finishes, so that code resumed by it already sees the path.
    if (self) self->root_ = directory;
    promise->addResult(directory);
  } else {
    if (self) self->rootPending_.reset();  // the next use tries again
    promise->setException(failure);
  }
  promise->finish();
}

Json ArtworkService::revisions() const {
  Json map = Json::object();
  if (!sources_) return map;
  for (const SourceConfig& config : sources_->configs()) {
    const std::string id = config.id.toStdString();
    // The first configuration with a given id wins, as in cacheKey, so both report the same
    // revision for a source.
    if (!map.contains(id)) map[id] = config.revision;
  }
  return map;
}

// Gives the name of the image's file in the cache. For a descriptor with a source, that source's
// current revision is one of the inputs, so a changed revision no longer matches the remembered
// entry and the key is computed again.
QString ArtworkService::cacheKey(const ArtworkDescriptor& descriptor) const {
  QHash<QString, int64_t> revision;
  std::optional<int64_t> sourceRevision;
  if (descriptor.source && sources_) {
    for (const SourceConfig& config : sources_->configs()) {
      if (config.id == descriptor.source->instance) {
        revision.insert(config.id, config.revision);
        sourceRevision = config.revision;
        break;
      }
    }
  }
  const std::optional<QString> instance =
      descriptor.source ? std::optional<QString>(descriptor.source->instance) : std::nullopt;
  const std::optional<QString> sourceId =
      descriptor.source ? std::optional<QString>(descriptor.source->id) : std::nullopt;
  // The key hashes exactly these parts: when they are the same, so is the key.
  auto known = knownKeys_.constFind(descriptor.id);
  if (known != knownKeys_.constEnd() && known->remote == descriptor.remote &&
      known->sourceInstance == instance && known->sourceId == sourceId &&
      known->revision == sourceRevision)
    return known->key;
  const QString key = ArtworkCacheIndex::key(descriptor, revision);
  // Emptying the whole memo at 4096 entries bounds its memory and costs only repeated hashing.
  if (knownKeys_.size() >= 4096) knownKeys_.clear();
  knownKeys_.insert(descriptor.id, {descriptor.remote, instance, sourceId, sourceRevision, key});
  return key;
}

std::optional<QString> ArtworkService::cachedFile(const ArtworkDescriptor& descriptor) const {
  // Until the directory is known this reports "not cached", without computing a key.
  if (!root_) return std::nullopt;
  return cachedFileForKey(cacheKey(descriptor));
}

std::optional<QString> ArtworkService::cachedFileForKey(const QString& key) const {
  std::optional<QString> file = cachePathForKey(key);
  if (!file || !QFileInfo(*file).isFile()) return std::nullopt;
  return file;
}

// Gives the place where the file belongs, whether or not it exists; cachedFileForKey adds that
// test.
std::optional<QString> ArtworkService::cachePathForKey(const QString& key) const {
  if (!root_) return std::nullopt;
  return QDir(*root_).filePath(key);
}

qint64 ArtworkService::cacheQuotaBytes() const {
  // Without a source manager the quota is 256 MB, that is 268435456 bytes.
  const qint64 megabytes = sources_ ? sources_->artworkCacheQuotaMb() : 256;
  return megabytes * 1048576;
}

// Accepts a plain https address on the configured host, with no port or port 443. Port 8443, a
// query, a fragment or user information is enough to refuse it, and the host must match as a
// whole, so a subdomain fails.
bool ArtworkService::remoteAllowed(const QUrl& address) const {
  return address.isValid() && address.scheme() == QLatin1String("https") &&
         address.host().compare(options_.imageHost, Qt::CaseInsensitive) == 0 &&
         address.userInfo().isEmpty() &&
         !address.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) && !address.hasQuery() &&
         !address.hasFragment() && (address.port() == -1 || address.port() == 443);
}

ArtworkLoad ArtworkService::acquire(const ArtworkDescriptor& descriptor) {
  return acquire(descriptor, cacheKey(descriptor));
}

// Each call takes one lease on the job, new or shared. The release callback holds the job weakly
// and the service through a QPointer, so a load kept for long keeps neither alive, and releasing
// it late does nothing.
ArtworkLoad ArtworkService::acquire(const ArtworkDescriptor& descriptor, const QString& key) {
  std::shared_ptr<Job> leased = job(descriptor, key, false);
  ++leased->leases;
  QPointer<ArtworkService> self(this);
  std::weak_ptr<Job> weak = leased;
  return ArtworkLoad(leased->future, [self, weak] {
    auto held = weak.lock();
    if (self && held) self->releaseLease(held);
  });
}

// The caller vouches for the file: its path goes into a finished future unchecked, with no lease
// to give back.
ArtworkLoad ArtworkService::acquireCached(const ArtworkDescriptor& descriptor, const QString& key,
                                          const QString& file) {
  // A job of its own would only find the file again a turn later, and would take a place in the
  // job table meanwhile (a page of tiles asks for a screenful at once).
  const bool running = std::any_of(jobs_.begin(), jobs_.end(),
                                   [&](const std::shared_ptr<Job>& j) { return j->key == key; });
  // A job already running for the key is joined instead, and a disposed service goes the usual way
  // so that the load fails as cancelled.
  if (running || disposed_) return acquire(descriptor, key);
  return ArtworkLoad(QtFuture::makeReadyFuture(file), {});
}

// With two leases, the first release leaves 1 and the job goes on; the second leaves 0 and cancels
// it, unless it is pinned or complete.
void ArtworkService::releaseLease(const std::shared_ptr<Job>& leased) {
  if (leased->leases > 0) --leased->leases;
  if (leased->leases == 0 && !leased->pinned && !leased->completed) cancel(leased, false);
}

// Pins the job, so it runs to its end even if every lease on it is released.
QCoro::Task<QString> ArtworkService::load(ArtworkDescriptor descriptor) {
  std::shared_ptr<Job> pinned = job(descriptor, true);
  QFuture<QString> pending = pinned->future;
  pinned.reset();
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<QString> waiting = awaitFuture(pending);
  auto awaited = co_await std::move(waiting);
  co_return awaited;
}

std::shared_ptr<ArtworkService::Job> ArtworkService::job(const ArtworkDescriptor& descriptor,
                                                         bool pinned) {
  return job(descriptor, cacheKey(descriptor), pinned);
}

// Returns the job in the table for this key or makes one. A request that cannot be taken still
// gets a job, already failed and outside the table, so callers learn of it through the future and
// need no separate path.
std::shared_ptr<ArtworkService::Job> ArtworkService::job(const ArtworkDescriptor& descriptor,
                                                         const QString& key, bool pinned) {
  for (const auto& existing : jobs_) {
    if (existing->key == key) {
      // A pin is only ever added: a later request without one does not take it away.
      if (pinned) existing->pinned = true;
      return existing;
    }
  }
  auto made = std::make_shared<Job>();
  made->key = key;
  made->descriptor = descriptor;
  made->pinned = pinned;
  made->promise.start();
  made->future = made->promise.future();
  if (disposed_) {
    fail(made, artworkErrorPtr(ErrorCode::cancelled, ArtworkText::Cancelled));
    return made;
  }
  // When the table is full, an unpinned request may push out the first waiting job that has no
  // lease. If there is none, or the request is pinned, the new job fails as busy.
  if (static_cast<int>(jobs_.size()) >= kJobTableSize) {
    std::shared_ptr<Job> victim;
    if (!pinned) {
      auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                [](const std::shared_ptr<Job>& j) { return j->leases == 0; });
      if (found != waiting_.end()) victim = *found;
    }
    if (!victim) {
      fail(made, artworkErrorPtr(ErrorCode::busy, ArtworkText::Busy));
      return made;
    }
    // This also takes the victim out of both lists, so adding the new job leaves the table at its
    // limit.
    cancel(victim, true);
  }
  // Entered before prepare starts, because with a known directory and a cached file prepare may
  // finish the job at once, and finish has to find it in the table.
  jobs_.push_back(made);
  detach(prepare(made), QStringLiteral("artwork load"));
  return made;
}

QCoro::Task<void> ArtworkService::prepare(std::shared_ptr<Job> job) {
  QPointer<ArtworkService> self(this);
  auto prepared = job;
  QCoro::Task<QString> resolving = root();
  QString directory;
  std::exception_ptr failure;
  try {
    directory = co_await std::move(resolving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    fail(prepared, failure);
    co_return;
  }
  // Cancelling or disposing has already completed the promise, so there is nothing left to report.
  if (prepared->cancelled || disposed_) co_return;
  const QString cached = QDir(directory).filePath(prepared->key);
  // A cached file ends the job here, without a place in the queue or one of the active loads.
  if (QFileInfo(cached).isFile()) {
    if (!prepared->cancelled) finish(prepared, cached);
    co_return;
  }
  // Made only for a file still to come: a cached one shows that the directory exists.
  QDir().mkpath(directory);
  if (static_cast<int>(waiting_.size()) >= kWaitingJobs) {
    fail(prepared, artworkErrorPtr(ErrorCode::busy, ArtworkText::Busy));
    co_return;
  }
  waiting_.push_back(prepared);
  drain();
}

// Called when a job joins the queue and when a load ends, the two moments at which another may
// start.
void ArtworkService::drain() {
  while (!disposed_ && active_ < kActiveLoads && !waiting_.empty()) {
    // Jobs that somebody holds a lease on go first; with none of those, the oldest in the queue is
    // taken.
    auto next = std::find_if(waiting_.begin(), waiting_.end(),
                             [](const std::shared_ptr<Job>& j) { return j->leases > 0; });
    if (next == waiting_.end()) next = waiting_.begin();
    std::shared_ptr<Job> started = *next;
    waiting_.erase(next);
    // Counted before run starts, as run lowers the count when it ends.
    ++active_;
    detach(run(started), QStringLiteral("artwork load"));
  }
}

// Catches whatever loadFile throws, so cleaning up, completing the job and freeing its slot happen
// on failure too. A cancelled load keeps its slot until it gets here.
QCoro::Task<void> ArtworkService::run(std::shared_ptr<Job> job) {
  QPointer<ArtworkService> self(this);
  auto running = job;
  QCoro::Task<QString> loading = loadFile(running);
  QString file;
  std::exception_ptr failure;
  try {
    file = co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  running->abort();
  if (!running->temporary.isEmpty()) {
    // After a successful publish one of these may have been moved away; removing a missing file
    // just returns false.
    QFile::remove(running->temporary + QStringLiteral(".webp"));
    QFile::remove(running->temporary);
  }
  if (!self) {
    // fail() belongs to the destroyed service, so the promise is completed by hand to keep its
    // waiters from hanging.
    if (!running->completed) {
      running->completed = true;
      running->promise.setException(artworkErrorPtr(ErrorCode::cancelled, ArtworkText::Cancelled));
      running->promise.finish();
    }
    co_return;
  }
  if (failure) {
    fail(running, failure);
  } else {
    finish(running, file);
  }
  --active_;
  drain();
}

// Reads the service's state, so a coroutine must make sure that the service still exists before
// calling this after a wait.
void ArtworkService::checkJob(const std::shared_ptr<Job>& checked) {
  if (disposed_ || checked->cancelled) {
    checked->abort();
    throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  }
}

QCoro::Task<QString> ArtworkService::publish(QString temporary, QString cached, qint64 length) {
  if (disposed_) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  Json fields = {{"operation", "publish"},
                 {"key", QFileInfo(cached).fileName().toStdString()},
                 {"temporary", temporary.toStdString()},
                 {"length", length}};
  const QString target = cached;
  QCoro::Task<QString> operation = cacheOperation(std::move(fields));
  co_await std::move(operation);
  co_return target;
}

// Sends one operation to the cache index, with the directory, quota and source revisions added.
// The index may answer that it needs the retained keys; they are then collected and the same
// message is sent once more.
QCoro::Task<QString> ArtworkService::cacheOperation(Json fields) {
  QPointer<ArtworkService> self(this);
  const Json own = fields;
  QCoro::Task<QString> resolving = root();
  const QString directory = co_await std::move(resolving);
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  Json message = {{"directory", directory.toStdString()},
                  {"quota", cacheQuotaBytes()},
                  {"retainedLibrary", options_.retainedLibraryPath
                                          ? Json(options_.retainedLibraryPath->toStdString())
                                          : Json(nullptr)},
                  {"revisions", revisions()}};
  // Merged last, so a field of the operation would replace a common one of the same name.
  for (const auto& [name, value] : own.items()) message[name] = value;
  QCoro::Task<QString> first = ArtworkCacheIndex::runArtworkCacheOperation(message);
  QString answer = co_await std::move(first);
  if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  if (answer == QLatin1String("needsRetained")) {
    Json keys = Json::array();
    // Without a callback the list goes out empty, which still answers the index's question.
    if (options_.retainedArtwork) {
      for (const ArtworkDescriptor& kept : options_.retainedArtwork()) {
        keys.push_back(cacheKey(kept).toStdString());
      }
    }
    message["retained"] = keys;
    QCoro::Task<QString> second = ArtworkCacheIndex::runArtworkCacheOperation(message);
    answer = co_await std::move(second);
    if (!self) throw artworkError(ErrorCode::cancelled, ArtworkText::Cancelled);
  }
  if (answer == QLatin1String("quotaExceeded")) {
    throw artworkError(ErrorCode::quotaExceeded, ArtworkText::CacheFull);
  }
  co_return answer;
}

void ArtworkService::cancel(const std::shared_ptr<Job>& cancelled, bool preempted) {
  // Set before the abort, so code that the abort wakes already sees the job as cancelled. A load
  // in progress is not stopped here; it ends at its next check, while its waiters are told now.
  cancelled->cancelled = true;
  cancelled->abort();
  fail(cancelled, preempted ? artworkErrorPtr(ErrorCode::busy, ArtworkText::Busy)
                            : artworkErrorPtr(ErrorCode::cancelled, ArtworkText::Cancelled));
}

namespace {

// A job missing from the list is fine: finish and fail try both lists without knowing where it is.
template <typename JobPtr>
void forgetArtworkJob(std::vector<JobPtr>& list, const JobPtr& job) {
  auto it = std::find(list.begin(), list.end(), job);
  if (it != list.end()) list.erase(it);
}

}  // namespace

// The job leaves both lists before its promise finishes, so a waiter that asks for the same key
// again gets a new job and not this one. The completed flag lets only the first outcome through,
// for instance when a load ends after its job was cancelled.
void ArtworkService::finish(const std::shared_ptr<Job>& done, const QString& file) {
  forgetArtworkJob(jobs_, done);
  forgetArtworkJob(waiting_, done);
  if (done->completed) return;
  done->completed = true;
  done->promise.addResult(file);
  done->promise.finish();
}

void ArtworkService::fail(const std::shared_ptr<Job>& done, std::exception_ptr error) {
  forgetArtworkJob(jobs_, done);
  forgetArtworkJob(waiting_, done);
  if (done->completed) return;
  done->completed = true;
  // The same order as in finish: out of the lists, marked complete, then announced.
  done->promise.setException(error);
  done->promise.finish();
}

QCoro::Task<qint64> ArtworkService::cacheBytes() {
  QPointer<ArtworkService> self(this);
  QCoro::Task<QString> resolving = root();
  const QString directory = co_await std::move(resolving);
  // Runs on a pool thread with only the path captured. A missing directory counts as 0 bytes,
  // symbolic links are left out, and temporary files of running loads are included.
  auto walk = [directory]() -> qint64 {
    if (!QFileInfo(directory).isDir()) return 0;
    qint64 total = 0;
    QDirIterator files(directory, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
      files.next();
      const QFileInfo info = files.fileInfo();
      if (info.isFile() && !info.isSymLink()) total += info.size();
    }
    return total;
  };
  QCoro::Task<qint64> walking = runOnPool(std::move(walk));
  auto awaited = co_await std::move(walking);
  co_return awaited;
}

QCoro::Task<void> ArtworkService::clear() {
  // Both tests are needed: a cancelled job leaves the table at once, while its load may still be
  // writing and is counted in active_.
  if (!jobs_.empty() || active_ > 0) throw artworkError(ErrorCode::conflict, ArtworkText::Busy);
  Json fields = {{"operation", "clear"}};
  QCoro::Task<QString> clearing = cacheOperation(std::move(fields));
  co_await std::move(clearing);
}

QCoro::Task<void> ArtworkService::trim() {
  Json fields = {{"operation", "trim"}, {"reconcile", true}};
  QCoro::Task<QString> trimming = cacheOperation(std::move(fields));
  try {
    co_await std::move(trimming);
  } catch (const PluginException& e) {
    // Retained images alone over the quota: nothing more may go.
    if (e.errorCode() != ErrorCode::quotaExceeded) throw;
  }
}

void ArtworkService::dispose() {
  if (disposed_) return;
  // Set before anything is ended, so code resumed below cannot start new work: job() fails new
  // requests and drain() stops.
  disposed_ = true;
  client_->close();
  // A copy, because fail() removes each job from jobs_ while the loop runs.
  const auto table = jobs_;
  for (const auto& ended : table) {
    ended->cancelled = true;
    ended->abort();
    fail(ended, artworkErrorPtr(ErrorCode::cancelled, ArtworkText::Cancelled));
  }
}

}  // namespace cdl
