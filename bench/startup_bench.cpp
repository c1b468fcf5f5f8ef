// Start-up of the real program on a 100 000-file library (the scan benchmark's tree, scanned by
// the real library service), from exec to the frame that painted the first shelf of the home
// screen (the program logs "home shows its first shelf" after it), beside a bare Qt Widgets
// program (startup_bare.cpp, linked with Qt Widgets and SQLite alone) that opens the same SQLite
// file and paints the 20 most recently added titles as placeholder posters in a QListView (it
// prints its own mark after that frame). Both run under one Xvfb with openbox, in pairs whose
// first alternates; the ratio is of their medians; goal: at most 1.5. The program's longest
// UI-thread stall until a second after that frame is printed with it (goal under 50 ms).
// Then the program's resident memory after its library grid (the home screen's "All") was
// scrolled to its end and back through the accessibility tree, for a 10 000- and a 100 000-file
// library; goals: at most 300 MiB for 100 000 and at most 1.3 times the 10 000 figure.
// The summary lines begin "start-up:" and "grid RSS:". CDL_STARTUP_BENCH_FILES sets the larger
// library's size (100 000), CDL_STARTUP_BENCH_ROUNDS the pairs (15), CDL_STARTUP_BENCH_PROGRAM
// the program measured (the build's); CDL_STARTUP_BENCH_RSS=0 stops after the start-up line.
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/ui_stall_log.h"
#include "bench_stats.h"
#include "scan_tree.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/session_bus.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace cdl;

constexpr char kStartupBenchInner[] = "CDL_STARTUP_BENCH_INNER";
constexpr char kStartupBenchBare[] = "CDL_STARTUP_BENCH_BARE";
constexpr char kStartupHomeMark[] = "home shows its first shelf";
constexpr char kStartupBareMark[] = "bare list painted";  // startup_bare.cpp
constexpr char kStartupStallLine[] = "UI-thread stall grew to";
constexpr int kStartupBenchShelf = 20;
constexpr char kStartupBarePath[] = CDL_BINARY_DIR "/bench/startup_bare";

int startupBenchSetting(const char* name, int fallback) {
  const int value = qEnvironmentVariableIntValue(name);
  return value > 0 ? value : fallback;
}

// --- Measuring -------------------------------------------------------------------------------

// The longest of the program's "UI-thread stall grew to <ms> ms" lines in `output`, 0 for none.
double startupBenchStall(const QByteArray& output) {
  double longest = 0;
  for (const QByteArray& line : output.split('\n')) {
    const qsizetype at = line.indexOf(kStartupStallLine);
    if (at < 0) continue;
    const QByteArray rest = line.mid(at + qsizetype(sizeof(kStartupStallLine) - 1)).trimmed();
    longest = std::max(longest, rest.split(' ').value(0).toDouble());
  }
  return longest;
}

// Milliseconds from exec to `mark` in the program's output, -1 when it did not come; the
// program is ended a second after it, and `stallMs` (when given) gets its longest UI-thread
// stall until then.
double startupBenchRun(const QString& program, const QProcessEnvironment& env,
                       const QByteArray& mark, double* stallMs = nullptr) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QElapsedTimer timer;
  timer.start();
  process.start(program, {});
  QDeadlineTimer deadline(120000);
  while (!output.contains(mark) && !deadline.hasExpired() &&
         process.state() != QProcess::NotRunning) {
    process.waitForReadyRead(50);
    output += process.readAll();
  }
  const double ms = output.contains(mark) ? timer.nsecsElapsed() / 1e6 : -1;
  if (ms < 0)
    std::fprintf(stderr, "no mark from %s:\n%s\n", qPrintable(program),
                 output.right(3000).constData());
  if (stallMs) {
    // The frame of the mark and the work right after it count too.
    QDeadlineTimer after(1000);
    while (!after.hasExpired() && process.state() != QProcess::NotRunning) {
      process.waitForReadyRead(int(std::max<qint64>(1, after.remainingTime())));
      output += process.readAll();
    }
    *stallMs = startupBenchStall(output);
  }
  process.terminate();
  if (!process.waitForFinished(30000)) {
    process.kill();
    process.waitForFinished(10000);
  }
  return ms;
}

// A home folder of its own holding a library of `files` files scanned from the scan tree.
struct StartupBenchHome {
  QTemporaryDir dir;
  QString library;  // the SQLite file

  bool seed(int files) {
    const QString home = dir.path();
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/cache").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    const QString media = home + "/media";
    std::printf("library of %d files: making the tree and scanning it...\n", files);
    std::fflush(stdout);
    bench::makeScanTree(media, files);
    QElapsedTimer timer;
    timer.start();
    test::seedProgramLibrary(QStringLiteral("bench"), QStringLiteral("Bench"), media);
    QDirIterator found(home + "/data", {QStringLiteral("library.sqlite3")}, QDir::Files,
                       QDirIterator::Subdirectories);
    library = found.hasNext() ? found.next() : QString();
    std::printf("  scanned in %.1f s into %s\n", timer.nsecsElapsed() / 1e9, qPrintable(library));
    return !library.isEmpty();
  }

  // The program's environment for this home (the process's own, which seed() set).
  static QProcessEnvironment environment() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("CDL_CRASH_REPORT_DSN", "");
    return env;
  }
};

qint64 startupBenchRssKib(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// The tallest vertical scroll bar below `root`: the grid's.
test::Accessible startupBenchScrollBar(const test::Accessible& root) {
  test::Accessible tallest;
  for (const test::Accessible& bar : test::findAccessibles(root, {.role = "scroll bar"})) {
    const QRect box = bar.extents();
    if (box.height() > box.width() &&
        (tallest.isNull() || box.height() > tallest.extents().height()))
      tallest = bar;
  }
  return tallest;
}

// Sets the bar to `value` (or to its end, with -1) until it holds still there for 3 s: rows load
// a page at a time while the grid nears its end, which moves the end.
bool startupBenchScrollTo(const test::Accessible& bar, double value, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  QElapsedTimer still;
  double last = -2;
  while (!deadline.hasExpired()) {
    const double maximum = bar.maximumValue();
    if (maximum < 0) return false;
    const double target = value < 0 ? maximum : value;
    if (bar.currentValue() != target) bar.setCurrentValue(target);
    if (target != last || bar.currentValue() != target) {
      last = target;
      still.start();
    } else if (still.elapsed() > 3000) {
      return true;
    }
    QThread::msleep(100);
  }
  return false;
}

// The program's RSS in KiB after its home screen's first "All" grid was scrolled to its end and
// back; -1 when a step failed.
qint64 startupBenchGridRss(const test::AccessibilityBus& bus) {
  const QString display = bus.display();
  test::RunningProgram app(display);
  app.useAccessibility(bus);
  if (!app.start()) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.log().c_str());
    return -1;
  }
  const test::Accessible root = test::accessibleApplication(bus, app.processId());
  const test::Accessible all = test::waitForAccessible(
      root, {.role = "push button", .name = "All · ", .nameContains = true}, 120000);
  if (all.isNull() || !test::clickAccessible(display, all)) {
    std::fprintf(stderr, "no \"All\" on the home screen:\n%s\n",
                 test::accessibleTreeText(root).c_str());
    return -1;
  }
  test::Accessible bar;
  QDeadlineTimer shown(60000);
  while ((bar = startupBenchScrollBar(root)).isNull() && !shown.hasExpired()) QThread::msleep(200);
  if (bar.isNull()) {
    std::fprintf(stderr, "the grid shows no scroll bar:\n%s\n",
                 test::accessibleTreeText(root).c_str());
    return -1;
  }
  QElapsedTimer timer;
  timer.start();
  if (!startupBenchScrollTo(bar, -1, 600000) || !startupBenchScrollTo(bar, 0, 60000)) {
    std::fprintf(stderr, "the grid did not reach its end and come back\n");
    return -1;
  }
  const qint64 rss = startupBenchRssKib(app.processId());
  std::printf("  grid scrolled to its end (%.0f steps) and back in %.1f s: VmRSS %.1f MiB\n",
              bar.maximumValue(), timer.nsecsElapsed() / 1e9, rss / 1024.0);
  return app.running() ? rss : -1;
}

int startupBenchInner(const QString& display) {
  const int files = startupBenchSetting("CDL_STARTUP_BENCH_FILES", 100000);
  const int rounds = startupBenchSetting("CDL_STARTUP_BENCH_ROUNDS", 15);
  StartupBenchHome big;
  if (!big.seed(files)) return 1;
  QProcessEnvironment env = StartupBenchHome::environment();
  // A session bus as a desktop has: without one, every Qt program's first turn (its
  // accessibility bridge) waits for libdbus to fork dbus-launch and ask the display for a bus.
  test::SessionBus session;
  if (!session.start(env)) {
    std::fprintf(stderr, "session bus: %s\n", qPrintable(session.error()));
    return 1;
  }
  env.insert("DBUS_SESSION_BUS_ADDRESS", session.address());
  QProcessEnvironment bareEnv = env;
  env.insert(QString::fromLatin1(kUiStallLogVariable), "1");
  bareEnv.insert(QString::fromLatin1(kStartupBenchBare), big.library);
  const QString program = qEnvironmentVariable("CDL_STARTUP_BENCH_PROGRAM", test::programPath());
  // Both are warmed alike before any counts, in both orders: page cache, font caches, and the
  // program's one-time work in a new home.
  const auto runOurs = [&](double* stall) {
    return startupBenchRun(program, env, kStartupHomeMark, stall);
  };
  const auto runBare = [&] { return startupBenchRun(QString::fromLatin1(kStartupBarePath), bareEnv, kStartupBareMark); };
  if (runOurs(nullptr) < 0 || runBare() < 0 || runBare() < 0 || runOurs(nullptr) < 0) return 1;
  std::vector<double> ours, bare, ratios;
  double longestStall = 0;
  for (int round = 0; round < rounds; ++round) {
    double o = 0, b = 0, stall = 0;
    if (round % 2 == 0) {
      o = runOurs(&stall);
      b = runBare();
    } else {
      b = runBare();
      o = runOurs(&stall);
    }
    longestStall = std::max(longestStall, stall);
    if (o < 0 || b < 0) return 1;
    std::printf(
        "round %d: program %.0f ms (longest UI-thread stall %.1f ms), bare QListView %.0f ms\n",
        round, o, stall, b);
    std::fflush(stdout);
    ours.push_back(o);
    bare.push_back(b);
    ratios.push_back(o / b);
  }
  const double om = bench::median(ours), bm = bench::median(bare);
  std::printf(
      "start-up: exec to the home screen's first shelf painted, %d files, median of %d: program "
      "%.0f ms, bare QListView %.0f ms, ratio %.2f (median pair ratio %.2f; goal <= 1.5); longest "
      "UI-thread stall %.1f ms (goal < 50)\n",
      files, rounds, om, bm, om / bm, bench::median(ratios), longestStall);
  std::fflush(stdout);
  if (qEnvironmentVariable("CDL_STARTUP_BENCH_RSS") == QLatin1String("0")) return 0;

  // One bus for both: this process's accessibility client reads the first bus it met.
  test::AccessibilityBus bus(display);
  if (!bus.start()) {
    std::fprintf(stderr, "accessibility bus: %s\n", qPrintable(bus.error()));
    return 1;
  }
  const qint64 bigRss = startupBenchGridRss(bus);
  StartupBenchHome small;
  if (bigRss < 0 || !small.seed(files / 10)) return 1;
  const qint64 smallRss = startupBenchGridRss(bus);
  if (smallRss < 0) return 1;
  std::printf(
      "grid RSS: after the library grid scrolled to its end and back, %.1f MiB for %d files "
      "(goal <= 300 MiB), %.1f MiB for %d files, ratio %.2f (goal <= 1.3)\n",
      bigRss / 1024.0, files, smallRss / 1024.0, files / 10, double(bigRss) / double(smallRss));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A library to look at by hand: the home folder is kept.
  if (const QString keep = qEnvironmentVariable("CDL_STARTUP_BENCH_SEED_ONLY"); !keep.isEmpty()) {
    QCoreApplication app(argc, argv);
    StartupBenchHome home;
    home.dir.setAutoRemove(false);
    const bool seeded = home.seed(startupBenchSetting("CDL_STARTUP_BENCH_FILES", 100000));
    std::printf("home: %s\n", qPrintable(home.dir.path()));
    return seeded ? 0 : 1;
  }
  const QString inner = qEnvironmentVariable(kStartupBenchInner);
  if (!inner.isEmpty()) {
    QCoreApplication app(argc, argv);
    return startupBenchInner(inner);
  }
  QCoreApplication app(argc, argv);
  if (!QFileInfo::exists(test::programPath()) || !QFileInfo::exists(kStartupBarePath)) {
    std::fprintf(stderr, "build the cinderlux and startup_bare targets first\n");
    return 1;
  }
  for (const QString& why :
       {test::WindowManager::unavailableReason(), test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) {
      std::fprintf(stderr, "%s\n", qPrintable(why));
      return 1;
    }
  }
  test::XvfbDisplay xvfb(QStringLiteral("1920x1080x24"));
  if (!xvfb.start()) {
    std::fprintf(stderr, "%s\n", qPrintable(xvfb.error()));
    return 1;
  }
  test::WindowManager openbox(xvfb.display());
  if (!openbox.start()) {
    std::fprintf(stderr, "%s\n", qPrintable(openbox.error()));
    return 1;
  }
  QProcess measured;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", xvfb.display());
  env.insert("LANGUAGE", "en");
  env.insert("LANG", "C.UTF-8");
  env.insert("LC_ALL", "C.UTF-8");
  env.insert(QString::fromLatin1(kStartupBenchInner), xvfb.display());
  measured.setProcessEnvironment(env);
  measured.setProcessChannelMode(QProcess::ForwardedChannels);
  measured.start(QCoreApplication::applicationFilePath(), app.arguments().mid(1));
  if (!measured.waitForStarted(10000) || !measured.waitForFinished(3600000)) return 1;
  return measured.exitCode();
}
