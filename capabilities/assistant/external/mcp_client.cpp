/*
 * Sends JSON-RPC 2.0 requests to one MCP endpoint by HTTP POST and picks the reply with the
 * matching id out of a plain JSON body or an event stream. The tool calls go through request,
 * which sees to it that the handshake is done, then through send, which builds the body and hands
 * it to one of two transports: libcurl, or the HttpClient given at construction. Session id and
 * protocol version are set by the handshake and go out as headers of later requests. When the
 * server reports the session gone, request renews the handshake and repeats the call once. The
 * client may be destroyed while a coroutine waits, so code that needs members after a wait tests a
 * QPointer first.
 */
#include "capabilities/assistant/external/mcp_client.h"

#include <QFuture>
#include <QPromise>

#include "capabilities/assistant/external/mcp_curl_transport.h"
#include "core/assistant/json_size.h"
#include "core/async/await_future.h"
#include "core/util/logging.h"

namespace cdl::assistant {
namespace {

using McpClock = std::chrono::steady_clock;

// Rounds towards zero, so 0.9 ms left gives 0 and a deadline already past gives 0 or less; callers
// take anything not above 0 as expired.
std::chrono::milliseconds mcpTimeLeft(McpClock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - McpClock::now());
}

// Malformed UTF-8 is replaced, not refused, before the JSON parser sees it; the decoder also
// drops a leading byte order mark.
bool mcpNeedsDecoding(QByteArrayView bytes) {
  // The byte order mark is itself valid UTF-8, so it needs a test of its own.
  return !bytes.isValidUtf8() || bytes.startsWith("\xEF\xBB\xBF");
}

// Valid text comes back as a shared QByteArray without copying its bytes; otherwise the trip
// through QString puts U+FFFD in place of the bad bytes.
QByteArray mcpValidUtf8(const QByteArray& bytes) {
  if (!mcpNeedsDecoding(bytes)) return bytes;
  return QString::fromUtf8(bytes).toUtf8();
}

// Gives nothing both for text that does not parse and for valid JSON that is no object, such as
// [1], so callers may use find on what they get.
std::optional<OrderedJson> mcpObject(const char* begin, const char* end) {
  std::optional<OrderedJson> value = tryParseOrderedJson(begin, end);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The payload of one event: its "data:" lines, the prefix and leading blanks removed, joined
// by line feeds.
QByteArray mcpEventData(QByteArrayView event) {
  QByteArray data;
  bool first = true;
  qsizetype start = 0;
  // The bound includes size() so that a last line without a line feed is read as well. With "data:
  // a\ndata: b" the lines are 0 to 7 and 8 to 15, start then becomes 16 and the loop ends with
  // "a\nb".
  while (start <= event.size()) {
    qsizetype end = event.indexOf('\n', start);
    if (end < 0) end = event.size();
    qsizetype lineEnd = end;
    if (lineEnd > start && event[lineEnd - 1] == '\r') --lineEnd;
    const QByteArrayView line(event.constData() + start, lineEnd - start);
    if (line.startsWith("data:")) {
      qsizetype from = 5;
      while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
      // A flag is used rather than a test for empty data, because an empty first line counts too:
      // "data:" followed by "data: x" gives "\nx".
      if (!first) data += '\n';
      data.append(line.constData() + from, line.size() - from);
      first = false;
    }
    start = end + 1;
  }
  return data;
}

// Where the next blank line (two line breaks, each optionally after a carriage return) begins at
// or after `from`, and its length; -1 when there is none.
std::pair<qsizetype, qsizetype> mcpBlankLine(const QByteArray& body, qsizetype from) {
  // In "a\r\n\r\nb" the first line feed is at 2, the carriage return at 3 is stepped over and the
  // line feed at 4 matches. The result is {1, 4}: it begins at the first carriage return, so the
  // event before it does not keep that byte.
  qsizetype at = body.indexOf('\n', from);
  while (at >= 0) {
    qsizetype next = at + 1;
    if (next < body.size() && body[next] == '\r') ++next;
    if (next < body.size() && body[next] == '\n') {
      const qsizetype begin = at > 0 && body[at - 1] == '\r' ? at - 1 : at;
      return {begin, next + 1 - begin};
    }
    at = body.indexOf('\n', at + 1);
  }
  return {-1, 0};
}

// The reply to `id` among the complete events of `body`, which loses the events read; `scanned`
// is where the search for the next blank line goes on.
std::optional<OrderedJson> mcpTakeEvents(QByteArray& body, qsizetype& scanned, qint64 id) {
  qsizetype start = 0;
  std::optional<OrderedJson> found;
  while (!found) {
    // On entry start is 0 and scanned lies near the end of what was searched before, so a long
    // event arriving in many pieces is not searched from its beginning each time. The event itself
    // is still cut from start.
    const auto [blank, length] = mcpBlankLine(body, std::max(start, scanned));
    if (blank < 0) break;
    const QByteArrayView event = QByteArrayView(body).sliced(start, blank - start);
    // Only a copy is decoded, so blank and length go on counting the raw bytes of body. Decoding
    // waits for the complete event; done piece by piece, it would damage a character split between
    // two pieces.
    const QByteArray data = mcpNeedsDecoding(event)
                                ? mcpEventData(mcpValidUtf8(event.toByteArray()))
                                : mcpEventData(event);
    start = blank + length;
    scanned = start;
    // Events without data, such as comment lines sent to keep the connection alive, are passed
    // over, as are those whose data is no JSON object.
    if (data.isEmpty()) continue;
    std::optional<OrderedJson> message =
        mcpObject(data.constData(), data.constData() + data.size());
    if (!message) continue;
    const auto at = message->find("id");
    // Notifications have no id and other messages have another one; both are dropped and the loop
    // goes on to the next event. An id sent back as a string does not match.
    if (at != message->end() && at->is_number_integer() && at->get<qint64>() == id)
      found = std::move(message);
  }
  // An incomplete event stays for the next call. If "x\n\r" is left, the search resumes at 3 - 2 =
  // 1, on the line feed, and so finds the blank line once the next piece begins with "\n".
  body.remove(0, start);
  // A line feed at the end may begin a blank line with the next piece.
  scanned = std::max<qsizetype>(0, body.size() - 2);
  return found;
}

// Parameters after the semicolon do not count: "Text/Event-Stream; charset=utf-8" is a stream. A
// missing type is not, so such a body is parsed as one JSON object.
bool mcpIsEventStream(const QByteArray& contentType) {
  const qsizetype semicolon = contentType.indexOf(';');
  const QByteArray media = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed();
  return media.compare("text/event-stream", Qt::CaseInsensitive) == 0;
}

// The number -32601 becomes "rpc_-32601" and the string "busy" becomes "rpc_busy"; a missing or
// null code gives "rpc_error".
QString mcpRpcCode(const OrderedJson& error) {
  const auto code = error.find("code");
  if (code == error.end() || code->is_null()) return QStringLiteral("rpc_error");
  if (code->is_string())
    return QStringLiteral("rpc_") + QString::fromStdString(code->get<std::string>());
  return QStringLiteral("rpc_") + QString::fromStdString(code->dump());
}

// The reply's result, or the failure it stands for.
OrderedJson mcpResult(OrderedJson& reply) {
  const auto error = reply.find("error");
  // An "error" that is null or otherwise no object is ignored, and the result decides.
  if (error != reply.end() && error->is_object()) {
    const auto message = error->find("message");
    QString text;
    if (message != error->end() && message->is_string())
      text = QString::fromStdString(message->get<std::string>());
    throw McpException(mcpRpcCode(*error), text);
  }
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object())
    throw McpException(QStringLiteral("invalid_response"));
  // Moved out of the reply, which must not be used for its result afterwards.
  return std::move(*result);
}

// The body's bytes as far as they come before the deadline; failures are dropped.
QCoro::Task<void> mcpDrain(net::HttpReply* reply, McpClock::time_point deadline) {
  // The time left is worked out anew for each piece, so a server sending many small ones cannot
  // stretch the wait beyond the deadline.
  while (true) {
    const auto left = mcpTimeLeft(deadline);
    if (left.count() <= 0) {
      reply->abort();
      co_return;
    }
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(left);
    std::optional<QByteArray> piece;
    try {
      piece = co_await std::move(reading);
    } catch (const std::exception& e) {
      // Only logged, so that the caller can go on to throw the error that the HTTP status stands
      // for.
      CDL_DEBUG("mcp") << "Draining a reply failed:" << e.what();
      co_return;
    }
    if (!piece) co_return;
  }
}

// After the reply's event: a stream that ends at once leaves its connection for the next request;
// one the server keeps open is closed after a short wait, whatever it sends meanwhile.
QCoro::Task<void> mcpEndStream(net::HttpReply* reply) {
  constexpr std::chrono::milliseconds kGrace{50};
  const auto until = McpClock::now() + kGrace;
  qint64 more = 0;
  // Two bounds apply, the grace period and the number of further bytes; passing either leads to
  // the abort below. A stream that ends by itself returns from within the loop and is not aborted.
  while (more <= kMcpMaxReplyBytes) {
    const auto left = mcpTimeLeft(until);
    if (left.count() <= 0) break;
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(left);
    std::optional<QByteArray> piece;
    try {
      piece = co_await std::move(reading);
    } catch (const std::exception&) {
      co_return;  // timed out (and aborted) or failed: nothing more to read either way
    }
    if (!piece) co_return;
    more += piece->size();
  }
  reply->abort();
}

}  // namespace

// text_ is built by toString, which reads the other two members, so the class must declare code_
// and message_ before text_: members are initialised in the order of their declaration.
McpException::McpException(QString code, QString message)
    : code_(std::move(code)), message_(std::move(message)), text_(toString().toStdString()) {}

// Gives "McpException(timeout)" without a message and "McpException(rpc_-32601: Method not found)"
// with one.
QString McpException::toString() const {
  if (message_.isEmpty()) return QStringLiteral("McpException(") + code_ + QLatin1Char(')');
  return QStringLiteral("McpException(") + code_ + QStringLiteral(": ") + message_ +
         QLatin1Char(')');
}

// One handshake, shared by all callers that wait for it. The pointer also serves as its identity:
// comparing it with initialisation_ tells whether a newer handshake has taken its place.
struct McpClient::Initialisation {
  QPromise<void> promise;
  QFuture<void> future;
  bool ready = false;  // set up, the future finished without a failure
};

McpClient::McpClient(QUrl endpoint, QString token, std::unique_ptr<net::HttpClient> http,
                     std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      http_(std::move(http)),
      timeout_(timeout) {
  // Exactly one of http_ and curl_ is set from here on; send and notifyInitialized choose their
  // path by testing curl_.
  if (!http_) {
    curl_ = std::make_unique<McpCurlTransport>(kConnectTimeout);
  } else {
    http_->setConnectTimeout(kConnectTimeout);
  }
}

McpClient::~McpClient() { close(); }

void McpClient::close() {
  // Set before the transports close, because send reads it when a request fails and then reports a
  // closed client rather than an unreachable server. Nothing here clears it again, so later sends
  // are refused.
  closed_ = true;
  if (http_) http_->close();
  if (curl_) curl_->close();
}

const net::HttpHeaders& McpClient::headers() const {
  // Built again only when the session or the version changes, so the transport keeps its list.
  if (headers_ && headersSession_ == sessionId_ && headersVersion_ == protocolVersion_)
    return *headers_;
  // The token is not part of the comparison above, so it must stay as it was at construction. The
  // session and version headers are left out until a handshake answer has supplied them.
  net::HttpHeaders list{
      {"authorization", "Bearer " + token_.toUtf8()},
      {"accept", "application/json, text/event-stream"},
      {"content-type", "application/json; charset=utf-8"},
  };
  if (sessionId_) list.append({"Mcp-Session-Id", sessionId_->toUtf8()});
  if (protocolVersion_) list.append({"MCP-Protocol-Version", protocolVersion_->toUtf8()});
  // Callers get a reference into this cache, and a later call may rebuild the list under it.
  headers_ = std::move(list);
  headersSession_ = sessionId_;
  headersVersion_ = protocolVersion_;
  return *headers_;
}

namespace {

// One answer's body as the libcurl transport hands it over: the reply object once it is there.
struct McpCurlPick {
  qint64 id = 0;
  bool stream = false;
  bool decided = false;
  QByteArray received;
  qint64 total = 0;
  qsizetype scanned = 0;
  std::optional<OrderedJson> message;

  // Called with the pieces of the body in order. The kind of body is settled at the first piece; a
  // stream is searched as it comes and stops the transfer once the reply is found, while anything
  // else is only collected for curlExchange to parse at the end.
  McpCurlWant read(const McpCurlHead& head, QByteArrayView piece) {
    if (!decided) {
      decided = true;
      stream = head.status == 200 && mcpIsEventStream(head.contentType);
    }
    // Counts all bytes received, not the size of received, which shrinks as events are taken out.
    // A stream of many small events therefore meets the limit too.
    total += piece.size();
    if (total > kMcpMaxReplyBytes) return McpCurlWant::tooLarge;
    received.append(piece);
    if (stream) message = mcpTakeEvents(received, scanned, id);
    return message ? McpCurlWant::enough : McpCurlWant::more;
  }
};

}  // namespace

// One request over libcurl. The transport delivers the body through the callback, and the status
// is judged only after the transfer has ended.
QCoro::Task<OrderedJson> McpClient::curlExchange(QByteArray body, qint64 id, bool initialising,
                                                 std::chrono::milliseconds left) {
  if (left.count() <= 0) throw McpException(QStringLiteral("timeout"));
  QPointer<McpClient> self(this);
  auto pick = std::make_shared<McpCurlPick>();
  pick->id = id;
  // A plain pointer fits std::function's own storage; the exchange ends before `pick` does.
  McpCurlPick* picking = pick.get();
  QCoro::Task<McpCurlHead> posting =
      curl_->post(endpoint_, headers(), std::move(body), left,
                  [picking](const McpCurlHead& head, QByteArrayView piece) {
                    return picking->read(head, piece);
                  });
  const McpCurlHead head = co_await std::move(posting);
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  // Only a handshake answer may set the session.
  if (initialising && !head.session.isEmpty()) sessionId_ = QString::fromUtf8(head.session);
  // A 404 means an expired session only while a session id is held and outside the handshake;
  // otherwise it ends below as http_404.
  if (head.status == 404 && !initialising && sessionId_) throw McpSessionExpired();
  if (head.status == 401 || head.status == 403) throw McpException(QStringLiteral("unauthorized"));
  if (head.status != 200) throw McpException(QStringLiteral("http_%1").arg(head.status));
  if (!pick->message) {
    if (mcpIsEventStream(head.contentType)) {
      // The body may end without the blank line that closes its last event. With the 14 bytes of
      // data: {"id":1} received, the added line feeds put a blank line at 14 and the event is read
      // like any other.
      pick->received += "\n\n";
      pick->message = mcpTakeEvents(pick->received, pick->scanned, id);
    } else {
      const QByteArray text = mcpValidUtf8(pick->received);
      pick->message = mcpObject(text.constData(), text.constData() + text.size());
    }
  }
  if (!pick->message) throw McpException(QStringLiteral("invalid_response"));
  OrderedJson result = mcpResult(*pick->message);
  co_return result;
}

// The counterpart of curlExchange for an HttpClient. Here the status is known before the body,
// which is then pulled piece by piece, each wait limited by what is left until the deadline.
QCoro::Task<OrderedJson> McpClient::exchange(QByteArray body, qint64 id, bool initialising,
                                             McpClock::time_point deadline) {
  QPointer<McpClient> self(this);
  const auto left = mcpTimeLeft(deadline);
  if (left.count() <= 0) throw McpException(QStringLiteral("timeout"));
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      http_->send("POST", endpoint_, headers(), std::move(body), left, QStringLiteral("MCP"), {}, 0,
                  {}, kMcpMaxReplyBytes + 1);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  reply->limitBody(kMcpMaxReplyBytes);
  const int status = reply->status();
  if (initialising) {
    const QByteArray session = reply->header("mcp-session-id");
    if (!session.isEmpty()) sessionId_ = QString::fromUtf8(session);
  }
  if (status == 404 && !initialising && sessionId_) {
    // The rest of the body is read before throwing; mcpDrain swallows its own failures, so the
    // exception below is the one that reaches the caller.
    QCoro::Task<void> draining = mcpDrain(reply.get(), deadline);
    co_await std::move(draining);
    throw McpSessionExpired();
  }
  if (status == 401 || status == 403) {
    QCoro::Task<void> draining = mcpDrain(reply.get(), deadline);
    co_await std::move(draining);
    throw McpException(QStringLiteral("unauthorized"));
  }
  // The whole body is read within what is left of the time-out: a server that trickles bytes
  // must not hold the caller past it. An event stream ends with the reply's event: a server may
  // keep it open for later messages, which this request does not wait for.
  const bool stream = status == 200 && mcpIsEventStream(reply->header("content-type"));
  QByteArray received;
  qint64 total = 0;
  qsizetype scanned = 0;
  std::optional<OrderedJson> message;
  // Plain JSON and error statuses pass through here as well, with message staying empty until the
  // body ends. A 500 is thus read to its end, within the size limit and the deadline, before
  // http_500 is thrown.
  while (!message) {
    const auto remaining = mcpTimeLeft(deadline);
    if (remaining.count() <= 0) {
      reply->abort();
      // send turns this into the code "timeout", unless the client is closing.
      throw net::HttpTimeout(QStringLiteral("MCP"));
    }
    QCoro::Task<std::optional<QByteArray>> reading = reply->next(remaining);
    std::optional<QByteArray> piece = co_await std::move(reading);
    if (!piece) break;
    total += piece->size();
    if (total > kMcpMaxReplyBytes) {
      reply->abort();
      throw McpException(QStringLiteral("response_too_large"));
    }
    received += *piece;
    if (stream) message = mcpTakeEvents(received, scanned, id);
  }
  if (message) {
    QCoro::Task<void> ending = mcpEndStream(reply.get());
    co_await std::move(ending);
  } else {
    if (status != 200) throw McpException(QStringLiteral("http_%1").arg(status));
    if (stream) {
      // Closes a last event that came without its blank line, as in curlExchange.
      received += "\n\n";
      message = mcpTakeEvents(received, scanned, id);
    } else {
      const QByteArray text = mcpValidUtf8(received);
      message = mcpObject(text.constData(), text.constData() + text.size());
    }
  }
  if (!message) throw McpException(QStringLiteral("invalid_response"));
  OrderedJson result = mcpResult(*message);
  co_return result;
}

// Makes a single attempt and translates transport failures into McpException codes. The params
// must already be valid JSON text, since they are pasted into the body unchecked.
QCoro::Task<OrderedJson> McpClient::send(QString method, std::string params, bool initialising) {
  if (closed_) throw std::runtime_error("The MCP client is closed.");
  // Each attempt gets a new number, a repetition too, so a reply can be matched to its own
  // attempt.
  const qint64 id = ++counter_;
  // As the object {"jsonrpc", "id", "method", "params"} dumps, the params dumped once already.
  const std::string name =
      OrderedJson(method.toStdString()).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  QByteArray body;
  // The fixed text takes 43 bytes, which leaves 5 for the digits of the id; a longer id merely
  // lets the array grow.
  body.reserve(qsizetype(48 + name.size() + params.size()));
  body.append(R"({"jsonrpc":"2.0","id":)").append(QByteArray::number(id));
  body.append(R"(,"method":)").append(name.data(), qsizetype(name.size()));
  body.append(R"(,"params":)").append(params.data(), qsizetype(params.size())).append('}');
  const auto deadline = McpClock::now() + timeout_;
  QPointer<McpClient> self(this);
  QCoro::Task<OrderedJson> exchanging =
      curl_ ? curlExchange(std::move(body), id, initialising, timeout_)
            : exchange(std::move(body), id, initialising, deadline);
  std::optional<OrderedJson> result;
  std::exception_ptr failure;
  try {
    result = co_await std::move(exchanging);
  } catch (...) {
    failure = std::current_exception();
  }
  if (result) {
    OrderedJson value = std::move(*result);
    co_return value;  // g++ 12: see docs/ARCHITECTURE.md
  }
  // The pointer is tested first, as closed_ must not be read once the client is gone.
  const bool closing = !self || self->closed_;
  try {
    // Thrown again only to sort it by type. McpSessionExpired passes unchanged because request
    // waits for it, and types not listed, such as the runtime_error for a destroyed client, leave
    // as they are.
    std::rethrow_exception(failure);
  } catch (const McpException&) {
    throw;
  } catch (const McpSessionExpired&) {
    throw;
  } catch (const net::HttpTimeout&) {
    if (closing) throw;
    throw McpException(QStringLiteral("timeout"));
  } catch (const net::HttpBodyTooLarge&) {
    throw McpException(QStringLiteral("response_too_large"));
  } catch (const net::HttpTlsError& e) {
    throw McpException(QStringLiteral("tls_failed"), QString::fromUtf8(e.what()));
  } catch (const net::HttpTransportError& e) {
    if (closing) throw std::runtime_error("The MCP client was closed.");
    throw McpException(QStringLiteral("unreachable"), QString::fromUtf8(e.what()));
  }
}

// Tells the server that the handshake is complete. It has no id, which in JSON-RPC marks a message
// that gets no reply. Failures to send it are only logged, and the handshake still counts as done.
QCoro::Task<void> McpClient::notifyInitialized() {
  QPointer<McpClient> self(this);
  QByteArray body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const auto deadline = McpClock::now() + timeout_;
  if (curl_) {
    // A notification has no reply to wait for: a stream the server keeps open is not read.
    QCoro::Task<McpCurlHead> posting = curl_->post(
        endpoint_, headers(), std::move(body), timeout_,
        [](const McpCurlHead& head, QByteArrayView) {
          return mcpIsEventStream(head.contentType) ? McpCurlWant::enough : McpCurlWant::more;
        });
    try {
      co_await std::move(posting);
    } catch (const std::exception& e) {
      CDL_DEBUG("mcp") << "The initialized notification failed:" << e.what();
    }
    co_return;
  }
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      http_->send("POST", endpoint_, headers(), std::move(body), timeout_, QStringLiteral("MCP"),
                  {}, 0, {}, kMcpMaxReplyBytes + 1);
  std::unique_ptr<net::HttpReply> reply;
  try {
    reply = co_await std::move(sending);
  } catch (const std::exception& e) {
    CDL_DEBUG("mcp") << "The initialized notification failed:" << e.what();
  }
  // No reply means that sending failed, which has been logged above.
  if (!reply || !self) co_return;
  // A notification has no reply to wait for: a stream the server keeps open is not read.
  if (mcpIsEventStream(reply->header("content-type"))) {
    reply->abort();
    co_return;
  }
  reply->limitBody(kMcpMaxReplyBytes);
  // Uses the deadline taken before sending, so sending and draining share one time-out.
  QCoro::Task<void> draining = mcpDrain(reply.get(), deadline);
  co_await std::move(draining);
}

// Runs one handshake and puts its outcome into the promise of state rather than throwing it. The
// promise must be finished on failure as well as on success, or callers waiting for its future
// would never go on.
QCoro::Task<void> McpClient::runInitialisation(std::shared_ptr<Initialisation> state) {
  QPointer<McpClient> self(this);
  OrderedJson params = {{"protocolVersion", kMcpProtocolVersion},
                        {"capabilities", OrderedJson::object()},
                        {"clientInfo", {{"name", "cinderlux"}, {"version", "1"}}}};
  // The last argument lets the answer set the session id and keeps a 404 from being taken for an
  // expired session.
  QCoro::Task<OrderedJson> initialising = send(
      QStringLiteral("initialize"),
      params.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), true);
  std::optional<OrderedJson> result;
  std::exception_ptr failure;
  try {
    result = co_await std::move(initialising);
  } catch (...) {
    failure = std::current_exception();
  }
  if (result && self) {
    // A server that names no version is taken to speak the one asked for; a string is accepted as
    // it stands, and any other type fails the handshake.
    const auto version = result->find("protocolVersion");
    if (version == result->end() || version->is_null()) {
      protocolVersion_ = QString::fromLatin1(kMcpProtocolVersion);
    } else if (version->is_string()) {
      protocolVersion_ = QString::fromStdString(version->get<std::string>());
    } else {
      failure = std::make_exception_ptr(McpException(QStringLiteral("invalid_response")));
    }
    if (!failure) {
      const auto info = result->find("serverInfo");
      if (info != result->end() && info->is_object()) serverInfo_ = *info;
    }
  }
  if (!failure && !self)
    failure = std::make_exception_ptr(std::runtime_error("The MCP client was destroyed."));
  // The members are reset before the promise fails, so a caller that resumes and tries again
  // starts a new handshake. They are left alone if initialisation_ already points to another
  // handshake, whose session must not be lost.
  if (failure) {
    // Back to uninitialised: a session the failed answer named is not kept either.
    if (self && initialisation_ == state) {
      initialisation_.reset();
      sessionId_.reset();
    }
    state->promise.setException(failure);
    state->promise.finish();
    co_return;
  }
  // Sent after session and version are stored, so that its headers carry them.
  QCoro::Task<void> notifying = notifyInitialized();
  co_await std::move(notifying);
  // Set before the promise finishes, so that resumed callers find it true, and only after the
  // notification, so that no request overtakes it. The client may be gone by now, hence only state
  // is touched.
  state->ready = true;
  state->promise.finish();
}

// Joins the handshake that is running or done, or starts one. The caller that started it also
// learns the outcome from the future, like those that joined.
QCoro::Task<void> McpClient::ensureInitialised() {
  std::shared_ptr<Initialisation> state = initialisation_;
  if (!state) {
    state = std::make_shared<Initialisation>();
    state->promise.start();
    state->future = state->promise.future();
    // Stored before the first wait: of two requests made at once, the second finds this state and
    // waits for it instead of starting a second handshake.
    initialisation_ = state;
    QCoro::Task<void> running = runInitialisation(state);
    co_await std::move(running);
  }
  QCoro::Task<void> waiting = awaitFuture(state->future);
  co_await std::move(waiting);
}

// Starts no new handshake while one is kept, and returns a copy of what the server said about
// itself.
QCoro::Task<OrderedJson> McpClient::initialize() {
  QPointer<McpClient> self(this);
  QCoro::Task<void> initialising = ensureInitialised();
  co_await std::move(initialising);
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  OrderedJson info = serverInfo_;
  co_return info;
}

// Only an expired session leads to a repetition, and only to one; if that fails in the same way,
// McpSessionExpired reaches the caller. Other failures of the first attempt are passed on at once.
QCoro::Task<OrderedJson> McpClient::request(QString method, OrderedJson params) {
  QPointer<McpClient> self(this);
  if (!initialisation_ || !initialisation_->ready) {
    QCoro::Task<void> initialising = ensureInitialised();
    co_await std::move(initialising);
    if (!self) throw std::runtime_error("The MCP client was destroyed.");
  }
  // Remembers the handshake this request was sent under. If requests A and B both find their
  // session expired, A drops the handshake and starts another; B then sees a different pointer and
  // joins that one instead of dropping it too.
  const std::shared_ptr<Initialisation> used = initialisation_;
  // Dumped once, for the request and its repetition.
  const std::string again = params.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  QCoro::Task<OrderedJson> first = send(method, again, false);
  std::optional<OrderedJson> result;
  try {
    result = co_await std::move(first);
  } catch (const McpSessionExpired&) {
  }
  if (result) {
    OrderedJson value = std::move(*result);
    co_return value;  // g++ 12: see docs/ARCHITECTURE.md
  }
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  // Another request may have renewed the session already; then that one is joined.
  if (initialisation_ == used) {
    sessionId_.reset();
    initialisation_.reset();
  }
  // Waits for the renewed handshake, whether this request or another started it.
  QCoro::Task<void> renewing = ensureInitialised();
  co_await std::move(renewing);
  if (!self) throw std::runtime_error("The MCP client was destroyed.");
  QCoro::Task<OrderedJson> repeated = send(method, again, false);
  OrderedJson final = co_await std::move(repeated);
  co_return final;
}

// Collects the tools page by page, passing each nextCursor back as the cursor of the following
// request. The limits on number and bytes apply to all pages together.
QCoro::Task<std::vector<OrderedJson>> McpClient::listTools() {
  QPointer<McpClient> self(this);
  std::vector<OrderedJson> tools;
  qint64 bytes = 0;
  std::optional<std::string> cursor;
  // Bounds the requests even if the server hands out a cursor every time; after the last page
  // allowed, the tools gathered so far are returned without an error.
  for (int page = 0; page < kMcpMaxToolPages; ++page) {
    OrderedJson params = OrderedJson::object();
    if (cursor) params["cursor"] = *cursor;
    QCoro::Task<OrderedJson> asking = request(QStringLiteral("tools/list"), std::move(params));
    OrderedJson result = co_await std::move(asking);
    if (!self) throw std::runtime_error("The MCP client was destroyed.");
    const auto list = result.find("tools");
    // A missing or null list counts as an empty page, and a cursor beside it is still followed.
    if (list != result.end() && !list->is_null()) {
      if (!list->is_array()) throw McpException(QStringLiteral("invalid_response"));
      for (OrderedJson& tool : *list) {
        if (!tool.is_object()) continue;
        bytes += jsonSize(tool);
        // Tested before the tool is added: exactly kMcpMaxTools tools are accepted, and one more
        // fails the whole call rather than cutting the list short. Entries that are no objects
        // were skipped and do not count.
        if (int(tools.size()) >= kMcpMaxTools || bytes > kMcpMaxToolListBytes)
          throw McpException(QStringLiteral("response_too_large"),
                             QStringLiteral("more than %1 tools or %2 bytes of them")
                                 .arg(kMcpMaxTools)
                                 .arg(kMcpMaxToolListBytes));
        tools.push_back(std::move(tool));
      }
    }
    const auto next = result.find("nextCursor");
    // Only a missing or null cursor ends the list; an empty string is a cursor too and is sent
    // back.
    if (next == result.end() || next->is_null()) break;
    if (!next->is_string()) throw McpException(QStringLiteral("invalid_response"));
    cursor = next->get<std::string>();
  }
  co_return tools;
}

// Returns the result object as the server sent it. A tool that reports its own failure inside the
// result, as MCP allows with isError, causes no exception here, so the caller has to look.
QCoro::Task<OrderedJson> McpClient::callTool(QString name, OrderedJson arguments) {
  OrderedJson params = OrderedJson::object();
  params["name"] = name.toStdString();
  params["arguments"] = std::move(arguments);
  QCoro::Task<OrderedJson> calling = request(QStringLiteral("tools/call"), std::move(params));
  OrderedJson result = co_await std::move(calling);
  co_return result;
}

}  // namespace cdl::assistant
