// The space as this device last saw it: profile, devices, watch groups, Connectors and
// services; the device actions; a shared resource's watch history and progress.
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Thrown below when the service has gone during a wait, and matched by code in overviewStep, which
// lets it end a load instead of keeping it for later.
const QString kOverviewAccountChanged = QStringLiteral("account_changed");
// A platform that keeps answering a next page is not followed further.
constexpr int kHistoryPageLimit = 100;

OrderedJson overviewOrdered(const Json& value) { return OrderedJson::parse(value.dump()); }

// Gives nullopt for a non-object, a missing key or a value that is no string, so a caller can tell
// an absent field from an empty one.
std::optional<QString> overviewText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return fromStd(found->get<std::string>());
}

// Used by the actions that cannot go on without an account; the loading and reading methods return
// early or give an empty list instead.
QString requireAccount(std::optional<QString> account) {
  if (!account) throw RelayStateError(QStringLiteral("login_required"));
  return *account;
}

// A missing or non-integer epoch reads as -1, so historyPointBefore sorts such a point behind
// epoch 0. historySeq follows the same rule.
qint64 historyEpoch(const OrderedJson& point) {
  const auto found = point.find("playback_epoch");
  return found != point.end() && found->is_number_integer() ? found->get<qint64>() : -1;
}

qint64 historySeq(const OrderedJson& point) {
  const auto found = point.find("seq");
  return found != point.end() && found->is_number_integer() ? found->get<qint64>() : -1;
}

// The cached device record with the platform's fields laid over it, cached again (a changed
// watch group resets the change cursor and replays progress).
void cacheDeviceOver(AccountSyncService& engine, const QString& account, const OrderedJson& over) {
  // Starting from the cached record keeps the fields the platform's answer leaves out: a cached
  // name "Den" survives an answer that holds only a watch_group_id. With nothing cached the answer
  // alone becomes the record.
  OrderedJson device = engine.store()
                           .get(account, QStringLiteral("meta"), QStringLiteral("device"))
                           .value_or(OrderedJson::object());
  if (over.is_object())
    for (auto it = over.begin(); it != over.end(); ++it) device[it.key()] = it.value();
  engine.cacheDevice(account, Json::parse(device.dump()));
}

// Runs one step of the overview: its failure is kept (the first only) and the load goes on,
// except that a change of account ends the whole load.
QCoro::Task<void> overviewStep(QCoro::Task<void> step, std::exception_ptr* first) {
  // The exception is held outside the handler so that it can be sorted by type and code below,
  // after the step has ended.
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Rethrown only to look at its type. An account_changed error leaves through the inner throw;
  // other state errors and standard exceptions fall through both handlers and are kept.
  try {
    std::rethrow_exception(failure);
  } catch (const RelayStateError& error) {
    if (error.code() == kOverviewAccountChanged) throw;
  } catch (const std::exception&) {
  }
  if (!*first) *first = failure;
}

}  // namespace

// Runs its steps strictly one after another: the space, the watch groups, the devices, then the
// two lists. The devices must come before the lists, because their answer can change this device's
// cached role, and spaceAdmin() then decides whether the lists are asked for at all.
QCoro::Task<void> AccountSyncService::loadSpaceOverview() {
  // The service can be destroyed while a step waits. The pointer is null from then on, so it has
  // to be tested after each co_await before a member is touched.
  QPointer<AccountSyncService> self(this);
  if (!accountId()) co_return;
  std::exception_ptr first;
  QCoro::Task<void> resolve = resolveSpace();
  // The step writes its failure through a pointer into this coroutine's frame, which holds because
  // each step is awaited to its end before the next one starts.
  QCoro::Task<void> resolving = overviewStep(std::move(resolve), &first);
  co_await std::move(resolving);
  if (!self || disposed_) throw RelayStateError(kOverviewAccountChanged);
  // Read again after resolving, so the remaining steps use the account as it stands now and not
  // the one seen on entry.
  const auto id = accountId();
  if (!id) co_return;
  const QString account = *id;
  QCoro::Task<void> load = loadWatchGroups();
  QCoro::Task<void> groups = overviewStep(std::move(load), &first);
  co_await std::move(groups);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  checkAccount(account);
  QCoro::Task<void> list = loadOverviewDevices(account);
  QCoro::Task<void> listing = overviewStep(std::move(list), &first);
  co_await std::move(listing);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  checkAccount(account);
  const std::vector<QString> kinds = {QStringLiteral("connectors"), QStringLiteral("services")};
  for (const QString& kind : kinds) {
    // Someone who is not an admin gets an empty list written, not just no request: a list cached
    // while this device was an admin would otherwise stay on show.
    if (!spaceAdmin()) {
      store_->put(account, QStringLiteral("meta"), kind,
                  OrderedJson{{"items", OrderedJson::array()}});
      continue;
    }
    QCoro::Task<void> read = loadOverviewResources(account, kind);
    QCoro::Task<void> resources = overviewStep(std::move(read), &first);
    co_await std::move(resources);
    if (!self) throw RelayStateError(kOverviewAccountChanged);
    checkAccount(account);
  }
  // Comes before the rethrow, so listeners see what the successful steps stored even when another
  // step failed.
  notify();
  if (first) std::rethrow_exception(first);
}

// Stores the whole listing first, then lays this device's own entry over its cached record. The
// listing names the asking device in its top-level device_id.
QCoro::Task<void> AccountSyncService::loadOverviewDevices(QString account) {
  QPointer<AccountSyncService> self(this);
  QCoro::Task<Json> asking = request(account, QStringLiteral("/devices"));
  const Json answer = co_await std::move(asking);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  const OrderedJson listed = overviewOrdered(answer);
  const QString meta = QStringLiteral("meta");
  store_->put(account, meta, QStringLiteral("devices"), listed);
  const auto ownId = overviewText(listed, "device_id");
  const OrderedJson items =
      listed.is_object() ? listed.value("items", OrderedJson()) : OrderedJson();
  // Without an own id or a list there is nothing to match; the stored listing stays and the device
  // record is left as it was.
  if (!ownId || !items.is_array()) co_return;
  for (const OrderedJson& item : items) {
    // An entry without a device_id yields nullopt, which never equals the id tested above, so it
    // is passed over.
    if (!item.is_object() || overviewText(item, "device_id") != ownId) continue;
    cacheDeviceOver(*this, account, item);
    break;
  }
}

QCoro::Task<void> AccountSyncService::loadOverviewResources(QString account, QString kind) {
  QPointer<AccountSyncService> self(this);
  QCoro::Task<Json> listing = this->account().spaceResources(kind, account);
  const Json items = co_await std::move(listing);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  // The account may have changed during the wait, so it is checked before the answer is written
  // under it.
  checkAccount(account);
  OrderedJson record = OrderedJson::object();
  // An answer that is not an array is stored as an empty list, which keeps the shape metaItems
  // reads.
  record["items"] = items.is_array() ? overviewOrdered(items) : OrderedJson::array();
  store_->put(account, QStringLiteral("meta"), kind, record);
}

// Reads the local store only and sends no request. No account, no record or a malformed one all
// give an empty list, and entries that are not objects are dropped so callers can look up fields
// directly.
std::vector<OrderedJson> AccountSyncService::metaItems(const QString& id) {
  std::vector<OrderedJson> items;
  const auto account = accountId();
  if (!account) return items;
  const auto record = store_->get(*account, QStringLiteral("meta"), id);
  if (!record || !record->is_object()) return items;
  const auto list = record->find("items");
  if (list == record->end() || !list->is_array()) return items;
  for (const OrderedJson& item : *list)
    if (item.is_object()) items.push_back(item);
  return items;
}

std::vector<OrderedJson> AccountSyncService::devices() {
  return metaItems(QStringLiteral("devices"));
}
std::vector<OrderedJson> AccountSyncService::watchGroups() {
  return metaItems(QStringLiteral("watch_groups"));
}
std::vector<OrderedJson> AccountSyncService::spaceConnectors() {
  return metaItems(QStringLiteral("connectors"));
}
std::vector<OrderedJson> AccountSyncService::spaceServices() {
  return metaItems(QStringLiteral("services"));
}

std::vector<OrderedJson> AccountSyncService::sourceBindings() {
  std::vector<OrderedJson> bindings;
  const auto account = accountId();
  if (!account) return bindings;
  for (SyncRecord& stored : store_->all(*account, QStringLiteral("source_binding")))
    bindings.push_back(std::move(stored.data));
  return bindings;
}

QString AccountSyncService::deviceName(const QString& deviceId) {
  for (const OrderedJson& device : devices()) {
    if (overviewText(device, "device_id") != deviceId) continue;
    const auto name = overviewText(device, "name");
    // An empty name counts as none, so the caller always has something to show.
    return name && !name->isEmpty() ? *name : deviceId;
  }
  return deviceId;
}

QCoro::Task<void> AccountSyncService::revokeDevice(QString deviceId) {
  QPointer<AccountSyncService> self(this);
  const QString account = requireAccount(accountId());
  // The key is fixed per device, not fresh: a revoke repeated after a lost answer goes out with
  // the same mutation id instead of as a second action.
  QCoro::Task<Json> revoking =
      mutation(account, SyncRoutes::device(deviceId, QStringLiteral("revoke")),
               QStringLiteral("revoke:") + deviceId, OrderedJson::object());
  co_await std::move(revoking);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  checkAccount(account);
  OrderedJson items = OrderedJson::array();
  // The cached list is marked here instead of being read again, so the device shows as revoked
  // without another request.
  for (OrderedJson device : metaItems(QStringLiteral("devices"))) {
    if (overviewText(device, "device_id") == deviceId) device["revoked"] = true;
    items.push_back(std::move(device));
  }
  store_->put(account, QStringLiteral("meta"), QStringLiteral("devices"),
              OrderedJson{{"items", items}});
  // When this device revoked itself, the error is set at once and not first by a refused cycle.
  if (localDeviceId() == deviceId) syncError_ = QStringLiteral("sync_device_revoked");
  notify();
}

QCoro::Task<void> AccountSyncService::reactivateDevice() {
  QPointer<AccountSyncService> self(this);
  const QString account = requireAccount(accountId());
  const auto deviceId = localDeviceId();
  // Checked before any request, since the restore path needs the id.
  if (!deviceId) throw RelayStateError(QStringLiteral("sync_device_required"));
  QCoro::Task<Json> restoring =
      mutation(account, SyncRoutes::device(*deviceId, QStringLiteral("restore")),
               QStringLiteral("device-restore:") + *deviceId, OrderedJson::object());
  co_await std::move(restoring);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  // Registering has to follow the restore, and synchronizing follows both, so the new cycle runs
  // as a registered device.
  QCoro::Task<void> registering = registerDevice(account);
  co_await std::move(registering);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  synchronize();
}

QCoro::Task<void> AccountSyncService::setDeviceWatchGroup(QString deviceId, QString watchGroupId,
                                                          std::optional<QString> newGroupName) {
  QPointer<AccountSyncService> self(this);
  const QString account = requireAccount(accountId());
  // The group is created under the id the caller chose, before the move that refers to it. If
  // creating fails, the exception leaves here and the device is not moved. Without a name the
  // group is taken to exist.
  if (newGroupName) {
    OrderedJson group = OrderedJson::object();
    group["watch_group_id"] = toStd(watchGroupId);
    group["name"] = toStd(*newGroupName);
    QCoro::Task<Json> creating =
        mutation(account, QStringLiteral("/watch-groups"), SyncStore::newId(), group);
    co_await std::move(creating);
    if (!self) throw RelayStateError(kOverviewAccountChanged);
  }
  OrderedJson move = OrderedJson::object();
  move["watch_group_id"] = toStd(watchGroupId);
  QCoro::Task<Json> moving =
      mutation(account, SyncRoutes::device(deviceId, QStringLiteral("watch-group")),
               SyncStore::newId(), move);
  const Json answer = co_await std::move(moving);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  checkAccount(account);
  // Only this device has a cached record of its own to update; the move of another one shows
  // through the overview loaded next.
  if (localDeviceId() == deviceId) cacheDeviceOver(*this, account, overviewOrdered(answer));
  QCoro::Task<void> reloading = loadSpaceOverview();
  co_await std::move(reloading);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  QCoro::Task<void> replaying = replayProgress(account);
  co_await std::move(replaying);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  notify();
}

// Higher epoch first, then higher seq: epoch 2 seq 0 comes before epoch 1 seq 3, and that before
// epoch 1 seq 1. The comparison must stay strict, as sorting needs two equal points to give false
// both ways.
bool AccountSyncService::historyPointBefore(const OrderedJson& a, const OrderedJson& b) {
  const qint64 left = historyEpoch(a);
  const qint64 right = historyEpoch(b);
  if (left != right) return left > right;
  return historySeq(a) > historySeq(b);
}

// Reads all pages into memory, sorts them and only then writes the cache, so a failure on any page
// leaves the cached checkpoints untouched.
QCoro::Task<std::vector<OrderedJson>> AccountSyncService::history(QString resourceUid) {
  QPointer<AccountSyncService> self(this);
  const QString account = requireAccount(accountId());
  const QString first =
      SyncRoutes::playback(resourceUid, QStringLiteral("history")) + QStringLiteral("?limit=100");
  std::vector<OrderedJson> points;
  QSet<QString> cursors;
  QString path = first;
  for (int page = 1;; ++page) {
    QCoro::Task<Json> reading = request(account, path);
    const Json answer = co_await std::move(reading);
    if (!self) throw RelayStateError(kOverviewAccountChanged);
    const OrderedJson listed = overviewOrdered(answer);
    const OrderedJson items =
        listed.is_object() ? listed.value("items", OrderedJson()) : OrderedJson();
    // Points are not compared with earlier pages: one served twice is returned twice, while the
    // cache, keyed by checkpoint id, keeps it once.
    if (items.is_array())
      for (const OrderedJson& item : items)
        if (item.is_object()) points.push_back(item);
    const auto cursor = overviewText(listed, "next_cursor");
    // A cursor seen before would read the same pages again, and a platform that never stops
    // paging would keep this waiting: what was read so far is the history.
    if (!cursor || cursors.contains(*cursor) || page >= kHistoryPageLimit) break;
    cursors.insert(*cursor);
    // Built from the first path each time, so only the latest cursor is sent. Encoding keeps a
    // cursor such as "h 4&p" in one parameter, as h%204%26p.
    path =
        first + QStringLiteral("&cursor=") + QString::fromLatin1(QUrl::toPercentEncoding(*cursor));
  }
  // The stable sort leaves points with equal epoch and seq in the order the platform sent them.
  std::stable_sort(points.begin(), points.end(), &AccountSyncService::historyPointBefore);
  store_->transaction([&] {
    for (const OrderedJson& point : points) {
      const auto id = overviewText(point, "checkpoint_id");
      // A point without an id has no key to be stored under; it is still part of the returned
      // history.
      if (!id || id->isEmpty()) continue;
      OrderedJson record = OrderedJson::object();
      record["resource_uid"] = toStd(resourceUid);
      // The uid that was asked for wins over one inside the point, so the cached record always
      // belongs to this resource.
      for (auto it = point.begin(); it != point.end(); ++it)
        if (it.key() != "resource_uid") record[it.key()] = it.value();
      store_->put(account, QStringLiteral("checkpoint"), *id, record);
    }
  });
  co_return points;
}

// Stores the answer as the synced progress before returning it, so the cache and the caller see
// the same state.
QCoro::Task<Json> AccountSyncService::currentProgress(QString resourceUid) {
  QPointer<AccountSyncService> self(this);
  const QString account = requireAccount(accountId());
  QCoro::Task<Json> reading = request(account, SyncRoutes::playback(resourceUid));
  const Json answer = co_await std::move(reading);
  if (!self) throw RelayStateError(kOverviewAccountChanged);
  cacheProgress(account, answer);
  co_return answer;
}

}  // namespace cdl
