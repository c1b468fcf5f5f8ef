/*
 * Keeps a persistent work queue in the metadata_queue table, one row per media id, from which
 * owners take work under timed leases. reconcile adds and resets rows, claim leases the next due
 * one, and finish stores the outcome if the lease still holds; release and expireLeases put
 * interrupted work back. Rows are not cached between calls, so several connections can share the
 * queue. MetadataRetryPolicy computes a randomised delay of the kind finish accepts. migrateTable
 * must have run first, because claiming names its indexes.
 */
#include "data/metadata/metadata_queue.h"

#include <QDateTime>
#include <QMutex>
#include <algorithm>
#include <cmath>
#include <random>

#include "core/util/json.h"

namespace cdl {

namespace {

// readItem reads these by position, so a column added or moved here must be changed there too.
constexpr const char* kColumns =
    "media_id,input_key,state,phase,attempts,next_at,lease_owner,lease_until,job_id,error_code,"
    "updated_at,priority";

// Refers to the outer table by its full name, so a statement that uses it must not give
// metadata_queue an alias.
constexpr const char* kMember =
    "EXISTS(SELECT 1 FROM memberships m WHERE m.media_id=metadata_queue.media_id)";

// Media with at least one resource whose names all begin with ".".
constexpr const char* kHiddenOnly =
    "EXISTS(SELECT 1 FROM resources r WHERE r.media_id=metadata_queue.media_id) AND NOT "
    "EXISTS(SELECT 1 FROM resources r WHERE r.media_id=metadata_queue.media_id AND "
    "substr(r.name,1,1)<>'.')";

// Expects a statement that selected kColumns and has already stepped to a row.
MetadataQueueItem readItem(sql::Statement& row) {
  MetadataQueueItem item;
  item.mediaId = row.textAt(0);
  item.inputKey = row.textAt(1);
  item.state = row.textAt(2);
  item.phase = row.intAt(3);
  item.attempts = row.int64At(4);
  item.nextAt = row.int64At(5);
  item.leaseOwner = row.optTextAt(6);
  item.leaseUntil = row.optInt64At(7);
  item.jobId = row.optTextAt(8);
  item.errorCode = row.optTextAt(9);
  item.updatedAt = row.int64At(10);
  item.priority = row.int64At(11);
  return item;
}

// Joins a transaction that is already open, since SQLite does not nest BEGIN, and otherwise opens
// an immediate one. claim and reconcile can thus be part of a larger transaction, whose end then
// decides whether their changes stay.
template <typename F>
auto inTransaction(sql::Database& db, F&& fn) -> decltype(fn()) {
  if (db.inTransaction()) return fn();
  return db.immediateTransaction(std::forward<F>(fn));
}

// As one JSON text for json_each, a batch of any length takes a single bound parameter and leaves
// the SQL unchanged.
std::string idArrayText(const QStringList& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id.toStdString());
  return list.dump();
}

// One engine serves all threads, and each draw changes its state, hence the lock.
double processRandom() {
  static QMutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  QMutexLocker lock(&mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

int64_t metadataSystemClock() { return QDateTime::currentMSecsSinceEpoch(); }

// An empty function means the shared engine; passing a fixed one makes the delays predictable.
MetadataRetryPolicy::MetadataRetryPolicy(std::function<double()> random)
    : random_(random ? std::move(random) : std::function<double()>(processRandom)) {}

// Doubles 15 seconds once per attempt up to 600, then takes off up to a fifth at random, so that
// items that failed together do not all return together. Three attempts give 120 seconds,
// shortened to somewhere above 96; from six attempts on the start value is 600.
std::chrono::microseconds MetadataRetryPolicy::delay(int64_t attempts) const {
  constexpr double kBase = 15.0;
  constexpr double kMax = 600.0;
  double seconds = kBase;
  // Stops at the cap, so even a huge count costs at most six rounds, and a negative one costs
  // none.
  for (int64_t doublings = 0; doublings < attempts && seconds < kMax; ++doublings) {
    seconds = std::min(seconds * 2, kMax);
  }
  // The function may be supplied from outside, so its result is forced into range. The largest
  // double below 1 keeps the factor above 0.8.
  const double r = std::clamp(random_(), 0.0, std::nextafter(1.0, 0.0));
  auto micros = static_cast<int64_t>(std::llround(seconds * (1.0 - 0.2 * r) * 1e6));
  // Rounding must not reach the lower bound, which r < 1 never does.
  const auto floor = static_cast<int64_t>(std::llround(seconds * 0.8 * 1e6));
  // For three attempts the bound is 96000000 microseconds, so the shortest delay is 96000001.
  if (micros <= floor) micros = floor + 1;
  return std::chrono::microseconds(std::max<int64_t>(micros, 1));
}

// An empty clock means the system clock. A supplied one must count in milliseconds too, because
// its values are stored in and compared with next_at and lease_until.
MetadataQueue::MetadataQueue(sql::Database& library, MetadataClock clock)
    : db_(library), clock_(clock ? std::move(clock) : MetadataClock(metadataSystemClock)) {}

void MetadataQueue::migrate(sql::Database& db, int64_t nowMs) {
  migrateTable(db);
  repairItems(db, nowMs);
}

void MetadataQueue::migrateTable(sql::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS metadata_queue(media_id TEXT PRIMARY KEY REFERENCES media(id),"
      "input_key TEXT NOT NULL DEFAULT '',state TEXT NOT NULL DEFAULT 'queued',"
      "phase INTEGER NOT NULL DEFAULT 0,attempts INTEGER NOT NULL DEFAULT 0,"
      "next_at INTEGER NOT NULL DEFAULT 0,lease_owner TEXT,lease_until INTEGER,job_id TEXT,"
      "error_code TEXT,updated_at INTEGER NOT NULL DEFAULT 0,priority INTEGER NOT NULL DEFAULT 0)");
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so one without this column has
  // to be altered. The check is needed because adding a column twice is an error.
  bool hasPriority = false;
  for (const auto& name : db.columnNames(QStringLiteral("metadata_queue"))) {
    if (name == QLatin1String("priority")) hasPriority = true;
  }
  if (!hasPriority) {
    db.exec("ALTER TABLE metadata_queue ADD COLUMN priority INTEGER NOT NULL DEFAULT 0");
  }
  // Has to follow the ALTER, since two of the indexes use priority. nextDue names those two with
  // INDEXED BY, which makes SQLite reject the query when the index is absent or does not fit, so
  // change both together. Their column order is the claim order, which spares a sort.
  db.exec(
      "CREATE INDEX IF NOT EXISTS metadata_queue_due ON metadata_queue(state,next_at,phase);"
      "CREATE INDEX IF NOT EXISTS metadata_queue_claim ON "
      "metadata_queue(priority DESC,updated_at,media_id,next_at) WHERE state='queued';"
      "CREATE INDEX IF NOT EXISTS metadata_queue_claim_local ON "
      "metadata_queue(priority DESC,updated_at,media_id,next_at) WHERE state='queued' AND "
      "phase=0;");
}

void MetadataQueue::repairItems(sql::Database& db, int64_t nowMs) {
  // An anti-join: probing the queue's key costs a third of building and ignoring a row per
  // member, and every start runs it.
  db.exec(
      "INSERT INTO metadata_queue(media_id) SELECT b.media_id FROM memberships b "
      "WHERE NOT EXISTS(SELECT 1 FROM metadata_queue q WHERE q.media_id=b.media_id)");
  // Gives items that failed with these codes another try in 8 to 10 minutes: 480000 ms plus a
  // random 0 to 120000 drawn for each row, which spreads the load. A next_at that is already later
  // is kept, and so are the attempts.
  db.execute(std::string("UPDATE metadata_queue SET state='queued',"
                         "next_at=max(next_at,?+480000+abs(random()%120001)),"
                         "lease_owner=NULL,lease_until=NULL WHERE state='failed' AND error_code IN "
                         "('networkUnavailable','timeout','rateLimited','conflict','cancelled',"
                         "'metadataFailed') AND ") +
                 kMember,
             static_cast<long long>(nowMs));
}

void MetadataQueue::observe(sql::Database& db, const QString& mediaId) {
  db.execute(kObserveSql, mediaId);
}

// A lease is over at lease_until itself; the <= here matches the > in owns, so at no moment do
// both hold. A running row without an end time counts as expired. next_at stays as it was, so the
// item, due when it was claimed, is due again.
void MetadataQueue::expireLeases(int64_t now) {
  db_.execute(
      "UPDATE metadata_queue SET state='queued',lease_owner=NULL,lease_until=NULL,"
      "error_code='interrupted' WHERE state='running' AND (lease_until IS NULL OR lease_until<=?)",
      static_cast<long long>(now));
}

// Chooses by highest priority, then longest unchanged, then id, and does not alter the row.
// Without allowOnline only phase 0 is considered.
std::optional<MetadataQueueItem> MetadataQueue::nextDue(bool allowOnline, int64_t now) {
  // The state and phase conditions are literals because SQLite uses a partial index only when the
  // query's own conditions imply those of the index.
  const std::string sql =
      std::string("SELECT ") + kColumns +
      (allowOnline ? " FROM metadata_queue INDEXED BY metadata_queue_claim WHERE state='queued'"
                   : " FROM metadata_queue INDEXED BY metadata_queue_claim_local "
                     "WHERE state='queued' AND phase=0") +
      " AND next_at<=? AND " + kMember + " ORDER BY priority DESC,updated_at,media_id LIMIT 1";
  auto statement = db_.prepare(sql);
  statement.bindAll(static_cast<long long>(now));
  if (!statement.step()) return std::nullopt;
  return readItem(statement);
}

// Choosing and leasing share one transaction, so two owners cannot get the same item.
std::optional<MetadataQueueItem> MetadataQueue::claim(const QString& owner, bool allowOnline) {
  return inTransaction(db_, [&]() -> std::optional<MetadataQueueItem> {
    const int64_t now = clock_();
    expireLeases(now);
    // Each round either ends the search or turns a queued item into a skipped one, so the loop
    // runs out of candidates.
    for (;;) {
      auto next = nextDue(allowOnline, now);
      if (!next) return std::nullopt;
      // Tests and marks in one statement: no changed row means that the item is not hidden and can
      // be leased. Media without any resource do not count as hidden.
      const int hidden = db_.execute(
          std::string("UPDATE metadata_queue SET state='skipped',error_code='hiddenFile',"
                      "updated_at=? WHERE media_id=? AND ") +
              kHiddenOnly,
          static_cast<long long>(now), next->mediaId);
      if (hidden > 0) continue;
      db_.execute(
          "UPDATE metadata_queue SET state='running',lease_owner=?,lease_until=?,updated_at=? "
          "WHERE media_id=?",
          owner, static_cast<long long>(now + kLeaseMs), static_cast<long long>(now),
          next->mediaId);
      // Read back so that the caller sees the lease just written.
      return item(next->mediaId);
    }
  });
}

// Hands back an owner's items without waiting for the leases to run out. Media that no longer have
// a membership become cancelled, since claim would pass them over anyway.
int MetadataQueue::release(const QString& owner) {
  return db_.execute(std::string("UPDATE metadata_queue SET state=CASE WHEN ") + kMember +
                         " THEN 'queued' ELSE 'cancelled' END,lease_owner=NULL,lease_until=NULL,"
                         "error_code='interrupted' WHERE state='running' AND lease_owner=?",
                     owner);
}

// Reads the clock anew each time, so the answer can change from true to false during a long job.
// Losing the last membership ends ownership too, even within the lease.
bool MetadataQueue::owns(const QString& mediaId, const QString& owner) {
  return db_
      .queryInt(std::string("SELECT 1 FROM metadata_queue WHERE media_id=? AND state='running' "
                            "AND lease_owner=? AND lease_until>? AND ") +
                    kMember,
                mediaId, owner, static_cast<long long>(clock_()))
      .has_value();
}

// Returns false and writes nothing once the lease is lost, so a late worker cannot overwrite the
// work of the next owner. Without a phase or job id the stored value stays.
bool MetadataQueue::finish(const QString& mediaId, const QString& owner, const QString& state,
                           std::chrono::microseconds delay, const std::optional<QString>& errorCode,
                           const std::optional<QString>& jobId, std::optional<int> phase,
                           bool retryable) {
  if (!owns(mediaId, owner)) return false;
  const int64_t now = clock_();
  const bool completed = state == QLatin1String("completed");
  const bool requeued = state == QLatin1String("queued");
  // Completion resets attempts; otherwise they grow by one only when retryable, up to 1000000. The
  // delay comes in microseconds while next_at is in milliseconds, so 15 seconds adds 15000. A
  // boost survives requeueing and is dropped in any other state.
  const int changed = db_.execute(
      "UPDATE metadata_queue SET state=?1,phase=coalesce(?2,phase),"
      "attempts=CASE WHEN ?3 THEN 0 ELSE min(attempts+?4,1000000) END,next_at=?5,"
      "lease_owner=NULL,lease_until=NULL,error_code=?6,job_id=coalesce(?7,job_id),updated_at=?8,"
      "priority=CASE WHEN ?9 THEN priority ELSE 0 END WHERE media_id=?10 AND lease_owner=?11",
      state, phase, completed, retryable ? 1 : 0,
      static_cast<long long>(now + delay.count() / 1000), errorCode, jobId,
      static_cast<long long>(now), requeued, mediaId, owner);
  // The UPDATE repeats the owner condition, so the count also catches a row that changed hands
  // after the check by owns.
  return changed == 1;
}

std::optional<MetadataQueueItem> MetadataQueue::item(const QString& mediaId) {
  auto statement =
      db_.prepare(std::string("SELECT ") + kColumns + " FROM metadata_queue WHERE media_id=?");
  statement.bindAll(mediaId);
  if (!statement.step()) return std::nullopt;
  return readItem(statement);
}

// Starts over from phase 0 whatever the state. On a running item this clears the lease, so the
// former owner's finish returns false. The new updated_at puts it behind older items of equal
// priority.
void MetadataQueue::retry(const QString& mediaId) {
  db_.execute(
      "UPDATE metadata_queue SET state='queued',phase=0,attempts=0,next_at=0,lease_owner=NULL,"
      "lease_until=NULL,error_code=NULL,updated_at=? WHERE media_id=?",
      static_cast<long long>(clock_()), mediaId);
}

// Leaves phase and updated_at alone, so the items go on at the phase they had reached and keep
// their place in the order.
int MetadataQueue::retryBlocked() {
  return db_.execute(
      "UPDATE metadata_queue SET state='queued',attempts=0,next_at=0,error_code=NULL "
      "WHERE state IN ('waitingConfiguration','failed')");
}

// Items past phase 0 are put off until at least now plus the delay. Those in phase 0 get only the
// mark and stay due, since they can also be claimed offline.
int MetadataQueue::waitForNetwork(std::chrono::milliseconds delay) {
  return db_.execute(
      "UPDATE metadata_queue SET error_code='networkUnavailable',"
      "next_at=CASE WHEN phase>0 THEN max(next_at,?) ELSE next_at END WHERE state='queued'",
      static_cast<long long>(clock_() + delay.count()));
}

// Makes the waiting items due at once but keeps their attempts and error code, so a further
// failure continues from the longer delay.
int MetadataQueue::probeNetwork() {
  return db_.execute(
      "UPDATE metadata_queue SET next_at=0 WHERE state='queued' AND "
      "error_code='networkUnavailable' AND next_at>0");
}

// In contrast to probeNetwork this forgets the failed attempts, so the back-off starts again from
// the beginning, and it takes in timeouts as well.
int MetadataQueue::networkReturned() {
  return db_.execute(
      "UPDATE metadata_queue SET attempts=0,next_at=0,error_code=NULL WHERE state='queued' AND "
      "error_code IN ('networkUnavailable','timeout')");
}

// Uses the conditions of nextDue without allowOnline, but leaves expired leases and hidden media
// aside.
bool MetadataQueue::readyOffline() {
  return db_
      .queryInt(std::string("SELECT 1 FROM metadata_queue WHERE state='queued' AND phase=0 AND "
                            "next_at<=?1 AND ") +
                    kMember + " LIMIT 1",
                static_cast<long long>(clock_()))
      .has_value();
}

// Expired leases count, because claim puts them back in the queue before it chooses. True does not
// promise an item: claim may find only hidden media, or only online phases when it may not use
// them.
bool MetadataQueue::ready() {
  const auto now = static_cast<long long>(clock_());
  return db_
      .queryInt(std::string("SELECT 1 FROM metadata_queue WHERE ((state='queued' AND next_at<=?1) "
                            "OR (state='running' AND lease_until<=?1)) AND ") +
                    kMember + " LIMIT 1",
                now)
      .has_value();
}

// Looks at neither next_at nor memberships, so work that is still waiting for its retry time
// counts as pending.
bool MetadataQueue::pending(bool allowOnline) {
  return db_
      .queryInt(allowOnline ? "SELECT 1 FROM metadata_queue WHERE state IN ('queued','running') "
                              "LIMIT 1"
                            : "SELECT 1 FROM metadata_queue WHERE state IN ('queued','running') "
                              "AND phase=0 LIMIT 1")
      .has_value();
}

// Ranks the given items above earlier boosts, in the order of the list. Only queued rows change,
// so the result can be smaller than the number of ids.
int MetadataQueue::boost(const QStringList& mediaIds) {
  // Process-wide, so that every boost of this process ranks above the earlier ones.
  static QMutex mutex;
  static int64_t previousBase = 0;
  int64_t base = 0;
  {
    QMutexLocker lock(&mutex);
    // Microsecond steps leave 1000 places per base, and the max raises the base even when the
    // clock stands still or goes back. With a base of 5000, three ids get 5003, 5002 and 5001, and
    // the next base is at least 6000. Lists of up to 1000 ids therefore never overlap.
    base = std::max(clock_() * 1000, previousBase + 1000);
    previousBase = base;
  }
  const auto count = static_cast<int64_t>(mediaIds.size());
  int changed = 0;
  auto statement =
      db_.prepare("UPDATE metadata_queue SET priority=? WHERE media_id=? AND state='queued'");
  for (int64_t index = 0; index < count; ++index) {
    statement.reset();
    statement.bindAll(static_cast<long long>(base + count - index),
                      mediaIds[static_cast<int>(index)]);
    changed += statement.execute();
  }
  return changed;
}

std::pair<int64_t, int64_t> MetadataQueue::progressFor(const QString& fileSourceId) {
  const MetadataProgress progress = progressDetailFor(fileSourceId);
  return {progress.done, progress.total};
}

// Failed, skipped and awaitingSelection items count as done, waitingConfiguration does not, and
// cancelled ones are left out altogether. A completed, a failed and a queued item with a timeout
// give 2 done of 3, with one held up by the network.
MetadataProgress MetadataQueue::progressDetailFor(const QString& fileSourceId) {
  // An item that failed for the network stays queued for its retry (and keeps its error while a
  // retry runs): it is not done, but it cannot proceed until the network answers.
  auto statement = db_.prepare(
      "SELECT count(*),coalesce(sum(state NOT IN ('queued','running','waitingConfiguration')),0),"
      "coalesce(sum(state IN ('queued','running') AND "
      "error_code IN ('networkUnavailable','timeout')),0) "
      "FROM metadata_queue WHERE state<>'cancelled' AND media_id IN "
      "(SELECT media_id FROM media_evidence WHERE file_source_id=?)");
  statement.bindAll(fileSourceId);
  // An aggregate without GROUP BY yields one row even when nothing matches, and coalesce turns its
  // null sums into 0.
  statement.step();
  return {statement.int64At(1), statement.int64At(0), statement.int64At(2)};
}

// Matches the queue to pairs of media id and input key and returns how many items were added or
// started again. An item whose key is unchanged is left alone, running or not, except for the two
// cases in the loop.
int MetadataQueue::reconcile(const std::vector<std::pair<QString, QString>>& keys,
                             const QStringList& removed) {
  return inTransaction(db_, [&]() -> int {
    const int64_t now = clock_();
    // Media that still have a membership keep their row, so the memberships must be up to date
    // before this is called.
    if (!removed.isEmpty()) {
      db_.execute(std::string("UPDATE metadata_queue SET state='cancelled',lease_owner=NULL,"
                              "lease_until=NULL WHERE media_id IN (SELECT value FROM json_each(?)) "
                              "AND state<>'cancelled' AND NOT ") +
                      kMember,
                  idArrayText(removed));
    }
    expireLeases(now);
    // Cancelling and expiring leases have been done by now, so a call with only removed ids is
    // useful too.
    if (keys.empty()) return 0;
    QStringList keyed;
    keyed.reserve(static_cast<int>(keys.size()));
    for (const auto& [id, key] : keys) keyed << id;
    const std::string keyedJson = idArrayText(keyed);

    struct Current {
      QString inputKey;
      QString state;
      int64_t updatedAt = 0;
      bool associated = false;
    };
    QHash<QString, Current> current;
    {
      // One query reads the whole batch. The LEFT JOIN keeps items that have no metadata_state
      // row; they come out as not associated.
      auto rows = db_.prepare(
          "SELECT q.media_id,q.input_key,q.state,q.updated_at,s.association IS NOT NULL "
          "FROM json_each(?) j JOIN metadata_queue q ON q.media_id=j.value "
          "LEFT JOIN metadata_state s ON s.media_id=q.media_id");
      rows.bindAll(keyedJson);
      while (rows.step()) {
        current.insert(rows.textAt(0), Current{rows.textAt(1), rows.textAt(2), rows.int64At(3),
                                               rows.intAt(4) != 0});
      }
    }
    auto restart = db_.prepare(
        "UPDATE metadata_queue SET state='queued',phase=0,attempts=0,next_at=0,lease_owner=NULL,"
        "lease_until=NULL,error_code=NULL,updated_at=? WHERE media_id=?");
    auto afterSelection = db_.prepare(
        "UPDATE metadata_queue SET state='queued',phase=1,attempts=0,next_at=0,error_code=NULL "
        "WHERE media_id=?");
    auto latestJob = db_.prepare(
        "SELECT stage,updated_at FROM metadata_jobs WHERE media_id=? "
        "ORDER BY updated_at DESC,rowid DESC LIMIT 1");
    auto upsert = db_.prepare(
        "INSERT INTO metadata_queue(media_id,input_key,updated_at) VALUES (?1,?2,?3) "
        "ON CONFLICT(media_id) DO UPDATE SET input_key=?2,state='queued',phase=0,attempts=0,"
        "next_at=0,lease_owner=NULL,lease_until=NULL,job_id=NULL,error_code=NULL,updated_at=?3");
    int count = 0;
    for (const auto& [id, key] : keys) {
      auto found = current.find(id);
      // Cancelled items fall through to the upsert even with the same key, so media that come back
      // are queued again.
      if (found != current.end() && found->inputKey == key &&
          found->state != QLatin1String("cancelled")) {
        // Marked completed although no association is stored, so the work is done again from phase
        // 0.
        if (found->state == QLatin1String("completed") && !found->associated) {
          restart.reset();
          restart.bindAll(static_cast<long long>(now), id);
          count += restart.execute() > 0 ? 1 : 0;
        } else if (found->state == QLatin1String("awaitingSelection")) {
          latestJob.reset();
          latestJob.bindAll(id);
          // An item waiting for a selection goes on at phase 1 once its newest job has completed.
          // A job older than the item's last change, say 90 against 100, belongs to an earlier
          // round and is ignored.
          if (latestJob.step() && latestJob.textAt(0) == QLatin1String("completed") &&
              latestJob.int64At(1) >= found->updatedAt) {
            afterSelection.reset();
            afterSelection.bindAll(id);
            count += afterSelection.execute() > 0 ? 1 : 0;
          }
        }
        continue;
      }
      // Taken for new, changed and cancelled items. Clearing the lease makes finish fail for a
      // worker still busy with the old input, so its outdated result is not stored. The priority
      // is kept.
      upsert.reset();
      upsert.bindAll(id, key, static_cast<long long>(now));
      upsert.execute();
      ++count;
    }
    // "+state" keeps the planner on the batch's ids: through the state index, which it takes
    // for selective, every batch of a full pass visited all queued items of the library.
    db_.execute(std::string("UPDATE metadata_queue SET state='skipped',error_code='hiddenFile',"
                            "updated_at=? WHERE media_id IN (SELECT value FROM json_each(?)) AND "
                            "+state='queued' AND ") +
                    kHiddenOnly,
                static_cast<long long>(now), keyedJson);
    // Still includes items that the statement above has just marked as skipped.
    return count;
  });
}

}  // namespace cdl
