// Listing a 100 000-item library: first page, a deep keyset page and three-letter searches,
// each through the repository and, as the floor, the same statement run bare through the
// sqlite3 C API in the same run. CDL_BENCH_RUNS sets the runs per case (300), CDL_BENCH_PLAN
// prints each statement's query plan.
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QCoroTask>
#include "bare_sqlite.h"
#include "core/util/json.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_query_worker.h"
#include "data/library/library_repository.h"

namespace {

// Only the printed count uses this. The SQL in build() spells out its own 100000, so the two must
// change together.
constexpr int kItems = 100'000;
const int kRuns = qEnvironmentVariableIntValue("CDL_BENCH_RUNS") > 0
                      ? qEnvironmentVariableIntValue("CDL_BENCH_RUNS")
                      : 300;

// Both values are milliseconds.
struct Stats {
  double p50 = 0;
  double p95 = 0;
};

// Ten untimed runs come first, then kRuns timed ones, so `run` must be repeatable without changing
// what the next call does.
Stats measure(const std::function<void()>& run) {
  for (int i = 0; i < 10; ++i) run();  // warm caches
  std::vector<double> times;
  times.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    QElapsedTimer timer;
    timer.start();
    run();
    times.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(times.begin(), times.end());
  // Nearest sample by index, with no interpolation: 300 runs give times[150] and times[285]. kRuns
  // is at least 1, and a single run gives index 0 for both.
  return Stats{times[times.size() / 2], times[(times.size() * 95) / 100]};
}

// Everything hangs on the number k. Film 21 gets the title "Night Night 21", and since 20/2 and
// 21/2 are both 10 in integer division, films 20 and 21 share one provider id and so form a pair
// of copies.
void build(cdl::sql::Database& library, cdl::sql::Database& configuration) {
  // The id 'fs' is repeated in the evidence rows below and in the worker's "enabled" list in main;
  // all three must agree.
  configuration.exec(
      "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
      "('fs','conn',NULL,'Films',1,1)");
  // Has to come before BEGIN, because SQLite does not change this setting inside a transaction.
  library.exec("PRAGMA synchronous=OFF");
  library.exec("BEGIN");
  // Titles from a small vocabulary; one film in twenty is a second copy of the previous one.
  library.exec(
      "CREATE TEMP TABLE words(i INTEGER PRIMARY KEY, w TEXT);"
      "INSERT INTO words(w) VALUES ('River'),('Night'),('Over'),('Berlin'),('Lost'),('Storm'),"
      "('Garden'),('Silver'),('Echo'),('Harbour'),('Winter'),('Falcon'),('Crown'),('Shadow'),"
      "('Orbit'),('Canyon'),('Velvet'),('Signal'),('Mirror'),('Ember');"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<100000) "
      "INSERT INTO media(id,title) SELECT printf('m%06d',k),"
      "(SELECT w FROM words WHERE words.i=1+k%20)||' '||(SELECT w FROM words WHERE "
      "words.i=1+(k/20)%20)||' '||k FROM n;"
      "INSERT INTO memberships(media_id,added_at) SELECT id,1700000000000+CAST(substr(id,2) AS "
      "INTEGER)*1000 FROM media;"
      "INSERT INTO resources(id,media_id,source,item,name,size) SELECT "
      "'r'||substr(id,2),id,'conn','/films/'||id||'.mkv',"
      "id||'.mkv',1000000+CAST(substr(id,2) AS INTEGER) FROM media;"
      "INSERT INTO resource_locators(source,item,resource_id) SELECT source,item,id FROM resources;"
      "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT 'fs',id,'b',1 FROM "
      "resources;"
      "INSERT INTO metadata_state(media_id,fallback_title,association) SELECT id,title,"
      "json_object('provider','tmdb','kind','movie','id',CAST(substr(id,2) AS INTEGER)/2) FROM "
      "media "
      "WHERE CAST(substr(id,2) AS INTEGER)%20 IN (0,1);"
      "INSERT INTO metadata_projection(media_id,fields,provenance) SELECT "
      "id,json_object('title',title,"
      "'kind','movie','year',1950+CAST(substr(id,2) AS INTEGER)%70),'{}' FROM media;");
  library.exec("COMMIT");
  // Runs after the rows are in, so that the query planner's statistics describe the full tables.
  library.exec("ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString libraryPath = QDir(dir.path()).filePath("library.sqlite3");
  {
    // These two connections live only in this block, so the writer is gone before the repository
    // and the bare reader open the same files.
    auto library = cdl::LibraryDatabase::openPath(libraryPath);
    cdl::LibraryDatabase::initialize(library, false);
    auto configuration = cdl::openConfigurationIn(dir.path());
    cdl::ensureSyncStoreTables(configuration);
    QElapsedTimer timer;
    // Started after the tables exist: the printed time covers filling them, not creating them.
    timer.start();
    build(library, configuration);
    std::printf("built %d items in %.1f s\n", kItems, timer.elapsed() / 1000.0);
  }
  const QString configurationPath = QDir(dir.path()).filePath("configuration.sqlite3");
  auto library = cdl::LibraryDatabase::openPath(libraryPath);
  auto configuration = cdl::sql::Database::open(configurationPath);
  cdl::LibraryRepository repository(std::move(library), std::move(configuration), nullptr);
  sqlite3* bare = nullptr;
  sqlite3_open_v2(libraryPath.toUtf8().constData(), &bare, SQLITE_OPEN_READONLY, nullptr);

  cdl::LibrarySql last;
  // Each reported statement overwrites `last`, which is captured by reference and must stay alive
  // while the observer can be called.
  cdl::setLibrarySqlObserver([&last](const cdl::LibrarySql& query) { last = query; });

  struct Case {
    const char* name;
    cdl::LibraryListingRequest request;
  };
  cdl::LibraryListingRequest first;
  first.limit = 20;
  cdl::LibraryListingRequest deep = first;
  deep.offset = 60000;
  cdl::LibraryListingRequest search = first;
  // Matches every title with "River" in either place, 9750 of the 100 000.
  search.search = "ive";
  cdl::LibraryListingRequest rare = first;
  // Matches only through the number that ends a title; 280 of them contain 777.
  rare.search = "777";
  std::vector<Case> cases = {{"first page", first},
                             {"deep keyset page", deep},
                             {"three-letter search", search},
                             {"rare three letters", rare}};

  std::printf("%-22s %12s %12s %12s %12s %8s\n", "listing", "p50 ms", "p95 ms", "floor p50",
              "floor p95", "ratio");
  bool met = true;
  for (auto& c : cases) {
    if (c.request.offset > 0) {
      // The page before it leaves the cursor that the deep page continues from.
      cdl::LibraryListingRequest before = c.request;
      // 60000 - 20 = 59980, the page that ends where the deep one starts. First pages skip this,
      // as their offset would turn negative.
      before.offset -= c.request.limit;
      repository.query(before);
    }
    auto rows = repository.query(c.request);
    if (rows.size() != 20) std::printf("  (%s returned %zu rows)\n", c.name, rows.size());
    // A copy, since the timed queries below go on overwriting `last`.
    const cdl::LibrarySql page = last;  // the page statement (the count is cached by now)
    if (qEnvironmentVariableIsSet("CDL_BENCH_PLAN"))
      cdl::bench::runBareLibrarySql(bare, page, true);
    const Stats through = measure([&] { repository.query(c.request); });
    const Stats floor = measure([&] { cdl::bench::runBareLibrarySql(bare, page); });
    // Compares the p95 values; the lower bound of 1e-6 ms keeps a zero floor from dividing.
    const double ratio = through.p95 / std::max(floor.p95, 1e-6);
    std::printf("%-22s %12.3f %12.3f %12.3f %12.3f %8.2f\n", c.name, through.p50, through.p95,
                floor.p50, floor.p95, ratio);
    // The goal is judged on this case alone, found by its name, so the text must match the entry
    // in `cases`.
    if (std::string(c.name) == "first page") met = through.p95 < 20.0 && ratio <= 2.0;
  }

  // The same first page through the read-only query thread, as the screens ask for it.
  cdl::LibraryQueryWorker worker(libraryPath, configurationPath);
  cdl::Json message = {{"enabled", {"fs"}}, {"hidden", cdl::Json::array()}, {"limit", 20}};
  // waitFor runs an event loop until the answer arrives, so the figure includes the trip to the
  // worker and back. It has no bare floor beside it.
  const Stats threaded = measure([&] { QCoro::waitFor(worker.query(message)); });
  std::printf("%-22s %12.3f %12.3f\n", "first page (thread)", threaded.p50, threaded.p95);
  worker.close();
  sqlite3_close(bare);
  std::printf("goal (first page p95 < 20 ms and within 2x of the floor): %s\n",
              met ? "met" : "NOT met");
  // A missed goal is only printed; the exit status stays 0.
  return 0;
}
