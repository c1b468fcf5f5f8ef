#pragma once

#include <QDate>
#include <QList>
#include <QLocale>
#include <QString>
#include <chrono>
#include <optional>

#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"

namespace cdl {

// A duration as the file details show it: "05:07" below one hour, "1:02:03" from one hour on.
// Whole seconds, truncated; negative durations count as zero.
QString detailFileTime(std::chrono::milliseconds duration);

// One chip of the episode shelf: the label of a block of ten episodes and the shelf offset of
// its first card.
struct EpisodeChip {
  QString label;
  double offset = 0;
};
// No chips for ten episodes or fewer.
QList<EpisodeChip> detailEpisodeChips(int episodeCount);

// One person of the cast shelf.
struct DetailPerson {
  QString name;
  std::optional<QString> photo;
  std::optional<QString> role;
};
// The first two directors (role directorRole), then the first 30 cast entries with a text name.
QList<DetailPerson> detailPeople(const OrderedJson& fields, const QString& directorRole);
// The first grapheme of the trimmed name in upper case, or "?" for an empty name.
QString detailPersonInitial(const QString& name);
// The artwork of a person's photo address, or none when the address does not parse.
std::optional<ArtworkDescriptor> detailPersonPhoto(const DetailPerson& person);
// The accessible text of a person tile: the name, then ", " and the role when there is one.
QString detailPersonLabel(const DetailPerson& person);

// The date of the facts and of poster cards: the locale's short date of an ISO "airDate", else
// "year" as text, else empty.
QString detailDateText(const OrderedJson& fields, const QLocale& locale);
// The first four genres joined with ",".
QString detailGenreText(const OrderedJson& fields);
// The genres that are non-empty texts, in order.
QStringList detailGenres(const OrderedJson& fields);
// Any value as the facts show it: texts as they are, numbers and other values in JSON form,
// null as none.
std::optional<QString> detailValueText(const OrderedJson& fields, const char* key);
// The runtime in minutes when it is an integer of at least 1.
std::optional<qint64> detailRuntimeMinutes(const OrderedJson& fields);

}  // namespace cdl
