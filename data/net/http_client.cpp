/*
 * Sends HTTP requests through one QNetworkAccessManager and hands back replies whose bodies are
 * pulled piece by piece. A send first waits for a free slot for its host, passes the gate if one
 * is set, starts the request, and then waits until a status is known or the reply ends. Uploads
 * from a source go through a sequential device that fetches a chunk when its queue runs dry. The
 * slot counts and the waiters are shared by all sends of a client and are freed by reply signals,
 * so this code depends on a running event loop. After a wait, the client or the reply may be gone,
 * hence the QPointer checks.
 */
#include "data/net/http_client.h"

#include <QAuthenticator>
#include <QCoroFuture>
#include <QCoroSignal>
#include <QCryptographicHash>
#include <QFuture>
#include <QIODevice>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPromise>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <deque>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/net/reply_ready_signal.h"

namespace cdl::net {
namespace {

// Feeds an upload from a pull source, one chunk ahead, so the network layer streams it.
class PumpDevice : public QIODevice {
 public:
  PumpDevice(HttpBodySource source, qint64 length, QObject* parent)
      : QIODevice(parent),
        source_(std::move(source)),
        length_(length),
        alive_(std::make_shared<bool>(true)) {
    open(QIODevice::ReadOnly);
  }
  // A pull may still be suspended in the source; the shared flag outlives the device and tells it
  // not to touch the device again.
  ~PumpDevice() override { *alive_ = false; }

  bool isSequential() const override { return true; }
  qint64 size() const override { return length_; }
  qint64 bytesAvailable() const override { return buffered() + QIODevice::bytesAvailable(); }
  bool atEnd() const override {
    return ended_ && buffered() == 0 && QIODevice::bytesAvailable() == 0;
  }
  std::exception_ptr failure() const { return failure_; }

  void start() { pull(); }

 protected:
  // Copies across chunk borders: with chunks of 5 and 3 bytes and max 6, it takes all 5, drops
  // that chunk, takes 1 more and leaves offset_ at 1. Returns 0 when nothing is there yet and -1
  // only once the source has ended.
  qint64 readData(char* data, qint64 max) override {
    qint64 done = 0;
    while (done < max && !chunks_.empty()) {
      QByteArray& front = chunks_.front();
      const qint64 n = std::min<qint64>(max - done, front.size() - offset_);
      memcpy(data + done, front.constData() + offset_, size_t(n));
      done += n;
      offset_ += n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    // The refill runs from the event loop, so the source is never called inside the reader's own
    // read.
    if (chunks_.empty() && !ended_ && !pulling_) QTimer::singleShot(0, this, [this] { pull(); });
    if (done == 0 && ended_) return -1;
    return done;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  qint64 buffered() const {
    // offset_ counts the bytes already taken from the front chunk only; it is 0 when the queue is
    // empty.
    qint64 n = -offset_;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }

  // Static, with its own copy of the flag, because the device can be deleted while the source is
  // being awaited.
  static QCoro::Task<void> pullTask(PumpDevice* self, std::shared_ptr<bool> alive) {
    self->pulling_ = true;
    std::optional<QByteArray> chunk;
    std::exception_ptr error;
    try {
      auto next = self->source_();
      chunk = co_await std::move(next);
    } catch (...) {
      error = std::current_exception();
    }
    // Must come before any use of self, which may dangle after the wait.
    if (!*alive) co_return;
    self->pulling_ = false;
    if (error) {
      // The network layer would wait for the announced length: end the request now.
      self->failure_ = error;
      self->ended_ = true;
      // The parent is the reply the device feeds; send() sets it before the first pull. The stored
      // exception is what send() rethrows, in place of the abort's own error.
      if (auto* reply = qobject_cast<QNetworkReply*>(self->parent())) reply->abort();
      co_return;
    }
    if (!chunk) {
      // readyRead below is emitted at the end too, so that a waiting reader reads once more and
      // gets -1.
      self->ended_ = true;
      emit self->readChannelFinished();
    } else if (!chunk->isEmpty()) {
      self->chunks_.push_back(std::move(*chunk));
    } else {
      // An empty chunk is not the end. Asking again through the event loop keeps a source that
      // yields many of them from nesting calls ever deeper.
      QTimer::singleShot(0, self, [self] { self->pull(); });
      co_return;
    }
    emit self->readyRead();
  }

  void pull() {
    // Keeps one pull in flight at a time and no second chunk queued behind an unread one.
    if (pulling_ || ended_ || buffered() > 0) return;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    pullTask(this, alive_);
  }

  HttpBodySource source_;
  qint64 length_;
  std::deque<QByteArray> chunks_;
  qint64 offset_ = 0;
  bool ended_ = false;
  bool pulling_ = false;
  std::exception_ptr failure_;
  std::shared_ptr<bool> alive_;
};

// Completes on the first of: one of the reply's signals, the reply's end, or `limit`. Unlike a
// QCoro signal awaiter, a later emission cannot reach a finished wait: every connection has a
// context object that ends with the wait.
QCoro::Task<void> nextReplyEvent(QPointer<QNetworkReply> reply, std::chrono::milliseconds limit) {
  if (!reply) co_return;
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto done = std::make_shared<bool>(false);
  // Several of these signals can fire for one reply; only the first may finish the promise.
  auto finish = [promise, done] {
    if (*done) return;
    *done = true;
    promise->finish();
  };
  QObject context;
  QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, &context, finish);
  QObject::connect(reply.data(), &QNetworkReply::finished, &context, finish);
  QObject::connect(reply.data(), &QObject::destroyed, &context, finish);
  QTimer::singleShot(limit, &context, finish);
  QFuture<void> future = promise->future();
  FutureSettled futureSettled(future);  // g++ 12: see docs/ARCHITECTURE.md
  co_await futureSettled;
}

// The key under which open requests are counted. Scheme HTTPS, host Files.example and no port give
// https|files.example|-1; an explicit port 443 gives a key of its own.
QString hostKey(const QUrl& url) {
  return url.scheme().toLower() + QLatin1Char('|') + url.host().toLower() + QLatin1Char('|') +
         QString::number(url.port(-1));
}

}  // namespace

HttpReply::HttpReply(QNetworkReply* reply, QString service)
    : reply_(reply), service_(std::move(service)) {}

HttpReply::~HttpReply() {
  // Dropped first, so that signals from the abort below cannot call checkBodyLimit on an object
  // being destroyed.
  limitContext_.reset();
  if (reply_) {
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

// 0 means that no status is known or that the reply is gone.
int HttpReply::status() const {
  return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QByteArray HttpReply::header(const QByteArray& name) const {
  return reply_ ? reply_->rawHeader(name) : QByteArray();
}

void HttpReply::abort() {
  if (reply_ && !reply_->isFinished()) reply_->abort();
}

void HttpReply::limitBody(qint64 limit) {
  bodyLimit_ = limit;
  if (!reply_) return;
  limitContext_ = std::make_unique<QObject>();
  QObject::connect(reply_.data(), &QNetworkReply::readyRead, limitContext_.get(),
                   [this] { checkBodyLimit(); });
  // Bytes that arrived before the connection was made raise no new signal, so they are checked
  // now.
  checkBodyLimit();
}

void HttpReply::checkBodyLimit() {
  if (overLimit_ || bodyLimit_ < 0 || !reply_) return;
  // Counts bytes handed out plus bytes waiting. With a limit of 100 and 60 read, 40 waiting pass
  // and 41 abort the reply.
  if (bodyRead_ + reply_->bytesAvailable() <= bodyLimit_) return;
  overLimit_ = true;
  limitContext_.reset();
  if (!reply_->isFinished()) reply_->abort();
}

QCoro::Task<std::optional<QByteArray>> HttpReply::next(
    std::optional<std::chrono::milliseconds> timeout, qint64 maxBytes) {
  QPointer<QNetworkReply> reply = reply_;
  while (reply) {
    // Checked before the data, so that bytes still buffered from an oversized body are not handed
    // out.
    if (overLimit_) throw HttpBodyTooLarge("The response is too large.");
    if (reply->bytesAvailable() > 0) {
      QByteArray piece = maxBytes > 0 ? reply->read(maxBytes) : reply->readAll();
      bodyRead_ += piece.size();
      co_return piece;
    }
    if (reply->isFinished()) {
      const auto error = reply->error();
      // An HTTP error status is not a transport failure: its body is still the body.
      if (error == QNetworkReply::SslHandshakeFailedError)
        throw HttpTlsError(reply->errorString().toStdString());
      // Status 0 means no answer came at all, so any error is a transport failure.
      if (error != QNetworkReply::NoError &&
          reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0)
        throw HttpTransportError(reply->errorString().toStdString());
      // Here a status is known, but these errors mean the body was cut short. Other errors, such
      // as the one Qt reports for a 404, end the body normally.
      if (error == QNetworkReply::OperationCanceledError ||
          error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::TimeoutError)
        throw HttpTransportError(reply->errorString().toStdString());
      co_return std::nullopt;
    }
    bool ready = reply->isReadable();
    if (ready && reply->bytesAvailable() == 0 && !reply->isFinished()) {
      ReplyReadySignal signal(reply.data());
      auto waiting = qCoro(&signal, &ReplyReadySignal::ready,
                           timeout.value_or(std::chrono::milliseconds(-1)));
      ready = (co_await std::move(waiting)).has_value();
    }
    if (overLimit_) throw HttpBodyTooLarge("The response is too large.");
    // Looks at the reply again after the wait: if it ended or got data in the meantime, the loop
    // handles that instead of reporting a time-out. A deleted reply leaves the loop and throws
    // below.
    if (!ready && reply && !reply->isFinished() && reply->bytesAvailable() == 0) {
      reply->abort();
      throw HttpTimeout(service_);
    }
  }
  throw HttpTransportError("The response was closed.");
}

QCoro::Task<QByteArray> HttpReply::readAll(std::chrono::milliseconds timeout,
                                           std::optional<qint64> limit,
                                           std::function<void()> tooLarge) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QByteArray out;
  while (true) {
    // One deadline covers all pieces: with a timeout of 1000 ms and 400 ms spent on the first
    // piece, the second may wait 600 ms at most.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      abort();
      throw HttpTimeout(service_);
    }
    auto piece = co_await next(left);
    if (!piece) co_return out;
    // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a piece of 3 makes
    // 11 and is refused.
    if (limit && out.size() + piece->size() > *limit) {
      abort();
      // Expected to throw the caller's own error; if it returns, the general one below is thrown.
      if (tooLarge) tooLarge();
      throw HttpTransportError("The response is too large.");
    }
    out += *piece;
  }
}

// The 30 seconds apply to each piece, not to the whole body.
QCoro::Task<void> HttpReply::drain() {
  try {
    while (true) {
      auto piece = co_await next(std::chrono::milliseconds(30'000));
      if (!piece) co_return;
    }
  } catch (const std::exception&) {
    CDL_DEBUG("http") << "Draining a reply failed:" << currentExceptionText();
  }
}

HttpClient::HttpClient(HttpClientOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), manager_(new QNetworkAccessManager(this)) {
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // HttpReply deletes its reply itself; automatic deletion would take it away while its body is
  // still being read.
  manager_->setAutoDeleteReplies(false);
  connect(manager_, &QNetworkAccessManager::authenticationRequired, this,
          [this](QNetworkReply* reply, QAuthenticator* authenticator) {
            if (!options_.authenticate) return;
            // A gated request went to the gate's target (a relay's loopback port) with the
            // service's Host header: the challenge is the service's (also for the stream gateway,
            // which sends through this manager).
            QUrl challenged = reply->url();
            if (gate_ && gate_->target && challenged.host() == gate_->target->first &&
                challenged.port() == gate_->target->second) {
              // The leading slashes make QUrl read the header as host and port; without them the
              // host could be taken for a scheme.
              const QUrl service(QStringLiteral("//") +
                                 QString::fromUtf8(reply->request().rawHeader("Host")));
              challenged.setHost(service.host());
              challenged.setPort(service.port());
            }
            const auto answer = options_.authenticate(challenged, authenticator->realm());
            if (!answer) return;
            authenticator->setUser(answer->first);
            authenticator->setPassword(answer->second);
          });
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (closed_) return;
  // Set before the aborts, since they free slots and wake waiting sends, which must find the
  // client closed.
  closed_ = true;
  for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>())
    if (!reply->isFinished()) reply->abort();
  wakeWaiters();
}

void HttpClient::wakeWaiters() {
  // Each waiter looks at the counts again; those still over the limit queue up anew.
  auto waiting = std::move(waiters_);
  waiters_.clear();
  // A send that has to queue again goes into waiters_, not into the list walked here.
  for (const auto& promise : waiting) promise->finish();
}

int HttpClient::openRequests(const QUrl& url) const { return open_.value(hostKey(url)); }

// Counts the reply as open until it finishes or is destroyed, whichever comes first; the shared
// flag keeps the second signal from freeing the slot twice.
void HttpClient::hold(QNetworkReply* reply, const QString& host) {
  ++open_[host];
  auto done = std::make_shared<bool>(false);
  QPointer<HttpClient> self(this);
  auto free = [self, host, done] {
    if (*done) return;
    *done = true;
    if (!self) return;
    if (--self->open_[host] <= 0) self->open_.remove(host);
    // Wakes the waiters of every host; each checks the count of its own.
    self->wakeWaiters();
  };
  connect(reply, &QNetworkReply::finished, this, free);
  connect(reply, &QObject::destroyed, this, free);
}

void HttpClient::setRequestGate(std::shared_ptr<const HttpRequestGate> gate) {
  gate_ = std::move(gate);
  if (gate_) manager_->setProxy(QNetworkProxy::NoProxy);
}

QByteArray certificateSha256(const QSslCertificate& certificate) {
  if (certificate.isNull()) return {};
  return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex();
}

void pinCertificate(QNetworkReply* reply, QByteArray pin, std::shared_ptr<bool> mismatch) {
  // With a pin the pin is the check: a certificate of that digest passes whoever issued it,
  // any other is refused when the handshake ends, before the request is written.
  pin = pin.toLower();
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [reply, pin, mismatch](const QList<QSslError>& errors) {
                     // The configuration may not hold the peer's certificate yet at this point;
                     // the first error then supplies it.
                     QSslCertificate peer = reply->sslConfiguration().peerCertificate();
                     if (peer.isNull() && !errors.isEmpty()) peer = errors.first().certificate();
                     if (certificateSha256(peer) == pin)
                       reply->ignoreSslErrors();
                     else
                       *mismatch = true;
                   });
  // A certificate that passes the normal checks raises no sslErrors, so the pin has to be compared
  // here as well.
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, pin, mismatch] {
    if (certificateSha256(reply->sslConfiguration().peerCertificate()) == pin) return;
    *mismatch = true;
    reply->abort();
  });
}

namespace {

// Puts an IPv6 address in brackets, as the header requires, and adds the port only when the URL
// names one: files.example:8443, or just files.example.
QByteArray gateHostHeader(const QUrl& url) {
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() != -1) host += ':' + QByteArray::number(url.port());
  return host;
}

}  // namespace

// Arguments are taken by value because they must outlive the caller's expressions across the
// waits.
QCoro::Task<std::unique_ptr<HttpReply>> HttpClient::send(
    QByteArray method, QUrl url, HttpHeaders headers, std::optional<QByteArray> body,
    std::optional<std::chrono::milliseconds> timeout, QString service, HttpBodySource source,
    qint64 sourceLength, std::function<void(std::function<void()>)> onAbortable,
    qint64 readBufferBytes) {
  if (closed_) throw HttpTransportError("The HTTP client is closed.");
  // Taken from the caller's URL, so requests sent to a gate's target still count under the
  // service's own host.
  const QString host = hostKey(url);
  QPointer<HttpClient> self(this);
  // A limit of 0 would leave each send waiting for a slot that no finished request could free.
  const int limit = std::max(1, options_.maxConnectionsPerHost);
  // A loop, because one freed slot wakes all waiters and another send may have taken it first.
  while (self && !self->closed_ && self->open_.value(host) >= limit) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    self->waiters_.push_back(promise);
    QFuture<void> freed = promise->future();
    FutureSettled freedSettled(freed);  // g++ 12: see docs/ARCHITECTURE.md
    co_await freedSettled;
  }
  if (!self || closed_) throw HttpTransportError("The HTTP client is closed.");
  // A copy, so that this request keeps one gate throughout even if another is set while it waits
  // for admission.
  const std::shared_ptr<const HttpRequestGate> gate = gate_;
  QUrl target = url;
  if (gate && gate->admit) {
    QCoro::Task<void> admitting = gate->admit(url);
    co_await std::move(admitting);
    if (!self || closed_) throw HttpTransportError("The HTTP client is closed.");
  }
  if (gate && gate->target) {
    target.setHost(gate->target->first);
    target.setPort(gate->target->second);
  }
  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // A reader that holds the body back times its own waits: Qt's transfer timeout would end a
  // download that its reader merely paused.
  request.setTransferTimeout(readBufferBytes > 0 ? 0 : int(options_.connectTimeout.count()));
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  if (gate && gate->target) {
    request.setRawHeader("Host", gateHostHeader(url));
    request.setPeerVerifyName(url.host());
  }
  QNetworkReply* reply = nullptr;
  PumpDevice* pump = nullptr;
  if (source) {
    // The device is sequential, so Qt can stream it unbuffered only when the length is announced.
    request.setHeader(QNetworkRequest::ContentLengthHeader, sourceLength);
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    pump = new PumpDevice(std::move(source), sourceLength, nullptr);
    reply = manager_->sendCustomRequest(request, method, pump);
    // The reply now owns the device, and a failing pull can find the reply to abort. Pulling
    // starts only after this.
    pump->setParent(reply);
    pump->start();
  } else if (body) {
    reply = manager_->sendCustomRequest(request, method, *body);
  } else if (method == "HEAD") {
    // As a custom verb Qt expects the announced body, and never ends a 401 or 407 without one.
    reply = manager_->head(request);
  } else {
    reply = manager_->sendCustomRequest(request, method);
  }
  reply->setReadBufferSize(readBufferBytes);
  if (readBufferBytes > 0 && (source || body)) {
    // With an upload Qt starts the request from the event loop and drops a size set before
    // then; set once more after it has started, still before any answer can arrive.
    QPointer<QNetworkReply> later(reply);
    const qint64 bytes = readBufferBytes;
    QMetaObject::invokeMethod(
        reply,
        [later, bytes] {
          if (later) later->setReadBufferSize(bytes);
        },
        Qt::QueuedConnection);
  }
  auto identityMismatch = std::make_shared<bool>(false);
  // Connected before control returns to the event loop, so the handshake's signals cannot be
  // missed.
  if (gate && gate->pinSha256) pinCertificate(reply, *gate->pinSha256, identityMismatch);
  hold(reply, host);
  // From here on a throw destroys this object, which aborts the reply and schedules its deletion.
  auto response = std::make_unique<HttpReply>(reply, service);
  QPointer<QNetworkReply> guard(reply);
  // The function handed out does nothing once the reply has finished or been deleted, so it may be
  // kept and called late.
  if (onAbortable)
    onAbortable([guard] {
      if (guard && !guard->isFinished()) guard->abort();
    });
  if (!reply->isFinished() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    if (timeout) {
      QObject::connect(&timer, &QTimer::timeout, reply, [&timedOut, guard] {
        timedOut = true;
        if (guard) guard->abort();
      });
      // The time runs from here: waiting for a slot and for admission does not count against it.
      timer.start(int(timeout->count()));
    }
    // Headers have arrived when the status is known; a failure ends the reply.
    while (guard && !guard->isFinished() &&
           guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
      // The wait ends after 250 ms even without a signal, and the loop then looks at the reply
      // again.
      QCoro::Task<void> waiting = nextReplyEvent(guard, std::chrono::milliseconds(250));
      co_await std::move(waiting);
    }
    timer.stop();
    // Tested before the reply's error, which after this abort would only say that the request was
    // canceled.
    if (timedOut) throw HttpTimeout(service);
  }
  if (!guard) throw HttpTransportError("The request was closed.");
  // The source's own exception goes to the caller rather than the cancellation it caused.
  if (pump && pump->failure()) std::rethrow_exception(pump->failure());
  if (*identityMismatch) {
    // The flag is set only by a gate's pin, so gate is not null here. The callback is expected to
    // throw; otherwise the TLS error follows.
    if (gate->refuseIdentity) gate->refuseIdentity();
    throw HttpTlsError("The server certificate does not match the pin.");
  }
  // An HTTP error status is returned as a normal response; only a reply without a status throws.
  if (guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
    if (guard->error() == QNetworkReply::SslHandshakeFailedError)
      throw HttpTlsError(guard->errorString().toStdString());
    throw HttpTransportError(guard->errorString().toStdString());
  }
  co_return response;
}

}  // namespace cdl::net
