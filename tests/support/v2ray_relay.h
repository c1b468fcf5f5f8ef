#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "data/remote_access/remote_config.h"

class QProcess;

namespace cdl::test {

class TestCa;

// A real v2ray relay node on 127.0.0.1: one VLESS inbound over TLS and one over a WebSocket in
// TLS (path "/tunnel"), both with the test CA's certificate for "relay.test", and a freedom
// outbound. Stopped by its pid when it goes.
class V2rayRelay {
 public:
  V2rayRelay();
  ~V2rayRelay();
  V2rayRelay(const V2rayRelay&) = delete;
  V2rayRelay& operator=(const V2rayRelay&) = delete;

  // Empty when v2ray can run here, else why not.
  static QString unavailableReason();
  bool start(const TestCa& ca, const QString& uuid);
  void stop();
  // Starts again after stop() on the same ports: relay connections dropped, then back.
  bool resume();
  int tlsPort() const { return tlsPort_; }
  int wsPort() const { return wsPort_; }
  static QString wsPath() { return QStringLiteral("/tunnel"); }
  const QString& error() const { return error_; }

 private:
  bool launch();

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  int tlsPort_ = 0;
  int wsPort_ = 0;
  QString error_;
};

// socat echoing every byte back on 127.0.0.1 at a free port.
class SocatEcho {
 public:
  SocatEcho();
  ~SocatEcho();
  SocatEcho(const SocatEcho&) = delete;
  SocatEcho& operator=(const SocatEcho&) = delete;

  bool start();
  void stop();
  int port() const { return port_; }
  const QString& error() const { return error_; }

 private:
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  QString error_;
};

// A remote-only route to `servicePort` at home ("svc_home") through the relay's VLESS over TLS
// inbound, trusted through the test CA.
RemoteAccessConfig relayRoute(const TestCa& ca, const V2rayRelay& relay, const QString& uuid,
                              int servicePort);

}  // namespace cdl::test
