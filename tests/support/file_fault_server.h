#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <optional>

class QTcpSocket;

namespace cdl::test {

// One HEAD or GET as it arrived.
struct FileFaultRequest {
  QByteArray method;
  QByteArray path;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
};

// What the server sends for one request.
struct FileFaultAnswer {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;           // not sent for HEAD
  qint64 dropAfter = -1;     // close the connection after this many body bytes
  bool closeAtOnce = false;  // close without any answer
};

// A file server of ours on 127.0.0.1 for what nginx will not do: one file at every path, by
// default answered as a careful server would (strong ETag, Range with If-Range, a UTF-8 file
// name), and for each request the test's `answer` may change or replace that answer.
class FileFaultServer {
 public:
  FileFaultServer();
  ~FileFaultServer();
  FileFaultServer(const FileFaultServer&) = delete;
  FileFaultServer& operator=(const FileFaultServer&) = delete;

  // http://127.0.0.1:<port>
  QUrl root() const;
  const QList<FileFaultRequest>& requests() const { return requests_; }
  QList<FileFaultRequest> requests(const QByteArray& method) const;

  QByteArray file;
  QByteArray etag = "\"fault-1\"";
  QByteArray disposition = "attachment; filename*=UTF-8''Film%20A.mkv";
  // Called with the careful answer; may change it.
  std::function<void(const FileFaultRequest&, FileFaultAnswer&)> answer;

  FileFaultAnswer carefulAnswer(const FileFaultRequest& request) const;

 private:
  void onReadable(QTcpSocket* socket);
  // False when the connection was closed.
  bool send(QTcpSocket* socket, const FileFaultRequest& request, const FileFaultAnswer& what);

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QList<FileFaultRequest> requests_;
};

}  // namespace cdl::test
