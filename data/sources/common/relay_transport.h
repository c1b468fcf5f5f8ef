#pragma once

#include "data/remote_access/remote_config.h"
#include "data/remote_access/remote_session_lease.h"
#include "data/sources/common/remote_path_lease.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QTcpSocket>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace cdl {

class RemoteNative;

// A raw connection of a lease failed ("cancelled", "Remote transport timed out", or the
// system's socket error text). Retried by the lease's reconnect attempts.
class RemoteSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One held path to one service: the LAN address of its route, or a relay core's loopback port.
// Every connection to the service goes through it. Main thread only.
class RelayPathLease : public RemotePathLease, public std::enable_shared_from_this<RelayPathLease> {
 public:
  struct Path {
    QUrl endpoint;
    std::optional<int> localPort;  // relay path only
    int reconnectAttempts = 0;
    int reconnectDelayMs = 1000;
    std::function<QCoro::Task<void>()> beforeConnect;  // relay path only
    std::optional<QString> tlsSha256;                  // LAN path only
    std::function<void()> onRelease;
  };
  explicit RelayPathLease(Path path) : path_(std::move(path)) {}
  ~RelayPathLease() override;

  QUrl endpoint() const override { return path_.endpoint; }
  std::optional<int> localPort() const override { return path_.localPort; }
  int reconnectAttempts() const override { return path_.reconnectAttempts; }
  int reconnectDelayMs() const override { return path_.reconnectDelayMs; }
  const std::optional<QString>& tlsSha256() const { return path_.tlsSha256; }
  // Requests outside the endpoint are refused before any connection ("permissionDenied"); on
  // the relay path they go to 127.0.0.1:<port> with their Host and TLS peer name kept; with a
  // pin, a certificate of another digest is refused ("serviceIdentityMismatch").
  void configure(net::HttpClient& client) override;
  void close() override;
  bool closed() const { return closed_; }
  QCoro::Task<std::unique_ptr<QTcpSocket>> connectTcp(QString host, int port, QString expectedHost,
                                                      int expectedPort,
                                                      std::chrono::milliseconds timeout) override;
  QCoro::Task<int> admitTcp(QString host, int port, QString expectedHost,
                            int expectedPort) override;
  // A TCP connection to host:port made through the lease: at most 1 + reconnectAttempts tries,
  // each after beforeConnect, reconnectDelayMs apart. RemoteSocketError when all fail.
  QCoro::Task<std::unique_ptr<QTcpSocket>> connectRaw(QString host, int port);

 private:
  Path path_;
  bool closed_ = false;
};

// Decides between the LAN path and the relay, probing the LAN service's pinned certificate and
// reusing each answer for a stability window. Probe results are keyed by a SHA-256 of the source,
// the network generation, the policy and the route (whose text holds the relay credential).
class RemotePathSelector {
 public:
  std::chrono::milliseconds probeTimeout{2000};
  std::chrono::seconds stability{30};
  std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };

  // True: the LAN path. FormatError for an invalid route; PluginException
  // localIdentityUnavailable when a local-only route's LAN service fails its probe.
  QCoro::Task<bool> useLocal(QString sourceId, RemoteAccessConfig route,
                             std::optional<RemoteRuntimePolicy> policy);
  QCoro::Task<bool> localAvailable(QString sourceId, RemoteAccessConfig route,
                                   std::optional<RemoteRuntimePolicy> policy);
  // A HEAD request to the address: true when it answers (any status) over TLS with a
  // certificate whose DER SHA-256 is the pin (any case). Never throws.
  static QCoro::Task<bool> verifyLocalTls(QUrl uri, QString pin, std::chrono::milliseconds timeout);
  void networkChanged();
  int generation() const { return generation_; }

 private:
  QHash<QString, QFuture<bool>> probes_;
  QHash<QString, QDateTime> probeExpiry_;
  int generation_ = 0;
};

// The last path an acquisition chose for a source.
struct RemotePathChoice {
  bool local = false;
  qint64 atMs = 0;
};

// The process-wide remote transport: path choice, leases, and the relay cores of the tunnel
// library that relay leases share (one per source and route, ended with its last lease). Cores
// are started and stopped on a pool thread, never on the caller's.
class RelayTransport : public QObject, public RemoteTransport {
  Q_OBJECT
 public:
  explicit RelayTransport(QObject* parent = nullptr);
  ~RelayTransport() override;

  // PluginException remoteUnavailable without a ready relay route, the selector's failures,
  // and the relay core's (remoteCoreUnavailable, quotaExceeded, remoteConnectionFailed, the
  // managed session's); nothing is held after a failure.
  QCoro::Task<std::shared_ptr<RemotePathLease>> acquire(SourceConfig config) override;
  void configurePolicy(const RemoteRuntimePolicy& policy) override;
  void setManagedSessionOpener(ManagedSessionOpener opener) override {
    opener_ = std::move(opener);
  }
  // Starts the probes over and forgets the paths of sources without open leases.
  void networkChanged();
  // What the platform's network notice does: announces networkChangeNoticed.
  void noticeNetworkChange() { emit networkChangeNoticed(); }

  RemotePathSelector& selector() { return selector_; }
  std::optional<RemotePathChoice> selectedPath(const QString& sourceId) const;
  int openHolds(const QString& sourceId) const { return openLeases_.value(sourceId); }
  int runningCores() const { return int(cores_.size()); }

 signals:
  void pathChanged(const QString& sourceId);
  void networkChangeNoticed();

 private:
  struct CoreStarted {
    const RemoteNative* native = nullptr;  // the binding that started it stops it
    int port = 0;
    std::optional<RemoteSessionLease> session;
  };
  struct CoreEntry {
    QFuture<CoreStarted> started;
    int holders = 0;
  };
  struct HeldCore {
    CoreStarted core;
    std::function<void()> release;
  };

  QCoro::Task<HeldCore> acquireCore(QString sourceId, RemoteAccessConfig route);
  static QCoro::Task<CoreStarted> startCore(ManagedSessionOpener opener, RemoteAccessConfig route);
  void selectPath(const QString& sourceId, bool local);
  std::function<void()> holdPath(const QString& sourceId);

  RemotePathSelector selector_;
  QHash<QString, RemotePathChoice> selectedPaths_;
  QHash<QString, int> openLeases_;
  QHash<QString, std::shared_ptr<CoreEntry>> cores_;
  ManagedSessionOpener opener_;
  int defaultReconnectAttempts_ = 2;
  int defaultReconnectDelayMs_ = 1000;
};

}  // namespace cdl
