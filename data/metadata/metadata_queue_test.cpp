/*
 * Drives the identification queue and its retry delays, mostly through a library fixture whose
 * nowMs the tests move by hand, so that leases and retries run out without waiting. A typical test
 * adds media, claims under an owner name, finishes or releases the item and reads the row back.
 * The last two tests belong together: one starts two copies of this test program, and the other is
 * the body those copies run, told by environment variables which database and owner to use. The
 * processes meet through files beside the database: a list of claimed ids and a start marker for
 * each.
 */
#include "data/metadata/metadata_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSet>

#include "tests/support/metadata_fixture.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;
using test::MetadataLibrary;

// The jitter takes off random times 20 %. Attempts 5 gives 15 s * 32 = 480 s; attempts 6 would
// give 960 s and is cut to 600 s; 600 s with random 0.5 loses 10 %, leaving 540 s. The count of
// 1000000 checks that the doubling cannot overflow before the cap applies.
TEST(MetadataRetryPolicy, DelaysGrowToTenMinutesWithJitter) {
  struct Case {
    int64_t attempts;
    double random;
    std::chrono::microseconds expected;
  };
  // The largest double below 1, the top of the range random may return; 15 s then loses almost 3
  // s.
  const double almostOne = std::nextafter(1.0, 0.0);
  const Case cases[] = {
      {0, 0.0, 15s},  {0, almostOne, 12s},   {1, 0.0, 30s},   {5, 0.0, 480s},
      {6, 0.0, 600s}, {10, almostOne, 480s}, {10, 0.0, 600s}, {1000000, 0.5, 540s},
  };
  for (const auto& c : cases) {
    const auto delay = MetadataRetryPolicy([&] { return c.random; }).delay(c.attempts);
    // The full 20 % is not quite reached, so the delay has to stay above the bound, by no more
    // than one microsecond of rounding.
    if (c.random == almostOne) {
      EXPECT_GT(delay, c.expected) << c.attempts;
      EXPECT_LE(delay - c.expected, 1us) << c.attempts;
    } else {
      EXPECT_EQ(delay, c.expected) << c.attempts;
    }
  }
  MetadataRetryPolicy random;
  for (int i = 0; i < 200; ++i) {
    const auto first = random.delay(0);
    EXPECT_TRUE(first > 12s && first <= 15s);
    const auto late = random.delay(10);
    EXPECT_TRUE(late > 480s && late <= 600s);
  }
}

struct Queue : ::testing::Test {
  MetadataLibrary library;
  // Bound once, when the fixture is built, to the object library.queue points to at that time; a
  // test that reopens the library goes through library.queue instead. It must stay declared after
  // library, which its initializer reads.
  MetadataQueue& queue = *library.queue;
};

TEST_F(Queue, LeasesEndAfterTwelveMinutes) {
  library.media("a");
  auto item = queue.claim("w1", true);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, "running");
  EXPECT_EQ(item->leaseUntil, library.nowMs + 720'000);
  EXPECT_FALSE(queue.claim("w2", true));
  // The clock now equals leaseUntil exactly, and the lease already counts as ended at that
  // instant.
  library.nowMs += 720'000;
  EXPECT_FALSE(queue.owns("a", "w1"));
  EXPECT_FALSE(
      queue.finish("a", "w1", "completed", 0us, std::nullopt, std::nullopt, std::nullopt, false));
  EXPECT_EQ(library.queueState("a"), "running");  // nothing changed by the late finish
  // The row still says running, but its ended lease is enough to make it due.
  EXPECT_TRUE(queue.ready());
  // Empty lists name no media, yet the call still takes back ended leases.
  queue.reconcile({}, {});
  const auto after = queue.item("a");
  EXPECT_EQ(after->state, "queued");
  EXPECT_EQ(after->errorCode, "interrupted");
  // Taking back a lease leaves updatedAt at the time of the claim, 720 s before the present clock.
  EXPECT_EQ(after->updatedAt, library.nowMs - 720'000);
}

TEST_F(Queue, FinishCountsRetryableAttempts) {
  library.media("a");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.claim("w", true));
    ASSERT_TRUE(
        queue.finish("a", "w", "queued", 1500us, QStringLiteral("timeout"), std::nullopt, 1, true));
    // The delay is about 1 ms and the clock moves 10 ms, so the item is due again when the next
    // round claims it.
    library.nowMs += 10;
  }
  auto item = queue.item("a");
  EXPECT_EQ(item->attempts, 3);
  EXPECT_EQ(item->phase, 1);
  // The 1500 us delay counts as 1 ms, measured from the last finish, which happened 10 ms before
  // the present clock.
  EXPECT_EQ(item->nextAt, library.nowMs - 10 + 1);
  ASSERT_TRUE(queue.claim("w", true));
  ASSERT_TRUE(queue.finish("a", "w", "completed", 0us, std::nullopt, QStringLiteral("job"),
                           std::nullopt, false));
  item = queue.item("a");
  // A finish that is not retryable sets the three counted attempts back to zero.
  EXPECT_EQ(item->attempts, 0);
  EXPECT_EQ(item->jobId, "job");
  EXPECT_FALSE(item->leaseOwner);
}

TEST_F(Queue, ClaimsSkipDotFilesAndOnlineSteps) {
  library.media("hidden");
  // Both names start with a dot, which makes the claim skip this media; "bare", with no resource
  // at all, is still claimed.
  library.resource("hidden", "r1", ".a.mkv");
  library.resource("hidden", "r2", ".b.mkv");
  library.media("online");
  library.media("plain");
  library.resource("plain", "r3", "film.mkv");
  library.media("bare");
  // Phase 1 needs the network, so even the highest priority here must not let this item through
  // while claim is called with allowOnline false.
  library.db.exec("UPDATE metadata_queue SET phase=1,priority=9 WHERE media_id='online'");
  std::vector<QString> order;
  while (auto item = queue.claim("w", false)) order.push_back(item->mediaId);
  EXPECT_EQ(order, (std::vector<QString>{"bare", "plain"}));
  EXPECT_EQ(library.queueState("hidden"), "skipped");
  EXPECT_EQ(queue.item("hidden")->errorCode, "hiddenFile");
  EXPECT_TRUE(queue.pending(true));
  EXPECT_EQ(queue.claim("w", true)->mediaId, "online");
}

TEST_F(Queue, BoostsRankAboveEveryEarlierOne) {
  for (const char* id : {"a", "b", "c", "d"}) library.media(id);
  // The id "finished" has no item and is passed over, so three rows change.
  EXPECT_EQ(queue.boost({"a", "b", "c", "finished"}), 3);
  EXPECT_EQ(queue.boost({"c"}), 1);
  std::vector<QString> order;
  while (auto item = queue.claim("w", true)) order.push_back(item->mediaId);
  // The second boost puts "c" above "a" and "b", which keep their order from the first; "d" was
  // not boosted and comes last.
  EXPECT_EQ(order, (std::vector<QString>{"c", "a", "b", "d"}));
}

TEST_F(Queue, ReleaseAndRemovedMembers) {
  library.media("kept");
  library.media("gone");
  ASSERT_TRUE(queue.claim("w", true));
  ASSERT_TRUE(queue.claim("w", true));
  // Membership ends while the item is leased, so release has to decide for each item whether it
  // goes back to the queue. Both are counted, but the one without a membership is cancelled.
  library.db.exec("DELETE FROM memberships WHERE media_id='gone'");
  EXPECT_EQ(queue.release("w"), 2);
  EXPECT_EQ(library.queueState("kept"), "queued");
  EXPECT_EQ(library.queueState("gone"), "cancelled");
}

TEST_F(Queue, RetryableFailuresReturnEightToTenMinutesAfterARestart) {
  library.media("timeout");
  library.media("noResults");
  // Setting error_code to media_id gives each item the error its own id names: one "timeout",
  // which is retryable, and one "noResults", which is not.
  library.db.exec("UPDATE metadata_queue SET state='failed',error_code=media_id,lease_owner='old'");
  library.close();
  library.open();
  const int64_t start = QDateTime::currentMSecsSinceEpoch();
  const auto item = library.queue->item("timeout");
  EXPECT_EQ(item->state, "queued");
  EXPECT_FALSE(item->leaseOwner);
  // The migration uses the system clock and start is read after it, so the remaining delay can be
  // a little under 480 s; a minute of slack covers a slow reopening.
  EXPECT_GE(item->nextAt - start, 480'000 - 60'000);  // the migration ran a moment before
  EXPECT_LE(item->nextAt - start, 600'000);
  EXPECT_EQ(library.queueState("noResults"), "failed");
  library.nowMs = start + 470'000;
  EXPECT_FALSE(library.queue->claim("w", true));
  // One millisecond past the longest possible delay of 600 s, so the item is due whatever the
  // jitter was.
  library.nowMs = start + 600'001;
  EXPECT_EQ(library.queue->claim("w", true)->mediaId, "timeout");
  EXPECT_FALSE(library.queue->claim("w", true));
  EXPECT_EQ(library.queue->retryBlocked(), 1);
  EXPECT_EQ(library.queueState("noResults"), "queued");
}

TEST_F(Queue, ProgressOfAFileSource) {
  for (const char* id : {"a", "b", "c", "d"}) {
    library.media(id);
    library.db.execute("INSERT INTO media_evidence(file_source_id,media_id) VALUES ('fs',?)", id);
  }
  library.db.exec(
      "UPDATE metadata_queue SET state='completed' WHERE media_id='a';"
      "UPDATE metadata_queue SET state='waitingConfiguration' WHERE media_id='b';"
      "UPDATE metadata_queue SET state='cancelled' WHERE media_id='c';");
  // The cancelled "c" is left out of the total, while "b", waiting for configuration, counts as
  // unfinished: one of three is done.
  EXPECT_EQ(queue.progressFor("fs"), std::make_pair(int64_t{1}, int64_t{3}));
}

// Two processes claim from one file until it is empty; each gets work and no item is leased twice.
TEST(MetadataQueueProcesses, TwoProcessesNeverShareAnItem) {
  MetadataLibrary library;
  library.db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
      "INSERT INTO media(id,title) SELECT printf('m%03d',i),'t' FROM n;"
      "INSERT INTO memberships(media_id,added_at) SELECT id,1 FROM media;"
      "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT id FROM media;");
  std::vector<std::unique_ptr<QProcess>> children;
  for (int i = 0; i < 2; ++i) {
    auto child = std::make_unique<QProcess>();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CDL_QUEUE_CHILD_DB", library.path());
    environment.insert("CDL_QUEUE_CHILD_OWNER", QStringLiteral("process-%1").arg(i));
    // With two children, 1 - i names the other one: 0 waits for 1 and 1 waits for 0.
    environment.insert("CDL_QUEUE_CHILD_PEER", QStringLiteral("process-%1").arg(1 - i));
    child->setProcessEnvironment(environment);
    child->setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same executable with a filter that selects just the child test.
    child->start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=MetadataQueueChild.ClaimUntilEmpty"});
    children.push_back(std::move(child));
  }
  for (auto& child : children) {
    // Longer than the 120 s a child waits for its peer, so a child that gives up can report its
    // own failure first.
    ASSERT_TRUE(child->waitForFinished(240'000));
    ASSERT_EQ(child->exitCode(), 0) << child->readAll().toStdString();
  }
  // The children neither finish nor release anything, so each claimed row stays running under its
  // owner.
  EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_queue WHERE state='running'"), 2000);
  QSet<QString> seen;
  int claims = 0;
  for (int i = 0; i < 2; ++i) {
    QFile file(library.path() + QStringLiteral(".process-%1").arg(i));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // Both held a claim before either went on, so each has work while items are left.
    EXPECT_FALSE(lines.isEmpty()) << "process-" << i << " claimed nothing";
    // The ids a process wrote down must match the leases it holds in the table; a lease taken over
    // by the other process would leave more lines than rows.
    EXPECT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_queue WHERE lease_owner=?",
                                  QStringLiteral("process-%1").arg(i)),
              lines.size());
    for (const auto& line : lines) seen.insert(line);
    claims += lines.size();
  }
  // The two counts together expose double claims: one item leased twice would give 2001 claims but
  // 2000 distinct ids.
  EXPECT_EQ(claims, 2000);
  EXPECT_EQ(seen.size(), 2000);
  ::testing::Test::RecordProperty(
      "claimsOfTheFirstProcess",
      *library.db.queryInt("SELECT count(*) FROM metadata_queue WHERE lease_owner='process-0'"));
}

TEST(MetadataQueueChild, ClaimUntilEmpty) {
  const QString path = qEnvironmentVariable("CDL_QUEUE_CHILD_DB");
  // In an ordinary run of the whole program the variable is unset, and there is no queue to empty.
  if (path.isEmpty()) GTEST_SKIP() << "runs as the child of TwoProcessesNeverShareAnItem";
  const QString owner = qEnvironmentVariable("CDL_QUEUE_CHILD_OWNER");
  const QString peer = qEnvironmentVariable("CDL_QUEUE_CHILD_PEER");
  auto db = LibraryDatabase::openPath(path);
  MetadataQueue queue(db);
  QFile out(path + QLatin1Char('.') + owner);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  // One claim each before the race: one process could otherwise empty the queue before the
  // other has started, and the test would not see two claimers at once.
  if (auto item = queue.claim(owner, true)) out.write((item->mediaId + '\n').toUtf8());
  out.flush();
  // Created after the first claim, so that its existence tells the peer this process has had its
  // turn.
  QFile started(path + QLatin1Char('.') + owner + QStringLiteral(".started"));
  ASSERT_TRUE(started.open(QIODevice::WriteOnly));
  started.close();
  const QString peerStarted = path + QLatin1Char('.') + peer + QStringLiteral(".started");
  ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(peerStarted); }, 120'000))
      << peer.toStdString() << " never made its first claim";
  while (auto item = queue.claim(owner, true)) out.write((item->mediaId + '\n').toUtf8());
}

}  // namespace
}  // namespace cdl
