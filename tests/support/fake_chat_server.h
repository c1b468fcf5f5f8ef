#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

#include "core/util/json.h"

namespace cdl::test {

// Holds a streamed answer at a point until the test opens it, so that what the client shows
// meanwhile stays there for as long as the test needs to see it.
class ChatGate : public QObject {
  Q_OBJECT
 public:
  void open();
  bool isOpen() const { return open_; }

 Q_SIGNALS:
  void opened();

 private:
  bool open_ = false;
};

// One piece of a streamed answer, sent after `delayMs`.
struct ChatEvent {
  enum class Kind { data, raw, done, stall, cutInside, hold };
  Kind kind = Kind::data;
  QByteArray bytes;  // the chunk's JSON text (data, cutInside) or the bytes as they go (raw)
  int delayMs = 0;
  std::shared_ptr<ChatGate> gate;  // hold

  // "data: {chunk}\n\n".
  static ChatEvent data(const OrderedJson& chunk, int delayMs = 0);
  // Bytes written as they stand (an error event, a garbled line).
  static ChatEvent raw(QByteArray bytes, int delayMs = 0);
  // "data: [DONE]\n\n", then the answer ends.
  static ChatEvent done(int delayMs = 0);
  // Nothing more is sent; the connection stays open.
  static ChatEvent stall(int delayMs = 0);
  // Half of the chunk's event goes out, then the socket is closed inside the HTTP chunk.
  static ChatEvent cutInside(const OrderedJson& chunk, int delayMs = 0);
  // The events after it go out once `gate` is open (at once when it is open already).
  static ChatEvent hold(std::shared_ptr<ChatGate> gate);
};

struct ChatRequest;

// One scripted answer to one request of ".../chat/completions".
struct ChatAnswer {
  int status = 200;
  QByteArray body;            // a plain answer's body (JSON completion or error text)
  QByteArray retryAfter;      // sent as Retry-After when not empty
  bool streamed = false;      // SSE in HTTP chunks from `events`
  QList<ChatEvent> events;
  int delayMs = 0;            // before the status line
  // When set, the answer is made from the request as it arrives (a model that reads the
  // results of earlier tool calls).
  std::function<ChatAnswer(const ChatRequest&)> make;

  static ChatAnswer json(const OrderedJson& completion, int delayMs = 0);
  static ChatAnswer error(int status, QByteArray body = "{\"error\":{\"message\":\"no\"}}",
                          QByteArray retryAfter = {});
  static ChatAnswer sse(QList<ChatEvent> events, int delayMs = 0);
};

// Chunks of the chat-completions stream.
namespace chat_chunk {
OrderedJson text(const std::string& text);
OrderedJson reasoning(const char* field, const OrderedJson& value);
// One tool-call fragment; empty id/name/arguments are left out of the fragment.
OrderedJson call(int index, const std::string& id, const std::string& name,
                 const std::string& arguments);
OrderedJson finish(const char* reason);
OrderedJson usage(qint64 total);
// A one-shot completion: text, tool calls {id, name, arguments}, finish reason, usage total.
OrderedJson completion(const std::string& text, const OrderedJson& calls, const char* finish,
                       std::optional<qint64> total = std::nullopt,
                       const OrderedJson& reasoningContent = nullptr);
}  // namespace chat_chunk

struct ChatRequest {
  QByteArray method;
  QByteArray path;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
  OrderedJson json() const;
};

// The data of the newest tool result a request carries, or null.
OrderedJson lastToolData(const ChatRequest& request);

class FakeChatServer;

// A model's turn as a script: each tool call (ids "c1", "c2", …) is one streamed answer, and a
// text ends the turn.
class ChatToolScript {
 public:
  explicit ChatToolScript(FakeChatServer& server) : server_(server) {}
  void call(const std::string& tool, const OrderedJson& arguments);
  // The arguments come from the data of the newest tool result, when the request arrives.
  void callAfter(const std::string& tool, std::function<OrderedJson(const OrderedJson&)> arguments);
  void answer(const std::string& text);

 private:
  FakeChatServer& server_;
  int calls_ = 0;
};

// A chat-completions server on 127.0.0.1 for tests, where no real model can run: answers come
// from a queue of scripts, one per request (a request beyond the script gets 503); every request
// is recorded, and connections the client closes are counted.
class FakeChatServer : public QObject {
  Q_OBJECT
 public:
  explicit FakeChatServer(QObject* parent = nullptr);
  ~FakeChatServer() override;

  // "http://127.0.0.1:<port>/v1" unless another path is given.
  QString endpoint(const QString& path = QStringLiteral("/v1")) const;
  quint16 port() const { return server_.serverPort(); }
  void enqueue(ChatAnswer answer) { script_.push_back(std::move(answer)); }
  const QList<ChatRequest>& requests() const { return requests_; }
  // Connections that the client closed (or reset) before the server ended them.
  int clientClosed() const { return clientClosed_; }
  // Waits (with the event loop) until `count` requests arrived; false after the time.
  bool waitForRequests(int count, int timeoutMs = 10000);
  bool waitForClientClosed(int count, int timeoutMs = 10000);

 Q_SIGNALS:
  void received();
  void closedByClient();

 private:
  struct Connection {
    QByteArray buffer;
    bool ending = false;  // the server closes it: not the client's doing
  };
  void onReadable(QTcpSocket* socket);
  void answer(QTcpSocket* socket, ChatAnswer answer);
  void sendEvent(QPointer<QTcpSocket> socket, QList<ChatEvent> events, int at);
  void endByServer(QTcpSocket* socket);

  QTcpServer server_;
  QHash<QTcpSocket*, Connection> connections_;
  std::deque<ChatAnswer> script_;
  QList<ChatRequest> requests_;
  int clientClosed_ = 0;
};

}  // namespace cdl::test
