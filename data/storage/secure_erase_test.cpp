#include "data/storage/secure_erase.h"

#include <gtest/gtest.h>

#include <QFile>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace cdl::sql {
namespace {

struct SecureEraseFixture : ::testing::Test {
  QTemporaryDir dir = test::makeTempDir();
  QString path = dir.filePath(QStringLiteral("erase.sqlite3"));
  Database db = Database::open(path);

  void SetUp() override {
    db.applyStandardPragmas();
    db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    // Other builds of SQLite leave freed bytes by default; Debian's zeroes them.
    db.exec("PRAGMA secure_delete=OFF");
  }
  // Whether the file or the log holds any 12 bytes of the text in a row: a smaller value
  // written over a freed one hides only part of it.
  bool filesHold(const QByteArray& text) const {
    for (const char* suffix : {"", "-wal"}) {
      QFile f(path + QString::fromLatin1(suffix));
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QByteArray bytes = f.readAll();
      for (qsizetype at = 0; at + 12 <= text.size(); at += 12)
        if (bytes.contains(text.mid(at, 12))) return true;
    }
    return false;
  }
};

TEST_F(SecureEraseFixture, ARemovedPlainValueLeavesNoBytesInTheFileOrTheLog) {
  const QByteArray secret =
      "correct-horse-battery-staple-7f3a91c2d4e5b6a8-zyxwvutsrqponmlkjihgfedcba-0918273645";
  db.execute("INSERT INTO notes (id, body) VALUES (1, ?)", secret);
  db.execute("INSERT INTO notes (id, body) VALUES (2, 'kept')");
  ASSERT_TRUE(filesHold(secret));

  EXPECT_TRUE(writeErasingPlainValues(
      db, [&] { return db.execute("UPDATE notes SET body = NULL WHERE id = 1") == 1; }, "test"));
  EXPECT_FALSE(filesHold(secret));
  EXPECT_EQ(QFile(path + "-wal").size(), 0);
  EXPECT_EQ(db.queryText("SELECT body FROM notes WHERE id = 2"), QStringLiteral("kept"));
  EXPECT_EQ(db.queryInt("PRAGMA secure_delete"), 0);
}

TEST_F(SecureEraseFixture, AFailedWriteRollsBackAndRestoresTheConnection) {
  db.execute("INSERT INTO notes (id, body) VALUES (1, 'a')");
  EXPECT_THROW(writeErasingPlainValues(
                   db,
                   [&]() -> bool {
                     db.execute("UPDATE notes SET body = 'b' WHERE id = 1");
                     throw std::runtime_error("stop");
                   },
                   "test"),
               std::runtime_error);
  EXPECT_EQ(db.queryText("SELECT body FROM notes WHERE id = 1"), QStringLiteral("a"));
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(db.queryInt("PRAGMA secure_delete"), 0);
  // Inside the caller's transaction it writes there and leaves the commit to the caller.
  db.exec("BEGIN IMMEDIATE");
  EXPECT_FALSE(writeErasingPlainValues(
      db, [&] { return db.execute("UPDATE notes SET body = 'c' WHERE id = 1") < 0; }, "test"));
  EXPECT_TRUE(db.inTransaction());
  db.exec("COMMIT");
  EXPECT_EQ(db.queryText("SELECT body FROM notes WHERE id = 1"), QStringLiteral("c"));
}

}  // namespace
}  // namespace cdl::sql
