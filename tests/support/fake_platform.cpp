/*
 * Plays the platform's HTTPS API in memory: each request is logged, matched against scripted
 * faults and then against a table of route handlers, whose JSON answer goes back with the delivery
 * that a fault may ask for. Handlers that need a session call authorize() to turn the bearer token
 * into a Session, then spaceOf() to find whose books to use. Writes with a mutation id keep their
 * accepted answer and repeat it, so a retry changes nothing. Resource, configuration, source and
 * progress writes also go through publish() into a feed per owner, which GET /v1/data/changes
 * reads in pages.
 */
#include "tests/support/fake_platform.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QUuid>
#include <cstring>

#include "data/storage/server_environment.h"

namespace cdl::test {

// A body that is no object, a missing key and a value of another type all give an empty string.
// Handlers can therefore check a required text with isEmpty() alone, even when the body did not
// parse.
QString platformText(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

namespace {

// Each byte becomes two hex digits, so randomHex(8) gives 16 characters.
QString randomHex(int bytes) {
  QByteArray out(bytes, Qt::Uninitialized);
  for (int i = 0; i < bytes; ++i) out[i] = char(QRandomGenerator::global()->bounded(256));
  return QString::fromLatin1(out.toHex());
}

// A query component as a form decodes it: "+" is a blank.
QString queryValue(const QByteArray& target, const QByteArray& name) {
  const qsizetype question = target.indexOf('?');
  if (question < 0) return {};
  // The first pair with the name wins, and names are compared as sent, without decoding. A pair
  // without "=" is passed over, so "?a&a=1" gives "1" for a.
  for (const QByteArray& pair : target.mid(question + 1).split('&')) {
    const qsizetype equals = pair.indexOf('=');
    if (equals < 0 || pair.left(equals) != name) continue;
    QByteArray value = pair.mid(equals + 1);
    // Done before percent decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
    // The other order would turn both into blanks.
    value.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
  }
  return {};
}

}  // namespace

PlatformAnswer PlatformAnswer::error(int status, const QByteArray& code) {
  PlatformAnswer answer;
  answer.status = status;
  // The JSON library reads a braced list of pairs that start with a string as an object, so this
  // makes {"error": {"code": "not_found"}} for the code not_found.
  answer.body = {{"error", {{"code", code.toStdString()}}}};
  return answer;
}

FakePlatform::FakePlatform(const TestCa& ca, QObject* parent) : QObject(parent), server_(ca) {
  server_.setHandler([this](const FakeRequest& request) { return answer(request); });
  // The order of these calls matters, because route() puts new entries in front. The device
  // registration of installSyncRoutes() is found before the one of installRoutes(), and the
  // playback prefix of installCatalogRoutes() before that of installPlaybackRoutes().
  installRoutes();
  installSyncRoutes();
  installSpaceKeyRoutes();
  installRecoveryRoutes();
  installPlaybackRoutes();
  installCatalogRoutes();
  installConfigRoutes();
  installChangeRoutes();
  installOverviewRoutes();
  installPairingRoutes();
  installConnectorRoutes();
}

QString FakePlatform::queryParameter(const QByteArray& target, const QByteArray& name) {
  return queryValue(target, name);
}

bool FakePlatform::listen(quint16 port) { return server_.listen(port); }

QUrl FakePlatform::origin() const {
  return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server_.port()));
}

// With prefix set, the entry takes every path that starts with the given one. The search stops at
// the first match, so a broad prefix added after an exact route of the same method hides that
// route if it covers its path.
void FakePlatform::route(const QByteArray& method, const QByteArray& path, Route route,
                         bool prefix) {
  // Later entries win, so a test or a later work order can replace a route.
  routes_.prepend({method, path, prefix, std::move(route)});
}

// Faults for one method and path queue up and are used in the order they were added. The path must
// equal the request's path in full, even where the route that would answer is a prefix.
void FakePlatform::fault(const QByteArray& method, const QByteArray& path, PlatformFault fault) {
  faults_[method + ' ' + path].append(fault);
}

// Touches only the access tokens that exist now. The refresh tokens stay usable, so a client can
// recover through a refresh route, and sessions issued later start unexpired.
void FakePlatform::expireSession(const QString& subject) {
  for (Session& session : sessions_)
    if (session.subject == subject) session.accessExpired = true;
}

// Counts what arrived, not what succeeded: requests that met a fault, a refusal or a 404 are in
// the log too.
int FakePlatform::count(const QByteArray& method, const QByteArray& path) const {
  return int(std::count_if(log_.begin(), log_.end(), [&](const PlatformRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// The id returned here is the subject of the account's sessions, as expireSession() expects it.
// Emails are not compared, so adding the same one twice makes two accounts.
QString FakePlatform::addAccount(const QString& email, const QString& password) {
  Account account;
  account.id = QStringLiteral("acct_") + randomHex(8);
  account.email = email;
  account.password = password;
  accounts_.insert(account.id, account);
  return account.id;
}

// Gives null for an unknown id. The pointer leads into accounts_, so do not keep it across
// addAccount(), which inserts there.
FakePlatform::Account* FakePlatform::account(const QString& id) {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &*it;
}

QString FakePlatform::addSpace() {
  const QString id = QStringLiteral("space_") + randomHex(8);
  spaces_.insert(id);
  return id;
}

FakePlatform::Session& FakePlatform::issue(const QString& subject, bool space) {
  Session session;
  // The serial goes into both tokens and rises with each session, so two sessions cannot share a
  // token even if their random parts were equal. The first account session might get "at_1_" and
  // 24 hex digits.
  const QString serial = QString::number(++serial_);
  session.access = (space ? ServerEnvironment::spaceAccessTokenPrefix() : QStringLiteral("at_")) +
                   serial + QLatin1Char('_') + randomHex(12);
  session.refresh = (space ? ServerEnvironment::spaceRefreshTokenPrefix() : QStringLiteral("rt_")) +
                    serial + QLatin1Char('_') + randomHex(12);
  session.subject = subject;
  session.space = space;
  sessions_.append(session);
  // The reference points into sessions_, and the next issue() appends to that list and may move
  // its elements. Use it at once, or copy what is needed.
  return sessions_.last();
}

// Expired and logged-out sessions are found as well, so a caller that cares must test the flags
// itself, as authorize() does. The pointer is good only until the next issue().
FakePlatform::Session* FakePlatform::sessionByAccess(const QString& token) {
  for (Session& session : sessions_)
    if (session.access == token) return &session;
  return nullptr;
}

// Looks the token up without authorize(), so asking has no side effect and a request whose session
// has since expired still counts for its client. A request without a known token gives an empty
// name.
QString FakePlatform::clientOf(const PlatformRequest& request) {
  const Session* session = request.bearer.isEmpty() ? nullptr : sessionByAccess(request.bearer);
  return session ? session->client : QString();
}

// An empty client counts the requests that have no known session, together with those whose
// session has no client name.
int FakePlatform::count(const QByteArray& method, const QByteArray& path, const QString& client) {
  return int(std::count_if(log_.begin(), log_.end(), [&](const PlatformRequest& r) {
    return r.method == method && r.path == path && clientOf(r) == client;
  }));
}

void FakePlatform::setResources(const QString& space, const QString& kind, Json items) {
  // Replaces the whole list of that kind. A listing that is being paged continues in the new list,
  // since its cursor is only an offset.
  resources_[space][kind] = std::move(items);
}

// A space session has the space itself as its subject, while an account session reaches it through
// the account's link. Empty means that no space is linked, which callers either refuse or replace
// with the account's own id.
QString FakePlatform::spaceOf(const Session& session) {
  if (session.space) return session.subject;
  const Account* owner = account(session.subject);
  return owner ? owner->space : QString();
}

PlatformAnswer FakePlatform::issueAnswer(const Session& session) {
  PlatformAnswer answer;
  // The lifetime is only reported to the client. No clock runs against it here: a token expires
  // when accessExpired is set, by expireSession() or by a refresh.
  answer.body = {{"accessToken", toStd(session.access)},
                 {"refreshToken", toStd(session.refresh)},
                 {"expiresIn", expiresIn_}};
  if (session.space) {
    answer.body["spaceId"] = toStd(session.subject);
    answer.body["identityType"] = "space";
  }
  return answer;
}

// Gives the session or the refusal that the handler must return as it is. The order of the checks
// decides the code: a session that is both logged out and expired answers invalid_token, not
// token_expired.
std::variant<FakePlatform::Session*, PlatformAnswer> FakePlatform::authorize(
    const PlatformRequest& request) {
  if (request.bearer.isEmpty()) return PlatformAnswer::error(401, "authentication_required");
  // remove() is true only if the token was in the set and takes it out, so each entry refuses one
  // request and the next one with the same token goes on to the normal checks.
  if (refused_.remove(request.bearer)) return PlatformAnswer::error(401, "invalid_token");
  Session* session = sessionByAccess(request.bearer);
  if (!session || session->loggedOut) return PlatformAnswer::error(401, "invalid_token");
  if (session->accessExpired) return PlatformAnswer::error(401, "token_expired");
  if (auto revoked = revokedDeviceRefusal(request, *session)) return *revoked;
  // Space sessions have no account behind them, so only account sessions can fail here. A handler
  // that gets an account session back can rely on its account existing.
  if (!session->space) {
    const Account* owner = account(session->subject);
    if (!owner || !owner->active) return PlatformAnswer::error(403, "account_inactive");
  }
  return session;
}

FakeResponse FakePlatform::answer(const FakeRequest& raw) {
  PlatformRequest request;
  request.method = raw.method;
  request.path = raw.path;
  request.target = raw.target;
  request.headers = raw.headers;
  request.rawBody = raw.body;
  // A body that is not valid JSON becomes a null value, which handlers see as missing fields. The
  // bytes as sent stay in rawBody.
  if (!raw.body.isEmpty()) request.body = tryParseJson(raw.body).value_or(Json());
  const QByteArray authorization = raw.header("authorization");
  if (authorization.startsWith("Bearer ")) request.bearer = QString::fromUtf8(authorization.mid(7));
  // Logged before faults and routes are looked at, so a test sees each request whatever becomes of
  // it.
  log_.append(request);

  std::optional<PlatformFault> fault;
  auto script = faults_.find(request.method + ' ' + request.path);
  if (script != faults_.end() && !script->isEmpty()) {
    PlatformFault& next = script->front();
    // Copied before the count goes down, because removeFirst() destroys the entry that next refers
    // to. A fault with times 2 serves two requests and is removed while the second is being
    // answered.
    fault = next;
    if (--next.times <= 0) script->removeFirst();
  }
  PlatformAnswer answered = PlatformAnswer::error(404, "not_found");
  // A fault with a status replaces the handler, which then does not run and changes no state. A
  // fault without one lets the route do its work and only alters the delivery further down, as
  // when an answer is lost after the write was accepted.
  if (fault && fault->status) {
    answered.status = *fault->status;
    answered.body =
        fault->body ? *fault->body : Json{{"error", {{"code", fault->code.toStdString()}}}};
    answered.raw = fault->raw;
  } else {
    for (const RouteEntry& entry : routes_) {
      if (entry.method != request.method) continue;
      if (entry.prefix ? request.path.startsWith(entry.path) : request.path == entry.path) {
        // A route that fails on what it was sent answers 500, as a server would, and says why.
        try {
          answered = entry.handler(request);
        } catch (const std::exception& error) {
          routeFailures_ << QStringLiteral("%1 %2: %3")
                                .arg(QString::fromUtf8(request.method),
                                     QString::fromUtf8(request.target),
                                     QString::fromUtf8(error.what()));
          answered = PlatformAnswer::error(500, "internal_error");
        }
        // Leaves the search after the first match, also when the handler threw, so an older entry
        // for the same path does not get a second try.
        break;
      }
    }
  }
  FakeResponse response;
  response.status = answered.status;
  // Raw bytes go out exactly as scripted, without the JSON content type. If a test needs that
  // header here, the fault has to bring it.
  if (answered.raw) {
    response.body = *answered.raw;
  } else {
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    response.body = QByteArray::fromStdString(answered.body.dump());
  }
  // The delay is made from a trickle whose part size is the whole body, so the body is not split
  // up. A fault sets its own delivery and timing, so a delay of the route is ignored then.
  if (answered.delayMs > 0 && !fault) {
    response.delivery = FakeResponse::Delivery::trickle;
    response.partBytes = response.body.size();
    response.trickleMs = answered.delayMs;
  }
  if (fault) {
    response.headers += fault->headers;
    response.partBytes = fault->partBytes;
    response.trickleMs = fault->trickleMs;
    using Delivery = PlatformFault::Delivery;
    switch (fault->delivery) {
      case Delivery::whole:
        break;
      case Delivery::stallHead:
        response.delivery = FakeResponse::Delivery::stallHead;
        break;
      case Delivery::stallBody:
        response.delivery = FakeResponse::Delivery::stallBody;
        break;
      case Delivery::trickle:
        response.delivery = FakeResponse::Delivery::trickle;
        break;
      case Delivery::drop:
        response.delivery = FakeResponse::Delivery::drop;
        break;
    }
  }
  return response;
}

void FakePlatform::installRoutes() {
  // Accounts -------------------------------------------------------------------------------
  route("POST", "/v1/auth/registrations/request", [this](const PlatformRequest& r) {
    const QString email = platformText(r.body, "email");
    if (email.isEmpty()) return PlatformAnswer::error(400, "invalid_request");
    // bounded(900000) gives 0 to 899999, so the code runs from 100000 to 999999 and always has six
    // digits. A new request for the same email replaces the code before it.
    codes_[email] = QString::number(100000 + QRandomGenerator::global()->bounded(900000));
    return PlatformAnswer{};
  });
  route("POST", "/v1/auth/registrations/complete", [this](const PlatformRequest& r) {
    const QString email = platformText(r.body, "email");
    // The contains() test is needed because value() gives an empty string for an unknown email,
    // which would equal a code missing from the body.
    if (!codes_.contains(email) || codes_.value(email) != platformText(r.body, "code"))
      return PlatformAnswer::error(400, "invalid_code");
    // A code works once: completing again with the same one answers invalid_code.
    codes_.remove(email);
    addAccount(email, platformText(r.body, "password"));
    return PlatformAnswer{};
  });
  route("POST", "/v1/auth/sessions/login", [this](const PlatformRequest& r) {
    for (const Account& account : std::as_const(accounts_)) {
      if (account.email != platformText(r.body, "email")) continue;
      // Leaves the loop for the same answer as an unknown email, so the reply does not tell which
      // of the two was wrong. The client type and the active flag are looked at only once the
      // password fits.
      if (account.password != platformText(r.body, "password")) break;
      if (platformText(r.body, "clientType") != QLatin1String("app"))
        return PlatformAnswer::error(400, "invalid_client");
      if (!account.active) return PlatformAnswer::error(403, "account_inactive");
      return issueAnswer(issue(account.id, false));
    }
    return PlatformAnswer::error(401, "invalid_credentials");
  });
  route("GET", "/v1/auth/accounts/current", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    if (session->space) return PlatformAnswer::error(403, "account_session_required");
    // Not null here: authorize() has already refused an account session whose account does not
    // exist.
    const Account* owner = account(session->subject);
    PlatformAnswer answer;
    answer.body = {{"accountId", toStd(owner->id)},
                   {"email", toStd(owner->email)},
                   {"accountPolicies", Json::object()}};
    return answer;
  });
  // Refresh: a refresh token works once.
  auto refresh = [this](bool space) {
    return [this, space](const PlatformRequest& r) {
      const QString token = platformText(r.body, "refreshToken");
      for (qsizetype i = 0; i < sessions_.size(); ++i) {
        Session& old = sessions_[i];
        // The kind must fit too, so a space's refresh token sent to the account route is as
        // unknown as a made-up one.
        if (old.refresh != token || old.space != space) continue;
        if (old.refreshUsed || old.loggedOut) break;
        // Marked before the new session exists, so that the old pair is finished: its refresh
        // token answers invalid_refresh_token from now on and its access token token_expired.
        old.refreshUsed = true;
        old.accessExpired = true;
        // Copied out first, because issue() appends to sessions_ and may move the elements, after
        // which old must not be read.
        const QString subject = old.subject;
        const QString device = old.deviceId;
        const QString client = old.client;
        Session& renewed = issue(subject, space);
        // The device binding and the client name move to the new session. Without them a refresh
        // would unbind the device, and device_session_required would follow on the profile route.
        renewed.deviceId = device;
        renewed.client = client;
        PlatformAnswer answer = issueAnswer(renewed);
        // issueAnswer() adds these two for space sessions, but a refresh answers with the tokens
        // and their lifetime alone.
        answer.body.erase("spaceId");
        answer.body.erase("identityType");
        return answer;
      }
      return PlatformAnswer::error(401, "invalid_refresh_token");
    };
  };
  route("POST", "/v1/auth/sessions/refresh", refresh(false));
  route("POST", "/v1/spaces/sessions/refresh", refresh(true));
  auto logout = [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    // The session stays in the list. The flag makes authorize() answer invalid_token and also
    // blocks the refresh token, while clientOf() can still name the client of logged requests.
    std::get<Session*>(authorized)->loggedOut = true;
    return PlatformAnswer{};
  };
  route("POST", "/v1/auth/sessions/logout", logout);
  route("POST", "/v1/spaces/sessions/logout", logout);

  // Spaces ---------------------------------------------------------------------------------
  route("GET", "/v1/spaces/sessions/current", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    if (!session->space) return PlatformAnswer::error(403, "sync_device_required");
    PlatformAnswer answer;
    answer.body = {{"spaceId", toStd(session->subject)}, {"identityType", "space"}};
    if (!session->deviceId.isEmpty()) answer.body["deviceId"] = toStd(session->deviceId);
    // value() gives an empty entry for a space that has no keys yet, so keyId is then answered as
    // null instead of being left out.
    const SpaceKeys keys = spaceKeys_.value(session->subject);
    answer.body["keyId"] = keys.keyId.isEmpty() ? Json(nullptr) : Json(toStd(keys.keyId));
    answer.body["hasKeyBackup"] = keys.keyBackup.is_object();
    answer.body["recoveryVersion"] = keys.recoveryVersion;
    return answer;
  });
  route("POST", "/v1/spaces/accounts/link", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* space = std::get<Session*>(authorized);
    // The caller proves the space with its bearer token and the account with a second access token
    // in the body. That token does not pass through authorize(), so its kind and its flags are
    // tested here.
    const Session* linked = sessionByAccess(platformText(r.body, "accountAccessToken"));
    if (!space->space || !linked || linked->space || linked->accessExpired || linked->loggedOut)
      return PlatformAnswer::error(400, "invalid_account_token");
    account(linked->subject)->space = space->subject;
    PlatformAnswer answer;
    answer.body = {{"spaceId", toStd(space->subject)}, {"identityType", "space"}};
    return answer;
  });
  route("POST", "/v1/spaces/devices/register", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    Session* session = std::get<Session*>(authorized);
    if (platformText(r.body, "mutationId").size() != 32 ||
        platformText(r.body, "installId").isEmpty() || platformText(r.body, "name").isEmpty())
      return PlatformAnswer::error(400, "invalid_request");
    const QString space = spaceOf(*session);
    if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
    if (!session->deviceId.isEmpty()) return PlatformAnswer::error(409, "session_already_bound");
    session->deviceId = QStringLiteral("dev_") + randomHex(6);
    devices_[space][session->deviceId] = r.body;
    PlatformAnswer answer;
    answer.body = {{"deviceId", toStd(session->deviceId)}};
    return answer;
  });

  // Remote access --------------------------------------------------------------------------
  route("GET", "/v1/remote-access/app/config", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    const QString space = spaceOf(*session);
    if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
    // The profile names the device it is for, so the session must first have been bound through
    // the register route.
    if (session->deviceId.isEmpty()) return PlatformAnswer::error(403, "device_session_required");
    PlatformAnswer answer;
    // A profile with no nodes and no services, good for ten minutes, unless the test's extra
    // members say otherwise.
    answer.body = {
        {"schemaVersion", 1},
        {"validUntil", toStd(QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate))},
        {"revision", "1"},
        {"accountId", toStd(space)},
        {"deviceId", toStd(session->deviceId)},
        {"nodes", Json::array()},
        {"services", Json::array()},
        {"credential",
         {{"type", "vless"}, {"uuid", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))}}}};
    // An account session learns its space here; a space session is its space already.
    if (!session->space) answer.body["spaceId"] = toStd(space);
    // Members given by the test replace the ones above by key, as a whole and not merged. A space
    // without extras gives a null value, hence the test for an object.
    const Json extra = profileExtra_.value(space);
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) answer.body[it.key()] = it.value();
    // Comes after the extras so that the catalogue takes the revision a test may have set, and so
    // that a sourceCatalog among the extras is left alone.
    if (sourceCatalogs_.contains(space) && !answer.body.contains("sourceCatalog"))
      answer.body["sourceCatalog"] = {{"schemaVersion", 1},
                                      {"spaceId", toStd(space)},
                                      {"revision", answer.body["revision"]},
                                      {"items", sourceCatalogs_.value(space)}};
    return answer;
  });
  auto listing = [this](const char* kind) {
    return [this, kind](const PlatformRequest& r) {
      auto authorized = authorize(r);
      if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
      const QString space = spaceOf(*std::get<Session*>(authorized));
      const Json items = resources_.value(space).value(QString::fromLatin1(kind), Json::array());
      // Cursors hold a blank and an ampersand, so that their encoding shows on the wire.
      const QString cursor = queryValue(r.target, "cursor");
      int offset = 0;
      if (!cursor.isEmpty()) {
        if (!cursor.startsWith(QLatin1String("at ")) || !cursor.endsWith(QLatin1String("&k")))
          return PlatformAnswer::error(400, "invalid_cursor");
        // Cuts the three characters "at " in front and the two of "&k" at the end. For "at 12&k",
        // 7 characters long, this is mid(3, 2), which gives 12.
        offset = cursor.mid(3, cursor.size() - 5).toInt();
      }
      PlatformAnswer answer;
      answer.body = {{"items", Json::array()}, {"nextCursor", nullptr}};
      // With 5 items and a page size of 2 the pages start at 0, 2 and 4. The first two answer "at
      // 2&k" and "at 4&k" as nextCursor, and the last leaves it null.
      const int end = std::min<int>(int(items.size()), offset + pageSize_);
      for (int i = offset; i < end; ++i) answer.body["items"].push_back(items[size_t(i)]);
      if (end < int(items.size())) answer.body["nextCursor"] = "at " + std::to_string(end) + "&k";
      return answer;
    };
  };
  route("GET", "/v1/remote-access/account/connectors", listing("connectors"));
  route("GET", "/v1/remote-access/account/services", listing("services"));
  route(
      "POST", "/v1/remote-access/app/playback-sessions",
      [this](const PlatformRequest& r) {
        auto authorized = authorize(r);
        if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
        PlatformAnswer answer;
        const QString action = platformText(r.body, "action");
        // The route is a prefix, so it also takes longer paths under playback-sessions. A body
        // that names an action gets a plain answer, and one without makes a new session.
        if (!action.isEmpty()) return answer;
        answer.body = {{"sessionId", toStd(QStringLiteral("ps_") + randomHex(6))},
                       {"ready", true},
                       {"expiresAt", "2099-01-01T00:00:00Z"},
                       {"credential", Json::object()}};
        return answer;
      },
      true);
}

// Sync spaces: current space, device registration, devices and watch groups ------------------

void FakePlatform::setDeviceGroup(const QString& space, const QString& deviceId,
                                  const QString& group) {
  // Makes the device entry if there is none yet. It has no role then, so a later registration
  // under this id still counts as the first one and assigns the role.
  SyncBook& book = syncBooks_[space];
  Json& device = book.devices[deviceId];
  device["deviceId"] = toStd(deviceId);
  device["watchGroupId"] = toStd(group);
  // One counter serves all devices of a space, so two changes never share a version: if one device
  // was given 3, the next change to any of them gives 4.
  device["version"] = ++book.version;
  // A group is listed once, however many devices are put into it.
  for (const Json& known : book.watchGroups)
    if (known.value("watchGroupId", "") == toStd(group)) return;
  book.watchGroups.push_back({{"watchGroupId", toStd(group)}, {"name", toStd(group)}});
}

void FakePlatform::installSyncRoutes() {
  // The session's space, or the refusal to answer.
  auto spaceFor = [this](const PlatformRequest& r) -> std::variant<QString, PlatformAnswer> {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const QString space = spaceOf(*std::get<Session*>(authorized));
    if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
    return space;
  };
  route("GET", "/v1/spaces/current", [this, spaceFor](const PlatformRequest& r) {
    auto space = spaceFor(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&space)) return *refusal;
    const QString id = std::get<QString>(space);
    PlatformAnswer answer;
    answer.body = {{"spaceId", toStd(id)}};
    // The link is stored on the account, so the accounts are searched for one that names this
    // space. Without a match the member is left out, not answered as false.
    for (const Account& account : std::as_const(accounts_))
      if (account.space == id) answer.body["accountLinked"] = true;
    // The space's key as the platform knows it: its id, whether a backup is held, and the
    // recovery secret's version; what a test scripted in `current` wins.
    if (const auto keys = spaceKeys_.constFind(id); keys != spaceKeys_.constEnd()) {
      if (!keys->keyId.isEmpty()) answer.body["keyId"] = toStd(keys->keyId);
      // Only a space made through POST /v1/spaces/create has a recovery secret.
      if (!keys->recoveryProof.isEmpty()) {
        answer.body["hasKeyBackup"] = keys->keyBackup.is_object();
        answer.body["recoveryVersion"] = keys->recoveryVersion;
      }
    }
    // Written last, so that members scripted by the test replace the computed ones. If nothing was
    // scripted the value is null and the loop does not run.
    const Json& extra = syncBooks_[id].current;
    for (auto it = extra.begin(); it != extra.end(); ++it) answer.body[it.key()] = it.value();
    return answer;
  });
  route("POST", "/v1/spaces/devices/register", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    Session* session = std::get<Session*>(authorized);
    const QString mutation = platformText(r.body, "mutationId");
    if ((mutation.size() != 32 && mutation.size() != 36) ||
        platformText(r.body, "installId").isEmpty() || platformText(r.body, "name").isEmpty())
      return PlatformAnswer::error(400, "invalid_request");
    const QString space = spaceOf(*session);
    if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
    SyncBook& book = syncBooks_[space];
    PlatformAnswer answer;
    // A repeated mutation id returns before anything is changed, so a retry neither raises the
    // version nor makes another device.
    if (book.mutations.contains(mutation)) {
      answer.body = book.mutations.value(mutation);
      return answer;
    }
    // The same session registers the same device again; the space's first device is its admin.
    if (session->deviceId.isEmpty()) session->deviceId = QStringLiteral("dev_") + randomHex(6);
    devices_[space][session->deviceId] = r.body;
    Json& device = book.devices[session->deviceId];
    // Read before the body is copied in, because a role sent by the client would otherwise make a
    // new device look known.
    const bool fresh = !device.contains("role");
    // The mutation id belongs to the request and not to the device, so it is kept out of the
    // stored record. The device id is set after the loop, so the body cannot change it.
    for (auto it = r.body.begin(); it != r.body.end(); ++it)
      if (it.key() != "mutationId") device[it.key()] = it.value();
    device["deviceId"] = toStd(session->deviceId);
    // The entry was already made by the lookup above, so a size of 1 means that this device is
    // alone in the space.
    if (fresh) device["role"] = book.devices.size() == 1 ? "admin" : "member";
    if (!device.contains("watchGroupId")) device["watchGroupId"] = "default";
    device["version"] = ++book.version;
    answer.body = device;
    book.mutations.insert(mutation, answer.body);
    return answer;
  });
  route("GET", "/v1/spaces/devices", [this, spaceFor](const PlatformRequest& r) {
    auto space = spaceFor(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&space)) return *refusal;
    PlatformAnswer answer;
    answer.body = {{"items", Json::array()}};
    for (const Json& device : std::as_const(syncBooks_[std::get<QString>(space)].devices))
      answer.body["items"].push_back(device);
    // The calling device, so that it finds itself in the list.
    if (const Session* caller = sessionByAccess(r.bearer); caller && !caller->deviceId.isEmpty())
      answer.body["deviceId"] = toStd(caller->deviceId);
    return answer;
  });
  route("GET", "/v1/spaces/watch-groups", [this, spaceFor](const PlatformRequest& r) {
    auto space = spaceFor(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&space)) return *refusal;
    PlatformAnswer answer;
    Json groups = Json::array();
    // The default group is answered without being stored, so that it is there for a space with no
    // groups of its own. Registration puts new devices into it.
    groups.push_back({{"watchGroupId", "default"}, {"name", "Default"}});
    answer.body = {{"items", groups}};
    for (const Json& group : syncBooks_[std::get<QString>(space)].watchGroups)
      answer.body["items"].push_back(group);
    return answer;
  });
}

// Space keys: the first establishment wins.
void FakePlatform::installSpaceKeyRoutes() {
  route("POST", "/v1/spaces/keys/establish", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    if (!session->space) return PlatformAnswer::error(403, "sync_device_required");
    const QString keyId = platformText(r.body, "keyId");
    if (keyId.isEmpty()) return PlatformAnswer::error(400, "invalid_request");
    SpaceKeys& keys = spaceKeys_[session->subject];
    // Sending the same key id again is accepted, so a client can repeat a request whose answer it
    // lost. Only a different id is a conflict.
    if (!keys.keyId.isEmpty() && keys.keyId != keyId)
      return PlatformAnswer::error(409, "space_key_exists");
    keys.keyId = keyId;
    PlatformAnswer answer;
    answer.body = {{"keyId", toStd(keyId)}};
    return answer;
  });
}

// Playback data and the clock ---------------------------------------------------------------

void FakePlatform::setPlaybackVersion(const QString& account, const QString& uid, qint64 version) {
  // Lets a test act as another device that has moved the state on. After setting 5, a start with
  // baseVersion 4 answers version_conflict, while one with 5 is accepted and stores 6.
  Json& current = playback_[account].current[uid];
  if (!current.is_object()) current = {{"resourceId", toStd(uid)}};
  current["version"] = version;
}

void FakePlatform::installPlaybackRoutes() {
  route("POST", "/v1/data/clock", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const QString operation = platformText(r.body, "operationId");
    // The mutation id must be made from the operation id: "op7" needs "clock_op7".
    if (operation.isEmpty() || platformText(r.body, "mutationId") != "clock_" + operation)
      return PlatformAnswer::error(400, "invalid_request");
    PlatformAnswer answer;
    answer.body = {{"writeClock",
                    {{"id", toStd(operation)},
                     {"time", clockTime_.value_or(QDateTime::currentMSecsSinceEpoch())},
                     {"source", "server"}}}};
    return answer;
  });
  route(
      "POST", "/v1/data/playback/resources/",
      [this](const PlatformRequest& r) { return playbackWrite(r); }, true);
}

PlatformAnswer FakePlatform::playbackWrite(const PlatformRequest& r) {
  auto authorized = authorize(r);
  if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
  const Session* session = std::get<Session*>(authorized);
  // An account without a space keeps its data under its own id. catalogAccountOf() and the changes
  // route use the same rule, and they must agree or the feed would not show these writes.
  const QString accountId = spaceOf(*session).isEmpty() ? session->subject : spaceOf(*session);
  // Split before decoding, so an encoded slash stays inside the id.
  // "/v1/data/playback/resources/a%2Fb/start" gives the parts "a%2Fb" and "start", and the id
  // "a/b".
  const QList<QByteArray> parts =
      r.path.mid(qsizetype(strlen("/v1/data/playback/resources/"))).split('/');
  if (parts.size() != 2 || parts[0].isEmpty() || (parts[1] != "start" && parts[1] != "report"))
    return PlatformAnswer::error(404, "not_found");
  const QString uid = QString::fromUtf8(QByteArray::fromPercentEncoding(parts[0]));
  const QString mutation = platformText(r.body, "mutationId");
  const QString sessionId = platformText(r.body, "sessionId");
  const Json clock = r.body.is_object() ? r.body.value("writeClock", Json()) : Json();
  // A missing or non-object body has no mutation id and stops here, so the code below can read
  // members of r.body directly.
  if (mutation.isEmpty() || sessionId.isEmpty() || !clock.is_object() ||
      !clock.value("time", Json()).is_number_integer())
    return PlatformAnswer::error(400, "invalid_request");
  PlaybackAccount& account = playback_[accountId];
  // Stored before the look for a repeat, so a test can count how often a client sent one mutation,
  // while writes holds only the accepted ones.
  account.requests[mutation].append(r.body);
  PlatformAnswer answer;
  // Set before the repeat is answered, so that a repeated write is as slow as the first. Refusals
  // are made by PlatformAnswer::error() and do not carry this delay.
  answer.delayMs = playbackDelayMs_;
  if (account.answers.contains(mutation)) {
    answer.body = account.answers.value(mutation);
    return answer;
  }
  Json& current = account.current[uid];
  if (!current.is_object()) current = {{"resourceId", toStd(uid)}, {"version", 0}};
  const bool start = parts[1] == "start";
  // Null for a session not started here. A report for such a session is still written, but its
  // answer has no session member.
  Json* known = account.sessions.contains(sessionId) ? &account.sessions[sessionId] : nullptr;
  if (start) {
    // A missing or non-integer baseVersion counts as 0, which fits a resource that has not been
    // written yet.
    const qint64 base = r.body.value("baseVersion", Json(0)).is_number_integer()
                            ? r.body["baseVersion"].get<qint64>()
                            : 0;
    // Only a start is checked against the stored version, and a start marked offline is taken
    // whatever its base. The refusal is not kept under the mutation id, so the same id can succeed
    // later.
    if (base != current["version"].get<qint64>() && r.body.value("offline", false) != true)
      return PlatformAnswer::error(409, "version_conflict");
    // A second start of a known session keeps its epoch. Each new session gets the next number, so
    // of two sessions the later one has the higher epoch.
    if (!known) {
      account.sessions[sessionId] = {{"sessionId", toStd(sessionId)},
                                     {"reportEpoch", ++account.epochs}};
      known = &account.sessions[sessionId];
    }
  }
  // Goes up by one with each accepted write, a report as well as a start: a start on a fresh
  // resource gives 1 and the report after it gives 2.
  current["version"] = current["version"].get<qint64>() + 1;
  current["sessionId"] = toStd(sessionId);
  current["watchGroupId"] = r.body.value("watchGroupId", Json("default"));
  // Members that were not sent keep their stored value, so a report with only a position does not
  // lose the duration.
  for (const char* key : {"positionMs", "durationMs", "completed"})
    if (r.body.contains(key)) current[key] = r.body[key];
  answer.body = {{"accepted", true}, {"current", current}};
  if (known) answer.body["session"] = *known;
  // Kept from here on for repeats of this mutation. It is a copy of the state as it is now, so a
  // late repeat shows the old version and not the newest.
  account.answers.insert(mutation, answer.body);
  account.writes.append({mutation, r.path, r.body});
  publishProgress(accountId, current);
  // Called last, when the write is stored and published, so the callback sees the finished state.
  if (onPlaybackWrite) onPlaybackWrite(account.writes.last());
  return answer;
}

// The shared catalogue -----------------------------------------------------------------------

QString FakePlatform::catalogAccountOf(const Session& session) {
  const QString space = spaceOf(session);
  return space.isEmpty() ? session.subject : space;
}

// Call this once the record is in resources: it fills the tables by which a resource is found from
// its source and item, and a media id from its metadata key. The line break keeps the two parts of
// the item key apart, so "a" with "bc" differs from "ab" with "c".
void FakePlatform::CatalogAccount::index(const QString& uid) {
  const Json& record = resources[uid];
  if (record.value("itemId", Json()).is_string())
    byItem[platformText(record, "sourceId") + QLatin1Char('\n') +
           fromStd(record["itemId"].get<std::string>())] = uid;
  const QString key = platformText(record, "metadataKey");
  // The first media id seen for a key stays. Replacing it would split resources with the same key
  // over two media ids.
  if (!key.isEmpty() && !mediaByKey.contains(key))
    mediaByKey[key] = platformText(record, "mediaId");
}

PlatformAnswer FakePlatform::catalogBatch(const PlatformRequest& r, CatalogAccount& book) {
  const Json items = r.body.is_object() ? r.body.value("items", Json()) : Json();
  // A batch holds 1 to 25 items.
  if (!items.is_array() || items.empty() || items.size() > 25)
    return PlatformAnswer::error(400, "invalid_request");
  Json out = Json::array();
  for (const Json& item : items) {
    const QString source = platformText(item, "sourceId");
    if (source.isEmpty() || !item.contains("itemId") || !item["itemId"].is_string())
      return PlatformAnswer::error(400, "invalid_request");
    const std::string itemId = item["itemId"].get<std::string>();
    QString uid = book.uidOf(source, fromStd(itemId));
    // An item with this member changes the availability of a known resource and does not create
    // one. An unknown resource answers 404 for the batch.
    if (item.contains("available")) {
      if (uid.isEmpty()) return PlatformAnswer::error(404, "resource_not_found");
      Json& record = book.resources[uid];
      record["available"] = item["available"];
      record["availabilityClock"] = item.value("writeClock", Json());
      record["version"] = record.value("version", 0) + 1;
      out.push_back(record);
      // Published without a locator, since where the resource lies has not changed.
      publishResource(book.id, record, false);
      continue;
    }
    if (uid.isEmpty()) {
      uid = QStringLiteral("res_") + randomHex(8);
      const Json key = item.value("metadataKey", Json());
      // Resources with the same metadata key share one media id: if the key is known from an
      // earlier item, also of this same batch, its id is taken over.
      QString media =
          key.is_string() ? book.mediaByKey.value(fromStd(key.get<std::string>())) : QString();
      if (media.isEmpty()) media = QStringLiteral("med_") + randomHex(8);
      Json record = {{"resourceId", toStd(uid)},
                     {"mediaId", toStd(media)},
                     {"sourceId", toStd(source)},
                     {"itemId", itemId},
                     {"generation", item.value("generation", "initial")},
                     {"name", item.value("name", "")},
                     {"version", 1},
                     {"locatorVersion", 1}};
      if (key.is_string()) record["metadataKey"] = key;
      book.resources[uid] = record;
      book.index(uid);
      publishResource(book.id, record, true);
    }
    // Reached by new and by already known items. A known one is returned as stored, so its name
    // and version do not change here.
    out.push_back(book.resources[uid]);
  }
  PlatformAnswer answer;
  answer.body = {{"items", out}};
  if (onResourceBatch) onResourceBatch(answer.body);
  return answer;
}

PlatformAnswer FakePlatform::catalogAction(const PlatformRequest& r) {
  const QList<QByteArray> parts =
      r.path.mid(qsizetype(strlen("/v1/data/playback/resources/"))).split('/');
  // This prefix is found before the one of installPlaybackRoutes(), so start and report have to be
  // passed on here. Other actions go on below.
  if (parts.size() == 2 && (parts[1] == "start" || parts[1] == "report")) return playbackWrite(r);
  auto authorized = authorize(r);
  if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
  const QString accountId = catalogAccountOf(*std::get<Session*>(authorized));
  if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
    return PlatformAnswer::error(404, "not_found");
  const QString uid = QString::fromUtf8(QByteArray::fromPercentEncoding(parts[0]));
  const QString mutation = platformText(r.body, "mutationId");
  const Json clock = r.body.is_object() ? r.body.value("writeClock", Json()) : Json();
  if (mutation.isEmpty() || !clock.is_object())
    return PlatformAnswer::error(400, "invalid_request");
  // The same book as in playbackWrite(), so mutation ids, versions and recorded writes are shared
  // between both kinds of action.
  PlaybackAccount& account = playback_[accountId];
  account.requests[mutation].append(r.body);
  PlatformAnswer answer;
  if (account.answers.contains(mutation)) {
    answer.body = account.answers.value(mutation);
    return answer;
  }
  Json& current = account.current[uid];
  if (!current.is_object()) current = {{"resourceId", toStd(uid)}, {"version", 0}};
  // There is no baseVersion check here: an action is applied to whatever version is stored and
  // raises it by one.
  current["version"] = current["version"].get<qint64>() + 1;
  current["watchGroupId"] = r.body.value("watchGroupId", Json("default"));
  for (const char* key : {"sessionId", "positionMs", "durationMs", "completed"})
    if (r.body.contains(key)) current[key] = r.body[key];
  answer.body = {{"accepted", true}, {"current", current}};
  account.answers.insert(mutation, answer.body);
  account.writes.append({mutation, r.path, r.body});
  publishProgress(accountId, current);
  return answer;
}

void FakePlatform::installCatalogRoutes() {
  // The caller's catalogue, or the refusal to answer.
  auto bookFor = [this](const PlatformRequest& r) -> std::variant<CatalogAccount*, PlatformAnswer> {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    // The catalogue is made on the first request of an owner, so a new account starts with an
    // empty one. The id is stored in it because the handlers publish under book.id.
    const QString owner = catalogAccountOf(*std::get<Session*>(authorized));
    CatalogAccount& book = catalog_[owner];
    book.id = owner;
    return &book;
  };
  // A mutation id seen before gets its first answer again.
  auto once =
      [bookFor](std::function<PlatformAnswer(const PlatformRequest&, CatalogAccount&)> handler) {
        // Wraps a handler so that it runs only with a session and a mutation id. A body that is no
        // object has no mutation id, so the wrapped handlers can call value() on r.body, which
        // would throw on another type.
        return [bookFor, handler](const PlatformRequest& r) {
          auto book = bookFor(r);
          if (auto* refusal = std::get_if<PlatformAnswer>(&book)) return *refusal;
          CatalogAccount& account = *std::get<CatalogAccount*>(book);
          const QString mutation = platformText(r.body, "mutationId");
          if (mutation.isEmpty()) return PlatformAnswer::error(400, "invalid_request");
          // The ids are kept per owner and not per route, so an id used again on another wrapped
          // route gets the answer of the first.
          if (account.answers.contains(mutation))
            return PlatformAnswer{200, account.answers[mutation]};
          PlatformAnswer answer = handler(r, account);
          // Refusals are not kept. After a version_conflict the client can send the same mutation
          // id again with the right base.
          if (answer.status == 200) account.answers.insert(mutation, answer.body);
          return answer;
        };
      };
  route("POST", "/v1/data/resources/batch",
        once([this](const PlatformRequest& r, CatalogAccount& book) {
          return catalogBatch(r, book);
        }));
  route(
      "POST", "/v1/data/resources/register",
      once([this](const PlatformRequest& r, CatalogAccount& book) {
        const QString source = platformText(r.body, "sourceId");
        if (source.isEmpty() || !r.body.value("itemId", Json()).is_string())
          return PlatformAnswer::error(400, "invalid_request");
        const Json itemId = r.body["itemId"];
        const Json generation = r.body.value("generation", Json("initial"));
        QString uid = book.uidOf(source, fromStd(itemId.get<std::string>()));
        // A new record starts at version 0 because the common path below adds one, so its first
        // answer says 1.
        if (uid.isEmpty()) {
          uid = QStringLiteral("res_") + randomHex(8);
          book.resources[uid] = {{"resourceId", toStd(uid)},
                                 {"mediaId", toStd(QStringLiteral("med_") + randomHex(8))},
                                 {"sourceId", toStd(source)},
                                 {"itemId", itemId},
                                 {"version", 0},
                                 {"locatorVersion", 1},
                                 {"generation", generation}};
        }
        Json& record = book.resources[uid];
        // Another generation means that the item was replaced. The client must confirm this and
        // name the locator version it knows: with version 1 stored, baseLocatorVersion 1 and
        // confirmedReplacement true give 2. A new record has just been given this generation and
        // cannot conflict.
        if (record.value("generation", Json()) != generation) {
          if (r.body.value("confirmedReplacement", false) != true ||
              r.body.value("baseLocatorVersion", Json()) != record.value("locatorVersion", Json()))
            return PlatformAnswer::error(409, "version_conflict");
          record["generation"] = generation;
          record["locatorVersion"] = record.value("locatorVersion", 1) + 1;
        }
        record["name"] = r.body.value("name", "");
        if (r.body.contains("metadataKey")) record["metadataKey"] = r.body["metadataKey"];
        // version rises with each registration, locatorVersion only with a replacement.
        record["version"] = record.value("version", 0) + 1;
        book.index(uid);
        publishResource(book.id, record, true);
        return PlatformAnswer{200, record};
      }));
  route("POST", "/v1/data/media/register", once([](const PlatformRequest& r, CatalogAccount& book) {
          const Json key = r.body.value("metadataKey", Json());
          if (!key.is_string()) return PlatformAnswer::error(400, "invalid_request");
          // A key that is already registered gives back its medium unchanged, even under a new
          // mutation id and with another name.
          for (const Json& media : std::as_const(book.media))
            if (media.value("metadataKey", Json()) == key) return PlatformAnswer{200, media};
          const QString uid = QStringLiteral("med_") + randomHex(8);
          book.media[uid] = {{"mediaId", toStd(uid)},
                             {"metadataKey", key},
                             {"name", r.body.value("name", "")},
                             {"version", 1}};
          return PlatformAnswer{200, book.media[uid]};
        }));
  route(
      "GET", "/v1/data/resources/",
      [bookFor](const PlatformRequest& r) {
        auto book = bookFor(r);
        if (auto* refusal = std::get_if<PlatformAnswer>(&book)) return *refusal;
        const QString uid = QString::fromUtf8(
            QByteArray::fromPercentEncoding(r.path.mid(qsizetype(strlen("/v1/data/resources/")))));
        CatalogAccount& account = *std::get<CatalogAccount*>(book);
        if (!account.resources.contains(uid))
          return PlatformAnswer::error(404, "resource_not_found");
        // The rest of the path was decoded as one id, so anything after a further slash counts as
        // part of the id and ends in a 404 unless a resource is called that.
        return PlatformAnswer{200, account.resources[uid]};
      },
      true);
  route(
      "PATCH", "/v1/data/resources/", once([this](const PlatformRequest& r, CatalogAccount& book) {
        const QString uid = QString::fromUtf8(
            QByteArray::fromPercentEncoding(r.path.mid(qsizetype(strlen("/v1/data/resources/")))));
        if (!book.resources.contains(uid)) return PlatformAnswer::error(404, "resource_not_found");
        Json& record = book.resources[uid];
        // The client must name the version it read. A missing baseVersion is null and equals no
        // stored number, so it answers version_conflict like an outdated one.
        if (record.value("deleted", false) == true ||
            r.body.value("baseVersion", Json()) != record.value("version", Json()))
          return PlatformAnswer::error(409, "version_conflict");
        for (const char* key : {"metadataKey", "name"})
          if (r.body.contains(key)) record[key] = r.body[key];
        record["version"] = record.value("version", 0) + 1;
        // No locator entry is published, since only the metadata key and the name can change here.
        publishResource(book.id, record, false);
        return PlatformAnswer{200, record};
      }),
      true);
  route(
      "POST", "/v1/data/playback/resources/",
      [this](const PlatformRequest& r) { return catalogAction(r); }, true);
}

// Configuration documents and shared sources ------------------------------------------------

void FakePlatform::installConfigRoutes() {
  auto bookOf = [this](const PlatformRequest& r) -> std::variant<QString, PlatformAnswer> {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    const QString space = spaceOf(*session);
    return space.isEmpty() ? session->subject : space;
  };
  route(
      "PATCH", "/v1/data/configs/",
      [this, bookOf](const PlatformRequest& r) {
        auto owner = bookOf(r);
        if (auto* refusal = std::get_if<PlatformAnswer>(&owner)) return *refusal;
        const QString ownerId = std::get<QString>(owner);
        ConfigBook& book = configBooks_[ownerId];
        const QByteArray encoded = r.path.mid(qsizetype(strlen("/v1/data/configs/")));
        // Tested on the encoded text, so a plain slash is refused while an id with an encoded one,
        // such as "a%2Fb", is accepted and decoded below.
        if (encoded.isEmpty() || encoded.contains('/'))
          return PlatformAnswer::error(404, "not_found");
        const QString id = QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
        const QString mutation = platformText(r.body, "mutationId");
        const Json patch = r.body.is_object() ? r.body.value("patch", Json()) : Json();
        const Json clock = r.body.is_object() ? r.body.value("writeClock", Json()) : Json();
        if (mutation.isEmpty() || !patch.is_object() || !clock.is_object())
          return PlatformAnswer::error(400, "invalid_request");
        // Each valid request is kept, repeats too, so a test can see the retries although a repeat
        // is applied only once.
        book.patches[id].append(r.body);
        if (book.answers.contains(mutation)) return PlatformAnswer{200, book.answers[mutation]};
        Json& document = book.documents[id];
        if (!document.is_object()) document = {{"id", toStd(id)}, {"version", 0}};
        if (!document.value("values", Json()).is_object()) document["values"] = Json::object();
        // The patch works on the top level of values: null removes a key, and anything else
        // replaces the value whole. {"a": 1, "b": 2} patched with {"a": null, "c": 3} becomes
        // {"b": 2, "c": 3}.
        for (auto it = patch.begin(); it != patch.end(); ++it) {
          if (it.value().is_null())
            document["values"].erase(it.key());
          else
            document["values"][it.key()] = it.value();
        }
        // A document starts at 0, so the first patch gives 1. A patch that changes no value raises
        // it as well.
        document["version"] = document.value("version", 0) + 1;
        book.answers.insert(mutation, document);
        publish(ownerId, "config", id, document);
        return PlatformAnswer{200, document};
      },
      true);
  route("POST", "/v1/data/sources/register", [this, bookOf](const PlatformRequest& r) {
    auto owner = bookOf(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&owner)) return *refusal;
    ConfigBook& book = configBooks_[std::get<QString>(owner)];
    const QString mutation = platformText(r.body, "mutationId");
    const QString uid = platformText(r.body, "sourceId");
    if (mutation.isEmpty() || uid.isEmpty() || platformText(r.body, "protocol").isEmpty())
      return PlatformAnswer::error(400, "invalid_request");
    // Patches and registrations keep their answers in the same table, so a mutation id must not be
    // used for both.
    if (book.answers.contains(mutation)) return PlatformAnswer{200, book.answers[mutation]};
    Json& source = book.sources[uid];
    if (!source.is_object()) source = {{"sourceId", toStd(uid)}, {"version", 0}};
    // Each registration sets all three members, so one that is left out becomes an empty string
    // and does not keep its old value.
    for (const char* key : {"name", "protocol", "namespace"})
      source[key] = r.body.value(key, Json(""));
    source["version"] = source.value("version", 0) + 1;
    book.answers.insert(mutation, source);
    publish(std::get<QString>(owner), "source", uid, source);
    return PlatformAnswer{200, source};
  });
}

void FakePlatform::publish(const QString& account, const char* kind, const QString& id,
                           const Json& data) {
  // With publishing off the write itself still counts and only its entry in the feed is left out.
  // Turning it on later does not add the entries that were missed.
  if (!publishWrites_) return;
  Json item = {{"kind", kind}, {"id", toStd(id)}, {"data", data}};
  // The position in this list is what the changes route uses as its cursor, so entries must only
  // be added at the end. Removing one would make clients skip others.
  changes_[account].append(std::move(item));
}

void FakePlatform::publishResource(const QString& account, const Json& record, bool located) {
  const QString uid = platformText(record, "resourceId");
  publish(account, "resource", uid, record);
  // With located set, a second entry tells where the resource lies. It has an id of its own,
  // "loc_" and the resource id, and carries the locator version instead of the record's version.
  if (!located) return;
  publish(account, "locator", QStringLiteral("loc_") + uid,
          {{"resourceId", toStd(uid)},
           {"sourceId", record.value("sourceId", Json())},
           {"version", record.value("locatorVersion", Json(1))}});
}

void FakePlatform::publishProgress(const QString& account, const Json& current) {
  // Works on a copy, so the time of the change appears only in the feed and not in the stored
  // state or in a kept answer.
  Json progress = current;
  progress["updatedAt"] = toStd(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  publish(account, "progress", platformText(current, "resourceId"), progress);
}

void FakePlatform::installChangeRoutes() {
  route("GET", "/v1/data/changes", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    const QString accountId = spaceOf(*session).isEmpty() ? session->subject : spaceOf(*session);
    const QList<Json>& feed = changes_[accountId];
    bool valid = true;
    // The cursor is the number of entries already read, so a first read must send 0. Leaving it
    // out gives an empty text, which is no number and answers 400, and limit is treated the same.
    const qint64 cursor = queryValue(r.target, "cursor").toLongLong(&valid);
    if (!valid || cursor < 0) return PlatformAnswer::error(400, "invalid_request");
    const qint64 limit = queryValue(r.target, "limit").toLongLong(&valid);
    if (!valid || limit <= 0) return PlatformAnswer::error(400, "invalid_request");
    // The end of the read. Without it the feed's present size is used and answered, and a client
    // that sends it back on later pages is not drawn on by entries added meanwhile. A value beyond
    // the feed is cut to its size.
    const QString untilText = queryValue(r.target, "until");
    const qint64 until = untilText.isEmpty()
                             ? qint64(feed.size())
                             : std::min(untilText.toLongLong(), qint64(feed.size()));
    Json items = Json::array();
    // With 5 entries, cursor 0 and limit 2, the answer holds entries 0 and 1, cursor 2, until 5
    // and hasMore true. A cursor at or beyond the end gives no items and comes back unchanged.
    qint64 next = cursor;
    while (next < until && qint64(items.size()) < limit) items.push_back(feed[next++]);
    PlatformAnswer answer;
    answer.body = {{"items", items}, {"cursor", next}, {"until", until}, {"hasMore", next < until}};
    return answer;
  });
}

}  // namespace cdl::test
