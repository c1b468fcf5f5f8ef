#pragma once

#include "data/remote_access/remote_config.h"
#include "data/sources/source_config.h"

#include <QCoroTask>
#include <functional>
#include <optional>

namespace cdl {

// The remote access service as the source manager sees it. Without one (the manager's state until
// remote access is set up), sources without a remote route work as usual and remote ones are
// refused with the texts of SourceManager::withRemoteRoute.
class SourceRemoteAccess {
 public:
  virtual ~SourceRemoteAccess() = default;
  virtual QCoro::Task<void> load() = 0;
  virtual std::optional<RemoteAccessConfig> routeFor(const SourceRemote& remote) = 0;
  virtual bool ownsSource(const std::optional<SourceRemote>& remote) = 0;
  virtual bool sourceAuthorized(const SourceRemote& remote) = 0;
  // Whether a connector currently offers the service named by the remote, with this kind, and (for
  // a LAN-only setup) with LAN access.
  virtual bool offers(const SourceRemote& remote, SourceKind kind, bool needsLocal) = 0;
  virtual RemoteRuntimePolicy runtimePolicy() = 0;
  // Called after remote settings changed.
  virtual void setChangedCallback(std::function<void()> callback) = 0;
  virtual void networkChanged() = 0;
  virtual void dispose() = 0;
};

}  // namespace cdl
