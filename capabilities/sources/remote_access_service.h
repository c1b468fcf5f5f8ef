#pragma once

#include "capabilities/sources/source_remote_access.h"
#include "core/async/single_flight.h"
#include "core/util/json.h"
#include "data/remote_access/relay_device_profile.h"
#include "data/remote_access/relay_subscription.h"
#include "data/remote_access/remote_config.h"
#include "data/remote_access/remote_session_lease.h"
#include "data/sources/config/remote_access_view.h"
#include "data/storage/sqlite_database.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

namespace platform {
class SecureStorage;
}

// Measures one relay node: the time a TCP connection and a verified TLS handshake take.
using RelayNodeProbe = std::function<QCoro::Task<std::chrono::microseconds>(Json node)>;

// The default probe: a TCP connection to the node's host and port and a TLS handshake with its
// tlsServerName under the system's verification, each limited to 4 s; the elapsed time. Throws
// std::runtime_error when either fails.
QCoro::Task<std::chrono::microseconds> probeRelayNode(Json node);
// The same with each step limited to `stepLimit`.
QCoro::Task<std::chrono::microseconds> probeRelayNodeWithin(Json node,
                                                            std::chrono::milliseconds stepLimit);

struct RemoteAccessServiceOptions {
  // The platform origin; none means the server environment's.
  std::optional<QUrl> origin;
  // The secure store; none means the system's.
  std::shared_ptr<platform::SecureStorage> secureStorage;
  // The engine both platform clients share; none means the process-wide one.
  std::shared_ptr<RelayEngine> engine;
  std::chrono::milliseconds refreshInterval{30'000};
  ManagedSessionTiming sessionTiming;
};

// Makes each source manager's RemoteAccessService over the manager's configuration database.
SourceRemoteAccessFactory remoteAccessServiceFactory(RemoteAccessServiceOptions options = {});

// What this device knows about remote access through the platform, for one configuration
// database: the active platform account, the device profile the platform issued (nodes,
// services, relay credential, Connector catalogue), the network made of it, the last node test
// and the managed playback sessions. The relay credential lives only in the secure store. Every
// source manager has its own; they meet in the settings and in the process-wide transport (the
// one configured last supplies its policy and opens managed sessions). Main thread only.
class RemoteAccessService : public QObject, public SourceRemoteAccess {
  Q_OBJECT
 public:
  static constexpr const char* kNamespace = "remote_access";

  explicit RemoteAccessService(sql::Database& database, RemoteAccessServiceOptions options = {},
                               QObject* parent = nullptr);
  ~RemoteAccessService() override;

  // SourceRemoteAccess.
  QCoro::Task<void> load() override;
  std::optional<RemoteAccessConfig> routeFor(const SourceRemote& remote) override;
  std::optional<RemoteNetwork> platformNetwork() override { return network(); }
  bool ownsSource(const std::optional<SourceRemote>& remote) override;
  bool sourceAuthorized(const SourceRemote& remote) override;
  QList<DiscoveredSource> discoveredSources() override;
  std::optional<QString> catalogError() override;
  bool isSourceHidden(const DiscoveredSource& source) override;
  QCoro::Task<void> setSourceHidden(DiscoveredSource source, bool hidden) override;
  bool profileValid() override;
  bool signedIn() override;
  std::optional<QString> refreshError() override { return lastError_; }
  QCoro::Task<void> refreshPlatform() override;
  // Opens the seal with the sync engine's stored key of the source's space (from the secure
  // store of this service).
  QCoro::Task<std::optional<QString>> openConnectorSecret(DiscoveredSource source) override;
  void startSubscription() override;
  void setChangedCallback(std::function<void()> callback) override {
    onChanged_ = std::move(callback);
  }
  void dispose() override;

  // The active platform client, chosen again on every call from the stored sessions.
  RelaySubscription& account();
  // The active client's namespace, ":", and its space id, else its user id ("null").
  QString currentIdentity();
  // The network of the active relay node while the held profile belongs to the signed-in
  // space, else the stored policy network (no outbound, no credential, no proxies).
  RemoteNetwork network();
  const std::shared_ptr<const RelayDeviceProfile>& profile() const { return profile_; }
  std::optional<Json> activeNode() const;
  bool followsConnector() const;
  const std::optional<QString>& lastError() const { return lastError_; }
  // Node id -> milliseconds, or none for a node the last test could not reach.
  const QHash<QString, std::optional<int>>& nodeLatency() const { return nodeLatency_; }
  // Probes every node of the profile, four at a time, and replaces nodeLatency.
  QCoro::Task<void> testPlatformNodes(RelayNodeProbe probe = probeRelayNode);
  // Opens the managed playback session of a metered route (the transport's opener).
  QCoro::Task<RemoteSessionLease> openManagedSession(RemoteAccessConfig route);
  bool refreshScheduled() const { return refreshTimer_ != nullptr; }

 private:
  QCoro::Task<void> doRefresh();
  QCoro::Task<void> onIdentityChanged();
  QCoro::Task<void> storeProfile(RelayDeviceProfile profile);
  QCoro::Task<void> clearStoredProfile();
  QCoro::Task<void> restoreProfile();
  void configureTransport();
  void changed();
  void stopTimer();
  RemoteAccessView view();
  QString credentialKey() const;

  sql::Database& db_;
  RemoteAccessServiceOptions options_;
  std::shared_ptr<platform::SecureStorage> secure_;
  RemoteNetwork storedNetwork_;
  std::unique_ptr<RelaySubscription> emailAccount_;
  std::unique_ptr<RelaySubscription> spaceAccount_;
  QMetaObject::Connection identitySubscription_;
  std::optional<QString> knownIdentity_;
  std::shared_ptr<const RelayDeviceProfile> profile_;
  std::optional<QString> lastError_;
  std::function<void()> onChanged_;
  std::unique_ptr<QTimer> refreshTimer_;
  SingleFlight<int, void> refreshing_;
  bool refreshRunning_ = false;
  bool disposed_ = false;
  bool loaded_ = false;
  QHash<QString, std::optional<int>> nodeLatency_;
};

}  // namespace cdl
