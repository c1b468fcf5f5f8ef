// Continue watching, the home counts, children, collections, versions and web playback files.
#include <QHash>
#include <QJsonDocument>
#include <algorithm>

#include "data/library/library_query_worker.h"
#include "data/library/library_repository.h"

namespace cdl {

namespace {

// The version-group key of the media row m with its metadata_state row s.
constexpr const char* kVersionGroup =
    "COALESCE(CASE WHEN json_extract(s.association,'$.kind') IN ('movie','episode') THEN "
    "json_extract(s.association,'$.provider')||':'||json_extract(s.association,'$.kind')||':'||"
    "json_extract(s.association,'$.id') END,m.id)";

// Wraps rows that are already computed in a finished task, so the branches that query on the
// calling thread can return the same type as those that wait for the worker.
QCoro::Task<LibraryRows> readyHomeRows(LibraryRows rows) { co_return rows; }

// A shared file whose title or name holds the search text.
// Unicode case folding ("É" finds "é"), which lower() does for ASCII only.
LibrarySql webSearchMatch(const QString& search) {
  // The query this fragment joins must call its media row m and its resource row r. The folded
  // text is bound once for each of the three placeholders. With an empty search the first
  // comparison is true, so the filter lets every row through.
  LibrarySql match("(?='' OR instr(cdl_fold(m.title),?)>0 OR instr(cdl_fold(r.name),?)>0)");
  const std::string folded = search.toCaseFolded().toStdString();
  match.bind(folded).bind(folded).bind(folded);
  return match;
}

// A QSet has no fixed iteration order, so the ids are sorted first: equal sets then give the same
// JSON list in every message.
Json hiddenIdList(const QSet<QString>& ids) {
  QStringList list(ids.begin(), ids.end());
  std::sort(list.begin(), list.end());
  return jsonTextList(list);
}

}  // namespace

// Ranks progress twice. The first ranking keeps the newest progress of a resource, the second the
// newest resource of a version group; only then are unstarted and completed rows dropped. So if
// file A stopped at position 300 at time 10 and file B of the same film was completed at time 20,
// B wins the group and the film does not appear. Filtering before the ranking would bring A back.
LibraryRows LibraryRepository::continueWatching(int limit, int offset) {
  Json bindings = Json::array();
  const QString owner = activeAccount();
  // For the local account, or without an account_sync table, bindings stays an empty array. The
  // left join below then finds no uid, and progress is partitioned by resource id alone.
  if (owner != QLatin1String("local") &&
      configuration_.tableExists(QStringLiteral("account_sync"))) {
    auto statement = configuration_.prepare(
        "SELECT id,json_extract(data,'$.resource_uid') FROM account_sync WHERE account=? AND "
        "kind='resource_binding'");
    statement.bind(1, owner);
    while (statement.step()) {
      // A binding without a resource_uid cannot tie resources together. Skipped here, its resource
      // falls back to its own 'local:' partition.
      if (statement.isNull(1)) continue;
      bindings.push_back(Json{{"id", statement.stringAt(0)}, {"uid", statement.stringAt(1)}});
    }
  }
  LibrarySql sql("WITH ");
  sql << visibleSourcesCte()
      << ", bindings(id,uid) AS (SELECT json_extract(value,'$.id'),json_extract(value,'$.uid') "
         "FROM "
         "json_each(?))";
  // Values are bound in the order in which their placeholders appear in the text, so this bind has
  // to stay ahead of later fragments that have placeholders.
  sql.bind(bindings);
  // Resources bound to one uid share a 'cloud:' partition, so progress under several local ids
  // counts once. On equal times a row with an association goes first, then the lower resource id,
  // which keeps the choice stable. A resource with no evidence rows is kept; one that has
  // evidence, none of it available, is left out.
  sql << ", resources_ranked AS (SELECT "
         "m.*,p.resource_id,p.position,p.duration,p.completed,p.updated_at,"
      << kVersionGroup
      << " AS version_group,ROW_NUMBER() OVER (PARTITION BY CASE WHEN b.uid IS NOT NULL THEN "
         "'cloud:'||b.uid ELSE 'local:'||p.resource_id END ORDER BY p.updated_at DESC,CASE WHEN "
         "s.association IS NOT NULL THEN 0 ELSE 1 END,p.resource_id) AS resource_rank FROM "
      << progressRelation()
      << " p JOIN resources res ON res.id=p.resource_id JOIN media m ON m.id=res.media_id LEFT "
         "JOIN "
         "metadata_state s ON s.media_id=m.id LEFT JOIN bindings b ON b.id=p.resource_id WHERE "
      << visibleMedia("m.id")
      << " AND res.id NOT IN (SELECT id FROM excluded_resources) AND (NOT EXISTS (SELECT 1 FROM "
         "evidence e WHERE e.resource_id=res.id) OR EXISTS (SELECT 1 FROM evidence e WHERE "
         "e.resource_id=res.id AND e.available=1))), ranked AS (SELECT *,ROW_NUMBER() OVER "
         "(PARTITION BY version_group ORDER BY updated_at DESC,resource_id) AS rank FROM "
         "resources_ranked WHERE resource_rank=1) SELECT id,title,resource_id,position,duration,"
         "completed,updated_at,version_group,resource_rank,rank,"
         // The tile's artwork comes with its row, as a listing's does.
         "(SELECT descriptor FROM artwork_selections WHERE media_id=ranked.id AND type='poster') "
         "AS poster_artwork,(SELECT descriptor FROM artwork_selections WHERE "
         "media_id=ranked.id AND type='thumbnail') AS thumbnail_artwork,(SELECT descriptor FROM "
         "artwork_selections WHERE media_id=ranked.id AND type='backdrop') AS backdrop_artwork "
         "FROM ranked WHERE rank=1 AND "
         "position>0 AND completed=0 ORDER BY updated_at DESC,id LIMIT ? OFFSET ?";
  // The limit and offset count version groups, not files, since both rankings have already been
  // applied.
  sql.bind(limit).bind(offset);
  return readRows(library_, sql);
}

QCoro::Task<LibraryRows> LibraryRepository::homeDataAsync(QString operation, int limit,
                                                          int offset) {
  // Without background queries the result is computed before the task is returned. In this branch
  // an operation other than "resume" yields the source counts, which take no limit or offset.
  if (!backgroundQueries()) {
    if (operation == QLatin1String("resume")) return readyHomeRows(continueWatching(limit, offset));
    return readyHomeRows(sourceCounts());
  }
  Json message = Json::object();
  message["operation"] = operation.toStdString();
  message["offset"] = offset;
  message["limit"] = limit;
  // The enabled sources and hidden media are read here, at the time of the call, and travel with
  // the message.
  message["enabled"] = jsonTextList(enabledFileSourceIds());
  message["hidden"] = hiddenIdList(hiddenMedia());
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(message), activeAccount(),
                   progressOwner());
}

// Collects children by two routes: rows of the same source whose parent_key is this media's
// source_key, and explicit metadata_relations. UNION drops an id found by both. Kind, season and
// episode come from the projected fields, with a source_media row as the fallback.
LibraryRows LibraryRepository::children(const QString& mediaId, int limit) {
  LibrarySql sql("WITH ");
  sql << visibleSourcesCte()
      << ", kids(id) AS (SELECT c.media_id FROM source_media p JOIN source_media c ON "
         "c.source=p.source "
         "AND c.parent_key=p.source_key WHERE p.media_id=? UNION SELECT child_id FROM "
         "metadata_relations "
         "WHERE parent_id=?)";
  // The same id is bound twice, once for each half of the UNION.
  sql.bind(jsonText(mediaId)).bind(jsonText(mediaId));
  // Of the children that share a version group, only the one with the smallest id is listed: if
  // "a1" and "b2" are the same episode, "a1" stays. Children without a movie or episode
  // association use their own id as the group, so they are not merged.
  sql << ", listed AS (SELECT m.*," << kVersionGroup
      << " AS version_group,COALESCE(json_extract(pr.fields,'$.kind'),(SELECT sm.kind FROM "
         "source_media "
         "sm WHERE sm.media_id=m.id LIMIT 1)) AS kind,COALESCE(json_extract(pr.fields,'$.season'),"
         "(SELECT sm.season FROM source_media sm WHERE sm.media_id=m.id LIMIT 1)) AS season,"
         "COALESCE(json_extract(pr.fields,'$.episode'),(SELECT sm.episode FROM source_media sm "
         "WHERE "
         "sm.media_id=m.id LIMIT 1)) AS episode,1 AS version_rank FROM kids k JOIN media m ON "
         "m.id=k.id "
         "LEFT JOIN metadata_state s ON s.media_id=m.id LEFT JOIN metadata_projection pr ON "
         "pr.media_id=m.id WHERE "
      << visibleMedia("m.id") << " AND " << visibleContainer("m.id")
      << ") SELECT * FROM listed one WHERE NOT EXISTS (SELECT 1 FROM listed other WHERE "
         "other.version_group=one.version_group AND other.id<one.id) ORDER BY season,episode,id "
         "LIMIT ?";
  sql.bind(limit);
  return readRows(library_, sql);
}

// Only media that have a membership row are returned, so a work known only from its projection
// does not show up. The air date orders the list, the year stands in when there is none, and the
// id settles ties.
LibraryRows LibraryRepository::collectionMembers(const QString& collectionId) {
  LibrarySql sql(
      "SELECT m.id,m.title FROM media m JOIN memberships mb ON mb.media_id=m.id JOIN "
      "metadata_projection "
      "p ON p.media_id=m.id WHERE json_extract(p.fields,'$.collection.id')=? ORDER BY "
      "COALESCE(json_extract(p.fields,'$.airDate'),json_extract(p.fields,'$.year')),m.id");
  sql.bind(jsonText(collectionId));
  return readRows(library_, sql);
}

// Intersects the enabled file sources with the shared ones and pairs each id with its connection.
// An id that is shared but disabled is dropped, and the result keeps the order of the enabled
// list.
Json LibraryRepository::webSharedSources(const QSet<QString>& sharedFileSources) {
  const QStringList enabled = enabledFileSourceIds();
  QHash<QString, QString> connections;
  for (const EnabledSource& source : storedEnabledSources())
    connections.insert(source.id, source.connection);
  Json shared = Json::array();
  for (const QString& id : enabled) {
    if (!sharedFileSources.contains(id)) continue;
    // An enabled id that storedEnabledSources does not list is looked up in file_sources instead.
    // If that gives no connection either, the id is left out, because the queries match on the
    // pair of id and source.
    auto connection =
        connections.contains(id)
            ? std::optional<QString>(connections.value(id))
            : configuration_.queryText("SELECT source_id FROM file_sources WHERE id=?", id);
    if (!connection) continue;
    shared.push_back(Json{{"id", id.toStdString()}, {"source", connection->toStdString()}});
  }
  return shared;
}

// The listing's resources in title order on the title index, from after `after` when known (so
// no earlier row is read), `offset` of them skipped.
LibrarySql LibraryRepository::webPageSql(const Json& shared, const char* columns, int limit,
                                         int offset, const QString& search,
                                         const std::optional<WebPageKey>& after) {
  // In SQLite, CROSS JOIN fixes the loop order with media outside. That lets rows arrive in title
  // order instead of being gathered and sorted. The columns text goes into the statement as it is
  // and can refer only to m and r.
  LibrarySql page(
      "WITH shared(id,source) AS (SELECT json_extract(value,'$.id'),json_extract(value,"
      "'$.source') FROM json_each(?)) SELECT ");
  page << columns << " FROM media m CROSS JOIN resources r ON r.media_id=m.id WHERE ";
  page.bind(shared);
  if (after) {
    // The first comparison is a plain range that the title index can use; the second settles equal
    // titles by id. After ("B","r5"), the row ("B","r3") passes the range but is dropped, while
    // ("B","r7") and ("C","r1") stay.
    page << "m.title>=? AND (m.title>? OR r.id>?) AND ";
    page.bind(after->title.toStdString())
        .bind(after->title.toStdString())
        .bind(after->id.toStdString());
  }
  // Locators and evidence are tested with EXISTS rather than joined, so a resource with several
  // locators is still one row and LIMIT counts resources. The evidence must be available, and its
  // file source must belong to the connection of the locator.
  page << "EXISTS (SELECT 1 FROM memberships mb WHERE mb.media_id=m.id) AND "
          "substr(r.name,1,1)<>'.' AND ("
       << sourceVisibilitySql()
       << ") AND EXISTS (SELECT 1 FROM resource_locators l JOIN evidence e ON "
          "e.resource_id=l.resource_id AND e.available=1 JOIN shared s ON "
          "s.id=e.file_source_id AND s.source=l.source WHERE l.resource_id=r.id) AND "
       << webSearchMatch(search) << " ORDER BY m.title,r.id LIMIT ? OFFSET ?";
  // The ORDER BY on title and then id has to agree with the comparison against the page key above;
  // otherwise continuing from a key would skip or repeat rows.
  page.bind(limit).bind(offset);
  return page;
}

// Walks up to limit rows and returns the last key of each block of `every` rows, plus the key of
// the final row when the last block is short. With every = 3 and 7 rows, the keys are those at 2,
// 5 and 6; with 6 rows, those at 2 and 5.
LibraryRows LibraryRepository::webPageKeys(const QSet<QString>& sharedFileSources,
                                           const QString& search,
                                           const std::optional<WebPageKey>& after, int limit,
                                           int every) {
  const Json shared = webSharedSources(sharedFileSources);
  // Zero for every would divide by zero in the loop, and SQLite reads a negative LIMIT as no limit
  // at all, so both cases return an empty list.
  if (shared.empty() || limit <= 0 || every <= 0) return {};
  auto statement =
      prepareLibrarySql(library_, webPageSql(shared, "m.title,r.id", limit, 0, search, after));
  LibraryRows keys;
  int at = 0;
  // Declared outside the loop because the closing key below needs the values of the last row read.
  QString title, id;
  for (; statement.step(); ++at) {
    title = statement.textAt(0);
    id = statement.textAt(1);
    if (at % every == every - 1)
      keys.push_back(Json{{"title", title.toStdString()}, {"id", id.toStdString()}, {"at", at}});
  }
  if (at > 0 && at % every != 0)
    keys.push_back(Json{{"title", title.toStdString()}, {"id", id.toStdString()}, {"at", at - 1}});
  return keys;
}

// Works in two steps for a listing: webPageSql picks the ids of the page, then a second query
// reads the details for those ids alone. With a resource given, the first step is skipped and the
// second is narrowed to that resource.
LibraryRows LibraryRepository::webResources(const QSet<QString>& sharedFileSources, int limit,
                                            int offset, const std::optional<QString>& resource,
                                            const QString& search,
                                            const std::optional<WebPageKey>& after) {
  const Json shared = webSharedSources(sharedFileSources);
  if (shared.empty()) return {};
  std::optional<Json> pageIds;
  if (!resource) {
    QStringList ids;
    // The limit, offset and page key are used up here. The list form of the second query therefore
    // has no LIMIT, and applying the offset again there would lose rows.
    auto statement =
        prepareLibrarySql(library_, webPageSql(shared, "r.id", limit, offset, search, after));
    while (statement.step()) ids << statement.textAt(0);
    if (ids.isEmpty()) return {};
    pageIds = jsonTextList(ids);
  }
  LibrarySql sql(
      "WITH shared(id,source) AS (SELECT json_extract(value,'$.id'),json_extract(value,'$.source') "
      "FROM "
      "json_each(?)), files AS (SELECT r.id,r.media_id,r.name,r.size,l.source,l.item,m.title,"
      // The title shown: the projected one when it is text (as MetadataRepository::fields).
      "COALESCE(CASE WHEN json_type(pr.fields,'$.title')='text' THEN "
      "json_extract(pr.fields,'$.title') END,m.title) AS display_title,"
      "ROW_NUMBER() OVER (PARTITION BY r.id ORDER BY l.source,l.item) AS rank FROM resources r "
      "JOIN "
      "resource_locators l ON l.resource_id=r.id JOIN media m ON m.id=r.media_id JOIN memberships "
      "mb ON "
      "mb.media_id=m.id LEFT JOIN metadata_projection pr ON pr.media_id=m.id WHERE "
      "substr(r.name,1,1)<>'.' AND (");
  sql.bind(shared);
  // The evidence must come from a shared file source on the same connection as the locator, so a
  // locator on a connection that is not shared does not become a row.
  sql << sourceVisibilitySql()
      << ") AND EXISTS (SELECT 1 FROM evidence e JOIN shared s ON s.id=e.file_source_id WHERE "
         "e.resource_id=r.id AND e.available=1 AND s.source=l.source) AND "
      << webSearchMatch(search);
  if (pageIds) {
    sql << " AND r.id IN (SELECT value FROM json_each(?))";
    sql.bind(*pageIds);
  }
  // Each row carries what a page shows (its title and resume point): no read per item after.
  const char* columns =
      "SELECT f.id,f.media_id,f.name,f.size,f.source,f.item,f.title,f.display_title,"
      "COALESCE(pg.position,0) AS position,COALESCE(pg.completed,0) AS completed,";
  // For a single resource the rows are its locators, ordered by source and item, and the offset
  // steps through them: offset 0 gives the first place the file can be read from, offset 1 the
  // second.
  if (resource) {
    sql << " AND r.id=?) ";
    sql.bind(resource->toStdString());
    sql << columns << "1 AS rank FROM files f LEFT JOIN " << progressRelation()
        << " pg ON pg.resource_id=f.id ORDER BY f.source,f.item LIMIT ? OFFSET ?";
    // At most one locator is returned per call. A negative limit becomes 0, which SQLite would
    // otherwise take as unlimited.
    sql.bind(std::clamp(limit, 0, 1)).bind(offset);
  } else {
    // Keeping rank 1 leaves one locator per resource, and sorting by title and id restores the
    // page's order, which the IN list does not carry.
    sql << ") " << columns << "f.rank FROM files f LEFT JOIN " << progressRelation()
        << " pg ON pg.resource_id=f.id WHERE f.rank=1 ORDER BY f.title,f.id";
  }
  return readRows(library_, sql);
}

QCoro::Task<LibraryRows> LibraryRepository::webResourcesAsync(QSet<QString> sharedFileSources,
                                                              int limit, int offset,
                                                              QString search,
                                                              std::optional<WebPageKey> after) {
  return askWebResources(std::move(sharedFileSources), limit, offset, std::nullopt, search,
                         std::move(after));
}

QCoro::Task<LibraryRows> LibraryRepository::webResourceAsync(QSet<QString> sharedFileSources,
                                                             QString resource) {
  return askWebResources(std::move(sharedFileSources), 1, 0, resource, QString(), std::nullopt);
}

QCoro::Task<LibraryRows> LibraryRepository::webPageKeysAsync(QSet<QString> sharedFileSources,
                                                             QString search,
                                                             std::optional<WebPageKey> after,
                                                             int limit, int every) {
  // A positive `every` is what makes askWebResources return keys instead of resources, so it is
  // raised to at least 1.
  return askWebResources(std::move(sharedFileSources), limit, 0, std::nullopt, search,
                         std::move(after), std::max(1, every));
}

// The common path behind the three async calls. It either runs the matching query directly or puts
// the same arguments into one "web" message for the worker.
QCoro::Task<LibraryRows> LibraryRepository::askWebResources(
    QSet<QString> sharedFileSources, int limit, int offset, std::optional<QString> resource,
    QString search, std::optional<WebPageKey> after, int every) {
  if (!backgroundQueries())
    return readyHomeRows(
        every > 0 ? webPageKeys(sharedFileSources, search, after, limit, every)
                  : webResources(sharedFileSources, limit, offset, resource, search, after));
  QStringList shared(sharedFileSources.begin(), sharedFileSources.end());
  std::sort(shared.begin(), shared.end());
  Json message = Json::object();
  message["operation"] = "web";
  message["shared"] = jsonTextList(shared);
  message["offset"] = offset;
  message["limit"] = limit;
  message["search"] = search.toStdString();
  // The optional arguments are added only when present, so a missing key stands for "not asked".
  // The two halves of the page key are sent together, because a title without its id cannot settle
  // ties.
  if (every > 0) message["every"] = every;
  if (resource) message["resource"] = resource->toStdString();
  if (after) {
    message["afterTitle"] = after->title.toStdString();
    message["afterId"] = after->id.toStdString();
  }
  message["enabled"] = jsonTextList(enabledFileSourceIds());
  message["hidden"] = hiddenIdList(hiddenMedia());
  queryWorker();
  return askWorker(this, alive_, queryWorker_, std::move(message), activeAccount(),
                   progressOwner());
}

// Always returns the media itself through the first half of the UNION, which also removes its
// duplicate from the second half. When the media has no movie or episode association the key is
// NULL, no row compares equal to it, and the list holds just that one id.
QStringList LibraryRepository::versionGroup(const QString& mediaId) {
  // Written like the expression of the metadata_identity_group index, so that index serves.
  LibrarySql sql(
      "WITH key(k) AS (SELECT "
      "json_extract(association,'$.provider')||':'||json_extract(association,"
      "'$.kind')||':'||json_extract(association,'$.id') FROM metadata_state WHERE media_id=? AND "
      "json_extract(association,'$.kind') IN ('movie','episode')) SELECT ? UNION SELECT media_id "
      "FROM "
      "metadata_state WHERE json_extract(association,'$.kind') IN ('movie','episode') AND "
      "json_extract(association,'$.provider')||':'||json_extract(association,'$.kind')||':'||"
      "json_extract(association,'$.id')=(SELECT k FROM key)");
  sql.bind(jsonText(mediaId)).bind(jsonText(mediaId));
  QStringList ids;
  auto statement = prepareLibrarySql(library_, sql);
  while (statement.step()) ids << statement.textAt(0);
  return ids;
}

// Lists the files of all media in the version group, one row per locator, so a resource reachable
// in two places appears twice. Unlike continueWatching, it demands available evidence from an
// enabled source; a resource without evidence is left out. Known sizes come first, largest on top,
// and unknown sizes last.
LibraryRows LibraryRepository::versions(const QString& mediaId) {
  LibrarySql sql("WITH ");
  sql << visibleSourcesCte()
      << " SELECT res.id,res.media_id,l.source,l.item,res.name,res.size FROM resources res JOIN "
         "resource_locators l ON l.resource_id=res.id WHERE res.media_id IN (SELECT value FROM "
         "json_each(?))";
  sql.bind(jsonTextList(versionGroup(mediaId)));
  sql << " AND substr(res.name,1,1)<>'.' AND res.id NOT IN (SELECT id FROM excluded_resources) AND "
      << visibleMedia("res.media_id")
      << " AND EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=res.id AND e.available=1 AND "
         "e.file_source_id IN (SELECT id FROM enabled_sources)) ORDER BY res.size IS NULL,res.size "
         "DESC,"
         "res.name,res.id,l.source,l.item";
  return readRows(library_, sql);
}

}  // namespace cdl
