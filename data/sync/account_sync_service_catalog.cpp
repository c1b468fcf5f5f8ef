// The catalogue upload: library resources on bound sources registered as resources of the space,
// in batches, and bound ones re-identified when their metadata key changed.
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <map>

#include "core/util/logging.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

void registerAccountSyncWorkerOperations();

// Bound rows of an upload through the worker on their way to its thread: one write there at a
// time, and the rows answered meanwhile go together in the next one, so commits stay fewer than
// batches when the disk is the slower side. Kept across the pages of one export.
struct AccountSyncService::CatalogWrites {
  Json queued = Json::array();
  std::optional<QCoro::Task<void>> writing;
  bool idle() const { return queued.empty() && !writing; }
};

namespace {

constexpr int kCatalogBatchItems = 25;
constexpr qsizetype kCatalogBatchBytes = 60'000;
// Rows of one page through the worker: a page boundary waits for the writer thread, which may
// be busy with a write, so pages are long; they go out in slices.
constexpr int kCatalogPageRows = 1000;
constexpr size_t kCatalogSliceRows = 200;

QString catalogText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

QString catalogRowText(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto found = row.find(key);
  return found != row.end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
}

OrderedJson catalogOrdered(const Json& value) { return OrderedJson::parse(value.dump()); }

// A row's member without a copy; null when missing.
const Json& catalogMember(const Json& row, const char* key) {
  static const Json none;
  if (!row.is_object()) return none;
  auto found = row.find(key);
  return found == row.end() ? none : *found;
}

OrderedJson catalogCanonicalValue(const OrderedJson& value) {
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const OrderedJson& item : value) out.push_back(catalogCanonicalValue(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<QString> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(fromStd(it.key()));
  // QString orders by UTF-16 code units.
  std::sort(keys.begin(), keys.end());
  OrderedJson out = OrderedJson::object();
  for (const QString& key : keys) out[toStd(key)] = catalogCanonicalValue(value.at(toStd(key)));
  return out;
}

// The resource record and its binding of one registered row, as the store keeps them.
OrderedJson catalogBindingOf(const QString& localId, const QString& mediaId,
                             const OrderedJson& resource) {
  OrderedJson binding = OrderedJson::object();
  binding["local_id"] = toStd(localId);
  binding["media_id"] = toStd(mediaId);
  for (auto it = resource.begin(); it != resource.end(); ++it)
    if (it.key() != "local_id" && it.key() != "media_id") binding[it.key()] = it.value();
  return binding;
}

qsizetype catalogUtf8Size(const OrderedJson& value) {
  return qsizetype(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace).size());
}

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

QString AccountSyncService::canonicalJson(const OrderedJson& value) {
  return fromStd(
      catalogCanonicalValue(value).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::optional<QString> AccountSyncService::catalogMetadataKey(
    const std::optional<QString>& association) {
  if (!association) return std::nullopt;
  const auto decoded = tryParseJson(association->toUtf8());
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const QString provider = jsonString(*decoded, "provider").value_or(QString());
  const QString kind = jsonString(*decoded, "kind").value_or(QString());
  static const QSet<QString> providers{QStringLiteral("tmdb"), QStringLiteral("imdb"),
                                       QStringLiteral("tvdb")};
  static const QSet<QString> kinds{QStringLiteral("movie"), QStringLiteral("episode"),
                                   QStringLiteral("series")};
  if (!providers.contains(provider) || !kinds.contains(kind)) return std::nullopt;
  const Json id = decoded->value("id", Json());
  QString text;
  if (id.is_string()) {
    text = fromStd(id.get<std::string>());
  } else if (id.is_number_integer()) {
    text = QString::number(id.get<qint64>());
  } else if (id.is_number()) {
    text = fromStd(id.dump());
  } else {
    return std::nullopt;
  }
  return provider + QLatin1Char(':') + kind + QLatin1Char(':') + text;
}

bool AccountSyncService::catalogPathProtocol(const QString& account, const OrderedJson& binding) {
  const QString uid = catalogText(binding, "source_uid");
  if (account.isEmpty() || uid.isEmpty()) return false;
  const auto source = store_->get(account, QStringLiteral("source"), uid);
  if (!source) return false;
  static const QSet<QString> protocols{QStringLiteral("smb"), QStringLiteral("webdav"),
                                       QStringLiteral("ftp"), QStringLiteral("sftp"),
                                       QStringLiteral("local")};
  return protocols.contains(catalogText(*source, "protocol"));
}

void AccountSyncService::catalogStep(qint64 done, qint64 total) {
  const auto now = catalogProgress_.value_or(qMakePair(qint64(0), qint64(0)));
  catalogProgress_ = qMakePair(now.first + done, now.second + total);
  notify();
}

// ---- the step ------------------------------------------------------------------------------

QCoro::Task<void> AccountSyncService::uploadCatalog(QString account) {
  QCoro::Task<void> running = catalog(account);
  co_await std::move(running);
}

QCoro::Task<void> AccountSyncService::catalog(QString account) {
  QPointer<AccountSyncService> self(this);
  // Listeners hear of the end only when there was progress to show.
  auto finished = qScopeGuard([self] {
    if (!self || !self->catalogProgress_) return;
    self->catalogProgress_.reset();
    self->notify();
  });
  std::shared_ptr<LibraryWriteWorker> worker = executor_ ? executor_() : nullptr;
  if (worker) {
    QCoro::Task<void> working = catalogWorker(account, worker);
    co_await std::move(working);
  } else {
    QCoro::Task<void> inlined = catalogInline(account);
    co_await std::move(inlined);
  }
}

namespace {

struct CatalogCursorStart {
  QString binding;  // canonical [binding, library instance]
  qint64 start = 0;
  qint64 revision = 0;
  bool upToDate() const { return start == revision; }
};

CatalogCursorStart catalogCursorStart(SyncStore& store, sql::Database& library,
                                      const QString& account, const SyncRecord& binding) {
  CatalogCursorStart cursor;
  cursor.revision =
      library.queryInt("SELECT revision FROM library_revision WHERE domain='catalog'").value_or(0);
  const QString instance =
      library.queryText("SELECT value FROM library_instance WHERE id=1").value_or(QString());
  cursor.binding =
      AccountSyncService::canonicalJson(OrderedJson::array({binding.data, toStd(instance)}));
  const auto stored = store.get(account, QStringLiteral("catalog_cursor"), binding.id);
  if (stored && catalogText(*stored, "binding") == cursor.binding) {
    const OrderedJson revision = stored->value("revision", OrderedJson());
    if (revision.is_number_integer() && revision.get<qint64>() <= cursor.revision)
      cursor.start = revision.get<qint64>();
  }
  return cursor;
}

void catalogPutCursor(SyncStore& store, const QString& account, const QString& localId,
                      const CatalogCursorStart& cursor) {
  store.put(account, QStringLiteral("catalog_cursor"), localId,
            OrderedJson{{"binding", toStd(cursor.binding)}, {"revision", cursor.revision}});
}

}  // namespace

QCoro::Task<void> AccountSyncService::catalogInline(QString account) {
  QPointer<AccountSyncService> self(this);
  for (const SyncRecord& binding : store_->all(account, QStringLiteral("source_binding"))) {
    checkAccount(account);
    const CatalogCursorStart cursor = catalogCursorStart(*store_, library_, account, binding);
    if (cursor.upToDate()) continue;
    const QString source = catalogText(binding.data, "local_id").isEmpty()
                               ? binding.id
                               : catalogText(binding.data, "local_id");
    Json rows = Json::array();
    {
      sql::Statement changed = library_.prepare(
          "SELECT r.id,r.media_id,r.source,r.item,r.name,s.association FROM sync_resource_changes "
          "c INDEXED BY sync_resource_revision JOIN resources r ON r.id=c.resource_id LEFT JOIN "
          "metadata_state s ON s.media_id=r.media_id WHERE c.revision>? AND r.source=? "
          "ORDER BY r.id");
      changed.bindAll(static_cast<long long>(cursor.start), source);
      while (changed.step()) {
        Json row = Json::object();
        row["id"] = changed.stringAt(0);
        row["media_id"] = changed.stringAt(1);
        row["source"] = changed.stringAt(2);
        row["item"] = changed.stringAt(3);
        row["name"] = changed.stringAt(4);
        row["association"] = changed.isNull(5) ? Json() : Json(changed.stringAt(5));
        row["mapping"] = nullptr;
        rows.push_back(std::move(row));
      }
    }
    bool complete = true;
    if (!rows.empty()) {
      Json ids = Json::array();
      for (const Json& row : rows) ids.push_back(row["id"]);
      std::map<std::string, Json> mappings;
      sql::Statement bound = configuration_.prepare(
          "SELECT id,data FROM account_sync WHERE account=? AND kind='resource_binding' AND id IN "
          "(SELECT value FROM json_each(?))");
      bound.bindAll(account, ids.dump());
      while (bound.step()) {
        auto decoded = tryParseJson(QByteArray::fromStdString(bound.stringAt(1)));
        if (decoded && decoded->is_object()) mappings[bound.stringAt(0)] = std::move(*decoded);
      }
      for (Json& row : rows) {
        auto found = mappings.find(row["id"].get<std::string>());
        if (found != mappings.end()) row["mapping"] = found->second;
      }
      const bool paths = catalogPathProtocol(account, binding.data);
      QCoro::Task<bool> uploading = uploadCatalogRows(account, binding.data, rows, paths);
      complete = co_await std::move(uploading);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    if (complete) catalogPutCursor(*store_, account, binding.id, cursor);
  }
}

QCoro::Task<void> AccountSyncService::catalogWorker(QString account,
                                                    std::shared_ptr<LibraryWriteWorker> worker) {
  QPointer<AccountSyncService> self(this);
  for (const SyncRecord& binding : store_->all(account, QStringLiteral("source_binding"))) {
    checkAccount(account);
    const CatalogCursorStart cursor = catalogCursorStart(*store_, library_, account, binding);
    if (cursor.upToDate()) continue;
    const QString source = catalogText(binding.data, "local_id").isEmpty()
                               ? binding.id
                               : catalogText(binding.data, "local_id");
    const QString token = SyncStore::newId();
    const bool paths = catalogPathProtocol(account, binding.data);
    QCoro::Task<Json> starting =
        worker->request(QStringLiteral("catalogStart"), Json{{"token", toStd(token)},
                                                             {"source", toStd(source)},
                                                             {"after", cursor.start},
                                                             {"until", cursor.revision}});
    const Json count = co_await std::move(starting);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    if (count.is_number_integer() && count.get<qint64>() > 0) catalogStep(0, count.get<qint64>());
    std::exception_ptr failure;
    bool complete = true;
    CatalogWrites writes;
    // The next page is read on the writer thread while this one goes out.
    std::optional<QCoro::Task<Json>> nextPage;
    auto askPage = [&](const QString& after) {
      nextPage.emplace(
          worker->request(QStringLiteral("catalogPage"), Json{{"token", toStd(token)},
                                                              {"owner", toStd(account)},
                                                              {"last", toStd(after)},
                                                              {"limit", kCatalogPageRows}}));
    };
    try {
      askPage(QString());
      for (;;) {
        if (!self || disposed_ || accountId() != account)
          throw RelayStateError(QStringLiteral("account_changed"));
        QCoro::Task<Json> paging = std::move(*nextPage);
        nextPage.reset();
        Json page = co_await std::move(paging);
        if (!self) throw RelayStateError(QStringLiteral("account_changed"));
        if (!page.is_array() || page.empty()) {
          // The cursor moves only over rows whose records are stored.
          QCoro::Task<void> flushing = flushCatalogWrites(account, worker, &writes);
          co_await std::move(flushing);
          if (!self) throw RelayStateError(QStringLiteral("account_changed"));
          if (complete) catalogPutCursor(*store_, account, binding.id, cursor);
          break;
        }
        askPage(catalogRowText(page.back(), "id"));
        // Slices keep each stretch of work on this thread short.
        for (size_t first = 0; first < page.size(); first += kCatalogSliceRows) {
          Json slice = Json::array();
          for (size_t k = first; k < std::min(page.size(), first + kCatalogSliceRows); ++k) {
            Json& row = page[k];
            if (row.is_object() && !catalogMember(row, "mapping").is_object())
              row["mapping"] = nullptr;
            slice.push_back(std::move(row));
          }
          QCoro::Task<bool> uploading =
              uploadCatalogRows(account, binding.data, std::move(slice), paths, &writes);
          const bool matched = co_await std::move(uploading);
          if (!self) throw RelayStateError(QStringLiteral("account_changed"));
          complete = complete && matched;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!writes.idle()) {
      // What was answered before the failure is kept.
      QCoro::Task<void> flushing = flushCatalogWrites(account, worker, &writes);
      try {
        co_await std::move(flushing);
      } catch (const std::exception& error) {
        CDL_WARN("sync") << "Catalogue bindings after a failure were not stored:" << error.what();
      }
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    if (nextPage) {
      QCoro::Task<Json> leftover = std::move(*nextPage);
      nextPage.reset();
      try {
        co_await std::move(leftover);
      } catch (const std::exception& error) {
        CDL_DEBUG("sync") << "Catalogue page read after a failure failed:" << error.what();
      }
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    QCoro::Task<Json> ending =
        worker->request(QStringLiteral("catalogEnd"), Json{{"token", toStd(token)}});
    try {
      co_await std::move(ending);
    } catch (const std::exception& error) {
      if (!failure) throw;
      CDL_DEBUG("sync") << "Catalogue export cleanup failed:" << error.what();
    }
    if (failure) std::rethrow_exception(failure);
  }
}

Json AccountSyncService::writeCatalogBindings(SyncStore& store, const QString& account,
                                              const Json& rows) {
  Json changed = Json::array();
  store.transaction([&] {
    for (const Json& row : rows) {
      const OrderedJson resource = catalogOrdered(catalogMember(row, "resource"));
      const OrderedJson bound = catalogBindingOf(catalogRowText(row, "local_id"),
                                                 catalogRowText(row, "media_id"), resource);
      const bool resourceChanged = store.put(account, QStringLiteral("resource"),
                                             catalogText(resource, "resource_uid"), resource);
      const bool bindingChanged = store.put(account, QStringLiteral("resource_binding"),
                                            catalogRowText(row, "local_id"), bound);
      changed.push_back(Json::array({resourceChanged, bindingChanged}));
    }
  });
  return changed;
}

QCoro::Task<void> AccountSyncService::bindCatalogRows(QString account,
                                                      std::shared_ptr<LibraryWriteWorker> worker,
                                                      Json rows) {
  QPointer<AccountSyncService> self(this);
  const Json arguments{{"owner", toStd(account)}, {"rows", rows}};
  QCoro::Task<Json> writing = worker->request(QStringLiteral("catalogBind"), arguments);
  const Json changed = co_await std::move(writing);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // The engine's counters and listener hear of what the writer thread stored.
  for (size_t k = 0; k < rows.size() && k < changed.size(); ++k) {
    const Json& flags = changed[k];
    if (!flags.is_array() || flags.size() != 2) continue;
    const Json& row = rows[k];
    const OrderedJson resource = catalogOrdered(catalogMember(row, "resource"));
    if (flags[0] == true) store_->noteWritten(account, QStringLiteral("resource"), &resource);
    if (flags[1] == true) {
      const OrderedJson bound = catalogBindingOf(catalogRowText(row, "local_id"),
                                                 catalogRowText(row, "media_id"), resource);
      store_->noteWritten(account, QStringLiteral("resource_binding"), &bound);
    }
  }
  catalogStep(qint64(rows.size()), 0);
}

QCoro::Task<void> AccountSyncService::flushCatalogWrites(QString account,
                                                         std::shared_ptr<LibraryWriteWorker> worker,
                                                         CatalogWrites* writes) {
  QPointer<AccountSyncService> self(this);
  while (!writes->idle()) {
    if (!writes->writing) {
      Json next = std::move(writes->queued);
      writes->queued = Json::array();
      writes->writing.emplace(bindCatalogRows(account, worker, std::move(next)));
    }
    QCoro::Task<void> done = std::move(*writes->writing);
    writes->writing.reset();
    co_await std::move(done);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  }
}

QCoro::Task<bool> AccountSyncService::uploadCatalogRows(QString account, OrderedJson binding,
                                                        Json rows, bool pathProtocol,
                                                        CatalogWrites* writes) {
  QPointer<AccountSyncService> self(this);
  const std::shared_ptr<LibraryWriteWorker> worker = writes && executor_ ? executor_() : nullptr;
  if (worker) registerAccountSyncWorkerOperations();
  const bool counted = worker != nullptr;
  const QString sourceUid = catalogText(binding, "source_uid");
  // The inline form counts its rows here; the worker form counted them at the export's start.
  qint64 unbound = 0;
  for (const Json& row : rows)
    if (!catalogMember(row, "mapping").is_object()) ++unbound;
  if (!counted) {
    catalogStep(qint64(rows.size()) - unbound, qint64(rows.size()));
  } else if (unbound < qint64(rows.size())) {
    catalogStep(qint64(rows.size()) - unbound, 0);
  }

  struct Pending {
    std::vector<size_t> rows;
    OrderedJson items = OrderedJson::array();
    qsizetype bytes = 2;  // "[]"
  };
  // The batches first: they depend on the rows alone.
  std::vector<Pending> batches;
  for (size_t index = 0; index < rows.size(); ++index) {
    const Json& row = rows[index];
    if (catalogMember(row, "mapping").is_object()) continue;
    QString itemId;
    try {
      itemId = canonicalItem(binding, catalogRowText(row, "item"), pathProtocol);
    } catch (const RelayStateError& mismatch) {
      // One stray resource must not hold up the rest of the catalogue.
      CDL_WARN("sync") << "Catalogue skips resource" << catalogRowText(row, "id")
                       << "outside its binding root:" << mismatch.what();
      catalogStep(1, 0);
      continue;
    }
    OrderedJson item = OrderedJson::object();
    item["source_uid"] = toStd(sourceUid);
    item["item_id"] = toStd(itemId);
    item["generation"] = "initial";
    item["name"] = toStd(catalogRowText(row, "name"));
    const Json& association = catalogMember(row, "association");
    if (const auto key =
            catalogMetadataKey(association.is_string()
                                   ? std::optional<QString>(fromStd(association.get<std::string>()))
                                   : std::nullopt))
      item["metadata_key"] = toStd(*key);
    const qsizetype size = catalogUtf8Size(item);
    if (batches.empty() ||
        (!batches.back().rows.empty() && (int(batches.back().rows.size()) >= kCatalogBatchItems ||
                                          batches.back().bytes + 1 + size > kCatalogBatchBytes)))
      batches.emplace_back();
    Pending& batch = batches.back();
    batch.bytes += (batch.rows.empty() ? 0 : 1) + size;
    batch.rows.push_back(index);
    batch.items.push_back(std::move(item));
  }

  auto post = [&](const Pending& batch) {
    OrderedJson body = OrderedJson::object();
    body["mutation_id"] = toStd(SyncStore::newId());
    body["items"] = batch.items;
    return request(account, QStringLiteral("/resources/batch"), body);
  };
  // Answers pair with rows by item id, and a batch whose count differs binds nothing: the
  // answered item of each row of the batch, or nothing for such an answer.
  auto match = [&](const Pending& batch, const Json& answer) {
    std::vector<const Json*> answered;
    const Json* items = nullptr;
    if (answer.is_object())
      if (auto found = answer.find("items"); found != answer.end() && found->is_array())
        items = &*found;
    std::map<std::string, const Json*> byItem;
    bool matched = items && items->size() == batch.rows.size();
    for (size_t k = 0; matched && k < items->size(); ++k) {
      const Json& item = (*items)[k];
      const QString uid = catalogRowText(item, "resource_uid");
      const QString id = catalogRowText(item, "item_id");
      matched = !uid.isEmpty() && item.is_object() && item.contains("item_id") &&
                item["item_id"].is_string() && byItem.emplace(toStd(id), &item).second;
    }
    for (size_t k = 0; matched && k < batch.rows.size(); ++k) {
      auto found = byItem.find(batch.items[k]["item_id"].get<std::string>());
      matched = found != byItem.end();
      if (matched) answered.push_back(found->second);
    }
    if (!matched) {
      CDL_WARN("sync") << "Catalogue batch answer does not match its" << batch.rows.size()
                       << "items; nothing of it is bound";
      catalogStep(qint64(batch.rows.size()), 0);
      answered.clear();
    }
    return answered;
  };
  // The rows of a matched answer keep their mapping for the identification below. Inline their
  // records are stored at once; through the worker they queue for its next write.
  auto store = [&](const Pending& batch, const Json& answer) {
    const std::vector<const Json*> answered = match(batch, answer);
    if (answered.empty()) return false;
    for (size_t k = 0; k < batch.rows.size(); ++k) {
      Json& row = rows[batch.rows[k]];
      Json mapping = *answered[k];
      mapping["local_id"] = row["id"];
      mapping["media_id"] = row["media_id"];
      if (worker)
        writes->queued.push_back(Json{
            {"local_id", row["id"]}, {"media_id", row["media_id"]}, {"resource", *answered[k]}});
      row["mapping"] = std::move(mapping);
    }
    if (worker) return true;
    store_->transaction([&] {
      for (size_t k = 0; k < batch.rows.size(); ++k) {
        const Json& row = rows[batch.rows[k]];
        const OrderedJson resource = catalogOrdered(*answered[k]);
        const OrderedJson bound =
            catalogBindingOf(catalogRowText(row, "id"), catalogRowText(row, "media_id"), resource);
        store_->put(account, QStringLiteral("resource"), catalogText(resource, "resource_uid"),
                    resource);
        store_->put(account, QStringLiteral("resource_binding"), catalogRowText(row, "id"), bound);
      }
    });
    catalogStep(qint64(batch.rows.size()), 0);
    return true;
  };
  auto startWrite = [&] {
    Json next = std::move(writes->queued);
    writes->queued = Json::array();
    writes->writing.emplace(bindCatalogRows(account, worker, std::move(next)));
  };

  // The next batch is on its way while the answer of the last one is stored.
  bool matchedAll = true;
  std::exception_ptr failure;
  std::optional<QCoro::Task<Json>> inflight;
  if (!batches.empty()) inflight.emplace(post(batches.front()));
  for (size_t k = 0; k < batches.size() && !failure; ++k) {
    QCoro::Task<Json> answering = std::move(*inflight);
    inflight.reset();
    Json answer;
    try {
      answer = co_await std::move(answering);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    if (failure) break;
    if (k + 1 < batches.size()) inflight.emplace(post(batches[k + 1]));
    try {
      matchedAll = store(batches[k], answer) && matchedAll;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !worker) continue;
    if (writes->writing && writes->writing->isReady()) {
      QCoro::Task<void> done = std::move(*writes->writing);
      writes->writing.reset();
      try {
        co_await std::move(done);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    if (!failure && !writes->writing && !writes->queued.empty()) startWrite();
  }
  // The request already sent ends before a failure is passed on.
  if (inflight) {
    QCoro::Task<Json> leftover = std::move(*inflight);
    inflight.reset();
    try {
      co_await std::move(leftover);
    } catch (const std::exception&) {
    }
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  }
  if (failure) std::rethrow_exception(failure);

  // Identification of bound rows whose metadata key moved.
  bool flushed = !worker;
  for (Json& row : rows) {
    const Json& mapping = catalogMember(row, "mapping");
    if (!mapping.is_object()) continue;
    const Json& association = catalogMember(row, "association");
    const auto key = catalogMetadataKey(
        association.is_string() ? std::optional<QString>(fromStd(association.get<std::string>()))
                                : std::nullopt);
    if (!key) continue;
    if (jsonString(mapping, "metadata_key") == key) continue;
    if (!flushed) {
      // A binding written here must not be overtaken by an older one still on its way.
      QCoro::Task<void> flushing = flushCatalogWrites(account, worker, writes);
      co_await std::move(flushing);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      flushed = true;
    }
    const OrderedJson bound = catalogOrdered(mapping);
    QCoro::Task<OrderedJson> identifying =
        identifyResource(account, bound, *key, catalogRowText(row, "name"));
    const OrderedJson resource = co_await std::move(identifying);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    const OrderedJson rebound =
        catalogBindingOf(catalogRowText(row, "id"), catalogRowText(row, "media_id"), resource);
    store_->transaction([&] {
      store_->put(account, QStringLiteral("resource"), catalogText(resource, "resource_uid"),
                  resource);
      store_->put(account, QStringLiteral("resource_binding"), catalogRowText(row, "id"), rebound);
    });
  }
  co_return matchedAll;
}

QCoro::Task<OrderedJson> AccountSyncService::identifyResource(QString account, OrderedJson binding,
                                                              QString key, QString name) {
  QPointer<AccountSyncService> self(this);
  const QString uid = catalogText(binding, "resource_uid");
  const QString path = QStringLiteral("/resources/") + SyncRoutes::segment(uid);
  auto patchBody = [&](const OrderedJson& version) {
    OrderedJson body = OrderedJson::object();
    body["mutation_id"] = toStd(SyncStore::newId());
    body["base_version"] = version;
    body["metadata_key"] = toStd(key);
    body["name"] = toStd(name);
    return body;
  };
  QCoro::Task<Json> patching = request(
      account, path, patchBody(binding.value("version", OrderedJson())), QByteArray("PATCH"));
  std::optional<RelayApiException> conflict;
  Json answer;
  try {
    answer = co_await std::move(patching);
  } catch (const RelayApiException& error) {
    if (error.code() != QLatin1String("version_conflict")) throw;
    conflict = error;
  }
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  if (!conflict) co_return catalogOrdered(answer);
  QCoro::Task<Json> reading = request(account, path, std::nullopt, QByteArray("GET"));
  const Json remote = co_await std::move(reading);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  if (jsonBool(remote, "deleted").value_or(false)) throw *conflict;
  const std::optional<QString> remoteKey = jsonString(remote, "metadata_key");
  if (remoteKey == key) co_return catalogOrdered(remote);
  const OrderedJson oldKey = binding.value("metadata_key", OrderedJson());
  const bool sameOld = oldKey.is_string()
                           ? remoteKey == fromStd(oldKey.get<std::string>())
                           : !remote.contains("metadata_key") || remote["metadata_key"].is_null();
  if (!sameOld) throw *conflict;
  QCoro::Task<Json> again =
      request(account, path, patchBody(catalogOrdered(remote.value("version", Json()))),
              QByteArray("PATCH"));
  const Json retried = co_await std::move(again);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  co_return catalogOrdered(retried);
}

}  // namespace cdl
