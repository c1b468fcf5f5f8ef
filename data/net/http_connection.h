// The socket side of HttpServer: one per connection thread, holding that thread's connections.
// Private to data/net: only the server and its connection code include it.
#pragma once

#include <sys/types.h>
#include <QHostAddress>
#include <QObject>
#include <atomic>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "data/net/http_server.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace cdl::net {

namespace http = boost::beast::http;

// A status line's reason phrase, and the error code of an answer the server makes itself.
QByteArray reasonPhrase(int status);
QByteArray errorCode(int status);

class HttpServerCore : public QObject {
 public:
  HttpServerCore(HttpServer* owner, bool serial) : owner_(owner), serial_(serial) {}

  // Every core of the server. Set before the first connection comes.
  void setRing(std::vector<HttpServerCore*> ring) { ring_ = std::move(ring); }

  quint16 listen(const QHostAddress& address, quint16 port, std::vector<HttpServerCore*> cores);
  void closeAll();
  void respond(quint64 id, HttpResponse response, bool asyncBody);
  void chunk(quint64 id, QByteArray data, bool failed);

 private:
  struct Conn {
    enum Kind { None, Async, Sync, Stream, File };
    QTcpSocket* socket = nullptr;
    std::unique_ptr<http::request_parser<http::string_body>> parser;
    QByteArray in;
    bool busy = false;
    bool queued = false;
    quint64 id = 0;
    bool head = false;
    bool keepAlive = true;
    Kind kind = None;
    std::shared_ptr<HttpSyncBody> sync;
    std::shared_ptr<HttpStreamBody> stream;
    std::shared_ptr<HttpFileBody> file;
    off_t fileOffset = 0;
    qint64 remaining = -1;  // -1: until the source ends (chunked)
    bool chunked = false;
    int pullsInFlight = 0;
    std::deque<qint64> pullSizes;  // asked for, oldest first
    qint64 pulledAhead = 0;        // their sum
    bool refused = false;          // over the connection cap: answered 503, input discarded
    bool partial = false;          // some bytes of the next request have arrived
    bool draining = false;         // kept alive, its last answer not yet all taken by the peer
    bool corked = false;           // TCP_CORK is on: only whole segments leave until it is lifted
    // Its place in waiting_ while no request of it is being answered.
    std::optional<std::pair<qint64, QTcpSocket*>> waitingKey;
    QTimer* timer = nullptr;
    QTimer* uncork = nullptr;  // lifts the cork when the next chunk is late
  };

  std::unique_ptr<http::request_parser<http::string_body>> newParser() const;

  // When the connection here that has waited longest for an answer began to wait (steady clock,
  // ns; a refused one counts as waiting since long before); the maximum when none waits. Read
  // from the accepting thread.
  qint64 longestWaiting() const { return longestWaiting_.load(std::memory_order_relaxed); }

  static qint64 steadyNow();

  void markWaiting(Conn& c, qint64 since);
  void unmarkWaiting(Conn& c);
  void publishWaiting();
  bool closeLongestWaiting(const Conn* spare);
  void makeRoom(int hops);
  void adopt(qintptr descriptor, bool over, qint64 acceptedAt);
  void findRoom(QTcpSocket* socket);
  void onReadable(QTcpSocket* socket);
  void onTimeout(QTcpSocket* socket);
  void parseNext(Conn& c);
  void start(Conn& c, HttpRequest request);
  void reject(Conn& c, int status, const QByteArray& code = {});
  bool take(Conn& c, QByteArray data);
  void pump(Conn& c);
  void sendFile(Conn& c);
  void askAhead(Conn& c, qint64 lowWater);
  void drained(Conn& c);
  void setCorked(Conn& c, bool on);
  void cut(Conn& c);
  void finish(Conn& c);
  void becomeIdle(Conn& c);
  void startQueued();
  void drop(QTcpSocket* socket);
  void notifyRelease(quint64 id, bool cancelled);

  HttpServer* owner_;
  bool serial_;
  std::vector<HttpServerCore*> ring_;
  QTcpServer* server_ = nullptr;
  // Connections waiting for a request, longest first.
  std::set<std::pair<qint64, QTcpSocket*>> waiting_;
  std::atomic<qint64> longestWaiting_{std::numeric_limits<qint64>::max()};
  std::unordered_map<QTcpSocket*, std::unique_ptr<Conn>> conns_;
  std::unordered_map<quint64, Conn*> byId_;
  std::deque<std::pair<QTcpSocket*, HttpRequest>> queue_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace cdl::net
