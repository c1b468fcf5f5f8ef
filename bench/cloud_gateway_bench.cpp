// A 1 GiB file on a drive's download host (nginx with TLS) streamed to curl through a cloud
// source's stream gateway and, in the same run, straight from nginx, in turns; prints every
// round, both medians and the median of the rounds' ratios (goal: at least 0.8). The rounds
// default to 5 (CDL_BENCH_ROUNDS). Runs in a network namespace of its own, as the drive hosts
// sit on 127.0.0.1:443 and 127.0.0.2:443.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "data/sources/cloud/cloud_drives.h"
#include "data/sources/cloud/cloud_services.h"
#include "tests/support/fake_drives.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/noise_bytes.h"

namespace {

// 1 GiB is 256 blocks of 4 MiB, so makeFile's loop lands exactly on it. download holds curl's byte
// count against the same value.
constexpr qint64 kSize = 1LL << 30;

void makeFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the bench file");
  const QByteArray block = cdl::test::noiseBytes(4 << 20);
  for (qint64 written = 0; written < kSize; written += block.size()) f.write(block);
}

// Bytes per second of one curl to /dev/null, while this thread's event loop serves the gateway.
double download(const QString& url, const QString& caFile) {
  QProcess curl;
  QEventLoop loop;
  QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
  QElapsedTimer timer;
  timer.start();
  curl.start(QStringLiteral("curl"),
             {"-s", "-S", "--cacert", caFile, "-o", "/dev/null", "-w", "%{size_download}", url});
  if (!curl.waitForStarted(5000)) return 0;
  // Waiting in the loop, not in a blocking waitForFinished, keeps the gateway answering; otherwise
  // curl would wait on a thread that waits on curl.
  loop.exec();
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  // The body goes to /dev/null, so standard output holds nothing but the count from -w and parses
  // as a number.
  const QByteArray size = curl.readAllStandardOutput();
  // The size check is needed beside the exit code: without -f curl also exits with 0 on an HTTP
  // error page, which would pass for a very fast download.
  if (curl.exitCode() != 0 || size.toLongLong() != kSize) {
    std::fprintf(stderr, "curl %s: exit %d, %s bytes, %s\n", qPrintable(url), curl.exitCode(),
                 size.constData(), curl.readAllStandardError().constData());
    return 0;
  }
  return double(kSize) / seconds;
}

// Takes its own copy, so sorting leaves the caller's rounds in order. {3, 1, 2} gives 2, and {4,
// 1, 3, 2} gives (2 + 3) / 2 = 2.5. The vector must not be empty; main's loop adds a value per
// round and runs at least once.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Entered before any socket is opened, since a socket belongs to the namespace it was made in;
  // the curl children inherit it. An empty string means success.
  const QString network = cdl::test::enterPrivateNetwork();
  if (!network.isEmpty()) {
    std::fprintf(stderr, "no private network: %s\n", qPrintable(network));
    return 1;
  }
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cdl-cloud-bench-XXXXXX"));
  makeFile(tmp.path() + QStringLiteral("/film.mkv"));
  cdl::test::TestCa ca;
  if (!ca.error().isEmpty()) qFatal("%s", qPrintable(ca.error()));
  ca.trustInThisProcess();

  cdl::test::NginxServer nginx;
  // A second loopback address lets nginx and the fake drive API both listen on port 443.
  nginx.useTls(QStringLiteral("127.0.0.2"), 443, ca.serverCertificateFile(), ca.serverKeyFile());
  if (!nginx.start(tmp.path())) {
    std::fprintf(stderr, "nginx: %s\n", qPrintable(nginx.error()));
    return 1;
  }
  cdl::test::FakeDrives drives;
  drives.items.insert("id:film", cdl::test::FakeItem{"film.mkv", false, QString(), "x"});
  // Whatever item is asked for, the link leads to the file that curl also fetches directly, so
  // both routes read the same bytes from the same nginx.
  drives.downloadLink = [](const QString&) { return QByteArray("https://127.0.0.2/film.mkv"); };
  cdl::test::FakeHttpsServer api(ca);
  api.setHandler([&](const cdl::test::FakeRequest& request) { return drives.answer(request); });
  if (!api.listen(443)) qFatal("cannot listen on 127.0.0.1:443");
  cdl::sources::CloudServices services;
  services.dropboxApiHost = QStringLiteral("127.0.0.1");
  cdl::sources::setCloudServices(services);

  cdl::SourceConfig config;
  config.id = QStringLiteral("bench");
  config.kind = cdl::SourceKind::dropbox;
  // The expiry lies 3,600,000,000 microseconds, one hour, ahead of now.
  auto session = std::make_shared<cdl::CloudTokenSession>(
      cdl::SourceKind::dropbox,
      cdl::CloudTokens{"a1", "r1", cdl::CloudTokens::nowMicros() + 3'600'000'000LL});
  auto source = std::make_shared<cdl::sources::DropboxSource>(config, session, true);
  auto stream =
      QCoro::waitFor(source->resolve(cdl::ResolveRequest{cdl::ResourceRef{"bench", "id:film"}},
                                     cdl::CallContext::forInstance("bench")));
  const QString gateway = QString::fromLatin1(stream->uri().toEncoded());
  const QString direct = nginx.url(QStringLiteral("/film.mkv"));

  // An unset or non-numeric variable reads as 0, and negatives are clamped to 0; the loop turns 0
  // into 5 rounds. 80 becomes 50.
  const int rounds = std::clamp(qEnvironmentVariableIntValue("CDL_BENCH_ROUNDS"), 0, 50);
  std::vector<double> gateways;
  std::vector<double> directs;
  std::vector<double> ratios;
  for (int round = 0; round < (rounds > 0 ? rounds : 5); ++round) {
    const double straight = download(direct, ca.caFile());
    const double through = download(gateway, ca.caFile());
    // download reports failure as 0, which must not reach the division below.
    if (through <= 0 || straight <= 0) return 1;
    std::printf("round %d: gateway %.0f MB/s, nginx %.0f MB/s, ratio %.2f\n", round + 1,
                through / 1e6, straight / 1e6, through / straight);
    std::fflush(stdout);
    gateways.push_back(through);
    directs.push_back(straight);
    // Each ratio pairs two neighbouring downloads, so a slow spell of the machine weighs on both.
    // The median of the ratios is not the ratio of the medians: gateways 8, 9, 4 against 10, 9, 8
    // give ratios 0.8, 1.0, 0.5 and a median of 0.8, while the medians give 8 / 9 = 0.89.
    ratios.push_back(through / straight);
  }
  std::printf(
      "1 GiB from a TLS download host: through the cloud gateway %.0f MB/s, straight from nginx "
      "%.0f MB/s (medians), median ratio %.2f (goal >= 0.80)\n",
      medianOf(gateways) / 1e6, medianOf(directs) / 1e6, medianOf(ratios));
  QCoro::waitFor(stream->release());
  QCoro::waitFor(source->dispose());
  return 0;
}
