#pragma once

#include "capabilities/sources/remote_access_service.h"
#include "capabilities/sources/source_manager.h"

namespace cdl {

// The options with remote access wired in: each manager makes a RemoteAccessService of its own on
// first use, over its configuration database and (unless `remote` names one) its secure store,
// and every manager shares the process's relay transport, which the sources lease their paths
// from and which hears the platform's network notices.
SourceManagerOptions withRemoteAccess(SourceManagerOptions options,
                                      RemoteAccessServiceOptions remote = {});

}  // namespace cdl
