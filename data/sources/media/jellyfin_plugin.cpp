/*
 * Turns a Jellyfin style media server into a browsable source: it lists items, resolves them to
 * streams, reads artwork and looks up metadata. browse and search end in pageOf, whose entries
 * carry references that resolve takes apart again; videos of a Jellyfin source then go through
 * playback, other media get a plain stream address. Items met on the way are kept in a small cache
 * that lookup asks before the server. Coroutines that use the plugin after a suspension hold it
 * through shared_from_this. dispose closes the connection last, because releasing streams still
 * needs it.
 */
#include "data/sources/media/jellyfin_plugin.h"

#include <QDateTime>

#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/media/media_server_common.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl::sources {
namespace {

QString encoded(const QString& id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

PluginException failure(ErrorCode code, MediaText text) {
  return PluginException(code, mediaText(text), false);
}

// Drops items that are neither a folder nor video or audio; pageOf still counts them in its
// offsets.
bool listed(const Json& item) {
  const auto type = textAt(item, "MediaType");
  return isTrue(item, "IsFolder") || type == QStringLiteral("Video") ||
         type == QStringLiteral("Audio");
}

// What a page or an item answer keeps: the fields read here, every list bounded, so that an
// answer of many megabytes costs about its own size. A listed item needs two media sources at
// most (whether it has versions); an item read alone keeps its versions.
JsonShape jellyfinItemShape(std::size_t sources) {
  using S = JsonShape;
  // A field that jellyfinInfo, entry, pageOf or resolve starts to read must be added here as well,
  // or it will look absent in the answer.
  return S::object({
      {"Id", S()},
      {"Name", S()},
      {"Type", S()},
      {"MediaType", S()},
      {"IsFolder", S()},
      {"Container", S()},
      {"MediaSourceCount", S()},
      {"MediaSources",
       S::array(sources, S::object({{"Id", S()}, {"Name", S()}, {"Container", S()}}))},
      {"ParentId", S()},
      {"ProductionYear", S()},
      {"ParentIndexNumber", S()},
      {"IndexNumber", S()},
      {"Overview", S()},
      {"OriginalTitle", S()},
      {"Genres", S::array(JellyfinPlugin::kMaxListedValues)},
      {"ProviderIds", S::anyMembers(JellyfinPlugin::kMaxListedValues)},
      {"ImageTags", S::object({{"Primary", S()}})},
      {"BackdropImageTags", S::array(1)},
  });
}

const JsonShape& jellyfinDetailShape() {
  static const JsonShape shape = jellyfinItemShape(JellyfinPlugin::kMaxVersions);
  return shape;
}

JsonShape jellyfinPageShape(qint64 items) {
  // items is the page limit plus one probe item; a smaller bound would cut the item that tells
  // pageOf there is more.
  return JsonShape::object({{"Items", JsonShape::array(std::size_t(items), jellyfinItemShape(2))},
                            {"TotalRecordCount", JsonShape()}});
}

}  // namespace

// Maps a server item to the source's own media fields. It gives nullopt when Id or Type is no text
// or the type is not in the table; entry then still lists the item, just without media.
std::optional<SourceMediaInfo> jellyfinInfo(const Json& item) {
  const Json& id = member(item, "Id");
  if (!id.is_string()) return std::nullopt;
  static const QHash<QString, QString> kKinds{
      {QStringLiteral("Movie"), QStringLiteral("movie")},
      {QStringLiteral("Series"), QStringLiteral("series")},
      {QStringLiteral("Season"), QStringLiteral("season")},
      {QStringLiteral("Episode"), QStringLiteral("episode")},
      {QStringLiteral("Audio"), QStringLiteral("audio")},
      {QStringLiteral("Video"), QStringLiteral("video")},
      {QStringLiteral("MusicVideo"), QStringLiteral("video")},
  };
  const Json& type = member(item, "Type");
  if (!type.is_string()) return std::nullopt;
  const auto kind = kKinds.find(QString::fromStdString(type.get<std::string>()));
  if (kind == kKinds.end()) return std::nullopt;
  SourceMediaInfo info;
  info.id = QString::fromStdString(id.get<std::string>());
  info.title = titleOr(jsonString(item, "Name"));
  info.kind = *kind;
  if (member(item, "ParentId").is_string()) info.parentId = textAt(item, "ParentId");
  info.year = intAt(item, "ProductionYear");
  info.season = intAt(item, "ParentIndexNumber");
  info.index = intAt(item, "IndexNumber");
  if (item.contains("Overview")) info.info["overview"] = item["Overview"];
  if (item.contains("OriginalTitle")) info.info["originalTitle"] = item["OriginalTitle"];
  if (item.contains("Genres")) info.info["genres"] = item["Genres"];
  const Json& providers = member(item, "ProviderIds");
  if (providers.is_object()) {
    for (auto it = providers.begin(); it != providers.end(); ++it) {
      if (it->is_null()) continue;
      // A number 603 becomes the text 603 through dump; text is read with get, because dump would
      // add quotes.
      const QString value = it->is_string() ? QString::fromStdString(it->get<std::string>())
                                            : QString::fromStdString(it->dump());
      info.providerIds.insert(QString::fromStdString(it.key()).toLower(), value);
    }
  }
  if (member(item, "ImageTags").is_object() && item["ImageTags"].contains("Primary"))
    info.artwork << QStringLiteral("poster");
  if (!arrayAt(item, "BackdropImageTags").empty()) info.artwork << QStringLiteral("backdrop");
  return info;
}

JellyfinPlugin::JellyfinPlugin(SourceConfig config, std::shared_ptr<SourceHttp> http)
    : config_(std::move(config)), http_(std::move(http)) {}

JellyfinPlugin::~JellyfinPlugin() = default;

QString JellyfinPlugin::itemPath(const QString& itemId) const {
  // Both values go in through one arg call. In chained calls an encoded id such as a%2Fb would
  // have its %2 taken for the second placeholder.
  return QStringLiteral("Users/%1/Items/%2").arg(encoded(config_.userId), encoded(itemId));
}

// Reads an item and caches the result under its id, replacing an older copy. After dispose the
// info is still returned but no longer stored, so a late answer does not refill the cache.
std::optional<SourceMediaInfo> JellyfinPlugin::remember(const Json& item) {
  auto info = jellyfinInfo(item);
  if (!info || disposed_) return info;
  // An id must stand in cacheOrder_ once. A stale earlier position would make the loop below evict
  // the entry just refreshed.
  if (cache_.contains(info->id)) cacheOrder_.remove(info->id);
  cache_.insert(info->id, Cached{nowMs(), *info});
  cacheOrder_.push_back(info->id);
  while (int(cacheOrder_.size()) > kCacheSize) {
    cache_.remove(cacheOrder_.front());
    cacheOrder_.pop_front();
  }
  return info;
}

// An item with several versions becomes a folder: i1 with MediaSourceCount 3 gets the reference
// versions:i1, whose page lists version:i1:ms1 and so on for resolve.
SourceEntry JellyfinPlugin::entry(const Json& item) {
  const qint64 sourceCount = intAt(item, "MediaSourceCount").value_or(0);
  const bool versions =
      sourceCount >= 2 || (sourceCount < 2 && arrayAt(item, "MediaSources").size() > 1);
  const Json& id = member(item, "Id");
  if (!id.is_string()) throw FormatError("A Jellyfin item has no text id.");
  SourceEntry entry;
  const QString itemId = QString::fromStdString(id.get<std::string>());
  entry.ref = ResourceRef{config_.id, versions ? QStringLiteral("versions:") + itemId : itemId};
  entry.name = titleOr(jsonString(item, "Name"));
  entry.isFolder = versions || isTrue(item, "IsFolder");
  entry.media = remember(item);
  return entry;
}

QCoro::Task<BrowseResult> JellyfinPlugin::browse(BrowseRequest request, CallContext context) {
  checkOwnership(config_.id, request.parent, context);
  // The key holds the request fields that pageOf reads, so a new field that changes the page
  // belongs here too. As JSON, a missing query (null) stays distinct from an empty one, as in
  // ["f1",null,0,50].
  Json key = Json::array();
  key.push_back(request.parent ? Json(request.parent->id.toStdString()) : Json());
  key.push_back(request.query ? Json(request.query->toStdString()) : Json());
  key.push_back(request.offset);
  key.push_back(request.limit);
  std::weak_ptr<JellyfinPlugin> weak = weak_from_this();
  // start holds the plugin weakly and is a plain function that returns pageOf's task, so its
  // captures need not outlive the call.
  auto start = [weak, request]() -> QCoro::Task<BrowseResult> {
    auto self = weak.lock();
    if (!self) throw failure(ErrorCode::cancelled, MediaText::ConnectionClosed);
    return self->pageOf(request);
  };
  QCoro::Task<BrowseResult> listing = listings_.run(dumpJson(key), start);
  co_return co_await std::move(listing);
}

QCoro::Task<BrowseResult> JellyfinPlugin::search(QString query, BrowseRequest request,
                                                 CallContext context) {
  // A search covers the whole source, whatever folder the request named; pageOf adds Recursive for
  // it.
  request.parent.reset();
  request.query = query;
  QCoro::Task<BrowseResult> listing = browse(std::move(request), std::move(context));
  co_return co_await std::move(listing);
}

QCoro::Task<BrowseResult> JellyfinPlugin::pageOf(BrowseRequest request) {
  auto self = shared_from_this();
  if (request.parent && request.parent->id.startsWith(QLatin1String("versions:"))) {
    const QString itemId = request.parent->id.mid(9);
    QCoro::Task<Json> getting = http_->json(itemPath(itemId), {}, jellyfinDetailShape());
    const Json item = co_await std::move(getting);
    const auto info = remember(item);
    QList<SourceEntry> entries;
    for (const Json& source : arrayAt(item, "MediaSources")) {
      if (!source.is_object()) continue;
      const QString sourceId = textAt(source, "Id").value_or(QString());
      SourceEntry entry;
      entry.ref = ResourceRef{config_.id, QStringLiteral("version:%1:%2").arg(itemId, sourceId)};
      const auto name = jsonString(source, "Name");
      entry.name = name ? *name : sourceId;
      entry.media = info;
      entries << entry;
    }
    co_return pageEntries(entries, request);
  }
  const qint64 limit = std::clamp<qint64>(request.limit, 1, 200);
  QueryItems query;
  if (request.parent) query.emplaceBack(QStringLiteral("ParentId"), request.parent->id);
  if (request.query) {
    query.emplaceBack(QStringLiteral("SearchTerm"), *request.query);
    query.emplaceBack(QStringLiteral("Recursive"), QStringLiteral("true"));
  }
  query.emplaceBack(QStringLiteral("StartIndex"), QString::number(request.offset));
  // One item more than the page shows whether another page follows, as the total is switched off
  // below. With limit 50, 51 items come back if there is more, 50 are used and the next offset is
  // 50 higher.
  query.emplaceBack(QStringLiteral("Limit"), QString::number(limit + 1));
  query.emplaceBack(QStringLiteral("EnableTotalRecordCount"), QStringLiteral("false"));
  query.emplaceBack(QStringLiteral("EnableUserData"), QStringLiteral("false"));
  query.emplaceBack(QStringLiteral("ImageTypeLimit"), QStringLiteral("1"));
  query.emplaceBack(
      QStringLiteral("Fields"),
      QStringLiteral("MediaSourceCount,ParentId,Overview,Genres,ProviderIds,OriginalTitle"));
  query.emplaceBack(QStringLiteral("SortBy"), QStringLiteral("SortName"));
  query.emplaceBack(QStringLiteral("SortOrder"), QStringLiteral("Ascending"));
  QCoro::Task<Json> getting =
      http_->json(QStringLiteral("Users/%1/Items").arg(encoded(config_.userId)), query,
                  jellyfinPageShape(limit + 1));
  const Json answer = co_await std::move(getting);
  const Json& items = arrayAt(answer, "Items");
  const qint64 taken = std::min<qint64>(qint64(items.size()), limit);
  BrowseResult result;
  // Items that listed drops still count in taken, because offsets count the server's items. A page
  // may therefore have few or no entries and yet a next offset.
  for (qint64 i = 0; i < taken; ++i) {
    const Json& item = items[size_t(i)];
    if (listed(item)) result.entries << entry(item);
  }
  // An empty answer ends the listing; a next offset equal to the current one would repeat forever.
  if (taken > 0) {
    // A total, if the server sends one anyway, catches short pages: 40 items from offset 0 with a
    // total of 100 continue at 40.
    if (qint64(items.size()) > limit) {
      result.nextOffset = request.offset + taken;
    } else if (const auto total = intAt(answer, "TotalRecordCount");
               total && request.offset + taken < *total) {
      result.nextOffset = request.offset + taken;
    }
  }
  co_return result;
}

// Turns a reference into a stream. The item is fetched anew rather than taken from the cache,
// since jellyfinInfo keeps no media sources.
QCoro::Task<std::shared_ptr<PlayableStream>> JellyfinPlugin::resolve(ResolveRequest request,
                                                                     CallContext context) {
  auto self = shared_from_this();
  checkOwnership(config_.id, request.ref, context);
  QString itemId = request.ref.id;
  std::optional<QString> sourceId;
  if (itemId.startsWith(QLatin1String("version:"))) {
    // version:i1:ms1 splits into version, i1 and ms1; value gives an empty text for a missing part
    // instead of failing.
    const QStringList parts = itemId.split(QLatin1Char(':'));
    itemId = parts.value(1);
    sourceId = parts.value(2);
  }
  QCoro::Task<Json> getting = http_->json(itemPath(itemId), {}, jellyfinDetailShape());
  const Json item = co_await std::move(getting);
  const auto mediaType = textAt(item, "MediaType");
  const bool video = mediaType == QStringLiteral("Video");
  if (isTrue(item, "IsFolder") || (!video && mediaType != QStringLiteral("Audio")))
    throw failure(ErrorCode::invalidInput, MediaText::ChooseMedia);
  const Json& sources = arrayAt(item, "MediaSources");
  if (sources.empty()) throw failure(ErrorCode::notFound, MediaText::NoPlayableVersion);
  // Without a version in the reference just a single source is accepted. With several, or when the
  // named version is gone, chosen stays null and the call fails with ChooseVersionAgain.
  const Json* chosen = nullptr;
  if (sourceId) {
    for (const Json& source : sources)
      if (textAt(source, "Id") == *sourceId) {
        chosen = &source;
        break;
      }
  } else if (sources.size() == 1) {
    chosen = &sources[0];
  }
  if (!chosen) throw failure(ErrorCode::invalidInput, MediaText::ChooseVersionAgain);
  const QString mediaSourceId = textAt(*chosen, "Id").value_or(QString());
  // Video of a Jellyfin source is negotiated, so that the server can transcode. Other media ask
  // for the static file and get no entry in playback_, hence no stop report.
  if (config_.kind == SourceKind::jellyfin && video) {
    QCoro::Task<std::shared_ptr<PlayableStream>> negotiating =
        playback(encoded(itemId), mediaSourceId, false);
    co_return co_await std::move(negotiating);
  }
  const QString container =
      jsonString(*chosen, "Container")
          .value_or(jsonString(item, "Container").value_or(QStringLiteral("bin")));
  const QString path =
      QStringLiteral("%1/%2/stream")
          .arg(video ? QStringLiteral("Videos") : QStringLiteral("Audio"), encoded(itemId));
  const QueryItems query{{QStringLiteral("Static"), QStringLiteral("true")},
                         {QStringLiteral("MediaSourceId"), mediaSourceId}};
  QCoro::Task<std::shared_ptr<PlayableStream>> streaming =
      http_->stream(path, QStringLiteral("media.") + container, query);
  co_return co_await std::move(streaming);
}

QCoro::Task<QByteArray> JellyfinPlugin::readAttachment(ResourceRef ref, CallContext context,
                                                       qint64 maxBytes) {
  auto self = shared_from_this();
  const ServerArtwork artwork = checkServerArtwork(config_.id, ref, context, maxBytes);
  // Any artwork kind but poster is read as the backdrop. Index 0 is the first image, in line with
  // the item shape, which keeps one backdrop tag.
  const bool poster = artwork.kind == QLatin1String("poster");
  const QString path = QStringLiteral("Items/%1/Images/%2/0")
                           .arg(encoded(artwork.itemId),
                                poster ? QStringLiteral("Primary") : QStringLiteral("Backdrop"));
  const QueryItems query{
      {QStringLiteral("MaxWidth"), poster ? QStringLiteral("780") : QStringLiteral("1920")},
      {QStringLiteral("Quality"), QStringLiteral("85")}};
  QCoro::Task<QByteArray> reading = http_->attachment(path, maxBytes, query);
  co_return co_await std::move(reading);
}

QCoro::Task<MetadataResult> JellyfinPlugin::lookup(MetadataRequest request, CallContext context) {
  auto self = shared_from_this();
  checkMetadataRequest(config_.id, request, context);
  QCoro::Task<std::optional<SourceMediaInfo>> looking = lookupItem(request.ref->id);
  const auto info = co_await std::move(looking);
  co_return matchedDetails(info, request, config_.id);
}

QCoro::Task<std::optional<SourceMediaInfo>> JellyfinPlugin::lookupItem(QString itemId) {
  auto self = shared_from_this();
  const auto cached = cache_.constFind(itemId);
  if (cached != cache_.constEnd() && nowMs() - cached->atMs < kCacheAgeMs) co_return cached->info;
  std::weak_ptr<JellyfinPlugin> weak = weak_from_this();
  auto start = [weak, itemId]() -> QCoro::Task<std::optional<SourceMediaInfo>> {
    auto plugin = weak.lock();
    if (!plugin) throw failure(ErrorCode::cancelled, MediaText::ConnectionClosed);
    return plugin->fetchItem(itemId);
  };
  QCoro::Task<std::optional<SourceMediaInfo>> flight = lookups_.run(itemId, start);
  co_return co_await std::move(flight);
}

// An item without a usable info is not cached, so the next lookup asks the server again; others
// are answered from the cache until kCacheAgeMs has passed or they are evicted.
QCoro::Task<std::optional<SourceMediaInfo>> JellyfinPlugin::fetchItem(QString itemId) {
  auto self = shared_from_this();
  QCoro::Task<Json> getting = http_->json(itemPath(itemId), {}, jellyfinDetailShape());
  const Json item = co_await std::move(getting);
  co_return remember(item);
}

QCoro::Task<void> JellyfinPlugin::dispose() {
  auto self = shared_from_this();
  // Set first, so that item answers still under way find it and leave the cleared cache empty.
  disposed_ = true;
  cache_.clear();
  cacheOrder_.clear();
  // A copy, because releasing a handle ends in releaseHandle, which erases from playback_ while
  // this coroutine walks the handles.
  const auto open = playback_;
  std::vector<QCoro::Task<void>> releases;
  // QCoro tasks start when called, so the releases run side by side; the loop below collects them,
  // and a failure of one does not leave the others unawaited.
  for (const auto& handle : open) releases.push_back(handle->release());
  std::exception_ptr first;
  for (auto& release : releases) {
    try {
      co_await std::move(release);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  http_->close();
  if (first) std::rethrow_exception(first);
}

}  // namespace cdl::sources
