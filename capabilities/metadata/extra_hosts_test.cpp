/*
 * Checks the host search against a real library fixture: which siblings count, how links and loops
 * change the answer, where the size limit lies and when a folder still counts as pending. The
 * fixture's helpers add members, files and parent links, and host() runs findHost for source
 * "nas". Within a test the library keeps growing, so later expectations build on the rows added
 * before them.
 */
#include "capabilities/metadata/extra_hosts.h"

#include <gtest/gtest.h>

#include "tests/support/metadata_fixture.h"
#include "tests/support/qt_printers.h"

namespace cdl {
namespace {

class ExtraHostsTest : public ::testing::Test {
 protected:
  // A library member with one file below /media and, unless empty, a projected kind.
  void member(const QString& id, const QString& path, const QString& kind = {},
              const QString& source = QStringLiteral("nas")) {
    lib.media(id);
    lib.resource(id, "r-" + id, path.section('/', -1), source, path);
    if (kind.isEmpty()) return;
    // A failed ASSERT leaves only this helper, not the test that called it, so later expectations
    // may fail as a consequence. The current revision is passed because apply is made against the
    // state the caller last saw.
    ASSERT_TRUE(
        lib.store->apply(id, test::record(test::ref("tmdb", id), {{"kind", kind.toStdString()}}),
                         100, lib.store->revision(id), "op-" + id, "tmdb"));
  }
  void link(const QString& child, const QString& parent) {
    lib.db.execute("INSERT OR REPLACE INTO metadata_relations(parent_id,child_id) VALUES (?,?)",
                   parent, child);
  }
  // The extra defaults to "x"; a test whose extra has another id must pass it, or that extra would
  // be searched as a sibling.
  std::optional<QString> host(const QString& folder, const QString& extra = QStringLiteral("x")) {
    return extra_hosts::findHost(lib.db, *lib.store, extra, {QStringLiteral("nas"), folder},
                                 parser);
  }

  test::MetadataLibrary lib;
  // The year comes from a constant, so the parser's reading of names does not change with the
  // date.
  MediaNameParser parser{[] { return 2026; }};
};

TEST_F(ExtraHostsTest, HostTable) {
  member("x", "/media/Heat (1995)/Extras/Heat Trailer-trailer.mkv");
  EXPECT_EQ(host("/media/Heat (1995)"), std::nullopt) << "nothing else below the folder";

  member("film", "/media/Heat (1995)/Heat.1995.mkv", "movie");
  EXPECT_EQ(host("/media/Heat (1995)"), "film");

  // A second unlinked film leaves the choice open; linked under the first, the first hosts.
  member("film2", "/media/Heat (1995)/Heat.Directors.Cut.1995.mkv", "movie");
  EXPECT_EQ(host("/media/Heat (1995)"), std::nullopt);
  link("film2", "film");
  EXPECT_EQ(host("/media/Heat (1995)"), "film");

  // Only extras and hidden files besides the extra: no host.
  member("t2", "/media/Only/Behind the Scenes-featurette.mkv", "movie");
  // This one has the movie kind, so nothing but its name keeps it from becoming the host.
  member("dot", "/media/Only/.Only.2001.mkv", "movie");
  member("xo", "/media/Only/Extras/Teaser-trailer.mkv");
  EXPECT_EQ(host("/media/Only", "xo"), std::nullopt);

  // Episodes under one series container count as that one series.
  lib.media("series");
  ASSERT_TRUE(lib.store->apply("series", test::record(test::ref("tmdb", "s"), {{"kind", "series"}}),
                               100, 0, "op-series", "tmdb"));
  member("e1", "/media/Show/Season 1/Show.S01E01.mkv", "episode");
  member("e2", "/media/Show/Season 1/Show.S01E02.mkv", "episode");
  // The kind "episode" is no host kind; through these links both files climb to "series", which is
  // then counted once.
  link("e1", "series");
  link("e2", "series");
  member("xs", "/media/Show/Extras/Making of-featurette.mkv");
  EXPECT_EQ(host("/media/Show", "xs"), "series");

  // Another source's files and a folder that only starts with the same text do not count.
  member("elsewhere", "/media/Lone/Lone.2000.mkv", "movie", "other");
  // "/media/Lone2" begins with "/media/Lone" but not with "/media/Lone/", the prefix that is
  // compared.
  member("sibling", "/media/Lone2/Lone.2.2002.mkv", "movie");
  member("xl", "/media/Lone/Extras/Lone-trailer.mkv");
  EXPECT_EQ(host("/media/Lone", "xl"), std::nullopt);
}

TEST_F(ExtraHostsTest, FolderPrefixIsLiteralEvenWithLikeWildcards) {
  member("x", "/media/100%_Film/Extras/Trailer-trailer.mkv");
  // "%" and "_" would match these under LIKE.
  member("a", "/media/100%_Film2/A.2001.mkv", "movie");
  // As a pattern, "%" would stand for "x" here and "_" for "y".
  member("b", "/media/100xyFilm/B.2002.mkv", "movie");
  member("c", "/media/100%XFilm/C.2003.mkv", "movie");
  EXPECT_EQ(host("/media/100%_Film"), std::nullopt);
  // A file below the literal folder is found, so the empty answer before was not caused by the
  // special characters themselves.
  member("film", "/media/100%_Film/Film.2004.mkv", "movie");
  EXPECT_EQ(host("/media/100%_Film"), "film");
}

TEST_F(ExtraHostsTest, LoopingParentsStopBeforeTheRepeatAndTooManyFilesGiveNoHost) {
  member("x", "/media/Loop/Extras/Clip-trailer.mkv");
  member("a", "/media/Loop/A.2001.mkv", "movie");
  lib.media("b");
  ASSERT_TRUE(lib.store->apply("b", test::record(test::ref("tmdb", "b"), {{"kind", "movie"}}), 100,
                               0, "op-b", "tmdb"));
  // From "a" the climb reaches "b", whose parent "a" was already visited, so "b" is the top
  // although it has no file of its own.
  link("a", "b");
  link("b", "a");
  EXPECT_EQ(extra_hosts::topOfChain(lib.db, "a"), "b");
  EXPECT_EQ(host("/media/Loop"), "b");

  member("big", "/media/Big/Big.2001.mkv", "movie");
  // One transaction around the loop spares a commit for each of the 3000 inserts.
  lib.db.exec("BEGIN");
  for (int i = 0; i < extra_hosts::kMaxHostResources; ++i) {
    lib.resource("big", QStringLiteral("big-%1").arg(i), QStringLiteral("part%1.mkv").arg(i), "nas",
                 QStringLiteral("/media/Big/parts/part%1.mkv").arg(i));
  }
  lib.db.exec("COMMIT");
  EXPECT_EQ(host("/media/Big"), std::nullopt);
  // The film's own file and 3000 parts made 3001 resources, one too many; removing one part leaves
  // exactly the limit.
  lib.db.execute("DELETE FROM resource_locators WHERE resource_id='big-0'");
  lib.db.execute("DELETE FROM resources WHERE id='big-0'");
  EXPECT_EQ(host("/media/Big"), "big") << "3000 resources are still searched";
}

TEST_F(ExtraHostsTest, PendingWhileASiblingIsQueuedOrRunning) {
  member("x", "/media/Heat/Extras/Trailer-trailer.mkv");
  member("film", "/media/Heat/Heat.1995.mkv", "movie");
  const extra_hosts::HostFolder folder{"nas", "/media/Heat"};
  for (const char* state : {"queued", "running"}) {
    // The update needs an existing queue row for the film; without one the first expectation would
    // fail.
    lib.db.execute("UPDATE metadata_queue SET state=? WHERE media_id='film'", state);
    EXPECT_TRUE(extra_hosts::hostPending(lib.db, "x", folder)) << state;
  }
  for (const char* state : {"completed", "failed", "waitingConfiguration"}) {
    lib.db.execute("UPDATE metadata_queue SET state=? WHERE media_id='film'", state);
    EXPECT_FALSE(extra_hosts::hostPending(lib.db, "x", folder)) << state;
  }
  // The extra's own queue item never counts.
  lib.db.execute("UPDATE metadata_queue SET state='queued' WHERE media_id='x'");
  // The film was left in "waitingConfiguration" by the loop above, so the extra's row is the only
  // queued one below the folder.
  EXPECT_FALSE(extra_hosts::hostPending(lib.db, "x", folder));
}

}  // namespace
}  // namespace cdl
