#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>

#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

struct RunningProgram {
  QString program = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux");
  QTemporaryDir home = test::makeTempDir();
  QString display;
  QProcess process;

  void start() {
    auto env = QProcessEnvironment::systemEnvironment();
    if (display.isEmpty()) {
      env.insert("QT_QPA_PLATFORM", "offscreen");
    } else {
      env.insert("QT_QPA_PLATFORM", "xcb");
      env.insert("DISPLAY", display);
    }
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("CDL_CRASH_REPORT_DSN", "");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(10000));
  }
  void kill() {
    ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    ASSERT_TRUE(process.waitForFinished(10000));
  }
  QString library() {
    QDirIterator files(home.path(), {"library.sqlite3"}, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
  }
  QString query(const QString& sql) {
    const QString path = library();
    return path.isEmpty() ? QString() : test::sqlite3CliQuery(path, sql);
  }
};

// The program's start-up migration after a kill: members that a scan queued before the program
// died get their metadata state rows, and every member has one queued phase-0 item.
TEST(MetadataRestart, ARestartAfterAKillSeedsTheStateOfScannedMembers) {
  RunningProgram app;
  if (!QFileInfo::exists(app.program)) GTEST_SKIP() << "cinderlux is not built";
  test::XvfbDisplay xvfb;
  if (test::XvfbDisplay::unavailableReason().isEmpty() && xvfb.start()) {
    app.display = xvfb.display();
  }
  app.start();
  ASSERT_TRUE(test::waitUntil([&] { return app.query("PRAGMA user_version") == "5"; }, 60000))
      << app.process.readAll().toStdString();
  app.kill();

  // What a scan had written when the program was killed: media, memberships and their queue
  // items, but no metadata state; and one member whose queue item was not written yet.
  test::sqlite3Cli(app.library(),
                   "INSERT INTO media(id,title) VALUES ('a','a.mkv'),('b','b.mkv'),('c','c.mkv');"
                   "INSERT INTO memberships(media_id,added_at) VALUES ('a',1),('b',1),('c',1);"
                   "INSERT INTO metadata_queue(media_id) VALUES ('a'),('b');"
                   "DELETE FROM metadata_state;"
                   // The restarted runtime takes queued items as soon as it runs, which on a busy
                   // machine can be before this test reads the queue: no item may change state
                   // here, so the queue shows what the start-up migration left.
                   "CREATE TRIGGER test_queue_held BEFORE UPDATE OF state ON metadata_queue "
                   "WHEN NEW.state<>OLD.state BEGIN SELECT RAISE(ABORT,'held by the test'); END;");
  ASSERT_EQ(app.query("SELECT count(*) FROM metadata_state"), "0");

  app.start();
  auto states = [&] {
    return app.query(
        "SELECT group_concat(media_id||':'||fallback_title,' ') FROM "
        "(SELECT * FROM metadata_state ORDER BY media_id)");
  };
  // The queue's missing items are the writer's first job after the open, so they may follow
  // the state rows.
  auto queue = [&] {
    return app.query(
        "SELECT group_concat(media_id||':'||state||':'||phase,' ') FROM "
        "(SELECT * FROM metadata_queue ORDER BY media_id)");
  };
  test::waitUntil(
      [&] {
        return states() == "a:a.mkv b:b.mkv c:c.mkv" &&
               queue() == "a:queued:0 b:queued:0 c:queued:0";
      },
      60000);
  EXPECT_EQ(states(), "a:a.mkv b:b.mkv c:c.mkv") << app.process.readAll().toStdString();
  EXPECT_EQ(queue(), "a:queued:0 b:queued:0 c:queued:0");
  EXPECT_EQ(app.process.state(), QProcess::Running);
  app.kill();
}

}  // namespace
}  // namespace cdl
