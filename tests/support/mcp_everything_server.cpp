/*
 * Runs the Node MCP test server on a free port and, when asked, an nginx in front of it that
 * demands a bearer token. start() has to succeed first, because the front's configuration is
 * written with the server's port. The front logs requests as JSON lines, which are read back from
 * its file on demand. Failures of either start leave their text in the shared error string.
 */
#include "tests/support/mcp_everything_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "tests/support/loopback_port.h"

namespace cdl::test {
namespace {

QString everythingRoot() {
  QString root = qEnvironmentVariable("CDL_MCP_EVERYTHING");
  if (root.isEmpty()) root = QStringLiteral("/opt/cinderlux-test/mcp-everything");
  return root;
}

QString everythingScript() {
  return everythingRoot() +
         QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

QString loopbackPreload() {
  return QStringLiteral(CDL_SOURCE_DIR) + QStringLiteral("/tests/support/loopback_only.cjs");
}

}  // namespace

McpEverythingServer::McpEverythingServer()
    : dir_(QDir::tempPath() + QStringLiteral("/cdl-mcp-XXXXXX")),
      frontRoot_(QDir::tempPath() + QStringLiteral("/cdl-mcp-front-XXXXXX")) {}

McpEverythingServer::~McpEverythingServer() { stop(); }

// An empty string means both the server script and node were found; start() uses the same text as
// its error.
QString McpEverythingServer::unavailableReason() {
  if (!QFileInfo::exists(everythingScript()))
    return QStringLiteral("server-everything is not installed (run scripts/bootstrap)");
  if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
    return QStringLiteral("node is not installed (run scripts/bootstrap)");
  return {};
}

QUrl McpEverythingServer::url() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port_));
}

bool McpEverythingServer::start() {
  error_ = unavailableReason();
  if (!error_.isEmpty()) return false;
  const QString log = dir_.path() + QStringLiteral("/server.log");
  // A port found free can be taken by another process before node binds it, so each attempt picks
  // a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PORT"), QString::number(port_));
    process_->setProcessEnvironment(env);
    // Appending keeps the output of earlier attempts, so the final error shows what each of them
    // printed.
    process_->setStandardOutputFile(log, QIODevice::Append);
    process_->setStandardErrorFile(log, QIODevice::Append);
    process_->setWorkingDirectory(dir_.path());
    process_->start(QStringLiteral("node"), {QStringLiteral("--require"), loopbackPreload(),
                                             everythingScript(), QStringLiteral("streamableHttp")});
    // If node itself cannot be launched, another port would not help, so the retries end here.
    if (!process_->waitForStarted(5000)) break;
    // Gives up early when node exits, for instance because the port was taken, instead of waiting
    // the full 20 seconds.
    if (waitForLoopbackPort(port_, 20000, process_.get())) return true;
    stop();
  }
  QFile file(log);
  file.open(QIODevice::ReadOnly);
  error_ = QStringLiteral("server-everything did not start: ") + QString::fromUtf8(file.readAll());
  return false;
}

// Can be called repeatedly, and also by the destructor after an explicit stop. The front goes
// first because it forwards to the server; the server then gets 5 seconds to end on its own before
// it is killed.
void McpEverythingServer::stop() {
  front_.stop();
  if (!process_) return;
  process_->terminate();
  if (!process_->waitForFinished(5000)) {
    process_->kill();
    process_->waitForFinished(3000);
  }
  process_.reset();
}

bool McpEverythingServer::startFront(const QString& token, const QStringList& paths,
                                     const QString& extraLocations) {
  const QString wireLog = front_.filePath(QStringLiteral("wire.log"));
  // escape=json keeps quotes and line breaks in a body from splitting an entry. The 1m buffer
  // keeps bodies up to that size in memory, as $request_body is empty once nginx has moved a body
  // to a temporary file.
  front_.setHttpDirectives(QStringLiteral(
      "log_format mcpwire escape=json '{\"method\":\"$request_method\",\"path\":\"$uri\","
      "\"status\":\"$status\",\"session\":\"$http_mcp_session_id\","
      "\"version\":\"$http_mcp_protocol_version\",\"authorization\":\"$http_authorization\","
      "\"accept\":\"$http_accept\",\"content_type\":\"$http_content_type\","
      "\"answer_type\":\"$sent_http_content_type\",\"body\":\"$request_body\"}';\n"
      "  client_body_buffer_size 1m;"));
  QString locations = extraLocations;
  for (const QString& path : paths) {
    // One exact-match location per path. Buffering is off so that streamed events reach the client
    // as they are sent, and the empty Connection header lets HTTP/1.1 connections to the server
    // stay open.
    locations += QStringLiteral(
                     "location = %1 {\n"
                     "      access_log %2 mcpwire;\n"
                     "      if ($http_authorization != \"Bearer %3\") { return 401; }\n"
                     "      proxy_pass http://127.0.0.1:%4/mcp;\n"
                     "      proxy_buffering off;\n"
                     "      proxy_http_version 1.1;\n"
                     "      proxy_set_header Connection \"\";\n"
                     "    }\n    ")
                     .arg(path, wireLog, token, QString::number(port_));
  }
  // The arg call with several strings replaces all markers in one pass, so a "%1" inside a token
  // or path is not expanded again.
  if (front_.start(frontRoot_.path(), locations)) return true;
  error_ = front_.error();
  return false;
}

QUrl McpEverythingServer::frontUrl(const QString& path) const { return QUrl(front_.url(path)); }

QList<OrderedJson> McpEverythingServer::frontRequests() const {
  QList<OrderedJson> requests;
  QFile file(front_.filePath(QStringLiteral("wire.log")));
  if (!file.open(QIODevice::ReadOnly)) return requests;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    std::optional<OrderedJson> entry =
        tryParseOrderedJson(line.constData(), line.constData() + line.size());
    // A line that does not parse is skipped, such as one nginx has only partly written; a later
    // call reads the file from the start again and picks it up.
    if (entry) requests.append(*entry);
  }
  return requests;
}

}  // namespace cdl::test
