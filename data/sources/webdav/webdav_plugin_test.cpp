/*
 * Exercises the WebDAV source at three levels: against a live Apache server, against small
 * in-process HTTP servers that record requests or shape the answers, and through direct calls for
 * address building, XML parsing and status mapping. The live cases share one server for the suite
 * and run for each parameter value. Before each of them the share folder named by the parameter is
 * wiped and refilled, so a case can write freely. Failures are compared through pluginFailure,
 * whose pair holds the error code first and the text second.
 */
#include "data/sources/webdav/webdav_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/util/format_error.h"
#include "data/net/http_server.h"
#include "tests/support/chunk_stream.h"
#include "tests/support/gateway_playback.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"
#include "tests/support/webdav_server.h"

namespace cdl::sources {
namespace {

// The id is the same "dav" that the cases put into their ResourceRef and CallContext values, so
// keep them equal when changing it.
SourceConfig davConfig(const QUrl& address,
                       const QString& user = QString::fromLatin1(test::WebDavServer::kUser)) {
  SourceConfig config;
  config.id = "dav";
  config.kind = SourceKind::webdav;
  config.name = "dav";
  config.address = address.toString();
  config.username = user;
  config.requestTimeoutSeconds = 10;
  return config;
}

using test::ChunkStream;
using test::pluginFailure;

// Paths relative to the root, sorted because QDirIterator promises no order. Hidden files are
// included so that leftover temporaries with a leading dot show up. The root must come without a
// trailing slash: below "/srv/a/b" the file "/srv/a/b/x.bin" becomes "x.bin", since mid() drops
// the root and one separator.
QStringList filesBelow(const QString& root) {
  QStringList out;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next().mid(root.size() + 1);
  out.sort();
  return out;
}

// The parameter serves twice: as the share's folder below the document root and as the first path
// segment of its address. Expected ids are therefore built from shareRoot(), never from a fixed
// name.
class WebDavServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs once for the whole suite. When Apache is missing or does not start, server_ stays null,
  // and SetUp() turns that into a skipped case instead of a failure.
  static void SetUpTestSuite() {
    if (!test::WebDavServer::unavailableReason().isEmpty()) return;
    server_ = new test::WebDavServer;
    if (!server_->start()) {
      qWarning() << "apache2:" << server_->error();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so a suite that never got its server ends the same way.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "apache2 with mod_dav is not available";
    share_ = QString::fromLatin1(GetParam());
    // Removes what an earlier case wrote. Otherwise a leftover a/b/movie.mkv would make the first
    // write of the naming case come out as "movie (2).mkv".
    QDir(server_->documentRoot() + "/" + share_).removeRecursively();
    QDir().mkpath(server_->documentRoot() + "/" + share_);
    server_->putFile(share_ + "/Films/movie.mkv", movie());
    server_->putFile(share_ + "/Films/movie.nfo", "<movie><title>M</title></movie>");
    // The space and the percent sign must be encoded in request addresses and decoded from
    // listings. A step that is skipped or done twice changes the name and fails the comparison.
    server_->putFile(share_ + "/Films/a b%.jpg", "jpeg bytes");
    server_->putFile(share_ + "/Films/Season 1/e1.mkv", "episode");
  }
  // The repeating alphabet ties each byte to its offset: offset 10 holds 'k', so the range 10 to
  // 14 reads "klmno". A range served from the wrong offset is noticed unless it is off by a
  // multiple of 26.
  static QByteArray movie() {
    QByteArray bytes;
    for (int i = 0; i < 300'000; ++i) bytes += char('a' + i % 26);
    return bytes;
  }
  std::unique_ptr<WebDavPlugin> plugin(
      const QString& password = QString::fromLatin1(test::WebDavServer::kPassword)) {
    return std::make_unique<WebDavPlugin>(davConfig(server_->url("/" + share_)), password);
  }
  BrowseResult browse(WebDavPlugin& p, const QString& path) {
    return test::run(p.browse(BrowseRequest{ResourceRef{"dav", path}, std::nullopt, 0, 50},
                              CallContext::forInstance("dav")));
  }
  QString shareRoot() const { return "/" + share_; }

  static test::WebDavServer* server_;
  QString share_;
};
test::WebDavServer* WebDavServerTest::server_ = nullptr;

TEST_P(WebDavServerTest, ListsReadsAndProbesAfterTheServersChallenge) {
  auto p = plugin();
  const BrowseResult films = browse(*p, shareRoot() + "/Films");
  QStringList names;
  for (const auto& e : films.entries) names << e.name + (e.isFolder ? "/" : "");
  // The folder comes before the files, which follow by name, and e1.mkv is absent because it lies
  // one level deeper. The index checks below rely on this order: 0 is the folder, 1 the image, 2
  // the movie.
  EXPECT_EQ(names, (QStringList{"Season 1/", "a b%.jpg", "movie.mkv", "movie.nfo"}));
  EXPECT_EQ(films.entries.at(2).size, movie().size());
  // A folder has no size at all, which is different from a size of zero.
  EXPECT_FALSE(films.entries.at(0).size.has_value());
  EXPECT_EQ(films.entries.at(1).ref.id, shareRoot() + "/Films/a b%.jpg");

  const QByteArray poster = test::run(p->readAttachment({"dav", shareRoot() + "/Films/a b%.jpg"},
                                                        CallContext::forInstance("dav"), 1000));
  EXPECT_EQ(poster, QByteArray("jpeg bytes"));
  // The file holds 31 bytes and the limit is 5. Going over the limit is an error; the caller does
  // not get the first five bytes as if they were the whole file.
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->readAttachment({"dav", shareRoot() + "/Films/movie.nfo"},
                                          CallContext::forInstance("dav"), 5));
            }).first,
            "quotaExceeded");

  const WebDavPlayTarget target = test::run(p->probe(shareRoot() + "/Films/movie.mkv"));
  EXPECT_TRUE(target.sameOrigin);
  EXPECT_EQ(target.address, server_->url(shareRoot() + "/Films/movie.mkv"));
  EXPECT_TRUE(target.headers.isEmpty());  // plain http: the password only answers a challenge

  // The source's own client serves ranges with the server's challenge answered.
  auto client = p->client();
  // Both ends of an HTTP range are inclusive, so bytes=10-14 asks for five bytes, hence mid(10, 5)
  // below. Status 206 shows that the range was honoured and not answered with the whole file.
  auto reply = test::run(client->send("GET", target.address, {{"Range", "bytes=10-14"}},
                                      std::nullopt, std::chrono::milliseconds(5000)));
  EXPECT_EQ(reply->status(), 206);
  EXPECT_EQ(test::run(reply->readAll(std::chrono::milliseconds(5000))), movie().mid(10, 5));
  test::run(p->dispose());
}

TEST_P(WebDavServerTest, PlaysThroughTheGatewayWithTheSameBytes) {
  const auto dir = test::makeTempDir();
  const QByteArray clip = test::makeTestClip(dir.path());
  ASSERT_FALSE(clip.isEmpty());
  // The space in the name takes the address encoding through the playback path too, not just
  // through listings and reads.
  server_->putFile(share_ + "/Films/clip one.mp4", clip);
  auto p = plugin();
  auto stream = test::run(p->resolve(ResolveRequest{{"dav", shareRoot() + "/Films/clip one.mp4"}},
                                     CallContext::forInstance("dav")));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->uri().host(), "127.0.0.1");
  // An empty text is the passing result; anything else is printed by the failed comparison.
  EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString());
  test::run(stream->release());
  test::run(p->dispose());
}

TEST_P(WebDavServerTest, FailuresCarryTheirTexts) {
  auto wrong = plugin("not-the-password");
  EXPECT_EQ(
      pluginFailure([&] { browse(*wrong, shareRoot()); }),
      std::make_pair(
          QStringLiteral("authRequired"),
          QStringLiteral("WebDAV denied access (HTTP 401). Check the username and password.")));
  auto p = plugin();
  // The server answers and the login is right, so a missing folder must be told apart from the
  // denied access above.
  EXPECT_EQ(pluginFailure([&] { browse(*p, shareRoot() + "/missing"); }),
            std::make_pair(QStringLiteral("notFound"),
                           QStringLiteral("The file or folder does not exist.")));
  EXPECT_EQ(pluginFailure([&] { test::run(p->probe(shareRoot() + "/Films/none.mkv")); }).first,
            "notFound");
  // Checked for the basic share only. A 403 gives the same code as a 401, and the two texts differ
  // just in the status number.
  if (share_ == "basic") {
    server_->putFile("basic/forbidden/x.txt", "x");
    EXPECT_EQ(
        pluginFailure([&] { browse(*p, shareRoot() + "/forbidden"); }),
        std::make_pair(
            QStringLiteral("authRequired"),
            QStringLiteral("WebDAV denied access (HTTP 403). Check the username and password.")));
  }
  // This path lies outside the base path the source was configured with. It gets its own code,
  // unlike the missing folder inside the share, which is notFound.
  EXPECT_EQ(pluginFailure([&] { browse(*p, "/elsewhere"); }).first, "permissionDenied");
  test::run(p->dispose());
  // The same listing target is valid before dispose(), so the failure here comes from the plugin
  // being closed.
  EXPECT_EQ(pluginFailure([&] { browse(*p, shareRoot()); }).first, "cancelled");
}

TEST_P(WebDavServerTest, WritesTakeAFreeNameAndLeaveNothingBehindOnFailure) {
  auto p = plugin();
  const CallContext ctx = CallContext::forInstance("dav");
  const QString disk = server_->documentRoot() + "/" + share_;
  // Each call builds a new stream and writes into a/b. SetUp() does not create that folder, so the
  // first write also has to make both levels.
  auto write = [&](QList<QByteArray> chunks, qint64 length, const QString& name,
                   std::shared_ptr<SourceWriteCancellation> cancel = nullptr) {
    return test::run(p->writeNewStream(std::make_shared<ChunkStream>(chunks), length, name, ctx,
                                       cancel, QStringLiteral("a/b")));
  };
  const SourceEntry first = write({"hello ", "world"}, 11, "movie.mkv");
  EXPECT_EQ(first.ref.id, shareRoot() + "/a/b/movie.mkv");
  EXPECT_EQ(first.size, 11);
  // The name is taken now, so the second upload moves on to the next free number. Reading the file
  // back from disk below shows that the new bytes went there.
  const SourceEntry second = write({"again"}, 5, "movie.mkv");
  EXPECT_EQ(second.name, "movie (2).mkv");
  EXPECT_EQ(write({"third"}, 5, "movie.mkv").name, "movie (3).mkv");
  QFile written(disk + "/a/b/movie (2).mkv");
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray("again"));

  // A large upload streams through.
  QList<QByteArray> big;
  // Forty chunks of 64 KiB make 2,621,440 bytes. The size is checked in the returned entry and
  // again on disk, because the entry alone would not prove what the server stored.
  for (int i = 0; i < 40; ++i) big << QByteArray(64 * 1024, char('A' + i % 26));
  EXPECT_EQ(write(big, 40 * 64 * 1024, "big.bin").size, 40 * 64 * 1024);
  EXPECT_EQ(QFileInfo(disk + "/a/b/big.bin").size(), 40 * 64 * 1024);

  // The first six bytes fit into the announced 10, the second six bring the total to 12. The
  // failure therefore comes after a part of the file was already accepted from the stream.
  EXPECT_EQ(pluginFailure([&] {
              write({"123456", "123456"}, 10, "long.mkv");
            }),
            std::make_pair(QStringLiteral("lengthMismatch"),
                           QStringLiteral("File is larger than expected.")));
  // Four bytes of an announced 10: nothing is wrong until the stream ends, so this can only be
  // found at the end.
  EXPECT_EQ(pluginFailure([&] { write({"1234"}, 10, "short.mkv"); }),
            std::make_pair(QStringLiteral("lengthMismatch"),
                           QStringLiteral("File transfer was incomplete.")));
  auto cancel = std::make_shared<SourceWriteCancellation>();
  auto stream = std::make_shared<ChunkStream>(big);
  // Cancelling from inside the stream hits the upload at a fixed point about half way, which a
  // timer could not do reliably.
  stream->beforeChunk = [&](int i) {
    if (i == 20) cancel->cancel();
  };
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->writeNewStream(stream, 40 * 64 * 1024, "cancelled.bin", ctx, cancel,
                                          QStringLiteral("a/b")));
            }),
            std::make_pair(QStringLiteral("cancelled"), QStringLiteral("Transfer cancelled.")));
  // The length matches the single byte supplied, so only the name can be at fault: empty, leading
  // dot, leading space, colon, slash and control character.
  for (const char* bad : {"", ".hidden", " lead.mkv", "a:b.mkv", "a/b.mkv", "tab\t.mkv"})
    EXPECT_EQ(pluginFailure([&] { write({"x"}, 1, QString::fromUtf8(bad)); }).second,
              "Invalid destination filename.")
        << bad;
  // A parent segment is refused outright; it is not resolved against the base folder.
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->writeNewStream(std::make_shared<ChunkStream>(QList<QByteArray>{"x"}), 1,
                                          "x.mkv", ctx, nullptr, QStringLiteral("../up")));
            }).second,
            "Folder must be relative to the source root.");

  // Straight into the root, where no folder is made first.
  auto fresh = plugin();
  // The folder is given but empty, which stands for the share's root. Leaving it out with
  // std::nullopt is a different request.
  EXPECT_EQ(
      test::run(fresh->writeNewStream(std::make_shared<ChunkStream>(QList<QByteArray>{"root"}), 4,
                                      "top.mkv", ctx, nullptr, QString()))
          .ref.id,
      shareRoot() + "/top.mkv");
  EXPECT_TRUE(QFile::exists(disk + "/top.mkv"));
  // The server drops its own temporary of the cancelled upload once it sees the connection gone.
  test::waitUntil([&] {
    const QStringList names = filesBelow(disk + "/a/b");
    return std::none_of(names.begin(), names.end(),
                        [](const QString& n) { return n.startsWith(".davfs.tmp"); });
  });
  // The exact list covers all the refused writes above: long.mkv, short.mkv and cancelled.bin must
  // be absent under their final names, and no temporary may remain either.
  EXPECT_EQ(filesBelow(disk + "/a/b"),
            (QStringList{"big.bin", "movie (2).mkv", "movie (3).mkv", "movie.mkv"}));
  test::run(p->dispose());
}

// The parameter becomes the suffix of the test name, so a new value may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(BasicAndDigest, WebDavServerTest, ::testing::Values("basic", "digest"),
                         [](const auto& info) { return std::string(info.param); });

TEST(WebDavPlugin, PasswordGoesUpFrontOnlyOverHttps) {
  test::HttpCaptureServer capture;
  capture.setStatus(207);
  WebDavPlugin plain(davConfig(capture.url("/dav")), "pw1");
  EXPECT_TRUE(plain.authHeaders().isEmpty());
  try {
    // The result of the listing does not matter here, so an exception is swallowed. Only the
    // request that reached the capture server is examined.
    test::run(plain.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 50},
                           CallContext::forInstance("dav")));
  } catch (...) {
  }
  ASSERT_FALSE(capture.requests().isEmpty());
  EXPECT_EQ(capture.requests().first().method, "PROPFIND");
  EXPECT_FALSE(capture.requests().first().headers.contains("authorization"));
  // Depth 1 asks for the folder and its direct children, not the whole tree.
  EXPECT_EQ(capture.requests().first().headers.value("depth"), "1");

  WebDavPlugin secure(davConfig(QUrl("https://nas.example/dav")), "pw1");
  ASSERT_EQ(secure.authHeaders().size(), 1);
  // The expected user is the default of davConfig(), so this literal has to follow
  // WebDavServer::kUser.
  EXPECT_EQ(secure.authHeaders().first().second, "Basic " + QByteArray("tester:pw1").toBase64());
  // Without a user and a password there is no header at all, even over https; an encoded bare
  // colon would be a login attempt.
  WebDavPlugin anonymous(davConfig(QUrl("https://nas.example/dav"), QString()), QString());
  EXPECT_TRUE(anonymous.authHeaders().isEmpty());
}

// A body of 1 GiB made on demand, counting what was read of it.
class CountingBody : public net::HttpBody {
 public:
  // The counter belongs to the test and must outlive the body, which the server's response holds
  // through a shared pointer.
  explicit CountingBody(qint64* served) : served_(served) {}
  QCoro::Task<QByteArray> read(qint64 maxBytes) override {
    // Hands out at most 64 KiB per call and never signals an end. The announced content length is
    // what bounds the transfer.
    const qint64 n = std::min<qint64>(maxBytes, 64 * 1024);
    *served_ += n;
    co_return QByteArray(qsizetype(n), 'x');
  }

 private:
  qint64* served_;
};

TEST(WebDavPlugin, OpenProbeStopsAfterTheHeadersAndFollowsRedirectsWithoutCredentialsElsewhere) {
  qint64 served = 0;
  // The handler needs the port for its Location header, but the port is known only after listen().
  // Capturing it by reference lets the handler see the later value.
  int port = 0;
  QList<QByteArray> authorizations;
  net::HttpServer server([&](net::HttpRequest request) -> QCoro::Task<net::HttpResponse> {
    // One entry is added per request, an empty one when the header is missing, so the list also
    // counts the requests.
    authorizations << request.header("authorization").value_or(QByteArray());
    net::HttpResponse response;
    const QByteArray path = request.rawPath();
    if (path == "/dav/ignores-range.mkv") {
      // Answers the one-byte probe with the whole file.
      response.status = 200;
      response.contentLength = qint64(1) << 30;
      response.body = std::make_shared<CountingBody>(&served);
    } else if (path == "/dav/moved.mkv") {
      response = net::HttpResponse::empty(302);
      response.setHeader("Location",
                         QStringLiteral("http://localhost:%1/elsewhere.mkv").arg(port).toUtf8());
    } else if (path == "/dav/hop.mkv") {
      // Redirects to itself with a relative address, so following it would never end without a
      // limit.
      response = net::HttpResponse::empty(307);
      response.setHeader("Location", "/dav/hop.mkv");
    } else {
      response = net::HttpResponse::empty(206);
      response.setHeader("Content-Range", "bytes 0-0/10");
    }
    co_return response;
  });
  port = server.listen();
  WebDavPlugin p(davConfig(QUrl(QStringLiteral("http://127.0.0.1:%1/dav").arg(port))), "pw1");

  const WebDavPlayTarget whole = test::run(p.probe("/dav/ignores-range.mkv"));
  EXPECT_TRUE(whole.sameOrigin);
  // The bound is 64 MiB out of 1 GiB. It leaves room for data that buffers take in before the
  // connection closes, while still catching a probe that reads the body.
  EXPECT_LT(served, qint64(64) << 20);  // far from the gigabyte the server offered

  const WebDavPlayTarget moved = test::run(p.probe("/dav/moved.mkv"));
  EXPECT_FALSE(moved.sameOrigin);
  EXPECT_TRUE(moved.headers.isEmpty());
  EXPECT_EQ(moved.address, QUrl(QStringLiteral("http://localhost:%1/elsewhere.mkv").arg(port)));

  // Five probes at most: the address of the fifth redirect is served as it is.
  authorizations.clear();
  const WebDavPlayTarget looping = test::run(p.probe("/dav/hop.mkv"));
  // The list was cleared just before, so the count belongs to this probe alone.
  EXPECT_EQ(authorizations.size(), 5);
  EXPECT_EQ(looping.address.path(), "/dav/hop.mkv");
  for (const QByteArray& a : authorizations)
    EXPECT_TRUE(a.isEmpty());  // plain http: nothing up front
  server.close();
}

TEST(WebDavPlugin, RequestAddressesEncodeEverySegment) {
  WebDavPlugin p(davConfig(QUrl("http://nas:8080/dav")), QString());
  // Paths are absolute on the server and already contain /dav, so the base path is not added
  // again. A raw '#' would start a fragment and a raw '%' an escape, hence %23 and %25.
  EXPECT_EQ(p.uri("/dav/a b/c#d%.mkv").toEncoded(), "http://nas:8080/dav/a%20b/c%23d%25.mkv");
  EXPECT_EQ(p.uri("/dav/Season 1", true).toEncoded(), "http://nas:8080/dav/Season%201/");
  // The root already ends in a slash, so the folder flag must not add a second one.
  EXPECT_EQ(p.uri("/", true).toEncoded(), "http://nas:8080/");
}

TEST(WebDavPlugin, ListingParsesFullAndBareHrefsAndDropsOtherLevels) {
  // Three of the six responses are kept. The folder itself, a file one level deeper and a blank
  // href are dropped. The last response binds another prefix to the same DAV: namespace, so
  // elements cannot be recognised by the literal "D:".
  const QByteArray xml = R"(<?xml version="1.0"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/dav/Films/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response>
 <D:response><D:href>http://nas/dav/Films/a%20b.mkv</D:href><D:propstat><D:prop><D:getcontentlength> 42 </D:getcontentlength><D:resourcetype/></D:prop></D:propstat></D:response>
 <D:response><D:href>/dav/Films/Season%201/</D:href><D:propstat><D:prop><D:getcontentlength>4096</D:getcontentlength><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response>
 <D:response><D:href>/dav/Films/Season%201/e1.mkv</D:href></D:response>
 <D:response><D:href> </D:href></D:response>
 <x:response xmlns:x="DAV:"><x:href>/dav/Films/odd.nfo</x:href><x:getcontentlength>nan</x:getcontentlength></x:response>
</D:multistatus>)";
  const QList<RemoteFile> files = parseWebDavListing(xml, "/dav/Films");
  ASSERT_EQ(files.size(), 3);
  EXPECT_EQ(files[0].path, "/dav/Films/a b.mkv");
  // The value stands between spaces in the answer and still has to be read as a number.
  EXPECT_EQ(files[0].size, 42);
  EXPECT_FALSE(files[0].folder);
  // The %20 is decoded and the trailing slash removed, so a folder's path has the same form as a
  // file's.
  EXPECT_EQ(files[1].path, "/dav/Films/Season 1");
  EXPECT_TRUE(files[1].folder);
  EXPECT_EQ(files[2].path, "/dav/Films/odd.nfo");
  EXPECT_EQ(files[2].size, std::nullopt);  // unknown, not empty
  // The folder itself without a trailing slash is not listed either.
  EXPECT_TRUE(
      parseWebDavListing("<multistatus><response><href>/dav/Films</href></response></multistatus>",
                         "/dav/Films")
          .isEmpty());
  // A cut-off answer must raise an error, because an empty list would look like an empty folder.
  EXPECT_THROW(parseWebDavListing("<multistatus><response>", "/dav"), FormatError);
}

TEST(WebDavPlugin, HttpFailureMapping) {
  struct Case {
    int status;
    const char* code;
    const char* message;
    bool retryable;
  };
  // Both 4xx and 5xx answers can end as networkUnavailable; the retry flag separates them. A 409
  // would fail again in the same way, while 500 and 503 may pass.
  const Case cases[] = {
      {401, "authRequired", "WebDAV denied access (HTTP 401). Check the username and password.",
       false},
      {403, "authRequired", "WebDAV denied access (HTTP 403). Check the username and password.",
       false},
      {404, "notFound", "The file or folder does not exist.", false},
      {409, "networkUnavailable", "WebDAV request failed (HTTP 409).", false},
      {500, "networkUnavailable", "WebDAV request failed (HTTP 500).", true},
      {503, "networkUnavailable", "WebDAV request failed (HTTP 503).", true},
  };
  for (const auto& c : cases) {
    const PluginException e = httpFailure(c.status, "WebDAV");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.retryable(), c.retryable);
  }
  // The second argument only names the source in the text, so other HTTP sources can share the
  // mapping.
  EXPECT_EQ(httpFailure(416, "S3").message(), "S3 request failed (HTTP 416).");
}

}  // namespace
}  // namespace cdl::sources
