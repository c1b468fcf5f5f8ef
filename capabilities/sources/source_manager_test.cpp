/*
 * Exercises SourceManager from saving an instance to browsing, resolving, retiring and disposing
 * it. Many tests use a fake source that counts creations, running calls, releases and disposals in
 * log_, and whose calls can be held at a gate so that queues and time-outs can be watched. Others
 * use real sources, damaged database files or a second manager on the same file. Calls that must
 * overlap are started without being awaited, and the test then waits for the state it needs before
 * going on.
 */
#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_texts.h"
#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/source_state_store.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace cdl {
namespace {

using namespace cdl::test;

TEST_F(SourceManagerTest, QueueRunsAtMostTheLimitAndRefusesThe65thWaiter) {
  auto m = manager();
  test::run(m->save(local("a", 2), QString()));
  log_->gate = std::make_shared<Gate>();
  QList<std::shared_ptr<Outcome>> calls;
  // With a limit of 2, these 66 calls fill both slots and all 64 waiting places, and the closed
  // gate keeps them there.
  for (int i = 0; i < 2 + 64; ++i) calls.append(start(*m, "a"));
  // The queue has to be full before the next call is made, or that call might still find a place.
  ASSERT_TRUE(test::waitUntil([&] {
    return log_->running == 2 && m->liveRuntime("a") && m->liveRuntime("a")->waiters.size() == 64;
  }));
  EXPECT_EQ(log_->created, 1);  // concurrent first calls share one creation

  auto refused = start(*m, "a");
  ASSERT_TRUE(test::waitUntil([&] { return refused->done; }));
  EXPECT_EQ(refused->code, "quotaExceeded");
  EXPECT_EQ(stateOf(*m, "a")->status, "initialized");  // a refused call is not a failure

  // The refusal must not have disturbed the others: all 66 finish with a result. The maximum of 2
  // also covers the emptying of the queue, so a freed slot is not handed out twice.
  log_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done; });
  }));
  for (const auto& c : calls) EXPECT_TRUE(c->result.has_value()) << c->code.toStdString();
  EXPECT_EQ(log_->maxRunning, 2);
  EXPECT_EQ(stateOf(*m, "a")->status, "ready");
}

// A source that lists one folder per call lists nothing ahead: the walk browses each itself.
TEST_F(SourceManagerTest, ASourceWithoutListingsAheadGivesNoPagesAhead) {
  auto m = manager();
  test::run(m->save(local("a"), QString()));
  // There is one answer per request. An empty optional means the folder was not listed ahead,
  // which a caller must not take for an empty folder; browsing it directly finds one entry.
  const QList<std::optional<BrowseResult>> pages = test::run(m->browseAhead("a", {page(), page()}));
  ASSERT_EQ(pages.size(), 2);
  EXPECT_FALSE(pages[0].has_value());
  EXPECT_FALSE(pages[1].has_value());
  EXPECT_EQ(test::run(m->browse("a", page())).entries.size(), 1);
}

TEST_F(SourceManagerTest, TimeOutsAndTransportErrorsMapToTheirCodes) {
  auto m = manager();
  // One request at a time and a short time-out, so the first call holds the only slot while the
  // second waits.
  test::run(m->save(local("a", 1, 1), QString()));
  log_->gate = std::make_shared<Gate>();
  auto running = start(*m, "a");
  auto queued = start(*m, "a");
  ASSERT_TRUE(test::waitUntil([&] { return running->done && queued->done; }));
  EXPECT_EQ(running->code, "timeout");
  // Waiting counts towards the time-out: the queued call fails without having reached the source.
  EXPECT_EQ(queued->code, "timeout");
  EXPECT_EQ(stateOf(*m, "a")->status, "failed");
  EXPECT_EQ(stateOf(*m, "a")->errorCode, "timeout");
  // The first call timed out for its caller but still occupies the slot behind the gate, so this
  // one times out in the queue as well.
  const PluginException timedOut = pluginError(m->browse("a", page()));
  EXPECT_EQ(timedOut.code(), "timeout");
  EXPECT_TRUE(timedOut.retryable());
  EXPECT_EQ(timedOut.message(), "Connection timed out. Please try again.");
  // When the slow call ends, the queued ones find their time-out fired and free the slot at once.
  log_->gate->open();
  log_->gate.reset();
  ASSERT_TRUE(test::waitUntil([&] { return m->liveRuntime("a")->running == 0; }));
  EXPECT_EQ(log_->maxRunning, 1);

  // The source now throws an error that has no code of its own. The caller gets a code and a text
  // for the user in its place.
  log_->throwPlain = true;
  EXPECT_EQ(pluginFailure([&] { test::run(m->browse("a", page())); }),
            (std::pair<QString, QString>{
                "networkUnavailable",
                "Cannot reach the media source. Check the address, permissions and credentials."}));
  log_->throwPlain = false;
  // These lie just outside the accepted range, and 200, tried below, is its upper end.
  for (int limit : {0, 201}) {
    EXPECT_EQ(pluginFailure([&] {
                test::run(m->browse("a", BrowseRequest{std::nullopt, std::nullopt, 0, limit}));
              }).second,
              "Invalid paging parameters.");
  }
  EXPECT_EQ(stateOf(*m, "a")->errorCode, "networkUnavailable");  // invalid input is not recorded
  EXPECT_EQ(
      test::run(m->browse("a", BrowseRequest{std::nullopt, std::nullopt, 0, 200})).entries.size(),
      1);
  EXPECT_EQ(pluginFailure([&] { test::run(m->browse("missing", page())); }).first, "notFound");
}

// After the time-out no caller is left to release the stream the source still delivers. The
// manager has to do it, or the open stream would keep a retired source from being disposed.
TEST_F(SourceManagerTest, AResolveAfterItsTimeOutReleasesTheLateStream) {
  auto m = manager();
  test::run(m->save(local("a", 1, 1), QString()));
  log_->gate = std::make_shared<Gate>();
  EXPECT_EQ(pluginFailure([&] { test::run(m->resolve({"a", "x.mkv"})); }).first, "timeout");
  log_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return log_->releases == 1; }));
  EXPECT_EQ(m->liveRuntime("a")->openStreams, 0);
}

// Both managers work on one database file, and nothing tells the second about the first one's
// edits. It has to notice them when its next call starts.
TEST_F(SourceManagerTest, EditsInOneManagerReachTheNextCallOfAnother) {
  auto first = manager();
  auto second = manager();
  test::run(first->save(local("a"), QString()));
  test::run(second->browse("a", page()));
  // Saving makes no source object; the browse made this one.
  EXPECT_EQ(log_->created, 1);

  QDir().mkpath(folder() + "2");
  // The copy starts from the stored configuration and so carries its current revision.
  SourceConfig edited = first->configs().first().copyWith({.address = folder() + "2"});
  test::run(first->save(edited, QString()));
  test::run(second->browse("a", page()));
  EXPECT_EQ(log_->created, 2);
  EXPECT_EQ(log_->addresses.last(), folder() + "2");
  EXPECT_EQ(log_->disposed, 1);  // the second manager's old object

  // Connected after the saves, so just the switch and the removal are recorded.
  QList<SourceChange> events;
  QObject::connect(first.get(), &SourceManager::changed,
                   [&](const SourceChange& c) { events.append(c); });
  test::run(first->setEnabled("a", false));
  // The second manager refuses too, though the switch was made in the first.
  for (auto* m : {first.get(), second.get()})
    EXPECT_EQ(pluginFailure([&] { test::run(m->browse("a", page())); }),
              (std::pair<QString, QString>{
                  "disabled", "The media source is disabled; its configuration is kept."}));
  EXPECT_EQ(stateOf(*first, "a")->status, "disabled");
  // The revision is read again here, after the switch, so the removal names the current state.
  test::run(first->remove("a", first->configs().first().revision));
  ASSERT_EQ(events.size(), 2);
  EXPECT_EQ(events[0].type, SourceChange::Type::enabledChanged);
  EXPECT_EQ(events[1].type, SourceChange::Type::removed);
  EXPECT_EQ(events[1].instanceId, "a");
  EXPECT_EQ(pluginFailure([&] { test::run(second->browse("a", page())); }).first, "notFound");
  test::run(first->dispose());
  test::run(second->dispose());
}

// Saving retires the live source, but an open stream still needs it. Disposal is therefore put off
// until the last stream is released.
TEST_F(SourceManagerTest, StreamsKeepARetiredSourceUntilReleasedOnce) {
  auto m = manager();
  test::run(m->save(local("a"), QString()));
  auto stream = test::run(m->resolve({"a", "x.mkv"}));
  EXPECT_EQ(m->liveRuntime("a")->openStreams, 1);
  test::run(m->save(m->configs().first().copyWith({.name = QStringLiteral("renamed")}), QString()));
  // A retired source is no longer live, so a new call would make a fresh one, while the old one
  // waits in the retired list.
  EXPECT_EQ(m->liveRuntime("a"), nullptr);
  EXPECT_EQ(log_->disposed, 0);  // still playing
  test::run(stream->release());
  // The second release must do nothing. Counted twice, it would upset the stream count that
  // decides on disposal.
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
    // Disposed first, so that the rows can be changed from outside and a new manager meets them on
    // its first load.
    test::run(m->dispose());
  }
  // Puts a readable password into the secret column and adds a row whose JSON stops after the
  // first key.
  test::sqlite3Cli(file(),
                   "UPDATE plugin_instance_configs SET secret='plain-old' WHERE instance_id='nas';"
                   "INSERT INTO plugin_instance_configs VALUES ('broken', 'source.smb', '{\"id\": "
                   "', 2, 1, 1, NULL, "
                   "'local');");
  auto m = manager();
  test::run(m->load());
  // The damaged row becomes an issue with its id, and the two sound instances load as usual.
  ASSERT_EQ(m->issues().size(), 1);
  EXPECT_EQ(m->issues().first().instanceId, "broken");
  EXPECT_EQ(m->configs().size(), 2);
  EXPECT_EQ(test::run(m->browse("a", page())).entries.size(), 1);
  const QString stored = test::sqlite3CliQuery(
      file(), "SELECT secret FROM plugin_instance_configs WHERE instance_id='nas';");
  // Loading replaced the text in the column and moved the password to the secure store.
  // storedSecret() still gives the same password, so the user need not enter it again.
  EXPECT_NE(stored.trimmed(), "plain-old");
  EXPECT_EQ(test::run(m->storedSecret("nas")), QStringLiteral("plain-old"));
  QStringList values = storage_->entries().values();
  EXPECT_TRUE(values.contains("plain-old"));
}

// Overwrites the first page of the sources table in the configuration database of `folder` with
// noise, after its log was written back: the file still opens, and reading the sources fails
// (SQLITE_CORRUPT). Gives the file as it was.
QByteArray tearConfigurationSources(const QString& folder) {
  qint64 root = 0;
  qint64 pageSize = 0;
  {
    sql::Database db = ConfigurationDatabase::openAt(folder);
    // Moves the write-ahead log into the main file. Otherwise SQLite could read the intact page
    // from the log and never meet the noise.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    root = db.queryInt("SELECT rootpage FROM sqlite_master WHERE name = 'plugin_instance_configs'")
               .value_or(0);
    pageSize = db.queryInt("PRAGMA page_size").value_or(0);
    // Closed before the file is written directly, so that no connection holds old pages or writes
    // over the noise.
    db.close();
  }
  QFile file(folder + "/configuration.sqlite3");
  // Page 1 holds the SQLite header and the schema, so noise there would stop the file from opening
  // at all. A root of 0 means the table was not found. The empty result tells the caller that
  // nothing was damaged.
  if (root < 2 || pageSize <= 0 || !file.open(QIODevice::ReadWrite)) return {};
  const QByteArray intact = file.readAll();
  // SQLite counts pages from 1: root page 5 with pages of 4096 bytes starts at byte 16384.
  file.seek((root - 1) * pageSize);
  file.write(QByteArray(pageSize, 'x'));
  return intact;
}

// A database that cannot be opened fails the load with the one error type, its code and a text in
// the user's language, never SQLite's own message; the next load tries again.
TEST_F(SourceManagerTest, ADatabaseThatCannotBeOpenedFailsTheLoadWithItsOwnError) {
  const QByteArray noise(8192, 'x');
  // Written as a plain file of noise, it serves twice: as a path where a folder is expected, and
  // as a library that is no database.
  const QString garbage = dir_.path() + "/garbage";
  const QString damaged = dir_.path() + "/damaged";
  QDir().mkpath(damaged);
  for (const QString& file : {garbage, damaged + "/configuration.sqlite3"}) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(noise);
  }
  const QString torn = dir_.path() + "/torn";
  const QByteArray intact = tearConfigurationSources(torn);
  ASSERT_FALSE(intact.isEmpty());
  const QString path = dir_.path();
  const char* const settings = "無法開啟媒體來源設定。請檢查磁碟及其權限後重試。";
  const struct {
    const char* what;
    QString configuration;  // where the broken manager finds its configuration
    bool library;           // the library database is no database
    const char* hant;
    bool repairInPlace;  // the retry opens the same folder once its file is whole again
  } cases[] = {
      {"a file where the configuration folder belongs", garbage, false, settings, false},
      {"a configuration file that is no database", damaged, false, settings, false},
      {"a configuration file that opens and fails at its first read", torn, false, settings, true},
      {"a library file that is no database", path, true,
       "無法開啟媒體庫。請檢查磁碟及其權限後重試。", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The openers are copied into the manager, so they share this flag by pointer. Flipping it
    // between two loads changes what the same manager opens.
    auto broken = std::make_shared<bool>(true);
    const QString configuration = c.configuration;
    // In most cases the retry goes to the intact folder of the test. The torn file is mended where
    // it lies, so there the folder stays the same.
    const QString repaired = c.repairInPlace ? configuration : path;
    const bool library = c.library;
    SourceManagerOptions options;
    options.openConfiguration = [broken, configuration, repaired]() {
      return std::make_unique<SourceConfigurationService>(
          ConfigurationDatabase::openAt(*broken ? configuration : repaired));
    };
    // In the library case the configuration opens normally, so the failure can come from the
    // library alone.
    options.openLibrary = [broken, library, path, garbage]() {
      return *broken && library ? LibraryDatabase::openPath(garbage)
                                : LibraryDatabase::openIn(path);
    };
    options.secureStorage = storage_;
    options.capture = [](QString, OrderedJson) {};
    SourceManager m(options);
    {
      // The text is made while the load fails, so the language has to be set around that call. The
      // scope ends before the retry.
      ScopedTextLanguage hant(TextLanguage::TraditionalChinese);
      EXPECT_EQ(pluginFailure([&] { test::run(m.load()); }),
                (std::pair<QString, QString>{"writeFailed", QString::fromUtf8(c.hant)}));
    }
    *broken = false;
    if (c.repairInPlace) {
      // Opening for writing only empties the file first, and the saved bytes then restore it in
      // full. They contain the log's content, which was written back before they were read.
      QFile file(configuration + "/configuration.sqlite3");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(intact);
    }
    // The same manager loads again, so the earlier failure was not kept. The list is empty because
    // no source was ever saved.
    test::run(m.load());
    EXPECT_TRUE(m.configs().isEmpty());
    test::run(m.dispose());
  }
}

// Another window wrote the configuration and the file can no longer be read: the reload that
// follows fails with the one error type too.
TEST_F(SourceManagerTest, AConfigurationThatTurnsUnreadableFailsTheReloadWithItsOwnError) {
  auto m = manager(false);
  test::run(m->save(local("a"), QString()));
  {
    // Writes a setting that has nothing to do with sources. It makes the configuration differ from
    // what the manager last read, so the next load reads the file again instead of keeping its
    // copy.
    sql::Database other = ConfigurationDatabase::openAt(dir_.path());
    ConfigurationDatabase::writeSetting(other, "window", "size", Json(2));
    other.close();
  }
  // Damaged after the other window's write, so the manager learns of a change and then fails to
  // read it.
  ASSERT_FALSE(tearConfigurationSources(dir_.path()).isEmpty());
  EXPECT_EQ(pluginFailure([&] { test::run(m->load()); }),
            (std::pair<QString, QString>{"writeFailed",
                                         "The source settings cannot be opened. Check the disk and "
                                         "its permissions, then try again."}));
  test::run(m->dispose());
}

TEST_F(SourceManagerTest, SaveRefusesAKindChangeAndAnUnreachableSourceFails) {
  auto m = manager(false);
  test::run(m->save(local("a"), QString()));
  // Keeps the id and revision of the saved folder source and changes address and kind, which makes
  // it an edit and not a new source.
  SourceConfig other = m->configs().first().copyWith({.address = "smb://127.0.0.1/media"});
  other.kind = SourceKind::smb;
  EXPECT_EQ(pluginFailure([&] { test::run(m->save(other, "pw")); }).second,
            "The source type cannot be changed while editing.");
  SourceConfig dlna;
  dlna.id = "dav";
  dlna.kind = SourceKind::dlna;
  dlna.name = "dav";
  dlna.address = "http://127.0.0.1:9/desc.xml";  // nothing listens on the discard port
  // Saving does not need the server to answer. The failure shows at the first browse and is
  // recorded in the state.
  test::run(m->save(dlna, QString()));
  EXPECT_EQ(pluginFailure([&] { test::run(m->browse("dav", page())); }).first,
            "networkUnavailable");
  EXPECT_EQ(stateOf(*m, "dav")->status, "failed");
  // Parent lookup on the path of a file source.
  EXPECT_EQ(test::run(m->parentOf({"a", "a/b/"}))->id, "a");
  EXPECT_EQ(test::run(m->parentOf({"a", "/a"}))->id, "/");
  EXPECT_FALSE(test::run(m->parentOf({"a", "a"})).has_value());
  test::run(m->dispose());
}

// An empty password on saving means "keep the stored one". That holds while the server and the
// user stay the same; otherwise a changed address would send the old password to a different host.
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
  test::run(m->save(
      m->configs().first().copyWith({.address = QStringLiteral("https://nas.example/other")}),
      QString()));
  EXPECT_EQ(test::run(m->storedSecret("dav")).value_or(QString()), QStringLiteral("pw1"));
  // Another host, port or user does not.
  test::run(m->save(
      m->configs().first().copyWith({.address = QStringLiteral("https://evil.example/dav")}),
      QString()));
  // The lambda-free check treats no secret and an empty one alike.
  EXPECT_EQ(test::run(m->storedSecret("dav")).value_or(QString()), QString());
  // Goes back to the first host with a new password, so the change of user below starts with a
  // password in place.
  test::run(
      m->save(m->configs().first().copyWith({.address = QStringLiteral("https://nas.example/dav")}),
              "pw2"));
  // Host and path stay the same here, so the user name alone causes the drop.
  test::run(
      m->save(m->configs().first().copyWith({.username = QStringLiteral("someone")}), QString()));
  EXPECT_EQ(test::run(m->storedSecret("dav")).value_or(QString()), QString());
  test::run(m->dispose());
}

// The manager has no remote access service at all. A local instance passes through unchanged,
// while a remote one is refused with a text that depends on whether it names an account.
TEST_F(SourceManagerTest, RemoteSourcesWithoutRemoteAccessAreRefused) {
  auto m = manager();
  test::run(m->load());
  SourceConfig plain = local("a");
  EXPECT_FALSE(m->withRemoteRoute(plain).remoteAccess.has_value());
  SourceConfig remote = plain;
  remote.remote = SourceRemote{};
  remote.remote->proxy = "service_1";
  EXPECT_EQ(pluginFailure([&] { m->withRemoteRoute(remote); }).second,
            managerText(ManagerText::RemoteUnavailableInSpace));
  // With an account set the check gets as far as the offers. There are none, so the text is the
  // one for a changed service.
  remote.remote->accountId = QStringLiteral("space");
  EXPECT_EQ(pluginFailure([&] { m->withRemoteRoute(remote); }).second,
            "Service type changed. Set up the connection again.");
}

TEST_F(SourceManagerTest, RecordsIntoTheLibrarySourceStateTable) {
  const QString library = dir_.path() + "/library.sqlite3";
  // Declared before the manager and so destroyed after it. The store keeps a plain pointer to this
  // database.
  auto db = sql::Database::open(library);
  SourceStateStore::ensureTable(db);
  auto store = std::make_shared<SourceStateStore>(&db);
  SourceManagerOptions options;
  const QString path = dir_.path();
  options.openConfiguration = [path]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
  };
  options.secureStorage = storage_;
  auto log = log_;
  options.factory = [log](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
                          bool) -> SourceObject { return std::make_shared<SlowSource>(log); };
  // A ready store is handed over, so no library opener is set in these options.
  options.stateStore = store;
  SourceManager m(options);
  test::run(m.save(local("a"), QString()));
  test::run(m.browse("a", page()));
  // Read by a separate SQLite client, so the state had been committed by the time the browse
  // returned.
  EXPECT_EQ(test::sqlite3CliQuery(library, "SELECT status FROM source_state WHERE instance_id='a';")
                .trimmed(),
            "ready");
  test::run(m.dispose());
}

// Started without being awaited, so that two requests can overlap. An error ends up in `code`
// instead of escaping from a task nobody looks at. The variables behind both pointers must outlive
// the coroutine.
QCoro::Task<void> session(SourceManager* m, SourceConfig config,
                          std::shared_ptr<CloudTokenSession>* out, QString* code) {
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
  // Both ask for the same revision before either has its answer for certain, and they have to end
  // up with one session. Two sessions could each refresh and overwrite the other's tokens.
  session(m.get(), saved, &one, &code1);
  session(m.get(), saved, &two, &code2);
  // Also stops waiting on an error, so a failure shows its code at once instead of running into
  // the wait's limit.
  ASSERT_TRUE(
      test::waitUntil([&] { return (one && two) || !code1.isEmpty() || !code2.isEmpty(); }));
  EXPECT_EQ(one, two) << code1.toStdString();
  EXPECT_EQ(one->tokens().refreshToken, "r");

  // Refreshed tokens replace the stored ones by compare-and-set; the old secure-store entry goes.
  const CloudTokens fresh{"a2", "r2", 99};
  test::run(one->refreshed(fresh));
  EXPECT_EQ(one->tokens(), fresh);
  EXPECT_EQ(CloudTokens::decode(*test::run(m->storedSecret("drive"))), fresh);
  // One entry shows both halves of the exchange: the new tokens were stored and the old entry was
  // removed.
  EXPECT_EQ(storage_->entries().size(), 1);

  // Another window saved the instance meanwhile: the swap at the session's revision does not take.
  const auto column = [&] {
    return test::sqlite3CliQuery(
               file(), "SELECT secret FROM plugin_instance_configs WHERE instance_id='drive';")
        .trimmed();
  };
  // Kept to prove that the refused swap leaves the column untouched.
  const QString ours = column();
  test::sqlite3Cli(
      file(), "UPDATE plugin_instance_configs SET revision=revision+1 WHERE instance_id='drive';");
  EXPECT_EQ(pluginFailure([&] {
              test::run(one->refreshed(CloudTokens{"a3", "r3", 1}));
            }),
            (std::pair<QString, QString>{"cancelled",
                                         "The instance settings changed. Please try again."}));
  // The session goes on with the tokens it had. Taking over "a3" here would leave it out of step
  // with what is stored.
  EXPECT_EQ(one->tokens(), fresh);
  EXPECT_EQ(column(), ours);
  EXPECT_EQ(storage_->entries().size(), 1);  // the staged entry was discarded
  // Puts the revision back to the one `saved` carries, so the save below starts from the current
  // state.
  test::sqlite3Cli(
      file(), "UPDATE plugin_instance_configs SET revision=revision-1 WHERE instance_id='drive';");

  test::run(m->save(saved.copyWith({.name = QStringLiteral("Renamed")}), QString()));
  EXPECT_TRUE(one->closed());  // saving retires the session with the old tokens
  EXPECT_EQ(pluginFailure([&] {
              test::run(one->refreshed(CloudTokens{"a4", "r4", 1}));
            }).first,
            "cancelled");
  // The rename kept the refreshed tokens, not those of the first save, and the refresh on the
  // closed session wrote nothing.
  EXPECT_EQ(CloudTokens::decode(*test::run(m->storedSecret("drive"))), fresh);
  // `saved` now describes an older revision, so no session is opened for it.
  EXPECT_EQ(pluginFailure([&] { test::run(m->cloudTokenSession(saved)); }).first, "cancelled");
  // A drive object made without a shared session needs tokens it can read.
  EXPECT_EQ(pluginFailure([&] { createSourceProvider(saved, QString()); }).first, "authRequired");
  test::run(m->dispose());
}

TEST_F(SourceManagerTest, ARetiredCloudInstanceKeepsItsSessionForOpenStreamsUntilReleased) {
  auto m = manager();
  SourceConfig drive;
  drive.id = "drive";
  drive.kind = SourceKind::dropbox;
  drive.name = "Drive";
  drive.address = "dropbox://account";
  test::run(m->save(drive, R"({"accessToken":"a","refreshToken":"r","expiresAt":0})"));
  const SourceConfig saved = m->configs().first();
  // The open stream is what holds the retired instance and its session in the steps that follow.
  auto stream = test::run(m->resolve({"drive", "id:clip"}));
  // Asked for while the instance is enabled, so this is the session the stream's source shares.
  auto session = test::run(m->cloudTokenSession(saved));
  test::run(m->setEnabled("drive", false));
  // Playback that the dialogs say may finish goes on; new calls are refused.
  EXPECT_FALSE(session->closed());
  EXPECT_EQ(log_->disposed, 0);
  EXPECT_EQ(pluginFailure([&] { test::run(m->resolve({"drive", "id:other"})); }).first, "disabled");
  test::run(stream->release());
  // The source is disposed once its last stream is gone, and its session closes with it. Closing
  // earlier would leave the playing stream without tokens to refresh.
  ASSERT_TRUE(test::waitUntil([&] { return log_->disposed == 1; }));
  EXPECT_TRUE(session->closed());
  test::run(m->dispose());
}

TEST_F(SourceManagerTest, QueueHoldsAgainstARealSambaShare) {
  QString whyNot;
  test::SambaServer* server = test::sharedSambaServer(&whyNot);
  // Without a usable server the test is skipped with the reason and does not fail.
  if (!server) GTEST_SKIP() << whyNot.toStdString();
  for (int i = 0; i < 5; ++i) {
    QFile f(server->sharePath() + QString("/film%1.mkv").arg(i));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  auto m = manager(false);
  SourceConfig smb = test::loopbackSambaConfig();
  // With one slot, three calls on a real connection have to take turns.
  smb.maxConcurrentRequests = 1;
  test::run(m->save(smb, test::SambaServer::kPassword));
  QList<std::shared_ptr<Outcome>> calls;
  for (int i = 0; i < 3; ++i) calls.append(start(*m, "nas"));
  ASSERT_TRUE(test::waitUntil(
      [&] { return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->done; }); },
      30000));
  for (const auto& c : calls) {
    ASSERT_TRUE(c->result.has_value()) << c->code.toStdString();
    // At least five, since the server is shared and its folder may hold files from other tests.
    EXPECT_GE(c->result->entries.size(), 5);
  }
  EXPECT_EQ(stateOf(*m, "nas")->status, "ready");

  EXPECT_EQ(m->credentialStatus("nas").authorization, SourceAuthorization::verified);

  // A new file goes through the instance's queue into the share's "Cinderlux" folder.
  const QString local = folder() + "/upload.mkv";
  QFile upload(local);
  ASSERT_TRUE(upload.open(QIODevice::WriteOnly));
  upload.write(QByteArray(4096, 'u'));
  upload.close();
  const SourceEntry written =
      test::run(m->writeNewFile({"nas", "/media/film0.mkv"}, "upload.mkv", local));
  EXPECT_EQ(written.ref.id, "/media/Cinderlux/upload.mkv");
  // Looks at the server's own folder, so the size shows that the full content arrived.
  EXPECT_EQ(QFileInfo(server->sharePath() + "/Cinderlux/upload.mkv").size(), 4096);
  const SourceEntry again =
      test::run(m->writeNewFile({"nas", "/media/film0.mkv"}, "upload.mkv", local));
  EXPECT_EQ(again.name, "upload (2).mkv");  // never replaces a file

  // A refused sign-in asks for other credentials instead of reporting an unreachable server.
  test::run(m->save(m->configs().first(), "wrong"));
  const auto [code, message] = pluginFailure([&] { test::run(m->browse("nas", page())); });
  EXPECT_EQ(code, "authRequired");
  EXPECT_EQ(message, managerText(ManagerText::SignInRefused));
  // The text is shown to the user and must not repeat the password.
  EXPECT_FALSE(message.contains("wrong"));
  EXPECT_EQ(stateOf(*m, "nas")->status, "failed");
  EXPECT_EQ(stateOf(*m, "nas")->errorCode, code);
  EXPECT_EQ(m->credentialStatus("nas").authorization, SourceAuthorization::rejected);
  EXPECT_EQ(m->applicationStatus("nas"), SourceApplicationStatus::failed);
  // The same through a connection test of the unsaved form, which also reports its outcome.
  EXPECT_EQ(
      pluginFailure([&] { test::run(m->testDraft(m->configs().first(), "wrong-again")); }).first,
      "authRequired");
  // The draft brings its own password, so the test succeeds although the stored one is still
  // wrong.
  test::run(m->testDraft(m->configs().first(), test::SambaServer::kPassword));
  ASSERT_GE(events_->size(), 2);
  EXPECT_EQ(events_->last().first, "source_connection_completed");
  EXPECT_EQ(events_->last().second["source_type"], "smb");
  EXPECT_EQ(events_->last().second["success"], true);
  // Events are kept in order, so the one before the last belongs to the failed connection test.
  EXPECT_EQ((*events_)[events_->size() - 2].second["success"], false);
  test::run(m->dispose());
}

}  // namespace
}  // namespace cdl
