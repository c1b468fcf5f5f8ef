// Local space data: playback sessions begun and ended on this device, the debounced cycle after
// local changes, and what the flows read of bindings, checkpoints and pending actions.
#include <QDateTime>
#include <algorithm>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Null and non-text values read as missing, so a record with "resource_uid": null behaves like one
// without the key.
std::optional<QString> localRecordText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// A record that names no group counts as one of "default", so it still matches when that is the
// current group.
QString groupOfRecord(const OrderedJson& record) {
  return localRecordText(record, "watch_group_id").value_or(QStringLiteral("default"));
}

}  // namespace

// Opens a session for a local resource and returns stored progress to resume from, or nothing when
// this device has newer state of its own or knows no progress. With a known uid the start is
// queued at once; without one the session waits in the store for materializeOfflineSessions().
std::optional<Json> AccountSyncService::beginLocalPlayback(const QString& localId,
                                                           const QString& localSession) {
  const auto id = accountId();
  if (!id || disposed_) return std::nullopt;
  const QString account = *id;
  const auto binding = resourceBinding(localId);
  const std::optional<QString> uid =
      binding ? localRecordText(*binding, "resource_uid") : std::nullopt;
  std::optional<OrderedJson> progress;
  if (uid) progress = store_->get(account, QStringLiteral("progress"), *uid);

  // "created" is kept in microseconds and "active_at" in milliseconds: a clock of 1700000000000 ms
  // gives created 1700000000000000 and active_at 1700000000000.
  const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
  const QString session = SyncStore::newId();
  OrderedJson active = OrderedJson::object();
  active["owner"] = toStd(account);
  active["local_id"] = toStd(localId);
  active["local_session"] = toStd(localSession);
  // Null marks a session whose resource is not bound yet; materializeOfflineSessions() selects
  // sessions by this field.
  active["resource_uid"] = uid ? OrderedJson(toStd(*uid)) : OrderedJson(nullptr);
  active["session_id"] = toStd(session);
  active["playback_epoch"] = nullptr;
  active["report_epoch"] = nullptr;
  active["pending_online"] = false;
  active["seq"] = 0;
  active["closed"] = false;
  active["runtime_id"] = toStd(runtimeId_);
  active["active_at"] = nowUs / 1000;
  active["created"] = nowUs;

  store_->transaction([&] {
    // Keyed by the local id, so a new playback replaces the previous active record of that
    // resource, while the session record below has a key of its own and stays.
    store_->put(account, QStringLiteral("active"), localId, active);
    store_->put(account, QStringLiteral("session"), session, active);
    // This leaves the lambda only: the two records above are still committed for an unbound
    // resource.
    if (!uid) return;
    const QString startId = SyncStore::newId();
    const std::vector<OrderedJson> actions = pendingActions(account, *uid);
    if (!actions.empty()) {
      OrderedJson dependency = OrderedJson::object();
      // pendingActions() returns the oldest first, so the last one is the newest action; the start
      // is recorded as depending on it.
      dependency["operation_id"] = actions.back().value("id", std::string());
      store_->put(account, QStringLiteral("playback_dependency"), startId, dependency);
    }
    OrderedJson start = OrderedJson::object();
    start["mutation_id"] = toStd(startId);
    start["session_id"] = toStd(session);
    // The start builds on the version of the stored progress, for example 7, or on 0 when no
    // progress or no version is known.
    start["base_version"] =
        progress && progress->contains("version") ? (*progress)["version"] : OrderedJson(0);
    start["offline"] = true;
    store_->enqueue(account, SyncRoutes::playback(*uid, QStringLiteral("start")), start);
  });

  if (uid) {
    // The session id was made in this call, so the row found by it is the start queued above.
    if (const auto row = store_->firstPendingWith(account, "session_id", session))
      captureClock(account, row->id, nowUs / 1000);
  }
  scheduleDataSync();
  // The start just queued does not count as a local checkpoint, because hasLocalCheckpoint() looks
  // for queued reports, not starts.
  if (uid && !hasLocalCheckpoint(account, localId, *uid) && progress)
    return Json::parse(progress->dump());
  return std::nullopt;
}

void AccountSyncService::sampleLocalPlayback(const QString& localId, const QString& localSession,
                                             qint64 positionMs, qint64 durationMs, bool completed,
                                             std::optional<QString> event) {
  sample(localId, localSession, positionMs, durationMs, completed, false, std::move(event));
  scheduleDataSync();
}

// Closes the active record only while it still belongs to this local session; a late end of an
// earlier playback must not close the one that replaced it.
void AccountSyncService::end(const QString& localId, const QString& localSession) {
  const auto id = accountId();
  if (!id) return;
  const QString kind = QStringLiteral("active");
  auto record = store_->get(*id, kind, localId);
  if (!record || localRecordText(*record, "local_session") != localSession) return;
  (*record)["closed"] = true;
  store_->put(*id, kind, localId, *record);
}

// Plans one cycle for a burst of changes. A timer already running is not restarted, so steady
// samples cannot keep pushing the cycle away: with a debounce of 500 ms, changes at 0 and 400 ms
// share the cycle at 500 ms.
void AccountSyncService::scheduleDataSync() {
  // Counted before the early return, so a change is noticed by a debouncedCycle() in progress even
  // when no timer is started for it.
  ++dataGeneration_;
  if (disposed_ || !options_.runsCycles || debounceTimer_ || !enabled()) return;
  debounceTimer_ = new QTimer(this);
  debounceTimer_->setSingleShot(true);
  debounceTimer_->setInterval(options_.debounce);
  connect(debounceTimer_, &QTimer::timeout, this, &AccountSyncService::runDebounced);
  debounceTimer_->start();
}

void AccountSyncService::runDebounced() {
  // The pointer is cleared before the cycle begins, so that a change during the cycle can start a
  // new timer.
  if (debounceTimer_) {
    debounceTimer_->deleteLater();
    debounceTimer_ = nullptr;
  }
  detach(debouncedCycle(), QStringLiteral("Sync after a local change"));
}

QCoro::Task<void> AccountSyncService::debouncedCycle() {
  QPointer<AccountSyncService> self(this);
  // Read before the cycle starts: if it is 5 here and 6 after the wait, something changed
  // meanwhile and another cycle is planned.
  const int seen = dataGeneration_;
  // A cycle begun by the timer or on demand may have read the store before this change: the
  // change then gets a cycle of its own after it.
  const bool joined = currentSync_.has_value();
  QCoro::Task<void> syncing = synchronizeTask();
  co_await std::move(syncing);
  if (!self || self->disposed_) co_return;
  // scheduleDataSync() raises the generation itself, but the next cycle reads it afresh, so this
  // does not repeat without a new change or a joined cycle.
  if (joined || self->dataGeneration_ != seen) self->scheduleDataSync();
}

void AccountSyncService::notifyDataChanged() { notify(); }

std::optional<OrderedJson> AccountSyncService::resourceBinding(const QString& localId) {
  const auto id = accountId();
  if (!id) return std::nullopt;
  return store_->get(*id, QStringLiteral("resource_binding"), localId);
}

// Without a group the current watch group of the account is used. The argument of value_or() is
// evaluated in either case, so the store is asked even when a group is given.
QString AccountSyncService::progressOwner(const QString& account, std::optional<QString> group) {
  return ConfigurationDatabase::progressPartition(account,
                                                  group.value_or(store_->watchGroup(account)));
}

// Tells whether this device holds playback state of the current watch group that stored progress
// must not override: a checkpoint, a queued report or a sample still without a uid.
bool AccountSyncService::hasLocalCheckpoint(const QString& account, const QString& localId,
                                            const QString& resourceUid) {
  const QString group = store_->watchGroup(account);
  // A checkpoint of another group does not decide the matter; the two checks below still run.
  if (auto checkpoint = store_->get(account, QStringLiteral("local_checkpoint"), localId);
      checkpoint && groupOfRecord(*checkpoint) == group)
    return true;
  const QString report = SyncRoutes::playback(resourceUid, QStringLiteral("report"));
  if (store_->hasPendingInGroup(account, report, group)) return true;
  // These samples were taken before the resource had a uid, so they are matched by the local id.
  for (const SyncRecord& sample : store_->all(account, QStringLiteral("unmapped_sample")))
    if (localRecordText(sample.data, "local_id") == localId && groupOfRecord(sample.data) == group)
      return true;
  return false;
}

// Collects the data operations of the current watch group that concern the resource, oldest first.
std::vector<OrderedJson> AccountSyncService::pendingActions(const QString& account,
                                                            const QString& resourceUid) {
  std::vector<OrderedJson> actions;
  // Asked for every queued report and progress answer: usually there is none.
  const QString kind = QStringLiteral("data_operation");
  if (!store_->hasAny(account, kind)) return actions;
  const QString group = store_->watchGroup(account);
  for (const SyncRecord& stored : store_->all(account, kind)) {
    const OrderedJson& action = stored.data;
    if (groupOfRecord(action) != group) continue;
    // A uid in the action settles the match by itself; the local id is consulted only for actions
    // that carry none.
    if (const auto uid = localRecordText(action, "resource_uid")) {
      if (*uid == resourceUid) actions.push_back(action);
      continue;
    }
    const auto local = localRecordText(action, "local_id");
    if (!local) continue;
    // An action recorded by local id belongs to the resource its binding names now; while unbound
    // it matches nothing.
    const auto binding = store_->get(account, QStringLiteral("resource_binding"), *local);
    if (binding && localRecordText(*binding, "resource_uid") == resourceUid)
      actions.push_back(action);
  }
  // Stable, so actions with the same time keep the order of the store. One without "created"
  // counts as 0 and goes to the front, which matters to beginLocalPlayback(), as it takes the
  // last.
  std::stable_sort(actions.begin(), actions.end(), [](const OrderedJson& a, const OrderedJson& b) {
    return a.value("created", qint64(0)) < b.value("created", qint64(0));
  });
  return actions;
}

}  // namespace cdl
