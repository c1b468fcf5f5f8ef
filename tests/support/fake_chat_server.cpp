/*
 * Plays a scripted chat-completions service over plain HTTP on loopback, driven by the Qt event
 * loop. A request is collected per socket until its body is whole, recorded, and paired with the
 * front of the script queue; a timer then passes the answer on, to be written as one body or
 * walked event by event. Scripts have to be queued before the request arrives, since an empty
 * queue gives 503. A per-connection flag is set before the server shuts a socket, because the
 * disconnect handler counts a close without it as the client's.
 */
#include "tests/support/fake_chat_server.h"

#include <QTimer>

#include "tests/support/test_support.h"

namespace cdl::test {

namespace {

QByteArray sseEvent(const QByteArray& data) { return "data: " + data + "\n\n"; }

// The size line is hexadecimal, as chunked transfer coding wants it: the "[DONE]" event is 6 + 6 +
// 2 = 14 bytes, so its chunk starts with "e". Empty input would give the zero chunk, which a
// client reads as the end of the body.
QByteArray httpChunk(const QByteArray& bytes) {
  return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

QByteArray reasonPhrase(int status) { return status < 400 ? "OK" : "Error"; }

}  // namespace

ChatEvent ChatEvent::data(const OrderedJson& chunk, int delayMs) {
  return {Kind::data, QByteArray::fromStdString(chunk.dump()), delayMs};
}
ChatEvent ChatEvent::raw(QByteArray bytes, int delayMs) {
  return {Kind::raw, std::move(bytes), delayMs};
}
ChatEvent ChatEvent::done(int delayMs) { return {Kind::done, {}, delayMs}; }
ChatEvent ChatEvent::stall(int delayMs) { return {Kind::stall, {}, delayMs}; }
ChatEvent ChatEvent::cutInside(const OrderedJson& chunk, int delayMs) {
  return {Kind::cutInside, QByteArray::fromStdString(chunk.dump()), delayMs};
}

ChatEvent ChatEvent::hold(std::shared_ptr<ChatGate> gate) {
  ChatEvent event;
  event.kind = Kind::hold;
  event.gate = std::move(gate);
  return event;
}

void ChatGate::open() {
  if (open_) return;
  // Set before the signal, so that a hold event reached from a slot of opened() finds the gate
  // open instead of waiting for a signal that is not sent twice.
  open_ = true;
  Q_EMIT opened();
}

ChatAnswer ChatAnswer::json(const OrderedJson& completion, int delayMs) {
  ChatAnswer a;
  a.body = QByteArray::fromStdString(completion.dump());
  a.delayMs = delayMs;
  return a;
}
ChatAnswer ChatAnswer::error(int status, QByteArray body, QByteArray retryAfter) {
  ChatAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.retryAfter = std::move(retryAfter);
  return a;
}
ChatAnswer ChatAnswer::sse(QList<ChatEvent> events, int delayMs) {
  ChatAnswer a;
  a.streamed = true;
  a.events = std::move(events);
  a.delayMs = delayMs;
  return a;
}

namespace chat_chunk {

namespace {
OrderedJson withDelta(OrderedJson delta, const OrderedJson& finish = nullptr) {
  OrderedJson choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}};
  return {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
          {"choices", OrderedJson::array({choice})}};
}
}  // namespace

OrderedJson text(const std::string& text) { return withDelta({{"content", text}}); }
OrderedJson reasoning(const char* field, const OrderedJson& value) {
  return withDelta({{field, value}});
}
OrderedJson call(int index, const std::string& id, const std::string& name,
                 const std::string& arguments) {
  OrderedJson fragment = {{"index", index}};
  if (!id.empty()) {
    fragment["id"] = id;
    fragment["type"] = "function";
  }
  // Made an object up front, since a default JSON value is null and a fragment without name and
  // arguments would otherwise carry a null function.
  OrderedJson function = OrderedJson::object();
  if (!name.empty()) function["name"] = name;
  if (!arguments.empty()) function["arguments"] = arguments;
  fragment["function"] = function;
  return withDelta({{"tool_calls", OrderedJson::array({fragment})}});
}
OrderedJson finish(const char* reason) { return withDelta(OrderedJson::object(), reason); }
// The completion share is the rest after the halving, so odd totals still add up: 7 gives 3 prompt
// and 4 completion tokens.
OrderedJson usage(qint64 total) {
  return {{"id", "chatcmpl-1"},
          {"choices", OrderedJson::array()},
          {"usage", {{"prompt_tokens", total / 2}, {"completion_tokens", total - total / 2},
                     {"total_tokens", total}}}};
}
// Each entry of calls must have id, name and arguments, since they are read from const values,
// where a missing key is not allowed.
OrderedJson completion(const std::string& text, const OrderedJson& calls, const char* finish,
                       std::optional<qint64> total, const OrderedJson& reasoningContent) {
  OrderedJson message = {{"role", "assistant"}, {"content", text}};
  if (!reasoningContent.is_null()) message["reasoning_content"] = reasoningContent;
  if (calls.is_array() && !calls.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : calls)
      list.push_back({{"id", c["id"]},
                      {"type", "function"},
                      {"function", {{"name", c["name"]}, {"arguments", c["arguments"]}}}});
    message["tool_calls"] = list;
  }
  OrderedJson out = {{"id", "chatcmpl-1"},
                     {"object", "chat.completion"},
                     {"choices", OrderedJson::array({{{"index", 0},
                                                      {"message", message},
                                                      {"finish_reason", finish}}})}};
  if (total) out["usage"] = {{"total_tokens", *total}};
  return out;
}

}  // namespace chat_chunk

namespace {
ChatAnswer scriptedToolCall(int number, const std::string& tool, const OrderedJson& arguments) {
  const std::string id = "c" + std::to_string(number);
  return ChatAnswer::sse({ChatEvent::data(chat_chunk::call(0, id, tool, arguments.dump())),
                          ChatEvent::data(chat_chunk::finish("tool_calls")), ChatEvent::done()});
}
}  // namespace

// Searches from the end, so the newest tool message wins. Its content must be the text of a JSON
// object, as parsing throws on text that is not JSON.
OrderedJson lastToolData(const ChatRequest& request) {
  const OrderedJson body = request.json();
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it)
    if ((*it)["role"] == "tool")
      return OrderedJson::parse((*it)["content"].get<std::string>()).value("data", OrderedJson());
  return nullptr;
}

void ChatToolScript::call(const std::string& tool, const OrderedJson& arguments) {
  server_.enqueue(scriptedToolCall(++calls_, tool, arguments));
}

void ChatToolScript::callAfter(const std::string& tool,
                               std::function<OrderedJson(const OrderedJson&)> arguments) {
  ChatAnswer answer;
  // The number is taken when the step is queued, not when the request comes, so ids follow the
  // script's order. The lambda holds copies and not `this`, so the script object may be gone by
  // then.
  const int number = ++calls_;
  answer.make = [number, tool, arguments](const ChatRequest& request) {
    return scriptedToolCall(number, tool, arguments(lastToolData(request)));
  };
  server_.enqueue(std::move(answer));
}

void ChatToolScript::answer(const std::string& text) {
  server_.enqueue(
      ChatAnswer::sse({ChatEvent::data(chat_chunk::text(text)),
                       ChatEvent::data(chat_chunk::finish("stop")), ChatEvent::done()}));
}

OrderedJson ChatRequest::json() const {
  return OrderedJson::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

FakeChatServer::FakeChatServer(QObject* parent) : QObject(parent) {
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      connections_.insert(socket, {});
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
      connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // Read before the entry is removed: value() on a missing socket returns a default
        // Connection, whose false flag would count the close as the client's.
        const bool byServer = connections_.value(socket).ending;
        connections_.remove(socket);
        socket->deleteLater();
        if (!byServer) {
          ++clientClosed_;
          Q_EMIT closedByClient();
        }
      });
    }
  });
}

FakeChatServer::~FakeChatServer() {
  // The sockets are children of server_, which as the first member is destroyed last. A disconnect
  // signal sent then would reach the handler after connections_ is gone.
  for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) socket->disconnect(this);
}

QString FakeChatServer::endpoint(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
}

bool FakeChatServer::waitForRequests(int count, int timeoutMs) {
  return waitUntil([&] { return requests_.size() >= count; }, timeoutMs);
}

bool FakeChatServer::waitForClientClosed(int count, int timeoutMs) {
  return waitUntil([&] { return clientClosed_ >= count; }, timeoutMs);
}

void FakeChatServer::onReadable(QTcpSocket* socket) {
  if (!connections_.contains(socket)) return;
  QByteArray& buffer = connections_[socket].buffer;
  buffer += socket->readAll();
  for (;;) {
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    ChatRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                               lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the length of the blank line's separator: with the header ending at 100 and a
    // length of 20, 124 bytes are needed. A missing Content-Length counts as 0.
    if (buffer.size() < headerEnd + 4 + length) return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    requests_.append(request);
    ChatAnswer next;
    if (script_.empty()) {
      next = ChatAnswer::error(503, "{\"error\":{\"message\":\"no script\"}}");
    } else {
      next = std::move(script_.front());
      script_.pop_front();
      // The made answer replaces the queued one whole, its delay included.
      if (next.make) next = next.make(request);
    }
    Q_EMIT received();
    // The client may leave during the delay, and the socket is then deleted; the pointer turns
    // null and the answer is dropped. Even a delay of 0 goes through the event loop.
    QPointer<QTcpSocket> guard(socket);
    const int delay = next.delayMs;
    QTimer::singleShot(delay, this, [this, guard, next] {
      if (guard) answer(guard, next);
    });
    return;  // one request per connection: every answer closes it
  }
}

void FakeChatServer::endByServer(QTcpSocket* socket) {
  // The flag comes first because disconnectFromHost may signal the disconnect at once when nothing
  // is left to write. The contains check keeps operator[] from adding an entry for a socket
  // already removed.
  if (connections_.contains(socket)) connections_[socket].ending = true;
  socket->disconnectFromHost();
}

void FakeChatServer::answer(QTcpSocket* socket, ChatAnswer answer) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " " +
                    reasonPhrase(answer.status) + "\r\nConnection: close\r\n";
  if (!answer.retryAfter.isEmpty()) head += "Retry-After: " + answer.retryAfter + "\r\n";
  if (!answer.streamed) {
    head += "Content-Type: application/json\r\nContent-Length: " +
            QByteArray::number(answer.body.size()) + "\r\n\r\n";
    socket->write(head + answer.body);
    endByServer(socket);
    return;
  }
  head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
  socket->write(head);
  sendEvent(socket, answer.events, 0);
}

void FakeChatServer::sendEvent(QPointer<QTcpSocket> socket, QList<ChatEvent> events, int at) {
  if (!socket) return;
  // A list without a done event ends here: the zero chunk closes the body properly, but no
  // "[DONE]" is added.
  if (at >= events.size()) {
    socket->write("0\r\n\r\n");
    endByServer(socket);
    return;
  }
  const ChatEvent event = events[at];
  auto send = [this, socket, events, at, event] {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    switch (event.kind) {
      case ChatEvent::Kind::data:
        socket->write(httpChunk(sseEvent(event.bytes)));
        break;
      case ChatEvent::Kind::raw:
        socket->write(httpChunk(event.bytes));
        break;
      case ChatEvent::Kind::done:
        socket->write(httpChunk(sseEvent("[DONE]")) + "0\r\n\r\n");
        endByServer(socket);
        return;
      case ChatEvent::Kind::stall:
        // Returning without the next step leaves later events unsent and the connection open until
        // the client closes it, which then counts in clientClosed_.
        return;
      case ChatEvent::Kind::hold:
        if (!event.gate->isOpen()) {
          // The lambda holds a copy of the events and with it a share of the gate, so the gate
          // lives while the wait lasts.
          connect(
              event.gate.get(), &ChatGate::opened, this,
              [this, socket, events, at] { sendEvent(socket, events, at + 1); },
              Qt::SingleShotConnection);
          return;
        }
        break;
      case ChatEvent::Kind::cutInside: {
        const QByteArray whole = sseEvent(event.bytes);
        // The size line announces the whole event, but only half follows: for 40 bytes it says
        // "28" and 20 are sent. The flush after it is needed since abort() throws away what is
        // still buffered.
        socket->write(QByteArray::number(whole.size(), 16) + "\r\n" + whole.left(whole.size() / 2));
        socket->flush();
        // abort() closes at once and does not pass through endByServer, so the flag has to be set
        // here.
        if (connections_.contains(socket)) connections_[socket].ending = true;
        socket->abort();
        return;
      }
    }
    sendEvent(socket, events, at + 1);
  };
  if (event.delayMs > 0)
    QTimer::singleShot(event.delayMs, this, send);
  else
    send();
}

}  // namespace cdl::test
