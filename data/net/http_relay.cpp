#include "data/net/http_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "core/async/await_future.h"
#include "data/net/openssl_library.h"

namespace cdl::net {

namespace http = boost::beast::http;

namespace relay_detail {

// Encrypted bytes OpenSSL may take from the kernel in one go: fewer reads per record, and still
// nothing decrypted before a reader asks.
constexpr int kRawReadAhead = 256 * 1024;

// The trust of the application's default TLS configuration: the system's CAs and those the
// configuration adds, peers verified, TLS 1.2 at least. Rebuilt when that configuration's CAs
// change; connections made before keep theirs.
std::shared_ptr<SSL_CTX> relayTlsContext() {
  static std::mutex lock;
  static QList<QSslCertificate> trusted;
  static std::shared_ptr<SSL_CTX> context;
  const QList<QSslCertificate> cas = QSslConfiguration::defaultConfiguration().caCertificates();
  std::lock_guard guard(lock);
  if (context && cas == trusted) return context;
  SSL_CTX* made = SSL_CTX_new(TLS_client_method());
  if (!made) return nullptr;
  std::shared_ptr<SSL_CTX> owned(made, [](SSL_CTX* context) { SSL_CTX_free(context); });
  SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
  SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(made) != 1) ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(made);
  for (const QSslCertificate& ca : cas) {
    const QByteArray der = ca.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    if (X509* x509 = d2i_X509(nullptr, &bytes, long(der.size()))) {
      X509_STORE_add_cert(store, x509);  // a duplicate of a system CA is fine
      X509_free(x509);
    }
  }
  ERR_clear_error();
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(made, alpn, sizeof(alpn) - 1);
  // A close without close_notify ends the stream; announced lengths still catch a cut body.
  SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_read_ahead(made, 1);
  SSL_CTX_set_default_read_buffer_len(made, kRawReadAhead);
  trusted = cas;
  context = owned;
  return context;
}

// OpenSSL's socket writes use write(2), which raises SIGPIPE on a connection the drive has
// closed and would end the program: TLS records go out through send() with MSG_NOSIGNAL instead.
int relaySocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  for (;;) {
    const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
    if (sent >= 0) return int(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

long relaySocketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* relayWriteMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    BIO_meth_set_write(made, relaySocketWrite);
    BIO_meth_set_ctrl(made, relaySocketControl);
    return made;
  }();
  return method;
}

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

// The socket, TLS and the parsing, on the relay's thread. Bytes are decrypted straight into the
// buffer that goes on to the reader's socket, and only when the reader asks for them: a reader
// that stops holds the drive back through the kernel's buffers.
class Worker : public QObject {
 public:
  Worker(std::shared_ptr<Shared> shared, QByteArray method, QUrl url, HttpHeaders headers,
         std::chrono::milliseconds timeout, qint64 readAhead, std::shared_ptr<SSL_CTX> tls,
         QString service)
      : shared_(std::move(shared)),
        method_(std::move(method)),
        url_(std::move(url)),
        headers_(std::move(headers)),
        timeout_(timeout),
        rawReadAhead_(int(std::clamp<qint64>(readAhead, 32 * 1024, kRawReadAhead))),
        tls_(std::move(tls)),
        service_(std::move(service)) {}

  ~Worker() override {
    {
      std::lock_guard guard(shared_->lock);
      shared_->worker = nullptr;
    }
    if (lookup_ >= 0) QHostInfo::abortHostLookup(lookup_);
    detach();
    shared_->fail(std::make_exception_ptr(HttpTransportError("The request was closed.")));
  }

  void begin() {
    if (done_) return;
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { onTimeout(); });
    timer_->start(timeout_);
    QHostAddress literal;
    if (literal.setAddress(url_.host())) {
      connectTo({literal});
      return;
    }
    lookup_ = QHostInfo::lookupHost(url_.host(), this, [this](const QHostInfo& info) {
      lookup_ = -1;
      if (done_) return;
      if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(HttpTransportError("The connection failed: the host was not found."));
        return;
      }
      connectTo(info.addresses());
    });
  }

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
      watch(!wantWrite_, wantWrite_);
      if (!timer_->isActive()) timer_->start(timeout_);
    }
    return out;
  }

  // Stops every call back at once (the reader's connection is going).
  void detach() {
    done_ = true;
    wake_ = {};
    if (timer_) timer_->stop();
    closeSocket();
  }

 private:
  enum class Stage { resolving, connecting, handshaking, sending, head, body };
  enum class Io { data, wait, eof, error };

  void connectTo(QList<QHostAddress> addresses) {
    addresses_ = std::move(addresses);
    nextAddress();
  }

  void nextAddress() {
    closeSocket();
    while (!addresses_.isEmpty()) {
      const QHostAddress address = addresses_.takeFirst();
      sockaddr_storage storage{};
      socklen_t length = 0;
      const int port = url_.port(tls_ ? 443 : 80);
      if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(quint16(port));
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
      } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof(bytes));
        bool numeric = false;
        const uint scope = address.scopeId().toUInt(&numeric);
        if (numeric) in6->sin6_scope_id = scope;
        length = sizeof(sockaddr_in6);
      } else {
        continue;
      }
      fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) {
        lastError_ = errno;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      stage_ = Stage::connecting;
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        connected();
        return;
      }
      if (errno == EINPROGRESS) {
        watch(false, true);
        return;
      }
      lastError_ = errno;
      closeSocket();
    }
    // The system's text names neither the host nor the address.
    fail(HttpTransportError(std::string("The connection failed: ") +
                            std::strerror(lastError_ ? lastError_ : ECONNREFUSED) + '.'));
  }

  void connected() {
    if (!tls_) {
      beginRequest();
      return;
    }
    ssl_ = SSL_new(tls_.get());
    BIO* in = ssl_ ? BIO_new_socket(fd_, BIO_NOCLOSE) : nullptr;
    BIO* out = in && relayWriteMethod() ? BIO_new(relayWriteMethod()) : nullptr;
    if (!out) {
      BIO_free(in);
      fail(HttpTransportError("The TLS connection could not be set up."));
      return;
    }
    BIO_set_data(out, reinterpret_cast<void*>(intptr_t(fd_)));
    BIO_set_init(out, 1);
    SSL_set_bio(ssl_, in, out);
    SSL_set_default_read_buffer_len(ssl_, size_t(rawReadAhead_));
    const QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    QHostAddress literal;
    if (literal.setAddress(url_.host())) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), url_.host().toLatin1().constData());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.constData());
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_, host.constData());
    }
    SSL_set_connect_state(ssl_);
    stage_ = Stage::handshaking;
    handshake();
  }

  void handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      beginRequest();
      return;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      watch(error == SSL_ERROR_WANT_READ, error == SSL_ERROR_WANT_WRITE);
      return;
    }
    const long verified = SSL_get_verify_result(ssl_);
    ERR_clear_error();
    if (verified != X509_V_OK)
      fail(HttpTransportError(std::string("The TLS handshake failed: ") +
                              X509_verify_cert_error_string(verified) + '.'));
    else
      fail(HttpTransportError("The TLS handshake failed."));
  }

  void beginRequest() {
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url_.port() != -1) host += ':' + QByteArray::number(url_.port());
    request_ = method_ + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers_) request_ += name + ": " + value + "\r\n";
    request_ += "Connection: close\r\n\r\n";
    sent_ = 0;
    stage_ = Stage::sending;
    sendRequest();
  }

  void sendRequest() {
    while (sent_ < request_.size()) {
      const char* from = request_.constData() + sent_;
      const size_t size = size_t(request_.size() - sent_);
      if (ssl_) {
        ERR_clear_error();
        size_t written = 0;
        // A retry passes the same bytes, as OpenSSL wants.
        const int result = SSL_write_ex(ssl_, from, size, &written);
        if (result == 1) {
          sent_ += qsizetype(written);
          continue;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          watch(error == SSL_ERROR_WANT_READ, error == SSL_ERROR_WANT_WRITE);
          return;
        }
        ERR_clear_error();
        fail(HttpTransportError("The connection failed while sending."));
        return;
      }
      const ssize_t written = ::send(fd_, from, size, MSG_NOSIGNAL);
      if (written > 0) {
        sent_ += qsizetype(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(false, true);
        return;
      }
      fail(HttpTransportError("The connection failed while sending."));
      return;
    }
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method_ == "HEAD") parser_->skip(true);
    stage_ = Stage::head;
    readHead();
  }

  // At most `size` bytes into `into`; `got` is set on Io::data.
  Io rawRead(char* into, qint64 size, qint64* got) {
    if (ssl_) {
      ERR_clear_error();
      size_t read = 0;
      const int result = SSL_read_ex(ssl_, into, size_t(size), &read);
      if (result == 1) {
        *got = qint64(read);
        return Io::data;
      }
      switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
          wantWrite_ = false;
          return Io::wait;
        case SSL_ERROR_WANT_WRITE:
          wantWrite_ = true;
          return Io::wait;
        case SSL_ERROR_ZERO_RETURN:
          return Io::eof;
        default:
          ERR_clear_error();
          return Io::error;
      }
    }
    for (;;) {
      const ssize_t read = ::recv(fd_, into, size_t(size), 0);
      if (read > 0) {
        *got = qint64(read);
        return Io::data;
      }
      if (read == 0) return Io::eof;
      if (errno == EINTR) continue;
      wantWrite_ = false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::wait;
      // A reset ends the stream; an announced length still tells a cut body.
      return errno == ECONNRESET ? Io::eof : Io::error;
    }
  }

  void readHead() {
    for (;;) {
      const qsizetype had = in_.size();
      in_.resize(had + 16 * 1024);
      qint64 got = 0;
      const Io io = rawRead(in_.data() + had, 16 * 1024, &got);
      in_.resize(had + (io == Io::data ? qsizetype(got) : 0));
      if (io == Io::wait) {
        watch(!wantWrite_, wantWrite_);
        return;
      }
      if (io == Io::eof) {
        closed_ = true;
        fail(HttpTransportError("The connection closed early."));
        return;
      }
      if (io == Io::error) {
        fail(HttpTransportError("The connection failed."));
        return;
      }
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
    watch(false, false);
    stage_ = Stage::body;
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

  // Content-Length or close-delimited: decrypted straight into the reader's chunk.
  qint64 readPlain(QByteArray& out) {
    const qint64 room = remaining_ >= 0 ? std::min<qint64>(remaining_, out.size()) : out.size();
    qint64 got = std::min<qint64>(room, in_.size());
    if (got > 0) {
      std::memcpy(out.data(), in_.constData(), size_t(got));
      in_.remove(0, qsizetype(got));
    }
    while (got < room && !closed_) {
      qint64 n = 0;
      const Io io = rawRead(out.data() + got, room - got, &n);
      if (io == Io::data) {
        got += n;
      } else if (io == Io::wait) {
        break;
      } else {
        closed_ = true;
        broken_ = io == Io::error;
      }
    }
    if (remaining_ >= 0) {
      remaining_ -= got;
      if (remaining_ == 0) ended_ = true;
    }
    if (got == 0 && closed_ && !ended_) {
      if (remaining_ > 0 || broken_)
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
        if (closed_) {
          // What came before the break still goes out; the next read fails.
          if (got == 0)
            failure_ = std::make_exception_ptr(HttpTransportError("The answer broke off."));
          break;
        }
        const qint64 want = std::max<qint64>(out.size() - got, 16 * 1024);
        const qsizetype had = in_.size();
        in_.resize(had + qsizetype(want));
        qint64 n = 0;
        const Io io = rawRead(in_.data() + had, want, &n);
        in_.resize(had + (io == Io::data ? qsizetype(n) : 0));
        if (io == Io::wait) break;
        if (io != Io::data) {
          closed_ = true;
          continue;
        }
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

  // Which readiness of the socket to wait for; none while a reader holds the body back.
  void watch(bool readable, bool writable) {
    if (fd_ < 0) return;
    if (readable && !readNotifier_) {
      readNotifier_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Read, this);
      connect(readNotifier_, &QSocketNotifier::activated, this, [this] { onReady(); });
    }
    if (writable && !writeNotifier_) {
      writeNotifier_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Write, this);
      connect(writeNotifier_, &QSocketNotifier::activated, this, [this] { onReady(); });
    }
    if (readNotifier_) readNotifier_->setEnabled(readable);
    if (writeNotifier_) writeNotifier_->setEnabled(writable);
  }

  void onReady() {
    if (done_) return;
    switch (stage_) {
      case Stage::resolving:
        return;
      case Stage::connecting: {
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == EINPROGRESS) return;
        if (error != 0) {
          lastError_ = error;
          nextAddress();
          return;
        }
        watch(false, false);
        connected();
        return;
      }
      case Stage::handshaking:
        handshake();
        return;
      case Stage::sending:
        sendRequest();
        return;
      case Stage::head:
        readHead();
        return;
      case Stage::body:
        watch(false, false);
        wakeReader();
        return;
    }
  }

  void closeSocket() {
    // Notifiers go later: one of them may be calling in now.
    for (QSocketNotifier** notifier : {&readNotifier_, &writeNotifier_}) {
      if (!*notifier) continue;
      (*notifier)->setEnabled(false);
      (*notifier)->disconnect(this);
      (*notifier)->deleteLater();
      *notifier = nullptr;
    }
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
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
    closeSocket();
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
  int rawReadAhead_;
  std::shared_ptr<SSL_CTX> tls_;  // none: plain HTTP
  QString service_;
  Stage stage_ = Stage::resolving;
  int lookup_ = -1;
  QList<QHostAddress> addresses_;
  int lastError_ = 0;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  QTimer* timer_ = nullptr;
  QByteArray request_;
  qsizetype sent_ = 0;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  QByteArray in_;  // bytes read that the parser has not taken
  bool chunked_ = false;
  bool needMore_ = false;
  qint64 remaining_ = -1;  // -1: until the drive closes (or chunked)
  bool ended_ = false;
  bool closed_ = false;
  bool broken_ = false;     // the connection failed rather than closed
  bool wantWrite_ = false;  // TLS must write before it can read on
  bool started_ = false;
  bool waiting_ = false;
  bool done_ = false;  // failed or detached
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
  std::shared_ptr<SSL_CTX> tls;
  if (scheme == QLatin1String("https")) {
    tls = relay_detail::relayTlsContext();
    if (!tls) throw HttpTransportError("TLS is unavailable.");
  }
  std::unique_ptr<HttpRelay> relay(new HttpRelay);
  relay->shared_ = std::make_shared<relay_detail::Shared>();
  auto* worker =
      new relay_detail::Worker(relay->shared_, std::move(method), url, std::move(headers), timeout,
                               readAhead, std::move(tls), service);
  relay->shared_->worker = worker;
  relay->worker_ = worker;
  worker->moveToThread(thread);
  // A thread that ends first (its server closed) takes the worker with it: nothing else would
  // ever delete it there.
  QObject::connect(
      thread, &QThread::finished, worker, [worker] { delete worker; }, Qt::DirectConnection);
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
