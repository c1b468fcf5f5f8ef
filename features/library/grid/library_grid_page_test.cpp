#include "features/library/grid/library_grid_page.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QScrollArea>
#include <QScrollBar>

#include "capabilities/library/library_scanner.h"
#include "data/library/library_errors.h"
#include "data/library/library_service.h"
#include "features/library/grid/adaptive_tile_grid.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"

namespace cdl {
namespace {

// A library made by the real service: files in a local folder, scanned by the real scanner.
class LibraryGridTest : public test::SourceManagerTest {
 public:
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

  void TearDown() override {
    host_.reset();
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (library_) library_->close();
    test::run(sources_->dispose());
  }

  // Films "Film 001 2001.mkv" ... scanned into the library.
  void scanFilms(int count) {
    for (int i = 1; i <= count; ++i) {
      QFile file(
          folder() +
          QStringLiteral("/Film %1 %2.mkv").arg(i, 3, 10, QLatin1Char('0')).arg(1950 + i % 70));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("video");
    }
    scan();
  }
  void scan() {
    test::run(sources_->save(local(QStringLiteral("lib")), QString()));
    if (fileSource_.isEmpty()) {
      fileSource_ = test::run(scanner_->addFileSourceAsync(QStringLiteral("lib"),
                                                           QStringLiteral("Media"), std::nullopt));
    }
    test::run(scanner_->scan(fileSource_, sources_.get()));
    // Projections as identification leaves them, so later edits are metadata-only.
    test::run(library_->write([](LibraryWriteScope& scope) {
      MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
      auto rows = scope.database().prepare("SELECT id FROM media");
      QStringList ids;
      while (rows.step()) ids << rows.textAt(0);
      for (const QString& id : ids) {
        metadata.ensure(id);
        metadata.rebuild(id);
      }
    }));
  }

  LibraryGridPage* openGrid(bool posterQuery = true) {
    LibraryGridOptions options;
    options.posterQuery = posterQuery;
    options.loader = [this](int offset, int limit) {
      ++listingQueries_;
      if (failNext_) {
        failNext_ = false;
        return failedPage();
      }
      LibraryListingRequest request;
      request.offset = offset;
      request.limit = limit;
      return library_->queryAsync(request);
    };
    host_ = std::make_unique<test::UiHost>(brightness_, locale_);
    auto* page = new LibraryGridPage(QStringLiteral("Movies"), library_.get(), nullptr, options);
    host_->showPage(page);
    return page;
  }
  static QCoro::Task<LibraryRows> failedPage() {
    throw LibraryStateError(QStringLiteral("Library closed"));
    co_return LibraryRows();
  }

  QStringList ids(const LibraryRows& rows) {
    QStringList list;
    for (const LibraryRow& row : rows) list << rowText(row, "id");
    return list;
  }
  QStringList listing(int limit) {
    LibraryListingRequest request;
    request.limit = limit;
    return ids(library_->query(request));
  }
  // Writes through the library writer, as the metadata runtime does.
  void overrideTitle(const QStringList& mediaIds, const QString& prefix) {
    test::run(library_->write([mediaIds, prefix](LibraryWriteScope& scope) {
      MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
      for (const QString& id : mediaIds) {
        metadata.ensure(id);
        metadata.overrideField(id, QStringLiteral("title"),
                               OrderedJson((prefix + id.left(6)).toStdString()),
                               metadata.revision(id));
      }
    }));
  }
  void matchMovie(const QStringList& mediaIds, const QString& workId) {
    const std::string association =
        Json{{"provider", "tmdb"}, {"kind", "movie"}, {"id", workId.toStdString()}}.dump();
    test::run(library_->write([mediaIds, association](LibraryWriteScope& scope) {
      for (const QString& id : mediaIds) {
        scope.database().execute("UPDATE metadata_state SET association=? WHERE media_id=?",
                                 QString::fromStdString(association), id);
      }
    }));
  }
  bool idle(LibraryGridPage* page) { return !page->loading(); }

  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  QString fileSource_;
  std::unique_ptr<test::UiHost> host_;
  Brightness brightness_ = Brightness::Light;
  QString locale_ = QStringLiteral("en");
  int listingQueries_ = 0;
  bool failNext_ = false;
};

TEST_F(LibraryGridTest, AFullPageKeepsHasMoreAndAnEmptyNextPageEndsIt) {
  scanFilms(60);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 60 && idle(page); }));
  EXPECT_TRUE(page->hasMore());
  EXPECT_EQ(listingQueries_, 1);
  EXPECT_EQ(ids(page->rows()), listing(60));
  EXPECT_EQ(page->titleView()->text(), "Movies");
  EXPECT_EQ(page->source()->read()["pageType"], "library_grid");
  // Scrolling to the end asks for the next page, which is empty.
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; }));
  bar->setValue(bar->maximum());
  ASSERT_TRUE(test::waitUntil([&] { return !page->hasMore() && idle(page); }));
  EXPECT_EQ(listingQueries_, 2);
  EXPECT_EQ(page->rows().size(), 60u);
  bar->setValue(0);
  bar->setValue(bar->maximum());
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(listingQueries_, 2);
}

TEST_F(LibraryGridTest, LessThan600PixelsBelowTheViewportLoadsTheNextPage) {
  scanFilms(130);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 60 && idle(page); }));
  QScrollBar* bar = page->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 800; })) << bar->maximum();
  // Only the tiles near the screen are built.
  EXPECT_LT(page->grid()->builtCount(), 60);
  bar->setValue(bar->maximum() - 700);
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(listingQueries_, 1);
  bar->setValue(bar->maximum() - 550);
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 120 && idle(page); }));
  EXPECT_EQ(listingQueries_, 2);
  EXPECT_EQ(ids(page->rows()), listing(120));
  EXPECT_TRUE(page->grid()->builtItem(100) == nullptr || page->grid()->builtItem(100)->isVisible());
}

TEST_F(LibraryGridTest, AFailedPageShowsRetryAndKeepsTheRows) {
  scanFilms(61);
  failNext_ = true;
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->failed() && idle(page); }));
  EXPECT_TRUE(page->rows().empty());
  EXPECT_FALSE(page->failedOnRefresh());
  AppButton* retry = test::find<AppButton>(host_.get(), "library-grid-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->text(), "Retry");
  EXPECT_EQ(retry->accessibleName(), "Retry");
  test::click(retry);
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 60 && idle(page); }));
  EXPECT_FALSE(page->failed());
  EXPECT_FALSE(retry->isVisible());
  // A failed refresh keeps the rows and retries as a refresh.
  failNext_ = true;
  test::run(page->refresh());
  EXPECT_TRUE(page->failed());
  EXPECT_TRUE(page->failedOnRefresh());
  EXPECT_EQ(page->rows().size(), 60u);
  const int before = listingQueries_;
  test::click(retry);
  ASSERT_TRUE(test::waitUntil([&] { return !page->failed() && idle(page); }));
  EXPECT_EQ(listingQueries_, before + 1);
  EXPECT_EQ(page->rows().size(), 60u);
}

TEST_F(LibraryGridTest, ATitleChangePatchesOneTileWithoutAListingQuery) {
  scanFilms(12);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 12 && idle(page); }));
  const QStringList shown = ids(page->rows());
  QHash<QString, LibraryTile*> tiles;
  for (const QString& id : shown) {
    ASSERT_NE(page->tileFor(id), nullptr) << id.toStdString();
    tiles.insert(id, page->tileFor(id));
  }
  const QString target = shown[3];
  const QString other = shown[4];
  const QString otherTitle = tiles[other]->title();
  const int generation = page->generation();
  int rebuilt = 0;
  QObject::connect(tiles[other], &QObject::objectNameChanged, [&] { ++rebuilt; });
  overrideTitle({target}, QStringLiteral("Renamed "));
  ASSERT_TRUE(test::waitUntil([&] { return tiles[target]->title().startsWith("Renamed "); }));
  EXPECT_EQ(listingQueries_, 1);
  EXPECT_EQ(page->generation(), generation);  // no refresh, no repair
  EXPECT_EQ(ids(page->rows()), shown);
  for (const QString& id : shown) EXPECT_EQ(page->tileFor(id), tiles[id]);  // widgets kept
  EXPECT_EQ(tiles[other]->title(), otherTitle);
  EXPECT_EQ(tiles[target]->accessibleName(), tiles[target]->title());
}

TEST_F(LibraryGridTest, MergingTwoVersionsReplacesOnlyThatGroupsRowsInListingOrder) {
  scanFilms(20);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 20 && idle(page); }));
  const QStringList shown = ids(page->rows());
  QHash<QString, LibraryTile*> tiles;
  for (const QString& id : shown) tiles.insert(id, page->tileFor(id));
  const int generation = page->generation();
  const int queries = listingQueries_;
  // Two files become versions of one film: one tile is left for both.
  matchMovie({shown[2], shown[9]}, QStringLiteral("603"));
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 19 && idle(page); }));
  EXPECT_EQ(page->generation(), generation + 1);  // one repair
  EXPECT_EQ(listingQueries_, queries);            // not a reload
  const QStringList now = ids(page->rows());
  EXPECT_EQ(now, listing(19));
  for (const QString& id : now) {
    if (id == shown[2] || id == shown[9]) continue;
    EXPECT_EQ(page->tileFor(id), tiles[id]) << "the tiles of other groups stay";
  }
  EXPECT_TRUE(now.contains(shown[2]) != now.contains(shown[9]));
}

TEST_F(LibraryGridTest, MoreThan200ChangesReloadTheLoadedRange) {
  scanFilms(205);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 60 && idle(page); }));
  const int generation = page->generation();
  QStringList all;
  {
    LibraryListingRequest request;
    request.limit = 200;
    all = ids(library_->query(request));
    request.offset = 200;
    all += ids(library_->query(request));
  }
  ASSERT_EQ(all.size(), 205);
  overrideTitle(all, QStringLiteral("Changed "));
  ASSERT_TRUE(test::waitUntil([&] { return listingQueries_ == 2 && idle(page); }));
  EXPECT_EQ(page->generation(), generation + 1);
  EXPECT_EQ(page->rows().size(), 60u);
  EXPECT_TRUE(page->hasMore());
  EXPECT_TRUE(page->tileFor(rowText(page->rows()[0], "id"))->title().startsWith("Changed "));
}

TEST_F(LibraryGridTest, DisablingTheSourceEmptiesTheGridAndReloadsIt) {
  scanFilms(5);
  LibraryGridPage* page = openGrid();
  ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == 5 && idle(page); }));
  bool emptied = false;
  QObject::connect(page, &LibraryGridPage::stateChanged, [&] {
    if (page->rows().empty()) emptied = true;
  });
  scanner_->setFileSourceEnabled(fileSource_, false);
  ASSERT_TRUE(test::waitUntil([&] { return emptied && idle(page) && listingQueries_ == 2; }));
  EXPECT_TRUE(page->rows().empty());
}

}  // namespace
}  // namespace cdl
