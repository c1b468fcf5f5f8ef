/*
 * Answers metadata lookups from TMDB. A request is validated, sent by its action to the search,
 * details or alternative titles coroutine, fetched through the injected get function and turned by
 * State into records with fields, artwork, children and external ids. State also holds the image
 * configuration and two caches; the plugin and its running coroutines share it, so a lookup can
 * finish after the plugin is gone. Searches and details await the image configuration before they
 * build records, because without it no image address can be formed.
 */
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/metadata/tmdb/tmdb_texts.h"

namespace cdl {

namespace {

constexpr std::size_t kTmdbSearchCacheSize = 100;
constexpr std::size_t kTmdbAlternativeCacheSize = 200;
// A search with results is reused for 120 seconds, an empty one for only 15, so new titles show up
// sooner.
constexpr qint64 kTmdbSearchTtlMs = 120'000;
constexpr qint64 kTmdbEmptySearchTtlMs = 15'000;
constexpr std::size_t kTmdbCastLimit = 100;
constexpr int kTmdbImageListLimit = 50;
// A longer certification is dropped, not cut.
constexpr int kTmdbCertificationMaxLength = 12;

// The default code blames the request; record() passes invalidMetadata instead when the answer is
// at fault.
[[noreturn]] void tmdbInvalid(TmdbText text, ErrorCode code = ErrorCode::invalidInput) {
  throw PluginException(code, tmdbText(text), false);
}

// An answer of another shape than TMDB documents; the metadata service records it as
// invalidMetadata.
[[noreturn]] void tmdbShapeError(const char* what) {
  throw std::runtime_error(std::string("Unexpected TMDB answer: ") + what);
}

// A missing key, a JSON null and a parent that is no object all give nullptr, so callers can chain
// lookups without checks of their own. The pointer leads into the given object and is valid only
// as long as that is.
const Json* tmdbMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<QString> tmdbString(const Json& object, const char* key) {
  const Json* value = tmdbMember(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

// Turns an empty text into none, so that callers leave the field out instead of storing an empty
// one.
std::optional<QString> tmdbNonEmptyText(const Json& object, const char* key) {
  auto value = tmdbString(object, key);
  if (value && value->isEmpty()) return std::nullopt;
  return value;
}

// A TMDB id (a whole number, or its decimal text) as text.
std::optional<QString> tmdbIdText(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return QString::number(value->get<qint64>());
  // The text is not checked for digits, which lets record() use this for external ids such as
  // "tt123" too.
  if (value->is_string()) {
    const QString text = QString::fromStdString(value->get<std::string>());
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
  }
  return std::nullopt;
}

// A number written as a float, such as 45.0, gives none; nothing is rounded.
std::optional<qint64> tmdbWhole(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<qint64>();
}

// A JSON scalar of the answer as a field value (null for anything else).
OrderedJson tmdbScalar(const Json* value) {
  if (!value) return nullptr;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return value->get<qint64>();
  if (value->is_number_float()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>();
  return nullptr;
}

// A missing or null list reads as empty, while a value of another type fails the lookup. The
// result is a reference, either into the object or to the static empty array, so a range loop can
// use it directly.
const Json& tmdbList(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json* value = tmdbMember(object, key);
  if (!value) return empty;
  if (!value->is_array()) tmdbShapeError(key);
  return *value;
}

// Seasons and episodes give "tv" as well, since their paths start at the series.
QString tmdbTypeOf(MediaKind kind) {
  return kind == MediaKind::movie ? QStringLiteral("movie") : QStringLiteral("tv");
}

const char* tmdbDateKey(MediaKind kind) {
  switch (kind) {
    case MediaKind::movie:
      return "release_date";
    case MediaKind::series:
      return "first_air_date";
    default:
      return "air_date";
  }
}

const QRegularExpression& tmdbIdPattern() {
  static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,12}$"));
  return pattern;
}

// Accepts one slash and a single file name: "/abc.jpg" matches, "/a/b.jpg" does not.
const QRegularExpression& tmdbImagePathPattern() {
  static const QRegularExpression pattern(QStringLiteral("^/[a-zA-Z0-9_.-]+$"));
  return pattern;
}

}  // namespace

// Shared by pointer with each running coroutine. Lookups can interleave wherever one is suspended,
// so the caches may change across a co_await.
struct TmdbMetadataPlugin::State {
  TmdbGet get;
  TmdbClose close;
  TmdbProviderOptions options;
  // Empty until tmdbLoadImages() has succeeded once, then kept as long as the State lives.
  std::optional<Json> images;
  struct SearchEntry {
    QString key;
    MetadataResult result;
    // In milliseconds of now(); the entry counts only while this is greater than the current time.
    qint64 expiresAt = 0;
  };
  std::vector<SearchEntry> searches;  // in insertion order
  // Request path and its titles, in insertion order. These entries do not expire; they leave only
  // when the cache is full.
  std::vector<std::pair<QString, QStringList>> alternatives;

  // A clock given in the options replaces the system time, and entries are both stamped and
  // checked with it.
  qint64 now() const {
    return options.nowMs ? options.nowMs() : QDateTime::currentMSecsSinceEpoch();
  }

  // The https address of an image file on the TMDB image host, or none.
  std::optional<QUrl> imageUrl(const Json* filePath, const QString& type) const {
    // Without the image configuration the record is still built, just with no artwork and no
    // profile pictures.
    if (!filePath || !filePath->is_string() || !images) return std::nullopt;
    const QString path = QString::fromStdString(filePath->get<std::string>());
    if (!tmdbImagePathPattern().match(path).hasMatch()) return std::nullopt;
    const auto base = tmdbNonEmptyText(*images, "secure_base_url");
    // A new type needs a branch here and in the preferences below; otherwise it would get the
    // backdrop sizes with the poster preferences.
    const char* sizesKey = type == QLatin1String("poster")      ? "poster_sizes"
                           : type == QLatin1String("thumbnail") ? "still_sizes"
                           : type == QLatin1String("profile")   ? "profile_sizes"
                           : type == QLatin1String("logo")      ? "logo_sizes"
                                                                : "backdrop_sizes";
    const Json* sizesValue = tmdbMember(*images, sizesKey);
    if (!base || !sizesValue || !sizesValue->is_array() || sizesValue->empty()) return std::nullopt;
    QStringList sizes;
    for (const Json& size : *sizesValue)
      if (size.is_string()) sizes << QString::fromStdString(size.get<std::string>());
    if (sizes.isEmpty()) return std::nullopt;
    QStringList preferred;
    if (type == QLatin1String("thumbnail"))
      preferred = {"w300", "w185", "w92"};
    else if (type == QLatin1String("backdrop"))
      preferred = {"w1280", "w780", "w300"};
    else if (type == QLatin1String("profile"))
      preferred = {"w185", "h632", "w45"};
    else if (type == QLatin1String("logo"))
      preferred = {"w500", "w300", "w185"};
    else
      preferred = {"w500", "w342", "w780", "w185"};
    // The first preferred size on offer wins, and the first listed size is the fallback. For a
    // poster, "w92", "w342", "original" gives "w342", while "w92", "original" gives "w92".
    QString size = sizes.first();
    for (const QString& wanted : preferred) {
      if (sizes.contains(wanted)) {
        size = wanted;
        break;
      }
    }
    // No separators are added: the path starts with a slash by its pattern, and the base has to
    // end with one.
    const QUrl url(*base + size + path, QUrl::StrictMode);
    // The base comes from the answer, so the finished address is checked: anything but https on
    // the configured image host is dropped.
    if (!url.isValid() || url.scheme() != QLatin1String("https") ||
        url.host().compare(options.imageHost, Qt::CaseInsensitive) != 0)
      return std::nullopt;
    return url;
  }

  // Collects one certification per country and picks that of the US, else that of the first
  // country seen. With DE "12" and US "PG-13" the result is "PG-13"; with DE alone it is "12".
  static std::optional<QString> certification(const Json& object) {
    QStringList countries;
    QHash<QString, QString> values;
    auto remember = [&](const Json& country, const Json* value) {
      if (!value || !value->is_string()) return;
      const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
      if (text.isEmpty()) return;
      const QString code =
          country.is_string() ? QString::fromStdString(country.get<std::string>()) : QString();
      // The first non-empty text of a country stays; a movie can list several releases for one
      // country.
      if (values.contains(code)) return;
      values.insert(code, text);
      countries << code;
    };
    if (const Json* releases = tmdbMember(object, "release_dates")) {
      for (const Json& entry : tmdbList(*releases, "results")) {
        // An entry without a country is kept under an empty code, so it can still serve as the
        // fallback.
        const Json* country = tmdbMember(entry, "iso_3166_1");
        for (const Json& date : tmdbList(entry, "release_dates"))
          remember(country ? *country : Json(), tmdbMember(date, "certification"));
      }
    }
    if (const Json* ratings = tmdbMember(object, "content_ratings")) {
      for (const Json& entry : tmdbList(*ratings, "results")) {
        const Json* country = tmdbMember(entry, "iso_3166_1");
        remember(country ? *country : Json(), tmdbMember(entry, "rating"));
      }
    }
    if (countries.isEmpty()) return std::nullopt;
    const QString value = values.value(QStringLiteral("US"), values.value(countries.first()));
    // Too long a text gives none at all; the other countries are not tried.
    if (value.size() > kTmdbCertificationMaxLength) return std::nullopt;
    return value;
  }

  // Builds the field object of one item. Kind, title and countries are set every time, the last
  // perhaps as an empty list; other fields are left out when the answer has no usable value.
  OrderedJson fields(const Json& object, MediaKind kind, const std::optional<MetadataRef>& ref,
                     const QString& title) const {
    OrderedJson fields = OrderedJson::object();
    fields["kind"] = toStd(media_kind::name(kind));
    fields["title"] = toStd(title);
    auto original = tmdbNonEmptyText(object, "original_title");
    // The name is a fallback only for a missing or null original_title. An empty one counts as
    // present and gives no original title.
    if (!tmdbMember(object, "original_title")) original = tmdbNonEmptyText(object, "original_name");
    if (original) fields["originalTitle"] = toStd(*original);
    if (auto overview = tmdbNonEmptyText(object, "overview")) fields["overview"] = toStd(*overview);
    if (const Json* date = tmdbMember(object, tmdbDateKey(kind))) {
      if (!date->is_string()) tmdbShapeError("date");
      const QString text = QString::fromStdString(date->get<std::string>());
      if (text.size() >= 4) {
        bool digits = true;
        // isDigit() also accepts digits of other scripts, hence the limit to ASCII. "1999-03-31"
        // gives the year 1999; a text without four leading digits gives no year but is still kept
        // as airDate.
        for (int i = 0; i < 4; ++i) digits = digits && text[i].isDigit() && text[i].unicode() < 128;
        if (digits) fields["year"] = text.left(4).toLongLong();
      }
      if (!text.isEmpty()) fields["airDate"] = toStd(text);
    }
    // The number in the answer wins over the one in the reference; the same goes for the episode
    // below.
    if (auto season = tmdbWhole(tmdbMember(object, "season_number")))
      fields["season"] = *season;
    else if (ref && ref->season)
      fields["season"] = *ref->season;
    if (auto episode = tmdbWhole(tmdbMember(object, "episode_number")))
      fields["episode"] = *episode;
    else if (ref && ref->episode)
      fields["episode"] = *ref->episode;
    if (const Json* genres = tmdbMember(object, "genres"); genres && genres->is_array()) {
      OrderedJson names = OrderedJson::array();
      for (const Json& genre : *genres)
        if (auto name = tmdbString(genre, "name")) names.push_back(toStd(*name));
      // Tests the list of the answer, not the collected names: an empty list leaves the field out,
      // a list without usable names stores an empty array.
      if (!genres->empty()) fields["genres"] = names;
    }
    const Json* runtime = tmdbMember(object, "runtime");
    if (!runtime) runtime = tmdbMember(object, "episode_run_time");
    // The fallback key can hold a list of lengths, of which the first is taken: 45 and 60 give 45.
    // A runtime of 0 is then dropped by the check for at least 1.
    if (runtime && runtime->is_array()) runtime = runtime->empty() ? nullptr : &(*runtime)[0];
    if (auto minutes = tmdbWhole(runtime); minutes && *minutes >= 1) fields["runtime"] = *minutes;
    OrderedJson countries = OrderedJson::array();
    for (const Json& country : tmdbList(object, "production_countries"))
      if (auto code = tmdbString(country, "iso_3166_1")) countries.push_back(toStd(*code));
    // The countries of origin count only when no production country had a code.
    if (countries.empty()) {
      for (const Json& country : tmdbList(object, "origin_country"))
        if (country.is_string()) countries.push_back(country.get<std::string>());
    }
    fields["countries"] = countries;
    if (auto rating = certification(object)) fields["certification"] = toStd(*rating);
    if (const Json* popularity = tmdbMember(object, "popularity");
        popularity && popularity->is_number())
      fields["popularity"] = popularity->get<double>();
    if (const Json* collection = tmdbMember(object, "belongs_to_collection");
        collection && collection->is_object()) {
      // A collection needs an id, while a missing name becomes an empty text.
      if (auto id = tmdbIdText(tmdbMember(*collection, "id"))) {
        fields["collection"] = {
            {"id", toStd(*id)},
            {"name", toStd(tmdbString(*collection, "name").value_or(QString()))}};
      }
    }
    if (const Json* credits = tmdbMember(object, "credits")) {
      OrderedJson cast = OrderedJson::array();
      for (const Json& person : tmdbList(*credits, "cast")) {
        if (cast.size() >= kTmdbCastLimit) break;
        // A missing name or role is stored as null, and the person stays in the list at the same
        // place.
        OrderedJson entry = {{"name", tmdbScalar(tmdbMember(person, "name"))},
                             {"role", tmdbScalar(tmdbMember(person, "character"))}};
        if (auto profile = imageUrl(tmdbMember(person, "profile_path"), QStringLiteral("profile")))
          entry["profile"] = toStd(profile->toString(QUrl::FullyEncoded));
        cast.push_back(std::move(entry));
      }
      fields["cast"] = cast;
      OrderedJson directors = OrderedJson::array();
      OrderedJson profiles = OrderedJson::object();
      for (const Json& person : tmdbList(*credits, "crew")) {
        // A person without a job compares unequal here too and is skipped.
        if (tmdbString(person, "job") != QStringLiteral("Director")) continue;
        const auto name = tmdbString(person, "name");
        if (!name) continue;
        directors.push_back(toStd(*name));
        // Keyed by name, so of two directors with the same name the later picture replaces the
        // earlier one.
        if (auto profile = imageUrl(tmdbMember(person, "profile_path"), QStringLiteral("profile")))
          profiles[toStd(*name)] = toStd(profile->toString(QUrl::FullyEncoded));
      }
      // With credits in the answer, cast and directors are stored even when empty; without credits
      // both fields are absent.
      fields["directors"] = directors;
      if (!profiles.empty()) fields["directorProfiles"] = profiles;
    }
    const Json* votes = tmdbMember(object, "vote_count");
    // With no votes the average says nothing, so the rating is left out.
    if (votes && votes->is_number() && votes->get<double>() > 0) {
      fields["ratings"] = {{"tmdb",
                            {{"value", tmdbScalar(tmdbMember(object, "vote_average"))},
                             {"max", 10},
                             {"votes", tmdbScalar(votes)}}}};
    }
    return fields;
  }

  // Lists the main images first and then those of the image lists. Duplicates are found by id, and
  // the first one stays, so a main poster that turns up again in the list keeps its place and gets
  // no language or size.
  QList<ArtworkDescriptor> artwork(const Json& object) const {
    QList<ArtworkDescriptor> list;
    QSet<QString> seen;
    auto add = [&](const Json* path, const QString& type, const Json* entry) {
      const auto url = imageUrl(path, type);
      if (!url) return;
      ArtworkDescriptor descriptor;
      // The path is not null here, because imageUrl() returned an address for it. The id reads
      // like "tmdb:poster:/abc.jpg"; with the type in it, one file can serve as both poster and
      // backdrop.
      descriptor.id = QStringLiteral("tmdb:") + type + QLatin1Char(':') +
                      QString::fromStdString(path->get<std::string>());
      if (seen.contains(descriptor.id)) return;
      seen.insert(descriptor.id);
      descriptor.type = type;
      descriptor.remote = *url;
      if (entry) {
        descriptor.language = tmdbNonEmptyText(*entry, "iso_639_1");
        descriptor.width = tmdbWhole(tmdbMember(*entry, "width"));
        descriptor.height = tmdbWhole(tmdbMember(*entry, "height"));
      }
      list << descriptor;
    };
    add(tmdbMember(object, "poster_path"), QStringLiteral("poster"), nullptr);
    add(tmdbMember(object, "backdrop_path"), QStringLiteral("backdrop"), nullptr);
    add(tmdbMember(object, "still_path"), QStringLiteral("thumbnail"), nullptr);
    if (const Json* images = tmdbMember(object, "images")) {
      const std::pair<const char*, const char*> lists[] = {{"posters", "poster"},
                                                           {"backdrops", "backdrop"},
                                                           {"stills", "thumbnail"},
                                                           {"logos", "logo"}};
      for (const auto& [key, type] : lists) {
        int taken = 0;
        for (const Json& entry : tmdbList(*images, key)) {
          // Counts the entries looked at, not those added: duplicates and unusable paths use up
          // the 50 as well.
          if (taken++ >= kTmdbImageListLimit) break;
          add(tmdbMember(entry, "file_path"), QString::fromLatin1(type), &entry);
        }
      }
    }
    return list;
  }

  // Turns one TMDB item into a record. Details and children pass the reference they expect; search
  // passes none, and one is made from the answer.
  MetadataRecord record(const Json& object, MediaKind kind, const QString& language,
                        const std::optional<MetadataRef>& given, bool withChildren) const {
    if (!object.is_object()) tmdbShapeError("item");
    const auto id = tmdbIdText(tmdbMember(object, "id"));
    const Json* titleValue = tmdbMember(object, "title");
    // Movies carry a title, series and their parts a name.
    if (!titleValue) titleValue = tmdbMember(object, "name");
    const QString title = titleValue && titleValue->is_string()
                              ? QString::fromStdString(titleValue->get<std::string>())
                              : QString();
    // The item must carry the id that was asked for. For a season or episode that is its own TMDB
    // id, not the series id used in the path. The exception ends the whole lookup, also when it
    // comes from a single search result or child.
    if (!id || title.isEmpty() || (given && *id != given->id))
      tmdbInvalid(TmdbText::InvalidIdentity, ErrorCode::invalidMetadata);
    MetadataRecord record;
    if (given) {
      record.ref = *given;
    } else {
      record.ref.provider = QStringLiteral("tmdb");
      record.ref.kind = kind;
      record.ref.id = *id;
    }
    record.fields = fields(object, kind, given, title);
    record.language = language;
    record.artwork = artwork(object);
    if (withChildren && (kind == MediaKind::series || kind == MediaKind::season)) {
      const bool series = kind == MediaKind::series;
      for (const Json& entry : tmdbList(object, series ? "seasons" : "episodes")) {
        if (!entry.is_object()) tmdbShapeError("child");
        MetadataRef child;
        child.provider = QStringLiteral("tmdb");
        child.kind = series ? MediaKind::season : MediaKind::episode;
        // A missing id becomes empty here and is rejected by the nested record() call.
        child.id = tmdbIdText(tmdbMember(entry, "id")).value_or(QString());
        // A season takes its series id from this record. An episode takes the season number and
        // series id from the season's reference, because there the record's own id is the
        // season's.
        if (series) {
          child.season = tmdbWhole(tmdbMember(entry, "season_number"));
          child.seriesId = record.ref.id;
        } else {
          child.season = record.ref.season;
          child.episode = tmdbWhole(tmdbMember(entry, "episode_number"));
          child.seriesId = record.ref.seriesId;
        }
        // The local variable hides the method, so this-> is needed. The final false ends the
        // recursion after one level.
        record.children << this->record(entry, child.kind, language, child, false);
      }
    }
    if (const Json* external = tmdbMember(object, "external_ids")) {
      static constexpr std::pair<const char*, const char*> kTmdbExternalKeys[] = {
          {"imdb_id", "imdb"}, {"tvdb_id", "tvdb"}};
      for (const auto& [key, provider] : kTmdbExternalKeys) {
        if (auto value = tmdbIdText(tmdbMember(*external, key))) {
          MetadataRef ref;
          ref.provider = QString::fromLatin1(provider);
          // External references take the kind of the record, so a season's tvdb id is marked as a
          // season.
          ref.kind = kind;
          ref.id = *value;
          record.externalIds << ref;
        }
      }
    }
    return record;
  }
};

namespace {

void tmdbValidate(const MetadataRequest& request) {
  if (request.attachment) tmdbInvalid(TmdbText::NoAttachments);
  // Requests without a reference pass, as a search needs none; details and alternative titles
  // check for it themselves.
  if (!request.ref) return;
  const MetadataRef& ref = *request.ref;
  bool valid = ref.provider == QLatin1String("tmdb") && tmdbIdPattern().match(ref.id).hasMatch();
  if (ref.kind == MediaKind::season || ref.kind == MediaKind::episode) {
    // The request path of a season or episode is built from the series id and the numbers, so they
    // are required in addition to its own id. Season 0 is allowed.
    valid = valid && ref.season && *ref.season >= 0 && ref.seriesId &&
            tmdbIdPattern().match(*ref.seriesId).hasMatch();
  }
  if (ref.kind == MediaKind::episode) valid = valid && ref.episode && *ref.episode >= 0;
  if (!valid) tmdbInvalid(TmdbText::InvalidReference);
}

// Loads the image configuration once; a failure leaves it for the next lookup.
QCoro::Task<void> tmdbLoadImages(std::shared_ptr<TmdbMetadataPlugin::State> state) {
  if (state->images) co_return;
  std::optional<Json> answer;
  QCoro::Task<Json> loading = state->get(QStringLiteral("/configuration"), TmdbQuery{});
  try {
    // Only a PluginException is swallowed, and the lookup goes on without images; any other
    // exception reaches the caller.
    answer = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const PluginException& e) {
    CDL_DEBUG("tmdb") << "No TMDB image configuration this time:" << e.code();
  }
  if (!answer) co_return;
  if (const Json* images = tmdbMember(*answer, "images"); images && images->is_object())
    state->images = *images;
}

QCoro::Task<MetadataResult> tmdbSearch(std::shared_ptr<TmdbMetadataPlugin::State> state,
                                       MetadataRequest request) {
  // TMDB is searched for movies and series only; seasons and episodes are reached through their
  // series.
  if (request.kind != MediaKind::movie && request.kind != MediaKind::series)
    tmdbInvalid(TmdbText::IdentifySeriesFirst);
  const QString type = tmdbTypeOf(request.kind);
  TmdbQuery query{{"language", request.language},
                  {"query", request.query.value_or(QString())},
                  {"page", QString::number(request.page)},
                  {"include_adult", "false"}};
  if (request.year)
    query.append({request.kind == MediaKind::movie ? QStringLiteral("year")
                                                   : QStringLiteral("first_air_date_year"),
                  QString::number(*request.year)});
  OrderedJson queryJson = OrderedJson::object();
  for (const auto& [key, value] : query) queryJson[toStd(key)] = toStd(value);
  // The key covers the type and every query parameter, so another language, page or year gets an
  // entry of its own.
  const QString key = dumpJson(OrderedJson::array({toStd(type), queryJson}));
  // An expired entry is passed over here and refreshed in place after the new answer.
  for (const auto& entry : state->searches)
    if (entry.key == key && entry.expiresAt > state->now()) co_return entry.result;

  QCoro::Task<Json> searching = state->get(QStringLiteral("/search/") + type, query);
  const Json answer = co_await std::move(searching);
  QCoro::Task<void> images = tmdbLoadImages(state);
  co_await std::move(images);
  QList<MetadataRecord> records;
  for (const Json& item : tmdbList(answer, "results"))
    records << state->record(item, request.kind, request.language, std::nullopt, false);
  std::optional<qint64> nextPage;
  if (const Json* pages = tmdbMember(answer, "total_pages");
      pages && pages->is_number() && pages->get<double>() > 1)
    nextPage = 2;
  MetadataResult result(records, nextPage);
  // Read after both awaits, so the lifetime starts when the answer is ready, not when it was
  // requested.
  const qint64 expiresAt =
      state->now() + (records.isEmpty() ? kTmdbEmptySearchTtlMs : kTmdbSearchTtlMs);
  // Searched afresh because another lookup may have added or erased entries during the awaits; a
  // position found before them could be invalid.
  auto existing = std::find_if(state->searches.begin(), state->searches.end(),
                               [&](const auto& entry) { return entry.key == key; });
  if (existing != state->searches.end()) {
    existing->result = result;
    existing->expiresAt = expiresAt;
  } else {
    // The oldest insertion goes first. Refreshing an entry does not move it, so this is not an
    // order of use.
    if (state->searches.size() >= kTmdbSearchCacheSize)
      state->searches.erase(state->searches.begin());
    state->searches.push_back({key, result, expiresAt});
  }
  co_return result;
}

QCoro::Task<MetadataResult> tmdbAlternativeTitles(std::shared_ptr<TmdbMetadataPlugin::State> state,
                                                  MetadataRequest request) {
  if (!request.ref) tmdbInvalid(TmdbText::DetailsNeedReference);
  const QString path = QLatin1Char('/') + tmdbTypeOf(request.kind) + QLatin1Char('/') +
                       request.ref->id + QStringLiteral("/alternative_titles");
  std::optional<QStringList> titles;
  // The path alone is the key, since the request is sent without a language or other parameters.
  for (const auto& [cachedPath, cached] : state->alternatives)
    if (cachedPath == path) titles = cached;
  if (!titles) {
    QCoro::Task<Json> fetching = state->get(path, TmdbQuery{});
    const Json answer = co_await std::move(fetching);
    QStringList list;
    // TMDB names this list differently for movies and for series.
    for (const Json& entry :
         tmdbList(answer, request.kind == MediaKind::movie ? "titles" : "results")) {
      const auto title = tmdbString(entry, "title");
      if (!title) continue;
      const QString trimmed = title->trimmed();
      // Compared after trimming, so " A " and "A" become one title; the order of the answer is
      // kept.
      if (!trimmed.isEmpty() && !list.contains(trimmed)) list << trimmed;
    }
    if (state->alternatives.size() >= kTmdbAlternativeCacheSize)
      state->alternatives.erase(state->alternatives.begin());
    // An empty list is cached too, so a work without alternative titles is not asked for again.
    state->alternatives.emplace_back(path, list);
    titles = list;
  }
  // This record carries only the reference and the titles, without the kind and title fields that
  // fields() writes.
  MetadataRecord record;
  record.ref = *request.ref;
  record.fields = OrderedJson::object();
  OrderedJson list = OrderedJson::array();
  for (const QString& title : *titles) list.push_back(toStd(title));
  record.fields["alternativeTitles"] = list;
  // The standard code for an undetermined language, as the titles come from many countries.
  record.language = QStringLiteral("und");
  co_return MetadataResult({record});
}

QCoro::Task<MetadataResult> tmdbDetails(std::shared_ptr<TmdbMetadataPlugin::State> state,
                                        MetadataRequest request) {
  if (!request.ref) tmdbInvalid(TmdbText::DetailsNeedReference);
  const MetadataRef ref = *request.ref;
  // For a season or episode the path starts at the series, and ref.id serves only to check the
  // answer. Series 12, season 3, episode 4 gives "/tv/12/season/3/episode/4"; a movie without a
  // series id uses its own id.
  QString path = QLatin1Char('/') + tmdbTypeOf(request.kind) + QLatin1Char('/') +
                 ref.seriesId.value_or(ref.id);
  if (request.kind == MediaKind::season || request.kind == MediaKind::episode)
    path += QStringLiteral("/season/") + QString::number(ref.season.value_or(0));
  if (request.kind == MediaKind::episode)
    path += QStringLiteral("/episode/") + QString::number(ref.episode.value_or(0));
  // TMDB puts these parts into the same answer, where fields(), artwork() and record() look for
  // them under these names, so one request is enough.
  QString append = QStringLiteral("credits,images,external_ids");
  if (request.kind == MediaKind::movie) append += QStringLiteral(",release_dates");
  if (request.kind == MediaKind::series) append += QStringLiteral(",content_ratings");
  // Images are asked for in the language without its region, in English and without a language:
  // "de-DE" gives "de,en,null".
  const TmdbQuery query{
      {"language", request.language},
      {"append_to_response", append},
      {"include_image_language",
       request.language.section(QLatin1Char('-'), 0, 0) + QStringLiteral(",en,null")}};
  QCoro::Task<Json> fetching = state->get(path, query);
  const Json answer = co_await std::move(fetching);
  QCoro::Task<void> images = tmdbLoadImages(state);
  co_await std::move(images);
  MetadataRecord record = state->record(answer, request.kind, request.language, ref, true);
  // Children are built as part of the full record and then returned alone; a movie or an episode
  // gives an empty list.
  if (request.action == MetadataAction::children) co_return MetadataResult(record.children);
  co_return MetadataResult({record});
}

QCoro::Task<MetadataResult> tmdbLookup(std::shared_ptr<TmdbMetadataPlugin::State> state,
                                       MetadataRequest request) {
  // Runs inside the coroutine, so a rejected request reaches the caller when the task is awaited,
  // not when lookup() is called.
  tmdbValidate(request);
  switch (request.action) {
    case MetadataAction::search: {
      QCoro::Task<MetadataResult> task = tmdbSearch(state, request);
      co_return co_await std::move(task);
    }
    case MetadataAction::alternativeTitles: {
      QCoro::Task<MetadataResult> task = tmdbAlternativeTitles(state, request);
      co_return co_await std::move(task);
    }
    case MetadataAction::details:
    case MetadataAction::children: {
      QCoro::Task<MetadataResult> task = tmdbDetails(state, request);
      co_return co_await std::move(task);
    }
  }
  // Reached only by an action that the switch does not list. The call does not return, so the
  // coroutine needs no co_return here.
  tmdbInvalid(TmdbText::DetailsNeedReference);
}

}  // namespace

TmdbMetadataPlugin::TmdbMetadataPlugin(TmdbGet get, TmdbClose close, TmdbProviderOptions options)
    : state_(std::make_shared<State>()) {
  state_->get = std::move(get);
  state_->close = std::move(close);
  state_->options = std::move(options);
}

TmdbMetadataPlugin::~TmdbMetadataPlugin() = default;

// Has to match the switch in tmdbLookup(): an action added here needs a case there.
std::set<MetadataAction> TmdbMetadataPlugin::actions() const {
  return {MetadataAction::search, MetadataAction::details, MetadataAction::children,
          MetadataAction::alternativeTitles};
}

QCoro::Task<MetadataResult> TmdbMetadataPlugin::lookup(MetadataRequest request, CallContext) {
  // The coroutine gets its own shared pointer to the state and does not touch the plugin object
  // again.
  return tmdbLookup(state_, std::move(request));
}

QCoro::Task<void> TmdbMetadataPlugin::dispose() {
  // A close function is optional. The caches and the image configuration stay, since running
  // lookups may still use them.
  if (state_->close) state_->close();
  co_return;
}

}  // namespace cdl
