#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "packages/media_binding/media_errors.h"
#include "packages/media_binding/media_native.h"
#include "packages/media_binding/media_presets.h"
#include "packages/media_binding/media_probe.h"

namespace cdl {

enum class MediaJobState {
  queued,
  preparing,
  running,
  finalizing,
  succeeded,
  failed,
  cancelling,
  cancelled,
  interrupted,
};

QString mediaJobStateName(MediaJobState state);
bool isFinalMediaJobState(MediaJobState state);
// 1 preparing, 2 running, 3 finalizing, 4 succeeded, 5 failed, 6 cancelled, else queued.
MediaJobState mediaJobStateFromNative(int state);

struct MediaJobProgress {
  MediaJobState state = MediaJobState::queued;
  std::chrono::microseconds processed{0};
  std::optional<std::chrono::microseconds> total;
  std::optional<MediaErrorCode> error;  // only on the last progress of a job that failed
};

struct MediaJobResult {
  MediaJobState state = MediaJobState::failed;  // succeeded, failed or cancelled
  std::optional<QString> path;                  // only on success
  std::optional<MediaErrorCode> error;          // when not succeeded
  std::optional<qint64> bytes;                  // only on success
};

class MediaProcessor;

// One job of a MediaProcessor: waits in its queue, then runs in the library and is polled on
// the main loop. The library writes "<output>.part"; the finished file is checked, a DVD subtitle
// pair zipped, and moved to the output path, never over an existing file. Every job ends with
// exactly one final progress, then finished().
class MediaJob : public QObject {
  Q_OBJECT

 public:
  ~MediaJob() override;

  const MediaPlan& plan() const { return plan_; }
  const QString& input() const { return input_; }
  const QString& output() const { return output_; }
  QString partPath() const { return output_ + QStringLiteral(".part"); }
  QString indexPath() const { return partPath() + QStringLiteral(".idx"); }

  MediaJobProgress latestProgress() const { return latest_; }
  bool isFinished() const { return finished_; }
  // The result once finished() was emitted.
  const MediaJobResult& finalResult() const { return result_; }
  // Completes with the result; never fails.
  QCoro::Task<MediaJobResult> result();
  // A waiting job ends at once "cancelled"; a running one is cancelled in the library and shows
  // "cancelling" until it ends. Nothing once cancelled or final.
  void cancel();

 signals:
  void progress(const cdl::MediaJobProgress& progress);
  void finished();

 private:
  friend class MediaProcessor;
  MediaJob(MediaProcessor* processor, MediaPlan plan, QString input, QString output);

  void run();
  void poll();
  QCoro::Task<void> complete(MediaJobState state, MediaNativeEvent event);
  QCoro::Task<std::optional<MediaErrorCode>> validate();
  QCoro::Task<void> packVobSub();
  void moveToOutput();
  void deletePart();
  void emitProgress(const MediaJobProgress& progress);
  void finish(MediaJobState state, std::optional<MediaErrorCode> error,
              std::optional<QString> path = std::nullopt, std::optional<qint64> bytes = std::nullopt);
  void releaseNative();
  void ended();

  QPointer<MediaProcessor> processor_;
  std::optional<QString> libraryPath_;
  MediaPlan plan_;
  QString input_;
  QString output_;
  MediaJobProgress latest_;
  MediaJobResult result_;
  bool finished_ = false;
  bool cancelRequested_ = false;
  bool completing_ = false;
  const MediaNative* native_ = nullptr;
  void* handle_ = nullptr;
  std::unique_ptr<MediaNativeEvent> event_;
  QTimer timer_;
};

// The application's side of the media library: probes and capability queries on workers, and
// one first-in first-out queue of jobs that run one at a time.
class MediaProcessor : public QObject {
  Q_OBJECT

 public:
  explicit MediaProcessor(std::optional<QString> libraryPath = MediaNative::libraryPath(),
                          QObject* parent = nullptr);
  ~MediaProcessor() override;

  const std::optional<QString>& libraryPath() const { return libraryPath_; }
  // Whether the library loads on this thread; never throws.
  bool available() const;
  // Computed once and kept; the empty record when the library is missing or the query fails.
  QCoro::Task<MediaCapabilities> capabilities();
  // The probe of a local path or loopback address, on a worker; MediaException on failure, also
  // for an answer that breaks the probe rules (nativeFailure). The time limit is clamped to
  // 100 ms .. 120 s.
  QCoro::Task<MediaProbe> probe(QString input,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Queues a job for input, writing output, and returns it at once.
  std::shared_ptr<MediaJob> submit(MediaPlan plan, QString input, QString output);

  std::chrono::milliseconds pollInterval() const { return pollInterval_; }
  void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }
  // Jobs waiting behind the current one.
  int queuedCount() const { return static_cast<int>(queue_.size()); }

  // The time limit the library is given for a probe.
  static int probeTimeoutMs(std::chrono::milliseconds timeout);

 signals:
  void capabilitiesReady();

 private:
  friend class MediaJob;
  const MediaNative& native() const { return MediaNative::load(libraryPath_); }
  void pump();
  void jobEnded(MediaJob* job);
  // Takes the job out of the queue; the queue's reference, or null when it was not queued.
  std::shared_ptr<MediaJob> dequeue(MediaJob* job);

  std::optional<QString> libraryPath_;
  std::chrono::milliseconds pollInterval_{150};
  std::deque<std::shared_ptr<MediaJob>> queue_;
  std::shared_ptr<MediaJob> current_;
  std::optional<MediaCapabilities> capabilities_;
  bool capabilitiesPending_ = false;
};

}  // namespace cdl
