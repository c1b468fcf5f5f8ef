/*
 * Builds the player screen and joins the playback engine, the player controller and the widgets
 * drawn over the video. Engine and controller signals come in, and rebuild() pushes the current
 * state back out to the bars, layers and panels. mount() wires this up once from the constructor,
 * and dispose() takes it down in a fixed order, handing the controller and backend to a task that
 * may outlive the page. Because of that, callbacks and coroutines hold a QPointer to the page and
 * test it, often with mounted_, before touching it. Panels, hovering, scrubbing and dialogs feed
 * one set of conditions that decides when the controls may hide.
 */
#include "features/player/page/player_page.h"
#include "features/player/page/window_away_watch.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPromise>
#include <QResizeEvent>
#include <QVariantAnimation>
#include <cmath>

#include "capabilities/media_processing/season_skip_service.h"
#include "capabilities/playback/song_smart_playlist.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "core/util/stack_trace.h"
#include "data/diagnostics/diagnostics.h"
#include "features/player/adapters/player_assistant.h"
#include "features/player/adapters/player_engines.h"
#include "features/player/controller/window_fullscreen.h"
#include "features/player/page/player_page_alignment.h"
#include "features/player/page/player_page_errors.h"
#include "features/player/page/player_page_views.h"
#include "features/player/page/player_tv_layer.h"
#include "features/player/widgets/player_chrome.h"
#include "features/player/widgets/player_skip_prompt.h"
#include "features/settings/app_theme_controller.h"
#include "l10n/app_localizations.h"
#include "l10n/player_page_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"

namespace cdl::player {

using playback::PlaybackStatus;

// A value outside the listed cases gives a null QString, so a new enumerator needs its own case
// here to get a name.
QString playerPanelName(PlayerPanel panel) {
  switch (panel) {
    case PlayerPanel::tracks:
      return QStringLiteral("tracks");
    case PlayerPanel::audio:
      return QStringLiteral("audio");
    case PlayerPanel::subtitles:
      return QStringLiteral("subtitles");
    case PlayerPanel::sync:
      return QStringLiteral("sync");
    case PlayerPanel::speed:
      return QStringLiteral("speed");
    case PlayerPanel::sleep:
      return QStringLiteral("sleep");
    case PlayerPanel::help:
      return QStringLiteral("help");
    case PlayerPanel::info:
      return QStringLiteral("info");
    case PlayerPanel::settings:
      return QStringLiteral("settings");
    case PlayerPanel::alignment:
      return QStringLiteral("alignment");
  }
  return {};
}

namespace {

// The controller's adjustments go through the page's wrapper while the page lives.
QCoro::Task<bool> pageAdjust(QPointer<PlayerPage> page, QCoro::Task<void> operation) {
  // With a live page a failure is logged, shown as a toast and turned into false by adjust().
  // Without one the operation is still awaited, but its exception goes on to the caller.
  if (page) {
    QCoro::Task<bool> adjusting = page->adjust(std::move(operation));
    co_return co_await std::move(adjusting);
  }
  co_await std::move(operation);
  co_return true;
}

// The skip prompt seeks through the tools, which remember a seek the engine has not reached.
QCoro::Task<void> skipPromptSeek(QPointer<PlayerPage> page, playback::Micros target) {
  if (!page) co_return;
  QCoro::Task<void> seeking = page->controller().tools().seekAbsolute(target);
  co_await std::move(seeking);
}

// A coroutine of its own, so that the stop callback given to the assistant can return a ready task
// with false once the page is gone.
QCoro::Task<bool> pageStopGone() { co_return false; }

}  // namespace

// Sets up what does not depend on playback, then calls mount() last, because mounting draws the
// page and needs the theme, palette and timers in place.
PlayerPage::PlayerPage(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), theme_(AppTheme::dark()) {
  setObjectName(QStringLiteral("player-page"));
  setAccessibleName(playerPageText(this, PlayerPageText::PlayerRegion));
  followLanguage(this,
                 [this] { setAccessibleName(playerPageText(this, PlayerPageText::PlayerRegion)); });
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_StyledBackground, true);
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Qt::black);
  dark.setColor(QPalette::WindowText, theme_.colors.foreground);
  setPalette(dark);
  flashTimer_.setSingleShot(true);
  flashTimer_.setInterval(900);
  clockTimer_.setInterval(1000);
  // The message is dropped before the rebuild, so refreshLayers() finds no flash and the layer
  // goes away. One flash lasts 900 ms unless the timer is restarted.
  connect(&flashTimer_, &QTimer::timeout, this, [this] {
    flash_.reset();
    rebuild();
  });
  connect(&clockTimer_, &QTimer::timeout, this, [this] {
    if (mounted_) rebuild();
  });
  mount();
}

// An earlier explicit dispose() does no harm here, since a second call returns at once when
// mounted_ is false.
PlayerPage::~PlayerPage() { dispose(); }

// The order matters: backend and sources come before the controller that borrows them, the
// controller before the signals and widgets that read it, and the first rebuild() comes after the
// widgets exist. It moves the backend out of options_, so it is meant to run once per page.
void PlayerPage::mount() {
  backend_ = options_.backend ? std::move(options_.backend) : createPlayerBackend();
  // A source manager passed in is borrowed and stays with its owner. One made here lives in
  // ownSources_, and dispose() closes that one alone.
  if (options_.sources) {
    sources_ = options_.sources;
  } else {
    ownSources_ = options_.makeSources ? options_.makeSources() : std::make_unique<SourceManager>();
    sources_ = ownSources_.get();
  }
  window_ = std::make_unique<WindowFullscreen>(options_.toHost, options_.fromHost);
  pip_ = std::make_unique<PictureInPictureController>(options_.toHost, options_.fromHost);
  // Set ahead of the steps below because applyAppearance(), rebuild() and the hide conditions
  // treat an unmounted page as gone.
  mounted_ = true;
  installPlayerPanels(panels_);
  television_ = AppExperience::isTelevision(this);
  installAlignmentPanel(*this);
  // The callbacks below capture this pointer instead of a bare this: the controller is kept alive
  // after the page until its stream is released, and may still call them.
  QPointer<PlayerPage> self(this);
  autoHide_ = std::make_unique<ControlsAutoHide>(
      [self] {
        ControlsHideConditions conditions;
        // Only the mounted flag is filled in here. The remaining conditions keep their defaults,
        // as there is no player left to read them from.
        if (!self || !self->mounted_ || !self->player_) {
          conditions.mounted = false;
          return conditions;
        }
        const auto& st = self->player_->state();
        conditions.busy = st.busy;
        conditions.boosting = self->player_->tools().state().boosting;
        conditions.scrubbing = self->scrubPosition_.has_value();
        conditions.pointerDown = self->pointerDown_;
        conditions.barHovered = self->barHovered_;
        // A count, not a flag, so that closing one of two open dialogs still leaves the controls
        // held by the other.
        conditions.openDialogs = self->openDialogs_;
        conditions.panelOpen = self->panel_.has_value();
        conditions.error = st.error.has_value();
        conditions.playing = self->snapshot()->status == PlaybackStatus::playing;
        return conditions;
      },
      options_.controlsVisibility, options_.timers);
  connect(autoHide_->visibility(), &ControlsVisibility::changed, this, [this] { rebuild(); });

  PlayerController::Options controller;
  // Controller operations run through adjust(), so a failure becomes a toast and a false result
  // instead of an exception in the controller.
  controller.adjust = [self](QCoro::Task<void> operation) {
    return pageAdjust(self, std::move(operation));
  };
  controller.backend = backend_.get();
  controller.controlsEnabled = [self] { return self && self->enabled(); };
  controller.library = options_.library;
  controller.sources = sources_;
  controller.onBoostEnded = [self] {
    if (self) self->scheduleHide();
  };
  controller.onCommandFailed = [self] {
    if (self) self->rebuild();
  };
  controller.onHistoryFailed = [self] {
    if (self) self->toast(AppLocalizations::of(self).playerHistoryFailed(), true);
  };
  controller.onSleepPaused = [self] {
    if (self) self->toast(AppLocalizations::of(self).playerSleepPaused(), false);
  };
  // A change of playback status brings the controls back and then starts the hide countdown
  // afresh, so the user sees the new state for a while.
  controller.onStatusChanged = [self] {
    if (!self || !self->mounted_) return;
    self->setControlsVisible(true);
    self->scheduleHide();
  };
  controller.onTitle = [self](const QString& title) {
    if (!self || !self->mounted_) return;
    self->libraryTitle_ = title;
    self->rebuild();
  };
  controller.openSmartPlaylist = [](QUrl file, LibraryService* library, SourceManager* sources) {
    return openSongSmartPlaylist(file, library, sources);
  };
  // Runs after the callbacks are filled in and before they are moved into the controller, so it
  // can replace any of them.
  if (options_.tuneController) options_.tuneController(controller);
  player_ = std::make_unique<PlayerController>(std::move(controller));
  assistant_ =
      std::make_unique<PlayerAssistant>(*player_, *backend_, [self]() -> QCoro::Task<bool> {
        return self ? self->stopPlayback() : QCoro::Task<bool>(pageStopGone());
      });

  // These parts report changes separately, and each report leads to a full refresh. Alignment has
  // its own handler instead.
  connect(player_.get(), &PlayerController::changed, this, &PlayerPage::rebuild);
  connect(&player_->tools(), &PlaybackToolsController::changed, this, &PlayerPage::rebuild);
  connect(&player_->audio(), &AudioTrackController::changed, this, &PlayerPage::rebuild);
  connect(&player_->subtitles(), &SubtitleController::changed, this, &PlayerPage::rebuild);
  connect(&player_->alignment(), &SubtitleAlignmentController::changed, this,
          &PlayerPage::alignmentChanged);
  connect(&player_->info(), &MediaInfoController::changed, this, &PlayerPage::rebuild);
  connect(pip_.get(), &PictureInPictureController::changed, this, &PlayerPage::pipChanged);
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          &PlayerPage::applicationStateChanged);
  // Where the system reports no hidden state, a minimised or covered window is one.
  awayWatch_ = new WindowAwayWatch(this, [this](bool away) {
    // When the window comes back, the application's real state is passed on instead of a fixed
    // "active", because the application may still be inactive or hidden.
    applicationStateChanged(away ? Qt::ApplicationHidden : qApp->applicationState());
  });

  // The views: the engine's view is made before anything opens, since an engine may need its
  // view attached to accept an open.
  video_ = new PlayerVideoSurface(this);
  // video_ is the parent until dispose() detaches the view and deletes it ahead of the backend.
  engineView_ = backend_->buildVideo(video_);
  video_->setEngineView(engineView_);
  statusLayers_ = new PlayerStatusLayers(this);
  // The layers lie over the video, so without this they would take the clicks and pointer moves
  // meant for the page.
  statusLayers_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Skip data comes from the season service when media processing is present, otherwise from the
  // store in the options. Seeks go through the page pointer, so a late one does nothing.
  skipPrompt_ = new PlayerSkipPrompt(
      backend_.get(),
      options_.mediaProcessing ? SeasonSkipService::of(*options_.mediaProcessing)
                               : options_.skipStore,
      [self](playback::Micros target) { return skipPromptSeek(self, target); }, this);
  connect(skipPrompt_, &PlayerSkipPrompt::offerChanged, this, [this] { relayout(); });
  // Qt puts a new child above its older siblings, so this order starts with the barrier over both
  // bars and the popover and side panel over the barrier. Reordering these lines changes what
  // covers what.
  topBar_ = new PlayerTopBar(this);
  bottomBar_ = new PlayerBottomBar(this);
  barrier_ = new PlayerPanelBarrier(this);
  popover_ = new PlayerPopoverHost(this);
  sidePanel_ = new PlayerSidePanel(this);
  // Stays null away from television, which is why the refresh code tests tvLayer_ first.
  if (television_) tvLayer_ = new PlayerTvLayer(this);
  dockAnimation_ = new QVariantAnimation(this);
  dockAnimation_->setDuration(200);
  dockAnimation_->setEasingCurve(QEasingCurve::OutCubic);
  // Each animation step stores a whole-pixel width and lays the page out again, so the video and
  // the docked panel move together over the 200 ms.
  connect(dockAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    dockWidth_ = value.toInt();
    relayout();
  });
  // Engine changes take a shorter path than rebuild(): the top bar, the layout and pageChanged are
  // left out. Something new that must follow the engine directly has to be added here as well.
  connect(backend_.get(), &playback::PlayerBackend::changed, this, [this] {
    if (tvLayer_) tvLayer_->refresh();
    bottomBar_->refresh();
    refreshLayers();
    updateCursor();
    refreshPanels(true);
  });

  // Full screen: asked once, then followed.
  detach(
      [](QPointer<PlayerPage> page) -> QCoro::Task<void> {
        // The page arrives as a parameter, not a capture: the coroutine frame keeps its
        // parameters, while a capture would die with the temporary lambda at the first suspension.
        if (!page) co_return;
        QCoro::Task<bool> asking = page->window_->isFullscreen();
        const bool now = co_await std::move(asking);
        // The page may have been closed while the query was running, so it is tested again after
        // the await.
        if (!page || !page->mounted_) co_return;
        page->fullscreen_ = now;
        page->rebuild();
      }(self),
      QStringLiteral("Full-screen query"));
  window_->listen([self](bool value) {
    if (!self || !self->mounted_) return;
    self->fullscreen_ = value;
    self->rebuild();
  });
  detach(pip_->initialize(), QStringLiteral("Picture in picture"));
  recordDiagnosticBreadcrumb(QStringLiteral("player_view"), QStringLiteral("mounted"),
                             {{QStringLiteral("active"), options_.active}});
  applyAppearance();
  rebuild();
}

// Stops the parts in order and then gives the controller, own sources and backend to a detached
// task. Afterwards player_ and backend_ are null, which is why getters such as snapshot() and
// enabled() test them.
void PlayerPage::dispose() {
  if (!mounted_) return;
  recordDiagnosticBreadcrumb(QStringLiteral("player_view"), QStringLiteral("disposing"), {});
  // Cleared before the teardown, so a callback fired by one of the steps below finds the page
  // unmounted and returns.
  mounted_ = false;
  // Signals are cut before the object is disposed, so that a change reported during its shutdown
  // does not reach the page. The same goes for the controller and the backend below.
  disconnect(pip_.get(), nullptr, this, nullptr);
  pip_->dispose();
  window_->stopListening();
  disconnect(player_.get(), nullptr, this, nullptr);
  player_->dispose();
  autoHide_->cancel();
  flashTimer_.stop();
  clockTimer_.stop();
  disconnect(qApp, nullptr, this, nullptr);
  disconnect(backend_.get(), nullptr, this, nullptr);
  backend_->dispose();
  recordDiagnosticBreadcrumb(QStringLiteral("player_view"),
                             QStringLiteral("backend_dispose_called"), {});
  // The stream and an own source manager go after the page; the controller stays until then.
  auto release = [](std::unique_ptr<PlayerController> controller,
                    std::unique_ptr<SourceManager> sources,
                    std::unique_ptr<media::RoutedPlayerBackend> backend) -> QCoro::Task<void> {
    // The three owners are parameters of this coroutine, so its frame keeps them alive across the
    // awaits even after the page has been destroyed.
    QCoro::Task<void> releasing = controller->releaseStream();
    try {
      // A failed release is logged and swallowed, so the sources are still closed and the objects
      // still freed.
      co_await std::move(releasing);
    } catch (const std::exception&) {
      CDL_WARN("player") << "Releasing the stream failed:" << currentExceptionText();
    }
    if (sources) {
      QCoro::Task<void> closing = sources->dispose();
      co_await std::move(closing);
    }
    // The controller was given a raw pointer to the backend, so it has to go first.
    controller.reset();
    backend.reset();
  };
  // Deleted directly, not later through the event loop, so the view is gone before the release
  // task can free its backend. A missing view passes through, since deleting null does nothing.
  if (engineView_) engineView_->setParent(nullptr);
  delete engineView_;
  engineView_ = nullptr;
  detach(release(std::move(player_), std::move(ownSources_), std::move(backend_)),
         QStringLiteral("Releasing the player"));
}

// Falls back to the initial snapshot when there is no backend or it has none yet, so callers read
// the result without a null test.
playback::SnapshotPtr PlayerPage::snapshot() const {
  auto current = backend_ ? backend_->snapshot() : nullptr;
  return current ? current : playback::initialSnapshot();
}

bool PlayerPage::enabled() const { return player_ && player_->canControlMedia(); }

// A duration of zero counts as not seekable even when the engine reports canSeek, because there is
// no range to place a position in.
bool PlayerPage::seekable() const {
  const auto current = snapshot();
  return enabled() && current->canSeek && current->duration.count() > 0;
}

bool PlayerPage::fullscreenSupported() const { return window_ && window_->isSupported(); }

// The first match wins: a non-empty title from the library, then the name of the opened media,
// then a fixed text. An empty library title counts as none.
QString PlayerPage::title() const {
  if (libraryTitle_ && !libraryTitle_->isEmpty()) return *libraryTitle_;
  if (player_ && player_->state().name) return *player_->state().name;
  return QStringLiteral("Cinderlux");
}

// Brings the whole page in line with the current state. The guard is needed because late signals
// and callbacks can still call it after dispose(), when player_ is null. Layout comes after the
// refreshes, so it works on widgets that already show the new state.
void PlayerPage::rebuild() {
  if (!mounted_) return;
  emit pageChanged();
  if (tvLayer_) tvLayer_->refresh();
  topBar_->refresh();
  bottomBar_->refresh();
  refreshLayers();
  refreshPanels();
  relayout();
  updateCursor();
}

void PlayerPage::refreshLayers() {
  if (!statusLayers_) return;
  const auto current = snapshot();
  const auto& state = player_->state();
  const auto& tools = player_->tools().state();
  // Built from scratch on each call, so a text not set below, such as the boost or the flash,
  // disappears without being cleared.
  StatusLayerState layers;
  layers.noMedia = !state.name.has_value();
  // Covers both kinds of waiting: the controller being busy and the engine still opening.
  layers.loading = state.busy || current->status == PlaybackStatus::opening;
  layers.errorText = playbackErrorText(state.error, current->status == PlaybackStatus::error, this);
  if (tools.boosting) layers.boostText = boostText(tools.speed, this);
  if (flash_) {
    layers.flash = FlashMessage{static_cast<PlayerGlyph>(flash_->icon), flash_->text,
                                flash_->detail.value_or(QString())};
  }
  statusLayers_->setState(layers);
  // Tied to the media of the current history session, so the prompt follows a change of media at
  // the next refresh.
  skipPrompt_->setResource(player_->history().session().ref);
  skipPrompt_->setAllowed(enabled());
  video_->layer()->setVideoSize(current->videoSize);
  video_->layer()->setFrame(frame_);
  video_->layer()->setRotation(rotation_);
  syncEnginePicture();
}

void PlayerPage::syncEnginePicture() {
  // The layer only sizes the view's box; the engine itself must draw the picture at the chosen
  // aspect and turn, or it fits its own 16:9 unturned picture into that box.
  const std::optional<double> aspect = videoAspectRatio(frame_.aspectIndex);
  // Refreshes run often, so the engine is told only when the value differs from the last one sent.
  // It is noted before the call, so a failed command is not repeated on the next refresh.
  if (aspect != sentAspect_) {
    sentAspect_ = aspect;
    detach(backend_->setVideoAspect(aspect), QStringLiteral("Video aspect"));
  }
  if (rotation_ != sentRotation_) {
    sentRotation_ = rotation_;
    detach(backend_->setVideoRotation(rotation_), QStringLiteral("Video rotation"));
  }
}

// Tells the engine how far to raise the subtitles so that they clear whatever starts at coverTop.
// With the area and view both ending at 720 and a cover at 640, the lift is 80. If the view ends
// at 600, above that cover, the lift is 0.
void PlayerPage::syncSubtitleLift(int coverTop) {
  const QRect area = video_->geometry();
  const QRectF view =
      videoViewGeometry(QSizeF(area.size()), snapshot()->videoSize, frame_, rotation_);
  // The view may overflow the area, which clips it: the subtitles stay inside what shows.
  const double viewBottom = area.y() + view.bottom();
  // QRect::bottom() is the last row inside the rectangle, one less than y plus height, hence the +
  // 1. Example: an area of 720 rows from 0 has bottom() 719, and a view running down to 800 with
  // no cover above 720 gives a lift of 80.
  const double shownBottom = std::min<double>(viewBottom, std::min(coverTop, area.bottom() + 1));
  const int lift = std::max(0, int(std::ceil(viewBottom - shownBottom)));
  if (lift == sentLift_) return;
  sentLift_ = lift;
  detach(backend_->setSubtitleLift(lift), QStringLiteral("Subtitle lift"));
}

// Collects the state and the actions for the status chips. The actions hold a guarded pointer,
// since a chip may be pressed after the page has gone.
QList<StatusChip> PlayerPage::statusChipList() {
  StatusChipInputs inputs;
  inputs.tools = player_->tools().state();
  inputs.now = QDateTime::currentDateTime();
  inputs.audioDelay = player_->audio().state().delay;
  inputs.subtitleDelay = player_->subtitles().state().delay;
  inputs.frame = frame_;
  const SubtitleAlignmentController& alignment = player_->alignment();
  // A running phase wins over a result: while reading or matching, the chip shows that work even
  // if a result is present. Done needs a result and neither of those phases.
  inputs.alignmentPhase = alignment.phase() == AlignmentPhase::reading ? AlignmentChipPhase::reading
                          : alignment.phase() == AlignmentPhase::matching
                              ? AlignmentChipPhase::matching
                          : alignment.result() ? AlignmentChipPhase::done
                                               : AlignmentChipPhase::idle;
  inputs.alignmentHasResult = alignment.result().has_value();
  inputs.alignmentUsable = alignment.result() && alignment.result()->usable;
  inputs.alignmentAccepted = alignment.accepted();
  QPointer<PlayerPage> self(this);
  StatusChipActions actions;
  actions.openAlignment = [self] {
    if (self) self->openPanel(PlayerPanel::alignment);
  };
  actions.openSpeed = [self] {
    if (self) self->openPanel(PlayerPanel::speed);
  };
  actions.resetSpeed = [self] {
    if (self) detach(self->setSpeed(1.0), QStringLiteral("Speed"));
  };
  actions.openSleep = [self] {
    if (self) self->openPanel(PlayerPanel::sleep);
  };
  actions.cancelSleep = [self] {
    if (self) self->setSleep(std::nullopt);
  };
  actions.advanceAb = [self] {
    if (self) self->advanceAb();
  };
  actions.clearAb = [self] {
    if (self) self->player_->tools().clearAb();
  };
  actions.openSync = [self] {
    if (self) self->openSync();
  };
  actions.resetAudioDelay = [self] {
    if (self) detach(self->setAudioDelay(playback::Micros(0)), QStringLiteral("Audio delay"));
  };
  actions.resetSubtitleDelay = [self] {
    if (self) {
      detach(self->setSubtitleDelay(playback::Micros(0)), QStringLiteral("Subtitle delay"));
    }
  };
  actions.openFrame = [self] {
    if (self) self->openFrame();
  };
  actions.resetFrame = [self] {
    if (self) self->setFrame(VideoFrameSettings{});
  };
  actions.cycleRepeat = [self] {
    if (self) self->cycleRepeat();
  };
  actions.repeatOff = [self] {
    if (self) self->player_->tools().setRepeat(false);
  };
  return statusChips(inputs, actions, this);
}

// Silent after dispose(), so an operation that ends late does not try to show a message on a
// closed page.
void PlayerPage::toast(const QString& message, bool error) {
  if (!mounted_) return;
  showAppToast(this, message, error ? FeedbackKind::Error : FeedbackKind::Info);
}

// Without a live assistant the answer is an idle state with an empty session id, where
// assistantControl() throws instead.
QVariantMap PlayerPage::assistantSnapshot() const {
  if (!assistant_ || !mounted_) {
    return {{QStringLiteral("status"), QStringLiteral("idle")}, {QStringLiteral("session_id"), {}}};
  }
  return assistant_->snapshot();
}

QCoro::Task<QVariantMap> PlayerPage::assistantControl(QString command, QVariantMap arguments) {
  // This is a coroutine, so the exception travels in the returned task and reaches the caller at
  // its await, not at the call.
  if (!assistant_ || !mounted_) throw PlayerAssistantError(QStringLiteral("staleSession"));
  QCoro::Task<QVariantMap> running = assistant_->control(std::move(command), std::move(arguments));
  co_return co_await std::move(running);
}

// Records the new visibility and nothing more; playback, controls and timers are left as they are.
void PlayerPage::setActive(bool active) {
  if (active == options_.active) return;
  options_.active = active;
  recordDiagnosticBreadcrumb(QStringLiteral("player_view"), QStringLiteral("visibility_changed"),
                             {{QStringLiteral("active"), active}});
}

// Runs on mounting, on a change of parent and whenever the appearance controller reports a change.
// It looks the controller up again each time, because a new parent may bring another one.
void PlayerPage::applyAppearance() {
  if (!mounted_ || !player_) return;
  AppThemeController* appearance = appearanceOf(this);
  if (appearance != appearance_) {
    // The former controller is let go first; otherwise its changes would go on triggering this
    // method.
    if (appearance_) disconnect(appearance_, nullptr, this, nullptr);
    appearance_ = appearance;
    if (appearance)
      connect(appearance, &AppThemeController::changed, this, &PlayerPage::applyAppearance);
  }
  const QString language = appearance ? appearance->subtitleLanguage() : QString();
  // Set before the early return below, so the language is "system" both without a controller and
  // when its setting is empty.
  player_->subtitles().preferredLanguage = language.isEmpty() ? QStringLiteral("system") : language;
  // Without an appearance controller the page keeps the size the user picked in the player.
  if (!appearance) return;
  const double scale = appearance->subtitleScale();
  // An unchanged scale stops here, so a change of other appearance settings neither resends the
  // subtitle size nor rebuilds the page.
  if (scale == subtitleScale_) return;
  subtitleScale_ = scale;
  applySubtitleScale(scale);
  rebuild();
}

void PlayerPage::applicationStateChanged(Qt::ApplicationState state) {
  if (!mounted_) return;
  // Focus moving while the window is minimised or covered does not bring it back.
  if (awayWatch_ && awayWatch_->away() && state != Qt::ApplicationSuspended)
    state = Qt::ApplicationHidden;
  // Uses the state as corrected above: a covered window whose application turns active still
  // counts as hidden, while suspended is kept as it is.
  const bool away = state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended;
  // Losing focus is enough to end a boost, but history is checkpointed only when the application
  // is hidden or suspended.
  if (away || state == Qt::ApplicationInactive) endBoost();
  if (away) player_->history().checkpoint(true);
  appAway_ = away;
  QString name = QStringLiteral("resumed");
  if (state == Qt::ApplicationInactive) name = QStringLiteral("inactive");
  if (state == Qt::ApplicationHidden) name = QStringLiteral("hidden");
  if (state == Qt::ApplicationSuspended) name = QStringLiteral("paused");
  recordDiagnosticBreadcrumb(QStringLiteral("player_view"), QStringLiteral("app_") + name,
                             {{QStringLiteral("app_away"), away}});
  // A restore that began while the application was away is left alone by pipChanged() and
  // completed here. appAway_ is already updated at this point.
  if (state == Qt::ApplicationActive) pip_->completeRestore();
}

// ---- controls visibility and panels

bool PlayerPage::controlsVisible() const { return autoHide_ && autoHide_->visible(); }

bool PlayerPage::hideTimerActive() const { return autoHide_ && autoHide_->pending(); }

// Changes the visibility without starting the hide countdown, so callers that want the controls to
// fade again call scheduleHide() afterwards.
void PlayerPage::setControlsVisible(bool visible) { autoHide_->visibility()->setValue(visible); }

void PlayerPage::scheduleHide() {
  if (autoHide_) autoHide_->scheduleHide();
}

void PlayerPage::showControls() { autoHide_->showControls(); }

void PlayerPage::toggleControls() {
  autoHide_->toggleControls(player_->state().name.has_value(), player_->state().error.has_value());
}

// Also works as the close action: asking for the panel that is already open shuts it. One panel is
// open at a time, so another request replaces the current one.
void PlayerPage::openPanel(PlayerPanel panel) {
  endBoost();
  autoHide_->cancel();
  // With audio open, a request for audio gives nullopt and a request for sync gives sync. The
  // tests below read panel_ rather than the argument, so closing a panel loads nothing.
  panel_ = panel_ == panel ? std::nullopt : std::optional<PlayerPanel>(panel);
  setControlsVisible(true);
  rebuild();
  if (panel_ == PlayerPanel::tracks || panel_ == PlayerPanel::audio ||
      panel_ == PlayerPanel::subtitles || panel_ == PlayerPanel::sync) {
    // Started after the rebuild, so the panel appears at once and the tracks fill in when the
    // listing arrives.
    detach(loadTracks(), QStringLiteral("Track listing"));
  }
  if (panel_ == PlayerPanel::info ||
      (panel_ == PlayerPanel::settings && settingsTab_ == SettingsTab::info)) {
    loadInfo();
  }
  updateStatsPolling();
  scheduleHide();
}

// Does nothing without an open panel, so focus is not pulled to the page needlessly. Otherwise the
// page takes the keyboard back, and on television focus goes to the last item used, or to "play"
// if there was none.
void PlayerPage::closePanel() {
  if (!panel_) return;
  panel_.reset();
  rebuild();
  updateStatsPolling();
  scheduleHide();
  setFocus(Qt::OtherFocusReason);
  if (television_) tvFocusLater(tvLastFocus_.isEmpty() ? QStringLiteral("play") : tvLastFocus_);
}

// Must be paired with panelClosed(); a missed close would leave the count above zero and the hide
// conditions reporting an open dialog.
void PlayerPage::panelOpened() {
  ++openDialogs_;
  autoHide_->cancel();
}

void PlayerPage::panelClosed() {
  // Stops at zero, so a surplus close cannot make the count negative and swallow the next open.
  if (openDialogs_ > 0) --openDialogs_;
  scheduleHide();
}

// Statistics are wanted by the overlay, the info panel and the info tab of the settings panel.
// Whatever changes one of these must call this again, or polling keeps its earlier setting.
void PlayerPage::updateStatsPolling() {
  if (!player_) return;
  const bool wanted = statsOverlay_ || panel_ == PlayerPanel::info ||
                      (panel_ == PlayerPanel::settings && settingsTab_ == SettingsTab::info);
  player_->info().updatePolling(wanted);
}

// Clears the fields without refreshing anything, so the caller has to follow with rebuild() and
// updateStatsPolling() where needed.
void PlayerPage::resetMediaState() {
  scrubPosition_.reset();
  panel_.reset();
}

void PlayerPage::loadInfo() {
  if (!backend_->supportsMediaInfo()) return;
  QPointer<PlayerPage> self(this);
  detach(
      [](QPointer<PlayerPage> page) -> QCoro::Task<void> {
        if (!page) co_return;
        QCoro::Task<void> loading = page->player_->info().load();
        co_await std::move(loading);
        // Polling is decided again after the load, because the panel may have been closed in the
        // meantime.
        if (page && page->mounted_) page->updateStatsPolling();
      }(self),
      QStringLiteral("Media information"));
}

// Pressing holds the controls by stopping the countdown. Releasing ends a running boost first and
// then starts the countdown, as boosting is one of the hide conditions.
void PlayerPage::setPointerDown(bool down) {
  pointerDown_ = down;
  if (down) {
    autoHide_->cancel();
  } else {
    endBoost();
    scheduleHide();
  }
}

void PlayerPage::setBarHovered(bool hovered) {
  // Repeated reports of the same state are ignored, so they do not restart the countdown.
  if (barHovered_ == hovered) return;
  barHovered_ = hovered;
  if (hovered) {
    autoHide_->cancel();
  } else {
    scheduleHide();
  }
}

// A value in milliseconds means the user is dragging, and nullopt ends the drag. Only the bottom
// bar is refreshed, which keeps a stream of drag positions cheap.
void PlayerPage::setScrubPosition(std::optional<double> ms) {
  scrubPosition_ = ms;
  if (ms) {
    autoHide_->cancel();
  } else {
    scheduleHide();
  }
  bottomBar_->refresh();
}

// The tab is kept in settingsTab_, so openPanel() can load the right data when the settings panel
// is opened again on it.
void PlayerPage::setSettingsTab(SettingsTab tab) {
  settingsTab_ = tab;
  rebuild();
  if (tab == SettingsTab::info) loadInfo();
  if (tab == SettingsTab::sync) detach(loadTracks(), QStringLiteral("Track listing"));
  updateStatsPolling();
}

// ---- full screen and picture-in-picture

QCoro::Task<void> PlayerPage::setFullscreen(bool value) {
  QPointer<PlayerPage> self(this);
  if (!window_->isSupported()) co_return;
  // In picture-in-picture the request only leaves the small window, whatever value was asked for;
  // full screen then needs another call.
  if (pip_->pictureInPicture()) {
    QCoro::Task<void> leaving = pip_->exit();
    co_await std::move(leaving);
    co_return;
  }
  QCoro::Task<bool> switching = window_->setFullscreen(value);
  // The page takes the state the window reports back, which may differ from the requested value.
  const bool now = co_await std::move(switching);
  if (!self || !self->mounted_) co_return;
  self->fullscreen_ = now;
  self->rebuild();
}

// Enters or leaves picture-in-picture, one switch at a time. Entering needs controllable media;
// leaving does not.
QCoro::Task<void> PlayerPage::togglePictureInPicture() {
  // Leaving is always allowed: an error or a running open must not trap the user in the small
  // window.
  if (pipBusy_) co_return;
  const bool leaving = pip_->pictureInPicture();
  if (!leaving && !enabled()) co_return;
  QPointer<PlayerPage> self(this);
  // Blocks a second toggle while this one waits. It is set before the rebuild so the page can show
  // the busy state at once.
  pipBusy_ = true;
  rebuild();
  // Holds an error from either branch, so both share one report and the code below it still clears
  // pipBusy_.
  std::exception_ptr failure;
  if (leaving) {
    QCoro::Task<void> exiting = pip_->exit();
    try {
      co_await std::move(exiting);
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    endBoost();
    closePanel();
    const auto current = snapshot();
    // Used until the engine reports a video size; the height test also prevents a division by
    // zero.
    double aspect = 16.0 / 9.0;
    if (current->videoSize && current->videoSize->height() > 0) {
      aspect = current->videoSize->width() / current->videoSize->height();
    }
    pip_->prepare();
    rebuild();
    QCoro::Task<void> entering = pip_->enter(std::nullopt, aspect);
    try {
      co_await std::move(entering);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    CDL_DEBUG("player").noquote() << "Picture in picture failed: " + pageErrorText(failure) + "\n" +
                                         currentStackTrace();
    if (self && self->mounted_) {
      self->toast(playerPageText(self, PlayerPageText::PipFailed), true);
    }
  }
  // Reached after success and failure alike. The page is tested again since it may have closed
  // during the switch.
  if (self && self->mounted_) {
    self->pipBusy_ = false;
    self->rebuild();
  }
}

void PlayerPage::pipChanged() {
  if (!mounted_) return;
  recordDiagnosticBreadcrumb(QStringLiteral("player_view"),
                             QStringLiteral("picture_in_picture_changed"),
                             {{QStringLiteral("picture_in_picture"), pip_->pictureInPicture()}});
  // While the application is in front a restore can be finished right away, and this pass skips
  // the rebuild. While it is away, applicationStateChanged() finishes it later.
  if (!appAway_ && pip_->restoring()) {
    pip_->completeRestore();
    return;
  }
  rebuild();
  // Controls come back only when fully out of the small window, not halfway through entering or
  // restoring.
  if (!pip_->pictureInPicture() && !pip_->entering() && !pip_->restoring()) showControls();
}

// ---- the adjustment wrapper

QCoro::Task<bool> PlayerPage::adjust(QCoro::Task<void> operation) {
  // Taken before the await, because the page can be destroyed while the operation runs. The
  // failure is still logged then, but no toast is shown.
  QPointer<PlayerPage> self(this);
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  // Engine texts may quote a stream address with its token: only the redacted form is printed.
  CDL_WARN("player").noquote() << "Player adjustment failed: " + pageErrorText(failure) + "\n" +
                                      currentStackTrace();
  if (self && self->mounted_) {
    self->toast(AppLocalizations::of(self).playerAdjustmentFailed(), true);
  }
  co_return false;
}

// ---- events

void PlayerPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void PlayerPage::keyPressEvent(QKeyEvent* event) {
  // Keys the player does not use go to QWidget, which leaves them unaccepted so that a parent can
  // handle them.
  if (!handlePlayerKey(event)) QWidget::keyPressEvent(event);
}

bool PlayerPage::event(QEvent* event) {
  // Tab and the arrows belong to the player, not to focus traversal.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Accepting the override makes Qt deliver the key as a normal key press instead of firing a
    // matching shortcut. It applies while the page itself has focus, so a focused child keeps its
    // own handling.
    if (hasFocus() && resolvePlayerKey(key->key(), key->modifiers() & Qt::AltModifier,
                                       key->modifiers() & Qt::MetaModifier,
                                       key->modifiers() & Qt::ControlModifier,
                                       key->modifiers() & Qt::ShiftModifier)) {
      event->accept();
      return true;
    }
  }
  if (event->type() == QEvent::KeyPress && hasFocus()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) return QWidget::event(event);
  }
  return QWidget::event(event);
}

bool PlayerPage::eventFilter(QObject* watched, QEvent* event) {
  return QWidget::eventFilter(watched, event);
}

void PlayerPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts fetched during a refresh are in the old language until the page is rebuilt.
  if (event->type() == QEvent::LanguageChange) rebuild();
  // The appearance scope is known once the page sits in its window.
  if (event->type() == QEvent::ParentChange) applyAppearance();
}

}  // namespace cdl::player
