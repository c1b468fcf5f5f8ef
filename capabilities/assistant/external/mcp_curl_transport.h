#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "data/net/http_client.h"

namespace cdl::assistant {

// The head of one answer, as far as the MCP client reads it.
struct McpCurlHead {
  int status = 0;
  QByteArray contentType;
  QByteArray session;  // Mcp-Session-Id
};

// What the reader of a body wants after a piece.
enum class McpCurlWant { more, enough, tooLarge };

// POSTs of the MCP client through libcurl's multi interface on the calling thread's event loop:
// a tenth of the processor time of Qt's network stack per exchange, connections, handles, header
// lists and socket notifiers kept between exchanges. Redirects are never followed, no proxy is used, TLS peers are verified.
// Failures are McpException codes ("timeout", "unreachable", "tls_failed", "response_too_large");
// a closed transport fails with std::runtime_error. Main-thread use only.
class McpCurlTransport : public QObject {
  Q_OBJECT
 public:
  explicit McpCurlTransport(std::chrono::milliseconds connectTimeout, QObject* parent = nullptr);
  ~McpCurlTransport() override;

  // One POST whose whole exchange ends within `timeout`. `read` gets each body piece with the
  // answer's head; once it says enough, the exchange ends with the body's end, or 50 ms later
  // (closing the connection) when the server keeps sending.
  QCoro::Task<McpCurlHead> post(QUrl url, net::HttpHeaders headers, QByteArray body,
                                std::chrono::milliseconds timeout,
                                std::function<McpCurlWant(const McpCurlHead&, QByteArrayView)> read);
  // Ends every exchange in flight; later posts fail.
  void close();

  struct Transfer;
  // libcurl's calls: what it wants of a socket, and when it next wants a turn.
  void socketWanted(qintptr socket, int what);
  void timerWanted(long timeoutMs);

 private:
  struct HeaderList;
  void* takeHandle();
  void act(qintptr socket, int events);
  void collect();
  void finish(Transfer* transfer, int code);
  void resumeEnded();

  void* multi_ = nullptr;
  QTimer timer_;
  // By socket number; a socket libcurl lets go of keeps its (disabled) notifiers for the next
  // one of that number, a few of them at most.
  QHash<qintptr, QObject*> notifiers_;
  std::vector<std::shared_ptr<Transfer>> transfers_;  // in flight, a few
  // Easy handles of ended exchanges, their fixed options set.
  std::vector<void*> idle_;
  std::shared_ptr<HeaderList> headerList_;
  QUrl url_;
  QByteArray address_;
  // Ended exchanges whose coroutines resume on the next turn of the loop, not inside libcurl's
  // calls (where their callers could destroy the transport).
  std::vector<std::shared_ptr<Transfer>> ended_;
  bool resumeQueued_ = false;
  bool adding_ = false;
  std::chrono::milliseconds connectTimeout_;
  bool closed_ = false;
};

}  // namespace cdl::assistant
