/*
 * Runs a small HTTP/1.1 server on the event loop of the thread that made it and turns each
 * complete request into an answer, which may break HTTP timing or framing on purpose. Bytes gather
 * per socket until a whole request is there; it is then parsed, recorded, offered to the test's
 * callback, and given the default JSON-RPC answer when the callback is unset or returns nothing.
 * The static makers only describe an answer; nothing goes out until reply() acts on its kind. All
 * the work happens in Qt signal handlers, so the event loop has to keep turning.
 */
#include "tests/support/mcp_fault_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace cdl::test {

std::string McpFaultRequest::rpcMethod() const {
  // A batch array, a body that is no JSON or a method that is no string gives an empty name
  // instead of a JSON exception.
  if (!json.is_object() || !json.contains("method") || !json["method"].is_string()) return {};
  return json["method"].get<std::string>();
}

OrderedJson McpFaultRequest::id() const {
  // An absent id and an explicit null look the same to the caller, so defaultAnswer() takes both
  // for a notification.
  if (!json.is_object() || !json.contains("id")) return nullptr;
  return json["id"];
}

McpFaultAnswer McpFaultAnswer::json(const OrderedJson& body, int status) {
  McpFaultAnswer answer;
  answer.status = status;
  answer.body = QByteArray::fromStdString(body.dump());
  return answer;
}

McpFaultAnswer McpFaultAnswer::result(const OrderedJson& id, const OrderedJson& result) {
  return json(OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

McpFaultAnswer McpFaultAnswer::error(const OrderedJson& id, const OrderedJson& error) {
  return json(OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}});
}

McpFaultAnswer McpFaultAnswer::sse(QByteArray events) {
  McpFaultAnswer answer;
  answer.contentType = "text/event-stream";
  answer.body = std::move(events);
  return answer;
}

McpFaultAnswer McpFaultAnswer::openSse(QByteArray events) {
  McpFaultAnswer answer = sse(std::move(events));
  // Only the kind differs from sse(); it makes reply() use chunked coding instead of announcing a
  // length.
  answer.kind = Kind::openStream;
  return answer;
}

McpFaultAnswer McpFaultAnswer::plain(int status, QByteArray body,
                                     QList<QPair<QByteArray, QByteArray>> headers) {
  McpFaultAnswer answer;
  answer.status = status;
  answer.contentType = "text/plain";
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

McpFaultAnswer McpFaultAnswer::stallHeaders() {
  McpFaultAnswer answer;
  answer.kind = Kind::stallHeaders;
  return answer;
}

McpFaultAnswer McpFaultAnswer::trickle(QByteArray body, int everyMs) {
  McpFaultAnswer answer;
  answer.kind = Kind::trickle;
  answer.body = std::move(body);
  answer.trickleEveryMs = everyMs;
  return answer;
}

McpFaultServer::McpFaultServer() {
  // Read anew for each initialize request, so a test may replace it at any time after
  // construction.
  initializeResult = {{"protocolVersion", "2025-11-25"},
                      {"capabilities", {{"tools", OrderedJson::object()}}},
                      {"serverInfo", {{"name", "fault"}, {"version", "1"}}}};
  // Port 0 lets the system pick a free port, so servers running side by side do not collide; url()
  // reads the chosen one back.
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, &server_,
                       [this, socket] { onReadable(socket); });
      QObject::connect(socket, &QTcpSocket::disconnected, &server_, [this, socket] {
        // The key is the bare socket pointer, so the entry goes before the socket does. The
        // deletion is deferred because this runs inside the socket's own signal.
        buffers_.remove(socket);
        socket->deleteLater();
      });
    }
  });
}

McpFaultServer::~McpFaultServer() {
  // Members die in reverse order: buffers_ is gone before server_ deletes its child sockets.
  // Cutting the connections first keeps a late disconnected signal from reaching the destroyed
  // hash.
  for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) socket->disconnect(&server_);
}

QUrl McpFaultServer::url() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server_.serverPort()));
}

QList<McpFaultRequest> McpFaultServer::requests(const std::string& rpcMethod) const {
  QList<McpFaultRequest> found;
  for (const McpFaultRequest& request : requests_)
    if (request.rpcMethod() == rpcMethod) found.append(request);
  return found;
}

McpFaultAnswer McpFaultServer::defaultAnswer(const McpFaultRequest& request) {
  const std::string method = request.rpcMethod();
  const OrderedJson id = request.id();
  // This comes before the method checks, so even an initialize without an id gets a bare 202.
  if (id.is_null()) return McpFaultAnswer::plain(202);
  if (method == "initialize") {
    McpFaultAnswer initialized = McpFaultAnswer::result(id, initializeResult);
    if (giveSessions)
      initialized.headers.append({"Mcp-Session-Id", "fault-" + QByteArray::number(++sessions_)});
    return initialized;
  }
  if (method == "tools/list") {
    OrderedJson echo = {{"name", "echo"},
                        {"inputSchema",
                         {{"type", "object"},
                          {"properties", {{"message", {{"type", "string"}}}}},
                          {"required", {"message"}}}}};
    return McpFaultAnswer::result(id, {{"tools", OrderedJson::array({echo})}});
  }
  if (method == "tools/call") {
    std::string text;
    const OrderedJson& params = request.json["params"];
    if (params.is_object() && params.contains("arguments") && params["arguments"].is_object() &&
        params["arguments"].contains("message") && params["arguments"]["message"].is_string())
      text = params["arguments"]["message"].get<std::string>();
    return McpFaultAnswer::result(
        id, {{"content", OrderedJson::array({{{"type", "text"}, {"text", "Echo: " + text}}})}});
  }
  // An unknown method fails at the JSON-RPC level only; the HTTP status stays 200.
  return McpFaultAnswer::error(id, {{"code", -32601}, {"message", "Method not found"}});
}

void McpFaultServer::onReadable(QTcpSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  // One read may bring part of a request or several at once. An incomplete one stays in the buffer
  // for the next readyRead, and complete ones are answered in order.
  for (;;) {
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes
    // below. The loop starts at 1 to skip the request line, so HTTP method and path are not looked
    // at.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    McpFaultRequest request;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                               lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n": with headerEnd 120 and a length of 30, nothing is
    // taken before 154 bytes are there.
    if (buffer.size() < headerEnd + 4 + length) return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    request.json = tryParseOrderedJson(request.body.constData(),
                                       request.body.constData() + request.body.size())
                       .value_or(OrderedJson());
    // Recorded before the answer is chosen, so the callback already finds this request in
    // requests(), and stalled requests count too.
    requests_.append(request);
    std::optional<McpFaultAnswer> chosen;
    if (answer) chosen = answer(request);
    reply(socket, chosen ? *chosen : defaultAnswer(request));
  }
}

void McpFaultServer::reply(QTcpSocket* socket, const McpFaultAnswer& what) {
  if (what.kind == McpFaultAnswer::Kind::stallHeaders) return;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(what.status) + " Fault\r\n";
  if (!what.contentType.isEmpty()) head += "Content-Type: " + what.contentType + "\r\n";
  for (const auto& [name, value] : what.headers) head += name + ": " + value + "\r\n";
  if (what.kind == McpFaultAnswer::Kind::openStream) {
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". No closing zero chunk follows,
    // so the client goes on waiting for more events.
    socket->write(head + "Transfer-Encoding: chunked\r\n\r\n" +
                  QByteArray::number(what.body.size(), 16) + "\r\n" + what.body + "\r\n");
    return;
  }
  head += "Content-Length: " + QByteArray::number(what.body.size()) + "\r\n\r\n";
  if (what.kind == McpFaultAnswer::Kind::reply) {
    socket->write(head + what.body);
    return;
  }
  socket->write(head);
  // As a child of the socket the timer dies with it. The body is copied and the counter shared,
  // because `what` is gone by the time the timer fires.
  auto* timer = new QTimer(socket);
  auto sent = std::make_shared<qsizetype>(0);
  const QByteArray body = what.body;
  QPointer<QTcpSocket> guard(socket);
  QObject::connect(timer, &QTimer::timeout, timer, [this, timer, sent, body, guard] {
    // With 3 bytes every 20 ms, the bytes leave at about 20, 40 and 60 ms, and the fourth tick
    // stops the timer. The connection is not closed here.
    if (!guard || guard->state() != QAbstractSocket::ConnectedState || *sent >= body.size()) {
      timer->stop();
      return;
    }
    guard->write(body.mid(*sent, 1));
    ++*sent;
    ++trickled_;
  });
  timer->start(what.trickleEveryMs);
}

}  // namespace cdl::test
