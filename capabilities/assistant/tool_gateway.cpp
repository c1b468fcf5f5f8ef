/*
 * Takes one model tool call from its checks to a ToolResult. `invoke` turns away stale, unknown,
 * unoffered or malformed calls and sends read-only tools straight to `execute`. A writing tool
 * first gets a key from its turn, its place among the turn's writes and its arguments; the key
 * decides whether the call joins an earlier run, is answered from the store or starts `runWrite`.
 * `execute` asks for confirmation where needed, then races the handler against a timer. The maps
 * have no lock, so calls belong on one thread. `TaskWait` separately lets a tool call wait for a
 * background task.
 */
#include "capabilities/assistant/tool_gateway.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QTimer>
#include <algorithm>

#include "core/assistant/json_size.h"
#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/timeout_error.h"
#include "core/util/logging.h"
#include "data/assistant/assistant_store.h"

namespace cdl::assistant {

namespace {

// Carries no error code, which sets a cancelled call apart from a failed one.
ToolResult cancelledResult(const QString& callId) {
  return {callId, QStringLiteral("cancelled"), OrderedJson::object(), std::nullopt, false};
}

// Rethrows the stored exception to sort it by type. A timeout becomes executionUnknown because the
// work may still have taken effect, and `runWrite` blocks repeats on that code. The std::exception
// handler has to stay last, or it would also take types derived from it; its text goes to the log,
// not to the model.
ToolResult resultOfFailure(const QString& callId, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ToolFailure& f) {
    return ToolResult::failed(callId, f.code(), f.data());
  } catch (const TimeoutError&) {
    return ToolResult::failed(callId, QStringLiteral("executionUnknown"));
  } catch (const std::exception& e) {
    CDL_INFO("assistant") << "tool failed:" << e.what();
    return ToolResult::failed(callId, QStringLiteral("businessFailure"));
  }
}

// The first of a handler's own end and its time limit; a late end is dropped.
struct HandlerRace {
  std::shared_ptr<QPromise<ToolResult>> promise = std::make_shared<QPromise<ToolResult>>();
  // `execute` hands this flag to the ToolExecution, so a handler that polls `active()` learns that
  // its time is up.
  std::shared_ptr<bool> running = std::make_shared<bool>(true);
  QObject context;

  HandlerRace() { promise->start(); }
  void settle(const ToolResult& result) {
    // Handler and timer both end here, and the promise must be finished just once.
    if (!*running) return;
    *running = false;
    promise->addResult(result);
    promise->finish();
  }
};

QCoro::Task<void> runHandler(std::shared_ptr<HandlerRace> race, RegisteredTool tool,
                             OrderedJson arguments, ToolExecution execution, QString callId) {
  std::exception_ptr error;
  OrderedJson answer;
  QCoro::Task<OrderedJson> running = tool.handler()(arguments, execution);
  try {
    answer = co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    race->settle(resultOfFailure(callId, error));
  } else if (!answer.is_object()) {
    race->settle(ToolResult::failed(callId, QStringLiteral("businessFailure")));
  } else if (jsonSize(answer) > ToolGateway::kMaxResultCharacters) {
    // The cap is inclusive: 24000 characters pass, 24001 do not. The handler has already run by
    // now, so a write may have happened although its result is a failure.
    race->settle(ToolResult::failed(callId, QStringLiteral("resultTooLarge")));
  } else {
    race->settle({callId, QStringLiteral("success"), answer, std::nullopt, false});
  }
}

// Several callers can wait on one promise, even one that has already finished. Each gets its own
// copy of the result, so `invoke` can put its call id on it.
QCoro::Task<ToolResult> awaitResult(std::shared_ptr<QPromise<ToolResult>> promise) {
  QFuture<ToolResult> future = promise->future();
  FutureSettled settled(future);
  co_await settled;
  ToolResult result = future.result();
  co_return result;
}

}  // namespace

ToolGateway::ToolGateway(AssistantStore& store, ToolRegistry& registry,
                         std::chrono::milliseconds defaultTimeout, QObject* parent)
    : QObject(parent), store_(store), registry_(registry), defaultTimeout_(defaultTimeout) {}

ToolGateway::~ToolGateway() = default;

QString ToolGateway::idempotencyKey(const QString& tool, const OrderedJson& arguments) {
  std::vector<std::string> keys;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) keys.push_back(it.key());
  // Compares as QString, in UTF-16 order, which differs from byte order for some characters
  // outside the basic plane. Changing it would change the keys of such arguments.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return QString::fromStdString(a) < QString::fromStdString(b);
  });
  // Insertion order is output order here, so {"b":2,"a":1} and {"a":1,"b":2} hash alike. Nested
  // objects keep their given order and can still differ.
  OrderedJson sorted = OrderedJson::object();
  for (const auto& key : keys) sorted[key] = arguments[key];
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(compactJson(sorted)),
                               QCryptographicHash::Sha256)
          .toHex();
  return tool + QLatin1Char(':') + QString::fromLatin1(digest);
}

void ToolGateway::finishTurn(const QString& turnId) {
  // The colon keeps turn "t1" from also clearing the entries of "t10". A run still going holds its
  // own share of the promise, so its waiters are answered all the same.
  const QString prefix = turnId + QLatin1Char(':');
  for (auto it = inFlight_.begin(); it != inFlight_.end();)
    it = it.key().startsWith(prefix) ? inFlight_.erase(it) : std::next(it);
  for (auto it = unknown_.begin(); it != unknown_.end();)
    it = it.key().startsWith(prefix) ? unknown_.erase(it) : std::next(it);
  lastWriteKey_.remove(turnId);
  writeSequence_.remove(turnId);
}

QCoro::Task<ToolResult> ToolGateway::invoke(std::function<bool()> isCurrent, QSet<QString> offered,
                                            ModelToolCall call, ToolConfirm confirm,
                                            ToolProgress progress, QString turnId) {
  const QString callId = call.id;
  if (!isCurrent()) { ToolResult early = cancelledResult(callId); co_return early; }
  const RegisteredTool* found = registry_.find(call.name);
  if (!found || !offered.contains(call.name))
    { ToolResult early = ToolResult::failed(callId, QStringLiteral("unknownTool")); co_return early; }
  // A copy, so that nothing after a suspension depends on the registry's pointer.
  const RegisteredTool tool = *found;
  if (!tool.isAvailable()) { ToolResult early = ToolResult::failed(callId, QStringLiteral("unavailable")); co_return early; }
  if (const auto decision = registry_.decide(tool.name()); decision != ToolDecision::allowed)
    { ToolResult early = ToolResult::failed(callId, toolDecisionName(decision)); co_return early; }
  OrderedJson arguments;
  std::optional<ToolResult> refused;
  try {
    arguments = tool.parse(call.arguments);
  } catch (const ToolFailure& f) {
    refused = ToolResult::failed(callId, f.code(), f.data());
  }
  if (refused) {
    ToolResult early = *refused;
    co_return early;
  }
  // Read-only calls leave before the write bookkeeping, so a read between two identical writes
  // does not make the second one a new write.
  if (tool.readOnly()) {
    QCoro::Task<ToolResult> running =
        execute(tool, arguments, callId, isCurrent, confirm, progress);
    ToolResult result = co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
    co_return result;
  }

  const QString key = idempotencyKey(tool.name(), arguments);
  // The number rises only when the write differs from the turn's last one: the calls A, A, B, A
  // get 0, 0, 1, 2, so the second A repeats the first and the last A runs anew.
  if (lastWriteKey_.value(turnId) != key || !lastWriteKey_.contains(turnId)) {
    lastWriteKey_.insert(turnId, key);
    writeSequence_.insert(turnId, writeSequence_.contains(turnId) ? writeSequence_[turnId] + 1 : 0);
  }
  const QString executionKey =
      turnId + QLatin1Char(':') + QString::number(writeSequence_.value(turnId)) +
      QLatin1Char(':') + key;
  // Has no sequence number, unlike the execution key: after an unknown outcome the same write
  // stays blocked for the rest of the turn, even with other writes in between.
  const QString unknownKey = turnId + QLatin1Char(':') + key;
  if (unknown_.contains(unknownKey))
    { ToolResult early = ToolResult::failed(callId, QStringLiteral("executionUnknown")); co_return early; }
  // Entries stay after the run ends, until `finishTurn`, so this also answers later repeats.
  // Whatever the outcome was is shared: repeating a declined call gives cancelled again without a
  // new question. From here to the insert below there must be no suspension, or two identical
  // calls could both start.
  if (auto running = inFlight_.value(executionKey)) {
    QCoro::Task<ToolResult> joining = awaitResult(running);
    ToolResult first = co_await std::move(joining);  // g++ 12: see docs/ARCHITECTURE.md
    first.callId = callId;
    co_return first;
  }
  std::optional<ToolResult> previous;
  try {
    previous = store_.previous(executionKey, callId);
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "Unreadable operation record" << executionKey << e.what();
    // Without a readable record nobody can tell whether the write ran, so it is not run again.
    previous = ToolResult::failed(callId, QStringLiteral("executionUnknown"));
  }
  if (previous) { ToolResult early = *previous; co_return early; }
  // Handed to the store before the run starts, hence also before any question to the user;
  // `runWrite` later records the outcome under the same key.
  store_.record(executionKey,
                {callId, QStringLiteral("pending"), OrderedJson::object(), std::nullopt, false});
  auto done = std::make_shared<QPromise<ToolResult>>();
  done->start();
  inFlight_.insert(executionKey, done);
  detach(runWrite(QPointer<ToolGateway>(this), tool, arguments, callId, isCurrent, confirm,
                  progress, executionKey, unknownKey, done),
         QStringLiteral("tool write"));
  QCoro::Task<ToolResult> waiting = awaitResult(done);
  ToolResult result = co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
  result.callId = callId;
  co_return result;
}

QCoro::Task<void> ToolGateway::runWrite(QPointer<ToolGateway> self, RegisteredTool tool,
                                        OrderedJson arguments, QString callId,
                                        std::function<bool()> isCurrent, ToolConfirm confirm,
                                        ToolProgress progress, QString executionKey,
                                        QString unknownKey,
                                        std::shared_ptr<QPromise<ToolResult>> done) {
  // `self` needs no check yet, since a QCoro task starts at once, inside `invoke`. After the await
  // the gateway may be gone.
  QCoro::Task<ToolResult> running =
      self->execute(tool, arguments, callId, isCurrent, confirm, progress);
  ToolResult result = co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  if (self) {
    self->store_.record(executionKey, result);
    if (result.errorCode == QLatin1String("executionUnknown"))
      self->unknown_.insert(unknownKey, result);
  }
  // Outside the check on `self`, so that waiters are released even when the gateway no longer
  // exists.
  done->addResult(result);
  done->finish();
}

QCoro::Task<ToolResult> ToolGateway::execute(RegisteredTool tool, OrderedJson arguments,
                                             QString callId, std::function<bool()> isCurrent,
                                             ToolConfirm confirm, ToolProgress progress) {
  QPointer<ToolGateway> self(this);
  // Taken before the question, to be compared with the revision after it.
  const std::optional<qint64> revision =
      registry_.policy() ? std::optional<qint64>(registry_.policy()->registryRevision())
                         : std::nullopt;
  // Asked first, so the user is not bothered with a question whose yes could not help.
  if (tool.confirmation() && tool.options().precheck) {
    if (const std::optional<QString> refused = tool.options().precheck(arguments)) {
      ToolResult early = ToolResult::failed(callId, *refused);
      co_return early;
    }
  }
  // A tool without fixed confirmation can still need a question for certain arguments; the code it
  // returns is the failure reported if the answer is no.
  const std::optional<QString> declinedCode =
      !tool.confirmation() && tool.options().asks ? tool.options().asks(arguments) : std::nullopt;
  if (tool.confirmation() || declinedCode) {
    bool approved = false;
    QCoro::Task<bool> asking = confirm(tool.name(), arguments);
    try {
      approved = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      // A question that fails counts as a no.
      approved = false;
    }
    if (approved && !self) {
      ToolResult early = cancelledResult(callId);
      co_return early;
    }
    // A question the call needed: no says why it did not run, as a failure of its own.
    if (!approved && declinedCode) {
      ToolResult early = ToolResult::failed(callId, *declinedCode);
      co_return early;
    }
    if (!approved || !self) { ToolResult early = cancelledResult(callId); co_return early; }
  }
  // The question may have taken long, so the call, the tool and the policy are checked again
  // before anything runs.
  if (!isCurrent()) { ToolResult early = cancelledResult(callId); co_return early; }
  if (!tool.isAvailable()) { ToolResult early = ToolResult::failed(callId, QStringLiteral("unavailable")); co_return early; }
  if (const auto decision = registry_.decide(tool.name()); decision != ToolDecision::allowed)
    { ToolResult early = ToolResult::failed(callId, toolDecisionName(decision)); co_return early; }
  // The approval was given under the old revision and does not carry over. A policy that first
  // appeared during the question also differs, as the saved revision is then empty.
  if (tool.confirmation() && registry_.policy() &&
      registry_.policy()->registryRevision() != revision)
    { ToolResult early = ToolResult::failed(callId, QStringLiteral("policyChanged")); co_return early; }

  auto race = std::make_shared<HandlerRace>();
  const std::shared_ptr<bool> runningFlag = race->running;
  const std::function<bool()> current = isCurrent;
  ToolExecution execution([runningFlag, current] { return *runningFlag && current(); }, progress,
                          tool.confirmation() || declinedCode.has_value());
  // The clock starts after the question, so the user's thinking time does not count.
  const auto limit = tool.options().timeout.value_or(defaultTimeout_);
  const QString id = callId;
  // The limit ends the wait, not the handler, which may still finish its work; hence an unknown
  // outcome. The callback holds the race, so the timer's context outlives a handler that ends
  // early.
  QTimer::singleShot(limit, &race->context,
                     [race, id] { race->settle(ToolResult::failed(id, QStringLiteral("executionUnknown"))); });
  detach(runHandler(race, tool, arguments, execution, callId), QStringLiteral("tool handler"));
  QCoro::Task<ToolResult> waiting = awaitResult(race->promise);
  ToolResult result = co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
  co_return result;
}

// A task that is no object or has no text status counts as still going.
bool TaskWait::terminal(const OrderedJson& task) {
  const std::string status = task.is_object() && task.contains("status") && task["status"].is_string()
                                 ? task["status"].get<std::string>()
                                 : std::string();
  return status == "succeeded" || status == "failed" || status == "cancelled" ||
         status == "interrupted";
}

namespace {

// Key order follows this list, not the task, and null values are left out.
OrderedJson taskProgress(const OrderedJson& task) {
  OrderedJson out = OrderedJson::object();
  for (const char* key : {"status", "stage", "progress", "processed_ms", "total_ms", "resource_name"})
    if (task.contains(key) && !task[key].is_null()) out[key] = task[key];
  return out;
}

// One wait of at most `limit`, ended early by a wake.
struct TaskWaker {
  std::shared_ptr<QPromise<void>> pending;
  void wake() {
    if (pending) {
      // Moved out first, so a second wake finds nothing and does not finish the promise twice.
      auto p = std::move(pending);
      p->finish();
    }
  }
};

}  // namespace

QCoro::Task<OrderedJson> TaskWait::until(Subscribe changes, Read read, double seconds,
                                         QString taskId, ToolExecution execution,
                                         std::chrono::milliseconds second) {
  // Read before subscribing, so an unknown task throws with nothing to undo.
  OrderedJson task = read(taskId);
  if (task.is_null()) throw ToolFailure(QStringLiteral("notFound"));
  // With 0 or less the deadline is already reached: the task is reported once and returned without
  // the wait keys.
  const double clamped = std::clamp(seconds, 0.0, double(kMaxSeconds));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(qint64(clamped * double(second.count())));
  auto waker = std::make_shared<TaskWaker>();
  const QString id = taskId;
  std::function<void()> unsubscribe =
      changes ? changes([waker, id](const QString& changed) {
        if (changed == id) waker->wake();
      })
              : std::function<void()>();
  execution.report(taskProgress(task));
  QObject context;
  std::exception_ptr error;
  while (!terminal(task) && execution.active() && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At most a second, so the task and `active()` are looked at again even if no change is
    // announced; at least 1 ms, as a rest below that rounds to 0. With 2400 ms left and no wake,
    // the waits are about 1000, 1000 and 400 ms.
    const auto wait = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    auto pending = std::make_shared<QPromise<void>>();
    pending->start();
    waker->pending = pending;
    // A timer left from an earlier round sees another promise in place and does nothing. Timers
    // still pending at the end go with `context`.
    QTimer::singleShot(wait, &context, [waker, pending] {
      if (waker->pending == pending) waker->wake();
    });
    QFuture<void> woken = pending->future();
    FutureSettled settled(woken);
    co_await settled;
    try {
      OrderedJson next = read(id);
      // If the task has vanished meanwhile, its last known state is kept.
      if (!next.is_null()) task = std::move(next);
    } catch (...) {
      // Held back until the listener is unsubscribed below, then rethrown.
      error = std::current_exception();
    }
    if (error) break;
    execution.report(taskProgress(task));
  }
  waker->pending.reset();
  if (unsubscribe) unsubscribe();
  if (error) std::rethrow_exception(error);
  // Also reached when the call is no longer wanted. The seconds given are the clamped limit, not a
  // measured time, and whole numbers are written without a fraction: 120, but 2.5.
  if (!terminal(task) && clamped > 0) {
    task["wait_timed_out"] = true;
    task["waited_seconds"] = clamped == std::floor(clamped) ? OrderedJson(qint64(clamped))
                                                            : OrderedJson(clamped);
    task["note"] =
        "Still running in the background; it was NOT stopped and has NOT failed. Tell the user "
        "the current progress and stop. When the user asks again, call the task query tool with "
        "wait_seconds to keep waiting. Repeating the same request re-attaches to this task "
        "instead of starting a new one.";
  }
  co_return task;
}

}  // namespace cdl::assistant
