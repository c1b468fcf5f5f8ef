#include "features/library/grid/library_grid_rows.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

LibraryRow gridRowsRow(const std::string& id, Json addedAt, Json group) {
  return LibraryRow{{"id", id},
                    {"title", "Film " + id + " · 電影"},
                    {"added_at", std::move(addedAt)},
                    {"version_group", std::move(group)},
                    {"metadata_fields", R"({"title":"x","ratings":{"tmdb":{"value":6.5}}})"},
                    {"total", -3},
                    {"poster_artwork", nullptr}};
}

// Rows come back as they went in, in listing order, with what lookups read kept at hand.
TEST(LibraryGridRowsTest, RowsComeBackWholeAndSortInListingOrder) {
  const LibraryRow rows[] = {gridRowsRow("b", 5, "b"), gridRowsRow("a", 5, "shared"),
                             gridRowsRow("c", 9.0, nullptr), gridRowsRow("d", nullptr, "d")};
  LibraryGridRows kept;
  for (const LibraryRow& row : rows) kept.append(row);
  ASSERT_EQ(kept.size(), 4);
  for (int i = 0; i < kept.size(); ++i) EXPECT_EQ(kept.row(i), rows[i]) << i;
  EXPECT_EQ(kept.versionGroup(1), "shared");
  EXPECT_EQ(kept.versionGroup(2), "");
  EXPECT_EQ(kept.addedAt(2), 9);
  EXPECT_EQ(kept.addedAt(3), 0);
  const uint64_t serial = kept.serial(0);
  kept.replace(0, gridRowsRow("b", 5, "b"));
  EXPECT_NE(kept.serial(0), serial) << "a row packed anew";
  // Newest first, ties by id; a row without a time comes last.
  kept.sortByListing();
  QStringList order;
  for (int i = 0; i < kept.size(); ++i) order << kept.id(i);
  EXPECT_EQ(order, (QStringList{"c", "a", "b", "d"}));
  EXPECT_EQ(kept.row(1), rows[1]);
  kept.truncate(2);
  EXPECT_EQ(kept.size(), 2);
  kept.truncate(5);
  EXPECT_EQ(kept.size(), 2);
}

// A tile takes the row now at its index, whether it was kept decoded or is unpacked: never one
// that was sorted away, replaced, or taken before.
TEST(LibraryGridRowsTest, ATileTakesTheRowNowAtItsIndex) {
  LibraryGridRows kept;
  kept.append(gridRowsRow("b", 5, "b"));
  kept.append(gridRowsRow("a", 9, "a"));
  kept.sortByListing();
  EXPECT_EQ(kept.take(0), gridRowsRow("a", 9, "a"));
  EXPECT_EQ(kept.take(0), gridRowsRow("a", 9, "a")) << "taken again";
  kept.replace(1, gridRowsRow("c", 1, "c"));
  EXPECT_EQ(kept.take(1), gridRowsRow("c", 1, "c"));
  const LibraryRow lvalue = gridRowsRow("d", 2, "d");
  kept.replace(1, lvalue);
  EXPECT_EQ(kept.take(1), lvalue);
  // More rows than stay decoded: the earliest are unpacked.
  const int many = LibraryGridRows::kFreshRows + 8;
  for (int i = 0; i < many; ++i) kept.append(gridRowsRow(std::to_string(i), i, nullptr));
  for (int i = 0; i < many; ++i)
    EXPECT_EQ(kept.take(i + 2), gridRowsRow(std::to_string(i), i, nullptr)) << i;
  kept.unload(2);
  EXPECT_EQ(kept.take(2), Json::object());
}

TEST(LibraryGridRowsTest, DetailsAreKeptByIdAndDropWithTheirRows) {
  LibraryGridDetails details;
  const LibraryRow first{{"id", "a"}, {"title", "A"}, {"child_count", 2}};
  details.insert(first);
  details.insert(LibraryRow{{"id", "b"}, {"title", "B"}});
  details.insert(LibraryRow{{"title", "no id"}});
  EXPECT_EQ(details.size(), 2);
  EXPECT_EQ(details.row("a"), first);
  EXPECT_EQ(details.row("missing"), Json::object());
  EXPECT_EQ(details.serial("missing"), 0u);
  const uint64_t serial = details.serial("a");
  details.insert(LibraryRow{{"id", "a"}, {"title", "A again"}});
  EXPECT_NE(details.serial("a"), serial);
  LibraryGridRows rows;
  rows.append(gridRowsRow("b", 1, "b"));
  details.keepOnly(rows);
  EXPECT_FALSE(details.contains("a"));
  EXPECT_TRUE(details.contains("b"));
  // An unreadable packed form reads as an empty row.
  EXPECT_EQ(LibraryGridRows::unpack(std::string("\xc1\xff", 2)), Json::object());
}

}  // namespace
}  // namespace cdl
