/*
 * Drives a query worker against a small library of two file sources and three media. A test writes
 * rows through the fixture's connection, sends a JSON request and runs the returned task to its
 * end, so the worker's thread reads committed data. The later tests are about timing: a close, a
 * failed start or a change of account has to meet a query at a given stage, so their order of
 * calls matters.
 */
#include "data/library/library_query_worker.h"

#include <gtest/gtest.h>

#include "data/library/library_errors.h"
#include "tests/support/library_listing_fixture.h"

namespace cdl {
namespace {

// Turns a LibraryStateError into its message; an exception of another type passes through and
// fails the test.
QString queryFailure(QCoro::Task<LibraryRows>&& task) {
  try {
    test::run(std::move(task));
  } catch (const LibraryStateError& error) {
    return error.message();
  }
  return QStringLiteral("no failure");
}

// The worker is declared after the library, so it is destroyed before the fixture whose files it
// reads.
class LibraryQueryWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.source("scanning");
    fx.source("done");
    fx.member("a", "Alpha", 3);
    fx.file("ra", "a", "done", "a.mkv");
    // b has two files in one source, so the three files of "done" make two distinct media; the
    // counts below depend on that difference.
    fx.member("b", "Beta", 2);
    fx.file("rb1", "b", "done", "b1.mkv");
    fx.file("rb2", "b", "done", "b2.mkv");
    fx.member("c", "Gamma", 1);
    fx.file("rc", "c", "scanning", "c.mkv");
  }
  Json request(Json extra = Json::object()) {
    Json message = {{"enabled", {"scanning", "done"}}, {"hidden", Json::array()}};
    message.update(extra);
    return message;
  }

  test::ListingLibrary fx;
  LibraryQueryWorker worker{fx.libraryPath(), fx.configurationPath()};
};

TEST_F(LibraryQueryWorkerTest, CountsFollowARunningScan) {
  // The update comes before the inserts, so re keeps batch-1 while rc and rd carry batch-2: two of
  // three files are counted for the scanning source. All three belong to c, so counting distinct
  // media would give 1.
  fx.library.exec(
      "INSERT INTO file_source_state VALUES ('scanning','扫描中',NULL);"
      "INSERT INTO scan_tasks VALUES ('scanning','batch-2',1);"
      "UPDATE evidence SET seen='batch-2' WHERE file_source_id='scanning';"
      "INSERT INTO resources VALUES ('rd','c','conn','/d','d.mkv',NULL);"
      "INSERT INTO evidence VALUES ('scanning','rd','batch-2',1);"
      "INSERT INTO resources VALUES ('re','c','conn','/e','e.mkv',NULL);"
      "INSERT INTO evidence VALUES ('scanning','re','batch-1',1);");
  const auto rows = test::run(worker.query(request({{"operation", "counts"}})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rowText(rows[0], "id"), "scanning");
  EXPECT_EQ(rows[0]["count"].get<int64_t>(), 2) << "files seen by the running batch";
  EXPECT_EQ(rowText(rows[1], "id"), "done");
  EXPECT_EQ(rows[1]["count"].get<int64_t>(), 2) << "distinct media with an available file";
}

TEST_F(LibraryQueryWorkerTest, FileSourceCountsSkipTheAggregateWhileTheRevisionHolds) {
  // Clearing the queue first leaves two entries: a, completed, gives done 1 and b, queued with a
  // network error, gives waiting 1, out of a total of 2.
  fx.library.exec(
      "INSERT INTO file_source_state VALUES ('scanning','扫描中',NULL);"
      "INSERT INTO scan_tasks VALUES ('scanning','batch-2',1);"
      "UPDATE evidence SET seen='batch-2' WHERE file_source_id='scanning';"
      "INSERT OR IGNORE INTO media_evidence(file_source_id,media_id) VALUES "
      "('done','a'),('done','b');"
      "DELETE FROM metadata_queue;"
      "INSERT INTO metadata_queue(media_id,state) VALUES ('a','completed');"
      "INSERT INTO metadata_queue(media_id,state,error_code) VALUES "
      "('b','queued','networkUnavailable')");
  const Json asked = {{{"id", "done"}, {"revision", -1}}, {{"id", "scanning"}, {"scanning", true}}};
  const auto rows =
      test::run(worker.query(request({{"operation", "fileSourceCounts"}, {"fileSources", asked}})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rowText(rows[0], "id"), "done");
  EXPECT_EQ(rows[0]["done"].get<int64_t>(), 1);
  EXPECT_EQ(rows[0]["total"].get<int64_t>(), 2);
  EXPECT_EQ(rows[0]["waiting"].get<int64_t>(), 1);
  EXPECT_FALSE(rows[0].contains("scanned"));
  EXPECT_EQ(rows[1]["scanned"].get<int64_t>(), 1) << "files seen by the running batch";
  // Asked again at the revision it gave: no counts, nothing read for them.
  const Json again = {{{"id", "done"}, {"revision", rows[0]["revision"]}}};
  const auto unchanged =
      test::run(worker.query(request({{"operation", "fileSourceCounts"}, {"fileSources", again}})));
  ASSERT_EQ(unchanged.size(), 1u);
  EXPECT_FALSE(unchanged[0].contains("total"));
}

TEST_F(LibraryQueryWorkerTest, AListingWithoutOptionsHasItsTotalAndUnknownOperationsGiveNothing) {
  const auto rows = test::run(worker.query(request({{"limit", 2}})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rowText(rows[0], "id"), "a");
  // The total covers the whole listing, not the page: limit 2 returns two rows of 3.
  EXPECT_EQ(rows[0]["total"].get<int64_t>(), 3);
  EXPECT_TRUE(test::run(worker.query(request({{"operation", "launch"}}))).empty());
  // The request's enabled sources decide what is visible.
  const auto narrowed =
      test::run(worker.query(Json{{"enabled", {"scanning"}}, {"hidden", {"c"}}, {"limit", 5}}));
  // rc is the one file in "scanning" and its medium c is hidden, so the two filters together leave
  // nothing.
  EXPECT_TRUE(narrowed.empty());
  EXPECT_EQ(queryFailure(worker.query(request({{"limit", "many"}}))), "limit must be an integer");
}

TEST_F(LibraryQueryWorkerTest, ClosingFailsWaitingQueriesAndRefusesLaterOnes) {
  // Waits until the thread runs; a request that could not be sent yet would fail with the other
  // message, "Library query worker closed".
  test::run(worker.query(request()));  // started
  // A count over many rows keeps the thread busy while the close comes in.
  fx.library.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000) "
      "INSERT INTO media SELECT 'x'||i,'Title '||i FROM n;"
      "INSERT INTO memberships SELECT id,10 FROM media WHERE id LIKE 'x%';");
  std::optional<QString> failure;
  auto pending = [](LibraryQueryWorker* w, Json message,
                    std::optional<QString>* out) -> QCoro::Task<void> {
    try {
      co_await w->query(std::move(message));
      *out = QStringLiteral("answered");
    } catch (const LibraryStateError& error) {
      *out = error.message();
    }
  };
  // A QCoro task runs at once up to its first suspension, so the request is on its way before
  // close() is called.
  auto task = pending(&worker, request({{"limit", 200}, {"search", "itl"}}), &failure);
  worker.close();
  test::run(std::move(task));
  EXPECT_EQ(failure, QStringLiteral("Library closed"));
  EXPECT_EQ(queryFailure(worker.query(request())), "Library query worker closed");
}

TEST_F(LibraryQueryWorkerTest, AFailedStartIsKept) {
  // The parent directory does not exist, so the library cannot be opened; both queries have to
  // report the same text.
  LibraryQueryWorker broken(fx.dir.filePath("missing/library.sqlite3"), fx.configurationPath());
  const QString first = queryFailure(broken.query(request()));
  EXPECT_NE(first, "no failure");
  EXPECT_EQ(queryFailure(broken.query(request())), first);
}

TEST_F(LibraryQueryWorkerTest, RepositoryListsOnTheThreadAndDropsAnswersForAnotherAccount) {
  auto repo = fx.repository();
  LibraryListingRequest listing;
  listing.limit = 10;
  const auto rows = test::run(repo->queryAsync(listing));
  EXPECT_EQ(rows, repo->query(listing));
  const auto resume = test::run(repo->homeDataAsync("resume"));
  EXPECT_TRUE(resume.empty());

  // A count over many rows keeps the thread busy while the account changes here.
  fx.library.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000) "
      "INSERT INTO media SELECT 'x'||i,'Title '||i FROM n;"
      "INSERT INTO memberships SELECT id,10 FROM media WHERE id LIKE 'x%';");
  // Started before the sign-in so that the request belongs to the previous account; in the other
  // order there would be no outdated answer to drop.
  auto task = repo->queryAsync(listing);
  fx.signIn("someone-else");
  EXPECT_TRUE(test::run(std::move(task)).empty()) << "an answer for the previous account";
}

}  // namespace
}  // namespace cdl
