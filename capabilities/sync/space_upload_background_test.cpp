/*
 * Runs the upload task against a fake platform and checks what it leaves behind. The fixture
 * creates a space and stores its session in the configuration database of a temporary support
 * directory; the task then opens the same directory with the same credential store, relay engine
 * and origin. Tests read the outcome from the stored setting, the sync store's rows and the
 * platform's request counts. The fixture does not open the library database, so descriptors on
 * that file show what the task itself holds.
 */
#include "capabilities/sync/space_upload_background.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <filesystem>

#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "data/sync/sync_store.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_platform.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The active test environment under a temporary support directory, with its configuration
// database holding a device session of a new space of the fake platform.
struct SpaceUpload : ::testing::Test {
  test::TestCa ca;
  test::FakePlatform platform{ca};
  QTemporaryDir root = test::makeTempDir();
  QTemporaryDir cache = test::makeTempDir();
  // Shared by the session set up here and by the task, so that the task finds the credentials of
  // the adopted space.
  std::shared_ptr<platform::MemorySecureStorage> secure =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<RelayEngine> relayEngine = std::make_shared<RelayEngine>();
  sql::Database db;
  QString account;

  void SetUp() override {
    // Environment and directories are process-wide state. They are reset before and after each
    // test so that no choice leaks into the next one.
    ServerEnvironment::resetForTesting();
    setPlatformDirectoriesForTesting(root.path(), cache.path());
    ServerEnvironment::initializeSync(root.path(), ServerTarget::test);
    ca.trustInThisProcess();
    platform.listen();
    QDir().mkpath(support());
    // This connection stays open while the task opens its own to the same file, which lets a test
    // read the task's record afterwards.
    db = ConfigurationDatabase::openAt(support());
    RelayOptions relay;
    relay.ns = QStringLiteral("relay_account");
    relay.origin = platform.origin();
    relay.secureStorage = secure;
    relay.engine = relayEngine;
    relay.ns = QStringLiteral("sync_space");
    RelaySubscription client(db, relay);
    const Json created = test::run(client.requestSpacePublic(
        QStringLiteral("/create"), {{"request_id", toStd(relayRandomId())}}));
    test::run(client.adoptSpaceSession(created));
    // The space's id is the account key under which the tests put and get sync store rows.
    account = fromStd(created["spaceId"].get<std::string>());
  }
  void TearDown() override {
    db.close();
    clearPlatformDirectoriesForTesting();
    ServerEnvironment::resetForTesting();
  }

  QString support() const { return ServerEnvironment::directoryFor(root.path()); }
  SpaceUploadTaskOptions options() const {
    SpaceUploadTaskOptions options;
    options.sync.origin = platform.origin();
    options.sync.secureStorage = secure;
    options.sync.relayEngine = relayEngine;
    return options;
  }
  // Turns sync on for the space. Without this row the engine reports itself as disabled and the
  // task ends early.
  void consent() { SyncStore(db).put(account, "meta", "consent", OrderedJson{{"enabled", true}}); }
  Json lastAttempt() {
    return ConfigurationDatabase::readSetting(db, "space_upload_background", "last_attempt");
  }
  // The default input names the environment chosen in SetUp, so the task gets past its environment
  // check.
  bool task(Json input = Json{{"environment", "test"}}) {
    return test::run(runSpaceUploadTask(std::move(input), options()));
  }
  // Open descriptors of this process on a file of the support directory.
  int openFiles(const QString& name) const {
    // The links under /proc hold resolved paths, so the name is resolved too before comparing. A
    // file that does not exist resolves to an empty string and counts as 0.
    const QString target = QFileInfo(QDir(support()).filePath(name)).canonicalFilePath();
    if (target.isEmpty()) return 0;
    int open = 0;
    std::error_code failed;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
      // A descriptor can vanish between listing and reading, as the iterator's own does. The error
      // code makes that a skipped entry instead of an exception.
      const auto linked = std::filesystem::read_symlink(fd.path(), failed);
      if (!failed && QString::fromStdString(linked.string()) == target) ++open;
    }
    return open;
  }
};

// Consent is given, so it is the environment check and not disabled sync that keeps the library
// file from appearing.
TEST_F(SpaceUpload, AnotherEnvironmentsInputOpensNothing) {
  consent();
  EXPECT_TRUE(task(Json{{"environment", "production"}}));
  EXPECT_TRUE(task(Json::object()));
  EXPECT_FALSE(QFile::exists(QDir(support()).filePath("library.sqlite3")));
  EXPECT_TRUE(lastAttempt().is_null());
}

// No consent here. The seeded record must come back unchanged and no request may reach the
// platform.
TEST_F(SpaceUpload, WithSyncOffTheLastAttemptStaysAsItWas) {
  ConfigurationDatabase::writeSetting(db, "space_upload_background", "last_attempt",
                                      Json{{"succeeded", true}, {"pending_after", 0}});
  EXPECT_TRUE(task());
  // Polled rather than checked once, because descriptors may close a little after the task has
  // returned.
  EXPECT_TRUE(test::waitUntil([&] { return openFiles("library.sqlite3") == 0; }));
  EXPECT_EQ(lastAttempt(), (Json{{"succeeded", true}, {"pending_after", 0}}));
  EXPECT_EQ(platform.count("GET", "/v1/spaces/current"), 0);
}

TEST_F(SpaceUpload, AnUnmappedSampleLeftAfterACleanCycleAsksForARetry) {
  consent();
  // This row counts as pending and the cycle does not clear it, so the count is 1 before and
  // after. The recorded error is set as well, so both parts of the success condition fail.
  SyncStore(db).put(account, "unmapped_sample", "s1:1",
                    OrderedJson{{"local_id", "L1"}, {"session_id", "s1"}, {"seq", 1}});
  EXPECT_FALSE(task());
  const Json attempt = lastAttempt();
  EXPECT_EQ(attempt["environment"], "test");
  EXPECT_EQ(attempt["succeeded"], false);
  EXPECT_EQ(attempt["error"], "content_confirmation_required");
  EXPECT_EQ(attempt["pending_before"], 1);
  EXPECT_EQ(attempt["pending_after"], 1);
  EXPECT_TRUE(
      QDateTime::fromString(fromStd(attempt["started_at"].get<std::string>()), Qt::ISODateWithMs)
          .isValid());
  EXPECT_GE(platform.count("GET", "/v1/data/changes"), 1);
}

TEST_F(SpaceUpload, TheCycleSharesThisDevicesNetworkSourcesWithTheSpace) {
  consent();
  {
    // The source is saved by a manager that is disposed before the task starts, so the task has to
    // load it from storage.
    SourceManagerOptions sources;
    sources.secureStorage = secure;
    sources.capture = [](QString, OrderedJson) {};
    SourceManager manager(sources);
    SourceConfig nas;
    nas.id = QStringLiteral("nas");
    nas.kind = SourceKind::smb;
    nas.name = QStringLiteral("NAS");
    nas.address = QStringLiteral("smb://nas/share");
    nas.username = QStringLiteral("u");
    test::run(manager.save(nas, QString()));
    test::run(manager.dispose());
  }
  // The result is ignored on purpose: this test is about the registration and not about the
  // cycle's outcome.
  task();
  // Registered once and bound, as a window's cycle does it.
  EXPECT_EQ(platform.registeredSources(account).size(), 1);
  const auto binding = SyncStore(db).get(account, "source_binding", "nas");
  // A binding alone would not prove much; its id must also be one that the platform has registered
  // for this space.
  ASSERT_TRUE(binding.has_value());
  EXPECT_TRUE(platform.registeredSources(account).contains(
      fromStd(binding->value("source_uid", std::string()))));
}

TEST_F(SpaceUpload, AStopDuringTheCycleFailsTheTaskAndClosesTheLibraryAndItsWorker) {
  consent();
  bool libraryWasOpen = false;
  platform.route("GET", "/v1/data/changes", [&](const test::PlatformRequest&) {
    // Sampled in the middle of the cycle. Without it, the later wait for 0 descriptors would also
    // pass if the library had never been opened.
    libraryWasOpen = openFiles("library.sqlite3") > 0;
    // Posted to the event loop so that the stop comes after this handler has returned. The answer
    // is empty and valid, so the failure comes from the stop.
    QTimer::singleShot(0, [] { stopSpaceUpload(); });
    test::PlatformAnswer answer;
    answer.body = {{"items", Json::array()}, {"cursor", 0}, {"until", 0}, {"hasMore", false}};
    return answer;
  });
  EXPECT_FALSE(task());
  // A stopped cycle is still recorded, and not merely dropped.
  EXPECT_EQ(lastAttempt()["succeeded"], false);
  EXPECT_TRUE(libraryWasOpen);
  EXPECT_TRUE(test::waitUntil([&] { return openFiles("library.sqlite3") == 0; }));
  // The task's writer worker was released: the next one for these files is a new one.
  const QDir files(support());
  auto fresh = LibraryWriteWorker::shared(files.filePath("library.sqlite3"),
                                          files.filePath("configuration.sqlite3"));
  // A worker left over from the task would be handed out again here and show a higher count.
  EXPECT_EQ(fresh->references(), 1);
  fresh->close();
  // Nothing current is left to stop.
  stopSpaceUpload();
}

}  // namespace
}  // namespace cdl
