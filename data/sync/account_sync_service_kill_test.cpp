#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSslConfiguration>
#include <algorithm>
#include <csignal>

#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

constexpr const char* kFlushChildDir = "CDL_SYNC_FLUSH_CHILD_DIR";
constexpr int kKillReports = 200;

// Not a test of its own: the process the kill test kills in the middle of its flush and then
// runs again on the same files. Signs in with the fake's account and flushes the outbox.
TEST(SyncFlushChild, FlushesTheOutboxOfItsFolder) {
  const QString directory = qEnvironmentVariable(kFlushChildDir);
  if (directory.isEmpty()) GTEST_SKIP() << "runs only as the child of the kill test";
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(directory, ServerTarget::test);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(qEnvironmentVariable("CDL_SYNC_FLUSH_CA"), QSsl::Pem);
  QSslConfiguration::setDefaultConfiguration(tls);
  sql::Database configuration = ConfigurationDatabase::openAt(directory);
  sql::Database library = LibraryDatabase::openPath(QDir(directory).filePath("library.sqlite3"));
  AccountSyncService::Options options;
  options.origin = QUrl(qEnvironmentVariable("CDL_SYNC_FLUSH_ORIGIN"));
  options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  options.relayEngine = std::make_shared<RelayEngine>();
  AccountSyncService engine(configuration, library, {}, {}, options);
  test::run(engine.emailClient().login(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")));
  const std::optional<QString> account = engine.accountId();
  ASSERT_TRUE(account);
  test::run(engine.flush(*account));
  engine.dispose();
}

struct KillDuringFlush : ::testing::Test, test::SyncFlushFixture {
  QProcess child;

  void startChild() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kFlushChildDir, dir.path());
    environment.insert("CDL_SYNC_FLUSH_CA", ca.caFile());
    environment.insert("CDL_SYNC_FLUSH_ORIGIN", platform.origin().toString());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=SyncFlushChild.FlushesTheOutboxOfItsFolder"});
    ASSERT_TRUE(child.waitForStarted());
  }
};

TEST_F(KillDuringFlush, EverySampleReachesThePlatformOnceOrStaysQueued) {
  const QString session = openSession(QStringLiteral("L1"), QStringLiteral("R1"));
  for (int i = 0; i < kKillReports; ++i)
    sync->sample(QStringLiteral("L1"), QStringLiteral("ls-1"), i * 1'000, 600'000, false);
  ASSERT_EQ(store().pending(account).size(), size_t(kKillReports));
  ASSERT_TRUE(
      test::waitUntil([&] { return platform.count("POST", "/v1/data/clock") == kKillReports; }));
  const std::vector<SyncOutboxRow> queued = store().pending(account);
  ASSERT_TRUE(test::waitUntil([&] {
    return std::none_of(queued.begin(), queued.end(), [&](const SyncOutboxRow& row) {
      return sync->clockCapturePending(account, row.id);
    });
  }));
  sync->dispose();

  // The first run dies while the platform holds its 60th report, recorded but not answered.
  platform.setPlaybackDelay(5);
  platform.onPlaybackWrite = [this](const test::FakePlatform::PlaybackWrite&) {
    if (platform.playbackWrites(account).size() == 60)
      ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
  };
  startChild();
  ASSERT_TRUE(test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 120'000))
      << child.readAll().toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(platform.playbackWrites(account).size(), 60);
  // Only the 60th, recorded by the platform but not answered, is still queued here.
  const size_t left = store().pending(account).size();
  EXPECT_EQ(left, size_t(kKillReports - 59));

  platform.onPlaybackWrite = nullptr;
  startChild();
  ASSERT_TRUE(test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 120'000));
  const QByteArray output = child.readAll();
  ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
  ASSERT_EQ(child.exitCode(), 0) << output.toStdString();

  // Each sample under exactly one mutation id, in the platform or still queued; a resend
  // carried the same clock.
  QHash<int, QStringList> bySeq;
  int resent = 0;
  for (const auto& write : platform.playbackWrites(account)) {
    EXPECT_EQ(write.body["sessionId"], toStd(session));
    bySeq[write.body["seq"].get<int>()] << write.mutationId;
    const QList<Json> attempts = platform.playbackRequests(account, write.mutationId);
    if (attempts.size() > 1) ++resent;
    for (const Json& attempt : attempts)
      EXPECT_EQ(attempt["writeClock"], attempts[0]["writeClock"]);
  }
  for (const SyncOutboxRow& row : store().pending(account))
    bySeq[row.body["seq"].get<int>()] << row.id;
  for (int seq = 1; seq <= kKillReports; ++seq)
    EXPECT_EQ(bySeq.value(seq).size(), 1)
        << "seq " << seq << ": " << bySeq.value(seq).join(' ').toStdString();
  EXPECT_EQ(bySeq.size(), kKillReports);
  EXPECT_EQ(resent, int(left) - (kKillReports - 60));  // every one recorded before the kill
  EXPECT_EQ(test::sqlite3CliQuery(db.path(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace cdl
