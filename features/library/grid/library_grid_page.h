#pragma once

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <functional>
#include <optional>

#include "data/library/library_repository.h"
#include "data/library/library_sql.h"
#include "features/library/grid/library_grid_rows.h"
#include "features/library/tiles/library_tiles.h"
#include "ui/adaptive/app_page.h"

class QScrollArea;

namespace cdl {

class AdaptiveTileGrid;
class AppButton;
class ArtworkService;
class LibraryService;

// How a grid page gets its rows and builds its tiles.
struct LibraryGridOptions {
  // One page of rows (offset, limit).
  using Loader = std::function<QCoro::Task<LibraryRows>(int offset, int limit)>;
  // The tile details of a page's ids; unset: `LibraryRepository::tileDetailsAsync`.
  using DetailsLoader = std::function<QCoro::Task<LibraryRows>(QStringList mediaIds)>;
  // The tile of a row; unset: a LibraryPosterTile (full date on), or a LibraryResumeTile when
  // landscape. The page keeps the tile and gives it newer rows through `LibraryTile::setRow`,
  // and another row's when it scrolled away, so a tile's actions read `LibraryTile::row`.
  using ItemBuilder =
      std::function<LibraryTile*(const LibraryRow& row, const MediaTileDetails& details)>;

  Loader loader;
  DetailsLoader detailsLoader;
  ItemBuilder itemBuilder;
  // Runs when a tile of the default builder is tapped.
  std::function<void(const LibraryRow& row)> onOpen;
  // Continue-watching rows (16:9 tiles) instead of listing rows.
  bool landscape = false;
  // The rows come from the library listing, so version groups may be repaired in place.
  bool posterQuery = false;
  // The listing content type ("movie", "series" or none), for the repair.
  std::optional<QString> contentType;
  // The loader's rows carry the listing's "total": the grid spans every item from the start,
  // reads the pages around the viewport wherever it is (placeholders until they arrive) and
  // forgets pages far from it.
  bool wholeListing = false;
};

// The paged grid behind a shelf's "All" (route "LibraryGridPage", page context "library_grid"):
// loads 60 rows at a time as the user scrolls (over the whole listing: the pages around the
// viewport wherever it is, see `LibraryGridOptions::wholeListing`) and follows the library
// change stream, patching the tiles of a metadata-only change, repairing the affected version
// groups of a small change and reloading otherwise (over the whole listing: reading the pages
// near the view again). Tiles are kept across changes and patched in place; only tiles near
// the viewport exist, those scrolled away are handed to rows coming into view or deleted, and
// their artwork leases go with them. Pages keep loading while the view is not filled.
class LibraryGridPage : public AppPage {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 60;
  static constexpr int kRepairLimit = 200;
  static constexpr int kPrefetchDistance = 600;
  // Over the whole listing: pages read at once, and pages kept beyond those around the view.
  static constexpr int kLoadsAtOnce = 2;
  static constexpr int kKeptPages = 3;
  // Tiles built in one turn of the event loop when a page lands.
  static constexpr int kFillPerTurn = 24;

  LibraryGridPage(const QString& title, LibraryService* library, ArtworkService* artwork,
                  LibraryGridOptions options, QWidget* parent = nullptr);
  // A title that follows the window's language.
  LibraryGridPage(LocalizedText title, LibraryService* library, ArtworkService* artwork,
                  LibraryGridOptions options, QWidget* parent = nullptr);
  ~LibraryGridPage() override;

  // The loaded rows, in listing order. They are kept packed: `row` unpacks one. Over the whole
  // listing, indices run over every item (`itemCount`), a row not read yet has an empty id, and
  // `rowCount` and `rowIds` tell only the rows read.
  int rowCount() const { return options_.wholeListing ? loadedCount_ : rows_.size(); }
  int itemCount() const { return rows_.size(); }
  const QString& rowId(int index) const { return rows_.id(index); }
  LibraryRow row(int index) const { return rows_.row(index); }
  QStringList rowIds() const;
  bool hasMore() const {
    return options_.wholeListing ? !totalKnown_ || loadedCount_ < rows_.size() : hasMore_;
  }
  // The pages of kPageSize rows read now (over the whole listing).
  QList<int> loadedPages() const;
  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  bool failedOnRefresh() const { return failedOnRefresh_; }
  int generation() const { return generation_; }
  const QString& revision() const { return revision_; }

  AdaptiveTileGrid* grid() const { return grid_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // "Retry" (object name "library-grid-retry"), visible while the last load failed.
  AppButton* retryButton() const { return retry_; }
  // The tile of a row id while it is built (near the viewport, or focused).
  LibraryTile* tileFor(const QString& mediaId) const;

  // The next page of 60 rows; nothing while loading or after the last page.
  QCoro::Task<void> loadNext();
  // Reloads as many rows as are loaded (at least 60), page by page; rows are replaced only when
  // the whole refresh succeeded.
  QCoro::Task<void> refresh();
  // Replaces the rows of the version groups the changed ids belong to, keeping the others.
  QCoro::Task<void> repairGroups(QSet<QString> changedIds);
  // One library change event (the change stream runs it).
  QCoro::Task<void> handleChange();
  // Lays newer tile columns (rows of `LibraryRepository::tileDetailsAsync`) over the loaded rows
  // of their ids and patches only those tiles; nothing is reloaded.
  void applyTileDetails(const LibraryRows& detailRows);

 signals:
  // After rows, hasMore, loading or failed changed and the grid was rebuilt.
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Home, End, Page Up and Page Down move the keyboard focus to the first, last loaded, or a
  // screen's worth of tiles away, scrolled into view; End also loads the next page.
  bool moveFocusByKey(int key);
  // Scrolls the tile at target into view and gives it the focus; false when it is not shown yet.
  bool showFocused(int target);

 private:
  struct Pending;

  QCoro::Task<bool> readDetails(QStringList ids, int generation);
  MediaTileDetails detailsFor(const QString& id) const;
  void setUp();
  void patchRows(const QSet<QString>& ids);
  // perTurn: as AdaptiveTileGrid::setItems.
  void rebuild(int perTurn = -1);
  void updateRetry();
  void scrolled();
  void loadWhileShort();
  void releaseTile(QWidget* widget);
  void dropSpareTiles();
  void syncVisible();
  QWidget* tileAt(int index);
  void dropUnusedTiles();
  void startTask(QCoro::Task<void> task);
  // Over the whole listing (library_grid_paging.cpp).
  QList<int> loadedIndices() const;
  std::pair<int, int> wantedPages() const;
  void queueLoadAround();
  void loadAround();
  QCoro::Task<void> loadPage(int page);
  void placePage(int page, LibraryRows rows, bool stale);
  void unloadPage(int page);
  void resetWindow();
  bool changeWindow(bool sameScope, const LibraryListingChanges& changes);

  LibraryService* library_;
  ArtworkService* artwork_;
  LibraryGridOptions options_;
  LibraryGridRows rows_;
  bool hasMore_ = true;
  bool loading_ = false;
  // The tile a key moved the focus to before it could be shown; -1 for none.
  int pendingFocus_ = -1;
  bool failed_ = false;
  bool failedOnRefresh_ = false;
  int generation_ = 0;
  QString revision_;
  int64_t progressRevision_ = 0;
  bool setUp_ = false;
  LibraryGridDetails details_;
  QHash<QString, QPointer<LibraryTile>> tiles_;
  // The row and details serials each built tile was last given.
  QHash<const LibraryTile*, std::pair<uint64_t, uint64_t>> shown_;
  // Tiles handed back by the grid in its current pass, given to rows coming into view.
  QList<QPointer<LibraryTile>> spare_;
  QScrollArea* scroll_ = nullptr;
  AdaptiveTileGrid* grid_ = nullptr;
  AppButton* retry_ = nullptr;
  QMetaObject::Connection changes_;
  // Over the whole listing: the pages read, being read, and read before a later change.
  QSet<int> loadedPages_;
  QSet<int> loadingPages_;
  QSet<int> stalePages_;
  int loadedCount_ = 0;
  bool totalKnown_ = false;
  bool aroundQueued_ = false;
  // Counted up by each change that moves rows, and by each that changes only tile details.
  uint64_t structuralSerial_ = 0;
  uint64_t detailSerial_ = 0;
};

}  // namespace cdl
