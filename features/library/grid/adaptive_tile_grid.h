#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QWidget>
#include <functional>

class QTimer;

namespace cdl {

// The cell layout of an adaptive grid for one available width.
struct AdaptiveTileLayout {
  int columns = 1;
  double tileWidth = 0;
  double cellHeight = 0;  // artwork height + caption height + 4

  static constexpr int kColumnSpacing = 12;
  static constexpr int kRowSpacing = 18;

  // columns = max(minColumns, floor((width + 12) / (minTileWidth + 12))).
  static AdaptiveTileLayout compute(double width, double minTileWidth, int minColumns,
                                    double aspect, double captionHeight);
  int rowsFor(int count) const { return count <= 0 ? 0 : (count + columns - 1) / columns; }
  double heightFor(int count) const;
  QRect cell(int index) const;
};

// A grid of tiles whose column count follows the width. Tiles are built lazily, only those
// near the visible part (`setVisibleRect`; none before the grid is first shown, when its width is
// the one it shows at), by the builder; the builder may hand back a tile it built before (the
// grid re-parents it), so a caller can keep tiles across changes of the list.
// With a release callback, tiles that scroll further than the keep margin away are hidden and
// handed back to it, so that a long list holds about three screens of tiles; without one, tiles
// stay built. The tile holding keyboard focus and its two neighbours are never handed back, and
// the built tiles follow each other in the tab order by index. Tiles that the current list no
// longer uses are hidden (or handed back), not deleted: their builder owns them.
class AdaptiveTileGrid : public QWidget {
  Q_OBJECT
 public:
  using ItemBuilder = std::function<QWidget*(int index)>;
  // Takes back a hidden tile the grid no longer shows; the builder may hand it out again.
  using ItemRelease = std::function<void(QWidget* tile)>;
  // Tiles this far above and below the visible part are built ahead of scrolling; a row
  // further away would only slow the first frame.
  static constexpr int kBuildMargin = 120;
  // Built tiles stay while they are within this far of the visible part, and at least half a
  // viewport, so that scrolling back and forth a little builds nothing.
  static constexpr int kKeepMargin = 2 * kBuildMargin;
  // A turn of a fill stops building after this long (at least one tile), however many tiles
  // its `perTurn` allows: tiles cost more on a slower machine, and the turn should not.
  static constexpr int kFillTurnMs = 5;

  AdaptiveTileGrid(double minTileWidth, int minColumns, double aspect, QWidget* parent = nullptr);

  // Replaces the list: every index is asked of the builder again when it comes into view. With
  // a `perTurn` of 0 or more, as many tiles are built in this turn (the seen cells first) and
  // the rest in later turns, as fill() does.
  void setItems(int count, ItemBuilder builder, ItemRelease release = {}, int perTurn = -1);
  int count() const { return count_; }
  // The rectangle of the grid (its own coordinates) that is on screen; tiles within
  // kBuildMargin above and below are built.
  void setVisibleRect(const QRect& rect);
  // The tile at index when it is built, else null.
  QWidget* builtItem(int index) const { return built_.value(index, nullptr); }
  int builtCount() const { return static_cast<int>(built_.size()); }
  // The index of a built tile, or of the built tile holding widget; -1 for none.
  int indexOf(const QWidget* widget) const;
  // Cells whose builder gave no tile yet are painted as placeholders.
  void setShowsPlaceholders(bool shows);
  // Asks the builder again, from the next turn of the event loop on, for the cells near the
  // visible part that have no tile: at most `perTurn` tiles a turn, and only for kFillTurnMs
  // (the seen cells first), so that many rows arriving at once do not hold the loop.
  void fill(int perTurn);
  // Two caption lines at the current text scale; overridable for tests of the layout.
  void setCaptionHeight(double height);
  double captionHeight() const;
  AdaptiveTileLayout currentLayout() const { return layoutFor(width()); }
  AdaptiveTileLayout layoutFor(int width) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  // After tiles were handed back to the release callback.
  void tilesReleased();
  // After tiles were built in a later turn of a fill.
  void tilesFilled();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place(int budget = -1);
  void queueFill();
  // The placeholder of a cell: its artwork's rounded shape.
  const QPixmap& placeholder(int width, double height, const QColor& fill);
  QWidget* buildAt(int index, const AdaptiveTileLayout& layout);
  int focusedIndex() const;
  void chainTabOrder();

  double minTileWidth_;
  int minColumns_;
  double aspect_;
  double captionHeight_ = -1;
  int count_ = 0;
  ItemBuilder builder_;
  ItemRelease release_;
  QRect visible_;
  QHash<int, QWidget*> built_;
  bool placeholders_ = false;
  QPixmap placeholder_;
  int placeholderWidth_ = 0;
  double placeholderHeight_ = 0;
  QColor placeholderFill_;
  bool fillQueued_ = false;
  int fillPerTurn_ = -1;
  // The later turns of a fill: a timer, not a posted call, so that the loop's other timers and
  // input get their turn between two.
  QTimer* fillTimer_ = nullptr;
  bool shown_ = false;
};

}  // namespace cdl
