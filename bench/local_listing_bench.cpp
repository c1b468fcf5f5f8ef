// First page of a 100 000-entry local folder against `ls -f` over the same folder.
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

void makeFolder(const QString& path) {
  QDir().mkpath(path);
  const QByteArray base = QFile::encodeName(path);
  for (int i = 0; i < kEntries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Episode %06d.mkv", (i * 7919) % kEntries);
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

void BM_LsF(benchmark::State& state) {
  for (auto _ : state) {
    QProcess ls;
    ls.setStandardOutputFile(QProcess::nullDevice());
    ls.start(QStringLiteral("ls"), {QStringLiteral("-f"), folder});
    ls.waitForFinished(-1);
    if (ls.exitCode() != 0) state.SkipWithError("ls failed");
  }
}
BENCHMARK(BM_LsF)->Unit(benchmark::kMillisecond)->MinTime(3);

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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cdl-listing-bench-XXXXXX"));
  folder = tmp.path() + QStringLiteral("/Series");
  makeFolder(folder);
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double page = recorder.msPerIteration["BM_FirstPage/min_time:3.000"];
  const double ls = recorder.msPerIteration["BM_LsF/min_time:3.000"];
  if (page > 0 && ls > 0) {
    std::printf("first page of %d entries: %.1f ms, ls -f: %.1f ms, ratio %.2f\n", kEntries, page,
                ls, page / ls);
  }
  benchmark::Shutdown();
  return 0;
}
