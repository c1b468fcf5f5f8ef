#pragma once

#include "data/storage/sqlite_database.h"

namespace cdl {

// Derived tables that keep listings, title search, change tracking and the shared catalogue
// cheap, and the triggers that maintain them inside each writing transaction.
class LibraryPerformanceSchema {
 public:
  // Creates or completes the derived tables and triggers; runs inside a transaction.
  static void initialize(sql::Database& db);
  // Rebuilds the title search index from the media table.
  static void rebuildSearch(sql::Database& db);
};

}  // namespace cdl
