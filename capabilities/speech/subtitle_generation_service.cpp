/*
 * Runs subtitle generation: it starts or reuses runs, reports and cancels tasks, probes audio
 * tracks and updates the task rows in the library. start registers a SubtitleRun and launches its
 * pipeline, and the run publishes states until the first inactive one, which is final. Reports
 * merge a run's live state with its database row, since the row can lag behind or not exist yet.
 * Coroutines that touch their object after a wait hold a weak pointer and test it first. dispose
 * cancels the runs and silences further change signals.
 */
#include "capabilities/speech/subtitle_generation_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "capabilities/capability_switches.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/subtitle_pipeline.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "data/library/library_writer.h"
#include "data/storage/app_directories.h"
#include "packages/media_binding/media_errors.h"

namespace cdl {

QString subtitleCallerName(SubtitleCaller caller) {
  return caller == SubtitleCaller::ai ? QStringLiteral("ai") : QStringLiteral("debug");
}

QString subtitleRunStatusName(SubtitleRunStatus status) {
  switch (status) {
    case SubtitleRunStatus::running:
      return QStringLiteral("running");
    case SubtitleRunStatus::cancelling:
      return QStringLiteral("cancelling");
    case SubtitleRunStatus::succeeded:
      return QStringLiteral("succeeded");
    case SubtitleRunStatus::failed:
      return QStringLiteral("failed");
    case SubtitleRunStatus::cancelled:
      return QStringLiteral("cancelled");
  }
  // Reached only for a value outside the enumerators.
  return QStringLiteral("failed");
}

QString asrStageName(AsrStage stage) {
  switch (stage) {
    case AsrStage::queued:
      return QStringLiteral("queued");
    case AsrStage::preparing:
      return QStringLiteral("preparing");
    case AsrStage::extracting:
      return QStringLiteral("extracting");
    case AsrStage::uploading:
      return QStringLiteral("uploading");
    case AsrStage::transcribing:
      return QStringLiteral("transcribing");
    case AsrStage::formatting:
      return QStringLiteral("formatting");
  }
  return QStringLiteral("preparing");
}

// Members are initialised in declaration order, so code_ must be declared before text_, which
// reads it. The parameter cannot be used there because it has already been moved from.
SubtitleException::SubtitleException(QString code, bool retryable)
    : code_(std::move(code)),
      retryable_(retryable),
      text_("SubtitleException(" + code_.toStdString() + ")") {}

// The first track marked primary wins, then the first track of all; without tracks there is no
// choice.
std::optional<AudioTrackChoice> ResourceAudioInfo::defaultTrack() const {
  for (const AudioTrackChoice& track : tracks)
    if (track.primary) return track;
  if (!tracks.empty()) return tracks.front();
  return std::nullopt;
}

SubtitleRun::SubtitleRun(QString taskId, QObject* parent)
    : QObject(parent), taskId_(std::move(taskId)) {
  state_.taskId = taskId_;
}

// Returns at once if the run has already finished. The run may be destroyed during the wait, so
// self is tested before each access, and a run that is gone yields a default state.
QCoro::Task<SubtitleRunState> SubtitleRun::done() {
  QPointer<SubtitleRun> self(this);
  while (self && !self->finished_) {
    QCoro::Task<bool> ending = waitForSignal(this, &SubtitleRun::ended);
    co_await std::move(ending);
  }
  SubtitleRunState last;
  if (self) last = self->state_;
  co_return last;
}

void SubtitleRun::cancel() {
  // A second cancel does nothing, so the cancelling state is published once.
  if (!state_.active() || token_->isCancelled()) return;
  SubtitleRunState next = state_;
  next.status = SubtitleRunStatus::cancelling;
  // Published before the token is cancelled, so listeners see "cancelling" ahead of whatever the
  // token sets off. The other way round, a final state could come first and this one would be
  // dropped.
  publish(next);
  token_->cancel();
}

void SubtitleRun::publish(SubtitleRunState state) {
  // The first inactive state closes the run; a late result cannot replace it.
  if (finished_) return;
  // The run's own id overrides whatever the given state carries.
  state.taskId = taskId_;
  state_ = std::move(state);
  emit stateChanged(state_);
  if (!state_.active()) {
    // Set before the signal, so that done() and slots of ended already find the run finished.
    finished_ = true;
    emit ended(state_);
  }
}

SubtitleGenerationService::SubtitleGenerationService(
    AsrBackendRegistry* registry, sql::Database library, MediaProcessingService* media,
    RootProvider root, CapabilitySwitches* switches, LibraryWriter* writer, QObject* parent)
    : QObject(parent),
      registry_(registry),
      library_(std::move(library)),
      media_(media),
      root_(std::move(root)),
      switches_(switches),
      writer_(writer) {
  // Makes the address of a member reachable for the whole process, so dispose must withdraw it
  // before the member is destroyed. The destructor body does that, as it runs before the members
  // go.
  setProcessSubtitleChanges(&changes_);
}

SubtitleGenerationService::~SubtitleGenerationService() { dispose(); }

MediaProcessingService* SubtitleGenerationService::mediaProcessing() const { return media_.data(); }

QCoro::Task<std::optional<QString>> SubtitleGenerationService::defaultRoot() {
  QCoro::Task<QString> asking = appSupportDirectory();
  QString support;
  try {
    support = co_await std::move(asking);
  } catch (const std::exception&) {
    // A failed lookup is treated like an empty path and gives no root.
    support.clear();
  }
  if (support.isEmpty()) co_return std::nullopt;
  std::optional<QString> root = support + QStringLiteral("/subtitles");
  co_return root;
}

QString SubtitleGenerationService::note(const Transcript& transcript) {
  QString text = QStringLiteral("Cinderlux ") + transcript.backend + QStringLiteral("/") +
                 transcript.modelId + QStringLiteral(" ");
  // The suffix is "full" for the whole media, or a range such as "partial 1000-5000 ms".
  if (transcript.wholeMedia) return text + QStringLiteral("full");
  return text +
         QStringLiteral("partial %1-%2 ms").arg(transcript.rangeStartMs).arg(transcript.rangeEndMs);
}

// Two requests with equal keys can share a run. Absent values are written as "null" to keep each
// part in its place, as in "a|42|null|1000-5000|platform|null". The default backend is resolved
// here, so naming it and leaving it out give the same key. Whole-media requests ignore the range,
// and audio-only requests ignore backend and language.
QString SubtitleGenerationService::requestKey(const SubtitleRequest& request) const {
  QStringList parts{request.resource.instance, request.resource.id,
                    request.audioTrackRef.value_or(QStringLiteral("null"))};
  parts << (request.wholeMedia ? QStringLiteral("whole")
                               : QStringLiteral("%1-%2")
                                     .arg(request.startMs)
                                     .arg(request.endMs ? QString::number(*request.endMs)
                                                        : QStringLiteral("null")));
  if (request.transcribe) {
    parts << (request.backendId ? *request.backendId
                                : (registry_ ? registry_->defaultBackendId() : QString()));
    parts << request.language.value_or(QStringLiteral("null"));
  } else {
    parts << QStringLiteral("audio");
  }
  return parts.join(QLatin1Char('|'));
}

std::shared_ptr<SubtitleRun> SubtitleGenerationService::start(const SubtitleRequest& request) {
  if (request.startMs < 0) throw SubtitleException(QStringLiteral("invalid_range"));
  // A partial request needs an end after its start; 1000 to 1000 is refused.
  if (!request.wholeMedia && (!request.endMs || request.startMs >= *request.endMs))
    throw SubtitleException(QStringLiteral("invalid_range"));
  std::optional<AsrBackendConfig> config;
  if (request.transcribe) {
    const QString id =
        request.backendId.value_or(registry_ ? registry_->defaultBackendId() : QString());
    if (registry_) config = registry_->get(id);
    if (!config) throw SubtitleException(QStringLiteral("backend_not_configured"));
    // The one switch covers whichever backend was chosen, and a missing backend is reported before
    // a disabled one.
    if (switches_ && !switches_->enabled(QStringLiteral("asr.whisper")))
      throw SubtitleException(QStringLiteral("backend_disabled"));
  }
  const QString key = requestKey(request);
  for (auto it = runs_.cbegin(); it != runs_.cend(); ++it) {
    // A finished run may still be registered, so being active is checked as well as the key.
    if (requestKeys_.value(it.key()) == key && it.value()->state().active()) return it.value();
  }
  // Comes after the search, so a closed service still hands back a matching active run but creates
  // none.
  if (closed_) throw SubtitleException(QStringLiteral("cancelled"));
  const QString id = MediaProcessingService::newId(QStringLiteral("subtitle"));
  // Key and run are registered before the pipeline is started, so an identical request arriving
  // meanwhile finds this run instead of beginning a second one.
  requestKeys_.insert(id, key);
  auto run = std::make_shared<SubtitleRun>(id);
  runs_.insert(id, run);
  // Carries the resolved config and key, so the pipeline works with what was validated here even
  // if the default backend changes later.
  auto context = std::make_shared<SubtitleRunContext>();
  context->run = run;
  context->request = request;
  context->config = config;
  context->requestKey = key;
  detach(pipeline(context), QStringLiteral("subtitle run"));
  return run;
}

// Nothing is returned without a row, even when a run is registered; cancel handles that case
// itself. The column numbers below follow the order of the SELECT list, so a new column belongs at
// its end.
std::optional<OrderedJson> SubtitleGenerationService::task(const QString& taskId) {
  auto row = library_.prepare(
      "SELECT state,stage,resource_name,range_start_ms,range_end_ms,whole,backend_kind,model_id,"
      "language,error,audio_artifact_id,transcript_path,transcript_artifact_id,"
      "subtitle_artifact_id FROM transcription_tasks WHERE id=?");
  row.bindAll(taskId);
  if (!row.step()) return std::nullopt;
  const std::shared_ptr<SubtitleRun> run = runs_.value(taskId);
  OrderedJson j = OrderedJson::object();
  j["task_id"] = taskId.toStdString();
  // Live status and stage take precedence over the stored ones, while the other stored columns are
  // read from the row.
  j["status"] = run ? subtitleRunStatusName(run->state().status).toStdString() : row.stringAt(0);
  j["stage"] = run ? asrStageName(run->state().stage).toStdString() : row.stringAt(1);
  j["resource_name"] = row.stringAt(2);
  j["range_start_ms"] = row.int64At(3);
  if (const auto end = row.optInt64At(4)) j["range_end_ms"] = *end;
  // Optional keys are left out rather than written as false or null.
  if (row.int64At(5) == 1) j["whole_media"] = true;
  auto text = [&](int column, const char* key) {
    if (const auto value = row.optTextAt(column)) j[key] = value->toStdString();
  };
  text(6, "backend");
  text(7, "model_id");
  text(8, "language");
  text(9, "error_code");
  text(10, "audio_artifact_ref");
  j["transcript_available"] = !row.isNull(11);
  text(12, "transcript_artifact_ref");
  text(13, "subtitle_artifact_ref");
  // The count comes from the transcript held by a live run; after that the key is absent.
  if (run && run->state().transcript)
    j["segment_count"] = static_cast<int64_t>(run->state().transcript->segments.size());
  // The newest binding is reported; rowid decides between two created at the same time.
  if (const auto binding = library_.queryText(
          "SELECT id FROM subtitle_bindings WHERE task_id=? ORDER BY created DESC,rowid DESC "
          "LIMIT 1",
          taskId)) {
    j["saved"] = true;
    j["binding_id"] = binding->toStdString();
  }
  return j;
}

OrderedJson SubtitleGenerationService::cancel(const QString& taskId) {
  // The local pointer keeps the run alive even if cancelling it leads to its removal from the map.
  const std::shared_ptr<SubtitleRun> run = runs_.value(taskId);
  if (run) run->cancel();
  // cancel() has published by now, so a running task is already reported as cancelling. A task
  // with only a row is returned unchanged.
  if (std::optional<OrderedJson> j = task(taskId)) return *j;
  if (!run) throw SubtitleException(QStringLiteral("not_found"));
  // The row is still being inserted.
  OrderedJson j = OrderedJson::object();
  j["task_id"] = taskId.toStdString();
  j["status"] = subtitleRunStatusName(run->state().status).toStdString();
  j["stage"] = asrStageName(run->state().stage).toStdString();
  return j;
}

QString subtitleSha256(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString subtitleMediaCode(const MediaException& e) {
  switch (e.code()) {
    case MediaErrorCode::inputUnavailable:
      return QStringLiteral("resource_unavailable");
    case MediaErrorCode::noSpace:
      return QStringLiteral("no_space");
    case MediaErrorCode::cancelled:
      return QStringLiteral("cancelled");
    case MediaErrorCode::accessDenied:
      // A specific reason, when there is one, is passed on in place of the general code.
      return e.reason().value_or(QStringLiteral("access_denied"));
    case MediaErrorCode::unavailable:
      return QStringLiteral("ffmpeg_unavailable");
    default:
      return e.reason().value_or(e.codeName());
  }
}

// The fingerprint covers container, duration, bit rate and the index, type and codec of each
// stream, not the media's content. Files that agree in all of these get the same one.
ResourceAudioInfo subtitleAudioInfo(const MediaProbe& probe) {
  QStringList parts{probe.container, QString::number(probe.durationUs),
                    QString::number(probe.bitRate)};
  for (const MediaStreamInfo& stream : probe.streams)
    parts << QStringLiteral("%1/%2/%3").arg(stream.index).arg(stream.type, stream.codec);
  ResourceAudioInfo info;
  info.fingerprint = subtitleSha256(parts.join(QLatin1Char('|')));
  // An unknown duration stays unset. Division rounds down, so 1999 microseconds become 1 ms.
  if (probe.durationUs >= 1) info.durationMs = probe.durationUs / 1000;
  const std::optional<MediaStreamInfo> primary = probe.primaryAudio();
  for (const MediaStreamInfo& stream : probe.audio()) {
    AudioTrackChoice track;
    const QString language = stream.language.isEmpty() ? QStringLiteral("null") : stream.language;
    const QString digest =
        subtitleSha256(QStringList{stream.codec, language, QString::number(stream.channels),
                                   QString::number(stream.sampleRate)}
                           .join(QLatin1Char('|')));
    // Index plus the first 8 hex digits of a digest over codec, language, channels and sample
    // rate. If another kind of track takes the same index, the reference changes; a new title does
    // not change it.
    track.trackRef = QStringLiteral("track:%1:%2").arg(stream.index).arg(digest.left(8));
    track.trackIndex = stream.index;
    track.codec = stream.codec;
    if (!stream.language.isEmpty()) track.language = stream.language;
    if (!stream.title.isEmpty()) track.title = stream.title;
    track.channels = stream.channels;
    track.primary = primary && primary->index == stream.index;
    track.decodable = stream.decodable;
    info.tracks.push_back(track);
  }
  return info;
}

QCoro::Task<ResourceAudioInfo> SubtitleGenerationService::inspect(ResourceRef resource) {
  if (!media_) throw SubtitleException(QStringLiteral("ffmpeg_unavailable"));
  QCoro::Task<MediaProbe> probing = media_->probe(resource);
  std::optional<MediaProbe> probe;
  std::optional<SubtitleException> failure;
  try {
    probe = co_await std::move(probing);
  } catch (const MediaException& e) {
    // The media error is translated here and thrown after the handler, so callers meet a
    // SubtitleException with the matching code and retry flag.
    failure.emplace(subtitleMediaCode(e), mediaErrorRetryable(e.code()));
  }
  if (failure) throw *failure;
  ResourceAudioInfo info = subtitleAudioInfo(*probe);
  co_return info;
}

std::optional<Transcript> SubtitleGenerationService::transcript(const QString& taskId) {
  const std::optional<QString> path =
      library_.queryText("SELECT transcript_path FROM transcription_tasks WHERE id=?", taskId);
  // No row, no path and a file that cannot be opened all mean that there is no transcript.
  if (!path || path->isEmpty()) return std::nullopt;
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return Transcript::fromJson(parseJson(file.readAll()));
}

QCoro::Task<QString> SubtitleGenerationService::directory(QString name) {
  std::optional<QString> root;
  if (root_) {
    QCoro::Task<std::optional<QString>> asking = root_();
    root = co_await std::move(asking);
  }
  if (!root || root->isEmpty()) throw SubtitleException(QStringLiteral("storage_unavailable"));
  const QString path = *root + QStringLiteral("/") + name;
  // mkpath creates missing parents too and succeeds if the directory already exists.
  if (!QDir().mkpath(path)) throw SubtitleException(QStringLiteral("storage_unavailable"));
  co_return path;
}

QCoro::Task<void> SubtitleGenerationService::write(std::vector<LibraryStatement> statements) {
  // Captures a copy, so the statements can still be counted below after the lambda has been moved
  // away.
  auto writing = [statements](LibraryWriteScope& scope) {
    LibraryStatements::all(scope, statements);
  };
  QCoro::Task<void> sent = writer_->write(std::move(writing), statements.size() > 1);
  co_await std::move(sent);
}

void SubtitleGenerationService::announce(const QString& taskId) {
  if (!closed_) emit changes_.changed(taskId);
}

QCoro::Task<void> SubtitleGenerationService::update(
    QString taskId, std::vector<std::pair<std::string, Json>> columns) {
  // The service may be destroyed while the write is pending; the change is announced only if it is
  // still there.
  QPointer<SubtitleGenerationService> self(this);
  std::vector<LibraryStatement> statements(1);
  statements[0].sql = "UPDATE transcription_tasks SET ";
  for (const auto& [column, value] : columns) {
    // Names go into the SQL text as they are, so callers must pass real column names; values are
    // bound. One column "state" gives "SET state=?,updated=? WHERE id=?", with the arguments
    // pushed in that same order. The fixed "updated" also takes up the trailing comma.
    statements[0].sql += column + "=?,";
    statements[0].arguments.push_back(value);
  }
  statements[0].sql += "updated=? WHERE id=?";
  statements[0].arguments.push_back(QDateTime::currentMSecsSinceEpoch());
  statements[0].arguments.push_back(taskId.toStdString());
  QCoro::Task<void> writing = write(std::move(statements));
  co_await std::move(writing);
  if (self) self->announce(taskId);
}

QCoro::Task<void> subtitleQuietUpdate(QPointer<SubtitleGenerationService> service,
                                      QCoro::Task<void> update) {
  try {
    co_await std::move(update);
  } catch (const std::exception&) {
    // a queued update's failure is ignored by contract
  }
  (void)service;
}

// Returns without waiting. QCoro tasks start on the call, so update() has already reached the
// writer by the time this returns, and successive calls reach it in their own order. A failed
// write is dropped and announces nothing.
void SubtitleGenerationService::queueUpdate(const QString& taskId,
                                            std::vector<std::pair<std::string, Json>> columns) {
  detach(subtitleQuietUpdate(this, update(taskId, std::move(columns))),
         QStringLiteral("subtitle task update"));
}

std::unique_ptr<SpeechRecognitionModelCapability> SubtitleGenerationService::makeBackend(
    const QString& id) {
  // A set factory replaces the registry entirely.
  if (backendFactory_) return backendFactory_(id);
  if (!registry_) throw AsrBackendException(QStringLiteral("backend_not_configured"), false);
  return registry_->backend(id);
}

QCoro::Task<void> SubtitleGenerationService::wait(std::chrono::milliseconds delay) {
  if (wait_) {
    QCoro::Task<void> waiting = wait_(delay);
    co_await std::move(waiting);
    co_return;
  }
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(delay);
  // The timer is already running, but it cannot fire before control returns to the event loop, so
  // its signal is not missed. It lives in the coroutine frame until then.
  QCoro::Task<bool> waiting = waitForSignal(&timer, &QTimer::timeout);
  co_await std::move(waiting);
}

QCoro::Task<void> SubtitleGenerationService::waitRecovered() {
  QPointer<SubtitleGenerationService> self(this);
  // Checked again after each signal, because the count may still be above zero; self is tested
  // first in case the service went away during the wait.
  while (self && self->recovering_ > 0) {
    QCoro::Task<bool> waiting = waitForSignal(this, &SubtitleGenerationService::recoveryFinished);
    co_await std::move(waiting);
  }
}

void SubtitleGenerationService::dispose() {
  // Works on a copy of the map's values, because cancelling emits signals whose receivers may
  // change runs_.
  const auto runs = runs_.values();
  for (const auto& run : runs) run->cancel();
  // Withdrawn only if it is still this service's object, so a newer service that has registered
  // its own keeps it. closed_ makes a repeated call, such as the destructor's, skip this.
  if (!closed_ && processSubtitleChanges() == &changes_) setProcessSubtitleChanges(nullptr);
  closed_ = true;
}

}  // namespace cdl
