/*
 * Turns listing rows into what a tile shows. `fromRow` collects a row's texts and counts into
 * MediaTileDetails and `overlay` writes the texts back onto a row; `fieldsOf` picks the JSON
 * fields that `subtitle` and `rating` then read, and `artwork` takes the first usable descriptor
 * from an ordered list of candidates. Field and descriptor texts are parsed through memos held per
 * thread, so no lock is needed and each thread parses a text for itself.
 */
#include "features/library/tiles/media_tile_info.h"

#include <QHash>
#include <QLocale>

#include "data/metadata/metadata_repository.h"

namespace cdl {

namespace {

// A missing column, a null and a value that is not a string all read as none; an empty string
// still counts as a value.
std::optional<QString> tileRowText(const LibraryRow& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get_ref<const std::string&>());
}

bool tileChineseLocale(const QString& localeName) {
  return localeName.startsWith(QLatin1String("zh"));
}

// Parsed texts by text, for the tiles that show them again: a grid opened again or scrolled
// back, a shelf beside it and a page's details over its rows carry the same fields and artwork
// texts. Bounded: a full memo starts over.
template <typename Parsed>
class TileTextMemo {
 public:
  static constexpr qsizetype kCapacity = 512;
  // The reference points into the hash and holds only until the next `find`, which may clear or
  // rehash it; both users return a copy.
  template <typename Parse>
  const Parsed& find(const QString& text, Parse parse) {
    auto found = parsed_.constFind(text);
    if (found != parsed_.constEnd()) return *found;
    // Parsed before the memo is touched, so a parse that throws leaves the kept entries as they
    // were.
    Parsed made = parse(text);
    if (parsed_.size() >= kCapacity) parsed_.clear();
    return *parsed_.insert(text, std::move(made));
  }

 private:
  QHash<QString, Parsed> parsed_;
};

OrderedJson tileFieldsFromText(const QString& text) {
  thread_local TileTextMemo<OrderedJson> memo;
  return memo.find(text, [](const QString& unparsed) {
    // With exceptions off, broken JSON yields a discarded value, which is no object either: both
    // cases become {} and are remembered as such.
    OrderedJson parsed = OrderedJson::parse(unparsed.toStdString(), nullptr, false);
    return parsed.is_object() ? parsed : OrderedJson::object();
  });
}

// The descriptor of an artwork text; none when it is not a JSON object. A descriptor that does
// not read throws, as ArtworkDescriptor::fromJson does, and is not kept.
std::optional<ArtworkDescriptor> tileArtworkFromText(const QString& text) {
  thread_local TileTextMemo<std::optional<ArtworkDescriptor>> memo;
  return memo.find(text, [](const QString& unparsed) -> std::optional<ArtworkDescriptor> {
    const OrderedJson parsed = OrderedJson::parse(unparsed.toStdString(), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return ArtworkDescriptor::fromJson(parsed);
  });
}

QString tileJsonText(const OrderedJson& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // Integers go before the general number case, which prints six significant digits: 1234567 would
  // become "1.23457e+06".
  if (value.is_number_integer()) return QString::number(value.get<int64_t>());
  if (value.is_number()) return QString::number(value.get<double>());
  if (value.is_boolean())
    return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(value.dump());
}

}  // namespace

MediaTileDetails MediaTileDetails::fromRow(const LibraryRow& row) {
  MediaTileDetails details;
  details.id = tileRowText(row, "id").value_or(QString());
  details.title = tileRowText(row, "title").value_or(QString());
  // Text that is present but unreadable gives empty fields; the title stands in only when the
  // column holds no text.
  if (auto fields = tileRowText(row, "metadata_fields")) {
    details.fields = tileFieldsFromText(*fields);
  } else {
    details.fields["title"] = details.title.toStdString();
  }
  details.posterArtwork = tileRowText(row, "poster_artwork");
  details.thumbnailArtwork = tileRowText(row, "thumbnail_artwork");
  details.backdropArtwork = tileRowText(row, "backdrop_artwork");
  // The default 0 covers an absent column only; a null count would throw in the conversion.
  details.childCount = row.value("child_count", 0);
  details.seasonCount = row.value("season_count", 0);
  return details;
}

// Absent artwork is written as an explicit null, so that an older value in `row` does not survive.
// "metadata_fields" always ends up as text, which makes `artwork` accept the result as a snapshot.
// Other columns of the row are kept.
LibraryRow MediaTileDetails::overlay(LibraryRow row) const {
  // Indexing an array or a string by a key throws, so anything but an object is replaced first.
  if (!row.is_object()) row = Json::object();
  row["id"] = id.toStdString();
  row["title"] = title.toStdString();
  row["metadata_fields"] = fields.dump();
  auto put = [&row](const char* column, const std::optional<QString>& value) {
    row[column] = value ? Json(value->toStdString()) : Json(nullptr);
  };
  put("poster_artwork", posterArtwork);
  put("thumbnail_artwork", thumbnailArtwork);
  put("backdrop_artwork", backdropArtwork);
  return row;
}

QString MediaTileInfo::subtitle(const QString& localeName, const OrderedJson& fields,
                                const MediaTileDetails& details, bool fullDate) {
  const bool chinese = tileChineseLocale(localeName);
  const OrderedJson kind = fields.is_object() ? fields.value("kind", OrderedJson()) : OrderedJson();
  if (kind == "episode") {
    const OrderedJson season = fields.value("season", OrderedJson());
    const OrderedJson episode = fields.value("episode", OrderedJson());
    // Both numbers must be integers. Season "1" as text with episode 2 gives no label and falls
    // through to the date and year rules below.
    if (season.is_number_integer() && episode.is_number_integer()) {
      const QString s = QString::number(season.get<int64_t>());
      const QString e = QString::number(episode.get<int64_t>());
      return chinese ? QStringLiteral("第%1季 第%2集").arg(s, e)
                     : QStringLiteral("S%1 E%2").arg(s, e);
    }
  }
  const bool seriesKind = kind == "series" || kind == "season";
  // A missing or unknown kind may still be a series, but only if it has children; a movie with 4
  // children stays a movie.
  const bool maybeSeries = !(kind == "movie" || kind == "episode");
  const bool series = seriesKind || (maybeSeries && details.childCount > 0);
  if (series) {
    const int seasons = details.seasonCount;
    if (seasons > 0) {
      if (chinese) return QStringLiteral("共%1季").arg(seasons);
      return seasons == 1 ? QStringLiteral("1 season") : QStringLiteral("%1 seasons").arg(seasons);
    }
    // Children without season rows, such as 8 episodes and 0 seasons, count as one season. A
    // series with neither goes on to its year.
    if (details.childCount > 0)
      return chinese ? QStringLiteral("共1季") : QStringLiteral("1 season");
  }
  const OrderedJson airDate =
      fields.is_object() ? fields.value("airDate", OrderedJson()) : OrderedJson();
  const QString air =
      airDate.is_string() ? QString::fromStdString(airDate.get<std::string>()) : QString();
  // The first ten characters are the date, so a time behind it is dropped. Without `fullDate`, or
  // with a shorter text, the year field goes before the air date's year: year 2018 with
  // "2019-05-03" gives "2018".
  if (fullDate && air.size() >= 10) return air.left(10);
  if (fields.is_object()) {
    auto year = fields.find("year");
    if (year != fields.end() && !year->is_null()) return tileJsonText(*year);
  }
  if (air.size() >= 4) return air.left(4);
  return {};
}

std::optional<QString> MediaTileInfo::rating(const OrderedJson& fields) {
  if (!fields.is_object()) return std::nullopt;
  auto ratings = fields.find("ratings");
  if (ratings == fields.end() || !ratings->is_object()) return std::nullopt;
  auto tmdb = ratings->find("tmdb");
  if (tmdb == ratings->end() || !tmdb->is_object()) return std::nullopt;
  auto value = tmdb->find("value");
  if (value == tmdb->end() || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  // Written as a negation so that NaN is rejected along with 0 and negative values.
  if (!(number > 0)) return std::nullopt;
  return QString::number(number, 'f', 1);
}

std::optional<ArtworkDescriptor> MediaTileInfo::artwork(MetadataRepository* metadata,
                                                        const MediaTileDetails& details,
                                                        bool landscape,
                                                        const LibraryRow* snapshot) {
  struct Choice {
    const char* type;
    std::optional<QString> descriptor;
  };
  QList<Choice> order;
  // Once accepted, the snapshot decides alone: if its three columns are null the result is none,
  // even when `details` has selections, and `landscape` does not change its order. `contains` has
  // to come first, because a const row must not be indexed by an absent key.
  if (snapshot && snapshot->is_object() && snapshot->contains("metadata_fields") &&
      !(*snapshot)["metadata_fields"].is_null()) {
    order = {{"poster", tileRowText(*snapshot, "poster_artwork")},
             {"thumbnail", tileRowText(*snapshot, "thumbnail_artwork")},
             {"backdrop", tileRowText(*snapshot, "backdrop_artwork")}};
  } else if (landscape) {
    order = {{"thumbnail", details.thumbnailArtwork},
             {"backdrop", details.backdropArtwork},
             {"poster", details.posterArtwork}};
  } else {
    order = {{"poster", details.posterArtwork},
             {"thumbnail", details.thumbnailArtwork},
             {"backdrop", details.backdropArtwork}};
  }
  for (const Choice& choice : order) {
    const QString type = QString::fromLatin1(choice.type);
    // The repository is asked even when the candidate has no text, since an override may exist for
    // that type.
    if (metadata) {
      // From a snapshot the repository reads no SQL; the account's override still wins.
      if (auto chosen = metadata->selectedArtwork(details.id, type, true, choice.descriptor))
        return chosen;
      continue;
    }
    if (!choice.descriptor) continue;
    // A text that is not a JSON object passes the turn to the next candidate.
    if (auto parsed = tileArtworkFromText(*choice.descriptor)) return parsed;
  }
  return std::nullopt;
}

// Divisions cut off fractions, so 59999 ms is "00:59". Hours are not wrapped at a day: 36125000 ms
// gives 10 h, 602 % 60 = 2 min and 36125 % 60 = 5 s, "10:02:05".
QString MediaTileInfo::clock(int64_t milliseconds) {
  const int64_t hours = milliseconds / 3600000;
  const int64_t minutes = (milliseconds / 60000) % 60;
  const int64_t seconds = (milliseconds / 1000) % 60;
  const QString mm = QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
  const QString ss = QStringLiteral("%1").arg(seconds, 2, 10, QLatin1Char('0'));
  if (hours < 1) return mm + QLatin1Char(':') + ss;
  return QString::number(hours) + QLatin1Char(':') + mm + QLatin1Char(':') + ss;
}

OrderedJson MediaTileInfo::fieldsOf(MetadataRepository* metadata, const LibraryRow& row,
                                    const MediaTileDetails& details) {
  if (auto text = tileRowText(row, "metadata_fields")) {
    // A copy of the memo's entry, so the shared fields laid over it do not leak into other tiles
    // with the same text.
    OrderedJson fields = tileFieldsFromText(*text);
    const QString id = tileRowText(row, "id").value_or(details.id);
    return metadata ? metadata->applySharedFields(id, std::move(fields)) : fields;
  }
  return metadata ? metadata->applySharedFields(details.id, details.fields) : details.fields;
}

}  // namespace cdl
