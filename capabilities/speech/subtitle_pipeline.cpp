/*
 * Carries one subtitle task from its database row to an end state: it resolves track and range,
 * extracts speech audio, hashes it, takes a cached transcript or asks a backend, then stores and
 * publishes the result. pipeline() wraps runPipeline() and turns its exceptions into an error code
 * and a failed or cancelled finish; a successful run finishes itself. The shared Context carries
 * the request, the run state and the stage timings between the steps. The service may be destroyed
 * while a coroutine is suspended, so member access after an await depends on a QPointer check
 * first.
 */
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/subtitle_pipeline.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/async/signal_wait.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/library/library_writer.h"
#include "data/net/openssl_library.h"

namespace cdl {
namespace {

// Used both when the extraction is submitted and in the stored transcript parameters, so the
// transcript names the revision that was asked for.
constexpr int kPipelineAudioPresetRevision = 1;

Json pipelineText(const std::optional<QString>& text) {
  return text ? Json(text->toStdString()) : Json(nullptr);
}

// Gives an absent value a fixed word, so the parts of the cache key keep their positions and an
// absent value differs from an empty one.
QString pipelineNull(const std::optional<QString>& text) {
  return text.value_or(QStringLiteral("null"));
}

// These statuses end the wait loop in extractSpeech(); with any other status the loop keeps
// waiting as long as the media task exists.
bool pipelineFinalMediaStatus(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" ||
         status == "interrupted";
}

// Streams the file through SHA-256 on a worker.
QCoro::Task<QString> pipelineFileSha256(QString path) {
  // The lambda runs on a pool thread, so it owns a copy of the path and reports every failure as
  // nullopt. The coroutine turns that into audio_unavailable after the await.
  auto hashing = [path]() -> std::optional<QString> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const auto freeHash = [](EVP_MD_CTX* context) { EVP_MD_CTX_free(context); };
    std::unique_ptr<EVP_MD_CTX, decltype(freeHash)> hash(EVP_MD_CTX_new(), freeHash);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // Blocks of 1 << 20 = 1,048,576 bytes keep memory use flat for long recordings. The buffer can
    // start uninitialised because only the n bytes just read are hashed.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
      const qint64 n = file.read(block.data(), block.size());
      // A negative count is a read error and gives no digest, while zero is the end of the file.
      // Mixing them up would yield a hash of half a file.
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      if (EVP_DigestUpdate(hash.get(), block.constData(), size_t(n)) != 1) return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1) return std::nullopt;
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
  };
  QCoro::Task<std::optional<QString>> running = runOnPool(std::move(hashing));
  const std::optional<QString> digest = co_await std::move(running);
  if (!digest) throw SubtitleException(QStringLiteral("audio_unavailable"));
  const QString value = *digest;
  co_return value;
}

// Runs detached from a cancel callback, so it takes its arguments by value and does nothing if the
// service has already gone.
QCoro::Task<void> pipelineQuietCancel(QPointer<MediaProcessingService> media, QString task) {
  if (!media) co_return;
  QCoro::Task<OrderedJson> cancelling = media->cancel(task);
  try {
    co_await std::move(cancelling);
  } catch (const std::exception&) {
    // a failed cancellation of the media task is ignored by contract
  }
}

}  // namespace

void SubtitleGenerationService::publish(const Context& context,
                                        const std::function<void(SubtitleRunState&)>& change) {
  // The change is applied to a copy that then replaces the state in one step, so several fields
  // altered together appear together. It runs before this call returns, which lets callers capture
  // locals by reference.
  SubtitleRunState next = context->run->state();
  change(next);
  context->run->publish(std::move(next));
}

// Serves both stage changes and progress within a stage. Time is added up per stage name, so a
// stage that runs for 400 ms and later for another 250 ms is recorded with 650 ms.
void SubtitleGenerationService::enter(const Context& context, AsrStage stage,
                                      std::optional<int64_t> processed,
                                      std::optional<int64_t> total) {
  // Progress in the same stage skips this block and so causes no database write. An invalid clock
  // means nothing is timed yet, which lets the first call through even if the stage equals the
  // initial value.
  if (stage != context->stage || !context->stageClock.isValid()) {
    if (context->stageClock.isValid())
      context->stageMs[asrStageName(context->stage)] += context->stageClock.elapsed();
    context->stage = stage;
    context->stageClock.restart();
    // The saved map holds the time of stages already left; the stage that starts here is added
    // when it ends.
    Json map = Json::object();
    for (auto it = context->stageMs.cbegin(); it != context->stageMs.cend(); ++it)
      map[it.key().toStdString()] = it.value();
    queueUpdate(context->run->taskId(),
                {{"stage", asrStageName(stage).toStdString()}, {"stage_ms", map.dump()}});
  }
  const QMap<QString, int64_t> stageMs = context->stageMs;
  publish(context, [&](SubtitleRunState& s) {
    s.stage = stage;
    // A call without counts clears the old ones, as a new stage must not show the numbers of the
    // last. If just one count is given, the other keeps its earlier value.
    if (!processed && !total) {
      s.processed.reset();
      s.total.reset();
    } else {
      if (processed) s.processed = processed;
      if (total) s.total = total;
    }
    s.stageMs = stageMs;
  });
}

void SubtitleGenerationService::finish(const Context& context, SubtitleRunStatus status) {
  // The first call decides the end status and later ones do nothing. The flag also stops the
  // progress callbacks, which would otherwise restart the stage clock.
  if (context->finished) return;
  context->finished = true;
  if (context->stageClock.isValid())
    context->stageMs[asrStageName(context->stage)] += context->stageClock.elapsed();
  context->stageClock.invalidate();
  int64_t sum = 0;
  Json map = Json::object();
  for (auto it = context->stageMs.cbegin(); it != context->stageMs.cend(); ++it) {
    map[it.key().toStdString()] = it.value();
    sum += it.value();
  }
  // Analytics uses "success" where the database row and the run state use the status's own name.
  const QString analyticsStatus = status == SubtitleRunStatus::succeeded
                                      ? QStringLiteral("success")
                                      : subtitleRunStatusName(status);
  OrderedJson properties{{"duration_ms", sum}, {"status", analyticsStatus.toStdString()}};
  detach(AnalyticsService::instance().capture(QStringLiteral("subtitle_generation_completed"),
                                              properties),
         QStringLiteral("subtitle analytics"));
  queueUpdate(context->run->taskId(),
              {{"state", subtitleRunStatusName(status).toStdString()}, {"stage_ms", map.dump()}});
  // The run leaves the map before the end state is published, so code reacting to that state no
  // longer finds the task registered as running.
  runs_.remove(context->run->taskId());
  const QMap<QString, int64_t> stageMs = context->stageMs;
  publish(context, [&](SubtitleRunState& s) {
    s.status = status;
    s.stageMs = stageMs;
  });
}

QCoro::Task<void> SubtitleGenerationService::pipeline(Context context) {
  // Cleared when the service is destroyed, which makes it the way to tell after an await whether
  // `this` may still be used.
  QPointer<SubtitleGenerationService> self(this);
  QCoro::Task<void> working = runPipeline(context);
  std::optional<QString> code;
  try {
    co_await std::move(working);
  } catch (const SubtitleException& e) {
    code = e.code();
  } catch (const AsrBackendException& e) {
    code = e.code();
  } catch (const MediaException& e) {
    code = subtitleMediaCode(e);
  } catch (const std::exception& e) {
    CDL_WARN("subtitles") << "Subtitle run" << context->run->taskId() << "failed:" << e.what();
    code = QStringLiteral("internal_error");
  }
  // No code means that runPipeline() returned normally and has already called finish(). With the
  // service gone, nothing more can be recorded.
  if (!self || !code) co_return;
  SubtitleRunStatus status = SubtitleRunStatus::failed;
  // Cancellation wins over whatever error it caused: if a cancelled run surfaces as
  // extract_failed, it is still recorded as cancelled.
  if (*code == QLatin1String("cancelled") || context->run->token()->isCancelled()) {
    code = QStringLiteral("cancelled");
    status = SubtitleRunStatus::cancelled;
  }
  const QString taskId = context->run->taskId();
  const QString error = *code;
  QCoro::Task<void> recording = update(taskId, {{"error", error.toStdString()}});
  try {
    co_await std::move(recording);
  } catch (const std::exception&) {
    // the row keeps its state; the run still ends
  }
  if (!self) co_return;
  // The error goes into the state before finish() sets the end status, so whoever sees "failed"
  // can already read the reason.
  publish(context, [&](SubtitleRunState& s) { s.error = error; });
  finish(context, status);
  // The job id is read from the row, where the remoteJobId callback queues it, because the
  // exception carries none. Without a backend config there is nothing to address the clean-up to.
  const std::optional<QString> job =
      library_.queryText("SELECT remote_job_id FROM transcription_tasks WHERE id=?", taskId);
  if (job && context->config)
    detach(cleanupRemote(taskId, context->config->id, *job), QStringLiteral("remote clean-up"));
}

QCoro::Task<void> SubtitleGenerationService::runPipeline(Context context) {
  QPointer<SubtitleGenerationService> self(this);
  // Thrown when the service has been destroyed during an await. pipeline() then finds its own
  // pointer cleared and returns without touching the row.
  const auto gone = [] { return SubtitleException(QStringLiteral("cancelled")); };
  const std::shared_ptr<SubtitleRun> run = context->run;
  const std::shared_ptr<AsrCancelToken> token = run->token();
  // A reference into the context, which this coroutine holds through its own parameter, so it
  // stays valid across the awaits.
  const SubtitleRequest& request = context->request;
  const QString taskId = run->taskId();
  const auto cancelledCheck = [&] {
    if (token->isCancelled()) throw SubtitleException(QStringLiteral("cancelled"));
  };

  // Recovery interrupts running rows and deletes files no row names yet: the row waits for it.
  QCoro::Task<void> recovered = waitRecovered();
  co_await std::move(recovered);
  if (!self) throw gone();
  {
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    const std::optional<AsrBackendConfig>& config = context->config;
    std::optional<QString> language = request.language;
    // The language of the request comes first, then the backend's configured one; if neither is
    // set, the column is null.
    if (!language && config) language = config->language;
    std::vector<LibraryStatement> insert(1);
    insert[0].sql =
        "INSERT INTO transcription_tasks(id,caller,transcribe,resource_source,resource_item,"
        "resource_name,track_ref,range_start_ms,range_end_ms,whole,backend_id,backend_kind,"
        "model_id,language,state,stage,request_key,created,updated) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,'running','preparing',?,?,?)";
    // The 17 values must follow the column order; state and stage are literals in the SQL and take
    // no argument. The end is stored as null if the request has none, and the resolved range
    // replaces it later.
    insert[0].arguments = Json::array(
        {taskId.toStdString(), subtitleCallerName(request.caller).toStdString(),
         request.transcribe ? 1 : 0, request.resource.instance.toStdString(),
         request.resource.id.toStdString(), request.resourceName.toStdString(),
         pipelineText(request.audioTrackRef), request.startMs,
         request.endMs ? Json(*request.endMs) : Json(nullptr), request.wholeMedia ? 1 : 0,
         config ? Json(config->id.toStdString()) : Json(nullptr),
         config ? Json(config->kind.toStdString()) : Json(nullptr),
         config ? Json(config->modelId.toStdString()) : Json(nullptr), pipelineText(language),
         context->requestKey.toStdString(), now, now});
    QCoro::Task<void> inserting = write(std::move(insert));
    co_await std::move(inserting);
    if (!self) throw gone();
  }
  // Comes after the awaited insert, because enter() queues an update that needs the row to exist.
  enter(context, AsrStage::preparing);

  QCoro::Task<ResourceAudioInfo> inspecting = inspect(request.resource);
  const ResourceAudioInfo info = co_await std::move(inspecting);
  if (!self) throw gone();
  cancelledCheck();
  if (info.tracks.empty()) throw SubtitleException(QStringLiteral("no_audio_track"));
  // Without a requested reference the default track is taken; with one, only an exact match
  // counts. Finding nothing in either case ends as audio_track_changed.
  std::optional<AudioTrackChoice> track;
  if (!request.audioTrackRef) {
    track = info.defaultTrack();
  } else {
    for (const AudioTrackChoice& t : info.tracks)
      if (t.trackRef == *request.audioTrackRef) {
        track = t;
        break;
      }
  }
  if (!track) throw SubtitleException(QStringLiteral("audio_track_changed"));
  if (!track->decodable) throw SubtitleException(QStringLiteral("audio_not_decodable"));
  int64_t start = 0;
  int64_t end = 0;
  // Whole-media requests need a known duration to have an end. Other ranges are cut to the media:
  // 50000 to 90000 in a 60000 ms file becomes 50000 to 60000, while a start of 60000 is refused.
  // With an unknown duration the requested range is used uncut.
  if (request.wholeMedia) {
    if (!info.durationMs) throw SubtitleException(QStringLiteral("duration_unknown"));
    end = *info.durationMs;
  } else {
    start = request.startMs;
    end = request.endMs.value_or(0);
    if (info.durationMs) {
      if (start >= *info.durationMs) throw SubtitleException(QStringLiteral("range_outside_media"));
      end = std::min(end, *info.durationMs);
    }
  }
  // extractSpeech() reads the fingerprint from the context for its search for reusable audio, so
  // it must be set before that call.
  context->fingerprint = info.fingerprint;
  context->track = track;
  // Stores the resolved track and range instead of the requested ones; later tasks compare against
  // these columns when they look for audio to reuse.
  QCoro::Task<void> placing = update(taskId, {{"fingerprint", info.fingerprint.toStdString()},
                                              {"track_ref", track->trackRef.toStdString()},
                                              {"track_index", track->trackIndex},
                                              {"range_start_ms", start},
                                              {"range_end_ms", end}});
  co_await std::move(placing);
  if (!self) throw gone();

  // Only transcriptions longer than kLongestPieceMs are split; a range of exactly that length
  // takes the single-piece path below. Audio-only requests are never split.
  if (request.transcribe && end - start > kLongestPieceMs) {
    QCoro::Task<Transcript> chunking = chunked(context, info, *track, start, end);
    Transcript combined = co_await std::move(chunking);
    if (!self) throw gone();
    cancelledCheck();
    enter(context, AsrStage::formatting);
    const std::vector<SubtitleCue> cues = buildCues(combined.segments);
    QCoro::Task<QString> opening = directory(QStringLiteral("work"));
    const QString work = co_await std::move(opening);
    if (!self) throw gone();
    const QString path = work + QStringLiteral("/") + taskId + QStringLiteral(".transcript.json");
    QCoro::Task<int64_t> storing =
        subtitleStoreFile(path, QByteArray::fromStdString(combined.toJson().dump()));
    co_await std::move(storing);
    if (!self) throw gone();
    // The row names the transcript only after the file has been stored, so a failed write leaves
    // no path behind. No cache_key is set in this update.
    QCoro::Task<void> recording =
        update(taskId, {{"transcript_path", path.toStdString()},
                        {"model_id", combined.modelId.toStdString()},
                        {"model_revision", combined.modelRevision.toStdString()},
                        {"language", combined.language.toStdString()},
                        {"engine_version", combined.engineVersion.toStdString()}});
    co_await std::move(recording);
    if (!self) throw gone();
    publish(context, [&](SubtitleRunState& s) {
      s.transcript = combined;
      s.cues = cues;
      s.backend = combined.backend;
      s.modelId = combined.modelId;
      s.engineVersion = combined.engineVersion;
    });
    // Done before finish(), so an error in publishing for the assistant fails the task instead of
    // following a reported success.
    if (request.caller == SubtitleCaller::ai) {
      QCoro::Task<void> publishing = publishForAssistant(taskId, request, combined);
      co_await std::move(publishing);
      if (!self) throw gone();
    }
    finish(context, SubtitleRunStatus::succeeded);
    co_return;
  }

  enter(context, AsrStage::extracting);
  QCoro::Task<AudioResult> extracting = extractSpeech(context, *track, start, end);
  const AudioResult audio = co_await std::move(extracting);
  if (!self) throw gone();
  // Published before the cancellation check and the audio-only exit, so the extracted audio is
  // already in the state when such a request succeeds.
  publish(context, [&](SubtitleRunState& s) { s.audio = audio; });
  cancelledCheck();
  if (!request.transcribe) {
    finish(context, SubtitleRunStatus::succeeded);
    co_return;
  }

  const std::optional<QString> audioPath =
      media_ ? media_->artifactPath(audio.artifactRef) : std::nullopt;
  if (!audioPath) throw SubtitleException(QStringLiteral("audio_unavailable"));
  // Hashes the extracted audio, not the source media, so identical speech audio from different
  // resources can share a transcript.
  QCoro::Task<QString> hashing = pipelineFileSha256(*audioPath);
  const QString audioSha = co_await std::move(hashing);
  if (!self) throw gone();
  QCoro::Task<void> hashed = update(taskId, {{"audio_sha256", audioSha.toStdString()}});
  co_await std::move(hashed);
  if (!self) throw gone();

  // Transcription needs a backend config in the context; requests that only extract audio have
  // already returned above.
  const AsrBackendConfig config = *context->config;
  std::shared_ptr<SpeechRecognitionModelCapability> backend = makeBackend(config.id);
  QCoro::Task<AsrBackendStatus> asking = backend->status();
  // Asked even if a cached transcript exists, because the cache key contains the model id and
  // revision reported here. An unavailable backend therefore ends the run before the cache is
  // searched.
  const AsrBackendStatus status = co_await std::move(asking);
  if (!self) throw gone();
  cancelledCheck();
  if (!status.available)
    throw SubtitleException(status.reason.value_or(QStringLiteral("backend_unavailable")));
  const QString language = request.language.value_or(config.language);
  // Covers what can change the text or its times. The start belongs in it because stored segments
  // use media time: the same audio cut at 0 and at 60000 ms needs different timestamps. Changing
  // the parts or their order makes existing cache entries unreachable.
  const QString cacheKey = subtitleSha256(QStringList{
      audioSha, config.kind, config.id, pipelineNull(config.url), config.protocol, status.modelId,
      pipelineNull(status.modelRevision), language, QString::number(start)}
                                              .join(QLatin1Char('|')));

  std::optional<Transcript> cached;
  {
    // Only succeeded rows count, so this task's own running row cannot match. The most recently
    // updated one is used.
    const std::optional<QString> cachedPath = library_.queryText(
        "SELECT transcript_path FROM transcription_tasks WHERE cache_key=? AND state='succeeded' "
        "AND transcript_path IS NOT NULL ORDER BY updated DESC LIMIT 1",
        cacheKey);
    // A row may outlive its file; if it cannot be opened, the backend is asked as if there were no
    // entry.
    QFile file(cachedPath.value_or(QString()));
    if (cachedPath && file.open(QIODevice::ReadOnly)) {
      try {
        cached = Transcript::fromJson(parseJson(file.readAll()));
      } catch (const std::exception&) {
        cached.reset();  // an unreadable cache counts as none
      }
    }
  }

  std::optional<TranscriptResult> result;
  if (!cached) {
    TranscriptionRequest asked;
    asked.wavPath = *audioPath;
    asked.durationMs = audio.durationMs;
    asked.sha256 = audioSha;
    asked.language = language;
    AsrTaskContext task;
    task.cancel = token;
    QPointer<SubtitleGenerationService> service(this);
    // The callbacks are handed to the backend, so they hold the context weakly and do not keep a
    // finished run alive.
    std::weak_ptr<SubtitleRunContext> weak = context;
    task.progress = [service, weak](AsrStage stage, std::optional<int64_t> processedMs,
                                    std::optional<int64_t> totalMs) {
      const auto held = weak.lock();
      if (service && held && !held->finished) service->enter(held, stage, processedMs, totalMs);
    };
    // The job id is saved to the row even after the run has finished, since remote clean-up looks
    // it up there. The run state is left alone once it is final.
    task.remoteJobId = [service, weak](const QString& job) {
      const auto held = weak.lock();
      if (!service || !held) return;
      service->queueUpdate(held->run->taskId(), {{"remote_job_id", job.toStdString()}});
      if (!held->finished)
        service->publish(held, [&](SubtitleRunState& s) { s.remoteJobId = job; });
    };
    // Set on a cache miss only, right before the call, so it is already true if the backend
    // throws.
    context->backendCalled = true;
    QCoro::Task<TranscriptResult> transcribing = backend->transcribe(asked, task);
    result = co_await std::move(transcribing);
    if (!self) throw gone();
    cancelledCheck();
  }

  enter(context, AsrStage::formatting);
  Transcript transcript;
  if (cached) {
    transcript = *cached;
  } else {
    transcript.language = result->transcript.language;
    transcript.backend = result->backend;
    transcript.modelId = result->modelId;
    transcript.modelRevision = result->modelRevision;
    transcript.engineVersion = result->engine;
    transcript.timestampLevel = QStringLiteral("segment");
    // Fresh results are merged across windows and placed on the media timeline; cached segments
    // were stored that way and skip this step.
    transcript.segments = toMediaTime(mergeWindows(result->transcript), start, end);
    OrderedJson parameters = OrderedJson::object();
    parameters["audio_preset"] = "audio.speech.wav";
    parameters["audio_preset_revision"] = kPipelineAudioPresetRevision;
    parameters["window_ms"] = result->transcript.windowMs;
    parameters["overlap_ms"] = result->transcript.overlapMs;
    parameters["requested_language"] = language.toStdString();
    transcript.parameters = parameters;
  }
  // A cached transcript may come from another resource with the same audio: this task's header.
  transcript.resourceRef = request.resource.instance + QStringLiteral(":") + request.resource.id;
  transcript.audioTrackRef = track->trackRef;
  transcript.rangeStartMs = start;
  transcript.rangeEndMs = end;
  transcript.wholeMedia = request.wholeMedia;
  transcript.parameters["fingerprint"] = info.fingerprint.toStdString();
  try {
    // Applies to cached transcripts as well, so a stored file whose segments do not fit this range
    // ends the task with the validator's message in the code.
    validateSegments(transcript.segments, start, end);
  } catch (const FormatError& e) {
    throw SubtitleException(QStringLiteral("transcript_invalid:") + e.message());
  }
  const std::vector<SubtitleCue> cues = buildCues(transcript.segments);
  {
    // Cues without positive length, such as 1200 to 1200, are left out of the check only; the full
    // list is what gets published.
    std::vector<SubtitleCue> shown;
    for (const SubtitleCue& cue : cues)
      if (cue.startMs < cue.endMs) shown.push_back(cue);
    try {
      validateCues(shown);
    } catch (const FormatError&) {
      throw SubtitleException(QStringLiteral("internal_error"));
    }
  }
  QCoro::Task<QString> opening = directory(QStringLiteral("work"));
  const QString work = co_await std::move(opening);
  if (!self) throw gone();
  const QString path = work + QStringLiteral("/") + taskId + QStringLiteral(".transcript.json");
  QCoro::Task<int64_t> storing =
      subtitleStoreFile(path, QByteArray::fromStdString(transcript.toJson().dump()));
  co_await std::move(storing);
  if (!self) throw gone();
  // Path and cache key are written together, but later tasks can only match this row once finish()
  // has set its state to succeeded.
  QCoro::Task<void> recording =
      update(taskId, {{"transcript_path", path.toStdString()},
                      {"cache_key", cacheKey.toStdString()},
                      {"model_id", transcript.modelId.toStdString()},
                      {"model_revision", transcript.modelRevision.toStdString()},
                      {"engine_version", transcript.engineVersion.toStdString()},
                      {"language", transcript.language.toStdString()}});
  co_await std::move(recording);
  if (!self) throw gone();
  publish(context, [&](SubtitleRunState& s) {
    s.transcript = transcript;
    s.cues = cues;
    s.backend = transcript.backend;
    s.modelId = transcript.modelId;
    s.engineVersion = transcript.engineVersion;
  });
  if (request.caller == SubtitleCaller::ai) {
    QCoro::Task<void> publishing = publishForAssistant(taskId, request, transcript);
    co_await std::move(publishing);
    if (!self) throw gone();
  }
  finish(context, SubtitleRunStatus::succeeded);
  // Clean-up follows finish(), so the caller does not wait for it. A cache hit leaves result empty
  // and deletes nothing, as this run created no remote job.
  if (result && result->remoteJobId && subtitleJobBackend(backend.get())) {
    const QString job = *result->remoteJobId;
    QCoro::Task<bool> deleting = subtitleDeleteRemote(backend.get(), job);
    bool deleted = false;
    try {
      deleted = co_await std::move(deleting);
    } catch (const std::exception&) {
      // A failed deletion must not escape, because pipeline() would treat it as a failure of a run
      // that already succeeded. It is recorded as pending instead.
      deleted = false;
    }
    if (!self) co_return;
    queueUpdate(taskId, {{"remote_cleanup", deleted ? "done" : "pending"}});
  }
}

// Gets the audio in one of two ways: reusing an artifact that an earlier task recorded for the
// same input, or submitting a media task and following it to its end.
QCoro::Task<AudioResult> SubtitleGenerationService::extractSpeech(Context context,
                                                                  AudioTrackChoice track,
                                                                  int64_t start, int64_t end) {
  QPointer<SubtitleGenerationService> self(this);
  const auto gone = [] { return SubtitleException(QStringLiteral("cancelled")); };
  const QString taskId = context->run->taskId();
  const SubtitleRequest request = context->request;
  if (!media_) throw SubtitleException(QStringLiteral("ffmpeg_unavailable"));

  // The rows are collected first so that the statement is closed before the loop awaits updates to
  // the same table.
  std::vector<QString> candidates;
  {
    // Resource, fingerprint, track index and both range ends must all be equal; a longer extract
    // that merely contains the range is not used. Newest rows come first.
    auto rows = library_.prepare(
        "SELECT audio_artifact_id FROM transcription_tasks WHERE id<>? AND resource_source=? AND "
        "resource_item=? AND fingerprint=? AND track_index=? AND range_start_ms=? AND "
        "range_end_ms=? AND audio_artifact_id IS NOT NULL ORDER BY updated DESC");
    rows.bindAll(taskId, request.resource.instance, request.resource.id,
                 context->fingerprint.value_or(QString()), track.trackIndex,
                 static_cast<long long>(start), static_cast<long long>(end));
    while (rows.step()) candidates.push_back(rows.textAt(0));
  }
  for (const QString& artifact : candidates) {
    const std::optional<QString> path = media_->artifactPath(artifact);
    // An artifact may be gone although a row still names it, so the next candidate is tried.
    if (!path || !QFileInfo::exists(*path)) continue;
    // audio_owned is 0 for audio borrowed from another task and 1 for audio this task had made.
    QCoro::Task<void> taking =
        update(taskId, {{"audio_artifact_id", artifact.toStdString()}, {"audio_owned", 0}});
    co_await std::move(taking);
    if (!self) throw gone();
    QCoro::Task<AudioResult> describing = describeAudio(artifact, track.trackIndex, true);
    AudioResult reused = co_await std::move(describing);
    co_return reused;
  }

  PlanRequest plan;
  plan.start = std::chrono::milliseconds(start);
  plan.end = std::chrono::milliseconds(end);
  plan.audioStream = track.trackIndex;
  QCoro::Task<OrderedJson> submitting =
      media_->submit(MediaOperation::extractAudio, QStringLiteral("audio.speech.wav"),
                     kPipelineAudioPresetRevision, request.resource, plan, request.resourceName);
  std::optional<OrderedJson> submitted;
  // The refusal is kept and thrown only after the self check, so a destroyed service is reported
  // as cancelled rather than as a media error.
  std::optional<QString> refused;
  try {
    submitted = co_await std::move(submitting);
  } catch (const MediaException& e) {
    refused = subtitleMediaCode(e);
  }
  if (!self) throw gone();
  if (refused) throw SubtitleException(*refused);
  const QString mediaTask = QString::fromStdString((*submitted)["task_id"].get<std::string>());
  QCoro::Task<void> noting = update(taskId, {{"extract_task_id", mediaTask.toStdString()}});
  co_await std::move(noting);
  if (!self) throw gone();
  // The cancel callback captures this guarded pointer instead of `this`, so it stays harmless if
  // it fires after either service is gone.
  QPointer<MediaProcessingService> media = media_;
  context->run->token()->onCancel([media, mediaTask] {
    if (!media) return;
    detach(pipelineQuietCancel(media, mediaTask), QStringLiteral("media task cancel"));
  });

  OrderedJson last;
  // The task is looked up before each wait, so one that ended before the first signal is noticed
  // at once. A task the media service no longer knows counts as extract_failed.
  for (;;) {
    if (!self || !media) throw gone();
    const std::optional<OrderedJson> now = media->task(mediaTask);
    if (!now) throw SubtitleException(QStringLiteral("extract_failed"));
    last = *now;
    const std::string status = last.value("status", std::string());
    if (pipelineFinalMediaStatus(status)) break;
    // Progress is shown only when a total is known; a missing processed count is taken as 0.
    if (last.contains("total_ms") && !context->finished)
      enter(context, AsrStage::extracting, last.value("processed_ms", int64_t(0)),
            last["total_ms"].get<int64_t>());
    // A change may come between two waits: the bound makes the loop look again.
    QCoro::Task<bool> changing = waitForSignal(media.data(), &MediaProcessingService::changed,
                                               std::chrono::milliseconds(250));
    co_await std::move(changing);
  }
  const std::string status = last.value("status", std::string());
  if (status == "succeeded") {
    const QString artifact =
        QString::fromStdString(last["artifact"]["artifact_ref"].get<std::string>());
    QCoro::Task<void> owning =
        update(taskId, {{"audio_artifact_id", artifact.toStdString()}, {"audio_owned", 1}});
    co_await std::move(owning);
    if (!self) throw gone();
    // The service was suspended during the update, so the artifact is looked up again before it is
    // described.
    if (!media_->artifactPath(artifact))
      throw SubtitleException(QStringLiteral("audio_unavailable"));
    QCoro::Task<AudioResult> describing = describeAudio(artifact, track.trackIndex, false);
    AudioResult made = co_await std::move(describing);
    co_return made;
  }
  // The token is checked too, because a cancelled run can leave the media task as failed or
  // interrupted.
  if (status == "cancelled" || context->run->token()->isCancelled())
    throw SubtitleException(QStringLiteral("cancelled"));
  // A textual reason takes precedence over error_code, and extract_failed remains if neither is a
  // string. The retryable flag is passed on and defaults to false.
  QString code = QStringLiteral("extract_failed");
  if (last.contains("reason") && last["reason"].is_string())
    code = QString::fromStdString(last["reason"].get<std::string>());
  else if (last.contains("error_code") && last["error_code"].is_string())
    code = QString::fromStdString(last["error_code"].get<std::string>());
  throw SubtitleException(code, last.value("retryable", false));
}

// Measures the file itself, for reused and new audio alike, so both meet the same format rule
// before a backend gets them.
QCoro::Task<AudioResult> SubtitleGenerationService::describeAudio(QString artifactId,
                                                                  int trackIndex, bool reused) {
  const std::optional<QString> path = media_ ? media_->artifactPath(artifactId) : std::nullopt;
  if (!path) throw SubtitleException(QStringLiteral("audio_unavailable"));
  QCoro::Task<MediaProbe> probing = media_->mediaProcessor().probe(*path);
  std::optional<MediaProbe> probe;
  std::optional<QString> failure;
  try {
    probe = co_await std::move(probing);
  } catch (const MediaException& e) {
    failure = subtitleMediaCode(e);
  }
  if (failure) throw SubtitleException(*failure);
  const std::optional<MediaStreamInfo> audio = probe->primaryAudio();
  // Speech audio must be 16000 Hz mono; a missing audio stream is reported with the same code.
  if (!audio || audio->sampleRate != 16000 || audio->channels != 1)
    throw SubtitleException(QStringLiteral("audio_format_invalid"));
  AudioResult result;
  result.artifactRef = artifactId;
  result.trackIndex = trackIndex;
  // Microseconds become whole milliseconds by cutting off the rest, so 1234567 gives 1234. An
  // unknown or negative duration becomes 0.
  result.durationMs = probe->durationUs > 0 ? probe->durationUs / 1000 : 0;
  result.bytes = QFileInfo(*path).size();
  result.reused = reused;
  co_return result;
}

}  // namespace cdl
