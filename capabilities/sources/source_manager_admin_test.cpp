/*
 * Drives real SourceManager objects through removal, connection tests, settings, credentials,
 * writes and state recording, and checks both their answers and what is left in the two databases,
 * the secure store and the captured events. Tests that need a special source pass a factory in the
 * options; the sources then record what they were asked in logs shared with the test. Where two
 * windows matter, two managers open the same configuration file. Refusals are compared as a pair
 * of error code and message, so changing a text breaks these tests as well.
 */
#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_texts.h"
#include "core/capabilities/metadata_registry.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace cdl {
namespace {

using namespace cdl::test;

// Connects to a TCP server and waits for its first byte; the silent server never sends one.
class GreetingSource : public SourceCapability {
 public:
  GreetingSource(quint16 port, std::shared_ptr<FakeLog> log) : port_(port), log_(std::move(log)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext) override {
    // Copied into the coroutine, so the code after the wait needs nothing from the source object
    // itself.
    auto log = log_;
    auto socket = std::make_shared<QTcpSocket>();
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    auto finished = std::make_shared<bool>(false);
    // One hang-up can raise both errorOccurred and disconnected, so the flag lets only the first
    // signal finish the promise.
    auto finish = [done, finished]() {
      if (*finished) return;
      *finished = true;
      done->finish();
    };
    // Connected before connectToHost, so that no signal of a quick failure is missed.
    QObject::connect(socket.get(), &QTcpSocket::readyRead, finish);
    QObject::connect(socket.get(), &QTcpSocket::disconnected, finish);
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, finish);
    socket->connectToHost(QHostAddress::LocalHost, port_);
    co_await done->future();
    ++log->releases;  // counts finished listings here
    // Thrown however the wait ended. In the silent server test the caller has timed out by then,
    // so this error only ends the listing and lets the object be disposed.
    throw PluginException(ErrorCode::networkUnavailable, "The server closed the connection.", true);
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    throw PluginException(ErrorCode::unsupported, "no", false);
  }
  QCoro::Task<void> dispose() override {
    ++log_->disposed;
    co_return;
  }

 private:
  quint16 port_;
  std::shared_ptr<FakeLog> log_;
};

// A source that searches and writes, recording what it was asked.
struct WriteLog {
  // One list per call: first the kind of call ("file", "stream" or "search"), then its arguments
  // as text in the order the method appends them.
  QList<QStringList> calls;
};
class WritableSource : public SlowSource, public SourceWriteCapability, public SearchCapability {
 public:
  WritableSource(std::shared_ptr<FakeLog> log, std::shared_ptr<WriteLog> writes)
      : SlowSource(std::move(log)), writes_(std::move(writes)) {}
  QCoro::Task<SourceEntry> writeNewFile(ResourceRef parent, QString fileName, QString localFile,
                                        CallContext context, std::optional<QString> folder,
                                        std::shared_ptr<SourceWriteCancellation>) override {
    // A missing folder is logged as "-", which keeps "no folder given" apart from an empty one.
    // The "/w/" in the returned id, against "/s/" for streams, shows which method produced an
    // entry.
    writes_->calls.append(
        {"file", parent.id, fileName, localFile, context.instanceId, folder.value_or("-")});
    co_return SourceEntry{std::nullopt, {parent.instance, "/w/" + fileName}, fileName, false, false,
                          std::nullopt};
  }
  QCoro::Task<SourceEntry> writeNewStream(std::shared_ptr<SourceByteStream>, qint64 length,
                                          QString fileName, CallContext context,
                                          std::shared_ptr<SourceWriteCancellation>,
                                          std::optional<QString> folder) override {
    // The stream itself is never read, so tests may pass a null one; only its announced length is
    // recorded.
    writes_->calls.append(
        {"stream", QString::number(length), fileName, context.instanceId, folder.value_or("-")});
    co_return SourceEntry{
        std::nullopt, {context.instanceId, "/s/" + fileName}, fileName, false, false, length};
  }
  QCoro::Task<BrowseResult> search(QString query, BrowseRequest request, CallContext) override {
    // The offset is logged before the limit, the other way round from the arguments of
    // SourceManager::search.
    writes_->calls.append(
        {"search", query, QString::number(request.offset), QString::number(request.limit)});
    co_return BrowseResult{};
  }

 private:
  std::shared_ptr<WriteLog> writes_;
};

using AdminTest = SourceManagerTest;

// An SMB share with a user name, so a password matters to it, though the kind can also be tried
// without one.
SourceConfig smbConfig(const QString& id) {
  SourceConfig config;
  config.id = id;
  config.kind = SourceKind::smb;
  config.name = id;
  config.address = "smb://127.0.0.1/media";
  config.username = "bob";
  return config;
}

// Gives the revision as this manager last loaded it, which may lag behind the database; -1 when
// the id isn't listed.
qint64 revisionOf(SourceManager& m, const QString& id) {
  for (const SourceConfig& c : m.configs())
    if (c.id == id) return c.revision;
  return -1;
}

// Two windows: each manager has its own connection to the same configuration database.
TEST_F(AdminTest, ARemoveFromAStaleWindowKeepsAnotherWindowsEdit) {
  auto editing = manager();
  auto stale = manager();
  test::run(editing->save(smbConfig("nas"), "pw"));
  test::run(editing->browse("nas", page()));
  test::run(stale->load());
  // The revision this window would show to its user; the edit made below through the other manager
  // leaves it outdated.
  const qint64 seen = revisionOf(*stale, "nas");
  // The column holds a reference, not the password: it is the key under which the secure store
  // keeps "pw".
  const QString reference =
      test::sqlite3CliQuery(file(),
                            "SELECT secret FROM plugin_instance_configs WHERE instance_id='nas';")
          .trimmed();
  SourceConfig edited = editing->configs().first().copyWith({.name = QStringLiteral("fresh")});
  // An empty secret means "keep the stored one", which is why the same reference is expected after
  // the failed removal.
  test::run(editing->save(edited, QString()));
  // Brings the state row to "ready" for the edited revision, so the check below can tell that the
  // refused removal left it alone.
  test::run(editing->browse("nas", page()));
  QList<SourceChange> events;
  QObject::connect(stale.get(), &SourceManager::changed,
                   [&](const SourceChange& c) { events.append(c); });

  EXPECT_EQ(pluginFailure([&] { test::run(stale->remove("nas", seen)); }),
            (std::pair<QString, QString>{
                "conflict", "The configuration was updated. Reload before deleting."}));
  // Expects the new name together with the old reference: neither the edit nor its link to the
  // password was lost.
  EXPECT_EQ(test::sqlite3CliQuery(file(),
                                  "SELECT json_extract(config_json,'$.name')||'|'||secret FROM "
                                  "plugin_instance_configs WHERE instance_id='nas';")
                .trimmed(),
            "fresh|" + reference);
  EXPECT_EQ(storage_->entries().value(reference), "pw");
  EXPECT_EQ(stateOf(*editing, "nas")->status, "ready");
  EXPECT_TRUE(events.isEmpty());

  // With the revision it now shows, the same window removes the source, its secret and state.
  const qint64 now = revisionOf(*stale, "nas");
  // The refused removal had reloaded the list before it compared revisions, so this window now
  // knows the newer one.
  EXPECT_GT(now, seen);
  test::run(stale->remove("nas", now));
  EXPECT_TRUE(storage_->entries().isEmpty());
  EXPECT_FALSE(stateOf(*stale, "nas").has_value());
  EXPECT_TRUE(stale->configs().isEmpty());
  ASSERT_EQ(events.size(), 1);
  EXPECT_EQ(events[0].type, SourceChange::Type::removed);
  // The id is no longer loaded, so the call fails while looking it up, before anything is deleted
  // or announced.
  EXPECT_EQ(pluginFailure([&] { test::run(stale->remove("nas", now)); }).first, "notFound");
  EXPECT_EQ(events.size(), 1);
  test::run(editing->dispose());
  test::run(stale->dispose());
}

TEST_F(AdminTest, AConnectionTestAgainstASilentServerEndsAtItsLimit) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QList<QTcpSocket*> accepted;
  // The server accepts connections but never writes. The accepted sockets are kept so the test can
  // hang up later.
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (server.hasPendingConnections()) accepted.append(server.nextPendingConnection());
  });
  SourceManagerOptions options;
  const quint16 port = server.serverPort();
  auto log = log_;
  options.factory = [port, log](const SourceConfig&, const QString&,
                                std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    return std::make_shared<GreetingSource>(port, log);
  };
  auto m = manager(true, options);
  SourceConfig draft = smbConfig("draft");
  // Becomes a wait of 2 * 1000 = 2000 ms, the lower bound for both the measured time and the
  // reported duration below.
  draft.requestTimeoutSeconds = 2;
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(pluginFailure([&] { test::run(m->testDraft(draft, "pw")); }),
            (std::pair<QString, QString>{"timeout", "Connection test timed out."}));
  EXPECT_GE(clock.elapsed(), 2000);
  EXPECT_LT(clock.elapsed(),
            20000);  // the draft's 2 s, not the 30 s default, with room for a busy machine
  EXPECT_EQ(accepted.size(), 1);  // it did reach the server
  // A timed-out test is reported like a finished one, with success set to false.
  ASSERT_EQ(events_->size(), 1);
  EXPECT_EQ(events_->first().first, "source_connection_completed");
  EXPECT_EQ(events_->first().second["source_type"], "smb");
  EXPECT_EQ(events_->first().second["success"], false);
  EXPECT_GE(events_->first().second["duration_ms"].get<qint64>(), 2000);
  EXPECT_EQ(log_->disposed, 0);  // its listing still runs

  // When the server finally hangs up, the listing ends and the throw-away object goes.
  qDeleteAll(accepted);
  // Deleting the accepted sockets closes the connection. That ends the waiting browse(), after
  // which listDraft disposes the object, so this has to be polled for.
  ASSERT_TRUE(test::waitUntil([&] { return log_->disposed == 1; }));
  EXPECT_TRUE(m->configs().isEmpty());  // a test saves nothing
  test::run(m->dispose());
}

TEST_F(AdminTest, ConnectionTestRefusalsComeBeforeTheSource) {
  auto m = manager();
  // A kind that needs a token, with none typed and nothing stored under this id to fall back on.
  SourceConfig plex;
  plex.id = "plex";
  plex.kind = SourceKind::plex;
  plex.name = "Plex";
  plex.address = "http://127.0.0.1:32400";
  EXPECT_EQ(pluginFailure([&] { test::run(m->testDraft(plex, QString())); }),
            (std::pair<QString, QString>{"authRequired", "Please enter the access token."}));
  ASSERT_EQ(events_->size(), 1);
  EXPECT_EQ(events_->first().second["source_type"], "plex");
  EXPECT_EQ(events_->first().second["success"], false);

  test::run(m->save(local("a"), QString()));
  // The second save moves the stored revision on, so the draft below that claims revision 1 is out
  // of date.
  test::run(m->save(m->configs().first().copyWith({.name = QStringLiteral("b")}), QString()));
  EXPECT_EQ(pluginFailure(
                [&] { test::run(m->testDraft(local("a").copyWith({.revision = 1}), QString())); }),
            (std::pair<QString, QString>{"conflict", "Reload the configuration before testing."}));
  // Neither the missing token nor the conflict got as far as the factory.
  EXPECT_EQ(log_->created, 0);
  // The stored configuration with its current revision passes, using one throw-away source that is
  // created and disposed.
  test::run(m->testDraft(m->configs().first(), QString()));
  EXPECT_EQ(log_->created, 1);
  EXPECT_EQ(log_->disposed, 1);
  EXPECT_EQ(events_->last().second["success"], true);
  test::run(m->dispose());
}

TEST_F(AdminTest, ScanExtensionsParseAndTheShippedListSaves) {
  struct Case {
    QString typed;
    QStringList parsed;
  };
  // Entries are split at spaces, tabs, line breaks and ASCII or full-width punctuation,
  // lower-cased, and kept once each. One leading "*." or "." is taken off and no more: "..x"
  // becomes ".x" and "*.*.y" becomes "*.y". "*mp4" has no dot after the star and stays as typed.
  const QList<Case> cases{
      {"MP4, *.mkv；.AVI、mp4", {"mp4", "mkv", "avi"}},
      {"*mp4", {"*mp4"}},
      {"  ,; ", {}},
      {"mkv\tmka\nflac，ogg", {"mkv", "mka", "flac", "ogg"}},
      {"..x *.*.y", {".x", "*.y"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseScanExtensions(c.typed), c.parsed) << c.typed.toStdString();

  auto m = manager();
  EXPECT_EQ(m->scanExtensions(), defaultScanExtensions());  // before anything was loaded
  EXPECT_EQ(defaultScanExtensions().size(), 101);
  test::run(m->setScanExtensions(defaultScanExtensions()));
  EXPECT_EQ(m->scanExtensions(), defaultScanExtensions());

  // A list of exactly the maximum length is still accepted; one more entry is refused below.
  QStringList most;
  for (int i = 0; i < SourceManager::kMaxScanExtensions; ++i) most << QString("e%1").arg(i);
  test::run(m->setScanExtensions(most));
  const QString badText = managerText(ManagerText::BadScanExtensions);
  // In turn: one entry over the maximum, a star left in the name, 17 letters, upper case and an
  // empty entry. Saving refuses such input instead of tidying it up; that is the parser's work.
  for (const QStringList& bad :
       {most + QStringList{"one"}, QStringList{"*mp4"}, QStringList{"abcdefghijklmnopq"},
        QStringList{"MKV"}, QStringList{""}})
    EXPECT_EQ(pluginFailure([&] { test::run(m->setScanExtensions(bad)); }),
              (std::pair<QString, QString>{"invalidInput", badText}));
  // The refused lists left the last accepted one in force.
  EXPECT_EQ(m->scanExtensions(), most);
  test::run(m->setScanExtensions({}));
  EXPECT_TRUE(m->scanExtensions().isEmpty());
  // Clearing stores an empty list instead of deleting the row. The revision is 3 because only the
  // three accepted saves (default, longest, empty) counted.
  EXPECT_EQ(test::sqlite3CliQuery(
                file(),
                "SELECT value_json, revision FROM settings WHERE namespace='sources' AND "
                "key='scanExtensions';")
                .trimmed(),
            "[]|3");

  // Only certain sizes are allowed: 300 is refused and the value stays 256, while 2048 is taken.
  EXPECT_EQ(pluginFailure([&] { test::run(m->setArtworkCacheQuotaMb(300)); }),
            (std::pair<QString, QString>{"invalidInput", "Unsupported image cache limit."}));
  EXPECT_EQ(m->artworkCacheQuotaMb(), 256);
  test::run(m->setArtworkCacheQuotaMb(2048));
  EXPECT_EQ(m->artworkCacheQuotaMb(), 2048);
  test::run(m->dispose());
}

TEST_F(AdminTest, ApplicationStateCredentialsAndImpact) {
  auto m = manager();
  test::run(m->save(local("a"), QString()));
  EXPECT_EQ(m->applicationStatus("a"), SourceApplicationStatus::saved);
  EXPECT_EQ(m->applicationLabel("a"), "Saved · Applies on next access");
  // The stored text is "pending", which applicationStatus reports as saved because it has no
  // status of its own.
  EXPECT_EQ(m->application("a")->status, "pending");
  // The first access applies the configuration: it records "ready" with the revision used, and the
  // open stream counts as one use in impact().
  auto stream = test::run(m->resolve({"a", "x.mkv"}));
  EXPECT_EQ(m->applicationLabel("a"), "Ready");
  EXPECT_EQ(m->application("a")->appliedRevision, m->configs().first().revision);
  EXPECT_EQ(m->impact("a"), (SourceInstanceImpact{1, 0}));

  // Removing keeps the playing stream counted on the draining runtime until it is released.
  test::run(m->remove("a", revisionOf(*m, "a")));
  EXPECT_EQ(m->impact("a"), (SourceInstanceImpact{1, 0}));
  EXPECT_EQ(log_->disposed, 0);
  test::run(stream->release());
  EXPECT_EQ(m->impact("a"), (SourceInstanceImpact{0, 0}));
  // Releasing the last stream lets the retired runtime dispose its source, which had been held
  // back until then.
  EXPECT_EQ(log_->disposed, 1);
  EXPECT_EQ(pluginFailure([&] { m->applicationStatus("a"); }).first, "notFound");

  test::run(m->save(smbConfig("nas"), "pw"));
  // A password is stored but no call has succeeded yet, so it is configured and not verified.
  EXPECT_EQ(m->credentialStatus("nas").authorization, SourceAuthorization::configured);
  test::run(m->browse("nas", page()));
  EXPECT_EQ(m->credentialStatus("nas").authorization, SourceAuthorization::verified);
  // A row written for an older revision neither verifies nor rejects.
  m->stateStore()->mark("nas", m->configs().first().revision - 1, "failed",
                        QStringLiteral("authRequired"));
  EXPECT_EQ(m->credentialStatus("nas").authorization, SourceAuthorization::configured);
  // The status still follows the old row, unlike the credential check above, because it doesn't
  // compare revisions.
  EXPECT_EQ(m->applicationStatus("nas"), SourceApplicationStatus::failed);
  test::run(m->setEnabled("nas", false));
  // Being disabled is checked before the stored row, so the "failed" in it no longer shows.
  EXPECT_EQ(m->applicationLabel("nas"), "Disabled");
  EXPECT_EQ(m->configsOwnedBy("local").size(), 1);
  EXPECT_TRUE(m->configsOwnedBy("someone").isEmpty());
  EXPECT_TRUE(m->configurationIssues().isEmpty());
  test::run(m->dispose());
}

TEST_F(AdminTest, SearchMetadataAndWritesGoThroughTheQueue) {
  auto writes = std::make_shared<WriteLog>();
  SourceManagerOptions options;
  auto log = log_;
  options.factory = [log, writes](const SourceConfig& config, const QString&,
                                  std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    // Only the SMB instance can search and write. The local one gets a plain source, so one
    // manager covers both the working and the refused calls.
    if (config.kind == SourceKind::smb) return std::make_shared<WritableSource>(log, writes);
    return std::make_shared<SlowSource>(log);
  };
  auto m = manager(true, options);
  test::run(m->save(local("a"), QString()));
  test::run(m->save(smbConfig("nas"), "pw"));

  const QString invalid = "Invalid search or paging";
  // In turn: a blank query, a limit above 40, a limit below 1, a negative offset and a query of
  // 201 characters.
  for (const auto& [query, limit, offset] : std::vector<std::tuple<QString, int, int>>{
           {"   ", 10, 0}, {"x", 41, 0}, {"x", 0, 0}, {"x", 10, -1}, {QString(201, 'q'), 10, 0}})
    EXPECT_EQ(pluginFailure([&] { test::run(m->search("nas", query, limit, offset)); }),
              (std::pair<QString, QString>{"invalidInput", invalid}));
  test::run(m->search("nas", " film ", 40, 5));
  // A limit of 40 is still allowed, and the query reaches the source with its spaces: trimming
  // only serves the check for a blank one.
  EXPECT_EQ(writes->calls.last(), (QStringList{"search", " film ", "5", "40"}));
  EXPECT_EQ(pluginFailure([&] { test::run(m->search("a", "film", 10, 0)); }).second,
            "This source does not support search");
  const MetadataRequest request(MetadataAction::search, MediaKind::movie,
                                {.query = QStringLiteral("x")});
  EXPECT_EQ(pluginFailure([&] { test::run(m->lookupMetadata("nas", request)); }).second,
            "This source does not support metadata lookup");

  const QString media = dir_.path() + "/clip.mkv";
  QFile f(media);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(10, 'x'));
  f.close();
  EXPECT_EQ(pluginFailure([&] {
              test::run(m->writeNewFile({"a", "film.mkv"}, "new.mkv", media));
            }),
            (std::pair<QString, QString>{"unsupported", "This source does not support writing."}));
  // The two write calls refuse a read-only source with different codes, "unsupported" for a file
  // and "sourceNotWritable" for a stream.
  EXPECT_EQ(pluginFailure([&] { test::run(m->writeNewStream("a", "new.mkv", nullptr, 10)); }),
            (std::pair<QString, QString>{"sourceNotWritable", "Target source is not writable."}));

  const SourceEntry written =
      test::run(m->writeNewFile({"nas", "/media/film.mkv"}, "new.mkv", media));
  EXPECT_EQ(written.ref.id, "/w/new.mkv");
  // The source is handed the id of the neighbouring file itself, not that of its folder.
  EXPECT_EQ(writes->calls.last(),
            (QStringList{"file", "/media/film.mkv", "new.mkv", media, "nas", "-"}));
  // No browse has run on this instance, so a successful write alone is enough to mark it ready.
  EXPECT_EQ(stateOf(*m, "nas")->status, "ready");
  test::run(m->writeNewStream("nas", "s.mkv", nullptr, 10));
  EXPECT_EQ(writes->calls.last(), (QStringList{"stream", "10", "s.mkv", "nas", "-"}));
  // With a local file given, the null stream is ignored and the source's file method is used. The
  // parent is then the share's "/media", and a default folder replaces the missing one; the plain
  // stream call above passes no folder.
  test::run(m->writeNewStream("nas", "f.mkv", nullptr, 10, media, nullptr, std::nullopt));
  EXPECT_EQ(writes->calls.last(),
            (QStringList{"file", "/media", "f.mkv", media, "nas", "Cinderlux/Downloads"}));

  test::run(m->setEnabled("nas", false));
  // Both writes must fail with this pair once the instance is off, although its source could write
  // a moment ago.
  const auto disabled = std::pair<QString, QString>{
      "disabled", "The media source is disabled; its configuration is kept."};
  EXPECT_EQ(pluginFailure([&] {
              test::run(m->writeNewFile({"nas", "/media/x"}, "n.mkv", media));
            }),
            disabled);
  EXPECT_EQ(pluginFailure([&] { test::run(m->writeNewStream("nas", "n.mkv", nullptr, 1)); }),
            disabled);
  test::run(m->dispose());
}

// Holds the library writer's work until the test lets it run.
class HeldWriter : public LibraryWriter {
 public:
  explicit HeldWriter(sql::Database* db) : scope_(db) {}
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool) override {
    // Counted before the wait, so a test can see that a write was handed over while it hasn't run
    // yet.
    ++sent;
    // The gate is held by the coroutine as well, so a waiting write doesn't depend on the writer
    // for it.
    auto gate = gate_;
    co_await gate->promise->future();
    co_return fn(scope_);
  }
  void release() { gate_->open(); }
  int sent = 0;

 private:
  LibraryWriteScope scope_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(AdminTest, EditClocksAndStateWritesThroughTheLibraryWriter) {
  auto m = manager();
  QList<std::pair<QString, qint64>> clocks;
  m->setEditClockListener([&](QString id, qint64 time) { clocks.append({id, time}); });
  test::run(m->save(local("a"), QString()));
  ASSERT_EQ(clocks.size(), 1);
  // The form of a random UUID in lower case: version digit 4 opens the third group, and 8, 9, a or
  // b the fourth.
  static const QRegularExpression uuid(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(uuid.match(clocks[0].first).hasMatch()) << clocks[0].first.toStdString();
  EXPECT_GT(clocks[0].second, 0);
  // The listener must be told the same id that was stored, or the two couldn't be matched later.
  EXPECT_EQ(test::sqlite3CliQuery(file(),
                                  "SELECT json_extract(value_json,'$.id') FROM settings WHERE "
                                  "namespace='source_edit_clocks' AND key='a';")
                .trimmed(),
            clocks[0].first);

  // The writer works on a pointer to this database, so it has to live until the last held write
  // has run.
  auto db = LibraryDatabase::openIn(dir_.path());
  auto writer = std::make_shared<HeldWriter>(&db);
  m->setLibraryWriter(writer);
  EXPECT_EQ(m->stateStore()->writer(), writer);
  // Returns although the writer is still holding the state write, so a call doesn't wait for its
  // state to be stored.
  test::run(m->browse("a", page()));
  EXPECT_GT(writer->sent, 0);
  EXPECT_EQ(stateOf(*m, "a")->status, "ready");  // answered from the pending rows
  // The file still shows what the save wrote before the writer was set; "ready" is waiting at the
  // gate.
  EXPECT_EQ(test::sqlite3CliQuery(dir_.path() + "/library.sqlite3",
                                  "SELECT status FROM source_state WHERE instance_id='a';")
                .trimmed(),
            "pending");
  writer->release();
  ASSERT_TRUE(test::waitUntil([&] {
    return test::sqlite3CliQuery(dir_.path() + "/library.sqlite3",
                                 "SELECT status FROM source_state WHERE instance_id='a';")
               .trimmed() == "ready";
  }));
  test::run(m->dispose());
}

// Gives the saved copy with its current revision, or a default configuration with an empty id when
// there is none.
SourceConfig stored(const SourceManager& m, const QString& id) {
  for (const SourceConfig& config : m.configs())
    if (config.id == id) return config;
  return {};
}

TEST_F(AdminTest, AConnectionTestOfAnEditedAddressLendsTheStoredPasswordOnlyToItsServer) {
  SourceManagerOptions options;
  auto lent = std::make_shared<QStringList>();
  options.factory = [lent](const SourceConfig&, const QString& secret,
                           std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    // Notes the secret it was lent and throws, so each test ends right there without a source or a
    // network connection.
    lent->append(secret);
    throw std::runtime_error("not reached");
  };
  auto m = manager(true, options);
  test::run(m->save(smbConfig("nas"), "pw"));
  const SourceConfig saved = stored(*m, "nas");
  struct Case {
    QString address;
    QString username;
    QString expected;
  };
  // Another path on the same server for the same user still gets the password. Another host or
  // another user gets an empty one.
  const Case cases[] = {
      {"smb://127.0.0.1/media", "bob", "pw"},
      {"smb://127.0.0.1/other", "bob", "pw"},
      {"smb://evil.example/media", "bob", ""},
      {"smb://127.0.0.1/media", "eve", ""},
  };
  for (const Case& c : cases) {
    SourceConfig draft = saved;
    draft.address = c.address;
    draft.username = c.username;
    lent->clear();
    pluginFailure([&] { test::run(m->testDraft(draft, QString())); });
    // Makes sure the factory was reached, so an expected empty secret really was passed and isn't
    // just a missing call.
    ASSERT_EQ(lent->size(), 1) << c.address.toStdString();
    EXPECT_EQ(lent->first(), c.expected) << c.address.toStdString() << " " << c.username.toStdString();
  }
  test::run(m->dispose());
}

TEST_F(AdminTest, AnEditedAddressKeepsOrDropsTheSecretAndSaysWhenDropped) {
  auto m = manager();
  // A guest share stays without credentials when its host changes.
  SourceConfig guest = smbConfig("guest");
  // Without a user name the share needs no credentials, so there is nothing to drop when its host
  // changes.
  guest.username.clear();
  test::run(m->save(guest, QString()));
  guest = m->configs().first();
  guest.address = "smb://127.0.0.2/media";
  SourceSaveResult result = test::run(m->save(guest, QString()));
  EXPECT_FALSE(result.secretDropped);
  EXPECT_EQ(m->credentialStatus("guest").authorization, SourceAuthorization::notRequired);
  EXPECT_EQ(test::run(m->storedSecret("guest")), std::nullopt);

  // http to https on the same host keeps the password.
  SourceConfig dav;
  dav.id = "dav";
  dav.kind = SourceKind::webdav;
  dav.name = "dav";
  dav.address = "http://nas.local/dav";
  dav.username = "bob";
  test::run(m->save(dav, "pw"));
  dav = stored(*m, "dav");
  dav.address = "https://nas.local/dav";
  // The empty secret asks to keep the stored one, which is allowed here as host and user are
  // unchanged.
  result = test::run(m->save(dav, QString()));
  EXPECT_FALSE(result.secretDropped);
  EXPECT_EQ(test::run(m->storedSecret("dav")), std::optional<QString>("pw"));

  // Another server: the password is dropped (not replaced by an empty one), and said so.
  const qsizetype before = storage_->entries().size();
  // Taken afresh, because the save above has changed the stored configuration.
  dav = stored(*m, "dav");
  dav.address = "https://other.example/dav";
  result = test::run(m->save(dav, QString()));
  EXPECT_TRUE(result.secretDropped);
  EXPECT_EQ(result.notice, managerText(ManagerText::SecretDropped));
  EXPECT_EQ(test::run(m->storedSecret("dav")), std::nullopt);
  EXPECT_EQ(m->credentialStatus("dav").authorization, SourceAuthorization::missing);
  EXPECT_EQ(storage_->entries().size(), before - 1);  // the old entry left the secure store
}

// A media server whose token is gone (never signed in on this device, or lost from the
// keyring) can still be switched off; switching it on again asks for the token.
TEST_F(AdminTest, DisablingASourceNeedsNoSecret) {
  auto m = manager();
  SourceConfig server;
  server.id = "jf";
  server.kind = SourceKind::jellyfin;
  server.name = "Jellyfin";
  server.address = "http://127.0.0.1:8096";
  server.userId = "user";
  test::run(m->save(server, "token"));
  // Empties only the secure store; the configuration row stays, as when a keyring loses its
  // entries. keys() gives a list of its own, so removing entries doesn't disturb the loop.
  for (const QString& key : storage_->entries().keys()) test::run(storage_->remove(key));

  test::run(m->setEnabled("jf", false));
  ASSERT_EQ(m->configs().size(), 1);
  EXPECT_FALSE(m->configs().first().enabled);
  EXPECT_EQ(m->applicationStatus("jf"), SourceApplicationStatus::disabled);
  // Switching on does check for the token, and the refusal leaves the instance disabled.
  EXPECT_EQ(pluginFailure([&] { test::run(m->setEnabled("jf", true)); }).first, "authRequired");
  EXPECT_FALSE(m->configs().first().enabled);
  test::run(m->dispose());
}

TEST_F(AdminTest, AFailedStateWriteWithoutAWriterChangesNoOutcome) {
  auto m = manager();
  test::run(m->save(local("a"), QString()));
  // Both calls run before the triggers exist, so there is a state row for the update and delete
  // triggers to fire on.
  test::run(m->browse("a", page()));
  // Every later state write fails, as on a full or locked library file.
  test::sqlite3CliQuery(dir_.path() + "/library.sqlite3",
                        "CREATE TRIGGER no_insert BEFORE INSERT ON source_state BEGIN SELECT "
                        "RAISE(ABORT,'disk full'); END; CREATE TRIGGER no_update BEFORE UPDATE ON "
                        "source_state BEGIN SELECT RAISE(ABORT,'disk full'); END; CREATE TRIGGER "
                        "no_delete BEFORE DELETE ON source_state BEGIN SELECT "
                        "RAISE(ABORT,'disk full'); END;");
  SourceConfig edited = m->configs().first();
  edited.name = "renamed";
  EXPECT_NO_THROW(test::run(m->save(edited, QString())));
  EXPECT_NO_THROW(test::run(m->browse("a", page())));
  // Configurations live in the other database, so the rename is kept although its state couldn't
  // be recorded.
  EXPECT_EQ(m->configs().first().name, "renamed");
  // Here the state row's deletion fails; the configuration goes all the same.
  EXPECT_NO_THROW(test::run(m->remove("a", revisionOf(*m, "a"))));
  EXPECT_TRUE(m->configs().isEmpty());
}

}  // namespace
}  // namespace cdl
