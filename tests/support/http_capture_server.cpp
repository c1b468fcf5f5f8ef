/*
 * Listens on a loopback port the system picks, parses HTTP requests out of the bytes each socket
 * delivers, stores them and answers with the configured status and body. Bytes gather in one
 * buffer per socket until a request is complete, and the buffer goes when the socket disconnects.
 * The work is driven by signals, so the owner's event loop must run for requests to be taken.
 */
#include "tests/support/http_capture_server.h"

#include <QTcpSocket>

#include "tests/support/test_support.h"

namespace cdl::test {

HttpCaptureServer::HttpCaptureServer(QObject* parent) : QObject(parent) {
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
      connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        buffers_.remove(socket);
        socket->deleteLater();
      });
    }
  });
}

HttpCaptureServer::~HttpCaptureServer() {
  // The sockets are children of the listener and outlive the buffers otherwise.
  for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) socket->disconnect(this);
}

QUrl HttpCaptureServer::url(const QString& path) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
}

void HttpCaptureServer::onReadable(QTcpSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  // One read can carry several requests on a kept-open connection, so parsing goes on until the
  // buffer holds no complete one.
  for (;;) {
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    CapturedRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const int colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                               lines[i].mid(colon + 1).trimmed());
    }
    const int length = request.headers.value("content-length", "0").toInt();
    // With the blank line found at 100 and a length of 20, 124 bytes are needed. Until then the
    // buffer stays untouched and the headers are parsed afresh on the next read.
    if (buffer.size() < headerEnd + 4 + length) return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    if (request.headers.value("content-encoding") == "gzip") {
      QByteArray plain;
      // The headers and Content-Length keep describing the compressed body; only the stored body
      // is replaced.
      runProgram(QStringLiteral("gzip"), {QStringLiteral("-dc")}, &plain, request.body);
      request.body = plain;
    }
    requests_.append(request);
    const QByteArray reply = QByteArray("HTTP/1.1 ") + QByteArray::number(status_) +
                             " OK\r\nContent-Type: " + contentType_ +
                             "\r\nContent-Length: " + QByteArray::number(body_.size()) +
                             "\r\n\r\n" + body_;
    socket->write(reply);
    // Emitted after the request is stored, so a slot already finds it in requests().
    Q_EMIT received();
  }
}

}  // namespace cdl::test
