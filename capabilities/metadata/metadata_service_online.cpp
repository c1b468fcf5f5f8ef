/*
 * Finds titles on TMDB, stores the candidate that gets confirmed together with its series and
 * season, and later refreshes that match from TMDB or a server source. The entry points for
 * searching, opening children, confirming and refreshing load or create a job, then hand _run a
 * body that fetches, validates and writes. The stored job links the steps: a search leaves its
 * candidates there at the awaiting-selection stage, and the later steps accept only a reference
 * found among them. A coroutine that goes on using the service after an await first tests a
 * QPointer to it. The title look-ups at the end work without a job and write nothing to the
 * library.
 */
#include "capabilities/metadata/metadata_service.h"

#include "capabilities/metadata/metadata_service_texts.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"

namespace cdl {

namespace {

// Serves as look-up instance, as the provider value that refresh recognises and as the source key
// of refreshed records. _confirmMatch and tmdbRef spell the same text as a literal; they must stay
// equal, or a refresh would write under another key than the confirm did.
const QString kTmdbInstance = QStringLiteral("tmdb");
const QString kEnglish = QStringLiteral("en-US");
constexpr int kEpisodeTitleCacheLimit = 64;

PluginException onlineError(ErrorCode code, MetadataServiceText text) {
  return PluginException(code, metadataServiceText(text));
}

// A job without a candidate array gives an empty list, so the membership tests in children and
// confirm fail with their own error instead of a parsing one.
QList<MetadataRecord> onlineCandidates(const OrderedJson& candidates) {
  QList<MetadataRecord> records;
  if (!candidates.is_array()) return records;
  for (const OrderedJson& candidate : candidates)
    records.append(MetadataRecord::fromJson(candidate));
  return records;
}

// Compares keys, not whole references, so a reference decoded from the stored job and one handed
// in by the caller match when their keys agree.
bool onlineHasCandidate(const QList<MetadataRecord>& candidates, const MetadataRef& ref) {
  const QString key = ref.key();
  for (const MetadataRecord& candidate : candidates) {
    if (candidate.ref.key() == key) return true;
  }
  return false;
}

MetadataRef tmdbRef(MediaKind kind, const QString& id) {
  MetadataRef ref;
  ref.provider = QStringLiteral("tmdb");
  ref.kind = kind;
  ref.id = id;
  return ref;
}

// The one record of a details answer; anything else is unusable.
MetadataRecord onlineSingleRecord(const MetadataResult& result) {
  if (result.children.size() != 1)
    throw onlineError(ErrorCode::invalidMetadata, MetadataServiceText::detailIdentityMismatch);
  return result.children.first();
}

// These two codes count as "nothing there" for the optional title look-ups, which then return an
// empty result. Any other code is rethrown by them.
bool onlineTolerated(const PluginException& error) {
  return error.errorCode() == ErrorCode::notFound || error.errorCode() == ErrorCode::unsupported;
}

}  // namespace

// --- Search ---

QCoro::Task<QString> MetadataService::search(QString mediaId, MediaKind kind, QString query,
                                             std::optional<QString> providerId,
                                             std::optional<int> year, OrderedJson annotation) {
  // With neither a chooser nor a tail, _searchBody cannot pick a candidate, so the outcome is
  // always unconfirmed and the job id is all there is to return.
  QCoro::Task<SearchOutcome> searching =
      _search(mediaId, kind, query, providerId, year, annotation, nullptr, nullptr);
  const SearchOutcome outcome = co_await std::move(searching);
  co_return outcome.jobId;
}

QCoro::Task<MetadataService::SearchOutcome> MetadataService::searchConfirming(
    QString mediaId, QString query, std::optional<int> year, OrderedJson annotation,
    SearchChoice choose, ConfirmTail tail) {
  // The kind is fixed to movie and no provider id is given, so this is a text search. The chooser
  // picks from the answer, and the tail runs inside the write that stores the match.
  QCoro::Task<SearchOutcome> searching =
      _search(mediaId, MediaKind::movie, query, std::nullopt, year, annotation, std::move(choose),
              std::move(tail));
  co_return co_await std::move(searching);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<MetadataService::SearchOutcome> MetadataService::_search(
    QString mediaId, MediaKind kind, QString query, std::optional<QString> providerId,
    std::optional<int> year, OrderedJson annotation, SearchChoice choose, ConfirmTail tail) {
  QPointer<MetadataService> self(this);
  const QString current =
      library_->repository().metadata().setting(QString::fromLatin1(kTmdbRevisionSetting));
  // The TMDB revision in the library must still be the one this service holds. Otherwise the
  // search stops here, before a job exists or a request goes out.
  if (current != providerRevision_)
    throw onlineError(ErrorCode::cancelled, MetadataServiceText::tmdbSettingsChanged);
  OrderedJson input = _snapshot(mediaId);
  input["query"] = query.toStdString();
  input["kind"] = media_kind::name(kind).toStdString();
  // A missing year or provider id is stored as null, not left out, so the job's input has the same
  // keys for each search.
  input["year"] = year ? OrderedJson(*year) : OrderedJson(nullptr);
  input["language"] = language().toStdString();
  input["page"] = 1;
  input["providerId"] = providerId ? OrderedJson(providerId->toStdString()) : OrderedJson(nullptr);
  // The look-up goes out while the writer creates the job: a job that may not run (its check
  // fails) drops the answer unread.
  const MetadataRequest request = _searchRequest(kind, query, providerId, year);
  // A QCoro task can be moved but not copied, so it travels in a shared optional that the lambda
  // can copy. _stagedLookup empties the optional; if the body ran again, it would find nothing in
  // it and send a new look-up.
  SentLookup sent = std::make_shared<std::optional<QCoro::Task<MetadataResult>>>();
  sent->emplace(_lookup(kTmdbInstance, request));
  // Created at its first stage: one write fewer than a separate stage write.
  QCoro::Task<QString> creating =
      _createJob(mediaId, input, QString::fromLatin1(metadata_stage::kSearching));
  const QString jobId = co_await std::move(creating);
  if (!self) throw _cancelledError();
  const QString id = jobId;
  const OrderedJson notes = annotation;
  const SearchChoice chooser = choose;
  const ConfirmTail then = tail;
  // The body returns nothing, so this shared flag carries its outcome. _searchBody sets it as its
  // last step, after the confirm has been written; if it ends earlier, the flag stays false.
  auto confirmed = std::make_shared<bool>(false);
  MetadataService* owner = this;
  JobBody<void> body = [owner, id, request, sent, notes, chooser, then, confirmed] {
    return owner->_searchBody(id, request, sent, notes, chooser, then, confirmed);
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> running = self->_run<void>(jobId, std::move(body));
  co_await std::move(running);
  co_return SearchOutcome{jobId, *confirmed};
}

MetadataRequest MetadataService::_searchRequest(MediaKind kind, const QString& query,
                                                const std::optional<QString>& providerId,
                                                const std::optional<int>& year) {
  MetadataRequestOptions options;
  options.language = language();
  // A known id turns the search into a details request, and query and year are then ignored. With
  // id "12" and kind movie, the details of tmdb movie 12 come back and pass through _searchBody
  // like a candidate list of one.
  if (providerId) {
    options.ref = tmdbRef(kind, *providerId);
    return MetadataRequest(MetadataAction::details, kind, options);
  }
  options.query = query;
  if (year) options.year = *year;
  return MetadataRequest(MetadataAction::search, kind, options);
}

// Waits for the look-up that _search sent, stores its candidates with the extended input, and goes
// straight on to _confirmBody when the chooser picked one of them. Without a pick the job rests
// until children or confirm continues it.
QCoro::Task<void> MetadataService::_searchBody(QString jobId, MetadataRequest request,
                                               SentLookup sent, OrderedJson annotation,
                                               SearchChoice choose, ConfirmTail tail,
                                               std::shared_ptr<bool> confirmed) {
  QPointer<MetadataService> self(this);
  QCoro::Task<MetadataResult> looking =
      _stagedLookup(jobId, QString::fromLatin1(metadata_stage::kSearching), request, sent);
  const MetadataResult result = co_await std::move(looking);
  if (!self) throw _cancelledError();

  // Read after the look-up has been validated: the stored input is extended below, and the media
  // id and revision go to _confirmBody.
  const MetadataJob job = library_->repository().metadata().jobWithoutCandidates(jobId);
  OrderedJson input = job.input;
  if (!input.is_object()) input = OrderedJson::object();
  input["nextPage"] = result.nextPage ? OrderedJson(*result.nextPage) : OrderedJson(nullptr);
  if (annotation.is_object()) {
    // Merged last, so an annotation key replaces an input key of the same name, including "query"
    // or the "nextPage" set just above.
    for (auto it = annotation.begin(); it != annotation.end(); ++it) input[it.key()] = it.value();
  }
  const QString id = jobId;
  const QString stored = QString::fromStdString(input.dump());
  const bool none = result.children.isEmpty();
  const QList<MetadataRecord> found = result.children;
  std::optional<MetadataRef> chosen;
  if (!none && choose) {
    chosen = choose(result);
    // A pick that is not among the answer's own records is dropped, and the job then waits for a
    // selection as if nothing had been chosen. The chooser is not called at all for an empty
    // answer.
    if (chosen && !onlineHasCandidate(found, *chosen)) chosen.reset();
  }
  // A chosen candidate is being fetched once the answer is stored: its details go out while
  // the writer stores both.
  SentLookup details;
  if (chosen) {
    details = std::make_shared<std::optional<QCoro::Task<MetadataResult>>>();
    details->emplace(_lookup(kTmdbInstance, _detailsRequest(*chosen)));
  }
  // An empty answer can have no pick, so the order of the cases is safe to read left to right.
  // Three candidates without a pick give awaiting selection; with a pick, fetching is stored here,
  // which is why _stagedLookup need not store it again.
  const QString stage = QString::fromLatin1(none     ? metadata_stage::kUnmatched
                                            : chosen ? metadata_stage::kFetching
                                                     : metadata_stage::kAwaitingSelection);
  // The page and the search's end land in one transaction, the page first.
  auto ending = [id, stored, none, found, stage](LibraryWriteScope& scope) {
    scope.database().execute("UPDATE metadata_jobs SET input=? WHERE id=?", stored, id);
    if (none)
      _metadataOf(scope).stage(id, stage);
    else
      _metadataOf(scope).stage(id, stage, found);
  };
  QCoro::Task<void> writing = _write(std::move(ending));
  co_await std::move(writing);
  if (!chosen) co_return;
  if (!self) throw _cancelledError();
  // The revision is the one read before the page was stored, and the match is marked as not
  // confirmed by the user. Passing the details look-up along keeps _confirmBody from sending a
  // second one.
  QCoro::Task<void> confirming =
      self->_confirmBody(jobId, job.mediaId, *chosen, job.revision, false, details, tail);
  co_await std::move(confirming);
  *confirmed = true;
}

// --- Children ---

QCoro::Task<void> MetadataService::children(QString jobId, MetadataRef ref) {
  // Goes one level down from a candidate: the answer's children replace the job's candidates and
  // the job waits for a selection again. The call can therefore be repeated on a child before
  // confirm is used.
  const MetadataJob job = library_->repository().metadata().job(jobId);
  const QList<MetadataRecord> candidates = onlineCandidates(job.candidates);
  if (job.stage != QLatin1String(metadata_stage::kAwaitingSelection) ||
      !onlineHasCandidate(candidates, ref)) {
    throw onlineError(ErrorCode::invalidInput, MetadataServiceText::chooseSeriesFirst);
  }
  const QString id = jobId;
  const MetadataRef chosen = ref;
  MetadataService* owner = this;
  JobBody<void> body = [owner, id, chosen] { return owner->_childrenBody(id, chosen); };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> running = _run<void>(jobId, std::move(body));
  co_await std::move(running);
}

// Has two modes. With a look-up already sent, the caller has stored the stage itself and only the
// answer is awaited. Without one, the stage write and the look-up are started together, which
// works because a QCoro task begins to run when it is created, not when it is awaited.
QCoro::Task<MetadataResult> MetadataService::_stagedLookup(QString jobId, QString stage,
                                                           MetadataRequest request,
                                                           SentLookup sent) {
  QPointer<MetadataService> self(this);
  // The look-up goes out while the writer stores the stage: a failed stage write still fails
  // the run, and the answer is then dropped.
  std::optional<QCoro::Task<void>> staging;
  std::optional<QCoro::Task<MetadataResult>> taken;
  // Swapping takes the task out of the shared holder, so it cannot be awaited twice.
  if (sent)
    taken.swap(*sent);
  else
    staging.emplace(_stage(jobId, stage));
  QCoro::Task<MetadataResult> looking = taken ? std::move(*taken) : _lookup(kTmdbInstance, request);
  // The stage write is awaited before the answer, so when both fail it is the stage's error that
  // reaches the caller.
  if (staging) {
    co_await std::move(*staging);
    if (!self) throw _cancelledError();
  }
  MetadataResult result = co_await std::move(looking);
  if (!self) throw _cancelledError();
  // Validation follows the answer because the job may have changed during the wait. Callers can
  // take the returned result as checked after its arrival.
  QCoro::Task<void> validating = self->_validate(jobId);
  co_await std::move(validating);
  if (!self) throw _cancelledError();
  co_return result;
}

QCoro::Task<void> MetadataService::_childrenBody(QString jobId, MetadataRef ref) {
  QPointer<MetadataService> self(this);
  MetadataRequestOptions options;
  options.ref = ref;
  options.language = language();
  const MetadataRequest request(MetadataAction::children, ref.kind, options);
  QCoro::Task<MetadataResult> looking =
      _stagedLookup(jobId, QString::fromLatin1(metadata_stage::kFetching), request);
  const MetadataResult result = co_await std::move(looking);
  if (!self) throw _cancelledError();
  // Unmatched also closes the selection: children and confirm both require the awaiting-selection
  // stage, so this job accepts no further choice.
  if (result.children.isEmpty()) {
    QCoro::Task<void> ending = self->_stage(jobId, QString::fromLatin1(metadata_stage::kUnmatched));
    co_await std::move(ending);
  } else {
    QCoro::Task<void> ending = self->_stage(
        jobId, QString::fromLatin1(metadata_stage::kAwaitingSelection), result.children);
    co_await std::move(ending);
  }
}

// --- Confirm ---

QCoro::Task<void> MetadataService::confirm(QString jobId, MetadataRef ref, bool userConfirmed) {
  const MetadataJob job = library_->repository().metadata().job(jobId);
  if (job.stage != QLatin1String(metadata_stage::kAwaitingSelection))
    throw onlineError(ErrorCode::conflict, MetadataServiceText::searchAgain);
  // A media recognised as an episode or a season must be matched to that same kind, so offering a
  // series for an episode file is refused. Other recognised kinds set no limit here, and the
  // candidate test below decides.
  const MediaKind recognised = evidence(job.mediaId).kind;
  if ((recognised == MediaKind::episode || recognised == MediaKind::season) &&
      ref.kind != recognised) {
    throw onlineError(ErrorCode::invalidInput, MetadataServiceText::chooseSeasonEpisode);
  }
  if (!onlineHasCandidate(onlineCandidates(job.candidates), ref))
    throw onlineError(ErrorCode::invalidInput, MetadataServiceText::candidateNotInQuery);
  const QString id = jobId;
  const QString mediaId = job.mediaId;
  const MetadataRef chosen = ref;
  // Taken when the choice is made and carried through the look-ups to store.apply, so the write is
  // tied to the job state the candidate was chosen from.
  const int64_t revision = job.revision;
  const bool confirmed = userConfirmed;
  MetadataService* owner = this;
  JobBody<void> body = [owner, id, mediaId, chosen, revision, confirmed] {
    return owner->_confirmBody(id, mediaId, chosen, revision, confirmed);
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> running = _run<void>(jobId, std::move(body));
  co_await std::move(running);
}

// Used both for the look-up that _searchBody sends ahead and by _confirmBody itself, so the answer
// sent ahead is the one the confirm would have asked for.
MetadataRequest MetadataService::_detailsRequest(const MetadataRef& ref) {
  MetadataRequestOptions options;
  options.ref = ref;
  options.language = language();
  return MetadataRequest(MetadataAction::details, ref.kind, options);
}

// Fetches the chosen record, then its parents, and only then writes them all at once. A failure in
// any look-up therefore leaves the library's match and its parent links untouched.
QCoro::Task<void> MetadataService::_confirmBody(QString jobId, QString mediaId, MetadataRef ref,
                                                int64_t revision, bool userConfirmed,
                                                SentLookup sent, ConfirmTail tail) {
  QPointer<MetadataService> self(this);
  const MetadataRequest request = _detailsRequest(ref);
  QCoro::Task<MetadataResult> looking =
      _stagedLookup(jobId, QString::fromLatin1(metadata_stage::kFetching), request, sent);
  const MetadataResult result = co_await std::move(looking);
  if (!self) throw _cancelledError();
  // The answer must be the very title that was chosen; a single record with another key would
  // otherwise be stored as the match.
  if (result.children.size() != 1 || result.children.first().ref.key() != ref.key())
    throw onlineError(ErrorCode::invalidMetadata, MetadataServiceText::detailIdentityMismatch);
  QCoro::Task<QList<MetadataAncestor>> climbing = self->_onlineAncestors(mediaId, ref);
  const QList<MetadataAncestor> ancestors = co_await std::move(climbing);
  if (!self) throw _cancelledError();
  // A film has no ancestors to look up: nothing ran since the validation above.
  if (!ancestors.isEmpty()) {
    QCoro::Task<void> revalidating = self->_validate(jobId);
    co_await std::move(revalidating);
    if (!self) throw _cancelledError();
  }
  // The last test before the write is queued. _confirmMatch repeats the revision check inside the
  // write, as other writes may come in between.
  self->_check(jobId);

  ConfirmWrite write;
  write.jobId = jobId;
  write.mediaId = mediaId;
  write.record = result.children.first();
  write.revision = revision;
  write.userConfirmed = userConfirmed;
  write.ancestors = ancestors;
  write.tail = tail;
  // The lambda owns a copy of everything it needs and calls a static method, so it depends neither
  // on this coroutine's frame nor on the service.
  auto apply = [write](LibraryWriteScope& scope) { _confirmMatch(scope, write); };
  QCoro::Task<void> writing = _write(std::move(apply));
  co_await std::move(writing);
}

// Stores the match, replaces the parent links and completes the job in one write scope. The
// revision check must stay first, ahead of the first change.
void MetadataService::_confirmMatch(LibraryWriteScope& scope, const ConfirmWrite& write) {
  MetadataRepository& store = _metadataOf(scope);
  _checkRevision(store, write.jobId);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kApplying));
  // TMDB records carry authority 100, here and in _refreshBody. File-name fallbacks use 0, NFO
  // records 200 and server records 300, so a change to one value has to be weighed against the
  // others.
  store.apply(write.mediaId, write.record, 100, write.revision, write.jobId, QStringLiteral("tmdb"),
              true, std::nullopt, write.userConfirmed);
  // Old parent links go before the new ones are attached. When an episode is rematched as a film,
  // the ancestor list is empty, and this deletion takes the old series link away.
  store.library().execute("DELETE FROM metadata_relations WHERE child_id=?", write.mediaId);
  store.attachHierarchy(write.mediaId, write.ancestors, write.jobId);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kCompleted));
  // Runs in the same write scope, after the match and the completed stage, so it can build on
  // both.
  if (write.tail) write.tail(scope, write.jobId);
}

// Returns the parents outermost first: an episode gives its series and then its season, a season
// gives its series, and other kinds or a reference without a series id give an empty list.
QCoro::Task<QList<MetadataAncestor>> MetadataService::_onlineAncestors(QString mediaId,
                                                                       MetadataRef ref) {
  QList<MetadataAncestor> ancestors;
  if (!ref.seriesId || (ref.kind != MediaKind::episode && ref.kind != MediaKind::season))
    co_return ancestors;
  QPointer<MetadataService> self(this);
  const QList<MetadataResource> resources = _resources(mediaId);
  const QString source = resources.isEmpty() ? QStringLiteral("local") : resources.first().source;
  const QString lang = language();

  MetadataRequestOptions seriesOptions;
  seriesOptions.ref = tmdbRef(MediaKind::series, *ref.seriesId);
  seriesOptions.language = lang;
  const MetadataRequest seriesRequest(MetadataAction::details, MediaKind::series, seriesOptions);
  QCoro::Task<MetadataResult> seriesLooking = _lookup(kTmdbInstance, seriesRequest);
  const MetadataResult seriesResult = co_await std::move(seriesLooking);
  const MetadataRecord series = onlineSingleRecord(seriesResult);
  if (!self) throw _cancelledError();
  // The scope contains the source, so the same series reached through two sources gets two scopes.
  // For source "nas" it reads "tmdb:nas:" followed by the series key; a media without resources
  // uses "local".
  ancestors.append(MetadataAncestor{
      series, QStringLiteral("tmdb:") + source + QLatin1Char(':') + series.ref.key()});
  // For a season the series is the only parent, as the season itself is the media being matched.
  if (ref.kind != MediaKind::episode) co_return ancestors;

  std::optional<MetadataRef> seasonRef;
  for (const MetadataRecord& child : series.children) {
    // Both sides must have a season number before they are compared. Presence is tested, not
    // value, so season 0 matches like any other.
    if (child.ref.season && ref.season && *child.ref.season == *ref.season) {
      seasonRef = child.ref;
      break;
    }
  }
  // An episode is not attached to a series alone: without its season, the confirm fails before its
  // write.
  if (!seasonRef) throw onlineError(ErrorCode::invalidMetadata, MetadataServiceText::seasonMissing);
  MetadataRequestOptions seasonOptions;
  seasonOptions.ref = *seasonRef;
  seasonOptions.language = lang;
  const MetadataRequest seasonRequest(MetadataAction::details, MediaKind::season, seasonOptions);
  QCoro::Task<MetadataResult> seasonLooking = _lookup(kTmdbInstance, seasonRequest);
  const MetadataResult seasonResult = co_await std::move(seasonLooking);
  const MetadataRecord season = onlineSingleRecord(seasonResult);
  // The service is not used after this await, so it is not tested here; _confirmBody tests it once
  // the list is returned.
  ancestors.append(MetadataAncestor{
      season, QStringLiteral("tmdb:") + source + QLatin1Char(':') + season.ref.key()});
  co_return ancestors;
}

// --- Refresh ---

QCoro::Task<void> MetadataService::refresh(QString mediaId) {
  QPointer<MetadataService> self(this);
  const std::optional<MetadataRef> association =
      library_->repository().metadata().association(mediaId);
  if (!association)
    throw onlineError(ErrorCode::invalidInput, MetadataServiceText::confirmMatchFirst);
  std::optional<QString> server;
  // Drops the seven characters of the prefix, so "server:attic" becomes the instance "attic".
  if (association->provider.startsWith(QLatin1String("server:")))
    server = association->provider.mid(7);
  const bool partOfSeries =
      association->kind == MediaKind::season || association->kind == MediaKind::episode;
  // Sidecars are read again when the match came from neither a server nor TMDB, or when a TMDB
  // season or episode lacks its series id. A film matched on TMDB goes on to the details request
  // below.
  if (!server &&
      (association->provider != kTmdbInstance || (partOfSeries && !association->seriesId))) {
    // Unreadable sidecar files are not skipped here, so a refresh reports a malformed NFO instead
    // of passing over it.
    QCoro::Task<void> importing = importSidecars(mediaId, false);
    co_await std::move(importing);
    co_return;
  }
  OrderedJson input = _snapshot(mediaId);
  input["refresh"] = association->toJson();
  if (server) {
    const std::optional<SourceConfig> config = _config(*server);
    if (!config) throw onlineError(ErrorCode::notFound, MetadataServiceText::serverSourceMissing);
    OrderedJson revisions = OrderedJson::object();
    // Records the server's configuration revision as it was when the job was created, keyed by
    // instance.
    revisions[server->toStdString()] = config->revision;
    input["sourceRevisions"] = revisions;
  }
  QCoro::Task<QString> creating = _createJob(mediaId, input);
  const QString jobId = co_await std::move(creating);
  if (!self) throw _cancelledError();
  const QString id = jobId;
  const QString media = mediaId;
  const MetadataRef matched = *association;
  const std::optional<QString> instance = server;
  MetadataService* owner = this;
  JobBody<void> body = [owner, id, media, matched, instance] {
    return owner->_refreshBody(id, media, matched, instance);
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> running = self->_run<void>(jobId, std::move(body));
  co_await std::move(running);
}

// Stores the stage first and then asks the server source or TMDB for the matched title. Both
// answers go through the same validation and identity test before the write.
QCoro::Task<void> MetadataService::_refreshBody(QString jobId, QString mediaId,
                                                MetadataRef association,
                                                std::optional<QString> serverInstance) {
  QPointer<MetadataService> self(this);
  QCoro::Task<void> staging = _stage(jobId, QString::fromLatin1(metadata_stage::kFetching));
  co_await std::move(staging);
  if (!self) throw _cancelledError();
  MetadataRequestOptions options;
  options.ref = association;
  options.language = language();
  const MetadataRequest request(MetadataAction::details, association.kind, options);
  MetadataResult result;
  if (serverInstance) {
    QCoro::Task<MetadataResult> looking = sources_->lookupMetadata(*serverInstance, request);
    result = co_await std::move(looking);
  } else {
    QCoro::Task<MetadataResult> looking = _lookup(kTmdbInstance, request);
    result = co_await std::move(looking);
  }
  if (!self) throw _cancelledError();
  QCoro::Task<void> validating = self->_validate(jobId);
  co_await std::move(validating);
  if (!self) throw _cancelledError();
  if (result.children.size() != 1 || result.children.first().ref.key() != association.key())
    throw onlineError(ErrorCode::invalidMetadata, MetadataServiceText::detailIdentityMismatch);
  self->_check(jobId);

  RefreshWrite write;
  write.jobId = jobId;
  write.mediaId = mediaId;
  write.record = result.children.first();
  // The source key and the authority go together: instance "attic" writes under "server:attic"
  // with 300, while TMDB writes under its own name with 100.
  write.sourceKey = serverInstance ? QStringLiteral("server:") + *serverInstance : kTmdbInstance;
  write.authority = serverInstance ? 300 : 100;
  auto apply = [write](LibraryWriteScope& scope) { _applyRefresh(scope, write); };
  QCoro::Task<void> writing = _write(std::move(apply));
  co_await std::move(writing);
}

// Replaces the stored record only; the parent links stay as they are, since a refresh keeps the
// same match.
void MetadataService::_applyRefresh(LibraryWriteScope& scope, const RefreshWrite& write) {
  MetadataRepository& store = _metadataOf(scope);
  _checkRevision(store, write.jobId);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kApplying));
  // Read inside the write, after the revision check, whereas a confirm passes on the revision from
  // the time of the choice.
  const int64_t revision = store.job(write.jobId).revision;
  store.apply(write.mediaId, write.record, write.authority, revision, write.jobId, write.sourceKey,
              false);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kCompleted));
}

// --- Look-ups without a job ---

QCoro::Task<MetadataResult> MetadataService::searchTitles(QString query, MediaKind kind,
                                                          std::optional<int> year) {
  MetadataRequestOptions options;
  options.query = query;
  if (year) options.year = *year;
  // The search always runs in English, whatever language the service is set to.
  options.language = kEnglish;
  const MetadataRequest request(MetadataAction::search, kind, options);
  QCoro::Task<MetadataResult> looking = _lookup(kTmdbInstance, request);
  co_return co_await std::move(looking);
}

// Maps episode numbers to English titles for one reference and keeps the answer in memory. A cache
// hit returns before anything is sent.
QCoro::Task<QMap<int, QString>> MetadataService::episodeTitles(MetadataRef ref) {
  QPointer<MetadataService> self(this);
  const QString key = ref.key() + QStringLiteral("|") + kEnglish;
  auto cached = episodeTitleCache_.constFind(key);
  if (cached != episodeTitleCache_.constEnd()) co_return *cached;
  MetadataRequestOptions options;
  options.ref = ref;
  options.language = kEnglish;
  const MetadataRequest request(MetadataAction::children, ref.kind, options);
  QCoro::Task<MetadataResult> looking = _lookup(kTmdbInstance, request);
  std::optional<MetadataResult> result;
  // g++ 12: see docs/ARCHITECTURE.md
  try {
    result = co_await std::move(looking);
  } catch (const PluginException& error) {
    if (!onlineTolerated(error)) throw;
  }
  // A tolerated failure returns an empty map without caching it, so the next call asks again.
  if (!result) co_return QMap<int, QString>();
  QMap<int, QString> titles;
  for (const MetadataRecord& child : result->children) {
    if (!child.ref.episode) continue;
    auto title = child.fields.is_object() ? child.fields.find("title") : child.fields.end();
    // An episode without a usable title still gets an entry with an empty string, so the caller
    // can tell a nameless episode from a missing one. If a number occurs twice, the later child
    // wins.
    titles.insert(static_cast<int>(*child.ref.episode),
                  title != child.fields.end() && title->is_string()
                      ? QString::fromStdString(title->get<std::string>())
                      : QString());
  }
  // If the service has gone during the wait, the titles are still valid and returned; only the
  // caching is left out.
  if (!self) co_return titles;
  // A full cache is emptied as a whole instead of dropping single entries: the 65th key clears the
  // 64 stored ones and then stands alone.
  if (self->episodeTitleCache_.size() >= kEpisodeTitleCacheLimit) self->episodeTitleCache_.clear();
  self->episodeTitleCache_.insert(key, titles);
  co_return titles;
}

// Uses the service's language and caches nothing. The service is not used after the await, so no
// QPointer is needed.
QCoro::Task<QStringList> MetadataService::alternativeTitles(MetadataRef ref) {
  MetadataRequestOptions options;
  options.ref = ref;
  options.language = language();
  const MetadataRequest request(MetadataAction::alternativeTitles, ref.kind, options);
  QCoro::Task<MetadataResult> looking = _lookup(kTmdbInstance, request);
  std::optional<MetadataResult> result;
  // g++ 12: see docs/ARCHITECTURE.md
  try {
    result = co_await std::move(looking);
  } catch (const PluginException& error) {
    if (!onlineTolerated(error)) throw;
  }
  QStringList titles;
  // A tolerated error and an answer without records both end as an empty list, just as a missing
  // or malformed title field does below.
  if (!result || result->children.isEmpty()) co_return titles;
  const OrderedJson& fields = result->children.first().fields;
  auto list = fields.is_object() ? fields.find("alternativeTitles") : fields.end();
  if (list == fields.end() || !list->is_array()) co_return titles;
  for (const OrderedJson& item : *list) {
    if (item.is_string()) titles.append(QString::fromStdString(item.get<std::string>()));
  }
  co_return titles;
}

}  // namespace cdl
