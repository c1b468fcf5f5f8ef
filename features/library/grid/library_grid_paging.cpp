// The grid over the whole listing: it knows the count, reads the pages around the viewport
// wherever it is and forgets those far from it, so that a library of any size is crossed with
// the memory of a few pages.
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "features/library/grid/adaptive_tile_grid.h"
#include "features/library/grid/library_grid_page.h"

namespace cdl {

namespace {

// The listing's "total" as its rows carry it; -1 without one.
int64_t gridPagingTotal(const LibraryRows& rows) {
  if (rows.empty()) return -1;
  auto it = rows.front().find("total");
  if (it == rows.front().end() || !it->is_number_integer()) return -1;
  return it->get<int64_t>();
}

}  // namespace

QList<int> LibraryGridPage::loadedPages() const {
  QList<int> pages(loadedPages_.begin(), loadedPages_.end());
  std::sort(pages.begin(), pages.end());
  return pages;
}

QList<int> LibraryGridPage::loadedIndices() const {
  QList<int> indices;
  if (!options_.wholeListing) {
    indices.reserve(rows_.size());
    for (int i = 0; i < rows_.size(); ++i) indices << i;
    return indices;
  }
  for (int page : loadedPages()) {
    const int end = std::min(rows_.size(), (page + 1) * kPageSize);
    for (int i = page * kPageSize; i < end; ++i)
      if (rows_.loaded(i)) indices << i;
  }
  return indices;
}

std::pair<int, int> LibraryGridPage::wantedPages() const {
  const int total = rows_.size();
  const AdaptiveTileLayout layout = grid_->currentLayout();
  const double stride = layout.cellHeight + AdaptiveTileLayout::kRowSpacing;
  if (total == 0 || stride <= 0 || grid_->width() <= 0) return {0, 0};
  // A viewport above and below the one seen, so that scrolling finds its rows read.
  const int top =
      scroll_->verticalScrollBar()->value() - grid_->mapTo(scroll_->widget(), QPoint(0, 0)).y();
  const int height = std::max(1, scroll_->viewport()->height());
  const int firstRow = std::max(0, int(std::floor((top - height) / stride)));
  const int lastRow = std::max(0, int(std::floor((top + 2 * height) / stride)));
  const int first = std::min(total - 1, firstRow * layout.columns);
  const int last = std::min(total - 1, (lastRow + 1) * layout.columns - 1);
  return {first / kPageSize, last / kPageSize};
}

void LibraryGridPage::queueLoadAround() {
  if (aroundQueued_) return;
  aroundQueued_ = true;
  // After the frame: a drag of the scroll bar asks once for where it stopped.
  QTimer::singleShot(0, this, [this] { loadAround(); });
}

void LibraryGridPage::loadAround() {
  aroundQueued_ = false;
  if (!options_.wholeListing || failed_) return;
  if (!totalKnown_) {
    if (loadingPages_.isEmpty()) startTask(loadPage(0));
    return;
  }
  if (!isVisible()) return;
  const auto [first, last] = wantedPages();
  // Pages far away are forgotten, except the focused tile's.
  const int focused = grid_->indexOf(window() ? window()->focusWidget() : nullptr);
  const int focusedPage = focused >= 0 ? focused / kPageSize : -1;
  for (int page : loadedPages()) {
    const bool near = page >= first - kKeptPages && page <= last + kKeptPages;
    const bool wanted = page >= first && page <= last;
    if (page == focusedPage || (near && (wanted || !stalePages_.contains(page)))) continue;
    unloadPage(page);
  }
  // The pages on screen first, then outwards.
  const int centre = (first + last) / 2;
  QList<int> order;
  for (int page = first; page <= last; ++page) order << page;
  std::stable_sort(order.begin(), order.end(),
                   [centre](int a, int b) { return std::abs(a - centre) < std::abs(b - centre); });
  for (int page : std::as_const(order)) {
    if (loadingPages_.size() >= kLoadsAtOnce) break;
    if (loadingPages_.contains(page)) continue;
    if (loadedPages_.contains(page) && !stalePages_.contains(page)) continue;
    startTask(loadPage(page));
  }
}

QCoro::Task<void> LibraryGridPage::loadPage(int page) {
  QPointer<LibraryGridPage> self(this);
  const int generation = generation_;
  const uint64_t structural = structuralSerial_;
  loadingPages_.insert(page);
  loading_ = true;
  updateRetry();
  bool ok = false;
  LibraryRows rows;
  QCoro::Task<LibraryRows> loading = options_.loader(page * kPageSize, kPageSize);
  try {
    rows = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    ok = true;
  } catch (const std::exception& error) {
    qWarning("library grid: a page failed: %s", error.what());
  }
  if (!self) co_return;
  bool overlay = false;
  if (ok && self->generation_ == generation) {
    QStringList ids;
    ids.reserve(qsizetype(rows.size()));
    for (const LibraryRow& row : rows) ids << rowText(row, "id");
    // Details changed while they were read are read again, so that no change is lost.
    for (int pass = 0; ok && pass < 3; ++pass) {
      const uint64_t details = self->detailSerial_;
      QCoro::Task<bool> reading = self->readDetails(ids, generation);
      try {
        ok = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (const std::exception& error) {
        qWarning("library grid: reading a page's tiles failed: %s", error.what());
        ok = false;
      }
      if (!self || self->generation_ != generation) break;
      if (self->detailSerial_ == details) break;
      overlay = true;
    }
  }
  if (!self) co_return;
  if (self->generation_ != generation) {
    // The listing was started anew meanwhile.
    self->queueLoadAround();
    co_return;
  }
  self->loadingPages_.remove(page);
  self->loading_ = !self->loadingPages_.isEmpty();
  if (!ok) {
    self->failed_ = true;
    self->failedOnRefresh_ = false;
    self->updateRetry();
    emit self->stateChanged();
    co_return;
  }
  if (overlay) {
    for (LibraryRow& row : rows) {
      const QString id = rowText(row, "id");
      if (self->details_.contains(id)) row = self->detailsFor(id).overlay(row);
    }
  }
  self->placePage(page, std::move(rows), structural != self->structuralSerial_);
}

void LibraryGridPage::placePage(int page, LibraryRows rows, bool stale) {
  const int start = page * kPageSize;
  const int countBefore = totalKnown_ ? rows_.size() : -1;
  const int64_t counted = gridPagingTotal(rows);
  int total = rows_.size();
  if (counted >= 0) {
    total = static_cast<int>(counted);
  } else if (!totalKnown_ || start + int(rows.size()) > total) {
    // Without a count the grid grows a page beyond the last full one.
    total = start + int(rows.size()) + (int(rows.size()) == kPageSize ? kPageSize : 0);
  }
  if (rows.empty() && page == 0) total = 0;
  if (total != rows_.size()) {
    for (int loaded : loadedPages()) {
      if (loaded * kPageSize >= total) unloadPage(loaded);
    }
    if (total < rows_.size()) {
      for (int i = total; i < rows_.size(); ++i)
        if (rows_.loaded(i)) --loadedCount_;
    }
    rows_.resize(total);
  }
  totalKnown_ = true;
  const int end = std::min(total, start + kPageSize);
  for (int i = start; i < end; ++i) {
    const size_t at = static_cast<size_t>(i - start);
    if (at < rows.size()) {
      if (!rows_.loaded(i)) ++loadedCount_;
      const QString before = rows_.loaded(i) ? rows_.id(i) : QString();
      rows_.replace(i, std::move(rows[at]));
      if (!before.isEmpty() && before != rows_.id(i)) details_.remove(before);
    } else if (rows_.loaded(i)) {
      // Fewer rows than the count says: the listing changed; read again.
      details_.remove(rows_.id(i));
      rows_.unload(i);
      --loadedCount_;
      stale = true;
    }
  }
  const bool fresh = !loadedPages_.contains(page) && total == countBefore;
  if (start < total) loadedPages_.insert(page);
  if (stale) {
    stalePages_.insert(page);
  } else {
    stalePages_.remove(page);
  }
  if (!fresh) {
    // A listing's first page builds its screenful over a few turns, as a fresh page fills.
    rebuild(countBefore < 0 ? kFillPerTurn : -1);
    return;
  }
  // A page read for the first time only fills its placeholders: the tiles shown stay as they are.
  updateRetry();
  grid_->fill(kFillPerTurn);
  if (pendingFocus_ >= 0 && showFocused(pendingFocus_)) pendingFocus_ = -1;
  loadWhileShort();
  emit stateChanged();
}

void LibraryGridPage::unloadPage(int page) {
  const int end = std::min(rows_.size(), (page + 1) * kPageSize);
  for (int i = page * kPageSize; i < end; ++i) {
    if (!rows_.loaded(i)) continue;
    details_.remove(rows_.id(i));
    rows_.unload(i);
    --loadedCount_;
  }
  loadedPages_.remove(page);
  stalePages_.remove(page);
}

void LibraryGridPage::resetWindow() {
  ++generation_;
  rows_.clear();
  loadedPages_.clear();
  stalePages_.clear();
  loadingPages_.clear();
  loading_ = false;
  loadedCount_ = 0;
  totalKnown_ = false;
}

bool LibraryGridPage::changeWindow(bool sameScope, const LibraryListingChanges& changes) {
  if (!sameScope) {
    // Other sources: the listing starts again from the top.
    resetWindow();
    rebuild();
    queueLoadAround();
    return true;
  }
  if (changes.structural) {
    // The pages read stay shown until they are read again; a page being read meanwhile is read
    // again too.
    ++structuralSerial_;
    stalePages_ = loadedPages_;
    queueLoadAround();
    return true;
  }
  ++detailSerial_;
  return false;
}

}  // namespace cdl
