#pragma once

#include "data/storage/sqlite_database.h"

namespace cdl {

// The durable task tables that media processing, subtitle generation, the assistant and
// external transfers keep in the library file (written only through the library writer).
class LibraryTaskTables {
 public:
  static void ensure(sql::Database& db);
};

}  // namespace cdl
