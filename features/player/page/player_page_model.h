#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "features/player/model/player_time.h"
#include "features/player/model/video_frame.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

// The panels of the page; the tracks, speed, sleep and help panels float over the bar, the
// settings and alignment panels take the right side.
enum class PlayerPanel {
  tracks,
  audio,
  subtitles,
  sync,
  speed,
  sleep,
  help,
  info,
  settings,
  alignment
};
enum class SettingsTab { picture, sync, info };

// The view key of a panel's surface: "panel-" and the panel's name.
QString playerPanelName(PlayerPanel panel);

// Step sizes and delays of both hosts.
struct PlayerPrefs {
  std::chrono::seconds extraShortJump{3};
  std::chrono::seconds shortJump{10};
  std::chrono::seconds mediumJump{60};
  std::chrono::seconds longJump{300};
  std::chrono::milliseconds hideDelay{2000};
  int volumeStep = 5;
  std::chrono::milliseconds delayStep{50};
};

// The short feedback shown over the video: an icon, a text and an optional detail line.
struct PageFlash {
  char32_t icon = 0;
  QString text;
  std::optional<QString> detail;
  bool operator==(const PageFlash&) const = default;
};

// Glyphs of the page's controls and flashes (Lucide code points).
namespace glyph {
inline constexpr char32_t back = 57416;
inline constexpr char32_t more = 57526;
inline constexpr char32_t close = 57778;
inline constexpr char32_t play = 57660;
inline constexpr char32_t pause = 57646;
inline constexpr char32_t rewind = 57672;
inline constexpr char32_t forward = 57673;
inline constexpr char32_t volume = 57771;
inline constexpr char32_t muted = 57772;
inline constexpr char32_t tracks = 58276;
inline constexpr char32_t settings = 58010;
inline constexpr char32_t fullscreen = 57618;
inline constexpr char32_t exitFullscreen = 57626;
inline constexpr char32_t snapshot = 57444;
inline constexpr char32_t repeat = 57853;
inline constexpr char32_t jumpBack = 57671;
inline constexpr char32_t jumpForward = 57533;
inline constexpr char32_t clock = 57479;
inline constexpr char32_t speed = 57791;
inline constexpr char32_t stop = 57703;
inline constexpr char32_t repeatOff = 57670;
inline constexpr char32_t frame = 57515;
inline constexpr char32_t audio = 58714;
inline constexpr char32_t subtitles = 58276;
inline constexpr char32_t pictureInPicture = 58286;
}  // namespace glyph

}  // namespace cdl::player
