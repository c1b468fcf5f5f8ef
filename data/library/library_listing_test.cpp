/*
 * Seeds a small library through the fixture, runs listing requests on a repository over it, and
 * checks which ids come back, in what order and with which totals. Tests build a request with
 * page(), narrow it where needed, and compare idsOf() of the rows with the expected list. The
 * repository lives as long as its test, so totals and page cursors cached by one query are still
 * there for the next. The paging and cache tests depend on that, and their requests must stay in
 * the order written.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "data/library/library_errors.h"
#include "data/library/library_repository.h"
#include "tests/support/library_listing_fixture.h"

namespace cdl {
namespace {

// Keeps the order of the rows, so comparing two lists checks the sorting as well as the selection.
QStringList idsOf(const LibraryRows& rows) {
  QStringList list;
  for (const auto& row : rows) list << rowText(row, "id");
  return list;
}

LibraryListingRequest page(int limit, int offset = 0) {
  LibraryListingRequest request;
  request.limit = limit;
  request.offset = offset;
  return request;
}

class LibraryListingTest : public ::testing::Test {
 protected:
  void SetUp() override { fx.source(QStringLiteral("fs")); }
  // A member with one visible file.
  void film(const QString& id, const QString& title, long long addedAt) {
    // The resource id is derived from the member id: film("clip", ...) makes "r-clip", the id that
    // the progress test writes to.
    fx.member(id, title, addedAt);
    fx.file(QStringLiteral("r-") + id, id, QStringLiteral("fs"), title + QStringLiteral(".mkv"));
  }
  LibraryRows list(const LibraryListingRequest& request) { return repo->query(request); }

  // Must stay above repo, whose initializer calls it. Members are built in declaration order and
  // destroyed in reverse, so the repository also goes away before its library.
  test::ListingLibrary fx;
  std::unique_ptr<LibraryRepository> repo = fx.repository();
};

TEST_F(LibraryListingTest, OneTilePerVersionGroupKeepsTheFirstAdded) {
  // b-late and c-early share a movie id, and c-early stays because 100 is before 300. z-same and
  // a-same tie at 50, where the smaller id wins although it was inserted later. The remaining
  // tiles run newest first: 200, 100, 50.
  film("b-late", "Heat (copy)", 300);
  film("c-early", "Heat", 100);
  film("z-same", "Alien", 50);
  film("a-same", "Alien 4K", 50);
  fx.match("b-late", "movie", "949");
  fx.match("c-early", "movie", "949");
  fx.match("z-same", "movie", "348");
  fx.match("a-same", "movie", "348");
  film("solo", "Solo", 200);
  fx.match("solo", "series", "1");  // series and seasons never group
  const auto rows = list(page(50));
  EXPECT_EQ(idsOf(rows), (QStringList{"solo", "c-early", "a-same"}));
  // The total counts tiles, not members: five members collapse into three.
  EXPECT_EQ(rows[0]["total"].get<int64_t>(), 3);
  EXPECT_EQ(rowText(rows[1], "version_group"), "tmdb:movie:949");
  EXPECT_EQ(rows[1]["version_rank"].get<int64_t>(), 1);
}

TEST_F(LibraryListingTest, SearchTreatsQuotesAndOperatorsAsText) {
  film("and", "Tom AND Jerry", 6);
  film("plain", "Tom Jerry", 5);
  film("quote", "Say \"hi\" now", 4);
  film("star", "x*y NOT z", 3);
  film("colon", "title:one", 2);
  film("cjk", "千与千寻", 1);
  // The cases with a NUL pass their byte length explicitly. Without it the text would end at the
  // NUL, and "Jerry" would then match two titles instead of none.
  struct Case {
    QString search;
    QStringList expected;
  } cases[] = {
      {"om", {"and", "plain"}},  // two characters: substring only
      {"Jerry", {"and", "plain"}},
      {"AND Jerry", {"and"}},
      {"Tom OR Jerry", {}},
      {"\"hi\"", {"quote"}},
      {"\"", {"quote"}},
      {"x*y", {"star"}},
      {"NOT z", {"star"}},
      {"title:", {"colon"}},
      {"与千寻", {"cjk"}},
      {"NEAR(Tom Jerry)", {}},
      {"'); DROP TABLE media;--", {}},
      // A NUL byte is text like any other: no title holds one.
      {QString::fromUtf8("Jerry\0", 6), {}},
      {QString::fromUtf8("\0", 1), {}},
      {QString::fromUtf8("Tom\0\"and", 8), {}},
  };
  for (const auto& c : cases) {
    LibraryListingRequest request = page(20);
    request.search = c.search;
    EXPECT_EQ(idsOf(list(request)), c.expected) << c.search.toStdString();
  }
  // The search holding a DROP statement was matched as text and never ran as SQL.
  EXPECT_TRUE(fx.library.tableExists("media"));
}

TEST_F(LibraryListingTest, ThreeLettersMustAlsoMatchTheTrigramIndex) {
  film("m", "Matrix", 1);
  // The index follows media titles through triggers; a title missing from it is not found
  // by a three-letter search even though the substring test alone would find it.
  fx.library.exec(
      "INSERT INTO library_search(library_search,rowid,title) SELECT 'delete',rowid,title FROM "
      "media WHERE id='m'");
  // "at" is too short to form a trigram, so the substring test alone decides and still finds
  // "Matrix". "atr" is exactly one trigram and needs the index entry removed above.
  LibraryListingRequest request = page(20);
  request.search = "at";
  EXPECT_EQ(idsOf(list(request)), QStringList{"m"});
  request.search = "atr";
  EXPECT_TRUE(list(request).empty());
}

TEST_F(LibraryListingTest, KeysetPagesHaveNoGapOrDuplicateWithinARevision) {
  // Halving i gives two members each time: m00 and m01 both get 1000, m58 and m59 both get 1029.
  // The time alone therefore can't mark a position in the listing. The padding to two digits makes
  // the ids sort in numeric order.
  for (int i = 0; i < 60; ++i) film(QString("m%1").arg(i, 2, 10, QChar('0')), "Film", 1000 + i / 2);
  const QStringList all = idsOf(list(page(200)));
  ASSERT_EQ(all.size(), 60u);
  QStringList paged;
  // Pages are read in sequence, so each can continue from the cursor its predecessor left.
  for (int offset : {0, 20, 40}) paged += idsOf(list(page(20, offset)));
  EXPECT_EQ(paged, all);
  EXPECT_GE(repo->cachedCursors(), 3);

  // New members move the listing on: the next page is read at the new revision.
  QStringList first = idsOf(list(page(20, 0)));
  QStringList second = idsOf(list(page(20, 20)));
  for (int i = 0; i < 5; ++i) film(QString("new%1").arg(i), "Film", 5000 + i);
  const QStringList now = idsOf(list(page(200)));
  ASSERT_EQ(now.size(), 65u);
  // The five new members sit on top, so offset 40 now falls on the old row 35, inside a pair with
  // equal times. A cursor kept from the old revision would resume at old row 40 and skip five
  // rows.
  EXPECT_EQ(idsOf(list(page(20, 40))), now.mid(40, 20));
  EXPECT_EQ(first + second, all.mid(0, 40));

  // The next page continues after the previous page's last row rather than at its offset:
  // with the structure revision held still, a member slipped in on top shifts no row.
  EXPECT_EQ(idsOf(list(page(20, 0))), now.mid(0, 20));
  // Saved before the insert, which raises this revision. Putting the old value back makes the
  // cursor of the first page still count as current.
  const auto structure =
      fx.library.queryInt("SELECT revision FROM library_revision WHERE domain='listing_structure'");
  film("sneaked", "Film", 9000);
  fx.library.execute("UPDATE library_revision SET revision=? WHERE domain='listing_structure'",
                     static_cast<long long>(*structure));
  // Skipping 20 rows by offset would return the row at index 19 of the earlier list again, since
  // the new member pushed it down by one.
  EXPECT_EQ(idsOf(list(page(20, 20))), now.mid(20, 20));
  // A renamed title moves only the listing revision, so the plain listing keeps its cursors.
  fx.library.exec("UPDATE media SET title='Renamed' WHERE id='m10'");
  EXPECT_EQ(idsOf(list(page(20, 40))), now.mid(40, 20));
}

TEST_F(LibraryListingTest, FiltersByKindYearAndWatchedState) {
  film("film", "Film", 3);
  fx.fields("film", {{"kind", "movie"}, {"year", 1999}});
  film("show", "Show", 2);
  fx.fields("show", {{"kind", "series"}, {"year", 2005}});
  // Gets no fields, so its kind falls back to "video" and it has no year.
  film("clip", "Clip", 1);
  fx.progress("local", "r-film", 100, 100, 10, true);
  fx.progress("local", "r-clip", 10, 100, 10, false);
  fx.progress("someone", "r-show", 100, 100, 10, true);  // another account's progress
  // An empty optional leaves that condition out of the request.
  auto filtered = [&](std::optional<QString> kind, std::optional<int64_t> year,
                      std::optional<bool> watched) {
    LibraryListingRequest request = page(20);
    request.contentType = kind;
    request.year = year;
    request.watched = watched;
    return idsOf(list(request));
  };
  EXPECT_EQ(filtered("movie", {}, {}), QStringList{"film"});
  EXPECT_EQ(filtered("video", {}, {}), QStringList{"clip"});
  EXPECT_EQ(filtered({}, 2005, {}), QStringList{"show"});
  EXPECT_EQ(filtered({}, {}, true), QStringList{"film"});
  // The show counts as unwatched because its only progress belongs to another account; the clip
  // has progress of its own but is not finished.
  EXPECT_EQ(filtered({}, {}, false), (QStringList{"show", "clip"}));
  // Progress changes reach a watched listing through the progress revision.
  fx.progress("local", "r-clip", 100, 100, 11, true);
  EXPECT_EQ(filtered({}, {}, true), (QStringList{"film", "clip"}));
}

TEST_F(LibraryListingTest, ChildrenOfMembersOnlyShowWhenSearchingOrFiltering) {
  fx.member("series", "The Show", 10);
  film("ep", "The Show S01E01", 20);
  fx.relation("series", "ep");
  fx.fields("ep", {{"kind", "episode"}});
  // The episode is newer than its series, yet the plain listing shows only the parent. Once a
  // search matches both titles, the episode comes first.
  EXPECT_EQ(idsOf(list(page(20))), QStringList{"series"});
  LibraryListingRequest search = page(20);
  search.search = "Show";
  EXPECT_EQ(idsOf(list(search)), (QStringList{"ep", "series"}));
  LibraryListingRequest kind = page(20);
  kind.contentType = "episode";
  EXPECT_EQ(idsOf(list(kind)), QStringList{"ep"});
}

TEST_F(LibraryListingTest, OnlyVisibleFilesAndContainersAreListed) {
  fx.source("off", "conn", false);
  film("ok", "Visible", 9);
  fx.member("dot", "Dot file only", 8);
  fx.file("r-dot", "dot", "fs", ".hidden.mkv");
  fx.member("gone", "Missing file", 7);
  fx.file("r-gone", "gone", "fs", "gone.mkv", {}, false);
  fx.member("disabled", "In a disabled source", 6);
  fx.file("r-disabled", "disabled", "off", "d.mkv");
  film("hidden", "Hidden by the space", 5);
  fx.member("empty-series", "No files below", 4);
  fx.member("empty-ep", "Episode without files", 1);
  fx.relation("empty-series", "empty-ep");
  fx.member("dead-series", "All episodes missing", 3);
  fx.member("dead-ep", "Missing episode", 1);
  fx.file("r-dead", "dead-ep", "fs", "e.mkv", {}, false);
  fx.relation("dead-series", "dead-ep");
  // This member has a visible file and would otherwise be listed between the two expected ids.
  repo->setHiddenMediaSource([] { return QSet<QString>{"hidden"}; });
  // A series whose episode has no file at all stays listed, while one whose only episode file is
  // missing drops out.
  EXPECT_EQ(idsOf(list(page(20))), (QStringList{"ok", "empty-series"}));
}

TEST_F(LibraryListingTest, TotalsAndCursorsAreBoundedCaches) {
  film("a", "Alpha", 2);
  film("b", "Beta", 1);
  // None of these searches matches a title, so totals of zero take up cache entries too.
  for (int i = 0; i < 32; ++i) {
    LibraryListingRequest request = page(1);
    request.search = QString("a%1").arg(i);
    list(request);
  }
  EXPECT_EQ(repo->cachedTotals(), 32);
  LibraryListingRequest another = page(1);
  another.search = "zz";
  list(another);
  EXPECT_EQ(repo->cachedTotals(), 1) << "the 33rd key empties the totals";

  // Each request is a key of its own that lists a row, so each stores the cursor of its next
  // page; the 513th drops the oldest.
  auto distinct = [&](int i) {
    LibraryListingRequest request = page(1);
    request.includeTotal = false;
    // "a" is the group of the first member, which has no match and so groups under its own id. The
    // second name selects nothing and only makes the key differ.
    request.onlyGroups = QStringList{"a", QString("group%1").arg(i)};
    return idsOf(list(request));
  };
  // Earlier requests may have left cursors, so the loop adds just enough new keys to reach 512.
  const int before = repo->cachedCursors();
  for (int i = 0; i < 512 - before; ++i) ASSERT_EQ(distinct(i), QStringList{"a"});
  EXPECT_EQ(repo->cachedCursors(), 512);
  ASSERT_EQ(distinct(512), QStringList{"a"});
  EXPECT_EQ(repo->cachedCursors(), 512);
}

TEST_F(LibraryListingTest, OnlyGroupsNarrowsThePageButNotTheTotal) {
  film("a", "Alpha", 3);
  film("b", "Beta", 2);
  fx.match("b", "movie", "7");
  film("c", "Gamma", 1);
  LibraryListingRequest request = page(20);
  // A matched member is named by its version group, an unmatched one by its own id.
  request.onlyGroups = QStringList{"tmdb:movie:7", "c"};
  const auto rows = list(request);
  EXPECT_EQ(idsOf(rows), (QStringList{"b", "c"}));
  EXPECT_EQ(rows[0]["total"].get<int64_t>(), 3);
  request.includeTotal = false;
  // Zero here means that no total was asked for, not that the listing is empty.
  EXPECT_EQ(list(request)[0]["total"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace cdl
