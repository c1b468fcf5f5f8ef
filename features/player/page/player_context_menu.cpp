#include "features/player/page/player_context_menu.h"

#include <QMenu>

#include "features/player/page/player_page.h"

namespace cdl::player {

PlayerMenuItem PlayerMenuItem::makeDivider() {
  PlayerMenuItem item;
  item.divider = true;
  return item;
}

const PlayerMenuItem* PlayerMenuItem::find(const QString& wanted) const {
  for (const PlayerMenuItem& item : items) {
    if (!item.divider && item.label == wanted) return &item;
  }
  return nullptr;
}

const PlayerMenuItem* findPlayerMenuItem(const QList<PlayerMenuItem>& items, const QString& key) {
  for (const PlayerMenuItem& item : items) {
    if (item.key == key) return &item;
    if (const PlayerMenuItem* inner = findPlayerMenuItem(item.items, key)) return inner;
  }
  return nullptr;
}

void PlayerContextMenu::addExtension(PlayerMenuExtension extension) {
  extensions_.push_back(std::move(extension));
}

QList<PlayerMenuItem> PlayerContextMenu::items(PlayerPage& page) const {
  QList<PlayerMenuItem> entries;
  for (const auto& extension : extensions_) extension(page, entries);
  return entries;
}

QMenu* PlayerContextMenu::open(PlayerPage& page, QPoint globalPos) {
  if (open_) open_->close();
  QMenu* menu = buildPlayerMenu(items(page), &page);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  open_ = menu;
  QObject::connect(menu, &QObject::destroyed, [this, menu] {
    if (open_ == menu) open_ = nullptr;
  });
  menu->popup(globalPos);
  return menu;
}

QMenu* PlayerContextMenu::openMenu() const { return open_; }

QCoro::Task<void> openPlayerContextMenu(QPointer<PlayerPage> page, QPoint globalPos) {
  if (!page) co_return;
  if (page->enabled()) {
    QCoro::Task<void> loading = page->loadTracks();
    co_await std::move(loading);
    if (!page) co_return;
  }
  page->contextMenu().open(*page, globalPos);
}

QMenu* buildPlayerMenu(const QList<PlayerMenuItem>& items, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setMinimumWidth(240);
  for (const PlayerMenuItem& item : items) {
    if (item.divider) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(item.label);
    action->setObjectName(item.key);
    action->setEnabled(item.enabled());
    if (item.action) QObject::connect(action, &QAction::triggered, menu, item.action);
  }
  return menu;
}

}  // namespace cdl::player
