#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <memory>

#include "data/sources/config/source_config.h"

namespace cdl::net {
class HttpClient;
}

namespace cdl {

// A path to a source's service at home: the local address of its route, or a relay through the
// local forwarder. Main thread only.
class RemotePathLease {
 public:
  virtual ~RemotePathLease() = default;
  // The address requests are sent to.
  virtual QUrl endpoint() const = 0;
  // Binds a client to the lease: no proxy, only the leased endpoint can be reached.
  virtual void configure(net::HttpClient& client) = 0;
  // Releases the lease; later calls do nothing.
  virtual void close() = 0;
};

// Leases paths for sources with a remote route.
class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;
  // PluginException remoteUnavailable when no path is available.
  virtual QCoro::Task<std::shared_ptr<RemotePathLease>> acquire(SourceConfig config) = 0;
};

// The transport while remote access is not built: every acquire is refused with
// "Connector has not reported an available route yet.".
class UnavailableRemoteTransport : public RemoteTransport {
 public:
  QCoro::Task<std::shared_ptr<RemotePathLease>> acquire(SourceConfig config) override;
};

// The process-wide transport (UnavailableRemoteTransport unless one was set).
std::shared_ptr<RemoteTransport> remoteTransport();
void setRemoteTransport(std::shared_ptr<RemoteTransport> transport);

}  // namespace cdl
