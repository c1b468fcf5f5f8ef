/*
 * Lays out the desktop player page and handles its pointer input. The relayout method is the hub:
 * it reads the open panel, the page's size and the animated dock width, then places the video,
 * bars, prompt, barrier, side panel and popover in one pass. Panels come in two kinds, those that
 * float over the bar and those that take the right side. The side kind docks beside the video when
 * the page is wide enough and covers it otherwise. With a television layer present, the desktop
 * surfaces are hidden and that layer lies on top.
 */
#include <QLabel>
#include <QLayout>
#include <QVariantAnimation>
#include <cmath>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/page/player_page_views.h"
#include "features/player/page/player_tv_layer.h"
#include "features/player/widgets/player_chrome.h"
#include "features/player/widgets/player_skip_prompt.h"
#include "ui/tokens/app_spacing.h"

namespace cdl::player {

namespace {

// An empty optional equals no enumerator, so without an open panel both this test and takesTheSide
// are false. A panel in neither group leaves the popover and the side panel hidden.
bool floatsOverBar(std::optional<PlayerPanel> panel) {
  return panel == PlayerPanel::tracks || panel == PlayerPanel::speed ||
         panel == PlayerPanel::sleep || panel == PlayerPanel::help;
}

bool takesTheSide(std::optional<PlayerPanel> panel) {
  return panel == PlayerPanel::settings || panel == PlayerPanel::alignment;
}

// Popover figures: distance from the window's bottom and the room kept above it.
constexpr int kPopoverBottom = 76;
constexpr int kPopoverTopRoom = 72;
constexpr int kPopoverMargin = 16;
// Content padding 8 and border 1 on each side.
constexpr int kPopoverFrame = 18;

}  // namespace

bool PlayerPage::sideDocked() const { return takesTheSide(panel_) && width() >= kDockWidth; }

// Width of the content inside the popover's frame; 300 is the speed panel's width. In a 400 px
// window the help panel wants 560 and gets 400 - 32 = 368, and the outer max keeps a tiny window
// from giving a negative width.
int PlayerPage::popoverContentWidth() const {
  const int windowWidth = window()->width();
  int wanted = 300;
  if (panel_ == PlayerPanel::tracks) wanted = 520;
  if (panel_ == PlayerPanel::sleep) wanted = 260;
  if (panel_ == PlayerPanel::help) wanted = 560;
  return std::max(0, std::min(windowWidth - 2 * kPopoverMargin, wanted));
}

// Works in window coordinates, because the bottom distance and side margins are measured from the
// window, and maps the result into the page at the end. Without a floating panel the rectangle is
// empty.
QRect PlayerPage::popoverGeometry() const {
  if (!floatsOverBar(panel_)) return {};
  const QWidget* top = window();
  const int W = top->width();
  const int H = top->height();
  const int content = popoverContentWidth();
  // A 720 px high window allows 720 - 76 - 72 = 572. At 250 px the difference is 102, so the floor
  // of 160 applies.
  const int maxHeight = std::max(160, H - kPopoverBottom - kPopoverTopRoom);
  const int height = std::min(maxHeight, std::max(popover_->sizeHint().height(), 120));
  const int bottom = H - kPopoverBottom;
  QRect inWindow;
  if (panel_ == PlayerPanel::help) {
    // Help is centred on the part of the page left of the dock, which may still be sliding shut
    // after a side panel.
    const QRect area = QRect(mapTo(top, QPoint(0, 0)), QSize(width() - dockWidth_, this->height()));
    const int outer = content + kPopoverFrame;
    inWindow = QRect(area.center().x() - outer / 2, area.center().y() - height / 2, outer, height);
  } else {
    const int placement = panel_ == PlayerPanel::tracks  ? std::min(W - 32, 520)
                          : panel_ == PlayerPanel::sleep ? std::min(W - 32, 260)
                                                         : std::min(W - 32, 300);
    const int outer = placement + kPopoverFrame;
    QWidget* anchor = nullptr;
    if (panel_ == PlayerPanel::tracks) anchor = bottomBar_->tracksButton();
    if (panel_ == PlayerPanel::speed) anchor = bottomBar_->speedButton();
    // Right-aligned unless a visible anchor button is found below. The sleep panel has no anchor:
    // in a 1000 px window its outer width is 278 and its left edge 1000 - 16 - 278 = 706.
    int left = W - kPopoverMargin - outer;
    if (anchor && anchor->isVisibleTo(top) && anchor->width() > 0) {
      const int cx = anchor->mapTo(top, anchor->rect().center()).x();
      // Centred on the button, then pushed back inside the margins. For speed in a 1000 px window
      // with the button's centre at 950, 950 - 159 = 791 is cut to 1000 - 318 - 16 = 666. The
      // inner max keeps the upper bound from falling below the lower one, which std::clamp
      // requires.
      left = std::clamp(cx - outer / 2, kPopoverMargin,
                        std::max(kPopoverMargin, W - outer - kPopoverMargin));
    }
    inWindow = QRect(left, bottom - height, outer, height);
  }
  return QRect(mapFrom(top, inWindow.topLeft()), inWindow.size());
}

void PlayerPage::relayout() {
  if (!video_) return;
  const int w = width();
  const int h = height();
  if (tvLayer_) {
    // Television: the video, the status layers and the television body over them.
    video_->setGeometry(rect());
    statusLayers_->setGeometry(rect());
    for (QWidget* desktop : {static_cast<QWidget*>(topBar_), static_cast<QWidget*>(bottomBar_),
                             barrier_, popover_, sidePanel_})
      desktop->hide();
    placeSkipPrompt(rect(), 0);
    syncSubtitleLift(h);
    // The prompt belongs to the status layers: the television body lies over it.
    tvLayer_->setGeometry(rect());
    tvLayer_->raise();
    return;
  }
  const bool sideOpen = takesTheSide(panel_);
  const bool docked = sideOpen && w >= kDockWidth;
  const int target = docked ? kSideWidth : 0;
  // Starts a slide only when the width is off target and no slide to that target is running, so
  // repeated layout passes don't restart it. It begins at the current width: a dock closed while
  // 120 px wide slides back from 120.
  if (dockAnimation_->endValue().toInt() != target ||
      dockAnimation_->state() == QAbstractAnimation::Stopped) {
    if (dockWidth_ != target && (dockAnimation_->state() != QAbstractAnimation::Running ||
                                 dockAnimation_->endValue().toInt() != target)) {
      dockAnimation_->stop();
      dockAnimation_->setStartValue(dockWidth_);
      dockAnimation_->setEndValue(target);
      dockAnimation_->start();
    }
  }
  const QRect area(0, 0, std::max(0, w - dockWidth_), h);
  video_->setGeometry(area);

  statusLayers_->setGeometry(area);

  const bool bars = controlsVisible();
  topBar_->setVisible(bars);
  bottomBar_->setVisible(bars);
  // The host's control sits at the top right; the top bar's buttons end 8 px before it.
  const int inset = AppSpacing::page(this).right();
  const int overlayRoom = overlay_ ? inset + overlay_->width() + 8 : 0;
  if (auto* row = topBar_->layout()) {
    QMargins margins = row->contentsMargins();
    margins.setRight(std::max(12, overlayRoom));
    if (margins != row->contentsMargins()) row->setContentsMargins(margins);
  }
  if (bars) {
    topBar_->setGeometry(area.x(), 0, area.width(), topBar_->sizeHint().height());
    const int barHeight = bottomBar_->sizeHint().height();
    bottomBar_->setGeometry(area.x(), h - barHeight, area.width(), barHeight);
    // Every raise puts a widget above its siblings, so the order of these calls is the stacking
    // order: bars, host control, skip prompt, barrier, then the side panel or popover.
    topBar_->raise();
    bottomBar_->raise();
  }
  if (overlay_) {
    overlay_->move(area.x() + area.width() - inset - overlay_->width(), 12);
    overlay_->raise();
  }

  // Above where the bottom bar shows, whether it shows or not: the offer never moves under the
  // pointer when the controls appear.
  placeSkipPrompt(area, bottomBar_->sizeHint().height());
  syncSubtitleLift(bars ? h - bottomBar_->sizeHint().height() : h);

  // A docked panel gets no barrier, since the video stays free beside it.
  const bool barrier = floatsOverBar(panel_) || (sideOpen && !docked);
  barrier_->setVisible(barrier);
  if (barrier) {
    barrier_->setGeometry(area);
    barrier_->raise();
  }

  auto* side = static_cast<PlayerSidePanel*>(sidePanel_);
  if (sideOpen) {
    side->refresh();
    if (docked) {
      // The panel keeps its full width and only its left edge follows the animation, so it slides
      // in from beyond the page's right edge instead of being squeezed.
      side->setGeometry(w - dockWidth_, 0, kSideWidth, h);
    } else {
      const int width = std::min(w, kSideWidth);
      side->setGeometry(w - width, 0, width, h);
    }
    side->setVisible(docked ? dockWidth_ > 0 : true);
    side->raise();
  } else {
    side->hide();
  }

  auto* popover = static_cast<PlayerPopoverHost*>(popover_);
  if (floatsOverBar(panel_)) {
    popover->setObjectName(QStringLiteral("panel-") + playerPanelName(*panel_));
    // Set before popoverGeometry is called, because that reads the popover's size hint for the
    // height.
    popover->setContentWidth(popoverContentWidth());
    popover->setGeometry(popoverGeometry());
    popover->show();
    popover->raise();
  } else {
    popover->hide();
  }
}

// The page owns the control: the previous one is deleted and the new one reparented here. Passing
// the current control again must return early, or it would be deleted while still in use. Null
// just removes it.
void PlayerPage::setOverlayControl(QWidget* control) {
  if (overlay_ == control) return;
  delete overlay_.data();
  overlay_ = control;
  if (control && control->parentWidget() != this) control->setParent(this);
  relayout();
}

void PlayerPage::placeSkipPrompt(QRect area, int bottomRoom) {
  if (!skipPrompt_) return;
  const QSize size = skipPrompt_->sizeHint();
  // QRect's right() and bottom() are the last pixel inside, hence the + 1. In a 1000 px wide area
  // a 120 px prompt starts at 999 - 24 - 120 + 1 = 856 and ends 24 px before the edge.
  skipPrompt_->setGeometry(area.right() - 24 - size.width() + 1,
                           area.bottom() - bottomRoom - 24 - size.height() + 1, size.width(),
                           size.height());
  skipPrompt_->raise();
}

void PlayerPage::updateCursor() {
  // The pointer vanishes only together with the controls and only while media is named; an empty
  // page keeps its arrow.
  const bool hidden = !controlsVisible() && player_ && player_->state().name.has_value();
  video_->setCursor(hidden ? Qt::BlankCursor : Qt::ArrowCursor);
}

void PlayerPage::handleVideoClick() {
  // An open panel takes the click first, so dismissing it doesn't also pause playback.
  if (panel_) {
    closePanel();
  } else if (enabled()) {
    togglePlayback();
  } else {
    toggleControls();
  }
}

void PlayerPage::handleWheel(QPoint angleDelta, Qt::KeyboardModifiers modifiers) {
  if (!enabled()) return;
  // Qt's delta is positive when the wheel turns away from the user.
  const int dx = -angleDelta.x();
  const int dy = -angleDelta.y();
  // Sideways turning, or Shift with the wheel, seeks; plain vertical turning changes the volume.
  // Each event is one step whatever its size: a delta of y = -120 gives dy = 120 and lowers the
  // volume by 5.
  if (std::abs(dx) > std::abs(dy) || (modifiers & Qt::ShiftModifier)) {
    const int v = std::abs(dx) > std::abs(dy) ? dx : dy;
    jump(v > 0 ? std::chrono::seconds(3) : std::chrono::seconds(-3));
    return;
  }
  if (dy == 0) return;
  const int volume = snapshot()->volume + (dy < 0 ? 5 : -5);
  detach(setVolume(volume), QStringLiteral("Wheel volume"));
}

}  // namespace cdl::player
