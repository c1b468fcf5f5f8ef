#pragma once

// The token sessions of cloud instances, one per instance and revision, shared by every source
// object of that revision so that a refresh is done once and stored once.

#include "core/async/single_flight.h"
#include "data/sources/cloud/cloud_token_session.h"
#include "data/sources/config/source_config.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/sources/config/source_credential_broker.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

namespace cdl {

// What the sessions need from their manager; called on the main thread while it lives.
struct CloudTokenSessionsHooks {
  SourceCredentialBroker* credentials = nullptr;
  // The configuration service; null before it is opened.
  std::function<SourceConfigurationService*()> configuration;
  // Whether this revision of the instance is the loaded one.
  std::function<bool(const SourceConfig&)> loaded;
};

// Main thread only.
class CloudTokenSessions : public QObject {
 public:
  explicit CloudTokenSessions(CloudTokenSessionsHooks hooks);

  // The shared session of the configuration's revision, made from its stored tokens on first use
  // (concurrent first calls share one read). cancelled when that revision is no longer loaded,
  // authRequired without stored tokens. A session replaced by a newer revision's is closed.
  // Refreshed tokens are stored by compare-and-set at the session's revision: a session whose
  // revision was saved over (here or by another window) or that was closed stores nothing.
  QCoro::Task<std::shared_ptr<CloudTokenSession>> session(SourceConfig config);
  // Closes and forgets the instance's session, if it has one.
  void retire(const QString& instanceId);
  // Forgets the instance's session without closing it and gives it (null when none), for a
  // retired runtime to close once its streams are released.
  std::shared_ptr<CloudTokenSession> detach(const QString& instanceId);
  // Instances whose session belongs to a revision not in the fresh list.
  QStringList staleFor(const QList<SourceConfig>& fresh) const;
  // Closes every session and refuses to make or store any from now on.
  void dispose();

 private:
  using Openings = SingleFlight<QString, std::shared_ptr<CloudTokenSession>>;

  // A session from the stored tokens, adopted as the instance's.
  QCoro::Task<std::shared_ptr<CloudTokenSession>> open(SourceConfig config);
  QCoro::Task<void> persist(SourceConfig config, std::weak_ptr<CloudTokenSession> session,
                            CloudTokens tokens);

  CloudTokenSessionsHooks hooks_;
  bool disposed_ = false;
  QHash<QString, std::pair<qint64, std::shared_ptr<CloudTokenSession>>> sessions_;
  Openings openings_;  // by instance id and revision, while the stored tokens are read
};

}  // namespace cdl
