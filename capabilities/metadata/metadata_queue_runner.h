#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capabilities/artwork/artwork_service.h"
#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/metadata_types.h"
#include "data/metadata/metadata_queue.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/metadata/tmdb/tmdb_transport.h"
#include "packages/cinderlux_recognition/media_name_parser.h"

namespace cdl {

class LibraryService;
class LibraryWriteScope;
class MetadataService;
class SourceManager;

// What a runner may be given instead of the defaults.
struct MetadataQueueRunnerOptions {
  // How the runner's TMDB transport reaches TMDB; the public API unless a test points elsewhere.
  TmdbTransportOptions tmdb;
  // Reads the TMDB configuration each time it is called: the trimmed token and the cloud flag.
  // The default reads the "metadata" settings and the secure store like the TMDB settings do.
  std::function<QCoro::Task<TmdbConfig>()> readConfig;
  // The runner's artwork service: its media processing (video covers), image host and cache
  // folder; the runner adds the retained artwork and the library path.
  ArtworkServiceOptions artwork;
};

// Works the persistent metadata queue without the user: claims items under a lease, imports
// sidecars, identifies at TMDB, refreshes and loads artwork through its own metadata and artwork
// services, and finishes each row with a state, a phase and an error code. Main thread only.
class MetadataQueueRunner : public QObject {
  Q_OBJECT
 public:
  static constexpr int kBatchItems = 12;
  static constexpr std::chrono::seconds kBatchClaimWindow{180};
  // When the network cannot be reached, how long the queue waits before an item tries again.
  static constexpr std::chrono::milliseconds kNetworkRetry{60'000};
  static inline const QString kMatchRule = QStringLiteral("original-title-alias-year-v4");
  static inline const QString kReconcileRule =
      QStringLiteral("3/original-title-alias-year-v4/cover-one-fifth-v2");
  static inline const QString kCoverPrefix = QStringLiteral("video-cover-one-fifth:");

  MetadataQueueRunner(LibraryService& library, SourceManager& sources,
                      MetadataQueueRunnerOptions options = {}, QObject* parent = nullptr);
  ~MetadataQueueRunner() override;

  // One batch: at most 12 items, none claimed after 180 s. Does nothing when stopped, when the
  // library is closing or while a batch of this runner runs. A failure of the batch itself is
  // rethrown after its leases were released.
  QCoro::Task<void> runBatch(bool allowOnline = true);
  // Brings the queue in step with the library; the number of items queued or requeued (0 when
  // stopped or closing).
  QCoro::Task<int> reconcile(bool full = true);
  // Final: ends the batch after its current step and gives its leases back.
  void stop();
  QCoro::Task<void> dispose();

  bool stopped() const { return stopped_; }
  bool running() const { return owner_.has_value(); }
  const std::optional<QString>& currentMediaId() const { return currentMediaId_; }
  MetadataQueue queue();
  // The metadata service once built (the first item of a batch builds it).
  MetadataService* service() const { return service_.get(); }
  bool onlineReady() const { return onlineReady_; }
  // The last batch ended on an item that could not reach the network (or the service); the
  // queue's items left all wait for it.
  bool networkDown() const { return networkDown_; }
  // The next batch probes the network: the first item it gets an answer for clears the marks
  // of the items that wait for the network.
  void probeNetwork() { probing_ = true; }

  // The matcher applied to search candidates.
  static bool hasTitleMatch(const MediaNameEvidence& evidence,
                            const QList<MetadataRecord>& candidates);
  static std::optional<MetadataRecord> uniqueMatch(const MediaNameEvidence& evidence,
                                                   const QList<MetadataRecord>& candidates,
                                                   bool complete);
  static QCoro::Task<std::optional<MetadataRecord>> aliasMatch(MediaNameEvidence evidence,
                                                               QList<MetadataRecord> candidates,
                                                               MetadataService* service,
                                                               bool complete);

  // A new lease owner: microseconds since the epoch, "-", a secure random 32-bit number.
  static QString newOwner();

 private:
  struct Finish;

  QCoro::Task<std::optional<MetadataQueueItem>> claim(QString owner, bool allowOnline);
  QCoro::Task<void> release(QString owner);
  QCoro::Task<void> batchLoop(QString owner, bool allowOnline);
  QCoro::Task<void> process(QString mediaId, QString owner, int phase, bool allowOnline);
  QCoro::Task<void> identifyOnline(QString mediaId, QString owner, MediaNameEvidence evidence);
  // The same name read with its year as part of the title, or a title's last number as the
  // year; none when the name has neither.
  static std::optional<MediaNameEvidence> otherYearReading(const MediaNameEvidence& evidence);
  QCoro::Task<void> handleFailure(QString mediaId, QString owner, bool allowOnline,
                                  std::exception_ptr error);
  QCoro::Task<std::optional<MetadataRecord>> match(QString jobId, MediaNameEvidence evidence,
                                                   std::optional<int> nearYear);
  QCoro::Task<void> extra(QString mediaId, QString owner, MediaNameEvidence evidence,
                          bool allowOnline);
  QCoro::Task<void> images(QString mediaId, QString owner);
  // A confirmed match's end: its images loaded, its row finished "completed".
  QCoro::Task<void> completed(QString mediaId, QString owner, QString jobId);
  QCoro::Task<void> fallbackCover(QString mediaId, QString owner,
                                  std::optional<QString> pendingJob);
  QCoro::Task<bool> finish(QString mediaId, QString owner, QString state, Finish how);
  // A finish as one write does it: the row, and the batch's next item claimed with it.
  struct FinishPlan;
  using FinishAnswer = std::pair<bool, std::optional<MetadataQueueItem>>;
  FinishPlan finishPlan(const QString& mediaId, const QString& owner, const QString& state,
                        const Finish& how);
  static FinishAnswer finishIn(LibraryWriteScope& scope, const FinishPlan& plan);
  // What an automatic search adds to its job's input: the rule it is matched by.
  static OrderedJson matchNotes(std::optional<int> yearRetry);
  QCoro::Task<MetadataService*> metadata(bool allowOnline);
  QCoro::Task<void> registerTmdb();
  QCoro::Task<TmdbConfig> readConfig();

  bool valid(const QString& mediaId, const QString& owner);
  bool leaseHeld(const QString& mediaId, const QString& owner);
  bool canApply(const QString& mediaId);
  bool closing() const;
  bool lacksDetails(const QString& mediaId);
  QList<MetadataRecord> candidatesOf(const QString& jobId);

  LibraryService& library_;
  SourceManager& sources_;
  MetadataQueueRunnerOptions options_;
  std::unique_ptr<ArtworkService> artwork_;
  std::shared_ptr<MetadataRegistry> registry_;
  std::unique_ptr<MetadataService> service_;
  bool onlineReady_ = false;
  bool networkDown_ = false;
  bool probing_ = false;
  std::optional<QString> lastFailureCode_;
  // While an item runs: its finish may claim the batch's next item in the same transaction
  // (online or not, until when); the item it claimed.
  struct ClaimNext {
    bool allowOnline = false;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<ClaimNext> claimNext_;
  std::optional<MetadataQueueItem> nextItem_;
  bool stopped_ = false;
  bool disposed_ = false;
  std::optional<QString> owner_;
  std::optional<QString> currentMediaId_;
};

}  // namespace cdl
