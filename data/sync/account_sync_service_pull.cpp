// The change pull, the progress cache and its replay into the library's account progress, and
// the local progress actions that must not be overwritten by older remote state.
#include <qcorotimer.h>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <mutex>

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_repository.h"
#include "data/library/library_service.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

constexpr int kPullPageLimit = 100;
// With 100 items a page, one pull takes in at most 10,000 changes; the stored cursor lets the next
// pull go on from there.
constexpr int kPullMaxRequests = 100;
// Must equal the LIMIT in the replay query. If it were larger, a full page would look like a short
// one and the replay would stop after it.
constexpr int kReplayPage = 200;
// Live or just-opened playback on this device is not moved by remote progress this long.
constexpr qint64 kPullLiveWindowMs = 45'000;

// A missing key, a value that is not a string and a non-object all give nullopt, but an empty
// string is returned as a value, so callers that need text must check for it.
std::optional<QString> pullText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

QString pullGroup(const OrderedJson& record) {
  return pullText(record, "watch_group_id").value_or(QStringLiteral("default"));
}

// Anything that is not a number counts as 0, so a record without a version ranks lowest. Fractions
// are cut off: 12.9 becomes 12.
qint64 pullInteger(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

// Strictly higher, so an equal version lets the incoming record through. With version 5 stored, an
// incoming 4 is refused, while 5 and 7 replace it. Nothing stored means nothing to protect.
bool pullHigherVersion(const std::optional<OrderedJson>& stored, const OrderedJson& incoming) {
  return stored && pullInteger(*stored, "version") > pullInteger(incoming, "version");
}

// Milliseconds since the epoch; a missing or unreadable time gives 0, which is then what the
// library row stores.
qint64 pullUpdatedAtMs(const OrderedJson& record) {
  const auto text = pullText(record, "updated_at");
  if (!text) return 0;
  QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
  if (!time.isValid()) time = QDateTime::fromString(*text, Qt::ISODate);
  return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

// Runs detached, after queueLibrary() has returned, so everything is taken by value. Holding keep
// in the coroutine keeps the executor alive until the write through the raw writer pointer is
// done.
QCoro::Task<void> pullQueuedLibraryWrite(std::shared_ptr<LibraryWriter> keep, LibraryWriter* writer,
                                         LibraryStatement statement) {
  // Copies the statement because the function runs later, as part of the writer's own work.
  LibraryWriteFunction fn = [statement](LibraryWriteScope& scope) -> std::any {
    LibraryStatements::execute(scope, statement);
    return {};
  };
  QCoro::Task<std::any> writing = writer->writeAny(std::move(fn), false);
  try {
    co_await std::move(writing);
  } catch (const std::exception& error) {
    // The next replay writes the row again.
    CDL_DEBUG("sync") << "Queued library write failed:" << error.what();
  }
  (void)keep;
}

// The writer thread's own engine: over that thread's connections, without a worker or writer,
// so its flows run inline there.
Json pullWorkerOperation(
    LibraryService& service, const Json& arguments,
    const std::function<QCoro::Task<void>(AccountSyncService&, QString)>& run) {
  const QString owner = fromStd(arguments.value("owner", std::string()));
  AccountSyncService engine(service.repository().configuration(), service.repository().library());
  QCoro::Task<void> running = run(engine, owner);
  // Held back so that the engine is disposed of on failure too; the exception is rethrown only
  // after that and reaches whoever sent the operation.
  std::exception_ptr failure;
  try {
    // Blocks until the flow has finished, which the engine needs as it is a local object of this
    // function.
    QCoro::waitFor(std::move(running));
  } catch (...) {
    failure = std::current_exception();
  }
  engine.dispose();
  if (failure) std::rethrow_exception(failure);
  return nullptr;
}

}  // namespace

// The writer worker's "cacheProgress", "projectCatalog", "catalogBind" and
// "availabilityChanges": registered before the first send.
void registerAccountSyncWorkerOperations() {
  // Both pullChanges() and replayProgress() ask for the registration, so it must take effect just
  // once in the process.
  static std::once_flag once;
  std::call_once(once, [] {
    LibraryWriteWorker::registerOperation(
        QStringLiteral("catalogBind"), [](LibraryService& service, const Json& arguments) {
          // A static function that needs nothing but the connection and the arguments, so no
          // engine is built for this operation or for the availability one.
          return AccountSyncService::storeCatalogRecords(
              service.repository().configuration(),
              fromStd(arguments.value("owner", std::string())), arguments);
        });
    LibraryWriteWorker::registerOperation(
        QStringLiteral("availabilityChanges"), [](LibraryService& service, const Json& arguments) {
          SyncStore store(service.repository().configuration());
          return AccountSyncService::availabilityChanges(
              service.repository().library(), store,
              fromStd(arguments.value("owner", std::string())), arguments);
        });
    LibraryWriteWorker::registerOperation(
        QStringLiteral("cacheProgress"), [](LibraryService& service, const Json& arguments) {
          return pullWorkerOperation(service, arguments,
                                     [](AccountSyncService& engine, QString owner) {
                                       // False keeps the replay on this thread instead of handing
                                       // it to a worker again.
                                       return engine.replayProgress(owner, false);
                                     });
        });
    LibraryWriteWorker::registerOperation(
        QStringLiteral("projectCatalog"), [](LibraryService& service, const Json& arguments) {
          // No list and an empty list stay distinct: without an "ids" array the optional is unset,
          // while an empty array gives an empty set. Entries that are not strings are skipped.
          std::optional<QSet<QString>> ids;
          const Json list = arguments.value("ids", Json());
          if (list.is_array()) {
            ids.emplace();
            for (const Json& id : list)
              if (id.is_string()) ids->insert(fromStd(id.get<std::string>()));
          }
          const Json size = arguments.value("batchSize", Json(200));
          // Zero, a negative size or anything that is not an integer falls back to 200.
          const int batch = size.is_number_integer() && size.get<int>() > 0 ? size.get<int>() : 200;
          return pullWorkerOperation(
              service, arguments, [ids, batch](AccountSyncService& engine, QString owner) {
                return engine.projectCatalogBatched(owner, batch, ids, false);
              });
        });
  });
}

// The allow-list of pull(). An item of a listed kind is stored under its id as it came, so adding
// a kind here lets the feed overwrite this device's records of that kind.
const QSet<QString>& AccountSyncService::pulledRecordKinds() {
  // What the engine reads of the feed besides progress and configuration documents; anything
  // else (device roles, operations, bindings, local state) is this device's own to write.
  static const QSet<QString> kinds{QStringLiteral("resource"), QStringLiteral("locator"),
                                   QStringLiteral("source"), QStringLiteral("checkpoint"),
                                   QStringLiteral("opening_playback")};
  return kinds;
}

QCoro::Task<void> AccountSyncService::pullChanges(QString account) {
  registerAccountSyncWorkerOperations();
  QCoro::Task<void> pulling = pull(account);
  co_await std::move(pulling);
}

// Fetches the change feed page by page. Each round reads the cursor from the store, asks for what
// follows it, and stores the items together with the new cursor. The "until" of an answer goes
// back with the next request; it lives in this call alone, so a new pull starts without one.
QCoro::Task<void> AccountSyncService::pull(QString account) {
  QPointer<AccountSyncService> self(this);
  const QString metaKind = QStringLiteral("meta");
  const QString cursorId = QStringLiteral("cursor");
  std::optional<qint64> until;
  for (int request = 0; request < kPullMaxRequests; ++request) {
    // Without a stored cursor the feed is read from its beginning.
    qint64 cursor = 0;
    if (auto stored = store_->get(account, metaKind, cursorId))
      cursor = pullInteger(*stored, "value");
    QString path = QStringLiteral("/changes?cursor=%1&limit=%2").arg(cursor).arg(kPullPageLimit);
    if (until) path += QStringLiteral("&until=%1").arg(*until);
    QCoro::Task<Json> asking = this->request(account, path);
    const Json answer = co_await std::move(asking);
    // The service may have been destroyed during the wait, so this test has to come before any
    // member is touched, including checkAccount().
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    checkAccount(account);
    if (!answer.is_object()) throw RelayApiException(QStringLiteral("invalid_response"), 200);
    const Json items = answer.value("items", Json::array());
    const Json nextCursor = answer.value("cursor", Json());
    // Items and cursor are committed together. If storing an item throws, the cursor stays where
    // it was and the next pull fetches the same page again, instead of passing over changes that
    // were never stored.
    store_->transaction([&] {
      if (items.is_array()) {
        for (const Json& item : items) {
          if (!item.is_object()) continue;
          const std::string kind = item.value("kind", std::string());
          const QString id = fromStd(item.value("id", std::string()));
          const Json data = item.value("data", Json());
          // The item's id is not used here; cacheProgress() takes the resource uid from the data
          // and ignores data that is not an object.
          if (kind == "progress") {
            cacheProgress(account, data);
          } else if (kind == "config") {
            if (!id.isEmpty()) cacheConfig(account, id, data);
          } else if (pulledRecordKinds().contains(fromStd(kind)) && !id.isEmpty() &&
                     data.is_object()) {
            store_->put(account, fromStd(kind), id, OrderedJson::parse(data.dump()));
          } else {
            CDL_INFO("sync") << "Change feed item of kind" << fromStd(kind) << "dropped";
          }
        }
      }
      // Dropped items are passed over as well, so an unknown kind cannot hold up the feed. An
      // answer without an integer cursor leaves the stored one unchanged, and the request limit
      // then bounds the loop.
      if (nextCursor.is_number_integer()) {
        OrderedJson value = OrderedJson::object();
        value["value"] = nextCursor.get<qint64>();
        store_->put(account, metaKind, cursorId, value);
      }
    });
    const Json nextUntil = answer.value("until", Json());
    if (nextUntil.is_number_integer()) until = nextUntil.get<qint64>();
    // Anything but a literal true ends the pull. Reaching the request limit ends it normally too:
    // of 15,000 changes the first pull stores 10,000 and the second the other 5,000.
    if (answer.value("has_more", Json(false)) != true) co_return;
  }
}

// With a writer the statement is queued and the row appears some time after the return, with
// failures merely logged. Without one it runs at once on this service's library connection, and a
// failure reaches the caller.
void AccountSyncService::queueLibrary(std::string sql, Json arguments) {
  LibraryStatement statement{std::move(sql), std::move(arguments)};
  LibraryWriter* writer = writer_ ? writer_() : nullptr;
  if (writer) {
    std::shared_ptr<LibraryWriter> keep = executor_ ? executor_() : nullptr;
    detach(pullQueuedLibraryWrite(std::move(keep), writer, std::move(statement)),
           QStringLiteral("Account progress write"));
    return;
  }
  auto prepared = library_.prepare(statement.sql);
  LibraryStatements::bindJson(prepared, statement.arguments);
  prepared.execute();
}

// Sorts a progress record into one of three places. Progress of another watch group is just
// stored. Remote progress of this device's group waits as "progress_remote" while a local action
// is open. Otherwise it becomes the current progress and is written to the library for each bound
// local resource that is not being played. In all three, a stored record with a higher version
// wins and the incoming one is dropped.
void AccountSyncService::cacheProgress(const QString& account, const Json& progress,
                                       bool localAction) {
  if (!progress.is_object()) return;
  OrderedJson record = OrderedJson::object();
  // Set before the copy so that the record has a group even when the given progress names none; a
  // given value replaces it, and one that is not a string is reset below.
  record["watch_group_id"] = "default";
  const OrderedJson given(progress);  // keys in the same (sorted) order as through its text
  for (auto it = given.begin(); it != given.end(); ++it) record[it.key()] = it.value();
  if (!record["watch_group_id"].is_string()) record["watch_group_id"] = "default";
  const auto uid = pullText(record, "resource_uid");
  if (!uid || uid->isEmpty()) return;
  const QString group = pullGroup(record);
  const QString device = store_->watchGroup(account);
  const QString progressKind = QStringLiteral("progress");
  if (group != device) {
    if (pullHigherVersion(store_->get(account, progressKind, *uid, group), record)) return;
    store_->put(account, progressKind, *uid, record);
    return;
  }
  // A local action that has not been settled yet must not be undone by older remote state, so the
  // remote record is set aside instead. Progress that comes from a local action skips this check,
  // or it would block itself.
  if (!localAction && (store_->get(account, QStringLiteral("progress_local"), *uid, group) ||
                       !pendingActions(account, *uid).empty())) {
    const QString remoteKind = QStringLiteral("progress_remote");
    if (pullHigherVersion(store_->get(account, remoteKind, *uid, group), record)) return;
    store_->put(account, remoteKind, *uid, record);
    return;
  }
  if (pullHigherVersion(store_->get(account, progressKind, *uid, group), record)) return;
  store_->put(account, progressKind, *uid, record);
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QString owner = progressOwner(account, device);
  // One uid can be bound to several local resources. A resource skipped below misses just its
  // library row; the progress record has been stored already, so a later replay can write it.
  for (const SyncRecord& stored : store_->bindingsFor(account, *uid)) {
    const auto local = pullText(stored.data, "local_id");
    const QString localId = local.value_or(stored.id);
    if (!localAction) {
      // This check and the one for opening playback hold back remote progress, not the user's own
      // action.
      if (hasLocalCheckpoint(account, localId, *uid)) continue;
      if (auto opening = store_->get(account, QStringLiteral("opening_playback"), localId);
          opening && now - pullInteger(*opening, "active_at") < kPullLiveWindowMs)
        continue;
    }
    // Live means the same group, not closed, and active less than 45,000 ms ago: a record from 44
    // seconds ago keeps its row, one from 60 seconds ago does not. A missing "active_at" counts as
    // 0 and so as long past.
    if (auto active = store_->get(account, QStringLiteral("active"), localId);
        active && pullGroup(*active) == device && active->value("closed", false) != true &&
        now - pullInteger(*active, "active_at") < kPullLiveWindowMs)
      continue;
    // In the order of the columns below. Missing numbers become 0, a missing session becomes empty
    // text, and completed is 1 for a literal true alone.
    Json arguments = Json::array(
        {toStd(owner), toStd(localId), toStd(pullText(record, "session_id").value_or(QString())),
         pullInteger(record, "position_ms"), pullInteger(record, "duration_ms"),
         pullUpdatedAtMs(record), record.value("completed", false) == true ? 1 : 0});
    // IS NOT also compares NULL properly. When no column differs, the update is skipped, so
    // replaying the same progress changes no row.
    queueLibrary(
        "INSERT INTO account_progress(account_id,resource_id,session,position,duration,"
        "updated_at,completed) VALUES (?,?,?,?,?,?,?) ON CONFLICT(account_id,resource_id) DO "
        "UPDATE SET session=excluded.session,position=excluded.position,"
        "duration=excluded.duration,updated_at=excluded.updated_at,"
        "completed=excluded.completed WHERE session IS NOT excluded.session OR position IS NOT "
        "excluded.position OR duration IS NOT excluded.duration OR completed IS NOT "
        "excluded.completed OR updated_at IS NOT excluded.updated_at",
        std::move(arguments));
  }
}

// Runs all stored progress through cacheProgress() again, so that resources bound since then, or
// skipped while playing, get their library rows. With a worker the whole job is handed over and
// awaited; otherwise it runs here in pages. With 205 records the pages hold 200 and 5, and the
// short one ends the loop.
QCoro::Task<void> AccountSyncService::replayProgress(QString account, bool useWorker) {
  registerAccountSyncWorkerOperations();
  QPointer<AccountSyncService> self(this);
  std::shared_ptr<LibraryWriteWorker> worker = useWorker && executor_ ? executor_() : nullptr;
  if (worker) {
    QCoro::Task<Json> asking =
        worker->request(QStringLiteral("cacheProgress"), Json{{"owner", toStd(account)}});
    co_await std::move(asking);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    checkAccount(account);
    co_return;
  }
  QString last;
  for (;;) {
    checkAccount(account);
    std::vector<std::pair<QString, Json>> page;
    {
      // Goes on after the last id seen rather than by an offset, so rewriting records between
      // pages cannot shift the next one. The inner block ends the read statement before the writes
      // start.
      auto rows = configuration_.prepare(
          "SELECT id,data FROM account_sync WHERE account=? AND kind='progress' AND id>? ORDER "
          "BY id LIMIT 200");
      rows.bindAll(account, last);
      while (rows.step()) {
        // Broken JSON gives a discarded value instead of an exception. The row still counts for
        // the page size and the last id, and is passed over when the page is written.
        Json data = Json::parse(rows.stringAt(1), nullptr, false);
        page.emplace_back(rows.textAt(0), std::move(data));
      }
    }
    if (page.empty()) co_return;
    last = page.back().first;
    // One transaction on each database for the whole page, rather than one for every record.
    store_->transaction([&] {
      LibraryDatabase::transaction(library_, [&] {
        for (const auto& [id, data] : page)
          if (data.is_object()) cacheProgress(account, data);
      });
    });
    if (int(page.size()) < kReplayPage) co_return;
    // Returns to the event loop between pages so that a long replay does not block it. The service
    // can be destroyed or disposed of in that gap, hence the checks after it, with the pointer
    // tested first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || disposed_) throw RelayStateError(QStringLiteral("account_changed"));
  }
}

// Marks the live records as closed rather than removing them, which is enough for cacheProgress()
// to stop treating them as playing. Records of another watch group are left alone.
void AccountSyncService::closeActiveFor(const QString& account, const QString& resourceUid) {
  const QString device = store_->watchGroup(account);
  const QString kind = QStringLiteral("active");
  for (const SyncRecord& binding : store_->bindingsFor(account, resourceUid)) {
    const QString localId = pullText(binding.data, "local_id").value_or(binding.id);
    auto active = store_->get(account, kind, localId);
    if (!active || pullGroup(*active) != device) continue;
    (*active)["closed"] = true;
    store_->put(account, kind, localId, *active);
  }
}

// Applies an action the user took on this device. The live record must be closed before
// cacheProgress() runs: that check holds for local actions too, and a session active seconds ago
// would keep the library row from being written. An action for another group is cached like any
// other progress.
void AccountSyncService::applyLocalProgressAction(const QString& account, const Json& progress) {
  if (!progress.is_object()) return;
  const OrderedJson record = OrderedJson::parse(progress.dump());
  if (pullGroup(record) != store_->watchGroup(account)) {
    cacheProgress(account, progress);
    return;
  }
  const auto uid = pullText(record, "resource_uid");
  if (uid) {
    closeActiveFor(account, *uid);
    for (const SyncRecord& binding : store_->bindingsFor(account, *uid))
      store_->remove(account, QStringLiteral("local_checkpoint"),
                     pullText(binding.data, "local_id").value_or(binding.id));
  }
  cacheProgress(account, progress, true);
}

// Writes local actions into the library again from the store, in two passes: first the progress of
// this device's group, then pending operations. Without an account there is nothing to restore.
void AccountSyncService::restoreLocalProjections() {
  const auto id = accountId();
  if (!id) return;
  const QString account = *id;
  try {
    const QString device = store_->watchGroup(account);
    for (const SyncRecord& stored : store_->all(account, QStringLiteral("progress_local"))) {
      if (pullGroup(stored.data) != device) continue;
      applyLocalProgressAction(account, Json::parse(stored.data.dump()));
    }
    const QString owner = progressOwner(account, device);
    for (const SyncRecord& stored : store_->all(account, QStringLiteral("data_operation"))) {
      const OrderedJson& action = stored.data;
      // An operation with a uid is left out here; this pass is for resources that have none yet,
      // whose bindings cannot be looked up by uid, so the row is written under the local id.
      if (pullGroup(action) != device || pullText(action, "resource_uid")) continue;
      const auto local = pullText(action, "local_id");
      if (!local) continue;
      const OrderedJson current = action.value("current", OrderedJson::object());
      queueActionProgressRow(owner, *local, current);
    }
  } catch (const std::exception& error) {
    // The library still opens; the next replay writes what is missing.
    CDL_WARN("sync") << "Restoring local progress failed:" << error.what();
  }
}

}  // namespace cdl
