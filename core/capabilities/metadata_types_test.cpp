/*
 * Tests the rules for metadata requests, the stored JSON form of records, the identity key, the
 * registry and the mapping of a server item to a record. The registry test uses a fake provider
 * that writes its calls into a log owned by the test, which shows what reached the provider and
 * what was stopped before it. Messages are compared in English, the language the process starts
 * with.
 */
#include "core/capabilities/metadata_registry.h"

#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

// A ref without season, episode or series id, for cases where kind and id are enough.
MetadataRef ref(MediaKind kind, const QString& id = QStringLiteral("42")) {
  return MetadataRef{QStringLiteral("tmdb"), kind, id, {}, {}, {}};
}

// Tells whether the constructor throws, and checks on the way that the refusal has the expected
// code and message. An exception of another type escapes and fails the test.
bool refused(MetadataAction action, MediaKind kind, MetadataRequestOptions options) {
  try {
    MetadataRequest request(action, kind, std::move(options));
    return false;
  } catch (const PluginException& e) {
    EXPECT_EQ(e.code(), "invalidInput");
    EXPECT_EQ(e.message(), "Invalid metadata query parameters");
    return true;
  }
}

TEST(MetadataRequest, AllowsOnlyTheDocumentedCombinations) {
  const ResourceRef nfo{"local", "Movies/a.nfo"};
  using A = MetadataAction;
  using K = MediaKind;
  // Blanks alone do not make a query.
  EXPECT_TRUE(refused(A::search, K::movie, {.query = "  "}));
  // The query alone would pass; the ref beside it is what gets this refused.
  EXPECT_TRUE(refused(A::search, K::movie, {.ref = ref(K::movie), .query = "Heat"}));
  EXPECT_FALSE(refused(A::search, K::movie, {.query = "Heat"}));
  EXPECT_TRUE(refused(A::details, K::movie, {}));
  // Either one would do for details, but not both together.
  EXPECT_TRUE(refused(A::details, K::movie, {.ref = ref(K::movie), .attachment = nfo}));
  // The ref is complete, but its kind differs from the requested one.
  EXPECT_TRUE(refused(A::details, K::movie, {.ref = ref(K::series)}));
  EXPECT_TRUE(refused(A::details, K::movie, {.ref = ref(K::movie), .query = "x"}));
  EXPECT_FALSE(refused(A::details, K::movie, {.attachment = nfo}));
  // The ref matches the kind here; children are refused because a movie is neither a series nor a
  // season.
  EXPECT_TRUE(refused(A::children, K::movie, {.ref = ref(K::movie)}));
  EXPECT_FALSE(refused(A::children, K::season, {.ref = ref(K::season)}));
  // The same attachment was enough for details above, but children need a ref.
  EXPECT_TRUE(refused(A::children, K::season, {.attachment = nfo}));
  EXPECT_TRUE(refused(A::alternativeTitles, K::episode, {.ref = ref(K::episode)}));
  EXPECT_FALSE(refused(A::alternativeTitles, K::series, {.ref = ref(K::series)}));
  // This pair pins the language limit from both sides: 33 characters fail, 32 pass.
  EXPECT_TRUE(refused(A::search, K::movie, {.query = "Heat", .language = QString(33, 'a')}));
  EXPECT_FALSE(refused(A::search, K::movie, {.query = "Heat", .language = QString(32, 'a')}));
  // Fields not named in the initializer keep their defaults, so a request without a language asks
  // for "zh-CN".
  EXPECT_EQ(MetadataRequest(A::search, K::movie, {.query = "Heat"}).language, "zh-CN");
  EXPECT_EQ(MetadataRequest(A::search, K::movie, {.query = "Heat"}).page, 1);
}

// The record is filled so that optionals occur both set and unset: one image has a remote address
// and sizes, the other only a source, and the child has the season, episode and series id its
// parent lacks.
TEST(MetadataRecordJson, WritesEveryKeyInOrderAndReadsBackFieldByField) {
  MetadataRecord child;
  child.ref = MetadataRef{"tmdb", MediaKind::episode, "e1", 1, 2, "s9"};
  child.fields["title"] = "Pilot";
  MetadataRecord record;
  record.ref = ref(MediaKind::series, "s9");
  record.fields["title"] = "Show";
  record.fields["year"] = 2001;
  record.externalIds << MetadataRef{"imdb", MediaKind::series, "tt1", {}, {}, {}};
  record.artwork << ArtworkDescriptor{
      "a1", "poster", QUrl("https://img.example/p.jpg"), std::nullopt, "en", 500, 750};
  record.artwork << ArtworkDescriptor{
      "a2", "backdrop", std::nullopt, ResourceRef{"jf", "artwork:backdrop:9"}, {}, {}, {}};
  record.children << child;
  record.warnings << "partial";

  // The whole text is compared, not single values, because records are stored in this form: a
  // renamed, moved or dropped key must fail here.
  const std::string expected =
      R"({"ref":{"provider":"tmdb","kind":"series","id":"s9","season":null,"episode":null,"seriesId":null},)"
      R"("fields":{"title":"Show","year":2001},"contentRevision":null,"language":"und",)"
      R"("externalIds":[{"provider":"imdb","kind":"series","id":"tt1","season":null,"episode":null,"seriesId":null}],)"
      R"("artwork":[{"id":"a1","type":"poster","remote":"https://img.example/p.jpg","source":null,"language":"en","width":500,"height":750},)"
      R"({"id":"a2","type":"backdrop","remote":null,"source":{"instance":"jf","id":"artwork:backdrop:9"},"language":null,"width":null,"height":null}],)"
      R"("children":[{"ref":{"provider":"tmdb","kind":"episode","id":"e1","season":1,"episode":2,"seriesId":"s9"},)"
      R"("fields":{"title":"Pilot"},"contentRevision":null,"language":"und","externalIds":[],"artwork":[],"children":[],"warnings":[]}],)"
      R"("warnings":["partial"]})";
  EXPECT_EQ(record.toJson().dump(), expected);

  // Writing the parsed record again must give the same text, which covers every key at once; the
  // checks below look at single values in the structs.
  MetadataRecord back = MetadataRecord::fromJson(OrderedJson::parse(expected));
  EXPECT_EQ(back.toJson().dump(), expected);
  EXPECT_FALSE(back.contentRevision.has_value());
  EXPECT_EQ(back.children.first().ref.season, 1);
  EXPECT_EQ(back.children.first().ref.seriesId, QStringLiteral("s9"));
  EXPECT_TRUE(back.children.first().children.isEmpty());
  EXPECT_EQ(back.artwork[1].source->instance, "jf");
  EXPECT_EQ(back.artwork[0].width, 500);

  // Missing required keys or wrong types make the record unreadable.
  for (
      const char* bad :
      {R"({"fields":{},"language":"und","externalIds":[],"artwork":[],"children":[],"warnings":[]})",
       R"({"ref":{"provider":"tmdb","kind":"film","id":"1"},"fields":{},"language":"und","externalIds":[],"artwork":[],"children":[],"warnings":[]})",
       R"({"ref":{"provider":"tmdb","kind":"movie","id":1},"fields":{},"language":"und","externalIds":[],"artwork":[],"children":[],"warnings":[]})",
       R"({"ref":{"provider":"tmdb","kind":"movie","id":"1"},"fields":[],"language":"und","externalIds":[],"artwork":[],"children":[],"warnings":[]})",
       R"({"ref":{"provider":"tmdb","kind":"movie","id":"1"},"fields":{},"language":"und","externalIds":[],"artwork":[],"children":[]})"})
    EXPECT_THROW(MetadataRecord::fromJson(OrderedJson::parse(bad)), FormatError) << bad;
}

// The two refs differ in season, episode and series id yet share a key, while a movie with the
// same id "7" gets another one, since the kind is part of the identity.
TEST(MetadataRef, KeyIgnoresSeasonEpisodeAndSeries) {
  MetadataRef a{"tmdb", MediaKind::episode, "7", 1, 2, "s"};
  MetadataRef b{"tmdb", MediaKind::episode, "7", {}, 5, {}};
  EXPECT_EQ(a.key(), b.key());
  EXPECT_EQ(a.key(), R"(["tmdb","episode","7"])");
  EXPECT_NE(a.key(), ref(MediaKind::movie, "7").key());
}

// Reports the actions it was given and logs each call. The log is a plain pointer it does not own,
// so the list must outlive the provider.
class FakeProvider : public MetadataCapability {
 public:
  explicit FakeProvider(std::set<MetadataAction> actions, QStringList* log)
      : actions_(std::move(actions)), log_(log) {}
  std::set<MetadataAction> actions() const override { return actions_; }
  // Logging the context's instance id shows that the registry passes on the id the lookup was made
  // with.
  QCoro::Task<MetadataResult> lookup(MetadataRequest request, CallContext context) override {
    *log_ << "lookup " + context.instanceId + " " + request.query.value_or("");
    // An empty page with a next page of 2, a value the test can recognise as coming from here.
    co_return MetadataResult({}, 2);
  }
  QCoro::Task<void> dispose() override {
    *log_ << "dispose";
    co_return;
  }

 private:
  std::set<MetadataAction> actions_;
  QStringList* log_;
};

TEST(MetadataRegistry, DispatchesByInstanceAndAction) {
  // Declared before the registry, so it is destroyed after the providers the registry holds.
  QStringList log;
  MetadataRegistry registry;
  registry.registerCapability(
      "tmdb", std::make_shared<FakeProvider>(std::set{MetadataAction::search}, &log));
  // The refused registration must leave the first provider in place; the search further down still
  // reaches it, though the second one supports no action at all.
  EXPECT_THROW(registry.registerCapability(
                   "tmdb", std::make_shared<FakeProvider>(std::set<MetadataAction>{}, &log)),
               std::logic_error);
  // EXPECT_THROW checks only the type, so the call is repeated to look at the message.
  try {
    registry.registerCapability("tmdb",
                                std::make_shared<FakeProvider>(std::set<MetadataAction>{}, &log));
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid or duplicate metadata plugin");
  }
  MetadataResult result = test::run(registry.lookup(
      "tmdb", MetadataRequest(MetadataAction::search, MediaKind::movie, {.query = "Heat"})));
  EXPECT_EQ(result.nextPage, 2);
  EXPECT_EQ(log, QStringList{"lookup tmdb Heat"});

  // True only for the expected code and message; a lookup that succeeds gives false.
  auto unsupported = [&](const QString& id, MetadataRequest request) {
    try {
      test::run(registry.lookup(id, std::move(request)));
    } catch (const PluginException& e) {
      return e.code() == "unsupported" &&
             e.message() == "This metadata instance does not support that query";
    }
    return false;
  };
  // Two ways to the same error: "nfo" is not registered yet, and "tmdb" is registered but offers
  // only search, not details.
  EXPECT_TRUE(unsupported(
      "nfo", MetadataRequest(MetadataAction::search, MediaKind::movie, {.query = "x"})));
  EXPECT_TRUE(unsupported("tmdb", MetadataRequest(MetadataAction::details, MediaKind::movie,
                                                  {.ref = ref(MediaKind::movie)})));
  // Still just the first lookup: neither refused request got as far as the provider.
  EXPECT_EQ(log.size(), 1);

  registry.registerCapability(
      "nfo", std::make_shared<FakeProvider>(std::set{MetadataAction::details}, &log));
  test::run(registry.dispose());
  // Skips the lookup entry; what remains is one line for each of the two providers.
  EXPECT_EQ(log.mid(1), (QStringList{"dispose", "dispose"}));
  EXPECT_FALSE(registry.contains("tmdb"));
  // The same id is accepted again, because disposal emptied the registry.
  registry.registerCapability(
      "tmdb", std::make_shared<FakeProvider>(std::set{MetadataAction::search}, &log));
  EXPECT_TRUE(registry.contains("tmdb"));
}

// Builds one server episode and checks where each part ends up in the record, then changes only
// the kind to see it refused.
TEST(MetadataFromSource, DescribesAServerItem) {
  SourceMediaInfo episode;
  episode.id = "X1";
  episode.title = "Pilot";
  episode.kind = "episode";
  episode.season = 2;
  episode.index = 3;
  episode.info = Json::parse(R"({"overview":"o","genres":["Drama"]})");
  episode.providerIds = {{"Tmdb", "55"}};
  episode.artwork = {"poster", "backdrop"};
  MetadataRecord record = metadataFromSource(episode, "jf");
  // The provider part is "server:" plus the instance id, so equal item ids on two servers stay
  // different works.
  EXPECT_EQ(record.ref.key(), R"(["server:jf","episode","X1"])");
  EXPECT_EQ(record.fields["season"], 2);
  // The item's index becomes the episode number.
  EXPECT_EQ(record.fields["episode"], 3);
  EXPECT_EQ(record.fields["title"], "Pilot");
  EXPECT_EQ(record.fields["overview"], "o");
  // The item sets no year, and the key is left out rather than written as null.
  EXPECT_FALSE(record.fields.contains("year"));
  // The server's spelling "Tmdb" comes out in lower case, the form refs use for this provider.
  EXPECT_EQ(record.externalIds.first().provider, "tmdb");
  EXPECT_EQ(record.externalIds.first().id, "55");
  ASSERT_EQ(record.artwork.size(), 2);
  // The image's own id includes the instance, while the source id below needs only type and item,
  // as its ref names the instance separately.
  EXPECT_EQ(record.artwork[1].id, "server:jf:backdrop:X1");
  EXPECT_EQ(record.artwork[1].source->id, "artwork:backdrop:X1");
  EXPECT_EQ(record.language, "und");

  SourceMediaInfo audio = episode;
  audio.kind = "audio";
  EXPECT_EQ(test::pluginFailure([&] { metadataFromSource(audio, "jf"); }),
            (std::pair<QString, QString>{"unsupported",
                                         "Metadata for this media type is not supported"}));
}

}  // namespace
}  // namespace cdl
