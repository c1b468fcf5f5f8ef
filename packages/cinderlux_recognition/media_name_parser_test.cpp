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

constexpr auto kNameMovie = MediaKind::movie;
constexpr auto kNameEpisode = MediaKind::episode;
constexpr auto kNameSeason = MediaKind::season;
constexpr auto kNameSeries = MediaKind::series;
constexpr std::nullopt_t kNameNone = std::nullopt;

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
      // Every part bracketed: the leading groups cover the text, so the title keeps the brackets
      // in between, and the bare "[05]" is no episode.
      {"[Nekomoe kissaten][Sousou no Frieren][05][1080p][JPSC].mp4", kNameNone, kNameNone,
       "Nekomoe kissaten][Sousou no Frieren][05", kNameMovie, kNameNone, kNameNone, {}, {"1080p"},
       {}, false, kNameNone},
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
      // "-E02" is not part of the marker, and "E02" has no two letters for an episode title.
      {"The.Expanse.S02E01-E02.1080p.WEB-DL.mkv", kNameNone, kNameNone,
       "The Expanse", kNameEpisode, kNameNone, 2, {1}, {"1080p", "WEB-DL"},
       {"S02E01"}, false, kNameNone},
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
      {"a.mkv", kNameNone},
      {"/a.mkv", kNameNone},
      {"/Extras/a.mkv", kNameNone},
      {"Season 1/a.mkv", kNameNone},
  };
  for (const auto& [path, folder] : rows) {
    const std::optional<QString> expected =
        folder ? std::optional<QString>(QString::fromUtf8(*folder)) : std::nullopt;
    EXPECT_EQ(MediaNameParser::hostFolder(QString::fromUtf8(path)), expected) << path;
  }
}

}  // namespace
