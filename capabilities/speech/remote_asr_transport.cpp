/*
 * Carries one HTTP exchange of a remote speech backend, from the address check to the last body
 * byte. RemoteAsrExchange::open() passes the URL through pinned(), then sends the call, and
 * readBody() collects the answer. An upload is pulled piece by piece from RemoteAsrUploadState,
 * and each pull can also move the single deadline timer on to its next phase. The timer, the
 * cancel token and the TLS signals only leave marks or close the client; rethrowMapped() later
 * turns the resulting failure into a backend error code. Both coroutines use members after they
 * resume, so the exchange must outlive their tasks.
 */
#include "capabilities/speech/remote_asr_transport.h"

#include <QFile>
#include <QHostInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QSslError>
#include <QTimer>
#include <limits>
#include <stdexcept>

#include "core/async/await_future.h"

namespace cdl {
namespace {

const QString kRemoteAsrService = QStringLiteral("speech recognition");
constexpr qint64 kRemoteAsrUploadPiece = 64 * 1024;
// The most of an answer read ahead of its reader.
constexpr qint64 kRemoteAsrReadAhead = 256 * 1024;

// What the upload source and the exchange share; the source may outlive the exchange (the pump
// belongs to the reply, which Qt deletes later), so it reaches back only through `alive`.
struct RemoteAsrUploadState {
  RemoteAsrUpload upload;
  // Opened on the first pull, not when the call is set up, so an unreadable file shows up as a
  // failure of the send.
  QFile file;
  int phase = 0;  // 0 head, 1 file, 2 tail, 3 done
  // File bytes only; head and tail are not counted.
  qint64 sent = 0;
  int pulls = 0;
  // Runs with done=false at the start of a pull, and again with done=true when nothing is left.
  std::function<void(int pulls, bool done)> onPull;
  std::shared_ptr<bool> alive;

  // Gives the next piece, or nullopt at the end. With a 200-byte head, a 100 KiB file and a
  // 50-byte tail the pulls give 200 bytes, 64 KiB, 36 KiB, 50 bytes, then nullopt. An empty head
  // or tail is skipped within the same pull, since an empty piece is never returned.
  std::optional<QByteArray> next() {
    ++pulls;
    if (*alive && onPull) onPull(pulls, false);
    if (phase == 0) {
      phase = 1;
      if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("The audio file is unreadable.");
      if (!upload.head.isEmpty()) return upload.head;
    }
    if (phase == 1) {
      if (sent < upload.fileBytes) {
        // Never reads past fileBytes, because the request length was announced from it: a file
        // that has grown is cut there, and one that has shrunk throws below.
        QByteArray piece = file.read(std::min(kRemoteAsrUploadPiece, upload.fileBytes - sent));
        if (piece.isEmpty()) throw std::runtime_error("The audio file ended early.");
        sent += piece.size();
        if (*alive && upload.onSent) upload.onSent(sent);
        return piece;
      }
      file.close();
      phase = 2;
      if (!upload.tail.isEmpty()) return upload.tail;
    }
    if (phase == 2) phase = 3;
    if (*alive) {
      if (onPull) onPull(pulls, true);
      if (upload.onDone) upload.onDone();
      // Cleared so that one more pull after the end cannot report the upload as done twice.
      upload.onDone = nullptr;
    }
    return std::nullopt;
  }
};

// Takes the state by value, so the coroutine frame keeps it alive; what next() throws comes out
// where the network awaits the piece.
QCoro::Task<std::optional<QByteArray>> nextRemoteAsrPiece(
    std::shared_ptr<RemoteAsrUploadState> state) {
  std::optional<QByteArray> piece = state->next();
  co_return piece;
}

// The addresses of a host name, none when it is unknown or the lookup takes past `limit`.
QCoro::Task<QList<QHostAddress>> lookUpRemoteAsrHost(QString host,
                                                     std::chrono::milliseconds limit) {
  auto promise = std::make_shared<QPromise<QList<QHostAddress>>>();
  promise->start();
  // The lookup and the time limit both call this, and whichever comes second finds the future
  // finished and does nothing.
  auto settle = [promise](const QList<QHostAddress>& addresses) {
    if (promise->future().isFinished()) return;
    promise->addResult(addresses);
    promise->finish();
  };
  // Lives in the coroutine frame. Once the wait is over its destruction drops the timer or lookup
  // callback that has not run yet.
  QObject context;
  const int id = QHostInfo::lookupHost(host, &context, [settle](const QHostInfo& info) {
    settle(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
  });
  QTimer::singleShot(limit, &context, [settle, id] {
    QHostInfo::abortHostLookup(id);
    settle({});
  });
  QFuture<QList<QHostAddress>> future = promise->future();
  FutureSettled settled(future);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
  QList<QHostAddress> addresses =
      future.resultCount() > 0 ? future.result() : QList<QHostAddress>();
  co_return addresses;
}

}  // namespace

QCoro::Task<void> asrTimerWait(std::chrono::milliseconds delay,
                               std::shared_ptr<AsrCancelToken> cutShort) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto finish = [promise] {
    if (!promise->future().isFinished()) promise->finish();
  };
  // Owned by this frame alone, so a wait that was cut short takes its pending timer with it.
  auto context = std::make_shared<QObject>();
  QTimer::singleShot(delay, context.get(), finish);
  if (cutShort) {
    // The token may live much longer than this wait; holding the context weakly turns a later
    // cancellation into a no-op.
    std::weak_ptr<QObject> weakContext = context;
    cutShort->onCancel([finish, weakContext] {
      if (!weakContext.expired()) finish();
    });
  }
  QFuture<void> future = promise->future();
  FutureSettled settled(future);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
}

// The options are a copy in this frame, so a wait function and its captures last until the wait
// has ended.
QCoro::Task<void> remoteAsrWait(RemoteAsrOptions options, std::chrono::milliseconds delay,
                                std::shared_ptr<AsrCancelToken> cutShort) {
  QCoro::Task<void> waiting =
      options.wait ? options.wait(delay, cutShort) : asrTimerWait(delay, cutShort);
  co_await std::move(waiting);
}

// The "platform" kind passes without a consent time. The error is not retryable, as trying again
// would not supply consent.
void requireUploadConsent(const AsrBackendConfig& config) {
  if (config.uploads() && config.kind != QLatin1String("platform") && !config.uploadConsentAt)
    throw AsrBackendException(QStringLiteral("upload_not_authorized"), false);
}

bool isLocalNetworkAddress(const QHostAddress& address) {
  bool mapped = false;
  const quint32 ipv4 = address.toIPv4Address(&mapped);
  if (mapped) {
    const QHostAddress v4(ipv4);
    static const QList<QPair<QHostAddress, int>> kLocalIpv4 = {
        QHostAddress::parseSubnet(QStringLiteral("127.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16"))};
    for (const auto& subnet : kLocalIpv4)
      if (v4.isInSubnet(subnet)) return true;
    return false;
  }
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  static const QList<QPair<QHostAddress, int>> kLocalIpv6 = {
      QHostAddress::parseSubnet(QStringLiteral("::1/128")),
      QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
      QHostAddress::parseSubnet(QStringLiteral("fe80::/10"))};
  // Compares a copy without its scope, so fe80::1%eth0 is matched as fe80::1.
  QHostAddress plain(address);
  plain.setScopeId(QString());
  for (const auto& subnet : kLocalIpv6)
    if (plain.isInSubnet(subnet)) return true;
  return false;
}

RemoteAsrExchange::RemoteAsrExchange() : deadline_(std::make_unique<QTimer>()) {
  deadline_->setSingleShot(true);
  QObject::connect(deadline_.get(), &QTimer::timeout, deadline_.get(), [this] {
    // Marked before aborting, so that the failure the abort causes is reported as a timeout and
    // not as an unreachable backend.
    timedOut_ = true;
    abort();
  });
}

// The timer stops first so it cannot fire into a half-destroyed object, and the reply goes before
// the client it came from.
RemoteAsrExchange::~RemoteAsrExchange() {
  deadline_->stop();
  reply_.reset();
  if (client_) client_->close();
}

// 0 means that no response head has arrived.
int RemoteAsrExchange::status() const { return reply_ ? reply_->status() : 0; }

QByteArray RemoteAsrExchange::header(const QByteArray& name) const {
  return reply_ ? reply_->header(name) : QByteArray();
}

void RemoteAsrExchange::abort() {
  if (reply_) reply_->abort();
  if (client_) client_->close();
}

// Starting a running timer restarts it, so each phase replaces the limit of the one before. QTimer
// takes an int here, hence the cap at 2147483647 ms, about 24 days.
void RemoteAsrExchange::arm(std::chrono::milliseconds limit) {
  deadline_->start(int(std::min<qint64>(limit.count(), std::numeric_limits<int>::max())));
}

// The order decides the code. Errors already mapped pass through, then cancellation wins over the
// timeout, and both win over the network error, which may only be their consequence. The inner
// bare throw raises the same exception again to sort it by type; a type not listed leaves
// unchanged.
void RemoteAsrExchange::rethrowMapped(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const AsrBackendException&) {
    throw;
  } catch (const std::exception&) {
    if (cancel_ && cancel_->isCancelled())
      throw AsrBackendException(QStringLiteral("cancelled"), false);
    if (timedOut_) throw AsrBackendException(QStringLiteral("backend_timeout"), true);
    try {
      throw;
    } catch (const net::HttpTimeout&) {
      throw AsrBackendException(QStringLiteral("backend_timeout"), true);
    } catch (const net::HttpBodyTooLarge&) {
      throw AsrBackendException(QStringLiteral("result_invalid"), false);
    } catch (const net::HttpTransportError&) {
      if (tlsFailed_) throw AsrBackendException(QStringLiteral("tls_verification_failed"), false);
      throw AsrBackendException(QStringLiteral("backend_unreachable"), true);
    }
  }
}

// Writes to headers after the lookup has suspended, so the caller must keep them alive until the
// task ends; open() holds them in its own frame.
QCoro::Task<QUrl> RemoteAsrExchange::pinned(QUrl url, bool plainHttpAllowed,
                                            net::HttpHeaders* headers) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
    throw AsrBackendException(QStringLiteral("backend_not_configured"), false);
  // An https address keeps its host name, which the certificate is verified against.
  if (scheme == QLatin1String("https")) co_return url;
  const AsrBackendException notLocal(QStringLiteral("insecure_http_not_local"), false);
  if (!plainHttpAllowed) throw notLocal;
  QList<QHostAddress> addresses;
  QHostAddress literal;
  // An address written as a literal needs no lookup.
  if (literal.setAddress(url.host())) {
    addresses = {literal};
  } else {
    QCoro::Task<QList<QHostAddress>> looking =
        lookUpRemoteAsrHost(url.host(), std::chrono::milliseconds(20'000));
    addresses = co_await std::move(looking);
    if (addresses.isEmpty()) throw AsrBackendException(QStringLiteral("backend_unreachable"), true);
  }
  // One address outside the local ranges refuses the whole name, even when the others are local.
  for (const QHostAddress& address : addresses)
    if (!isLocalNetworkAddress(address)) throw notLocal;
  // Connect to the address that was checked, not to a second lookup's answer.
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  // QUrl gives an IPv6 host without brackets, but the Host header needs them: ::1 with port 9000
  // becomes [::1]:9000.
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() >= 0) host += ':' + QByteArray::number(url.port());
  headers->append({QByteArrayLiteral("Host"), host});
  // Local services listen on IPv4 more often than on both.
  QHostAddress chosen = addresses.first();
  for (const QHostAddress& address : addresses)
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      chosen = address;
      break;
    }
  QUrl target = url;
  target.setHost(chosen.toString());
  co_return target;
}

QCoro::Task<void> RemoteAsrExchange::open(RemoteAsrCall call) {
  cancel_ = call.cancel;
  timedOut_ = false;
  tlsFailed_ = false;
  net::HttpClientOptions options;
  options.connectTimeout = call.connectLimit;
  client_ = std::make_unique<net::HttpClient>(options);
  // Only notes the failure; the errors are not ignored, so the handshake still fails and
  // rethrowMapped() can name the cause.
  QObject::connect(client_->manager(), &QNetworkAccessManager::sslErrors, client_.get(),
                   [this](QNetworkReply*, const QList<QSslError>&) { tlsFailed_ = true; });
  // Catches handshakes that fail without a certificate error being signalled.
  QObject::connect(client_->manager(), &QNetworkAccessManager::finished, client_.get(),
                   [this](QNetworkReply* reply) {
                     if (reply->error() == QNetworkReply::SslHandshakeFailedError)
                       tlsFailed_ = true;
                   });
  if (cancel_) {
    // The token can outlive this client, so the callback must notice when it is gone.
    QPointer<net::HttpClient> client(client_.get());
    cancel_->onCancel([client] {
      if (client) client->close();
    });
  }
  // A token cancelled earlier ends the call here, before any lookup or sending.
  if (cancel_ && cancel_->isCancelled())
    throw AsrBackendException(QStringLiteral("cancelled"), false);

  net::HttpHeaders headers = call.headers;
  QCoro::Task<QUrl> pinning = pinned(call.url, call.plainHttpAllowed, &headers);
  const QUrl target = co_await std::move(pinning);

  net::HttpBodySource source;
  qint64 length = 0;
  auto alive = std::make_shared<bool>(true);
  if (call.upload) {
    auto state = std::make_shared<RemoteAsrUploadState>();
    state->upload = *call.upload;
    state->file.setFileName(call.upload->file);
    state->alive = alive;
    const std::chrono::milliseconds uploadLimit = call.uploadLimit;
    const std::chrono::milliseconds responseLimit = call.responseLimit;
    // The network asks for a second piece once it has sent the first: connected by then.
    state->onPull = [this, uploadLimit, responseLimit](int pulls, bool done) {
      // The deadline has three phases: connectLimit until the second pull, uploadLimit until the
      // source runs dry, then responseLimit. By default that is 20 s, 600 s and 20 s.
      if (done)
        arm(responseLimit);
      else if (pulls == 2)
        arm(uploadLimit);
    };
    // Must equal the sum of what next() hands out: 200 + 100000 + 50 gives 100250.
    length = call.upload->head.size() + call.upload->fileBytes + call.upload->tail.size();
    source = [state] { return nextRemoteAsrPiece(state); };
    arm(call.connectLimit);
  } else {
    // Without an upload no pull marks the end of connecting, so one timer covers both limits, 40 s
    // by default.
    arm(call.connectLimit + call.responseLimit);
  }
  auto abortable = [this](std::function<void()> abortReply) { abortReply_ = abortReply; };
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client_->send(call.method, target, headers, std::nullopt, std::nullopt, kRemoteAsrService,
                    source, length, abortable, kRemoteAsrReadAhead);
  // Kept instead of thrown at once, so that the upload callbacks are silenced and the timer
  // stopped on success and failure alike.
  std::exception_ptr error;
  try {
    reply_ = co_await std::move(sending);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  *alive = false;
  deadline_->stop();
  if (error) rethrowMapped(error);
  if (cancel_ && cancel_->isCancelled())
    throw AsrBackendException(QStringLiteral("cancelled"), false);
}

// Three limits apply: pause for each piece, whole for the entire body when given, and limit for
// its size. The caller gets the complete body or an exception, never a part.
QCoro::Task<QByteArray> RemoteAsrExchange::readBody(
    qint64 limit, std::chrono::milliseconds pause, std::optional<std::chrono::milliseconds> whole) {
  if (!reply_) throw AsrBackendException(QStringLiteral("backend_unreachable"), true);
  reply_->limitBody(limit);
  if (whole) arm(*whole);
  QByteArray body;
  std::exception_ptr error;
  for (;;) {
    QCoro::Task<std::optional<QByteArray>> reading = reply_->next(pause);
    std::optional<QByteArray> piece;
    try {
      piece = co_await std::move(reading);
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    if (error) break;
    if (!piece) break;
    // A body of exactly limit bytes passes. With a limit of 1000 and 900 bytes held, a piece of
    // 200 fails before it is added.
    if (body.size() + piece->size() > limit) {
      error = std::make_exception_ptr(AsrBackendException(QStringLiteral("result_invalid"), false));
      break;
    }
    body += *piece;
  }
  deadline_->stop();
  if (error) rethrowMapped(error);
  // Cancellation counts even if the body came to its end; the bytes read are dropped.
  if (cancel_ && cancel_->isCancelled())
    throw AsrBackendException(QStringLiteral("cancelled"), false);
  co_return body;
}

}  // namespace cdl
