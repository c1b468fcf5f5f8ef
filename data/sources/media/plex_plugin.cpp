/*
 * Turns the JSON answers of a Plex server into source entries, playable streams, artwork and
 * metadata. An entry's ref id carries the path of the next request: browse hands out server paths,
 * some marked "versions:" or "part:", and a later browse or resolve reads the mark to choose what
 * to ask for. Requests go through one shared SourceHttp, mostly with a shape that limits what is
 * kept of the answer, and container and metadataOf check the outer structure before items are
 * read. browse, resolve, readAttachment and lookup first run their request check and hold a shared
 * pointer to the plugin while they wait.
 */
#include "data/sources/media/plex_plugin.h"

#include "core/util/format_error.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/media/media_server_common.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl::sources {
namespace {

// The result refers into the answer, so the caller must keep the answer alive while using it. A
// missing object throws and does not count as an empty list.
const Json& container(const Json& answer) {
  const Json& value = member(answer, "MediaContainer");
  if (!value.is_object()) throw FormatError("The Plex answer has no MediaContainer object.");
  return value;
}

const Json& metadataOf(const Json& answer) {
  const Json& box = container(answer);
  const Json& metadata = member(box, "Metadata");
  // Null passes and is left to arrayAt; a string, number or object here is a malformed answer and
  // not an empty library.
  if (!metadata.is_null() && !metadata.is_array())
    throw FormatError("The Plex answer's Metadata is not an array.");
  return arrayAt(box, "Metadata");
}

// Slashes are escaped too, so a key or id stays one path segment: "a/b" becomes "a%2Fb". The
// result is ASCII, which makes Latin-1 lossless.
QString plexEncoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// What an answer keeps: the fields read here, every list bounded. Listed items need two parts at
// most (whether they have several files); an item read alone keeps its files.
JsonShape plexItemShape(std::size_t media) {
  using S = JsonShape;
  // The media limit applies twice, to Media and to the Part list in each: 2 keeps up to 4 parts,
  // which is enough for entry to see more than one. A field that plexInfo or entry starts to read
  // has to be added here as well.
  return S::object({
      {"key", S()},
      {"title", S()},
      {"type", S()},
      {"ratingKey", S()},
      {"parentRatingKey", S()},
      {"year", S()},
      {"parentIndex", S()},
      {"index", S()},
      {"summary", S()},
      {"originalTitle", S()},
      {"thumb", S()},
      {"art", S()},
      {"Guid", S::array(PlexPlugin::kMaxListedValues, S::object({{"id", S()}}))},
      {"Media", S::array(media, S::object({{"Part", S::array(media, S::object({{"key", S()},
                                                                             {"container", S()}}))}}))},
  });
}

JsonShape plexAnswerShape(std::size_t items, std::size_t media) {
  using S = JsonShape;
  // Sections arrive under Directory and items under Metadata, so both lists get the same item
  // shape and limit.
  const S item = plexItemShape(media);
  return S::object({{"MediaContainer", S::object({{"totalSize", S()},
                                                   {"size", S()},
                                                   {"Directory", S::array(items, item)},
                                                   {"Metadata", S::array(items, item)}})}});
}

// One item: a second one only shows that the answer is not about one item.
const JsonShape& plexDetailShape() {
  // Built on the first call and then reused; json takes its shape by value, so a request works on
  // a copy.
  static const JsonShape shape = plexAnswerShape(2, PlexPlugin::kMaxVersions);
  return shape;
}

}  // namespace

std::optional<SourceMediaInfo> plexInfo(const Json& item) {
  const auto ratingKey = textAt(item, "ratingKey");
  if (!ratingKey) return std::nullopt;
  SourceMediaInfo info;
  info.id = *ratingKey;
  info.title = titleOr(jsonString(item, "title"));
  const QString type = jsonString(item, "type").value_or(QString());
  // Types outside this list, a missing one included, become "video"; "clip" is such a case.
  info.kind = type == QLatin1String("movie")     ? QStringLiteral("movie")
              : type == QLatin1String("show")    ? QStringLiteral("series")
              : type == QLatin1String("season")  ? QStringLiteral("season")
              : type == QLatin1String("episode") ? QStringLiteral("episode")
              : type == QLatin1String("track")   ? QStringLiteral("audio")
                                                 : QStringLiteral("video");
  info.parentId = textAt(item, "parentRatingKey");
  info.year = intAt(item, "year");
  // For an episode, parentIndex is the number of its season and index its own number within it.
  info.season = intAt(item, "parentIndex");
  info.index = intAt(item, "index");
  if (item.contains("summary")) info.info["overview"] = item["summary"];
  if (item.contains("originalTitle")) info.info["originalTitle"] = item["originalTitle"];
  for (const Json& guid : arrayAt(item, "Guid")) {
    const auto id = jsonString(guid, "id");
    if (!id || !id->contains(QLatin1String("://"))) continue;
    const QString key = id->left(id->indexOf(QLatin1String("://")));
    const QString value = id->mid(id->lastIndexOf(QLatin1String("://")) + 3);
    info.providerIds.insert(key, value);
  }
  // Only the kind of artwork is noted, not its path: readAttachment builds the path from the
  // item's id.
  if (item.contains("thumb")) info.artwork << QStringLiteral("poster");
  if (item.contains("art")) info.artwork << QStringLiteral("backdrop");
  return info;
}

PlexPlugin::PlexPlugin(SourceConfig config, std::shared_ptr<SourceHttp> http)
    : config_(std::move(config)), http_(std::move(http)) {}

// Flattens items, media and parts in the server's order, which browse relies on for its file
// numbers. The parts are copies and may outlive the answer.
QList<Json> PlexPlugin::parts(const Json& answer) {
  QList<Json> found;
  for (const Json& item : metadataOf(answer)) {
    if (!item.is_object()) continue;
    for (const Json& media : arrayAt(item, "Media")) {
      if (!media.is_object()) continue;
      for (const Json& part : arrayAt(media, "Part"))
        if (part.is_object()) found << part;
    }
  }
  return found;
}

SourceEntry PlexPlugin::entry(const Json& item, bool top) const {
  SourceEntry entry;
  entry.name = titleOr(jsonString(item, "title"));
  const QString key = textAt(item, "key").value_or(QString());
  // A section's key is a bare id: "1" becomes "/library/sections/1/all". It returns before
  // plexInfo, so a section has no media information.
  if (top) {
    entry.ref =
        ResourceRef{config_.id, QStringLiteral("/library/sections/%1/all").arg(plexEncoded(key))};
    entry.isFolder = true;
    return entry;
  }
  const QString type = jsonString(item, "type").value_or(QString());
  // Whatever is not known to be playable counts as a folder, including an item without a type.
  const bool folder = type != QLatin1String("movie") && type != QLatin1String("episode") &&
                      type != QLatin1String("track") && type != QLatin1String("clip");
  if (folder) {
    QString id = key;
    // Keys come with or without the suffix. Cutting its 9 characters and adding it again gives
    // "/library/metadata/12/children" in both cases.
    if (id.endsWith(QLatin1String("/children"))) id.chop(9);
    entry.ref = ResourceRef{config_.id, id + QStringLiteral("/children")};
    entry.isFolder = true;
  } else {
    size_t count = 0;
    // Parts are summed over all media, so two versions of one part each count 2 and open as a
    // folder. With no parts the item stays a file, and resolve reports notFound if it still finds
    // none.
    for (const Json& media : arrayAt(item, "Media")) count += arrayAt(media, "Part").size();
    entry.isFolder = count > 1;
    entry.ref = ResourceRef{config_.id, count > 1 ? QStringLiteral("versions:") + key : key};
  }
  entry.media = plexInfo(item);
  return entry;
}

QCoro::Task<BrowseResult> PlexPlugin::browse(BrowseRequest request, CallContext context) {
  auto self = shared_from_this();
  checkOwnership(config_.id, request.parent, context);
  if (request.parent && request.parent->id.startsWith(QLatin1String("versions:"))) {
    // Drops the 9 characters of "versions:" to get back the item's own key.
    QCoro::Task<Json> getting = http_->json(request.parent->id.mid(9), {}, plexDetailShape());
    const Json answer = co_await std::move(getting);
    const auto& metadata = metadataOf(answer);
    // The item's information is repeated on each of its files.
    const auto info = metadata.empty() ? std::nullopt : plexInfo(metadata[0]);
    QList<SourceEntry> entries;
    int n = 0;
    for (const Json& part : parts(answer)) {
      SourceEntry file;
      file.ref = ResourceRef{config_.id,
                             QStringLiteral("part:") + textAt(part, "key").value_or(QString())};
      file.name = mediaText(MediaText::PlexFileName)
                      .arg(++n)
                      .arg(textAt(part, "container").value_or(QStringLiteral("Media")));
      file.media = info;
      entries << file;
    }
    // The server sends the files all at once, so the page is cut here and not by the request.
    co_return pageEntries(entries, request);
  }
  const bool top = !request.parent && !request.query;
  // A query wins over a parent; with neither, the sections are listed.
  const QString path = request.query    ? QStringLiteral("/library/all")
                       : request.parent ? request.parent->id
                                        : QStringLiteral("/library/sections");
  QueryItems query;
  if (request.query) query.emplaceBack(QStringLiteral("title"), *request.query);
  query.emplaceBack(QStringLiteral("X-Plex-Container-Start"), QString::number(request.offset));
  query.emplaceBack(QStringLiteral("X-Plex-Container-Size"), QString::number(request.limit));
  // A limit of 0 or less still gives a bound of 1, since a negative number would turn huge in the
  // cast to an unsigned type.
  QCoro::Task<Json> getting =
      http_->json(path, query, plexAnswerShape(std::size_t(std::max<qint64>(1, request.limit)), 2));
  const Json answer = co_await std::move(getting);
  const Json& box = container(answer);
  const Json& items = arrayAt(box, top ? "Directory" : "Metadata");
  BrowseResult result;
  for (const Json& item : items)
    if (item.is_object()) result.entries << entry(item, top);
  // Counts skipped non-objects too, so the next offset stays in step with the server's own
  // numbering.
  const qint64 end = request.offset + qint64(items.size());
  const auto total = intAt(box, "totalSize") ? intAt(box, "totalSize") : intAt(box, "size");
  // With offset 0, one item and a total of 5, the next offset is 1. An empty page ends the listing
  // whatever the total says, or the caller would ask for the same offset again.
  if (!items.empty() && total && end < *total) result.nextOffset = end;
  co_return result;
}

QCoro::Task<BrowseResult> PlexPlugin::search(QString query, BrowseRequest request,
                                             CallContext context) {
  // Without a parent the search covers the whole library and not the folder it started from.
  request.parent.reset();
  request.query = query;
  QCoro::Task<BrowseResult> listing = browse(std::move(request), std::move(context));
  co_return co_await std::move(listing);
}

QCoro::Task<std::shared_ptr<PlayableStream>> PlexPlugin::resolve(ResolveRequest request,
                                                                 CallContext context) {
  auto self = shared_from_this();
  checkOwnership(config_.id, request.ref, context);
  QString key;
  // A "part:" id already holds the file's path and needs no lookup. Other ids are asked for first
  // and must lead to exactly one part.
  if (request.ref.id.startsWith(QLatin1String("part:"))) {
    key = request.ref.id.mid(5);
  } else {
    QCoro::Task<Json> getting = http_->json(request.ref.id, {}, plexDetailShape());
    const Json answer = co_await std::move(getting);
    const QList<Json> found = parts(answer);
    if (found.isEmpty())
      throw PluginException(ErrorCode::notFound, mediaText(MediaText::NoPlayableFile), false);
    if (found.size() > 1)
      throw PluginException(ErrorCode::unsupported, mediaText(MediaText::MultipleParts), false);
    const auto partKey = jsonString(found.first(), "key");
    if (!partKey) throw FormatError("The Plex part has no key.");
    key = *partKey;
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> streaming = http_->stream(key);
  co_return co_await std::move(streaming);
}

QCoro::Task<QByteArray> PlexPlugin::readAttachment(ResourceRef ref, CallContext context,
                                                   qint64 maxBytes) {
  auto self = shared_from_this();
  const ServerArtwork artwork = checkServerArtwork(config_.id, ref, context, maxBytes);
  // A kind other than "poster" reads the art image. The missing leading slash makes no difference,
  // as SourceHttp::uri strips it anyway.
  const QString path = QStringLiteral("library/metadata/%1/%2")
                           .arg(plexEncoded(artwork.itemId), artwork.kind == QLatin1String("poster")
                                                             ? QStringLiteral("thumb")
                                                             : QStringLiteral("art"));
  QCoro::Task<QByteArray> reading = http_->attachment(path, maxBytes);
  co_return co_await std::move(reading);
}

QCoro::Task<MetadataResult> PlexPlugin::lookup(MetadataRequest request, CallContext context) {
  auto self = shared_from_this();
  checkMetadataRequest(config_.id, request, context);
  QCoro::Task<Json> getting =
      http_->json(QStringLiteral("library/metadata/") + plexEncoded(request.ref->id), {},
                  plexDetailShape());
  const Json answer = co_await std::move(getting);
  const Json& metadata = metadataOf(answer);
  std::optional<SourceMediaInfo> info;
  // Two items or none leave info empty, so matchedDetails gets nothing that could match the
  // request.
  if (metadata.size() == 1) info = plexInfo(metadata[0]);
  co_return matchedDetails(info, request, config_.id);
}

QCoro::Task<void> PlexPlugin::dispose() {
  // Ends the connections still open; requests made after this fail in SourceHttp::connect.
  http_->close();
  co_return;
}

}  // namespace cdl::sources
