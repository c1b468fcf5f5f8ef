#pragma once

#include <QCoroTask>
#include <QFileSystemWatcher>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "packages/media_binding/audio_fingerprint.h"
#include "packages/media_binding/media_processor.h"

namespace cdl {

class MediaProcessingService;

// An intro or outro interval of one resource, in media milliseconds.
struct SkipSegment {
  QString kind;  // "intro" or "outro"
  qint64 start = 0;
  qint64 end = 0;
  double confidence = 0;
  bool corrected = false;

  bool valid() const { return start >= 0 && start < end; }
  // {"kind", "start_ms", "end_ms", "confidence" (always a real), "corrected"} in this order.
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument for a member of the wrong type.
  static SkipSegment fromJson(const Json& json);
  bool operator==(const SkipSegment&) const = default;
};

// One audio window of an episode, in media milliseconds.
struct SkipWindow {
  qint64 start = 0;
  qint64 end = 0;
  bool operator==(const SkipWindow&) const = default;
};

// For test output.
inline void PrintTo(const SkipSegment& s, std::ostream* out) {
  *out << s.kind.toStdString() << " " << s.start << ".." << s.end << " (" << s.confidence
       << (s.corrected ? ", corrected)" : ")");
}

// The skip segments of every resource: one JSON file per resource under the media-processing
// storage root's "skip_segments", and the detection batches that find them by comparing the
// audio of a season's episodes. Writes of one resource run one after another; readers always
// see the last complete file. Main thread only.
class SeasonSkipService : public QObject {
  Q_OBJECT
 public:
  // The store of a service: made on the first call, then the same one while the service lives.
  static SeasonSkipService* of(MediaProcessingService& service);
  // A store of the files under that storage root alone (a player window's process has no
  // processing service): segments, correct, save and changed work as usual; it runs no batch.
  // It also watches the folder, so a file another process writes for a resource this store has
  // read announces that resource on changed.
  using RootProvider = std::function<QCoro::Task<std::optional<QString>>()>;
  static std::unique_ptr<SeasonSkipService> overRoot(RootProvider storageRoot);
  static std::unique_ptr<SeasonSkipService> overRoot(QString storageRoot);
  ~SeasonSkipService() override;

  // Starts a detection batch over (reference, display name) pairs and gives its status map at
  // once while it runs. Throws MediaException invalidArgument "choose_2_to_24_distinct_episodes"
  // or "season_batch_running"; unavailable for a store over a root alone.
  QCoro::Task<OrderedJson> start(QList<std::pair<ResourceRef, QString>> episodes);
  // {"task_id", "status", "completed_episodes", "total_episodes", "matches"[, "error_code"]}, or
  // none for a batch not (or no longer) in the table.
  std::optional<OrderedJson> task(const QString& batchId);
  // Asks a running batch to stop (cancelling the processing task it waits for) and gives its
  // status map; none for an unknown batch.
  QCoro::Task<std::optional<OrderedJson>> cancel(QString batchId);

  // The valid stored segments, in stored order; every problem reads as an empty list.
  QCoro::Task<QList<SkipSegment>> segments(ResourceRef ref);
  // Replaces the stored segment of that kind with a user-set one (confidence 1, corrected).
  // Throws std::invalid_argument "Invalid skip interval" for another kind or an invalid interval,
  // writing nothing; write failures reach the caller.
  QCoro::Task<void> correct(ResourceRef ref, SkipSegment segment);

  // Stores newly detected segments: earlier detected ones go, every user-set one stays, and a
  // detected segment is added only when no user-set segment of its kind is stored.
  QCoro::Task<void> save(ResourceRef ref, QList<SkipSegment> detected);

  // Where an episode of that duration is listened to for its intro (head: its first half, at
  // most 10 minutes) and its outro (tail: its last 5 minutes, never before the head's end).
  static std::pair<SkipWindow, SkipWindow> windowsFor(qint64 durationMs);
  // Windows shorter than this give no fingerprint.
  static constexpr qint64 kShortestWindowMs = 15000;
  static constexpr int kBatchTableSize = 100;

  // SHA-256 hex of the compact JSON text of [instance, item id].
  static QString key(const ResourceRef& ref);
  // The compact JSON text of a two-element text array, as hashed by key().
  static QByteArray compactPair(const QString& first, const QString& second);

 Q_SIGNALS:
  // The file of that resource has been written.
  void changed(const cdl::ResourceRef& ref);

 private:
  SeasonSkipService(MediaProcessingService* service, RootProvider root, QObject* parent);
  struct SeasonJob;
  struct EpisodeAudio;
  using Transform = std::function<QList<SkipSegment>(QList<SkipSegment>)>;
  static OrderedJson statusMap(const QString& batchId, const SeasonJob& job);
  static void check(const SeasonJob& job);
  QCoro::Task<void> run(std::shared_ptr<SeasonJob> job,
                        QList<std::pair<ResourceRef, QString>> episodes);
  QCoro::Task<void> detect(std::shared_ptr<SeasonJob> job,
                           QList<std::pair<ResourceRef, QString>> episodes);
  QCoro::Task<std::optional<AudioFingerprint>> extract(std::shared_ptr<SeasonJob> job,
                                                       ResourceRef ref, QString name,
                                                       MediaProbe probe, qint64 start, qint64 end);
  QCoro::Task<AudioFingerprint> fingerprintTask(std::shared_ptr<SeasonJob> job, QString taskId,
                                                qint64 start, std::optional<QString> cachePath,
                                                QByteArray version);
  QCoro::Task<QString> directory();
  QFuture<void> updateSegments(const ResourceRef& ref, Transform transform);
  QCoro::Task<void> runUpdate(ResourceRef ref, Transform transform, QFuture<void> previous);
  QCoro::Task<void> persist(ResourceRef ref, QList<SkipSegment> list);
  // A store over a root alone: remembers what it read, watches the folder once it exists.
  void follow(const QString& dir, const ResourceRef& ref, const QString& path,
              const QByteArray& stamp);
  static constexpr int kFollowedFiles = 16;
  QCoro::Task<void> watchFolder(QString dir);
  QCoro::Task<void> folderChanged();

  QPointer<MediaProcessingService> service_;
  RootProvider root_;  // a store over a root alone
  // Of a store over a root alone: the resources it read (the latest few), by file path, with
  // the file's last seen stamp; and the folder's watcher.
  struct Followed {
    ResourceRef ref;
    QByteArray stamp;
    // Raised by every read and write of this store: a look at the folder taken before one of
    // them is out of date.
    int generation = 0;
    bool writing = false;  // this store's own write, which announces itself
  };
  QHash<QString, Followed> followed_;
  QList<QString> followOrder_;
  // Made, used and deleted on a thread of its own: closing its inotify descriptor can take tens
  // of milliseconds of kernel time, which must not land on the UI thread when a window closes.
  QFileSystemWatcher* watcher_ = nullptr;
  bool watching_ = false;
  bool rescanning_ = false;
  bool rescanAgain_ = false;
  // Per resource key: the serial and the future of the update started last.
  QHash<QString, std::pair<int, QFuture<void>>> pending_;
  int serial_ = 0;
  // Insertion-ordered: the oldest first.
  QList<std::pair<QString, std::shared_ptr<SeasonJob>>> batches_;
  qint64 batchCounter_ = 0;
};

}  // namespace cdl
