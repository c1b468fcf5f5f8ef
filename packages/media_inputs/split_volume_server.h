#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <vector>

namespace cdl::net {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace cdl::net

namespace cdl::media {

// Serves several local files (or one file from an offset, or one behind a synthesised header) as
// one HTTP resource on 127.0.0.1 with byte ranges, so the player sees a single seekable stream.
// The address carries a random token; one request is answered at a time.
class SplitVolumeServer {
 public:
  struct Part {
    QString path;
    qint64 offset = 0;
    qint64 length = 0;
  };

  ~SplitVolumeServer();

  // The parts of a split volume, each whole, in order; the extension is the first part's name
  // without ".001" (film.mkv.001 → ".mkv").
  static QCoro::Task<std::unique_ptr<SplitVolumeServer>> start(QStringList parts);
  // One file behind `prefix`; served as ".wav".
  static QCoro::Task<std::unique_ptr<SplitVolumeServer>> startPrefixed(QString path,
                                                                       QByteArray prefix);
  // One file from `offset` to its end; served as ".ogg".
  static QCoro::Task<std::unique_ptr<SplitVolumeServer>> startSlice(QString path, qint64 offset);

  QUrl address() const { return address_; }
  qint64 totalLength() const { return total_; }
  // Closes at once, dropping open connections.
  QCoro::Task<void> close();

  // The answer to one request (public for the server's handler).
  net::HttpResponse respond(const net::HttpRequest& request) const;

 private:
  SplitVolumeServer() = default;
  static std::unique_ptr<SplitVolumeServer> bindOne(QString path, qint64 offset, qint64 length,
                                                    QByteArray prefix, QString extension);
  static std::unique_ptr<SplitVolumeServer> bind(std::vector<Part> parts, QByteArray prefix,
                                                 QString extension);

  std::vector<Part> parts_;
  QByteArray prefix_;
  qint64 total_ = 0;
  QString token_;
  QString extension_;
  QUrl address_;
  std::unique_ptr<net::HttpServer> http_;
};

// 32 random bytes as 64 lower-case hex digits.
QString randomUrlToken();

}  // namespace cdl::media
