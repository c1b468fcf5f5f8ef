// Extras and their hosts: a trailer or featurette hangs under the film or series it belongs to.

#include <QPointer>

#include "capabilities/metadata/extra_hosts.h"
#include "capabilities/metadata/metadata_service.h"
#include "capabilities/metadata/metadata_service_texts.h"
#include "data/library/library_service.h"

namespace cdl {

namespace {

// Only the first resource decides the folder; later copies of the same media are not consulted. An
// empty result covers both a media without resources and an item whose name gives no host folder,
// and the two callers below turn it into "no host" and "not pending".
std::optional<extra_hosts::HostFolder> extraHostFolderOf(const QList<MetadataResource>& resources) {
  if (resources.isEmpty()) return std::nullopt;
  const auto folder = MediaNameParser::hostFolder(resources.first().item);
  if (!folder) return std::nullopt;
  return extra_hosts::HostFolder{resources.first().source, *folder};
}

// A free coroutine that takes its arguments by value, so they live in its own frame while it is
// suspended. The service is held by QPointer and tested after each await that is followed by more
// use of it.
QCoro::Task<void> extraSeriesBody(QPointer<MetadataService> service, QString jobId, QString mediaId,
                                  MetadataRef ref) {
  QCoro::Task<void> staging =
      service->_stage(jobId, QString::fromLatin1(metadata_stage::kFetching));
  co_await std::move(staging);
  if (!service) throw MetadataService::_cancelledError();
  MetadataRequestOptions options;
  options.ref = ref;
  options.language = service->language();
  const MetadataRequest request(MetadataAction::details, MediaKind::series, options);
  QCoro::Task<MetadataResult> fetching = service->_lookup(QStringLiteral("tmdb"), request);
  const MetadataResult result = co_await std::move(fetching);
  if (!service) throw MetadataService::_cancelledError();
  // The record taken by first() below becomes the parent series, so an empty or ambiguous answer
  // must end the run before anything is written.
  if (result.children.size() != 1)
    throw PluginException(ErrorCode::invalidMetadata,
                          metadataServiceText(MetadataServiceText::detailIdentityMismatch));
  QCoro::Task<void> validating = service->_validate(jobId);
  co_await std::move(validating);
  if (!service) throw MetadataService::_cancelledError();
  const MetadataRecord& record = result.children.first();
  const MetadataService::SeriesAttach write{
      jobId, mediaId, MetadataAncestor{record, service->_tmdbScope(mediaId, record)}};
  // Checked once more right before the write is queued, with no suspension in between;
  // _attachSeries checks the revision again inside the write, which may run later.
  service->_check(jobId);
  auto attach = [write](LibraryWriteScope& scope) { MetadataService::_attachSeries(scope, write); };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = service->_write(std::move(attach));
  co_await std::move(writing);
}

}  // namespace

std::optional<QString> MetadataService::extraHost(const QString& mediaId) {
  const auto folder = extraHostFolderOf(_resources(mediaId));
  if (!folder) return std::nullopt;
  LibraryRepository& repository = library_->repository();
  return extra_hosts::findHost(repository.library(), repository.metadata(), mediaId, *folder,
                               MediaNameParser());
}

bool MetadataService::extraHostPending(const QString& mediaId) {
  const auto folder = extraHostFolderOf(_resources(mediaId));
  if (!folder) return false;
  return extra_hosts::hostPending(library_->repository().library(), mediaId, *folder);
}

// Needs no job: the link is one statement, built up front and copied into the write, so the lambda
// refers to nothing in this coroutine.
QCoro::Task<void> MetadataService::attachExtra(QString mediaId, QString hostId) {
  const LibraryStatement statement = extra_hosts::linkStatement(mediaId, hostId);
  auto link = [statement](LibraryWriteScope& scope) {
    LibraryStatements::execute(scope, statement);
  };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<void> writing = _write(std::move(link));
  co_await std::move(writing);
}

QCoro::Task<void> MetadataService::attachExtraToSeries(QString jobId, MetadataRef ref) {
  QPointer<MetadataService> self(this);
  // The media comes from the stored job, not from the caller, so the series can only be attached
  // to the media that job was made for.
  const QString mediaId = library_->repository().metadata().job(jobId).mediaId;
  // g++ 12: see docs/ARCHITECTURE.md
  const QString job = jobId;
  const MetadataRef series = ref;
  JobBody<void> body = [self, job, mediaId, series] {
    return extraSeriesBody(self, job, mediaId, series);
  };
  QCoro::Task<void> running = _run<void>(jobId, body);
  co_await std::move(running);
}

// Both stage changes and the link share one write scope. The revision check comes first, so an
// outdated job fails before it changes a row.
void MetadataService::_attachSeries(LibraryWriteScope& scope, const SeriesAttach& write) {
  MetadataRepository& store = _metadataOf(scope);
  _checkRevision(store, write.jobId);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kApplying));
  store.attachHierarchy(write.mediaId, {write.ancestor}, write.jobId);
  store.stage(write.jobId, QString::fromLatin1(metadata_stage::kCompleted));
}

}  // namespace cdl
