#pragma once

#include <utility>

#include "data/storage/sqlite_database.h"

namespace cdl::sql {

// Runs work with SQLite's secure_delete on, so the bytes it frees (an old row holding a secret)
// are zeroed rather than left in free pages; the connection's earlier setting comes back after,
// also when work throws. The write-ahead log still holds older page images: fold it afterwards.
template <typename Work>
decltype(auto) withSecureDelete(Database& db, Work&& work) {
  struct Restore {
    Database& db;
    bool on;
    ~Restore() {
      try {
        db.exec(on ? "PRAGMA secure_delete=ON" : "PRAGMA secure_delete=OFF");
      } catch (const SqliteError&) {
        // The connection keeps secure_delete on: slower writes, nothing lost.
      }
    }
  };
  const bool before = db.queryInt("PRAGMA secure_delete").value_or(0) != 0;
  db.exec("PRAGMA secure_delete=ON");
  Restore restore{db, before};
  return std::forward<Work>(work)();
}

// Copies the write-ahead log into the file and empties it, so page images that held a scrubbed
// value go too. Throws SqliteError.
inline void foldWriteAheadLog(Database& db) { db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

}  // namespace cdl::sql
