/*
 * Runs a private smbd on the fixed SMB port and keeps test programs from using that port at the
 * same time. start() takes the file lock first, then deals with whatever still answers on the
 * port, writes the configuration once and launches the daemon. stop() ends the processes but keeps
 * the lock, the configuration and the shared files, which is what lets restart() come back on the
 * same data. sharedSambaServer() wraps one instance for a whole test program.
 */
#include "tests/support/samba_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>

#include "tests/support/loopback_port.h"
#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

constexpr int kSmbPort = 445;

// Gives 0 for a missing, empty or unreadable pid file. Callers must not pass that on to kill(),
// where 0 means the caller's whole process group; processIs() turns it away.
int readPid(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readAll().trimmed().toInt();
}

// A pid file can outlive its process and the number can be reused, so the command line is checked
// before a signal is sent.
bool processIs(int pid, const char* name) {
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  return pid > 0 && f.open(QIODevice::ReadOnly) && f.readAll().contains(name);
}

// The lock of port 445 in this network namespace: a test in a private network has a port of its
// own, and must not wait for the tests that hold the machine's.
QByteArray sambaPortLockPath() {
  char target[128] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", target, sizeof(target) - 1);
  // readlink does not terminate the text, so its length comes from n. A target of net:[4026531840]
  // becomes net--4026531840-, which is fit for a file name; when the link cannot be read, the name
  // is plain "net".
  QByteArray ns = n > 0 ? QByteArray(target, int(n)) : QByteArray("net");
  for (char& c : ns)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) c = '-';
  return "/tmp/cinderlux-samba-445-" + ns + ".lock";
}

// With the port lock held, any test smbd still running in this network namespace was left behind by
// a test program that died; it would keep the port.
void killStrayServers() {
  const QString ownNet = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
  const auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : pids) {
    bool ok = false;
    const int pid = entry.toInt(&ok);
    if (!ok || pid == ::getpid()) continue;
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray cmd = f.readAll();
    // Both marks are needed: the prefix of this class's temporary directories and the name of a
    // Samba program. The machine's own smbd has no such directory on its command line and is
    // passed over.
    if (!cmd.contains("/cdl-samba-") ||
        !(cmd.startsWith("smbd") || cmd.contains("samba-dcerpcd") || cmd.contains("rpcd_")))
      continue;
    if (QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/net").arg(pid)) != ownNet) continue;
    ::kill(pid, SIGKILL);
  }
}

}  // namespace

SambaServer::SambaServer() : dir_(QDir::tempPath() + QStringLiteral("/cdl-samba-XXXXXX")) {}

SambaServer::~SambaServer() { stop(); }

QString SambaServer::unavailableReason() {
  if (QStandardPaths::findExecutable(QStringLiteral("smbd"),
                                     {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
          .isEmpty()) {
    return QStringLiteral("smbd is not installed (scripts/bootstrap installs samba)");
  }
  // Root is needed for more than the port: launch() also makes a mount namespace and a bind mount.
  if (::geteuid() != 0) return QStringLiteral("smbd on port 445 needs root");
  return {};
}

QString SambaServer::sharePath() const { return dir_.path() + QStringLiteral("/share"); }
QString SambaServer::hiddenPath() const { return dir_.path() + QStringLiteral("/hidden"); }

bool SambaServer::writeConfig() {
  const QString d = dir_.path();
  for (const char* sub : {"private", "state", "cache", "lock", "pid", "log", "ncalrpc", "share",
                          "hidden", "auto", "varlog"}) {
    QDir().mkpath(d + QLatin1Char('/') + QLatin1String(sub));
  }
  QFile::setPermissions(d + QStringLiteral("/private"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile usermap(d + QStringLiteral("/usermap"));
  if (!usermap.open(QIODevice::WriteOnly)) return false;
  // Clients log in as kUser, which Samba maps to root; that is why smbpasswd below adds the
  // password for root and not for kUser.
  usermap.write(QByteArray("root = ") + kUser + "\n");
  usermap.close();
  QString conf = QStringLiteral(
      "[global]\n"
      "server role = standalone server\n"
      "interfaces = 127.0.0.1\n"
      "bind interfaces only = yes\n"
      "smb ports = 445\n"
      "disable netbios = yes\n"
      "private dir = @D/private\n"
      "state directory = @D/state\n"
      "cache directory = @D/cache\n"
      "lock directory = @D/lock\n"
      "pid directory = @D/pid\n"
      "ncalrpc dir = @D/ncalrpc\n"
      "binddns dir = @D/private/bind-dns\n"
      "passdb backend = tdbsam:@D/private/passdb.tdb\n"
      "username map = @D/usermap\n"
      "log file = @D/log/log.%m\n"
      "load printers = no\n"
      "printing = bsd\n"
      "printcap name = /dev/null\n"
      "disable spoolss = yes\n"
      "usershare path =\n"
      "map to guest = never\n"
      "[media]\npath = @D/share\nread only = no\nforce user = root\n"
      "[hidden$]\npath = @D/hidden\nbrowseable = no\n"
      "[auto$]\npath = @D/auto\n");
  // Fills in the directory throughout the text, so a new path setting just needs the @D mark.
  conf.replace(QStringLiteral("@D"), d);
  QFile file(d + QStringLiteral("/smb.conf"));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(conf.toUtf8());
  file.close();
  QByteArray out;
  // With -s, smbpasswd reads the new password and its repetition from standard input, one per
  // line.
  const QByteArray pw = QByteArray(kPassword) + "\n" + kPassword + "\n";
  if (runProgram(QStringLiteral("smbpasswd"),
                 {QStringLiteral("-c"), d + QStringLiteral("/smb.conf"), QStringLiteral("-s"),
                  QStringLiteral("-a"), QStringLiteral("root")},
                 &out, pw) != 0) {
    error_ = QStringLiteral("smbpasswd failed: ") + QString::fromUtf8(out);
    return false;
  }
  return true;
}

bool SambaServer::launch() {
  const QString d = dir_.path();
  smbd_ = std::make_unique<QProcess>();
  smbd_->setProcessChannelMode(QProcess::MergedChannels);
  smbd_->setStandardOutputFile(d + QStringLiteral("/smbd.out"), QIODevice::Append);
  smbd_->setStandardInputFile(QProcess::nullDevice());
  // smbd goes when the test program goes, even when it crashes.
  smbd_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  // The mount namespace keeps the rpc helpers' empty log files out of /var/log/samba.
  const QString script =
      QStringLiteral(
          "mount --bind '%1/varlog' /var/log/samba && exec smbd -F -s '%1/smb.conf' -l '%1/log'")
          .arg(d);
  // unshare, sh and smbd replace one another by exec in the same process, so smbd_ and the death
  // signal set above apply to smbd itself, which -F keeps in the foreground. Private propagation
  // keeps the bind mount from showing in the rest of the system. If the mount fails, smbd is not
  // started.
  smbd_->start(QStringLiteral("unshare"),
               {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                QStringLiteral("sh"), QStringLiteral("-c"), script});
  if (!smbd_->waitForStarted(5000)) {
    error_ = QStringLiteral("could not start smbd");
    return false;
  }
  if (!waitForLoopbackPort(kSmbPort, 15000, smbd_.get())) {
    QFile log(d + QStringLiteral("/smbd.out"));
    log.open(QIODevice::ReadOnly);
    error_ =
        QStringLiteral("smbd did not accept on 127.0.0.1:445: ") + QString::fromUtf8(log.readAll());
    return false;
  }
  return true;
}

bool SambaServer::start() {
  if (smbd_) return true;
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return false;
  }
  if (lockFd_ < 0) {
    // flock waits without a time limit until the other holder is done. O_CLOEXEC matters: a child
    // that inherited the descriptor would go on holding the lock after this program ended.
    lockFd_ = ::open(sambaPortLockPath().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
      error_ = QStringLiteral("could not take the samba port lock");
      return false;
    }
  }
  if (loopbackPortAccepts(kSmbPort)) {
    killStrayServers();
    waitForLoopbackPortClosed(kSmbPort, 5000);
  }
  // Looks again after the clean-up: a listener that is still there is not ours to stop, so it is
  // reported.
  if (loopbackPortAccepts(kSmbPort)) {
    error_ = QStringLiteral("something else already listens on 127.0.0.1:445");
    return false;
  }
  // Set only after writeConfig() succeeded, so a failed attempt is repeated by the next start(),
  // while a restart keeps the password database as it is.
  if (!configured_) {
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
    if (!writeConfig()) return false;
    configured_ = true;
  }
  // launch() leaves smbd_ set when it fails. Without stop() here, the next start() would take that
  // for a running server and return true.
  if (!launch()) {
    stop();
    return false;
  }
  return true;
}

void SambaServer::stop() {
  if (smbd_) {
    const QString d = dir_.path();
    const int pid = readPid(d + QStringLiteral("/pid/smbd.pid"));
    if (processIs(pid, "smbd")) ::kill(pid, SIGTERM);
    // Also covers an smbd that has not written its pid file and so got no SIGTERM: it is killed
    // after the wait.
    if (!smbd_->waitForFinished(5000)) {
      smbd_->kill();
      smbd_->waitForFinished(2000);
    }
    smbd_.reset();
    // samba-dcerpcd runs in its own session and outlives smbd.
    const int rpc = readPid(d + QStringLiteral("/pid/samba-dcerpcd.pid"));
    if (processIs(rpc, "samba-dcerpcd")) ::kill(rpc, SIGTERM);
    // A start() straight after this needs the port free, or it would go looking for stray servers.
    waitForLoopbackPortClosed(kSmbPort, 5000);
  }
}

bool SambaServer::restart() {
  stop();
  return start();
}

SambaServer* sharedSambaServer(QString* whyNot) {
  static SambaServer* server = nullptr;
  static QString failure;
  static bool tried = false;
  // One attempt per program: a failure is remembered and given to each later caller, with a null
  // server. On success the reason is empty, and the server stays owned here until the exit handler
  // deletes it.
  if (!tried) {
    tried = true;
    failure = SambaServer::unavailableReason();
    if (failure.isEmpty()) {
      server = new SambaServer();
      if (!server->start()) {
        failure = server->error();
        delete server;
        server = nullptr;
      } else {
        std::atexit([] { delete server; });
      }
    }
  }
  if (whyNot) *whyNot = failure;
  return server;
}

}  // namespace cdl::test
