// What library tiles show besides their listing rows, read for a whole page at once.
#include <QSet>
#include <algorithm>

#include "data/library/library_query_worker.h"
#include "data/library/library_repository.h"

namespace cdl {

namespace {

// Passed to children() as its limit, so the child and season counts of a tile come from a listing
// bounded by this number.
constexpr int kTileChildrenLimit = 200;

// Wraps rows that are already at hand in a task, which lets tileDetailsAsync stay a plain function
// that returns tasks instead of being a coroutine itself.
QCoro::Task<LibraryRows> readyTileRows(LibraryRows rows) { co_return rows; }

}  // namespace

// Reads the tiles and the set of ids with children in two queries for the whole page, then lists
// children per id just where that set and the kind call for it. Rows come back in the order of
// mediaIds; unknown ids are left out and a repeated id gives one row.
LibraryRows LibraryRepository::tileDetails(const QStringList& mediaIds) {
  LibrarySql tiles(
      "SELECT m.id,m.title,pr.fields AS projected,"
      "(SELECT descriptor FROM artwork_selections WHERE media_id=m.id AND type='poster') AS "
      "poster_artwork,"
      "(SELECT descriptor FROM artwork_selections WHERE media_id=m.id AND type='thumbnail') AS "
      "thumbnail_artwork,"
      "(SELECT descriptor FROM artwork_selections WHERE media_id=m.id AND type='backdrop') AS "
      "backdrop_artwork "
      "FROM media m LEFT JOIN metadata_projection pr ON pr.media_id=m.id "
      "WHERE m.id IN (SELECT value FROM json_each(?))");
  tiles.bind(jsonTextList(mediaIds));
  // The ids that have any child at all, in one pass: the children of the others need no read.
  LibrarySql parents(
      "SELECT DISTINCT p.media_id AS id FROM source_media p JOIN source_media c ON "
      "c.source=p.source AND c.parent_key=p.source_key WHERE p.media_id IN (SELECT value FROM "
      "json_each(?)) UNION SELECT parent_id AS id FROM metadata_relations WHERE parent_id IN "
      "(SELECT value FROM json_each(?))");
  // The list is bound twice because each half of the UNION has its own placeholder.
  parents.bind(jsonTextList(mediaIds)).bind(jsonTextList(mediaIds));
  QSet<QString> withChildren;
  for (const LibraryRow& row : readRows(library_, parents)) withChildren.insert(rowText(row, "id"));
  QHash<QString, LibraryRow> found;
  for (LibraryRow& row : readRows(library_, tiles)) {
    const QString id = rowText(row, "id");
    Json fields = Json::object();
    // The LEFT JOIN keeps media without a projection, whose column is then null; those get a field
    // object holding just the media title. Projection text that is not a JSON object counts as
    // empty fields.
    if (row.contains("projected") && row["projected"].is_string()) {
      fields = parseJson(QString::fromStdString(row["projected"].get<std::string>()));
      if (!fields.is_object()) fields = Json::object();
    } else {
      fields["title"] = row.value("title", Json(""));
    }
    row.erase("projected");
    const Json kind = fields.value("kind", Json(nullptr));
    int childCount = 0;
    int seasonCount = 0;
    // Movies and episodes have no seasons to count; everything else may be a series.
    if (!(kind.is_string() && (kind == "movie" || kind == "episode")) && withChildren.contains(id)) {
      // Three season rows and one of another kind give child_count 4 and season_count 3.
      for (const LibraryRow& child : children(id, kTileChildrenLimit)) {
        ++childCount;
        if (child.value("kind", Json(nullptr)) == "season") ++seasonCount;
      }
    }
    row["metadata_fields"] = fields.dump();
    row["child_count"] = childCount;
    row["season_count"] = seasonCount;
    found.insert(id, std::move(row));
  }
  LibraryRows rows;
  rows.reserve(found.size());
  QSet<QString> seen;
  // The hash has no useful order, so the request's order is restored here: b, a, b with both found
  // gives b, a.
  for (const QString& id : mediaIds) {
    auto it = found.find(id);
    if (it == found.end() || seen.contains(id)) continue;
    seen.insert(id);
    rows.push_back(*it);
  }
  return rows;
}

QCoro::Task<LibraryRows> LibraryRepository::tileDetailsAsync(QStringList mediaIds) {
  if (mediaIds.isEmpty()) return readyTileRows({});
  // Without background queries the read runs on the calling thread and is finished before the task
  // is returned.
  if (!backgroundQueries()) return readyTileRows(tileDetails(mediaIds));
  Json message = Json::object();
  message["operation"] = "tiles";
  message["mediaIds"] = jsonTextList(mediaIds);
  QStringList enabled = enabledFileSourceIds();
  message["enabled"] = jsonTextList(enabled);
  const QSet<QString> hiddenSet = hiddenMedia();
  QStringList hidden(hiddenSet.begin(), hiddenSet.end());
  // A QSet iterates in no fixed order; sorting makes equal hidden sets give the same message.
  std::sort(hidden.begin(), hidden.end());
  message["hidden"] = jsonTextList(hidden);
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(message), activeAccount(), QString());
}

}  // namespace cdl
