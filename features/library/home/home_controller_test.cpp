#include "features/library/home/home_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <deque>
#include <stdexcept>

#include "core/async/await_future.h"
#include "tests/support/home_library_fixture.h"
#include "tests/support/qt_printers.h"

namespace cdl {
namespace {

using test::waitUntil;

// Reads continue watching at once, then holds the answer until the gate opens.
QCoro::Task<LibraryRows> homeHeldResume(QPointer<LibraryService> library, QFuture<void> gate,
                                        std::shared_ptr<int> read, int limit, int offset) {
  if (!library) co_return LibraryRows{};
  QCoro::Task<LibraryRows> reading = library->continueWatchingAsync(limit, offset);
  LibraryRows rows = co_await std::move(reading);
  ++*read;
  co_await gate;
  ++*read;
  co_return rows;
}

// Reads the scan counts at once, then holds the answer until the gate opens.
QCoro::Task<LibraryRows> homeHeldCounts(QPointer<LibraryService> library, QFuture<void> gate) {
  if (!library) co_return LibraryRows{};
  QCoro::Task<LibraryRows> reading = library->repository().homeDataAsync(QStringLiteral("counts"));
  LibraryRows rows = co_await std::move(reading);
  FutureSettled opened(gate);  // g++ 12: see docs/ARCHITECTURE.md
  co_await opened;
  co_return rows;
}

QCoro::Task<LibraryRows> homeFailingRead() {
  throw std::runtime_error("query worker gone");
  co_return LibraryRows{};
}

QStringList homeTitles(const LibraryRows& rows) {
  QStringList titles;
  for (const LibraryRow& row : rows) titles << rowText(row, "title");
  return titles;
}

class HomeControllerTest : public test::HomeLibraryTest {
 protected:
  // Reads through the library, counting listing queries and recording the boosts; while
  // holdResume is set, every continue-watching answer waits for its own gate.
  HomeReads reads() {
    HomeReads reads;
    QPointer<LibraryService> library(library_.get());
    reads.query = [this, library](LibraryListingRequest request) {
      ++queries_;
      if (failQueries_ > 0) {
        --failQueries_;
        return homeFailingRead();
      }
      return library->queryAsync(std::move(request));
    };
    reads.counts = [this, library] {
      if (failCounts_ > 0) {
        --failCounts_;
        return homeFailingRead();
      }
      if (holdCounts_) {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        countGates_.push_back(gate);
        return homeHeldCounts(library, gate->future());
      }
      return library->repository().homeDataAsync(QStringLiteral("counts"));
    };
    reads.continueWatching = [this, library](int limit, int offset) {
      if (!holdResume_) return library->continueWatchingAsync(limit, offset);
      auto gate = std::make_shared<QPromise<void>>();
      gate->start();
      gates_.push_back(gate);
      return homeHeldResume(library, gate->future(), resumeReads_, limit, offset);
    };
    reads.boost = [this](const QStringList& ids) { boosts_.push_back(ids); };
    return reads;
  }

  std::unique_ptr<HomeController> loaded() {
    auto controller = std::make_unique<HomeController>(*library_, reads());
    settle(*controller);
    return controller;
  }

  // Also waits out the library's coalesced change notice, which would start a load of its own.
  void settle(HomeController& controller) {
    ASSERT_TRUE(waitUntil([&] { return !controller.busy() && !library_->changeNoticePending(); }));
    QCoreApplication::processEvents();
  }

  void open(int gate) { gates_[gate]->finish(); }
  // Lets every later answer through (change events of the test's own writes may start more).
  void openAll() {
    holdResume_ = false;
    for (auto& gate : gates_)
      if (!gate->future().isFinished()) gate->finish();
  }

  int queries_ = 0;
  int failQueries_ = 0;
  int failCounts_ = 0;
  bool holdResume_ = false;
  bool holdCounts_ = false;  // every scan count answer waits for its own gate in countGates_
  std::deque<std::shared_ptr<QPromise<void>>> gates_;
  std::deque<std::shared_ptr<QPromise<void>>> countGates_;
  std::shared_ptr<int> resumeReads_ = std::make_shared<int>(0);
  std::vector<QStringList> boosts_;
};

TEST_F(HomeControllerTest, ShelvesAndScanStatesComeFromTheScannedLibrary) {
  {
    HomeController none(*library_, reads());
    EXPECT_FALSE(none.hasFileSources());
    settle(none);
  }
  const QString off = scanFolder("Off", {"Hidden (2001).mkv"});
  scanner_->setFileSourceEnabled(off, false);
  {
    // A disabled source has no scan state but still counts as a file source.
    HomeController onlyDisabled(*library_, reads());
    settle(onlyDisabled);
    EXPECT_TRUE(onlyDisabled.hasFileSources());
    EXPECT_TRUE(onlyDisabled.scanStates().isEmpty());
    EXPECT_TRUE(onlyDisabled.shelves().empty());
  }

  const QString films = scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  const QString shows = scanFolder("Shows", {"Show S01E01.mkv"});
  const QString empty = scanFolder("Empty", {});
  identify("Heat (1995).mkv", "movie", "Heat");
  identify("Show S01E01.mkv", "series", "Show");
  watch("Alien (1979).mkv", 60'000);

  auto home = loaded();
  const HomeShelves& shelves = home->shelves();
  EXPECT_EQ(homeTitles(shelves.movies), QStringList{"Heat"});
  EXPECT_EQ(homeTitles(shelves.series), QStringList{"Show"});
  EXPECT_EQ(shelves.recent.size(), 3u);
  ASSERT_FALSE(shelves.recent.empty());
  EXPECT_EQ(home->shelfTotal("recent").value_or(-1), 3);
  EXPECT_EQ(home->shelfTotal("movie").value_or(-1), 1);
  EXPECT_FALSE(home->shelfTotalPending("recent"));
  ASSERT_EQ(shelves.resume.size(), 1u);
  EXPECT_EQ(rowText(shelves.resume.front(), "id"), mediaOf("Alien (1979).mkv"));

  ASSERT_EQ(home->scanStates().size(), 3);
  const QList<std::pair<QString, qint64>> expected = {{films, 2}, {shows, 1}, {empty, 0}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(home->scanStates()[i].source.id, expected[i].first);
    EXPECT_EQ(home->scanStates()[i].count, expected[i].second);
    EXPECT_EQ(home->scanStates()[i].source.status, scan_status::complete);
  }

  // A running scan counts the files its batch has seen.
  setScanStatus(films, scan_status::scanning);
  home->refresh();
  settle(*home);
  EXPECT_EQ(home->scanStates()[0].source.status, scan_status::scanning);
  EXPECT_EQ(home->scanStates()[0].count, 2);
}

TEST_F(HomeControllerTest, TheFirstShelvesShowWithoutWaitingForTheScanCounts) {
  const QString films = scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  const QString empty = scanFolder("Empty", {});
  ASSERT_TRUE(waitUntil([&] { return !library_->changeNoticePending(); }));
  holdCounts_ = true;
  HomeController home(*library_, reads());
  int changes = 0;
  QObject::connect(&home, &HomeController::changed, [&] { ++changes; });
  // The counts are asked for after the shelves are out, and the load runs on until they come.
  ASSERT_TRUE(waitUntil([&] { return countGates_.size() == 1; }));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(home.shelves().recent.size(), 2u);
  EXPECT_TRUE(home.scanStates().isEmpty());
  EXPECT_TRUE(home.busy());
  countGates_[0]->finish();
  ASSERT_TRUE(waitUntil([&] { return !home.busy(); }));
  EXPECT_EQ(changes, 2);
  ASSERT_EQ(home.scanStates().size(), 2);
  EXPECT_EQ(home.scanStates()[0].source.id, films);
  EXPECT_EQ(home.scanStates()[0].count, 2);
  EXPECT_EQ(home.scanStates()[1].source.id, empty);
  EXPECT_EQ(home.scanStates()[1].count, 0);
  settle(home);

  // A later load swaps shelves and scan states together, once the counts are in.
  const int gates = int(countGates_.size());
  rescan(films, "Films", {"Brazil (1985).mkv"});
  home.refresh();
  ASSERT_TRUE(waitUntil([&] { return int(countGates_.size()) > gates; }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(home.shelves().recent.size(), 2u);
  holdCounts_ = false;
  for (auto& gate : countGates_)
    if (!gate->future().isFinished()) gate->finish();
  settle(home);
  EXPECT_EQ(home.shelves().recent.size(), 3u);
  EXPECT_EQ(home.scanStates()[0].count, 3);
}

TEST_F(HomeControllerTest, AnEmptyFirstScreenWaitsForTheScanStates) {
  const QString films = scanFolder("Films", {});
  setScanStatus(films, scan_status::scanning);
  ASSERT_TRUE(waitUntil([&] { return !library_->changeNoticePending(); }));
  holdCounts_ = true;
  HomeController home(*library_, reads());
  int changes = 0;
  QObject::connect(&home, &HomeController::changed, [&] { ++changes; });
  ASSERT_TRUE(waitUntil([&] { return countGates_.size() == 1; }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  // Empty shelves with no scan state would read as an empty library: nothing is shown yet.
  EXPECT_EQ(changes, 0);
  countGates_[0]->finish();
  ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
  ASSERT_EQ(home.scanStates().size(), 1);
  EXPECT_EQ(home.scanStates()[0].source.status, scan_status::scanning);
  settle(home);
}

TEST_F(HomeControllerTest, ChangesWhileHiddenLoadOnceWhenShown) {
  const QString films = scanFolder("Films", {"Heat (1995).mkv"});
  auto home = loaded();
  const int loads = home->loadsStarted();

  home->setVisible(false);
  for (int i = 0; i < 10; ++i) Q_EMIT library_->changed();
  QCoreApplication::processEvents();
  EXPECT_EQ(home->loadsStarted(), loads);
  EXPECT_TRUE(home->isDirty());

  home->setVisible(true);
  EXPECT_EQ(home->loadsStarted(), loads + 1);
  EXPECT_FALSE(home->isDirty());
  settle(*home);
  EXPECT_EQ(home->loadsStarted(), loads + 1);

  // An answer that arrives once the screen is hidden is dropped and loaded again on showing.
  home->setVisible(false);
  rescan(films, "Films", {"Alien (1979).mkv"});
  settle(*home);
  EXPECT_EQ(home->shelves().recent.size(), 1u);
  holdResume_ = true;
  home->setVisible(true);  // loads the listings and counts, then waits on continue watching
  ASSERT_TRUE(waitUntil([&] { return *resumeReads_ == 1; }));
  home->setVisible(false);
  openAll();
  settle(*home);
  EXPECT_EQ(home->shelves().recent.size(), 1u);
  EXPECT_TRUE(home->isDirty());
  home->setVisible(true);
  settle(*home);
  EXPECT_EQ(home->shelves().recent.size(), 2u);
}

TEST_F(HomeControllerTest, AScopeChangeEmptiesTheShelvesBeforeTheNewOnesArrive) {
  const QString films = scanFolder("Films", {"Heat (1995).mkv"});
  scanFolder("Other", {"Alien (1979).mkv"});
  auto home = loaded();
  ASSERT_EQ(home->shelves().recent.size(), 2u);

  std::vector<QStringList> seen;
  QObject::connect(home.get(), &HomeController::changed,
                   [&] { seen.push_back(homeTitles(home->shelves().recent)); });
  scanner_->setFileSourceEnabled(films, false);
  home->refresh();
  settle(*home);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen.front().isEmpty());
  EXPECT_EQ(seen.back(), QStringList{"Alien (1979).mkv"});
}

TEST_F(HomeControllerTest, EachNewIdIsBoostedOnceInOneBatchPerTurn) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  identify("Heat (1995).mkv", "movie", "Heat");
  watch("Alien (1979).mkv", 60'000);
  const QString heat = mediaOf("Heat (1995).mkv");
  const QString alien = mediaOf("Alien (1979).mkv");

  auto home = loaded();
  // Heat is in recent and movies; Alien in recent and continue watching: one batch, each once,
  // in shelf order.
  ASSERT_EQ(boosts_.size(), 1u);
  EXPECT_EQ(boosts_[0].size(), 2);
  EXPECT_EQ(QSet<QString>(boosts_[0].begin(), boosts_[0].end()), (QSet<QString>{heat, alien}));

  scanFolder("More", {"Brazil (1985).mkv"});
  home->refresh();
  settle(*home);
  ASSERT_EQ(boosts_.size(), 2u);
  EXPECT_EQ(boosts_[1], QStringList{mediaOf("Brazil (1985).mkv")});

  // Ids that leave the shelves and come back are not boosted again.
  home->refresh();
  settle(*home);
  EXPECT_EQ(boosts_.size(), 2u);
}

TEST_F(HomeControllerTest, TheBoostRaisesTheQueueItemsThroughTheLibrary) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  int requests = 0;
  QObject::connect(library_.get(), &LibraryService::priorityRequested, [&] { ++requests; });
  HomeController home(*library_);
  ASSERT_TRUE(waitUntil([&] { return requests == 1; }));
  auto& db = library_->repository().library();
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM metadata_queue WHERE priority>0").value_or(0), 2);
}

TEST_F(HomeControllerTest, AProgressChangeReloadsOnlyContinueWatching) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  auto home = loaded();
  const int queries = queries_;
  const LibraryRows recent = home->shelves().recent;
  EXPECT_TRUE(home->shelves().resume.empty());

  watch("Heat (1995).mkv", 90'000);
  home->refresh();
  settle(*home);
  EXPECT_EQ(queries_, queries);
  EXPECT_EQ(home->shelves().recent, recent);
  EXPECT_EQ(homeTitles(home->shelves().resume), QStringList{"Heat (1995).mkv"});
}

TEST_F(HomeControllerTest, AFailedLoadKeepsTheShelvesAndLoadsAgainLater) {
  const QString films = scanFolder("Films", {"Heat (1995).mkv"});
  auto home = loaded();

  // A failed listing query, then failed scan counts after the listings arrived. Every load of
  // a phase fails, also those the rescan's own change notices start while it runs.
  failQueries_ = 1 << 20;
  rescan(films, "Films", {"Alien (1979).mkv"});
  for (int* failure : {&failQueries_, &failCounts_}) {
    *failure = 1 << 20;
    home->refresh();
    settle(*home);
    EXPECT_EQ(homeTitles(home->shelves().recent), QStringList{"Heat (1995).mkv"});
    EXPECT_TRUE(home->isDirty());
    *failure = 0;
  }
  home->refresh();
  settle(*home);
  EXPECT_EQ(home->shelves().recent.size(), 2u);
  EXPECT_FALSE(home->isDirty());
}

TEST_F(HomeControllerTest, AnOlderContinueWatchingAnswerNeverReplacesANewerList) {
  scanFolder("Films", {"Heat (1995).mkv", "Alien (1979).mkv"});
  watch("Heat (1995).mkv", 60'000);
  auto home = loaded();
  ASSERT_EQ(homeTitles(home->shelves().resume), QStringList{"Heat (1995).mkv"});

  holdResume_ = true;
  home->refresh();  // reads [Heat]
  ASSERT_TRUE(waitUntil([&] { return *resumeReads_ == 1; }));
  watch("Alien (1979).mkv", 120'000);
  home->refresh();  // reads [Alien, Heat]
  ASSERT_TRUE(waitUntil([&] { return *resumeReads_ == 2; }));
  ASSERT_GE(gates_.size(), 2u);

  open(1);
  ASSERT_TRUE(waitUntil([&] { return home->shelves().resume.size() == 2; }));
  open(0);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(homeTitles(home->shelves().resume),
            (QStringList{"Alien (1979).mkv", "Heat (1995).mkv"}));
  // The test's own progress write may have started a third read: it is let through too.
  openAll();
  settle(*home);
  EXPECT_EQ(homeTitles(home->shelves().resume),
            (QStringList{"Alien (1979).mkv", "Heat (1995).mkv"}));
}

TEST_F(HomeControllerTest, AContinueWatchingAnswerOfAnOldScopeIsDropped) {
  const QString films = scanFolder("Films", {"Heat (1995).mkv"});
  scanFolder("Other", {"Alien (1979).mkv"});
  watch("Heat (1995).mkv", 60'000);
  auto home = loaded();
  ASSERT_EQ(homeTitles(home->shelves().resume), QStringList{"Heat (1995).mkv"});

  holdResume_ = true;
  home->refresh();  // reads [Heat] in the old scope
  ASSERT_TRUE(waitUntil([&] { return *resumeReads_ == 1; }));
  scanner_->setFileSourceEnabled(films, false);
  home->refresh();  // a new load in the new scope, which has no progress
  ASSERT_TRUE(waitUntil([&] { return *resumeReads_ == 2; }));
  open(1);
  ASSERT_TRUE(waitUntil([&] { return home->shelves().recent.size() == 1; }));
  EXPECT_TRUE(home->shelves().resume.empty());
  open(0);
  ASSERT_TRUE(waitUntil([&] { return *resumeReads_ >= 4; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(home->shelves().resume.empty());
  EXPECT_EQ(homeTitles(home->shelves().recent), QStringList{"Alien (1979).mkv"});
  openAll();
  settle(*home);
}

TEST_F(HomeControllerTest, AfterDisposeRunningLoadsLeaveTheShelvesAlone) {
  scanFolder("Films", {"Heat (1995).mkv"});
  HomeController home(*library_, reads());
  int changes = 0;
  QObject::connect(&home, &HomeController::changed, [&] { ++changes; });
  home.dispose();
  settle(home);
  Q_EMIT library_->changed();
  QCoreApplication::processEvents();
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(home.shelves().empty());
  EXPECT_TRUE(boosts_.empty());
}

}  // namespace
}  // namespace cdl
