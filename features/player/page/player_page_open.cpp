/*
 * Opens and stops media as coroutines that must survive the page being destroyed at any await.
 * Both ways of opening, a given selection and a picked file, publish a future in pendingOpen_ that
 * refuses a second open and lets a stop wait for the first. Before changing media they let a
 * pending speed change settle, and they hold the player's busy flag while they work. Stopping
 * holds the closing flag instead, which turns new opens away. A guarded pointer to the page is
 * checked again after awaits, before members are used.
 */
#include "features/player/page/player_page.h"

#include <QPromise>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "core/util/stack_trace.h"
#include "features/player/adapters/player_assistant.h"
#include "features/player/page/player_page_alignment.h"
#include "features/player/page/player_page_errors.h"
#include "features/player/page/player_page_views.h"
#include "features/player/page/player_tv_layer.h"
#include "features/settings/app_theme_controller.h"
#include "l10n/app_localizations.h"
#include "l10n/player_page_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/follow_language.h"

namespace cdl::player {

namespace {

// For callers that need the work to be over and don't care how it ended. Standard exceptions are
// dropped here; anything else still passes through.
QCoro::Task<void> settleQuietly(QFuture<void> future) {
  QCoro::Task<void> waiting = awaitFuture(future);
  try {
    co_await std::move(waiting);
  } catch (const std::exception&) {
  }
}

}  // namespace

// ---- opening and stopping

QCoro::Task<void> PlayerPage::prepareVideo() {
  if (!backend_) co_return;
  QCoro::Task<void> preparing = backend_->prepare();
  co_await std::move(preparing);
}

QCoro::Task<void> PlayerPage::playSelection(SourceSelection selection) {
  const SourceSelection chosen = selection;
  const bool opening = pendingOpen_ && !pendingOpen_->isFinished();
  if (!player_ || player_->state().closing || player_->state().busy || opening) {
    // A refused selection still brings its stream along, and nobody else will release it once this
    // returns.
    if (chosen.stream) {
      QCoro::Task<void> releasing = chosen.stream->release();
      co_await std::move(releasing);
    }
    co_return;
  }
  auto settled = std::make_shared<QPromise<void>>();
  settled->start();
  // Published before the steps are called, since a QCoro task starts running at the call. A second
  // open arriving at their first suspension then already sees this one.
  pendingOpen_ = settled->future();
  QCoro::Task<void> steps = playSelectionSteps(chosen);
  std::exception_ptr failure;
  try {
    co_await std::move(steps);
  } catch (...) {
    // The failure is kept and rethrown only after the promise is finished. From the await on only
    // locals are used, so the page may be gone by then.
    failure = std::current_exception();
  }
  // Settles whatever the outcome, so a later stop never waits on a failed open.
  settled->finish();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PlayerPage::leavePictureInPicture(const char* logPrefix) {
  QPointer<PlayerPage> self(this);
  const QString prefix = QString::fromLatin1(logPrefix);
  // Also covers the moments of entering and restoring, when the mode isn't settled yet. Outside
  // all three states there is nothing to leave.
  if (!pip_->pictureInPicture() && !pip_->entering() && !pip_->restoring()) co_return;
  QCoro::Task<void> leaving = pip_->exit();
  try {
    co_await std::move(leaving);
  } catch (const std::exception&) {
    // Logged and not rethrown, so an open or stop goes on even if the small window fails to close.
    CDL_DEBUG("player").noquote() << prefix + currentExceptionText();
  }
}

QCoro::Task<void> PlayerPage::playSelectionSteps(SourceSelection selection) {
  QPointer<PlayerPage> self(this);
  const SourceSelection chosen = selection;
  QCoro::Task<void> leaving = leavePictureInPicture("Could not leave picture in picture: ");
  co_await std::move(leaving);
  if (self) {
    self->endBoost();
    // Fetched after endBoost, so a speed change started there is waited for as well, and none
    // overlaps the opening.
    QFuture<void> speed = self->player_->tools().pendingSpeedChange();
    QCoro::Task<void> settling = settleQuietly(speed);
    co_await std::move(settling);
  }
  // The page can vanish during the awaits above. The stream hasn't been handed to the player yet,
  // so it is released here.
  if (!self || !self->mounted_) {
    if (chosen.stream) {
      QCoro::Task<void> releasing = chosen.stream->release();
      co_await std::move(releasing);
    }
    co_return;
  }
  // From here on key presses and further opens are turned away. The old title and media state are
  // cleared before the rebuild, so the page doesn't show them with the new name while opening.
  self->player_->setBusy(true);
  self->player_->beginMedia(chosen.name);
  self->libraryTitle_.reset();
  self->resetMediaState();
  self->rebuild();
  QCoro::Task<void> opening = self->player_->openSelection(chosen);
  std::exception_ptr failure;
  try {
    co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike; a busy flag left set would block keys and later opens
  // for good.
  if (self && self->mounted_) {
    self->player_->setBusy(false);
    self->scheduleHide();
  }
  if (failure) std::rethrow_exception(failure);
}

// Shares the pendingOpen_ slot and its guard with playSelection, but has no stream to release when
// refused, and it logs failures where playSelection rethrows them.
QCoro::Task<void> PlayerPage::openFile() {
  const bool opening = pendingOpen_ && !pendingOpen_->isFinished();
  if (!player_ || player_->state().closing || player_->state().busy || opening) co_return;
  auto settled = std::make_shared<QPromise<void>>();
  settled->start();
  pendingOpen_ = settled->future();
  QCoro::Task<void> steps = openFileSteps();
  try {
    co_await std::move(steps);
  } catch (const std::exception&) {
    CDL_WARN("player") << "Local open failed:" << currentExceptionText();
  }
  settled->finish();
}

QCoro::Task<void> PlayerPage::openFileSteps() {
  QPointer<PlayerPage> self(this);
  endBoost();
  QFuture<void> speed = player_->tools().pendingSpeedChange();
  QCoro::Task<void> settling = settleQuietly(speed);
  co_await std::move(settling);
  if (!self || !self->mounted_) co_return;
  // The controls stay up while the picker is open; scheduleHide at the end starts the countdown
  // again.
  self->autoHide_->cancel();
  self->setControlsVisible(true);
  // Set before the picker appears, so the whole time of choosing counts as busy and no second
  // picker can open.
  self->player_->setBusy(true);
  auto pick = self->options_.pickMedia;
  if (!pick) pick = [](QWidget* parent) { return pickLocalMedia(parent); };
  std::exception_ptr failure;
  QCoro::Task<std::optional<cdl::LocalMedia>> picking = pick(self);
  std::optional<cdl::LocalMedia> picked;
  try {
    picked = co_await std::move(picking);
  } catch (...) {
    // Kept for later because C++ forbids co_await inside a catch block, and picker and open
    // failures share the handling below.
    failure = std::current_exception();
  }
  // A cancelled picker gives an empty result and no failure: the current media stays as it was and
  // only the busy flag is cleared.
  if (!failure && picked && self && self->mounted_) {
    if (self->options_.onShow) self->options_.onShow();
    self->player_->beginMedia(picked->name);
    self->libraryTitle_.reset();
    self->resetMediaState();
    self->rebuild();
    player::LocalMedia media{picked->uri, picked->name};
    QCoro::Task<void> opening = self->player_->openLocal(media);
    try {
      co_await std::move(opening);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    CDL_DEBUG("player").noquote() << "File selection failed: " + pageErrorText(failure) + "\n" +
                                         currentStackTrace();
    if (self && self->mounted_) self->player_->failOpen();
  }
  if (self && self->mounted_) {
    self->player_->setBusy(false);
    self->scheduleHide();
  }
}

QCoro::Task<void> PlayerPage::awaitPendingOpen() {
  if (!pendingOpen_) co_return;
  // A copy of the future, so the wait holds on to this open even if pendingOpen_ is replaced or
  // the page goes away.
  QFuture<void> open = *pendingOpen_;
  QCoro::Task<void> settling = settleQuietly(open);
  co_await std::move(settling);
}

// Gives true only when stopSteps ran to its end. A second call during a running stop returns false
// at once and doesn't wait for the first.
QCoro::Task<bool> PlayerPage::stopPlayback() {
  if (!player_ || player_->state().closing) co_return false;
  QPointer<PlayerPage> self(this);
  // Set before the first await, so no new open can slip in while the stop waits for the pending
  // one.
  player_->setClosing(true);
  endBoost();
  QCoro::Task<bool> steps = stopSteps();
  bool stopped = false;
  std::exception_ptr failure;
  try {
    stopped = co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    CDL_WARN("player").noquote() << "Stop failed: " + pageErrorText(failure);
    if (self && self->mounted_) {
      self->toast(AppLocalizations::of(self).playerStopFailed(), true);
    }
    stopped = false;
  }
  // Cleared on every outcome while the page lives, including a failed stop, so that stopping can
  // be tried again.
  if (self && self->player_) self->player_->setClosing(false);
  co_return stopped;
}

// Waits in a fixed order: picture in picture, a pending open, a speed change, then the stop
// itself. Stopping before the open has settled could let it start media afterwards.
QCoro::Task<bool> PlayerPage::stopSteps() {
  QPointer<PlayerPage> self(this);
  QCoro::Task<void> leaving =
      leavePictureInPicture("Could not leave picture in picture while stopping: ");
  co_await std::move(leaving);
  if (!self) co_return false;
  QCoro::Task<void> opening = self->awaitPendingOpen();
  co_await std::move(opening);
  if (!self || !self->mounted_) co_return false;
  QFuture<void> speed = self->player_->tools().pendingSpeedChange();
  QCoro::Task<void> settling = settleQuietly(speed);
  co_await std::move(settling);
  if (!self || !self->mounted_) co_return false;
  QCoro::Task<void> stopping = self->player_->stopMedia();
  co_await std::move(stopping);
  if (!self || !self->mounted_) co_return false;
  // Reached only once the media has stopped. If stopMedia throws, title, rotation, frame and
  // controls keep their values, matching media that may still be loaded.
  self->autoHide_->cancel();
  self->player_->endMedia();
  self->libraryTitle_.reset();
  self->rotation_ = 0;
  self->frame_ = VideoFrameSettings{};
  self->statsOverlay_ = false;
  self->resetMediaState();
  self->setControlsVisible(true);
  self->ensureClock();
  self->updateStatsPolling();
  self->rebuild();
  co_return true;
}

QCoro::Task<void> PlayerPage::exitPlayback() {
  QPointer<PlayerPage> self(this);
  // Full screen is left first, so neither the host's page nor the empty player is left filling the
  // screen.
  if (fullscreen_) {
    QCoro::Task<void> leaving = setFullscreen(false);
    co_await std::move(leaving);
  }
  if (!self) co_return;
  // A host with an exit handler takes over from here and stopPlayback isn't called; without one,
  // leaving means stopping and keeping the empty page.
  if (self->options_.onExit) {
    self->options_.onExit();
  } else {
    QCoro::Task<bool> stopping = self->stopPlayback();
    co_await std::move(stopping);
  }
}

}  // namespace cdl::player
