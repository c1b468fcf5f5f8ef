/*
 * Resolves the application's support and cache folders, taking a test override first and the
 * platform's answer otherwise. The asynchronous functions then let ServerEnvironment choose the
 * final folder, and its initialize() has to finish on the support root before directoryFor() is
 * asked. An empty platform path becomes an AppDirectoryError.
 */
#include "data/storage/app_directories.h"

#include "data/storage/server_environment.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <optional>

namespace cdl {

namespace {

// The mutex guards both paths; hold it for reads as well as writes.
struct Overrides {
  QMutex mutex;
  std::optional<QString> support;
  std::optional<QString> cache;
};

// A local static is built on first use, so it does not depend on the order in which other statics
// are initialised.
Overrides& overrides() {
  static Overrides o;
  return o;
}

// QStandardPaths names the application's folder after the application name; keep it fixed
// whatever the executable is called.
void ensureApplicationName() {
  if (QCoreApplication::applicationName() != QLatin1String(kAppDirectoryName)) {
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppDirectoryName));
  }
}

// The flag selects the override and must match the location. An override that is set but empty
// still wins over the platform, and the callers then throw.
QString platformLocation(QStandardPaths::StandardLocation location, bool support) {
  {
    auto& o = overrides();
    QMutexLocker lock(&o.mutex);
    const auto& value = support ? o.support : o.cache;
    if (value) return *value;
  }
  ensureApplicationName();
  return QStandardPaths::writableLocation(location);
}

}  // namespace

QString platformSupportDirectory() {
  const QString path = platformLocation(QStandardPaths::AppDataLocation, true);
  if (path.isEmpty())
    throw AppDirectoryError("The platform gives no application support directory.");
  return path;
}

QString platformCacheDirectory() {
  const QString path = platformLocation(QStandardPaths::CacheLocation, false);
  if (path.isEmpty()) throw AppDirectoryError("The platform gives no application cache directory.");
  return path;
}

QCoro::Task<QString> appRootSupportDirectory() { co_return platformSupportDirectory(); }

QCoro::Task<QString> appSupportDirectory() {
  const QString root = co_await appRootSupportDirectory();
  co_await ServerEnvironment::initialize(root);
  co_return ServerEnvironment::directoryFor(root);
}

QCoro::Task<std::optional<QString>> appSupportSubdirectory(QString name) {
  const QString child = name;
  // An exception inside the task is kept and rethrown at the co_await, so the try block below
  // catches it.
  QCoro::Task<QString> asking = appSupportDirectory();
  QString support;
  try {
    support = co_await std::move(asking);
  } catch (const std::exception&) {
    support.clear();
  }
  if (support.isEmpty()) co_return std::nullopt;
  // Only joins the path; the folder is neither created nor checked for existence.
  std::optional<QString> path = support + QLatin1Char('/') + child;
  co_return path;
}

QCoro::Task<QString> appCacheDirectory() {
  // The environment marker lives in the root support directory, never in the cache.
  const QString root = co_await appRootSupportDirectory();
  co_await ServerEnvironment::initialize(root);
  co_return ServerEnvironment::directoryFor(platformCacheDirectory());
}

void setPlatformDirectoriesForTesting(const QString& supportDirectory,
                                      const QString& cacheDirectory) {
  auto& o = overrides();
  QMutexLocker lock(&o.mutex);
  o.support = supportDirectory;
  o.cache = cacheDirectory;
}

// Resetting makes the platform's folders apply again, which setting empty strings would not do.
void clearPlatformDirectoriesForTesting() {
  auto& o = overrides();
  QMutexLocker lock(&o.mutex);
  o.support.reset();
  o.cache.reset();
}

}  // namespace cdl
