// A song smart playlist over a library at its 20 000-item limit (19 999 songs, the largest
// accepted): the walk through the library service (pages and versions on its query thread)
// beside the same statements run bare through the sqlite3 C API in the same run, and the
// longest stall of the UI thread during the walk. CDL_BENCH_RUNS sets the runs (5).
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoroTask>
#include "bare_sqlite.h"
#include "capabilities/playback/song_smart_playlist.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_repository.h"
#include "data/library/library_service.h"

namespace {

// The INSERT in buildSongs spells this number out again, as its row bound and as its modulus, so
// the three must change together; here it only feeds the printed summary.
constexpr int kSongs = 19'999;
// Unset, non-numeric, zero or negative values all fall back to 5, so there is always at least one
// measured run, which medianOf needs.
const int kRuns = qEnvironmentVariableIntValue("CDL_BENCH_RUNS") > 0
                      ? qEnvironmentVariableIntValue("CDL_BENCH_RUNS")
                      : 5;

// Fills both databases: the file source 'fs' goes into the configuration, and the evidence rows in
// the library refer to it by that id.
void buildSongs(cdl::sql::Database& library, cdl::sql::Database& configuration) {
  configuration.exec(
      "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
      "('fs','conn',NULL,'Music',1,1)");
  // Spares the bulk load its waits for the disk; SQLite refuses to change this setting inside a
  // transaction, so it comes before BEGIN.
  library.exec("PRAGMA synchronous=OFF");
  library.exec("BEGIN");
  // The digits of each media id drive the other values: k=1 gives m000001, resource r000001, size
  // 1000001 and added_at 1700000001000. 7919 and 19999 share no factor, so the titles are distinct
  // and out of insertion order: k=1, 2, 3 give Song 07919, Song 15838, Song 03758.
  library.exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<19999) "
      "INSERT INTO media(id,title) SELECT printf('m%06d',k),printf('Song %05d',(k*7919)%19999) "
      "FROM n;"
      "INSERT INTO memberships(media_id,added_at) SELECT id,1700000000000+CAST(substr(id,2) AS "
      "INTEGER)*1000 FROM media;"
      "INSERT INTO resources(id,media_id,source,item,name,size) SELECT "
      "'r'||substr(id,2),id,'conn','/music/'||id||'.flac',id||'.flac',"
      "1000000+CAST(substr(id,2) AS INTEGER) FROM media;"
      "INSERT INTO resource_locators(source,item,resource_id) SELECT source,item,id FROM resources;"
      "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT 'fs',id,'b',1 FROM "
      "resources;"
      "INSERT INTO metadata_projection(media_id,fields,provenance) SELECT "
      "id,json_object('title',title,'kind','movie'),'{}' FROM media;");
  library.exec("COMMIT");
  // Runs after the load, so that the query planner's statistics describe the full tables.
  library.exec("ANALYZE");
}

// Sorts its own copy, leaving the caller's order alone. An even count yields the upper middle
// value (index 2 of 4); an empty vector is not allowed.
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString libraryPath = QDir(dir.path()).filePath("library.sqlite3");
  const QString configurationPath = QDir(dir.path()).filePath("configuration.sqlite3");
  {
    auto library = cdl::LibraryDatabase::openPath(libraryPath);
    cdl::LibraryDatabase::initialize(library, false);
    auto configuration = cdl::openConfigurationIn(dir.path());
    cdl::ensureSyncStoreTables(configuration);
    buildSongs(library, configuration);
  }
  // Every generated file name ends in .flac, so the rule drops no song, and the title order
  // differs from the order of insertion.
  const cdl::SongSmartPlaylist playlist = cdl::SongSmartPlaylist::parse(
      "<smartplaylist type=\"songs\"><rule field=\"filename\" operator=\"endswith\">"
      "<value>.flac</value></rule><order>title</order></smartplaylist>");

  // The statements of one walk, as the repository composes them (same pages, same versions).
  std::vector<cdl::LibrarySql> statements;
  {
    auto library = cdl::LibraryDatabase::openPath(libraryPath);
    auto configuration = cdl::sql::Database::open(configurationPath);
    cdl::LibraryRepository repository(std::move(library), std::move(configuration), nullptr);
    cdl::setLibrarySqlObserver(
        [&statements](const cdl::LibrarySql& query) { statements.push_back(query); });
    // A short page ends the walk: with 19 999 songs the hundredth, at offset 19 800, holds 199
    // rows.
    for (int offset = 0;; offset += 200) {
      cdl::LibraryListingRequest request;
      request.limit = 200;
      request.offset = offset;
      request.includeTotal = false;
      const auto rows = repository.query(request);
      QStringList ids;
      for (const auto& row : rows) ids << QString::fromStdString(row.value("id", std::string()));
      // The result is dropped; the call is made for the statements the observer records.
      repository.versionsOf(ids);
      if (rows.size() < 200) break;
    }
    // Without this reset the observer would go on appending to the list during the timed walks.
    cdl::setLibrarySqlObserver({});
  }

  cdl::LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.watchExternalChanges = false;
  options.recoverInterrupted = false;
  auto service = QCoro::waitFor(cdl::LibraryService::open(options));

  // The UI thread ticks every millisecond while it waits; its longest gap is the stall.
  QElapsedTimer ticks;
  qint64 lastTick = 0;
  qint64 longestGap = 0;
  QTimer ticker;
  ticker.setInterval(1);
  // Runs only when the event loop gets its turn, so the time between two calls shows how long the
  // thread was held up.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = ticks.nsecsElapsed();
    longestGap = std::max(longestGap, now - lastTick);
    lastTick = now;
  });

  std::vector<double> through;
  std::vector<double> bare;
  qsizetype songs = 0;
  sqlite3* db = nullptr;
  sqlite3_open_v2(libraryPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
  // One pass more than kRuns, since pass 0 is thrown away: 5 runs make 6 passes.
  for (int run = 0; run <= kRuns; ++run) {
    ticks.start();
    // The clock has just restarted from zero, so a tick time kept from the previous run would
    // falsify the first gap.
    lastTick = 0;
    // Left off in the warm-up pass, whose stalls would otherwise stay in longestGap, which is
    // never reset.
    if (run > 0) ticker.start();
    QElapsedTimer timer;
    timer.start();
    const auto found = QCoro::waitFor(cdl::collectSongSmartPlaylist(playlist, service.get()));
    const double walkMs = double(timer.nsecsElapsed()) / 1e6;
    // Must stop before the bare statements, which block this thread themselves and would count as
    // a stall.
    ticker.stop();
    songs = found.size();
    timer.restart();
    // One transaction around all the statements gives them a single snapshot and spares each its
    // own; ROLLBACK merely ends it.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& statement : statements) cdl::bench::runBareLibrarySql(db, statement);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    const double bareMs = double(timer.nsecsElapsed()) / 1e6;
    if (run == 0) continue;  // warms caches and starts the query thread
    through.push_back(walkMs);
    bare.push_back(bareMs);
  }
  sqlite3_close(db);
  service->close();

  const double walk = medianOf(through);
  const double floor = medianOf(bare);
  // The lower bound keeps a zero median from dividing; 30 ms over 12 ms gives 2.5.
  const double ratio = walk / std::max(floor, 1e-6);
  std::printf("songs chosen: %lld of %d items, %zu statements\n", static_cast<long long>(songs),
              kSongs, statements.size());
  std::printf("%-34s %10s\n", "", "median ms");
  std::printf("%-34s %10.1f\n", "walk through the library service", walk);
  std::printf("%-34s %10.1f\n", "same SQL bare (sqlite3 C API)", floor);
  std::printf("%-34s %10.2f\n", "ratio", ratio);
  std::printf("%-34s %10.1f\n", "longest UI-thread stall (ms)", double(longestGap) / 1e6);
  std::printf("goal (at most 3x the bare SQL, off the UI thread): %s\n",
              ratio <= 3.0 ? "met" : "NOT met");
  return 0;
}
