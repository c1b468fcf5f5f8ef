#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "data/net/http_client.h"
#include "data/net/http_server.h"

class QThread;

namespace cdl::net {

namespace relay_detail {
struct Shared;
class Worker;
}  // namespace relay_detail

// One HTTP/1.1 exchange (a request without a body) made with a socket of its own on a given
// thread, whose body is then read on that same thread: a download relayed to a local server's
// connection passes no byte through any other thread. TLS runs straight on the socket, and body
// bytes are decrypted into the reader's buffer only when it asks. Redirects are never followed.
// Trust is the default QSslConfiguration's: the system's CAs and those it adds, host checked.
// send() and the head (status, header) belong to the caller's thread; the HttpStreamBody side to
// the relay's thread only. Destroy it on either.
class HttpRelay : public HttpStreamBody {
 public:
  // Connects from `thread` (running an event loop) and waits at most `timeout` for the response
  // headers (then HttpTimeout(service)); a refused connection, TLS failure or malformed answer
  // throws HttpTransportError. The body read on later waits at most `timeout` for bytes while its
  // reader wants them, and holds at most about `readAhead` bytes ahead of that reader. Should
  // `thread` end first, the exchange ends with it.
  static QCoro::Task<std::unique_ptr<HttpRelay>> send(QThread* thread, QByteArray method, QUrl url,
                                                      HttpHeaders headers,
                                                      std::chrono::milliseconds timeout,
                                                      qint64 readAhead, QString service);
  ~HttpRelay() override;
  HttpRelay(const HttpRelay&) = delete;
  HttpRelay& operator=(const HttpRelay&) = delete;

  int status() const;
  QByteArray header(const QByteArray& name) const;
  // Names the exchange without keeping it: abort(handle) ends it from any thread (a reader then
  // fails), and does nothing once it is gone.
  using Handle = std::weak_ptr<relay_detail::Shared>;
  Handle handle() const { return shared_; }
  static void abort(const Handle& handle);
  void abort() { abort(handle()); }

  void start(std::function<void()> wake) override;
  QByteArray read(qint64 maxBytes) override;
  bool ended() const override;
  void cancel() override;

 private:
  HttpRelay() = default;

  std::shared_ptr<relay_detail::Shared> shared_;
  relay_detail::Worker* worker_ = nullptr;
};

}  // namespace cdl::net
