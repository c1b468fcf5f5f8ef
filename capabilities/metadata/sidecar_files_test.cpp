/*
 * Checks the sidecar rules on listings and records made up in memory, with no source behind them.
 * The tests go from single names to artwork picked from a listing, then to built records, identity
 * conflicts, folder roots and paging limits. Many expectations come in pairs that differ in one
 * argument, which shows what that argument decides.
 */
#include "capabilities/metadata/sidecar_files.h"

#include <gtest/gtest.h>

#include "tests/support/metadata_fixture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"

namespace cdl {
namespace {

// Places each entry in the same folder of the instance "nas", so ids differ only by name and can
// be predicted in the expectations.
SourceEntry sidecarEntry(const QString& name, bool folder = false) {
  SourceEntry entry;
  entry.ref = ResourceRef{QStringLiteral("nas"), QStringLiteral("/media/Film/") + name};
  entry.name = name;
  entry.isFolder = folder;
  return entry;
}

TEST(SidecarFiles, NamesAndArtworkRulesFollowLowerCasedNames) {
  EXPECT_EQ(sidecar::stem("Film.2020.mkv"), "Film.2020");
  EXPECT_EQ(sidecar::stem("Film"), "Film");
  EXPECT_EQ(sidecar::stem("Film."), "Film.");
  EXPECT_TRUE(sidecar::isVideoFile("A.M2TS"));
  // Only the last extension counts, so an unfinished download is no video.
  EXPECT_FALSE(sidecar::isVideoFile("a.mkv.part"));
  EXPECT_TRUE(sidecar::isImageFile("Poster.PNG"));
  EXPECT_FALSE(sidecar::isImageFile("poster.gif"));

  struct Case {
    const char* name;
    bool generic;
    std::optional<QString> type;
  };
  // The same name appears with and without the folder-wide flag where the flag decides. The last
  // two rows stay without a type even with it: "thumb.jpg" has no folder-wide meaning, and
  // "Other-poster.jpg" belongs to another file.
  const Case cases[] = {
      {"Film-poster.jpg", false, "poster"},    {"FILM-Poster.Webp", false, "poster"},
      {"poster.jpg", false, std::nullopt},     {"Poster.PNG", true, "poster"},
      {"fanart.jpg", true, "backdrop"},        {"fanart.jpg", false, std::nullopt},
      {"film-fanart.jpeg", false, "backdrop"}, {"Film-thumb.jpg", false, "thumbnail"},
      {"thumb.jpg", true, std::nullopt},       {"Other-poster.jpg", true, std::nullopt},
  };
  // The stem is "Film" throughout, so the rows in other letter case show that both sides are
  // lowered.
  for (const Case& c : cases)
    EXPECT_EQ(sidecar::artworkType(c.name, "Film", c.generic), c.type) << c.name;
}

TEST(SidecarFiles, AdjacentArtworkTakesImagesOnceAndSkipsFoldersAndOtherTypes) {
  MetadataRecord record;
  ArtworkDescriptor known;
  known.id = "nas:/media/Film/Film-fanart.jpg";
  known.type = "backdrop";
  known.source = ResourceRef{"nas", "/media/Film/Film-fanart.jpg"};
  // This image is also in the listing below, where it must not be added again.
  record.artwork = {known};
  record.children = {MetadataRecord{}};
  // Only Poster.PNG and Film-thumb.jpg are new. The rest is no image type, already known, a
  // folder, or not artwork by name.
  const QList<SourceEntry> entries = {
      sidecarEntry("poster.gif"),      sidecarEntry("Poster.PNG"),
      sidecarEntry("Film-fanart.jpg"), sidecarEntry("fanart.jpg", true),
      sidecarEntry("Film-thumb.jpg"),  sidecarEntry("movie.nfo"),
  };
  const MetadataRecord generic = sidecar::withAdjacentArtwork(record, entries, "Film", true);
  // One known image plus two new ones, with the known one still in front.
  ASSERT_EQ(generic.artwork.size(), 3);
  EXPECT_EQ(generic.artwork[1].id, "nas:/media/Film/Poster.PNG");
  EXPECT_EQ(generic.artwork[1].type, "poster");
  EXPECT_EQ(generic.artwork[2].type, "thumbnail");
  EXPECT_TRUE(generic.children.isEmpty());
  // Without folder-wide names Poster.PNG falls away, leaving the known image and the thumbnail.
  EXPECT_EQ(sidecar::withAdjacentArtwork(record, entries, "Film", false).artwork.size(), 2);
  // A folder named like a video is not counted, so one video remains.
  EXPECT_EQ(sidecar::singleVideo({sidecarEntry("a.mkv"), sidecarEntry("b.MP4", true)}), true);
  EXPECT_EQ(sidecar::singleVideo({sidecarEntry("a.mkv"), sidecarEntry("b.avi")}), false);
}

TEST(SidecarFiles, FallbackAndMadeUpSeasonRecords) {
  MediaNameEvidence evidence;
  evidence.kind = MediaKind::episode;
  evidence.season = 1;
  // Two episodes in one file; the record is expected to take the 3.
  evidence.episodes = {3, 4};
  const ResourceRef media{"nas", "/media/Show/Season 1/Show.S01E03.mkv"};
  MetadataRecord fallback = sidecar::fallbackRecord(media, evidence, std::nullopt);
  EXPECT_EQ(fallback.ref.provider, "local:nas");
  EXPECT_EQ(fallback.ref.kind, MediaKind::episode);
  EXPECT_EQ(fallback.ref.id, media.id);
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(fallback.fields.dump(), R"({"kind":"episode","season":1,"episode":3})");
  EXPECT_TRUE(fallback.externalIds.isEmpty());
  // The association says movie while the name says episode, and the association's kind wins.
  fallback = sidecar::fallbackRecord(media, evidence, test::ref("tmdb", "7", MediaKind::movie));
  EXPECT_EQ(fallback.ref.kind, MediaKind::movie);
  ASSERT_EQ(fallback.externalIds.size(), 1);
  EXPECT_EQ(sidecar::fileNameScope(media), "filename:nas:" + media.id);

  const MetadataRecord series =
      test::record(test::ref("nfo:nas", "/s/tvshow.nfo"), {{"title", "Show"}});
  const MetadataRecord season = sidecar::madeUpSeason(series, "nfo:nas:/s/tvshow.nfo", "nas", 1);
  EXPECT_EQ(season.ref.provider, "local:nas");
  EXPECT_EQ(season.ref.kind, MediaKind::season);
  // The whole scope of the series stands in front of the season number.
  EXPECT_EQ(season.ref.id, "nfo:nas:/s/tvshow.nfo:season:1");
  EXPECT_EQ(season.ref.season, 1);
  EXPECT_EQ(season.fields.dump(), R"({"title":"Show · S01","kind":"season","season":1})");
  // A record without a title leaves only the season part, and 12 needs no padding.
  EXPECT_EQ(sidecar::madeUpSeason(MetadataRecord{}, "x", "nas", 12).fields["title"], " · S12");
}

TEST(SidecarFiles, IdentityConflictsAndTheSelectedReference) {
  // Lists the IMDb id first, so that choosing the TMDB id cannot be a matter of position.
  MetadataRecord film = test::record(test::ref("nfo:nas", "/f/Film.nfo"), {});
  film.externalIds = {test::ref("imdb", "tt1"), test::ref("tmdb", "1")};
  MetadataRecord folder = test::record(test::ref("nfo:nas", "/f/movie.nfo"), {});
  folder.externalIds = {test::ref("tmdb", "2")};
  MetadataRecord same = folder;
  same.externalIds = {test::ref("tmdb", "1")};
  // Evidence without episodes, so only ids and associations can cause a conflict.
  const MediaNameEvidence movie;
  MediaNameEvidence episode;
  episode.episodes = {1};

  EXPECT_EQ(sidecar::selectedReference(film).key(), test::ref("tmdb", "1").key());
  EXPECT_EQ(sidecar::selectedReference(folder).key(), test::ref("tmdb", "2").key());
  // With no external ids the record's own reference is the last resort.
  EXPECT_EQ(sidecar::selectedReference(test::record(test::ref("local:nas", "x"), {})).provider,
            "local:nas");

  // Both records name a TMDB id, 1 and 2. The IMDb id of the first has no counterpart and does not
  // matter.
  EXPECT_TRUE(sidecar::identityConflict({film, folder}, movie, std::nullopt, false));
  EXPECT_FALSE(sidecar::identityConflict({film, same}, movie, std::nullopt, false));
  // A single record is enough for a conflict: the name gives an episode, the record is no episode.
  EXPECT_TRUE(sidecar::identityConflict({film}, episode, std::nullopt, false));
  // An association from another provider, or a confirmed one, must be compatible.
  EXPECT_TRUE(sidecar::identityConflict({film}, movie, test::ref("tmdb", "9"), false));
  EXPECT_FALSE(sidecar::identityConflict({film}, movie, test::ref("tmdb", "1"), true));
  // Same association as in the next line; only the confirmation turns it into a conflict.
  EXPECT_FALSE(sidecar::identityConflict({film}, movie, test::ref("nfo:nas", "/old.nfo"), false));
  EXPECT_TRUE(sidecar::identityConflict({film}, movie, test::ref("nfo:nas", "/old.nfo"), true));
}

TEST(SidecarFiles, FolderRulesAndRoots) {
  EXPECT_EQ(sidecar::folderOf("/media/Film/Film.mkv"), "/media/Film/");
  EXPECT_EQ(sidecar::folderOf("Film.mkv"), std::nullopt);
  EXPECT_EQ(sidecar::parentFolder("/media/Show"), "/media");
  // The top folder still has an empty parent, while an id without any slash has none.
  EXPECT_EQ(sidecar::parentFolder("/media"), "");
  EXPECT_EQ(sidecar::parentFolder("media"), std::nullopt);
  EXPECT_TRUE(sidecar::insideRoot("/media/Show", "/media"));
  EXPECT_TRUE(sidecar::insideRoot("/media", "/media"));
  EXPECT_FALSE(sidecar::insideRoot("/media2", "/media"));
  // An empty root is what remains of "/", and it holds each absolute path.
  EXPECT_TRUE(sidecar::insideRoot("/media", ""));

  SourceConfig smb;
  smb.kind = SourceKind::smb;
  smb.address = "smb://127.0.0.1/media/";
  // The address ends with a slash, the root must not.
  EXPECT_EQ(sidecar::ancestorRoot(smb, {}, "/media/Show/Season 1"), "/media");
  // A longer file-source root that holds the folder wins; others are ignored.
  EXPECT_EQ(sidecar::ancestorRoot(
                smb, {QString("/media/Show/"), QString("/other/long/root"), std::nullopt},
                "/media/Show/Season 1"),
            "/media/Show");
  // A cloud root is an opaque id and not a path, so it comes back unchanged.
  SourceConfig cloud;
  cloud.kind = SourceKind::onedrive;
  cloud.cloudRootId = "root-id";
  EXPECT_EQ(sidecar::ancestorRoot(cloud, {}, "folder-id"), "root-id");
}

TEST(SidecarFiles, ListingPagesStopAtTheBoundAndAtAStuckCursor) {
  // The count sits exactly on the bound and the offset moves from 9800 to 10000, so neither check
  // fires.
  EXPECT_NO_THROW(sidecar::checkListingPage(10000, 9800, 10000));
  EXPECT_NO_THROW(sidecar::checkListingPage(5, 0, std::nullopt));
  // One entry above the bound fails even though no further page follows.
  const PluginException tooMany =
      test::pluginError([] { sidecar::checkListingPage(10001, 9800, std::nullopt); });
  EXPECT_EQ(tooMany.code(), "quotaExceeded");
  EXPECT_EQ(tooMany.message(), "The catalog is too large. Narrow the metadata scope");
  // The next offset repeats the requested 200, while the count of 400 is far below the bound, so
  // only the cursor check can fire.
  const PluginException stuck = test::pluginError([] { sidecar::checkListingPage(400, 200, 200); });
  EXPECT_EQ(stuck.code(), "invalidMetadata");
  EXPECT_EQ(stuck.message(), "The paging cursor did not advance");
}

}  // namespace
}  // namespace cdl
