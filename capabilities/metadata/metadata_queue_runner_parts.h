#pragma once

#include <QList>
#include <string>
#include <type_traits>

#include "capabilities/metadata/metadata_queue_runner.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/library/library_write_worker.h"

namespace cdl {

// How a row is finished: the queue's outcome fields besides the state.
struct MetadataQueueRunner::Finish {
  std::chrono::microseconds delay{0};
  std::optional<QString> error;
  std::optional<QString> job;
  std::optional<int> phase;
  bool retryable = false;
};

struct MetadataQueueRunner::FinishPlan {
  QString mediaId;
  QString owner;
  QString state;
  std::chrono::microseconds delay{0};
  Finish how;
  // Online or not, the next item claimed in the same transaction; none: no claim.
  std::optional<bool> claimOnline;
};

inline QList<MetadataRecord> runnerRecords(const OrderedJson& list) {
  QList<MetadataRecord> records;
  if (!list.is_array()) return records;
  for (const OrderedJson& item : list) {
    try {
      records.append(MetadataRecord::fromJson(item));
    } catch (const std::exception& e) {
      CDL_WARN("metadata") << "A stored candidate is unreadable:" << e.what();
    }
  }
  return records;
}

// `work` inside a savepoint of the current write: one that throws is undone alone, logged with
// `failure`, and the rest of the write stands. Whether it held.
template <typename F>
bool runnerSavepoint(LibraryWriteScope& scope, const char* name, const char* failure, F&& work) {
  const std::string savepoint(name);
  scope.database().exec("SAVEPOINT " + savepoint);
  try {
    work();
    scope.database().exec("RELEASE " + savepoint);
    return true;
  } catch (const std::exception& e) {
    CDL_INFO("metadata") << failure << e.what();
    scope.database().exec("ROLLBACK TO " + savepoint);
    scope.database().exec("RELEASE " + savepoint);
    return false;
  }
}

// A queue write on the library's writer without a change event; the writer outlives the write
// even when the library service goes meanwhile. The steps and finishes of a batch's items commit
// without waiting for the disk: the batch's end (its lease release) is durable and carries them;
// a power cut before it leaves those items to be done again, never half done.
template <typename F>
auto runnerWrite(LibraryService& library, F fn, bool durable = true)
    -> QCoro::Task<std::invoke_result_t<F&, LibraryWriteScope&>> {
  auto keep = library.workerWriter();
  LibraryWriter* target = &library.writer();
  auto writing = durable ? target->write(std::move(fn)) : target->writeDeferred(std::move(fn));
  co_return co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace cdl
