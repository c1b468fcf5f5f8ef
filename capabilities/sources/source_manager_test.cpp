#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_texts.h"
#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_database.h"
#include "data/sources/source_state_store.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace cdl {
namespace {

// A gate that slow fake calls wait on until the test opens it.
struct Gate {
  std::shared_ptr<QPromise<void>> promise = std::make_shared<QPromise<void>>();
  Gate() { promise->start(); }
  void open() {
    if (!opened) promise->finish();
    opened = true;
  }
  bool opened = false;
};

struct FakeLog {
  int created = 0;
  int disposed = 0;
  int running = 0;
  int maxRunning = 0;
  int releases = 0;
  QStringList addresses;  // of the configurations objects were made from
  std::shared_ptr<Gate> gate;
  bool throwPlain = false;
};

class SlowSource : public SourceCapability {
 public:
  SlowSource(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext context) override {
    auto log = log_;
    ++log->running;
    log->maxRunning = std::max(log->maxRunning, log->running);
    if (log->gate) co_await log->gate->promise->future();
    --log->running;
    if (log->throwPlain) throw std::runtime_error("socket closed");
    co_return BrowseResult{{SourceEntry{std::nullopt, {context.instanceId, "a"}, "a", false, false, 1}}, std::nullopt};
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request, CallContext) override {
    auto log = log_;
    if (log->gate) co_await log->gate->promise->future();
    PlayableStream::ReleaseCallback release = [log]() -> QCoro::Task<void> {
      ++log->releases;
      co_return;
    };
    co_return PlayableStream::create(QUrl("file:///" + request.ref.id), {}, release);
  }
  QCoro::Task<void> dispose() override {
    ++log_->disposed;
    co_return;
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

std::pair<QString, QString> errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PluginException& e) {
    return {e.code(), e.message()};
  }
  return {};
}

// The outcome of a call left running while the test does other things.
struct Outcome {
  bool done = false;
  QString code;
  std::optional<BrowseResult> result;
};
QCoro::Task<void> track(QCoro::Task<BrowseResult> task, std::shared_ptr<Outcome> outcome) {
  try {
    outcome->result = co_await std::move(task);
  } catch (const PluginException& e) {
    outcome->code = e.code();
  }
  outcome->done = true;
}

class SourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { QDir().mkpath(folder()); }
  QString folder() const { return dir_.path() + "/media"; }
  QString file() const { return dir_.path() + "/configuration.sqlite3"; }

  std::unique_ptr<SourceManager> manager(bool fake = true) {
    SourceManagerOptions options;
    const QString path = dir_.path();
    options.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    options.secureStorage = storage_;
    if (fake) {
      auto log = log_;
      options.factory = [log](const SourceConfig& config, const QString&, std::shared_ptr<CloudTokenSession>,
                              bool) -> SourceObject {
        ++log->created;
        log->addresses.append(config.address);
        return std::make_shared<SlowSource>(log);
      };
    }
    return std::make_unique<SourceManager>(options);
  }

  SourceConfig local(const QString& id, qint64 concurrency = 2, qint64 timeout = 30) {
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::local;
    config.name = id;
    config.address = folder();
    config.maxConcurrentRequests = concurrency;
    config.requestTimeoutSeconds = timeout;
    return config;
  }

  BrowseRequest page() { return BrowseRequest{std::nullopt, std::nullopt, 0, 50}; }

  std::shared_ptr<Outcome> start(SourceManager& m, const QString& id) {
    auto outcome = std::make_shared<Outcome>();
    track(m.browse(id, page()), outcome);
    return outcome;
  }

  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> storage_ = std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
};

TEST_F(SourceManagerTest, QueueRunsAtMostTheLimitAndRefusesThe65thWaiter) {
  auto m = manager();
  test::run(m->save(local("a", 2), QString()));
  log_->gate = std::make_shared<Gate>();
  QList<std::shared_ptr<Outcome>> calls;
  for (int i = 0; i < 2 + 64; ++i) calls.append(start(*m, "a"));
  ASSERT_TRUE(test::waitUntil([&] { return log_->running == 2 && m->liveRuntime("a") &&
                                           m->liveRuntime("a")->waiters.size() == 64; }));
  EXPECT_EQ(log_->created, 1);  // concurrent first calls share one creation

  auto refused = start(*m, "a");
  ASSERT_TRUE(test::waitUntil([&] { return refused->done; }));
  EXPECT_EQ(refused->code, "quotaExceeded");
  EXPECT_EQ(m->state().get("a")->status, "initialized");  // a refused call is not a failure

  log_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done; });
  }));
  for (const auto& c : calls) EXPECT_TRUE(c->result.has_value()) << c->code.toStdString();
  EXPECT_EQ(log_->maxRunning, 2);
  EXPECT_EQ(m->state().get("a")->status, "ready");
}

TEST_F(SourceManagerTest, TimeOutsAndTransportErrorsMapToTheirCodes) {
  auto m = manager();
  test::run(m->save(local("a", 1, 1), QString()));
  log_->gate = std::make_shared<Gate>();
  auto running = start(*m, "a");
  auto queued = start(*m, "a");
  ASSERT_TRUE(test::waitUntil([&] { return running->done && queued->done; }, 4000));
  EXPECT_EQ(running->code, "timeout");
  EXPECT_EQ(queued->code, "timeout");
  EXPECT_EQ(m->state().get("a")->status, "failed");
  EXPECT_EQ(m->state().get("a")->errorCode, "timeout");
  try {
    test::run(m->browse("a", page()));
    FAIL();
  } catch (const PluginException& e) {
    EXPECT_EQ(e.code(), "timeout");
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(e.message(), "Connection timed out. Please try again.");
  }
  // When the slow call ends, the queued ones find their time-out fired and free the slot at once.
  log_->gate->open();
  log_->gate.reset();
  ASSERT_TRUE(test::waitUntil([&] { return m->liveRuntime("a")->running == 0; }));
  EXPECT_EQ(log_->maxRunning, 1);

  log_->throwPlain = true;
  EXPECT_EQ(errorOf([&] { test::run(m->browse("a", page())); }),
            (std::pair<QString, QString>{"networkUnavailable",
                                         "Cannot reach the media source. Check the address, permissions and credentials."}));
  log_->throwPlain = false;
  for (int limit : {0, 201}) {
    EXPECT_EQ(errorOf([&] { test::run(m->browse("a", BrowseRequest{std::nullopt, std::nullopt, 0, limit})); }).second,
              "Invalid paging parameters.");
  }
  EXPECT_EQ(m->state().get("a")->errorCode, "networkUnavailable");  // invalid input is not recorded
  EXPECT_EQ(test::run(m->browse("a", BrowseRequest{std::nullopt, std::nullopt, 0, 200})).entries.size(), 1);
  EXPECT_EQ(errorOf([&] { test::run(m->browse("missing", page())); }).first, "notFound");
}

TEST_F(SourceManagerTest, AResolveAfterItsTimeOutReleasesTheLateStream) {
  auto m = manager();
  test::run(m->save(local("a", 1, 1), QString()));
  log_->gate = std::make_shared<Gate>();
  EXPECT_EQ(errorOf([&] { test::run(m->resolve({"a", "x.mkv"})); }).first, "timeout");
  log_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return log_->releases == 1; }));
  EXPECT_EQ(m->liveRuntime("a")->openStreams, 0);
}

TEST_F(SourceManagerTest, EditsInOneManagerReachTheNextCallOfAnother) {
  auto first = manager();
  auto second = manager();
  test::run(first->save(local("a"), QString()));
  test::run(second->browse("a", page()));
  EXPECT_EQ(log_->created, 1);

  QDir().mkpath(folder() + "2");
  SourceConfig edited = first->configs().first().copyWith({.address = folder() + "2"});
  test::run(first->save(edited, QString()));
  test::run(second->browse("a", page()));
  EXPECT_EQ(log_->created, 2);
  EXPECT_EQ(log_->addresses.last(), folder() + "2");
  EXPECT_EQ(log_->disposed, 1);  // the second manager's old object

  QList<SourceChange> events;
  QObject::connect(first.get(), &SourceManager::changed, [&](const SourceChange& c) { events.append(c); });
  test::run(first->setEnabled("a", false));
  for (auto* m : {first.get(), second.get()})
    EXPECT_EQ(errorOf([&] { test::run(m->browse("a", page())); }),
              (std::pair<QString, QString>{"disabled", "The media source is disabled; its configuration is kept."}));
  EXPECT_EQ(first->state().get("a")->status, "disabled");
  test::run(first->remove("a"));
  ASSERT_EQ(events.size(), 2);
  EXPECT_EQ(events[0].type, SourceChange::Type::enabledChanged);
  EXPECT_EQ(events[1].type, SourceChange::Type::removed);
  EXPECT_EQ(events[1].instanceId, "a");
  EXPECT_EQ(errorOf([&] { test::run(second->browse("a", page())); }).first, "notFound");
  test::run(first->dispose());
  test::run(second->dispose());
}

TEST_F(SourceManagerTest, StreamsKeepARetiredSourceUntilReleasedOnce) {
  auto m = manager();
  test::run(m->save(local("a"), QString()));
  auto stream = test::run(m->resolve({"a", "x.mkv"}));
  EXPECT_EQ(m->liveRuntime("a")->openStreams, 1);
  test::run(m->save(m->configs().first().copyWith({.name = QStringLiteral("renamed")}), QString()));
  EXPECT_EQ(m->liveRuntime("a"), nullptr);
  EXPECT_EQ(log_->disposed, 0);  // still playing
  test::run(stream->release());
  test::run(stream->release());
  EXPECT_EQ(log_->releases, 1);
  EXPECT_EQ(log_->disposed, 1);
  EXPECT_EQ(m->retiredRuntimeCount(), 0);
  EXPECT_FALSE(stream->canRetry());
}

TEST_F(SourceManagerTest, MovesPlainSecretsAndLoadsPastDamagedRows) {
  {
    auto m = manager();
    SourceConfig smb;
    smb.id = "nas";
    smb.kind = SourceKind::smb;
    smb.name = "NAS";
    smb.address = "smb://127.0.0.1/media";
    smb.username = "bob";
    test::run(m->save(smb, "pw"));
    test::run(m->save(local("a"), QString()));
    test::run(m->dispose());
  }
  test::sqlite3Cli(file(),
                   "UPDATE plugin_instance_configs SET secret='plain-old' WHERE instance_id='nas';"
                   "INSERT INTO plugin_instance_configs VALUES ('broken', 'source.smb', '{\"id\": ', 2, 1, 1, NULL, "
                   "'local');");
  auto m = manager();
  test::run(m->load());
  ASSERT_EQ(m->issues().size(), 1);
  EXPECT_EQ(m->issues().first().instanceId, "broken");
  EXPECT_EQ(m->configs().size(), 2);
  EXPECT_EQ(test::run(m->browse("a", page())).entries.size(), 1);
  const QString stored = test::sqlite3CliQuery(file(), "SELECT secret FROM plugin_instance_configs WHERE instance_id='nas';");
  EXPECT_NE(stored.trimmed(), "plain-old");
  EXPECT_EQ(test::run(m->storedSecret("nas")), QStringLiteral("plain-old"));
  QStringList values = storage_->entries().values();
  EXPECT_TRUE(values.contains("plain-old"));
}

TEST_F(SourceManagerTest, SaveRefusesAKindChangeAndKindsNotBuiltYet) {
  auto m = manager(false);
  test::run(m->save(local("a"), QString()));
  SourceConfig other = m->configs().first().copyWith({.address = "smb://127.0.0.1/media"});
  other.kind = SourceKind::smb;
  EXPECT_EQ(errorOf([&] { test::run(m->save(other, "pw")); }).second, "The source type cannot be changed while editing.");
  SourceConfig dlna;
  dlna.id = "dav";
  dlna.kind = SourceKind::dlna;
  dlna.name = "dav";
  dlna.address = "http://127.0.0.1/desc.xml";
  test::run(m->save(dlna, QString()));
  EXPECT_EQ(errorOf([&] { test::run(m->browse("dav", page())); }).first, "unsupported");
  EXPECT_EQ(m->state().get("dav")->status, "failed");
  // Parent lookup on the path of a file source.
  EXPECT_EQ(test::run(m->parentOf({"a", "a/b/"}))->id, "a");
  EXPECT_EQ(test::run(m->parentOf({"a", "/a"}))->id, "/");
  EXPECT_FALSE(test::run(m->parentOf({"a", "a"})).has_value());
  test::run(m->dispose());
}

TEST_F(SourceManagerTest, StoredPasswordIsDroppedWhenTheAddressMovesToAnotherServerOrUser) {
  auto m = manager();
  SourceConfig dav;
  dav.id = "dav";
  dav.kind = SourceKind::webdav;
  dav.name = "dav";
  dav.address = "https://nas.example/dav";
  dav.username = "tester";
  test::run(m->save(dav, "pw1"));
  // Another folder on the same server keeps the password.
  test::run(m->save(m->configs().first().copyWith({.address = QStringLiteral("https://nas.example/other")}), QString()));
  EXPECT_EQ(test::run(m->storedSecret("dav")).value_or(QString()), QStringLiteral("pw1"));
  // Another host, port or user does not.
  test::run(m->save(m->configs().first().copyWith({.address = QStringLiteral("https://evil.example/dav")}), QString()));
  EXPECT_EQ(test::run(m->storedSecret("dav")).value_or(QString()), QString());
  test::run(m->save(m->configs().first().copyWith({.address = QStringLiteral("https://nas.example/dav")}), "pw2"));
  test::run(m->save(m->configs().first().copyWith({.username = QStringLiteral("someone")}), QString()));
  EXPECT_EQ(test::run(m->storedSecret("dav")).value_or(QString()), QString());
  test::run(m->dispose());
}

TEST_F(SourceManagerTest, RemoteSourcesWithoutRemoteAccessAreRefused) {
  auto m = manager();
  test::run(m->load());
  SourceConfig plain = local("a");
  EXPECT_FALSE(m->withRemoteRoute(plain).remoteAccess.has_value());
  SourceConfig remote = plain;
  remote.remote = SourceRemote{};
  remote.remote->proxy = "service_1";
  EXPECT_EQ(errorOf([&] { m->withRemoteRoute(remote); }).second,
            managerText(ManagerText::RemoteUnavailableInSpace));
  remote.remote->accountId = QStringLiteral("space");
  EXPECT_EQ(errorOf([&] { m->withRemoteRoute(remote); }).second, "Service type changed. Set up the connection again.");
}

TEST_F(SourceManagerTest, RecordsIntoTheLibrarySourceStateTable) {
  const QString library = dir_.path() + "/library.sqlite3";
  auto db = sql::Database::open(library);
  SourceStateStore::ensureTable(db);
  SourceStateStore store(&db);
  SourceManagerOptions options;
  const QString path = dir_.path();
  options.openConfiguration = [path]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
  };
  options.secureStorage = storage_;
  auto log = log_;
  options.factory = [log](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    return std::make_shared<SlowSource>(log);
  };
  options.state = std::make_shared<StoreSourceStateRecorder>(&store);
  SourceManager m(options);
  test::run(m.save(local("a"), QString()));
  test::run(m.browse("a", page()));
  EXPECT_EQ(test::sqlite3CliQuery(library, "SELECT status FROM source_state WHERE instance_id='a';").trimmed(), "ready");
  test::run(m.dispose());
}

QCoro::Task<void> session(SourceManager* m, SourceConfig config, std::shared_ptr<CloudTokenSession>* out,
                          QString* code) {
  try {
    *out = co_await m->cloudTokenSession(config);
  } catch (const PluginException& e) {
    *code = e.code();
  }
}

TEST_F(SourceManagerTest, CloudTokenSessionsAreSharedPerRevision) {
  auto m = manager();
  SourceConfig drive;
  drive.id = "drive";
  drive.kind = SourceKind::onedrive;
  drive.name = "Drive";
  drive.address = "onedrive://account";
  test::run(m->save(drive, R"({"accessToken":"a","refreshToken":"r","expiresAt":0})"));
  const SourceConfig saved = m->configs().first();
  std::shared_ptr<CloudTokenSession> one, two;
  QString code1, code2;
  session(m.get(), saved, &one, &code1);
  session(m.get(), saved, &two, &code2);
  ASSERT_TRUE(test::waitUntil([&] { return (one && two) || !code1.isEmpty() || !code2.isEmpty(); }));
  EXPECT_EQ(one, two) << code1.toStdString();
  test::run(m->save(saved.copyWith({.name = QStringLiteral("Renamed")}), QString()));
  EXPECT_TRUE(one->closed());  // saving retires the session with the old tokens
  EXPECT_EQ(errorOf([&] { test::run(m->cloudTokenSession(saved)); }).first, "cancelled");
  test::run(m->dispose());
}

TEST_F(SourceManagerTest, QueueHoldsAgainstARealSambaShare) {
  QString whyNot;
  test::SambaServer* server = test::sharedSambaServer(&whyNot);
  if (!server) GTEST_SKIP() << whyNot.toStdString();
  for (int i = 0; i < 5; ++i) {
    QFile f(server->sharePath() + QString("/film%1.mkv").arg(i));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  auto m = manager(false);
  SourceConfig smb;
  smb.id = "nas";
  smb.kind = SourceKind::smb;
  smb.name = "NAS";
  smb.address = "smb://127.0.0.1/media";
  smb.username = test::SambaServer::kUser;
  smb.maxConcurrentRequests = 1;
  test::run(m->save(smb, test::SambaServer::kPassword));
  QList<std::shared_ptr<Outcome>> calls;
  for (int i = 0; i < 3; ++i) calls.append(start(*m, "nas"));
  ASSERT_TRUE(test::waitUntil([&] { return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->done; }); },
                              30000));
  for (const auto& c : calls) {
    ASSERT_TRUE(c->result.has_value()) << c->code.toStdString();
    EXPECT_GE(c->result->entries.size(), 5);
  }
  EXPECT_EQ(m->state().get("nas")->status, "ready");

  // The SMB layer's own error for a refused login reaches callers as the manager's transport failure.
  test::run(m->save(m->configs().first(), "wrong"));
  const auto [code, message] = errorOf([&] { test::run(m->browse("nas", page())); });
  EXPECT_EQ(code, "networkUnavailable");
  EXPECT_EQ(message, "Cannot reach the media source. Check the address, permissions and credentials.");
  EXPECT_FALSE(message.contains("wrong"));
  EXPECT_EQ(m->state().get("nas")->status, "failed");
  EXPECT_EQ(m->state().get("nas")->errorCode, code);
  test::run(m->dispose());
}

}  // namespace
}  // namespace cdl
