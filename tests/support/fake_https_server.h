#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <deque>
#include <functional>

class QSslSocket;

namespace cdl::test {

// Enters a network namespace of this process's own with only its loopback up, so a test may bind
// 127.0.0.1:443 and nothing it sends leaves the machine. Call on the main thread before any other
// thread starts; gives why not when it cannot (not root, no namespaces).
QString enterPrivateNetwork();

// A certificate authority made with openssl for one test run, and a server certificate it signed
// for 127.0.0.1, 127.0.0.2, localhost and any further host names given (a public host that the
// test reaches through its own proxy).
class TestCa {
 public:
  // Its folder goes with it, or at the process's exit when the CA is kept for the whole run.
  explicit TestCa(const QStringList& extraHostNames = {});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  const QString& error() const { return error_; }
  QString caFile() const;
  QString serverCertificateFile() const;
  QString serverKeyFile() const;
  QSslCertificate serverCertificate() const;
  QSslKey serverKey() const;
  // Makes this process's TLS clients trust the CA (besides the system's); verification stays on.
  void trustInThisProcess() const;

 private:
  QTemporaryDir dir_;
  QString error_;
};

struct FakeRequest {
  QByteArray method;
  QByteArray target;  // path and query as sent
  QByteArray path;    // without the query, still encoded
  QUrlQuery query;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;

  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct FakeResponse {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // No Content-Length: the body ends when the server closes the connection.
  bool closeDelimited = false;
  // How the answer goes out: whole; nothing until releaseHeld (stallHead); the head and the
  // first `partBytes` of the body, the rest on releaseHeld (stallBody); the head and `partBytes`,
  // then the connection closes (drop); the head, then `partBytes` every `trickleMs` (trickle).
  enum class Delivery { whole, stallHead, stallBody, drop, trickle };
  Delivery delivery = Delivery::whole;
  qsizetype partBytes = 0;
  int trickleMs = 0;

  static FakeResponse json(const QByteArray& body, int status = 200);
  static FakeResponse redirect(const QByteArray& location, int status = 302);
  // 200 or 206 for the request's single "bytes=" range of data.
  static FakeResponse ranged(const FakeRequest& request, const QByteArray& data);
};

// An HTTPS/1.1 server on 127.0.0.1 answering each request through the handler on this thread.
// For drive services, which cannot run here.
class FakeHttpsServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpsServer(const TestCa& ca, QObject* parent = nullptr);
  ~FakeHttpsServer() override;
  bool listen(quint16 port = 443);
  quint16 port() const { return server_.serverPort(); }
  void setHandler(Handler handler) { handler_ = std::move(handler); }
  const QList<FakeRequest>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }
  // The requests whose path is `path`.
  int count(const QByteArray& path) const;
  // TCP connections accepted since the server started.
  int connectionsAccepted() const { return accepted_; }
  // Answer bytes written by the handler that have not reached the kernel yet (a client that
  // does not read holds them here).
  qint64 unsentBytes() const;
  // Answers held back by stallHead or stallBody whose connection is still open.
  int heldAnswers() const;
  // Sends the rest of every held answer.
  void releaseHeld();

 private:
  // What is still to go out on one connection, handed to TLS as the socket drains (as a real
  // server does): the head of a large answer leaves at once, not after its whole body is
  // encrypted.
  struct Outgoing {
    std::deque<QByteArray> pieces;
    qsizetype offset = 0;  // into the first piece
    bool closeAfter = false;
  };
  void onReadable(QSslSocket* socket);
  void deliver(QSslSocket* socket, const FakeResponse& response, QByteArray head);
  struct Held {
    QSslSocket* socket;
    QByteArray rest;
  };
  QList<Held> held_;
  void send(QSslSocket* socket, QByteArray bytes, bool closeAfter);
  void flush(QSslSocket* socket);

  class Listener : public QTcpServer {
   public:
    std::function<void(qintptr)> accepted;

   protected:
    void incomingConnection(qintptr descriptor) override { accepted(descriptor); }
  };
  void accept(qintptr descriptor);

  Listener server_;
  QSslCertificate certificate_;
  QSslKey key_;
  Handler handler_;
  QHash<QSslSocket*, QByteArray> buffers_;
  QHash<QSslSocket*, Outgoing> outgoing_;
  QList<FakeRequest> requests_;
  int accepted_ = 0;
};

}  // namespace cdl::test
