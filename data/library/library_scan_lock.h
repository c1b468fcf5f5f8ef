#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

namespace cdl {

// A running scan holds a lock file beside the library for its file source, so that the recovery
// of interrupted work in any window (or process) leaves scans that are still running alone. A
// lock whose process has died is stale and counts as free.
class LibraryScanLock {
 public:
  // Takes the lock of a file source; none when another live holder has it.
  static std::unique_ptr<QLockFile> acquire(const QString& libraryPath,
                                            const QString& fileSourceId);
  // Whether a live holder (this process included) has the lock of a file source.
  static bool held(const QString& libraryPath, const QString& fileSourceId);
};

}  // namespace cdl
