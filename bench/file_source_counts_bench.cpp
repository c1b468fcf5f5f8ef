// The count reads of the sources page while a scan runs: every 20 ms each of 20 file-source
// rows reads its counts (the running scan's media files found, else the metadata progress) as a
// shown row does, from what the library's query thread last gave (the rows watch their counts,
// so each library change asks that thread again). In a library of 100 000 files, one source is
// scanned for real (a local folder, through the source manager and the library's writer) while
// the 20 reads run on the main thread through the library scanner, each round followed by the
// same statements run bare through the sqlite3 C API on their own connection: the scan count
// and, for the other rows, the revision check that stands in for an unchanged metadata progress.
// Every tenth round also times the full progress aggregate of the 19 rows, which a changed
// revision costs on the query thread. Goal: p95 under 8 ms and within 2x of the bare reads, and
// the longest UI-thread stall (the gap between two 4 ms ticks) printed beside it.
// CDL_BENCH_FILES sets the scanned folder's files (8 800).
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include "bench_library_rows.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_service.h"
#include "data/sources/config/source_configuration_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace {

constexpr int kRows = 20;
constexpr int kBuiltSources = kRows - 1;
constexpr int kLibraryFiles = 100'000;
const int kScannedFiles = qEnvironmentVariableIntValue("CDL_BENCH_FILES") > 0
                              ? qEnvironmentVariableIntValue("CDL_BENCH_FILES")
                              : 8'800;

// The statements behind LibraryScanner::scannedMediaCount and metadataProgressFor.
const char* const kScannedSql =
    "SELECT (SELECT COUNT(*) FROM evidence e JOIN scan_tasks t ON "
    "t.file_source_id=e.file_source_id AND t.batch=e.seen WHERE e.file_source_id=?1)+"
    "(SELECT ifnull(SUM(p.files),0) FROM scan_pages p JOIN scan_tasks t ON "
    "t.file_source_id=p.file_source_id AND t.batch=p.batch AND p.ingested<>p.batch "
    "WHERE p.file_source_id=?1)";
const char* const kRevisionSql =
    "SELECT revision FROM metadata_progress_revision WHERE file_source_id=?";
const char* const kProgressSql =
    "SELECT count(*),coalesce(sum(state NOT IN ('queued','running','waitingConfiguration')),0) "
    "FROM metadata_queue WHERE state<>'cancelled' AND media_id IN "
    "(SELECT media_id FROM media_evidence WHERE file_source_id=?)";

long long bareCount(sqlite3* db, const char* sql, const std::string& id) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_bind_text(statement, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  long long value = 0;
  if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

// 19 file sources of the other files, their media found and queued for metadata in every state.
void buildLibrary(const QString& dir, int files) {
  auto library = cdl::LibraryDatabase::openPath(QDir(dir).filePath("library.sqlite3"));
  cdl::LibraryDatabase::initialize(library, false);
  auto configuration = cdl::openConfigurationIn(dir);
  cdl::ensureSyncStoreTables(configuration);
  for (int s = 0; s < kBuiltSources; ++s)
    configuration.execute(
        "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES (?,?,NULL,?,1,?)",
        QString("fs%1").arg(s, 2, 10, QChar('0')), QStringLiteral("nas"),
        QString("Share %1").arg(s), static_cast<long long>(s + 1));
  library.exec("PRAGMA synchronous=OFF");
  library.exec("BEGIN");
  library.execute(
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k<?1-1) "
      "INSERT INTO media(id,title) SELECT printf('m%06d',k),'Film '||k FROM n",
      static_cast<long long>(files));
  library.exec(
      "INSERT INTO resources(id,media_id,source,item,name,size) SELECT 'r'||substr(id,2),id,'nas',"
      "'/share/'||id||'.mkv',id||'.mkv',1000000 FROM media");
  cdl::bench::findAndQueueBenchMedia(library, "printf('fs%02d',n%?1)", kBuiltSources);
  library.exec("COMMIT");
  library.exec("ANALYZE");
}

struct Stats {
  double p50 = 0;
  double p95 = 0;
};

Stats stats(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  if (times.empty()) return {};
  return Stats{times[times.size() / 2], times[(times.size() * 95) / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString media = dir.path() + "/media";
  QDir().mkpath(media + "/Scan");
  for (int i = 0; i < kScannedFiles; ++i) {
    QFile file(QString("%1/Scan/%2/%3.mkv").arg(media).arg(i / 400).arg(i));
    QDir().mkpath(QString("%1/Scan/%2").arg(media).arg(i / 400));
    if (file.open(QIODevice::WriteOnly)) file.write("x");
  }
  QElapsedTimer building;
  building.start();
  buildLibrary(dir.path(), kLibraryFiles - kScannedFiles);
  std::printf("built %d files in %d file sources, %d more to scan, in %.1f s\n",
              kLibraryFiles - kScannedFiles, kBuiltSources, kScannedFiles,
              building.elapsed() / 1000.0);

  cdl::LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.recoverInterrupted = false;
  options.watchExternalChanges = false;
  std::unique_ptr<cdl::LibraryService> library = QCoro::waitFor(cdl::LibraryService::open(options));
  auto* scanner = new cdl::LibraryScanner(*library);
  cdl::SourceManagerOptions managerOptions;
  const QString path = dir.path();
  managerOptions.openConfiguration = [path]() {
    return std::make_unique<cdl::SourceConfigurationService>(
        cdl::ConfigurationDatabase::openAt(path));
  };
  managerOptions.secureStorage = std::make_shared<cdl::platform::MemorySecureStorage>();
  managerOptions.capture = [](QString, cdl::OrderedJson) {};
  auto sources = std::make_unique<cdl::SourceManager>(managerOptions);
  QCoro::waitFor(sources->load());
  scanner->followSources(*sources);
  cdl::SourceConfig config;
  config.id = "scan";
  config.kind = cdl::SourceKind::local;
  config.name = "Scanned";
  config.address = media + "/Scan";
  QCoro::waitFor(sources->save(config, {}));
  const QString scanned = QCoro::waitFor(scanner->addFileSourceAsync("scan", "Scanned", {}));

  std::vector<std::string> ids;
  for (int s = 0; s < kBuiltSources; ++s)
    ids.push_back(QString("fs%1").arg(s, 2, 10, QChar('0')).toStdString());
  sqlite3* bare = nullptr;
  sqlite3_open_v2(QDir(dir.path()).filePath("library.sqlite3").toUtf8().constData(), &bare,
                  SQLITE_OPEN_READONLY, nullptr);

  for (const std::string& id : ids) scanner->watchCounts(QString::fromStdString(id), true);
  scanner->watchCounts(scanned, true);
  int answers = 0;
  QObject::connect(scanner, &cdl::LibraryScanner::fileSourceCountsChanged, [&] { ++answers; });
  double longestStall = 0;
  QElapsedTimer sinceTick;
  QTimer ticks;
  ticks.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    if (sinceTick.isValid()) longestStall = std::max(longestStall, sinceTick.nsecsElapsed() / 1e6);
    sinceTick.start();
  });
  ticks.start(4);
  std::vector<double> through, floor, aggregate;
  int round = 0;
  long long lastFound = 0;
  QTimer rounds;
  rounds.setInterval(20);
  QObject::connect(&rounds, &QTimer::timeout, [&] {
    QElapsedTimer timer;
    timer.start();
    lastFound = std::max(lastFound, scanner->knownScannedMediaCount(scanned).value_or(0));
    long long sum = 0;
    for (const std::string& id : ids) {
      const auto progress = scanner->knownMetadataProgress(QString::fromStdString(id));
      sum += progress ? progress->total : 0;
    }
    through.push_back(timer.nsecsElapsed() / 1e6);
    // The bench's own bare reads below are no stall of the program's.
    if (sinceTick.isValid()) longestStall = std::max(longestStall, sinceTick.nsecsElapsed() / 1e6);
    timer.restart();
    long long bareSum = bareCount(bare, kScannedSql, scanned.toStdString());
    for (const std::string& id : ids) bareSum += bareCount(bare, kRevisionSql, id);
    floor.push_back(timer.nsecsElapsed() / 1e6);
    if (round++ % 10 == 0) {
      timer.restart();
      for (const std::string& id : ids) bareSum += bareCount(bare, kProgressSql, id);
      aggregate.push_back(timer.nsecsElapsed() / 1e6);
    }
    if (sum < 0 || bareSum < 0) std::puts("");
    sinceTick.start();
  });
  rounds.start();
  QElapsedTimer scanTime;
  scanTime.start();
  QCoro::waitFor(scanner->scan(scanned, sources.get()));
  rounds.stop();
  ticks.stop();
  const double scanSeconds = scanTime.elapsed() / 1000.0;

  const Stats mine = stats(through);
  const Stats base = stats(floor);
  const double ratio = mine.p95 / std::max(base.p95, 1e-6);
  std::printf(
      "scan of %d files took %.1f s; %zu rounds of %d count reads during it (most found "
      "%lld, final %lld)\n",
      kScannedFiles, scanSeconds, through.size(), kRows, lastFound,
      scanner->fileSourceMediaCount(scanned));
  std::printf("%-28s %10s %10s\n", "20 rows' count reads", "p50 ms", "p95 ms");
  std::printf("%-28s %10.3f %10.3f\n", "through the library scanner", mine.p50, mine.p95);
  std::printf("%-28s %10.3f %10.3f\n", "bare sqlite3", base.p50, base.p95);
  const Stats full = stats(aggregate);
  std::printf("%-28s %10.3f %10.3f\n", "19 full aggregates, bare", full.p50, full.p95);
  std::printf("%d answers of the query thread; longest UI stall %.1f ms (goal <= 50)\n", answers,
              longestStall);
  const bool met = mine.p95 < 8.0 && ratio <= 2.0 && longestStall <= 50;
  std::printf("ratio %.2f (p95); goal p95 < 8 ms and ratio <= 2: %s\n", ratio,
              met ? "met" : "NOT met");
  sqlite3_close(bare);
  QCoro::waitFor(sources->dispose());
  library->close();
  sources.reset();
  library.reset();
  // The library's writer and reader threads close their connections after close().
  cdl::test::waitDatabasesClosed(dir.path());
  return met ? 0 : 1;
}
