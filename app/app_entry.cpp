#include "app/app_entry.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFuture>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "app/app_shell.h"
#include "app/cinderlux_app.h"
#include "app/metadata_shell_service.h"
#include "app/player_window/player_window_entry.h"
#include "app/player_window/player_windows.h"
#include "core/async/first_frame_gate.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/library/library_service.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "data/sync/account_sync_service.h"
#include "features/player/adapters/player_engines.h"
#include "features/settings/app_theme_controller.h"
#include "platform/engine/engine.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_icons.h"

namespace cdl {

namespace {

constexpr std::chrono::milliseconds kPlayerWindowPrepareDelay{3000};

std::function<QCoro::Task<void>()>& preparationOverride() {
  static std::function<QCoro::Task<void>()> steps;
  return steps;
}

QFuture<void>& fontsReadAhead() {
  static QFuture<void> read;
  return read;
}

void awaitFontsReadAhead() { fontsReadAhead().waitForFinished(); }

// The font database and the icon font are read on a pool thread while start-up waits for its
// files, instead of on this thread when the window lays out its first text. However start-up
// ends, the application waits for that read before it takes the fonts down (its post routines
// run first in its destructor).
void readFontsAhead() {
  static bool started = false;
  if (started || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  started = true;
  fontsReadAhead() = QtConcurrent::run(QThreadPool::globalInstance(), [] {
    QFontDatabase::families();
    appIconFamily();
  });
  qAddPostRoutine(&awaitFontsReadAhead);
}

QCoro::Task<void> startupBody(QStringList arguments) {
  readFontsAhead();
  // A player window takes the environment its main window runs in.
  const std::optional<ServerTarget> target = playerWindowServerTarget(arguments);
  co_await prepareEngineServices(target);
  // A player window's engine runs no sync cycle on the thread that paints the picture: the main
  // window's sends what it queues, or, with none, a thread of its own.
  if (engineRoleFor(arguments) == DiagnosticRole::player)
    LibraryService::setDefaultSyncFactory(&playerWindowSync);
  // A player window stops here: it never opens the main window's preferences or analytics.
  if (co_await runPlayerWindowIfRequested(arguments)) co_return;

  // The writer sets the library up while the window builds; the shell takes it.
  openDefaultLibraryAhead();
  if (auto& steps = preparationOverride()) {
    auto copy = steps;
    co_await copy();
  } else {
    co_await prepareMainWindow();
  }

  // Until the home screen shows its first shelf, heavy library loads wait (at most as long as
  // the spare player window does).
  holdUntilFirstFrame(kPlayerWindowPrepareDelay);
  // Without a home the root view builds the shell.
  if (auto* engine = platform::Engine::current()) engine->setRootView(new CinderluxApp());
  // Once the main window is up and has settled, a player window waits ready in the background.
  // The same for the embedded player's engine library, kept off the way to the first frame.
  QTimer::singleShot(kPlayerWindowPrepareDelay, qApp, [] { player::preloadPlaybackEngines(); });
  if (!AppExperience::isTelevision())
    QTimer::singleShot(kPlayerWindowPrepareDelay, qApp, [] { preparePlayerWindow(); });
}

QCoro::Task<void> runGuarded(QStringList arguments) {
  try {
    co_await appMain(std::move(arguments));
  } catch (const std::exception& e) {
    CDL_WARN("engine") << "Start-up failed:" << e.what();
  }
}

}  // namespace

QCoro::Task<void> prepareEngineServices(std::optional<ServerTarget> target) {
  // The environment is fixed before anything resolves a directory.
  const QString root = co_await appRootSupportDirectory();
  co_await ServerEnvironment::initialize(root, target);
  // Every library this process opens, a player window's too, syncs its space.
  LibraryService::setDefaultSyncFactory(&AccountSyncService::forLibrary);
  trustTestCertificateAuthority();
}

DiagnosticRole engineRoleFor(const QStringList& arguments) {
  return !arguments.isEmpty() && arguments.first() == QLatin1String(kPlayerWindowArgument)
             ? DiagnosticRole::player
             : DiagnosticRole::main;
}

QCoro::Task<void> prepareMainWindow() {
  // In this order, each awaited: the experience flag, the appearance controller's load (before
  // the first frame, so it has the user's palette and language), the analytics service's load.
  AppExperience::initialize();
  QCoro::Task<void> appearance = AppThemeController::forWindow().load();
  co_await std::move(appearance);
  QCoro::Task<void> analytics = AnalyticsService::instance().load();
  co_await std::move(analytics);
  QCoro::Task<void> bridge = initializeAnalyticsWindowBridge();
  co_await std::move(bridge);
}

void setPrepareMainWindowForTesting(std::function<QCoro::Task<void>()> steps) {
  preparationOverride() = std::move(steps);
}

QCoro::Task<void> appMain(QStringList arguments) {
  // Before anything reads it: the About version, the update check and the developer entry.
  QCoreApplication::setApplicationVersion(QStringLiteral(CDL_APP_VERSION));
  const DiagnosticRole role = engineRoleFor(arguments);
  // g++ 12: see docs/ARCHITECTURE.md
  std::function<QCoro::Task<void>()> body = [arguments] { return startupBody(arguments); };
  co_await runWithDiagnostics(role, std::move(body));
}

void startApplication(QStringList arguments) { runGuarded(std::move(arguments)); }

}  // namespace cdl
