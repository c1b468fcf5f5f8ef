/*
 * Drives SourceHttp against a fake media server and checks both what a call returns or throws and
 * what reached the server. Answers are registered before the call that needs them, test::run
 * finishes the returned task, and the server's request log then shows whether anything was sent.
 * pluginFailure and pluginError turn a thrown failure into values that can be compared. The remote
 * access cases go through a transport instead, one of them a fake whose leases record how they
 * were used.
 */
#include "data/sources/media/source_http.h"

#include <gtest/gtest.h>

#include "core/util/format_error.h"
#include "tests/support/event_loop_process.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginFailure;

std::shared_ptr<SourceHttp> httpFor(
    SourceKind kind, const QUrl& address,
    std::shared_ptr<RemoteTransport> transport = remoteTransport()) {
  return std::make_shared<SourceHttp>(test::mediaSourceConfig(kind, address), "tok", transport);
}

// A header that was not sent becomes "(none)", so the comparison fails with a readable value
// instead of reading an empty optional.
QByteArray headerOf(const net::HttpRequest& request, const char* name) {
  return request.header(name).value_or("(none)");
}

const std::pair<QString, QString> kUnsafe{"permissionDenied",
                                          "The media service returned an unsafe resource address."};

TEST(SourceHttp, EachKindSendsItsOwnAuthorizationHeaders) {
  const QByteArray media =
      R"(MediaBrowser Client="Cinderlux", Device="Cinderlux", DeviceId="srv", Version="1", Token="tok")";
  const struct {
    SourceKind kind;
    net::HttpHeaders headers;
  } cases[] = {
      {SourceKind::plex,
       {{"X-Plex-Token", "tok"},
        {"X-Plex-Client-Identifier", "cinderlux-srv"},
        {"Accept", "application/json"}}},
      {SourceKind::jellyfin, {{"Authorization", media}, {"Accept", "application/json"}}},
      {SourceKind::emby,
       {{"Authorization", media},
        {"X-Emby-Authorization", media},
        {"X-Emby-Token", "tok"},
        {"Accept", "application/json"}}},
  };
  test::FakeMediaServer server;
  server.json("GET", "/x", "{}");
  // The log is cleared for each kind so that first() is that kind's own request; the ASSERT on the
  // size keeps first() off an empty list.
  for (const auto& c : cases) {
    auto http = httpFor(c.kind, server.url());
    // Compares the headers whole, so an extra one fails here; the loop below only checks that the
    // expected ones were sent.
    EXPECT_EQ(http->headers(), c.headers);
    server.clearRequests();
    test::run(http->json("x"));
    ASSERT_EQ(server.requests().size(), 1);
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(headerOf(server.requests().first(), name), value) << name.constData();
  }
}

TEST(SourceHttp, UnsafePathsAreRefusedAndNothingIsSent) {
  test::FakeMediaServer server;
  auto http = httpFor(SourceKind::jellyfin, server.url("/jellyfin/"));
  // Besides plain dot segments and backslashes, the list holds their percent-encoded forms (%2e%2e
  // decodes to "..", %5C to a backslash), a path that would name another host, full addresses, and
  // a query or fragment inside the path, since parameters belong in the query argument.
  for (const char* path : {"../x", "a/%2e%2e/b", "a/./b", "a\\b", "a%5Cb", "//other/x", "x?y=1",
                           "x#f", "http://other/x", "file:/etc/passwd"}) {
    EXPECT_EQ(pluginFailure([&] { test::run(http->json(path)); }), kUnsafe) << path;
  }
  EXPECT_TRUE(server.requests().isEmpty());

  const QUrl base("http://127.0.0.1:8096/jellyfin/");
  // Plain URL resolution would send a leading slash to the host's root and lose /jellyfin; uri()
  // has to give the same result with and without that slash.
  EXPECT_EQ(SourceHttp::uri("/Users/7/Items", {}, base).path(), "/jellyfin/Users/7/Items");
  EXPECT_EQ(SourceHttp::uri("Users/7/Items", {}, base).path(), "/jellyfin/Users/7/Items");
  EXPECT_EQ(SourceHttp::uri("library/metadata/5", {}, QUrl("http://h:32400")).path(),
            "/library/metadata/5");
  // The space must become %20 and the plus %2B, because a bare plus in a query can be read as a
  // space.
  EXPECT_EQ(SourceHttp::uri("/library/sections", {{"a", "1 2"}, {"b", "x+y"}}, base)
                .query(QUrl::FullyEncoded),
            "a=1%202&b=x%2By");
  EXPECT_EQ(SourceHttp::uri("x", {}, QUrl("http://h/?keep=1")).query(), "keep=1");
}

TEST(SourceHttp, AStatusOutsideTwoHundredsFailsNamingItAndIsNotFollowed) {
  test::FakeMediaServer server;
  test::FakeAnswer redirect;
  redirect.status = 302;
  // The target exists and would answer with valid JSON, so a followed redirect would show up as a
  // successful call and as a request to /elsewhere.
  redirect.headers = {{"Location", server.url("/elsewhere").toEncoded()}};
  server.on("GET", "/moved", redirect);
  server.json("GET", "/elsewhere", "{}");
  server.json("GET", "/denied", "{}", 401);
  server.json("GET", "/forbidden", "{}", 403);
  auto http = httpFor(SourceKind::plex, server.url());
  const auto moved = test::pluginError(http->json("moved"));
  EXPECT_EQ(moved.code(), "networkUnavailable");
  EXPECT_EQ(moved.message(),
            "Media service request failed (HTTP 302). Check the address and credentials.");
  EXPECT_TRUE(moved.retryable());
  EXPECT_TRUE(server.requestsTo("/elsewhere").isEmpty());
  for (const char* path : {"denied", "forbidden"}) {
    const auto refused = test::pluginError(http->json(path));
    EXPECT_EQ(refused.code(), "authRequired");
    EXPECT_TRUE(refused.retryable());
  }
  // The calls above all failed, so this shows that failing also gives the connection back.
  EXPECT_EQ(http->openConnections(), 0);
}

TEST(SourceHttp, EmptyAnswersLargeAnswersAndTheSizeCap) {
  test::FakeMediaServer server;
  server.json("POST", "/empty", "");
  server.json("GET", "/empty", "");
  auto jellyfin = httpFor(SourceKind::jellyfin, server.url());
  // The same empty body is a valid outcome for request(), which returns nullopt, but an error for
  // json(), which must have an object.
  EXPECT_FALSE(test::run(jellyfin->request("empty", OrderedJson::object())).has_value());
  EXPECT_THROW(test::run(jellyfin->json("empty")), FormatError);
  EXPECT_EQ(server.requestsTo("/empty").first().header("Content-Type"),
            QByteArray("application/json; charset=utf-8"));

  // {"p":"…"} padded to an exact length: the worker takes 65,536 characters and more.
  const auto padded = [](int length) { return "{\"p\":\"" + QByteArray(length - 8, 'a') + "\"}"; };
  // One character apart on either side of kWorkerDecodeChars: 65,535 stays on the main thread and
  // 65,536 goes to the worker.
  server.json("GET", "/big", padded(65'536));
  server.json("GET", "/small", padded(65'535));
  // The counter is process-wide, so the checks compare with its value here rather than with zero.
  int before = SourceHttp::workerDecodes();
  test::run(jellyfin->json("small"));
  EXPECT_EQ(SourceHttp::workerDecodes(), before);
  // The frame around the value takes 8 characters, which leaves 65,536 - 8 = 65,528 for the text.
  EXPECT_EQ(test::run(jellyfin->json("big"))["p"].get<std::string>().size(), 65'528u);
  EXPECT_EQ(SourceHttp::workerDecodes(), before + 1);
  // The same large answer from a Plex source must leave the counter where it was.
  auto plex = httpFor(SourceKind::plex, server.url());
  test::run(plex->json("big"));
  EXPECT_EQ(SourceHttp::workerDecodes(), before + 1);

  test::FakeAnswer huge;
  // 64 MiB plus one byte, 67,108,865 in all. Chunked transfer announces no total length, so the
  // cap has to be noticed while the body is being read.
  huge.body = padded(int(SourceHttp::kMaxJsonBytes) + 1);
  huge.chunked = true;
  server.on("GET", "/huge", huge);
  EXPECT_EQ(pluginFailure([&] { test::run(jellyfin->json("huge")); }).first, "quotaExceeded");
}

TEST(SourceHttp, ImagesNeedAnAcceptedTypeAndStayWithinTheLimit) {
  test::FakeMediaServer server;
  // These bytes are no real image, so a call that succeeds shows the type is judged by the header
  // and not by the content.
  const QByteArray image(1000, 'i');
  const auto serve = [&](const char* path, int status, const char* type, bool chunked = false) {
    test::FakeAnswer answer;
    answer.status = status;
    answer.contentType = type;
    answer.body = image;
    answer.chunked = chunked;
    server.on("GET", path, answer);
  };
  // The parameter after the semicolon must not stop image/jpeg from being accepted.
  serve("/jpeg", 200, "image/jpeg; q=1");
  serve("/gif", 200, "image/gif");
  // 203 lies in the two hundreds and the type is an accepted one, yet attachment() must still
  // refuse it.
  serve("/partial", 203, "image/png");
  serve("/stream", 200, "image/webp", true);
  auto http = httpFor(SourceKind::jellyfin, server.url());
  EXPECT_EQ(test::run(http->attachment("jpeg", 1000)), image);
  const std::pair<QString, QString> unavailable{"invalidArtwork", "Server artwork is unavailable"};
  // A limit of 5000 is far above the 1000 bytes served, so size cannot be the cause of this
  // failure or the next.
  EXPECT_EQ(pluginFailure([&] { test::run(http->attachment("gif", 5000)); }), unavailable);
  EXPECT_EQ(pluginFailure([&] { test::run(http->attachment("partial", 5000)); }), unavailable);
  const std::pair<QString, QString> tooLarge{"quotaExceeded", "Image too large"};
  // 999 is one byte short and 1000 fits exactly, checked both with and without chunking.
  EXPECT_EQ(pluginFailure([&] { test::run(http->attachment("jpeg", 999)); }), tooLarge);
  EXPECT_EQ(pluginFailure([&] { test::run(http->attachment("stream", 999)); }), tooLarge);
  EXPECT_EQ(test::run(http->attachment("stream", 1000)), image);
  EXPECT_EQ(http->openConnections(), 0);
}

TEST(SourceHttp, RequestsBeyondTheSourcesConcurrencyWait) {
  test::FakeMediaServer server;
  server.json("GET", "/slow", "{}");
  auto config = test::mediaSourceConfig(SourceKind::jellyfin, server.url());
  config.maxConcurrentRequests = 2;
  auto http = std::make_shared<SourceHttp>(config, "tok");
  // Answers are held back so that the first two calls keep their connections busy while the third
  // is started.
  server.hold();
  std::vector<QCoro::Task<Json>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(http->json("slow"));
  ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 2; }));
  // The third waits for a free connection rather than opening one.
  QCoreApplication::processEvents();
  EXPECT_EQ(server.requests().size(), 2);
  server.release();
  for (auto& call : calls) test::run(std::move(call));
  EXPECT_EQ(server.requests().size(), 3);
}

TEST(SourceHttp, LeasedRequestsGoToTheLeaseAndClosingCancelsAnAcquire) {
  test::FakeMediaServer home;
  home.json("GET", "/relay/x", "{}");
  auto transport = std::make_shared<test::FakeTransport>();
  transport->endpoint = home.url("/relay/");
  // The configured address is from a range reserved for documentation, so an answer can only have
  // come through the lease's endpoint.
  auto config = test::mediaSourceConfig(SourceKind::jellyfin, QUrl("http://192.0.2.1:8096"));
  config.remoteAccess = RemoteAccessConfig{};
  config.remoteAccess->managedSession = QMap<QString, QString>{{"space", "s"}};
  auto http = std::make_shared<SourceHttp>(config, "tok", transport);
  test::run(http->json("x"));
  ASSERT_EQ(home.requestsTo("/relay/x").size(), 1);
  ASSERT_EQ(transport->leases.size(), 1);
  EXPECT_EQ(transport->leases.first()->configured, 1);
  EXPECT_EQ(transport->leases.first()->closes, 1);
  // An ordinary JSON request must not put a playbackKey into the session it hands to acquire().
  EXPECT_FALSE(transport->acquired.first().remoteAccess->managedSession->contains("playbackKey"));

  transport->held = true;
  auto pending = http->json("x");
  // Waits until the second acquire has begun, so that close() falls while the lease is still on
  // its way.
  ASSERT_TRUE(test::waitUntil([&] { return transport->acquired.size() == 2; }));
  http->close();
  transport->letGo();
  EXPECT_EQ(pluginFailure([&] { test::run(std::move(pending)); }),
            (std::pair<QString, QString>{"cancelled", "The connection is closed."}));
  ASSERT_EQ(transport->leases.size(), 2);
  // The lease arrives after close(): it must still be closed once, and the unchanged request count
  // below shows it was not used.
  EXPECT_EQ(transport->leases.last()->closes, 1);
  EXPECT_EQ(home.requests().size(), 1);
  EXPECT_EQ(pluginFailure([&] { test::run(http->json("x")); }).first, "cancelled");
}

TEST(SourceHttp, WithoutRemoteAccessALeaseIsRefusedWithItsText) {
  auto config = test::mediaSourceConfig(SourceKind::plex, QUrl("http://192.0.2.1:32400"));
  config.remoteAccess = RemoteAccessConfig{};
  auto http = std::make_shared<SourceHttp>(config, "tok");
  EXPECT_EQ(pluginFailure([&] { test::run(http->json("x")); }),
            (std::pair<QString, QString>{"remoteUnavailable",
                                         "Connector has not reported an available route yet."}));
}

TEST(SourceHttp, AStreamServesRangesThroughTheGatewayUntilReleased) {
  test::FakeMediaServer server;
  test::FakeAnswer file;
  file.ranged = true;
  file.contentType = "video/x-matroska";
  file.body = QByteArray("0123456789abcdef");
  server.on("GET", "/Videos/1/stream", file);
  auto http = httpFor(SourceKind::jellyfin, server.url());
  auto stream =
      test::run(http->stream("Videos/1/stream", QString("media.mkv"), {{"Static", "true"}}));
  EXPECT_EQ(stream->uri().host(), "127.0.0.1");
  EXPECT_TRUE(stream->uri().path().endsWith("/media.mkv"));
  EXPECT_EQ(http->openConnections(), 1);
  auto dir = test::makeTempDir();
  // Range ends are inclusive, so 2-5 asks for four bytes, "2345". curl is given no credentials;
  // the Authorization header checked below is added on the way to the server.
  const auto fetched = test::curlFetch(stream->uri().toString(), {"-r", "2-5"}, dir.path());
  EXPECT_EQ(fetched.status, "206");
  EXPECT_EQ(fetched.body, QByteArray("2345"));
  // The stream counts as an open connection until this release, even though the fetch has
  // finished.
  test::run(stream->release());
  EXPECT_EQ(http->openConnections(), 0);
  const auto forwarded = server.requestsTo("/Videos/1/stream");
  ASSERT_FALSE(forwarded.isEmpty());
  EXPECT_EQ(forwarded.first().header("Authorization").has_value(), true);
  EXPECT_EQ(test::queryOf(forwarded.first()), (QList<QPair<QString, QString>>{{"Static", "true"}}));
}

}  // namespace
}  // namespace cdl::sources
