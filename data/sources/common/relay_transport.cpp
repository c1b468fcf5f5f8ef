/*
 * Gives callers a lease on one path to a service: its pinned LAN address, or the loopback port of
 * a relay core. acquire() asks the selector first, which probes the LAN address and reuses the
 * answer for a while; if the LAN is not chosen, acquireCore() joins or starts the core for that
 * source and route. Leases of the same source and route share a core by counting holders, and the
 * last release stops it on a pool thread. A lease runs its release callback in close(), so a hold
 * lasts until that call. Leases and the transport can be closed or destroyed during a co_await, so
 * the coroutines keep shared or guarded pointers and check again after waiting.
 */
#include "data/sources/common/relay_transport.h"

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "data/net/http_client.h"
#include "data/remote_access/remote_native.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/common/remote_transport_texts.h"
#include "data/sources/media/media_server_texts.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

namespace cdl {

namespace {

// Used by connectTcp() when its caller passes a zero or negative timeout.
constexpr std::chrono::milliseconds kTcpConnectLimit{15'000};

// Lower-case hex SHA-256 of the UTF-8 text, 64 characters long. Map keys built with it do not
// expose the text they were made from.
QString transportDigest(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The whole route as JSON text, so a change to any serialized field gives another probe key and
// another core key.
QString routeText(const RemoteAccessConfig& route) { return fromStd(route.toJson().dump()); }

// Compares scheme, host and effective port, and ignores path and query. An https URL without a
// port equals the same host written in capitals with :443, while http and https on one host
// differ.
bool sameEndpoint(const QUrl& request, const QUrl& endpoint) {
  // An explicit port wins over the scheme's default. Other schemes without a port yield -1, so two
  // such URLs still compare equal on this part.
  const auto defaultPort = [](const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https")  ? 443
                    : scheme == QLatin1String("http") ? 80
                                                      : -1);
  };
  return request.scheme().compare(endpoint.scheme(), Qt::CaseInsensitive) == 0 &&
         request.host().compare(endpoint.host(), Qt::CaseInsensitive) == 0 &&
         defaultPort(request) == defaultPort(endpoint);
}

[[noreturn]] void refuseOutsideService() {
  throw PluginException(ErrorCode::permissionDenied,
                        sources::transportText(sources::TransportText::OutsideService), false);
}

// One TCP connection attempt; the socket once connected, RemoteSocketError otherwise.
QCoro::Task<std::unique_ptr<QTcpSocket>> openTcp(QString host, int port,
                                                 std::optional<std::chrono::milliseconds> limit) {
  // Owned here until the connection stands, so an exception on the way destroys the socket.
  auto socket = std::make_unique<QTcpSocket>();
  // Without this the socket would follow the application-wide proxy, which cannot be relied on to
  // reach this machine's own loopback port.
  socket->setProxy(QNetworkProxy::NoProxy);
  auto promise = std::make_shared<QPromise<QString>>();
  promise->start();
  QFuture<QString> future = promise->future();
  // The first outcome wins: connected, error and time-out all end here, and later ones are
  // ignored. An empty string means success. The check and the finish are two steps, which works
  // because the signals and the timer run on one thread.
  auto settle = [promise](QString failure) {
    if (promise->future().isFinished()) return;
    promise->addResult(failure);
    promise->finish();
  };
  QTcpSocket* raw = socket.get();
  // Context object for both connections and the timer. Destroying it drops all three at once.
  auto watch = std::make_unique<QObject>();
  QObject::connect(raw, &QAbstractSocket::connected, watch.get(), [settle] { settle({}); });
  QObject::connect(raw, &QAbstractSocket::errorOccurred, watch.get(),
                   [settle, raw] { settle(raw->errorString()); });
  // Without a limit the attempt lasts until the socket itself reports success or an error;
  // connectRaw() relies on that and leaves the deadline to its caller.
  if (limit)
    QTimer::singleShot(*limit, watch.get(),
                       [settle] { settle(QStringLiteral("Remote transport timed out")); });
  raw->connectToHost(host, quint16(port));
  QCoro::Task<QString> waiting = awaitFuture(future);
  const QString failure = co_await std::move(waiting);
  // Must come before abort() or the hand-over, so that no handler of this attempt reacts to what
  // the socket does afterwards.
  watch.reset();
  if (!failure.isEmpty()) {
    raw->abort();
    throw RemoteSocketError(failure.toStdString());
  }
  co_return socket;
}

// A stop waits for the library to close the session's listener: never on the caller's thread.
void stopCoreInBackground(const RemoteNative* native, int port) {
  // A default CoreStarted has no binding, and then there is nothing to stop.
  if (!native) return;
  QThreadPool::globalInstance()->start([native, port] { native->stop(port); });
}

// Runs the probe and answers false at the time-out, on any failure, and when it fails.
QCoro::Task<void> runLanProbe(std::shared_ptr<QPromise<bool>> promise, QUrl uri, QString pin,
                              std::chrono::milliseconds timeout) {
  QCoro::Task<bool> verifying = RemotePathSelector::verifyLocalTls(uri, pin, timeout);
  const bool ok = co_await std::move(verifying);
  // The time-out in localAvailable() may have answered already; a promise takes one answer, so the
  // late one is dropped.
  if (promise->future().isFinished()) co_return;
  promise->addResult(ok);
  promise->finish();
}

}  // namespace

// ---- leases ------------------------------------------------------------------------------------

RelayPathLease::~RelayPathLease() = default;

// Can be called repeatedly: only the first call runs the release. closed_ is set before the
// callback, so code reached from it already sees a closed lease.
void RelayPathLease::close() {
  if (closed_) return;
  closed_ = true;
  if (path_.onRelease) {
    // Moved out first, so the callback and what it captured are gone from the lease once this
    // block ends.
    auto release = std::move(path_.onRelease);
    path_.onRelease = nullptr;
    release();
  }
}

// The lease must be owned by a shared_ptr. Otherwise the weak pointer taken here is empty and each
// request is cancelled.
void RelayPathLease::configure(net::HttpClient& client) {
  auto gate = std::make_shared<net::HttpRequestGate>();
  // The client may outlive the lease. A strong pointer in the gate would keep the lease alive as
  // long as the client.
  std::weak_ptr<RelayPathLease> weak = weak_from_this();
  const QUrl endpoint = path_.endpoint;
  const auto before = path_.beforeConnect;
  gate->admit = [weak, endpoint, before](QUrl url) -> QCoro::Task<void> {
    // The captures are passed on as parameters because a coroutine copies its parameters into its
    // own frame, while captures live in the lambda object, which may be gone when the coroutine
    // resumes.
    return [](std::weak_ptr<RelayPathLease> weak, QUrl endpoint,
              std::function<QCoro::Task<void>()> before, QUrl url) -> QCoro::Task<void> {
      if (!sameEndpoint(url, endpoint))
        throw PluginException(ErrorCode::permissionDenied,
                              sources::netText(sources::NetText::OutsideEndpoint), false);
      // Taken per request, so close() also stops requests on a client configured earlier. The
      // strong pointer keeps the lease alive during the check that follows.
      const auto lease = weak.lock();
      if (!lease || lease->closed()) throw RemoteSocketError("cancelled");
      if (before) {
        QCoro::Task<void> checking = before();
        co_await std::move(checking);
      }
    }(weak, endpoint, before, std::move(url));
  };
  // Set on the relay path only. The URL keeps the service's own address, and just the connection
  // is redirected to the core.
  if (path_.localPort) gate->target = qMakePair(QStringLiteral("127.0.0.1"), *path_.localPort);
  if (path_.tlsSha256) gate->pinSha256 = path_.tlsSha256->toLower().toLatin1();
  gate->refuseIdentity = [] {
    throw PluginException(ErrorCode::serviceIdentityMismatch,
                          sources::transportText(sources::TransportText::IdentityMismatch), false);
  };
  client.setRequestGate(gate);
}

// Retries only RemoteSocketError; another exception, such as a PluginException from beforeConnect,
// goes straight to the caller. With reconnectAttempts = 2 the attempts are 0, 1 and 2: three tries
// with two pauses.
QCoro::Task<std::unique_ptr<QTcpSocket>> RelayPathLease::connectRaw(QString host, int port) {
  // Keeps the lease, and so path_ and closed_, alive across the waits even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  for (int attempt = 0;; ++attempt) {
    if (closed_) throw RemoteSocketError("cancelled");
    try {
      if (path_.beforeConnect) {
        QCoro::Task<void> checking = path_.beforeConnect();
        co_await std::move(checking);
        if (closed_) throw RemoteSocketError("cancelled");
      }
      QCoro::Task<std::unique_ptr<QTcpSocket>> opening = openTcp(host, port, std::nullopt);
      std::unique_ptr<QTcpSocket> socket = co_await std::move(opening);
      // The lease may have been closed while the connection was being made. Such a socket must not
      // reach the caller, since its path has already been released.
      if (closed_) {
        socket->abort();
        throw RemoteSocketError("cancelled");
      }
      co_return socket;
    } catch (const RemoteSocketError&) {
      // A closed lease ends the loop even with attempts left.
      if (attempt >= path_.reconnectAttempts || closed_) throw;
    }
    // The pause stands after the handler because C++ does not allow co_await inside a catch block.
    QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(path_.reconnectDelayMs));
    co_await std::move(pausing);
  }
}

// Runs connectRaw() against a timer, both settling one promise, so the limit covers all tries and
// pauses together. If tries fail at once with a 1000 ms delay, they start at 0, 1000 and 2000 ms,
// and a limit of 1500 ms answers before the third.
QCoro::Task<std::unique_ptr<QTcpSocket>> RelayPathLease::connectTcp(
    QString host, int port, QString expectedHost, int expectedPort,
    std::chrono::milliseconds timeout) {
  // host and port serve only for this check; the connection itself goes to the core's loopback
  // port. A LAN lease has no such port and is refused here.
  if (closed_ || !path_.localPort || port != expectedPort ||
      host.compare(expectedHost, Qt::CaseInsensitive) != 0)
    refuseOutsideService();
  auto self = shared_from_this();
  // The future carries a raw pointer. Ownership leaves the unique_ptr when the result is added and
  // is taken up again on return.
  auto promise = std::make_shared<QPromise<QTcpSocket*>>();
  promise->start();
  QFuture<QTcpSocket*> future = promise->future();
  // The connect call's own limit, 15 s when it gives none.
  const auto limit = timeout.count() > 0 ? timeout : kTcpConnectLimit;
  // Not cancelled on success: it still fires, finds the promise finished and does nothing.
  QTimer::singleShot(limit, [promise] {
    if (promise->future().isFinished()) return;
    promise->setException(std::make_exception_ptr(RemoteSocketError("Remote transport timed out")));
    promise->finish();
  });
  // Can outlive this call after a time-out, so it holds the lease and the promise through its own
  // parameters.
  auto relay = [](std::shared_ptr<RelayPathLease> lease,
                  std::shared_ptr<QPromise<QTcpSocket*>> promise, int port) -> QCoro::Task<void> {
    std::unique_ptr<QTcpSocket> socket;
    // Stored rather than handled in the catch, so success and failure pass the same time-out check
    // below.
    std::exception_ptr failure;
    try {
      QCoro::Task<std::unique_ptr<QTcpSocket>> connecting =
          lease->connectRaw(QStringLiteral("127.0.0.1"), port);
      socket = co_await std::move(connecting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (promise->future().isFinished()) co_return;  // timed out: the late socket is dropped
    if (failure)
      promise->setException(failure);
    else
      promise->addResult(socket.release());
    promise->finish();
  };
  detach(relay(self, promise, *path_.localPort), QStringLiteral("remote tcp connect"));
  QCoro::Task<QTcpSocket*> waiting = awaitFuture(future);
  QTcpSocket* socket = co_await std::move(waiting);
  co_return std::unique_ptr<QTcpSocket>(socket);
}

// For callers that open the connection themselves: it makes the same checks as connectTcp() and
// returns the loopback port to dial, without connecting or retrying.
QCoro::Task<int> RelayPathLease::admitTcp(QString host, int port, QString expectedHost,
                                          int expectedPort) {
  if (closed_ || !path_.localPort || port != expectedPort ||
      host.compare(expectedHost, Qt::CaseInsensitive) != 0)
    refuseOutsideService();
  auto self = shared_from_this();
  if (path_.beforeConnect) {
    QCoro::Task<void> checking = path_.beforeConnect();
    co_await std::move(checking);
  }
  // Checked again because the lease can be closed during beforeConnect.
  if (closed_) refuseOutsideService();
  co_return *path_.localPort;
}

// ---- the path selector -------------------------------------------------------------------------

QCoro::Task<bool> RemotePathSelector::useLocal(QString sourceId, RemoteAccessConfig route,
                                               std::optional<RemoteRuntimePolicy> policy) {
  route.validate();
  // Decided without a probe, so this mode never contacts the LAN address.
  if (route.mode == RemoteConnectionMode::remoteOnly) co_return false;
  QCoro::Task<bool> probing = localAvailable(sourceId, route, policy);
  const bool local = co_await std::move(probing);
  // Automatic mode accepts either answer, and false leads to the relay. The remaining mode has no
  // fallback, so a failed probe becomes an error.
  if (local || route.mode == RemoteConnectionMode::automatic) co_return local;
  throw PluginException(ErrorCode::localIdentityUnavailable,
                        sources::transportText(sources::TransportText::LanUnavailable), false);
}

// Concurrent and repeated calls with the same key share one probe. A negative answer is kept for
// the window just like a positive one.
QCoro::Task<bool> RemotePathSelector::localAvailable(QString sourceId, RemoteAccessConfig route,
                                                     std::optional<RemoteRuntimePolicy> policy) {
  const std::chrono::milliseconds timeout =
      policy ? std::chrono::milliseconds(policy->probeTimeoutMs) : probeTimeout;
  const std::chrono::seconds window =
      policy ? std::chrono::seconds(policy->stabilitySeconds) : stability;
  // Timeout and window are part of the key, so the same route under a 2000 ms and a 3000 ms policy
  // is probed separately.
  const QString key =
      transportDigest(sourceId + QLatin1Char(':') + QString::number(generation_) +
                      QLatin1Char(':') + QString::number(timeout.count()) + QLatin1Char(':') +
                      QString::number(window.count()) + QLatin1Char(':') + routeText(route));
  const QDateTime now = clock();
  // An unknown key yields the epoch, which counts as long expired.
  const QDateTime expiry = probeExpiry_.value(key, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
  if (expiry < now || !probes_.contains(key)) {
    // The window runs from the start of the probe, not from its answer. With 30 s, a probe begun
    // at 12:00:00 is reused up to and including 12:00:30.
    probeExpiry_.insert(key, now.addSecs(window.count()));
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    // Stored before the probe starts, so a call arriving in the meantime waits for this one.
    probes_.insert(key, promise->future());
    // Bounded as a whole: at the time-out the probe answers false.
    QTimer::singleShot(timeout, [promise] {
      if (promise->future().isFinished()) return;
      promise->addResult(false);
      promise->finish();
    });
    // A route without an address gives an empty URL, which verifyLocalTls() answers with false
    // without sending anything.
    const QUrl uri(route.localAddress.value_or(QString()));
    detach(runLanProbe(promise, uri, route.localTlsSha256.value_or(QString()), timeout),
           QStringLiteral("LAN probe"));
  }
  QCoro::Task<bool> waiting = awaitFuture(probes_.value(key));
  const bool available = co_await std::move(waiting);
  co_return available;
}

QCoro::Task<bool> RemotePathSelector::verifyLocalTls(QUrl uri, QString pin,
                                                     std::chrono::milliseconds timeout) {
  // Without TLS or a pin the service's identity cannot be established, so the LAN path is not
  // offered.
  if (uri.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || pin.isEmpty())
    co_return false;
  net::HttpClientOptions options;
  options.connectTimeout = timeout;
  // A client of its own keeps the probe's gate and time-out apart from the clients that leases
  // configure.
  auto client = std::make_unique<net::HttpClient>(options);
  auto gate = std::make_shared<net::HttpRequestGate>();
  gate->pinSha256 = pin.toLower().toLatin1();
  client->setRequestGate(gate);
  bool ok = false;
  try {
    QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
        client->send("HEAD", uri, {}, std::nullopt, timeout, QStringLiteral("LAN"));
    std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
    // The status is not looked at: a matching certificate is the whole answer.
    ok = reply != nullptr;
  } catch (const std::exception&) {
    ok = false;
  }
  // Reached after success and failure alike, because the handler above falls through.
  client->close();
  co_return ok;
}

// Probes under way are not cancelled; they still answer those already waiting, but later calls
// start anew. The new generation also changes each key.
void RemotePathSelector::networkChanged() {
  ++generation_;
  probes_.clear();
  probeExpiry_.clear();
}

// ---- the transport -----------------------------------------------------------------------------

RelayTransport::RelayTransport(QObject* parent) : QObject(parent) {}

RelayTransport::~RelayTransport() = default;

// Sets the defaults for sources without a policy of their own. Existing leases keep the reconnect
// values copied into them.
void RelayTransport::configurePolicy(const RemoteRuntimePolicy& policy) {
  selector_.probeTimeout = std::chrono::milliseconds(policy.probeTimeoutMs);
  selector_.stability = std::chrono::seconds(policy.stabilitySeconds);
  // Drops answers obtained under the previous policy.
  networkChanged();
  defaultReconnectAttempts_ = policy.reconnectAttempts;
  defaultReconnectDelayMs_ = policy.reconnectDelayMs;
}

void RelayTransport::networkChanged() {
  selector_.networkChanged();
  // A source with an open lease keeps its entry, since that path is still in use. erase() returns
  // the next iterator, so the loop must not advance again in that case.
  for (auto it = selectedPaths_.begin(); it != selectedPaths_.end();)
    it = openLeases_.value(it.key()) > 0 ? std::next(it) : selectedPaths_.erase(it);
}

std::optional<RemotePathChoice> RelayTransport::selectedPath(const QString& sourceId) const {
  if (!selectedPaths_.contains(sourceId)) return std::nullopt;
  return selectedPaths_.value(sourceId);
}

void RelayTransport::selectPath(const QString& sourceId, bool local) {
  selectedPaths_.insert(sourceId, {local, QDateTime::currentMSecsSinceEpoch()});
  emit pathChanged(sourceId);
}

// Counts one open lease for the source and returns the function that takes it back. That function
// must run once per hold, as a second run would remove another lease's hold; close() sees to this.
std::function<void()> RelayTransport::holdPath(const QString& sourceId) {
  openLeases_[sourceId] += 1;
  // A lease may be closed after the transport is destroyed, and the count is then gone as well.
  QPointer<RelayTransport> self(this);
  return [self, sourceId] {
    if (!self) return;
    const int left = self->openLeases_.value(sourceId, 1) - 1;
    // The entry is removed at zero, so the map lists only sources with open leases.
    if (left <= 0)
      self->openLeases_.remove(sourceId);
    else
      self->openLeases_.insert(sourceId, left);
  };
}

QCoro::Task<std::shared_ptr<RemotePathLease>> RelayTransport::acquire(SourceConfig config) {
  if (!config.remoteAccess)
    throw PluginException(ErrorCode::remoteUnavailable,
                          sources::mediaText(sources::MediaText::NoRouteYet), false);
  // The transport can be destroyed during either wait below, and members may be touched afterwards
  // only if this is still set.
  QPointer<RelayTransport> self(this);
  const RemoteAccessConfig route = *config.remoteAccess;
  const std::optional<RemoteRuntimePolicy> policy = config.remoteRuntimePolicy;
  const QString sourceId = config.id;
  QCoro::Task<bool> choosing = selector_.useLocal(sourceId, route, policy);
  const bool local = co_await std::move(choosing);
  if (!self) throw RemoteSocketError("cancelled");
  if (local) {
    selectPath(sourceId, true);
    RelayPathLease::Path path;
    path.endpoint = QUrl(route.localAddress.value_or(QString()));
    path.tlsSha256 = route.localTlsSha256;
    // One try per connectRaw() call: a LAN lease does not repeat a failed connection.
    path.reconnectAttempts = 0;
    path.reconnectDelayMs = 1000;
    path.onRelease = holdPath(sourceId);
    co_return std::make_shared<RelayPathLease>(std::move(path));
  }
  // Also reached in automatic mode after a failed LAN probe, so the relay route has to be ready
  // then.
  if (!route.remoteReady)
    throw PluginException(ErrorCode::remoteUnavailable,
                          sources::mediaText(sources::MediaText::NoRouteYet), false);
  QCoro::Task<HeldCore> holding = acquireCore(sourceId, route);
  HeldCore held = co_await std::move(holding);
  // The core was obtained although the transport is gone. Releasing still works, because it does
  // not depend on the transport to stop the core.
  if (!self) {
    held.release();
    throw RemoteSocketError("cancelled");
  }
  // Until the lease owns the release, an exception here would leave the core with a holder nobody
  // gives back.
  try {
    selectPath(sourceId, false);
    std::function<void()> giveBack = holdPath(sourceId);
    RelayPathLease::Path path;
    // The service's own address, not the loopback one: the request gate compares request URLs with
    // it.
    path.endpoint = QUrl(config.address);
    path.localPort = held.core.port;
    // The source's policy wins over the transport's defaults.
    path.reconnectAttempts = policy ? policy->reconnectAttempts : defaultReconnectAttempts_;
    path.reconnectDelayMs = policy ? policy->reconnectDelayMs : defaultReconnectDelayMs_;
    if (held.core.session) {
      const RemoteSessionLease session = *held.core.session;
      // check() runs within the call and a finished task is returned, so a failing check throws
      // before any waiting and before a connection is opened.
      path.beforeConnect = [session]() -> QCoro::Task<void> {
        session.check();
        return []() -> QCoro::Task<void> { co_return; }();
      };
    }
    auto release = held.release;
    // Drops the source's path hold first, then this lease's share of the core.
    path.onRelease = [giveBack, release] {
      giveBack();
      release();
    };
    co_return std::make_shared<RelayPathLease>(std::move(path));
  } catch (...) {
    held.release();
    throw;
  }
}

// ---- relay cores -------------------------------------------------------------------------------

QCoro::Task<RelayTransport::HeldCore> RelayTransport::acquireCore(QString sourceId,
                                                                  RemoteAccessConfig route) {
  // Keyed by a digest: the route's text holds the relay credential.
  const QString key = transportDigest(sourceId + QLatin1Char(':') + routeText(route));
  // A found entry may still be starting; the new holder then waits for the same start.
  std::shared_ptr<CoreEntry> entry = cores_.value(key);
  if (!entry) {
    entry = std::make_shared<CoreEntry>();
    auto promise = std::make_shared<QPromise<CoreStarted>>();
    promise->start();
    entry->started = promise->future();
    // Inserted before the start runs, so a second acquisition joins it instead of starting another
    // core.
    cores_.insert(key, entry);
    // Gets all it needs as parameters and calls a static method, so the start can finish after the
    // transport is gone.
    auto starting = [](std::shared_ptr<QPromise<CoreStarted>> promise, ManagedSessionOpener opener,
                       RemoteAccessConfig route) -> QCoro::Task<void> {
      try {
        QCoro::Task<CoreStarted> start = startCore(std::move(opener), std::move(route));
        CoreStarted started = co_await std::move(start);
        promise->addResult(started);
      } catch (...) {
        // Passed on through the promise, so each waiting acquisition receives the same failure.
        promise->setException(std::current_exception());
      }
      promise->finish();
    };
    detach(starting(promise, opener_, route), QStringLiteral("relay core start"));
  }
  // Counted before waiting, so another holder's release cannot bring the count to zero while this
  // one is still waiting.
  entry->holders += 1;
  QPointer<RelayTransport> self(this);
  // Shared by all copies of the release function: however many copies run, the count drops by one.
  auto once = std::make_shared<bool>(false);
  std::function<void()> release = [self, key, entry, once] {
    if (*once) return;
    *once = true;
    entry->holders -= 1;
    // With two leases on one core, the first release goes from 2 to 1 and ends here; the second
    // reaches 0 and stops the core.
    if (entry->holders > 0) return;
    // Compares the entry as well as the key, so only this core's own entry is removed.
    if (self && self->cores_.value(key) == entry) self->cores_.remove(key);
    auto stop = [](const QFuture<CoreStarted>& started) {
      if (started.isCanceled() || started.resultCount() == 0) return;
      const CoreStarted core = started.result();
      // The session is given back directly; only stopping the core goes to the pool.
      if (core.session) core.session->release();
      stopCoreInBackground(core.native, core.port);
    };
    if (entry->started.isFinished()) {
      try {
        stop(entry->started);
      } catch (const std::exception&) {
        // A failed start has nothing to stop.
      }
    } else {
      // The start is still running, so the stop is chained to its success. After a failure there
      // is no core, and the empty handler ends the chain.
      entry->started.then([stop, started = entry->started](CoreStarted) { stop(started); })
          .onFailed([] {});
    }
  };
  try {
    QCoro::Task<CoreStarted> waiting = awaitFuture(entry->started);
    CoreStarted core = co_await std::move(waiting);
    co_return HeldCore{core, release};
  } catch (...) {
    // A failed start gives its holder back too. When the last waiter has done so the entry is
    // gone, and the next acquisition tries again.
    release();
    throw;
  }
}

// Opens the session if the route needs one, builds the outbound from its credential, then starts
// the core. The steps depend on each other in this order.
QCoro::Task<RelayTransport::CoreStarted> RelayTransport::startCore(ManagedSessionOpener opener,
                                                                   RemoteAccessConfig route) {
  std::optional<RemoteSessionLease> session;
  if (route.managedSession) {
    // Checked before anything is acquired, so this failure has nothing to release.
    if (!opener) throw std::logic_error("Managed session transport unavailable");
    QCoro::Task<RemoteSessionLease> opening = opener(route);
    session = co_await std::move(opening);
  }
  // From here on a failure releases the session first.
  OrderedJson outbound;
  try {
    // The whole merged outbound is checked, the session's members included.
    outbound =
        route.relayOutbound(session ? std::optional<Json>(session->credential()) : std::nullopt);
  } catch (...) {
    if (session) session->release();
    throw;
  }
  // Binding the library and starting the core block (a TLS context reads the system's
  // certificates): a pool thread does it.
  const int targetPort = route.remotePort;
  // Captures copies because it runs on another thread. The binding's address is returned with the
  // port, as the same binding has to stop the core later.
  auto starting = [outbound, targetPort] {
    const RemoteNative& native = RemoteNative::instance();
    return std::make_pair(&native, native.start(outbound, targetPort));
  };
  QCoro::Task<std::pair<const RemoteNative*, int>> running = runOnPool(std::move(starting));
  std::pair<const RemoteNative*, int> ran;
  try {
    ran = co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    if (session) session->release();
    throw;
  }
  // The result is copied to each holder, but the session and core in it are ended once, by the
  // last release.
  CoreStarted started;
  started.native = ran.first;
  started.port = ran.second;
  started.session = session;
  co_return started;
}

}  // namespace cdl
