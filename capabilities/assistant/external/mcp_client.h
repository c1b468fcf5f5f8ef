#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "data/net/http_client.h"

namespace cdl::assistant {

// The protocol version this client asks for, and assumes when a server names none.
inline constexpr const char* kMcpProtocolVersion = "2025-11-25";
// The most body bytes one reply may have.
inline constexpr qint64 kMcpMaxReplyBytes = 4 * 1024 * 1024;
// The most pages listTools reads.
inline constexpr int kMcpMaxToolPages = 20;
// The most tools, and JSON bytes of tools, one server may list; past them listTools fails with
// "response_too_large".
inline constexpr int kMcpMaxTools = 256;
inline constexpr qint64 kMcpMaxToolListBytes = 4 * 1024 * 1024;

// A failure of an MCP exchange. code(): "unauthorized", "http_<status>", "rpc_<code>" (or
// "rpc_error" without one), "timeout", "unreachable", "tls_failed", "invalid_response",
// "response_too_large". message() is the server's error message for rpc_ codes, else empty or a
// detail for logs.
class McpException : public std::exception {
 public:
  explicit McpException(QString code, QString message = {});
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  // "McpException(<code>)" or "McpException(<code>: <message>)".
  QString toString() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString code_;
  QString message_;
  std::string text_;
};

class McpCurlTransport;

// The server forgot the session twice in a row (a 404 to the repeated request): not an
// McpException; owners report it as an unexpected failure.
class McpSessionExpired : public std::exception {
 public:
  const char* what() const noexcept override { return "MCP session expired"; }
};

// A client of one MCP server over the streamable HTTP transport: JSON-RPC 2.0 posted to one
// endpoint with a bearer token, answered by JSON or an event stream. The session is set up lazily
// and once, shared by every request in flight. Redirects are never followed. Every exchange,
// body included, ends within the time-out. Main-thread use only.
class McpClient : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};
  static constexpr std::chrono::milliseconds kConnectTimeout{10'000};

  // Nothing is sent here. Without `http` the client sends through libcurl; either way the
  // connection time-out is kConnectTimeout.
  McpClient(QUrl endpoint, QString token, std::unique_ptr<net::HttpClient> http = nullptr,
            std::chrono::milliseconds timeout = kDefaultTimeout, QObject* parent = nullptr);
  ~McpClient() override;

  // Makes sure the session is set up; the server's serverInfo object ({} when it gave none).
  QCoro::Task<OrderedJson> initialize();
  // One JSON-RPC request (params an object) after the session is set up: its result object.
  QCoro::Task<OrderedJson> request(QString method, OrderedJson params);
  // The server's tool objects as sent, over at most kMcpMaxToolPages pages, within
  // kMcpMaxTools and kMcpMaxToolListBytes.
  QCoro::Task<std::vector<OrderedJson>> listTools();
  // "tools/call" with {"name", "arguments"}: its result object.
  QCoro::Task<OrderedJson> callTool(QString name, OrderedJson arguments);
  // Ends every request in flight; the client is not used afterwards.
  void close();

  const QUrl& endpoint() const { return endpoint_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const OrderedJson& serverInfo() const { return serverInfo_; }
  const std::optional<QString>& sessionId() const { return sessionId_; }
  const std::optional<QString>& protocolVersion() const { return protocolVersion_; }
  bool closed() const { return closed_; }

 private:
  struct Initialisation;
  QCoro::Task<void> ensureInitialised();
  QCoro::Task<void> runInitialisation(std::shared_ptr<Initialisation> state);
  // `params`: the JSON text of the params object.
  QCoro::Task<OrderedJson> send(QString method, std::string params, bool initialising);
  QCoro::Task<OrderedJson> exchange(QByteArray body, qint64 id, bool initialising,
                                    std::chrono::steady_clock::time_point deadline);
  QCoro::Task<OrderedJson> curlExchange(QByteArray body, qint64 id, bool initialising,
                                        std::chrono::milliseconds left);
  QCoro::Task<void> notifyInitialized();
  const net::HttpHeaders& headers() const;

  QUrl endpoint_;
  QString token_;
  // The owner's client, or else libcurl's (lighter per exchange than Qt's network stack).
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<McpCurlTransport> curl_;
  std::chrono::milliseconds timeout_;
  std::optional<QString> sessionId_;
  std::optional<QString> protocolVersion_;
  OrderedJson serverInfo_ = OrderedJson::object();
  std::shared_ptr<Initialisation> initialisation_;
  mutable std::optional<net::HttpHeaders> headers_;
  mutable std::optional<QString> headersSession_;
  mutable std::optional<QString> headersVersion_;
  qint64 counter_ = 0;
  bool closed_ = false;
};

}  // namespace cdl::assistant
