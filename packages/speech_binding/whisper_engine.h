#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <memory>
#include <optional>

#include "packages/speech_binding/asr_native.h"
#include "packages/speech_binding/asr_types.h"

namespace cdl {

class WhisperEngine;

// An opened speech model. Jobs created on it keep the native model alive in the library after
// close; dropping the last reference closes it.
class WhisperModel {
 public:
  WhisperModel(const AsrNative* native, void* handle) : native_(native), handle_(handle) {}
  ~WhisperModel() { close(); }
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  bool isOpen() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  // Releases the native model; a second close does nothing.
  void close();

 private:
  const AsrNative* native_;
  void* handle_;
};

// One speech job of a WhisperEngine: queued, then run in the library and polled on the main loop.
// Every job ends with exactly one final progress and then finished().
class AsrJob : public QObject {
  Q_OBJECT

 public:
  AsrProgress lastProgress() const { return last_; }
  bool isFinished() const { return finished_; }
  // The result once finished() was emitted.
  const AsrJobResult& finalResult() const { return result_; }
  // Completes with the result.
  QCoro::Task<AsrJobResult> result();
  // A queued job ends at once "cancelled"; a running one is cancelled in the library and ends
  // through its polls. Nothing once cancelled or final.
  void cancel();

 signals:
  void progress(const cdl::AsrProgress& progress);
  void finished();

 private:
  friend class WhisperEngine;
  AsrJob(WhisperEngine* engine, std::shared_ptr<WhisperModel> model, AsrRequest request);
  void run();
  void poll();
  void emitProgress(const AsrProgress& progress);
  void finish(AsrJobState state, std::optional<AsrErrorCode> code,
              std::optional<RawTranscript> transcript = std::nullopt);
  void failInternally();
  void releaseNative();
  void ended();

  QPointer<WhisperEngine> engine_;
  std::shared_ptr<WhisperModel> model_;
  AsrRequest request_;
  AsrProgress last_;
  AsrJobResult result_;
  bool finished_ = false;
  bool cancelRequested_ = false;
  bool failing_ = false;
  const AsrNative* native_ = nullptr;
  void* handle_ = nullptr;
  QTimer timer_;
};

// The application's binding to the speech library: loads it once, opens models on a worker and
// runs one job at a time from a first-in first-out queue, polling it on the main loop.
class WhisperEngine : public QObject {
  Q_OBJECT

 public:
  explicit WhisperEngine(std::optional<QString> libraryPath = AsrNative::libraryPath(),
                         QObject* parent = nullptr);
  ~WhisperEngine() override;

  // Whether the library loads (false for AsrException; it is remembered for the process).
  bool libraryLoads() const;
  // Computed once: the library's own information, or the unavailable value.
  AsrEngineInfo info();
  // The same, its first reading (the library's loading and its choice of CPU code) on a worker.
  QCoro::Task<AsrEngineInfo> readInfo();
  bool available() { return info().available; }
  // Opens a model file on a worker; throws AsrException (unavailable when the engine is not).
  QCoro::Task<std::shared_ptr<WhisperModel>> openModel(QString path);
  // Queues a job and starts it when it is first; AsrException(badState) for a closed model.
  std::shared_ptr<AsrJob> transcribe(std::shared_ptr<WhisperModel> model, AsrRequest request);

  int pollIntervalMs() const { return pollIntervalMs_; }
  void setPollIntervalMs(int ms) { pollIntervalMs_ = ms; }

 private:
  friend class AsrJob;
  void pump();
  void jobEnded(AsrJob* job);
  void removeQueued(AsrJob* job);

  std::optional<QString> libraryPath_;
  int pollIntervalMs_ = 200;
  std::deque<std::shared_ptr<AsrJob>> queue_;
  std::shared_ptr<AsrJob> current_;
  std::optional<AsrEngineInfo> info_;
};

}  // namespace cdl
