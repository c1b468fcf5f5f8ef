#include "data/sources/common/remote_tcp_route.h"

#include <QCoreApplication>
#include <QThread>

#include "core/capabilities/plugin_exception.h"
#include "data/sources/common/remote_transport_texts.h"

namespace cdl::sources {
namespace {

[[noreturn]] void refuseTcpOutsideService() {
  throw PluginException(ErrorCode::permissionDenied, transportText(TransportText::OutsideService),
                        false);
}

bool onMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// The last owner may be a worker (a playback or listing thread): the lease ends where it lives.
void closeLeaseOnMainThread(std::shared_ptr<RemotePathLease> lease) {
  if (!lease) return;
  if (onMainThread()) {
    lease->close();
    return;
  }
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [lease] { lease->close(); }, Qt::QueuedConnection);
}

}  // namespace

RemoteTcpRoute::RemoteTcpRoute(SourceConfig config, QString host, int port,
                               std::shared_ptr<RemoteTransport> transport)
    : config_(std::move(config)),
      host_(std::move(host)),
      port_(port),
      transport_(transport ? std::move(transport) : remoteTransport()),
      acquiring_(std::make_unique<Acquiring>(FlightCache::successes)) {}

RemoteTcpRoute::~RemoteTcpRoute() { closeLeaseOnMainThread(std::move(lease_)); }

QCoro::Task<int> RemoteTcpRoute::admit() {
  std::shared_ptr<RemotePathLease> lease;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) refuseTcpOutsideService();
    lease = lease_;
  }
  if (!lease) {
    const SourceConfig config = config_;
    const std::shared_ptr<RemoteTransport> transport = transport_;
    const Acquiring::Start start = [transport, config]() { return transport->acquire(config); };
    auto acquiring = acquiring_->run(0, start);
    std::shared_ptr<RemotePathLease> acquired = co_await std::move(acquiring);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      if (acquired) acquired->close();
      refuseTcpOutsideService();
    }
    if (!lease_) lease_ = acquired;
    lease = lease_;
  }
  if (!lease) refuseTcpOutsideService();
  QCoro::Task<int> admitting = lease->admitTcp(host_, port_, host_, port_);
  const int loopback = co_await std::move(admitting);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) refuseTcpOutsideService();
  loopbackPort_ = loopback;
  co_return loopback;
}

bool RemoteTcpRoute::admitted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !closed_ && loopbackPort_ > 0;
}

int RemoteTcpRoute::target(const QString& host, int port) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || loopbackPort_ <= 0 || port != port_ ||
      host.compare(host_, Qt::CaseInsensitive) != 0)
    refuseTcpOutsideService();
  return loopbackPort_;
}

void RemoteTcpRoute::close() {
  std::shared_ptr<RemotePathLease> lease;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    loopbackPort_ = 0;
    lease = std::move(lease_);
    lease_.reset();
  }
  closeLeaseOnMainThread(std::move(lease));
}

}  // namespace cdl::sources
