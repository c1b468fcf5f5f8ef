// The outbox flush of 10 000 queued playback reports to the fake platform over HTTPS on
// loopback, beside a bare loop that POSTs the same bodies one after another through the same
// platform client, before and after the flush in the same run; and the longest the flush's (UI)
// thread went unserved.
#include <QCoreApplication>
#include <QDir>
#include <chrono>
#include <cstdio>

#include "bench_stats.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/server_environment.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_platform.h"
#include "tests/support/test_support.h"

namespace {

using BenchClock = std::chrono::steady_clock;
// CDL_BENCH_REPORTS overrides the count, for a quick look.
const int kBenchReports = qEnvironmentVariableIntValue("CDL_BENCH_REPORTS") > 0
                              ? qEnvironmentVariableIntValue("CDL_BENCH_REPORTS")
                              : 10'000;

cdl::OrderedJson benchReport(const QString& id, const QString& session, int seq) {
  return {{"mutation_id", cdl::toStd(id)},
          {"watch_group_id", "default"},
          {"session_id", cdl::toStd(session)},
          {"playback_epoch", nullptr},
          {"seq", seq},
          {"position_ms", seq * 1'000},
          {"duration_ms", 3'600'000},
          {"completed", false}};
}

// The bodies as the flush sends them, under ids of their own, one POST after another.
QCoro::Task<void> benchBarePosts(cdl::RelaySubscription* client, QString account,
                                 std::vector<cdl::Json> bodies, QString path, QString tag) {
  int n = 0;
  for (cdl::Json body : bodies) {
    body["mutation_id"] = cdl::toStd(tag + QString::number(++n));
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
  test::FakePlatform platform(ca);
  if (!platform.listen()) return 1;
  QTemporaryDir dir = test::makeTempDir();
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(dir.path(), ServerTarget::test);
  sql::Database configuration = ConfigurationDatabase::openAt(dir.path());
  // CDL_BENCH_SYNCHRONOUS: the configuration connection's synchronous mode (e.g. NORMAL), to
  // tell the disk's share of the flush from the rest.
  const QByteArray synchronous = qgetenv("CDL_BENCH_SYNCHRONOUS");
  if (synchronous == "NORMAL" || synchronous == "OFF" || synchronous == "FULL")
    configuration.exec(("PRAGMA synchronous=" + synchronous).toStdString());
  sql::Database library = LibraryDatabase::openPath(QDir(dir.path()).filePath("library.sqlite3"));
  LibraryDatabase::initialize(library, false);

  AccountSyncService::Options options;
  options.origin = platform.origin();
  options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  options.relayEngine = std::make_shared<RelayEngine>();
  AccountSyncService engine(configuration, library, {}, {}, options);
  platform.addAccount(QStringLiteral("ann@example.org"), QStringLiteral("pw-1"));
  test::run(engine.emailClient().login(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")));
  const QString account = engine.accountId().value_or(QString());
  SyncStore& store = engine.store();
  store.put(account, QStringLiteral("meta"), QStringLiteral("consent"),
            OrderedJson{{"enabled", true}});

  // The reports of one long session, each with the clock its sample captured.
  const QString session = SyncStore::newId();
  const QString route =
      SyncRoutes::playback(QStringLiteral("resource-1"), QStringLiteral("report"));
  std::vector<Json> bareBodies;
  store.transaction([&] {
    for (int seq = 1; seq <= kBenchReports; ++seq) {
      const QString id = SyncStore::newId();
      const qint64 created = SyncStore::nowMicros() + seq;
      engine.captureClock(account, id, created / 1000, false);
      OrderedJson body = benchReport(id, session, seq);
      store.enqueue(account, route, body, created);
      body["write_clock"] = {{"id", toStd(id)}, {"time", created / 1000}, {"source", "local"}};
      bareBodies.emplace_back(body);
    }
  });
  const QString path = SyncRoutes::data(route);
  auto bareSeconds = [&](const QString& tag) {
    const auto started = BenchClock::now();
    test::run(benchBarePosts(&engine.emailClient(), account, bareBodies, path, tag));
    return std::chrono::duration<double>(BenchClock::now() - started).count();
  };

  const double bareBefore = bareSeconds(QStringLiteral("bare-before-"));
  bench::UiStallMeter stalls;
  stalls.start();
  const auto started = BenchClock::now();
  test::run(engine.flush(account));
  const double flushSeconds = std::chrono::duration<double>(BenchClock::now() - started).count();
  stalls.stop();
  const size_t left = store.pending(account).size();
  bench::UiStallMeter bareStalls;  // what the loop, the client and the fake alone leave
  bareStalls.start();
  const double bareAfter = bareSeconds(QStringLiteral("bare-after-"));
  bareStalls.stop();
  const double bare = (bareBefore + bareAfter) / 2;

  std::printf("outbox flush, %d queued playback reports, fake platform over HTTPS on loopback\n",
              kBenchReports);
  std::printf("  flush       %8.1f reports/s  (%.2f s, %zu left in the outbox)\n",
              kBenchReports / flushSeconds, flushSeconds, left);
  std::printf("  bare POSTs  %8.1f reports/s  (%.2f s, mean of before and after, same client)\n",
              kBenchReports / bare, bare);
  std::printf("  ratio       %8.2f x  (flush time / bare POST time; goal <= 1.2)\n",
              flushSeconds / bare);
  std::printf(
      "  longest UI-thread stall while flushing: %.1f ms (goal <= 50 ms; %.1f ms during the "
      "bare POSTs)\n",
      stalls.longestMs(), bareStalls.longestMs());
  engine.dispose();
  return left == 0 ? 0 : 2;
}
