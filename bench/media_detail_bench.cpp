// The detail of a series of 20 seasons of 25 episodes: opening it and rebuilding it after a change
// of an unrelated media, both for the real detail page offscreen (its controller's load on the
// query thread, then the page's build) and for the controller alone (its load, then everything
// the page reads of it), beside the statements of one full detail read run bare through the
// sqlite3 C API in the same run. CDL_BENCH_RUNS sets the runs per case (100).
#include <sqlite3.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QCoroTask>
#include "bare_sqlite.h"
#include "bench_stats.h"
#include "core/util/json.h"
#include "data/library/library_database.h"
#include "data/library/library_repository.h"
#include "data/library/library_service.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_page.h"
#include "tests/support/ui_host.h"

namespace {

// Seeds a temporary library with one large series, then times its detail at three levels: the page
// in a window, the controller alone, and the raw statements of a full read. Loads and checks
// finish on the running event loop, so the steps wait on signals and on the controller's counters.
// The rebuild cases retitle a film outside the series and compare the load counter before and
// after. Statements captured from one detail read are replayed last and set the bar for the
// rebuilds. The series must be written before a page opens, and the page is closed before the lone
// controller is measured.
constexpr int kSeasons = 20;
// The seed SQL spells out 20 and 25 itself, so changing these constants alone alters the printed
// size and the check in main, not the series that is built.
constexpr int kEpisodes = 25;
// Unset, non-numeric, zero and negative values all give 100. The opening cases and the inline read
// take a tenth of this but at least five: 100 gives 10 runs, 20 gives 5.
const int kRuns = qEnvironmentVariableIntValue("CDL_BENCH_RUNS") > 0
                      ? qEnvironmentVariableIntValue("CDL_BENCH_RUNS")
                      : 100;

struct DetailStats {
  double p50 = 0;
  double p95 = 0;
};

// Picks percentiles by index from the sorted times, in milliseconds and without interpolation.
// With 100 runs p50 is times[50] and p95 is times[95]; with 10 they are times[5] and times[9], so
// p95 is then the slowest run. runs must be at least 1, or the indexes fall outside an empty list.
DetailStats detailMeasure(int runs, const std::function<void()>& run) {
  // The warm-up runs have the same side effects as timed ones: with 100 runs, a rebuild case
  // writes 103 titles.
  for (int i = 0; i < 3; ++i) run();  // warm caches
  std::vector<double> times;
  times.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer timer;
    timer.start();
    run();
    times.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(times.begin(), times.end());
  return DetailStats{times[times.size() / 2], times[(times.size() * 95) / 100]};
}

// The ids carry the structure, and later statements select by their shape. Season s02 holds
// episode s02e05, whose resource is rs02e05; substr(id,1,3) gives the episode its parent, and
// substr(id,5,2) its number 5. GLOB matches the whole id, so 's[0-9][0-9]' takes the seasons but
// neither 'show' nor the episodes. The source 'conn' on the resources is the one that file source
// 'fs' names in the configuration database.
void buildDetailSeries(cdl::sql::Database& library, cdl::sql::Database& configuration,
                       const QString& progressOwner) {
  configuration.exec(
      "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
      "('fs','conn',NULL,'Series',1,1)");
  // One transaction for all the rows, so SQLite commits once and not after each statement.
  library.exec("BEGIN");
  library.exec(
      "INSERT INTO media(id,title) VALUES ('show','The Show');"
      "INSERT INTO memberships(media_id,added_at) VALUES ('show',1);"
      "INSERT INTO metadata_projection(media_id,fields,provenance) VALUES ('show',"
      "json_object('title','The Show','kind','series','overview','A long story.',"
      "'genres',json_array('Drama'),'countries',json_array('US','GB')),'{}');"
      "WITH RECURSIVE s(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM s WHERE k<20) "
      "INSERT INTO media(id,title) SELECT printf('s%02d',k),'Season '||k FROM s;"
      "INSERT INTO metadata_projection(media_id,fields,provenance) SELECT id,"
      "json_object('kind','season','season',CAST(substr(id,2) AS INTEGER),'title',title),'{}' "
      "FROM media WHERE id GLOB 's[0-9][0-9]';"
      "INSERT INTO metadata_relations(parent_id,child_id) SELECT 'show',id FROM media WHERE id "
      "GLOB 's[0-9][0-9]';"
      "WITH RECURSIVE s(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM s WHERE k<20), "
      "e(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM e WHERE k<25) "
      "INSERT INTO media(id,title) SELECT printf('s%02de%02d',s.k,e.k),'Episode '||e.k FROM s,e;"
      "INSERT INTO metadata_projection(media_id,fields,provenance) SELECT id,"
      "json_object('kind','episode','season',CAST(substr(id,2,2) AS INTEGER),'episode',"
      "CAST(substr(id,5,2) AS INTEGER),'title',title,'overview','What happens in '||title),'{}' "
      "FROM media WHERE id GLOB 's[0-9][0-9]e[0-9][0-9]';"
      "INSERT INTO metadata_relations(parent_id,child_id) SELECT substr(id,1,3),id FROM media "
      "WHERE id GLOB 's[0-9][0-9]e[0-9][0-9]';"
      "INSERT INTO resources(id,media_id,source,item,name,size) SELECT 'r'||id,id,'conn',"
      "'/show/'||id||'.mkv',id||'.mkv',1000000 FROM media WHERE id GLOB 's[0-9][0-9]e[0-9][0-9]';"
      // Unrelated films: the library around the series.
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<2000) "
      "INSERT INTO media(id,title) SELECT printf('m%05d',k),'Film '||k FROM n;"
      "INSERT INTO memberships(media_id,added_at) SELECT id,2 FROM media WHERE id GLOB 'm*';"
      "INSERT INTO metadata_projection(media_id,fields,provenance) SELECT id,"
      "json_object('kind','movie','title',title),'{}' FROM media WHERE id GLOB 'm*';"
      "INSERT INTO resources(id,media_id,source,item,name,size) SELECT 'r'||id,id,'conn',"
      "'/films/'||id||'.mkv',id||'.mkv',2000000 FROM media WHERE id GLOB 'm*';"
      "INSERT INTO resource_locators(source,item,resource_id) SELECT source,item,id FROM "
      "resources;"
      "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT 'fs',id,'b',1 "
      "FROM resources;");
  // The first season watched, the second half-way.
  library.execute(
      "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
      "updated_at,completed) SELECT ?,id,'s',1000,1000,1,1 FROM resources WHERE id GLOB "
      "'rs01e*'",
      progressOwner);
  // The pattern takes episodes 1 to 9 of season two; episodes 10 to 25 get no progress row. They
  // stand at 500 of 1000 and not completed, which makes s02e01 the next episode that main expects.
  library.execute(
      "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
      "updated_at,completed) SELECT ?,id,'s',500,1000,2,0 FROM resources WHERE id GLOB "
      "'rs02e0[1-9]'",
      progressOwner);
  library.exec("COMMIT");
  // Gathers the planner's statistics once the tables are full, so that they describe the seeded
  // rows.
  library.exec("ANALYZE");
}

// What the detail page reads of its controller in one build.
size_t readDetailPage(cdl::MediaDetailController& controller) {
  // The sizes and flags are summed only so that the reads have a result that is used. With 20
  // seasons of 25 episodes, the inner loop asks for fields, versions and progress 500 times.
  size_t seen = controller.title().size() + controller.fields().size();
  seen += controller.series() + controller.playable() + controller.watched();
  seen += controller.usesFileDetails() + controller.debuggable();
  const QList<cdl::MediaItem> seasons = controller.seasons();
  for (const cdl::MediaItem& season : seasons) {
    for (const cdl::MediaItem& episode : controller.episodesOf(season)) {
      seen += controller.fieldsOf(episode.id).size();
      seen += controller.versions(episode.id).size();
      if (auto progress = controller.latestProgress(episode.id)) seen += progress->completed;
    }
  }
  seen += controller.playableEpisodes().size();
  seen += controller.nextEpisode().value_or(QString()).size();
  seen += controller.extras().size() + controller.collection().size();
  return seen;
}

// Runs the event loop until done() holds (at most a minute), looked at each time the loop has
// handled what came and is about to block again: no turn is spent spinning while a read runs.
void waitDetailUntil(const std::function<bool()>& done) {
  // Looked at before the loop starts, because a condition that already holds may bring no further
  // event to wake it.
  if (done()) return;
  QEventLoop loop;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   &loop, [&] {
                     if (done()) loop.quit();
                   });
  // On timeout the function simply returns, so a caller cannot tell that from done() holding. With
  // the loop as context object, a timer still pending when the loop is destroyed never fires into
  // it.
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
}

// Waits for the controller's next staleness check: an unrelated change ends there, with no
// change signal.
void waitForDetailChange(cdl::MediaDetailController& controller, int checksBefore) {
  // checksBefore must be read before the write is issued. The check may already run while the
  // write is being waited for, and a count taken afterwards would wait for one that never comes.
  waitDetailUntil([&] { return controller.readCounts().checks > checksBefore; });
}

}  // namespace

// Stands in for the page's play callback and finishes at once, so the page can be built without a
// player.
QCoro::Task<void> playNothing(QWidget*, cdl::MediaVersion) { co_return; }

// The page of the series pushed in a window of 1280 x 800, once built from its first load.
cdl::MediaDetailPage* openDetailPage(cdl::test::UiHost& host, cdl::LibraryService& service,
                                     const cdl::Json& row) {
  cdl::MediaDetailPage::PlayCallback play = playNothing;
  cdl::MediaDetailPage::VersionLabelCallback label = [](const cdl::MediaVersion& version) {
    return version.name;
  };
  auto* page = new cdl::MediaDetailPage(&service, nullptr, nullptr, row, play, label);
  bool built = false;
  // Connected before the page is shown, so a build that happens during showPage is counted too.
  QObject::connect(page, &cdl::MediaDetailPage::rebuilt, page, [page, &built] {
    // A build made before the controller has loaded does not count as open; the wait goes on to
    // the first one with data.
    if (page->controller()->loaded()) built = true;
  });
  host.showPage(page);
  waitDetailUntil([&] { return built; });
  // The handler writes to built, a local of this function. Left connected, the next rebuild would
  // write to a stack frame that is gone.
  QObject::disconnect(page, &cdl::MediaDetailPage::rebuilt, page, nullptr);
  return page;
}

void closeDetailPage(cdl::test::UiHost& host, cdl::MediaDetailPage* page) {
  // Tracks whether the page still exists: the pointer turns null when the page is destroyed,
  // whichever step below does it.
  QPointer<cdl::MediaDetailPage> open(page);
  host.navigator()->maybePop();
  // Deferred deletions are delivered explicitly, since processEvents alone does not promise to
  // carry them out. The page is thus gone before the next run opens another.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  // Deletes the page if popping did not; on a null pointer this does nothing.
  delete open.data();
}

int main(int argc, char** argv) {
  // Must be set before QApplication is constructed, which is when Qt chooses its platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  cdl::LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.recoverInterrupted = false;
  options.watchExternalChanges = false;
  auto service = QCoro::waitFor(cdl::LibraryService::open(options));
  const QString libraryPath = QDir(dir.path()).filePath("library.sqlite3");
  const QString configurationPath = QDir(dir.path()).filePath("configuration.sqlite3");
  {
    // These connections live only in this block, so they are closed before anything is measured.
    // The service is opened first because the progress rows need its progressOwner().
    auto library = cdl::LibraryDatabase::openPath(libraryPath);
    auto configuration = cdl::sql::Database::open(configurationPath);
    QElapsedTimer timer;
    timer.start();
    buildDetailSeries(library, configuration, service->repository().progressOwner());
    std::printf("built a series of %d x %d episodes beside 2000 films in %.1f s\n", kSeasons,
                kEpisodes, timer.elapsed() / 1000.0);
  }

  const cdl::Json row = {{"id", "show"}, {"title", "The Show"}, {"kind", "series"}};
  size_t sink = 0;

  // The UI thread's longest time away from its loop while pages and controllers open and
  // rebuild (the reads replayed inline and bare below are left out).
  cdl::bench::UiStallMeter stalls;
  stalls.start();
  // Opening: a new controller, its first load on the query thread, one page build.
  const DetailStats open = detailMeasure(std::max(5, kRuns / 10), [&] {
    cdl::MediaDetailController controller(row, *service);
    QEventLoop loop;
    QObject::connect(&controller, &cdl::MediaDetailController::changed, &loop, &QEventLoop::quit);
    // The signal is connected before loaded() is asked, and both happen on this thread, so a load
    // that ends in between is not missed. Quitting a loop that has not started has no effect,
    // hence the test.
    if (!controller.loaded()) loop.exec();
    sink += readDetailPage(controller);
  });

  // The real page: opening it, then its rebuild after an unrelated change.
  cdl::test::UiHost host(cdl::Brightness::Dark, QStringLiteral("en"));
  host.resize(1280, 800);
  host.show();
  // An empty first route lies beneath the detail pages, so closing one goes back to it.
  host.navigator()->push(new QWidget, QStringLiteral("/"));
  // A timed run covers both opening the page and taking it down, so each starts from the same
  // navigator stack.
  const DetailStats pageOpen = detailMeasure(
      std::max(5, kRuns / 10), [&] { closeDetailPage(host, openDetailPage(host, *service, row)); });
  cdl::MediaDetailPage* page = openDetailPage(host, *service, row);
  const int pageLoadsBefore = page->controller()->readCounts().loads;
  int pageChange = 0;
  const DetailStats pageRebuild = detailMeasure(kRuns, [&] {
    const int checks = page->controller()->readCounts().checks;
    // The counter makes every title new, so each update really changes the row.
    const QString title = QStringLiteral("Film retitled %1").arg(++pageChange);
    QCoro::waitFor(service->write([title](cdl::LibraryWriteScope& scope) {
      scope.database().execute("UPDATE media SET title=? WHERE id='m00011'", title);
    }));
    // The page rebuilds only when what it shows moved: the check is the end of it.
    waitForDetailChange(*page->controller(), checks);
  });
  // An unchanged load count means every one of the writes was settled by a check alone, without
  // reading the detail again.
  const bool pageCachesKept = page->controller()->readCounts().loads == pageLoadsBefore;
  // Read here because the page does not outlive the close that follows.
  const int pageRebuilds = page->rebuilds();
  closeDetailPage(host, page);

  // Rebuilding after an unrelated change: the check that keeps the caches, then the page's reads.
  cdl::MediaDetailController controller(row, *service);
  {
    QEventLoop loop;
    QObject::connect(&controller, &cdl::MediaDetailController::changed, &loop, &QEventLoop::quit);
    if (!controller.loaded()) loop.exec();
  }
  // Guards the seed data: one group of playable episodes per season, and the first unfinished
  // episode next. A mismatch is only printed, and the run goes on.
  if (controller.playableEpisodes().size() != kSeasons || controller.nextEpisode() != "s02e01")
    std::printf("  (unexpected detail: %lld groups, next %s)\n",
                static_cast<long long>(controller.playableEpisodes().size()),
                qPrintable(controller.nextEpisode().value_or(QStringLiteral("none"))));
  int change = 0;
  const int loadsBefore = controller.readCounts().loads;
  const DetailStats rebuild = detailMeasure(kRuns, [&] {
    const int checks = controller.readCounts().checks;
    const QString title = QStringLiteral("Film renamed %1").arg(++change);
    QCoro::waitFor(service->write([title](cdl::LibraryWriteScope& scope) {
      scope.database().execute("UPDATE media SET title=? WHERE id='m00007'", title);
    }));
    waitForDetailChange(controller, checks);
    sink += readDetailPage(controller);
  });
  const bool cachesKept = controller.readCounts().loads == loadsBefore;
  stalls.stop();

  // The floor: every composed statement of one full detail read, replayed bare.
  auto reader = cdl::LibraryRepository::reader(
      cdl::LibraryDatabase::openPath(libraryPath),
      cdl::sql::Database::open(configurationPath, cdl::sql::OpenMode::ReadOnly));
  reader->setEnabledFileSources(QStringList{QStringLiteral("fs")});
  std::vector<cdl::LibrarySql> statements;
  // The observer copies each statement the repository composes during the one detailRead below;
  // these copies are what the bare loop replays.
  cdl::setLibrarySqlObserver(
      [&statements](const cdl::LibrarySql& query) { statements.push_back(query); });
  const cdl::Json fullRead = {{"mediaId", "show"}, {"keys", nullptr}};
  const cdl::LibraryRow answer = reader->detailRead(fullRead);
  // Removed at once, because the inline reads timed later would otherwise keep adding to
  // statements and inflate its count.
  cdl::setLibrarySqlObserver({});
  sqlite3* bare = nullptr;
  sqlite3_open_v2(libraryPath.toUtf8().constData(), &bare, SQLITE_OPEN_READONLY, nullptr);
  const DetailStats floor = detailMeasure(kRuns, [&] {
    // One transaction around the replay lets all statements read the same snapshot, and spares
    // SQLite taking and dropping its read lock for each.
    sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
    for (const cdl::LibrarySql& statement : statements)
      cdl::bench::runBareLibrarySql(bare, statement);
    sqlite3_exec(bare, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  const DetailStats inlineRead =
      detailMeasure(std::max(5, kRuns / 10), [&] { sink += reader->detailRead(fullRead).size(); });
  sqlite3_close(bare);

  std::printf("%-38s %10s %10s\n", "media detail (20 x 25 episodes)", "p50 ms", "p95 ms");
  std::printf("%-38s %10.3f %10.3f\n", "page: open (load + build)", pageOpen.p50, pageOpen.p95);
  std::printf("%-38s %10.3f %10.3f\n", "page: rebuild after unrelated change", pageRebuild.p50,
              pageRebuild.p95);
  std::printf("%-38s %10.3f %10.3f\n", "controller: open (load + reads)", open.p50, open.p95);
  std::printf("%-38s %10.3f %10.3f\n", "controller: rebuild, unrelated change", rebuild.p50,
              rebuild.p95);
  std::printf("%-38s %10.3f %10.3f\n", "full detail read, inline", inlineRead.p50, inlineRead.p95);
  std::printf("%-38s %10.3f %10.3f   (%zu statements)\n", "bare reads (sqlite3 C API)", floor.p50,
              floor.p95, statements.size());
  std::printf("longest UI-thread stall while pages and controllers opened and rebuilt: %.1f ms "
              "(goal < 50 ms)\n",
              stalls.longestMs());
  std::printf(
      "caches kept across the unrelated changes: page %s (%d builds), controller %s "
      "(%d checks, %d loads)\n",
      pageCachesKept ? "yes" : "NO", pageRebuilds, cachesKept ? "yes" : "NO",
      controller.readCounts().checks, controller.readCounts().loads);
  // Only medians decide. With bare reads at 4 ms, a page rebuild of 2 ms prints as 0.50x and
  // passes; the controller must pass as well, and both must have kept their caches. The result is
  // printed only: the exit code stays 0.
  const bool met =
      pageCachesKept && cachesKept && pageRebuild.p50 < floor.p50 && rebuild.p50 < floor.p50;
  std::printf(
      "goal (a cached rebuild below the bare reads, p50): %s (page %.2fx, controller "
      "%.2fx of the bare reads)\n",
      met ? "met" : "NOT met", pageRebuild.p50 / std::max(floor.p50, 1e-6),
      rebuild.p50 / std::max(floor.p50, 1e-6));
  // Uses sink and answer, so the compiler cannot treat the measured reads as having no effect.
  if (sink == size_t(-1) || answer.empty()) std::puts("");
  return 0;
}
