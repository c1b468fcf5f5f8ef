#pragma once

#include <QString>
#include <optional>

namespace cdl::player {

// Why the current media failed; the page turns each into its message.
enum class PlayerError { openFile, playbackCommand, protectedAudio, audioDiscRequired };

// The observable state of one player view. Replaced as a whole on every change.
struct PlayerState {
  std::optional<QString> name;  // display name; none while no media is loaded
  std::optional<PlayerError> error;
  bool busy = false;     // an open is in progress
  bool closing = false;  // a stop is in progress
  bool background = false;
  bool remote = false;  // the media's source is reached over the relay path

  bool operator==(const PlayerState&) const = default;
};

}  // namespace cdl::player
