#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async/single_flight.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/sources/config/source_config.h"

namespace cdl::sources {

// One worker's wait for an admission on the main thread; settled once.
struct RemoteTcpAdmission {
  std::mutex mutex;
  bool settled = false;
  std::promise<int> answer;
  void settle(int port);
  void fail(std::exception_ptr error);
};

// The remote path of a source whose client library dials its own TCP connections (libsmbclient,
// libssh): one path lease, taken at the first admission and held until close() or until the last
// owner lets go, and the loopback port that connections to the service's own host and port go to.
// Shared by the threads of one source object; the lease itself is closed on the main thread.
class RemoteTcpRoute : public std::enable_shared_from_this<RemoteTcpRoute> {
 public:
  // host and port: the service's own address, the only one its connections may use.
  RemoteTcpRoute(SourceConfig config, QString host, int port,
                 std::shared_ptr<RemoteTransport> transport = {});
  ~RemoteTcpRoute();
  RemoteTcpRoute(const RemoteTcpRoute&) = delete;
  RemoteTcpRoute& operator=(const RemoteTcpRoute&) = delete;

  // Main thread. Takes the lease at the first call (callers meanwhile share the acquisition and its
  // failure) and admits a connection to the service after the lease's checks (an expired managed
  // session fails "session_expired"): the loopback port to dial. Run before every connection. The
  // transport's failures pass on; after close() permissionDenied.
  QCoro::Task<int> admit();
  // A worker thread (a client library dialling on its own): admit() run on the main thread, its
  // port or its failure; a wait past 20 s fails with timeout. On the main thread, target() of the
  // service's own address.
  int admitFromWorker();
  // The lease's further attempts after a failed connection and the pause before each (0 and
  // 1000 until the lease is taken).
  int reconnectAttempts() const;
  int reconnectDelayMs() const;
  // Any thread, without waiting: the loopback port for a connection to host:port. Refused with
  // permissionDenied "The connection is outside the paired service." for any other host or port,
  // before the first admission and after close().
  int target(const QString& host, int port) const;
  // Any thread: whether connections are admitted now (target() gives the port).
  bool admitted() const;
  // Any thread. Closes the lease; later connections are refused.
  void close();

  const QString& host() const { return host_; }
  int port() const { return port_; }

 private:
  using Acquiring = SingleFlight<int, std::shared_ptr<RemotePathLease>>;

  SourceConfig config_;
  QString host_;
  int port_;
  std::shared_ptr<RemoteTransport> transport_;
  std::shared_ptr<RemotePathLease> lease_;  // under mutex_
  std::unique_ptr<Acquiring> acquiring_;
  mutable std::mutex mutex_;
  int loopbackPort_ = 0;                                      // under mutex_
  int reconnectAttempts_ = 0;                                 // under mutex_
  int reconnectDelayMs_ = 1000;                               // under mutex_
  bool closed_ = false;                                       // under mutex_
  std::vector<std::shared_ptr<RemoteTcpAdmission>> waiting_;  // under mutex_
};

}  // namespace cdl::sources
