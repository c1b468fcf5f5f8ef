#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "core/util/json.h"
#include "tests/support/nginx_server.h"

class QProcess;

namespace cdl::test {

// npm's server-everything in its streamable HTTP mode on 127.0.0.1 at a free port (it binds every
// interface by itself; a preload binds it to loopback), and on demand a real nginx in front of it
// that checks a bearer token, which the server itself never does. Looked for in
// $CDL_MCP_EVERYTHING or /opt/cinderlux-test/mcp-everything (scripts/bootstrap installs it).
class McpEverythingServer {
 public:
  static constexpr const char* kToken = "front-token-5c1e";

  McpEverythingServer();
  ~McpEverythingServer();
  McpEverythingServer(const McpEverythingServer&) = delete;
  McpEverythingServer& operator=(const McpEverythingServer&) = delete;

  static QString unavailableReason();
  bool start();
  void stop();
  // The server's own endpoint: http://127.0.0.1:<port>/mcp.
  QUrl url() const;
  int port() const { return port_; }

  // nginx on a free loopback port: each of `paths` passes requests carrying
  // "Authorization: Bearer <token>" to the server's /mcp with buffering off, and answers 401 to
  // the rest. `locations` is added to its server block as it stands (a service's files under
  // frontRoot()). Call after start().
  bool startFront(const QString& token = QString::fromLatin1(kToken),
                  const QStringList& paths = {QStringLiteral("/mcp")},
                  const QString& locations = {});
  // The folder the front serves its other paths from.
  QString frontRoot() const { return frontRoot_.path(); }
  QUrl frontUrl(const QString& path = QStringLiteral("/mcp")) const;
  // Every request the front answered, oldest first, as {"method", "path", "status", "session",
  // "version", "authorization", "accept", "content_type", "answer_type", "body"} (texts; absent
  // headers are ""). nginx writes a line when it has answered, so a test waits for the count.
  QList<OrderedJson> frontRequests() const;
  NginxServer& front() { return front_; }

  const QString& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  QTemporaryDir frontRoot_;
  std::unique_ptr<QProcess> process_;
  NginxServer front_;
  int port_ = 0;
  QString error_;
};

}  // namespace cdl::test
