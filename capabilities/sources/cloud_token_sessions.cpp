/*
 * Keeps one token session per source id, together with the configuration revision it was opened
 * for. A request reuses that session while the revision matches and it is still open; otherwise
 * the stored secret is read and decoded, and openings go through a runner keyed by id and
 * revision. Refreshed tokens come back through a callback, are staged as a new secret and then
 * swapped for the old one. The object or the configuration can change while a coroutine waits, so
 * both are checked again afterwards.
 */
#include "capabilities/sources/cloud_token_sessions.h"

#include "capabilities/sources/source_manager_call.h"

#include <QPointer>

namespace cdl {

using manager_detail::fail;

namespace {

// Being a coroutine, it delivers the failure through the task when awaited, as persist() does, and
// not at the call itself.
QCoro::Task<void> refusedPersist() {
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  co_return;
}

}  // namespace

CloudTokenSessions::CloudTokenSessions(CloudTokenSessionsHooks hooks) : hooks_(std::move(hooks)) {}

QCoro::Task<void> CloudTokenSessions::persist(SourceConfig config,
                                              std::weak_ptr<CloudTokenSession> session,
                                              CloudTokens tokens) {
  QPointer self(this);
  SourceConfigurationService* configuration = hooks_.configuration();
  if (disposed_ || !configuration) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  // Read before the first wait, so replaceSecret() gets the secret this refresh started from.
  const std::optional<QString> current = configuration->readSecret(config.id);
  if (!current) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const QString staged = co_await hooks_.credentials->stage(config.id, tokens.encode());
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const auto live = session.lock();
  configuration = hooks_.configuration();
  const bool swapped = live && !live->closed() && configuration &&
                       configuration->replaceSecret(config.id, current, staged, config.revision);
  // One of the two secrets is discarded either way: the old one after a swap, the staged one
  // otherwise.
  if (swapped) {
    co_await hooks_.credentials->discard(current, config.id);
    co_return;
  }
  co_await hooks_.credentials->discard(staged, config.id);
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
}

QCoro::Task<std::shared_ptr<CloudTokenSession>> CloudTokenSessions::session(SourceConfig config) {
  if (!hooks_.loaded(config)) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  if (sessions_.contains(config.id)) {
    const auto& entry = sessions_[config.id];
    if (entry.first == config.revision && !entry.second->closed()) co_return entry.second;
  }
  // A session kept for revision 3 does not serve revision 4, which opens under its own key.
  const QString key = config.id + QLatin1Char(':') + QString::number(config.revision);
  const Openings::Start start = [this, config]() { return open(config); };
  auto opening = openings_.run(key, start);
  co_return co_await std::move(opening);
}

QCoro::Task<std::shared_ptr<CloudTokenSession>> CloudTokenSessions::open(SourceConfig config) {
  QPointer self(this);
  SourceCredentialBroker* broker = hooks_.credentials;
  auto reading = broker->readForHost(config);
  const std::optional<QString> secret = co_await std::move(reading);
  // self is tested first because the later conditions read members.
  if (!self || self->disposed_ || !secret || secret->isEmpty() || !hooks_.loaded(config))
    fail(ErrorCode::authRequired, ManagerText::AuthorizationExpired);
  const CloudTokens tokens = CloudTokens::decode(*secret);
  // The session's persistence needs the session itself (it must not store once it is closed).
  auto holder = std::make_shared<std::weak_ptr<CloudTokenSession>>();
  // The weak pointer avoids a cycle in which the session would keep itself alive through its own
  // callback.
  CloudTokenSession::Persist persist = [self, config, holder](CloudTokens refreshed) {
    if (!self) return refusedPersist();
    return self->persist(config, *holder, std::move(refreshed));
  };
  auto session = std::make_shared<CloudTokenSession>(config.kind, tokens, persist);
  *holder = session;
  // Adopted before any waiter resumes, so that a call meanwhile finds it instead of reading again.
  auto& entry = sessions_[config.id];
  if (entry.second != session) {
    if (entry.second && !entry.second->closed()) entry.second->close();
    entry = {config.revision, session};
  }
  co_return session;
}

void CloudTokenSessions::retire(const QString& instanceId) {
  if (!sessions_.contains(instanceId)) return;
  auto session = sessions_.take(instanceId).second;
  if (session && !session->closed()) session->close();
}

// Unlike retire(), this leaves the session open and hands it to the caller.
std::shared_ptr<CloudTokenSession> CloudTokenSessions::detach(const QString& instanceId) {
  if (!sessions_.contains(instanceId)) return nullptr;
  return sessions_.take(instanceId).second;
}

QStringList CloudTokenSessions::staleFor(const QList<SourceConfig>& fresh) const {
  QStringList out;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // A source kept at revision 3 is stale if the fresh list has it at revision 4 or not at all.
    const bool kept = std::any_of(fresh.begin(), fresh.end(), [&](const SourceConfig& config) {
      return config.id == it.key() && config.revision == it.value().first;
    });
    if (!kept) out.append(it.key());
  }
  return out;
}

void CloudTokenSessions::dispose() {
  // Set before the sessions are closed, so an opening still waiting for its secret fails on
  // resuming and adds nothing to the emptied map.
  disposed_ = true;
  for (auto& entry : sessions_)
    if (!entry.second->closed()) entry.second->close();
  sessions_.clear();
}

}  // namespace cdl
