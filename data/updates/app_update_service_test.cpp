/*
 * Apart from the plain version comparisons, these tests run the update check against a real nginx
 * on loopback, while the fixture supplies the clock, installed version, platform and state file
 * path. A test publishes a manifest into the server's root, runs a check, then looks at the
 * result, the access log and the JSON written to disk. Services built within one test share that
 * state file, so building a second one stands for a restart of the application. Time moves only
 * when a test assigns now_.
 */
#include "data/updates/app_update_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSslConfiguration>

#include "core/util/json.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Parts compare as numbers: 1.10.0 beats 1.9.9 and 2.0.0 loses to 10.0.0, both of which a text
// comparison would turn round. A release beats its own pre-release, and build metadata such as +5
// adds no rank. A pre-release candidate is not offered even over an earlier pre-release, though
// semantic versioning ranks rc1 above rc0.
TEST(AppUpdateVersions, NumbersPreReleasesAndBuildMetadataDecide) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  for (const Case& c : {Case{"v1.2.0", "1.1.9", true}, Case{"v1.2.0", "1.2.0", false},
                        Case{"v1.2.0", "1.2.0-beta.1", true}, Case{"v1.2.0", "1.2.0+5", false},
                        Case{"v1.10.0", "1.9.9", true}, Case{"v1.2.0-rc1", "1.2.0-rc0", false},
                        Case{"v2.0.0", "v10.0.0", false}}) {
    EXPECT_EQ(AppUpdateService::isNewerRelease(c.candidate, c.installed), c.newer)
        << c.candidate << " vs " << c.installed;
  }
  // A bad text throws on either side, here first as the installed version and then as the
  // candidate, instead of counting as older.
  EXPECT_THROW(AppUpdateService::isNewerRelease("v1.2.0", "1.2"), UpdateCheckError);
  EXPECT_THROW(AppUpdateService::isNewerRelease("latest", "1.2.0"), UpdateCheckError);
}

// A release manifest on nginx with TLS on loopback, trusted through its own test CA.
class AppUpdateServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kPrefix = "https://code.example/cinderlux/releases/tag/";

  void SetUp() override {
    if (const QString why = test::NginxServer::unavailableReason(); !why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(nginx_.startTls(root_.path())) << nginx_.error().toStdString();
    // The default configuration belongs to the whole process. The earlier one is kept so that
    // TearDown can put it back; otherwise the test CA would stay trusted in later tests.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    previousSsl_ = ssl;
    ssl.addCaCertificates(nginx_.caCertificate());
    QSslConfiguration::setDefaultConfiguration(ssl);
    statePath_ = state_.path() + "/support/update-state.json";
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no earlier
    // configuration to restore.
    if (previousSsl_) QSslConfiguration::setDefaultConfiguration(*previousSsl_);
  }
  // Replaces the manifest that the server hands out. Without a url the page address is built to
  // fit the configured prefix, so v1.2.0 gives kPrefix followed by v1.2.0; a test passes its own
  // url to break that rule.
  void publish(const QString& tag, QStringList platforms = {"linux"}, QString url = {}) {
    Json assets = Json::array();
    for (const QString& p : platforms) assets.push_back({{"platform", p.toStdString()}});
    const Json manifest = {{"tag", tag.toStdString()},
                           {"url", (url.isEmpty() ? QString(kPrefix) + tag : url).toStdString()},
                           {"assets", assets},
                           {"notes", "ignored"}};
    QFile file(root_.path() + "/release.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(manifest.dump()));
  }
  std::unique_ptr<AppUpdateService> service(QString installed = "1.1.9",
                                            QString platform = "linux") {
    AppUpdateConfig config{QUrl(nginx_.url("/release.json")),
                           QUrl("https://cinderlux.example/download/"), kPrefix};
    // The getter stays unset, so requests take the service's own HTTP path and really reach nginx.
    AppUpdateService::Dependencies deps;
    deps.installedVersion = [installed] { return installed; };
    const QString path = statePath_;
    deps.stateFile = [path]() -> QCoro::Task<QString> { co_return path; };
    deps.platform = platform;
    // The clock reads now_ through the fixture, so moving now_ also affects services that already
    // exist, and the fixture must outlive them.
    deps.clock = [this] { return now_; };
    return std::make_unique<AppUpdateService>(config, deps);
  }
  // The count covers the whole test, across all services it built, so expected values add up.
  int requests() { return nginx_.accessLog().count("GET /release.json HTTP/1.1"); }
  // Gives null when the file cannot be opened. The ordered JSON type keeps the keys as they stand
  // in the file, which the key order check depends on.
  OrderedJson stateFile() {
    QFile file(statePath_);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    return OrderedJson::parse(file.readAll().toStdString());
  }

  // Members are destroyed in reverse order, so the server goes before the directory it serves
  // from.
  QTemporaryDir root_ = test::makeTempDir();
  QTemporaryDir state_ = test::makeTempDir();
  test::NginxServer nginx_;
  std::optional<QSslConfiguration> previousSsl_;
  QString statePath_;
  // The start is given in UTC, so stored times can be compared as text on a machine in any time
  // zone.
  QDateTime now_ = QDateTime::fromString("2026-03-01T09:00:00.000Z", Qt::ISODateWithMs);
};

TEST_F(AppUpdateServiceTest, ANewerReleaseIsFoundStoredAndASecondAutomaticCheckSendsNothing) {
  publish("v1.2.0", {"windows", "linux"});
  auto s = service();
  EXPECT_EQ(test::run(s->check()), UpdateCheckResult::available);
  ASSERT_TRUE(s->available());
  EXPECT_EQ(s->available()->tag, "v1.2.0");
  EXPECT_EQ(s->available()->downloadPage, QUrl("https://cinderlux.example/download/"));
  EXPECT_EQ(requests(), 1);
  const OrderedJson state = stateFile();
  QStringList keys;
  for (const auto& [key, value] : state.items()) keys << QString::fromStdString(key);
  // Lists compare by position, so this fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (QStringList{"ignored", "firstSeenAt", "remindedAt", "releaseTag", "platform",
                               "checkedAt"}));
  EXPECT_EQ(state["releaseTag"], "v1.2.0");
  EXPECT_EQ(state["platform"], "linux");
  EXPECT_EQ(state["checkedAt"], "2026-03-01T09:00:00.000Z");

  // 23 hours is still inside the 24 hour limit: the automatic check sends nothing, while the
  // manual one below goes through.
  now_ = now_.addSecs(23 * 3600);
  EXPECT_EQ(test::run(s->check()), UpdateCheckResult::skipped);
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(test::run(s->check(true)), UpdateCheckResult::available);
  EXPECT_EQ(requests(), 2);

  // A new start remembers the release, and the 24 hours, from the state file.
  auto restarted = service();
  EXPECT_EQ(test::run(restarted->check()), UpdateCheckResult::skipped);
  ASSERT_TRUE(restarted->available());
  EXPECT_EQ(requests(), 2);
  // Once the application runs that version, the stored release is dropped.
  auto updated = service("1.2.0");
  test::run(updated->loaded());
  EXPECT_FALSE(updated->available());
}

TEST_F(AppUpdateServiceTest, ManifestsThatFailTheRulesEndFailedAndKeepWhatWasKnown) {
  publish("v1.2.0");
  auto s = service();
  ASSERT_EQ(test::run(s->check()), UpdateCheckResult::available);
  const auto checkedAt = stateFile()["checkedAt"];
  struct Case {
    QString tag;
    QStringList platforms;
    QString url;
    QString installed;
    UpdateCheckResult expected;
  };
  // The first three cases fail on a pre-release tag, on a page outside the prefix and on an
  // installed text that is not a version. The last manifest is valid but has no asset for Linux,
  // so it ends as current rather than failed.
  for (const Case& c : {Case{"v1.2.0-rc1", {"linux"}, {}, "1.1.9", UpdateCheckResult::failed},
                        Case{"v1.3.0",
                             {"linux"},
                             "https://code.example/other/v1.3.0",
                             "1.1.9",
                             UpdateCheckResult::failed},
                        Case{"v1.2.0", {"linux"}, {}, "1.2", UpdateCheckResult::failed},
                        Case{"v1.3.0", {"windows"}, {}, "1.1.9", UpdateCheckResult::current}}) {
    publish(c.tag, c.platforms, c.url);
    auto checker = service(c.installed);
    EXPECT_EQ(test::run(checker->check(true)), c.expected) << c.tag.toStdString();
    // With 1.2 installed only the result is checked, since a stored tag cannot be compared with a
    // text that is not a version.
    if (c.expected == UpdateCheckResult::failed && c.installed == "1.1.9") {
      // The release found earlier stays, and the last check time does not move.
      ASSERT_TRUE(checker->available());
      EXPECT_EQ(stateFile()["checkedAt"], checkedAt);
    }
  }
  // Linux is never offered a release that has only a Windows asset.
  EXPECT_FALSE(service()->available());
  QFile::remove(root_.path() + "/release.json");
  EXPECT_EQ(test::run(service()->check(true)), UpdateCheckResult::failed);  // 404
}

TEST_F(AppUpdateServiceTest, RemindersComeAtDayThreeThenSevenDaysAfterEachShowingUntilIgnored) {
  publish("v1.2.0");
  auto s = service();
  ASSERT_EQ(test::run(s->check()), UpdateCheckResult::available);
  const QDateTime seen = now_;
  // One minute short of three days; the next step lands exactly on the limit, which already counts
  // as due.
  now_ = seen.addSecs(3 * 86400 - 60);
  EXPECT_FALSE(s->reminder());
  now_ = seen.addDays(3);
  ASSERT_TRUE(s->reminder());
  s->markReminded("v1.2.0");
  EXPECT_EQ(stateFile()["remindedAt"], "2026-03-04T09:00:00.000Z");
  now_ = now_.addDays(1);
  EXPECT_TRUE(s->reminder());  // stays while shown
  s->dismiss();
  EXPECT_FALSE(s->reminder());
  // The seven days run from the showing on day 3, not from the dismissal on day 4, so the next
  // reminder is due on day 10 and not on day 11.
  now_ = seen.addDays(3 + 7).addSecs(-60);
  EXPECT_FALSE(s->reminder());
  now_ = seen.addDays(3 + 7);
  EXPECT_TRUE(s->reminder());
  s->ignore();
  EXPECT_FALSE(s->reminder());
  EXPECT_EQ(stateFile()["ignored"], "v1.2.0");
  now_ = now_.addDays(30);
  EXPECT_FALSE(s->reminder());

  // A newer tag starts a new cycle; the ignored one survives a restart.
  publish("v1.3.0");
  auto restarted = service();
  EXPECT_EQ(test::run(restarted->check(true)), UpdateCheckResult::available);
  EXPECT_EQ(restarted->ignoredTag(), std::optional<QString>("v1.2.0"));
  EXPECT_FALSE(restarted->reminder());
  // The three days count from when v1.3.0 was first seen, not from the dates of v1.2.0.
  now_ = now_.addDays(3);
  ASSERT_TRUE(restarted->reminder());
  EXPECT_EQ(restarted->reminder()->tag, "v1.3.0");
}

// Text that is not JSON yields nothing, and a release stored for another platform is not taken
// over. A bad time alone does not cost the stored release.
TEST_F(AppUpdateServiceTest, ABrokenOrForeignStateFileLoadsWhatItCan) {
  QDir().mkpath(state_.path() + "/support");
  for (const auto& [content, tagExpected] :
       {std::pair<QByteArray, bool>{"not json", false},
        {R"({"ignored":"v1.0.0","checkedAt":"2026-03-01T08:00:00.000Z","platform":"windows",
            "releaseTag":"v1.2.0"})",
         false},
        {R"({"ignored":null,"platform":"linux","releaseTag":"v1.2.0","firstSeenAt":"bad"})",
         true}}) {
    QFile file(statePath_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    auto s = service();
    test::run(s->loaded());
    EXPECT_EQ(s->available().has_value(), tagExpected) << content.toStdString();
  }
  // An unparsable first-seen time counts from now: no reminder before day three.
  auto s = service();
  // The last content of the loop is still on disk, so this service starts with v1.2.0 known.
  test::run(s->loaded());
  EXPECT_FALSE(s->reminder());
  now_ = now_.addDays(3);
  EXPECT_TRUE(s->reminder());
}

}  // namespace
}  // namespace cdl
