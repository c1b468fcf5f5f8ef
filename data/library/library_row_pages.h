#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/storage/sqlite_database.h"

namespace cdl {

// Rows gathered and sent many to a statement: `prefix` VALUES (?,?),(?,?),... `suffix`, an
// INSERT or a query that joins the rows. A statement takes up to kMaxRows rows within SQLite's
// variable limit, always a power of two of them, so a connection compiles a handful of forms once
// and keeps them. The rows go in in the order they were added.
class LibraryRowPages {
 public:
  // A batch switches its connection's triggers, which makes SQLite compile every statement
  // again: short pages keep that cheap and still spread a statement's cost over many rows.
  static constexpr int kMaxRows = 32;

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
  // Writes the rows gathered so far and forgets them; the rows the statements changed.
  int write();
  // Runs the query over the rows gathered so far and forgets them; `row` gets each result row.
  void read(const std::function<void(sql::Statement&)>& row);
  // Forgets the rows gathered, written or not.
  void clear() { values_.clear(); }

 private:
  using Value = std::variant<std::monostate, long long, QByteArray>;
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
  sql::Statement& statement(int rows);
  int run(const std::function<void(sql::Statement&)>* row);

  sql::Database& db_;
  std::string prefix_;
  int columns_;
  std::string suffix_;
  int rowsPerStatement_;
  std::vector<Value> values_;
  std::map<int, sql::Statement> statements_;
};

}  // namespace cdl
