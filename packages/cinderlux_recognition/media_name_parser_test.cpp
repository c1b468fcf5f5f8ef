#include "packages/cinderlux_recognition/media_name_parser.h"

#include <gtest/gtest.h>

#include "core/capabilities/media_kind.h"
#include "tests/support/qt_printers.h"

using namespace cdl;

namespace cdl {
// Every field in a failure message, so a wrong row shows what the parser made of it.
void PrintTo(const MediaNameEvidence& e, std::ostream* os) {
  auto number = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("none"); };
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

struct ReleaseNameRow {
  const char* name;
  std::optional<const char*> path;
  std::optional<MediaKind> givenKind;
  const char* title;
  MediaKind kind;
  std::optional<int> year;
  std::optional<int> season;
  QList<int> episodes;
  QStringList tags;
  QStringList evidence;
  bool isExtra;
  std::optional<const char*> episodeTitle;
};

constexpr auto kMovie = MediaKind::movie;
constexpr auto kEpisode = MediaKind::episode;
constexpr auto kSeason = MediaKind::season;
constexpr auto kSeries = MediaKind::series;
constexpr std::nullopt_t kNone = std::nullopt;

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
      {"The.Matrix.1999.1080p.BluRay.x264.mkv", kNone, kNone,
       "The Matrix", kMovie, 1999, kNone, {}, {"1080p", "BluRay", "x264"},
       {"year:1999"}, false, kNone},
      {"Breaking.Bad.S01E02.Cats.in.the.Bag.720p.WEB-DL.mkv", kNone, kNone,
       "Breaking Bad", kEpisode, kNone, 1, {2}, {"720p", "WEB-DL"},
       {"S01E02"}, false, "Cats in the Bag"},
      {"Show S01E01E02.mkv", kNone, kNone,
       "Show", kEpisode, kNone, 1, {1, 2}, {},
       {"S01E01E02"}, false, kNone},
      // The name gives no title: the show folder does, without its country code.
      {"S01E05.mkv", "/Shows/The Office (US)/Season 1/", kNone,
       "The Office", kEpisode, kNone, 1, {5}, {},
       {"S01E05", "folder:The Office (US)"}, false, kNone},
      {"2001 A Space Odyssey.mkv", kNone, kNone,
       "A Space Odyssey", kMovie, 2001, kNone, {}, {},
       {"year:2001"}, false, kNone},
      {"01 1999 The Matrix.mkv", kNone, kNone,
       "The Matrix", kMovie, 1999, kNone, {}, {},
       {"index:01", "year:1999"}, false, kNone},
      {"1917.mkv", kNone, kNone,
       "1917", kMovie, kNone, kNone, {}, {},
       {}, false, kNone},
      {"1917.2019.mkv", kNone, kNone,
       "1917", kMovie, 2019, kNone, {}, {},
       {"year:2019"}, false, kNone},
      {"1999.mkv", kNone, kNone,
       "1999", kMovie, kNone, kNone, {}, {},
       {}, false, kNone},
      // Later than next year is no year.
      {"2030 Future.mkv", kNone, kNone,
       "2030 Future", kMovie, kNone, kNone, {}, {},
       {}, false, kNone},
      {"[Group] Movie Name 2010 1080p.mkv", kNone, kNone,
       "Movie Name", kMovie, 2010, kNone, {}, {"1080p"},
       {"leadingTag:[Group]", "year:2010"}, false, kNone},
      // The bracket group is the whole text: nothing usable remains.
      {"[1080p].mkv", kNone, kNone,
       "[1080p].mkv", kMovie, kNone, kNone, {}, {"1080p"},
       {}, false, kNone},
      // A year after the episode marker stays in the episode title.
      {"Show.S01E02.Pilot.2010.1080p.mkv", kNone, kNone,
       "Show", kEpisode, kNone, 1, {2}, {"1080p"},
       {"S01E02"}, false, "Pilot 2010"},
      {"Show.S01E02.PROPER.Pilot.mkv", kNone, kNone,
       "Show", kEpisode, kNone, 1, {2}, {},
       {"S01E02"}, false, "Pilot"},
      // An episode title only in Chinese characters has no two ASCII letters.
      {"Show.S01E02.试播集.mkv", kNone, kNone,
       "Show", kEpisode, kNone, 1, {2}, {},
       {"S01E02"}, false, kNone},
      {"某剧 第2季第5集.mp4", kNone, kNone,
       "某剧", kEpisode, kNone, 2, {5}, {},
       {"第2季第5集"}, false, kNone},
      {"某剧 第2季.mp4", kNone, kNone,
       "某剧", kSeason, kNone, 2, {}, {},
       {"第2季"}, false, kNone},
      {"Episode 5.mkv", "/Show/Season 2/", kNone,
       "Episode 5", kMovie, kNone, 2, {}, {},
       {"Season 2"}, false, kNone},
      {"Behind the scenes.mkv", "/Movies/Inception (2010)/Extras/", kNone,
       "Inception", kMovie, 2010, kNone, {}, {},
       {"folder:Inception (2010)", "extra"}, true, kNone},
      {"Trailer.mkv", "/Films/Heat (1995)/Trailers/Trailer.mkv", kNone,
       "Heat", kMovie, 1995, kNone, {}, {},
       {"folder:Heat (1995)", "extra"}, true, kNone},
      {"extra.mkv", "/Show/Season 2/Extras/", kNone,
       "Show", kMovie, kNone, 2, {}, {},
       {"folder:Show", "extra"}, true, kNone},
      {"extra.mkv", "/Show/Season 2/Extras/", kSeries,
       "Show", kSeries, kNone, 2, {}, {},
       {"folder:Show", "extra"}, true, kNone},
      // Its own season-extras marker names the work: the show folder is not consulted.
      {"Show S02 Extras - Making of.mkv", "/Elsewhere/", kNone,
       "Show", kMovie, kNone, 2, {}, {},
       {"S02 Extras", "extra"}, true, kNone},
      {"Alien [1979] - Alien.mkv", "/Alien Collection/", kNone,
       "Alien", kMovie, 1979, kNone, {}, {},
       {"year:1979", "collection:Alien"}, false, kNone},
      {"S01E01.mkv", "/TV/Lost - The Complete Series/Season 1/", kNone,
       "Lost", kEpisode, kNone, 1, {1}, {},
       {"S01E01", "folder:Lost - The Complete Series"}, false, kNone},
      {"S01E01.mkv", "/TV/Doctor Who 2005 S01-S03/Season 1/", kNone,
       "Doctor Who", kEpisode, 2005, 1, {1}, {},
       {"S01E01", "folder:Doctor Who 2005 S01-S03"}, false, kNone},
      {"Movie (UK).mkv", kNone, kNone,
       "Movie", kMovie, kNone, kNone, {}, {},
       {}, false, kNone},
      // Only a lower-case extension is removed for the extras-name test.
      {"Movie-sample.MKV", kNone, kNone,
       "Movie-sample", kMovie, kNone, kNone, {}, {},
       {}, false, kNone},
      {"Movie-sample.mkv", kNone, kNone,
       "Movie-sample", kMovie, kNone, kNone, {}, {},
       {"extra"}, true, kNone},
      // An extras-named folder higher up is where whole works are kept...
      {"Movie.2010.mkv", "/Other/Movie (2010)/", kNone,
       "Movie", kMovie, 2010, kNone, {}, {},
       {"year:2010"}, false, kNone},
      // ...while one right above the file, past grouping folders, still makes an extra.
      {"Movie.2010.mkv", "/Other/Movie (2010)/Other/", kNone,
       "Movie", kMovie, 2010, kNone, {}, {},
       {"year:2010", "folder:Movie (2010)", "extra"}, true, kNone},
      {"Clip.mkv", "/Show/Shorts/Season 1/", kNone,
       "Show", kMovie, kNone, 1, {}, {},
       {"Season 1", "folder:Show", "extra"}, true, kNone},
      // Fan-sub releases.
      {"[SweetSub] Frieren - S01E05 [1080p][HEVC].mkv", kNone, kNone,
       "Frieren", kEpisode, kNone, 1, {5}, {"1080p", "HEVC"},
       {"S01E05", "leadingTag:[SweetSub]"}, false, kNone},
      {"【幻樱字幕组】葬送的芙莉莲 第2季第05集 1080p.mp4", kNone, kNone,
       "葬送的芙莉莲", kEpisode, kNone, 2, {5}, {"1080p"},
       {"第2季第05集", "leadingTag:【幻樱字幕组】"}, false, kNone},
      // Every part bracketed: the leading groups cover the text, so the title keeps the brackets
      // in between, and the bare "[05]" is no episode.
      {"[Nekomoe kissaten][Sousou no Frieren][05][1080p][JPSC].mp4", kNone, kNone,
       "Nekomoe kissaten][Sousou no Frieren][05", kMovie, kNone, kNone, {}, {"1080p"},
       {}, false, kNone},
      {"[Judas] Chainsaw Man - S01E03 (1080p) [HEVC x265 10bit].mkv", kNone, kNone,
       "Chainsaw Man", kEpisode, kNone, 1, {3}, {"1080p", "HEVC", "x265"},
       {"S01E03", "leadingTag:[Judas]"}, false, kNone},
      // 4K and HDR: "HDR10+" ends on no word boundary, so the tag is "HDR10".
      {"Dune.Part.Two.2024.2160p.UHD.BluRay.REMUX.HDR10+.DV.HEVC.TrueHD.Atmos-FGT.mkv",
       kNone, kNone,
       "Dune Part Two", kMovie, 2024, kNone, {},
       {"2160p", "BluRay", "REMUX", "HDR10", "DV", "HEVC"},
       {"year:2024"}, false, kNone},
      // 2049 is later than next year; the bracketed 2017 is the year.
      {"Blade Runner 2049 (2017) 4K HDR.mkv", kNone, kNone,
       "Blade Runner 2049", kMovie, 2017, kNone, {}, {"4K", "HDR"},
       {"year:2017"}, false, kNone},
      {"Planet.Earth.II.S01E01.Islands.2160p.UHD.BluRay.HDR10.x265.mkv", kNone, kNone,
       "Planet Earth II", kEpisode, kNone, 1, {1}, {"2160p", "BluRay", "HDR10", "x265"},
       {"S01E01"}, false, "Islands"},
      // Multi-episode files.
      {"Friends.S01E01E02E03.720p.mkv", kNone, kNone,
       "Friends", kEpisode, kNone, 1, {1, 2, 3}, {"720p"},
       {"S01E01E02E03"}, false, kNone},
      // "-E02" is not part of the marker, and "E02" has no two letters for an episode title.
      {"The.Expanse.S02E01-E02.1080p.WEB-DL.mkv", kNone, kNone,
       "The Expanse", kEpisode, kNone, 2, {1}, {"1080p", "WEB-DL"},
       {"S02E01"}, false, kNone},
      {"Top.Gear.Season.2.Episode.4.mkv", kNone, kNone,
       "Top Gear", kEpisode, kNone, 2, {4}, {},
       {"Season 2 Episode 4"}, false, kNone},
      // ECMAScript's \s is Unicode white space: ideographic spaces still set off the index.
      {"01\u30001999\u3000The Matrix.mkv", kNone, kNone,
       "The Matrix", kMovie, 1999, kNone, {}, {},
       {"index:01", "year:1999"}, false, kNone},
  };
  // clang-format on
  const MediaNameParser parser = parserIn2026();
  for (const ReleaseNameRow& row : rows) {
    const QString name = QString::fromUtf8(row.name);
    const std::optional<QString> path =
        row.path ? std::optional<QString>(QString::fromUtf8(*row.path)) : std::nullopt;
    MediaNameEvidence expected;
    expected.name = name;
    expected.title = QString::fromUtf8(row.title);
    expected.kind = row.kind;
    expected.year = row.year;
    expected.season = row.season;
    expected.episodes = row.episodes;
    expected.tags = row.tags;
    expected.evidence = row.evidence;
    expected.isExtra = row.isExtra;
    if (row.episodeTitle) expected.episodeTitle = QString::fromUtf8(*row.episodeTitle);
    EXPECT_EQ(parser.parse(name, path, row.givenKind), expected)
        << row.name << " in " << (row.path ? *row.path : "(no path)");
  }
}

TEST(MediaNameParser, YearBoundFollowsTheInjectedYear) {
  EXPECT_EQ(MediaNameParser([] { return 2029; }).parse("2030 Future.mkv").year, 2030);
  EXPECT_EQ(MediaNameParser([] { return 2028; }).parse("2030 Future.mkv").year, std::nullopt);
  EXPECT_EQ(MediaNameParser([] { return 2028; }).parse("Future.2029.mkv").year, 2029);
  EXPECT_EQ(MediaNameParser([] { return 2027; }).parse("Future.2029.mkv").year, std::nullopt);
}

TEST(MediaNameParser, HostFolderClimbsExtrasAndGroupFolders) {
  const QList<std::pair<const char*, std::optional<const char*>>> rows = {
      {"/Movies/Film/Extras/a.mkv", "/Movies/Film"},
      {"/Show/Season 1/ep.mkv", "/Show"},
      {"/Show/Season 1/Extras/b.mkv", "/Show"},
      {"Film/Disc 2/CD1/a.mkv", "Film"},
      {"/Other/Movie (2010)/Movie.mkv", "/Other/Movie (2010)"},
      {"/Show/ Featurettes /a.mkv", "/Show"},
      {"a.mkv", kNone},
      {"/a.mkv", kNone},
      {"/Extras/a.mkv", kNone},
      {"Season 1/a.mkv", kNone},
  };
  for (const auto& [path, folder] : rows) {
    const std::optional<QString> expected =
        folder ? std::optional<QString>(QString::fromUtf8(*folder)) : std::nullopt;
    EXPECT_EQ(MediaNameParser::hostFolder(QString::fromUtf8(path)), expected) << path;
  }
}

}  // namespace
