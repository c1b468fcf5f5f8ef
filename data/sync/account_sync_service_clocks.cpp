// Operation clocks: when each write's operation happened, and where that time came from.
#include <QDateTime>
#include <QPointer>
#include <QPromise>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>
#include <chrono>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/timeout_error.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_relaxed_commits.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

// Gives an empty string for a non-object, a missing key or a value that is not text, so callers
// can compare the result without checking the shape first.
QString clockText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

// The clock a body's operation is written with: its alias's, else its own mutation id.
QString bodyClockId(SyncStore& store, const QString& account, const OrderedJson& body) {
  // The alias record is stored under the mutation id and its id names the clock to borrow: with an
  // alias m-9 holding op-1, a body with mutation id m-9 uses op-1's clock. Only one step is
  // followed; an alias of an alias is not looked up.
  const QString mutation = clockText(body, "mutation_id");
  const OrderedJson alias = store.get(account, QStringLiteral("operation_clock_alias"), mutation)
                                .value_or(OrderedJson());
  const QString aliased = clockText(alias, "id");
  return aliased.isEmpty() ? mutation : aliased;
}

// Hands the request's outcome to the promise unless the time limit came first.
QCoro::Task<void> settleClockRequest(QCoro::Task<Json> asking,
                                     std::shared_ptr<QPromise<Json>> promise) {
  // The outcome is held in locals until the check below, so that a late failure is dropped in the
  // same way as a late answer.
  std::exception_ptr failure;
  std::optional<Json> answer;
  try {
    answer = co_await std::move(asking);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (promise->future().isFinished()) co_return;
  if (answer) {
    promise->addResult(std::move(*answer));
  } else {
    promise->setException(failure);
  }
  promise->finish();
}

}  // namespace

// Stores the device's time at once, so a clock exists whatever happens next, and then asks the
// platform for a better one if online is set and the service is enabled.
void AccountSyncService::captureClock(const QString& account, const QString& operationId,
                                      qint64 timeMs, bool online) {
  // The first capture wins: a second call for the same operation neither changes the time nor
  // sends a request.
  if (store_->get(account, QStringLiteral("operation_clock"), operationId)) return;
  store_->put(account, QStringLiteral("operation_clock"), operationId,
              OrderedJson{{"id", toStd(operationId)},
                          {"time", timeMs},
                          {"source", "local"},
                          {"local_time", timeMs}});
  if (!online || !enabled() || disposed_) return;
  const auto key = qMakePair(account, operationId);
  if (pendingClockCaptures_.contains(key)) return;
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  // Registered before the timer fires, so a clockedBody call made straight after this one already
  // finds the capture and waits for it.
  pendingClockCaptures_.insert(key, done->future());
  // After the current work, so that the operation's own writes come first.
  QTimer::singleShot(0, this, [this, account, operationId, timeMs, done] {
    detach(askServerClock(account, operationId, timeMs, done), QStringLiteral("Server clock"));
  });
}

// The arguments are taken by value because the coroutine goes on after the timer's lambda and its
// captures are gone.
QCoro::Task<void> AccountSyncService::askServerClock(QString account, QString operationId,
                                                     qint64 timeMs,
                                                     std::shared_ptr<QPromise<void>> done) {
  QPointer self(this);
  // Runs on every way out, after any clock has been stored. The entry is removed before the future
  // finishes, so a body woken by it reads the final record and finds no capture pending. The
  // service may be gone by then, but the future is still finished, or its waiters would hang.
  auto settle = qScopeGuard([self, done, account, operationId] {
    if (self) self->pendingClockCaptures_.remove(qMakePair(account, operationId));
    done->finish();
  });
  // The timer and settleClockRequest compete for this promise. Each checks isFinished first, so
  // only the earlier outcome counts.
  auto promise = std::make_shared<QPromise<Json>>();
  promise->start();
  QTimer::singleShot(options_.clockTimeout, this, [promise] {
    if (promise->future().isFinished()) return;
    promise->setException(
        std::make_exception_ptr(TimeoutError(QStringLiteral("the platform's clock"))));
    promise->finish();
  });
  // The mutation id is derived from the operation, so op-1 gives clock_op-1 each time.
  const OrderedJson body{{"mutation_id", toStd(QStringLiteral("clock_") + operationId)},
                         {"operation_id", toStd(operationId)}};
  QCoro::Task<Json> asking = request(account, QStringLiteral("/clock"), body, QByteArray("POST"));
  // Detached, so that a time-out ends the waiting below without having to wait for the request
  // itself.
  detach(settleClockRequest(std::move(asking), promise), QStringLiteral("Server clock request"));
  QCoro::Task<Json> waiting = awaitFuture(promise->future());
  std::optional<Json> answer;
  // Stays 0 unless the platform refused the request, so a time-out or a network failure does not
  // reach the branch for 500 and above.
  int status = 0;
  try {
    answer = co_await std::move(waiting);
  } catch (const RelayApiException& refusal) {
    status = refusal.status();
  } catch (const std::exception&) {
    // A time-out, a network failure or a changed account: the local clock stands.
  }
  // Everything may have changed during the wait. self is tested first because the other checks
  // read members, and the clock of an account no longer current is not written.
  if (!self || disposed_ || accountId() != account) co_return;
  // Lost with a power cut, the local clock stands, as when the platform is not reached.
  SyncRelaxedCommits relaxed(store_->database());
  if (answer) {
    const Json clock = answer->is_object() ? answer->value("write_clock", Json()) : Json();
    // The answer must name this very operation, carry a whole-number time and call its source
    // "server". Otherwise the local record stays as it is.
    if (!clock.is_object() || clockText(OrderedJson(clock), "id") != operationId ||
        !clock.value("time", Json()).is_number_integer() ||
        clockText(OrderedJson(clock), "source") != QLatin1String("server"))
      co_return;
    // Keeps all the fields the platform sent and adds the device's own time next to them.
    OrderedJson record(clock);
    record["local_time"] = timeMs;
    store_->put(account, QStringLiteral("operation_clock"), operationId, record);
  } else if (status >= 500) {
    // A status such as 503 keeps the device's time but marks the source prefer_server, which
    // stampedClock passes on in the body. A lower status such as 404 leaves the record at "local".
    store_->put(account, QStringLiteral("operation_clock"), operationId,
                OrderedJson{{"id", toStd(operationId)},
                            {"time", timeMs},
                            {"source", "prefer_server"},
                            {"local_time", timeMs}});
  }
}

// Waits for a capture in flight before stamping, so that the body carries the platform's time if
// it came. A body that already has a write_clock object is returned unchanged, with no wait.
QCoro::Task<OrderedJson> AccountSyncService::clockedBody(QString account, OrderedJson body,
                                                         std::optional<qint64> createdUs,
                                                         std::optional<QString> clockId) {
  if (body.is_object() && body.value("write_clock", OrderedJson()).is_object()) co_return body;
  QPointer self(this);
  const QString id = clockId ? *clockId : bodyClockId(*store_, account, body);
  auto pending = pendingClockCaptures_.find(qMakePair(account, id));
  if (pending != pendingClockCaptures_.end()) {
    // The future is copied out because askServerClock removes the map entry while this coroutine
    // is suspended, which leaves the iterator invalid.
    const QFuture<void> capture = pending.value();
    FutureSettled settled(capture);  // g++ 12: see docs/ARCHITECTURE.md
    co_await settled;
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  }
  // Repeated here because the account can change during the wait; a body for the old account then
  // fails instead of being stamped.
  checkAccount(account);
  co_return stampedClock(account, std::move(body), createdUs, id);
}

// The variant that cannot wait: nullopt means a capture is still in flight and nothing was
// stamped.
std::optional<OrderedJson> AccountSyncService::clockedBodyNow(const QString& account,
                                                              const OrderedJson& body,
                                                              std::optional<qint64> createdUs) {
  if (body.is_object() && body.value("write_clock", OrderedJson()).is_object()) return body;
  const QString id = bodyClockId(*store_, account, body);
  if (clockCapturePending(account, id)) return std::nullopt;
  return stampedClock(account, body, createdUs, id);
}

OrderedJson AccountSyncService::stampedClock(const QString& account, OrderedJson body,
                                             std::optional<qint64> createdUs, const QString& id) {
  OrderedJson clock =
      store_->get(account, QStringLiteral("operation_clock"), id).value_or(OrderedJson());
  // With no stored clock the creation time serves, turned from microseconds into whole
  // milliseconds: 1900 becomes 1. Without a creation time it is 0.
  if (!clock.is_object())
    clock = OrderedJson{
        {"id", toStd(id)}, {"time", createdUs ? *createdUs / 1000 : 0}, {"source", "local"}};
  // Only these three fields travel with the body; local_time stays in the stored record.
  body["write_clock"] = OrderedJson{{"id", clock.value("id", OrderedJson(toStd(id)))},
                                    {"time", clock.value("time", OrderedJson(0))},
                                    {"source", clock.value("source", OrderedJson("local"))}};
  return body;
}

// Gathers every id that something still names, then removes the clocks outside that set. Keeping
// an id that has no clock does no harm, but missing one loses the operation's time, so a new kind
// of record that names clocks has to be added here.
void AccountSyncService::collectOperationClocks(const QString& account) {
  QSet<QString> kept;
  auto keep = [&kept](const OrderedJson& value) {
    if (value.is_string()) kept.insert(fromStd(value.get<std::string>()));
  };
  // A body can name two clocks, its own mutation's and the one it was stamped with, and both are
  // kept.
  auto keepBody = [&keep](const OrderedJson& body) {
    if (!body.is_object()) return;
    keep(body.value("mutation_id", OrderedJson()));
    const OrderedJson clock = body.value("write_clock", OrderedJson());
    if (clock.is_object()) keep(clock.value("id", OrderedJson()));
  };
  kept.unite(store_->pendingTexts(account, "mutation_id"));
  kept.unite(store_->pendingTexts(account, "id", "write_clock"));
  for (const char* kind :
       {"proposal", "data_operation", "subtitle_edit", "import_pending", "operation_clock_alias"}) {
    const bool alias = qstrcmp(kind, "operation_clock_alias") == 0;
    for (const SyncRecord& entry : store_->all(account, QString::fromLatin1(kind))) {
      const OrderedJson& record = entry.data;
      if (!record.is_object()) continue;
      // A field the record lacks comes back as null, which keep ignores, so the same reads serve
      // all the kinds.
      keep(record.value("clock_id", OrderedJson()));
      keep(record.value("operation_id", OrderedJson()));
      keepBody(record.value("body", OrderedJson()));
      if (alias) keep(record.value("id", OrderedJson()));
    }
  }
  if (library_.tableExists(QStringLiteral("scan_clocks"))) {
    auto scans = library_.prepare("SELECT operation_id FROM scan_clocks");
    while (scans.step())
      if (!scans.isNull(0)) kept.insert(scans.textAt(0));
  }
  // Like the scan clocks above, these ids are read without regard to the account, so they protect
  // a clock in whichever account is being cleaned up.
  auto edits = store_->database().prepare(
      "SELECT json_extract(value_json,'$.id') FROM settings WHERE namespace=? AND "
      "json_valid(value_json) AND json_type(value_json,'$.id')='text'");
  edits.bind(1, QStringLiteral("source_edit_clocks"));
  while (edits.step()) kept.insert(edits.textAt(0));
  // A capture in flight may still write its record, and a waiting body will read it.
  for (auto it = pendingClockCaptures_.cbegin(); it != pendingClockCaptures_.cend(); ++it)
    if (it.key().first == account) kept.insert(it.key().second);

  QStringList unreferenced;
  for (const SyncRecord& entry : store_->all(account, QStringLiteral("operation_clock"))) {
    const OrderedJson& clock = entry.data;
    // A record without a readable id is left in place.
    const QString id = clockText(clock, "id");
    if (!id.isEmpty() && !kept.contains(id)) unreferenced << id;
  }
  if (unreferenced.isEmpty()) return;
  store_->transaction([&] {
    for (const QString& id : unreferenced)
      store_->remove(account, QStringLiteral("operation_clock"), id);
  });
}

void AccountSyncService::captureSourceEditClock(const QString& operationId, qint64 timeMs) {
  if (disposed_) return;
  const std::optional<QString> account = accountId();
  if (!account) return;
  captureClock(*account, operationId, timeMs);
}

// Does nothing for a source without a scan row or with a null operation id.
void AccountSyncService::captureScanClock(const QString& fileSourceId) {
  if (disposed_ || !accountId()) return;
  auto scan =
      library_.prepare("SELECT operation_id,completed FROM scan_clocks WHERE file_source_id=?");
  scan.bind(1, fileSourceId);
  if (!scan.step() || scan.isNull(0)) return;
  // Both values are read before the reset, after which the statement has no current row.
  const QString operation = scan.textAt(0);
  const qint64 completed = scan.int64At(1);
  scan.reset();
  captureSourceEditClock(operation, completed);
}

// The setting is written even with no account, in which case no clock is captured. It also keeps
// the clock from collectOperationClocks for as long as it names this operation.
void AccountSyncService::captureSourceConfigurationEdit(const QString& sourceId) {
  const QString operation = SyncStore::newId();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  ConfigurationDatabase::writeSetting(store_->database(), QStringLiteral("source_edit_clocks"),
                                      sourceId, Json{{"id", toStd(operation)}, {"time", now}});
  captureSourceEditClock(operation, now);
}

}  // namespace cdl
