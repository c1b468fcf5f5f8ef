/*
 * Builds a SourceManager from options that withRemoteAccess has first combined with the remote
 * settings, and gives the caller sole ownership.
 */
#include "app/program_sources.h"

#include "capabilities/sources/source_remote_wiring.h"

namespace cdl {

std::unique_ptr<SourceManager> makeProgramSourceManager(SourceManagerOptions options,
                                                        RemoteAccessServiceOptions remote) {
  return std::make_unique<SourceManager>(withRemoteAccess(std::move(options), std::move(remote)));
}

}  // namespace cdl
