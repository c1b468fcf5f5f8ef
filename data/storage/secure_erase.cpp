/*
 * Wraps a write so that the connection erases what it frees: secure_delete goes on, the write
 * runs, the old setting returns, and then the log is emptied if the write reported a removal.
 */
#include "data/storage/secure_erase.h"

#include "core/util/logging.h"

namespace cdl::sql {

namespace {

void restoreSecureDelete(Database& db, bool on) {
  db.exec(on ? "PRAGMA secure_delete=ON" : "PRAGMA secure_delete=OFF");
}

}  // namespace

bool writeErasingPlainValues(Database& db, const std::function<bool()>& write,
                             const char* logArea) {
  const bool before = db.queryInt("PRAGMA secure_delete").value_or(0) != 0;
  db.exec("PRAGMA secure_delete=ON");
  bool erased = false;
  try {
    // SQLite has no nested BEGIN, so inside an open transaction the write runs directly and the
    // caller commits.
    if (db.inTransaction())
      erased = write();
    else
      erased = db.immediateTransaction(write);
  } catch (...) {
    restoreSecureDelete(db, before);
    throw;
  }
  restoreSecureDelete(db, before);
  if (!erased) return erased;
  try {
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SqliteError& e) {
    CDL_WARN(logArea) << "The write-ahead log was not emptied after a plain value was removed:"
                      << e.what();
  }
  return erased;
}

}  // namespace cdl::sql
