#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <stdexcept>

struct _SMBCCTX;
struct _SMBCFILE;

namespace cdl::sources {

// An SMB call failed (errno from the client library). Never carries credentials.
class SmbError : public std::runtime_error {
 public:
  SmbError(const QString& operation, const QString& path, int error);
  int error() const { return error_; }
  // The server or the network went away (the connection is of no further use).
  bool isConnectionLoss() const;

 private:
  int error_;
};

struct SmbShare {
  QString name;
  QString path;  // "/" + name
};

struct SmbFileInfo {
  QString name;
  QString path;  // "/share/folder/name"
  bool exists = false;
  bool directory = false;
  qint64 size = 0;
};

struct SmbCredentials {
  QString domain;
  QString username;
  QString password;
};

// One SMB client context for one server, used from one thread. Blocking calls; each is bounded by
// the current time-out. Paths are SMB paths: "/" + share + "/" + folders.
class SmbConnection {
 public:
  SmbConnection(QString host, SmbCredentials credentials, int timeoutMs);
  ~SmbConnection();
  SmbConnection(const SmbConnection&) = delete;
  SmbConnection& operator=(const SmbConnection&) = delete;

  void setTimeout(int timeoutMs);
  int timeout() const { return timeoutMs_; }

  QList<SmbShare> listShares();
  SmbFileInfo lookup(const QString& path);
  QList<SmbFileInfo> listDirectory(const QString& path);
  // Streams a file in chunks to sink; sink may throw to stop.
  void read(const QString& path, const std::function<void(const QByteArray&)>& sink);
  // A file opened for reads at any position (playback); closed with closeFile on this connection.
  _SMBCFILE* openForReading(const QString& path);
  // Reads up to length bytes at offset into out; fewer only at the end of the file.
  qint64 readAt(_SMBCFILE* file, const QString& path, qint64 offset, char* out, qint64 length);
  void closeFile(_SMBCFILE* file);
  // The cheapest round trip the server answers: a stat of the share (or of IPC$ at the server root).
  void probe(const QString& path);

  qint64 lastActivityMs() const { return lastActivityMs_; }
  bool closed() const { return closed_; }

 private:
  QByteArray url(const QString& path) const;
  void touched();
  [[noreturn]] void fail(const QString& operation, const QString& path, int error);

  QString host_;
  SmbCredentials credentials_;
  _SMBCCTX* context_ = nullptr;
  int timeoutMs_;
  qint64 lastActivityMs_ = 0;
  bool closed_ = false;
};

qint64 smbMonotonicMs();

}  // namespace cdl::sources
