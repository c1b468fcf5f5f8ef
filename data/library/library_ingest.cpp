/*
 * Turns the entries found by a scan into library rows. ingestScanBatch handles one slice in one
 * transaction: files the library does not know are gathered into pages of rows, while the other
 * entries it takes go one by one through registerResource, observeEvidence and observe. The pages
 * are written before such an entry, so its lookups see everything that came earlier. While batch_
 * is set, both paths report their changes to it, and it finishes the upkeep at the end. Prepared
 * statements, plugin names and page buffers stay with the object between batches.
 */
#include "data/library/library_ingest.h"

#include <QDateTime>
#include <QSet>

#include "core/capabilities/media_kind.h"
#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/ids.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_errors.h"
#include "data/library/library_performance_schema.h"
#include "data/library/library_repository.h"
#include "data/library/library_row_pages.h"
#include "data/library/library_texts.h"
#include "data/library/media_models.h"
#include "data/library/source_visibility.h"
#include "data/metadata/metadata_queue.h"
#include "data/metadata/metadata_repository.h"

namespace cdl {

namespace {

std::string str(const QString& text) { return text.toStdString(); }
QString qstr(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// An empty optional becomes JSON null, so the key is still written and the readers below turn it
// back into an empty optional.
Json ingestJson(const std::optional<qint64>& value) { return value ? Json(*value) : Json(); }
Json ingestJson(const std::optional<QString>& value) { return value ? Json(str(*value)) : Json(); }

// A missing key and a null value both mean "no value"; a value of another type is not treated as
// absent.
std::optional<qint64> optionalInt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<qint64>();
}

std::optional<QString> ingestText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return qstr(*it);
}

// The path-based network kinds, whose items resourceFor also finds with or without the leading
// slash.
bool locatesLoosely(const QString& plugin) {
  return plugin == QLatin1String("smb") || plugin == QLatin1String("webdav") ||
         plugin == QLatin1String("ftp") || plugin == QLatin1String("sftp");
}

// One key for all the forms of an item (in UTF-8, as SQLite compares it) that resourceFor and
// the local path, which is the item, would find it under: items of different keys never find
// each other's rows.
QByteArray newFileKey(const QByteArray& item, bool loose) {
  // For the loose kinds all leading slashes are cut, so "a/b.mkv", "/a/b.mkv" and "//a/b.mkv"
  // share the key "a/b.mkv". For other kinds the item is its own key, as only an exact match finds
  // it.
  if (!loose) return item;
  qsizetype at = 0;
  while (at < item.size() && item.at(at) == '/') ++at;
  return item.mid(at);
}

// Gives the path below the root with forward slashes: root "/media/" and item "/media/films/a.mkv"
// give "films/a.mkv". An item outside the root comes back whole, with only its slashes changed.
QString relativeToRoot(const QString& item, const QString& root) {
  QString path = item;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QString prefix = root;
  prefix.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
  // Exactly one slash ends the prefix, whatever the root ended with. Without it, root "/media"
  // would also match the start of "/media2/a.mkv".
  prefix += QLatin1Char('/');
  if (path.startsWith(prefix)) path = path.mid(prefix.size());
  return path;
}

}  // namespace

// The counterpart of sourceEntryFromJson; a field added to one has to be added to the other.
Json sourceEntryToJson(const SourceEntry& entry) {
  Json json = Json::object();
  json["ref"] = entry.ref.toJson();
  json["name"] = str(entry.name);
  json["isFolder"] = entry.isFolder;
  json["isDisc"] = entry.isDisc;
  json["size"] = ingestJson(entry.size);
  if (entry.media) {
    const SourceMediaInfo& media = *entry.media;
    Json info = Json::object();
    info["id"] = str(media.id);
    info["title"] = str(media.title);
    info["kind"] = str(media.kind);
    info["parentId"] = ingestJson(media.parentId);
    info["year"] = ingestJson(media.year);
    info["season"] = ingestJson(media.season);
    info["index"] = ingestJson(media.index);
    info["info"] = media.info;
    Json providers = Json::object();
    for (auto it = media.providerIds.begin(); it != media.providerIds.end(); ++it) {
      providers[str(it.key())] = str(it.value());
    }
    info["providerIds"] = std::move(providers);
    Json artwork = Json::array();
    for (const QString& kind : media.artwork) artwork.push_back(str(kind));
    info["artwork"] = std::move(artwork);
    json["media"] = std::move(info);
  } else {
    // The key is written even without media info, because the reader fetches it with at(), which
    // throws when a key is missing.
    json["media"] = nullptr;
  }
  return json;
}

// Required fields are read with at() and throw when absent. The optional numbers and parentId may
// be missing or null, and info, providerIds and artwork are ignored unless they have the expected
// JSON type.
SourceEntry sourceEntryFromJson(const Json& json) {
  SourceEntry entry;
  entry.ref = ResourceRef::fromJson(json.at("ref"));
  entry.name = qstr(json.at("name"));
  entry.isFolder = json.at("isFolder").get<bool>();
  entry.isDisc = json.at("isDisc").get<bool>();
  entry.size = optionalInt(json, "size");
  const Json& media = json.at("media");
  if (!media.is_null()) {
    SourceMediaInfo info;
    info.id = qstr(media.at("id"));
    info.title = qstr(media.at("title"));
    info.kind = qstr(media.at("kind"));
    info.parentId = ingestText(media, "parentId");
    info.year = optionalInt(media, "year");
    info.season = optionalInt(media, "season");
    info.index = optionalInt(media, "index");
    if (auto it = media.find("info"); it != media.end() && it->is_object()) info.info = *it;
    if (auto it = media.find("providerIds"); it != media.end() && it->is_object()) {
      for (auto provider = it->begin(); provider != it->end(); ++provider) {
        info.providerIds.insert(QString::fromStdString(provider.key()), qstr(provider.value()));
      }
    }
    if (auto it = media.find("artwork"); it != media.end() && it->is_array()) {
      for (const Json& kind : *it) info.artwork << qstr(kind);
    }
    entry.media = std::move(info);
  }
  return entry;
}

// Carries the configuration, the file source, the entries, the root, the batch and the extensions.
// The rowTriggers and queueFolders switches that ingestScanBatch reads are not among the keys, so
// a slice rebuilt by fromJson has them at their defaults.
Json ScanSlice::toJson() const {
  Json entriesJson = Json::array();
  for (const SourceEntry& entry : entries) entriesJson.push_back(sourceEntryToJson(entry));
  Json extensionList = Json::array();
  for (const QString& extension : extensions) extensionList.push_back(str(extension));
  Json arguments = Json::object();
  arguments["config"] = Json::parse(config.toJson().dump());
  // The file source id travels under the key "scope"; fromJson reads it back under the same name.
  arguments["scope"] = str(fileSourceId);
  arguments["entries"] = std::move(entriesJson);
  arguments["root"] = str(root);
  arguments["batch"] = str(batch);
  arguments["extensions"] = std::move(extensionList);
  return arguments;
}

ScanSlice ScanSlice::fromJson(const Json& arguments) {
  ScanSlice slice;
  slice.config = SourceConfig::fromJson(arguments.at("config"));
  slice.fileSourceId = qstr(arguments.at("scope"));
  for (const Json& entry : arguments.at("entries"))
    slice.entries.append(sourceEntryFromJson(entry));
  slice.root = qstr(arguments.at("root"));
  slice.batch = qstr(arguments.at("batch"));
  for (const Json& extension : arguments.at("extensions")) slice.extensions << qstr(extension);
  return slice;
}

LibraryIngest::LibraryIngest(LibraryRepository& repository) : repository_(repository) {}

LibraryIngest::~LibraryIngest() = default;

// Outside a batch there is nothing to collect the changes, and the call does nothing.
void LibraryIngest::note(const QString& mediaId, int changes) {
  if (batch_) batch_->noteMedia(mediaId, changes);
}

// A change to a resource also counts as a change to its media, so both are recorded together.
void LibraryIngest::noteResource(const QString& resourceId, const QString& mediaId) {
  if (!batch_) return;
  batch_->noteResource(resourceId);
  batch_->noteMedia(mediaId, LibraryBatchMaintenance::changed | LibraryBatchMaintenance::dirty);
}

bool scanTakesEntry(const SourceConfig& config, const QString& root, const Json& rules,
                    const SourceEntry& entry) {
  // The path relative to the root is made only for a source with exclusions to match.
  if (source_kind::browsesFiles(config.kind) && !config.scanExclusions.isEmpty() &&
      config.excludedFromScan(relativeToRoot(entry.ref.id, root))) {
    return false;
  }
  // Exclusions of the connection come first, the visibility rules second, and an entry has to pass
  // both. ingestScanBatch passes an empty rule array when there is no data account.
  return SourceVisibility::scanAllows(rules, config.id, entry.ref.id, entry.isFolder);
}

// Throws unless the file source still exists, its connection is visible to the account, it is
// enabled, and the connection's configuration has the revision the caller expects. The messages
// separate a source that is gone from one whose configuration changed.
void checkScanMayWrite(LibraryRepository& repository, const QString& fileSourceId,
                       const QString& instance, qint64 revision) {
  auto& configuration = repository.configuration();
  const auto enabled =
      configuration.queryInt("SELECT enabled FROM file_sources WHERE id=?", fileSourceId);
  if (!enabled.has_value()) {
    // An empty result can also come from a row whose enabled column is NULL, so the row itself is
    // looked up before the source is called gone. A row with NULL goes on and fails the enabled
    // check below.
    const bool exists =
        configuration.queryInt("SELECT 1 FROM file_sources WHERE id=?", fileSourceId).has_value();
    if (!exists) throw LibraryStateError(QStringLiteral("Scan source no longer available"));
  }
  if (!repository.connectionVisibleToAccount(instance)) {
    throw LibraryStateError(QStringLiteral("Scan source no longer available"));
  }
  if (enabled.value_or(0) != 1)
    throw LibraryStateError(QStringLiteral("Scan configuration changed"));
  auto statement = configuration.prepare(
      "SELECT revision,enabled_desired FROM plugin_instance_configs WHERE instance_id=?");
  statement.bindAll(instance);
  // A connection without a row in plugin_instance_configs passes, as there is no revision to
  // compare.
  if (statement.step()) {
    if (statement.int64At(0) != revision || statement.int64At(1) != 1) {
      throw LibraryStateError(QStringLiteral("Scan configuration changed"));
    }
  }
}

// Prepares each SQL text once and hands out the same statement from then on, reset and ready to
// bind. Two calls with the same text therefore share one cursor: read what is needed from a row
// before calling anything that may ask for that text again.
sql::Statement& LibraryIngest::statement(const char* sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end())
    it = statements_.emplace(sql, repository_.library().prepare(sql)).first;
  it->second.reset();
  return it->second;
}

// The answer is cached for the life of the object, including the empty name of a connection that
// has no row, so the configuration is queried once per source.
QString LibraryIngest::pluginOf(const QString& source) {
  auto it = plugins_.find(source);
  if (it != plugins_.end()) return *it;
  QString plugin =
      repository_.configuration()
          .queryText("SELECT plugin_id FROM plugin_instance_configs WHERE instance_id=?", source)
          .value_or(QString());
  // Cuts the seven characters of the prefix, so "source.smb" becomes "smb", the form
  // locatesLoosely compares with.
  if (plugin.startsWith(QLatin1String("source."))) plugin = plugin.mid(7);
  plugins_.insert(source, plugin);
  return plugin;
}

// Tries the exact locator first and, for the path-based network kinds only, the item without and
// with one leading slash. "films/a.mkv" thus finds a file stored as "/films/a.mkv". The source and
// item in the returned row are those of the resource, which can differ from the locator that
// matched.
std::optional<Json> LibraryIngest::resourceFor(const QString& source, const QString& item) {
  auto& exact = statement(
      "SELECT r.id,r.media_id,r.source,r.item,r.name FROM resource_locators l "
      "JOIN resources r ON r.id=l.resource_id WHERE l.source=? AND l.item=? LIMIT 1");
  exact.bindAll(source, item);
  if (exact.step()) return libraryRow(exact);
  if (!locatesLoosely(pluginOf(source))) return std::nullopt;
  QString bare = item;
  while (bare.startsWith(QLatin1Char('/'))) bare.remove(0, 1);
  // Both forms may have a locator of their own; ordering by resource id makes the choice the same
  // on each call.
  auto& loose = statement(
      "SELECT r.id,r.media_id,r.source,r.item,r.name FROM resource_locators l "
      "JOIN resources r ON r.id=l.resource_id WHERE l.source=? AND l.item IN (?,?) ORDER BY r.id "
      "LIMIT 1");
  loose.bindAll(source, bare, QStringLiteral("/") + bare);
  if (loose.step()) return libraryRow(loose);
  return std::nullopt;
}

// Returns the visible resources of a media, once per locator because of the join. A resource
// without evidence counts as present; one with evidence needs at least one available row. The
// statement is prepared anew because its text contains the current visibility predicate.
QList<Json> LibraryIngest::resources(const QString& mediaId) {
  const VisibilityPredicate visible = repository_.sourceVisibility();
  auto statement = repository_.library().prepare(
      ("SELECT r.id,r.media_id,r.source,r.item,r.name,r.size FROM resources r "
       "JOIN resource_locators l ON l.resource_id=r.id WHERE r.media_id=? AND " +
       visible.sql +
       " AND substr(r.name,1,1)<>'.' AND (NOT EXISTS (SELECT 1 FROM evidence e WHERE "
       "e.resource_id=r.id) "
       "OR EXISTS (SELECT 1 FROM evidence e WHERE e.resource_id=r.id AND e.available=1)) "
       "ORDER BY r.id,l.source,l.item")
          .toStdString());
  statement.bindAll(mediaId, visible.rules);
  QList<Json> rows;
  while (statement.step()) rows.append(libraryRow(statement));
  return rows;
}

// A node that is already queued for the file source is left as it is, so a folder met twice is not
// queued twice.
void LibraryIngest::enqueueScanNode(const QString& fileSourceId, const QString& node) {
  statement("INSERT OR IGNORE INTO scan_queue(file_source_id,node) VALUES (?,?)")
      .bindAll(fileSourceId, node)
      .execute();
}

// Records that the file source saw the media and makes it a library member, unless it is in the
// ignored table. Ignored media still get their media evidence.
void LibraryIngest::observe(const QString& fileSourceId, const QString& mediaId) {
  statement("INSERT OR IGNORE INTO media_evidence(file_source_id,media_id) VALUES (?,?)")
      .bindAll(fileSourceId, mediaId)
      .execute();
  const int joined =
      statement(
          "INSERT OR IGNORE INTO memberships(media_id,added_at) SELECT ?1,?2 "
          "WHERE NOT EXISTS (SELECT 1 FROM ignored WHERE media_id=?1)")
          .bindAll(mediaId, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()))
          .execute();
  // The insert reports a row only when the media has just joined. Media that were members already
  // keep their added_at and are not noted as changed.
  if (joined > 0) {
    note(mediaId, LibraryBatchMaintenance::changed | LibraryBatchMaintenance::display |
                      LibraryBatchMaintenance::dirty);
  }
  // Within a batch the observation is only noted and left to the batch's upkeep; without one the
  // queue statement runs at once for this media.
  if (batch_) {
    note(mediaId, LibraryBatchMaintenance::observed);
  } else {
    statement(MetadataQueue::kObserveSql).bindAll(mediaId).execute();
  }
}

// Applies the record a media server sent with the entry. Entries without media info or with an
// unknown kind leave the metadata untouched.
void LibraryIngest::serverMetadata(const QString& mediaId, const SourceEntry& entry) {
  if (!entry.media || !media_kind::fromName(entry.media->kind)) return;
  const QString source = entry.ref.instance;
  const MetadataRecord record = metadataFromSource(*entry.media, source);
  MetadataRepository& metadata = repository_.metadata();
  const std::optional<MetadataRef> association = metadata.association(mediaId);
  // The user (or a confirmed match) chose another work: the server's record stays out.
  if (association && !MetadataRepository::compatible(record, *association)) return;
  // The key contains the connection, so records of two servers for the same media are kept apart.
  const QString serverKey = QStringLiteral("server:") + source;
  // The change is noted only when apply reports that it took the record, so a rejected record
  // causes no further upkeep.
  if (metadata.apply(mediaId, record, kServerAuthority, metadata.revision(mediaId), newRowId(),
                     serverKey, !association)) {
    note(mediaId, LibraryBatchMaintenance::changed | LibraryBatchMaintenance::display |
                      LibraryBatchMaintenance::dirty);
  }
}

// Finds the media of a server entry by its source and key, or creates a new one. A known media has
// its server metadata refreshed and is returned as it is; its title and source_media row are not
// rewritten here. Entries without media info always get a new media.
QString LibraryIngest::content(const SourceEntry& entry) {
  const QString source = entry.ref.instance;
  if (entry.media) {
    const SourceMediaInfo& media = *entry.media;
    auto& known = statement("SELECT media_id FROM source_media WHERE source=? AND source_key=?");
    known.bindAll(source, media.id);
    if (known.step()) {
      const QString mediaId = known.textAt(0);
      // The id has been copied out, so the read is ended before serverMetadata starts to write.
      known.reset();
      serverMetadata(mediaId, entry);
      return mediaId;
    }
    if (media.parentId) {
      // Follows the stored parents upwards before anything is inserted, starting with the entry's
      // own key as seen. If A names parent B and B's stored parent is A, the walk goes to B, meets
      // A again and throws. A parent that is not stored yet, or has no parent, ends the walk.
      QSet<QString> seen{media.id};
      std::optional<QString> parent = media.parentId;
      while (parent) {
        if (seen.contains(*parent)) {
          throw PluginException(ErrorCode::invalidInput, libraryText(LibraryText::circularRelation),
                                false);
        }
        seen.insert(*parent);
        auto& up = statement("SELECT parent_key FROM source_media WHERE source=? AND source_key=?");
        up.bindAll(source, *parent);
        parent = up.step() ? up.optTextAt(0) : std::nullopt;
      }
    }
  }
  const QString mediaId = newRowId();
  // An empty title from the server falls back to the entry's name, which is also the title of
  // plain files.
  const QString title =
      entry.media && !entry.media->title.isEmpty() ? entry.media->title : entry.name;
  statement("INSERT INTO media(id,title) VALUES (?,?)").bindAll(mediaId, title).execute();
  note(mediaId, LibraryBatchMaintenance::changed | LibraryBatchMaintenance::inserted |
                    LibraryBatchMaintenance::display);
  if (entry.media) {
    const SourceMediaInfo& media = *entry.media;
    statement(
        "INSERT INTO source_media(source,source_key,media_id,kind,parent_key,year,season,episode) "
        "VALUES (?,?,?,?,?,?,?,?)")
        .bindAll(source, media.id, mediaId, media.kind, media.parentId, media.year, media.season,
                 media.index)
        .execute();
    note(mediaId, LibraryBatchMaintenance::changed | LibraryBatchMaintenance::display);
  }
  // Comes after the inserts, because the metadata is applied to a media row that must exist by
  // then.
  serverMetadata(mediaId, entry);
  return mediaId;
}

QString LibraryIngest::registerEntry(const SourceEntry& entry,
                                     const std::optional<QString>& localPath) {
  return registerResource(entry, localPath).first;
}

// Looks for the entry by locator, then by local path, and creates it only when both fail. It
// returns the media id and the resource id; the latter is empty for a folder that was not found.
// Callers such as ingestScanBatch and observeEntry already hold a transaction, so this one has to
// work nested.
std::pair<QString, QString> LibraryIngest::registerResource(const SourceEntry& entry,
                                                            const std::optional<QString>& localPath,
                                                            bool* created) {
  return LibraryDatabase::transaction(repository_.library(), [&]() -> std::pair<QString, QString> {
    const QString source = entry.ref.instance;
    const QString item = entry.ref.id;
    QString mediaId;
    QString resourceId;
    bool inserted = false;
    // Adds the entry's own form of the item as a locator when it is missing. After a loose match
    // the next lookup is then exact, and a file found by its path gains the second connection's
    // locator. Only a real insert is noted.
    auto ensureLocator = [&](const QString& resourceId, const QString& mediaId) {
      const int added =
          statement(
              "INSERT OR IGNORE INTO resource_locators(source,item,resource_id) VALUES (?,?,?)")
              .bindAll(source, item, resourceId)
              .execute();
      if (added > 0) noteResource(resourceId, mediaId);
    };
    if (auto found = resourceFor(source, item)) {
      resourceId = qstr(found->at("id"));
      mediaId = qstr(found->at("media_id"));
      ensureLocator(resourceId, mediaId);
      serverMetadata(mediaId, entry);
    } else {
      std::optional<QString> local;
      // The same local file may be reached through another connection. Its path then leads to the
      // existing resource, and no second media is made.
      if (localPath) {
        auto& byPath = statement(
            "SELECT r.id,r.media_id FROM local_identity i JOIN resources r ON r.id=i.resource_id "
            "WHERE i.path=?");
        byPath.bindAll(*localPath);
        if (byPath.step()) {
          local = byPath.textAt(0);
          mediaId = byPath.textAt(1);
        }
      }
      if (local) {
        resourceId = *local;
        ensureLocator(resourceId, mediaId);
      } else {
        mediaId = content(entry);
        // A folder gets a media but no resource, so there are no locator, identity or size rows to
        // write for it.
        if (entry.isFolder) return {mediaId, QString()};
        resourceId = newRowId();
        // A new file gets its size at once (one write of the row instead of two).
        statement("INSERT INTO resources(id,media_id,source,item,name,size) VALUES (?,?,?,?,?,?)")
            .bindAll(resourceId, mediaId, source, item, entry.name,
                     entry.size ? std::optional<long long>(*entry.size) : std::nullopt)
            .execute();
        statement("INSERT INTO resource_locators(source,item,resource_id) VALUES (?,?,?)")
            .bindAll(source, item, resourceId)
            .execute();
        noteResource(resourceId, mediaId);
        inserted = true;
        // Only ever set to true, so the caller must start with false.
        if (created) *created = true;
        if (localPath) {
          statement("INSERT INTO local_identity(path,resource_id) VALUES (?,?)")
              .bindAll(*localPath, resourceId)
              .execute();
        }
      }
    }
    // Updates the size of a file that was already known; a new one was inserted with it. IS NOT
    // also compares NULL, so a stored NULL is replaced by 700, while a stored 700 matches no row
    // and nothing is written or noted.
    if (!inserted && !entry.isFolder && entry.size) {
      auto& resize = statement(
          "UPDATE resources SET size=?1 WHERE size IS NOT ?1 AND id IN "
          "(SELECT resource_id FROM resource_locators WHERE source=?2 AND item=?3) RETURNING id,"
          "media_id");
      resize.bindAll(static_cast<long long>(*entry.size), source, item);
      while (resize.step()) noteResource(resize.textAt(0), resize.textAt(1));
    }
    return {mediaId, resourceId};
  });
}

// Registers one entry and marks its media as seen, both or neither. It writes no evidence row for
// the resource.
void LibraryIngest::observeEntry(const QString& fileSourceId, const SourceEntry& entry) {
  LibraryDatabase::transaction(repository_.library(), [&]() {
    const QString mediaId = registerEntry(entry);
    observe(fileSourceId, mediaId);
  });
}

// Marks the resource as seen by this batch and available in the file source. With fresh set, the
// lookup is skipped and the row is treated as new.
void LibraryIngest::observeEvidence(const QString& fileSourceId, const QString& resourceId,
                                    const QString& mediaId, const QString& batch, bool fresh) {
  // A resource made by this batch has no evidence yet.
  bool existed = false;
  bool wasAvailable = false;
  if (!fresh) {
    auto& known =
        statement("SELECT seen,available FROM evidence WHERE file_source_id=? AND resource_id=?");
    known.bindAll(fileSourceId, resourceId);
    existed = known.step();
    wasAvailable = existed && known.int64At(1) == 1;
    // The same batch has already recorded this resource, as when an item turns up twice, so there
    // is nothing to write.
    if (existed && wasAvailable && known.textAt(0) == batch) return;
    known.reset();
  }
  statement(
      "INSERT INTO evidence(file_source_id,resource_id,seen,available) VALUES (?,?,?,1) "
      "ON CONFLICT(file_source_id,resource_id) DO UPDATE SET seen=excluded.seen,available=1")
      .bindAll(fileSourceId, resourceId, batch)
      .execute();
  // A row that was already available gets its new batch mark without a note on the media. A first
  // sighting notes the media; a return from unavailable notes the media and also the file source's
  // change of availability.
  if (!existed || !wasAvailable) note(mediaId, LibraryBatchMaintenance::changed);
  if (existed && !wasAvailable && batch_) batch_->noteAvailabilityChange(fileSourceId);
}

// The rows registerResource, observeEvidence and observe write for a file the library does not
// know yet, all the batch's rows of a table in one statement, in the same order table by table.
struct LibraryIngest::NewFiles {
  // The numbers are the columns per row and must match both the SQL and the add calls. The
  // membership query repeats the ignored check of observe; column1 and column2 are the names
  // SQLite gives the columns of a VALUES list. In the two lookups CROSS JOIN keeps the gathered
  // values as the outer loop, so they drive the search instead of a pass over the whole table.
  explicit NewFiles(sql::Database& db)
      : media(db, "INSERT INTO media(rowid,id,title)", 3),
        resources(db, "INSERT INTO resources(id,media_id,source,item,name,size)", 6),
        locators(db, "INSERT INTO resource_locators(source,item,resource_id)", 3),
        identities(db, "INSERT INTO local_identity(path,resource_id)", 2),
        evidence(db, "INSERT INTO evidence(file_source_id,resource_id,seen,available)", 4),
        mediaEvidence(db, "INSERT OR IGNORE INTO media_evidence(file_source_id,media_id)", 2),
        memberships(db,
                    "INSERT OR IGNORE INTO memberships(media_id,added_at) SELECT column1,column2 "
                    "FROM (",
                    2, ") WHERE NOT EXISTS (SELECT 1 FROM ignored WHERE media_id=column1)"),
        knownLocators(db, "SELECT l.item FROM (", 2,
                      ") v CROSS JOIN resource_locators l ON l.source=v.column1 AND "
                      "l.item=v.column2"),
        knownPaths(db, "SELECT i.path FROM (", 1,
                   ") v CROSS JOIN local_identity i ON i.path=v.column1") {}

  // Parents before the rows that refer to them.
  void write() {
    for (LibraryRowPages* table :
         {&media, &resources, &locators, &identities, &evidence, &mediaEvidence, &memberships})
      table->write();
  }
  void clear() {
    // Unlike write(), this includes the two lookup tables, so questions left over from a failed
    // slice do not reach the next one.
    for (LibraryRowPages* table : {&media, &resources, &locators, &identities, &evidence,
                                   &mediaEvidence, &memberships, &knownLocators, &knownPaths})
      table->clear();
    // A null source is the sign by which addNewFile knows that it must convert the slice's values
    // again.
    source = fileSource = batch = QByteArray();
    nextRowid.reset();
  }

  LibraryRowPages media, resources, locators, identities, evidence, mediaEvidence, memberships;
  // These hold questions rather than new rows: knownFileKeys fills and reads them, and write()
  // leaves them out.
  LibraryRowPages knownLocators, knownPaths;
  // The slice's own values, in UTF-8 once.
  QByteArray source, fileSource, batch;
  // The rowid the next new media takes, as SQLite would give it: the batch's upkeep then knows
  // the title index's keys without reading them back. Read again after every other write.
  std::optional<long long> nextRowid;
};

// Asks in bulk which of the slice's plain files already have a locator or a local identity, and
// returns the keys of those found. It also creates the page buffers, so it has to run before
// addNewFile.
QSet<QByteArray> LibraryIngest::knownFileKeys(const ScanSlice& slice, bool local, bool loose) {
  if (!newFiles_) newFiles_ = std::make_unique<NewFiles>(repository_.library());
  NewFiles& rows = *newFiles_;
  const QByteArray source = slice.config.id.toUtf8();
  for (const SourceEntry& entry : slice.entries) {
    // Folders and media-server entries always take the per-entry path.
    if (entry.isFolder || entry.media) continue;
    const QByteArray item = entry.ref.id.toUtf8();
    rows.knownLocators.add(source, item);
    // Asks for the same forms resourceFor would try: for "//a.mkv" these are "//a.mkv", "a.mkv"
    // and "/a.mkv". Leaving one out would let a known file pass as new.
    if (loose) {
      const QByteArray bare = newFileKey(item, true);
      rows.knownLocators.add(source, bare);
      rows.knownLocators.add(source, '/' + bare);
    }
    if (local) rows.knownPaths.add(item);
  }
  QSet<QByteArray> known;
  // The stored form is reduced to its key, so a row found as "/a.mkv" also marks the entry "a.mkv"
  // as known.
  const auto keep = [&known, loose](sql::Statement& row) {
    known.insert(newFileKey(QByteArray::fromStdString(row.stringAt(0)), loose));
  };
  rows.knownLocators.read(keep);
  rows.knownPaths.read(keep);
  return known;
}

// Gathers the rows of one new file without writing them and returns its resource id. It needs the
// buffers from knownFileKeys and a running batch, and the caller must have made sure that the key
// is new.
QString LibraryIngest::addNewFile(const ScanSlice& slice, const SourceEntry& entry,
                                  const QByteArray& item, bool local) {
  NewFiles& rows = *newFiles_;
  // The media first, as content() makes it.
  const QByteArray media = newRowIdUtf8();
  const QByteArray resource = newRowIdUtf8();
  const QString mediaId = QString::fromLatin1(media);
  const QString resourceId = QString::fromLatin1(resource);
  const QByteArray name = entry.name.toUtf8();
  if (rows.source.isNull()) {
    rows.source = slice.config.id.toUtf8();
    rows.fileSource = slice.fileSourceId.toUtf8();
    rows.batch = slice.batch.toUtf8();
  }
  // Read once, then counted up for each file: if the highest rowid is 41, the next files take 42
  // and 43. An empty table starts at 1.
  if (!rows.nextRowid) {
    rows.nextRowid =
        repository_.library().queryInt("SELECT ifnull(max(rowid),0)+1 FROM media").value_or(1);
  }
  const long long rowid = (*rows.nextRowid)++;
  const auto addedAt = static_cast<long long>(QDateTime::currentMSecsSinceEpoch());
  // The entry's name is the title, as content() does for an entry without media info.
  rows.media.add(rowid, media, name);
  rows.resources.add(resource, media, rows.source, item, name, entry.size);
  rows.locators.add(rows.source, item, resource);
  if (local) rows.identities.add(item, resource);
  rows.evidence.add(rows.fileSource, resource, rows.batch, 1);
  rows.mediaEvidence.add(rows.fileSource, media);
  rows.memberships.add(media, addedAt);
  // The batch is told the ids and the rowid here, before the rows exist, so they have to be
  // written before its finish() runs.
  batch_->noteCreatedResource(resource);
  batch_->noteBareMedia(mediaId, rowid, name, addedAt, rows.fileSource);
  return resourceId;
}

// Called ahead of each entry that takes the per-entry path and once after the loop. Without page
// buffers, as when no set-based batch has run, it does nothing.
void LibraryIngest::writeNewFiles() {
  if (!newFiles_) return;
  newFiles_->write();
  // What the per-entry path writes next takes rowids of its own.
  newFiles_->nextRowid.reset();
}

// Returns how many files were taken; folders are not counted. When given, taken receives one
// element per entry: the resource id, or an empty text for folders and skipped entries. With
// newFilesOnly the slice is given up by ScanNeedsCheckedWrites as soon as an entry would need the
// per-entry path.
int LibraryIngest::ingestScanBatch(const ScanSlice& slice, QStringList* taken, bool newFilesOnly) {
  const SourceConfig& config = slice.config;
  const bool files = source_kind::browsesFiles(config.kind);
  const bool local = config.kind == SourceKind::local;
  // The space's shared-source rules apply only with a signed-in account.
  Json rules = Json::array();
  if (ConfigurationDatabase::dataAccount(repository_.configuration())) {
    rules = SourceVisibility::rules(repository_.configuration(), repository_.activeAccount());
  }
  return LibraryDatabase::transaction(repository_.library(), [&]() {
    // A batch that fails lifts its gate at once, even for a caller that goes on to commit.
    // The statements stay prepared for the next batch but hold no open read: DDL on this
    // connection (the removal's temporary tables) needs none running.
    const std::shared_ptr<void> detach(nullptr, [this](void*) {
      // Runs on each way out of the lambda, since a shared_ptr calls its deleter even for a null
      // pointer. After success batch_ is already null, so only a batch that threw is abandoned.
      if (batch_) batch_->abandon();
      batch_ = nullptr;
      for (auto& [sql, prepared] : statements_) prepared.reset();
      if (newFiles_) newFiles_->clear();
    });
    if (!slice.rowTriggers) {
      if (!maintenance_)
        maintenance_ = std::make_unique<LibraryBatchMaintenance>(repository_.library());
      batch_ = maintenance_.get();
      batch_->begin();
    }
    // Set-based batches take files the library does not know yet in pages of rows (the rows
    // the per-entry path would write). Every other entry takes the per-entry path, after the
    // pages gathered before it: it then sees the library as the entries before it left it.
    const bool paged = batch_ != nullptr;
    // Checked before any entry is looked at: only a paged batch can promise new files alone, and
    // queueing folders writes to another table.
    if (newFilesOnly && (!paged || slice.queueFolders)) throw ScanNeedsCheckedWrites();
    const bool loose = paged && locatesLoosely(pluginOf(config.id));
    const QSet<QByteArray> known = paged ? knownFileKeys(slice, local, loose) : QSet<QByteArray>();
    QSet<QByteArray> claimed;  // the keys of the entries before, which may have rows by now
    int count = 0;
    for (const SourceEntry& entry : slice.entries) {
      // Appended before any check can skip the entry, so positions in taken match those in
      // slice.entries.
      if (taken) taken->append(QString());
      // An entry of another connection stops the whole slice; the exception leaves the transaction
      // instead of skipping that one entry.
      if (entry.ref.instance != config.id)
        throw LibraryStateError(libraryText(LibraryText::sourceIdentity));
      if (!scanTakesEntry(config, slice.root, rules, entry)) continue;
      if (entry.isFolder) {
        if (entry.media) {
          if (newFilesOnly) throw ScanNeedsCheckedWrites();
          if (paged) {
            // registerEntry looks up existing rows, so the files gathered so far have to be in the
            // tables first. The folder's key is claimed too, as the entry may now have rows that
            // the earlier bulk lookup did not see.
            writeNewFiles();
            claimed.insert(newFileKey(entry.ref.id.toUtf8(), loose));
          }
          observe(slice.fileSourceId, registerEntry(entry));
        }
        // A folder is queued whether or not it has media info, provided the slice asks for it.
        if (slice.queueFolders) enqueueScanNode(slice.fileSourceId, entry.ref.id);
        continue;
      }
      // The extension filter applies only to kinds that browse files. Disc entries pass whatever
      // their name, and items of other kinds are not judged by extension.
      if (files && !entry.isDisc && !matchesScanExtension(entry.name, slice.extensions)) continue;
      ++count;
      if (paged) {
        const QByteArray item = entry.ref.id.toUtf8();
        const QByteArray key = newFileKey(item, loose);
        // A file is new only if neither the library nor an earlier entry has its key. On an "smb"
        // source holding neither, "a.mkv" is gathered as new; a following "/a.mkv" has the same
        // key, so the pages are written and the per-entry path finds the first file's resource.
        const bool fresh = !entry.media && !known.contains(key) && !claimed.contains(key);
        // Claimed only after the test above, or each entry would count as its own duplicate.
        claimed.insert(key);
        if (fresh) {
          const QString resourceId = addNewFile(slice, entry, item, local);
          if (taken) taken->last() = resourceId;
          continue;
        }
        if (newFilesOnly) throw ScanNeedsCheckedWrites();
        writeNewFiles();
      }
      bool created = false;
      // For a local source the item is the path itself, so it serves as the local identity as
      // well.
      auto [mediaId, resourceId] = registerResource(
          entry, local ? std::optional<QString>(entry.ref.id) : std::nullopt, &created);
      if (resourceId.isEmpty()) {
        const QList<Json> rows = resources(mediaId);
        if (rows.isEmpty())
          throw LibraryStateError(QStringLiteral("The scanned file has no library resource"));
        resourceId = qstr(rows.first().at("id"));
      }
      // A resource created just now cannot have evidence, so created saves the lookup.
      observeEvidence(slice.fileSourceId, resourceId, mediaId, slice.batch, created);
      if (taken) taken->last() = resourceId;
      observe(slice.fileSourceId, mediaId);
    }
    // Writes the last pages before finish(), which works on what the batch has noted and needs the
    // rows in place.
    writeNewFiles();
    if (batch_) batch_->finish();
    // Cleared after a successful finish, so the clean-up on leaving does not abandon the batch.
    batch_ = nullptr;
    return count;
  });
}

}  // namespace cdl
