#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace cdl::test {

// A real s3rver (npm) on 127.0.0.1 on a free port with its own storage folder and the bucket
// "media". It accepts unsigned requests and does not check SigV4 signatures (only the key id).
// Looked for in $CDL_S3RVER or /opt/cinderlux-test/s3rver (scripts/bootstrap installs it there).
class S3Server {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kBucket = "media";

  S3Server();
  ~S3Server();

  static QString unavailableReason();
  bool start();
  void stop();

  // Stores objects with plain PUTs, several at a time; false on any failure.
  bool put(const QList<QPair<QString, QByteArray>>& objects);

  int port() const { return port_; }
  QString endpoint() const;  // "http://127.0.0.1:<port>"
  const QString& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  QString error_;
};

}  // namespace cdl::test
