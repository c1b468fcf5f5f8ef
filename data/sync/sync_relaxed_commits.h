#pragma once

#include "data/storage/sqlite_database.h"

namespace cdl {

// While it lives, the configuration's commits do not wait for the disk (synchronous=NORMAL in
// its write-ahead log): a killed process keeps them, a power cut may lose the last ones. For
// writes whose loss the sync repeats or does without (a sent row's marks, a playback sample the
// next one supersedes, a cached clock), so that a slow disk does not hold the thread. Inside an
// open transaction it does nothing: the outer commit decides.
class SyncRelaxedCommits {
 public:
  explicit SyncRelaxedCommits(sql::Database& configuration);
  // With the connection's synchronous level already read (PRAGMA synchronous), for a caller that
  // commits many times in a row and would otherwise ask for it at every commit.
  SyncRelaxedCommits(sql::Database& configuration, long long level);
  ~SyncRelaxedCommits();
  SyncRelaxedCommits(const SyncRelaxedCommits&) = delete;
  SyncRelaxedCommits& operator=(const SyncRelaxedCommits&) = delete;

 private:
  sql::Database& db_;
  long long level_ = 1;
};

}  // namespace cdl
