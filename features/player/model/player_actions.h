#pragma once

#include <QString>
#include <optional>

namespace cdl::player {

// Every keyboard command of the player, in the order of its help list.
enum class PlayerAction {
  togglePlay,
  stop,
  toggleFullscreen,
  jumpBackExtraShort,
  jumpForwardExtraShort,
  jumpBackShort,
  jumpForwardShort,
  jumpBackMedium,
  jumpForwardMedium,
  jumpBackLong,
  jumpForwardLong,
  faster,
  slower,
  fasterFine,
  slowerFine,
  normalSpeed,
  showPosition,
  jumpToTime,
  volumeUp,
  volumeDown,
  mute,
  nextAudioTrack,
  nextSubtitle,
  previousSubtitle,
  toggleSubtitles,
  subtitleDelayUp,
  subtitleDelayDown,
  audioDelayUp,
  audioDelayDown,
  cycleAspectRatio,
  cycleZoom,
  cycleZoomReverse,
  cycleFitMode,
  toggleControls,
  snapshot,
  cycleRepeat,
  openFile,
  shortcutHelp,
};

inline constexpr int kPlayerActionCount = 38;

// The action of a logical key (a Qt::Key; keypad keys carry keypad = true) with the modifiers
// held; none for keys the player does not use and whenever Meta is held.
std::optional<PlayerAction> resolvePlayerKey(int key, bool alt, bool meta, bool control, bool shift,
                                             bool keypad = false);

// The short key name shown in the help list and the context menu ("Ctrl+Alt+←", "−").
QString playerShortcutLabel(PlayerAction action);

// Actions that run once per key press, not again while the key is held.
bool isTogglePlayerAction(PlayerAction action);

// The action's name as in code ("jumpBackShort"), for logs and tests.
QString playerActionName(PlayerAction action);

}  // namespace cdl::player
