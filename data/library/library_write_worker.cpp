#include "data/library/library_write_worker.h"

#include <QEventLoop>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <sqlite3.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "core/async/error_stack.h"
#include "core/async/worker.h"
#include "core/util/logging.h"
#include "core/util/stack_trace.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_ingest.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_reconciler.h"

namespace cdl {

namespace {

constexpr int kHandshakeMs = 30'000;
constexpr int kCatalogPage = 200;
constexpr int kCatalogPageMax = 2000;

QString closedText() { return QStringLiteral("Library writer closed"); }

QCoro::Task<std::any> libraryWriterNoAnswer() { co_return std::any(); }

QHash<QString, std::weak_ptr<LibraryWriteWorker>>& registry() {
  // Per window: each window is its own process, and the registry is used on its main thread.
  static QHash<QString, std::weak_ptr<LibraryWriteWorker>> workers;
  return workers;
}

QMutex& operationsMutex() {
  static QMutex mutex;
  return mutex;
}

std::map<QString, LibraryWriteWorker::OperationHandler>& operations() {
  static std::map<QString, LibraryWriteWorker::OperationHandler> handlers;
  return handlers;
}

QString text(const Json& arguments, const char* key) {
  return QString::fromStdString(arguments.at(key).get<std::string>());
}

}  // namespace

// The writer thread's own state; only ever touched by jobs running on that thread.
struct LibraryWriterThread {
  QString libraryPath;
  QString configurationPath;
  sql::Database library;
  sql::Database configuration;
  std::unique_ptr<LibraryService> service;

  void open() {
    library = LibraryDatabase::openPath(libraryPath);
    configuration = sql::Database::open(configurationPath, sql::OpenMode::ReadWriteCreate);
    for (sql::Database* db : {&library, &configuration}) {
      db->exec("PRAGMA busy_timeout=5000");
      db->exec("PRAGMA foreign_keys=ON");
    }
    opened = true;
  }

  sql::Database& libraryDb() { return service ? service->repository().library() : library; }
  sql::Database& configurationDb() {
    return service ? service->repository().configuration() : configuration;
  }

  LibraryService& ensureService() {
    if (!service) {
      LibraryService::Options options;
      options.ownWriter = true;
      options.startSync = false;
      service =
          std::make_unique<LibraryService>(std::move(library), std::move(configuration), options);
    }
    return *service;
  }

  void closeAll() {
    closed = true;
    if (service) {
      service->close();
      service.reset();
    }
    library.close();
    configuration.close();
  }

  // Runs a write function. A deferred one commits its transaction with synchronous=NORMAL: the
  // log is written but not synced, so the next durable commit's sync (or a checkpoint) carries it.
  std::any write(const LibraryWriteFunction& fn, bool transaction, bool durable);
  Json operation(const QString& name, const Json& arguments);
  void checkScanMayWrite(const Json& arguments);
  Json catalogStart(const Json& arguments);
  Json catalogPage(const Json& arguments);
  Json delegate(const QString& name, const Json& arguments);
  Json metadataReconcile(const Json& arguments);
  bool opened = false;
  bool closed = false;
  // The library connection's own synchronous level, read at the first deferred write.
  std::optional<int64_t> durableSync;
  // A deferred commit has not reached the disk yet.
  bool unsynced = false;
  // Syncs the library's write-ahead log: every commit made so far reaches the disk.
  static void syncLog(sql::Database& db);
};

std::any LibraryWriterThread::write(const LibraryWriteFunction& fn, bool transaction,
                                    bool durable) {
  LibraryService& service = ensureService();
  if (!transaction) return service.localWriter().runDynamic(fn, false);
  sql::Database& db = libraryDb();
  // The level cannot change inside a transaction (a named request that yields between its
  // batches): a write there joins that transaction as it is.
  bool relaxed = false;
  if (!durable && !db.inTransaction()) {
    if (!durableSync) durableSync = db.queryInt("PRAGMA synchronous").value_or(2);
    relaxed = *durableSync > 1;
  }
  if (!relaxed) {
    const bool commits = !db.inTransaction();
    const int64_t before = sqlite3_total_changes64(db.handle());
    std::any result = LibraryDatabase::transactionAsync(
        db, [&] { return service.localWriter().runDynamic(fn, false); });
    // A durable commit that wrote nothing syncs nothing: the deferred commits before it are
    // made durable here all the same, as a caller of a durable write expects.
    if (commits && durable && unsynced) {
      if (sqlite3_total_changes64(db.handle()) == before) syncLog(db);
      unsynced = false;
    }
    return result;
  }
  unsynced = true;
  db.exec("PRAGMA synchronous=NORMAL");
  struct Restore {
    sql::Database& db;
    int64_t level;
    ~Restore() {
      try {
        db.exec("PRAGMA synchronous=" + std::to_string(level));
      } catch (const std::exception& error) {
        CDL_WARN("library") << "The writer's synchronous level was not restored:" << error.what();
      }
    }
  } restore{db, *durableSync};
  return LibraryDatabase::transactionAsync(
      db, [&] { return service.localWriter().runDynamic(fn, false); });
}

void LibraryWriterThread::syncLog(sql::Database& db) {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) !=
          SQLITE_OK ||
      !wal || !wal->pMethods)
    return;  // no log open: nothing deferred is waiting in it
  const int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) throw sql::SqliteError(rc, rc, "The library log could not be synced");
}

Json LibraryWriterThread::metadataReconcile(const Json& arguments) {
  MetadataReconciler::Options options;
  options.full = arguments.value("full", false);
  options.rule = QString::fromStdString(arguments.value("rule", std::string()));
  const Json revisions = arguments.value("revisions", Json::object());
  for (const auto& [source, revision] : revisions.items()) {
    if (revision.is_number_integer()) {
      options.revisions.insert(QString::fromStdString(source), revision.get<int64_t>());
    }
  }
  // Other writes sent meanwhile run between batches; a close among them ends the pass.
  options.yieldBatch = [this] {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    return !closed;
  };
  // The pass holds the connections across its batches, and a write function run between them
  // would move them into the service it makes: the service is made first.
  ensureService();
  return MetadataReconciler::run(libraryDb(), configurationDb(), options);
}

Json LibraryWriterThread::operation(const QString& name, const Json& arguments) {
  if (name == QLatin1String("initialize")) {
    const bool recover = arguments.at("recover").get<bool>();
    initializeConfiguration(configurationDb());
    // "queueItems": "later" leaves the metadata states and queue items to the
    // "repairMetadataQueue" the caller sends next.
    const auto items = arguments.find("queueItems");
    const bool later = items != arguments.end() && items->is_string() && *items == "later";
    LibraryDatabase::initialize(
        libraryDb(), recover,
        later ? LibraryDatabase::QueueItems::leaveToCaller : LibraryDatabase::QueueItems::repair);
    ensureSyncStoreTables(configurationDb());
    return nullptr;
  }
  if (name == QLatin1String("repairMetadataQueue")) {
    LibraryDatabase::repairMetadataQueue(libraryDb());
    return nullptr;
  }
  if (name == QLatin1String("scanBatch")) {
    checkScanMayWrite(arguments);
    return delegate(name, arguments);
  }
  if (name == QLatin1String("catalogStart")) return catalogStart(arguments);
  if (name == QLatin1String("catalogPage")) return catalogPage(arguments);
  if (name == QLatin1String("catalogEnd")) {
    libraryDb().exec(
        "CREATE TEMP TABLE IF NOT EXISTS catalog_exports(token TEXT,id TEXT,PRIMARY "
        "KEY(token,id))");
    libraryDb().execute("DELETE FROM catalog_exports WHERE token=?", text(arguments, "token"));
    return nullptr;
  }
  if (name == QLatin1String("metadataReconcile")) return metadataReconcile(arguments);
  if (name == QLatin1String("finishScan") || name == QLatin1String("cacheProgress") ||
      name == QLatin1String("projectCatalog") || name == QLatin1String("catalogBind") ||
      name == QLatin1String("availabilityChanges")) {
    return delegate(name, arguments);
  }
  throw LibraryArgumentError(QStringLiteral("Unknown library operation: ") + name);
}

Json LibraryWriterThread::delegate(const QString& name, const Json& arguments) {
  LibraryWriteWorker::OperationHandler handler;
  {
    QMutexLocker lock(&operationsMutex());
    auto it = operations().find(name);
    if (it != operations().end()) handler = it->second;
  }
  if (!handler)
    throw LibraryStateError(name + QStringLiteral(" is not available to library writes"));
  return handler(ensureService(), arguments);
}

void LibraryWriterThread::checkScanMayWrite(const Json& arguments) {
  const Json& config = arguments.at("config");
  cdl::checkScanMayWrite(ensureService().repository(), text(arguments, "scope"),
                         QString::fromStdString(config.at("id").get<std::string>()),
                         config.at("revision").get<int64_t>());
}

Json LibraryWriterThread::catalogStart(const Json& arguments) {
  auto& db = libraryDb();
  db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS catalog_exports(token TEXT,id TEXT,PRIMARY KEY(token,id))");
  const QString token = text(arguments, "token");
  db.execute(
      "INSERT OR IGNORE INTO catalog_exports(token,id) SELECT ?,r.id FROM resources r "
      "JOIN sync_resource_changes c ON c.resource_id=r.id "
      "WHERE r.source=? AND c.revision>? AND c.revision<=?",
      token, text(arguments, "source"),
      static_cast<long long>(arguments.at("after").get<int64_t>()),
      static_cast<long long>(arguments.at("until").get<int64_t>()));
  return db.queryInt("SELECT COUNT(*) FROM catalog_exports WHERE token=?", token).value_or(0);
}

Json LibraryWriterThread::catalogPage(const Json& arguments) {
  return LibraryWriteWorker::readCatalogPage(libraryDb(), configurationDb(), arguments);
}

Json LibraryWriteWorker::readCatalogPage(sql::Database& db, sql::Database& configuration,
                                         const Json& arguments) {
  db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS catalog_exports(token TEXT,id TEXT,PRIMARY KEY(token,id))");
  auto statement = db.prepare(
      "SELECT r.id,r.media_id,r.source,r.item,r.name,r.size,s.association "
      "FROM catalog_exports e JOIN resources r ON r.id=e.id "
      "LEFT JOIN metadata_state s ON s.media_id=r.media_id "
      "WHERE e.token=? AND e.id>? ORDER BY e.id LIMIT ?");
  // A caller may ask for longer pages, up to a bound.
  const Json limit = arguments.value("limit", Json(kCatalogPage));
  const int rowsPerPage =
      limit.is_number_integer() ? std::clamp(limit.get<int>(), 1, kCatalogPageMax) : kCatalogPage;
  statement.bindAll(text(arguments, "token"), text(arguments, "last"), rowsPerPage);
  Json rows = Json::array();
  Json ids = Json::array();
  while (statement.step()) {
    Json row = Json::object();
    for (int column = 0; column < statement.columnCount(); ++column) {
      const std::string name = statement.columnName(column).toStdString();
      if (statement.isNull(column)) {
        row[name] = nullptr;
      } else if (name == "size") {
        row[name] = statement.int64At(column);
      } else {
        row[name] = statement.stringAt(column);
      }
    }
    ids.push_back(row["id"]);
    rows.push_back(std::move(row));
  }
  std::map<std::string, Json> mappings;
  if (!ids.empty()) {
    auto bindings = configuration.prepare(
        "SELECT id,data FROM account_sync WHERE account=? AND kind='resource_binding' "
        "AND id IN (SELECT value FROM json_each(?))");
    bindings.bindAll(text(arguments, "owner"), ids.dump());
    while (bindings.step()) {
      mappings[bindings.stringAt(0)] = Json::parse(bindings.stringAt(1), nullptr, false);
    }
  }
  for (auto& row : rows) {
    auto it = mappings.find(row["id"].get<std::string>());
    if (it != mappings.end() && !it->second.is_discarded()) {
      row["mapping"] = std::move(it->second);
    } else {
      row["mapping"] = nullptr;
    }
  }
  return rows;
}

struct LibraryWriteWorker::Generation {
  std::unique_ptr<Worker> worker;
  std::shared_ptr<LibraryWriterThread> thread;
  std::shared_ptr<QPromise<void>> startPromise;
  QFuture<void> started;
  std::unique_ptr<QObject> timerContext;
  bool retired = false;
  // Set on this thread when the generation retires; read by jobs queued before its start ended.
  std::shared_ptr<std::atomic<bool>> retiring = std::make_shared<std::atomic<bool>>(false);
};

void LibraryWriteWorker::registerOperation(const QString& name, OperationHandler handler) {
  QMutexLocker lock(&operationsMutex());
  operations()[name] = std::move(handler);
}

std::shared_ptr<LibraryWriteWorker> LibraryWriteWorker::shared(const QString& libraryPath,
                                                               const QString& configurationPath) {
  auto& workers = registry();
  if (auto existing = workers.value(libraryPath).lock(); existing && !existing->closed_) {
    ++existing->references_;
    return existing;
  }
  auto worker = std::make_shared<LibraryWriteWorker>(libraryPath, configurationPath);
  workers.insert(libraryPath, worker);
  return worker;
}

LibraryWriteWorker::LibraryWriteWorker(QString libraryPath, QString configurationPath)
    : libraryPath_(std::move(libraryPath)), configurationPath_(std::move(configurationPath)) {}

LibraryWriteWorker::~LibraryWriteWorker() {
  if (generation_) retire(std::move(generation_));
}

bool LibraryWriteWorker::isStarted() const { return generation_ != nullptr; }

std::shared_ptr<LibraryWriteWorker::Generation> LibraryWriteWorker::startGeneration() {
  auto generation = std::make_shared<Generation>();
  generation->worker = std::make_unique<Worker>(QStringLiteral("library-writer"));
  generation->thread = std::make_shared<LibraryWriterThread>();
  generation->thread->libraryPath = libraryPath_;
  generation->thread->configurationPath = configurationPath_;
  generation->startPromise = std::make_shared<QPromise<void>>();
  generation->startPromise->start();
  generation->started = generation->startPromise->future();
  generation->timerContext = std::make_unique<QObject>();
  std::weak_ptr<Generation> weak = generation;
  QTimer::singleShot(kHandshakeMs, generation->timerContext.get(), [weak]() {
    auto generation = weak.lock();
    if (!generation || generation->started.isFinished()) return;
    generation->startPromise->setException(std::make_exception_ptr(
        LibraryStateError(QStringLiteral("The library writer did not start within 30 s"))));
    generation->startPromise->finish();
  });
  generation_ = generation;
  runStart(generation, libraryPath_, configurationPath_);
  return generation;
}

// Every awaited task here is a named local outside its try block.
// g++ 12: see docs/ARCHITECTURE.md

QCoro::Task<void> LibraryWriteWorker::runStart(std::shared_ptr<Generation> generation,
                                               QString libraryPath, QString configurationPath) {
  Q_UNUSED(libraryPath);
  Q_UNUSED(configurationPath);
  std::shared_ptr<LibraryWriterThread> thread = generation->thread;
  std::function<void()> openJob = [thread]() {
    try {
      thread->open();
    } catch (...) {
      thread->closeAll();
      throw;
    }
  };
  QCoro::Task<void> opening = generation->worker->call(std::move(openJob));
  std::exception_ptr failure;
  try {
    co_await std::move(opening);
  } catch (const std::exception& error) {
    failure = std::make_exception_ptr(LibraryStateError(QString::fromUtf8(error.what())));
  }
  if (generation->started.isFinished()) co_return;  // timed out meanwhile
  if (failure) generation->startPromise->setException(failure);
  generation->startPromise->finish();
}

void LibraryWriteWorker::dropGeneration(const std::shared_ptr<Generation>& generation) {
  if (generation_ == generation) generation_.reset();
  if (!generation->retired) retire(generation);
}

QCoro::Task<void> LibraryWriteWorker::retire(std::shared_ptr<Generation> generation) {
  if (generation->retired) co_return;
  generation->retired = true;
  *generation->retiring = true;
  QFuture<void> started = generation->started;
  FutureSettled starting(started);  // g++ 12: see docs/ARCHITECTURE.md
  try {
    co_await starting;
  } catch (const std::exception&) {
    // A failed start still leaves a thread to stop.
  }
  std::shared_ptr<LibraryWriterThread> thread = generation->thread;
  std::function<void()> closeJob = [thread]() { thread->closeAll(); };
  QCoro::Task<void> closing = generation->worker->call(std::move(closeJob));
  try {
    co_await std::move(closing);
  } catch (const std::exception&) {
    // The thread is gone already.
  }
  generation->worker.reset();  // everything queued has run; joins at once
}

QCoro::Task<std::any> LibraryWriteWorker::send(ThreadJob job) {
  if (closed_) throw LibraryStateError(closedText());
  std::shared_ptr<LibraryWriteWorker> self = shared_from_this();
  std::shared_ptr<Generation> generation = generation_;
  if (!generation) generation = startGeneration();
  QFuture<void> started = generation->started;
  std::shared_ptr<LibraryWriterThread> thread = generation->thread;
  auto jobHere = std::make_shared<ThreadJob>(std::move(job));
  std::function<std::any()> threadJob = [thread, jobHere]() -> std::any {
    try {
      return (*jobHere)(*thread);
    } catch (...) {
      attachErrorStack(std::current_exception(),
                       QStringLiteral("library writer thread\n") + currentStackTrace());
      throw;
    }
  };
  // While the writer starts, the job is queued behind its open at once: the writer runs it as
  // soon as it has opened, instead of waiting until this thread has seen the start (at start-up
  // this thread is building the window meanwhile). It refuses when the open failed or the writer
  // retired first; its answer is awaited once the start is.
  const bool queuedEarly = !started.isFinished() && generation->worker->isRunning();
  std::shared_ptr<std::atomic<bool>> retiring = generation->retiring;
  std::function<std::any()> earlyJob = [thread, retiring, threadJob]() -> std::any {
    if (!thread->opened || thread->closed || *retiring) throw LibraryStateError(closedText());
    return threadJob();
  };
  QCoro::Task<std::any> early =
      queuedEarly ? generation->worker->call(std::move(earlyJob)) : libraryWriterNoAnswer();
  std::exception_ptr startFailure;
  FutureSettled starting(started);  // g++ 12: see docs/ARCHITECTURE.md
  try {
    co_await starting;  // rethrows the start failure
  } catch (...) {
    startFailure = std::current_exception();
  }
  if (startFailure) {
    dropGeneration(generation);  // the next request starts a fresh thread
    std::rethrow_exception(startFailure);
  }
  if (!queuedEarly && (closed_ || generation->retired)) throw LibraryStateError(closedText());
  bool workerGone = false;
  std::any result;
  std::exception_ptr failure;
  if (!queuedEarly && !generation->worker->isRunning()) {
    workerGone = true;
  } else {
    QCoro::Task<std::any> call =
        queuedEarly ? std::move(early) : generation->worker->call(std::move(threadJob));
    try {
      result = co_await std::move(call);
    } catch (const WorkerClosed&) {
      workerGone = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (workerGone) {
    if (closed_) throw LibraryStateError(closedText());
    dropGeneration(generation);
    throw LibraryStateError(QStringLiteral("The library writer stopped unexpectedly"));
  }
  co_return result;
}

QCoro::Task<Json> LibraryWriteWorker::request(QString operation, Json arguments) {
  const QString name = operation;
  // The arguments are taken on the writer thread and freed there when the operation ends: a
  // large one (rows, answers) costs this thread nothing after the hand-over.
  auto values = std::make_shared<Json>(std::move(arguments));
  ThreadJob job = [name, values](LibraryWriterThread& thread) -> std::any {
    const Json taken = std::move(*values);
    return thread.operation(name, taken);
  };
  QCoro::Task<std::any> sending = send(std::move(job));
  std::any value = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  Json answer = std::any_cast<Json>(std::move(value));
  co_return answer;
}

QCoro::Task<std::any> LibraryWriteWorker::writeAny(LibraryWriteFunction fn, bool transaction) {
  return sendWrite(std::move(fn), transaction, true);
}

QCoro::Task<std::any> LibraryWriteWorker::writeAnyDeferred(LibraryWriteFunction fn) {
  return sendWrite(std::move(fn), true, false);
}

QCoro::Task<std::any> LibraryWriteWorker::sendWrite(LibraryWriteFunction fn, bool transaction,
                                                    bool durable) {
  auto function = std::make_shared<LibraryWriteFunction>(std::move(fn));
  const bool inTransaction = transaction;
  const bool synced = durable;
  ThreadJob job = [function, inTransaction, synced](LibraryWriterThread& thread) -> std::any {
    return thread.write(*function, inTransaction, synced);
  };
  QCoro::Task<std::any> sending = send(std::move(job));
  std::any value = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  co_return value;
}

void LibraryWriteWorker::close() {
  if (closed_) return;
  if (--references_ > 0) return;
  closed_ = true;
  auto& workers = registry();
  auto it = workers.find(libraryPath_);
  if (it != workers.end() && it->lock().get() == this) workers.erase(it);
  if (generation_) {
    auto generation = std::move(generation_);
    retire(std::move(generation));
  }
}

}  // namespace cdl
