/*
 * Checks the tile text and artwork rules with tables of inputs and expected results, and the
 * column arithmetic of AdaptiveTileLayout. No widget, database or repository is involved:
 * `artwork` gets a null repository, so its answers come straight from the descriptor texts.
 * Failure messages carry the input, because one loop runs many cases.
 */
#include "features/library/tiles/media_tile_info.h"

#include <gtest/gtest.h>

#include "features/library/grid/adaptive_tile_grid.h"

namespace cdl {
namespace {

// Sets the two counts independently, so a case can have children of which none is a season.
MediaTileDetails tileInfoChildren(int children, int seasons) {
  MediaTileDetails details;
  details.id = QStringLiteral("m");
  details.childCount = children;
  details.seasonCount = seasons;
  return details;
}

TEST(MediaTileInfoTest, ClockPadsMinutesAndSecondsButNotHours) {
  // The pairs sit on the edges: 3599999 is the last value without an hour and 3600000 the first
  // with one. 59999 shows that seconds are cut, not rounded up to a minute.
  const std::vector<std::pair<int64_t, QString>> cases = {
      {0, "00:00"},         {65000, "01:05"},     {59999, "00:59"},       {3599999, "59:59"},
      {3600000, "1:00:00"}, {3725000, "1:02:05"}, {36125000, "10:02:05"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(MediaTileInfo::clock(ms), text) << ms;
}

TEST(MediaTileInfoTest, SubtitlesFollowKindChildrenAndDates) {
  struct Case {
    const char* locale;
    OrderedJson fields;
    MediaTileDetails details;
    bool fullDate;
    QString expected;
  };
  const OrderedJson episode = {{"kind", "episode"}, {"season", 1}, {"episode", 2}};
  const OrderedJson series = {{"kind", "series"}, {"year", 2011}};
  // Year and air date differ on purpose, so the result tells which was used: the full date with
  // `fullDate`, else the year field 2018 and not 2019.
  const OrderedJson dated = {{"kind", "movie"}, {"airDate", "2019-05-03"}, {"year", 2018}};
  const OrderedJson dateOnly = {{"kind", "movie"}, {"airDate", "2019-05-03"}};
  const std::vector<Case> cases = {
      {"en", episode, tileInfoChildren(0, 0), false, "S1 E2"},
      {"zh", episode, tileInfoChildren(0, 0), false, "第1季 第2集"},
      {"zh_Hant", episode, tileInfoChildren(0, 0), false, "第1季 第2集"},
      // An episode number given as text is no episode label.
      {"en",
       {{"kind", "episode"}, {"season", "1"}, {"episode", 2}, {"year", 2001}},
       tileInfoChildren(0, 0),
       false,
       "2001"},
      {"en", series, tileInfoChildren(3, 1), false, "1 season"},
      {"en", series, tileInfoChildren(5, 3), false, "3 seasons"},
      {"zh_Hant", series, tileInfoChildren(5, 3), false, "共3季"},
      // Children that are episodes without season rows: one season.
      {"en", series, tileInfoChildren(8, 0), false, "1 season"},
      {"zh", series, tileInfoChildren(8, 0), false, "共1季"},
      // A series with no children at all falls through to its year.
      {"en", series, tileInfoChildren(0, 0), false, "2011"},
      // No kind: series-like only when it has children.
      {"en", {{"title", "x"}}, tileInfoChildren(2, 2), false, "2 seasons"},
      {"en", {{"title", "x"}, {"year", 1999}}, tileInfoChildren(0, 0), false, "1999"},
      // A film's children never make it a series.
      {"en", {{"kind", "movie"}, {"year", 1994}}, tileInfoChildren(4, 2), false, "1994"},
      {"en", dated, tileInfoChildren(0, 0), true, "2019-05-03"},
      {"en", dated, tileInfoChildren(0, 0), false, "2018"},
      {"en", dateOnly, tileInfoChildren(0, 0), false, "2019"},
      {"en", {{"kind", "movie"}, {"airDate", "201"}}, tileInfoChildren(0, 0), true, ""},
      {"en", OrderedJson::object(), tileInfoChildren(0, 0), false, ""},
  };
  // Locale names are matched by their start, which is why "zh" and "zh_Hant" expect the same
  // wording.
  for (const Case& c : cases) {
    EXPECT_EQ(
        MediaTileInfo::subtitle(QString::fromLatin1(c.locale), c.fields, c.details, c.fullDate),
        c.expected)
        << c.locale << " " << c.fields.dump();
  }
}

TEST(MediaTileInfoTest, RatingIsThePositiveTmdbValueWithOneDecimal) {
  // Each null result stops at a different check: a value not above 0, a value given as text, a
  // "tmdb" that is a bare number, another rating source, and no ratings at all.
  const std::vector<std::pair<OrderedJson, std::optional<QString>>> cases = {
      {{{"ratings", {{"tmdb", {{"value", 8}}}}}}, QString("8.0")},
      {{{"ratings", {{"tmdb", {{"value", 7.84}}}}}}, QString("7.8")},
      {{{"ratings", {{"tmdb", {{"value", 0}}}}}}, std::nullopt},
      {{{"ratings", {{"tmdb", {{"value", -1}}}}}}, std::nullopt},
      {{{"ratings", {{"tmdb", {{"value", "8.1"}}}}}}, std::nullopt},
      {{{"ratings", {{"tmdb", 8}}}}, std::nullopt},
      {{{"ratings", {{"imdb", {{"value", 8}}}}}}, std::nullopt},
      {OrderedJson::object(), std::nullopt},
  };
  for (const auto& [fields, expected] : cases)
    EXPECT_EQ(MediaTileInfo::rating(fields), expected) << fields.dump();
}

TEST(MediaTileInfoTest, ArtworkComesFromTheSnapshotOrTheSelectionsInTileOrder) {
  // The type is part of each descriptor, so the `type` of a result tells which candidate won.
  auto descriptor = [](const char* type) {
    return QString::fromStdString(OrderedJson{
        {"id", std::string("tmdb:") + type},
        {"type", type},
        {"remote", std::string("https://images.example/") +
                       type}}.dump());
  };
  MediaTileDetails details;
  details.id = QStringLiteral("m");
  details.posterArtwork = descriptor("poster");
  details.thumbnailArtwork = descriptor("thumbnail");
  details.backdropArtwork = descriptor("backdrop");
  EXPECT_EQ(MediaTileInfo::artwork(nullptr, details)->type, "poster");
  EXPECT_EQ(MediaTileInfo::artwork(nullptr, details, true)->type, "thumbnail");
  // With the thumbnail gone, a landscape tile takes the backdrop, although a poster is there too.
  details.thumbnailArtwork.reset();
  EXPECT_EQ(MediaTileInfo::artwork(nullptr, details, true)->type, "backdrop");
  // A snapshot with fields uses its own columns, even against the stored selections.
  LibraryRow snapshot = {{"id", "m"},
                         {"metadata_fields", "{}"},
                         {"poster_artwork", nullptr},
                         {"thumbnail_artwork", nullptr},
                         {"backdrop_artwork", descriptor("backdrop").toStdString()}};
  // The details still hold a poster, which would win if they were used, so "backdrop" proves that
  // the snapshot's columns were read.
  EXPECT_EQ(MediaTileInfo::artwork(nullptr, details, false, &snapshot)->type, "backdrop");
  // Now the snapshot has fields but no artwork; the result must be none and must not fall back to
  // the poster in the details.
  snapshot["backdrop_artwork"] = nullptr;
  EXPECT_FALSE(MediaTileInfo::artwork(nullptr, details, false, &snapshot).has_value());
  // Without fields the snapshot is not trusted: the selections serve.
  snapshot["metadata_fields"] = nullptr;
  EXPECT_EQ(MediaTileInfo::artwork(nullptr, details, false, &snapshot)->type, "poster");
}

// The expected numbers follow from a 12 px gap between columns: as many columns as fit at the
// minimum width, but at least `minColumns`, and the tiles share what is left. Width 388 holds
// exactly four, 4 * 88 + 3 * 12. Width 200 would hold two, but the minimum of three wins and the
// tiles shrink to about 58.7, below `minTile`.
TEST(AdaptiveTileGridTest, ColumnsAndCellsFollowTheWidth) {
  struct Case {
    double width;
    double minTile;
    int minColumns;
    double aspect;
    int columns;
    double tileWidth;
    double cellHeight;
  };
  // caption height 40: cell = tile / aspect + 40 + 4.
  const std::vector<Case> cases = {
      {752, 88, 3, 2.0 / 3.0, 7, (752 - 6 * 12) / 7.0, (752 - 6 * 12) / 7.0 * 1.5 + 44},
      {200, 88, 3, 2.0 / 3.0, 3, (200 - 24) / 3.0, (200 - 24) / 3.0 * 1.5 + 44},
      {300, 88, 3, 2.0 / 3.0, 3, 92, 92 * 1.5 + 44},
      {388, 88, 3, 2.0 / 3.0, 4, 88, 88 * 1.5 + 44},
      {752, 147, 2, 16.0 / 9.0, 4, 179, 179 / (16.0 / 9.0) + 44},
      {200, 147, 2, 16.0 / 9.0, 2, 94, 94 / (16.0 / 9.0) + 44},
  };
  for (const Case& c : cases) {
    const auto layout = AdaptiveTileLayout::compute(c.width, c.minTile, c.minColumns, c.aspect, 40);
    EXPECT_EQ(layout.columns, c.columns) << c.width << " " << c.minTile;
    // Widths such as 680 / 7 have no exact binary form, hence a tolerance instead of equality.
    EXPECT_NEAR(layout.tileWidth, c.tileWidth, 1e-9) << c.width;
    EXPECT_NEAR(layout.cellHeight, c.cellHeight, 1e-9) << c.width;
  }
  // Nine tiles in four columns need three rows. A cell is 132 + 44 = 176 high and rows are 18
  // apart, so the height is 3 * 176 + 2 * 18 = 564.
  const auto layout = AdaptiveTileLayout::compute(388, 88, 3, 2.0 / 3.0, 40);
  EXPECT_EQ(layout.rowsFor(9), 3);
  EXPECT_NEAR(layout.heightFor(9), 3 * (88 * 1.5 + 44) + 2 * 18, 1e-9);
  // Index 5 is the second column of the second row: x = 88 + 12 = 100 and y = 176 + 18 = 194. The
  // added 0.5 rounds to the nearest pixel before the cast cuts the fraction.
  EXPECT_EQ(layout.cell(5).topLeft(), QPoint(100, static_cast<int>(88 * 1.5 + 44 + 18 + 0.5)));
}

}  // namespace
}  // namespace cdl
