#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>
#include <stdexcept>

namespace cdl {

// The two deployments of the platform API. Stored by name.
enum class ServerTarget { production, test };

QString serverTargetName(ServerTarget target);
// The target whose name is exactly `name`; nullopt for anything else.
std::optional<ServerTarget> parseServerTarget(const QString& name);

// Reading or saving the environment file failed.
class ServerEnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process-wide server environment: which platform deployment this process talks to, and
// so which data directory and secure-store keys it uses. Settled once at start-up from
// "server-environment.txt" in the root support directory; a saved change applies after a
// restart of every window.
//
// A file whose trimmed text names neither target is treated as production (with a warning),
// so a damaged marker never keeps the application from starting.
class ServerEnvironment {
 public:
  static constexpr const char* kFileName = "server-environment.txt";

  // Only the first call in a process reads the file; every later call gives the same outcome
  // (including a failure) and ignores its arguments. The file is a few bytes, so it is read
  // inline and the outcome is settled when the first call returns.
  static QCoro::Task<void> initialize(QString rootSupportDirectory,
                                      std::optional<ServerTarget> activeOverride = {});
  // The same, without a coroutine (tests, threads without an event loop).
  static void initializeSync(const QString& rootSupportDirectory,
                             std::optional<ServerTarget> activeOverride = {});
  static bool isInitialized();

  static ServerTarget active();
  static ServerTarget selected();
  static bool restartRequired();

  // The platform origin of the active target, and of any target. In the test target only, the
  // environment variable CDL_TEST_PLATFORM_ORIGIN (never set in a normal run) replaces it.
  static QUrl origin();
  static QUrl originFor(ServerTarget target);
  // The fixed prefixes of the platform's sync-space access and refresh tokens (build settings).
  static QString spaceAccessTokenPrefix();
  static QString spaceRefreshTokenPrefix();

  // D for production, D + "/environments/test" for test (appended as text).
  static QString directoryFor(const QString& directory);
  // K for production, "environment.test." + K for test.
  static QString secureKey(const QString& key);

  // Saves the choice for the next start: writes "server-environment.txt.tmp", flushes it to
  // disk and renames it over the file. The active target does not change.
  static QCoro::Task<void> select(ServerTarget target, QString rootSupportDirectory);
  static void selectSync(ServerTarget target, const QString& rootSupportDirectory);

  // Forgets everything, as in a new process.
  static void resetForTesting();
};

}  // namespace cdl
