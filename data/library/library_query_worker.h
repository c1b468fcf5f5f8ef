#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QString>
#include <memory>

#include "core/util/json.h"
#include "data/library/library_repository.h"
#include "data/library/library_sql.h"

namespace cdl {

class Worker;

// The read-only query thread of a repository: the paged listing, the continue-watching rows
// and the per-source counts run there so that the UI thread never waits for SQLite while a
// scan writes. The thread opens its own read-only connections on the first query and answers
// one request at a time, each inside one read transaction.
//
// Request keys: "enabled" (file-source ids), "hidden" (media ids), "mediaIds" (for "versions" and
// "tiles"), "operation" ("counts", "versions", "tiles", "detail" (the keys of
// LibraryRepository::detailRead),
// "resume", "web" (LibraryRepository::webResources of the "shared" file sources, or with "every"
// its webPageKeys),
// "fileSourceCounts" (LibraryRepository::fileSourceCounts of "fileSources") or absent for the
// listing), "limit", "offset", "contentType", "search", "onlyGroups", "includeTotal".
class LibraryQueryWorker : public LibraryQueryClient {
 public:
  static constexpr int kHandshakeMs = 10000;

  LibraryQueryWorker(QString libraryPath, QString configurationPath);
  ~LibraryQueryWorker() override;

  const QString& libraryPath() const { return libraryPath_; }
  bool isClosed() const;
  bool isStarted() const;

  // The rows of one request. Fails with "Library query worker closed" when closed before it
  // could be sent, "Library closed" when closed while it waited, and with the thread's error.
  QCoro::Task<LibraryRows> query(Json request);

  // Starts the thread and opens its connections without waiting for them; the first query
  // otherwise does. A failure to start is the first query's.
  void prepare();

  // Fails every waiting query with "Library closed", stops a running read and the thread.
  void close() override;

  // One request against a reader repository, inside one read transaction.
  static LibraryRows handle(LibraryRepository& reader, const Json& request);

 private:
  struct Shared;
  QFuture<void> start();

  QString libraryPath_;
  QString configurationPath_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<QObject> context_;  // timers of this client's thread
};

}  // namespace cdl
