/*
 * Runs the library service against real SQLite files in a temporary directory: opening, writing,
 * change events, reports on writes that bypass the writer, and closing. The fixture opens services
 * on one directory per test, so a second open meets the rows and the running work of the first.
 * Opens and writes are tasks, driven to their end with test::run, which passes on what they throw.
 * Signals and reports may come later, so tests wait for them or turn the event loop before they
 * count.
 */
#include "data/library/library_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>

#include "data/library/library_environment.h"
#include "data/library/library_errors.h"
#include "tests/support/test_support.h"

namespace cdl {

// Application code that writes on the window's own library connection, bypassing the writer.
// Out of any anonymous namespace so that stack texts name them.
namespace library_service_test {
// Called twice by the report test, with 'a' and 'b': both inserts come from this one statement, so
// they count as one site and give one report.
void writeDirectlyFromASettingsPage(LibraryService& service, const QString& id) {
  service.repository().library().execute("INSERT INTO media VALUES (?,'stray')", id);
}
// A second site, which has to give a report of its own. The column list puts title first, so the
// one bound value still lands in id.
void writeDirectlyFromAPlayer(LibraryService& service, const QString& id) {
  service.repository().library().execute("INSERT INTO media(title,id) VALUES ('from the player',?)",
                                         id);
}
}  // namespace library_service_test

namespace {

// Collects library diagnostics while it lives. The sink captures this, so the object must stay
// where it was built; the destructor takes the sink away before messages is destroyed.
struct Diagnostics {
  QStringList messages;
  Diagnostics() {
    setLibraryDiagnosticSink(
        [this](const QString& message, const QString&) { messages << message; });
  }
  ~Diagnostics() { setLibraryDiagnosticSink(nullptr); }
};

class LibraryServiceTest : public ::testing::Test {
 protected:
  // Blocks until the open is done. Watching is off unless asked for, so that no poll adds change
  // events to a test that counts them.
  std::unique_ptr<LibraryService> open(bool watch = false, bool recover = true) {
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = watch;
    options.recoverInterrupted = recover;
    return test::run(LibraryService::open(options));
  }
  QString libraryPath() const {
    return QDir(dir.path()).filePath(QStringLiteral("library.sqlite3"));
  }

  // Belongs to the fixture, so it outlives the services, which are locals of the test bodies.
  QTemporaryDir dir = test::makeTempDir();
};

TEST_F(LibraryServiceTest, OpensTheLibraryThroughItsWriterThread) {
  auto service = open();
  // The version a fresh library gets. The refusal test below writes 6, one above it, so a raised
  // schema version has to be carried into both tests.
  EXPECT_EQ(service->repository().library().userVersion(), 5);
  EXPECT_TRUE(service->workerWriter());
  EXPECT_TRUE(
      QFileInfo::exists(QDir(dir.path()).filePath(QStringLiteral("configuration.sqlite3"))));
  // The callback's return value travels back through the task, here 42.
  const int value = test::run(service->write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('m','Metropolis')");
    return 42;
  }));
  EXPECT_EQ(value, 42);
  // Reads on the repository's connection, not the writer's scope, so the row must be committed and
  // visible there once the write's task has finished.
  EXPECT_EQ(service->repository().library().queryText("SELECT title FROM media"),
            QStringLiteral("Metropolis"));
  const QString id = LibraryService::newId();
  // At least 16 digits, a hyphen and more digits: 1234567890123456-7 matches, an id with a
  // 13-digit first part does not.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{16,}-\\d+$")).match(id).hasMatch())
      << id.toStdString();
  service->close();
  EXPECT_TRUE(service->databasesClosed());
}

// The second open has to mend the metadata rows before any later write runs. m1's failed queue
// item is queued again and m2's missing one is added, which makes 2 queued and 0 failed; m1's
// missing state row comes back with the media title, Heat, as its fallback title.
TEST_F(LibraryServiceTest, MetadataRowsLeftBehindByTheOpenPrecedeItsFirstWrite) {
  {
    // Two members, one without its queue item, one without its state row (as a scan leaves its
    // new media), and a retryable failure left by an earlier run.
    auto service = open();
    test::run(service->write([](LibraryWriteScope& scope) {
      auto& db = scope.database();
      db.exec(
          "INSERT INTO media VALUES ('m1','Heat'),('m2','Alien');"
          "INSERT INTO memberships VALUES ('m1',1),('m2',2);"
          "DELETE FROM metadata_queue WHERE media_id='m2';"
          "DELETE FROM metadata_state WHERE media_id='m1';"
          "UPDATE metadata_queue SET state='failed',error_code='timeout' WHERE media_id='m1';");
      return 0;
    }));
    service->close();
  }
  LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.watchExternalChanges = false;
  // The fixture's open() does not set this option, so the options are filled in by hand.
  options.queueItemsAfterOpen = true;
  auto service = test::run(LibraryService::open(options));
  // Looks from inside a write, the first after the open, so it sees what the open's own work left
  // ahead of it. A read on the repository's connection would not prove that order. The sorted
  // subquery is there to list m1 before m2.
  const QString seen = test::run(service->write([](LibraryWriteScope& scope) {
    auto& db = scope.database();
    return QStringLiteral("%1 queued, %2 failed, states of %3")
        .arg(db.queryInt("SELECT count(*) FROM metadata_queue WHERE state='queued'").value_or(-1))
        .arg(db.queryInt("SELECT count(*) FROM metadata_queue WHERE state='failed'").value_or(-1))
        .arg(db.queryText("SELECT group_concat(media_id || ':' || fallback_title) FROM "
                          "(SELECT * FROM metadata_state ORDER BY media_id)")
                 .value_or(QString()));
  }));
  EXPECT_EQ(seen.toStdString(), "2 queued, 0 failed, states of m1:Heat,m2:Alien");
  service->close();
}

TEST_F(LibraryServiceTest, ANewerLibraryIsRefusedAndNothingStaysOpen) {
  test::sqlite3Cli(libraryPath(),
                   "CREATE TABLE media(id TEXT PRIMARY KEY,title TEXT);PRAGMA user_version=6;");
  LibraryService::OpenOptions options;
  options.directory = dir.path();
  try {
    test::run(LibraryService::open(options));
    ADD_FAILURE() << "opened a newer library";
  } catch (const LibraryStateError& error) {
    EXPECT_EQ(error.message(),
              QStringLiteral("The library was created by a newer version. Please update the App."));
  }
  // Asks the sqlite3 tool rather than a service, to show that the refusal left the file's version
  // alone.
  EXPECT_EQ(test::sqlite3CliQuery(libraryPath(), "PRAGMA user_version;").trimmed(),
            QStringLiteral("6"));
  // Takes a reference to the shared worker for these paths. A count of 1 is this call's own; a
  // reference kept by the failed open would make it 2. The close below gives the test's reference
  // back.
  auto worker =
      LibraryWriteWorker::shared(libraryPath(), QDir(dir.path()).filePath("configuration.sqlite3"));
  EXPECT_EQ(worker->references(), 1) << "the failed open kept its writer reference";
  worker->close();
}

// With no work running, ten notifications give ten signals. During metadata work the first goes
// out at once and the other nine are folded into one that follows when the window closes, so the
// count goes from 1 to 2.
TEST_F(LibraryServiceTest, ChangeEventsAreCoalescedOnlyWhileWorkRuns) {
  auto service = open();
  QSignalSpy spy(service.get(), &LibraryService::changed);
  for (int i = 0; i < 10; ++i) service->notifyChanged();
  EXPECT_EQ(spy.count(), 10);

  spy.clear();
  service->beginMetadataWork(QStringLiteral("local"));
  for (int i = 0; i < 10; ++i) {
    service->notifyChanged();
    // Turns the event loop after each call, so that a count of 1 means the others were held back
    // and not just waiting for delivery. The ten rounds have to fit inside one coalescing window.
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(spy.count(), 1);
  // The held-back change comes out when the coalescing window closes.
  EXPECT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy.count(), 2);
  // Checks that nothing comes: a window and more go by without a further change.
  EXPECT_FALSE(spy.wait(1000)) << "no further event without a further change";
  EXPECT_EQ(spy.count(), 2);
  // Ends the work under the name it began with, so that the transaction checks below run without
  // coalescing.
  service->endMetadataWork(QStringLiteral("local"));

  spy.clear();
  // A notification inside a transaction waits for the commit: 0 signals within the callback, 1
  // after it. The callback that throws lets its exception through to the caller and adds no
  // signal.
  service->transaction([&] {
    service->repository().library().exec("INSERT INTO media VALUES ('a','A')");
    service->notifyChanged();
    EXPECT_EQ(spy.count(), 0);
  });
  EXPECT_EQ(spy.count(), 1);
  EXPECT_THROW(service->transaction([&]() -> void { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(LibraryServiceTest, CommitsOfOtherConnectionsBecomeChangeEvents) {
  auto service = open(/*watch=*/true);
  QSignalSpy spy(service.get(), &LibraryService::changed);
  // Nothing foreign has been committed yet, so the first check must stay silent; otherwise the
  // counts below would be off by one.
  service->checkExternalChanges();
  EXPECT_EQ(spy.count(), 0);

  // Another window (another process) writes the same file.
  test::sqlite3Cli(libraryPath(), "INSERT INTO media VALUES ('w2','From the other window');");
  EXPECT_TRUE(test::waitUntil([&] { return spy.count() == 1; }))
      << "the 2 s poll did not see the commit";
  // The poll has already reported this commit, so a further check must not report it again.
  service->checkExternalChanges();
  EXPECT_EQ(spy.count(), 1);

  // Commits of the window's own writer thread are seen the same way.
  spy.clear();
  auto& library = service->repository().library();
  test::run(service->writer().write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('w1','Own writer')");
  }));
  // The commit is done when test::run returns, so a direct check can find it without waiting for
  // the 2 s poll.
  service->checkExternalChanges();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(library.queryInt("SELECT COUNT(*) FROM media"), 2);
}

// Five inserts, two reports: 'a' and 'b' share a site, 'c' has its own, 'd' and 'e' go through
// writers. Reporting does not block the write, so all five rows are counted at the end.
TEST_F(LibraryServiceTest, WritesOutsideTheWriterAreReportedOncePerSiteAndStillLand) {
  // Declared before the service and so destroyed after it, which keeps the sink valid while the
  // service is torn down.
  Diagnostics diagnostics;
  auto service = open();
  library_service_test::writeDirectlyFromASettingsPage(*service, QStringLiteral("a"));
  library_service_test::writeDirectlyFromASettingsPage(*service, QStringLiteral("b"));
  library_service_test::writeDirectlyFromAPlayer(*service, QStringLiteral("c"));
  // Writes through the writer thread, and inline writes of the window's own writer, pass.
  test::run(service->write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('d','ok')");
  }));
  test::run(service->localWriter().write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('e','ok')");
  }));
  // Reports are posted after their commits, all of which are done by now.
  ASSERT_TRUE(test::waitUntil([&] { return diagnostics.messages.size() >= 2; }));
  // One more turn of the event loop lets a surplus report arrive before the exact count is
  // checked.
  QCoreApplication::processEvents();

  // Stops the test on a wrong count, since the lines below index messages 0 and 1.
  ASSERT_EQ(diagnostics.messages.size(), 2) << diagnostics.messages.join("\n").toStdString();
  EXPECT_TRUE(diagnostics.messages[0].startsWith(
      "Library write outside the writer at "
      "cdl::library_service_test::writeDirectlyFromASettingsPage"))
      << diagnostics.messages[0].toStdString();
  EXPECT_TRUE(diagnostics.messages[1].startsWith(
      "Library write outside the writer at cdl::library_service_test::writeDirectlyFromAPlayer"));
  EXPECT_EQ(service->repository().library().queryInt("SELECT COUNT(*) FROM media"), 5);
}

// Closing is deferred while work is registered. With one scan and one metadata run going, close()
// returns with the databases open, the first end leaves them open, and the second closes them.
TEST_F(LibraryServiceTest, ClosingWaitsForRunningWork) {
  auto service = open();
  service->beginScanWork(QStringLiteral("fs1"));
  service->beginMetadataWork(QStringLiteral("local"));
  service->close();
  EXPECT_FALSE(service->databasesClosed());
  EXPECT_TRUE(service->repository().library().isOpen());
  try {
    service->beginMetadataWork(QStringLiteral("other"));
    ADD_FAILURE();
  } catch (const LibraryStateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("The library is closing"));
  }
  // Refused work must not be counted as running: neither 'other' nor 'fs2' is ever ended, and yet
  // the databases close after the two accepted runs.
  EXPECT_THROW(service->beginScanWork(QStringLiteral("fs2")), LibraryStateError);
  service->endScanWork(QStringLiteral("fs1"));
  EXPECT_FALSE(service->databasesClosed());
  service->endMetadataWork(QStringLiteral("local"));
  // No event loop turns in between, so the last end has to close the databases within its own
  // call.
  EXPECT_TRUE(service->databasesClosed());
  EXPECT_FALSE(service->repository().library().isOpen());
  // Stays false both when the write goes through and when the error has another message, so one
  // check covers the two.
  bool refused = false;
  try {
    test::run(service->write([](LibraryWriteScope&) {}));
  } catch (const LibraryStateError& error) {
    refused = error.message() == QStringLiteral("Library writer closed");
  }
  EXPECT_TRUE(refused);
}

// Recovery must tell a live scan from a leftover status. Both rows say 扫描中, but only 'scanning'
// has work registered by the main service, so the second open leaves it alone and turns 'stale'
// into 扫描中断.
TEST_F(LibraryServiceTest, APlayerWindowLeavesTheMainWindowsScanRunning) {
  auto main = open();
  test::run(main->write([](LibraryWriteScope& scope) {
    scope.database().exec(
        "INSERT INTO file_source_state VALUES ('scanning','扫描中',NULL),('stale','扫描中',NULL)");
  }));
  main->beginScanWork(QStringLiteral("scanning"));

  auto player = open(false, /*recover=*/true);
  auto& db = player->repository().library();
  EXPECT_EQ(db.queryText("SELECT status FROM file_source_state WHERE file_source_id='scanning'"),
            QStringLiteral("扫描中"));
  EXPECT_EQ(db.queryText("SELECT status FROM file_source_state WHERE file_source_id='stale'"),
            QStringLiteral("扫描中断"));
  main->endScanWork(QStringLiteral("scanning"));
}

// A larger number ranks higher. 'a' is named first and again last, and the repeat must not push it
// below 'b'.
TEST_F(LibraryServiceTest, PrioritizedMediaRankInTheOrderGiven) {
  auto service = open();
  test::run(service->write([](LibraryWriteScope& scope) {
    scope.database().exec(
        "INSERT INTO media VALUES ('a','A'),('b','B');"
        "INSERT INTO memberships VALUES ('a',1),('b',2);"
        "INSERT INTO metadata_queue(media_id) VALUES ('a'),('b');");
  }));
  QSignalSpy priority(service.get(), &LibraryService::priorityRequested);
  service->prioritizeMetadata({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")});
  ASSERT_TRUE(test::waitUntil([&] { return priority.count() == 1; }));
  auto& db = service->repository().library();
  EXPECT_GT(db.queryInt("SELECT priority FROM metadata_queue WHERE media_id='a'").value(),
            db.queryInt("SELECT priority FROM metadata_queue WHERE media_id='b'").value());
  // An empty list must cause no request, so the signal count stays at 1.
  service->prioritizeMetadata({});
  // A request would go through the writer ahead of this write and signal before it returns.
  test::run(service->write([](LibraryWriteScope&) {}));
  QCoreApplication::processEvents();
  EXPECT_EQ(priority.count(), 1);
}

}  // namespace
}  // namespace cdl
