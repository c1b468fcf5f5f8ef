/*
 * Drives the library grid page end to end: real files are scanned into a real library, a page is
 * shown in a test window, and each test scrolls, presses keys or writes to the library and then
 * waits for the page to settle. The fixture hands the page a loader that it controls, so a test
 * can count the reads, note their offsets, make one fail, or hold one until a gate opens. Expected
 * rows come from synchronous queries that bypass that loader and leave its counters alone. Because
 * the page works in coroutines and follows library changes through the event loop, results are
 * polled for rather than read right after an action. Teardown closes the window before the
 * services that the page and its tiles point to.
 */
#include "features/library/grid/library_grid_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QFuture>
#include <QPainter>
#include <QPromise>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

#include "capabilities/library/library_scanner.h"
#include "core/async/await_future.h"
#include "data/library/library_errors.h"
#include "data/library/library_service.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/grid/adaptive_tile_grid.h"
#include "l10n/home_page_texts.h"
#include "l10n/library_grid_texts.h"
#include "tests/support/artwork_image_host.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"

namespace cdl {
namespace {

// A poster tile that counts how often it is built again after it was made.
class CountingPosterTile : public LibraryPosterTile {
 public:
  using LibraryPosterTile::LibraryPosterTile;
  // A virtual call made while the base constructor runs does not reach this class, so a build done
  // there is not counted and a fresh tile starts at 0.
  int rebuilds = 0;

 protected:
  void rebuild() override {
    ++rebuilds;
    LibraryPosterTile::rebuild();
  }
};

// The resize events that library tiles get while it lives.
class TileResizeCounter : public QObject {
 public:
  // A filter on the application object sees the events of all widgets in the main thread, so tiles
  // made after the counter are covered too. QObject's destructor takes the filter away again.
  TileResizeCounter() { qApp->installEventFilter(this); }
  // Keys are only compared as addresses and never followed, so an entry may outlive its tile.
  QHash<const QObject*, int> resizes;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false afterwards lets the event go on to the tile, so counting does not change the
    // layout under test.
    if (event->type() == QEvent::Resize && qobject_cast<LibraryTile*>(watched)) ++resizes[watched];
    return false;
  }
};

// A library made by the real service: files in a local folder, scanned by the real scanner.
class LibraryGridTest : public test::SourceManagerTest {
 public:
  // The order matters: the base class prepares the folder and the source manager's surroundings,
  // the scanner needs an open library, and it follows the sources only once they are loaded.
  void SetUp() override {
    SourceManagerTest::SetUp();
    sources_ = manager(false);
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*library_);
    test::run(sources_->load());
    scanner_->followSources(*sources_);
  }

  // Closing the window first ends the page while the artwork service, library and sources it holds
  // as plain pointers still exist. The artwork service is disposed next, and its object goes only
  // after the pending events have run.
  void TearDown() override {
    host_.reset();
    if (artwork_) artwork_->dispose();
    // Several rounds, because handling one event or deletion can post another.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      // processEvents called outside a running event loop leaves deleteLater requests pending, so
      // they are sent by hand.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    artwork_.reset();
    if (library_) library_->close();
    test::run(sources_->dispose());
  }

  // Films "Film 001 2001.mkv" ... scanned into the library.
  void scanFilms(int count) {
    // The year is 1950 + i % 70, so it stays within 1950 to 2019: film 1 becomes "Film 001
    // 1951.mkv", film 70 "Film 070 1950.mkv". Three padded digits keep the names in number order
    // when sorted as text, up to 999.
    for (int i = 1; i <= count; ++i) {
      QFile file(
          folder() +
          QStringLiteral("/Film %1 %2.mkv").arg(i, 3, 10, QLatin1Char('0')).arg(1950 + i % 70));
      // A fatal assertion in a helper returns from the helper only; the calling test goes on and
      // fails at its own checks.
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("video");
    }
    scan();
  }
  void scan() {
    // The source is saved and registered once. A test that adds files later calls scan() again,
    // which then scans the same source id.
    if (fileSource_.isEmpty()) {
      test::run(sources_->save(local(QStringLiteral("lib")), QString()));
      fileSource_ = test::run(scanner_->addFileSourceAsync(QStringLiteral("lib"),
                                                           QStringLiteral("Media"), std::nullopt));
    }
    test::run(scanner_->scan(fileSource_, sources_.get()));
    // What identification leaves: a film record per film, episodes below a series and season.
    test::run(library_->write([](LibraryWriteScope& scope) {
      MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
      auto rows = scope.database().prepare("SELECT id,title FROM media ORDER BY id");
      // The rows are copied out before anything is written, so the loop below does not change
      // tables while this query is still being stepped.
      QList<QPair<QString, QString>> media;
      while (rows.step()) media.append({rows.textAt(0), rows.textAt(1)});
      // The title at this point is the file name: "Film 001 1951.mkv" gives the film title "Film
      // 001" and the year 1951.
      static const QRegularExpression film(QStringLiteral("^(Film \\d+) (\\d{4})\\.mkv$"));
      // Not anchored at the start, so a name of any length may come before the numbers: "Thrones
      // S01E02.mkv" gives season 1 and episode 2.
      static const QRegularExpression episode(QStringLiteral("S(\\d+)E(\\d+)\\.mkv$"));
      for (const auto& [id, title] : media) {
        // Gives the medium its metadata state before the calls below read its observations and
        // revision.
        metadata.ensure(id);
        // Media seeded by an earlier scan() are skipped, so a second scan seeds only the new files
        // and does not apply the same record twice.
        if (metadata.observations(id).size() > 0) continue;
        MetadataRecord record;
        record.ref.provider = QStringLiteral("file");
        record.ref.id = id;
        if (const auto m = film.match(title); m.hasMatch()) {
          // The year also spreads the ratings: 5 + (year % 50) / 10 runs from 5.0 to 9.9, so 1951
          // gets 5.1 and 1999 gets 9.9.
          const int year = m.captured(2).toInt();
          record.fields = {{"title", m.captured(1).toStdString()},
                           {"kind", "movie"},
                           {"year", year},
                           {"ratings", {{"tmdb", {{"value", 5 + (year % 50) / 10.0}}}}}};
        } else if (const auto e = episode.match(title); e.hasMatch()) {
          // The kind is set on the episode's own reference; a film keeps the one that a new
          // reference starts with.
          record.ref.kind = MediaKind::episode;
          record.fields = {{"title", title.section(QLatin1Char('.'), 0, 0).toStdString()},
                           {"kind", "episode"},
                           {"season", e.captured(1).toInt()},
                           {"episode", e.captured(2).toInt()}};
          // Each episode names the same series and season ids, so all episode files hang below one
          // series. The season is fixed at 1 whatever the file name says, so seeded episodes
          // should all be of season 1.
          MetadataRecord series;
          series.ref = {QStringLiteral("file"), MediaKind::series, QStringLiteral("thrones")};
          series.fields = {{"title", "Thrones"}, {"kind", "series"}, {"year", 2011}};
          MetadataRecord season;
          season.ref = {QStringLiteral("file"), MediaKind::season, QStringLiteral("thrones:1")};
          season.fields = {{"title", "Season 1"}, {"kind", "season"}, {"season", 1}};
          // The last argument carries the media id, so two episodes of one series do not share a
          // key.
          metadata.attachHierarchy(id,
                                   {{series, QStringLiteral("file:thrones")},
                                    {season, QStringLiteral("file:thrones:1")}},
                                   QStringLiteral("seed-hierarchy-") + id);
        }
        // The revision is read here, after the hierarchy was attached, and not carried over from
        // before, so that it matches the state this record is applied to.
        metadata.apply(id, record, 0, metadata.revision(id), QStringLiteral("seed-") + id,
                       QStringLiteral("filename"));
        // Runs for each newly seeded medium once its record is applied, also for one whose name
        // matched neither pattern and whose record has no fields.
        metadata.rebuild(id);
      }
    }));
  }

  // Posters on the image host, selected for every media as identification leaves them.
  void posters() {
    // The host must run before the service is attached to it and before any descriptor names one
    // of its images.
    images_ = std::make_unique<test::ArtworkImageHost>();
    ASSERT_TRUE(images_->error().isEmpty()) << images_->error().toStdString();
    const QString parent = dir_.path() + "/cache";
    ArtworkServiceOptions options;
    options.cacheParent = [parent] { return gridCacheParent(parent); };
    artwork_ = std::make_unique<ArtworkService>(sources_.get(), options);
    images_->attach(*artwork_->httpClient());
    // This cache is shared by the whole process and image names such as "poster0.png" come back in
    // each test, so a picture left by an earlier test could show up here.
    ArtworkImageCache::instance().clear();
    QStringList ids;
    auto rows = library_->repository().library().prepare("SELECT id,title FROM media ORDER BY id");
    QStringList titles;
    while (rows.step()) {
      // Ordering by id ties the index to the medium: the same i picks the id, the title, the image
      // name and the poster's colours.
      ids << rows.textAt(0);
      titles << rows.textAt(1);
    }
    QList<QPair<QString, QString>> selections;
    for (int i = 0; i < ids.size(); ++i) {
      const QString name = QStringLiteral("poster%1.png").arg(i);
      // Served before the selection is written, so a page that reacts to the write can already
      // fetch the image.
      images_->servePng(name, gridPosterImage(i, titles[i]));
      selections.append(
          {ids[i], QString::fromStdString(test::ArtworkImageHost::remote(name).toJson().dump())});
    }
    // All selections go in through one write of the library writer. INSERT OR REPLACE lets a row
    // that is already there for the same key be replaced instead of failing the write.
    test::run(library_->write([selections](LibraryWriteScope& scope) {
      for (const auto& [id, descriptor] : selections) {
        scope.database().execute(
            "INSERT OR REPLACE INTO artwork_selections(media_id,type,descriptor,locked) VALUES "
            "(?,'poster',?,0)",
            id, descriptor);
      }
    }));
  }
  // The text is taken by value because a coroutine keeps its parameters in its own frame; a
  // reference could outlive the caller's string.
  static QCoro::Task<QString> gridCacheParent(QString parent) { co_return parent; }
  // QCoro tasks start running when called, and this one awaits nothing, so it is already finished
  // when the loader returns it. The test of rows read before the page shows depends on that.
  static QCoro::Task<LibraryRows> gridRowsNow(LibraryRows rows) { co_return rows; }
  static QImage gridPosterImage(int index, const QString& title) {
    QImage image(300, 450, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 300, 450);
    // The hue steps by 47 degrees and wraps at 360, so neighbouring posters look different: index
    // 0 has hue 0, index 1 has 47, index 8 has 376 - 360 = 16. The gradient ends 60 degrees
    // further on.
    gradient.setColorAt(0, QColor::fromHsv((index * 47) % 360, 160, 200));
    gradient.setColorAt(1, QColor::fromHsv((index * 47 + 60) % 360, 200, 90));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(34);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap,
                     title.section(QLatin1Char('.'), 0, 0));
    return image;
  }

  // Opens a page over an ordinary paged listing. Calling it again replaces the window, which is
  // how some tests close one page and open the next.
  LibraryGridPage* openGrid(bool posterQuery = true, QSize size = QSize(800, 700),
                            LibraryGridOptions::ItemBuilder itemBuilder = {}) {
    LibraryGridOptions options;
    options.posterQuery = posterQuery;
    options.itemBuilder = std::move(itemBuilder);
    options.loader = [this](int offset, int limit) {
      // Counted before the failure check, so a page that is made to fail counts as a query as
      // well.
      ++listingQueries_;
      if (failNext_) {
        // Cleared before failing, so exactly one load fails and the retry after it succeeds.
        failNext_ = false;
        return failedPage();
      }
      LibraryListingRequest request;
      request.offset = offset;
      request.limit = limit;
      return library_->queryAsync(request);
    };
    // Assigning the new host destroys the old one with its page, and this happens before the new
    // page is constructed below. Tiles given up by the old page are thus ready for the new one.
    host_ = std::make_unique<test::UiHost>(brightness_, locale_);
    host_->resize(size);
    auto* page =
        new LibraryGridPage(QStringLiteral("Movies"), library_.get(), artwork_.get(), options);
    host_->showPage(page);
    return page;
  }
  static QCoro::Task<LibraryRows> failedPage() {
    // The co_return below makes this function a coroutine, so the exception is kept in the task
    // and comes out where the page awaits it. A plain function would throw straight out of the
    // loader call.
    throw LibraryStateError(QStringLiteral("Library closed"));
    co_return LibraryRows();
  }

  QStringList ids(const LibraryRows& rows) {
    QStringList list;
    for (const LibraryRow& row : rows) list << rowText(row, "id");
    return list;
  }
  // Asks the library directly, so the expected order does not come from the page and
  // listingQueries_ does not move.
  QStringList listing(int limit) {
    LibraryListingRequest request;
    request.limit = limit;
    return ids(library_->query(request));
  }
  // Writes through the library writer, as the metadata runtime does.
  void overrideTitle(const QStringList& mediaIds, const QString& prefix) {
    // One write for all ids, so the page learns of them as one library change; the test with more
    // than 200 changes relies on this.
    test::run(library_->write([mediaIds, prefix](LibraryWriteScope& scope) {
      MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
      for (const QString& id : mediaIds) {
        metadata.ensure(id);
        // The new title is the prefix and the first six characters of the id: "Renamed " for
        // bulk-01200 gives "Renamed bulk-0". Bulk films may therefore share a title, and tests
        // look only at the prefix.
        metadata.overrideField(id, QStringLiteral("title"),
                               OrderedJson((prefix + id.left(6)).toStdString()),
                               metadata.revision(id));
      }
    }));
  }
  // Media with the same association count as versions of one film, so giving two of them one work
  // id merges their rows.
  void matchMovie(const QStringList& mediaIds, const QString& workId) {
    const std::string association =
        Json{{"provider", "tmdb"}, {"kind", "movie"}, {"id", workId.toStdString()}}.dump();
    test::run(library_->write([mediaIds, association](LibraryWriteScope& scope) {
      for (const QString& id : mediaIds) {
        // An UPDATE touches only rows that exist: a medium without a metadata state stays
        // unmatched. Scanned films have one; bulk films need ensure() first, which overrideTitle
        // calls.
        scope.database().execute("UPDATE metadata_state SET association=? WHERE media_id=?",
                                 QString::fromStdString(association), id);
      }
    }));
  }
  bool idle(LibraryGridPage* page) { return !page->loading(); }

  // A grid over the whole listing. Its loader notes each page's offset; while `holdPages_` or
  // `holdDetails_` is set, a page's rows or tile details are read and then held until it opens.
  LibraryGridPage* openWholeListing() {
    // Unlike openGrid, this leaves listingQueries_ alone and notes offsets instead, since these
    // tests ask where pages were read and not only how many.
    LibraryGridOptions options;
    options.posterQuery = true;
    options.wholeListing = true;
    QPointer<LibraryService> library(library_.get());
    options.loader = [this, library](int offset, int limit) {
      // Noted when the page asks, before any gate, so held reads are in the list as well.
      offsets_ << offset;
      LibraryListingRequest request;
      request.offset = offset;
      request.limit = limit;
      // The gate is picked up as it stands at this call. Setting or clearing the member later
      // neither holds nor frees a read that has already begun.
      return heldRead(library->queryAsync(request), holdPages_, &heldIds_);
    };
    options.detailsLoader = [this, library](QStringList mediaIds) {
      // Details add their ids to the same list as pages do, so a test that waits on heldIds_ sets
      // only the one gate it means.
      return heldRead(library->repository().tileDetailsAsync(mediaIds), holdDetails_, &heldIds_);
    };
    host_ = std::make_unique<test::UiHost>(brightness_, locale_);
    host_->resize(800, 700);
    auto* page =
        new LibraryGridPage(QStringLiteral("Movies"), library_.get(), artwork_.get(), options);
    host_->showPage(page);
    return page;
  }
  // Reading first and waiting afterwards is the point: the rows are older than whatever the test
  // changes while the gate is closed. The frame shares ownership of the gate, so the test may drop
  // its own pointer once it has finished it.
  static QCoro::Task<LibraryRows> heldRead(QCoro::Task<LibraryRows> reading,
                                           std::shared_ptr<QPromise<void>> gate,
                                           QStringList* held) {
    LibraryRows rows = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    // Without a gate the rows go straight back and no ids are noted.
    if (gate) {
      // Read: its ids are noted, then it waits.
      for (const LibraryRow& row : rows) *held << rowText(row, "id");
      FutureSettled opened(gate->future());  // g++ 12: see docs/ARCHITECTURE.md
      co_await opened;
    }
    co_return rows;
  }
  static std::shared_ptr<QPromise<void>> closedGate() {
    // A shared pointer, because the fixture and each read that waits on the gate hold it at once.
    auto gate = std::make_shared<QPromise<void>>();
    // The future counts as running from here until finish() is called on the promise, and one
    // finish() lets all waiting reads go on.
    gate->start();
    return gate;
  }
  // "Film 001" scanned, then "Film 00002" ... "Film <count>" after it in the listing.
  void bulkFilms(int count) {
    // The scanned film counts towards the total: 3000 means Film 001 and then bulk-00002 to
    // bulk-03000, so the row at index n from 1 on is the bulk film numbered n + 1.
    scanFilms(1);
    test::addBulkFilms(*library_, count);
  }
  QString focusedTileName(LibraryGridPage* page) {
    // The focus sits on a control inside the tile, and the grid maps it to the index of that tile;
    // -1 means the focus is elsewhere and gives an empty name. Tests compare names because a tile
    // widget can be given another row.
    const int index = page->grid()->indexOf(QApplication::focusWidget());
    QWidget* tile = index >= 0 ? page->grid()->builtItem(index) : nullptr;
    return tile ? tile->objectName() : QString();
  }

  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  // Empty until the first scan; scan() uses that to decide whether to register the source.
  QString fileSource_;
  std::unique_ptr<test::UiHost> host_;
  std::unique_ptr<test::ArtworkImageHost> images_;
  // Null until posters() runs. Tests that do not call it hand the page a null artwork service and
  // check rows and titles only.
  std::unique_ptr<ArtworkService> artwork_;
  Brightness brightness_ = Brightness::Light;
  QString locale_ = QStringLiteral("en");
  // Runs on across pages opened in the same test; a test that wants to start from 0 sets it back
  // itself.
  int listingQueries_ = 0;
  bool failNext_ = false;
  // Start offsets of the pages asked for, in order; tests clear the list to see only the reads
  // that follow a certain step.
  QList<int> offsets_;
  std::shared_ptr<QPromise<void>> holdPages_;
  std::shared_ptr<QPromise<void>> holdDetails_;
  // Ids of rows that were read and are waiting at a gate. A test must clear it before waiting for
  // a new hold, or ids from an earlier one satisfy the wait.
  QStringList heldIds_;
};

TEST_F(LibraryGridTest, AFullPageKeepsHasMoreAndAnEmptyNextPageEndsIt) {
  scanFilms(60);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  // 60 rows for a limit of 60 cannot tell whether the listing goes on, so only a further read can
  // end it.
  EXPECT_TRUE(page->hasMore());
  EXPECT_EQ(listingQueries_, 1);
  EXPECT_EQ(page->rowIds(), listing(60));
  EXPECT_EQ(page->titleView()->text(), "Movies");
  EXPECT_EQ(page->source()->read()["pageType"], "library_grid");
  // Scrolling to the end asks for the next page, which is empty.
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; }));
  bar->setValue(bar->maximum());
  ASSERT_TRUE(test::waitUntil([&] { return !page->hasMore() && idle(page); }));
  EXPECT_EQ(listingQueries_, 2);
  EXPECT_EQ(page->rowCount(), 60);
  // Leaving the end and coming back would ask for the page again if the page did not remember that
  // the listing had ended.
  bar->setValue(0);
  bar->setValue(bar->maximum());
  // The condition never holds, so this just runs the event loop for 200 ms and gives an unwanted
  // query the time to appear.
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(listingQueries_, 2);
}

TEST_F(LibraryGridTest, LessThan600PixelsBelowTheViewportLoadsTheNextPage) {
  scanFilms(130);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  // More than 800 pixels of range leave room for a position 700 above the end that is not the top
  // itself.
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 800; })) << bar->maximum();
  // Only the tiles near the screen are built.
  EXPECT_LT(page->grid()->builtCount(), 60);
  // 700 pixels remain below the view, more than the prefetch distance of 600, so nothing may load;
  // with 550 left the second page must come.
  bar->setValue(bar->maximum() - 700);
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(listingQueries_, 1);
  bar->setValue(bar->maximum() - 550);
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 120 && idle(page); }));
  EXPECT_EQ(listingQueries_, 2);
  EXPECT_EQ(page->rowIds(), listing(120));
  // Row 100 is loaded but may lie too far from the view to have a tile; if it has one, it must be
  // visible.
  EXPECT_TRUE(page->grid()->builtItem(100) == nullptr || page->grid()->builtItem(100)->isVisible());
}

TEST_F(LibraryGridTest, AFailedPageShowsRetryAndKeepsTheRows) {
  // One film more than a page, so that a retried refresh and a load of the next page end with
  // different row counts.
  scanFilms(61);
  failNext_ = true;
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->failed() && idle(page); }));
  EXPECT_EQ(page->rowCount(), 0);
  EXPECT_FALSE(page->failedOnRefresh());
  AppButton* retry = test::find<AppButton>(host_.get(), "library-grid-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->text(), "Retry");
  EXPECT_EQ(retry->accessibleName(), "Retry");
  test::click(retry);
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  EXPECT_FALSE(page->failed());
  EXPECT_FALSE(retry->isVisible());
  // A failed refresh keeps the rows and retries as a refresh.
  failNext_ = true;
  // The refresh covers the 60 loaded rows in one query, and that query is the one that fails.
  test::run(page->refresh());
  EXPECT_TRUE(page->failed());
  EXPECT_TRUE(page->failedOnRefresh());
  EXPECT_EQ(page->rowCount(), 60);
  const int before = listingQueries_;
  test::click(retry);
  ASSERT_TRUE(test::waitUntil([&] { return !page->failed() && idle(page); }));
  // One query alone would also fit loading the next page. The row count tells them apart: that
  // would add the 61st film, while a refresh stays at 60.
  EXPECT_EQ(listingQueries_, before + 1);
  EXPECT_EQ(page->rowCount(), 60);
}

TEST_F(LibraryGridTest, ATitleChangePatchesOneTileWithoutAListingQuery) {
  // Twelve films fit near an 800 by 700 view, so each row has a built tile and tileFor may not
  // return null.
  scanFilms(12);
  LibraryGridPage* page = openGrid(
      true, QSize(800, 700), [this](const LibraryRow& row, const MediaTileDetails& details) {
        return new CountingPosterTile(library_.get(), artwork_.get(), row, details, {}, true);
      });
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 12 && idle(page); }));
  const QStringList shown = page->rowIds();
  QHash<QString, CountingPosterTile*> tiles;
  for (const QString& id : shown) {
    auto* tile = dynamic_cast<CountingPosterTile*>(page->tileFor(id));
    ASSERT_NE(tile, nullptr) << id.toStdString();
    tiles.insert(id, tile);
  }
  const QString target = shown[3];
  const QString other = shown[4];
  const QString otherTitle = tiles[other]->title();
  // The generation moves with a refresh or a repair, so an unchanged value shows that the change
  // took the patching path.
  const int generation = page->generation();
  overrideTitle({target}, QStringLiteral("Renamed "));
  ASSERT_TRUE(test::waitUntil([&] { return tiles[target]->title().startsWith("Renamed "); }));
  EXPECT_EQ(listingQueries_, 1);
  EXPECT_EQ(page->generation(), generation);  // no refresh, no repair
  EXPECT_EQ(page->rowIds(), shown);
  for (const QString& id : shown) {
    EXPECT_EQ(page->tileFor(id), tiles[id]);  // widgets kept
    if (id != target) {
      EXPECT_EQ(tiles[id]->rebuilds, 0) << "only the renamed tile is rebuilt";
    }
  }
  // At least once: the patch may reach the tile in more than one step, and only tiles that did not
  // change are held to an exact 0.
  EXPECT_GE(tiles[target]->rebuilds, 1);
  EXPECT_EQ(tiles[other]->title(), otherTitle);
  EXPECT_EQ(tiles[target]->accessibleName(), tiles[target]->title());
}

TEST_F(LibraryGridTest, PagesLoadUntilTheViewIsFilledAndOnEveryResize) {
  // 77 films make one full page and a rest of 17; the short second page ends the listing without
  // an empty third one.
  scanFilms(77);
  // Opened on a large screen, 60 tiles leave room: the rest follow without any scrolling.
  LibraryGridPage* page = openGrid(true, QSize(1920, 1080));
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 77 && idle(page); }))
      << page->rowCount();
  EXPECT_FALSE(page->hasMore());
  EXPECT_EQ(page->rowIds(), listing(77));
  // In a small window the first page fills the view; making it larger loads the rest.
  listingQueries_ = 0;
  page = openGrid(true, QSize(800, 700));
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  // With more than the prefetch distance below the view, the page has no reason to read on before
  // the window grows.
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > LibraryGridPage::kPrefetchDistance; }))
      << bar->maximum();
  EXPECT_EQ(listingQueries_, 1);
  // Nothing scrolls here, so the second query can only come from the larger view no longer being
  // filled.
  host_->resize(1920, 1080);
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 77 && idle(page); }))
      << page->rowCount();
  EXPECT_EQ(listingQueries_, 2);
  EXPECT_EQ(page->rowIds(), listing(77));
}

TEST_F(LibraryGridTest, MergingTwoVersionsReplacesOnlyThatGroupsRowsInListingOrder) {
  scanFilms(20);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 20 && idle(page); }));
  const QStringList shown = page->rowIds();
  QHash<QString, LibraryTile*> tiles;
  // The tiles are remembered by id before the merge, to tell later whether a row kept its widget
  // or got another.
  for (const QString& id : shown) tiles.insert(id, page->tileFor(id));
  const int generation = page->generation();
  const int queries = listingQueries_;
  // Two files become versions of one film: one tile is left for both.
  matchMovie({shown[2], shown[9]}, QStringLiteral("603"));
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 19 && idle(page); }));
  EXPECT_EQ(page->generation(), generation + 1);  // one repair
  EXPECT_EQ(listingQueries_, queries);            // not a reload
  const QStringList now = page->rowIds();
  EXPECT_EQ(now, listing(19));
  for (const QString& id : now) {
    if (id == shown[2] || id == shown[9]) continue;
    EXPECT_EQ(page->tileFor(id), tiles[id]) << "the tiles of other groups stay";
  }
  // Comparing the two answers with != demands that exactly one of the pair is left, without fixing
  // which version stands for the film.
  EXPECT_TRUE(now.contains(shown[2]) != now.contains(shown[9]));
}

TEST_F(LibraryGridTest, MoreThan200ChangesReloadTheLoadedRange) {
  // 205 is just above the repair limit of 200, while the page itself has loaded only 60 of the
  // films.
  scanFilms(205);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  const int generation = page->generation();
  QStringList all;
  {
    // The ids are read in two steps, 200 and then the remaining 5.
    LibraryListingRequest request;
    request.limit = 200;
    all = ids(library_->query(request));
    request.offset = 200;
    all += ids(library_->query(request));
  }
  // If some ids were missing, the change could fall to 200 or fewer and the test would take the
  // repair path instead.
  ASSERT_EQ(all.size(), 205);
  overrideTitle(all, QStringLiteral("Changed "));
  // The first query opened the page and the second is the reload: 60 loaded rows need a single
  // page.
  ASSERT_TRUE(test::waitUntil([&] { return listingQueries_ == 2 && idle(page); }));
  EXPECT_EQ(page->generation(), generation + 1);
  EXPECT_EQ(page->rowCount(), 60);
  EXPECT_TRUE(page->hasMore());
  EXPECT_TRUE(page->tileFor(page->rowId(0))->title().startsWith("Changed "));
}

TEST_F(LibraryGridTest, DisablingTheSourceEmptiesTheGridAndReloadsIt) {
  scanFilms(5);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 5 && idle(page); }));
  bool emptied = false;
  // The flag catches an empty grid at any state change, while the second query shows that the page
  // also asked the library again instead of only dropping its rows.
  QObject::connect(page, &LibraryGridPage::stateChanged, [&] {
    if (page->rowCount() == 0) emptied = true;
  });
  scanner_->setFileSourceEnabled(fileSource_, false);
  ASSERT_TRUE(test::waitUntil([&] { return emptied && idle(page) && listingQueries_ == 2; }));
  EXPECT_EQ(page->rowCount(), 0);
}

TEST_F(LibraryGridTest, ScreenshotsInEnglishAndTraditionalChineseLightAndDark) {
  scanFilms(14);
  for (const char* path :
       {"Thrones/Season 1/Thrones S01E01.mkv", "Thrones/Season 1/Thrones S01E02.mkv"}) {
    const QString file = folder() + QLatin1Char('/') + QString::fromLatin1(path);
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("video");
  }
  // scanFilms has scanned already; this pass adds the two episodes and leaves the films' records
  // as they were.
  scan();
  // Narrow tiles take a long title on two lines, the second elided at its end.
  const QString longTitled = listing(1).first();
  // Done once before the loop, so the four pictures all show the same long title.
  overrideTitle({longTitled}, QStringLiteral("The Man Who Knew Too Much About "));
  posters();
  for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
      test::ScopedLocale scoped(locale);
      brightness_ = brightness;
      locale_ = locale;
      LibraryGridPage* page = openGrid();
      // The host opens at 800 by 700 and is resized while the page may still be loading, so the
      // waits below cover the final layout.
      host_->resize(900, 760);
      ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() > 0 && idle(page); }));
      // Every built tile's poster is decoded before the picture is taken.
      ASSERT_TRUE(test::waitUntil([&] {
        for (int i = 0; i < page->grid()->count(); ++i) {
          auto* tile = qobject_cast<LibraryTile*>(page->grid()->builtItem(i));
          // Rows without a tile and hidden tiles load no poster that the picture needs; waiting
          // for them could run into the timeout.
          if (!tile || !tile->isVisible()) continue;
          auto* view = qobject_cast<MetadataArtwork*>(tile->artworkView());
          if (!view || !view->loaded()) return false;
        }
        return true;
      }));
      QStringList subtitles;
      for (const QString& id : page->rowIds()) subtitles << page->tileFor(id)->subtitle();
      // The two episodes appear as one series tile whose subtitle counts its single season.
      const QString series = locale == "en" ? QStringLiteral("1 season") : QStringLiteral("共1季");
      EXPECT_TRUE(subtitles.contains(series)) << subtitles.join(" | ").toStdString();
      test::screenshot(host_.get(),
                       QStringLiteral("library_grid_%1_%2")
                           .arg(locale, brightness == Brightness::Dark ? "dark" : "light"));
      auto* tile = qobject_cast<LibraryPosterTile*>(page->tileFor(longTitled));
      ASSERT_NE(tile, nullptr);
      const QStringList lines = tile->posterTile()->caption()->shownTitleLines();
      ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
      EXPECT_TRUE(tile->title().startsWith(lines[0])) << lines[0].toStdString();
      // 0x2026 is the ellipsis character; it shows that the second line was cut and not merely
      // wrapped.
      EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
      // Guards against a caption that is split in two but shows hardly any text.
      EXPECT_GT(lines[0].size() + lines[1].size(), 12) << lines.join(" | ").toStdString();
      // The window is closed while this round's locale is still set; the next round builds a new
      // one with its own theme and locale.
      host_.reset();
    }
  }
}

// The tile built at index i shows row i: its name, its title as the focusable action's
// accessible name, and a push-button role for screen readers.
void expectTileShowsRow(LibraryGridPage* page, int index) {
  // The assertions end only this helper, so a missing tile is reported with its index and the
  // caller goes on to the next one.
  auto* tile = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(index));
  ASSERT_NE(tile, nullptr) << index;
  const LibraryRow row = page->row(index);
  EXPECT_EQ(tile->objectName(), "library-poster-tile-" + rowText(row, "id")) << index;
  // The expected title is taken from the page's row and not from the tile, so a reused tile that
  // still shows its former row is caught.
  const Json fields = parseJson(rowText(row, "metadata_fields"));
  EXPECT_EQ(tile->title().toStdString(), fields.value("title", std::string())) << index;
  QWidget* action = tile->posterTile()->hoverable();
  EXPECT_EQ(action->accessibleName(), tile->title()) << index;
  EXPECT_TRUE(action->focusPolicy() & Qt::TabFocus) << index;
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(action);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Button) << index;
}

TEST_F(LibraryGridTest, HomeEndAndPageKeysMoveAVisibleFocusedTile) {
  scanFilms(150);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; }));
  // Qt gives the keyboard focus only to widgets of the active window, and focusWidget() would be
  // null without it.
  host_->activateWindow();
  auto focusedIndex = [&] { return page->grid()->indexOf(QApplication::focusWidget()); };
  // Three things must hold together: the tile's control has the focus, its cover draws the focus
  // ring, and the tile overlaps the viewport.
  auto shownFocused = [&](int index) {
    auto* tile = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(index));
    if (!tile || !tile->posterTile()->hoverable()->hasFocus()) return false;
    const QRect seen = page->scrollArea()->viewport()->rect();
    const QRect at(tile->mapTo(page->scrollArea()->viewport(), QPoint(0, 0)), tile->size());
    return tile->posterTile()->cover()->focusRing() && seen.intersects(at);
  };
  auto* first = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(0));
  ASSERT_NE(first, nullptr);
  first->posterTile()->hoverable()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::waitUntil([&] { return focusedIndex() == 0; }));
  // Page Down goes a screen's rows further, End to the last loaded tile (and loads more).
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
  // Read without waiting, since the key event is delivered inside keyClick and a tile one screen
  // away is near enough to be shown at once.
  const int paged = focusedIndex();
  EXPECT_GT(paged, 0);
  // The move starts in column 0 and goes by whole rows, so the new index is a multiple of the
  // column count.
  EXPECT_EQ(paged % page->grid()->currentLayout().columns, 0);
  EXPECT_TRUE(shownFocused(paged));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
  // Index 59 is the last of the 60 loaded rows, not of the 150 films: End goes as far as rows are
  // loaded and asks for more.
  EXPECT_TRUE(test::waitUntil([&] { return focusedIndex() == 59 && shownFocused(59); }));
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 120 && idle(page); }));
  // Holding Ctrl makes no difference; by now 120 rows are loaded, so the last index is 119.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_TRUE(test::waitUntil([&] { return focusedIndex() == 119 && shownFocused(119); }))
      << focusedIndex();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
  // The same step in the other direction: a Page Up must go back by as many tiles as the Page Down
  // went forward.
  EXPECT_EQ(focusedIndex(), 119 - paged) << "one screen up";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
  EXPECT_TRUE(test::waitUntil([&] { return focusedIndex() == 0 && shownFocused(0); }));
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(LibraryGridTest, ScrollingAwayHandsTilesAndTheirLeasesOnAndKeepsFocus) {
  scanFilms(300);
  posters();
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() == 60 && idle(page); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; }));
  // What is built at the top, including tiles just outside the view, is the yardstick for the
  // limits further down.
  const int screenful = page->grid()->builtCount();
  ASSERT_GT(screenful, 0);
  // Focus on the first tile, then page down to the end of the list.
  auto* first = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(0));
  ASSERT_NE(first, nullptr);
  const QString firstName = first->objectName();
  host_->activateWindow();
  first->posterTile()->hoverable()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::waitUntil([&] { return first->posterTile()->hoverable()->hasFocus(); }));
  int peak = 0;
  // Counts the visible tiles found anywhere in the page, not just those the grid knows of, so a
  // tile that was dropped from the grid but never hidden shows up.
  auto liveTiles = [&] {
    int live = 0;
    for (LibraryTile* tile : page->findChildren<LibraryTile*>()) live += tile->isVisible() ? 1 : 0;
    return live;
  };
  // 200 steps is only a bound that ends the test if the end is never reached; normally the loop
  // stops when all rows are loaded and the bar is at its maximum.
  for (int step = 0; step < 200 && (page->hasMore() || bar->value() < bar->maximum()); ++step) {
    bar->setValue(bar->value() + bar->pageStep());
    // Settled: nothing loads, and what is left below is loaded or beyond the prefetch distance.
    ASSERT_TRUE(test::waitUntil([&] {
      return idle(page) && (!page->hasMore() ||
                            bar->maximum() - bar->value() >= LibraryGridPage::kPrefetchDistance);
    }));
    // Tiles given up while scrolling may wait for deletion; carrying that out first keeps them out
    // of the counts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    peak = std::max({peak, page->grid()->builtCount(), liveTiles()});
    // Only the leases of tiles near the view (and the focused one) are held.
    int leases = 0;
    for (MetadataArtwork* view : page->findChildren<MetadataArtwork*>())
      leases += view->holdsLease() ? 1 : 0;
    EXPECT_LE(leases, page->grid()->builtCount()) << step;
    // Scrolling past rows must not leave artwork jobs behind for tiles that have gone.
    EXPECT_LE(artwork_->jobCount(), page->grid()->builtCount()) << step;
  }
  ASSERT_EQ(page->rowCount(), 300);
  ASSERT_FALSE(page->hasMore());
  // About three screens at most, never the whole list.
  EXPECT_LE(peak, 4 * screenful) << "of " << screenful << " tiles a screen";
  // The tiles at the end, handed on from rows scrolled away, show their own rows and get their
  // posters.
  const AdaptiveTileLayout layout = page->grid()->currentLayout();
  for (int index = 300 - layout.columns; index < 300; ++index) expectTileShowsRow(page, index);
  ASSERT_TRUE(test::waitUntil([&] {
    // With 5 columns, for example, this covers the indices 295 to 299.
    for (int index = 300 - layout.columns; index < 300; ++index) {
      auto* tile = qobject_cast<LibraryTile*>(page->grid()->builtItem(index));
      auto* view = tile ? qobject_cast<MetadataArtwork*>(tile->artworkView()) : nullptr;
      if (!view || !view->loaded()) return false;
    }
    return true;
  }));
  // Tab goes from tile to tile in listing order.
  for (int index = 300 - 2 * layout.columns; index < 299; ++index) {
    auto* tile = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(index));
    auto* next = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(index + 1));
    ASSERT_TRUE(tile && next) << index;
    // The next control that takes Tab, as focusNextChild finds it.
    QWidget* after = tile->posterTile()->hoverable()->nextInFocusChain();
    while (after && !(after->focusPolicy() & Qt::TabFocus)) after = after->nextInFocusChain();
    // Tiles handed on from other rows were created in another order, so the focus chain is right
    // only if the grid sets it again by index.
    EXPECT_EQ(after, next->posterTile()->hoverable()) << index;
  }
  // The focused tile stayed, still the first row's, still focused.
  EXPECT_EQ(page->grid()->builtItem(0), first);
  EXPECT_EQ(first->objectName(), firstName);
  EXPECT_TRUE(first->posterTile()->hoverable()->hasFocus());
  // Back at the top, the first rows have tiles again and the far end none.
  bar->setValue(0);
  // Index 0 proves nothing here, as its focused tile was never given up; the first tile of the
  // third row has to be built again.
  ASSERT_TRUE(
      test::waitUntil([&] { return page->grid()->builtItem(2 * layout.columns) != nullptr; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(page->grid()->builtItem(299), nullptr);
  EXPECT_LE(liveTiles(), 4 * screenful);
  for (int index = 0; index < layout.columns; ++index) expectTileShowsRow(page, index);
}

// Over the whole listing the scroll range spans every film from the first page on; End reads the
// last page only (not those between), shows its last tile focused, and the pages left far behind
// are forgotten; Home comes back to the first.
TEST_F(LibraryGridTest, TheWholeListingSpansEveryFilmAndEndReadsOnlyTheLastPages) {
  bulkFilms(3000);
  LibraryGridPage* page = openWholeListing();
  ASSERT_TRUE(
      test::waitUntil([&] { return page->itemCount() == 3000 && page->grid()->builtItem(0); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  // The height the layout needs for all 3000 cells, whether or not their rows have been read.
  auto spanned = [&] { return int(page->grid()->currentLayout().heightFor(3000)); };
  ASSERT_TRUE(test::waitUntil([&] {
    // The bar's maximum leaves out the part that is visible, so the viewport height is added to
    // get the height of the content.
    return bar->maximum() + page->scrollArea()->viewport()->height() >= spanned();
  })) << bar->maximum()
      << " of " << spanned();
  EXPECT_EQ(page->grid()->count(), 3000);
  host_->activateWindow();
  auto* first = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(0));
  ASSERT_NE(first, nullptr);
  first->posterTile()->hoverable()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::waitUntil([&] { return first->posterTile()->hoverable()->hasFocus(); }));
  // The tile may show another row later: the first row's tile is known by its name.
  const QString firstName = first->objectName();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
  // The last page has to be read before its tile can take the focus, so the key only starts the
  // move and the test waits for the name.
  ASSERT_TRUE(test::waitUntil([&] {
    return focusedTileName(page) == "library-poster-tile-bulk-03000";
  })) << focusedTileName(page).toStdString();
  auto* last = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(2999));
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->posterTile()->cover()->focusRing());
  EXPECT_EQ(last->title(), "Film 03000");
  const QRect seen = page->scrollArea()->viewport()->rect();
  EXPECT_TRUE(seen.contains(last->mapTo(page->scrollArea()->viewport(), last->rect().center())));
  // Reads may lie in the first ten pages, offsets below 600, or from 2700 on. The last page starts
  // at 2940, and any offset in between would mean that pages on the way were read.
  for (int offset : std::as_const(offsets_))
    EXPECT_TRUE(offset < 10 * LibraryGridPage::kPageSize || offset >= 2700) << offset;
  ASSERT_TRUE(test::waitUntil([&] { return idle(page); }));
  // A few pages near the end stay, none of the beginning's.
  EXPECT_TRUE(test::waitUntil([&] { return !page->loadedPages().contains(0); }));
  // Ten pages are 600 rows, a fifth of the listing; the limit leaves room for the pages around the
  // view and those kept beyond them.
  EXPECT_LE(page->rowCount(), 10 * LibraryGridPage::kPageSize);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
  ASSERT_TRUE(test::waitUntil([&] { return focusedTileName(page) == firstName; }))
      << focusedTileName(page).toStdString();
  EXPECT_EQ(bar->value(), 0);
  // 2999 / 60 is 49, the page of the last row, which must be forgotten once the view is back at
  // the top.
  EXPECT_TRUE(test::waitUntil(
      [&] { return !page->loadedPages().contains(2999 / LibraryGridPage::kPageSize); }));
}

// A listing's first page lands at once: its screenful of tiles is built over a few turns of
// the loop, the seen cells first, so that the turn it lands in stays short.
TEST_F(LibraryGridTest, TheFirstPageBuildsItsScreenfulOverSeveralTurns) {
  bulkFilms(600);
  // Set before the page opens, so that its very first read is held and the signal can be connected
  // before any row lands.
  holdPages_ = closedGate();
  LibraryGridPage* page = openWholeListing();
  ASSERT_TRUE(test::waitUntil([&] { return !heldIds_.isEmpty(); }));
  int builtAsItLanded = -1;
  QObject::connect(page, &LibraryGridPage::stateChanged, page, [&] {
    // Only the first state change that has rows is recorded; later ones would see the tiles of the
    // following turns as well.
    if (builtAsItLanded < 0 && page->itemCount() > 0)
      builtAsItLanded = page->grid()->builtCount();
  });
  // The member is emptied before the gate opens, so pages asked for from then on are not held.
  std::exchange(holdPages_, nullptr)->finish();
  ASSERT_TRUE(test::waitUntil([&] { return builtAsItLanded >= 0; }));
  // Some tiles must come at once, so that the view does not stay blank, but no more than the 24
  // allowed for one turn.
  EXPECT_GT(builtAsItLanded, 0);
  EXPECT_LE(builtAsItLanded, LibraryGridPage::kFillPerTurn);
  // The rest of the screenful follows.
  EXPECT_TRUE(test::waitUntil(
      [&] { return page->grid()->builtCount() > LibraryGridPage::kFillPerTurn; }));
  EXPECT_TRUE(page->grid()->builtItem(0));
}

// Rows read before the page shows (the loader answers at once) build no tile until the grid
// shows: each tile is built at the width it shows at, with the scroll bar the rows need, and is
// laid out once.
TEST_F(LibraryGridTest, RowsReadBeforeThePageShowsBuildEachTileOnceAtItsShownWidth) {
  scanFilms(90);
  // The rows are read beforehand and synchronously, which lets the loader answer without going
  // through the event loop.
  LibraryListingRequest request;
  request.limit = LibraryGridPage::kPageSize;
  const LibraryRows rows = library_->query(request);
  LibraryGridOptions options;
  options.loader = [rows](int offset, int) {
    // Any offset but 0 gives an empty page, so the listing ends at 60 rows although 90 films were
    // scanned.
    return gridRowsNow(offset == 0 ? rows : LibraryRows());
  };
  // No details to lay over the rows, and this answer is ready at once as well.
  options.detailsLoader = [](QStringList) { return gridRowsNow({}); };
  host_ = std::make_unique<test::UiHost>(brightness_, locale_);
  host_->resize(900, 760);
  auto* page =
      new LibraryGridPage(QStringLiteral("Movies"), library_.get(), artwork_.get(), options);
  // The event loop has not run since the page was created: the load finished inside the
  // constructor.
  ASSERT_EQ(page->rowCount(), 60);
  EXPECT_EQ(page->grid()->builtCount(), 0);
  // Created after the page and before it is shown, so it counts the resizes of the showing itself.
  TileResizeCounter counter;
  host_->showPage(page);
  QCoreApplication::processEvents();
  ASSERT_GT(page->grid()->builtCount(), 0);
  // The scroll bar takes width from the grid; tiles laid out before it appeared would have to be
  // resized.
  EXPECT_TRUE(page->scrollArea()->verticalScrollBar()->isVisible());
  const AdaptiveTileLayout layout = page->grid()->currentLayout();
  for (int i = 0; i < page->grid()->count(); ++i) {
    QWidget* tile = page->grid()->builtItem(i);
    if (!tile) continue;
    EXPECT_EQ(tile->geometry(), layout.cell(i)) << i;
    // A second resize would mean that the tile was first built at another width than the one it
    // shows at.
    EXPECT_LE(counter.resizes.value(tile), 1) << i;
  }
}

// Changes that come while a page is read are not lost: a title changed after the page's tile
// details were read, and two films merged above a page after its rows were read, show once the
// page lands. A change patches the rows read in place: the tiles on screen stay, and only the
// pages near the view are read again.
TEST_F(LibraryGridTest, ChangesWhileAPageIsReadAreNotLostAndShownTilesStay) {
  bulkFilms(1200);
  // Both get a metadata state first, so that their merge below changes rows alone.
  overrideTitle({QStringLiteral("bulk-00005"), QStringLiteral("bulk-00030")},
                QStringLiteral("Same "));
  LibraryGridPage* page = openWholeListing();
  ASSERT_TRUE(test::waitUntil(
      [&] { return page->itemCount() == 1200 && page->grid()->builtItem(0) && idle(page); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(test::waitUntil([&] {
    return bar->maximum() + page->scrollArea()->viewport()->height() >=
           int(page->grid()->currentLayout().heightFor(1200));
  }));
  // The last page's details are read, then held while its last title changes.
  holdDetails_ = closedGate();
  // Jumping to the end makes the page read its last rows and then their details, and the details
  // are what the gate holds.
  bar->setValue(bar->maximum());
  // The held details carry the old title from here on, so only a page that remembers the later
  // change can show the new one.
  ASSERT_TRUE(test::waitUntil([&] { return heldIds_.contains(QStringLiteral("bulk-01200")); }));
  const QString revision = page->revision();
  overrideTitle({QStringLiteral("bulk-01200")}, QStringLiteral("Renamed "));
  // The revision moves when the page takes up the change, so the gate opens only after the change
  // has met a page that is still being read.
  ASSERT_TRUE(test::waitUntil([&] { return page->revision() != revision; }));
  holdDetails_->finish();
  holdDetails_.reset();
  auto title = [&](const char* id) {
    LibraryTile* tile = page->tileFor(QString::fromLatin1(id));
    return tile ? tile->title() : QString();
  };
  ASSERT_TRUE(test::waitUntil([&] {
    return title("bulk-01200").startsWith("Renamed ") && idle(page);
  })) << title("bulk-01200").toStdString();
  // In the middle, a page's rows are read and held while two films above it merge: one row
  // less moves every row below up by one.
  holdPages_ = closedGate();
  // The list still has ids from the held details, which would end the next wait too early.
  heldIds_.clear();
  bar->setValue(bar->maximum() / 2);
  ASSERT_TRUE(test::waitUntil([&] { return !heldIds_.isEmpty(); }));
  const int itemCount = page->itemCount();
  const int generation = page->generation();
  const QString unmerged = page->revision();
  matchMovie({QStringLiteral("bulk-00005"), QStringLiteral("bulk-00030")}, QStringLiteral("603"));
  // The merge must be known to the page while the old rows are still held, or the race would not
  // take place.
  ASSERT_TRUE(test::waitUntil([&] { return page->revision() != unmerged; }));
  // Cleared before the gate opens, so the list holds just the reads that follow the merge.
  offsets_.clear();
  holdPages_->finish();
  holdPages_.reset();
  // Two films became one row, so the count goes from 1200 to 1199.
  ASSERT_TRUE(test::waitUntil([&] { return page->itemCount() == itemCount - 1 && idle(page); }))
      << page->itemCount();
  // Every page read holds the listing's rows at its place.
  auto pagesRight = [&] {
    // Page n must hold the rows from offset 60 * n in a fresh query; a page placed with its old
    // rows would be off by one from the merged film down.
    for (int loaded : page->loadedPages()) {
      LibraryListingRequest request;
      request.limit = LibraryGridPage::kPageSize;
      request.offset = loaded * LibraryGridPage::kPageSize;
      const QStringList expected = ids(library_->query(request));
      for (int i = 0; i < expected.size(); ++i)
        if (page->rowId(request.offset + i) != expected[i]) return false;
    }
    // Without any loaded page the loop would pass without comparing anything.
    return !page->loadedPages().isEmpty();
  };
  ASSERT_TRUE(test::waitUntil([&] { return idle(page) && pagesRight(); }));
  EXPECT_EQ(page->generation(), generation) << "patched in place, not read anew from the top";
  // Read again: the pages near the view only, and their tiles kept.
  for (int offset : std::as_const(offsets_))
    EXPECT_GT(offset, 5 * LibraryGridPage::kPageSize) << "only pages near the middle";
  // A bound on the reads: far fewer than the 20 pages that 1200 rows would take.
  EXPECT_LE(offsets_.size(), 8);
}

// Rows not read yet show as placeholder cells until their page lands, in both themes.
TEST_F(LibraryGridTest, RowsNotReadYetShowPlaceholdersInLightAndDark) {
  bulkFilms(3000);
  for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
    brightness_ = brightness;
    LibraryGridPage* page = openWholeListing();
    QScrollBar* bar = page->scrollArea()->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] {
      return page->grid()->builtItem(0) && idle(page) &&
             bar->maximum() + page->scrollArea()->viewport()->height() >=
                 int(page->grid()->currentLayout().heightFor(3000));
    }));
    // Set after the first pages have landed, so only the pages in the middle are held.
    holdPages_ = closedGate();
    heldIds_.clear();
    // Half the scroll range puts the middle of the content in the middle of the view, and with
    // 3000 cells that is around cell 1500.
    bar->setValue(bar->maximum() / 2);
    ASSERT_TRUE(test::waitUntil([&] { return !heldIds_.isEmpty(); }));
    const QRect seen = page->scrollArea()->viewport()->rect();
    // Tiles from the top may still exist outside the view; only those that overlap the viewport
    // count.
    int shownTiles = 0;
    for (QWidget* tile : page->grid()->findChildren<LibraryTile*>())
      if (tile->isVisible() &&
          seen.intersects(
              QRect(tile->mapTo(page->scrollArea()->viewport(), QPoint()), tile->size())))
        ++shownTiles;
    EXPECT_EQ(shownTiles, 0) << "the middle's rows are not read yet";
    // The placeholders differ from the page behind them.
    const QImage shot = host_->grab().toImage();
    // The centre of cell 1500 is compared with a point 6 pixels to the left of its corner, outside
    // the cell, in the same picture.
    const QPoint cell =
        page->grid()->mapTo(host_.get(), page->grid()->currentLayout().cell(1500).center());
    const QPoint gap = page->grid()->mapTo(
        host_.get(), page->grid()->currentLayout().cell(1500).topLeft() - QPoint(6, 0));
    EXPECT_NE(shot.pixel(cell), shot.pixel(gap));
    test::screenshot(host_.get(), QStringLiteral("library_grid_placeholders_%1")
                                      .arg(brightness == Brightness::Dark ? "dark" : "light"));
    holdPages_->finish();
    holdPages_.reset();
    // Row 1500 is bulk-01501, since the scanned film takes index 0.
    ASSERT_TRUE(
        test::waitUntil([&] { return page->tileFor(QStringLiteral("bulk-01501")) && idle(page); }));
    host_.reset();
  }
}

// Turns the order around within one page only. The listing here has 12 films and fits in one page,
// so the whole order is reversed.
QCoro::Task<LibraryRows> gridReversed(QCoro::Task<LibraryRows> rows) {
  LibraryRows page = co_await std::move(rows);  // g++ 12: see docs/ARCHITECTURE.md
  std::reverse(page.begin(), page.end());
  co_return page;
}

// A grid page opened after another of the same library takes the closed page's tiles, which
// waited without their posters' leases: they show the new page's rows, names and posters, and
// a tap opens the new page's row. A page of another artwork service builds its own.
// A page closed while one of its tiles has the focus hands its tiles on in one piece: on the
// next page Tab goes through them by index, and never to a widget outside its window.
TEST_F(LibraryGridTest, TilesOfAPageClosedWithTheFocusTakeTabByIndexOnTheNextPage) {
  scanFilms(12);
  posters();
  // Returns null when the row has no tile or the tile is of another type; the waits before each
  // use make sure that all 12 are built.
  auto hoverableAt = [](LibraryGridPage* page, int index) -> QWidget* {
    auto* tile = qobject_cast<LibraryPosterTile*>(page->grid()->builtItem(index));
    return tile ? tile->posterTile()->hoverable() : nullptr;
  };
  LibraryGridPage* first = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return idle(first) && first->grid()->builtCount() == 12; }));
  // Holds addresses for comparison only, so it does not matter to the set whether a tile lives on.
  QSet<QObject*> closed;
  for (int i = 0; i < 12; ++i) closed.insert(first->grid()->builtItem(i));
  host_->activateWindow();
  // A tile in the middle gets the focus, so the first page closes with neighbours on both sides of
  // the focused tile.
  hoverableAt(first, 5)->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::waitUntil([&] { return hoverableAt(first, 5)->hasFocus(); }));

  // Opening the second page closes the first with its focus still in place, since openGrid
  // replaces the host.
  LibraryGridPage* second = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return idle(second) && second->grid()->builtCount() == 12; }));
  int kept = 0;
  for (int i = 0; i < 12; ++i) kept += closed.contains(second->grid()->builtItem(i)) ? 1 : 0;
  // All 12 must be reused, or fresh tiles could hide a focus chain that broke when the old page
  // closed.
  EXPECT_EQ(kept, 12);
  host_->activateWindow();
  hoverableAt(second, 0)->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::waitUntil([&] { return hoverableAt(second, 0)->hasFocus(); }));
  for (int i = 1; i < 12; ++i) {
    SCOPED_TRACE(i);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    // A tile left linked to widgets of its former page could send Tab out of the window, so the
    // window is compared apart from the index.
    EXPECT_EQ(focus->window(), second->window());
    EXPECT_EQ(focus, hoverableAt(second, i));
  }
}

TEST_F(LibraryGridTest, AClosedPagesTilesServeTheNextPageWithItsOwnRowsAndTaps) {
  scanFilms(12);
  posters();
  auto postersShown = [](LibraryGridPage* page) {
    for (int i = 0; i < page->rowCount(); ++i) {
      LibraryTile* tile = page->tileFor(page->rowId(i));
      auto* view = tile ? qobject_cast<MetadataArtwork*>(tile->artworkView()) : nullptr;
      if (!view || !view->loaded()) return false;
    }
    // An empty page would pass the loop above without a check, so the full count is asked for as
    // well.
    return page->rowCount() == 12;
  };
  LibraryGridPage* first = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return idle(first) && postersShown(first); }));
  QList<QPointer<LibraryTile>> closed;
  QHash<QString, std::string> descriptors;
  for (int i = 0; i < first->rowCount(); ++i) {
    LibraryTile* tile = first->tileFor(first->rowId(i));
    closed << tile;
    // Kept by row id and not by tile, because the same tile will show another row on the next
    // page.
    descriptors.insert(first->rowId(i), tile->artworkDescriptor()->toJson().dump());
  }
  host_.reset();
  for (const QPointer<LibraryTile>& tile : std::as_const(closed)) {
    // The guarded pointers would be null if closing the page had deleted the tiles.
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->artworkView(), nullptr);
    EXPECT_FALSE(tile->isVisible());
  }

  // The same rows in the other order, so that each kept tile shows another row now.
  QStringList opened;
  // Leaves the item builder unset, so that the page's own default tiles are used and onOpen is
  // what a tap runs.
  auto open = [&](ArtworkService* artwork) {
    LibraryGridOptions options;
    options.loader = [this](int offset, int limit) {
      LibraryListingRequest request;
      request.offset = offset;
      request.limit = limit;
      return gridReversed(library_->queryAsync(request));
    };
    options.onOpen = [&opened](const LibraryRow& row) { opened << rowText(row, "id"); };
    host_ = std::make_unique<test::UiHost>(brightness_, locale_);
    host_->resize(800, 700);
    auto* page = new LibraryGridPage(QStringLiteral("Movies"), library_.get(), artwork, options);
    host_->showPage(page);
    return page;
  };
  LibraryGridPage* second = open(artwork_.get());
  ASSERT_TRUE(test::waitUntil([&] { return idle(second) && postersShown(second); }));
  int kept = 0;
  for (int i = 0; i < second->rowCount(); ++i) {
    SCOPED_TRACE(i);
    expectTileShowsRow(second, i);
    LibraryTile* tile = second->tileFor(second->rowId(i));
    kept += closed.contains(tile) ? 1 : 0;
    // The poster has to belong to the row shown now; a tile that kept its former poster would fail
    // here.
    EXPECT_EQ(tile->artworkDescriptor()->toJson().dump(), descriptors.value(second->rowId(i)));
  }
  EXPECT_EQ(kept, closed.size());
  auto* tapped = qobject_cast<LibraryPosterTile*>(second->grid()->builtItem(3));
  ASSERT_NE(tapped, nullptr);
  test::click(tapped->posterTile()->hoverable());
  // The list holds exactly one id, that of the second page's row 3: the tap neither goes to the
  // row the tile showed before nor fires twice.
  EXPECT_EQ(opened, QStringList{second->rowId(3)});

  // Plain pointers, as they are only compared with the third page's tiles.
  QList<LibraryTile*> shown;
  for (int i = 0; i < second->rowCount(); ++i) shown << second->tileFor(second->rowId(i));
  // A second service over the same sources, attached to the same image host, so that the service
  // is the only thing that differs for the third page.
  ArtworkService other(sources_.get(), ArtworkServiceOptions{});
  images_->attach(*other.httpClient());
  host_.reset();
  LibraryGridPage* third = open(&other);
  ASSERT_TRUE(test::waitUntil([&] { return idle(third) && third->grid()->builtCount() == 12; }));
  for (int i = 0; i < third->rowCount(); ++i)
    EXPECT_FALSE(shown.contains(third->tileFor(third->rowId(i)))) << i;
  // The third page points to the local service, so it must close before the service is disposed
  // and leaves scope; waiting for TearDown would be too late.
  host_.reset();
  other.dispose();
}

// An open grid follows a switch at once and back: the title the home page gave it, the tiles'
// subtitles and the retry button.
TEST_F(LibraryGridTest, OpenGridFollowsALanguageSwitchAndBack) {
  // Puts the locale back when the test ends, even if it ends early.
  test::ScopedLocale restore("en");
  for (const char* path :
       {"Thrones/Season 1/Thrones S01E01.mkv", "Thrones/Season 1/Thrones S01E02.mkv"}) {
    const QString file = folder() + QLatin1Char('/') + QString::fromLatin1(path);
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("video");
  }
  scan();
  host_ = std::make_unique<test::UiHost>(brightness_, locale_);
  LibraryGridOptions options;
  QPointer<LibraryService> library(library_.get());
  options.loader = [library](int offset, int limit) -> QCoro::Task<LibraryRows> {
    LibraryListingRequest request;
    request.offset = offset;
    request.limit = limit;
    return library->queryAsync(request);
  };
  auto* page =
      new LibraryGridPage([](const QWidget* w) { return homePageText(w, HomePageText::TvShows); },
                          library_.get(), artwork_.get(), options);
  host_->showPage(page);
  ASSERT_TRUE(test::waitUntil([&] { return page->rowCount() > 0 && idle(page); }));
  // The series row is looked up while the language is English; its id stays the same through the
  // switches.
  QString id;
  for (const QString& rowId : page->rowIds())
    if (page->tileFor(rowId)->subtitle() == "1 season") id = rowId;
  ASSERT_FALSE(id.isEmpty());
  // Each entry pairs a way to read a live text with its expected value in both languages, so one
  // loop can check them all.
  struct Shown {
    const char* what;
    std::function<QString()> read;
    QString en, hant;
  };
  const Shown shown[] = {
      {"title", [&] { return page->title(); }, homePageText(HomePageText::TvShows, "en"),
       homePageText(HomePageText::TvShows, "zh_Hant")},
      {"grid name", [&] { return page->grid()->accessibleName(); },
       homePageText(HomePageText::TvShows, "en"), homePageText(HomePageText::TvShows, "zh_Hant")},
      {"tile subtitle", [&] { return page->tileFor(id)->subtitle(); }, "1 season", "共1季"},
      {"retry", [&] { return page->retryButton()->text(); },
       libraryGridText(LibraryGridText::Retry, "en"),
       libraryGridText(LibraryGridText::Retry, "zh_Hant")},
  };
  // English comes last, which makes the second round the way back.
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host_->switchLanguage(locale);
    for (const Shown& t : shown) {
      // If both languages had the same text, the check below would pass without any switch having
      // happened.
      ASSERT_NE(t.en, t.hant) << t.what;
      const QString expected = locale == "en" ? t.en : t.hant;
      EXPECT_TRUE(test::waitUntil([&] { return t.read() == expected; }, 5000))
          << t.what << ": " << t.read().toStdString();
    }
    if (locale == "zh_Hant") test::screenshot(host_.get(), "library_grid_after_switch_zh_hant");
  }
}

}  // namespace
}  // namespace cdl
