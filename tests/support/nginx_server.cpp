/*
 * Writes an nginx configuration into a temporary folder, runs nginx from it as a child process and
 * waits until its port accepts connections. start() takes a free loopback port, unless useTls()
 * has fixed the address, port and certificate beforehand. startTls() first makes a CA and a server
 * certificate with openssl, then goes through start(). Configuration, logs and certificates share
 * the folder, so accessLog() still works after stop(), until the object goes.
 */
#include "tests/support/nginx_server.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include "tests/support/loopback_port.h"

namespace cdl::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

NginxServer::NginxServer() : dir_(QDir::tempPath() + QStringLiteral("/cdl-nginx-XXXXXX")) {}

NginxServer::~NginxServer() { stop(); }

QString NginxServer::unavailableReason() {
  if (!QFileInfo(QString::fromLatin1(kNginx)).isExecutable())
    return QStringLiteral("nginx is not installed");
  return {};
}

QString NginxServer::url(const QString& path) const {
  // An address from useTls() decides over tls_. The path is filled in last, so a "%20" in it is
  // not taken for a placeholder.
  if (!tlsAddress_.isEmpty())
    return QStringLiteral("https://%1:%2%3").arg(tlsAddress_).arg(port_).arg(path);
  return QStringLiteral("%1://127.0.0.1:%2%3")
      .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
      .arg(port_)
      .arg(path);
}

bool NginxServer::start(const QString& root, const QString& locations) {
  if (const QString why = unavailableReason(); !why.isEmpty()) {
    error_ = why;
    return false;
  }
  const QString d = dir_.path();
  QString listen;
  if (!tlsAddress_.isEmpty()) {
    // Ends without a semicolon because the template's "listen %2;" adds it, which here closes the
    // ssl_certificate_key line.
    listen = QStringLiteral("%1:%2 ssl;\n    ssl_certificate %3;\n    ssl_certificate_key %4")
                 .arg(tlsAddress_)
                 .arg(port_)
                 .arg(certificate_, key_);
  } else {
    port_ = freeLoopbackPort();
    listen = QStringLiteral("127.0.0.1:%1").arg(port_);
    if (tls_)
      listen += QStringLiteral(" ssl;\n    ssl_certificate %1/server.pem;\n    ssl_certificate_key "
                               "%1/server.key")
                    .arg(d);
  }
  // Without daemon and master process, the child that QProcess holds is the server itself, so
  // terminate() reaches it. The temp paths point into the folder because the built-in ones may not
  // be writable for an ordinary user. The log format is the bare request line that accessLog()
  // returns. One arg() call fills in all the values, so a percent sign in `locations` is left
  // alone.
  const QString conf =
      QStringLiteral(
          "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log %1/error.log;\n"
          "pid %1/nginx.pid;\nevents { worker_connections 256; }\n"
          "http {\n  log_format requests '$request';\n  access_log %1/access.log requests;\n  "
          "client_body_temp_path %1/body;\n  proxy_temp_path "
          "%1/proxy;\n"
          "  fastcgi_temp_path %1/fastcgi;\n  uwsgi_temp_path %1/uwsgi;\n  scgi_temp_path "
          "%1/scgi;\n"
          "  sendfile on;\n  tcp_nopush on;\n  default_type application/octet-stream;\n  %5\n"
          "  server {\n    listen %2;\n    root %3;\n    %4\n  }\n}\n")
          .arg(d, listen, root, locations, httpDirectives_);
  QFile file(d + QStringLiteral("/nginx.conf"));
  if (!file.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("cannot write nginx.conf");
    return false;
  }
  file.write(conf.toUtf8());
  file.close();
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::MergedChannels);
  process_->start(QString::fromLatin1(kNginx),
                  {QStringLiteral("-p"), d, QStringLiteral("-c"), file.fileName()});
  if (!process_->waitForStarted(5000)) {
    error_ = QStringLiteral("nginx did not start");
    return false;
  }
  // waitForLoopbackPort() takes no address, so a server on another one is probed here: 500
  // attempts of up to 20 ms connecting and 20 ms sleeping, about 20 seconds at most.
  if (!tlsAddress_.isEmpty()) {
    for (int attempt = 0; attempt < 500 && process_->state() == QProcess::Running; ++attempt) {
      QTcpSocket probe;
      probe.connectToHost(tlsAddress_, port_);
      if (probe.waitForConnected(20)) return true;
      QThread::msleep(20);
    }
  } else if (waitForLoopbackPort(port_, 10000, process_.get())) {
    return true;
  }
  QFile log(d + QStringLiteral("/error.log"));
  log.open(QIODevice::ReadOnly);
  // Read before stop(), which drops the process and its unread output. Errors in the configuration
  // may show up only there, since nginx reports them before it opens its own log.
  error_ = QStringLiteral("nginx is not answering: ") +
           QString::fromUtf8(process_->readAll() + log.readAll());
  stop();
  return false;
}

bool NginxServer::startTls(const QString& root, const QString& locations) {
  // Stays set, so a later plain start() also serves TLS, with the certificate already in the
  // folder.
  tls_ = true;
  if (!makeCertificates()) return false;
  return start(root, locations);
}

bool NginxServer::makeCertificates() {
  const QString d = dir_.path();
  QFile ext(d + QStringLiteral("/server.ext"));
  if (!ext.open(QIODevice::WriteOnly)) return false;
  // Clients match the address they connect to against subjectAltName, and an IP address needs an
  // IP entry there.
  ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  ext.close();
  // The order matters: the last step signs server.csr with the CA's key, and both come from the
  // steps before. -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  const QList<QStringList> steps{
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=cdl test CA",
       "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
       d + "/server.key", "-out", d + "/server.csr"},
      {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", d + "/server.ext", "-out", d + "/server.pem"}};
  for (const QStringList& step : steps) {
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), step);
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
      error_ = QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAll());
      return false;
    }
  }
  return true;
}

QString NginxServer::caCertificate() const { return dir_.path() + QStringLiteral("/ca.pem"); }

QStringList NginxServer::accessLog() const {
  QFile log(dir_.path() + QStringLiteral("/access.log"));
  // Empty before the first start, when there is no log yet.
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Asks with SIGTERM first and kills after 5 seconds. Does nothing without a process, so the
// destructor may follow an explicit stop().
void NginxServer::stop() {
  if (!process_) return;
  process_->terminate();
  if (!process_->waitForFinished(5000)) {
    process_->kill();
    process_->waitForFinished(2000);
  }
  process_.reset();
}

}  // namespace cdl::test
