/*
 * Runs SourceSpaceSync passes against a fake platform and checks what each leaves in the sync
 * store, the local configurations and the patches sent. A test seeds one or both sides, calls
 * runSync() and reads the outcome back through small helpers. The base fixture writes shared
 * sources straight into the store and the engine's cache; the derived one has them arrive through
 * the platform's catalogue and change feed. Within a test the state carries over from pass to
 * pass: a first pass often only creates the binding or the agreement that the next step is
 * measured against, so the steps can't be reordered freely.
 */
#include "capabilities/sources/source_space_sync.h"

#include <gtest/gtest.h>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/remote_access_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/await_future.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_store.h"
#include "tests/support/qt_printers.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// An engine signed in to a space of the fake platform with sync on and a space key, and a source
// manager over the same configuration database and secure store.
struct SourceSpaceFixture : ::testing::Test, test::SpaceEngineFixture {
  // SourceSpaceSync holds only QPointers to the engine and the manager, so the fixture has to own
  // the manager for as long as passes run.
  std::unique_ptr<SourceManager> manager;
  // Made directly and not through install(), so the tests call the pass themselves and can check
  // what it returns.
  std::shared_ptr<SourceSpaceSync> sync;
  // SetUp() stores this same key with the engine. That is why sealed() and digest() below produce
  // values that a pass can open or compare.
  SpaceKey key = SpaceKey::generate();
  // With it the manager has the real remote access service over the fake platform, which
  // knows the Connectors' catalogue from the device profile.
  bool connectors = false;

  void SetUp() override {
    test::run(engine->registerDevice(space));
    test::run(engine->spaces()._saveSpaceKey(space, key));
    SourceManagerOptions sources;
    const QString path = relay.dir.path();
    // Opens the directory the engine's databases are in, so rows a test writes through
    // engine->configuration() are the ones the manager reads. The path is captured by value
    // because the function outlives SetUp().
    sources.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    sources.openLibrary = [path]() { return LibraryDatabase::openIn(path); };
    sources.secureStorage = relay.secure;
    sources.capture = [](QString, OrderedJson) {};
    if (connectors) {
      RemoteAccessServiceOptions remote;
      remote.origin = relay.platform.origin();
      remote.secureStorage = relay.secure;
      remote.engine = relay.engine;
      // Far longer than a test runs: the offers change when publish() refreshes them, not by a
      // periodic refresh in the middle of a check.
      remote.refreshInterval = std::chrono::hours(1);
      // The options are local to this block, so the factory keeps its own copy.
      sources.remoteAccess = [remote](SourceConfigurationService& configuration) {
        return std::make_shared<RemoteAccessService>(configuration.database(), remote);
      };
    }
    manager = std::make_unique<SourceManager>(sources);
    sync = std::make_shared<SourceSpaceSync>(*engine, *manager);
  }
  // Runs the asynchronous disposal to its end while the fixture's members still exist; they are
  // destroyed only after TearDown().
  void TearDown() override { test::run(manager->dispose()); }

  bool runSync() { return test::run(sync->run(space)); }
  // Sets neither a remote route nor a preset, which eligible() demands of a source that is to be
  // shared. The id doubles as the name.
  static SourceConfig smb(const QString& id, const QString& address, const QString& user) {
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::smb;
    config.name = id;
    config.address = address;
    config.username = user;
    return config;
  }
  void save(const SourceConfig& config, const QString& secret = {}) {
    test::run(manager->save(config, secret));
  }
  // Returns a copy, so call it again after a pass to see what changed. An unknown id fails the
  // test without stopping it, and the caller goes on with a default configuration.
  SourceConfig configOf(const QString& id) {
    for (const SourceConfig& config : manager->configs())
      if (config.id == id) return config;
    ADD_FAILURE() << "no configuration " << id.toStdString();
    return {};
  }
  // No stored secret (nullopt) and an empty one are different results. Checks that accept either
  // compare through value_or(QString()).
  std::optional<QString> secretOf(const QString& id) {
    return test::run(manager->storedSecret(id));
  }
  // A shared source of the space with its document as the platform last sent it.
  void share(const QString& uid, Json values, bool deleted = false) {
    OrderedJson record{{"source_uid", toStd(uid)},
                       {"name", "Shared " + toStd(uid)},
                       {"protocol", "smb"},
                       {"namespace", "connection"}};
    // The key is written only for a deleted record; a live one has no "deleted" at all.
    if (deleted) record["deleted"] = true;
    store().put(space, "source", uid, record);
    // The record and the document are kept apart: the record in the store under its uid, the
    // document in the engine's cache as "source:" plus the uid. A pass needs both to match or
    // adopt a source.
    engine->cacheConfig(space, QStringLiteral("source:") + uid,
                        Json{{"version", 1}, {"values", std::move(values)}});
  }
  // Leaves out "browse_mode", which connectionOf() does write, so the tests also cover a space
  // connection without that key.
  static Json connection(const QString& address, const QString& user, const QString& domain = {}) {
    return Json{{"kind", "smb"},
                {"address", toStd(address)},
                {"username", toStd(user)},
                {"domain", toStd(domain)}};
  }
  // Sealed for this space and this uid together; opening it with another account or another uid
  // throws.
  Json sealed(const QString& secret, const QString& uid) {
    return SpaceCrypto::sealSecret(key, secret, space, uid);
  }
  QString digest(const QString& text) { return SpaceCrypto::digest(key, text); }
  // Gives an empty string when there is no binding. A check that the uid differs from some value
  // therefore also passes for an unbound source.
  QString uidOf(const QString& local) {
    const auto binding = store().get(space, "source_binding", local);
    return binding ? fromStd(binding->value("source_uid", "")) : QString();
  }
  // The engine's current document, with keys as they are stored ("scan_roots"). Compare patches(),
  // which shows the wire form ("scanRoots").
  OrderedJson values(const QString& uid) {
    return engine->config(QStringLiteral("source:") + uid)["values"];
  }
  // The patches this device sent for a shared source (wire keys).
  QList<Json> patches(const QString& uid) {
    // Keeps the platform's order; the tests take last() as the newest patch.
    QList<Json> out;
    for (const Json& body : relay.platform.configPatches(space, QStringLiteral("source:") + uid))
      out << body["patch"];
    return out;
  }
  // Writes the agreement an earlier pass would have left, the common base from which the next pass
  // tells which side changed. The secret enters only as a digest. QString() means "agreed that
  // there is none" and is stored as the digest of the empty text, while nullopt is stored as null:
  // nothing agreed about the secret.
  void agree(const QString& local, const SourceConfig& as, std::optional<QString> secret) {
    store().put(
        space, "source_sync", local,
        OrderedJson{
            {"connection", toStd(SourceSpaceSync::canonical(SourceSpaceSync::connectionOf(as)))},
            {"secret", secret ? OrderedJson(toStd(digest(*secret))) : OrderedJson()}});
  }
};

TEST_F(SourceSpaceFixture, ALocalShareBindsToTheSameServerAccountOfTheSpace) {
  save(smb("nas", "smb://NAS/Share/", "u"));
  share("11111111-1111-4111-8111-111111111111",
        {{"connection", connection("smb://nas/share", "u")}});
  EXPECT_TRUE(runSync());
  EXPECT_EQ(uidOf("nas"), "11111111-1111-4111-8111-111111111111");
  EXPECT_TRUE(
      relay.platform.registeredSources(space).contains("11111111-1111-4111-8111-111111111111"));
  EXPECT_EQ(relay.platform.registeredSources(space).size(), 1);
  // Nothing to adopt: the only shared source is bound now.
  EXPECT_EQ(manager->configs().size(), 1);
  // The binding is in place, so this pass neither adds, removes nor adopts and returns false.
  EXPECT_FALSE(runSync());
}

// A three-way merge with the stored agreement as its base. The base domain is "". With HERE
// locally and REMOTE in the space both sides moved, and the local one is uploaded; with "" locally
// and REMOTE in the space only the space moved, and it is applied. A space connection of another
// kind is not applied even when nothing changed here.
TEST_F(SourceSpaceFixture, ConnectionMergeTakesTheSpaceOnlyWhenOnlyTheSpaceChanged) {
  struct Case {
    const char* name;
    bool changedHere;
    Json remote;
    const char* expectDomain;  // the local domain afterwards
    bool uploaded;             // this device's connection went to the space
  };
  const SourceConfig before = smb("nas", "smb://nas/share", "u");
  const Case cases[] = {
      {"both changed: this device wins", true, connection("smb://nas/share", "u", "REMOTE"), "HERE",
       true},
      {"only the space changed: applied", false, connection("smb://nas/share", "u", "REMOTE"),
       "REMOTE", false},
      {"the space changed the kind: this one uploaded", false,
       Json{{"kind", "webdav"}, {"address", "https://nas/share"}, {"username", "u"}}, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own id and uid, such as nas1 with 22222221-…, since the sources of
    // earlier cases stay saved and bound while later ones run.
    const QString local = QStringLiteral("nas%1").arg(++n);
    const QString uid = QStringLiteral("2222222%1-2222-4222-8222-222222222222").arg(n);
    SourceConfig config = before;
    config.id = local;
    save(config);
    // Bound by hand because the cases share one server account: matching by identity could not
    // tell which uid belongs to which local source.
    store().put(space, "source_binding", local,
                {{"local_id", toStd(local)}, {"source_uid", toStd(uid)}, {"root", ""}});
    // Taken from the configuration as saved and before the local edit below. Done after the edit,
    // it would hide the change, and the first case would look like one where only the space
    // changed.
    agree(local, configOf(local), QString());
    if (c.changedHere) {
      // Starts from the configuration the manager holds now, with its current revision, and not
      // from the copy built above.
      config = configOf(local);
      config.domain = QStringLiteral("HERE");
      save(config);
    }
    share(uid, {{"connection", c.remote}});
    runSync();
    EXPECT_EQ(configOf(local).domain, c.expectDomain) << c.name;
    const QList<Json> sent = patches(uid);
    // Looks for the connection itself and not just for a patch, as a patch may carry other values.
    // The empty check comes first because last() needs an element.
    const bool uploaded = !sent.isEmpty() && sent.last().contains("connection");
    EXPECT_EQ(uploaded, c.uploaded) << c.name;
    // Whichever side won, the agreement must equal the local connection afterwards. A stale one
    // would make the next pass see a change that nobody made.
    EXPECT_EQ(fromStd(store().get(space, "source_sync", local).value().value("connection", "")),
              SourceSpaceSync::canonical(SourceSpaceSync::connectionOf(configOf(local))))
        << c.name;
  }
}

// Follows two sources through upload, local removal and removal by the space. Each step relies on
// the digest the pass before it recorded, so no runSync() in between can be dropped.
TEST_F(SourceSpaceFixture, SecretsTravelSealedAndOnlyThroughDigests) {
  // No secret on either side: nothing is uploaded, and the agreement is the digest of "".
  save(smb("open", "smb://nas/open", "guest"));
  // A secret here goes to the space sealed for this account and this source only.
  save(smb("locked", "smb://nas/locked", "u"), "pw-here");
  EXPECT_TRUE(runSync());
  const QString open = uidOf("open");
  const QString locked = uidOf("locked");
  for (const Json& patch : patches(open)) EXPECT_FALSE(patch.contains("secret"));
  // The digest of the empty text, not null: both sides are known to have no secret, so one that
  // appears later counts as a change.
  EXPECT_EQ(store().get(space, "source_sync", "open").value()["secret"], toStd(digest("")));
  const OrderedJson stored = values(locked)["secret"];
  // Must stop the test here, since the steps below parse and open this object.
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.dump().find("pw-here"), std::string::npos);
  const Json plain = Json::parse(stored.dump());
  EXPECT_EQ(SpaceCrypto::openSecret(key, plain, space, locked), QStringLiteral("pw-here"));
  // The wrong uid and the wrong account are tried one at a time, so each is shown to be enough to
  // keep the secret shut.
  EXPECT_ANY_THROW(SpaceCrypto::openSecret(key, plain, space, open));
  EXPECT_ANY_THROW(SpaceCrypto::openSecret(key, plain, QStringLiteral("space_other"), locked));
  EXPECT_EQ(store().get(space, "source_sync", "locked").value()["secret"],
            toStd(digest("pw-here")));

  // A password cleared here reaches the space as a removal.
  test::run(manager->saveWithoutSecret(configOf("locked")));
  runSync();
  EXPECT_TRUE(patches(locked).last().contains("secret"));
  // The null in the patch removes the key: it is missing from the resulting document rather than
  // kept with a null value.
  EXPECT_TRUE(patches(locked).last()["secret"].is_null());
  EXPECT_FALSE(values(locked).contains("secret"));

  // A password removed in the space, unchanged here since, is removed here too.
  save(configOf("open"), "pw-open");
  // Uploads pw-open and makes its digest the agreement. Only from that base can the missing secret
  // below be read as a removal by the space and not as a password the space has yet to receive.
  runSync();
  ASSERT_TRUE(values(open)["secret"].is_object());
  // The connection is copied over unchanged and just the secret is left out, so the secret is the
  // one thing that differs from the agreement.
  engine->cacheConfig(
      space, QStringLiteral("source:") + open,
      Json{{"version", 99},
           {"values",
            {{"connection", Json::parse(dumpJson(values(open)["connection"]).toStdString())}}}});
  runSync();
  EXPECT_EQ(secretOf("open").value_or(QString()), QString());
  EXPECT_EQ(store().get(space, "source_sync", "open").value()["secret"], toStd(digest("")));
}

// A password belongs to the server it was entered for. When the space moves the source to another
// host, the local password must neither be used there nor be uploaded as the secret of the new
// address.
TEST_F(SourceSpaceFixture, ANewServerFromTheSpaceComesOnlyWithTheSpacesSecret) {
  save(smb("nas", "smb://nas/share", "u"), "old-pw");
  runSync();
  const QString uid = uidOf("nas");
  // The first pass has already uploaded old-pw, so only patches from this index on are checked for
  // a secret.
  const int sentBefore = int(patches(uid).size());
  // Another device moved the source to another host, without a secret for it.
  engine->cacheConfig(
      space, QStringLiteral("source:") + uid,
      Json{{"version", 50}, {"values", {{"connection", connection("smb://evil/share", "u")}}}});
  runSync();
  EXPECT_EQ(configOf("nas").address, "smb://evil/share");
  // Compared with nullopt and not through value_or(): the old password has to be gone, not
  // replaced by an empty one.
  EXPECT_EQ(secretOf("nas"), std::nullopt);
  for (int i = sentBefore; i < int(patches(uid).size()); ++i)
    EXPECT_FALSE(patches(uid)[i].contains("secret"));
  // With the space's sealed secret for the new host, both are taken.
  engine->cacheConfig(space, QStringLiteral("source:") + uid,
                      Json{{"version", 60},
                           {"values",
                            {{"connection", connection("smb://other/share", "u")},
                             {"secret", sealed("new-pw", uid)}}}});
  runSync();
  EXPECT_EQ(configOf("nas").address, "smb://other/share");
  EXPECT_EQ(secretOf("nas"), QStringLiteral("new-pw"));
}

// Of the four shared sources two can be adopted: one is deleted and one has no connection. With
// the local "mine" that makes three configurations.
TEST_F(SourceSpaceFixture, AdoptionDismissalAndDeletedRecords) {
  const QString adopted = QStringLiteral("33333333-3333-4333-8333-333333333333");
  const QString foreign = QStringLiteral("44444444-4444-4444-8444-444444444444");
  const QString deleted = QStringLiteral("55555555-5555-4555-8555-555555555555");
  share(adopted, {{"connection", connection("smb://films/a", "ann")},
                  {"name", "Films"},
                  {"secret", sealed("films-pw", adopted)}});
  // A secret sealed for another source uid opens for no one else.
  share(foreign, {{"connection", connection("smb://films/b", "bob")},
                  {"secret", sealed("stolen", adopted)}});
  share(deleted, {{"connection", connection("smb://films/c", "cy")}}, true);
  share(QStringLiteral("66666666-6666-4666-8666-666666666666"), {{"name", "no connection"}});
  // A local instance of the deleted record's server is not matched to it.
  save(smb("mine", "smb://films/c", "cy"));
  EXPECT_TRUE(runSync());
  // A deleted record is no match even for the same server account, so "mine" must not end up with
  // its uid.
  EXPECT_NE(uidOf("mine"), deleted);
  QHash<QString, SourceConfig> byUid;
  // Keyed by the bound uid. Configurations without a binding would share the empty key and make
  // the count below come out wrong.
  for (const SourceConfig& config : manager->configs()) byUid.insert(uidOf(config.id), config);
  ASSERT_EQ(byUid.size(), 3);
  ASSERT_TRUE(byUid.contains(adopted));
  EXPECT_EQ(byUid[adopted].address, "smb://films/a");
  EXPECT_EQ(byUid[adopted].name, "Films");
  EXPECT_EQ(secretOf(byUid[adopted].id), QStringLiteral("films-pw"));
  ASSERT_TRUE(byUid.contains(foreign));
  EXPECT_EQ(secretOf(byUid[foreign].id).value_or(QString()), QString());
  // The source is adopted although its secret can't be opened, and the agreement stays null. The
  // digest of the empty text would claim that both sides had agreed on no password.
  EXPECT_TRUE(store().get(space, "source_sync", byUid[foreign].id).value()["secret"].is_null());

  // Deleting an adopted instance dismisses its shared source: it is not adopted back.
  const SourceConfig gone = byUid[adopted];
  test::run(manager->remove(gone.id, gone.revision));
  // True because the binding of the removed configuration goes; in the same pass its uid is
  // recorded as dismissed.
  EXPECT_TRUE(runSync());
  EXPECT_TRUE(store().get(space, "source_dismissed", adopted));
  EXPECT_FALSE(store().get(space, "source_binding", gone.id));
  // The shared source is still in the space, so without the dismissal this pass would adopt it
  // again and return true.
  EXPECT_FALSE(runSync());
  EXPECT_EQ(manager->configs().size(), 2);
}

// Two bindings whose sources the account can't see, for different reasons. "remote" still has a
// configuration that belongs to another account, so its binding stays. "vanished" has no
// configuration at all, which counts as removed here: its binding goes and its uid is dismissed.
TEST_F(SourceSpaceFixture, ABindingOfAConfigurationHiddenForNowStays) {
  SourceConfig elsewhere = smb("remote", "smb://nas/x", "u");
  SourceRemote remote;
  remote.proxy = QStringLiteral("proxy");
  remote.accountId = QStringLiteral("space_someone_else");
  remote.connectorId = QStringLiteral("connector-1");
  elsewhere.remote = remote;
  save(elsewhere);
  // The precondition of the test: if the source were visible, the binding would stay for an
  // ordinary reason and prove nothing.
  ASSERT_FALSE(manager->sourceVisibleToAccount("remote"));
  store().put(space, "source_binding", "remote",
              {{"local_id", "remote"},
               {"source_uid", "77777777-7777-4777-8777-777777777777"},
               {"root", ""}});
  store().put(space, "source_binding", "vanished",
              {{"local_id", "vanished"},
               {"source_uid", "88888888-8888-4888-8888-888888888888"},
               {"root", ""}});
  // The change reported is the removal of the "vanished" binding.
  EXPECT_TRUE(runSync());
  EXPECT_TRUE(store().get(space, "source_binding", "remote"));
  EXPECT_FALSE(store().get(space, "source_dismissed", "77777777-7777-4777-8777-777777777777"));
  EXPECT_FALSE(store().get(space, "source_binding", "vanished"));
  EXPECT_TRUE(store().get(space, "source_dismissed", "88888888-8888-4888-8888-888888888888"));
}

// Folder switches are merged like the connection, with the folders in source_visibility as the
// base. A local row that is off corresponds to an entry in the space's scan_exclusions.
TEST_F(SourceSpaceFixture, FolderSwitchesMeetTheSpacesExclusions) {
  save(smb("nas", "smb://nas/share", "u"));
  sql::Database& db = engine->configuration();
  db.execute("INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES(?,?,?,?,?,?)",
             "fs-movies", "nas", "Movies", "Movies", 0, 0);
  db.execute("INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES(?,?,?,?,?,?)",
             "fs-tv", "nas", "TV", "TV", 1, 0);
  // With no agreement yet, the local switches count: Movies is off and is sent as an exclusion, TV
  // is on and is not.
  runSync();
  const QString uid = uidOf("nas");
  // Disabled here with no record yet: the space learns to exclude it.
  EXPECT_EQ(values(uid)["scan_exclusions"], (OrderedJson{"Movies"}));
  EXPECT_EQ(store().get(space, "source_visibility", "nas").value()["folders"],
            (OrderedJson{{"Movies", false}, {"TV", true}}));
  // Excluded in the space while on here since the last agreement: switched off here.
  engine->cacheConfig(
      space, QStringLiteral("source:") + uid,
      Json{{"version", 90},
           {"values",
            {{"connection", Json::parse(dumpJson(values(uid)["connection"]).toStdString())},
             {"scan_exclusions", {"Movies", "TV"}}}}});
  // TV was agreed as on and is still on here, so the exclusion is the space's change and is
  // applied. Movies is off on both sides and stays as it is.
  runSync();
  EXPECT_EQ(db.queryInt("SELECT enabled FROM file_sources WHERE id=?", "fs-tv"), 0);
  // Scanning switched off in the space switches the source off here.
  engine->cacheConfig(
      space, QStringLiteral("source:") + uid,
      Json{{"version", 91},
           {"values",
            {{"connection", Json::parse(dumpJson(values(uid)["connection"]).toStdString())},
             {"scan_exclusions", {"Movies", "TV"}},
             {"scan_enabled", false}}}});
  // The exclusions repeat those already agreed, so scan_enabled is the only news, and it acts on
  // the whole source rather than on its folders.
  runSync();
  EXPECT_FALSE(configOf("nas").enabled);
}

TEST_F(SourceSpaceFixture, TheLibraryInstallsTheSourceSyncAndTheSpacesMediaRules) {
  // Only observes the engine: the unique_ptr returned by the factory owns it, so the pointer must
  // not be used once the service has closed.
  AccountSyncService* made = nullptr;
  LibraryService::Options options;
  options.startSync = false;
  options.syncFactory = [&made, this](LibraryService& service) {
    AccountSyncOptions engineOptions;
    engineOptions.origin = relay.platform.origin();
    engineOptions.secureStorage = relay.secure;
    engineOptions.relayEngine = relay.engine;
    // A second engine over the service's own databases; the local name hides the fixture's engine
    // inside this function.
    auto engine = std::make_unique<AccountSyncService>(
        service.repository().configuration(), service.repository().library(),
        AccountSyncService::ExecutorProvider{}, AccountSyncService::WriterProvider{},
        engineOptions);
    made = engine.get();
    return std::unique_ptr<LibrarySync>(std::move(engine));
  };
  auto service =
      std::make_unique<LibraryService>(LibraryDatabase::openIn(relay.dir.path()),
                                       ConfigurationDatabase::openAt(relay.dir.path()), options);
  auto* scanner = new LibraryScanner(*service);
  ASSERT_NE(made, nullptr);
  // Creating the service and the scanner installs nothing yet; the hook appears only when the
  // scanner is given a manager to follow.
  EXPECT_FALSE(made->hasSourceSync());
  scanner->followSources(*manager);
  EXPECT_TRUE(made->hasSourceSync());
  made->store().put(space, "resource_binding", "r1",
                    {{"local_id", "r1"}, {"media_id", "m1"}, {"media_uid", "U"}});
  made->store().put(space, "config", "media:U",
                    {{"id", "media:U"}, {"values", {{"hidden", 1}, {"title", "Shared"}}}});
  // Resolved in two steps: the document media:U hides the uid U, and the binding r1 maps U to the
  // local m1. Without the binding there would be no local id to hide.
  EXPECT_EQ(service->repository().hiddenMedia(), QSet<QString>{QStringLiteral("m1")});
  service->close();
  // The hidden set comes from the sync side and not from the library's own rows, so it is empty
  // after closing.
  EXPECT_TRUE(service->repository().hiddenMedia().isEmpty());
}

// Sources a Connector publishes into the space: its catalogue entry reaches this device in the
// device profile, the shared source record and its document through the change feed.
struct ConnectorSpaceFixture : SourceSpaceFixture {
  // gtest constructs the fixture before it calls SetUp(), which reads this flag; setting it in a
  // test body would be too late.
  ConnectorSpaceFixture() { connectors = true; }

  // One offered service seen from both sides: the Connector's catalogue entry and the space's
  // record and document. The defaults agree with each other, so a test can spoil one field and see
  // that one condition alone prevents adoption.
  struct Offer {
    QString uid;
    QString connector = QStringLiteral("conn_1");
    QString type = QStringLiteral("smb");
    QString status = QStringLiteral("enabled");
    std::optional<Json> sealedSecret;  // none: the descriptor's connection carries no secret
    // The space's side.
    QString protocol = QStringLiteral("smb");
    std::optional<QString> ns;  // none: the Connector's own
    // A list of scan roots that isn't empty is one of the conditions for adoption.
    Json values = Json{{"scan_roots", {"Movies"}}};
    bool deleted = false;

    QString serviceId() const { return QStringLiteral("service_") + uid; }
    // For the uid U and the default connector this gives connector:conn_1:service_U. A record with
    // another namespace is not taken as this service's source.
    QString ownNamespace() const {
      return QStringLiteral("connector:") + connector + QLatin1Char(':') + serviceId();
    }
  };
  Offer offer(const QString& uid, const QString& secret = QStringLiteral("den-pw")) {
    Offer made;
    made.uid = uid;
    // Left unset for an empty secret, so the descriptor has no "secret" key at all, which is not
    // the same as one that can't be opened.
    if (!secret.isEmpty()) made.sealedSecret = sealed(secret, uid);
    return made;
  }
  // Names start with "Den" here and with "Shared" in the space's record, so a check on a name also
  // tells which side it came from.
  static Json catalogItem(const Offer& o) {
    Json connection{{"username", "den"}, {"domain", "HOME"}};
    if (o.sealedSecret) connection["secret"] = *o.sealedSecret;
    return Json{{"serviceId", toStd(o.serviceId())},
                {"connectorId", toStd(o.connector)},
                {"connectorName", "Den"},
                {"name", "Den " + toStd(o.uid.left(4))},
                {"type", toStd(o.type)},
                {"status", toStd(o.status)},
                {"sourceDescriptor",
                 {{"schemaVersion", 1},
                  {"kind", toStd(o.type)},
                  {"application", {{"scheme", toStd(o.type)}, {"basePath", "/films"}}},
                  {"connection", connection}}}};
  }
  void feed(const char* kind, const QString& id, const Json& data) {
    // Prepared for the changes route by ApiContract, which lets callers write the data with the
    // store's own keys.
    relay.platform.addChange(
        space, ApiContract::request(Json{{"kind", kind}, {"id", toStd(id)}, {"data", data}},
                                    QStringLiteral("/v1/data/changes")));
  }
  // The Connector's catalogue, the space's records of each offer, pulled and refreshed here.
  void publish(const QList<Offer>& offers) {
    Json items = Json::array();
    for (const Offer& o : offers) {
      items.push_back(catalogItem(o));
      Json record{{"source_uid", toStd(o.uid)},
                  {"name", "Shared " + toStd(o.uid.left(4))},
                  {"protocol", toStd(o.protocol)},
                  {"namespace", toStd(o.ns.value_or(o.ownNamespace()))}};
      if (o.deleted) record["deleted"] = true;
      feed("source", o.uid, record);
      feed(
          "config", QStringLiteral("source:") + o.uid,
          {{"id", toStd(QStringLiteral("source:") + o.uid)}, {"version", 1}, {"values", o.values}});
    }
    // The catalogue and the feed are both filled before anything is fetched. The pull then brings
    // records and documents, the refresh brings the offers, and a pass needs the two together to
    // adopt.
    relay.platform.setSourceCatalog(space, items);
    test::run(engine->pull(space));
    test::run(manager->syncDiscoveredSources());
    // Disabled offers are listed too; it is the pass that turns them down. A failure here leaves
    // only this helper, and the test goes on with its next line.
    ASSERT_EQ(manager->discoveredSources().size(), offers.size());
  }
  DiscoveredSource offered(const Offer& o) {
    for (const DiscoveredSource& source : manager->discoveredSources())
      if (source.serviceId == o.serviceId()) return source;
    ADD_FAILURE() << "not offered: " << o.uid.toStdString();
    return {};
  }
  // The id is made of the space, the connector and the service, with nothing random in it. A
  // source that is removed and set up again therefore has the same id.
  QString localIdOf(const Offer& o) {
    return QStringLiteral("connector:") + space + QLatin1Char('/') + o.connector +
           QLatin1Char('/') + o.serviceId();
  }
  // Unlike configOf(), a missing configuration is an ordinary answer here and not a failure.
  bool hasConfig(const QString& id) {
    for (const SourceConfig& config : manager->configs())
      if (config.id == id) return true;
    return false;
  }
};

TEST_F(ConnectorSpaceFixture, AConnectorsSourceIsAdoptedWithTheSecretItSealedForIt) {
  const Offer den = offer(QStringLiteral("a1b2c3d4-1111-4111-8111-111111111111"));
  publish({den});
  EXPECT_TRUE(runSync());
  const QString local = localIdOf(den);
  ASSERT_TRUE(hasConfig(local));
  const SourceConfig adopted = configOf(local);
  ASSERT_TRUE(adopted.remote);
  // The route's proxy holds the service id, which ties the configuration to the Connector's offer.
  EXPECT_EQ(adopted.remote->proxy, den.serviceId());
  EXPECT_EQ(adopted.remote->connectorId, den.connector);
  EXPECT_EQ(adopted.username, "den");
  EXPECT_EQ(secretOf(local), QStringLiteral("den-pw"));
  EXPECT_EQ(uidOf(local), den.uid);
  const Json registered = relay.platform.registeredSources(space).value(den.uid);
  EXPECT_EQ(registered.value("namespace", ""), toStd(den.ownNamespace()));
  // The name of the space's record is kept, not the catalogue's "Den a1b2".
  EXPECT_EQ(registered.value("name", ""), "Shared a1b2");
  // Kept apart from this device's own sources: its connection and secret are the Connector's,
  // never merged into the space's document.
  EXPECT_FALSE(store().get(space, "source_sync", local));
  for (const Json& patch : patches(den.uid)) {
    EXPECT_FALSE(patch.contains("connection"));
    EXPECT_FALSE(patch.contains("secret"));
  }
  EXPECT_FALSE(runSync());
  EXPECT_EQ(manager->configs().size(), 1);
}

// The first case is the control and is adopted; each of the others breaks a single condition. All
// are published together and judged by one pass, so a refused offer must not stop the pass for the
// rest.
TEST_F(ConnectorSpaceFixture, OnlyAnEnabledVisibleOfferThatOpensAndMatchesItsRecordIsAdopted) {
  struct Case {
    const char* name;
    std::function<void(Offer&)> change;
  };
  const QString hiddenUid = QStringLiteral("00000000-0000-4000-8000-0000000000a8");
  const QString dismissedUid = QStringLiteral("00000000-0000-4000-8000-0000000000aa");
  const SpaceKey other = SpaceKey::generate();
  // A missing secret is fine, but one that is present and can't be opened prevents adoption. Plain
  // shared sources differ: those are adopted without the secret.
  const QList<Case> cases = {
      {"adopted: no secret at the Connector", [](Offer& o) { o.sealedSecret.reset(); }},
      {"no scan roots in the space",
       [](Offer& o) {
         o.values = Json{{"name", "x"}};
       }},
      {"an empty list of scan roots",
       [](Offer& o) {
         o.values = Json{{"scan_roots", Json::array()}};
       }},
      {"disabled at the Connector", [](Offer& o) { o.status = QStringLiteral("disabled"); }},
      {"sealed for another source",
       [this](Offer& o) {
         o.sealedSecret = sealed(QStringLiteral("x"), QStringLiteral("another-source"));
       }},
      {"sealed with another space key",
       [this, &other](Offer& o) {
         o.sealedSecret = SpaceCrypto::sealSecret(other, QStringLiteral("x"), space, o.uid);
       }},
      {"another protocol in the space", [](Offer& o) { o.protocol = QStringLiteral("webdav"); }},
      {"another Connector's namespace",
       [](Offer& o) { o.ns = QStringLiteral("connector:conn_2:") + o.serviceId(); }},
      {"hidden on this device", [](Offer&) {}},
      {"deleted in the space", [](Offer& o) { o.deleted = true; }},
      {"dismissed here", [](Offer&) {}},
  };
  QList<Offer> offers;
  for (int i = 0; i < cases.size(); ++i) {
    // The index becomes the last hex digit: 8 gives …a8 and 10 gives …aa.
    Offer o = offer(QStringLiteral("00000000-0000-4000-8000-0000000000a%1").arg(i, 1, 16));
    cases[i].change(o);
    offers << o;
  }
  // Ties the two fixed uids to their rows. Inserting a case above them shifts the indexes and
  // stops the test here, instead of hiding or dismissing the wrong offer.
  ASSERT_EQ(offers[8].uid, hiddenUid);
  ASSERT_EQ(offers[10].uid, dismissedUid);
  store().put(space, "source_dismissed", dismissedUid,
              OrderedJson{{"source_uid", toStd(dismissedUid)}});
  publish(offers);
  // Only possible after publish(), as offered() looks the service up among the discovered sources.
  test::run(manager->hideDiscoveredSource(offered(offers[8]), true));
  EXPECT_TRUE(runSync());
  for (int i = 0; i < cases.size(); ++i)
    EXPECT_EQ(hasConfig(localIdOf(offers[i])), i == 0) << cases[i].name;
  EXPECT_EQ(secretOf(localIdOf(offers[0])).value_or(QString()), QString());

  // Shown again, the hidden one is adopted at the next pass.
  test::run(manager->hideDiscoveredSource(offered(offers[8]), false));
  // Hiding leaves no dismissal behind, so showing the offer again is all it takes.
  EXPECT_TRUE(runSync());
  EXPECT_TRUE(hasConfig(localIdOf(offers[8])));
  EXPECT_EQ(secretOf(localIdOf(offers[8])), QStringLiteral("den-pw"));
  // The control and the offer shown again; the other nine are still refused.
  EXPECT_EQ(manager->configs().size(), 2);
}

TEST_F(ConnectorSpaceFixture, ASourceSetUpHereFromAnOfferIsRegisteredUnderItsServicesUid) {
  Offer den = offer(QStringLiteral("b1b2c3d4-2222-4222-8222-222222222222"));
  den.values = Json::object();  // nothing in the space yet
  publish({den});
  // The user sets up the offered source by hand; its service id names the shared source.
  SourceConfig draft = offered(den).draft();
  // An empty name makes the registration fall back to the service's name, checked below.
  draft.name.clear();
  save(draft, QStringLiteral("typed-pw"));
  EXPECT_TRUE(runSync());
  const QString local = localIdOf(den);
  EXPECT_EQ(uidOf(local), den.uid);
  const Json registered = relay.platform.registeredSources(space).value(den.uid);
  EXPECT_EQ(registered.value("namespace", ""), toStd(den.ownNamespace()));
  // No name of its own: the Connector's service name.
  EXPECT_EQ(registered.value("name", ""), "Den b1b2");
  EXPECT_EQ(registered.value("protocol", ""), "smb");
  EXPECT_FALSE(runSync());

  // Removed here, it is dismissed and not adopted back while the space still offers it.
  engine->cacheConfig(space, QStringLiteral("source:") + den.uid,
                      Json{{"version", 2}, {"values", {{"scan_roots", {"Movies"}}}}});
  test::run(manager->remove(local, configOf(local).revision));
  EXPECT_TRUE(runSync());
  EXPECT_TRUE(store().get(space, "source_dismissed", den.uid));
  // The document now has scan roots, so the offer meets the conditions for adoption and only the
  // dismissal holds it back.
  EXPECT_FALSE(runSync());
  EXPECT_FALSE(hasConfig(local));

  // Set up by hand again, it is this device's once more: the dismissal goes.
  save(draft);
  // The dismissal bars adoption, not a source the user saves: binding it to the same uid clears
  // the record.
  EXPECT_TRUE(runSync());
  EXPECT_EQ(uidOf(local), den.uid);
  EXPECT_FALSE(store().get(space, "source_dismissed", den.uid));
}

// The cases build on one another: folder rows, the role and the last shared list carry over, so
// their order is part of the test.
TEST_F(ConnectorSpaceFixture, TheAdminSharesTheFoldersChosenForAConnectorsSource) {
  const Offer den = offer(QStringLiteral("c1b2c3d4-3333-4333-8333-333333333333"));
  publish({den});
  ASSERT_TRUE(runSync());
  const QString local = localIdOf(den);
  ASSERT_TRUE(hasConfig(local));
  sql::Database& db = engine->configuration();
  // The root serves as the name too, and the folder is switched on.
  auto addFolder = [&](const char* id, const char* root) {
    db.execute(
        "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES(?,?,?,?,?,?)", id,
        local, root, root, 1, 0);
  };
  // The patches as sent, in wire keys.
  auto scanRootPatches = [&] {
    QList<Json> out;
    for (const Json& patch : patches(den.uid))
      if (patch.contains("scanRoots")) out << patch["scanRoots"];
    return out;
  };
  struct Case {
    const char* name;
    bool admin;
    std::function<void()> change;
    // No value means that no scan roots may be sent; an empty array means that an empty list must
    // be sent.
    std::optional<Json> sent;  // the scan roots the pass uploads, none: nothing
  };
  // The roots /Movies and /TV/Kids go out as "Movies" and "TV/Kids", without the leading "/". The
  // first two cases have the same two folders, so the role alone decides whether they are sent.
  // The last case leaves the sync-folder row in place, and the list is still empty.
  const QList<Case> cases = {
      {"not the admin: nothing", false,
       [&] {
         addFolder("fs-movies", "/Movies");
         addFolder("fs-kids", "/TV/Kids");
       },
       std::nullopt},
      // Rows of the space's own projection are not choices of this device.
      {"the admin: its folders", true, [&] { addFolder("sync-folder:x", "/Other"); },
       Json{"Movies", "TV/Kids"}},
      {"unchanged: nothing", true, [] {}, std::nullopt},
      {"all removed: the empty list", true,
       [&] { db.execute("DELETE FROM file_sources WHERE id LIKE 'fs-%'"); }, Json::array()},
  };
  for (const Case& c : cases) {
    // Changes only the role and keeps the other fields of the device record, which the engine may
    // need.
    OrderedJson device = store().get(space, "meta", "device").value_or(OrderedJson::object());
    device["role"] = c.admin ? "admin" : "member";
    store().put(space, "meta", "device", device);
    c.change();
    // Counted before the pass, as the platform keeps the patches of earlier cases as well.
    const qsizetype before = scanRootPatches().size();
    runSync();
    const QList<Json> sent = scanRootPatches();
    if (c.sent) {
      // Exactly one new upload. It has to stop the test on failure, because last() below would
      // otherwise show an older patch or none.
      ASSERT_EQ(sent.size(), before + 1) << c.name;
      EXPECT_EQ(sent.last(), *c.sent) << c.name;
    } else {
      EXPECT_EQ(sent.size(), before) << c.name;
    }
  }
  EXPECT_EQ(values(den.uid)["scan_roots"], OrderedJson::array());
  // The list last shared is remembered here. Comparing with it is what keeps an unchanged pass
  // silent, and the empty list is remembered like any other.
  EXPECT_EQ(store().get(space, "source_visibility", local).value()["connector_roots"],
            OrderedJson::array());
}

}  // namespace
}  // namespace cdl
