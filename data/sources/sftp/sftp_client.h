#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>

struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;

namespace cdl::sources {

// An SFTP status answer of the server (2 no such file, 3 permission denied, ...).
class SftpStatusError : public std::runtime_error {
 public:
  SftpStatusError(int status, const QString& operation);
  int status() const { return status_; }

 private:
  int status_;
};

// The connection itself failed: socket, SSH transport or state, or no answer in time.
class SftpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sign-in refused (wrong password, no usable method) or not done in time.
class SftpAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Signed in, but the server offers no sftp subsystem.
class SftpSubsystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's host key is not the one recorded for the source.
class SftpHostKeyMismatch : public std::runtime_error {
 public:
  explicit SftpHostKeyMismatch(QString presented)
      : std::runtime_error("host key mismatch"), presented_(std::move(presented)) {}
  const QString& presented() const { return presented_; }

 private:
  QString presented_;
};

enum class SftpFileType { regular, directory, symlink, other };

struct SftpAttributes {
  QString name;  // directory entries only
  bool hasPermissions = false;
  SftpFileType type = SftpFileType::other;  // from the permission bits
  std::optional<qint64> size;
};

struct SftpConnectOptions {
  QString host;
  int port = 22;
  QString username;
  QString password;
  int timeoutSeconds = 30;
  // The key recorded for the source ("SHA256:..."), or empty on first use.
  QString knownHostKey;
};

// Which keyboard-interactive prompts get the password: exactly one prompt that does not echo the
// answer. Anything else (several questions, a visible question such as a one-time code) is not
// answered, so the password never lands in a field it was not asked for.
bool answersKeyboardInteractive(const QList<bool>& promptEchoes);

// One SSH connection with one SFTP session (libssh). Blocking calls, each bounded by the time-out;
// used from one thread only, except interrupt(). Never logs or reports the password.
class SftpClient {
 public:
  SftpClient();
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Connects, checks the host key, signs in with the password (or keyboard-interactive) and opens
  // the sftp subsystem. Throws SftpTransportError, SftpHostKeyMismatch, SftpAuthError or
  // SftpSubsystemError; the client is closed after a failure.
  void connect(const SftpConnectOptions& options);
  // The server's host key fingerprint ("SHA256:..." in base64), known after connect().
  const QString& hostKey() const { return hostKey_; }
  bool connected() const;

  SftpAttributes stat(const QString& path);   // follows links
  SftpAttributes lstat(const QString& path);  // does not
  QList<SftpAttributes> listDirectory(const QString& path);
  // `length` bytes from `offset` (fewer at the end of the file); all of it when no length.
  QByteArray read(const QString& path, qint64 offset, std::optional<qint64> length);
  void makeDirectory(const QString& path);
  // Opens for writing; `exclusive` creates the file and fails when it exists.
  void openWrite(const QString& path, bool exclusive);
  void write(qint64 offset, const QByteArray& bytes);
  void closeWrite();
  // Fails when the new name exists (SFTP version 3 rename).
  void rename(const QString& from, const QString& to);
  void remove(const QString& path);

  // Ends the channels and the transport. Safe to call again.
  void close();
  // From any thread: makes a call that blocks on the socket return at once with a transport error.
  void interrupt();

 private:
  [[noreturn]] void fail(const QString& operation);
  SftpAttributes attributes(void* raw) const;

  ssh_session_struct* session_ = nullptr;
  sftp_session_struct* sftp_ = nullptr;
  sftp_file_struct* writing_ = nullptr;
  QString hostKey_;
  struct Socket {
    QMutex mutex;
    int fd = -1;
  };
  std::shared_ptr<Socket> socket_ = std::make_shared<Socket>();
};

}  // namespace cdl::sources
