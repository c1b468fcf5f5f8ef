/*
 * Fills a missing secure store in the remote access options from the manager's before moving them
 * into the service factory, then attaches that factory and the relay transport.
 */
#include "capabilities/sources/source_remote_wiring.h"

#include "capabilities/sources/relay_transport_bridge.h"

namespace cdl {

SourceManagerOptions withRemoteAccess(SourceManagerOptions options,
                                      RemoteAccessServiceOptions remote) {
  if (!remote.secureStorage) remote.secureStorage = options.secureStorage;
  options.remoteAccess = remoteAccessServiceFactory(std::move(remote));
  options.transport = RelayTransportBridge::process();
  return options;
}

}  // namespace cdl
