/*
 * Converts metadata refs, artwork and records to and from JSON, and checks which combinations of
 * fields a metadata request may have. Writing gives every key in a fixed order, with null for an
 * absent optional. Reading goes through small helpers that throw the same FormatError for a
 * missing required key or a wrong type, and ignores keys it does not know. Records nest, so one
 * bad child makes the whole record unreadable.
 */
#include "core/capabilities/metadata_types.h"

#include "core/capabilities/metadata_texts.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"

namespace cdl {

namespace media_kind {

QString name(MediaKind kind) {
  switch (kind) {
    case MediaKind::movie:
      return QStringLiteral("movie");
    case MediaKind::series:
      return QStringLiteral("series");
    case MediaKind::season:
      return QStringLiteral("season");
    case MediaKind::episode:
      return QStringLiteral("episode");
  }
  // Reached only by a value outside the enumerators; the null string matches no kind in
  // fromName().
  return {};
}

// Searches through name(), so the two directions cannot drift apart. The match is exact: "Movie"
// gives nullopt. A new kind must join this list too, or it could be written but not read back.
std::optional<MediaKind> fromName(const QString& name) {
  for (auto kind : {MediaKind::movie, MediaKind::series, MediaKind::season, MediaKind::episode})
    if (media_kind::name(kind) == name) return kind;
  return std::nullopt;
}

}  // namespace media_kind

namespace {

// Passes no language code, so the message is in the text language current at the time of the
// throw.
[[noreturn]] void unreadable() { throw FormatError(metadataText(MetadataText::UnreadableRecord)); }

// The reference points into `json` and must not outlive it. A key that holds null counts as found
// here; the type checks of the callers then reject it.
const OrderedJson& required(const OrderedJson& json, const char* key) {
  if (!json.is_object()) unreadable();
  auto it = json.find(key);
  if (it == json.end()) unreadable();
  return *it;
}

QString requiredText(const OrderedJson& json, const char* key) {
  const auto& value = required(json, key);
  if (!value.is_string()) unreadable();
  return QString::fromStdString(value.get<std::string>());
}

// Treats a missing key and an explicit null alike, so an absent optional that toJson() wrote as
// null reads back as absent. The pointer is into `json`.
const OrderedJson* present(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<QString> optionalText(const OrderedJson& json, const char* key) {
  const OrderedJson* value = present(json, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) unreadable();
  return QString::fromStdString(value->get<std::string>());
}

// Accepts integers only: 2 is read, while 2.0 and "2" make the record unreadable.
std::optional<qint64> optionalInt(const OrderedJson& json, const char* key) {
  const OrderedJson* value = present(json, key);
  if (!value) return std::nullopt;
  if (!value->is_number_integer()) unreadable();
  return value->get<qint64>();
}

const OrderedJson& requiredList(const OrderedJson& json, const char* key) {
  const auto& value = required(json, key);
  if (!value.is_array()) unreadable();
  return value;
}

// The branch is chosen at compile time because toStdString() exists for QString but not for the
// integer types, which convert to JSON directly.
template <typename T>
OrderedJson optionalJson(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, QString>)
    return value->toStdString();
  else
    return *value;
}

OrderedJson refJson(const ResourceRef& ref) {
  OrderedJson json = OrderedJson::object();
  json["instance"] = ref.instance.toStdString();
  json["id"] = ref.id.toStdString();
  return json;
}

ResourceRef refFromJson(const OrderedJson& json) {
  return ResourceRef{requiredText(json, "instance"), requiredText(json, "id")};
}

}  // namespace

// A JSON array quotes and escapes its parts, so a separator inside an id cannot make two different
// triples look equal, as plain joining could. Season, episode and series id stay out of the
// identity.
QString MetadataRef::key() const {
  OrderedJson triple = OrderedJson::array(
      {provider.toStdString(), media_kind::name(kind).toStdString(), id.toStdString()});
  return dumpJson(triple);
}

OrderedJson MetadataRef::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["provider"] = provider.toStdString();
  json["kind"] = media_kind::name(kind).toStdString();
  json["id"] = id.toStdString();
  json["season"] = optionalJson(season);
  json["episode"] = optionalJson(episode);
  json["seriesId"] = optionalJson(seriesId);
  return json;
}

MetadataRef MetadataRef::fromJson(const OrderedJson& json) {
  MetadataRef ref;
  ref.provider = requiredText(json, "provider");
  auto kind = media_kind::fromName(requiredText(json, "kind"));
  // An unknown kind such as "film" is refused rather than left at the struct's default, movie.
  if (!kind) unreadable();
  ref.kind = *kind;
  ref.id = requiredText(json, "id");
  // These three may be missing or null, so a ref with just provider, kind and id is readable.
  ref.season = optionalInt(json, "season");
  ref.episode = optionalInt(json, "episode");
  ref.seriesId = optionalText(json, "seriesId");
  return ref;
}

OrderedJson ArtworkDescriptor::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["id"] = id.toStdString();
  json["type"] = type.toStdString();
  // The encoded form keeps the stored address plain ASCII. Both branches are wrapped in
  // OrderedJson because the conditional needs one common type.
  json["remote"] = remote ? OrderedJson(remote->toString(QUrl::FullyEncoded).toStdString())
                          : OrderedJson(nullptr);
  json["source"] = source ? refJson(*source) : OrderedJson(nullptr);
  json["language"] = optionalJson(language);
  json["width"] = optionalJson(width);
  json["height"] = optionalJson(height);
  return json;
}

ArtworkDescriptor ArtworkDescriptor::fromJson(const OrderedJson& json) {
  ArtworkDescriptor artwork;
  artwork.id = requiredText(json, "id");
  artwork.type = requiredText(json, "type");
  if (auto remote = optionalText(json, "remote")) artwork.remote = QUrl(*remote);
  // A source may be absent, but one that is present needs both its instance and its id.
  if (const OrderedJson* source = present(json, "source")) artwork.source = refFromJson(*source);
  artwork.language = optionalText(json, "language");
  artwork.width = optionalInt(json, "width");
  artwork.height = optionalInt(json, "height");
  return artwork;
}

OrderedJson MetadataRecord::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["ref"] = ref.toJson();
  json["fields"] = fields;
  json["contentRevision"] = optionalJson(contentRevision);
  json["language"] = language.toStdString();
  // Lists are written even when empty, as [], because fromJson() requires all four arrays to be
  // there.
  OrderedJson external = OrderedJson::array();
  for (const auto& item : externalIds) external.push_back(item.toJson());
  json["externalIds"] = external;
  OrderedJson images = OrderedJson::array();
  for (const auto& item : artwork) images.push_back(item.toJson());
  json["artwork"] = images;
  OrderedJson kids = OrderedJson::array();
  for (const auto& item : children) kids.push_back(item.toJson());
  json["children"] = kids;
  OrderedJson notes = OrderedJson::array();
  for (const auto& item : warnings) notes.push_back(item.toStdString());
  json["warnings"] = notes;
  return json;
}

MetadataRecord MetadataRecord::fromJson(const OrderedJson& json) {
  MetadataRecord record;
  const auto& ref = required(json, "ref");
  if (!ref.is_object()) unreadable();
  record.ref = MetadataRef::fromJson(ref);
  const auto& fields = required(json, "fields");
  // Only the outer type is checked; the fields are kept as they are, whatever keys and values they
  // hold.
  if (!fields.is_object()) unreadable();
  record.fields = fields;
  record.language = requiredText(json, "language");
  if (const OrderedJson* revision = present(json, "contentRevision")) {
    if (!revision->is_string()) unreadable();
    record.contentRevision = QString::fromStdString(revision->get<std::string>());
  }
  for (const auto& item : requiredList(json, "externalIds"))
    record.externalIds << MetadataRef::fromJson(item);
  for (const auto& item : requiredList(json, "artwork"))
    record.artwork << ArtworkDescriptor::fromJson(item);
  // Children are full records read by the same rules, to whatever depth they nest.
  for (const auto& item : requiredList(json, "children"))
    record.children << MetadataRecord::fromJson(item);
  for (const auto& item : requiredList(json, "warnings")) {
    if (!item.is_string()) unreadable();
    record.warnings << QString::fromStdString(item.get<std::string>());
  }
  return record;
}

// The options are moved into the members first, so `ref`, `query`, `attachment` and `language` in
// the body mean the members. `year` is stored without a check.
MetadataRequest::MetadataRequest(MetadataAction action, MediaKind kind,
                                 MetadataRequestOptions options)
    : action(action),
      kind(kind),
      ref(std::move(options.ref)),
      query(std::move(options.query)),
      year(options.year),
      attachment(std::move(options.attachment)),
      language(std::move(options.language)) {
  // The length counts UTF-16 units: 32 passes, 33 does not, and an empty language is allowed.
  bool valid = language.size() <= 32;
  // A search goes by text alone, and a blank query does not count; the query is stored untrimmed.
  // The other actions need a ref or an attachment to name the work.
  if (action == MetadataAction::search)
    valid = valid && query && !query->trimmed().isEmpty() && !ref && !attachment;
  else
    valid = valid && !query && (ref || attachment);
  // Ref and attachment exclude each other, and a ref must be of the requested kind: a series ref
  // in a movie request is refused.
  valid = valid && !(ref && attachment) && (!ref || ref->kind == kind);
  // Narrower than the general rule: a season request with just an attachment passes the checks
  // above but fails here, because children can be listed only from a ref.
  if (action == MetadataAction::children)
    valid = valid && ref && (kind == MediaKind::series || kind == MediaKind::season);
  if (action == MetadataAction::alternativeTitles)
    valid = valid && ref && (kind == MediaKind::movie || kind == MediaKind::series);
  // Not retryable, since the same arguments would fail again.
  if (!valid)
    throw PluginException(ErrorCode::invalidInput, metadataText(MetadataText::InvalidQuery), false);
}

}  // namespace cdl
