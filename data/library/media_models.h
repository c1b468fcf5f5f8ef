#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// The kind texts of library rows. Listings add "video" for an item without any kind; it is not
// a MediaKind.
namespace media_kind_text {
inline constexpr const char* movie = "movie";
inline constexpr const char* series = "series";
inline constexpr const char* season = "season";
inline constexpr const char* episode = "episode";
inline constexpr const char* video = "video";
}  // namespace media_kind_text

// One logical library item: a film, a series, a season, an episode or a plain video. Built from
// a read row on every read; never written back.
struct MediaItem {
  QString id;
  QString title;
  std::optional<QString> kind;
  std::optional<qint64> season;
  std::optional<qint64> episode;

  bool isSeason() const { return kind && *kind == QLatin1String(media_kind_text::season); }
  bool isEpisode() const { return kind && *kind == QLatin1String(media_kind_text::episode); }
  // Films, series, plain videos and items without a kind among an item's children.
  bool isExtra() const { return !isSeason() && !isEpisode(); }

  // From a row map: "id" must be text, "kind" text or null; "title" any value (null becomes
  // ""); "season" and "episode" only when they are integers. Wrong types throw LibraryTypeError.
  static MediaItem fromRow(const Json& row);
  // Exactly "id", "title", "kind", "season", "episode", in this order, nulls included.
  OrderedJson toRow() const;

  bool operator==(const MediaItem&) const = default;
};

// One playable file of an item or of its version group.
struct MediaVersion {
  QString id;  // the resources row id
  QString name;
  ResourceRef ref;  // "source" and "item" of the row
  std::optional<qint64> size;

  // "id", "name", "source", "item" must be texts; "size" is taken when it is an integer.
  static MediaVersion fromRow(const Json& row);

  bool operator==(const MediaVersion&) const = default;
};

// The current account's progress on one file.
struct WatchProgress {
  std::chrono::milliseconds position{0};
  std::chrono::milliseconds duration{0};
  bool completed = false;
  qint64 updatedAt = 0;  // ms since the epoch

  // "position", "duration", "updated_at": integer or null (null is 0); "completed" counts only
  // as the integer 1.
  static WatchProgress fromRow(const Json& row);

  bool operator==(const WatchProgress&) const = default;
};

// The current row of a statement as a map from column name to its value: integers stay
// integers, reals reals, texts texts, blobs become their UTF-8 text, NULL null.
Json libraryRow(const sql::Statement& statement);

}  // namespace cdl
