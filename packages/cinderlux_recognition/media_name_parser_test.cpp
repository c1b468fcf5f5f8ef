/*
 * Table-driven checks of the parser that turns a media file name, with an optional path and kind,
 * into title, kind, year, season, episodes and further evidence. The first table states whole
 * results and compares them at once, while the later tables go through a shared helper that
 * compares five fields. The table tests use a parser whose current year is fixed at 2026, because
 * that year decides which numbers may be years. The last two tests cover the year limit itself and
 * the climb from a file path to the folder of its work.
 */
#include "packages/cinderlux_recognition/media_name_parser.h"

#include <gtest/gtest.h>

#include "core/capabilities/media_kind.h"
#include "tests/support/qt_printers.h"

using namespace cdl;

namespace cdl {
// Every field in a failure message, so a wrong row shows what the parser made of it.
void PrintTo(const MediaNameEvidence& e, std::ostream* os) {
  // An absent number prints as "none", so a missing season can be told from season 0. The explicit
  // std::string gives both branches of the conditional the same type.
  auto number = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("none"); };
  // QStringList does the joining, so the numbers are turned into text first: episodes 1 and 2
  // print as [1,2], and a result without episodes prints as [].
  QStringList episodes;
  for (int episode : e.episodes) episodes.append(QString::number(episode));
  *os << "{title '" << e.title.toStdString() << "', kind " << media_kind::name(e.kind).toStdString()
      << ", year " << number(e.year) << ", season " << number(e.season) << ", episodes ["
      << episodes.join(u',').toStdString() << "], tags [" << e.tags.join(u'|').toStdString()
      << "], evidence [" << e.evidence.join(u'|').toStdString() << "], extra " << e.isExtra
      << ", episodeTitle " << (e.episodeTitle ? "'" + e.episodeTitle->toStdString() + "'" : "none")
      << ", name '" << e.name.toStdString() << "'}";
}
}  // namespace cdl

namespace {

// One row of the full table: the first three members are the parser's input, the rest is what it
// must give back. Rows are filled by position, so adding or moving a member means changing the
// rows too; two neighbours of the same type, such as year and season, would swap without a compile
// error.
struct ReleaseNameRow {
  const char* name;
  // No value means that parse gets no path at all, not an empty one. A path may be just the
  // folder, ending in "/", or run through to the file, as in "/Films/Heat
  // (1995)/Trailers/Trailer.mkv"; both forms must lead to the work's folder.
  std::optional<const char*> path;
  // A kind the caller already knows. The two "extra.mkv" rows differ only here: without a kind the
  // result is a movie, with series it stays series, and title, season and evidence are the same in
  // both.
  std::optional<MediaKind> givenKind;
  // The title comes from the name if it holds a usable one, else from a folder. If neither gives
  // one, the whole name stands in, extension included, as for "[1080p].mkv".
  const char* title;
  // Movie is also the result when neither an episode nor a season pack is recognised. "Episode
  // 5.mkv" under "/Show/Season 2/" is therefore expected as a movie, though its season is 2.
  MediaKind kind;
  // The year may come from the folder instead of the name. It then has no "year:" entry of its own
  // in the evidence: "Doctor Who 2005 S01-S03" gives 2005 and only the "folder:" entry.
  std::optional<int> year;
  // Season and episodes are independent of each other: a file in a season folder can have a season
  // without an episode, and a fan-sub name such as the one with "[05]" has an episode without a
  // season.
  std::optional<int> season;
  QList<int> episodes;
  // Tags keep the spelling and order of the name. Not every release word is a tag: "UHD", "HDTV"
  // and "10bit" end up in no row's tags, although they stand in some of the names.
  QStringList tags;
  // The traces that led to the result, in a fixed order, since two string lists are equal only
  // with the same strings in the same order. A marker from the name comes before "leadingTag:",
  // "year:" and "folder:" entries, and "extra" comes last. Markers are quoted after dots became
  // spaces, so "Season.2.Episode.4" is listed as "Season 2 Episode 4".
  QStringList evidence;
  // Goes together with the evidence: rows that are true here end their evidence with "extra", and
  // the others do not contain it. Being an extra does not change the kind, which stays movie
  // unless one was given.
  bool isExtra;
  // No value where nothing but tags or release words follows the marker, or where the rest has no
  // two ASCII letters in a row. A null here must match an absent title, not an empty one.
  std::optional<const char*> episodeTitle;
};

// Short names keep the table rows readable. They have the type MediaKind, so the same constant
// fits both the required kind and the optional given kind.
constexpr auto kNameMovie = MediaKind::movie;
constexpr auto kNameEpisode = MediaKind::episode;
constexpr auto kNameSeason = MediaKind::season;
constexpr auto kNameSeries = MediaKind::series;
// One constant serves path, given kind, year, season and episode title, because nullopt converts
// to an empty optional of whatever type the member has.
constexpr std::nullopt_t kNameNone = std::nullopt;

// With 2026 as the current year the latest accepted year is 2027, so "2030 Future" and "Blade
// Runner 2049" keep their numbers in the title. With a running clock the expected results would
// change over time: from 2029 on, 2030 would be read as a year.
MediaNameParser parserIn2026() {
  return MediaNameParser([] { return 2026; });
}

// Real-world release names at the fixed year 2026, each worked out by hand from the rules.
TEST(MediaNameParser, ReleaseNamesGiveEveryEvidenceField) {
  // clang-format off
  const QList<ReleaseNameRow> rows = {
      // name, path, given kind;
      // title, kind, year, season, episodes, tags;
      // evidence, extra, episode title
      {"The.Matrix.1999.1080p.BluRay.x264.mkv", kNameNone, kNameNone,
       "The Matrix", kNameMovie, 1999, kNameNone, {}, {"1080p", "BluRay", "x264"},
       {"year:1999"}, false, kNameNone},
      {"Breaking.Bad.S01E02.Cats.in.the.Bag.720p.WEB-DL.mkv", kNameNone, kNameNone,
       "Breaking Bad", kNameEpisode, kNameNone, 1, {2}, {"720p", "WEB-DL"},
       {"S01E02"}, false, "Cats in the Bag"},
      // Separators around the marker stay in neither title.
      {"Show Name - S01E04 - Episode Title.mkv", kNameNone, kNameNone,
       "Show Name", kNameEpisode, kNameNone, 1, {4}, {},
       {"S01E04"}, false, "Episode Title"},
      {"Show.Name.(1992).S01E01.HDTV.x264-GRP.mkv", kNameNone, kNameNone,
       "Show Name", kNameEpisode, 1992, 1, {1}, {"x264"},
       {"S01E01", "year:1992"}, false, kNameNone},
      {"Show S01E01E02.mkv", kNameNone, kNameNone,
       "Show", kNameEpisode, kNameNone, 1, {1, 2}, {},
       {"S01E01E02"}, false, kNameNone},
      // The name gives no title: the show folder does, without its country code.
      {"S01E05.mkv", "/Shows/The Office (US)/Season 1/", kNameNone,
       "The Office", kNameEpisode, kNameNone, 1, {5}, {},
       {"S01E05", "folder:The Office (US)"}, false, kNameNone},
      {"2001 A Space Odyssey.mkv", kNameNone, kNameNone,
       "A Space Odyssey", kNameMovie, 2001, kNameNone, {}, {},
       {"year:2001"}, false, kNameNone},
      {"01 1999 The Matrix.mkv", kNameNone, kNameNone,
       "The Matrix", kNameMovie, 1999, kNameNone, {}, {},
       {"index:01", "year:1999"}, false, kNameNone},
      {"1917.mkv", kNameNone, kNameNone,
       "1917", kNameMovie, kNameNone, kNameNone, {}, {},
       {}, false, kNameNone},
      {"1917.2019.mkv", kNameNone, kNameNone,
       "1917", kNameMovie, 2019, kNameNone, {}, {},
       {"year:2019"}, false, kNameNone},
      {"1999.mkv", kNameNone, kNameNone,
       "1999", kNameMovie, kNameNone, kNameNone, {}, {},
       {}, false, kNameNone},
      // Later than next year is no year.
      {"2030 Future.mkv", kNameNone, kNameNone,
       "2030 Future", kNameMovie, kNameNone, kNameNone, {}, {},
       {}, false, kNameNone},
      {"[Group] Movie Name 2010 1080p.mkv", kNameNone, kNameNone,
       "Movie Name", kNameMovie, 2010, kNameNone, {}, {"1080p"},
       {"leadingTag:[Group]", "year:2010"}, false, kNameNone},
      // The bracket group is the whole text: nothing usable remains.
      {"[1080p].mkv", kNameNone, kNameNone,
       "[1080p].mkv", kNameMovie, kNameNone, kNameNone, {}, {"1080p"},
       {}, false, kNameNone},
      // A year after the episode marker stays in the episode title.
      {"Show.S01E02.Pilot.2010.1080p.mkv", kNameNone, kNameNone,
       "Show", kNameEpisode, kNameNone, 1, {2}, {"1080p"},
       {"S01E02"}, false, "Pilot 2010"},
      {"Show.S01E02.PROPER.Pilot.mkv", kNameNone, kNameNone,
       "Show", kNameEpisode, kNameNone, 1, {2}, {},
       {"S01E02"}, false, "Pilot"},
      // An episode title only in Chinese characters has no two ASCII letters.
      {"Show.S01E02.试播集.mkv", kNameNone, kNameNone,
       "Show", kNameEpisode, kNameNone, 1, {2}, {},
       {"S01E02"}, false, kNameNone},
      {"某剧 第2季第5集.mp4", kNameNone, kNameNone,
       "某剧", kNameEpisode, kNameNone, 2, {5}, {},
       {"第2季第5集"}, false, kNameNone},
      {"某剧 第2季.mp4", kNameNone, kNameNone,
       "某剧", kNameSeason, kNameNone, 2, {}, {},
       {"第2季"}, false, kNameNone},
      {"Episode 5.mkv", "/Show/Season 2/", kNameNone,
       "Episode 5", kNameMovie, kNameNone, 2, {}, {},
       {"Season 2"}, false, kNameNone},
      {"Behind the scenes.mkv", "/Movies/Inception (2010)/Extras/", kNameNone,
       "Inception", kNameMovie, 2010, kNameNone, {}, {},
       {"folder:Inception (2010)", "extra"}, true, kNameNone},
      {"Trailer.mkv", "/Films/Heat (1995)/Trailers/Trailer.mkv", kNameNone,
       "Heat", kNameMovie, 1995, kNameNone, {}, {},
       {"folder:Heat (1995)", "extra"}, true, kNameNone},
      {"extra.mkv", "/Show/Season 2/Extras/", kNameNone,
       "Show", kNameMovie, kNameNone, 2, {}, {},
       {"folder:Show", "extra"}, true, kNameNone},
      {"extra.mkv", "/Show/Season 2/Extras/", kNameSeries,
       "Show", kNameSeries, kNameNone, 2, {}, {},
       {"folder:Show", "extra"}, true, kNameNone},
      // Its own season-extras marker names the work: the show folder is not consulted.
      {"Show S02 Extras - Making of.mkv", "/Elsewhere/", kNameNone,
       "Show", kNameMovie, kNameNone, 2, {}, {},
       {"S02 Extras", "extra"}, true, kNameNone},
      {"Alien [1979] - Alien.mkv", "/Alien Collection/", kNameNone,
       "Alien", kNameMovie, 1979, kNameNone, {}, {},
       {"year:1979", "collection:Alien"}, false, kNameNone},
      {"S01E01.mkv", "/TV/Lost - The Complete Series/Season 1/", kNameNone,
       "Lost", kNameEpisode, kNameNone, 1, {1}, {},
       {"S01E01", "folder:Lost - The Complete Series"}, false, kNameNone},
      {"S01E01.mkv", "/TV/Doctor Who 2005 S01-S03/Season 1/", kNameNone,
       "Doctor Who", kNameEpisode, 2005, 1, {1}, {},
       {"S01E01", "folder:Doctor Who 2005 S01-S03"}, false, kNameNone},
      {"Movie (UK).mkv", kNameNone, kNameNone,
       "Movie", kNameMovie, kNameNone, kNameNone, {}, {},
       {}, false, kNameNone},
      // Only a lower-case extension is removed for the extras-name test.
      {"Movie-sample.MKV", kNameNone, kNameNone,
       "Movie-sample", kNameMovie, kNameNone, kNameNone, {}, {},
       {}, false, kNameNone},
      {"Movie-sample.mkv", kNameNone, kNameNone,
       "Movie-sample", kNameMovie, kNameNone, kNameNone, {}, {},
       {"extra"}, true, kNameNone},
      // An extras-named folder higher up is where whole works are kept...
      {"Movie.2010.mkv", "/Other/Movie (2010)/", kNameNone,
       "Movie", kNameMovie, 2010, kNameNone, {}, {},
       {"year:2010"}, false, kNameNone},
      // ...while one right above the file, past grouping folders, still makes an extra.
      {"Movie.2010.mkv", "/Other/Movie (2010)/Other/", kNameNone,
       "Movie", kNameMovie, 2010, kNameNone, {}, {},
       {"year:2010", "folder:Movie (2010)", "extra"}, true, kNameNone},
      {"Clip.mkv", "/Show/Shorts/Season 1/", kNameNone,
       "Show", kNameMovie, kNameNone, 1, {}, {},
       {"Season 1", "folder:Show", "extra"}, true, kNameNone},
      // Fan-sub releases.
      {"[SweetSub] Frieren - S01E05 [1080p][HEVC].mkv", kNameNone, kNameNone,
       "Frieren", kNameEpisode, kNameNone, 1, {5}, {"1080p", "HEVC"},
       {"S01E05", "leadingTag:[SweetSub]"}, false, kNameNone},
      {"【幻樱字幕组】葬送的芙莉莲 第2季第05集 1080p.mp4", kNameNone, kNameNone,
       "葬送的芙莉莲", kNameEpisode, kNameNone, 2, {5}, {"1080p"},
       {"第2季第05集", "leadingTag:【幻樱字幕组】"}, false, kNameNone},
      // Every part bracketed: the first group is the releaser, the bare number the episode.
      {"[Nekomoe kissaten][Sousou no Frieren][05][1080p][JPSC].mp4", kNameNone, kNameNone,
       "Sousou no Frieren", kNameEpisode, kNameNone, kNameNone, {5}, {"1080p"},
       {"leadingTag:[Nekomoe kissaten]"}, false, kNameNone},
      {"[Judas] Chainsaw Man - S01E03 (1080p) [HEVC x265 10bit].mkv", kNameNone, kNameNone,
       "Chainsaw Man", kNameEpisode, kNameNone, 1, {3}, {"1080p", "HEVC", "x265"},
       {"S01E03", "leadingTag:[Judas]"}, false, kNameNone},
      // 4K and HDR: "HDR10+" ends on no word boundary, so the tag is "HDR10".
      {"Dune.Part.Two.2024.2160p.UHD.BluRay.REMUX.HDR10+.DV.HEVC.TrueHD.Atmos-FGT.mkv",
       kNameNone, kNameNone,
       "Dune Part Two", kNameMovie, 2024, kNameNone, {},
       {"2160p", "BluRay", "REMUX", "HDR10", "DV", "HEVC"},
       {"year:2024"}, false, kNameNone},
      // 2049 is later than next year; the bracketed 2017 is the year.
      {"Blade Runner 2049 (2017) 4K HDR.mkv", kNameNone, kNameNone,
       "Blade Runner 2049", kNameMovie, 2017, kNameNone, {}, {"4K", "HDR"},
       {"year:2017"}, false, kNameNone},
      {"Planet.Earth.II.S01E01.Islands.2160p.UHD.BluRay.HDR10.x265.mkv", kNameNone, kNameNone,
       "Planet Earth II", kNameEpisode, kNameNone, 1, {1}, {"2160p", "BluRay", "HDR10", "x265"},
       {"S01E01"}, false, "Islands"},
      // Multi-episode files.
      {"Friends.S01E01E02E03.720p.mkv", kNameNone, kNameNone,
       "Friends", kNameEpisode, kNameNone, 1, {1, 2, 3}, {"720p"},
       {"S01E01E02E03"}, false, kNameNone},
      // A range keeps both episodes.
      {"The.Expanse.S02E01-E02.1080p.WEB-DL.mkv", kNameNone, kNameNone,
       "The Expanse", kNameEpisode, kNameNone, 2, {1, 2}, {"1080p", "WEB-DL"},
       {"S02E01-E02"}, false, kNameNone},
      {"Top.Gear.Season.2.Episode.4.mkv", kNameNone, kNameNone,
       "Top Gear", kNameEpisode, kNameNone, 2, {4}, {},
       {"Season 2 Episode 4"}, false, kNameNone},
      // ECMAScript's \s is Unicode white space: ideographic spaces still set off the index.
      {"01\u30001999\u3000The Matrix.mkv", kNameNone, kNameNone,
       "The Matrix", kNameMovie, 1999, kNameNone, {}, {},
       {"index:01", "year:1999"}, false, kNameNone},
  };
  // clang-format on
  const MediaNameParser parser = parserIn2026();
  // One const parser handles the whole table, so a result must not depend on the rows before it.
  // The check below does not stop the test, so one run reports each wrong row.
  for (const ReleaseNameRow& row : rows) {
    // The literals are decoded as UTF-8 explicitly, since several rows hold Chinese text or
    // ideographic spaces. Taken byte by byte, a marker such as "第2季" would no longer be
    // recognisable.
    const QString name = QString::fromUtf8(row.name);
    // The explicit optional type gives both branches a common type. An absent path stays absent,
    // where decoding it to "" would test a different input.
    const std::optional<QString> path =
        row.path ? std::optional<QString>(QString::fromUtf8(*row.path)) : std::nullopt;
    // The expected result is built as a complete object, so a field that is not assigned here
    // keeps its default. A field added to the evidence type needs a column in the table and a line
    // here, or the rows will only ever expect its default.
    MediaNameEvidence expected;
    // The name must come back exactly as it went in, with extension, brackets and dots, however
    // much of it was cut away for the title.
    expected.name = name;
    expected.title = QString::fromUtf8(row.title);
    expected.kind = row.kind;
    expected.year = row.year;
    expected.season = row.season;
    expected.episodes = row.episodes;
    expected.tags = row.tags;
    expected.evidence = row.evidence;
    expected.isExtra = row.isExtra;
    // Assigned only when the row has a value, because reading an empty optional is undefined
    // behaviour. Otherwise the field stays empty, which is what the row expects.
    if (row.episodeTitle) expected.episodeTitle = QString::fromUtf8(*row.episodeTitle);
    // A mismatch is printed through PrintTo, which GoogleTest finds because it lives in the same
    // namespace as the evidence type; moved elsewhere, it would no longer be picked up. The added
    // text names the row, as the line number is the same for the whole table.
    EXPECT_EQ(parser.parse(name, path, row.givenKind), expected)
        << row.name << " in " << (row.path ? *row.path : "(no path)");
  }
}

// A shorter row for forms where only the main fields matter. Tags, evidence, the extra flag and
// the episode title are not compared: "Trailer.mkv" in "/Heat.1995/Extras/" passes here whether or
// not it is marked as an extra. A case that depends on those belongs in the full table.
struct CommonNameRow {
  const char* name;
  // The folder can decide how a number is read. "101" under "Season 1" is episode 1 and "1012"
  // under "Season 10" is episode 12, because the number starts with the season; the "13" of
  // "Apollo 13" under "Season 2" does not, and stays in the title.
  std::optional<const char*> path;
  const char* title;
  MediaKind kind;
  // The position relative to the marker counts: 2018 in "Titans.2018.S01E09" is the year, while
  // 2019 in "The.Witcher.S01.07.2019" comes after the marker and gives none.
  std::optional<int> year;
  // A pack of several seasons is given by its first one, so "S01-S10" and "Season 1 , 2 , 3" both
  // expect 1. A season may also be numbered by year, as 2014 in "S2014E18".
  std::optional<int> season;
  // Ranges are filled in, so "Eps.05-08" gives 5, 6, 7 and 8. Versions and part letters are
  // dropped: "293v2" is 293 and "107a" is 107. In "S01E05-720p" the number after the dash belongs
  // to a resolution and does not extend the range.
  QList<int> episodes;
};

// Runs a table for the calling test. Failures are reported at the lines of this helper, not at the
// row, so each check has to carry the row's name and path in its message.
void expectCommonNames(const QList<CommonNameRow>& rows) {
  const MediaNameParser parser = parserIn2026();
  for (const CommonNameRow& row : rows) {
    const std::optional<QString> path =
        row.path ? std::optional<QString>(QString::fromUtf8(*row.path)) : std::nullopt;
    // No kind is passed, so the kind expected in these tables is the one the parser works out from
    // the name and path alone.
    const MediaNameEvidence e = parser.parse(QString::fromUtf8(row.name), path);
    // Starting from a std::string makes the additions string concatenation; two plain literals
    // cannot be added. A row without a path reads like "Show 1x02.avi in -".
    const std::string where = std::string(row.name) + " in " + (row.path ? *row.path : "-");
    // Each field has its own non-fatal check, so a wrong row shows which of the five differ
    // instead of stopping at the first.
    EXPECT_EQ(e.title, QString::fromUtf8(row.title)) << where;
    EXPECT_EQ(e.kind, row.kind) << where;
    // An empty optional equals only another empty one, so a row without a year also fails when the
    // parser finds a year that is not there.
    EXPECT_EQ(e.year, row.year) << where;
    EXPECT_EQ(e.season, row.season) << where;
    EXPECT_EQ(e.episodes, row.episodes) << where;
  }
}

// Names as people download and rip them, beyond the forms the base rules spell out.
TEST(MediaNameParser, CommonEpisodeFormsGiveSeasonAndEpisodes) {
  // clang-format off
  expectCommonNames({
      // Absolute numbering: no season.
      {"[SubsPlease] Sousou no Frieren - 05 [1080p].mkv", kNameNone, "Sousou no Frieren", kNameEpisode, kNameNone, kNameNone, {5}},
      {"[Erai-raws] Boruto - 293v2 [720p][Multiple Subtitle].mkv", kNameNone, "Boruto", kNameEpisode, kNameNone, kNameNone, {293}},
      {"One Piece - 1071.mkv", kNameNone, "One Piece", kNameEpisode, kNameNone, kNameNone, {1071}},
      {"Detective Conan Episode 366.mp4", kNameNone, "Detective Conan", kNameEpisode, kNameNone, kNameNone, {366}},
      {"Naruto.Shippuden.E576.1080p.mkv", kNameNone, "Naruto Shippuden", kNameEpisode, kNameNone, kNameNone, {576}},
      {"[Group] Title [05][1080p].mkv", kNameNone, "Title", kNameEpisode, kNameNone, kNameNone, {5}},
      // NxM and marker variants.
      {"Show 1x02.avi", kNameNone, "Show", kNameEpisode, kNameNone, 1, {2}},
      {"The.Wire.[05x07].Took.mkv", kNameNone, "The Wire", kNameEpisode, kNameNone, 5, {7}},
      {"Stargate SG-1 5x44x45.mkv", kNameNone, "Stargate SG-1", kNameEpisode, kNameNone, 5, {44, 45}},
      {"Doctor.Who.s03-e01.mkv", kNameNone, "Doctor Who", kNameEpisode, kNameNone, 3, {1}},
      {"The.Simpsons.S013E18.mkv", kNameNone, "The Simpsons", kNameEpisode, kNameNone, 13, {18}},
      {"The.Daily.Show.S2014E18.720p.mkv", kNameNone, "The Daily Show", kNameEpisode, kNameNone, 2014, {18}},
      {"Show.S01.E05.HDTV.mkv", kNameNone, "Show", kNameEpisode, kNameNone, 1, {5}},
      // Packed numbers only under a season folder whose number they start with.
      {"Show.101.mkv", "/TV/Show/Season 1/", "Show", kNameEpisode, kNameNone, 1, {1}},
      {"Show.1012.mkv", "/TV/Show/Season 10/", "Show", kNameEpisode, kNameNone, 10, {12}},
      {"Apollo 13.mkv", "/TV/Show/Season 2/", "Apollo 13", kNameMovie, kNameNone, 2, {}},
      // Ranges and lists.
      {"Show.S01E01-E02.mkv", kNameNone, "Show", kNameEpisode, kNameNone, 1, {1, 2}},
      {"Show.S01E01-03.720p.mkv", kNameNone, "Show", kNameEpisode, kNameNone, 1, {1, 2, 3}},
      {"Show.S01E01E02E03.mkv", kNameNone, "Show", kNameEpisode, kNameNone, 1, {1, 2, 3}},
      {"Show.S01E05-720p.mkv", kNameNone, "Show", kNameEpisode, kNameNone, 1, {5}},
      // All-bracket fan-sub names.
      {"[Group][Title][05][1080p].mp4", kNameNone, "Title", kNameEpisode, kNameNone, kNameNone, {5}},
      {"【组】【标题】【05】.mp4", kNameNone, "标题", kNameEpisode, kNameNone, kNameNone, {5}},
      {"[Group][Title][1080p][CHS].mp4", kNameNone, "Title", kNameMovie, kNameNone, kNameNone, {}},
      // A year before the marker is the series' year, unless no title would be left (the
      // matcher tries "Space 1999" as a title when "Space" from 1999 finds nothing).
      {"Titans.2018.S01E09.mkv", kNameNone, "Titans", kNameEpisode, 2018, 1, {9}},
      {"Merlin 2008 S01E01.mkv", kNameNone, "Merlin", kNameEpisode, 2008, 1, {1}},
      {"Space.1999.S01E01.mkv", kNameNone, "Space", kNameEpisode, 1999, 1, {1}},
      {"1923.S01E01.mkv", kNameNone, "1923", kNameEpisode, kNameNone, 1, {1}},
      {"Doctor.Who.2005.S01E01.mkv", kNameNone, "Doctor Who", kNameEpisode, 2005, 1, {1}},
      // The library form with the episode's title after the marker.
      {"Show Name - S01E04 - Episode Title.mkv", kNameNone, "Show Name", kNameEpisode, kNameNone, 1, {4}},
      // More absolute forms: versions, letter parts, ranges, "Ep #", a number before the tags.
      {"[F-D] Fairy.Tail.-.004v2.-. [480P][Dual-Audio].mkv", kNameNone, "Fairy Tail", kNameEpisode, kNameNone, kNameNone, {4}},
      {"Show - 107a - The Mystery.mkv", kNameNone, "Show", kNameEpisode, kNameNone, kNameNone, {107}},
      {"Naruto Shippuuden - 006-007.mkv", kNameNone, "Naruto Shippuuden", kNameEpisode, kNameNone, kNameNone, {6, 7}},
      {"[Group] Title - 01 ~ 03 [1080p]", kNameNone, "Title", kNameEpisode, kNameNone, kNameNone, {1, 2, 3}},
      {"[Group]_Tokyo_Underground_Ep02v2_(41858470).mkv", kNameNone, "Tokyo Underground", kNameEpisode, kNameNone, kNameNone, {2}},
      {"[Eng Sub] Rebirth Ep #36 [8CF3ADFA].mkv", kNameNone, "Rebirth", kNameEpisode, kNameNone, kNameNone, {36}},
      {"[SubsPlease] One Piece 1071 [1080p].mkv", kNameNone, "One Piece", kNameEpisode, kNameNone, kNameNone, {1071}},
      {"Apollo 13 [1080p].mkv", kNameNone, "Apollo 13", kNameMovie, kNameNone, kNameNone, {}},
      {"[Erai-raws] Kingdom 3rd Season - 02 [1080p].mkv", kNameNone, "Kingdom", kNameEpisode, kNameNone, 3, {2}},
      {"Food Wars S4 - 11 (1080p)", kNameNone, "Food Wars", kNameEpisode, kNameNone, 4, {11}},
      // More marker variants: four-digit episodes, "S01xE03", "S01.07", glued and one-digit NxM.
      {"One.Piece.S01E1116.Lets.Go.mkv", kNameNone, "One Piece", kNameEpisode, kNameNone, 1, {1116}},
      {"24 - S01xE03.mp4", kNameNone, "24", kNameEpisode, kNameNone, 1, {3}},
      {"The.Witcher.S01.07.2019.mkv", kNameNone, "The Witcher", kNameEpisode, kNameNone, 1, {7}},
      {"The.Man.In.The.High.Castle1x01.HDTV.avi", kNameNone, "The Man In The High Castle", kNameEpisode, kNameNone, 1, {1}},
      {"Archivo 81 1X7 HDTV.avi", kNameNone, "Archivo 81", kNameEpisode, kNameNone, 1, {7}},
      // More ranges; a number after a spaced dash is no range.
      {"The Office S07E25+E26.mp4", kNameNone, "The Office", kNameEpisode, kNameNone, 7, {25, 26}},
      {"Stargate Universe S01E01-E02-E03.mp4", kNameNone, "Stargate Universe", kNameEpisode, kNameNone, 1, {1, 2, 3}},
      {"Sherlock.S01E01~03.1080p.mkv", kNameNone, "Sherlock", kNameEpisode, kNameNone, 1, {1, 2, 3}},
      {"Friends - [7x23-24] - The One.mkv", kNameNone, "Friends", kNameEpisode, kNameNone, 7, {23, 24}},
      {"Pokemon E10 - E12 [CW] AVI", kNameNone, "Pokemon", kNameEpisode, kNameNone, kNameNone, {10, 11, 12}},
      {"The Avengers (EMH) - S01 E15 - 459 (1080p).mp4", kNameNone, "The Avengers", kNameEpisode, kNameNone, 1, {15}},
      {"Orphan Black S3 Eps.05-08.mp4", kNameNone, "Orphan Black", kNameEpisode, kNameNone, 3, {5, 6, 7, 8}},
      {"Vikings.Season.05.Ep(01-03).720p", kNameNone, "Vikings", kNameEpisode, kNameNone, 5, {1, 2, 3}},
      // Folders: a dotted name loses no word; a library folder is no title.
      {"S01E01.mkv", "/Breaking.Bad/Season 1/", "Breaking Bad", kNameEpisode, kNameNone, 1, {1}},
      {"E05.mkv", "/TV/Dark/Staffel 2/", "Dark", kNameEpisode, kNameNone, 2, {5}},
  });
  // clang-format on
}

// A season marker without an episode makes the name itself a season, while a season that comes
// only from the folder does not: the last row stays a movie with season 2. Most of these names are
// folder-like and have no extension. In "x264-GROUP" the five letters at the end follow a "-", not
// a ".", so extensionStart in name_scan.h gives -1 for that name.
TEST(MediaNameParser, SeasonPacksInSeveralLanguagesAreSeasons) {
  // clang-format off
  expectCommonNames({
      {"Show.S02.1080p.BluRay.x264-GROUP", kNameNone, "Show", kNameSeason, kNameNone, 2, {}},
      {"Les Revenants Saison 2 FRENCH", kNameNone, "Les Revenants", kNameSeason, kNameNone, 2, {}},
      {"La Casa de Papel Temporada 3", kNameNone, "La Casa de Papel", kNameSeason, kNameNone, 3, {}},
      {"Dark Staffel 1 German", kNameNone, "Dark", kNameSeason, kNameNone, 1, {}},
      {"Undercover Seizoen 4", kNameNone, "Undercover", kNameSeason, kNameNone, 4, {}},
      {"Gomorra Stagione 2", kNameNone, "Gomorra", kNameSeason, kNameNone, 2, {}},
      {"Friends S01-S10 Complete", kNameNone, "Friends", kNameSeason, kNameNone, 1, {}},
      {"Friends.Complete.Series.S01-S10.720p", kNameNone, "Friends", kNameSeason, kNameNone, 1, {}},
      {"Travelers - Seasons 1 and 2 - Mp4 x264", kNameNone, "Travelers", kNameSeason, kNameNone, 1, {}},
      {"Breaking Bad Complete Season 1 , 2 , 3", kNameNone, "Breaking Bad", kNameSeason, kNameNone, 1, {}},
      {"Teen Titans Season 1-5", kNameNone, "Teen Titans", kNameSeason, kNameNone, 1, {}},
      {"某剧 第2季", kNameNone, "某剧", kNameSeason, kNameNone, 2, {}},
      // A season folder in another language gives the episode file its season.
      {"Episode 3.mkv", "/Dark/Staffel 2/", "Episode 3", kNameMovie, kNameNone, 2, {}},
  });
  // clang-format on
}

// Language words end a title only in capitals: "FRENCH" ends "Amelie", but "French" stays in "The
// French Connection". Where a name has two years, the later one in the text is the year, so
// "2012.2009" is the film "2012" from 2009. "Movie.2010" checks that the ending is not taken for
// an extension: one needs at least one letter, and "2010" has none.
TEST(MediaNameParser, CommonMovieFormsEndTheTitleAtReleaseWords) {
  // clang-format off
  expectCommonNames({
      {"Amelie.2001.FRENCH.DVDRip.XviD-GROUP.avi", kNameNone, "Amelie", kNameMovie, 2001, kNameNone, {}},
      {"Le.Diner.de.Cons.TRUEFRENCH.DVDRip.XviD-GROUP.avi", kNameNone, "Le Diner de Cons", kNameMovie, kNameNone, kNameNone, {}},
      {"Intouchables.MULTi.1080p.BluRay.mkv", kNameNone, "Intouchables", kNameMovie, kNameNone, kNameNone, {}},
      {"Heat.PROPER.REPACK.DVDRip.mkv", kNameNone, "Heat", kNameMovie, kNameNone, kNameNone, {}},
      {"Aliens.UNRATED.Extended.mkv", kNameNone, "Aliens", kNameMovie, kNameNone, kNameNone, {}},
      {"Blade Runner Director's Cut.mkv", kNameNone, "Blade Runner", kNameMovie, kNameNone, kNameNone, {}},
      {"The.Thing.HDTV.XviD-LOL.avi", kNameNone, "The Thing", kNameMovie, kNameNone, kNameNone, {}},
      {"UFC.179.PPV.HDTV.x264-Ebi[rartv]", kNameNone, "UFC 179", kNameMovie, kNameNone, kNameNone, {}},
      {"Gurren Lagann Complete [BD 1080p]", kNameNone, "Gurren Lagann", kNameMovie, kNameNone, kNameNone, {}},
      // A release word as a title's first word, or a language in title case, is the title's.
      {"Uncut Gems 2019.mkv", kNameNone, "Uncut Gems", kNameMovie, 2019, kNameNone, {}},
      {"The.French.Connection.1971.mkv", kNameNone, "The French Connection", kNameMovie, 1971, kNameNone, {}},
      {"Charlottes.Web.2006.mkv", kNameNone, "Charlottes Web", kNameMovie, 2006, kNameNone, {}},
      // Alternative titles.
      {"Nosferatu (Eine Symphonie des Grauens) 1922.mkv", kNameNone, "Nosferatu", kNameMovie, 1922, kNameNone, {}},
      {"Shichinin no Samurai aka Seven Samurai 1954.mkv", kNameNone, "Shichinin no Samurai", kNameMovie, 1954, kNameNone, {}},
      {"(500) Days of Summer 2009.mkv", kNameNone, "(500) Days of Summer", kNameMovie, 2009, kNameNone, {}},
      // Years in titles.
      {"Wonder.Woman.1984.2020.1080p.mkv", kNameNone, "Wonder Woman 1984", kNameMovie, 2020, kNameNone, {}},
      {"2001.A.Space.Odyssey.1968.mkv", kNameNone, "2001 A Space Odyssey", kNameMovie, 1968, kNameNone, {}},
      {"2012.2009.mkv", kNameNone, "2012", kNameMovie, 2009, kNameNone, {}},
      {"9.2009.Blu-ray.1080p.mkv", kNameNone, "9", kNameMovie, 2009, kNameNone, {}},
      // Plainly wrong results mended.
      {"Toy Story [HDTV", kNameNone, "Toy Story", kNameMovie, kNameNone, kNameNone, {}},
      {"Movie.2010", kNameNone, "Movie", kNameMovie, 2010, kNameNone, {}},
      {"Trailer.mkv", "/Heat.1995/Extras/", "Heat", kNameMovie, 1995, kNameNone, {}},
      {"Trailer.mkv", "/media/Extras/", "Trailer", kNameMovie, kNameNone, kNameNone, {}},
  });
  // clang-format on
}

// A year is accepted up to and including the one after the current year. Both sides of that limit
// are checked, for a number at the start of the name and for one at the end, since they are found
// in different places.
TEST(MediaNameParser, YearBoundFollowsTheInjectedYear) {
  // 2029 + 1 = 2030, so the number just fits. The optional compares equal to a plain int only when
  // it holds that value.
  EXPECT_EQ(MediaNameParser([] { return 2029; }).parse("2030 Future.mkv").year, 2030);
  // One year earlier the limit is 2029, and 2030 stays part of the title.
  EXPECT_EQ(MediaNameParser([] { return 2028; }).parse("2030 Future.mkv").year, std::nullopt);
  EXPECT_EQ(MediaNameParser([] { return 2028; }).parse("Future.2029.mkv").year, 2029);
  // The limit is 2028 here, so even a number at the end, where a release year usually stands, is
  // refused.
  EXPECT_EQ(MediaNameParser([] { return 2027; }).parse("Future.2029.mkv").year, std::nullopt);
}

// The file name is dropped, then folders are left behind from the inside out as long as they hold
// extras or only group files. "/Show/Season 1/Extras/b.mkv" loses "b.mkv", "Extras" and "Season 1"
// and gives "/Show". The climb stops at the first other folder, so "Other" above "Movie (2010)" is
// never looked at and stays in the result.
TEST(MediaNameParser, HostFolderClimbsExtrasAndGroupFolders) {
  // Each pair is a file path and the expected folder, which keeps its leading "/" or stays
  // relative like the input. No value means that no folder is left, either because the path had
  // none or because the climb passed them all, as with "/Extras/a.mkv". Spaces around a folder
  // name do not hide it: " Featurettes " is still climbed.
  const QList<std::pair<const char*, std::optional<const char*>>> rows = {
      {"/Movies/Film/Extras/a.mkv", "/Movies/Film"},
      {"/Show/Season 1/ep.mkv", "/Show"},
      {"/Show/Season 1/Extras/b.mkv", "/Show"},
      {"Film/Disc 2/CD1/a.mkv", "Film"},
      {"/Other/Movie (2010)/Movie.mkv", "/Other/Movie (2010)"},
      {"/Show/ Featurettes /a.mkv", "/Show"},
      {"a.mkv", kNameNone},
      {"/a.mkv", kNameNone},
      {"/Extras/a.mkv", kNameNone},
      {"Season 1/a.mkv", kNameNone},
  };
  for (const auto& [path, folder] : rows) {
    // Running out of folders must give an empty optional. An empty string or "/" would not match
    // and would fail the row.
    const std::optional<QString> expected =
        folder ? std::optional<QString>(QString::fromUtf8(*folder)) : std::nullopt;
    // hostFolder is called on the class, without a parser object, so the injected year plays no
    // part in it. The path is added to the message to identify the row.
    EXPECT_EQ(MediaNameParser::hostFolder(QString::fromUtf8(path)), expected) << path;
  }
}

}  // namespace
