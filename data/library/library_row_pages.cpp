#include "data/library/library_row_pages.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

namespace cdl {

namespace {

// The table-valued function cdl_row_page(rows): the rows of one run, `columns` values each, as
// columns column1... (as VALUES names them); the columns past a row's width are NULL.
constexpr const char* kModule = "cdl_row_page";

struct RowPage {
  const LibraryRowPages::Value* values = nullptr;
  size_t rows = 0;
  int columns = 0;
};

// The runs under way on this thread (SQLite reads the rows on the thread that steps), by the
// token each binds: the function reads only rows that a run holds open, whatever it is given.
thread_local std::unordered_map<long long, const RowPage*> openPages;
thread_local long long lastToken = 0;

struct OpenPage {
  long long token;
  explicit OpenPage(const RowPage* page) : token(++lastToken) { openPages.emplace(token, page); }
  ~OpenPage() { openPages.erase(token); }
  OpenPage(const OpenPage&) = delete;
  OpenPage& operator=(const OpenPage&) = delete;
};

struct PageCursor {
  sqlite3_vtab_cursor base{};
  const RowPage* page = nullptr;
  size_t row = 0;
};

int pageConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
  std::string schema = "CREATE TABLE x(";
  for (int column = 1; column <= LibraryRowPages::kMaxColumns; ++column)
    schema += "column" + std::to_string(column) + ",";
  schema += "rows HIDDEN)";
  const int rc = sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK) return rc;
  *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!*table) return SQLITE_NOMEM;
  **table = sqlite3_vtab{};
  return SQLITE_OK;
}

int pageDisconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

int pageBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn != LibraryRowPages::kMaxColumns) continue;
    // Without its rows the function has nothing to give.
    if (!constraint.usable || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->estimatedCost = 1;
    info->estimatedRows = 32;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int pageOpen(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
  auto* opened = new (std::nothrow) PageCursor;
  if (!opened) return SQLITE_NOMEM;
  *cursor = &opened->base;
  return SQLITE_OK;
}

int pageClose(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<PageCursor*>(cursor);
  return SQLITE_OK;
}

int pageFilter(sqlite3_vtab_cursor* cursor, int, const char*, int argc, sqlite3_value** argv) {
  auto* page = reinterpret_cast<PageCursor*>(cursor);
  page->page = nullptr;
  if (argc > 0 && sqlite3_value_type(argv[0]) == SQLITE_INTEGER) {
    const auto open = openPages.find(sqlite3_value_int64(argv[0]));
    if (open != openPages.end()) page->page = open->second;
  }
  page->row = 0;
  return SQLITE_OK;
}

int pageNext(sqlite3_vtab_cursor* cursor) {
  ++reinterpret_cast<PageCursor*>(cursor)->row;
  return SQLITE_OK;
}

int pageEof(sqlite3_vtab_cursor* cursor) {
  const auto* page = reinterpret_cast<PageCursor*>(cursor);
  return !page->page || page->row >= page->page->rows;
}

int pageColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
  const auto* page = reinterpret_cast<PageCursor*>(cursor);
  if (column >= page->page->columns) {
    sqlite3_result_null(context);
    return SQLITE_OK;
  }
  const LibraryRowPages::Value& value =
      page->page->values[page->row * size_t(page->page->columns) + size_t(column)];
  if (const auto* text = std::get_if<QByteArray>(&value)) {
    // The rows outlive the statement's run: SQLite need not copy their texts.
    sqlite3_result_text64(context, text->constData(), sqlite3_uint64(text->size()), SQLITE_STATIC,
                          SQLITE_UTF8);
  } else if (const auto* number = std::get_if<long long>(&value)) {
    sqlite3_result_int64(context, *number);
  } else {
    sqlite3_result_null(context);
  }
  return SQLITE_OK;
}

int pageRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<PageCursor*>(cursor)->row);
  return SQLITE_OK;
}

// Eponymous only (no xCreate): nothing of it is stored in the database.
const sqlite3_module kPageModule = [] {
  sqlite3_module module{};
  module.iVersion = 0;
  module.xConnect = pageConnect;
  module.xBestIndex = pageBestIndex;
  module.xDisconnect = pageDisconnect;
  module.xOpen = pageOpen;
  module.xClose = pageClose;
  module.xFilter = pageFilter;
  module.xNext = pageNext;
  module.xEof = pageEof;
  module.xColumn = pageColumn;
  module.xRowid = pageRowid;
  return module;
}();

void ensureModule(sql::Database& db) {
  sqlite3_stmt* probe = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.handle(), "SELECT 1 FROM cdl_row_page(NULL)", -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return;
  const int created =
      sqlite3_create_module_v2(db.handle(), kModule, &kPageModule, nullptr, nullptr);
  if (created != SQLITE_OK)
    throw sql::SqliteError(created, created, "Could not register the row pages of the library");
}

}  // namespace

LibraryRowPages::LibraryRowPages(sql::Database& db, std::string prefix, int columns,
                                 std::string suffix)
    : db_(db), prefix_(std::move(prefix)), columns_(columns), suffix_(std::move(suffix)) {
  if (columns_ <= 0 || columns_ > kMaxColumns)
    throw std::invalid_argument("LibraryRowPages takes 1 to 8 columns");
  ensureModule(db_);
}

sql::Statement& LibraryRowPages::statement() {
  if (statement_) return *statement_;
  std::string sql = prefix_ + " SELECT ";
  for (int column = 1; column <= columns_; ++column)
    sql += (column > 1 ? ",column" : "column") + std::to_string(column);
  sql += " FROM cdl_row_page(?1)";
  // An upsert after a SELECT needs a WHERE before its ON CONFLICT, which a join would take.
  if (suffix_.rfind("ON CONFLICT", 0) == 0) sql += " WHERE true";
  if (!suffix_.empty()) sql += " " + suffix_;
  statement_.emplace(db_.prepare(sql));
  return *statement_;
}

int LibraryRowPages::write() { return run(nullptr); }

void LibraryRowPages::read(const std::function<void(sql::Statement&)>& row) { run(&row); }

int LibraryRowPages::run(const std::function<void(sql::Statement&)>* row) {
  // Forgotten when the statement fails too: nothing is sent twice.
  struct Forget {
    std::vector<Value>& values;
    ~Forget() { values.clear(); }
  } forget{values_};
  if (values_.empty()) return 0;
  const RowPage page{values_.data(), values_.size() / size_t(columns_), columns_};
  sql::Statement& statement = this->statement();
  const OpenPage open(&page);
  statement.reset();
  statement.bind(1, open.token);
  int changed = 0;
  // Reset at once, failed or not: the statement then holds no read of the rows.
  try {
    if (row) {
      while (statement.step()) (*row)(statement);
    } else {
      changed = statement.execute();
    }
  } catch (...) {
    statement.reset();
    throw;
  }
  statement.reset();
  return changed;
}

}  // namespace cdl
