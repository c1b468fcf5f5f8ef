#pragma once

#include <QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capabilities/web_playback/web_playback_catalog.h"
#include "data/net/http_relay.h"
#include "data/net/http_server.h"

namespace cdl {

// One browser playback: a shared item's stream served to one paired device.
struct WebPlaybackSession {
  QString id;
  QString deviceToken;
  QString deviceName;
  QString progressSessionId;
  WebMedia media;
  std::shared_ptr<PlayableStream> stream;
  qint64 lastActivityMs = 0;
  qint64 positionMs = 0;
  qint64 durationMs = 0;
  // Read by media responses on the server's threads: they stop at the next chunk once false.
  std::shared_ptr<std::atomic<bool>> openFlag = std::make_shared<std::atomic<bool>>(true);
  // Upstream exchanges of this session's media responses, aborted by close().
  std::vector<net::HttpRelay::Handle> relays;

  bool open() const { return openFlag->load(); }
  // Marks it closed, aborts its upstream exchanges and releases the stream; once.
  QCoro::Task<void> close();
};

// The local-network web playback server: a paired browser lists the shared folders' items and
// plays them. Everything (devices, pairing code, counters, sessions) lives in memory; a stop
// forgets it. Main thread only.
class WebPlaybackService : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 kPort = 8090;
  static constexpr int kMaxDevices = 16;
  static constexpr int kMaxSessions = 8;
  static constexpr int kMaxActiveRequests = 32;
  static constexpr qint64 kMaxBody = 4096;
  // The headers every answer of the server carries, its own error answers too.
  static net::HttpHeaders fixedHeaders();
  static constexpr qint64 kCodeValidityMs = 300'000;
  static constexpr qint64 kDeviceLifetimeMs = 43'200'000;
  static constexpr qint64 kSessionIdleMs = 90'000;

  // The direct handler answers media requests on the server's threads (a binder that does not
  // install it leaves every request to the handler).
  using Binder = std::function<QCoro::Task<std::unique_ptr<net::HttpServer>>(
      net::HttpServer::Handler handler, net::HttpServer::DirectHandler direct, QHostAddress address,
      quint16 port)>;
  struct Options {
    quint16 port = kPort;
    // Milliseconds of the service's clock (the wall clock when unset). Read on the server's
    // threads too.
    std::function<qint64()> now;
    // Makes and binds the server (an HttpServer listening on the address when unset).
    Binder bind;
    // How long opening an item's stream and an upstream answer may take.
    std::chrono::milliseconds openLimit{20'000};
    std::chrono::milliseconds upstreamLimit{20'000};
    // The sweep's period; 0 leaves the sweep to sweep() calls.
    std::chrono::milliseconds sweepPeriod{15'000};
  };

  WebPlaybackService(std::shared_ptr<WebPlaybackCatalog> catalog, Options options);
  explicit WebPlaybackService(std::shared_ptr<WebPlaybackCatalog> catalog);
  ~WebPlaybackService() override;

  // Starts on the address (loopback or a private IPv4 address). Fails with std::logic_error
  // "disposed" or "already_running", std::invalid_argument "A specific private IPv4 interface is
  // required", or the bind error. A stop during the bind leaves the service stopped, no error.
  QCoro::Task<void> start(QString address);
  // Stops and forgets everything; safe when stopped.
  QCoro::Task<void> stop();
  // stop, then every request handler still running.
  QCoro::Task<void> shutdown();
  void dispose();

  // The private IPv4 addresses of the host's interfaces (loopback and link-local excluded).
  static QStringList interfaces();
  static bool isPrivateAddress(const QString& address);

  bool running() const { return bool(server_); }
  bool starting() const { return starting_; }
  bool disposed() const { return disposed_; }
  // "http://<address>:<port>", none when stopped.
  std::optional<QString> address() const;
  std::optional<QString> pairingCode() const { return pairingCode_; }
  const QSet<QString>& sharedScopes() const { return sharedScopes_; }
  WebPlaybackCatalog& catalog() const { return *catalog_; }
  // The open sessions, oldest first.
  QList<std::shared_ptr<const WebPlaybackSession>> sessions() const;
  int deviceCount() const { return int(devices_.size()); }
  int activeRequests() const { return direct_->activeRequests.load(); }

  QCoro::Task<void> endSession(QString id);
  // A new six-digit code valid for 300 s; nothing when stopped.
  void refreshPairingCode();
  // Shares these folders (those the catalog offers) and ends the sessions of items no longer
  // shared.
  QCoro::Task<void> setSharedScopes(QSet<QString> ids);
  // The periodic sweep (expired windows, devices, code; idle or unshared sessions).
  void sweep();

  // The request entry (the server's handler).
  QCoro::Task<net::HttpResponse> handle(net::HttpRequest request);
  // handle() while the service lives; 503 once it is gone.
  static QCoro::Task<net::HttpResponse> handleOrRefuse(QPointer<WebPlaybackService> self,
                                                       net::HttpRequest request);

 Q_SIGNALS:
  void changed();
  // The number of running request handlers fell to zero.
  void handlersDone();

 private:
  struct Device {
    QString name;
    QString address;  // the IPv4 address that paired it: the token is refused from any other
    qint64 expiresAt = 0;
    int playbackGeneration = 0;
  };
  struct Attempts {
    int count = 0;
    qint64 resetAt = 0;
  };
  struct Route;
  // What a media request of an open session needs, as the server's threads see it: published
  // anew by this thread whenever the server, a device, a session or the shared folders change,
  // before the change shows anywhere else. Immutable but for each session's check.
  struct MediaView {
    QByteArray host;  // "<address>:<port>"; empty while stopped
    struct Device {
      QString address;
      qint64 expiresAt = 0;
    };
    QHash<QString, Device> devices;
    // The mark under which this thread last found the session's item shared (in this view, so
    // with its shared folders): a request whose mark is the same is answered as it was.
    struct Check {
      std::mutex mutex;
      std::optional<WebCheckMark> passed;
    };
    struct Session {
      QString device;
      QString file;  // a local file's path; sessions of other streams are not in the view
      QByteArray type;
      std::shared_ptr<std::atomic<bool>> open;
      std::shared_ptr<Check> check;
    };
    QHash<QString, Session> sessions;
  };
  // What the server's threads share with this one.
  struct DirectState {
    std::atomic<std::shared_ptr<const MediaView>> view{std::make_shared<const MediaView>()};
    std::atomic<int> activeRequests{0};
    std::function<qint64()> now;
    std::shared_ptr<WebCheckMarks> marks;
  };

  qint64 now() const;
  void publishView();
  // The answer to a media request of an open session, when the view holds everything it needs
  // and the item was found shared under the mark taken now; none leaves it to handle().
  static std::optional<net::HttpResponse> answerDirectly(const DirectState& state,
                                                         const net::HttpRequest& request);
  static bool allowedFrom(const net::HttpRequest& request, const QByteArray& host);
  static QByteArray mediaType(const QString& name);
  // A local file's answer to the request (its ranges), sent while the flag holds; throws
  // std::runtime_error when the file cannot be opened.
  static net::HttpResponse fileMedia(const net::HttpRequest& request, const QString& path,
                                     const QByteArray& type,
                                     std::shared_ptr<const std::atomic<bool>> open);
  void notify();
  QString token();
  bool rateLimited(const QString& key);
  bool allowedRequest(const net::HttpRequest& request) const;
  std::optional<QString> authenticated(const net::HttpRequest& request) const;
  std::shared_ptr<WebPlaybackSession> usableSession(const QString& id);
  QCoro::Task<net::HttpResponse> route(net::HttpRequest request);
  QCoro::Task<net::HttpResponse> pair(net::HttpRequest request);
  QCoro::Task<net::HttpResponse> logout(net::HttpRequest request, QString device);
  QCoro::Task<net::HttpResponse> library(net::HttpRequest request);
  QCoro::Task<net::HttpResponse> startPlayback(net::HttpRequest request, QString device);
  QCoro::Task<std::shared_ptr<PlayableStream>> openWithin(WebMedia media);
  // A playback request is still current after its waits (no stop, restart, newer request of
  // the device, end of one of its sessions, unsharing).
  bool playbackCurrent(const QString& device, int generation, int playbackGeneration,
                       const QString& mediaId);
  // Why a playback request may no longer become a session ("session_replaced" when no longer
  // current, "playback_limit" when the sessions are full), none when it may.
  const char* playbackRefusal(const QString& device, int generation, int playbackGeneration,
                              const QString& mediaId);
  QCoro::Task<net::HttpResponse> progress(net::HttpRequest request,
                                          std::shared_ptr<WebPlaybackSession> session);
  QCoro::Task<net::HttpResponse> media(net::HttpRequest request,
                                       std::shared_ptr<WebPlaybackSession> session);
  QCoro::Task<void> closeAll(QList<std::shared_ptr<WebPlaybackSession>> sessions);
  void endDetached(const QString& id);

  std::shared_ptr<WebPlaybackCatalog> catalog_;
  Options options_;
  QSet<QString> sharedScopes_;
  std::map<QString, Device> devices_;
  std::vector<std::pair<QString, std::shared_ptr<WebPlaybackSession>>> sessions_;
  QHash<QString, Attempts> attempts_;
  std::unique_ptr<net::HttpServer> server_;
  QString boundHost_;
  std::unique_ptr<QTimer> sweepTimer_;
  std::optional<QString> pairingCode_;
  std::optional<qint64> pairingExpiresAt_;
  int generation_ = 0;
  std::shared_ptr<DirectState> direct_ = std::make_shared<DirectState>();
  int runningHandlers_ = 0;
  bool disposed_ = false;
  bool starting_ = false;
};

}  // namespace cdl
