// The sync cycle of a library with 100 000 resources bound in a space of the fake platform
// (HTTPS on loopback, this thread), through the library writer worker as on the desktop: three
// idle cycles, one after a local change (a playback sample and a rescan that changed one file),
// and the sync settings page opened with 10 000 reports queued. For each, the longest the UI
// thread went unserved; for the cycles also their wall time beside the same requests sent bare,
// one after another, through the same client.
#include <QApplication>
#include <chrono>
#include <cstdio>

#include "bench_stats.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/space/space_model.h"
#include "data/sync/sync_routes.h"
#include "features/settings/account_sync_page.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"

namespace {

using CycleBenchClock = std::chrono::steady_clock;
// CDL_BENCH_RESOURCES and CDL_BENCH_REPORTS override the counts, for a quick look; CDL_BENCH_SHOW
// prints each cycle's requests.
const int kCycleBenchResources = qEnvironmentVariableIntValue("CDL_BENCH_RESOURCES") > 0
                                     ? qEnvironmentVariableIntValue("CDL_BENCH_RESOURCES")
                                     : 100'000;
const int kCycleBenchReports = qEnvironmentVariableIntValue("CDL_BENCH_REPORTS") > 0
                                   ? qEnvironmentVariableIntValue("CDL_BENCH_REPORTS")
                                   : 10'000;

double cycleBenchSeconds(CycleBenchClock::time_point since) {
  return std::chrono::duration<double>(CycleBenchClock::now() - since).count();
}

// The requests a cycle made, again through the client: the same method, target and wire body.
QCoro::Task<void> cycleBenchBare(cdl::RelaySubscription* client, QString account,
                                 std::vector<cdl::test::PlatformRequest> requests) {
  for (const cdl::test::PlatformRequest& request : requests) {
    const QString target = QString::fromUtf8(request.target);
    QCoro::Task<cdl::Json> sending =
        request.rawBody.isEmpty()
            ? client->requestAccount(target, account, request.method)
            : client->requestAccountWire(target, account, request.method, request.rawBody);
    try {
      co_await std::move(sending);
    } catch (const std::exception&) {
      // A refusal costs its round trip like an answer.
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  using namespace cdl;
  test::SpaceEngineFixture f(true);
  const QString account = f.space;
  sql::Database& configuration = f.relay.db;

  // The library a finished scan of one source leaves, every file bound in the space and its
  // availability already sent.
  f.library.immediateTransaction([&] {
    f.library.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<" +
        std::to_string(kCycleBenchResources) +
        ") INSERT INTO media(id,title) SELECT printf('mr%06d',i),printf('Episode %06d',i) FROM n");
    f.library.exec(
        "INSERT INTO resources(id,media_id,source,item,name,size) SELECT substr(id,2),id,'src',"
        "'/'||title||'.mkv',title||'.mkv',1 FROM media WHERE id LIKE 'mr%'");
    f.library.exec(
        "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT 'fs1',id,"
        "'2026-01-01',1 FROM resources WHERE source='src'");
    f.library.exec(
        "INSERT INTO file_source_state(file_source_id,status) VALUES('fs1','扫描完成');"
        "INSERT INTO scan_clocks(file_source_id,operation_id,completed) VALUES('fs1','op-1',1000)");
  });
  f.bindSource();
  configuration.execute("ATTACH DATABASE ? AS lib", f.library.path().toStdString());
  configuration.immediateTransaction([&] {
    configuration.execute(
        "INSERT INTO account_sync(account,kind,id,data) SELECT ?1,'resource_binding',id,"
        "json_object('local_id',id,'media_id',media_id,'resource_uid','U-'||id) FROM "
        "lib.resources WHERE source='src'",
        account);
    configuration.execute(
        "INSERT INTO account_sync(account,kind,id,data) SELECT ?1,'resource','U-'||id,"
        "json_object('resource_uid','U-'||id,'source_uid','S1','item_id',substr(item,2),"
        "'generation','initial','name',name,'version',1) FROM lib.resources WHERE source='src'",
        account);
    // What the availability step stores after sending: the observation of each resource.
    configuration.execute(
        "INSERT INTO account_sync(account,kind,id,data) SELECT ?1,'availability_observation',"
        "e.resource_id,json_object('value',json_array(json_array(e.file_source_id,e.seen,"
        "e.available,c.operation_id))||'') FROM lib.evidence e JOIN lib.scan_clocks c ON "
        "c.file_source_id=e.file_source_id",
        account);
  });
  configuration.exec("DETACH DATABASE lib");
  // The resources the local change touches are known to the platform too.
  for (const char* id : {"r000005", "r000007"})
    f.platform().setCatalogResource(
        account, QStringLiteral("U-") + QString::fromLatin1(id),
        {{"resourceId", toStd(QStringLiteral("U-") + id)},
         {"sourceId", "S1"},
         {"itemId", toStd(QStringLiteral("Episode %1.mkv").arg(QString::fromLatin1(id).mid(1)))},
         {"generation", "initial"},
         {"version", 1}});
  // A first cycle registers the device and reads the space, as at any start.
  f.cycle();

  std::printf(
      "sync cycle, %d resources bound in the space, writer worker, fake platform over HTTPS on "
      "loopback\n",
      kCycleBenchResources);
  double worstStall = 0;
  auto measuredCycle = [&](const char* name) {
    f.platform().clearLog();
    bench::UiStallMeter stalls;
    stalls.start();
    const auto started = CycleBenchClock::now();
    f.cycle();
    const double wall = cycleBenchSeconds(started);
    stalls.stop();
    std::vector<test::PlatformRequest> requests;
    for (const test::PlatformRequest& request : f.platform().log())
      if (qEnvironmentVariableIsSet("CDL_BENCH_SHOW"))
        std::printf("    %s %s %s\n", request.method.constData(), request.target.constData(),
                    request.rawBody.left(300).constData());
    for (const test::PlatformRequest& request : f.platform().log())
      if (request.path.startsWith("/v1/spaces/") || request.path.startsWith("/v1/data/"))
        requests.push_back(request);
    const auto bareStarted = CycleBenchClock::now();
    test::run(cycleBenchBare(f.spaceSession.get(), account, requests));
    const double bare = cycleBenchSeconds(bareStarted);
    std::printf(
        "  %-22s longest UI stall %7.1f ms (goal <= 50 ms)  wall %7.3f s  bare %7.3f s for %zu "
        "requests  ratio %.2f%s\n",
        name, stalls.longestMs(), wall, bare, requests.size(), bare > 0 ? wall / bare : 0.0,
        f.engine->syncError()
            ? qPrintable(QStringLiteral("  (error ") + *f.engine->syncError() + QLatin1Char(')'))
            : "");
    worstStall = std::max(worstStall, stalls.longestMs());
  };
  measuredCycle("idle cycle 1");
  measuredCycle("idle cycle 2");
  measuredCycle("idle cycle 3");

  // A local change: a playback sample of one resource and a rescan that found another gone.
  f.engine->beginLocalPlayback(QStringLiteral("r000005"), QStringLiteral("ls-1"));
  f.library.execute(
      "INSERT OR REPLACE INTO account_progress(account_id,resource_id,session,position,duration,"
      "updated_at) VALUES(?,?,?,?,?,?)",
      f.engine->progressOwner(account), QStringLiteral("r000005"), QStringLiteral("ls-1"), 60'000,
      1'200'000, SyncStore::nowMillis());
  f.engine->sampleLocalPlayback(QStringLiteral("r000005"), QStringLiteral("ls-1"), 60'000,
                                1'200'000, false, std::nullopt);
  f.library.execute(
      "UPDATE evidence SET available=0,seen='2026-01-02' WHERE resource_id='r000007'");
  measuredCycle("after a local change");

  // The settings page with a long outbox.
  f.store().transaction([&] {
    const QString route =
        SyncRoutes::playback(QStringLiteral("U-r000009"), QStringLiteral("report"));
    const QString session = SyncStore::newId();
    for (int seq = 1; seq <= kCycleBenchReports; ++seq)
      f.store().enqueue(account, route,
                        OrderedJson{{"mutation_id", toStd(SyncStore::newId())},
                                    {"session_id", toStd(session)},
                                    {"seq", seq},
                                    {"position_ms", seq * 1'000},
                                    {"duration_ms", 3'600'000},
                                    {"completed", false}});
  });
  {
    auto model = std::make_shared<SpaceModel>(*f.engine);
    test::UiHost host(Brightness::Light, QStringLiteral("en"));
    host.resize(720, 1100);
    host.show();
    bench::UiStallMeter stalls;
    stalls.start();
    const auto started = CycleBenchClock::now();
    auto* page = new AccountSyncPage(SpaceSettingsSection::overview, model, nullptr);
    host.showPage(page);
    const bool loaded = test::waitUntil([&] { return page->loaded() && !page->busy(); });
    const double wall = cycleBenchSeconds(started);
    stalls.stop();
    std::printf("  %-22s longest UI stall %7.1f ms (goal <= 50 ms)  open %7.3f s%s\n",
                "sync page, 10k queued", stalls.longestMs(), wall,
                loaded ? "" : "  (never loaded)");
    worstStall = std::max(worstStall, stalls.longestMs());
  }
  std::printf("  longest UI stall of all %.1f ms (goal <= 50 ms)\n", worstStall);
  return 0;
}
