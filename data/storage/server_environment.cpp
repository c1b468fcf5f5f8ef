/*
 * Keeps the process-wide choice between the production and test servers and derives origins,
 * directories and secure keys from it. The first initialisation reads the marker file and settles
 * the state, or records the failure that later calls rethrow; until then the getters answer
 * production. Saving replaces the marker through a temporary file and moves only the selected
 * target, so the active one stays fixed for the life of the process.
 */
#include "data/storage/server_environment.h"

#include "core/async/pool_call.h"
#include "core/util/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef CDL_PLATFORM_ORIGIN_PRODUCTION
#define CDL_PLATFORM_ORIGIN_PRODUCTION "https://api.cinderlux.app"
#endif
#ifndef CDL_PLATFORM_ORIGIN_TEST
#define CDL_PLATFORM_ORIGIN_TEST "https://api-local.cinderlux.app"
#endif
#ifndef CDL_SPACE_ACCESS_TOKEN_PREFIX
#define CDL_SPACE_ACCESS_TOKEN_PREFIX "sat_"
#endif
#ifndef CDL_SPACE_REFRESH_TOKEN_PREFIX
#define CDL_SPACE_REFRESH_TOKEN_PREFIX "srt_"
#endif

namespace cdl {

namespace {

constexpr auto kTestSuffix = "/environments/test";
constexpr auto kTestKeyPrefix = "environment.test.";

// The two targets are atomic so that the getters can read them without taking the mutex.
struct State {
  QMutex mutex;  // guards the initialisation outcome and serialises saves
  bool initialized = false;
  std::exception_ptr failure;
  std::atomic<ServerTarget> active{ServerTarget::production};
  std::atomic<ServerTarget> selected{ServerTarget::production};
};

State& state() {
  static State s;
  return s;
}

// A missing file means production, while one that exists but cannot be opened or read throws, so
// an I/O error is not taken for a choice.
ServerTarget readFile(const QString& root) {
  const QString path = QDir(root).filePath(QString::fromLatin1(ServerEnvironment::kFileName));
  if (!QFileInfo::exists(path)) return ServerTarget::production;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw ServerEnvironmentError(
        QStringLiteral("Could not read %1: %2").arg(path, file.errorString()).toStdString());
  }
  const QByteArray bytes = file.readAll();
  // readAll returns whatever it got, so only the error state tells a failed read from a short or
  // empty file.
  if (file.error() != QFileDevice::NoError) {
    throw ServerEnvironmentError(
        QStringLiteral("Could not read %1: %2").arg(path, file.errorString()).toStdString());
  }
  // Trimming happens here because the parser needs an exact name: "  test \r\n" becomes "test",
  // while "Test" stays unknown.
  const QString text = QString::fromUtf8(bytes).trimmed();
  if (auto target = parseServerTarget(text)) return *target;
  CDL_WARN("environment") << "Unknown server environment" << text << "in" << path
                          << "- using production";
  return ServerTarget::production;
}

// flush hands Qt's buffer to the operating system and the sync call then forces it to disk. Both
// come before the rename, so that a crash does not leave the final name on unwritten contents.
void flushToDisk(QFile& file) {
  if (!file.flush()) {
    throw ServerEnvironmentError(
        ("Could not write the server environment: " + file.errorString()).toStdString());
  }
#ifdef Q_OS_WIN
  const int rc = _commit(file.handle());
#else
  const int rc = ::fsync(file.handle());
#endif
  if (rc != 0) throw ServerEnvironmentError("Could not flush the server environment file to disk");
}

void writeSelection(ServerTarget target, const QString& root) {
  if (!QDir().mkpath(root)) {
    throw ServerEnvironmentError(QStringLiteral("Could not create %1").arg(root).toStdString());
  }
  const QString finalPath = QDir(root).filePath(QString::fromLatin1(ServerEnvironment::kFileName));
  const QString tempPath = finalPath + QStringLiteral(".tmp");
  {
    // The enclosing block closes the file before the rename. A leftover from a failed save does
    // not get in the way, because opening truncates it.
    QFile file(tempPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw ServerEnvironmentError(
          QStringLiteral("Could not write %1: %2").arg(tempPath, file.errorString()).toStdString());
    }
    const QByteArray bytes = serverTargetName(target).toUtf8();
    if (file.write(bytes) != bytes.size()) {
      throw ServerEnvironmentError(
          QStringLiteral("Could not write %1: %2").arg(tempPath, file.errorString()).toStdString());
    }
    flushToDisk(file);
  }
  // Replaces the old file in one step (MoveFileEx with replace on Windows).
  std::error_code error;
  std::filesystem::rename(std::filesystem::path(tempPath.toStdU16String()),
                          std::filesystem::path(finalPath.toStdU16String()), error);
  if (error) {
    throw ServerEnvironmentError(QStringLiteral("Could not replace %1: %2")
                                     .arg(finalPath, QString::fromStdString(error.message()))
                                     .toStdString());
  }
}

}  // namespace

QString serverTargetName(ServerTarget target) {
  switch (target) {
    case ServerTarget::production:
      return QStringLiteral("production");
    case ServerTarget::test:
      return QStringLiteral("test");
  }
  return QStringLiteral("production");
}

std::optional<ServerTarget> parseServerTarget(const QString& name) {
  if (name == QLatin1String("production")) return ServerTarget::production;
  if (name == QLatin1String("test")) return ServerTarget::test;
  return std::nullopt;
}

// The mutex is held during the read, so a concurrent first caller waits for the settled outcome
// instead of reading the file again.
void ServerEnvironment::initializeSync(const QString& rootSupportDirectory,
                                       std::optional<ServerTarget> activeOverride) {
  auto& s = state();
  QMutexLocker lock(&s.mutex);
  if (!s.initialized) {
    // Set before the read, so a failure also counts as the one attempt. Both targets then stay at
    // production, because they are stored only after readFile returns.
    s.initialized = true;
    try {
      const ServerTarget fromFile = readFile(rootSupportDirectory);
      s.selected = fromFile;
      // With "production" in the file and a test override, selected is production and active is
      // test, so restartRequired is true.
      s.active = activeOverride.value_or(fromFile);
    } catch (...) {
      s.failure = std::current_exception();
    }
  }
  if (s.failure) std::rethrow_exception(s.failure);
}

QCoro::Task<void> ServerEnvironment::initialize(QString rootSupportDirectory,
                                                std::optional<ServerTarget> activeOverride) {
  initializeSync(rootSupportDirectory, activeOverride);
  co_return;
}

// True after a failed attempt as well.
bool ServerEnvironment::isInitialized() {
  auto& s = state();
  QMutexLocker lock(&s.mutex);
  return s.initialized;
}

ServerTarget ServerEnvironment::active() { return state().active; }
ServerTarget ServerEnvironment::selected() { return state().selected; }
bool ServerEnvironment::restartRequired() { return selected() != active(); }

QUrl ServerEnvironment::originFor(ServerTarget target) {
  return QUrl(QString::fromUtf8(target == ServerTarget::test ? CDL_PLATFORM_ORIGIN_TEST
                                                             : CDL_PLATFORM_ORIGIN_PRODUCTION));
}

QUrl ServerEnvironment::origin() {
  if (active() == ServerTarget::test) {
    // An unset or empty variable leaves the built-in test origin in place.
    const QString override = qEnvironmentVariable("CDL_TEST_PLATFORM_ORIGIN");
    if (!override.isEmpty()) return QUrl(override);
  }
  return originFor(active());
}

QString ServerEnvironment::spaceAccessTokenPrefix() {
  return QString::fromUtf8(CDL_SPACE_ACCESS_TOKEN_PREFIX);
}

QString ServerEnvironment::spaceRefreshTokenPrefix() {
  return QString::fromUtf8(CDL_SPACE_REFRESH_TOKEN_PREFIX);
}

QString ServerEnvironment::directoryFor(const QString& directory) {
  return active() == ServerTarget::test ? directory + QLatin1String(kTestSuffix) : directory;
}

QString ServerEnvironment::secureKey(const QString& key) {
  return active() == ServerTarget::test ? QLatin1String(kTestKeyPrefix) + key : key;
}

void ServerEnvironment::selectSync(ServerTarget target, const QString& rootSupportDirectory) {
  // Has to come before the lock below, since it takes the same non-recursive mutex. A failed
  // initialisation throws here, so nothing is saved.
  initializeSync(rootSupportDirectory);
  auto& s = state();
  QMutexLocker lock(&s.mutex);  // two saves never share the temporary file
  writeSelection(target, rootSupportDirectory);
  // Reached only when the write succeeded; a failed save keeps the former selection.
  s.selected = target;
}

QCoro::Task<void> ServerEnvironment::select(ServerTarget target, QString rootSupportDirectory) {
  // Settles the environment before the pool job starts; the job's own initialisation then finds
  // the outcome ready.
  co_await initialize(rootSupportDirectory);
  // The flush to disk may take a while; keep it off the caller's thread.
  const QString root = rootSupportDirectory;
  auto job = [target, root]() { selectSync(target, root); };
  auto pending = runOnPool(std::move(job));
  co_await std::move(pending);
}

void ServerEnvironment::resetForTesting() {
  auto& s = state();
  QMutexLocker lock(&s.mutex);
  s.initialized = false;
  s.failure = nullptr;
  s.active = ServerTarget::production;
  s.selected = ServerTarget::production;
}

}  // namespace cdl
