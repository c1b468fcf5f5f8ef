// The catalogue upload of a 100 000-resource library (the scan bench's tree of files, as its
// scan leaves them in the library, on a source bound to the account) to the fake platform over
// HTTPS on loopback, through the library writer worker as on the desktop; beside a bare loop
// that POSTs the same 4 000 batch bodies one after another through the same platform client, to
// the same fake, before and after the upload in the same run; and the longest the upload's (UI)
// thread went unserved.
#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <chrono>
#include <cstdio>

#include "bench_stats.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/server_environment.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"
#include "platform/secure_store/secure_storage.h"
#include "scan_tree.h"
#include "tests/support/fake_platform.h"
#include "tests/support/test_support.h"

namespace {

using CatalogBenchClock = std::chrono::steady_clock;
// CDL_BENCH_RESOURCES overrides the count, for a quick look.
const int kCatalogBenchResources = qEnvironmentVariableIntValue("CDL_BENCH_RESOURCES") > 0
                                       ? qEnvironmentVariableIntValue("CDL_BENCH_RESOURCES")
                                       : 100'000;

// The scan tree's item path of file n: "/Show 0000/Season 0/Episode 000.mkv".
QString catalogBenchItem(int n) {
  const int folder = n / cdl::bench::kScanTreeFilesPerFolder;
  return QStringLiteral("/Show %1/Season %2/Episode %3.mkv")
      .arg(folder / 10, 4, 10, QLatin1Char('0'))
      .arg(folder % 10)
      .arg(n % cdl::bench::kScanTreeFilesPerFolder, 3, 10, QLatin1Char('0'));
}

// The batch bodies as the upload sends them, for a source uid of their own (so that the fake
// registers them afresh), one POST after another.
QCoro::Task<void> catalogBenchBarePosts(cdl::RelaySubscription* client, QString account,
                                        const std::vector<cdl::Json>* bodies, QString path,
                                        QString source) {
  for (cdl::Json body : *bodies) {
    body["mutation_id"] = cdl::toStd(cdl::SyncStore::newId());
    for (cdl::Json& item : body["items"]) item["source_uid"] = cdl::toStd(source);
    QCoro::Task<cdl::Json> posting =
        client->requestAccount(path, account, QByteArray("POST"), std::move(body));
    co_await std::move(posting);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  using namespace cdl;
  test::TestCa ca;
  if (!ca.error().isEmpty()) {
    std::fprintf(stderr, "no test CA: %s\n", qPrintable(ca.error()));
    return 1;
  }
  ca.trustInThisProcess();
  // The fake answers on a thread of its own, as a platform elsewhere would: the UI thread's
  // stalls and time are the client's and the engine's alone.
  QThread platformThread;
  platformThread.start();
  QObject platformContext;
  platformContext.moveToThread(&platformThread);
  std::unique_ptr<test::FakePlatform> served;
  QMetaObject::invokeMethod(
      &platformContext, [&] { served = std::make_unique<test::FakePlatform>(ca); },
      Qt::BlockingQueuedConnection);
  test::FakePlatform& platform = *served;
  bool listening = false;
  QMetaObject::invokeMethod(
      &platformContext, [&] { listening = platform.listen(); }, Qt::BlockingQueuedConnection);
  if (!listening) return 1;
  // Reads and writes of the fake's state go through its thread.
  auto onPlatform = [&](auto fn) {
    QMetaObject::invokeMethod(&platformContext, fn, Qt::BlockingQueuedConnection);
  };
  QTemporaryDir dir = test::makeTempDir();
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(dir.path(), ServerTarget::test);
  sql::Database configuration = ConfigurationDatabase::openAt(dir.path());
  // CDL_BENCH_SYNCHRONOUS: the configuration connection's synchronous mode (e.g. NORMAL), to
  // tell the disk's share of the upload from the rest.
  const QByteArray synchronous = qgetenv("CDL_BENCH_SYNCHRONOUS");
  if (synchronous == "NORMAL" || synchronous == "OFF" || synchronous == "FULL")
    configuration.exec(("PRAGMA synchronous=" + synchronous).toStdString());
  // CDL_BENCH_CACHE_MB: the configuration connection's page cache, to tell its share.
  if (const int cache = qEnvironmentVariableIntValue("CDL_BENCH_CACHE_MB"); cache > 0)
    configuration.exec("PRAGMA cache_size=-" + std::to_string(cache * 1024));
  const QString libraryPath = QDir(dir.path()).filePath("library.sqlite3");
  sql::Database library = LibraryDatabase::openPath(libraryPath);
  LibraryDatabase::initialize(library, false);

  // The library a scan of the tree leaves: one media per file, no metadata identity yet.
  library.immediateTransaction([&] {
    for (int n = 0; n < kCatalogBenchResources; ++n) {
      const QString id = QStringLiteral("r%1").arg(n, 6, 10, QLatin1Char('0'));
      const QString item = catalogBenchItem(n);
      library.execute("INSERT INTO media(id,title) VALUES (?,?)", QStringLiteral("m") + id, item);
      library.execute(
          "INSERT INTO resources(id,media_id,source,item,name,size) VALUES "
          "(?,?,'bench',?,?,?)",
          id, QStringLiteral("m") + id, item, item.section(QLatin1Char('/'), -1), n % 100 + 1);
    }
  });

  auto worker = std::make_shared<LibraryWriteWorker>(
      libraryPath, QDir(dir.path()).filePath(ConfigurationDatabase::kFileName));
  test::run(worker->request(QStringLiteral("initialize"), Json{{"recover", false}}));
  AccountSyncService::Options options;
  options.origin = platform.origin();
  options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  options.relayEngine = std::make_shared<RelayEngine>();
  AccountSyncService engine(
      configuration, library, [worker] { return worker; }, {}, options);
  onPlatform(
      [&] { platform.addAccount(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")); });
  test::run(engine.emailClient().login(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")));
  const QString account = engine.accountId().value_or(QString());
  SyncStore& store = engine.store();
  store.put(account, QStringLiteral("meta"), QStringLiteral("consent"),
            OrderedJson{{"enabled", true}});
  store.put(account, QStringLiteral("source"), QStringLiteral("S1"),
            OrderedJson{{"source_uid", "S1"}, {"protocol", "smb"}});
  const OrderedJson binding{{"local_id", "bench"}, {"source_uid", "S1"}, {"root", ""}};
  store.put(account, QStringLiteral("source_binding"), QStringLiteral("bench"), binding);

  // The same bodies, 25 items each.
  std::vector<Json> bareBodies;
  for (int n = 0; n < kCatalogBenchResources; n += 25) {
    Json items = Json::array();
    for (int k = n; k < std::min(n + 25, kCatalogBenchResources); ++k) {
      const QString item = catalogBenchItem(k);
      items.push_back({{"source_uid", "S1"},
                       {"item_id", toStd(engine.canonicalItem(binding, item, true))},
                       {"generation", "initial"},
                       {"name", toStd(item.section(QLatin1Char('/'), -1))}});
    }
    bareBodies.push_back({{"mutation_id", ""}, {"items", std::move(items)}});
  }
  const QString path = SyncRoutes::data(QStringLiteral("/resources/batch"));
  auto bareSeconds = [&](const QString& source) {
    const auto started = CatalogBenchClock::now();
    test::run(catalogBenchBarePosts(&engine.emailClient(), account, &bareBodies, path, source));
    return std::chrono::duration<double>(CatalogBenchClock::now() - started).count();
  };

  const double bareBefore = bareSeconds(QStringLiteral("S-bare-before"));
  int batchesBefore = 0;
  onPlatform([&] { batchesBefore = platform.count("POST", "/v1/data/resources/batch"); });
  bench::UiStallMeter stalls;
  stalls.start();
  const auto started = CatalogBenchClock::now();
  test::run(engine.catalog(account));
  const double uploadSeconds =
      std::chrono::duration<double>(CatalogBenchClock::now() - started).count();
  stalls.stop();
  int uploadBatches = 0;
  onPlatform(
      [&] { uploadBatches = platform.count("POST", "/v1/data/resources/batch") - batchesBefore; });
  const int bound = int(configuration
                            .queryInt("SELECT COUNT(*) FROM account_sync WHERE account=? AND "
                                      "kind='resource_binding'",
                                      account)
                            .value_or(0));
  bench::UiStallMeter bareStalls;  // what the loop, the client and the fake alone leave
  bareStalls.start();
  const double bareAfter = bareSeconds(QStringLiteral("S-bare-after"));
  bareStalls.stop();
  const double bare = (bareBefore + bareAfter) / 2;

  std::printf(
      "catalogue upload, %d resources on a bound source, writer worker, fake platform (own thread) "
      "over HTTPS on loopback\n",
      kCatalogBenchResources);
  std::printf("  upload      %8.1f resources/s  (%.2f s, %d batches, %d bound)\n",
              kCatalogBenchResources / uploadSeconds, uploadSeconds, uploadBatches, bound);
  std::printf(
      "  bare POSTs  %8.1f resources/s  (%.2f s for %zu bodies, mean of before and after, "
      "same client)\n",
      kCatalogBenchResources / bare, bare, bareBodies.size());
  std::printf("  ratio       %8.2f x  (upload time / bare POST time; goal <= 1.3)\n",
              uploadSeconds / bare);
  std::printf(
      "  longest UI-thread stall while uploading: %.1f ms (goal <= 50 ms; %.1f ms during the "
      "bare POSTs)\n",
      stalls.longestMs(), bareStalls.longestMs());
  engine.dispose();
  worker->close();
  onPlatform([&] { served.reset(); });
  platformThread.quit();
  platformThread.wait();
  return bound == kCatalogBenchResources ? 0 : 2;
}
