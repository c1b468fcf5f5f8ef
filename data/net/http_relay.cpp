#include "data/net/http_relay.h"

#include <QFuture>
#include <QPromise>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <mutex>
#include <optional>

#include "core/async/await_future.h"

namespace cdl::net {

namespace http = boost::beast::http;

namespace relay_detail {

// What both threads see: the head, handed over once through the promise, and the worker's
// address while it lives.
struct Shared {
  std::atomic<bool> settled{false};
  QPromise<void> head;
  int status = 0;
  HttpHeaders headers;
  std::mutex lock;
  Worker* worker = nullptr;  // under `lock`

  Shared() { head.start(); }

  // The first outcome wins; a later one is dropped.
  bool claim() { return !settled.exchange(true); }
  void fail(std::exception_ptr error) {
    if (!claim()) return;
    head.setException(error);
    head.finish();
  }
};

// The socket and the parsing, on the relay's thread.
class Worker : public QObject {
 public:
  Worker(std::shared_ptr<Shared> shared, QByteArray method, QUrl url, HttpHeaders headers,
         std::chrono::milliseconds timeout, qint64 readAhead, QString service)
      : shared_(std::move(shared)),
        method_(std::move(method)),
        url_(std::move(url)),
        headers_(std::move(headers)),
        timeout_(timeout),
        readAhead_(readAhead),
        service_(std::move(service)) {}

  ~Worker() override {
    {
      std::lock_guard guard(shared_->lock);
      shared_->worker = nullptr;
    }
    detach();
    shared_->fail(std::make_exception_ptr(HttpTransportError("The request was closed.")));
  }

  void begin() {
    socket_ = new QSslSocket(this);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { onTimeout(); });
    timer_->start(timeout_);
    // Bounds what is decrypted ahead; the kernel's buffers then hold the drive back.
    socket_->setReadBufferSize(readAhead_);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
    socket_->setSslConfiguration(configuration);
    connect(socket_, &QAbstractSocket::connected, this, [this] {
      if (!tls_) sendRequest();
    });
    connect(socket_, &QSslSocket::encrypted, this, [this] { sendRequest(); });
    connect(socket_, &QIODevice::readyRead, this, [this] { onReadable(); });
    connect(socket_, &QAbstractSocket::disconnected, this, [this] { onClosed(); });
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      if (e == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
      }
      // The socket's text names the host at most, never the address with its query.
      fail(HttpTransportError("The connection failed: " + socket_->errorString().toStdString()));
    });
    const quint16 port = quint16(url_.port(tls_ ? 443 : 80));
    if (tls_)
      socket_->connectToHostEncrypted(url_.host(), port);
    else
      socket_->connectToHost(url_.host(), port);
  }

  void setTls(bool tls) { tls_ = tls; }

  void abortNow() { fail(HttpTransportError("The request was aborted.")); }

  void start(std::function<void()> wake) {
    wake_ = std::move(wake);
    started_ = true;
  }

  bool ended() const { return ended_ && !failure_; }

  QByteArray read(qint64 maxBytes) {
    if (failure_) std::rethrow_exception(failure_);
    if (ended_ || maxBytes <= 0) return {};
    QByteArray out(qsizetype(maxBytes), Qt::Uninitialized);
    const qint64 got = chunked_ ? readChunked(out) : readPlain(out);
    if (failure_) {
      // The reader learns it from this call: no wake from inside it.
      fail(failure_, false);
      std::rethrow_exception(failure_);
    }
    out.truncate(qsizetype(got));
    if (got == 0 && !ended_) {
      // The reader waits for the drive: that wait has the time limit, a held-back body none.
      waiting_ = true;
      if (!timer_->isActive()) timer_->start(timeout_);
    }
    return out;
  }

  // Stops every call back at once (the reader's connection is going).
  void detach() {
    wake_ = {};
    if (timer_) timer_->stop();
    if (socket_) {
      socket_->disconnect(this);
      socket_->abort();
    }
  }

 private:
  void sendRequest() {
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url_.port() != -1) host += ':' + QByteArray::number(url_.port());
    QByteArray request = method_ + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers_) request += name + ": " + value + "\r\n";
    request += "Connection: close\r\n\r\n";
    socket_->write(request);
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method_ == "HEAD") parser_->skip(true);
  }

  void onReadable() {
    if (!parser_ || failure_) return;
    if (!parser_->is_header_done()) {
      readHead();
      return;
    }
    wakeReader();
  }

  void readHead() {
    for (;;) {
      const QByteArray more = socket_->read(16 * 1024);
      if (more.isEmpty()) return;
      in_ += more;
      boost::system::error_code ec;
      const size_t used =
          parser_->put(boost::asio::buffer(in_.constData(), size_t(in_.size())), ec);
      in_.remove(0, qsizetype(used));
      if (ec == http::error::need_more) continue;
      // The head is in; the body waits for a reader's buffer.
      if (ec == http::error::need_buffer && parser_->is_header_done()) break;
      if (ec) {
        fail(HttpTransportError("The answer is malformed."));
        return;
      }
      if (parser_->is_header_done()) break;
    }
    const auto& message = parser_->get();
    const int status = message.result_int();
    if (status < 200) {
      fail(HttpTransportError("The answer is malformed."));
      return;
    }
    HttpHeaders headers;
    for (const auto& field : message) {
      headers.append({QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
                      QByteArray(field.value().data(), qsizetype(field.value().size()))});
    }
    chunked_ = message.chunked();
    if (parser_->is_done()) {
      ended_ = true;
    } else if (!chunked_) {
      if (const auto length = parser_->content_length()) remaining_ = qint64(*length);
    }
    timer_->stop();
    if (!shared_->claim()) return;
    shared_->status = status;
    shared_->headers = std::move(headers);
    shared_->head.finish();
  }

  // Content-Length or close-delimited: straight from the socket into the reader's chunk.
  qint64 readPlain(QByteArray& out) {
    const qint64 room = remaining_ >= 0 ? std::min<qint64>(remaining_, out.size()) : out.size();
    qint64 got = std::min<qint64>(room, in_.size());
    if (got > 0) {
      memcpy(out.data(), in_.constData(), size_t(got));
      in_.remove(0, qsizetype(got));
    }
    if (got < room) {
      const qint64 n = socket_->read(out.data() + got, room - got);
      if (n > 0) got += n;
    }
    if (remaining_ >= 0) {
      remaining_ -= got;
      if (remaining_ == 0) ended_ = true;
    }
    if (got == 0 && closed_ && socket_->bytesAvailable() == 0) {
      if (remaining_ > 0)
        failure_ = std::make_exception_ptr(HttpTransportError("The answer broke off."));
      else
        ended_ = true;
    }
    return got;
  }

  qint64 readChunked(QByteArray& out) {
    qint64 got = 0;
    while (got < out.size() && !ended_) {
      if (in_.isEmpty() || needMore_) {
        const QByteArray more = socket_->read(std::max<qint64>(out.size() - got, 16 * 1024));
        if (more.isEmpty()) {
          // What came before the break still goes out; the next read fails.
          if (got == 0 && closed_ && socket_->bytesAvailable() == 0)
            failure_ = std::make_exception_ptr(HttpTransportError("The answer broke off."));
          break;
        }
        in_ += more;
        needMore_ = false;
      }
      auto& body = parser_->get().body();
      body.data = out.data() + got;
      body.size = size_t(out.size() - got);
      body.more = true;
      boost::system::error_code ec;
      const size_t used =
          parser_->put(boost::asio::buffer(in_.constData(), size_t(in_.size())), ec);
      in_.remove(0, qsizetype(used));
      got = out.size() - qint64(body.size);
      if (parser_->is_done()) {
        ended_ = true;
        break;
      }
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more) {
        needMore_ = true;
        continue;
      }
      if (ec) {
        failure_ = std::make_exception_ptr(HttpTransportError("The answer is malformed."));
        break;
      }
    }
    return got;
  }

  void onClosed() {
    if (closed_) return;
    closed_ = true;
    if (!parser_) {
      fail(HttpTransportError("The connection closed early."));
      return;
    }
    if (parser_->is_header_done()) {
      wakeReader();
      return;
    }
    // Whatever came before the close may still hold the whole head.
    if (socket_->bytesAvailable() > 0) readHead();
    if (!parser_->is_header_done()) fail(HttpTransportError("The connection closed early."));
  }

  void onTimeout() {
    // Before the head, or while the reader waits for bytes: a body held back has no limit.
    if (shared_->settled && !waiting_) return;
    fail(HttpTimeout(service_));
  }

  template <typename Error>
  void fail(Error error) {
    fail(std::make_exception_ptr(error));
  }
  void fail(std::exception_ptr error, bool wake = true) {
    if (done_) return;
    done_ = true;
    failure_ = error;
    if (timer_) timer_->stop();
    if (socket_) {
      socket_->disconnect(this);
      socket_->abort();
    }
    shared_->fail(failure_);
    if (started_ && wake) wakeReader(true);
  }

  void wakeReader(bool always = false) {
    if (!wake_ || (!waiting_ && !always)) return;
    waiting_ = false;
    timer_->stop();
    // A copy: the reader may end this body, and with it this worker's wake, from inside.
    std::function<void()> wake = wake_;
    wake();
  }

  std::shared_ptr<Shared> shared_;
  QByteArray method_;
  QUrl url_;
  HttpHeaders headers_;
  std::chrono::milliseconds timeout_;
  qint64 readAhead_;
  QString service_;
  bool tls_ = true;
  QSslSocket* socket_ = nullptr;
  QTimer* timer_ = nullptr;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  QByteArray in_;  // bytes read from the socket that the parser has not taken
  bool chunked_ = false;
  bool needMore_ = false;
  qint64 remaining_ = -1;  // -1: until the drive closes (or chunked)
  bool ended_ = false;
  bool closed_ = false;
  bool started_ = false;
  bool waiting_ = false;
  bool done_ = false;  // failed
  std::function<void()> wake_;
  std::exception_ptr failure_;
};

}  // namespace relay_detail

namespace {

bool cleanHeaderPart(const QByteArray& part) {
  return !part.contains('\r') && !part.contains('\n') && !part.contains('\0');
}

}  // namespace

QCoro::Task<std::unique_ptr<HttpRelay>> HttpRelay::send(QThread* thread, QByteArray method,
                                                        QUrl url, HttpHeaders headers,
                                                        std::chrono::milliseconds timeout,
                                                        qint64 readAhead, QString service) {
  const QString scheme = url.scheme().toLower();
  bool clean = thread && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
               !url.host().isEmpty() && cleanHeaderPart(method) && !method.contains(' ');
  for (const auto& [name, value] : headers)
    clean = clean && cleanHeaderPart(name) && cleanHeaderPart(value) && !name.contains(':');
  if (!clean) throw HttpTransportError("The request is malformed.");
  std::unique_ptr<HttpRelay> relay(new HttpRelay);
  relay->shared_ = std::make_shared<relay_detail::Shared>();
  auto* worker = new relay_detail::Worker(relay->shared_, std::move(method), url,
                                          std::move(headers), timeout, readAhead, service);
  worker->setTls(scheme == QLatin1String("https"));
  relay->shared_->worker = worker;
  relay->worker_ = worker;
  worker->moveToThread(thread);
  QMetaObject::invokeMethod(
      worker, [worker] { worker->begin(); }, Qt::QueuedConnection);
  // The relay's own timer ends a slow answer; this one only an answer its thread never gives.
  std::shared_ptr<relay_detail::Shared> shared = relay->shared_;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [shared, service] {
    shared->fail(std::make_exception_ptr(HttpTimeout(service)));
  });
  guard.start(timeout + std::chrono::seconds(5));
  QFuture<void> head = shared->head.future();
  auto waiting = awaitFuture(head);
  co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
  co_return relay;
}

HttpRelay::~HttpRelay() {
  if (!shared_) return;
  std::lock_guard guard(shared_->lock);
  relay_detail::Worker* worker = shared_->worker;
  if (!worker) return;
  // On its own thread the worker stops calling back at once; it goes on the next loop pass.
  if (QThread::currentThread() == worker->thread()) worker->detach();
  worker->deleteLater();
}

int HttpRelay::status() const { return shared_->status; }

QByteArray HttpRelay::header(const QByteArray& name) const {
  for (const auto& [key, value] : shared_->headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return {};
}

void HttpRelay::abort(const Handle& handle) {
  auto shared = handle.lock();
  if (!shared) return;
  std::lock_guard guard(shared->lock);
  relay_detail::Worker* worker = shared->worker;
  if (worker)
    QMetaObject::invokeMethod(
        worker, [worker] { worker->abortNow(); }, Qt::QueuedConnection);
}

void HttpRelay::start(std::function<void()> wake) { worker_->start(std::move(wake)); }

QByteArray HttpRelay::read(qint64 maxBytes) { return worker_->read(maxBytes); }

bool HttpRelay::ended() const { return worker_->ended(); }

void HttpRelay::cancel() { worker_->detach(); }

}  // namespace cdl::net
