#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace cdl::test {

// A real OpenSSH sshd on 127.0.0.1 on a free port, run as `sshd -D -f <private config>` (the
// machine's own sshd configuration is never read or changed). The password user "tester" exists
// only through nss_wrapper. Files are served from dataPath(), writable by that user.
class SshdServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "pw1";

  struct Options {
    bool sftp = true;  // without it the server refuses the sftp subsystem
  };

  explicit SshdServer(Options options);
  SshdServer() : SshdServer(Options{}) {}
  ~SshdServer();

  // Empty when sshd can run here, else why not.
  static QString unavailableReason();

  bool start();  // false with error() on failure
  void stop();
  // A new host key, then the server again on the same port.
  bool restartWithNewHostKey();
  // Ends every open SSH connection; the listener stays.
  int dropConnections();

  int port() const { return port_; }
  QString dataPath() const;
  QString address(const QString& path = QString()) const;  // "sftp://127.0.0.1:<port><path>"
  const QString& error() const { return error_; }

 private:
  bool prepare();
  bool makeHostKey();
  bool launch();

  Options options_;
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> sshd_;
  int port_ = 0;
  bool prepared_ = false;
  QString error_;
};

}  // namespace cdl::test
