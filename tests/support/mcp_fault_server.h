#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/util/json.h"

class QTcpSocket;

namespace cdl::test {

// One POST as it arrived.
struct McpFaultRequest {
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
  OrderedJson json;  // null when the body is no JSON
  std::string rpcMethod() const;
  // The JSON-RPC id, or null for a notification.
  OrderedJson id() const;
  QByteArray session() const { return headers.value("mcp-session-id"); }
};

// What the server does with one request.
struct McpFaultAnswer {
  enum class Kind { reply, stallHeaders, trickle, openStream };
  Kind kind = Kind::reply;
  int status = 200;
  QByteArray contentType = "application/json";
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  int trickleEveryMs = 20;  // trickle: one body byte after each interval

  // A JSON body as it stands (an object, an array, anything).
  static McpFaultAnswer json(const OrderedJson& body, int status = 200);
  static McpFaultAnswer result(const OrderedJson& id, const OrderedJson& result);
  static McpFaultAnswer error(const OrderedJson& id, const OrderedJson& error);
  // An event stream body as it stands.
  static McpFaultAnswer sse(QByteArray events);
  static McpFaultAnswer plain(int status, QByteArray body = {},
                              QList<QPair<QByteArray, QByteArray>> headers = {});
  // An event stream whose events go out in one HTTP chunk; the stream then stays open.
  static McpFaultAnswer openSse(QByteArray events);
  // The request is read and never answered; the connection stays open.
  static McpFaultAnswer stallHeaders();
  // The headers go at once with the length of `body`, then the body a byte at a time.
  static McpFaultAnswer trickle(QByteArray body, int everyMs = 20);
};

// A small MCP server of ours on 127.0.0.1 for what real servers do not do: by default a
// well-behaved one (sessions "fault-1", "fault-2"… per initialize, one tool "echo"), and for each
// request the test's `answer` may do something else instead.
class McpFaultServer {
 public:
  McpFaultServer();
  ~McpFaultServer();
  McpFaultServer(const McpFaultServer&) = delete;
  McpFaultServer& operator=(const McpFaultServer&) = delete;

  // http://127.0.0.1:<port>/mcp
  QUrl url() const;
  const QList<McpFaultRequest>& requests() const { return requests_; }
  // The requests of one JSON-RPC method, oldest first.
  QList<McpFaultRequest> requests(const std::string& rpcMethod) const;
  // Bytes of trickled bodies sent so far.
  qint64 trickled() const { return trickled_; }

  // Answers instead of the default when it gives one.
  std::function<std::optional<McpFaultAnswer>(const McpFaultRequest&)> answer;
  // Whether initialize answers carry Mcp-Session-Id.
  bool giveSessions = true;
  // The initialize result (its default names protocol version "2025-11-25").
  OrderedJson initializeResult;

  McpFaultAnswer defaultAnswer(const McpFaultRequest& request);

 private:
  void onReadable(QTcpSocket* socket);
  void reply(QTcpSocket* socket, const McpFaultAnswer& what);

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QList<McpFaultRequest> requests_;
  int sessions_ = 0;
  qint64 trickled_ = 0;
};

}  // namespace cdl::test
