#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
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

class SmbConnection;

// An open file of a connection. Closed by close() or the destructor (errors ignored there); it must
// not outlive its connection.
class SmbFile {
 public:
  ~SmbFile();
  SmbFile(const SmbFile&) = delete;
  SmbFile& operator=(const SmbFile&) = delete;

  void seek(qint64 offset);
  // Up to max bytes from the current position; empty at the end of the file.
  QByteArray read(qint64 max);
  // All of size bytes at the current position.
  void write(const char* data, qint64 size);
  void close();

 private:
  friend class SmbConnection;
  SmbFile(SmbConnection* connection, void* file, QString path)
      : connection_(connection), file_(file), path_(std::move(path)) {}

  SmbConnection* connection_;
  void* file_;  // SMBCFILE*
  QString path_;
};

// One SMB client context for one server, used from one thread. Blocking calls; each is bounded by
// the current time-out. Paths are SMB paths: "/" + share + "/" + folders. The server is dialled at
// host:port (a relay's loopback port for a remote source); share paths never name it.
class SmbConnection {
 public:
  static constexpr int kDefaultPort = 445;
  SmbConnection(QString host, SmbCredentials credentials, int timeoutMs, int port = kDefaultPort);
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
  // Opens a file with open(2) flags (O_RDONLY; O_WRONLY | O_CREAT | O_EXCL; O_WRONLY).
  std::unique_ptr<SmbFile> open(const QString& path, int flags);
  void makeDirectory(const QString& path);
  void remove(const QString& path);
  // Renames a file, failing with EEXIST when something is at the new path already: the client
  // library's own rename replaces an existing target.
  void renameNoReplace(const QString& from, const QString& to);

  // A file opened for reads at any position (playback); closed with closeFile on this connection.
  _SMBCFILE* openForReading(const QString& path);
  // Reads up to length bytes at offset into out; fewer only at the end of the file.
  qint64 readAt(_SMBCFILE* file, const QString& path, qint64 offset, char* out, qint64 length);
  void closeFile(_SMBCFILE* file);
  // The cheapest round trip the server answers: a stat of the share (or of IPC$ at the server
  // root).
  void probe(const QString& path);

  qint64 lastActivityMs() const { return lastActivityMs_; }
  bool closed() const { return closed_; }

 private:
  friend class SmbFile;
  QByteArray url(const QString& path) const;
  QByteArray fileUrl(const QString& path) const;
  void touched();
  [[noreturn]] void fail(const QString& operation, const QString& path, int error);

  QString host_;
  int port_;
  SmbCredentials credentials_;
  _SMBCCTX* context_ = nullptr;
  int timeoutMs_;
  qint64 lastActivityMs_ = 0;
  bool closed_ = false;
};

qint64 smbMonotonicMs();

}  // namespace cdl::sources
