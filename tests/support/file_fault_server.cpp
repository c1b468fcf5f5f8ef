/*
 * Answers HTTP requests on a loopback socket from one in-memory body, so that a test can bend the
 * status, headers, length or connection of a single answer. Bytes gather per socket until a blank
 * line ends a request head; the request is then recorded, carefulAnswer() builds the default
 * reply, the test's hook may edit it, and send() writes it and closes. It all runs in socket
 * signals, so the thread's event loop must turn while a client waits. The public fields are read
 * afresh for each request, so a change applies from the next one on.
 */
#include "tests/support/file_fault_server.h"

#include <QRegularExpression>
#include <QTcpSocket>

namespace cdl::test {

FileFaultServer::FileFaultServer() {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    // One newConnection signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onReadable(socket); });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
        // The key is a raw pointer, so its entry must go before a later socket can reuse the
        // address. Deletion is deferred because the socket is still emitting this signal.
        buffers_.remove(socket);
        socket->deleteLater();
      });
    }
  });
}

FileFaultServer::~FileFaultServer() { server_.close(); }

QUrl FileFaultServer::root() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
}

QList<FileFaultRequest> FileFaultServer::requests(const QByteArray& method) const {
  QList<FileFaultRequest> found;
  for (const FileFaultRequest& request : requests_)
    if (request.method == method) found.append(request);
  return found;
}

FileFaultAnswer FileFaultServer::carefulAnswer(const FileFaultRequest& request) const {
  FileFaultAnswer out;
  out.headers = {{"ETag", etag}, {"Content-Disposition", disposition},
                 {"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  // Only a single open-ended range matches; "bytes=0-99" or "bytes=-5" gets the whole file with
  // 200.
  static const QRegularExpression range(QStringLiteral("^bytes=(\\d+)-$"));
  const QRegularExpressionMatch match =
      range.match(QString::fromLatin1(request.headers.value("range")));
  const bool ranged = match.hasMatch() && (!request.headers.contains("if-range") ||
                                          request.headers.value("if-range") == etag);
  qint64 from = ranged ? match.captured(1).toLongLong() : 0;
  // With a 10-byte file, "bytes=4-" gives 206, "bytes 4-9/10" and six bytes, while "bytes=10-"
  // falls back to the whole file with 200.
  if (ranged && from < file.size()) {
    out.status = 206;
    out.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                             QByteArray::number(file.size() - 1) + "/" +
                                             QByteArray::number(file.size())});
  } else {
    from = 0;
  }
  out.body = file.mid(from);
  return out;
}

void FileFaultServer::onReadable(QTcpSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  // Keep-alive: every complete request in the buffer, in order.
  while (true) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // An unfinished head stays in the buffer until the next readyRead.
    if (end < 0) return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.remove(0, end + 4);
    FileFaultRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                               lines[i].mid(colon + 1).trimmed());
    }
    requests_.append(request);
    FileFaultAnswer what = carefulAnswer(request);
    if (answer) answer(request, what);
    // Closing can emit disconnected at once, which removes the entry that `buffer` refers to, so
    // the loop must not touch it again.
    if (!send(socket, request, what)) return;
  }
}

bool FileFaultServer::send(QTcpSocket* socket, const FileFaultRequest& request,
                           const FileFaultAnswer& what) {
  if (what.closeAtOnce) {
    socket->abort();
    return false;
  }
  QByteArray head = "HTTP/1.1 " + QByteArray::number(what.status) + " X\r\n";
  bool lengthGiven = false;
  for (const auto& [name, value] : what.headers) {
    head += name + ": " + value + "\r\n";
    if (name.compare("content-length", Qt::CaseInsensitive) == 0) lengthGiven = true;
  }
  // A length set by the hook is kept, even one that disagrees with the body.
  if (!lengthGiven) head += "Content-Length: " + QByteArray::number(what.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head);
  if (request.method != "HEAD") {
    // With a 10-byte body and dropAfter 4, the head announces 10 but four bytes follow; 0 sends
    // the head alone.
    if (what.dropAfter >= 0) {
      // A graceful close: the client sees the body end before its length.
      socket->write(what.body.left(what.dropAfter));
      socket->disconnectFromHost();
      return false;
    }
    socket->write(what.body);
  }
  // One answer per connection: Qt does not end a HEAD answer on a kept connection here.
  socket->disconnectFromHost();
  return false;
}

}  // namespace cdl::test
