#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace cdl::test {

// A real FTP server on a free port of 127.0.0.1 with its own configuration in a temporary
// directory, serving root() as "/". proftpd speaks MLSD and signs in "tester" / "pw1" (and
// anonymous); vsftpd has no MLSD (LIST only) and signs in anonymous users only; with `refuseRest`
// (vsftpd only) it refuses REST, so no transfer can start at an offset.
class FtpServer {
 public:
  enum class Kind { proftpd, vsftpd };
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "pw1";

  explicit FtpServer(Kind kind, bool refuseRest = false);
  ~FtpServer();

  // Empty when the server can run here, else why not.
  static QString unavailableReason(Kind kind);
  // proftpd only, before start(): every download crawls at this rate.
  void throttle(int kibPerSecond) { kibPerSecond_ = kibPerSecond; }
  bool start();
  void stop();

  int port() const { return port_; }
  QString root() const;
  void putFile(const QString& relativePath, const QByteArray& bytes) const;
  const QString& error() const { return error_; }

 private:
  Kind kind_;
  bool refuseRest_;
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  int kibPerSecond_ = 0;
  QString error_;
};

}  // namespace cdl::test
