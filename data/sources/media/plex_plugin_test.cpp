/*
 * Runs PlexPlugin against a fake media server and checks the refs, pages, file lists and lookups
 * it derives from fixed JSON answers. A test registers answers by method and path, calls the
 * plugin through test::run and compares the result, while pluginFailure turns an expected
 * exception into a pair of code and message. The refs, the call context and the metadata refs all
 * have to name the same instance, "srv".
 */
#include "data/sources/media/plex_plugin.h"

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

// Plex answers as the server sends them with Accept: application/json.
constexpr char kSections[] = R"({"MediaContainer": {"size": 2, "Directory": [
  {"key": "1", "title": "Movies", "type": "movie"}, {"key": "2", "title": "TV", "type": "show"}]}})";
// Each item takes another branch of PlexPlugin::entry: one part gives a file, two media with one
// part each give a "versions:" folder, and a show gives a folder of children. The guid "local" has
// no separator and must not show up among the provider ids.
constexpr char kMovies[] = R"({"MediaContainer": {"totalSize": 3, "size": 3, "Metadata": [
  {"ratingKey": "10", "key": "/library/metadata/10", "type": "movie", "title": "Heat",
   "year": 1995, "thumb": "/t", "Guid": [{"id": "imdb://tt0000001"}, {"id": "tmdb://603"},
   {"id": "local"}], "Media": [{"Part": [{"key": "/library/parts/100/file.mkv", "container": "mkv"}]}]},
  {"ratingKey": "11", "key": "/library/metadata/11", "type": "movie", "title": "Two",
   "Media": [{"Part": [{"key": "/library/parts/111/a.mkv", "container": "mkv"}]},
             {"Part": [{"key": "/library/parts/112/b.mkv", "container": "mkv"}]}]},
  {"ratingKey": "12", "key": "/library/metadata/12/children", "type": "show", "title": "Show"}]}})";

class PlexTest : public ::testing::Test {
 protected:
  // The plugin has to be owned by a shared pointer, because its coroutines call shared_from_this.
  std::shared_ptr<PlexPlugin> plugin() {
    const auto config = test::mediaSourceConfig(SourceKind::plex, server_.url());
    return std::make_shared<PlexPlugin>(config, std::make_shared<SourceHttp>(config, "tok"));
  }
  // A null parent lists the sections. The default limit of 20 is larger than the section list and
  // the two-file list.
  BrowseResult list(PlexPlugin& p, std::optional<QString> parent, qint64 offset = 0,
                    qint64 limit = 20) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{"srv", *parent};
    request.offset = offset;
    request.limit = limit;
    return test::run(p.browse(request, context_));
  }
  // The test framework builds a new fixture for each test, so answers and recorded requests do not
  // carry over.
  test::FakeMediaServer server_;
  const CallContext context_ = CallContext::forInstance("srv");
};

TEST_F(PlexTest, SectionsFoldersAndItemsWithSeveralParts) {
  server_.json("GET", "/library/sections", kSections);
  server_.json("GET", "/library/sections/1/all", kMovies);
  // The detail answer needs no item key, since the file list reads only the keys of the parts.
  server_.json("GET", "/library/metadata/11", R"({"MediaContainer": {"Metadata": [
    {"ratingKey": "11", "type": "movie", "title": "Two",
     "Media": [{"Part": [{"key": "/library/parts/111/a.mkv", "container": "mkv"}]},
               {"Part": [{"key": "/library/parts/112/b.mkv", "container": "mkv"}]}]}]}})");
  auto p = plugin();
  const BrowseResult top = list(*p, std::nullopt);
  ASSERT_EQ(top.entries.size(), 2);
  EXPECT_EQ(top.entries[0].ref.id, "/library/sections/1/all");
  EXPECT_TRUE(top.entries[0].isFolder);
  EXPECT_FALSE(top.entries[0].media.has_value());
  // Two sections from offset 0 reach the size of 2, so there is no further page.
  EXPECT_EQ(top.nextOffset, std::nullopt);

  // The limit equals the total of 3: a full page must not promise another one.
  const BrowseResult movies = list(*p, QString("/library/sections/1/all"), 0, 3);
  // A folder listing sends the paging values alone; a title is added only for a search.
  EXPECT_EQ(test::queryOf(server_.requests().last()),
            (Query{{"X-Plex-Container-Start", "0"}, {"X-Plex-Container-Size", "3"}}));
  ASSERT_EQ(movies.entries.size(), 3);
  EXPECT_EQ(movies.entries[0].ref.id, "/library/metadata/10");
  EXPECT_FALSE(movies.entries[0].isFolder);
  EXPECT_EQ(movies.entries[0].media->providerIds,
            (QMap<QString, QString>{{"imdb", "tt0000001"}, {"tmdb", "603"}}));
  EXPECT_EQ(movies.entries[0].media->artwork, QStringList{"poster"});
  EXPECT_EQ(movies.entries[1].ref.id, "versions:/library/metadata/11");
  EXPECT_TRUE(movies.entries[1].isFolder);
  EXPECT_EQ(movies.entries[2].ref.id, "/library/metadata/12/children");
  EXPECT_EQ(movies.entries[2].media->kind, "series");
  EXPECT_EQ(movies.nextOffset, std::nullopt);

  // Uses the id that the listing above gave for the second movie, as a caller would when opening
  // it.
  const BrowseResult files = list(*p, QString("versions:/library/metadata/11"));
  ASSERT_EQ(files.entries.size(), 2);
  EXPECT_EQ(files.entries[0].name, QString::fromUtf8("File 1 · mkv"));
  EXPECT_EQ(files.entries[1].name, QString::fromUtf8("File 2 · mkv"));
  EXPECT_EQ(files.entries[0].ref.id, "part:/library/parts/111/a.mkv");

  // The plain key of an item with two files must not play an arbitrary one of them.
  EXPECT_EQ(
      pluginFailure([&] {
        test::run(p->resolve({ResourceRef{"srv", "/library/metadata/11"}}, context_));
      }),
      (std::pair<QString, QString>{
          "unsupported",
          "This media has multiple versions or parts, which cannot be played directly yet."}));
}

TEST_F(PlexTest, PagesEndAtTheTotalOrWithoutOne) {
  auto p = plugin();
  // In order: one of five items read, so the next page starts at 1; size stands in for a missing
  // totalSize; no total at all ends the listing; an empty page ends it although 9 items are
  // announced.
  const struct {
    const char* answer;
    qint64 offset;
    std::optional<qint64> next;
  } cases[] = {
      {R"({"MediaContainer": {"totalSize": 5, "Metadata": [{"key": "a", "type": "movie"}]}})", 0,
       1},
      {R"({"MediaContainer": {"size": 1, "Metadata": [{"key": "a", "type": "movie"}]}})", 0,
       std::nullopt},
      {R"({"MediaContainer": {"Metadata": [{"key": "a", "type": "movie"}]}})", 0, std::nullopt},
      {R"({"MediaContainer": {"totalSize": 9, "Metadata": []}})", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    server_.json("GET", "/library/sections/1/all", c.answer);
    EXPECT_EQ(list(*p, QString("/library/sections/1/all"), c.offset, 1).nextOffset, c.next)
        << c.answer;
  }
  // An answer without the container must fail and not look like an empty folder.
  server_.json("GET", "/library/sections/1/all", R"({"NoContainer": {}})");
  EXPECT_ANY_THROW(list(*p, QString("/library/sections/1/all")));
}

TEST_F(PlexTest, ManyPartsSortByNameAndLookupsMatchOneItem) {
  Json parts = Json::array();
  // Eleven is the smallest count that puts two names between "File 1" and "File 2" in text order,
  // so a page of three holds files 1, 10 and 11.
  for (int i = 0; i < 11; ++i)
    parts.push_back({{"key", "/p/" + std::to_string(i)}, {"container", "mkv"}});
  // In a Json initializer, a list of string and value pairs becomes an object. The extra braces
  // around the item and around the media make arrays of one element.
  const Json answer = {
      {"MediaContainer",
       {{"Metadata", {{{"ratingKey", "5"}, {"type", "movie"}, {"Media", {{{"Part", parts}}}}}}}}}};
  server_.json("GET", "/library/metadata/5", QByteArray::fromStdString(answer.dump()));
  auto p = plugin();
  const BrowseResult files = list(*p, QString("versions:/library/metadata/5"), 0, 3);
  ASSERT_EQ(files.entries.size(), 3);
  EXPECT_EQ(files.entries[1].name, QString::fromUtf8("File 10 · mkv"));
  EXPECT_EQ(files.entries[2].name, QString::fromUtf8("File 11 · mkv"));
  // Three of eleven files are shown, so the next page starts at 3.
  EXPECT_EQ(files.nextOffset, 3);

  // The kind goes into both the ref and the request, so the cases below differ from the server's
  // answer only where they mean to.
  const auto details = [](MediaKind kind, const QString& id) {
    MetadataRequestOptions options;
    options.ref = MetadataRef{"server:srv", kind, id};
    return MetadataRequest(MetadataAction::details, kind, options);
  };
  // The first item does match id 7, but with a second one beside it lookup must not pick either.
  server_.json("GET", "/library/metadata/7", R"({"MediaContainer": {"Metadata": [
    {"ratingKey": "7", "type": "movie", "title": "A"}, {"ratingKey": "8", "type": "movie"}]}})");
  // Here the id matches and the type does not: a track is mapped to "audio" while a movie is asked
  // for.
  server_.json("GET", "/library/metadata/9", R"({"MediaContainer": {"Metadata": [
    {"ratingKey": "9", "type": "track", "title": "Song"}]}})");
  server_.json("GET", "/library/metadata/10", R"({"MediaContainer": {"Metadata": [
    {"ratingKey": "10", "type": "movie", "title": "Heat", "summary": "LA."}]}})");
  const std::pair<QString, QString> mismatch{"invalidMetadata",
                                             "Server item identity does not match"};
  EXPECT_EQ(pluginFailure([&] { test::run(p->lookup(details(MediaKind::movie, "7"), context_)); }),
            mismatch);
  EXPECT_EQ(pluginFailure([&] { test::run(p->lookup(details(MediaKind::movie, "9"), context_)); }),
            mismatch);
  const auto found = test::run(p->lookup(details(MediaKind::movie, "10"), context_));
  ASSERT_EQ(found.children.size(), 1);
  // No answer is registered for this id: the check at the start of lookup has to refuse it before
  // a request goes out.
  EXPECT_EQ(
      pluginFailure([&] { test::run(p->lookup(details(MediaKind::movie, "a/b"), context_)); }),
      (std::pair<QString, QString>{"permissionDenied",
                                   "The metadata query does not belong to this server instance"}));
}

}  // namespace
}  // namespace cdl::sources
