// The reads of a media detail page: one request answers whether what the page holds is still
// current and, when it is not, everything the page shows, inside one read transaction.
#include <QSet>
#include <algorithm>
#include <functional>

#include "data/library/library_ingest.h"
#include "data/library/library_repository.h"
#include "data/metadata/metadata_repository.h"

namespace cdl {

namespace {

constexpr int kDetailChildLimit = 500;
constexpr int kDetailPlayableDepth = 2;

QCoro::Task<LibraryRows> detailReadyRows(LibraryRows rows) { co_return rows; }

QStringList detailTextList(const Json& request, const char* key) {
  QStringList values;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return values;
  for (const auto& value : *it) {
    if (value.is_string()) values << QString::fromStdString(value.get<std::string>());
  }
  return values;
}

int64_t detailKey(const Json& keys, const char* name) {
  if (!keys.is_object()) return -1;
  auto it = keys.find(name);
  return it != keys.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

// What a page shows of a media's artwork: its selections and, for the item itself, the ids of its
// logo candidates; equal texts draw the same pictures.
std::string detailArtworkKey(sql::Database& library, MetadataRepository& metadata,
                             const QString& mediaId, bool candidates) {
  QString key = library
                    .queryText("SELECT group_concat(type || '=' || descriptor, char(10)) FROM "
                               "(SELECT type, descriptor FROM artwork_selections WHERE "
                               "media_id=? ORDER BY type)",
                               mediaId)
                    .value_or(QString());
  if (candidates) {
    for (const ArtworkDescriptor& artwork : metadata.artworkCandidates(mediaId))
      key += QLatin1Char('\n') + artwork.id;
  }
  return key.toStdString();
}

bool isSeasonRow(const LibraryRow& row) {
  auto it = row.find("kind");
  return it != row.end() && it->is_string() && it->get<std::string>() == "season";
}

}  // namespace

LibraryRows LibraryRepository::collectionOf(const QString& mediaId) {
  auto fields =
      library_.queryText("SELECT fields FROM metadata_projection WHERE media_id=?", mediaId);
  if (!fields) return {};
  const auto decoded = tryParseJson(fields->toUtf8());
  if (!decoded || !decoded->is_object()) return {};
  auto collection = decoded->find("collection");
  if (collection == decoded->end() || !collection->is_object()) return {};
  auto id = collection->find("id");
  if (id == collection->end() || !id->is_string()) return {};
  return collectionMembers(QString::fromStdString(id->get<std::string>()));
}

QStringList LibraryRepository::playableResources(const QString& mediaId) {
  QStringList result;
  QSet<QString> visited;
  LibraryIngest files(*this);
  // Depth first: the item's files, then each child's files before the next child.
  std::function<void(const QString&, int)> visit = [&](const QString& id, int depth) {
    if (visited.contains(id)) return;
    visited.insert(id);
    for (const Json& row : files.resources(id)) result << rowText(row, "id");
    if (depth >= kDetailPlayableDepth) return;
    for (const LibraryRow& child : children(id, kDetailChildLimit)) {
      visit(rowText(child, "id"), depth + 1);
    }
  };
  visit(mediaId, 0);
  return result;
}

bool LibraryRepository::isWatched(const QString& mediaId) {
  const QStringList files = playableResources(mediaId);
  if (files.isEmpty()) return false;
  for (const QString& file : files) {
    const auto row = checkpoint(file);
    if (!row || row->value("completed", Json(0)) != Json(1)) return false;
  }
  return true;
}

// Request: "mediaId"; "keys" as the last answer gave them (absent or null: never read, so
// everything loads); "watch": the media ids whose change drops what the caller holds;
// "resources": the version ids whose progress it holds; "want": media ids whose children and
// versions it asks for beyond the page's own; "wantAgain": those it holds already, read again
// when everything reloads.
//
// Answer: "keys" {"listing", "config", "visibility", "progress"}; "reload": "full" (the
// caller drops everything and takes "fields", "associated", "children", "versions",
// "progress", "collection", "watched", "related": the fields of the children, the seasons'
// episodes and the collection members as JSON texts, and "artwork": a text per media of those
// and the item naming the artwork shown for it), "progress" (only "progress" and "watched" are
// new) or "none"; "children" and "versions" of the wanted ids come with any of them. "scope" is
// true when a full reload was not caused by a change of a listed media (the first read, source
// settings or the visibility moved), so that anything the page shows may differ.
LibraryRow LibraryRepository::detailRead(const Json& request) {
  const QString mediaId = rowText(request, "mediaId");
  const Json stored = request.value("keys", Json(nullptr));

  Json keys = Json::object();
  keys["listing"] = revisionOf("listing");
  keys["config"] = configuration_.dataVersion();
  Json visibility = Json::array();
  visibility.push_back(jsonTextList(enabledFileSourceIds()));
  const QSet<QString> hiddenSet = hiddenMedia();
  QStringList hidden(hiddenSet.begin(), hiddenSet.end());
  std::sort(hidden.begin(), hidden.end());
  visibility.push_back(jsonTextList(hidden));
  visibility.push_back(activeAccount().toStdString());
  visibility.push_back(sourceVisibilitySql().keyForm());
  keys["visibility"] = visibility.dump();
  keys["progress"] = progressRevision();

  const int64_t storedListing = detailKey(stored, "listing");
  const bool scope = storedListing < 0 ||
                     detailKey(stored, "config") != keys["config"].get<int64_t>() ||
                     !stored.contains("visibility") || stored["visibility"] != keys["visibility"];
  bool full = scope;
  if (!full && storedListing != keys["listing"].get<int64_t>()) {
    const LibraryListingChanges changes = listingChangesSince(storedListing);
    if (changes.structural) {
      full = true;
    } else {
      const QStringList watchList = detailTextList(request, "watch");
      const QSet<QString> watched(watchList.begin(), watchList.end());
      full = std::any_of(changes.mediaIds.begin(), changes.mediaIds.end(),
                         [&](const QString& id) { return watched.contains(id); });
    }
  }
  const bool progressMoved =
      full || detailKey(stored, "progress") != keys["progress"].get<int64_t>();

  LibraryRow answer = Json::object();
  answer["keys"] = keys;
  answer["reload"] = full ? "full" : (progressMoved ? "progress" : "none");
  answer["scope"] = scope;

  Json childMap = Json::object();
  Json versionMap = Json::object();
  QStringList versionOwners;
  QStringList childOwners;
  const auto readChildren = [&](const QString& id) {
    if (childMap.contains(id.toStdString())) return;
    Json list = Json::array();
    for (LibraryRow& row : this->children(id, kDetailChildLimit)) list.push_back(std::move(row));
    childMap[id.toStdString()] = std::move(list);
    childOwners << id;
  };
  const auto readVersions = [&](const QString& id) {
    if (versionMap.contains(id.toStdString())) return;
    Json list = Json::array();
    for (LibraryRow& row : this->versions(id)) list.push_back(std::move(row));
    versionMap[id.toStdString()] = std::move(list);
    versionOwners << id;
  };

  QStringList progressOf;
  if (full) {
    const std::string text = metadata().fields(mediaId).dump();
    answer["fields"] = text;
    answer["associated"] = metadata().association(mediaId).has_value();
    readChildren(mediaId);
    readVersions(mediaId);
    for (const Json& child : Json(childMap[mediaId.toStdString()])) {
      const QString childId = rowText(child, "id");
      readVersions(childId);
      if (!isSeasonRow(child)) continue;
      readChildren(childId);
      for (const Json& episode : Json(childMap[childId.toStdString()]))
        readVersions(rowText(episode, "id"));
    }
    Json members = Json::array();
    for (LibraryRow& row : collectionOf(mediaId)) members.push_back(std::move(row));
    // The fields of every item the page lists beside the media itself, as JSON texts.
    Json related = Json::object();
    Json artwork = Json::object();
    artwork[mediaId.toStdString()] = detailArtworkKey(library_, metadata(), mediaId, true);
    const auto relate = [&](const Json& rows) {
      for (const Json& row : rows) {
        const QString id = rowText(row, "id");
        if (id == mediaId || related.contains(id.toStdString())) continue;
        related[id.toStdString()] = metadata().fields(id).dump();
        artwork[id.toStdString()] = detailArtworkKey(library_, metadata(), id, false);
      }
    };
    for (auto it = childMap.begin(); it != childMap.end(); ++it) relate(it.value());
    relate(members);
    answer["related"] = std::move(related);
    answer["artwork"] = std::move(artwork);
    answer["collection"] = std::move(members);
  } else if (progressMoved) {
    progressOf = detailTextList(request, "resources");
  }
  QStringList wanted = detailTextList(request, "want");
  if (full) wanted << detailTextList(request, "wantAgain");
  for (const QString& id : wanted) {
    readChildren(id);
    readVersions(id);
  }
  for (const QString& owner : versionOwners) {
    for (const Json& version : versionMap[owner.toStdString()])
      progressOf << rowText(version, "id");
  }

  if (full || progressMoved || !progressOf.isEmpty()) {
    Json progress = Json::object();
    for (const QString& resource : progressOf) {
      if (progress.contains(resource.toStdString())) continue;
      auto row = checkpoint(resource);
      progress[resource.toStdString()] = row ? std::move(*row) : Json(nullptr);
    }
    answer["progress"] = std::move(progress);
  }
  if (full || progressMoved) answer["watched"] = isWatched(mediaId);
  answer["children"] = std::move(childMap);
  answer["versions"] = std::move(versionMap);
  return answer;
}

QCoro::Task<LibraryRows> LibraryRepository::detailAsync(Json request) {
  if (!backgroundQueries()) {
    LibraryRows rows;
    rows.push_back(detailRead(request));
    return detailReadyRows(std::move(rows));
  }
  request["operation"] = "detail";
  request["enabled"] = jsonTextList(enabledFileSourceIds());
  const QSet<QString> hiddenSet = hiddenMedia();
  QStringList hidden(hiddenSet.begin(), hiddenSet.end());
  std::sort(hidden.begin(), hidden.end());
  request["hidden"] = jsonTextList(hidden);
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(request), activeAccount(),
                   progressOwner());
}

}  // namespace cdl
