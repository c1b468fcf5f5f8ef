#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/display/picture_in_picture_controller.h"
#include "capabilities/sources/source_manager.h"
#include "features/player/controller/player_controller.h"
#include "features/player/model/player_actions.h"
#include "features/player/page/player_context_menu.h"
#include "features/player/page/player_page_model.h"
#include "features/player/page/player_panels.h"
#include "features/player/widgets/controls_auto_hide.h"
#include "ui/files/local_file_pickers.h"
#include "ui/theme/app_theme.h"

class QDialog;
class QLabel;
class QLineEdit;
class QVariantAnimation;

namespace cdl::platform {
class BinaryMessenger;
}
namespace cdl {
class AppThemeController;
class MediaProcessingService;
class SeasonSkipService;
class TvAction;
}  // namespace cdl

namespace cdl::player {

class WindowAwayWatch;

class PlayerStatusLayers;
struct StatusChip;
class PlayerVideoSurface;
class PlayerTopBar;
class PlayerBottomBar;
class WindowFullscreen;
class PlayerSkipPrompt;
class PlayerAssistant;
class PlayerTvLayer;

// The view that plays one media item at a time, embedded in the main window or as the whole
// content of a player window. It owns the backend it drives (also one handed in), the player
// controller and everything the controller made; bars, layers and panels are child widgets over
// the engine's video view, always in the dark theme.
class PlayerPage : public QWidget, public ThemeProvider {
  Q_OBJECT
 public:
  struct Options {
    // The engine; none: the page makes the application's routed backend.
    std::unique_ptr<media::RoutedPlayerBackend> backend;
    // None: the page makes its own source manager (by makeSources when set) and disposes it at
    // the end.
    SourceManager* sources = nullptr;
    std::function<std::unique_ptr<SourceManager>()> makeSources;
    LibraryService* library = nullptr;
    bool active = true;
    // The main window's page has a back button; a player window's has none.
    bool showBackButton = true;
    // Called when the user leaves the player; stopPlayback when unset.
    std::function<void()> onExit;
    std::function<void()> onShow;
    // The runner's channels (window, picture-in-picture); the current engine's when unset.
    platform::BinaryMessenger* toHost = nullptr;
    platform::BinaryMessenger* fromHost = nullptr;
    // Dialog seams; the platform's file dialogs when unset.
    std::function<QCoro::Task<std::optional<cdl::LocalMedia>>(QWidget*)> pickMedia;
    std::function<QCoro::Task<std::optional<QUrl>>(QWidget*)> pickSubtitleFile;
    // Adjusts the controller's options before it is made (clocks and sinks in tests).
    std::function<void(PlayerController::Options&)> tuneController;
    PlayerPrefs prefs;
    // The shell's controls-visible flag; none: the page keeps its own.
    ControlsVisibility* controlsVisibility = nullptr;
    // The auto-hide's timers; Qt's when unset.
    PlayerTimerFactory timers;
    // The process's media processing, whose skip segments the prompt offers.
    MediaProcessingService* mediaProcessing = nullptr;
    // Without media processing (a player window): the store the prompt offers from instead;
    // none: the prompt never shows.
    SeasonSkipService* skipStore = nullptr;
  };

  explicit PlayerPage(Options options, QWidget* parent = nullptr);
  ~PlayerPage() override;

  const AppTheme& providedTheme() const override { return theme_; }

  // ---- host operations
  // Refused while an open or a stop runs: the selection's stream is then released at once.
  QCoro::Task<void> playSelection(SourceSelection selection);
  // Sets up the engine before the first selection comes (a window started ahead of time).
  QCoro::Task<void> prepareVideo();
  QCoro::Task<void> openFile();
  // True when the media was stopped; false when a stop already runs, the page went away or the
  // stop failed (the user then sees a toast and may try again).
  QCoro::Task<bool> stopPlayback();
  void setActive(bool active);
  // The assistant's snapshot of this page and its commands (PlayerAssistant).
  QVariantMap assistantSnapshot() const;
  QCoro::Task<QVariantMap> assistantControl(QString command, QVariantMap arguments);
  bool showBackButton() const { return options_.showBackButton; }

  // ---- state the layouts draw
  PlayerController& controller() { return *player_; }
  media::RoutedPlayerBackend& backend() { return *backend_; }
  PictureInPictureController& pictureInPicture() { return *pip_; }
  bool enabled() const;
  // The application or the page's window is hidden, paused or detached.
  bool appAway() const { return appAway_; }
  bool seekable() const;
  bool controlsVisible() const;
  std::optional<PlayerPanel> panel() const { return panel_; }
  SettingsTab settingsTab() const { return settingsTab_; }
  const VideoFrameSettings& frame() const { return frame_; }
  int rotation() const { return rotation_; }
  bool fullscreen() const { return fullscreen_; }
  bool fullscreenSupported() const;
  bool statsOverlay() const { return statsOverlay_; }
  bool showRemaining() const { return showRemaining_; }
  bool pipBusy() const { return pipBusy_; }
  int openDialogs() const { return openDialogs_; }
  bool hideTimerActive() const;
  std::optional<double> scrubPosition() const { return scrubPosition_; }
  QString title() const;
  std::optional<QString> secondaryTitle() const;
  const std::optional<PageFlash>& flash() const { return flash_; }
  playback::SnapshotPtr snapshot() const;
  QList<StatusChip> statusChipList();
  PlayerStatusLayers* statusLayers() const { return statusLayers_; }
  double subtitleScale() const { return subtitleScale_; }
  bool advancedTools() const { return advancedTools_; }

  // ---- panels and the context menu (features add their own panels and entries here)
  PlayerPanelHost& panels() { return panels_; }
  PlayerContextMenu& contextMenu() { return contextMenu_; }
  // Rebuilds the open panel's view from the state now.
  void refreshPanels(bool snapshotOnly = false);
  PlayerSkipPrompt* skipPrompt() const { return skipPrompt_; }

  // ---- page operations (other views of the page call them)
  void scheduleHide();
  void showControls();
  void toggleControls();
  void openPanel(PlayerPanel panel);
  void closePanel();
  void panelOpened();
  void panelClosed();
  void updateStatsPolling();
  QCoro::Task<bool> adjust(QCoro::Task<void> operation);
  QCoro::Task<void> setFullscreen(bool value);
  QCoro::Task<void> exitPlayback();
  QCoro::Task<void> togglePictureInPicture();
  void setPointerDown(bool down);
  void setBarHovered(bool hovered);
  void setScrubPosition(std::optional<double> ms);
  void setSettingsTab(SettingsTab tab);
  void setRotation(int quarterTurns);
  void setAdvancedTools(bool shown);
  void resetFrame();

  // ---- commands
  void togglePlayback();
  QCoro::Task<void> command(QCoro::Task<void> operation);
  QCoro::Task<void> stopToStart();
  void jump(playback::Micros delta);
  void skip(int seconds) { jump(std::chrono::seconds(seconds)); }
  void seekTo(playback::Micros position);
  QCoro::Task<void> seekAbsolute(playback::Micros position);
  QCoro::Task<void> askJumpToTime();
  QCoro::Task<void> setSpeed(double speed);
  QCoro::Task<void> setVolume(int volume);
  QCoro::Task<void> toggleMute();
  void setSleep(std::optional<int> minutes);
  void advanceAb();
  void cycleRepeat();
  void setFrame(VideoFrameSettings frame);
  void openFrame();
  void openSync();
  void toggleStatsOverlay();
  QCoro::Task<void> takeSnapshot();
  void startBoost();
  void endBoost();
  void showPosition();
  void toggleShowRemaining();
  void flashMessage(char32_t icon, QString text, std::optional<QString> detail = std::nullopt);

  // ---- audio and subtitle commands
  QCoro::Task<void> loadTracks();
  QString audioName(const playback::PlayerAudioTrack& track) const;
  QString subtitleName(const SubtitleOption& option) const;
  std::optional<QString> subtitleDetail(const SubtitleOption& option) const;
  QString recognizedDetail(const RecognizedSubtitle& subtitle) const;
  QCoro::Task<void> chooseSubtitle(SubtitleOption option);
  QCoro::Task<void> subtitleOff();
  QCoro::Task<void> applySubtitle(SubtitleSelection selection);
  QCoro::Task<void> toggleSubtitles();
  QCoro::Task<void> cycleSubtitle(int step);
  QCoro::Task<void> cycleAudioTrack();
  QCoro::Task<void> selectAudio(int id);
  QCoro::Task<void> addSubtitleFile();
  QCoro::Task<void> setSubtitleDelay(playback::Micros delay);
  QCoro::Task<void> setAudioDelay(playback::Micros delay);
  void setSubtitleScale(double scale);
  // The subtitle file dialog (the options' seam when set); throws when the dialog failed.
  QCoro::Task<std::optional<QUrl>> pickSubtitleFileDialog();

  // ---- keys
  QCoro::Task<void> perform(PlayerAction action);
  // Handled (true) or ignored.
  bool handlePlayerKey(QKeyEvent* event);

  // ---- television layout (the experience flag, read once when the page is made)
  bool television() const { return television_; }
  bool isActive() const { return options_.active; }
  bool hasLibraryTitle() const { return libraryTitle_ && !libraryTitle_->isEmpty(); }
  // The preview while one is set, else the tools' position.
  double tvShownPositionMs() const;
  // The control of that name ("back", "seek", "play", ...); none outside television.
  TvAction* tvControl(const QString& name) const;
  PlayerTvLayer* tvLayer() const { return tvLayer_; }
  void tvOpenPanel(PlayerPanel panel, const QString& controlName);
  void tvConfirmSeek();
  // Back on television: drops a preview, closes a panel, hides the controls or leaves.
  void tvBack();

  // ---- desktop layout figures (views found by object name carry the same)
  static constexpr int kDockWidth = 900;
  static constexpr int kSideWidth = 360;
  static constexpr int kWideTransport = 720;
  bool sideDocked() const;
  // Where the open panel's popover sits in page coordinates; null rect without one.
  QRect popoverGeometry() const;
  int popoverContentWidth() const;
  void handleWheel(QPoint angleDelta, Qt::KeyboardModifiers modifiers);
  void handleVideoClick();
  // A host's control over the top right of the video outside television (the shell's "Ask"):
  // 12 px below the top, its right edge at the page inset, above the bars and under the panels;
  // the top bar keeps its own buttons clear of it. The page owns it; it shows and hides itself.
  void setOverlayControl(QWidget* control);
  QWidget* overlayControl() const { return overlay_; }

 signals:
  // Any change the views draw from.
  void pageChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class PlayerVideoSurface;
  void mount();
  void dispose();
  void rebuild();
  void relayout();
  void placeSkipPrompt(QRect area, int bottomRoom);
  bool handleTvKey(QKeyEvent* event);
  void tvFocusLater(QString controlName);
  void setControlsVisible(bool visible);
  void resetMediaState();
  void ensureClock();
  void loadInfo();
  void toast(const QString& message, bool error);
  void applicationStateChanged(Qt::ApplicationState state);
  void pipChanged();
  void flashFor(playback::Micros target, playback::Micros delta);
  void settleOpen(QFuture<void> open);
  // Toasts a finished alignment, then redraws (player_page_alignment.cpp).
  void alignmentChanged();
  QCoro::Task<void> awaitPendingOpen();
  QCoro::Task<void> leavePictureInPicture(const char* logPrefix);
  QCoro::Task<void> playSelectionSteps(SourceSelection selection);
  QCoro::Task<void> openFileSteps();
  QCoro::Task<bool> stopSteps();
  QCoro::Task<bool> jumpDialog(QString initial);
  // Follows the appearance preferences: subtitle language and size (and every later change).
  void applyAppearance();
  // Sends a subtitle size to the engine through the adjustment wrapper, without waiting.
  void applySubtitleScale(double scale);
  void updateCursor();
  void refreshLayers();
  // Hands the picture's aspect and rotation to the engine when they changed.
  void syncEnginePicture();
  // Lifts the engine's subtitles above whatever covers the bottom of its view from `coverTop`
  // (page coordinates) down.
  void syncSubtitleLift(int coverTop);
  bool pageIsTopmost() const;
  bool focusInTextField() const;

  Options options_;
  AppTheme theme_;
  std::unique_ptr<media::RoutedPlayerBackend> backend_;
  SourceManager* sources_ = nullptr;
  std::unique_ptr<SourceManager> ownSources_;
  std::unique_ptr<WindowFullscreen> window_;
  std::unique_ptr<PictureInPictureController> pip_;
  std::unique_ptr<PlayerController> player_;
  std::unique_ptr<PlayerAssistant> assistant_;
  bool mounted_ = false;

  std::unique_ptr<ControlsAutoHide> autoHide_;
  std::optional<PlayerPanel> panel_;
  SettingsTab settingsTab_ = SettingsTab::picture;
  VideoFrameSettings frame_;
  int rotation_ = 0;
  bool fullscreen_ = false;
  bool statsOverlay_ = false;
  bool showRemaining_ = false;
  std::optional<QString> libraryTitle_;
  std::optional<double> scrubPosition_;
  double subtitleScale_ = 1.0;
  QPointer<AppThemeController> appearance_;
  // What the engine was last told of the picture (its own defaults at start).
  std::optional<double> sentAspect_;
  int sentRotation_ = 0;
  int sentLift_ = 0;
  bool advancedTools_ = false;
  PlayerPanelHost panels_;
  PlayerContextMenu contextMenu_;
  bool aligning_ = false;
  bool appAway_ = false;
  WindowAwayWatch* awayWatch_ = nullptr;
  bool pipBusy_ = false;
  int openDialogs_ = 0;
  bool pointerDown_ = false;
  bool barHovered_ = false;
  QTimer clockTimer_;
  QTimer flashTimer_;
  std::optional<PageFlash> flash_;
  std::optional<QFuture<void>> pendingOpen_;

  // Views.
  PlayerVideoSurface* video_ = nullptr;
  QWidget* engineView_ = nullptr;
  PlayerStatusLayers* statusLayers_ = nullptr;
  PlayerSkipPrompt* skipPrompt_ = nullptr;
  bool television_ = false;
  PlayerTvLayer* tvLayer_ = nullptr;
  QString tvLastFocus_;
  PlayerTopBar* topBar_ = nullptr;
  PlayerBottomBar* bottomBar_ = nullptr;
  QWidget* barrier_ = nullptr;
  QPointer<QWidget> overlay_;
  QWidget* popover_ = nullptr;
  QWidget* sidePanel_ = nullptr;
  QVariantAnimation* dockAnimation_ = nullptr;
  int dockWidth_ = 0;
  QPointer<QDialog> jumpDialog_;
};

}  // namespace cdl::player
