// Library scans of generated trees against their anchors, measured in one run:
// - a first scan of a 100 000-file local tree: files per second and peak memory, beside the same
//   rows bulk-inserted bare through the sqlite3 C API (the floor: one transaction, one prepared
//   statement per table; goal: at most 2x) and beside `find -printf '%s %p\n'` (best of 3; goal:
//   at most 6x);
// - an unchanged rescan beside the same find (goal: at most 3x);
// - a first scan of a tree on a real samba share beside `smbclient -c 'recurse; ls'` over it
//   (goal: at most 2x; CDL_BENCH_SMB_FILES files, 20 000 unless set, 0 skips it), and the same tree
//   listed alone through the source manager, nothing written: the share's part of the scan;
// - the longest the scanning thread's event loop (the UI thread) went unserved (goal < 50 ms).
// Everything lives in a temporary folder of its own: the user's library is never opened.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/metadata/metadata_runtime.h"
#include "features/library/home/home_controller.h"
#include "features/sources/controller/file_source_controller.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "scan_tree.h"
#include "tests/support/samba_server.h"

namespace {

double run(const QString& program, const QStringList& arguments, qsizetype* lines) {
  QElapsedTimer timer;
  timer.start();
  QProcess process;
  process.start(program, arguments);
  process.waitForFinished(-1);
  const QByteArray out = process.readAllStandardOutput();
  const double seconds = timer.nsecsElapsed() / 1e9;
  if (lines) *lines = out.count('\n');
  return seconds;
}

double bestOf3(const QString& program, const QStringList& arguments, qsizetype* lines) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, run(program, arguments, lines));
  return best;
}

double findSeconds(const QString& root) {
  qsizetype lines = 0;
  const double seconds = bestOf3(
      QStringLiteral("find"), {root, QStringLiteral("-printf"), QStringLiteral("%s %p\n")}, &lines);
  std::printf("  find -printf: %lld entries in %.3f s (best of 3)\n", static_cast<long long>(lines),
              seconds);
  return seconds;
}

// The one-minute load average, printed beside the figures it may have moved.
double loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  return file.readAll().split(' ').first().toDouble();
}

long peakRssKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

// CPU seconds of each thread of this process so far, by thread name.
std::map<QString, double> threadSeconds() {
  std::map<QString, double> seconds;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const QString& task :
       QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < 0) continue;
    const QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13) continue;
    seconds[name] += (fields[11].toDouble() + fields[12].toDouble()) / ticks;
  }
  return seconds;
}

QString threadDelta(const std::map<QString, double>& before,
                    const std::map<QString, double>& after) {
  QString text;
  for (const auto& [name, value] : after) {
    const auto was = before.find(name);
    const double delta = value - (was == before.end() ? 0 : was->second);
    if (delta >= 0.05) text += QStringLiteral(" %1=%2").arg(name).arg(delta, 0, 'f', 2);
  }
  return text;
}

struct Scans {
  QString directory;
  cdl::SourceConfig config;
  QString secret;
  bool rescan = false;
  bool listAlone = false;
  double first = 0;
  double firstLoad = -1;
  // Of the first scan: when its first and last batches were written (their progress signals).
  double firstWritten = -1;
  double lastWritten = -1;
  double listed = 0;  // the tree listed alone, after the scans
  double again = 0;
  // The rescan again through the file-source menu's entry, with what the running program keeps
  // listening to the library: Home, the metadata queue and the visible row's counts.
  double program = 0;
  double againLoad = -1;  // the load average as the plain rescan ended
  int againChanges = 0;   // the library's change events during the plain rescan
  int programChanges = 0;
  int files = 0;
  double stallMs = 0;  // the longest the scanning (UI) thread's loop went unserved
  // The CPU seconds each thread spent in the first scan and in the plain rescan: which one bounds
  // the figure.
  QString firstCpu;
  QString againCpu;
  std::exception_ptr error;
};

// Every page of the source's tree through the manager in the order the scan asks for them: the
// first pages of the next kListAhead folders at once, then each folder's further pages one after
// another before the next folder's (the source keeps only the last few folders' listings).
// Nothing written. Seconds.
QCoro::Task<double> listTree(cdl::SourceManager& manager, QString id) {
  constexpr qint64 kLimit = cdl::LibraryScanner::kPageSize;
  QElapsedTimer timer;
  timer.start();
  QList<std::optional<cdl::ResourceRef>> folders{std::nullopt};
  while (!folders.isEmpty()) {
    std::vector<std::pair<std::optional<cdl::ResourceRef>, QCoro::Task<cdl::BrowseResult>>> wave;
    while (!folders.isEmpty() && int(wave.size()) < cdl::LibraryScanner::kListAhead) {
      std::optional<cdl::ResourceRef> folder = folders.takeFirst();
      QCoro::Task<cdl::BrowseResult> page =
          manager.browse(id, cdl::BrowseRequest{folder, std::nullopt, 0, kLimit});
      wave.emplace_back(std::move(folder), std::move(page));
    }
    for (auto& [folder, listing] : wave) {
      cdl::BrowseResult page = co_await std::move(listing);
      for (;;) {
        for (const cdl::SourceEntry& entry : page.entries) {
          if (entry.isFolder) folders.append(entry.ref);
        }
        if (!page.nextOffset) break;
        QCoro::Task<cdl::BrowseResult> next =
            manager.browse(id, cdl::BrowseRequest{folder, std::nullopt, *page.nextOffset, kLimit});
        page = co_await std::move(next);
      }
    }
  }
  co_return timer.nsecsElapsed() / 1e9;
}

QCoro::Task<void> scanTwice(Scans* scans) {
  try {
    const QString directory = scans->directory;
    cdl::LibraryService::OpenOptions options;
    options.directory = directory;
    options.watchExternalChanges = false;
    auto service = co_await cdl::LibraryService::open(options);
    auto* scanner = new cdl::LibraryScanner(*service);
    cdl::SourceManagerOptions managerOptions;
    managerOptions.openConfiguration = [directory]() {
      return std::make_unique<cdl::SourceConfigurationService>(
          cdl::ConfigurationDatabase::openAt(directory));
    };
    managerOptions.openLibrary = [directory]() { return cdl::LibraryDatabase::openIn(directory); };
    managerOptions.secureStorage = std::make_shared<cdl::platform::MemorySecureStorage>();
    cdl::SourceManager manager(managerOptions);
    co_await manager.save(scans->config, scans->secret);
    const QString id = co_await scanner->addFileSourceAsync(scans->config.id,
                                                            QStringLiteral("Bench"), std::nullopt);
    QObject::connect(scanner, &cdl::LibraryScanner::scanProgress,
                     [scans](const QString&, int count) { scans->files = count; });
    QElapsedTimer timer;
    const QMetaObject::Connection phases = QObject::connect(
        scanner, &cdl::LibraryScanner::scanProgress, [scans, &timer](const QString&, int) {
          scans->lastWritten = timer.nsecsElapsed() / 1e9;
          if (scans->firstWritten < 0) scans->firstWritten = scans->lastWritten;
        });
    cdl::bench::UiStallMeter stalls;
    stalls.start();
    auto cpu = threadSeconds();
    timer.start();
    co_await scanner->scan(id, &manager);
    scans->first = timer.nsecsElapsed() / 1e9;
    scans->firstCpu = threadDelta(cpu, threadSeconds());
    scans->firstLoad = loadAverage();
    QObject::disconnect(phases);
    if (scans->rescan) {
      int changes = 0;
      const QMetaObject::Connection counting =
          QObject::connect(service.get(), &cdl::LibraryService::changed, [&changes] { ++changes; });
      cpu = threadSeconds();
      timer.restart();
      co_await scanner->scan(id, &manager);
      scans->again = timer.nsecsElapsed() / 1e9;
      scans->againCpu = threadDelta(cpu, threadSeconds());
      scans->againLoad = loadAverage();
      scans->againChanges = std::exchange(changes, 0);
      cdl::HomeController home(*service);
      cdl::MetadataRuntime metadata(*service, manager);
      co_await metadata.start();
      scanner->watchCounts(id, true);
      cdl::FileSourceController menu(scanner, &manager);
      const QStringList ids(id);
      changes = 0;
      timer.restart();
      // g++ 12: see docs/ARCHITECTURE.md
      QCoro::Task<void> menuScan = menu.scan(ids);
      co_await std::move(menuScan);
      scans->program = timer.nsecsElapsed() / 1e9;
      scans->programChanges = changes;
      QObject::disconnect(counting);
      scanner->watchCounts(id, false);
      menu.dispose();
      home.dispose();
      co_await metadata.dispose();
    }
    stalls.stop();
    scans->stallMs = stalls.longestMs();
    if (scans->listAlone) scans->listed = co_await listTree(manager, scans->config.id);
    co_await manager.dispose();
    service->close();
  } catch (...) {
    scans->error = std::current_exception();
  }
}

bool runScans(Scans& scans) {
  QCoro::waitFor(scanTwice(&scans));
  if (!scans.error) return true;
  try {
    std::rethrow_exception(scans.error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan failed: %s\n", e.what());
  }
  return false;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The rows the scan left in its tables, bulk-inserted again into a fresh library without
// triggers: the cost of the writes themselves.
double bareFloor(const QString& scanned, const QString& directory) {
  {
    cdl::sql::Database fresh = cdl::LibraryDatabase::openIn(directory);
    cdl::LibraryDatabase::initialize(fresh, false);
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(QFile::encodeName(directory + QStringLiteral("/library.sqlite3")), &db), db);
  check(sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr), db);
  // The page cache and checkpoints of a scan's bulk writes.
  check(sqlite3_exec(db, "PRAGMA cache_size=-16384", nullptr, nullptr, nullptr), db);
  sqlite3_wal_autocheckpoint(db, 16384);
  std::vector<std::string> triggers;
  {
    sqlite3_stmt* list = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='trigger'", -1, &list,
                             nullptr),
          db);
    while (sqlite3_step(list) == SQLITE_ROW)
      triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
  }
  for (const std::string& name : triggers)
    check(sqlite3_exec(db, ("DROP TRIGGER \"" + name + "\"").c_str(), nullptr, nullptr, nullptr),
          db);
  check(sqlite3_exec(db, ("ATTACH '" + scanned.toStdString() + "' AS src").c_str(), nullptr,
                     nullptr, nullptr),
        db);

  // Every row of every table the scan writes, read into memory before the clock starts.
  struct Table {
    std::string insert;
    int columns = 0;
    std::vector<sqlite3_value*> values;
  };
  const char* const names[] = {"media",           "resources",      "resource_locators",
                               "local_identity",  "evidence",       "media_evidence",
                               "memberships",     "metadata_queue", "library_display",
                               "library_changes", "metadata_dirty", "sync_resource_changes"};
  std::vector<Table> tables;
  for (const char* name : names) {
    Table table;
    sqlite3_stmt* read = nullptr;
    check(sqlite3_prepare_v2(db, (std::string("SELECT * FROM src.") + name).c_str(), -1, &read,
                             nullptr),
          db);
    table.columns = sqlite3_column_count(read);
    table.insert = std::string("INSERT INTO main.") + name + " VALUES (";
    for (int i = 0; i < table.columns; ++i) table.insert += i ? ",?" : "?";
    table.insert += ")";
    while (sqlite3_step(read) == SQLITE_ROW) {
      for (int i = 0; i < table.columns; ++i)
        table.values.push_back(sqlite3_value_dup(sqlite3_column_value(read, i)));
    }
    sqlite3_finalize(read);
    tables.push_back(std::move(table));
  }
  Table search;
  {
    search.insert = "INSERT INTO main.library_search(rowid,title) VALUES (?,?)";
    search.columns = 2;
    sqlite3_stmt* read = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT rowid,title FROM src.media", -1, &read, nullptr), db);
    while (sqlite3_step(read) == SQLITE_ROW) {
      for (int i = 0; i < 2; ++i)
        search.values.push_back(sqlite3_value_dup(sqlite3_column_value(read, i)));
    }
    sqlite3_finalize(read);
  }
  tables.push_back(std::move(search));
  check(sqlite3_exec(db, "DETACH src", nullptr, nullptr, nullptr), db);

  std::vector<sqlite3_stmt*> inserts;
  for (const Table& table : tables) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, table.insert.c_str(), -1, &statement, nullptr), db);
    inserts.push_back(statement);
  }
  // A bulk load: one transaction, each table's rows in turn through its one statement, the
  // indexes that are not constraints made once at the end (as a first scan of a small library).
  std::vector<std::string> indexes;
  {
    std::string in;
    for (const char* name : names) in += std::string(in.empty() ? "'" : ",'") + name + "'";
    sqlite3_stmt* list = nullptr;
    check(sqlite3_prepare_v2(db,
                             ("SELECT name,sql FROM sqlite_master WHERE type='index' AND sql IS "
                              "NOT NULL AND sql NOT LIKE 'CREATE UNIQUE%' AND tbl_name IN (" +
                              in + ")")
                                 .c_str(),
                             -1, &list, nullptr),
          db);
    std::vector<std::string> dropped;
    while (sqlite3_step(list) == SQLITE_ROW) {
      dropped.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
      indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
    }
    sqlite3_finalize(list);
    for (const std::string& name : dropped)
      check(sqlite3_exec(db, ("DROP INDEX \"" + name + "\"").c_str(), nullptr, nullptr, nullptr),
            db);
  }
  // The title search merges its segments after the load, as the scan's does.
  check(sqlite3_exec(db, "INSERT INTO library_search(library_search,rank) VALUES('automerge',0)",
                     nullptr, nullptr, nullptr),
        db);
  QElapsedTimer timer;
  timer.start();
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  std::vector<double> tableSeconds;
  for (size_t t = 0; t < tables.size(); ++t) {
    QElapsedTimer tableTimer;
    tableTimer.start();
    const Table& table = tables[t];
    const size_t rows = table.values.size() / table.columns;
    for (size_t row = 0; row < rows; ++row) {
      for (int i = 0; i < table.columns; ++i)
        sqlite3_bind_value(inserts[t], i + 1, table.values[row * table.columns + i]);
      check(sqlite3_step(inserts[t]), db);
      sqlite3_reset(inserts[t]);
    }
    tableSeconds.push_back(tableTimer.nsecsElapsed() / 1e9);
  }
  for (const std::string& index : indexes)
    check(sqlite3_exec(db, index.c_str(), nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "INSERT INTO library_search(library_search,rank) VALUES('automerge',4)",
                     nullptr, nullptr, nullptr),
        db);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  std::printf("  bare floor by table:");
  for (size_t t = 0; t < tables.size(); ++t)
    std::printf(" %s %.0f ms", t < std::size(names) ? names[t] : "library_search",
                tableSeconds[t] * 1000);
  std::printf("\n");
  const double seconds = timer.nsecsElapsed() / 1e9;
  for (sqlite3_stmt* statement : inserts) sqlite3_finalize(statement);
  for (Table& table : tables) {
    for (sqlite3_value* value : table.values) sqlite3_value_free(value);
  }
  sqlite3_close(db);
  return seconds;
}

int localBench(const QString& base, int files) {
  // CDL_BENCH_TREE: a tree made beforehand (e.g. by tools/big-library.py) instead of the bench's.
  QString root = qEnvironmentVariable("CDL_BENCH_TREE");
  if (root.isEmpty()) {
    root = base + QStringLiteral("/media");
    std::printf("local tree: generating %d files...\n", files);
    cdl::bench::makeScanTree(root, files);
  } else {
    std::printf("local tree: %s\n", qPrintable(root));
  }
  const double findBefore = findSeconds(root);

  Scans scans;
  scans.directory = base + QStringLiteral("/library");
  scans.config.id = QStringLiteral("bench");
  scans.config.kind = cdl::SourceKind::local;
  scans.config.name = QStringLiteral("Bench");
  scans.config.address = root;
  scans.rescan = true;
  scans.listAlone = true;
  if (!runScans(scans)) return 1;
  const long rss = peakRssKb();
  const double findAfter = findSeconds(root);
  const double find = std::min(findBefore, findAfter);
  const double floor = bareFloor(scans.directory + QStringLiteral("/library.sqlite3"),
                                 base + QStringLiteral("/floor"));

  std::printf("first scan: %d files in %.3f s = %.0f files/s, peak RSS %.1f MiB, load %.1f\n",
              scans.files, scans.first, scans.files / scans.first, rss / 1024.0, scans.firstLoad);
  if (scans.firstWritten >= 0) {
    std::printf(
        "  phases: first batch written at %.0f ms, the walk's batches until %.0f ms, the end "
        "(indexes, reconciliation, final commit) %.0f ms\n",
        scans.firstWritten * 1e3, scans.lastWritten * 1e3, (scans.first - scans.lastWritten) * 1e3);
  }
  std::printf(
      "  bare floor (same rows bulk-inserted, one statement per table, one transaction, no "
      "triggers): %.3f s = %.0f files/s\n",
      floor, scans.files / floor);
  std::printf("  ratio scan/floor: %.2fx (goal <= 2x)\n", scans.first / floor);
  std::printf("  ratio scan/find -printf: %.1fx (goal <= 6x)\n", scans.first / find);
  std::printf(
      "unchanged rescan: %.3f s, ratio rescan/find -printf: %.1fx (goal <= 3x), load %.1f\n",
      scans.again, scans.again / find, scans.againLoad);
  std::printf(
      "  through the file-source menu's entry, Home, the metadata queue and the row's counts "
      "listening: %.3f s, ratio %.1fx (goal <= 3x); library change events %d (plain rescan %d)\n",
      scans.program, scans.program / find, scans.programChanges, scans.againChanges);
  std::printf("  listed alone through the source, nothing written: %.3f s, ratio %.1fx\n",
              scans.listed, scans.listed / find);
  std::printf("  CPU seconds by thread, first scan:%s; unchanged rescan:%s\n",
              qPrintable(scans.firstCpu), qPrintable(scans.againCpu));
  std::printf("longest UI-thread stall during the scans: %.1f ms (goal < 50 ms)\n", scans.stallMs);
  return 0;
}

int smbBench(const QString& base, int files) {
  const QString why = cdl::test::SambaServer::unavailableReason();
  if (!why.isEmpty()) {
    std::printf("samba: skipped (%s)\n", qPrintable(why));
    return 0;
  }
  cdl::test::SambaServer server;
  if (!server.start()) {
    std::printf("samba: could not start (%s)\n", qPrintable(server.error()));
    return 1;
  }
  const QString share = server.sharePath() + QStringLiteral("/bench");
  std::printf("samba share: generating %d files...\n", files);
  cdl::bench::makeScanTree(share, files);

  Scans scans;
  scans.directory = base + QStringLiteral("/smb-library");
  scans.config.id = QStringLiteral("nas");
  scans.config.kind = cdl::SourceKind::smb;
  scans.config.name = QStringLiteral("NAS");
  scans.config.address = QStringLiteral("smb://127.0.0.1/media/bench");
  scans.config.username = QString::fromLatin1(cdl::test::SambaServer::kUser);
  scans.secret = QString::fromLatin1(cdl::test::SambaServer::kPassword);
  scans.listAlone = true;
  if (!runScans(scans)) return 1;
  qsizetype lines = 0;
  const QString credentials =
      QStringLiteral("%1%%2").arg(QString::fromLatin1(cdl::test::SambaServer::kUser),
                                  QString::fromLatin1(cdl::test::SambaServer::kPassword));
  const double smbclient = bestOf3(
      QStringLiteral("smbclient"),
      {QStringLiteral("//127.0.0.1/media"), QStringLiteral("-U"), credentials, QStringLiteral("-D"),
       QStringLiteral("bench"), QStringLiteral("-c"), QStringLiteral("recurse; ls")},
      &lines);
  std::printf("smb first scan: %d files in %.3f s = %.0f files/s\n", scans.files, scans.first,
              scans.files / scans.first);
  std::printf("  smbclient recurse; ls: %lld lines in %.3f s (best of 3)\n",
              static_cast<long long>(lines), smbclient);
  std::printf("  ratio scan/smbclient: %.2fx (goal <= 2x)\n", scans.first / smbclient);
  std::printf("  listed alone through the source, nothing written: %.3f s, ratio %.2fx\n",
              scans.listed, scans.listed / smbclient);
  std::printf("  longest UI-thread stall during the scan: %.1f ms (goal < 50 ms)\n", scans.stallMs);
  QDir(share).removeRecursively();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  dir.setAutoRemove(qEnvironmentVariableIsEmpty("CDL_BENCH_KEEP"));
  // Nothing of the user's: settings, data and caches all go to the temporary folder.
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    qputenv(variable, QFile::encodeName(dir.path() + QStringLiteral("/home")));
  }
  // Home warms its icon font: a GUI application, with no screen needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (!dir.autoRemove()) std::printf("kept in %s\n", qPrintable(dir.path()));
  const int files = qEnvironmentVariableIntValue("CDL_BENCH_FILES") > 0
                        ? qEnvironmentVariableIntValue("CDL_BENCH_FILES")
                        : 100000;
  bool smbSet = false;
  const int smbFiles = qEnvironmentVariableIntValue("CDL_BENCH_SMB_FILES", &smbSet);
  if (const int rc = localBench(dir.path(), files)) return rc;
  if (smbSet && smbFiles == 0) return 0;
  return smbBench(dir.path(), smbSet ? smbFiles : 20000);
}
