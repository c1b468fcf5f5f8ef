/*
 * Runs HttpRelay against small local peers that answer with fixed bytes, and checks what its
 * reader gets: the body, a failure or an exception from send(). Peer, relay and reader all live on
 * the test's own thread, which is also the thread passed to send(), so nothing moves unless the
 * waiting helpers let that thread's event loop turn. A test first sets up a peer, then sends, then
 * drains the body through relayReadAll, which follows the start, read and ended contract of
 * HttpStreamBody.
 */
#include "data/net/http_relay.h"

#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "tests/support/fake_https_server.h"
#include "tests/support/test_support.h"

using namespace cdl::net;
using namespace std::chrono_literals;

namespace {

// Answers every connection with `answer` once its request has arrived; closes after it when
// asked, else keeps the connection open.
class ScriptedHttpPeer {
 public:
  ScriptedHttpPeer(QByteArray answer, bool closeAfter)
      : answer_(std::move(answer)), closeAfter_(closeAfter) {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        // A request may arrive in several pieces, so they are gathered until the blank line that
        // ends its headers. The buffer belongs to the peer, not to a connection: use a new peer
        // for each exchange, or an earlier request would satisfy the check below.
        request_ += socket->readAll();
        if (!request_.contains("\r\n\r\n")) return;
        socket->write(answer_);
        // disconnectFromHost lets the bytes already written go out before it closes, so the peer's
        // close comes after the whole answer.
        if (closeAfter_) socket->disconnectFromHost();
      });
    });
    server_.listen(QHostAddress::LocalHost);
  }
  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/file?x=1").arg(server_.serverPort()));
  }
  const QByteArray& request() const { return request_; }

 private:
  QTcpServer server_;
  QByteArray answer_;
  bool closeAfter_;
  QByteArray request_;
};

// Answers "hi" over TLS with the given CA's server certificate (made for 127.0.0.1, 127.0.0.2 and
// localhost).
class TlsAnsweringPeer : public QTcpServer {
 public:
  explicit TlsAnsweringPeer(const cdl::test::TestCa& ca) : ca_(ca) {}

 protected:
  // Taking the raw descriptor here lets the connection be a QSslSocket instead of the plain socket
  // QTcpServer would make.
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    socket->setLocalCertificate(ca_.serverCertificate());
    socket->setPrivateKey(ca_.serverKey());
    // Shared with the lambda, which keeps this connection's buffer alive after the function
    // returns.
    auto request = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [socket, request] {
      *request += socket->readAll();
      if (request->contains("\r\n\r\n"))
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // The certificate and key must be set by now, as the handshake presents them.
    socket->startServerEncryption();
  }

 private:
  // Held by reference, so the CA must outlive the peer.
  const cdl::test::TestCa& ca_;
};

// Reads a relayed body on this thread as a server connection would: on each wake, until it ends
// or fails. Gives the bytes and whether it failed.
std::pair<QByteArray, bool> relayReadAll(HttpRelay& relay) {
  QByteArray body;
  bool failed = false;
  bool done = false;
  auto pull = [&] {
    try {
      // An empty piece means only that nothing is here now, so ended() decides whether to stop or
      // wait for the next wake.
      for (QByteArray piece = relay.read(1000); !piece.isEmpty(); piece = relay.read(1000))
        body += piece;
      done = relay.ended();
    } catch (const std::exception&) {
      // A failure also ends the wait, and the bytes read before it are kept: "cut short" gives
      // "hello" and true.
      failed = done = true;
    }
  };
  relay.start(pull);
  // Bytes that came in along with the head may already be waiting, so the first pull does not rely
  // on a wake.
  pull();
  EXPECT_TRUE(cdl::test::waitUntil([&] { return done; }));
  return {body, failed};
}

TEST(HttpRelayTest, BodiesOfEveryFramingArriveWholeAndABrokenOneFails) {
  struct Case {
    const char* name;
    QByteArray answer;
    bool closeAfter;
    QByteArray body;
    bool fails;
  };
  // Where the peer keeps the connection open, the end must be found from the framing alone: 11
  // bytes by length, or chunks of 5 and 6 and then the zero chunk. "cut short" promises 20 bytes
  // and closes after 5.
  const QList<Case> cases = {
      {"length",
       "HTTP/1.1 206 Partial\r\nContent-Length: 11\r\nContent-Range: bytes 0-10/20\r\n\r\n"
       "hello world",
       false, "hello world", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       false, "hello world", false},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", true,
       "hello world", false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello", true, "hello", true},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       true, "hello", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpPeer peer(c.answer, c.closeAfter);
    auto relay = cdl::test::run(HttpRelay::send(QThread::currentThread(), "GET", peer.url(),
                                                {{"Range", "bytes=0-10"}}, 10s, 1 << 20, "drive"));
    // Only the "length" answer carries Content-Range, and the lower-case name asked for here must
    // still find it.
    EXPECT_EQ(relay->header("content-range").isEmpty(), QByteArray(c.name) != "length");
    const auto [body, failed] = relayReadAll(*relay);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(failed, c.fails);
    EXPECT_TRUE(peer.request().startsWith("GET /file?x=1 HTTP/1.1\r\n"));
    EXPECT_TRUE(peer.request().contains("\r\nRange: bytes=0-10\r\n"));
  }
}

TEST(HttpRelayTest, ASilentDriveTimesOutBeforeItsHeadAndWhileItsReaderWaits) {
  ScriptedHttpPeer silent("", false);
  EXPECT_THROW(cdl::test::run(HttpRelay::send(QThread::currentThread(), "GET", silent.url(), {},
                                              200ms, 1 << 20, "drive")),
               HttpTimeout);
  // Five of 20 bytes come and the connection stays open, so the failure can come only from the
  // 200ms wait for more, not from a close.
  ScriptedHttpPeer stalled("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello", false);
  auto relay = cdl::test::run(
      HttpRelay::send(QThread::currentThread(), "GET", stalled.url(), {}, 200ms, 1 << 20, "drive"));
  const auto [body, failed] = relayReadAll(*relay);
  EXPECT_EQ(body, "hello");
  EXPECT_TRUE(failed);
}

TEST(HttpRelayTest, AHeaderThatCouldSplitTheRequestIsRefusedBeforeAnyConnection) {
  // The peer would answer properly, so the exception must come from the refusal of the header,
  // whose line break would otherwise add a line of its own to the request.
  ScriptedHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  EXPECT_THROW(
      cdl::test::run(HttpRelay::send(QThread::currentThread(), "GET", peer.url(),
                                     {{"Range", "bytes=0-1\r\nX-Evil: 1"}}, 10s, 1 << 20, "drive")),
      HttpTransportError);
  EXPECT_TRUE(peer.request().isEmpty());
}

TEST(HttpRelayTest, TlsTrustsTheConfiguredCasAndChecksTheHostName) {
  cdl::test::TestCa trusted;
  cdl::test::TestCa stranger;
  ASSERT_TRUE(trusted.error().isEmpty() && stranger.error().isEmpty());
  // Must come before the sends, which take their trust from the default configuration; the other
  // CA is left out of it on purpose.
  trusted.trustInThisProcess();
  struct Case {
    const char* name;
    const cdl::test::TestCa& ca;
    const char* listenOn;
    const char* host;
    bool passes;
  };
  // The last two cases each break one condition: a matching address under an unknown CA, then a
  // known CA with an address its certificate lacks.
  const QList<Case> cases = {
      {"trusted, by address", trusted, "127.0.0.1", "127.0.0.1", true},
      {"trusted, by name", trusted, "127.0.0.1", "localhost", true},
      {"another CA", stranger, "127.0.0.1", "127.0.0.1", false},
      {"an address the certificate does not name", trusted, "127.0.0.3", "127.0.0.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsAnsweringPeer peer(c.ca);
    ASSERT_TRUE(peer.listen(QHostAddress(QString::fromLatin1(c.listenOn))));
    const QUrl url(QStringLiteral("https://%1:%2/file").arg(c.host).arg(peer.serverPort()));
    auto sending = HttpRelay::send(QThread::currentThread(), "GET", url, {}, 10s, 1 << 20, "drive");
    if (!c.passes) {
      EXPECT_THROW(cdl::test::run(std::move(sending)), HttpTransportError);
      continue;
    }
    auto relay = cdl::test::run(std::move(sending));
    EXPECT_EQ(relay->status(), 200);
    EXPECT_EQ(relayReadAll(*relay).first, "hi");
  }
}

}  // namespace
