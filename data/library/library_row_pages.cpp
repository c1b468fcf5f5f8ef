#include "data/library/library_row_pages.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace cdl {

LibraryRowPages::LibraryRowPages(sql::Database& db, std::string prefix, int columns,
                                 std::string suffix)
    : db_(db), prefix_(std::move(prefix)), columns_(columns), suffix_(std::move(suffix)) {
  if (columns_ <= 0) throw std::invalid_argument("LibraryRowPages needs at least one column");
  const int variables = sqlite3_limit(db_.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const int fit = std::clamp(variables / columns_, 1, kMaxRows);
  rowsPerStatement_ = 1;
  while (rowsPerStatement_ * 2 <= fit) rowsPerStatement_ *= 2;
}

sql::Statement& LibraryRowPages::statement(int rows) {
  auto it = statements_.find(rows);
  if (it != statements_.end()) return it->second;
  std::string row = "(";
  for (int column = 0; column < columns_; ++column) row += column ? ",?" : "?";
  row += ")";
  std::string sql = prefix_ + " VALUES " + row;
  sql.reserve(sql.size() + (row.size() + 1) * static_cast<size_t>(rows) + suffix_.size() + 1);
  for (int i = 1; i < rows; ++i) sql += "," + row;
  if (!suffix_.empty()) sql += " " + suffix_;
  return statements_.emplace(rows, db_.prepare(sql)).first->second;
}

int LibraryRowPages::write() { return run(nullptr); }

void LibraryRowPages::read(const std::function<void(sql::Statement&)>& row) { run(&row); }

int LibraryRowPages::run(const std::function<void(sql::Statement&)>* row) {
  int changed = 0;
  size_t at = 0;
  int left = rows();
  // Forgotten when a statement fails too: nothing is sent twice.
  struct Forget {
    std::vector<Value>& values;
    ~Forget() { values.clear(); }
  } forget{values_};
  while (left > 0) {
    int size = rowsPerStatement_;
    while (size > left) size /= 2;
    sql::Statement& page = statement(size);
    page.reset();
    const int count = size * columns_;
    for (int index = 0; index < count; ++index, ++at) {
      const Value& value = values_[at];
      if (const auto* text = std::get_if<QByteArray>(&value)) {
        // The rows outlive the statement's run: SQLite need not copy their texts.
        page.bindBorrowed(index + 1, std::string_view(text->constData(), size_t(text->size())));
      } else if (const auto* number = std::get_if<long long>(&value)) {
        page.bind(index + 1, *number);
      } else {
        page.bind(index + 1, sql::null);
      }
    }
    // Reset at once, failed or not: the statement then holds no read and no borrowed text.
    try {
      if (row) {
        while (page.step()) (*row)(page);
      } else {
        changed += page.execute();
      }
    } catch (...) {
      page.reset();
      throw;
    }
    page.reset();
    left -= size;
  }
  return changed;
}

}  // namespace cdl
