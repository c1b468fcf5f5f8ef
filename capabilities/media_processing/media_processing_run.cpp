/*
 * Takes a task from its input to a published artifact. execute() wraps runTask(), which opens and
 * probes the input, plans, submits the job and calls publish(); exceptions thrown on the way
 * become the task's final state in execute(). The opened input sits in an object both share, so
 * execute() can release the stream however the run ends. A cancel request is seen through
 * cancelled_ between steps and passed to the job once there is one. probe() and videoCover() open
 * and release inputs the same way, without a task row.
 */
#include "capabilities/media_processing/media_processing_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include "capabilities/capability_switches.h"
#include "capabilities/media_processing/media_processing_parts.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "data/library/library_writer.h"

// A task's run: its input opened, planned, the job run with its progress written, and its
// artifact published; probes and video covers over the same inputs.
namespace cdl {
namespace {

// The shortest gap between two ordinary progress writes of one task.
constexpr qint64 kProgressWriteGapMs = 1000;

// The fingerprint preset is told apart by id before its operation is looked at. The kind is stored
// with the artifact, and subtitleText() accepts only "subtitle".
QString artifactKind(const MediaPreset& preset) {
  if (preset.presetId == QLatin1String("audio.fingerprint")) return QStringLiteral("fingerprint");
  switch (preset.operation) {
    case MediaOperation::transcode:
      return QStringLiteral("video");
    case MediaOperation::extractAudio:
      return QStringLiteral("audio");
    case MediaOperation::snapshot:
      return QStringLiteral("image");
    case MediaOperation::extractSubtitle:
      return QStringLiteral("subtitle");
  }
  return QStringLiteral("video");
}

// The frame at a fifth of the input's duration, written into folder and read back.
QCoro::Task<QByteArray> makeVideoCover(MediaProcessor* shared, QString input, QString folder) {
  QCoro::Task<MediaCapabilities> asking = shared->capabilities();
  const MediaCapabilities capabilities = co_await std::move(asking);
  QCoro::Task<MediaProbe> probing = shared->probe(input);
  const MediaProbe probe = co_await std::move(probing);
  // Without a known duration there is no fifth to aim at, so the input is refused.
  if (probe.durationUs < 1)
    throw MediaException(MediaErrorCode::inputUnsupported, QStringLiteral("duration_unknown"));
  const QString presetId = capabilities.hasEncoder(QStringLiteral("libwebp"))
                               ? QStringLiteral("image.preview.webp")
                               : QStringLiteral("image.preview");
  PlanRequest request;
  // A 100 second video, 100000000 microseconds, gives a frame at 20000000, or 20 seconds.
  request.time = std::chrono::microseconds(probe.durationUs / 5);
  const MediaPlan plan =
      MediaPlanner::plan(*MediaPreset::byId(presetId), probe, capabilities, request);
  const QString output = folder + QStringLiteral("/cover.") + plan.extension;
  std::shared_ptr<MediaJob> job = shared->submit(plan, input, output);
  QCoro::Task<MediaJobResult> waiting = job->result();
  const MediaJobResult result = co_await std::move(waiting);
  if (result.state != MediaJobState::succeeded)
    throw MediaException(result.error.value_or(MediaErrorCode::nativeFailure));
  QFile file(output);
  if (!file.open(QIODevice::ReadOnly)) throw MediaException(MediaErrorCode::nativeFailure);
  co_return file.readAll();
}

}  // namespace

// Turns a resource into a path or URL the processor can open. The caller owns the returned stream
// and must hand it to releaseInput() once the processor is done with it.
QCoro::Task<MediaProcessingService::Input> MediaProcessingService::openResource(
    SourceManager* sources, ResourceRef resource) {
  if (resource.instance == QLatin1String("@local")) {
    // POSIX absolute paths only; a relative one never reaches the working directory.
    const QFileInfo file(resource.id);
    if (!resource.id.startsWith(QLatin1Char('/')) || !file.isFile())
      throw MediaException(MediaErrorCode::inputUnavailable);
    // A local file has no stream behind it; releaseInput() accepts the null pointer and does
    // nothing.
    co_return Input{resource.id, nullptr};
  }
  if (!sources) throw MediaException(MediaErrorCode::inputUnavailable);
  QCoro::Task<std::shared_ptr<PlayableStream>> resolving = sources->resolve(resource);
  std::shared_ptr<PlayableStream> stream;
  bool resolved = true;
  try {
    stream = co_await std::move(resolving);
  } catch (const std::exception&) {
    // Whatever made resolving fail, the caller sees the single code inputUnavailable.
    resolved = false;
  }
  if (!resolved || !stream) throw MediaException(MediaErrorCode::inputUnavailable);
  const QUrl uri = stream->uri();
  if (uri.scheme() == QLatin1String("file") && uri.toLocalFile().startsWith(QLatin1Char('/')))
    co_return Input{uri.toLocalFile(), stream};
  const QString host = uri.host();
  if (uri.scheme() == QLatin1String("http") && uri.userInfo().isEmpty() &&
      (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")))
    co_return Input{uri.toString(QUrl::FullyEncoded), stream};
  // Released here because the caller never receives an Input when this throws.
  QCoro::Task<void> releasing = releaseInput(stream);
  co_await std::move(releasing);
  throw MediaException(MediaErrorCode::accessDenied,
                       QStringLiteral("remote_stream_requires_download"));
}

// Can be called with a null or already released stream, so cleanup code needs no test of its own.
QCoro::Task<void> MediaProcessingService::releaseInput(std::shared_ptr<PlayableStream> stream) {
  if (!stream || stream->released()) co_return;
  QCoro::Task<void> releasing = stream->release();
  try {
    co_await std::move(releasing);
  } catch (const std::exception&) {
    // a failed release leaves nothing for us to do
  }
}

// Runs the task and then, in this order, records a failure, clears the per-task state and releases
// the input. Failures of the run end up in the task's row; only a failed write of that row is
// thrown on.
QCoro::Task<void> MediaProcessingService::execute(QString id, MediaPreset preset,
                                                  ResourceRef resource, PlanRequest request) {
  QPointer<MediaProcessingService> self(this);
  // Shared with runTask() so that the stream stored there is still reachable after it throws.
  auto input = std::make_shared<Input>();
  QCoro::Task<void> running = runTask(id, preset, resource, request, input);
  // Errors are noted and handled after the try block, because C++ does not allow co_await inside a
  // catch handler.
  std::optional<MediaException> media;
  bool other = false;
  try {
    co_await std::move(running);
  } catch (const MediaException& e) {
    media = e;
  } catch (const std::exception&) {
    other = true;
  }
  std::exception_ptr updateFailure;
  // With the service gone there is nothing left to write through, and the row keeps its last state
  // until recover() marks it interrupted.
  if (self && (media || other)) {
    std::vector<std::pair<std::string, Json>> columns;
    if (media) {
      const bool wasCancel = media->code() == MediaErrorCode::cancelled;
      columns = {{"state", wasCancel ? "cancelled" : "failed"},
                 {"error", media->codeName().toStdString()},
                 {"reason", mediaTextOrNull(media->reason())}};
    } else {
      columns = {{"state", "failed"}, {"error", "nativeFailure"}};
    }
    QCoro::Task<void> failing = update(id, columns);
    try {
      co_await std::move(failing);
    } catch (...) {
      // Held back until the end, so that a failed write cannot skip the cleanup below.
      updateFailure = std::current_exception();
    }
  }
  if (self) {
    self->running_.remove(id);
    self->cancelled_.remove(id);
    self->lastProgressWrite_.remove(id);
  }
  // Runs even when the service is gone, since releaseInput() uses none of its members.
  QCoro::Task<void> releasing = releaseInput(input->stream);
  co_await std::move(releasing);
  if (updateFailure) std::rethrow_exception(updateFailure);
}

// Throws for anything that goes wrong before the job ends, leaving the row to execute(). A job
// that ends without success is recorded here instead.
QCoro::Task<void> MediaProcessingService::runTask(QString id, MediaPreset preset,
                                                  ResourceRef resource, PlanRequest request,
                                                  std::shared_ptr<Input> input) {
  QPointer<MediaProcessingService> self(this);
  // Called after each await that is followed by use of a member; a destroyed service ends the run
  // as cancelled.
  auto gone = [&self] {
    if (!self) throw MediaException(MediaErrorCode::cancelled);
  };
  QCoro::Task<void> preparing = update(id, {{"state", "preparing"}});
  co_await std::move(preparing);
  gone();
  QCoro::Task<Input> opening = openResource(sources_, resource);
  *input = co_await std::move(opening);
  gone();
  // Opening and probing can take a while, so a cancel request made meanwhile is honoured before
  // the next step starts.
  if (cancelled_.contains(id)) throw MediaException(MediaErrorCode::cancelled);
  QCoro::Task<MediaCapabilities> asking = processor().capabilities();
  const MediaCapabilities capabilities = co_await std::move(asking);
  gone();
  QCoro::Task<MediaProbe> probing = processor().probe(input->path);
  const MediaProbe probe = co_await std::move(probing);
  gone();
  if (cancelled_.contains(id)) throw MediaException(MediaErrorCode::cancelled);
  const MediaPlan plan = MediaPlanner::plan(preset, probe, capabilities, request);
  // The planner's reasons are kept with the task even if it succeeds, joined by commas into one
  // column.
  if (!plan.reasons.isEmpty()) {
    QCoro::Task<void> noting = update(id, {{"reason", plan.reasons.join(',').toStdString()}});
    co_await std::move(noting);
    gone();
  }
  QCoro::Task<QString> finding = directory(QStringLiteral("artifacts"));
  const QString artifacts = co_await std::move(finding);
  gone();
  if (!QDir().mkpath(artifacts)) throw MediaException(MediaErrorCode::nativeFailure);
  // Named after the task id, so that tasks do not share an output file.
  const QString output =
      artifacts + QStringLiteral("/") + id + QStringLiteral(".") + plan.extension;
  // Must be stored before the job starts: recover() uses this column to match a file left in the
  // folder to its task.
  QCoro::Task<void> naming = update(id, {{"output", output.toStdString()}});
  co_await std::move(naming);
  gone();
  std::shared_ptr<MediaJob> job = processor().submit(plan, input->path, output);
  running_.insert(id, job);
  // Passing this as the context object lets Qt drop the connection when the service is destroyed,
  // so the lambda does not run on a dead service.
  connect(job.get(), &MediaJob::progress, this, [this, id](const MediaJobProgress& p) {
    const qint64 now = mediaTaskNowMs();
    // Final and cancelling states skip the gap. Otherwise, after a write at 5000, a report at 5400
    // is dropped and one at 6000 is written, since 1000 is not below the gap.
    const bool always = isFinalMediaJobState(p.state) || p.state == MediaJobState::cancelling;
    if (!always && now - lastProgressWrite_.value(id, 0) < kProgressWriteGapMs) return;
    lastProgressWrite_.insert(id, now);
    detach(writeProgress(id, p, now), QStringLiteral("media task progress"));
  });
  // Catches a cancel request that arrived during the awaits since the last check, when there was
  // no job yet to cancel.
  if (cancelled_.contains(id)) job->cancel();
  QCoro::Task<MediaJobResult> waiting = job->result();
  const MediaJobResult result = co_await std::move(waiting);
  gone();
  // Stops further progress reports from starting writes once the outcome is about to be recorded.
  disconnect(job.get(), nullptr, this, nullptr);
  if (result.state != MediaJobState::succeeded) {
    const QString error =
        result.error ? mediaErrorName(*result.error) : QStringLiteral("nativeFailure");
    QCoro::Task<void> ending = update(id, {{"state", mediaJobStateName(result.state).toStdString()},
                                           {"error", error.toStdString()}});
    co_await std::move(ending);
    co_return;
  }
  // The succeeded state is left to publish(), which sets it together with the artifact.
  QCoro::Task<void> publishing = publish(id, preset, output, result.bytes.value_or(0));
  co_await std::move(publishing);
}

// Converts microseconds to milliseconds and stores an unknown total as null. A failed write is
// swallowed, so progress cannot fail the task.
QCoro::Task<void> MediaProcessingService::writeProgress(QString id, MediaJobProgress p, qint64 at) {
  std::vector<std::pair<std::string, Json>> columns{
      {"processed_ms", static_cast<int64_t>(p.processed.count() / 1000)},
      {"total_ms", p.total ? Json(static_cast<int64_t>(p.total->count() / 1000)) : Json(nullptr)}};
  // Final states are left to runTask() and publish(); written here, 'succeeded' could show before
  // the artifact exists.
  if (!isFinalMediaJobState(p.state))
    columns.emplace_back("state", mediaJobStateName(p.state).toStdString());
  QCoro::Task<void> writing = update(id, columns, at);
  try {
    co_await std::move(writing);
  } catch (const std::exception&) {
    // a progress row that could not be written is left for the next one
  }
}

// Serves both a finished job and recover(), which passes a file found on disk with its actual
// size.
QCoro::Task<void> MediaProcessingService::publish(QString id, MediaPreset preset, QString output,
                                                  qint64 bytes) {
  QPointer<MediaProcessingService> self(this);
  const QString artifactId = newId(QStringLiteral("artifact"));
  const QString extension = output.mid(output.lastIndexOf(QLatin1Char('.')) + 1);
  const std::optional<QString> resourceName =
      library_.queryText("SELECT resource_name FROM processing_tasks WHERE id=?", id);
  // Builds the display name, not the path on disk: resource "Film", preset image.preview and an
  // output ending in .jpg give "Film.image.preview.jpg", provided safeName() leaves "Film" as it
  // is.
  const QString name = safeName(resourceName.value_or(QStringLiteral("media"))) +
                       QStringLiteral(".") + preset.presetId + QStringLiteral(".") + extension;
  const qint64 now = mediaTaskNowMs();
  // Both statements go into one write, so the artifact row and the task's reference to it are
  // handed over together.
  std::vector<LibraryStatement> statements(2);
  statements[0].sql =
      "INSERT INTO media_artifacts(id,task_id,kind,path,name,bytes,created) VALUES (?,?,?,?,?,?,?)";
  statements[0].arguments =
      Json::array({artifactId.toStdString(), id.toStdString(), artifactKind(preset).toStdString(),
                   output.toStdString(), name.toStdString(), bytes, now});
  // Progress jumps to the full length, since the last throttled report may lag: 59000 of 60000
  // becomes 60000. With no total, the processed value stays.
  statements[1].sql =
      "UPDATE processing_tasks SET state='succeeded',artifact_id=?,"
      "processed_ms=COALESCE(total_ms,processed_ms),updated=? WHERE id=?";
  statements[1].arguments = Json::array({artifactId.toStdString(), now, id.toStdString()});
  auto write = [statements](LibraryWriteScope& scope) {
    LibraryStatements::all(scope, statements);
  };
  QCoro::Task<void> writing = writer_->write(std::move(write), false);
  co_await std::move(writing);
  // The static save is already done here; only the notification depends on the service still being
  // alive and open.
  if (self && !self->closed_) emit self->changed(id);
}

QCoro::Task<MediaProbe> MediaProcessingService::probe(ResourceRef resource) {
  QCoro::Task<Input> opening = openResource(sources_, resource);
  const Input input = co_await std::move(opening);
  QCoro::Task<MediaProbe> probing = processor().probe(input.path);
  std::optional<MediaProbe> probed;
  std::exception_ptr failure;
  try {
    probed = co_await std::move(probing);
  } catch (...) {
    // Kept and rethrown after the release, so that a failed probe does not leave the stream open.
    failure = std::current_exception();
  }
  QCoro::Task<void> releasing = releaseInput(input.stream);
  co_await std::move(releasing);
  if (failure) std::rethrow_exception(failure);
  co_return *probed;
}

QCoro::Task<MediaCapabilities> MediaProcessingService::capabilities() {
  QCoro::Task<MediaCapabilities> asking = processor().capabilities();
  const MediaCapabilities found = co_await std::move(asking);
  co_return found;
}

// Works without a task or an artifact row: the cover is made in a temporary folder and returned as
// bytes. A null processor means the shared one.
QCoro::Task<QByteArray> MediaProcessingService::videoCover(SourceManager* sources,
                                                           ResourceRef video,
                                                           MediaProcessor* processor) {
  // The manager may be destroyed while the gate is awaited. The pointer then reads as null, and
  // openResource() refuses everything but local files.
  QPointer<SourceManager> manager(sources);
  MediaProcessor& shared = processor ? *processor : sharedProcessor();
  if (!sources || !sources->switches().enabled(QStringLiteral("media.ffmpeg")) ||
      !shared.available())
    throw MediaException(MediaErrorCode::unavailable);
  // Holds covers back until a recovery in progress has left the gate.
  QCoro::Task<void> gate = MediaRecoveryGate::instance().waitOpen();
  co_await std::move(gate);
  QCoro::Task<Input> opening = openResource(manager.data(), video);
  const Input input = co_await std::move(opening);
  QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/cdl_cover_XXXXXX"));
  // The folder is removed by hand below, so that a failed removal can be reported; the destructor
  // would give no error.
  temporary.setAutoRemove(false);
  const QString folder = temporary.isValid() ? temporary.path() : QString();
  QByteArray bytes;
  std::exception_ptr failure;
  if (folder.isEmpty()) {
    // Stored and not thrown, because the input is already open and must be released first.
    failure = std::make_exception_ptr(MediaException(MediaErrorCode::nativeFailure));
  } else {
    QCoro::Task<QByteArray> making = makeVideoCover(&shared, input.path, folder);
    try {
      bytes = co_await std::move(making);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::exception_ptr cleanup;
  if (!folder.isEmpty()) {
    try {
      deleteMediaTree(folder);
    } catch (...) {
      cleanup = std::current_exception();
    }
  }
  QCoro::Task<void> releasing = releaseInput(input.stream);
  co_await std::move(releasing);
  // The error from making the cover wins over one from the cleanup. A cleanup error alone still
  // throws, even though the bytes were read.
  if (failure) std::rethrow_exception(failure);
  if (cleanup) std::rethrow_exception(cleanup);
  co_return bytes;
}

}  // namespace cdl
