#include "data/net/http_server.h"

#include <pthread.h>
#include <signal.h>
#include <QCoroFuture>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <stdexcept>

#include "core/util/logging.h"
#include "data/net/http_connection.h"

namespace cdl::net {

namespace {

void blockBrokenPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

// --- the owner side ------------------------------------------------------------------------------

HttpServer::HttpServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { close(); }

quint16 HttpServer::listen(quint16 port) { return listen(QHostAddress(QHostAddress::LocalHost), port); }

quint16 HttpServer::listen(const QHostAddress& address, quint16 port) {
  if (!isBindableAddress(address))
    throw std::invalid_argument("HttpServer binds loopback or a private IPv4 address only");
  if (!loops_.empty()) throw std::logic_error("HttpServer is already listening");
  // Serial answers need one loop; otherwise each connection thread writes its own sockets, so
  // clients together are not bound by one thread's copying.
  const int count = serial_ ? 1 : std::clamp(QThread::idealThreadCount() / 2, 1, kMaxLoops);
  std::vector<HttpServerCore*> cores;
  for (int i = 0; i < count; ++i) {
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("http-server"));
    auto* core = new HttpServerCore(this, serial_);
    core->moveToThread(thread);
    thread->start();
    // sendfile has no MSG_NOSIGNAL: a peer gone mid-file must end in EPIPE here, never a signal.
    QMetaObject::invokeMethod(core, [] { blockBrokenPipeSignal(); }, Qt::QueuedConnection);
    loops_.push_back({thread, core});
    cores.push_back(core);
  }
  // Before any connection: a core's first event comes after this, through its queue.
  for (HttpServerCore* core : cores) core->setRing(cores);
  std::exception_ptr error;
  quint16 bound = 0;
  HttpServerCore* first = cores.front();
  // Binding loopback is immediate; waiting keeps the address valid as soon as this returns.
  QMetaObject::invokeMethod(
      first,
      [first, address, port, cores, &bound, &error] {
        try {
          bound = first->listen(address, port, cores);
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) {
    close();
    std::rethrow_exception(error);
  }
  port_ = bound;
  address_ = address;
  return port_;
}

void HttpServer::close() {
  if (loops_.empty()) return;
  // The first loop holds the listener: it stops accepting before the others close. A core may
  // ask another to make room for a new connection, so none is deleted before all have closed.
  for (const Loop& loop : loops_) {
    HttpServerCore* core = loop.core;
    QMetaObject::invokeMethod(
        core, [core] { core->closeAll(); }, Qt::BlockingQueuedConnection);
  }
  for (const Loop& loop : loops_) {
    HttpServerCore* core = loop.core;
    QMetaObject::invokeMethod(
        core, [core] { delete core; }, Qt::BlockingQueuedConnection);
  }
  for (const Loop& loop : loops_) {
    loop.thread->quit();
    loop.thread->wait();
    delete loop.thread;
  }
  loops_.clear();
  port_ = 0;
  for (auto& [id, reads] : bodies_) reads->body->cancel();
  bodies_.clear();
}

bool HttpServer::serves(HttpServerCore* core) const {
  return std::any_of(loops_.begin(), loops_.end(),
                     [core](const Loop& loop) { return loop.core == core; });
}

void HttpServer::dispatch(HttpServerCore* core, quint64 requestId, HttpRequest request) {
  runHandler(core, requestId, std::move(request));
}

QCoro::Task<void> HttpServer::runHandler(HttpServerCore* core, quint64 requestId,
                                         HttpRequest request) {
  QPointer self(this);
  HttpResponse response;
  try {
    response = co_await handler_(std::move(request));
  } catch (const std::exception& e) {
    CDL_DEBUG("http") << "request handler failed:" << e.what();
    response = HttpResponse::empty(failureStatus_);
  }
  if (!self || !serves(core)) co_return;
  const bool async = bool(response.body);
  if (async) {
    auto reads = std::make_shared<BodyReads>();
    reads->body = std::move(response.body);
    bodies_[requestId] = std::move(reads);
  }
  response.body.reset();
  QMetaObject::invokeMethod(
      core,
      [core, requestId, response = std::move(response), async]() mutable {
        core->respond(requestId, std::move(response), async);
      },
      Qt::QueuedConnection);
}

QCoro::Task<void> HttpServer::pull(HttpServerCore* core, quint64 requestId, qint64 maxBytes) {
  auto it = bodies_.find(requestId);
  if (it == bodies_.end()) co_return;
  // One read of a body at a time, in the order asked: the chunks reach the socket in that order.
  std::shared_ptr<BodyReads> reads = it->second;
  reads->wanted.push_back(maxBytes);
  if (reads->reading) co_return;
  reads->reading = true;
  QPointer self(this);
  HttpServerCore* const target = core;
  const quint64 id = requestId;
  while (!reads->wanted.empty() && !reads->failed) {
    const qint64 want = reads->wanted.front();
    reads->wanted.pop_front();
    QByteArray data;
    bool failed = false;
    QCoro::Task<QByteArray> reading = reads->body->read(want);
    try {
      data = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      CDL_DEBUG("http") << "body source failed:" << e.what();
      failed = true;
    }
    if (!self || !serves(target)) co_return;
    reads->failed = reads->failed || failed || data.isEmpty();
    QMetaObject::invokeMethod(
        target,
        [target, id, data = std::move(data), failed]() mutable {
          target->chunk(id, std::move(data), failed);
        },
        Qt::QueuedConnection);
  }
  reads->reading = false;
}

void HttpServer::releaseBody(quint64 requestId, bool cancelled) {
  auto it = bodies_.find(requestId);
  if (it == bodies_.end()) return;
  std::shared_ptr<BodyReads> reads = std::move(it->second);
  bodies_.erase(it);
  reads->wanted.clear();
  reads->failed = true;
  if (cancelled) reads->body->cancel();
}

}  // namespace cdl::net
