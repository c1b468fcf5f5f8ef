/*
 * Recognises speech on this machine with a model file from the store. A transcription first runs
 * the same check as the status call, then finds the file, gets the opened model from a cache
 * shared by the whole process, and runs one job whose progress and cancelling are tied to the
 * caller's context. Binding errors are translated to the backend's text codes on the way out. The
 * cache holds no lock of its own, so its users must stay on one thread.
 */
#include "capabilities/speech/embedded_whisper_backend.h"

#include <QCoroSignal>
#include <QThread>
#include <algorithm>

#include "core/async/single_flight.h"

namespace cdl {
namespace {

// The one opened model of the process and the opening under way, by file path.
struct EmbeddedModelCache {
  // Empty while an opening is under way and after one that failed, so the next request for the
  // model tries again.
  std::shared_ptr<WhisperModel> model;
  // The path asked for last. It is set before the opening ends, which is how a late opening learns
  // that it has been overtaken.
  std::optional<QString> path;
  SingleFlight<QString, std::shared_ptr<WhisperModel>> opening;
  int openings = 0;
};

EmbeddedModelCache& embeddedModelCache() {
  static EmbeddedModelCache cache;
  return cache;
}

// The counter goes up before the attempt, so failed openings count too. After the wait the path is
// compared again: if B was asked for while A was opening, A still goes to its own waiters but does
// not replace B in the cache.
QCoro::Task<std::shared_ptr<WhisperModel>> openEmbeddedModel(WhisperEngine* engine, QString path) {
  ++embeddedModelCache().openings;
  QCoro::Task<std::shared_ptr<WhisperModel>> opening = engine->openModel(path);
  std::shared_ptr<WhisperModel> model = co_await std::move(opening);
  EmbeddedModelCache& cache = embeddedModelCache();
  if (cache.path == path) cache.model = model;
  co_return model;
}

}  // namespace

EmbeddedWhisperBackend::EmbeddedWhisperBackend(AsrModelStore* store,
                                               std::function<QString()> modelId,
                                               WhisperEngine* engine)
    : store_(store), modelId_(std::move(modelId)), engine_(engine) {}

// The engine is never deleted, so the raw pointers that backends and openings keep to it stay
// valid whatever the order of destruction at exit.
WhisperEngine* EmbeddedWhisperBackend::sharedEngine() {
  static WhisperEngine* engine = new WhisperEngine();  // lives until exit
  return engine;
}

int EmbeddedWhisperBackend::modelOpenings() { return embeddedModelCache().openings; }

// A weak pointer lets a caller see whether the model is still alive without prolonging its life.
std::weak_ptr<WhisperModel> EmbeddedWhisperBackend::cachedModel() {
  return embeddedModelCache().model;
}

void EmbeddedWhisperBackend::forwardProgress(const AsrProgress& progress, int64_t durationMs,
                                             const decltype(AsrTaskContext::progress)& report) {
  if (progress.state != AsrJobState::running || !report) return;
  report(AsrStage::transcribing, progress.processedMs, progress.totalMs.value_or(durationMs));
}

// One processor is left free where possible: 1 gives 0, raised to 1; 3 gives 2; 8 gives 7, cut to
// 4.
int EmbeddedWhisperBackend::threads(int processors) { return std::clamp(processors - 1, 1, 4); }

int EmbeddedWhisperBackend::threads() { return threads(QThread::idealThreadCount()); }

QString EmbeddedWhisperBackend::errorCode(AsrErrorCode code) {
  switch (code) {
    case AsrErrorCode::inputUnavailable:
      return "audio_unavailable";
    case AsrErrorCode::inputUnsupported:
      return "audio_format_unsupported";
    case AsrErrorCode::modelUnavailable:
      return "model_unavailable";
    case AsrErrorCode::language:
      return "language_unsupported";
    case AsrErrorCode::cancelled:
      return "cancelled";
    case AsrErrorCode::noMemory:
      return "out_of_memory";
    case AsrErrorCode::unavailable:
      return "engine_unavailable";
    default:
      return "recognition_failed";
  }
}

QCoro::Task<AsrBackendStatus> EmbeddedWhisperBackend::status() {
  // The first reading loads the native library (tens of ms): never on the caller's thread.
  QCoro::Task<AsrEngineInfo> reading = engine_->readInfo();
  const AsrEngineInfo info = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  AsrBackendStatus s;
  // The id is read once, after the wait, and stored before any early return, so every outcome
  // names the model it speaks of.
  s.modelId = modelId_();
  const std::optional<AsrModelSpec> spec = asrModelSpec(s.modelId);
  if (!info.available) {
    s.reason = "engine_unavailable";
    co_return s;
  }
  if (!spec) {
    s.reason = "model_unknown";
    co_return s;
  }
  QCoro::Task<std::optional<QString>> locating = store_->path(s.modelId);
  const std::optional<QString> path = co_await std::move(locating);
  s.available = path.has_value();
  if (!path) s.reason = "model_not_installed";
  // Revision and engine are filled in even when the file is not installed; the two earlier returns
  // leave them empty.
  s.modelRevision = spec->revision();
  s.engine = info.engine + " " + info.engineVersion;
  co_return s;
}

// Returns the open model for this path, joins an opening already under way, or starts one. A
// cached model that is no longer open does not count and is opened again.
QCoro::Task<std::shared_ptr<WhisperModel>> EmbeddedWhisperBackend::model(QString path) {
  EmbeddedModelCache& cache = embeddedModelCache();
  if (cache.model && cache.model->isOpen() && cache.path == path) {
    std::shared_ptr<WhisperModel> open = cache.model;
    co_return open;
  }
  if (!cache.opening.has(path)) {
    // Another model replaces the open one; its running jobs keep it alive in the library.
    if (cache.model) cache.model->close();
    cache.model.reset();
    cache.path = path;
  }
  WhisperEngine* engine = engine_;
  // The opening captures the engine and path by value and not this object, because waiters from
  // other backends may share it and it may outlast the backend that began it.
  auto start = [engine, path] { return openEmbeddedModel(engine, path); };
  QCoro::Task<std::shared_ptr<WhisperModel>> waiting = cache.opening.run(path, start);
  std::shared_ptr<WhisperModel> opened = co_await std::move(waiting);
  co_return opened;
}

QCoro::Task<TranscriptResult> EmbeddedWhisperBackend::transcribe(TranscriptionRequest request,
                                                                 AsrTaskContext context) {
  QCoro::Task<AsrBackendStatus> checking = status();
  const AsrBackendStatus s = co_await std::move(checking);
  if (!s.available) throw AsrBackendException(s.reason.value_or("unavailable"), false);
  // The path is looked up with the id the check returned, not a fresh reading of the setting, so a
  // model switched meanwhile cannot mix with the reported id and revision.
  QCoro::Task<std::optional<QString>> locating = store_->path(s.modelId);
  const std::optional<QString> path = co_await std::move(locating);
  if (!path) throw AsrBackendException("model_not_installed", false);
  if (context.cancel->isCancelled()) throw AsrBackendException("cancelled", false);
  if (context.progress) context.progress(AsrStage::transcribing, 0, request.durationMs);

  QCoro::Task<std::shared_ptr<WhisperModel>> opening = model(*path);
  std::shared_ptr<WhisperModel> opened;
  std::optional<AsrErrorCode> openFailure;
  try {
    opened = co_await std::move(opening);
  } catch (const AsrException& e) {
    openFailure = e.code();
  }
  // A failed opening is reported as not retryable whatever its code, unlike a failed job below.
  if (openFailure) throw AsrBackendException(errorCode(*openFailure), false);

  AsrRequest job;
  job.input = request.wavPath;
  job.language = request.language;
  job.threads = threads();
  // Windows start every 30 s and run 1 s into the next: 60 s of audio gives 0 to 31 s and 30 to 60
  // s.
  job.windowMs = 30000;
  job.overlapMs = 1000;
  job.silenceDbfs = -55;
  std::shared_ptr<AsrJob> running = engine_->transcribe(opened, job);
  // The cancel callback holds the job weakly, so a token that outlives the job does not keep it
  // alive.
  std::weak_ptr<AsrJob> weak = running;
  context.cancel->onCancel([weak] {
    if (auto j = weak.lock()) j->cancel();
  });
  const int64_t duration = request.durationMs;
  auto report = context.progress;
  QMetaObject::Connection listening = QObject::connect(
      running.get(), &AsrJob::progress, running.get(),
      [report, duration](const AsrProgress& p) { forwardProgress(p, duration, report); });
  QCoro::Task<AsrJobResult> waiting = running->result();
  const AsrJobResult result = co_await std::move(waiting);
  // From here on no progress reaches the caller, who is about to get the result or an exception.
  QObject::disconnect(listening);
  if (result.state != AsrJobState::succeeded || !result.transcript) {
    // A failure without a code counts as a native failure, gives "recognition_failed" and may be
    // tried again.
    const AsrErrorCode code = result.code.value_or(AsrErrorCode::nativeFailure);
    throw AsrBackendException(errorCode(code), result.code ? isRetryable(code) : true);
  }
  TranscriptResult out;
  out.transcript = *result.transcript;
  out.backend = "embedded";
  out.modelId = s.modelId;
  out.modelRevision = s.modelRevision.value_or(QString());
  out.engine = s.engine.value_or(QString());
  co_return out;
}

}  // namespace cdl
