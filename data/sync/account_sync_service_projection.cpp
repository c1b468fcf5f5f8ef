// The catalogue projection: locators other devices registered on sources bound here become
// library rows (media, resource, locator, membership, evidence on a file-source scope) without a
// local scan, each with a resource binding; unchanged entries are skipped by signature.
#include <qcorotimer.h>
#include <QDateTime>
#include <QPointer>
#include <QUrl>

#include "core/util/logging.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

// Called again for each projection handed to the worker, so it has to tolerate repeated calls.
void registerAccountSyncWorkerOperations();

namespace {

// Gives nullopt for a non-object, a missing key or a value that is not a string, so callers can
// chain value_or on data from other devices. An empty string still counts as a value.
std::optional<QString> projectionText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// Reparsing into Json sorts the keys, so two objects that differ only in key order give the same
// signature: {"b":1,"a":2} becomes {"a":2,"b":1}.
Json projectionPlain(const OrderedJson& value) { return Json::parse(value.dump()); }

qint64 projectionRevision(sql::Database& library) {
  return library.queryInt("SELECT revision FROM library_revision WHERE domain='projection'")
      .value_or(0);
}

// Percent-encoding turns a slash or colon in the folder into an escape, so "Shows/A" ends the id
// as "Shows%2FA" and adds no separator. The part before the folder must match the prefix that
// catalogScopes uses to find stale scopes.
QString projectionFolderId(const QString& account, const QString& sourceUid, const QString& localId,
                           const QString& folder) {
  return QStringLiteral("sync-folder:") + account + QLatin1Char(':') + sourceUid +
         QLatin1Char(':') + localId + QLatin1Char(':') +
         QString::fromLatin1(QUrl::toPercentEncoding(folder, "!~*'()"));
}

// Empty segments are dropped, so "Shows/A/" gives "A", while an empty path or "/" gives an empty
// string.
QString projectionLastPart(const QString& path) {
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return parts.isEmpty() ? QString() : parts.last();
}

// Accepts the kind with or without its prefix, so "source.smb" and "smb" are equal here. The
// answer decides whether projectResource puts a slash before a path that has no root.
bool projectionNetworkPlugin(const QString& pluginId) {
  const QString kind = pluginId.startsWith(QLatin1String("source.")) ? pluginId.mid(7) : pluginId;
  return kind == QLatin1String("smb") || kind == QLatin1String("webdav") ||
         kind == QLatin1String("ftp") || kind == QLatin1String("sftp");
}

struct ProjectionCurrent {
  QString id;
  QString mediaId;
  // The locator spelling that the lookup hit, with or without a leading slash; retiring the row
  // needs exactly this form.
  QString item;
};

// Finds the resource through its locators, not through its own source and item columns, so a
// resource can be reached by more than one path. The ordering makes the choice repeatable if
// several rows match.
std::optional<ProjectionCurrent> projectionLookup(sql::Database& library, const QString& source,
                                                  const QString& item) {
  auto row = library.prepare(
      "SELECT r.id,r.media_id,l.item FROM resource_locators l JOIN resources r ON "
      "r.id=l.resource_id WHERE l.source=? AND l.item=? ORDER BY r.id LIMIT 1");
  row.bindAll(source, item);
  if (!row.step()) return std::nullopt;
  return ProjectionCurrent{row.textAt(0), row.textAt(1), row.textAt(2)};
}

}  // namespace

// Accepts only a relative, slash-separated path that stays below the source root, because
// projectResource joins it to that root unchanged. "Shows/a.mkv" passes; "/a.mkv", "C:a.mkv",
// "../a.mkv" and "Shows//a.mkv" do not.
bool AccountSyncService::projectableItemId(const QString& itemId) {
  if (itemId.isEmpty() || itemId.startsWith(QLatin1Char('/'))) return false;
  if (itemId.contains(QLatin1Char('\\'))) return false;
  if (itemId.size() >= 2 && itemId[1] == QLatin1Char(':') && itemId[0].isLetter()) return false;
  for (const QChar c : itemId)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  // The split keeps empty parts, so a doubled or trailing slash shows up as an empty segment and
  // is refused.
  for (const QString& segment : itemId.split(QLatin1Char('/'))) {
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
      return false;
  }
  return true;
}

// Serializes the account, the revisions and the local source setup into one text; an equal text
// lets the next projection be skipped. Both queries are ordered by id, so row order alone cannot
// change the result.
QString AccountSyncService::projectionStamp(const QString& account) {
  Json instances = Json::array();
  {
    auto rows = configuration_.prepare(
        "SELECT instance_id,config_json FROM plugin_instance_configs ORDER BY instance_id");
    while (rows.step()) instances.push_back(Json::array({rows.stringAt(0), rows.stringAt(1)}));
  }
  Json scopes = Json::array();
  {
    auto rows = configuration_.prepare("SELECT id,source_id,root FROM file_sources ORDER BY id");
    while (rows.step())
      scopes.push_back(Json::array(
          {rows.stringAt(0), rows.stringAt(1), rows.isNull(2) ? Json() : Json(rows.stringAt(2))}));
  }
  const Json stamp =
      Json::array({toStd(account), store_->catalogRevision(), configuration_.dataVersion(),
                   instances, scopes, projectionRevision(library_)});
  return fromStd(stamp.dump());
}

// The account is taken by value so that it lives in this coroutine's frame while the projection is
// suspended.
QCoro::Task<void> AccountSyncService::projectCatalog(QString account) {
  QCoro::Task<void> projecting = projectCatalogBatched(account);
  co_await std::move(projecting);
}

// Projects the catalogue either by one request to the write worker or by paging through the
// locators here. Both ways end by recording the stamp that lets an unchanged catalogue return
// early, and both recheck the service and the account after a suspension.
QCoro::Task<void> AccountSyncService::projectCatalogBatched(
    QString account, int batchSize, std::optional<QSet<QString>> resourceUids, bool useWorker) {
  QPointer<AccountSyncService> self(this);
  // A limit of zero would return an empty page and end the run with nothing projected, and SQLite
  // treats a negative limit as no limit.
  if (batchSize <= 0) batchSize = 200;
  checkAccount(account);
  if (lastProjectionStamp_ && *lastProjectionStamp_ == projectionStamp(account)) co_return;
  std::shared_ptr<LibraryWriteWorker> worker = useWorker && executor_ ? executor_() : nullptr;
  if (worker) {
    registerAccountSyncWorkerOperations();
    // Null means that no list of changes is known, whereas an empty array means that nothing in
    // the catalogue has changed.
    Json ids = nullptr;
    const qint64 dataVersion = configuration_.dataVersion();
    const qint64 revision = projectionRevision(library_);
    // A list of changes is sent only if the last worker run was for this account and neither the
    // configuration nor the projection revision has moved since. Otherwise entries outside the
    // list could be out of date too.
    if (workerProjectionOwner_ == account && dataVersion == workerDataVersion_ &&
        revision == workerProjectionRevision_) {
      if (auto changed = store_->catalogResourcesSince(account, workerCatalogRevision_)) {
        // The set has no fixed order; sorting gives the same request for the same changes.
        QStringList sorted(changed->begin(), changed->end());
        sorted.sort();
        ids = Json::array();
        for (const QString& uid : sorted) ids.push_back(toStd(uid));
      }
    }
    QCoro::Task<Json> asking =
        worker->request(QStringLiteral("projectCatalog"),
                        Json{{"owner", toStd(account)}, {"ids", ids}, {"batchSize", batchSize}});
    co_await std::move(asking);
    // Has to come before the first member access after the wait, since the service may be gone by
    // then.
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    // These marks are read after the request has finished, so that changes made by the projection
    // itself do not look like new ones next time.
    workerProjectionOwner_ = account;
    workerCatalogRevision_ = store_->catalogRevision();
    workerDataVersion_ = configuration_.dataVersion();
    workerProjectionRevision_ = projectionRevision(library_);
    // The account may have changed during the wait, and a stamp must not be recorded for one that
    // is no longer current.
    checkAccount(account);
    lastProjectionStamp_ = projectionStamp(account);
    co_return;
  }
  // Paging resumes after the last id seen rather than at an offset, so rows added or removed
  // between pages do not shift the rest. With 450 locators and a batch of 200 the pages hold 200,
  // 200 and 50 rows, and a fourth, empty one ends the loop.
  QString last;
  bool first = true;
  std::string uidList;
  // The ids travel as one JSON text that json_each expands, so the statement needs a single
  // placeholder whatever their number. An empty set becomes "[]" and matches nothing, while an
  // absent set applies no filter.
  if (resourceUids) {
    Json list = Json::array();
    for (const QString& uid : *resourceUids) list.push_back(toStd(uid));
    uidList = list.dump();
  }
  for (;;) {
    if (!self || disposed_) throw RelayStateError(QStringLiteral("account_changed"));
    checkAccount(account);
    std::vector<std::pair<QString, OrderedJson>> page;
    {
      std::string sql =
          "SELECT id,data FROM account_sync WHERE account=? AND kind='locator' AND id>? ";
      if (resourceUids)
        sql += "AND json_extract(data,'$.resource_uid') IN (SELECT value FROM json_each(?)) ";
      sql += "ORDER BY id LIMIT ?";
      // The enclosing block finishes this read before the page is written and before the coroutine
      // can suspend.
      auto rows = configuration_.prepare(sql);
      if (resourceUids) {
        rows.bindAll(account, last, uidList, batchSize);
      } else {
        rows.bindAll(account, last, batchSize);
      }
      while (rows.step()) {
        OrderedJson data = OrderedJson::parse(rows.stringAt(1), nullptr, false);
        // An unreadable record becomes an empty object instead of being dropped, so the page size
        // and the last id still count it. Having no source_uid, it is passed over later.
        if (data.is_discarded() || !data.is_object()) data = OrderedJson::object();
        page.emplace_back(rows.textAt(0), std::move(data));
      }
    }
    if (page.empty()) {
      // With no locators at all, one empty page still runs, because it creates the file sources of
      // the bindings and removes stale ones.
      if (first) projectCatalogPage(account, {});
      lastProjectionStamp_ = projectionStamp(account);
      co_return;
    }
    first = false;
    last = page.back().first;
    std::vector<OrderedJson> locators;
    locators.reserve(page.size());
    for (auto& [id, data] : page) locators.push_back(std::move(data));
    projectCatalogPage(account, locators);
    // A zero sleep gives the event loop a turn between full pages. After a short page only the
    // closing query remains, so there is no pause.
    if (int(page.size()) == batchSize) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
}

// Works out which folders of a bound source receive catalogue entries, reusing a folder that
// already exists here where the root matches. It also deletes scopes the binding no longer has, so
// it belongs inside the transactions that projectCatalogPage opens.
std::vector<AccountSyncService::ProjectionScope> AccountSyncService::catalogScopes(
    const QString& account, const OrderedJson& binding) {
  const QString localId = projectionText(binding, "local_id").value_or(QString());
  const QString sourceUid = projectionText(binding, "source_uid").value_or(QString());
  const QString bindingRoot = projectionText(binding, "root").value_or(QString());
  const QString defaultId =
      QStringLiteral("sync:") + account + QLatin1Char(':') + sourceUid + QLatin1Char(':') + localId;
  // Covers the whole binding root: the empty relative folder switches off the path filter in
  // projectCatalogPage.
  const ProjectionScope fallback{defaultId, bindingRoot, QStringLiteral("Account sync"), {}};
  const auto source = store_->get(account, QStringLiteral("source"), sourceUid);
  const bool connector = source && projectionText(*source, "namespace")
                                       .value_or(QString())
                                       .startsWith(QLatin1String("connector:"));
  if (!connector) return {fallback};
  const auto document =
      store_->get(account, QStringLiteral("config"), QStringLiteral("source:") + sourceUid);
  const OrderedJson values =
      document && document->contains("values") ? (*document)["values"] : OrderedJson();
  // A missing or malformed list falls back to the whole root. An empty list does not: it yields no
  // scopes, and the stale pass below then removes those generated earlier for this binding.
  if (!values.is_object() || !values.contains("scan_roots") || !values["scan_roots"].is_array())
    return {fallback};

  struct Existing {
    QString id;
    QString root;
    std::optional<QString> name;
  };
  std::vector<Existing> existing;
  {
    // Leaves out generated scopes, whose prefixes are 5 and 12 characters long, so that a match
    // below is a folder that did not come from this projection.
    auto rows = configuration_.prepare(
        "SELECT id,root,name FROM file_sources WHERE source_id=? AND substr(id,1,5)<>'sync:' AND "
        "substr(id,1,12)<>'sync-folder:'");
    rows.bindAll(localId);
    while (rows.step())
      existing.push_back(
          {rows.textAt(0), rows.isNull(1) ? QString() : rows.textAt(1), rows.optTextAt(2)});
  }
  std::vector<ProjectionScope> scopes;
  QSet<QString> seen;
  // With trailing slashes removed, root "/media/" and folder "Shows" join to "/media/Shows". A
  // root of "/" trims to nothing and still gives "/Shows".
  QString trimmedRoot = bindingRoot;
  while (trimmedRoot.endsWith(QLatin1Char('/'))) trimmedRoot.chop(1);
  const QString sourceName =
      source ? projectionText(*source, "name").value_or(QString()) : QString();
  for (const OrderedJson& entry : values["scan_roots"]) {
    if (!entry.is_string()) continue;
    const QString relative = fromStd(entry.get<std::string>());
    if (seen.contains(relative)) continue;
    seen.insert(relative);
    QString full;
    if (!bindingRoot.isEmpty()) {
      full = trimmedRoot + QLatin1Char('/') + relative;
    } else if (!relative.isEmpty()) {
      full = QLatin1Char('/') + relative;
    }
    const Existing* match = nullptr;
    for (const Existing& row : existing)
      if (row.root == full) {
        match = &row;
        break;
      }
    // The name comes from the matching folder first, then from the last part of the path, so
    // "Shows/Anime" gives "Anime", then from the source, and last from a fixed label.
    QString name;
    if (match && match->name) {
      name = *match->name;
    } else if (!projectionLastPart(relative).isEmpty()) {
      name = projectionLastPart(relative);
    } else if (!sourceName.isEmpty()) {
      name = sourceName;
    } else {
      name = QStringLiteral("Account sync");
    }
    scopes.push_back({match ? match->id : projectionFolderId(account, sourceUid, localId, relative),
                      full, name, relative});
  }
  // Stale scopes of this binding; compared by prefix without LIKE, whose wildcards an account
  // id may hold.
  const QString prefix = QStringLiteral("sync-folder:") + account + QLatin1Char(':') + sourceUid +
                         QLatin1Char(':') + localId + QLatin1Char(':');
  // Ids are collected first so that no row is deleted from file_sources while the query is still
  // stepping through it.
  std::vector<QString> stale;
  {
    // Matches the whole-root id as well as the folder ids, so a source that changes from one form
    // to the other loses its old scopes. The colon that ends the prefix keeps local id "1" from
    // matching "10".
    auto rows = configuration_.prepare(
        "SELECT id FROM file_sources WHERE source_id=? AND (id=? OR substr(id,1,length(?))=?)");
    rows.bindAll(localId, defaultId, prefix, prefix);
    while (rows.step()) {
      const QString id = rows.textAt(0);
      bool kept = false;
      for (const ProjectionScope& scope : scopes) kept = kept || scope.id == id;
      if (!kept) stale.push_back(id);
    }
  }
  for (const QString& id : stale) {
    configuration_.execute("DELETE FROM file_sources WHERE id=?", id);
    library_.execute("DELETE FROM evidence WHERE file_source_id=?", id);
    library_.execute("DELETE FROM media_evidence WHERE file_source_id=?", id);
    // The signatures go together with the evidence; if they stayed, a scope that came back would
    // find its entries unchanged and skip them.
    library_.execute("DELETE FROM sync_catalog_projection WHERE account=? AND scope=?", account,
                     id);
  }
  return scopes;
}

// Writes one page of locators into each matching scope of each source binding. Resources and
// bindings are fetched in bulk for the uids of the page, so the inner loop needs no lookup for an
// entry it skips as unchanged.
void AccountSyncService::projectCatalogPage(const QString& account,
                                            const std::vector<OrderedJson>& locators) {
  checkAccount(account);
  QSet<QString> uids;
  for (const OrderedJson& locator : locators)
    if (auto uid = projectionText(locator, "resource_uid")) uids.insert(*uid);
  QHash<QString, OrderedJson> resources;
  for (SyncRecord& record : store_->forResources(account, QStringLiteral("resource"), uids))
    if (auto uid = projectionText(record.data, "resource_uid"))
      resources.insert(*uid, std::move(record.data));
  // Uids that already have a local binding. A matching signature is not enough to skip an entry,
  // since a lost binding has to be written again.
  QSet<QString> bound;
  for (const SyncRecord& record :
       store_->forResources(account, QStringLiteral("resource_binding"), uids))
    if (auto uid = projectionText(record.data, "resource_uid")) bound.insert(*uid);
  Json uidList = Json::array();
  for (const QString& uid : uids) uidList.push_back(toStd(uid));
  const std::string uidText = uidList.dump();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();

  // The library transaction is nested in the store's, because a page writes to both and its
  // signatures must not be kept without the bindings they stand for.
  store_->transaction([&] {
    LibraryDatabase::transaction(library_, [&] {
      for (const SyncRecord& stored : store_->all(account, QStringLiteral("source_binding"))) {
        const OrderedJson& binding = stored.data;
        const QString localId = projectionText(binding, "local_id").value_or(stored.id);
        const QString sourceUid = projectionText(binding, "source_uid").value_or(QString());
        const auto plugin = configuration_.queryText(
            "SELECT plugin_id FROM plugin_instance_configs WHERE instance_id=?", localId);
        // A binding whose plugin instance is not configured here has no source to attach files to.
        if (!plugin) continue;
        for (const ProjectionScope& scope : catalogScopes(account, binding)) {
          // An existing row is left as it is, so a reused folder keeps its name and its enabled
          // flag.
          configuration_.execute(
              "INSERT OR IGNORE INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
              "(?,?,?,?,1,?)",
              scope.id, localId, scope.root, scope.name, now);
          QHash<QString, QString> signatures;
          {
            auto rows = library_.prepare(
                "SELECT resource_uid,signature FROM sync_catalog_projection WHERE account=? AND "
                "scope=? AND resource_uid IN (SELECT value FROM json_each(?))");
            rows.bindAll(account, scope.id, uidText);
            while (rows.step()) signatures.insert(rows.textAt(0), rows.textAt(1));
          }
          // The scope is part of the signature, so a changed root or folder name causes its
          // entries to be projected again.
          const Json scopeJson{
              {"id", toStd(scope.id)},
              {"root", toStd(scope.root)},
              {"name", toStd(scope.name)},
              {"relative", scope.relative.isEmpty() ? Json() : Json(toStd(scope.relative))}};
          for (const OrderedJson& locator : locators) {
            // A page is ordered by locator id and can mix sources, so each binding picks out its
            // own entries here.
            if (projectionText(locator, "source_uid") != sourceUid) continue;
            const auto uid = projectionText(locator, "resource_uid");
            if (!uid || !resources.contains(*uid)) continue;
            const OrderedJson& resource = resources[*uid];
            const QString item = projectionText(resource, "item_id").value_or(QString());
            // The added slash keeps the match on a folder boundary: "Shows" takes "Shows/a.mkv"
            // but not "Shows2/a.mkv".
            if (!scope.relative.isEmpty() && item != scope.relative &&
                !item.startsWith(scope.relative + QLatin1Char('/')))
              continue;
            const QString signature =
                fromStd(Json::array({projectionPlain(binding), scopeJson, projectionPlain(locator),
                                     projectionPlain(resource)})
                            .dump());
            if (signatures.value(*uid) == signature && bound.contains(*uid)) continue;
            // A deleted or unavailable resource keeps its library rows; only its evidence in this
            // scope is switched off, for each local resource bound to the uid.
            if (resource.value("deleted", false) == true ||
                resource.value("available", true) == false) {
              for (const SyncRecord& mapped : store_->bindingsFor(account, *uid))
                library_.execute(
                    "UPDATE evidence SET available=0 WHERE file_source_id=? AND resource_id=?",
                    scope.id, projectionText(mapped.data, "local_id").value_or(mapped.id));
              continue;
            }
            // Checked before projectResource joins the item to the root. No signature is stored
            // for a skipped entry, so it is examined again when the projection next reaches it.
            if (!projectableItemId(item)) {
              CDL_WARN("sync") << "Shared resource" << *uid
                               << "skipped: its item path leaves the source root";
              continue;
            }
            projectResource(account, binding, *plugin, scope, locator, resource, signature);
          }
        }
      }
    });
  });
}

// Picks the local resource for one shared entry, then writes its library rows, binding and
// signature. The row already at the path comes first unless it is bound to another uid; if the
// path is free, a row already bound to this uid is taken; otherwise a new one is created. It
// expects the caller's transactions and an item that passed projectableItemId.
void AccountSyncService::projectResource(const QString& account, const OrderedJson& binding,
                                         const QString& pluginId, const ProjectionScope& scope,
                                         const OrderedJson& locator, const OrderedJson& resource,
                                         const QString& signature) {
  const QString localId = projectionText(binding, "local_id").value_or(QString());
  const QString root = projectionText(binding, "root").value_or(QString());
  const QString uid = projectionText(resource, "resource_uid")
                          .value_or(projectionText(locator, "resource_uid").value_or(QString()));
  const QString item = projectionText(resource, "item_id").value_or(QString());
  const QString name = projectionText(resource, "name").value_or(projectionLastPart(item));
  const bool network = projectionNetworkPlugin(pluginId);
  QString path;
  // For item "Shows/a.mkv", root "/media" gives "/media/Shows/a.mkv". Without a root, a network
  // source gets "/Shows/a.mkv" and the others keep the item as it is.
  if (!root.isEmpty()) {
    path = root.endsWith(QLatin1Char('/')) ? root + item : root + QLatin1Char('/') + item;
  } else if (network) {
    path = QLatin1Char('/') + item;
  } else {
    path = item;
  }

  std::optional<ProjectionCurrent> current = projectionLookup(library_, localId, path);
  // A locator on a network source may be stored with or without the leading slash, so both
  // spellings are tried before the path counts as free.
  if (!current && network) {
    QString bare = path;
    while (bare.startsWith(QLatin1Char('/'))) bare.remove(0, 1);
    current = projectionLookup(library_, localId, QLatin1Char('/') + bare);
    if (!current) current = projectionLookup(library_, localId, bare);
  }
  const QString bindingKind = QStringLiteral("resource_binding");
  std::optional<OrderedJson> currentBinding =
      current ? store_->get(account, bindingKind, current->id) : std::nullopt;
  QString resourceId;
  QString mediaId;
  // A row with no binding is adopted rather than duplicated, which joins a file already in the
  // library to its shared entry and keeps its media id.
  if (current && (!currentBinding || projectionText(*currentBinding, "resource_uid") == uid)) {
    resourceId = current->id;
    mediaId = current->mediaId;
  } else if (!current) {
    // The path is free but the uid may be known under another one, as after a move. A binding can
    // outlast its resource, so the first one whose row still exists is used.
    for (const SyncRecord& mapped : store_->bindingsFor(account, uid)) {
      const QString mappedId = projectionText(mapped.data, "local_id").value_or(mapped.id);
      auto row = library_.prepare("SELECT id,media_id FROM resources WHERE id=?");
      row.bindAll(mappedId);
      if (row.step()) {
        resourceId = row.textAt(0);
        mediaId = row.textAt(1);
        break;
      }
    }
  }
  if (resourceId.isEmpty()) {
    // Ids derived from the uids make a repeated run arrive at the same rows, and resources that
    // share a media_uid end up under one media item.
    resourceId = QStringLiteral("sync-") + uid;
    mediaId = QStringLiteral("sync-") + projectionText(resource, "media_uid").value_or(uid);
    library_.execute("INSERT OR IGNORE INTO media(id,title) VALUES (?,?)", mediaId, name);
    // The path is held by a resource bound to another uid. That row is kept but moved to a retired
    // source, stripped of its locators here and marked unavailable, and this must happen before
    // the inserts below so that the new resource can take over the path.
    if (current) {
      const QString retiredUid =
          currentBinding ? projectionText(*currentBinding, "resource_uid").value_or(current->id)
                         : current->id;
      // The extra conditions leave a row alone if it was found through a secondary locator and its
      // own source and item are different.
      library_.execute("UPDATE resources SET source=? WHERE id=? AND source=? AND item=?",
                       QStringLiteral("@retired:") + retiredUid, current->id, localId,
                       current->item);
      library_.execute("DELETE FROM resource_locators WHERE source=? AND item IN (?,?)", localId,
                       current->item, path);
      library_.execute("UPDATE evidence SET available=0 WHERE resource_id=?", current->id);
    }
    library_.execute(
        "INSERT OR IGNORE INTO resources(id,media_id,source,item,name) VALUES (?,?,?,?,?)",
        resourceId, mediaId, localId, path, name);
    library_.execute("INSERT OR REPLACE INTO resource_locators VALUES (?,?,?)", localId, path,
                     resourceId);
  }
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Adds the path for a reused resource that was known under another path or spelling; an existing
  // locator stays as it is.
  library_.execute("INSERT OR IGNORE INTO resource_locators VALUES (?,?,?)", localId, path,
                   resourceId);
  library_.execute("INSERT OR IGNORE INTO memberships VALUES (?,?)", mediaId, now);
  // Replacing the row sets available back to 1 for an entry that had been switched off.
  library_.execute(
      "INSERT OR REPLACE INTO evidence(file_source_id,resource_id,seen,available) VALUES "
      "(?,?,?,1)",
      scope.id, resourceId, "cloud");
  library_.execute("INSERT OR IGNORE INTO media_evidence VALUES (?,?)", scope.id, mediaId);
  library_.execute(
      "INSERT OR IGNORE INTO metadata_queue(media_id) SELECT ? WHERE EXISTS(SELECT 1 FROM "
      "memberships WHERE media_id=?)",
      mediaId, mediaId);
  // The binding holds the shared resource's fields beside the local ids and the locator version,
  // which is null if the locator has none. Its resource_uid is what the ownership check above
  // reads on the next run.
  OrderedJson mapped = OrderedJson::object();
  mapped["local_id"] = toStd(resourceId);
  mapped["media_id"] = toStd(mediaId);
  for (auto it = resource.begin(); it != resource.end(); ++it) mapped[it.key()] = it.value();
  mapped["locator_version"] =
      locator.contains("version") ? locator["version"] : OrderedJson(nullptr);
  store_->put(account, bindingKind, resourceId, mapped);
  // Written last, after the rows it vouches for. The key includes the scope, so one resource can
  // be current in one folder and still due in another.
  library_.execute(
      "INSERT INTO sync_catalog_projection VALUES (?,?,?,?) ON CONFLICT(account,scope,"
      "resource_uid) DO UPDATE SET signature=excluded.signature",
      account, scope.id, uid, signature);
}

}  // namespace cdl
