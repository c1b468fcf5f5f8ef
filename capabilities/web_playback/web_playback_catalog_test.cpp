#include "capabilities/web_playback/web_playback_catalog.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTest>
#include <thread>

#include "capabilities/web_playback/web_playback_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_file_sources.h"
#include "data/library/library_sql.h"
#include "tests/support/fake_web_catalog.h"
#include "tests/support/home_library_fixture.h"
#include "tests/support/private_lan.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/web_client.h"

namespace cdl {
namespace {

// A source whose every file resolves to one address, its releases counted.
class WebAddressSource : public SourceCapability {
 public:
  WebAddressSource(std::shared_ptr<QUrl> address, std::shared_ptr<int> released)
      : address_(std::move(address)), released_(std::move(released)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext) override {
    BrowseResult none;
    co_return none;
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    auto counter = released_;
    auto stream =
        PlayableStream::create(*address_, {}, [counter] { return test::countWebRelease(counter); });
    co_return stream;
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<QUrl> address_;
  std::shared_ptr<int> released_;
};

class WebPlaybackCatalogTest : public test::HomeLibraryTest {
 protected:
  LibraryWebPlaybackCatalog catalog() { return {library_.get(), sources_.get()}; }
  // A browser's request straight into the service's handler, from 127.0.0.1.
  static net::HttpResponse callWeb(WebPlaybackService& service, const QByteArray& method,
                                   const QByteArray& target, const QByteArray& body = {},
                                   const QByteArray& cookie = {}) {
    net::HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = {{"Host", service.address()->mid(7).toLatin1()},
                       {"Content-Type", "application/json"},
                       {"X-Cinderlux", "1"}};
    if (!cookie.isEmpty()) request.headers.append({"Cookie", "cdl_web=" + cookie});
    request.body = body;
    request.peer = QHostAddress(QStringLiteral("127.0.0.1"));
    return test::run(service.handle(request));
  }
  // Starts the service on 127.0.0.1 (a port of the system's choice) and pairs one device.
  static QByteArray startAndPair(WebPlaybackService& service) {
    test::run(service.start(QStringLiteral("127.0.0.1")));
    const QByteArray body = QByteArray::fromStdString(
        Json{{"code", service.pairingCode()->toStdString()}, {"device", "Phone"}}.dump());
    for (const auto& [name, value] : callWeb(service, "POST", "/api/pair", body).headers)
      if (name == "Set-Cookie") return value.mid(8, 64);
    ADD_FAILURE() << "no cookie";
    return {};
  }
  static net::HttpResponse playWeb(WebPlaybackService& service, const QByteArray& cookie,
                                   const QString& id) {
    return callWeb(service, "POST", "/api/playback",
                   QByteArray::fromStdString(Json{{"id", id.toStdString()}}.dump()), cookie);
  }
  static std::string webErrorOf(const net::HttpResponse& answer) {
    const auto body = tryParseJson(answer.content);
    return body && body->is_object() ? body->value("error", std::string()) : std::string();
  }
  QStringList names(const QList<WebMedia>& items) {
    QStringList out;
    for (const WebMedia& m : items) out << m.name;
    return out;
  }
  sql::Database& configuration() { return library_->repository().configuration(); }
};

TEST(WebPlaybackStreams, OnlyFilesAndPlainLoopbackAddressesAreServedDirectly) {
  const std::pair<const char*, bool> cases[] = {{"file:///media/a.mkv", true},
                                                {"http://127.0.0.1:4000/token/a.mkv", true},
                                                {"http://127.0.0.1:4000/token/a.mkv?x=1", false},
                                                {"http://u:p@127.0.0.1:4000/token/a.mkv", false},
                                                {"https://127.0.0.1:4000/token/a.mkv", false},
                                                {"http://localhost:4000/a.mkv", false},
                                                {"http://192.168.1.5:8096/Videos/1/stream", false},
                                                {"smb://nas/share/a.mkv", false}};
  for (const auto& [address, servable] : cases)
    EXPECT_EQ(webServableStream(QUrl(QString::fromLatin1(address))), servable) << address;
}

TEST_F(WebPlaybackCatalogTest, SharedScopesSettingAndShareableFolders) {
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  const QString shows = scanFolder("Shows", {"Show.S01E01.mkv"});
  LibraryWebPlaybackCatalog web = catalog();
  EXPECT_TRUE(web.loadSharedScopes().isEmpty());
  ConfigurationDatabase::writeSetting(configuration(), "web_playback", "shared_scopes",
                                      Json{{"not", "an array"}});
  EXPECT_TRUE(web.loadSharedScopes().isEmpty());
  ConfigurationDatabase::writeSetting(configuration(), "web_playback", "shared_scopes",
                                      Json::array({1, films.toStdString(), nullptr}));
  EXPECT_EQ(web.loadSharedScopes(), QSet<QString>{films});
  web.saveSharedScopes({films, shows});
  EXPECT_EQ(web.loadSharedScopes(), (QSet<QString>{films, shows}));

  QList<WebShareScope> scopes = web.scopes();
  ASSERT_EQ(scopes.size(), 2);
  EXPECT_EQ(scopes[0].id, films);
  EXPECT_EQ(scopes[0].name, "Films");
  // Without a name of its own a folder takes its connection's, then its id.
  LibraryFileSourceStore::renameFileSource(configuration(), shows, QString());
  scopes = web.scopes();
  EXPECT_EQ(scopes[1].name, "Shows");
  // A disabled folder is not offered and its items are not found, though still stored.
  const QString showFile = resourceOf("Show.S01E01.mkv");
  EXPECT_TRUE(web.find({films, shows}, showFile));
  EXPECT_TRUE(web.contains({films, shows}, showFile));
  scanner_->setFileSourceEnabled(shows, false);
  EXPECT_EQ(web.scopes().size(), 1);
  EXPECT_FALSE(web.find({films, shows}, showFile));
  EXPECT_FALSE(web.contains({films, shows}, showFile));
  // The enabled folders are remembered between lookups: switching back on is seen at once too.
  scanner_->setFileSourceEnabled(shows, true);
  EXPECT_TRUE(web.contains({films, shows}, showFile));
  scanner_->setFileSourceEnabled(shows, false);
  EXPECT_TRUE(web.loadSharedScopes().contains(shows));
}

TEST_F(WebPlaybackCatalogTest, ListsFindsOpensAndRecordsProgressOfSharedItems) {
  const QString outside = homeFolder("Private") + "/secret.mkv";
  QDir().mkpath(homeFolder("Private"));
  QFile secret(outside);
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write("secret");
  secret.close();
  QDir().mkpath(homeFolder("Films"));
  ASSERT_TRUE(QFile::link(outside, homeFolder("Films") + "/link.mkv"));
  const QString films =
      scanFolder("Films", {"Movie.2019.mkv", ".hidden.mkv", "Alpha.mp4", "Zulu.webm"});
  const QString shows = scanFolder("Shows", {"Show.S01E01.mkv"});
  identify("Zulu.webm", "movie", "Aardvark");
  LibraryWebPlaybackCatalog web = catalog();
  const QSet<QString> shared{films};

  const QList<WebMedia> all = test::run(web.list(shared, 0, QString()));
  const QStringList listed = names(all);
  EXPECT_FALSE(listed.contains(".hidden.mkv"));
  EXPECT_FALSE(listed.contains("Show.S01E01.mkv"));
  EXPECT_TRUE(listed.contains("Movie.2019.mkv"));
  EXPECT_TRUE(listed.contains("Alpha.mp4"));
  const auto zulu =
      std::find_if(all.begin(), all.end(), [](const WebMedia& m) { return m.name == "Zulu.webm"; });
  ASSERT_NE(zulu, all.end());
  EXPECT_EQ(zulu->title, "Aardvark");  // the projected title
  EXPECT_EQ(names(test::run(web.list(shared, 0, "alph"))), QStringList{"Alpha.mp4"});
  // Case folds for every script that has case: "É" finds "é"; Chinese is matched as it stands.
  identify("Alpha.mp4", "movie", QStringLiteral("Été à Paris"));
  identify("Movie.2019.mkv", "movie", QStringLiteral("花樣年華"));
  for (const auto& [query, found] :
       {std::pair{QStringLiteral("ÉTÉ"), QStringList{"Alpha.mp4"}},
        std::pair{QStringLiteral("été À"), QStringList{"Alpha.mp4"}},
        std::pair{QStringLiteral("年華"), QStringList{"Movie.2019.mkv"}},
        std::pair{QStringLiteral("ZULU"), QStringList{"Zulu.webm"}},
        std::pair{QStringLiteral("nothing like it"), QStringList{}}})
    EXPECT_EQ(names(test::run(web.list(shared, 0, query))), found) << query.toStdString();
  EXPECT_TRUE(test::run(web.list(shared, 48, QString())).isEmpty());
  EXPECT_TRUE(test::run(web.list({}, 0, QString())).isEmpty());
  EXPECT_FALSE(web.find(shared, resourceOf("Show.S01E01.mkv")));
  EXPECT_FALSE(web.find(shared, resourceOf(".hidden.mkv")));

  const auto movie = web.find(shared, resourceOf("Movie.2019.mkv"));
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->toJson(), (Json{{"id", movie->id.toStdString()},
                                   {"title", movie->title.toStdString()},
                                   {"name", "Movie.2019.mkv"},
                                   {"positionMs", 0},
                                   {"completed", false}}));
  const auto stream = test::run(web.open(*movie));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->uri().scheme(), "file");
  test::run(stream->release());

  // A link inside the shared folder that leads out of it is never listed (served, see below).
  EXPECT_FALSE(listed.contains("link.mkv"));

  const QString session = test::run(web.beginProgress(*movie));
  EXPECT_FALSE(session.isEmpty());
  test::run(web.saveProgress(*movie, session, 20'000, 60'000, false));
  EXPECT_EQ(library_->progressOf(movie->id)->position, std::chrono::milliseconds(20'000));
  EXPECT_EQ(web.find(shared, movie->id)->positionMs, 20'000);
  QList<qint64> positions;
  for (const WebMedia& m : test::run(web.list(shared, 0, QString())))
    positions << (m.id == movie->id ? m.positionMs - 20'000 : m.positionMs);
  EXPECT_EQ(positions, QList<qint64>(positions.size(), 0));
  // Watched to the end: listed as completed.
  test::run(web.saveProgress(*movie, session, 60'000, 60'000, true));
  EXPECT_TRUE(web.find(shared, movie->id)->completed);
  EXPECT_EQ(web.find(shared, movie->id)->toJson()["completed"], true);
}

// A page is read on the library's query thread, over its own connection: what the UI thread's
// connection has not committed is not seen there (a read on the UI thread would see it).
TEST_F(WebPlaybackCatalogTest, PagesAreReadOnTheLibrarysQueryThread) {
  const QString films = scanFolder("Films", {"Movie.2019.mkv", "Alpha.mp4"});
  LibraryWebPlaybackCatalog web = catalog();
  sql::Database& own = library_->repository().library();
  own.exec("BEGIN");
  own.execute("UPDATE resources SET name='Uncommitted.mkv' WHERE name='Movie.2019.mkv'");
  const QStringList seen = names(test::run(web.list({films}, 0, QString())));
  own.exec("ROLLBACK");
  EXPECT_EQ(seen, (QStringList{"Alpha.mp4", "Movie.2019.mkv"}));
}

// Pages asked for one after another start after the last item of the page before (on the title
// index): together they are the whole list in title order, ties of title across a page's end
// included, and an item added ahead meanwhile neither repeats nor hides one. A page at an offset
// never asked for in turn still counts from the start.
TEST_F(WebPlaybackCatalogTest, PagesInTurnCoverTheListOnceInTitleOrder) {
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  test::addBulkFilms(*library_, 130);
  test::run(library_->write([](LibraryWriteScope& scope) {
    sql::Database& db = scope.database();
    db.execute(
        "INSERT INTO resource_locators(source,item,resource_id) SELECT source,item,id FROM "
        "resources WHERE id LIKE 'bulk-r-%'");
    // Three files of one title across the first page's end.
    db.execute("UPDATE media SET title='Film 00049' WHERE id IN ('bulk-00048','bulk-00050')");
  }));
  LibraryWebPlaybackCatalog web = catalog();
  const QSet<QString> shared{films};
  QStringList expected;
  {
    auto statement = library_->repository().library().prepare(
        "SELECT r.name FROM resources r JOIN media m ON m.id=r.media_id ORDER BY m.title,r.id");
    while (statement.step()) expected << statement.textAt(0);
  }
  ASSERT_EQ(expected.size(), 130);
  QStringList paged = names(test::run(web.list(shared, 0, QString())));
  ASSERT_EQ(paged.size(), 48);
  // Added ahead of the second page: a page by plain offset would show the 48th item again.
  test::run(library_->write([](LibraryWriteScope& scope) {
    scope.database().execute("UPDATE media SET title='Film 00000' WHERE id='bulk-00130'");
  }));
  expected.removeAll("Film 00130.mkv");
  for (int offset = 48; offset < 144; offset += 48)
    paged += names(test::run(web.list(shared, offset, QString())));
  EXPECT_EQ(paged, expected);
  EXPECT_EQ(names(test::run(web.list(shared, 1, QString()))).first(), expected[0]);
}

// A page at an offset never asked for in turn starts from the nearest sampled key of the listing
// once the sample is read: the same items as counting from the start, on either side of a
// sampled key, and once the library moves ahead of it the sample is not trusted.
TEST_F(WebPlaybackCatalogTest, PagesAtFarOffsetsStartFromSampledKeys) {
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  test::addBulkFilms(*library_, 2500);
  test::run(library_->write([](LibraryWriteScope& scope) {
    scope.database().execute(
        "INSERT INTO resource_locators(source,item,resource_id) SELECT source,item,id FROM "
        "resources WHERE id LIKE 'bulk-r-%'");
  }));
  auto expectedNames = [this] {
    QStringList out;
    auto statement = library_->repository().library().prepare(
        "SELECT r.name FROM resources r JOIN media m ON m.id=r.media_id ORDER BY m.title,r.id");
    while (statement.step()) out << statement.textAt(0);
    return out;
  };
  LibraryWebPlaybackCatalog web = catalog();
  const QSet<QString> shared{films};
  ASSERT_EQ(test::run(web.list(shared, 0, QString())).size(), 48);
  // A late write of the set-up (a busy machine) stops a sample; the next listing reads it again.
  ASSERT_TRUE(test::waitUntil([&] {
    if (web.offsetsSampled(shared)) return true;
    test::run(web.list(shared, 0, QString()));
    return web.offsetsSampled(shared);
  }, 120000));
  QStringList expected = expectedNames();
  ASSERT_EQ(expected.size(), 2500);
  for (const int offset : {999, 1000, 1001, 2037, 2499}) {
    const QStringList page = names(test::run(web.list(shared, offset, QString())));
    EXPECT_EQ(page, expected.mid(offset, 48)) << offset;
  }
  test::run(library_->write([](LibraryWriteScope& scope) {
    scope.database().execute("UPDATE media SET title='Film 00000' WHERE id='bulk-02400'");
  }));
  expected = expectedNames();
  EXPECT_FALSE(web.offsetsSampled(shared));
  EXPECT_EQ(names(test::run(web.list(shared, 2037, QString()))), expected.mid(2037, 48));
}

// Every media request of a session checks its item: answered from memory until something the
// check reads moves (here a commit of the writer), then read again, on the query thread when
// asked that way.
TEST_F(WebPlaybackCatalogTest, ItemChecksAreRememberedUntilTheLibraryMoves) {
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  LibraryWebPlaybackCatalog web = catalog();
  const QString film = resourceOf("Movie.2019.mkv");
  int statements = 0;
  setLibrarySqlObserver([&statements](const LibrarySql&) { ++statements; });
  EXPECT_TRUE(web.contains({films}, film));
  EXPECT_GT(statements, 0);
  // A write of the set-up may still land on a busy machine: once the library is still, the check
  // is answered from memory.
  ASSERT_TRUE(test::waitUntil([&] {
    const int before = statements;
    web.contains({films}, film);
    return statements == before;
  }));
  const int first = statements;
  EXPECT_TRUE(web.contains({films}, film));
  EXPECT_TRUE(test::run(web.containsAsync({films}, film)));
  EXPECT_EQ(statements, first);
  setLibrarySqlObserver({});
  test::run(library_->write([](LibraryWriteScope& scope) {
    scope.database().execute("UPDATE evidence SET available=0");
  }));
  EXPECT_FALSE(test::run(web.containsAsync({films}, film)));
  EXPECT_FALSE(web.contains({films}, film));
  EXPECT_FALSE(web.contains({}, film));
}

// The server's threads answer a session's media from the service's last check only while its
// mark holds: a mark, taken on any thread, moves with a commit of the writer or of any other
// connection on either file, and with a change the library announced; once the library closes
// there is none.
TEST_F(WebPlaybackCatalogTest, CheckMarksMoveWithEveryCommitAndAnnouncedChange) {
  scanFolder("Films", {"Movie.2019.mkv"});
  LibraryWebPlaybackCatalog web = catalog();
  const std::shared_ptr<WebCheckMarks> marks = web.checkMarks();
  ASSERT_TRUE(marks);
  auto take = [&marks] {
    std::optional<WebCheckMark> mark;
    std::thread([&] { mark = marks->take(); }).join();
    return mark;
  };
  const QString libraryFile = LibraryRepository::fileOf(library_->repository().library());
  const QString configurationFile = LibraryRepository::fileOf(configuration());
  struct Move {
    const char* what;
    std::function<void()> make;
  };
  const Move moves[] = {
      {"a commit of the writer",
       [&] {
         test::run(library_->write([](LibraryWriteScope& scope) {
           scope.database().execute("UPDATE evidence SET available=available");
         }));
       }},
      {"another connection's commit on the library",
       [&] {
         sql::Database other = sql::Database::open(libraryFile, sql::OpenMode::ReadWrite);
         other.execute("UPDATE evidence SET available=available");
       }},
      {"another connection's commit on the configuration",
       [&] {
         sql::Database other = sql::Database::open(configurationFile, sql::OpenMode::ReadWrite);
         ConfigurationDatabase::writeSetting(other, "web_playback", "test", Json(1));
       }},
      {"a change the library announced", [&] { library_->notifyChanged(); }},
  };
  for (const Move& move : moves) {
    // A change notice of the set-up (or of the move before) may still come on a busy machine.
    std::optional<WebCheckMark> before;
    ASSERT_TRUE(test::waitUntil([&] {
      before = take();
      return before && take() == before;
    })) << move.what;
    move.make();
    EXPECT_TRUE(test::waitUntil([&] { return take() != before; })) << move.what;
  }
  library_->close();
  EXPECT_FALSE(take());
}

// A media-server address, HTTPS or a loopback address with a query needs the stream gateway:
// the stream is released and the playback refused; a plain loopback address plays.
TEST_F(WebPlaybackCatalogTest, AStreamThatNeedsTheGatewayIsReleasedAndRefused) {
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  auto address = std::make_shared<QUrl>();
  auto released = std::make_shared<int>(0);
  SourceManagerOptions options;
  const QString home = homeDir_.path();
  options.openConfiguration = [home]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(home));
  };
  options.secureStorage = homeStorage_;
  options.factory = [address, released](const SourceConfig&, const QString&,
                                        std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    return std::make_shared<WebAddressSource>(address, released);
  };
  SourceManager resolving(options);
  test::run(resolving.load());
  WebPlaybackService::Options serviceOptions;
  serviceOptions.port = 0;
  WebPlaybackService service(
      std::make_shared<LibraryWebPlaybackCatalog>(library_.get(), &resolving), serviceOptions);
  test::run(service.setSharedScopes({films}));
  const QByteArray cookie = startAndPair(service);
  const QString movie = resourceOf("Movie.2019.mkv");
  for (const char* refused :
       {"http://192.168.1.20:8096/Videos/1/stream", "https://127.0.0.1:4000/token/a.mkv",
        "http://127.0.0.1:4000/token/a.mkv?api_key=1"}) {
    *address = QUrl(QString::fromLatin1(refused));
    const int before = *released;
    const net::HttpResponse answer = playWeb(service, cookie, movie);
    EXPECT_EQ(answer.status, 422) << refused;
    EXPECT_EQ(webErrorOf(answer), "source_requires_gateway") << refused;
    EXPECT_EQ(*released, before + 1) << refused;
  }
  EXPECT_TRUE(service.sessions().isEmpty());
  *address = QUrl(QStringLiteral("http://127.0.0.1:4000/token/a.mkv"));
  EXPECT_EQ(playWeb(service, cookie, movie).status, 200);
  ASSERT_EQ(service.sessions().size(), 1);
  EXPECT_EQ(service.sessions().front()->stream->uri(), *address);
  test::run(service.shutdown());
  EXPECT_EQ(*released, 4);
  test::run(resolving.dispose());
}

// A link inside a shared folder that leads out of it is refused by the local source itself,
// even when the library holds a row for it.
TEST_F(WebPlaybackCatalogTest, ALinkLeadingOutOfASharedFolderIsRefusedByTheLocalSource) {
  QDir().mkpath(homeFolder("Private"));
  QFile secret(homeFolder("Private") + "/secret.mkv");
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write("secret");
  secret.close();
  QDir().mkpath(homeFolder("Films"));
  ASSERT_TRUE(QFile::link(secret.fileName(), homeFolder("Films") + "/link.mkv"));
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  const QString movie = resourceOf("Movie.2019.mkv");
  ASSERT_TRUE(resourceOf("link.mkv").isEmpty()) << "the scan took the link";
  // The row a scan would have made for the link, beside the film's.
  sql::Database& db = library_->repository().library();
  db.execute(
      "INSERT INTO resources(id,media_id,source,item,name,size) SELECT 'link-r',media_id,source,"
      "replace(item,'Movie.2019.mkv','link.mkv'),'link.mkv',size FROM resources WHERE id=?",
      movie);
  db.execute(
      "INSERT INTO resource_locators(source,item,resource_id) SELECT source,"
      "replace(item,'Movie.2019.mkv','link.mkv'),'link-r' FROM resource_locators WHERE "
      "resource_id=?",
      movie);
  db.execute(
      "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT file_source_id,"
      "'link-r',seen,available FROM evidence WHERE resource_id=?",
      movie);
  LibraryWebPlaybackCatalog web = catalog();
  ASSERT_TRUE(web.find({films}, "link-r")) << "the catalog itself offers the link";

  WebPlaybackService::Options options;
  options.port = 0;
  WebPlaybackService service(
      std::make_shared<LibraryWebPlaybackCatalog>(library_.get(), sources_.get()), options);
  test::run(service.setSharedScopes({films}));
  const QByteArray cookie = startAndPair(service);
  const net::HttpResponse refused = playWeb(service, cookie, "link-r");
  EXPECT_EQ(refused.status, 502) << refused.content.toStdString();
  EXPECT_EQ(webErrorOf(refused), "media_unavailable");
  EXPECT_TRUE(service.sessions().isEmpty());
  EXPECT_EQ(playWeb(service, cookie, movie).status, 200);
  test::run(service.shutdown());
}

// The whole path over the real library: pair, list, play the bytes of a shared file, report,
// and the library's progress row follows.
TEST_F(WebPlaybackCatalogTest, ABrowserPlaysASharedFileThroughTheLibrary) {
  CDL_RUN_IN_PRIVATE_LAN();
  const QString films = scanFolder("Films", {"Movie.2019.mkv"});
  auto catalogue = std::make_shared<LibraryWebPlaybackCatalog>(library_.get(), sources_.get());
  WebPlaybackService service(catalogue);
  test::run(service.setSharedScopes({films}));
  test::run(service.start(QString::fromLatin1(test::kLanAddress)));
  const QString base = *service.address();
  const QStringList json{"Host: 192.168.77.2:8090", "Content-Type: application/json",
                         "X-Cinderlux: 1"};
  const QByteArray pairing = QByteArray::fromStdString(
      Json{{"code", service.pairingCode()->toStdString()}, {"device", "Phone"}}.dump());
  const test::WebReply paired = test::webFetch("POST", base + "/api/pair", json, pairing);
  ASSERT_EQ(paired.status, 200);
  const QString cookie = "Cookie: " + paired.header("set-cookie").split(';').front();
  const test::WebReply page =
      test::webFetch("GET", base + "/api/library", {"Host: 192.168.77.2:8090", cookie});
  ASSERT_EQ(page.json()["items"].size(), 1u);
  const std::string id = page.json()["items"][0]["id"];
  const test::WebReply started =
      test::webFetch("POST", base + "/api/playback", json + QStringList{cookie},
                     QByteArray::fromStdString(Json{{"id", id}}.dump()));
  ASSERT_EQ(started.status, 200) << started.body.toStdString();
  const QString url = QString::fromStdString(started.json()["url"]);
  const test::WebReply bytes =
      test::webFetch("GET", base + url, {"Host: 192.168.77.2:8090", cookie, "Range: bytes=4-"});
  EXPECT_EQ(bytes.status, 206);
  EXPECT_EQ(bytes.body, QByteArray("not really a film").mid(4));
  const QString progress = url.chopped(6) + "/progress";
  const test::WebReply reported =
      test::webFetch("POST", base + progress, json + QStringList{cookie},
                     R"({"positionMs":20000,"durationMs":60000,"completed":false})");
  EXPECT_EQ(reported.status, 200) << reported.body.toStdString();
  EXPECT_EQ(library_->progressOf(QString::fromStdString(id))->position,
            std::chrono::milliseconds(20'000));
  // Switching the folder off refuses the very next media request, though no sweep ran.
  scanner_->setFileSourceEnabled(films, false);
  const test::WebReply refused =
      test::webFetch("GET", base + url, {"Host: 192.168.77.2:8090", cookie, "Range: bytes=4-"});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json()["error"], "session_ended");
  test::run(service.shutdown());
}

}  // namespace
}  // namespace cdl
