/*
 * Checks which queue items a reconcile pass requeues, how it works through its batches and how its
 * cost grows with the library. The fixture runs passes over a test library and notes the dirty
 * marks left after each batch. The requeue tests first settle the library, then change one input
 * at a time and compare the returned count with the queue's states, so the steps within a test
 * depend on their order. The scale test compares SQLite's work for two library sizes, and the last
 * test sends the same operation through the shared library writer.
 */
#include "data/metadata/metadata_reconciler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "data/library/library_write_worker.h"
#include "tests/support/metadata_fixture.h"

namespace cdl {
namespace {

using test::MetadataLibrary;

struct Reconciler : ::testing::Test {
  MetadataLibrary library;
  QHash<QString, int64_t> revisions{{"src", 1}};
  QString rule = QStringLiteral("3/original-title-alias-year-v4/cover-one-fifth-v2");
  // One entry per yield, added up over all passes of a test, so it has to be read before a later
  // pass appends to it.
  std::vector<int64_t> marksLeft;

  int run(bool full) {
    MetadataReconciler::Options options;
    options.revisions = revisions;
    options.rule = rule;
    options.full = full;
    options.clock = library.clock();
    // Called after a batch's marks are gone, the last batch included. Returning true lets the pass
    // go on to its end.
    options.yieldBatch = [this] {
      marksLeft.push_back(*library.db.queryInt("SELECT count(*) FROM metadata_dirty"));
      return true;
    };
    return MetadataReconciler::run(library.db, library.configuration, options);
  }
  // Brings the library to a state where another pass finds nothing to do: input keys are stored,
  // items are completed and associated, and no marks remain. The association matters because a
  // completed item without one is queued again. The marks go last, so a later partial pass sees
  // only what the test changed after this call.
  void settle() {
    run(true);
    library.db.exec("UPDATE metadata_queue SET state='completed'");
    library.db.exec(
        "INSERT OR IGNORE INTO metadata_state(media_id,fallback_title) "
        "SELECT id,title FROM media");
    library.db.exec(
        "UPDATE metadata_state SET association='{\"provider\":\"tmdb\",\"kind\":"
        "\"movie\",\"id\":\"1\"}'");
    library.db.exec("DELETE FROM metadata_dirty");
  }
};

TEST_F(Reconciler, DirtyMarksRunInBatchesOfTwoHundred) {
  library.db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<450) "
      "INSERT INTO media(id,title) SELECT printf('m%03d',i),'t' FROM n;"
      "INSERT INTO memberships(media_id,added_at) SELECT id,1 FROM media;");
  // Starts from an empty queue, so the 450 counted below are all items this pass creates.
  library.db.exec("DELETE FROM metadata_queue");
  ASSERT_EQ(library.db.queryInt("SELECT count(*) FROM metadata_dirty"), 450);
  EXPECT_EQ(run(false), 450);
  // 450 marks in batches of 200 leave 250, then 50, and the last batch of 50 leaves 0.
  EXPECT_EQ(marksLeft, (std::vector<int64_t>{250, 50, 0}));
  EXPECT_EQ(library.store->setting("nameRule"), rule);
  EXPECT_EQ(run(false), 0);
  // A full pass visits all 450 members again, but their keys and the stored rule are unchanged, so
  // nothing is requeued.
  EXPECT_EQ(run(true), 0);
}

TEST_F(Reconciler, ChangedInputsRequeueAtPhaseZero) {
  library.media("film");
  library.resource("film", "r1", "film.mkv");
  library.media("other");
  library.resource("other", "r2", "other.mkv", "elsewhere");
  settle();
  EXPECT_EQ(run(true), 0);

  // A second resource changes the input key of the film, and its dirty mark is enough for a
  // partial pass to find it.
  library.resource("film", "r3", "film.part2.mkv");
  EXPECT_EQ(run(false), 1);
  EXPECT_EQ(library.queueState("film"), "queued");
  EXPECT_EQ(library.queue->item("film")->phase, 0);
  EXPECT_EQ(run(false), 0);

  settle();
  // The revision counts only for members with a resource from that source. The resource of "other"
  // comes from "elsewhere", so one item of the two is requeued.
  revisions["src"] = 2;  // the source's configuration was edited
  EXPECT_EQ(run(true), 1);
  EXPECT_EQ(library.queueState("other"), "completed");

  settle();
  // This setting is part of the input key of both members, whatever their sources, hence the count
  // of 2.
  library.store->setSetting("tmdbRevision", "1700000000000001");
  EXPECT_EQ(run(true), 2);
}

TEST_F(Reconciler, MembershipSelectionAndRuleChanges) {
  library.media("gone");
  library.media("picked");
  library.media("lost");
  library.media("done");
  settle();
  // Leaves the library, then comes back.
  library.db.exec("DELETE FROM memberships WHERE media_id='gone'");
  // Cancelling the item of a media that left the library changes its state but does not add to the
  // count.
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(library.queueState("gone"), "cancelled");
  library.db.exec("INSERT INTO memberships(media_id,added_at) VALUES ('gone',1)");
  EXPECT_EQ(run(false), 1);
  EXPECT_EQ(library.queueState("gone"), "queued");

  // A selection made after the item began waiting continues at phase 1; an older one does not.
  library.db.exec(
      "UPDATE metadata_queue SET state='awaitingSelection',updated_at=100 "
      "WHERE media_id IN ('picked','lost');"
      "INSERT INTO metadata_jobs(id,media_id,stage,revision,input,updated_at) VALUES "
      "('j1','picked','completed',0,'{}',150),('j2','lost','completed',0,'{}',50);"
      "UPDATE metadata_state SET association=NULL WHERE media_id='done';");
  // The two are "picked", whose job at 150 is later than the wait that began at 100, and "done",
  // which lost its association. The job of "lost" at 50 is too old, and "gone" is already queued.
  EXPECT_EQ(run(true), 2);
  EXPECT_EQ(library.queueState("picked"), "queued");
  EXPECT_EQ(library.queue->item("picked")->phase, 1);
  EXPECT_EQ(library.queueState("lost"), "awaitingSelection");
  // A completed item whose association went is identified again.
  EXPECT_EQ(library.queueState("done"), "queued");

  library.db.exec(
      "UPDATE metadata_queue SET state='unmatched' WHERE media_id='gone';"
      "UPDATE metadata_state SET association=NULL WHERE media_id='gone';"
      "UPDATE metadata_queue SET state='completed' WHERE media_id='done';"
      "UPDATE metadata_state SET association='{\"provider\":\"tmdb\",\"kind\":\"movie\","
      "\"id\":\"1\"}' WHERE media_id='done';");
  // A new rule gives unmatched items another try and leaves completed ones with an association
  // alone, so "gone" is the one item counted.
  rule = QStringLiteral("4/next-rule");
  EXPECT_EQ(run(true), 1);
  EXPECT_EQ(library.queueState("gone"), "queued");
  EXPECT_EQ(library.queueState("done"), "completed");
  EXPECT_EQ(library.store->setting("nameRule"), "4/next-rule");
  // The pass before stored the new rule, so this one no longer sees a rule change.
  EXPECT_EQ(run(true), 0);
}

// SQLite's own steps for one pass: a pass's batches must each cost the same in a larger library.
int64_t reconcileSteps(int items, bool full) {
  // A test fixture is abstract until TestBody is defined; the empty body allows it to be used as a
  // plain object here.
  struct Run : Reconciler {
    void TestBody() override {}
  } r;
  r.library.db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
      "INSERT INTO media(id,title) SELECT printf('m%05d',i),'t' FROM n",
      static_cast<long long>(items));
  r.library.db.exec(
      "INSERT INTO memberships(media_id,added_at) SELECT id,1 FROM media;"
      "INSERT INTO resources(id,media_id,source,item,name) "
      "SELECT 'r'||id,id,'src','r'||id,id||'.mkv' FROM media;"
      "INSERT INTO resource_locators(source,item,resource_id) SELECT 'src','r'||id,'r'||id "
      "FROM media;");
  // Stores the input keys and fills the queue before counting starts, so the measured pass is not
  // charged for the first fill.
  r.run(true);
  if (full) {
    // Items the identification could not match wait for a new rule.
    r.library.db.exec("UPDATE metadata_queue SET state='unmatched'");
    r.rule = QStringLiteral("4/next-rule");
  } else {
    // A library not identified yet: every item is queued, one media changed.
    r.library.db.exec("INSERT INTO metadata_dirty(media_id) VALUES ('m00001')");
  }
  int64_t steps = 0;
  // SQLite calls the handler about once per 10 virtual machine instructions, so the result is in
  // units of ten. The fixture's own count of dirty marks after each batch runs on this connection
  // and is included.
  sqlite3_progress_handler(
      r.library.db.handle(), 10,
      [](void* count) {
        ++*static_cast<int64_t*>(count);
        // Any other value would interrupt the running statement.
        return 0;
      },
      &steps);
  r.run(full);
  // The handler points at a local variable, so it is removed before the function returns.
  sqlite3_progress_handler(r.library.db.handle(), 0, nullptr, nullptr);
  return steps;
}

TEST(MetadataReconcilerScale, APassGrowsWithWhatItReadsNotWithTheQueue) {
  // One dirty media: the same work beside 400 or 4 000 queued or unmatched items.
  const int64_t small = reconcileSteps(400, false);
  const int64_t large = reconcileSteps(4000, false);
  EXPECT_LT(large, small * 2) << small << " steps beside 400 items, " << large << " beside 4000";
  // A full pass with a new rule: ten times the media, ten times the work (each batch alone
  // visiting every unmatched item made it 13.7 times).
  const int64_t fullSmall = reconcileSteps(400, true);
  const int64_t fullLarge = reconcileSteps(4000, true);
  // 400 media make 2 batches and 4000 make 20, so linear work gives a factor near 10. The limit of
  // 12 leaves some room above that.
  EXPECT_LT(fullLarge, fullSmall * 12)
      << fullSmall << " steps for 400, " << fullLarge << " for 4000";
}

TEST(MetadataReconcileOperation, RunsOnTheLibraryWriter) {
  MetadataLibrary library;
  library.media("a");
  library.media("b");
  library.db.exec("DELETE FROM metadata_queue");
  // The fixture closes its databases before the writer opens the same files by path.
  library.close();
  const QString configuration = QDir(library.dir.path()).filePath("configuration.sqlite3");
  auto shared = LibraryWriteWorker::shared(library.path(), configuration);
  Json arguments = {{"full", true}, {"revisions", Json::object()}, {"rule", "r"}};
  const Json count = test::run(shared->request(QStringLiteral("metadataReconcile"), arguments));
  EXPECT_EQ(count, 2);
  const Json again = test::run(shared->request(QStringLiteral("metadataReconcile"), arguments));
  // The first request stored the keys and the rule, so the same arguments find nothing changed.
  EXPECT_EQ(again, 0);
  shared->close();
}

}  // namespace
}  // namespace cdl
