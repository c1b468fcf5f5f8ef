#pragma once

#include <QFuture>
#include <QString>
#include <memory>

#include "core/util/json.h"
#include "data/library/library_writer.h"

namespace cdl {

class Worker;
class LibraryService;
struct LibraryWriterThread;

// The client of a window's library writer thread. The thread owns its own connections to the
// library and configuration files and runs the writes it is sent one after another: write
// functions and the named operations ("initialize", "scanBatch", "catalogPage", ...).
//
// A start that fails, or a thread that ends on its own, fails every request that waits for it;
// the next request starts a fresh thread.
class LibraryWriteWorker : public LibraryWriter,
                           public std::enable_shared_from_this<LibraryWriteWorker> {
 public:
  // Handlers of the named operations that other parts of the library provide (scan ingestion,
  // metadata reconciling, the shared catalogue). They run on the writer thread.
  using OperationHandler = std::function<Json(LibraryService& service, const Json& arguments)>;
  static void registerOperation(const QString& name, OperationHandler handler);
  // "catalogPage" on the writer thread's connections: at most `limit` rows of the export
  // `token` after id `last`, each with its account's binding (`owner`) as `mapping`. For the
  // handlers above that build on a page.
  static Json readCatalogPage(sql::Database& library, sql::Database& configuration,
                              const Json& arguments);

  // The window's worker for a library file, one more reference to it.
  static std::shared_ptr<LibraryWriteWorker> shared(const QString& libraryPath,
                                                    const QString& configurationPath);

  // A worker that is not in the shared registry.
  LibraryWriteWorker(QString libraryPath, QString configurationPath);
  ~LibraryWriteWorker() override;

  const QString& libraryPath() const { return libraryPath_; }
  const QString& configurationPath() const { return configurationPath_; }
  bool isClosed() const { return closed_; }
  bool isStarted() const;
  int references() const { return references_; }

  // Runs a named operation and gives its value.
  QCoro::Task<Json> request(QString operation, Json arguments);
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool transaction) override;
  QCoro::Task<std::any> writeAnyDeferred(LibraryWriteFunction fn) override;

  // Releases one reference; the last one shuts the thread down after the writes already sent.
  void close();

 private:
  struct Generation;
  using ThreadJob = std::function<std::any(LibraryWriterThread&)>;

  QCoro::Task<std::any> send(ThreadJob job);
  QCoro::Task<std::any> sendWrite(LibraryWriteFunction fn, bool transaction, bool durable);
  std::shared_ptr<Generation> startGeneration();
  static QCoro::Task<void> runStart(std::shared_ptr<Generation> generation, QString libraryPath,
                                    QString configurationPath);
  static QCoro::Task<void> retire(std::shared_ptr<Generation> generation);
  void dropGeneration(const std::shared_ptr<Generation>& generation);

  QString libraryPath_;
  QString configurationPath_;
  bool closed_ = false;
  int references_ = 1;
  std::shared_ptr<Generation> generation_;
};

}  // namespace cdl
