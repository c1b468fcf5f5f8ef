/*
 * Drives JellyfinPlugin against a fake HTTP server to check paging, folders of versions, the Emby
 * path, artwork and details. A test registers canned answers on server_, calls a plugin coroutine
 * through test::run, and then checks the result, the failure's code and text, or the requests the
 * server recorded. An answer has to be registered before the call that needs it. Instance "srv"
 * runs through the config, the contexts and the refs; the refusals come from changing one such
 * part.
 */
#include "data/sources/media/jellyfin_plugin.h"

#include <gtest/gtest.h>

#include "tests/support/fake_media_server.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginFailure;
using Query = QList<QPair<QString, QString>>;

// Builds an Items answer with ids m0, m1 and so on. Every 50th item (i = 49, 99, ...) is a photo,
// so the tests can tell raw items from the entries left after filtering. TotalRecordCount is
// written only when total is given, because the plugin pages differently with and without it.
QByteArray itemsAnswer(int count, std::optional<int> total = std::nullopt) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i)
    items.push_back({{"Id", "m" + std::to_string(i)},
                     {"Name", "Film " + std::to_string(i)},
                     {"Type", "Movie"},
                     {"MediaType", i % 50 == 49 ? "Photo" : "Video"}});
  Json answer = {{"Items", items}};
  if (total) answer["TotalRecordCount"] = *total;
  return QByteArray::fromStdString(answer.dump());
}

// GoogleTest creates a new fixture for each test, so canned answers and recorded requests do not
// carry over from one test to the next.
class JellyfinTest : public ::testing::Test {
 protected:
  // The config goes to both the plugin and its SourceHttp, so both work with the same server
  // address and kind. The path becomes the base of the server's URL, which lets a test put the
  // server under a prefix such as "/emby/".
  std::shared_ptr<JellyfinPlugin> plugin(SourceKind kind = SourceKind::jellyfin,
                                         const QString& path = QStringLiteral("/")) {
    const auto config = test::mediaSourceConfig(kind, server_.url(path));
    return std::make_shared<JellyfinPlugin>(config, std::make_shared<SourceHttp>(config, "tok"));
  }
  // Runs one browse to its end. Without a parent, request.parent stays unset, which asks for the
  // top level; offset and limit are passed on unchecked so that tests can send values out of
  // range.
  BrowseResult list(JellyfinPlugin& p, std::optional<QString> parent, qint64 offset, qint64 limit) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{"srv", *parent};
    request.offset = offset;
    request.limit = limit;
    return test::run(p.browse(request, CallContext::forInstance("srv")));
  }
  // As a fixture member the server outlives the plugins and streams, which are locals of the test
  // bodies.
  test::FakeMediaServer server_;
  const CallContext context_ = CallContext::forInstance("srv");
};

TEST_F(JellyfinTest, PagesAskForOneItemMoreThanTheLimit) {
  auto p = plugin();
  // The server holds 201 items for a page of 200. The extra one shows that more follow without
  // asking for a total, so the next offset is 400 + 200 = 600. It is not part of the page itself:
  // photos sit at 49, 99, 149 and 199, leaving 200 - 4 = 196 entries. The offset counts raw items,
  // not the entries left after filtering.
  server_.json("GET", "/Users/u7/Items", itemsAnswer(201));
  const BrowseResult page = list(*p, QString("lib1"), 400, 200);
  EXPECT_EQ(page.nextOffset, 600);
  EXPECT_EQ(page.entries.size(), 196);  // four of the 200 are photos
  EXPECT_EQ(
      test::queryOf(server_.requests().last()),
      (Query{{"ParentId", "lib1"},
             {"StartIndex", "400"},
             {"Limit", "201"},
             {"EnableTotalRecordCount", "false"},
             {"EnableUserData", "false"},
             {"ImageTypeLimit", "1"},
             {"Fields", "MediaSourceCount,ParentId,Overview,Genres,ProviderIds,OriginalTitle"},
             {"SortBy", "SortName"},
             {"SortOrder", "Ascending"}}));

  // Limits are brought into 1 to 200 before one is added: 0 asks for 2, and 500 asks for 201. A
  // short answer of 120 ends the listing when no total is given, but with a total of 300 it
  // continues at 120. An empty answer ends it even with that total, since the next offset would be
  // the same again and paging would never finish.
  const struct {
    qint64 limit;
    QByteArray answer;
    const char* asked;
    std::optional<qint64> next;
  } cases[] = {
      {0, itemsAnswer(2), "2", 1},
      {500, itemsAnswer(120), "201", std::nullopt},
      {200, itemsAnswer(120, 300), "201", 120},
      {200, itemsAnswer(0, 300), "201", std::nullopt},
  };
  for (const auto& c : cases) {
    server_.json("GET", "/Users/u7/Items", c.answer);
    const BrowseResult result = list(*p, std::nullopt, 0, c.limit);
    // Without a parent the query has no ParentId pair, so StartIndex is at index 0 and Limit at
    // index 1.
    EXPECT_EQ(test::queryOf(server_.requests().last())[1].second, c.asked) << c.limit;
    EXPECT_EQ(result.nextOffset, c.next) << c.limit;
  }
}

TEST_F(JellyfinTest, ItemsWithSeveralVersionsAreFoldersOfTheirVersions) {
  // m1 has MediaSourceCount 2 and so becomes a folder, b1 is a real folder, and v1 has neither a
  // name nor a version count.
  server_.json("GET", "/Users/u7/Items", R"({"Items": [
    {"Id": "m1", "Name": "Heat", "Type": "Movie", "MediaType": "Video", "MediaSourceCount": 2,
     "ProductionYear": 1995, "ProviderIds": {"Tmdb": "949", "IMDB": "tt0113277"},
     "ImageTags": {"Primary": "x"}, "BackdropImageTags": ["y"], "Overview": "LA."},
    {"Id": "b1", "Name": "Box", "Type": "BoxSet", "IsFolder": true},
    {"Id": "v1", "Type": "MusicVideo", "MediaType": "Video"}]})");
  // The listing gives only the number of versions; their ids and names come from this item request
  // when the folder is opened.
  server_.json("GET", "/Users/u7/Items/m1", R"({"Id": "m1", "Name": "Heat", "Type": "Movie",
    "MediaType": "Video", "MediaSources": [{"Id": "s2", "Name": "Theatrical"},
    {"Id": "s1", "Name": "Director's cut"}]})");
  auto p = plugin();
  const BrowseResult page = list(*p, std::nullopt, 0, 50);
  ASSERT_EQ(page.entries.size(), 3);
  EXPECT_EQ(page.entries[0].ref.id, "versions:m1");
  EXPECT_TRUE(page.entries[0].isFolder);
  const SourceMediaInfo& heat = *page.entries[0].media;
  EXPECT_EQ(heat.kind, "movie");
  EXPECT_EQ(heat.year, 1995);
  // Provider names are lowercased, "IMDB" to "imdb", so lookups by provider do not depend on the
  // server's spelling.
  EXPECT_EQ(heat.providerIds, (QMap<QString, QString>{{"tmdb", "949"}, {"imdb", "tt0113277"}}));
  EXPECT_EQ(heat.artwork, (QStringList{"poster", "backdrop"}));
  EXPECT_EQ(heat.info["overview"], "LA.");
  EXPECT_TRUE(page.entries[1].isFolder);
  EXPECT_FALSE(page.entries[1].media.has_value());
  // The missing name falls back to the English "Untitled", and a MusicVideo gets the general kind
  // "video".
  EXPECT_EQ(page.entries[2].name, "Untitled");
  EXPECT_EQ(page.entries[2].media->kind, "video");

  const BrowseResult versions = list(*p, QString("versions:m1"), 0, 50);
  ASSERT_EQ(versions.entries.size(), 2);
  // The server lists s2 first, yet s1 leads here. Name order and id order would both give this
  // result.
  EXPECT_EQ(versions.entries[0].name, "Director's cut");
  EXPECT_EQ(versions.entries[0].ref.id, "version:m1:s1");
  EXPECT_EQ(versions.entries[1].ref.id, "version:m1:s2");

  // A plain item with two versions must be played as a version.
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->resolve({ResourceRef{"srv", "m1"}}, context_));
            }),
            (std::pair<QString, QString>{"invalidInput",
                                         "Go back to the library and choose a version again."}));
  // The id is well formed, but s9 is not among the versions s1 and s2 that the server reports for
  // m1.
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->resolve({ResourceRef{"srv", "version:m1:s9"}}, context_));
            }).first,
            "invalidInput");
  // The context is right and only the ref names another instance, so this covers the ownership
  // check on the ref alone.
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->browse({ResourceRef{"other", "x"}, {}, 0, 5}, context_));
            }),
            (std::pair<QString, QString>{"permissionDenied",
                                         "The resource does not belong to this media source."}));
}

TEST_F(JellyfinTest, AnEmbyVideoStreamsTheStoredFile) {
  const QByteArray film = "not really a film but bytes";
  // The base path "/emby/" ends in a slash, and the requests still have a single slash after the
  // prefix.
  server_.json("GET", "/emby/Users/u7/Items/e1",
               R"({"Id": "e1", "Type": "Movie", "MediaType": "Video",
    "MediaSources": [{"Id": "ms1", "Container": "mkv"}]})");
  test::FakeAnswer file;
  file.ranged = true;
  file.body = film;
  server_.on("GET", "/emby/Videos/e1/stream", file);
  auto p = plugin(SourceKind::emby, "/emby/");
  auto stream = test::run(p->resolve({ResourceRef{"srv", "e1"}}, context_));
  // The server's path ends in "/stream"; the extension in the stream's own address follows the
  // container "mkv".
  EXPECT_TRUE(stream->uri().path().endsWith("/media.mkv"));
  EXPECT_FALSE(stream->canRetry());
  test::run(stream->release());
  // Emby playback is not negotiated, so no PlaybackInfo request may appear, and the stream offers
  // no retry.
  EXPECT_TRUE(server_.requestsTo("/emby/Items/e1/PlaybackInfo").isEmpty());

  // f1 is refused for being a folder. n1 is a video but lists no MediaSources, so it fails later
  // and with a different code.
  server_.json("GET", "/emby/Users/u7/Items/f1", R"({"Id": "f1", "IsFolder": true})");
  server_.json("GET", "/emby/Users/u7/Items/n1", R"({"Id": "n1", "MediaType": "Video"})");
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->resolve({ResourceRef{"srv", "f1"}}, context_));
            }),
            (std::pair<QString, QString>{"invalidInput", "Please choose a video or audio item."}));
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->resolve({ResourceRef{"srv", "n1"}}, context_));
            }),
            (std::pair<QString, QString>{"notFound", "This media has no playable version."}));
}

TEST_F(JellyfinTest, ArtworkAndDetailsKeepToTheirRules) {
  test::FakeAnswer poster;
  poster.contentType = "image/jpeg";
  poster.body = "jpeg";
  server_.on("GET", "/Items/m1/Images/Primary/0", poster);
  auto p = plugin();
  // "poster" is translated to the server's image type Primary, index 0, and the request asks for a
  // scaled picture.
  EXPECT_EQ(test::run(p->readAttachment({"srv", "artwork:poster:m1"}, context_, 100)), "jpeg");
  EXPECT_EQ(test::queryOf(server_.requests().last()),
            (Query{{"MaxWidth", "780"}, {"Quality", "85"}}));
  const std::pair<QString, QString> refused{"permissionDenied",
                                            "The artwork does not belong to this server instance"};
  // Each case breaks one rule: a limit below 1, a limit one byte over 20 MiB, an id of 129
  // characters where 128 is the maximum, an unknown artwork kind, and an id with dots and a slash.
  // They share one error, which does not tell the caller which rule failed.
  for (const auto& [id, limit] :
       std::vector<std::pair<QString, qint64>>{{"artwork:poster:m1", 0},
                                               {"artwork:poster:m1", 20 * 1024 * 1024 + 1},
                                               {"artwork:poster:" + QString(129, 'a'), 100},
                                               {"artwork:thumb:m1", 100},
                                               {"artwork:poster:../x", 100}})
    EXPECT_EQ(pluginFailure([&] {
                test::run(p->readAttachment({"srv", id}, context_, limit));
              }),
              refused)
        << id.toStdString();

  server_.json(
      "GET", "/Users/u7/Items",
      R"({"Items": [{"Id": "m1", "Name": "Heat", "Type": "Movie", "MediaType": "Video"}]})");
  // Listing stores m1 in the details cache. The requests are cleared afterwards so that the check
  // below sees only traffic caused by the lookups.
  list(*p, std::nullopt, 0, 10);
  server_.clearRequests();
  // The provider has to be "server:" plus the instance id, the form checkMetadataRequest compares
  // with.
  const auto details = [](MediaKind kind, const QString& id) {
    MetadataRequestOptions options;
    options.ref = MetadataRef{"server:srv", kind, id};
    return MetadataRequest(MetadataAction::details, kind, options);
  };
  // The second round shows that reading a cached item does not use it up.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(test::run(p->lookup(details(MediaKind::movie, "m1"), context_)).children.size(), 1);
  EXPECT_TRUE(server_.requests().isEmpty());
  // The id matches but the cached item is a movie, so a series request must not get its details.
  EXPECT_EQ(
      pluginFailure([&] { test::run(p->lookup(details(MediaKind::series, "m1"), context_)); }),
      (std::pair<QString, QString>{"invalidMetadata", "Server item identity does not match"}));
  // Here the query is valid and only the calling context belongs to another instance.
  EXPECT_EQ(pluginFailure([&] {
              test::run(p->lookup(details(MediaKind::movie, "m1"), CallContext::forInstance("x")));
            }).first,
            "permissionDenied");
}

}  // namespace
}  // namespace cdl::sources
