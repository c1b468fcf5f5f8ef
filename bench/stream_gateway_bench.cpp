// A 1 GiB local file streamed to curl through the stream gateway and, in the same run, through
// nginx on loopback; prints both throughputs and their ratio (goal: at least 0.9).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <map>
#include <string>

#include "data/sources/gateway/stream_gateway.h"
#include "tests/support/nginx_server.h"

namespace {

constexpr qint64 kSize = 1LL << 30;
QString filePath;
QString gatewayUrl;
QString nginxUrl;

void makeFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the bench file");
  QByteArray block(4 << 20, Qt::Uninitialized);
  quint32 x = 2463534242u;
  for (qsizetype i = 0; i < block.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    block[i] = char(x);
  }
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

// curl to /dev/null while this thread's event loop serves the gateway; bytes per second.
double download(const QString& url) {
  QProcess curl;
  QEventLoop loop;
  QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"),
              QStringLiteral("/dev/null"), QStringLiteral("-w"),
              QStringLiteral("%{size_download} %{speed_download}"), url});
  if (!curl.waitForStarted(5000)) return 0;
  if (curl.state() != QProcess::NotRunning) loop.exec();
  const QList<QByteArray> parts = curl.readAllStandardOutput().split(' ');
  if (curl.exitCode() != 0 || parts.size() != 2 || parts[0].toLongLong() != kSize) return 0;
  return parts[1].toDouble();
}

void run(benchmark::State& state, const QString& url) {
  double best = 0;
  for (auto _ : state) {
    const double speed = download(url);
    if (speed <= 0) state.SkipWithError("download failed");
    best = std::max(best, speed);
  }
  state.counters["MB/s"] = best / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_Gateway(benchmark::State& state) { run(state, gatewayUrl); }
void BM_Nginx(benchmark::State& state) { run(state, nginxUrl); }
BENCHMARK(BM_Nginx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Gateway)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
  const double gateway = recorder.mbPerSecond["BM_Gateway/iterations:3/real_time"];
  const double direct = recorder.mbPerSecond["BM_Nginx/iterations:3/real_time"];
  if (gateway > 0 && direct > 0) {
    std::printf(
        "1 GiB over loopback: gateway %.0f MB/s, nginx %.0f MB/s, ratio %.2f (goal >= 0.90)\n",
        gateway, direct, gateway / direct);
  }
  QCoro::waitFor(stream->release());
  benchmark::Shutdown();
  return 0;
}
