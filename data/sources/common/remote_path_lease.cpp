/*
 * Holds the process-wide remote transport and the refusing defaults around it. A lease that does
 * not override connectTcp and admitTcp turns down raw connections, and until setRemoteTransport
 * installs another transport, acquire fails with remoteUnavailable.
 */
#include "data/sources/common/remote_path_lease.h"

#include "core/capabilities/plugin_exception.h"
#include "data/sources/common/remote_transport_texts.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl {

QCoro::Task<std::unique_ptr<QTcpSocket>> RemotePathLease::connectTcp(
    QString host, int port, QString expectedHost, int expectedPort,
    std::chrono::milliseconds timeout) {
  (void)host, (void)port, (void)expectedHost, (void)expectedPort, (void)timeout;
  throw PluginException(ErrorCode::permissionDenied,
                        sources::transportText(sources::TransportText::OutsideService), false);
  // Not reached; it makes this a coroutine, so the refusal arrives through the awaited task.
  co_return std::unique_ptr<QTcpSocket>();
}

QCoro::Task<int> RemotePathLease::admitTcp(QString host, int port, QString expectedHost,
                                           int expectedPort) {
  (void)host, (void)port, (void)expectedHost, (void)expectedPort;
  throw PluginException(ErrorCode::permissionDenied,
                        sources::transportText(sources::TransportText::OutsideService), false);
  co_return 0;
}

QCoro::Task<std::shared_ptr<RemotePathLease>> UnavailableRemoteTransport::acquire(
    SourceConfig config) {
  (void)config;
  throw PluginException(ErrorCode::remoteUnavailable,
                        sources::mediaText(sources::MediaText::NoRouteYet), false);
  co_return std::shared_ptr<RemotePathLease>();
}

namespace {
std::shared_ptr<RemoteTransport>& current() {
  // Created on first use, so callers do not depend on the order in which static objects are
  // initialised.
  static std::shared_ptr<RemoteTransport> transport =
      std::make_shared<UnavailableRemoteTransport>();
  return transport;
}
}  // namespace

std::shared_ptr<RemoteTransport> remoteTransport() { return current(); }

void setRemoteTransport(std::shared_ptr<RemoteTransport> transport) {
  // Null brings the refusing transport back, so remoteTransport() gives callers an object either
  // way. Callers already holding the previous transport keep it alive.
  current() = transport ? std::move(transport) : std::make_shared<UnavailableRemoteTransport>();
}

}  // namespace cdl
