/*
 * Runs apache2 with WebDAV shares out of one temporary directory. start() lays out the folders,
 * writes the password files, then writes httpd.conf and launches apache2, trying up to three ports
 * in turn. apache2 detaches itself, so the object holds no process: stop() works through
 * httpd.conf and the pid file in that directory. A start after stop() picks a port anew, so url()
 * has to be asked again.
 */
#include "tests/support/webdav_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tests/support/loopback_port.h"
#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

const QString kApache = QStringLiteral("/usr/sbin/apache2");
const QString kModules = QStringLiteral("/usr/lib/apache2/modules");

}  // namespace

WebDavServer::WebDavServer() : dir_(QDir::tempPath() + QStringLiteral("/cdl-webdav-XXXXXX")) {}

WebDavServer::~WebDavServer() { stop(); }

QString WebDavServer::unavailableReason() {
  if (!QFileInfo(kApache).isExecutable()) return QStringLiteral("apache2 is not installed");
  if (!QFileInfo(kModules + QStringLiteral("/mod_dav_fs.so")).exists())
    return QStringLiteral("mod_dav is missing");
  return {};
}

QString WebDavServer::documentRoot() const { return dir_.path() + QStringLiteral("/htdocs"); }

QUrl WebDavServer::url(const QString& path) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

void WebDavServer::putFile(const QString& relativePath, const QByteArray& bytes) const {
  const QString path = documentRoot() + QLatin1Char('/') + relativePath;
  QDir().mkpath(QFileInfo(path).path());
  writeFile(path, bytes);
  // mkpath may have made several parent folders, so the whole tree is handed over, not just the
  // file.
  runProgram(QStringLiteral("chown"),
             {QStringLiteral("-R"), QStringLiteral("www-data:www-data"), documentRoot()});
}

bool WebDavServer::start() {
  if (running_) return true;
  const QString d = dir_.path();
  // QTemporaryDir makes the directory for its owner alone; mode 0711 lets the www-data workers
  // pass through it without listing it.
  QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                               QFileDevice::ExeOther);
  for (const char* sub : {"run", "logs", "htdocs/basic", "htdocs/digest"})
    QDir().mkpath(d + QLatin1Char('/') + QLatin1String(sub));
  // The workers write the shares and the lock database in run, so both go to www-data.
  runProgram(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("www-data:www-data"),
                                       d + "/htdocs", d + "/run"});
  QByteArray htpasswd;
  if (runProgram(QStringLiteral("htpasswd"), {QStringLiteral("-nbB"), kUser, kPassword},
                 &htpasswd) != 0) {
    error_ = QStringLiteral("htpasswd failed");
    return false;
  }
  writeFile(d + QStringLiteral("/htpasswd"), htpasswd.trimmed() + "\n");
  // Digest files hold MD5(user:realm:password), here of "tester:test-digest:pw1"; the realm has to
  // equal the AuthName of /digest below, or no login matches.
  const QByteArray ha1 = QCryptographicHash::hash(QByteArray(kUser) + ":test-digest:" + kPassword,
                                                  QCryptographicHash::Md5)
                             .toHex();
  writeFile(d + QStringLiteral("/htdigest"), QByteArray(kUser) + ":test-digest:" + ha1 + "\n");
  // A free port can be taken before apache2 binds it, so each attempt draws another and rewrites
  // the configuration.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = freeLoopbackPort();
    QString conf;
    conf += QStringLiteral("ServerRoot \"%1\"\nServerName 127.0.0.1\nListen 127.0.0.1:%2\n")
                .arg(d)
                .arg(port_);
    conf += QStringLiteral(
                "PidFile %1/run/httpd.pid\nDefaultRuntimeDir %1/run\nErrorLog %1/logs/error.log\n")
                .arg(d);
    conf += QStringLiteral("User www-data\nGroup www-data\n");
    // For "dav_fs" the line names dav_fs_module and mod_dav_fs.so. dav comes first because dav_fs
    // builds on it.
    for (const char* m : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                          "auth_basic", "auth_digest", "dav", "dav_fs"})
      conf += QStringLiteral("LoadModule %1_module %2/mod_%1.so\n").arg(QLatin1String(m), kModules);
    conf += QStringLiteral("DAVLockDB %1/run/davlock\nDocumentRoot \"%1/htdocs\"\n").arg(d);
    conf += QStringLiteral("<Directory \"%1/htdocs\">\nRequire all granted\n</Directory>\n").arg(d);
    conf +=
        QStringLiteral(
            "<Location /basic>\nDav On\nAuthType Basic\nAuthName \"test\"\nAuthBasicProvider file\n"
            "AuthUserFile %1/htpasswd\nRequire valid-user\n</Location>\n")
            .arg(d);
    conf += QStringLiteral(
                "<Location /digest>\nDav On\nAuthType Digest\nAuthName "
                "\"test-digest\"\nAuthDigestProvider file\n"
                "AuthUserFile %1/htdigest\nRequire valid-user\n</Location>\n")
                .arg(d);
    // Has to follow /basic: for a path that matches both, the later section's Require replaces the
    // earlier one.
    conf += QStringLiteral("<Location /basic/forbidden>\nRequire all denied\n</Location>\n");
    writeFile(d + QStringLiteral("/httpd.conf"), conf.toUtf8());
    QByteArray out;
    if (runProgram(kApache,
                   {QStringLiteral("-f"), d + QStringLiteral("/httpd.conf"), QStringLiteral("-k"),
                    QStringLiteral("start")},
                   &out) != 0) {
      error_ = QString::fromUtf8(out);
      continue;
    }
    running_ = waitForLoopbackPort(port_);
    if (!running_) {
      // error_ keeps the text of a failed attempt even if a later one succeeds, so it means
      // something only when start() returns false.
      error_ = QStringLiteral("apache2 did not accept on port %1").arg(port_);
      stop();
    }
  }
  return running_;
}

void WebDavServer::stop() {
  const QString pidFile = dir_.path() + QStringLiteral("/run/httpd.pid");
  // apache2 removes the pid file when it exits, so its absence means there is nothing to stop.
  if (!QFile::exists(pidFile)) {
    running_ = false;
    return;
  }
  runProgram(kApache, {QStringLiteral("-f"), dir_.path() + QStringLiteral("/httpd.conf"),
                       QStringLiteral("-k"), QStringLiteral("stop")});
  // -k stop only sends the signal, so the wait is for the pid file to go.
  waitUntil([&] { return !QFile::exists(pidFile); }, 3000);
  running_ = false;
}

}  // namespace cdl::test
