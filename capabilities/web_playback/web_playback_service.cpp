// The web playback server's life: start and stop, pairing codes and devices, rate limits, the
// request guard, the sweep and the ends of sessions.
#include "capabilities/web_playback/web_playback_service.h"

#include <QDateTime>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <stdexcept>

#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"

namespace cdl {

namespace {

// The default binder. The handlers, limits and error answers are all set before listen(), so no
// connection can meet the server without them. An exception from listen() is kept in the task and
// surfaces where start() awaits it.
QCoro::Task<std::unique_ptr<net::HttpServer>> bindWebServer(net::HttpServer::Handler handler,
                                                            net::HttpServer::DirectHandler direct,
                                                            QHostAddress address, quint16 port) {
  auto server = std::make_unique<net::HttpServer>(std::move(handler));
  server->setDirectHandler(std::move(direct));
  net::HttpServerLimits limits;
  limits.idleTimeout = std::chrono::seconds(20);
  limits.requestTimeout = std::chrono::seconds(10);
  limits.maxRequestBody = WebPlaybackService::kMaxBody;
  server->setLimits(limits);
  server->setErrorHeaders(WebPlaybackService::fixedHeaders());
  server->setBodyTooLargeAnswer(400, "invalid_request");
  server->listen(address, port);
  co_return server;
}

// A session's release failure reaches whoever awaits the close; a detached end only logs it.
QCoro::Task<void> closeWebSession(std::shared_ptr<WebPlaybackSession> session) {
  QCoro::Task<void> closing = session->close();
  co_await std::move(closing);
}

}  // namespace

QCoro::Task<void> WebPlaybackSession::close() {
  // exchange() returns the old value, so only the first caller goes on. A later caller returns at
  // once and does not wait for the release.
  if (!openFlag->exchange(false)) co_return;
  for (const net::HttpRelay::Handle& handle : relays) net::HttpRelay::abort(handle);
  relays.clear();
  // This copy keeps the stream alive while its release is awaited.
  std::shared_ptr<PlayableStream> held = stream;
  if (!held) co_return;
  QCoro::Task<void> releasing = held->release();
  co_await std::move(releasing);
}

WebPlaybackService::WebPlaybackService(std::shared_ptr<WebPlaybackCatalog> catalog)
    : WebPlaybackService(std::move(catalog), Options{}) {}

WebPlaybackService::WebPlaybackService(std::shared_ptr<WebPlaybackCatalog> catalog, Options options)
    : catalog_(std::move(catalog)), options_(std::move(options)) {
  if (!options_.bind) options_.bind = bindWebServer;
  // The clock goes into the shared state because the server's threads read it there, without
  // touching the service. It is set here, before a server can exist, so reading it needs no lock.
  direct_->now = options_.now ? options_.now : [] { return QDateTime::currentMSecsSinceEpoch(); };
  direct_->marks = catalog_->checkMarks();
  // When the load fails, the shared set stays empty: the service still works but shares nothing.
  try {
    sharedScopes_ = catalog_->loadSharedScopes();
  } catch (const std::exception& e) {
    CDL_WARN("web") << "The shared folders could not be read:" << e.what();
  }
}

// A destructor cannot await, so the steps of WebPlaybackSession::close() are repeated here and the
// releases run detached. With the flag already false, a close() that comes later does nothing.
WebPlaybackService::~WebPlaybackService() {
  disposed_ = true;
  if (server_) server_->close();
  // The direct handler co-owns this state and may outlive the service. The empty view has no host,
  // so answerDirectly() declines whatever still arrives.
  direct_->view.store(std::make_shared<const MediaView>());
  for (auto& [id, session] : sessions_) {
    session->openFlag->store(false);
    for (const auto& handle : session->relays) net::HttpRelay::abort(handle);
    if (session->stream)
      detach(session->stream->release(), QStringLiteral("Releasing a web playback stream"));
  }
}

qint64 WebPlaybackService::now() const {
  return options_.now ? options_.now() : QDateTime::currentMSecsSinceEpoch();
}

void WebPlaybackService::notify() {
  if (!disposed_) Q_EMIT changed();
}

bool WebPlaybackService::isPrivateAddress(const QString& address) {
  // Text that is not an address parses to a null QHostAddress and gives false.
  const QHostAddress parsed(address);
  return !parsed.isNull() && net::isPrivateIpv4(parsed);
}

QStringList WebPlaybackService::interfaces() {
  QStringList out;
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    if (nic.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      const QString text = ip.toString();
      if (isPrivateAddress(text) && !out.contains(text)) out << text;
    }
  }
  return out;
}

std::optional<QString> WebPlaybackService::address() const {
  if (!server_) return std::nullopt;
  return QStringLiteral("http://") + boundHost_;
}

QList<std::shared_ptr<const WebPlaybackSession>> WebPlaybackService::sessions() const {
  QList<std::shared_ptr<const WebPlaybackSession>> out;
  for (const auto& [id, session] : sessions_) out << session;
  return out;
}

QCoro::Task<void> WebPlaybackService::start(QString address) {
  if (disposed_) throw std::logic_error("disposed");
  if (server_ || starting_) throw std::logic_error("already_running");
  const QHostAddress host(address);
  // The IPv4 check matters because isLoopback() also accepts "::1", which must not pass as a
  // loopback address here.
  const bool loopbackV4 =
      !host.isNull() && host.protocol() == QAbstractSocket::IPv4Protocol && host.isLoopback();
  if (!loopbackV4 && !isPrivateAddress(address))
    throw std::invalid_argument("A specific private IPv4 interface is required");
  starting_ = true;
  // stop() raises this number too. If this start takes 1 and a stop during the bind makes it 2,
  // the comparison after the wait fails and the new server is closed instead of installed.
  const int generation = ++generation_;
  QPointer self(this);
  std::unique_ptr<net::HttpServer> bound;
  // The handler holds a QPointer, which turns null when the service is destroyed, so a late
  // request gets a refusal and not a dangling pointer.
  net::HttpServer::Handler handler = [self](net::HttpRequest request) {
    return WebPlaybackService::handleOrRefuse(self, std::move(request));
  };
  // Runs on the server's threads, so it captures the shared state and never the service, whose
  // members belong to the main thread.
  net::HttpServer::DirectHandler direct = [state = direct_](const net::HttpRequest& request) {
    return WebPlaybackService::answerDirectly(*state, request);
  };
  QCoro::Task<std::unique_ptr<net::HttpServer>> binding =
      options_.bind(std::move(handler), std::move(direct), host, options_.port);
  try {
    bound = co_await std::move(binding);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    // Without this reset a failed bind would make every later start() report "already_running".
    if (self) self->starting_ = false;
    throw;
  }
  if (!self) co_return;
  if (disposed_ || generation != generation_) {
    if (bound) bound->close();
    starting_ = false;
    co_return;
  }
  server_ = std::move(bound);
  // The port is read back from the bound server, since requests must name exactly this host and
  // port. It has to be set before publishView(), which copies it for the direct answers.
  boundHost_ = host.toString() + QLatin1Char(':') + QString::number(server_->port());
  publishView();
  refreshPairingCode();
  if (options_.sweepPeriod.count() > 0) {
    sweepTimer_ = std::make_unique<QTimer>();
    sweepTimer_->setInterval(options_.sweepPeriod);
    connect(sweepTimer_.get(), &QTimer::timeout, this, [this] { sweep(); });
    sweepTimer_->start();
  }
  notify();
  starting_ = false;
}

QCoro::Task<void> WebPlaybackService::stop() {
  ++generation_;
  // Moving the server out makes running() false at once, and the view published below then has an
  // empty host, so direct answers end before the server is closed.
  std::unique_ptr<net::HttpServer> server = std::move(server_);
  sweepTimer_.reset();
  pairingCode_.reset();
  pairingExpiresAt_.reset();
  devices_.clear();
  attempts_.clear();
  // The sessions are copied out and the map of them emptied before the first wait, so code that
  // runs during the closes finds none of them.
  QList<std::shared_ptr<WebPlaybackSession>> snapshot;
  for (auto& [id, session] : sessions_) snapshot << session;
  sessions_.clear();
  publishView();
  if (server) server->close();
  server.reset();
  QPointer self(this);
  QCoro::Task<void> closing = closeAll(snapshot);
  co_await std::move(closing);
  if (self) self->notify();
}

QCoro::Task<void> WebPlaybackService::closeAll(
    QList<std::shared_ptr<WebPlaybackSession>> sessions) {
  // Every close is started before any is awaited; the first failure passes on after all.
  std::vector<QCoro::Task<void>> closing;
  for (const auto& session : sessions) closing.push_back(closeWebSession(session));
  std::exception_ptr failure;
  for (auto& task : closing) {
    // Catching here lets the remaining closes be awaited too. The failure kept is the first in
    // session order, not necessarily the first in time.
    try {
      co_await std::move(task);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> WebPlaybackService::shutdown() {
  QPointer self(this);
  QCoro::Task<void> stopping = stop();
  co_await std::move(stopping);
  // The count is checked again after each signal, because another handler may have begun before
  // this coroutine resumes.
  while (self && self->runningHandlers_ > 0) {
    QCoro::Task<bool> waiting = waitForSignal(self.data(), &WebPlaybackService::handlersDone);
    co_await std::move(waiting);
  }
}

void WebPlaybackService::dispose() {
  if (disposed_) return;
  // Set before stop(), so that its final notify() emits nothing and start() refuses from here on.
  // The stop runs up to its first wait inside this call, which already closes the server.
  disposed_ = true;
  detach(stop(), QStringLiteral("Stopping web playback"));
}

// 32 bytes from the system's generator, written as 64 hex digits. A byte of 167 gives 167 >> 4 =
// 10 and 167 & 15 = 7, hence "a7".
QString WebPlaybackService::token() {
  static const char* const hex = "0123456789abcdef";
  QString out;
  out.reserve(64);
  QRandomGenerator* random = QRandomGenerator::system();
  for (int i = 0; i < 32; ++i) {
    const quint32 byte = random->bounded(256u);
    out += QLatin1Char(hex[byte >> 4]);
    out += QLatin1Char(hex[byte & 15]);
  }
  return out;
}

void WebPlaybackService::refreshPairingCode() {
  if (!server_) return;
  QRandomGenerator* random = QRandomGenerator::system();
  // 24 random bits; the last incomplete block of 900000 is drawn again, so every code is as
  // likely as any other.
  constexpr quint32 kSpan = 900000;
  // 16777216 % 900000 is 577216, so the limit is 16200000, exactly 18 blocks of 900000. A draw of
  // 1000000 leaves 100000 and becomes code 200000; the codes run from 100000 to 999999.
  constexpr quint32 kLimit = (1u << 24) - (1u << 24) % kSpan;
  QString code;
  // The outer loop draws again when the code equals the current one, so a refresh always shows a
  // different code.
  do {
    quint32 value = 0;
    do {
      value = random->generate() & 0xffffff;
    } while (value >= kLimit);
    code = QString::number(100000 + value % kSpan);
  } while (pairingCode_ && code == *pairingCode_);
  pairingCode_ = code;
  pairingExpiresAt_ = now() + kCodeValidityMs;
  notify();
}

// Counts attempts per key in fixed windows of 60 s that begin with the first attempt. Refused
// attempts count too but do not extend the window.
bool WebPlaybackService::rateLimited(const QString& key) {
  const qint64 at = now();
  auto it = attempts_.find(key);
  if (it == attempts_.end() || at > it->resetAt) {
    // With 256 keys held, a key that needs a new window is refused until sweep() drops expired
    // ones, which bounds the memory.
    if (attempts_.size() >= 256) return true;
    it = attempts_.insert(key, Attempts{0, at + 60'000});
  }
  ++it->count;
  // The fifth attempt in a window passes and the sixth is limited; for "*" the thirtieth passes
  // and the thirty-first is limited.
  return it->count > (key == QLatin1String("*") ? 30 : 5);
}

bool WebPlaybackService::allowedRequest(const net::HttpRequest& request) const {
  return server_ && allowedFrom(request, boundHost_.toLatin1());
}

// Static and free of service state, so the main thread and the server's threads apply the same
// guard, each with its own copy of the host.
bool WebPlaybackService::allowedFrom(const net::HttpRequest& request, const QByteArray& host) {
  if (host.isEmpty() || request.peer.isNull()) return false;
  QHostAddress peer = request.peer;
  bool mapped = false;
  const quint32 v4 = peer.toIPv4Address(&mapped);
  if (mapped) peer = QHostAddress(v4);
  if (!peer.isLoopback() && !net::isPrivateIpv4(peer)) return false;
  // An exact match refuses a page loaded under another host name that resolves to this address,
  // since the browser sends that name.
  if (request.header("host").value_or(QByteArray()) != host) return false;
  // A missing Origin passes, because browsers leave it out of ordinary same-origin GET requests.
  if (const auto origin = request.header("origin")) {
    if (*origin != "http://" + host) return false;
  }
  // Browsers let a page of another origin send a custom header only after a preflight, so
  // requiring one keeps foreign forms from changing anything.
  if (request.method != "GET" && request.method != "HEAD" &&
      request.header("x-cinderlux").value_or(QByteArray()) != "1")
    return false;
  return true;
}

std::optional<QString> WebPlaybackService::authenticated(const net::HttpRequest& request) const {
  const auto cookie = request.cookie("cdl_web");
  if (!cookie) return std::nullopt;
  const QString value = QString::fromLatin1(*cookie);
  const auto it = devices_.find(value);
  // A device is still valid at the exact millisecond of expiresAt, which agrees with sweep(),
  // where only earlier times are erased.
  if (it == devices_.end() || now() > it->second.expiresAt) return std::nullopt;
  // A token travels in clear HTTP: it only works from the address that paired it.
  if (it->second.address != request.peer.toString()) return std::nullopt;
  return value;
}

void WebPlaybackService::sweep() {
  const qint64 at = now();
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (it->resetAt < at) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
  if (std::erase_if(devices_, [at](const auto& entry) { return entry.second.expiresAt < at; }) > 0)
    publishView();
  if (pairingCode_ && pairingExpiresAt_ && at > *pairingExpiresAt_) {
    pairingCode_.reset();
    notify();
  }
  // Ids are collected first because endSession() erases from sessions_ before its first wait,
  // which would invalidate this loop's iterator.
  std::vector<QString> ending;
  for (const auto& [id, session] : sessions_) {
    // Devices were expired above, so a session ends in the same pass as its device. Otherwise
    // 90000 ms of idling is still allowed and 90001 ends it.
    bool end =
        !devices_.count(session->deviceToken) || at - session->lastActivityMs > kSessionIdleMs;
    if (!end) {
      // A failed lookup leaves the session running until a later sweep can decide.
      try {
        end = !catalog_->contains(sharedScopes_, session->media.id);
      } catch (const std::exception& e) {
        CDL_WARN("web") << "A shared item could not be looked up:" << e.what();
      }
    }
    if (end) ending.push_back(id);
  }
  for (const QString& id : ending) endDetached(id);
}

void WebPlaybackService::endDetached(const QString& id) {
  detach(endSession(id), QStringLiteral("Ending a web playback session"));
}

QCoro::Task<void> WebPlaybackService::endSession(QString id) {
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const auto& entry) { return entry.first == id; });
  if (it == sessions_.end()) co_return;
  // Taken before the erase, which may drop the last other reference to the session.
  std::shared_ptr<WebPlaybackSession> session = it->second;
  sessions_.erase(it);
  // Erased and republished before the wait, so new requests no longer find the session and a
  // second call for the same id returns at once.
  publishView();
  const auto device = devices_.find(session->deviceToken);
  // Makes a playback request of this device that is still waiting out of date, so it cannot become
  // a session after this end.
  if (device != devices_.end()) ++device->second.playbackGeneration;
  QPointer self(this);
  QCoro::Task<void> closing = session->close();
  co_await std::move(closing);
  if (self) self->notify();
}

QCoro::Task<void> WebPlaybackService::setSharedScopes(QSet<QString> ids) {
  QSet<QString> offered;
  for (const WebShareScope& scope : catalog_->scopes())
    if (ids.contains(scope.id)) offered.insert(scope.id);
  // Saved before the members change: if saving throws, the sharing in force stays as it was.
  catalog_->saveSharedScopes(offered);
  sharedScopes_ = offered;
  // The new view gives each session a fresh check without a passed mark, so a result found under
  // the old folders no longer allows a direct answer.
  publishView();
  QStringList ending;
  for (const auto& [id, session] : sessions_)
    if (!catalog_->contains(sharedScopes_, session->media.id)) ending << id;
  QPointer self(this);
  for (const QString& id : ending) {
    // The service may have been destroyed while the previous end was awaited.
    if (!self) co_return;
    QCoro::Task<void> ended = endSession(id);
    co_await std::move(ended);
  }
  if (self) self->notify();
}

}  // namespace cdl
