#pragma once

#include <QCoroTask>
#include <QString>
#include <type_traits>

#include "data/storage/sqlite_database.h"

namespace cdl {

// The library file "library.sqlite3": opening, the schema and its version gate, transactions.
class LibraryDatabase {
 public:
  static constexpr int kSchemaVersion = 5;
  // What a write-ahead log is cut back to when a write starts it over after a checkpoint: a
  // large write (a first scan, clearing metadata) no longer leaves hundreds of MiB of log.
  static constexpr int64_t kJournalSizeLimit = 32LL * 1024 * 1024;

  // Opens "library.sqlite3" in the application support directory, creating the directory.
  static QCoro::Task<sql::Database> open();
  // The same in a given directory.
  static sql::Database openIn(const QString& directory);
  static sql::Database openPath(const QString& path);
  static void configureConnection(sql::Database& db);

  // Creates or checks the whole schema; refuses other versions with a LibraryStateError. With
  // recover, work that was interrupted (metadata jobs, scans no live holder still runs) is reset.
  static void initialize(sql::Database& db, bool recover);
  // Who brings every media's metadata rows up to date (its state row and its queue item, tens of
  // milliseconds on a large library): initialize inside its migration, or the caller, who then
  // runs repairMetadataQueue next on the same connection, before any other write.
  enum class QueueItems { repair, leaveToCaller };
  static void initialize(sql::Database& db, bool recover, QueueItems items);
  static void repairMetadataQueue(sql::Database& db);

  // VACUUM, failures ignored. Afterwards the title search index is rebuilt: VACUUM may
  // renumber the media rowids it is keyed on.
  static void vacuum(sql::Database& db);

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT, or inside the transaction already open.
  template <typename F>
  static auto transaction(sql::Database& db, F&& fn) -> decltype(fn()) {
    if (db.inTransaction()) return fn();
    db.exec("BEGIN IMMEDIATE");
    return runAndCommit(db, std::forward<F>(fn));
  }

  // The writer thread's form of transaction: the start of the transaction retries a busy
  // database (another window writing) in 10 ms steps for up to 5 s before it fails.
  template <typename F>
  static auto transactionAsync(sql::Database& db, F&& fn) -> decltype(fn()) {
    if (db.inTransaction()) return fn();
    beginImmediateRetrying(db);
    return runAndCommit(db, std::forward<F>(fn));
  }

  static void beginImmediateRetrying(sql::Database& db);

 private:
  template <typename F>
  static auto runAndCommit(sql::Database& db, F&& fn) -> decltype(fn()) {
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        db.exec("COMMIT");
      } else {
        auto result = fn();
        db.exec("COMMIT");
        return result;
      }
    } catch (...) {
      if (db.inTransaction()) db.rollbackQuietly();
      throw;
    }
  }
};

}  // namespace cdl
