#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>
#include <stdexcept>

namespace cdl {

// The platform gives no per-user directory for the application.
class AppDirectoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kAppDirectoryName = "Cinderlux";

// The platform's per-user application-support directory; the same in every server
// environment. Holds only files that both environments share.
QCoro::Task<QString> appRootSupportDirectory();
// The support directory of the active server environment (initialises the environment from
// the root support directory first).
QCoro::Task<QString> appSupportDirectory();
// The cache directory of the active server environment.
QCoro::Task<QString> appCacheDirectory();
// `name` inside appSupportDirectory; none when the platform gives no support directory or the
// look-up fails.
QCoro::Task<std::optional<QString>> appSupportSubdirectory(QString name);

// None of these creates a directory; the stores create theirs before use.

// Synchronous forms of the platform look-ups (no environment mapping).
QString platformSupportDirectory();
QString platformCacheDirectory();

// Points the platform's support and cache directories elsewhere (tests). An empty text
// stands for a platform that gives no directory. clear...() returns to the platform's own.
void setPlatformDirectoriesForTesting(const QString& supportDirectory,
                                      const QString& cacheDirectory);
void clearPlatformDirectoriesForTesting();

}  // namespace cdl
