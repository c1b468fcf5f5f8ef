#include "data/storage/sqlite_database.h"

#include <gtest/gtest.h>

#include <QDir>

#include "tests/support/test_support.h"

using namespace cdl::sql;

namespace {

struct SqliteFixture : ::testing::Test {
  QTemporaryDir dir = cdl::test::makeTempDir();
  QString path = dir.filePath(QStringLiteral("t.sqlite3"));
};

TEST_F(SqliteFixture, PragmasAndBoundValuesRoundTrip) {
  auto db = Database::open(path);
  db.applyStandardPragmas();
  EXPECT_EQ(db.journalMode(), QStringLiteral("wal"));
  EXPECT_EQ(db.queryInt("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.queryInt("PRAGMA busy_timeout"), 5000);
  db.exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB)");
  // A value that looks like SQL stays a value.
  const QString hostile = QStringLiteral("x'); DROP TABLE t; --");
  db.execute("INSERT INTO t VALUES (?, ?, ?, ?)", hostile, 42LL, 1.5, QByteArray("\0\1", 2));
  db.execute("INSERT INTO t VALUES (?, ?, ?, ?)", null, std::optional<int>{}, 0.0, QByteArray());
  auto s = db.prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.textAt(0), hostile);
  EXPECT_EQ(s.int64At(1), 42);
  EXPECT_DOUBLE_EQ(s.doubleAt(2), 1.5);
  EXPECT_EQ(s.blobAt(3), QByteArray("\0\1", 2));
  ASSERT_TRUE(s.step());
  EXPECT_FALSE(s.optTextAt(0).has_value());
  EXPECT_FALSE(s.optInt64At(1).has_value());
  EXPECT_FALSE(s.step());
  EXPECT_TRUE(db.tableExists(QStringLiteral("t")));
  EXPECT_EQ(db.columnNames(QStringLiteral("t")).size(), 4u);
}

TEST_F(SqliteFixture, ImmediateTransactionRollsBackOnAnyError) {
  auto db = Database::open(path);
  db.applyStandardPragmas();
  db.exec("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  EXPECT_THROW(db.immediateTransaction([&] {
    db.execute("INSERT INTO t VALUES (?)", 1);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 0);
  EXPECT_FALSE(db.inTransaction());
  {
    Transaction tx(db);
    db.execute("INSERT INTO t VALUES (?)", 1);
  }  // no commit: rolled back
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 0);
  EXPECT_THROW(db.immediateTransaction([&] {
    db.execute("INSERT INTO t VALUES (?)", 2);
    db.execute("INSERT INTO t VALUES (?)", 2);  // constraint
  }),
               SqliteError);
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 0);
  db.immediateTransaction([&] { db.execute("INSERT INTO t VALUES (?)", 3); });
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteFixture, BusyWriterWaitsForTheOtherConnection) {
  auto a = Database::open(path);
  a.applyStandardPragmas(200);
  a.exec("CREATE TABLE t (a INTEGER)");
  auto b = Database::open(path);
  b.applyStandardPragmas(200);
  a.beginImmediate();
  try {
    b.execute("INSERT INTO t VALUES (1)");
    FAIL() << "expected busy";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.isBusy());
  }
  a.commit();
  EXPECT_EQ(b.execute("INSERT INTO t VALUES (1)"), 1);
  EXPECT_EQ(b.userVersion(), 0);
  b.setUserVersion(5);
  EXPECT_EQ(a.userVersion(), 5);
}

TEST_F(SqliteFixture, OpeningAMissingFileReadOnlyFails) {
  EXPECT_THROW(Database::open(dir.filePath(QStringLiteral("missing.sqlite3")), OpenMode::ReadOnly),
               SqliteError);
}

}  // namespace
