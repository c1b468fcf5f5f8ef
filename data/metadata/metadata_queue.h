#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "data/storage/sqlite_database.h"

namespace cdl {

// Milliseconds since the epoch; tests inject their own.
using MetadataClock = std::function<int64_t()>;
int64_t metadataSystemClock();

// One row of metadata_queue.
struct MetadataQueueItem {
  QString mediaId;
  QString inputKey;
  QString state;
  int phase = 0;
  int64_t attempts = 0;
  int64_t nextAt = 0;
  std::optional<QString> leaseOwner;
  std::optional<int64_t> leaseUntil;
  std::optional<QString> jobId;
  std::optional<QString> errorCode;
  int64_t updatedAt = 0;
  int64_t priority = 0;
};

// The identification progress of one file source's media: done and total as progressFor counts
// them, and how many of the unfinished ones last failed because the network (or the service)
// could not be reached: they wait for their retry and cannot proceed while it stays so.
struct MetadataProgress {
  int64_t done = 0;
  int64_t total = 0;
  int64_t waitingForNetwork = 0;
  bool operator==(const MetadataProgress&) const = default;
};

// Retry delays of retryable failures: 15 s doubling up to 600 s, less up to 20 % jitter.
class MetadataRetryPolicy {
 public:
  // random gives uniform numbers in [0, 1); the default is a process-wide generator.
  explicit MetadataRetryPolicy(std::function<double()> random = {});
  std::chrono::microseconds delay(int64_t attempts) const;

 private:
  std::function<double()> random_;
};

// The durable identification queue: one item per library member, taken by lease. A light object
// over a library connection; every write runs on the library writer's connection.
class MetadataQueue {
 public:
  static constexpr int64_t kLeaseMs = 720'000;

  explicit MetadataQueue(sql::Database& library, MetadataClock clock = {});

  // Creates or upgrades the table, enqueues members and schedules retryable failures 8 to 10
  // minutes after nowMs.
  static void migrate(sql::Database& library, int64_t nowMs = metadataSystemClock());
  // The two halves of migrate: the table and its indexes, then the items (members enqueued,
  // the start-up retry scheduled), which a large library takes tens of milliseconds over.
  static void migrateTable(sql::Database& library);
  static void repairItems(sql::Database& library, int64_t nowMs = metadataSystemClock());
  // A queued item for a member media that has none.
  static void observe(sql::Database& library, const QString& mediaId);
  // The statement observe runs, with the media id as ?1: callers writing many media keep it
  // prepared.
  static constexpr const char* kObserveSql =
      "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT ?1 "
      "WHERE EXISTS(SELECT 1 FROM memberships WHERE media_id=?1)";

  // Leases the next due item (phase 0 only unless online steps are allowed), or none.
  std::optional<MetadataQueueItem> claim(const QString& owner, bool allowOnline);
  // Gives back every item of the owner; the number of items.
  int release(const QString& owner);
  // True when the owner still held the item and it now carries the outcome.
  bool finish(const QString& mediaId, const QString& owner, const QString& state,
              std::chrono::microseconds delay, const std::optional<QString>& errorCode,
              const std::optional<QString>& jobId, std::optional<int> phase, bool retryable);
  bool owns(const QString& mediaId, const QString& owner);
  std::optional<MetadataQueueItem> item(const QString& mediaId);
  // Back to the start: queued, phase 0, no attempts, due now.
  void retry(const QString& mediaId);
  // Requeues failed and waiting-for-configuration items; their number.
  int retryBlocked();
  // The network (or the service) cannot be reached: every queued item says it waits for it,
  // so that all of them are counted at once, and none whose work needs the network is due
  // before `delay` from now (the work of phase 0 needs none); the number of items.
  int waitForNetwork(std::chrono::milliseconds delay);
  // A probe of the network: the waiting items are due now and keep their mark until one is
  // identified.
  int probeNetwork();
  // The network answered: the waiting items lose their mark and their attempts.
  int networkReturned();
  bool ready();
  // A row is due whose work needs no network (an offline batch claims it).
  bool readyOffline();
  bool pending(bool allowOnline = true);
  // Raises the queued items in the given order, above every earlier boost; rows changed.
  int boost(const QStringList& mediaIds);
  // (done, total) over the items of a file source's media.
  std::pair<int64_t, int64_t> progressFor(const QString& fileSourceId);
  // The same counts with the items waiting for the network, in one read.
  MetadataProgress progressDetailFor(const QString& fileSourceId);
  // Brings items in step with their input keys (in the given order) and cancels the items of
  // media found not to be members; the number of items queued or requeued.
  int reconcile(const std::vector<std::pair<QString, QString>>& keys, const QStringList& removed);

  int64_t now() const { return clock_(); }

 private:
  void expireLeases(int64_t now);
  std::optional<MetadataQueueItem> nextDue(bool allowOnline, int64_t now);

  sql::Database& db_;
  MetadataClock clock_;
};

}  // namespace cdl
