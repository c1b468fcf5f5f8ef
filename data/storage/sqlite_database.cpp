#include "data/storage/sqlite_database.h"

#include <sqlite3.h>

#include <QString>
#include <QThread>
#include <cctype>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace cdl::sql {

namespace {

constexpr int kBusyRetries = 5;

[[noreturn]] void throwFor(sqlite3* db, int rc) {
  const int extended = db ? sqlite3_extended_errcode(db) : rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(rc & 0xff, extended, message);
}

bool isBusyCode(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

void backoff(int attempt) { QThread::msleep(10u << attempt); }

}  // namespace

bool SqliteError::isBusy() const { return isBusyCode(code_); }
bool SqliteError::isConstraint() const { return code_ == SQLITE_CONSTRAINT; }

// ---- Statement cache ----

// The idle prepared statements of one connection, by their text, the least recently used last.
// Parsing and planning a statement costs far more than running a small one; callers that prepare
// the same text again and again (queryInt, execute) reuse the compiled form. A statement goes
// back reset, so it holds no read and no lock, and SQLite recompiles it by itself after a schema
// change.
class StatementCache {
 public:
  static constexpr size_t kMaxIdle = 64;

  explicit StatementCache(sqlite3* db) : db_(db) {}

  sqlite3_stmt* take(std::string_view sql) {
    if (!db_) return nullptr;
    auto it = byText_.find(sql);
    if (it == byText_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second->second;
    idle_.erase(it->second);
    byText_.erase(it);
    return stmt;
  }

  void give(sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* text = sqlite3_sql(stmt);
    try {
      if (!db_ || !text) {
        sqlite3_finalize(stmt);
        return;
      }
      std::string key(text);
      if (byText_.count(key)) {  // a second copy that was in use at the same time
        sqlite3_finalize(stmt);
        return;
      }
      idle_.emplace_front(key, stmt);
      byText_.emplace(std::move(key), idle_.begin());
      if (idle_.size() > kMaxIdle) {
        byText_.erase(idle_.back().first);
        sqlite3_finalize(idle_.back().second);
        idle_.pop_back();
      }
    } catch (...) {  // noexcept: the statement is finalised whatever failed
      sqlite3_finalize(stmt);
    }
  }

  // Before the connection closes: statements handed out later are finalized on their return.
  void clear() noexcept {
    for (auto& [text, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
    byText_.clear();
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;
  // Looked up by the caller's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator,
                     TextHash, std::equal_to<>>
      byText_;
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_) {
    if (cache_) {
      cache_->give(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  stmt_ = nullptr;
  cache_.reset();
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throwFor(db_, rc);
}

Statement& Statement::bind(int index, Null) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bindInt64(int index, long long value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bindBorrowed(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  check(sqlite3_bind_text64(stmt_, index, utf8.constData(),
                            static_cast<sqlite3_uint64>(utf8.size()), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const QByteArray& blob) {
  check(sqlite3_bind_blob64(stmt_, index, blob.constData(),
                            static_cast<sqlite3_uint64>(blob.size()), SQLITE_TRANSIENT));
  return *this;
}

int Statement::parameterIndex(const char* name) const {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0)
    throw SqliteError(SQLITE_RANGE, SQLITE_RANGE, std::string("No parameter ") + name);
  return index;
}

bool Statement::step() {
  for (int attempt = 0;; ++attempt) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The busy timeout already waited; a few more tries cover WAL recovery and lock upgrades.
    if (isBusyCode(rc) && attempt < kBusyRetries && sqlite3_get_autocommit(db_)) {
      sqlite3_reset(stmt_);
      backoff(attempt);
      continue;
    }
    sqlite3_reset(stmt_);
    throwFor(db_, rc);
  }
}

int Statement::execute() {
  while (step()) {
  }
  const int changed = sqlite3_changes(db_);
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

QString Statement::columnName(int index) const {
  return QString::fromUtf8(sqlite3_column_name(stmt_, index));
}

bool Statement::isNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int64_t Statement::int64At(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::doubleAt(int index) const { return sqlite3_column_double(stmt_, index); }

QString Statement::textAt(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return text ? QString::fromUtf8(text, size) : QString();
}

std::string Statement::stringAt(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

QByteArray Statement::blobAt(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
}

std::optional<QString> Statement::optTextAt(int index) const {
  if (isNull(index)) return std::nullopt;
  return textAt(index);
}

std::optional<int64_t> Statement::optInt64At(int index) const {
  if (isNull(index)) return std::nullopt;
  return int64At(index);
}

int Statement::columnType(int index) const { return sqlite3_column_type(stmt_, index); }

const char* Statement::sql() const { return stmt_ ? sqlite3_sql(stmt_) : ""; }

// ---- Database ----

Database::Database(sqlite3* db, QString path)
    : db_(db), path_(std::move(path)), cache_(std::make_shared<StatementCache>(db)) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

namespace {

// cdl_fold(text): Unicode case folding ("É" and "é" alike), which lower() does for ASCII only.
void sqliteCaseFold(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const int bytes = sqlite3_value_bytes(values[0]);
  const QByteArray folded = QString::fromUtf8(text, bytes).toCaseFolded().toUtf8();
  sqlite3_result_text(context, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

Database Database::open(const QString& path, OpenMode mode) {
  // Nothing here reads SQLite's memory statistics, and keeping them takes a process-wide lock
  // on every allocation. Refused (harmlessly) once SQLite has started.
  static const bool statisticsOff = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  Q_UNUSED(statisticsOff);
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(rc & 0xff, extended, message + " (" + path.toStdString() + ")");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_create_function_v2(db, "cdl_fold", 1,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             sqliteCaseFold, nullptr, nullptr, nullptr);
  return Database(db, path);
}

Database Database::openInMemory() { return open(QStringLiteral(":memory:")); }

void Database::close() {
  if (cache_) {
    cache_->clear();
    cache_.reset();
  }
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::check(int rc) const {
  if (rc != SQLITE_OK) throwFor(db_, rc);
}

void Database::applyStandardPragmas(int busyTimeoutMs) {
  exec("PRAGMA foreign_keys = ON");
  check(sqlite3_busy_timeout(db_, busyTimeoutMs));
  auto statement = prepare("PRAGMA journal_mode = WAL");
  statement.step();
}

void Database::exec(std::string_view sql) {
  const std::string text(sql);
  for (int attempt = 0;; ++attempt) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return;
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if (isBusyCode(rc) && attempt < kBusyRetries && sqlite3_get_autocommit(db_)) {
      backoff(attempt);
      continue;
    }
    throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), message);
  }
}

namespace {

// Read before every call into a source; its value is read when it runs, whatever the schema.
constexpr std::string_view kDataVersionPragma = "PRAGMA data_version";

// A pragma may be planned from the schema as it stood when it was compiled: never kept, but
// for the data version.
bool isPragma(std::string_view sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || sql.size() - start < 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[start + i])) != "PRAGMA"[i]) return false;
  }
  return true;
}

}  // namespace

Statement Database::prepare(std::string_view sql) {
  const bool reusable = cache_ && (!isPragma(sql) || sql == kDataVersionPragma);
  if (reusable) {
    if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(db_, cached, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throwFor(db_, rc);
  }
  // An empty text (only a comment or spaces) compiles to no statement.
  if (!stmt || !reusable) return Statement(db_, stmt);
  return Statement(db_, stmt, cache_);
}

int Database::userVersion() {
  return static_cast<int>(queryInt("PRAGMA user_version").value_or(0));
}

void Database::setUserVersion(int version) {
  // PRAGMA takes no bound parameters; the value is an integer we made.
  exec("PRAGMA user_version = " + std::to_string(version));
}

QString Database::journalMode() { return queryText("PRAGMA journal_mode").value_or(QString()); }

int64_t Database::dataVersion() { return queryInt("PRAGMA data_version").value_or(0); }

bool Database::tableExists(const QString& name) {
  return queryInt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name)
      .has_value();
}

std::vector<QString> Database::columnNames(const QString& table) {
  std::vector<QString> names;
  auto statement = prepare("SELECT name FROM pragma_table_info(?)");
  statement.bind(1, table);
  while (statement.step()) names.push_back(statement.textAt(0));
  return names;
}

int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

int64_t Database::totalChanges() const { return sqlite3_total_changes64(db_); }

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// From the statement cache: a connection that commits row by row would otherwise compile both
// each time. A statement retries on busy as exec does.
void Database::beginImmediate() { prepare("BEGIN IMMEDIATE").execute(); }

void Database::commit() { prepare("COMMIT").execute(); }

void Database::rollbackQuietly() noexcept {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void copyLogBack(const QString& path) {
  Database copy = Database::open(path, OpenMode::ReadWrite);
  // A connection finds the log with its first read; until then it has none to copy.
  copy.queryInt("PRAGMA schema_version");
  sqlite3_wal_checkpoint_v2(copy.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace cdl::sql
