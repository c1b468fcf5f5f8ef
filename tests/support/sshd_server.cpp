/*
 * Runs a private sshd out of a temporary directory. The directory, host key, account files and a
 * port-less base config are made once; every launch then writes the final config with the current
 * port and starts sshd with nss_wrapper preloaded, so that it sees the generated accounts. A start
 * may move to another port when a launch fails, while a restart with a new key keeps its port.
 * Stopping ends the connection processes before the listener, because they are found through their
 * parent.
 */
#include "tests/support/sshd_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMultiMap>
#include <QProcess>

#include "tests/support/loopback_port.h"
#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

const char* kSshd = "/usr/sbin/sshd";

// Gives the first of the known library locations that exists; an empty result makes
// unavailableReason() report the wrapper as missing.
QString nssWrapper() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so",
        "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so"}) {
    if (QFileInfo::exists(QString::fromLatin1(path))) return QString::fromLatin1(path);
  }
  return {};
}

// The lines of the real passwd/group files that sshd needs (root, its privilege-separation user).
QByteArray systemLines(const QString& path, const QList<QByteArray>& names) {
  QFile file(path);
  QByteArray out;
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // The name is the part before the first colon, so "root:x:0:0:..." is matched as "root" and a
    // name that merely begins with it is not.
    const QByteArray name = line.left(line.indexOf(':'));
    if (names.contains(name)) out += line + '\n';
  }
  return out;
}

}  // namespace

SshdServer::SshdServer(Options options)
    : options_(options), dir_(QDir::tempPath() + QStringLiteral("/cdl-sshd-XXXXXX")) {}

SshdServer::~SshdServer() { stop(); }

QString SshdServer::unavailableReason() {
  // sshd needs root to switch a session to the test user's uid.
  if (geteuid() != 0) return QStringLiteral("sshd tests run as root");
  if (!QFileInfo::exists(QString::fromLatin1(kSshd)))
    return QStringLiteral("openssh-server is not installed");
  if (nssWrapper().isEmpty()) return QStringLiteral("libnss-wrapper is not installed");
  return {};
}

QString SshdServer::dataPath() const { return dir_.path() + QStringLiteral("/data"); }

QString SshdServer::address(const QString& path) const {
  return QStringLiteral("sftp://127.0.0.1:%1%2").arg(port_).arg(path);
}

bool SshdServer::makeHostKey() {
  const QString key = dir_.path() + QStringLiteral("/host_key");
  // ssh-keygen asks before overwriting an existing key, and nobody is there to answer, so the old
  // pair goes first. A running sshd keeps the key it has loaded until it is launched again.
  QFile::remove(key);
  QFile::remove(key + QStringLiteral(".pub"));
  QByteArray out;
  if (runProgram(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", key},
                 &out) != 0) {
    error_ = QStringLiteral("ssh-keygen failed: ") + QString::fromUtf8(out);
    return false;
  }
  return true;
}

bool SshdServer::prepare() {
  // The flag is set only at the very end, so a failed preparation is repeated by the next start,
  // while a finished one keeps its host key and files.
  if (prepared_) return true;
  const QString why = unavailableReason();
  if (!why.isEmpty()) {
    error_ = why;
    return false;
  }
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return false;
  }
  const QString d = dir_.path();
  ::chmod(QFile::encodeName(d).constData(), 0711);  // the server's users must pass through
  QDir().mkpath(QStringLiteral("/run/sshd"));  // sshd's compiled-in privilege-separation directory
  QDir(d).mkpath(QStringLiteral("home"));
  QDir(d).mkpath(QStringLiteral("data"));
  ::chmod(QFile::encodeName(dataPath()).constData(), 0777);
  if (!makeHostKey()) return false;

  QByteArray hash;
  if (runProgram(QStringLiteral("openssl"), {"passwd", "-6", QString::fromLatin1(kPassword)},
                 &hash) != 0) {
    error_ = QStringLiteral("openssl passwd failed");
    return false;
  }
  // The hash stands in the password field itself, so no shadow entry is needed for this user.
  // trimmed() drops the newline of openssl's output, which would otherwise break the account line
  // in two. The uid and gid 1234 match the group line below.
  const QByteArray passwd = systemLines(QStringLiteral("/etc/passwd"), {"root", "sshd", "nobody"}) +
                            kUser + ':' + hash.trimmed() + ":1234:1234::" + QFile::encodeName(d) +
                            "/home:/bin/sh\n";
  const QByteArray group =
      systemLines(QStringLiteral("/etc/group"), {"root", "nogroup"}) + kUser + ":x:1234:\n";
  QByteArray config;
  config += "ListenAddress 127.0.0.1\n";
  config += "HostKey " + QFile::encodeName(d) + "/host_key\n";
  config += "PidFile " + QFile::encodeName(d) + "/sshd.pid\n";
  config += "AuthorizedKeysFile " + QFile::encodeName(d) + "/authorized_keys\n";
  config +=
      "StrictModes no\nPermitRootLogin no\nPasswordAuthentication "
      "yes\nKbdInteractiveAuthentication no\n";
  // Without PAM, sshd checks the password against the hash from the passwd entry. MaxStartups
  // leaves room for many connections that are still logging in at once.
  config += "UsePAM no\nUseDNS no\nMaxStartups 50\nLogLevel VERBOSE\n";
  // internal-sftp runs inside sshd, so no separate sftp-server binary is required.
  if (options_.sftp) config += "Subsystem sftp internal-sftp\n";
  if (!writeFile(d + QStringLiteral("/passwd"), passwd) ||
      !writeFile(d + QStringLiteral("/group"), group) ||
      !writeFile(d + QStringLiteral("/sshd_config.base"), config)) {
    error_ = QStringLiteral("cannot write the server files");
    return false;
  }
  prepared_ = true;
  return true;
}

bool SshdServer::launch() {
  const QString d = dir_.path();
  QFile base(d + QStringLiteral("/sshd_config.base"));
  if (!base.open(QIODevice::ReadOnly)) return false;
  // The port is the only part that changes between launches, so it is put in front of the
  // unchanged base config each time.
  if (!writeFile(d + QStringLiteral("/sshd_config"),
                 "Port " + QByteArray::number(port_) + '\n' + base.readAll())) {
    return false;
  }
  sshd_ = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LD_PRELOAD"), nssWrapper());
  env.insert(QStringLiteral("NSS_WRAPPER_PASSWD"), d + QStringLiteral("/passwd"));
  env.insert(QStringLiteral("NSS_WRAPPER_GROUP"), d + QStringLiteral("/group"));
  sshd_->setProcessEnvironment(env);
  sshd_->setStandardOutputFile(d + QStringLiteral("/sshd.log"), QIODevice::Append);
  sshd_->setStandardErrorFile(d + QStringLiteral("/sshd.log"), QIODevice::Append);
  // -D keeps sshd in the foreground, so the process held here is the listener itself; stop() and
  // dropConnections() depend on its pid. -e sends its log to stderr, and so into sshd.log.
  sshd_->start(QString::fromLatin1(kSshd), {"-D", "-e", "-f", d + QStringLiteral("/sshd_config")});
  if (!sshd_->waitForStarted(5000)) {
    error_ = QStringLiteral("sshd did not start");
    return false;
  }
  // A started process may not have bound its port yet, so success waits for the port.
  if (waitForLoopbackPort(port_, 5000, sshd_.get())) return true;
  QFile log(d + QStringLiteral("/sshd.log"));
  log.open(QIODevice::ReadOnly);
  error_ = QStringLiteral("sshd is not listening: ") + QString::fromUtf8(log.readAll().right(2000));
  return false;
}

bool SshdServer::start() {
  if (!prepare()) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A port left from an earlier run is tried first, so stop() followed by start() normally keeps
    // address() valid. After a failed launch a fresh port is picked, for five attempts in all.
    if (port_ == 0) port_ = freeLoopbackPort();
    if (launch()) return true;
    stop();
    port_ = 0;  // taken meanwhile: another port
  }
  return false;
}

void SshdServer::stop() {
  if (!sshd_) return;
  // Must come before the listener ends: orphaned connection processes get another parent and could
  // no longer be found from its pid.
  dropConnections();
  sshd_->terminate();
  if (!sshd_->waitForFinished(3000)) {
    sshd_->kill();
    sshd_->waitForFinished(3000);
  }
  sshd_.reset();
}

bool SshdServer::restartWithNewHostKey() {
  const int port = port_;
  stop();
  if (!makeHostKey()) return false;
  port_ = port;
  // Calls launch() rather than start(), which could move to another port; clients must meet the
  // changed key at the address they know. The base config has to exist already, so this follows a
  // successful start().
  return launch();
}

int SshdServer::dropConnections() {
  if (!sshd_ || sshd_->state() != QProcess::Running) return 0;
  // Every process below the listener: each connection has a privileged monitor and an
  // unprivileged child that both hold the socket.
  QMultiMap<qint64, qint64> children;
  for (const QString& entry :
       QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    // A process may end between the listing and this read; it is then skipped.
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // "pid (comm) state ppid ...": the command may hold blanks, so read after the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // After the command come the state and the parent pid: "812 (sshd) S 800 ..." leaves "S" at
    // index 0 and 800 at index 1, so 812 is filed under 800.
    if (fields.size() > 1) children.insert(fields[1].toLongLong(), pid);
  }
  // Walks down from the listener's children, leaving the listener itself out. The tree was
  // recorded before the first kill, so grandchildren are still found after their parent is gone.
  // The result counts processes, so one connection can add more than one.
  QList<qint64> pending = children.values(sshd_->processId());
  int killed = 0;
  while (!pending.isEmpty()) {
    const qint64 pid = pending.takeFirst();
    pending += children.values(pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ++killed;
  }
  return killed;
}

}  // namespace cdl::test
