// First page of a 100 000-entry local folder against sorted `ls` over the same folder, and the peak
// memory of a process that lists the first page of 10 000 and of 100 000 entries (goals: at most
// 1.5x `ls`, and the larger peak within 1.5x of the smaller). The two take turns, 15 pairs; each
// round also asks for the page as the program does, through the directory worker, while the UI
// thread's loop runs (goal: no stall over 50 ms).
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include <QCoroTask>
#include "bench_stats.h"
#include "data/sources/local/local_folder_plugin.h"

namespace {

constexpr int kEntries = 100'000;
QString folder;

void makeFolder(const QString& path, int entries = kEntries) {
  QDir().mkpath(path);
  const QByteArray base = QFile::encodeName(path);
  for (int i = 0; i < entries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Episode %06d.mkv", int((qint64(i) * 7919) % entries));
    const int fd = ::open((base + name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// One first page through a fresh plugin (no listing kept from the last round), in ms.
double firstPageMs() {
  cdl::SourceConfig config;
  config.id = "bench";
  config.address = folder;
  cdl::sources::LocalFolderPlugin plugin(config, false);
  cdl::BrowseRequest request;
  request.limit = 200;
  QElapsedTimer timer;
  timer.start();
  const cdl::BrowseResult page = plugin.browseHere(request, cdl::CallContext::forInstance("bench"));
  const double ms = timer.nsecsElapsed() / 1e6;
  if (page.entries.size() != 200) qFatal("short page");
  return ms;
}

// One first page through the source manager's kind of plugin (listed on its directory worker),
// awaited on this thread's loop, in ms.
double workerPageMs(cdl::sources::LocalFolderPlugin& plugin, cdl::bench::StallMeter* stalls) {
  cdl::BrowseRequest request;
  request.limit = 200;
  cdl::bench::LoopStallProbe probe(stalls);
  QElapsedTimer timer;
  timer.start();
  QCoro::Task<cdl::BrowseResult> browsing =
      plugin.browse(request, cdl::CallContext::forInstance("bench"));
  const cdl::BrowseResult page = QCoro::waitFor(std::move(browsing));
  const double ms = timer.nsecsElapsed() / 1e6;
  if (page.entries.size() != 200) qFatal("short page");
  return ms;
}

double lsMs() {
  QElapsedTimer timer;
  timer.start();
  QProcess ls;
  ls.setStandardOutputFile(QProcess::nullDevice());
  ls.start(QStringLiteral("ls"), {folder});
  ls.waitForFinished(-1);
  const double ms = timer.nsecsElapsed() / 1e6;
  if (ls.exitCode() != 0) qFatal("ls failed");
  return ms;
}

// The peak resident set of this process, in KiB.
long peakRssKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}

// A fresh process lists the first page of `path` and reports its peak.
long peakRssOfFirstPage(const QString& path) {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak-rss"), path});
  child.waitForFinished(-1);
  return child.readAllStandardOutput().trimmed().toLong();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && qstrcmp(argv[1], "--peak-rss") == 0) {
    cdl::SourceConfig config;
    config.id = "bench";
    config.address = QString::fromLocal8Bit(argv[2]);
    cdl::sources::LocalFolderPlugin plugin(config, false);
    cdl::BrowseRequest request;
    request.limit = 200;
    const cdl::BrowseResult page =
        plugin.browseHere(request, cdl::CallContext::forInstance("bench"));
    if (page.entries.size() != 200) return 1;
    std::printf("%ld\n", peakRssKib());
    return 0;
  }
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cdl-listing-bench-XXXXXX"));
  folder = tmp.path() + QStringLiteral("/Series");
  makeFolder(folder);
  const QString small = tmp.path() + QStringLiteral("/Small");
  makeFolder(small, kEntries / 10);
  // The two take turns, so that a busy machine slows both alike; medians of the rounds.
  std::vector<double> pages;
  std::vector<double> lss;
  std::vector<double> ratios;
  std::vector<double> workerPages;
  cdl::SourceConfig config;
  config.id = "bench";
  config.address = folder;
  cdl::sources::LocalFolderPlugin background(config, true);
  cdl::bench::StallMeter stalls;
  for (int round = 0; round < 15; ++round) {
    pages.push_back(firstPageMs());
    lss.push_back(lsMs());
    ratios.push_back(pages.back() / lss.back());
    workerPages.push_back(workerPageMs(background, &stalls));
  }
  QCoro::Task<void> disposing = background.dispose();
  QCoro::waitFor(std::move(disposing));
  const double page = cdl::bench::median(pages);
  const double ls = cdl::bench::median(lss);
  std::printf(
      "first page of %d entries: %.1f ms, sorted ls: %.1f ms, ratio %.2f (median of 15 pairs "
      "%.2f; goal <= 1.5)\n",
      kEntries, page, ls, page / ls, cdl::bench::median(ratios));
  const double workerPage = cdl::bench::median(workerPages);
  std::printf(
      "through the directory worker: %.1f ms, ratio %.2f; longest UI-thread stall %.1f ms (goal "
      "<= 50 ms)\n",
      workerPage, workerPage / ls, stalls.longestMs());
  const long smallPeak = peakRssOfFirstPage(small);
  const long largePeak = peakRssOfFirstPage(folder);
  if (smallPeak > 0 && largePeak > 0) {
    std::printf(
        "peak RSS of a first page: %d entries %.1f MB, %d entries %.1f MB, ratio %.2f "
        "(goal <= 1.5)\n",
        kEntries / 10, smallPeak / 1024.0, kEntries, largePeak / 1024.0,
        double(largePeak) / double(smallPeak));
  }
  return 0;
}
