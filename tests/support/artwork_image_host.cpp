/*
 * Runs a loopback HTTPS server that presents a certificate for image.tmdb.org, and a small CONNECT
 * proxy that leads an HTTP client to it. serve() and servePng() fill a map of responses keyed by
 * request path, and the server's handler answers from that map. A client passed to attach() sends
 * its CONNECT to onRequest(), which either parks the socket in held_ or lets open() join it to the
 * server. TLS runs end to end through the tunnel, so the proxy copies bytes it cannot read.
 */
#include "tests/support/artwork_image_host.h"

#include <QBuffer>
#include <QNetworkProxy>

#include "data/net/http_client.h"

namespace cdl::test {

namespace {

// The CA is made on first use and never deleted, so each host in the process shares it and
// trustInThisProcess() is called once.
const TestCa& artworkImageHostCa() {
  static const TestCa* ca = [] {
    auto* made = new TestCa({QStringLiteral("image.tmdb.org")});
    made->trustInThisProcess();
    return made;
  }();
  return *ca;
}

}  // namespace

ArtworkImageHost::ArtworkImageHost() {
  const TestCa& ca = artworkImageHostCa();
  if (!ca.error().isEmpty()) {
    error_ = ca.error();
    return;
  }
  host_ = std::make_unique<FakeHttpsServer>(ca);
  if (!host_->listen(0)) {
    error_ = QStringLiteral("the image host could not listen");
    return;
  }
  host_->setHandler([this](const FakeRequest& request) {
    // The map is searched at request time, so images served after construction are found too; an
    // unknown path gets 404.
    auto found = images_.find(request.path);
    return found != images_.end() ? found->second : FakeResponse::json("{}", 404);
  });
  if (!proxy_.listen(QHostAddress::LocalHost, 0)) {
    error_ = QStringLiteral("the proxy could not listen");
    return;
  }
  connect(&proxy_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* client = proxy_.nextPendingConnection()) {
      client->setParent(this);
      connect(client, &QTcpSocket::readyRead, this, [this, client] { onRequest(client); });
    }
  });
}

ArtworkImageHost::~ArtworkImageHost() = default;

void ArtworkImageHost::attach(net::HttpClient& client) const {
  // serverPort() is 0 until the proxy listens, so error() must be empty before a client is
  // attached.
  client.manager()->setProxy(
      QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy_.serverPort()));
}

void ArtworkImageHost::serve(const QString& name, const QByteArray& body, const QByteArray& type) {
  FakeResponse response;
  response.headers.append({"Content-Type", type});
  response.body = body;
  images_["/t/p/original/" + name.toUtf8()] = response;
}

void ArtworkImageHost::servePng(const QString& name, const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "png");
  serve(name, bytes);
}

QString ArtworkImageHost::address(const QString& name) {
  return QStringLiteral("https://image.tmdb.org/t/p/original/") + name;
}

ArtworkDescriptor ArtworkImageHost::remote(const QString& name, const QString& type) {
  ArtworkDescriptor descriptor;
  // remote("a.png") gets the id "tmdb:poster:a.png".
  descriptor.id = QStringLiteral("tmdb:") + type + QLatin1Char(':') + name;
  descriptor.type = type;
  descriptor.remote = QUrl(address(name));
  return descriptor;
}

void ArtworkImageHost::hold() { holding_ = true; }

void ArtworkImageHost::release() {
  holding_ = false;
  // The list is copied and emptied before any tunnel opens, and holding_ is already false, so a
  // CONNECT that arrives from now on goes straight through.
  const auto waiting = held_;
  held_.clear();
  for (QTcpSocket* client : waiting) {
    if (client) open(client);
  }
}

// A client that disconnects while waiting still counts, because entries leave the list only in
// release().
int ArtworkImageHost::held() const { return static_cast<int>(held_.size()); }

int ArtworkImageHost::requests() const {
  return host_ ? static_cast<int>(host_->requests().size()) : 0;
}

void ArtworkImageHost::onRequest(QTcpSocket* client) {
  // This slot stays connected after the tunnel opens. Later bytes are TLS data that belongs to the
  // relay in open(), so they must not be read here.
  if (tunnels_.contains(client)) return;
  QByteArray& buffer = buffers_[client];
  buffer += client->readAll();
  // A CONNECT head may arrive in pieces, hence the buffer per client. The head is not parsed:
  // whatever target it names, the tunnel leads to host_.
  if (buffer.indexOf("\r\n\r\n") < 0) return;
  buffers_.remove(client);
  tunnels_.insert(client);
  if (holding_) {
    held_.append(client);
  } else {
    open(client);
  }
}

void ArtworkImageHost::open(QTcpSocket* client) {
  auto* upstream = new QTcpSocket(this);
  // The client starts TLS only after this 200, so it is sent once the upstream socket can take the
  // bytes.
  connect(upstream, &QTcpSocket::connected, client,
          [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
  connect(upstream, &QTcpSocket::readyRead, client,
          [client, upstream] { client->write(upstream->readAll()); });
  connect(client, &QTcpSocket::readyRead, upstream,
          [client, upstream] { upstream->write(client->readAll()); });
  connect(upstream, &QTcpSocket::disconnected, client, [client, upstream] {
    // Bytes still unread upstream are passed on first; disconnectFromHost() then waits for pending
    // writes, so the end of a response is not cut off.
    client->write(upstream->readAll());
    client->disconnectFromHost();
  });
  connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
  upstream->connectToHost(QHostAddress::LocalHost, host_->port());
}

}  // namespace cdl::test
