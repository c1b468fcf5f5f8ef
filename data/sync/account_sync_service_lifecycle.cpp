// Switching sync on and off, the engine's end, forgetting a space, linking an e-mail account,
// importing progress recorded before sync, and the counts of work waiting for upload.
#include <QDateTime>

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_cycle_thread.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

OrderedJson consentRecord(bool on) {
  OrderedJson consent = OrderedJson::object();
  consent["enabled"] = on;
  return consent;
}

// The import runs on its own; its failure is only logged.
QCoro::Task<void> importQuietly(QPointer<AccountSyncService> engine) {
  // The QPointer reads null once the engine is destroyed, so a late start ends here instead of
  // calling into a dead object.
  if (!engine) co_return;
  // A QCoro task starts at once and holds its exception until it is awaited, so a failure before
  // the first suspension still reaches the catch below.
  QCoro::Task<void> importing = engine->importLocalProgress();
  try {
    co_await std::move(importing);
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << "Importing local progress stopped:" << error.what();
  }
}

}  // namespace

// Resolves the space, registers the device and only then records the consent, so a failure in
// either step throws with the stored consent unchanged. The engine can be destroyed during each
// wait, which is why self is tested before a member is touched again.
QCoro::Task<void> AccountSyncService::enable() {
  QPointer<AccountSyncService> self(this);
  QCoro::Task<void> resolving = resolveSpace();
  co_await std::move(resolving);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  const auto id = accountId();
  if (!id) throw RelayStateError(QStringLiteral("login_required"));
  const QString account = *id;
  QCoro::Task<void> registering = registerDevice(account);
  co_await std::move(registering);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  checkAccount(account);
  // The consent is written under the id read before the registration, not under whatever
  // accountId() would return after the wait.
  store_->put(account, QStringLiteral("meta"), QStringLiteral("consent"), consentRecord(true));
  start();
  // Detached, so enable() finishes without waiting for the import and does not fail with it.
  // importLocalProgress() returns at once while enabled() is false, so it has to come after the
  // consent and start().
  detach(importQuietly(self), QStringLiteral("Importing local progress"));
}

// Records the refusal and stops the periodic timer. Queued rows and waiting records stay in the
// store, so the pending counts do not drop because of this call.
void AccountSyncService::disable() {
  if (const auto id = accountId())
    store_->put(*id, QStringLiteral("meta"), QStringLiteral("consent"), consentRecord(false));
  if (syncTimer_) {
    syncTimer_->stop();
    // Destruction is left to the event loop, so this may also run from a slot of the same timer.
    syncTimer_->deleteLater();
    syncTimer_ = nullptr;
  }
  notify();
}

// Closes the playback records of this run, then stops the worker, the timers and both clients. A
// second call returns at once, and a store failure is logged so that the rest of the shutdown
// still happens.
void AccountSyncService::dispose() {
  if (disposed_) return;
  try {
    if (const auto id = accountId()) {
      const QString kind = QStringLiteral("active");
      for (SyncRecord& stored : store_->all(*id, kind)) {
        OrderedJson& record = stored.data;
        // beginLocalPlayback() stamps each record with runtimeId_; records stamped by another run
        // are left as they are.
        if (record.value("runtime_id", std::string()) != toStd(runtimeId_)) continue;
        if (record.value("closed", false) == true) continue;
        record["closed"] = true;
        store_->put(*id, kind, stored.id, record);
      }
    }
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "Open playback records were not closed:" << error.what();
  }
  // From here beginLocalPlayback() and scheduleDataSync() refuse new work, and a debouncedCycle()
  // that is still waiting ends without scheduling another.
  disposed_ = true;
  if (offThread_) offThread_->stop();
  // The loop goes over the addresses of the members because the members themselves must become
  // null: scheduleDataSync() takes a non-null debounceTimer_ for a cycle already planned.
  for (QTimer** timer : {&syncTimer_, &debounceTimer_}) {
    if (!*timer) continue;
    (*timer)->stop();
    (*timer)->deleteLater();
    *timer = nullptr;
  }
  emailClient_->close();
  spaceClient_->close();
}

// Removes what this device holds of a space, in the order hook, configuration rows, space key,
// library rows. The hook goes first, so if it throws nothing local has been deleted yet. The
// transaction covers the configuration rows alone; a later failure does not bring them back.
QCoro::Task<void> AccountSyncService::forgetSpace(QString spaceId) {
  QPointer<AccountSyncService> self(this);
  if (!spaceId.startsWith(QLatin1String("space_")))
    throw RelayStateError(QStringLiteral("space_required"));
  if (forgetHook_) {
    // The call is made on a copy held in the coroutine frame, so the callable outlives a change of
    // forgetHook_ or the end of the engine during the wait.
    auto hook = forgetHook_;
    QCoro::Task<void> forgetting = hook(spaceId);
    co_await std::move(forgetting);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  }
  ConfigurationDatabase::initialize(configuration_);
  // An older installation kept the space key in the clear in a setting: its bytes are zeroed,
  // not only unlinked, and the write-ahead log is emptied after the commit.
  configuration_.exec("PRAGMA secure_delete=ON");
  try {
    configuration_.immediateTransaction([&] {
      // The subquery finds the sources through plugin_instance_configs, so this must run before
      // the next statement empties those rows; the other way round it would match nothing and
      // leave the sources behind.
      configuration_.execute(
          "DELETE FROM file_sources WHERE source_id IN (SELECT instance_id FROM "
          "plugin_instance_configs WHERE owner=?)",
          spaceId);
      configuration_.execute("DELETE FROM plugin_instance_configs WHERE owner=?", spaceId);
      configuration_.execute("DELETE FROM account_sync WHERE account=?", spaceId);
      configuration_.execute("DELETE FROM account_sync_outbox WHERE account=?", spaceId);
      configuration_.execute("DELETE FROM settings WHERE scope='user' AND owner_id=?", spaceId);
      ConfigurationDatabase::writeSetting(configuration_, QStringLiteral("sync_space_keys"),
                                          spaceId, nullptr);
    });
  } catch (...) {
    configuration_.exec("PRAGMA secure_delete=OFF");
    throw;
  }
  configuration_.exec("PRAGMA secure_delete=OFF");
  try {
    // This has to follow the commit, as SQLite cannot checkpoint inside an open write transaction.
    // A failure is only logged, because the rows are already deleted and the key and the library
    // still have to be dealt with.
    configuration_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << "The write-ahead log was not emptied:" << error.what();
  }
  QCoro::Task<void> dropping = spaces_->_forgetSpaceKey(spaceId);
  co_await std::move(dropping);
  if (!self) co_return;
  const QString space = spaceId;
  // The function may run after this frame has moved on, so it holds its own copy of the id.
  LibraryWriteFunction removal = [space](LibraryWriteScope& scope) -> std::any {
    // Progress is stored under the space id itself or under a partition of it. For space_1 the
    // prefix is "space_1:watch:", so rows of space_10 stay. A comparison with substr is used
    // because the underscore in the id would be a wildcard in LIKE.
    const QString watch = space + QStringLiteral(":watch:");
    // A table name cannot be a bound parameter in SQL, so it is joined in from this fixed list.
    for (const char* table : {"account_progress", "account_subtitle_choices"}) {
      scope.database().execute(std::string("DELETE FROM ") + table +
                                   " WHERE account_id=? OR substr(account_id,1,length(?))=?",
                               space, watch, watch);
    }
    return {};
  };
  QCoro::Task<std::any> removing = writeLibrary(std::move(removal));
  co_await std::move(removing);
}

// Needs a space session and a registered device before the e-mail client asks for the link. The
// answer is stored as the account's space record only when it names the same space.
QCoro::Task<void> AccountSyncService::linkEmailAccount() {
  QPointer<AccountSyncService> self(this);
  const auto id = accountId();
  if (!id || !usesSpaceSession()) throw RelayStateError(QStringLiteral("space_session_required"));
  const QString account = *id;
  QCoro::Task<void> registering = registerDevice(account);
  co_await std::move(registering);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  QPointer<RelaySubscription> space(spaceClient_.get());
  QCoro::Task<Json> linking = emailClient_->linkSpaceAccount(space, account);
  const Json answer = co_await std::move(linking);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  checkAccount(account);
  // An answer for another space is refused before the store is written, so the previous space
  // record remains.
  if (jsonString(answer, "spaceId") != account)
    throw RelayStateError(QStringLiteral("space_changed"));
  // Json and OrderedJson are different types; the answer crosses from one to the other as text.
  store_->put(account, QStringLiteral("meta"), QStringLiteral("space"),
              OrderedJson::parse(answer.dump()));
  notify();
}

// Turns each bound local progress row into one finished offline session in the outbox, then runs a
// cycle. An "imported" marker per local id keeps a repeated call from queuing the same row again.
QCoro::Task<void> AccountSyncService::importLocalProgress() {
  QPointer<AccountSyncService> self(this);
  if (!enabled()) co_return;
  const QString account = *accountId();
  QCoro::Task<bool> sources = syncSources(account);
  co_await std::move(sources);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  checkAccount(account);
  QCoro::Task<void> cataloguing = catalog(account);
  co_await std::move(cataloguing);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  checkAccount(account);
  const QString owner = progressOwner(account);
  for (const SyncRecord& stored : store_->all(account, QStringLiteral("resource_binding"))) {
    const OrderedJson& binding = stored.data;
    const auto localId = binding.value("local_id", std::string());
    const auto uid = binding.value("resource_uid", std::string());
    // Without a uid there is no route to address, and no marker is written, so a later call can
    // still import it.
    if (localId.empty() || uid.empty()) continue;
    const QString local = fromStd(localId);
    if (store_->get(account, QStringLiteral("imported"), local)) continue;
    auto row = library_.prepare(
        "SELECT position,duration,completed FROM account_progress WHERE account_id=? AND "
        "resource_id=?");
    row.bindAll(owner, local);
    if (!row.step()) continue;
    const qint64 position = row.int64At(0);
    const qint64 duration = row.int64At(1);
    const bool completed = row.int64At(2) == 1;
    // Looked at again next time: the row may get its duration later.
    if (duration <= 0) continue;
    const QString session = SyncStore::newId();
    // The two requests share the session id but have a mutation id each. A row with position
    // 30000, duration 60000 and completed 0 gives a start and one report with position_ms 30000,
    // duration_ms 60000 and completed false.
    OrderedJson start = OrderedJson::object();
    start["mutation_id"] = toStd(SyncStore::newId());
    start["session_id"] = toStd(session);
    start["base_version"] = 0;
    start["offline"] = true;
    OrderedJson report = OrderedJson::object();
    report["mutation_id"] = toStd(SyncStore::newId());
    report["session_id"] = toStd(session);
    report["playback_epoch"] = nullptr;
    report["seq"] = 1;
    report["position_ms"] = position;
    report["duration_ms"] = duration;
    report["completed"] = completed;
    report["event"] = "exit";
    report["checkpoint_id"] = toStd(SyncStore::newId());
    OrderedJson imported = OrderedJson::object();
    imported["session_id"] = toStd(session);
    const QString resource = fromStd(uid);
    // The marker commits together with both rows: written apart, an interruption could import the
    // row twice or mark it without its report. The start is queued ahead of the report that
    // belongs to it.
    store_->transaction([&] {
      store_->enqueue(account, SyncRoutes::playback(resource, QStringLiteral("start")), start);
      store_->enqueue(account, SyncRoutes::playback(resource, QStringLiteral("report")), report);
      store_->put(account, QStringLiteral("imported"), local, imported);
    });
  }
  QCoro::Task<void> syncing = synchronizeTask();
  co_await std::move(syncing);
}

// Counts outbox rows; like the counts below, it gives 0 when there is no account.
int AccountSyncService::pendingProgressUploads() {
  const auto id = accountId();
  return id ? store_->pendingCount(*id) : 0;
}

int AccountSyncService::pendingProgressUnmapped() {
  const auto id = accountId();
  return id ? store_->count(*id, QStringLiteral("unmapped_sample")) : 0;
}

int AccountSyncService::pendingConfigUploads() {
  const auto id = accountId();
  return id ? store_->count(*id, QStringLiteral("proposal")) : 0;
}

int AccountSyncService::pendingDataUploads() {
  const auto id = accountId();
  if (!id) return 0;
  int count = 0;
  for (const char* kind : {"data_operation", "subtitle_edit", "replacement", "import_pending"})
    count += store_->count(*id, QString::fromLatin1(kind));
  return count;
}

// The four parts count different record kinds and are simply added: 2 outbox rows, 1 unmapped
// sample, no proposal and 3 data records give 6.
int AccountSyncService::pendingCount() {
  return pendingProgressUploads() + pendingProgressUnmapped() + pendingConfigUploads() +
         pendingDataUploads();
}

}  // namespace cdl
