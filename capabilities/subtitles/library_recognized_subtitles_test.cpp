/*
 * Checks the listing against a real library database in a temporary directory. The test inserts
 * artifact and binding rows, lists them through the class, then drops the bindings table to reach
 * the error path.
 */
#include "capabilities/subtitles/library_recognized_subtitles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "data/library/library_database.h"
#include "tests/support/test_support.h"

using namespace cdl;

namespace {

// A failed ASSERT_TRUE leaves this helper only; the calling test runs on.
void touchFile(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("1\n00:00:00,000 --> 00:00:01,000\nx\n");
}

// Wraps an already open connection in the task type that the getter must return.
QCoro::Task<sql::Database*> ready(sql::Database* db) { co_return db; }

}  // namespace

TEST(LibraryRecognizedSubtitles, ListsTheSavedFilesNewestFirst) {
  QTemporaryDir dir = test::makeTempDir();
  const QString path = QDir(dir.path()).filePath("library.sqlite3");
  auto db = LibraryDatabase::openPath(path);
  LibraryDatabase::initialize(db, false);
  const QString older = dir.filePath("older.srt");
  const QString newer = dir.filePath("newer.srt");
  touchFile(older);
  touchFile(newer);
  auto add = [&](const char* id, const QString& file, int partial, qint64 created) {
    db.execute("INSERT INTO media_artifacts VALUES (?,?,?,?,?,?,?)", QString("a-") + id, "t",
               "subtitle", file, "n", 1, static_cast<long long>(created));
    db.execute(
        "INSERT INTO subtitle_bindings(id,task_id,subtitle_artifact_id,resource_source,"
        "resource_item,range_start_ms,range_end_ms,partial,language,model_id,format,created) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        QString(id), "t", QString("a-") + id, "smb-1", "/a.mkv", 0, 60000, partial, QString("zh"),
        QString("base"), "srt", static_cast<long long>(created));
  };
  // Inserted oldest first, so the expected order cannot come from insertion order.
  add("b-old", older, 0, 1000);
  add("b-new", newer, 1, 2000);
  // Has the latest time but its file is never created: it would head the list if missing files
  // were kept.
  add("b-gone", dir.filePath("gone.srt"), 0, 3000);

  sql::Database* connection = &db;
  LibraryRecognizedSubtitles source([connection] { return ready(connection); },
                                    [] { return nullptr; });
  const auto listed = test::run(source.list(ResourceRef{"smb-1", "/a.mkv"}));
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0].bindingId, "b-new");
  EXPECT_TRUE(listed[0].partial);
  EXPECT_EQ(listed[0].rangeEndMs, 60000);
  EXPECT_EQ(listed[1].bindingId, "b-old");
  EXPECT_FALSE(listed[1].partial);
  EXPECT_EQ(listed[1].language, QString("zh"));
  EXPECT_EQ(listed[1].created.toMSecsSinceEpoch(), 1000);
  EXPECT_FALSE(source.onChanges(&source, [] {}));  // no subtitle service: never fires

  // Without the table the query fails, and that has to come out as an empty list, not as an
  // exception.
  db.execute("DROP TABLE subtitle_bindings");
  EXPECT_TRUE(recognizedSubtitles(db, ResourceRef{"smb-1", "/a.mkv"}).isEmpty());
}
