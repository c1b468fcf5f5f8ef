/*
 * Turns key presses into player actions and runs them. The key handler first decides whether the
 * page may take the key at all, then deals with Escape, Back and the media keys itself and
 * resolves the rest to an action. Actions run through one coroutine, which the handler detaches
 * because an event handler can't wait. The handler's result tells the caller whether the key was
 * consumed, which includes keys swallowed without effect.
 */
#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"

namespace cdl::player {

using playback::PlaybackStatus;

namespace {

// Climbs the parents because focus may sit on an inner child of an editor, such as the line edit
// within a spin box. A null widget, meaning nothing has focus, gives false.
bool isTextFieldWidget(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
        qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool PlayerPage::pageIsTopmost() const {
  // A modal window over the player (a dialog, a sheet) keeps the keys.
  const QWidget* modal = QApplication::activeModalWidget();
  // A modal window that contains the page itself doesn't block it.
  return !modal || modal->isAncestorOf(this);
}

bool PlayerPage::focusInTextField() const { return isTextFieldWidget(QApplication::focusWidget()); }

QCoro::Task<void> PlayerPage::perform(PlayerAction action) {
  using A = PlayerAction;
  // Opening a file is the one action allowed while nothing is playable. The player must exist even
  // then, since its speed is read before the switch.
  if (!enabled() && action != A::openFile) co_return;
  QPointer<PlayerPage> self(this);
  const auto& prefs = options_.prefs;
  const auto current = snapshot();
  const double speed = player_->tools().state().speed;
  // Clamps first, then rounds to hundredths, so repeated steps of 0.05 don't gather binary
  // fractions: 1.05 + 0.05 is stored as the double nearest 1.1.
  auto fine = [](double value) { return std::round(clampSpeed(value) * 100.0) / 100.0; };
  // An empty task, so the await after the switch also works for the cases that finish at once and
  // assign nothing.
  QCoro::Task<void> work = []() -> QCoro::Task<void> { co_return; }();
  switch (action) {
    case A::togglePlay:
      togglePlayback();
      break;
    case A::stop:
      work = stopToStart();
      break;
    case A::toggleFullscreen:
      work = setFullscreen(!fullscreen_);
      break;
    case A::jumpBackExtraShort:
      jump(-prefs.extraShortJump);
      break;
    case A::jumpForwardExtraShort:
      jump(prefs.extraShortJump);
      break;
    case A::jumpBackShort:
      jump(-prefs.shortJump);
      break;
    case A::jumpForwardShort:
      jump(prefs.shortJump);
      break;
    case A::jumpBackMedium:
      jump(-prefs.mediumJump);
      break;
    case A::jumpForwardMedium:
      jump(prefs.mediumJump);
      break;
    case A::jumpBackLong:
      jump(-prefs.longJump);
      break;
    case A::jumpForwardLong:
      jump(prefs.longJump);
      break;
    case A::faster:
      work = setSpeed(nextSpeedPreset(true, speed));
      break;
    case A::slower:
      work = setSpeed(nextSpeedPreset(false, speed));
      break;
    case A::fasterFine:
      work = setSpeed(fine(speed + 0.05));
      break;
    case A::slowerFine:
      work = setSpeed(fine(speed - 0.05));
      break;
    case A::normalSpeed:
      work = setSpeed(1.0);
      break;
    case A::showPosition:
      showPosition();
      break;
    case A::jumpToTime:
      work = askJumpToTime();
      break;
    case A::volumeUp:
      // The snapshot is dereferenced only in the volume cases, which lie behind the enabled()
      // check; opening a file must not rely on it.
      work = setVolume(current->volume + prefs.volumeStep);
      break;
    case A::volumeDown:
      work = setVolume(current->volume - prefs.volumeStep);
      break;
    case A::mute:
      work = toggleMute();
      break;
    case A::nextAudioTrack:
      work = cycleAudioTrack();
      break;
    case A::nextSubtitle:
      work = cycleSubtitle(1);
      break;
    case A::previousSubtitle:
      work = cycleSubtitle(-1);
      break;
    case A::toggleSubtitles:
      work = toggleSubtitles();
      break;
    case A::subtitleDelayUp:
      work = setSubtitleDelay(player_->subtitles().state().delay + prefs.delayStep);
      break;
    case A::subtitleDelayDown:
      work = setSubtitleDelay(player_->subtitles().state().delay - prefs.delayStep);
      break;
    case A::audioDelayUp:
      work = setAudioDelay(player_->audio().state().delay + prefs.delayStep);
      break;
    case A::audioDelayDown:
      work = setAudioDelay(player_->audio().state().delay - prefs.delayStep);
      break;
    case A::cycleAspectRatio: {
      VideoFrameSettings next = frame_;
      // Nine aspect choices with indexes 0 to 8; after 8 the remainder brings it back to 0. The
      // change is made on a copy, so setFrame still finds the old settings in frame_.
      next.aspectIndex = (next.aspectIndex + 1) % 9;
      setFrame(next);
      break;
    }
    case A::cycleZoom:
    case A::cycleZoomReverse: {
      VideoFrameSettings next = frame_;
      next.zoom = nextZoomStep(next.zoom, action == A::cycleZoomReverse);
      setFrame(next);
      break;
    }
    case A::cycleFitMode: {
      VideoFrameSettings next = frame_;
      // Cycles fit, fill, original and back to fit.
      next.mode = next.mode == VideoFitMode::fit    ? VideoFitMode::fill
                  : next.mode == VideoFitMode::fill ? VideoFitMode::original
                                                    : VideoFitMode::fit;
      setFrame(next);
      break;
    }
    case A::toggleControls:
      toggleControls();
      break;
    case A::snapshot:
      work = takeSnapshot();
      break;
    case A::cycleRepeat:
      cycleRepeat();
      break;
    case A::openFile:
      work = openFile();
      break;
    case A::shortcutHelp:
      openPanel(PlayerPanel::help);
      break;
  }
  // A failure of the chosen work leaves through here to whoever awaits or detached the action.
  co_await std::move(work);
}

// Order matters here: the guards come before any key is examined, so while the player is busy, a
// dialog is open or text is being typed even Escape is left to others.
bool PlayerPage::handlePlayerKey(QKeyEvent* event) {
  if (television_) return handleTvKey(event);
  if (event->type() != QEvent::KeyPress) return false;
  if (!pageIsTopmost()) return false;
  if (player_->state().busy || openDialogs_ > 0) return false;
  if (focusInTextField()) return false;
  const bool repeat = event->isAutoRepeat();
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers();
  if (key == Qt::Key_Escape) {
    // Each press of Escape peels off one layer: panel, picture in picture, full screen, then the
    // player itself. Repeats are swallowed, or holding the key would run through all of them and
    // leave.
    if (repeat) return true;
    if (panel_) {
      closePanel();
    } else if (pip_->pictureInPicture()) {
      detach(pip_->exit(), QStringLiteral("Leaving picture in picture"));
    } else if (fullscreen_) {
      detach(setFullscreen(false), QStringLiteral("Leaving full screen"));
    } else {
      detach(exitPlayback(), QStringLiteral("Leaving the player"));
    }
    return true;
  }
  // Back is taken here only to close a panel; without one it goes on to the key table like other
  // keys.
  if (key == Qt::Key_Back && panel_) {
    if (!repeat) closePanel();
    return true;
  }
  if (key == Qt::Key_MediaPlay || key == Qt::Key_MediaPause) {
    if (repeat || !enabled() || panel_) return true;
    const bool playing = snapshot()->status == PlaybackStatus::playing;
    // Play and Pause are separate keys but share one toggle, so each acts only when it would
    // change the state. Play during playback is consumed without pausing it.
    if ((key == Qt::Key_MediaPlay && !playing) || (key == Qt::Key_MediaPause && playing)) {
      showControls();
      detach(perform(PlayerAction::togglePlay), QStringLiteral("Player key"));
    }
    return true;
  }
  const auto action = resolvePlayerKey(key, mods & Qt::AltModifier, mods & Qt::MetaModifier,
                                       mods & Qt::ControlModifier, mods & Qt::ShiftModifier,
                                       mods & Qt::KeypadModifier);
  // With a panel open the key stays unconsumed, so the panel's own widgets can use it, for
  // instance to move the focus.
  if (!action || panel_) return false;
  // Handled before the enabled() check, because a file can be opened when no media is loaded.
  if (*action == PlayerAction::openFile) {
    if (!repeat) detach(openFile(), QStringLiteral("Open file"));
    return true;
  }
  if (!enabled()) return true;
  // Holding a toggle key would flip the state back and forth. Other actions, such as jumps and
  // volume steps, do repeat.
  if (repeat && isTogglePlayerAction(*action)) return true;
  // Must come before showControls: showing them first would turn every toggle into a hide.
  if (*action == PlayerAction::toggleControls) {
    toggleControls();
    return true;
  }
  showControls();
  detach(perform(*action), QStringLiteral("Player key"));
  return true;
}

}  // namespace cdl::player
