/*
 * Lowers a connection's synchronous level to NORMAL while a guard object lives, and runs bulk
 * writes under such a guard with a raised automatic checkpoint bound. When a bulk write returns,
 * its log is copied back on Qt's global thread pool. Requests for one path share an entry in a
 * static map, so one copy runs at a time and later requests fold into a further pass.
 */
#include "data/sync/sync_relaxed_commits.h"

#include <QFuture>
#include <QMutex>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <sqlite3.h>
#include <algorithm>
#include <map>
#include <memory>

#include "core/util/logging.h"

namespace cdl {

SyncRelaxedCommits::SyncRelaxedCommits(sql::Database& configuration) : db_(configuration) {
  if (db_.inTransaction()) return;
  level_ = db_.queryInt("PRAGMA synchronous").value_or(2);
  // SQLite counts 0 as OFF, 1 as NORMAL and 2 as FULL: a connection at 2 goes to NORMAL and back
  // to 2, while one at 0 or 1 is left alone.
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

namespace cdl {

namespace {

// The committing connection's bound while a bulk commit runs (4 KiB pages: 64 MiB).
constexpr int kBulkLogPages = 16384;

// The pool's copies of one file: at most one at a time, and one more when asked meanwhile.
struct LogCopies {
  QMutex mutex;
  bool running = false;
  bool again = false;
  QFuture<void> copying;
};

std::shared_ptr<LogCopies> logCopiesOf(const QString& path) {
  static QMutex mutex;
  static std::map<QString, std::shared_ptr<LogCopies>> copies;
  QMutexLocker lock(&mutex);
  std::shared_ptr<LogCopies>& entry = copies[path];
  if (!entry) entry = std::make_shared<LogCopies>();
  return entry;
}

void startLogCopy(const QString& path) {
  std::shared_ptr<LogCopies> copies = logCopiesOf(path);
  QMutexLocker lock(&copies->mutex);
  if (copies->running) {
    copies->again = true;
    return;
  }
  copies->running = true;
  // Assigned under the lock, so waitForCopies() does not see running set beside an older future.
  copies->copying = QtConcurrent::run(QThreadPool::globalInstance(), [copies, path] {
    for (;;) {
      try {
        sql::copyLogBack(path);
      } catch (const std::exception& error) {
        CDL_DEBUG("sync") << "A copy of the configuration's log failed:" << error.what();
      }
      // The test and the reset share one lock, so a request either is seen here or finds running
      // false and starts a new job.
      QMutexLocker done(&copies->mutex);
      if (!copies->again) {
        copies->running = false;
        return;
      }
      copies->again = false;
    }
  });
}

}  // namespace

void SyncBulkCommits::run(sql::Database& configuration, const std::function<void()>& write) {
  const QString path = configuration.path();
  const bool copied =
      !path.isEmpty() && path != QLatin1String(":memory:") && !configuration.inTransaction();
  long long pages = 0;
  if (copied) {
    // With 1000 pages the bound becomes 16384 during the write; a setting of 20000 stays 20000.
    pages = configuration.queryInt("PRAGMA wal_autocheckpoint").value_or(0);
    // Zero: the automatic copy is off, or another hook replaced it; either is left as it is.
    if (pages > 0)
      sqlite3_wal_autocheckpoint(configuration.handle(), std::max<long long>(pages, kBulkLogPages));
  }
  auto restore = qScopeGuard([&] {
    if (pages > 0) sqlite3_wal_autocheckpoint(configuration.handle(), int(pages));
  });
  {
    SyncRelaxedCommits relaxed(configuration);
    write();
  }
  if (copied) startLogCopy(path);
}

void SyncBulkCommits::waitForCopies(const QString& path) {
  std::shared_ptr<LogCopies> copies = logCopiesOf(path);
  for (;;) {
    QFuture<void> copying;
    {
      QMutexLocker lock(&copies->mutex);
      if (!copies->running) return;
      copying = copies->copying;
    }
    // Waited for without the lock, which the job needs in order to end; the loop then looks again,
    // as a new job may have started.
    copying.waitForFinished();
  }
}

}  // namespace cdl
