// Source manager operations beyond listing and playback: metadata, search and new files.

#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_call.h"
#include "core/async/await_future.h"
#include "core/capabilities/metadata_registry.h"
#include "data/sources/common/source_writes.h"

#include <QFileInfo>

namespace cdl {

using manager_detail::fail;

namespace {

// Runs metadata lookups, searches and new-file writes against one source's runtime. Each public
// method wraps its arguments in a body, and the body casts the runtime's object to the capability
// it needs. Lookups and searches hand their body to call, which applies the configured time limit,
// maps failures and marks the application state. The two writes instead load the configuration,
// fetch the runtime and check for write support themselves before they queue the body; both share
// a cancellation object with the running upload.
QCoro::Task<MetadataResult> metadataBody(std::shared_ptr<SourceRuntime> runtime,
                                         MetadataRequest request) {
  auto* metadata = dynamic_cast<MetadataCapability*>(runtime->object.get());
  if (!metadata) fail(ErrorCode::unsupported, ManagerText::NoMetadata);
  co_return co_await metadata->lookup(request, CallContext::forInstance(runtime->config.id));
}

QCoro::Task<BrowseResult> searchBody(std::shared_ptr<SourceRuntime> runtime, QString query,
                                     int limit, int offset) {
  // Checked before the capability, so a bad request reports invalidInput even on a source without
  // search; call exempts that code, so the source is not marked failed. Length counts the
  // untrimmed query in UTF-16 units: 200 pass, 201 fail, and a query of blanks fails as empty.
  if (query.trimmed().isEmpty() || query.size() > 200 || offset < 0 || limit < 1 || limit > 40)
    fail(ErrorCode::invalidInput, ManagerText::InvalidSearch);
  auto* searching = dynamic_cast<SearchCapability*>(runtime->object.get());
  if (!searching) fail(ErrorCode::unsupported, ManagerText::NoSearch);
  co_return co_await searching->search(query,
                                       BrowseRequest{std::nullopt, std::nullopt, offset, limit},
                                       CallContext::forInstance(runtime->config.id));
}

// Null when the object cannot write. The result shares ownership with the runtime, so a body that
// holds it keeps the object alive while its write is suspended.
std::shared_ptr<SourceWriteCapability> writerOf(const std::shared_ptr<SourceRuntime>& runtime) {
  return std::dynamic_pointer_cast<SourceWriteCapability>(runtime->object);
}

QCoro::Task<SourceEntry> fileWriteBody(std::shared_ptr<SourceRuntime> runtime, ResourceRef target,
                                       QString name, QString file, std::optional<QString> folder,
                                       std::shared_ptr<SourceWriteCancellation> cancellation) {
  // Not checked for null here: both write methods test writerOf on the same runtime before they
  // queue a body.
  auto writer = writerOf(runtime);
  co_return co_await writer->writeNewFile(
      target, name, file, CallContext::forInstance(target.instance), folder, cancellation);
}

QCoro::Task<SourceEntry> streamWriteBody(std::shared_ptr<SourceRuntime> runtime,
                                         std::shared_ptr<SourceByteStream> stream, qint64 length,
                                         QString name,
                                         std::shared_ptr<SourceWriteCancellation> cancellation,
                                         std::optional<QString> folder) {
  auto writer = writerOf(runtime);
  co_return co_await writer->writeNewStream(
      stream, length, name, CallContext::forInstance(runtime->config.id), cancellation, folder);
}

}  // namespace

QCoro::Task<MetadataResult> SourceManager::lookupMetadata(QString instanceId,
                                                          MetadataRequest request) {
  // The lambda is not a coroutine itself. It passes its captures by value to one, whose frame then
  // owns the copies and does not depend on the lambda's lifetime.
  Body<MetadataResult> body = [request](std::shared_ptr<SourceRuntime> runtime) {
    return metadataBody(runtime, request);
  };
  auto task = call<MetadataResult>(instanceId, body);
  co_return co_await std::move(task);
}

QCoro::Task<BrowseResult> SourceManager::search(QString instanceId, QString query, int limit,
                                                int offset) {
  Body<BrowseResult> body = [query, limit, offset](std::shared_ptr<SourceRuntime> runtime) {
    return searchBody(runtime, query, limit, offset);
  };
  auto task = call<BrowseResult>(instanceId, body);
  co_return co_await std::move(task);
}

// Uploads a local file under a time limit derived from its size rather than the configured request
// timeout. It returns only after the upload has ended, even when the limit fires.
QCoro::Task<SourceEntry> SourceManager::writeNewFile(ResourceRef target, QString fileName,
                                                     QString localFile) {
  // The manager can be destroyed during any wait, so self is tested after each one before members
  // are used again.
  QPointer self(this);
  co_await load();
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const SourceConfig config = configFor(target.instance);
  auto getting = runtime(target.instance);
  const std::shared_ptr<SourceRuntime> rt = co_await std::move(getting);
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  if (!writerOf(rt)) fail(ErrorCode::unsupported, ManagerText::NoWriting);
  // A file that does not exist has size 0 here, so it still gets a limit, and the failure comes
  // from the write itself.
  const qint64 length = std::max<qint64>(0, QFileInfo(localFile).size());
  const qint64 limitMs = std::chrono::milliseconds(sources::writeTimeLimit(length)).count();
  auto cancellation = std::make_shared<SourceWriteCancellation>();
  Body<SourceEntry> body = [target, fileName, localFile,
                            cancellation](std::shared_ptr<SourceRuntime> runtime) {
    return fileWriteBody(runtime, target, fileName, localFile, std::nullopt, cancellation);
  };
  auto state = std::make_shared<manager_detail::CallState<SourceEntry>>();
  // Started without awaiting it, so the limit below runs alongside and also covers time spent
  // waiting in the queue. The body is not wrapped in guarded; after a timeout it is the
  // cancellation object that stops it.
  CallRunner<SourceEntry>::queued(QPointer<SourceRuntimes>(runtimes_.get()), rt, body, state);
  const bool timedOut = co_await manager_detail::waitWithin(state, limitMs);
  if (timedOut) {
    // Stop the upload (it removes what it wrote) and report the limit only once it has ended, so
    // nothing goes on under a reported failure.
    cancellation->cancel();
    // Relies on queued, which finishes this promise as its last step. CallRunner::work never
    // finishes it, so a wait after work would not return.
    QFuture<void> ended = state->ended->future();
    FutureSettled endedSettled(ended);
    co_await endedSettled;
    fail(ErrorCode::timeout, ManagerText::WriteTimedOut);
  }
  if (state->error) throw manager_detail::mapFailure(state->error, ManagerText::CannotReach, true);
  // Reached on success only: a failed or timed-out upload leaves the application mark as it was.
  // The mark is skipped when the configuration changed during the upload, since the result then
  // says nothing about the new revision.
  if (self && !self->disposed_ && self->sameRevisionLoaded(config.id, config.revision))
    self->markApplication(config, QStringLiteral("ready"));
  co_return std::move(*state->result);
}

// Writes from a local file when one is given, otherwise from the stream. No time limit is set
// here, so a stuck write ends only through the caller's cancellation object or its own failure.
QCoro::Task<SourceEntry> SourceManager::writeNewStream(
    QString instanceId, QString fileName, std::shared_ptr<SourceByteStream> stream, qint64 length,
    std::optional<QString> localFile, std::shared_ptr<SourceWriteCancellation> cancellation,
    std::optional<QString> folder) {
  QPointer self(this);
  co_await load();
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const SourceConfig config = configFor(instanceId);
  auto getting = runtime(instanceId);
  const std::shared_ptr<SourceRuntime> rt = co_await std::move(getting);
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  if (!config.enabled || !writerOf(rt))
    fail(ErrorCode::sourceNotWritable, ManagerText::NotWritable);
  Body<SourceEntry> body;
  if (localFile) {
    const ResourceRef target{instanceId, config.rootPath()};
    const QString file = *localFile;
    // A local file without a folder goes to the default write folder, while the stream branch
    // passes a missing folder on as it is.
    const std::optional<QString> into =
        folder.value_or(QString::fromLatin1(sources::kDefaultWriteFolder));
    body = [target, fileName, file, into, cancellation](std::shared_ptr<SourceRuntime> runtime) {
      return fileWriteBody(runtime, target, fileName, file, into, cancellation);
    };
  } else {
    body = [stream, length, fileName, cancellation,
            folder](std::shared_ptr<SourceRuntime> runtime) {
      return streamWriteBody(runtime, stream, length, fileName, cancellation, folder);
    };
  }
  std::exception_ptr error;
  std::optional<SourceEntry> entry;
  try {
    auto running =
        SourceRuntimes::run<SourceEntry>(QPointer<SourceRuntimes>(runtimes_.get()), rt, body);
    entry = co_await std::move(running);
  } catch (...) {
    error = std::current_exception();
  }
  // Failures are mapped as in the other operations, but neither outcome marks the application
  // state.
  if (error) throw manager_detail::mapFailure(error, ManagerText::CannotReach, true);
  co_return std::move(*entry);
}

}  // namespace cdl
