/*
 * Runs openssl's s_server as a child on a free loopback port and waits until the port accepts
 * connections. A failed start() cleans up through stop(), which the destructor calls too.
 */
#include "tests/support/openssl_tls_server.h"

#include <QProcess>

#include "tests/support/fake_https_server.h"
#include "tests/support/loopback_port.h"

namespace cdl::test {

// Defined here and not in the header, where QProcess is only declared and unique_ptr could not
// delete it.
OpenSslTlsServer::OpenSslTlsServer() = default;

OpenSslTlsServer::~OpenSslTlsServer() { stop(); }

bool OpenSslTlsServer::start(const TestCa& ca) {
  port_ = freeLoopbackPort();
  process_ = std::make_unique<QProcess>();
  // Nobody reads the server's output, so it is discarded instead of piling up in QProcess buffers.
  process_->setStandardOutputFile(QProcess::nullDevice());
  process_->setStandardErrorFile(QProcess::nullDevice());
  process_->setStandardInputFile(QProcess::nullDevice());
  process_->start(QStringLiteral("/usr/bin/openssl"),
                  {QStringLiteral("s_server"), QStringLiteral("-accept"),
                   QStringLiteral("127.0.0.1:%1").arg(port_), QStringLiteral("-cert"),
                   ca.serverCertificateFile(), QStringLiteral("-key"), ca.serverKeyFile(),
                   QStringLiteral("-www"), QStringLiteral("-quiet")});
  if (!process_->waitForStarted(5000) || !waitForLoopbackPort(port_, 20000, process_.get())) {
    error_ = QStringLiteral("openssl s_server is not answering");
    stop();
    return false;
  }
  return true;
}

void OpenSslTlsServer::stop() {
  if (!process_) return;
  process_->kill();
  // Waits for the end, so that the process no longer holds the port when stop() returns.
  process_->waitForFinished(10000);
  process_.reset();
}

}  // namespace cdl::test
