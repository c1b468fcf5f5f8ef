/*
 * Keeps one restartable timer that clears the visibility flag after a stretch of undisturbed
 * playback. Showing the controls sets the flag and re-arms the timer; arming drops the old run
 * first, then asks the host for its conditions and starts a new run if none of them holds the
 * controls.
 */
#include "features/player/widgets/controls_auto_hide.h"

namespace cdl::player {

ControlsAutoHide::ControlsAutoHide(std::function<ControlsHideConditions()> conditions,
                                   ControlsVisibility* visibility, PlayerTimerFactory timers,
                                   QObject* parent)
    : QObject(parent),
      conditions_(std::move(conditions)),
      visibility_(visibility ? visibility : new ControlsVisibility(true, this)),
      timer_((timers ? timers : qtPlayerTimers())()) {}

ControlsAutoHide::~ControlsAutoHide() { timer_->cancel(); }

bool ControlsAutoHide::visible() const { return visibility_->value(); }

bool ControlsAutoHide::pending() const { return timer_->isActive(); }

void ControlsAutoHide::cancel() { timer_->cancel(); }

void ControlsAutoHide::scheduleHide() {
  timer_->cancel();
  const ControlsHideConditions c = conditions_ ? conditions_() : ControlsHideConditions{};
  if (!c.mounted || c.busy || c.boosting || c.scrubbing || c.pointerDown || c.barHovered ||
      c.openDialogs > 0 || c.panelOpen)
    return;
  if (c.error || !c.playing) return;
  // Of the conditions, only mounted is read again on firing, so a host whose other conditions
  // change during the wait has to call scheduleHide() or cancel().
  timer_->start(kHideDelayMs, [this] {
    const ControlsHideConditions now = conditions_ ? conditions_() : ControlsHideConditions{};
    if (now.mounted) hide();
  });
}

void ControlsAutoHide::showControls() {
  visibility_->setValue(true);
  scheduleHide();
}

void ControlsAutoHide::toggleControls(bool mediaLoaded, bool error) {
  if (visible() && mediaLoaded && !error) {
    timer_->cancel();
    hide();
    return;
  }
  showControls();
}

void ControlsAutoHide::hide() { visibility_->setValue(false); }

}  // namespace cdl::player
