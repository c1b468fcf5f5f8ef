// The page's television behaviour: the remote's keys, back, the seek preview and the side list.
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <cmath>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/page/player_tv_layer.h"
#include "ui/tv/tv_action.h"

namespace cdl::player {

using playback::PlaybackStatus;

namespace {

// Key_Select is the remote's centre button; Return, Enter and Space let a keyboard stand in for
// it.
bool isTvSelectKey(int key) {
  return key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter ||
         key == Qt::Key_Space;
}

}  // namespace

// A standing preview wins over the player's own position. The player counts in microseconds, so
// 60,000,000 becomes 60000.0 ms.
double PlayerPage::tvShownPositionMs() const {
  if (scrubPosition_) return *scrubPosition_;
  return double(player_->tools().position().count()) / 1000.0;
}

TvAction* PlayerPage::tvControl(const QString& name) const {
  return tvLayer_ ? tvLayer_->control(name) : nullptr;
}

void PlayerPage::tvOpenPanel(PlayerPanel panel, const QString& controlName) {
  tvLastFocus_ = controlName;
  openPanel(panel);
}

void PlayerPage::tvConfirmSeek() {
  if (scrubPosition_) {
    const double target = *scrubPosition_;
    // The target is copied out first because reset() destroys it. Clearing the preview before the
    // seek makes the rebuild show the player's position again. With no preview, only the hide
    // timer is restarted.
    scrubPosition_.reset();
    rebuild();
    seekTo(std::chrono::milliseconds(std::llround(target)));
  }
  scheduleHide();
}

// Focus after the next frame, while the page is mounted and on screen.
void PlayerPage::tvFocusLater(QString controlName) {
  QPointer<PlayerPage> self(this);
  QTimer::singleShot(0, this, [self, controlName] {
    if (!self || !self->mounted_ || !self->options_.active) return;
    TvAction* control = self->tvControl(controlName);
    // A control that is hidden or has no action leaves the focus where it was.
    if (control && control->isVisible() && control->hasAction()) {
      control->setFocus(Qt::OtherFocusReason);
    }
  });
}

// Back undoes one layer per press: first the preview, then an open panel, then the controls, and
// at last the page itself. With no name loaded and no panel open it leaves at once, even with the
// controls shown.
void PlayerPage::tvBack() {
  if (scrubPosition_) {
    scrubPosition_.reset();
    rebuild();
    scheduleHide();
    return;
  }
  if (!panel_) {
    if (!controlsVisible() || !player_->state().name) {
      detach(exitPlayback(), QStringLiteral("Leaving the player"));
      return;
    }
    autoHide_->cancel();
    setControlsVisible(false);
    // The page takes the focus so that the next key starts from it and not from a control going
    // out of view.
    setFocus(Qt::OtherFocusReason);
    return;
  }
  closePanel();
}

bool PlayerPage::handleTvKey(QKeyEvent* event) {
  if (!options_.active || !pageIsTopmost()) return false;
  if (event->type() != QEvent::KeyPress) return false;
  const bool repeat = event->isAutoRepeat();
  const int key = event->key();
  if (key == Qt::Key_Escape || key == Qt::Key_Back) {
    // Repeats are consumed without effect, so a held Back undoes one layer and not several.
    if (!repeat) tvBack();
    return true;
  }
  if (openDialogs_ > 0) return false;
  if (key == Qt::Key_MediaTogglePlayPause || key == Qt::Key_MediaPlay ||
      key == Qt::Key_MediaPause) {
    if (!repeat && enabled()) {
      const bool playing = snapshot()->status == PlaybackStatus::playing;
      // Play and Pause act only when they change something: Play during playback does nothing,
      // while the toggle key acts either way.
      if (key == Qt::Key_MediaTogglePlayPause || (key == Qt::Key_MediaPlay && !playing) ||
          (key == Qt::Key_MediaPause && playing)) {
        togglePlayback();
      }
    }
    showControls();
    return true;
  }
  std::optional<FocusDirection> direction;
  if (key == Qt::Key_Left) direction = FocusDirection::Left;
  if (key == Qt::Key_Right) direction = FocusDirection::Right;
  if (key == Qt::Key_Up) direction = FocusDirection::Up;
  if (key == Qt::Key_Down) direction = FocusDirection::Down;
  const bool select = isTvSelectKey(key);
  if (!direction && !select) return false;

  // The first key only brings the controls back. Focus is set later because tvFocusLater() skips a
  // control that is not yet visible.
  if (!controlsVisible()) {
    showControls();
    tvFocusLater(QStringLiteral("play"));
    return true;
  }
  scheduleHide();
  TvAction* seek = tvControl(QStringLiteral("seek"));
  const bool horizontal = direction == FocusDirection::Left || direction == FocusDirection::Right;
  if (direction && !panel_ && seek && seek->hasFocus() && horizontal) {
    // The key still counts as handled, so the arrow cannot move the focus off the seek control.
    if (!seekable()) return true;
    // scheduleHide() has just restarted the timer; it is stopped so the controls stay up while a
    // preview waits for an answer.
    autoHide_->cancel();
    const double step = repeat ? 30000.0 : 10000.0;
    const double from =
        scrubPosition_ ? *scrubPosition_ : double(player_->tools().position().count() / 1000);
    const double duration = double(snapshot()->duration.count() / 1000);
    const double to = from + (direction == FocusDirection::Left ? -step : step);
    // Steps add up from the last preview and stop at the ends: 5000 minus 10000 gives 0.
    scrubPosition_ = std::clamp(to, 0.0, duration);
    rebuild();
    return true;
  }
  if (direction) {
    // While a preview stands, arrows that do not step it are consumed and the focus stays put.
    if (!scrubPosition_) {
      if (panel_) {
        if (!horizontal) tvLayer_->movePanelFocus(direction == FocusDirection::Up ? -1 : 1);
      } else {
        QWidget* from = QApplication::focusWidget();
        if (!from || !isAncestorOf(from)) from = this;
        moveFocusInDirection(from, *direction);
      }
    }
    return true;
  }
  // Select that gets this far only moves the focus to the play control; it does not toggle
  // playback.
  if (select && !repeat && !panel_) {
    if (TvAction* play = tvControl(QStringLiteral("play")); play && play->hasAction())
      play->setFocus(Qt::OtherFocusReason);
  }
  return true;
}

}  // namespace cdl::player
