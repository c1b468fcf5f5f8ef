// The outbox flush: queued playback starts and reports go out one at a time, in order.
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <map>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

QString flushText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

// The resource uid of a playback path ("/playback/<uid>/..."), none for another path.
std::optional<QString> flushedResource(const QString& path) {
  static const QString prefix = QStringLiteral("/playback/");
  if (!path.startsWith(prefix)) return std::nullopt;
  const qsizetype end = path.indexOf(QLatin1Char('/'), prefix.size());
  if (end <= prefix.size()) return std::nullopt;
  return QUrl::fromPercentEncoding(path.mid(prefix.size(), end - prefix.size()).toUtf8());
}

// A refusal the platform will give again however often the row is sent: the row is set aside
// so that the rows behind it can go. Authentication, permission, time-out and rate refusals
// and server errors are passing, and keep the row first in line.
bool refusedForGood(const RelayApiException& refusal) {
  if (refusal.code() == QLatin1String("resource_not_found") ||
      refusal.code() == QLatin1String("sync_device_revoked"))
    return true;
  const int status = refusal.status();
  return status > 0 && status < 500 && status != 401 && status != 403 && status != 408 &&
         status != 429;
}

void rewriteOutboxBody(sql::Database& configuration, const QString& account, const QString& id,
                       const OrderedJson& body) {
  configuration.execute("UPDATE account_sync_outbox SET body=? WHERE account=? AND id=?",
                        toStd(dumpJson(body)), account, id);
}

// Whether a local action on the resource made before the row still waits for its upload.
bool waitsForLocalAction(AccountSyncService& engine, const QString& account, const QString& uid,
                         qint64 createdUs) {
  for (const OrderedJson& action : engine.pendingActions(account, uid)) {
    const OrderedJson created = action.value("created", OrderedJson());
    if (created.is_number() && created.get<qint64>() < createdUs) return true;
  }
  return false;
}

// The outbox ids of the account in sending order (created time, then id).
std::vector<QString> outboxIds(sql::Database& configuration, const QString& account) {
  std::vector<QString> ids;
  sql::Statement select = configuration.prepare(
      "SELECT id FROM account_sync_outbox WHERE account=? ORDER BY created,id");
  select.bindAll(account);
  while (select.step()) ids.push_back(select.textAt(0));
  return ids;
}

// The outbox rows of `ids` as stored now, in one read; a row that is gone or whose body is not a
// JSON object (the store's listing skips such a row too) is left out.
std::map<QString, SyncOutboxRow> outboxRows(sql::Database& configuration, const QString& account,
                                            const std::vector<QString>& ids, size_t from,
                                            size_t to) {
  Json wanted = Json::array();
  for (size_t k = from; k < to; ++k) wanted.push_back(toStd(ids[k]));
  std::map<QString, SyncOutboxRow> rows;
  sql::Statement select = configuration.prepare(
      "SELECT id,path,body,created FROM account_sync_outbox WHERE account=? AND id IN "
      "(SELECT value FROM json_each(?))");
  select.bindAll(account, wanted.dump());
  while (select.step()) {
    const std::string text = select.stringAt(2);
    std::optional<OrderedJson> body = tryParseOrderedJson(text.data(), text.data() + text.size());
    if (!body || !body->is_object()) continue;
    SyncOutboxRow row;
    row.account = account;
    row.id = select.textAt(0);
    row.path = select.textAt(1);
    row.body = std::move(*body);
    row.created = select.int64At(3);
    rows.emplace(row.id, std::move(row));
  }
  return rows;
}

// The body a row is sent with before its clock: the default group, then the stored body.
OrderedJson flushBaseBody(const SyncOutboxRow& row) {
  OrderedJson body{{"watch_group_id", "default"}};
  if (row.body.is_object()) body.update(row.body);
  return body;
}

// A sent row whose success is still to be written: the answer, the body and the session record
// the row named before it was sent.
struct FlushSuccess {
  QString id;
  OrderedJson body;
  Json answer;
  std::optional<OrderedJson> session;
};

// A session whose last queued row was sent, that has its resource and the platform's answer, and
// whose playback is over (its live record closed, or of another session) is read by nothing any
// more: it goes, and so does the closed live record when no local checkpoint waits for it.
// True when the session went.
bool forgetFinishedSession(SyncStore& store, const QString& account, const QString& sessionId) {
  if (sessionId.isEmpty()) return false;
  const QString sessionKind = QStringLiteral("session");
  const OrderedJson record = store.get(account, sessionKind, sessionId).value_or(OrderedJson());
  if (!record.is_object() || flushText(record, "resource_uid").isEmpty() ||
      record.value("pending_online", OrderedJson()) != false)
    return false;
  const QString localId = flushText(record, "local_id");
  const QString activeKind = QStringLiteral("active");
  const OrderedJson active = store.get(account, activeKind, localId).value_or(OrderedJson());
  const bool ownsActive = active.is_object() && flushText(active, "session_id") == sessionId;
  if (ownsActive && active.value("closed", OrderedJson(false)) != true) return false;
  // Last, as the one question that may look at many rows; its next row is usually near the front.
  if (store.hasPendingWith(account, "session_id", sessionId)) return false;
  store.remove(account, sessionKind, sessionId);
  if (ownsActive && !store.get(account, QStringLiteral("local_checkpoint"), localId))
    store.remove(account, activeKind, localId);
  return true;
}

// What success steps changed that a row's turn, read before them, may depend on: the session
// records it names and the acknowledgements a start's base version comes from.
struct FlushTouched {
  QSet<QString> sessions;
  QSet<QString> acks;
};

// The platform's progress answers of sent rows, cached once for a run of rows of one resource:
// each answer of a run supersedes the one before it, and the cache is the platform's, which a
// later answer or the change pull brings up to date if a crash loses the last of them.
class FlushProgress {
 public:
  void answered(const Json& current) {
    const Json uid = current.value("resource_uid", Json());
    if (held_ && held_->value("resource_uid", Json()) != uid) pending_.push_back(std::move(*held_));
    held_ = current;
    ++rows_;
  }
  // Caches what is held: the answers of another resource at once, the run's last answer at the
  // end of the flush or every so many rows.
  void write(AccountSyncService& engine, const QString& account, bool all) {
    if (held_ && (all || rows_ >= kRowsPerWrite)) {
      pending_.push_back(std::move(*held_));
      held_.reset();
      rows_ = 0;
    }
    for (const Json& current : pending_) engine.cacheProgress(account, current);
    pending_.clear();
  }
  bool empty() const { return !held_ && pending_.empty(); }

 private:
  static constexpr int kRowsPerWrite = 64;
  std::optional<Json> held_;
  std::vector<Json> pending_;
  int rows_ = 0;
};

// The success steps of one sent row.
void flushSucceeded(AccountSyncService& engine, const QString& account, const FlushSuccess& success,
                    FlushProgress& progress, FlushTouched& touched) {
  SyncStore& store = engine.store();
  const OrderedJson& body = success.body;
  const Json& answer = success.answer;
  const OrderedJson confirmed(answer.is_object() ? answer.value("session", Json()) : Json());
  const Json current = answer.is_object() ? answer.value("current", Json()) : Json();
  if (confirmed.is_object()) {
    const QString sessionId = flushText(confirmed, "session_id");
    OrderedJson record =
        store.get(account, QStringLiteral("session"), sessionId).value_or(OrderedJson());
    if (record.is_object()) {
      record["pending_online"] = false;
      record["report_epoch"] = confirmed.value("report_epoch", OrderedJson());
      record["playback_epoch"] = confirmed.value("report_epoch", OrderedJson());
      if (store.put(account, QStringLiteral("session"), sessionId, record))
        touched.sessions.insert(sessionId);
      const QString localId = flushText(record, "local_id");
      const OrderedJson active =
          store.get(account, QStringLiteral("active"), localId).value_or(OrderedJson());
      if (active.is_object() && flushText(active, "session_id") == sessionId) {
        OrderedJson updated = record;
        updated["seq"] = active.value("seq", OrderedJson(0));
        updated["closed"] = active.value("closed", OrderedJson(false));
        store.put(account, QStringLiteral("active"), localId, updated);
      }
    }
  }
  store.ack(account, success.id);
  store.remove(account, QStringLiteral("playback_dependency"), success.id);
  store.remove(account, QStringLiteral("operation_clock_alias"), flushText(body, "mutation_id"));
  if (success.session) engine.ackLocalCheckpoint(account, *success.session, body);
  if (current.is_object()) {
    const bool accepted = answer.value("accepted", Json(false)) == true;
    if (accepted || (confirmed.is_object() && flushText(OrderedJson(current), "session_id") ==
                                                  flushText(body, "session_id"))) {
      store.put(account, QStringLiteral("data_ack"), success.id,
                OrderedJson{{"id", toStd(success.id)},
                            {"version", OrderedJson(current.value("version", Json()))}});
      touched.acks.insert(success.id);
    }
    progress.answered(current);
  }
  const QString sessionId = flushText(body, "session_id");
  if (forgetFinishedSession(store, account, sessionId)) touched.sessions.insert(sessionId);
}

// A row's turn as the store had it when its reads began: whether it goes now, waits for the
// capture of its clock, or stays; when it goes, the body it goes with, the session record it
// names and what is to be written before it goes. Read while the row before it is on its way,
// it holds when nothing was written to the configuration since (`version`, `changes`: by another
// connection, by this one) but the success steps of that row, unless they touched what it read.
struct FlushTurn {
  enum class Outcome { stays, awaitsClock, goes };
  size_t index = 0;
  Outcome outcome = Outcome::stays;
  OrderedJson body;
  std::optional<OrderedJson> session;
  bool rewritten = false;                 // the body is not the stored one
  std::optional<OrderedJson> dependency;  // stored again, marked prepared
  QString sessionRead;
  QString ackRead;
  int64_t version = 0;
  int64_t changes = 0;

  bool holds(int64_t versionNow, int64_t changesNow, const FlushTouched& touched) const {
    return version == versionNow && changes == changesNow &&
           !touched.sessions.contains(sessionRead) &&
           (ackRead.isEmpty() || !touched.acks.contains(ackRead));
  }
};

// A run of reads outside a transaction in one read transaction: the log's read lock is taken
// and given back once instead of at every statement (each is a pair of file-lock calls). For
// reads only; inside an open transaction it does nothing.
class FlushReads {
 public:
  explicit FlushReads(sql::Database& configuration) : db_(configuration) {
    if (db_.inTransaction()) return;
    db_.prepare("BEGIN").execute();
    open_ = true;
  }
  ~FlushReads() {
    if (!open_ || !db_.inTransaction()) return;
    try {
      db_.prepare("COMMIT").execute();
    } catch (const sql::SqliteError& error) {
      CDL_DEBUG("sync") << "A flush's read transaction did not end cleanly:" << error.what();
      db_.rollbackQuietly();
    }
  }
  FlushReads(const FlushReads&) = delete;
  FlushReads& operator=(const FlushReads&) = delete;

 private:
  sql::Database& db_;
  bool open_ = false;
};

// Runs the writes of one sent row without waiting for the disk at commit: a process killed
// afterwards keeps them (the log is written), and a power cut that loses them leaves the row queued
// with its mutation id and clock, which the platform answers as before.
// The connection's own level is read once per flush: only such a relaxed commit changes it, and
// it puts it back before the flush goes on.
class FlushCommits {
 public:
  explicit FlushCommits(sql::Database& configuration)
      : db_(configuration), level_(db_.queryInt("PRAGMA synchronous").value_or(2)) {}
  void run(SyncStore& store, const std::function<void()>& action) {
    if (level_ <= 1 || db_.inTransaction()) {
      store.transaction(action);
      return;
    }
    db_.prepare("PRAGMA synchronous=NORMAL").execute();
    auto restore = qScopeGuard([this] {
      try {
        db_.prepare("PRAGMA synchronous=" + std::to_string(level_)).execute();
      } catch (const sql::SqliteError& error) {
        CDL_WARN("sync") << "The configuration's synchronous level was not restored:"
                         << error.what();
      }
    });
    store.transaction(action);
  }

 private:
  sql::Database& db_;
  long long level_;
};

// Copies the log of the configuration database back into it on a pool thread while a flush
// writes, each through a connection of its own: a flush commits once per row, and the commit that
// crosses the log's limit would otherwise copy the log and wait for the disk on the UI thread.
// The connection's own automatic copy is off meanwhile and back when the flush ends. A copy that
// runs beside the flush's commits never catches up with them, and the log starts again from its
// beginning once a copy has caught up: every so many rows the flush waits for one before it
// commits, or the log would grow by every row it sends.
class FlushCheckpoints {
 public:
  explicit FlushCheckpoints(sql::Database& configuration) : db_(configuration) {
    if (db_.path().isEmpty() || db_.path() == QLatin1String(":memory:")) return;
    try {
      if (db_.journalMode().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) return;
      limit_ = db_.queryInt("PRAGMA wal_autocheckpoint").value_or(1000);
      if (*limit_ <= 0) {
        limit_.reset();
        return;
      }
      db_.queryInt("PRAGMA wal_autocheckpoint=0");
    } catch (const std::exception& error) {
      CDL_DEBUG("sync") << "The flush keeps the automatic log copy:" << error.what();
      limit_.reset();
    }
  }
  ~FlushCheckpoints() {
    if (!limit_) return;
    try {
      db_.queryInt("PRAGMA wal_autocheckpoint=" + std::to_string(*limit_));
    } catch (const std::exception& error) {
      CDL_WARN("sync") << "The configuration's automatic log copy was not restored:"
                       << error.what();
    }
  }
  FlushCheckpoints(const FlushCheckpoints&) = delete;
  FlushCheckpoints& operator=(const FlushCheckpoints&) = delete;

  // After each commit: every few rows, a copy on the pool unless one is still running.
  void committed() {
    if (!limit_) return;
    ++sinceCopy_;
    if (++sinceWhole_ >= kRowsPerWholeCopy) awaited_ = true;
    if ((++commits_ < kRowsPerCopy && !awaited_) || running()) return;
    commits_ = 0;
    startCopy();
  }

  // Whether the flush is to wait for a copy before its next commit.
  bool awaitsCopy() const { return awaited_; }

  // While a row is on its way and no commit comes: the copy that wait needs, unless one runs.
  void catchUp() {
    if (limit_ && awaited_ && !running() && sinceCopy_ > 0) startCopy();
  }

  // Waits for the copy that ran while the row was on its way, and for one more when a commit
  // came after it began: with no commit since the last one began, the next commit finds the log
  // copied whole and writes it again from its start.
  QCoro::Task<void> copied() {
    awaited_ = false;
    sinceWhole_ = 0;
    if (copy_) {
      FutureSettled copying(*copy_);  // g++ 12: see docs/ARCHITECTURE.md
      co_await copying;
    }
    if (!copy_ || sinceCopy_ > 0) {
      startCopy();
      FutureSettled copying(*copy_);  // g++ 12: see docs/ARCHITECTURE.md
      co_await copying;
    }
  }

 private:
  // A flush row's commit adds about twenty pages to the log: this keeps it near the usual limit.
  static constexpr int kRowsPerCopy = 32;
  // And this keeps the log within about ten times that limit; a wait costs a copy's disk syncs.
  static constexpr int kRowsPerWholeCopy = 512;

  bool running() const { return copy_ && !copy_->isFinished(); }

  void startCopy() {
    sinceCopy_ = 0;
    copy_ = QtConcurrent::run(QThreadPool::globalInstance(), [path = db_.path()] {
      try {
        sql::copyLogBack(path);
      } catch (const std::exception& error) {
        CDL_DEBUG("sync") << "A log copy during a flush failed:" << error.what();
      }
    });
  }

  sql::Database& db_;
  std::optional<long long> limit_;
  int commits_ = 0;
  int sinceCopy_ = 0;   // commits since the last copy began
  int sinceWhole_ = 0;  // commits since the flush last waited for a copy
  bool awaited_ = false;
  std::optional<QFuture<void>> copy_;
};

}  // namespace

QCoro::Task<void> AccountSyncService::flush(QString account, bool playbackOnly) {
  QFuture<void> previous = flushChain_ ? *flushChain_ : QtFuture::makeReadyFuture();
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  flushChain_ = done->future();
  return runFlush(std::move(account), playbackOnly, std::move(previous), std::move(done));
}

QCoro::Task<void> AccountSyncService::runFlush(QString account, bool playbackOnly,
                                               QFuture<void> previous,
                                               std::shared_ptr<QPromise<void>> done) {
  QPointer self(this);
  // Whoever waits for this flush goes on however it ended. A later flush is still waiting for
  // this one, so a finished chain is this flush's own.
  auto settle = qScopeGuard([self, done] {
    done->finish();
    if (self && self->flushChain_ && self->flushChain_->isFinished()) self->flushChain_.reset();
  });
  FutureSettled waiting(previous);  // g++ 12: see docs/ARCHITECTURE.md
  co_await waiting;
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  QCoro::Task<void> flushing = flushRows(account, playbackOnly);
  co_await std::move(flushing);
}

// Sends the rows one at a time in order. Each row's success steps are written before the next
// row goes, without waiting for the disk, so that a process killed in a flush sends again only the
// request it had in flight. The next row's reads and checks are made while a row is on its way;
// its write clock and rewrites go with that row's success steps, so a resend carries the same.
QCoro::Task<void> AccountSyncService::flushRows(QString account, bool playbackOnly) {
  QPointer self(this);
  sql::Database& db = store_->database();
  // The rows are the ones queued now, in order; each is read when its turn nears, so that a long
  // outbox is not read and parsed in one go on the UI thread.
  const std::vector<QString> ids = outboxIds(db, account);
  std::vector<std::optional<SyncOutboxRow>> rows(ids.size());
  size_t readUpTo = 0;
  size_t released = 0;  // rows before it are done with and no longer held
  constexpr size_t kReadAhead = 64;
  auto readFrom = [&](size_t k) {
    if (k < readUpTo) return;
    const size_t to = std::min(rows.size(), k + kReadAhead);
    std::map<QString, SyncOutboxRow> window = outboxRows(db, account, ids, k, to);
    for (size_t n = k; n < to; ++n)
      if (auto found = window.find(ids[n]); found != window.end())
        rows[n] = std::move(found->second);
    readUpTo = to;
  };
  auto considered = [&](size_t k) {
    readFrom(k);
    return rows[k] && (!playbackOnly || rows[k]->path.startsWith(QLatin1String("/playback/")));
  };
  // The turn of a considered row from the store as it is now; nothing is written. `asked`: the
  // configuration's data version asked before these reads (no later than their snapshot), which
  // the turn keeps instead of asking again: when it is still the version later, nothing another
  // connection wrote came between.
  auto turnOf = [&](size_t k, std::optional<int64_t> asked) {
    FlushTurn turn;
    turn.index = k;
    const FlushReads reads(db);  // its version and reads are of one snapshot
    turn.version = asked ? *asked : db.dataVersion();
    turn.changes = db.totalChanges();
    checkAccount(account, turn.version);
    const SyncOutboxRow& row = *rows[k];
    if (const std::optional<QString> uid = flushedResource(row.path);
        uid && waitsForLocalAction(*this, account, *uid, row.created))
      return turn;
    std::optional<OrderedJson> clocked = clockedBodyNow(account, flushBaseBody(row), row.created);
    if (!clocked) {
      turn.outcome = FlushTurn::Outcome::awaitsClock;  // once the platform answered or 2 s passed
      return turn;
    }
    OrderedJson body = std::move(*clocked);
    if (row.path.endsWith(QLatin1String("/start"))) {
      OrderedJson dependency = store_->get(account, QStringLiteral("playback_dependency"), row.id)
                                   .value_or(OrderedJson());
      if (dependency.is_object() && dependency.value("prepared", OrderedJson(false)) != true) {
        turn.ackRead = flushText(dependency, "operation_id");
        const OrderedJson ack =
            store_->get(account, QStringLiteral("data_ack"), turn.ackRead).value_or(OrderedJson());
        if (ack.is_object()) {
          body["base_version"] = ack.value("version", OrderedJson(0));
          dependency["prepared"] = true;
          turn.dependency = std::move(dependency);
        }
      }
    }
    turn.sessionRead = flushText(body, "session_id");
    turn.session = store_->get(account, QStringLiteral("session"), turn.sessionRead);
    if (row.path.endsWith(QLatin1String("/report")) && turn.session &&
        turn.session->value("pending_online", OrderedJson()) == false &&
        !turn.session->value("report_epoch", OrderedJson()).is_null() &&
        body.value("playback_epoch", OrderedJson()).is_null())
      body["playback_epoch"] = (*turn.session)["report_epoch"];
    turn.rewritten = body != row.body;
    turn.body = std::move(body);
    turn.outcome = FlushTurn::Outcome::goes;
    return turn;
  };
  // What a row that goes writes before it is sent.
  auto writeTurn = [&](const FlushTurn& turn) {
    if (turn.outcome != FlushTurn::Outcome::goes) return;
    if (turn.rewritten) rewriteOutboxBody(db, account, ids[turn.index], turn.body);
    if (turn.dependency)
      store_->put(account, QStringLiteral("playback_dependency"), ids[turn.index],
                  *turn.dependency);
  };

  std::vector<FlushSuccess> settled;
  FlushProgress progress;
  FlushTouched touched;
  FlushCommits commits(db);
  FlushCheckpoints checkpoints(db);
  // The sent rows' success steps in one transaction, after `before` and before `after`.
  auto writeSettled = [&](const std::function<void()>& before, const std::function<void()>& after,
                          bool last) {
    int64_t unchanged = -1;
    commits.run(*store_, [&] {
      if (before) before();
      unchanged = db.totalChanges();
      touched = {};
      for (const FlushSuccess& success : settled)
        flushSucceeded(*this, account, success, progress, touched);
      progress.write(*this, account, last);
      if (after) after();
    });
    settled.clear();
    checkpoints.committed();
    // Only the sync's tables were written: the platform clients' sessions, read from the
    // settings before every request, are not read again for it.
    emailClient_->keepLoaded(unchanged, db.totalChanges());
    spaceClient_->keepLoaded(unchanged, db.totalChanges());
  };
  // However the flush ends, what was sent is recorded.
  auto recordSent = qScopeGuard([&] {
    if (!self || (settled.empty() && progress.empty())) return;
    try {
      writeSettled({}, {}, true);
    } catch (const std::exception&) {
      CDL_WARN("sync") << "Recording sent playback requests failed:" << currentExceptionText();
    }
  });

  // A row's POST as request() sends it, encoded here: its body names its watch group (the base
  // body does), so request()'s stamp with the device's group would change nothing, and the
  // plain form is copied rather than written out and parsed again (the same text goes out).
  auto post = [&](const QString& path, const OrderedJson& body, std::optional<int64_t> asked) {
    return requestWire(account, path,
                       RelaySubscription::wireBody(Json(body), SyncRoutes::data(path)), asked);
  };
  std::optional<FlushTurn> ahead;  // read while the row before it was on its way
  for (size_t i = 0; i < rows.size(); ++i) {
    for (; released < i; ++released) rows[released].reset();
    if (!considered(i)) continue;  // gone meanwhile, or not for this flush
    if (checkpoints.awaitsCopy()) {
      // Before the last row's success is written: at most that row goes again after a kill.
      QCoro::Task<void> copying = checkpoints.copied();
      co_await std::move(copying);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }
    // The last row's success steps and this row's turn go in one transaction: its turn as read
    // while the last row was on its way when that still holds, else read again after them.
    FlushTurn turn;
    bool holds = false;
    int64_t version = 0;
    int64_t changes = 0;
    // The data version asked here, in the transaction, is the row's one question before its
    // send: the checks on the way to the request and the next row's turn take it too.
    writeSettled(
        [&] {
          version = db.dataVersion();
          changes = db.totalChanges();
          checkAccount(account, version);
          holds = ahead && ahead->index == i;
        },
        [&] {
          holds = holds && ahead->holds(version, changes, touched);
          turn = holds ? std::move(*ahead) : turnOf(i, version);
          writeTurn(turn);
        },
        false);
    ahead.reset();
    const SyncOutboxRow& row = *rows[i];
    while (turn.outcome == FlushTurn::Outcome::awaitsClock) {
      QCoro::Task<OrderedJson> clocking = clockedBody(account, flushBaseBody(row), row.created);
      co_await std::move(clocking);
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
      writeSettled(
          {},
          [&] {
            turn = turnOf(i, std::nullopt);
            writeTurn(turn);
          },
          false);
    }
    if (turn.outcome == FlushTurn::Outcome::stays) continue;
    const bool start = row.path.endsWith(QLatin1String("/start"));
    OrderedJson body = std::move(turn.body);

    std::optional<Json> answer;
    std::optional<RelayApiException> refusal;
    {
      QCoro::Task<Json> sending = post(row.path, body, turn.version);
      // While it is on its way: the next row's turn, and the log copy that a wait will need.
      checkpoints.catchUp();
      for (size_t k = i + 1; k < rows.size() && k <= i + kReadAhead; ++k) {
        try {
          if (!considered(k)) continue;
          ahead = turnOf(k, turn.version);
        } catch (const std::exception& error) {
          // Read again in the row's turn, where its failure ends the flush.
          CDL_DEBUG("sync") << "A queued request's turn was not read ahead:" << error.what();
        }
        break;
      }
      try {
        answer = co_await std::move(sending);
      } catch (const RelayApiException& error) {
        refusal = error;
      }
    }
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    if (refusal && start && refusal->code() == QLatin1String("version_conflict")) {
      // The platform moved on meanwhile: the start goes again as an offline start of its own.
      refusal.reset();
      body["mutation_id"] = toStd(SyncStore::newId());
      body["offline"] = true;
      rewriteOutboxBody(db, account, row.id, body);
      QCoro::Task<Json> resending = post(row.path, body, std::nullopt);
      try {
        answer = co_await std::move(resending);
      } catch (const RelayApiException& error) {
        refusal = error;
      }
      if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    }

    if (refusal) {
      if (!refusedForGood(*refusal)) throw *refusal;
      writeSettled(
          {},
          [&] {
            store_->put(account, QStringLiteral("rejected"), row.id,
                        OrderedJson{{"code", toStd(refusal->code())}, {"body", body}});
            store_->ack(account, row.id);
          },
          false);
      continue;
    }

    // Written before the next row goes, with that row's turn.
    settled.push_back({row.id, std::move(body), std::move(*answer), std::move(turn.session)});
  }
  writeSettled({}, {}, true);
}

void AccountSyncService::reportRejected(const QString& account) {
  const QString kind = QStringLiteral("rejected");
  if (!store_->hasAny(account, kind)) return;
  // The body stays out of the log: the code and the request's id say what was dropped.
  store_->transaction([&] {
    for (const SyncRecord& rejected : store_->all(account, kind)) {
      CDL_WARN("sync") << "The platform refused a queued request for good; it was dropped:"
                       << flushText(rejected.data, "code") << "request" << rejected.id;
      store_->remove(account, kind, rejected.id);
    }
  });
}

}  // namespace cdl
