#pragma once

#include <QCoroTask>
#include <QString>
#include <QTcpSocket>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "data/remote_access/remote_config.h"
#include "data/remote_access/remote_session_lease.h"
#include "data/sources/config/source_config.h"

#include <functional>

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
  // The relay core's loopback port; none on the LAN path.
  virtual std::optional<int> localPort() const { return std::nullopt; }
  // Further connection attempts after a failed one, and the pause before each.
  virtual int reconnectAttempts() const { return 0; }
  virtual int reconnectDelayMs() const { return 1000; }
  // A raw TCP connection for a client that speaks its own protocol (SMB, SFTP): a connect to
  // the expected host and port goes to the relay's loopback port, waiting at most `timeout`;
  // any other (another host or port, a closed lease, the LAN path) is refused with
  // PluginException permissionDenied "The connection is outside the paired service.".
  virtual QCoro::Task<std::unique_ptr<QTcpSocket>> connectTcp(QString host, int port,
                                                              QString expectedHost,
                                                              int expectedPort,
                                                              std::chrono::milliseconds timeout);
  // For a client library that dials on its own (libsmbclient, libssh): admits one connection to
  // host:port, which must be the expected host and port of a relay lease that is not closed, after
  // the lease's checks before a connection; gives the loopback port to dial instead. Refused as
  // connectTcp refuses.
  virtual QCoro::Task<int> admitTcp(QString host, int port, QString expectedHost, int expectedPort);
};

// Opens the platform-managed playback session a metered route needs.
using ManagedSessionOpener = std::function<QCoro::Task<RemoteSessionLease>(RemoteAccessConfig)>;

// Leases paths for sources with a remote route.
class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;
  // PluginException remoteUnavailable when no path is available.
  virtual QCoro::Task<std::shared_ptr<RemotePathLease>> acquire(SourceConfig config) = 0;
  // The policy numbers of routes that carry none; restarts the path probes.
  virtual void configurePolicy(const RemoteRuntimePolicy& policy) { (void)policy; }
  // Who opens managed sessions from now on (the remote-access service configured last).
  virtual void setManagedSessionOpener(ManagedSessionOpener opener) { (void)opener; }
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
