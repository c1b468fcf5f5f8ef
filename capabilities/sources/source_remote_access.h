#pragma once

#include "data/remote_access/remote_config.h"
#include "data/sources/config/discovered_source.h"
#include "data/sources/config/source_config.h"

#include <QCoroTask>
#include <functional>
#include <optional>

namespace cdl {

class SourceConfigurationService;

// The remote access service as the source manager sees it, one per manager, created lazily over
// the manager's configuration service. While remote access is not set up the manager has none:
// sources without a remote part work as usual and remote ones are refused with the texts of
// SourceManager::withRemoteRoute.
class SourceRemoteAccess {
 public:
  virtual ~SourceRemoteAccess() = default;
  // The one-time load of policy numbers, session and last device profile; may fail.
  virtual QCoro::Task<void> load() = 0;
  virtual std::optional<RemoteAccessConfig> routeFor(const SourceRemote& remote) = 0;
  // The platform's relay network; nullopt when there is none (the built-in network applies).
  virtual std::optional<RemoteNetwork> platformNetwork() = 0;
  virtual bool ownsSource(const std::optional<SourceRemote>& remote) = 0;
  virtual bool sourceAuthorized(const SourceRemote& remote) = 0;
  // The connectors' offered sources; empty unless the profile belongs to the signed-in space.
  virtual QList<DiscoveredSource> discoveredSources() = 0;
  // Why the held profile's catalogue could not be read (it lists nothing then); none when it
  // was read or there is none.
  virtual std::optional<QString> catalogError() { return std::nullopt; }
  virtual bool isSourceHidden(const DiscoveredSource& source) = 0;
  virtual QCoro::Task<void> setSourceHidden(DiscoveredSource source, bool hidden) = 0;
  // Whether a device profile is held and still valid.
  virtual bool profileValid() = 0;
  // Whether the active platform account holds a session.
  virtual bool signedIn() = 0;
  // The error of the last device-profile refresh, kept until one succeeds; none by default.
  virtual std::optional<QString> refreshError() { return std::nullopt; }
  // Single-flight refresh of the device profile and its catalogue.
  virtual QCoro::Task<void> refreshPlatform() = 0;
  // The plain connection secret an offered source carries sealed, opened with the stored space
  // key of its space; nullopt when anything is missing or opening fails.
  virtual QCoro::Task<std::optional<QString>> openConnectorSecret(DiscoveredSource source) = 0;
  // Starts the periodic device-profile refresh when signed in.
  virtual void startSubscription() = 0;
  // Called after remote settings changed; the manager installs its re-attach step.
  virtual void setChangedCallback(std::function<void()> callback) = 0;
  virtual void dispose() = 0;
};

// The last network path chosen for an instance's route.
struct SelectedPath {
  bool local = false;
  qint64 atMs = 0;  // milliseconds since the epoch
};

// The process-wide remote transport: path leases, network changes and path choices.
class SourceRemoteTransport {
 public:
  virtual ~SourceRemoteTransport() = default;
  // Calls the listener for every network change; the returned function cancels.
  virtual std::function<void()> subscribeNetworkChanges(std::function<void()> listener) = 0;
  // Resets the path selection after a network change.
  virtual void networkChanged() = 0;
  virtual std::optional<SelectedPath> selectedPath(const QString& instanceId) = 0;
  // Calls the listener with the instance id whenever an instance's selected path changes; the
  // returned function cancels. A transport that never changes paths never calls it.
  virtual std::function<void()> subscribePathChanges(
      std::function<void(const QString& instanceId)> listener) {
    (void)listener;
    return [] {};
  }
};

using SourceRemoteAccessFactory =
    std::function<std::shared_ptr<SourceRemoteAccess>(SourceConfigurationService&)>;

}  // namespace cdl
