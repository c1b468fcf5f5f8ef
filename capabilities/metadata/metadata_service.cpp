/*
 * Derives name evidence for media items, tracks lookup jobs from creation to their end, and
 * applies manual edits to stored metadata. A job's input can hold the provider and source
 * revisions it started from, and _current compares them with the present state so that outdated
 * work ends as cancelled. active_ holds the runs that own a library work token, and cancelled_
 * makes a cancel count before its row is written. _beginRun and _endRun must pair up, because the
 * token keeps the databases open. Write lambdas capture copies of their values and reach the
 * repository through the scope, so they do not depend on this object's lifetime.
 */
#include "capabilities/metadata/metadata_service.h"

#include <QDateTime>
#include <algorithm>
#include <atomic>

#include "capabilities/metadata/metadata_service_texts.h"
#include "capabilities/metadata/nfo_metadata_plugin.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_texts.h"
#include "data/metadata/tmdb/tmdb_config.h"

namespace cdl {

namespace {

const QString kNfoInstance = QStringLiteral("nfo");

// An absent number becomes an explicit null, so the key is still present in the JSON.
OrderedJson optionalIntJson(const std::optional<int>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A name parsed as season 1, episodes 2 and 3, with no year gives "season":1, "episodes":[2,3] and
// "year":null. Lists without entries stay empty arrays.
OrderedJson nameEvidenceJson(const MediaNameEvidence& evidence) {
  OrderedJson episodes = OrderedJson::array();
  for (int episode : evidence.episodes) episodes.push_back(episode);
  OrderedJson tags = OrderedJson::array();
  for (const QString& tag : evidence.tags) tags.push_back(tag.toStdString());
  OrderedJson json = OrderedJson::object();
  json["rule"] = "3";
  json["title"] = evidence.title.toStdString();
  json["year"] = optionalIntJson(evidence.year);
  json["season"] = optionalIntJson(evidence.season);
  json["episodes"] = episodes;
  json["tags"] = tags;
  return json;
}

bool libraryClosed(LibraryService* library) {
  // Either condition rules out new work: closing starts while the databases may still be open, and
  // closed databases cannot be read at all.
  return library->isClosing() || library->databasesClosed();
}

}  // namespace

// Tolerates incomplete rows: a missing or non-text column becomes an empty string, and size is set
// only from a JSON integer. A row with id "r1" and size "700" as text keeps the id and leaves size
// unset.
MetadataResource MetadataResource::fromRow(const Json& row) {
  MetadataResource resource;
  auto text = [&row](const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                              : QString();
  };
  resource.id = text("id");
  resource.mediaId = text("media_id");
  resource.source = text("source");
  resource.item = text("item");
  resource.name = text("name");
  auto size = row.find("size");
  if (size != row.end() && size->is_number_integer()) resource.size = size->get<qint64>();
  return resource;
}

MetadataService::MetadataService(LibraryService* library, SourceManager* sources, Options options)
    : QObject(nullptr),
      library_(library),
      sources_(sources),
      canApply_(std::move(options.canApply)),
      registry_(options.registry ? std::move(options.registry)
                                 : std::make_shared<MetadataRegistry>()),
      durableWrites_(options.durableWrites) {
  // The NFO capability is added to a registry passed in by the caller as well as to one made here,
  // and dispose() later disposes that same registry.
  registry_->registerCapability(kNfoInstance, NfoMetadataPlugin::forSourceManager(sources_));
  providerRevision_ =
      library_->repository().metadata().setting(QString::fromLatin1(kTmdbRevisionSetting));
}

MetadataService::MetadataService(LibraryService* library, SourceManager* sources)
    : MetadataService(library, sources, Options()) {}

// Only the work tokens are released here. Job rows keep their stage; recording them as cancelled
// takes cancelActive() or dispose() beforehand.
MetadataService::~MetadataService() {
  // A run cut short by the owner's destruction still lets go of the library.
  for (const QString& jobId : std::as_const(active_)) library_->endMetadataWork(jobId);
}

QString MetadataService::language() { return library_->repository().metadata().language(); }

// --- Evidence ---

QList<MetadataResource> MetadataService::_resources(const QString& mediaId) {
  // Names starting with a dot are skipped. A resource without evidence rows is kept, one with at
  // least one available row is kept, and one whose rows are all unavailable is dropped. The fixed
  // order matters because evidence() and _tmdbScope() use the first entry.
  LibraryRepository& repository = library_->repository();
  auto rows = repository.library().prepare(
      "SELECT r.id,r.media_id,r.source,r.item,r.name,r.size FROM resources r "
      "WHERE r.media_id=? AND substr(r.name,1,1)<>'.' "
      "AND (NOT EXISTS(SELECT 1 FROM evidence e WHERE e.resource_id=r.id) "
      "OR EXISTS(SELECT 1 FROM evidence e WHERE e.resource_id=r.id AND e.available=1)) "
      "ORDER BY r.id,r.source,r.item");
  rows.bindAll(mediaId);
  QList<MetadataResource> resources;
  while (rows.step()) {
    MetadataResource resource;
    resource.id = rows.textAt(0);
    resource.mediaId = rows.textAt(1);
    resource.source = rows.textAt(2);
    resource.item = rows.textAt(3);
    resource.name = rows.textAt(4);
    resource.size = rows.optInt64At(5);
    // Visibility is decided by the repository and not by the query, so hidden sources are filtered
    // out row by row.
    if (!repository.sourceVisible(resource.source)) continue;
    resources.append(resource);
  }
  return resources;
}

MediaNameEvidence MetadataService::evidence(const QString& mediaId) {
  // The first resource supplies both name and path. Without resources the stored title is parsed
  // instead, with no path, and an item that has neither is parsed from an empty name.
  const QList<MetadataResource> resources = _resources(mediaId);
  const OrderedJson fields = library_->repository().metadata().fields(mediaId);
  auto fieldText = [&fields](const char* key) -> std::optional<QString> {
    if (!fields.is_object()) return std::nullopt;
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
  };
  QString name;
  std::optional<QString> path;
  if (!resources.isEmpty()) {
    name = resources.first().name;
    path = resources.first().item;
  } else {
    name = fieldText("title").value_or(QString());
  }
  // A stored kind is passed to the parser as a hint; without one the parser has only the name and
  // path to go by.
  std::optional<MediaKind> hint;
  if (const auto kind = fieldText("kind")) hint = media_kind::fromName(*kind);
  return MediaNameParser().parse(name, path, hint);
}

std::optional<SourceConfig> MetadataService::_config(const QString& sourceId) {
  // Disabled sources are found too, so a caller that needs an active one has to check enabled
  // itself.
  for (const SourceConfig& config : sources_->configs()) {
    if (config.id == sourceId) return config;
  }
  return std::nullopt;
}

QString MetadataService::_tmdbScope(const QString& mediaId, const MetadataRecord& record) {
  const QList<MetadataResource> resources = _resources(mediaId);
  // The scope contains the source, so the same record reached through two sources has two scopes:
  // "tmdb:local:" and "tmdb:nas:" before the same key. Media without resources falls under
  // "local".
  const QString source = resources.isEmpty() ? QStringLiteral("local") : resources.first().source;
  return QStringLiteral("tmdb:") + source + QLatin1Char(':') + record.ref.key();
}

OrderedJson MetadataService::_snapshot(const QString& mediaId) {
  // _current reads "providerRevision" and "sourceRevisions" back by these names. The language and
  // name evidence are recorded but not compared there.
  OrderedJson snapshot = OrderedJson::object();
  snapshot["language"] = language().toStdString();
  snapshot["nameEvidence"] = nameEvidenceJson(evidence(mediaId));
  snapshot["providerRevision"] = library_->repository()
                                     .metadata()
                                     .setting(QString::fromLatin1(kTmdbRevisionSetting))
                                     .toStdString();
  OrderedJson revisions = OrderedJson::object();
  const QList<SourceConfig> configs = sources_->configs();
  for (const MetadataResource& resource : _resources(mediaId)) {
    for (const SourceConfig& config : configs) {
      if (config.id == resource.source) {
        // Keyed by source, so several files from one source share an entry. A source without a
        // configuration gets none and is therefore not checked later.
        revisions[resource.source.toStdString()] = config.revision;
        break;
      }
    }
  }
  snapshot["sourceRevisions"] = revisions;
  return snapshot;
}

// --- Job machinery ---

MetadataRepository& MetadataService::_metadataOf(LibraryWriteScope& scope) {
  // Taken from the scope and not from library_, which lets write lambdas run without capturing
  // this service.
  return scope.get<LibraryService>().repository().metadata();
}

PluginException MetadataService::_cancelledError() {
  return PluginException(ErrorCode::cancelled,
                         metadataServiceText(MetadataServiceText::queryExpired));
}

QString MetadataService::_failureCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& plugin) {
    // A plugin's own code is kept, such as cancelled or conflict, because _failRun chooses the
    // final stage from it. Other standard exceptions count as invalid metadata.
    return plugin.code();
  } catch (const std::exception&) {
    return toString(ErrorCode::invalidMetadata);
  }
}

QCoro::Task<QString> MetadataService::_createJob(QString mediaId, OrderedJson input,
                                                 std::optional<QString> stage) {
  // g++ 12: see docs/ARCHITECTURE.md
  const QString media = mediaId;
  const OrderedJson values = input;
  const std::optional<QString> first = stage;
  // The row and its optional first stage are written in one scope, so the job needs no second
  // write before it can be used.
  auto create = [media, values, first](LibraryWriteScope& scope) {
    const QString id = _metadataOf(scope).createJob(media, values);
    if (first) _metadataOf(scope).stage(id, *first);
    return id;
  };
  QPointer<MetadataService> self(this);
  // Held separately because library_ cannot be reached through this object once it has been
  // destroyed.
  QPointer<LibraryService> library(library_);
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<QString> writing = _write(std::move(create));
  const QString jobId = co_await std::move(writing);
  if (self) co_return jobId;
  // The service went while the row was being written: cancelActive could not see the job and no
  // run will start to end it, so it ends here as cancelled (the callers stop on their own).
  if (library && !libraryClosed(library)) {
    const QString job = jobId;
    auto end = [job](LibraryWriteScope& scope) {
      _metadataOf(scope).stage(job, QString::fromLatin1(metadata_stage::kCancelled));
    };
    // g++ 12: see docs/ARCHITECTURE.md
    QCoro::Task<void> ending = library->write(std::move(end));
    try {
      co_await std::move(ending);
    } catch (const std::exception& failure) {
      // A failed cancel is only logged: the job exists either way and its id is still returned.
      CDL_INFO("metadata") << "Could not mark job" << job << "cancelled:" << failure.what();
    }
  }
  co_return jobId;
}

QCoro::Task<void> MetadataService::_stage(QString jobId, QString stage,
                                          std::optional<QList<MetadataRecord>> candidates,
                                          std::optional<QString> error) {
  // g++ 12: see docs/ARCHITECTURE.md
  const QString job = jobId;
  const QString next = stage;
  const std::optional<QList<MetadataRecord>> records = candidates;
  const std::optional<QString> code = error;
  auto write = [job, next, records, code](LibraryWriteScope& scope) {
    _metadataOf(scope).stage(job, next, records, code);
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  // A failed write reaches the caller, which is why _failRun wraps its call in a try block.
  co_await std::move(writing);
}

// Tells whether a job's result may still be applied. The checks in memory come first, and the one
// for a closed library has to precede the repository reads below.
bool MetadataService::_current(const QString& jobId) {
  if (disposed_) return false;
  if (libraryClosed(library_)) return false;
  if (cancelled_.contains(jobId)) return false;
  MetadataRepository& store = library_->repository().metadata();
  MetadataJob job;
  try {
    job = store.jobWithoutCandidates(jobId);
  } catch (const MetadataStateError&) {
    // A job whose row cannot be found has nothing to apply to, so it counts as outdated and not as
    // an error.
    return false;
  }
  // The owner's callback can veto a media item; with no callback set, nothing is vetoed here.
  if (canApply_ && !canApply_(job.mediaId)) return false;
  const OrderedJson& input = job.input;
  if (input.is_object()) {
    auto provider = input.find("providerRevision");
    // Input without this key skips the check. A job that recorded "1" is outdated once the setting
    // reads "2", and a value that is not text never matches.
    if (provider != input.end()) {
      const QString current = store.setting(QString::fromLatin1(kTmdbRevisionSetting));
      if (!provider->is_string() || QString::fromStdString(provider->get<std::string>()) != current)
        return false;
    }
    auto revisions = input.find("sourceRevisions");
    if (revisions != input.end() && revisions->is_object() && !revisions->empty()) {
      const QList<SourceConfig> configs = sources_->configs();
      // Each recorded source must still exist, be enabled and have the same revision. With
      // {"local":3} recorded, revision 4, a disabled source or a removed one all end the job,
      // while a source added since has no effect.
      for (auto it = revisions->begin(); it != revisions->end(); ++it) {
        const QString id = QString::fromStdString(it.key());
        bool matches = false;
        for (const SourceConfig& config : configs) {
          if (config.id != id) continue;
          matches = config.enabled && it.value().is_number_integer() &&
                    it.value().get<qint64>() == config.revision;
          break;
        }
        if (!matches) return false;
      }
    }
  }
  // Last comes the media item itself: a job holding revision 4 is outdated once an edit such as
  // unlockArtwork has raised the item to 5.
  return job.revision == store.revision(job.mediaId);
}

void MetadataService::_check(const QString& jobId) {
  if (!_current(jobId)) throw _cancelledError();
}

// Reloads the sources first so that _check compares against fresh configurations. If the service
// is destroyed during the reload, the caller gets the same cancelled error as for an outdated job.
QCoro::Task<void> MetadataService::_validate(QString jobId) {
  QPointer<MetadataService> self(this);
  QCoro::Task<void> reloading = sources_->reload();
  co_await std::move(reloading);
  if (!self) throw _cancelledError();
  self->_check(jobId);
}

// Compares only the media revision, using the repository it is given; settings, sources and
// cancellation are left to _current.
void MetadataService::_checkRevision(MetadataRepository& repository, const QString& jobId) {
  const MetadataJob job = repository.jobWithoutCandidates(jobId);
  if (job.revision != repository.revision(job.mediaId)) throw _cancelledError();
}

void MetadataService::_beginRun(const QString& jobId) {
  // The token is taken before the id is recorded, so active_ names only runs that really hold one.
  library_->beginMetadataWork(jobId);
  active_.insert(jobId);
}

void MetadataService::_endRun(const QString& jobId) {
  // remove() answers false for an id that is not active, so ending a run twice does not release
  // its token twice.
  if (!active_.remove(jobId)) return;
  library_->endMetadataWork(jobId);
}

QCoro::Task<void> MetadataService::_failRun(QString jobId, std::exception_ptr error) {
  QPointer<MetadataService> self(this);
  // A job cancelled (or disposed) meanwhile ends cancelled whatever its body then ran into: a
  // provider disposed under a lookup answers "unsupported", which must not overwrite the cancel.
  const bool stopped = disposed_ || cancelled_.contains(jobId);
  // For a job that was not stopped, "conflict" ends in the cancelled stage but keeps its code, and
  // "unsupported" ends as failed. For a stopped job both become cancelled in stage and code.
  const QString code = stopped ? toString(ErrorCode::cancelled) : _failureCode(error);
  const bool cancelled =
      code == toString(ErrorCode::cancelled) || code == toString(ErrorCode::conflict);
  const QString stage =
      QString::fromLatin1(cancelled ? metadata_stage::kCancelled : metadata_stage::kFailed);
  // The work token still holds the databases open, even while the library closes.
  QCoro::Task<void> writing = _stage(jobId, stage, std::nullopt, code);
  // g++ 12: see docs/ARCHITECTURE.md
  try {
    co_await std::move(writing);
  } catch (const std::exception& failure) {
    CDL_WARN("metadata") << "Could not record the end of job" << jobId << failure.what();
  }
  // Released after the stage was written, or failed to be, since the write needs the open
  // databases. If the service is gone, its destructor has already released the token.
  if (self) self->_endRun(jobId);
}

QCoro::Task<void> MetadataService::_writeCancelledNow(QString jobId) {
  // A cancel that arrives after the final write must not call a completed job (whose match
  // stays) cancelled.
  const QString job = jobId;
  auto write = [job](LibraryWriteScope& scope) {
    MetadataRepository& store = _metadataOf(scope);
    // The stage is read in the scope that would change it, so the decision rests on the row as it
    // is at the time of the write.
    if (store.job(job).stage == QLatin1String(metadata_stage::kCompleted)) return;
    store.stage(job, QString::fromLatin1(metadata_stage::kCancelled));
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  // g++ 12: see docs/ARCHITECTURE.md
  try {
    co_await std::move(writing);
  } catch (const std::exception& failure) {
    CDL_INFO("metadata") << "Could not mark job" << jobId << "cancelled:" << failure.what();
  }
}

void MetadataService::_writeCancelled(const QString& jobId) {
  // Comes before the closed check, so _current turns the job away at once even when the row can no
  // longer be written.
  cancelled_.insert(jobId);
  if (libraryClosed(library_)) return;
  detach(_writeCancelledNow(jobId), QStringLiteral("metadata cancel"));
}

void MetadataService::cancel(const QString& jobId) { _writeCancelled(jobId); }

void MetadataService::cancelActive() {
  // Walks a copy, so a run that ends meanwhile and leaves active_ cannot disturb the loop.
  const QSet<QString> running = active_;
  for (const QString& jobId : running) _writeCancelled(jobId);
}

QCoro::Task<void> MetadataService::dispose() {
  // Runs while the service is still active; the flag set next makes _current refuse all jobs. The
  // cancel writes are detached, so the end of dispose() does not mean they have finished.
  cancelActive();
  disposed_ = true;
  // A shared copy keeps the registry alive through the await even if the service is destroyed, and
  // no member is used afterwards.
  std::shared_ptr<MetadataRegistry> registry = registry_;
  QCoro::Task<void> disposing = registry->dispose();
  co_await std::move(disposing);
}

QCoro::Task<MetadataResult> MetadataService::_lookup(QString instanceId, MetadataRequest request) {
  std::shared_ptr<MetadataRegistry> registry = registry_;  // outlives this instance's calls
  QCoro::Task<MetadataResult> looking = registry->lookup(instanceId, request);
  co_return co_await std::move(looking);
}

// --- Editing ---

QCoro::Task<void> MetadataService::overrideField(QString mediaId, QString field,
                                                 std::optional<OrderedJson> value,
                                                 int64_t revision) {
  // g++ 12: see docs/ARCHITECTURE.md
  const QString media = mediaId;
  const QString name = field;
  const std::optional<OrderedJson> stored = value;
  const int64_t expected = revision;
  // The caller's revision goes to the store along with the value, tying the edit to the state the
  // caller saw. restoreField and selectArtwork use the revision current at the time of the write
  // instead.
  auto write = [media, name, stored, expected](LibraryWriteScope& scope) {
    _metadataOf(scope).overrideField(media, name, stored, expected);
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  co_await std::move(writing);
}

QCoro::Task<void> MetadataService::restoreField(QString mediaId, QString field) {
  // g++ 12: see docs/ARCHITECTURE.md
  const QString media = mediaId;
  const QString name = field;
  auto write = [media, name](LibraryWriteScope& scope) {
    MetadataRepository& store = _metadataOf(scope);
    // An empty value stands for having no override. The revision is read inside the scope, so
    // edits made before this write do not count against the restore.
    store.overrideField(media, name, std::nullopt, store.revision(media));
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  co_await std::move(writing);
}

QCoro::Task<void> MetadataService::selectArtwork(QString mediaId, ArtworkDescriptor descriptor) {
  // g++ 12: see docs/ARCHITECTURE.md
  const QString media = mediaId;
  const ArtworkDescriptor chosen = descriptor;
  auto write = [media, chosen](LibraryWriteScope& scope) {
    MetadataRepository& store = _metadataOf(scope);
    // Uses the revision found at the time of the write, so the latest choice applies whatever the
    // caller last saw.
    store.selectArtwork(media, chosen, store.revision(media));
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  co_await std::move(writing);
}

QCoro::Task<void> MetadataService::unlockArtwork(QString mediaId) {
  // g++ 12: see docs/ARCHITECTURE.md
  const QString media = mediaId;
  auto write = [media](LibraryWriteScope& scope) {
    const QString& mediaId = media;
    MetadataRepository& store = _metadataOf(scope);
    sql::Database& db = store.library();
    // Each locked type is handled by itself: with poster and thumbnail locked and backdrop free,
    // the revision rises by 2 and the metadata is rebuilt twice. With nothing locked, nothing is
    // written.
    for (const char* type : {"poster", "backdrop", "thumbnail"}) {
      const auto locked =
          db.queryInt("SELECT locked FROM artwork_selections WHERE media_id=? AND type=?", mediaId,
                      QString::fromLatin1(type));
      // A type without a selection row is skipped just like one that is already unlocked.
      if (!locked || *locked != 1) continue;
      // Must come before the revision update, since an UPDATE changes nothing when the item has no
      // metadata_state row.
      store.ensure(mediaId);
      db.execute("UPDATE artwork_selections SET locked=0 WHERE media_id=? AND type=?", mediaId,
                 QString::fromLatin1(type));
      db.execute("UPDATE metadata_state SET revision=revision+1 WHERE media_id=?", mediaId);
      // Follows both updates so that the rebuild works from the released lock and the new
      // revision.
      store.rebuild(mediaId);
    }
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  co_await std::move(writing);
}

QCoro::Task<void> MetadataService::reset(QString mediaId, int64_t revision) {
  // The store ignores a reset whose operation id it has seen: two resets in one millisecond, of
  // one item or two, must not share an id. Microseconds that never repeat in this process, and
  // the media id, keep them apart.
  static std::atomic<int64_t> lastMicros{0};
  const int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
  int64_t previous = lastMicros.load();
  // Takes the clock or one more than the last value, whichever is larger. Two resets at
  // millisecond 5000 get 5000000 and 5000001. If another thread stores its value first, the
  // exchange fails, previous is reloaded and the value is worked out again, which also covers a
  // clock that steps back.
  int64_t micros = std::max(now, previous + 1);
  while (!lastMicros.compare_exchange_weak(previous, micros)) micros = std::max(now, previous + 1);
  const QString operation = QStringLiteral("reset:") + mediaId + u':' + QString::number(micros);
  // g++ 12: see docs/ARCHITECTURE.md
  const QString media = mediaId;
  const int64_t expected = revision;
  auto write = [media, expected, operation](LibraryWriteScope& scope) {
    // The store answers a mismatched revision with false and not with an exception; it is turned
    // into a conflict here so that the awaiting caller learns the reset did not happen.
    if (!_metadataOf(scope).reset(media, expected, operation)) {
      throw PluginException(ErrorCode::conflict,
                            metadataStoreText(MetadataStoreText::revisionConflict), false);
    }
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(write));
  co_await std::move(writing);
}

}  // namespace cdl
