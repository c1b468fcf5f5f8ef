/*
 * Drives JellyfinPlugin against a fake media server and checks which streams it negotiates, what
 * it sends and when it reports a stop. The fixture's plugin() has to run first, since it sets the
 * base path that answer() and bodies() use; answer() then scripts the PlaybackInfo reply and
 * resolve() runs the plugin's coroutine to its end. The server records the requests, so the tests
 * judge their order, bodies and queries as well as the returned stream.
 */
#include <gtest/gtest.h>

#include "data/sources/media/jellyfin_plugin.h"
#include "tests/support/event_loop_process.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginFailure;
using Query = QList<QPair<QString, QString>>;

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The partial fetch of bytes 0-3 in the second test needs a server that answers ranges.
    film_.ranged = true;
    film_.contentType = "video/mp4";
    film_.body = QByteArray("0123456789");
  }
  // A Jellyfin server under `base` whose item i1 has the one media source ms1.
  std::shared_ptr<JellyfinPlugin> plugin(const QString& base = QStringLiteral("")) {
    base_ = base.toUtf8();
    server_.json("GET", base_ + "/Users/u7/Items/i1",
                 R"({"Id": "i1", "Type": "Movie", "MediaType": "Video",
                     "MediaSources": [{"Id": "ms1", "Container": "mp4"}]})");
    server_.json("POST", base_ + "/Sessions/Playing/Stopped", "");
    const auto config = test::mediaSourceConfig(SourceKind::jellyfin, server_.url(base + "/"));
    return std::make_shared<JellyfinPlugin>(config, std::make_shared<SourceHttp>(config, "tok"));
  }
  // session is raw JSON, quotes included, so that null can stand for an answer without a play
  // session. A later call replaces the reply of an earlier one.
  void answer(const QByteArray& source, const char* session = "\"ps1\"") {
    server_.json(
        "POST", base_ + "/Items/i1/PlaybackInfo",
        "{\"PlaySessionId\": " + QByteArray(session) + ", \"MediaSources\": [" + source + "]}");
  }
  std::shared_ptr<PlayableStream> resolve(JellyfinPlugin& p) {
    return test::run(p.resolve({ResourceRef{"srv", "i1"}}, CallContext::forInstance("srv")));
  }
  std::pair<QString, QString> resolveFailure(JellyfinPlugin& p) {
    return pluginFailure([&] { resolve(p); });
  }
  // The parsed bodies in the order of arrival, on which first() and last() in the tests rely.
  QList<Json> bodies(const QByteArray& path) const {
    QList<Json> out;
    for (const auto& request : server_.requestsTo(base_ + path)) out << parseJson(request.body);
    return out;
  }
  test::FakeMediaServer server_;
  // Answers both the direct and the transcoded address, so the tests tell the two apart by path
  // and file name.
  test::FakeAnswer film_;
  QByteArray base_;
};

// Follows one film through direct play, retry and release. The session ids ps1 and ps2 tell the
// two negotiations apart in the stop reports.
TEST_F(PlaybackTest, DirectPlayRetriesOnceWithTheReducedProfileAfterItsStopReport) {
  auto p = plugin();
  answer(R"({"Id": "ms1", "SupportsDirectPlay": true, "Container": "mkv"})");
  server_.on("GET", "/Videos/i1/stream", film_);
  auto direct = resolve(*p);
  EXPECT_TRUE(direct->canRetry());
  EXPECT_TRUE(direct->uri().path().endsWith("/media.mkv"));
  const Json first = bodies("/Items/i1/PlaybackInfo").first();
  EXPECT_EQ(first["EnableDirectPlay"], true);
  EXPECT_EQ(first["UserId"], "u7");
  EXPECT_EQ(first["DeviceProfile"]["Name"], "Cinderlux native");
  EXPECT_EQ(first["DeviceProfile"]["DirectPlayProfiles"][0]["VideoCodec"],
            "h264,hevc,av1,vp8,vp9,mpeg2video,mpeg4,vc1");
  EXPECT_EQ(p->openPlaybackStreams(), 1);

  // The fallback answer allows direct play too: a fallback never takes it.
  answer(R"({"Id": "ms1", "SupportsDirectPlay": true, "SupportsTranscoding": true,
             "TranscodingUrl": "/videos/i1/stream.ts?MediaSourceId=ms1&api_key=secret&ApiKey=x&Tag=t",
             "TranscodingSubProtocol": "http"})",
         "\"ps2\"");
  server_.on("GET", "/videos/i1/stream.ts", film_);
  auto fallback = test::run(direct->retry());
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->canRetry());
  EXPECT_TRUE(fallback->uri().path().endsWith("/media.ts"));
  const QList<Json> infos = bodies("/Items/i1/PlaybackInfo");
  ASSERT_EQ(infos.size(), 2);
  EXPECT_EQ(infos[1]["EnableDirectPlay"], false);
  EXPECT_EQ(infos[1]["DeviceProfile"]["DirectPlayProfiles"][0]["VideoCodec"], "h264");
  EXPECT_EQ(infos[1]["DeviceProfile"]["DirectPlayProfiles"][0]["AudioCodec"], "aac");
  // The first session's stop report went before the second negotiation.
  const auto& all = server_.requests();
  // stopAt keeps the first stop report and secondInfoAt the last PlaybackInfo request, which is
  // the fallback's.
  qsizetype stopAt = -1, secondInfoAt = -1;
  for (qsizetype i = 0; i < all.size(); ++i) {
    if (all[i].rawPath() == "/Sessions/Playing/Stopped" && stopAt < 0) stopAt = i;
    if (all[i].rawPath() == "/Items/i1/PlaybackInfo") secondInfoAt = i;
  }
  EXPECT_LT(stopAt, secondInfoAt);
  EXPECT_EQ(bodies("/Sessions/Playing/Stopped"),
            (QList<Json>{parseJson(QByteArray(
                R"({"ItemId": "i1", "MediaSourceId": "ms1", "PlaySessionId": "ps1"})"))}));

  // One release brings the count to 0, so the retry must have taken the direct handle out already.
  test::run(fallback->release());
  EXPECT_EQ(p->openPlaybackStreams(), 0);
  EXPECT_EQ(bodies("/Sessions/Playing/Stopped").size(), 2);
  EXPECT_EQ(bodies("/Sessions/Playing/Stopped").last()["PlaySessionId"], "ps2");
}

// The server sits below /jellyfin here, so the expected paths show whether the base path is there
// exactly once.
TEST_F(PlaybackTest, TheDirectStreamCarriesItsSessionAndTheTranscodedOneLosesCredentials) {
  auto p = plugin("/jellyfin");
  answer(R"({"Id": "ms1", "SupportsDirectPlay": true})");
  server_.on("GET", "/jellyfin/Videos/i1/stream", film_);
  auto direct = resolve(*p);
  EXPECT_TRUE(direct->uri().path().endsWith("/media.bin"));
  auto dir = test::makeTempDir();
  EXPECT_EQ(test::curlFetch(direct->uri().toString(), {"-r", "0-3"}, dir.path()).body, "0123");
  const auto directRequests = server_.requestsTo("/jellyfin/Videos/i1/stream");
  ASSERT_FALSE(directRequests.isEmpty());
  EXPECT_EQ(test::queryOf(directRequests.first()),
            (Query{{"Static", "true"}, {"MediaSourceId", "ms1"}, {"PlaySessionId", "ps1"}}));
  test::run(direct->release());

  // An absolute address on the same host and port, with three credential spellings between A and
  // B. It passes the origin check and loses /jellyfin, which the connection adds again.
  answer(R"({"Id": "ms1", "SupportsTranscoding": true, "TranscodingSubProtocol": "http",
             "TranscodingUrl": "http://127.0.0.1:)" +
         QByteArray::number(server_.port()) +
         R"(/jellyfin/videos/x/stream.ts?A=1&api_key=k&ApiKey=k&token=t&B=2"})");
  test::FakeAnswer ts = film_;
  server_.on("GET", "/jellyfin/videos/x/stream.ts", ts);
  auto transcoded = resolve(*p);
  // SupportsDirectPlay is absent, so this first negotiation goes straight to transcoding and gets
  // no retry.
  EXPECT_FALSE(transcoded->canRetry());
  EXPECT_EQ(test::curlFetch(transcoded->uri().toString(), {}, dir.path()).body, "0123456789");
  // The base path is not doubled and the credentials stay out of the address.
  const auto transcodedRequests = server_.requestsTo("/jellyfin/videos/x/stream.ts");
  ASSERT_FALSE(transcodedRequests.isEmpty());
  EXPECT_EQ(test::queryOf(transcodedRequests.first()), (Query{{"A", "1"}, {"B", "2"}}));
  test::run(transcoded->release());
  EXPECT_EQ(p->openPlaybackStreams(), 0);
}

// Covers two groups of failures: those after a Negotiated exists send one stop report, those that
// refuse the answer itself send none.
TEST_F(PlaybackTest, UnusableAnswersFailAndStillReportTheStop) {
  auto p = plugin();
  const std::pair<QString, QString> none{"invalidInput", "This media has no playable version."};
  // The hls sub-protocol is not http, so playback finds neither a direct nor a transcoded stream.
  answer(R"({"Id": "ms1", "SupportsTranscoding": true, "TranscodingSubProtocol": "hls",
             "TranscodingUrl": "/videos/i1/master.m3u8"})");
  EXPECT_EQ(resolveFailure(*p), none);
  EXPECT_EQ(bodies("/Sessions/Playing/Stopped").size(), 1);

  const std::pair<QString, QString> unsafe{
      "permissionDenied", "The media service returned an unsafe resource address."};
  // One address per rule: another host, a fragment, user info, and https where the source has
  // http.
  for (const char* url : {"http://other.example/videos/x.ts", "/videos/x.ts#f",
                          "http://u:p@127.0.0.1/videos/x.ts", "https://127.0.0.1/videos/x.ts"}) {
    answer(R"({"Id": "ms1", "SupportsTranscoding": true, "TranscodingSubProtocol": "http",
               "TranscodingUrl": ")" +
           QByteArray(url) + "\"}");
    EXPECT_EQ(resolveFailure(*p), unsafe) << url;
  }

  // Forgets the reports of the five failures above, so that the check for none below covers the
  // notFound cases.
  server_.clearRequests();
  answer(R"({"Id": "other", "SupportsDirectPlay": true})");
  EXPECT_EQ(resolveFailure(*p),
            (std::pair<QString, QString>{"notFound", "This media has no playable version."}));
  // Written out because answer() has no ErrorCode. The source matches ms1, so the ErrorCode alone
  // causes the refusal.
  server_.json("POST", "/Items/i1/PlaybackInfo",
               R"({"PlaySessionId": "p", "ErrorCode": "NoCompatibleStream",
                   "MediaSources": [{"Id": "ms1", "SupportsDirectPlay": true}]})");
  EXPECT_EQ(resolveFailure(*p).first, "notFound");
  EXPECT_TRUE(bodies("/Sessions/Playing/Stopped").isEmpty());

  // Without a play session nothing is reported and the stream asks for none.
  answer(R"({"Id": "ms1", "SupportsDirectPlay": true})", "null");
  server_.on("GET", "/Videos/i1/stream", film_);
  auto stream = resolve(*p);
  test::run(stream->release());
  EXPECT_TRUE(bodies("/Sessions/Playing/Stopped").isEmpty());
}

// Dispose releases the handle the test still holds; the second release must then add no report.
TEST_F(PlaybackTest, DisposingReleasesOpenStreamsWithOneStopReportEach) {
  auto p = plugin();
  answer(R"({"Id": "ms1", "SupportsDirectPlay": true})");
  server_.on("GET", "/Videos/i1/stream", film_);
  auto stream = resolve(*p);
  test::run(p->dispose());
  EXPECT_TRUE(stream->released());
  test::run(stream->release());
  EXPECT_EQ(bodies("/Sessions/Playing/Stopped").size(), 1);
  // resolve does not look at disposed_ itself; the cancelled error comes from the connection that
  // dispose closed.
  EXPECT_EQ(pluginFailure([&] { resolve(*p); }).first, "cancelled");
}

}  // namespace
}  // namespace cdl::sources
