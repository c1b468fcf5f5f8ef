#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "capabilities/sources/source_manager.h"
#include "features/library/home/home_controller.h"
#include "features/library/opener/media_opener.h"
#include "features/library/tiles/media_tile_info.h"
#include "ui/components/app_text.h"
#include "ui/theme/app_theme.h"

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace cdl {

class ArtworkService;
class LibraryService;
class MediaShelf;

// What the shell builds the home screen with.
struct HomePageOptions {
  // Opens the shell's add-videos page.
  std::function<void()> onAddVideo;
  // How many times the add-videos page reported added videos.
  int addVideoCount = 0;
  SourceManager* sources = nullptr;   // not owned
  LibraryService* library = nullptr;  // not owned
  // Plays a selection (the shell's play operation), which then owns its stream.
  MediaOpener::PlayOperation onPlay;
  // Plays a continue-watching row (the shell's history playback).
  std::function<void(const LibraryRow&)> onPlayHistory;
  // How the controller reads the library (tests); empty slots read the library.
  HomeReads reads;
  // The artwork service's cache directory; null: the application cache directory.
  std::function<QCoro::Task<QString>()> artworkCacheParent;
};

// The horizontal inset of the home screen: 48 on television, 30 from 600 px wide, else 16.
int homePadding(int width, bool television);

// One scan row's decision for a file source, by its status, its count and whether the shelves
// are empty.
enum class HomeScanRow { None, Scanning, FailedFull, FailedCompact, NothingFound };
HomeScanRow homeScanRow(const HomeScanState& state, bool shelvesEmpty);

// Text cut to a number of lines with an ellipsis on the last.
class HomeClampedText : public AppText {
  Q_OBJECT
 public:
  HomeClampedText(const QString& text, AppTextRole role, int maxLines, QWidget* parent = nullptr);
  void setMaxLines(int maxLines);
  const QString& fullText() const { return full_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString clamp(int width) const;
  QString full_;
  int maxLines_;
};

// The home screen: a status row per file source whose scan needs attention, then the continue
// watching, recently added, movies and TV shows shelves, or a centred empty state with "Add
// videos". Owns its controller and an artwork service; reloads are held back while it is covered.
class HomePage : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  explicit HomePage(HomePageOptions options, QWidget* parent = nullptr);
  ~HomePage() override;

  HomeController* controller() const { return controller_.get(); }
  ArtworkService* artwork();
  // The shell built the page again: reload, and when videos were added scroll to the top once
  // the frame is drawn.
  void rebuilt(int addVideoCount);
  const QSet<QString>& expandedFailures() const { return expandedFailures_; }
  QScrollArea* shelfList() const { return list_; }
  MediaOpener* opener() const { return opener_.get(); }
  // The shelf of a key ("resume", "recent", "movie", "series"), null while it is not shown.
  MediaShelf* shelf(const QString& key) const;
  // Pushes the grid behind a shelf's "All" (route "LibraryGridPage").
  void openAll(const QString& key);
  // Whether the tile details of the shown rows have been read since the last change.
  bool detailsCurrent() const { return detailsRead_ == detailsAsked_; }
  bool showsEmptyState() const;
  int padding() const;

  void applyTheme(const AppTheme& theme) override;

 Q_SIGNALS:
  // After every rebuild of the content (tests wait on it).
  void contentRebuilt();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The parts of the list, top to bottom: each is built again only when its key moves.
  enum Slot { HeroSlot, ScanSlot, ResumeSlot, RecentSlot, MovieSlot, SeriesSlot, SlotCount };

  void contentChanged();
  // Puts the shelf totals that came in into the shown shelves' action labels.
  void totalsChanged();
  QString posterActionLabel(const QString& key, const LibraryRows& rows) const;
  // full: every part is built again (the inset changed).
  void rebuild(bool full = false);
  void makeContent();
  void placeSlot(Slot slot, const QString& key, const std::function<QWidget*()>& build);
  // Names the tile details of the first rows of a shelf: it moves when any of them changes.
  QString detailsKey(const LibraryRows& rows) const;
  QCoro::Task<void> readDetails(QStringList ids, int asked);
  void keepDetails(const LibraryRows& rows);
  MediaTileDetails detailsOf(const LibraryRow& row) const;
  QWidget* buildPosterShelf(const QString& key, const QString& title, const LibraryRows& rows);
  QWidget* buildResumeShelf(const LibraryRows& rows);
  QWidget* buildTvHero(const LibraryRow& row);
  void openRow(const LibraryRow& row, QWidget* from);
  void playRow(const LibraryRow& row);
  QWidget* buildEmptyState(bool hasSources);
  QWidget* buildScanRow(const HomeScanState& state, HomeScanRow kind);
  QWidget* buildCompactFailure(const HomeScanState& state);
  void retry(const QString& fileSourceId);
  void toggleFailure(const QString& fileSourceId);
  QString sourceName(const FileSource& source) const;

  HomePageOptions options_;
  std::unique_ptr<HomeController> controller_;
  std::unique_ptr<ArtworkService> artwork_;
  std::unique_ptr<MediaOpener> opener_;
  QHash<QString, MediaTileDetails> details_;
  QHash<QString, std::string> detailTexts_;
  QWidget* content_ = nullptr;
  std::array<QWidget*, SlotCount> slots_{};
  std::array<std::optional<QString>, SlotCount> slotKeys_{};
  QString emptyKey_;
  int detailsAsked_ = 0;
  int detailsRead_ = 0;
  QHash<QString, QPointer<MediaShelf>> shelves_;
  QSet<QString> expandedFailures_;
  QStackedWidget* stack_ = nullptr;
  QScrollArea* list_ = nullptr;
  QWidget* empty_ = nullptr;
  int builtPadding_ = -1;
};

}  // namespace cdl
