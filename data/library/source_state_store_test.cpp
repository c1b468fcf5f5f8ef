/*
 * Checks the store on real SQLite files in temporary directories, first without a writer, then
 * with one whose writes wait for the test. GatedWriter parks each write behind a promise, so a
 * test can compare what the store answers with what the table holds before and after releaseNext.
 * The last test replaces it with the real worker and a second connection to the same file.
 */
#include "data/library/source_state_store.h"

#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QDir>
#include <QFuture>
#include <QPromise>
#include <deque>

#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// A writer that holds each write until the test lets it through, then runs it inline.
class GatedWriter : public LibraryWriter {
 public:
  // The scope wraps the test's own connection, so a released write shows up in queries on that
  // same database.
  explicit GatedWriter(sql::Database* db) : scope_(db) {}

  // Runs up to the co_await as soon as it is called, so waiting() counts a write from the moment
  // the store sends it. The function itself runs after its gate has opened.
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool) override {
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    QFuture<void> opened = gate->future();
    gates_.push_back(gate);
    auto function = std::make_shared<LibraryWriteFunction>(std::move(fn));
    co_await opened;
    co_return (*function)(scope_);
  }

  // Opens the oldest gate, so writes land in the order they were sent. There must be one waiting,
  // as front() on an empty deque is undefined. The waiting coroutine is resumed through the event
  // loop, hence the processEvents calls; the second gives follow-up events a turn.
  void releaseNext() {
    auto gate = gates_.front();
    gates_.pop_front();
    gate->finish();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  size_t waiting() const { return gates_.size(); }

 private:
  LibraryWriteScope scope_;
  std::deque<std::shared_ptr<QPromise<void>>> gates_;
};

// The member order matters: path is built from dir and db from path, and destruction in reverse
// closes the database before its directory is removed.
struct StateFile {
  QTemporaryDir dir = test::makeTempDir();
  QString path = QDir(dir.path()).filePath(QStringLiteral("library.sqlite3"));
  sql::Database db = LibraryDatabase::openPath(path);
};

const QString kId = QStringLiteral("smb-1");

TEST(SourceStateStore, RevisionsAndStatusesFollowSavesAndCalls) {
  StateFile file;
  SourceStateStore store(&file.db);
  store.reset(kId, 3, "pending");
  store.mark(kId, 3, "ready");
  EXPECT_EQ(store.get(kId), (SourceStateRow{kId, 3, 3, "ready", std::nullopt}));

  // Revision 4 fails, so it becomes the desired revision while 3 stays the applied one.
  store.mark(kId, 4, "failed", QStringLiteral("networkUnavailable"));
  EXPECT_EQ(store.get(kId),
            (SourceStateRow{kId, 4, 3, "failed", QStringLiteral("networkUnavailable")}));

  // Saving again drops the error of the failed attempt but still keeps applied revision 3.
  store.reset(kId, 5, "disabled");
  EXPECT_EQ(store.get(kId), (SourceStateRow{kId, 5, 3, "disabled", std::nullopt}));

  store.mark(kId, 5, "ready");
  EXPECT_EQ(store.get(kId), (SourceStateRow{kId, 5, 5, "ready", std::nullopt}));

  store.remove(kId);
  EXPECT_EQ(store.get(kId), std::nullopt);
}

TEST(SourceStateStore, CreatesItsTableOnlyWhenMissing) {
  StateFile file;
  { SourceStateStore store(&file.db); }
  EXPECT_TRUE(file.db.tableExists(QStringLiteral("source_state")));
  EXPECT_EQ(file.db.columnNames(QStringLiteral("source_state")),
            (std::vector<QString>{"instance_id", "desired_revision", "applied_revision", "status",
                                  "error_code"}));

  StateFile other;
  // SQLite keeps the text of a CREATE TABLE, comment included, in sqlite_master. Finding "kept"
  // there afterwards proves that the constructor left this table alone.
  other.db.exec(
      "CREATE TABLE source_state(instance_id TEXT PRIMARY KEY,desired_revision INTEGER NOT NULL,"
      "applied_revision INTEGER,status TEXT NOT NULL,error_code TEXT /* kept */)");
  { SourceStateStore store(&other.db); }
  EXPECT_TRUE(other.db.queryText("SELECT sql FROM sqlite_master WHERE name='source_state'")
                  ->contains("kept"));
}

TEST(SourceStateStore, PendingWritesAreAnsweredUntilTheLatestHasLanded) {
  StateFile file;
  auto writer = std::make_shared<GatedWriter>(&file.db);
  SourceStateStore store(&file.db, writer);
  store.mark(kId, 1, "initialized");
  store.mark(kId, 1, "ready");
  EXPECT_EQ(store.get(kId)->status, QStringLiteral("ready"));
  // Both marks are still held back, so the table is empty although the store already answers
  // "ready".
  EXPECT_EQ(file.db.queryInt("SELECT COUNT(*) FROM source_state"), 0);
  ASSERT_EQ(writer->waiting(), 2u);

  writer->releaseNext();  // the first write lands; the overlay still answers the second
  EXPECT_EQ(file.db.queryText("SELECT status FROM source_state"), QStringLiteral("initialized"));
  EXPECT_EQ(store.get(kId)->status, QStringLiteral("ready"));
  writer->releaseNext();
  EXPECT_EQ(file.db.queryText("SELECT status FROM source_state"), QStringLiteral("ready"));
  EXPECT_EQ(store.get(kId), (SourceStateRow{kId, 1, 1, "ready", std::nullopt}));

  // A failed write is swallowed and reads fall back to the table.
  store.remove(kId);
  EXPECT_EQ(store.get(kId), std::nullopt);
  // The delete is already queued but has not run, so the trigger makes it abort on release. Until
  // then the overlay reported the row as gone; afterwards the stored "ready" row is visible again.
  file.db.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON source_state BEGIN SELECT RAISE(ABORT,'no'); END");
  writer->releaseNext();
  EXPECT_EQ(store.get(kId)->status, QStringLiteral("ready"));
}

TEST(SourceStateStore, ARowThatAlreadySaysSoIsNotWrittenAgain) {
  StateFile file;
  auto writer = std::make_shared<GatedWriter>(&file.db);
  SourceStateStore store(&file.db, writer);
  store.mark(kId, 1, "ready");
  store.mark(kId, 1, "ready");  // the pending write already carries this row
  EXPECT_EQ(writer->waiting(), 1u);
  writer->releaseNext();
  store.mark(kId, 1, "ready");  // the table already holds it
  // Equal to the stored row as well: reset carries over applied revision 1, and there was no error
  // to clear.
  store.reset(kId, 1, "ready");
  EXPECT_EQ(writer->waiting(), 0u);

  // Anything that differs is written: another status, error or revision.
  store.mark(kId, 1, "failed", QStringLiteral("timeout"));
  store.mark(kId, 1, "failed", QStringLiteral("authRequired"));
  store.mark(kId, 2, "failed", QStringLiteral("authRequired"));
  store.reset(kId, 3, "pending");
  // The four calls differ in turn by status, error, revision and again status with revision. None
  // is "ready", so the applied revision is still 1 at the end.
  EXPECT_EQ(writer->waiting(), 4u);
  while (writer->waiting() > 0) writer->releaseNext();
  EXPECT_EQ(file.db.queryText("SELECT status FROM source_state"), QStringLiteral("pending"));
  EXPECT_EQ(store.get(kId), (SourceStateRow{kId, 3, 1, "pending", std::nullopt}));
}

TEST(SourceStateStore, RowsAreSharedByEveryWindowThroughTheLibraryFile) {
  StateFile file;
  const QString configuration =
      QDir(file.dir.path()).filePath(QStringLiteral("configuration.sqlite3"));
  auto writer = std::make_shared<LibraryWriteWorker>(file.path, configuration);
  test::run(writer->request(QStringLiteral("initialize"), Json{{"recover", false}}));

  SourceStateStore mainWindow(&file.db, writer);  // writes through the window's writer thread
  auto playerConnection = LibraryDatabase::openPath(file.path);
  // This store has no writer and an overlay of its own, so it sees the other window's mark only
  // once that has landed in the file; hence the wait below.
  SourceStateStore playerWindow(&playerConnection);  // another window's store

  mainWindow.mark(kId, 7, "failed", QStringLiteral("authRequired"));
  EXPECT_TRUE(test::waitUntil([&] { return playerWindow.get(kId).has_value(); }));
  EXPECT_EQ(playerWindow.get(kId),
            (SourceStateRow{kId, 7, std::nullopt, "failed", QStringLiteral("authRequired")}));

  // Written directly on the second connection. The main window sees it once its own pending entry
  // for the instance is gone and it reads the table.
  playerWindow.mark(kId, 7, "ready");
  EXPECT_TRUE(
      test::waitUntil([&] { return mainWindow.get(kId)->status == QLatin1String("ready"); }));
  EXPECT_EQ(
      test::sqlite3CliQuery(file.path, "SELECT applied_revision FROM source_state;").trimmed(),
      QStringLiteral("7"));
  writer->close();
}

}  // namespace
}  // namespace cdl
