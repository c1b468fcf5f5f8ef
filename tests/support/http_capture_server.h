#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

namespace cdl::test {

// One request as it arrived, the body decoded when it was gzip-encoded.
struct CapturedRequest {
  QByteArray method;
  QByteArray path;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

// A small HTTP/1.1 server on 127.0.0.1 that records every request and answers with a fixed
// status. For clients whose real service cannot run here.
class HttpCaptureServer : public QObject {
  Q_OBJECT
 public:
  explicit HttpCaptureServer(QObject* parent = nullptr);
  ~HttpCaptureServer() override;
  QUrl url(const QString& path = QStringLiteral("/")) const;
  const QList<CapturedRequest>& requests() const { return requests_; }
  void setStatus(int status) { status_ = status; }
  // The body of every answer ("{}" as JSON unless set).
  void setBody(QByteArray body, QByteArray contentType) {
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }

 Q_SIGNALS:
  void received();

 private:
  void onReadable(QTcpSocket* socket);

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QList<CapturedRequest> requests_;
  int status_ = 200;
  QByteArray body_ = "{}";
  QByteArray contentType_ = "application/json";
};

}  // namespace cdl::test
