/*
 * Turns the loosely typed JSON fields of a title into the values and texts that the detail
 * sections show, without touching a widget. Readers fetch a member through detailRulesMember,
 * check its type and fall back to an empty or absent result, so a wrong shape does not throw.
 * Photo addresses found by detailPeople are kept as plain text and become artwork descriptors only
 * in detailPersonPhoto. The functions share no state and may be called in any order.
 */
#include "features/library/detail/sections/detail_section_rules.h"

#include <QTextBoundaryFinder>
#include <QUrl>

namespace cdl {

namespace {

// Pads to at least two digits: 7 becomes "07". Longer values are not cut.
QString detailRulesTwoDigits(qint64 value) {
  return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// The pointer leads into fields and is valid only while that object lives unchanged. A member
// holding JSON null is still found, so callers test for null or for the type they need.
const OrderedJson* detailRulesMember(const OrderedJson& fields, const char* key) {
  if (!fields.is_object()) return nullptr;
  auto found = fields.find(key);
  return found == fields.end() ? nullptr : &*found;
}

// Texts are taken out directly because dump would put quotes around them. Null would come out as
// "null", so callers that treat it as absent check first.
QString detailRulesAsText(const OrderedJson& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

}  // namespace

QString detailFileTime(std::chrono::milliseconds duration) {
  // Integer division drops the rest: 59,999 ms is 59 seconds.
  const qint64 total = std::max<qint64>(0, duration.count() / 1000);
  const qint64 hours = total / 3600;
  const qint64 minutes = total % 3600 / 60;
  const qint64 seconds = total % 60;
  // Hours are left out at zero and never padded: 3723 seconds give 1, 2 and 3, shown as "1:02:03".
  if (hours == 0) return detailRulesTwoDigits(minutes) + u':' + detailRulesTwoDigits(seconds);
  return QString::number(hours) + u':' + detailRulesTwoDigits(minutes) + u':' +
         detailRulesTwoDigits(seconds);
}

QList<EpisodeChip> detailEpisodeChips(int episodeCount) {
  QList<EpisodeChip> chips;
  // Rounds up to whole blocks: 23 episodes give 32 / 10 = 3, while 10 give 19 / 10 = 1 and so no
  // chips.
  const int chunks = (std::max(0, episodeCount) + 9) / 10;
  if (chunks <= 1) return chips;
  for (int k = 0; k < chunks; ++k) {
    const int first = 10 * k + 1;
    const int last = std::min(10 * k + 10, episodeCount);
    // The last block ends at the episode count, as in "21-23". Offsets count 233 per episode, so
    // the second block starts at 2330; this step has to match the spacing of the shelf's cards.
    chips.append({QString::number(first) + u'-' + QString::number(last), k * 10 * 233.0});
  }
  return chips;
}

QList<DetailPerson> detailPeople(const OrderedJson& fields, const QString& directorRole) {
  QList<DetailPerson> people;
  const OrderedJson* directors = detailRulesMember(fields, "directors");
  const OrderedJson* profiles = detailRulesMember(fields, "directorProfiles");
  if (directors && directors->is_array()) {
    // The limit counts positions, not accepted names: a non-text among the first two is skipped
    // and the third director does not move up.
    for (std::size_t i = 0; i < directors->size() && i < 2; ++i) {
      const OrderedJson& name = (*directors)[i];
      if (!name.is_string()) continue;
      DetailPerson person{QString::fromStdString(name.get<std::string>()), std::nullopt,
                          directorRole};
      if (profiles && profiles->is_object()) {
        // Director photos are looked up by the exact name text; without a match the photo stays
        // absent.
        auto photo = profiles->find(name.get<std::string>());
        if (photo != profiles->end() && photo->is_string()) {
          person.photo = QString::fromStdString(photo->get<std::string>());
        }
      }
      people.append(person);
    }
  }
  const OrderedJson* cast = detailRulesMember(fields, "cast");
  if (cast && cast->is_array()) {
    // Here too, entries without a usable name use up one of the thirty positions. Someone who is
    // both director and cast member is listed twice.
    for (std::size_t i = 0; i < cast->size() && i < 30; ++i) {
      const OrderedJson& entry = (*cast)[i];
      if (!entry.is_object()) continue;
      auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) continue;
      DetailPerson person{QString::fromStdString(name->get<std::string>()), std::nullopt,
                          std::nullopt};
      auto role = entry.find("role");
      if (role != entry.end() && role->is_string()) {
        person.role = QString::fromStdString(role->get<std::string>());
      }
      auto profile = entry.find("profile");
      if (profile != entry.end() && profile->is_string()) {
        person.photo = QString::fromStdString(profile->get<std::string>());
      }
      people.append(person);
    }
  }
  return people;
}

// Cuts at a grapheme boundary, so combining marks and surrogate pairs stay whole. Upper-casing can
// lengthen the result: "ß" becomes "SS".
QString detailPersonInitial(const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("?");
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
  const qsizetype end = graphemes.toNextBoundary();
  return trimmed.left(end > 0 ? end : trimmed.size()).toUpper();
}

std::optional<ArtworkDescriptor> detailPersonPhoto(const DetailPerson& person) {
  if (!person.photo || person.photo->isEmpty()) return std::nullopt;
  const QUrl address(*person.photo, QUrl::StrictMode);
  // A photo is fetched only from an absolute address; the artwork service decides whether its
  // host may be asked at all.
  if (!address.isValid() || address.isRelative() || address.host().isEmpty()) return std::nullopt;
  ArtworkDescriptor descriptor;
  // The id uses only the last path segment: "/t/p/w185/abc.jpg" yields "abc.jpg". Addresses that
  // differ only in host or folder therefore share an id.
  descriptor.id = QStringLiteral("tmdb:profile:") + address.path().section(u'/', -1);
  descriptor.type = QStringLiteral("profile");
  descriptor.remote = address;
  return descriptor;
}

QString detailPersonLabel(const DetailPerson& person) {
  if (!person.role) return person.name;
  return person.name + QStringLiteral(", ") + *person.role;
}

// A date that does not parse as ISO falls through to the year, just like a missing one.
QString detailDateText(const OrderedJson& fields, const QLocale& locale) {
  const OrderedJson* airDate = detailRulesMember(fields, "airDate");
  if (airDate && airDate->is_string()) {
    const QDate date =
        QDate::fromString(QString::fromStdString(airDate->get<std::string>()), Qt::ISODate);
    if (date.isValid()) return locale.toString(date, QLocale::ShortFormat);
  }
  const OrderedJson* year = detailRulesMember(fields, "year");
  if (year && !year->is_null()) return detailRulesAsText(*year);
  return {};
}

QStringList detailGenres(const OrderedJson& fields) {
  QStringList genres;
  const OrderedJson* list = detailRulesMember(fields, "genres");
  if (!list || !list->is_array()) return genres;
  for (const OrderedJson& genre : *list) {
    // Filters where detailGenreText does not: empty and non-text entries are dropped, and there is
    // no limit.
    if (genre.is_string() && !genre.get<std::string>().empty()) {
      genres.append(QString::fromStdString(genre.get<std::string>()));
    }
  }
  return genres;
}

QString detailGenreText(const OrderedJson& fields) {
  QStringList parts;
  const OrderedJson* list = detailRulesMember(fields, "genres");
  if (!list || !list->is_array()) return {};
  // Takes the first four positions as they are, so an empty genre leaves two commas in a row and a
  // number appears as its digits.
  for (std::size_t i = 0; i < list->size() && i < 4; ++i) {
    parts.append(detailRulesAsText((*list)[i]));
  }
  return parts.join(u',');
}

std::optional<QString> detailValueText(const OrderedJson& fields, const char* key) {
  const OrderedJson* value = detailRulesMember(fields, key);
  // Absent and null both mean none, but an empty text is still a value.
  if (!value || value->is_null()) return std::nullopt;
  return detailRulesAsText(*value);
}

std::optional<qint64> detailRuntimeMinutes(const OrderedJson& fields) {
  const OrderedJson* runtime = detailRulesMember(fields, "runtime");
  // Fractions and numeric texts are refused, not converted: 47.5 and "48" both give none.
  if (!runtime || !runtime->is_number_integer()) return std::nullopt;
  const qint64 minutes = runtime->get<qint64>();
  if (minutes < 1) return std::nullopt;
  return minutes;
}

}  // namespace cdl
