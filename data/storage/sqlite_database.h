#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cdl::sql {

// An error reported by SQLite: the primary and extended result codes and SQLite's message.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, int extendedCode, const std::string& message)
      : std::runtime_error(message), code_(code), extendedCode_(extendedCode) {}
  int code() const { return code_; }
  int extendedCode() const { return extendedCode_; }
  bool isBusy() const;
  bool isConstraint() const;

 private:
  int code_;
  int extendedCode_;
};

struct Null {};
inline constexpr Null null{};

class Database;
class StatementCache;

// A prepared statement. Values are always bound, never spliced into the text.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, Null);
  Statement& bind(int index, std::nullptr_t) { return bind(index, null); }
  Statement& bind(int index, bool value) { return bindInt64(index, value ? 1 : 0); }
  Statement& bind(int index, int value) { return bindInt64(index, value); }
  Statement& bind(int index, long value) { return bindInt64(index, value); }
  Statement& bind(int index, long long value) { return bindInt64(index, value); }
  Statement& bind(int index, unsigned value) { return bindInt64(index, value); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  // Text that SQLite reads in place instead of copying: it must stay valid and unchanged until
  // the statement is reset() (which drops the binding) or the parameter is bound again.
  Statement& bindBorrowed(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const QString& text);
  Statement& bind(int index, const QByteArray& blob);  // bound as a BLOB
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, null);
  }
  // Binds a named parameter (":name", "@name" or "$name").
  template <typename T>
  Statement& bind(const char* name, const T& value) {
    return bind(parameterIndex(name), value);
  }
  int parameterIndex(const char* name) const;

  template <typename... Args>
  Statement& bindAll(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }

  // Steps once; true while a row is available. Retries a busy database a few times.
  bool step();
  // Runs to completion and gives the number of changed rows.
  int execute();
  void reset();

  int columnCount() const;
  QString columnName(int index) const;
  bool isNull(int index) const;
  int64_t int64At(int index) const;
  int intAt(int index) const { return static_cast<int>(int64At(index)); }
  double doubleAt(int index) const;
  QString textAt(int index) const;
  std::string stringAt(int index) const;
  QByteArray blobAt(int index) const;
  std::optional<QString> optTextAt(int index) const;
  std::optional<int64_t> optInt64At(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL of the current row.
  int columnType(int index) const;

  const char* sql() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache = {})
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  void check(int rc) const;
  Statement& bindInt64(int index, long long value);
  // Back to its connection's cache (reset, bindings cleared), or finalized.
  void release() noexcept;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// One SQLite connection. Move-only; closes on destruction.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  static Database open(const QString& path, OpenMode mode = OpenMode::ReadWriteCreate);
  static Database openInMemory();

  bool isOpen() const { return db_ != nullptr; }
  void close();
  sqlite3* handle() const { return db_; }
  const QString& path() const { return path_; }

  // Foreign keys on, the busy timeout and write-ahead logging, in that order.
  void applyStandardPragmas(int busyTimeoutMs = 5000);

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // A statement of this text, compiled once: a finished statement goes back to a small cache of
  // the connection (reset, its bindings cleared) and the next prepare of the same text takes it.
  Statement prepare(std::string_view sql);

  // Prepares, binds in order and runs to completion; gives the number of changed rows.
  template <typename... Args>
  int execute(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bindAll(args...);
    return statement.execute();
  }
  // First column of the first row, or nullopt when there is no row or it is NULL.
  template <typename... Args>
  std::optional<int64_t> queryInt(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bindAll(args...);
    if (!statement.step()) return std::nullopt;
    return statement.optInt64At(0);
  }
  template <typename... Args>
  std::optional<QString> queryText(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bindAll(args...);
    if (!statement.step()) return std::nullopt;
    return statement.optTextAt(0);
  }

  int userVersion();
  void setUserVersion(int version);
  QString journalMode();
  int64_t dataVersion();
  bool tableExists(const QString& name);
  std::vector<QString> columnNames(const QString& table);
  int64_t lastInsertRowId() const;
  int changes() const;
  // Rows changed through this connection since it opened; with dataVersion, a cheap test of
  // whether anything was written since.
  int64_t totalChanges() const;
  bool inTransaction() const;

  // Runs fn inside BEGIN IMMEDIATE; commits when it returns, rolls back on any exception.
  template <typename F>
  auto immediateTransaction(F&& fn) -> decltype(fn()) {
    beginImmediate();
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        commit();
      } else {
        auto result = fn();
        commit();
        return result;
      }
    } catch (...) {
      rollbackQuietly();
      throw;
    }
  }

  void beginImmediate();
  void commit();
  void rollbackQuietly() noexcept;

 private:
  Database(sqlite3* db, QString path);
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  QString path_;
  std::shared_ptr<StatementCache> cache_;
};

// RAII immediate transaction: rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) { db_.beginImmediate(); }
  ~Transaction() {
    if (!done_) db_.rollbackQuietly();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    db_.commit();
    done_ = true;
  }

 private:
  Database& db_;
  bool done_ = false;
};

// Copies what the file's log holds back into it on a connection of its own (for a pool thread,
// beside a connection that goes on committing): a passive checkpoint, which waits for neither
// readers nor the writer. Throws SqliteError when the file does not open.
void copyLogBack(const QString& path);

}  // namespace cdl::sql
