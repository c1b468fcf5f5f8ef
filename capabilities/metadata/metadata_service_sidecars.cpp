// Sidecar import and local ancestors: NFO files, artwork and tvshow/season NFOs beside a media
// file, read through its source and stored as observations of the media.

#include <QPointer>

#include "capabilities/metadata/metadata_service.h"
#include "capabilities/metadata/metadata_service_texts.h"
#include "capabilities/metadata/sidecar_files.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_service.h"

namespace cdl {

namespace {

using SidecarListing = QCoro::Task<QList<SourceEntry>>;

// Everything one import run needs, passed by value so that it lives in the coroutine's frame; the
// body keeps a reference to its job id across awaits.
struct SidecarImportArgs {
  QString jobId;
  QString mediaId;
  MetadataResource resource;
  ResourceRef folder;
  // The configuration revision from when the job was created. sidecarRequireSource compares
  // against it before results are stored.
  qint64 sourceRevision = 0;
  bool skipUnreadable = false;
  // The folder's listing, sent while the job was being created; taken by the run.
  std::shared_ptr<std::optional<SidecarListing>> listing;
};

// An NFO that could not be read counts as absent only under skipUnreadable, and only when the
// file itself is unusable (malformed or too large); a source that failed to read it does not.
bool sidecarTolerable(const PluginException& error, bool skipUnreadable) {
  return skipUnreadable && (error.errorCode() == ErrorCode::invalidMetadata ||
                            error.errorCode() == ErrorCode::quotaExceeded);
}

PluginException sidecarSourceChanged() {
  return PluginException(ErrorCode::cancelled,
                         metadataServiceText(MetadataServiceText::sourceConfigurationChanged));
}

// Reloads the configurations and requires the job's source unchanged: visible, enabled, and of
// the revision the job started with.
QCoro::Task<void> sidecarRequireSource(QPointer<MetadataService> service, QString jobId,
                                       QString sourceId, qint64 revision) {
  // Checked before the reload to stop early and again afterwards, because the job may have changed
  // while the reload was pending.
  service->_check(jobId);
  QCoro::Task<void> reloading = service->sources()->reload();
  co_await std::move(reloading);
  if (!service) throw MetadataService::_cancelledError();
  const auto config = service->_config(sourceId);
  if (!config || !config->enabled || config->revision != revision) throw sidecarSourceChanged();
  service->_check(jobId);
}

// The single record of an NFO read; none when the provider answered otherwise.
QCoro::Task<std::optional<MetadataRecord>> sidecarReadNfo(QPointer<MetadataService> service,
                                                          ResourceRef file, MediaKind kind) {
  MetadataRequestOptions options;
  options.attachment = file;
  options.language = service->language();
  const MetadataRequest request(MetadataAction::details, kind, options);
  // The file travels as an attachment to the "nfo" look-up instance, and the kind says which sort
  // of record is wanted. This function does not test the service after the await, so its callers
  // must.
  QCoro::Task<MetadataResult> reading = service->_lookup(QStringLiteral("nfo"), request);
  const MetadataResult result = co_await std::move(reading);
  if (result.children.size() != 1) co_return std::nullopt;
  co_return result.children.first();
}

// The evidence rows' file sources of the media on that instance, with their roots.
QList<std::optional<QString>> sidecarFileSourceRoots(LibraryService& library,
                                                     const QString& mediaId,
                                                     const QString& instance) {
  QSet<QString> seen;
  auto rows = library.repository().library().prepare(
      "SELECT DISTINCT e.file_source_id FROM evidence e JOIN resources r ON r.id=e.resource_id "
      "WHERE r.media_id=?");
  rows.bindAll(mediaId);
  while (rows.step()) seen.insert(rows.textAt(0));
  // A file source without a root is kept as an empty optional, not dropped, so ancestorRoot can
  // still take it into account.
  QList<std::optional<QString>> roots;
  for (const Json& row : LibraryFileSourceStore::fileSources(library.repository())) {
    const FileSource source = FileSource::fromRow(row);
    if (source.source != instance || !seen.contains(source.id)) continue;
    roots.append(source.root);
  }
  return roots;
}

// Only an episode or a season looks for series and season files above its folder.
bool sidecarClimbs(const MetadataRecord& record) {
  return record.ref.kind == MediaKind::episode || record.ref.kind == MediaKind::season;
}

// Climbs folder by folder from the media's own folder, looking for season.nfo and tvshow.nfo. With
// root "/shows" and an episode in "/shows/Alpha/Season 1", the season file is found in the first
// folder and the series file in "/shows/Alpha", where the climb ends. The result lists the series
// first, then the season for an episode.
QCoro::Task<QList<MetadataAncestor>> sidecarLocalAncestors(QPointer<MetadataService> service,
                                                           QString mediaId, MetadataRecord record,
                                                           ResourceRef folder,
                                                           bool skipUnreadable) {
  QList<MetadataAncestor> none;
  if (!sidecarClimbs(record)) co_return none;
  const auto config = service->_config(folder.instance);
  if (!config) co_return none;
  const bool cloud = source_kind::oauth(config->kind);
  const QList<std::optional<QString>> fileSourceRoots =
      sidecarFileSourceRoots(*service->library(), mediaId, folder.instance);
  const QString root = sidecar::ancestorRoot(*config, fileSourceRoots, folder.id);
  // Trailing slashes are cut so that comparisons with the root work on one spelling. The folder
  // "/" becomes an empty string by this, and the listing below turns it back into "/" for sources
  // with paths.
  QString current = folder.id;
  while (current.endsWith(QLatin1Char('/'))) current.chop(1);

  std::optional<MetadataAncestor> series;
  std::optional<MetadataAncestor> season;
  // The fixed number of levels bounds the climb even if neither a root nor a series file ends it.
  for (int level = 0; level < sidecar::kAncestorLevels; ++level) {
    // Only path-based sources can be tested against the root by text. Cloud folders go up by
    // asking for the parent and stop at a file source's root further down.
    if (!cloud && !sidecar::insideRoot(current, root)) break;
    const ResourceRef listed{folder.instance,
                             !cloud && current.isEmpty() ? QStringLiteral("/") : current};
    QCoro::Task<QList<SourceEntry>> listing = service->_directory(listed);
    const QList<SourceEntry> entries = co_await std::move(listing);
    if (!service) throw MetadataService::_cancelledError();
    const std::pair<const char*, MediaKind> files[] = {{"tvshow", MediaKind::series},
                                                       {"season", MediaKind::season}};
    for (const auto& [stem, kind] : files) {
      const auto file = sidecar::fileNamed(entries, QString::fromLatin1(stem) + ".nfo");
      if (!file) continue;
      std::optional<MetadataRecord> read;
      QCoro::Task<std::optional<MetadataRecord>> reading = sidecarReadNfo(service, file->ref, kind);
      // g++ 12: see docs/ARCHITECTURE.md
      try {
        read = co_await std::move(reading);
      } catch (const PluginException& error) {
        // Unreadable here counts as absent, as for the media's own NFO.
        if (!sidecarTolerable(error, skipUnreadable)) throw;
      }
      if (!service) throw MetadataService::_cancelledError();
      // A file whose content is of another kind than its name promises is passed over, such as a
      // tvshow.nfo that does not hold a series.
      if (!read || read->ref.kind != kind) continue;
      MetadataAncestor found{
          MetadataService::_adjacentArtwork(*read, entries, QString::fromLatin1(stem), true),
          sidecar::nfoScope(file->ref)};
      // The nearest season wins, since a later one does not replace it. The climb stops after the
      // folder that has a series, so the nearest series wins too.
      if (kind == MediaKind::series)
        series = found;
      else if (!season)
        season = found;
    }
    // Tested after the folder has been searched, so a tvshow.nfo lying directly in the root still
    // counts.
    if (series || current == root) break;
    if (cloud) {
      if (fileSourceRoots.contains(std::optional<QString>(current))) break;
      QCoro::Task<std::optional<ResourceRef>> asking =
          service->sources()->parentOf(ResourceRef{folder.instance, current});
      const std::optional<ResourceRef> parent = co_await std::move(asking);
      if (!service) throw MetadataService::_cancelledError();
      if (!parent) break;
      current = parent->id;
    } else {
      const auto parent = sidecar::parentFolder(current);
      if (!parent) break;
      current = *parent;
    }
  }
  // A season without its series is not returned, even when a season.nfo was found.
  if (!series) co_return none;
  // An episode below a series but without a season.nfo gets a season made from its own "season"
  // field: a value of 2 yields season 2 under the found series, and 0 is accepted. A missing,
  // negative or non-integer value leaves the episode with the series as its only parent.
  if (record.ref.kind == MediaKind::episode && !season) {
    const auto number = record.fields.find("season");
    if (number != record.fields.end() && number->is_number_integer() &&
        number->get<qint64>() >= 0) {
      const MetadataRecord made = sidecar::madeUpSeason(series->record, series->scope,
                                                        folder.instance, number->get<qint64>());
      season = MetadataAncestor{made, made.ref.id};
    }
  }
  QList<MetadataAncestor> ancestors{*series};
  if (record.ref.kind == MediaKind::episode && season) ancestors.append(*season);
  co_return ancestors;
}

// Reads the NFO files beside the media, falls back to a record built from the file name and
// artwork, looks for parents and stores the first record. It ends early as unmatched when nothing
// is found, or awaiting selection when the identities conflict.
QCoro::Task<void> sidecarImportBody(QPointer<MetadataService> service, SidecarImportArgs args) {
  const QString& jobId = args.jobId;
  // The job was created at "collecting".
  std::optional<SidecarListing> sent;
  // Takes the listing out of the shared holder so that it is awaited once; without one, the folder
  // is listed now.
  if (args.listing) sent.swap(*args.listing);
  SidecarListing listing = sent ? std::move(*sent) : service->_directory(args.folder);
  const QList<SourceEntry> entries = co_await std::move(listing);
  if (!service) throw MetadataService::_cancelledError();

  const MediaNameEvidence evidence = service->evidence(args.mediaId);
  const QString stem = sidecar::stem(args.resource.name);
  // With a single video in the folder, names that do not repeat the video's own can be tied to it.
  // This decides whether movie.nfo is considered and whether general artwork names are accepted.
  const bool single = sidecar::singleVideo(entries);
  const auto own = sidecar::fileNamed(entries, stem + QStringLiteral(".nfo"));
  std::optional<SourceEntry> folderNfo;
  if (single && evidence.kind == MediaKind::movie)
    folderNfo = sidecar::fileNamed(entries, QStringLiteral("movie.nfo"));
  QList<SourceEntry> nfos;
  // The media's own NFO comes first, and the order matters because the first record is the one
  // that is stored. For a video named "movie", both look-ups find the same file, and the id
  // comparison keeps it from being read twice.
  if (own) nfos.append(*own);
  if (folderNfo && (!own || own->ref.id != folderNfo->ref.id)) nfos.append(*folderNfo);

  QList<MetadataRecord> records;
  QStringList scopes;
  std::optional<PluginException> unreadable;
  for (const SourceEntry& nfo : nfos) {
    std::optional<MetadataRecord> read;
    QCoro::Task<std::optional<MetadataRecord>> reading =
        sidecarReadNfo(service, nfo.ref, evidence.kind);
    // g++ 12: see docs/ARCHITECTURE.md
    try {
      read = co_await std::move(reading);
    } catch (const PluginException& error) {
      // Held back instead of thrown, so one bad file does not hide a good one. It is raised only
      // when no record was read at all and the error is not tolerable; with two bad files, the
      // second error is kept.
      unreadable = error;
    }
    if (!service) throw MetadataService::_cancelledError();
    if (!read) continue;
    records.append(*read);
    scopes.append(sidecar::nfoScope(nfo.ref));
  }
  if (records.isEmpty() && unreadable && !sidecarTolerable(*unreadable, args.skipUnreadable))
    throw *unreadable;

  // The files were read over several awaits, so the source must still be enabled and at the same
  // revision before anything is stored from them.
  QCoro::Task<void> requiring =
      sidecarRequireSource(service, jobId, args.resource.source, args.sourceRevision);
  co_await std::move(requiring);
  if (!service) throw MetadataService::_cancelledError();

  MetadataRepository& store = service->library()->repository().metadata();
  // Unset means the parents have not been looked for, while an empty list means the search found
  // none. The later step climbs only in the first case.
  std::optional<QList<MetadataAncestor>> ancestors;
  if (records.isEmpty()) {
    const QString mediaId = args.mediaId;
    // The marks leave the association alone: the fallback made before them is the one after.
    MetadataRecord fallback = MetadataService::_adjacentArtwork(
        sidecar::fallbackRecord(args.resource.ref(), evidence, store.association(args.mediaId)),
        entries, stem, single);
    if (fallback.artwork.isEmpty() && !sidecarClimbs(fallback)) {
      // Nothing found beside the file and nothing to look for above it: the marks and the end
      // of the job are one write, checked by the source check just made.
      const QString job = jobId;
      auto end = [mediaId, job](LibraryWriteScope& scope) {
        MetadataService::_markNfoMissing(scope, mediaId);
        MetadataService::_metadataOf(scope).stage(job,
                                                  QString::fromLatin1(metadata_stage::kUnmatched));
      };
      // g++ 12: see docs/ARCHITECTURE.md
      QCoro::Task<void> ending = service->_write(std::move(end));
      co_await std::move(ending);
      co_return;
    }
    // Earlier NFO observations are marked before the climb, in a write of their own, so the marks
    // remain even if the climb fails or the job ends as unmatched.
    auto mark = [mediaId](LibraryWriteScope& scope) {
      MetadataService::_markNfoMissing(scope, mediaId);
    };
    // g++ 12: see docs/ARCHITECTURE.md
    QCoro::Task<void> marking = service->_write(std::move(mark));
    co_await std::move(marking);
    if (!service) throw MetadataService::_cancelledError();
    QCoro::Task<QList<MetadataAncestor>> climbing =
        sidecarLocalAncestors(service, args.mediaId, fallback, args.folder, args.skipUnreadable);
    ancestors = co_await std::move(climbing);
    if (!service) throw MetadataService::_cancelledError();
    service->_check(jobId);
    if (fallback.artwork.isEmpty() && ancestors->isEmpty()) {
      QCoro::Task<void> unmatched =
          service->_stage(jobId, QString::fromLatin1(metadata_stage::kUnmatched));
      co_await std::move(unmatched);
      co_return;
    }
    // The fallback takes the place of an NFO record from here on. Its file-name scope is what
    // later gives it authority 0 in _applySidecars.
    records.append(fallback);
    scopes.append(sidecar::fileNameScope(args.resource.ref()));
  }

  const std::optional<MetadataRef> association = store.association(args.mediaId);
  const MetadataRef selected = sidecar::selectedReference(records.first());
  // All records read take part in the conflict test, though only the first would be stored. On a
  // conflict they become the job's candidates, the state chooseLocal expects, and nothing is
  // applied.
  if (sidecar::identityConflict(records, evidence, association, store.confirmed(args.mediaId))) {
    QCoro::Task<void> awaiting =
        service->_stage(jobId, QString::fromLatin1(metadata_stage::kAwaitingSelection), records,
                        toString(ErrorCode::identityConflict));
    co_await std::move(awaiting);
    co_return;
  }

  const MetadataRecord first =
      MetadataService::_adjacentArtwork(records.first(), entries, stem, single);
  if (!ancestors) {
    QCoro::Task<QList<MetadataAncestor>> climbing =
        sidecarLocalAncestors(service, args.mediaId, first, args.folder, args.skipUnreadable);
    ancestors = co_await std::move(climbing);
    if (!service) throw MetadataService::_cancelledError();
  }
  // Checked a second time because climbing reads further folders and files, during which the
  // source's configuration may have changed.
  QCoro::Task<void> requiringAgain =
      sidecarRequireSource(service, jobId, args.resource.source, args.sourceRevision);
  co_await std::move(requiringAgain);
  if (!service) throw MetadataService::_cancelledError();

  MetadataService::SidecarApply write{jobId, args.mediaId,   association, selected,
                                      first, scopes.first(), *ancestors};
  auto apply = [write](LibraryWriteScope& scope) { MetadataService::_applySidecars(scope, write); };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> applying = service->_write(std::move(apply));
  co_await std::move(applying);
}

QCoro::Task<void> sidecarChooseBody(QPointer<MetadataService> service,
                                    MetadataService::LocalChoice choice) {
  // g++ 12: see docs/ARCHITECTURE.md
  const MetadataService::LocalChoice chosen = choice;
  auto write = [chosen](LibraryWriteScope& scope) { MetadataService::_chooseLocal(scope, chosen); };
  QCoro::Task<void> writing = service->_write(std::move(write));
  co_await std::move(writing);
}

}  // namespace

// Runs one job per resource, one after another, so a failure that reaches this loop keeps the
// remaining resources from being imported. Resources whose source is gone, disabled or cannot
// browse files are skipped without a job.
QCoro::Task<void> MetadataService::importSidecars(QString mediaId, bool skipUnreadable) {
  QPointer<MetadataService> self(this);
  const QList<MetadataResource> resources = _resources(mediaId);
  for (const MetadataResource& resource : resources) {
    const auto config = _config(resource.source);
    if (!config || !source_kind::browsesFiles(config->kind) || !config->enabled) continue;
    ResourceRef folder{resource.source, {}};
    if (source_kind::oauth(config->kind)) {
      // Cloud sources have to be asked for the parent folder, whereas for the others it follows
      // from the item itself. In both cases a resource without a folder is skipped.
      QCoro::Task<std::optional<ResourceRef>> asking = sources_->parentOf(resource.ref());
      const std::optional<ResourceRef> parent = co_await std::move(asking);
      if (!self) co_return;
      if (!parent) continue;
      folder = *parent;
    } else {
      const auto id = sidecar::folderOf(resource.item);
      if (!id) continue;
      folder.id = *id;
    }
    OrderedJson input = OrderedJson::object();
    // The input records which source the job read and at which revision.
    input["sidecars"] = resource.source.toStdString();
    input["sourceRevision"] = config->revision;
    // The folder is listed while the writer creates the job: a job that may not run (its check
    // fails) drops the listing unread.
    auto listing = std::make_shared<std::optional<SidecarListing>>();
    listing->emplace(_directory(folder));
    QCoro::Task<QString> creating =
        _createJob(mediaId, input, QString::fromLatin1(metadata_stage::kCollecting));
    const QString jobId = co_await std::move(creating);
    if (!self) co_return;
    const SidecarImportArgs args{jobId,          mediaId, resource, folder, config->revision,
                                 skipUnreadable, listing};
    // g++ 12: see docs/ARCHITECTURE.md
    JobBody<void> body = [self, args] { return sidecarImportBody(self, args); };
    QCoro::Task<void> running = _run<void>(jobId, body);
    co_await std::move(running);
    if (!self) co_return;
  }
}

// Settles a conflict left by an import: the index refers to the candidates stored in the job,
// which must still be awaiting a selection.
QCoro::Task<void> MetadataService::chooseLocal(QString jobId, int index) {
  QPointer<MetadataService> self(this);
  const MetadataJob job = library_->repository().metadata().job(jobId);
  if (job.stage != QLatin1String(metadata_stage::kAwaitingSelection))
    throw PluginException(ErrorCode::conflict,
                          metadataServiceText(MetadataServiceText::reloadCandidates));
  std::optional<MetadataRecord> candidate;
  // The negative test comes before the cast, as a negative index would turn into a huge unsigned
  // number.
  if (job.candidates.is_array() && index >= 0 &&
      static_cast<std::size_t>(index) < job.candidates.size()) {
    MetadataRecord decoded =
        MetadataRecord::fromJson(job.candidates[static_cast<std::size_t>(index)]);
    // Only records read from an NFO can be chosen here; a candidate from another provider ends in
    // the same error as an index out of range.
    if (decoded.ref.provider.startsWith(QStringLiteral("nfo:"))) candidate = decoded;
  }
  if (!candidate)
    throw PluginException(ErrorCode::invalidInput,
                          metadataServiceText(MetadataServiceText::invalidLocalCandidate));
  const LocalChoice choice{jobId, job.mediaId, *candidate, job.revision};
  JobBody<void> body = [self, choice] { return sidecarChooseBody(self, choice); };
  QCoro::Task<void> running = _run<void>(jobId, body);
  co_await std::move(running);
}

// Collects a folder page by page until a page names no next offset. If the first page names 200,
// the second request starts at 200 and its entries are appended.
QCoro::Task<QList<SourceEntry>> MetadataService::_directory(ResourceRef folder) {
  QPointer<MetadataService> self(this);
  QList<SourceEntry> entries;
  qint64 offset = 0;
  while (true) {
    const BrowseRequest request{folder, std::nullopt, offset, sidecar::kListingPage};
    QCoro::Task<BrowseResult> browsing = sources_->browse(folder.instance, request);
    const BrowseResult page = co_await std::move(browsing);
    if (!self) throw _cancelledError();
    entries.append(page.entries);
    // Gets the running total and both offsets before the next offset is followed, so the check
    // comes ahead of each further request.
    sidecar::checkListingPage(entries.size(), offset, page.nextOffset);
    if (!page.nextOffset) break;
    offset = *page.nextOffset;
  }
  co_return entries;
}

MetadataRecord MetadataService::_adjacentArtwork(const MetadataRecord& record,
                                                 const QList<SourceEntry>& entries,
                                                 const QString& stem, bool generic) {
  return sidecar::withAdjacentArtwork(record, entries, stem, generic);
}

QCoro::Task<QList<MetadataAncestor>> MetadataService::_localAncestors(QString mediaId,
                                                                      MetadataRecord record,
                                                                      ResourceRef folder) {
  QPointer<MetadataService> self(this);
  QCoro::Task<QList<MetadataAncestor>> climbing =
      sidecarLocalAncestors(self, mediaId, record, folder, false);
  co_return co_await std::move(climbing);
}

// Observations are flagged, not deleted, and are found by the first four characters of their
// source key, so NFO scopes must keep the "nfo:" prefix. The rebuild has to follow the update, or
// it would still work from the unflagged rows.
void MetadataService::_markNfoMissing(LibraryWriteScope& scope, const QString& mediaId) {
  MetadataRepository& store = _metadataOf(scope);
  store.library().execute(
      "UPDATE metadata_observations SET missing=1 WHERE media_id=? AND "
      "substr(source_key,1,4)='nfo:'",
      mediaId);
  store.rebuild(mediaId);
}

void MetadataService::_applySidecars(LibraryWriteScope& scope, const SidecarApply& write) {
  MetadataRepository& store = _metadataOf(scope);
  _checkRevision(store, write.jobId);
  const MetadataJob job = store.job(write.jobId);
  // The association is set only when there is none, or when it came from an NFO and was not
  // confirmed. A TMDB match or a confirmed choice stays in place while the record itself is still
  // stored below.
  if (!write.association || (write.association->provider.startsWith(QStringLiteral("nfo:")) &&
                             !store.confirmed(write.mediaId))) {
    // Makes sure the state row exists, since an UPDATE without a matching row changes nothing and
    // reports no error.
    store.ensure(write.mediaId);
    store.library().execute("UPDATE metadata_state SET association=? WHERE media_id=?",
                            dumpJson(write.selected.toJson()), write.mediaId);
  }
  // A record derived from the file name gets the lowest authority, and one read from an NFO gets
  // 200, twice that of TMDB.
  const int authority = write.scope.startsWith(QStringLiteral("filename:")) ? 0 : 200;
  store.apply(write.mediaId, write.record, authority, job.revision, write.jobId, write.scope,
              false);
  store.attachHierarchy(write.mediaId, write.ancestors, write.jobId);
  // The stored record is also left as the job's single candidate, so the finished job shows what
  // was applied.
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kCompleted),
              QList<MetadataRecord>{write.record});
}

// Applies the chosen NFO record and completes the job in one write. Unlike _applySidecars, it
// attaches no parents.
void MetadataService::_chooseLocal(LibraryWriteScope& scope, const LocalChoice& write) {
  MetadataRepository& store = _metadataOf(scope);
  _checkRevision(store, write.jobId);
  const MetadataRecord& candidate = write.candidate;
  // Rebuilds the source key from the candidate: provider "nfo:nas" and id "x" give "nfo:nas:x". It
  // keeps the prefix that _markNfoMissing searches for.
  const QString scopeKey =
      QStringLiteral("nfo:") + candidate.ref.provider.mid(4) + QLatin1Char(':') + candidate.ref.id;
  // The first external id is preferred as the identity, so the NFO's own reference is used only
  // when it names no other.
  const MetadataRef selected =
      candidate.externalIds.isEmpty() ? candidate.ref : candidate.externalIds.first();
  store.apply(write.mediaId, candidate, 200, write.revision, write.jobId, scopeKey, true, selected,
              true);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kCompleted));
}

}  // namespace cdl
