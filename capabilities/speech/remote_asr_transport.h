#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "data/net/http_client.h"

class QTimer;

namespace cdl {

// Waits `delay`, ending sooner once `cutShort` (when given) is cancelled.
using AsrWait = std::function<QCoro::Task<void>(std::chrono::milliseconds delay,
                                                std::shared_ptr<AsrCancelToken> cutShort)>;
// The real wait: a timer on this thread's event loop.
QCoro::Task<void> asrTimerWait(std::chrono::milliseconds delay,
                               std::shared_ptr<AsrCancelToken> cutShort);

// What a remote speech backend takes from its maker besides its config and token.
struct RemoteAsrOptions {
  // Poll, retry and Retry-After waits; a timer when empty. Tests give their own.
  AsrWait wait;
  // Microseconds since the epoch (the multipart boundary); the system clock when empty.
  std::function<qint64()> nowMicros;
};

// Waits through the options' seam, else a timer.
QCoro::Task<void> remoteAsrWait(RemoteAsrOptions options, std::chrono::milliseconds delay,
                                std::shared_ptr<AsrCancelToken> cutShort);

// A user-added backend that uploads audio needs the user's consent first: throws
// "upload_not_authorized" without it.
void requireUploadConsent(const AsrBackendConfig& config);

// Loopback, private (RFC 1918, IPv6 unique local) or link-local: where plain HTTP may go.
bool isLocalNetworkAddress(const QHostAddress& address);

// An audio upload: head, the file's bytes, tail.
struct RemoteAsrUpload {
  QString file;
  qint64 fileBytes = 0;
  QByteArray head;
  QByteArray tail;
  // After each piece of the file handed to the network: file bytes so far.
  std::function<void(qint64 sent)> onSent;
  // Once the last byte has been handed over.
  std::function<void()> onDone;
};

struct RemoteAsrCall {
  QByteArray method;
  QUrl url;
  net::HttpHeaders headers;
  std::optional<RemoteAsrUpload> upload;
  // Over plain http a request goes only to local addresses, and only when this is true.
  bool plainHttpAllowed = false;
  std::chrono::milliseconds connectLimit{20'000};
  // The whole upload, after connecting.
  std::chrono::milliseconds uploadLimit{600'000};
  // From the end of the upload (or of connecting) to the response head.
  std::chrono::milliseconds responseLimit{20'000};
  // When given, its cancellation aborts the exchange at once ("cancelled").
  std::shared_ptr<AsrCancelToken> cancel;
};

// One exchange of a remote speech backend on an HTTP client of its own, closed with this object.
// TLS is verified and redirects are never followed. Failures are AsrBackendException:
// "backend_timeout" (retryable), "tls_verification_failed", "backend_unreachable" (retryable),
// "insecure_http_not_local", "backend_not_configured" (no http or https address), "cancelled",
// and "result_invalid" for a body past its limit; any other error passes unchanged.
class RemoteAsrExchange {
 public:
  RemoteAsrExchange();
  ~RemoteAsrExchange();
  RemoteAsrExchange(const RemoteAsrExchange&) = delete;
  RemoteAsrExchange& operator=(const RemoteAsrExchange&) = delete;

  // Sends the call and waits for the response head.
  QCoro::Task<void> open(RemoteAsrCall call);
  int status() const;
  QByteArray header(const QByteArray& name) const;
  // The body: at most `limit` bytes, each piece within `pause`, all of it within `whole`.
  QCoro::Task<QByteArray> readBody(qint64 limit, std::chrono::milliseconds pause,
                                   std::optional<std::chrono::milliseconds> whole);
  // Closes the client at once; what is in flight fails.
  void abort();

 private:
  [[noreturn]] void rethrowMapped(std::exception_ptr error) const;
  void arm(std::chrono::milliseconds limit);
  QCoro::Task<QUrl> pinned(QUrl url, bool plainHttpAllowed, net::HttpHeaders* headers);

  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<net::HttpReply> reply_;
  std::unique_ptr<QTimer> deadline_;
  std::shared_ptr<AsrCancelToken> cancel_;
  std::function<void()> abortReply_;
  bool timedOut_ = false;
  bool tlsFailed_ = false;
};

}  // namespace cdl
