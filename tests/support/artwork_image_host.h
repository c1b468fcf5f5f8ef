#pragma once

// The TMDB image host on loopback for screens that show remote artwork: an HTTPS server with a
// certificate for image.tmdb.org and an HTTP CONNECT proxy that tunnels the artwork service's
// client to it, so the service keeps its own rule (https, that host, port 443). While held,
// tunnels wait unanswered: loads stay running until release().

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <memory>

#include "core/capabilities/metadata_types.h"
#include "tests/support/fake_https_server.h"

namespace cdl::net {
class HttpClient;
}

namespace cdl::test {

class ArtworkImageHost : public QObject {
 public:
  ArtworkImageHost();
  ~ArtworkImageHost() override;
  // Empty when the host runs.
  const QString& error() const { return error_; }

  // Routes an HTTP client (the artwork service's) through the proxy.
  void attach(net::HttpClient& client) const;
  // Serves an image under /t/p/original/<name>.
  void serve(const QString& name, const QByteArray& body, const QByteArray& type = "image/png");
  void servePng(const QString& name, const QImage& image);
  static QString address(const QString& name);
  // A remote descriptor of a served name.
  static ArtworkDescriptor remote(const QString& name, const QString& type = "poster");

  void hold();
  void release();
  int held() const;
  int requests() const;

 private:
  void onRequest(QTcpSocket* client);
  void open(QTcpSocket* client);

  QString error_;
  std::unique_ptr<FakeHttpsServer> host_;
  std::map<QByteArray, FakeResponse> images_;
  QTcpServer proxy_;
  bool holding_ = false;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QSet<QTcpSocket*> tunnels_;
  QList<QPointer<QTcpSocket>> held_;
};

}  // namespace cdl::test
