/*
 * Runs proftpd or vsftpd as a child process on loopback, with a configuration written into a
 * temporary directory at each launch. start() prepares the directories, then up to three times
 * picks a port, writes the configuration, launches the program and waits until the port accepts
 * connections. A failed attempt keeps the program's output as the error and goes through stop(),
 * which the destructor uses too. Settings such as the transfer rate are read only while the
 * configuration is written, so they must be set before start(), whereas files can be put under
 * root() at any time.
 */
#include "tests/support/ftp_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tests/support/loopback_port.h"
#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

// proftpd conflicts with vsftpd as a package, so scripts/bootstrap unpacks it here.
const QString kProftpd = QStringLiteral("/opt/cinderlux-test/proftpd/usr/sbin/proftpd");
const QString kVsftpd = QStringLiteral("/usr/sbin/vsftpd");

}  // namespace

FtpServer::FtpServer(Kind kind, bool refuseRest)
    : kind_(kind),
      refuseRest_(refuseRest),
      dir_(QDir::tempPath() + QStringLiteral("/cdl-ftp-XXXXXX")) {}

// Runs before dir_ is destroyed, so the server has ended by the time its files are deleted.
FtpServer::~FtpServer() { stop(); }

QString FtpServer::unavailableReason(Kind kind) {
  const QString& program = kind == Kind::proftpd ? kProftpd : kVsftpd;
  if (!QFileInfo(program).isExecutable())
    return program + QStringLiteral(" is not installed (scripts/bootstrap)");
  return {};
}

QString FtpServer::root() const { return dir_.path() + QStringLiteral("/root"); }

void FtpServer::putFile(const QString& relativePath, const QByteArray& bytes) const {
  const QString path = root() + QLatin1Char('/') + relativePath;
  QDir().mkpath(QFileInfo(path).path());
  writeFile(path, bytes);
  // The server reads as an unprivileged user, so the whole tree is opened up, including parent
  // folders just made; the capital X adds search permission to directories without making plain
  // files executable.
  runProgram(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("a+rX"), root()});
}

bool FtpServer::start() {
  const QString d = dir_.path();
  // QTemporaryDir creates a directory for its owner alone. Mode 0711 lets the server's user pass
  // through to root() without being able to list what lies beside it.
  QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                               QFileDevice::ExeOther);
  QDir().mkpath(root());
  QDir().mkpath(d + QStringLiteral("/empty"));
  runProgram(QStringLiteral("chmod"), {QStringLiteral("755"), root()});
  // Another process may take the port between choosing it and the server binding it, so each
  // attempt starts with a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    // Port 45678 gives 25678, hence passive ports 25678 to 25728. The base stays within 20000 to
    // 39999, so adding 50 cannot pass the highest valid port.
    const int passive = 20000 + (port_ % 20000);
    QStringList args;
    QString program;
    if (kind_ == Kind::proftpd) {
      QByteArray hash;
      runProgram(QStringLiteral("openssl"),
                 {QStringLiteral("passwd"), QStringLiteral("-6"), kPassword}, &hash);
      // The hash is trimmed because openssl's trailing newline would split the record. The home
      // field is root(), which "DefaultRoot ~" below turns into the session's "/"; the "*" for ftp
      // matches no password, leaving that account to the anonymous block.
      writeFile(d + QStringLiteral("/passwd"),
                QByteArray(kUser) + ":" + hash.trimmed() + ":65534:65534::" + root().toUtf8() +
                    ":/bin/false\nftp:*:65534:65534::" + root().toUtf8() + ":/bin/false\n");
      writeFile(d + QStringLiteral("/group"), "nogroup:x:65534:\n");
      // proftpd rejects a password file that everyone can read.
      QFile::setPermissions(d + QStringLiteral("/passwd"),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      QString conf;
      conf += QStringLiteral(
                  "ServerType standalone\nPort %1\nDefaultAddress 127.0.0.1\nSocketBindTight "
                  "on\nUseIPv6 off\n")
                  .arg(port_);
      conf +=
          QStringLiteral(
              "User nobody\nGroup nogroup\nPidFile %1/proftpd.pid\nScoreboardFile %1/scoreboard\n")
              .arg(d);
      conf +=
          QStringLiteral("DelayTable %1/delay\nSystemLog %1/system.log\nTransferLog %1/xfer.log\n")
              .arg(d);
      // With PAM off and the file module alone in the order, the machine's own accounts play no
      // part in signing in.
      conf += QStringLiteral(
          "ControlsEngine off\nWtmpLog off\nAuthPAM off\nAuthOrder mod_auth_file.c\n");
      conf += QStringLiteral(
                  "AuthUserFile %1/passwd\nAuthGroupFile %1/group\nRequireValidShell "
                  "off\nDefaultRoot ~\n")
                  .arg(d);
      conf +=
          QStringLiteral("PassivePorts %1 %2\nUseReverseDNS off\n").arg(passive).arg(passive + 50);
      if (kibPerSecond_ > 0) conf += QStringLiteral("TransferRate RETR %1\n").arg(kibPerSecond_);
      conf += QStringLiteral("<Anonymous %1>\nUser ftp\nGroup nogroup\nUserAlias anonymous ftp\n")
                  .arg(root());
      conf += QStringLiteral("</Anonymous>\n");
      writeFile(d + QStringLiteral("/proftpd.conf"), conf.toUtf8());
      program = kProftpd;
      // "-n" keeps proftpd in the foreground, so process_ is the server itself and stop() can end
      // it; "background=NO" does the same for vsftpd.
      args = {QStringLiteral("-n"), QStringLiteral("-c"), d + QStringLiteral("/proftpd.conf")};
    } else {
      QString conf;
      conf += QStringLiteral(
                  "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%"
                  "1\nbackground=NO\n")
                  .arg(port_);
      conf += QStringLiteral(
                  "anonymous_enable=YES\nno_anon_password=YES\nanon_root=%1\nlocal_enable="
                  "NO\nwrite_enable=NO\n")
                  .arg(root());
      conf += QStringLiteral(
                  "secure_chroot_dir=%1/"
                  "empty\npasv_address=127.0.0.1\npasv_min_port=%2\npasv_max_port=%3\n")
                  .arg(d)
                  .arg(passive)
                  .arg(passive + 50);
      conf += QStringLiteral(
                  "vsftpd_log_file=%1/"
                  "vsftpd.log\nxferlog_enable=YES\nsyslog_enable=NO\nseccomp_sandbox=NO\n")
                  .arg(d);
      // This is an allow list: REST is refused because it is absent, and so is every other command
      // not named here.
      if (refuseRest_)
        conf += QStringLiteral(
            "cmds_allowed=USER,PASS,SYST,FEAT,OPTS,PWD,CWD,CDUP,TYPE,EPSV,PASV,SIZE,MDTM,LIST,NLST,"
            "RETR,NOOP,QUIT\n");
      writeFile(d + QStringLiteral("/vsftpd.conf"), conf.toUtf8());
      program = kVsftpd;
      args = {d + QStringLiteral("/vsftpd.conf")};
    }
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(program, args);
    // A started process may still fail on its configuration or port, so success also needs the
    // port to answer.
    if (process_->waitForStarted(3000) && waitForLoopbackPort(port_, 3000)) return true;
    // Must come before stop(), which destroys the process and its unread output.
    error_ = QString::fromUtf8(process_->readAll());
    stop();
  }
  return false;
}

void FtpServer::stop() {
  if (!process_) return;
  process_->terminate();
  // A server that ignores the polite request for three seconds is killed, so that it cannot
  // outlive the test.
  if (!process_->waitForFinished(3000)) {
    process_->kill();
    process_->waitForFinished(1000);
  }
  process_.reset();
}

}  // namespace cdl::test
