/*
 * Drives the add-or-edit source form from typed address to stored source, against a source manager
 * prepared by the shared fixture. A test opens a form with form(), sets fields or runs sign-in,
 * search and folder browsing, then saves and checks the manager's configurations and stored
 * secrets. What lies outside is replaced through SourceFormServices: an in-memory drive, canned
 * search coroutines, or a fake HTTP server for the media sign-ins. Messages from the open forms
 * land in one shared list, so a failed save can be checked by its exact text. Forms must be
 * disposed before the manager they point to.
 */
#include "features/sources/controller/source_form_controller.h"

#include <gtest/gtest.h>

#include <QMap>

#include "core/async/detach.h"

#include "data/sources/cloud/cloud_file_source.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "ui/input/secret_input.h"

namespace cdl {
namespace {

using Field = SourceFormController::Field;

// A drive of three folders (top → Films → Action, and top → Music) on the real cloud frame; only
// the drive's own API calls are answered from a table.
class FormFakeDrive : public sources::CloudFileSource {
 public:
  // Both shared pointers come from the test: the counter outlives the drive, and the failing list
  // can be changed after the drive was made. The tree lives in the parent ids, with "top" as the
  // only entry that has none.
  FormFakeDrive(SourceConfig config, std::shared_ptr<CloudTokenSession> session, bool owns,
                std::shared_ptr<int> disposed, std::shared_ptr<QStringList> failing)
      : CloudFileSource(std::move(config), std::move(session), owns),
        disposed_(std::move(disposed)),
        failing_(std::move(failing)) {
    files_["top"] = {"top", "", true, std::nullopt, std::nullopt, {}};
    files_["films"] = {"films", "Films", true, QString("top"), std::nullopt, {}};
    files_["music"] = {"music", "Music", true, QString("top"), std::nullopt, {}};
    files_["action"] = {"action", "Action", true, QString("films"), std::nullopt, {}};
    // The one entry that is not a folder. It sits beside Action under Films, so listing Films
    // yields two children, of which the form should offer one.
    files_["clip"] = {"clip", "clip.mkv", false, QString("films"), 10, {}};
  }
  // Counts the call before the base class closes, so the count is raised even if that close fails.
  QCoro::Task<void> dispose() override {
    ++*disposed_;
    QCoro::Task<void> closing = CloudFileSource::dispose();
    co_await std::move(closing);
  }

 protected:
  // Starts at the folder chosen in the configuration, or at "top" when none is. It goes through
  // metadata(), so a root named in the failing list fails to open as well.
  QCoro::Task<sources::CloudFile> root() override {
    const QString id = config().cloudRootId.isEmpty() ? "top" : config().cloudRootId;
    QCoro::Task<sources::CloudFile> reading = metadata(id);
    sources::CloudFile file = co_await std::move(reading);
    co_return file;
  }
  // Being a coroutine, it delivers the exception where the task is awaited, not where it is
  // called. Ids missing from the table fail the same way as those in the failing list.
  QCoro::Task<sources::CloudFile> metadata(QString id) override {
    if (failing_->contains(id) || !files_.contains(id))
      throw PluginException(ErrorCode::notFound, "The folder is gone.", false);
    sources::CloudFile file = files_.value(id);
    co_return file;
  }
  // Gives all children in one page and ignores the page token. The map is walked in key order, so
  // "films" comes before "music"; "top" has no parent and so matches no folder id. The failing
  // list is not consulted here, only in metadata().
  QCoro::Task<sources::CloudPage> children(QString folderId, std::optional<QString>) override {
    sources::CloudPage page;
    for (const sources::CloudFile& file : files_)
      if (file.parentId == folderId) page.files << file;
    co_return page;
  }
  QCoro::Task<QUrl> download(QString) override { co_return QUrl(); }

 private:
  QMap<QString, sources::CloudFile> files_;
  std::shared_ptr<int> disposed_;
  std::shared_ptr<QStringList> failing_;
};

QCoro::Task<std::optional<CloudTokens>> formFakeSignIn(SourceKind) {
  // The expiry is 3,600,000,000 microseconds ahead, which is one hour, so the access token stays
  // valid for the length of the test.
  CloudTokens tokens{"a1", "r1", CloudTokens::nowMicros() + 3'600'000'000LL};
  std::optional<CloudTokens> out = tokens;
  co_return out;
}

// Adds to the manager fixture a loaded manager, the forms opened on it and the messages they
// report. A test may hold several forms at once, for example one that adds a source and one that
// then edits it.
class SourceFormControllerTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    manager_ = manager();
    // Loading is run to its end here, so a form finds the manager ready when its constructor runs.
    test::run(manager_->load());
  }
  // Forms keep a plain pointer to the manager, so they are disposed and destroyed first; the
  // manager is closed only when no form can call it.
  void TearDown() override {
    for (auto& c : controllers_) c->dispose();
    controllers_.clear();
    test::run(manager_->dispose());
  }

  // Opens a form that the fixture owns. The reference stays valid while further forms are added,
  // since the vector moves only the owning pointers; it ends in TearDown.
  SourceFormController& form(std::optional<SourceConfig> initial,
                             std::optional<SourceKind> kind = std::nullopt,
                             SourceFormServices services = {},
                             std::optional<QString> secret = std::nullopt) {
    // A test that brings its own sign-in, such as one aimed at the fake Plex addresses, keeps it;
    // otherwise the form gets a fresh one.
    if (!services.signIn) services.signIn = std::make_shared<sources::SourceSignIn>();
    controllers_.push_back(std::make_unique<SourceFormController>(
        std::move(initial), kind, std::move(secret), manager_.get(),
        [this](const QString& message) { messages_ << message; }, std::move(services)));
    return *controllers_.back();
  }

  // Asks the manager rather than the form, so a check sees what was really saved, whatever the
  // secret field shows.
  std::optional<QString> secretOf(const QString& id) {
    return test::run(manager_->storedSecret(id));
  }
  // Counts connection tests by the events they leave. The count runs over the whole test, so a
  // zero after a second save covers the first save too.
  int connectionTests() const {
    int n = 0;
    for (const auto& [name, properties] : *events_)
      if (name == "source_connection_completed") ++n;
    return n;
  }

  std::unique_ptr<SourceManager> manager_;
  // Declared after the manager, so that member destruction, which runs in reverse, also releases
  // the forms first.
  std::vector<std::unique_ptr<SourceFormController>> controllers_;
  QStringList messages_;
};

TEST_F(SourceFormControllerTest, TypedServerAddressesSplitIntoTheirFields) {
  const struct {
    SourceKind kind;
    const char* typed;
    const char* address;
    const char* port;
    const char* path;
    bool https;
  } cases[] = {
      {SourceKind::jellyfin, "https://h:8443/media/", "h", "8443", "media/", true},
      {SourceKind::webdav, "http://nas/dav", "nas", "80", "dav", false},
      {SourceKind::webdav, "https://nas", "nas", "443", "", true},
      {SourceKind::smb, "smb://files/Share/Films", "files", "445", "Share/Films", false},
      {SourceKind::emby, "http://[fd00::5]:8096/", "[fd00::5]", "8096", "", false},
      // Left as typed: a query, user information, a foreign scheme, an SMB port but 445.
      {SourceKind::jellyfin, "http://h/x?y=1", "http://h/x?y=1", "", "", false},
      {SourceKind::jellyfin, "http://u:p@h/", "http://u:p@h/", "", "", false},
      {SourceKind::jellyfin, "ftp://h/", "ftp://h/", "", "", false},
      {SourceKind::smb, "smb://files:446/Share", "smb://files:446/Share", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new form for each case, so no port, path or https flag carries over from the one before.
    SourceFormController& f = form(std::nullopt, c.kind);
    f.setText(Field::address, c.typed);
    f.normalizeAddress();
    EXPECT_EQ(f.text(Field::address), c.address);
    EXPECT_EQ(f.text(Field::port), c.port);
    EXPECT_EQ(f.text(Field::path), c.path);
    EXPECT_EQ(f.https(), c.https);
  }
}

TEST_F(SourceFormControllerTest, AnSmbPortOtherThan445FailsToSaveAndKeepsTheFields) {
  SourceFormController& f = form(std::nullopt, SourceKind::smb);
  f.setText(Field::address, "smb://files:446/Share");
  f.setText(Field::username, "ann");
  // The address still holds port 446, so the save stops before any connection test or storage. The
  // form must also leave its busy state, or the user could not correct the address and try again.
  EXPECT_FALSE(test::run(f.save()));
  EXPECT_EQ(messages_, QStringList{"SMB connections use port 445."});
  EXPECT_EQ(f.text(Field::address), "smb://files:446/Share");
  EXPECT_FALSE(f.busy());
  EXPECT_TRUE(manager_->configs().isEmpty());
  EXPECT_EQ(connectionTests(), 0);
}

TEST_F(SourceFormControllerTest, JellyfinSignsInWithThePasswordAsTypedAndAnUnchangedEditDoesNot) {
  test::FakeMediaServer server;
  server.json("POST", "/jf/Users/AuthenticateByName",
              R"({"User": {"Id": "u1"}, "AccessToken": "tok"})");
  SourceFormController& add = form(std::nullopt, SourceKind::jellyfin);
  // The "/jf/" base path is split off into the path field, and the sign-in request must put it
  // back in front of its own path; the fake server answers only there.
  add.setText(Field::address, server.url("/jf/").toString());
  add.normalizeAddress();
  add.setText(Field::username, "ann");
  add.password()->setText(" pass word ");
  ASSERT_TRUE(test::run(add.save())) << messages_.join("; ").toStdString();
  ASSERT_EQ(server.requestsTo("/jf/Users/AuthenticateByName").size(), 1);
  // Compared as parsed JSON, so key order and spacing do not matter while the spaces around the
  // password do.
  EXPECT_EQ(parseJson(server.requests().first().body),
            parseJson(QByteArray(R"({"Username": "ann", "Pw": " pass word "})")));
  // What is stored is the access token the server returned, not the password that was typed.
  EXPECT_EQ(secretOf(add.id()), "tok");
  EXPECT_EQ(manager_->configs().first().userId, "u1");
  // The sign-in stands in for the connection test.
  EXPECT_EQ(connectionTests(), 0);

  // Forgets the first sign-in, so that the empty list below speaks for the edit alone.
  server.clearRequests();
  // Only the name differs and no password is entered, so the save has no reason to contact the
  // server and must leave the stored token in place.
  SourceFormController& edit = form(manager_->configs().first());
  edit.setText(Field::name, "Living room");
  ASSERT_TRUE(test::run(edit.save())) << messages_.join("; ").toStdString();
  EXPECT_TRUE(server.requests().isEmpty());
  EXPECT_EQ(connectionTests(), 0);
  EXPECT_EQ(secretOf(add.id()), "tok");
  EXPECT_EQ(manager_->configs().first().name, "Living room");
}

TEST_F(SourceFormControllerTest, StoredPasswordsStayOutOfTheFieldAndEdgeSpacesAreKept) {
  SourceFormController& add = form(std::nullopt, SourceKind::smb);
  add.setText(Field::address, "files");
  add.setText(Field::path, "Share");
  add.setText(Field::username, "ann");
  add.password()->setText("  two spaces  ");
  ASSERT_TRUE(test::run(add.save())) << messages_.join("; ").toStdString();
  EXPECT_EQ(secretOf(add.id()), "  two spaces  ");

  SourceFormController& edit = form(manager_->configs().first());
  // The form learns about the stored secret some time after it is built, so the test waits for the
  // flag. The field itself must stay empty.
  ASSERT_TRUE(test::waitUntil([&] { return edit.password()->hasStored(); }));
  EXPECT_EQ(edit.password()->text(), "");
  EXPECT_EQ(edit.text(Field::address), "files");
  // The port was not typed when the source was added; 445 is the SMB default.
  EXPECT_EQ(edit.text(Field::port), "445");
  EXPECT_EQ(edit.text(Field::path), "Share");
  edit.setText(Field::name, "Files");
  ASSERT_TRUE(test::run(edit.save())) << messages_.join("; ").toStdString();
  // Saving with an empty password field means "unchanged", not "remove the password".
  EXPECT_EQ(secretOf(add.id()), "  two spaces  ");
  // A second save from the same form updates the same source.
  edit.setText(Field::name, "Files 2");
  ASSERT_TRUE(test::run(edit.save()));
  ASSERT_EQ(manager_->configs().size(), 1);
  EXPECT_EQ(manager_->configs().first().name, "Files 2");
}

TEST_F(SourceFormControllerTest, AConnectorSecretIsSavedWithoutEnteringTheField) {
  SourceConfig offered;
  offered.id = "connector:s/c/v";
  offered.kind = SourceKind::webdav;
  offered.address = "http://nas/dav";
  // The secret goes in beside the configuration, and the kind comes from the configuration itself.
  // The empty field and the stored value together show that the save took the handed-in secret.
  SourceFormController& f = form(offered, std::nullopt, {}, QString("sealed-open"));
  EXPECT_EQ(f.password()->text(), "");
  ASSERT_TRUE(test::run(f.save())) << messages_.join("; ").toStdString();
  EXPECT_EQ(secretOf(offered.id), "sealed-open");
}

TEST_F(SourceFormControllerTest, AFakeDriveSignsInWalksTwoFoldersDownAndSavesThatRoot) {
  auto disposed = std::make_shared<int>(0);
  auto failing = std::make_shared<QStringList>();
  SourceFormServices services;
  services.cloudSignIn = &formFakeSignIn;
  // Drives built here share one counter and one failing list. The secret argument goes unused,
  // because the tokens travel in the session.
  services.providerFactory = [disposed, failing](const SourceConfig& config, const QString&,
                                                 std::shared_ptr<CloudTokenSession> session,
                                                 bool owns) -> SourceObject {
    return std::make_shared<FormFakeDrive>(config, session, owns, disposed, failing);
  };
  SourceFormController& f = form(std::nullopt, SourceKind::onedrive, services);
  EXPECT_FALSE(f.canSave());
  test::run(f.loginCloud());
  ASSERT_TRUE(messages_.isEmpty()) << messages_.join("; ").toStdString();
  EXPECT_TRUE(f.canSave());
  EXPECT_EQ(f.cloudRootId(), "top");
  ASSERT_EQ(f.cloudFolders().size(), 2);
  const SourceEntry films = f.cloudFolders().first();
  EXPECT_EQ(films.name, "Films");

  test::run(f.browseCloudFolder(films));
  ASSERT_EQ(f.cloudFolders().size(), 1);  // the file is not offered
  test::run(f.browseCloudFolder(f.cloudFolders().first()));
  EXPECT_EQ(f.cloudFolderName(), "Action");
  // The trail grows by one per step down: Films, then Action. Going back shortens it to one.
  EXPECT_EQ(f.cloudTrail().size(), 2);
  EXPECT_TRUE(f.cloudFolders().isEmpty());

  // A folder that fails to open leaves the current one as it was.
  test::run(f.browseCloudFolder(std::nullopt, true));
  EXPECT_EQ(f.cloudFolderName(), "Films");
  *failing = {"action"};
  // The entry is built by hand from the source id and the folder id. Opening it fails in
  // metadata(), and name, root and trail must all still describe Films.
  test::run(f.browseCloudFolder(SourceEntry{std::nullopt, {f.id(), "action"}, "Action", true}));
  EXPECT_EQ(messages_, QStringList{"The folder is gone."});
  EXPECT_EQ(f.cloudFolderName(), "Films");
  EXPECT_EQ(f.cloudRootId(), "films");
  EXPECT_EQ(f.cloudTrail().size(), 1);
  failing->clear();
  messages_.clear();
  test::run(f.browseCloudFolder(f.cloudFolders().first()));

  ASSERT_TRUE(test::run(f.save())) << messages_.join("; ").toStdString();
  const SourceConfig saved = manager_->configs().first();
  EXPECT_EQ(saved.kind, SourceKind::onedrive);
  // The root saved is the folder opened last, not the drive's top.
  EXPECT_EQ(saved.cloudRootId, "action");
  EXPECT_EQ(saved.address, "onedrive://account");
  // The secret of a cloud source is the encoded token set, so it is decoded before the comparison.
  EXPECT_EQ(CloudTokens::decode(*secretOf(f.id())).accessToken, "a1");
  // Every throw-away drive was closed.
  EXPECT_GE(*disposed, 5);
}

TEST_F(SourceFormControllerTest, KindChangesAndRemoteAccessWithoutServices) {
  SourceFormController& f = form(std::nullopt, SourceKind::webdav);
  f.setText(Field::name, "Mine");
  f.setText(Field::address, "https://nas/dav/");
  f.normalizeAddress();
  f.password()->setText("pw");
  // Only the name survives a change of kind. Address, port, path, user, password and the https
  // flag belong to the old kind and are reset.
  f.changeKind(SourceKind::sftp);
  EXPECT_EQ(f.text(Field::name), "Mine");
  for (Field field : {Field::address, Field::port, Field::path, Field::username})
    EXPECT_EQ(f.text(field), "");
  EXPECT_EQ(f.password()->text(), "");
  EXPECT_FALSE(f.https());

  f.setText(Field::address, "host");
  // No proxy list was supplied, so switching remote access on finds nothing to select and the save
  // is refused with advice instead.
  f.setRemoteEnabled(true);
  EXPECT_FALSE(f.proxy());
  EXPECT_FALSE(test::run(f.save()));
  EXPECT_EQ(messages_,
            QStringList{"No remote services are available. Join a Space in Settings → Sync "
                        "Space, then refresh the remote services."});

  SourceFormServices services;
  services.remoteProxies = [] {
    return QList<RemoteProxy>{{"nas-sftp", 7001, QString("NAS"), QString("sftp")},
                              {"nas-web", 7002, std::nullopt, QString("webdav")}};
  };
  SourceFormController& g = form(std::nullopt, SourceKind::sftp, services);
  g.setRemoteEnabled(true);
  // Switching remote access on selects a proxy by itself: with two on offer, this SFTP form takes
  // "nas-sftp".
  EXPECT_EQ(g.proxy(), "nas-sftp");
}

TEST_F(SourceFormControllerTest, PlexSignsInPollsAndSavesTheChosenServersAddressAndToken) {
  test::FakeMediaServer server;
  sources::PlexAccountAddresses addresses;
  addresses.api = server.url("/api/v2/");
  addresses.resources = server.url("/api/v2/resources");
  addresses.signInPage = server.url("/auth");
  server.json("POST", "/api/v2/pins", R"({"id": 42, "code": "AB12", "expiresIn": 900})");
  // A null token means the user has not confirmed the sign-in yet.
  server.json("GET", "/api/v2/pins/42", R"({"authToken": null})");
  const QByteArray resources =
      R"([{"name": "Home", "provides": "server", "clientIdentifier": "m1", "accessToken": "st",
           "connections": [{"uri": ")" +
      server.url("/pms").toString().toUtf8() + R"(", "protocol": "http", "local": true}]}])";
  server.json("GET", "/api/v2/resources", resources);
  // Reports the same machine id, "m1", as the account's server list, so the address answers as the
  // server it is listed for.
  server.json("GET", "/pms/identity", R"({"MediaContainer": {"machineIdentifier": "m1"}})");
  SourceFormServices services;
  services.signIn = std::make_shared<sources::SourceSignIn>(addresses);
  QList<QUrl> opened;
  services.openUrl = [&opened](const QUrl& url) {
    opened << url;
    return true;
  };
  // Polls every 10 ms instead of the default two seconds, to keep the test short.
  services.plexPollInterval = std::chrono::milliseconds(10);
  SourceFormController& f = form(std::nullopt, SourceKind::plex, services);
  EXPECT_FALSE(f.canSave());
  // Started without waiting, because the login cannot finish until the test changes the server's
  // answer below.
  detach(f.loginPlex(), "plex");
  // Both flags are already set when the call returns, as the coroutine runs up to its first
  // suspension at once.
  EXPECT_TRUE(f.busy() && f.signingIn());
  // The user has not confirmed yet: the form keeps asking.
  ASSERT_TRUE(test::waitUntil([&] { return server.requestsTo("/api/v2/pins/42").size() >= 2; }));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(f.signInUri(), opened.first());
  // Replaces the pending answer, so a later poll receives the account token and the login can go
  // on to list the servers.
  server.json("GET", "/api/v2/pins/42", R"({"authToken": "acct"})");
  ASSERT_TRUE(test::waitUntil([&] { return !f.busy(); }));
  ASSERT_TRUE(messages_.isEmpty()) << messages_.join("; ").toStdString();
  ASSERT_EQ(f.servers().size(), 1);
  ASSERT_TRUE(f.selectedServer());  // the only server is chosen at once
  EXPECT_TRUE(f.canSave());
  ASSERT_TRUE(test::run(f.save())) << messages_.join("; ").toStdString();
  const SourceConfig saved = manager_->configs().first();
  EXPECT_EQ(saved.name, "Home");
  EXPECT_EQ(saved.address, server.url("/pms").toString());
  // The token stored is the chosen server's own, "st", not the account token "acct".
  EXPECT_EQ(secretOf(f.id()), "st");
}

TEST_F(SourceFormControllerTest, APlexAccountWithoutServersSaysSo) {
  test::FakeMediaServer server;
  sources::PlexAccountAddresses addresses;
  addresses.api = server.url("/api/v2/");
  addresses.resources = server.url("/api/v2/resources");
  server.json("POST", "/api/v2/pins", R"({"id": 7, "code": "C", "expiresIn": 900})");
  server.json("GET", "/api/v2/pins/7", R"({"authToken": "acct"})");
  server.json("GET", "/api/v2/resources", "[]");
  SourceFormServices services;
  services.signIn = std::make_shared<sources::SourceSignIn>(addresses);
  services.openUrl = [](const QUrl&) { return true; };
  SourceFormController& f = form(std::nullopt, SourceKind::plex, services);
  // Can be awaited directly, since the pin is already confirmed when the form first asks.
  test::run(f.loginPlex());
  EXPECT_EQ(messages_, QStringList{"No accessible servers in this Plex account."});
  EXPECT_FALSE(f.busy());
  EXPECT_TRUE(f.servers().isEmpty());
  // Without a server or a token nothing is saved.
  f.setManualPlex(true);
  // Manual entry supplies an address but no token, and the failed login left none to fall back on.
  f.setText(Field::address, "http://10.0.0.2:32400");
  messages_.clear();
  EXPECT_FALSE(test::run(f.save()));
  EXPECT_EQ(messages_, QStringList{"Enter an access token to connect."});
}

QCoro::Task<QList<sources::DlnaDevice>> formFoundOne() {
  co_return QList<sources::DlnaDevice>{{"Attic", QUrl("http://10.0.0.9:8200/rootDesc.xml")}};
}
QCoro::Task<QList<sources::DlnaDevice>> formFoundNone() { co_return {}; }
// The co_return after the throw makes this a coroutine, so the error appears when the task is
// awaited, as with a real search, and not at the call.
QCoro::Task<QList<sources::DlnaDevice>> formSearchFails() {
  throw std::runtime_error("no multicast route");
  co_return {};
}

TEST_F(SourceFormControllerTest, DlnaSearchesPickALoneServerAndStaySilentOnFailure) {
  SourceFormServices one;
  one.dlnaSearch = &formFoundOne;
  SourceFormController& f = form(std::nullopt, SourceKind::dlna, one);
  EXPECT_FALSE(f.canSave());
  test::run(f.searchDlna());
  ASSERT_TRUE(f.selectedDevice());
  EXPECT_EQ(f.text(Field::address), "http://10.0.0.9:8200/rootDesc.xml");
  EXPECT_TRUE(f.canSave());
  // The name field was left empty, so the draft takes the device's name.
  EXPECT_EQ(f.draft().name, "Attic");
  // Finding nothing and failing must look alike: a device list that is present but empty, unlike
  // the unset one before a search, and no longer searching.
  for (auto search : {&formFoundNone, &formSearchFails}) {
    SourceFormServices services;
    services.dlnaSearch = search;
    SourceFormController& g = form(std::nullopt, SourceKind::dlna, services);
    test::run(g.searchDlna());
    ASSERT_TRUE(g.devices());
    EXPECT_TRUE(g.devices()->isEmpty());
    EXPECT_FALSE(g.searching());
  }
  // Covers the three forms above, including the one whose search threw.
  EXPECT_TRUE(messages_.isEmpty());
}

}  // namespace
}  // namespace cdl
