#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/capabilities/contract_types.h"
#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/metadata_types.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/json.h"
#include "data/library/library_service.h"
#include "data/library/library_writer.h"
#include "data/metadata/metadata_repository.h"
#include "packages/cinderlux_recognition/media_name_parser.h"

namespace cdl {

class LibraryService;
class SourceManager;
struct SourceConfig;

// Job stages as stored in metadata_jobs.stage.
namespace metadata_stage {
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kSearching = "searching";
inline constexpr const char* kFetching = "fetching";
inline constexpr const char* kCollecting = "collecting";
inline constexpr const char* kApplying = "applying";
inline constexpr const char* kAwaitingSelection = "awaitingSelection";
inline constexpr const char* kUnmatched = "unmatched";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kFailed = "failed";
}  // namespace metadata_stage

// One resource row of a media as the metadata operations read it (LibraryService::resources).
struct MetadataResource {
  QString id;
  QString mediaId;
  QString source;
  QString item;
  QString name;
  std::optional<qint64> size;

  static MetadataResource fromRow(const Json& row);
  ResourceRef ref() const { return ResourceRef{source, item}; }
};

// The facade of every identification operation on one library media item: evidence, tracked
// provider jobs (rows of metadata_jobs), applying a chosen result, and the editor's direct edits.
// Owns no table; every change is one write function in the library writer. Main thread only;
// instances share nothing in memory and meet only in the database.
class MetadataService : public QObject {
  Q_OBJECT

 public:
  // A media id → whether a job on it may still continue (the runner ties it to its lease).
  using CanApply = std::function<bool(const QString& mediaId)>;

  struct Options {
    CanApply canApply;
    // The registry to use; a new empty one when none is given.
    std::shared_ptr<MetadataRegistry> registry;
    // False: every write commits without waiting for the disk, and reaches it with the owner's
    // next durable write (the queue runner's end of the batch, whose items a crash would redo).
    bool durableWrites = true;
  };

  // Registers the NFO provider as "nfo" (reading through the source manager) and reads the TMDB
  // settings revision once. A registry that already holds "nfo" fails with the registry's
  // duplicate error. Both services must outlive this one.
  MetadataService(LibraryService* library, SourceManager* sources, Options options);
  MetadataService(LibraryService* library, SourceManager* sources);
  ~MetadataService() override;

  // Public so that an owner can register further providers ("tmdb") after construction.
  MetadataRegistry& registry() { return *registry_; }
  std::shared_ptr<MetadataRegistry> sharedRegistry() const { return registry_; }
  LibraryService* library() const { return library_; }
  SourceManager* sources() const { return sources_; }
  bool isDisposed() const { return disposed_; }
  // The "tmdbRevision" text read at construction.
  const QString& providerRevision() const { return providerRevision_; }
  // Job ids running on this instance.
  const QSet<QString>& activeJobs() const { return active_; }

  // The metadata language (the TMDB request language).
  QString language();

  // --- Evidence and editing ---
  // What the media's first file name (else its projected title) and path say, with the
  // projected kind as hint.
  MediaNameEvidence evidence(const QString& mediaId);
  // Stores (or with none, removes) the user's locked value; fails with the store's conflict on a
  // stale revision.
  QCoro::Task<void> overrideField(QString mediaId, QString field, std::optional<OrderedJson> value,
                                  int64_t revision);
  // Removes the override of one field; never fails on revision and always raises it.
  QCoro::Task<void> restoreField(QString mediaId, QString field);
  // Selects and locks one of the media's artwork candidates.
  QCoro::Task<void> selectArtwork(QString mediaId, ArtworkDescriptor descriptor);
  // Unlocks every locked selection; a media without any is left untouched.
  QCoro::Task<void> unlockArtwork(QString mediaId);
  // Forgets the media's identification; fails with the store's conflict on a stale revision.
  QCoro::Task<void> reset(QString mediaId, int64_t revision);

  // --- Job control ---
  // Marks the job cancelled; its running body stops at its next check. Returns at once.
  void cancel(const QString& jobId);
  // cancel for every job running on this instance.
  void cancelActive();
  // Cancels what runs, refuses every later check and disposes the registry's providers.
  QCoro::Task<void> dispose();

  // --- Online identification ---
  // Searches "tmdb" (details for a provider id); completes with the job id once the job is
  // "awaitingSelection" or "unmatched", else fails with the error that ended it. The keys of
  // annotation join the job's input with its end stage.
  QCoro::Task<QString> search(QString mediaId, MediaKind kind, QString query,
                              std::optional<QString> providerId = std::nullopt,
                              std::optional<int> year = std::nullopt,
                              OrderedJson annotation = OrderedJson::object());
  // The candidate a search's answer settles at once, or none to leave the choice open.
  using SearchChoice = std::function<std::optional<MetadataRef>(const MetadataResult& answer)>;
  struct SearchOutcome {
    QString jobId;
    bool confirmed = false;
  };
  // Runs in the write that applies a confirmation, after it, with the job's id.
  using ConfirmTail = std::function<void(LibraryWriteScope& scope, const QString& jobId)>;
  // search of a film, whose answer `choose` sees first: the candidate it names is confirmed in
  // the same run, as confirm(jobId, ref, false) would, its "fetching" stage written with the
  // answer instead of after "awaitingSelection", and `tail` joins the confirmation's write;
  // none ends the search as search does.
  QCoro::Task<SearchOutcome> searchConfirming(QString mediaId, QString query,
                                              std::optional<int> year, OrderedJson annotation,
                                              SearchChoice choose, ConfirmTail tail = nullptr);
  // Replaces the job's candidates by the children of a candidate (same job).
  QCoro::Task<void> children(QString jobId, MetadataRef ref);
  // Applies a candidate of an awaiting job, with its series and season ancestors.
  QCoro::Task<void> confirm(QString jobId, MetadataRef ref, bool userConfirmed = true);
  // Fetches the media's match again (from TMDB or its media server) and applies it; other
  // matches rerun the sidecar import.
  QCoro::Task<void> refresh(QString mediaId);
  // An English search without job or checks; failures pass through.
  QCoro::Task<MetadataResult> searchTitles(QString query, MediaKind kind,
                                           std::optional<int> year = std::nullopt);
  // Episode number → English title of a series or season's children; cached per instance (64).
  QCoro::Task<QMap<int, QString>> episodeTitles(MetadataRef ref);
  QCoro::Task<QStringList> alternativeTitles(MetadataRef ref);

  // --- Sidecar import and local candidates ---
  // Imports NFO files, adjacent artwork and local ancestors of every qualifying resource, one job
  // per resource, one after the other; fails with the first failing resource's error.
  QCoro::Task<void> importSidecars(QString mediaId, bool skipUnreadable = false);
  // Applies the NFO candidate at `index` of an awaiting job.
  QCoro::Task<void> chooseLocal(QString jobId, int index);

  // --- Extras ---
  // The one library film or series of the extra's host folder, or none. Synchronous read.
  std::optional<QString> extraHost(const QString& mediaId);
  // Whether a sibling below the host folder still waits or runs in the metadata queue.
  bool extraHostPending(const QString& mediaId);
  // Links the media under the host (replacing its parent); no job, no revision change.
  QCoro::Task<void> attachExtra(QString mediaId, QString hostId);
  // Runs the runner's series search job again to link the media under a TMDB series container.
  QCoro::Task<void> attachExtraToSeries(QString jobId, MetadataRef ref);

  // --- Job machinery (shared by every tracked operation) ---
  // The body of a job; it is started inside _run, after the first check.
  template <typename T>
  using JobBody = std::function<QCoro::Task<T>()>;

  // {"language", "nameEvidence", "providerRevision", "sourceRevisions"} of the media now.
  OrderedJson _snapshot(const QString& mediaId);
  // One write that creates the job ("queued", or the stage its run starts with) and gives its id.
  QCoro::Task<QString> _createJob(QString mediaId, OrderedJson input,
                                  std::optional<QString> stage = std::nullopt);
  // Runs a body as the job's run: work token, active set, check, body; a failure writes the end
  // stage ("cancelled" for cancelled or conflict, else "failed") with the code and is rethrown.
  template <typename T>
  QCoro::Task<T> _run(QString jobId, JobBody<T> body);
  // One write of the job's stage, its error code (or none) and, when given, its candidates.
  QCoro::Task<void> _stage(QString jobId, QString stage,
                           std::optional<QList<MetadataRecord>> candidates = std::nullopt,
                           std::optional<QString> error = std::nullopt);
  // Whether the job may go on: not disposed, library open, not cancelled, allowed, its snapshot
  // still current and its media's revision unchanged.
  bool _current(const QString& jobId);
  // Raises "The query expired or was cancelled" unless _current.
  void _check(const QString& jobId);
  // Reloads the source configurations, then _check.
  QCoro::Task<void> _validate(QString jobId);
  // Inside a write: raises the cancelled error when the job's revision is not the media's.
  static void _checkRevision(MetadataRepository& repository, const QString& jobId);
  // One write through the library service, durable unless the owner said otherwise.
  template <typename F>
  auto _write(F fn) -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
    return durableWrites_ ? library_->write(std::move(fn)) : library_->writeDeferred(std::move(fn));
  }
  // The metadata store of a write's scope.
  static MetadataRepository& _metadataOf(LibraryWriteScope& scope);
  // The code a failure ends a job with: a PluginException's code, else "invalidMetadata".
  static QString _failureCode(const std::exception_ptr& error);
  // The cancelled error of the checks.
  static PluginException _cancelledError();

  // A provider look-up through the registry (no checks).
  QCoro::Task<MetadataResult> _lookup(QString instanceId, MetadataRequest request);
  // A TMDB look-up sent before its job's run started; the run takes it.
  using SentLookup = std::shared_ptr<std::optional<QCoro::Task<MetadataResult>>>;
  // The job's stage and a TMDB look-up, then _validate: the answer is used only while the job
  // is still current. A job whose stage an earlier write stored (its creation, a search's end)
  // gives the look-up it sent meanwhile instead (`sent`). Raises the cancelled error once the
  // service is gone.
  QCoro::Task<MetadataResult> _stagedLookup(QString jobId, QString stage, MetadataRequest request,
                                            SentLookup sent = nullptr);
  // The media's resource rows (visible, not hidden, seen available or never observed).
  QList<MetadataResource> _resources(const QString& mediaId);
  // The configuration of a source among SourceManager::configs, or none.
  std::optional<SourceConfig> _config(const QString& sourceId);
  // "tmdb:" + the first resource's source (else "local") + ":" + the record's reference key.
  QString _tmdbScope(const QString& mediaId, const MetadataRecord& record);

 private:
  // --- Online identification internals ---
  // The search or details request of a search job.
  MetadataRequest _searchRequest(MediaKind kind, const QString& query,
                                 const std::optional<QString>& providerId,
                                 const std::optional<int>& year);
  QCoro::Task<SearchOutcome> _search(QString mediaId, MediaKind kind, QString query,
                                     std::optional<QString> providerId, std::optional<int> year,
                                     OrderedJson annotation, SearchChoice choose,
                                     ConfirmTail tail);
  // `confirmed` is set once a candidate `choose` named was confirmed.
  QCoro::Task<void> _searchBody(QString jobId, MetadataRequest request, SentLookup sent,
                                OrderedJson annotation, SearchChoice choose, ConfirmTail tail,
                                std::shared_ptr<bool> confirmed);
  QCoro::Task<void> _childrenBody(QString jobId, MetadataRef ref);
  // `sent`: the details look-up sent while the "fetching" stage was written with the search's
  // end (none: the stage and the look-up start here).
  QCoro::Task<void> _confirmBody(QString jobId, QString mediaId, MetadataRef ref, int64_t revision,
                                 bool userConfirmed, SentLookup sent = nullptr,
                                 ConfirmTail tail = nullptr);
  // The details request that confirms a candidate.
  MetadataRequest _detailsRequest(const MetadataRef& ref);
  QCoro::Task<void> _refreshBody(QString jobId, QString mediaId, MetadataRef association,
                                 std::optional<QString> serverInstance);
  // The TMDB series (and, for an episode, season) above a season or episode reference.
  QCoro::Task<QList<MetadataAncestor>> _onlineAncestors(QString mediaId, MetadataRef ref);

  struct ConfirmWrite {
    QString jobId;
    QString mediaId;
    MetadataRecord record;
    int64_t revision = 0;
    bool userConfirmed = true;
    QList<MetadataAncestor> ancestors;
    ConfirmTail tail;
  };
  static void _confirmMatch(LibraryWriteScope& scope, const ConfirmWrite& write);
  struct RefreshWrite {
    QString jobId;
    QString mediaId;
    MetadataRecord record;
    QString sourceKey;
    int authority = 100;
  };
  static void _applyRefresh(LibraryWriteScope& scope, const RefreshWrite& write);

  // --- Sidecar import internals (defined beside importSidecars) ---
 public:
  struct SidecarApply {
    QString jobId;
    QString mediaId;
    std::optional<MetadataRef> association;
    MetadataRef selected;
    MetadataRecord record;
    QString scope;
    QList<MetadataAncestor> ancestors;
  };
  struct LocalChoice {
    QString jobId;
    QString mediaId;
    MetadataRecord candidate;
    int64_t revision = 0;
  };
  struct SeriesAttach {
    QString jobId;
    QString mediaId;
    MetadataAncestor ancestor;
  };

  // The complete listing of a folder, in pages of 200, at most 10000 entries.
  QCoro::Task<QList<SourceEntry>> _directory(ResourceRef folder);
  // A copy of the record with the artwork files beside it added.
  static MetadataRecord _adjacentArtwork(const MetadataRecord& record,
                                         const QList<SourceEntry>& entries, const QString& stem,
                                         bool generic);
  // The series and season read from tvshow.nfo and season.nfo up to two folders above.
  QCoro::Task<QList<MetadataAncestor>> _localAncestors(QString mediaId, MetadataRecord record,
                                                       ResourceRef folder);
  static void _markNfoMissing(LibraryWriteScope& scope, const QString& mediaId);
  static void _applySidecars(LibraryWriteScope& scope, const SidecarApply& write);
  static void _chooseLocal(LibraryWriteScope& scope, const LocalChoice& write);
  static void _attachSeries(LibraryWriteScope& scope, const SeriesAttach& write);

 private:
  // Non-template parts of _run.
  template <typename T>
  QCoro::Task<T> _checkedBody(QString jobId, JobBody<T> body);
  void _beginRun(const QString& jobId);
  // Writes the end stage of a failed run (its own failure ignored), then _endRun.
  QCoro::Task<void> _failRun(QString jobId, std::exception_ptr error);
  void _endRun(const QString& jobId);
  void _writeCancelled(const QString& jobId);
  QCoro::Task<void> _writeCancelledNow(QString jobId);

  LibraryService* library_;
  SourceManager* sources_;
  CanApply canApply_;
  std::shared_ptr<MetadataRegistry> registry_;
  bool durableWrites_ = true;
  QString providerRevision_;
  bool disposed_ = false;
  QSet<QString> cancelled_;
  QSet<QString> active_;
  // reference key + "|en-US" → episode number → title.
  QHash<QString, QMap<int, QString>> episodeTitleCache_;
};

template <typename T>
QCoro::Task<T> MetadataService::_checkedBody(QString jobId, JobBody<T> body) {
  _check(jobId);
  QCoro::Task<T> running = body();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    co_return co_await std::move(running);
  }
}

template <typename T>
QCoro::Task<T> MetadataService::_run(QString jobId, JobBody<T> body) {
  QPointer<MetadataService> self(this);
  _beginRun(jobId);
  std::exception_ptr failure;
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<T> running = _checkedBody<T>(jobId, std::move(body));
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && self) {
      QCoro::Task<void> failing = self->_failRun(jobId, failure);
      co_await std::move(failing);
    }
    if (failure) std::rethrow_exception(failure);
    if (self) self->_endRun(jobId);
  } else {
    std::optional<T> result;
    try {
      result = co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && self) {
      QCoro::Task<void> failing = self->_failRun(jobId, failure);
      co_await std::move(failing);
    }
    if (failure) std::rethrow_exception(failure);
    if (self) self->_endRun(jobId);
    co_return std::move(*result);
  }
}

}  // namespace cdl
