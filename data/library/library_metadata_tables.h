#pragma once

#include "data/storage/sqlite_database.h"

namespace cdl {

// The metadata subsystem's tables and queue in the library file, set up with the library schema
// because the listing triggers read them.
class LibraryMetadataTables {
 public:
  // The metadata tables and indexes; a metadata_state row for every media without one.
  static void migrate(sql::Database& db);
  // The metadata queue with its indexes; every member media is enqueued.
  static void migrateQueue(sql::Database& db);
  // Jobs interrupted while running become cancelled ("interrupted"), unless their media still
  // holds a running queue item whose lease has not expired.
  static void recover(sql::Database& db);
};

}  // namespace cdl
