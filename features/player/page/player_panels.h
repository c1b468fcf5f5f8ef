#pragma once

#include <QHash>
#include <QWidget>
#include <functional>
#include <optional>

#include "features/player/page/player_page_model.h"

namespace cdl::player {

class PlayerPage;

// Builds the view of one panel, or of one settings tab, from the page's state at this moment.
// The host owns the view and replaces it with a fresh build whenever the page changes, so a
// builder keeps no state of its own. `width` is the width the host offers the content.
using PlayerPanelBuilder = std::function<QWidget*(PlayerPage& page, int width)>;

struct PlayerPanelSpec {
  PlayerPanelBuilder build;
  // Also rebuilt on every playback snapshot (position, read speed), not only on page changes.
  bool followsSnapshots = false;
  // Shown in the side panel without the settings header and tabs: the view brings its own.
  bool ownsSidePanel = false;
};

// The panel builders of one page, by panel and by settings tab. The page opens a panel by its
// `PlayerPanel` value (`PlayerPage::openPanel`); the layouts ask the host for the view to show in
// the popover, the side panel or a television list. A panel without a builder shows nothing.
class PlayerPanelHost {
 public:
  // Replaces any builder of the same panel or tab.
  void set(PlayerPanel panel, PlayerPanelSpec spec);
  void setTab(SettingsTab tab, PlayerPanelSpec spec);
  const PlayerPanelSpec* find(PlayerPanel panel) const;
  const PlayerPanelSpec* findTab(SettingsTab tab) const;
  // The spec that decides what `panel` shows now: for the settings panel, its current tab's.
  const PlayerPanelSpec* current(const PlayerPage& page, PlayerPanel panel) const;
  // A fresh view of what `panel` shows now; null without a builder.
  QWidget* build(PlayerPage& page, PlayerPanel panel, int width) const;

 private:
  QHash<int, PlayerPanelSpec> panels_;
  QHash<int, PlayerPanelSpec> tabs_;
};

// The page's own panels: tracks, speed, sleep, help and the picture, sync and info tabs.
void installPlayerPanels(PlayerPanelHost& host);

// Panel contents that other views of the page show too.
// The statistics card over the video ("stats-overlay"); null while the overlay is off.
QWidget* buildPlayerStatsCard(PlayerPage& page);

}  // namespace cdl::player
