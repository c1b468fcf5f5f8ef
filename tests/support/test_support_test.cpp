#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

#include <sqlite3.h>

namespace cdl {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, HandlesEventsWhileItWaitsAndGivesUpAtItsLimit) {
  bool fired = false;
  QTimer::singleShot(30, [&] { fired = true; });
  EXPECT_TRUE(test::waitUntil([&] { return fired; }, 30000));

  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(test::waitUntil([] { return false; }, 200));
  EXPECT_GE(clock.elapsed(), 200);

  // A thread without an event loop waits too.
  std::atomic<bool> set{false};
  bool seen = false;
  std::thread waiter([&] { seen = test::waitUntil([&] { return set.load(); }, 30000); });
  std::this_thread::sleep_for(20ms);
  set = true;
  waiter.join();
  EXPECT_TRUE(seen);
}

// A check that costs time (one that runs a program, or walks another program's accessibility
// tree) is not run back to back: the pause after it is about twice its length, up to 100 ms.
TEST(WaitUntil, ACostlyCheckIsNotRunBackToBack) {
  struct CheckRun {
    qint64 startNs;
    qint64 endNs;
  };
  std::vector<CheckRun> runs;
  QElapsedTimer clock;
  clock.start();
  const bool done = test::waitUntil(
      [&] {
        const qint64 start = clock.nsecsElapsed();
        while (clock.nsecsElapsed() - start < 20'000'000) {
        }
        runs.push_back({start, clock.nsecsElapsed()});
        return runs.size() == 6;
      },
      60000);
  ASSERT_TRUE(done);
  for (size_t i = 1; i < runs.size(); ++i) {
    const qint64 checked = runs[i - 1].endNs - runs[i - 1].startNs;
    const qint64 paused = runs[i].startNs - runs[i - 1].endNs;
    EXPECT_GE(paused, std::min<qint64>(checked * 3 / 2, 90'000'000)) << "pause " << i;
  }
}

// A media script runs once for any number of folders it fills, and again for other arguments.
TEST(WaitDatabasesClosed, WaitsForOpenConnectionsNotForLogsLeftBehind) {
  QTemporaryDir dir = test::makeTempDir();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/a.sqlite3").toUtf8().constData(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(test::waitDatabasesClosed(dir.path(), 100));
  // Closed on another thread while the wait runs, as the library's writer closes its own.
  std::thread closer([db] {
    std::this_thread::sleep_for(50ms);
    sqlite3_close(db);
  });
  EXPECT_TRUE(test::waitDatabasesClosed(dir.path(), 30000));
  closer.join();
  // A log two closing connections left on disk holds nothing open.
  ASSERT_TRUE(test::writeFile(dir.path() + "/b.sqlite3-wal", "left"));
  EXPECT_TRUE(test::waitDatabasesClosed(dir.path(), 100));
}

TEST(MediaScript, RunsOnceAndFillsEveryFolderWithItsFiles) {
  const QTemporaryDir work = test::makeTempDir();
  const QString script = work.path() + "/make.sh";
  const QString runs = work.path() + "/runs";
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(
      "set -e\ncd \"$1\"\necho run >> \"$2\"\nmkdir -p sub\necho \"$3\" > sub/clip\n"
      "echo made\n");
  file.close();
  auto runCount = [&] {
    QFile log(runs);
    return log.open(QIODevice::ReadOnly) ? log.readAll().count('\n') : 0;
  };
  auto clipIn = [](const QString& dir) {
    QFile clip(dir + "/sub/clip");
    return clip.open(QIODevice::ReadOnly) ? clip.readAll().trimmed() : QByteArray();
  };
  for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
    QByteArray out;
    ASSERT_EQ(test::runMediaScript(script, work.path() + "/" + name, {runs, "one"}, &out), 0);
    EXPECT_EQ(out.trimmed(), "made");
    EXPECT_EQ(clipIn(work.path() + "/" + name), "one");
  }
  EXPECT_EQ(runCount(), 1);
  ASSERT_EQ(test::runMediaScript(script, work.path() + "/c", {runs, "two"}), 0);
  EXPECT_EQ(clipIn(work.path() + "/c"), "two");
  EXPECT_EQ(runCount(), 2);
  // A script that fails leaves nothing to copy next time.
  EXPECT_NE(test::runMediaScript(script, work.path() + "/d", {work.path() + "/no/such/log", "x"}),
            0);
}

}  // namespace
}  // namespace cdl
