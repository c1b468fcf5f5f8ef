/*
 * Drives the analytics service end to end against a temporary configuration database and a local
 * HTTP server, and reads back what arrived there. A fixture test writes the settings, builds a
 * service on fake clocks, awaits load(), acts, then flushes the client and compares the received
 * events. Time moves when a test changes the fixture's clock fields, while Qt timers still run in
 * real time. The expected event counts are running totals per test, because the server keeps its
 * requests for the life of the fixture.
 */
#include "data/analytics/analytics_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QThread>
#include <QWindow>

#include "data/diagnostics/diagnostics.h"
#include "data/storage/app_directories.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The prefix and 44 letters make 48 characters, a form that the client's set-up accepts; the tests
// below show it refusing a shorter key.
const QString kProjectKey = QStringLiteral("phc_") + QString(44, QLatin1Char('a'));

// A service over a configuration file in a temporary directory, sending to a local server.
class AnalyticsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    dbPath_ = QDir(dir_.path()).filePath(QStringLiteral("configuration.sqlite3"));
  }

  // Must run before load(), which reads these rows. Calling it again replaces them, since the
  // primary key covers everything but the value and revision.
  void configure(const QString& endpoint, const QString& key = kProjectKey) {
    // The column holds JSON text, so json_quote turns each plain string into a JSON string. Both
    // values are pasted between single quotes and must not contain one.
    test::sqlite3Cli(
        dbPath_,
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS settings (namespace TEXT NOT NULL, scope TEXT NOT "
            "NULL, owner_id TEXT NOT NULL, key TEXT NOT NULL, value_json TEXT NOT NULL, "
            "revision INTEGER NOT NULL, PRIMARY KEY (namespace, scope, owner_id, key));"
            "INSERT OR REPLACE INTO settings VALUES ('analytics','device','local','endpoint',"
            "json_quote('%1'),1);"
            "INSERT OR REPLACE INTO settings VALUES ('analytics','device','local',"
            "'project_key',json_quote('%2'),1);")
            .arg(endpoint, key));
  }

  std::unique_ptr<AnalyticsService> makeService() {
    auto service = std::make_unique<AnalyticsService>();
    const QString dir = dir_.path();
    // The path is copied into the opener, so opening the settings does not depend on the fixture's
    // directory object.
    service->setSettingsOpener([dir] { return SqliteAnalyticsSettings::openAt(dir); });
    // Both clocks read the fixture's fields at each call, so changing now_ or monoMs_ moves time
    // for a service that is already running. The service must be destroyed before the fixture.
    service->setWallClock([this] { return now_; });
    service->setMonotonicClock([this] { return monoMs_; });
    return service;
  }

  // Every event the server received, in order.
  std::vector<OrderedJson> sentEvents() const {
    // Flattens the batches: how many requests the events were spread over does not matter to the
    // tests, only their order.
    std::vector<OrderedJson> events;
    for (const auto& r : server_.requests()) {
      const OrderedJson body = OrderedJson::parse(r.body.toStdString());
      for (const auto& e : body["batch"]) events.push_back(e);
    }
    return events;
  }
  std::vector<std::string> sentNames() const {
    std::vector<std::string> names;
    for (const auto& e : sentEvents()) names.push_back(e["event"].get<std::string>());
    return names;
  }
  // The expected number counts all events since the start of the test, not just the new ones. More
  // events than expected also pass, so tests that need an exact number check it themselves. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void flushAndWait(AnalyticsService& service, size_t expected) {
    service.client()->flush();
    ASSERT_TRUE(test::waitUntil([&] {
      // Waiting for the client to be idle as well keeps a later flush from meeting a request still
      // under way.
      return sentEvents().size() >= expected && !service.client()->sending();
    })) << "got "
        << sentEvents().size();
  }

  QTemporaryDir dir_ = test::makeTempDir();
  QString dbPath_;
  test::HttpCaptureServer server_;
  // The wall clock decides how long the application was in the background; the monotonic clock
  // measures usage. Tests move them separately.
  QDateTime now_ = QDateTime(QDate(2026, 1, 5), QTime(10, 0));
  qint64 monoMs_ = 1000;
};

TEST_F(AnalyticsFixture, WithoutEndpointNothingLeavesAndNothingIsStored) {
  configure(QString());
  auto service = makeService();
  test::run(service->load());
  EXPECT_FALSE(service->enabled());
  // This event name is on the allow list, as a later test shows, so it is the disabled service
  // that holds it back and not its name.
  test::run(service->capture(QStringLiteral("app_usage"), OrderedJson{{"duration_ms", 5}}));
  service->lifecycleChanged(AppLifecycleState::Paused);
  service->client()->flush();
  // Checks that nothing goes out: a generous time for a request that must not come.
  EXPECT_FALSE(test::waitUntil([&] { return !server_.requests().isEmpty(); }, 1000));
  // The two rows written by configure() are left out of the count. Zero means that not even the
  // mark of a first start was stored.
  EXPECT_EQ(test::sqlite3CliQuery(dbPath_,
                                  "SELECT count(*) FROM settings WHERE key NOT IN "
                                  "('endpoint','project_key')"),
            "0");
}

TEST_F(AnalyticsFixture, RefusesPlainHttpToOtherHostsAndMalformedKeys) {
  AnalyticsClient client;
  AnalyticsClientConfig config;
  // One value is wrong at a time: first the scheme with a good key, then the key with a good
  // scheme. The last call shows that a client whose set-up threw can still be set up.
  config.endpoint = QUrl(QStringLiteral("http://analytics.example.org/batch"));
  config.projectKey = kProjectKey;
  EXPECT_THROW(client.setup(config), AnalyticsSetupError);
  config.endpoint = QUrl(QStringLiteral("https://analytics.example.org/batch"));
  config.projectKey = QStringLiteral("phc_short");
  EXPECT_THROW(client.setup(config), AnalyticsSetupError);
  config.projectKey = kProjectKey;
  EXPECT_NO_THROW(client.setup(config));
}

TEST_F(AnalyticsFixture, FirstStartSendsFirstObservedThenSessionThenScreenWithContext) {
  configure(server_.url(QStringLiteral("/batch")).toString());
  {
    // The inner block destroys this service before the second one starts, while the database and
    // the server stay, as when the application is started again.
    auto service = makeService();
    test::run(service->load());
    ASSERT_TRUE(service->enabled());
    EXPECT_EQ(service->usageFlushIntervalMs(), 60000);
    EXPECT_TRUE(service->flushTimerActive());
    flushAndWait(*service, 3);
  }
  EXPECT_EQ(sentNames(),
            (std::vector<std::string>{"app_first_observed", "app_session_started", "$screen"}));
  const auto& request = server_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/batch");
  EXPECT_EQ(request.headers.value("content-encoding"), "gzip");
  // The header announces gzip, yet the body parses as JSON directly: the test server hands it over
  // already unpacked.
  const OrderedJson body = OrderedJson::parse(request.body.toStdString());
  EXPECT_EQ(body["api_key"], kProjectKey.toStdString());
  const OrderedJson screen = sentEvents()[2]["properties"];
  EXPECT_EQ(screen["$screen_name"], "home");
  EXPECT_EQ(screen["origin"], "app");
  EXPECT_EQ(screen["environment"], "production");
  EXPECT_EQ(screen["schema_version"], 2);
  EXPECT_TRUE(screen.contains("locale"));
  EXPECT_TRUE(screen.contains("timezone_offset_minutes"));
  EXPECT_EQ(screen["$set"]["app_version"], "unknown");
  EXPECT_FALSE(screen.contains("$set_once"));
  // This stored mark is what keeps the second start below from sending app_first_observed again.
  EXPECT_EQ(test::sqlite3CliQuery(dbPath_,
                                  "SELECT value_json FROM settings WHERE namespace = "
                                  "'analytics' AND key = 'observed:production'"),
            "true");

  // A later start of the same installation: only the session.
  auto again = makeService();
  test::run(again->load());
  // Five is the three events of the first start plus a session and a screen from the second.
  flushAndWait(*again, 5);
  EXPECT_EQ(sentNames(), (std::vector<std::string>{"app_first_observed", "app_session_started",
                                                   "$screen", "app_session_started", "$screen"}));
}

TEST_F(AnalyticsFixture, OnlyAllowedEventsAndPropertiesLeave) {
  configure(server_.url().toString());
  auto service = makeService();
  test::run(service->load());
  flushAndWait(*service, 3);
  // The start events are out by now, so this is the index of the first event captured below.
  const size_t before = sentEvents().size();

  // Not on the allow list, so it adds nothing to the four events awaited below.
  test::run(service->capture(QStringLiteral("custom_event"), OrderedJson{{"status", "success"}}));
  OrderedJson props = OrderedJson::object();
  // Each value up to playback_id breaks the rule of its own key: 3,000,000,000 ms is almost 35
  // days, "maybe" is no known status, "yes" is not a boolean, and the 101 letters are wrong only
  // in their length. The last two properties are valid and must survive.
  props["duration_ms"] = 3000000000LL;
  props["status"] = "maybe";
  props["success"] = "yes";
  props["screen_name"] = "has space";
  props["playback_id"] = std::string(101, 'a');
  props["unlisted"] = 1;
  props["item_count"] = 12;
  props["source_type"] = "smb";
  test::run(service->capture(QStringLiteral("library_scan_completed"), props));
  // Its only property is dropped, but the event itself must still go out.
  test::run(
      service->capture(QStringLiteral("app_usage"), OrderedJson{{"duration_ms", 3000000000LL}}));
  OrderedJson ex = OrderedJson::object();
  ex["error_type"] = "SocketException";
  ex["engine_role"] = "main";
  test::run(service->capture(QStringLiteral("$exception"), ex));
  test::run(
      service->capture(QStringLiteral("$exception"), OrderedJson{{"error_type", "Bad type!"}}));
  flushAndWait(*service, before + 4);

  const auto events = sentEvents();
  // The helper accepts a surplus, so the exact size is what proves that custom_event stayed
  // behind.
  ASSERT_EQ(events.size(), before + 4);
  const OrderedJson scan = events[before]["properties"];
  EXPECT_EQ(events[before]["event"], "library_scan_completed");
  EXPECT_EQ(scan["item_count"], 12);
  EXPECT_EQ(scan["source_type"], "smb");
  for (const char* dropped :
       {"duration_ms", "status", "success", "screen_name", "playback_id", "unlisted"})
    EXPECT_FALSE(scan.contains(dropped)) << dropped;
  EXPECT_EQ(events[before + 1]["event"], "app_usage");
  EXPECT_FALSE(events[before + 1]["properties"].contains("duration_ms"));
  const OrderedJson list = events[before + 2]["properties"]["$exception_list"];
  // The error type is used for both type and value, so no message text of the error is sent.
  EXPECT_EQ(
      list.dump(),
      R"([{"type":"SocketException","value":"SocketException","mechanism":{"type":"generic","handled":true}}])");
  // "Bad type!" fails the check on names, so the general name takes its place and the event is
  // kept.
  EXPECT_EQ(events[before + 3]["properties"]["$exception_list"][0]["type"], "Exception");

  // The dump shows three things: keys keep their order (y before x), whole and fractional numbers
  // stay as they were, and NaN is dropped rather than written as null.
  const OrderedJson sanitized = AnalyticsService::sanitize(
      OrderedJson{{"y", 2.5}, {"x", 1}, {"completed", true}, {"progress_percent", NAN}});
  EXPECT_EQ(sanitized.dump(), R"({"y":2.5,"x":1,"completed":true})");
}

TEST_F(AnalyticsFixture, SessionRestartsOnlyAfterThirtyMinutesInTheBackground) {
  configure(server_.url().toString());
  auto service = makeService();
  test::run(service->load());
  flushAndWait(*service, 3);

  monoMs_ += 5000;
  service->lifecycleChanged(AppLifecycleState::Paused);
  EXPECT_FALSE(service->flushTimerActive());
  // 29 minutes is below the limit, so this return continues the session. The second absence is
  // counted from its own start; the two are not added up.
  now_ = now_.addSecs(29 * 60);
  service->lifecycleChanged(AppLifecycleState::Resumed);
  EXPECT_TRUE(service->flushTimerActive());
  monoMs_ += 1000;
  service->lifecycleChanged(AppLifecycleState::Paused);
  // Exactly 30 minutes, the limit itself, already starts a new session.
  now_ = now_.addSecs(30 * 60);
  service->lifecycleChanged(AppLifecycleState::Resumed);
  // Eight events: three from the start, app and screen usage for each of the two pauses, and the
  // new session.
  flushAndWait(*service, 8);
  const auto names = sentNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "app_session_started"), 2);
  EXPECT_EQ(names.back(), "app_session_started");
  // Usage of the foreground time went out when the application went to the background.
  const auto events = sentEvents();
  auto usage = std::find_if(events.begin(), events.end(),
                            [](const OrderedJson& e) { return e["event"] == "app_usage"; });
  ASSERT_NE(usage, events.end());
  EXPECT_EQ((*usage)["properties"]["duration_ms"], 5000);
}

// Some platforms report a minimised application only as inactive: the windows decide.
TEST_F(AnalyticsFixture, MinimisingOrHidingEveryWindowGoesToTheBackground) {
  configure(server_.url().toString());
  auto service = makeService();
  test::run(service->load());
  flushAndWait(*service, 3);
  QWindow window;
  window.resize(320, 200);
  window.show();
  // The window has to be really on screen first, so that minimising it is a change the service can
  // notice.
  ASSERT_TRUE(test::waitUntil([&] { return window.isExposed(); }));

  // The clock moves before the window does, because going to the background reads it to report the
  // usage.
  monoMs_ += 4000;
  window.showMinimized();
  // Window changes arrive through the event loop. The stopped flush timer is the visible sign that
  // the service has gone to the background.
  ASSERT_TRUE(test::waitUntil([&] { return !service->flushTimerActive(); }));
  now_ = now_.addSecs(31 * 60);
  monoMs_ += 60000;  // minimised time is not usage
  window.showNormal();
  ASSERT_TRUE(test::waitUntil([&] { return service->flushTimerActive(); }));
  monoMs_ += 2000;
  window.hide();
  ASSERT_TRUE(test::waitUntil([&] { return !service->flushTimerActive(); }));
  flushAndWait(*service, 8);
  const auto names = sentNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "app_session_started"), 2);
  QList<int> usage;
  for (const auto& e : sentEvents())
    if (e["event"] == "app_usage") usage << e["properties"]["duration_ms"].get<int>();
  // The second value is 2000 and not 62000: the stopwatch stands still while the window is
  // minimised.
  EXPECT_EQ(usage, (QList<int>{4000, 2000}));
}

TEST(AnalyticsLocaleTag, KeepsRegionAndTheScriptWhereItIsNotTheUsualOne) {
  // Chinese is usually written in simplified script, so Hong Kong and Taiwan keep Hant while zh_CN
  // needs no script. Serbian is usually Cyrillic, so Latn stays. A bare "de" gets its region from
  // QLocale.
  const std::pair<const char*, const char*> cases[] = {
      {"en_US", "en-US"},      {"en_GB", "en-GB"}, {"zh_HK", "zh-Hant-HK"},
      {"zh_TW", "zh-Hant-TW"}, {"zh_CN", "zh-CN"}, {"sr_Latn_RS", "sr-Latn-RS"},
      {"de", "de-DE"},
  };
  for (const auto& [name, tag] : cases)
    EXPECT_EQ(analyticsLocaleTag(QLocale(QString::fromLatin1(name))), tag) << name;
}

TEST_F(AnalyticsFixture, UsageIsReportedEveryFlushIntervalAndScreensOnce) {
  configure(server_.url().toString());
  auto service = makeService();
  // Has to come before load(): the setter only stores the number and does not change a timer that
  // is already running.
  service->setUsageFlushIntervalMs(150);
  test::run(service->load());
  test::run(service->screen(QStringLiteral("settings")));
  // Neither the repeated screen nor the name with a space may produce an event or change the
  // current screen.
  test::run(service->screen(QStringLiteral("settings")));
  test::run(service->screen(QStringLiteral("bad name")));
  monoMs_ += 2500;
  // The next tick of the usage timer queues the app and screen usage of those 2.5 s.
  const int queued = service->client()->queued();
  ASSERT_TRUE(test::waitUntil([&] { return service->client()->queued() >= queued + 2; }));
  flushAndWait(*service, 6);
  const auto names = sentNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "$screen"), 2);  // home, then settings once
  const auto events = sentEvents();
  // Searches by duration because earlier ticks may have queued screen usage too. The clock moved
  // once, so only one report can hold the full 2500 ms.
  auto screenUsage = std::find_if(events.begin(), events.end(), [](const OrderedJson& e) {
    return e["event"] == "screen_usage" && e["properties"]["duration_ms"] == 2500;
  });
  ASSERT_NE(screenUsage, events.end());
  EXPECT_EQ((*screenUsage)["properties"]["screen_name"], "settings");
  EXPECT_EQ(service->currentScreenName(), "settings");
}

TEST_F(AnalyticsFixture, ForwarderReceivesSanitisedEventsEvenWhenDisabled) {
  // Neither configure() nor load() is called, so the service stays disabled and the forwarder is
  // the only way out.
  auto service = makeService();
  std::vector<std::pair<QString, OrderedJson>> forwarded;
  service->forwarder = [&forwarded](QString name, OrderedJson props) -> QCoro::Task<void> {
    forwarded.emplace_back(name, props);
    co_return;
  };
  test::run(service->capture(QStringLiteral("playback_failed"),
                             OrderedJson{{"playback_id", "abc-1"}, {"error_category", "disk"}}));
  test::run(service->capture(QStringLiteral("not_listed")));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].first, "playback_failed");
  // Forwarded properties pass the same filter as sent ones: error_category is gone.
  EXPECT_EQ(forwarded[0].second.dump(), R"({"playback_id":"abc-1"})");
}

// A busy main thread: the forwarding ends in the same pass of the event loop as the capture's
// wait for it runs out. The capture must end once, and nothing may touch its finished wait.
TEST_F(AnalyticsFixture, AForwardingThatEndsAsItsWaitRunsOutEndsTheCaptureOnce) {
  auto service = makeService();
  int forwarded = 0;
  // The counter is reached through the lambda object after the coroutine resumes, so the forwarder
  // must stay set until then.
  service->forwarder = [&forwarded](QString, OrderedJson) -> QCoro::Task<void> {
    // Its timer starts before the capture's own one-second limit, so it is due first.
    QCoro::Task<void> sleeping = QCoro::sleepFor(std::chrono::milliseconds(1000));
    co_await std::move(sleeping);
    ++forwarded;
  };
  // A QCoro task starts running when it is called, so both one-second timers are already counting
  // before the sleep.
  QCoro::Task<void> capturing = service->capture(QStringLiteral("playback_failed"), OrderedJson{});
  QThread::msleep(1300);  // both timers are due in the next pass
  test::run(std::move(capturing));
  // Further passes give a late second resumption the chance to show itself.
  for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();
  EXPECT_EQ(forwarded, 1);
}

TEST(AnalyticsDefaultSettingsTest, AFreshInstallationHasNoEndpointAndStaysOff) {
  QTemporaryDir support = test::makeTempDir();
  QTemporaryDir cache = test::makeTempDir();
  // Must come before load(), so that the default settings are looked up in empty directories and
  // not in those of the user running the tests. The override is global and is cleared at the end
  // for later tests.
  setPlatformDirectoriesForTesting(support.path(), cache.path());
  AnalyticsService service;
  test::run(service.load());
  test::run(service.load());  // the same set-up, once
  EXPECT_FALSE(service.enabled());
  clearPlatformDirectoriesForTesting();
}

TEST(AnalyticsDiagnosticsTest, CrashReportsBecomeExceptionEvents) {
  // Crash reports reach the shared instance, so this test has to use it instead of a service of
  // its own.
  auto& service = AnalyticsService::instance();
  std::vector<std::pair<QString, OrderedJson>> forwarded;
  service.forwarder = [&forwarded](QString name, OrderedJson props) -> QCoro::Task<void> {
    forwarded.emplace_back(name, props);
    co_return;
  };
  diagnostics::beforeSend(Json::parse(R"({"exception":{"values":[{"type":"SocketException"}]}})"));
  EXPECT_TRUE(test::waitUntil([&] { return !forwarded.empty(); }));
  QCoreApplication::processEvents();
  // The shared instance outlives this test and the lambda refers to a local vector, so the
  // forwarder must be removed before returning.
  service.forwarder = nullptr;
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].first, "$exception");
  EXPECT_EQ(forwarded[0].second["error_type"], "SocketException");
}

TEST(AnalyticsClientTest, GzipIsReadableByGzip) {
  const QByteArray text = QByteArray("{\"batch\":[]}").repeated(50);
  QByteArray out;
  // The external program is an independent judge: it checks the header, checksum and length, and
  // exits with an error if one is wrong. It has to be installed where the tests run.
  ASSERT_EQ(test::runProgram(QStringLiteral("gzip"), {QStringLiteral("-dc")}, &out,
                             AnalyticsClient::gzip(text)),
            0);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace cdl
