// A film on each fake server plays and seeks in mpv through the loopback gateway.
#include <gtest/gtest.h>

#include "data/sources/media/jellyfin_plugin.h"
#include "data/sources/media/plex_plugin.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/gateway_playback.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

// Uses a real clip, since mpv has to decode what the fake server delivers.
class MediaServerPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = test::makeTestClip(dir_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing clip is reported
    // here and not as a playback error.
    ASSERT_FALSE(clip_.isEmpty());
  }
  // Range answers are switched on because seeking asks for parts of the file. The path must be the
  // one the plugin under test will request.
  void serveFilm(const QByteArray& path) {
    test::FakeAnswer film;
    film.ranged = true;
    film.contentType = "video/mp4";
    film.body = clip_;
    server_.on("GET", path, film);
  }
  // A template, so that Jellyfin, Emby and Plex sources are built in the same way; kind has to
  // suit the plugin class.
  template <typename Plugin>
  std::shared_ptr<Plugin> plugin(SourceKind kind) {
    const auto config = test::mediaSourceConfig(kind, server_.url());
    return std::make_shared<Plugin>(config, std::make_shared<SourceHttp>(config, "tok"));
  }
  QTemporaryDir dir_ = test::makeTempDir();
  QByteArray clip_;
  test::FakeMediaServer server_;
  const CallContext context_ = CallContext::forInstance("srv");
};

TEST_F(MediaServerPlayback, JellyfinDirectPlaySendsOneStopReportWhenReleased) {
  server_.json("GET", "/Users/u7/Items/j1", R"({"Id": "j1", "Type": "Movie", "MediaType": "Video",
    "MediaSources": [{"Id": "ms1", "Container": "mp4"}]})");
  // SupportsDirectPlay lets the stored file be streamed from /Videos/j1/stream without
  // transcoding, and PlaySessionId identifies the session.
  server_.json("POST", "/Items/j1/PlaybackInfo", R"({"PlaySessionId": "ps",
    "MediaSources": [{"Id": "ms1", "SupportsDirectPlay": true, "Container": "mp4"}]})");
  server_.json("POST", "/Sessions/Playing/Stopped", "");
  serveFilm("/Videos/j1/stream");
  auto p = plugin<JellyfinPlugin>(SourceKind::jellyfin);
  auto stream = test::run(p->resolve({ResourceRef{"srv", "j1"}}, context_));
  EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip_), QString());
  for (const auto& request : server_.requestsTo("/Videos/j1/stream"))
    EXPECT_TRUE(request.header("Authorization").has_value());
  // Releasing twice and then disposing the plugin must still give a single stop report, so the
  // later calls have to notice that it was already sent.
  test::run(stream->release());
  test::run(stream->release());
  test::run(p->dispose());
  EXPECT_EQ(server_.requestsTo("/Sessions/Playing/Stopped").size(), 1);
}

TEST_F(MediaServerPlayback, EmbyAndPlexStreamTheStoredFile) {
  server_.json("GET", "/Users/u7/Items/e1", R"({"Id": "e1", "Type": "Movie", "MediaType": "Video",
    "MediaSources": [{"Id": "ms1", "Container": "mp4"}]})");
  // No PlaybackInfo answer is registered for Emby, because its stored file is streamed without
  // negotiation.
  serveFilm("/Videos/e1/stream");
  auto emby = plugin<JellyfinPlugin>(SourceKind::emby);
  auto embyStream = test::run(emby->resolve({ResourceRef{"srv", "e1"}}, context_));
  EXPECT_EQ(test::checkPlaysLikeOriginal(*embyStream, clip_), QString());
  test::run(embyStream->release());

  // Plex names the file in the part's key, and that path is what gets requested.
  server_.json("GET", "/library/metadata/10", R"({"MediaContainer": {"Metadata": [
    {"ratingKey": "10", "type": "movie", "title": "Heat",
     "Media": [{"Part": [{"key": "/library/parts/100/1/file.mp4", "container": "mp4"}]}]}]}})");
  serveFilm("/library/parts/100/1/file.mp4");
  auto plex = plugin<PlexPlugin>(SourceKind::plex);
  auto plexStream =
      test::run(plex->resolve({ResourceRef{"srv", "/library/metadata/10"}}, context_));
  EXPECT_TRUE(plexStream->uri().path().endsWith("/file.mp4"));
  EXPECT_EQ(test::checkPlaysLikeOriginal(*plexStream, clip_), QString());
  // The token travels as a header on the requests for the file.
  for (const auto& request : server_.requestsTo("/library/parts/100/1/file.mp4"))
    EXPECT_EQ(request.header("X-Plex-Token"), QByteArray("tok"));
  // The streams are released before their plugins are disposed.
  test::run(plexStream->release());
  test::run(plex->dispose());
  test::run(emby->dispose());
}

}  // namespace
}  // namespace cdl::sources
