#pragma once

#include "data/storage/sqlite_database.h"

namespace cdl {

// The sync store's tables and indexes in the configuration database, each created only when
// missing, so any number of owners may run it: the sync store itself, the library's writer and
// tests that read or seed the tables.
void ensureSyncStoreTables(sql::Database& configuration);

}  // namespace cdl
