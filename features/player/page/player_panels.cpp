#include "features/player/page/player_panels.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "features/player/page/player_page.h"
#include "features/player/page/player_page_views.h"
#include "features/player/widgets/player_chrome.h"
#include "ui/theme/app_theme.h"

namespace cdl::player {

void PlayerPanelHost::set(PlayerPanel panel, PlayerPanelSpec spec) {
  panels_.insert(int(panel), std::move(spec));
}

void PlayerPanelHost::setTab(SettingsTab tab, PlayerPanelSpec spec) {
  tabs_.insert(int(tab), std::move(spec));
}

const PlayerPanelSpec* PlayerPanelHost::find(PlayerPanel panel) const {
  auto it = panels_.constFind(int(panel));
  return it == panels_.constEnd() || !it->build ? nullptr : &*it;
}

const PlayerPanelSpec* PlayerPanelHost::findTab(SettingsTab tab) const {
  auto it = tabs_.constFind(int(tab));
  return it == tabs_.constEnd() || !it->build ? nullptr : &*it;
}

const PlayerPanelSpec* PlayerPanelHost::current(const PlayerPage& page, PlayerPanel panel) const {
  if (panel == PlayerPanel::settings) return findTab(page.settingsTab());
  return find(panel);
}

QWidget* PlayerPanelHost::build(PlayerPage& page, PlayerPanel panel, int width) const {
  const PlayerPanelSpec* spec = current(page, panel);
  return spec ? spec->build(page, width) : nullptr;
}

namespace {

// Scrolls a panel that is taller than its host; as tall as its content otherwise, so that the
// popover fits it.
class PanelScrollArea : public QScrollArea {
 public:
  PanelScrollArea() {
    setObjectName(QStringLiteral("panel-scroll"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  }
  QSize sizeHint() const override {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    const int height = content->hasHeightForWidth() ? content->heightForWidth(viewport()->width())
                                                    : content->sizeHint().height();
    return QSize(content->sizeHint().width(), height);
  }
};

// Puts a fresh view into a host's content area in place of the last one.
void replacePanelView(QWidget* area, QWidget* view) {
  auto* layout = qobject_cast<QVBoxLayout*>(area->layout());
  if (!layout) {
    layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Out of the tree at once, so that lookups find only the fresh view; deleted later, since
    // the old view may be running the click that asked for this rebuild.
    if (QWidget* old = item->widget()) retireWidget(old);
    delete item;
  }
  if (view) {
    auto* scroll = new PanelScrollArea;
    view->setAutoFillBackground(false);
    scroll->setWidget(view);
    scroll->widget()->setAttribute(Qt::WA_TranslucentBackground);
    layout->addWidget(scroll);
    scroll->show();
  }
}

// A rebuild under a pressed button would drop the press (a slider drag, a held step button):
// the view waits until the button is up.
bool panelHeldByPointer(QWidget* area) {
  if (QApplication::mouseButtons() == Qt::NoButton) return false;
  for (QWidget* under = QApplication::widgetAt(QCursor::pos()); under;
       under = under->parentWidget()) {
    if (under == area) return true;
  }
  return false;
}

}  // namespace

void PlayerPage::refreshPanels(bool snapshotOnly) {
  if (!mounted_ || !popover_) return;
  auto* popover = static_cast<PlayerPopoverHost*>(popover_);
  auto* side = static_cast<PlayerSidePanel*>(sidePanel_);
  const bool floats = panel_ == PlayerPanel::tracks || panel_ == PlayerPanel::speed ||
                      panel_ == PlayerPanel::sleep || panel_ == PlayerPanel::help;
  const bool onSide = panel_ == PlayerPanel::settings || panel_ == PlayerPanel::alignment;
  const PlayerPanelSpec* spec = panel_ ? panels_.current(*this, *panel_) : nullptr;

  QWidget* area = floats ? popover->content() : onSide ? side->content() : nullptr;
  if (area && (!snapshotOnly || (spec && spec->followsSnapshots)) && !panelHeldByPointer(area)) {
    const int width = floats ? popoverContentWidth() : std::max(0, side->width() - 28);
    replacePanelView(area, spec ? spec->build(*this, width) : nullptr);
  }
  if (!floats) replacePanelView(popover->content(), nullptr);
  if (!onSide) replacePanelView(side->content(), nullptr);
  side->setChromeShown(!(spec && spec->ownsSidePanel));
  if (!snapshotOnly || statsOverlay_) statusLayers_->setStatsCard(buildPlayerStatsCard(*this));
}

}  // namespace cdl::player

namespace cdl::player {

void PlayerPage::setRotation(int quarterTurns) {
  rotation_ = ((quarterTurns % 4) + 4) % 4;
  rebuild();
}

void PlayerPage::setAdvancedTools(bool shown) {
  advancedTools_ = shown;
  rebuild();
}

void PlayerPage::resetFrame() {
  frame_ = VideoFrameSettings{};
  rebuild();
}

}  // namespace cdl::player
