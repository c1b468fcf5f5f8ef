// The catalogue upload: library resources on bound sources registered as resources of the space,
// in batches, and bound ones re-identified when their metadata key changed. The rules, the step,
// the upload on the engine's own library connection and re-identification live here; the export
// through the writer worker in _catalog_export.cpp, the writer thread's side in _catalog_writer.cpp.
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "core/util/logging.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/account_sync_service_catalog_parts.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_relaxed_commits.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Rebuilds the value with object members sorted at each depth, so that equal content gives equal
// text whatever order it was stored in. Arrays keep their order, since it carries meaning:
// {"b":1,"a":[{"d":1,"c":2}]} becomes {"a":[{"c":2,"d":1}],"b":1}.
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

}  // namespace

// A missing member, a member that is not a string and a value that is no object all read as an
// empty string, so callers test for emptiness and need no type checks.
QString catalogText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

// The library source a binding stands for: its "local_id", or the record's own id when that is
// missing or empty.
QString catalogBindingSource(const SyncRecord& binding) {
  const QString local = catalogText(binding.data, "local_id");
  return local.isEmpty() ? binding.id : local;
}

QString catalogRowText(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto found = row.find(key);
  return found != row.end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
}

// As parsing the value's text would: members in its (sorted) order, integers that are not
// negative unsigned; without the text.
OrderedJson catalogOrdered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out.emplace(it.key(), catalogOrdered(it.value()));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const Json& item : value) out.push_back(catalogOrdered(item));
      return out;
    }
    case Json::value_t::number_integer: {
      const auto number = value.get<Json::number_integer_t>();
      // The parser reads 3 as unsigned and -3 as signed, so a signed 3 has to change its type here
      // to match a parsed one.
      if (number >= 0) return OrderedJson(static_cast<OrderedJson::number_unsigned_t>(number));
      return OrderedJson(number);
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // JSON text has no NaN or infinity; dumping writes them as null, and so they become null
      // here.
      return std::isfinite(number) ? OrderedJson(number) : OrderedJson();
    }
    case Json::value_t::number_unsigned:
      return OrderedJson(value.get<Json::number_unsigned_t>());
    case Json::value_t::string:
      return OrderedJson(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return OrderedJson(value.get<bool>());
    case Json::value_t::null:
      return OrderedJson();
    default:  // binary and discarded values: as their text reads
      return OrderedJson::parse(value.dump());
  }
}

// A row's member without a copy; null when missing.
const Json& catalogField(const Json& row, const char* key) {
  // Static, so the reference returned for a missing member stays valid after the call. A reference
  // to a found member lives only as long as the row keeps it.
  static const Json none;
  if (!row.is_object()) return none;
  auto found = row.find(key);
  return found == row.end() ? none : *found;
}

// The resource record and its binding of one registered row, as the store keeps them.
OrderedJson catalogBindingOf(const QString& localId, const QString& mediaId,
                             const OrderedJson& resource) {
  OrderedJson binding = OrderedJson::object();
  binding["local_id"] = toStd(localId);
  binding["media_id"] = toStd(mediaId);
  // The row's ids win: members of the same names in the resource are left out, and the rest is
  // copied, so the binding also carries the uid, version and metadata key that identification
  // needs later.
  for (auto it = resource.begin(); it != resource.end(); ++it)
    if (it.key() != "local_id" && it.key() != "media_id") binding[it.key()] = it.value();
  return binding;
}

// Stores a registered row's resource record and its binding, in the caller's transaction.
void putCatalogResource(SyncStore& store, const QString& account, const Json& row,
                        const OrderedJson& resource) {
  // The two records have different keys: the resource is stored under its platform uid, the
  // binding under the library's resource id. Both must be written together, or one would refer to
  // a state the other does not have.
  const OrderedJson bound =
      catalogBindingOf(catalogRowText(row, "id"), catalogRowText(row, "media_id"), resource);
  store.put(account, QStringLiteral("resource"), catalogText(resource, "resource_uid"), resource);
  store.put(account, QStringLiteral("resource_binding"), catalogRowText(row, "id"), bound);
}

// The metadata key of a row's association column, none without one.
std::optional<QString> catalogRowKey(const Json& row) {
  const Json& association = catalogField(row, "association");
  return AccountSyncService::catalogMetadataKey(
      association.is_string() ? std::optional<QString>(fromStd(association.get<std::string>()))
                              : std::nullopt);
}

// Splits the rows that have no mapping yet into batches within the item and byte limits. Batches
// refer to rows by index, so the caller must not reorder or shrink the array before the answers
// are stored.
CatalogPlan catalogPlan(const OrderedJson& binding, const Json& rows, bool pathProtocol) {
  CatalogPlan plan;
  const std::string sourceUid = toStd(catalogText(binding, "source_uid"));
  for (size_t index = 0; index < rows.size(); ++index) {
    const Json& row = rows[index];
    // A row with a mapping is registered already; at most its metadata key is updated later.
    if (catalogField(row, "mapping").is_object()) continue;
    QString itemId;
    try {
      itemId =
          AccountSyncService::canonicalItemOf(binding, catalogRowText(row, "item"), pathProtocol);
    } catch (const RelayStateError& mismatch) {
      // One stray resource must not hold up the rest of the catalogue.
      CDL_WARN("sync") << "Catalogue skips resource" << catalogRowText(row, "id")
                       << "outside its binding root:" << mismatch.what();
      ++plan.skipped;
      continue;
    }
    Json item = Json::object();
    item["source_uid"] = sourceUid;
    item["item_id"] = toStd(itemId);
    item["generation"] = "initial";
    item["name"] = toStd(catalogRowText(row, "name"));
    if (const auto key = catalogRowKey(row)) item["metadata_key"] = toStd(*key);
    // Measured as compact text, with broken UTF-8 replaced instead of throwing, so a bad file name
    // cannot stop the plan.
    const qsizetype size =
        qsizetype(item.dump(-1, ' ', false, Json::error_handler_t::replace).size());
    // The extra 1 is the comma between items: a batch at 100 bytes taking a 200 byte item would
    // reach 301. An item too large for the limit by itself still gets a batch of its own, because
    // a fresh batch takes its first item unchecked.
    if (plan.batches.empty() || (!plan.batches.back().rows.empty() &&
                                 (int(plan.batches.back().rows.size()) >= kCatalogBatchItems ||
                                  plan.batches.back().bytes + 1 + size > kCatalogBatchBytes)))
      plan.batches.emplace_back();
    CatalogBatchPlan& batch = plan.batches.back();
    batch.bytes += (batch.rows.empty() ? 0 : 1) + size;
    // rows, itemIds and items run in parallel: position k means the same resource in all three.
    // The id is copied before the item is moved away.
    batch.rows.push_back(index);
    batch.itemIds.push_back(item["item_id"].get<std::string>());
    batch.items.push_back(std::move(item));
  }
  return plan;
}

// The encoded POST body of a batch for the platform route `route`.
QByteArray catalogBatchBody(Json items, const QString& route) {
  Json body = Json::object();
  // Each body gets a new mutation id, so building one again for the same items makes a separate
  // mutation.
  body["mutation_id"] = toStd(SyncStore::newId());
  body["items"] = std::move(items);
  return RelaySubscription::wireBody(body, route);
}

// The answered record of each item id of a batch, paired by item id; empty (with a log line)
// when the answer does not hold exactly one record for each, which binds nothing of it.
std::vector<const Json*> catalogMatchAnswer(const std::vector<std::string>& itemIds,
                                            const Json& answer) {
  // The pointers refer into `answer`, which has to outlive the result.
  std::vector<const Json*> answered;
  const Json* items = nullptr;
  if (answer.is_object())
    if (auto found = answer.find("items"); found != answer.end() && found->is_array())
      items = &*found;
  std::map<std::string, const Json*> byItem;
  // Equal counts, a resource uid in each record and no id twice: with these, finding each asked id
  // below proves a one to one match.
  bool matched = items && items->size() == itemIds.size();
  for (size_t k = 0; matched && k < items->size(); ++k) {
    const Json& item = (*items)[k];
    const Json& id = catalogField(item, "item_id");
    matched = !catalogRowText(item, "resource_uid").isEmpty() && id.is_string() &&
              byItem.emplace(id.get<std::string>(), &item).second;
  }
  // The result follows the order of the request, not of the answer: for ids x, y answered as y, x
  // it holds the record of x first. Callers can therefore pair it with the batch's rows by
  // position.
  for (size_t k = 0; matched && k < itemIds.size(); ++k) {
    auto found = byItem.find(itemIds[k]);
    matched = found != byItem.end();
    if (matched) answered.push_back(found->second);
  }
  if (!matched) {
    CDL_WARN("sync") << "Catalogue batch answer does not match its" << itemIds.size()
                     << "items; nothing of it is bound";
    // Ids found before the mismatch are dropped as well, so a non-empty result is always complete.
    answered.clear();
  }
  return answered;
}

// A row waiting for its new metadata key: {id, media_id, name, key, mapping}.
Json catalogIdentifyRow(const Json& id, const Json& mediaId, const Json& name, const QString& key,
                        Json mapping) {
  return Json{{"id", id},
              {"media_id", mediaId},
              {"name", name},
              {"key", toStd(key)},
              {"mapping", std::move(mapping)}};
}

// ---- rules ---------------------------------------------------------------------------------

QString AccountSyncService::canonicalJson(const OrderedJson& value) {
  return fromStd(
      catalogCanonicalValue(value).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Joins provider, kind and id: {"provider":"tmdb","kind":"movie","id":603} gives "tmdb:movie:603".
// Text that does not parse, a provider or kind outside the two sets, or an id that is neither
// string nor number gives no key.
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
  // The id 603 and the id "603" give the same key, so the way the association was written does not
  // count as a change.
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

// Whether the bound source's protocol is one of the listed ones, which decides how item ids are
// made canonical. With no account, uid or source record the answer is false.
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

// Both arguments are added to the running figures: (3, 10) and then (2, 0) show 5 of 10. The first
// call also creates the progress, which catalog() clears when it ends.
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
  // The shared pointer lives in the coroutine's frame and keeps the worker alive until the awaited
  // work is done.
  std::shared_ptr<LibraryWriteWorker> worker = executor_ ? executor_() : nullptr;
  if (worker) {
    QCoro::Task<void> working = catalogWorker(account, worker);
    co_await std::move(working);
  } else {
    QCoro::Task<void> inlined = catalogInline(account);
    co_await std::move(inlined);
  }
}

// Works out which changes a binding still has to upload: those after `start`, with `revision` as
// the point reached once they are through.
CatalogCursorStart catalogCursorStart(SyncStore& store, sql::Database& library,
                                      const QString& account, const SyncRecord& binding) {
  CatalogCursorStart cursor;
  // Read before the caller queries the changed rows. A change that lands in between gets walked
  // again next time instead of being missed.
  cursor.revision =
      library.queryInt("SELECT revision FROM library_revision WHERE domain='catalog'").value_or(0);
  const QString instance =
      library.queryText("SELECT value FROM library_instance WHERE id=1").value_or(QString());
  // The binding's data and the library's instance value together say what the stored revision
  // belongs to. If either differs, the stored cursor is ignored and the walk does not resume from
  // it.
  cursor.binding =
      AccountSyncService::canonicalJson(OrderedJson::array({binding.data, toStd(instance)}));
  const auto stored = store.get(account, QStringLiteral("catalog_cursor"), binding.id);
  if (stored && catalogText(*stored, "binding") == cursor.binding) {
    const OrderedJson revision = stored->value("revision", OrderedJson());
    // A stored revision ahead of the library's cannot describe this library: with 40 stored and
    // the library at 12, resuming from 40 would skip its changes.
    if (revision.is_number_integer() && revision.get<qint64>() <= cursor.revision)
      cursor.start = revision.get<qint64>();
  }
  return cursor;
}

void catalogPutCursor(SyncStore& store, const QString& account, const QString& localId,
                      const CatalogCursorStart& cursor) {
  // Lost with a power cut, the next cycle walks those changes again.
  SyncRelaxedCommits relaxed(store.database());
  store.put(account, QStringLiteral("catalog_cursor"), localId,
            OrderedJson{{"binding", toStd(cursor.binding)}, {"revision", cursor.revision}});
}

QCoro::Task<void> AccountSyncService::catalogInline(QString account) {
  QPointer<AccountSyncService> self(this);
  for (const SyncRecord& binding : store_->all(account, QStringLiteral("source_binding"))) {
    // Repeated for each binding, because the upload of the one before may have suspended and the
    // account may have changed meanwhile.
    checkAccount(account);
    const CatalogCursorStart cursor = catalogCursorStart(*store_, library_, account, binding);
    if (cursor.upToDate()) continue;
    const QString source = catalogBindingSource(binding);
    // The rows are collected in full and the statement's scope closed before anything is awaited,
    // so no read stays open on the library during the network requests.
    Json rows = Json::array();
    {
      // INDEXED BY makes SQLite refuse the statement rather than choose another index. The inner
      // join drops changes whose resource is gone, while the LEFT JOIN keeps resources without
      // metadata, whose association is then null.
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
      // Bindings are read through configuration_, another connection than the library's, so they
      // are matched in memory. The ids travel as one JSON array, which needs a single parameter
      // however many rows there are.
      std::map<std::string, Json> mappings;
      sql::Statement bound = configuration_.prepare(
          "SELECT id,data FROM account_sync WHERE account=? AND kind='resource_binding' AND id IN "
          "(SELECT value FROM json_each(?))");
      bound.bindAll(account, ids.dump());
      while (bound.step()) {
        auto decoded = tryParseJson(QByteArray::fromStdString(bound.stringAt(1)));
        // A binding that does not decode leaves the row's mapping null, and the row is then
        // registered like a new one.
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
    // The cursor moves only after each batch was matched. A mismatch, or an exception on the way,
    // leaves it where it was; the next cycle reads the same changes, and rows bound by then are
    // not posted again.
    if (complete) catalogPutCursor(*store_, account, binding.id, cursor);
  }
}

// Registers the unbound rows batch by batch, then patches bound rows whose metadata key differs.
// Returns false when an answer did not match its batch; request and storage failures are thrown.
QCoro::Task<bool> AccountSyncService::uploadCatalogRows(QString account, OrderedJson binding,
                                                        Json rows, bool pathProtocol) {
  QPointer<AccountSyncService> self(this);
  qint64 unbound = 0;
  for (const Json& row : rows)
    if (!catalogField(row, "mapping").is_object()) ++unbound;
  // Rows already bound count as done from the start: of 10 rows with 7 unbound, the first step is
  // 3 of 10.
  catalogStep(qint64(rows.size()) - unbound, qint64(rows.size()));
  CatalogPlan plan = catalogPlan(binding, rows, pathProtocol);
  // Skipped rows count as done without adding to the total. They do not make the result false
  // either, so the cursor passes them and they come up again only when they change or the cursor
  // no longer applies.
  if (plan.skipped > 0) catalogStep(plan.skipped, 0);
  const QString route = SyncRoutes::data(QStringLiteral("/resources/batch"));
  const QString owner = account;
  // Moves the items out of the batch, so each batch can be posted once. Its row indexes and item
  // ids stay behind for matching the answer.
  auto post = [this, owner, route](CatalogBatchPlan& batch) {
    return requestWire(owner, QStringLiteral("/resources/batch"),
                       catalogBatchBody(std::move(batch.items), route));
  };
  // The rows of a matched answer keep their mapping for the identification below; their
  // records are stored at once.
  auto store = [&](const CatalogBatchPlan& batch, const Json& answer) {
    const std::vector<const Json*> answered = catalogMatchAnswer(batch.itemIds, answer);
    if (answered.empty()) {
      // Progress goes on although nothing was stored; the false result is what keeps the cursor
      // back.
      catalogStep(qint64(batch.rows.size()), 0);
      return false;
    }
    // One transaction per batch: its resources and bindings are stored together or not at all.
    store_->transaction([&] {
      for (size_t k = 0; k < batch.rows.size(); ++k) {
        Json& row = rows[batch.rows[k]];
        const OrderedJson resource = catalogOrdered(*answered[k]);
        putCatalogResource(*store_, account, row, resource);
        // The mapping keeps the answer's version and metadata key, so the pass below patches a new
        // row only if the platform's key differs from the row's.
        Json mapping = *answered[k];
        mapping["local_id"] = row["id"];
        mapping["media_id"] = row["media_id"];
        row["mapping"] = std::move(mapping);
      }
    });
    catalogStep(qint64(batch.rows.size()), 0);
    return true;
  };

  // The next batch is on its way while the answer of the last one is stored.
  bool matchedAll = true;
  // Kept aside because a coroutine cannot await inside a catch block, and the request in flight
  // still has to be awaited before the failure is rethrown.
  std::exception_ptr failure;
  std::optional<QCoro::Task<Json>> inflight;
  // With three batches the order is: post 0, answer 0, post 1, store 0, answer 1, post 2, store 1,
  // answer 2, store 2. At most one request is under way at a time.
  if (!plan.batches.empty()) inflight.emplace(post(plan.batches.front()));
  for (size_t k = 0; k < plan.batches.size() && !failure; ++k) {
    QCoro::Task<Json> answering = std::move(*inflight);
    inflight.reset();
    Json answer;
    try {
      answer = co_await std::move(answering);
    } catch (...) {
      failure = std::current_exception();
    }
    // Checked before anything else after the wait, since every step from here uses members of the
    // service.
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    if (failure) break;
    if (k + 1 < plan.batches.size()) inflight.emplace(post(plan.batches[k + 1]));
    try {
      // store() has to stand on the left: behind a false matchedAll it would be short-circuited,
      // and later batches would be answered but never stored.
      matchedAll = store(plan.batches[k], answer) && matchedAll;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The request already sent ends before a failure is passed on.
  if (inflight) {
    // The answer is dropped, so its rows get no binding here. The rethrown failure keeps the
    // cursor back, and the next cycle posts them again.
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
  for (Json& row : rows) {
    const Json& mapping = catalogField(row, "mapping");
    // Still without a mapping are the rows the plan skipped and those of an unmatched batch.
    if (!mapping.is_object()) continue;
    const auto key = catalogRowKey(row);
    // A row without a key is left alone, so losing an association in the library does not clear
    // the key on the platform.
    if (!key) continue;
    if (jsonString(mapping, "metadata_key") == key) continue;
    const OrderedJson bound = catalogOrdered(mapping);
    QCoro::Task<OrderedJson> identifying =
        identifyResource(account, bound, *key, catalogRowText(row, "name"));
    // Rows are patched one after another and stored as they come. A failure leaves the earlier
    // ones stored and ends the upload with the cursor unmoved.
    const OrderedJson resource = co_await std::move(identifying);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    store_->transaction([&] { putCatalogResource(*store_, account, row, resource); });
  }
  co_return matchedAll;
}

// Sets a resource's metadata key and name on the platform, based on the version in the binding.
// After a version conflict it reads the current record and tries once more, but only if the key
// there is still the one this device knew.
QCoro::Task<OrderedJson> AccountSyncService::identifyResource(QString account, OrderedJson binding,
                                                              QString key, QString name) {
  QPointer<AccountSyncService> self(this);
  const QString uid = catalogText(binding, "resource_uid");
  const QString path = QStringLiteral("/resources/") + SyncRoutes::segment(uid);
  // The version is a parameter because the second attempt has to name the one just read; each body
  // also gets its own mutation id.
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
    // Any other refusal goes to the caller. The conflict is copied out of the handler, since the
    // read that follows has to be awaited outside it.
    if (error.code() != QLatin1String("version_conflict")) throw;
    conflict = error;
  }
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  if (!conflict) co_return catalogOrdered(answer);
  QCoro::Task<Json> reading = request(account, path, std::nullopt, QByteArray("GET"));
  const Json remote = co_await std::move(reading);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // A resource deleted meanwhile is not patched; the caller gets the first conflict.
  if (jsonBool(remote, "deleted").value_or(false)) throw *conflict;
  const std::optional<QString> remoteKey = jsonString(remote, "metadata_key");
  // The wanted key is already there, so the record just read is taken as the result and no second
  // patch is sent.
  if (remoteKey == key) co_return catalogOrdered(remote);
  const OrderedJson oldKey = binding.value("metadata_key", OrderedJson());
  // With "tmdb:movie:1" in the binding and "tmdb:movie:2" wanted, a remote "tmdb:movie:1" allows
  // the retry, while "tmdb:movie:9" is someone else's choice and must not be overwritten. Without
  // a known old key, the remote one has to be missing or null.
  const bool sameOld = oldKey.is_string()
                           ? remoteKey == fromStd(oldKey.get<std::string>())
                           : !remote.contains("metadata_key") || remote["metadata_key"].is_null();
  if (!sameOld) throw *conflict;
  QCoro::Task<Json> again =
      request(account, path, patchBody(catalogOrdered(remote.value("version", Json()))),
              QByteArray("PATCH"));
  // There is no loop: a second conflict is thrown to the caller like any other error.
  const Json retried = co_await std::move(again);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  co_return catalogOrdered(retried);
}

}  // namespace cdl
