#include "features/library/grid/adaptive_tile_grid.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "ui/components/media_shelf.h"

namespace cdl {

AdaptiveTileLayout AdaptiveTileLayout::compute(double width, double minTileWidth, int minColumns,
                                               double aspect, double captionHeight) {
  AdaptiveTileLayout layout;
  const int fitting =
      static_cast<int>(std::floor((width + kColumnSpacing) / (minTileWidth + kColumnSpacing)));
  layout.columns = std::max({minColumns, fitting, 1});
  layout.tileWidth = (width - (layout.columns - 1) * kColumnSpacing) / layout.columns;
  if (layout.tileWidth < 0) layout.tileWidth = 0;
  layout.cellHeight = layout.tileWidth / aspect + captionHeight + 4;
  return layout;
}

double AdaptiveTileLayout::heightFor(int count) const {
  const int rows = rowsFor(count);
  if (rows == 0) return 0;
  return rows * cellHeight + (rows - 1) * kRowSpacing;
}

QRect AdaptiveTileLayout::cell(int index) const {
  const int row = index / columns;
  const int column = index % columns;
  const double x = column * (tileWidth + kColumnSpacing);
  const double y = row * (cellHeight + kRowSpacing);
  const int left = static_cast<int>(std::round(x));
  const int top = static_cast<int>(std::round(y));
  const int right = static_cast<int>(std::round(x + tileWidth));
  const int bottom = static_cast<int>(std::round(y + cellHeight));
  return QRect(left, top, right - left, bottom - top);
}

AdaptiveTileGrid::AdaptiveTileGrid(double minTileWidth, int minColumns, double aspect,
                                   QWidget* parent)
    : QWidget(parent), minTileWidth_(minTileWidth), minColumns_(minColumns), aspect_(aspect) {
  setObjectName(QStringLiteral("adaptive-tile-grid"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void AdaptiveTileGrid::setItems(int count, ItemBuilder builder, ItemRelease release, int perTurn) {
  count_ = std::max(0, count);
  builder_ = std::move(builder);
  release_ = std::move(release);
  // The focused tile's place is built again, so that a new list does not take focus away.
  const int focused = focusedIndex();
  // Every index is asked again; the builder decides whether an old tile serves.
  const QHash<int, QWidget*> previous = std::exchange(built_, {});
  updateGeometry();
  place(perTurn);
  if (focused >= 0 && focused < count_ && !built_.contains(focused) && width() > 0 && builder_) {
    if (QWidget* widget = buildAt(focused, currentLayout())) {
      widget->setGeometry(currentLayout().cell(focused));
      chainTabOrder();
    }
  }
  QSet<QWidget*> kept;
  for (QWidget* widget : std::as_const(built_)) kept.insert(widget);
  bool released = false;
  for (QWidget* widget : previous) {
    if (!widget || kept.contains(widget)) continue;
    widget->hide();
    if (release_) {
      release_(widget);
      released = true;
    }
  }
  if (released) emit tilesReleased();
}

int AdaptiveTileGrid::indexOf(const QWidget* widget) const {
  while (widget && widget->parentWidget() != this) widget = widget->parentWidget();
  if (!widget) return -1;
  for (auto it = built_.cbegin(); it != built_.cend(); ++it)
    if (it.value() == widget) return it.key();
  return -1;
}

void AdaptiveTileGrid::setVisibleRect(const QRect& rect) {
  if (rect == visible_) return;
  visible_ = rect;
  place();
}

void AdaptiveTileGrid::setCaptionHeight(double height) {
  captionHeight_ = height;
  updateGeometry();
  place();
}

double AdaptiveTileGrid::captionHeight() const {
  if (captionHeight_ >= 0) return captionHeight_;
  return ShelfMetrics::captionHeight(this);
}

AdaptiveTileLayout AdaptiveTileGrid::layoutFor(int width) const {
  return AdaptiveTileLayout::compute(width, minTileWidth_, minColumns_, aspect_, captionHeight());
}

int AdaptiveTileGrid::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(layoutFor(width).heightFor(count_)));
}

QSize AdaptiveTileGrid::sizeHint() const {
  const int width = this->width() > 0 ? this->width() : 400;
  return QSize(width, heightForWidth(width));
}

QSize AdaptiveTileGrid::minimumSizeHint() const { return QSize(0, 0); }

void AdaptiveTileGrid::setShowsPlaceholders(bool shows) {
  placeholders_ = shows;
  update();
}

void AdaptiveTileGrid::paintEvent(QPaintEvent* event) {
  if (!placeholders_ || count_ == 0 || width() <= 0) return;
  const AdaptiveTileLayout layout = currentLayout();
  const double stride = layout.cellHeight + AdaptiveTileLayout::kRowSpacing;
  if (stride <= 0) return;
  const QRect area = event->rect();
  const int firstRow = std::max(0, static_cast<int>(std::floor(area.top() / stride)));
  const int lastRow =
      std::min(layout.rowsFor(count_) - 1, static_cast<int>(std::floor(area.bottom() / stride)));
  QColor fill = palette().color(QPalette::WindowText);
  fill.setAlphaF(0.08);
  const double artwork = layout.tileWidth / aspect_;
  QPainter painter(this);
  for (int row = firstRow; row <= lastRow; ++row) {
    for (int column = 0; column < layout.columns; ++column) {
      const int index = row * layout.columns + column;
      if (index >= count_) break;
      if (QWidget* tile = built_.value(index, nullptr); tile && tile->isVisible()) continue;
      const QRect cell = layout.cell(index);
      painter.drawPixmap(cell.topLeft(), placeholder(cell.width(), artwork, fill));
    }
  }
}

const QPixmap& AdaptiveTileGrid::placeholder(int width, double height, const QColor& fill) {
  // An antialiased rounded shape costs a path each time; the cells of a width share one.
  const qreal ratio = devicePixelRatioF();
  if (placeholder_.isNull() || placeholderWidth_ != width || placeholderHeight_ != height ||
      placeholderFill_ != fill || placeholder_.devicePixelRatio() != ratio) {
    placeholderWidth_ = width;
    placeholderHeight_ = height;
    placeholderFill_ = fill;
    const QSize size(width, static_cast<int>(std::ceil(height)) + 1);
    placeholder_ = QPixmap(size * ratio);
    placeholder_.setDevicePixelRatio(ratio);
    placeholder_.fill(Qt::transparent);
    QPainter shape(&placeholder_);
    shape.setRenderHint(QPainter::Antialiasing);
    shape.setPen(Qt::NoPen);
    shape.setBrush(fill);
    shape.drawRoundedRect(QRectF(0, 0, width, height), 8, 8);
  }
  return placeholder_;
}

void AdaptiveTileGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool AdaptiveTileGrid::event(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    updateGeometry();
    place();
  }
  if (event->type() == QEvent::Show) shown_ = true;
  const bool result = QWidget::event(event);
  if (event->type() == QEvent::Show) place();
  return result;
}

QWidget* AdaptiveTileGrid::buildAt(int index, const AdaptiveTileLayout& layout) {
  QWidget* widget = builder_(index);
  if (!widget) return nullptr;
  if (widget->parentWidget() != this) widget->setParent(this);
  built_.insert(index, widget);
  widget->setGeometry(layout.cell(index));
  if (!widget->isVisibleTo(this)) widget->show();
  return widget;
}

int AdaptiveTileGrid::focusedIndex() const {
  // The window's focus widget, which it keeps while another window is active.
  const QWidget* focus = window() ? window()->focusWidget() : nullptr;
  if (!focus || !isAncestorOf(focus)) return -1;
  for (auto it = built_.cbegin(); it != built_.cend(); ++it) {
    if (it.value() && (it.value() == focus || it.value()->isAncestorOf(focus))) return it.key();
  }
  return -1;
}

namespace {

// The widget of a tile that Tab moves to: the tile itself or its first tab-focusable part.
QWidget* gridTabTarget(QWidget* tile) {
  if (tile->focusPolicy() & Qt::TabFocus) return tile;
  for (QWidget* child : tile->findChildren<QWidget*>()) {
    if ((child->focusPolicy() & Qt::TabFocus) && child->isVisibleTo(tile)) return child;
  }
  return nullptr;
}

}  // namespace

void AdaptiveTileGrid::chainTabOrder() {
  // Tiles are built and handed back in any order; Tab goes by index.
  QList<int> indices = built_.keys();
  std::sort(indices.begin(), indices.end());
  QWidget* previous = nullptr;
  for (int index : std::as_const(indices)) {
    QWidget* target = gridTabTarget(built_.value(index));
    if (!target) continue;
    if (previous && previous->nextInFocusChain() != target) QWidget::setTabOrder(previous, target);
    previous = target;
  }
}

void AdaptiveTileGrid::fill(int perTurn) {
  // The turn that asks may have done work of its own (rows arriving): building starts in the next.
  if (fillQueued_) return;
  fillPerTurn_ = perTurn;
  queueFill();
}

void AdaptiveTileGrid::queueFill() {
  fillQueued_ = true;
  if (!fillTimer_) {
    fillTimer_ = new QTimer(this);
    fillTimer_->setSingleShot(true);
    fillTimer_->setInterval(0);
    connect(fillTimer_, &QTimer::timeout, this, [this] {
      fillQueued_ = false;
      place(fillPerTurn_);
      emit tilesFilled();
    });
  }
  fillTimer_->start();
}

void AdaptiveTileGrid::place(int budget) {
  if (count_ == 0 || width() <= 0 || !builder_) return;
  // While a fill is queued, building is left to it, a turn at a time: a resize or a scroll
  // meanwhile only places the tiles there are.
  if (budget < 0 && fillQueued_) budget = 0;
  const int perTurn = budget;
  // Until it is first shown, a grid knows neither its width nor which tiles will be seen.
  if (!shown_) return;
  const AdaptiveTileLayout layout = currentLayout();
  const double stride = layout.cellHeight + AdaptiveTileLayout::kRowSpacing;
  if (stride <= 0) return;
  // Without a known viewport, the first screenful is built.
  const QRect seen = visible_.isValid() ? visible_ : QRect(0, 0, width(), 1000);
  auto indexRange = [&](int margin) {
    const QRect wanted = seen.adjusted(0, -margin, 0, margin);
    const int firstRow = std::max(0, static_cast<int>(std::floor(wanted.top() / stride)));
    const int lastRow = std::min(layout.rowsFor(count_) - 1,
                                 static_cast<int>(std::floor(wanted.bottom() / stride)));
    return std::pair<int, int>(firstRow * layout.columns,
                               std::min(count_ - 1, (lastRow + 1) * layout.columns - 1));
  };
  const auto [first, last] = indexRange(kBuildMargin);
  bool changed = false;
  bool released = false;
  if (release_) {
    // Tiles far away go first, so that the tiles coming into view may take their places (and
    // their artwork loads give way to the ones now seen).
    const auto [keepFirst, keepLast] = indexRange(std::max(kKeepMargin, seen.height() / 2));
    const int focused = focusedIndex();
    for (auto it = built_.begin(); it != built_.end();) {
      const int index = it.key();
      const bool kept = (index >= keepFirst && index <= keepLast) ||
                        (focused >= 0 && std::abs(index - focused) <= 1) || !it.value();
      if (kept) {
        ++it;
        continue;
      }
      QWidget* widget = it.value();
      it = built_.erase(it);
      widget->hide();
      release_(widget);
      changed = released = true;
    }
  }
  // With a budget, the seen cells are built first and what is left waits for the next turn.
  bool deferred = false;
  QElapsedTimer turn;
  turn.start();
  auto built = [&] {
    changed = true;
    if (budget < 0) return;
    --budget;
    if (budget > 0 && turn.elapsed() >= kFillTurnMs) budget = 0;
  };
  const auto [seenFirst, seenLast] = budget >= 0 ? indexRange(0) : std::pair<int, int>(0, -1);
  for (int index = seenFirst; index <= seenLast; ++index) {
    if (budget == 0) break;
    if (!built_.value(index, nullptr) && buildAt(index, layout)) built();
  }
  for (int index = first; index <= last; ++index) {
    QWidget* widget = built_.value(index, nullptr);
    if (!widget) {
      if (budget == 0) {
        deferred = true;
        continue;
      }
      if (buildAt(index, layout)) built();
      continue;
    }
    widget->setGeometry(layout.cell(index));
    if (!widget->isVisibleTo(this)) widget->show();
  }
  if (deferred && !fillQueued_) {
    fillPerTurn_ = perTurn;
    queueFill();
  }
  // Built tiles outside the wanted rows keep their places, so that scrolling back is free.
  for (auto it = built_.begin(); it != built_.end(); ++it) {
    if (it.key() < first || it.key() > last) it.value()->setGeometry(layout.cell(it.key()));
  }
  if (changed) chainTabOrder();
  if (changed && placeholders_) update();
  if (released) emit tilesReleased();
}

}  // namespace cdl
