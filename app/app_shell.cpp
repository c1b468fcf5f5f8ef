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

// Frees a stream that nothing will play; a failing release is only logged.
QCoro::Task<void> releaseUnplayed(std::shared_ptr<PlayableStream> stream) {
  if (!stream) co_return;
  QCoro::Task<void> releasing = stream->release();
  try {
    co_await std::move(releasing);
  } catch (const std::exception& e) {
    CDL_WARN("shell") << "An unplayed stream did not release:" << e.what();
  }
}

// A destination's page title, in the window's language after every switch.
LocalizedText destinationTitle(AppDestination destination) {
  return [destination](const QWidget* w) { return destinationLabel(destination, w); };
}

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

// Counts a destination's full pages (dialogs are windows of their own and never count).
struct AppShell::DepthObserver : NavigatorObserver {
  explicit DepthObserver(std::function<void()> onChange) : onChange(std::move(onChange)) {}
  void didPush(const NavigatorRoute*, const NavigatorRoute*) override {
    ++depth;
    onChange();
  }
  void didPop(const NavigatorRoute*, const NavigatorRoute*) override {
    --depth;
    onChange();
  }
  void didReplace(const NavigatorRoute*, const NavigatorRoute*) override { onChange(); }
  int depth = 0;
  std::function<void()> onChange;
};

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

// --- screens -----------------------------------------------------------------------------------

void AppShell::showLoading() {
  if (!loadingScreen_) {
    loadingScreen_ = new ContentState(
        [](const QWidget* w) { return AppLocalizations::of(w).shellLoading(); }, true);
    loadingScreen_->setObjectName(QStringLiteral("shell-loading"));
    screens_->addWidget(loadingScreen_);
  }
  screens_->setCurrentWidget(loadingScreen_);
}

void AppShell::showError() {
  if (!errorScreen_) {
    errorScreen_ = new QWidget;
    errorScreen_->setObjectName(QStringLiteral("shell-error"));
    auto* column = new QVBoxLayout(errorScreen_);
    column->addStretch(1);
    errorText_ = new AppText(QString(), AppTextRole::P, errorScreen_);
    errorText_->setObjectName(QStringLiteral("shell-error-text"));
    errorText_->setAlignment(Qt::AlignCenter);
    errorText_->setWordWrap(true);
    column->addWidget(errorText_);
    auto* retry = new AppButton(AppLocalizations::of(this).shellRetry(), AppButtonVariant::Ghost,
                                errorScreen_);
    retry->setObjectName(QStringLiteral("shell-retry"));
    retry->setAccessibleName(retry->text());
    connect(retry, &QAbstractButton::clicked, this, &AppShell::load);
    column->addWidget(retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    screens_->addWidget(errorScreen_);
  }
  errorText_->setText(loadError_.value_or(QString()));
  errorText_->setAccessibleName(errorText_->text());
  screens_->setCurrentWidget(errorScreen_);
}

QWidget* AppShell::unavailable() const {
  auto* state = new ContentState(
      [](const QWidget* w) { return AppLocalizations::of(w).shellUnavailable(); }, false);
  state->setObjectName(QStringLiteral("shell-unavailable"));
  return state;
}

void AppShell::buildLayouts() {
  layouts_ = new QWidget;
  layouts_->setObjectName(QStringLiteral("shell-layouts"));
  auto* column = new QVBoxLayout(layouts_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const SelectFn onSelect = [this](int i) { select(AppDestination(i)); };
  topBar_ = new TvNavigation(index_, onSelect, layouts_);
  column->addWidget(topBar_);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  column->addLayout(row, 1);
  sidebar_ = new AppSidebar(index_, onSelect, false, layouts_);
  row->addWidget(sidebar_);
  destinations_ = new QStackedWidget(layouts_);
  destinations_->setObjectName(QStringLiteral("shell-destinations"));
  row->addWidget(destinations_, 1);
  if (assistant_) {
    assistantAction_ = new AssistantAction(
        AppLocalizations::of(this).assistantAsk(), [this] { openAssistant(); },
        [this](std::shared_ptr<PageContextSource> source) { pageContext_ = std::move(source); },
        destinations_);
  }
  laterDestinations_.clear();
  dropLaterNavigator();
  for (int i = 0; i < kDestinationCount; ++i) {
    if (i == int(AppDestination::plugins)) {
      // Ask stays an empty box until it is first chosen.
      auto* box = new QWidget;
      box->setObjectName(QStringLiteral("shell-plugins-placeholder"));
      destinations_->addWidget(box);
    } else if (i == int(AppDestination::home)) {
      buildDestination(i);
    } else {
      destinations_->addWidget(new QWidget);
      laterDestinations_.append(i);
    }
  }
  detach(buildLaterDestinationsAfterFirstFrame(), QStringLiteral("shell destinations"));
  bottomBar_ = new AppBottomBar(index_, onSelect, layouts_);
  screens_->addWidget(layouts_);
}

void AppShell::revealLayouts() {
  if (!layouts_) return;
  screens_->setCurrentWidget(layouts_);
  broadcastTheme(layouts_);
  detach(buildPlayerPageAfterFirstFrame(), QStringLiteral("shell player page"));
  updateChrome();
}

QCoro::Task<void> AppShell::buildLaterDestinationsAfterFirstFrame() {
  QPointer<AppShell> self(this);
  QCoro::Task<void> settled = afterFirstFrame();
  co_await std::move(settled);
  if (self) scheduleLaterDestination();
}

void AppShell::scheduleLaterDestination() {
  // One step a turn, on a timer: the loop's other timers and input come between the steps.
  if (laterDestinations_.isEmpty()) return;
  QTimer::singleShot(1, this, [this] {
    if (laterDestinations_.isEmpty()) return;
    stepLaterDestination();
    scheduleLaterDestination();
  });
}

void AppShell::stepLaterDestination() {
  const int index = laterDestinations_.first();
  if (laterIndex_ != index || !laterNavigator_) {
    dropLaterNavigator();
    laterIndex_ = index;
    laterNavigator_ = makeNavigator(index);
  } else if (!laterPlaced_) {
    // Taking its place costs most: every widget of the pages takes the window's style sheet.
    placeNavigator(index, laterNavigator_);
    laterPlaced_ = true;
  } else {
    buildLaterDestination(index);
  }
}

void AppShell::dropLaterNavigator() {
  // Not in the stack yet, it is nobody's child.
  if (!laterPlaced_) delete laterNavigator_.data();
  laterIndex_ = -1;
  laterNavigator_ = nullptr;
  laterPlaced_ = false;
}

void AppShell::buildLaterDestination(int index) {
  if (!laterDestinations_.removeOne(index)) return;
  AppNavigator* made = nullptr;
  bool placed = false;
  if (laterIndex_ == index) {
    made = laterNavigator_;
    placed = laterPlaced_ && made;
    laterIndex_ = -1;
    laterNavigator_ = nullptr;
    laterPlaced_ = false;
  }
  if (!made) made = makeNavigator(index);
  if (!placed) placeNavigator(index, made);
  broadcastTheme(destinations_->widget(index));
  scheduleChrome();
}

void AppShell::buildDestination(int index) { placeNavigator(index, makeNavigator(index)); }

AppNavigator* AppShell::makeNavigator(int index) {
  auto* navigator = new AppNavigator;
  navigator->setObjectName(QStringLiteral("navigator-") + destinationName(AppDestination(index)));
  depths_[index] = std::make_unique<DepthObserver>([this] { scheduleChrome(); });
  const QString name = destinationName(AppDestination(index));
  analytics_[index] = std::make_unique<AnalyticsNavigationObserver>(
      [name] { return name; }, [this, index] { return index_ == index; },
      [](const QString& screen) { AnalyticsService::instance().shellScreenName = screen; },
      factories_.reportScreen);
  navigator->addObserver(depths_[index].get());
  navigator->addObserver(analytics_[index].get());
  navigators_[index] = navigator;
  navigator->push(rootPage(index), name);
  return navigator;
}

void AppShell::placeNavigator(int index, AppNavigator* navigator) {
  QWidget* old = destinations_->widget(index);
  destinations_->insertWidget(index, navigator);
  if (old) {
    destinations_->removeWidget(old);
    old->deleteLater();
  }
}

QWidget* AppShell::rootPage(int index) {
  const ShellContext ctx = context();
  switch (AppDestination(index)) {
    case AppDestination::home:
      homeRoot_ = new QWidget;
      homeRoot_->setObjectName(QStringLiteral("home-root"));
      new QVBoxLayout(homeRoot_);
      homeRoot_->layout()->setContentsMargins(0, 0, 0, 0);
      rebuildHome();
      return homeRoot_;
    case AppDestination::sources:
      if (factories_.sourcesPage) return factories_.sourcesPage(ctx);
      return new AppPage(destinationTitle(AppDestination::sources), unavailable(),
                         PageContextData{QStringLiteral("sources")});
    case AppDestination::plugins: {
      QWidget* chat = assistant_ && factories_.chatView ? factories_.chatView(ctx) : unavailable();
      return chat;
    }
    case AppDestination::settings:
      if (factories_.settingsPage) return factories_.settingsPage(ctx);
      return settingsRoot(ctx);
  }
  return unavailable();
}

QWidget* AppShell::settingsRoot(const ShellContext& ctx) {
  SettingsPageServices services;
  services.library = ctx.library;
  services.sources = &sources();
  services.updates = factories_.updates;
  services.pluginGroupPage = PluginsShellService::groupPages(ctx);
  // The web playback settings come with that subsystem; its entry shows while the service is.
  if (WebPlaybackService* web = WebPlaybackShellService::of(ctx.webPlayback)) {
    QPointer<WebPlaybackService> target(web);
    services.webPlaybackPage = [target]() -> QWidget* {
      return new WebPlaybackSettingsPage(target.data());
    };
  } else if (ctx.webPlayback) {
    services.webPlaybackPage = [this] {
      auto* page = new AppPage(uiText(this, UiText::WebPlayback), unavailable(),
                               PageContextData{QStringLiteral("web_playback_settings")});
      page->setObjectName(QStringLiteral("web-playback-settings"));
      return page;
    };
  }
  // The sharing and sync page plays a shared resource's local version.
  if (ctx.library) {
    QPointer<LibraryService> library(ctx.library);
    QPointer<SourceManager> manager(&sources());
    QPointer<AppShell> shell(this);
    services.accountSyncPage = [library, manager, shell]() -> QWidget* {
      return AccountSyncPage::overview(
          library.data(), manager.data(), [shell](const OrderedJson& resource) {
            auto text = [&resource](const char* key) {
              auto it = resource.find(key);
              return it != resource.end() && it->is_string() ? fromStd(it->get<std::string>())
                                                             : QString();
            };
            if (shell)
              detach(shell->playHistory(text("media_id"), text("local_id")),
                     QStringLiteral("play a shared resource"));
          });
    };
  }
  return new SettingsPage(std::move(services));
}

void AppShell::buildHomeAhead() {
  if (!factories_.homePage || homeAhead_) return;
  homeAhead_ = factories_.homePage(context());
  // Hidden under the shell until the layouts take it: what it builds meanwhile (the first
  // shelves, when their rows come first) finds the window's theme and language.
  if (homeAhead_) {
    homeAhead_->setParent(this);
    homeAhead_->hide();
  }
}

QWidget* AppShell::homeContent() {
  QWidget* media = std::exchange(homeAhead_, nullptr).data();
  const bool madeAhead = media != nullptr;
  if (!madeAhead) media = factories_.homePage ? factories_.homePage(context()) : unavailable();
  // The update reminder stands above the home content while it is wanted there.
  reminder_ = new AppUpdateReminder(factories_.updates, reminderWanted());
  auto* withBanner = new QWidget;
  withBanner->setObjectName(QStringLiteral("home-content"));
  auto* bannerColumn = new QVBoxLayout(withBanner);
  bannerColumn->setContentsMargins(0, 0, 0, 0);
  bannerColumn->setSpacing(0);
  bannerColumn->addWidget(reminder_);
  bannerColumn->addWidget(media, 1);
  // Out of the shell now: shown with the layouts that take it.
  if (madeAhead) media->show();
  media = withBanner;
  if (AppExperience::isTelevision(this)) {
    auto* scope = new PageContextScope({QStringLiteral("home")});
    auto* inner = new QVBoxLayout(scope);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(media);
    return scope;
  }
  const QString addLabel = AppLocalizations::of(this).shellAddVideos();
  auto* add = new AppButton(AppIcon::Plus, addLabel, AppButtonVariant::Ghost);
  add->setObjectName(QStringLiteral("home-add-video"));
  add->setButtonHeight(40);
  add->setFixedSize(40, 40);
  connect(add, &QAbstractButton::clicked, this, &AppShell::addVideo);
  return new AppPage(destinationTitle(AppDestination::home), media,
                     PageContextData{QStringLiteral("home")}, {add}, false);
}

void AppShell::rebuildHome() {
  if (!homeRoot_) return;
  QLayout* layout = homeRoot_->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Hidden and out of the tree at once: the old page's reminder must not show or be found.
    if (QWidget* w = item->widget()) retireWidget(w);
    delete item;
  }
  layout->addWidget(homeContent());
  broadcastTheme(homeRoot_);
}

AppNavigator* AppShell::navigator(AppDestination destination) const {
  // Asked for before its turn came, a destination is built at once.
  const_cast<AppShell*>(this)->buildLaterDestination(int(destination));
  return navigators_[int(destination)].data();
}

int AppShell::depth(AppDestination destination) const {
  const auto& observer = depths_[int(destination)];
  return observer ? observer->depth : 0;
}

// --- navigation --------------------------------------------------------------------------------

void AppShell::select(AppDestination destination) {
  const int i = int(destination);
  if (!destinations_) return;
  const bool wasSelected = index_ == i;
  QString screen = destinationName(destination);
  if (analytics_[i] && analytics_[i]->current() != QLatin1String("home"))
    screen = analytics_[i]->current();
  AnalyticsService::instance().shellScreenName = screen;
  factories_.reportScreen(screen);

  index_ = i;
  buildLaterDestination(i);
  if (destination == AppDestination::plugins) {
    pageContext_.reset();
    if (!pluginsOpened_) {
      pluginsOpened_ = true;
      buildDestination(i);
      broadcastTheme(destinations_->widget(i));
    }
  }
  if (destination == AppDestination::home) {
    // Home chosen again goes back to its root.
    if (wasSelected) {
      if (AppNavigator* home = navigator(AppDestination::home))
        while (home->canPop() && home->maybePop()) {
        }
    }
    ++homeRefresh_;
    rebuildHome();
  }
  updateChrome();
}

bool AppShell::reminderWanted() const {
  // Only on the home root, never under the embedded player or while a player window is open.
  if (playing_ || index_ != int(AppDestination::home) || !atRoot(index_)) return false;
  return !(playerWindows_ && playerWindows_->isOpen());
}

void AppShell::scheduleChrome() {
  if (chromePending_) return;
  chromePending_ = true;
  QPointer<AppShell> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->chromePending_ = false;
    self->updateChrome();
  });
}

void AppShell::updateChrome() {
  if (!layouts_) return;
  layout_ = chooseShellLayout(width(), shellTextScale(), AppExperience::isTelevision(this));
  const bool root = atRoot(index_);
  topBar_->setVisible(layout_ == ShellLayout::TopBar && root && !playing_);
  sidebar_->setVisible(layout_ == ShellLayout::SideBar || layout_ == ShellLayout::SideBarCollapsed);
  sidebar_->setCollapsed(layout_ == ShellLayout::SideBarCollapsed);
  const bool bottom = layout_ == ShellLayout::BottomBar && root && !playing_;
  bottomBar_->setVisible(bottom);
  if (bottom) {
    bottomBar_->setGeometry(AppBottomBar::placement(size()));
    bottomBar_->raise();
  }
  // Pages keep clear of the floating bar, except the home root, which runs behind it.
  const bool behind =
      layout_ == ShellLayout::BottomBar && index_ == 0 && depth(AppDestination::home) == 1;
  const int reserve =
      layout_ == ShellLayout::BottomBar && !behind && bottom ? AppBottomBar::barHeight() + 20 : 0;
  destinations_->setContentsMargins(0, 0, 0, reserve);
  topBar_->setSelectedIndex(index_);
  sidebar_->setSelectedIndex(index_);
  bottomBar_->setSelectedIndex(index_);
  destinations_->setCurrentIndex(index_);
  if (reminder_) reminder_->setActive(reminderWanted());
}

bool AppShell::handleBack() {
  if (!layouts_) return false;
  if (playing_) {
    // The player closes; the destination beneath stays as it was.
    detach(exitPlayer(), QStringLiteral("leave the player"));
    return true;
  }
  if (index_ == 0 && atRoot(0)) return false;
  AppNavigator* nav = navigator(AppDestination(index_));
  // A root page may keep itself (the sources page goes up a folder while browsing).
  bool kept = false;
  if (nav && nav->depth() == 1 && nav->top() && nav->top()->page &&
      nav->top()->page->metaObject()->indexOfMethod("interceptBack()") >= 0)
    QMetaObject::invokeMethod(nav->top()->page, "interceptBack", Q_RETURN_ARG(bool, kept));
  if (kept) return true;
  if (!(nav && nav->maybePop())) select(AppDestination::home);
  return true;
}

bool AppShell::tvBackKey(QKeyEvent* event) {
  if (!AppExperience::isTelevision(this) || playing_ || !layouts_) return false;
  if (event->key() != Qt::Key_Escape && event->key() != Qt::Key_Back) return false;
  // Only while the shell's page is on top of the root navigator.
  if (auto* root = AppNavigator::of(this);
      root && root->top() && root->top()->page != this && !root->top()->page->isAncestorOf(this))
    return false;
  if (index_ == 0 && atRoot(0)) return false;
  return true;
}

void AppShell::keyPressEvent(QKeyEvent* event) {
  if (tvBackKey(event)) {
    event->accept();
    if (!event->isAutoRepeat()) {
      AppNavigator* nav = navigator(AppDestination(index_));
      if (!(nav && nav->maybePop())) select(AppDestination::home);
    }
    return;
  }
  if (event->key() == Qt::Key_Back && !AppExperience::isTelevision(this)) {
    if (handleBack()) {
      event->accept();
      return;
    }
  }
  event->ignore();
}

void AppShell::keyReleaseEvent(QKeyEvent* event) {
  if (tvBackKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

void AppShell::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::BackButton && handleBack()) {
    event->accept();
    return;
  }
  event->ignore();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !layouts_ || !isVisible() || widget->window() != window()) return false;
  if (type == QEvent::MouseButtonPress) {
    // The widgets under the pointer (the player's surface) take every press: the back button
    // is the shell's before theirs.
    if (static_cast<QMouseEvent*>(event)->button() != Qt::BackButton) return false;
    if (widget != this && !isAncestorOf(widget)) return false;
    return handleBack();
  }
  // The back key reaches the shell through its own widgets (the player closes a panel first);
  // focus left on a widget around the shell would never pass it down.
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Back || AppExperience::isTelevision(this)) return false;
  if (widget == this || isAncestorOf(widget) || !widget->isAncestorOf(this)) return false;
  return handleBack();
}

void AppShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateChrome();
}

void AppShell::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange && assistantAction_)
    assistantAction_->setLabel(AppLocalizations::of(this).assistantAsk());
  if (event->type() == QEvent::LanguageChange && library_ && factories_.followUiLanguage) {
    try {
      factories_.followUiLanguage(*library_, AppLocalizations::of(this).localeName());
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "The interface language was not stored:" << e.what();
    }
  }
  QWidget::changeEvent(event);
}

void AppShell::addVideo() {
  AppNavigator* root = AppNavigator::of(this);
  if (!root) return;
  QPointer<AppShell> self(this);
  auto closed = std::make_shared<bool>(false);
  auto finish = [self, closed](bool added) {
    if (*closed) return;
    *closed = true;
    if (!self) return;
    if (added) ++self->addedVideos_;
    ++self->homeRefresh_;
    self->rebuildHome();
  };
  QPointer<AppNavigator> rootNav(root);
  std::function<void(bool)> done = [finish, rootNav](bool added) {
    finish(added);
    if (rootNav && rootNav->top() && rootNav->top()->name == QLatin1String("AddVideoPage"))
      rootNav->maybePop();
  };
  QWidget* page = factories_.addVideoPage
                      ? factories_.addVideoPage(context(), done)
                      : new AppPage(AppLocalizations::of(this).shellAddVideos(), unavailable(),
                                    {QStringLiteral("add_video")});
  // Closing by back counts as "no".
  root->push(page, QStringLiteral("AddVideoPage"), [finish] {
    finish(false);
    return true;
  });
}

// --- playback ----------------------------------------------------------------------------------

playback::PlayerBackend* AppShell::backend() const {
  return pageBackend_ ? pageBackend_ : backend_.get();
}

QCoro::Task<void> AppShell::buildPlayerPageAfterFirstFrame() {
  QPointer<AppShell> self(this);
  QCoro::Task<void> settled = afterFirstFrame();
  co_await std::move(settled);
  if (self) buildPlayerPage();
}

void AppShell::buildPlayerPage() {
  if (!backend_ || playerPage_) return;
  player::PlayerPage::Options options;
  options.backend = std::move(backend_);
  options.sources = &sources();
  options.library = library_.get();
  if (auto* processing = dynamic_cast<MediaProcessingShellService*>(mediaProcessing_.get()))
    options.mediaProcessing = processing->service();
  options.active = playing_;
  options.showBackButton = true;
  auto* controls = new player::ControlsVisibility(true);
  options.controlsVisibility = controls;
  QPointer<AppShell> self(this);
  options.onExit = [self] {
    if (self) detach(self->exitPlayer(), QStringLiteral("leave the player"));
  };
  // The user opened a local file from within the page.
  options.onShow = [self] {
    if (self) self->showPlaying(true);
  };
  if (factories_.tunePlayer) factories_.tunePlayer(options);
  auto* page = new player::PlayerPage(std::move(options));
  page->setObjectName(QStringLiteral("shell-player"));
  controls->setParent(page);
  controlsVisible_ = controls;
  pageBackend_ = &page->backend();
  playerPage_ = page;
  screens_->addWidget(page);
  installPlayerAssistant();
}

void AppShell::installPlayerAssistant() {
  if (!playerPage_ || playerPage_->overlayControl() || AppExperience::isTelevision(this)) return;
  auto* assistant = dynamic_cast<AssistantShellService*>(assistant_.get());
  if (!assistant || !assistant->module() || !dynamic_cast<ChatShellService*>(chat_.get())) return;
  QPointer<AppShell> self(this);
  auto* ask = new PlayerAskButton(
      controlsVisible_,
      [self] {
        if (self) self->openPlayerAssistant();
      },
      playerPage_);
  QPointer<player::PlayerPage> page = playerPage_;
  ask->setOnHoverChanged([page](bool hovered) {
    if (page) page->setBarHovered(hovered);
  });
  playerPage_->setOverlayControl(ask);
}

void AppShell::showPlaying(bool playing) {
  playing_ = playing;
  if (playerPage_) playerPage_->setActive(playing);
  if (screens_ && layouts_) {
    QWidget* shown = playing && playerPage_ ? static_cast<QWidget*>(playerPage_) : layouts_;
    screens_->setCurrentWidget(shown);
    if (playing && playerPage_) playerPage_->setFocus();
  }
  updateChrome();
}

ShellPlayerWindows* AppShell::playerWindows() {
  if (!playerWindowsMade_) {
    playerWindowsMade_ = true;
    if (factories_.playerWindows && !AppExperience::isTelevision(this))
      playerWindows_ = factories_.playerWindows();
    if (playerWindows_) {
      playerWindows_->setStartFailedHandler([self = QPointer(this)](SourceSelection selection) {
        if (!self) {
          detach(releaseUnplayed(selection.stream), QStringLiteral("Releasing an unplayed stream"));
          return;
        }
        detach(self->playAfterFailedWindow(std::move(selection)),
               QStringLiteral("Playing after a failed player window"));
      });
      QPointer<AppShell> self(this);
      playerWindows_->onOpenChanged = [self] {
        if (self) self->scheduleChrome();
      };
    }
  }
  return playerWindows_.get();
}

PlaybackLauncher& AppShell::launcher() {
  if (!launcher_) launcher_ = std::make_unique<PlaybackLauncher>(sources());
  return *launcher_;
}

QString AppShell::selectedScreenName() const {
  const auto& observer = analytics_[index_];
  return observer ? observer->current() : destinationName(AppDestination(index_));
}

void AppShell::message(const QString& text) { showAppToast(this, text, FeedbackKind::Error); }

QCoro::Task<void> AppShell::play(SourceSelection selection) {
  return playWhere(std::move(selection), true);
}

QCoro::Task<void> AppShell::playAfterFailedWindow(SourceSelection selection) {
  message(AppLocalizations::of(this).shellPlayerWindowFailed());
  // Never a window again for this item: a second failure would only repeat the first.
  QCoro::Task<void> playing = playWhere(std::move(selection), false);
  co_await std::move(playing);
}

QCoro::Task<void> AppShell::playWhere(SourceSelection selection, bool tryWindow) {
  QPointer<AppShell> self(this);
  const std::shared_ptr<PlayableStream> stream = selection.stream;
  ShellPlayerWindows* windows = !tryWindow || busy_ || exiting_ ? nullptr : playerWindows();
  if (windows) {
    busy_ = true;
    QCoro::Task<bool> opening = windows->open(selection);
    bool opened = false;
    std::exception_ptr failure;
    try {
      opened = co_await std::move(opening);
    } catch (...) {
      failure = std::current_exception();
    }
    if (self) self->busy_ = false;
    if (failure) {
      // No window took the stream, and nothing else will release it.
      QCoro::Task<void> releasing = releaseUnplayed(stream);
      co_await std::move(releasing);
      std::rethrow_exception(failure);
    }
    if (opened) co_return;
    if (!self) {
      QCoro::Task<void> releasing = releaseUnplayed(stream);
      co_await std::move(releasing);
      co_return;
    }
  }
  // A window that failed at start can hand the item back before the library has opened: the
  // page needs the backend built with the services.
  if (loading_) {
    QCoro::Task<void> loading = untilLoaded();
    co_await std::move(loading);
    if (!self) {
      QCoro::Task<void> releasing = releaseUnplayed(stream);
      co_await std::move(releasing);
      co_return;
    }
  }
  // Asked to play before the first frame let it be built, the page is built now.
  if (!busy_ && !exiting_) buildPlayerPage();
  if (busy_ || exiting_ || !playerPage_) {
    const bool noBackend = !backend();
    QCoro::Task<void> releasing = releaseUnplayed(stream);
    co_await std::move(releasing);
    if (noBackend && self) self->message(AppLocalizations::of(self).shellPlaybackUnavailable());
    co_return;
  }
  busy_ = true;
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  // Whichever road asked to play, the chat page and its dialogs go before the player shows.
  closeAssistant();
  inPictureInPicture_ = false;
  showPlaying(true);
  AnalyticsService::instance().shellScreenName = QStringLiteral("player");
  factories_.reportScreen(QStringLiteral("player"));
  // The page releases the stream itself when it refuses it.
  QCoro::Task<void> playing = playerPage_->playSelection(std::move(selection));
  std::exception_ptr failure;
  try {
    co_await std::move(playing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->busy_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AppShell::exitPlayer() {
  if (exiting_) co_return;
  exiting_ = true;
  QPointer<AppShell> self(this);
  bool stopped = false;
  std::exception_ptr failure;
  if (playerPage_) {
    QCoro::Task<bool> stopping = playerPage_->stopPlayback();
    try {
      stopped = co_await std::move(stopping);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (stopped) {
    showPlaying(false);
    const QString screen = selectedScreenName();
    AnalyticsService::instance().shellScreenName = screen;
    factories_.reportScreen(screen);
    ++homeRefresh_;
    rebuildHome();
  }
  exiting_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AppShell::playHistory(QString mediaId, QString resourceId) {
  if (busy_) co_return;
  QPointer<AppShell> self(this);
  std::optional<MediaVersion> version;
  try {
    if (library_) {
      for (const MediaVersion& candidate : library_->versionList(mediaId)) {
        if (candidate.id == resourceId) {
          version = candidate;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    CDL_WARN("shell") << "The history item's versions did not load:" << e.what();
  }
  if (!version) {
    message(AppLocalizations::of(this).shellHistoryUnavailable());
    co_return;
  }
  QCoro::Task<void> playing = playReference(version->ref, version->name);
  co_await std::move(playing);
}

QCoro::Task<void> AppShell::playReference(ResourceRef ref, QString name) {
  if (busy_) co_return;
  QPointer<AppShell> self(this);
  busy_ = true;
  const std::function<bool()> stillWanted = [self] { return !self.isNull(); };
  QCoro::Task<std::optional<SourceSelection>> selecting =
      launcher().select(std::move(ref), std::move(name), stillWanted);
  std::optional<SourceSelection> selection;
  std::exception_ptr failure;
  try {
    selection = co_await std::move(selecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  busy_ = false;
  if (!failure && selection) {
    QCoro::Task<void> playing = play(std::move(*selection));
    try {
      co_await std::move(playing);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "An item did not open:" << e.what();
    }
    message(AppLocalizations::of(self).shellOpenFailed());
  }
  busy_ = false;
}

// --- assistant ---------------------------------------------------------------------------------

OrderedJson AppShell::aiContext() const {
  const QString page = playing_ ? QStringLiteral("player") : destinationName(selected());
  OrderedJson context = OrderedJson::object();
  context["pageContext"] = pageContext_ ? pageContext_->read() : PageContextData{page}.toJson();
  context["page"] = page.toStdString();
  std::optional<QVariantMap> windowSnapshot;
  if (playerWindows_ && playerWindows_->isOpen()) windowSnapshot = playerWindows_->lastSnapshot();
  if (windowSnapshot)
    context["playback"] = OrderedJson(variantToJson(QVariant(*windowSnapshot)));
  else if (playerPage_)
    context["playback"] = OrderedJson(variantToJson(QVariant(playerPage_->assistantSnapshot())));
  else
    context["playback"] = OrderedJson{{"status", "idle"}};
  return context;
}

void AppShell::openAssistant() {
  auto* chat = dynamic_cast<ChatShellService*>(chat_.get());
  if (!chat) return;
  QPointer<AppShell> self(this);
  QPointer<ChatShellService> service(chat);
  assistant::showAiChatPage(this, [self, service](std::function<void()> close) -> QWidget* {
    return assistantChatView(self, service, std::move(close));
  });
}

void AppShell::openPlayerAssistant() {
  pageContext_ = std::make_shared<PageContextSource>(PageContextData{QStringLiteral("player")});
  openAssistant();
}

void AppShell::closeAssistant() {
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  AppNavigator* root = AppNavigator::of(this);
  while (root && root->canPop() && root->top() && root->top()->name == QLatin1String("ai-chat") &&
         root->maybePop()) {
  }
}

void AppShell::modelSettings() {
  auto* service = dynamic_cast<AssistantShellService*>(assistant_.get());
  assistant::AssistantModule* module = service ? service->module() : nullptr;
  if (!module || module->coordinator().activeTurn()) return;
  if (AppNavigator* root = AppNavigator::of(this))
    while (root->canPop() && root->maybePop()) {
    }
  select(AppDestination::settings);
  AppNavigator* settings = navigator(AppDestination::settings);
  if (!settings) return;
  while (settings->canPop() && settings->maybePop()) {
  }
  std::function<QWidget*(const QString&)> pages = PluginsShellService::groupPages(context());
  QWidget* page = pages ? pages(QStringLiteral("model")) : nullptr;
  if (page) settings->push(page, QStringLiteral("PluginGroupPage"));
}

namespace {

// The versions' dialog: the chosen row's id, or none when it was dismissed.
QCoro::Task<std::optional<QString>> chooseShellVersion(QWidget* parent,
                                                       QList<MediaVersion> versions) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("shell-version-dialog"));
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const QString title = AppLocalizations::of(parent).shellChooseVersion();
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  auto* column = new QVBoxLayout(dialog);
  auto* heading = new AppText(title, AppTextRole::H4, dialog);
  heading->setObjectName(QStringLiteral("shell-version-title"));
  heading->setWordWrap(true);
  column->addWidget(heading);
  auto* list = new QWidget(dialog);
  list->setObjectName(QStringLiteral("shell-version-list"));
  list->setFixedSize(480, 320);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  auto chosen = std::make_shared<std::optional<QString>>();
  for (int i = 0; i < versions.size(); ++i) {
    const MediaVersion& version = versions.at(i);
    QString name = assistant::MediaTools::safeText(version.name);
    auto* button = new AppButton(name, AppButtonVariant::Ghost, list);
    button->setObjectName(QStringLiteral("shell-version-%1").arg(i));
    button->setAccessibleName(name);
    const QString id = version.id;
    QObject::connect(button, &QAbstractButton::clicked, dialog, [dialog, chosen, id] {
      *chosen = id;
      dialog->accept();
    });
    rows->addWidget(button);
  }
  rows->addStretch(1);
  column->addWidget(list);
  auto closed = std::make_shared<QPromise<void>>();
  closed->start();
  QObject::connect(dialog, &QDialog::finished, dialog, [closed] { closed->finish(); });
  dialog->open();
  QFuture<void> waiting = closed->future();  // g++ 12: see docs/ARCHITECTURE.md
  co_await waiting;
  co_return *chosen;
}

std::optional<QString> shellRowText(const OrderedJson& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

std::optional<MediaVersion> shellResourceRow(LibraryService* library, const QString& id) {
  if (!library) return std::nullopt;
  sql::Statement row = library->repository().library().prepare(
      "SELECT id, name, source, item FROM resources "
      "WHERE id=?");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  MediaVersion version;
  version.id = row.textAt(0);
  version.name = row.textAt(1);
  version.ref = {row.textAt(2), row.textAt(3)};
  return version;
}

}  // namespace

QCoro::Task<void> AppShell::openChatMedia(OrderedJson row) {
  const auto gone = [] { return std::runtime_error("Resource unavailable"); };
  QPointer<AppShell> self(this);
  auto* service = dynamic_cast<AssistantShellService*>(assistant_.get());
  std::optional<SourceEntry> entry;
  if (std::optional<QString> ref = shellRowText(row, "ref"); ref && service && service->module())
    entry = service->module()->mediaTools().entryForReference(*ref);
  const std::optional<QString> mediaId = shellRowText(row, "media_id");
  const std::optional<QString> resourceId = shellRowText(row, "resource_id");
  if (mediaId || resourceId) {
    QList<MediaVersion> rows;
    if (resourceId) {
      if (std::optional<MediaVersion> one = shellResourceRow(library_.get(), *resourceId))
        rows << *one;
    } else if (library_) {
      rows = library_->versionList(*mediaId);
    }
    if (rows.isEmpty()) throw gone();
    QString chosen = rows.first().id;
    if (rows.size() > 1) {
      QCoro::Task<std::optional<QString>> choosing = chooseShellVersion(this, rows);
      std::optional<QString> answer = co_await std::move(choosing);
      if (!answer) co_return;  // dismissed
      chosen = *answer;
    }
    if (!self) throw gone();
    std::optional<MediaVersion> version = shellResourceRow(library_.get(), chosen);
    if (!version) throw gone();
    entry = SourceEntry{std::nullopt, version->ref, version->name, false, false, std::nullopt};
  }
  if (!entry || entry->isFolder || !self) throw gone();
  const std::function<bool()> stillWanted = [self] { return !self.isNull(); };
  QCoro::Task<std::optional<SourceSelection>> selecting =
      launcher().select(entry->ref, entry->name, stillWanted, entry);
  std::optional<SourceSelection> selection = co_await std::move(selecting);
  if (!self || !selection) co_return;
  closeAssistant();
  QCoro::Task<void> playing = play(std::move(*selection));
  co_await std::move(playing);
}

}  // namespace cdl
