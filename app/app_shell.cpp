#include "app/app_shell.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPromise>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_shell_depth.h"
#include "app/assistant_shell_service.h"
#include "app/cinderlux_app.h"
#include "app/media_processing_shell_service.h"
#include "app/player_ask_button.h"
#include "app/player_window/player_windows.h"
#include "app/plugins_shell_service.h"
#include "app/program_sources.h"
#include "app/resume_detector.h"
#include "app/shell_play_requests.h"
#include "app/web_playback_shell_service.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/playback/playback_launcher.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/first_frame_gate.h"
#include "core/async/posted_turn.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "data/diagnostics/diagnostics.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/storage/sqlite_database.h"
#include "data/updates/app_update_service.h"
#include "features/assistant/chat/ai_chat_view.h"
#include "features/player/adapters/player_engines.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/app_update_widgets.h"
#include "features/settings/settings_page.h"
#include "features/settings/web_playback_settings_page.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/analytics_navigation_observer.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {
QCoro::Task<void> discardResult(QCoro::Task<UpdateCheckResult> task) { co_await std::move(task); }
}  // namespace

namespace {

ShellService*& activeMedia() {
  static ShellService* service = nullptr;
  return service;
}
ShellService*& activeSubtitles() {
  static ShellService* service = nullptr;
  return service;
}

LibraryService::OpenOptions programLibraryOptions() {
  LibraryService::OpenOptions options;
  options.queueItemsAfterOpen = true;
  return options;
}

// The library openDefaultLibraryAhead started opening, until a shell takes it.
struct LibraryAhead {
  std::unique_ptr<LibraryService> library;
  std::exception_ptr failure;
  QPromise<void> settled;
};

std::shared_ptr<LibraryAhead>& libraryAhead() {
  static std::shared_ptr<LibraryAhead> ahead;
  return ahead;
}

QCoro::Task<void> openLibraryAhead(std::shared_ptr<LibraryAhead> ahead) {
  QCoro::Task<std::unique_ptr<LibraryService>> opening =
      LibraryService::open(programLibraryOptions());
  try {
    ahead->library = co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    ahead->failure = std::current_exception();
  }
  if (ahead->library) ahead->library->repository().startQueryThread();
  ahead->settled.finish();
}

QCoro::Task<std::unique_ptr<LibraryService>> openDefaultLibrary() {
  const std::shared_ptr<LibraryAhead> ahead = std::move(libraryAhead());
  libraryAhead().reset();
  if (!ahead) {
    QCoro::Task<std::unique_ptr<LibraryService>> opening =
        LibraryService::open(programLibraryOptions());
    std::unique_ptr<LibraryService> opened = co_await std::move(opening);
    co_return opened;
  }
  FutureSettled settled(ahead->settled.future());  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
  if (ahead->failure) std::rethrow_exception(ahead->failure);
  std::unique_ptr<LibraryService> opened = std::move(ahead->library);
  co_return opened;
}

// Work started without waiting: its failure is logged and never reaches the shell.
QCoro::Task<void> quietly(QCoro::Task<void> work, QString what) {
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    CDL_WARN("shell") << what << "failed:" << e.what();
  }
}

// How long an opening library goes without "Loading…" on screen.
constexpr std::chrono::milliseconds kLoadingScreenDelay{150};

// Starts left for after the first frame run this far apart once it is shown, in the order they
// were left, so that they do not hold the window's thread up together.
constexpr std::chrono::milliseconds kDeferredStartSpacing{40};

int& deferredStartsWaiting() {
  static int waiting = 0;
  return waiting;
}

// Returns once the home screen shows its first shelf and this start's turn has come; at once when
// nothing holds the first frame.
QCoro::Task<void> afterFirstFrameInTurn() {
  QCoro::Task<void> settled = afterFirstFrame();
  if (settled.isReady()) co_return;
  const int turn = ++deferredStartsWaiting();
  co_await std::move(settled);
  QCoro::Task<> pause = QCoro::sleepFor(kDeferredStartSpacing * turn);
  co_await std::move(pause);
  --deferredStartsWaiting();
}

// A service's start once the home screen shows its first shelf (at once when nothing holds
// that): recoveries and refreshes keep off the thread the first frame is built on. Nothing starts
// once the shell, which owns its services, is gone.
QCoro::Task<void> startAfterFirstFrame(QPointer<QWidget> shell, ShellService* service,
                                       QString what) {
  QCoro::Task<void> settled = afterFirstFrameInTurn();
  co_await std::move(settled);
  if (!shell) co_return;
  QCoro::Task<void> work = quietly(service->start(), what);
  co_await std::move(work);
}

void startQuietly(QWidget* shell, ShellService* service, const QString& what) {
  if (service) detach(startAfterFirstFrame(shell, service, what), what);
}

// The multi-window facility's player windows.
class FacilityPlayerWindows : public ShellPlayerWindows {
 public:
  FacilityPlayerWindows() : windows_(windowOptions(&startFailed_)) {
    QObject::connect(&windows_, &PlayerWindows::openChanged, &windows_, [this] {
      if (onOpenChanged) onOpenChanged();
    });
  }
  QCoro::Task<bool> open(SourceSelection selection) override {
    return windows_.open(std::move(selection));
  }
  bool isOpen() const override { return windows_.isOpen(); }
  void setStartFailedHandler(std::function<void(SourceSelection)> handler) override {
    startFailed_ = std::move(handler);
  }
  QCoro::Task<QVariantMap> snapshot(bool waitForSession) override {
    return windows_.snapshot(waitForSession);
  }
  QCoro::Task<QVariantMap> control(QString command, QVariantMap arguments) override {
    return windows_.control(std::move(command), std::move(arguments));
  }
  std::optional<QVariantMap> lastSnapshot() const override { return windows_.lastSnapshot(); }

 private:
  static PlayerWindows::Options windowOptions(std::function<void(SourceSelection)>* handler) {
    PlayerWindows::Options options;
    options.onStartFailed = [handler](SourceSelection selection) {
      if (*handler) {
        (*handler)(std::move(selection));
        return;
      }
      detach(selection.stream->release(), QStringLiteral("Releasing a failed window's stream"));
    };
    return options;
  }

  std::function<void(SourceSelection)> startFailed_;
  PlayerWindows windows_;
};

}  // namespace

QCoro::Task<QVariantMap> ShellPlayerWindows::snapshot(bool) {
  co_return QVariantMap{{QStringLiteral("status"), QStringLiteral("idle")}};
}

QCoro::Task<QVariantMap> ShellPlayerWindows::control(QString, QVariantMap) {
  throw PlayerWindowError(QStringLiteral("staleSession"));
  co_return {};
}

void openDefaultLibraryAhead() {
  if (libraryAhead()) return;
  auto ahead = std::make_shared<LibraryAhead>();
  ahead->settled.start();
  libraryAhead() = ahead;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
    const std::shared_ptr<LibraryAhead> untaken = std::move(libraryAhead());
    libraryAhead().reset();
    if (untaken && untaken->library) untaken->library->close();
  });
  detach(openLibraryAhead(ahead), QStringLiteral("library opened ahead"));
}

ShellService* activeMediaProcessing() { return activeMedia(); }
ShellService* activeSubtitleGeneration() { return activeSubtitles(); }

QString chatModelLabel(const QString& model, const QString& endpoint) {
  const QUrl url(endpoint.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return model;
  return model + QStringLiteral(" · ") + url.host();
}

bool tmdbConfigured(const QString& token, const QString& mode) {
  return TmdbConfig::of(token, mode).configured();
}

AppShell::AppShell(AppShellFactories factories, QWidget* parent)
    : QWidget(parent), factories_(std::move(factories)) {
  setObjectName(QStringLiteral("app-shell"));
  setFocusPolicy(Qt::StrongFocus);
  // The layout decides what fits: the pages' own minimum widths must not keep the window wide.
  setMinimumSize(1, 1);
  if (!factories_.openLibrary) factories_.openLibrary = openDefaultLibrary;
  if (!factories_.sourceManager)
    factories_.sourceManager = [] { return makeProgramSourceManager(); };
  if (!factories_.playerBackend)
    factories_.playerBackend = []() -> std::unique_ptr<media::RoutedPlayerBackend> {
      if (!player::playbackEngineSupported()) return nullptr;
      return player::createPlayerBackend();
    };
  if (!factories_.playerWindows)
    factories_.playerWindows = []() -> std::unique_ptr<ShellPlayerWindows> {
      if (!player::playbackEngineSupported()) return nullptr;
      return std::make_unique<FacilityPlayerWindows>();
    };
  if (!factories_.updates) factories_.updates = &AppUpdateService::instance();
  if (!factories_.updateCheck)
    factories_.updateCheck = [updates = factories_.updates] {
      detach(discardResult(updates->check()), QStringLiteral("update check"));
    };
  if (!factories_.reportScreen)
    factories_.reportScreen = [](const QString& name) {
      AnalyticsService::instance().screen(name);
    };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  screens_ = new QStackedWidget(this);
  outer->addWidget(screens_);
  // Shown until the loading screen, the error or the layouts are: a stack's first page would
  // otherwise show as it is added.
  auto* blank = new QWidget;
  blank->setObjectName(QStringLiteral("shell-blank"));
  screens_->addWidget(blank);

  // Focus coming back from a player window's process is no return to the foreground.
  resume_ = new ResumeDetector({}, this);
  connect(resume_, &ResumeDetector::resumed, this,
          [this] { lifecycleChanged(AppLifecycleState::Resumed); });
  connect(qApp, &QGuiApplication::applicationStateChanged, resume_,
          [this](Qt::ApplicationState state) {
            resume_->activationChanged(state == Qt::ApplicationActive);
          });
  resume_->activationChanged(QGuiApplication::applicationState() == Qt::ApplicationActive);
  if (factories_.updateCheck) factories_.updateCheck();
  load();
  listenForShellPlayRequests(this);
  // The system's back action wherever it lands in this window (see eventFilter).
  qApp->installEventFilter(this);
}

AppShell::~AppShell() {
  // Home's content made ahead goes before the services it was given.
  delete homeAhead_.data();
  disposeServices();
}

SourceManager& AppShell::sources() {
  if (!sources_) sources_ = factories_.sourceManager();
  return *sources_;
}

ShellContext AppShell::context() const {
  return {const_cast<AppShell*>(this),
          library_.get(),
          sources_.get(),
          webPlayback_.get(),
          mediaProcessing_.get(),
          subtitles_.get(),
          plugins_.get(),
          artwork_.get(),
          metadata_.get(),
          backend(),
          assistant_.get(),
          chat_.get()};
}

// --- loading -----------------------------------------------------------------------------------

void AppShell::load() {
  if (loading_ || library_) return;
  loading_ = true;
  loadError_.reset();
  if (errorScreen_ && screens_->currentWidget() == errorScreen_) {
    // Retry answers at once.
    showLoading();
  } else {
    // A library that opens soon (the one opened ahead usually has) shows no "Loading…" for a
    // few milliseconds: until the layouts come the window shows its background.
    QTimer::singleShot(kLoadingScreenDelay, this, [this] {
      if (loading_ && !library_) showLoading();
    });
  }
  detach(runLoad(), QStringLiteral("shell load"));
}

QCoro::Task<void> AppShell::runLoad() {
  QPointer<AppShell> self(this);
  std::unique_ptr<LibraryService> opened;
  bool failed = false;
  try {
    // g++ 12: see docs/ARCHITECTURE.md
    QCoro::Task<std::unique_ptr<LibraryService>> opening = factories_.openLibrary();
    opened = co_await std::move(opening);
  } catch (const std::exception& e) {
    CDL_WARN("shell") << "The library did not open:" << e.what();
    failed = true;
  }
  if (!self) {
    // The shell went while the library opened: nothing is built.
    if (opened) opened->close();
    co_return;
  }
  if (!failed) {
    try {
      buildServices(std::move(opened));
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "The shell could not bind the library:" << e.what();
      failed = true;
    }
  }
  if (library_) {
    try {
      buildHomeAhead();
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "The shell could not build its home:" << e.what();
    }
  }
  if (failed && !library_) {
    loadError_ = AppLocalizations::of(this).shellLoadFailed();
    showError();
    loading_ = false;
    Q_EMIT loadFailed();
    Q_EMIT loadEnded();
    co_return;
  }
  // The layouts (the bars, around the Home content made with the services) are built on a later
  // turn than the services and shown on the turn after that: the window's thread returns to its
  // loop between the three instead of staying away from it for all of them. Posted turns, so
  // that they run while the home's first rows are read, not behind its frames and rows.
  for (auto step : {&AppShell::buildLayouts, &AppShell::revealLayouts}) {
    co_await PostedTurn{};
    if (!self) co_return;
    try {
      (this->*step)();
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "The shell could not build its layouts:" << e.what();
    }
  }
  loading_ = false;
  Q_EMIT loaded();
  Q_EMIT loadEnded();
}

QCoro::Task<void> AppShell::untilLoaded() {
  if (!loading_) co_return;
  QCoro::Task<bool> ending = waitForSignal(this, &AppShell::loadEnded);
  co_await std::move(ending);
}

void AppShell::buildServices(std::unique_ptr<LibraryService> library) {
  // Until the library is the shell's, a failure must close it: a leaked service keeps its
  // writer, and Retry would start a second one on the same file.
  struct CloseUnlessKept {
    std::unique_ptr<LibraryService>& library;
    ~CloseUnlessKept() {
      if (library) library->close();
    }
  } guard{library};
  auto* scanner = new LibraryScanner(*library);
  SourceManager& manager = sources();
  scanner->followSources(manager);
  // Not held for the first frame: the screens' first rows must be the recovered ones.
  detach(quietly(scanner->recoverScans(&manager), QStringLiteral("scan recovery")),
         QStringLiteral("scan recovery"));

  library_ = std::move(library);
  loadError_.reset();
  // Each later step stands alone: one failure leaves the others built.
  auto step = [this](const char* name, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      CDL_WARN("shell") << "Shell step failed:" << name;
      detach(reportDiagnostic(std::current_exception(), DiagnosticRole::main),
             QStringLiteral("report"));
    }
  };
  auto build = [this](const AppShellFactories::Service& factory) {
    return factory ? factory(context()) : nullptr;
  };
  step("web playback", [&] { webPlayback_ = build(factories_.webPlayback); });
  step("media processing", [&] {
    mediaProcessing_ = build(factories_.mediaProcessing);
    if (mediaProcessing_) {
      activeMedia() = mediaProcessing_.get();
      startQuietly(this, mediaProcessing_.get(), QStringLiteral("media-processing recovery"));
    }
  });
  step("subtitles", [&] {
    subtitles_ = build(factories_.subtitles);
    if (subtitles_) {
      activeSubtitles() = subtitles_.get();
      startQuietly(this, subtitles_.get(), QStringLiteral("subtitle recovery"));
    }
  });
  step("plugins", [&] {
    plugins_ = build(factories_.plugins);
    startQuietly(this, plugins_.get(), QStringLiteral("plugin refresh"));
  });
  step("artwork", [&] { artwork_ = build(factories_.artwork); });
  step("ui language", [&] {
    if (factories_.followUiLanguage)
      factories_.followUiLanguage(*library_, AppLocalizations::of(this).localeName());
  });
  step("metadata", [&] {
    metadata_ = build(factories_.metadata);
    startQuietly(this, metadata_.get(), QStringLiteral("metadata runtime"));
  });
  step("player backend",
       [&] { backend_ = factories_.playerBackend ? factories_.playerBackend() : nullptr; });
  step("assistant", [&] {
    assistant_ = build(factories_.assistant);
    if (assistant_) chat_ = build(factories_.chat);
    // The module is built by its start; the player's button waits for it.
    if (auto* assistant = dynamic_cast<AssistantShellService*>(assistant_.get()))
      connect(assistant, &AssistantShellService::settledChanged, this,
              [this] { installPlayerAssistant(); });
    // Not held for the first frame: its settings pages show the model only once it has started.
    if (assistant_)
      detach(quietly(assistant_->start(), QStringLiteral("assistant start")),
             QStringLiteral("assistant start"));
  });
}

void AppShell::lifecycleChanged(AppLifecycleState state) {
  if (state != AppLifecycleState::Resumed) return;
  try {
    sources().networkChanged();
  } catch (const std::exception& e) {
    CDL_WARN("shell") << "The source manager did not hear of the network:" << e.what();
  }
  if (factories_.updateCheck) factories_.updateCheck();
  if (library_ && factories_.refreshSpace) factories_.refreshSpace(*library_);
}

void AppShell::disposeServices() {
  auto dispose = [](std::unique_ptr<ShellService>& service) {
    if (!service) return;
    try {
      service->dispose();
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "A service failed to dispose:" << e.what();
    }
  };
  dispose(metadata_);
  dispose(artwork_);
  dispose(chat_);
  dispose(assistant_);
  dispose(plugins_);
  if (activeSubtitles() == subtitles_.get() && subtitles_) activeSubtitles() = nullptr;
  dispose(subtitles_);
  if (activeMedia() == mediaProcessing_.get() && mediaProcessing_) activeMedia() = nullptr;
  dispose(mediaProcessing_);
  // A built player page owns the backend and disposes it with itself.
  if (backend_) backend_->dispose();
  // The pages go before the services they were given.
  dropLaterNavigator();
  delete screens_;
  screens_ = nullptr;
  pageBackend_ = nullptr;
  // Each open window runs its own close sequence; their streams are released as they go.
  playerWindows_.reset();
  launcher_.reset();
  metadata_.reset();
  artwork_.reset();
  chat_.reset();
  assistant_.reset();
  plugins_.reset();
  subtitles_.reset();
  mediaProcessing_.reset();
  backend_.reset();

  // Then, without waiting: web playback shuts down, the library closes, the sources go.
  struct Tail {
    static QCoro::Task<void> run(std::shared_ptr<ShellService> web,
                                 std::shared_ptr<LibraryService> library,
                                 std::shared_ptr<SourceManager> sources) {
      if (web) {
        try {
          // g++ 12: see docs/ARCHITECTURE.md
          QCoro::Task<void> shutting = web->shutdown();
          co_await std::move(shutting);
        } catch (const std::exception& e) {
          CDL_WARN("shell") << "Web playback did not shut down:" << e.what();
        }
        web->dispose();
      }
      if (library) library->close();
      if (sources) {
        QCoro::Task<void> disposing = sources->dispose();
        co_await std::move(disposing);
      }
    }
  };
  std::shared_ptr<ShellService> web(std::move(webPlayback_));
  std::shared_ptr<LibraryService> library(std::move(library_));
  if (!sources_) sources_ = factories_.sourceManager();
  std::shared_ptr<SourceManager> sources(std::move(sources_));
  detach(Tail::run(std::move(web), std::move(library), std::move(sources)),
         QStringLiteral("shell disposal"));
}

}  // namespace cdl
