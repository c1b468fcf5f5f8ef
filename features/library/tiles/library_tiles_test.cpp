/*
 * Builds resume and poster tiles from literal rows and details and checks the texts, progress,
 * badge and artwork they show. Both services are null for each tile, so what it shows can only
 * come from the row and details passed in. In each test the UiHost is declared before the tiles it
 * parents: locals are destroyed in reverse order, so a tile leaves its parent first and the host
 * never deletes a child that lives on the stack.
 */
#include "features/library/tiles/library_tiles.h"

#include <gtest/gtest.h>

#include "features/library/artwork/metadata_artwork.h"
#include "tests/support/ui_host.h"
#include "ui/components/media_shelf.h"
#include "ui/components/media_tiles.h"

namespace cdl {
namespace {

// Title, artwork texts and child counts keep their defaults, so an expected value found in neither
// `id` nor `fields` has to come from the row.
MediaTileDetails libraryTileDetails(const QString& id, OrderedJson fields) {
  MediaTileDetails details;
  details.id = id;
  details.fields = std::move(fields);
  return details;
}

TEST(LibraryTilesTest, AResumeTileShowsTimeAndProgressOnlyWithADuration) {
  test::UiHost host;
  struct Case {
    int64_t position;
    int64_t duration;
    QString text;
    std::optional<double> progress;
  };
  // 3725000 ms is 1 h 2 min 5 s; each side is formatted by itself, so only that one gets an hour.
  // A duration of 1 ms is the least that counts: both times read 00:00, yet progress is 0 / 1 =
  // 0.0 and the bar exists. Duration 0 gives neither, whatever the position.
  const std::vector<Case> cases = {
      {65000, 3725000, "01:05 / 1:02:05", 65000.0 / 3725000.0},
      {0, 1, "00:00 / 00:00", 0.0},
      {5000, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The row carries no "metadata_fields", so title and subtitle come from the details' fields
    // and the file name must not show.
    const LibraryRow row = {{"id", "e1"},
                            {"title", "file.mkv"},
                            {"resource_id", "r1"},
                            {"position", c.position},
                            {"duration", c.duration}};
    LibraryResumeTile tile(
        nullptr, nullptr, row,
        libraryTileDetails(
            "e1", {{"title", "Pilot"}, {"kind", "episode"}, {"season", 1}, {"episode", 2}}),
        {}, false, &host);
    EXPECT_EQ(tile.objectName(), "library-resume-tile-e1");
    EXPECT_EQ(tile.title(), "Pilot");
    EXPECT_EQ(tile.subtitle(), "S1 E2");
    EXPECT_EQ(tile.timeText(), c.text) << c.duration;
    EXPECT_EQ(tile.landscapeTile()->progressOverlay()->progressLabel(), c.text);
    // Ends the test on a mismatch, since the check below dereferences both optionals.
    ASSERT_EQ(tile.progress().has_value(), c.progress.has_value()) << c.duration;
    if (c.progress) {
      EXPECT_DOUBLE_EQ(*tile.progress(), *c.progress);
    }
    EXPECT_EQ(tile.landscapeTile()->progressOverlay()->hasBar(), c.progress.has_value());
  }
}

TEST(LibraryTilesTest, AResumeTileShowsTheArtworkOfItsRowBeforeItsDetailsAreRead) {
  test::UiHost host;
  const QString rowPoster =
      QStringLiteral(R"({"id":"films:/Brazil/poster.png","type":"poster","local":"/Brazil/poster.png"})");
  const QString detailsThumb =
      QStringLiteral(R"({"id":"films:/Brazil/thumb.png","type":"thumbnail","local":"/Brazil/thumb.png"})");
  const LibraryRow row = {{"id", "m1"},
                          {"title", "Brazil (1985).mkv"},
                          {"resource_id", "r1"},
                          {"position", 20000},
                          {"duration", 60000},
                          {"poster_artwork", rowPoster.toStdString()},
                          {"thumbnail_artwork", nullptr},
                          {"backdrop_artwork", nullptr}};
  // These details hold no artwork, so the row's poster is the only descriptor to be found.
  LibraryResumeTile early(nullptr, nullptr, row, libraryTileDetails("m1", {}), {}, false, &host);
  ASSERT_TRUE(early.artworkDescriptor().has_value());
  EXPECT_EQ(early.artworkDescriptor()->id, "films:/Brazil/poster.png");
  // Once read, the details choose: a thumbnail goes before the poster on a landscape tile.
  MediaTileDetails read = libraryTileDetails("m1", {});
  read.thumbnailArtwork = detailsThumb;
  LibraryResumeTile later(nullptr, nullptr, row, read, {}, false, &host);
  ASSERT_TRUE(later.artworkDescriptor().has_value());
  EXPECT_EQ(later.artworkDescriptor()->id, "films:/Brazil/thumb.png");
}

// A tile scrolled away lets its artwork go: the view waits without a lease and serves the next
// row's artwork, or goes when that row has none, so that the cover shows its own placeholder.
TEST(LibraryTilesTest, AReleasedArtworkServesTheNextRowOrGoesWithoutOne) {
  test::UiHost host;
  // An empty `poster` becomes a JSON null, which is a row without artwork.
  auto row = [](const QString& id, const QString& poster) {
    return LibraryRow{
        {"id", id.toStdString()},
        {"title", "film.mkv"},
        {"metadata_fields", OrderedJson{{"title", "Film"}}.dump()},
        {"poster_artwork", poster.isEmpty() ? Json(nullptr) : Json(poster.toStdString())},
        {"thumbnail_artwork", nullptr},
        {"backdrop_artwork", nullptr}};
  };
  const QString first = QStringLiteral(R"({"id":"films:/a.png","type":"poster","local":"/a.png"})");
  const QString second =
      QStringLiteral(R"({"id":"films:/b.png","type":"poster","local":"/b.png"})");
  LibraryPosterTile tile(nullptr, nullptr, row("m1", first), libraryTileDetails("m1", {}), {}, true,
                         false, &host);
  // Kept to compare identities: after a release the tile reports no view, but the object must stay
  // alive, as its lease is read and the next row gets the same view back.
  auto* view = qobject_cast<MetadataArtwork*>(tile.artworkView());
  ASSERT_NE(view, nullptr);
  tile.releaseArtwork();
  EXPECT_EQ(tile.artworkView(), nullptr);
  EXPECT_FALSE(tile.artworkDescriptor().has_value());
  EXPECT_FALSE(view->holdsLease());
  tile.setRow(row("m2", second), libraryTileDetails("m2", {}));
  EXPECT_EQ(tile.artworkView(), view);
  EXPECT_EQ(view->descriptor().id, "films:/b.png");
  EXPECT_EQ(tile.posterTile()->cover()->artwork(), view);
  tile.releaseArtwork();
  // With no poster to show, the parked view is given up; `view` is not dereferenced from here on.
  tile.setRow(row("m3", {}), libraryTileDetails("m3", {}));
  EXPECT_EQ(tile.artworkView(), nullptr);
  EXPECT_TRUE(tile.posterTile()->cover()->placeholderShown());
}

TEST(LibraryTilesTest, APosterTileTakesItsRowsFieldsAndPatchesInPlace) {
  test::UiHost host;
  int taps = 0;
  // Year and air date are both present, so the subtitle check proves that `fullDate` puts the date
  // first. The 7.94 rating rounds to "7.9".
  const OrderedJson fields = {{"title", "Heat"},
                              {"kind", "movie"},
                              {"year", 1995},
                              {"airDate", "1995-12-15"},
                              {"ratings", {{"tmdb", {{"value", 7.94}}}}}};
  LibraryRow row = {{"id", "m1"},
                    {"title", "Heat.1995.mkv"},
                    {"metadata_fields", fields.dump()},
                    {"poster_artwork", nullptr},
                    {"thumbnail_artwork", nullptr},
                    {"backdrop_artwork", nullptr}};
  LibraryPosterTile tile(
      nullptr, nullptr, row, libraryTileDetails("m1", {}), [&] { ++taps; }, true, false, &host);
  EXPECT_EQ(tile.objectName(), "library-poster-tile-m1");
  EXPECT_EQ(tile.title(), "Heat");
  EXPECT_EQ(tile.subtitle(), "1995-12-15");  // the grid shows the full date
  EXPECT_EQ(tile.badge(), QString("7.9"));
  EXPECT_EQ(tile.posterTile()->ratingBadge()->rating(), "7.9");
  EXPECT_EQ(tile.accessibleName(), "Heat");
  EXPECT_EQ(tile.artworkView(), nullptr);
  QWidget* inner = tile.posterTile();
  // A newer row: the same widgets show the new title, no badge.
  OrderedJson renamed = fields;
  renamed["title"] = "Heat (Director's Cut)";
  // A rating of 0 counts as none, so the badge has to vanish instead of reading "0.0".
  renamed["ratings"]["tmdb"]["value"] = 0;
  row["metadata_fields"] = renamed.dump();
  tile.setRow(row, libraryTileDetails("m1", {}));
  EXPECT_EQ(tile.posterTile(), inner);
  EXPECT_EQ(tile.posterTile()->title(), "Heat (Director's Cut)");
  EXPECT_EQ(tile.posterTile()->ratingBadge(), nullptr);
  host.show();
  tile.resize(120, 240);
  tile.show();
  // The click on the inner tile has to reach the tap action exactly once, also after the row was
  // replaced.
  test::click(tile.posterTile()->hoverable());
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace cdl
