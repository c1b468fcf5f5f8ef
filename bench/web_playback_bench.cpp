// Web playback's media route against nginx on loopback: a 1 GiB shared file to curl through
// /api/playback/<id>/media and straight from nginx (goal: at least nginx's rate), and
// 1000 random 1 MiB ranges of it from a real library of 100000 shared items (every media request
// looks its item up there), on one kept-alive connection each way (goal: at most 1.2 times
// nginx's time). Pages of the library are timed too, and each part prints the longest stall of
// the UI thread, where the service runs.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/web_playback/web_playback_catalog.h"
#include "capabilities/web_playback/web_playback_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "tests/support/noise_bytes.h"
#include "tests/support/program_library_seed.h"

namespace {

// Both nginx and the service serve this one size: the rates divide by it and the random ranges are
// drawn below it. It is a whole number of the 4 MiB blocks written in main, so 256 writes give
// exactly 1073741824 bytes.
constexpr qint64 kWebSize = 1LL << 30;

// Runs curl with these arguments while the event loop serves; seconds taken, -1 on failure.
double timedCurl(const QStringList& arguments) {
  // The service answers on this same thread, so the wait has to be an event loop. A blocking
  // waitForFinished would leave curl waiting for a reply that nobody sends.
  QProcess curl;
  QEventLoop loop;
  QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
  QElapsedTimer timer;
  // Started before curl itself, so launching the process counts in the time, for the service and
  // nginx alike.
  timer.start();
  curl.start(QStringLiteral("curl"), arguments);
  if (!curl.waitForStarted(5000)) return -1;
  loop.exec();
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
    std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
    return -1;
  }
  return seconds;
}

// Hands a request straight to the service's handler, with no socket or HTTP parsing, and turns the
// event loop until the reply is ready. The service must have been started, because its address is
// dereferenced for the Host header.
cdl::net::HttpResponse callWeb(cdl::WebPlaybackService& service, const QByteArray& method,
                               const QByteArray& target, const QByteArray& body,
                               const QByteArray& cookie) {
  cdl::net::HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = {{"Host", service.address()->mid(7).toLatin1()},
                     {"Content-Type", "application/json"},
                     {"X-Cinderlux", "1"}};
  // The pairing call passes an empty cookie, since its reply is what issues one; the later calls
  // send it back here.
  if (!cookie.isEmpty()) request.headers.append({"Cookie", "cdl_web=" + cookie});
  request.body = body;
  request.peer = QHostAddress(QStringLiteral("127.0.0.1"));
  return QCoro::waitFor(service.handle(request));
}

}  // namespace

// Each stage feeds the next: the film is written, scanned for its id, shared, then opened as a
// playback session whose URL curl fetches. A failed step ends the run with 1, while the goals are
// only printed and never change the exit code.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cdl-web-bench-XXXXXX"));
  const QString path = tmp.path() + QStringLiteral("/film.mkv");
  {
    // The block around this file closes it, so every byte is flushed before nginx serves it and
    // the scanner reads it.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write the bench file");
    const QByteArray block = cdl::test::noiseBytes(4 << 20);
    for (qint64 written = 0; written < kWebSize; written += block.size()) file.write(block);
  }
  cdl::test::NginxServer nginx;
  if (!nginx.start(tmp.path())) {
    std::fprintf(stderr, "nginx: %s\n", qPrintable(nginx.error()));
    return 1;
  }

  // The library: the folder of the file scanned, and 100000 more shared items beside it.
  cdl::LibraryService::OpenOptions libraryOptions;
  libraryOptions.directory = tmp.path();
  libraryOptions.watchExternalChanges = false;
  auto library = QCoro::waitFor(cdl::LibraryService::open(libraryOptions));
  auto* scanner = new cdl::LibraryScanner(*library);
  cdl::SourceManagerOptions managerOptions;
  const QString home = tmp.path();
  // The folder is captured by value, so the callback can open a configuration whenever it is
  // called without depending on a local variable of main.
  managerOptions.openConfiguration = [home]() {
    return std::make_unique<cdl::SourceConfigurationService>(
        cdl::ConfigurationDatabase::openAt(home));
  };
  managerOptions.secureStorage = std::make_shared<cdl::platform::MemorySecureStorage>();
  auto sources = std::make_unique<cdl::SourceManager>(managerOptions);
  QCoro::waitFor(sources->load());
  scanner->followSources(*sources);
  cdl::SourceConfig config;
  config.id = QStringLiteral("bench-films");
  config.kind = cdl::SourceKind::local;
  config.name = QStringLiteral("Films");
  config.address = tmp.path();
  QCoro::waitFor(sources->save(config, QString()));
  const QString fileSource =
      QCoro::waitFor(scanner->addFileSourceAsync(config.id, config.name, std::nullopt));
  QCoro::waitFor(scanner->scan(fileSource, sources.get()));
  // A missing row becomes an empty id, which the next check turns into a failure before anything
  // is shared or timed.
  const QString film = library->repository()
                           .library()
                           .queryText("SELECT id FROM resources WHERE name='film.mkv'")
                           .value_or(QString());
  if (film.isEmpty()) {
    std::fprintf(stderr, "the film was not scanned\n");
    return 1;
  }
  cdl::test::addBulkFilms(*library, 100000);
  // Gives each seeded item a locator row built from its own source and item. The id pattern limits
  // this to the bulk rows, so the scanned film is left as the scan stored it.
  QCoro::waitFor(library->write([](cdl::LibraryWriteScope& scope) {
    scope.database().execute(
        "INSERT INTO resource_locators(source,item,resource_id) SELECT source,item,id FROM "
        "resources WHERE id LIKE 'bulk-r-%'");
  }));
  auto catalog = std::make_shared<cdl::LibraryWebPlaybackCatalog>(library.get(), sources.get());
  // A count above zero this far in shows that the bulk items are really shared; with the film
  // alone it would be 0.
  std::printf("shared items at offset 99990: %d\n",
              int(QCoro::waitFor(catalog->list({fileSource}, 99990, QString())).size()));
  // What every media request pays before a byte moves: the item looked up among the shared ones.
  {
    const QSet<QString> shared{fileSource};
    QElapsedTimer timer;
    timer.start();
    bool found = true;
    // The lookup stands left of the &&, so it runs in all 1000 turns. With found first, a single
    // miss would skip the remaining lookups and make the average look fast.
    for (int i = 0; i < 1000; ++i) found = catalog->contains(shared, film) && found;
    // Nanoseconds to microseconds, then per lookup: 50000000 ns over the 1000 calls is 50 us each.
    const double containsUs = double(timer.nsecsElapsed()) / 1e3 / 1000;
    timer.restart();
    for (int i = 0; i < 1000; ++i) found = catalog->find(shared, film).has_value() && found;
    const double findUs = double(timer.nsecsElapsed()) / 1e3 / 1000;
    if (!found) {
      std::fprintf(stderr, "the film is not found among the shared items\n");
      return 1;
    }
    std::printf("lookup of one shared item among 100000: check %.0f us, find %.0f us\n", containsUs,
                findUs);
  }
  cdl::WebPlaybackService::Options options;
  // Port 0 lets the system pick a free port, so later URLs are built from the service's address
  // rather than from a fixed number.
  options.port = 0;
  cdl::WebPlaybackService service(catalog, options);
  QCoro::waitFor(service.setSharedScopes({fileSource}));
  QCoro::waitFor(service.start(QStringLiteral("127.0.0.1")));
  const QByteArray pairing =
      "{\"code\":\"" + service.pairingCode()->toLatin1() + "\",\"device\":\"Bench\"}";
  const cdl::net::HttpResponse paired = callWeb(service, "POST", "/api/pair", pairing, {});
  QByteArray cookie;
  // Skips the 8 characters of "cdl_web=" and keeps the next 64 as the token, dropping whatever
  // attributes follow it. callWeb and the curl headers add the name again.
  for (const auto& [name, value] : paired.headers)
    if (name == "Set-Cookie") cookie = value.mid(8, 64);
  const cdl::net::HttpResponse started =
      callWeb(service, "POST", "/api/playback", "{\"id\":\"" + film.toUtf8() + "\"}", cookie);
  const auto body = cdl::tryParseJson(started.content);
  if (!body || !body->contains("url")) {
    std::fprintf(stderr, "no playback session: %s\n", started.content.constData());
    return 1;
  }
  // Pages of /api/library as a browser asks for them, one after another to the end, read on the
  // library's query thread while the UI thread turns; then jumps to far offsets never paged to.
  {
    // One meter collects the stalls of all the pages and both jumps, while each request has its
    // own probe, so the figure printed at the end is the worst of them all.
    cdl::bench::StallMeter meter;
    std::vector<double> pageMs;
    qint64 offset = 0;
    double firstMs = 0, middleMs = 0, lastMs = 0;
    for (;;) {
      cdl::bench::LoopStallProbe probe(&meter);
      QElapsedTimer timer;
      timer.start();
      const cdl::net::HttpResponse page =
          callWeb(service, "GET", "/api/library?offset=" + QByteArray::number(offset), {}, cookie);
      const double ms = double(timer.nsecsElapsed()) / 1e6;
      const auto listed = cdl::tryParseJson(page.content);
      // An empty page counts as a failure and not as the end; the end is told only by a null
      // nextOffset. The parse result is tested first because the items are read through it.
      if (page.status != 200 || !listed || (*listed)["items"].empty()) {
        std::fprintf(stderr, "no library page at %lld: %s\n", static_cast<long long>(offset),
                     page.content.constData());
        return 1;
      }
      pageMs.push_back(ms);
      if (offset == 0) firstMs = ms;
      // Picks the one page that holds offset 50000. With pages of 48 that is the page at 49968,
      // since 49968 + 48 = 50016 lies past it.
      if (offset <= 50000 && offset + 48 > 50000) middleMs = ms;
      lastMs = ms;
      if ((*listed)["nextOffset"].is_null()) break;
      // The next request follows the offset the service returned, so the walk does not assume a
      // page size.
      offset = (*listed)["nextOffset"].get<qint64>();
    }
    std::vector<double> jumpMs;
    // Both numbers are multiples of 48 (1042 and 2082 pages), so adding 1 below gives 50017 and
    // 99937, offsets that paging in steps of 48 never asked for.
    for (const int jump : {50016, 99936}) {
      cdl::bench::LoopStallProbe probe(&meter);
      QElapsedTimer timer;
      timer.start();
      const cdl::net::HttpResponse page =
          callWeb(service, "GET", "/api/library?offset=" + QByteArray::number(jump + 1), {}, cookie);
      jumpMs.push_back(double(timer.nsecsElapsed()) / 1e6);
      if (page.status != 200) return 1;
    }
    std::printf(
        "library pages of 48 among 100000 shared items, %zu pages in turn: first %.1f, at 50000 "
        "%.1f, last %.1f, p50 %.1f, slowest %.1f ms (goal <= 50 ms); jumps to offsets 50017 and "
        "99937 never paged to: %.0f, %.0f ms; longest UI-thread stall %.1f ms\n",
        pageMs.size(), firstMs, middleMs, lastMs, cdl::bench::median(pageMs),
        *std::max_element(pageMs.begin(), pageMs.end()), jumpMs[0], jumpMs[1], meter.longestMs());
  }

  // The session's reply holds only the path, so the service's address goes in front to make a URL
  // curl can fetch.
  const QString webUrl = *service.address() + QString::fromStdString((*body)["url"]);
  const QString nginxUrl = nginx.url(QStringLiteral("/film.mkv"));
  const QStringList webHeaders{"-H", "Cookie: cdl_web=" + QString::fromLatin1(cookie)};

  // The whole file, three rounds in turns.
  // The machine's own swing shows as nginx against itself: a second nginx fetch in each round.
  std::vector<double> webRates, nginxRates, nginxAgainRates;
  cdl::bench::StallMeter wholeStall;
  // The three fetches take turns within a round, so a slow spell of the machine tends to touch all
  // of them, and the medians drop a single odd round.
  for (int round = 0; round < 5; ++round) {
    double web = 0;
    {
      // The probe lives only in this block, so the stall figure covers the service's fetch and not
      // the nginx ones.
      cdl::bench::LoopStallProbe probe(&wholeStall);
      web =
          timedCurl(QStringList{"-s", "-S", "-o", "/dev/null"} + webHeaders + QStringList{webUrl});
    }
    const double direct = timedCurl({"-s", "-S", "-o", "/dev/null", nginxUrl});
    const double again = timedCurl({"-s", "-S", "-o", "/dev/null", nginxUrl});
    // timedCurl returns -1 on failure; stopping here also keeps zero out of the divisions below.
    if (web <= 0 || direct <= 0 || again <= 0) return 1;
    // Decimal megabytes: 1073741824 bytes in 0.5 s print as 2147 MB/s.
    webRates.push_back(double(kWebSize) / web / 1e6);
    nginxRates.push_back(double(kWebSize) / direct / 1e6);
    nginxAgainRates.push_back(double(kWebSize) / again / 1e6);
    std::printf("round %d: web playback %.0f MB/s, nginx %.0f MB/s, nginx again %.0f MB/s\n",
                round + 1, webRates.back(), nginxRates.back(), nginxAgainRates.back());
  }
  const double webRate = cdl::bench::median(webRates);
  const double nginxRate = cdl::bench::median(nginxRates);
  std::printf(
      "1 GiB shared file: web playback %.0f MB/s, nginx %.0f MB/s, ratio %.2f (goal >= "
      "1.0); noise: nginx again %.0f MB/s, ratio %.2f; longest UI-thread stall %.1f ms\n",
      webRate, nginxRate, webRate / nginxRate, cdl::bench::median(nginxAgainRates),
      cdl::bench::median(nginxAgainRates) / nginxRate, wholeStall.longestMs());

  // 1000 random 1 MiB ranges, one curl (one kept-alive connection) each way.
  QRandomGenerator random(64);
  // Writes a curl config of 1000 ranged requests and returns its path. The generator starts from
  // the caller's seed, so two calls with the same seed ask for the same ranges in the same order,
  // whichever server they go to.
  auto rangesConfig = [&](const QString& url, bool web, quint32 seed) {
    QRandomGenerator draw(seed);
    QFile file(tmp.path() + (web ? "/web.cfg" : "/nginx.cfg"));
    file.open(QIODevice::WriteOnly);
    for (int i = 0; i < 1000; ++i) {
      // The bound is exclusive, so the highest start is 1072693247 and its last byte 1073741822,
      // still inside the file. Every range is therefore a full 1 MiB.
      const qint64 first = qint64(draw.bounded(quint64(kWebSize - (1 << 20))));
      // "next" makes curl begin a new request with fresh options, which is why output, Range and
      // Cookie are written again for each one. It goes between requests, so the first has none.
      if (i > 0) file.write("next\n");
      file.write("url = \"" + url.toLatin1() + "\"\noutput = \"/dev/null\"\n");
      // Range ends are inclusive, hence the -1: a start of 0 asks for bytes 0-1048575, exactly 1
      // MiB.
      file.write("header = \"Range: bytes=" + QByteArray::number(first) + '-' +
                 QByteArray::number(first + (1 << 20) - 1) + "\"\n");
      if (web) file.write("header = \"Cookie: cdl_web=" + cookie + "\"\n");
    }
    return file.fileName();
  };
  std::vector<double> webTimes, nginxTimes, nginxAgainTimes;
  cdl::bench::StallMeter rangesStall;
  for (int round = 0; round < 5; ++round) {
    // Drawn from a generator with a fixed seed, so rounds differ from each other but every run of
    // the benchmark repeats the same ranges.
    const quint32 seed = random.generate();
    const QString webConfig = rangesConfig(webUrl, true, seed);
    double web = 0;
    {
      cdl::bench::LoopStallProbe probe(&rangesStall);
      web = timedCurl({"-s", "-S", "-K", webConfig});
    }
    const QString nginxConfig = rangesConfig(nginxUrl, false, seed);
    const double direct = timedCurl({"-s", "-S", "-K", nginxConfig});
    // Reads the same config again, so the difference from the fetch before it is noise and not
    // other ranges.
    const double again = timedCurl({"-s", "-S", "-K", nginxConfig});
    if (web <= 0 || direct <= 0 || again <= 0) return 1;
    webTimes.push_back(web);
    nginxTimes.push_back(direct);
    nginxAgainTimes.push_back(again);
    std::printf("round %d: 1000 ranges web playback %.2f s, nginx %.2f s, nginx again %.2f s\n",
                round + 1, web, direct, again);
  }
  const double webTime = cdl::bench::median(webTimes);
  const double nginxTime = cdl::bench::median(nginxTimes);
  const double nginxAgain = cdl::bench::median(nginxAgainTimes);
  // These ratios compare times, so above 1 means slower than nginx, the reverse of the whole-file
  // ratio, which compares rates.
  std::printf(
      "1000 random 1 MiB ranges, 100000 shared items: web playback %.2f s, nginx %.2f s, "
      "ratio %.2f (goal <= 1.2); noise: nginx again %.2f s, ratio %.2f; longest UI-thread stall "
      "%.1f ms\n",
      webTime, nginxTime, webTime / nginxTime, nginxAgain, nginxAgain / nginxTime,
      rangesStall.longestMs());
  // The service goes first because its catalog holds plain pointers to the library and the
  // sources; those are closed and freed only once it has shut down.
  QCoro::waitFor(service.shutdown());
  QCoro::waitFor(sources->dispose());
  library->close();
  sources.reset();
  library.reset();
  // The library's writer and reader threads close their connections after close().
  cdl::test::waitDatabasesClosed(tmp.path());
  return 0;
}
