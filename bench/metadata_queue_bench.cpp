// Claim latency of the metadata queue on a 100 000-item queue, beside the same statements run
// bare through the sqlite3 C API in the same process, alternating claim by claim.
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "data/library/library_database.h"
#include "data/metadata/metadata_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Binds by position, as many values as the statement has parameters: a to the first, text to the
// second, b to the third. SQLite reports the largest parameter number, so a statement that uses
// just ?2 counts as two and its unused ?1 takes a.
void exec(sqlite3* db, const char* sql, long long a = 0, const char* text = nullptr,
          long long b = 0) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  const int count = sqlite3_bind_parameter_count(statement);
  if (count >= 1) sqlite3_bind_int64(statement, 1, a);
  if (count >= 2 && text) sqlite3_bind_text(statement, 2, text, -1, SQLITE_TRANSIENT);
  if (count >= 3) sqlite3_bind_int64(statement, 3, b);
  // Rows are stepped through and dropped, so a SELECT does its full work.
  while (sqlite3_step(statement) == SQLITE_ROW) {
  }
  sqlite3_finalize(statement);
}

// The claim's statements in the same order, prepared per call as the queue does.
bool bareClaim(sqlite3* db, long long now) {
  // Takes the write lock at the start, so no other connection can claim the same row between the
  // SELECT and the UPDATE.
  exec(db, "BEGIN IMMEDIATE");
  // Puts back items whose lease has run out or has no end. The caller passes the same now
  // throughout, so rows this function leased until now + 720000 stay leased.
  exec(db,
       "UPDATE metadata_queue SET state='queued',lease_owner=NULL,lease_until=NULL,"
       "error_code='interrupted' WHERE state='running' AND (lease_until IS NULL OR "
       "lease_until<=?)",
       now);
  // Picks the highest priority, then the least recently updated, then the lowest id, so ties have
  // a fixed order. INDEXED BY makes the statement fail to prepare if that index can't be used,
  // instead of quietly choosing a slower plan.
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT media_id,input_key,state,phase,attempts,next_at,lease_owner,"
                     "lease_until,job_id,error_code,updated_at,priority FROM metadata_queue "
                     "INDEXED BY metadata_queue_claim WHERE state='queued' AND next_at<=? AND "
                     "EXISTS(SELECT 1 FROM memberships m WHERE m.media_id=metadata_queue.media_id)"
                     " ORDER BY priority DESC,updated_at,media_id LIMIT 1",
                     -1, &select, nullptr);
  sqlite3_bind_int64(select, 1, now);
  std::string id;
  if (sqlite3_step(select) == SQLITE_ROW) {
    // Copied at once, because SQLite frees the column's text when the statement is finalized.
    id = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
  }
  sqlite3_finalize(select);
  if (!id.empty()) {
    // Skips an item whose resources all have names starting with a dot. The first EXISTS is needed
    // because NOT EXISTS is also true of an item with no resources. The setup below inserts no
    // resources, so this costs a lookup and is not meant to change a row.
    exec(db,
         "UPDATE metadata_queue SET state='skipped',error_code='hiddenFile',updated_at=?1 WHERE "
         "media_id=?2 AND EXISTS(SELECT 1 FROM resources r WHERE "
         "r.media_id=metadata_queue.media_id) AND NOT EXISTS(SELECT 1 FROM resources r WHERE "
         "r.media_id=metadata_queue.media_id AND substr(r.name,1,1)<>'.')",
         now, id.c_str());
    // Prepared by hand because its text is the third parameter, while exec binds text second.
    sqlite3_stmt* lease = nullptr;
    sqlite3_prepare_v2(db,
                       "UPDATE metadata_queue SET state='running',lease_owner='bare',"
                       "lease_until=?,updated_at=? WHERE media_id=?",
                       -1, &lease, nullptr);
    sqlite3_bind_int64(lease, 1, now + 720000);
    sqlite3_bind_int64(lease, 2, now);
    sqlite3_bind_text(lease, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(lease);
    sqlite3_finalize(lease);
    // Reads the claimed row again after the update; the 0 goes to the unused ?1.
    exec(db,
         "SELECT media_id,input_key,state,phase,attempts,next_at,lease_owner,lease_until,job_id,"
         "error_code,updated_at,priority FROM metadata_queue WHERE media_id=?2",
         0, id.c_str());
  }
  // Reached with an empty queue too, so the transaction is closed on both paths.
  exec(db, "COMMIT");
  return !id.empty();
}

// Takes a copy because it sorts, and needs at least one value. The rank is cut down to a whole
// index: for 3000 values, 0.95 gives 2849.05 and so index 2849.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("library.sqlite3");
  auto db = cdl::LibraryDatabase::openPath(path);
  cdl::LibraryDatabase::initialize(db, false);
  constexpr int kItems = 100000;
  // One transaction for the whole fill, so 100 000 rows don't each pay for a commit.
  db.immediateTransaction([&] {
    // The recursive query counts from 1 to kItems. Padding to six digits gives m000001 to m100000,
    // whose text order is also their numeric order.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
        "INSERT INTO media(id,title) SELECT printf('m%06d',i),'title' FROM n",
        kItems);
    // Without a membership an item would fail the EXISTS test of the claim and could not be
    // picked.
    db.exec("INSERT INTO memberships(media_id,added_at) SELECT id,1 FROM media");
    // About three quarters of the items stay queued and about a tenth get a random priority. That
    // leaves some 75 000 to claim, far more than the 6000 both sides take together.
    db.exec(
        "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT id FROM media;"
        "UPDATE metadata_queue SET updated_at=abs(random()%1000000),"
        "priority=CASE WHEN random()%10=0 THEN abs(random()%1000) ELSE 0 END,"
        "state=CASE abs(random()%4) WHEN 0 THEN 'completed' ELSE 'queued' END");
  });
  // Run after the fill, so the planner's statistics describe the full tables.
  db.exec("ANALYZE");
  if (qEnvironmentVariableIsSet("CDL_BENCH_NO_SYNC")) db.exec("PRAGMA synchronous=OFF");
  sqlite3* bare = nullptr;
  sqlite3_open(path.toUtf8().constData(), &bare);
  sqlite3_busy_timeout(bare, 5000);
  // The synchronous setting belongs to a connection, so it has to be switched off here as well, or
  // one side would wait for the disk and the other would not.
  if (qEnvironmentVariableIsSet("CDL_BENCH_NO_SYNC")) exec(bare, "PRAGMA synchronous=OFF");

  cdl::MetadataQueue queue(db);
  constexpr int kClaims = 3000;
  std::vector<double> ours;
  std::vector<double> raw;
  // Read after the fill and kept for the whole run as the bare side's time.
  const long long now = cdl::metadataSystemClock();
  for (int i = 0; i < kClaims; ++i) {
    auto start = Clock::now();
    // Both sides take items from the same table in turn, so they meet nearly the same queue depth
    // and cache state.
    auto item = queue.claim(QStringLiteral("bench"), true);
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    const bool claimed = bareClaim(bare, now);
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // An empty claim does less work and would flatter the figures, so the run ends with an error
    // instead.
    if (!item || !claimed) {
      std::fprintf(stderr, "queue ran dry\n");
      return 1;
    }
  }
  sqlite3_close(bare);
  const double p50 = percentile(ours, 0.5), p95 = percentile(ours, 0.95);
  const double r50 = percentile(raw, 0.5), r95 = percentile(raw, 0.95);
  std::printf("metadata queue claim, %d items, %d claims each\n", kItems, kClaims);
  std::printf("  MetadataQueue.claim   p50 %8.1f us   p95 %8.1f us\n", p50, p95);
  std::printf("  bare sqlite3 C API    p50 %8.1f us   p95 %8.1f us\n", r50, r95);
  std::printf("  ratio                 p50 %8.2f x    p95 %8.2f x   (goal: within 2x)\n", p50 / r50,
              p95 / r95);
  return 0;
}
