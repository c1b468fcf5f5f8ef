/*
 * Puts one QObject in front of an AccountSyncService that may be absent, and passes playback
 * reports, state reads and account, space, pairing and Connector actions on to it. Without an
 * engine, reads and playback calls give empty values or do nothing, while actions that need one go
 * through live(), which throws account_changed. Many actions are coroutines; the model or engine
 * can disappear, or the account switch, while one waits, so multi-step ones check again before
 * continuing. Resource records and their count share one cache, keyed by account and the store's
 * media revision.
 */
#include "capabilities/space/space_model.h"

#include <QtConcurrent/QtConcurrentRun>

#include "core/async/await_future.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Builds the exception without throwing it, so call sites keep a visible throw. The code given
// here is what failureCode() later hands back for the same error.
RelayStateError spaceModelState(const char* code) {
  return RelayStateError(QString::fromLatin1(code));
}

// A record that is not an object, a missing key and a value that is not a string all give nullopt,
// so callers can't tell these cases apart.
std::optional<QString> spaceModelText(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

}  // namespace

// Leaves sync_ null, which is the state off() hands out: readers return their empty values and
// live() throws.
SpaceModel::SpaceModel() = default;

SpaceModel::SpaceModel(AccountSyncService& sync, QObject* parent) : QObject(parent), sync_(&sync) {
  connect(&sync, &AccountSyncService::changed, this, &SpaceModel::_changed);
}

SpaceModel::~SpaceModel() = default;

std::shared_ptr<SpaceModel> SpaceModel::off() {
  return std::shared_ptr<SpaceModel>(new SpaceModel());
}

// An engine of any other LibrarySync type gives an off model rather than an error, so callers
// always get an object they can call.
std::shared_ptr<SpaceModel> SpaceModel::over(LibrarySync& engine) {
  auto* sync = dynamic_cast<AccountSyncService*>(&engine);
  if (!sync) return off();
  return std::make_shared<SpaceModel>(*sync);
}

AccountSyncService* SpaceModel::sync() const { return sync_.data(); }

// The engine's signal is relayed through this slot instead of being connected straight to
// changed(), so that disposed_ can silence it.
void SpaceModel::_changed() {
  if (!disposed_) emit changed();
}

// Only cuts the signal connection. sync_ stays set, so reads and actions still reach the engine
// after this call.
void SpaceModel::dispose() {
  disposed_ = true;
  if (sync_) disconnect(sync_, nullptr, this, nullptr);
}

// The entry point for actions that can't do without the engine. Inside a coroutine the throw
// doesn't leave the call itself: it is kept in the task and rethrown to whoever awaits it.
AccountSyncService& SpaceModel::live() const {
  if (!sync_) throw spaceModelState("account_changed");
  return *sync_;
}

// Tells two failures apart: no engine gives account_changed through live(), while an engine with
// no account gives login_required.
QString SpaceModel::currentAccount() const {
  const std::optional<QString> id = live().accountId();
  if (!id) throw spaceModelState("login_required");
  return *id;
}

// Rethrows the stored exception so that the catch clauses can sort it by type. A null pointer
// throws nothing and, like an unrecognised exception, ends at sync_unavailable.
QString SpaceModel::failureCode(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RelayApiException& platform) {
    return platform.code();
  } catch (const RelayStateError& state) {
    return state.code();
  } catch (...) {  // names a code for any failure, a standard exception or not
  }
  return QStringLiteral("sync_unavailable");
}

// ---- the player's part ---------------------------------------------------------------------

bool SpaceModel::enabled() const { return sync_ && sync_->enabled(); }

// nullopt is also the answer when there is no engine, so the player can call this whether sync
// exists or not.
const std::optional<Json> SpaceModel::begin(const QString& localId, const QString& localSession) {
  if (!sync_) return std::nullopt;
  return sync_->beginLocalPlayback(localId, localSession);
}

// The engine takes completed before event, the reverse of the order here. Keep the swap when
// changing either signature.
void SpaceModel::sample(const QString& localId, const QString& localSession, qint64 positionMs,
                        qint64 durationMs, std::optional<QString> event, bool completed) {
  if (sync_)
    sync_->sampleLocalPlayback(localId, localSession, positionMs, durationMs, completed,
                               std::move(event));
}

void SpaceModel::end(const QString& localId, const QString& localSession) {
  if (sync_) sync_->end(localId, localSession);
}

const std::optional<OrderedJson> SpaceModel::subtitleRule(const QString& localId) {
  if (!sync_) return std::nullopt;
  return sync_->localSubtitleRule(localId);
}

QCoro::Task<void> SpaceModel::saveSubtitleRule(QString localId, OrderedJson rule,
                                               bool onlyResource) {
  // There is no wait in this body. A QCoro::Task starts running at once, so the rule has been
  // handed to the engine by the time the call returns.
  if (!sync_) co_return;
  sync_->saveLocalSubtitleRule(localId, rule, onlyResource);
}

// ---- the engine's state --------------------------------------------------------------------

QCoro::Task<void> SpaceModel::refresh() {
  QFuture<void> cycle = live().synchronize();
  QCoro::Task<void> waiting = awaitFuture(cycle);
  co_await std::move(waiting);
}

std::optional<QString> SpaceModel::accountId() const {
  return sync_ ? sync_->accountId() : std::nullopt;
}
bool SpaceModel::usesSpaceSession() const { return sync_ && sync_->usesSpaceSession(); }
std::optional<QString> SpaceModel::spaceId() const {
  return sync_ ? sync_->spaceId() : std::nullopt;
}
bool SpaceModel::anonymous() const { return sync_ && sync_->anonymous(); }
bool SpaceModel::hasLinkedAccount() const { return sync_ && sync_->hasLinkedAccount(); }
std::optional<QString> SpaceModel::linkedEmail() const {
  return sync_ ? sync_->linkedEmail() : std::nullopt;
}
std::optional<QString> SpaceModel::localDeviceId() const {
  return sync_ ? sync_->localDeviceId() : std::nullopt;
}
bool SpaceModel::spaceAdmin() const { return sync_ && sync_->spaceAdmin(); }
int SpaceModel::pendingCount() const { return sync_ ? sync_->pendingCount() : 0; }
int SpaceModel::pendingProgressUploads() const {
  return sync_ ? sync_->pendingProgressUploads() : 0;
}
int SpaceModel::pendingProgressUnmapped() const {
  return sync_ ? sync_->pendingProgressUnmapped() : 0;
}

std::optional<QString> SpaceModel::email() const {
  if (!sync_) return std::nullopt;
  RelaySubscription& client = sync_->emailClient();
  client.load();
  return client.email();
}

// Reads the role from the "device" record stored under "meta" for the current account. No engine,
// no account, no record and no text role all give nullopt.
std::optional<QString> SpaceModel::deviceRole() const {
  if (!sync_) return std::nullopt;
  const std::optional<QString> id = sync_->accountId();
  if (!id) return std::nullopt;
  const auto device = sync_->store().get(*id, QStringLiteral("meta"), QStringLiteral("device"));
  if (!device) return std::nullopt;
  return spaceModelText(*device, "role");
}

qint64 SpaceModel::mediaRevision() const { return sync_ ? sync_->store().mediaRevision() : 0; }

// ---- frozen views --------------------------------------------------------------------------

const Json SpaceModel::spaceProfile() const {
  return sync_ ? sync_->spaceProfile() : Json::object();
}
const std::vector<OrderedJson> SpaceModel::devices() const {
  return sync_ ? sync_->devices() : std::vector<OrderedJson>();
}
const std::vector<OrderedJson> SpaceModel::watchGroups() const {
  return sync_ ? sync_->watchGroups() : std::vector<OrderedJson>();
}
const std::vector<OrderedJson> SpaceModel::spaceConnectors() const {
  return sync_ ? sync_->spaceConnectors() : std::vector<OrderedJson>();
}
const std::vector<OrderedJson> SpaceModel::spaceServices() const {
  return sync_ ? sync_->spaceServices() : std::vector<OrderedJson>();
}

// Returns a shared, read-only snapshot. While account and media revision stay the same, callers
// get the same pointer; when the revision goes from 7 to 8, the next call builds a new vector and
// swaps the pointer, so a reader still holding the old one is unaffected.
std::shared_ptr<const std::vector<OrderedJson>> SpaceModel::resources() const {
  const std::optional<QString> id = sync_ ? sync_->accountId() : std::nullopt;
  if (!id) {
    // Without an account the cache is dropped too, so the records of the previous account aren't
    // kept alive here.
    resources_ = {};
    return std::make_shared<const std::vector<OrderedJson>>();
  }
  SyncStore& store = sync_->store();
  const qint64 revision = store.mediaRevision();
  // records can be null even when account and revision match, because the counting methods store
  // an entry holding just a number. Such an entry must still trigger a load.
  if (!resources_.records || resources_.account != *id || resources_.revision != revision) {
    std::vector<OrderedJson> records;
    for (SyncRecord& record : store.all(*id, QStringLiteral("resource_binding")))
      records.push_back(std::move(record.data));
    resources_ = {*id, revision,
                  std::make_shared<const std::vector<OrderedJson>>(std::move(records)),
                  std::nullopt};
  }
  return resources_.records;
}

// Answers from the cached records, then from a cached count, and otherwise queries the store on
// the calling thread. knownResourceCount() and countResources() together give the same number
// without that query holding up the caller on a file database.
int SpaceModel::resourceCount() const {
  const std::optional<QString> id = sync_ ? sync_->accountId() : std::nullopt;
  if (!id) return 0;
  SyncStore& store = sync_->store();
  const qint64 revision = store.mediaRevision();
  if (resources_.account == *id && resources_.revision == revision) {
    if (resources_.records) return int(resources_.records->size());
    if (resources_.count) return *resources_.count;
  }
  const int count = store.count(*id, QStringLiteral("resource_binding"));
  // Replaces the whole entry, which also releases records of an older revision. The null pointer
  // makes the next resources() call load them.
  resources_ = {*id, revision, nullptr, count};
  return count;
}

// Never runs a count query. nullopt means "not counted yet" for this account and revision, while 0
// without an account is a real answer.
std::optional<int> SpaceModel::knownResourceCount() const {
  const std::optional<QString> id = sync_ ? sync_->accountId() : std::nullopt;
  if (!id) return 0;
  if (resources_.account != *id || resources_.revision != sync_->store().mediaRevision())
    return std::nullopt;
  if (resources_.records) return int(resources_.records->size());
  return resources_.count;
}

// Fills the count in the background and emits changed() once it is there, so that readers can ask
// knownResourceCount() again.
QCoro::Task<void> SpaceModel::countResources() {
  QPointer self(this);
  // One count runs at a time. A missing engine or account also ends here, since
  // knownResourceCount() then returns an optional holding 0, which tests true; this is what makes
  // the dereferences of sync_ and accountId() below valid.
  if (countingResources_ || knownResourceCount()) co_return;
  countingResources_ = true;
  // Clears the flag on every way out, exceptions included; otherwise no later count could start.
  // The model may be gone by then, hence the check of self.
  auto settle = qScopeGuard([self] {
    if (self) self->countingResources_ = false;
  });
  const QString account = *sync_->accountId();
  const QString path = sync_->store().database().path();
  qint64 revision = 0;
  int count = 0;
  // A reader that asks while this count runs is turned away, so a change meanwhile counts again
  // here: otherwise the newer count would wait for the next reader, which may never come.
  for (;;) {
    // Taken before counting and compared afterwards. If it reads 7 here and 8 after the count, the
    // number may belong to either state, so the loop counts again.
    revision = sync_->store().mediaRevision();
    // An in-memory or unnamed database exists just for its own connection; a second one would open
    // an empty database and count 0. These are counted on the store's connection instead.
    if (path.isEmpty() || path == QLatin1String(":memory:")) {
      count = sync_->store().count(account, QStringLiteral("resource_binding"));
    } else {
      // A count of 100 000 records reads every row: it is not the UI thread's to wait for.
      QFuture<int> counting = QtConcurrent::run([path, account] {
        // The worker opens its own connection and uses only the captured copies of path and
        // account, so it touches neither the model nor the store's connection.
        sql::Database reader = sql::Database::open(path, sql::OpenMode::ReadOnly);
        // Lets the reader wait up to 5000 ms for a lock held by a writer instead of failing at
        // once.
        reader.exec("PRAGMA busy_timeout=5000");
        return SyncStore::countIn(reader, account, QStringLiteral("resource_binding"));
      });
      QCoro::Task<int> counted = awaitFuture(std::move(counting));
      count = co_await std::move(counted);  // g++ 12: see docs/ARCHITECTURE.md
      // Must come before any member is read, since the model or engine may have been destroyed
      // during the wait.
      if (!self || !sync_) co_return;
    }
    // A count for an account that is no longer current is dropped without a signal.
    if (sync_->accountId() != account) co_return;
    if (sync_->store().mediaRevision() == revision) break;
  }
  // resources() or resourceCount() may have filled the entry for this revision during the wait.
  // Overwriting it would throw away loaded records, so it is left alone and nothing is announced.
  if (resources_.account == account && resources_.revision == revision &&
      (resources_.records || resources_.count))
    co_return;
  resources_ = {account, revision, nullptr, count};
  emit changed();
}

const std::vector<OrderedJson> SpaceModel::sourceBindings() const {
  return sync_ ? sync_->sourceBindings() : std::vector<OrderedJson>();
}

// Falls back to the id itself, so there is a text to show even without an engine.
QString SpaceModel::deviceName(const QString& deviceId) const {
  return sync_ ? sync_->deviceName(deviceId) : deviceId;
}

const std::optional<OrderedJson> SpaceModel::resourceBinding(const QString& localId) const {
  return sync_ ? sync_->resourceBinding(localId) : std::nullopt;
}

const OrderedJson SpaceModel::cachedProgress(const QString& resourceUid) const {
  return sync_ ? sync_->localProgress(resourceUid) : OrderedJson::object();
}

// Waits for the engine's request but discards its Json answer; the result is read through
// cachedProgress() afterwards, so both methods return the same form of data. If sync_ is null by
// then, that is an empty object.
QCoro::Task<OrderedJson> SpaceModel::currentProgress(QString resourceUid) {
  QPointer<SpaceModel> self(this);
  QCoro::Task<Json> asking = live().currentProgress(resourceUid);
  co_await std::move(asking);
  if (!self) throw spaceModelState("account_changed");
  OrderedJson progress = self->cachedProgress(resourceUid);
  co_return progress;
}

const std::vector<OrderedJson> SpaceModel::cachedHistory(const QString& resourceUid) const {
  return sync_ ? sync_->localHistory(resourceUid) : std::vector<OrderedJson>();
}

QCoro::Task<std::vector<OrderedJson>> SpaceModel::history(QString resourceUid) {
  QCoro::Task<std::vector<OrderedJson>> loading = live().history(resourceUid);
  std::vector<OrderedJson> points = co_await std::move(loading);
  co_return points;
}

QCoro::Task<OrderedJson> SpaceModel::readConfig(QString documentId) {
  OrderedJson document = live().config(documentId);
  co_return document;
}

// ---- local actions -------------------------------------------------------------------------

QCoro::Task<void> SpaceModel::restore(QString resourceUid, QString checkpointId,
                                      qint64 baseVersion) {
  // Like the other local actions below, this finishes without suspending. It returns a task so
  // that callers await it as they do the remote actions, and receive a throw from live() there.
  live().restoreLocal(resourceUid, checkpointId, baseVersion);
  co_return;
}

QCoro::Task<void> SpaceModel::setStateFor(QString localId, QString state) {
  live().saveLocalState(localId, state);
  co_return;
}

QCoro::Task<void> SpaceModel::replaceResource(QString localId) {
  live().queueReplacement(localId);
  co_return;
}

QCoro::Task<void> SpaceModel::patchConfig(QString documentId, OrderedJson patch) {
  live().saveConfiguration(documentId, patch);
  co_return;
}

// ---- devices, groups, sync on and off, accounts --------------------------------------------

QCoro::Task<void> SpaceModel::prepareDevice(std::optional<QString> account) {
  // Registers the device for the given account, or for the current one when none is given. Callers
  // that already know the space pass it, so that a switch to another account is noticed.
  AccountSyncService& sync = live();
  const QString id = account ? *account : currentAccount();
  sync.checkAccount(id);
  QPointer<AccountSyncService> engine(&sync);
  QCoro::Task<void> registering = sync.registerDevice(id);
  co_await std::move(registering);
  // Registration is a wait, so both the engine's existence and the account are checked again
  // before listeners are told about new data.
  if (!engine) throw spaceModelState("account_changed");
  engine->checkAccount(id);
  engine->notifyDataChanged();
}

// This and the simple forwards below read nothing from the model once the engine's task has
// started, so they need no check of their own after the wait.
QCoro::Task<void> SpaceModel::loadSpaceOverview() {
  QCoro::Task<void> loading = live().loadSpaceOverview();
  co_await std::move(loading);
}

QCoro::Task<void> SpaceModel::loadWatchGroups() {
  QCoro::Task<void> loading = live().loadWatchGroups();
  co_await std::move(loading);
}

QCoro::Task<void> SpaceModel::setDeviceWatchGroup(QString deviceId, QString watchGroupId,
                                                  std::optional<QString> newGroupName) {
  QCoro::Task<void> moving = live().setDeviceWatchGroup(deviceId, watchGroupId, newGroupName);
  co_await std::move(moving);
}

QCoro::Task<void> SpaceModel::revokeDevice(QString deviceId) {
  QCoro::Task<void> revoking = live().revokeDevice(deviceId);
  co_await std::move(revoking);
}

QCoro::Task<void> SpaceModel::reactivateDevice() {
  QCoro::Task<void> restoring = live().reactivateDevice();
  co_await std::move(restoring);
}

QCoro::Task<void> SpaceModel::enable() {
  QCoro::Task<void> enabling = live().enable();
  co_await std::move(enabling);
}

// Turning sync off without an engine is already done, so this returns quietly where enable()
// throws.
void SpaceModel::disable() {
  if (sync_) sync_->disable();
}

// The order matters: sync stops first, then the space is forgotten while the client still knows
// its id, and only then does the client log out. Without an id the forgetting is skipped, but the
// logout still runs.
QCoro::Task<void> SpaceModel::leaveSpace() {
  AccountSyncService& sync = live();
  QPointer<AccountSyncService> engine(&sync);
  sync.disable();
  RelaySubscription& spaceClient = sync.spaceClient();
  spaceClient.load();
  if (const std::optional<QString> space = spaceClient.userId()) {
    const QString spaceId = *space;
    QCoro::Task<void> forgetting = sync.forgetSpace(spaceId);
    co_await std::move(forgetting);
    if (!engine) throw spaceModelState("account_changed");
  }
  QCoro::Task<void> leaving = engine->spaceClient().logout();
  co_await std::move(leaving);
  // The logout is complete at this point, so a vanished engine just means there is nobody to
  // notify. After the earlier wait it is an error, because the logout was still to come.
  if (!engine) co_return;
  engine->notifyDataChanged();
}

// Sync is disabled before the email client logs out, and the notification comes last, so listeners
// read the state after the logout.
QCoro::Task<void> SpaceModel::logoutEmail() {
  AccountSyncService& sync = live();
  QPointer<AccountSyncService> engine(&sync);
  sync.disable();
  QCoro::Task<void> leaving = sync.emailClient().logout();
  co_await std::move(leaving);
  if (engine) engine->notifyDataChanged();
}

QCoro::Task<void> SpaceModel::linkEmailAccount() {
  QCoro::Task<void> linking = live().linkEmailAccount();
  co_await std::move(linking);
}

QCoro::Task<void> SpaceModel::login(QString email, QString password) {
  QCoro::Task<void> signing = live().emailClient().login(email, password);
  co_await std::move(signing);
}

QCoro::Task<void> SpaceModel::requestRegistration(QString email) {
  QCoro::Task<void> asking = live().emailClient().requestRegistration(email);
  co_await std::move(asking);
}

QCoro::Task<void> SpaceModel::completeRegistration(QString email, QString code, QString password) {
  QCoro::Task<void> completing = live().emailClient().completeRegistration(email, code, password);
  co_await std::move(completing);
}

// ---- space creation and recovery -----------------------------------------------------------

QCoro::Task<QString> SpaceModel::createSpace() {
  QCoro::Task<QString> creating = live().spaces().create();
  QString key = co_await std::move(creating);
  co_return key;
}

// parseRecovery() returns a pair whose first part is the space id, so the space can be read from
// the key without asking the engine.
QString SpaceModel::recoverySpaceId(const QString& recoveryKey) {
  return SyncSpaceIdentity::parseRecovery(recoveryKey).first;
}

// Takes the space from the recovery key and checks it against the engine's account before moving
// anything. The local partition is adopted before the device is registered.
QCoro::Task<void> SpaceModel::prepareCreatedSpace(QString recoveryKey) {
  QPointer<SpaceModel> self(this);
  const QString space = recoverySpaceId(recoveryKey);
  AccountSyncService& sync = live();
  sync.checkAccount(space);
  QCoro::Task<void> moving = sync.adoptLocalPartition(space);
  co_await std::move(moving);
  if (!self) throw spaceModelState("account_changed");
  QCoro::Task<void> registering = self->prepareDevice(space);
  co_await std::move(registering);
}

QCoro::Task<void> SpaceModel::recover(QString recoveryKey, std::optional<QString> expectedSpaceId,
                                      bool reactivate) {
  QPointer<SpaceModel> self(this);
  AccountSyncService& sync = live();
  if (reactivate) {
    const QString space = recoverySpaceId(recoveryKey);
    const std::optional<QString> current = sync.accountId();
    // Runs before recovery starts, so a key of another space changes nothing. With account A
    // signed in and a key for B, this throws; so does having no account, because an empty optional
    // differs from any id.
    if (current != space || (expectedSpaceId && *expectedSpaceId != space))
      throw spaceModelState("account_changed");
  }
  QCoro::Task<void> recovering = sync.spaces().recover(recoveryKey);
  co_await std::move(recovering);
  // The model can outlive its engine, so both are checked. From here on the code goes through
  // self->sync_ and not the earlier reference.
  if (!self || !self->sync_) throw spaceModelState("account_changed");
  self->sync_->notifyDataChanged();
  if (reactivate) {
    QCoro::Task<void> restoring = self->sync_->reactivateDevice();
    co_await std::move(restoring);
  } else {
    QCoro::Task<void> registering = self->prepareDevice();
    co_await std::move(registering);
  }
}

QCoro::Task<QString> SpaceModel::rotateRecovery() {
  QPointer<SpaceModel> self(this);
  // Called only for its throw: login_required without an account, before any request is made. The
  // returned id isn't needed.
  currentAccount();
  // Carries the outcome out of the try block. C++ forbids co_await inside a catch handler, so the
  // handler just swallows the one expected refusal, and an empty value here leads to the retry
  // below.
  std::optional<QString> rotated;
  QCoro::Task<QString> rotating = live().spaces().rotateRecovery();
  try {
    rotated = co_await std::move(rotating);
  } catch (const RelayApiException& refusal) {
    // Only this refusal can be cured by registering the device. Other codes go to the caller, as
    // does a second refusal, since the retry runs once and outside the try.
    if (refusal.code() != QStringLiteral("sync_device_required")) throw;
  }
  if (rotated) {
    QString key = *rotated;
    co_return key;
  }
  if (!self) throw spaceModelState("account_changed");
  QCoro::Task<void> registering = self->prepareDevice();
  co_await std::move(registering);
  if (!self) throw spaceModelState("account_changed");
  QCoro::Task<QString> retrying = self->live().spaces().rotateRecovery();
  QString key = co_await std::move(retrying);
  co_return key;
}

QCoro::Task<std::optional<QString>> SpaceModel::recoveryKey() {
  QCoro::Task<std::optional<QString>> reading = live().spaces().recoveryKey();
  std::optional<QString> key = co_await std::move(reading);
  co_return key;
}

// ---- device pairing ------------------------------------------------------------------------

Json SpaceModel::_pair(const Json& pairing) {
  // Adds a safety_code derived from public_key, or null when there is no key. startPairing() and
  // lookupPairing() both use this, so the same public key yields the same code on either side.
  // Input that is not an object becomes an object holding just the null code.
  Json view = pairing.is_object() ? pairing : Json::object();
  const std::optional<QString> key = jsonString(view, "public_key");
  view["safety_code"] = key ? Json(toStd(SpaceCrypto::safetyCode(*key))) : Json();
  return view;
}

QString SpaceModel::pairingCode(const QString& text) {
  return SyncSpaceIdentity::pairingCode(text);
}

QCoro::Task<Json> SpaceModel::startPairing(bool keyOnly) {
  QCoro::Task<Json> starting = live().spaces().startPairing(keyOnly);
  const Json pairing = co_await std::move(starting);
  Json view = _pair(pairing);
  co_return view;
}

// Returns false, with nothing changed here, as long as the engine reports no join. After a join
// the device is registered before the engine is told of the new key and data.
QCoro::Task<bool> SpaceModel::claimPairing(bool keyOnly) {
  QPointer<SpaceModel> self(this);
  QCoro::Task<bool> claiming = live().spaces().claimPairing();
  const bool joined = co_await std::move(claiming);
  if (!joined) co_return false;
  if (!self) throw spaceModelState("account_changed");
  QCoro::Task<void> registering = self->prepareDevice();
  co_await std::move(registering);
  if (!self) throw spaceModelState("account_changed");
  AccountSyncService& sync = self->live();
  sync.spaceKeyChanged();
  sync.notifyDataChanged();
  // A key-only claim ends with one awaited sync cycle; otherwise startJoinedSpace() is called and
  // not waited for.
  if (keyOnly) {
    QCoro::Task<void> cycling = self->refresh();
    co_await std::move(cycling);
  } else {
    sync.startJoinedSpace();
  }
  co_return true;
}

QCoro::Task<void> SpaceModel::cancelPairing() {
  QCoro::Task<void> cancelling = live().spaces().cancelPairing();
  co_await std::move(cancelling);
}

QCoro::Task<Json> SpaceModel::lookupPairing(QString code, std::optional<QString> publicKey) {
  QCoro::Task<Json> looking = live().spaces().lookup(code, publicKey);
  const Json pairing = co_await std::move(looking);
  Json view = _pair(pairing);
  co_return view;
}

QCoro::Task<void> SpaceModel::approvePairing(QString code, std::optional<QString> publicKey,
                                             QString watchGroupId,
                                             std::optional<QString> newGroupName) {
  QCoro::Task<void> approving =
      live().spaces().approve(code, publicKey, watchGroupId, newGroupName);
  co_await std::move(approving);
}

// ---- Connector binding ---------------------------------------------------------------------

QCoro::Task<ConnectorApproval> SpaceModel::lookupConnectorBinding(
    QString code, std::optional<QString> connectorKey) {
  // Gathers what the user must decide on, and sends no approval itself. Existence and account are
  // checked after each wait, so the answer and the key belong to the same space.
  QPointer<SpaceModel> self(this);
  const QString account = currentAccount();
  QPointer<AccountSyncService> engine(&live());
  QCoro::Task<Json> looking = engine->account().connectorBinding(code, account);
  const Json answer = co_await std::move(looking);
  if (!self || !engine) throw spaceModelState("account_changed");
  engine->checkAccount(account);
  std::optional<SpaceKey> spaceKey;
  // The space key is read only if a Connector key was supplied. Without one, spaceKeyAbsent_ is
  // therefore true as well, whether or not the space has a key.
  if (connectorKey) {
    QCoro::Task<std::optional<SpaceKey>> reading = engine->spaces().spaceKey(account);
    spaceKey = co_await std::move(reading);
    if (!self || !engine) throw spaceModelState("account_changed");
    engine->checkAccount(account);
  }
  ConnectorApproval approval;
  // Ties the approval to this model; approveConnectorBinding() refuses one that came from another.
  approval.model_ = self.data();
  approval.spaceId_ = account;
  approval.code_ = code;
  if (connectorKey && spaceKey)
    approval.keyEnvelope_ = SpaceCrypto::envelope(*spaceKey, *connectorKey, account);
  approval.name_ = jsonString(answer, "name").value_or(QString());
  // A missing purpose compares unequal, so it counts as not asking for the space key.
  approval.wantsSpaceKey_ = jsonString(answer, "purpose") == QStringLiteral("space_key");
  approval.connectorKeyAbsent_ = !connectorKey;
  approval.spaceKeyAbsent_ = !spaceKey;
  co_return approval;
}

QCoro::Task<void> SpaceModel::approveConnectorBinding(ConnectorApproval approval) {
  // Admin rights are checked now rather than at lookup, because they may have changed while the
  // user was deciding.
  if (approval.model_ != this || !sync_ || !sync_->spaceAdmin())
    throw spaceModelState("invalid_approval");
  AccountSyncService& sync = live();
  sync.checkAccount(approval.spaceId_);
  // Refuses before the request is sent, so a Connector that asked for the key is never approved
  // without it.
  if (approval.wantsSpaceKey_ &&
      (approval.connectorKeyAbsent_ || approval.spaceKeyAbsent_ || !approval.keyEnvelope_))
    throw spaceModelState("space_key_missing");
  // The space key opens every password the space shares: it goes only to a Connector that
  // asked for it, which the user confirmed.
  std::optional<Json> envelope;
  // Stays empty when the key wasn't asked for, even if the lookup built an envelope because a
  // Connector key was supplied.
  if (approval.wantsSpaceKey_) envelope = approval.keyEnvelope_;
  QCoro::Task<Json> approving =
      sync.account().connectorBinding(approval.code_, approval.spaceId_, true, envelope);
  co_await std::move(approving);
}

}  // namespace cdl
