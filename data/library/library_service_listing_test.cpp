/*
 * Checks the service's listings, playback progress, subtitle choices, versions and collections
 * against real databases. The fixture opens a service on the same directory that the listing
 * library fills, so a test inserts rows through fx and reads them back through the service.
 * Asynchronous calls are run to their end by test::run before the next statement. Expected values
 * are therefore what the whole path stores, from the service through the writer to the
 * repository's queries.
 */
#include <gtest/gtest.h>

#include "data/library/library_errors.h"
#include "data/library/library_service.h"
#include "tests/support/library_listing_fixture.h"

namespace cdl {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Reduces rows to one column and keeps their order, so that comparisons check sorting as well as
// content.
QStringList ids(const LibraryRows& rows, const char* column = "id") {
  QStringList list;
  for (const auto& row : rows) list << rowText(row, column);
  return list;
}

class LibraryServiceListingTest : public ::testing::Test {
 protected:
  // The source "fs" is added before the service opens, and film() files everything under it.
  // Watching for external changes is off because fx writes through connections of its own, which
  // would otherwise count as outside commits.
  void SetUp() override {
    fx.source("fs");
    LibraryService::OpenOptions options;
    options.directory = fx.dir.path();
    options.watchExternalChanges = false;
    service = test::run(LibraryService::open(options));
  }
  // Closes the service while fx still exists. The members go in reverse order afterwards, so the
  // service is also destroyed before the library it was opened on.
  void TearDown() override { service->close(); }
  // Adds one media item with one file, whose resource id is "r-" plus the media id: film "a" is
  // played as "r-a". Without a size the file's size is unknown.
  void film(const QString& id, const QString& title, long long addedAt,
            std::optional<long long> size = {}) {
    fx.member(id, title, addedAt);
    fx.file("r-" + id, id, "fs", title + ".mkv", size);
  }
  std::optional<LibraryRow> checkpoint(const QString& resource) {
    return service->checkpoint(resource);
  }
  // Gives the stored position in milliseconds. The file must already have a progress row, since
  // the optional is dereferenced unchecked.
  long long positionOf(const QString& resource) {
    return (*checkpoint(resource))["position"].get<int64_t>();
  }

  test::ListingLibrary fx;
  std::unique_ptr<LibraryService> service;
};

// Runs the same bounds through both query paths, so they cannot drift apart in what they refuse.
TEST_F(LibraryServiceListingTest, PagingOutsideItsBoundsIsRefused) {
  film("a", "Alpha", 1);
  struct Case {
    int limit;
    int offset;
    // Covers each bound from its wrong side, then the largest limit allowed. The last case asks
    // for offset 5 in a library of one film: a page past the end is no error.
    bool valid;
  } cases[] = {{0, 0, false}, {201, 0, false}, {20, -1, false}, {200, 0, true}, {1, 5, true}};
  for (const auto& c : cases) {
    LibraryListingRequest request;
    request.limit = c.limit;
    request.offset = c.offset;
    bool refusedSync = false;
    bool refusedAsync = false;
    // The flag is set only by the expected message, so an argument error with another text counts
    // as not refused and fails the invalid cases.
    try {
      service->query(request);
    } catch (const LibraryArgumentError& error) {
      refusedSync = QString::fromUtf8(error.what()) == "Invalid paging";
    }
    try {
      // The call and the wait both sit inside the try, so the error is caught whether it is thrown
      // at once or out of the task.
      test::run(service->queryAsync(request));
    } catch (const LibraryArgumentError& error) {
      refusedAsync = QString::fromUtf8(error.what()) == "Invalid paging";
    }
    EXPECT_EQ(refusedSync, !c.valid) << c.limit << " " << c.offset;
    EXPECT_EQ(refusedAsync, !c.valid) << c.limit << " " << c.offset;
  }
}

TEST_F(LibraryServiceListingTest, OnlyTheNewestSessionMovesProgressAndPositionsAreClamped) {
  film("a", "Alpha", 1);
  const QString first = test::run(service->beginSessionAsync("r-a"));
  test::run(service->saveProgressAsync("r-a", first, seconds(10), seconds(100), false));
  EXPECT_EQ(positionOf("r-a"), 10000);
  const QString second = test::run(service->beginSessionAsync("r-a"));
  EXPECT_NE(first, second);
  EXPECT_EQ(positionOf("r-a"), 10000) << "a new session keeps the stored position";
  // The first session was replaced by the second, so its report of 50 s and an end must change
  // neither the position nor the session on the row.
  test::run(service->saveProgressAsync("r-a", first, seconds(50), seconds(100), true));
  EXPECT_EQ(positionOf("r-a"), 10000) << "the older session's checkpoint changed the row";
  EXPECT_EQ(rowText(*checkpoint("r-a"), "session"), second);

  struct Case {
    microseconds position;
    microseconds duration;
    // The cases run in order on one row. 125 s is held at the 100 s duration, 1999 µs is cut to 1
    // ms, and the two ignored reports must leave that 1 in place, so moving a case changes what
    // the later ones expect.
    long long stored;
  } cases[] = {
      {seconds(125), seconds(100), 100000},
      {microseconds(1999), seconds(100), 1},
      {microseconds(-1000), seconds(100), 1},  // ignored: the previous value stays
      {seconds(5), microseconds(0), 1},        // ignored
  };
  for (const auto& c : cases) {
    test::run(service->saveProgressAsync("r-a", second, c.position, c.duration, false));
    EXPECT_EQ(positionOf("r-a"), c.stored) << c.position.count();
  }
  // Still 100 s: the report with a zero duration was dropped whole and did not overwrite this
  // column either.
  EXPECT_EQ((*checkpoint("r-a"))["duration"].get<int64_t>(), 100000);
  EXPECT_FALSE(checkpoint("r-none"));
  const auto progress = service->progressOf("r-a");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->position, milliseconds(1));
  EXPECT_EQ(progress->duration, seconds(100));
  EXPECT_FALSE(service->progressOf("r-none"));
}

TEST_F(LibraryServiceListingTest, AFinishedFilePlayedAgainStaysFinishedUntilItIsWorthResuming) {
  film("a", "Alpha", 1);
  // Taken from the repository's constant, so the cases just below and exactly at the limit follow
  // it if it changes.
  const auto threshold = milliseconds(LibraryRepository::kResumeThresholdMs);
  struct Case {
    microseconds position;
    bool completed;
    long long storedPosition;
    // An unfinished report below the threshold leaves the finished row as it was, at 100000. A
    // report that says completed is stored even at 2 s, and the threshold itself already counts as
    // worth resuming. That last case must stay last, because the check after the loop needs the
    // unfinished row it leaves.
    bool storedCompleted;
  } cases[] = {
      {seconds(1), false, 100000, true},  // opened again and left at once
      {microseconds(0), false, 100000, true},
      {threshold - milliseconds(1), false, 100000, true},
      {seconds(2), true, 2000, true},                // an end is stored as reported
      {threshold, false, threshold.count(), false},  // now it is worth resuming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position.count());
    // Finished in one session, then opened again in the next.
    const QString watched = test::run(service->beginSessionAsync("r-a"));
    // Puts the row back to finished at 100 s for each case, so no case depends on what the one
    // before it stored.
    test::run(service->saveProgressAsync("r-a", watched, seconds(100), seconds(100), true));
    const QString again = test::run(service->beginSessionAsync("r-a"));
    test::run(service->saveProgressAsync("r-a", again, c.position, seconds(100), c.completed));
    EXPECT_EQ(positionOf("r-a"), c.storedPosition);
    EXPECT_EQ((*checkpoint("r-a"))["completed"].get<int64_t>(), c.storedCompleted ? 1 : 0);
    // The file is offered for resuming exactly when its row is no longer finished.
    EXPECT_EQ(static_cast<int>(service->continueWatching(10).size()), c.storedCompleted ? 0 : 1);
  }
  // An unfinished row keeps following every checkpoint, however early.
  const QString later = test::run(service->beginSessionAsync("r-a"));
  // The row was left unfinished by the last case, so a position of 1 s, which a finished row would
  // have ignored, is now stored as 1000.
  test::run(service->saveProgressAsync("r-a", later, seconds(1), seconds(100), false));
  EXPECT_EQ(positionOf("r-a"), 1000);
}

TEST_F(LibraryServiceListingTest, WatchGroupsKeepTheirOwnProgressAndSubtitleChoicesStayPerOwner) {
  film("a", "Alpha", 1);
  film("b", "Beta", 2);
  const QString own = test::run(service->beginSessionAsync("r-a"));
  test::run(service->saveProgressAsync("r-a", own, seconds(1), seconds(10), false));
  test::run(service->saveSubtitleChoiceAsync("r-a", R"({"track":2})"));
  test::run(service->saveSubtitleChoiceAsync("r-b", R"({"track":5})"));

  // Switches the local account to another watch group. The 1 s stored before belongs to the
  // default group and must be out of sight here.
  fx.watchGroup("local", "kids");
  EXPECT_FALSE(checkpoint("r-a")) << "the group sees its own partition";
  const QString kids = test::run(service->beginSessionAsync("r-a"));
  test::run(service->saveProgressAsync("r-a", kids, seconds(7), seconds(10), false));
  EXPECT_EQ(positionOf("r-a"), 7000);
  // The group is part of the account id under which the row is kept, which is how the same file
  // can hold 7 s here and 1 s in the default group.
  EXPECT_EQ(fx.library.queryText("SELECT account_id FROM account_progress WHERE session=?", kids),
            QStringLiteral("local:watch:kids"));
  // Subtitle choices are not split by group: the one made before the switch is still found.
  EXPECT_EQ(service->subtitleChoice("r-a"), QStringLiteral(R"({"track":2})"));

  // Back in the default group, the position is the 1000 saved at the start, untouched by the 7000
  // saved in between.
  fx.watchGroup("local", "default");
  EXPECT_EQ(positionOf("r-a"), 1000);
  // A second choice for the same file replaces the first, while the choice for r-b stays as it
  // was.
  test::run(service->saveSubtitleChoiceAsync("r-a", R"({"track":3})"));
  EXPECT_EQ(service->subtitleChoice("r-a"), QStringLiteral(R"({"track":3})"));
  EXPECT_EQ(service->subtitleChoice("r-b"), QStringLiteral(R"({"track":5})"));
  EXPECT_FALSE(service->subtitleChoice("r-none"));
}

TEST_F(LibraryServiceListingTest, ContinueWatchingKeepsTheNewestOfSharedFilesAndGroups) {
  // From here the current account is u1, so the progress rows stored under "local" must not count.
  fx.signIn("u1");
  film("a", "Alpha", 1);
  fx.file("r-a2", "a", "fs", "Alpha copy.mkv");
  film("b", "Beta", 2);
  film("b2", "Beta 4K", 3);
  // The same match makes b and b2 two versions of one film, which share one place in the list.
  fx.match("b", "movie", "7");
  fx.match("b2", "movie", "7");
  film("z", "Zero", 4);
  // r-a and r-a2 are one shared file on two devices.
  for (const char* resource : {"r-a", "r-a2"}) {
    fx.configuration.execute(
        "INSERT INTO account_sync(account,kind,id,data) VALUES ('u1','resource_binding',?,?)",
        QString(resource), QStringLiteral(R"({"resource_uid":"shared-1"})"));
  }
  // The fifth argument is the time of the update. Of the two bound files r-a2 is newer, 20 against
  // 10, so its position of 900 stands for both. For the matched films the newest row, at 40, is
  // finished, so the unfinished one at 30 is not offered either.
  fx.progress("u1", "r-a", 400, 1000, 10, false);
  fx.progress("u1", "r-a2", 900, 1000, 20, false);
  fx.progress("u1", "r-b", 500, 1000, 30, false);
  fx.progress("u1", "r-b2", 1000, 1000, 40, true);    // the group's newest is finished
  fx.progress("u1", "r-z", 0, 1000, 50, false);       // never started
  fx.progress("local", "r-z", 500, 1000, 60, false);  // another account
  const auto rows = service->continueWatching(10);
  // Only r-a2 is left: b's group is finished, and z has position 0 under u1, its 500 belonging to
  // another account.
  ASSERT_EQ(ids(rows, "resource_id"), QStringList{"r-a2"});
  EXPECT_EQ(rows[0]["position"].get<int64_t>(), 900);
  EXPECT_EQ(rowText(rows[0], "id"), "a");
  // The default limit and offset of the asynchronous call must give the same list.
  EXPECT_EQ(ids(test::run(service->continueWatchingAsync()), "resource_id"), QStringList{"r-a2"});
}

// Tile details count children for parents by metadata relation and by a media server's keys
// alike, and none for items without any.
TEST_F(LibraryServiceListingTest, TileDetailsCountChildrenOfEveryKindOfParent) {
  fx.member("series", "Show", 1);
  fx.member("s1", "Season 1", 1);
  // Parent and child are linked by a relation here. Both children count towards the total of 2,
  // but only s1 is of kind season, hence 1 season.
  fx.relation("series", "s1");
  fx.fields("s1", {{"kind", "season"}, {"season", 1}});
  fx.member("extra", "Making of", 1);
  fx.relation("series", "extra");
  fx.member("show", "Server show", 2);
  fx.member("season", "Server season", 2);
  // Here the link is the season's parent_key, which names the source_key of the show within the
  // same source. No relation is stored for this pair.
  fx.library.execute(
      "INSERT INTO source_media(source,source_key,media_id,kind,parent_key) VALUES "
      "('srv','k-show','show','series',NULL),('srv','k-season','season','season','k-show')");
  fx.member("film", "Film", 3);
  struct Expected {
    const char* id;
    int children;
    int seasons;
  };
  // s1 and film have no children and must still come back, with zeros. The rows are expected in
  // the order the ids were asked for.
  const Expected expected[] = {{"series", 2, 1}, {"show", 1, 1}, {"s1", 0, 0}, {"film", 0, 0}};
  QStringList ids;
  for (const Expected& e : expected) ids << QString::fromLatin1(e.id);
  const LibraryRows rows = service->repository().tileDetails(ids);
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rowText(rows[i], "id"), expected[i].id);
    // The fallback of -1 makes a missing count fail, where a fallback of 0 would pass for s1 and
    // film.
    EXPECT_EQ(rows[i].value("child_count", -1), expected[i].children) << expected[i].id;
    EXPECT_EQ(rows[i].value("season_count", -1), expected[i].seasons) << expected[i].id;
  }
}

// A page asked with its tile details carries, on each row, what tileDetails() reads for it, on
// this thread and on the query thread alike; a plain page carries none.
TEST_F(LibraryServiceListingTest, APageAskedWithTileDetailsCarriesThemOnEachRow) {
  fx.member("series", "Show", 2);
  fx.member("s1", "Season 1", 1);
  fx.relation("series", "s1");
  fx.fields("s1", {{"kind", "season"}, {"season", 1}});
  film("film", "Film", 3);
  LibraryListingRequest request;
  request.withTileDetails = true;
  // The first pass reads on this thread and the second on the query thread, with the same request.
  for (const bool async : {false, true}) {
    const LibraryRows rows =
        async ? test::run(service->queryAsync(request)) : service->query(request);
    ASSERT_FALSE(rows.empty()) << async;
    // Asks for the details of exactly the ids on the page, in page order, so the two lists can be
    // compared by index.
    const LibraryRows expected = service->repository().tileDetails(ids(rows));
    ASSERT_EQ(expected.size(), rows.size()) << async;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(rows[i].contains("tile_details"))
          << async << " " << rowText(rows[i], "id").toStdString();
      EXPECT_EQ(rows[i]["tile_details"], expected[i])
          << async << " " << rowText(rows[i], "id").toStdString();
    }
  }
  // Without the flag the key must be absent altogether, not merely empty.
  request.withTileDetails = false;
  for (const LibraryRow& row : test::run(service->queryAsync(request)))
    EXPECT_FALSE(row.contains("tile_details"));
}

TEST_F(LibraryServiceListingTest, ChildrenVersionsAndWatchedState) {
  fx.member("series", "Show", 1);
  fx.member("s1", "Season 1", 1);
  fx.relation("series", "s1");
  fx.fields("s1", {{"kind", "season"}, {"season", 1}});
  fx.member("extra", "Making of", 1);
  fx.relation("series", "extra");
  fx.media("e2", "Episode 2");
  fx.media("e1", "Episode 1");
  fx.media("e1b", "Episode 1 again");
  for (const char* e : {"e1", "e1b", "e2"}) fx.relation("s1", e);
  fx.fields("e1", {{"kind", "episode"}, {"season", 1}, {"episode", 1}});
  fx.fields("e1b", {{"kind", "episode"}, {"season", 1}, {"episode", 1}});
  fx.fields("e2", {{"kind", "episode"}, {"season", 1}, {"episode", 2}});
  // e1 and e1b match the same episode and so form one version group. Their files are spread over
  // both items on purpose.
  fx.match("e1", "episode", "ep-1");
  fx.match("e1b", "episode", "ep-1");
  fx.file("big", "e1", "fs", "e1.mkv", 8000);
  fx.file("small", "e1b", "fs", "e1 small.mkv", 4000);
  // This file has no size, and the next one has the largest size but a name that starts with a
  // dot. The first is expected last among the versions, the second not at all.
  fx.file("unknown", "e1", "fs", "e1.avi");
  fx.file("dot", "e1", "fs", ".e1.mkv", 9000);
  fx.file("e2f", "e2", "fs", "e2.mkv", 100);

  EXPECT_EQ(ids(service->children("series", 10)), (QStringList{"extra", "s1"}));
  // e1b is folded into e1, so three related episodes give two children.
  EXPECT_EQ(ids(service->children("s1", 10)), (QStringList{"e1", "e2"}));
  const auto items = service->childItems("series", 10);
  ASSERT_EQ(items.size(), 2);
  EXPECT_TRUE(items[0].isExtra());
  EXPECT_TRUE(items[1].isSeason());
  EXPECT_EQ(items[1].season, 1);
  // Asked through e1b, the list still holds the files of the whole group: 8000, then 4000, then
  // the unknown size.
  EXPECT_EQ(ids(service->versions("e1b")), (QStringList{"big", "small", "unknown"}));
  const auto versions = service->versionList("e1");
  ASSERT_EQ(versions.size(), 3);
  EXPECT_EQ(versions[0].size, 8000);
  EXPECT_EQ(versions[2].size, std::nullopt);
  EXPECT_EQ(versions[0].ref.instance, "conn");
  EXPECT_EQ(ids(service->versions("e2")), QStringList{"e2f"});
  // A series has no files of its own, and versions() does not descend to its episodes.
  EXPECT_TRUE(service->versions("series").empty());

  // This call does descend, from series to season to episode. The files of e1 come before that of
  // e2, and "small" is left out because it hangs on e1b, which the season's children leave out
  // too.
  EXPECT_EQ(service->playableResources("series"), (QStringList{"big", "unknown", "e2f"}));
  EXPECT_FALSE(service->isWatched("extra")) << "no playable files";
  // Finishes both files that e1 itself holds. That makes e1 watched, but the series only follows
  // once e2f is finished as well.
  for (const char* r : {"big", "unknown"}) fx.progress("local", r, 10, 10, 1, true);
  EXPECT_FALSE(service->isWatched("series"));
  EXPECT_TRUE(service->isWatched("e1"));
  fx.progress("local", "e2f", 10, 10, 1, true);
  EXPECT_TRUE(service->isWatched("series"));
  EXPECT_EQ(service->mediaTitle("e2"), QStringLiteral("Episode 2"));
  EXPECT_FALSE(service->mediaTitle("nothing"));
}

TEST_F(LibraryServiceListingTest, CollectionsAndMissingFiles) {
  film("one", "One", 1);
  film("two", "Two", 2);
  film("other", "Other", 3);
  // The shared collection id joins "two" and "one". One is dated by a numeric year and the other
  // by a text air date, so 2001 comes before "1999-05-01" although it is later.
  fx.fields("two", {{"collection", {{"id", "c1"}}}, {"year", 2001}});
  fx.fields("one", {{"collection", {{"id", "c1"}}}, {"airDate", "1999-05-01"}});
  // A bare text instead of an object with an id does not make this film a member, even though the
  // text is the same "c1".
  fx.fields("other", {{"collection", "c1"}});
  EXPECT_EQ(ids(service->collection("one")), (QStringList{"two", "one"}))
      << "numbers sort before texts";
  EXPECT_TRUE(service->collection("other").empty());

  // The three cases differ in their observations: "gone" has one, and it says unavailable; "never"
  // has a resource row but no observation; "r-one" gets a second observation of 0 from fs2 beside
  // the one from fs that still has it. Only "gone" counts as missing.
  fx.file("gone", "one", "fs", "gone.mkv", {}, false);
  fx.library.exec("INSERT INTO resources VALUES ('never','one','conn','/never','never.mkv',NULL)");
  fx.library.exec("INSERT INTO evidence VALUES ('fs2','r-one','b',0)");
  EXPECT_FALSE(service->observedMissing("never"));
  EXPECT_FALSE(service->observedMissing("r-one")) << "one source still has it";
  EXPECT_TRUE(service->observedMissing("gone"));
}

}  // namespace
}  // namespace cdl
