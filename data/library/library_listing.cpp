// The paged library listing and the visibility fragments that the other library reads embed.
#include <QCoroTask>
#include <algorithm>

#include "data/library/library_errors.h"
#include "data/library/library_query_worker.h"
#include "data/library/library_repository.h"

namespace cdl {

namespace {

// A new total that finds this many entries in totals_ empties the whole map before it is stored.
constexpr int kTotalsLimit = 32;
// Cursors are dropped one at a time, oldest key first, once this many are held.
constexpr int kCursorLimit = 512;

// A file the current account may play: not a dot file, seen by an enabled file source, not
// excluded by the space's rules. Aliases r (resources) and e (evidence).
constexpr const char* kVisibleFile =
    "substr(r.name,1,1)<>'.' AND e.available=1 AND r.id NOT IN (SELECT id FROM excluded_resources) "
    "AND e.file_source_id IN (SELECT id FROM enabled_sources)";

// Written for the media alias m; callers swap in their own id column.
constexpr const char* kVisibleContainer =
    "NOT (EXISTS (SELECT 1 FROM metadata_relations c WHERE c.parent_id=m.id)"
    " AND NOT EXISTS (SELECT 1 FROM resources r WHERE r.media_id=m.id AND substr(r.name,1,1)<>'.')"
    " AND NOT EXISTS (SELECT 1 FROM metadata_relations c JOIN resources r ON r.media_id=c.child_id"
    " JOIN evidence e ON e.resource_id=r.id WHERE c.parent_id=m.id AND "
    "substr(r.name,1,1)<>'.' AND e.available=1 AND r.id NOT IN (SELECT id FROM excluded_resources) "
    "AND e.file_source_id IN (SELECT id FROM enabled_sources))"
    " AND NOT EXISTS (SELECT 1 FROM metadata_relations c JOIN metadata_relations g ON "
    "g.parent_id=c.child_id JOIN resources r ON r.media_id=g.child_id JOIN evidence e ON "
    "e.resource_id=r.id WHERE c.parent_id=m.id AND "
    "substr(r.name,1,1)<>'.' AND e.available=1 AND r.id NOT IN (SELECT id FROM excluded_resources) "
    "AND e.file_source_id IN (SELECT id FROM enabled_sources))"
    " AND (EXISTS (SELECT 1 FROM metadata_relations c JOIN resources r ON r.media_id=c.child_id "
    "WHERE c.parent_id=m.id) OR EXISTS (SELECT 1 FROM metadata_relations c JOIN metadata_relations "
    "g "
    "ON g.parent_id=c.child_id JOIN resources r ON r.media_id=g.child_id WHERE c.parent_id=m.id)))";

// QSet has no stable iteration order. Sorting gives equal sets the same JSON text, which the cache
// key in query() depends on.
QStringList sortedList(const QSet<QString>& values) {
  QStringList list(values.begin(), values.end());
  std::sort(list.begin(), list.end());
  return list;
}

// The part of the search text the trigram index is asked for: all of it, or, since a full-text
// query ends at a NUL byte, its longest run without one (the substring test checks the rest).
QString indexedSearch(const QString& search) {
  if (!search.contains(QChar(0))) return search;
  QString longest;
  // The strict comparison keeps the first of several equally long runs. Runs of 2, 4 and 4
  // characters yield the second one, and a text made only of NULs yields an empty string.
  for (const QString& run : search.split(QChar(0)))
    if (run.size() > longest.size()) longest = run;
  return longest;
}

// The search text as one full-text phrase: operators and quotes inside it are plain text.
std::string searchPhrase(const QString& search) {
  QString phrase = search;
  // Doubling is how a full-text string escapes a quote: say "hi" becomes "say ""hi""" once the
  // outer quotes are added.
  phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return (QLatin1Char('"') + phrase + QLatin1Char('"')).toStdString();
}

// Wraps rows that were already computed on the calling thread, so the path without a worker can
// return the same task type as askWorker().
QCoro::Task<LibraryRows> readyRows(LibraryRows rows) { co_return rows; }

// A missing filter must stay distinct from an empty one, both in the cache key and in the message
// to the worker.
Json textOrNull(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json(nullptr);
}

}  // namespace

// A missing counter throws instead of counting as revision 0, because a made-up constant would let
// cached totals and cursors outlive the data they describe.
int64_t LibraryRepository::revisionOf(const char* domain) {
  auto revision = library_.queryInt("SELECT revision FROM library_revision WHERE domain=?", domain);
  if (!revision) {
    throw LibraryStateError(QStringLiteral("The library has no revision counter ") +
                            QLatin1String(domain));
  }
  return *revision;
}

// The rules travel inside the fragment as a bound value, so whoever embeds it must append it at
// the point where its placeholder belongs among the other binds.
LibrarySql LibraryRepository::sourceVisibilitySql() {
  const VisibilityPredicate predicate = sourceVisibility();
  LibrarySql fragment(predicate.sql.toStdString());
  fragment.bind(predicate.rules.toStdString());
  return fragment;
}

// Yields two table definitions without the leading WITH, which the caller writes. kVisibleFile and
// kVisibleContainer name both tables, so a statement that uses either text must start with this
// fragment.
LibrarySql LibraryRepository::visibleSourcesCte() {
  // Without rules the predicate is a constant test of its bound value, so the excluded set
  // costs nothing; with the rules read inside every row it would scan all resources each time.
  LibrarySql cte(
      "enabled_sources(id) AS (SELECT value FROM json_each(?)), excluded_resources(id) AS "
      "(SELECT r.id FROM resources r WHERE NOT (");
  // Bound before the predicate is appended because the json_each placeholder comes first in the
  // text.
  cte.bind(jsonTextList(enabledFileSourceIds()));
  cte << sourceVisibilitySql() << "))";
  return cte;
}

// Accepts a media that is not hidden and has either no file at all or at least one playable file.
// A media whose files are all dot files, excluded or on disabled sources is dropped, while one
// that never had a file stays. The outer parentheses let callers join the test with AND.
LibrarySql LibraryRepository::visibleMedia(const std::string& column) {
  LibrarySql test("(");
  const QSet<QString> hidden = hiddenMedia();
  if (hidden.isEmpty()) {
    test << "1";
  } else {
    test << column << " NOT IN (SELECT value FROM json_each(?))";
    test.bind(jsonTextList(sortedList(hidden)));
  }
  test << " AND (NOT EXISTS (SELECT 1 FROM resources r WHERE r.media_id=" << column
       << ") OR EXISTS (SELECT 1 FROM resources r JOIN evidence e ON e.resource_id=r.id WHERE "
          "r.media_id="
       << column << " AND " << kVisibleFile << ")))";
  return test;
}

// The test rejects a parent only when four things hold: it has children, it has no file of its own
// other than dot files, no child or grandchild has a playable file, and some child or grandchild
// does have a file. A series with no known files at all therefore stays listed. The text has no
// placeholders, so swapping the column does not disturb the binds.
std::string LibraryRepository::visibleContainer(const std::string& idColumn) {
  std::string text = kVisibleContainer;
  if (idColumn == "m.id") return text;
  const std::string from = "m.id";
  // The search resumes after the inserted name, so a column that itself contains m.id is not
  // replaced again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + idColumn.size())) {
    text.replace(at, from.size(), idColumn);
  }
  return text;
}

LibrarySql LibraryRepository::progressRelation() { return progressRelation(progressOwner()); }

// The result is a parenthesised subquery that stands in for a table; the caller adds the alias, as
// query() does with p.
LibrarySql LibraryRepository::progressRelation(const QString& owner) {
  LibrarySql relation(
      "(SELECT resource_id,session,position,duration,updated_at,completed FROM account_progress "
      "WHERE account_id=?)");
  relation.bind(jsonText(owner));
  return relation;
}

// Keeps cursors_ and cursorOrder_ holding the same keys. A key that is already known gets the new
// cursor but keeps its old place in the queue, so eviction follows first insertion, not last use.
void LibraryRepository::rememberCursor(const QString& key, Cursor cursor) {
  if (!cursors_.contains(key)) {
    if (cursors_.size() >= kCursorLimit && !cursorOrder_.empty()) {
      cursors_.remove(cursorOrder_.front());
      cursorOrder_.pop_front();
    }
    cursorOrder_.push_back(key);
  }
  cursors_.insert(key, std::move(cursor));
}

// Builds one shared WITH clause for the count and the page, so both apply the same visibility
// rules and filters. A page resumes from a remembered cursor when there is one and falls back to
// OFFSET otherwise. Placeholders are positional, so each bind has to follow the order in which its
// text is appended.
LibraryRows LibraryRepository::query(const LibraryListingRequest& request) {
  const QStringList enabled = enabledFileSourceIds();
  const QStringList hidden = sortedList(hiddenMedia());
  const QString owner = activeAccount();
  const LibrarySql visibility = sourceVisibilitySql();
  const bool searching = !request.search.isEmpty();

  Json key = Json::array();
  // The key collects what decides which rows appear and in what order; offset and limit are left
  // out. A search depends on the titles, so it follows the listing counter, while plain browsing
  // follows listing_structure.
  key.push_back(revisionOf(searching ? "listing" : "listing_structure"));
  // Only a watched filter depends on playback, so progress updates leave the totals and cursors of
  // other listings valid.
  key.push_back(request.watched ? Json(revisionOf("progress")) : Json(nullptr));
  key.push_back(jsonTextList(enabled).dump());
  key.push_back(jsonTextList(hidden));
  key.push_back(owner.toStdString());
  key.push_back(visibility.keyForm());
  key.push_back(request.search.toStdString());
  key.push_back(nullptr);
  key.push_back(textOrNull(request.contentType));
  key.push_back(request.year ? Json(*request.year) : Json(nullptr));
  key.push_back(request.watched ? Json(*request.watched) : Json(nullptr));
  key.push_back(request.onlyGroups ? jsonTextList(*request.onlyGroups) : Json(nullptr));
  const QString cacheKey = QString::fromStdString(key.dump());

  LibrarySql common("WITH ");
  // The deduplication below reads visible twice. NOT MATERIALIZED lets SQLite expand it in place,
  // so the order index and the page limit can still take effect.
  common << visibleSourcesCte()
         << ", visible AS NOT MATERIALIZED (SELECT m.media_id AS "
            "id,m.title,m.added_at,m.version_group,"
            "m.fields AS metadata_fields FROM library_display m WHERE "
            "instr(lower(m.title),lower(?))>0";
  common.bind(request.search.toStdString());
  const QString indexed = indexedSearch(request.search);
  // A trigram index cannot match fewer than three characters, so shorter texts rely on the
  // substring test alone. Code points are counted because size() counts UTF-16 units: one letter
  // plus one emoji can have size 3 but is only two characters.
  if (indexed.toUcs4().size() >= 3) {
    // "+" keeps the planner on the order index: it walks titles newest first, tests each
    // against the set of index matches and stops after one page, instead of running every
    // visibility test on all matches and sorting them.
    common << " AND +m.media_id IN (SELECT base.id FROM library_search JOIN media base ON "
              "base.rowid=library_search.rowid WHERE library_search MATCH ?)";
    common.bind(searchPhrase(indexed));
  }
  common << " AND " << visibleMedia("m.media_id") << " AND " << visibleContainer("m.media_id");
  // A child is left out only if its parent has a memberships row; an episode whose series is not a
  // member is still listed by itself. Parents are found both through source keys and through
  // metadata relations.
  if (!searching && !request.contentType && !request.year) {
    // Episodes and seasons show under their series unless the user searches or filters.
    common << " AND NOT EXISTS (SELECT 1 FROM source_media child JOIN source_media parent ON "
              "parent.source=child.source AND parent.source_key=child.parent_key JOIN memberships "
              "pm ON "
              "pm.media_id=parent.media_id WHERE child.media_id=m.media_id)"
              " AND NOT EXISTS (SELECT 1 FROM metadata_relations rel JOIN memberships pm ON "
              "pm.media_id=rel.parent_id WHERE rel.child_id=m.media_id)";
  }
  if (request.contentType) {
    common << " AND m.kind=?";
    common.bind(request.contentType->toStdString());
  }
  if (request.year) {
    common << " AND m.year=?";
    common.bind(*request.year);
  }
  // The first placeholder switches the test: NULL makes it true for each row, 1 activates the
  // comparison. The binds run in the order switch, owner, wanted value.
  common << " AND (? IS NULL OR EXISTS (SELECT 1 FROM ";
  common.bind(request.watched ? Json(1) : Json(nullptr));
  // Without a watched filter the relation is never read; its owner need not be looked up.
  LibrarySql relation = progressRelation(request.watched ? progressOwner() : QString());
  // The last parenthesis here closes the visible table, so further row filters have to be appended
  // before this point.
  common << relation
         << " p JOIN resources r ON r.id=p.resource_id WHERE r.media_id=m.media_id AND "
            "p.completed=1)=?))";
  // The placeholder exists even without a filter, so a value must be bound. With watched=false the
  // comparison is EXISTS(...)=0, which selects media without a completed file.
  common.bind(request.watched ? Json(*request.watched ? 1 : 0) : Json(false));
  // Keeps the earliest added row of each version group, with the smaller id winning a tie: of x
  // added at 5 and y added at 3, y remains. Only rows that passed the filters compete, so a later
  // version represents the group when the earliest is not visible.
  const std::string deduplicated =
      "SELECT v.*,1 AS version_rank FROM visible v WHERE NOT EXISTS (SELECT 1 FROM visible earlier "
      "WHERE earlier.version_group=v.version_group AND (earlier.added_at<v.added_at OR "
      "(earlier.added_at=v.added_at AND earlier.id<v.id)))";

  int64_t total = 0;
  // Without includeTotal the rows carry a total of 0. The count runs before the onlyGroups
  // condition is added, so it covers the groups outside that set too.
  if (request.includeTotal) {
    auto cached = totals_.constFind(cacheKey);
    if (cached != totals_.constEnd()) {
      total = *cached;
    } else {
      // Counts on a copy, since common is needed unchanged for the page.
      LibrarySql count = common;
      count << " SELECT COUNT(*) AS n FROM (" << deduplicated << ")";
      auto statement = prepareLibrarySql(library_, count);
      total = statement.step() ? statement.int64At(0) : 0;
      // Entries stored under older revisions stay in the map until this clears it.
      if (totals_.size() >= kTotalsLimit) totals_.clear();
      totals_.insert(cacheKey, total);
    }
  }

  std::optional<Cursor> cursor;
  if (request.offset != 0) {
    // The cursor under offset 40 is the last row of a page that ended there. It holds for any page
    // size, which is why the limit is not part of the key.
    auto found = cursors_.constFind(cacheKey + QLatin1Char(':') + QString::number(request.offset));
    if (found != cursors_.constEnd()) cursor = *found;
  }

  LibrarySql page = common;
  page << " SELECT page.*,? AS total,"
          "(SELECT descriptor FROM artwork_selections WHERE media_id=page.id AND type='poster') AS "
          "poster_artwork,"
          "(SELECT descriptor FROM artwork_selections WHERE media_id=page.id AND type='thumbnail') "
          "AS thumbnail_artwork,"
          "(SELECT descriptor FROM artwork_selections WHERE media_id=page.id AND type='backdrop') "
          "AS backdrop_artwork"
          " FROM ("
       << deduplicated << ") page WHERE 1";
  // This placeholder sits in the select list, ahead of the optional conditions, so the total is
  // bound first.
  page.bind(total);
  if (request.onlyGroups) {
    page << " AND version_group IN (SELECT value FROM json_each(?))";
    page.bind(jsonTextList(*request.onlyGroups));
  }
  // Continues after the cursor in the order added_at DESC, id. After a last row with added_at 50
  // and id k, the next rows have added_at 50 and an id above k, or an added_at below 50.
  if (cursor) {
    // The first term restates the bound so the order index can seek to it.
    page << " AND added_at<=? AND (added_at<? OR (added_at=? AND id>?))";
    page.bind(cursor->addedAt)
        .bind(cursor->addedAt)
        .bind(cursor->addedAt)
        .bind(cursor->id.toStdString());
  }
  page << " ORDER BY added_at DESC,id LIMIT ? OFFSET ?";
  // The cursor condition has already skipped the earlier rows; applying the offset as well would
  // skip them twice.
  page.bind(request.limit).bind(cursor ? 0 : request.offset);
  LibraryRows rows = readRows(library_, page);

  // Stores where the next page starts. Offset 20 with 20 rows is remembered under 40, and a short
  // page of 7 rows under 27. An empty page has no last row and stores nothing.
  if (!rows.empty()) {
    const LibraryRow& last = rows.back();
    rememberCursor(cacheKey + QLatin1Char(':') +
                       QString::number(request.offset + static_cast<int>(rows.size())),
                   Cursor{last.value("added_at", int64_t{0}),
                          QString::fromStdString(last.value("id", std::string()))});
  }
  if (request.withTileDetails && !rows.empty()) {
    QStringList ids;
    ids.reserve(qsizetype(rows.size()));
    for (const LibraryRow& row : rows) ids << rowText(row, "id");
    QHash<QString, LibraryRow> details;
    // Details are matched by id, so their order does not matter, and a row without details is
    // returned without the tile_details key.
    for (LibraryRow& detail : tileDetails(ids)) details.insert(rowText(detail, "id"), detail);
    for (LibraryRow& row : rows) {
      const auto found = details.constFind(rowText(row, "id"));
      if (found != details.cend()) row["tile_details"] = *found;
    }
  }
  return rows;
}

// Created on first use and given the database files, not the open connections. Shared ownership
// lets a running request keep the worker alive.
LibraryQueryWorker& LibraryRepository::queryWorker() {
  if (!queryWorker_) {
    queryWorker_ = std::make_shared<LibraryQueryWorker>(fileOf(library_), fileOf(configuration_));
  }
  return *queryWorker_;
}

// Prepares the worker ahead of the first request, and does nothing when background queries are
// off.
void LibraryRepository::startQueryThread() {
  if (backgroundQueries()) queryWorker().prepare();
}

// The parameters are taken by value because the coroutine outlives the call that started it, and
// references could dangle while it is suspended. The repository may be gone on resumption, so
// alive has to be checked before self is touched. Stale results come back as an empty list, which
// a caller cannot tell from a listing without rows.
QCoro::Task<LibraryRows> LibraryRepository::askWorker(LibraryRepository* self,
                                                      std::shared_ptr<bool> alive,
                                                      std::shared_ptr<LibraryQueryWorker> worker,
                                                      Json request, QString owner,
                                                      QString progressOwner) {
  QCoro::Task<LibraryRows> asking = worker->query(std::move(request));
  LibraryRows rows = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  // A result for an account that is no longer signed in is not shown to the next one.
  if (!*alive) co_return LibraryRows();
  if (self->activeAccount() != owner) co_return LibraryRows();
  // An empty progressOwner means that the request does not depend on playback progress, so this
  // check is skipped.
  if (!progressOwner.isEmpty() && self->progressOwner() != progressOwner) co_return LibraryRows();
  co_return rows;
}

// Serves plain browsing only: search, watched and year are cleared before the paths split, so the
// worker and the direct query answer the same request.
QCoro::Task<LibraryRows> LibraryRepository::queryAsync(LibraryListingRequest request) {
  request.search.clear();
  request.watched.reset();
  request.year.reset();
  if (!backgroundQueries()) return readyRows(query(request));
  Json message = Json::object();
  message["contentType"] = textOrNull(request.contentType);
  message["search"] = "";
  message["onlyGroups"] = request.onlyGroups ? jsonTextList(*request.onlyGroups) : Json(nullptr);
  message["includeTotal"] = request.includeTotal;
  message["offset"] = request.offset;
  message["limit"] = request.limit;
  if (request.withTileDetails) message["tileDetails"] = true;
  // Sources and hidden media are read now, on the calling thread, and travel with the request, so
  // it describes the state at the time of asking.
  message["enabled"] = jsonTextList(enabledFileSourceIds());
  message["hidden"] = jsonTextList(sortedList(hiddenMedia()));
  // Called for its side effect: queryWorker_ must be set before it is copied into the task.
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(message), activeAccount(), QString());
}

// Returns one row for each given id, in the given order and with repeats kept. An id without
// versions gets an empty list.
LibraryRows LibraryRepository::versionsOf(const QStringList& mediaIds) {
  LibraryRows rows;
  rows.reserve(mediaIds.size());
  for (const QString& id : mediaIds) {
    Json row = Json::object();
    row["media_id"] = id.toStdString();
    Json list = Json::array();
    for (Json& version : versions(id)) list.push_back(std::move(version));
    row["versions"] = std::move(list);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The operation field marks this message as a versions request; the listing message carries none.
// The account check in askWorker() applies here too.
QCoro::Task<LibraryRows> LibraryRepository::versionsAsync(QStringList mediaIds) {
  if (!backgroundQueries()) return readyRows(versionsOf(mediaIds));
  Json message = Json::object();
  message["operation"] = "versions";
  message["mediaIds"] = jsonTextList(mediaIds);
  message["enabled"] = jsonTextList(enabledFileSourceIds());
  message["hidden"] = jsonTextList(sortedList(hiddenMedia()));
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(message), activeAccount(), QString());
}

}  // namespace cdl
