#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "data/net/http_client.h"
#include "data/net/http_server.h"
#include "data/sources/common/remote_path_lease.h"

namespace cdl::test {

// One answer of the fake server.
struct FakeAnswer {
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray body;
  // A media file: served with single byte ranges (200, 206, 416) instead of body.
  bool ranged = false;
  // Sent without a Content-Length (chunked).
  bool chunked = false;
  net::HttpHeaders headers;
};

// A stand-in for a media server that cannot run here (Plex, Jellyfin, Emby, hand-made DLNA
// descriptions): our own HTTP server on 127.0.0.1 that answers fixtures by method and path and
// records every request. Unknown paths answer 404.
class FakeMediaServer : public QObject {
  Q_OBJECT
 public:
  explicit FakeMediaServer(QObject* parent = nullptr);
  ~FakeMediaServer() override;

  QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
  quint16 port() const { return server_.port(); }
  // path is the percent-encoded path without the query.
  void on(const QByteArray& method, const QByteArray& path, FakeAnswer answer);
  void json(const QByteArray& method, const QByteArray& path, const QByteArray& text,
            int status = 200);
  // Answers wait while held; release() lets them go.
  void hold() { held_ = true; }
  void release();

  const QList<net::HttpRequest>& requests() const { return requests_; }
  QList<net::HttpRequest> requestsTo(const QByteArray& path) const;
  void clearRequests() { requests_.clear(); }
  int inFlight() const { return inFlight_; }

 Q_SIGNALS:
  void released();
  void received();

 private:
  QCoro::Task<net::HttpResponse> answer(net::HttpRequest request);

  net::HttpServer server_;
  QHash<QByteArray, FakeAnswer> routes_;
  QList<net::HttpRequest> requests_;
  bool held_ = false;
  int inFlight_ = 0;
};

// A lease on a fixed endpoint that counts its uses.
class FakeLease : public RemotePathLease {
 public:
  explicit FakeLease(QUrl endpoint) : endpoint_(std::move(endpoint)) {}
  QUrl endpoint() const override { return endpoint_; }
  void configure(net::HttpClient& client) override {
    (void)client;
    ++configured;
  }
  void close() override { ++closes; }
  int configured = 0;
  int closes = 0;

 private:
  QUrl endpoint_;
};

// A transport whose leases point at `endpoint`; acquire waits while held.
class FakeTransport : public QObject, public RemoteTransport {
  Q_OBJECT
 public:
  QCoro::Task<std::shared_ptr<RemotePathLease>> acquire(SourceConfig config) override;
  void letGo();
  QUrl endpoint;
  bool held = false;
  QList<SourceConfig> acquired;
  QList<std::shared_ptr<FakeLease>> leases;

 Q_SIGNALS:
  void go();
  void acquiring();
};

// The query of a recorded request's target as name/value pairs in order, decoded.
QList<QPair<QString, QString>> queryOf(const net::HttpRequest& request);

}  // namespace cdl::test
