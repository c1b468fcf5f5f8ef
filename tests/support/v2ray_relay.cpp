#include "tests/support/v2ray_relay.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "tests/support/fake_https_server.h"
#include "tests/support/loopback_port.h"

namespace cdl::test {
namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kSocat = "/usr/bin/socat";

nlohmann::json v2rayInbound(int port, const QString& uuid, const TestCa& ca, bool websocket) {
  // A brace list of string-keyed pairs becomes a JSON object, and one more level around it an
  // array, so "certificates" holds one object with both file names.
  nlohmann::json stream = {{"network", websocket ? "ws" : "tcp"},
                           {"security", "tls"},
                           {"tlsSettings",
                            {{"certificates",
                              {{{"certificateFile", ca.serverCertificateFile().toStdString()},
                                {"keyFile", ca.serverKeyFile().toStdString()}}}}}}};
  if (websocket) stream["wsSettings"] = {{"path", V2rayRelay::wsPath().toStdString()}};
  return {{"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", "vless"},
          {"settings", {{"clients", {{{"id", uuid.toStdString()}}}}, {"decryption", "none"}}},
          {"streamSettings", stream}};
}

// Has to run before start(), since QProcess applies redirections when it launches the child. With
// no pipes, nobody has to drain the output.
void quietChild(QProcess& process) {
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.setStandardInputFile(QProcess::nullDevice());
}

}  // namespace

V2rayRelay::V2rayRelay() : dir_(QDir::tempPath() + QStringLiteral("/cdl-v2ray-XXXXXX")) {}

V2rayRelay::~V2rayRelay() { stop(); }

QString V2rayRelay::unavailableReason() {
  if (!QFileInfo(QString::fromLatin1(kV2ray)).isExecutable())
    return QStringLiteral("v2ray is not installed");
  if (!QFileInfo(QString::fromLatin1(kSocat)).isExecutable())
    return QStringLiteral("socat is not installed");
  return {};
}

bool V2rayRelay::start(const TestCa& ca, const QString& uuid) {
  if (const QString why = unavailableReason(); !why.isEmpty()) {
    error_ = why;
    return false;
  }
  tlsPort_ = freeLoopbackPort();
  // Neither port is bound by v2ray yet, so the same number could come up twice; the loop draws
  // until they differ, because two inbounds cannot share one port.
  wsPort_ = freeLoopbackPort();
  while (wsPort_ == tlsPort_) wsPort_ = freeLoopbackPort();
  const nlohmann::json config = {
      {"log", {{"loglevel", "none"}}},
      {"inbounds",
       {v2rayInbound(tlsPort_, uuid, ca, false), v2rayInbound(wsPort_, uuid, ca, true)}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  QFile file(dir_.path() + QStringLiteral("/relay.json"));
  if (!file.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("cannot write the v2ray configuration");
    return false;
  }
  file.write(QByteArray::fromStdString(config.dump()));
  file.close();
  return launch();
}

bool V2rayRelay::resume() {
  // The ports outlive stop(), so 0 means start() never got as far as choosing them.
  if (tlsPort_ == 0) {
    error_ = QStringLiteral("the relay never started");
    return false;
  }
  return launch();
}

bool V2rayRelay::launch() {
  const QFile file(dir_.path() + QStringLiteral("/relay.json"));
  process_ = std::make_unique<QProcess>();
  quietChild(*process_);
  process_->start(QString::fromLatin1(kV2ray), {QStringLiteral("-config"), file.fileName()});
  // A started process is not yet a listening one, so both ports must answer as well.
  if (!process_->waitForStarted(5000) || !waitForLoopbackPort(tlsPort_, 20000, process_.get()) ||
      !waitForLoopbackPort(wsPort_, 20000, process_.get())) {
    error_ = QStringLiteral("v2ray is not answering");
    stop();
    return false;
  }
  return true;
}

void V2rayRelay::stop() {
  if (!process_) return;
  process_->kill();
  // Waiting for the exit frees the ports before resume() asks for the same ones again.
  process_->waitForFinished(10000);
  process_.reset();
}

SocatEcho::SocatEcho() = default;

SocatEcho::~SocatEcho() { stop(); }

bool SocatEcho::start() {
  port_ = freeLoopbackPort();
  process_ = std::make_unique<QProcess>();
  quietChild(*process_);
  // fork gives each connection its own child while the listener goes on; without it the first
  // connection would use socat up. PIPE reads back what was written to it, which makes the echo.
  process_->start(QString::fromLatin1(kSocat),
                  {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port_),
                   QStringLiteral("PIPE")});
  if (!process_->waitForStarted(5000) || !waitForLoopbackPort(port_, 20000, process_.get())) {
    error_ = QStringLiteral("socat is not answering");
    stop();
    return false;
  }
  return true;
}

void SocatEcho::stop() {
  if (!process_) return;
  process_->kill();
  process_->waitForFinished(10000);
  process_.reset();
}

RemoteAccessConfig relayRoute(const TestCa& ca, const V2rayRelay& relay, const QString& uuid,
                              int servicePort) {
  QFile caFile(ca.caFile());
  caFile.open(QIODevice::ReadOnly);
  RemoteAccessConfig route;
  route.proxy = QStringLiteral("svc_home");
  route.remotePort = servicePort;
  // Must be the uuid the relay was started with, as its inbounds list no other client.
  route.credential = OrderedJson{{"uuid", uuid.toStdString()}};
  // The address is an IP, so server_name gives the name the certificate is checked against. The CA
  // goes in as text, not as a path.
  route.outbound = OrderedJson{{"type", "vless"},
                               {"server", "127.0.0.1"},
                               {"server_port", relay.tlsPort()},
                               {"tls",
                                {{"enabled", true},
                                 {"server_name", "relay.test"},
                                 {"certificate", caFile.readAll().toStdString()}}}};
  route.mode = RemoteConnectionMode::remoteOnly;
  return route;
}

}  // namespace cdl::test
