#include "data/library/library_ingest.h"

#include <QDateTime>
#include <QSet>

#include "core/capabilities/plugin_exception.h"
#include "core/util/ids.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_errors.h"
#include "data/library/library_repository.h"
#include "data/library/library_texts.h"
#include "data/library/media_models.h"
#include "data/library/source_visibility.h"

namespace cdl {

namespace {

std::string str(const QString& text) { return text.toStdString(); }
QString qstr(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

Json optionalJson(const std::optional<qint64>& value) { return value ? Json(*value) : Json(); }
Json optionalJson(const std::optional<QString>& value) {
  return value ? Json(str(*value)) : Json();
}

std::optional<qint64> optionalInt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<qint64>();
}

std::optional<QString> optionalText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return qstr(*it);
}

QString relativeToRoot(const QString& item, const QString& root) {
  QString path = item;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QString prefix = root;
  prefix.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
  prefix += QLatin1Char('/');
  if (path.startsWith(prefix)) path = path.mid(prefix.size());
  return path;
}

}  // namespace

Json sourceEntryToJson(const SourceEntry& entry) {
  Json json = Json::object();
  json["ref"] = entry.ref.toJson();
  json["name"] = str(entry.name);
  json["isFolder"] = entry.isFolder;
  json["isDisc"] = entry.isDisc;
  json["size"] = optionalJson(entry.size);
  if (entry.media) {
    const SourceMediaInfo& media = *entry.media;
    Json info = Json::object();
    info["id"] = str(media.id);
    info["title"] = str(media.title);
    info["kind"] = str(media.kind);
    info["parentId"] = optionalJson(media.parentId);
    info["year"] = optionalJson(media.year);
    info["season"] = optionalJson(media.season);
    info["index"] = optionalJson(media.index);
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
    json["media"] = nullptr;
  }
  return json;
}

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
    info.parentId = optionalText(media, "parentId");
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

Json ScanSlice::toJson() const {
  Json entriesJson = Json::array();
  for (const SourceEntry& entry : entries) entriesJson.push_back(sourceEntryToJson(entry));
  Json extensionList = Json::array();
  for (const QString& extension : extensions) extensionList.push_back(str(extension));
  Json arguments = Json::object();
  arguments["config"] = Json::parse(config.toJson().dump());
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

sql::Statement& LibraryIngest::statement(const char* sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end())
    it = statements_.emplace(sql, repository_.library().prepare(sql)).first;
  it->second.reset();
  return it->second;
}

QString LibraryIngest::pluginOf(const QString& source) {
  auto it = plugins_.find(source);
  if (it != plugins_.end()) return *it;
  QString plugin =
      repository_.configuration()
          .queryText("SELECT plugin_id FROM plugin_instance_configs WHERE instance_id=?", source)
          .value_or(QString());
  if (plugin.startsWith(QLatin1String("source."))) plugin = plugin.mid(7);
  plugins_.insert(source, plugin);
  return plugin;
}

std::optional<Json> LibraryIngest::resourceFor(const QString& source, const QString& item) {
  auto& exact = statement(
      "SELECT r.id,r.media_id,r.source,r.item,r.name FROM resource_locators l "
      "JOIN resources r ON r.id=l.resource_id WHERE l.source=? AND l.item=? LIMIT 1");
  exact.bindAll(source, item);
  if (exact.step()) return libraryRow(exact);
  const QString plugin = pluginOf(source);
  if (plugin != QLatin1String("smb") && plugin != QLatin1String("webdav") &&
      plugin != QLatin1String("ftp") && plugin != QLatin1String("sftp")) {
    return std::nullopt;
  }
  QString bare = item;
  while (bare.startsWith(QLatin1Char('/'))) bare.remove(0, 1);
  auto& loose = statement(
      "SELECT r.id,r.media_id,r.source,r.item,r.name FROM resource_locators l "
      "JOIN resources r ON r.id=l.resource_id WHERE l.source=? AND l.item IN (?,?) ORDER BY r.id "
      "LIMIT 1");
  loose.bindAll(source, bare, QStringLiteral("/") + bare);
  if (loose.step()) return libraryRow(loose);
  return std::nullopt;
}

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

void LibraryIngest::enqueueScanNode(const QString& fileSourceId, const QString& node) {
  statement("INSERT OR IGNORE INTO scan_queue(file_source_id,node) VALUES (?,?)")
      .bindAll(fileSourceId, node)
      .execute();
}

void LibraryIngest::observe(const QString& fileSourceId, const QString& mediaId) {
  statement("INSERT OR IGNORE INTO media_evidence(file_source_id,media_id) VALUES (?,?)")
      .bindAll(fileSourceId, mediaId)
      .execute();
  statement(
      "INSERT OR IGNORE INTO memberships(media_id,added_at) SELECT ?1,?2 "
      "WHERE NOT EXISTS (SELECT 1 FROM ignored WHERE media_id=?1)")
      .bindAll(mediaId, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()))
      .execute();
  statement(
      "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT ?1 "
      "WHERE EXISTS (SELECT 1 FROM memberships WHERE media_id=?1)")
      .bindAll(mediaId)
      .execute();
}

QString LibraryIngest::content(const SourceEntry& entry) {
  const QString source = entry.ref.instance;
  if (entry.media) {
    const SourceMediaInfo& media = *entry.media;
    auto& known = statement("SELECT media_id FROM source_media WHERE source=? AND source_key=?");
    known.bindAll(source, media.id);
    if (known.step()) return known.textAt(0);
    if (media.parentId) {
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
  const QString title =
      entry.media && !entry.media->title.isEmpty() ? entry.media->title : entry.name;
  statement("INSERT INTO media(id,title) VALUES (?,?)").bindAll(mediaId, title).execute();
  if (entry.media) {
    const SourceMediaInfo& media = *entry.media;
    statement(
        "INSERT INTO source_media(source,source_key,media_id,kind,parent_key,year,season,episode) "
        "VALUES (?,?,?,?,?,?,?,?)")
        .bindAll(source, media.id, mediaId, media.kind, media.parentId, media.year, media.season,
                 media.index)
        .execute();
  }
  // Media-server metadata (kinds movie/series/season/episode) is merged by the metadata layer.
  return mediaId;
}

QString LibraryIngest::registerEntry(const SourceEntry& entry,
                                     const std::optional<QString>& localPath) {
  return registerResource(entry, localPath).first;
}

std::pair<QString, QString> LibraryIngest::registerResource(
    const SourceEntry& entry, const std::optional<QString>& localPath) {
  return LibraryDatabase::transaction(repository_.library(), [&]() -> std::pair<QString, QString> {
    const QString source = entry.ref.instance;
    const QString item = entry.ref.id;
    QString mediaId;
    QString resourceId;
    auto ensureLocator = [&](const QString& resourceId) {
      statement("INSERT OR IGNORE INTO resource_locators(source,item,resource_id) VALUES (?,?,?)")
          .bindAll(source, item, resourceId)
          .execute();
    };
    if (auto found = resourceFor(source, item)) {
      resourceId = qstr(found->at("id"));
      ensureLocator(resourceId);
      mediaId = qstr(found->at("media_id"));
    } else {
      std::optional<QString> local;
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
        ensureLocator(resourceId);
      } else {
        mediaId = content(entry);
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
        if (localPath) {
          statement("INSERT INTO local_identity(path,resource_id) VALUES (?,?)")
              .bindAll(*localPath, resourceId)
              .execute();
        }
      }
    }
    if (!entry.isFolder && entry.size) {
      statement(
          "UPDATE resources SET size=?1 WHERE size IS NOT ?1 AND id IN "
          "(SELECT resource_id FROM resource_locators WHERE source=?2 AND item=?3)")
          .bindAll(static_cast<long long>(*entry.size), source, item)
          .execute();
    }
    return {mediaId, resourceId};
  });
}

void LibraryIngest::observeEntry(const QString& fileSourceId, const SourceEntry& entry) {
  LibraryDatabase::transaction(repository_.library(), [&]() {
    const QString mediaId = registerEntry(entry);
    observe(fileSourceId, mediaId);
  });
}

int LibraryIngest::ingestScanBatch(const ScanSlice& slice) {
  const SourceConfig& config = slice.config;
  const bool files = source_kind::browsesFiles(config.kind);
  const bool local = config.kind == SourceKind::local;
  // The space's shared-source rules apply only with a signed-in account.
  Json rules = Json::array();
  if (ConfigurationDatabase::dataAccount(repository_.configuration())) {
    rules = SourceVisibility::rules(repository_.configuration(), repository_.activeAccount());
  }
  return LibraryDatabase::transaction(repository_.library(), [&]() {
    int count = 0;
    for (const SourceEntry& entry : slice.entries) {
      if (entry.ref.instance != config.id)
        throw LibraryStateError(libraryText(LibraryText::sourceIdentity));
      const QString relative = relativeToRoot(entry.ref.id, slice.root);
      if (files && config.excludedFromScan(relative)) continue;
      if (!SourceVisibility::scanAllows(rules, config.id, entry.ref.id, entry.isFolder)) continue;
      if (entry.isFolder) {
        if (entry.media) observe(slice.fileSourceId, registerEntry(entry));
        enqueueScanNode(slice.fileSourceId, entry.ref.id);
        continue;
      }
      if (files && !entry.isDisc && !matchesScanExtension(entry.name, slice.extensions)) continue;
      ++count;
      auto [mediaId, resourceId] =
          registerResource(entry, local ? std::optional<QString>(entry.ref.id) : std::nullopt);
      if (resourceId.isEmpty()) {
        const QList<Json> rows = resources(mediaId);
        if (rows.isEmpty())
          throw LibraryStateError(QStringLiteral("The scanned file has no library resource"));
        resourceId = qstr(rows.first().at("id"));
      }
      statement(
          "INSERT INTO evidence(file_source_id,resource_id,seen,available) VALUES (?,?,?,1) "
          "ON CONFLICT(file_source_id,resource_id) DO UPDATE SET seen=excluded.seen,available=1")
          .bindAll(slice.fileSourceId, resourceId, slice.batch)
          .execute();
      observe(slice.fileSourceId, mediaId);
    }
    return count;
  });
}

}  // namespace cdl
