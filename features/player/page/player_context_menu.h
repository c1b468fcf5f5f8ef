#pragma once

#include <QCoroTask>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QWidget;

namespace cdl::player {

class PlayerPage;

// One entry of the player's right-click menu: a command, a submenu, a heading or a divider.
struct PlayerMenuItem {
  QString key;                   // object name of the entry's action ("menu-" + a stable name)
  QString label;                 // empty for a divider
  std::function<void()> action;  // none: a submenu, a heading or an unavailable command
  bool checked = false;
  std::optional<char32_t> icon;  // a glyph of the player's icon font
  QList<PlayerMenuItem> items;   // the submenu's entries
  QString shortcut;              // drawn at the trailing end
  bool divider = false;

  // Enabled with sub-entries or an action; headings and unavailable commands are disabled.
  bool enabled() const { return !items.isEmpty() || static_cast<bool>(action); }
  static PlayerMenuItem makeDivider();
  // The entry whose label is `label` in this list (not in submenus); null when absent.
  const PlayerMenuItem* find(const QString& label) const;
};

// Lets a feature add entries to the menu: it receives the page and the top-level entries as
// the page built them and may insert or append (e.g. into the "Subtitles" submenu, whose key is
// "menu-subtitles"). Runs at every build, so it reads state and starts nothing.
using PlayerMenuExtension = std::function<void(PlayerPage& page, QList<PlayerMenuItem>& items)>;

// The menu of one page: its entries from the page's state now, the features' extensions, and
// the real menu opened at a point.
class PlayerContextMenu {
 public:
  void addExtension(PlayerMenuExtension extension);
  // The ordered top-level entries for the page's state now.
  QList<PlayerMenuItem> items(PlayerPage& page) const;
  // Opens the menu at a global position (non-blocking); the open menu keeps its entries.
  QMenu* open(PlayerPage& page, QPoint globalPos);
  // The menu open now, if any.
  QMenu* openMenu() const;

 private:
  std::vector<PlayerMenuExtension> extensions_;
  QMenu* open_ = nullptr;
};

// A secondary click on the video: reloads the audio and subtitle lists while media can be
// controlled, then opens the page's menu at the point.
QCoro::Task<void> openPlayerContextMenu(QPointer<PlayerPage> page, QPoint globalPos);

// The entry whose key is `key` anywhere in the tree; null when absent.
const PlayerMenuItem* findPlayerMenuItem(const QList<PlayerMenuItem>& items, const QString& key);

// The real menu of the entries, at least 240 wide, child of `parent`.
QMenu* buildPlayerMenu(const QList<PlayerMenuItem>& items, QWidget* parent);

}  // namespace cdl::player
