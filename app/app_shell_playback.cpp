/*
 * Carries a selection from request to playback and back. play() tries a separate window first and
 * falls back to the embedded page, which is built when first needed; exitPlayer() stops that page
 * and returns to the destinations. busy_ admits one opening at a time and exiting_ keeps new items
 * out while the player stops, so both must be reset on failure as well. The stream is a resource
 * that someone has to release: paths in playWhere() that end before a player takes it release it
 * there. Coroutines check a QPointer after waiting, before they use the shell again.
 */
#include "app/app_shell.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroTimer>

#include "app/assistant_shell_service.h"
#include "app/media_processing_shell_service.h"
#include "app/player_ask_button.h"
#include "app/player_window/player_windows.h"
#include "app/plugins_shell_service.h"
#include "app/shell_play_requests.h"
#include "capabilities/playback/playback_launcher.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/detach.h"
#include "core/async/first_frame_gate.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/updates/app_update_service.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/web_playback_settings_page.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/analytics_navigation_observer.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_toast.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

// Frees a stream that nothing will play; a failing release is only logged.
QCoro::Task<void> releaseUnplayed(std::shared_ptr<PlayableStream> stream) {
  // Taking the pointer by value keeps the stream alive until its release has finished, even when
  // the caller has dropped its own copy.
  if (!stream) co_return;
  QCoro::Task<void> releasing = stream->release();
  try {
    co_await std::move(releasing);
  } catch (const std::exception& e) {
    CDL_WARN("shell") << "An unplayed stream did not release:" << e.what();
  }
}

}  // namespace

// --- playback ----------------------------------------------------------------------------------

playback::PlayerBackend* AppShell::backend() const {
  // Building the page moves the backend into it and leaves backend_ null, so the page's pointer is
  // asked first. Null means there is no engine.
  return pageBackend_ ? pageBackend_ : backend_.get();
}

QCoro::Task<void> AppShell::buildPlayerPageAfterFirstFrame() {
  QPointer<AppShell> self(this);
  QCoro::Task<void> settled = afterFirstFrame();
  co_await std::move(settled);
  if (self) buildPlayerPage();
}

void AppShell::buildPlayerPage() {
  // Repeated calls do nothing: the first moves backend_ away and sets playerPage_. Both the
  // delayed build and an early play request can therefore call this.
  if (!backend_ || playerPage_) return;
  player::PlayerPage::Options options;
  options.backend = std::move(backend_);
  options.sources = &sources();
  options.library = library_.get();
  if (auto* processing = dynamic_cast<MediaProcessingShellService*>(mediaProcessing_.get()))
    options.mediaProcessing = processing->service();
  options.active = playing_;
  options.showBackButton = true;
  // The options need the flag before the page exists, so it starts without a parent and is handed
  // to the page below.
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
  // Runs after the defaults are filled in, so that it can override them, and before the options
  // are moved into the page.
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
  // An overlay control already in place ends the call, so it can be repeated without adding a
  // second button.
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
  // Reports hovering over the button as hovering over the page's bar, since the button is a widget
  // of its own.
  ask->setOnHoverChanged([page](bool hovered) {
    if (page) page->setBarHovered(hovered);
  });
  playerPage_->setOverlayControl(ask);
}

// Switches the flag, the page's active state and the visible screen together. Without a player
// page the destinations stay on screen even when `playing` is true.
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
    // Set before the factory runs, so a null result is remembered and the factory is not asked
    // again.
    playerWindowsMade_ = true;
    if (factories_.playerWindows && !AppExperience::isTelevision(this))
      playerWindows_ = factories_.playerWindows();
    if (playerWindows_) {
      // The handler receives the stream along with the selection. With the shell gone nobody else
      // would free it, so it is released here; otherwise the item goes to the embedded page.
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
  // Made on first use, because it needs the source manager.
  if (!launcher_) launcher_ = std::make_unique<PlaybackLauncher>(sources());
  return *launcher_;
}

QString AppShell::selectedScreenName() const {
  // The observer knows the page shown inside the destination; a destination without one is
  // reported by its own name.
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

// Tries a window if allowed, waits for a running load, then uses the embedded page. A request that
// arrives while another is opening, or while the player is stopping, skips the window and is
// refused further down, where its stream is released.
QCoro::Task<void> AppShell::playWhere(SourceSelection selection, bool tryWindow) {
  QPointer<AppShell> self(this);
  // A second hold on the stream: the selection is moved away later, and the stream may have to be
  // released after the shell itself is gone.
  const std::shared_ptr<PlayableStream> stream = selection.stream;
  ShellPlayerWindows* windows = !tryWindow || busy_ || exiting_ ? nullptr : playerWindows();
  if (windows) {
    busy_ = true;
    // Passes a copy, so the selection is still here for the embedded page when the window answers
    // false.
    QCoro::Task<bool> opening = windows->open(selection);
    bool opened = false;
    // The exception is kept for later because C++ does not allow co_await inside a catch block,
    // and the release has to be awaited before it is thrown on.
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
  // busy_ and exiting_ are checked again, as either may have been set during the waits above. The
  // user gets a message only when there is no engine; a request refused for being busy ends
  // silently.
  if (busy_ || exiting_ || !playerPage_) {
    // Read before the wait, after which the shell may no longer exist.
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
  // The page is shown and made active before it receives the selection.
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
  // Reset before the error is thrown on, or one failed item would block all later ones.
  if (self) self->busy_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AppShell::exitPlayer() {
  // A second request while the first is still stopping, such as pressing back twice, does nothing.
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
  // False when there is no page, when the page reports that it did not stop, or when stopping
  // threw. The player then stays on screen and Home is not rebuilt.
  if (stopped) {
    showPlaying(false);
    const QString screen = selectedScreenName();
    AnalyticsService::instance().shellScreenName = screen;
    factories_.reportScreen(screen);
    // Home is rebuilt after playback, and the counter records that it was.
    ++homeRefresh_;
    rebuildHome();
  }
  exiting_ = false;
  if (failure) std::rethrow_exception(failure);
}

// Finds the version among those of the media item, so a resource id that belongs to another item
// is not played.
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
    // A failed query is logged and then treated like a missing version, so the user sees the same
    // message for both.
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
  // Held while the launcher resolves the reference, so a second tap in that time is ignored.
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
  // Must be cleared before play(): playWhere() would take a set flag for another item being
  // opened, refuse the selection and release its stream.
  busy_ = false;
  // No failure and no selection means the launcher ended without a result; nothing plays and no
  // error is shown.
  if (!failure && selection) {
    QCoro::Task<void> playing = play(std::move(*selection));
    try {
      co_await std::move(playing);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
  }
  // Errors from resolving and from playing meet here: the detail goes to the log, the user sees a
  // general message, and the caller gets no exception.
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

}  // namespace cdl
