/*
 * Answers TMDB requests from one JSON catalogue that is parsed on first use and never changed
 * afterwards, so the order of requests does not matter. fakeTmdbAnswer takes the prefix off the
 * path, then tries the configuration, the two searches and at last an exact lookup among the
 * stored detail answers; what is left gets the 404. Search entries and detail answers are separate
 * data, so a work can be found by a search and still have no detail page, as film 604 shows.
 */
#include "tests/support/fake_tmdb.h"

#include <nlohmann/json.hpp>

#include <QString>

namespace cdl::test {

namespace {

using FakeTmdbJson = nlohmann::json;

// The catalogue has four parts: "configuration" is returned whole, "movies" and "series" are the
// lists that searches filter, and "details" maps a path to its full answer. An entry added to a
// list needs its title, original title and date as strings, because fakeTmdbSearch reads all three
// without checking that they exist. A key added to "details" starts with a slash and carries
// neither the "/3" or "/v1/tmdb" prefix nor a query.
const FakeTmdbJson& fakeTmdbCatalogue() {
  // Parsed once, on the first call; a syntax error in the text throws there and not at program
  // start. Some values are irregular and reach the client unchanged: a null profile path and one
  // with a space in it, the poster "/../escape.jpg", a certification of one blank, and alternative
  // titles that are empty, padded with spaces or the number 7. Tidying them up changes what a
  // client has to cope with. Season 0 of series 1399 is listed among its seasons but has no detail
  // path, so asking for it gives the 404.
  static const FakeTmdbJson catalogue = FakeTmdbJson::parse(R"json({
  "configuration": {
    "images": {
      "base_url": "http://image.tmdb.org/t/p/",
      "secure_base_url": "https://image.tmdb.org/t/p/",
      "backdrop_sizes": ["w300", "w780", "w1280", "original"],
      "logo_sizes": ["w45", "w92", "w154", "w185", "w300", "w500", "original"],
      "poster_sizes": ["w92", "w154", "w185", "w342", "w500", "w780", "original"],
      "profile_sizes": ["w45", "w185", "h632", "original"],
      "still_sizes": ["w92", "w185", "w300", "original"]
    },
    "change_keys": ["adult", "air_date"]
  },
  "movies": [
    {"id": 603, "title": "The Matrix", "original_title": "The Matrix", "original_language": "en",
     "release_date": "1999-03-30", "popularity": 80.1, "vote_average": 8.2, "vote_count": 24000,
     "poster_path": "/f89U3ADr1oiB1s9GkdPOEpXUk5H.jpg", "backdrop_path": "/ncEsesgOJDNrTUED89hYbA117wo.jpg",
     "overview": "Set in the 22nd century, The Matrix tells the story of a computer hacker.",
     "genre_ids": [28, 878], "adult": false, "video": false},
    {"id": 604, "title": "The Matrix Reloaded", "original_title": "The Matrix Reloaded",
     "original_language": "en", "release_date": "2003-05-15", "popularity": 40.5,
     "vote_average": 7.0, "vote_count": 10000, "poster_path": "/9TGHDvWrqKBzwDxDodHYXEmOE6J.jpg",
     "overview": "Six months after the events depicted in The Matrix.", "genre_ids": [28]},
    {"id": 27205, "title": "Inception", "original_title": "Inception", "original_language": "en",
     "release_date": "2010-07-15", "popularity": 90.2, "vote_average": 8.4, "vote_count": 35000,
     "poster_path": "/oYuLEt3zVCKq57qu2F8dT7NIa6f.jpg", "overview": "Cobb, a skilled thief.",
     "genre_ids": [28, 878, 12]},
    {"id": 438631, "title": "Dune", "original_title": "Dune", "original_language": "en",
     "release_date": "2021-09-15", "popularity": 60.0, "vote_average": 7.8, "vote_count": 11000,
     "poster_path": "/d5NXSklXo0qyIYkgV94XAgMIckC.jpg", "overview": "Paul Atreides.",
     "genre_ids": [878]},
    {"id": 841, "title": "Dune", "original_title": "Dune", "original_language": "en",
     "release_date": "1984-12-14", "popularity": 20.0, "vote_average": 6.3, "vote_count": 2500,
     "poster_path": "/a3nDwAnKAl0jsSmsGaen2SkFjVb.jpg", "overview": "In the year 10,191.",
     "genre_ids": [878]},
    {"id": 496243, "title": "Parasite", "original_title": "기생충", "original_language": "ko",
     "release_date": "2019-05-30", "popularity": 70.0, "vote_average": 8.5, "vote_count": 17000,
     "poster_path": "/7IiTTgloJzvGI1TAYymCfbfl3vT.jpg", "overview": "All unemployed.",
     "genre_ids": [35, 53, 18]}
  ],
  "series": [
    {"id": 1399, "name": "Game of Thrones", "original_name": "Game of Thrones",
     "original_language": "en", "first_air_date": "2011-04-17", "popularity": 300.5,
     "vote_average": 8.4, "vote_count": 22000, "origin_country": ["US"],
     "poster_path": "/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg", "overview": "Seven noble families.",
     "genre_ids": [10765, 18]},
    {"id": 1396, "name": "Breaking Bad", "original_name": "Breaking Bad", "original_language": "en",
     "first_air_date": "2008-01-20", "popularity": 250.0, "vote_average": 8.9, "vote_count": 13000,
     "origin_country": ["US"], "poster_path": "/ztkUQFLlC19CCMYHW9o1zWhJRNq.jpg",
     "overview": "A chemistry teacher.", "genre_ids": [18]},
    {"id": 1992, "name": "Space: 1999", "original_name": "Space: 1999", "original_language": "en",
     "first_air_date": "1975-09-04", "popularity": 20.0, "vote_average": 7.3, "vote_count": 300,
     "origin_country": ["GB"], "poster_path": "/space1999.jpg", "overview": "Moonbase Alpha.",
     "genre_ids": [10765]}
  ],
  "details": {
    "/movie/603": {
      "adult": false, "backdrop_path": "/ncEsesgOJDNrTUED89hYbA117wo.jpg",
      "belongs_to_collection": {"id": 2344, "name": "The Matrix Collection",
                                "poster_path": "/bV9qTVHTVf0gkW0j7p7M0ILD4pG.jpg"},
      "budget": 63000000, "genres": [{"id": 28, "name": "Action"}, {"id": 878, "name": "Science Fiction"}],
      "homepage": "http://www.warnerbros.com/matrix", "id": 603, "imdb_id": "tt0133093",
      "original_language": "en", "original_title": "The Matrix",
      "overview": "Set in the 22nd century, The Matrix tells the story of a computer hacker.",
      "popularity": 80.1, "poster_path": "/f89U3ADr1oiB1s9GkdPOEpXUk5H.jpg",
      "production_countries": [{"iso_3166_1": "AU", "name": "Australia"},
                               {"iso_3166_1": "US", "name": "United States of America"}],
      "release_date": "1999-03-30", "revenue": 463517383, "runtime": 136, "status": "Released",
      "tagline": "Welcome to the Real World.", "title": "The Matrix", "video": false,
      "vote_average": 8.2, "vote_count": 24000,
      "credits": {
        "cast": [
          {"id": 6384, "name": "Keanu Reeves", "character": "Neo", "order": 0,
           "profile_path": "/4D0PpNI0kmP58hgrwGC3wCjxhnm.jpg"},
          {"id": 2975, "name": "Laurence Fishburne", "character": "Morpheus", "order": 1,
           "profile_path": null},
          {"id": 530, "name": "Carrie-Anne Moss", "order": 2, "profile_path": "/bad path.jpg"}
        ],
        "crew": [
          {"id": 9340, "name": "Lana Wachowski", "job": "Director", "department": "Directing",
           "profile_path": "/8MdXvw8QBG25WLz0pE0KAHp1x4b.jpg"},
          {"id": 9339, "name": "Lilly Wachowski", "job": "Director", "department": "Directing",
           "profile_path": null},
          {"id": 9341, "name": "Joel Silver", "job": "Producer", "department": "Production",
           "profile_path": "/jZxmvT6NUVvgTMj6pWRflvtLMtN.jpg"}
        ]
      },
      "images": {
        "backdrops": [{"aspect_ratio": 1.778, "file_path": "/ncEsesgOJDNrTUED89hYbA117wo.jpg",
                       "height": 1080, "iso_639_1": null, "width": 1920}],
        "logos": [{"aspect_ratio": 3.2, "file_path": "/kGSmbHfnDs4T9dWJtB4bHfQdcay.png",
                   "height": 250, "iso_639_1": "en", "width": 800}],
        "posters": [{"aspect_ratio": 0.667, "file_path": "/f89U3ADr1oiB1s9GkdPOEpXUk5H.jpg",
                     "height": 1500, "iso_639_1": "en", "width": 1000},
                    {"aspect_ratio": 0.667, "file_path": "/dXNAPwY7VrqMAo51EKhhCJfaGb5.jpg",
                     "height": 3000, "iso_639_1": "zh", "width": 2000},
                    {"aspect_ratio": 0.667, "file_path": "/../escape.jpg",
                     "height": 3000, "iso_639_1": "zh", "width": 2000}]
      },
      "external_ids": {"imdb_id": "tt0133093", "wikidata_id": "Q83495", "facebook_id": null},
      "release_dates": {"results": [
        {"iso_3166_1": "DE", "release_dates": [{"certification": "16", "iso_639_1": "",
          "release_date": "1999-06-17T00:00:00.000Z", "type": 3}]},
        {"iso_3166_1": "US", "release_dates": [{"certification": " ", "type": 1},
          {"certification": "R", "type": 3}]}
      ]}
    },
    "/tv/1399": {
      "id": 1399, "name": "Game of Thrones", "original_name": "Game of Thrones",
      "first_air_date": "2011-04-17", "last_air_date": "2019-05-19", "episode_run_time": [60],
      "genres": [{"id": 10765, "name": "Sci-Fi & Fantasy"}, {"id": 18, "name": "Drama"}],
      "origin_country": ["US"], "production_countries": [], "popularity": 300.5,
      "vote_average": 8.4, "vote_count": 22000, "overview": "Seven noble families.",
      "poster_path": "/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg", "backdrop_path": "/2OMB0ynKlyIenMJWI2Dy9IWT4c.jpg",
      "number_of_seasons": 8,
      "seasons": [
        {"air_date": "2010-12-05", "episode_count": 14, "id": 3627, "name": "Specials",
         "overview": "", "poster_path": "/kMTcwNRfFKCZ0O2OaBZS0nZ2AIe.jpg", "season_number": 0},
        {"air_date": "2011-04-17", "episode_count": 10, "id": 3624, "name": "Season 1",
         "overview": "Trouble is brewing.", "poster_path": "/wgfKiqzuMrFIkU1M68DDDY8kGC1.jpg",
         "season_number": 1}
      ],
      "credits": {"cast": [{"name": "Emilia Clarke", "character": "Daenerys Targaryen",
                            "profile_path": "/86jeYFV40KctQMDQIWhJ5oviNGj.jpg"}], "crew": []},
      "images": {"backdrops": [], "logos": [], "posters": []},
      "external_ids": {"imdb_id": "tt0944947", "tvdb_id": 121361},
      "content_ratings": {"results": [{"iso_3166_1": "DE", "rating": "16"},
                                      {"iso_3166_1": "US", "rating": "TV-MA"}]}
    },
    "/tv/1399/season/1": {
      "_id": "5256c89f19c2956ff6046d47", "air_date": "2011-04-17", "id": 3624, "name": "Season 1",
      "overview": "Trouble is brewing.", "poster_path": "/wgfKiqzuMrFIkU1M68DDDY8kGC1.jpg",
      "season_number": 1, "vote_average": 8.3,
      "episodes": [
        {"air_date": "2011-04-17", "episode_number": 1, "id": 63056, "name": "Winter Is Coming",
         "overview": "Jon Arryn is dead.", "runtime": 62, "season_number": 1,
         "still_path": "/9hGF3WUkBf7cSjMg0cdMDHJkByd.jpg", "vote_average": 7.9, "vote_count": 300},
        {"air_date": "2011-04-24", "episode_number": 2, "id": 63057, "name": "The Kingsroad",
         "overview": "The Lannisters plot.", "runtime": 56, "season_number": 1,
         "still_path": "/icjOgl5F9DhysOEo6Six2Qfwcu2.jpg", "vote_average": 7.7, "vote_count": 250}
      ],
      "credits": {"cast": [], "crew": []}, "images": {"posters": []},
      "external_ids": {"tvdb_id": 364731}
    },
    "/tv/1399/season/1/episode/2": {
      "air_date": "2011-04-24", "episode_number": 2, "id": 63057, "name": "The Kingsroad",
      "season_number": 1, "credits": {"cast": [], "crew": [], "guest_stars": []},
      "images": {"stills": []}, "external_ids": {}
    },
    "/tv/1399/season/1/episode/1": {
      "air_date": "2011-04-17", "episode_number": 1, "id": 63056, "name": "Winter Is Coming",
      "overview": "Jon Arryn is dead.", "production_code": "101", "runtime": 62, "season_number": 1,
      "still_path": "/9hGF3WUkBf7cSjMg0cdMDHJkByd.jpg", "vote_average": 7.9, "vote_count": 300,
      "credits": {"cast": [], "crew": [{"job": "Director", "name": "Tim Van Patten",
                                        "profile_path": "/MzSOFrd99HRdr6pkSRSctk3kBR.jpg"}],
                  "guest_stars": []},
      "images": {"stills": [{"file_path": "/9hGF3WUkBf7cSjMg0cdMDHJkByd.jpg", "height": 1080,
                             "iso_639_1": null, "width": 1920},
                            {"file_path": "/wrGWeW4WKxnaeA8sxJb2T9O6ryo.jpg", "height": 720,
                             "iso_639_1": null, "width": 1280}]},
      "external_ids": {"imdb_id": "tt1480055", "tvdb_id": 3254641}
    },
    "/tv/1992": {
      "id": 1992, "name": "Space: 1999", "original_name": "Space: 1999",
      "first_air_date": "1975-09-04", "genres": [{"id": 10765, "name": "Sci-Fi & Fantasy"}],
      "origin_country": ["GB"], "popularity": 20.0, "vote_average": 7.3, "vote_count": 300,
      "overview": "Moonbase Alpha.", "poster_path": "/space1999.jpg", "number_of_seasons": 2,
      "seasons": [{"air_date": "1975-09-04", "episode_count": 24, "id": 5001, "name": "Season 1",
                   "overview": "", "poster_path": null, "season_number": 1}],
      "credits": {"cast": [], "crew": []}, "images": {"backdrops": [], "logos": [], "posters": []},
      "external_ids": {}
    },
    "/tv/1992/season/1": {
      "air_date": "1975-09-04", "id": 5001, "name": "Season 1", "overview": "", "season_number": 1,
      "episodes": [{"air_date": "1975-09-04", "episode_number": 1, "id": 50011,
                    "name": "Breakaway", "overview": "The Moon leaves orbit.", "season_number": 1}],
      "credits": {"cast": [], "crew": []}, "images": {"posters": []}, "external_ids": {}
    },
    "/tv/1992/season/1/episode/1": {
      "air_date": "1975-09-04", "episode_number": 1, "id": 50011, "name": "Breakaway",
      "overview": "The Moon leaves orbit.", "season_number": 1,
      "credits": {"cast": [], "crew": [], "guest_stars": []}, "images": {"stills": []},
      "external_ids": {}
    },
    "/movie/603/alternative_titles": {"id": 603, "titles": [
      {"iso_3166_1": "CN", "title": "黑客帝国", "type": ""},
      {"iso_3166_1": "TW", "title": " 黑客帝国 ", "type": ""},
      {"iso_3166_1": "FR", "title": "", "type": ""},
      {"iso_3166_1": "HK", "title": 7, "type": ""},
      {"iso_3166_1": "DE", "title": "Matrix", "type": ""}]},
    "/tv/1399/alternative_titles": {"id": 1399, "results": [
      {"iso_3166_1": "CN", "title": "权力的游戏", "type": ""}]}
  }
})json");
  // The object lives until the program ends, so callers may keep references into it, as
  // fakeTmdbAnswer does with "details".
  return catalogue;
}

// dump() leaves text outside ASCII as UTF-8 instead of escaping it, so the Korean and Chinese
// titles travel as raw bytes. The status is 200 unless the caller gives another, which only the
// not-found answer does.
FakeResponse fakeTmdbJson(const FakeTmdbJson& body, int status = 200) {
  return FakeResponse::json(QByteArray::fromStdString(body.dump()), status);
}

// Films and series name their fields differently, so the caller passes the list, the three keys to
// read and the name of the year parameter. An entry matches when its cleaned title or original
// title contains the cleaned query, and when its date begins with the year if one is given. For
// example, "dune" finds films 438631 and 841, and adding the year 1984 leaves only 841, dated
// 1984-12-14.
FakeResponse fakeTmdbSearch(const FakeRequest& request, const char* list, const char* titleKey,
                            const char* originalKey, const char* dateKey,
                            const char* yearParameter) {
  // As TMDB does, punctuation does not count: "space 1999" finds "Space: 1999".
  const auto words = [](const QString& text) {
    QString kept;
    for (const QChar c : text.toLower()) {
      // Other characters are dropped, not replaced by a space, so "Sci-Fi" becomes "scifi" while
      // "Space: 1999" becomes "space 1999". Letters of any script count, so the Korean original
      // title finds film 496243.
      if (c.isLetterOrNumber() || c.isSpace()) kept += c;
    }
    // Trims the ends and joins runs of spaces. This matters after punctuation is gone: "space :
    // 1999" is left with two spaces in the middle, which would not match the title.
    return kept.simplified();
  };
  // Full decoding turns %20 into a space and %3A into a colon before the text is cleaned.
  // QUrlQuery does not read "+" as a space, so "space+1999" is cleaned to "space1999" and finds
  // nothing; a client has to send %20.
  const QString query = words(request.query.queryItemValue("query", QUrl::FullyDecoded));
  // A missing parameter reads as an empty string, which switches the year filter off below.
  const QString year = request.query.queryItemValue(yearParameter);
  // Starts as an array so that a search without hits answers with [] and not with null.
  FakeTmdbJson results = FakeTmdbJson::array();
  // Hits keep the order of the catalogue and are not sorted by popularity or date. Moving an entry
  // therefore changes which hit comes first.
  for (const FakeTmdbJson& item : fakeTmdbCatalogue()[list]) {
    const QString title = words(QString::fromStdString(item[titleKey].get<std::string>()));
    const QString original = words(QString::fromStdString(item[originalKey].get<std::string>()));
    const QString date = QString::fromStdString(item[dateKey].get<std::string>());
    // The empty query needs its own test because every string contains the empty one. Without it,
    // a query such as "?!", which is cleaned to nothing, would return the whole list.
    if (query.isEmpty() || !(title.contains(query) || original.contains(query))) continue;
    // Dates are written year first, so a comparison of the beginning is enough: "matrix" with the
    // year 2003 skips film 603, dated 1999-03-30, and keeps 604, dated 2003-05-15.
    if (!year.isEmpty() && !date.startsWith(year)) continue;
    results.push_back(item);
  }
  const auto count = results.size();
  // All hits go on page 1, and a page number in the request is not read. "matrix" gives
  // total_results 2 and total_pages 1; no hits give 0 for both, while page stays 1. The list of
  // key and value pairs becomes a JSON object, since each pair begins with a string.
  return fakeTmdbJson({{"page", 1},
                       {"results", results},
                       {"total_pages", count == 0 ? 0 : 1},
                       {"total_results", count}});
}

}  // namespace

// Both prefixes lead to the same path, so the public API and the relay get identical answers:
// "/3/movie/603" and "/v1/tmdb/movie/603" both become "/movie/603".
QByteArray fakeTmdbPath(const FakeRequest& request) {
  for (const QByteArray& prefix : {QByteArray("/3"), QByteArray("/v1/tmdb")}) {
    // The slash is part of the test, so "/30/movie/603" is not mistaken for version 3. Only the
    // prefix is cut off, and the result keeps its leading slash, which the comparisons and the
    // detail keys rely on.
    if (request.path.startsWith(prefix + "/")) return request.path.mid(prefix.size());
  }
  // Also reached by a bare "/3", which has no slash after the prefix.
  return {};
}

FakeResponse fakeTmdbAnswer(const FakeRequest& request) {
  // For a foreign path this is empty. It equals none of the fixed paths below and ends in the 404.
  const QByteArray path = fakeTmdbPath(request);
  if (path == "/configuration") return fakeTmdbJson(fakeTmdbCatalogue()["configuration"]);
  if (path == "/search/movie")
    return fakeTmdbSearch(request, "movies", "title", "original_title", "release_date", "year");
  // Series take their year from first_air_date_year; a plain "year" sent to this path is ignored.
  if (path == "/search/tv")
    return fakeTmdbSearch(request, "series", "name", "original_name", "first_air_date",
                          "first_air_date_year");
  // The query is not read for detail paths. Credits, images and external ids come along whether or
  // not the client asked for them, and a language parameter changes nothing.
  const FakeTmdbJson& details = fakeTmdbCatalogue()["details"];
  // The whole path must equal a key: "/tv/1399/season/1" is found, but the same path with a slash
  // at the end is not. A JSON iterator gives the value itself, so *found is the answer body.
  const auto found = details.find(path.toStdString());
  if (!path.isEmpty() && found != details.end()) return fakeTmdbJson(*found);
  // The body follows TMDB's own error form, and the HTTP status is 404 as well, so a client can go
  // by either.
  return fakeTmdbJson({{"success", false},
                       {"status_code", 34},
                       {"status_message", "The resource you requested could not be found."}},
                      404);
}

}  // namespace cdl::test
