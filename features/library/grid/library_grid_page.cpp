#include "features/library/grid/library_grid_page.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>

#include "capabilities/artwork/artwork_service.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "features/library/grid/adaptive_tile_grid.h"
#include "l10n/app_localizations.h"
#include "l10n/library_grid_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_button.h"
#include "ui/components/follow_language.h"
#include "ui/components/media_tiles.h"

namespace cdl {

namespace {

QString gridRowId(const LibraryRow& row) { return rowText(row, "id"); }

int64_t gridRowAddedAt(const LibraryRow& row) {
  auto it = row.find("added_at");
  if (it == row.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// Listing order: newest "added_at" first, ties by "id".
bool gridListingBefore(const LibraryRow& a, const LibraryRow& b) {
  const int64_t left = gridRowAddedAt(a);
  const int64_t right = gridRowAddedAt(b);
  if (left != right) return left > right;
  return gridRowId(a) < gridRowId(b);
}

// Tiles of closed grid pages, kept for the next page of the same services: its first screen
// takes tiles that are built, polished and known to accessibility, and only gives them rows.
// The tiles wait hidden without their artwork, each in a window of its own: a tile that leaves a
// window walks that window's whole focus chain, so a window of them all would cost each tile taken
// a walk over every other. The holders are kept for the tiles given next, and go with the artwork
// service.
class GridTilePool {
 public:
  struct Key {
    LibraryService* library = nullptr;
    ArtworkService* artwork = nullptr;
    bool landscape = false;
    bool television = false;
    bool operator==(const Key&) const = default;
  };
  static constexpr int kCapacity = 96;

  static GridTilePool& instance() {
    static GridTilePool pool;
    return pool;
  }

  // A kept tile for a page of key, or null; one last laid out at size when there is one, as it
  // is laid out again for nothing (cells of one width differ by a pixel or two).
  LibraryTile* take(const Key& key, const QSize& size) {
    if (!bound_ || !(key == key_)) return nullptr;
    tiles_.removeAll(nullptr);
    for (qsizetype i = tiles_.size() - 1; i >= 0; --i) {
      if (tiles_.at(i)->size() == size) return tiles_.takeAt(i).data();
    }
    return tiles_.isEmpty() ? nullptr : tiles_.takeLast().data();
  }

  // Keeps a tile of a closing page; false when it is not kept (the caller deletes it).
  bool give(const Key& key, LibraryTile* tile) {
    if (!key.artwork) return false;
    if (!bound_ || !(key == key_)) bind(key);
    tiles_.removeAll(nullptr);
    if (tiles_.size() >= kCapacity) return false;
    QWidget* holder = emptyHolder();
    if (!holder) return false;
    tile->releaseArtwork();
    tile->hide();
    tile->setParent(holder);
    tiles_.append(tile);
    return true;
  }

 private:
  // A holder whose tile was taken, or a new one.
  QWidget* emptyHolder() {
    holders_.removeAll(nullptr);
    for (const QPointer<QWidget>& holder : std::as_const(holders_)) {
      if (holder->children().isEmpty()) return holder;
    }
    if (holders_.size() >= kCapacity) return nullptr;
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("library-grid-tile-pool"));
    holders_.append(holder);
    return holder;
  }

  void unbind() {
    for (const QPointer<QWidget>& holder : std::as_const(holders_)) delete holder.data();
    holders_.clear();
    tiles_.clear();
    bound_ = false;
  }

  void bind(const Key& key) {
    unbind();
    delete guard_.data();
    key_ = key;
    bound_ = true;
    // Goes with either service or the application, and the kept tiles and holders with it.
    guard_ = new QObject(key.artwork);
    QObject* guard = guard_;
    auto drop = [this, guard] {
      if (guard_ == guard) unbind();
    };
    QObject::connect(key.artwork, &QObject::destroyed, guard, drop);
    if (key.library) QObject::connect(key.library, &QObject::destroyed, guard, drop);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, guard, drop);
  }

  Key key_;
  bool bound_ = false;
  QPointer<QObject> guard_;
  QList<QPointer<QWidget>> holders_;
  QList<QPointer<LibraryTile>> tiles_;
};

bool gridTileTelevision(const LibraryTile* tile) {
  auto* cover = qobject_cast<CoverTile*>(tile->content());
  return cover && cover->hoverable()->tvAction();
}

QScrollArea* gridBody() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("library-grid-scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  return scroll;
}

}  // namespace

LibraryGridPage::LibraryGridPage(const QString& title, LibraryService* library,
                                 ArtworkService* artwork, LibraryGridOptions options,
                                 QWidget* parent)
    : AppPage(title, gridBody(), PageContextData{QStringLiteral("library_grid"), {}, {}, {}}, {},
              true, parent),
      library_(library),
      artwork_(artwork),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("library-grid-page"));
  scroll_ = static_cast<QScrollArea*>(body());
  setAccessibleName(title);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("library-grid-content"));
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 20, 24, 32);
  column->setSpacing(12);
  retry_ = new AppButton(libraryGridText(this, LibraryGridText::Retry), AppButtonVariant::Ghost);
  retry_->setObjectName(QStringLiteral("library-grid-retry"));
  retry_->setAccessibleName(retry_->text());
  retry_->hide();
  column->addWidget(retry_, 0, Qt::AlignHCenter);
  grid_ = options_.landscape ? new AdaptiveTileGrid(147, 2, 16.0 / 9.0)
                             : new AdaptiveTileGrid(88, 3, 2.0 / 3.0);
  grid_->setAccessibleName(title);
  grid_->setShowsPlaceholders(options_.wholeListing);
  // Grid tiles are narrow: their cells leave room for two title lines.
  grid_->setProperty(kTileTitleLinesProperty, 2);
  column->addWidget(grid_);
  column->addStretch(1);
  scroll_->setWidget(content);
  scroll_->viewport()->setAutoFillBackground(false);
  connect(retry_, &QAbstractButton::clicked, this,
          [this] { startTask(failedOnRefresh_ ? refresh() : loadNext()); });
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scrolled(); });
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    syncVisible();
    loadWhileShort();
  });
  connect(grid_, &AdaptiveTileGrid::tilesReleased, this, [this] { dropSpareTiles(); });
  // A tile a key moved to may be built in a later turn of a page's fill.
  connect(grid_, &AdaptiveTileGrid::tilesFilled, this, [this] {
    if (pendingFocus_ < 0) return;
    const int target = std::exchange(pendingFocus_, -1);
    if (!showFocused(target)) {
      pendingFocus_ = target;
      return;
    }
    // The page the focus left may go now.
    loadWhileShort();
  });
  scroll_->viewport()->installEventFilter(this);
  // Before the scroll area, which would only scroll for these keys.
  grid_->installEventFilter(this);
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    if (pendingFocus_ >= 0 && showFocused(pendingFocus_)) pendingFocus_ = -1;
  });
  followLanguage(this, [this] {
    retry_->setText(libraryGridText(this, LibraryGridText::Retry));
    retry_->setAccessibleName(retry_->text());
    // Tiles are kept across changes: their subtitles are written again in the new language.
    for (const QPointer<LibraryTile>& tile : std::as_const(tiles_))
      if (tile) tile->setRow(tile->row(), tile->details());
  });
  setUp();
}

LibraryGridPage::LibraryGridPage(LocalizedText title, LibraryService* library,
                                 ArtworkService* artwork, LibraryGridOptions options,
                                 QWidget* parent)
    : LibraryGridPage(title ? title(parent) : QString(), library, artwork, std::move(options),
                      parent) {
  if (!title) return;
  setTitle(title);
  followLanguage(this, [this, title] {
    const QString shown = title(this);
    setAccessibleName(shown);
    grid_->setAccessibleName(shown);
  });
}

LibraryGridPage::~LibraryGridPage() {
  disconnect(changes_);
  // Later results of running loads find the page gone and drop themselves. Tiles of the default
  // builder go to the next page; the others are deleted.
  auto dispose = [this](LibraryTile* tile) {
    if (!tile) return;
    disconnect(tile, nullptr, this, nullptr);
    const GridTilePool::Key key{library_, artwork_, options_.landscape, gridTileTelevision(tile)};
    if (options_.itemBuilder || !GridTilePool::instance().give(key, tile)) delete tile;
  };
  // A tile that leaves a window walks the window's whole focus chain: the grid leaves it once
  // with all its tiles, which then leave the grid's own, shorter chain.
  std::unique_ptr<QWidget> detached;
  if (!options_.itemBuilder) {
    disconnect(scroll_->verticalScrollBar(), nullptr, this, nullptr);
    disconnect(grid_, nullptr, this, nullptr);
    grid_->removeEventFilter(this);
    grid_->hide();
    grid_->setParent(nullptr);
    detached.reset(std::exchange(grid_, nullptr));
  }
  for (const QPointer<LibraryTile>& tile : std::as_const(tiles_)) dispose(tile.data());
  for (const QPointer<LibraryTile>& tile : std::as_const(spare_)) dispose(tile.data());
}

void LibraryGridPage::setUp() {
  if (setUp_) return;
  setUp_ = true;
  if (library_ && !library_->isClosing() && !library_->repository().isClosed()) {
    revision_ = library_->repository().posterRevision();
    progressRevision_ = library_->repository().progressRevision();
    changes_ =
        connect(library_, &LibraryService::changed, this, [this] { startTask(handleChange()); });
  }
  // The first page now, so that the first frame can show it.
  startTask(options_.wholeListing ? loadPage(0) : loadNext());
}

void LibraryGridPage::startTask(QCoro::Task<void> task) {
  detach(std::move(task), QStringLiteral("library grid"));
}

QStringList LibraryGridPage::rowIds() const {
  QStringList ids;
  for (int i : loadedIndices()) ids << rows_.id(i);
  return ids;
}

LibraryTile* LibraryGridPage::tileFor(const QString& mediaId) const {
  return tiles_.value(mediaId).data();
}

void LibraryGridPage::showEvent(QShowEvent* event) {
  AppPage::showEvent(event);
  syncVisible();
  loadWhileShort();
}

bool LibraryGridPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    syncVisible();
    loadWhileShort();
  }
  if (watched == grid_ && event->type() == QEvent::Show) {
    // The scroll area shows a needed scroll bar a turn later, which would lay every tile out a
    // second time, narrower: it lays its children out now, before the grid builds its tiles.
    scroll_->setVerticalScrollBarPolicy(scroll_->verticalScrollBarPolicy());
  }
  if (watched == grid_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers other =
        key->modifiers() & ~Qt::ControlModifier & ~Qt::KeypadModifier;
    if (other == Qt::NoModifier && moveFocusByKey(key->key())) return true;
  }
  return AppPage::eventFilter(watched, event);
}

QCoro::Task<bool> LibraryGridPage::readDetails(QStringList ids, int generation) {
  QPointer<LibraryGridPage> self(this);
  ids.removeAll(QString());
  ids.removeDuplicates();
  if (ids.isEmpty()) co_return true;
  LibraryRows found;
  if (options_.detailsLoader) {
    QCoro::Task<LibraryRows> reading = options_.detailsLoader(ids);
    found = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } else if (library_ && !library_->repository().isClosed()) {
    QCoro::Task<LibraryRows> reading = library_->repository().tileDetailsAsync(ids);
    found = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  }
  if (!self || self->generation_ != generation) co_return false;
  for (const LibraryRow& row : found) self->details_.insert(row);
  co_return true;
}

MediaTileDetails LibraryGridPage::detailsFor(const QString& id) const {
  MediaTileDetails details;
  if (details_.contains(id)) details = MediaTileDetails::fromRow(details_.row(id));
  if (details.id.isEmpty()) details.id = id;
  return details;
}

namespace {

QStringList gridPageIds(const LibraryRows& rows) {
  QStringList ids;
  ids.reserve(static_cast<qsizetype>(rows.size()));
  for (const LibraryRow& row : rows) ids << gridRowId(row);
  return ids;
}

}  // namespace

QCoro::Task<void> LibraryGridPage::loadNext() {
  if (options_.wholeListing) {
    failed_ = false;
    updateRetry();
    queueLoadAround();
    co_return;
  }
  if (loading_ || !hasMore_) co_return;
  QPointer<LibraryGridPage> self(this);
  const int generation = generation_;
  loading_ = true;
  failed_ = false;
  updateRetry();
  bool ok = false;
  LibraryRows page;
  QCoro::Task<LibraryRows> loading = options_.loader(rows_.size(), kPageSize);
  try {
    page = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    ok = true;
  } catch (const std::exception& error) {
    qWarning("library grid: a page failed: %s", error.what());
  }
  if (!self || self->generation_ != generation) co_return;
  if (ok) {
    QCoro::Task<bool> reading = self->readDetails(gridPageIds(page), generation);
    try {
      ok = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      ok = false;
      qWarning("library grid: tile details failed: %s", qUtf8Printable(currentExceptionText()));
    }
    if (!self || self->generation_ != generation) co_return;
  }
  if (ok) {
    self->hasMore_ = static_cast<int>(page.size()) == kPageSize;
    for (LibraryRow& row : page) self->rows_.append(std::move(row));
  } else {
    self->failed_ = true;
    self->failedOnRefresh_ = false;
  }
  self->loading_ = false;
  self->rebuild();
}

QCoro::Task<void> LibraryGridPage::refresh() {
  if (options_.wholeListing) {
    failed_ = false;
    changeWindow(true, LibraryListingChanges{{}, true});
    co_return;
  }
  QPointer<LibraryGridPage> self(this);
  const int generation = ++generation_;
  const int target = std::max(rows_.size(), kPageSize);
  loading_ = true;
  failed_ = false;
  updateRetry();
  LibraryGridRows fresh;
  bool more = true;
  bool ok = true;
  while (more && fresh.size() < target) {
    LibraryRows page;
    QCoro::Task<LibraryRows> loading = options_.loader(fresh.size(), kPageSize);
    try {
      page = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      ok = false;
    }
    if (!self || self->generation_ != generation) co_return;
    if (!ok) break;
    QCoro::Task<bool> reading = self->readDetails(gridPageIds(page), generation);
    try {
      ok = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      ok = false;
    }
    if (!self || self->generation_ != generation) co_return;
    if (!ok) break;
    more = static_cast<int>(page.size()) == kPageSize;
    for (LibraryRow& row : page) fresh.append(std::move(row));
  }
  if (ok) {
    self->rows_ = std::move(fresh);
    self->hasMore_ = more;
  } else {
    qWarning("library grid: a refresh failed");
    self->failed_ = true;
    self->failedOnRefresh_ = true;
  }
  self->loading_ = false;
  self->rebuild();
}

QCoro::Task<void> LibraryGridPage::repairGroups(QSet<QString> changedIds) {
  QPointer<LibraryGridPage> self(this);
  const int generation = ++generation_;
  loading_ = true;
  const int loadedCount = rows_.size();
  const bool hadMore = hasMore_;
  const std::optional<LibraryRow> last =
      rows_.empty() ? std::nullopt : std::optional<LibraryRow>(rows_.row(rows_.size() - 1));
  bool ok = true;
  bool tooMany = false;
  QSet<QString> groups;
  try {
    LibraryRepository& repository = library_->repository();
    const QSet<QString> affected = repository.affectedListingIds(changedIds);
    tooMany = affected.size() > kRepairLimit;
    if (!tooMany) {
      groups = repository.groupKeys(affected);
      for (int i = 0; i < rows_.size(); ++i) {
        if (affected.contains(rows_.id(i))) groups.insert(rows_.versionGroup(i));
      }
    }
  } catch (const std::exception& error) {
    qWarning("library grid: reading the changed groups failed: %s", error.what());
    ok = false;
  }
  if (tooMany || !ok) {
    loading_ = false;
    QCoro::Task<void> refreshing = refresh();
    co_await std::move(refreshing);
    co_return;
  }
  QStringList groupList(groups.begin(), groups.end());
  std::sort(groupList.begin(), groupList.end());
  LibraryListingRequest request;
  request.limit = kRepairLimit;
  request.contentType = options_.contentType;
  request.onlyGroups = groupList;
  request.includeTotal = false;
  LibraryGridRows list;
  list.reserve(rows_.size());
  for (int i = 0; i < rows_.size(); ++i) {
    if (!groups.contains(rows_.versionGroup(i))) list.append(rows_, i);
  }
  // The kept rows' details stay current; only the rows read now need theirs.
  QStringList readIds;
  LibraryRows fetched;
  QCoro::Task<LibraryRows> fetching = library_->queryAsync(request);
  try {
    fetched = co_await std::move(fetching);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self || self->generation_ != generation) co_return;
  bool more = hadMore;
  if (ok) {
    // Only fetched rows inside the loaded window join; later ones come with later pages.
    for (const LibraryRow& row : fetched) {
      if (!hadMore || !last || !gridListingBefore(*last, row)) {
        list.append(row);
        readIds << gridRowId(row);
      }
    }
    list.sortByListing();
    const int target = std::max(loadedCount, kPageSize);
    const int limit = (hadMore || target >= list.size()) ? target : list.size();
    list.truncate(limit);
    while (ok && list.size() < limit && more) {
      LibraryListingRequest topUp;
      topUp.contentType = self->options_.contentType;
      topUp.includeTotal = true;
      topUp.limit = std::min(kRepairLimit, limit - list.size());
      topUp.offset = list.size();
      LibraryRows page;
      QCoro::Task<LibraryRows> topping = self->library_->queryAsync(topUp);
      try {
        page = co_await std::move(topping);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (const std::exception&) {
        ok = false;
      }
      if (!self || self->generation_ != generation) co_return;
      more = !page.empty();
      for (const LibraryRow& row : page) {
        list.append(row);
        readIds << gridRowId(row);
      }
    }
  }
  if (ok) {
    for (int i = 0; i < list.size(); ++i) {
      if (!self->details_.contains(list.id(i))) readIds << list.id(i);
    }
    QCoro::Task<bool> reading = self->readDetails(readIds, generation);
    try {
      ok = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      ok = false;
    }
    if (!self || self->generation_ != generation) co_return;
  }
  if (!ok) {
    qWarning("library grid: a repair failed; reloading");
    self->loading_ = false;
    QCoro::Task<void> refreshing = self->refresh();
    co_await std::move(refreshing);
    co_return;
  }
  self->rows_ = std::move(list);
  self->hasMore_ = more;
  self->loading_ = false;
  self->rebuild();
}

QCoro::Task<void> LibraryGridPage::handleChange() {
  if (!library_ || library_->isClosing() || library_->repository().isClosed()) co_return;
  QPointer<LibraryGridPage> self(this);
  LibraryRepository& repository = library_->repository();
  const QString current = repository.posterRevision();
  const int64_t progress = repository.progressRevision();
  const bool progressChange = options_.landscape && progress != progressRevision_;
  progressRevision_ = progress;
  if (progressChange) {
    revision_ = current;
    QCoro::Task<void> refreshing = refresh();
    co_await std::move(refreshing);
    co_return;
  }
  if (current == revision_) co_return;
  Json before = parseJson(revision_);
  Json now = parseJson(current);
  revision_ = current;
  if (!before.is_array() || before.empty() || !now.is_array() || now.empty()) {
    QCoro::Task<void> refreshing = refresh();
    co_await std::move(refreshing);
    co_return;
  }
  const int64_t counter = before[0].is_number_integer() ? before[0].get<int64_t>() : 0;
  before.erase(before.begin());
  now.erase(now.begin());
  const bool sameScope = before.dump() == now.dump();
  const LibraryListingChanges changes = repository.listingChangesSince(counter);
  if (options_.wholeListing && changeWindow(sameScope, changes)) co_return;
  if (sameScope && !changes.structural && (!loading_ || options_.wholeListing)) {
    // Metadata only: the loaded rows among the changed ids get their new tile columns.
    QStringList visible;
    for (int i : loadedIndices()) {
      if (changes.mediaIds.contains(rows_.id(i))) visible << rows_.id(i);
    }
    if (visible.isEmpty()) co_return;
    const int generation = generation_;
    QCoro::Task<bool> reading = readDetails(visible, generation);
    bool ok = false;
    try {
      ok = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      qWarning("library grid: reading changed tiles failed: %s",
               qUtf8Printable(currentExceptionText()));
    }
    if (!self || !ok || self->generation_ != generation) co_return;
    self->patchRows(changes.mediaIds);
    co_return;
  }
  if (sameScope && changes.mediaIds.size() <= kRepairLimit && options_.posterQuery && !loading_) {
    QCoro::Task<void> repairing = repairGroups(changes.mediaIds);
    co_await std::move(repairing);
    co_return;
  }
  if (!sameScope) {
    rows_.clear();
    rebuild();
  }
  QCoro::Task<void> refreshing = refresh();
  co_await std::move(refreshing);
}

void LibraryGridPage::applyTileDetails(const LibraryRows& detailRows) {
  QSet<QString> ids;
  for (const LibraryRow& row : detailRows) {
    ids.insert(gridRowId(row));
    details_.insert(row);
  }
  patchRows(ids);
}

void LibraryGridPage::patchRows(const QSet<QString>& ids) {
  for (int i : loadedIndices()) {
    const QString id = rows_.id(i);
    if (!ids.contains(id) || !details_.contains(id)) continue;
    const MediaTileDetails details = detailsFor(id);
    const LibraryRow row = details.overlay(rows_.row(i));
    rows_.replace(i, row);
    if (LibraryTile* tile = tileFor(id)) {
      tile->setRow(row, details);
      shown_.insert(tile, {rows_.serial(i), details_.serial(id)});
    }
  }
  emit stateChanged();
}

void LibraryGridPage::rebuild(int perTurn) {
  updateRetry();
  // Details of rows that left (a refresh or repair) go with them.
  if (details_.size() > rows_.size()) details_.keepOnly(rows_);
  grid_->setItems(
      rows_.size(), [this](int index) { return tileAt(index); },
      [this](QWidget* tile) { releaseTile(tile); }, perTurn);
  dropUnusedTiles();
  syncVisible();
  // A tile a key moved to before its row was read.
  if (pendingFocus_ >= 0 && showFocused(pendingFocus_)) pendingFocus_ = -1;
  // Rows that leave the view short of its prefetch distance ask for the next page.
  loadWhileShort();
  emit stateChanged();
}

QWidget* LibraryGridPage::tileAt(int index) {
  if (index < 0 || index >= rows_.size()) return nullptr;
  // A row not read yet shows the grid's placeholder.
  if (options_.wholeListing && !rows_.loaded(index)) return nullptr;
  const QString id = rows_.id(index);
  const std::pair<uint64_t, uint64_t> serials(rows_.serial(index), details_.serial(id));
  LibraryTile* built = tiles_.value(id).data();
  // A tile given this very row and details needs nothing unpacked.
  if (built && shown_.value(built) == serials) return built;
  // The tile keeps its own copy while it shows the row.
  LibraryRow row = rows_.take(index);
  MediaTileDetails details = detailsFor(id);
  if (built) shown_.insert(built, serials);
  if (LibraryTile* tile = built) {
    // Only a tile whose row or details changed is rebuilt.
    if (tile->row() != row || tile->details().fields != details.fields ||
        tile->details().childCount != details.childCount ||
        tile->details().seasonCount != details.seasonCount ||
        tile->details().posterArtwork != details.posterArtwork ||
        tile->details().thumbnailArtwork != details.thumbnailArtwork ||
        tile->details().backdropArtwork != details.backdropArtwork) {
      tile->setRow(std::move(row), std::move(details));
    }
    return tile;
  }
  LibraryTile* tile = nullptr;
  while (!tile && !spare_.isEmpty()) tile = spare_.takeLast().data();
  if (tile) {
    // A tile scrolled away shows this row now.
    tile->setRow(std::move(row), std::move(details));
  } else if (options_.itemBuilder) {
    tile = options_.itemBuilder(row, details);
  } else {
    tile = GridTilePool::instance().take(
        {library_, artwork_, options_.landscape, AppExperience::isTelevision(grid_)},
        grid_->currentLayout().cell(index).size());
    if (tile) {
      // In the grid first, so that it follows this window's language.
      tile->setParent(grid_);
      tile->setRow(std::move(row), std::move(details));
    } else if (options_.landscape) {
      tile = new LibraryResumeTile(library_, artwork_, std::move(row), std::move(details), {},
                                   false, grid_);
    } else {
      tile = new LibraryPosterTile(library_, artwork_, std::move(row), std::move(details), {}, true,
                                   false, grid_);
    }
    // Narrow tiles: their titles take two lines, as the grid's cells allow for.
    if (auto* cover = qobject_cast<CoverTile*>(tile->content())) cover->setTitleLines(2);
    // The tile's own row: it may show another row later.
    connect(tile, &LibraryTile::tapped, this, [this, tile] {
      if (options_.onOpen) options_.onOpen(tile->row());
    });
  }
  if (tile) {
    tiles_.insert(id, tile);
    shown_.insert(tile, serials);
  }
  return tile;
}

void LibraryGridPage::releaseTile(QWidget* widget) {
  auto* tile = qobject_cast<LibraryTile*>(widget);
  if (!tile) return;
  auto found = tiles_.find(tile->mediaId());
  if (found != tiles_.end() && found.value() == tile) tiles_.erase(found);
  shown_.remove(tile);
  // Its artwork lease goes now, so that the loads of the tiles coming into view do not wait
  // behind it.
  tile->releaseArtwork();
  spare_.append(tile);
}

void LibraryGridPage::dropSpareTiles() {
  for (const QPointer<LibraryTile>& tile : std::as_const(spare_)) {
    if (tile) tile->deleteLater();
  }
  spare_.clear();
}

void LibraryGridPage::dropUnusedTiles() {
  QSet<QString> ids;
  const QList<int> loaded = loadedIndices();
  ids.reserve(loaded.size());
  for (int i : loaded) ids.insert(rows_.id(i));
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    if (!it.value() || !ids.contains(it.key())) {
      shown_.remove(it.value().data());
      if (it.value()) it.value()->deleteLater();
      it = tiles_.erase(it);
    } else {
      ++it;
    }
  }
}

void LibraryGridPage::updateRetry() {
  retry_->setVisible(failed_);
  retry_->setEnabled(!loading_);
}

bool LibraryGridPage::moveFocusByKey(int key) {
  if (key != Qt::Key_Home && key != Qt::Key_End && key != Qt::Key_PageUp && key != Qt::Key_PageDown)
    return false;
  const int count = rows_.size();
  if (count == 0) return false;
  const AdaptiveTileLayout layout = grid_->currentLayout();
  const int current = std::max(0, grid_->indexOf(QApplication::focusWidget()));
  const double rowHeight = layout.cellHeight + AdaptiveTileLayout::kRowSpacing;
  const int screen =
      std::max(1, int(scroll_->viewport()->height() / std::max(1.0, rowHeight))) * layout.columns;
  int target = current;
  if (key == Qt::Key_Home) target = 0;
  if (key == Qt::Key_End) target = count - 1;
  if (key == Qt::Key_PageUp) target = std::max(0, current - screen);
  if (key == Qt::Key_PageDown) target = std::min(count - 1, current + screen);
  if (key == Qt::Key_End && hasMore_ && !loading_ && !options_.wholeListing) startTask(loadNext());
  // Rows just loaded: the grid may get its new height later; the tile is shown when it does.
  pendingFocus_ = showFocused(target) ? -1 : target;
  return true;
}

bool LibraryGridPage::showFocused(int target) {
  if (target >= rows_.size()) return false;
  const QRect cell = grid_->currentLayout().cell(target);
  const QPoint at = grid_->mapTo(scroll_->widget(), cell.center());
  scroll_->ensureVisible(at.x(), at.y(), 0, cell.height() / 2 + 8);
  // Home shows the top of the page too, above the first row.
  if (target == 0) scroll_->verticalScrollBar()->setValue(0);
  syncVisible();
  QWidget* tile = grid_->builtItem(target);
  if (!tile) return false;
  QWidget* focus = tile;
  for (QWidget* child : tile->findChildren<QWidget*>())
    if (child->focusPolicy() & Qt::TabFocus) {
      focus = child;
      break;
    }
  focus->setFocus(Qt::OtherFocusReason);
  const QRect seen = scroll_->viewport()->rect();
  return seen.contains(tile->mapTo(scroll_->viewport(), tile->rect().center()));
}

void LibraryGridPage::syncVisible() {
  if (!scroll_ || !grid_) return;
  const QRect viewport(QPoint(0, scroll_->verticalScrollBar()->value()),
                       scroll_->viewport()->size());
  // The viewport in the grid's own coordinates.
  const QPoint offset = grid_->mapTo(scroll_->widget(), QPoint(0, 0));
  grid_->setVisibleRect(viewport.translated(-offset));
}

void LibraryGridPage::scrolled() {
  syncVisible();
  loadWhileShort();
}

void LibraryGridPage::loadWhileShort() {
  if (options_.wholeListing) {
    queueLoadAround();
    return;
  }
  if (!hasMore_ || loading_ || failed_ || !isVisible()) return;
  const int count = rows_.size();
  // After the frame, and only when no other load changed the rows meanwhile. A view that its
  // rows do not fill has no extent left at all.
  QTimer::singleShot(0, this, [this, count] {
    if (rows_.size() != count || !hasMore_ || loading_ || failed_ || !isVisible()) return;
    if (grid_->width() <= 0) return;
    // From the grid's own height for its rows: the scroll bar learns it only after layouts
    // that may still be on their way.
    const int contentBottom = grid_->y() + grid_->heightForWidth(grid_->width()) +
                              scroll_->widget()->layout()->contentsMargins().bottom();
    const int seenBottom = scroll_->verticalScrollBar()->value() + scroll_->viewport()->height();
    if (std::max(0, contentBottom - seenBottom) < kPrefetchDistance) startTask(loadNext());
  });
}

}  // namespace cdl
