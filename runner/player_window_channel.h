#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>

#include "platform/channels/method_channel.h"

namespace cdl::runner {

inline const QString kPlayerWindowChannel = QStringLiteral("cinderlux/player_window");
// The multi-window plugin's channel on a player window's engine: "show" reveals the window,
// which starts hidden.
inline const QString kMultiWindowChannel = QStringLiteral("multi_window");

// One player window's close guard and its "cinderlux/player_window" channel. The user's close
// becomes "windowClosing" to the application; the window closes only after the application
// answers with "close".
class PlayerWindowState {
 public:
  // `toHost`: calls the application makes to the runner; `fromHost`: calls the runner makes to
  // the application. `closeWindow` closes the window once allowed; `showWindow` reveals it.
  PlayerWindowState(platform::BinaryMessenger* toHost, platform::BinaryMessenger* fromHost,
                    std::function<void()> closeWindow, std::function<void()> showWindow);
  ~PlayerWindowState();
  PlayerWindowState(const PlayerWindowState&) = delete;
  PlayerWindowState& operator=(const PlayerWindowState&) = delete;

  bool closeAllowed() const { return closeAllowed_; }
  // The user asked to close: true when the window may close now; otherwise "windowClosing" was
  // sent (one per request) and the window stays.
  bool closeRequested();

 private:
  platform::MethodChannel channel_;
  platform::MethodChannel multiWindowChannel_;
  platform::MethodChannel toApplication_;
  std::function<void()> closeWindow_;
  std::function<void()> showWindow_;
  bool closeAllowed_ = false;
};

// The process-wide table of player-window states, keyed by the top-level window.
class PlayerWindowTable {
 public:
  static PlayerWindowTable& instance();
  // Creates the state for a window that has none yet; a window keeps an existing one.
  PlayerWindowState* attach(const void* window, std::unique_ptr<PlayerWindowState> state);
  void remove(const void* window);
  PlayerWindowState* find(const void* window);
  void clear();

 private:
  std::map<const void*, std::unique_ptr<PlayerWindowState>> states_;
};

}  // namespace cdl::runner
