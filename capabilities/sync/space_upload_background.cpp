/*
 * Runs one account sync cycle without a window: it opens both databases, puts a writer worker, an
 * engine, an attempt and a source manager on top of them, drives the cycle, stores the outcome as
 * a setting and takes everything down again. Each part uses those built before it, so building
 * goes bottom up and releasing top down. A process-wide pointer names the attempt in progress, and
 * a stop from outside reaches the running cycle through it.
 */
#include "capabilities/sync/space_upload_background.h"

#include <QDateTime>
#include <QPointer>

#include "capabilities/sources/source_manager.h"
#include "capabilities/sources/source_remote_wiring.h"
#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"

namespace cdl {

namespace {

// Does not own the attempt: SpaceUploadRun does. No lock guards the pointer, so setting, stopping
// and releasing belong on one thread.
SpaceUploadAttempt*& currentSpaceUpload() {
  static SpaceUploadAttempt* attempt = nullptr;
  return attempt;
}

QString uploadDatabaseFile(sql::Database& db) {
  auto rows = db.prepare("PRAGMA database_list");
  return rows.step() ? rows.textAt(2) : QString();
}

QString uploadNowText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

// Everything one run opened, released on every path.
struct SpaceUploadRun {
  std::optional<sql::Database> configuration;
  std::optional<sql::Database> library;
  std::shared_ptr<LibraryWriteWorker> worker;
  std::unique_ptr<AccountSyncService> engine;
  std::unique_ptr<SpaceUploadAttempt> attempt;
  std::unique_ptr<SourceManager> sources;
};

// Accepts a run that got only part of the way: each member is tested before use, so a failed open
// needs no special path.
QCoro::Task<void> releaseSpaceUpload(SpaceUploadRun& run) {
  // Cleared before the attempt is destroyed, or a later stop would reach a dead object. The
  // comparison leaves the pointer alone if another run has set it since.
  if (run.attempt && currentSpaceUpload() == run.attempt.get()) currentSpaceUpload() = nullptr;
  if (run.attempt) run.attempt->stop();
  if (run.sources) {
    QCoro::Task<void> disposing = run.sources->dispose();
    // A failing source manager must not keep the engine, the worker and the databases from being
    // released below.
    try {
      co_await std::move(disposing);
    } catch (const std::exception& error) {
      CDL_WARN("sync") << "Background source manager did not close:" << error.what();
    }
    run.sources.reset();
  }
  // The stop above has usually disposed the engine; this covers a run that failed after building
  // the engine but before its attempt.
  if (run.engine && !run.engine->disposed()) run.engine->dispose();
  run.engine.reset();
  run.attempt.reset();
  // The worker goes before the connections, and after the engine, which holds a raw pointer to it.
  if (run.worker) run.worker->close();
  run.worker.reset();
  if (run.library) run.library->close();
  if (run.configuration) run.configuration->close();
}

}  // namespace

QCoro::Task<bool> SpaceUploadAttempt::run() {
  if (stopped_) co_return false;
  if (!engine_->enabled()) co_return true;
  AccountSyncService* engine = engine_;
  QCoro::Task<void> cycling = engine->synchronizeTask();
  co_await std::move(cycling);
  // A stop during the cycle makes the result false, even if the cycle itself ended without an
  // error.
  if (stopped_) co_return false;
  co_return !engine->syncError() && engine->pendingCount() == 0;
}

// Runs twice when a cancelled task is also released. The flag is set before the dispose, so a
// repeated or nested call returns at once.
void SpaceUploadAttempt::stop() {
  if (stopped_) return;
  stopped_ = true;
  engine_->dispose();
}

void stopSpaceUpload() {
  if (SpaceUploadAttempt* attempt = currentSpaceUpload()) attempt->stop();
}

QCoro::Task<bool> runSpaceUploadTask(Json input, SpaceUploadTaskOptions options) {
  // The path itself is not used here. The await is made for its failure, which ends the task with
  // false so that it can be tried again.
  QCoro::Task<QString> resolving = appSupportDirectory();
  try {
    co_await std::move(resolving);
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "Background space upload has no support directory:" << error.what();
    co_return false;
  }
  const QString environment = serverTargetName(ServerEnvironment::active());
  // Input that is no object, or has no environment, becomes null and ends like a foreign name:
  // with "test" active, "production" returns true before a database is opened.
  const Json named = input.is_object() ? input.value("environment", Json()) : Json();
  if (!named.is_string() || fromStd(named.get<std::string>()) != environment) co_return true;

  SpaceUploadRun run;
  bool result = false;
  bool failed = false;
  try {
    QCoro::Task<sql::Database> openingConfiguration = ConfigurationDatabase::open();
    run.configuration.emplace(co_await std::move(openingConfiguration));
    QCoro::Task<sql::Database> openingLibrary = LibraryDatabase::open();
    run.library.emplace(co_await std::move(openingLibrary));
    // The worker is asked for by path. Taking both paths from the open connections makes it write
    // to the very files the engine reads.
    const QString configurationPath = uploadDatabaseFile(*run.configuration);
    const QString libraryPath = uploadDatabaseFile(*run.library);
    run.worker = LibraryWriteWorker::shared(libraryPath, configurationPath);
    // Interrupted scans and tasks are the windows' to take over.
    QCoro::Task<Json> initializing =
        run.worker->request(QStringLiteral("initialize"), Json{{"recover", false}});
    co_await std::move(initializing);
    std::shared_ptr<LibraryWriteWorker> worker = run.worker;
    // The first callback shares ownership of the worker, which keeps the raw pointer given out by
    // the second one valid for as long as the engine holds them.
    run.engine = std::make_unique<AccountSyncService>(
        *run.configuration, *run.library, [worker] { return worker; },
        [raw = worker.get()]() -> LibraryWriter* { return raw; }, options.sync);
    run.attempt = std::make_unique<SpaceUploadAttempt>(*run.engine);
    currentSpaceUpload() = run.attempt.get();
    // Leaves before the outcome is written, so with sync off the previous "last_attempt" stays.
    if (!run.engine->enabled()) {
      co_await releaseSpaceUpload(run);
      co_return true;
    }
    SourceManagerOptions sourceOptions;
    sourceOptions.secureStorage = options.sync.secureStorage;
    // The task's sources reach home through the same platform as its engine.
    RemoteAccessServiceOptions remote;
    remote.origin = options.sync.origin;
    remote.engine = options.sync.relayEngine;
    run.sources =
        std::make_unique<SourceManager>(withRemoteAccess(std::move(sourceOptions), remote));
    run.sources->setLibraryWriter(run.worker);
    if (options.sourceSync) options.sourceSync(*run.engine, *run.sources);

    const QString startedAt = uploadNowText();
    const int pendingBefore = run.engine->pendingCount();
    QCoro::Task<bool> attempting = run.attempt->run();
    result = co_await std::move(attempting);
    const QString finishedAt = uploadNowText();
    // A stopped attempt's engine is disposed but still answers from the database.
    const int pendingAfter = run.engine->pendingCount();
    const auto error = run.engine->syncError();
    // Also written for a stopped or unclean cycle, with "succeeded" false. An exception before
    // this point skips it and leaves the earlier record.
    ConfigurationDatabase::writeSetting(*run.configuration,
                                        QStringLiteral("space_upload_background"),
                                        QStringLiteral("last_attempt"),
                                        Json{{"environment", toStd(environment)},
                                             {"started_at", toStd(startedAt)},
                                             {"finished_at", toStd(finishedAt)},
                                             {"succeeded", result},
                                             {"pending_before", pendingBefore},
                                             {"pending_after", pendingAfter},
                                             {"error", error ? Json(toStd(*error)) : Json()}});
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "Background space upload failed:" << error.what();
    failed = true;
  }
  // Placed after the handler because a catch block cannot co_await; both outcomes pass through
  // here.
  co_await releaseSpaceUpload(run);
  // The flag matters when the cycle succeeded but writing its record threw: result is then already
  // true.
  co_return failed ? false : result;
}

}  // namespace cdl
