// The floor the library's statements are measured against: one statement run bare through
// the sqlite3 C API (prepare, bind, step, read every text column).
#pragma once

#include <sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "data/library/library_sql.h"

namespace cdl::bench {

// Prepares the query's text, binds its arguments in order, steps through the rows while adding up
// the sizes of their text values, and ends the process if the prepare fails; with plan set it runs
// the statement's query plan instead and prints that.
inline void runBareLibrarySql(sqlite3* db, const LibrarySql& query, bool plan = false) {
  sqlite3_stmt* statement = nullptr;
  const std::string text = plan ? "EXPLAIN QUERY PLAN " + query.text : query.text;
  if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  // SQLite numbers parameters from 1, not 0.
  int index = 1;
  for (const auto& value : query.args) {
    if (value.is_null()) {
      sqlite3_bind_null(statement, index);
    } else if (value.is_boolean()) {
      sqlite3_bind_int64(statement, index, value.template get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
      sqlite3_bind_int64(statement, index, value.template get<int64_t>());
    } else {
      // A string is bound without JSON quotes; whatever else is left, such as a fraction or an
      // array, is bound as its JSON text, so 1.5 becomes the text "1.5".
      const std::string bound =
          value.is_string() ? value.template get<std::string>() : value.dump();
      // SQLite must take its own copy, because bound is gone before the first step.
      sqlite3_bind_text(statement, index, bound.c_str(), static_cast<int>(bound.size()),
                        SQLITE_TRANSIENT);
    }
    ++index;
  }
  size_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // Column 3 of a query plan row is its readable detail.
    if (plan)
      std::printf("    %s\n", reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (sqlite3_column_type(statement, column) == SQLITE_TEXT)
        bytes += static_cast<size_t>(sqlite3_column_bytes(statement, column));
    }
  }
  sqlite3_finalize(statement);
  // Keeps the reads from being optimised away.
  if (bytes == size_t(-1)) std::puts("");
}

}  // namespace cdl::bench
