/*
 * Opens a platform-managed playback session, keeps it alive and closes it, all through one
 * account's playbackSession() calls. open() repeats its request until the session is ready, then
 * stores the expiry and credential in a State and starts the renewal timer. Copies of the lease
 * and a renewal in flight share that State. check() reads the expiry that renewals replace, and
 * release() sets the flag that keeps further renewals from starting.
 */
#include "data/remote_access/remote_session_lease.h"

#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "data/remote_access/relay_subscription.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTimer>

namespace cdl {

struct RemoteSessionLease::State {
  // Turns null when the account object is destroyed; renewing and closing then do nothing.
  QPointer<RelaySubscription> account;
  QString spaceId;
  QString sessionId;
  QDateTime expiresAt;
  Json credential = Json::object();
  bool closed = false;
  bool renewing = false;
  std::unique_ptr<QTimer> renewal;
};

namespace {

using LeaseState = RemoteSessionLease::State;

// Platform answers that do not hold what a session needs fail with this.
[[noreturn]] void refuseSessionAnswer() {
  throw FormatError(QStringLiteral("Invalid managed playback session"));
}

// Takes its arguments by value because release() detaches it: it may still be running after the
// lease and its State are gone.
QCoro::Task<void> closeManagedSession(QPointer<RelaySubscription> account, QString spaceId,
                                      QString sessionId) {
  if (!account) co_return;
  try {
    QCoro::Task<Json> closing =
        account->playbackSession(spaceId, Json{{"action", "close"}}, sessionId);
    co_await std::move(closing);
  } catch (const std::exception&) {
    // The outcome of a close is not the caller's concern: the session expires on its own.
  }
}

// The shared pointer keeps the State alive across the wait, even if the last lease goes meanwhile.
// A tick that finds a renewal still waiting is skipped: with a 40 second period, a request sent at
// 40 and unanswered at 80 leaves the next try to 120.
QCoro::Task<void> renewManagedSession(std::shared_ptr<LeaseState> state) {
  if (state->closed || state->renewing || !state->account) co_return;
  state->renewing = true;
  try {
    QCoro::Task<Json> renewing = state->account->playbackSession(
        state->spaceId, Json{{"action", "renew"}}, state->sessionId);
    const Json answer = co_await std::move(renewing);
    const std::optional<QString> until = jsonString(answer, "expiresAt");
    const QDateTime expires = until ? relayExpiryTime(*until) : QDateTime();
    if (expires.isValid()) state->expiresAt = expires;
  } catch (const std::exception&) {
    // A failed renewal leaves the last expiry; check() fails once it has passed.
  }
  // Reached after a failed request too, since the handler above swallows it; a flag left set would
  // make every later tick return early.
  state->renewing = false;
}

}  // namespace

QCoro::Task<RemoteSessionLease> RemoteSessionLease::open(QPointer<RelaySubscription> account,
                                                         RemoteAccessConfig route,
                                                         ManagedSessionTiming timing) {
  if (!route.managedSession || !account)
    throw RelayStateError(QStringLiteral("Managed session transport unavailable"));
  const QMap<QString, QString> request = *route.managedSession;
  const QString spaceId = request.value(QStringLiteral("spaceId"));
  // A time of 1700000000000 ms gives 1700000000000000, an underscore and a random number. The body
  // is built once, so each poll repeats this id instead of making a new one.
  const QString requestId = QStringLiteral("%1_%2")
                                .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                                .arg(QRandomGenerator::system()->generate());
  const Json body = {{"requestId", toStd(requestId)},
                     {"serviceId", toStd(request.value(QStringLiteral("serviceId")))},
                     {"nodeId", toStd(request.value(QStringLiteral("nodeId")))}};

  QCoro::Task<Json> opening = account->playbackSession(spaceId, body);
  Json answer = co_await std::move(opening);
  const std::optional<QString> sessionId = jsonString(answer, "sessionId");
  // Without an id there is nothing to close, so this fails directly and not through the cleanup
  // below.
  if (!sessionId) refuseSessionAnswer();

  auto state = std::make_shared<LeaseState>();
  state->account = account;
  state->spaceId = spaceId;
  state->sessionId = *sessionId;
  // A coroutine cannot co_await inside a catch handler, so the exception is kept here and rethrown
  // once the close has been awaited.
  std::exception_ptr failure;
  try {
    for (int repeats = 0; jsonBool(answer, "ready") != true; ++repeats) {
      // With pollRepeats 30, the first request is followed by pauses and polls for repeats 0 to
      // 29; if the last answer is still not ready, repeats is 30 and this throws.
      if (repeats >= timing.pollRepeats)
        throw RelayApiException(QStringLiteral("relay_policy_pending"), 503);
      QCoro::Task<> pausing = QCoro::sleepFor(timing.pollInterval);
      co_await std::move(pausing);
      // The account may have been destroyed during the pause, so it is tested again before use.
      if (!account) throw RelayStateError(QStringLiteral("account_changed"));
      QCoro::Task<Json> polling = account->playbackSession(spaceId, body);
      answer = co_await std::move(polling);
    }
    const std::optional<QString> until = jsonString(answer, "expiresAt");
    state->expiresAt = until ? relayExpiryTime(*until) : QDateTime();
    const auto credential = answer.find("credential");
    if (!state->expiresAt.isValid() || credential == answer.end() || !credential->is_object())
      refuseSessionAnswer();
    state->credential = *credential;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QCoro::Task<void> closing = closeManagedSession(account, spaceId, *sessionId);
    co_await std::move(closing);
    std::rethrow_exception(failure);
  }

  state->renewal = std::make_unique<QTimer>();
  state->renewal->setInterval(timing.renewInterval);
  // The State owns the timer, so a shared pointer in the callback would form a cycle that keeps
  // both alive.
  std::weak_ptr<LeaseState> weak = state;
  QObject::connect(state->renewal.get(), &QTimer::timeout, [weak] {
    if (auto held = weak.lock())
      detach(renewManagedSession(held), QStringLiteral("Managed session renewal"));
  });
  state->renewal->start();
  co_return RemoteSessionLease(state);
}

const Json& RemoteSessionLease::credential() const { return state_->credential; }

void RemoteSessionLease::check() const {
  // An expiry equal to the current time already counts as expired. Until release() the timer keeps
  // running, so a later renewal can make this pass again.
  if (state_->closed || !(state_->expiresAt > QDateTime::currentDateTimeUtc()))
    throw RelayApiException(QStringLiteral("session_expired"), 403);
}

void RemoteSessionLease::release() const {
  if (state_->closed) return;
  // Set before the close is sent, so a second release() returns early and a late tick renews
  // nothing.
  state_->closed = true;
  if (state_->renewal) state_->renewal->stop();
  detach(closeManagedSession(state_->account, state_->spaceId, state_->sessionId),
         QStringLiteral("Managed session close"));
}

bool RemoteSessionLease::released() const { return state_->closed; }

}  // namespace cdl
