/*
 * Sends gathered rows through one statement into an in-memory SQLite database and compares the
 * tables with rows rendered as text. Each test has its own database, but the tokens its runs bind
 * come from one counter per thread, so their values depend on what ran before. The tests cover
 * order and types, conflicts and joins, a run that fails, and direct calls of the row function
 * outside a run.
 */
#include "data/library/library_row_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cdl {
namespace {

struct RowPagesDb {
  sql::Database db = sql::Database::openInMemory();
  RowPagesDb() {
    db.exec(
        "CREATE TABLE t(k TEXT PRIMARY KEY,n INTEGER,v TEXT NOT NULL);"
        "CREATE TABLE hits(k TEXT PRIMARY KEY,times INTEGER NOT NULL)");
  }
  // Joins the columns with "|" and spells a null as NULL, so it stays distinct from an empty text:
  // key "a" with 6 gives "a|6".
  std::vector<std::string> rows(const char* sql) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    while (statement.step()) {
      std::string row;
      for (int i = 0; i < statement.columnCount(); ++i)
        row += (i ? "|" : "") + (statement.isNull(i) ? std::string("NULL") : statement.stringAt(i));
      out.push_back(row);
    }
    return out;
  }
};

TEST(LibraryRowPages, WritesEveryRowInOrderWithTheirTypesInOneRun) {
  RowPagesDb fixture;
  LibraryRowPages pages(fixture.db, "INSERT INTO t(k,n,v)", 3);
  std::vector<std::string> expected;
  // More rows than a statement of bound values could take, with non-ASCII texts.
  for (int i = 0; i < 1500; ++i) {
    const QByteArray key = QByteArray("k") + QByteArray::number(10000 + i);
    // Every third row carries no number (0, 3, 6 and so on), so one run mixes integers and NULLs
    // in the same column.
    const std::optional<long long> n = i % 3 ? std::optional<long long>(i) : std::nullopt;
    const QByteArray value = QString::fromUtf8("é%1").arg(i).toUtf8();
    pages.add(key, n, value);
    expected.push_back(key.toStdString() + "|" + (n ? std::to_string(*n) : "NULL") + "|" +
                       value.toStdString());
  }
  EXPECT_EQ(pages.write(), 1500);
  // The text key leaves the rowid free to follow insertion, so this order is the order of the add
  // calls.
  EXPECT_EQ(fixture.rows("SELECT k,n,v FROM t ORDER BY rowid"), expected);
  EXPECT_EQ(fixture.rows("SELECT typeof(n) FROM t WHERE k='k10001'"),
            std::vector<std::string>{"integer"});
  // Written rows are forgotten: nothing is sent twice.
  EXPECT_EQ(pages.rows(), 0);
  // With nothing gathered, the run returns 0 before it binds or steps the statement.
  EXPECT_EQ(pages.write(), 0);
  EXPECT_EQ(fixture.rows("SELECT count(*) FROM t"), std::vector<std::string>{"1500"});
}

TEST(LibraryRowPages, TakesUpsertsJoinsAndFailures) {
  RowPagesDb fixture;
  LibraryRowPages hits(fixture.db, "INSERT INTO hits(k,times)", 2,
                       "ON CONFLICT(k) DO UPDATE SET times=times+excluded.times");
  hits.add(QByteArray("a"), 1);
  hits.add(QByteArray("b"), 2);
  // This key conflicts with a row the same statement has just inserted, so the upsert adds to it:
  // 1 + 5 = 6.
  hits.add(QByteArray("a"), 5);
  hits.write();
  EXPECT_EQ(fixture.rows("SELECT k,times FROM hits ORDER BY k"),
            (std::vector<std::string>{"a|6", "b|2"}));

  LibraryRowPages known(fixture.db, "SELECT h.k FROM (", 1,
                        ") v CROSS JOIN hits h ON h.k=v.column1");
  // "zz" matches no hit and drops out. CROSS JOIN keeps the gathered rows as the outer loop, so
  // "b" comes before "a", as added and not as sorted.
  for (const char* key : {"b", "zz", "a"}) known.add(QByteArray(key));
  std::vector<std::string> found;
  known.read([&](sql::Statement& row) { found.push_back(row.stringAt(0)); });
  EXPECT_EQ(found, (std::vector<std::string>{"b", "a"}));

  // A failed run forgets its rows too, and leaves the statement ready for the next.
  LibraryRowPages strict(fixture.db, "INSERT INTO t(k,n,v)", 3);
  strict.add(QByteArray("x"), 1, QByteArray("ok"));
  // The empty optional arrives as NULL, which the NOT NULL column v refuses; SQLite then undoes
  // the whole statement, row "x" included.
  strict.add(QByteArray("y"), 2, std::optional<long long>());
  EXPECT_THROW(strict.write(), sql::SqliteError);
  EXPECT_EQ(strict.rows(), 0);
  strict.add(QByteArray("z"), 3, QByteArray("ok"));
  // One changed row means only "z" was sent.
  EXPECT_EQ(strict.write(), 1);
}

TEST(LibraryRowPages, TheRowFunctionReadsOnlyRowsARunHoldsOpen) {
  RowPagesDb fixture;
  LibraryRowPages pages(fixture.db, "INSERT INTO t(k,n,v)", 3);
  pages.add(QByteArray("a"), 1, QByteArray("x"));
  // Once this run ends, token 1 has been handed out and erased, whether the test runs alone or
  // after others.
  pages.write();
  // Any other use of the function, with a token of a run long over or any other value, sees no
  // row instead of memory it does not own.
  for (const char* sql :
       {"SELECT count(*) FROM cdl_row_page(1)", "SELECT count(*) FROM cdl_row_page(NULL)",
        "SELECT count(*) FROM cdl_row_page('x')"})
    EXPECT_EQ(fixture.rows(sql), std::vector<std::string>{"0"}) << sql;
}

}  // namespace
}  // namespace cdl
