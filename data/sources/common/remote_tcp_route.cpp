/*
 * Routes a source's own TCP connections through a loopback port obtained from one shared path
 * lease. admit() takes the lease through a single flight and stores the port and retry settings
 * under mutex_, where target() and the getters read them. A worker calls admitFromWorker(), which
 * queues admit() on the main thread and blocks on a promise that the admission or close() settles.
 * closed_ is never reset, so a closed route refuses connections for the rest of its life.
 */
#include "data/sources/common/remote_tcp_route.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>

#include "core/async/detach.h"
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
  // Null when no lease was ever taken or close() has already moved it out, so the destructor after
  // close() does nothing.
  if (!lease) return;
  if (onMainThread()) {
    lease->close();
    return;
  }
  // The queued lambda holds its own shared_ptr, so the lease outlives the route until the event
  // runs.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [lease] { lease->close(); }, Qt::QueuedConnection);
}

std::exception_ptr outsideServiceError() {
  return std::make_exception_ptr(PluginException(
      ErrorCode::permissionDenied, transportText(TransportText::OutsideService), false));
}

// Settles the admission a worker waits for with admit()'s port or failure.
QCoro::Task<void> admitOnMainThread(std::shared_ptr<RemoteTcpRoute> route,
                                    std::shared_ptr<RemoteTcpAdmission> admitted) {
  // The route was destroyed before the queued call ran; failing the admission here spares the
  // worker its full 20 s wait.
  if (!route) {
    admitted->fail(outsideServiceError());
    co_return;
  }
  QCoro::Task<int> admitting = route->admit();
  int port = 0;
  std::exception_ptr failure;
  try {
    port = co_await std::move(admitting);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    admitted->fail(failure);
  else
    admitted->settle(port);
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
    // The lock ends before the first co_await: a mutex held across a suspension would block every
    // thread that calls target() or close() meanwhile.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) refuseTcpOutsideService();
    lease = lease_;
  }
  if (!lease) {
    // The start function captures copies, so the acquisition does not read this route's members.
    const SourceConfig config = config_;
    const std::shared_ptr<RemoteTransport> transport = transport_;
    const Acquiring::Start start = [transport, config]() { return transport->acquire(config); };
    // The key is constant because a route has just one lease to acquire.
    auto acquiring = acquiring_->run(0, start);
    std::shared_ptr<RemotePathLease> acquired = co_await std::move(acquiring);
    const std::lock_guard<std::mutex> lock(mutex_);
    // close() may have run during the await, when lease_ was still empty, so it could not close
    // this lease; that has to happen here.
    if (closed_) {
      if (acquired) acquired->close();
      refuseTcpOutsideService();
    }
    // Callers that shared the acquisition resume one after another; the first stores the lease and
    // the others use the stored one.
    if (!lease_) lease_ = acquired;
    lease = lease_;
  }
  if (!lease) refuseTcpOutsideService();
  QCoro::Task<int> admitting = lease->admitTcp(host_, port_, host_, port_);
  const int loopback = co_await std::move(admitting);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Checked again after the second await: close() has then zeroed loopbackPort_, and the
  // assignments below would put a port back into a closed route.
  if (closed_) refuseTcpOutsideService();
  loopbackPort_ = loopback;
  reconnectAttempts_ = lease->reconnectAttempts();
  reconnectDelayMs_ = lease->reconnectDelayMs();
  co_return loopback;
}

int RemoteTcpRoute::reconnectAttempts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return reconnectAttempts_;
}

int RemoteTcpRoute::reconnectDelayMs() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return reconnectDelayMs_;
}

int RemoteTcpRoute::admitFromWorker() {
  QCoreApplication* app = QCoreApplication::instance();
  // The main thread must not wait below, since the admission it would wait for runs on its own
  // event loop.
  if (!app || onMainThread()) return target(host_, port_);
  auto admitted = std::make_shared<RemoteTcpAdmission>();
  std::future<int> answer = admitted->answer.get_future();
  {
    // The closed_ check and the registration share one lock, so close() is either seen here or
    // finds this admission in waiting_ and fails it.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) refuseTcpOutsideService();
    waiting_.push_back(admitted);
  }
  // Weak, so a queued call does not keep the route alive. weak_from_this() needs a route owned by
  // a shared_ptr; otherwise the lock() below gives null and the admission is refused.
  std::weak_ptr<RemoteTcpRoute> weak = weak_from_this();
  QMetaObject::invokeMethod(
      app,
      [weak, admitted] {
        detach(admitOnMainThread(weak.lock(), admitted), QStringLiteral("remote tcp admission"));
      },
      Qt::QueuedConnection);
  // Bounded, and ended by close(): a main thread that waits for this worker is not held.
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    // Done on a timeout too; after close() has swapped the list out, the erase finds nothing.
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), admitted), waiting_.end());
  }
  if (!answered)
    throw PluginException(ErrorCode::timeout, transportText(TransportText::AdmissionTimedOut),
                          true);
  // Rethrows the exception if the admission ended through fail().
  return answer.get();
}

// close() and the main thread can both try to settle one admission. A second set on a std::promise
// throws, so the settled flag lets the first result win and drops the later one.
void RemoteTcpAdmission::settle(int port) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (settled) return;
  settled = true;
  answer.set_value(port);
}

void RemoteTcpAdmission::fail(std::exception_ptr error) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (settled) return;
  settled = true;
  answer.set_exception(std::move(error));
}

bool RemoteTcpRoute::admitted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !closed_ && loopbackPort_ > 0;
}

int RemoteTcpRoute::target(const QString& host, int port) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A port of 0 means nothing has been admitted yet; host names compare without regard to case.
  if (closed_ || loopbackPort_ <= 0 || port != port_ ||
      host.compare(host_, Qt::CaseInsensitive) != 0)
    refuseTcpOutsideService();
  return loopbackPort_;
}

// State is detached under the lock, then waiters are failed and the lease closed with mutex_ free.
// A second call finds a null lease and an empty list.
void RemoteTcpRoute::close() {
  std::shared_ptr<RemotePathLease> lease;
  std::vector<std::shared_ptr<RemoteTcpAdmission>> waiting;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    loopbackPort_ = 0;
    lease = std::move(lease_);
    lease_.reset();
    waiting.swap(waiting_);
  }
  for (const auto& admission : waiting) admission->fail(outsideServiceError());
  closeLeaseOnMainThread(std::move(lease));
}

}  // namespace cdl::sources
