#pragma once

#include "data/storage/sqlite_database.h"

#include <functional>

namespace cdl::sql {

// Runs `write` in one immediate transaction (inside the caller's when one is open) with SQLite's
// secure_delete on, so the bytes it frees or overwrites are zeroed instead of left in free pages.
// When `write` returns true (it removed a value that was stored in the clear), the write-ahead
// log, whose older page images still hold the value, is then folded into the file and emptied
// (a failing checkpoint, as inside a caller's open transaction, is logged under `logArea`, not
// thrown). The connection's earlier secure_delete setting is restored. What `write` throws
// passes on after a rollback.
bool writeErasingPlainValues(Database& db, const std::function<bool()>& write, const char* logArea);

}  // namespace cdl::sql
