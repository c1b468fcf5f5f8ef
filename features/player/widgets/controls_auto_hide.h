#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "features/player/widgets/player_timer.h"

namespace cdl::player {

// The shared controls-visible flag of a player (true at start). A host may hand one to the
// page; the page makes its own otherwise.
class ControlsVisibility : public QObject {
  Q_OBJECT
 public:
  explicit ControlsVisibility(bool visible = true, QObject* parent = nullptr)
      : QObject(parent), visible_(visible) {}
  bool value() const { return visible_; }
  void setValue(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    emit changed(visible_);
  }

 signals:
  void changed(bool visible);

 private:
  bool visible_;
};

// What keeps the controls on screen, read each time a hide is scheduled.
struct ControlsHideConditions {
  bool mounted = true;
  bool busy = false;         // an open or a stop runs
  bool boosting = false;     // hold-to-speed
  bool scrubbing = false;    // a seek-bar drag previews a position
  bool pointerDown = false;  // a pointer is pressed on the body
  bool barHovered = false;   // the pointer is over a bar
  int openDialogs = 0;
  bool panelOpen = false;
  bool error = false;    // the player shows an error
  bool playing = false;  // the engine status is playing
};

// Hides the controls 2 s after the last re-arm while media plays and nothing holds them.
class ControlsAutoHide : public QObject {
  Q_OBJECT
 public:
  static constexpr int kHideDelayMs = 2000;

  // `visibility` null: an own flag, true at start. `timers` empty: QTimer.
  ControlsAutoHide(std::function<ControlsHideConditions()> conditions,
                   ControlsVisibility* visibility = nullptr, PlayerTimerFactory timers = {},
                   QObject* parent = nullptr);
  ~ControlsAutoHide() override;

  ControlsVisibility* visibility() const { return visibility_; }
  bool visible() const;
  // Cancels the pending hide; starts a new one when nothing holds the controls.
  void scheduleHide();
  void cancel();
  bool pending() const;
  // Shows the controls when hidden, then schedules the hide.
  void showControls();
  // Hides at once when visible with media loaded and no error; otherwise shows.
  void toggleControls(bool mediaLoaded, bool error);
  // Hides now (the timer's own action).
  void hide();

 private:
  std::function<ControlsHideConditions()> conditions_;
  ControlsVisibility* visibility_;
  std::unique_ptr<PlayerTimer> timer_;
};

}  // namespace cdl::player
