#include "data/net/http_connection.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <stdexcept>

#include "core/util/logging.h"
#include "data/net/http_file_body.h"

namespace cdl::net {

namespace {

// Bytes kept queued on a socket: enough that the next chunk is read while these drain.
constexpr qint64 kLowWater = 1024 * 1024;
// The same for a body read on the owner's thread, counting the chunks on their way: loopback
// takes 1 MiB in a third of a millisecond, and a busy owner's thread often answers later than
// that, which left the socket idle with 1 MiB.
constexpr qint64 kAsyncLowWater = 2 * 1024 * 1024;
// Reads of an async body asked for ahead of the socket: the owner's thread reads the next chunk
// while the last one crosses threads, instead of waiting a round trip per chunk.
constexpr int kPullsAhead = 8;
// Most bytes of a file body handed to one sendfile call, and the piece that goes through the
// socket's buffer when the socket is full.
constexpr qint64 kSendFileBytes = 16 << 20;
constexpr qint64 kFileWakeBytes = 4 * 1024;
// How long the tail of a corked body waits for the next chunk before it goes on its own.
constexpr int kUncorkMs = 1;

// A peer on this machine (loopback, or this host's own address, which the kernel routes over
// loopback too) never meets a congested link. The system's default control may pace its
// packets (BBR re-arms a pacing timer as it sends), which on loopback cost a third of a file's
// rate; Reno sends as fast as the peer reads and any process may choose it. Other peers keep
// the default.
void useLocalCongestionControl(const QTcpSocket& socket) {
  const QHostAddress peer = socket.peerAddress();
  if (!peer.isLoopback() && peer != socket.localAddress()) return;
  static constexpr char kReno[] = "reno";
  if (::setsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_CONGESTION, kReno,
                   sizeof kReno - 1) != 0)
    CDL_DEBUG("http") << "keeping the default congestion control:" << std::strerror(errno);
}

// Hands each accepted descriptor to the next connection thread; a QTcpSocket is made only on the
// thread that will use it.
class Acceptor : public QTcpServer {
 public:
  explicit Acceptor(std::function<void(qintptr)> adopt, QObject* parent)
      : QTcpServer(parent), adopt_(std::move(adopt)) {}

 protected:
  void incomingConnection(qintptr descriptor) override { adopt_(descriptor); }

 private:
  std::function<void(qintptr)> adopt_;
};

}  // namespace

// On the first core only: accepts and spreads connections over `cores` (this one included).
quint16 HttpServerCore::listen(const QHostAddress& address, quint16 port,
                               std::vector<HttpServerCore*> cores) {
  auto next = std::make_shared<size_t>(0);
  HttpServer* owner = owner_;
  server_ = new Acceptor(
      [cores = std::move(cores), next, owner](qintptr descriptor) {
        // Counted here, released in drop(): a flood of connections never grows past the bound
        // in any connection thread's memory.
        const bool over = owner->openConnections_.fetch_add(1) >= owner->limits_.maxConnections;
        ++owner->adopting_;
        HttpServerCore* core = cores[(*next)++ % cores.size()];
        // Waiting from now on: the order of arrival, whichever core adopts it first.
        const qint64 acceptedAt = steadyNow();
        QMetaObject::invokeMethod(
            core,
            [core, descriptor, over, acceptedAt] { core->adopt(descriptor, over, acceptedAt); },
            Qt::QueuedConnection);
      },
      this);
  // Many players (or clients) connecting at once wait in the kernel rather than being dropped.
  server_->setListenBacklogSize(std::max(50, owner_->limits_.maxConnections));
  // Out of descriptors: Qt stops accepting for good. Try again shortly, when some have closed.
  QObject::connect(server_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    CDL_DEBUG("http") << "accepting failed:" << server_->errorString();
    QTimer::singleShot(200, this, [this] {
      if (server_ && !closed_) server_->resumeAccepting();
    });
  });
  if (!server_->listen(address, port)) {
    const QString error = server_->errorString();
    delete server_;
    server_ = nullptr;
    throw std::runtime_error(
        ("Could not listen on " + address.toString() + ": " + error).toStdString());
  }
  return server_->serverPort();
}

void HttpServerCore::closeAll() {
  closed_ = true;
  if (server_) server_->close();
  std::vector<QTcpSocket*> all;
  for (auto& entry : conns_) all.push_back(entry.first);
  // An answer already handed to a socket (a sign-in's confirmation page) still reaches its
  // peer: abort() would discard what the socket has not written yet.
  for (QTcpSocket* socket : all) {
    socket->flush();
    drop(socket);
  }
  queue_.clear();
}

// Called from the owner with the handler's answer (its async body, if any, stays there).
void HttpServerCore::respond(quint64 id, HttpResponse response, bool asyncBody) {
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    if (asyncBody) notifyRelease(id, true);
    return;
  }
  Conn& c = *it->second;
  c.kind = asyncBody             ? Conn::Async
           : response.syncBody   ? Conn::Sync
           : response.streamBody ? Conn::Stream
           : response.fileBody   ? Conn::File
                                 : Conn::None;
  c.sync = std::move(response.syncBody);
  c.stream = std::move(response.streamBody);
  c.file = std::move(response.fileBody);
  if (c.file) {
    c.fileOffset = c.file->position();
    if (!response.contentLength) response.contentLength = c.file->length();
  }
  const bool hasBody = c.kind != Conn::None || !response.content.isEmpty();
  if (!response.content.isEmpty() && !response.contentLength)
    response.contentLength = response.content.size();
  c.chunked = !c.head && c.kind != Conn::None && !response.contentLength;
  if (!hasBody && !response.contentLength) response.contentLength = 0;

  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                    reasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    const QByteArray lower = name.toLower();
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
      continue;
    head += name + ": " + value + "\r\n";
  }
  if (response.contentLength)
    head += "Content-Length: " + QByteArray::number(*response.contentLength) + "\r\n";
  if (c.chunked) head += "Transfer-Encoding: chunked\r\n";
  head += c.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  // A file's head goes to the kernel now, corked with its first bytes, rather than through the
  // socket's buffer on the loop's next turn.
  if (c.kind == Conn::File && !c.head && c.socket->bytesToWrite() == 0) {
    setCorked(c, true);
    const ssize_t sent = ::send(int(c.socket->socketDescriptor()), head.constData(),
                                size_t(head.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) head.remove(0, qsizetype(sent));
  }
  if (!head.isEmpty()) c.socket->write(head);

  if (c.head || !hasBody) {
    if (c.kind == Conn::Async) notifyRelease(id, false);
    c.kind = Conn::None;
    finish(c);
    return;
  }
  if (!response.content.isEmpty()) {
    c.socket->write(
        response.content.left(response.contentLength.value_or(response.content.size())));
    finish(c);
    return;
  }
  c.remaining = response.contentLength.value_or(-1);
  if (c.remaining == 0) {
    if (c.kind == Conn::Async) notifyRelease(id, false);
    c.kind = Conn::None;
    finish(c);
    return;
  }
  if (c.kind == Conn::Stream) {
    QTcpSocket* socket = c.socket;
    c.stream->start([this, socket, id] {
      auto found = byId_.find(id);
      if (found != byId_.end() && found->second->socket == socket &&
          found->second->kind == Conn::Stream)
        pump(*found->second);
    });
  }
  pump(c);
}

// Called from the owner with the next chunk of an async body.
void HttpServerCore::chunk(quint64 id, QByteArray data, bool failed) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  Conn& c = *it->second;
  --c.pullsInFlight;
  c.pulledAhead -= c.pullSizes.empty() ? 0 : c.pullSizes.front();
  if (!c.pullSizes.empty()) c.pullSizes.pop_front();
  if (failed) {
    notifyRelease(id, false);
    cut(c);
    return;
  }
  if (!take(c, data)) return;
  pump(c);
}

std::unique_ptr<http::request_parser<http::string_body>> HttpServerCore::newParser() const {
  auto p = std::make_unique<http::request_parser<http::string_body>>();
  p->header_limit(16 * 1024);
  p->body_limit(std::uint64_t(std::max<qint64>(0, owner_->limits_.maxRequestBody)));
  p->eager(true);
  return p;
}

qint64 HttpServerCore::steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connection waits for a request (opened, or its last answer is out): from `since` on.
void HttpServerCore::markWaiting(Conn& c, qint64 since) {
  unmarkWaiting(c);
  c.waitingKey = std::make_pair(since, c.socket);
  waiting_.insert(*c.waitingKey);
  publishWaiting();
}

void HttpServerCore::unmarkWaiting(Conn& c) {
  if (!c.waitingKey) return;
  waiting_.erase(*c.waitingKey);
  c.waitingKey.reset();
  publishWaiting();
}

void HttpServerCore::publishWaiting() {
  longestWaiting_.store(
      waiting_.empty() ? std::numeric_limits<qint64>::max() : waiting_.begin()->first,
      std::memory_order_relaxed);
}

// Closes the connection here that has waited longest without a request being answered (one
// already refused first), other than `spare`, so that a new one fits under the bound. One whose
// request has arrived but was not read yet is read instead and goes on. False when every other
// connection here is being answered.
bool HttpServerCore::closeLongestWaiting(const Conn* spare) {
  for (;;) {
    auto oldest = waiting_.begin();
    if (oldest != waiting_.end() && spare && oldest->second == spare->socket) ++oldest;
    if (oldest == waiting_.end()) return false;
    const std::pair<qint64, QTcpSocket*> key = *oldest;
    QTcpSocket* socket = key.second;
    char byte = 0;
    if (!conns_.at(socket)->refused &&
        ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      socket->waitForReadyRead(0);  // reads it now (readyRead)
      const auto found = conns_.find(socket);
      // Its request is whole: it is being answered now.
      if (found == conns_.end() || found->second->waitingKey != key) continue;
    }
    CDL_DEBUG("http") << "closing the connection that waited longest, to make room";
    drop(socket);
    return true;
  }
}

// Another core's new connection went over the bound and this core held the connection that
// had waited longest. It may have gone since, and this core may hold only connections newer
// than one elsewhere (that came while it was busy): the one that waited longest of all goes.
// `hops` bounds the passing on while the cores' views of each other are behind.
void HttpServerCore::makeRoom(int hops) {
  if (closed_ || owner_->openConnections_.load() <= owner_->limits_.maxConnections) return;
  HttpServerCore* best = this;
  for (HttpServerCore* other : ring_) {
    if (other->longestWaiting() < best->longestWaiting()) best = other;
  }
  if (best != this && hops < int(ring_.size())) {
    QMetaObject::invokeMethod(
        best, [best, hops] { best->makeRoom(hops + 1); }, Qt::QueuedConnection);
    return;
  }
  closeLongestWaiting(nullptr);
}

void HttpServerCore::adopt(qintptr descriptor, bool over, qint64 acceptedAt) {
  if (closed_) {
    ::close(int(descriptor));
    --owner_->openConnections_;
    --owner_->adopting_;
    return;
  }
  auto* socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    ::close(int(descriptor));
    --owner_->openConnections_;
    --owner_->adopting_;
    return;
  }
  auto conn = std::make_unique<Conn>();
  conn->socket = socket;
  conn->parser = newParser();
  conn->timer = new QTimer(socket);
  conn->timer->setSingleShot(true);
  conn->uncork = new QTimer(socket);
  conn->uncork->setSingleShot(true);
  conn->uncork->setTimerType(Qt::PreciseTimer);
  conn->uncork->setInterval(kUncorkMs);
  QObject::connect(conn->uncork, &QTimer::timeout, this, [this, socket] {
    auto it = conns_.find(socket);
    if (it != conns_.end() && socket->bytesToWrite() == 0) setCorked(*it->second, false);
  });
  QObject::connect(conn->timer, &QTimer::timeout, this, [this, socket] { onTimeout(socket); });
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  useLocalCongestionControl(*socket);
  QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
  QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
    auto it = conns_.find(socket);
    if (it == conns_.end()) return;
    Conn& conn = *it->second;
    if (conn.busy && conn.kind != Conn::None) {
      pump(conn);
    } else if (conn.draining && !conn.busy && !conn.queued && socket->bytesToWrite() == 0) {
      conn.draining = false;
      // A next request already on its way keeps its own time limit.
      if (conn.partial) {
        markWaiting(conn, steadyNow());
      } else {
        becomeIdle(conn);
      }
    }
    if (socket->bytesToWrite() == 0) drained(conn);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
  Conn& c = *conn;
  conns_.emplace(socket, std::move(conn));
  markWaiting(c, acceptedAt);
  --owner_->adopting_;  // after it is seen waiting
  c.timer->start(owner_->limits_.requestTimeout);
  if (over) findRoom(socket);
}

// A connection counted over the bound takes the place of the one that has waited longest,
// whichever core holds it, or is turned away when every other one is being answered.
void HttpServerCore::findRoom(QTcpSocket* socket) {
  auto it = conns_.find(socket);
  if (it == conns_.end() || closed_) return;
  Conn& c = *it->second;
  // Others may have closed since it was counted.
  if (owner_->openConnections_.load() <= owner_->limits_.maxConnections) return;
  // It takes the place of the connection that has waited longest, whichever core holds it. No
  // core is deleted before every core has closed (HttpServer::close), so that one is still
  // there.
  HttpServerCore* best = this;
  for (HttpServerCore* other : ring_) {
    if (other->longestWaiting() < best->longestWaiting()) best = other;
  }
  if (best != this) {
    QMetaObject::invokeMethod(
        best, [best] { best->makeRoom(0); }, Qt::QueuedConnection);
    return;
  }
  if (closeLongestWaiting(&c)) return;
  // Connections accepted but not yet on their cores are not being answered: they make room
  // once they are there.
  if (owner_->adopting_.load() > 0) {
    QTimer::singleShot(1, this, [this, socket = QPointer<QTcpSocket>(socket)] {
      if (socket) findRoom(socket);
    });
    return;
  }
  // Every other connection is being answered: this one is turned away (unless its own request
  // came meanwhile and is being answered too).
  if (c.waitingKey) reject(c, 503);
}

void HttpServerCore::onReadable(QTcpSocket* socket) {
  auto it = conns_.find(socket);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.refused) {
    socket->readAll();
    return;
  }
  c.in += socket->readAll();
  if (c.busy || c.queued) {
    // Nothing is parsed until the answer is out: only a short pipeline may wait.
    if (c.in.size() > owner_->limits_.maxPendingInput) {
      CDL_DEBUG("http") << "dropping a client that sent" << c.in.size()
                        << "bytes while its answer was in flight";
      drop(socket);
    }
    return;
  }
  parseNext(c);
}

// The request did not arrive in time, or the connection sat idle: the peer holds a connection
// it does not use.
void HttpServerCore::onTimeout(QTcpSocket* socket) {
  auto it = conns_.find(socket);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.busy || c.queued) return;
  if (c.partial && !c.refused) {
    reject(c, 408);
    c.timer->start(owner_->limits_.requestTimeout);  // the peer gets that long to go
    return;
  }
  drop(socket);
}

void HttpServerCore::parseNext(Conn& c) {
  if (!c.in.isEmpty() && !c.partial) {
    // The first byte of a request starts its time limit; until then the connection is idle.
    c.partial = true;
    c.timer->start(owner_->limits_.requestTimeout);
  }
  while (!c.parser->is_done()) {
    if (c.in.isEmpty()) return;
    boost::system::error_code ec;
    const size_t used =
        c.parser->put(boost::asio::buffer(c.in.constData(), size_t(c.in.size())), ec);
    c.in.remove(0, qsizetype(used));
    if (ec == http::error::need_more) {
      if (used == 0) {
        if (c.in.size() > 32 * 1024) return reject(c, 431);
        return;
      }
      continue;
    }
    if (ec == http::error::body_limit)
      return reject(c, owner_->bodyTooLargeStatus_, owner_->bodyTooLargeCode_);
    if (ec) return reject(c, 400);
  }
  auto& msg = c.parser->get();
  // Two Host headers leave the request's authority open to either reading.
  if (msg.count(http::field::host) > 1) return reject(c, 400);
  HttpRequest request;
  request.method = QByteArray(msg.method_string().data(), qsizetype(msg.method_string().size()));
  request.target = QByteArray(msg.target().data(), qsizetype(msg.target().size()));
  for (const auto& field : msg) {
    request.headers.append(
        {QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
         QByteArray(field.value().data(), qsizetype(field.value().size()))});
  }
  request.body = QByteArray(msg.body().data(), qsizetype(msg.body().size()));
  request.peer = c.socket->peerAddress();
  request.connectionThread = QThread::currentThread();
  c.keepAlive = msg.keep_alive();
  c.head = request.method == "HEAD";
  c.parser = newParser();
  c.partial = false;
  c.timer->stop();
  unmarkWaiting(c);
  if (serial_ && active_ > 0) {
    c.queued = true;
    queue_.push_back({c.socket, std::move(request)});
    return;
  }
  start(c, std::move(request));
}

void HttpServerCore::start(Conn& c, HttpRequest request) {
  c.busy = true;
  c.queued = false;
  // Chunks still on their way for an earlier answer are dropped by their id.
  c.pullsInFlight = 0;
  c.pullSizes.clear();
  c.pulledAhead = 0;
  c.id = owner_->nextRequestId();
  byId_[c.id] = &c;
  ++active_;
  const quint64 id = c.id;
  if (owner_->direct_) {
    std::optional<HttpResponse> answer;
    try {
      answer = owner_->direct_(request);
    } catch (const std::exception& e) {
      CDL_DEBUG("http") << "a direct answer failed, the handler answers:" << e.what();
    }
    if (answer && !answer->body) return respond(id, std::move(*answer), false);
  }
  HttpServer* owner = owner_;
  HttpServerCore* core = this;
  QMetaObject::invokeMethod(
      owner,
      [owner, core, id, request = std::move(request)]() mutable {
        owner->dispatch(core, id, std::move(request));
      },
      Qt::QueuedConnection);
}

// Answers and closes; whatever the peer sends after this is discarded.
void HttpServerCore::reject(Conn& c, int status, const QByteArray& code) {
  c.refused = true;
  c.keepAlive = false;
  // Closing anyway: the first to make room.
  markWaiting(c, std::numeric_limits<qint64>::min() + steadyNow() / 2);
  const QByteArray body = "{\"error\":\"" + (code.isEmpty() ? errorCode(status) : code) + "\"}";
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n";
  for (const auto& [name, value] : owner_->errorHeaders_) head += name + ": " + value + "\r\n";
  c.socket->write(head + "Connection: close\r\n\r\n" + body);
  c.socket->disconnectFromHost();
}

// Accepts one chunk of the current body; false when the connection went away.
bool HttpServerCore::take(Conn& c, QByteArray data) {
  if (data.isEmpty()) {  // the source ended
    const quint64 id = c.id;
    if (c.kind == Conn::Async) notifyRelease(id, false);
    if (c.remaining > 0) {  // shorter than announced: the peer sees a truncated body
      cut(c);
      return false;
    }
    c.kind = Conn::None;
    if (c.chunked) c.socket->write("0\r\n\r\n");
    finish(c);
    return false;
  }
  if (c.remaining >= 0 && data.size() > c.remaining) data.truncate(qsizetype(c.remaining));
  setCorked(c, true);
  if (c.chunked) {
    c.socket->write(QByteArray::number(data.size(), 16) + "\r\n");
    c.socket->write(data);
    c.socket->write("\r\n");
  } else {
    c.socket->write(data);
  }
  if (c.remaining >= 0) {
    c.remaining -= data.size();
    if (c.remaining == 0) {
      if (c.kind == Conn::Async) notifyRelease(c.id, false);
      c.kind = Conn::None;
      finish(c);
      return false;
    }
  }
  return true;
}

void HttpServerCore::pump(Conn& c) {
  const qint64 lowWater = c.kind == Conn::Async ? kAsyncLowWater : kLowWater;
  if (c.kind == Conn::File) return sendFile(c);
  while (c.busy && c.kind != Conn::None && c.socket->bytesToWrite() < lowWater) {
    const qint64 want =
        c.remaining >= 0 ? std::min(c.remaining, HttpServer::kChunkBytes) : HttpServer::kChunkBytes;
    if (c.kind == Conn::Sync) {
      QByteArray data;
      try {
        data = c.sync->readChunk(want);
      } catch (const std::exception& e) {
        CDL_DEBUG("http") << "body source failed:" << e.what();
        cut(c);
        return;
      }
      if (!take(c, std::move(data))) return;
    } else if (c.kind == Conn::Stream) {
      QByteArray data;
      try {
        data = c.stream->read(want);
      } catch (const std::exception& e) {
        CDL_DEBUG("http") << "body source failed:" << e.what();
        cut(c);
        return;
      }
      // Nothing here yet: the body wakes this connection when more comes.
      if (data.isEmpty() && !c.stream->ended()) return;
      if (!take(c, std::move(data))) return;
    } else {
      return askAhead(c, lowWater);
    }
  }
}

// Asks the owner's thread for the next chunks of an async body, several in one message once
// Sends a file body from the page cache for as long as the socket takes it, once everything
// written before it has left the socket's own buffer. When the socket is full, the next small
// piece goes through that buffer instead: Qt then watches the socket and wakes this connection
// (bytesWritten) when there is room again, with no second watcher on the descriptor.
void HttpServerCore::sendFile(Conn& c) {
  const int socket = int(c.socket->socketDescriptor());
  setCorked(c, true);  // the head and the first bytes leave in whole segments
  while (c.busy && c.kind == Conn::File) {
    if (c.socket->bytesToWrite() > 0) return;
    if (!c.file->live()) {
      CDL_DEBUG("http") << "a file body was stopped by its owner";
      return cut(c);
    }
    const size_t want = size_t(std::min<qint64>(c.remaining, kSendFileBytes));
    const ssize_t sent = ::sendfile(socket, c.file->descriptor(), &c.fileOffset, want);
    if (sent > 0) {
      c.remaining -= sent;
      if (c.remaining == 0) {
        c.kind = Conn::None;
        return finish(c);
      }
      continue;
    }
    if (sent == 0) {  // the file is shorter than announced: the peer sees a truncated body
      CDL_DEBUG("http") << "a file body ended early";
      return cut(c);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINVAL && errno != ENOSYS) {
      CDL_DEBUG("http") << "sending a file failed:" << std::strerror(errno);
      return cut(c);
    }
    // Full (or a file sendfile cannot map): a piece read here waits in the socket's buffer.
    QByteArray piece(qsizetype(std::min<qint64>(c.remaining, kFileWakeBytes)), Qt::Uninitialized);
    const ssize_t got =
        ::pread(c.file->descriptor(), piece.data(), size_t(piece.size()), c.fileOffset);
    if (got <= 0) {
      CDL_DEBUG("http") << "reading a file body failed";
      return cut(c);
    }
    piece.truncate(qsizetype(got));
    c.fileOffset += got;
    c.remaining -= got;
    c.socket->write(piece);
    if (c.remaining == 0) {
      c.kind = Conn::None;
      return finish(c);
    }
    return;
  }
}

// half the room is free, so that its thread wakes once for them rather than once a chunk.
void HttpServerCore::askAhead(Conn& c, qint64 lowWater) {
  const qint64 room = lowWater - c.socket->bytesToWrite() - c.pulledAhead;
  const qint64 unasked =
      c.remaining >= 0 ? c.remaining - c.pulledAhead : std::numeric_limits<qint64>::max();
  if (c.pullsInFlight > 0 && room < lowWater / 2 && unasked > room) return;
  std::vector<qint64> asks;
  while (c.pullsInFlight < kPullsAhead && c.socket->bytesToWrite() + c.pulledAhead < lowWater) {
    // A known length is never asked for past its end; the chunks in flight may come short.
    const qint64 ask =
        std::min(c.remaining >= 0 ? c.remaining - c.pulledAhead : HttpServer::kChunkBytes,
                 HttpServer::kChunkBytes);
    if (ask <= 0) break;
    ++c.pullsInFlight;
    c.pullSizes.push_back(ask);
    c.pulledAhead += ask;
    asks.push_back(ask);
  }
  if (asks.empty()) return;
  const quint64 id = c.id;
  HttpServer* owner = owner_;
  HttpServerCore* core = this;
  QMetaObject::invokeMethod(
      owner,
      [owner, core, id, asks = std::move(asks)] {
        // A read may end the server (its stream released) before the next one is asked.
        const QPointer<HttpServer> alive(owner);
        for (const qint64 ask : asks) {
          if (!alive) return;
          owner->pull(core, id, ask);
        }
      },
      Qt::QueuedConnection);
}

// A body goes out corked, so that each write of a chunk does not end in a short segment of
// its own (a chunk is rarely a multiple of the segment size). The cork is lifted once the
// socket has handed everything to the kernel: at once when nothing more is on its way, else
// when the chunk asked for is late, so that a slow source's bytes are never held back.
void HttpServerCore::drained(Conn& c) {
  if (!c.corked) return;
  if (c.busy && c.kind == Conn::Async && c.pullsInFlight > 0) {
    if (!c.uncork->isActive()) c.uncork->start();
    return;
  }
  setCorked(c, false);
}

void HttpServerCore::setCorked(Conn& c, bool on) {
  if (!on) c.uncork->stop();
  if (c.corked == on) return;
  c.corked = on;
  const int value = on ? 1 : 0;
  ::setsockopt(int(c.socket->socketDescriptor()), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// An answer that can't be completed: what was written still reaches the peer (abort() would
// discard the status and bytes not yet handed to the system), then the connection closes short
// of the announced length or without the last chunk, so the peer sees the cut.
void HttpServerCore::cut(Conn& c) {
  c.kind = Conn::None;
  c.keepAlive = false;
  finish(c);
}

void HttpServerCore::finish(Conn& c) {
  byId_.erase(c.id);
  c.busy = false;
  c.sync.reset();
  c.stream.reset();
  c.kind = Conn::None;
  c.file.reset();
  --active_;
  c.draining = false;
  if (c.socket->bytesToWrite() == 0) setCorked(c, false);
  if (!c.keepAlive) {
    // Closes once its answer is out; until then it is still being answered.
    c.socket->disconnectFromHost();
  } else if (c.in.isEmpty()) {
    // Idle once the peer has taken the whole answer: a player that reads slowly (its cache is
    // full) keeps its last bytes.
    if (c.socket->bytesToWrite() > 0) {
      c.draining = true;
    } else {
      becomeIdle(c);
    }
  } else {
    QTcpSocket* socket = c.socket;
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
          auto it = conns_.find(socket);
          if (it != conns_.end() && !it->second->busy && !it->second->queued)
            parseNext(*it->second);
        },
        Qt::QueuedConnection);
  }
  startQueued();
}

// A kept-alive connection whose answer is out waits for its next request.
void HttpServerCore::becomeIdle(Conn& c) {
  markWaiting(c, steadyNow());
  c.timer->start(owner_->limits_.idleTimeout);
}

void HttpServerCore::startQueued() {
  while (!queue_.empty() && (!serial_ || active_ == 0)) {
    auto [socket, request] = std::move(queue_.front());
    queue_.pop_front();
    auto it = conns_.find(socket);
    if (it == conns_.end()) continue;
    start(*it->second, std::move(request));
  }
}

void HttpServerCore::drop(QTcpSocket* socket) {
  auto it = conns_.find(socket);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> conn = std::move(it->second);
  conns_.erase(it);
  unmarkWaiting(*conn);
  --owner_->openConnections_;
  if (conn->busy) {
    byId_.erase(conn->id);
    if (conn->kind == Conn::Async) notifyRelease(conn->id, true);
    if (conn->kind == Conn::Stream) conn->stream->cancel();
    --active_;
  }
  std::erase_if(queue_, [socket](const auto& entry) { return entry.first == socket; });
  conn->timer->stop();
  conn->timer->disconnect(this);
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  startQueued();
}

void HttpServerCore::notifyRelease(quint64 id, bool cancelled) {
  HttpServer* owner = owner_;
  QMetaObject::invokeMethod(
      owner, [owner, id, cancelled] { owner->releaseBody(id, cancelled); }, Qt::QueuedConnection);
}

}  // namespace cdl::net
