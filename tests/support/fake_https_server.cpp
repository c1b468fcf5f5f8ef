/*
 * Gives network tests a private loopback, a short-lived certificate authority and an HTTPS server
 * whose answers can be held, cut short or dripped out. Bytes read from a connection gather in its
 * buffer until a whole request is there; the handler answers it, and the answer goes to the TLS
 * socket through a queue per connection. The server reads the CA's certificate and key in its
 * constructor, so the CA must already have been made without error. Maps keyed by socket describe
 * the open connections, and the disconnect handler clears them before the socket is deleted.
 */
#include "tests/support/fake_https_server.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/test_support.h"

namespace cdl::test {

// Gives an empty string on success, otherwise the reason. unshare moves the calling thread, and
// threads it starts later inherit the namespace. The loopback of a new namespace starts down, so
// it is brought up here.
QString enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0)
    return QStringLiteral("unshare(CLONE_NEWNET): ") + strerror(errno);
  // Carries no traffic; the interface ioctls need a socket descriptor to act on.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return QStringLiteral("socket failed");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that the OR below adds to them; writing the two new flags
  // alone would clear the rest.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up ? QString() : QStringLiteral("cannot bring up the loopback interface");
}

namespace {

// The folders of the CAs still alive, removed at exit: suites keep their CA for the whole run.
struct TestCaFolders {
  std::mutex lock;
  std::vector<std::string> paths;
  bool registered = false;
  // Set when the list is first used, so it names the process that made the folders and not a child
  // forked afterwards.
  pid_t owner = getpid();
};

TestCaFolders& testCaFolders() {
  static auto* folders = new TestCaFolders;  // outlives every static object's destructor
  return *folders;
}

void removeTestCaFolders() {
  TestCaFolders& folders = testCaFolders();
  std::lock_guard<std::mutex> guard(folders.lock);
  // A forked child that exits leaves its parent's folders.
  if (getpid() != folders.owner) return;
  for (const std::string& path : folders.paths) {
    // With an error_code, remove_all reports a failure instead of throwing, so one folder that
    // cannot be removed does not stop the others.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  folders.paths.clear();
}

}  // namespace

// Takes the folder off the exit list. dir_ is destroyed after this body and deletes the folder
// itself.
TestCa::~TestCa() {
  TestCaFolders& folders = testCaFolders();
  std::lock_guard<std::mutex> guard(folders.lock);
  std::erase(folders.paths, dir_.path().toStdString());
}

// Runs openssl step by step and waits for each. The first failure sets error_ and leaves the later
// files unmade, so check error() before using the certificate or key.
TestCa::TestCa(const QStringList& extraHostNames) : dir_(makeTempDir()) {
  const QString d = dir_.path();
  {
    TestCaFolders& folders = testCaFolders();
    std::lock_guard<std::mutex> guard(folders.lock);
    // Listed before openssl runs, so an exit halfway through still removes the folder.
    folders.paths.push_back(d.toStdString());
    // One registration serves every CA, as the handler walks the whole list. If atexit fails, the
    // flag stays false and the next CA tries again.
    if (!folders.registered) folders.registered = std::atexit(removeTestCaFolders) == 0;
  }
  QFile ext(d + QStringLiteral("/server.ext"));
  ext.open(QIODevice::WriteOnly);
  // Clients check the address they dialled against these names. An extra host "a.test" makes the
  // list end in ",DNS:localhost,DNS:a.test".
  QByteArray names = "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost";
  for (const QString& name : extraHostNames) names += ",DNS:" + name.toLatin1();
  ext.write("subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n" +
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  ext.close();
  // The order matters: the last step signs server.csr with ca.key and ca.pem, which the first two
  // steps write.
  const QList<QStringList> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
       d + "/ca.pem", "-days", "2", "-subj", "/CN=Cinderlux Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
       d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"},
  };
  for (const QStringList& step : steps) {
    QByteArray out;
    if (runProgram(QStringLiteral("openssl"), step, &out) != 0) {
      error_ = QStringLiteral("openssl failed: ") + QString::fromUtf8(out);
      return;
    }
  }
}

QString TestCa::caFile() const { return dir_.path() + QStringLiteral("/ca.pem"); }
QString TestCa::serverCertificateFile() const {
  return dir_.path() + QStringLiteral("/server.pem");
}
QString TestCa::serverKeyFile() const { return dir_.path() + QStringLiteral("/server.key"); }

QSslCertificate TestCa::serverCertificate() const {
  QFile file(dir_.path() + QStringLiteral("/server.pem"));
  file.open(QIODevice::ReadOnly);
  return QSslCertificate(file.readAll(), QSsl::Pem);
}

QSslKey TestCa::serverKey() const {
  QFile file(dir_.path() + QStringLiteral("/server.key"));
  file.open(QIODevice::ReadOnly);
  return QSslKey(file.readAll(), QSsl::Rsa, QSsl::Pem);
}

// Qt copies the default configuration into new connections, so call this before the client under
// test opens its own.
void TestCa::trustInThisProcess() const {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.addCaCertificates(caFile(), QSsl::Pem);
  QSslConfiguration::setDefaultConfiguration(configuration);
}

FakeResponse FakeResponse::json(const QByteArray& body, int status) {
  FakeResponse response;
  response.status = status;
  response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  response.body = body;
  return response;
}

FakeResponse FakeResponse::redirect(const QByteArray& location, int status) {
  FakeResponse response;
  response.status = status;
  response.headers.append(qMakePair(QByteArray("Location"), QByteArray(location)));
  return response;
}

FakeResponse FakeResponse::ranged(const FakeRequest& request, const QByteArray& data) {
  FakeResponse response;
  response.headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
  response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("video/mp4")));
  static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
  const auto match = pattern.match(QString::fromLatin1(request.header("range")));
  // No Range header, or one outside the pattern such as "bytes=0-1,5-6", gets the whole data with
  // status 200.
  if (!match.hasMatch()) {
    response.body = data;
    return response;
  }
  const qint64 size = data.size();
  qint64 first = 0;
  qint64 last = size - 1;
  // A suffix range counts from the end: "bytes=-10" of 100 bytes gives first 90 and last 99. A
  // suffix longer than the data starts at 0.
  if (match.captured(1).isEmpty()) {
    first = std::max<qint64>(0, size - match.captured(2).toLongLong());
  } else {
    first = match.captured(1).toLongLong();
    // An end past the data is cut to the last byte: "bytes=90-500" of 100 bytes becomes 90-99.
    if (!match.captured(2).isEmpty()) last = std::min(last, match.captured(2).toLongLong());
  }
  // Reached by a start at or past the end ("bytes=100-" of 100 bytes), by a reversed range, and by
  // any range of empty data.
  if (first >= size || first > last) {
    response.status = 416;
    response.headers.append(
        qMakePair(QByteArray("Content-Range"), QByteArray("bytes */" + QByteArray::number(size))));
    return response;
  }
  response.status = 206;
  response.headers.append(
      qMakePair(QByteArray("Content-Range"),
                QByteArray("bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) +
                           "/" + QByteArray::number(size))));
  // Both ends are inclusive, hence the 1: 90 to 99 is 10 bytes.
  response.body = data.mid(first, last - first + 1);
  return response;
}

FakeHttpsServer::FakeHttpsServer(const TestCa& ca, QObject* parent)
    : QObject(parent), certificate_(ca.serverCertificate()), key_(ca.serverKey()) {}

FakeHttpsServer::~FakeHttpsServer() {
  server_.close();
  // abort can emit disconnected at once, and that handler edits buffers_. keys() gives a separate
  // list to walk, and the maps are still alive here.
  for (QSslSocket* socket : buffers_.keys()) socket->abort();
}

int FakeHttpsServer::count(const QByteArray& path) const {
  return int(std::count_if(requests_.begin(), requests_.end(),
                           [&](const FakeRequest& r) { return r.path == path; }));
}

bool FakeHttpsServer::listen(quint16 port) {
  // Set before listening, because the listener calls this function for each connection without
  // checking that it is set.
  server_.accepted = [this](qintptr descriptor) { accept(descriptor); };
  return server_.listen(QHostAddress::LocalHost, port);
}

void FakeHttpsServer::accept(qintptr descriptor) {
  ++accepted_;
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    socket->deleteLater();
    return;
  }
  socket->setLocalCertificate(certificate_);
  socket->setPrivateKey(key_);
  // An entry in buffers_ marks the connection as open; releaseHeld relies on it before touching a
  // socket.
  buffers_.insert(socket, {});
  connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
  // Each time encrypted bytes leave, flush tops the socket up again; without this a large answer
  // would stop after its first pieces.
  connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { flush(socket); });
  connect(socket, &QSslSocket::disconnected, this, [this, socket] {
    buffers_.remove(socket);
    outgoing_.remove(socket);
    held_.removeIf([socket](const Held& held) { return held.socket == socket; });
    socket->deleteLater();
  });
  socket->startServerEncryption();
}

qint64 FakeHttpsServer::unsentBytes() const {
  qint64 n = 0;
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it)
    n += it.key()->bytesToWrite() + it.key()->encryptedBytesToWrite();
  for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
    // The first piece is counted whole below, so the part of it already handed to the socket is
    // taken off here.
    n -= it->offset;
    for (const QByteArray& piece : it->pieces) n += piece.size();
  }
  return n;
}

// Queues bytes behind whatever is still waiting, which keeps answers in order. Empty bytes with
// closeAfter add no piece and just ask for a close once the queue is empty.
void FakeHttpsServer::send(QSslSocket* socket, QByteArray bytes, bool closeAfter) {
  Outgoing& out = outgoing_[socket];
  if (!bytes.isEmpty()) out.pieces.push_back(std::move(bytes));
  out.closeAfter = out.closeAfter || closeAfter;
  flush(socket);
}

// Hands over pieces of up to 256 KiB while less than 1 MiB waits in the socket, plain and
// encrypted together. It returns with the rest still queued and is called again as the socket
// drains.
void FakeHttpsServer::flush(QSslSocket* socket) {
  constexpr qint64 kQueued = 1 << 20;
  constexpr qsizetype kPiece = 256 * 1024;
  auto it = outgoing_.find(socket);
  if (it == outgoing_.end()) return;
  Outgoing& out = *it;
  while (!out.pieces.empty() &&
         socket->bytesToWrite() + socket->encryptedBytesToWrite() < kQueued) {
    const QByteArray& front = out.pieces.front();
    const qsizetype n = std::min(kPiece, front.size() - out.offset);
    socket->write(front.constData() + out.offset, n);
    out.offset += n;
    if (out.offset == front.size()) {
      out.pieces.pop_front();
      out.offset = 0;
    }
  }
  if (out.pieces.empty() && out.closeAfter) {
    outgoing_.erase(it);
    // disconnectFromHost waits for bytes already written to the socket, so the end of the answer
    // still goes out.
    socket->disconnectFromHost();
  }
}

// A read may bring part of a request or several at once. The loop answers each complete one and
// leaves an unfinished rest in the buffer for the next read.
void FakeHttpsServer::onReadable(QSslSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  for (;;) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    FakeRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                               lines[i].mid(colon + 1).trimmed());
    }
    const qint64 length = request.header("content-length").toLongLong();
    // The 4 is the blank line's "\r\n\r\n". A head ending at 50 with Content-Length 10 needs 64
    // bytes; a request without that header counts as having no body.
    if (buffer.size() < end + 4 + length) return;
    request.body = buffer.mid(end + 4, length);
    buffer.remove(0, end + 4 + length);
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    if (question >= 0)
      request.query = QUrlQuery(QString::fromLatin1(request.target.mid(question + 1)));
    requests_.append(request);
    FakeResponse response = handler_ ? handler_(request) : FakeResponse::json("{}", 404);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Fake\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // This way out bypasses deliver, so the delivery mode has no effect on it. The close is what
    // tells the client that the body has ended.
    if (response.closeDelimited) {
      out += "Connection: close\r\n\r\n";
      send(socket, out, false);
      if (request.method != "HEAD") send(socket, response.body, false);
      send(socket, {}, true);
      return;
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    // HEAD gets the Content-Length of the body it would have had, but no body and no delivery
    // mode.
    if (request.method == "HEAD") {
      send(socket, out, false);
      continue;
    }
    deliver(socket, response, out);
  }
}

void FakeHttpsServer::deliver(QSslSocket* socket, const FakeResponse& response, QByteArray head) {
  const QByteArray& body = response.body;
  // Kept within the body: with 10 bytes, a partBytes of 100 gives 10 and a negative one gives 0.
  const qsizetype part = std::clamp<qsizetype>(response.partBytes, 0, body.size());
  switch (response.delivery) {
    case FakeResponse::Delivery::whole:
      send(socket, head, false);
      send(socket, body, false);
      return;
    case FakeResponse::Delivery::stallHead:
      held_.append({socket, head + body});
      return;
    case FakeResponse::Delivery::stallBody:
      send(socket, head + body.left(part), false);
      held_.append({socket, body.mid(part)});
      return;
    case FakeResponse::Delivery::drop:
      // The head already promises the full Content-Length, so the client sees a body that ends too
      // early.
      send(socket, head + body.left(part), true);
      return;
    case FakeResponse::Delivery::trickle: {
      send(socket, head, false);
      // A child of the socket, so the timer goes when the connection does and cannot send to a
      // deleted socket.
      auto* timer = new QTimer(socket);
      auto offset = std::make_shared<qsizetype>(0);
      // At least one byte a tick, or the offset would never reach the end. For 10 bytes and a step
      // of 4, the ticks send 4, 4 and 2.
      const qsizetype step = std::max<qsizetype>(1, response.partBytes);
      connect(timer, &QTimer::timeout, this, [this, socket, timer, offset, body, step] {
        send(socket, body.mid(*offset, step), false);
        *offset += step;
        if (*offset >= body.size()) timer->deleteLater();
      });
      timer->start(std::max(1, response.trickleMs));
      return;
    }
  }
}

int FakeHttpsServer::heldAnswers() const { return int(held_.size()); }

void FakeHttpsServer::releaseHeld() {
  // The list is emptied first, because a send may close a connection and its handler edits held_.
  const QList<Held> held = std::exchange(held_, {});
  for (const Held& answer : held)
    if (buffers_.contains(answer.socket)) send(answer.socket, answer.rest, false);
}

}  // namespace cdl::test
