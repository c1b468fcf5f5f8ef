// The catalogue export's work off the UI thread: a page's unbound rows made into encoded batches
// and an answered batch into the records it stores (on pool threads), and those records stored
// in one transaction (on the writer thread).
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
#include "data/sync/sync_relaxed_commits.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

// Sorts a page's rows into two kinds of work. Rows with a mapping object are counted as bound and
// listed under identify when their key differs from the mapping's; the batches come from
// catalogPlan. Each batch carries its encoded body together with the rows it was built from, so
// that the answer can later be matched to them without the page.
Json AccountSyncService::prepareCatalogPage(const Json& rows, const Json& arguments) {
  const OrderedJson binding = catalogOrdered(arguments.value("binding", Json::object()));
  const bool pathProtocol = arguments.value("paths", false);
  const QString route = fromStd(arguments.value("route", std::string()));
  CatalogPlan plan = catalogPlan(binding, rows, pathProtocol);
  Json page = Json::object();
  page["rows"] = rows.size();
  // The id of the page's final row, or an empty string when the page has no rows, since back()
  // must not be called on an empty array.
  page["last"] = rows.empty() ? std::string() : toStd(catalogRowText(rows.back(), "id"));
  page["skipped"] = plan.skipped;
  qint64 bound = 0;
  Json identify = Json::array();
  for (const Json& row : rows) {
    const Json& mapping = catalogField(row, "mapping");
    if (!mapping.is_object()) continue;
    ++bound;
    const auto key = catalogRowKey(row);
    // A row without a key has nothing to compare, and an equal key needs no work. A mapping with
    // key "A" on a row whose key is now "B" is listed.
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
      // batch.rows holds indexes into the page's rows, and batch.itemIds runs parallel to it, so
      // the same k must be used for both.
      const Json& row = rows[batch.rows[k]];
      const auto key = catalogRowKey(row);
      // catalogPrepareAnswer reads these five by position: 0 id, 1 media id, 2 item id, 3 name, 4
      // key or null. A change of order has to be made in both places.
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

// Pairs an answer with the rows of its batch and builds what storeCatalogRecords takes. It is all
// or nothing: when the answer cannot be matched, unmatched is set and no records are returned,
// while done still counts the batch's rows.
CatalogPrepared catalogPrepareAnswer(const Json& rows, const Json& answer) {
  CatalogPrepared prepared;
  if (!rows.is_array()) return prepared;
  prepared.done = qint64(rows.size());
  std::vector<std::string> itemIds;
  itemIds.reserve(rows.size());
  for (const Json& row : rows) itemIds.push_back(row.at(2).get<std::string>());
  // The ids are passed in row order, so answered[k] is read below as the answer to rows[k].
  const std::vector<const Json*> answered = catalogMatchAnswer(itemIds, answer);
  if (answered.empty()) {
    prepared.unmatched = true;
    return prepared;
  }
  for (size_t k = 0; k < rows.size(); ++k) {
    const Json& row = rows[k];
    const OrderedJson resource = catalogOrdered(*answered[k]);
    const OrderedJson bound = catalogBindingOf(fromStd(row.at(0).get<std::string>()),
                                               fromStd(row.at(1).get<std::string>()), resource);
    const std::string uid = toStd(catalogText(resource, "resource_uid"));
    // Both lists hold pairs of key and record text: a resource goes under its resource_uid, a
    // binding under the row's id.
    prepared.resources.push_back(Json::array({uid, SyncStore::recordText(resource)}));
    prepared.bindings.push_back(Json::array({row.at(0), SyncStore::recordText(bound)}));
    const Json& key = row.at(4);
    if (key.is_string() && catalogText(resource, "metadata_key") != fromStd(key.get<std::string>()))
      prepared.identify.push_back(catalogIdentifyRow(row.at(0), row.at(1), row.at(3),
                                                     fromStd(key.get<std::string>()),
                                                     Json::parse(bound.dump())));
  }
  return prepared;
}

// Returns one flag per record in the order of the arguments, although the resources are written in
// another order.
Json AccountSyncService::storeCatalogRecords(sql::Database& configuration, const QString& account,
                                             const Json& arguments) {
  const Json& resources = catalogField(arguments, "resources");
  const Json& bindings = catalogField(arguments, "bindings");
  // These point into the arguments rather than copying the records, so the arguments must stay
  // unchanged until the writes are done.
  std::vector<const Json*> resourceRows;
  std::vector<const Json*> bindingRows;
  if (resources.is_array())
    for (const Json& record : resources) resourceRows.push_back(&record);
  if (bindings.is_array())
    for (const Json& record : bindings) bindingRows.push_back(&record);
  // The resource records in the order of their keys: the platform's uids are random, and
  // writing them in key order keeps each page of the table and its indexes touched once, where
  // the answer's order would move about the whole table. The bindings go in the rows' order,
  // which is their key order. Equal keys keep the answers' order, so the last answer wins.
  std::vector<size_t> byUid(resourceRows.size());
  // Sorting indexes instead of records keeps the way back to the input order. Uids c, a, b give
  // byUid 1, 2, 0.
  for (size_t k = 0; k < byUid.size(); ++k) byUid[k] = k;
  std::stable_sort(byUid.begin(), byUid.end(), [&](size_t a, size_t b) {
    return resourceRows[a]->at(0) < resourceRows[b]->at(0);
  });
  std::vector<const Json*> sorted;
  sorted.reserve(byUid.size());
  for (size_t k : byUid) sorted.push_back(resourceRows[k]);
  std::vector<char> resourcesChanged;
  std::vector<char> bindingsChanged;
  SyncBulkCommits::run(configuration, [&] {
    auto write = [&] {
      resourcesChanged =
          SyncStore::putTexts(configuration, account, QStringLiteral("resource"), sorted);
      bindingsChanged = SyncStore::putTexts(configuration, account,
                                            QStringLiteral("resource_binding"), bindingRows);
    };
    // SQLite does not nest BEGIN, so inside a caller's transaction the writes join it and are
    // committed or rolled back with it.
    if (configuration.inTransaction()) {
      write();
    } else {
      configuration.immediateTransaction(write);
    }
  });
  std::vector<char> resourceChanged(byUid.size(), 0);
  // Undoes the sort. With byUid 1, 2, 0 and flags 1, 0, 1 from the write, input places 1, 2 and 0
  // receive them, giving 1, 1, 0.
  for (size_t j = 0; j < byUid.size(); ++j) resourceChanged[byUid[j]] = resourcesChanged[j];
  Json resourceFlags = Json::array();
  // The comparison makes each char a bool, so the JSON holds true and false rather than numbers.
  for (char changed : resourceChanged) resourceFlags.push_back(changed != 0);
  Json bindingFlags = Json::array();
  for (char changed : bindingsChanged) bindingFlags.push_back(changed != 0);
  return Json{{"resources", std::move(resourceFlags)}, {"bindings", std::move(bindingFlags)}};
}

}  // namespace cdl
