/*
 * Checks how library rows become typed values, mostly from JSON literals given to the fromRow
 * functions. The cases centre on the line between a value that is dropped, one that becomes a
 * default and one that throws. The last test takes its row from an in-memory SQLite statement
 * instead, to show that column types survive the way into the map.
 */
#include "data/library/media_models.h"

#include <gtest/gtest.h>

#include "data/library/library_errors.h"

namespace cdl {
namespace {

TEST(MediaModels, ItemReadsTitleKindAndNumbersByType) {
  struct Case {
    const char* row;
    QString title;
    std::optional<QString> kind;
    std::optional<qint64> season;
    bool extra;
  };
  // The second and third rows give season as the text "1" and the real 1.0: both are dropped
  // without an error, and neither is converted to 1. Keys left out, such as "episode" in the last
  // row, act like nulls. The title 7 shows the conversion to text.
  const Case cases[] = {
      {R"({"id":"m","title":null,"kind":null,"season":null,"episode":null})", "", std::nullopt,
       std::nullopt, true},
      {R"({"id":"m","title":7,"kind":"video","season":"1"})", "7", QStringLiteral("video"),
       std::nullopt, true},
      {R"({"id":"m","title":"A","kind":"season","season":1.0})", "A", QStringLiteral("season"),
       std::nullopt, false},
      {R"({"id":"m","title":"B","kind":"episode","season":2,"episode":3})", "B",
       QStringLiteral("episode"), 2, false},
      {R"({"id":"m","title":"C","kind":"movie"})", "C", QStringLiteral("movie"), std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const MediaItem item = MediaItem::fromRow(Json::parse(c.row));
    EXPECT_EQ(item.title, c.title);
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.season, c.season);
    EXPECT_EQ(item.isExtra(), c.extra);
    EXPECT_FALSE(item.isSeason() && item.isEpisode());
  }
}

TEST(MediaModels, ItemRoundTripsThroughItsMapAndRejectsWrongTypes) {
  const MediaItem item{QStringLiteral("m1"), QStringLiteral("Title"), QStringLiteral("episode"), 1,
                       std::nullopt};
  const OrderedJson row = item.toRow();
  // Compares the whole text, so the order of the keys and the written null of the absent episode
  // are checked too.
  EXPECT_EQ(row.dump(),
            R"({"id":"m1","title":"Title","kind":"episode","season":1,"episode":null})");
  EXPECT_EQ(MediaItem::fromRow(Json::parse(row.dump())), item);
  // The id is missing, then a number, and in the last row the kind is a number. Unlike season,
  // these fields throw on a wrong type.
  EXPECT_THROW(MediaItem::fromRow(Json::parse(R"({"title":"x"})")), LibraryTypeError);
  EXPECT_THROW(MediaItem::fromRow(Json::parse(R"({"id":5})")), LibraryTypeError);
  EXPECT_THROW(MediaItem::fromRow(Json::parse(R"({"id":"m","kind":3})")), LibraryTypeError);
}

TEST(MediaModels, VersionCarriesItsReferenceAndOptionalSize) {
  const MediaVersion version = MediaVersion::fromRow(Json::parse(
      R"({"id":"r","name":"a.mkv","source":"smb-1","item":"/Films/a.mkv","size":null})"));
  EXPECT_EQ(version.ref.instance, QStringLiteral("smb-1"));
  EXPECT_EQ(version.ref.id, QStringLiteral("/Films/a.mkv"));
  EXPECT_EQ(version.size, std::nullopt);
  EXPECT_EQ(MediaVersion::fromRow(
                Json::parse(R"({"id":"r","name":"n","source":"s","item":"i","size":12})"))
                .size,
            12);
  EXPECT_THROW(MediaVersion::fromRow(Json::parse(R"({"id":"r","name":"n","source":1,"item":"i"})")),
               LibraryTypeError);
}

TEST(MediaModels, ProgressCountsOnlyTheIntegerOneAsCompleted) {
  // One row covers three rules: the null position becomes 0, a completed of 2 is not 1 and so
  // counts as false, and the integers are taken as they are.
  const WatchProgress progress = WatchProgress::fromRow(
      Json::parse(R"({"position":null,"duration":90000,"completed":2,"updated_at":17})"));
  EXPECT_EQ(progress.position.count(), 0);
  EXPECT_EQ(progress.duration.count(), 90000);
  EXPECT_FALSE(progress.completed);
  EXPECT_EQ(progress.updatedAt, 17);
  EXPECT_TRUE(WatchProgress::fromRow(Json::parse(R"({"completed":1})")).completed);
  // The real 1.0 equals 1 in value but is not stored as an integer, so it does not count.
  EXPECT_FALSE(WatchProgress::fromRow(Json::parse(R"({"completed":1.0})")).completed);
  EXPECT_THROW(WatchProgress::fromRow(Json::parse(R"({"position":"5"})")), LibraryTypeError);
}

TEST(MediaModels, StatementRowsKeepSqliteTypes) {
  auto db = sql::Database::openInMemory();
  auto statement = db.prepare("SELECT 'a' AS id, 7 AS n, 1.5 AS f, NULL AS z");
  // libraryRow reads the current row, so the statement has to be stepped onto it first.
  ASSERT_TRUE(statement.step());
  const Json row = libraryRow(statement);
  EXPECT_TRUE(row["id"].is_string());
  EXPECT_TRUE(row["n"].is_number_integer());
  EXPECT_TRUE(row["f"].is_number_float());
  EXPECT_TRUE(row["z"].is_null());
}

}  // namespace
}  // namespace cdl
