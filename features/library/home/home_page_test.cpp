/*
 * Checks the home page by building it in a test window over a library filled with scanned folders,
 * identified titles and watch progress, then finding its widgets by object name or shelf key. The
 * fixture's show() wires the page to the services, records its callbacks and, unless a test
 * supplies its own query, waits until loading has ended. Tests that need to see the page in the
 * middle of a load pass a query held behind a promise, which they finish by hand. Loads and change
 * notices arrive asynchronously, so tests poll with waitUntil and let pending notices land before
 * they count loads or builds. A new show() replaces the window, so pointers to earlier pages and
 * their widgets must not be used after it.
 */
#include "features/library/home/home_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFuture>
#include <QPromise>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <optional>

#include "core/async/await_future.h"
#include "features/library/grid/library_grid_page.h"
#include "features/library/tiles/library_tiles.h"
#include "tests/support/home_library_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_button.h"
#include "ui/components/media_shelf.h"

namespace cdl {
namespace {

using test::waitUntil;

// Reads a listing once the gate opens; with `fails`, fails then instead.
QCoro::Task<LibraryRows> homeHeldQuery(QPointer<LibraryService> library, QFuture<void> gate,
                                       LibraryListingRequest request, bool fails = false) {
  FutureSettled opened(gate);  // g++ 12: see docs/ARCHITECTURE.md
  co_await opened;
  // Comes before the library is looked at, so a caller that wants a failure may pass a null
  // library. The exception leaves through the returned task and reaches whoever awaits it.
  if (fails) throw std::runtime_error("the listing failed");
  LibraryRows rows;
  // Tested after the wait, not before it: the service may have been destroyed while the gate was
  // closed, and the QPointer is null then. The answer is an empty listing.
  if (!library) co_return rows;
  QCoro::Task<LibraryRows> reading = library->queryAsync(std::move(request));
  rows = co_await std::move(reading);
  co_return rows;
}

QString homeShownText(QWidget* root, const QString& name) {
  auto* label = root->findChild<QLabel*>(name);
  return label ? label->text() : QStringLiteral("<none>");
}

// Taps a tile as a person does: through its pressable surface, or on the tile itself.
void homeTap(LibraryTile* tile) {
  // A button found inside the tile takes the click, and the function ends here so that the tap is
  // not also sent by the fallback below.
  if (auto* surface = tile->findChild<QAbstractButton*>()) {
    test::click(surface);
    return;
  }
  // Without a button the click goes to the middle of the tile, and the events it queued are
  // handled before the tile is searched for a button again.
  QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
  QApplication::processEvents();
  // The tiles' own tap handling comes with their pressable surface.
  if (!tile->findChild<QAbstractButton*>()) Q_EMIT tile->tapped();
}

// Shows home pages over the base fixture's library and sources and keeps what the page's callbacks
// reported.
class HomePageTest : public test::HomeLibraryTest {
 protected:
  // The window goes first, because its page was given raw pointers to the library and the sources,
  // which belong to the fixture.
  void TearDown() override {
    host_.reset();
    test::HomeLibraryTest::TearDown();
  }

  // Builds a page in a new window and returns it. The window of an earlier call is destroyed here,
  // so the returned pointer is good only until the next show() or the teardown. With the default
  // reads the page has settled on return; with a custom query it may still be loading.
  HomePage* show(Brightness brightness = Brightness::Light, const QString& locale = "en",
                 int width = 900, HomeReads reads = {}) {
    // Decided before the reads are moved into the options below, after which the function object
    // can no longer be asked. A custom query may be waiting for a gate the test has yet to open,
    // so settling here could run into the timeout.
    const bool settled = !reads.query;
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    host_->resize(width, 760);
    HomePageOptions options;
    options.library = library_.get();
    options.sources = sources_.get();
    options.onAddVideo = [this] { ++addVideo_; };
    options.onPlayHistory = [this](const LibraryRow& row) { played_.push_back(row); };
    options.reads = std::move(reads);
    const QString cache = homeDir_.path() + "/cache";
    // Captures the path by value, so the callback does not depend on the local variable of a
    // show() that has returned.
    options.artworkCacheParent = [cache] { return homeCacheParent(cache); };
    auto* page = new HomePage(std::move(options));
    host_->showPage(page);
    if (settled) settle(page);
    return page;
  }

  // Takes the path by value so that the coroutine frame owns its copy. The co_return makes this a
  // coroutine, although it waits for nothing.
  static QCoro::Task<QString> homeCacheParent(QString path) { co_return path; }

  // Waits until the controller is idle and the tiles' details match the shelves, then handles the
  // events still queued. A failed ASSERT returns from this helper alone: the test is marked as
  // failed, but its body goes on.
  static void settle(HomePage* page) {
    ASSERT_TRUE(waitUntil([&] { return !page->controller()->busy() && page->detailsCurrent(); }));
    QApplication::processEvents();
  }

  // Settles first, so the picture does not catch the page halfway through a load.
  void shoot(HomePage* page, const QString& name) {
    settle(page);
    test::screenshot(host_.get(), name);
  }

  // Holds the window of the latest show().
  std::unique_ptr<test::UiHost> host_;
  // Counts calls of the add-video callback. It is not reset by show(), so a test that shows
  // several pages compares it with the value before the click.
  int addVideo_ = 0;
  // Rows handed to the play callback, in the order they were tapped; like the counter, it spans
  // the pages of one test.
  std::vector<LibraryRow> played_;
};

// Covers the choice of row without building a page. The same status can give different rows:
// failed with 2 videos is a full row over empty shelves and a compact one beside filled shelves. A
// complete scan with 0 videos keeps its row in both cases, while with 4 it has none. A status the
// function does not know gives no row.
TEST(HomeScanRows, StatusAndShelvesChooseTheRow) {
  struct Case {
    QString status;
    qint64 count;
    bool shelvesEmpty;
    HomeScanRow row;
  };
  const std::vector<Case> cases = {
      {scan_status::scanning, 3, true, HomeScanRow::Scanning},
      {scan_status::scanning, 3, false, HomeScanRow::None},
      {scan_status::failed, 2, true, HomeScanRow::FailedFull},
      {scan_status::interrupted, 0, true, HomeScanRow::FailedFull},
      {scan_status::failed, 2, false, HomeScanRow::FailedCompact},
      {scan_status::interrupted, 2, false, HomeScanRow::FailedCompact},
      {scan_status::complete, 0, true, HomeScanRow::NothingFound},
      {scan_status::complete, 0, false, HomeScanRow::NothingFound},
      {scan_status::complete, 4, true, HomeScanRow::None},
      {scan_status::waiting, 0, true, HomeScanRow::None},
      {QStringLiteral("something else"), 0, true, HomeScanRow::None},
  };
  for (const Case& c : cases) {
    HomeScanState state;
    state.count = c.count;
    state.source.status = c.status;
    EXPECT_EQ(homeScanRow(state, c.shelvesEmpty), c.row)
        << c.status.toStdString() << " " << c.count << " " << c.shelvesEmpty;
  }
}

// Pins the step between the narrow and the wide inset: 599 still gives 16 and 600 already gives
// 30. With the last argument true the inset is 48 even at 599.
TEST(HomeScanRows, TheInsetFollowsTheWidth) {
  EXPECT_EQ(homePadding(599, false), 16);
  EXPECT_EQ(homePadding(600, false), 30);
  EXPECT_EQ(homePadding(599, true), 48);
}

// Follows five folders in different scan states, first with nothing on the shelves and then with
// one film there, and ends with a retry that succeeds.
TEST_F(HomePageTest, ScanRowsWhileTheShelvesAreEmptyAndOnceTheyAreNot) {
  const QString incoming = scanFolder("Incoming", {"a.mkv", "b.mkv", "c.mkv"});
  const QString broken = scanFolder("Broken", {"d.mkv"});
  const QString cut = scanFolder("Cut", {"e.mkv"});
  const QString bare = scanFolder("Bare", {});
  const QString done = scanFolder("Done", {});
  // Puts three folders into the scanning state; the two calls below then overwrite broken and cut,
  // so incoming is the one left scanning.
  for (const QString& id : {incoming, broken, cut}) setScanningUnlisted(id);
  setScanStatus(broken, scan_status::failed, QStringLiteral("The share refused the password."));
  setScanStatus(cut, scan_status::interrupted, scan_status::scanAgain);
  Q_UNUSED(done);
  {
    // Sets the waiting status straight through the scan store. This folder is as empty as bare,
    // whose finished scan earns the "No videos found" row, so the status is what keeps it without
    // a row.
    auto write = [done](LibraryWriteScope& scope) {
      LibraryScanStore::setScanState(scope.get<LibraryService>().repository().library(), done,
                                     scan_status::waiting, std::nullopt);
    };
    test::run(library_->write(std::move(write)));
  }

  HomePage* page = show();
  // The texts below belong to the full rows, which appear only while the shelves are empty, so the
  // test stops here if they are not.
  ASSERT_TRUE(page->controller()->shelves().empty());
  // Empty shelves alone do not bring up the empty state: the scan rows have something to tell.
  EXPECT_FALSE(page->showsEmptyState());
  EXPECT_EQ(homeShownText(page, "home-scan-message-" + incoming), "Finding videos · 3 found");
  EXPECT_EQ(homeShownText(page, "home-scan-message-" + broken),
            "Scan interrupted. Videos already found are available.");
  EXPECT_EQ(homeShownText(page, "home-scan-error-" + broken), "The share refused the password.");
  EXPECT_EQ(homeShownText(page, "home-scan-message-" + cut),
            "Scan interrupted. Videos already found are available.");
  EXPECT_EQ(homeShownText(page, "home-scan-message-" + bare), "No videos found in this scope.");
  EXPECT_EQ(page->findChild<QWidget*>("home-scan-" + done), nullptr);
  // A failed scan offers a retry, while a scan that found nothing offers to choose another folder
  // instead.
  EXPECT_NE(page->findChild<AppButton*>("home-scan-retry-" + broken), nullptr);
  EXPECT_EQ(page->findChild<AppButton*>("home-scan-retry-" + bare), nullptr);
  ASSERT_NE(page->findChild<AppButton*>("home-scan-choose-" + bare), nullptr);
  test::click(page->findChild<AppButton*>("home-scan-choose-" + bare));
  EXPECT_EQ(addVideo_, 1);
  // Each turn calls show() and so replaces the window; page is stale after this loop until it is
  // assigned again below.
  for (const auto& [b, locale] : std::vector<std::pair<Brightness, QString>>{
           {Brightness::Light, "en"}, {Brightness::Dark, "zh_Hant"}}) {
    test::ScopedLocale scoped(locale);
    HomePage* shown = show(b, locale);
    shoot(shown, QStringLiteral("home_scan_rows_full_%1_%2")
                     .arg(locale, b == Brightness::Dark ? "dark" : "light"));
  }

  // One film on a shelf: the scanning row goes, failures become compact rows, an empty scope
  // keeps its full row.
  scanFolder("Films", {"Heat (1995).mkv"});
  page = show();
  // Only the new film is listed. The files of the failed and interrupted folders are not, so the
  // size is 1.
  ASSERT_EQ(page->controller()->shelves().recent.size(), 1u);
  EXPECT_EQ(page->findChild<QWidget*>("home-scan-" + incoming), nullptr);
  auto* compact = page->findChild<QWidget*>("home-scan-failed-" + broken);
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(homeShownText(compact, "home-scan-failed-title-" + broken), "Broken · Scan failed");
  // The compact title separates the two outcomes that share one message in the full row: failed
  // reads "Scan failed", interrupted reads "Scan interrupted".
  EXPECT_EQ(homeShownText(page, "home-scan-failed-title-" + cut), "Cut · Scan interrupted");
  EXPECT_EQ(homeShownText(page, "home-scan-failed-error-" + cut), "Please scan again");
  auto* retry = compact->findChild<AppButton*>("home-scan-failed-retry-" + broken);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), "Retry");
  EXPECT_EQ(homeShownText(page, "home-scan-message-" + bare), "No videos found in this scope.");

  // Takes the two pairs of brightness and language that the full rows above left out.
  for (const auto& [b, locale] : std::vector<std::pair<Brightness, QString>>{
           {Brightness::Dark, "en"}, {Brightness::Light, "zh_Hant"}}) {
    test::ScopedLocale scoped(locale);
    HomePage* shown = show(b, locale);
    // The recovery's stored marker reads in the screen's language; other stored errors as stored.
    EXPECT_EQ(homeShownText(shown, "home-scan-failed-error-" + cut),
              locale == "en" ? "Please scan again" : "請重新掃描");
    EXPECT_EQ(homeShownText(shown, "home-scan-failed-error-" + broken),
              "The share refused the password.");
    shoot(shown, QStringLiteral("home_scan_rows_compact_%1_%2")
                     .arg(locale, b == Brightness::Dark ? "dark" : "light"));
  }

  // Retry starts the scan again; its outcome comes back through the rows.
  page = show();
  // Looked up again, as the earlier button went with its window.
  retry = page->findChild<AppButton*>("home-scan-failed-retry-" + broken);
  ASSERT_NE(retry, nullptr);
  test::click(retry);
  // The scan runs on after the click, so the state is polled by folder id. The folder still holds
  // d.mkv, which lets the new scan end as complete.
  ASSERT_TRUE(waitUntil([&] {
    for (const HomeScanState& state : page->controller()->scanStates())
      if (state.source.id == broken) return state.source.status == scan_status::complete;
    return false;
  }));
  // A second wait, because the controller's state can change before the page has rebuilt its rows.
  ASSERT_TRUE(waitUntil([&] { return !page->findChild<QWidget*>("home-scan-failed-" + broken); }));
}

// A long error is cut to two lines in the compact row; a tap on the text shows it whole and the
// next tap cuts it again.
TEST_F(HomePageTest, TappingAFailureTextShowsItWholeAndCutsItAgain) {
  const QString broken = scanFolder("Broken", {"d.mkv"});
  scanFolder("Films", {"Heat (1995).mkv"});
  // The repeated sentence ends in a space, so the text is trimmed both when it is stored and when
  // it is compared.
  const QString longError =
      QString("The server closed the connection while the folder was listed. ").repeated(6);
  setScanStatus(broken, scan_status::failed, longError.trimmed());
  // At 520 the width is below 600, which gives the inset of 16 and little room for the text.
  HomePage* page = show(Brightness::Light, "en", 520);
  EXPECT_EQ(page->padding(), 16);
  // Finds the label anew on every call, so no pointer is kept across a tap that may rebuild the
  // rows.
  auto error = [&] {
    return page->findChild<HomeClampedText*>("home-scan-failed-error-" + broken);
  };
  ASSERT_NE(error(), nullptr);
  // One line break means two lines, and the last must end in the ellipsis character U+2026, the
  // sign that text was cut off.
  EXPECT_EQ(error()->text().count('\n'), 1);
  EXPECT_TRUE(error()->text().endsWith(QChar(0x2026)));
  test::click(page->findChild<QWidget*>("home-scan-failed-text-" + broken));
  // The page remembers opened errors by the folder's id, and the second tap takes the id out
  // again.
  EXPECT_TRUE(page->expandedFailures().contains(broken));
  EXPECT_EQ(error()->text(), longError.trimmed());
  test::click(page->findChild<QWidget*>("home-scan-failed-text-" + broken));
  EXPECT_FALSE(page->expandedFailures().contains(broken));
  EXPECT_TRUE(error()->text().endsWith(QChar(0x2026)));
}

// The page shows the same empty state in both cases but with another message: one for no file
// source, one for a source that yields nothing to show.
TEST_F(HomePageTest, TheEmptyStateTellsWhetherAnyFileSourceExists) {
  struct Step {
    const char* name;
    std::function<void()> prepare;
    QString message;
  };
  // The order matters, since both steps use one library: "none" has to run before "disabled" adds
  // a folder to it.
  const std::vector<Step> steps = {
      {"none", [] {}, "No file sources yet. Add a folder to a connection under Sources."},
      {"disabled", [this] { scanner_->setFileSourceEnabled(scanFolder("Off", {"a.mkv"}), false); },
       "No media found in your file sources. Rescan or check the folder naming."},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.prepare();
    HomePage* page = show();
    ASSERT_TRUE(page->showsEmptyState());
    EXPECT_EQ(homeShownText(page, "home-empty-message"), step.message);
    auto* add = page->findChild<AppButton*>("home-add-video-empty");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->accessibleName(), "Add videos");
    // The counter runs on through the steps, so the click is measured from here: 0 to 1 in the
    // first step, 1 to 2 in the second.
    const int before = addVideo_;
    test::click(add);
    EXPECT_EQ(addVideo_, before + 1);
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
      for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
        test::ScopedLocale scoped(locale);
        HomePage* shown = show(b, locale);
        shoot(shown, QStringLiteral("home_empty_%1_%2_%3")
                         .arg(step.name, locale, b == Brightness::Dark ? "dark" : "light"));
      }
    }
  }
}

// A live switch builds the shelves' texts again at once, with no change of their content, and
// back.
TEST_F(HomePageTest, TheShelvesFollowALanguageSwitchAndBack) {
  // Gives three shelves to check: both films are recently added, Heat is a movie and Alien has
  // been started.
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  identify("Heat (1995).mkv", "movie", "Heat");
  watch("Alien (1979).mkv", 60'000);
  HomePage* page = show();
  using HT = HomePageText;
  // The page starts in English, so the Chinese turn is a real switch and the English one is the
  // way back.
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host_->switchLanguage(locale);
    // Asks the page for the shelf on every poll, since a switch may replace it. The action label
    // is compared by its beginning because a total can follow, as in "All · 2".
    const auto shown = [&](const char* name, HT text) {
      MediaShelf* shelf = page->shelf(QString::fromLatin1(name));
      return shelf && shelf->options().title == homePageText(text, locale) &&
             shelf->options().actionLabel.startsWith(homePageText(HT::All, locale));
    };
    EXPECT_TRUE(waitUntil([&] {
      return shown("recent", HT::RecentlyAdded) && shown("movie", HT::Movies) &&
             shown("resume", HT::ContinueWatching);
    }));
    auto* list = page->findChild<QWidget*>(QStringLiteral("home"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->accessibleName(), locale == "en" ? QStringLiteral("Home") : QStringLiteral("首頁"));
  }
}

// A folder stored under its nameless connection's title of then is named in the language of now.
TEST_F(HomePageTest, AFolderNamedAfterItsConnectionIsNamedInTheLanguageOfNow) {
  // The connection below gets no name of its own, which is why its folder is stored under a
  // generated title.
  const QString root = homeFolder("Plain");
  QDir().mkpath(root);
  SourceConfig config;
  config.id = QStringLiteral("local-plain");
  config.kind = SourceKind::local;
  config.address = root;
  run(sources_->save(config, QString()));
  // Stores the English title on purpose; the page shown later must give it in Chinese with the
  // same path behind it.
  const QString id =
      run(scanner_->addFileSourceAsync(config.id, "Local folder · " + root, std::nullopt));
  // A failed scan with nothing on the shelves brings up the full row, whose name label the test
  // reads.
  setScanStatus(id, scan_status::failed, QStringLiteral("The share refused the password."));
  test::ScopedLocale window("zh_Hant");
  // Sets the language of the process besides that of the window. Both scoped objects have to live
  // until the label has been read.
  test::ScopedTextLanguage process(TextLanguage::TraditionalChinese);
  HomePage* page = show(Brightness::Light, "zh_Hant");
  EXPECT_EQ(homeShownText(page, "home-scan-name-" + id), "本機資料夾 · " + root);
}

// Uses enough films to pass the limits of the shelves and of the grid's first page, then checks
// reloading and scrolling on the same long page.
TEST_F(HomePageTest, AllShowsTheShelfTotalAndContinueWatchingItsRowCount) {
  QStringList films;
  // The number is padded to three digits, so the names run from "Film 001" to "Film 205".
  for (int i = 1; i <= 205; ++i)
    films << QStringLiteral("Film %1 (2001).mkv").arg(i, 3, 10, QChar('0'));
  scanFolder("Films", films);
  // Indexes 0 to 22 are identified, which makes 23 movies; all 205 films are marked as watched
  // below.
  for (int i = 0; i < 23; ++i) identify(films[i], "movie", QStringLiteral("Movie %1").arg(i + 1));
  for (const QString& film : films) watch(film, 60'000);

  HomePage* page = show();
  MediaShelf* recent = page->shelf("recent");
  MediaShelf* resume = page->shelf("resume");
  MediaShelf* movies = page->shelf("movie");
  ASSERT_TRUE(recent && resume && movies);
  EXPECT_EQ(page->shelf("series"), nullptr);
  EXPECT_EQ(recent->options().actionLabel, "All · 205");
  // The label tells the total while the shelf itself holds 20 tiles, so 205 and 20 stand side by
  // side.
  EXPECT_EQ(recent->options().itemCount, 20);
  EXPECT_EQ(movies->options().actionLabel, "All · 23");
  EXPECT_EQ(movies->options().itemCount, 20);
  // All 205 films were watched, yet the label says 200: this shelf counts the rows it received,
  // which end there, and not a total.
  EXPECT_EQ(resume->options().actionLabel, "All · 200");
  EXPECT_EQ(resume->options().itemCount, 20);
  EXPECT_EQ(recent->header()->link()->accessibleName().contains("205"), true)
      << recent->header()->link()->accessibleName().toStdString();

  // Rebuilt by the shell: a reload each time, back to the top only when videos were added.
  QScrollBar* bar = page->shelfList()->verticalScrollBar();
  // The list learns its range from a layout pass that may still be queued.
  ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0; }));
  // Starts from the bottom, so that a jump to the top can be told from a position that was kept.
  bar->setValue(bar->maximum());
  // A change notice the setup's writes left coalescing would start a load of its own.
  ASSERT_TRUE(waitUntil([&] { return !library_->changeNoticePending(); }));
  settle(page);
  // The base for counting: from here on a further load must come from the calls below.
  const int loads = page->controller()->loadsStarted();
  // Zero stands for no added videos: the page loads once more and the list stays at the bottom.
  page->rebuilt(0);
  settle(page);
  EXPECT_EQ(page->controller()->loadsStarted(), loads + 1);
  EXPECT_EQ(bar->value(), bar->maximum());
  // One added video sends the list back to the top.
  page->rebuilt(1);
  ASSERT_TRUE(waitUntil([&] { return bar->value() == 0; }));
  settle(page);
  // Fetched again, because the reloads may have built the shelf anew.
  recent = page->shelf("recent");
  ASSERT_NE(recent, nullptr);

  // "All" opens the grid of the shelf; its first page is 60 rows of 205.
  test::click(recent->header()->link());
  ASSERT_EQ(host_->navigator()->top()->name, "LibraryGridPage");
  auto* grid = qobject_cast<LibraryGridPage*>(host_->navigator()->currentWidget());
  ASSERT_NE(grid, nullptr);
  // The grid loads its rows after it has opened, so the count is polled; with 60 of 205 rows there
  // must be more to fetch.
  ASSERT_TRUE(waitUntil([&] { return grid->rowCount() == 60; }));
  EXPECT_TRUE(grid->hasMore());
}

// Before its first load has ended the page cannot tell an empty library: it builds and shows no
// empty state until then, whether the load then finds nothing or fails.
TEST_F(HomePageTest, TheEmptyStateWaitsForTheFirstLoadToEnd) {
  // Runs the same wait twice, once for a load that ends with no rows and once for one that throws;
  // both have to end in the same message.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the first load fails" : "the library is empty");
    // Shared ownership lets the query lambda be copied into a std::function, which a move-only
    // QPromise captured by value would not allow.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    HomeReads reads;
    QPointer<LibraryService> library(library_.get());
    reads.query = [library, gate, fails](LibraryListingRequest request) {
      return homeHeldQuery(fails ? nullptr : library, gate->future(), std::move(request), fails);
    };
    HomePage* page = show(Brightness::Light, "en", 900, reads);
    // Nothing should change while the gate is closed, so there is no condition to wait for. A few
    // rounds of events give a premature empty state the chance to appear.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_FALSE(page->showsEmptyState());
    EXPECT_EQ(page->findChild<QWidget*>("home-empty-message"), nullptr);
    // Finishing the promise lets the held queries go on, to their rows or to their exception.
    gate->finish();
    ASSERT_TRUE(waitUntil([&] { return page->showsEmptyState(); }));
    EXPECT_EQ(homeShownText(page, "home-empty-message"),
              "No file sources yet. Add a folder to a connection under Sources.");
    // Lets the page come to rest before the next turn replaces it.
    settle(page);
  }
}

// Holds back the counting of totals and checks that the shelves appear without them, then that the
// numbers arrive without a rebuild.
TEST_F(HomePageTest, PosterShelvesShowBeforeTheirTotalIsCountedAndKeepTheirTiles) {
  QStringList films;
  for (int i = 1; i <= 25; ++i)
    films << QStringLiteral("Film %1 (2001).mkv").arg(i, 2, 10, QChar('0'));
  scanFolder("Films", films);
  identify(films[0], "movie", "Movie 1");

  // Totals wait for the gate; the pages answer at once.
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  HomeReads reads;
  QPointer<LibraryService> library(library_.get());
  // Splits the reads by what they ask for: a request without a total goes straight to the library,
  // one with a total waits for the gate.
  reads.query = [library, gate](LibraryListingRequest request) {
    if (!request.includeTotal) return library->queryAsync(std::move(request));
    return homeHeldQuery(library, gate->future(), std::move(request));
  };
  HomePage* page = show(Brightness::Light, "en", 900, reads);
  // Waits for the shelves and their details but does not ask for an idle controller, because the
  // totals are still held back.
  ASSERT_TRUE(waitUntil(
      [&] { return page->shelf("recent") && page->shelf("movie") && page->detailsCurrent(); }));
  MediaShelf* recent = page->shelf("recent");
  EXPECT_EQ(recent->options().itemCount, 20);
  // Without a known total the label is plain "All" rather than a number that might be wrong, such
  // as the 20 tiles on show.
  EXPECT_EQ(recent->options().actionLabel, "All");
  EXPECT_EQ(recent->header()->link()->accessibleName(), "All");
  // Kept to compare by address later: the same pointer after the totals means the tile was not
  // built again.
  auto* firstTile = recent->tileAt(0);
  ASSERT_NE(firstTile, nullptr);
  // Set up before the gate opens, so that no totals signal is missed.
  QSignalSpy totals(page->controller(), &HomeController::totalsChanged);

  gate->finish();
  ASSERT_TRUE(waitUntil([&] { return recent->options().actionLabel == "All · 25"; }));
  ASSERT_TRUE(waitUntil([&] { return page->shelf("movie")->options().actionLabel == "All · 1"; }));
  EXPECT_EQ(recent->header()->link()->accessibleName(), "All · 25");
  EXPECT_EQ(recent->header()->findChild<QLabel*>("shelf-link-label")->text(), "All · 25");
  // The label changed in place: the same shelf and tiles stay on screen.
  EXPECT_EQ(page->shelf("recent"), recent);
  EXPECT_EQ(recent->tileAt(0), firstTile);
  // At least one signal is required, not an exact number, so the test does not depend on whether
  // the totals of the shelves come together or apart.
  EXPECT_GE(totals.count(), 1);
  settle(page);
}

// The shelves' own reads bring their tiles' details: the shelves are built, with the identified
// title, when the controller announces them, not after a second read.
TEST_F(HomePageTest, ShelvesAreBuiltWithTheDetailsTheirOwnReadsBrought) {
  QStringList films;
  for (int i = 1; i <= 3; ++i) films << QStringLiteral("Film %1 (2001).mkv").arg(i);
  scanFolder("Films", films);
  identify(films[0], "movie", "Movie 1");

  // Counts the queries that ask for tile details; the query lambda writes to it by reference.
  int pagesWithDetails = 0;
  HomeReads reads;
  QPointer<LibraryService> library(library_.get());
  reads.query = [library, &pagesWithDetails](LibraryListingRequest request) {
    if (request.withTileDetails) ++pagesWithDetails;
    return library->queryAsync(std::move(request));
  };
  HomePage* page = show(Brightness::Light, "en", 900, reads);
  // A snapshot taken inside the signal handler. Looking at the page later could not tell details
  // that came with the shelves from details read afterwards.
  struct Seen {
    bool built = false;
    bool current = false;
    QStringList titles;
  };
  std::optional<Seen> first;
  // Connected after the page, so it sees the page as that announcement left it.
  QObject::connect(page->controller(), &HomeController::changed, page, [&] {
    // Skips announcements that come before any recent row and keeps the first that has one; later
    // ones must not overwrite it.
    if (first || page->controller()->shelves().recent.empty()) return;
    Seen seen;
    seen.current = page->detailsCurrent();
    if (MediaShelf* recent = page->shelf("recent")) {
      seen.built = true;
      for (int i = 0; i < recent->options().itemCount; ++i)
        if (auto* tile = qobject_cast<LibraryTile*>(recent->tileAt(i)))
          seen.titles << tile->title();
    }
    first = seen;
  });
  ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
  EXPECT_EQ(pagesWithDetails, 3);
  EXPECT_TRUE(first->built);
  EXPECT_TRUE(first->current);
  // The file is called "Film 1 (2001).mkv", so the title "Movie 1" can only come from the
  // identification in the details.
  EXPECT_TRUE(first->titles.contains("Movie 1")) << first->titles.join(", ").toStdString();
  // The shelves' rows carry no details of their own: they compare as before.
  for (const LibraryRow& row : page->controller()->shelves().recent)
    EXPECT_FALSE(row.contains("tile_details"));
  // Ends the loading while the counter and the snapshot, which the lambdas refer to, still exist.
  settle(page);
}

// A poster tile opens the detail page, while a continue-watching tile goes to the play callback;
// the shelves are then pictured in both languages and brightnesses.
TEST_F(HomePageTest, TilesOpenTheirDetailOrResumeAndTheShelvesLookRight) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv", "Brazil (1985).mkv"});
  scanFolder("Shows", {"Show S01E01.mkv"});
  identify("Heat (1995).mkv", "movie", "Heat");
  identify("Alien (1979).mkv", "movie", "Alien");
  identify("Show S01E01.mkv", "series", "Show");
  watch("Brazil (1985).mkv", 65'000, 3'725'000);
  poster("Films", "Heat (1995).mkv", QColor(0xd0, 0x40, 0x30));
  poster("Films", "Alien (1979).mkv", QColor(0x30, 0xa0, 0x50));
  poster("Films", "Brazil (1985).mkv", QColor(0x30, 0x60, 0xd0));
  poster("Shows", "Show S01E01.mkv", QColor(0xe0, 0xb0, 0x30));

  HomePage* page = show();
  QList<QString> opened;
  // Puts a plain widget in place of the detail page and notes the id of the row it was asked for,
  // so the test sees what the tap opened.
  page->opener()->setDetailPageFactory([&](MediaDetailRequest request) {
    opened << rowText(request.row, "id");
    auto* detail = new QWidget;
    detail->setObjectName("test-detail");
    return detail;
  });
  // The object name of a poster tile ends in the media id, which is how the test picks one film
  // from several.
  auto* heat =
      page->findChild<LibraryPosterTile*>("library-poster-tile-" + mediaOf("Heat (1995).mkv"));
  ASSERT_NE(heat, nullptr);
  homeTap(heat);
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened.front(), mediaOf("Heat (1995).mkv"));
  EXPECT_EQ(host_->navigator()->top()->name, "MediaDetailPage");
  // Goes back to the home page, so that the next tap falls on a page that is no longer covered.
  host_->navigator()->maybePop();

  MediaShelf* resume = page->shelf("resume");
  ASSERT_NE(resume, nullptr);
  // Brazil is the one film with progress, so the first tile must be its tile.
  auto* tile = qobject_cast<LibraryResumeTile*>(resume->tileAt(0));
  ASSERT_NE(tile, nullptr);
  homeTap(tile);
  ASSERT_EQ(played_.size(), 1u);
  // The callback gets a whole row; its resource id tells which file would be resumed.
  EXPECT_EQ(rowText(played_.front(), "resource_id"), resourceOf("Brazil (1985).mkv"));

  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale scoped(locale);
      HomePage* shown = show(b, locale);
      ASSERT_NE(shown->shelf("series"), nullptr);
      shoot(shown, QStringLiteral("home_shelves_%1_%2")
                       .arg(locale, b == Brightness::Dark ? "dark" : "light"));
    }
  }
}

TEST_F(HomePageTest, EveryControlHasANameAndARole) {
  scanFolder("Films", {"Heat (1995).mkv", "Brazil (1985).mkv"});
  const QString broken = scanFolder("Broken", {"d.mkv"});
  scanFolder("Shows", {"Show S01E01.mkv"});
  identify("Heat (1995).mkv", "movie", "Heat");
  identify("Show S01E01.mkv", "series", "Show");
  watch("Brazil (1985).mkv", 65'000);
  setScanStatus(broken, scan_status::failed, QStringLiteral("The share refused the password."));
  // The mode is set before show(), so that the page is built in it.
  for (const bool television : {false, true}) {
    AppExperience::setTelevisionForTesting(television);
    HomePage* page = show(Brightness::Dark, "en", 1280);
    // These two checks keep the search for nameless controls meaningful: without the shelf or the
    // failure row it would pass without having looked at their controls.
    ASSERT_NE(page->shelf("resume"), nullptr);
    ASSERT_NE(page->findChild<QWidget*>("home-scan-failed-" + broken), nullptr);
    const QStringList missing = test::controlsWithoutNames(page);
    EXPECT_TRUE(missing.isEmpty()) << "television " << television << ":\n"
                                   << missing.join("\n").toStdString();
  }
  AppExperience::setTelevisionForTesting(false);
}

// Changes that arrive while another page covers the home page must not start loads; a single load
// makes up for them once it is visible again.
TEST_F(HomePageTest, ACoveredHomeWaitsAndLoadsOnceWhenShownAgain) {
  const QString films = scanFolder("Films", {"Heat (1995).mkv"});
  HomePage* page = show();
  const int loads = page->controller()->loadsStarted();
  auto* cover = new QWidget;
  host_->navigator()->push(cover, "Cover");
  QApplication::processEvents();
  EXPECT_FALSE(page->controller()->isVisible());
  rescan(films, "Films", {"Alien (1979).mkv"});
  // Ten notices stand for a busy library. Had they been queued one by one, the count after the
  // return would rise by more than one.
  for (int i = 0; i < 10; ++i) Q_EMIT library_->changed();
  // The scan's last notice comes while the page is covered, not after it is shown again.
  ASSERT_TRUE(waitUntil([&] { return !library_->changeNoticePending(); }));
  QApplication::processEvents();
  // Still the old number: the covered page has taken note of the changes without reading.
  EXPECT_EQ(page->controller()->loadsStarted(), loads);
  host_->navigator()->maybePop();
  QApplication::processEvents();
  EXPECT_TRUE(page->controller()->isVisible());
  settle(page);
  EXPECT_EQ(page->controller()->loadsStarted(), loads + 1);
  // The rescan added Alien beside Heat, so the one load brought both.
  EXPECT_EQ(page->controller()->shelves().recent.size(), 2u);
}

// A poster that arrives after the page was built has to reach the film's tile in recently added
// and in continue watching.
TEST_F(HomePageTest, PostersImportedLaterReachEveryShelf) {
  scanFolder("Films", {"Heat (1995).mkv", "Brazil (1985).mkv"});
  watch("Brazil (1985).mkv", 65'000);
  HomePage* page = show();
  // Looks the tile up on each call, since the new artwork may come with a rebuilt shelf; null
  // means there is no such shelf or tile.
  auto resumeTile = [&] {
    MediaShelf* resume = page->shelf("resume");
    return resume ? qobject_cast<LibraryTile*>(resume->tileAt(0)) : nullptr;
  };
  ASSERT_NE(resumeTile(), nullptr);
  EXPECT_FALSE(resumeTile()->artworkDescriptor().has_value());

  poster("Films", "Brazil (1985).mkv", QColor(0x30, 0x60, 0xd0));
  // Both tiles are needed in the same poll. On a timeout the message prints whether the
  // continue-watching tile had its artwork, which helps to tell the shelves apart.
  ASSERT_TRUE(waitUntil([&] {
    auto* recent =
        page->findChild<LibraryPosterTile*>("library-poster-tile-" + mediaOf("Brazil (1985).mkv"));
    return recent && recent->artworkDescriptor() && resumeTile() &&
           resumeTile()->artworkDescriptor();
  })) << "continue watching: "
      << (resumeTile() && resumeTile()->artworkDescriptor());
}

// A progress change builds continue watching once and leaves the poster shelves as they are
// (their scroll, hover and focus included).
TEST_F(HomePageTest, AProgressChangeBuildsOnlyContinueWatchingAndOnlyOnce) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv", "Brazil (1985).mkv"});
  identify("Heat (1995).mkv", "movie", "Heat");
  watch("Brazil (1985).mkv", 65'000);
  HomePage* page = show();
  // The scan's and the setup's change notices land before the change that is counted.
  ASSERT_TRUE(waitUntil([&] { return !library_->changeNoticePending(); }));
  settle(page);
  // A QPointer turns null when its shelf is destroyed. A raw pointer could compare equal to a new
  // shelf placed at the same address and hide a rebuild.
  const QPointer<MediaShelf> recent = page->shelf("recent");
  const QPointer<MediaShelf> movies = page->shelf("movie");
  const QPointer<MediaShelf> resume = page->shelf("resume");
  ASSERT_TRUE(recent && movies && resume);
  // Attached after the page has settled, so the builds of its first load are not counted.
  QSignalSpy builds(page, &HomePage::contentRebuilt);

  watch("Alien (1979).mkv", 120'000);
  Q_EMIT library_->changed();
  // Brazil was already there and Alien joins it, which makes two rows.
  ASSERT_TRUE(waitUntil([&] { return page->controller()->shelves().resume.size() == 2; }));
  settle(page);
  // Gives a second build that might still be queued the time to happen before the count is read.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(builds.count(), 1) << "one change, one build";
  EXPECT_EQ(page->shelf("recent"), recent.data());
  EXPECT_EQ(page->shelf("movie"), movies.data());
  ASSERT_NE(page->shelf("resume"), nullptr);
  // The row count changed, so this shelf must be a new object, unlike the two above.
  EXPECT_NE(page->shelf("resume"), resume.data());
  EXPECT_EQ(page->shelf("resume")->options().itemCount, 2);
}

// Progress saved while a detail page was open raises no library change: closing the detail
// reads continue watching again.
TEST_F(HomePageTest, ClosingADetailPageShowsWhatWasWatchedMeanwhile) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  HomePage* page = show();
  // The scan's last change notice comes before the detail opens, not while it is open.
  ASSERT_TRUE(waitUntil([&] { return !library_->changeNoticePending(); }));
  settle(page);
  // Nothing has been watched yet, so a shelf seen later must come from the progress saved below.
  ASSERT_EQ(page->shelf("resume"), nullptr);
  page->opener()->setDetailPageFactory([](MediaDetailRequest) {
    auto* detail = new QWidget;
    detail->setObjectName("test-detail");
    return detail;
  });
  auto* heat =
      page->findChild<LibraryPosterTile*>("library-poster-tile-" + mediaOf("Heat (1995).mkv"));
  ASSERT_NE(heat, nullptr);
  homeTap(heat);
  ASSERT_TRUE(waitUntil([&] { return host_->navigator()->top()->name == "MediaDetailPage"; }));
  // Saves progress while the detail page lies over the home page; the test emits no library change
  // for it.
  watch("Heat (1995).mkv", 300'000);
  ASSERT_TRUE(host_->navigator()->maybePop());
  // Sends deferred deletes by hand on every poll, because processEvents() without a running event
  // loop does not deliver them, and a page released with deleteLater() would live on.
  ASSERT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MediaShelf* resume = page->shelf("resume");
    auto* tile = resume ? qobject_cast<LibraryResumeTile*>(resume->tileAt(0)) : nullptr;
    return tile && tile->mediaId() == mediaOf("Heat (1995).mkv");
  })) << "continue watching after the detail closed";
}

// Checks the television layout twice: with nothing to continue the hero is shown and recently
// added has the focus, and with something to continue neither holds.
TEST_F(HomePageTest, OnTelevisionTheHeroShowsTheNewestItemAndTheFirstTileTakesFocus) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  identify("Alien (1979).mkv", "movie", "Alien");
  AppExperience::setTelevisionForTesting(true);
  // The destructor puts the mode back even when a failed ASSERT leaves the test early; the setting
  // is static and would otherwise reach the tests that follow.
  struct Reset {
    ~Reset() { AppExperience::setTelevisionForTesting(false); }
  } reset;
  HomePage* page = show(Brightness::Dark, "en", 1280);
  EXPECT_EQ(page->padding(), 48);
  ASSERT_NE(page->findChild<QWidget*>("home-tv-hero"), nullptr);
  // Either film may be the newest, so the expected title is worked out from the first row. Alien's
  // row carries its file name while the hero shows the identified "Alien"; Heat was not identified
  // and keeps the row's title.
  const QString newest = rowText(page->controller()->shelves().recent.front(), "title");
  EXPECT_EQ(homeShownText(page, "home-tv-hero-title"),
            newest == "Alien (1979).mkv" ? QString("Alien") : newest);
  MediaShelf* recent = page->shelf("recent");
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(recent->options().itemWidth, 176);
  // The focus may sit on the tile or on a widget inside it, and it can arrive after the page has
  // settled, so both are accepted and polled for.
  ASSERT_TRUE(waitUntil([&] {
    QWidget* focused = QApplication::focusWidget();
    return focused && recent->tileAt(0) &&
           (focused == recent->tileAt(0) || recent->tileAt(0)->isAncestorOf(focused));
  }));
  test::screenshot(host_.get(), "home_tv_hero_en_dark");

  // With something to continue there is no hero, and continue watching takes the focus.
  watch("Heat (1995).mkv", 60'000);
  // A new page is built, so its choice of hero and first focus is made with the progress already
  // saved.
  page = show(Brightness::Dark, "en", 1280);
  EXPECT_EQ(page->findChild<QWidget*>("home-tv-hero"), nullptr);
  MediaShelf* resume = page->shelf("resume");
  ASSERT_NE(resume, nullptr);
  // Continue-watching tiles are 300 wide here, against 176 for the posters above.
  EXPECT_EQ(resume->options().itemWidth, 300);
  ASSERT_TRUE(waitUntil([&] {
    QWidget* focused = QApplication::focusWidget();
    return focused && resume->tileAt(0) &&
           (focused == resume->tileAt(0) || resume->tileAt(0)->isAncestorOf(focused));
  }));
}

}  // namespace
}  // namespace cdl
