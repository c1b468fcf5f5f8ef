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
        const QString localId = fromStd(row.at(0).get<std::string>());
        const OrderedJson resource = catalogOrdered(*answered[k]);
        const OrderedJson bound =
            catalogBindingOf(localId, fromStd(row.at(1).get<std::string>()), resource);
        const QString uid = catalogText(resource, "resource_uid");
        const bool resourceChanged = store.put(account, QStringLiteral("resource"), uid, resource);
        const bool bindingChanged =
            store.put(account, QStringLiteral("resource_binding"), localId, bound);
        written.push_back(Json::array({toStd(uid), resourceChanged, bindingChanged}));
        if (records)
          changedRecords.push_back(
              Json::array({resourceChanged ? Json::parse(resource.dump()) : Json(),
                           bindingChanged ? Json::parse(bound.dump()) : Json()}));
        const Json& key = row.at(4);
        if (key.is_string() &&
            catalogText(resource, "metadata_key") != fromStd(key.get<std::string>()))
          identify.push_back(catalogIdentifyRow(row.at(0), row.at(1), row.at(3),
                                                fromStd(key.get<std::string>()),
                                                Json::parse(bound.dump())));
      }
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
