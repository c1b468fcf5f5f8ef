#pragma once

#include <memory>

#include "capabilities/sources/remote_access_service.h"
#include "capabilities/sources/source_manager.h"

namespace cdl {

// A source manager of the running program (the shell's, a player window's): the active
// environment's databases and the system secure store, with remote access wired in, so that its
// remote sources get routes from a RemoteAccessService of its own and lease their paths from the
// process's relay transport. `remote` names another platform or store (tests).
std::unique_ptr<SourceManager> makeProgramSourceManager(SourceManagerOptions options = {},
                                                        RemoteAccessServiceOptions remote = {});

}  // namespace cdl
