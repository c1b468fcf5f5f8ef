#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace cdl::test {

// A real nginx serving a folder on 127.0.0.1 at a free port, with its configuration, logs and pid
// in a temporary directory. Stopped when it goes.
class NginxServer {
 public:
  NginxServer();
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Empty when nginx can run here, else why not.
  static QString unavailableReason();

  // `locations` is added to the server block as it is (e.g. "location = /moved { return 302 /x;
  // }").
  bool start(const QString& root, const QString& locations = {});
  // The same over TLS: a test CA made by openssl signs the server's certificate for 127.0.0.1.
  bool startTls(const QString& root, const QString& locations = {});
  // The CA certificate (PEM) of a TLS server.
  QString caCertificate() const;
  // The request lines of the access log ("GET /release.json HTTP/1.1"), oldest first.
  QStringList accessLog() const;
  // Serves https on address:port with the given PEM certificate and key (call before start).
  void useTls(QString address, quint16 port, QString certificate, QString key) {
    tlsAddress_ = std::move(address);
    port_ = port;
    certificate_ = std::move(certificate);
    key_ = std::move(key);
  }
  // Added to the http block as they stand (log_format, map), before start.
  void setHttpDirectives(QString directives) { httpDirectives_ = std::move(directives); }
  // The file that an access_log of a location may write to, in the server's own folder.
  QString filePath(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
  void stop();
  quint16 port() const { return port_; }
  QString url(const QString& path) const;
  const QString& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  bool makeCertificates();
  quint16 port_ = 0;
  bool tls_ = false;
  QString tlsAddress_;
  QString certificate_;
  QString key_;
  QString httpDirectives_;
  QString error_;
};

}  // namespace cdl::test
