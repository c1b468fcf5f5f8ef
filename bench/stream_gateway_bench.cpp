// A 1 GiB local file streamed to one and to four curls at once through the stream gateway and, in
// turns with it, through nginx on loopback; prints the median throughputs and ratios (goal: at
// least 1.0 for one client) and the longest stall of the thread that owns the gateway.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "data/sources/gateway/stream_gateway.h"
#include "tests/support/nginx_server.h"
#include "tests/support/noise_bytes.h"

namespace {

constexpr qint64 kSize = 1LL << 30;
constexpr int kRounds = 5;
QString filePath;
QString gatewayUrl;
QString nginxUrl;

void makeFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the bench file");
  const QByteArray block = cdl::test::noiseBytes(4 << 20);
  for (qint64 written = 0; written < kSize; written += block.size()) f.write(block);
}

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
  // A local file: the gateway's thread sends it from the page cache, as nginx does.
  auto stream = QCoro::waitFor(
      cdl::sources::StreamGateway::localFile(QStringLiteral("film.mkv"), filePath));
  gatewayUrl = QString::fromLatin1(stream->uri().toEncoded());

  // The two take turns, so that a busy machine slows both alike; medians of the rounds.
  cdl::bench::UiStallMeter stalls;
  stalls.start();
  int status = 0;
  for (const int clients : {1, 4}) {
    std::vector<double> gateways;
    std::vector<double> directs;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      directs.push_back(download(nginxUrl, clients));
      gateways.push_back(download(gatewayUrl, clients));
      if (directs.back() <= 0 || gateways.back() <= 0) {
        std::fprintf(stderr, "a download failed\n");
        status = 1;
        break;
      }
      ratios.push_back(gateways.back() / directs.back());
    }
    if (ratios.empty()) continue;
    std::printf(
        "1 GiB to %d client(s) over loopback: gateway %.0f MB/s, nginx %.0f MB/s, ratio %.2f "
        "(median of %d pairs taken in turns; goal >= 1.0 for one client)\n",
        clients, cdl::bench::median(gateways) / 1e6, cdl::bench::median(directs) / 1e6,
        cdl::bench::median(ratios), int(ratios.size()));
  }
  stalls.stop();
  std::printf("longest stall of the thread that owns the gateway: %.1f ms (goal < 50 ms)\n",
              stalls.longestMs());
  QCoro::waitFor(stream->release());
  return status;
}
