#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/storage/sqlite_database.h"

namespace cdl {

// Rows gathered and sent all at once to one statement: `prefix` SELECT column1,...,columnN FROM
// the rows `suffix`, an INSERT or a query that joins the rows, as `prefix` VALUES (?,?),...
// `suffix` would take them. The rows reach SQLite through a table-valued function of the
// connection that reads them where they are: the statement's text does not grow with them, so
// compiling it again (a batch switches its connection's triggers, which makes SQLite compile
// every statement again) stays cheap, and one statement takes every row. The rows go in in the
// order they were added.
class LibraryRowPages {
 public:
  // The most columns a row may have.
  static constexpr int kMaxColumns = 8;

  LibraryRowPages(sql::Database& db, std::string prefix, int columns, std::string suffix = {});
  LibraryRowPages(const LibraryRowPages&) = delete;
  LibraryRowPages& operator=(const LibraryRowPages&) = delete;

  // One row: exactly `columns` values. A QByteArray is text in UTF-8 (a value bound in several
  // rows is converted once).
  template <typename... Values>
  void add(const Values&... values) {
    static_assert(sizeof...(Values) > 0);
    (push(values), ...);
  }
  int rows() const { return static_cast<int>(values_.size()) / columns_; }
  // Writes the rows gathered so far and forgets them; the rows the statement changed.
  int write();
  // Runs the query over the rows gathered so far and forgets them; `row` gets each result row.
  void read(const std::function<void(sql::Statement&)>& row);
  // Forgets the rows gathered, written or not.
  void clear() { values_.clear(); }

  using Value = std::variant<std::monostate, long long, QByteArray>;

 private:
  void push(const QByteArray& utf8) { values_.emplace_back(utf8); }
  void push(const QString& value) { values_.emplace_back(value.toUtf8()); }
  void push(long long value) { values_.emplace_back(value); }
  void push(int value) { values_.emplace_back(static_cast<long long>(value)); }
  void push(const std::optional<long long>& value) {
    if (value) {
      values_.emplace_back(*value);
    } else {
      values_.emplace_back(std::monostate{});
    }
  }
  sql::Statement& statement();
  int run(const std::function<void(sql::Statement&)>* row);

  sql::Database& db_;
  std::string prefix_;
  int columns_;
  std::string suffix_;
  std::vector<Value> values_;
  std::optional<sql::Statement> statement_;
};

}  // namespace cdl
