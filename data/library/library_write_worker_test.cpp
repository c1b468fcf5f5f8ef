/*
 * Drives LibraryWriteWorker from the test thread against real SQLite files in a temporary
 * directory. Each write or request is posted when its task is created, and test::run then waits
 * for its answer, so several can be queued before one is awaited. Rows are read back by file path
 * rather than over the worker's connection, so they show up only once they are committed. The
 * initialize request has to come before anything that uses the library tables: it takes
 * user_version from 0 to 5. Semaphores and a held SQLite lock fix the order of events where a test
 * depends on it.
 */
#include "data/library/library_write_worker.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <sqlite3.h>

#include "core/async/error_stack.h"
#include "data/library/library_database.h"
#include "data/library/library_errors.h"
#include "data/library/library_service.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

class CustomFailure : public std::runtime_error {
 public:
  CustomFailure() : std::runtime_error("custom failure") {}
};

// The initialisers of both paths read dir, so dir must stay the first member. QTemporaryDir
// removes the directory when it is destroyed, so a worker has to be gone before its Files.
struct Files {
  QTemporaryDir dir = test::makeTempDir();
  QString library = QDir(dir.path()).filePath(QStringLiteral("library.sqlite3"));
  QString configuration = QDir(dir.path()).filePath(QStringLiteral("configuration.sqlite3"));
};

Json initializeArgs() { return Json{{"recover", false}}; }

// Turns a failure into its what() text, so that tests can compare it like a value. The result of a
// task that succeeds is dropped and replaced by a marker text. The inner task is already running
// when it is passed in: calling failureOf without awaiting it still queues the request.
template <typename T>
QCoro::Task<QString> failureOf(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    co_return QString::fromUtf8(error.what());
  }
  co_return QStringLiteral("<no failure>");
}

// group_concat over an empty table gives NULL, which ends up here as an empty text after trimming.
// Several titles would be joined by commas in no promised order, so the tests compare at most one.
QString mediaTitles(const QString& path) {
  return test::sqlite3CliQuery(path, "SELECT group_concat(title) FROM media;").trimmed();
}

class LibraryWriteWorkerTest : public ::testing::Test {
 protected:
  // Waits for initialize to finish, so each test body finds the tables in place.
  void SetUp() override {
    worker = std::make_shared<LibraryWriteWorker>(files.library, files.configuration);
    test::run(worker->request(QStringLiteral("initialize"), initializeArgs()));
  }
  void TearDown() override { worker->close(); }

  // Declared before worker: members are destroyed in reverse order, so the directory outlives the
  // worker that has files open in it.
  Files files;
  std::shared_ptr<LibraryWriteWorker> worker;
};

TEST_F(LibraryWriteWorkerTest, WritesRunOnTheWriterThreadInATransaction) {
  QThread* ranOn = nullptr;
  // Capturing a local by reference works only because test::run does not return before the write
  // has run.
  const int rows = test::run(worker->write([&ranOn](LibraryWriteScope& scope) {
    ranOn = QThread::currentThread();
    scope.database().exec("INSERT INTO media VALUES ('a','Alien')");
    EXPECT_TRUE(scope.database().inTransaction());
    // SQLite counts changes per connection, so a 1 here shows that the service works on the same
    // connection as scope.database().
    return scope.get<LibraryService>().repository().library().changes();
  }));
  EXPECT_EQ(rows, 1);
  EXPECT_NE(ranOn, QThread::currentThread());
  EXPECT_EQ(mediaTitles(files.library), QStringLiteral("Alien"));
}

TEST_F(LibraryWriteWorkerTest, AThrowingWriteLeavesNothingAndItsErrorReachesTheCaller) {
  // The worker is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures stay in the lambda object and die with it.
  auto task = [](std::shared_ptr<LibraryWriteWorker> w) -> QCoro::Task<QString> {
    try {
      co_await w->write([](LibraryWriteScope& scope) {
        scope.database().exec("INSERT INTO media VALUES ('a','Alien')");
        throw CustomFailure();
      });
    } catch (const CustomFailure& error) {
      // Without a recorded stack this gives an empty text, which fails the checks below just as a
      // write that did not throw would.
      co_return errorStack(error).value_or(QString());
    }
    co_return QString();
  };
  const QString stack = test::run(task(worker));
  EXPECT_TRUE(stack.startsWith(QStringLiteral("library writer thread\n#0 ")))
      << stack.toStdString();
  EXPECT_TRUE(stack.contains(QStringLiteral("cdl::Worker::call"))) << stack.toStdString();
  EXPECT_EQ(mediaTitles(files.library), QString());

  // All statements of one write land together or not at all.
  const std::vector<LibraryStatement> statements{
      {"INSERT INTO media VALUES (?,?)", Json::array({"b", "Brazil"})},
      {"INSERT INTO media VALUES (?,?)", Json::array({"b", "duplicate id"})}};
  // The first insert of "b" is valid, the second breaks the key. The empty table afterwards shows
  // that the transaction took the valid row back too.
  const QString failure = test::run(failureOf(worker->write(
      [statements](LibraryWriteScope& scope) { LibraryStatements::all(scope, statements); })));
  EXPECT_TRUE(failure.contains(QStringLiteral("UNIQUE"))) << failure.toStdString();
  EXPECT_EQ(mediaTitles(files.library), QString());
  // A scope refuses services nobody registered.
  EXPECT_EQ(test::run(failureOf(
                worker->write([](LibraryWriteScope& scope) { scope.get<CustomFailure>(); }))),
            QStringLiteral("CustomFailure is not available to library writes"));
}

TEST_F(LibraryWriteWorkerTest, ADeferredWriteCommitsWithoutASyncAndTheWritesAfterItSyncAgain) {
  // Reads the sync level in force on the writer's connection: 2 is FULL, 1 is NORMAL, and -1
  // stands for no answer.
  auto level = [](LibraryWriteScope& scope) {
    return scope.database().queryInt("PRAGMA synchronous").value_or(-1);
  };
  EXPECT_EQ(test::run(worker->write(level)), 2);  // FULL: each commit waits for the disk
  const int64_t deferred = test::run(worker->writeDeferred([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('a','Alien')");
    EXPECT_TRUE(scope.database().inTransaction());
    return scope.database().queryInt("PRAGMA synchronous").value_or(-1);
  }));
  // Under NORMAL, a commit in write-ahead mode goes to the log without waiting for a sync. The
  // level is read inside the write because it holds only for that write.
  EXPECT_EQ(deferred, 1);
  EXPECT_EQ(mediaTitles(files.library), QStringLiteral("Alien"));
  EXPECT_EQ(test::run(worker->write(level)), 2);
  // A failing one leaves nothing behind, and the level is restored all the same.
  EXPECT_EQ(test::run(failureOf(worker->writeDeferred([](LibraryWriteScope& scope) {
              scope.database().exec("INSERT INTO media VALUES ('b','Brazil')");
              throw CustomFailure();
            }))),
            QStringLiteral("custom failure"));
  EXPECT_EQ(mediaTitles(files.library), QStringLiteral("Alien"));
  EXPECT_EQ(test::run(worker->write(level)), 2);
}

// The default file system of SQLite with the syncs of write-ahead logs counted; connections
// opened while it is in place keep it.
class LogSyncCounter {
 public:
  // Copies the default file system and changes only its name and xOpen, so the other calls go
  // straight to the original. The copied szOsFile also gives the original xOpen enough room in the
  // file object. Registering with 1 makes it the default for connections opened from now on.
  LogSyncCounter() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "cdl-log-sync-counter";
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Gives the default back to the original. SQLite keeps pointers to registered file systems, so
  // vfs_ is static and stays valid after the counter is gone.
  ~LogSyncCounter() { sqlite3_vfs_register(base_, 1); }
  static int syncs() { return syncs_.load(); }

 private:
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    const int rc = base_->xOpen(base_, name, file, flags, out);
    // Only write-ahead logs get the counting table; the database files keep theirs and their syncs
    // are not counted. pMethods has to be set before it can be copied.
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && file->pMethods) {
      real_ = file->pMethods;
      counted_ = *real_;
      counted_.xSync = sync;
      // The open file keeps this pointer for as long as it lives, hence the static table.
      file->pMethods = &counted_;
    }
    return rc;
  }
  // Counts and then does the real sync, so durability stays as it was. The counter is atomic
  // because syncs happen on the writer thread while the test thread reads the number.
  static int sync(sqlite3_file* file, int flags) {
    ++syncs_;
    return real_->xSync(file, flags);
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline const sqlite3_io_methods* real_ = nullptr;
  static inline sqlite3_io_methods counted_{};
  static inline std::atomic<int> syncs_{0};
};

TEST(LibraryWriteWorker, ADurableWriteThatChangesNothingStillSyncsTheDeferredOnesBeforeIt) {
  // Must be in place before the worker opens its connection, since a connection keeps the file
  // system it was opened with.
  LogSyncCounter counter;
  Files files;
  auto worker = std::make_shared<LibraryWriteWorker>(files.library, files.configuration);
  test::run(worker->request(QStringLiteral("initialize"), initializeArgs()));
  auto insert = [](const char* id) {
    return [id](LibraryWriteScope& scope) {
      scope.database().execute("INSERT INTO media VALUES (?,'Film')", id);
    };
  };
  auto nothing = [](LibraryWriteScope& scope) {
    scope.database().execute("UPDATE media SET title='x' WHERE id='none'");
  };
  // Taken after initialize, whose own syncs must not count. The later checks are all relative to
  // this number.
  const int start = LogSyncCounter::syncs();
  test::run(worker->writeDeferred(insert("a")));
  test::run(worker->writeDeferred(insert("b")));
  EXPECT_EQ(LogSyncCounter::syncs(), start);
  // The update matches no row, so its commit has nothing of its own to put in the log. The one
  // extra sync is therefore owed to "a" and "b", which were still waiting.
  test::run(worker->write(nothing));
  EXPECT_EQ(LogSyncCounter::syncs(), start + 1);
  // Nothing waits for the disk any more: no sync.
  test::run(worker->write(nothing));
  EXPECT_EQ(LogSyncCounter::syncs(), start + 1);
  // A durable write that changes rows syncs once, with its own commit.
  test::run(worker->writeDeferred(insert("c")));
  test::run(worker->write(insert("d")));
  // "c" waits in the log until the commit of "d" syncs both at once, so the count goes from start
  // + 1 to start + 2 and not to start + 3.
  EXPECT_EQ(LogSyncCounter::syncs(), start + 2);
  worker->close();
}

TEST_F(LibraryWriteWorkerTest, NamedOperations) {
  EXPECT_EQ(
      test::run(failureOf(worker->request(QStringLiteral("rebuildEverything"), Json::object()))),
      QStringLiteral("Unknown library operation: rebuildEverything"));
  EXPECT_NE(
      test::run(failureOf(worker->request(QStringLiteral("initialize"), Json{{"recover", "yes"}}))),
      QStringLiteral("<no failure>"));

  // Catalogue export: 205 changed resources of one source page as 200 + 5, with their bindings.
  test::run(worker->write([](LibraryWriteScope& scope) {
    auto& db = scope.database();
    db.exec("INSERT INTO media VALUES ('m','Film')");
    // Makes r000 to r209, of which r000 to r204 belong to "src" and the last five to "other". The
    // padding to three digits makes text order equal number order, which paging by the last id
    // relies on.
    for (int i = 0; i < 210; ++i) {
      db.execute("INSERT INTO resources VALUES (?,?,?,?,?,NULL)",
                 QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')), "m",
                 i < 205 ? "src" : "other", QStringLiteral("/f%1").arg(i), "f");
    }
  }));
  // Binds r001 alone, so the first page has one resource with a mapping next to others without.
  test::sqlite3Cli(files.configuration,
                   "INSERT INTO account_sync VALUES "
                   "('me','resource_binding','r001','{\"resource_uid\":\"u1\"}');");
  const Json count = test::run(
      worker->request(QStringLiteral("catalogStart"),
                      Json{{"token", "t"}, {"source", "src"}, {"after", 0}, {"until", 1000}}));
  EXPECT_EQ(count, 205);
  // An empty "last" asks for the page from the beginning.
  const Json first = test::run(worker->request(
      QStringLiteral("catalogPage"), Json{{"token", "t"}, {"last", ""}, {"owner", "me"}}));
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[1]["id"], "r001");
  EXPECT_EQ(first[1]["mapping"]["resource_uid"], "u1");
  EXPECT_TRUE(first[0]["mapping"].is_null());
  EXPECT_TRUE(first[0].contains("association"));
  // The first page ends at r199, so five rows are left: r200 to r204.
  const Json second = test::run(
      worker->request(QStringLiteral("catalogPage"),
                      Json{{"token", "t"}, {"last", first.back()["id"]}, {"owner", "me"}}));
  EXPECT_EQ(second.size(), 5u);
  // Another page length on request, within bounds.
  for (const auto& [limit, rows] : {std::pair{1000, 205u}, std::pair{0, 1u}, std::pair{-5, 1u}})
    EXPECT_EQ(test::run(worker->request(
                            QStringLiteral("catalogPage"),
                            Json{{"token", "t"}, {"last", ""}, {"owner", "me"}, {"limit", limit}}))
                  .size(),
              rows)
        << limit;
  // r204 is the last id of the export, so nothing follows it.
  EXPECT_EQ(test::run(worker->request(QStringLiteral("catalogPage"),
                                      Json{{"token", "t"}, {"last", "r204"}, {"owner", "me"}})),
            Json::array());
  // Ending the export drops what was kept for the token. A later page request gets an empty list
  // and no error.
  test::run(worker->request(QStringLiteral("catalogEnd"), Json{{"token", "t"}}));
  EXPECT_EQ(test::run(worker->request(QStringLiteral("catalogPage"),
                                      Json{{"token", "t"}, {"last", ""}, {"owner", "me"}})),
            Json::array());
}

TEST_F(LibraryWriteWorkerTest, ScanBatchesOnlyWriteForTheSourceTheyStartedWith) {
  // Both sources belong to smb1, whose stored revision is 4, and differ only in their id and in
  // the fifth value, 1 for "live" and 0 for "off".
  test::sqlite3Cli(
      files.configuration,
      "INSERT INTO file_sources VALUES ('live','smb1','/',NULL,1,1),('off','smb1','/',NULL,0,1);"
      "INSERT INTO plugin_instance_configs(instance_id,plugin_id,config_json,"
      "config_version,revision,enabled_desired) VALUES ('smb1','source.smb','{}',1,4,1);");
  // A small operation in place of real scan work: it only returns the number of entries. An
  // outcome without failure means that the checks let the request through to it.
  LibraryWriteWorker::registerOperation(QStringLiteral("scanBatch"),
                                        [](LibraryService&, const Json& arguments) -> Json {
                                          return arguments.at("entries").size();
                                        });
  struct Case {
    const char* scope;
    int revision;
    QString outcome;
  };
  // "gone" has no row at all, "off" fails although its revision matches, and "live" fails with 3
  // because 4 is stored. Only the last case meets every condition.
  const Case cases[] = {
      {"gone", 4, QStringLiteral("Scan source no longer available")},
      {"off", 4, QStringLiteral("Scan configuration changed")},
      {"live", 3, QStringLiteral("Scan configuration changed")},
      {"live", 4, QStringLiteral("<no failure>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    const Json arguments{{"config", {{"id", "smb1"}, {"revision", c.revision}}},
                         {"scope", c.scope},
                         {"entries", Json::array({1, 2})},
                         {"root", "/"},
                         {"batch", "b"},
                         {"extensions", Json::array()}};
    EXPECT_EQ(test::run(failureOf(worker->request(QStringLiteral("scanBatch"), arguments))),
              c.outcome);
  }
}

TEST(LibraryWriteWorker, SharedWorkersAreCountedAndCloseForGood) {
  Files files;
  auto a = LibraryWriteWorker::shared(files.library, files.configuration);
  auto b = LibraryWriteWorker::shared(files.library, files.configuration);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a->isStarted());
  // Two users hold this worker, so the first close gives up one hold and leaves it open.
  a->close();
  EXPECT_FALSE(a->isClosed());
  EXPECT_FALSE(a->isStarted()) << "closing a worker that never wrote starts no thread";
  // The first request starts the thread. It also creates the tables that the insert through c
  // needs later, as c sends no initialize of its own.
  test::run(a->request(QStringLiteral("initialize"), initializeArgs()));
  a->close();
  EXPECT_TRUE(a->isClosed());
  EXPECT_EQ(test::run(failureOf(a->write([](LibraryWriteScope&) {}))),
            QStringLiteral("Library writer closed"));
  // The closed worker is not handed out again for the same files; a new one takes its place.
  auto c = LibraryWriteWorker::shared(files.library, files.configuration);
  EXPECT_NE(c, a);
  test::run(c->write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('x','X')");
  }));
  c->close();
  EXPECT_TRUE(test::waitUntil([&] { return mediaTitles(files.library) == QStringLiteral("X"); }));
}

TEST(LibraryWriteWorker, AFailedStartFailsWaitingRequestsAndTheNextOneStartsAfresh) {
  QTemporaryDir dir = test::makeTempDir();
  const QString missing = QDir(dir.path()).filePath(QStringLiteral("later"));
  auto worker = std::make_shared<LibraryWriteWorker>(missing + "/library.sqlite3",
                                                     missing + "/configuration.sqlite3");
  // The directory does not exist yet, so SQLite cannot create the files. Both requests are posted
  // before either is awaited, so that the failed start has to answer the two of them.
  auto first = failureOf(worker->request(QStringLiteral("initialize"), initializeArgs()));
  auto second = failureOf(worker->write([](LibraryWriteScope&) { return 1; }));
  EXPECT_TRUE(test::run(std::move(first)).contains(QStringLiteral("unable to open")));
  EXPECT_TRUE(test::run(std::move(second)).contains(QStringLiteral("unable to open")));

  // With the directory there, the same worker object can start. The earlier failure must not stick
  // to it.
  QDir().mkpath(missing);
  test::run(worker->request(QStringLiteral("initialize"), initializeArgs()));
  EXPECT_EQ(test::run(worker->write(
                [](LibraryWriteScope& scope) { return scope.database().userVersion(); })),
            5);
  worker->close();
}

// At start-up the window's thread is busy while the writer opens: the first request must not
// wait for that thread to see the start before the writer runs it.
TEST(LibraryWriteWorker, ARequestSentWhileTheWriterStartsRunsWithoutThisThreadsLoop) {
  Files files;
  auto worker = std::make_shared<LibraryWriteWorker>(files.library, files.configuration);
  // Shared with the write function, so that the semaphore lives on even if the assertion below
  // leaves the test early.
  auto ran = std::make_shared<QSemaphore>();
  auto writing = worker->write([ran](LibraryWriteScope& scope) {
    ran->release();
    return scope.database().queryInt("PRAGMA user_version").value_or(-1);
  });
  // No event loop turns here until the write has run.
  ASSERT_TRUE(ran->tryAcquire(1, 30000));
  // No initialize was sent, so the new file still has SQLite's initial user_version of 0.
  EXPECT_EQ(test::run(std::move(writing)), 0);
  worker->close();
}

TEST_F(LibraryWriteWorkerTest, AWriterThreadThatEndsFailsItsQueueAndIsReplaced) {
  auto running = std::make_shared<QSemaphore>();
  auto posted = std::make_shared<QSemaphore>();
  // Holds the writer thread inside one write while the test queues two more. "running" says that
  // the write has begun, "posted" that both others are in the queue; without this handshake they
  // could arrive after the thread had ended.
  auto ending = worker->write([running, posted](LibraryWriteScope&) {
    running->release();
    posted->tryAcquire(1, 30000);       // the next two requests are queued behind this one
    QThread::currentThread()->exit(1);  // the thread's loop ends after this write
    return 1;
  });
  ASSERT_TRUE(running->tryAcquire(1, 30000));
  auto queued1 = failureOf(worker->write([](LibraryWriteScope&) { return 2; }));
  auto queued2 = failureOf(worker->request(QStringLiteral("catalogEnd"), Json{{"token", "t"}}));
  posted->release();
  // The write that ends the loop still delivers its result; only the requests behind it fail.
  EXPECT_EQ(test::run(std::move(ending)), 1);
  EXPECT_EQ(test::run(std::move(queued1)),
            QStringLiteral("The library writer stopped unexpectedly"));
  EXPECT_EQ(test::run(std::move(queued2)),
            QStringLiteral("The library writer stopped unexpectedly"));

  // The same worker takes this write on a fresh thread, and the tables are still in the file, so
  // no second initialize is needed.
  test::run(worker->write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('n','New thread')");
  }));
  EXPECT_EQ(mediaTitles(files.library), QStringLiteral("New thread"));
}

// A full reconcile pass over 450 members (three batches) with a write posted while its first
// batch waits for the file: the write runs between the batches and makes the writer's service,
// and the pass goes on over the connections it holds.
TEST_F(LibraryWriteWorkerTest, AWriteBetweenReconcileBatchesLeavesThePassWorking) {
  sql::Database other = LibraryDatabase::openPath(files.library);
  // Lets this connection wait up to five seconds for a lock instead of failing at once.
  other.exec("PRAGMA busy_timeout=5000");
  // The queue is emptied last, so the rows counted at the end come from the reconcile pass and not
  // from these inserts.
  other.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<450) "
      "INSERT INTO media(id,title) SELECT printf('m%03d',i),'t' FROM n;"
      "INSERT INTO memberships(media_id,added_at) SELECT id,1 FROM media;"
      "DELETE FROM metadata_queue;");
  // Held until both jobs are queued on the writer thread, reconcile first.
  other.exec("BEGIN IMMEDIATE");
  auto reconciling =
      worker->request(QStringLiteral("metadataReconcile"),
                      Json{{"full", true}, {"revisions", Json::object()}, {"rule", "r"}});
  auto writing = worker->write([](LibraryWriteScope& scope) {
    scope.database().exec("INSERT INTO media VALUES ('late','Between batches')");
    return scope.get<LibraryService>().repository().library().changes();
  });
  // Releases the lock, and so must come after both requests are posted.
  other.exec("COMMIT");
  other.close();
  EXPECT_EQ(test::run(std::move(reconciling)), Json(450));
  EXPECT_EQ(test::run(std::move(writing)), 1);
  // "late" gets no memberships row, so the count stays at the 450 members.
  EXPECT_EQ(test::sqlite3CliQuery(files.library, "SELECT count(*) FROM metadata_queue;").trimmed(),
            QStringLiteral("450"));
}

}  // namespace
}  // namespace cdl
