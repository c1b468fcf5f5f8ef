// A 512 MiB stream transfer of an external service's file from nginx into a WebDAV share,
// beside `curl -s <file> | curl -T - <dav target>` of the same bytes in the same run, in turns.
// Prints the median times, their ratio (goal: at most 1.25) and how far this process's resident
// memory grew during the transfers (goal: under 32 MiB).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "capabilities/assistant/external/external_file_transfers.h"
#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/nginx_server.h"
#include "tests/support/noise_bytes.h"
#include "tests/support/test_support.h"
#include "tests/support/webdav_server.h"

namespace {

using namespace cdl;
using namespace cdl::assistant;

// 128 blocks of 4 MiB, so the write loop ends exactly on it; the check after each transfer expects
// the same size.
constexpr qint64 kTransferBenchSize = 512LL << 20;
// Odd, so the median is a round that was really measured.
constexpr int kTransferBenchRounds = 3;

// Finds the VmRSS line and takes its first number: "VmRSS:   20480 kB" loses its six-character
// label, is trimmed and split, and gives 20480. Returns -1 if the file can't be opened or has no
// such line.
qint64 transferBenchRssKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

double curlPipe(const QString& from, const QString& to) {
  QElapsedTimer timer;
  timer.start();
  // The four values go into one arg call, which fills the markers in a single pass, so a percent
  // sign inside a URL is not taken for another marker.
  const QString script =
      QStringLiteral("curl -sf -H 'Authorization: Bearer tok' '%1' | curl -sf -T - -u %2:%3 '%4'")
          .arg(from, QString::fromLatin1(test::WebDavServer::kUser),
               QString::fromLatin1(test::WebDavServer::kPassword), to);
  if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), script}) != 0)
    qFatal("the curl pipe failed");
  return timer.elapsed() / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (const QString& why : {test::NginxServer::unavailableReason(), test::WebDavServer::unavailableReason()})
    if (!why.isEmpty()) {
      std::printf("skipped: %s\n", qPrintable(why));
      // A machine without one of the servers skips the bench with exit code 0 instead of failing
      // it.
      return 0;
    }
  QTemporaryDir dir;
  // The last folder and the file name match the job_id "bench" and the file_index 0 of the request
  // submitted below.
  QDir().mkpath(dir.path() + "/www/files/bench");
  {
    // The inner scope closes the file, and so flushes its buffer, before nginx serves it.
    QFile f(dir.path() + "/www/files/bench/0");
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the bench file");
    const QByteArray block = test::noiseBytes(4 << 20);
    for (qint64 written = 0; written < kTransferBenchSize; written += block.size()) f.write(block);
  }
  test::NginxServer nginx;
  // The token demanded here is the one curlPipe sends and the one saved with the service below.
  // The header names the file "Film A.mkv" (%20 is a space), the name looked for on the share
  // after each transfer.
  if (!nginx.start(dir.path() + "/www",
                   "location /files/ {\n  if ($http_authorization != \"Bearer tok\") { return 401; }\n"
                   "  add_header Content-Disposition \"attachment; filename*=UTF-8''Film%20A.mkv\";\n}\n"))
    qFatal("nginx: %s", qPrintable(nginx.error()));
  test::WebDavServer dav;
  if (!dav.start()) qFatal("apache2: %s", qPrintable(dav.error()));

  LibraryService::OpenOptions open;
  open.directory = dir.path();
  open.watchExternalChanges = false;
  std::unique_ptr<LibraryService> library = test::run(LibraryService::open(open));
  // One store serves both the source manager, which is given the share's password, and the service
  // registry, which is given the token.
  auto storage = std::make_shared<platform::MemorySecureStorage>();
  SourceManagerOptions options;
  const QString path = dir.path();
  options.openConfiguration = [path] {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
  };
  options.openLibrary = [path] { return LibraryDatabase::openIn(path); };
  options.secureStorage = storage;
  options.capture = [](QString, OrderedJson) {};
  SourceManager sources(options);
  SourceConfig config;
  config.id = "dav";
  config.kind = SourceKind::webdav;
  config.name = "DAV";
  config.address = dav.url("/basic").toString();
  config.username = QString::fromLatin1(test::WebDavServer::kUser);
  config.requestTimeoutSeconds = 60;
  test::run(sources.save(config, QString::fromLatin1(test::WebDavServer::kPassword)));
  auto services = std::make_shared<ExternalServiceRegistry>(library->repository().configuration(),
                                                            SystemSourceSecureStore(storage));
  ExternalService service;
  service.id = "ext-bench";
  service.name = "Bench";
  service.baseUrl = nginx.url("");
  service.endpoint = nginx.url("/mcp");
  test::run(services->save(service, QStringLiteral("tok")));
  ExternalFileTransfersInputs inputs;
  inputs.library = &library->repository().library();
  inputs.writer = &library->writer();
  inputs.services = services;
  inputs.sources = &sources;
  // The inputs hold plain pointers into library and sources, so both must outlive this object.
  ExternalFileTransfers transfers(std::move(inputs));

  std::vector<double> ours;
  std::vector<double> pipe;
  qint64 rssBefore = -1;
  qint64 rssPeak = 0;
  for (int round = 0; round < kTransferBenchRounds; ++round) {
    // Each round uploads to a new name, as the transfers use a new folder, so neither side
    // overwrites an earlier round's file.
    pipe.push_back(curlPipe(nginx.url("/files/bench/0"),
                            dav.url(QStringLiteral("/basic/curl-%1.bin").arg(round)).toString()));
    OrderedJson request = {{"service_id", "ext-bench"},
                           {"job_id", "bench"},
                           {"file_index", 0},
                           {"target_instance_id", "dav"},
                           {"folder", "round" + std::to_string(round)}};
    // Taken once, after the first curl pipe and before the first transfer; -1 marks it as not yet
    // taken. Later rounds keep this baseline, so memory that piles up from round to round counts
    // as growth. curl runs in processes of its own and adds nothing here.
    if (rssBefore < 0) rssBefore = transferBenchRssKib();
    QElapsedTimer timer;
    // Started before submit, so the time covers queuing the task as well as moving the bytes.
    timer.start();
    const OrderedJson task = test::run(transfers.submit(request));
    const QString id = QString::fromStdString(task["task_id"].get<std::string>());
    test::waitUntil(
        [&] {
          // The wait's condition doubles as the memory sampler: each poll raises the peak if the
          // resident size has grown.
          rssPeak = std::max(rssPeak, transferBenchRssKib());
          return ExternalFileTransfers::finalStatus(
              QString::fromStdString(transfers.task(id)->value("status", std::string())));
        },
        600000);
    ours.push_back(timer.elapsed() / 1000.0);
    const OrderedJson done = *transfers.task(id);
    // The wait ends on a final status, which need not be success, so the outcome is checked on its
    // own.
    if (done.value("status", std::string()) != "succeeded")
      qFatal("the transfer failed: %s", done.dump().c_str());
    // Reads the size on the server's disk, not from the task's own report. A missing file has size
    // 0 and fails here too.
    if (QFileInfo(dav.documentRoot() + QStringLiteral("/basic/round%1/Film A.mkv").arg(round)).size() !=
        kTransferBenchSize)
      qFatal("the transferred file has the wrong size");
  }
  // Transfers are stopped and awaited before the sources are disposed and the library closed,
  // because they work through pointers to both.
  transfers.dispose();
  test::run(transfers.idle());
  const double oursMedian = cdl::bench::median(ours);
  const double pipeMedian = cdl::bench::median(pipe);
  // This is the ratio of the two medians, not a median of ratios: 2.50 s against 2.00 s gives
  // 1.25, just within the goal.
  std::printf("512 MiB nginx -> WebDAV, median of %d: transfers %.2f s, curl | curl -T - %.2f s, "
              "ratio %.2f (goal <= 1.25)\n",
              kTransferBenchRounds, oursMedian, pipeMedian, oursMedian / pipeMedian);
  // Both readings are in KiB, so the 32 MiB goal is 32 * 1024 = 32768.
  std::printf("VmRSS growth during the transfers: %lld KiB (goal < 32768)\n",
              static_cast<long long>(rssPeak - rssBefore));
  test::run(sources.dispose());
  library->close();
  return 0;
}
