// First page of a 100 000-entry local folder against sorted `ls` over the same folder, and the peak
// memory of a process that lists the first page of 10 000 and of 100 000 entries (goals: at most
// 3x `ls`, and the larger peak within 1.5x of the smaller).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <string>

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

void BM_FirstPage(benchmark::State& state) {
  cdl::SourceConfig config;
  config.id = "bench";
  config.address = folder;
  cdl::sources::LocalFolderPlugin plugin(config, false);
  cdl::BrowseRequest request;
  request.limit = 200;
  for (auto _ : state) {
    const cdl::BrowseResult page =
        plugin.browseHere(request, cdl::CallContext::forInstance("bench"));
    if (page.entries.size() != 200) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Ls(benchmark::State& state) {
  for (auto _ : state) {
    QProcess ls;
    ls.setStandardOutputFile(QProcess::nullDevice());
    ls.start(QStringLiteral("ls"), {folder});
    ls.waitForFinished(-1);
    if (ls.exitCode() != 0) state.SkipWithError("ls failed");
  }
}
BENCHMARK(BM_Ls)->Unit(benchmark::kMillisecond)->MinTime(3);

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> msPerIteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0)
        msPerIteration[run.benchmark_name()] = run.real_accumulated_time * 1000 / run.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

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
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double page = recorder.msPerIteration["BM_FirstPage/min_time:3.000"];
  const double ls = recorder.msPerIteration["BM_Ls/min_time:3.000"];
  if (page > 0 && ls > 0) {
    std::printf("first page of %d entries: %.1f ms, sorted ls: %.1f ms, ratio %.2f (goal <= 3)\n",
                kEntries, page, ls, page / ls);
  }
  const long smallPeak = peakRssOfFirstPage(small);
  const long largePeak = peakRssOfFirstPage(folder);
  if (smallPeak > 0 && largePeak > 0) {
    std::printf(
        "peak RSS of a first page: %d entries %.1f MB, %d entries %.1f MB, ratio %.2f "
        "(goal <= 1.5)\n",
        kEntries / 10, smallPeak / 1024.0, kEntries, largePeak / 1024.0,
        double(largePeak) / double(smallPeak));
  }
  benchmark::Shutdown();
  return 0;
}
