/*
 * Listens on the loopback address and speaks just enough HTTP to record uploads. Bytes gather per
 * socket in buffers_ until a request is complete; it is then parsed, added to uploads_ and
 * answered from the front of queue_, or with the standing text when the queue is empty. answered_
 * remembers whether a complete request got its reply. All of this runs on signals, so it needs an
 * event loop.
 */
#include "tests/support/fake_voice_server.h"

#include <QTcpSocket>

#include "core/util/json.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// With duplicate names the first part wins. The pointer leads into this upload's own parts.
const MultipartPart* VoiceUpload::part(const QByteArray& name) const {
  if (!parts) return nullptr;
  for (const MultipartPart& p : *parts)
    if (p.name == name) return &p;
  return nullptr;
}

VoiceAnswer VoiceAnswer::text(const QString& text) {
  VoiceAnswer a;
  a.body = QByteArray::fromStdString(Json{{"text", text.toStdString()}}.dump());
  return a;
}

VoiceAnswer VoiceAnswer::refused(int status) {
  VoiceAnswer a;
  a.status = status;
  a.body = "{\"error\":{\"message\":\"refused\"}}";
  return a;
}

// The connection then stays open until the client gives up, which counts as abandoned.
VoiceAnswer VoiceAnswer::none() {
  VoiceAnswer a;
  a.silent = true;
  return a;
}

FakeVoiceServer::FakeVoiceServer(QObject* parent) : QObject(parent) {
  // Port 0 lets the system pick a free one, which url() reads back.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      buffers_.insert(socket, {});
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
      connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // The entry exists only once a request is complete, so a client that leaves in the middle
        // of an upload is not counted.
        if (answered_.contains(socket) && !answered_.value(socket)) ++abandoned_;
        buffers_.remove(socket);
        answered_.remove(socket);
        socket->deleteLater();
      });
    }
  });
}

FakeVoiceServer::~FakeVoiceServer() {
  for (QTcpSocket* socket : buffers_.keys()) {
    // Comes before abort(), whose disconnected signal would otherwise run the handler above and
    // change buffers_.
    socket->disconnect(this);
    socket->abort();
    delete socket;
  }
}

QString FakeVoiceServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
}

bool FakeVoiceServer::waitForUploads(int count, int timeoutMs) const {
  return waitUntil([this, count] { return uploads_.size() >= count; }, timeoutMs);
}

void FakeVoiceServer::onReadable(QTcpSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return;
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  VoiceUpload upload;
  const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
  upload.method = request.value(0);
  upload.target = request.value(1);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon > 0)
      upload.headers.insert(lines[i].left(colon).trimmed().toLower(),
                            lines[i].mid(colon + 1).trimmed());
  }
  const qsizetype length = upload.header("content-length").toLongLong();
  // The 4 is the blank line: a head of 120 bytes and a length of 500 need 624 bytes. Until then
  // each read starts parsing afresh.
  if (buffer.size() < headEnd + 4 + length) return;
  upload.body = buffer.mid(headEnd + 4, length);
  buffer.clear();
  upload.parts = parseMultipart(upload.body, upload.header("content-type"));
  uploads_.append(upload);
  answered_[socket] = false;
  VoiceAnswer answer = VoiceAnswer::text(standing_);
  if (!queue_.empty()) {
    answer = queue_.front();
    queue_.pop_front();
  }
  if (answer.silent) return;
  answered_[socket] = true;
  socket->write("HTTP/1.1 " + QByteArray::number(answer.status) +
                (answer.status < 400 ? " OK" : " Error") +
                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
  // Closes only after the pending reply has been written.
  socket->disconnectFromHost();
}

}  // namespace cdl::test
