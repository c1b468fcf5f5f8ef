/*
 * Keeps one lock file per file source in a folder beside the library. Taking a lock and asking
 * about it build the same path, so they meet at the same file, and neither waits.
 */
#include "data/library/library_scan_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace cdl {

namespace {

QString lockPath(const QString& libraryPath, const QString& fileSourceId) {
  const QDir dir(QFileInfo(libraryPath).absoluteDir().filePath(QStringLiteral(".library-locks")));
  dir.mkpath(QStringLiteral("."));
  // Hashing turns an id with any characters or length into 40 hex digits that suit a file name.
  const QByteArray key =
      QCryptographicHash::hash(fileSourceId.toUtf8(), QCryptographicHash::Sha1).toHex();
  return dir.filePath(QStringLiteral("scan-") + QString::fromLatin1(key) + QStringLiteral(".lock"));
}

std::unique_ptr<QLockFile> makeLock(const QString& libraryPath, const QString& fileSourceId) {
  auto lock = std::make_unique<QLockFile>(lockPath(libraryPath, fileSourceId));
  lock->setStaleLockTime(0);  // only a dead holder makes a lock stale, never its age
  return lock;
}

}  // namespace

std::unique_ptr<QLockFile> LibraryScanLock::acquire(const QString& libraryPath,
                                                    const QString& fileSourceId) {
  auto lock = makeLock(libraryPath, fileSourceId);
  // The caller owns the returned lock and must keep it for the whole scan, since destroying it
  // releases it.
  if (!lock->tryLock(0)) return nullptr;
  return lock;
}

bool LibraryScanLock::held(const QString& libraryPath, const QString& fileSourceId) {
  auto lock = makeLock(libraryPath, fileSourceId);
  if (lock->tryLock(0)) {
    lock->unlock();
    return false;
  }
  // Other errors, such as a folder without write permission, do not count as held.
  return lock->error() == QLockFile::LockFailedError;
}

}  // namespace cdl
