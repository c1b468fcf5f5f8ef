/*
 * Runs library reads on a dedicated thread over read-only SQLite connections and returns the rows
 * to coroutine callers. A query starts the thread if needed, waits for its handshake, posts the
 * JSON request and awaits a reply that either the thread or a close settles first. What both sides
 * need sits in a reference-counted state under one mutex, so a posted job or a suspended query
 * does not depend on the client object to read it. Closing is final: it fails the waiting replies,
 * interrupts the running read and has the connections released on their own thread.
 */
#include "data/library/library_query_worker.h"

#include <sqlite3.h>
#include <QCoroFuture>
#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QTimer>
#include <set>

#include "core/async/worker.h"
#include "data/library/library_errors.h"

namespace cdl {

namespace {

const QString kWorkerClosed = QStringLiteral("Library query worker closed");
const QString kLibraryClosed = QStringLiteral("Library closed");

// A reply that the first of several parties (the thread, a close, a time-out) settles.
template <typename T>
class OnceReply {
 public:
  OnceReply() { promise_.start(); }
  QFuture<T> future() { return promise_.future(); }
  // Returns false and drops the value when another party settled first. The mutex is held until
  // finish(), so no second party can slip in between the flag and the result.
  bool succeed(T value) {
    QMutexLocker lock(&mutex_);
    if (done_) return false;
    done_ = true;
    promise_.addResult(std::move(value));
    promise_.finish();
    return true;
  }
  bool fail(std::exception_ptr error) {
    QMutexLocker lock(&mutex_);
    if (done_) return false;
    done_ = true;
    promise_.setException(error);
    promise_.finish();
    return true;
  }

 private:
  QMutex mutex_;
  bool done_ = false;
  QPromise<T> promise_;
};

class OnceStart {
 public:
  OnceStart() { promise_.start(); }
  QFuture<void> future() { return promise_.future(); }
  // A null error means success. Later calls do nothing, which lets the start time-out fire
  // harmlessly after a good start.
  void settle(std::exception_ptr error) {
    QMutexLocker lock(&mutex_);
    if (done_) return;
    done_ = true;
    if (error) promise_.setException(error);
    promise_.finish();
  }

 private:
  QMutex mutex_;
  bool done_ = false;
  QPromise<void> promise_;
};

std::exception_ptr stateError(const QString& text) {
  return std::make_exception_ptr(LibraryStateError(text));
}

// A missing key and a JSON null both count as not given, while an empty string is a value; any
// other type throws.
std::optional<QString> requestText(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw LibraryArgumentError(QStringLiteral("%1 must be a text").arg(QLatin1String(key)));
  return QString::fromStdString(it->get<std::string>());
}

// Only JSON integers pass: 20 is accepted, 20.0 and "20" throw.
int requestInt(const Json& request, const char* key, int fallback) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  if (!it->is_number_integer())
    throw LibraryArgumentError(QStringLiteral("%1 must be an integer").arg(QLatin1String(key)));
  return it->get<int>();
}

// One element that is not a string rejects the whole list; a missing or null list is empty.
QStringList requestTextList(const Json& request, const char* key) {
  QStringList values;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return values;
  if (!it->is_array())
    throw LibraryArgumentError(QStringLiteral("%1 must be a list").arg(QLatin1String(key)));
  for (const auto& value : *it) {
    if (!value.is_string())
      throw LibraryArgumentError(QStringLiteral("%1 must hold texts").arg(QLatin1String(key)));
    values << QString::fromStdString(value.get<std::string>());
  }
  return values;
}

}  // namespace

// Held by shared_ptr in the client, the posted jobs and the suspended queries, so it lives as long
// as the last of them.
struct LibraryQueryWorker::Shared {
  QMutex mutex;
  bool closed = false;
  std::optional<QFuture<void>> started;
  std::set<std::shared_ptr<OnceReply<LibraryRows>>> pending;
  // Thread side: touched only on the query thread (the handle also by close, under the mutex).
  std::unique_ptr<LibraryRepository> reader;
  // Not owned: it points into the reader's library connection. It must be cleared under the mutex
  // before the reader is destroyed, or close() could interrupt a freed connection.
  sqlite3* readerHandle = nullptr;

  bool isClosed() {
    QMutexLocker lock(&mutex);
    return closed;
  }
};

LibraryQueryWorker::LibraryQueryWorker(QString libraryPath, QString configurationPath)
    : libraryPath_(std::move(libraryPath)),
      configurationPath_(std::move(configurationPath)),
      shared_(std::make_shared<Shared>()),
      context_(std::make_unique<QObject>()) {}

LibraryQueryWorker::~LibraryQueryWorker() { close(); }

bool LibraryQueryWorker::isClosed() const { return shared_->isClosed(); }

bool LibraryQueryWorker::isStarted() const {
  QMutexLocker lock(&shared_->mutex);
  return shared_->started.has_value();
}

// The first call decides: later ones get the same future, so a failed start is not retried. It
// does not look at the closed flag, which is why prepare() and query() test it beforehand.
QFuture<void> LibraryQueryWorker::start() {
  QMutexLocker lock(&shared_->mutex);
  if (shared_->started) return *shared_->started;
  auto handshake = std::make_shared<OnceStart>();
  shared_->started = handshake->future();
  worker_ = std::make_unique<Worker>(QStringLiteral("library-query"));
  // The job captures copies and never this, so it reads no member of the client from the other
  // thread.
  auto shared = shared_;
  const QString libraryPath = libraryPath_;
  const QString configurationPath = configurationPath_;
  const bool posted = worker_->post([shared, handshake, libraryPath, configurationPath]() {
    try {
      auto library = sql::Database::open(libraryPath, sql::OpenMode::ReadOnly);
      LibraryDatabase::configureConnection(library);
      auto configuration = sql::Database::open(configurationPath, sql::OpenMode::ReadOnly);
      LibraryDatabase::configureConnection(configuration);
      auto reader = LibraryRepository::reader(std::move(library), std::move(configuration));
      QMutexLocker threadLock(&shared->mutex);
      shared->readerHandle = reader->library().handle();
      shared->reader = std::move(reader);
      // Released before the handshake settles, because a query that resumes on it takes this same
      // non-recursive mutex.
      threadLock.unlock();
      handshake->settle(nullptr);
      // Started once the writer set the file up: the schema read here is the one the first
      // query would otherwise make, while the window's thread builds what asks for it.
      try {
        shared->reader->library().queryInt("SELECT count(*) FROM sqlite_master");
      } catch (const std::exception&) {
        // The first query reads the schema again and reports what fails.
      }
    } catch (const std::exception& error) {
      handshake->settle(stateError(QString::fromUtf8(error.what())));
    }
  });
  if (!posted) handshake->settle(stateError(kWorkerClosed));
  // Tied to context_, so the timer does not fire once the client is destroyed. If the time-out
  // wins, the start stays failed even when the thread finishes opening later.
  QTimer::singleShot(kHandshakeMs, context_.get(), [handshake]() {
    handshake->settle(stateError(QStringLiteral("The library query thread did not start in time")));
  });
  return *shared_->started;
}

// Starts the thread ahead of the first query without waiting; a failure stays in the kept future
// and reaches the caller of query().
void LibraryQueryWorker::prepare() {
  if (!shared_->isClosed()) start();
}

// The request is taken by value because the coroutine must own it across its suspensions.
QCoro::Task<LibraryRows> LibraryQueryWorker::query(Json request) {
  // After a suspension only the shared state is read until it says the client is still open
  // (a client that went away closed it first).
  auto shared = shared_;
  if (shared->isClosed()) throw LibraryStateError(kWorkerClosed);
  QFuture<void> starting = start();
  FutureSettled started(starting);  // g++ 12: see docs/ARCHITECTURE.md
  co_await started;
  // A close may have come during the wait. This test has to precede any use of worker_, since the
  // client itself may be gone.
  if (shared->isClosed()) throw LibraryStateError(kWorkerClosed);
  starting.waitForFinished();  // rethrows a failed start, every time

  auto reply = std::make_shared<OnceReply<LibraryRows>>();
  QFuture<LibraryRows> answer = reply->future();
  {
    // Registered before posting, so a close at any later moment finds the reply and fails it.
    QMutexLocker lock(&shared->mutex);
    shared->pending.insert(reply);
  }
  const Json message = request;  // g++ 12: see docs/ARCHITECTURE.md
  const bool posted = worker_->post([shared, reply, message]() {
    // Covers requests that were still queued when the close came.
    if (shared->isClosed() || !shared->reader) {
      reply->fail(stateError(kLibraryClosed));
      return;
    }
    try {
      reply->succeed(handle(*shared->reader, message));
    } catch (const std::exception& error) {
      // An interrupted read surfaces as an SQLite error; after a close it is reported as the
      // closed library instead.
      reply->fail(
          stateError(shared->isClosed() ? kLibraryClosed : QString::fromUtf8(error.what())));
    }
  });
  if (!posted) reply->fail(stateError(kWorkerClosed));
  FutureSettled answered(answer);  // g++ 12: see docs/ARCHITECTURE.md
  co_await answered;
  {
    // After a close the set has already been emptied, and the erase does nothing.
    QMutexLocker lock(&shared->mutex);
    shared->pending.erase(reply);
  }
  answer.waitForFinished();  // rethrows the thread's error
  LibraryRows rows = answer.takeResult();
  co_return rows;
}

void LibraryQueryWorker::close() {
  std::set<std::shared_ptr<OnceReply<LibraryRows>>> waiting;
  {
    QMutexLocker lock(&shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    waiting.swap(shared_->pending);
    // A long read stops at its next step instead of holding the close up.
    if (shared_->readerHandle) sqlite3_interrupt(shared_->readerHandle);
  }
  // Failed outside the lock, since each resumed query locks the mutex again to remove its reply.
  // Callers need not wait for the thread: whatever it answers later is ignored.
  for (const auto& reply : waiting) reply->fail(stateError(kLibraryClosed));
  if (worker_) {
    auto shared = shared_;
    worker_->post([shared]() {
      std::unique_ptr<LibraryRepository> reader;
      {
        // Handle and reader are detached together under the lock, while the slower closing of the
        // connections happens after it is released.
        QMutexLocker lock(&shared->mutex);
        shared->readerHandle = nullptr;
        reader = std::move(shared->reader);
      }
      reader.reset();  // its connections close on the thread that used them
    });
    worker_->shutdown();
  }
}

LibraryRows LibraryQueryWorker::handle(LibraryRepository& reader, const Json& request) {
  if (!request.is_object()) throw LibraryArgumentError(QStringLiteral("A library query is a map"));
  // The reader is reused, so every request sets its own sources and hidden media; leaving
  // "enabled" out means an empty list, not the previous one.
  reader.setEnabledFileSources(requestTextList(request, "enabled"));
  const QStringList hiddenList = requestTextList(request, "hidden");
  const QSet<QString> hidden(hiddenList.begin(), hiddenList.end());
  reader.setHiddenMediaSource([hidden]() { return hidden; });
  const std::optional<QString> operation = requestText(request, "operation");

  auto& library = reader.library();
  // One transaction makes all reads of an operation on this connection see the same snapshot, even
  // if a writer commits in between. It only reads, so it ends in a rollback on success too.
  library.exec("BEGIN");
  LibraryRows rows;
  try {
    // An unknown operation name matches no branch and yields no rows, without an error.
    if (operation == QStringLiteral("counts")) {
      rows = reader.sourceCounts();
    } else if (operation == QStringLiteral("fileSourceCounts")) {
      const auto sources = request.find("fileSources");
      if (sources != request.end()) rows = reader.fileSourceCounts(*sources);
    } else if (operation == QStringLiteral("resume")) {
      rows = reader.continueWatching(requestInt(request, "limit", 200),
                                     requestInt(request, "offset", 0));
    } else if (operation == QStringLiteral("versions")) {
      rows = reader.versionsOf(requestTextList(request, "mediaIds"));
    } else if (operation == QStringLiteral("tiles")) {
      rows = reader.tileDetails(requestTextList(request, "mediaIds"));
    } else if (operation == QStringLiteral("detail")) {
      rows.push_back(reader.detailRead(request));
    } else if (operation == QStringLiteral("web")) {
      const QStringList shared = requestTextList(request, "shared");
      std::optional<LibraryRepository::WebPageKey> after;
      const std::optional<QString> afterTitle = requestText(request, "afterTitle");
      const std::optional<QString> afterId = requestText(request, "afterId");
      // The page key needs both parts; with only a title or only an id, it is ignored.
      if (afterTitle && afterId) after = LibraryRepository::WebPageKey{*afterTitle, *afterId};
      const QSet<QString> sharedSet(shared.begin(), shared.end());
      const QString search = requestText(request, "search").value_or(QString());
      const int every = requestInt(request, "every", 0);
      // A positive "every" asks for page keys, and "offset" and "resource" are then not read. With
      // the default 0, the resources themselves are returned.
      rows = every > 0 ? reader.webPageKeys(sharedSet, search, after,
                                            requestInt(request, "limit", 48), every)
                       : reader.webResources(sharedSet, requestInt(request, "limit", 48),
                                             requestInt(request, "offset", 0),
                                             requestText(request, "resource"), search, after);
    } else if (!operation) {
      LibraryListingRequest listing;
      listing.contentType = requestText(request, "contentType");
      listing.limit = requestInt(request, "limit", 20);
      listing.offset = requestInt(request, "offset", 0);
      listing.search = requestText(request, "search").value_or(QString());
      auto groups = request.find("onlyGroups");
      // A missing or null list leaves the field at its default, whereas an empty list is passed on
      // as given.
      if (groups != request.end() && !groups->is_null())
        listing.onlyGroups = requestTextList(request, "onlyGroups");
      auto total = request.find("includeTotal");
      // On by default: absent, null and true include the total, while false or a non-boolean such
      // as 1 leaves it out. The tile details below are the reverse, needing an explicit true.
      listing.includeTotal =
          total == request.end() || total->is_null() || (total->is_boolean() && total->get<bool>());
      auto tiles = request.find("tileDetails");
      listing.withTileDetails = tiles != request.end() && tiles->is_boolean() && tiles->get<bool>();
      rows = reader.query(listing);
    }
  } catch (...) {
    // Without this the transaction would stay open and the BEGIN of the next request would fail.
    library.rollbackQuietly();
    throw;
  }
  library.rollbackQuietly();
  return rows;
}

}  // namespace cdl
