// The named platform routes of RelaySubscription: sign-in and registration, space linking, the
// public space routes, Connector and service lists, the device profile, managed playback
// sessions and Connector binding.
#include "data/remote_access/relay_subscription.h"

#include "core/util/format_error.h"
#include "data/remote_access/connector_binding.h"

#include <QDateTime>
#include <QUrl>

namespace cdl {

namespace {

// Reads a wrongly shaped answer as a missing value: an answer that is no object, an absent key,
// null and a number all give none instead of a JSON type error.
std::optional<QString> routeText(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// The device fields used when the options bring no registration of their own. It is a coroutine so
// that either can be awaited the same way.
QCoro::Task<Json> defaultRegistration() {
  Json fields = {{"name", "Cinderlux windows"}, {"platform", "windows"}};
  co_return fields;
}

// The code of a RelayApiException, or nullopt for any other failure.
std::optional<std::pair<QString, int>> relayFailure(const std::exception_ptr& failure) {
  // An exception_ptr shows its type only when it is rethrown and caught. The caller's pointer
  // stays usable, so the same failure can still be rethrown later. The pair holds the code first,
  // then the HTTP status.
  try {
    std::rethrow_exception(failure);
  } catch (const RelayApiException& e) {
    return std::make_pair(e.code(), e.status());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using RelayTurn = std::unique_ptr<RelayEngine::Turn>;

}  // namespace

// Signs in with two requests: the first yields the tokens, the second, made with the new access
// token, the account they belong to. The session is saved only after both have succeeded, so a
// failed sign-in does not reach save.
QCoro::Task<void> RelaySubscription::login(QString email, QString password) {
  // Becomes null if the object is deleted during a wait; the checks after the two answers then end
  // the call without touching a member.
  QPointer<RelaySubscription> self(this);
  // This copy keeps the engine alive for the whole call, even if the object goes away. It is
  // declared before the turn, so the turn is destroyed first.
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  // Held until the coroutine ends, so both requests and the save happen within one turn.
  RelayTurn turn = co_await std::move(entering);
  // Only the address is trimmed. Blanks may belong to the password, so it is sent exactly as
  // typed.
  const QString trimmed = email.trimmed();
  Json body = {{"email", toStd(trimmed)}, {"password", toStd(password)}, {"clientType", "app"}};
  QCoro::Task<Json> signingIn = request(QStringLiteral("/v1/auth/sessions/login"), "POST", body);
  Json answer = co_await std::move(signingIn);
  if (!self) co_return;
  // Both tokens must be text and expiresIn an integer: 3600 passes, "3600" and 3600.0 do not. The
  // status given is 200 because the request itself succeeded and only its content is unusable.
  const auto access = routeText(answer, "accessToken");
  if (!access || !routeText(answer, "refreshToken") || !answer.contains("expiresIn") ||
      !answer["expiresIn"].is_number_integer())
    throw RelayApiException(QStringLiteral("invalid_response"), 200);
  // The token is handed over explicitly because the new session is not stored yet.
  QCoro::Task<Json> asking =
      request(QStringLiteral("/v1/auth/accounts/current"), "GET", std::nullopt, *access);
  Json account = co_await std::move(asking);
  if (!self) co_return;
  Json session = answer;
  if (account.contains("userId")) session["userId"] = account["userId"];
  session["email"] = toStd(trimmed);
  // The lifetime in seconds becomes a point in time, since the stored session is read long after
  // this call: 3600 at 12:00:00 is kept as 13:00:00.
  session["expiresAt"] = toStd(
      relayExpiryText(QDateTime::currentDateTimeUtc().addSecs(answer["expiresIn"].get<qint64>())));
  QCoro::Task<void> saving = save(session);
  co_await std::move(saving);
}

// The answer's content is dropped; a refusal reaches the caller as an exception. No session is
// stored.
QCoro::Task<void> RelaySubscription::requestRegistration(QString email) {
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  Json body = {{"email", toStd(email.trimmed())}};
  QCoro::Task<Json> sending =
      request(QStringLiteral("/v1/auth/registrations/request"), "POST", body);
  co_await std::move(sending);
}

// Address and code are trimmed, as both are easily pasted with blanks, but the password is not.
// This does not sign in: the caller has to call login afterwards.
QCoro::Task<void> RelaySubscription::completeRegistration(QString email, QString code,
                                                          QString password) {
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  Json body = {{"email", toStd(email.trimmed())},
               {"code", toStd(code.trimmed())},
               {"password", toStd(password)}};
  QCoro::Task<Json> sending =
      request(QStringLiteral("/v1/auth/registrations/complete"), "POST", body);
  co_await std::move(sending);
}

// Two instances take part: this one gives its access token as the body, and spaceClient sends the
// request under its own session. `expectedAccount` is therefore checked against spaceClient, not
// against this instance.
QCoro::Task<Json> RelaySubscription::linkSpaceAccount(QPointer<RelaySubscription> spaceClient,
                                                      std::optional<QString> expectedAccount) {
  QPointer<RelaySubscription> self(this);
  QCoro::Task<QString> taking = queuedToken(std::nullopt);
  const QString token = co_await std::move(taking);
  // Either instance may have been deleted while the token was awaited; a null spaceClient passed
  // in ends here as well.
  if (!self || !spaceClient) throw RelayStateError(QStringLiteral("account_changed"));
  Json body = {{"account_access_token", toStd(token)}};
  QCoro::Task<Json> linking = spaceClient->requestAccount(
      QStringLiteral("/v1/spaces/accounts/link"), expectedAccount, "POST", body);
  Json answer = co_await std::move(linking);
  co_return answer;
}

QCoro::Task<Json> RelaySubscription::requestSpacePublic(QString route, Json body) {
  // Matched as whole strings, so another space route, such as "/refresh", is refused before a turn
  // is taken or anything is sent.
  static const QStringList kPublicRoutes = {
      QStringLiteral("/create"), QStringLiteral("/recover"), QStringLiteral("/pairings/start"),
      QStringLiteral("/pairings/claim"), QStringLiteral("/pairings/cancel")};
  if (options_.ns != QLatin1String("sync_space") || !kPublicRoutes.contains(route))
    throw RelayArgumentError(QStringLiteral("Unsupported sync space route"));
  const QString path = spaceRoutePath(route);
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  QCoro::Task<Json> sending = request(path, "POST", std::move(body));
  Json answer = co_await std::move(sending);
  co_return answer;
}

QCoro::Task<Json> RelaySubscription::spaceResources(QString kind, QString expectedAccount) {
  // The kind becomes part of the path, so only these two words are let through.
  if (kind != QLatin1String("connectors") && kind != QLatin1String("services"))
    throw RelayArgumentError(QStringLiteral("Invalid resource kind: ") + kind);
  QPointer<RelaySubscription> self(this);
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  Json items = Json::array();
  std::optional<QString> cursor;
  // The limit is looked at between pages, never within one: pages of 400 give 400, 800 and then
  // 1200 items, and the loop ends with all 1200. Entries that are not objects are left out and do
  // not count. The first request is made in any case.
  do {
    QString path = QStringLiteral("/v1/remote-access/account/") + kind;
    if (cursor) {
      // A query component: a blank becomes "+", and "&", "+", "=", "#" their escapes.
      QByteArray encoded = QUrl::toPercentEncoding(*cursor, " ");
      // The blank was left unescaped above so that it can be replaced here. A "+" of the cursor is
      // already "%2B" by now, so the two stay distinct: "a +b" becomes "a+%2Bb".
      encoded.replace(' ', '+');
      path += QStringLiteral("?cursor=") + QString::fromLatin1(encoded);
    }
    QCoro::Task<Json> fetching = authenticated(path, "GET", std::nullopt, expectedAccount);
    Json page = co_await std::move(fetching);
    if (!self) throw RelayStateError(QStringLiteral("account_changed"));
    auto list = page.find("items");
    if (list != page.end() && list->is_array())
      for (const Json& item : *list)
        if (item.is_object()) items.push_back(item);
    cursor = routeText(page, "nextCursor");
  } while (cursor && items.size() < 1000);
  // The account is checked once more after the last page, so a list gathered for one account is
  // not returned once another has taken its place.
  load();
  checkExpected(expectedAccount);
  co_return items;
}

// Asks for the config and, if the platform wants a registered device first, registers this one and
// asks again. It takes no turn itself; fetchProfile holds one around it.
QCoro::Task<Json> RelaySubscription::profileExchange() {
  QPointer<RelaySubscription> self(this);
  const QString config = QStringLiteral("/v1/remote-access/app/config");
  QCoro::Task<Json> first = authenticated(config);
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await std::move(first);
  } catch (...) {
    // Kept for later because C++ allows no co_await inside a catch block, and the recovery below
    // has to wait for requests.
    failure = std::current_exception();
  }
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  if (!failure) co_return answer;
  // Only the two codes that ask for a device registration are handled here; any other failure goes
  // to the caller unchanged.
  const auto refused = relayFailure(failure);
  if (!refused || (refused->first != QLatin1String("device_session_required") &&
                   refused->first != QLatin1String("sync_device_required")))
    std::rethrow_exception(failure);
  // Register this device, then ask once more.
  auto describe = options_.registration ? options_.registration : defaultRegistration;
  // `describe` is a named local that lives through the wait, so a lambda's captures stay valid
  // while its coroutine runs.
  QCoro::Task<Json> describing = describe();
  const Json fields = co_await std::move(describing);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  Json body = {{"mutation_id", toStd(operationId())}, {"install_id", toStd(installId())}};
  // Only these five fields are passed on, and null ones are left out, so a registration callback
  // cannot replace the two ids set above.
  for (const char* key : {"name", "platform", "model", "os_version", "app_version"})
    if (fields.is_object() && fields.contains(key) && !fields[key].is_null())
      body[key] = fields[key];
  QCoro::Task<Json> registering =
      authenticated(QStringLiteral("/v1/spaces/devices/register"), "POST", body);
  std::exception_ptr registerFailure;
  try {
    co_await std::move(registering);
  } catch (...) {
    registerFailure = std::current_exception();
  }
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // A session that is already bound has what the registration was meant to achieve, so the config
  // is asked for again. Any other failure ends the exchange.
  if (registerFailure) {
    const auto code = relayFailure(registerFailure);
    if (!code || code->first != QLatin1String("session_already_bound"))
      std::rethrow_exception(registerFailure);
  }
  // Not caught: a second refusal goes to the caller, which limits one exchange to a single
  // registration and two config requests.
  QCoro::Task<Json> second = authenticated(config);
  Json again = co_await std::move(second);
  co_return again;
}

// Takes the turn and leaves the work to fetchProfileQueued, which takes none and so can run inside
// a turn already held.
QCoro::Task<RelayDeviceProfile> RelaySubscription::fetchProfile() {
  QPointer<RelaySubscription> self(this);
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  QCoro::Task<RelayDeviceProfile> fetching = fetchProfileQueued();
  RelayDeviceProfile profile = co_await std::move(fetching);
  co_return profile;
}

// Fetches the profile, checks that it belongs to the stored session's space and records the space
// in the session. Failures of the request and of the checks are collected in `failure` and handled
// in one place.
QCoro::Task<RelayDeviceProfile> RelaySubscription::fetchProfileQueued() {
  QPointer<RelaySubscription> self(this);
  load();
  // Thrown locally, before anything is sent; code and status have the form of a platform refusal,
  // so callers can treat both alike.
  if (!syncSpaceId()) throw RelayApiException(QStringLiteral("space_required"), 403);
  // The refresh token in hand: the digest of the session this call started with.
  const std::optional<QString> inHand = storedDigest();
  QCoro::Task<Json> exchanging = profileExchange();
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await std::move(exchanging);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  std::optional<RelayDeviceProfile> profile;
  if (!failure) {
    try {
      profile = RelayDeviceProfile::parse(answer, options_.checkCatalog);
      // The session may have been replaced while the request was under way. The profile is then
      // dropped, even if it is well formed.
      if (storedDigest() != inHand) throw RelayStateError(QStringLiteral("account_changed"));
      load();
      // The profile must name the space this session is linked to; otherwise another space's nodes
      // and credential would be taken over.
      if (!session_ || syncSpaceId() != profile->userId())
        throw FormatError(QStringLiteral("Relay account mismatch"));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    const auto refused = relayFailure(failure);
    // Decides whether the refusal ends the session: 401 invalid_token and 403 account_inactive do,
    // while 401 relay_device_revoked and 500 internal_error do not. A failure that is no
    // RelayApiException, such as a malformed profile, keeps the session too.
    const bool revokes =
        refused &&
        ((refused->second == 401 && refused->first != QLatin1String("relay_device_revoked")) ||
         refused->first == QLatin1String("account_inactive"));
    // The session a token refresh replaced meanwhile is not this call's to clear.
    if (revokes && storedDigest() == inHand) {
      QCoro::Task<void> clearing = save(std::nullopt);
      co_await std::move(clearing);
    }
    std::rethrow_exception(failure);
  }
  Json session = *session_;
  // An answer with a spaceId adds the space next to the session's userId, so an e-mail session
  // remains that of its account. Without one, the profile's user id becomes the session's own.
  if (auto space = routeText(answer, "spaceId"))
    session["syncSpaceId"] = toStd(*space);
  else
    session["userId"] = toStd(profile->userId());
  QCoro::Task<void> saving = save(session);
  co_await std::move(saving);
  co_return *profile;
}

// Without a session id the request goes to the collection and opens a session; with one it goes to
// that session, and the body says what to do with it. `spaceId` serves as the expected account.
QCoro::Task<Json> RelaySubscription::playbackSession(QString spaceId, Json body,
                                                     std::optional<QString> sessionId) {
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  QString path = QStringLiteral("/v1/remote-access/app/playback-sessions");
  // Escaped as a single path segment, so a "/" within the id becomes "%2F" and cannot lead to
  // another route.
  if (sessionId)
    path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(*sessionId));
  QCoro::Task<Json> sending = authenticated(path, "POST", std::move(body), spaceId);
  Json answer = co_await std::move(sending);
  co_return answer;
}

// Looks a binding up, or approves it when `approve` is set. The code is parsed first, so a
// malformed one throws before a turn is taken or a request sent.
QCoro::Task<Json> RelaySubscription::connectorBinding(QString code,
                                                      std::optional<QString> expectedAccount,
                                                      bool approve,
                                                      std::optional<Json> keyEnvelope) {
  const QString userCode = ConnectorBindingCode::parse(code);
  QPointer<RelaySubscription> self(this);
  std::shared_ptr<RelayEngine> engine = engine_;
  QCoro::Task<RelayTurn> entering = RelayEngine::enter(engine);
  RelayTurn turn = co_await std::move(entering);
  Json body = {{"userCode", toStd(userCode)}};
  // An envelope passed along with a mere lookup is left out of the request.
  if (approve && keyEnvelope) body["keyEnvelope"] = *keyEnvelope;
  const QString path = approve
                           ? QStringLiteral("/v1/remote-access/account/connector-bindings/approve")
                           : QStringLiteral("/v1/remote-access/account/connector-bindings/lookup");
  QCoro::Task<Json> sending = authenticated(path, "POST", body, expectedAccount);
  Json answer = co_await std::move(sending);
  if (!self) throw RelayStateError(QStringLiteral("account_changed"));
  // Checked again after the answer: if the session has gone or now belongs to another account, the
  // caller gets an error instead of the binding's details.
  load();
  if (!session_) throw RelayStateError(QStringLiteral("account_changed"));
  checkExpected(expectedAccount);
  co_return answer;
}

}  // namespace cdl
