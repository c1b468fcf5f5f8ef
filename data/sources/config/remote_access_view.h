#pragma once

#include "core/util/json.h"
#include "data/remote_access/relay_device_profile.h"
#include "data/remote_access/remote_config.h"
#include "data/sources/config/discovered_source.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace cdl {

// What the remote-access service answers about sources from what it holds at one moment: the
// active platform client's session and the accepted device profile. A value the service makes
// for each question; it keeps no state of its own.
struct RemoteAccessView {
  bool signedIn = false;                // the active client holds a session
  std::optional<QString> syncSpaceId;   // the active client's sync space
  std::optional<QString> clientUserId;  // the active client's user id
  std::shared_ptr<const RelayDeviceProfile> profile;

  // The route for a source's remote settings, or none (no session, no valid profile of the
  // signed-in space, an unauthorised Connector source, an unknown service, no ready node for a
  // remote-only source, a lost LAN descriptor in local-only mode). Never throws.
  std::optional<RemoteAccessConfig> routeFor(const std::optional<SourceRemote>& remote) const;
  // The profile's catalogue, empty unless the profile belongs to the signed-in space. Throws the
  // catalogue's FormatError when an older-form catalogue is broken.
  QList<DiscoveredSource> discoveredSources() const;
  // Whether a source belongs to the signed-in space (always for one without a remote owner).
  bool ownsSource(const std::optional<SourceRemote>& remote) const;
  // Owned, the profile valid, and its Connector offers the service, enabled.
  bool sourceAuthorized(const SourceRemote& remote) const;
  // The catalogue offers the service as moved here from the source's own account.
  bool canMigrateSource(const SourceRemote& remote) const;
};

}  // namespace cdl
