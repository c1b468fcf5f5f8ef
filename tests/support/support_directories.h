#pragma once

// Header only: the support library does not see the storage layer's server environment.

#include <QTemporaryDir>

#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// While it lives, the program's support and cache directories are new temporary folders, in a
// server environment set up afresh; afterwards the platform's own again.
struct TemporarySupportDirectories {
  QTemporaryDir support = makeTempDir();
  QTemporaryDir cache = makeTempDir();
  TemporarySupportDirectories() {
    ServerEnvironment::resetForTesting();
    setPlatformDirectoriesForTesting(support.path(), cache.path());
  }
  ~TemporarySupportDirectories() {
    clearPlatformDirectoriesForTesting();
    ServerEnvironment::resetForTesting();
  }
  TemporarySupportDirectories(const TemporarySupportDirectories&) = delete;
  TemporarySupportDirectories& operator=(const TemporarySupportDirectories&) = delete;
};

}  // namespace cdl::test
