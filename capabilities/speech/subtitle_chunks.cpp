/*
 * Transcribes a media range in overlapping chunks and joins them into one transcript. For each
 * chunk chunked() first looks for a stored transcript and otherwise starts a child run on the same
 * service, waits for it, stores its result and discards its work. Segments are gathered relative
 * to the start of the range, merged, and moved back to media time at the end. Cancelling the
 * parent's token reaches the running child, and the first chunk that fails ends the whole run.
 */
#include <QFile>
#include <algorithm>

#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/subtitle_pipeline.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"

namespace cdl {
namespace {

// Null keeps a missing value apart from an empty one, so the two give different cache keys.
Json chunkText(const std::optional<QString>& text) {
  return text ? Json(text->toStdString()) : Json(nullptr);
}

// A cached chunk transcript counts only for exactly its range and with valid segments.
std::optional<Transcript> chunkCached(const QString& path, int64_t start, int64_t end) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // A file that does not parse or validate counts as a miss, so the chunk is transcribed again and
  // stored under the same path.
  try {
    Transcript transcript = Transcript::fromJson(parseJson(file.readAll()));
    if (transcript.rangeStartMs != start || transcript.rangeEndMs != end) return std::nullopt;
    validateSegments(transcript.segments, start, end);
    return transcript;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Works on the range from a to b, in media milliseconds. The service may be destroyed during any
// co_await, so self is checked after resuming and before members are used again; a vanished
// service is reported as "cancelled".
QCoro::Task<Transcript> SubtitleGenerationService::chunked(Context context, ResourceAudioInfo info,
                                                           AudioTrackChoice track, int64_t a,
                                                           int64_t b) {
  QPointer<SubtitleGenerationService> self(this);
  const auto gone = [] { return SubtitleException(QStringLiteral("cancelled")); };
  const std::shared_ptr<AsrCancelToken> token = context->run->token();
  const SubtitleRequest request = context->request;
  const AsrBackendConfig config = *context->config;
  QCoro::Task<QString> opening = directory(QStringLiteral("chunks"));
  const QString folder = co_await std::move(opening);
  if (!self) throw gone();
  publish(context, [&](SubtitleRunState& s) {
    s.completedAudioMs = 0;
    s.totalAudioMs = b - a;
  });
  // Asked for its status only: an unavailable backend fails here before any chunk starts, and the
  // model revision goes into the cache keys. Recognition itself happens in the child runs.
  std::shared_ptr<SpeechRecognitionModelCapability> backend = makeBackend(config.id);
  QCoro::Task<AsrBackendStatus> asking = backend->status();
  const AsrBackendStatus status = co_await std::move(asking);
  if (!self) throw gone();
  if (!status.available)
    throw SubtitleException(status.reason.value_or(QStringLiteral("backend_unavailable")));
  backend.reset();

  std::vector<TranscriptSegment> kept;
  std::optional<Transcript> last;
  // c steps through the range without overlap, while cs and ce widen each chunk and are clamped to
  // it. If chunks were 600 s with 10 s of overlap, a range of 0 to 1500 s would give 0–610,
  // 590–1210 and 1190–1500.
  for (int64_t c = a; c < b; c += kChunkMs) {
    if (token->isCancelled()) throw SubtitleException(QStringLiteral("cancelled"));
    const int64_t cs = std::max(a, c - kChunkOverlapMs);
    const int64_t ce = std::min(b, c + kChunkMs + kChunkOverlapMs);
    // Names the audio, the exact range, the backend, its model and the language. A change in one
    // of them gives another key, so an older transcript is not reused for it.
    const Json keyParts = Json::array(
        {"movie-chunks-v1", request.resource.instance.toStdString(),
         request.resource.id.toStdString(), info.fingerprint.toStdString(),
         track.trackRef.toStdString(), cs, ce, config.id.toStdString(), config.kind.toStdString(),
         chunkText(config.url), config.protocol.toStdString(), config.modelId.toStdString(),
         chunkText(status.modelRevision), request.language.value_or(config.language).toStdString(),
         1});
    const QString key = subtitleSha256(QString::fromStdString(keyParts.dump()));
    const QString cachePath = folder + QStringLiteral("/") + key + QStringLiteral(".json");
    std::optional<Transcript> piece = chunkCached(cachePath, cs, ce);
    enter(context, AsrStage::transcribing, c - a, b - a);
    if (!piece) {
      SubtitleRequest chunk;
      chunk.resource = request.resource;
      chunk.resourceName = request.resourceName;
      chunk.caller = SubtitleCaller::debug;
      chunk.audioTrackRef = track.trackRef;
      chunk.startMs = cs;
      chunk.endMs = ce;
      chunk.backendId = config.id;
      chunk.language = request.language;
      chunk.transcribe = true;
      chunk.writeSubtitle = true;
      const std::shared_ptr<SubtitleRun> child = start(chunk);
      // The token may outlive the child; a weak reference keeps its callback from holding a
      // finished run.
      std::weak_ptr<SubtitleRun> weakChild = child;
      token->onCancel([weakChild] {
        if (const auto held = weakChild.lock()) held->cancel();
      });
      std::weak_ptr<SubtitleRunContext> weak = context;
      const int64_t processed = c - a;
      const int64_t total = b - a;
      // Shows the child's stage on the parent run, but with the parent's progress. The child's
      // final state is not passed on, since the end of one chunk is not the end of the parent.
      const QMetaObject::Connection relay =
          connect(child.get(), &SubtitleRun::stateChanged, this,
                  [this, weak, processed, total](const SubtitleRunState& state) {
                    const auto held = weak.lock();
                    if (held && !held->finished && state.active())
                      enter(held, state.stage, processed, total);
                  });
      QCoro::Task<SubtitleRunState> finishing = child->done();
      const SubtitleRunState ended = co_await std::move(finishing);
      QObject::disconnect(relay);
      if (!self) throw gone();
      // Failures are collected, not thrown, because the child's work must be discarded first and
      // co_await is not allowed inside a catch block.
      std::optional<QString> failure;
      if (token->isCancelled()) {
        failure = QStringLiteral("cancelled");
      } else if (ended.status == SubtitleRunStatus::succeeded && ended.transcript) {
        piece = ended.transcript;
        // The .part name carries the child's task id, so two runs storing the same chunk do not
        // share a work file.
        QCoro::Task<int64_t> caching = subtitleStoreFile(
            cachePath, QByteArray::fromStdString(piece->toJson().dump()),
            cachePath + QStringLiteral(".") + child->taskId() + QStringLiteral(".part"));
        try {
          co_await std::move(caching);
        } catch (const SubtitleException& e) {
          failure = e.code();
        }
        if (!self) throw gone();
      } else {
        failure = ended.error.value_or(QStringLiteral("recognition_failed"));
      }
      // The chunk's audio and work file go; its row stays.
      QCoro::Task<void> discarding = discard(child->taskId());
      co_await std::move(discarding);
      if (!self) throw gone();
      // Chunks stored earlier stay on disk, so a later run with the same keys picks them up and
      // repeats only the rest.
      if (failure) throw SubtitleException(*failure);
    }
    // Makes times relative to a: with a at 60000, a segment from 61500 to 63000 becomes 1500 to
    // 3000. Both neighbours' segments from an overlap are kept here; joining them is left to
    // mergeWindows().
    for (TranscriptSegment segment : piece->segments) {
      segment.startMs -= a;
      segment.endMs -= a;
      kept.push_back(segment);
    }
    last = piece;
    // Progress ends at the chunk's own end, without the overlap, so it matches where the next
    // chunk starts counting and reaches b - a on the last one.
    const int64_t d = std::min(b, c + kChunkMs);
    enter(context, AsrStage::transcribing, d - a, b - a);
    publish(context, [&](SubtitleRunState& s) { s.completedAudioMs = d - a; });
  }
  // An empty range runs no chunk, so last is unset and the language falls back to "auto".
  const RawTranscript raw = rawTranscriptOfSegments(last ? last->language : QStringLiteral("auto"),
                                                    b - a, std::move(kept));
  Transcript combined;
  combined.resourceRef = request.resource.instance + QStringLiteral(":") + request.resource.id;
  combined.audioTrackRef = track.trackRef;
  combined.rangeStartMs = a;
  combined.rangeEndMs = b;
  combined.wholeMedia = request.wholeMedia;
  // Undoes the shift made while collecting, so the segments are in media time again before they
  // are checked against a and b.
  combined.segments = toMediaTime(mergeWindows(raw), a, b);
  validateSegments(combined.segments, a, b);
  // Language, backend and model details come from the last chunk alone, even if an earlier chunk
  // detected another language.
  if (last) {
    combined.language = last->language;
    combined.backend = last->backend;
    combined.modelId = last->modelId;
    combined.modelRevision = last->modelRevision;
    combined.engineVersion = last->engineVersion;
  }
  combined.timestampLevel = QStringLiteral("segment");
  // Records how the range was cut and which audio it came from.
  OrderedJson parameters = OrderedJson::object();
  parameters["chunk_ms"] = kChunkMs;
  parameters["overlap_ms"] = kChunkOverlapMs;
  parameters["fingerprint"] = info.fingerprint.toStdString();
  parameters["audio_preset_revision"] = 1;
  combined.parameters = parameters;
  co_return combined;
}

}  // namespace cdl
