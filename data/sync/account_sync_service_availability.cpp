// Availability: after complete scans, whether each registered resource is present here, sent in
// batches under the write clock of the scan that found it.
#include <QPointer>
#include <unordered_map>

#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

// Declared out here because inside the unnamed namespace it would name a different function, local
// to this source. syncAvailability calls it before asking the worker for an operation by name.
void registerAccountSyncWorkerOperations();

namespace {

// A batch closes at whichever limit comes first: the number of items or the size of the serialised
// body in bytes.
constexpr int kAvailabilityBatchItems = 25;
constexpr qsizetype kAvailabilityBatchBytes = 60'000;

std::optional<QString> availabilityText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return fromStd(found->get<std::string>());
}

// One resource with its combined evidence. The observation is a JSON text compared for equality
// with the one last reported, so any change to its layout makes every resource look changed once.
struct AvailabilityCandidate {
  QString resourceId;
  bool available = false;
  QString observation;
};

}  // namespace

// Posts one batch and records what it reported. The last three parameters refer to variables of
// the calling coroutine, so the caller has to await the task while they are alive. Items and
// observed come back empty for the next batch; sent is only ever set to true.
QCoro::Task<void> AccountSyncService::sendAvailability(
    QString account, OrderedJson& items, std::vector<QPair<QString, QString>>& observed,
    bool& sent) {
  QPointer<AccountSyncService> self(this);
  // An empty batch costs no request, so the caller can flush at the end without checking, and sent
  // stays as it was.
  if (items.empty()) co_return;
  OrderedJson body = OrderedJson::object();
  body["mutation_id"] = toStd(SyncStore::newId());
  body["items"] = items;
  QCoro::Task<Json> posting = request(account, QStringLiteral("/resources/batch"), body);
  const Json answer = co_await std::move(posting);
  // The service may have been destroyed while the request was under way, so no member may be
  // touched before this test.
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  const Json returned = answer.is_object() ? answer.value("items", Json()) : Json();
  // Reached only once the request has succeeded. If it throws, the old observations stay and the
  // same resources are found again next time. The returned records and the observations are stored
  // together.
  store_->transaction([&] {
    if (returned.is_array()) {
      for (const Json& record : returned) {
        const auto uid = jsonString(record, "resource_uid");
        if (uid && !uid->isEmpty())
          store_->put(account, QStringLiteral("resource"), *uid, OrderedJson::parse(record.dump()));
      }
    }
    // An observation is kept for each item sent, not only for those whose record came back.
    for (const auto& [resource, observation] : observed)
      store_->put(account, QStringLiteral("availability_observation"), resource,
                  OrderedJson{{"value", toStd(observation)}});
  });
  items = OrderedJson::array();
  observed.clear();
  sent = true;
}

namespace {

// Each file source's evidence as one text: when none of its parts moved, neither did the
// observation of any resource it has evidence of.
Json availabilitySignatures(sql::Database& library) {
  Json signatures = Json::object();
  // The sum of available*rowid shows which rows are present, where the plain sum shows only how
  // many. If presence moves from row 3 to row 5, the sum stays 1 but the mark goes from 3 to 5.
  // Sources starting with "sync:" are left out, as they are in the candidates' query.
  sql::Statement select = library.prepare(
      "SELECT g.file_source_id,g.n,g.up,g.mark,g.newest,g.oldest,COALESCE(c.operation_id,''),"
      "COALESCE(c.completed,0),COALESCE(st.status,'') FROM (SELECT file_source_id,COUNT(*) AS n,"
      "TOTAL(available) AS up,TOTAL(available*rowid) AS mark,MAX(seen) AS newest,"
      "MIN(seen) AS oldest FROM evidence WHERE substr(file_source_id,1,5)<>'sync:' "
      "GROUP BY file_source_id) g LEFT JOIN scan_clocks c ON c.file_source_id=g.file_source_id "
      "LEFT JOIN file_source_state st ON st.file_source_id=g.file_source_id");
  while (select.step()) {
    QStringList parts;
    // Column 0 is the source id, used as the key. The separator keeps neighbouring values apart,
    // so 1 and 12 don't read the same as 11 and 2.
    for (int column = 1; column < 9; ++column) parts << select.textAt(column);
    signatures[select.stringAt(0)] = toStd(parts.join(QChar(0x1f)));
  }
  return signatures;
}

// The candidates' query: every resource, or those with evidence in the sources of ?1 or with
// the local ids of ?2 (JSON arrays).
constexpr const char* kAvailabilityCandidates =
    "SELECT resource_id,MAX(available),json_group_array(json(observed)) FROM ("
    "SELECT e.resource_id,e.available,json_array(e.file_source_id,e.seen,e.available,"
    "c.operation_id) AS observed,COALESCE(st.status,'')='扫描完成' AS finished "
    "FROM evidence e LEFT JOIN scan_clocks c ON c.file_source_id=e.file_source_id "
    "LEFT JOIN file_source_state st ON st.file_source_id=e.file_source_id "
    "WHERE substr(e.file_source_id,1,5)<>'sync:' %1 ORDER BY e.resource_id,e.file_source_id) "
    "GROUP BY resource_id HAVING MIN(finished)=1 ORDER BY resource_id";
// The scope selects resources, not evidence rows. A resource touched by one moved source still
// brings in its rows from the other sources, which its maximum, its finished test and its
// observation all need.
constexpr const char* kAvailabilityScope =
    "AND e.resource_id IN (SELECT resource_id FROM evidence WHERE file_source_id IN "
    "(SELECT value FROM json_each(?1)) UNION SELECT value FROM json_each(?2))";

}  // namespace

// Compares evidence with what was last reported and returns the differences, with everything
// needed to send them. It only reads, and takes its databases as parameters, so it can run on a
// worker or directly in the caller.
Json AccountSyncService::availabilityChanges(sql::Database& library, SyncStore& store,
                                             const QString& account, const Json& arguments) {
  // Taken before the candidates are read: evidence that changes in between then differs from these
  // signatures and is looked at again in the next step.
  const Json signatures = availabilitySignatures(library);
  const Json previous = arguments.value("signatures", Json());
  // Without earlier signatures there is nothing to compare, so everything is examined.
  const bool full = arguments.value("full", false) || !previous.is_object();
  Json moved = Json::array();
  if (!full) {
    for (auto it = signatures.begin(); it != signatures.end(); ++it)
      if (previous.value(it.key(), Json()) != it.value()) moved.push_back(it.key());
  }
  Json localIds = Json::array();
  const Json uids = arguments.value("uids", Json::array());
  // A changed uid has to be turned into local ids because evidence is kept by local id. A binding
  // without a text local_id uses its record id instead.
  if (!full && uids.is_array() && !uids.empty()) {
    sql::Statement bound = store.database().prepare(
        "SELECT CASE WHEN json_type(data,'$.local_id')='text' THEN json_extract(data,'$.local_id') "
        "ELSE id END FROM account_sync INDEXED BY account_sync_catalog_uid WHERE account=? AND "
        "kind='resource_binding' AND json_extract(data,'$.resource_uid') IN (SELECT value FROM "
        "json_each(?))");
    bound.bindAll(account, uids.dump());
    while (bound.step()) localIds.push_back(bound.stringAt(0));
  }
  Json items = Json::array();
  // The usual quiet case: no source moved and no changed record is bound here, so the candidate
  // query is skipped.
  if (!full && moved.empty() && localIds.empty())
    return Json{{"signatures", signatures}, {"items", items}};

  std::vector<AvailabilityCandidate> candidates;
  {
    sql::Statement select =
        library.prepare(QString::fromUtf8(kAvailabilityCandidates)
                            .arg(full ? QString() : QString::fromLatin1(kAvailabilityScope))
                            .toStdString());
    // The full query has no scope clause and so no parameters; binding is done only when the
    // clause was inserted.
    if (!full) select.bindAll(moved.dump(), localIds.dump());
    while (select.step())
      candidates.push_back({select.textAt(0), select.int64At(1) == 1, select.textAt(2)});
  }
  if (candidates.empty()) return Json{{"signatures", signatures}, {"items", items}};

  QHash<QString, QString> observations;
  {
    sql::Statement select = store.database().prepare(
        "SELECT id,json_extract(data,'$.value') FROM account_sync WHERE account=? AND "
        "kind='availability_observation' AND CASE WHEN json_valid(data) THEN "
        "json_type(data,'$.value') END='text'");
    select.bindAll(account);
    while (select.step()) observations.insert(select.textAt(0), select.textAt(1));
  }
  // By local id; of two bindings of one local id the later id wins, as a map built in id order.
  QHash<QString, std::optional<QString>> bindings;
  {
    sql::Statement select = store.database().prepare(
        "SELECT CASE WHEN json_type(data,'$.local_id')='text' THEN json_extract(data,'$.local_id') "
        "ELSE id END,CASE WHEN json_type(data,'$.resource_uid')='text' THEN "
        "json_extract(data,'$.resource_uid') END FROM account_sync WHERE account=? AND "
        "kind='resource_binding' AND CASE WHEN json_valid(data) THEN json_type(data) END='object' "
        "ORDER BY id");
    select.bindAll(account);
    while (select.step()) bindings.insert(select.textAt(0), select.optTextAt(1));
  }
  // The most recently completed scan among the resource's sources supplies the operation id and
  // time. The statement is prepared once and reused for each candidate.
  sql::Statement clock = library.prepare(
      "SELECT operation_id,completed FROM scan_clocks WHERE file_source_id IN (SELECT "
      "file_source_id FROM evidence WHERE resource_id=?) ORDER BY completed DESC LIMIT 1");
  for (const AvailabilityCandidate& candidate : candidates) {
    const auto last = observations.constFind(candidate.resourceId);
    // The same evidence was already reported, so nothing is sent even though the source as a whole
    // moved.
    if (last != observations.cend() && *last == candidate.observation) continue;
    const auto bound = bindings.constFind(candidate.resourceId);
    if (bound == bindings.cend() || !*bound) continue;
    const auto resource = store.get(account, QStringLiteral("resource"), **bound);
    // Only a resource that is bound, known in the store and not deleted can be reported. The
    // others record no observation, so they come up again when their record or binding changes.
    if (!resource || resource->value("deleted", false) == true) continue;

    QString operation;
    qint64 time = 0;
    clock.bindAll(candidate.resourceId);
    if (clock.step()) {
      operation = clock.textAt(0);
      time = clock.int64At(1);
    }
    // Needed before the statement can be bound again for the next candidate.
    clock.reset();
    // With no scan clock the id saved by an earlier attempt is used again, with time 0. If there
    // is none either, the id stays empty and syncAvailability creates one.
    if (operation.isEmpty()) {
      const auto stored =
          store.get(account, QStringLiteral("availability_clock"), candidate.resourceId);
      operation = stored ? availabilityText(*stored, "id").value_or(QString()) : QString();
    }
    Json fields = Json::object();
    // Only these four fields of the stored record travel with the item; one that is missing is
    // sent as null.
    for (const char* key : {"source_uid", "item_id", "generation", "name"})
      fields[key] = Json::parse(resource->value(key, OrderedJson()).dump());
    items.push_back(Json{{"resource_id", toStd(candidate.resourceId)},
                         {"available", candidate.available},
                         {"observation", toStd(candidate.observation)},
                         {"resource", std::move(fields)},
                         {"operation", toStd(operation)},
                         {"time", time}});
  }
  return Json{{"signatures", signatures}, {"items", items}};
}

// Finds the changed resources, gives each a write clock, and sends them in batches limited by
// count and size. The result tells whether at least one batch went out. It throws account_changed
// if the service goes away or the account changes between items.
QCoro::Task<bool> AccountSyncService::syncAvailability(QString account) {
  QPointer<AccountSyncService> self(this);
  // What moved since the last complete step: the evidence of some sources (found on the reading
  // side), the resource records and bindings of some uids, or anything at all.
  Json arguments{{"owner", toStd(account)}};
  // Read before the changes are gathered, so a record written while this step waits has a later
  // revision and is seen by the next one.
  const qint64 revision = store_->catalogRevision();
  // The remembered marks belong to one account. After a switch, or when the store can't list the
  // changes since that revision, there is no value and the step examines everything.
  const std::optional<QSet<QString>> changedUids =
      availabilityAccount_ == account
          ? store_->catalogResourcesSince(account, availabilityRevision_)
          : std::nullopt;
  if (changedUids) {
    arguments["signatures"] = availabilitySignatures_;
    Json uids = Json::array();
    for (const QString& uid : *changedUids) uids.push_back(toStd(uid));
    arguments["uids"] = std::move(uids);
  } else {
    arguments["full"] = true;
  }
  Json changes;
  // The reading runs on the library worker if there is one, otherwise here on the service's own
  // connections; both give the same shape of answer.
  if (std::shared_ptr<LibraryWriteWorker> worker = executor_ ? executor_() : nullptr) {
    registerAccountSyncWorkerOperations();
    QCoro::Task<Json> reading =
        worker->request(QStringLiteral("availabilityChanges"), std::move(arguments));
    changes = co_await std::move(reading);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  } else {
    changes = availabilityChanges(library_, *store_, account, arguments);
  }

  OrderedJson items = OrderedJson::array();
  std::vector<QPair<QString, QString>> observed;
  bool sent = false;
  // The bytes of a body without items, measured once. The id in it is only there for its length of
  // 36 characters.
  static const qsizetype envelope = qsizetype(OrderedJson{
      {"mutation_id", "00000000-0000-4000-8000-000000000000"}, {"items", OrderedJson::array()}}
                                                  .dump()
                                                  .size());
  qsizetype itemBytes = 0;
  for (const Json& change : changes.value("items", Json::array())) {
    // Checked on every round because the awaits below let other code run. The test of self has to
    // come first, as the other two read members.
    if (!self || disposed_ || accountId() != account)
      throw RelayStateError(QStringLiteral("account_changed"));
    const QString resourceId = fromStd(change.value("resource_id", std::string()));
    const QString observation = fromStd(change.value("observation", std::string()));
    const qint64 time = change.value("time", qint64(0));
    QString operation = fromStd(change.value("operation", std::string()));
    if (operation.isEmpty()) operation = SyncStore::newId();
    captureClock(account, operation, time, false);
    // Stored before sending, so that if the batch is refused, a resource without a scan clock gets
    // the same operation id at the next attempt.
    store_->put(account, QStringLiteral("availability_clock"), resourceId,
                OrderedJson{{"id", toStd(operation)}});
    // captureClock received the time as it is, while clockedBody gets it times 1000: 1500 becomes
    // 1500000.
    QCoro::Task<OrderedJson> clocking =
        clockedBody(account, OrderedJson{{"mutation_id", toStd(operation)}}, time * 1000);
    const OrderedJson clocked = co_await std::move(clocking);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));

    OrderedJson item = OrderedJson::parse(change.value("resource", Json::object()).dump());
    item["available"] = change.value("available", false);
    // Only the write clock is taken from the clocked body. The mutation id inside it belongs to
    // the operation, while the batch gets its own in sendAvailability.
    item["write_clock"] = clocked.value("write_clock", OrderedJson());
    const qsizetype size = qsizetype(item.dump().size());
    // The item count stands for the commas once the new item is added. With an envelope of 65
    // bytes, 10 items of 58000 bytes together and a new one of 1950, the sum is 60025, so the 10
    // go first. An item too large by itself is still sent, alone in its batch.
    if (!items.empty() &&
        (int(items.size()) >= kAvailabilityBatchItems ||
         envelope + itemBytes + qsizetype(items.size()) + size > kAvailabilityBatchBytes)) {
      QCoro::Task<void> sending = sendAvailability(account, items, observed, sent);
      co_await std::move(sending);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      // sendAvailability has emptied items and observed, so the byte count has to start again with
      // them.
      itemBytes = 0;
    }
    itemBytes += size;
    items.push_back(std::move(item));
    observed.push_back(qMakePair(resourceId, observation));
  }
  // Sends what is left after the last full batch; with nothing left it returns at once.
  QCoro::Task<void> sending = sendAvailability(account, items, observed, sent);
  co_await std::move(sending);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // Only a step that sent everything it found moves the marks: a refused batch is found again.
  availabilityAccount_ = account;
  // These are the signatures the changes were found with, not fresh ones, so evidence that moved
  // while batches were being sent is still noticed.
  availabilitySignatures_ = changes.value("signatures", Json::object());
  availabilityRevision_ = revision;
  co_return sent;
}

}  // namespace cdl
