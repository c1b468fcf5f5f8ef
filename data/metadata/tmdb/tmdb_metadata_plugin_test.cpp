/*
 * Drives the TMDB metadata provider over a real HTTPS connection to a loopback server that plays
 * TMDB, and checks both the records that come back and the requests that went out. A rig joins the
 * fake server, the transport and the provider; a lookup runs to its end through the rig, and the
 * test then reads the result and the server's request log. Clock and answers are state of the rig:
 * tests add to `nowMs` to age cached searches and set `override` to replace single answers. What
 * the provider has cached stays with it, so a test that needs a cold cache builds another rig.
 */
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/capabilities/plugin_exception.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The certificate authority is made on the first call and then shared by the rigs of this process.
// It is never deleted, so it cannot be destroyed at exit before something that still refers to it.
// Trust is installed in the same step, which puts it in place before a rig's transport can
// connect.
const test::TestCa& tmdbProviderCa() {
  static const test::TestCa* ca = [] {
    auto* made = new test::TestCa();
    made->trustInThisProcess();
    return made;
  }();
  return *ca;
}

// The provider over a real transport against the fake TMDB, in local or cloud mode, with a
// clock the test moves. `override` may answer a TMDB path in place of the fake.
struct TmdbProviderRig {
  // Members are destroyed in reverse order, so the provider and the transport let go before the
  // server they talk to. Initialising the server also calls tmdbProviderCa(), so the authority is
  // trusted before the constructor body runs.
  test::FakeHttpsServer server{tmdbProviderCa()};
  // Stands still unless a test adds to it, so cache ages in these tests are exact and do not
  // depend on how long a request takes.
  qint64 nowMs = 1'800'000'000'000;
  // Receives the path without its `/3` or `/v1/tmdb` prefix, so one override fits both modes.
  // Returning nullopt hands the request on to the fake's own answer.
  std::function<std::optional<test::FakeResponse>(const QByteArray& path, const test::FakeRequest&)>
      override;
  std::shared_ptr<TmdbTransport> transport;
  std::shared_ptr<TmdbMetadataPlugin> plugin;

  // The handler and the clock both capture `this`, so a rig must stay where it was built: a copied
  // or moved rig would still be read at its old address.
  explicit TmdbProviderRig(bool cloud = false) {
    // Port 0 lets the system pick a free port, so listening has to come before port() is read for
    // the origin below. EXPECT is used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(server.listen(0));
    server.setHandler([this](const test::FakeRequest& request) {
      if (override) {
        if (auto answer = override(test::fakeTmdbPath(request), request)) return *answer;
      }
      return test::fakeTmdbAnswer(request);
    });
    TmdbTransportOptions options;
    // Both origins lead to the same server, so the mode shows only in the path: `/3/search/tv` in
    // local mode, `/v1/tmdb/search/tv` in cloud mode.
    options.apiOrigin = options.cloudOrigin =
        QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
    // Waits between attempts end at once, so a test that provokes retries costs no real time.
    options.sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    transport = TmdbTransport::create(TmdbConfig{cloud ? QString() : QStringLiteral("tok"), cloud},
                                      options);
    TmdbProviderOptions providerOptions;
    // Reads the member at each call instead of holding a copy, so a later `rig.nowMs += 2'000`
    // reaches the provider.
    providerOptions.nowMs = [this] { return nowMs; };
    plugin = std::make_shared<TmdbMetadataPlugin>(
        TmdbTransport::getter(transport), TmdbTransport::closer(transport), providerOptions);
  }

  // Runs the coroutine to its end before returning, so the request log can be read straight
  // afterwards. A failed lookup leaves as an exception, which the failure tests catch around this
  // call.
  MetadataResult lookup(const MetadataRequest& request) {
    return test::run(plugin->lookup(request, CallContext::forInstance(QStringLiteral("tmdb"))));
  }
  // Sets no language, so the language a search sends is the request's or the provider's default.
  MetadataResult search(MediaKind kind, const QString& query, std::optional<qint64> year = {}) {
    MetadataRequestOptions options;
    options.query = query;
    options.year = year;
    return lookup(MetadataRequest(MetadataAction::search, kind, options));
  }
  // Takes the request's kind from the reference, so the two agree. A test that needs them to be
  // missing or wrong has to build its request by hand.
  MetadataResult ask(MetadataAction action, const MetadataRef& ref,
                     const QString& language = QStringLiteral("zh-CN")) {
    MetadataRequestOptions options;
    options.ref = ref;
    options.language = language;
    return lookup(MetadataRequest(action, ref.kind, options));
  }
  // Takes the path without prefix or query. A rig runs in one mode only, so one of the two counts
  // is zero and the sum is right in either mode.
  int requests(const QByteArray& tmdbPath) const {
    return server.count("/3" + tmdbPath) + server.count("/v1/tmdb" + tmdbPath);
  }
  // Needs at least one request in the log. The first lookup that wants images also fetches
  // `/configuration`, so this is the lookup's own request only when the configuration is already
  // loaded or not needed; otherwise use latest().
  test::FakeRequest last() const { return server.requests().last(); }
  // The latest request of a TMDB path.
  test::FakeRequest latest(const QByteArray& tmdbPath) const {
    // Walks the log backwards, so the newest of several requests for the same path wins.
    for (auto it = server.requests().rbegin(); it != server.requests().rend(); ++it)
      if (test::fakeTmdbPath(*it) == tmdbPath) return *it;
    // Marks the test as failed but lets it go on with an empty request; the fatal macros cannot be
    // used in a function that returns a value.
    ADD_FAILURE() << "no request of " << tmdbPath.toStdString();
    return {};
  }
};

// Checks nothing, so it also builds the broken references the rejection test needs. A full episode
// reference has all the parts: id "63057", season 1, episode 2, series "1399".
MetadataRef tmdbRef(MediaKind kind, const QString& id, std::optional<qint64> season = {},
                    std::optional<qint64> episode = {}, std::optional<QString> seriesId = {}) {
  MetadataRef ref;
  ref.provider = QStringLiteral("tmdb");
  ref.kind = kind;
  ref.id = id;
  ref.season = season;
  ref.episode = episode;
  ref.seriesId = seriesId;
  return ref;
}

// Keeps the order in which the parameters were sent, so comparing with a list fixes the order as
// well as the set, and an extra parameter fails the test.
QStringList tmdbQueryKeys(const test::FakeRequest& request) {
  QStringList keys;
  for (const auto& [key, value] : request.query.queryItems()) keys << key;
  return keys;
}

// Lists the keys in the record's own order. Comparing the whole list also proves that no further
// field was written.
QStringList tmdbFieldKeys(const MetadataRecord& record) {
  QStringList keys;
  for (const auto& [key, value] : record.fields.items()) keys << QString::fromStdString(key);
  return keys;
}

TEST(TmdbMetadataPlugin, SearchesSendTheirQueryAndMapResults) {
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    TmdbProviderRig rig(cloud);
    const MetadataResult series = rig.search(MediaKind::series, QStringLiteral("Game of"), 2011);
    // The first request, not the last: the search goes out before the image configuration that its
    // artwork addresses need.
    const test::FakeRequest request = rig.server.requests().first();
    EXPECT_EQ(request.path, cloud ? "/v1/tmdb/search/tv" : "/3/search/tv");
    // The year travels under a name that depends on the kind: `first_air_date_year` for series,
    // `year` for movies, which the second search checks.
    EXPECT_EQ(tmdbQueryKeys(request),
              QStringList({"language", "query", "page", "include_adult", "first_air_date_year"}));
    EXPECT_EQ(request.query.queryItemValue("first_air_date_year"), "2011");
    EXPECT_EQ(request.query.queryItemValue("language"), "zh-CN");
    EXPECT_EQ(request.query.queryItemValue("include_adult"), "false");
    EXPECT_EQ(request.query.queryItemValue("page"), "1");
    ASSERT_EQ(series.children.size(), 1);
    EXPECT_EQ(series.children[0].ref.key(), R"(["tmdb","series","1399"])");
    EXPECT_EQ(series.children[0].fields["year"], 2011);
    EXPECT_EQ(series.children[0].fields["kind"], "series");
    // value(0) yields an empty entry when the list is empty, so missing artwork fails the
    // comparison instead of reading out of bounds.
    EXPECT_EQ(series.children[0].artwork.value(0).remote,
              QUrl("https://image.tmdb.org/t/p/w500/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg"));
    EXPECT_FALSE(series.nextPage);

    // The configuration is loaded by now, so this search is the only new request and last() finds
    // it.
    const MetadataResult movies = rig.search(MediaKind::movie, QStringLiteral("matrix"), 1999);
    EXPECT_EQ(rig.last().query.queryItemValue("year"), "1999");
    EXPECT_FALSE(rig.last().query.hasQueryItem("first_air_date_year"));
    ASSERT_EQ(movies.children.size(), 1);
    EXPECT_EQ(movies.children[0].ref.id, "603");
    EXPECT_EQ(movies.children[0].fields["originalTitle"], "The Matrix");
    EXPECT_EQ(movies.children[0].fields["popularity"], 80.1);
    EXPECT_EQ(movies.children[0].fields["ratings"]["tmdb"]["votes"], 24000);
    // The image configuration is fetched once for the provider's life.
    EXPECT_EQ(rig.requests("/configuration"), 1);
  }
}

// One page in total gives no next page; three pages with page 1 just read give 2. The two searches
// use different words because the clock stands still: a repeated query would be answered from the
// cache and never see the new total.
TEST(TmdbMetadataPlugin, NextPageFollowsTotalPages) {
  TmdbProviderRig rig;
  int pages = 1;
  rig.override = [&](const QByteArray& path,
                     const test::FakeRequest&) -> std::optional<test::FakeResponse> {
    if (path != "/search/movie") return std::nullopt;
    // `pages` is captured by reference and read when the request arrives, so setting it between
    // searches changes the answer.
    return test::FakeResponse::json(R"({"page":1,"results":[{"id":1,"title":"A"}],"total_pages":)" +
                                    QByteArray::number(pages) + "}");
  };
  EXPECT_EQ(rig.search(MediaKind::movie, "one").nextPage, std::nullopt);
  pages = 3;
  EXPECT_EQ(rig.search(MediaKind::movie, "three").nextPage, 2);
}

TEST(TmdbMetadataPlugin, SearchCacheLivesTwoMinutesFifteenSecondsWhenEmptyAndHoldsAHundred) {
  TmdbProviderRig rig;
  rig.search(MediaKind::movie, "inception");
  // 119 s is still inside the 120 s life, so the next search returns the stored record and the
  // count stays at 1.
  rig.nowMs += 119'000;
  EXPECT_EQ(rig.search(MediaKind::movie, "inception").children.value(0).ref.id, "27205");
  EXPECT_EQ(rig.requests("/search/movie"), 1);
  // Now 121 s after the entry was stored. The hit at 119 s did not renew it, or it would have
  // lived on until 239 s.
  rig.nowMs += 2'000;
  rig.search(MediaKind::movie, "inception");
  EXPECT_EQ(rig.requests("/search/movie"), 2);

  // An empty answer is stored too, with its age counted from here: 14 s later it is still used, 16
  // s later it is fetched again. The counts of 3 and 4 include the two requests for "inception".
  EXPECT_TRUE(rig.search(MediaKind::movie, "nothing at all").children.isEmpty());
  rig.nowMs += 14'000;
  rig.search(MediaKind::movie, "nothing at all");
  EXPECT_EQ(rig.requests("/search/movie"), 3);
  rig.nowMs += 2'000;
  rig.search(MediaKind::movie, "nothing at all");
  EXPECT_EQ(rig.requests("/search/movie"), 4);

  // A fresh rig: 101 distinct keys push out the earliest one only.
  TmdbProviderRig full;
  // Stores q0 to q100. The cache holds 100 entries, so storing q100 drops q0. The clock does not
  // move, so nothing expires by age.
  for (int i = 0; i < 101; ++i) full.search(MediaKind::movie, QStringLiteral("q%1").arg(i));
  EXPECT_EQ(full.requests("/search/movie"), 101);
  // q1 has to be asked before q0. Asking for q0 first would store it again and push out q1, and
  // this check would then fail.
  full.search(MediaKind::movie, "q1");
  EXPECT_EQ(full.requests("/search/movie"), 101);
  full.search(MediaKind::movie, "q0");
  EXPECT_EQ(full.requests("/search/movie"), 102);
}

TEST(TmdbMetadataPlugin, FilmDetailsMapEveryField) {
  TmdbProviderRig rig;
  const MetadataResult result =
      rig.ask(MetadataAction::details, tmdbRef(MediaKind::movie, "603"), "zh-CN");
  const test::FakeRequest request = rig.server.requests().first();
  EXPECT_EQ(request.path, "/3/movie/603");
  EXPECT_EQ(tmdbQueryKeys(request),
            QStringList({"language", "append_to_response", "include_image_language"}));
  EXPECT_EQ(request.query.queryItemValue("append_to_response"),
            "credits,images,external_ids,release_dates");
  // Built from the language part of "zh-CN", then English, then `null` for images without a
  // language. Duplicates are not removed, so "en-US" gives "en,en,null".
  EXPECT_EQ(request.query.queryItemValue("include_image_language"), "zh,en,null");
  ASSERT_EQ(result.children.size(), 1);
  const MetadataRecord& film = result.children[0];
  EXPECT_EQ(film.ref.key(), R"(["tmdb","movie","603"])");
  EXPECT_EQ(film.language, "zh-CN");
  EXPECT_EQ(tmdbFieldKeys(film),
            QStringList({"kind", "title", "originalTitle", "overview", "year", "airDate", "genres",
                         "runtime", "countries", "certification", "popularity", "collection",
                         "cast", "directors", "directorProfiles", "ratings"}));
  const OrderedJson& f = film.fields;
  EXPECT_EQ(f["year"], 1999);
  EXPECT_EQ(f["airDate"], "1999-03-30");
  EXPECT_EQ(f["genres"], OrderedJson::parse(R"(["Action","Science Fiction"])"));
  EXPECT_EQ(f["runtime"], 136);
  EXPECT_EQ(f["countries"], OrderedJson::parse(R"(["AU","US"])"));
  EXPECT_EQ(f["certification"], "R");  // US beats DE, listed first; a blank US value is skipped
  EXPECT_EQ(f["collection"], OrderedJson::parse(R"({"id":"2344","name":"The Matrix Collection"})"));
  // The two kinds of gap look different: a cast member without a picture has no `profile` key at
  // all, while a missing role is written as null.
  EXPECT_EQ(f["cast"], OrderedJson::parse(R"([
      {"name":"Keanu Reeves","role":"Neo",
       "profile":"https://image.tmdb.org/t/p/w185/4D0PpNI0kmP58hgrwGC3wCjxhnm.jpg"},
      {"name":"Laurence Fishburne","role":"Morpheus"},
      {"name":"Carrie-Anne Moss","role":null}])"));
  EXPECT_EQ(f["directors"], OrderedJson::parse(R"(["Lana Wachowski","Lilly Wachowski"])"));
  // Keyed by name and holding only directors with a picture: Lilly Wachowski is in `directors` but
  // not here.
  EXPECT_EQ(f["directorProfiles"], OrderedJson::parse(R"({"Lana Wachowski":
      "https://image.tmdb.org/t/p/w185/8MdXvw8QBG25WLz0pE0KAHp1x4b.jpg"})"));
  EXPECT_EQ(f["ratings"], OrderedJson::parse(R"({"tmdb":{"value":8.2,"max":10,"votes":24000}})"));
  ASSERT_EQ(film.externalIds.size(), 1);
  EXPECT_EQ(film.externalIds[0].key(), R"(["imdb","movie","tt0133093"])");
  // Each picture becomes one line of id, address, language and width, with "-" and 0 for missing
  // values, so a single comparison covers order, size choice and duplicates. Main poster and
  // backdrop come first, then the further images.
  QStringList artwork;
  for (const ArtworkDescriptor& a : film.artwork)
    artwork << a.id + " " + a.remote->toString() + " " + a.language.value_or("-") + " " +
                   QString::number(a.width.value_or(0));
  // The main poster keeps no language or size when "posters" repeats it; "/../escape.jpg" is no
  // file name of the image host.
  EXPECT_EQ(
      artwork,
      QStringList({"tmdb:poster:/f89U3ADr1oiB1s9GkdPOEpXUk5H.jpg "
                   "https://image.tmdb.org/t/p/w500/f89U3ADr1oiB1s9GkdPOEpXUk5H.jpg - 0",
                   "tmdb:backdrop:/ncEsesgOJDNrTUED89hYbA117wo.jpg "
                   "https://image.tmdb.org/t/p/w1280/ncEsesgOJDNrTUED89hYbA117wo.jpg - 0",
                   "tmdb:poster:/dXNAPwY7VrqMAo51EKhhCJfaGb5.jpg "
                   "https://image.tmdb.org/t/p/w500/dXNAPwY7VrqMAo51EKhhCJfaGb5.jpg zh 2000",
                   "tmdb:logo:/kGSmbHfnDs4T9dWJtB4bHfQdcay.png "
                   "https://image.tmdb.org/t/p/w500/kGSmbHfnDs4T9dWJtB4bHfQdcay.png en 800"}));
}

// Follows one series down to an episode and checks that each level's reference holds what the next
// request needs.
TEST(TmdbMetadataPlugin, SeriesSeasonsAndEpisodesCarryTheirReferences) {
  TmdbProviderRig rig(true);
  const MetadataResult series =
      rig.ask(MetadataAction::details, tmdbRef(MediaKind::series, "1399"), "en-US");
  EXPECT_EQ(rig.latest("/tv/1399").query.queryItemValue("append_to_response"),
            "credits,images,external_ids,content_ratings");
  EXPECT_EQ(rig.latest("/tv/1399").query.queryItemValue("include_image_language"), "en,en,null");
  const MetadataRecord& show = series.children.value(0);
  EXPECT_EQ(show.fields["runtime"], 60);
  EXPECT_EQ(show.fields["countries"], OrderedJson::parse(R"(["US"])"));
  EXPECT_EQ(show.fields["certification"], "TV-MA");
  ASSERT_EQ(show.externalIds.size(), 2);
  EXPECT_EQ(show.externalIds[1].key(), R"(["tvdb","series","121361"])");
  ASSERT_EQ(show.children.size(), 2);
  // The dumped text also fixes the key order and shows that a season's `episode` is written as
  // null, not left out.
  EXPECT_EQ(show.children[1].ref.toJson().dump(),
            R"({"provider":"tmdb","kind":"season","id":"3624","season":1,"episode":null,)"
            R"("seriesId":"1399"})");
  EXPECT_EQ(show.children[1].fields["year"], 2011);

  // Asking a series for its children gives the same number of seasons as its details carry.
  const MetadataResult seasons =
      rig.ask(MetadataAction::children, tmdbRef(MediaKind::series, "1399"), "en-US");
  EXPECT_EQ(seasons.children.size(), 2);
  const MetadataResult episodes = rig.ask(
      MetadataAction::children, tmdbRef(MediaKind::season, "3624", 1, std::nullopt, "1399"));
  // The path is made from the series id and the season number; the season's own id, 3624, does not
  // appear in it. That is why a season reference without `seriesId` cannot be looked up.
  EXPECT_EQ(rig.latest("/tv/1399/season/1").path, "/v1/tmdb/tv/1399/season/1");
  ASSERT_EQ(episodes.children.size(), 2);
  EXPECT_EQ(episodes.children[1].ref.toJson().dump(),
            R"({"provider":"tmdb","kind":"episode","id":"63057","season":1,"episode":2,)"
            R"("seriesId":"1399"})");
  EXPECT_EQ(episodes.children[1].fields["title"], "The Kingsroad");

  const MetadataResult episode =
      rig.ask(MetadataAction::details, tmdbRef(MediaKind::episode, "63056", 1, 1, "1399"));
  const test::FakeRequest episodeRequest = rig.latest("/tv/1399/season/1/episode/1");
  EXPECT_EQ(episodeRequest.path, "/v1/tmdb/tv/1399/season/1/episode/1");
  // Films and series ask for a fourth part, their release dates or content ratings; an episode
  // does not.
  EXPECT_EQ(episodeRequest.query.queryItemValue("append_to_response"),
            "credits,images,external_ids");
  const MetadataRecord& pilot = episode.children.value(0);
  EXPECT_EQ(pilot.fields["season"], 1);
  EXPECT_EQ(pilot.fields["episode"], 1);
  EXPECT_EQ(pilot.fields["runtime"], 62);
  EXPECT_EQ(pilot.fields["directors"], OrderedJson::parse(R"(["Tim Van Patten"])"));
  ASSERT_EQ(pilot.artwork.size(), 2);
  EXPECT_EQ(pilot.artwork[0].remote,
            QUrl("https://image.tmdb.org/t/p/w300/9hGF3WUkBf7cSjMg0cdMDHJkByd.jpg"));
  EXPECT_EQ(pilot.artwork[1].type, "thumbnail");
  EXPECT_EQ(pilot.artwork[1].height, 720);
}

TEST(TmdbMetadataPlugin, AlternativeTitlesAreTrimmedUniqueAndKeptForTheProvidersLife) {
  TmdbProviderRig rig;
  const MetadataResult result =
      rig.ask(MetadataAction::alternativeTitles, tmdbRef(MediaKind::movie, "603"));
  // Compares the full target, which shows that no query string is sent: the "zh-CN" that ask()
  // passes has no effect on the address.
  EXPECT_EQ(rig.last().target, "/3/movie/603/alternative_titles");
  ASSERT_EQ(result.children.size(), 1);
  EXPECT_EQ(result.children[0].ref.id, "603");
  EXPECT_EQ(result.children[0].language, "und");
  // The dump proves that the record has this one field and nothing else, so it carries no title of
  // its own.
  EXPECT_EQ(result.children[0].fields.dump(), R"({"alternativeTitles":["黑客帝国","Matrix"]})");
  // Moves the clock by a whole day. The count stays at 1, so these titles do not age as searches
  // do.
  rig.nowMs += 86'400'000;
  rig.ask(MetadataAction::alternativeTitles, tmdbRef(MediaKind::movie, "603"));
  EXPECT_EQ(rig.requests("/movie/603/alternative_titles"), 1);
  const MetadataResult tv =
      rig.ask(MetadataAction::alternativeTitles, tmdbRef(MediaKind::series, "1399"));
  EXPECT_EQ(tv.children.value(0).fields["alternativeTitles"][0], "权力的游戏");
  // No image configuration is needed for titles.
  EXPECT_EQ(rig.requests("/configuration"), 0);
}

TEST(TmdbMetadataPlugin, InvalidRequestsFailBeforeAnyRequest) {
  TmdbProviderRig rig;
  // Starts from a valid search and then overwrites its fields, which allows combinations such as
  // details without a reference.
  auto request = [](MetadataAction action, MediaKind kind, std::optional<MetadataRef> ref) {
    MetadataRequest built(MetadataAction::search, MediaKind::movie,
                          MetadataRequestOptions{.query = QStringLiteral("x")});
    built.action = action;
    built.kind = kind;
    built.ref = std::move(ref);
    built.query.reset();
    return built;
  };
  // This request lacks a reference as well, yet the attachment message is expected, so the
  // attachment is checked first.
  MetadataRequest withAttachment = request(MetadataAction::details, MediaKind::movie, {});
  withAttachment.attachment = ResourceRef{QStringLiteral("src"), QStringLiteral("a.nfo")};
  MetadataRequest seasonSearch(MetadataAction::search, MediaKind::movie,
                               MetadataRequestOptions{.query = QStringLiteral("x")});
  seasonSearch.kind = MediaKind::season;
  // The id itself is well formed; only the provider name makes this reference unusable.
  MetadataRef imdb = tmdbRef(MediaKind::movie, "603");
  imdb.provider = QStringLiteral("imdb");
  const std::vector<std::pair<MetadataRequest, QString>> cases = {
      {withAttachment, "TMDB does not read source attachments"},
      {request(MetadataAction::details, MediaKind::movie,
               tmdbRef(MediaKind::movie, "1234567890123")),
       "Invalid TMDB ID or season/episode number"},
      {request(MetadataAction::details, MediaKind::movie, imdb),
       "Invalid TMDB ID or season/episode number"},
      {request(MetadataAction::details, MediaKind::season, tmdbRef(MediaKind::season, "3624", 1)),
       "Invalid TMDB ID or season/episode number"},
      {request(MetadataAction::details, MediaKind::season,
               tmdbRef(MediaKind::season, "3624", -1, std::nullopt, "1399")),
       "Invalid TMDB ID or season/episode number"},
      {request(MetadataAction::details, MediaKind::episode,
               tmdbRef(MediaKind::episode, "63056", 1, std::nullopt, "1399")),
       "Invalid TMDB ID or season/episode number"},
      {seasonSearch, "Identify the series first, then choose the season and episode"},
      {request(MetadataAction::details, MediaKind::movie, std::nullopt),
       "Details need a TMDB reference"},
  };
  // The cases share one rig, so the connection count after the loop covers them together.
  for (const auto& [req, message] : cases) {
    const auto failure = test::pluginFailureOf([&] { rig.lookup(req); });
    ASSERT_TRUE(failure) << message.toStdString();
    EXPECT_EQ(failure->code, "invalidInput");
    EXPECT_EQ(failure->message, message);
  }
  // Counts connections instead of requests, so it would also notice a connection opened without a
  // request being sent.
  EXPECT_EQ(rig.server.connectionsAccepted(), 0);
}

// One item without a title spoils a search even though the item before it is good; the good one is
// not returned alone.
TEST(TmdbMetadataPlugin, AnUnidentifiableItemFailsTheWholeLookupAndCachesNothing) {
  TmdbProviderRig rig;
  rig.override = [](const QByteArray& path,
                    const test::FakeRequest&) -> std::optional<test::FakeResponse> {
    if (path == "/search/movie")
      return test::FakeResponse::json(
          R"({"page":1,"results":[{"id":1,"title":"A"},{"id":2,"overview":"no title"}]})");
    // Asked for movie 5, the server answers with movie 6. The title is fine, so the differing id
    // alone makes the lookup fail.
    if (path == "/movie/5") return test::FakeResponse::json(R"({"id":6,"title":"Other"})");
    return std::nullopt;
  };
  // The same search runs twice with the clock standing still. Both reach the server, which gives
  // the count of 2 below and shows that a failed answer was not stored.
  for (int i = 0; i < 2; ++i) {
    const auto failure = test::pluginFailureOf([&] { rig.search(MediaKind::movie, "a"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "invalidMetadata");
    EXPECT_EQ(failure->message, "Invalid TMDB item identity or title");
  }
  EXPECT_EQ(rig.requests("/search/movie"), 2);
  EXPECT_EQ(test::pluginFailureOf([&] {
              rig.ask(MetadataAction::details, tmdbRef(MediaKind::movie, "5"));
            })->code,
            "invalidMetadata");
  // An answer of another shape than documented is a plain error.
  rig.override = [](const QByteArray& path,
                    const test::FakeRequest&) -> std::optional<test::FakeResponse> {
    // Identity and title are good here; the number in `release_date`, where a text is expected,
    // causes the failure. It is therefore reported as "other" and not as "invalidMetadata".
    if (path == "/search/movie")
      return test::FakeResponse::json(R"({"results":[{"id":1,"title":"A","release_date":7}]})");
    return std::nullopt;
  };
  EXPECT_EQ(test::pluginFailure([&] { rig.search(MediaKind::movie, "b"); }).first, "other");
}

TEST(TmdbMetadataPlugin, CertificationAndRuntimeRules) {
  // `body` is a piece of JSON to be put behind the id and title. An expected value of nullptr
  // means that the field is missing or null.
  struct Case {
    const char* name;
    const char* body;
    OrderedJson certification;
    OrderedJson runtime;
  };
  // Without a US entry the first listed country counts, so DE's "12" is taken before FR's "U". For
  // the running time the presence of `runtime` decides, not its value: 0 gives no running time,
  // and the 45 beside it is not used.
  const std::vector<Case> cases = {
      {"US beats DE",
       R"("release_dates":{"results":[{"iso_3166_1":"DE","release_dates":[{"certification":"12"}]},
          {"iso_3166_1":"US","release_dates":[{"certification":"PG-13"}]}]})",
       "PG-13", nullptr},
      {"first country without US",
       R"("release_dates":{"results":[{"iso_3166_1":"DE","release_dates":[{"certification":"12"}]},
          {"iso_3166_1":"FR","release_dates":[{"certification":"U"}]}]})",
       "12", nullptr},
      {"13 characters is too long",
       R"("release_dates":{"results":[{"iso_3166_1":"US","release_dates":[{"certification":"ABCDEFGHIJKLM"}]}]})",
       nullptr, nullptr},
      {"runtime 0 hides episode_run_time", R"("runtime":0,"episode_run_time":[45])", nullptr,
       nullptr},
      {"episode_run_time without runtime", R"("episode_run_time":[45])", nullptr, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmdbProviderRig rig;
    // For the last case this gives {"id":7,"title":"T","episode_run_time":[45]}.
    const QByteArray body = QByteArray(R"({"id":7,"title":"T",)") + c.body + "}";
    rig.override = [&](const QByteArray& path,
                       const test::FakeRequest&) -> std::optional<test::FakeResponse> {
      if (path == "/movie/7") return test::FakeResponse::json(body);
      return std::nullopt;
    };
    const OrderedJson fields =
        rig.ask(MetadataAction::details, tmdbRef(MediaKind::movie, "7")).children.value(0).fields;
    // Looks for the key before reading it, so that a missing field can be compared as null.
    EXPECT_EQ(fields.contains("certification") ? fields["certification"] : OrderedJson(nullptr),
              c.certification);
    EXPECT_EQ(fields.contains("runtime") ? fields["runtime"] : OrderedJson(nullptr), c.runtime);
  }
}

TEST(TmdbMetadataPlugin, ImageAddressesComeOnlyFromTheTmdbImageHost) {
  TmdbProviderRig rig;
  // Counts each request for the configuration, retries included, over both lookups on this rig.
  int configurations = 0;
  QByteArray base = "https://image.tmdb.org/t/p/";
  rig.override = [&](const QByteArray& path,
                     const test::FakeRequest&) -> std::optional<test::FakeResponse> {
    if (path != "/configuration") return std::nullopt;
    // The first lookup's three attempts find TMDB unavailable.
    if (++configurations <= 3) return test::FakeResponse::json("{}", 503);
    // Offers none of the usual sizes for posters and profiles, an empty list for backdrops, and no
    // logo sizes at all.
    return test::FakeResponse::json(R"({"images":{"secure_base_url":")" + base +
                                    R"(","poster_sizes":["w92","original"],
        "profile_sizes":["w45"],"backdrop_sizes":[]}})");
  };
  // Without a configuration: no artwork and no profile addresses, and the next lookup tries again.
  const MetadataRecord bare =
      rig.ask(MetadataAction::details, tmdbRef(MediaKind::movie, "603")).children.value(0);
  // The lookup itself succeeds: without a configuration the record only loses its picture
  // addresses, while cast and titles remain.
  EXPECT_TRUE(bare.artwork.isEmpty());
  EXPECT_FALSE(bare.fields["cast"][0].contains("profile"));
  EXPECT_FALSE(bare.fields.contains("directorProfiles"));
  const MetadataRecord loaded =
      rig.ask(MetadataAction::details, tmdbRef(MediaKind::movie, "603")).children.value(0);
  // No preferred size listed: the first one; an empty size list gives nothing (backdrops).
  ASSERT_EQ(loaded.artwork.size(), 2);
  // "w500" is not offered, so the first listed size, "w92", is used. Of the four pictures in the
  // film details test two are left.
  EXPECT_EQ(loaded.artwork[0].remote,
            QUrl("https://image.tmdb.org/t/p/w92/f89U3ADr1oiB1s9GkdPOEpXUk5H.jpg"));
  EXPECT_EQ(loaded.fields["cast"][0]["profile"],
            "https://image.tmdb.org/t/p/w45/4D0PpNI0kmP58hgrwGC3wCjxhnm.jpg");
  EXPECT_EQ(configurations, 4);  // three attempts at the 503, then the answer

  // Another host, the right host over plain http, and a host that merely begins with the right
  // name. Together they show that the scheme and the whole host name must match, not just a
  // prefix.
  for (const QByteArray& elsewhere :
       {QByteArray("https://images.example.net/t/p/"), QByteArray("http://image.tmdb.org/t/p/"),
        QByteArray("https://image.tmdb.org.example.net/")}) {
    SCOPED_TRACE(elsewhere.toStdString());
    // A loaded configuration is kept for the provider's life, so each address needs a new
    // provider.
    TmdbProviderRig other;
    other.override = [&](const QByteArray& path,
                         const test::FakeRequest&) -> std::optional<test::FakeResponse> {
      if (path != "/configuration") return std::nullopt;
      return test::FakeResponse::json(R"({"images":{"secure_base_url":")" + elsewhere +
                                      R"(","poster_sizes":["w500"],"profile_sizes":["w185"]}})");
    };
    const MetadataRecord record =
        other.ask(MetadataAction::details, tmdbRef(MediaKind::movie, "603")).children.value(0);
    // Poster and profile sizes are offered here, so the missing pictures come from the refused
    // address and not from a missing size.
    EXPECT_TRUE(record.artwork.isEmpty());
    EXPECT_FALSE(record.fields["cast"][0].contains("profile"));
  }
}

TEST(TmdbMetadataPlugin, DisposeClosesTheTransport) {
  TmdbProviderRig rig;
  EXPECT_EQ(rig.plugin->actions().size(), 4u);
  test::run(rig.plugin->dispose());
  EXPECT_TRUE(rig.transport->closed());
  // Nothing was searched on this rig before, so no cached answer can hide the closed transport.
  // The zero connections below show that the lookup fails without trying the network.
  EXPECT_EQ(test::pluginFailureOf([&] { rig.search(MediaKind::movie, "matrix"); })->code,
            "cancelled");
  EXPECT_EQ(rig.server.connectionsAccepted(), 0);
}

}  // namespace
}  // namespace cdl
