#include "data/sources/sftp/sftp_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QMutexLocker>
#include <algorithm>

#include "data/sources/sftp/ssh_library.h"

namespace cdl::sources {
namespace {

constexpr qint64 kReadPiece = 64 * 1024;
constexpr qint64 kWritePiece = 32 * 1024;  // well below the 256 KiB message limit of common servers
constexpr int kMaxPromptRounds = 4;

std::string text(const QString& operation, const char* detail) {
  return (operation + QStringLiteral(": ") + QString::fromUtf8(detail ? detail : "")).toStdString();
}

}  // namespace

SftpStatusError::SftpStatusError(int status, const QString& operation)
    : std::runtime_error(
          (operation + QStringLiteral(": SFTP status ") + QString::number(status)).toStdString()),
      status_(status) {}

bool answersKeyboardInteractive(const QList<bool>& promptEchoes) {
  return promptEchoes.size() == 1 && !promptEchoes.first();
}

SftpClient::SftpClient() = default;

SftpClient::~SftpClient() { close(); }

void SftpClient::connect(const SftpConnectOptions& options) {
  close();
  session_ = ssh_new();
  if (!session_) throw SftpTransportError("ssh: out of memory");
  const QByteArray host = options.host.toUtf8();
  const QByteArray user = options.username.toUtf8();
  unsigned int port = static_cast<unsigned int>(options.port);
  long timeout = std::max(1, options.timeoutSeconds);
  const bool processConfig = false;
  ssh_options_set(session_, SSH_OPTIONS_HOST, host.constData());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  if (!user.isEmpty()) ssh_options_set(session_, SSH_OPTIONS_USER, user.constData());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  // Host keys are checked against the source's own record, never the user's files.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

  if (ssh_connect(session_) != SSH_OK) {
    const std::string why = text(QStringLiteral("connect"), ssh_get_error(session_));
    close();
    throw SftpTransportError(why);
  }
  {
    QMutexLocker lock(&socket_->mutex);
    socket_->fd = ssh_get_fd(session_);
  }

  ssh_key key = nullptr;
  unsigned char* hash = nullptr;
  size_t hashLength = 0;
  if (ssh_get_server_publickey(session_, &key) != SSH_OK ||
      ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) != 0) {
    if (key) ssh_key_free(key);
    close();
    throw SftpTransportError("connect: the server sent no usable host key");
  }
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
  hostKey_ = QString::fromUtf8(fingerprint ? fingerprint : "");
  ssh_string_free_char(fingerprint);
  ssh_clean_pubkey_hash(&hash);
  ssh_key_free(key);
  if (hostKey_.isEmpty()) {
    close();
    throw SftpTransportError("connect: the server sent no usable host key");
  }
  // Checked before anything is sent that a stranger could use.
  if (!options.knownHostKey.isEmpty() && options.knownHostKey != hostKey_) {
    const QString presented = hostKey_;
    close();
    throw SftpHostKeyMismatch(presented);
  }

  const QByteArray password = options.password.toUtf8();
  int rc = ssh_userauth_none(session_, nullptr);
  if (rc != SSH_AUTH_SUCCESS) {
    const int methods = ssh_userauth_list(session_, nullptr);
    rc = SSH_AUTH_DENIED;
    if (methods & SSH_AUTH_METHOD_PASSWORD)
      rc = ssh_userauth_password(session_, nullptr, password.constData());
    if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
      rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
      for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxPromptRounds; ++round) {
        const int count = ssh_userauth_kbdint_getnprompts(session_);
        QList<bool> echoes;
        for (int i = 0; i < count; ++i) {
          char echo = 0;
          ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned int>(i), &echo);
          echoes.append(echo != 0);
        }
        if (count > 0) {
          if (!answersKeyboardInteractive(echoes)) {
            rc = SSH_AUTH_DENIED;
            break;
          }
          ssh_userauth_kbdint_setanswer(session_, 0, password.constData());
        }
        rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
      }
    }
  }
  if (rc != SSH_AUTH_SUCCESS) {
    close();
    throw SftpAuthError("sign-in refused");
  }

  sftp_ = sftp_new(session_);
  if (!sftp_ || sftp_init(sftp_) != SSH_OK) {
    const std::string why = text(QStringLiteral("sftp"), ssh_get_error(session_));
    close();
    throw SftpSubsystemError(why);
  }
}

bool SftpClient::connected() const { return session_ && sftp_ && ssh_is_connected(session_); }

void SftpClient::fail(const QString& operation) {
  if (!session_ || !sftp_) throw SftpTransportError(text(operation, "not connected"));
  if (!ssh_is_connected(session_))
    throw SftpTransportError(text(operation, ssh_get_error(session_)));
  const int status = sftp_get_error(sftp_);
  if (status > SSH_FX_EOF && status != SSH_FX_NO_CONNECTION && status != SSH_FX_CONNECTION_LOST) {
    throw SftpStatusError(status, operation);
  }
  throw SftpTransportError(text(operation, ssh_get_error(session_)));
}

SftpAttributes SftpClient::attributes(void* raw) const {
  const auto* a = static_cast<sftp_attributes>(raw);
  SftpAttributes out;
  out.name = QString::fromUtf8(a->name ? a->name : "");
  out.hasPermissions = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0;
  if (out.hasPermissions) {
    switch (a->permissions & S_IFMT) {
      case S_IFREG:
        out.type = SftpFileType::regular;
        break;
      case S_IFDIR:
        out.type = SftpFileType::directory;
        break;
      case S_IFLNK:
        out.type = SftpFileType::symlink;
        break;
      default:
        out.type = SftpFileType::other;
        break;
    }
  }
  if (a->flags & SSH_FILEXFER_ATTR_SIZE) out.size = static_cast<qint64>(a->size);
  return out;
}

SftpAttributes SftpClient::stat(const QString& path) {
  if (!sftp_) fail(QStringLiteral("stat"));
  sftp_attributes a = sftp_stat(sftp_, path.toUtf8().constData());
  if (!a) fail(QStringLiteral("stat"));
  SftpAttributes out = attributes(a);
  sftp_attributes_free(a);
  return out;
}

SftpAttributes SftpClient::lstat(const QString& path) {
  if (!sftp_) fail(QStringLiteral("lstat"));
  sftp_attributes a = sftp_lstat(sftp_, path.toUtf8().constData());
  if (!a) fail(QStringLiteral("lstat"));
  SftpAttributes out = attributes(a);
  sftp_attributes_free(a);
  return out;
}

QList<SftpAttributes> SftpClient::listDirectory(const QString& path) {
  if (!sftp_) fail(QStringLiteral("opendir"));
  sftp_dir dir = sftp_opendir(sftp_, path.toUtf8().constData());
  if (!dir) fail(QStringLiteral("opendir"));
  QList<SftpAttributes> out;
  while (sftp_attributes a = sftp_readdir(sftp_, dir)) {
    out.append(attributes(a));
    sftp_attributes_free(a);
  }
  const bool complete = sftp_dir_eof(dir) == 1;
  sftp_closedir(dir);
  if (!complete) fail(QStringLiteral("readdir"));  // a cut listing is never taken as whole
  return out;
}

QByteArray SftpClient::read(const QString& path, qint64 offset, std::optional<qint64> length) {
  if (!sftp_) fail(QStringLiteral("open"));
  sftp_file file = sftp_open(sftp_, path.toUtf8().constData(), O_RDONLY, 0);
  if (!file) fail(QStringLiteral("open"));
  QByteArray out;
  try {
    if (offset > 0 && sftp_seek64(file, static_cast<uint64_t>(offset)) != 0)
      fail(QStringLiteral("seek"));
    QByteArray piece(kReadPiece, Qt::Uninitialized);
    while (!length || out.size() < *length) {
      const qint64 want = length ? std::min(kReadPiece, *length - out.size()) : kReadPiece;
      const ssize_t got = sftp_read(file, piece.data(), static_cast<size_t>(want));
      if (got < 0) fail(QStringLiteral("read"));
      if (got == 0) break;
      out.append(piece.constData(), got);
    }
  } catch (...) {
    sftp_close(file);
    throw;
  }
  sftp_close(file);
  return out;
}

void SftpClient::makeDirectory(const QString& path) {
  if (!sftp_ || sftp_mkdir(sftp_, path.toUtf8().constData(), 0755) != 0)
    fail(QStringLiteral("mkdir"));
}

void SftpClient::openWrite(const QString& path, bool exclusive) {
  closeWrite();
  if (!sftp_) fail(QStringLiteral("open"));
  const int flags = exclusive ? (O_WRONLY | O_CREAT | O_EXCL) : O_WRONLY;
  writing_ = sftp_open(sftp_, path.toUtf8().constData(), flags, 0644);
  if (!writing_) fail(QStringLiteral("open"));
}

void SftpClient::write(qint64 offset, const QByteArray& bytes) {
  if (!writing_) fail(QStringLiteral("write"));
  if (sftp_seek64(writing_, static_cast<uint64_t>(offset)) != 0) fail(QStringLiteral("seek"));
  qint64 done = 0;
  while (done < bytes.size()) {
    const qint64 piece = std::min(kWritePiece, bytes.size() - done);
    const ssize_t written =
        sftp_write(writing_, bytes.constData() + done, static_cast<size_t>(piece));
    if (written <= 0) fail(QStringLiteral("write"));
    done += written;
  }
}

void SftpClient::closeWrite() {
  if (writing_) {
    sftp_file file = writing_;
    writing_ = nullptr;
    if (sftp_close(file) != 0 && sftp_) fail(QStringLiteral("close"));
  }
}

void SftpClient::rename(const QString& from, const QString& to) {
  if (!sftp_ || sftp_rename(sftp_, from.toUtf8().constData(), to.toUtf8().constData()) != 0) {
    fail(QStringLiteral("rename"));
  }
}

void SftpClient::remove(const QString& path) {
  if (!sftp_ || sftp_unlink(sftp_, path.toUtf8().constData()) != 0) fail(QStringLiteral("remove"));
}

void SftpClient::close() {
  {
    QMutexLocker lock(&socket_->mutex);
    socket_->fd = -1;
  }
  if (writing_) {
    sftp_close(writing_);
    writing_ = nullptr;
  }
  if (sftp_) {
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
  if (session_) {
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
}

void SftpClient::interrupt() {
  QMutexLocker lock(&socket_->mutex);
  if (socket_->fd >= 0) ::shutdown(socket_->fd, SHUT_RDWR);
}

}  // namespace cdl::sources
