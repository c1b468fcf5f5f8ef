// Sessions of RelaySubscription: storing, reading, refreshing under the shared lease, adopting,
// account-scoped requests and sign-out.
#include "data/remote_access/relay_subscription.h"

#include "core/async/pool_call.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "platform/secure_store/secure_storage.h"

#include <QCoroTimer>
#include <QDateTime>

namespace cdl {

namespace {

// Each namespace keeps its session record under this one key, so two namespaces can hold separate
// sessions side by side.
const QString kSessionKey = QStringLiteral("session");
const QString kSpaceNamespace = QStringLiteral("sync_space");

// A value that is missing, null or not a string reads as nothing, and so does any field of a
// record that is not an object. An empty string counts as present.
std::optional<QString> sessionText(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// True when the record itself still carries both tokens. A record written by storeSession carries
// a refreshDigest instead, and its tokens lie in the secure store.
bool isPlainSession(const Json& record) {
  return sessionText(record, "accessToken") && sessionText(record, "refreshToken");
}

// The identity a record names: its spaceId, else syncSpaceId, else userId.
std::optional<QString> recordIdentity(const Json& record) {
  // The most specific name wins: {"spaceId": "space_a", "userId": "u1"} gives "space_a".
  // RelaySubscription::identity() keeps the same order, and the two must stay in step.
  if (auto space = sessionText(record, "spaceId")) return space;
  if (auto space = sessionText(record, "syncSpaceId")) return space;
  return sessionText(record, "userId");
}

[[noreturn]] void accountChanged() { throw RelayStateError(QStringLiteral("account_changed")); }

[[noreturn]] void loginRequired() {
  throw RelayApiException(QStringLiteral("login_required"), 401);
}

// Needs an integer expiresIn, so callers check hasIntegerExpiry first. The time counts from this
// machine's clock when the answer is handled: 3600 handled at 12:00:00 UTC gives 13:00:00.
QString expiryAfter(const Json& answer) {
  const qint64 seconds = answer["expiresIn"].get<qint64>();
  return relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(seconds));
}

// 3600 passes, while "3600" and 3600.5 do not. An answer that is not an object has no such key and
// fails too.
bool hasIntegerExpiry(const Json& answer) {
  auto it = answer.find("expiresIn");
  return it != answer.end() && it->is_number_integer();
}

// Where one namespace's session is kept, held by value: a refresh under way keeps using it
// after its client is gone.
struct RelaySessionStore {
  // Not owned: the database must outlive every coroutine that holds this store, whereas the shared
  // pointers below keep their objects alive by themselves.
  sql::Database* db;
  QString ns;
  QString secureKey;
  std::shared_ptr<platform::SecureStorage> secure;
  std::shared_ptr<RelayEngine> engine;
};

Json storedRecord(sql::Database& db, const QString& ns) {
  try {
    return ConfigurationDatabase::readSetting(db, ns, kSessionKey);
  } catch (const nlohmann::json::exception&) {
    return nullptr;  // an unreadable record is no session
  }
}

// Gives the same digest before and after a plain record is moved to the secure store, so leases
// and comparisons made by digest stay valid across the move.
std::optional<QString> storedRefreshDigest(sql::Database& db, const QString& ns) {
  const Json record = storedRecord(db, ns);
  if (!ConfigurationDatabase::isCompleteSession(record)) return std::nullopt;
  if (auto digest = sessionText(record, "refreshDigest")) return digest;
  return relayDigest(*sessionText(record, "refreshToken"));
}

// BEGIN IMMEDIATE takes SQLite's write lock at the start, so what the action reads cannot be
// changed by another writer before it writes. The action must not open a transaction itself, since
// SQLite does not nest BEGIN.
void sessionTransaction(sql::Database& db, const std::function<void()>& action) {
  db.exec("BEGIN IMMEDIATE");
  try {
    action();
    db.exec("COMMIT");
  } catch (...) {
    // A failed rollback is only logged, so the caller still gets the exception that caused it.
    try {
      db.exec("ROLLBACK");
    } catch (const std::exception& e) {
      CDL_WARN("platform") << "Rolling the session transaction back failed:" << e.what();
    }
    throw;
  }
}

// The refresh leases by refresh-token digest: {digest: {"owner", "until"}}. A record of the
// older single-lease form ({"owner", "session", "until"}) reads as its one lease.
Json readRefreshLeases(sql::Database& db) {
  Json stored;
  try {
    stored = ConfigurationDatabase::readSetting(db, QStringLiteral("account_transport"),
                                                QStringLiteral("refresh_lease"));
  } catch (const nlohmann::json::exception&) {
    // An unreadable lease record counts as no leases; otherwise it would block refreshing for
    // good.
    return Json::object();
  }
  if (!stored.is_object()) return Json::object();
  // In the present form every value is an object, so a string under "session" marks the older
  // form: {"owner": "a", "session": "d1", "until": 5} becomes {"d1": {"owner": "a", "until": 5}}.
  if (const std::optional<QString> digest = sessionText(stored, "session")) {
    Json lease = stored;
    lease.erase("session");
    return Json{{toStd(*digest), lease}};
  }
  return stored;
}

void writeRefreshLeases(sql::Database& db, const Json& leases) {
  // An empty map is stored as null, which readRefreshLeases turns back into an empty object.
  ConfigurationDatabase::writeSetting(db, QStringLiteral("account_transport"),
                                      QStringLiteral("refresh_lease"),
                                      leases.empty() ? Json() : leases);
}

// Takes the database and plain values rather than a client, so it also works once the client is
// gone. Only the owner's lease is erased: if it ran out and another instance took it over, that
// newer lease stays.
void releaseRefreshLease(sql::Database& db, const QString& owner, const QString& digest) {
  sessionTransaction(db, [&db, &owner, &digest] {
    Json leases = readRefreshLeases(db);
    const auto it = leases.find(toStd(digest));
    if (it == leases.end() || !it->is_object() || sessionText(*it, "owner") != owner) return;
    leases.erase(it);
    writeRefreshLeases(db, leases);
  });
}

// Stores the session (tokens to the secure store, the rest with refreshDigest to the settings),
// or signs out; announces an identity change. Gives the record now stored, none after sign-out.
QCoro::Task<std::optional<Json>> storeSession(RelaySessionStore store,
                                              std::optional<Json> session) {
  // Read before anything is written, because the identity comparison at the end needs the old
  // record.
  const Json previous = storedRecord(*store.db, store.ns);
  std::optional<Json> stored;
  std::optional<QString> now;
  if (session) {
    Json record = *session;
    // A record without tokens, such as one loaded and saved again with a new syncSpaceId, skips
    // this branch: its secure entry stays as it is and its refreshDigest still matches.
    if (isPlainSession(record)) {
      const QString refresh = *sessionText(record, "refreshToken");
      Json entry = {{"accessToken", toStd(*sessionText(record, "accessToken"))},
                    {"refreshToken", toStd(refresh)}};
      // The secure entry is written before the record. If this write throws, the record has not
      // been touched; a reader that sees the new entry early waits for the record in tokensOf.
      QCoro::Task<void> writing = store.secure->write(store.secureKey, fromStd(entry.dump()));
      co_await std::move(writing);
      record.erase("accessToken");
      record.erase("refreshToken");
      record["refreshDigest"] = toStd(relayDigest(refresh));
    }
    // Written also when the client went during the secure write: the record must name the
    // tokens now in the secure store.
    ConfigurationDatabase::writeSetting(*store.db, store.ns, kSessionKey, record);
    if (store.ns == kSpaceNamespace)
      ConfigurationDatabase::writeSetting(*store.db, QStringLiteral("remote_access"),
                                          QStringLiteral("identity"), "space");
    now = recordIdentity(record);
    stored = std::move(record);
  } else {
    // The record goes before the secure entry, so if the removal fails there is already no record
    // left that names a session.
    ConfigurationDatabase::writeSetting(*store.db, store.ns, kSessionKey, nullptr);
    QCoro::Task<void> removing = store.secure->remove(store.secureKey);
    co_await std::move(removing);
  }
  // After sign-out `now` is empty, so any earlier identity counts as changed. A refresh that keeps
  // the same space announces nothing.
  if (recordIdentity(previous) != now) store.engine->announceIdentityChange();
  co_return stored;
}

}  // namespace

Json RelaySubscription::readRecord() { return storedRecord(db_, options_.ns); }

std::optional<QString> RelaySubscription::storedDigest() {
  return storedRefreshDigest(db_, options_.ns);
}

void RelaySubscription::load() {
  load(assumedVersion_ ? *assumedVersion_ : db_.dataVersion(), db_.totalChanges());
}

// The cached copy is valid only while both counters match. On a hit session_ is set again too, as
// it may have been reset since the last read.
void RelaySubscription::load(int64_t version, int64_t changes) {
  // Asked before every request: nothing written since the last read, by this connection or
  // another, leaves the record as it was read.
  if (loaded_ && loaded_->dataVersion == version && loaded_->changes == changes) {
    session_ = loaded_->session;
    return;
  }
  // Both are cleared before the read, so an exception from it leaves no session instead of an
  // outdated one.
  loaded_.reset();
  session_.reset();
  session_ = readSession();
  // The counters are those from before the read. A write that lands in between makes the next load
  // read again instead of being missed.
  loaded_ = LoadedSession{version, changes, session_};
}

std::optional<Json> RelaySubscription::readSession() {
  const Json record = readRecord();
  if (!ConfigurationDatabase::isCompleteSession(record)) return std::nullopt;
  Json copy = record;
  // An account record without a syncSpaceId gets one from the migration noted for its user: with
  // "u1" mapped to "space_x", the session reads as belonging to "space_x". This changes only the
  // copy in memory; the record follows when that session is saved.
  if (options_.ns == QLatin1String("relay_account") && !sessionText(copy, "syncSpaceId")) {
    if (auto user = sessionText(copy, "userId")) {
      Json moved;
      try {
        moved =
            ConfigurationDatabase::readSetting(db_, QStringLiteral("sync_space_migrations"), *user);
      } catch (const nlohmann::json::exception&) {
        moved = nullptr;
      }
      if (moved.is_string()) copy["syncSpaceId"] = moved;
    }
  }
  return copy;
}

// Like the accessors below, this answers from session_ in memory; call load() first where the
// stored record may have changed.
std::optional<QString> RelaySubscription::userId() const {
  return session_ ? sessionText(*session_, "userId") : std::nullopt;
}

std::optional<QString> RelaySubscription::email() const {
  return session_ ? sessionText(*session_, "email") : std::nullopt;
}

std::optional<QString> RelaySubscription::syncSpaceId() const {
  if (!session_) return std::nullopt;
  if (auto space = sessionText(*session_, "spaceId")) return space;
  return sessionText(*session_, "syncSpaceId");
}

std::optional<QString> RelaySubscription::identity() const {
  if (auto space = syncSpaceId()) return space;
  return userId();
}

// The session must last more than 30 seconds longer, so a token does not run out on its way. At
// 12:00:00 an expiry of 12:00:30 is no longer fresh, while 12:00:31 is. A missing or unreadable
// expiry counts as expired and leads to a refresh.
bool RelaySubscription::freshSession() const {
  if (!session_) return false;
  const auto text = sessionText(*session_, "expiresAt");
  if (!text) return false;
  const QDateTime ends = relayExpiryTime(*text);
  return ends.isValid() && ends > QDateTime::currentDateTimeUtc().addSecs(30);
}

// Either name is accepted, so a caller that knows the account by its user id still matches after a
// space id has been added to the session.
bool RelaySubscription::matchesIdentity(const QString& id) const {
  return (userId() && *userId() == id) || (syncSpaceId() && *syncSpaceId() == id);
}

void RelaySubscription::checkExpected(const std::optional<QString>& expectedAccount) const {
  if (expectedAccount && !matchesIdentity(*expectedAccount)) accountChanged();
}

// Gives the tokens only if they belong to the given record or to the one stored now, judged by the
// digest of the refresh token. Nothing comes back when the secure entry is missing, unreadable or
// stays out of step.
QCoro::Task<std::optional<RelaySubscription::Tokens>> RelaySubscription::tokensOf(Json record) {
  if (isPlainSession(record)) {
    std::optional<Tokens> plain =
        Tokens{*sessionText(record, "accessToken"), *sessionText(record, "refreshToken")};
    co_return plain;
  }
  std::optional<QString> digest = sessionText(record, "refreshDigest");
  if (!digest) co_return std::nullopt;
  // The client may be destroyed during the awaits below, so the store and key are held as locals
  // and `self` is checked before members are touched again.
  QPointer<RelaySubscription> self(this);
  std::shared_ptr<platform::SecureStorage> secure = secure_;
  const QString key = secureKey();
  // Another instance writes the secure entry just before its record: an entry one session
  // ahead of the record is given a moment for the record to follow.
  for (int attempt = 0;; ++attempt) {
    QCoro::Task<std::optional<QString>> reading = secure->read(key);
    std::optional<QString> stored;
    try {
      stored = co_await std::move(reading);
    } catch (const std::exception& e) {
      CDL_WARN("platform") << "The platform session could not be read:" << e.what();
    }
    if (!self || !stored) co_return std::nullopt;
    const std::optional<Json> entry = tryParseJson(stored->toUtf8());
    if (!entry) co_return std::nullopt;
    const auto access = sessionText(*entry, "accessToken");
    const auto refresh = sessionText(*entry, "refreshToken");
    if (!access || !refresh) co_return std::nullopt;
    const QString held = relayDigest(*refresh);
    const std::optional<QString> current = storedDigest();
    if (held == *digest || held == current) {
      std::optional<Tokens> tokens = Tokens{*access, *refresh};
      co_return tokens;
    }
    // At most ten reads with nine pauses of 50 ms between them, so about 450 ms of waiting besides
    // the reads. With no stored digest the session has ended and there is nothing to wait for.
    if (attempt >= 9 || !current) co_return std::nullopt;
    // The record may have moved on during the read, so the next round compares with its newest
    // digest.
    digest = current;
    QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(50));
    co_await std::move(pausing);
    if (!self) co_return std::nullopt;
  }
}

// Moves tokens still lying in the settings record to the secure store. A record already moved, or
// none at all, returns at once, so accountToken can call this each time.
QCoro::Task<void> RelaySubscription::movePlainRecord() {
  const Json record = readRecord();
  if (!isPlainSession(record)) co_return;
  QPointer<RelaySubscription> self(this);
  const QString refresh = *sessionText(record, "refreshToken");
  Json entry = {{"accessToken", toStd(*sessionText(record, "accessToken"))},
                {"refreshToken", toStd(refresh)}};
  std::shared_ptr<platform::SecureStorage> secure = secure_;
  QCoro::Task<void> writing = secure->write(secureKey(), fromStd(entry.dump()));
  co_await std::move(writing);
  if (!self) co_return;
  // The old row's bytes are overwritten, not just freed, and the log of earlier page versions is
  // emptied, so no copy of the tokens stays in the files.
  db_.exec("PRAGMA secure_delete = ON");
  bool moved = false;
  try {
    // The record is read again under the write lock, because a sign-out or a new session may have
    // landed during the secure write. Only a record with the same refresh token is stripped; any
    // other stays as found.
    refreshTransaction([this, &refresh, &moved] {
      Json again = readRecord();
      if (!isPlainSession(again) || *sessionText(again, "refreshToken") != refresh) return;
      again.erase("accessToken");
      again.erase("refreshToken");
      again["refreshDigest"] = toStd(relayDigest(refresh));
      ConfigurationDatabase::writeSetting(db_, options_.ns, kSessionKey, again);
      moved = true;
    });
  } catch (...) {
    db_.exec("PRAGMA secure_delete = OFF");
    throw;
  }
  db_.exec("PRAGMA secure_delete = OFF");
  // If nothing was moved there are no freed tokens to clear. An in-memory database has no log
  // file, and opening ":memory:" again would give a different, empty database.
  if (!moved || db_.path() == QLatin1String(":memory:")) co_return;
  // On a connection of its own off this thread: emptying the log waits for every reader on it
  // (the sync's cycles read the configuration at start), for as long as they read.
  auto checkpoint = [path = db_.path()] {
    try {
      sql::Database own = sql::Database::open(path);
      // A new connection has no busy handler, and without one the checkpoint gives up at once
      // while a reader is on the log, leaving the tokens in it.
      own.exec("PRAGMA busy_timeout = 5000");
      if (own.queryInt("PRAGMA wal_checkpoint(TRUNCATE)").value_or(1) != 0)
        CDL_INFO("platform") << "The configuration log was not emptied: a reader stayed on it";
    } catch (const std::exception& e) {
      CDL_INFO("platform") << "The configuration log was not emptied:" << e.what();
    }
  };
  QCoro::Task<void> emptying = runOnPool(std::move(checkpoint));
  co_await std::move(emptying);
}

void RelaySubscription::refreshTransaction(const std::function<void()>& action) {
  sessionTransaction(db_, action);
}

QCoro::Task<void> RelaySubscription::save(std::optional<Json> session) {
  QPointer<RelaySubscription> self(this);
  // Cleared before the wait, so code running meanwhile no longer sees the session that is being
  // signed out.
  if (!session) session_.reset();
  QCoro::Task<std::optional<Json>> storing =
      storeSession({&db_, options_.ns, secureKey(), secure_, engine_}, std::move(session));
  std::optional<Json> stored = co_await std::move(storing);
  // Takes the record as stored, which has a refreshDigest in place of the tokens.
  if (self) session_ = std::move(stored);
}

// Throws before anything is stored unless every condition holds. A missing identityType fails as
// well, since an empty optional differs from the expected text.
void RelaySubscription::checkSpaceSession(const Json& map) const {
  const auto type = sessionText(map, "identityType");
  const auto user = sessionText(map, "userId");
  const auto access = sessionText(map, "accessToken");
  const auto refresh = sessionText(map, "refreshToken");
  if (options_.ns != kSpaceNamespace || type != QStringLiteral("sync-space") || !user ||
      !user->startsWith(QLatin1String("space_")) || !access ||
      !access->startsWith(options_.spaceAccessPrefix) || !refresh ||
      !refresh->startsWith(options_.spaceRefreshPrefix) || !hasIntegerExpiry(map))
    throw FormatError(QStringLiteral("Invalid sync space session"));
}

QCoro::Task<void> RelaySubscription::adoptSpaceSession(Json map) {
  checkSpaceSession(map);
  Json session = map;
  // The answer gives a duration, but freshSession reads a point in time, so it has to be fixed
  // now.
  session["expiresAt"] = toStd(expiryAfter(map));
  QCoro::Task<void> saving = save(session);
  co_await std::move(saving);
}

QCoro::Task<void> RelaySubscription::rememberSyncSpace(QString spaceId, QString expectedAccount,
                                                       bool activate) {
  load();
  // No session, another account and a space id without the "space_" prefix all end as
  // account_changed, before anything is written.
  if (!session_ || !matchesIdentity(expectedAccount) ||
      !spaceId.startsWith(QLatin1String("space_")))
    accountChanged();
  Json session = *session_;
  session["syncSpaceId"] = toStd(spaceId);
  if (activate && options_.ns != kSpaceNamespace)
    ConfigurationDatabase::writeSetting(db_, QStringLiteral("remote_access"),
                                        QStringLiteral("identity"), "email_space");
  QCoro::Task<void> saving = save(session);
  co_await std::move(saving);
}

// Gives an access token good for at least the next moments: plain tokens are moved, the session is
// loaded and checked, refreshed if it is near its end, and only then are the tokens read.
// queuedToken and currentAccount call this while holding an engine turn, which keeps the steps of
// queued callers apart.
QCoro::Task<QString> RelaySubscription::accountToken(std::optional<QString> expectedAccount) {
  QPointer<RelaySubscription> self(this);
  QCoro::Task<void> moving = movePlainRecord();
  co_await std::move(moving);
  if (!self) loginRequired();
  load();
  if (!session_) loginRequired();
  checkExpected(expectedAccount);
  if (!freshSession()) {
    QCoro::Task<void> refreshing = refreshSession(expectedAccount);
    co_await std::move(refreshing);
    if (!self) loginRequired();
  }
  // Loaded and checked again because the record may have been replaced during the refresh, by this
  // client or by another instance.
  load();
  if (!session_) loginRequired();
  checkExpected(expectedAccount);
  QCoro::Task<std::optional<Tokens>> reading = tokensOf(*session_);
  const std::optional<Tokens> tokens = co_await std::move(reading);
  if (!tokens) loginRequired();
  const QString access = tokens->access;
  co_return access;
}

// One lease per refresh token: a refresh of one token never takes over the lease of another
// that is in flight, which would let a third instance spend that token twice.
bool RelaySubscription::takeLease(const QString& digest) {
  bool held = false;
  refreshTransaction([this, &digest, &held] {
    Json leases = readRefreshLeases(db_);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A lease with a missing or non-integer "until" counts as run out, so a damaged entry cannot
    // block a token for ever.
    const auto live = [now](const Json& lease) {
      return lease.is_object() && lease.contains("until") && lease["until"].is_number_integer() &&
             lease["until"].get<qint64>() > now;
    };
    const auto mine = leases.find(toStd(digest));
    // Only a live lease of another owner stops us. Our own lease, one that ran out and one without
    // an owner are all taken over.
    if (mine != leases.end() && live(*mine) && sessionText(*mine, "owner") &&
        *sessionText(*mine, "owner") != owner_)
      return;
    // Leases that ran out are dropped here, so the map does not grow with each spent token.
    // Erasing can invalidate `mine`, which is not used after this point.
    for (auto it = leases.begin(); it != leases.end();)
      it = live(*it) ? std::next(it) : leases.erase(it);
    // The lease lasts 45 seconds: taken at 1000 ms it holds until 46000, and from 46000 on another
    // instance may take it. That limits the wait if the holder dies without releasing it.
    leases[toStd(digest)] = {{"owner", toStd(owner_)}, {"until", now + 45000}};
    writeRefreshLeases(db_, leases);
    held = true;
  });
  return held;
}

void RelaySubscription::releaseLease(const QString& digest) {
  releaseRefreshLease(db_, owner_, digest);
}

QCoro::Task<void> RelaySubscription::refreshSession(std::optional<QString> expectedAccount) {
  QPointer<RelaySubscription> self(this);
  sql::Database& db = db_;  // the lease is released also after this client went
  const QString owner = owner_;
  // Each round starts from the stored record, so a refresh finished by another instance ends the
  // loop through freshSession. A busy lease and an outcome of `retry` each use up one attempt.
  for (int attempt = 0; attempt < options_.leaseAttempts; ++attempt) {
    load();
    if (!session_) loginRequired();
    checkExpected(expectedAccount);
    if (freshSession()) co_return;
    QCoro::Task<std::optional<Tokens>> reading = tokensOf(*session_);
    const std::optional<Tokens> tokens = co_await std::move(reading);
    if (!self || !tokens) loginRequired();
    const QString refresh = tokens->refresh;
    const QString digest = relayDigest(refresh);
    if (!takeLease(digest)) {
      if (options_.onLeaseBusy) options_.onLeaseBusy();
      QCoro::Task<> pausing = QCoro::sleepFor(options_.leaseStep);
      co_await std::move(pausing);
      if (!self) loginRequired();
      continue;
    }
    QCoro::Task<HeldRefresh> holding = refreshHeld(refresh, digest, expectedAccount);
    HeldRefresh outcome = HeldRefresh::retry;
    std::exception_ptr failure;
    try {
      outcome = co_await std::move(holding);
    } catch (...) {
      failure = std::current_exception();
    }
    // Also when this client went meanwhile: other instances would wait out the lease.
    releaseRefreshLease(db, owner, digest);
    // With the client gone a successful refresh returns quietly; accountToken then sees its own
    // `self` cleared and reports login_required.
    if (!self) {
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    if (failure) std::rethrow_exception(failure);
    if (outcome == HeldRefresh::done) co_return;
  }
  throw RelayApiException(QStringLiteral("account_refresh_busy"), 503);
}

QCoro::Task<RelaySubscription::HeldRefresh> RelaySubscription::refreshHeld(
    QString refresh, QString digest, std::optional<QString> expectedAccount) {
  QPointer<RelaySubscription> self(this);
  // Checked again under the lease, as another instance may have refreshed between reading the
  // tokens and taking it.
  load();
  if (!session_) loginRequired();
  checkExpected(expectedAccount);
  if (freshSession()) co_return HeldRefresh::done;
  // The lease covers one token only. If it was taken for digest d1 and the record now names d2,
  // the caller must start over and take a lease for d2.
  if (storedDigest() != digest) co_return HeldRefresh::retry;
  const Json old = *session_;
  const RelaySessionStore store{&db_, options_.ns, secureKey(), secure_, engine_};
  const QString path = options_.ns == kSpaceNamespace ? spaceRoutePath(QStringLiteral("/refresh"))
                                                      : QStringLiteral("/v1/auth/sessions/refresh");
  Json body = {{"refreshToken", toStd(refresh)}};
  // The platform spends the refresh token on receipt, so the answer is stored even when this
  // client is destroyed meanwhile: from here on only `store` and locals are used.
  std::shared_ptr<net::HttpClient> http = refreshHttp_;
  std::optional<QByteArray> wire = wireBody(body, path);
  QCoro::Task<Json> sending = requestVia(http, path, "POST", std::move(wire), std::nullopt);
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await std::move(sending);
  } catch (...) {
    // Kept for later because C++ allows no co_await inside a catch handler, and clearing the
    // session needs one.
    failure = std::current_exception();
  }
  if (failure) {
    bool refused = false;
    try {
      std::rethrow_exception(failure);
    } catch (const RelayApiException& e) {
      // Only a 401 means the refresh token was refused. Other failures, such as a lost connection
      // or a 503, keep the session for a later try.
      refused = e.status() == 401;
    } catch (const std::exception&) {
    }
    // The session is cleared only while the record still names the refused token; one stored
    // meanwhile by a new sign-in stays.
    if (refused && storedRefreshDigest(*store.db, store.ns) == digest) {
      if (self) session_.reset();
      QCoro::Task<std::optional<Json>> clearing = storeSession(store, std::nullopt);
      co_await std::move(clearing);
    }
    std::rethrow_exception(failure);
  }
  // A sign-out or another sign-in during the request wins: the renewed tokens are dropped instead
  // of bringing the old session back.
  if (storedRefreshDigest(*store.db, store.ns) != digest) accountChanged();
  if (!hasIntegerExpiry(answer) || !sessionText(answer, "accessToken") ||
      !sessionText(answer, "refreshToken"))
    throw RelayApiException(QStringLiteral("invalid_response"), 200);
  Json renewed = answer;
  // The identity comes from the old session and overrides the answer, so a refresh cannot move the
  // session to another space or user. An old spaceId "space_a" is written as syncSpaceId "space_a"
  // too.
  std::optional<QString> space = sessionText(old, "spaceId");
  if (!space) space = sessionText(old, "syncSpaceId");
  if (space) renewed["syncSpaceId"] = toStd(*space);
  renewed["email"] = old.is_object() && old.contains("email") ? old["email"] : Json(nullptr);
  if (auto user = sessionText(old, "userId")) renewed["userId"] = toStd(*user);
  // Fields of the old session that the refresh answer does not repeat stay.
  for (const char* key : {"spaceId", "identityType"})
    if (!renewed.contains(key) && old.contains(key)) renewed[key] = old[key];
  renewed["expiresAt"] = toStd(expiryAfter(answer));
  QCoro::Task<std::optional<Json>> saving = storeSession(store, renewed);
  std::optional<Json> stored = co_await std::move(saving);
  if (self) session_ = std::move(stored);
  co_return HeldRefresh::done;
}

// The turn lives until this coroutine ends, so the queue is held while a token is fetched or
// refreshed but not during the request that uses it.
QCoro::Task<QString> RelaySubscription::queuedToken(std::optional<QString> expectedAccount) {
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<std::unique_ptr<RelayEngine::Turn>> entering = RelayEngine::enter(engine);
  std::unique_ptr<RelayEngine::Turn> turn = co_await std::move(entering);
  QCoro::Task<QString> taking = accountToken(expectedAccount);
  QString token = co_await std::move(taking);
  co_return token;
}

QCoro::Task<Json> RelaySubscription::currentAccount(QString path,
                                                    std::optional<QString> expectedAccount,
                                                    QByteArray method, std::optional<Json> body) {
  QPointer<RelaySubscription> self(this);
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<std::unique_ptr<RelayEngine::Turn>> entering = RelayEngine::enter(engine);
  // Unlike in accountExchange, the turn is kept through the request and the save, since the answer
  // is merged into the stored session.
  std::unique_ptr<RelayEngine::Turn> turn = co_await std::move(entering);
  QCoro::Task<QString> taking = accountToken(expectedAccount);
  const QString token = co_await std::move(taking);
  if (!self) accountChanged();
  // Notes which session the request is sent for. If the stored digest differs when the answer
  // arrives, the answer belongs to a session no longer in place and must not be merged into the
  // new one.
  const std::optional<QString> inHand = storedDigest();
  QCoro::Task<Json> sending = request(path, method, std::move(body), token);
  Json answer = co_await std::move(sending);
  if (!self || !inHand || storedDigest() != inHand) accountChanged();
  load();
  if (!session_) accountChanged();
  Json session = *session_;
  if (auto user = sessionText(answer, "userId")) session["userId"] = toStd(*user);
  // The session holds no tokens here, so this rewrites the record only. It announces an identity
  // change if the answer's userId alters the identity.
  QCoro::Task<void> saving = save(session);
  co_await std::move(saving);
  co_return answer;
}

QCoro::Task<Json> RelaySubscription::requestAccount(QString path,
                                                    std::optional<QString> expectedAccount,
                                                    QByteArray method, std::optional<Json> body) {
  const QString current = QStringLiteral("/v1/auth/accounts/current");
  if (options_.ns == kSpaceNamespace && path == current)
    path = spaceRoutePath(QStringLiteral("/me"));
  // Checked after the rewrite above, so a space session's path has to pass as well.
  const bool allowed = path.startsWith(QLatin1String("/v1/spaces/")) ||
                       path.startsWith(QLatin1String("/v1/data/")) || path == current;
  if (!allowed) throw RelayArgumentError(QStringLiteral("Unsupported account route"));
  // These answers can carry the userId to be stored, so they go through currentAccount and its
  // turn.
  if (path == current || path == QLatin1String("/v1/spaces/sessions/current")) {
    QCoro::Task<Json> asking = currentAccount(path, expectedAccount, method, std::move(body));
    Json answer = co_await std::move(asking);
    co_return answer;
  }
  std::optional<QByteArray> wire;
  if (body) wire = wireBody(*body, path);
  QCoro::Task<Json> sending = accountExchange(path, expectedAccount, method, std::move(wire));
  Json answer = co_await std::move(sending);
  co_return answer;
}

QCoro::Task<Json> RelaySubscription::requestAccountWire(QString path,
                                                        std::optional<QString> expectedAccount,
                                                        QByteArray method, QByteArray wire,
                                                        bool checkAfter) {
  // Takes a body already in wire form. Both routes for the current session are refused, because
  // their answers must be merged into the record and accountExchange does not do that.
  const bool allowed =
      path.startsWith(QLatin1String("/v1/spaces/")) || path.startsWith(QLatin1String("/v1/data/"));
  if (!allowed || path == QLatin1String("/v1/spaces/sessions/current"))
    throw RelayArgumentError(QStringLiteral("Unsupported account route"));
  QCoro::Task<Json> sending =
      accountExchange(path, expectedAccount, method, std::move(wire), checkAfter);
  Json answer = co_await std::move(sending);
  co_return answer;
}

QCoro::Task<Json> RelaySubscription::accountExchange(QString path,
                                                     std::optional<QString> expectedAccount,
                                                     QByteArray method,
                                                     std::optional<QByteArray> wire,
                                                     bool checkAfter) {
  QPointer<RelaySubscription> self(this);
  // The token is taken in the queue; the request itself goes outside it, so a call queued behind
  // this one never waits for the answer.
  QCoro::Task<QString> taking = queuedToken(expectedAccount);
  const QString token = co_await std::move(taking);
  if (!self) accountChanged();
  QCoro::Task<Json> sending = requestVia({}, path, method, std::move(wire), token);
  Json answer = co_await std::move(sending);
  if (!self) accountChanged();
  // If the account was switched during the request, the caller gets account_changed and not an
  // answer for the earlier account. The request itself has been carried out by then.
  if (expectedAccount && checkAfter) {
    load();
    checkExpected(expectedAccount);
  }
  co_return answer;
}

QCoro::Task<void> RelaySubscription::logout() {
  QPointer<RelaySubscription> self(this);
  // Noted before waiting for a turn, so that a different user who signs in meanwhile is not signed
  // out below.
  const std::optional<QString> user = userId();
  std::exception_ptr failure;
  {
    std::shared_ptr<RelayEngine> engine = engine_;
    QCoro::Task<std::unique_ptr<RelayEngine::Turn>> entering = RelayEngine::enter(engine);
    std::unique_ptr<RelayEngine::Turn> turn = co_await std::move(entering);
    if (!self) co_return;
    if (session_) {
      const QString path = options_.ns == kSpaceNamespace
                               ? spaceRoutePath(QStringLiteral("/logout"))
                               : QStringLiteral("/v1/auth/sessions/logout");
      QCoro::Task<Json> sending = authenticated(path, "POST", Json::object(), user);
      try {
        co_await std::move(sending);
      } catch (...) {
        // Held back so that the local sign-out still happens when the request fails; the caller
        // gets the error at the end, after the turn has been given up.
        failure = std::current_exception();
      }
      if (!self) co_return;
    }
    load();
    // Loaded again because the request may have ended with another session in place. It is cleared
    // only if it still has the user noted at the start.
    if (session_ && userId() == user) {
      QCoro::Task<void> clearing = save(std::nullopt);
      co_await std::move(clearing);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace cdl
