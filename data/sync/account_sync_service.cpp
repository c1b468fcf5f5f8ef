// The engine's shared state, its cycle, mutations, requests, device registration and space
// resolution.
#include "data/sync/account_sync_service.h"

#include <QDateTime>
#include <QScopeGuard>
#include <utility>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sources/config/system_source_secure_store.h"
#include "data/sync/device_descriptor.h"
#include "data/sync/sync_cycle_thread.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

const QString kSyncAccountChanged = QStringLiteral("account_changed");
const QString kSyncCycleUnavailable = QStringLiteral("sync_unavailable");
const QString kSyncMigrations = QStringLiteral("sync_space_migrations");

qint64 syncNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The application's ordered form of a platform answer.
OrderedJson orderedAnswer(const Json& value) { return OrderedJson::parse(value.dump()); }
// Both JSON types meet only through text: dumping and parsing again turns an ordered value into a
// plain one without the two types knowing each other. It costs a full parse, so it is done once
// for a body, just before the send or the return.
Json plainBody(const OrderedJson& value) { return Json::parse(value.dump()); }

// A stored record can be anything JSON allows, so a non-object, a missing key and a value that is
// not a string give the same nullopt. With key "role", {"role":"admin"} gives "admin", while
// {"role":1} and [] give nullopt.
std::optional<QString> orderedText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// A future that is complete before anyone waits on it, for calls that have nothing to do. The
// promise has to be started and finished here, or a caller awaiting the result would wait without
// end.
QFuture<void> finishedSyncFuture() {
  QPromise<void> promise;
  promise.start();
  promise.finish();
  return promise.future();
}

// The two clients of the engine get the same settings but for the namespace, which keeps the
// session of an email account apart from the session of a space.
RelayOptions syncClientOptions(const AccountSyncService::Options& options, const QString& ns) {
  RelayOptions relay;
  relay.ns = ns;
  relay.origin = options.origin;
  relay.secureStorage = options.secureStorage;
  relay.engine = options.relayEngine;
  relay.registration = DeviceDescriptor::provider();
  return relay;
}

// One table's partition copied from one id to another: rows already there unchanged are
// skipped; a row under the same key with other content fails the whole copy.
void copySyncPartition(sql::Database& db, const QString& table, const QString& column,
                       const QString& from, const QString& to) {
  // The column lists come from the live table, so a column added by a later schema is copied
  // without a change here. In table_info, field 1 is the column name and field 5 its place in the
  // primary key, counted from 1, with 0 for a column outside the key.
  std::vector<QString> columns;
  std::vector<QString> keys;
  {
    auto info = db.prepare(toStd(QStringLiteral("PRAGMA table_info(") + table + ")"));
    while (info.step()) {
      const QString name = info.textAt(1);
      columns.push_back(name);
      // The partition column is left out of the join keys because its value differs between the
      // two sides by design. With the key (account, k), rows are paired on k alone.
      if (info.int64At(5) >= 1 && name != column) keys.push_back(name);
    }
  }
  QStringList join;
  QStringList differs;
  QStringList selected;
  QStringList names;
  for (const QString& name : columns) {
    const QString quoted = QLatin1Char('"') + name + QLatin1Char('"');
    names << quoted;
    // In the SELECT list the partition column is replaced by a parameter, so copied rows carry the
    // new id while the other columns keep their values. It also stays out of the comparison, where
    // it would make each pair look different.
    if (name == column) {
      selected << QStringLiteral("?");
      continue;
    }
    selected << quoted;
    // IS NOT compares NULL as a value: NULL against NULL counts as equal and NULL against 5 as
    // different. With <> both would give NULL, and a real difference in a nullable column would be
    // missed.
    differs << QStringLiteral("a.") + quoted + QStringLiteral(" IS NOT b.") + quoted;
  }
  for (const QString& key : keys) {
    const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
    join << QStringLiteral("a.") + quoted + QStringLiteral("=b.") + quoted;
  }
  const QString partition = QLatin1Char('"') + column + QLatin1Char('"');
  // Side a holds the rows of the old id and side b those of the new one, paired by the remaining
  // key columns. When no key column remains, the condition "1" pairs each row of a with each row
  // of b, which suits a table keyed by the partition alone, with at most one row a side.
  QString conflict = QStringLiteral("SELECT 1 FROM ") + table + QStringLiteral(" a JOIN ") + table +
                     QStringLiteral(" b ON ") +
                     (join.isEmpty() ? QStringLiteral("1") : join.join(QStringLiteral(" AND "))) +
                     QStringLiteral(" WHERE a.") + partition + QStringLiteral("=? AND b.") +
                     partition + QStringLiteral("=?");
  if (!differs.isEmpty())
    conflict += QStringLiteral(" AND (") + differs.join(QStringLiteral(" OR ")) + QLatin1Char(')');
  conflict += QStringLiteral(" LIMIT 1");
  // The query selects the constant 1, so a value here means that a conflicting pair exists and
  // nullopt that none does. The test has to come before the insert, because INSERT OR IGNORE would
  // drop the differing row without a word.
  if (db.queryInt(toStd(conflict), from, to))
    throw RelayStateError(QStringLiteral("space_cache_conflict"));
  // Rows are copied, not moved: the old id keeps its own. Rows that already exist under the new id
  // were found equal above, so ignoring them loses nothing and lets the copy run a second time.
  const QString copy = QStringLiteral("INSERT OR IGNORE INTO ") + table + QStringLiteral(" (") +
                       names.join(QLatin1Char(',')) + QStringLiteral(") SELECT ") +
                       selected.join(QLatin1Char(',')) + QStringLiteral(" FROM ") + table +
                       QStringLiteral(" WHERE ") + partition + QStringLiteral("=?");
  // Parameters are numbered by their place in the text. The one in the SELECT list comes first and
  // takes the new id, the one in WHERE comes second and takes the old id; swapped, the copy would
  // run backwards.
  db.execute(toStd(copy), to, from);
}

}  // namespace

// The order of the steps in the body matters: makeSpaces() takes a pointer to spaceClient_, and
// localWriter_ works on localScope_, so each has to exist before the step that uses it. Both
// clients and the store share the one configuration connection, which the caller owns and must
// keep open as long as the engine lives.
AccountSyncService::AccountSyncService(sql::Database& configuration, sql::Database& library,
                                       ExecutorProvider executor, WriterProvider writer,
                                       Options options)
    : QObject(nullptr),
      configuration_(configuration),
      library_(library),
      executor_(std::move(executor)),
      writer_(std::move(writer)),
      options_(std::move(options)) {
  // A new id for each engine object. touchActiveRecords() uses it to find the records of this run,
  // so records left by an earlier run are not kept fresh by mistake.
  runtimeId_ = SyncStore::newId();
  store_ = std::make_unique<SyncStore>(configuration_);
  emailClient_ = std::make_unique<RelaySubscription>(
      configuration_, syncClientOptions(options_, QStringLiteral("relay_account")));
  spaceClient_ = std::make_unique<RelaySubscription>(
      configuration_, syncClientOptions(options_, QStringLiteral("sync_space")));
  spaces_ = makeSpaces();
  localScope_ = std::make_unique<LibraryWriteScope>(&library_);
  localScope_->registerService(this);
  localWriter_ = std::make_unique<InlineLibraryWriter>(localScope_.get());
}

AccountSyncService::~AccountSyncService() = default;

std::unique_ptr<SyncSpaceIdentity> AccountSyncService::makeSpaces() {
  QPointer<RelaySubscription> client(spaceClient_.get());
  if (!options_.secureStorage) return std::make_unique<SyncSpaceIdentity>(configuration_, client);
  return std::make_unique<SyncSpaceIdentity>(configuration_, client,
                                             SystemSourceSecureStore(options_.secureStorage));
}

namespace {

// The executor closure shares ownership of the worker, and the engine stores that closure. This
// keeps the raw pointer inside the writer closure valid for as long as the engine holds both.
std::unique_ptr<AccountSyncService> engineForLibrary(LibraryService& service,
                                                     AccountSyncOptions options) {
  std::shared_ptr<LibraryWriteWorker> worker = service.workerWriter();
  AccountSyncService::ExecutorProvider executor = [worker] { return worker; };
  AccountSyncService::WriterProvider writer;
  // Without a worker the writer provider stays empty, and writeLibrary() then falls back to the
  // engine's own inline writer.
  if (worker) writer = [raw = worker.get()]() -> LibraryWriter* { return raw; };
  auto engine = std::make_unique<AccountSyncService>(
      service.repository().configuration(), service.repository().library(), std::move(executor),
      std::move(writer), std::move(options));
  // The constructor registered the engine with its private scope; this registers it with the
  // service's scope as well, so that it is known to whichever of the two a write runs through.
  service.writeScope().registerService(engine.get());
  return engine;
}

}  // namespace

std::unique_ptr<LibrarySync> AccountSyncService::forLibrary(LibraryService& service) {
  return engineForLibrary(service, {});
}

std::unique_ptr<AccountSyncService> AccountSyncService::forPlayerWindow(LibraryService& service) {
  AccountSyncOptions options;
  // With this off, start() returns at once and no timer runs on this engine; runCyclesOffThread()
  // accepts just such an engine. The two checks are opposites, so one engine cannot run its cycles
  // both ways.
  options.runsCycles = false;
  return engineForLibrary(service, std::move(options));
}

// ---- accounts ------------------------------------------------------------------------------

RelaySubscription& AccountSyncService::account() {
  // A session of the space client takes precedence over the email client, which is the answer even
  // when it has no session itself. Callers therefore still have to check for an id.
  spaceClient_->load();
  if (spaceClient_->session()) return *spaceClient_;
  return *emailClient_;
}

std::optional<QString> AccountSyncService::accountId() {
  // Both clients read the configuration: its state is asked once for the two (the flush asks
  // for the account before and after every request).
  const int64_t version = assumedVersion_ ? *assumedVersion_ : configuration_.dataVersion();
  const int64_t changes = configuration_.totalChanges();
  spaceClient_->load(version, changes);
  RelaySubscription& client = spaceClient_->session() ? *spaceClient_ : *emailClient_;
  // The email client is loaded only when it was chosen; the space client was loaded above. Both
  // use the same version and change count, so the two judge one state of the configuration.
  if (&client == emailClient_.get()) client.load(version, changes);
  if (!client.session()) return std::nullopt;
  // The space id comes before the user id. The id that partitions the stored data can thus change
  // from the user's to the space's once a space is known, and resolveSpace() copies the rows
  // across for that moment.
  if (auto space = client.syncSpaceId()) return space;
  return client.userId();
}

bool AccountSyncService::usesSpaceSession() {
  return &account() == spaceClient_.get() && accountId().has_value();
}

std::optional<QString> AccountSyncService::spaceId() {
  RelaySubscription& client = account();
  client.load();
  return client.syncSpaceId();
}

// The device record is the answer cached by cacheDevice(), so this gives nullopt until a
// registration has succeeded for the current account id.
std::optional<QString> AccountSyncService::localDeviceId() {
  const auto id = accountId();
  if (!id) return std::nullopt;
  const auto device = store_->get(*id, QStringLiteral("meta"), QStringLiteral("device"));
  if (!device) return std::nullopt;
  return orderedText(*device, "device_id");
}

QString AccountSyncService::watchGroupId() {
  const auto id = accountId();
  if (!id) return QStringLiteral("default");
  return store_->watchGroup(*id);
}

// Consent has to be given outright: no account, no record, no "enabled" key or a value of another
// type all count as off. {"enabled":true} turns sync on, {"enabled":"true"} does not.
bool AccountSyncService::enabled() {
  const auto id = accountId();
  if (!id) return false;
  const auto consent = store_->get(*id, QStringLiteral("meta"), QStringLiteral("consent"));
  if (!consent || !consent->is_object()) return false;
  auto it = consent->find("enabled");
  return it != consent->end() && it->is_boolean() && it->get<bool>();
}

bool AccountSyncService::spaceAdmin() {
  const auto id = accountId();
  if (!id) return false;
  const auto device = store_->get(*id, QStringLiteral("meta"), QStringLiteral("device"));
  return device && orderedText(*device, "role") == QStringLiteral("admin");
}

void AccountSyncService::checkAccount(const QString& account) {
  // An empty optional differs from every string, so a signed-out state fails here just like
  // another account. Coroutines call this again after a wait, since the session may have changed
  // while they were suspended.
  if (disposed_ || accountId() != account) throw RelayStateError(kSyncAccountChanged);
}

void AccountSyncService::checkAccount(const QString& account, int64_t dataVersion) {
  // The caller's data version stands in for a fresh read during this one check. The guard puts
  // back the earlier value even when the check throws, so nested uses unwind in the right order
  // and no stale version outlives its caller.
  const std::optional<int64_t> replaced = assumeDataVersion(dataVersion);
  auto restore = qScopeGuard([&] { assumeDataVersion(replaced); });
  checkAccount(account);
}

// The engine and both clients have to hold the same assumption, so they are set together here. The
// value that was replaced is returned for the caller to restore; nullopt makes accountId() read
// the real data version again.
std::optional<int64_t> AccountSyncService::assumeDataVersion(std::optional<int64_t> version) {
  std::optional<int64_t> replaced = std::exchange(assumedVersion_, version);
  emailClient_->assumeDataVersion(version);
  spaceClient_->assumeDataVersion(version);
  return replaced;
}

// Forgets the last result, so that the next checkSpaceKey() asks again even if the key had been
// found before.
void AccountSyncService::spaceKeyChanged() {
  spaceKeyChecked_ = false;
  spaceKeyMissing_ = false;
}

Json AccountSyncService::spaceProfile() {
  const auto id = accountId();
  if (!id) return Json::object();
  const auto space = store_->get(*id, QStringLiteral("meta"), QStringLiteral("space"));
  if (!space || !space->is_object()) return Json::object();
  return plainBody(*space);
}

bool AccountSyncService::hasLinkedAccount() {
  if (!accountId()) return false;
  const Json profile = spaceProfile();
  return jsonBool(profile, "accountLinked").value_or(false);
}

std::optional<QString> AccountSyncService::linkedEmail() {
  const Json profile = spaceProfile();
  if (auto email = jsonString(profile, "accountEmail")) return email;
  // A space session without a linked account has no address to show. Stopping here keeps the email
  // client, which may hold a session of its own, from supplying one that the space is not linked
  // to.
  if (!hasLinkedAccount() && usesSpaceSession()) return std::nullopt;
  emailClient_->load();
  return emailClient_->email();
}

bool AccountSyncService::anonymous() { return usesSpaceSession() && !hasLinkedAccount(); }

void AccountSyncService::notify() {
  if (!disposed_) emit changed();
}

// ---- cycle ---------------------------------------------------------------------------------

void AccountSyncService::start() {
  // The timer doubles as the mark that cycles are running, so a second call changes nothing.
  // Without consent no timer is made, and start() has to be called again once sync is enabled.
  if (disposed_ || !options_.runsCycles || !enabled() || syncTimer_) return;
  syncTimer_ = new QTimer(this);
  syncTimer_->setInterval(options_.syncInterval);
  // A coarse timer may drift by 5 % of the period.
  syncTimer_->setTimerType(Qt::PreciseTimer);
  connect(syncTimer_, &QTimer::timeout, this, [this] { synchronize(); });
  syncTimer_->start();
  // Goes with the periodic timer.
  auto* watch = new QTimer(syncTimer_);
  watch->setInterval(options_.outboxWatch);
  connect(watch, &QTimer::timeout, this, &AccountSyncService::watchOutbox);
  watch->start();
  // The first cycle runs now; the timer alone would delay it by a whole interval.
  synchronize();
}

void AccountSyncService::runCyclesOffThread() {
  if (disposed_ || options_.runsCycles || offThread_ || !enabled()) return;
  // The thread is given the two file paths and not the connections. Database opens connections
  // with SQLITE_OPEN_NOMUTEX, so one connection must not be used by two threads at the same time.
  offThread_ = std::make_unique<SyncCycleThread>(
      SyncCycleThread::Files{configuration_.path(), library_.path()}, options_);
  offThread_->start();
}

void AccountSyncService::watchOutbox() {
  // Moves only when another connection committed: cheap enough to ask every second.
  const qint64 version = configuration_.dataVersion();
  if (version == outboxDataVersion_) return;
  outboxDataVersion_ = version;
  const std::optional<QString> account = accountId();
  if (!account) return;
  // MAX over no rows is a single NULL, which queryInt() reports as nullopt and this turns into 0.
  // An empty outbox therefore schedules nothing.
  const qint64 newest =
      configuration_
          .queryInt("SELECT MAX(rowid) FROM account_sync_outbox WHERE account=?", *account)
          .value_or(0);
  if (newest <= outboxNewest_) return;
  outboxNewest_ = newest;
  scheduleDataSync();
}

QFuture<void> AccountSyncService::synchronize() {
  if (disposed_ || !enabled()) return finishedSyncFuture();
  // Callers that arrive during a cycle share its future, so two cycles of one engine do not
  // overlap.
  if (currentSync_) return *currentSync_;
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> running = done->future();
  // Set before the cycle starts, because a QCoro task runs at once up to its first wait and may
  // even finish there. Set afterwards, it would overwrite the reset in runCycle() and leave a
  // finished future that blocks later cycles. The local copy is returned for the same reason.
  currentSync_ = running;
  detach(runCycle(done), QStringLiteral("Sync cycle"));
  return running;
}

QCoro::Task<void> AccountSyncService::synchronizeTask() {
  QFuture<void> running = synchronize();
  QCoro::Task<void> waiting = awaitFuture(running);
  co_await std::move(waiting);
}

// Failures are logged and do not reach the future, so waiting callers learn that the cycle ended,
// not how; syncError_ holds the reason. The promise is owned by the coroutine and finished even
// when the engine has been destroyed meanwhile, or those callers would hang.
QCoro::Task<void> AccountSyncService::runCycle(std::shared_ptr<QPromise<void>> done) {
  QPointer<AccountSyncService> self(this);
  QCoro::Task<void> cycling = cycle();
  try {
    co_await std::move(cycling);
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "Sync cycle failed:" << error.what();
  }
  if (self) {
    // Cleared before notify(), so that a listener which calls synchronize() from the signal starts
    // a new cycle and does not get the one that is ending.
    self->currentSync_.reset();
    self->notify();
  }
  done->finish();
}

// The space is resolved first because that can change the account id; the id for the remaining
// steps is read afterwards. A failure in either half ends up in syncError_ as a code. The code is
// not cleared here: cycleSteps() does that at the end of a full run.
QCoro::Task<void> AccountSyncService::cycle() {
  QPointer<AccountSyncService> self(this);
  if (disposed_) co_return;
  QCoro::Task<void> resolving = resolveSpace();
  std::optional<QString> failure;
  try {
    co_await std::move(resolving);
  } catch (const RelayApiException& error) {
    failure = error.code();
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << "Space resolution failed:" << error.what();
    failure = kSyncCycleUnavailable;
  }
  if (!self) co_return;
  if (failure) {
    syncError_ = failure;
    co_return;
  }
  const auto account = accountId();
  if (!account || !enabled() || disposed_) co_return;
  const QString id = *account;
  QCoro::Task<void> steps = cycleSteps(id);
  try {
    co_await std::move(steps);
  } catch (const RelayApiException& error) {
    failure = error.code();
  } catch (const RelayStateError& error) {
    // The state error's own code unless the account really went away under the cycle.
    failure = error.code();
    if (self && (self->disposed_ || self->accountId() != id)) failure = kSyncAccountChanged;
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << "Sync step failed:" << error.what();
    failure = kSyncCycleUnavailable;
    // A request cut short by dispose, or by a switch of account, fails for that reason.
    if (self && (self->disposed_ || self->accountId() != id)) failure = kSyncAccountChanged;
  }
  if (!self) co_return;
  if (failure) syncError_ = failure;
}

// After each wait the guard is tested before a member is touched, since the engine may have been
// destroyed while the step was suspended. An exception from a step ends the run, and the steps
// after it wait for the next cycle. The device is registered first, so that the later requests can
// use its cached watch group.
QCoro::Task<void> AccountSyncService::cycleSteps(QString account) {
  QPointer<AccountSyncService> self(this);
  touchActiveRecords(account);
  QCoro::Task<void> registering = registerDevice(account);
  co_await std::move(registering);
  if (!self) co_return;
  QCoro::Task<void> devices = loadDevices(account);
  co_await std::move(devices);
  if (!self) co_return;
  QCoro::Task<void> groups = loadWatchGroups();
  co_await std::move(groups);
  if (!self) co_return;
  QCoro::Task<void> key = checkSpaceKey();
  co_await std::move(key);
  if (!self) co_return;
  QCoro::Task<void> proposals = uploadConfigProposals(account);
  co_await std::move(proposals);
  if (!self) co_return;
  // Local checkpoints are queued before the flush so that they leave with this cycle and not the
  // next.
  queueLocalCheckpoints(account);
  QCoro::Task<void> flushing = flush(account);
  co_await std::move(flushing);
  if (!self) co_return;
  QCoro::Task<void> catalogue = uploadCatalog(account);
  co_await std::move(catalogue);
  if (!self) co_return;
  QCoro::Task<void> imports = materializeImports(account);
  co_await std::move(imports);
  if (!self) co_return;
  QCoro::Task<void> offline = materializeOfflineSessions(account);
  co_await std::move(offline);
  if (!self) co_return;
  // The steps since the first flush may have left rows in the outbox. They are sent before the
  // pull; with an empty outbox this does nothing.
  QCoro::Task<void> again = flushIfQueued(account);
  co_await std::move(again);
  if (!self) co_return;
  QCoro::Task<void> pulling = pullChanges(account);
  co_await std::move(pulling);
  if (!self) co_return;
  if (sourceSync_) {
    QCoro::Task<bool> sources = syncSources(account);
    const bool sourcesChanged = co_await std::move(sources);
    if (!self) co_return;
    // The catalogue was uploaded before the sources were synchronized, so a change among them
    // makes it outdated. It is uploaded again, and whatever is queued by then is flushed.
    if (sourcesChanged) {
      QCoro::Task<void> recatalogue = uploadCatalog(account);
      co_await std::move(recatalogue);
      if (!self) co_return;
      QCoro::Task<void> reflush = flushIfQueued(account);
      co_await std::move(reflush);
      if (!self) co_return;
    }
  }
  QCoro::Task<void> deferred = uploadDeferredData(account);
  co_await std::move(deferred);
  if (!self) co_return;
  QCoro::Task<void> reproposals = uploadConfigProposals(account);
  co_await std::move(reproposals);
  if (!self) co_return;
  QCoro::Task<bool> availability = syncAvailability(account);
  const bool available = co_await std::move(availability);
  if (!self) co_return;
  if (available) {
    QCoro::Task<void> repull = pullChanges(account);
    co_await std::move(repull);
    if (!self) co_return;
  }
  QCoro::Task<void> projecting = projectCatalog(account);
  co_await std::move(projecting);
  if (!self) co_return;
  QCoro::Task<void> replaying = replayProgress(account);
  co_await std::move(replaying);
  if (!self) co_return;
  collectOperationClocks(account);
  reportRejected(account);
  // Reaching this point means that no step threw, so the old error is cleared. Samples still
  // unmapped are not a failure of the cycle, yet they keep a code standing until none is left.
  if (store_->all(account, QStringLiteral("unmapped_sample")).empty()) {
    syncError_.reset();
  } else {
    syncError_ = QStringLiteral("content_confirmation_required");
  }
}

void AccountSyncService::touchActiveRecords(const QString& account) {
  const QString kind = QStringLiteral("active");
  for (SyncRecord& stored : store_->allWith(account, kind, "runtime_id", runtimeId_)) {
    OrderedJson& record = stored.data;
    // A record without the "closed" key counts as open. Closed ones keep their last time and are
    // not made to look active again.
    if (record.value("closed", false) == true) continue;
    record["active_at"] = syncNowMs();
    store_->put(account, kind, stored.id, record);
  }
}

QCoro::Task<void> AccountSyncService::loadDevices(QString account) {
  QPointer<AccountSyncService> self(this);
  QCoro::Task<Json> asking = request(account, QStringLiteral("/devices"));
  const Json answer = co_await std::move(asking);
  if (!self) co_return;
  store_->put(account, QStringLiteral("meta"), QStringLiteral("devices"), orderedAnswer(answer));
}

QCoro::Task<void> AccountSyncService::checkSpaceKey() {
  QPointer<AccountSyncService> self(this);
  // Skips the question once the key was found. The states are: not checked, ask; checked and
  // missing, ask again each cycle; checked and present, stop asking until spaceKeyChanged(). An
  // exception below leaves both flags as they were.
  if (!usesSpaceSession() || (spaceKeyChecked_ && !spaceKeyMissing_)) co_return;
  QCoro::Task<bool> ensuring = spaces_->ensureSpaceKey();
  bool present = false;
  try {
    present = co_await std::move(ensuring);
  } catch (const std::exception& error) {
    // Checked again next cycle.
    CDL_DEBUG("sync") << "Space key check failed:" << error.what();
    co_return;
  }
  if (!self) co_return;
  spaceKeyMissing_ = !present;
  spaceKeyChecked_ = true;
}

bool AccountSyncService::outboxHasRows(const QString& account) {
  return store_->hasPending(account);
}

QCoro::Task<void> AccountSyncService::flushIfQueued(QString account) {
  if (!outboxHasRows(account)) co_return;
  QCoro::Task<void> flushing = flush(account);
  co_await std::move(flushing);
}

QCoro::Task<bool> AccountSyncService::syncSources(QString account) {
  if (!sourceSync_) co_return false;
  // A local copy keeps the callable alive while its coroutine is suspended, even if the member is
  // replaced meanwhile; a coroutine lambda reads its captures from that object. A failure counts
  // as "nothing changed", so the rest of the cycle goes on.
  auto sync = sourceSync_;
  QCoro::Task<bool> running = sync(account);
  bool changed = false;
  try {
    changed = co_await std::move(running);
  } catch (const std::exception& error) {
    CDL_DEBUG("sync") << "Source sync failed:" << error.what();
    changed = false;
  }
  co_return changed;
}

// ---- mutations -----------------------------------------------------------------------------

QCoro::Task<Json> AccountSyncService::mutation(QString account, QString path, QString operationId,
                                               OrderedJson body) {
  QPointer<AccountSyncService> self(this);
  const QString kind = QStringLiteral("operation");
  OrderedJson sent;
  // A stored record means that an earlier try under this operation id did not end for good. Its
  // content is sent again with the same mutation id, and the body passed this time is ignored, so
  // one id does not come to stand for two different bodies.
  if (auto stored = store_->get(account, kind, operationId)) {
    sent = *stored;
  } else {
    sent = OrderedJson::object();
    sent["mutation_id"] = toStd(SyncStore::newId());
    // The group is fixed when the record is made, so a retry after a change of group still names
    // the old one. The fields of the body are written after it and win over both stamped values.
    if (path.startsWith(QLatin1String("/playback/")))
      sent["watch_group_id"] = toStd(store_->watchGroup(account));
    for (auto it = body.begin(); it != body.end(); ++it) sent[it.key()] = it.value();
  }
  // Saved before the request leaves: if the process stops while waiting, the next call with this
  // operation id finds the record and its mutation id.
  store_->put(account, kind, operationId, sent);
  QCoro::Task<Json> sending = request(account, path, sent, QByteArray("POST"));
  Json answer;
  try {
    answer = co_await std::move(sending);
  } catch (const RelayApiException& error) {
    // A refusal for good drops the record; one that may pass later (server trouble, a limit, a
    // session to renew, a time-out) keeps its mutation id for the retry.
    const int status = error.status();
    const bool retryable =
        status >= 500 || status == 429 || status == 401 || status == 403 || status == 408;
    // For example, a 409 removes the record, and the next call starts with a new mutation id; a
    // 503 leaves it for the retry. Exceptions of other types are not caught here and leave it too.
    if (self && !retryable) self->store_->remove(account, kind, operationId);
    throw;
  }
  if (self) store_->remove(account, kind, operationId);
  co_return answer;
}

QCoro::Task<QString> AccountSyncService::registerSource(QString localSourceId, QString name,
                                                        QString ns, QString protocol,
                                                        std::optional<QString> sourceUid) {
  QPointer<AccountSyncService> self(this);
  if (!enabled()) throw RelayStateError(QStringLiteral("sync_not_enabled"));
  // Reading the optional without a test relies on enabled() just above, which is false when there
  // is no account id.
  const QString account = *accountId();
  OrderedJson body = OrderedJson::object();
  body["source_uid"] = toStd(sourceUid.value_or(SyncStore::newId()));
  body["name"] = toStd(name);
  body["protocol"] = toStd(protocol);
  body["namespace"] = toStd(ns);
  // The operation id comes from the local source, so repeated tries for one source share a record.
  // A source uid generated above then counts only on the first try; later ones resend the stored
  // one.
  QCoro::Task<Json> sending = mutation(account, QStringLiteral("/sources/register"),
                                       QStringLiteral("bind:") + localSourceId, body);
  const Json answer = co_await std::move(sending);
  if (!self) throw RelayStateError(kSyncAccountChanged);
  checkAccount(account);
  const auto uid = jsonString(answer, "source_uid");
  if (!uid) throw RelayApiException(QStringLiteral("invalid_response"), 200);
  const OrderedJson source = orderedAnswer(answer);
  OrderedJson binding = OrderedJson::object();
  binding["local_id"] = toStd(localSourceId);
  binding["source_uid"] = toStd(*uid);
  binding["root"] = "";
  // The source and its binding are written together under the uid from the answer, so a binding
  // does not appear without the source it points to.
  store_->transaction([&] {
    store_->put(account, QStringLiteral("source"), *uid, source);
    store_->put(account, QStringLiteral("source_binding"), localSourceId, binding);
  });
  const QString result = *uid;
  co_return result;
}

// ---- requests ------------------------------------------------------------------------------

QCoro::Task<Json> AccountSyncService::send(QString account, QString platformPath, QByteArray method,
                                           std::optional<Json> body) {
  QCoro::Task<Json> asking =
      this->account().requestAccount(platformPath, account, method, std::move(body));
  Json answer = co_await std::move(asking);
  co_return answer;
}

// Takes a function and not a task, because a task runs once and the second attempt needs a new
// one. There is a single retry: an error from the second attempt goes to the caller, whatever its
// code.
QCoro::Task<Json> AccountSyncService::sendReregistering(
    QString account, bool mayReregister, std::function<QCoro::Task<Json>()> attempt) {
  QPointer<AccountSyncService> self(this);
  QCoro::Task<Json> first = attempt();
  Json answer;
  bool reregister = false;
  try {
    answer = co_await std::move(first);
  } catch (const RelayApiException& error) {
    if (!mayReregister || error.code() != QLatin1String("sync_device_required")) throw;
    // C++ does not allow co_await inside a catch block, so the handler just notes the case and the
    // registration follows outside it.
    reregister = true;
  }
  if (!self) throw RelayStateError(kSyncAccountChanged);
  if (reregister) {
    QCoro::Task<void> registering = registerDevice(account);
    co_await std::move(registering);
    if (!self) throw RelayStateError(kSyncAccountChanged);
    QCoro::Task<Json> second = attempt();
    answer = co_await std::move(second);
  }
  co_return answer;
}

QCoro::Task<Json> AccountSyncService::request(QString account, QString path,
                                              std::optional<OrderedJson> body,
                                              std::optional<QByteArray> method) {
  QPointer<AccountSyncService> self(this);
  checkAccount(account);
  const QString group = store_->watchGroup(account);
  const bool playback = path.startsWith(QLatin1String("/playback/"));
  std::optional<Json> sent;
  if (body) {
    if (playback) {
      // The device's group first; a group the body names wins.
      OrderedJson stamped = OrderedJson::object();
      // Fields are assigned in order, so one of the same name in the body replaces this stamp:
      // with group "g1" here and "g2" in the body, "g2" is sent.
      stamped["watch_group_id"] = toStd(group);
      for (auto it = body->begin(); it != body->end(); ++it) stamped[it.key()] = it.value();
      sent = plainBody(stamped);
    } else {
      sent = plainBody(*body);
    }
  }
  const QByteArray verb = method.value_or(body ? QByteArray("POST") : QByteArray("GET"));
  const QString platformPath = SyncRoutes::data(path);
  // registerDevice() itself goes through request(). If its path could also ask for a new
  // registration, a server that keeps answering sync_device_required would cause endless
  // recursion.
  const bool mayReregister = path != QLatin1String("/devices/register");
  QCoro::Task<Json> sending = sendReregistering(
      account, mayReregister, [=, this] { return send(account, platformPath, verb, sent); });
  Json answer = co_await std::move(sending);
  if (!self) throw RelayStateError(kSyncAccountChanged);
  checkAccount(account);
  // A playback read names no group, so its answer belongs to the group the device had when it was
  // sent. If the group changed during the wait, the answer is dropped; a request with a body
  // carried its group along and needs no such test.
  if (playback && !body && store_->watchGroup(account) != group)
    throw RelayStateError(QStringLiteral("watch_group_changed"));
  co_return answer;
}

QCoro::Task<Json> AccountSyncService::sendWire(QString account, QString platformPath,
                                               QByteArray wire) {
  // requestWire checks the account of both clients after the answer.
  QCoro::Task<Json> asking = this->account().requestAccountWire(platformPath, account,
                                                                QByteArray("POST"), wire, false);
  Json answer = co_await std::move(asking);
  co_return answer;
}

QCoro::Task<Json> AccountSyncService::requestWire(QString account, QString path, QByteArray wire,
                                                  std::optional<int64_t> dataVersion) {
  QPointer<AccountSyncService> self(this);
  const QString platformPath = SyncRoutes::data(path);
  // The task has to start inside the block below, while the assumed version holds, and be awaited
  // after it, once that version is given back. The optional lets it outlive the block.
  std::optional<QCoro::Task<Json>> sending;
  {
    // The caller's answer holds for the checks that run at once, up to the send or the first
    // wait before it (a queued turn, a token refresh): once the task waits it is given back.
    std::optional<int64_t> replaced;
    if (dataVersion) replaced = assumeDataVersion(dataVersion);
    auto restore = qScopeGuard([&] {
      if (dataVersion) assumeDataVersion(replaced);
    });
    checkAccount(account);
    sending.emplace(sendReregistering(
        account, true, [=, this] { return sendWire(account, platformPath, wire); }));
  }
  Json answer = co_await std::move(*sending);
  if (!self) throw RelayStateError(kSyncAccountChanged);
  checkAccount(account);
  co_return answer;
}

QCoro::Task<void> AccountSyncService::registerDevice(QString account) {
  QPointer<AccountSyncService> self(this);
  const DeviceDescriptor& descriptor = DeviceDescriptor::current();
  OrderedJson body = OrderedJson::object();
  // Each registration gets a new mutation id and keeps no operation record, unlike mutation(): it
  // runs in every cycle, so a failed one is simply made again.
  body["mutation_id"] = toStd(SyncStore::newId());
  body["install_id"] = toStd(this->account().installId());
  const OrderedJson fields = descriptor.registration();
  for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  QCoro::Task<Json> sending = request(account, QStringLiteral("/devices/register"), body);
  const Json answer = co_await std::move(sending);
  if (!self) throw RelayStateError(kSyncAccountChanged);
  cacheDevice(account, answer);
}

void AccountSyncService::cacheDevice(const QString& account, const Json& device) {
  const QString before = store_->watchGroup(account);
  store_->put(account, QStringLiteral("meta"), QStringLiteral("device"), orderedAnswer(device));
  // The group is read before and after the store, so the comparison shows whether this answer
  // moved the device to another group. If not, nothing more happens, which is the usual case as
  // each cycle registers again.
  if (store_->watchGroup(account) == before) return;
  OrderedJson cursor = OrderedJson::object();
  // Under another group the saved position no longer fits, so the cursor goes back to 0 before the
  // replay starts. The replay is detached because this function is no coroutine and cannot wait
  // for it.
  cursor["value"] = 0;
  store_->put(account, QStringLiteral("meta"), QStringLiteral("cursor"), cursor);
  detach(replayProgress(account), QStringLiteral("Progress replay after a watch-group change"));
  notify();
}

// Prefers the user id, which stays the same when the account id turns from the user's into the
// space's. Markers written before that change are thus still found after it.
QString AccountSyncService::migrationKey(const QString& account) {
  RelaySubscription& client = this->account();
  client.load();
  return client.userId().value_or(account);
}

void AccountSyncService::copySpacePartitions(const QString& account, const QString& space) {
  const QString half = migrationKey(account) + QStringLiteral(":configuration");
  // Both tables and the marker share one transaction: a conflict in the second table also undoes
  // the copy of the first, and no marker is left behind.
  configuration_.immediateTransaction([&] {
    copySyncPartition(configuration_, QStringLiteral("account_sync"), QStringLiteral("account"),
                      account, space);
    copySyncPartition(configuration_, QStringLiteral("account_sync_outbox"),
                      QStringLiteral("account"), account, space);
    // Committed with the copy: a later resolution does not copy this half again.
    ConfigurationDatabase::writeSetting(configuration_, kSyncMigrations, half, toStd(space));
  });
}

QCoro::Task<void> AccountSyncService::resolveSpace() {
  QPointer<AccountSyncService> self(this);
  const auto id = accountId();
  if (!id) throw RelayStateError(QStringLiteral("login_required"));
  const QString account = *id;
  RelaySubscription* client = &this->account();
  QCoro::Task<Json> asking =
      client->requestAccount(QStringLiteral("/v1/spaces/current"), account, "GET");
  const Json answer = co_await std::move(asking);
  if (!self) throw RelayStateError(kSyncAccountChanged);
  checkAccount(account);
  const auto space = jsonString(answer, "spaceId");
  const QString key = migrationKey(account);
  auto marked = [this](const QString& name) {
    const Json value = ConfigurationDatabase::readSetting(configuration_, kSyncMigrations, name);
    return value.is_string() ? std::optional<QString>(fromStd(value.get<std::string>()))
                             : std::nullopt;
  };
  // The library and the configuration are written separately, so progress is marked in three
  // steps: each half, then the whole. If the run stops after the configuration half for space
  // "s1", the next one finds that mark, skips the half and copies only the library. A different
  // space matches none of the marks, and everything is copied for it.
  if (space && *space != account && marked(key) != space) {
    if (marked(key + QStringLiteral(":configuration")) != space)
      copySpacePartitions(account, *space);
    const QString libraryHalf = key + QStringLiteral(":library");
    if (marked(libraryHalf) != space) {
      const QString from = account;
      const QString to = *space;
      LibraryWriteFunction copy = [from, to](LibraryWriteScope& scope) -> std::any {
        copySyncPartition(scope.database(), QStringLiteral("account_progress"),
                          QStringLiteral("account_id"), from, to);
        copySyncPartition(scope.database(), QStringLiteral("account_subtitle_choices"),
                          QStringLiteral("account_id"), from, to);
        return {};
      };
      QCoro::Task<std::any> copying = writeLibrary(std::move(copy));
      co_await std::move(copying);
      if (!self) throw RelayStateError(kSyncAccountChanged);
      // Written after the library copy, in the other database. If the process stops between the
      // two, the copy runs again and skips the rows that are already there unchanged.
      ConfigurationDatabase::writeSetting(configuration_, kSyncMigrations, libraryHalf,
                                          toStd(*space));
    }
    ConfigurationDatabase::writeSetting(configuration_, kSyncMigrations, migrationKey(account),
                                        toStd(*space));
  }
  if (space) {
    // Comes after the copies on purpose: from here on accountId() may give the space id, and its
    // partition should already hold the rows by then.
    QCoro::Task<void> remembering = this->account().rememberSyncSpace(*space, account, true);
    co_await std::move(remembering);
    if (!self) throw RelayStateError(kSyncAccountChanged);
  }
  // Read again because the step above may have changed the id; the space's profile has to be
  // stored under the id that later reads will use.
  const auto now = accountId();
  if (!now) throw RelayStateError(kSyncAccountChanged);
  store_->put(*now, QStringLiteral("meta"), QStringLiteral("space"), orderedAnswer(answer));
  notify();
}

QCoro::Task<void> AccountSyncService::loadWatchGroups() {
  QPointer<AccountSyncService> self(this);
  const auto id = accountId();
  if (!id) throw RelayStateError(QStringLiteral("login_required"));
  const QString account = *id;
  QCoro::Task<Json> asking = request(account, QStringLiteral("/watch-groups"));
  const Json answer = co_await std::move(asking);
  // Here a destroyed engine just ends the step, as cycleSteps() makes the same test right after
  // the wait.
  if (!self) co_return;
  store_->put(account, QStringLiteral("meta"), QStringLiteral("watch_groups"),
              orderedAnswer(answer));
}

QCoro::Task<std::any> AccountSyncService::writeLibrary(LibraryWriteFunction fn) {
  // The provider can be empty or give null; in both cases the write runs through the inline writer
  // on the engine's own library connection. The writer is asked for anew on each call and not
  // kept.
  LibraryWriter* writer = writer_ ? writer_() : nullptr;
  if (!writer) writer = localWriter_.get();
  QCoro::Task<std::any> writing = writer->writeAny(std::move(fn), true);
  std::any result = co_await std::move(writing);
  co_return result;
}

}  // namespace cdl
