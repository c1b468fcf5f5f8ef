#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSslConfiguration>
#include <algorithm>
#include <csignal>
#include <map>

#include "data/library/library_write_worker.h"
#include "data/sync/account_sync_service_catalog_parts.h"
#include "tests/support/sync_flush_fixture.h"

namespace cdl {
namespace {

constexpr const char* kChildDir = "CDL_SYNC_KILL_CHILD_DIR";
constexpr int kKillReports = 200;

// The engine of a child process that a kill test kills and then runs again on the same files:
// over the folder the test gave it, signed in with the fake's account; with `withWorker` its
// library work goes through a writer worker of its own over those files, as the program's does.
struct ChildEngine {
  sql::Database configuration;
  sql::Database library;
  std::shared_ptr<LibraryWriteWorker> worker;
  std::unique_ptr<AccountSyncService> engine;
  QString account;

  ChildEngine(const QString& directory, bool withWorker) {
    ServerEnvironment::resetForTesting();
    ServerEnvironment::initializeSync(directory, ServerTarget::test);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(qEnvironmentVariable("CDL_SYNC_KILL_CA"), QSsl::Pem);
    QSslConfiguration::setDefaultConfiguration(tls);
    configuration = ConfigurationDatabase::openAt(directory);
    const QString libraryPath = QDir(directory).filePath("library.sqlite3");
    library = LibraryDatabase::openPath(libraryPath);
    AccountSyncService::ExecutorProvider executor;
    if (withWorker) {
      worker = std::make_shared<LibraryWriteWorker>(libraryPath, configuration.path());
      test::run(worker->request(QStringLiteral("initialize"), Json{{"recover", false}}));
      executor = [this] { return worker; };
    }
    AccountSyncService::Options options;
    options.origin = QUrl(qEnvironmentVariable("CDL_SYNC_KILL_ORIGIN"));
    options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    options.relayEngine = std::make_shared<RelayEngine>();
    engine = std::make_unique<AccountSyncService>(configuration, library, std::move(executor),
                                                  AccountSyncService::WriterProvider{}, options);
    test::run(
        engine->emailClient().login(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")));
    account = engine->accountId().value_or(QString());
  }
  ~ChildEngine() {
    engine->dispose();
    engine.reset();
    if (worker) worker->close();
  }
};

// Not tests of their own: the processes the kill tests kill and then run again.
TEST(SyncKillChild, FlushesTheOutboxOfItsFolder) {
  const QString directory = qEnvironmentVariable(kChildDir);
  if (directory.isEmpty()) GTEST_SKIP() << "runs only as the child of a kill test";
  ChildEngine child(directory, false);
  ASSERT_FALSE(child.account.isEmpty());
  test::run(child.engine->flush(child.account));
}

TEST(SyncKillChild, UploadsTheCatalogueOfItsFolder) {
  const QString directory = qEnvironmentVariable(kChildDir);
  if (directory.isEmpty()) GTEST_SKIP() << "runs only as the child of a kill test";
  ChildEngine child(directory, true);
  ASSERT_FALSE(child.account.isEmpty());
  test::run(child.engine->catalog(child.account));
}

struct KillTheChild : ::testing::Test, test::SyncFlushFixture {
  QProcess child;

  // Starts this test program as the child case `name` over the fixture's folder.
  void startChild(const char* name) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildDir, dir.path());
    environment.insert("CDL_SYNC_KILL_CA", ca.caFile());
    environment.insert("CDL_SYNC_KILL_ORIGIN", platform.origin().toString());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SyncKillChild.") + QString::fromLatin1(name)});
    ASSERT_TRUE(child.waitForStarted());
  }
  bool childEnded() {
    return test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 120'000);
  }
};
using KillDuringFlush = KillTheChild;
using KillDuringCatalogue = KillTheChild;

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
  startChild("FlushesTheOutboxOfItsFolder");
  ASSERT_TRUE(childEnded()) << child.readAll().toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(platform.playbackWrites(account).size(), 60);
  // Only the 60th, recorded by the platform but not answered, is still queued here.
  const size_t left = store().pending(account).size();
  EXPECT_EQ(left, size_t(kKillReports - 59));

  platform.onPlaybackWrite = nullptr;
  startChild("FlushesTheOutboxOfItsFolder");
  ASSERT_TRUE(childEnded());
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

// A library of about five pages of the catalogue's, every seventh media identified; the first
// run dies while the platform holds the answer to the 150th of its 200 batches half-sent, the
// batch recorded.
constexpr int kKillResources = 200 * kCatalogBatchItems;
constexpr int kKillAtBatch = 150;

TEST_F(KillDuringCatalogue, EveryResourceIsRegisteredOnceAndWhatWasStoredIsNotSentAgain) {
  const std::string last = std::to_string(kKillResources - 1);
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + last + ") ";
  library.exec(numbers +
               "INSERT INTO media(id,title) SELECT printf('m%05d',i),printf('f%05d.mkv',i) FROM n");
  library.exec(numbers +
               "INSERT INTO resources(id,media_id,source,item,name) SELECT printf('r%05d',i),"
               "printf('m%05d',i),'src',printf('Movies/f%05d.mkv',i),printf('f%05d.mkv',i) FROM n");
  library.exec(numbers +
               "INSERT INTO metadata_state(media_id,fallback_title,association) SELECT "
               "printf('m%05d',i),'t',json_object('provider','tmdb','kind','movie','id',i) "
               "FROM n WHERE i%7=0");
  auto local = [](int i) { return QStringLiteral("r%1").arg(i, 5, 10, QLatin1Char('0')); };
  auto item = [](int i) {
    return QStringLiteral("Movies/f%1.mkv").arg(i, 5, 10, QLatin1Char('0'));
  };
  store().put(account, QStringLiteral("source"), QStringLiteral("S1"),
              OrderedJson{{"source_uid", "S1"}, {"protocol", "smb"}});
  store().put(account, QStringLiteral("source_binding"), QStringLiteral("src"),
              OrderedJson{{"local_id", "src"}, {"source_uid", "S1"}, {"root", ""}});
  sync->dispose();

  test::PlatformFault answered;
  answered.times = kKillAtBatch - 1;
  platform.fault("POST", "/v1/data/resources/batch", answered);
  platform.fault("POST", "/v1/data/resources/batch",
                 test::PlatformFault::held(test::PlatformFault::Delivery::stallBody, 20));
  startChild("UploadsTheCatalogueOfItsFolder");
  ASSERT_TRUE(test::waitUntil(
      [&] { return platform.server().heldAnswers() == 1 || child.state() == QProcess::NotRunning; },
      120'000));
  ASSERT_EQ(child.state(), QProcess::Running) << child.readAll().toStdString();
  ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
  ASSERT_TRUE(childEnded()) << child.readAll().toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  ASSERT_EQ(platform.count("POST", "/v1/data/resources/batch"), kKillAtBatch);
  // What the first run stored: its first batches whole, in order, each binding with its
  // resource record. Of the batches the platform answered, only those still waiting for the
  // writer thread are lost (queued ones and those of the write under way), so only they go again.
  QHash<QString, QString> uidOfItem;
  for (const Json& record : platform.catalogResources(account))
    uidOfItem.insert(fromStd(record["itemId"].get<std::string>()),
                     fromStd(record["resourceId"].get<std::string>()));
  const int stored = int(store().all(account, QStringLiteral("resource_binding")).size());
  EXPECT_EQ(stored % kCatalogBatchItems, 0);
  EXPECT_LE(stored, (kKillAtBatch - 1) * kCatalogBatchItems);
  EXPECT_GE(stored, (kKillAtBatch - 1 - int(kCatalogReadyBatches + kCatalogWriteBatches)) *
                        kCatalogBatchItems);
  for (int i = 0; i < stored; ++i)
    EXPECT_EQ(catalogText(store()
                              .get(account, QStringLiteral("resource_binding"), local(i))
                              .value_or(OrderedJson()),
                          "resource_uid"),
              uidOfItem.value(item(i)))
        << i;
  EXPECT_EQ(int(store().all(account, QStringLiteral("resource")).size()), stored);
  EXPECT_FALSE(store().get(account, QStringLiteral("catalog_cursor"), QStringLiteral("src")));

  platform.clearLog();
  startChild("UploadsTheCatalogueOfItsFolder");
  ASSERT_TRUE(childEnded());
  const QByteArray output = child.readAll();
  ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
  ASSERT_EQ(child.exitCode(), 0) << output.toStdString();

  // The second run sent what the first left unbound, each once, and nothing it had stored.
  std::map<QString, int> sent;
  for (const test::PlatformRequest& request : platform.log())
    if (request.method == "POST" && request.path == "/v1/data/resources/batch")
      for (const Json& sentItem : request.body["items"])
        ++sent[fromStd(sentItem["itemId"].get<std::string>())];
  std::map<QString, int> unbound;
  for (int i = stored; i < kKillResources; ++i) unbound[item(i)] = 1;
  EXPECT_TRUE(sent == unbound) << sent.size() << " items sent, " << unbound.size() << " unbound";

  // The platform holds each resource once with its contents, and the local records agree.
  const QHash<QString, Json> remote = platform.catalogResources(account);
  EXPECT_EQ(remote.size(), kKillResources);
  uidOfItem.clear();
  for (auto it = remote.begin(); it != remote.end(); ++it)
    uidOfItem.insert(fromStd((*it)["itemId"].get<std::string>()), it.key());
  ASSERT_EQ(uidOfItem.size(), kKillResources);
  for (int i = 0; i < kKillResources; ++i) {
    SCOPED_TRACE(local(i).toStdString());
    const QString uid = uidOfItem.value(item(i));
    const Json& record = remote.value(uid);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["sourceId"], "S1");
    EXPECT_EQ(record["name"], item(i).mid(7).toStdString());
    const QString key = i % 7 == 0 ? QStringLiteral("tmdb:movie:%1").arg(i) : QString();
    EXPECT_EQ(fromStd(record.value("metadataKey", std::string())), key);
    const OrderedJson binding =
        store().get(account, QStringLiteral("resource_binding"), local(i)).value_or(OrderedJson());
    EXPECT_EQ(catalogText(binding, "resource_uid"), uid);
    EXPECT_EQ(catalogText(binding, "item_id"), item(i));
    const OrderedJson resource =
        store().get(account, QStringLiteral("resource"), uid).value_or(OrderedJson());
    EXPECT_EQ(catalogText(resource, "item_id"), item(i));
    EXPECT_EQ(catalogText(binding, "metadata_key"), key);
    EXPECT_EQ(catalogText(resource, "metadata_key"), key);
    if (HasFailure()) break;
  }
  EXPECT_EQ(int(store().all(account, QStringLiteral("resource")).size()), kKillResources);
  const auto cursor = store().get(account, QStringLiteral("catalog_cursor"), QStringLiteral("src"));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->value("revision", qint64(-1)),
            library.queryInt("SELECT revision FROM library_revision WHERE domain='catalog'")
                .value_or(-2));
  EXPECT_EQ(test::sqlite3CliQuery(db.path(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace cdl
