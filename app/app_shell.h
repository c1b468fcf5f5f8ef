#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QStackedWidget>
#include <QVariantMap>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "app/shell_navigation.h"
#include "app/shell_space.h"
#include "capabilities/sources/source_manager.h"
#include "core/util/json.h"
#include "data/analytics/analytics_service.h"
#include "features/player/page/player_page.h"

namespace cdl {

class AppNavigator;
class AppUpdateService;
class AppUpdateReminder;
class AppText;
class AssistantAction;
class LibraryService;
class LibraryScanner;
class PageContextSource;
class SourceManager;
class PlaybackLauncher;
namespace playback {
class PlayerBackend;
}
namespace media {
class RoutedPlayerBackend;
}

// Where the shell opens separate player windows.
class ShellPlayerWindows {
 public:
  virtual ~ShellPlayerWindows() = default;
  // True when a window now plays the selection and owns its stream; false leaves the stream
  // with the caller.
  virtual QCoro::Task<bool> open(SourceSelection selection) = 0;
  virtual bool isOpen() const = 0;
  // Where a window that ended before it showed hands its selection back, stream included.
  virtual void setStartFailedHandler(std::function<void(SourceSelection)> handler) = 0;
  // The open window's assistant snapshot ({"status": "idle"} without a window); with
  // waitForSession it asks until the window reports a session.
  virtual QCoro::Task<QVariantMap> snapshot(bool waitForSession);
  // The open window's answer to an assistant command; throws a PlayerWindowError.
  virtual QCoro::Task<QVariantMap> control(QString command, QVariantMap arguments);
  // The last snapshot received from the open window, or none.
  virtual std::optional<QVariantMap> lastSnapshot() const { return std::nullopt; }
  // Called whenever isOpen() may have changed (set by the shell).
  std::function<void()> onOpenChanged;
};

// A session service of a subsystem that the shell owns but does not define (web playback, media
// processing, subtitles, plugins, artwork, metadata, the assistant and its chat controller).
class ShellService {
 public:
  virtual ~ShellService() = default;
  // Work the shell starts without waiting once the service is built (recovery of interrupted
  // tasks, the plugin refresh, the metadata runtime); its failure never reaches the shell.
  virtual QCoro::Task<void> start() { co_return; }
  // Synchronous disposal, in the shell's disposal order.
  virtual void dispose() {}
  // Asynchronous shutdown before disposal (web playback waits for its pending work).
  virtual QCoro::Task<void> shutdown() { co_return; }
};

// What a service or screen factory is given: the shell's services built so far.
struct ShellContext {
  QWidget* shell = nullptr;
  LibraryService* library = nullptr;
  SourceManager* sources = nullptr;
  ShellService* webPlayback = nullptr;
  ShellService* mediaProcessing = nullptr;
  ShellService* subtitles = nullptr;
  ShellService* plugins = nullptr;
  ShellService* artwork = nullptr;
  ShellService* metadata = nullptr;
  playback::PlayerBackend* backend = nullptr;
  ShellService* assistant = nullptr;
  ShellService* chat = nullptr;
};

// How the shell makes its services and screens. An empty slot is a subsystem that is not there:
// the shell then goes on without it as for a service whose set-up failed.
struct AppShellFactories {
  using Service = std::function<std::unique_ptr<ShellService>(const ShellContext&)>;
  using Screen = std::function<QWidget*(const ShellContext&)>;

  // The library service of this window (LibraryService::open with its defaults when unset).
  std::function<QCoro::Task<std::unique_ptr<LibraryService>>()> openLibrary;
  // The shell's own source manager (makeProgramSourceManager when unset).
  std::function<std::unique_ptr<SourceManager>()> sourceManager;
  Service webPlayback, mediaProcessing, subtitles, plugins, artwork, metadata, assistant, chat;
  // The routed player backend (player::createPlayerBackend when unset); null: no engine.
  std::function<std::unique_ptr<media::RoutedPlayerBackend>()> playerBackend;
  // Separate player windows, made on first use (the multi-window facility's when unset, and none
  // on television); null: every item plays in the embedded page.
  std::function<std::unique_ptr<ShellPlayerWindows>()> playerWindows;
  // Adjusts the embedded player page's options before it is made (test seams).
  std::function<void(player::PlayerPage::Options&)> tunePlayer;
  // The metadata repository's interface language follows the shell's locale.
  std::function<void(LibraryService&, const QString& locale)> followUiLanguage;
  // The update service of the check and the home reminder (the process-wide one when unset).
  AppUpdateService* updates = nullptr;
  // The automatic update check (the update service's, not manual, when unset).
  std::function<void()> updateCheck;
  // One synchronisation of the library's sync space model (the shell's own model when unset).
  std::function<void(LibraryService&)> refreshSpace;

  // Root pages: home content, sources, settings, the chat view; and the add-videos page, which
  // calls done(true) when videos were added. Empty slots show "Unavailable", except settings,
  // whose default is the settings page over the shell's services.
  Screen homePage, sourcesPage, settingsPage, chatView;
  std::function<QWidget*(const ShellContext&, std::function<void(bool)> done)> addVideoPage;
  // Where a chosen destination's screen is reported (AnalyticsService::screen when unset).
  std::function<void(const QString&)> reportScreen;
};

// Starts opening the program's library (the default openLibrary's) now, so that its schema is
// set up and its query thread started while the main window builds; the next shell that opens
// the default library takes it, and one nobody took is closed when the application quits. UI
// thread.
void openDefaultLibraryAhead();

// The services of the running shell, for code without a path to it; none while no shell lives.
ShellService* activeMediaProcessing();
ShellService* activeSubtitleGeneration();

// The chat model summary the plugin manager shows: the model name, with " · " and the endpoint's
// host when the endpoint parses with a host (never its user info, port or path).
QString chatModelLabel(const QString& model, const QString& endpoint);
// Whether TMDB is usable: cloud mode ("cloud", or no mode and no token), or a token is set.
bool tmdbConfigured(const QString& token, const QString& mode);

// The home page of the main window: owns every session service, builds them in a fixed order
// once the library is open, shows "Loading…" (once the library has taken a moment to open),
// the error screen with "Retry", or the layouts
// with their four destinations, and disposes the services when it goes.
class AppShell : public QWidget {
  Q_OBJECT
 public:
  explicit AppShell(AppShellFactories factories = {}, QWidget* parent = nullptr);
  ~AppShell() override;

  // Services (null until built, or when their set-up failed). They are built a turn of the event
  // loop before the layouts; loaded() says once both are.
  LibraryService* library() const { return library_.get(); }
  SourceManager* sourcesIfMade() const { return sources_.get(); }
  ShellService* webPlayback() const { return webPlayback_.get(); }
  ShellService* mediaProcessing() const { return mediaProcessing_.get(); }
  ShellService* subtitles() const { return subtitles_.get(); }
  ShellService* plugins() const { return plugins_.get(); }
  ShellService* artwork() const { return artwork_.get(); }
  ShellService* metadata() const { return metadata_.get(); }
  playback::PlayerBackend* backend() const;
  ShellService* assistantModule() const { return assistant_.get(); }
  ShellService* chat() const { return chat_.get(); }
  const std::optional<QString>& loadError() const { return loadError_; }

  // Navigation state.
  AppDestination selected() const { return AppDestination(index_); }
  ShellLayout layout() const { return layout_; }
  // The navigator of a destination, or null before it is built (Ask until first chosen).
  AppNavigator* navigator(AppDestination destination) const;
  int depth(AppDestination destination) const;
  int homeRefresh() const { return homeRefresh_; }
  int addedVideos() const { return addedVideos_; }
  const std::shared_ptr<PageContextSource>& pageContext() const { return pageContext_; }
  AppSidebar* sidebar() const { return sidebar_; }
  AppBottomBar* bottomBar() const { return bottomBar_; }
  TvNavigation* topBar() const { return topBar_; }

  // The single way to change destination.
  void select(AppDestination destination);
  // The system's back action; false when the shell lets the system leave it.
  bool handleBack();
  // An application lifecycle change (only the return to the foreground does anything). The
  // window system's activation reaches it only as a real resume (see ResumeDetector).
  void lifecycleChanged(AppLifecycleState state);
  // Opens the add-videos page over the whole shell.
  void addVideo();
  // Builds the services again (the error screen's Retry).
  void load();

  // ---- playback
  // Plays a selection in a separate window, else in the embedded page; the stream is released
  // on every path that does not play it. Completes once the request is handed over or refused.
  QCoro::Task<void> play(SourceSelection selection);
  // Stops the embedded player and shows the destinations again.
  QCoro::Task<void> exitPlayer();
  // Plays the version `resourceId` of the library item `mediaId`.
  QCoro::Task<void> playHistory(QString mediaId, QString resourceId);
  // Opens a reference through the launcher and plays it; a failure shows the open error.
  QCoro::Task<void> playReference(ResourceRef ref, QString name);
  // Shows `text` as an error toast.
  void message(const QString& text);
  bool playing() const { return playing_; }
  bool busy() const { return busy_; }
  player::PlayerPage* playerPage() const { return playerPage_; }
  ShellPlayerWindows* playerWindowsIfMade() const { return playerWindows_.get(); }
  bool exiting() const { return exiting_; }

  // ---- assistant
  // Where the user is for the assistant: {"pageContext", "page", "playback"}, read afresh.
  OrderedJson aiContext() const;
  // Pushes the full-screen chat page ("ai-chat") on the root navigator.
  void openAssistant();
  // Opens the assistant with the player as its page context.
  void openPlayerAssistant();
  // Pops the root navigator down to the first full page that is not the chat page.
  void closeAssistant();
  // Opens the model group's plugin page in settings; nothing during a turn.
  void modelSettings();
  // Opens and plays media a chat card offers ("ref", "media_id" or "resource_id"); throws
  // "Resource unavailable" when it cannot be resolved. Dismissing the version choice does
  // nothing.
  QCoro::Task<void> openChatMedia(OrderedJson row);

 Q_SIGNALS:
  void loaded();
  void loadFailed();
  // After either of them.
  void loadEnded();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct DepthObserver;

  QCoro::Task<void> runLoad();
  void buildServices(std::unique_ptr<LibraryService> library);
  SourceManager& sources();
  ShellContext context() const;
  void showLoading();
  void showError();
  // The bars and the destinations, Home built, behind the loading screen; then shown.
  void buildLayouts();
  void revealLayouts();
  void buildDestination(int index);
  // Destination `index`'s navigator with its root page, not yet in the stack.
  AppNavigator* makeNavigator(int index);
  void placeNavigator(int index, AppNavigator* navigator);
  // Builds destination `index` now when it was left for after the first frame (taking the
  // steps made of it so far).
  void buildLaterDestination(int index);
  void scheduleLaterDestination();
  void stepLaterDestination();
  void dropLaterNavigator();
  QCoro::Task<void> buildLaterDestinationsAfterFirstFrame();
  QWidget* rootPage(int index);
  QWidget* homeContent();
  // Makes Home's content with the services, so that its first reads run while the layouts
  // build; the layouts then take it.
  void buildHomeAhead();
  QWidget* settingsRoot(const ShellContext& ctx);
  QWidget* unavailable() const;
  void rebuildHome();
  // Whether the home root shows the update reminder now.
  bool reminderWanted() const;
  void scheduleChrome();
  void updateChrome();
  bool tvBackKey(QKeyEvent* event);
  bool atRoot(int index) const { return depth(AppDestination(index)) <= 1; }
  void disposeServices();
  void buildPlayerPage();
  // The player page once the home screen shows its first shelf (at once when nothing holds it).
  QCoro::Task<void> buildPlayerPageAfterFirstFrame();
  // The "Ask" button over the embedded player, once the page and the assistant are both there.
  void installPlayerAssistant();
  void showPlaying(bool playing);
  ShellPlayerWindows* playerWindows();
  // `play`, with or without trying a separate window first.
  QCoro::Task<void> playWhere(SourceSelection selection, bool tryWindow);
  // Returns once the library, its services and the layouts are there, or their load failed.
  QCoro::Task<void> untilLoaded();
  // A window that never started: the user is told and the item plays here, once.
  QCoro::Task<void> playAfterFailedWindow(SourceSelection selection);
  PlaybackLauncher& launcher();
  QString selectedScreenName() const;

  AppShellFactories factories_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  ShellSpace space_;
  std::unique_ptr<ShellService> webPlayback_, mediaProcessing_, subtitles_, plugins_, artwork_,
      metadata_, assistant_, chat_;
  std::unique_ptr<media::RoutedPlayerBackend> backend_;
  // The embedded page's backend once the page owns it.
  playback::PlayerBackend* pageBackend_ = nullptr;
  std::unique_ptr<ShellPlayerWindows> playerWindows_;
  bool playerWindowsMade_ = false;
  std::unique_ptr<PlaybackLauncher> launcher_;
  QPointer<player::PlayerPage> playerPage_;
  // The embedded player's controls-visible flag, owned by its page.
  QPointer<player::ControlsVisibility> controlsVisible_;
  bool busy_ = false;
  bool exiting_ = false;
  bool inPictureInPicture_ = false;
  std::optional<QString> loadError_;
  // From load() until its layouts are shown or its failure is.
  bool loading_ = false;

  int index_ = 0;
  int homeRefresh_ = 0;
  int addedVideos_ = 0;
  bool pluginsOpened_ = false;
  // Destinations other than home, built one a turn once the home screen shows its first shelf
  // (or at once when asked for), so that they do not hold up that frame.
  QList<int> laterDestinations_;
  // The first of them is built over three turns, each short: its pages (kept here until the
  // next turn), their place in the stack, their theme.
  int laterIndex_ = -1;
  QPointer<AppNavigator> laterNavigator_;
  bool laterPlaced_ = false;
  bool playing_ = false;
  bool chromePending_ = false;
  ShellLayout layout_ = ShellLayout::SideBar;
  std::shared_ptr<PageContextSource> pageContext_;

  QStackedWidget* screens_ = nullptr;  // loading / error / layouts
  QWidget* loadingScreen_ = nullptr;
  QWidget* errorScreen_ = nullptr;
  AppText* errorText_ = nullptr;
  QWidget* layouts_ = nullptr;
  AppSidebar* sidebar_ = nullptr;
  TvNavigation* topBar_ = nullptr;
  AppBottomBar* bottomBar_ = nullptr;
  QStackedWidget* destinations_ = nullptr;
  QWidget* homeRoot_ = nullptr;
  QPointer<QWidget> homeAhead_;  // owned until the layouts take it
  QPointer<AppUpdateReminder> reminder_;
  class ResumeDetector* resume_ = nullptr;
  AssistantAction* assistantAction_ = nullptr;
  std::array<QPointer<AppNavigator>, kDestinationCount> navigators_{};
  std::array<std::unique_ptr<DepthObserver>, kDestinationCount> depths_;
  std::array<std::unique_ptr<class AnalyticsNavigationObserver>, kDestinationCount> analytics_;
};

}  // namespace cdl
