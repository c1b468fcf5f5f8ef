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

// Statements of the same text are compiled once and reused: the reused one starts with no
// bindings and no row, a copy in use is never handed out twice, a schema change recompiles, and
// DDL runs while reused statements sit idle.
TEST_F(SqliteFixture, PreparedStatementsAreReusedCleanly) {
  auto db = Database::open(path);
  db.applyStandardPragmas();
  db.exec("CREATE TABLE t (a INTEGER, b TEXT)");
  const char* const insert = "INSERT INTO t VALUES (?, ?)";
  db.execute(insert, 1, QStringLiteral("one"));
  db.execute(insert, 2);  // the second value unbound: NULL, not the last call's "one"
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM t WHERE b IS NULL"), 1);
  EXPECT_EQ(db.queryText("SELECT b FROM t WHERE a=?", 1), QStringLiteral("one"));

  // The outer statement stays on its row while the same text runs again inside.
  const char* const select = "SELECT a FROM t WHERE a>=? ORDER BY a";
  auto outer = db.prepare(select);
  outer.bindAll(1);
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.int64At(0), 1);
  {
    auto inner = db.prepare(select);
    inner.bindAll(2);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.int64At(0), 2);
  }
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.int64At(0), 2);
  EXPECT_FALSE(outer.step());
  outer = Statement();

  // A statement left on a row goes back reset: the table can be altered and dropped.
  auto reading = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(reading.step());
  reading = Statement();
  db.exec("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7");
  auto again = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.columnCount(), 3);
  again = Statement();
  // Another connection's schema change is seen too.
  EXPECT_EQ(db.columnNames(QStringLiteral("t")).size(), 3u);
  {
    auto other = Database::open(path);
    other.applyStandardPragmas();
    other.exec("ALTER TABLE t ADD COLUMN d TEXT");
  }
  EXPECT_EQ(db.columnNames(QStringLiteral("t")).size(), 4u);
  auto wide = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(wide.step());
  EXPECT_EQ(wide.columnCount(), 4);
  wide = Statement();
  db.exec("DROP TABLE t");
  EXPECT_THROW(db.queryInt("SELECT COUNT(*) FROM t"), SqliteError);

  // Many distinct texts stay bounded and a closed connection takes its idle statements along.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(db.queryInt("SELECT " + std::to_string(i)), i);
  auto kept = db.prepare("SELECT 41");
  db.close();
  kept = Statement();
  EXPECT_FALSE(db.isOpen());
}

}  // namespace
