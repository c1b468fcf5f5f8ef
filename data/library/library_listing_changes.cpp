// Cheap questions a visible grid asks to patch only the tiles that changed.
#include <algorithm>

#include "data/library/library_repository.h"

namespace cdl {

namespace {

// The query in listingChangesSince() has LIMIT 201, one more than this, so that exceeding the
// limit can be noticed. Change both together.
constexpr int kPatchLimit = 200;

// Sorted so that equal sets give equal text, which posterRevision() needs because its result is
// compared as a string.
Json idSetJson(const QSet<QString>& ids) {
  QStringList list(ids.begin(), ids.end());
  std::sort(list.begin(), list.end());
  return jsonTextList(list);
}

// Reads the first column only, dropping NULLs and merging duplicates.
QSet<QString> textColumn(sql::Database& db, const LibrarySql& query) {
  QSet<QString> values;
  auto statement = prepareLibrarySql(db, query);
  while (statement.step()) {
    if (!statement.isNull(0)) values.insert(statement.textAt(0));
  }
  return values;
}

}  // namespace

int64_t LibraryRepository::progressRevision() { return revisionOf("progress"); }

// Joins the listing counter with the other inputs that decide visibility into one text. It can be
// tested for equality but has no order, unlike the numeric counters.
QString LibraryRepository::posterRevision() {
  Json revision = Json::array();
  revision.push_back(revisionOf("listing"));
  revision.push_back(jsonTextList(enabledFileSourceIds()));
  revision.push_back(idSetJson(hiddenMedia()));
  revision.push_back(activeAccount().toStdString());
  revision.push_back(sourceVisibilitySql().keyForm());
  return QString::fromStdString(revision.dump());
}

LibraryListingChanges LibraryRepository::listingChangesSince(int64_t revision) {
  LibraryListingChanges changes;
  auto statement = library_.prepare(
      "SELECT media_id,structural_revision FROM library_changes WHERE revision>? LIMIT 201");
  statement.bind(1, static_cast<long long>(revision));
  int count = 0;
  bool structural = false;
  while (statement.step()) {
    ++count;
    changes.mediaIds.insert(statement.textAt(0));
    // A change can be newer than the caller's revision while its last structural change is older.
    // Seen from revision 10, a row with revision 12 and structural_revision 8 needs only a patch.
    if (statement.int64At(1) > revision) structural = true;
  }
  changes.structural = count > kPatchLimit || structural;
  return changes;
}

// Climbs at most two levels, enough to get from an episode through its season to its series. The
// given ids are part of the result.
QSet<QString> LibraryRepository::affectedListingIds(const QSet<QString>& mediaIds) {
  QSet<QString> result = mediaIds;
  QSet<QString> frontier = mediaIds;
  for (int level = 0; level < 2 && !frontier.isEmpty(); ++level) {
    LibrarySql parents(
        "SELECT parent_id FROM metadata_relations WHERE child_id IN (SELECT value FROM "
        "json_each(?)) "
        "UNION SELECT parent.media_id FROM source_media child JOIN source_media parent ON "
        "parent.source=child.source AND parent.source_key=child.parent_key WHERE child.media_id IN "
        "(SELECT value FROM json_each(?))");
    parents.bind(idSetJson(frontier)).bind(idSetJson(frontier));
    QSet<QString> next;
    for (const QString& parent : textColumn(library_, parents)) {
      // Skipping ids already found avoids repeated lookups and keeps a cycle from feeding the
      // frontier.
      if (!result.contains(parent)) next.insert(parent);
    }
    result.unite(next);
    frontier = next;
  }
  return result;
}

// A matched movie or episode gives provider:kind:id, such as tmdb:movie:1. Others fall back to
// their own id, also when a part is NULL, since that makes the whole concatenation NULL.
QSet<QString> LibraryRepository::groupKeys(const QSet<QString>& mediaIds) {
  LibrarySql keys(
      "SELECT COALESCE(CASE WHEN json_extract(s.association,'$.kind') IN ('movie','episode') THEN "
      "json_extract(s.association,'$.provider')||':'||json_extract(s.association,'$.kind')||':'||"
      "json_extract(s.association,'$.id') END,m.id) FROM media m LEFT JOIN metadata_state s ON "
      "s.media_id=m.id WHERE m.id IN (SELECT value FROM json_each(?))");
  keys.bind(idSetJson(mediaIds));
  return textColumn(library_, keys);
}

// Uses the same column names as query(), so a tile can be compared key by key. Visibility is not
// tested here, and ids absent from library_display yield no row.
LibraryRows LibraryRepository::tileSnapshots(const QSet<QString>& mediaIds) {
  LibrarySql tiles(
      "SELECT d.media_id AS id,d.title,d.fields AS metadata_fields,"
      "(SELECT descriptor FROM artwork_selections WHERE media_id=d.media_id AND type='poster') AS "
      "poster_artwork,"
      "(SELECT descriptor FROM artwork_selections WHERE media_id=d.media_id AND type='thumbnail') "
      "AS thumbnail_artwork,"
      "(SELECT descriptor FROM artwork_selections WHERE media_id=d.media_id AND type='backdrop') "
      "AS backdrop_artwork "
      "FROM library_display d WHERE d.media_id IN (SELECT value FROM json_each(?)) ORDER BY "
      "d.media_id");
  tiles.bind(idSetJson(mediaIds));
  return readRows(library_, tiles);
}

}  // namespace cdl
