#pragma once

#include <functional>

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

namespace cdl {

// A run of large commits to the configuration from one connection (the catalogue's stored answers
// on the library's writer thread). Each commit is relaxed as above and leaves the copy of its log
// back into the database to a pool thread, on a connection of its own, which copies again when
// commits came while it copied. The committing connection copies the log itself only past a bound
// many times SQLite's own: by then the pool has left it little, and the log starts over instead
// of growing. A copy at every commit, as SQLite does past its own bound, writes the same pages
// again and waits for the disk on the committing thread each time.
class SyncBulkCommits {
 public:
  // Runs the write, which opens and commits its own transaction; outside one only.
  static void run(sql::Database& configuration, const std::function<void()>& write);
  // Waits for the copies the pool runs for this file: a test reads the log's state after them.
  static void waitForCopies(const QString& path);
};

}  // namespace cdl
