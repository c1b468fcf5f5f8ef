#include "data/library/library_repository.h"

#include <QDateTime>
#include <algorithm>

#include "data/library/library_query_worker.h"
#include "data/library/library_write_worker.h"

namespace cdl {

LibraryRepository::LibraryRepository(sql::Database library, sql::Database configuration,
                                     std::function<void()> changeCallback)
    : library_(std::move(library)),
      configuration_(std::move(configuration)),
      changeCallback_(std::move(changeCallback)) {}

std::unique_ptr<LibraryRepository> LibraryRepository::reader(sql::Database library,
                                                             sql::Database configuration) {
  return std::make_unique<LibraryRepository>(std::move(library), std::move(configuration), nullptr);
}

LibraryRepository::~LibraryRepository() { close(); }

int64_t LibraryRepository::dataVersion() { return library_.dataVersion(); }

QString LibraryRepository::fileOf(sql::Database& db) {
  if (!db.isOpen()) return {};
  return db.queryText("SELECT file FROM pragma_database_list WHERE seq=0").value_or(QString());
}

QString LibraryRepository::databasePath() { return fileOf(library_); }

bool LibraryRepository::backgroundQueries() {
  return !fileOf(library_).isEmpty() && !fileOf(configuration_).isEmpty();
}

int LibraryRepository::prioritizeMetadata(const QStringList& mediaIds) {
  thread_local int64_t previousBase = 0;
  const int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
  const int64_t base = std::max(now, previousBase + 1000);
  previousBase = base;
  int changed = 0;
  const int count = static_cast<int>(mediaIds.size());
  for (int index = 0; index < count; ++index) {
    changed += library_.execute(
        "UPDATE metadata_queue SET priority=? WHERE media_id=? AND state='queued'",
        static_cast<long long>(base + (count - index)), mediaIds[index]);
  }
  return changed;
}

void LibraryRepository::closeQueries() {
  if (queryWorker_) {
    queryWorker_->close();
    queryWorker_.reset();
  }
  if (queries_) {
    queries_->close();
    queries_.reset();
  }
}

void LibraryRepository::close() {
  if (closed_) return;
  closed_ = true;
  *alive_ = false;
  closeQueries();
  if (executor_) {
    executor_->close();
    executor_.reset();
  }
  library_.close();
  configuration_.close();
}

}  // namespace cdl
