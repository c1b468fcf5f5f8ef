// Single resource and series registration, and the deferred uploads that wait for a resource
// uid: content replacements, subtitle rules and local playback actions.
#include <QPointer>
#include <algorithm>

#include "core/util/logging.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Error text for the checks that follow a co_await here: the QPointer has gone null, so the
// service object was destroyed while the coroutine was suspended and its members must not be
// touched again.
const QString kRegistrationAccountChanged = QStringLiteral("account_changed");

// Gives nullopt when the value is not an object, the key is missing or the field is not a string.
// An empty string still counts as found, so callers that need a usable uid test isEmpty() as well.
std::optional<QString> registrationText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return fromStd(found->get<std::string>());
}

// Converts by writing the value out and parsing it again, so the key order of the result is the
// order dump() emits.
OrderedJson registrationOrdered(const Json& value) { return OrderedJson::parse(value.dump()); }

// A record without a group belongs to "default". The same rule serves stored actions and the
// platform's answers, so both sides compare alike.
QString registrationGroup(const OrderedJson& record) {
  return registrationText(record, "watch_group_id").value_or(QStringLiteral("default"));
}

}  // namespace

// Follows local id to resource_binding.media_id to series_binding.media_uid. With L1 bound to
// media "ep" and "ep" bound to uid "SER", the result is "subtitle:series:SER". A missing link
// gives nullopt, and uploadSubtitleEdits then falls back to the document of the resource itself.
std::optional<QString> AccountSyncService::seriesDocument(const QString& localId) {
  const auto id = accountId();
  if (!id) return std::nullopt;
  const auto binding = store_->get(*id, QStringLiteral("resource_binding"), localId);
  if (!binding) return std::nullopt;
  const auto media = registrationText(*binding, "media_id");
  if (!media) return std::nullopt;
  const auto series = store_->get(*id, QStringLiteral("series_binding"), *media);
  if (!series) return std::nullopt;
  const auto uid = registrationText(*series, "media_uid");
  if (!uid || uid->isEmpty()) return std::nullopt;
  return QStringLiteral("subtitle:series:") + *uid;
}

std::vector<OrderedJson> AccountSyncService::orderedData(const QString& account) {
  std::vector<OrderedJson> records;
  for (SyncRecord& stored : store_->all(account, QStringLiteral("data_operation")))
    records.push_back(std::move(stored.data));
  // Oldest first. A missing or non-numeric "created" counts as 0 and sorts before later times, and
  // the stable sort leaves records with equal times in the order the store gave them.
  std::stable_sort(records.begin(), records.end(), [](const OrderedJson& a, const OrderedJson& b) {
    const OrderedJson left = a.value("created", OrderedJson(0));
    const OrderedJson right = b.value("created", OrderedJson(0));
    return (left.is_number() ? left.get<qint64>() : 0) <
           (right.is_number() ? right.get<qint64>() : 0);
  });
  return records;
}

// Registers one library row and saves the answer twice: under its uid as "resource" and under the
// local id as "resource_binding". Parameters are taken by value because the coroutine frame must
// keep them alive across the request. A failed request or an answer without a uid throws before
// anything is stored.
QCoro::Task<OrderedJson> AccountSyncService::registerResource(QString account, OrderedJson binding,
                                                              Json row, QString generation) {
  QPointer<AccountSyncService> self(this);
  const QString localId = jsonString(row, "id").value_or(QString());
  const QString mediaId = jsonString(row, "media_id").value_or(QString());
  const std::optional<QString> key = catalogMetadataKey(
      library_.queryText("SELECT association FROM metadata_state WHERE media_id=?", mediaId));
  OrderedJson body = OrderedJson::object();
  body["mutation_id"] = toStd(SyncStore::newId());
  body["source_uid"] = toStd(registrationText(binding, "source_uid").value_or(QString()));
  body["item_id"] = toStd(canonicalItem(binding, jsonString(row, "item").value_or(QString())));
  body["generation"] = toStd(generation);
  // Any generation but "initial" is sent as a confirmed replacement, together with the locator
  // version it builds on. That version comes from the current binding: a stored 4 sends 4, while a
  // missing binding or a non-numeric version sends 1.
  if (generation != QLatin1String("initial")) {
    body["confirmed_replacement"] = true;
    OrderedJson base = 1;
    if (const auto current = store_->get(account, QStringLiteral("resource_binding"), localId)) {
      const OrderedJson version = current->value("locator_version", OrderedJson());
      if (version.is_number()) base = version;
    }
    body["base_locator_version"] = base;
  }
  body["name"] = toStd(jsonString(row, "name").value_or(QString()));
  if (key) body["metadata_key"] = toStd(*key);
  QCoro::Task<Json> posting = request(account, QStringLiteral("/resources/register"), body);
  const Json answer = co_await std::move(posting);
  // The store is reached through this, so the check has to come before the writes below.
  if (!self) throw RelayStateError(kRegistrationAccountChanged);
  const OrderedJson resource = registrationOrdered(answer);
  const QString uid = registrationText(resource, "resource_uid").value_or(QString());
  if (uid.isEmpty()) throw RelayApiException(QStringLiteral("invalid_response"), 200);
  OrderedJson bound = OrderedJson::object();
  bound["local_id"] = toStd(localId);
  bound["media_id"] = toStd(mediaId);
  // Fields of the answer are copied except the two ids set above. These must stay the library's
  // own, since seriesDocument and ensureSeries start from the binding's media_id. A
  // locator_version in the answer lands here too and becomes the base of the next replacement.
  for (auto it = resource.begin(); it != resource.end(); ++it)
    if (it.key() != "local_id" && it.key() != "media_id") bound[it.key()] = it.value();
  // Both records are written in one transaction, so a failure between the two writes does not
  // leave a binding whose resource record was not saved.
  store_->transaction([&] {
    store_->put(account, QStringLiteral("resource"), uid, resource);
    store_->put(account, QStringLiteral("resource_binding"), localId, bound);
  });
  co_return resource;
}

// Registers the series above a resource's media and remembers it in series_binding. It returns
// quietly when the resource is unbound, when its media already has a binding, or when no usable
// series id is found; a missing login throws.
QCoro::Task<void> AccountSyncService::ensureSeries(QString localId) {
  QPointer<AccountSyncService> self(this);
  const auto id = accountId();
  if (!id) throw RelayStateError(QStringLiteral("login_required"));
  const QString account = *id;
  const auto binding = store_->get(account, QStringLiteral("resource_binding"), localId);
  if (!binding) co_return;
  const QString media = registrationText(*binding, "media_id").value_or(QString());
  if (store_->get(account, QStringLiteral("series_binding"), media)) co_return;
  std::optional<QString> seriesKey;
  {
    // The walk starts at the resource's own media with depth 0 and climbs parents up to depth 3.
    // UNION ALL does not drop repeats, so the depth limit is also what ends a loop in the
    // relations. The LEFT JOIN keeps media without metadata as NULL rows, skipped below. The block
    // closes the statement before the coroutine suspends.
    sql::Statement walk = library_.prepare(
        "WITH RECURSIVE up(media_id,depth) AS (SELECT ?,0 UNION ALL SELECT r.parent_id,up.depth+1 "
        "FROM up JOIN metadata_relations r ON r.child_id=up.media_id WHERE up.depth<3) "
        "SELECT up.media_id,s.association FROM up LEFT JOIN metadata_state s "
        "ON s.media_id=up.media_id ORDER BY up.depth");
    walk.bindAll(media);
    // Rows arrive nearest first, so the first usable series association wins and a farther
    // ancestor cannot replace it.
    while (walk.step() && !seriesKey) {
      if (walk.isNull(1)) continue;
      const auto decoded = tryParseJson(QByteArray::fromStdString(walk.stringAt(1)));
      if (!decoded || !decoded->is_object()) continue;
      const QString provider = jsonString(*decoded, "provider").value_or(QString());
      if (jsonString(*decoded, "kind") != QLatin1String("series")) continue;
      if (provider != QLatin1String("tmdb") && provider != QLatin1String("imdb") &&
          provider != QLatin1String("tvdb"))
        continue;
      const Json mediaId = decoded->value("id", Json());
      // A string id is taken as it is, because dump() would put quotes round it; a number is
      // dumped. Provider "tmdb" with id 1399 becomes "tmdb:series:1399".
      const QString text =
          mediaId.is_string() ? fromStd(mediaId.get<std::string>()) : fromStd(mediaId.dump());
      seriesKey = provider + QStringLiteral(":series:") + text;
    }
  }
  // Without a key no binding is written, so the lookup runs again the next time this media is
  // asked for.
  if (!seriesKey) co_return;
  OrderedJson body = OrderedJson::object();
  body["mutation_id"] = toStd(SyncStore::newId());
  body["metadata_key"] = toStd(*seriesKey);
  body["name"] = toStd(registrationText(*binding, "name").value_or(QString()));
  QCoro::Task<Json> posting = request(account, QStringLiteral("/media/register"), body);
  const Json answer = co_await std::move(posting);
  if (!self) throw RelayStateError(kRegistrationAccountChanged);
  // The key is the media of the resource, not the ancestor that supplied the id. Two episodes of
  // one series therefore register separately, each with its own binding.
  store_->put(account, QStringLiteral("series_binding"), media, registrationOrdered(answer));
}

// ---- deferred uploads ----------------------------------------------------------------------

QCoro::Task<void> AccountSyncService::uploadDeferredData(QString account) {
  QPointer<AccountSyncService> self(this);
  // Replacements go first because registerResource rewrites resource_binding, which the two later
  // steps read to find uids. An exception in one step keeps the following steps from running.
  QCoro::Task<void> replacements = uploadReplacements(account);
  co_await std::move(replacements);
  if (!self) throw RelayStateError(kRegistrationAccountChanged);
  QCoro::Task<void> subtitles = uploadSubtitleEdits(account);
  co_await std::move(subtitles);
  if (!self) throw RelayStateError(kRegistrationAccountChanged);
  QCoro::Task<void> operations = uploadDataOperations(account);
  co_await std::move(operations);
}

// Works through the replacements listed at the start. A record whose library row or source binding
// is missing is passed over and stays stored, so a later run can pick it up.
QCoro::Task<void> AccountSyncService::uploadReplacements(QString account) {
  QPointer<AccountSyncService> self(this);
  for (const SyncRecord& replacement : store_->all(account, QStringLiteral("replacement"))) {
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    // Checked on each pass, because the registration awaited in the previous pass gave other code
    // time to run.
    checkAccount(account);
    const QString localId = registrationText(replacement.data, "local_id").value_or(QString());
    if (localId.isEmpty()) continue;
    Json row;
    {
      sql::Statement select =
          library_.prepare("SELECT id,media_id,source,item,name FROM resources WHERE id=?");
      select.bindAll(localId);
      if (!select.step()) continue;
      row = Json{{"id", select.stringAt(0)},
                 {"media_id", select.stringAt(1)},
                 {"source", select.stringAt(2)},
                 {"item", select.stringAt(3)},
                 {"name", select.stringAt(4)}};
    }
    const auto binding = store_->get(account, QStringLiteral("source_binding"),
                                     fromStd(row["source"].get<std::string>()));
    if (!binding) continue;
    const QString generation =
        registrationText(replacement.data, "generation").value_or(QStringLiteral("initial"));
    QCoro::Task<OrderedJson> registering = registerResource(account, *binding, row, generation);
    co_await std::move(registering);
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    // Removed only after the registration was accepted and saved. If registerResource throws, the
    // record stays, and the next attempt builds a new body with a new mutation id.
    store_->remove(account, QStringLiteral("replacement"), QStringLiteral("replace:") + localId);
  }
}

// Moves saved subtitle rules into configuration edits through stageConfig. A rule waits while its
// resource has no binding; otherwise it goes to the series document when one can be found, or else
// to that of the resource.
QCoro::Task<void> AccountSyncService::uploadSubtitleEdits(QString account) {
  QPointer<AccountSyncService> self(this);
  const QString kind = QStringLiteral("subtitle_edit");
  for (const SyncRecord& listed : store_->all(account, kind)) {
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    const QString localId = registrationText(listed.data, "local_id").value_or(listed.id);
    if (!accountId()) continue;
    const auto binding = resourceBinding(localId);
    if (!binding) continue;
    QCoro::Task<void> series = ensureSeries(localId);
    co_await std::move(series);
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    checkAccount(account);
    // Read again because ensureSeries may have suspended. The removal below goes by id alone and
    // would otherwise delete a newer rule that was never staged. Nothing from here to that removal
    // awaits, so the record compared is the record removed.
    const auto now = store_->get(account, kind, listed.id);
    // An edit changed meanwhile waits for the next cycle, with its own clock.
    if (!now || canonicalJson(*now) != canonicalJson(listed.data)) continue;
    std::optional<QString> document;
    // With only_resource set the series is not looked up, even when a series binding exists.
    if (now->value("only_resource", false) != true) document = seriesDocument(localId);
    if (!document)
      document = QStringLiteral("subtitle:resource:") +
                 registrationText(*binding, "resource_uid").value_or(QString());
    const OrderedJson rule = now->value("rule", OrderedJson::object());
    const OrderedJson time = now->value("local_time", OrderedJson());
    // The edit's own clock id and time go along, so the rule is dated by when it was made and not
    // by when it is uploaded. A record without them gets a new id and the present time.
    stageConfig(*document, rule.is_object() ? rule : OrderedJson::object(),
                registrationText(*now, "clock_id").value_or(SyncStore::newId()), true,
                time.is_number() ? time.get<qint64>() : SyncStore::nowMillis());
    store_->remove(account, kind, listed.id);
  }
}

// Sends the listed actions one at a time, oldest first, and stores the finished body before each
// request. After a failure the record is still there, holding the body that was tried.
QCoro::Task<void> AccountSyncService::uploadDataOperations(QString account) {
  QPointer<AccountSyncService> self(this);
  const QString kind = QStringLiteral("data_operation");
  for (OrderedJson record : orderedData(account)) {
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    checkAccount(account);
    const QString id = registrationText(record, "id").value_or(QString());
    if (id.isEmpty()) continue;
    std::optional<QString> uid = registrationText(record, "resource_uid");
    if (!uid || uid->isEmpty()) {
      // An unregistered resource's action stays in place; the next one may go.
      const auto local = registrationText(record, "local_id");
      const auto binding =
          local ? store_->get(account, QStringLiteral("resource_binding"), *local) : std::nullopt;
      uid = binding ? registrationText(*binding, "resource_uid") : std::nullopt;
      if (!uid || uid->isEmpty()) continue;
      // The uid found through the binding is saved on the record at once, so a retry need not look
      // it up again.
      record["resource_uid"] = toStd(*uid);
      store_->put(account, kind, id, record);
    }
    QCoro::Task<void> flushing = flush(account, true);
    co_await std::move(flushing);
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    OrderedJson body = OrderedJson::object();
    body["watch_group_id"] = toStd(registrationGroup(record));
    const OrderedJson given = record.value("body", OrderedJson::object());
    // Fields of the stored body overwrite the group set just above, so a body that already names a
    // watch group keeps it.
    if (given.is_object())
      for (auto it = given.begin(); it != given.end(); ++it) body[it.key()] = it.value();
    const OrderedJson created = record.value("created", OrderedJson());
    QCoro::Task<OrderedJson> clocking = clockedBody(
        account, body,
        created.is_number() ? std::optional<qint64>(created.get<qint64>()) : std::nullopt);
    body = co_await std::move(clocking);
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    record["resource_uid"] = toStd(*uid);
    record["body"] = body;
    record["conflict"] = false;
    // Saved before the request goes out, so a retry starts from this clocked body and can repeat
    // the same mutation.
    store_->put(account, kind, id, record);
    // An action that follows another must build on the version its predecessor produced. If op-2
    // was acknowledged with version 1, op-1 goes out with base_version 1 even though it was saved
    // with 0. Without an acknowledgement the stored base_version stays.
    if (const auto predecessor = registrationText(record, "predecessor")) {
      if (const auto ack = store_->get(account, QStringLiteral("data_ack"), *predecessor)) {
        body["base_version"] = ack->value("version", OrderedJson());
        record["body"] = body;
        store_->put(account, kind, id, record);
      }
    }
    const QString path = SyncRoutes::playback(
        *uid, SyncRoutes::segment(registrationText(record, "kind").value_or(QString())));
    QCoro::Task<Json> posting = request(account, path, body);
    const Json answer = co_await std::move(posting);
    if (!self) throw RelayStateError(kRegistrationAccountChanged);
    const Json current = answer.is_object() ? answer.value("current", Json()) : Json();
    // Thrown before the record is removed, so the action remains for another attempt.
    if (!current.is_object()) throw RelayApiException(QStringLiteral("invalid_response"), 200);
    const OrderedJson progress = registrationOrdered(current);
    const QString group = registrationGroup(progress);
    const bool ours = group == store_->watchGroup(account);
    // Dropping the action, noting its acknowledged version and saving the remote progress happen
    // together. Otherwise a failure midway could lose the version a following action needs.
    store_->transaction([&] {
      store_->remove(account, kind, id);
      store_->put(
          account, QStringLiteral("data_ack"), id,
          OrderedJson{{"id", toStd(id)}, {"version", progress.value("version", OrderedJson())}});
      store_->put(account, QStringLiteral("progress_remote"), *uid, progress);
    });
    // The answer belongs to another watch group, so just that group's local progress is dropped
    // and the local progress of the current group stays.
    if (!ours) {
      store_->remove(account, QStringLiteral("progress_local"), *uid, group);
      cacheProgress(account, current);
      continue;
    }
    // Actions saved while the request was out keep the local state alive.
    const std::vector<OrderedJson> pending = pendingActions(account, *uid);
    if (!pending.empty()) {
      // The state recorded with the last pending action becomes the local progress. The uid is set
      // again because an action saved before its resource was bound may not carry it.
      OrderedJson local = pending.back().value("current", OrderedJson::object());
      if (!local.is_object()) local = OrderedJson::object();
      local["resource_uid"] = toStd(*uid);
      store_->put(account, QStringLiteral("progress_local"), *uid, local);
    } else {
      // Nothing is pending for this resource, so the platform's answer replaces the local
      // progress.
      store_->remove(account, QStringLiteral("progress_local"), *uid);
      cacheProgress(account, current, true);
    }
  }
  if (!self) throw RelayStateError(kRegistrationAccountChanged);
  QCoro::Task<void> flushing = flush(account, true);
  co_await std::move(flushing);
  if (!self) throw RelayStateError(kRegistrationAccountChanged);
  // Drops acknowledgements that no waiting action names as predecessor and no playback_dependency
  // names as its operation. The IS NOT NULL filters matter: a single NULL in the list would make
  // NOT IN match no row, and nothing would be deleted. It runs after the loop, which still reads
  // these records.
  configuration_.execute(
      "DELETE FROM account_sync WHERE account=? AND kind='data_ack' AND id NOT IN (SELECT "
      "json_extract(data,'$.predecessor') FROM account_sync WHERE account=? AND "
      "kind='data_operation' AND json_extract(data,'$.predecessor') IS NOT NULL UNION SELECT "
      "json_extract(data,'$.operation_id') FROM account_sync WHERE account=? AND "
      "kind='playback_dependency' AND json_extract(data,'$.operation_id') IS NOT NULL)",
      account, account, account);
}

}  // namespace cdl
