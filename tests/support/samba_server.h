#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace cdl::test {

// A real smbd on 127.0.0.1:445 with its own configuration in a temporary directory (run as root;
// the SMB user "tester" maps to root). Shares: "media" (read-write), "hidden$" (not browseable) and
// "auto$" (browseable, so a client must hide it itself). A machine-wide lock keeps test programs
// that run at the same time from fighting over the port.
class SambaServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "secret1";

  SambaServer();
  ~SambaServer();

  // Empty when smbd can run here, else why not.
  static QString unavailableReason();

  // Starts smbd and waits until the port accepts; false with error() on failure.
  bool start();
  void stop();
  // Stops and starts again on the same directory: every open connection is dropped.
  bool restart();

  QString sharePath() const;   // folder of "media"
  QString hiddenPath() const;  // folder of "hidden$"
  const QString& error() const { return error_; }

 private:
  bool writeConfig();
  bool launch();

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> smbd_;
  int lockFd_ = -1;
  bool configured_ = false;
  QString error_;
};

// The server shared by the tests of one program: started on first use, stopped at exit.
SambaServer* sharedSambaServer(QString* whyNot);

}  // namespace cdl::test
