// A 1 GiB file read from a real apache2 WebDAV share by the application's HTTP client, through a
// relay lease (the tunnel library and a v2ray relay node, VLESS over TLS on loopback) and, in the
// same run, straight from apache2, in turns that swap their order every round. Prints every
// round, both medians, the median of the rounds' ratios (goal: at least 0.7) and the longest
// time the main thread went without its event loop. The rounds default to 5 (CDL_BENCH_ROUNDS).
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_stats.h"
#include "data/net/http_client.h"
#include "data/remote_access/remote_native.h"
#include "data/sources/common/relay_transport.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/noise_bytes.h"
#include "tests/support/test_support.h"
#include "tests/support/v2ray_relay.h"
#include "tests/support/webdav_server.h"

namespace {

using namespace std::chrono_literals;

constexpr qint64 kRelayBenchSize = 1LL << 30;
constexpr qsizetype kRelayBenchBlock = 4 << 20;
constexpr double kRelayBenchGoal = 0.7;
// What the stream gateway lets its upstream reply hold ahead of the player; without a bound a
// reader slower than loopback gathers the body in memory.
constexpr qint64 kRelayBenchReadAhead = 512 * 1024;
const QString kRelayBenchHost = QStringLiteral("nas.home.example");

struct ReadResult {
  double bytesPerSecond = 0;
  double longestStallMs = 0;
};

bool writeBenchFile(const QString& path, const QByteArray& block) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  for (qint64 written = 0; written < kRelayBenchSize; written += block.size())
    if (f.write(block) != block.size()) return false;
  return true;
}

// The whole body of one GET, compared with the file's bytes as they arrive; 0 on any failure.
QCoro::Task<double> readWhole(cdl::net::HttpClient& client, QUrl url, const QByteArray& block) {
  QElapsedTimer timer;
  timer.start();
  auto sending = client.send("GET", url, {}, std::nullopt, 30s, QStringLiteral("WebDAV"), {}, 0, {},
                             kRelayBenchReadAhead);
  auto reply = co_await std::move(sending);
  if (reply->status() != 200) {
    std::fprintf(stderr, "GET %s: status %d\n", qPrintable(url.toString()), reply->status());
    co_return 0.0;
  }
  qint64 got = 0;
  for (;;) {
    auto reading = reply->next(30s);
    const std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) break;
    // The file repeats one block; a piece may straddle two of its copies.
    qsizetype at = 0;
    while (at < piece->size()) {
      const qsizetype offset = qsizetype(got % block.size());
      const qsizetype n = std::min(piece->size() - at, block.size() - offset);
      if (std::memcmp(piece->constData() + at, block.constData() + offset, size_t(n)) != 0) {
        std::fprintf(stderr, "GET %s: wrong bytes at %lld\n", qPrintable(url.toString()),
                     static_cast<long long>(got));
        co_return 0.0;
      }
      at += n;
      got += n;
    }
  }
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  if (got != kRelayBenchSize) {
    std::fprintf(stderr, "GET %s: %lld bytes\n", qPrintable(url.toString()),
                 static_cast<long long>(got));
    co_return 0.0;
  }
  co_return double(got) / seconds;
}

ReadResult timedRead(cdl::net::HttpClient& client, const QUrl& url, const QByteArray& block) {
  cdl::bench::StallMeter meter;
  double rate = 0;
  {
    cdl::bench::LoopStallProbe probe(&meter);
    try {
      rate = QCoro::waitFor(readWhole(client, url, block));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "GET %s: %s\n", qPrintable(url.toString()), e.what());
    }
    meter.tick();
  }
  return {rate, meter.longestMs()};
}

cdl::net::HttpClientOptions webDavClientOptions() {
  cdl::net::HttpClientOptions options;
  options.authenticate = [](const QUrl&, const QString&) {
    return std::optional<QPair<QString, QString>>(
        QPair<QString, QString>(QString::fromLatin1(cdl::test::WebDavServer::kUser),
                                QString::fromLatin1(cdl::test::WebDavServer::kPassword)));
  };
  return options;
}

cdl::SourceConfig relaySource(const cdl::test::TestCa& ca, const cdl::test::V2rayRelay& relay,
                              const QString& uuid, int davPort) {
  cdl::RemoteAccessConfig route = cdl::test::relayRoute(ca, relay, uuid, davPort);
  cdl::SourceConfig config;
  config.id = QStringLiteral("bench");
  config.kind = cdl::SourceKind::webdav;
  config.address = QStringLiteral("http://%1:%2/basic").arg(kRelayBenchHost).arg(davPort);
  config.remoteAccess = route;
  return config;
}

// Returned from main, so that the servers' destructors still stop them.
int benchFailure(const char* what, const QString& why) {
  std::fprintf(stderr, "%s: %s\n", what, qPrintable(why));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (const QString& why :
       {cdl::test::V2rayRelay::unavailableReason(), cdl::test::WebDavServer::unavailableReason()}) {
    if (!why.isEmpty()) {
      std::fprintf(stderr, "cannot run: %s\n", qPrintable(why));
      return 1;
    }
  }
  // CDL_BENCH_REMOTE_LIBRARY: another build of the tunnel library to compare (a path without
  // the file suffix).
  const QString library = qEnvironmentVariable("CDL_BENCH_REMOTE_LIBRARY");
  cdl::RemoteNative::setLibraryBaseName(
      library.isEmpty() ? QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_remote") : library);
  cdl::test::TestCa ca{{QStringLiteral("relay.test")}};
  if (!ca.error().isEmpty()) return benchFailure("test CA", ca.error());
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  cdl::test::V2rayRelay relay;
  if (!relay.start(ca, uuid)) return benchFailure("v2ray", relay.error());
  cdl::test::WebDavServer dav;
  if (!dav.start()) return benchFailure("apache2", dav.error());
  const QByteArray block = cdl::test::noiseBytes(kRelayBenchBlock);
  const QString file = dav.documentRoot() + QStringLiteral("/basic/film.mkv");
  if (!writeBenchFile(file, block))
    return benchFailure("bench file", QStringLiteral("cannot write it"));
  cdl::test::runProgram(QStringLiteral("chown"), {QStringLiteral("www-data:www-data"), file});

  cdl::RelayTransport transport;
  std::shared_ptr<cdl::RemotePathLease> lease;
  try {
    lease = QCoro::waitFor(transport.acquire(relaySource(ca, relay, uuid, dav.port())));
  } catch (const std::exception& e) {
    return benchFailure("relay lease", QString::fromUtf8(e.what()));
  }
  cdl::net::HttpClient straight(webDavClientOptions());
  cdl::net::HttpClient relayed(webDavClientOptions());
  lease->configure(relayed);
  const QUrl directUrl = dav.url(QStringLiteral("/basic/film.mkv"));
  QUrl relayUrl = lease->endpoint();
  relayUrl.setPath(QStringLiteral("/basic/film.mkv"));

  // One untimed read of each side first: the file's pages come into the cache, and each client
  // makes its first connection and sets itself up (its stalls are shown, not counted).
  const ReadResult warmDirect = timedRead(straight, directUrl, block);
  const ReadResult warmRelay = timedRead(relayed, relayUrl, block);
  if (warmDirect.bytesPerSecond <= 0 || warmRelay.bytesPerSecond <= 0) return 1;
  std::printf("warm-up: relay %.0f MB/s (stall %.1f ms), direct %.0f MB/s (stall %.1f ms)\n",
              warmRelay.bytesPerSecond / 1e6, warmRelay.longestStallMs,
              warmDirect.bytesPerSecond / 1e6, warmDirect.longestStallMs);
  std::fflush(stdout);

  const int rounds = std::clamp(qEnvironmentVariableIntValue("CDL_BENCH_ROUNDS"), 0, 50);
  std::vector<double> relays;
  std::vector<double> directs;
  std::vector<double> ratios;
  double longestStall = 0;
  for (int round = 0; round < (rounds > 0 ? rounds : 5); ++round) {
    // Alternate which side goes first, so neither always meets a warm or a cold page cache.
    ReadResult through;
    ReadResult direct;
    if (round % 2 == 0) {
      direct = timedRead(straight, directUrl, block);
      through = timedRead(relayed, relayUrl, block);
    } else {
      through = timedRead(relayed, relayUrl, block);
      direct = timedRead(straight, directUrl, block);
    }
    if (through.bytesPerSecond <= 0 || direct.bytesPerSecond <= 0) return 1;
    const double ratio = through.bytesPerSecond / direct.bytesPerSecond;
    std::printf(
        "round %d: relay %.0f MB/s (stall %.1f ms), direct %.0f MB/s (stall %.1f ms), ratio "
        "%.2f\n",
        round + 1, through.bytesPerSecond / 1e6, through.longestStallMs,
        direct.bytesPerSecond / 1e6, direct.longestStallMs, ratio);
    std::fflush(stdout);
    relays.push_back(through.bytesPerSecond);
    directs.push_back(direct.bytesPerSecond);
    ratios.push_back(ratio);
    longestStall = std::max({longestStall, through.longestStallMs, direct.longestStallMs});
  }
  const double ratio = cdl::bench::median(ratios);
  std::printf(
      "1 GiB from apache2 WebDAV: through the relay lease (tunnel library, v2ray) %.0f MB/s, "
      "straight %.0f MB/s (medians), median ratio %.2f; longest UI-thread stall %.1f ms\n",
      cdl::bench::median(relays) / 1e6, cdl::bench::median(directs) / 1e6, ratio, longestStall);
  std::printf("goal: relay >= %.2f of the direct rate: %s\n", kRelayBenchGoal,
              ratio >= kRelayBenchGoal ? "met" : "missed");
  lease->close();
  return 0;
}
