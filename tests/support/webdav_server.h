#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace cdl::test {

// A real apache2 with mod_dav on a free port of 127.0.0.1, its own configuration in a temporary
// directory. Two shares with the user "tester" / "pw1": "/basic" (Basic authentication) and
// "/digest" (Digest authentication), both writable; "/basic/forbidden" answers 403.
class WebDavServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "pw1";

  WebDavServer();
  ~WebDavServer();

  // Empty when apache2 can run here, else why not.
  static QString unavailableReason();
  bool start();
  void stop();

  int port() const { return port_; }
  QUrl url(const QString& path) const;
  // The folder served as "/" (the shares are its "basic" and "digest" folders).
  QString documentRoot() const;
  // Writes a file below the document root, owned by the server's user.
  void putFile(const QString& relativePath, const QByteArray& bytes) const;
  const QString& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  int port_ = 0;
  bool running_ = false;
  QString error_;
};

}  // namespace cdl::test
