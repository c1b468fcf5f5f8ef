// Availability: after complete scans, whether each registered resource is present here, sent in
// batches under the write clock of the scan that found it.
#include <QPointer>
#include <unordered_map>

#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

constexpr int kAvailabilityBatchItems = 25;
constexpr qsizetype kAvailabilityBatchBytes = 60'000;

std::optional<QString> availabilityText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return fromStd(found->get<std::string>());
}

struct AvailabilityCandidate {
  QString resourceId;
  bool available = false;
  QString observation;
};

}  // namespace

QCoro::Task<void> AccountSyncService::sendAvailability(
    QString account, OrderedJson& items, std::vector<QPair<QString, QString>>& observed,
    bool& sent) {
  QPointer<AccountSyncService> self(this);
  if (items.empty()) co_return;
  OrderedJson body = OrderedJson::object();
  body["mutation_id"] = toStd(SyncStore::newId());
  body["items"] = items;
  QCoro::Task<Json> posting = request(account, QStringLiteral("/resources/batch"), body);
  const Json answer = co_await std::move(posting);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  const Json returned = answer.is_object() ? answer.value("items", Json()) : Json();
  store_->transaction([&] {
    if (returned.is_array()) {
      for (const Json& record : returned) {
        const auto uid = jsonString(record, "resource_uid");
        if (uid && !uid->isEmpty())
          store_->put(account, QStringLiteral("resource"), *uid, OrderedJson::parse(record.dump()));
      }
    }
    for (const auto& [resource, observation] : observed)
      store_->put(account, QStringLiteral("availability_observation"), resource,
                  OrderedJson{{"value", toStd(observation)}});
  });
  items = OrderedJson::array();
  observed.clear();
  sent = true;
}

QCoro::Task<bool> AccountSyncService::syncAvailability(QString account) {
  QPointer<AccountSyncService> self(this);
  std::vector<AvailabilityCandidate> candidates;
  {
    // Evidence of the device's own sources, and only resources whose every source finished its
    // last scan.
    sql::Statement select = library_.prepare(
        "SELECT resource_id,MAX(available),json_group_array(json(observed)) FROM ("
        "SELECT e.resource_id,e.available,json_array(e.file_source_id,e.seen,e.available,"
        "c.operation_id) AS observed,COALESCE(st.status,'')='扫描完成' AS finished "
        "FROM evidence e LEFT JOIN scan_clocks c ON c.file_source_id=e.file_source_id "
        "LEFT JOIN file_source_state st ON st.file_source_id=e.file_source_id "
        "WHERE substr(e.file_source_id,1,5)<>'sync:' ORDER BY e.resource_id,e.file_source_id) "
        "GROUP BY resource_id HAVING MIN(finished)=1 ORDER BY resource_id");
    while (select.step())
      candidates.push_back({select.textAt(0), select.int64At(1) == 1, select.textAt(2)});
  }
  std::unordered_map<std::string, OrderedJson> bindings;
  for (SyncRecord& binding : store_->all(account, QStringLiteral("resource_binding"))) {
    const QString local = availabilityText(binding.data, "local_id").value_or(binding.id);
    bindings[toStd(local)] = std::move(binding.data);
  }
  OrderedJson items = OrderedJson::array();
  std::vector<QPair<QString, QString>> observed;
  bool sent = false;
  static const qsizetype envelope = qsizetype(OrderedJson{
      {"mutation_id", "00000000-0000-4000-8000-000000000000"}, {"items", OrderedJson::array()}}
                                                  .dump()
                                                  .size());
  qsizetype itemBytes = 0;
  for (const AvailabilityCandidate& candidate : candidates) {
    if (!self || disposed_ || accountId() != account)
      throw RelayStateError(QStringLiteral("account_changed"));
    const auto last =
        store_->get(account, QStringLiteral("availability_observation"), candidate.resourceId);
    if (last && availabilityText(*last, "value") == candidate.observation) continue;
    auto bound = bindings.find(toStd(candidate.resourceId));
    if (bound == bindings.end()) continue;
    const auto uid = availabilityText(bound->second, "resource_uid");
    if (!uid) continue;
    const auto resource = store_->get(account, QStringLiteral("resource"), *uid);
    if (!resource || resource->value("deleted", false) == true) continue;

    QString operation;
    qint64 time = 0;
    {
      sql::Statement clock = library_.prepare(
          "SELECT operation_id,completed FROM scan_clocks WHERE file_source_id IN (SELECT "
          "file_source_id FROM evidence WHERE resource_id=?) ORDER BY completed DESC LIMIT 1");
      clock.bindAll(candidate.resourceId);
      if (clock.step()) {
        operation = clock.textAt(0);
        time = clock.int64At(1);
      }
    }
    if (operation.isEmpty()) {
      const auto stored =
          store_->get(account, QStringLiteral("availability_clock"), candidate.resourceId);
      operation = stored ? availabilityText(*stored, "id").value_or(QString()) : QString();
    }
    if (operation.isEmpty()) operation = SyncStore::newId();
    captureClock(account, operation, time, false);
    store_->put(account, QStringLiteral("availability_clock"), candidate.resourceId,
                OrderedJson{{"id", toStd(operation)}});
    QCoro::Task<OrderedJson> clocking =
        clockedBody(account, OrderedJson{{"mutation_id", toStd(operation)}}, time * 1000);
    const OrderedJson clocked = co_await std::move(clocking);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));

    OrderedJson item = OrderedJson::object();
    for (const char* key : {"source_uid", "item_id", "generation", "name"})
      item[key] = resource->value(key, OrderedJson());
    item["available"] = candidate.available;
    item["write_clock"] = clocked.value("write_clock", OrderedJson());
    const qsizetype size = qsizetype(item.dump().size());
    if (!items.empty() &&
        (int(items.size()) >= kAvailabilityBatchItems ||
         envelope + itemBytes + qsizetype(items.size()) + size > kAvailabilityBatchBytes)) {
      QCoro::Task<void> sending = sendAvailability(account, items, observed, sent);
      co_await std::move(sending);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      itemBytes = 0;
    }
    itemBytes += size;
    items.push_back(std::move(item));
    observed.push_back(qMakePair(candidate.resourceId, candidate.observation));
  }
  QCoro::Task<void> sending = sendAvailability(account, items, observed, sent);
  co_await std::move(sending);
  co_return sent;
}

}  // namespace cdl
