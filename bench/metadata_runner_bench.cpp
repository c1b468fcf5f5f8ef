// Background identification of 1 000 scanned films by the metadata queue runner against a fake
// TMDB over HTTPS on loopback, beside each item's two bare GETs (its search and its details) to the
// same server through the TMDB transport, before and after the runner in the same run; and the
// longest the runner's (UI) thread went unserved. The same GETs through a bare libcurl handle show
// the transport's own cost beside them.
#include <curl/curl.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QUrlQuery>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_stats.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/metadata/metadata_queue_runner.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_queue.h"
#include "data/metadata/tmdb/tmdb_transport.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/test_support.h"

namespace {

using BenchClock = std::chrono::steady_clock;
// Must stay at or below 17 576, the number of different three-letter words benchWord can make;
// beyond that, titles would repeat.
constexpr int kBenchFiles = 1000;

// Three letters per number, so that titles hold no digits the parser could take for a year.
QString benchWord(int n) {
  QString word;
  // Writes n in base 26 from the last letter to the first. For 28 the remainders are 2, 1 and 0,
  // which gives "abc" and the result "Qabc".
  for (int i = 0; i < 3; ++i) {
    word.prepend(QChar('a' + n % 26));
    n /= 26;
  }
  // "Q" keeps words such as "Aac" or "Dvd" from reading as technical tags.
  return QStringLiteral("Q") + word;
}

// The id is 100000 + n, so a details request can be traced back to its film. The release year is
// the one in the file names that main writes.
QByteArray benchMovie(int n) {
  return QStringLiteral(
             R"({"id":%1,"title":"Film %2","original_title":"Film %2","original_language":"en",)"
             R"("release_date":"2001-05-01","popularity":5.0,"vote_count":10,"overview":"Film."})")
      .arg(100000 + n)
      .arg(benchWord(n))
      .toUtf8();
}

// Answers a search that matches a generated title exactly, apart from case, with that one film,
// and a details request with the same object. The search walks through the titles until one fits,
// a cost that the runner, the bare GETs and libcurl share.
cdl::test::FakeResponse benchTmdbAnswer(const cdl::test::FakeRequest& request) {
  const QByteArray path = request.path.mid(2);  // without "/3"
  if (path == "/search/movie") {
    // Fully decoded, so "film%20qabc" from libcurl compares equal to "film qabc".
    const QString query = request.query.queryItemValue("query", QUrl::FullyDecoded).toLower();
    for (int n = 0; n < kBenchFiles; ++n) {
      if (query == "film " + benchWord(n).toLower())
        return cdl::test::FakeResponse::json("{\"page\":1,\"results\":[" + benchMovie(n) +
                                             "],\"total_pages\":1,\"total_results\":1}");
    }
    // A search for an unknown title is a normal answer with no results, not an error.
    return cdl::test::FakeResponse::json(
        R"({"page":1,"results":[],"total_pages":0,"total_results":0})");
  }
  if (path.startsWith("/movie/")) {
    // Seven characters make up "/movie/", so "/movie/100028" gives 28. A rest that isn't a plain
    // number reads as 0, becomes -100000 and falls through to the general answer.
    const int n = path.mid(7).toInt() - 100000;
    if (n >= 0 && n < kBenchFiles) return cdl::test::FakeResponse::json(benchMovie(n));
  }
  return cdl::test::fakeTmdbAnswer(request);  // the image configuration, TMDB's 404
}

// Each item's two GETs: the search for its title and the film's details.
QCoro::Task<void> benchBareGets(std::shared_ptr<cdl::TmdbTransport> transport, int count) {
  // Runs strictly one request after another: the details are asked for after the search has been
  // answered, and the next film after that.
  for (int n = 0; n < count; ++n) {
    cdl::TmdbQuery query{{QStringLiteral("query"), QStringLiteral("film ") + benchWord(n)}};
    QCoro::Task<cdl::Json> getting = transport->get(QStringLiteral("/search/movie"), query);
    co_await std::move(getting);
    QCoro::Task<cdl::Json> details =
        transport->get(QStringLiteral("/movie/%1").arg(100000 + n), cdl::TmdbQuery{});
    co_await std::move(details);
  }
}

// Makes a new transport for each call, so both bare runs begin without an open connection and pay
// for connecting. Creating and closing the transport stay outside the measured time.
double bareSecondsOf(const QUrl& origin) {
  cdl::TmdbConfig bare;
  bare.cloud = false;
  bare.token = QStringLiteral("bench-token");
  cdl::TmdbTransportOptions transportOptions;
  transportOptions.apiOrigin = origin;
  auto transport = cdl::TmdbTransport::create(bare, transportOptions);
  const auto started = BenchClock::now();
  cdl::test::run(benchBareGets(transport, kBenchFiles));
  const double seconds = std::chrono::duration<double>(BenchClock::now() - started).count();
  transport->close();
  return seconds;
}

// libcurl may deliver a body in several pieces, hence the append. It must return the full byte
// count, as any other value makes libcurl abort the transfer.
size_t benchCurlBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same two GETs per item through one libcurl handle (its connection kept alive), on a thread
// of its own while this thread's loop answers them as the fake TMDB; negative when one failed.
double curlSecondsOf(const QUrl& origin, const QString& caFile) {
  // Stays negative unless the worker gets through every request. It is read after the join, so the
  // two threads don't touch it at once.
  double seconds = -1;
  QEventLoop loop;
  // The fake server answers from this thread's event loop. Blocking libcurl calls made here would
  // wait for a reply that the loop could not send.
  std::thread worker([&] {
    CURL* curl = curl_easy_init();
    std::string body;
    const std::string ca = caFile.toStdString();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, benchCurlBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // libcurl keeps the pointer to this list and doesn't copy it, so it is freed after the last
    // request.
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const std::string base = origin.toString().toStdString() + "/3";
    bool ok = true;
    const auto started = BenchClock::now();
    for (int n = 0; n < kBenchFiles && ok; ++n) {
      const std::string search = base + "/search/movie?query=film%20" +
                                 benchWord(n).toLower().toStdString();
      const std::string details = base + "/movie/" + std::to_string(100000 + n);
      for (const std::string& url : {search, details}) {
        // Emptied before each request, so the check for an empty body below looks at this answer
        // and not at the one before.
        body.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        long status = 0;
        // A transport error, a status other than 200 or an empty body clears ok, which ends both
        // loops and leaves the result negative.
        ok = curl_easy_perform(curl) == CURLE_OK &&
             curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
             status == 200 && !body.empty();
        if (!ok) break;
      }
    }
    if (ok) seconds = std::chrono::duration<double>(BenchClock::now() - started).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Queued, so that quit runs in the loop's own thread. If the worker ends before exec has
    // started, the event waits for it; a direct quit would be lost and exec would not return.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return seconds;
}

// Gives the runner the same token and non-cloud mode as the bare GETs.
QCoro::Task<cdl::TmdbConfig> benchConfig() {
  cdl::TmdbConfig config;
  config.cloud = false;
  config.token = QStringLiteral("bench-token");
  co_return config;
}

// Takes the text by value, so the coroutine owns it for as long as it runs.
QCoro::Task<QString> benchText(QString text) { co_return text; }

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin when constructed.
  // With offscreen, no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  using namespace cdl;
  test::TestCa ca;
  if (!ca.error().isEmpty()) {
    std::fprintf(stderr, "no test CA: %s\n", qPrintable(ca.error()));
    return 1;
  }
  ca.trustInThisProcess();
  test::FakeHttpsServer tmdb(ca);
  // Port 0 lets the system choose a free port, so the origin can be built only after this call.
  if (!tmdb.listen(0)) return 1;
  tmdb.setHandler(benchTmdbAnswer);
  const QUrl origin(QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()));

  QTemporaryDir dir = test::makeTempDir();
  const QString media = dir.path() + "/media";
  // Gives each film a folder of its own with one file, such as "Film Qabc/Film Qabc 2001.mkv". A
  // single byte is enough, since the items are identified by name.
  for (int n = 0; n < kBenchFiles; ++n) {
    const QString title = "Film " + benchWord(n);
    QDir().mkpath(media + "/" + title);
    QFile file(media + "/" + title + "/" + title + " 2001.mkv");
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write("x");
  }

  LibraryService::OpenOptions options;
  options.directory = dir.path();
  options.watchExternalChanges = false;
  auto library = test::run(LibraryService::open(options));
  auto* scanner = new LibraryScanner(*library);
  SourceManagerOptions managerOptions;
  const QString path = dir.path();
  // Captures the path by value, so the function doesn't depend on a local variable when it is
  // called.
  managerOptions.openConfiguration = [path]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
  };
  managerOptions.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  SourceManager sources(managerOptions);
  test::run(sources.load());
  scanner->followSources(sources);
  SourceConfig local;
  local.id = QStringLiteral("local");
  local.kind = SourceKind::local;
  local.name = QStringLiteral("Films");
  local.address = media;
  // The source has to be saved before the next two steps, which refer to it by its id "local" and
  // then scan its folder. That scan supplies the items the runner works on.
  test::run(sources.save(local, QString()));
  const QString fileSource = test::run(scanner->addFileSourceAsync("local", "Films", std::nullopt));
  test::run(scanner->scan(fileSource, &sources));

  MetadataQueueRunnerOptions runnerOptions;
  // Both origins point at the fake server, so requests go there whichever of the two is used.
  runnerOptions.tmdb.cloudOrigin = origin;
  runnerOptions.tmdb.apiOrigin = origin;
  runnerOptions.readConfig = [] { return benchConfig(); };
  const QString cache = dir.path() + "/cache";
  runnerOptions.artwork.cacheParent = [cache] { return benchText(cache); };
  MetadataQueueRunner runner(*library, sources, runnerOptions);
  const double bareBefore = bareSecondsOf(origin);
  // Forgets the requests of the first bare run, so that the count taken after the runner holds its
  // own GETs.
  tmdb.clearRequests();
  bench::UiStallMeter stalls;
  stalls.start();
  // The loop below asks the queue before each batch whether anything is ready and stops when
  // nothing is, so the time covers as many batches as the queue needs.
  const auto started = BenchClock::now();
  while (MetadataQueue(library->repository().library()).ready()) test::run(runner.runBatch(true));
  const double runnerSeconds = std::chrono::duration<double>(BenchClock::now() - started).count();
  stalls.stop();
  // Must be read before the second bare run, which sends its GETs to the same server.
  const qsizetype runnerGets = tmdb.requests().size();
  const auto completed = library->repository().library().queryInt(
      "SELECT COUNT(*) FROM metadata_queue WHERE state='completed'");

  // One bare run before the runner and one after it: averaging them evens out a machine that grows
  // slower or faster meanwhile.
  const double bareSeconds = (bareBefore + bareSecondsOf(origin)) / 2;
  const double curlSeconds = curlSecondsOf(origin, ca.caFile());
  tmdb.clearRequests();

  std::printf("metadata queue runner, %d scanned files, fake TMDB over HTTPS on loopback\n",
              kBenchFiles);
  // The rate divides the number of files, not of completed items, by the time, so it is meaningful
  // when the completed count beside it equals the files.
  std::printf("  runner      %7.1f items/s  (%lld completed, %lld TMDB GETs, %.2f s)\n",
              kBenchFiles / runnerSeconds, static_cast<long long>(completed.value_or(0)),
              static_cast<long long>(runnerGets), runnerSeconds);
  std::printf(
      "  bare GETs   %7.1f items/s  (%d x search + details, %.2f s, mean of before and after)\n",
      kBenchFiles / bareSeconds, kBenchFiles, bareSeconds);
  // After a failed libcurl run the time is negative; the rate and the ratio below then print as 0.
  std::printf("  libcurl     %7.1f items/s  (the same GETs, one handle, %.2f s)\n",
              curlSeconds > 0 ? kBenchFiles / curlSeconds : 0.0, curlSeconds);
  std::printf("  ratio       %7.2f x  (time per identified item / its two bare GETs; goal <= 8)\n",
              runnerSeconds / bareSeconds);
  std::printf("  ratio       %7.2f x  (the transport's GETs / libcurl's)\n",
              curlSeconds > 0 ? bareSeconds / curlSeconds : 0.0);
  std::printf("  longest UI-thread stall while identifying: %.1f ms (goal < 50 ms)\n",
              stalls.longestMs());
  // Groups the items by state and error code, with "-" for no error, the most frequent first. The
  // alphabetically first file name serves as the example. As each film has one file, the joined
  // rows count items.
  auto outcomes = library->repository().library().prepare(
      "SELECT q.state||' '||coalesce(q.error_code,'-'),count(*),min(r.name) FROM metadata_queue q "
      "JOIN resources r ON r.media_id=q.media_id GROUP BY 1 ORDER BY 2 DESC");
  while (outcomes.step()) {
    std::printf("  outcome     %-28s %5d  (e.g. %s)\n", qPrintable(outcomes.textAt(0)),
                outcomes.intAt(1), qPrintable(outcomes.textAt(2)));
  }
  // Ends the read before the library is closed below.
  outcomes.reset();
  // The runner holds references to the sources and the library, so it is shut down first.
  test::run(runner.dispose());
  test::run(sources.dispose());
  library->close();
  // Returns 2 when even one film was not completed, for example 999 of 1000, and so tells this
  // apart from the setup failures that return 1.
  return completed.value_or(0) == kBenchFiles ? 0 : 2;
}
