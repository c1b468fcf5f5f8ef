// A 1 GiB local file streamed to one and to four curls at once through the stream gateway and, in
// the same run, through nginx on loopback; prints the throughputs and their ratios (goal: at least
// 0.9 each).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "data/sources/gateway/stream_gateway.h"
#include "tests/support/nginx_server.h"
#include "tests/support/noise_bytes.h"

namespace {

constexpr qint64 kSize = 1LL << 30;
QString filePath;
QString gatewayUrl;
QString nginxUrl;

void makeFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the bench file");
  const QByteArray block = cdl::test::noiseBytes(4 << 20);
  for (qint64 written = 0; written < kSize; written += block.size()) f.write(block);
}

// Reads the file on the main thread, as a source's reader would hand chunks to the gateway.
class LocalChunks : public cdl::SourceByteStream {
 public:
  LocalChunks(qint64 first, qint64 last) : file_(filePath), remaining_(last - first + 1) {
    file_.open(QIODevice::ReadOnly);
    file_.seek(first);
  }
  QCoro::Task<std::optional<QByteArray>> next() override {
    if (remaining_ <= 0) co_return std::nullopt;
    QByteArray chunk = file_.read(std::min<qint64>(remaining_, 256 * 1024));
    if (chunk.isEmpty()) co_return std::nullopt;
    remaining_ -= chunk.size();
    co_return chunk;
  }

 private:
  QFile file_;
  qint64 remaining_;
};

// `clients` curls at once to /dev/null while this thread's event loop serves the gateway; the
// bytes of all of them per second of the slowest.
double download(const QString& url, int clients) {
  std::vector<std::unique_ptr<QProcess>> curls;
  QEventLoop loop;
  int running = 0;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < clients; ++i) {
    auto curl = std::make_unique<QProcess>();
    QObject::connect(curl.get(), &QProcess::finished, &loop, [&] {
      if (--running == 0) loop.quit();
    });
    curl->start(QStringLiteral("curl"),
                {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"),
                 QStringLiteral("/dev/null"), QStringLiteral("-w"),
                 QStringLiteral("%{size_download}"), url});
    if (!curl->waitForStarted(5000)) return 0;
    ++running;
    curls.push_back(std::move(curl));
  }
  loop.exec();
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  for (const auto& curl : curls) {
    if (curl->exitCode() != 0 || curl->readAllStandardOutput().toLongLong() != kSize) return 0;
  }
  return double(kSize) * clients / seconds;
}

void run(benchmark::State& state, const QString& url) {
  const int clients = int(state.range(0));
  double best = 0;
  for (auto _ : state) {
    const double speed = download(url, clients);
    if (speed <= 0) state.SkipWithError("download failed");
    best = std::max(best, speed);
  }
  state.counters["MB/s"] = best / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize * clients);
}

void BM_Gateway(benchmark::State& state) { run(state, gatewayUrl); }
void BM_Nginx(benchmark::State& state) { run(state, nginxUrl); }
BENCHMARK(BM_Nginx)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Gateway)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> mbPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("MB/s");
      if (it != run.counters.end()) mbPerSecond[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cdl-gateway-bench-XXXXXX"));
  filePath = tmp.path() + QStringLiteral("/film.mkv");
  makeFile(filePath);

  cdl::test::NginxServer nginx;
  if (!nginx.start(tmp.path())) {
    std::fprintf(stderr, "nginx: %s\n", qPrintable(nginx.error()));
    return 1;
  }
  nginxUrl = nginx.url(QStringLiteral("/film.mkv"));
  cdl::sources::StreamGateway::Reader reader = [](qint64 first, qint64 last) {
    return std::make_unique<LocalChunks>(first, last);
  };
  auto stream = QCoro::waitFor(
      cdl::sources::StreamGateway::ranged(QStringLiteral("film.mkv"), kSize, std::move(reader)));
  gatewayUrl = QString::fromLatin1(stream->uri().toEncoded());

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  for (const char* clients : {"1", "4"}) {
    const std::string suffix = std::string("/") + clients + "/iterations:3/real_time";
    const double gateway = recorder.mbPerSecond["BM_Gateway" + suffix];
    const double direct = recorder.mbPerSecond["BM_Nginx" + suffix];
    if (gateway > 0 && direct > 0) {
      std::printf(
          "1 GiB to %s client(s) over loopback: gateway %.0f MB/s, nginx %.0f MB/s, ratio %.2f "
          "(goal >= 0.90)\n",
          clients, gateway, direct, gateway / direct);
    }
  }
  QCoro::waitFor(stream->release());
  benchmark::Shutdown();
  return 0;
}
