/*
 * Runs the cache index against real directories and SQLite files under a temporary root, and
 * checks after each step both the rows in the index and the files on disk. The fixture makes
 * cached files of chosen size and age and temporary files with well-formed names, and reads the
 * index through the sqlite3 command line helpers. Most tests call apply directly; the first also
 * goes through the coroutine. They cover publishing, eviction order, trimming with locked
 * selections, clearing, recovery after a killed process and the refusal of foreign paths.
 */
#include "data/metadata/artwork_cache_index.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <csignal>

#include "core/capabilities/plugin_exception.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Pads n with zeros to a well-formed key, so hexKey(10) ends in "0a". For n from 0 up, keys sort
// as their numbers do.
QString hexKey(int n) { return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0')); }

struct CacheIndex : ::testing::Test {
  QTemporaryDir root = test::makeTempDir();
  // Only the path is set here. The helpers create the directory when a file is needed, so a test
  // can also start without one.
  QString directory = QDir(root.path()).filePath("artwork");
  QString index = directory + ".index.sqlite3";

  // A cached file of the given size, modified n seconds after a fixed start.
  void cached(const QString& name, int size, int age) {
    QDir().mkpath(directory);
    QFile file(QDir(directory).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
    // Eviction goes by this time, so a smaller age means an older file.
    file.setFileTime(QDateTime::fromSecsSinceEpoch(1'600'000'000 + age),
                     QFileDevice::FileModificationTime);
  }
  // The name has to fit the form that apply accepts. A second call for the same key overwrites the
  // first file.
  QString temporary(const QString& key, int size) {
    QDir().mkpath(directory);
    const QString path = QDir(directory).filePath(key + ".1700000000000000-42.tmp");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(size, 'y'));
    return path;
  }
  Json message(const char* operation, int64_t quota) {
    return {{"directory", directory.toStdString()}, {"quota", quota}, {"operation", operation}};
  }
  QString query(const QString& sql) { return test::sqlite3CliQuery(index, sql); }
};

TEST_F(CacheIndex, PublishesIntoANewIndex) {
  // On disk before the index exists, so only the first scan can find it: 100 + 4096 gives the 4196
  // expected below.
  cached(hexKey(1), 100, 0);
  // Must not be counted; if it were, the total would be 4246.
  cached("leftover.tmp", 50, 0);
  const QString key = hexKey(2);
  Json publish = message("publish", 268435456);
  publish["key"] = key.toStdString();
  publish["temporary"] = temporary(key, 4096).toStdString();
  publish["length"] = 4096;
  EXPECT_EQ(test::run(ArtworkCacheIndex::runArtworkCacheOperation(publish)), "ok");
  EXPECT_EQ(query("SELECT group_concat(key||':'||size,' ') FROM entries"),
            hexKey(1) + ":100 " + key + ":4096");
  EXPECT_EQ(query("SELECT bytes||':'||initialized FROM capacity"), "4196:1");
  EXPECT_EQ(query("SELECT count(*) FROM pending"), "0");
  EXPECT_EQ(QFileInfo(QDir(directory).filePath(key)).size(), 4096);
  // A second publisher of the same key finds the file in place and records nothing.
  publish["temporary"] = temporary(key, 10).toStdString();
  // If this file replaced the first one, the total would fall to 110.
  publish["length"] = 10;
  EXPECT_EQ(ArtworkCacheIndex::apply(publish), "ok");
  EXPECT_EQ(query("SELECT bytes FROM capacity"), "4196");
}

TEST_F(CacheIndex, EvictsOldestToNinetyPercentPassingOverRetainedKeys) {
  // Together the ten files fill the quota of 10000 exactly, so it is the new file that starts the
  // eviction.
  for (int i = 0; i < 10; ++i) cached(hexKey(i), 1000, i);
  const QString key = hexKey(99);
  Json publish = message("publish", 10000);
  publish["key"] = key.toStdString();
  publish["temporary"] = temporary(key, 1000).toStdString();
  publish["length"] = 1000;
  // The oldest file would be the first to go; keeping it shifts the evictions to keys 1 and 2.
  publish["retained"] = {hexKey(0).toStdString()};
  EXPECT_EQ(ArtworkCacheIndex::apply(publish), "ok");
  // 1000 + bytes must reach 9000: the two oldest non-retained files go.
  EXPECT_TRUE(QFile::exists(QDir(directory).filePath(hexKey(0))));
  EXPECT_FALSE(QFile::exists(QDir(directory).filePath(hexKey(1))));
  EXPECT_FALSE(QFile::exists(QDir(directory).filePath(hexKey(2))));
  EXPECT_TRUE(QFile::exists(QDir(directory).filePath(hexKey(3))));
  EXPECT_EQ(query("SELECT bytes FROM capacity"), "9000");

  // Retained files alone over the quota: evictions stay, nothing is recorded.
  Json tight = publish;
  const QString next = hexKey(100);
  tight["key"] = next.toStdString();
  tight["temporary"] = temporary(next, 1000).toStdString();
  // The target is now 2250. The six files not retained go, but the three kept ones hold 3000
  // bytes, and with the new 1000 that is still over 2500.
  tight["quota"] = 2500;
  tight["retained"] = {hexKey(0).toStdString(), hexKey(3).toStdString(), key.toStdString()};
  EXPECT_EQ(ArtworkCacheIndex::apply(tight), "quotaExceeded");
  EXPECT_EQ(query("SELECT count(*) FROM pending"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM entries"), "3");
  EXPECT_FALSE(QFile::exists(QDir(directory).filePath(next)));
}

TEST_F(CacheIndex, TrimNeedsTheKeysToKeepAndClearRemovesTheDirectory) {
  for (int i = 0; i < 3; ++i) cached(hexKey(i), 1000, i);
  Json trim = message("trim", 1500);
  trim["reconcile"] = true;
  // The files hold 3000 bytes against a quota of 1500, yet without keys to keep none is deleted.
  // The scan made on the way stays recorded.
  EXPECT_EQ(ArtworkCacheIndex::apply(trim), "needsRetained");
  EXPECT_EQ(query("SELECT bytes||':'||initialized FROM capacity"), "3000:1");
  EXPECT_EQ(QDir(directory).entryList(QDir::Files).size(), 3);

  // Locked selections of a library are kept: their keys come from the descriptors.
  const QString library = QDir(root.path()).filePath("library.sqlite3");
  ArtworkDescriptor locked;
  locked.id = "p";
  // The type plays no part in the key; the id, the source and its revision do.
  locked.type = "poster";
  locked.source = ResourceRef{"src", "item"};
  const QString lockedKey = ArtworkCacheIndex::key(locked, {{"src", 3}});
  test::sqlite3Cli(library,
                   "CREATE TABLE artwork_selections(media_id TEXT,type TEXT,descriptor TEXT,"
                   "locked INTEGER);INSERT INTO artwork_selections VALUES ('m','poster','" +
                       dumpJson(locked.toJson()) + "',1)");
  // Older than the other three, so it would be evicted first if its key were not recognised. The
  // index does not know it yet; trim still asks for a reconcile, which adds it.
  cached(lockedKey, 1000, -1);
  trim["retainedLibrary"] = library.toStdString();
  // Must equal the revision used for lockedKey, or the key computed from the library would be
  // another one.
  trim["revisions"] = {{"src", 3}};
  // The target is 2070. From 4000 bytes, keys 0 and 1 go, which leaves the locked file and key 2
  // with 2000.
  trim["quota"] = 2300;
  EXPECT_EQ(ArtworkCacheIndex::apply(trim), "ok");
  EXPECT_TRUE(QFile::exists(QDir(directory).filePath(lockedKey)));
  EXPECT_EQ(query("SELECT bytes FROM capacity"), "2000");

  // clear returns before the quota is compared, so 0 will do.
  EXPECT_EQ(ArtworkCacheIndex::apply(message("clear", 0)), "ok");
  EXPECT_FALSE(QDir(directory).exists());
  // The index outlives the directory and stays initialized, so the next operation starts from an
  // empty total without a scan.
  EXPECT_EQ(query("SELECT bytes||':'||initialized||':'||(SELECT count(*) FROM entries) "
                  "FROM capacity"),
            "0:1:0");
}

// Another service may be downloading while this one clears: its temporary file must survive,
// or its publication finds nothing to move and the load is lost.
TEST_F(CacheIndex, ClearSparesTheTemporaryFilesOfLoadsInFlight) {
  cached(hexKey(1), 100, 0);
  const QString key = hexKey(2);
  const QString inFlight = temporary(key, 300);
  const QString copy = temporary(hexKey(3), 10) + ".webp";
  // The helper wrote the file without the suffix; cutting the five characters of ".webp" gives
  // that name, and the rename turns it into a converted copy.
  QFile::rename(copy.chopped(5), copy);
  EXPECT_EQ(ArtworkCacheIndex::apply(message("clear", 0)), "ok");
  EXPECT_FALSE(QFile::exists(QDir(directory).filePath(hexKey(1))));
  EXPECT_TRUE(QFile::exists(inFlight));
  EXPECT_TRUE(QFile::exists(copy));

  // The load that was running during the clear now publishes, and its file must arrive whole in
  // the directory.
  Json publish = message("publish", 1 << 20);
  publish["key"] = key.toStdString();
  publish["temporary"] = inFlight.toStdString();
  publish["length"] = 300;
  EXPECT_EQ(ArtworkCacheIndex::apply(publish), "ok");
  EXPECT_EQ(QFileInfo(QDir(directory).filePath(key)).size(), 300);
}

TEST_F(CacheIndex, APendingMoveOfAKilledProcessIsCompletedByTheNext) {
  // Creates the index and its tables, so that the outside writer has a pending table to insert
  // into.
  ASSERT_EQ(ArtworkCacheIndex::apply(message("trim", 1 << 20)), "ok");
  const QString key = hexKey(7);
  const QString temp = temporary(key, 300);
  // Another process records the move and is killed before it moves the file.
  QProcess writer;
  writer.start("sqlite3", {index});
  ASSERT_TRUE(writer.waitForStarted());
  writer.write(QStringLiteral("INSERT INTO pending VALUES ('%1','%2',300,5);\n"
                              "SELECT 'recorded';\n")
                   .arg(key, temp)
                   .toUtf8());
  // The shell runs its statements in order, each in its own transaction, so seeing this text means
  // that the row is committed. A kill before that could leave nothing to recover.
  ASSERT_TRUE(test::waitUntil([&] {
    writer.waitForReadyRead(100);
    return writer.readAllStandardOutput().contains("recorded");
  }));
  ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
  ASSERT_TRUE(writer.waitForFinished());
  ASSERT_EQ(query("SELECT count(*) FROM pending"), "1");

  EXPECT_EQ(ArtworkCacheIndex::apply(message("trim", 1 << 20)), "ok");
  EXPECT_EQ(query("SELECT count(*) FROM pending"), "0");
  // Size and time come from the journal row, hence 5 and not the file's own time.
  EXPECT_EQ(query("SELECT key||':'||size||':'||modified FROM entries"), key + ":300:5");
  EXPECT_TRUE(QFile::exists(QDir(directory).filePath(key)));
  EXPECT_FALSE(QFile::exists(temp));
}

TEST_F(CacheIndex, TouchesOnlyItsOwnFiles) {
  ASSERT_EQ(ArtworkCacheIndex::apply(message("trim", 1 << 20)), "ok");
  const QString outside = QDir(root.path()).filePath("precious.txt");
  QFile(outside).open(QIODevice::WriteOnly);
  const QString key = hexKey(5);
  const QString wrongKey = temporary(hexKey(6), 10);
  // Three rows to be refused: a good key with a path outside the directory, a key that climbs out
  // of it, and a key one character too long with another key's file.
  test::sqlite3Cli(
      index, QStringLiteral("INSERT INTO pending VALUES ('%1','%2',1,1),"
                            "('../escape','%3',1,1),('%4','%5',1,1)")
                 .arg(key, outside, temporary("0" + hexKey(1).mid(1), 1), key + "x", wrongKey));
  EXPECT_EQ(ArtworkCacheIndex::apply(message("trim", 1 << 20)), "ok");
  EXPECT_EQ(query("SELECT count(*) FROM pending"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM entries"), "0");
  EXPECT_TRUE(QFile::exists(outside));
  EXPECT_TRUE(QFile::exists(wrongKey));
  EXPECT_FALSE(QFile::exists(QDir(root.path()).filePath("escape")));

  // The same kinds of mismatch in a message throw, where rows in the journal are silently dropped.
  for (const auto& [badKey, badTemp] : std::vector<std::pair<QString, QString>>{
           {"../x", temporary(hexKey(8), 1)}, {key, outside}, {key, temporary(hexKey(9), 1)}}) {
    Json publish = message("publish", 1 << 20);
    publish["key"] = badKey.toStdString();
    publish["temporary"] = badTemp.toStdString();
    EXPECT_THROW(ArtworkCacheIndex::apply(publish), PluginException) << badKey.toStdString();
  }

  // A cache directory that is a link: clearing removes the link, never its target.
  const QString target = QDir(root.path()).filePath("target");
  QDir().mkpath(target);
  QFile(QDir(target).filePath("keep")).open(QIODevice::WriteOnly);
  // A link cannot be created where the directory still stands.
  QDir(directory).removeRecursively();
  ASSERT_TRUE(QFile::link(target, directory));
  EXPECT_EQ(ArtworkCacheIndex::apply(message("clear", 0)), "ok");
  EXPECT_TRUE(QFile::exists(QDir(target).filePath("keep")));
  // exists follows links and the target is still there, so false here means that the link itself
  // is gone.
  EXPECT_FALSE(QFileInfo(directory).exists());
}

}  // namespace
}  // namespace cdl
