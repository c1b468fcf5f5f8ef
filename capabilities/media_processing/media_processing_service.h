#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "data/storage/sqlite_database.h"
#include "packages/media_binding/media_errors.h"
#include "packages/media_binding/media_presets.h"
#include "packages/media_binding/media_processor.h"

namespace cdl {

class CapabilitySwitches;
class LibraryWriter;
class SourceManager;

// Open while no start-up recovery of media processing runs: submissions and video covers wait
// for it, since the recovery deletes part files and interrupts unfinished tasks.
class MediaRecoveryGate : public QObject {
  Q_OBJECT
 public:
  static MediaRecoveryGate& instance();
  bool isOpen() const { return running_ == 0; }
  QCoro::Task<void> waitOpen();
  void enter() { ++running_; }
  void leave();
 Q_SIGNALS:
  void opened();

 private:
  int running_ = 0;
};

// What taskOutput gives for a succeeded task with an existing artifact.
struct MediaTaskOutput {
  ResourceRef resource;
  QString resourceName;
  QString path;
  std::optional<qint64> startMs;
  std::optional<qint64> endMs;
};

// Turns library resources into processed files by the ten presets: one task row per request in
// processing_tasks, one job of the shared media processor per task, one artifact (a file below
// "artifacts" and a row in media_artifacts) per finished task, 5 GiB of artifacts at most; a
// submission over the quota first evicts the oldest artifacts nothing refers to (evict()).
// Everything runs on the main thread; writes go through the library writer, reads through the
// service's own connection, and every change event follows its write.
class MediaProcessingService : public QObject {
  Q_OBJECT
 public:
  using RootProvider = std::function<QCoro::Task<std::optional<QString>>()>;
  static constexpr qint64 kArtifactQuota = 5368709120LL;

  // processor: the shared one when null (tests give their own).
  MediaProcessingService(sql::Database library, RootProvider root, SourceManager* sources,
                         CapabilitySwitches* switches, LibraryWriter* writer,
                         MediaProcessor* processor = nullptr, QObject* parent = nullptr);
  ~MediaProcessingService() override;

  // "media_processing" in the application support directory, or none (not created here).
  static QCoro::Task<std::optional<QString>> defaultRoot();
  // The process-wide processor, made on first use (on the main thread).
  static MediaProcessor& sharedProcessor();

  // The storage root's path; MediaException(unavailable) when there is none.
  QCoro::Task<QString> storageRoot();

  bool available();
  // Whether the native media library loads, whatever the capability switches say.
  bool nativeAvailable() { return processor().available(); }
  QCoro::Task<OrderedJson> submit(MediaOperation operation, QString presetId, int revision,
                                  ResourceRef resource, PlanRequest request, QString resourceName,
                                  std::optional<QString> attemptOf = std::nullopt);
  std::optional<OrderedJson> task(const QString& id);
  std::vector<OrderedJson> tasks();
  QCoro::Task<OrderedJson> cancel(QString id);
  QCoro::Task<OrderedJson> retry(QString id);
  std::optional<MediaTaskOutput> taskOutput(const QString& id);
  std::optional<QString> artifactPath(const QString& id);
  QCoro::Task<void> deleteArtifact(QString id);
  // The artifact quota in bytes (kArtifactQuota unless a test sets another).
  void setArtifactQuota(qint64 bytes) { quota_ = bytes; }
  qint64 artifactQuota() const { return quota_; }
  // While kept (counted), a task's output is never evicted: a caller is about to read it.
  void keepOutput(const QString& taskId) { ++kept_[taskId]; }
  void releaseOutput(const QString& taskId) {
    if (--kept_[taskId] <= 0) kept_.remove(taskId);
  }
  // One page of a text subtitle artifact: {"text", "offset", "total_characters", "next_offset"}.
  QCoro::Task<OrderedJson> subtitleText(QString artifactId, qint64 offset);
  QCoro::Task<MediaProbe> probe(ResourceRef resource);
  QCoro::Task<MediaCapabilities> capabilities();

  // Start-up recovery: interrupts unfinished tasks and reconciles "artifacts" with its rows.
  QCoro::Task<void> recover();
  // Cancels every running job and closes the change stream.
  void dispose();

  // The image bytes of a frame at a fifth of a video, through the shared processor (or the
  // given one).
  static QCoro::Task<QByteArray> videoCover(SourceManager* sources, ResourceRef video,
                                            MediaProcessor* processor = nullptr);
  // The file-name-safe short form of a resource name (display names only).
  static QString safeName(const QString& name);

  // The processor this service's jobs and probes use.
  MediaProcessor& mediaProcessor() { return processor(); }

  // A new id: prefix, "-" and 12 lower-case hexadecimal digits from a secure source.
  static QString newId(const QString& prefix);

 Q_SIGNALS:
  // A task's row changed (after the write) or its artifact was published.
  void changed(const QString& taskId);

 private:
  struct Input {
    QString path;
    std::shared_ptr<PlayableStream> stream;
  };
  static QCoro::Task<Input> openResource(SourceManager* sources, ResourceRef resource);
  static QCoro::Task<void> releaseInput(std::shared_ptr<PlayableStream> stream);
  MediaProcessor& processor() { return processor_ ? *processor_ : sharedProcessor(); }

  QCoro::Task<void> execute(QString id, MediaPreset preset, ResourceRef resource,
                            PlanRequest request);
  QCoro::Task<void> runTask(QString id, MediaPreset preset, ResourceRef resource,
                            PlanRequest request, std::shared_ptr<Input> input);
  QCoro::Task<void> publish(QString id, MediaPreset preset, QString output, qint64 bytes);
  // at: the row's "updated" time (now when none).
  QCoro::Task<void> update(QString id, std::vector<std::pair<std::string, Json>> columns,
                           std::optional<qint64> at = std::nullopt);
  // at: when the progress was taken, the time its once-a-second rule measured.
  QCoro::Task<void> writeProgress(QString id, MediaJobProgress progress, qint64 at);
  QCoro::Task<QString> directory(QString name);
  qint64 usedBytes();
  // Deletes unreferenced artifacts, oldest first, until the quota has room; whether it has.
  QCoro::Task<bool> evict();
  std::optional<OrderedJson> taskJson(const QString& id);

  sql::Database library_;
  RootProvider root_;
  QPointer<SourceManager> sources_;
  CapabilitySwitches* switches_;
  LibraryWriter* writer_;
  MediaProcessor* processor_;
  QHash<QString, std::shared_ptr<MediaJob>> running_;
  QSet<QString> cancelled_;
  QHash<QString, qint64> lastProgressWrite_;
  QHash<QString, int> kept_;
  qint64 quota_ = kArtifactQuota;
  bool closed_ = false;
};

}  // namespace cdl
