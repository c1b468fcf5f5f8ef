#pragma once

#include <QString>
#include <optional>

#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"
#include "data/library/library_sql.h"

class QWidget;

namespace cdl {

class ArtworkService;
class MetadataRepository;

// What a tile shows of an item besides its listing row, read for a whole page at once on the
// query thread (`LibraryRepository::tileDetailsAsync`), so that building a tile runs no SQL.
struct MediaTileDetails {
  QString id;
  QString title;
  // The projected fields (JSON object); {"title": ...} before any projection exists.
  OrderedJson fields = OrderedJson::object();
  // The stored artwork selections, as descriptor JSON texts.
  std::optional<QString> posterArtwork;
  std::optional<QString> thumbnailArtwork;
  std::optional<QString> backdropArtwork;
  // Children of the item (at most 200 read) and how many of them are seasons.
  int childCount = 0;
  int seasonCount = 0;

  // From one row of `tileDetailsAsync` (or a `tileSnapshots` row, which has no child counts).
  static MediaTileDetails fromRow(const LibraryRow& row);
  // The row's tile columns ("id", "title", "metadata_fields", "*_artwork") laid over `row`.
  LibraryRow overlay(LibraryRow row) const;
};

// The shared rules for a tile's subtitle, rating badge, artwork and time text. Pure functions of
// what they are given: nothing here reads the database.
class MediaTileInfo {
 public:
  // Decode width limit of tile artwork.
  static constexpr int kArtworkDecodeWidth = 600;

  // "S1 E2" / "第1季 第2集" for an episode, "n seasons" / "共n季" for a series-like item, else the
  // full air date (with fullDate), the year field or the air date's year; empty when none.
  // `localeName` is the localisation's name ("en", "zh", "zh_Hant", ...).
  static QString subtitle(const QString& localeName, const OrderedJson& fields,
                          const MediaTileDetails& details, bool fullDate = false);
  // The TMDB rating with one decimal ("8.0"), or none when missing, not a number or not above 0.
  static std::optional<QString> rating(const OrderedJson& fields);
  // The artwork to show. With a snapshot row whose "metadata_fields" is not null, the row's own
  // artwork columns (poster, thumbnail, backdrop); otherwise the stored selections in `details`
  // (landscape: thumbnail, backdrop, poster; else poster, thumbnail, backdrop). The sync
  // account's artwork override still wins. `metadata` is used without any SQL.
  static std::optional<ArtworkDescriptor> artwork(MetadataRepository* metadata,
                                                  const MediaTileDetails& details,
                                                  bool landscape = false,
                                                  const LibraryRow* snapshot = nullptr);
  // The view that shows `artwork`: centred, decoded at most 600 px wide, no fade-in. Null when
  // there is no artwork (the tile shows its own empty frame).
  static QWidget* artworkView(ArtworkService* service,
                              const std::optional<ArtworkDescriptor>& artwork,
                              QWidget* parent = nullptr);
  // "01:05" below an hour, "1:02:05" from an hour on (milliseconds).
  static QString clock(int64_t milliseconds);
  // The item's fields from a listing row: its "metadata_fields" text with the sync account's
  // shared fields over it, else the fields in `details`.
  static OrderedJson fieldsOf(MetadataRepository* metadata, const LibraryRow& row,
                              const MediaTileDetails& details);
};

}  // namespace cdl
