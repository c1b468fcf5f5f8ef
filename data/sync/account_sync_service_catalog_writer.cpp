// The catalogue export's writer-thread side: a page's unbound rows made into encoded batches,
// and answered batches matched and stored in one transaction.
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <deque>
#include <map>

#include "core/util/logging.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/account_sync_service_catalog_parts.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

Json AccountSyncService::prepareCatalogPage(const Json& rows, const Json& arguments) {
  const OrderedJson binding = catalogOrdered(arguments.value("binding", Json::object()));
  const bool pathProtocol = arguments.value("paths", false);
  const QString route = fromStd(arguments.value("route", std::string()));
  CatalogPlan plan = catalogPlan(binding, rows, pathProtocol);
  Json page = Json::object();
  page["rows"] = rows.size();
  page["last"] = rows.empty() ? std::string() : toStd(catalogRowText(rows.back(), "id"));
  page["skipped"] = plan.skipped;
  qint64 bound = 0;
  Json identify = Json::array();
  for (const Json& row : rows) {
    const Json& mapping = catalogField(row, "mapping");
    if (!mapping.is_object()) continue;
    ++bound;
    const auto key = catalogRowKey(row);
    if (!key || jsonString(mapping, "metadata_key") == key) continue;
    identify.push_back(catalogIdentifyRow(toStd(catalogRowText(row, "id")),
                                          toStd(catalogRowText(row, "media_id")),
                                          toStd(catalogRowText(row, "name")), *key, mapping));
  }
  page["bound"] = bound;
  page["identify"] = std::move(identify);
  Json batches = Json::array();
  for (CatalogBatchPlan& batch : plan.batches) {
    Json batchRows = Json::array();
    for (size_t k = 0; k < batch.rows.size(); ++k) {
      const Json& row = rows[batch.rows[k]];
      const auto key = catalogRowKey(row);
      batchRows.push_back(
          Json::array({toStd(catalogRowText(row, "id")), toStd(catalogRowText(row, "media_id")),
                       batch.itemIds[k], toStd(catalogRowText(row, "name")),
                       key ? Json(toStd(*key)) : Json()}));
    }
    batches.push_back(Json{{"body", catalogBatchBody(std::move(batch.items), route).toStdString()},
                           {"rows", std::move(batchRows)}});
  }
  page["batches"] = std::move(batches);
  return page;
}

namespace {

// One matched item of an answered batch: its row, its local id and the records it stores.
struct CatalogBound {
  const Json* row;
  QString localId;
  OrderedJson resource;
  OrderedJson bound;
  QString uid;
};

}  // namespace

Json AccountSyncService::bindCatalogAnswers(SyncStore& store, const QString& account,
                                            const Json& arguments) {
  const bool records = arguments.value("records", false);
  Json written = Json::array();
  Json changedRecords = Json::array();
  Json identify = Json::array();
  qint64 done = 0;
  bool unmatched = false;
  const Json batches = arguments.value("batches", Json::array());
  store.transaction([&] {
    std::vector<CatalogBound> items;
    for (const Json& batch : batches) {
      const Json& rows = catalogField(batch, "rows");
      if (!rows.is_array()) continue;
      done += qint64(rows.size());
      std::vector<std::string> itemIds;
      for (const Json& row : rows) itemIds.push_back(row.at(2).get<std::string>());
      const std::vector<const Json*> answered =
          catalogMatchAnswer(itemIds, catalogField(batch, "answer"));
      if (answered.empty()) {
        unmatched = true;
        continue;
      }
      for (size_t k = 0; k < rows.size(); ++k) {
        const Json& row = rows[k];
        CatalogBound item{&row, fromStd(row.at(0).get<std::string>()),
                          catalogOrdered(*answered[k]), {}, {}};
        item.bound = catalogBindingOf(item.localId, fromStd(row.at(1).get<std::string>()),
                                      item.resource);
        item.uid = catalogText(item.resource, "resource_uid");
        items.push_back(std::move(item));
      }
    }
    // The resource records in the order of their keys: the platform's uids are random, and
    // writing them in key order keeps each page of the table and its indexes touched once, where
    // the answer's order would move about the whole table. The bindings go in the rows' order,
    // which is their key order. Equal keys keep the answers' order, so the last answer wins.
    std::vector<size_t> byUid(items.size());
    for (size_t k = 0; k < items.size(); ++k) byUid[k] = k;
    std::stable_sort(byUid.begin(), byUid.end(),
                     [&](size_t a, size_t b) { return items[a].uid < items[b].uid; });
    std::vector<char> resourceChanged(items.size(), 0);
    const QString resourceKind = QStringLiteral("resource");
    const QString bindingKind = QStringLiteral("resource_binding");
    for (size_t k : byUid)
      resourceChanged[k] = store.put(account, resourceKind, items[k].uid, items[k].resource);
    for (size_t k = 0; k < items.size(); ++k) {
      const CatalogBound& item = items[k];
      const Json& row = *item.row;
      const bool bindingChanged = store.put(account, bindingKind, item.localId, item.bound);
      written.push_back(Json::array({toStd(item.uid), resourceChanged[k] != 0, bindingChanged}));
      if (records)
        changedRecords.push_back(
            Json::array({resourceChanged[k] ? Json::parse(item.resource.dump()) : Json(),
                         bindingChanged ? Json::parse(item.bound.dump()) : Json()}));
      const Json& key = row.at(4);
      if (key.is_string() &&
          catalogText(item.resource, "metadata_key") != fromStd(key.get<std::string>()))
        identify.push_back(catalogIdentifyRow(row.at(0), row.at(1), row.at(3),
                                              fromStd(key.get<std::string>()),
                                              Json::parse(item.bound.dump())));
    }
  });
  Json result = Json::object();
  result["written"] = std::move(written);
  if (records) result["records"] = std::move(changedRecords);
  result["identify"] = std::move(identify);
  result["done"] = done;
  result["unmatched"] = unmatched;
  return result;
}

}  // namespace cdl
