#include "capabilities/sources/cloud_token_sessions.h"

#include "capabilities/sources/source_manager_call.h"

#include <QPointer>

namespace cdl {

using manager_detail::awaitFuture;
using manager_detail::fail;

namespace {

QCoro::Task<void> createSession(
    QPointer<CloudTokenSessions> owner, SourceCredentialBroker* broker, SourceConfig config,
    std::shared_ptr<QPromise<std::shared_ptr<CloudTokenSession>>> promise,
    std::function<bool()> stillCurrent,
    std::function<CloudTokenSession::Persist(std::weak_ptr<CloudTokenSession>)> persistFor) {
  try {
    auto reading = broker->readForHost(config);
    const std::optional<QString> secret = co_await std::move(reading);
    if (!owner || !secret || secret->isEmpty() || !stillCurrent())
      fail(ErrorCode::authRequired, ManagerText::AuthorizationExpired);
    const CloudTokens tokens = CloudTokens::decode(*secret);
    // The session's persistence needs the session itself (it must not store once it is closed).
    auto holder = std::make_shared<std::weak_ptr<CloudTokenSession>>();
    CloudTokenSession::Persist persist = [holder, persistFor](CloudTokens refreshed) {
      return persistFor(*holder)(std::move(refreshed));
    };
    auto session = std::make_shared<CloudTokenSession>(config.kind, tokens, persist);
    *holder = session;
    promise->addResult(session);
  } catch (...) {
    promise->setException(std::current_exception());
  }
  promise->finish();
}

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
  const std::optional<QString> current = configuration->readSecret(config.id);
  if (!current) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const QString staged = co_await hooks_.credentials->stage(config.id, tokens.encode());
  if (!self) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  const auto live = session.lock();
  configuration = hooks_.configuration();
  const bool swapped = live && !live->closed() && configuration &&
                       configuration->replaceSecret(config.id, current, staged, config.revision);
  if (swapped) {
    co_await hooks_.credentials->discard(current, config.id);
    co_return;
  }
  co_await hooks_.credentials->discard(staged, config.id);
  fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
}

QCoro::Task<std::shared_ptr<CloudTokenSession>> CloudTokenSessions::session(SourceConfig config) {
  QPointer self(this);
  if (!hooks_.loaded(config)) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  if (sessions_.contains(config.id)) {
    const auto& entry = sessions_[config.id];
    if (entry.first == config.revision && !entry.second->closed()) co_return entry.second;
  }
  const QString key = config.id + QLatin1Char(':') + QString::number(config.revision);
  if (!pending_.contains(key)) {
    auto promise = std::make_shared<QPromise<std::shared_ptr<CloudTokenSession>>>();
    promise->start();
    pending_.insert(key, promise->future());
    std::function<bool()> current = [self, config]() {
      return self && !self->disposed_ && self->hooks_.loaded(config);
    };
    std::function<CloudTokenSession::Persist(std::weak_ptr<CloudTokenSession>)> persistFor =
        [self, config](std::weak_ptr<CloudTokenSession> session) -> CloudTokenSession::Persist {
      return [self, config, session](CloudTokens tokens) -> QCoro::Task<void> {
        if (!self) return refusedPersist();
        return self->persist(config, session, std::move(tokens));
      };
    };
    createSession(self, hooks_.credentials, config, promise, current, persistFor);
  }
  QFuture<std::shared_ptr<CloudTokenSession>> future = pending_.value(key);
  std::shared_ptr<CloudTokenSession> session;
  std::exception_ptr error;
  try {
    session = co_await awaitFuture(future);
  } catch (...) {
    error = std::current_exception();
  }
  if (self && pending_.contains(key) && pending_.value(key).isFinished()) pending_.remove(key);
  if (error) std::rethrow_exception(error);
  if (!self) co_return session;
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

QStringList CloudTokenSessions::staleFor(const QList<SourceConfig>& fresh) const {
  QStringList out;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const bool kept = std::any_of(fresh.begin(), fresh.end(), [&](const SourceConfig& config) {
      return config.id == it.key() && config.revision == it.value().first;
    });
    if (!kept) out.append(it.key());
  }
  return out;
}

void CloudTokenSessions::dispose() {
  disposed_ = true;
  for (auto& entry : sessions_)
    if (!entry.second->closed()) entry.second->close();
  sessions_.clear();
}

}  // namespace cdl
