#include "data/sync/sync_relaxed_commits.h"

#include "core/util/logging.h"

namespace cdl {

SyncRelaxedCommits::SyncRelaxedCommits(sql::Database& configuration) : db_(configuration) {
  if (db_.inTransaction()) return;
  level_ = db_.queryInt("PRAGMA synchronous").value_or(2);
  if (level_ > 1) db_.exec("PRAGMA synchronous=NORMAL");
}

SyncRelaxedCommits::SyncRelaxedCommits(sql::Database& configuration, long long level)
    : db_(configuration) {
  if (db_.inTransaction()) return;
  level_ = level;
  if (level_ > 1) db_.exec("PRAGMA synchronous=NORMAL");
}

SyncRelaxedCommits::~SyncRelaxedCommits() {
  if (level_ <= 1) return;
  try {
    db_.exec("PRAGMA synchronous=" + std::to_string(level_));
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "The configuration's synchronous level was not restored:" << error.what();
  }
}

}  // namespace cdl
