/*
 * Exercises the incremental refresh of a listing against a fixture library and configuration.
 * VisibleGrid plays the part of a screen: it loads a page, remembers the listing revision, then
 * asks for later changes and either patches tiles or reloads. The tests build on that to check
 * which tiles are patched, when a change counts as structural, how versions are grouped, and which
 * settings alter the poster revision or narrow the listing.
 */
#include <gtest/gtest.h>

#include <QMap>

#include "data/library/library_repository.h"
#include "tests/support/library_listing_fixture.h"

namespace cdl {
namespace {

class ListingChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { fx.source("fs"); }
  // The file matters for tests that disable or restrict the source, since a media without files
  // does not depend on one.
  void film(const QString& id, const QString& title, long long addedAt) {
    fx.member(id, title, addedAt);
    fx.file("r-" + id, id, "fs", id + ".mkv");
  }
  int64_t listingRevision() {
    return *fx.library.queryInt("SELECT revision FROM library_revision WHERE domain='listing'");
  }
  // Writes two records: one ties the connection to the uid shared, the other holds the settings
  // under that uid. Because existing rows are replaced, a second call changes the rules instead of
  // adding to them.
  void bindSource(const QString& connection, const Json& values) {
    fx.configuration.execute(
        "INSERT OR REPLACE INTO account_sync(account,kind,id,data) VALUES "
        "('local','source_binding',?,?)",
        connection, QStringLiteral(R"({"root":"","source_uid":"shared"})"));
    fx.configuration.execute(
        "INSERT OR REPLACE INTO account_sync(account,kind,id,data) VALUES "
        "('local','config','source:shared',?)",
        QString::fromStdString(Json{{"values", values}}.dump()));
  }

  test::ListingLibrary fx;
  // Declared after fx, so it is built from a ready fixture and destroyed before it.
  std::unique_ptr<LibraryRepository> repo = fx.repository();
};

// What a grid on screen does with a change event: it patches the tiles whose rows changed and
// reloads only for structural changes.
struct VisibleGrid {
  QMap<QString, Json> tiles;
  // The listing revision that the tiles reflect; refresh() asks only for changes after it.
  int64_t seen = 0;
  QStringList patched;
  bool reloaded = false;

  void load(LibraryRepository& repo) {
    tiles.clear();
    LibraryListingRequest request;
    request.limit = 200;
    for (const auto& row : repo.query(request)) tiles.insert(rowText(row, "id"), row);
    seen = *repo.library().queryInt("SELECT revision FROM library_revision WHERE domain='listing'");
  }
  // Patches tiles in place and leaves tiles untouched when their values did not change. A
  // structural change goes through load(), which also moves seen forward.
  void refresh(LibraryRepository& repo) {
    patched.clear();
    reloaded = false;
    const auto changes = repo.listingChangesSince(seen);
    if (changes.structural) {
      reloaded = true;
      load(repo);
      return;
    }
    QSet<QString> onScreen;
    // Parents are included because a change to an episode may show on its series tile; ids that
    // are not on screen are dropped before snapshots are read.
    for (const QString& id : repo.affectedListingIds(changes.mediaIds)) {
      if (tiles.contains(id)) onScreen.insert(id);
    }
    for (const auto& snapshot : repo.tileSnapshots(onScreen)) {
      const QString id = rowText(snapshot, "id");
      Json& tile = tiles[id];
      bool differs = false;
      for (const auto& [key, value] : snapshot.items()) {
        // A key missing from the tile counts as null, so a null snapshot value is no difference.
        if (tile.value(key, Json()) != value) {
          tile[key] = value;
          differs = true;
        }
      }
      // Ids are added in snapshot order, which is sorted by media id.
      if (differs) patched << id;
    }
    // Without this step the next refresh would examine the same changes again.
    seen = *repo.library().queryInt("SELECT revision FROM library_revision WHERE domain='listing'");
  }
};

TEST_F(ListingChangesTest, AVisibleGridPatchesOnlyTheTilesThatChanged) {
  for (int i = 0; i < 30; ++i) film(QString("m%1").arg(i), QString("Film %1").arg(i), i);
  fx.member("series", "Show", 100);
  fx.media("season", "Season 1");
  fx.media("episode", "Episode 1");
  fx.relation("series", "season");
  fx.relation("season", "episode");
  fx.file("r-ep", "episode", "fs", "e.mkv");
  VisibleGrid grid;
  grid.load(*repo);
  // Thirty films plus the series; the season and the episode have no tiles of their own.
  ASSERT_EQ(grid.tiles.size(), 31);

  fx.library.exec("UPDATE media SET title='Renamed' WHERE id='m7'");
  fx.library.exec("INSERT INTO artwork_selections VALUES ('m9','poster','poster-9',0)");
  grid.refresh(*repo);
  EXPECT_FALSE(grid.reloaded);
  EXPECT_EQ(grid.patched, (QStringList{"m7", "m9"}));
  EXPECT_EQ(rowText(grid.tiles["m7"], "title"), "Renamed");
  EXPECT_EQ(rowText(grid.tiles["m9"], "poster_artwork"), "poster-9");

  // An episode's new file reaches its season and its series (the tile on screen); the
  // structural change makes the grid reload instead of patching.
  const auto before = listingRevision();
  fx.file("r-ep2", "episode", "fs", "e2.mkv");
  const auto changes = repo->listingChangesSince(before);
  EXPECT_EQ(changes.mediaIds, QSet<QString>{"episode"});
  EXPECT_TRUE(changes.structural);
  EXPECT_EQ(repo->affectedListingIds(changes.mediaIds),
            (QSet<QString>{"episode", "season", "series"}));
  grid.refresh(*repo);
  EXPECT_TRUE(grid.reloaded);

  // The reload moved seen to the current revision, so nothing is left to report.
  grid.refresh(*repo);
  EXPECT_TRUE(grid.patched.isEmpty()) << "nothing changed since the last look";
  EXPECT_FALSE(grid.reloaded);
}

TEST_F(ListingChangesTest, TooManyChangesAreNotPatched) {
  const auto start = listingRevision();
  fx.library.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<201) "
      "INSERT INTO media SELECT 'x'||i,'T' FROM n;");
  const auto afterInsert = listingRevision();
  // Leaving out x1 gives exactly 200 changed rows, the largest number that is still patched.
  fx.library.exec("UPDATE media SET title='U' WHERE id<>'x1'");  // 200 renames
  auto changes = repo->listingChangesSince(afterInsert);
  EXPECT_EQ(changes.mediaIds.size(), 200);
  EXPECT_FALSE(changes.structural);
  // The 201st changed row crosses the limit although each change is only a rename.
  fx.library.exec("UPDATE media SET title='V' WHERE id='x1'");
  changes = repo->listingChangesSince(afterInsert);
  EXPECT_EQ(changes.mediaIds.size(), 201);
  EXPECT_TRUE(changes.structural) << "201 changes are too many to patch";
  EXPECT_TRUE(repo->listingChangesSince(start).structural);
}

TEST_F(ListingChangesTest, GroupKeysAndSnapshots) {
  film("a", "A", 1);
  film("b", "B", 2);
  fx.match("a", "movie", "1");
  fx.match("b", "movie", "1");
  film("c", "C", 3);
  // a and b share one match and collapse into one key, c has no match and keeps its own id, and
  // the unknown id adds nothing.
  EXPECT_EQ(repo->groupKeys({"a", "b", "c", "nothing"}), (QSet<QString>{"tmdb:movie:1", "c"}));
  // Without its membership c no longer has a display row, so only a gets a snapshot.
  fx.library.exec("DELETE FROM memberships WHERE media_id='c'");
  const auto tiles = repo->tileSnapshots({"a", "c"});
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(rowText(tiles[0], "id"), "a");
  EXPECT_TRUE(tiles[0]["poster_artwork"].is_null());
}

TEST_F(ListingChangesTest, PosterRevisionFollowsWhatDecidesVisibility) {
  film("a", "A", 1);
  const QString initial = repo->posterRevision();
  // Asking again without a change must give the same text, or a comparison would report changes
  // that did not happen.
  EXPECT_EQ(repo->posterRevision(), initial);
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a file source disabled", [&] { fx.setSourceEnabled("fs", false); }},
      {"the space hides a media",
       [&] { repo->setHiddenMediaSource([] { return QSet<QString>{"a"}; }); }},
      {"a scan root changes",
       [&] {
         bindSource("conn", {{"scan_enabled", true}, {"scan_roots", {"B"}}});
       }},
      {"the account changes", [&] { fx.signIn("u2"); }},
  };
  QString previous = initial;
  // The steps build on each other, so each result is compared with the one before it, not with the
  // initial value.
  for (const auto& step : steps) {
    step.change();
    const QString now = repo->posterRevision();
    EXPECT_NE(now, previous) << step.what;
    previous = now;
  }
  EXPECT_GE(repo->progressRevision(), 0);
}

TEST_F(ListingChangesTest, SharedSourceRulesNarrowTheListing) {
  fx.member("in", "Inside", 2);
  fx.file("r-in", "in", "fs", "x.mkv");
  // The two paths differ only in Action and Actions. A plain prefix test on the scan root would
  // accept both, so this pair checks that whole folder names are compared.
  fx.library.exec("UPDATE resources SET item='Movies/Action/x.mkv' WHERE id='r-in'");
  fx.member("out", "Outside", 1);
  fx.file("r-out", "out", "fs", "y.mkv");
  fx.library.exec("UPDATE resources SET item='Movies/Actions/y.mkv' WHERE id='r-out'");
  LibraryListingRequest request;
  request.limit = 20;
  EXPECT_EQ(repo->query(request).size(), 2u);
  bindSource("conn", {{"scan_enabled", true}, {"scan_roots", {"Movies/Action"}}});
  const auto rows = repo->query(request);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rowText(rows[0], "id"), "in");
  // Replaces the earlier rules: with scanning off, even the file inside the former root
  // disappears.
  bindSource("conn", {{"scan_enabled", false}});
  EXPECT_TRUE(repo->query(request).empty());
}

}  // namespace
}  // namespace cdl
