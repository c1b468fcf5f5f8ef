#pragma once

#include <QString>
#include <memory>

class QProcess;

namespace cdl::test {

class TestCa;

// Debian's `openssl s_server -www` on 127.0.0.1 with the test CA's server certificate (valid for
// 127.0.0.1 and localhost): a TLS peer that completes handshakes. Stopped by its pid when it goes.
class OpenSslTlsServer {
 public:
  OpenSslTlsServer();
  ~OpenSslTlsServer();
  OpenSslTlsServer(const OpenSslTlsServer&) = delete;
  OpenSslTlsServer& operator=(const OpenSslTlsServer&) = delete;

  bool start(const TestCa& ca);
  void stop();
  int port() const { return port_; }
  const QString& error() const { return error_; }

 private:
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  QString error_;
};

}  // namespace cdl::test
